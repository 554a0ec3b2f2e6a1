// The acceptor's asynchronous forms: the future of a blocking accept, and
// callbacks run on the acceptor's event loop, exactly once each, with many
// pending at once and re-armed from inside a callback. Clients are raw
// sockets.
// velmor-test-labels: threads

#include <future>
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
using qz::net::VELMORAcceptor;
using qz::net::VELMORSocket;
using namespace velmor_test;


bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class ListeningAcceptor : public testing::Test {
 protected:
  void SetUp() override {
    const QZSockError created = acceptor.OnCreate(port);
    ASSERT_FALSE(created != QZSockOk) << created.what();
  }

  // Calls the callback form on the test thread and returns its id: the
  // callback must never run inside the call. The test thread outlives every
  // delivery, so its id cannot pass to the loop thread, as the id of an
  // ended thread may. The call returns at once by design; ctest's limit
  // bounds it all the same.
  std::thread::id ListenAsyncReturning(SocketCallback callback) {
    EXPECT_FALSE(acceptor.ListenAsync(std::move(callback)) != QZSockOk);
    return std::this_thread::get_id();
  }

  std::uint16_t port = FreePort();
  VELMORAcceptor acceptor;
  CallbackLog log;  // after the acceptor: its sockets go first
};

TEST_F(ListeningAcceptor, FutureDeliversTheAcceptedSocket) {
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
  Fd peer = RawConnect(port);
  ASSERT_GE(peer.get(), 0);
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  SocketPtr socket(accepted.get());
  ASSERT_TRUE(socket);
  ASSERT_FALSE(socket->WriteUInt16(0xbeef) != QZSockOk);
  EXPECT_EQ(Hex(RecvExactly(peer.get(), 2)), "be ef");
}

// The future's blocking accept and the loop's accept wait on one listener
// at the same time, on two threads of the library's own.
TEST_F(ListeningAcceptor, FutureAndCallbackFormsTakeOneClientEach) {
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
  ASSERT_FALSE(acceptor.ListenAsync(log.Make()) != QZSockOk);
  Fd first = RawConnect(port);
  Fd second = RawConnect(port);

  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  SocketPtr viaFuture(accepted.get());
  ASSERT_TRUE(log.WaitForCount(1));
  const CallbackLog::Delivery viaCallback = log.Deliveries().front();
  ASSERT_TRUE(viaFuture);
  ASSERT_NE(viaCallback.socket, nullptr) << viaCallback.result.what();
  EXPECT_NE(viaFuture.get(), viaCallback.socket);
}

TEST(ListenAsyncFuture, BeforeOnCreateFailsWithoutAnyClient) {
  VELMORAcceptor acceptor;
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  try {
    SocketPtr unexpected(accepted.get());
    ADD_FAILURE() << "no exception";
  } catch (const QZSockError& err) {
    EXPECT_EQ(err.Code(), QZSockAsioError.code);
    EXPECT_TRUE(StartsWith(err.what(), "accept: ")) << err.what();
  }
}

TEST_F(ListeningAcceptor, CallbacksRunOnTheLoopThreadWithTheirOwnClient) {
  // Neither call waits for a client, nor for the other call's accept.
  const std::thread::id first = ListenAsyncReturning(log.Make(0));
  const std::thread::id second = ListenAsyncReturning(log.Make(1));
  EXPECT_EQ(log.Count(), 0u);

  std::vector<Fd> peers;
  for (std::uint8_t tag = 0; tag < 2; ++tag) {
    peers.push_back(RawConnect(port));
    SendAll(peers.back().get(), &tag, 1);
  }
  ASSERT_TRUE(log.WaitForCount(2));

  std::set<std::uint8_t> tags;
  for (const CallbackLog::Delivery& delivery : log.Deliveries()) {
    EXPECT_NE(delivery.thread, first);
    EXPECT_NE(delivery.thread, second);
    EXPECT_FALSE(delivery.result != QZSockOk);
    EXPECT_STREQ(delivery.result.what(), "ok");
    ASSERT_NE(delivery.socket, nullptr);
    tags.insert(WithinTimeout("ReadUInt8",
                              [&] { return delivery.socket->ReadUInt8(); }));
  }
  EXPECT_EQ(tags, (std::set<std::uint8_t>{0, 1}));
}

TEST(ListenAsyncCallback, BeforeOnCreateReportsTheErrorCodesText) {
  VELMORAcceptor acceptor;
  CallbackLog log;
  EXPECT_FALSE(acceptor.ListenAsync(log.Make()) != QZSockOk);
  ASSERT_TRUE(log.WaitForCount(1));

  const CallbackLog::Delivery delivery = log.Deliveries().front();
  EXPECT_EQ(delivery.socket, nullptr);
  EXPECT_EQ(delivery.result.Code(), QZSockAsioError.code);
  EXPECT_TRUE(StartsWith(delivery.result.what(),
                         ErrorCodePrefix(boost::asio::error::bad_descriptor)))
      << delivery.result.what();
  EXPECT_NE(delivery.thread, std::this_thread::get_id());
}

