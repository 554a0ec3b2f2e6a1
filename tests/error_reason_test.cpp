// Reasons a program can act on: each failure that a real peer or the system
// causes carries its QZSockReason, the system's own number, and a message
// "<step>: <text> [<category>:<value>]" without any source location.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <netdb.h>
#endif

#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

// The system's number for an Asio error: errno on Linux, the WSA code on
// Windows.
int SystemNumber(boost::asio::error::basic_errors error) {
  return boost::system::error_code(error).value();
}

constexpr int kAnyNumber = -1;  // any number but 0

// getaddrinfo's code for a name that does not exist.
#if defined(_WIN32)
constexpr int kNameNotFound = WSAHOST_NOT_FOUND;
#else
constexpr int kNameNotFound = EAI_NONAME;
#endif

const char* Name(QZSockReason reason) {
  return qz::net::QZSockReasonName(reason);
}

// One failure, made against real sockets, and what its result must say.
struct ReasonCase {
  std::string name;
  std::function<QZSockError()> produce;
  QZSockReason reason;
  int systemCode;    // 0 for none, kAnyNumber for any non-zero number
  std::string step;  // what precedes the first ": " (a regular expression);
                     // "" when the message names no step
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

// A library socket whose raw peer has done `peerAction` to it, and the
// result of `call` on the socket afterwards.
QZSockError AfterPeer(const std::function<void(Fd&)>& peerAction,
                      const std::function<QZSockError(VELMORSocket&)>& call) {
  LibraryAndRawPeer pair;
  if (!pair.socket) return QZSockError(QZSockOk, "no socket");
  PeerWatchdog watchdog(pair.peer.get());
  peerAction(pair.peer);
  return call(*pair.socket);
}

QZSockError ReadInt32(VELMORSocket& sock) {
  std::int32_t dest = 0;
  return sock.ReadInt32(dest);
}

// Writes until the reset peer's answer fails a write (the first writes may
// still be taken by the system).
QZSockError WriteUntilFailure(VELMORSocket& sock) {
  const std::vector<std::uint8_t> block(64 * 1024, 0x11);
  QZSockError result(QZSockOk);
  WaitFor([&] {
    result = sock.Write(block.data(), block.size());
    return result != QZSockOk;
  });
  return result;
}

QZSockError ConnectTo(const char* host, unsigned short port) {
  VELMORConnector connector;
  connector.OnCreate(host, port);
  QZSockError result(QZSockOk);
  SocketPtr sock(connector.Connect(result));
  if (sock) return QZSockError(QZSockOk, "connected");
  return result;
}

QZSockError ConnectCallbackTo(const char* host, unsigned short port) {
  VELMORConnector connector;
  CallbackLog log;
  connector.OnCreate(host, port);
  connector.ConnectAsync(log.Make());
  if (!log.WaitForCount(1, 30s)) return QZSockError(QZSockOk, "no callback");
  return log.Deliveries().front().result;
}

QZSockError SecondListenerOnOnePort() {
  VELMORAcceptor first;
  VELMORAcceptor second;
  const QZSockError created = first.OnCreate("127.0.0.1", 0);
  if (created != QZSockOk) return QZSockError(QZSockOk, created.what());
  return second.OnCreate("127.0.0.1", first.Port());
}

QZSockError ListenFailure(const std::function<void(VELMORAcceptor&)>& prepare) {
  VELMORAcceptor acceptor;
  acceptor.OnCreate("127.0.0.1", 0);
  prepare(acceptor);
  try {
    SocketPtr sock(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  } catch (const QZSockError& failure) {
    return failure;
  }
  return QZSockError(QZSockOk, "accepted");
}

// A read blocked on another thread when Shutdown comes.
QZSockError ReadEndedByShutdown() {
  LibraryAndRawPeer pair;
  if (!pair.socket) return QZSockError(QZSockOk, "no socket");
  PeerWatchdog watchdog(pair.peer.get());
  std::future<QZSockError> read =
      std::async(std::launch::async, [&] { return ReadInt32(*pair.socket); });
  // Mostly the read is blocked by now; one that starts after Shutdown fails
  // the same way, so the outcome does not depend on the order.
  read.wait_for(50ms);
  pair.socket->Shutdown();
  if (read.wait_for(10s) != std::future_status::ready) std::abort();
  return read.get();
}

QZSockError ConnectCallbackAfterOnDestroy() {
  VELMORConnector connector;
  CallbackLog log;
  connector.OnCreate("127.0.0.1", 1);
  connector.OnDestroy();
  connector.ConnectAsync(log.Make());
  if (log.Count() != 1) return QZSockError(QZSockOk, "no callback");
  return log.Deliveries().front().result;
}

std::vector<ReasonCase> AllReasonCases() {
  namespace e = boost::asio::error;
  return {
      {"EndOfStream",
       [] { return AfterPeer([](Fd& p) { p.Reset(); }, ReadInt32); },
       QZSockReason::EndOfStream, 0, "read"},
      {"ResetWhileReading",
       [] { return AfterPeer(ResetConnection, ReadInt32); },
       QZSockReason::ConnectionReset, SystemNumber(e::connection_reset),
       "read"},
      {"ResetWhileWriting",
       [] { return AfterPeer(ResetConnection, WriteUntilFailure); },
       QZSockReason::ConnectionReset, kAnyNumber, "write"},
      // A connect names its step and target: "connect to 127.0.0.1:5".
      {"ConnectRefused", [] { return ConnectTo("127.0.0.1", FreePort()); },
       QZSockReason::ConnectionRefused, SystemNumber(e::connection_refused),
       R"(connect to 127\.0\.0\.1:[0-9]+)"},
      {"ConnectCallbackRefused",
       [] { return ConnectCallbackTo("127.0.0.1", FreePort()); },
       QZSockReason::ConnectionRefused, SystemNumber(e::connection_refused),
       R"(connect to 127\.0\.0\.1:[0-9]+)"},
      // Two dots in a row: the resolver rejects the name without asking
      // any name server. The number is getaddrinfo's.
      {"ConnectHostNotFound",
       [] { return ConnectTo("no..such..host.invalid", 80); },
       QZSockReason::HostNotFound, kNameNotFound,
       R"(resolve no\.\.such\.\.host\.invalid:80)"},
      {"ConnectCallbackHostNotFound",
       [] { return ConnectCallbackTo("no..such..host.invalid", 80); },
       QZSockReason::HostNotFound, kNameNotFound,
       R"(resolve no\.\.such\.\.host\.invalid:80)"},
      {"AddressInUse", SecondListenerOnOnePort, QZSockReason::AddressInUse,
       SystemNumber(e::address_in_use), "bind"},
      {"ReadTimedOut",
       [] {
         return AfterPeer([](Fd&) {},
                          [](VELMORSocket& s) {
                            s.SetTimeout(50ms);
                            return ReadInt32(s);
                          });
       },
       QZSockReason::TimedOut, SystemNumber(e::timed_out), "read"},
      {"ListenTimedOut",
       [] {
         return ListenFailure([](VELMORAcceptor& a) { a.SetTimeout(50ms); });
       },
       QZSockReason::TimedOut, SystemNumber(e::timed_out), "accept"},
      {"ReadCanceledByShutdown", ReadEndedByShutdown, QZSockReason::Canceled,
       SystemNumber(e::operation_aborted), "read"},
      {"ConnectCallbackAfterOnDestroy", ConnectCallbackAfterOnDestroy,
       QZSockReason::Canceled, SystemNumber(e::operation_aborted), ""},
  };
}

class Reasons : public testing::TestWithParam<ReasonCase> {};

TEST_P(Reasons, ResultCarriesReasonSystemNumberAndAPlainMessage) {
  const ReasonCase& c = GetParam();
  const QZSockError result = c.produce();
  const std::string message = result.what();
  ASSERT_FALSE(result != QZSockAsioError) << message;
  EXPECT_STREQ(Name(result.Reason()), Name(c.reason)) << message;
  if (c.systemCode == kAnyNumber) {
    EXPECT_NE(result.SystemCode(), 0) << message;
  } else {
    EXPECT_EQ(result.SystemCode(), c.systemCode) << message;
  }

  // "<step>: <text> [<category>:<value>]" and nothing after it: no source
  // file, line or function of the library's build.
  const std::regex shape(R"(^((.+?): )?[^\[\]]+ \[[a-z.]+:-?[0-9]+\]$)");
  std::smatch parts;
  EXPECT_TRUE(std::regex_match(message, parts, shape)) << message;
  EXPECT_EQ(message.find(" at "), std::string::npos) << message;
  EXPECT_EQ(message.find(".hpp"), std::string::npos) << message;
  if (!c.step.empty()) {
    EXPECT_TRUE(std::regex_match(parts[2].str(), std::regex(c.step)))
        << message << "\nstep expected: " << c.step;
  }
}

INSTANTIATE_TEST_SUITE_P(RealFailures, Reasons,
                         testing::ValuesIn(AllReasonCases()),
                         [](const testing::TestParamInfo<ReasonCase>& info) {
                           return info.param.name;
                         });

// A message's words read alike on every platform: "Operation canceled"
// and a time-out's own words always, and elsewhere the system's own text
// or, for a Winsock number the system has no text for (Wine has none for a
// port in use), the words Linux uses. Never "Unknown error (10060)".
TEST(Reasons, MessagesSayWhatFailedInWordsAndNotByNumber) {
  const std::map<std::string, std::string> linuxWords = {
      {"ConnectRefused", "Connection refused"},
      {"AddressInUse", "Address already in use"},
      // A time-out says what did not happen within which bound.
      {"ReadTimedOut", "no data within the 50 ms time-out"},
      {"ListenTimedOut", "no connection within the 50 ms time-out"},
      {"ReadCanceledByShutdown", "Operation canceled"},
      {"ConnectCallbackAfterOnDestroy", "Operation canceled"},
  };
  for (const ReasonCase& c : AllReasonCases()) {
    const auto words = linuxWords.find(c.name);
    if (words == linuxWords.end()) continue;
    SCOPED_TRACE(c.name);
    const QZSockError result = c.produce();
    const std::string message = result.what();
    EXPECT_EQ(message.find("Unknown error"), std::string::npos) << message;
    const bool saysLinuxWords =
        message.find(words->second + " [") != std::string::npos;
#if defined(_WIN32)
    const std::string systemText =
        boost::system::system_category().message(result.SystemCode());
    const bool ownWords = result.Reason() == QZSockReason::Canceled ||
                          result.Reason() == QZSockReason::TimedOut;
    EXPECT_TRUE(
        saysLinuxWords ||
        (!ownWords && message.find(systemText + " [") != std::string::npos))
        << message;
#else
    EXPECT_TRUE(saysLinuxWords) << message;
#endif
  }
}

// Logs name each reason by its enumerator.
TEST(Reasons, EachReasonHasItsEnumeratorsName) {
  const std::pair<QZSockReason, const char*> names[] = {
      {QZSockReason::None, "None"},
      {QZSockReason::EndOfStream, "EndOfStream"},
      {QZSockReason::ConnectionReset, "ConnectionReset"},
      {QZSockReason::ConnectionRefused, "ConnectionRefused"},
      {QZSockReason::HostNotFound, "HostNotFound"},
      {QZSockReason::TimedOut, "TimedOut"},
      {QZSockReason::Canceled, "Canceled"},
      {QZSockReason::AddressInUse, "AddressInUse"},
      {QZSockReason::Other, "Other"},
      {QZSockReason::LookupUnavailable, "LookupUnavailable"},
      {QZSockReason::LimitExceeded, "LimitExceeded"},
      {QZSockReason::TlsFailure, "TlsFailure"},
      {QZSockReason::CertificateRejected, "CertificateRejected"},
      {static_cast<QZSockReason>(13), "Unknown"},
      {static_cast<QZSockReason>(-1), "Unknown"},
  };
  for (const auto& entry : names) {
    EXPECT_STREQ(qz::net::QZSockReasonName(entry.first), entry.second);
  }
}

TEST(Reasons, SuccessCarriesNoReasonAndNoNumber) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  const QZSockError results[] = {pair.socket->WriteInt32(7),
                                 pair.socket->Flush(),
                                 pair.socket->SetTimeout(1s)};
  for (const QZSockError& result : results) {
    EXPECT_FALSE(result != QZSockOk) << result.what();
    EXPECT_EQ(result.Reason(), QZSockReason::None);
    EXPECT_EQ(result.SystemCode(), 0);
  }
}

// After a failure the connector still connects, and the same result object
// then says success.
TEST(Reasons, ConnectResultIsOverwrittenBySuccess) {
  RawListener listener;
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", FreePort());
  QZSockError result(QZSockOk);
  SocketPtr refused(connector.Connect(result));
  EXPECT_FALSE(refused);
  EXPECT_EQ(result.Reason(), QZSockReason::ConnectionRefused);

  connector.OnCreate("127.0.0.1", listener.port());
  SocketPtr sock(connector.Connect(result));
  ASSERT_TRUE(sock) << result.what();
  EXPECT_FALSE(result != QZSockOk);
  EXPECT_EQ(result.Reason(), QZSockReason::None);
  EXPECT_EQ(result.SystemCode(), 0);
}

#if !defined(_WIN32)
// A connection attempt that gets no answer ends at the connector's time-out.
TEST(Reasons, ConnectToAStalledListenerTimesOut) {
  StalledListener stalled;
  if (!stalled.stalled()) GTEST_SKIP() << "the accept queue did not fill";
  {
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", stalled.port());
    connector.SetTimeout(100ms);
    QZSockError result(QZSockOk);
    SocketPtr sock(
        WithinTimeout("Connect", [&] { return connector.Connect(result); }));
    EXPECT_FALSE(sock);
    EXPECT_EQ(result.Reason(), QZSockReason::TimedOut) << result.what();
  }
}
#endif

}  // namespace
