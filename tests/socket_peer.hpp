#ifndef VELMOR_TESTS_SOCKET_PEER_HPP
#define VELMOR_TESTS_SOCKET_PEER_HPP

// Raw-peer helpers that only the socket tests need, beside test_support:
// the expected wire bytes of values, what a raw descriptor sees of its own
// ports, the end of a stream as the peer sees it, and an IPv6 loopback
// listener where the system has one.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "test_support.hpp"

namespace velmor_test {

// `width` bytes of `value`, most significant first.
inline Bytes BigEndianBytes(std::uint64_t value, int width) {
  Bytes bytes(static_cast<std::size_t>(width));
  for (int i = width - 1; i >= 0; --i, value >>= 8) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

// The 8-byte length that frames a string.
inline Bytes LengthPrefix(std::uint64_t length) {
  return BigEndianBytes(length, 8);
}

// A string as the library frames it: its length as 8 bytes, then the bytes.
inline Bytes FramedText(const std::string& text) {
  Bytes wire = LengthPrefix(text.size());
  // Reserving first also keeps GCC 12's -O3 bounds warning quiet here.
  wire.reserve(wire.size() + text.size());
  wire.insert(wire.end(), text.begin(), text.end());
  return wire;
}

inline void Append(Bytes& to, const Bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

inline Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

namespace peer_detail {

#if defined(_WIN32)
using AddressLength = int;
inline int Poll(int fd, short events, int timeoutMs) {
  WSAPOLLFD entry{static_cast<SOCKET>(fd), events, 0};
  return WSAPoll(&entry, 1, timeoutMs);
}
inline void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using AddressLength = socklen_t;
inline int Poll(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  return poll(&entry, 1, timeoutMs);
}
inline void StartWinsock() {}
#endif

inline std::uint16_t PortIn(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

inline int MillisecondsUntil(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace peer_detail

// The port a raw descriptor is bound to, as it sees it itself.
inline std::uint16_t LocalPortOf(int fd) {
  sockaddr_storage address{};
  peer_detail::AddressLength size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return peer_detail::PortIn(address);
}

// The port a raw descriptor is connected to.
inline std::uint16_t RemotePortOf(int fd) {
  sockaddr_storage address{};
  peer_detail::AddressLength size = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return peer_detail::PortIn(address);
}

// What a raw peer received until its stream ended, and whether it ended in
// order (not by a reset, and before the time ran out).
struct Drained {
  Bytes bytes;
  bool ended = false;
};

inline Drained DrainUntilEnd(
    int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  Drained drained;
  char chunk[65536];
  for (;;) {
    const int ready =
        peer_detail::Poll(fd, POLLIN, peer_detail::MillisecondsUntil(end));
    if (ready <= 0) return drained;
    const auto n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) {
      drained.ended = true;
      return drained;
    }
    if (n < 0) return drained;
    drained.bytes.insert(drained.bytes.end(), chunk, chunk + n);
  }
}

// True when nothing becomes readable on `fd` for `quiet`: the one way to
// see that bytes are being held back, so keep `quiet` short.
inline bool NothingArrivesWithin(int fd, std::chrono::milliseconds quiet) {
  return peer_detail::Poll(fd, POLLIN, static_cast<int>(quiet.count())) == 0;
}

// A raw listener on the IPv6 loopback address "::1"; available() is false
// where the system has no IPv6 loopback (say why with why()).
class RawListener6 {
 public:
  RawListener6() {
    peer_detail::StartWinsock();
    fd_.Reset(static_cast<int>(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)));
    if (fd_.get() < 0) {
      why_ = "no IPv6 sockets on this system";
      return;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address),
             sizeof address) != 0 ||
        listen(fd_.get(), SOMAXCONN) != 0) {
      why_ = "cannot listen on ::1 (no IPv6 loopback)";
      fd_.Reset();
      return;
    }
    port_ = LocalPortOf(fd_.get());
  }

  bool available() const { return fd_.get() >= 0; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }

  Fd Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (peer_detail::Poll(fd_.get(), POLLIN,
                          static_cast<int>(timeout.count())) <= 0) {
      return Fd();
    }
    return Fd(static_cast<int>(accept(fd_.get(), nullptr, nullptr)));
  }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
  std::string why_;
};

}  // namespace velmor_test

#endif  // VELMOR_TESTS_SOCKET_PEER_HPP
