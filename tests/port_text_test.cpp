// The service half of a one-text target: a number must be a port
// (0-65535), or OnCreate and every later Connect fail with the same clear
// result instead of the resolver wrapping it ("99999" would reach 34463).
// Service names keep resolving. An IPv6 address goes in brackets:
// "[::1]:80".

#include <velmor/velmor.hpp>

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORConnector;
using velmor_test::RawListener;
using velmor_test::SocketPtr;

class MalformedPort : public testing::TestWithParam<const char*> {};

TEST_P(MalformedPort, OnCreateAndConnectFailAlike) {
  VELMORConnector connector;
  const std::string target = std::string("127.0.0.1:") + GetParam();
  const QZSockError created = connector.OnCreate(target.c_str());
  EXPECT_EQ(created.Code(), QZSockAsioError.code);
  EXPECT_EQ(std::string(created.what()).rfind("port: ", 0), 0u)
      << created.what();

  QZSockError connected(QZSockOk);
  SocketPtr sock(connector.Connect(connected));
  EXPECT_FALSE(sock);
  EXPECT_EQ(connected.Code(), created.Code());
  EXPECT_STREQ(connected.what(), created.what());
  EXPECT_EQ(connected.Reason(), created.Reason());
  EXPECT_FALSE(SocketPtr(connector.Connect()));
}

INSTANTIATE_TEST_SUITE_P(Texts, MalformedPort,
                         testing::Values("-1", "", "65536", "99999", "1e3",
                                         "80x", "+80", " 80", "0x50",
                                         "123456789012345678901234567890"));

TEST(PortText, EveryPortNumberIsAccepted) {
  for (const char* text : {"0", "1", "00080", "65535"}) {
    VELMORConnector connector;
    const std::string target = std::string("127.0.0.1:") + text;
    EXPECT_FALSE(connector.OnCreate(target.c_str()) != QZSockOk) << text;
  }
  RawListener listener;
  VELMORConnector connector;
  const std::string target = "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_FALSE(connector.OnCreate(target.c_str()) != QZSockOk);
  SocketPtr sock(connector.Connect());
  EXPECT_TRUE(sock);
}

// A name goes to the resolver as before: whatever the connection does, the
// result is not the port check's.
TEST(PortText, ServiceNamesStillResolve) {
  VELMORConnector connector;
  ASSERT_FALSE(connector.OnCreate("127.0.0.1:http") != QZSockOk);
  QZSockError result(QZSockOk);
  SocketPtr sock(connector.Connect(result));
  EXPECT_NE(std::string(result.what()).rfind("port: ", 0), 0u) << result.what();
  EXPECT_NE(result.Reason(), QZSockReason::HostNotFound) << result.what();
}

// A good target after a bad one clears the failure.
TEST(PortText, ALaterTargetReplacesAMalformedOne) {
  VELMORConnector connector;
  ASSERT_TRUE(connector.OnCreate("127.0.0.1:99999") != QZSockOk);
  RawListener listener;
  const std::string target = "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_FALSE(connector.OnCreate(target.c_str()) != QZSockOk);
  SocketPtr sock(connector.Connect());
  EXPECT_TRUE(sock);
}

// A bracketed address that the text then spoils is refused like a bad port.
TEST(PortText, MalformedBracketedTargetsFailAlike) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:99999", "port: "},
      {"[::1]:", "port: "},
      {"[::1]x80", "port: "},
      {"[::1:80", "address: "},
  };
  for (const auto& c : cases) {
    VELMORConnector connector;
    const QZSockError created = connector.OnCreate(c.first);
    EXPECT_EQ(created.Code(), QZSockAsioError.code) << c.first;
    EXPECT_EQ(std::string(created.what()).rfind(c.second, 0), 0u)
        << c.first << ": " << created.what();
    QZSockError connected(QZSockOk);
    EXPECT_FALSE(SocketPtr(connector.Connect(connected)));
    EXPECT_STREQ(connected.what(), created.what());
  }
}

TEST(PortText, BracketedIpv6TargetConnects) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor listener(context);
  boost::system::error_code error;
  listener.open(boost::asio::ip::tcp::v6(), error);
  if (!error) {
    listener.bind({boost::asio::ip::address_v6::loopback(), 0}, error);
  }
  if (!error) listener.listen(8, error);
  if (error) GTEST_SKIP() << "no IPv6 loopback here: " << error.message();

  VELMORConnector connector;
  const std::string target =
      "[::1]:" + std::to_string(listener.local_endpoint().port());
  ASSERT_FALSE(connector.OnCreate(target.c_str()) != QZSockOk);
  QZSockError result(QZSockOk);
  SocketPtr sock(connector.Connect(result));
  ASSERT_TRUE(sock) << result.what();
  EXPECT_EQ(sock->PeerAddress(), "::1");
  EXPECT_EQ(sock->PeerPort(), listener.local_endpoint().port());
}

// Without a port after the brackets the text sets nothing, as a text
// without a colon does.
TEST(PortText, BracketsWithoutAPortKeepThePreviousTarget) {
  RawListener listener;
  VELMORConnector connector;
  const std::string target = "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_FALSE(connector.OnCreate(target.c_str()) != QZSockOk);
  EXPECT_FALSE(connector.OnCreate("[::1]") != QZSockOk);
  SocketPtr sock(connector.Connect());
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->PeerAddress(), "127.0.0.1");
}

}  // namespace
