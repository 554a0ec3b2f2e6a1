// The ends of a facade's life: sockets outlive their maker, tasks are woken
// when the last copy goes, callbacks may hold, end or destroy their own
// facade, and a callback that re-arms on every failure cannot keep a
// stopped facade busy. Each case is bounded; a hang or std::terminate fails.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <atomic>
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
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using velmor_test::CallbackLog;
using velmor_test::Fd;
using velmor_test::RawConnect;
using velmor_test::SocketPtr;
using velmor_test::WaitFor;
using velmor_test::WithinTimeout;
using Clock = std::chrono::steady_clock;

constexpr auto kWakeBound = 500ms;

// A port that was just given up: nothing listens there.
std::uint16_t ClosedPort() {
  VELMORAcceptor probe;
  probe.OnCreate("127.0.0.1", 0);
  return probe.Port();
}

// Whether a fresh acceptor can listen on `port` right now.
bool PortIsFree(std::uint16_t port) {
  VELMORAcceptor probe;
  return probe.OnCreate("127.0.0.1", port) == QZSockOk;
}

TEST(FacadeLifetime, SocketsOutliveTheirAcceptorAndConnector) {
  SocketPtr server;
  SocketPtr client;
  {
    VELMORAcceptor acceptor;
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", acceptor.Port());
    std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
    client.reset(connector.Connect());
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    server.reset(accepted.get());
  }
  ASSERT_TRUE(server && client);
  EXPECT_FALSE(client->WriteString("after") != QZSockOk);
  std::string text;
  EXPECT_FALSE(server->ReadString(text) != QZSockOk);
  EXPECT_EQ(text, "after");
  EXPECT_FALSE(server->Shutdown() != QZSockOk);
  EXPECT_FALSE(client->Close() != QZSockOk);
}

// The last copy goes while a future-form task still waits: the task is
// woken, the destructor does not wait long for it, and the port is free.
TEST(FacadeLifetime, LastCopyWakesItsFutureTaskAndFreesThePort) {
  std::future<VELMORSocket*> pending;
  std::uint16_t port = 0;
  Clock::time_point start;
  {
    VELMORAcceptor acceptor;
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    port = acceptor.Port();
    pending = acceptor.ListenAsync();
    std::this_thread::sleep_for(50ms);
    start = Clock::now();
  }
  EXPECT_LT(Clock::now() - start, kWakeBound);
  ASSERT_EQ(pending.wait_for(kWakeBound), std::future_status::ready);
  try {
    delete pending.get();
    ADD_FAILURE() << "the task gave a socket without a client";
  } catch (const QZSockError& failure) {
    EXPECT_EQ(failure.Reason(), QZSockReason::Canceled) << failure.what();
  }
  EXPECT_TRUE(PortIsFree(port));
}

// A callback that keeps a copy of its own acceptor (to re-arm) forms a
// cycle that OnDestroy breaks: the callbacks are released uncalled, the
// copies they hold go and the listener closes with the last one.
TEST(FacadeLifetime, OnDestroyReleasesCallbacksThatHoldTheirAcceptor) {
  CallbackLog log;
  std::uint16_t port = 0;
  {
    VELMORAcceptor acceptor;
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    port = acceptor.Port();
    for (int i = 0; i < 3; ++i) {
      acceptor.ListenAsync(
          [acceptor, record = log.Make()](VELMORSocket* s, QZSockError r) {
            record(s, r);
          });
    }
    ASSERT_TRUE(log.CallbacksHeld());
    acceptor.OnDestroy();
    EXPECT_FALSE(log.CallbacksHeld());
  }
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(PortIsFree(port));
}

// The callback owns the only acceptor and destroys it, on the loop thread,
// or calls OnDestroy there: neither may end in std::terminate or a hang.
TEST(FacadeLifetime, CallbackMayDestroyOrEndItsOwnAcceptor) {
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroy" : "OnDestroy");
    auto owner =
        std::make_shared<std::unique_ptr<VELMORAcceptor>>(new VELMORAcceptor);
    VELMORAcceptor& acceptor = **owner;
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    const std::uint16_t port = acceptor.Port();
    std::promise<void> done;
    acceptor.ListenAsync([owner, &done, destroy](VELMORSocket* s, QZSockError) {
      delete s;
      if (destroy) {
        owner->reset();
      } else {
        (*owner)->OnDestroy();
        // Re-arming on a stopped acceptor from its own callback ends the
        // chain instead of recursing.
        (*owner)->ListenAsync(
            [](VELMORSocket* late, QZSockError) { delete late; });
      }
      done.set_value();
    });
    Fd peer = RawConnect(port);
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    if (!destroy) {
      WithinTimeout("destructor", [&] {
        owner->reset();
        return 0;
      });
    }
    owner.reset();
    EXPECT_TRUE(WaitFor([&] { return PortIsFree(port); }, 2s));
  }
}

// Retry until the server is up: a callback that re-arms on every failure.
// OnDestroy returns promptly while the chain runs and the chain ends.
TEST(FacadeLifetime, RearmingOnEveryFailureEndsAfterOnDestroy) {
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", ClosedPort());
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The callback re-arms through a copy of the connector it holds itself.
  struct Retry {
    VELMORConnector connector;
    std::shared_ptr<std::atomic<int>> calls;
    void operator()(VELMORSocket* socket, QZSockError) const {
      delete socket;
      ++*calls;
      VELMORConnector again = connector;
      again.ConnectAsync(*this);
    }
  };
  connector.ConnectAsync(Retry{connector, calls});
  ASSERT_TRUE(WaitFor([&] { return *calls >= 3; }));

  const auto start = Clock::now();
  connector.OnDestroy();
  EXPECT_LT(Clock::now() - start, kWakeBound);
  const int afterDestroy = *calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(*calls, afterDestroy + 1);

  // Outside any callback, a call after OnDestroy fails at once; its own
  // re-arm does not recurse.
  const int before = *calls;
  connector.ConnectAsync(Retry{connector, calls});
  EXPECT_EQ(*calls, before + 1);
}

// OnCreate on the caller's thread while callbacks re-arm on the loop
// thread (and read the target) on both facades: ThreadSanitizer's case.
TEST(FacadeLifetime, OnCreateRacesWithRearmingCallbacks) {
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", ClosedPort());
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto rounds = std::make_shared<std::atomic<int>>(0);

  struct Rearm {
    VELMORConnector* connector;
    VELMORAcceptor* acceptor;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<int>> rounds;
    void operator()(VELMORSocket* socket, QZSockError) const {
      delete socket;
      ++*rounds;
      if (*stop) return;
      if (connector) connector->ConnectAsync(*this);
      if (acceptor) acceptor->ListenAsync(*this);
    }
  };
  connector.ConnectAsync(Rearm{&connector, nullptr, stop, rounds});
  acceptor.SetTimeout(1ms);
  acceptor.ListenAsync(Rearm{nullptr, &acceptor, stop, rounds});
  for (int i = 0; i < 50; ++i) {
    connector.OnCreate(("127.0.0.1:" + std::to_string(ClosedPort())).c_str());
    acceptor.OnCreate("127.0.0.1", 0);
  }
  EXPECT_TRUE(WaitFor([&] { return *rounds > 10; }));
  *stop = true;
  connector.OnDestroy();
  acceptor.OnDestroy();
}

}  // namespace
