// Acceptor time-outs and wake-ups: every form of Listen ends at its bound,
// OnDestroy wakes blocked accepts on other threads, and OnCreate moves them
// to the new listener without ever taking another listener's connection.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORSocket;
using velmor_test::CallbackLog;
using velmor_test::Fd;
using velmor_test::RawConnect;
using velmor_test::SocketPtr;
using velmor_test::WithinTimeout;
using Clock = std::chrono::steady_clock;

// How long a woken call may take to return here: the library promises
// 100 ms; the margin absorbs a loaded machine and the sanitizers.
constexpr auto kWakeBound = 500ms;

// The reason a Listen threw, or None when it returned a socket.
QZSockReason ListenFailure(VELMORAcceptor& acceptor) {
  try {
    SocketPtr accepted(acceptor.Listen());
    return QZSockReason::None;
  } catch (const QZSockError& failure) {
    return failure.Reason();
  }
}

class LoopbackAcceptor : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    port = acceptor.Port();
    ASSERT_NE(port, 0);
  }

  VELMORAcceptor acceptor;
  std::uint16_t port = 0;
  CallbackLog log;
};

TEST_F(LoopbackAcceptor, EveryFormEndsAtItsBoundAndLosesNoLaterClient) {
  ASSERT_FALSE(acceptor.SetTimeout(100ms) != QZSockOk);

  const auto start = Clock::now();
  EXPECT_EQ(WithinTimeout("Listen", [&] { return ListenFailure(acceptor); }),
            QZSockReason::TimedOut);
  EXPECT_GE(Clock::now() - start, 90ms);

  std::future<VELMORSocket*> future = acceptor.ListenAsync();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  try {
    delete future.get();
    ADD_FAILURE() << "the future gave a socket without a client";
  } catch (const QZSockError& failure) {
    EXPECT_EQ(failure.Reason(), QZSockReason::TimedOut) << failure.what();
  }

  acceptor.ListenAsync(log.Make(0));
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(log.Deliveries()[0].socket, nullptr);
  EXPECT_EQ(log.Deliveries()[0].result.Reason(), QZSockReason::TimedOut);

  // A client that comes after the time-outs is still there for the next
  // call: a time-out never consumes a connection.
  Fd peer = RawConnect(port);
  ASSERT_GE(peer.get(), 0);
  SocketPtr accepted(
      WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  EXPECT_TRUE(accepted);
}

// Each callback keeps the bound set when it was made: an expired one does
// not take the connection meant for the next.
TEST_F(LoopbackAcceptor, CallbacksExpireAloneInOrder) {
  acceptor.SetTimeout(50ms);
  acceptor.ListenAsync(log.Make(0));
  acceptor.SetTimeout(0ms);
  acceptor.ListenAsync(log.Make(1));
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_EQ(log.Deliveries()[0].slot, 0);
  EXPECT_EQ(log.Deliveries()[0].result.Reason(), QZSockReason::TimedOut);

  Fd peer = RawConnect(port);
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_EQ(log.Deliveries()[1].slot, 1);
  EXPECT_NE(log.Deliveries()[1].socket, nullptr);
}

TEST_F(LoopbackAcceptor, OnDestroyWakesEveryBlockedListenAndListenStillWorks) {
  std::future<QZSockReason> blocking =
      std::async(std::launch::async, [&] { return ListenFailure(acceptor); });
  std::future<VELMORSocket*> future = acceptor.ListenAsync();
  // Nothing to observe from outside: give both time to start waiting.
  std::this_thread::sleep_for(100ms);

  const auto start = Clock::now();
  ASSERT_FALSE(acceptor.OnDestroy() != QZSockOk);
  ASSERT_EQ(blocking.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, kWakeBound);
  EXPECT_EQ(blocking.get(), QZSockReason::Canceled);
  try {
    delete future.get();
    ADD_FAILURE() << "the future gave a socket without a client";
  } catch (const QZSockError& failure) {
    EXPECT_EQ(failure.Reason(), QZSockReason::Canceled) << failure.what();
    EXPECT_NE(std::string(failure.what()).find("accept"), std::string::npos);
  }

  Fd peer = RawConnect(port);
  SocketPtr accepted(
      WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  EXPECT_TRUE(accepted);
}

// The review's case: the replaced descriptor is closed and its number
// reused by another acceptor's listener; the pending accept must move to
// the new port and never take the other acceptor's client.
TEST_F(LoopbackAcceptor, OnCreateMovesABlockedListenToTheNewListener) {
  std::future<VELMORSocket*> pending = acceptor.ListenAsync();
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  const std::uint16_t next = acceptor.Port();
  ASSERT_NE(next, port);

  VELMORAcceptor other;
  ASSERT_FALSE(other.OnCreate("127.0.0.1", 0) != QZSockOk);
  Fd otherPeer = RawConnect(other.Port());
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout)
      << "the pending accept took a client of another acceptor";
  other.SetTimeout(5s);
  SocketPtr otherAccepted(
      WithinTimeout("Listen", [&] { return other.Listen(); }));
  EXPECT_TRUE(otherAccepted);

  Fd peer = RawConnect(next);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  SocketPtr accepted(pending.get());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->LocalPort(), next);
}

}  // namespace
