// The acceptor's blocking side: creating and replacing the listener,
// blocking accepts, and what OnDestroy leaves working. Clients are raw
// sockets.
// velmor-test-labels: threads

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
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

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using namespace velmor_test;

// Ports of the IPv4 sockets that this process has listening. The acceptor
// has no way to report the port that OnCreate(0) got, so the test finds it.
std::set<std::uint16_t> ListeningIpv4Ports() {
  std::set<std::uint16_t> ports;
  for (const int fd : OpenSockets()) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in addr{};
    socklen_t addrSize = sizeof addr;
    // A descriptor counts only when SO_ACCEPTCONN reports it listening and getsockname reports an
    // AF_INET address, so IPv6 listeners and connected sockets are left out; the char* cast
    // matches the Winsock form of getsockopt and converts implicitly on POSIX.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN,
                   reinterpret_cast<char*>(&listening), &size) == 0 &&
        listening != 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrSize) == 0 &&
        addr.sin_family == AF_INET) {
      ports.insert(ntohs(addr.sin_port));
    }
  }
  return ports;
}

// A raw client connected to `address`:port, or an invalid Fd when the
// connection is refused.
Fd ConnectTo(const char* address, std::uint16_t port) {
  // Both pointers alias the same storage, and only the branch whose inet_pton succeeds fills it
  // and sets size to match that family.
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    // A non-numeric address is a mistake in the test, so it is recorded as a failure; the invalid
    // Fd then looks like a refusal to the caller.
    ADD_FAILURE() << "not a numeric address: " << address;
    return Fd();
  }
  // If socket() fails, connect on the invalid descriptor fails as well, and the function reports a
  // refusal.
  Fd fd(static_cast<int>(socket(storage.ss_family, SOCK_STREAM, 0)));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    return Fd();
  }
  return fd;
}

struct Connection {
  SocketPtr socket;
  Fd peer;
};

// Connects a raw client first, so the blocking Listen has something to take.
Connection ConnectAndListen(VELMORAcceptor& acceptor, std::uint16_t port,
                            const char* address = "127.0.0.1") {
  // The client's connect completes in the listen backlog before anything accepts, so the blocking
  // Listen below returns at once instead of waiting for a client.
  Connection connection;
  connection.peer = ConnectTo(address, port);
  if (connection.peer.get() < 0) {
    ADD_FAILURE() << "nothing accepts on " << address << ":" << port;
    return connection;
  }
  // WithinTimeout bounds the accept, so a listener that never takes the client fails the test
  // instead of hanging it.
  connection.socket.reset(
      WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  return connection;
}

// Bytes go both ways between the library socket and its raw peer.
void ExpectLinked(Connection& connection, std::uint8_t tag) {
  ASSERT_TRUE(connection.socket);
  ASSERT_FALSE(connection.socket->WriteUInt8(tag) != QZSockOk);
  EXPECT_EQ(RecvExactly(connection.peer.get(), 1), Bytes{tag});
  // The peer answers with the complement of the tag (0x5a gives 0xa5), so the byte read back is
  // the peer's answer and not the tag returned.
  const std::uint8_t reply = static_cast<std::uint8_t>(tag ^ 0xff);
  SendAll(connection.peer.get(), &reply, 1);
  std::uint8_t received = 0;
  const QZSockError read = WithinTimeout(
      "Read", [&] { return connection.socket->ReadUInt8(received); });
  EXPECT_FALSE(read != QZSockOk) << read.what();
  EXPECT_EQ(received, reply);
}

bool Refuses(std::uint16_t port) {
  return ConnectTo("127.0.0.1", port).get() < 0;
}

TEST(AcceptorCreate, PortZeroListensOnAPortTheSystemChose) {
  // The snapshot is taken before OnCreate, so the listener that OnCreate(0) opened is the one port
  // that appears afterwards.
  const std::set<std::uint16_t> before = ListeningIpv4Ports();
  VELMORAcceptor acceptor;
  const QZSockError created = acceptor.OnCreate(0);
  ASSERT_FALSE(created != QZSockOk) << created.what();
  EXPECT_STREQ(created.what(), "ok");

  std::vector<std::uint16_t> fresh;
  for (std::uint16_t port : ListeningIpv4Ports()) {
    if (before.count(port) == 0) fresh.push_back(port);
  }
  // Exactly one new port means OnCreate opened a single IPv4 listener.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], 0);
  Connection connection = ConnectAndListen(acceptor, fresh[0]);
  ExpectLinked(connection, 0x5a);
}

TEST(AcceptorCreate, ListensOnEveryIpv4LoopbackAddressButNotOnIpv6) {
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);

  for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(address);
    Connection connection = ConnectAndListen(acceptor, port, address);
    ExpectLinked(connection, 1);
  }
  // A refused connection to ::1 shows the listener is IPv4 only.
  EXPECT_LT(ConnectTo("::1", port).get(), 0);
}

