#ifndef VELMOR_SRC_SOCKET_IMPL_HPP
#define VELMOR_SRC_SOCKET_IMPL_HPP

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "deadline.hpp"
#include "read_ahead.hpp"
#include "read_waiter.hpp"
#include "stream_io.hpp"
#include "transport.hpp"
#include "write_buffer.hpp"
#include "write_lock.hpp"

namespace qz {
namespace net {

class SocketRegistry;

// The one VELMORSocket: a connected TCP stream with a read-ahead buffer,
// optional write coalescing, a time-out for each call and a Shutdown that
// any thread may call.
//
// Threads: one thread may read while another writes. The write side (the
// coalescing buffer and every send) is guarded by writeMutex, whose wait
// counts in the call's time-out; the read side belongs to the one reading
// thread. What Shutdown and SetTimeout touch is atomic (or the descriptor
// itself), so they may run beside both and beside each other.
//
// A read that waits for the network counts itself in readersWaiting for
// as long as it waits; a writer that finds it non-zero sends at once
// instead of buffering, since the waiting read may wait for the answer to
// those very bytes. The writer sends only what the system takes without
// waiting: a blocking read with coalescing on waits a slice at a time and
// sends the rest itself between slices (it counts in readersSending too),
// so a write never waits on a peer that does not read. Both sides look
// under writeMutex, so one of them always sees the other.
class SocketImpl : public VELMORSocket {
 public:
  // Takes over a connected stream and turns Nagle's algorithm off: each
  // call (or each flush, with coalescing) must leave at once. `context` is
  // the io_context the stream belongs to; the socket keeps it alive, so it
  // may outlive the acceptor or connector that made it.
  SocketImpl(std::shared_ptr<boost::asio::io_context> context,
             boost::asio::ip::tcp::socket&& stream) noexcept;
  explicit SocketImpl(boost::asio::ip::tcp::socket&& stream) noexcept;
  // A socket of an acceptor or connector: it joins the maker's registry
  // (until it is deleted) and may wait for bytes on the maker's loop.
  SocketImpl(std::shared_ptr<SocketRegistry> maker,
             boost::asio::ip::tcp::socket&& stream) noexcept;
  // As above, with the transport the maker set up over the stream (a TLS
  // session whose handshake is done); null for plain TCP.
  SocketImpl(std::shared_ptr<SocketRegistry> maker,
             boost::asio::ip::tcp::socket&& stream,
             std::unique_ptr<Transport> transport) noexcept;
  ~SocketImpl() override;

  QZSockError Close() noexcept override;
  QZSockError Write(const void* data, std::uint64_t size) noexcept override;
  QZSockError WriteUInt64(std::uint64_t value) override;
  QZSockError WriteUInt32(std::uint32_t value) override;
  QZSockError WriteUInt16(std::uint16_t value) override;
  QZSockError WriteUInt8(std::uint8_t value) override;
  QZSockError WriteInt64(std::int64_t value) override;
  QZSockError WriteInt32(std::int32_t value) override;
  QZSockError WriteInt16(std::int16_t value) override;
  QZSockError WriteInt8(std::int8_t value) override;
  QZSockError WriteString(std::string text) override;
  QZSockError WriteString(const char* text) override;
  QZSockError Read(void* data, std::uint64_t size) noexcept override;
  QZSockError ReadSome(void* data, std::uint64_t size,
                       std::uint64_t& count) noexcept override;
  std::int8_t ReadInt8() override;
  QZSockError ReadInt8(std::int8_t& dest) override;
  std::int16_t ReadInt16() override;
  QZSockError ReadInt16(std::int16_t& dest) override;
  std::int32_t ReadInt32() override;
  QZSockError ReadInt32(std::int32_t& dest) override;
  std::int64_t ReadInt64() override;
  QZSockError ReadInt64(std::int64_t& dest) override;
  std::uint8_t ReadUInt8() override;
  QZSockError ReadUInt8(std::uint8_t& dest) override;
  std::uint16_t ReadUInt16() override;
  QZSockError ReadUInt16(std::uint16_t& dest) override;
  std::uint32_t ReadUInt32() override;
  QZSockError ReadUInt32(std::uint32_t& dest) override;
  std::uint64_t ReadUInt64() override;
  QZSockError ReadUInt64(std::uint64_t& dest) override;
  std::string ReadString() override;
  QZSockError ReadString(std::string& dest) override;

