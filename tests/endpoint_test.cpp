// Where an acceptor listens and what it reports: one local address or every
// IPv4 interface, dual stack on "::", the port actually bound, exclusive
// ports (also on Windows), and the endpoints of the sockets it hands out.
// Clients are Boost.Asio sockets, so the IPv6 ones run on Windows too.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORSocket;
using velmor_test::SocketPtr;

bool HasIpv6Loopback() {
  boost::asio::io_context context;
  tcp::acceptor probe(context);
  boost::system::error_code error;
  probe.open(tcp::v6(), error);
  if (!error)
    probe.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0),
               error);
  return !error;
}

// Connects a client from `address` to the acceptor and accepts it, bounded.
struct Accepted {
  boost::asio::io_context context;
  tcp::socket client{context};
  SocketPtr server;
  boost::system::error_code error;
};

void ConnectAndAccept(VELMORAcceptor& acceptor, const char* address,
                      Accepted& out) {
  acceptor.SetTimeout(5s);
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
  out.client.connect(
      tcp::endpoint(boost::asio::ip::make_address(address), acceptor.Port()),
      out.error);
  if (out.error) return;
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  out.server.reset(accepted.get());
}

TEST(AcceptorEndpoints, PortIsZeroBeforeAnyListenerThenTheBoundPort) {
  VELMORAcceptor acceptor;
  EXPECT_EQ(acceptor.Port(), 0);
  ASSERT_FALSE(acceptor.OnCreate(0) != QZSockOk);
  EXPECT_NE(acceptor.Port(), 0);
  // A copy reports the listener it shares.
  VELMORAcceptor copy = acceptor;
  EXPECT_EQ(copy.Port(), acceptor.Port());
}

TEST(AcceptorEndpoints, LoopbackListenerServesIpv4AndReportsBothEnds) {
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  Accepted link;
  ConnectAndAccept(acceptor, "127.0.0.1", link);
  ASSERT_FALSE(link.error) << link.error.message();
  ASSERT_TRUE(link.server);
  EXPECT_EQ(link.server->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(link.server->PeerPort(), link.client.local_endpoint().port());
  EXPECT_EQ(link.server->LocalPort(), acceptor.Port());
}

TEST(AcceptorEndpoints, DualStackListenerTakesAnIpv4AndAnIpv6Client) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate("::", 0) != QZSockOk);
  Accepted v4;
  ConnectAndAccept(acceptor, "127.0.0.1", v4);
  ASSERT_FALSE(v4.error) << v4.error.message();
  Accepted v6;
  ConnectAndAccept(acceptor, "::1", v6);
  ASSERT_FALSE(v6.error) << v6.error.message();
  ASSERT_TRUE(v4.server && v6.server);
  // The IPv4 client arrives as a mapped address on an IPv6 listener.
  EXPECT_NE(v4.server->PeerAddress().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(v6.server->PeerAddress(), "::1");
  // This end too: the IPv4 connection's own address, not ::ffff:127.0.0.1.
  EXPECT_EQ(v4.server->LocalAddress(), "127.0.0.1");
  EXPECT_EQ(v6.server->LocalAddress(), "::1");
}

TEST(AcceptorEndpoints, Ipv6LoopbackListenerRefusesIpv4) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate("::1", 0) != QZSockOk);
  Accepted v6;
  ConnectAndAccept(acceptor, "::1", v6);
  EXPECT_FALSE(v6.error) << v6.error.message();
  boost::asio::io_context context;
  tcp::socket v4(context);
  boost::system::error_code error;
  v4.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                           acceptor.Port()),
             error);
  EXPECT_TRUE(error);
}

