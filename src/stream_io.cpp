/*
 * Runs a connected stream's receives and sends directly on its descriptor, with one small set of
 * system-call wrappers per platform (LastError, Interrupted, WouldBlock, SystemReceive,
 * SystemSend) beneath shared loops. ReceiveSome and SendAll retry calls cut short by a signal.
 * When the system reports that it would block, they wait in WaitReady, which watches the deadline
 * and the cancel flag, and then try again. FlagsFor decides for each call whether the system may
 * block, and RemainingPieces resumes a partly sent gather list. PrepareStream and SetSystemTimeout
 * set up the descriptor before these loops run on it.
 */
#include "stream_io.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>

#include "transfer_cap.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#endif

namespace qz {
namespace net {

namespace {

// SystemSend and SendAll build fixed arrays of this size, so a caller passes at most this many
// pieces to one send.
constexpr int kMaxPieces = 4;

#if defined(_WIN32)
constexpr int kNoWaitFlag = 0;  // the descriptor itself is non-blocking

boost::system::error_code LastError() {
  return boost::system::error_code(::WSAGetLastError(),
                                   boost::system::system_category());
}
bool Interrupted(const boost::system::error_code& error) {
  return error.value() == WSAEINTR;
}
bool WouldBlock(const boost::system::error_code& error) {
  return error.value() == WSAEWOULDBLOCK;
}

long SystemReceive(StreamHandle handle, void* into, std::size_t size,
                   int flags) {
  const int received =
      ::recv(handle, static_cast<char*>(into), static_cast<int>(size), flags);
  // SOCKET_ERROR becomes -1, so the shared loops test every platform's failure as a negative
  // result.
  return received == SOCKET_ERROR ? -1 : received;
}

// The flags are unused because the descriptor is non-blocking, so WSASend never blocks here; a
// failed call returns -1 and leaves its code for LastError.
long SystemSend(StreamHandle handle, const Piece* pieces, int count,
                int /*flags*/) {
  WSABUF buffers[kMaxPieces];
  for (int i = 0; i < count; ++i) {
    buffers[i].buf = static_cast<char*>(const_cast<void*>(pieces[i].data));
    buffers[i].len = static_cast<ULONG>(pieces[i].size);
  }
  DWORD sent = 0;
  if (::WSASend(handle, buffers, static_cast<DWORD>(count), &sent, 0, nullptr,
                nullptr) == SOCKET_ERROR) {
    return -1;
  }
  return static_cast<long>(sent);
}
#else
constexpr int kNoWaitFlag = MSG_DONTWAIT;

boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}
bool Interrupted(const boost::system::error_code& error) {
  return error.value() == EINTR;
}
bool WouldBlock(const boost::system::error_code& error) {
  return error.value() == EAGAIN || error.value() == EWOULDBLOCK;
}

long SystemReceive(StreamHandle handle, void* into, std::size_t size,
                   int flags) {
  return static_cast<long>(::recv(handle, into, size, flags));
}

// MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
long SystemSend(StreamHandle handle, const Piece* pieces, int count,
                int flags) {
  iovec vectors[kMaxPieces];
  for (int i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<void*>(pieces[i].data);
    vectors[i].iov_len = static_cast<std::size_t>(pieces[i].size);
  }
  // The header is zeroed so that no address, control data or flags go with the gather list.
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  return static_cast<long>(::sendmsg(handle, &message, flags | MSG_NOSIGNAL));
}
#endif

// A call may block in the system when nothing bounds it, or at the start of
// a bounded call, which the descriptor's own time-out then bounds; otherwise
// it waits in WaitReady, which watches the deadline and the cancel flag.
int FlagsFor(Waiting waiting, const Deadline& deadline) {
  if (waiting == Waiting::Never) return kNoWaitFlag;
  // For example, the first attempt of a bounded call (Fresh) may block in the system, held by the
  // limit from SetSystemTimeout; each later attempt passes the no-wait flag, so the waiting
  // happens in WaitReady instead.
  return deadline.Bounded() && !deadline.Fresh() ? kNoWaitFlag : 0;
}

// The pieces still to send after `sent` bytes, capped in total at what one
// system call may be handed.
int RemainingPieces(const Piece* pieces, int count, std::uint64_t sent,
                    Piece* out) {
  int used = 0;
  std::uint64_t budget = kMaxBytesPerSystemCall;
  for (int i = 0; i < count && budget > 0; ++i) {
    // For example, with pieces of 10 and 20 bytes and 15 sent, the first piece is skipped (sent
    // drops to 5), and the second goes out from its sixth byte, 15 bytes long, if the budget
    // allows.
    if (sent >= pieces[i].size) {
      sent -= pieces[i].size;
      continue;
    }
    const char* start = static_cast<const char*>(pieces[i].data) + sent;
    const std::uint64_t left = pieces[i].size - sent;
    sent = 0;
    // The budget caps the total across pieces, so once it runs out, the later pieces wait for the
    // next call.
    const std::uint64_t take = left < budget ? left : budget;
    out[used++] = Piece{start, take};
    budget -= take;
  }
  return used;
}

}  // namespace

void PrepareStream(StreamHandle handle, boost::system::error_code& error) {
#if defined(_WIN32)
  u_long nonBlocking = 1;
  if (::ioctlsocket(handle, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    error = LastError();
  }
#else
  const int flags = ::fcntl(handle, F_GETFL, 0);
  // Clears O_NONBLOCK and keeps the other status flags; if reading the flags fails, that is
  // reported and no second call is made.
  if (flags < 0 || ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error = LastError();
  }
#endif
}

void SetSystemTimeout(StreamHandle handle, std::chrono::milliseconds timeout,
                      boost::system::error_code& error) {
#if defined(_WIN32)
  (void)handle;
  (void)timeout;
  (void)error;
#else
  timeval limit{};
  // For example, 2500 ms gives 2 s and 500000 µs; zero leaves the timeval all zero, which the
  // system takes as no limit.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
      ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) {
    error = LastError();
  }
#endif
}

void StopReceiving(StreamHandle handle) {
#if defined(_WIN32)
  (void)handle;
#else
  ::shutdown(handle, SHUT_RD);
#endif
}

void StopSending(StreamHandle handle) {
#if defined(_WIN32)
  ::shutdown(handle, SD_SEND);
#else
  ::shutdown(handle, SHUT_WR);
#endif
}

void AbortStream(StreamHandle handle) {
#if defined(_WIN32)
  ::shutdown(handle, SD_BOTH);
#else
  // Dissolving the association (connect(2) with AF_UNSPEC) sends a reset.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  ::connect(handle, &none, sizeof none);
#endif
}

std::size_t ReceiveSome(StreamHandle handle, void* into, std::size_t size,
                        Waiting waiting, const Deadline& deadline,
                        const std::atomic<bool>& canceled,
                        boost::system::error_code& error) {
  // The size is capped once, so each retry stays within what one system call may be handed; the
  // caller sees a short read, not an error.
  const std::size_t capped = CapPerSystemCall(size);
  for (;;) {
    const long received =
        SystemReceive(handle, into, capped, FlagsFor(waiting, deadline));
    if (received > 0) return static_cast<std::size_t>(received);
    // A zero-byte result is the peer's orderly end, reported as eof rather than as a system
    // failure code.
    if (received == 0) {
      error = boost::asio::error::eof;
      return 0;
    }
    const boost::system::error_code failure = LastError();
    if (Interrupted(failure)) continue;
    // With Waiting::Never, a would-block is passed on as is, so the caller learns that the stream
    // is empty.
    if (!WouldBlock(failure) || waiting == Waiting::Never) {
      error = failure;
      return 0;
    }
    // The loop calls recv again only after WaitReady reports the descriptor ready; a passed
    // deadline or a set cancel flag ends the call with its error.
    error = WaitReady(handle, Direction::Read, deadline, canceled);
    if (error) return 0;
  }
}

std::uint64_t SendAll(StreamHandle handle, const Piece* pieces, int count,
                      const Deadline& deadline,
                      const std::atomic<bool>& canceled,
                      boost::system::error_code& error) {
  std::uint64_t total = 0;
  // The total is fixed up front, and each pass rebuilds the unsent tail from the original pieces,
  // so a partial send of any size resumes at the right byte.
  for (int i = 0; i < count; ++i) total += pieces[i].size;
  std::uint64_t sent = 0;
  while (sent < total) {
    Piece rest[kMaxPieces];
    const int restCount = RemainingPieces(pieces, count, sent, rest);
    const long moved = SystemSend(handle, rest, restCount,
                                  FlagsFor(Waiting::Allowed, deadline));
    if (moved > 0) {
      sent += static_cast<std::uint64_t>(moved);
      continue;
    }
    const boost::system::error_code failure = LastError();
    // A zero result, like a would-block, leads to WaitReady before the next attempt.
    if (moved < 0 && Interrupted(failure)) continue;
    if (moved < 0 && !WouldBlock(failure)) {
      error = failure;
      return sent;
    }
    error = WaitReady(handle, Direction::Write, deadline, canceled);
    // On failure, the bytes already sent are returned along with the error, so the caller knows
    // how much reached the system.
    if (error) return sent;
  }
  return sent;
}

}  // namespace net
}  // namespace qz