  QZSockError SetTimeout(std::chrono::milliseconds timeout) noexcept override;
  QZSockError Shutdown() noexcept override;
  // Shutdown in two steps, for ShutdownAll. Wake raises the flag, which
  // ends the blocked calls and the pending wait at once, and says whether
  // this call raised it; FinishShutdown then sends the write buffer (when
  // `flush`, within `flushBy`) and shuts the connection down.
  bool Wake() noexcept;
  QZSockError FinishShutdown(const Deadline& flushBy, bool flush) noexcept;
  QZSockError SetWriteBuffer(std::size_t bytes) noexcept override;
  QZSockError Flush() noexcept override;
  std::string PeerAddress() const override;
  unsigned short PeerPort() const noexcept override;
  unsigned short LocalPort() const noexcept override;
  QZSockError WriteFloat(float value) override;
  QZSockError WriteDouble(double value) override;
  QZSockError WriteBool(bool value) override;
  float ReadFloat() override;
  QZSockError ReadFloat(float& dest) override;
  double ReadDouble() override;
  QZSockError ReadDouble(double& dest) override;
  bool ReadBool() override;
  QZSockError ReadBool(bool& dest) override;
  QZSockError WriteString(std::string_view text) override;
  QZSockError SetMaxStringLength(std::uint64_t bytes) noexcept override;
  QZSockError SetKeepAlive(bool enabled, std::chrono::seconds idle,
                           std::chrono::seconds interval) noexcept override;
  QZSockError SetReceiveBufferSize(std::size_t bytes) noexcept override;
  QZSockError SetSendBufferSize(std::size_t bytes) noexcept override;
  std::string LocalAddress() const override;
  NativeSocket NativeHandle() const noexcept override;
  QZSockError WaitReadableAsync(std::size_t bytes,
                                ReadyCallback callback) noexcept override;
  std::future<QZSockError> WaitReadableAsync(std::size_t bytes) override;
  std::string PeerCertificateName() const override;
  std::string TlsVersion() const override;
  std::string TlsCipher() const override;

  // What the socket's ReadWaiter works with (see socket_wait.cpp).
  const std::shared_ptr<ReadWaiter>& Waiter() const noexcept { return waiter; }
  boost::asio::ip::tcp::socket& Stream() noexcept { return socket; }
  // The maker's io_context, whose own executor posts without a heap block.
  boost::asio::io_context& Loop() noexcept { return *context; }
  std::size_t Buffered() const noexcept { return readAhead.Available(); }
  // Bytes already inside the transport (under TLS): a wait takes them
  // before it waits for the descriptor.
  bool TransportHoldsInput() const noexcept { return transport->HoldsInput(); }
  // One receive that never waits, into a read-ahead buffer with room for
  // `wanted` bytes; `complete` once that many stand there.
  boost::system::error_code TakeIn(std::size_t wanted, bool& complete) noexcept;
  QZSockError WaitFailure(const boost::system::error_code& error) const;
  // The pending wait has ended (its callback is about to run).
  void WaitEnded() noexcept;

  // What the typed forms are built on (public for the byte-order helpers).
  // Sends pieces back to back, as one transfer or into the write buffer.
  QZSockError WritePieces(const Piece* pieces, int count) noexcept;
  // The fast paths of every typed value, with a copy of fixed size: a
  // value the read-ahead buffer already holds whole, and a value that fits
  // in the write buffer. Each returns false where the general path must
  // decide.
  template <std::size_t Size>
  bool TakeBuffered(void* into) noexcept {
    // A pending wait owns the buffer: it is not even looked at.
    if (WaitPending() || readAhead.Available() < Size || !Usable()) {
      return false;
    }
    std::memcpy(into, readAhead.Data(), Size);
    readAhead.Consume(Size);
    return true;
  }
  template <std::size_t Size>
  bool BufferValue(const void* bytes) noexcept {
    if (!coalescing.load(std::memory_order_relaxed)) return false;
    // A lock that is taken, or a reader that waits for the network, is
    // the general path's to handle, within the call's time-out.
    if (!writeMutex.try_lock()) return false;
    std::lock_guard<WriteLock> lock(writeMutex, std::adopt_lock);
    if (readersWaiting.load() != 0 || !unsent.HasRoom(Size) || !Usable()) {
      return false;
    }
    unsent.Append(bytes, Size);
    return true;
  }
  // Reads a value whole: on a time-out nothing is consumed; on another
  // failure the bytes that arrived stand first in `into`, the rest is zero.
  QZSockError ReadValue(void* into, std::size_t size,
                        const Deadline& deadline) noexcept;
  Deadline CallDeadline() const noexcept {
    return Deadline::MatchingSystemTimeout(
        timeout.load(std::memory_order_relaxed));
  }

