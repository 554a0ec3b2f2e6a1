// The service half of a one-text target: a number must be a port
// (0-65535), or OnCreate and every later Connect fail with the same clear
// result instead of the resolver wrapping it ("99999" would reach 34463).
// Service names keep resolving.

#include <velmor/velmor.hpp>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
