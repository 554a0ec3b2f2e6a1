// Reads a library socket's options back from the system through
// NativeHandle(), for the tests of the options and of their defaults.
#ifndef VELMOR_TESTS_NATIVE_OPTIONS_HPP
#define VELMOR_TESTS_NATIVE_OPTIONS_HPP

#include <velmor/velmor.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

namespace velmor_test {

#if defined(_WIN32)
// Windows 10 1709's per-option keep-alive times, in seconds.
constexpr int kKeepIdleOption = 3;       // TCP_KEEPALIVE
constexpr int kKeepIntervalOption = 17;  // TCP_KEEPINTVL
#else
constexpr int kKeepIdleOption = TCP_KEEPIDLE;
constexpr int kKeepIntervalOption = TCP_KEEPINTVL;
#endif

// An int option of the socket; -1 when the system cannot tell. Windows
// may write a boolean option into one byte only: the rest stays zero.
inline int IntOption(qz::net::NativeSocket handle, int level, int name) {
  int value = 0;
#if defined(_WIN32)
  int size = sizeof value;
  if (getsockopt(static_cast<SOCKET>(handle), level, name,
                 reinterpret_cast<char*>(&value), &size) != 0) {
    return -1;
  }
#else
  socklen_t size = sizeof value;
  if (getsockopt(handle, level, name, &value, &size) != 0) return -1;
#endif
  return value;
}

// Keep-alive on, with these times. A Windows that cannot report the times
// (before 1709) is trusted with them.
inline void ExpectKeepAlive(qz::net::NativeSocket handle, int idle,
                            int interval) {
  EXPECT_NE(IntOption(handle, SOL_SOCKET, SO_KEEPALIVE), 0);
  const int setIdle = IntOption(handle, IPPROTO_TCP, kKeepIdleOption);
  const int setInterval = IntOption(handle, IPPROTO_TCP, kKeepIntervalOption);
#if defined(_WIN32)
  if (setIdle == -1 && setInterval == -1) return;
#endif
  EXPECT_EQ(setIdle, idle);
  EXPECT_EQ(setInterval, interval);
}

// The port the system says the descriptor is bound to.
inline unsigned short LocalPortOf(qz::net::NativeSocket handle) {
  sockaddr_storage address{};
#if defined(_WIN32)
  int size = sizeof address;
  if (getsockname(static_cast<SOCKET>(handle),
                  reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
#else
  socklen_t size = sizeof address;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
#endif
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace velmor_test

#endif  // VELMOR_TESTS_NATIVE_OPTIONS_HPP
