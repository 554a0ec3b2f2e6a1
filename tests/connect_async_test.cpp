// The connector's asynchronous forms: the future of a blocking connect, and
// callbacks run on the connector's event loop, exactly once each, with many
// pending at once and re-armed from inside a callback. Servers are raw
// listeners.
// velmor-test-labels: threads

#include <atomic>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "error_prefix.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::SocketCallback;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class TargetedConnector : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(connector.OnCreate("127.0.0.1", listener.port()) != QZSockOk);
  }

  // Each delivered socket sends its slot; each accepted peer must read a
  // different one, so no two callbacks got the same connection.
  void ExpectOnePeerPerSocket(std::size_t sockets, std::vector<Fd>& peers) {
    std::set<std::uint8_t> slots;
    for (const CallbackLog::Delivery& delivery : log.Deliveries()) {
      ASSERT_NE(delivery.socket, nullptr) << delivery.result.what();
      ASSERT_FALSE(delivery.socket->WriteUInt8(
                       static_cast<std::uint8_t>(delivery.slot)) != QZSockOk);
    }
    for (Fd& peer : peers) {
      const Bytes slot = RecvExactly(peer.get(), 1);
      ASSERT_EQ(slot.size(), 1u);
      slots.insert(slot[0]);
    }
    EXPECT_EQ(slots.size(), sockets);
  }

  RawListener listener;
  VELMORConnector connector;
  CallbackLog log;  // after the connector: its sockets go first
};

TEST_F(TargetedConnector, FuturesDeliverDistinctConnectedSockets) {
  std::vector<std::future<VELMORSocket*>> connects;
  for (int i = 0; i < 3; ++i) connects.push_back(connector.ConnectAsync());
  std::vector<SocketPtr> sockets;
  std::vector<Fd> peers;
  for (std::future<VELMORSocket*>& connect : connects) {
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    sockets.emplace_back(connect.get());
    ASSERT_TRUE(sockets.back());
    peers.push_back(listener.Accept());
  }
  std::set<std::uint8_t> tags;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    ASSERT_FALSE(sockets[i]->WriteUInt8(static_cast<std::uint8_t>(i)) !=
                 QZSockOk);
  }
  for (Fd& peer : peers) {
    const Bytes tag = RecvExactly(peer.get(), 1);
    ASSERT_EQ(tag.size(), 1u);
    tags.insert(tag[0]);
  }
  EXPECT_EQ(tags.size(), sockets.size());
}

TEST_F(TargetedConnector, CallbackRunsOnTheLoopThreadWithAConnectedSocket) {
  // Called on the test thread itself, which outlives the delivery: the id
  // of a thread that has ended may be given to the loop thread. The call
  // returns at once by design; ctest's limit bounds it all the same.
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_FALSE(connector.ConnectAsync(log.Make()) != QZSockOk);
  ASSERT_TRUE(log.WaitForCount(1));
  const CallbackLog::Delivery delivery = log.Deliveries().front();
  EXPECT_NE(delivery.thread, caller);
  EXPECT_FALSE(delivery.result != QZSockOk);
  EXPECT_STREQ(delivery.result.what(), "ok");
  ASSERT_NE(delivery.socket, nullptr);

  Fd peer = listener.Accept();
  ASSERT_FALSE(delivery.socket->WriteInt16(-3) != QZSockOk);
  EXPECT_EQ(Hex(RecvExactly(peer.get(), 2)), "ff fd");
  SendAll(peer.get(), Bytes{0x7f});
  EXPECT_EQ(
      WithinTimeout("ReadInt8", [&] { return delivery.socket->ReadInt8(); }),
      0x7f);
}

TEST_F(TargetedConnector, CallWhileAnEarlierCallbackRunsReturnsAtOnce) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  const SocketCallback record = log.Make(0);
  ASSERT_FALSE(
      connector.ConnectAsync([&](VELMORSocket* socket, QZSockError result) {
        entered = true;
        WaitFor([&] { return release.load(); });
        record(socket, result);
      }) != QZSockOk);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

  // The loop thread is busy in the first callback; this call only queues.
  WithinTimeout("ConnectAsync(callback)", [&] {
    EXPECT_FALSE(connector.ConnectAsync(log.Make(1)) != QZSockOk);
  });
  release = true;
  ASSERT_TRUE(log.WaitForCount(2));
  EXPECT_EQ(log.CallsPerSlot(2), (std::vector<int>{1, 1}));
}

