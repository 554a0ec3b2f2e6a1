// VELMORAcceptor::Close: it ends every pending Listen of every form with
// Canceled, frees the port before it returns, makes every later Listen fail
// at once until the next OnCreate, and leaves the sockets already handed
// out alone. A server's accept loop stopped with Close ends, even when its
// thread enters Listen just after the stop.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::SocketCallback;
using qz::net::VELMORAcceptor;
using qz::net::VELMORSocket;
using namespace velmor_test;
using Clock = std::chrono::steady_clock;

// The promise is 100 ms; the rest is room for a loaded machine.
constexpr auto kWakeBound = 500ms;

// Whether a fresh acceptor can listen on `port` right now.
bool PortIsFree(std::uint16_t port) {
  VELMORAcceptor probe;
  return probe.OnCreate("127.0.0.1", port) == QZSockOk;
}

// Listen on another thread: its failure's reason, or None with a socket.
std::future<QZSockReason> BlockedListen(VELMORAcceptor& acceptor) {
  return std::async(std::launch::async, [&acceptor] {
    try {
      SocketPtr socket(acceptor.Listen());
      return QZSockReason::None;
    } catch (const QZSockError& failure) {
      return failure.Reason();
    }
  });
}

// The reason a future-form Listen failed with (None if it gave a socket).
QZSockReason ReasonOf(std::future<VELMORSocket*>& accepted) {
  try {
    SocketPtr socket(accepted.get());
    return QZSockReason::None;
  } catch (const QZSockError& failure) {
    return failure.Reason();
  }
}

class AcceptorClose : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    port = acceptor.Port();
  }

  VELMORAcceptor acceptor;
  std::uint16_t port = 0;
  CallbackLog log;
};

TEST_F(AcceptorClose, EndsEveryPendingFormAndFreesThePort) {
  std::future<QZSockReason> blocking = BlockedListen(acceptor);
  std::future<VELMORSocket*> future = acceptor.ListenAsync();
  acceptor.ListenAsync(log.Make());
  // Give both threads a moment to get into their waits; a Listen that
  // arrives after Close fails the same way, so the moment is not
  // load-bearing.
  std::this_thread::sleep_for(30ms);

  const auto start = Clock::now();
  ASSERT_FALSE(acceptor.Close() != QZSockOk);
  EXPECT_TRUE(PortIsFree(port)) << "the port is still bound after Close";
  EXPECT_EQ(acceptor.Port(), 0);

  ASSERT_EQ(blocking.wait_for(kWakeBound), std::future_status::ready);
  ASSERT_EQ(future.wait_for(kWakeBound), std::future_status::ready);
  ASSERT_TRUE(log.WaitForCount(1, kWakeBound));
  EXPECT_LT(Clock::now() - start, kWakeBound);
  EXPECT_EQ(blocking.get(), QZSockReason::Canceled);
  EXPECT_EQ(ReasonOf(future), QZSockReason::Canceled);
  const CallbackLog::Delivery delivery = log.Deliveries().front();
  EXPECT_EQ(delivery.socket, nullptr);
  EXPECT_EQ(delivery.result.Reason(), QZSockReason::Canceled);
  EXPECT_EQ(std::string(delivery.result.what()).rfind("Operation canceled", 0),
            0u)
      << delivery.result.what();
}

// After Close every form fails at once (the callback inside the call, as
// after OnDestroy) until OnCreate listens again; Close twice is harmless.
TEST_F(AcceptorClose, LaterListenFailsAtOnceUntilTheNextOnCreate) {
  acceptor.Close();
  acceptor.Close();
  const auto start = Clock::now();
  EXPECT_EQ(
      WithinTimeout("Listen", [&] { return BlockedListen(acceptor).get(); }),
      QZSockReason::Canceled);
  std::future<VELMORSocket*> future = acceptor.ListenAsync();
  EXPECT_EQ(ReasonOf(future), QZSockReason::Canceled);
  acceptor.ListenAsync(log.Make());
  ASSERT_EQ(log.Count(), 1u) << "the callback was not called inside the call";
  EXPECT_EQ(log.Deliveries().front().result.Reason(), QZSockReason::Canceled);
  EXPECT_LT(Clock::now() - start, kWakeBound);

  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  Fd peer = RawConnect(acceptor.Port());
  ASSERT_GE(peer.get(), 0);
  acceptor.ListenAsync(log.Make(1));
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_NE(log.Deliveries().back().socket, nullptr);
}

TEST_F(AcceptorClose, LeavesSocketsAlreadyHandedOutAlone) {
  Fd peer = RawConnect(port);
  ASSERT_GE(peer.get(), 0);
  SocketPtr socket(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  acceptor.Close();
  ASSERT_FALSE(socket->WriteUInt8(5) != QZSockOk);
  EXPECT_EQ(RecvExactly(peer.get(), 1), Bytes{5});
  SendAll(peer.get(), Bytes{6});
  EXPECT_EQ(socket->ReadUInt8(), 6);
}

// The accept loop of a thread-per-client server, stopped with Close while
// clients keep arriving: wherever the loop's thread is when Close comes
// (inside Listen, or just about to enter it), the loop ends.
TEST_F(AcceptorClose, StopsAnAcceptLoopWhereverItIs) {
  std::atomic<int> accepted{0};
  std::future<QZSockReason> loop = std::async(std::launch::async, [&] {
    for (;;) {
      try {
        SocketPtr socket(acceptor.Listen());
        ++accepted;
      } catch (const QZSockError& failure) {
        return failure.Reason();
      }
    }
  });
  std::atomic<bool> stop{false};
  std::thread clients([&] {
    while (!stop.load()) Fd client = RawConnect(port);
  });
  ASSERT_TRUE(WaitFor([&] { return accepted.load() >= 20; }));
  acceptor.Close();
  const std::future_status ended = loop.wait_for(kWakeBound);
  stop.store(true);
  clients.join();
  ASSERT_EQ(ended, std::future_status::ready) << "the accept loop still runs";
  EXPECT_EQ(loop.get(), QZSockReason::Canceled);
}

// A callback that re-arms on every failure: Close ends the chain instead
// of letting it fail and re-arm for ever on the event loop.
TEST_F(AcceptorClose, EndsACallbackThatRearmsOnEveryFailure) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto rearm = std::make_shared<SocketCallback>();
  VELMORAcceptor* self = &acceptor;
  *rearm = [calls, rearm, self](VELMORSocket* socket, QZSockError) {
    delete socket;
    ++*calls;
    self->ListenAsync(*rearm);
  };
  acceptor.ListenAsync(*rearm);
  acceptor.Close();
  ASSERT_TRUE(WaitFor([&] { return calls->load() >= 1; }, kWakeBound));
  const int settled = calls->load();
  EXPECT_LE(settled, 2);
  acceptor.OnDestroy();  // releases the callback that holds itself
  EXPECT_EQ(calls->load(), settled);
  *rearm = nullptr;
}

}  // namespace
