/*
 * Connects a TCP socket to the first endpoint in a resolved list that accepts, trying the
 * endpoints in order and binding a chosen local end before each attempt. Each attempt opens a
 * fresh socket, makes it non-blocking, starts the system connect, waits in WaitReady against the
 * shared deadline and cancel flag, and reads SO_ERROR for the outcome. A success returns at once
 * with the socket open and blocking again. Otherwise the socket is closed and one error is
 * returned, with bindFailed telling whether it came from the local end.
 */
#include "connect_first.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

#include "readiness.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace qz {
namespace net {

using boost::asio::ip::tcp;

namespace {

// The system's error of the last call on this thread.
boost::system::error_code LastError() {
#if defined(_WIN32)
  return boost::system::error_code(::WSAGetLastError(),
                                   boost::system::system_category());
#else
  // errno is read at once, before another call can change it.
  return boost::system::error_code(errno, boost::system::system_category());
#endif
}

// How a finished non-blocking connect ended (SO_ERROR).
boost::system::error_code PendingError(tcp::socket& stream) {
  int value = 0;
#if defined(_WIN32)
  int size = sizeof(value);
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_ERROR,
                   reinterpret_cast<char*>(&value), &size) != 0) {
    return LastError();
  }
#else
  socklen_t size = sizeof(value);
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_ERROR, &value,
                   &size) != 0) {
    return LastError();
  }
#endif
  // A value of 0 becomes an empty error_code, meaning the connect succeeded.
  return boost::system::error_code(value, boost::system::system_category());
}

// Asio's own connect waits for the result even on a non-blocking socket,
// so the attempt is started with the system call itself.
boost::system::error_code StartConnect(tcp::socket& stream,
                                       const tcp::endpoint& endpoint) {
  // A 0 return means the connect completed at once and no wait is needed.
  if (::connect(stream.native_handle(), endpoint.data(),
                static_cast<int>(endpoint.size())) == 0) {
    return {};
  }
  return LastError();
}

boost::system::error_code ConnectOne(tcp::socket& stream,
                                     const tcp::endpoint& endpoint,
                                     const LocalEnd& local,
                                     const Deadline& deadline,
                                     const std::atomic<bool>& canceled,
                                     bool& bindFailed) {
  boost::system::error_code error;
  // Closing first discards any earlier attempt's socket; the error from closing is overwritten
  // below.
  stream.close(error);
  tcp::endpoint from;
  // A local end that cannot serve this target's address family fails here, before a socket is
  // opened, and is flagged as a bind failure.
  if (local.Chosen() && (error = local.For(endpoint, from))) {
    bindFailed = true;
    return error;
  }
  if (stream.open(endpoint.protocol(), error)) return error;
  if (local.Chosen() && stream.bind(from, error)) {
    bindFailed = true;
    return error;
  }
  if (stream.non_blocking(true, error)) return error;
  error = StartConnect(stream, endpoint);
  // in_progress is the POSIX answer for a connect that has started, and would_block is the Windows
  // one. Any other error ends the attempt.
  if (error == boost::asio::error::in_progress ||
      error == boost::asio::error::would_block) {
    error = WaitReady(stream.native_handle(), Direction::Connect, deadline,
                      canceled);
    if (!error) error = PendingError(stream);
  }
  // Blocking mode is restored only after a successful connect.
  if (!error) stream.non_blocking(false, error);
  return error;
}

}  // namespace

boost::system::error_code LocalEnd::For(const tcp::endpoint& target,
                                        tcp::endpoint& local) const {
  // With any address, only the port is fixed and the family follows the target. A fixed IPv4
  // address against an IPv6 target is refused.
  if (anyAddress) {
    local = tcp::endpoint(target.protocol(), port);
    return {};
  }
  if (address.is_v4() != target.address().is_v4()) {
    return boost::asio::error::address_family_not_supported;
  }
  local = tcp::endpoint(address, port);
  return {};
}

boost::system::error_code ConnectFirst(tcp::socket& stream,
                                       const Resolution::Results& endpoints,
                                       const LocalEnd& local,
                                       const Deadline& deadline,
                                       const std::atomic<bool>& canceled,
                                       bool& bindFailed) {
  // Returned as is when the list is empty.
  boost::system::error_code error = boost::asio::error::host_not_found;
  bindFailed = false;
  // A target skipped for its family does not hide why one that was tried
  // failed.
  bool tried = false;
  for (const auto& entry : endpoints) {
    bool localFailed = false;
    const boost::system::error_code attempt = ConnectOne(
        stream, entry.endpoint(), local, deadline, canceled, localFailed);
    if (!attempt) return attempt;
    const bool skipped =
        localFailed &&
        attempt == boost::asio::error::address_family_not_supported;
    // With a local IPv4 end and targets [IPv6, IPv4], the skipped IPv6 target first records
    // address_family_not_supported with bindFailed true. A refused IPv4 attempt then replaces it
    // with bindFailed false. A later skip never replaces a tried target's error.
    if (!skipped || !tried) {
      error = attempt;
      bindFailed = localFailed;
    }
    tried = tried || !skipped;
    // A time-out or an abort ends the search; later targets are not tried.
    if (error == boost::asio::error::timed_out ||
        error == boost::asio::error::operation_aborted) {
      break;
    }
  }
  boost::system::error_code ignored;
  // A failed search leaves the socket closed.
  stream.close(ignored);
  return error;
}

}  // namespace net
}  // namespace qz
