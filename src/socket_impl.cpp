#include "socket_impl.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/endian/conversion.hpp>

#include "asio_error.hpp"
#include "event_loop.hpp"
#include "float_bits.hpp"
#include "plain_transport.hpp"
#include "socket_options.hpp"
#include "transfer_cap.hpp"

namespace qz {
namespace net {

namespace {

// A string read reserves at most this much ahead of the bytes that have
// arrived, or as much as has arrived when that is more.
constexpr std::uint64_t kFirstStringStep = 64 * 1024;
// ReadSome hands out at most this much per call.
constexpr std::uint64_t kMaxReadSome = 64 * 1024;
// How long `delete` and Shutdown may spend sending what a write buffer
// holds (waiting for the write side included), or the time-out if shorter.
constexpr std::chrono::milliseconds kLastFlushTime{1000};
constexpr std::chrono::milliseconds kShutdownFlushTime{50};
// With coalescing on, a read waits in slices of this long, doubling up to
// the longest, and sends what is buffered in between; see Receive.
constexpr std::chrono::milliseconds kFirstWaitSlice{1};
constexpr std::chrono::milliseconds kLongestWaitSlice{32};

// The cancel flag of a send that nothing cancels: Shutdown's own flush.
const std::atomic<bool> kNeverCanceled{false};

// Every small transfer returns a result; one prepared success is copied
// instead of building a new one each time.
const QZSockError kSuccess(QZSockOk);
const QZSockError& Success() { return kSuccess; }

template <typename Value>
QZSockError WriteBigEndian(SocketImpl& sock, Value value) {
  const Value bigEndian = boost::endian::native_to_big(value);
  if (sock.BufferValue<sizeof bigEndian>(&bigEndian)) return Success();
  const Piece piece{&bigEndian, sizeof bigEndian};
  return sock.WritePieces(&piece, 1);
}

// Bytes that never arrive stay zero, so a failed read yields the bytes that
// did arrive followed by zeros.
template <typename Value>
Value ReadBigEndian(SocketImpl& sock) {
  Value value = 0;
  if (!sock.TakeBuffered<sizeof value>(&value)) {
    sock.ReadValue(&value, sizeof value, sock.CallDeadline());
  }
  return boost::endian::big_to_native(value);
}

template <typename Value>
QZSockError ReadBigEndian(SocketImpl& sock, Value& dest) {
  Value value = 0;
  if (sock.TakeBuffered<sizeof value>(&value)) {
    dest = boost::endian::big_to_native(value);
    return Success();
  }
  QZSockError result =
      sock.ReadValue(&value, sizeof value, sock.CallDeadline());
  dest = boost::endian::big_to_native(value);
  return result;
}

// Floating-point values are read and written as the unsigned integers of
// their width, so a half-arrived one also stays whole on a time-out.
template <typename Value, typename Bits>
QZSockError ReadBits(SocketImpl& sock, Value& dest) {
  Bits bits = 0;
  QZSockError result = ReadBigEndian(sock, bits);
  dest = ValueOf<Value>(bits);
  return result;
}

// An IPv4 end of a dual-stack connection shows as itself, not as
// ::ffff:a.b.c.d.
std::string AddressText(boost::asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                               address.to_v6());
  }
  boost::system::error_code error;
  return address.to_string(error);
}

std::chrono::milliseconds Shorter(std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds limit) {
  return timeout.count() > 0 && timeout < limit ? timeout : limit;
}

// Counts a read among those waiting for the network while it exists.
class WaitingReader {
 public:
  explicit WaitingReader(std::atomic<int>& count) noexcept : count(count) {
    count.fetch_add(1);
  }
  ~WaitingReader() { count.fetch_sub(1); }
  WaitingReader(const WaitingReader&) = delete;
  WaitingReader& operator=(const WaitingReader&) = delete;

 private:
  std::atomic<int>& count;
};

const boost::system::error_code kTimedOut = boost::asio::error::timed_out;

// A close on a loop thread does not wait for its peer to end: the loop
// serves every other socket of its maker.
Waiting DrainWaiting() noexcept {
  return OnSomeLoopThread() ? Waiting::Never : Waiting::Allowed;
}

}  // namespace

SocketImpl::SocketImpl(std::shared_ptr<boost::asio::io_context> owner,
                       boost::asio::ip::tcp::socket&& stream) noexcept
    : context(std::move(owner)),
      socket(std::move(stream)),
      transport(&PlainTransport::Shared()) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (socket.is_open()) PrepareStream(socket.native_handle(), ignored);
}

