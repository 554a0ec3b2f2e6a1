#include "socket_options.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/asio/error.hpp>

#if defined(_WIN32)
#include <winsock2.h>
// mstcpip.h after winsock2.h.
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace qz {
namespace net {

namespace {

using boost::system::error_code;

error_code LastError() {
#if defined(_WIN32)
  return error_code(::WSAGetLastError(), boost::system::system_category());
#else
  return error_code(errno, boost::system::system_category());
#endif
}

error_code SetIntOption(StreamHandle handle, int level, int name, int value) {
  if (::setsockopt(handle, level, name, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    return LastError();
  }
  return {};
}

int ClampToInt(long long value) {
  return static_cast<int>(std::min<long long>(value, INT_MAX));
}

#if defined(_WIN32)
// Windows 10 1709's names for the per-option keep-alive times (seconds);
// MinGW's headers do not have them yet.
constexpr int kTcpKeepIdle = 3;       // TCP_KEEPALIVE (TCP_KEEPIDLE)
constexpr int kTcpKeepInterval = 17;  // TCP_KEEPINTVL
// The system's defaults, for SIO_KEEPALIVE_VALS, which takes both times.
constexpr unsigned long kDefaultIdleMs = 2 * 60 * 60 * 1000;
constexpr unsigned long kDefaultIntervalMs = 1000;

unsigned long Milliseconds(std::chrono::seconds value, unsigned long fallback) {
  if (value.count() == 0) return fallback;
  const long long limit = ULONG_MAX / 1000;
  return static_cast<unsigned long>(std::min<long long>(value.count(), limit)) *
         1000;
}

error_code SetKeepAliveValues(StreamHandle handle, std::chrono::seconds idle,
                              std::chrono::seconds interval) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = Milliseconds(idle, kDefaultIdleMs);
  values.keepaliveinterval = Milliseconds(interval, kDefaultIntervalMs);
  DWORD returned = 0;
  if (::WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                 &returned, nullptr, nullptr) != 0) {
    return LastError();
  }
  return {};
}

bool OptionUnknown(const error_code& error) {
  return error.value() == WSAENOPROTOOPT || error.value() == WSAEINVAL;
}

error_code SetKeepAliveTimes(StreamHandle handle, std::chrono::seconds idle,
                             std::chrono::seconds interval) {
  error_code error;
  if (idle.count() > 0) {
    error = SetIntOption(handle, IPPROTO_TCP, kTcpKeepIdle,
                         ClampToInt(idle.count()));
  }
  if (!error && interval.count() > 0) {
    error = SetIntOption(handle, IPPROTO_TCP, kTcpKeepInterval,
                         ClampToInt(interval.count()));
  }
  if (error && OptionUnknown(error)) {
    error = SetKeepAliveValues(handle, idle, interval);
  }
  return error;
}
#else
error_code SetKeepAliveTimes(StreamHandle handle, std::chrono::seconds idle,
                             std::chrono::seconds interval) {
  error_code error;
  if (idle.count() > 0) {
#if defined(TCP_KEEPIDLE)
    error = SetIntOption(handle, IPPROTO_TCP, TCP_KEEPIDLE,
                         ClampToInt(idle.count()));
#else  // macOS names the idle time TCP_KEEPALIVE
    error = SetIntOption(handle, IPPROTO_TCP, TCP_KEEPALIVE,
                         ClampToInt(idle.count()));
#endif
  }
  if (!error && interval.count() > 0) {
    error = SetIntOption(handle, IPPROTO_TCP, TCP_KEEPINTVL,
                         ClampToInt(interval.count()));
  }
  return error;
}
#endif

}  // namespace

error_code SetKeepAlive(StreamHandle handle, bool enabled,
                        std::chrono::seconds idle,
                        std::chrono::seconds interval) {
  if (!enabled) return SetIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (idle.count() < 0 || interval.count() < 0) {
    return boost::asio::error::invalid_argument;
  }
  const error_code error = SetKeepAliveTimes(handle, idle, interval);
  if (error) return error;
  return SetIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
}

error_code SetBufferSize(StreamHandle handle, BufferSide side,
                         std::size_t bytes) {
  const int name = side == BufferSide::Receive ? SO_RCVBUF : SO_SNDBUF;
  const int size = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  return SetIntOption(handle, SOL_SOCKET, name, size);
}

}  // namespace net
}  // namespace qz
