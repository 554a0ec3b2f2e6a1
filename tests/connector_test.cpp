// The connector's blocking side: both target forms, name resolution over
// every resolved address, and Connect's failures. Servers are raw
// listeners, or the library's IPv4-only acceptor where that matters.
// velmor-test-labels: threads

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using namespace velmor_test;

// A raw listener on [::1], port chosen by the system.
class RawListener6 {
 public:
  RawListener6()
      : fd_(static_cast<int>(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP))) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof addr;
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(listen(fd_.get(), SOMAXCONN), 0);
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin6_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

SocketPtr ConnectBounded(VELMORConnector& connector) {
  return SocketPtr(
      WithinTimeout("Connect", [&] { return connector.Connect(); }));
}

// The library socket and the raw peer that accepted it carry bytes both ways.
void ExpectLinked(qz::net::VELMORSocket& socket, Fd& peer) {
  ASSERT_GE(peer.get(), 0);
  ASSERT_FALSE(socket.WriteUInt32(0x01020304) != QZSockOk);
  EXPECT_EQ(Hex(RecvExactly(peer.get(), 4)), "01 02 03 04");
  SendAll(peer.get(), Bytes{0xfe, 0xdc});
  std::uint16_t reply = 0;
  const QZSockError read =
      WithinTimeout("Read", [&] { return socket.ReadUInt16(reply); });
  EXPECT_FALSE(read != QZSockOk) << read.what();
  EXPECT_EQ(reply, 0xfedc);
}

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  const std::string::size_type at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ConnectorConnect, HostAndPortReachARawListener) {
  RawListener listener;
  VELMORConnector connector;
  EXPECT_FALSE(connector.OnCreate("127.0.0.1", listener.port()) != QZSockOk);

  SocketPtr socket = ConnectBounded(connector);
  ASSERT_TRUE(socket);
  Fd peer = listener.Accept();
  ExpectLinked(*socket, peer);
}

// The one-text target: split at the first colon, both parts replaced even
// when empty; without a colon the previous target stays.
struct TextTarget {
  const char* name;
  const char* text;  // {p} is the IPv4 listener's port, {p6} the IPv6 one's
  bool connects;
};

void PrintTo(const TextTarget& target, std::ostream* out) {
  *out << '"' << target.text << '"';
}

class ConnectorTextTarget : public testing::TestWithParam<TextTarget> {
 protected:
  RawListener listener;
  RawListener6 listener6;
};