SocketImpl::SocketImpl(boost::asio::ip::tcp::socket&& stream) noexcept
    : SocketImpl(std::shared_ptr<boost::asio::io_context>(),
                 std::move(stream)) {}

// The last send is bounded however the socket is set up: its deadline is
// its own, so no system call of it blocks.
SocketImpl::~SocketImpl() {
  LeaveMaker();
  if (!socket.is_open()) return;
  const Deadline deadline =
      Deadline::After(Shorter(timeout.load(), kLastFlushTime));
  if (coalescing.load() && !shutDown.load()) {
    if (writeMutex.LockBefore(deadline, shutDown)) {
      std::lock_guard<WriteLock> lock(writeMutex, std::adopt_lock);
      if (!writeFailed.load()) SendUnsent(deadline);
    }
  }
  transport->EndStream(Handle(), deadline, DrainWaiting());
  boost::system::error_code ignored;
  socket.close(ignored);
}

StreamHandle SocketImpl::Handle() const noexcept {
  return const_cast<boost::asio::ip::tcp::socket&>(socket).native_handle();
}

QZSockError SocketImpl::WhyUnusable(const char* step) const {
  if (!socket.is_open()) {
    return AsioError(step, boost::asio::error::bad_descriptor);
  }
  if (shutDown.load()) {
    return AsioError(step, boost::asio::error::operation_aborted);
  }
  if (writeFailed.load(std::memory_order_acquire)) return *writeFailure;
  return Success();
}

QZSockError SocketImpl::Failure(const char* step,
                                const boost::system::error_code& error) const {
  if (shutDown.load()) {
    return AsioError(step, boost::asio::error::operation_aborted);
  }
  if (writeFailed.load(std::memory_order_acquire)) return *writeFailure;
  return AsioError(step, error);
}

QZSockError SocketImpl::Failure(const char* step,
                                const boost::system::error_code& error,
                                const Deadline& deadline) const {
  if (error == kTimedOut && !shutDown.load() &&
      !writeFailed.load(std::memory_order_acquire)) {
    return TimeoutError(step, deadline.Limit());
  }
  return Failure(step, error);
}

// ---------------------------------------------------------------- closing

QZSockError SocketImpl::Close() noexcept {
  using boost::system::error_code;
  // A wait's callback running on a loop thread reads the buffer and the
  // descriptor released below: Close waits for it, and ends a pending wait
  // itself, as delete does.
  ReadyCallback ended;
  if (waiter) ended = waiter->TakeForClose();
  QZSockError result = Success();
  if (socket.is_open() && coalescing.load()) {
    const Deadline deadline = CallDeadline();
    if (writeMutex.LockBefore(deadline, shutDown)) {
      std::lock_guard<WriteLock> lock(writeMutex, std::adopt_lock);
      result = FlushLocked(deadline, "close");
      unsent.Release();
    } else {
      result = Failure("close", kTimedOut, deadline);
    }
  }
  if (socket.is_open()) {
    // The stream's end has a bound of its own: the time-out, or a second.
    const std::chrono::milliseconds bound = timeout.load();
    const error_code ended = transport->EndStream(
        Handle(), Deadline::After(bound.count() > 0 ? bound : kLastFlushTime),
        DrainWaiting());
    if (ended && result == QZSockOk) result = AsioError("close", ended);
  }
  readAhead = ReadAhead();
  boost::system::error_code error;
  CloseStream(error);
  if (error) result = AsioError("close", error);
  // Last: the callback may delete this socket.
  if (ended) ended(AsioError("wait", boost::asio::error::operation_aborted));
  return result;
}

// The flag goes up first, so that every wait that watches it ends, and the
// receives blocked in the system end at once; only then does the write
// buffer go out, within a bound of its own.
QZSockError SocketImpl::Shutdown() noexcept {
  if (!socket.is_open()) return WhyUnusable("shutdown");
  if (!Wake()) return FinishShutdown(Deadline(), false);
  return FinishShutdown(Deadline::After(kShutdownFlushTime), true);
}

bool SocketImpl::Wake() noexcept {
  if (!socket.is_open() || shutDown.exchange(true)) return false;
  StopReceiving(Handle());
  if (waiter) waiter->Cancel();
  return true;
}