TEST_F(TargetedConnector, ManyPendingCallsGetOneConnectionEach) {
  constexpr int kCalls = 16;
  for (int slot = 0; slot < kCalls; ++slot) {
    ASSERT_FALSE(connector.ConnectAsync(log.Make(slot)) != QZSockOk);
  }
  std::vector<Fd> peers;
  for (int i = 0; i < kCalls; ++i) peers.push_back(listener.Accept());
  ASSERT_TRUE(log.WaitForCount(kCalls)) << log.Count() << " delivered";
  // With the loop thread gone no late or second call can come.
  EXPECT_FALSE(connector.OnDestroy() != QZSockOk);

  EXPECT_EQ(log.CallsPerSlot(kCalls), std::vector<int>(kCalls, 1));
  ExpectOnePeerPerSocket(kCalls, peers);
}

TEST_F(TargetedConnector, CallbackMayConnectAgain) {
  constexpr int kConnects = 8;
  std::atomic<int> next{1};
  SocketCallback chain = [&](VELMORSocket* socket, QZSockError result) {
    const int slot = next++;
    log.Make(slot - 1)(socket, result);
    if (slot < kConnects) connector.ConnectAsync(chain);
  };
  ASSERT_FALSE(connector.ConnectAsync(chain) != QZSockOk);

  std::vector<Fd> peers;
  for (int i = 0; i < kConnects; ++i) peers.push_back(listener.Accept());
  ASSERT_TRUE(log.WaitForCount(kConnects)) << log.Count() << " connected";
  EXPECT_FALSE(WithinTimeout("OnDestroy", [&] {
                 return connector.OnDestroy();
               }) != QZSockOk);
  EXPECT_EQ(log.CallsPerSlot(kConnects), std::vector<int>(kConnects, 1));
  ExpectOnePeerPerSocket(kConnects, peers);
}

// Failures: the future gives null without throwing; the callback gets null
// and a message that names the step and the target, then the error code's
// text with its category and value.
struct FailedTarget {
  const char* name;
  // Sets the target; returns how the failure's message begins.
  std::string (*setTarget)(VELMORConnector&);
};

void PrintTo(const FailedTarget& failure, std::ostream* out) {
  *out << failure.name;
}

class ConnectAsyncFailure : public testing::TestWithParam<FailedTarget> {};

TEST_P(ConnectAsyncFailure, FutureGivesNullAndCallbackGetsTheText) {
  VELMORConnector connector;
  CallbackLog log;
  const std::string messagePrefix = GetParam().setTarget(connector);

  std::future<VELMORSocket*> connect = connector.ConnectAsync();
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  VELMORSocket* nothing = nullptr;
  EXPECT_NO_THROW(nothing = connect.get());
  EXPECT_EQ(nothing, nullptr);
  delete nothing;

  EXPECT_FALSE(connector.ConnectAsync(log.Make()) != QZSockOk);
  ASSERT_TRUE(log.WaitForCount(1));
  const CallbackLog::Delivery delivery = log.Deliveries().front();
  EXPECT_EQ(delivery.socket, nullptr);
  EXPECT_EQ(delivery.result.Code(), QZSockAsioError.code);
  EXPECT_TRUE(StartsWith(delivery.result.what(), messagePrefix))
      << delivery.result.what() << "\nexpected to begin with " << messagePrefix;
  EXPECT_NE(delivery.thread, std::this_thread::get_id());
}


const std::string kHostNotFound =
    ErrorCodePrefix(boost::asio::error::host_not_found);

INSTANTIATE_TEST_SUITE_P(
    Targets, ConnectAsyncFailure,
    testing::Values(
        FailedTarget{"UnresolvableHost",
                     [](VELMORConnector& c) {
                       c.OnCreate("no..such..host.invalid", 80);
                       return "resolve no..such..host.invalid:80: " +
                              kHostNotFound;
                     }},
        FailedTarget{"RefusedPort",
                     [](VELMORConnector& c) {
                       const std::string port = std::to_string(FreePort());
                       c.OnCreate(("127.0.0.1:" + port).c_str());
                       return "connect to 127.0.0.1:" + port + ": " +
                              ErrorCodePrefix(
                                  boost::asio::error::connection_refused);
                     }},
        FailedTarget{"RefusedIpv6Port",
                     [](VELMORConnector& c) {
                       const std::string port = std::to_string(FreePort());
                       c.OnCreate(("[::1]:" + port).c_str());
                       return "connect to [::1]:" + port + ": ";
                     }},
        FailedTarget{"NoTargetYet",
                     [](VELMORConnector&) {
                       return "resolve (no target): " + kHostNotFound;
                     }}),
    [](const testing::TestParamInfo<FailedTarget>& info) {
      return std::string(info.param.name);
    });

}  // namespace