TEST_F(ListeningAcceptor, AcceptPendingOnAReplacedListenerFails) {
  EXPECT_FALSE(acceptor.ListenAsync(log.Make(0)) != QZSockOk);
  EXPECT_FALSE(acceptor.ListenAsync(log.Make(1)) != QZSockOk);
  // Once one of them has a client, both accepts have started on the loop.
  Fd peer = RawConnect(port);
  ASSERT_TRUE(log.WaitForCount(1));

  const std::uint16_t next = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(next) != QZSockOk);
  ASSERT_TRUE(log.WaitForCount(2));
  const CallbackLog::Delivery aborted = log.Deliveries()[1];
  EXPECT_EQ(aborted.socket, nullptr);
  EXPECT_EQ(aborted.result.Code(), QZSockAsioError.code);
  EXPECT_TRUE(
      StartsWith(aborted.result.what(),
                 ErrorCodePrefix(boost::asio::error::operation_aborted)))
      << aborted.result.what();

  // The new listener serves the next callback.
  EXPECT_FALSE(acceptor.ListenAsync(log.Make(2)) != QZSockOk);
  Fd nextPeer = RawConnect(next);
  ASSERT_TRUE(log.WaitForCount(3));
  EXPECT_NE(log.Deliveries()[2].socket, nullptr);
}

// The loop thread starts each accept while the caller may already be
// replacing the listener: the accept lands on the old listener (and is
// aborted) or on the new one (and takes the client waiting there), but its
// callback runs exactly once either way.
TEST_F(ListeningAcceptor, ReplacingTheListenerRightAfterACallLosesNoCallback) {
  constexpr int kRounds = 20;
  std::vector<Fd> peers;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_FALSE(acceptor.ListenAsync(log.Make(round)) != QZSockOk);
    const std::uint16_t next = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(next) != QZSockOk);
    peers.push_back(RawConnect(next));
    ASSERT_TRUE(log.WaitForCount(round + 1)) << "round " << round;
  }
  EXPECT_FALSE(acceptor.OnDestroy() != QZSockOk);
  EXPECT_EQ(log.CallsPerSlot(kRounds), std::vector<int>(kRounds, 1));
  for (const CallbackLog::Delivery& delivery : log.Deliveries()) {
    if (delivery.socket == nullptr) {
      EXPECT_TRUE(
          StartsWith(delivery.result.what(),
                     ErrorCodePrefix(boost::asio::error::operation_aborted)))
          << delivery.result.what();
    }
  }
}

TEST_F(ListeningAcceptor, ManyPendingCallsShareManyClientsOneEach) {
  constexpr int kCalls = 16;
  for (int slot = 0; slot < kCalls; ++slot) {
    ASSERT_FALSE(acceptor.ListenAsync(log.Make(slot)) != QZSockOk);
  }
  std::vector<Fd> peers;
  for (std::uint8_t tag = 0; tag < kCalls; ++tag) {
    peers.push_back(RawConnect(port));
    ASSERT_GE(peers.back().get(), 0);
    SendAll(peers.back().get(), &tag, 1);
  }
  ASSERT_TRUE(log.WaitForCount(kCalls)) << log.Count() << " delivered";
  // With the loop thread gone no late or second call can come.
  EXPECT_FALSE(acceptor.OnDestroy() != QZSockOk);

  EXPECT_EQ(log.CallsPerSlot(kCalls), std::vector<int>(kCalls, 1));
  std::set<std::uint8_t> tags;
  for (const CallbackLog::Delivery& delivery : log.Deliveries()) {
    ASSERT_NE(delivery.socket, nullptr) << delivery.result.what();
    tags.insert(WithinTimeout("ReadUInt8",
                              [&] { return delivery.socket->ReadUInt8(); }));
  }
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(ListeningAcceptor, CallbackMayListenAgain) {
  constexpr std::size_t kClients = 8;
  const SocketCallback record = log.Make();
  SocketCallback acceptLoop = [&](VELMORSocket* socket, QZSockError result) {
    record(socket, result);
    if (log.Count() < kClients) acceptor.ListenAsync(acceptLoop);
  };
  ASSERT_FALSE(acceptor.ListenAsync(acceptLoop) != QZSockOk);

  std::vector<Fd> peers;
  for (std::size_t i = 0; i < kClients; ++i) peers.push_back(RawConnect(port));
  ASSERT_TRUE(log.WaitForCount(kClients)) << log.Count() << " accepted";
  EXPECT_FALSE(WithinTimeout("OnDestroy",
                             [&] { return acceptor.OnDestroy(); }) != QZSockOk);
  for (const CallbackLog::Delivery& delivery : log.Deliveries()) {
    EXPECT_NE(delivery.socket, nullptr) << delivery.result.what();
  }
}

TEST_F(ListeningAcceptor, KeepsItsOwnCopyOfTheCallback) {
  {
    SocketCallback callersOwn = log.Make();
    ASSERT_FALSE(acceptor.ListenAsync(callersOwn) != QZSockOk);
  }
  Fd peer = RawConnect(port);
  ASSERT_TRUE(log.WaitForCount(1));
  EXPECT_NE(log.Deliveries().front().socket, nullptr);
}

}  // namespace