 private:
  bool Usable() const noexcept {
    return !shutDown.load(std::memory_order_relaxed) &&
           !writeFailed.load(std::memory_order_relaxed) && socket.is_open();
  }
  // Why no transfer may start: closed, shut down, or a deferred send failed.
  QZSockError WhyUnusable(const char* step) const;
  // A result for a failure of `step`: canceled once Shutdown has run, the
  // deferred send's failure once one has failed.
  QZSockError Failure(const char* step,
                      const boost::system::error_code& error) const;
  // As above; a time-out names what did not happen within the bound that
  // `deadline` was made from.
  QZSockError Failure(const char* step, const boost::system::error_code& error,
                      const Deadline& deadline) const;
  StreamHandle Handle() const noexcept;
  // While a WaitReadableAsync is pending, its loop owns the read side.
  bool WaitPending() const noexcept { return waiter && waiter->Pending(); }
  // Why a read may not start: as WhyUnusable, or a pending wait.
  QZSockError WhyUnreadable() const;
  void JoinMaker(std::shared_ptr<SocketRegistry> registry) noexcept;
  void LeaveMaker() noexcept;
  // Closes the descriptor between two of ShutdownAll's visits, never under
  // one.
  void CloseStream(boost::system::error_code& error) noexcept;

  // Read side.
  QZSockError ReadInto(char* into, std::uint64_t size, const Deadline& deadline,
                       std::uint64_t& received) noexcept;
  std::size_t Refill(const Deadline& deadline,
                     boost::system::error_code& error) noexcept;
  std::size_t Receive(void* into, std::size_t size, const Deadline& deadline,
                      boost::system::error_code& error) noexcept;
  bool SendBeforeWait(boost::system::error_code& error) noexcept;
  QZSockError ReadGrowing(std::string& dest, std::uint64_t length,
                          const Deadline& deadline);
  // With a string limit set: waits for the next string's length and fails
  // when it is above the limit, leaving the length unread.
  QZSockError CheckStringLength(const Deadline& deadline) noexcept;
  QZSockError WriteFramed(const char* text, std::uint64_t length);

  // Write side; the caller holds writeMutex.
  // Sends the write buffer and what the transport holds; `canceled` ends
  // it (Shutdown's own flush passes a flag that nothing raises).
  boost::system::error_code SendUnsent(
      const Deadline& deadline, const std::atomic<bool>& canceled) noexcept;
  boost::system::error_code SendUnsent(const Deadline& deadline) noexcept {
    return SendUnsent(deadline, shutDown);
  }
  QZSockError FlushLocked(const Deadline& deadline,
                          const char* step = "write") noexcept;
  QZSockError SendIfAwaited(const Deadline& deadline) noexcept;
  QZSockError FlushOnShutdown(const Deadline& flushBy) noexcept;
  QZSockError CoalesceLocked(const Piece* pieces, int count,
                             const Deadline& deadline) noexcept;
  void RecordWriteFailure(const boost::system::error_code& error) noexcept;
  // Under TLS: the close_notify, within the close's own bound.
  void EndSending(const Deadline& deadline) noexcept;

  // Declared first, destroyed last: the stream below belongs to it.
  std::shared_ptr<boost::asio::io_context> context;
  boost::asio::ip::tcp::socket socket;
  std::shared_ptr<SocketRegistry> maker;
  std::shared_ptr<ReadWaiter> waiter;
  // What carries the bytes: the shared plain transport, or ownTransport.
  std::unique_ptr<Transport> ownTransport;
  Transport* transport;
  ReadAhead readAhead;
  std::atomic<std::chrono::milliseconds> timeout{std::chrono::milliseconds(0)};
  // The descriptor's own receive and send time-outs (zero: none), which
  // only ever go down: a call that read the time-out may be about to block
  // in the system under it, so the descriptor must never allow longer than
  // any time-out a call may still hold. SetTimeout calls overlap, so they
  // take turns under timeoutMutex.
  std::mutex timeoutMutex;
  std::chrono::milliseconds systemTimeout{0};

  WriteLock writeMutex;
  WriteBuffer unsent;
  // Readers look at these without the lock.
  std::atomic<bool> coalescing{false};
  std::atomic<int> readersWaiting{0};
  std::atomic<int> readersSending{0};
  std::atomic<bool> writeFailed{false};
  std::unique_ptr<QZSockError> writeFailure;  // set once, under writeMutex

  std::atomic<bool> shutDown{false};
  std::atomic<std::uint64_t> maxStringLength{0};  // 0: no limit
};

// Hands the outcome of an asynchronous accept or connect to `callback`: a
// new socket with QZSockOk, or a null pointer with the failure's text.
void DeliverSocket(const boost::system::error_code& error,
                   boost::asio::ip::tcp::socket&& stream,
                   std::shared_ptr<boost::asio::io_context> context,
                   const SocketCallback& callback) noexcept;
void DeliverSocket(const boost::system::error_code& error,
                   boost::asio::ip::tcp::socket&& stream,
                   const SocketCallback& callback) noexcept;

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_SOCKET_IMPL_HPP