// The flush is bounded by `flushBy` as well as by the socket's own
// time-out and kShutdownFlushTime.
QZSockError SocketImpl::FinishShutdown(const Deadline& flushBy,
                                       bool flush) noexcept {
  if (!socket.is_open()) return WhyUnusable("shutdown");
  QZSockError result = Success();
  if (flush && coalescing.load()) result = FlushOnShutdown(flushBy);
  if (flush) {
    EndSending(flushBy.Within(Shorter(timeout.load(), kShutdownFlushTime)));
  }
  boost::system::error_code error;
  socket.shutdown(boost::asio::socket_base::shutdown_both, error);
  if (error && error != boost::asio::error::not_connected) {
    return AsioError("shutdown", error);
  }
  return result;
}

// What the write buffer holds goes out as far as the system takes it
// within a short bound, which also bounds the wait for a writer on another
// thread (it sees the flag and lets go; one that does not keeps its bytes).
// The send watches no cancel flag: the one it would watch is already up.
QZSockError SocketImpl::FlushOnShutdown(const Deadline& flushBy) noexcept {
  const Deadline deadline =
      flushBy.Within(Shorter(timeout.load(), kShutdownFlushTime));
  if (!writeMutex.LockBefore(deadline, kNeverCanceled)) return Success();
  std::lock_guard<WriteLock> lock(writeMutex, std::adopt_lock);
  if (writeFailed.load(std::memory_order_acquire)) return *writeFailure;
  const boost::system::error_code error = SendUnsent(deadline, kNeverCanceled);
  unsent.Release();
  if (error == kTimedOut) return TimeoutError("shutdown", deadline.Limit());
  return error ? AsioError("write", error) : Success();
}

// A transport that takes its own shutdown step (TLS's close_notify) takes
// it once, before the stream's end, as far as `deadline` allows.
void SocketImpl::EndSending(const Deadline& deadline) noexcept {
  transport->EndSending(Handle(), deadline);
}

// Zero and negative time-outs mean none; one too large for the clock means
// none in practice (Deadline saturates it).
//
// A call on another thread may have read the old time-out and be about to
// block in the system, bounded only by the descriptor's time-out: raising
// that (or lifting it, for none) would let the call outlive its own bound,
// without limit when none. So the descriptor's time-out is lowered, first,
// but never raised: a later call with a longer time-out that the descriptor
// stops early waits out the rest with the clock, as any later wait does.
QZSockError SocketImpl::SetTimeout(std::chrono::milliseconds bound) noexcept {
  const std::chrono::milliseconds fresh =
      bound.count() > 0 ? bound : std::chrono::milliseconds(0);
  std::lock_guard<std::mutex> turn(timeoutMutex);
  const bool lower = fresh.count() > 0 &&
                     (systemTimeout.count() == 0 || fresh < systemTimeout);
  if (lower && socket.is_open()) {
    boost::system::error_code error;
    SetSystemTimeout(socket.native_handle(), fresh, error);
    if (error) return AsioError("set_option", error);
    systemTimeout = fresh;
  }
  timeout.store(fresh);
  return Success();
}

// ---------------------------------------------------------------- endpoints

std::string SocketImpl::PeerAddress() const {
  boost::system::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return std::string();
  return AddressText(endpoint.address());
}

unsigned short SocketImpl::PeerPort() const noexcept {
  boost::system::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  return error ? 0 : endpoint.port();
}

unsigned short SocketImpl::LocalPort() const noexcept {
  boost::system::error_code error;
  const auto endpoint = socket.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

// ---------------------------------------------------------------- writing

QZSockError SocketImpl::Write(const void* data, std::uint64_t size) noexcept {
  if (size == 0) return Success();
  const Piece piece{data, size};
  return WritePieces(&piece, 1);
}

QZSockError SocketImpl::WritePieces(const Piece* pieces, int count) noexcept {
  if (!coalescing.load(std::memory_order_relaxed)) {
    if (!Usable()) return WhyUnusable("write");
    boost::system::error_code error;
    const Deadline deadline = CallDeadline();
    transport->Send(Handle(), pieces, count, deadline, shutDown, error);
    return error ? Failure("write", error, deadline) : Success();
  }
  const Deadline deadline = CallDeadline();
  if (!writeMutex.LockBefore(deadline, shutDown)) {
    return Failure("write", kTimedOut, deadline);
  }
  std::lock_guard<WriteLock> lock(writeMutex, std::adopt_lock);
  if (!Usable()) return WhyUnusable("write");
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].size;
  if (unsent.Fits(total) && unsent.Take()) {
    for (int i = 0; i < count; ++i) {
      unsent.Append(pieces[i].data, static_cast<std::size_t>(pieces[i].size));
    }
    return SendIfAwaited(deadline);
  }
  return CoalesceLocked(pieces, count, deadline);
}

