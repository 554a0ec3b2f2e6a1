// Connects that stay pending because the target's accept queue is full (the
// Linux kernel then drops the SYN and the connect waits; Windows refuses at
// once): OnDestroy and destruction drop them without a callback, release
// the callbacks and leave no descriptor or thread behind. An acceptor's
// backlog sets where its own queue is full.
// velmor-test-labels: threads
// velmor-linux-only: a full accept queue that drops connection attempts

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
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

struct TeardownCase {
  const char* name;
  bool callOnDestroy;
};

void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.name; }

class PendingConnects : public testing::TestWithParam<TeardownCase> {
 protected:
  void SetUp() override {
    // A sanitizer may start a thread of its own with the first thread the
    // process makes: let that happen before counting.
    std::thread([] {}).join();
    descriptors = OpenDescriptors();
    threads = Threads();
  }

  std::size_t descriptors = 0;
  std::size_t threads = 0;
};

TEST_P(PendingConnects, AreDroppedAndEverythingReleased) {
  CallbackLog log;
  std::atomic<int> calls{0};
  {
    StalledListener full;
    ASSERT_TRUE(full.stalled()) << "the system let no accept queue fill";
    auto connector = std::make_unique<VELMORConnector>();
    ASSERT_FALSE(connector->OnCreate("127.0.0.1", full.port()) != QZSockOk);
    for (int slot = 0; slot < 4; ++slot) {
      EXPECT_FALSE(connector->ConnectAsync(log.Make(slot)) != QZSockOk);
    }
    connector->ConnectAsync([&](VELMORSocket* sock, QZSockError) {
      delete sock;
      ++calls;
    });
    if (GetParam().callOnDestroy) {
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_FALSE(WithinTimeout("OnDestroy", [&] {
                       return connector->OnDestroy();
                     }) != QZSockOk);
      }
      EXPECT_EQ(log.Count(), 0u);
    }
    WithinTimeout("~VELMORConnector", [&] { connector.reset(); });
  }
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(log.CallbacksHeld()) << "pending callbacks were not released";
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors
      << " before";
  EXPECT_TRUE(WaitFor([&] { return Threads() <= threads; }))
      << Threads() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PendingConnects,
    testing::Values(TeardownCase{"OnDestroyThenDestroy", true},
                    TeardownCase{"DestroyOnly", false}),
    [](const testing::TestParamInfo<TeardownCase>& info) {
      return std::string(info.param.name);
    });

// Connects to 127.0.0.1:port until one gets no answer within 200 ms (its
// SYN dropped: the accept queue is full), at most `attempts` times, and
// returns how many were answered.
int AnsweredBeforeTheQueueIsFull(std::uint16_t port, int attempts) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Fd> clients;
  for (int i = 0; i < attempts; ++i) {
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(client.get(), reinterpret_cast<sockaddr*>(&address),
            sizeof address);
    pollfd answered{client.get(), POLLOUT, 0};
    if (poll(&answered, 1, 200) == 0) return i;
    clients.push_back(std::move(client));
  }
  return attempts;
}

TEST(Backlog, SetsHowManyConnectionsWaitToBeAccepted) {
  VELMORAcceptor small;
  small.SetBacklog(1);
  ASSERT_FALSE(small.OnCreate("127.0.0.1", 0) != QZSockOk);
  // Linux queues one more than the backlog.
  EXPECT_LE(AnsweredBeforeTheQueueIsFull(small.Port(), 8), 2);

  VELMORAcceptor systemMaximum;
  ASSERT_FALSE(systemMaximum.OnCreate("127.0.0.1", 0) != QZSockOk);
  EXPECT_EQ(AnsweredBeforeTheQueueIsFull(systemMaximum.Port(), 8), 8);
}

}  // namespace
