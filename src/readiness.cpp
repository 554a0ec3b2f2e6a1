#include "readiness.hpp"

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace qz {
namespace net {

namespace {

// Waits at most `milliseconds` for one readiness event. Returns 1 when
// ready, 0 when the time passed, -1 with `error` set on failure.
#if defined(_WIN32)
int WaitOnce(StreamHandle handle, Direction direction, int milliseconds,
             boost::system::error_code& error) {
  // select, not WSAPoll: WSAPoll does not report a connect that failed.
  // Only a connect watches the exception set, where a failed connect shows:
  // on a connected stream that set also holds a peer's urgent byte, which
  // recv never consumes, so a read or write waiting on it would spin.
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(handle, &ready);
  FD_SET(handle, &failed);
  fd_set* const connectFailed =
      direction == Direction::Connect ? &failed : nullptr;
  timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
  const int count = direction == Direction::Read
                        ? ::select(0, &ready, nullptr, nullptr, &wait)
                        : ::select(0, nullptr, &ready, connectFailed, &wait);
  if (count == SOCKET_ERROR) {
    error.assign(::WSAGetLastError(), boost::system::system_category());
    return -1;
  }
  return count > 0 ? 1 : 0;
}
#else
int WaitOnce(StreamHandle handle, Direction direction, int milliseconds,
             boost::system::error_code& error) {
  pollfd entry{
      handle,
      static_cast<short>(direction == Direction::Read ? POLLIN : POLLOUT), 0};
  const int count = ::poll(&entry, 1, milliseconds);
  if (count < 0) {
    if (errno == EINTR) return 0;
    error.assign(errno, boost::system::system_category());
    return -1;
  }
  return count;
}
#endif

}  // namespace

boost::system::error_code WaitReady(StreamHandle handle, Direction direction,
                                    const Deadline& deadline,
                                    const std::atomic<bool>& canceled) {
  for (;;) {
    if (canceled.load(std::memory_order_acquire)) {
      return boost::asio::error::operation_aborted;
    }
    const int remaining = deadline.RemainingMilliseconds();
    if (deadline.Bounded() && remaining == 0) {
      return boost::asio::error::timed_out;
    }
    const int slice = remaining < 0
                          ? kWakeSliceMilliseconds
                          : std::min(remaining, kWakeSliceMilliseconds);
    boost::system::error_code error;
    const int ready = WaitOnce(handle, direction, slice, error);
    if (ready < 0) return error;
    if (ready > 0) return boost::system::error_code();
  }
}

}  // namespace net
}  // namespace qz