TEST_P(ConnectorTextTarget, SplitsAtTheFirstColon) {
  const TextTarget& target = GetParam();
  std::string text =
      Replace(target.text, "{p6}", std::to_string(listener6.port()));
  text = Replace(text, "{p}", std::to_string(listener.port()));

  VELMORConnector connector;
  // A previous target that is refused; only the no-colon case keeps a good
  // one, to show that it stays.
  const std::uint16_t previousPort =
      text.find(':') == std::string::npos ? listener.port() : FreePort();
  ASSERT_FALSE(connector.OnCreate("127.0.0.1", previousPort) != QZSockOk);

  // A target that cannot connect may already be refused by OnCreate.
  const QZSockError created = connector.OnCreate(text.c_str());
  if (target.connects) {
    EXPECT_FALSE(created != QZSockOk) << created.what();
  }
  SocketPtr socket = ConnectBounded(connector);
  EXPECT_EQ(socket != nullptr, target.connects) << "target text " << text;
  if (socket && target.connects) {
    Fd peer = listener.Accept();
    ExpectLinked(*socket, peer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectorTextTarget,
    testing::Values(
        TextTarget{"AddressAndPort", "127.0.0.1:{p}", true},
        TextTarget{"NameAndPort", "localhost:{p}", true},
        // An empty host means the loopback addresses.
        TextTarget{"EmptyHost", ":{p}", true},
        // Service "{p}:9", not "{p}".
        TextTarget{"SecondColonStaysInTheService", "127.0.0.1:{p}:9", false},
        TextTarget{"EmptyService", "127.0.0.1:", false},
        // Host "" and service ":1:{p6}", although [::1]:{p6} listens.
        TextTarget{"Ipv6AddressIsNotSplitAtItsLastColon", "::1:{p6}", false},
        TextTarget{"NoColonKeepsThePreviousTarget", "127.0.0.1", true}),
    [](const testing::TestParamInfo<TextTarget>& info) {
      return std::string(info.param.name);
    });

bool FirstResolvedIsIpv6(const char* host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(*host ? host : nullptr, service.c_str(), &hints, &results) !=
      0) {
    return false;
  }
  const bool ipv6 = results->ai_family == AF_INET6;
  freeaddrinfo(results);
  return ipv6;
}

// The acceptor listens on IPv4 only, so where the resolver gives ::1 first
// that address refuses and Connect must go on to 127.0.0.1.
class ConnectorResolution : public testing::TestWithParam<const char*> {};

TEST_P(ConnectorResolution, TriesEveryAddressUntilOneAccepts) {
  const char* host = GetParam();
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);

  VELMORConnector connector;
  ASSERT_FALSE(connector.OnCreate(host, port) != QZSockOk);
  SocketPtr client = ConnectBounded(connector);
  ASSERT_TRUE(client) << "host '" << host << "'";
  SocketPtr server(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  ASSERT_TRUE(server);
  ASSERT_FALSE(client->WriteInt32(-2) != QZSockOk);
  EXPECT_EQ(WithinTimeout("ReadInt32", [&] { return server->ReadInt32(); }),
            -2);
}

// "" resolves to the loopback addresses, ::1 first on a machine with IPv6.
INSTANTIATE_TEST_SUITE_P(Hosts, ConnectorResolution,
                         testing::Values("localhost", ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return *info.param ? std::string(info.param)
                                              : std::string("EmptyHost");
                         });

TEST(ConnectorEmptyHost, ReallyStartsWithARefusedIpv6Address) {
  // Guards the meaning of the case above on this machine.
  if (!FirstResolvedIsIpv6("", 1)) GTEST_SKIP() << "no IPv6 loopback first";
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
  Fd ipv6(static_cast<int>(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  EXPECT_NE(
      connect(ipv6.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

// Every failure gives a null socket, never an exception, and leaves the
// connector able to connect to a good target afterwards.
struct FailedConnect {
  const char* name;
  void (*setTarget)(VELMORConnector&);
};

void PrintTo(const FailedConnect& failure, std::ostream* out) {
  *out << failure.name;
}

class ConnectorFailure : public testing::TestWithParam<FailedConnect> {};

TEST_P(ConnectorFailure, GivesNullAndKeepsWorking) {
  VELMORConnector connector;
  GetParam().setTarget(connector);
  SocketPtr nothing;
  EXPECT_NO_THROW(nothing = ConnectBounded(connector));
  EXPECT_FALSE(nothing);

  RawListener listener;
  ASSERT_FALSE(connector.OnCreate("127.0.0.1", listener.port()) != QZSockOk);
  SocketPtr socket = ConnectBounded(connector);
  ASSERT_TRUE(socket);
  Fd peer = listener.Accept();
  ExpectLinked(*socket, peer);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ConnectorFailure,
    testing::Values(FailedConnect{"UnresolvableHost",
                                  [](VELMORConnector& c) {
                                    c.OnCreate("no..such..host.invalid", 80);
                                  }},
                    FailedConnect{"RefusedPort",
                                  [](VELMORConnector& c) {
                                    c.OnCreate("127.0.0.1", FreePort());
                                  }},
                    FailedConnect{
                        "PortZero",
                        [](VELMORConnector& c) { c.OnCreate("127.0.0.1", 0); }},
                    FailedConnect{"ServiceThatIsNoNumber",
                                  [](VELMORConnector& c) {
                                    c.OnCreate("127.0.0.1:no-such-service");
                                  }},
                    FailedConnect{"NoTargetYet", [](VELMORConnector&) {}}),
    [](const testing::TestParamInfo<FailedConnect>& info) {
      return std::string(info.param.name);
    });

TEST(ConnectorConnect, EachCallGivesADistinctSocketAlsoAfterOnDestroy) {
  RawListener listener;
  VELMORConnector connector;
  ASSERT_FALSE(connector.OnCreate("127.0.0.1", listener.port()) != QZSockOk);

  SocketPtr first = ConnectBounded(connector);
  Fd firstPeer = listener.Accept();
  for (int i = 0; i < 2; ++i) {
    const QZSockError destroyed =
        WithinTimeout("OnDestroy", [&] { return connector.OnDestroy(); });
    EXPECT_FALSE(destroyed != QZSockOk);
  }
  SocketPtr second = ConnectBounded(connector);
  Fd secondPeer = listener.Accept();

  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());
  ExpectLinked(*first, firstPeer);
  ExpectLinked(*second, secondPeer);
}

}  // namespace