// Buffered bytes wait for a later flush, unless a read already waits for
// the network: it may be waiting for their answer, so they go now.
QZSockError SocketImpl::SendIfAwaited(const Deadline& deadline) noexcept {
  if (readersWaiting.load() == 0) return Success();
  // A blocking read sends what the system does not take now; other waits
  // (WaitReadableAsync) do not, so the write then sends it all itself, and
  // gives the memory back: nothing else would while the wait lasts, and a
  // connection may wait for its peer for long.
  if (readersSending.load() == 0) {
    QZSockError flushed = FlushLocked(deadline);
    unsent.Release();
    return flushed;
  }
  if (!Usable()) return WhyUnusable("write");
  const boost::system::error_code error = SendUnsent(Deadline::Expired());
  if (!error || error == kTimedOut) return Success();
  RecordWriteFailure(error);
  return Failure("write", error, deadline);
}

// The write does not fit behind what is buffered: the buffer goes out
// first, and the write either joins the emptied buffer (whose memory stays,
// as writes keep coming) or, when larger than the buffer or without memory
// for it, goes out straight behind it in the same system call.
QZSockError SocketImpl::CoalesceLocked(const Piece* pieces, int count,
                                       const Deadline& deadline) noexcept {
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].size;
  if (total <= unsent.Capacity()) {
    QZSockError flushed = FlushLocked(deadline);
    if (flushed != QZSockOk) return flushed;
    if (unsent.Take()) {
      for (int i = 0; i < count; ++i) {
        unsent.Append(pieces[i].data, static_cast<std::size_t>(pieces[i].size));
      }
      return SendIfAwaited(deadline);
    }
  }
  Piece all[4];
  int used = 0;
  if (!unsent.Empty()) all[used++] = Piece{unsent.Data(), unsent.Size()};
  for (int i = 0; i < count && used < 4; ++i) all[used++] = pieces[i];
  boost::system::error_code error;
  const std::uint64_t sent =
      transport->Send(Handle(), all, used, deadline, shutDown, error);
  unsent.Consume(
      static_cast<std::size_t>(std::min<std::uint64_t>(sent, unsent.Size())));
  if (!error) return Success();
  RecordWriteFailure(error);
  return Failure("write", error, deadline);
}

boost::system::error_code SocketImpl::SendUnsent(
    const Deadline& deadline, const std::atomic<bool>& canceled) noexcept {
  boost::system::error_code error;
  // Under TLS the transport may still hold records an earlier send could
  // not finish: they go too, as part of this flush.
  if (unsent.Empty() && !transport->HoldsOutput()) return error;
  const Piece piece{unsent.Data(), unsent.Size()};
  const std::uint64_t sent = transport->Send(
      Handle(), &piece, unsent.Empty() ? 0 : 1, deadline, canceled, error);
  unsent.Consume(static_cast<std::size_t>(sent));
  return error;
}

