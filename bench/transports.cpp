/*
 * Provides the socket plumbing behind the raw transports, plus the port search the velmor acceptor
 * needs, and ends the process through Fail on any failed call. Raw::Stream moves bytes with send
 * and recv loops that retry on EINTR. Its ReceiveSome is the single-recv refill that a buffered
 * stream builds on. Raw::Listener binds port 0 on loopback and learns the chosen port through
 * BoundPort, which a Raw::Dialer then connects to.
 */
#include "transports.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmor_bench {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reading back the local address is how a bind to port 0 reveals the port the system picked.
std::uint16_t BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Fail(std::string("getsockname: ") + std::strerror(errno));
  }
  return ntohs(addr.sin_port);
}

// A port that was free a moment ago. The acceptor takes a port number and
// cannot report the one the system picked for port 0.
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Fail(std::string("free port: ") + std::strerror(errno));
  }
  const std::uint16_t port = BoundPort(fd);
  // Closing frees the port for the acceptor, but another program can take it in between, which
  // ListenOnFreePort retries around.
  close(fd);
  return port;
}

}  // namespace

void Fail(const std::string& what) {
  std::fprintf(stderr, "velmor_bench: %s\n", what.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, so a thread blocked in a read cannot delay the
  // exit; stderr is flushed by hand first.
  std::_Exit(1);
}

std::uint16_t ListenOnFreePort(qz::net::VELMORAcceptor& acceptor) {
  // Another program may take the free port before the acceptor does.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::uint16_t port = FreePort();
    // Each attempt asks for a fresh free port, up to 10 in all.
    if (acceptor.OnCreate(port) == qz::net::QZSockOk) return port;
  }
  Fail("velmor: no port to listen on");
}

Raw::Stream::Stream(int fd) : fd_(fd) {
  if (fd_ < 0) Fail(std::string("raw socket: ") + std::strerror(errno));
  const int one = 1;
  // Without Nagle's delay, each small send goes out at once, as on every transport.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Raw::Stream::Write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would kill
    // the process.
    const ssize_t sent = send(fd_, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) Fail(std::string("raw send: ") + std::strerror(errno));
    bytes += sent;
    // A partial send advances the pointer: for a size of 100 with 60 sent, the next pass sends the
    // remaining 40.
    size -= static_cast<std::size_t>(sent);
  }
}

void Raw::Stream::Read(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    // ReceiveSome returns at least one byte or fails, so every pass makes progress.
    const std::size_t received = ReceiveSome(bytes, size);
    bytes += received;
    size -= received;
  }
}

std::size_t Raw::Stream::ReceiveSome(void* data, std::size_t size) {
  for (;;) {
    const ssize_t received = recv(fd_, data, size, 0);
    if (received < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed, so the bytes still expected can never arrive.
    if (received == 0) Fail("raw recv: end of stream");
    if (received < 0) Fail(std::string("raw recv: ") + std::strerror(errno));
    return static_cast<std::size_t>(received);
  }
}

Raw::Listener::Listener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(0);
  if (fd_ < 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, SOMAXCONN) != 0) {
    Fail(std::string("raw listen: ") + std::strerror(errno));
  }
  port_ = BoundPort(fd_);
}

// A negative result passes through here and is caught by the Stream constructor.
int Raw::Listener::AcceptDescriptor() { return accept(fd_, nullptr, nullptr); }

int Raw::Dialer::ConnectDescriptor() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = Loopback(port_);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fail(std::string("raw connect: ") + std::strerror(errno));
  }
  return fd;
}

}  // namespace velmor_bench
