// Start-up of the network layer: on Windows each acceptor and connector
// takes its own share of Winsock when it is made and gives it back when it
// goes. Facades made and destroyed on several threads at once must leave
// the network usable, both for the facades still alive and for new ones.
// velmor-test-labels: threads

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using namespace velmor_test;

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 20;
constexpr auto kBound = std::chrono::seconds(60);

// A wait that did not end cannot be abandoned (the task still uses the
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

// Bytes through the library in both directions, each against a raw peer:
// an accepted socket sends, a connected socket receives a framed string.
void ExchangeWithRawPeers(std::uint32_t tag) {
  {
    LibraryAndRawPeer pair;
    ASSERT_TRUE(pair.socket);
    ASSERT_FALSE(pair.socket->WriteUInt32(tag) != QZSockOk);
    const Bytes expected{0, 0, static_cast<std::uint8_t>(tag >> 8),
                         static_cast<std::uint8_t>(tag)};
    EXPECT_EQ(Hex(RecvExactly(pair.peer.get(), 4)), Hex(expected));
  }
  {
    RawListener listener;
    VELMORConnector connector;
    ASSERT_FALSE(connector.OnCreate("127.0.0.1", listener.port()) != QZSockOk);
    std::future<qz::net::VELMORSocket*> connecting = connector.ConnectAsync();
    Fd peer = listener.Accept();
    SocketPtr socket(GetWithin(connecting, "Connect"));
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

// Makes and destroys facades as fast as it can, each acceptor listening
// for a moment, then exchanges data while the other threads still churn.
void ChurnThenExchange(std::shared_future<void> go, std::uint32_t tag) {
  go.wait();
  for (int round = 0; round < kRoundsPerThread; ++round) {
    VELMORConnector connector;
    VELMORAcceptor acceptor;
    const qz::net::QZSockError listening = acceptor.OnCreate(0);
    ASSERT_FALSE(listening != QZSockOk) << listening.what();
  }
  ExchangeWithRawPeers(tag);
}

TEST(WinsockStartup, FacadesMadeOnManyThreadsAtOnceLeaveTheNetworkUsable) {
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  std::vector<std::future<void>> workers;
  for (int i = 0; i < kThreads; ++i) {
    workers.push_back(std::async(std::launch::async, ChurnThenExchange, go,
                                 static_cast<std::uint32_t>(i)));
  }
  start.set_value();
  for (std::future<void>& worker : workers) GetWithin(worker, "A worker");

  // Every facade is gone now; new ones must still reach the network.
  ExchangeWithRawPeers(kThreads);
}

}  // namespace
