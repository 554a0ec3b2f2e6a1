// The last copy of an acceptor or connector goes while another thread is
// inside one of its blocking calls: the call must end promptly and go on
// using nothing that was freed (AddressSanitizer's case), whether it was
// waiting, or had just accepted a connection when the copy went.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

// Rounds per case: the window between a call's wake-up and its return is
// short, so each case goes through it many times.
constexpr int kRounds = 50;

// How a blocking Listen ended: the socket it accepted, or its failure.
struct ListenOutcome {
  SocketPtr socket;
  QZSockReason reason = QZSockReason::None;
};

// Starts Listen on another thread. It returns once that thread is about to
// enter the call; the caller then gives it a moment to get into its wait
// (either order is a legal race, so the moment is not load-bearing).
std::future<ListenOutcome> StartListen(VELMORAcceptor& acceptor) {
  std::atomic<bool> entering{false};
  std::future<ListenOutcome> outcome =
      std::async(std::launch::async, [&acceptor, &entering] {
        ListenOutcome result;
        entering.store(true);
        try {
          result.socket.reset(acceptor.Listen());
        } catch (const QZSockError& failure) {
          result.reason = failure.Reason();
        }
        return result;
      });
  EXPECT_TRUE(WaitFor([&] { return entering.load(); }));
  std::this_thread::sleep_for(20ms);
  return outcome;
}

TEST(MakerLifetime, LastAcceptorGoesWhileListenWaits) {
  for (int round = 0; round < kRounds; ++round) {
    auto acceptor = std::make_unique<VELMORAcceptor>();
    ASSERT_FALSE(acceptor->OnCreate("127.0.0.1", 0) != QZSockOk);
    std::future<ListenOutcome> blocked = StartListen(*acceptor);
    acceptor.reset();
    const ListenOutcome outcome = Await(blocked, "Listen");
    EXPECT_FALSE(outcome.socket);
    EXPECT_EQ(outcome.reason, QZSockReason::Canceled) << "round " << round;
  }
}

// A client arrives as the last copy goes: Listen either hands out a socket
// that works without its maker or fails with Canceled.
TEST(MakerLifetime, LastAcceptorGoesAsAConnectionArrives) {
  for (int round = 0; round < kRounds; ++round) {
    auto acceptor = std::make_unique<VELMORAcceptor>();
    ASSERT_FALSE(acceptor->OnCreate("127.0.0.1", 0) != QZSockOk);
    const std::uint16_t port = acceptor->Port();
    std::future<ListenOutcome> blocked = StartListen(*acceptor);
    Fd peer = RawConnect(port);
    ASSERT_GE(peer.get(), 0);
    acceptor.reset();
    ListenOutcome outcome = Await(blocked, "Listen");
    if (!outcome.socket) {
      EXPECT_EQ(outcome.reason, QZSockReason::Canceled) << "round " << round;
      continue;
    }
    ASSERT_FALSE(outcome.socket->WriteUInt8(7) != QZSockOk);
    EXPECT_EQ(RecvExactly(peer.get(), 1), Bytes{7});
  }
}

#if !defined(_WIN32)
// Linux only: it keeps the connect pending with a full
// accept queue (StalledListener), which the Windows helpers do not offer.
TEST(MakerLifetime, LastConnectorGoesWhileConnectWaits) {
  StalledListener stalled;
  if (!stalled.stalled()) GTEST_SKIP() << "the accept queue did not fill";
  for (int round = 0; round < kRounds / 4; ++round) {
    auto connector = std::make_unique<VELMORConnector>();
    connector->OnCreate("127.0.0.1", stalled.port());
    std::atomic<bool> entering{false};
    std::future<QZSockError> blocked =
        std::async(std::launch::async, [&connector, &entering] {
          QZSockError result(QZSockOk);
          VELMORConnector* raw = connector.get();
          entering.store(true);
          SocketPtr socket(raw->Connect(result));
          EXPECT_FALSE(socket);
          return result;
        });
    ASSERT_TRUE(WaitFor([&] { return entering.load(); }));
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    connector.reset();
    const QZSockError result = Await(blocked, "Connect");
    EXPECT_EQ(result.Reason(), QZSockReason::Canceled) << result.what();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}
#endif

}  // namespace
