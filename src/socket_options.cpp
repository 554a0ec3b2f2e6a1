#include "socket_options.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <string>

#include <boost/asio/error.hpp>

#include "asio_error.hpp"

#if defined(_WIN32)
#include <winsock2.h>
// mstcpip.h after winsock2.h.
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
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

// An option's current value, to put it back when a later step fails.
bool ReadIntOption(StreamHandle handle, int level, int name, int& value) {
#if defined(_WIN32)
  int size = sizeof value;
#else
  socklen_t size = sizeof value;
#endif
  return ::getsockopt(handle, level, name, reinterpret_cast<char*>(&value),
                      &size) == 0;
}

// One keep-alive time as an option: its name, what it was before this call
// (when it could be read) and whether this call changed it.
struct TimeOption {
  int name;
  const char* what;
  int before = 0;
  bool known = false;
  bool changed = false;
};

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

constexpr int kKeepIdleName = kTcpKeepIdle;
constexpr int kKeepIntervalName = kTcpKeepInterval;
#elif defined(TCP_KEEPIDLE)
constexpr int kKeepIdleName = TCP_KEEPIDLE;
constexpr int kKeepIntervalName = TCP_KEEPINTVL;
#else  // macOS names the idle time TCP_KEEPALIVE
constexpr int kKeepIdleName = TCP_KEEPALIVE;
constexpr int kKeepIntervalName = TCP_KEEPINTVL;
#endif

// Puts back every time this call changed, so that a refused call leaves
// the socket as it was.
void Restore(StreamHandle handle, TimeOption* options, int count) {
  for (int i = 0; i < count; ++i) {
    if (options[i].changed && options[i].known) {
      SetIntOption(handle, IPPROTO_TCP, options[i].name, options[i].before);
    }
  }
}

// Sets the non-zero times one option at a time; the first the system
// refuses is named in `refused`, and the ones set before it are put back.
error_code SetKeepAliveTimes(StreamHandle handle, std::chrono::seconds idle,
                             std::chrono::seconds interval,
                             const char*& refused) {
  TimeOption options[2] = {{kKeepIdleName, "idle time"},
                           {kKeepIntervalName, "interval"}};
  const long long wanted[2] = {idle.count(), interval.count()};
  for (int i = 0; i < 2; ++i) {
    if (wanted[i] == 0) continue;
    options[i].known =
        ReadIntOption(handle, IPPROTO_TCP, options[i].name, options[i].before);
    const error_code error = SetIntOption(handle, IPPROTO_TCP, options[i].name,
                                          ClampToInt(wanted[i]));
#if defined(_WIN32)
    // Windows before 10 1709 has no per-option times: both go at once,
    // which changes nothing when refused.
    if (error && OptionUnknown(error)) {
      Restore(handle, options, 2);
      refused = "times";
      return SetKeepAliveValues(handle, idle, interval);
    }
#endif
    if (error) {
      refused = options[i].what;
      Restore(handle, options, 2);
      return error;
    }
    options[i].changed = true;
  }
  return {};
}

}  // namespace

error_code SetKeepAlive(StreamHandle handle, bool enabled,
                        std::chrono::seconds idle,
                        std::chrono::seconds interval, const char*& refused) {
  refused = nullptr;
  if (!enabled) return SetIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (idle.count() < 0 || interval.count() < 0) {
    refused = idle.count() < 0 ? "idle time" : "interval";
    return boost::asio::error::invalid_argument;
  }
  const error_code error = SetKeepAliveTimes(handle, idle, interval, refused);
  if (error) return error;
  return SetIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
}

QZSockError KeepAliveFailure(const error_code& error, const char* refused,
                             std::chrono::seconds idle,
                             std::chrono::seconds interval) {
  if (refused == nullptr) return AsioError("set_option", error);
  const std::string what(refused);
  std::string named = "set_option: keep-alive " + what + " of ";
  if (what == "times") {
    named = "set_option: keep-alive times of " + std::to_string(idle.count()) +
            " s and " + std::to_string(interval.count()) + " s";
  } else {
    named +=
        std::to_string((what == "interval" ? interval : idle).count()) + " s";
  }
  return AsioError((named + " refused").c_str(), error);
}

QZSockError TryKeepAlive(bool enabled, std::chrono::seconds idle,
                         std::chrono::seconds interval) {
  StreamHandle probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#if defined(_WIN32)
  if (probe == INVALID_SOCKET) probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET) return QZSockOk;
#else
  if (probe < 0) probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return QZSockOk;
#endif
  const char* refused = nullptr;
  const error_code error =
      SetKeepAlive(probe, enabled, idle, interval, refused);
#if defined(_WIN32)
  ::closesocket(probe);
#else
  ::close(probe);
#endif
  if (!error) return QZSockOk;
  return KeepAliveFailure(error, refused, idle, interval);
}

error_code SetBufferSize(StreamHandle handle, BufferSide side,
                         std::size_t bytes) {
  const int name = side == BufferSide::Receive ? SO_RCVBUF : SO_SNDBUF;
  const int size = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  return SetIntOption(handle, SOL_SOCKET, name, size);
}

}  // namespace net
}  // namespace qz
