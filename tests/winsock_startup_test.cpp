// Start-up of the network layer: on Windows each acceptor and connector
// takes its own share of Winsock when it is made and gives it back when it
// goes, and each event loop sets up its own completion port. Facades made
// and destroyed on several threads at once must leave the network usable,
// both for the facades still alive and for new ones.
// velmor-test-labels: threads

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 20;
constexpr auto kBound = std::chrono::seconds(60);

// A wait that did not end cannot be abandoned (the library still uses the
// test's objects): stop the program with a message instead of hanging.
template <typename Result>
Result GetWithin(std::future<Result>& future, const char* what) {
  if (future.wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld s\n", what,
                 static_cast<long long>(kBound.count()));
    std::abort();
  }
  return future.get();
}

// A callback that hands its socket (null on failure) to a future.
struct DeliveredSocket {
  std::shared_ptr<std::promise<VELMORSocket*>> promise =
      std::make_shared<std::promise<VELMORSocket*>>();
  std::future<VELMORSocket*> future = promise->get_future();

  qz::net::SocketCallback Callback() const {
    return [promise = promise](VELMORSocket* sock, QZSockError) {
      promise->set_value(sock);
    };
  }
};

// Bytes through the library in both directions, each against a raw peer,
// over sockets from the callback forms: an accepted socket sends a value, a
// connected socket receives a framed string.
void ExchangeWithRawPeers(std::uint32_t tag) {
  {
    VELMORAcceptor acceptor;
    const std::uint16_t port = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
    DeliveredSocket accepted;
    acceptor.ListenAsync(accepted.Callback());
    Fd peer = RawConnect(port);
    SocketPtr socket(GetWithin(accepted.future, "ListenAsync"));
    ASSERT_TRUE(socket);
    ASSERT_GE(peer.get(), 0);
    ASSERT_FALSE(socket->WriteUInt32(tag) != QZSockOk);
    const Bytes expected{0, 0, static_cast<std::uint8_t>(tag >> 8),
                         static_cast<std::uint8_t>(tag)};
    EXPECT_EQ(Hex(RecvExactly(peer.get(), 4)), Hex(expected));
  }
  {
    RawListener listener;
    VELMORConnector connector;
    ASSERT_FALSE(connector.OnCreate("127.0.0.1", listener.port()) != QZSockOk);
    DeliveredSocket connected;
    connector.ConnectAsync(connected.Callback());
    Fd peer = listener.Accept();
    SocketPtr socket(GetWithin(connected.future, "ConnectAsync"));
    ASSERT_TRUE(socket);
    ASSERT_GE(peer.get(), 0);
    const std::string text = "tag " + std::to_string(tag);
    Bytes length(8, 0);
    length[7] = static_cast<std::uint8_t>(text.size());
    SendAll(peer.get(), length);
    SendAll(peer.get(), text.data(), text.size());
    std::string received;
    ASSERT_FALSE(socket->ReadString(received) != QZSockOk);
    EXPECT_EQ(received, text);
  }
}

// Makes and destroys facades as fast as it can, each acceptor with an
// accept pending on its running loop (discarded, never called back, when
// the acceptor goes), then exchanges data while other threads still churn.
void ChurnThenExchange(std::shared_future<void> go, std::uint32_t tag,
                       std::atomic<int>& discardedCalls) {
  go.wait();
  for (int round = 0; round < kRoundsPerThread; ++round) {
    VELMORConnector connector;
    VELMORAcceptor acceptor;
    const QZSockError listening = acceptor.OnCreate(0);
    ASSERT_FALSE(listening != QZSockOk) << listening.what();
    acceptor.ListenAsync([&discardedCalls](VELMORSocket* sock, QZSockError) {
      delete sock;
      ++discardedCalls;
    });
  }
  ExchangeWithRawPeers(tag);
}

TEST(WinsockStartup, FacadesMadeOnManyThreadsAtOnceLeaveTheNetworkUsable) {
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  std::atomic<int> discardedCalls{0};
  std::vector<std::future<void>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::async(std::launch::async, ChurnThenExchange, go,
                                 static_cast<std::uint32_t>(i),
                                 std::ref(discardedCalls)));
  }
  start.set_value();
  for (std::future<void>& worker : workers) GetWithin(worker, "A worker");
  EXPECT_EQ(discardedCalls.load(), 0);

  // Every facade is gone now; new ones must still reach the network.
  ExchangeWithRawPeers(kThreads);
}

}  // namespace