TEST(AcceptorCreate, NewPortReplacesAndReleasesTheOldOne) {
  VELMORAcceptor acceptor;
  const std::uint16_t first = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(first) != QZSockOk);
  const std::uint16_t second = FreePort();
  // Distinct ports are needed; otherwise the refusal check below would test the port still in use.
  ASSERT_NE(first, second);

  const QZSockError recreated = acceptor.OnCreate(second);
  ASSERT_FALSE(recreated != QZSockOk) << recreated.what();
  // The old port refusing connections shows OnCreate closed the previous listener, not just
  // stopped using it.
  EXPECT_TRUE(Refuses(first));
  Connection connection = ConnectAndListen(acceptor, second);
  ExpectLinked(connection, 2);
}

TEST(AcceptorCreate, SamePortAgainKeepsTheListenerWorking) {
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);

  // Whether a second bind to a listening port succeeds is the platform's
  // choice; either way the port must go on accepting.
  const QZSockError again = acceptor.OnCreate(port);
  // Either outcome is accepted, but a failure must be the Asio code with a message starting "bind:
  // ".
  if (again != QZSockOk) {
    EXPECT_EQ(again.Code(), QZSockAsioError.code);
    EXPECT_EQ(std::string(again.what()).rfind("bind: ", 0), 0u) << again.what();
  }
  Connection connection = ConnectAndListen(acceptor, port);
  ExpectLinked(connection, 3);
}

// A failed OnCreate reports the failed step and leaves the previous listener
// in place (a failed open: acceptor_rlimit_test).
TEST(AcceptorCreateFailure, NamesTheStepAndKeepsThePreviousListener) {
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);

  // The raw listener holds its port for the whole test, so binding the acceptor to it fails.
  RawListener busy;
  const QZSockError failed = acceptor.OnCreate(busy.port());
  EXPECT_EQ(failed.Code(), QZSockAsioError.code);
  const std::string message = failed.what();
  EXPECT_EQ(message.rfind("bind: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("bind: ").size());
  // A message that differs from the code's generic text carries the detail of the failed bind.
  EXPECT_NE(message, QZSockAsioError.text);

  Connection connection = ConnectAndListen(acceptor, port);
  ExpectLinked(connection, 4);
}

TEST(AcceptorListen, BeforeOnCreateThrowsAtOnce) {
  VELMORAcceptor acceptor;
  // The try sits inside WithinTimeout, so a Listen that blocked instead of throwing hits the
  // bound; "no exception" then fails the prefix check.
  const std::string message = WithinTimeout("Listen before OnCreate", [&] {
    try {
      SocketPtr unexpected(acceptor.Listen());
      return std::string("no exception");
    } catch (const QZSockError& err) {
      EXPECT_EQ(err.Code(), QZSockAsioError.code);
      return std::string(err.what());
    }
  });
  // rfind with position 0 tests only whether the message starts with the prefix.
  EXPECT_EQ(message.rfind("accept: ", 0), 0u) << message;
}

TEST(AcceptorListen, EveryConnectionGetsADistinctSocket) {
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);

  std::vector<Connection> connections;
  // Each client is connected just before its own Listen, so the three accepts happen one after
  // another.
  for (std::uint8_t i = 0; i < 3; ++i) {
    connections.push_back(ConnectAndListen(acceptor, port));
  }
  // All three sockets are alive at once, so distinct addresses mean distinct objects rather than
  // one object handed out again.
  std::set<const qz::net::VELMORSocket*> distinct;
  for (std::uint8_t i = 0; i < connections.size(); ++i) {
    distinct.insert(connections[i].socket.get());
    ExpectLinked(connections[i], static_cast<std::uint8_t>(0x10 + i));
  }
  EXPECT_EQ(distinct.size(), connections.size());
}

TEST(AcceptorListen, StillAcceptsAfterOnDestroy) {
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
  // The blocking Listen below must still take a client after OnDestroy.
  const QZSockError destroyed =
      WithinTimeout("OnDestroy", [&] { return acceptor.OnDestroy(); });
  EXPECT_FALSE(destroyed != QZSockOk);

  Connection connection = ConnectAndListen(acceptor, port);
  ExpectLinked(connection, 5);
}

}  // namespace
