// Every call that can time out says so in words: the step, what did not
// happen and the bound that expired ("read: no data within the 150 ms
// time-out [system:110]"), with reason TimedOut and the system's number
// for a time-out in SystemCode(). Peers are raw sockets that stay silent
// or do not read.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"
#include "tls_test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

constexpr auto kBound = 150ms;

// More than the loopback's buffers hold while the peer does not read.
constexpr std::size_t kFlood = 64 * 1024 * 1024;

// One call that times out, and the words its message starts with.
struct TimeoutCase {
  const char* name;
  std::function<QZSockError()> produce;
  std::string expected;
};

std::ostream& operator<<(std::ostream& out, const TimeoutCase& c) {
  return out << c.name;
}

// Runs `call` on a socket whose raw peer neither sends nor reads.
QZSockError OnSilentPeer(
    const std::function<QZSockError(VELMORSocket&)>& call) {
  LibraryAndRawPeer pair;
  if (!pair.socket) return QZSockError(QZSockOk, "no connection");
  PeerWatchdog watchdog(pair.peer.get(), 20s);
  pair.socket->SetSendBufferSize(4096);
  return call(*pair.socket);
}

QZSockError Flood(VELMORSocket& socket) {
  const std::vector<char> bytes(kFlood);
  return socket.Write(bytes.data(), bytes.size());
}

QZSockError ListenCallback(VELMORAcceptor& acceptor) {
  auto outcome = std::make_shared<std::promise<QZSockError>>();
  std::future<QZSockError> result = outcome->get_future();
  acceptor.ListenAsync([outcome](VELMORSocket* socket, QZSockError why) {
    delete socket;
    outcome->set_value(why);
  });
  if (result.wait_for(20s) != std::future_status::ready) {
    return QZSockError(QZSockOk, "no callback");
  }
  return result.get();
}

QZSockError OnListener(
    const std::function<QZSockError(VELMORAcceptor&)>& call) {
  VELMORAcceptor acceptor;
  acceptor.OnCreate("127.0.0.1", 0);
  acceptor.SetTimeout(kBound);
  return call(acceptor);
}

QZSockError Caught(const std::function<void()>& call) {
  try {
    call();
  } catch (const QZSockError& error) {
    return error;
  }
  return QZSockError(QZSockOk, "nothing thrown");
}

// A TLS client whose server accepts and never answers the handshake;
// `handshakeBound`, when set, bounds the handshake alone.
QZSockError SilentTlsServer(
    std::chrono::milliseconds connectBound = kBound,
    std::chrono::milliseconds handshakeBound = std::chrono::milliseconds(0)) {
  RawListener listener;
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", listener.port());
  connector.SetTls(TlsCerts().ca.c_str());
  connector.SetTimeout(connectBound);
  connector.SetSocketTimeout(handshakeBound);
  QZSockError result(QZSockOk);
  SocketPtr socket(
      WithinTimeout("Connect", [&] { return connector.Connect(result); }));
  return result;
}

std::vector<TimeoutCase> AllCases() {
  return {
      {"Read",
       [] {
         return OnSilentPeer([](VELMORSocket& s) {
           s.SetTimeout(kBound);
           std::int32_t value = 0;
           return s.ReadInt32(value);
         });
       },
       "read: no data within the 150 ms time-out"},
      {"ReadSome",
       [] {
         return OnSilentPeer([](VELMORSocket& s) {
           s.SetTimeout(kBound);
           char bytes[16];
           std::uint64_t count = 0;
           return s.ReadSome(bytes, sizeof bytes, count);
         });
       },
       "read: no data within the 150 ms time-out"},
      {"Write",
       [] {
         return OnSilentPeer([](VELMORSocket& s) {
           s.SetTimeout(kBound);
           return Flood(s);
         });
       },
       "write: the peer did not take all the data within the 150 ms "
       "time-out"},
      {"Flush",
       [] {
         return OnSilentPeer([](VELMORSocket& s) {
           s.SetWriteBuffer(kFlood);
           const QZSockError buffered = Flood(s);
           if (buffered != QZSockOk) return buffered;
           s.SetTimeout(kBound);
           return s.Flush();
         });
       },
       "flush: the peer did not take all the buffered data within the 150 "
       "ms time-out"},
      {"Wait",
       [] {
         VELMORAcceptor acceptor;
         acceptor.OnCreate("127.0.0.1", 0);
         acceptor.SetSocketTimeout(kBound);
         Fd peer = RawConnect(acceptor.Port());
         SocketPtr socket(
             WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
         std::future<QZSockError> waited = socket->WaitReadableAsync(4);
         if (waited.wait_for(20s) != std::future_status::ready) {
           return QZSockError(QZSockOk, "the wait did not end");
         }
         return waited.get();
       },
       "wait: the bytes asked for did not all arrive within the 150 ms "
       "time-out"},
      {"Listen",
       [] {
         return OnListener([](VELMORAcceptor& a) {
           return Caught([&] { SocketPtr s(a.Listen()); });
         });
       },
       "accept: no connection within the 150 ms time-out"},
      {"ListenFuture",
       [] {
         return OnListener([](VELMORAcceptor& a) {
           return Caught([&] { SocketPtr s(a.ListenAsync().get()); });
         });
       },
       "accept: no connection within the 150 ms time-out"},
      {"ListenCallback", [] { return OnListener(ListenCallback); },
       "accept: no connection within the 150 ms time-out"},
      {"TlsHandshake", [] { return SilentTlsServer(); },
       "handshake with 127.0.0.1:"},
  };
}

class TimeoutMessages : public testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutMessages, NameTheStepAndTheBound) {
  const TimeoutCase& c = GetParam();
  const QZSockError result = c.produce();
  const std::string message = result.what();
  ASSERT_NE(result, QZSockOk) << message;
  EXPECT_EQ(result.Reason(), QZSockReason::TimedOut) << message;
  const boost::system::error_code timedOut = boost::asio::error::timed_out;
  EXPECT_EQ(result.SystemCode(), timedOut.value()) << message;
  EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
  // The same shape as every other message: the system's number last.
  const std::string tail =
      "time-out [system:" + std::to_string(timedOut.value()) + "]";
  EXPECT_EQ(
      message.substr(message.size() - std::min(message.size(), tail.size())),
      tail);
}

// The handshake's own bound ends it before the connect's: the message
// names the bound that expired, not the longer one. The connect's bound
// is under twice the handshake's, so that it ends before one more
// handshake bound counted from the failure would.
TEST(TimeoutMessage, AHandshakeNamesTheShorterBoundThatEndedIt) {
  const std::string message = SilentTlsServer(kBound * 19 / 10, kBound).what();
  EXPECT_NE(message.find("did not finish within the " +
                         std::to_string(kBound.count()) + " ms time-out"),
            std::string::npos)
      << message;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, TimeoutMessages,
                         testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<TimeoutCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
