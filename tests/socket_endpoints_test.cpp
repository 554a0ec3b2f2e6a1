// The endpoints a library socket reports, against what the raw peer sees of
// the same connection: accepted and connected sockets, IPv4 and (where the
// system has an IPv6 loopback) IPv6; "" and 0 once closed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

void ExpectClosedShowsNoEndpoint(VELMORSocket& sock) {
  ASSERT_FALSE(sock.Close() != QZSockOk);
  EXPECT_EQ(sock.PeerAddress(), "");
  EXPECT_EQ(sock.PeerPort(), 0);
  EXPECT_EQ(sock.LocalPort(), 0);
}

TEST(SocketEndpoints, AnAcceptedSocketMirrorsItsRawPeer) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  EXPECT_EQ(pair.socket->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(pair.socket->PeerPort(), LocalPortOf(pair.peer.get()));
  EXPECT_EQ(pair.socket->LocalPort(), RemotePortOf(pair.peer.get()));
  EXPECT_EQ(pair.socket->LocalPort(), pair.port);
  ExpectClosedShowsNoEndpoint(*pair.socket);
}

TEST(SocketEndpoints, AConnectedSocketMirrorsItsRawPeer) {
  RawListener listener;
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", listener.port());
  std::unique_ptr<VELMORSocket> sock(connector.Connect());
  ASSERT_TRUE(sock);
  const Fd accepted = listener.Accept();
  ASSERT_GE(accepted.get(), 0);

  EXPECT_EQ(sock->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(sock->PeerPort(), listener.port());
  EXPECT_EQ(sock->LocalPort(), RemotePortOf(accepted.get()));
  EXPECT_NE(sock->LocalPort(), 0);
  ExpectClosedShowsNoEndpoint(*sock);
}

TEST(SocketEndpoints, AnIPv6SocketShowsTheIPv6Loopback) {
  RawListener6 listener;
  if (!listener.available()) GTEST_SKIP() << listener.why();
  VELMORConnector connector;
  connector.OnCreate("::1", listener.port());
  std::unique_ptr<VELMORSocket> sock(connector.Connect());
  ASSERT_TRUE(sock);
  const Fd accepted = listener.Accept();
  ASSERT_GE(accepted.get(), 0);

  EXPECT_EQ(sock->PeerAddress(), "::1");
  EXPECT_EQ(sock->PeerPort(), listener.port());
  EXPECT_EQ(sock->LocalPort(), RemotePortOf(accepted.get()));
  ExpectClosedShowsNoEndpoint(*sock);
}

TEST(SocketEndpoints, StayReadableAfterThePeerHasGone) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  const std::uint16_t peerPort = LocalPortOf(pair.peer.get());
  pair.peer.Reset();
  // The connection has ended but the socket is not closed: it still knows
  // whom it talked to, which is what a server logs at that point.
  EXPECT_EQ(pair.socket->ReadInt8(), 0);
  EXPECT_EQ(pair.socket->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(pair.socket->PeerPort(), peerPort);
}

}  // namespace
