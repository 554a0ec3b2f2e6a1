// velmor-test-labels: threads
//
// Close on a socket with a WaitReadableAsync pending, from the program's
// thread: it ends the wait like delete does. It waits for the wait's
// callback if one runs on a loop thread, so that the callback never reads
// a buffer that Close frees or a descriptor that it closes, and it calls
// the pending callback itself, with reason Canceled, before it returns.

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmor_test {
namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORSocket;

// A callback that is running when Close is called: Close returns only
// once it has returned, and the callback, which reads what the wait
// promised, never sees Close done.
TEST(CloseBesideWait, WaitsForTheCallbackThatRuns) {
  LibraryAndRawPeer own;
  ASSERT_TRUE(own.socket);
  VELMORSocket* const socket = own.socket.get();
  std::atomic<bool> inside{false};
  std::atomic<bool> closeCalled{false};
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> sawCloseReturn{false};
  std::atomic<bool> readFailed{false};
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
  ASSERT_EQ(socket->WaitReadableAsync(
                64,
                [&](QZSockError result) {
                  ++calls;
                  if (result != QZSockOk) return;
                  inside = true;
                  WaitFor([&] { return closeCalled.load(); });
                  // Close may return only after this callback, so the
                  // bound passes here (not a pause for data).
                  sawCloseReturn =
                      WaitFor([&] { return closeReturned.load(); }, 200ms);
                  char bytes[64];
                  readFailed = socket->Read(bytes, sizeof bytes) != QZSockOk;
                  returned = true;
                }),
            QZSockOk);
  SendAll(own.peer.get(), PatternBytes(64));
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  closeCalled = true;
  socket->Close();
  closeReturned = true;
  EXPECT_TRUE(returned.load()) << "Close returned while its callback ran";
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_FALSE(sawCloseReturn) << "Close returned while its callback ran";
  EXPECT_FALSE(readFailed) << "the callback's read met a closed socket";
  EXPECT_EQ(calls.load(), 1);
}

// A pending wait ends inside Close, with reason Canceled, once; the
// callback may delete the socket, as a server's callbacks do on failure.
TEST(CloseBesideWait, EndsThePendingWaitBeforeItReturns) {
  for (const bool deleteInCallback : {false, true}) {
    SCOPED_TRACE(deleteInCallback ? "the callback deletes the socket"
                                  : "the callback leaves the socket");
    LibraryAndRawPeer own;
    ASSERT_TRUE(own.socket);
    VELMORSocket* const socket = own.socket.release();
    std::atomic<int> calls{0};
    QZSockReason reason = QZSockReason::None;
    ASSERT_EQ(socket->WaitReadableAsync(8,
                                        [&](QZSockError result) {
                                          reason = result.Reason();
                                          ++calls;
                                          if (deleteInCallback) delete socket;
                                        }),
              QZSockOk);
    socket->Close();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(reason, QZSockReason::Canceled);
    if (!deleteInCallback) {
      EXPECT_NE(socket->WaitReadableAsync(1, [&](QZSockError) { ++calls; }),
                QZSockOk);
      delete socket;
      EXPECT_EQ(calls.load(), 1);
    }
  }
}

}  // namespace
}  // namespace velmor_test