// A malformed numeric address fails at "address" without asking any name
// server; a name that does not resolve fails at "resolve <name>" (two dots
// in a row: the resolver rejects it without asking). Either way the
// listener stays.
TEST(AcceptorEndpoints, BadAddressesAndUnknownNamesFailAndKeepTheListener) {
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  const std::uint16_t port = acceptor.Port();
  for (const char* address : {"", "127.0.0.256", "::g", "[::g]", "[]"}) {
    const QZSockError result = acceptor.OnCreate(address, 0);
    EXPECT_EQ(result.Code(), QZSockAsioError.code) << address;
    EXPECT_EQ(std::string(result.what()).rfind("address: ", 0), 0u)
        << result.what();
  }
  EXPECT_EQ(acceptor.OnCreate(nullptr, 0).Code(), QZSockAsioError.code);

  const QZSockError unknown = acceptor.OnCreate("no..such..host.invalid", 0);
  EXPECT_EQ(unknown.Reason(), QZSockReason::HostNotFound) << unknown.what();
  EXPECT_EQ(
      std::string(unknown.what()).rfind("resolve no..such..host.invalid: ", 0),
      0u)
      << unknown.what();
  EXPECT_EQ(acceptor.Port(), port);
  EXPECT_EQ(acceptor.LocalAddress(), "127.0.0.1");
}

// A name binds the first address the resolver gives for it.
TEST(AcceptorEndpoints, ANameListensOnItsFirstAddress) {
  VELMORAcceptor acceptor;
  EXPECT_EQ(acceptor.LocalAddress(), "");
  const QZSockError created = acceptor.OnCreate("localhost", 0);
  ASSERT_FALSE(created != QZSockOk) << created.what();
  const std::string bound = acceptor.LocalAddress();
  EXPECT_TRUE(bound == "127.0.0.1" || bound == "::1") << bound;
  Accepted link;
  ConnectAndAccept(acceptor, bound.c_str(), link);
  ASSERT_FALSE(link.error) << link.error.message();
  ASSERT_TRUE(link.server);
  EXPECT_EQ(link.server->LocalAddress(), bound);
}

TEST(AcceptorEndpoints, LocalAddressNamesTheBoundAddress) {
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate(0) != QZSockOk);
  EXPECT_EQ(acceptor.LocalAddress(), "0.0.0.0");
  if (!HasIpv6Loopback()) return;
  ASSERT_FALSE(acceptor.OnCreate("::", 0) != QZSockOk);
  EXPECT_EQ(acceptor.LocalAddress(), "::");
  // Brackets as in a connector's target.
  ASSERT_FALSE(acceptor.OnCreate("[::1]", 0) != QZSockOk);
  EXPECT_EQ(acceptor.LocalAddress(), "::1");
}

// No port hijack: a second listener on a port in use fails, on Windows as
// on Linux, while on Linux (and under Wine) the port can be bound again as
// soon as its owner goes, with connections of the old listener still open
// or in TIME_WAIT. Real Windows refuses that restart until those
// connections have gone: the price of exclusive use there (see the guide).
TEST(AcceptorEndpoints, TwoAcceptorsCannotShareAPortButARestartBindsAtOnce) {
  std::uint16_t port = 0;
  Accepted link;
  Accepted stillOpen;
  {
    VELMORAcceptor first;
    ASSERT_FALSE(first.OnCreate(0) != QZSockOk);
    port = first.Port();
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
      VELMORAcceptor second;
      const QZSockError taken = second.OnCreate(address, port);
      EXPECT_EQ(taken.Code(), QZSockAsioError.code) << address;
      EXPECT_EQ(taken.Reason(), QZSockReason::AddressInUse) << taken.what();
      EXPECT_EQ(std::string(taken.what()).rfind("bind: ", 0), 0u)
          << taken.what();
    }
    ConnectAndAccept(first, "127.0.0.1", link);
    ASSERT_TRUE(link.server);
    link.server.reset();  // the server closes first: TIME_WAIT on its side
    ConnectAndAccept(first, "127.0.0.1", stillOpen);
    ASSERT_TRUE(stillOpen.server);
  }
  VELMORAcceptor restarted;
  const QZSockError again = restarted.OnCreate(port);
  EXPECT_FALSE(again != QZSockOk) << again.what();
}

}  // namespace
