// velmor-test-labels: threads
//
// Small values must leave at once: every socket the library hands out,
// accepted or connected, in every form, has Nagle's algorithm off. The
// socket does not show its descriptor, so the test finds it among the
// process's own sockets: the one whose ports mirror those of the raw peer.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace velmor_test;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::SocketCallback;
using qz::net::VELMORSocket;

namespace {

struct Ports {
  std::uint16_t local = 0;
  std::uint16_t remote = 0;
};

std::optional<std::uint16_t> PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return std::nullopt;
}

// The ports of a connected TCP socket; nothing for anything else.
std::optional<Ports> PortsOf(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
    return std::nullopt;
  }
  const auto localPort = PortOf(local), remotePort = PortOf(remote);
  if (!localPort || !remotePort) return std::nullopt;
  return Ports{*localPort, *remotePort};
}

// This process's descriptor for the other end of `peer`'s connection, or -1.
int DescriptorFacing(int peer) {
  const std::optional<Ports> peerPorts = PortsOf(peer);
  if (!peerPorts) return -1;
  for (const int fd : OpenSockets()) {
    if (fd == peer) continue;
    const std::optional<Ports> ports = PortsOf(fd);
    if (ports && ports->local == peerPorts->remote &&
        ports->remote == peerPorts->local) {
      return fd;
    }
  }
  return -1;
}

bool NoDelayOn(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY,
                       reinterpret_cast<char*>(&value), &len),
            0);
  return value != 0;
}

// An acceptor listening on a free port, a connector aimed at a raw listener,
// and the library socket that one of them hands out with its raw peer. The
// socket goes first, before the object that made it.
struct Sides {
  Sides() : acceptorPort(FreePort()) {
    const QZSockError created = acceptor.OnCreate(acceptorPort);
    EXPECT_FALSE(created != QZSockOk) << created.what();
    connector.OnCreate("127.0.0.1", rawListener.port());
  }

  qz::net::VELMORAcceptor acceptor;
  qz::net::VELMORConnector connector;
  RawListener rawListener;
  std::uint16_t acceptorPort;
  Fd peer;
  SocketPtr socket;
};

SocketPtr Take(std::future<VELMORSocket*> pending) {
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no socket within 10 s";
    return nullptr;
  }
  return SocketPtr(pending.get());
}

// Starts a callback form and hands its socket over as a future.
template <typename Start>
std::future<VELMORSocket*> ViaCallback(Start start) {
  auto promise = std::make_shared<std::promise<VELMORSocket*>>();
  std::future<VELMORSocket*> pending = promise->get_future();
  start(
      [promise](VELMORSocket* sock, QZSockError) { promise->set_value(sock); });
  return pending;
}

void Listen(Sides& s) {
  s.peer = RawConnect(s.acceptorPort);
  ASSERT_GE(s.peer.get(), 0);
  s.socket.reset(s.acceptor.Listen());
}

void ListenFuture(Sides& s) {
  std::future<VELMORSocket*> pending = s.acceptor.ListenAsync();
  s.peer = RawConnect(s.acceptorPort);
  s.socket = Take(std::move(pending));
}

void ListenCallback(Sides& s) {
  auto pending = ViaCallback(
      [&](SocketCallback callback) { s.acceptor.ListenAsync(callback); });
  s.peer = RawConnect(s.acceptorPort);
  s.socket = Take(std::move(pending));
}

void Connect(Sides& s) {
  s.socket.reset(s.connector.Connect());
  s.peer = s.rawListener.Accept();
}

void ConnectFuture(Sides& s) {
  std::future<VELMORSocket*> pending = s.connector.ConnectAsync();
  s.peer = s.rawListener.Accept();
  s.socket = Take(std::move(pending));
}

void ConnectCallback(Sides& s) {
  auto pending = ViaCallback(
      [&](SocketCallback callback) { s.connector.ConnectAsync(callback); });
  s.peer = s.rawListener.Accept();
  s.socket = Take(std::move(pending));
}

struct Form {
  const char* name;
  void (*obtain)(Sides&);
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

class NoDelay : public ::testing::TestWithParam<Form> {};

TEST_P(NoDelay, IsOnForTheSocketHandedOut) {
  Sides sides;
  GetParam().obtain(sides);
  ASSERT_TRUE(sides.socket);
  ASSERT_GE(sides.peer.get(), 0);
  const int fd = DescriptorFacing(sides.peer.get());
  ASSERT_GE(fd, 0) << "no descriptor of this process faces the raw peer";
  EXPECT_TRUE(NoDelayOn(fd));
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, NoDelay,
    ::testing::Values(Form{"Listen", Listen},
                      Form{"ListenFuture", ListenFuture},
                      Form{"ListenCallback", ListenCallback},
                      Form{"Connect", Connect},
                      Form{"ConnectFuture", ConnectFuture},
                      Form{"ConnectCallback", ConnectCallback}),
    [](const ::testing::TestParamInfo<Form>& info) {
      return std::string(info.param.name);
    });

}  // namespace
