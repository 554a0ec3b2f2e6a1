// Connector time-outs and wake-ups: a connection attempt that gets no
// answer ends at the bound in every form, OnDestroy (or the last copy
// going) wakes the attempts in progress on other threads, and Connect keeps
// working after OnDestroy. An attempt that gets no answer needs a listener
// whose accept queue is full, which only Linux provides here.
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
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using velmor_test::CallbackLog;
using velmor_test::RawListener;
using velmor_test::SocketPtr;
using velmor_test::WithinTimeout;
using Clock = std::chrono::steady_clock;

constexpr auto kWakeBound = 500ms;

// A time-out applies to a call that finds its answer quickly as well: it
// never turns a prompt result into a wait or a failure.
TEST(ConnectorTimeout, PromptOutcomesAreUnchangedByABound) {
  RawListener listener;
  VELMORConnector connector;
  connector.SetTimeout(5s);
  connector.OnCreate("127.0.0.1", listener.port());
  QZSockError result(QZSockOk);
  SocketPtr sock(connector.Connect(result));
  EXPECT_TRUE(sock) << result.what();

  connector.OnCreate("no..such..host.invalid", 80);
  SocketPtr none(connector.Connect(result));
  EXPECT_FALSE(none);
  EXPECT_EQ(result.Reason(), QZSockReason::HostNotFound) << result.what();
}

#if !defined(_WIN32)
using velmor_test::StalledListener;

class StalledTarget : public testing::Test {
 protected:
  void SetUp() override {
    if (!stalled.stalled()) GTEST_SKIP() << "the accept queue did not fill";
    connector.OnCreate("127.0.0.1", stalled.port());
  }

  StalledListener stalled;
  VELMORConnector connector;
  CallbackLog log;
};

TEST_F(StalledTarget, FutureAndCallbackEndAtTheBound) {
  connector.SetTimeout(100ms);
  const auto start = Clock::now();
  std::future<VELMORSocket*> future = connector.ConnectAsync();
  connector.ConnectAsync(log.Make());
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), nullptr);
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_EQ(log.Deliveries()[0].socket, nullptr);
  EXPECT_EQ(log.Deliveries()[0].result.Reason(), QZSockReason::TimedOut)
      << log.Deliveries()[0].result.what();
}

TEST_F(StalledTarget, OnDestroyWakesEveryAttemptAndConnectStillWorks) {
  QZSockError blockingResult(QZSockOk);
  std::future<VELMORSocket*> blocking = std::async(
      std::launch::async, [&] { return connector.Connect(blockingResult); });
  std::future<VELMORSocket*> future = connector.ConnectAsync();
  connector.ConnectAsync(log.Make());
  std::this_thread::sleep_for(100ms);

  const auto start = Clock::now();
  ASSERT_FALSE(connector.OnDestroy() != QZSockOk);
  ASSERT_EQ(blocking.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, kWakeBound);
  EXPECT_EQ(blocking.get(), nullptr);
  EXPECT_EQ(blockingResult.Reason(), QZSockReason::Canceled)
      << blockingResult.what();
  EXPECT_EQ(future.get(), nullptr);
  // The pending callback was released, not called.
  EXPECT_FALSE(log.CallbacksHeld());
  EXPECT_EQ(log.Count(), 0u);

  RawListener listener;
  connector.OnCreate("127.0.0.1", listener.port());
  SocketPtr sock(WithinTimeout("Connect", [&] { return connector.Connect(); }));
  EXPECT_TRUE(sock);
}

// The last copy goes while a future-form task and a callback attempt
// wait: the destructor returns at once, the task is woken.
TEST(ConnectorLifetime, LastCopyWakesItsTasks) {
  StalledListener stalled;
  if (!stalled.stalled()) GTEST_SKIP() << "the accept queue did not fill";
  CallbackLog log;
  std::future<VELMORSocket*> future;
  Clock::time_point start;
  {
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", stalled.port());
    future = connector.ConnectAsync();
    connector.ConnectAsync(log.Make());
    std::this_thread::sleep_for(50ms);
    start = Clock::now();
  }
  EXPECT_LT(Clock::now() - start, kWakeBound);
  ASSERT_EQ(future.wait_for(kWakeBound), std::future_status::ready);
  EXPECT_EQ(future.get(), nullptr);
  EXPECT_FALSE(log.CallbacksHeld());
}
#endif

}  // namespace