// A time-out keeps what did not go out for a later flush; any other failure
// leaves the stream cut, so every later transfer reports it.
void SocketImpl::RecordWriteFailure(
    const boost::system::error_code& error) noexcept {
  if (error == boost::asio::error::timed_out || writeFailed.load()) return;
  if (shutDown.load()) return;
  try {
    writeFailure = std::make_unique<QZSockError>(AsioError("write", error));
    writeFailed.store(true, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    // Without memory for the record the failure is still reported now.
  }
}

QZSockError SocketImpl::FlushLocked(const Deadline& deadline,
                                    const char* step) noexcept {
  if (!Usable()) {
    return unsent.Empty() && !writeFailed.load() ? Success()
                                                 : WhyUnusable("write");
  }
  const boost::system::error_code error = SendUnsent(deadline);
  if (!error) return Success();
  RecordWriteFailure(error);
  return Failure(step, error, deadline);
}

QZSockError SocketImpl::Flush() noexcept {
  if (!coalescing.load()) {
    if (writeFailed.load()) return *writeFailure;
    if (!transport->HoldsOutput()) return Success();
    if (!Usable()) return WhyUnusable("write");
    boost::system::error_code error;
    const Deadline deadline = CallDeadline();
    transport->Send(Handle(), nullptr, 0, deadline, shutDown, error);
    return error ? Failure("flush", error, deadline) : Success();
  }
  const Deadline deadline = CallDeadline();
  if (!writeMutex.LockBefore(deadline, shutDown)) {
    return Failure("flush", kTimedOut, deadline);
  }
  std::lock_guard<WriteLock> lock(writeMutex, std::adopt_lock);
  QZSockError flushed = FlushLocked(deadline, "flush");
  // The program asked for everything to go out: the connection may now
  // stay quiet for long, and holds no buffer meanwhile.
  unsent.Release();
  return flushed;
}

QZSockError SocketImpl::SetWriteBuffer(std::size_t bytes) noexcept {
  const Deadline deadline = CallDeadline();
  if (!writeMutex.LockBefore(deadline, shutDown)) {
    return Failure("flush", kTimedOut, deadline);
  }
  std::lock_guard<WriteLock> lock(writeMutex, std::adopt_lock);
  if (bytes == unsent.Capacity()) return Success();
  QZSockError flushed = FlushLocked(deadline, "flush");
  if (flushed != QZSockOk) return flushed;
  // The memory is taken by the first write that needs it.
  unsent.SetCapacity(bytes);
  coalescing.store(bytes != 0);
  return Success();
}

QZSockError SocketImpl::WriteUInt64(std::uint64_t value) {
  return WriteBigEndian(*this, value);
}
QZSockError SocketImpl::WriteUInt32(std::uint32_t value) {
  return WriteBigEndian(*this, value);
}
QZSockError SocketImpl::WriteUInt16(std::uint16_t value) {
  return WriteBigEndian(*this, value);
}
QZSockError SocketImpl::WriteUInt8(std::uint8_t value) {
  return WriteBigEndian(*this, value);
}
QZSockError SocketImpl::WriteInt64(std::int64_t value) {
  return WriteBigEndian(*this, value);
}
QZSockError SocketImpl::WriteInt32(std::int32_t value) {
  return WriteBigEndian(*this, value);
}
QZSockError SocketImpl::WriteInt16(std::int16_t value) {
  return WriteBigEndian(*this, value);
}
QZSockError SocketImpl::WriteInt8(std::int8_t value) {
  return WriteBigEndian(*this, value);
}

QZSockError SocketImpl::WriteString(std::string text) {
  return WriteFramed(text.data(), text.size());
}

QZSockError SocketImpl::WriteString(const char* text) {
  if (text == nullptr) {
    return AsioError("write", boost::asio::error::invalid_argument);
  }
  return WriteFramed(text, std::strlen(text));
}

QZSockError SocketImpl::WriteString(std::string_view text) {
  return WriteFramed(text.data(), text.size());
}

// Length and characters leave in one gather write: one system call, and
// below the segment size one segment.
QZSockError SocketImpl::WriteFramed(const char* text, std::uint64_t length) {
  const std::uint64_t bigEndian = boost::endian::native_to_big(length);
  const Piece pieces[2] = {{&bigEndian, sizeof bigEndian}, {text, length}};
  return WritePieces(pieces, length == 0 ? 1 : 2);
}

// ---------------------------------------------------------------- reading

// Before a read goes to the network, what this socket has buffered goes
// out, so that a request/response exchange cannot stall on its own
// request. Only what the system takes at once goes here; the read sends the
// rest between the slices of its wait. Returns whether nothing stays
// buffered (false also when another call holds the write side).
bool SocketImpl::SendBeforeWait(boost::system::error_code& error) noexcept {
  std::unique_lock<WriteLock> lock(writeMutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (unsent.Empty()) {
    // Found empty: a writer on another thread may be sending as it
    // writes; its memory goes once a whole slice passed without a write.
    unsent.ReleaseIfQuiet();
    if (!transport->HoldsOutput()) return true;
  }
  error = SendUnsent(Deadline::Expired());
  if (error == kTimedOut) error.clear();
  if (error) RecordWriteFailure(error);
  // The request has gone: the buffer's memory goes too until the next
  // write, as the answer may be long in coming.
  unsent.Release();
  return unsent.Empty() && !transport->HoldsOutput();
}

// The read counts itself as waiting before it looks at the write side, so
// that every write from then on goes out at once (see SendIfAwaited). With
// coalescing on, a writer on another thread may buffer bytes at any moment
// of the wait, and the system may not take them all at once (the peer
// reads slowly): the read then waits for the network a slice at a time and
// sends what is left in between, rather than block in the system while a
// request sits here. Slices only add wake-ups while nothing arrives; data
// ends a slice at once.
std::size_t SocketImpl::Receive(void* into, std::size_t size,
                                const Deadline& deadline,
                                boost::system::error_code& error) noexcept {
  const WaitingReader waiting(readersWaiting);
  if (!coalescing.load()) {
    // Records that a timed-out write left inside the transport may be what
    // the peer needs before it answers.
    if (transport->HoldsOutput()) {
      boost::system::error_code ignored;
      transport->Send(Handle(), nullptr, 0, Deadline::Expired(), shutDown,
                      ignored);
    }
    return transport->Receive(Handle(), into, size, Waiting::Allowed, deadline,
                              shutDown, error);
  }
  const WaitingReader sending(readersSending);
  std::chrono::milliseconds slice = kFirstWaitSlice;
  for (;;) {
    SendBeforeWait(error);
    if (error) return 0;
    const std::size_t received =
        transport->Receive(Handle(), into, size, Waiting::Allowed,
                           deadline.Within(slice), shutDown, error);
    if (received > 0 || error != kTimedOut || deadline.Passed()) {
      return received;
    }
    error.clear();
    slice = std::min(slice * 2, kLongestWaitSlice);
  }
}

// A buffer that cannot grow for want of memory fails the read like any
// other failure, leaving the buffer as it was.
std::size_t SocketImpl::Refill(const Deadline& deadline,
                               boost::system::error_code& error) noexcept {
  char* space = nullptr;
  try {
    space = readAhead.Space();
  } catch (const std::bad_alloc&) {
    error = boost::asio::error::no_memory;
    return 0;
  }
  const std::size_t received =
      Receive(space, readAhead.SpaceSize(), deadline, error);
  readAhead.Commit(error ? 0 : received);
  return error ? 0 : received;
}

QZSockError SocketImpl::ReadInto(char* into, std::uint64_t size,
                                 const Deadline& deadline,
                                 std::uint64_t& received) noexcept {
  received = 0;
  if (!Usable() || WaitPending()) return WhyUnreadable();
  received =
      readAhead.Take(into, static_cast<std::size_t>(std::min<std::uint64_t>(
                               size, readAhead.Available())));
  while (received < size) {
    const std::uint64_t rest = size - received;
    boost::system::error_code error;
    if (rest >= readAhead.Capacity()) {
      received +=
          Receive(into + received, CapPerSystemCall(rest), deadline, error);
    } else if (Refill(deadline, error) > 0) {
      received +=
          readAhead.Take(into + received, static_cast<std::size_t>(rest));
    }
    if (error) return Failure("read", error, deadline);
  }
  return Success();
}

QZSockError SocketImpl::Read(void* data, std::uint64_t size) noexcept {
  if (size == 0) return Success();
  std::uint64_t received = 0;
  return ReadInto(static_cast<char*>(data), size, CallDeadline(), received);
}

QZSockError SocketImpl::ReadSome(void* data, std::uint64_t size,
                                 std::uint64_t& count) noexcept {
  if (size == 0) {
    count = 0;
    return Success();
  }
  if (!Usable() || WaitPending()) return WhyUnreadable();
  const std::size_t limit =
      static_cast<std::size_t>(std::min(size, kMaxReadSome));
  if (readAhead.Available() == 0) {
    boost::system::error_code error;
    const Deadline deadline = CallDeadline();
    if (limit >= readAhead.Capacity()) {
      const std::size_t received = Receive(data, limit, deadline, error);
      if (error) return Failure("read", error, deadline);
      count = received;
      return Success();
    }
    Refill(deadline, error);
    if (error) return Failure("read", error, deadline);
  }
  count = readAhead.Take(data, limit);
  return Success();
}

QZSockError SocketImpl::ReadValue(void* into, std::size_t size,
                                  const Deadline& deadline) noexcept {
  std::memset(into, 0, size);
  if (!Usable() || WaitPending()) return WhyUnreadable();
  while (readAhead.Available() < size) {
    boost::system::error_code error;
    Refill(deadline, error);
    if (!error) continue;
    // A value that timed out, or found no memory to arrive in, stays whole
    // in the buffer for the next read.
    if (error != boost::asio::error::timed_out &&
        error != boost::asio::error::no_memory) {
      readAhead.Take(into, size);
    }
    return Failure("read", error, deadline);
  }
  readAhead.Take(into, size);
  return Success();
}

std::int8_t SocketImpl::ReadInt8() { return ReadBigEndian<std::int8_t>(*this); }
std::int16_t SocketImpl::ReadInt16() {
  return ReadBigEndian<std::int16_t>(*this);
}
std::int32_t SocketImpl::ReadInt32() {
  return ReadBigEndian<std::int32_t>(*this);
}
std::int64_t SocketImpl::ReadInt64() {
  return ReadBigEndian<std::int64_t>(*this);
}
std::uint8_t SocketImpl::ReadUInt8() {
  return ReadBigEndian<std::uint8_t>(*this);
}
std::uint16_t SocketImpl::ReadUInt16() {
  return ReadBigEndian<std::uint16_t>(*this);
}
std::uint32_t SocketImpl::ReadUInt32() {
  return ReadBigEndian<std::uint32_t>(*this);
}
std::uint64_t SocketImpl::ReadUInt64() {
  return ReadBigEndian<std::uint64_t>(*this);
}

QZSockError SocketImpl::ReadInt8(std::int8_t& dest) {
  return ReadBigEndian(*this, dest);
}
QZSockError SocketImpl::ReadInt16(std::int16_t& dest) {
  return ReadBigEndian(*this, dest);
}
QZSockError SocketImpl::ReadInt32(std::int32_t& dest) {
  return ReadBigEndian(*this, dest);
}
QZSockError SocketImpl::ReadInt64(std::int64_t& dest) {
  return ReadBigEndian(*this, dest);
}
QZSockError SocketImpl::ReadUInt8(std::uint8_t& dest) {
  return ReadBigEndian(*this, dest);
}
QZSockError SocketImpl::ReadUInt16(std::uint16_t& dest) {
  return ReadBigEndian(*this, dest);
}
QZSockError SocketImpl::ReadUInt32(std::uint32_t& dest) {
  return ReadBigEndian(*this, dest);
}
QZSockError SocketImpl::ReadUInt64(std::uint64_t& dest) {
  return ReadBigEndian(*this, dest);
}

QZSockError SocketImpl::WriteFloat(float value) {
  return WriteBigEndian(*this, BitsOf<std::uint32_t>(value));
}
QZSockError SocketImpl::WriteDouble(double value) {
  return WriteBigEndian(*this, BitsOf<std::uint64_t>(value));
}
QZSockError SocketImpl::WriteBool(bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  return WriteBigEndian(*this, byte);
}

float SocketImpl::ReadFloat() {
  return ValueOf<float>(ReadBigEndian<std::uint32_t>(*this));
}
QZSockError SocketImpl::ReadFloat(float& dest) {
  return ReadBits<float, std::uint32_t>(*this, dest);
}
double SocketImpl::ReadDouble() {
  return ValueOf<double>(ReadBigEndian<std::uint64_t>(*this));
}
QZSockError SocketImpl::ReadDouble(double& dest) {
  return ReadBits<double, std::uint64_t>(*this, dest);
}
bool SocketImpl::ReadBool() { return ReadBigEndian<std::uint8_t>(*this) != 0; }
QZSockError SocketImpl::ReadBool(bool& dest) {
  std::uint8_t byte = 0;
  QZSockError result = ReadBigEndian(*this, byte);
  dest = byte != 0;
  return result;
}

// A length that failed to arrive announces nothing: the result is empty.
std::string SocketImpl::ReadString() {
  const Deadline deadline = CallDeadline();
  if (CheckStringLength(deadline) != QZSockOk) return std::string();
  std::uint64_t length = 0;
  if (ReadValue(&length, sizeof length, deadline) != QZSockOk) {
    return std::string();
  }
  length = boost::endian::big_to_native(length);
  std::string str;
  if (length > str.max_size()) throw std::length_error("velmor: string length");
  ReadGrowing(str, length, deadline);
  return str;
}

QZSockError SocketImpl::ReadString(std::string& dest) {
  const Deadline deadline = CallDeadline();
  const QZSockError limited = CheckStringLength(deadline);
  if (limited != QZSockOk) return limited;
  std::uint64_t length = 0;
  QZSockError res = ReadValue(&length, sizeof length, deadline);
  if (res != QZSockOk) return res;
  length = boost::endian::big_to_native(length);
  if (length > dest.max_size()) return QZSockTransferError;
  try {
    return ReadGrowing(dest, length, deadline);
  } catch (const std::bad_alloc&) {
    return QZSockTransferError;
  }
}

// The announced length comes from the peer, so the string grows only as
// bytes arrive: each step is at most what has already arrived (or the first
// step), and the bytes are read straight into the string. The destination
// starts empty (its capacity is reused), so after a failure everything past
// the received bytes is NUL, never the caller's earlier content.
QZSockError SocketImpl::ReadGrowing(std::string& dest, std::uint64_t length,
                                    const Deadline& deadline) {
  dest.clear();
  std::uint64_t received = 0;
  while (received < length) {
    const std::uint64_t step =
        std::min(length - received, std::max(kFirstStringStep, received));
    dest.resize(received + step);
    std::uint64_t moved = 0;
    QZSockError res = ReadInto(&dest[received], step, deadline, moved);
    if (res != QZSockOk) return res;
    received += step;
  }
  return Success();
}

// ---------------------------------------------------------------- limits

// The length is looked at where it stands in the read-ahead buffer and left
// there: a refused string leaves the stream in step, so the next
// ReadString refuses it again and ReadUInt64 tells its length.
QZSockError SocketImpl::CheckStringLength(const Deadline& deadline) noexcept {
  const std::uint64_t limit = maxStringLength.load(std::memory_order_relaxed);
  if (limit == 0) return Success();
  if (!Usable() || WaitPending()) return WhyUnreadable();
  std::uint64_t length = 0;
  while (readAhead.Available() < sizeof length) {
    boost::system::error_code error;
    Refill(deadline, error);
    if (error) return Failure("read", error, deadline);
  }
  std::memcpy(&length, readAhead.Data(), sizeof length);
  length = boost::endian::big_to_native(length);
  if (length <= limit) return Success();
  return QZSockError(QZSockAsioError,
                     "read: a string of " + std::to_string(length) +
                         " bytes is above the limit of " +
                         std::to_string(limit),
                     QZSockReason::LimitExceeded, 0);
}

QZSockError SocketImpl::SetMaxStringLength(std::uint64_t bytes) noexcept {
  maxStringLength.store(bytes, std::memory_order_relaxed);
  return Success();
}

// ---------------------------------------------------------------- options

QZSockError SocketImpl::SetKeepAlive(bool enabled, std::chrono::seconds idle,
                                     std::chrono::seconds interval) noexcept {
  if (!socket.is_open()) return WhyUnusable("set_option");
  const char* refused = nullptr;
  const boost::system::error_code error =
      net::SetKeepAlive(Handle(), enabled, idle, interval, refused);
  if (!error) return Success();
  return KeepAliveFailure(error, refused, idle, interval);
}

QZSockError SocketImpl::SetReceiveBufferSize(std::size_t bytes) noexcept {
  if (!socket.is_open()) return WhyUnusable("set_option");
  const boost::system::error_code error =
      SetBufferSize(Handle(), BufferSide::Receive, bytes);
  return error ? AsioError("set_option", error) : Success();
}

QZSockError SocketImpl::SetSendBufferSize(std::size_t bytes) noexcept {
  if (!socket.is_open()) return WhyUnusable("set_option");
  const boost::system::error_code error =
      SetBufferSize(Handle(), BufferSide::Send, bytes);
  return error ? AsioError("set_option", error) : Success();
}

std::string SocketImpl::LocalAddress() const {
  boost::system::error_code error;
  const auto endpoint = socket.local_endpoint(error);
  if (error) return std::string();
  return AddressText(endpoint.address());
}

std::string SocketImpl::PeerCertificateName() const {
  return transport->PeerCertificateName();
}

std::string SocketImpl::TlsVersion() const { return transport->TlsVersion(); }

std::string SocketImpl::TlsCipher() const { return transport->TlsCipher(); }

NativeSocket SocketImpl::NativeHandle() const noexcept {
  if (!socket.is_open()) return kInvalidNativeSocket;
  return static_cast<NativeSocket>(Handle());
}

void DeliverSocket(const boost::system::error_code& error,
                   boost::asio::ip::tcp::socket&& stream,
                   std::shared_ptr<boost::asio::io_context> context,
                   const SocketCallback& callback) noexcept {
  if (error) {
    callback(nullptr, AsioError(error));
    return;
  }
  callback(new SocketImpl(std::move(context), std::move(stream)), QZSockOk);
}

void DeliverSocket(const boost::system::error_code& error,
                   boost::asio::ip::tcp::socket&& stream,
                   const SocketCallback& callback) noexcept {
  DeliverSocket(error, std::move(stream), nullptr, callback);
}

}  // namespace net
}  // namespace qz
