// Time-outs at the extremes: one too large for the clock (such as
// milliseconds::max(), "as long as it takes") bounds nothing in practice,
// on the socket, the acceptor and the connector alike; a negative one
// means no bound, as zero does.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "raw_peer_fixture.hpp"
#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Long enough that a wait which expired at once has returned by then.
constexpr auto kStillWaiting = 300ms;

struct Extreme {
  std::string name;
  milliseconds timeout;
};

void PrintTo(const Extreme& e, std::ostream* os) { *os << e.name; }

const auto kExtremes = testing::Values(
    Extreme{"Max", milliseconds::max()},
    Extreme{"FarBeyondTheClock", milliseconds(std::int64_t{1} << 62)},
    Extreme{"JustBeyondTheClock",
            std::chrono::duration_cast<milliseconds>(
                std::chrono::steady_clock::duration::max()) +
                1ms},
    Extreme{"AHundredYears", std::chrono::hours(24 * 365 * 100)},
    Extreme{"MinusOne", milliseconds(-1)}, Extreme{"Min", milliseconds::min()});

std::string NameOf(const testing::TestParamInfo<Extreme>& info) {
  return info.param.name;
}

class ExtremeTimeout : public RawPeerTest,
                       public testing::WithParamInterface<Extreme> {};

// The value's halves arrive apart, each after the read has waited a
// while, so the read waits in the system and then in its own wait.
TEST_P(ExtremeTimeout, ASocketReadWaitsForItsValue) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(GetParam().timeout)));
  auto read = std::async(std::launch::async, [this] {
    std::int32_t value = 0;
    const QZSockError result = sock().ReadInt32(value);
    return result == QZSockOk ? value : -1;
  });
  for (const Bytes& half : {Bytes{0, 0}, Bytes{1, 2}}) {
    EXPECT_EQ(read.wait_for(kStillWaiting), std::future_status::timeout)
        << "the read gave up before its value came";
    SendAll(peer(), half);
  }
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), 0x0102);
}

INSTANTIATE_TEST_SUITE_P(Socket, ExtremeTimeout, kExtremes, NameOf);

class ExtremeMakerTimeout : public testing::TestWithParam<Extreme> {};

TEST_P(ExtremeMakerTimeout, ListenWaitsForItsConnection) {
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  ASSERT_TRUE(Succeeded(acceptor.SetTimeout(GetParam().timeout)));
  auto listened = std::async(std::launch::async, [&acceptor] {
    try {
      return SocketPtr(acceptor.Listen());
    } catch (const QZSockError&) {
      return SocketPtr();
    }
  });
  EXPECT_EQ(listened.wait_for(kStillWaiting), std::future_status::timeout)
      << "Listen gave up at once";
  Fd client = RawConnect(acceptor.Port());
  ASSERT_GE(client.get(), 0);
  ASSERT_EQ(listened.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(listened.get());
}

TEST_P(ExtremeMakerTimeout, ConnectReachesItsListener) {
  RawListener listener;
  qz::net::VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.OnCreate("127.0.0.1", listener.port())));
  ASSERT_TRUE(Succeeded(connector.SetTimeout(GetParam().timeout)));
  QZSockError result(QZSockOk);
  SocketPtr sock(connector.Connect(result));
  EXPECT_TRUE(Succeeded(result));
  EXPECT_TRUE(sock);
}

INSTANTIATE_TEST_SUITE_P(Makers, ExtremeMakerTimeout, kExtremes, NameOf);

}  // namespace
