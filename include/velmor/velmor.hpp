// velmor: blocking TCP transfer of bytes, big-endian integers and
// length-prefixed strings, with sockets obtained by accepting or connecting.
// The overview (a typical exchange, ownership, threads) is in the @file
// comment below; `make docs` builds the API reference from these comments.

#ifndef VELMOR_VELMOR_HPP
#define VELMOR_VELMOR_HPP

// An older standard stops here, with this message alone: the rest of the
// header is left out, so no error about std::string_view follows it.
#if defined(_MSVC_LANG) && _MSVC_LANG < 201703L
#error "velmor needs C++17: compile with /std:c++17 or later"
#elif !defined(_MSVC_LANG) && defined(__cplusplus) && __cplusplus < 201703L
#error "velmor needs C++17: compile with -std=c++17 or later"
#else

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>

/// @brief The library's version, as the CMake package and pkg-config give it.
#define VELMOR_VERSION_MAJOR 0
/// @brief See VELMOR_VERSION_MAJOR.
#define VELMOR_VERSION_MINOR 2
/// @brief See VELMOR_VERSION_MAJOR.
#define VELMOR_VERSION_PATCH 0
/// @brief The version as one text, "major.minor.patch".
#define VELMOR_VERSION "0.2.0"

/// @file velmor.hpp
/// @brief The whole public interface of velmor.
///
/// Everything lives in namespace qz::net:
///
/// - VELMORAcceptor listens on one port, on every IPv4 interface or on one
///   local address (IPv6 included), and hands out one VELMORSocket per
///   accepted connection;
/// - VELMORConnector keeps a target (host and service), resolves it and
///   connects to the first address that accepts;
/// - VELMORSocket is a connected stream: raw bytes, integers of 1, 2, 4 and
///   8 bytes in big-endian order, strings framed by a 64-bit big-endian
///   length;
/// - QZSockError is the one result type of every operation that can fail;
/// - SocketReadable and SocketWritable are bases for application types that
///   read or write themselves.
///
/// A typical exchange (the value forms of the reads report no failure; see
/// VELMORSocket):
/// @code
/// // server
/// qz::net::VELMORAcceptor acceptor;
/// acceptor.OnCreate(7000);
/// std::unique_ptr<qz::net::VELMORSocket> sock(acceptor.Listen());
/// std::string text = sock->ReadString();    // "abc"
/// std::int32_t value = sock->ReadInt32();   // -2
///
/// // client
/// qz::net::VELMORConnector connector;
/// connector.OnCreate("localhost", 7000);
/// std::unique_ptr<qz::net::VELMORSocket> sock(connector.Connect());
/// sock->WriteString("abc");   // 00 00 00 00 00 00 00 03 61 62 63
/// sock->WriteInt32(-2);       // ff ff ff fe
/// @endcode
///
/// @par Ownership and lifetime
/// The application owns every socket it receives and releases it with
/// `delete` (or a `std::unique_ptr`). A socket keeps alive what it needs, so
/// it may outlive the acceptor or connector that made it: every operation,
/// Shutdown, Close and `delete` keep working after its maker is destroyed.
/// Copies of an acceptor or connector share one object, which the last copy
/// ends: it wakes the library's tasks still waiting for it, releases pending
/// callbacks without calling them and closes the listener, so that its port
/// can be bound again at once (on Windows, see VELMORAcceptor::OnCreate for
/// connections that linger). A callback may keep a copy of its own
/// acceptor or connector (to start the next call); that copy, and so the
/// object, lives until OnDestroy releases the pending callbacks.
///
/// @par Threads
/// Blocking operations run on the calling thread. A blocking Listen or
/// Connect (and the task of a future form) ends at the time-out set with
/// SetTimeout, if any, and within 100 ms of OnDestroy on any other thread,
/// or of the last copy of its object going; VELMORSocket::Shutdown does the
/// same for a socket's calls. The callback forms of
/// VELMORAcceptor::ListenAsync and VELMORConnector::ConnectAsync, and
/// VELMORSocket::WaitReadableAsync, call their callback on the event loop of
/// the acceptor or connector that made the call or the socket (one thread
/// by default, SetThreads for more, started at its first callback-form
/// call). One thread may read a socket while another writes it, and some
/// calls may overlap any other (VELMORSocket lists them); beyond that a
/// socket or facade shared between threads needs the application's own
/// lock, except that OnCreate, OnDestroy and the callback forms of an
/// acceptor or connector may be called from any thread, its callbacks
/// included.

/// @brief Marks the classes that the shared library exports (and, on
/// Windows, that applications import).
#if defined(_WIN32)
#if defined(VELMOR_BUILDING)
#define VELMOR_API __declspec(dllexport)
#else
#define VELMOR_API __declspec(dllimport)
#endif
#else
#define VELMOR_API __attribute__((visibility("default")))
#endif

/// @brief The product namespace.
namespace qz {
/// @brief Networking: results, sockets, acceptor and connector.
namespace net {

/// @brief One entry of the fixed result table: a number and its description.
///
/// Results are recognised by `code` alone; the address of a record and its
/// `text` pointer carry no meaning for comparison.
struct QZSockErrorCode {
  std::int32_t code;  ///< The result number.
  const char* text;   ///< Fixed description with static lifetime.

  /// @brief The fixed description of this result.
  constexpr const char* Text() const noexcept { return text; }

  /// @brief True when the two records carry different numbers.
  constexpr bool operator!=(const QZSockErrorCode& other) const noexcept {
    return code != other.code;
  }
  /// @brief True when the two records carry the same number.
  constexpr bool operator==(const QZSockErrorCode& other) const noexcept {
    return code == other.code;
  }
};

/// @brief Success. Text "ok".
constexpr QZSockErrorCode QZSockOk{0, "ok"};
/// @brief A transfer moved fewer bytes than asked for without an error
/// from the network library. Text "Could not transfer all data".
constexpr QZSockErrorCode QZSockTransferError{1, "Could not transfer all data"};
/// @brief The network library reported a failure; the result's message is
/// that library's own text. Text "Boost::asio error".
constexpr QZSockErrorCode QZSockAsioError{2, "Boost::asio error"};

/// @brief Why an operation failed, in terms a program can act on. The same
/// on every platform: a reset is ConnectionReset on Linux and on Windows.
enum class QZSockReason : std::int32_t {
  None,               ///< Success.
  EndOfStream,        ///< The peer ended the stream (TLS: with close_notify).
  ConnectionReset,    ///< The peer or the network broke the connection.
  ConnectionRefused,  ///< Nothing accepted at the target address.
  HostNotFound,       ///< The name could not be resolved.
  TimedOut,           ///< A time-out set with SetTimeout expired.
  Canceled,      ///< Shutdown, OnDestroy or the end of the object cut it short.
  AddressInUse,  ///< The local port is taken.
  Other,         ///< Anything else; the message says what.
  /// The name server could not be reached or answered "try again later":
  /// the name may exist, so a retry may succeed (HostNotFound: it does not).
  LookupUnavailable,
  /// A limit set by the program was exceeded (SetMaxStringLength).
  LimitExceeded,
  /// TLS failed: no shared version or cipher, a plaintext peer, a bad
  /// record, or a peer that cut the stream without close_notify. The
  /// message is the TLS library's.
  TlsFailure,
  /// The peer's certificate failed verification: untrusted, expired, for
  /// another name, or missing where one is required. The message is the
  /// TLS library's.
  CertificateRejected
};

/// @brief The enumerator's own name ("EndOfStream", "TimedOut", ...), for
/// logs; "Unknown" for a value outside the enumeration.
VELMOR_API const char* QZSockReasonName(QZSockReason reason) noexcept;

/// @brief A socket's descriptor as the system knows it: a SOCKET on Windows,
/// a file descriptor elsewhere. For options velmor does not cover.
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

/// @brief The value NativeHandle() gives for a closed socket.
#if defined(_WIN32)
constexpr NativeSocket kInvalidNativeSocket = ~std::uintptr_t(0);
#else
constexpr NativeSocket kInvalidNativeSocket = -1;
#endif

/// @brief The result of every operation that can fail, and the one exception
/// type the library throws (only VELMORAcceptor::Listen throws it).
///
/// `what()` is the message: the code's own text for QZSockOk and
/// QZSockTransferError, the network library's text for QZSockAsioError
/// (for instance "read: End of file [asio.misc:2]" or "connect to
/// 127.0.0.1:5: Connection refused [system:111]"). Test a result with
/// `if (err != QZSockOk)`; the comparison looks at the number only, never at
/// the message.
///
/// Beyond the number, Reason() says why in terms a program can act on (end
/// of stream, reset, time-out...) and SystemCode() gives the operating
/// system's or resolver's own number.
///
/// A result is a plain value: it holds no shared state, so results may be
/// made, copied and compared on any thread, and passed between modules.
class QZSockError : public std::runtime_error {
 public:
  /// @brief A result whose message is the record's own text; its reason is
  /// None for QZSockOk and Other otherwise.
  QZSockError(const QZSockErrorCode& code)  // NOLINT: implicit on purpose
      : std::runtime_error(std::string()),
        errorCode(code),
        reason(DefaultReason(code)) {}

  /// @brief A result with a message of its own; the record's text stays
  /// available through CodeText().
  QZSockError(const QZSockErrorCode& code, std::string message)
      : std::runtime_error(message),
        errorCode(code),
        reason(DefaultReason(code)),
        ownMessage(true) {}

  /// @brief A result with a message, a reason and a system number.
  QZSockError(const QZSockErrorCode& code, std::string message,
              QZSockReason why, int systemCode)
      : std::runtime_error(message),
        errorCode(code),
        reason(why),
        systemNumber(systemCode),
        ownMessage(true) {}

  /// @brief The message: the record's text, or the message given.
  const char* what() const noexcept override {
    return ownMessage ? std::runtime_error::what() : errorCode.text;
  }

  // Moving copies: a moved-from result keeps its message and code, as the
  // runtime of some platforms would otherwise empty it. Copying the message
  // never throws (std::runtime_error's copy is noexcept).

  /// @brief A copy with the same message and code.
  QZSockError(const QZSockError&) = default;
  /// @brief A copy with the same message and code; `other` keeps both.
  QZSockError(QZSockError&& other) noexcept : QZSockError(other) {}
  /// @brief Takes the message and code of the source.
  /// @return `*this`.
  QZSockError& operator=(const QZSockError&) = default;
  /// @brief Takes the message and code of `other`, which keeps both.
  /// @return `*this`.
  QZSockError& operator=(QZSockError&& other) noexcept { return *this = other; }

  /// @brief True when this result's number differs from the record's.
  bool operator!=(const QZSockErrorCode& other) const noexcept {
    return errorCode != other;
  }
  /// @brief True when this result's number equals the record's.
  bool operator==(const QZSockErrorCode& other) const noexcept {
    return errorCode == other;
  }

  /// @brief The result number: 0, 1 or 2.
  std::int32_t Code() const noexcept { return errorCode.code; }
  /// @brief The fixed description of the result number (not the message).
  const char* CodeText() const noexcept { return errorCode.text; }
  /// @brief The record this result was made from.
  const QZSockErrorCode& ErrorCode() const noexcept { return errorCode; }
  /// @brief Why the operation failed; None for success.
  QZSockReason Reason() const noexcept { return reason; }
  /// @brief The operating system's or resolver's number for the failure:
  /// errno or WSAGetLastError, and for a failed name lookup getaddrinfo's
  /// code (EAI_NONAME, EAI_AGAIN...; on Windows these are the Winsock
  /// numbers WSAHOST_NOT_FOUND, WSATRY_AGAIN...); 0 when there is none.
  int SystemCode() const noexcept { return systemNumber; }

 private:
  static QZSockReason DefaultReason(const QZSockErrorCode& code) noexcept {
    return code.code == 0 ? QZSockReason::None : QZSockReason::Other;
  }

  // A result made from a record alone keeps its text in the record, so
  // that copying one (every successful transfer returns one) shares no
  // counted string between threads.
  QZSockErrorCode errorCode;
  QZSockReason reason;
  int systemNumber = 0;
  bool ownMessage = false;
};

/// @brief Receives the outcome of VELMORSocket::WaitReadableAsync: QZSockOk
/// when the bytes asked for have arrived, or the failure that ended the wait.
using ReadyCallback = std::function<void(QZSockError)>;

/// @brief A connected TCP stream with blocking transfers.
///
/// Sockets come from VELMORAcceptor and VELMORConnector; the caller owns each
/// one and releases it with `delete` (or a `std::unique_ptr`), which closes
/// the stream if it is still open. A socket keeps alive what it needs, so it
/// may outlive the acceptor or connector that made it. Every socket handed
/// out has TCP_NODELAY set, so small values go out at once.
///
/// Every operation blocks the calling thread until its transfer is complete
/// or has failed, or until the time-out set with SetTimeout passes (there is
/// none by default); Shutdown, called from another thread, wakes every
/// blocked call. No signal is raised: a write to a peer that has gone
/// returns QZSockAsioError instead of SIGPIPE. Urgent (out-of-band) data is
/// never read: the system keeps a peer's urgent byte out of the stream, and
/// no call wakes for it.
///
/// By default each write is its own transfer; SetWriteBuffer gathers writes
/// and sends them together. Either way the peer sees exactly the bytes of
/// the calls, back to back. Reads take whatever has arrived into a small
/// read-ahead buffer, which grows with the traffic, and serve values from
/// it; a read never waits for more bytes than it needs.
///
/// Threads: the calls on one socket fall into four groups.
/// - Reads: Read, ReadSome, every typed and string read, and
///   WaitReadableAsync until its callback runs.
/// - Writes: Write, every typed and string write, Flush and SetWriteBuffer.
/// - Any thread, beside any call of the first two groups and beside each
///   other: Shutdown, SetTimeout, SetMaxStringLength, SetKeepAlive,
///   SetReceiveBufferSize, SetSendBufferSize, PeerAddress, PeerPort,
///   LocalPort, LocalAddress and NativeHandle.
/// - Alone: Close and `delete` must not overlap any other call.
///
/// One thread may read while another writes (full duplex). Two reads, or
/// two writes, are not serialised: threads that both read (or both write)
/// need the caller's own lock around whole values and strings.
///
/// Wire format (all integers big-endian, two's complement when signed):
///
/// | Operations                 | Bytes | Encoding                        |
/// |----------------------------|-------|---------------------------------|
/// | Write/ReadInt8, UInt8      | 1     | the byte                        |
/// | Write/ReadInt16, UInt16    | 2     | big-endian                      |
/// | Write/ReadInt32, UInt32    | 4     | big-endian                      |
/// | Write/ReadInt64, UInt64    | 8     | big-endian                      |
/// | Write/ReadFloat            | 4     | IEEE 754 binary32, big-endian   |
/// | Write/ReadDouble           | 8     | IEEE 754 binary64, big-endian   |
/// | Write/ReadBool             | 1     | 1 or 0; any non-zero is true    |
/// | WriteString/ReadString     | 8 + n | n as UInt64, then the n bytes   |
///
/// Results: QZSockOk on success; QZSockAsioError with the network library's
/// text when the stream fails (end of stream, reset, closed socket);
/// QZSockTransferError when fewer bytes moved without an error.
class VELMOR_API VELMORSocket {
 public:
  /// @brief Copies the interface part, which holds no data; for derived
  /// classes only (sockets themselves are not copied).
  VELMORSocket(const VELMORSocket&);
  /// @brief Moves the interface part, which holds no data; for derived
  /// classes only.
  VELMORSocket(VELMORSocket&&) noexcept;
  /// @brief Assigns the interface part, which holds no data; for derived
  /// classes only.
  /// @return `*this`.
  VELMORSocket& operator=(const VELMORSocket&);
  /// @brief Move-assigns the interface part, which holds no data; for
  /// derived classes only.
  /// @return `*this`.
  VELMORSocket& operator=(VELMORSocket&&) noexcept;

  /// @brief Closes the stream; the object stays allocated (release it with
  /// `delete`). What a write buffer holds (SetWriteBuffer) is sent first,
  /// then, over TLS, close_notify; no TCP shutdown is sent: the peer sees
  /// the end of the stream. Over TLS the stream then ends in order, so that
  /// no byte is lost to a reset: the sending side is shut, and what the
  /// peer still sends (session tickets, its close_notify) is read and
  /// discarded until the peer ends its side, within the time-out, or 1 s
  /// when none is set; inside a callback on a loop thread it does not wait
  /// for the peer (the loop serves other sockets) and only discards what
  /// has arrived. Transfers of at least one byte then fail with
  /// QZSockAsioError.
  /// @return QZSockOk, also when the stream was already closed (over TLS:
  /// the peer can read every byte written); the failure of sending the
  /// write buffer (or of an earlier deferred send); TimedOut over TLS when
  /// the bound passed before the peer ended its side (the peer may not get
  /// every byte); ConnectionReset over TLS when the peer reset the stream
  /// without its close_notify (what it had not read is lost); or
  /// QZSockAsioError if the system refuses to close it.
  virtual QZSockError Close() noexcept = 0;

  /// @brief Sends all `size` bytes at `data`, blocking until the system has
  /// taken them. With size 0 nothing is sent and `data` is not used.
  /// @return QZSockOk once every byte is sent; QZSockAsioError when the
  /// stream fails (reset or gone peer, closed socket), in which case a
  /// leading part may already be on the wire; QZSockTransferError when fewer
  /// bytes moved without an error.
  virtual QZSockError Write(const void* data, std::uint64_t size) noexcept = 0;

  /// @name Typed writes
  /// Each sends the value in big-endian order (most significant byte
  /// first, two's complement when signed) with one Write, and returns that
  /// Write's result: QZSockOk, QZSockAsioError or QZSockTransferError.
  /// @{

  /// @brief Sends `value` as 8 bytes, big-endian. @return As Write().
  virtual QZSockError WriteUInt64(std::uint64_t value) = 0;
  /// @brief Sends `value` as 4 bytes, big-endian. @return As Write().
  virtual QZSockError WriteUInt32(std::uint32_t value) = 0;
  /// @brief Sends `value` as 2 bytes, big-endian: 258 gives 01 02.
  /// @return As Write().
  virtual QZSockError WriteUInt16(std::uint16_t value) = 0;
  /// @brief Sends `value` as 1 byte. @return As Write().
  virtual QZSockError WriteUInt8(std::uint8_t value) = 0;
  /// @brief Sends `value` as 8 bytes, big-endian two's complement.
  /// @return As Write().
  virtual QZSockError WriteInt64(std::int64_t value) = 0;
  /// @brief Sends `value` as 4 bytes, big-endian two's complement: -2 gives
  /// ff ff ff fe. @return As Write().
  virtual QZSockError WriteInt32(std::int32_t value) = 0;
  /// @brief Sends `value` as 2 bytes, big-endian two's complement.
  /// @return As Write().
  virtual QZSockError WriteInt16(std::int16_t value) = 0;
  /// @brief Sends `value` as 1 byte, two's complement. @return As Write().
  virtual QZSockError WriteInt8(std::int8_t value) = 0;
  /// @}

  /// @brief Sends the string's length as UInt64, then all its characters,
  /// NUL characters included: "abc" goes out as 00 00 00 00 00 00 00 03
  /// 61 62 63.
  /// @return QZSockOk when both parts are sent; otherwise the failure of the
  /// part that failed, as Write() reports it. When the length fails, no
  /// character is sent.
  virtual QZSockError WriteString(std::string text) = 0;
  /// @brief Sends the characters before the first NUL, framed like the
  /// string form; the NUL itself is not sent.
  /// @return As the string form; for a null `text`, QZSockAsioError with
  /// reason QZSockReason::Other, and nothing is sent.
  virtual QZSockError WriteString(const char* text) = 0;

  /// @brief Receives exactly `size` bytes into `data`, blocking until they
  /// have all arrived. With size 0 it returns at once and `data` is not
  /// used. Bytes beyond `size` stay in the stream for the next call.
  /// @return QZSockOk once `size` bytes are in `data`; QZSockAsioError when
  /// the stream fails first (the end of the stream included), in which case
  /// the bytes that did arrive stand first in `data`; QZSockTransferError
  /// when fewer bytes moved without an error.
  virtual QZSockError Read(void* data, std::uint64_t size) noexcept = 0;

  /// @brief Waits for at least one byte and receives what is available, at
  /// most `size` (and at most 65536) bytes, storing the number in `count`.
  /// With size 0 it returns at once with count 0.
  /// @return QZSockOk with `count` at least 1 (0 only for size 0);
  /// QZSockAsioError when the stream fails, the end of the stream included,
  /// in which case `count` is left as it was.
  virtual QZSockError ReadSome(void* data, std::uint64_t size,
                               std::uint64_t& count) noexcept = 0;

  /// @name Typed reads
  /// Each receives the value's bytes with one Read and converts them from
  /// big-endian order. Signed and unsigned values of one width share their
  /// encoding: ff fe reads as -2 with ReadInt16 and as 65534 with ReadUInt16.
  ///
  /// The value forms report no failure: bytes that did not arrive count as
  /// zero, so a stream that has ended yields 0, and a 2-byte read that gets
  /// only the byte 01 yields 256. Use the out-parameter forms to tell a
  /// failure from a zero; they return Read()'s result (QZSockOk,
  /// QZSockAsioError or QZSockTransferError), and on failure their
  /// destination is unspecified.
  /// @{

  /// @brief Receives 1 byte, two's complement.
  /// @return The value; 0 when the stream fails.
  virtual std::int8_t ReadInt8() = 0;
  /// @brief Receives 1 byte, two's complement, into `dest`.
  /// @return As Read().
  virtual QZSockError ReadInt8(std::int8_t& dest) = 0;
  /// @brief Receives 2 bytes, big-endian two's complement.
  /// @return The value; missing bytes count as zero.
  virtual std::int16_t ReadInt16() = 0;
  /// @brief Receives 2 bytes, big-endian two's complement, into `dest`.
  /// @return As Read().
  virtual QZSockError ReadInt16(std::int16_t& dest) = 0;
  /// @brief Receives 4 bytes, big-endian two's complement.
  /// @return The value; missing bytes count as zero.
  virtual std::int32_t ReadInt32() = 0;
  /// @brief Receives 4 bytes, big-endian two's complement, into `dest`.
  /// @return As Read().
  virtual QZSockError ReadInt32(std::int32_t& dest) = 0;
  /// @brief Receives 8 bytes, big-endian two's complement.
  /// @return The value; missing bytes count as zero.
  virtual std::int64_t ReadInt64() = 0;
  /// @brief Receives 8 bytes, big-endian two's complement, into `dest`.
  /// @return As Read().
  virtual QZSockError ReadInt64(std::int64_t& dest) = 0;
  /// @brief Receives 1 byte.
  /// @return The value; 0 when the stream fails.
  virtual std::uint8_t ReadUInt8() = 0;
  /// @brief Receives 1 byte into `dest`.
  /// @return As Read().
  virtual QZSockError ReadUInt8(std::uint8_t& dest) = 0;
  /// @brief Receives 2 bytes, big-endian.
  /// @return The value; missing bytes count as zero.
  virtual std::uint16_t ReadUInt16() = 0;
  /// @brief Receives 2 bytes, big-endian, into `dest`.
  /// @return As Read().
  virtual QZSockError ReadUInt16(std::uint16_t& dest) = 0;
  /// @brief Receives 4 bytes, big-endian.
  /// @return The value; missing bytes count as zero.
  virtual std::uint32_t ReadUInt32() = 0;
  /// @brief Receives 4 bytes, big-endian, into `dest`.
  /// @return As Read().
  virtual QZSockError ReadUInt32(std::uint32_t& dest) = 0;
  /// @brief Receives 8 bytes, big-endian.
  /// @return The value; missing bytes count as zero.
  virtual std::uint64_t ReadUInt64() = 0;
  /// @brief Receives 8 bytes, big-endian, into `dest`.
  /// @return As Read().
  virtual QZSockError ReadUInt64(std::uint64_t& dest) = 0;
  /// @}

  /// @brief Receives a length-framed string.
  ///
  /// Memory grows with the bytes that actually arrive, never ahead of them
  /// by more than the bytes already received (at least 64 KiB), so a peer
  /// cannot make the library reserve memory it has not sent. When the stream
  /// fails the string holds the bytes that arrived followed by NUL
  /// characters up to the announced length or up to the memory already
  /// grown, whichever is smaller: a length of 5 followed by "ab" and the
  /// end of the stream gives "ab" and three NUL characters. When the stream
  /// has ended before the string, the result is empty.
  /// @return The characters.
  /// @throws std::length_error when the announced length is more than any
  /// string can hold.
  /// @throws std::bad_alloc when memory runs out while the string grows.
  /// This is the only operation of a socket that lets an exception out.
  virtual std::string ReadString() = 0;

  /// @brief Receives a length-framed string into `dest`; never throws.
  ///
  /// When the length itself fails to arrive, `dest` is untouched. When the
  /// characters fail, the result is that failure and `dest` holds what
  /// arrived as the value form describes. When the announced length cannot
  /// be held (beyond `dest.max_size()`, or memory runs out while it grows)
  /// the result is QZSockTransferError and the rest of that string is not
  /// read.
  /// @return QZSockOk with the string in `dest`; QZSockAsioError (or
  /// QZSockTransferError) from the failed Read(); QZSockTransferError for a
  /// length that cannot be held.
  virtual QZSockError ReadString(std::string& dest) = 0;

  /// @brief Closes the stream if it is still open and frees the socket,
  /// after a best-effort send of what a write buffer still holds: as far as
  /// the system takes it within 1 s (or the time-out, if shorter), never
  /// longer. Over TLS the stream ends in order as Close ends it, within the
  /// same bound. A socket may outlive the acceptor or connector that made
  /// it.
  virtual ~VELMORSocket();

  /// @name Time-outs, wake-ups and write coalescing
  /// Additions to the operations above; the base class gives each a
  /// default, so an application's own VELMORSocket still compiles.
  /// @{

  /// @brief Bounds every later blocking call on this socket, each call as a
  /// whole, from the moment it starts (a write's wait for another thread's
  /// write included); zero (the default) means no bound. A negative time-out
  /// also means no bound, and one too large for the clock (such as
  /// `std::chrono::milliseconds::max()`) means none in practice. A call
  /// already running keeps the time-out it started with.
  ///
  /// On expiry the call returns QZSockAsioError with reason
  /// QZSockReason::TimedOut (value forms return what they return for any
  /// failure), whose message names the operation and the bound: "read: no
  /// data within the 2000 ms time-out [system:110]", "write: the peer did
  /// not take all the data within ...", "flush: ...", "wait: ..."; the
  /// system's number for a time-out stays in SystemCode(). A read that expires
  /// before any byte of its value arrived consumes nothing, so the wait can
  /// simply be retried. An integer read and the length of a string consume
  /// nothing on expiry even when part of the value had arrived: the next read
  /// gets the same value whole. A Read, a string's characters or a write that
  /// expires part-way reports the time-out, and what moved stays moved (Read
  /// leaves it in `data`): the stream may then be cut in the middle of a value.
  /// @return QZSockOk; the base class returns QZSockAsioError (not
  /// supported).
  virtual QZSockError SetTimeout(std::chrono::milliseconds timeout) noexcept;

  /// @brief Ends the stream in both directions; may be called from any
  /// thread while others are blocked in calls on this socket.
  ///
  /// Within 100 ms every blocked call returns QZSockAsioError with reason
  /// QZSockReason::Canceled, a time-out set or not; every later transfer
  /// fails at once the same way, even a read of bytes that had already
  /// arrived; the peer sees the end of the stream. The blocked calls are
  /// woken first; then what a write buffer holds goes out, as far as the
  /// system takes it within 50 ms (or the time-out, if shorter), a write in
  /// progress on another thread included: a writer that has not let go of
  /// the buffer by then keeps its bytes. Shutdown itself never blocks longer.
  /// Calling it again is harmless. Close and `delete` stay single-threaded:
  /// call them once the other threads have returned from their calls.
  /// @return QZSockOk (always, when called again); the failure of sending
  /// the write buffer (reason QZSockReason::TimedOut when the system did
  /// not take it all in time); QZSockAsioError on a closed socket; the base
  /// class returns QZSockAsioError (not supported).
  virtual QZSockError Shutdown() noexcept;

  /// @brief Turns write coalescing on with a buffer of `bytes`, or off with
  /// zero (the default: each call is its own transfer).
  ///
  /// With coalescing on, writes are copied into the buffer and return
  /// QZSockOk; the buffer goes out when the next write would not fit, on
  /// Flush, before any read on this socket has to wait for the network (so
  /// a request/response exchange needs no Flush), at once while a read on
  /// another thread waits for the network (so a full-duplex exchange needs
  /// no Flush either), on Shutdown and Close,
  /// and best-effort on `delete`. A write larger than the buffer goes out
  /// directly after what is buffered. The bytes on the wire are the same as
  /// without coalescing. A failed deferred send is reported by the next call
  /// on the socket (a write, Flush, a read or Close), and every later
  /// transfer then fails. Turning coalescing off (or resizing) sends what is
  /// buffered first. One thread may read while another writes: the send
  /// before a read waits does not race the writer.
  /// @return QZSockOk, or the failure of sending what was buffered; the
  /// base class returns QZSockAsioError (not supported) for a non-zero size.
  virtual QZSockError SetWriteBuffer(std::size_t bytes) noexcept;

  /// @brief Sends what the write buffer holds.
  /// @return QZSockOk, or the failure of that send (or of an earlier
  /// deferred one); the base class returns QZSockOk.
  virtual QZSockError Flush() noexcept;
  /// @}

  /// @name Endpoints
  /// @{

  /// @brief The peer's numeric address, "127.0.0.1" or "::1" for instance;
  /// "" for a closed socket (and in the base class).
  virtual std::string PeerAddress() const;
  /// @brief The peer's port; 0 for a closed socket (and in the base class).
  virtual unsigned short PeerPort() const noexcept;
  /// @brief This end's port; 0 for a closed socket (and in the base class).
  virtual unsigned short LocalPort() const noexcept;
  /// @}

  /// @name Floating-point and boolean values, string views
  /// The base class builds these on Write and Read, so every VELMORSocket
  /// has them. Floating-point values travel as their IEEE 754 bits,
  /// big-endian (the bytes of Java's writeFloat and writeDouble); a bool is
  /// one byte, 1 or 0, and any non-zero byte reads as true. Value forms and
  /// out forms behave as the integer reads do.
  /// @{

  /// @brief Sends `value` as 4 bytes (binary32), big-endian.
  /// @return As Write().
  virtual QZSockError WriteFloat(float value);
  /// @brief Sends `value` as 8 bytes (binary64), big-endian.
  /// @return As Write().
  virtual QZSockError WriteDouble(double value);
  /// @brief Sends `value` as one byte, 1 or 0. @return As Write().
  virtual QZSockError WriteBool(bool value);
  /// @brief Receives a binary32. @return The value; missing bytes count as
  /// zero.
  virtual float ReadFloat();
  /// @brief Receives a binary32 into `dest`. @return As Read().
  virtual QZSockError ReadFloat(float& dest);
  /// @brief Receives a binary64. @return The value; missing bytes count as
  /// zero.
  virtual double ReadDouble();
  /// @brief Receives a binary64 into `dest`. @return As Read().
  virtual QZSockError ReadDouble(double& dest);
  /// @brief Receives one byte; any non-zero byte is true.
  /// @return The value; false when the stream fails.
  virtual bool ReadBool();
  /// @brief Receives one byte into `dest`; any non-zero byte is true.
  /// @return As Read().
  virtual QZSockError ReadBool(bool& dest);
  /// @brief Sends the characters of `text` (NUL characters included),
  /// framed like the other forms, without copying them first.
  /// @return As the string form.
  virtual QZSockError WriteString(std::string_view text);
  /// @}

  /// @name Limits, options and the native handle
  /// @{

  /// @brief Refuses strings announced longer than `bytes`, for a server
  /// that must not let a peer make it wait for (or hold) a huge string.
  ///
  /// ReadString then fails as soon as the length has arrived, before any
  /// character is awaited: QZSockAsioError with reason
  /// QZSockReason::LimitExceeded, SystemCode() 0, and a message such as
  /// "read: a string of 70000 bytes is above the limit of 65536"; the value
  /// form returns "". Nothing is consumed: the length stays next in the
  /// stream, so the next ReadString refuses it again and ReadUInt64 reads
  /// it (to skip the characters, or to close the connection knowingly).
  /// Zero (the default) means no limit beyond memory. The limit is the
  /// socket's own setting, so it may be set on a closed socket too.
  /// @return QZSockOk; the base class returns QZSockAsioError (not
  /// supported).
  virtual QZSockError SetMaxStringLength(std::uint64_t bytes) noexcept;

  /// @brief Turns TCP keep-alive probes on or off. `idle` is the quiet time
  /// before the first probe and `interval` the time between probes; zero
  /// keeps the socket's current value for either (the system's default at
  /// first). Turning probes off ignores both.
  ///
  /// Per platform: Linux sets SO_KEEPALIVE, TCP_KEEPIDLE and TCP_KEEPINTVL
  /// and takes times of 1 to 32767 s; Windows 10 1709 and later sets the
  /// same options; older Windows sets both times at once with
  /// SIO_KEEPALIVE_VALS, where a zero one becomes the system's documented
  /// default (2 hours idle, 1 second between probes). The number of probes
  /// stays the system's. A call the system refuses leaves the socket as it
  /// was: the times are set one by one before probing is turned on, and a
  /// time set before the refused one is put back.
  /// @return QZSockOk; QZSockAsioError naming the refused value for a
  /// negative time or a time the system refuses ("set_option: keep-alive
  /// interval of 40000 s refused: Invalid argument [system:22]"), or
  /// "set_option: ..." for a closed socket; the base class returns
  /// QZSockAsioError (not supported).
  virtual QZSockError SetKeepAlive(bool enabled, std::chrono::seconds idle,
                                   std::chrono::seconds interval) noexcept;

  /// @brief Sets the system's receive buffer (SO_RCVBUF) to `bytes`, as
  /// the system takes it: Linux doubles it and caps it at
  /// net.core.rmem_max, Windows takes it as given. A size beyond the
  /// system's int asks for the largest one; zero asks for the system's
  /// smallest. The connection already exists, so its TCP window scale was
  /// agreed with the system's buffer size beforehand.
  /// @return QZSockOk, or QZSockAsioError ("set_option: ...") with the
  /// system's failure or for a closed socket; the base class returns
  /// QZSockAsioError (not supported).
  virtual QZSockError SetReceiveBufferSize(std::size_t bytes) noexcept;

  /// @brief Sets the system's send buffer (SO_SNDBUF) to `bytes`, as the
  /// system takes it (Linux doubles it and caps it at net.core.wmem_max).
  /// @return As SetReceiveBufferSize().
  virtual QZSockError SetSendBufferSize(std::size_t bytes) noexcept;

  /// @brief This end's numeric address, "127.0.0.1" or "::1" for instance
  /// (an IPv4 connection to a dual-stack listener shows its IPv4 address);
  /// "" for a closed socket (and in the base class).
  virtual std::string LocalAddress() const;

  /// @brief The system's descriptor, for options velmor does not cover.
  /// Reading or writing through it bypasses the read-ahead and write
  /// buffers; closing it is the socket's job. On a TLS socket the bytes
  /// there are encrypted records: one byte taken or added breaks the
  /// session.
  /// @return The descriptor; kInvalidNativeSocket for a closed socket (and
  /// in the base class).
  virtual NativeSocket NativeHandle() const noexcept;
  /// @}

  /// @name Waiting for bytes without a thread
  /// @{

  /// @brief Calls `callback` once at least `bytes` bytes stand in this
  /// socket's read-ahead buffer, so that reads of up to `bytes` bytes then
  /// complete without waiting and without a system call; returns at once.
  ///
  /// `bytes` goes from 1 to 16 MiB (16,777,216); the read-ahead buffer grows
  /// to hold it. What the write buffer holds is sent first, as before a
  /// read. `callback` is called exactly once, never inside this call, on a
  /// thread of the event loop of the acceptor or connector that made the
  /// socket (see SetThreads): with QZSockOk, or with the failure that ended
  /// the wait: end of stream before `bytes` arrived (reason EndOfStream), a
  /// reset, the socket's time-out counted from this call (reason TimedOut;
  /// the bytes that came stay buffered for the next read), or Shutdown,
  /// Close, `delete` or the maker's OnDestroy (reason Canceled).
  ///
  /// One wait per socket at a time. While it is pending, every read of the
  /// socket fails at once ("Operation already in progress"); writes, Flush
  /// and Shutdown may be called from any thread. The callbacks of one socket
  /// never overlap: a wait asked for while a callback runs starts when it
  /// returns. Inside the callback the program may read, write (a write
  /// blocks only while the peer does not read, within the time-out), Flush,
  /// wait again, Shutdown, Close and `delete` the socket. Close or `delete`
  /// from another thread while the callback runs waits for it to return;
  /// Close or `delete` with a wait pending ends it with reason Canceled (its
  /// callback runs on that thread, as Close's last step) before it returns;
  /// no callback runs after either returned. The maker's OnDestroy (or its
  /// last copy's destruction) ends every pending wait of its sockets the
  /// same way, before it returns, and later waits fail at once.
  ///
  /// The callback must not throw (std::terminate). Each pending wait holds
  /// a few hundred bytes beside the socket's buffers.
  /// @return QZSockOk when the wait is armed, or the reason it could not be
  /// (then `callback` is not called): `bytes` 0 or above the limit, an
  /// empty callback, a wait already pending ("Operation already in
  /// progress"), a closed or shut-down socket, a maker already destroyed
  /// ("Operation canceled"), or no thread for the event loop. The base class
  /// returns QZSockAsioError (not supported).
  virtual QZSockError WaitReadableAsync(std::size_t bytes,
                                        ReadyCallback callback) noexcept;

  /// @brief WaitReadableAsync with a future in place of a callback.
  /// @return A future of the outcome, ready at once with the failure when
  /// the wait could not be armed; the base class's holds QZSockAsioError
  /// (not supported).
  virtual std::future<QZSockError> WaitReadableAsync(std::size_t bytes);
  /// @}

  /// @name TLS
  /// @{

  /// @brief The subject common name of the peer's verified certificate:
  /// the client's on a server that asks for client certificates
  /// (VELMORAcceptor::SetTlsClientAuthority), the server's on a client.
  /// "" for plain TCP, a peer without a certificate, or a certificate
  /// without a common name. The base class returns "".
  virtual std::string PeerCertificateName() const;

  /// @brief The TLS version the handshake agreed on, as OpenSSL names it:
  /// "TLSv1.3" or "TLSv1.2"; "" for plain TCP. The base class returns "".
  virtual std::string TlsVersion() const;

  /// @brief The cipher suite the handshake agreed on, by its standard name
  /// (RFC 8446, RFC 5246): "TLS_AES_256_GCM_SHA384", say; "" for plain
  /// TCP. The base class returns "".
  virtual std::string TlsCipher() const;
  /// @}

 protected:
  /// @brief Makes the interface part of an implementation.
  VELMORSocket();
};

/// @brief Receives a socket, or a failure, from the callback forms of
/// VELMORAcceptor::ListenAsync and VELMORConnector::ConnectAsync.
///
/// It is called exactly once per call that took it, with exactly one of: a
/// new socket (now owned by the callback) with a QZSockOk result, or a null
/// pointer with a QZSockAsioError result carrying the network library's text.
///
/// It runs on a thread of the event loop of the acceptor or connector that
/// was called, never inside that call, with two exceptions that call it at
/// once, on the caller's thread, with a null pointer: after OnDestroy, or
/// after an acceptor's Close until its next OnCreate (with
/// "Operation canceled", reason Canceled), and when the system cannot start
/// the thread it needs (reason Other). With the default of one loop thread
/// the object's callbacks (its sockets' WaitReadableAsync callbacks
/// included) run one after another, so a long callback delays the others;
/// with more (SetThreads) they may run in parallel.
///
/// It must not throw: an exception that escapes it ends the program
/// (std::terminate). It may start the next accept or connect, hold a copy of
/// the object that called it, call its OnDestroy or destroy it. Once that
/// object's OnDestroy (or an acceptor's Close) has been called, a call made
/// from inside one of its callbacks releases the new callback without
/// calling it, so a callback that retries on every failure stops instead of
/// recursing.
using SocketCallback = std::function<void(VELMORSocket*, QZSockError)>;

/// @brief Base for application types that read themselves from a socket.
///
/// The library never calls it; it gives messages a common shape:
/// @code
/// struct Point : qz::net::SocketReadable, qz::net::SocketWritable {
///   std::int32_t x = 0, y = 0;
///   qz::net::QZSockError ReadFrom(qz::net::VELMORSocket& s) override {
///     auto err = s.ReadInt32(x);
///     return err != qz::net::QZSockOk ? err : s.ReadInt32(y);
///   }
///   qz::net::QZSockError WriteTo(qz::net::VELMORSocket& s) const override {
///     auto err = s.WriteInt32(x);
///     return err != qz::net::QZSockOk ? err : s.WriteInt32(y);
///   }
/// };
/// @endcode
class VELMOR_API SocketReadable {
 public:
  /// @brief Makes the interface part; it holds no data.
  SocketReadable();
  /// @brief Copies nothing: the interface holds no data.
  SocketReadable(const SocketReadable&);
  /// @brief Moves nothing: the interface holds no data.
  SocketReadable(SocketReadable&&) noexcept;
  /// @brief Assigns nothing: the interface holds no data.
  /// @return `*this`.
  SocketReadable& operator=(const SocketReadable&);
  /// @brief Move-assigns nothing: the interface holds no data.
  /// @return `*this`.
  SocketReadable& operator=(SocketReadable&&) noexcept;

  /// @brief Reads this object's fields from `socket`.
  /// @return What the implementation decides; by convention QZSockOk, or
  /// the result of the first read that failed.
  virtual QZSockError ReadFrom(VELMORSocket& socket) = 0;

 protected:
  // Not virtual: objects are never deleted through this interface.
  ~SocketReadable() = default;
};

/// @brief Base for application types that write themselves to a socket.
/// See SocketReadable for an example.
class VELMOR_API SocketWritable {
 public:
  /// @brief Makes the interface part; it holds no data.
  SocketWritable();
  /// @brief Copies nothing: the interface holds no data.
  SocketWritable(const SocketWritable&);
  /// @brief Moves nothing: the interface holds no data.
  SocketWritable(SocketWritable&&) noexcept;
  /// @brief Assigns nothing: the interface holds no data.
  /// @return `*this`.
  SocketWritable& operator=(const SocketWritable&);
  /// @brief Move-assigns nothing: the interface holds no data.
  /// @return `*this`.
  SocketWritable& operator=(SocketWritable&&) noexcept;

  /// @brief Writes this object's fields to `socket`.
  /// @return What the implementation decides; by convention QZSockOk, or
  /// the result of the first write that failed.
  virtual QZSockError WriteTo(VELMORSocket& socket) const = 0;

 protected:
  // Not virtual: objects are never deleted through this interface.
  ~SocketWritable() = default;
};

class AcceptorImpl;
class ConnectorImpl;

/// @brief The server side: listens on one TCP port (on every IPv4 interface,
/// or on one local address) and hands out one VELMORSocket per accepted
/// connection.
///
/// Life: construct, OnCreate, any number of Listen / ListenAsync,
/// OnDestroy, destroy. The caller owns every socket it hands out; a socket
/// may outlive the acceptor. Copies share one listener and event loop; the
/// last copy to go releases them.
///
/// Threads: Listen and the future form block a thread of the caller's (or
/// of the future's task) until a connection comes, the time-out set with
/// SetTimeout passes, or OnDestroy is called on any thread. The callback
/// form, and the WaitReadableAsync calls of the sockets it made, run their
/// callbacks on the acceptor's own event loop: one thread by default
/// (SetThreads), started at the first callback-form call or wait and ended
/// by OnDestroy or destruction. A callback-form accept waits for the
/// listener on that loop without blocking it.
/// OnCreate, OnDestroy and ListenAsync(callback) may be called from any
/// thread, callbacks included; other calls on one acceptor from several
/// threads need the caller's own lock.
class VELMOR_API VELMORAcceptor {
 public:
  /// @brief Makes an acceptor with its own event loop; nothing listens yet
  /// and no thread is started.
  /// @throws std::system_error when the system refuses what the event loop
  /// needs (on Windows an I/O completion port), std::bad_alloc when memory
  /// runs out: both std::exception, and no Boost type, so a program catches
  /// them without Boost's headers.
  VELMORAcceptor();
  /// @brief Shares `other`'s listener and event loop.
  VELMORAcceptor(const VELMORAcceptor& other);
  /// @brief Drops this acceptor's listener (if it was the last copy) and
  /// shares `other`'s.
  /// @return `*this`.
  VELMORAcceptor& operator=(const VELMORAcceptor& other);
  /// @brief The last copy does what OnDestroy and Close do: it closes the
  /// listener once the woken calls have let go of it (within 100 ms), so the
  /// port can be bound again at once (on Windows, not while connections it
  /// accepted linger: see OnCreate). It may run anywhere, the acceptor's own
  /// callbacks included (it then waits for nothing).
  virtual ~VELMORAcceptor();

  /// @brief Listens on `port` (host byte order) on 0.0.0.0. A port in use
  /// fails (reason AddressInUse), also on Windows: address reuse elsewhere
  /// lets a restarted server bind its port at once, while the exclusive
  /// address use of Windows refuses it as long as connections accepted by
  /// the old listener are open or in TIME_WAIT (up to 4 minutes). Port 0
  /// lets the system choose; Port() tells which. Calling it again replaces
  /// the listener once the new one listens: a blocked Listen goes on with
  /// the new listener, callbacks pending on the old one fail with
  /// "Operation canceled".
  /// @return QZSockOk, or QZSockAsioError whose message names the failed step
  /// ("open", "set_option", "bind" or "listen"); the previous listener, if
  /// any, then keeps listening.
  QZSockError OnCreate(unsigned short port) noexcept;

  /// @brief Listens on one local address and `port`: "127.0.0.1" (loopback
  /// only), "::" (IPv6 and IPv4 alike: dual stack), "::1" (or "[::1]"), an
  /// interface's address, or a name such as "localhost". A name is resolved on
  /// the calling thread (only to the families this machine has addresses for)
  /// and the listener binds the first address the resolver gives; to listen
  /// on several, use one acceptor each. LocalAddress() tells which.
  /// Otherwise as OnCreate(port).
  /// @return QZSockOk, or QZSockAsioError naming the failed step: a
  /// malformed numeric address (a text with a colon, or only digits and
  /// dots, such as "127.0.0.256") fails at "address" without any lookup; a
  /// name that does not resolve fails at "resolve <name>" (reason
  /// HostNotFound, or LookupUnavailable when the name server cannot be
  /// reached).
  QZSockError OnCreate(const char* address, unsigned short port) noexcept;

  /// @brief The port the listener is bound to (what OnCreate(0) chose); 0
  /// before any listener.
  unsigned short Port() const noexcept;

  /// @brief Bounds each later Listen, ListenAsync() and
  /// ListenAsync(callback); zero (the default) means no bound. On expiry
  /// Listen throws QZSockError (QZSockAsioError, reason TimedOut), the
  /// future throws it from get() and the callback gets a null pointer with
  /// it.
  /// @return QZSockOk, always.
  QZSockError SetTimeout(std::chrono::milliseconds timeout) noexcept;

  /// @brief Stops the event loop and wakes every Listen blocked on this
  /// acceptor, on any thread, within 100 ms: they throw "Operation
  /// canceled" (reason Canceled). Pending callbacks are released without
  /// being called; later callback-form calls fail at once. The pending
  /// WaitReadableAsync of every socket it made ends, its callback called on
  /// this thread with reason Canceled, and later waits fail at once. It
  /// waits for the loop threads' current callbacks, unless called from one
  /// (then for the others only). The port stays bound; a later Listen still
  /// accepts. Calling it twice is harmless.
  /// @return QZSockOk, always.
  QZSockError OnDestroy() noexcept;

  /// @brief Blocks the calling thread until a connection is accepted, the
  /// time-out set with SetTimeout passes, or OnDestroy is called. With TLS
  /// on, a client that fails its handshake is dropped and never reported;
  /// Listen waits for the next.
  /// @return A new socket, never null, owned by the caller.
  /// @throws QZSockError with QZSockAsioError and a message beginning
  /// "accept" when the accept fails (for instance before OnCreate), times
  /// out (reason TimedOut) or is canceled (reason Canceled).
  VELMORSocket* Listen();

  /// @brief Runs Listen on a background task (std::async) and returns at
  /// once.
  /// @return A future of the socket, which the caller owns once get()
  /// returns it; get() rethrows Listen's QZSockError, or a QZSockAsioError
  /// when no thread could be started. Like every std::async future,
  /// releasing it waits for the accept; destroying the last copy of the
  /// acceptor wakes the task, which then throws "Operation canceled".
  std::future<VELMORSocket*> ListenAsync();

  /// @brief Starts one asynchronous accept and returns at once.
  ///
  /// `callback` is called exactly once, on the acceptor's event-loop thread
  /// and never inside this call: with a new socket, which it then owns, and
  /// QZSockOk; or with a null pointer and QZSockAsioError (the network
  /// library's text, with its category and value in brackets), for
  /// instance when OnCreate has not succeeded, or "accept: no connection
  /// within the 500 ms time-out [system:110]" when the time-out set when
  /// this call was made passed (reason TimedOut). Several calls may be
  /// pending at once; each accepted connection goes to the oldest, and a
  /// time-out never consumes a connection. Once OnDestroy has been called,
  /// or Close (until the next OnCreate), `callback` is instead called at
  /// once, inside this call, with a null pointer and QZSockAsioError
  /// "Operation canceled" (see SocketCallback for calls made from inside a
  /// callback).
  /// @return QZSockOk, always; every outcome goes to `callback`.
  QZSockError ListenAsync(SocketCallback callback) noexcept;

  /// @name Defaults for every socket it makes
  /// Each applies to the sockets of later accepts, in every form,
  /// as if the program had called the socket's own setter (see
  /// VELMORSocket). SetKeepAlive checks its values at once, on a socket of
  /// the system's that connects nowhere, and refuses what the system
  /// refuses; should the system still refuse an option for one socket
  /// later, that socket is handed out without it (the buffer sizes are
  /// capped by the system rather than refused).
  /// @{

  /// @brief VELMORSocket::SetTimeout for every later socket; zero (the
  /// default) means none. @return QZSockOk, always.
  QZSockError SetSocketTimeout(std::chrono::milliseconds timeout) noexcept;
  /// @brief VELMORSocket::SetWriteBuffer for every later socket; zero (the
  /// default) means no coalescing. @return QZSockOk, always.
  QZSockError SetSocketWriteBuffer(std::size_t bytes) noexcept;
  /// @brief VELMORSocket::SetMaxStringLength for every later socket; zero
  /// (the default) means no limit. @return QZSockOk, always.
  QZSockError SetSocketMaxStringLength(std::uint64_t bytes) noexcept;
  /// @brief VELMORSocket::SetKeepAlive for every later socket (off by
  /// default).
  /// @return QZSockOk; or, with the previous setting kept, the failure that
  /// VELMORSocket::SetKeepAlive would give for these values ("set_option:
  /// keep-alive interval of 40000 s refused: ...").
  QZSockError SetKeepAlive(bool enabled, std::chrono::seconds idle,
                           std::chrono::seconds interval) noexcept;
  /// @brief VELMORSocket::SetReceiveBufferSize for every later socket;
  /// zero (the default) keeps the system's size. @return QZSockOk, always.
  QZSockError SetReceiveBufferSize(std::size_t bytes) noexcept;
  /// @brief VELMORSocket::SetSendBufferSize for every later socket; zero
  /// (the default) keeps the system's size. @return QZSockOk, always.
  QZSockError SetSendBufferSize(std::size_t bytes) noexcept;
  /// @}

  /// @brief The listen queue's length for the next OnCreate (the listener
  /// already listening keeps its own); 0 or less (the default: 0) means
  /// the system's maximum (SOMAXCONN). The system may round it: Linux
  /// queues one connection more than asked and caps it at
  /// net.core.somaxconn.
  /// @return QZSockOk, always.
  QZSockError SetBacklog(int backlog) noexcept;

  /// @brief The numeric address the listener is bound to ("0.0.0.0",
  /// "::", "127.0.0.1"...); "" before any listener.
  std::string LocalAddress() const;

  /// @brief How many threads run this object's callbacks (accepts, and its
  /// sockets' WaitReadableAsync callbacks); 1 by default, at most 64.
  /// Callbacks of different sockets may then run in parallel; the callbacks
  /// of one socket never overlap. Takes effect when the event loop starts
  /// (its first callback-form call or socket wait); later a larger count
  /// adds threads at once and a smaller one changes nothing.
  /// @return QZSockOk; QZSockAsioError beginning "threads: " for 0 or more
  /// than 64, after OnDestroy, or when the system cannot start a thread
  /// (the threads already running go on).
  QZSockError SetThreads(unsigned count) noexcept;

  /// @brief Stops listening: every blocked Listen of every form ends within
  /// 100 ms with "Operation canceled" (reason Canceled), and every later one
  /// fails at once the same way until the next OnCreate, which listens
  /// again. The port is released. Sockets already handed out are not
  /// touched. Calling it twice is harmless.
  /// @return QZSockOk, always.
  QZSockError Close() noexcept;

  /// @brief Calls VELMORSocket::Shutdown on every socket this acceptor made
  /// that has not been deleted yet (deleting sockets on other threads
  /// meanwhile is safe), so a server with a thread per client stops in one
  /// call: each blocked call on those sockets returns with reason Canceled.
  /// @return QZSockOk, always.
  QZSockError ShutdownAll() noexcept;

  /// @name TLS
  /// @{

  /// @brief Every later accept, of all three forms, speaks TLS (1.2 at
  /// least, 1.3 preferred) with this certificate and private key, both
  /// PEM; the certificate file may hold the chain after the certificate.
  /// The key must not be encrypted: no pass phrase is taken. The handshake
  /// runs inside Listen and its asynchronous forms, beside other clients'
  /// handshakes, bounded by SetSocketTimeout's time-out (10 s when none is
  /// set); a client that fails it is dropped and never handed out. Room is
  /// made by progress, not age: a connection whose ClientHello has not
  /// arrived whole is held 3 s at most, and beyond 256 of them the oldest
  /// goes; a handshake that has progressed is never ended to make room,
  /// and while 64 of them run, new connections wait in the listen queue.
  /// Two null pointers turn TLS off again.
  /// @return QZSockOk; or, with the previous setting kept, QZSockAsioError
  /// whose message names the file and the problem (missing, unreadable,
  /// not PEM, an encrypted key, a key that does not match the
  /// certificate), or says that only one of the two was given.
  QZSockError SetTls(const char* certificateFile, const char* keyFile) noexcept;

  /// @brief Clients must present a certificate that the authority in
  /// `caFile` (PEM) signed, or their handshake fails (mutual TLS; under TLS
  /// 1.3 the client's Connect succeeds and the server's refusal fails the
  /// client's first read, with reason CertificateRejected); null
  /// turns the requirement off. Applies to later accepts; takes effect
  /// with SetTls. VELMORSocket::PeerCertificateName says who connected.
  /// @return QZSockOk; QZSockAsioError naming the file when it cannot be
  /// read or holds no certificate (the previous setting is kept).
  QZSockError SetTlsClientAuthority(const char* caFile) noexcept;

  /// @brief `callback` learns of every client whose TLS handshake failed
  /// or ran out of time (or was ended to make room for newer connections:
  /// see SetTls), with its "address:port" ("[::1]:50000" for IPv6) and
  /// the failure as the client would read it, reason included:
  /// CertificateRejected with "peer did not return a certificate", say, or
  /// TimedOut. It runs on the acceptor's loop thread (on the Listen's own
  /// thread where no loop runs), one call at a time per handshake, and
  /// must not block; it may be called thousands of times a second under a
  /// flood of bad handshakes, and costs one message per call. An empty
  /// callback turns the reports off. Applies to handshakes that end after
  /// the call.
  /// @return QZSockOk, or QZSockAsioError when memory ran out.
  QZSockError SetHandshakeFailureCallback(
      std::function<void(const std::string& peer, QZSockError reason)>
          callback) noexcept;
  /// @}

 private:
  AcceptorImpl* impl;
};

/// @brief The client side: keeps a target (host and service), resolves it
/// and connects to the first address that accepts.
///
/// Life: construct, OnCreate(target), any number of Connect / ConnectAsync,
/// OnDestroy, destroy. The caller owns every socket it hands out; a socket
/// may outlive the connector. Copies share one target and event loop; the
/// last copy to go releases them.
///
/// Threads: Connect and the future form block a thread of the caller's (or
/// of the future's task) until connected, failed, the time-out set with
/// SetTimeout passed, or OnDestroy was called on any thread. Each
/// callback-form attempt resolves and connects on a short-lived thread of
/// its own; its callback runs on the connector's event-loop thread, started
/// at the first callback-form call and ended by OnDestroy or destruction.
/// A name lookup that does not answer is abandoned, never awaited, when its
/// call ends. OnCreate, OnDestroy and the calls that connect may overlap on
/// any threads, callbacks included; each call uses the target as it stands
/// when the call starts.
class VELMOR_API VELMORConnector {
 public:
  /// @brief Makes a connector with its own event loop and no target; no
  /// thread is started.
  /// @throws std::system_error when the system refuses what the event loop
  /// needs (on Windows an I/O completion port), std::bad_alloc when memory
  /// runs out: both std::exception, and no Boost type, so a program catches
  /// them without Boost's headers.
  VELMORConnector();
  /// @brief Shares `other`'s target and event loop.
  VELMORConnector(const VELMORConnector& other);
  /// @brief Drops this connector's state (if it was the last copy) and
  /// shares `other`'s.
  /// @return `*this`.
  VELMORConnector& operator=(const VELMORConnector& other);
  /// @brief The last copy does what OnDestroy does, without waiting for
  /// lookups still running; it then waits for the callback form's
  /// attempts, which OnDestroy wakes within 100 ms, to end (2 s at most),
  /// so that a program may return from main at once. It may run anywhere,
  /// the connector's own callbacks included.
  virtual ~VELMORConnector();

  /// @brief Sets the target from one text "host:service", split at the
  /// first colon ("a:b:c" gives host "a", service "b:c"), or
  /// "[host]:service" for an IPv6 address ("[::1]:7000"; the brackets are
  /// not part of the host). Without a port, as in "name" or "[::1]", the
  /// previous target stays. A service made only of digits must be a port,
  /// 0-65535; a name ("http") is resolved later. Nothing else is checked or
  /// resolved here.
  /// @return QZSockOk; or QZSockAsioError with a message beginning "port: "
  /// for a malformed port ("", "-1", "65536", "1e3", "80x"..., or anything
  /// but ":port" after "]"), or "address: " for a "[" without its "]".
  /// The target is still set, and every Connect fails with that same result
  /// until the next OnCreate.
  QZSockError OnCreate(const char* addrport) noexcept;

  /// @brief Sets the target to `host` (a name or a numeric address) and
  /// `port` (kept as its decimal text). Nothing is resolved here.
  /// @return QZSockOk, always.
  QZSockError OnCreate(const char* host, unsigned short port) noexcept;

  /// @brief Bounds name resolution, connecting and, with TLS, the
  /// handshake, for every later Connect and ConnectAsync; zero (the
  /// default) means no bound. On expiry Connect returns null and the
  /// callback gets a null pointer with reason TimedOut.
  /// @return QZSockOk, always.
  QZSockError SetTimeout(std::chrono::milliseconds timeout) noexcept;

  /// @brief Chooses where later connections start from, in every connect
  /// form: a local address (numeric, IPv4 or IPv6: "192.0.2.7", "::1" or
  /// "[::1]") and a port. A null address means any (the system picks the
  /// interface for the route); port 0 means any (the system picks a free
  /// one). By default both are any. Only the target's addresses of the
  /// chosen address's family are tried (an IPv4 local address connects to
  /// a name's IPv4 addresses alone); with a null address each attempt
  /// takes the port on the target's own family. No SO_REUSEADDR is set: a
  /// fixed port is taken again only once the system has let go of the last
  /// connection from it (TIME_WAIT, up to a minute or more after closing).
  /// @return QZSockOk; or QZSockAsioError, reason Other, at once for a text
  /// that is not a numeric address ("local address "x": Invalid argument
  /// [system:22]"), the previous choice kept. An address this machine does
  /// not have, or a port in use, fails at Connect (all forms) with its
  /// reason: "connect to 127.0.0.1:7000: bind 127.0.0.1:4000: Address
  /// already in use [system:98]" (reason AddressInUse), "... Cannot assign
  /// requested address ..." (reason Other); a target with no address of the
  /// chosen family fails with "Address family not supported by protocol".
  QZSockError SetLocalAddress(const char* address,
                              unsigned short port) noexcept;

  /// @brief Stops the event loop and wakes every Connect and ConnectAsync()
  /// task in progress, on any thread, within 100 ms: they give null (reason
  /// Canceled). Pending callbacks are released without being called; later
  /// callback-form calls fail at once. The pending WaitReadableAsync of every
  /// socket it made ends, its callback called on this thread with reason
  /// Canceled, and later waits fail at once. It waits for the loop threads'
  /// current callbacks, unless called from one (then for the others only).
  /// A later Connect still works. Calling it twice is harmless.
  /// @return QZSockOk, always.
  QZSockError OnDestroy() noexcept;

  /// @brief Resolves the target and tries each address in the resolver's
  /// order until one accepts, blocking the calling thread. The time-out set
  /// with SetTimeout bounds resolving and connecting together; without one,
  /// the system's limits apply. OnDestroy on another thread ends the call.
  /// @return A new socket owned by the caller, or null when resolution or
  /// every connection attempt failed (the reason is not kept).
  VELMORSocket* Connect();

  /// @brief Connect, keeping the reason of a failure.
  /// @param result Set to QZSockOk with a socket, or to the failure
  /// (reason ConnectionRefused, HostNotFound, LookupUnavailable, TimedOut,
  /// Canceled...). Its message names the step and the target as given:
  /// "resolve no.such.host:80: Host not found (authoritative)
  /// [asio.netdb:1]" or "connect to 127.0.0.1:5: Connection refused
  /// [system:111]" (an IPv6 host in brackets, "[::1]:5"), the last
  /// attempt's failure when the name gave several addresses.
  /// @return A new socket owned by the caller, or null on failure.
  VELMORSocket* Connect(QZSockError& result);

  /// @brief Runs Connect on a background task (std::async) and returns at
  /// once.
  /// @return A future of the socket, which the caller owns once get()
  /// returns it, or of null when resolution or every attempt failed (or no
  /// thread could be started). The future carries no reason: the callback
  /// form and Connect(result) do. Like every std::async future, releasing it
  /// waits for the attempt; destroying the last copy of the connector wakes
  /// the task, which then gives null.
  std::future<VELMORSocket*> ConnectAsync();

  /// @brief Resolves and connects asynchronously and returns at once.
  ///
  /// The target is taken as it stands at this call. `callback` is called
  /// exactly once, on the connector's event-loop thread and never inside
  /// this call: with a new socket, which it then owns, and QZSockOk; or
  /// with a null pointer and QZSockAsioError (the failure that
  /// Connect(result) would report, for instance "connect to 127.0.0.1:5:
  /// Connection refused [system:111]", or the time-out set when this call
  /// was made, reason TimedOut). Several attempts may be pending
  /// at once, each with its own socket. Once OnDestroy has been called,
  /// `callback` is instead called at once, inside this call, with a null
  /// pointer and QZSockAsioError "Operation canceled" (see SocketCallback
  /// for calls made from inside a callback).
  /// @return QZSockOk, always; every outcome goes to `callback`.
  QZSockError ConnectAsync(SocketCallback callback) noexcept;

  /// @name Defaults for every socket it makes
  /// Each applies to the sockets of later connects, in every form,
  /// as if the program had called the socket's own setter (see
  /// VELMORSocket). SetKeepAlive checks its values at once, on a socket of
  /// the system's that connects nowhere, and refuses what the system
  /// refuses; should the system still refuse an option for one socket
  /// later, that socket is handed out without it (the buffer sizes are
  /// capped by the system rather than refused).
  /// @{

  /// @brief VELMORSocket::SetTimeout for every later socket; zero (the
  /// default) means none. @return QZSockOk, always.
  QZSockError SetSocketTimeout(std::chrono::milliseconds timeout) noexcept;
  /// @brief VELMORSocket::SetWriteBuffer for every later socket; zero (the
  /// default) means no coalescing. @return QZSockOk, always.
  QZSockError SetSocketWriteBuffer(std::size_t bytes) noexcept;
  /// @brief VELMORSocket::SetMaxStringLength for every later socket; zero
  /// (the default) means no limit. @return QZSockOk, always.
  QZSockError SetSocketMaxStringLength(std::uint64_t bytes) noexcept;
  /// @brief VELMORSocket::SetKeepAlive for every later socket (off by
  /// default).
  /// @return QZSockOk; or, with the previous setting kept, the failure that
  /// VELMORSocket::SetKeepAlive would give for these values ("set_option:
  /// keep-alive interval of 40000 s refused: ...").
  QZSockError SetKeepAlive(bool enabled, std::chrono::seconds idle,
                           std::chrono::seconds interval) noexcept;
  /// @brief VELMORSocket::SetReceiveBufferSize for every later socket;
  /// zero (the default) keeps the system's size. @return QZSockOk, always.
  QZSockError SetReceiveBufferSize(std::size_t bytes) noexcept;
  /// @brief VELMORSocket::SetSendBufferSize for every later socket; zero
  /// (the default) keeps the system's size. @return QZSockOk, always.
  QZSockError SetSendBufferSize(std::size_t bytes) noexcept;
  /// @}

  /// @brief How many threads run this object's callbacks (connects, and its
  /// sockets' WaitReadableAsync callbacks); 1 by default, at most 64.
  /// Callbacks of different sockets may then run in parallel; the callbacks
  /// of one socket never overlap. Takes effect when the event loop starts
  /// (its first callback-form call or socket wait); later a larger count
  /// adds threads at once and a smaller one changes nothing.
  /// @return QZSockOk; QZSockAsioError beginning "threads: " for 0 or more
  /// than 64, after OnDestroy, or when the system cannot start a thread
  /// (the threads already running go on).
  QZSockError SetThreads(unsigned count) noexcept;

  /// @name TLS
  /// @{

  /// @brief Every later connect, of all three forms, speaks TLS (1.2 at
  /// least, 1.3 preferred) and verifies the server's certificate against
  /// the authorities in `caFile` (PEM), or, with null, against the system's
  /// trust store (on Windows the system's root certificate store). The
  /// host given to OnCreate is sent as the server name (SNI) and must match
  /// the certificate (a DNS name or an IP address). Verification cannot be
  /// turned off: to accept a self-signed server, trust its certificate as
  /// `caFile`. The handshake runs inside Connect and both ConnectAsync
  /// forms, bounded by SetSocketTimeout's time-out (10 s when none is set)
  /// and by SetTimeout's; a failure reads "handshake with host:port: ..."
  /// and no other address is tried. The Windows store is read when this is
  /// called.
  /// @return QZSockOk; QZSockAsioError naming the file when it cannot be
  /// read or holds no certificate (the previous setting is kept).
  QZSockError SetTls(const char* caFile) noexcept;

  /// @brief The name sent as SNI and checked against the server's
  /// certificate in place of the host given to OnCreate, for connecting by
  /// address to a server whose certificate names a host; null goes back to
  /// the host.
  /// @return QZSockOk, always.
  QZSockError SetTlsServerName(const char* name) noexcept;

  /// @brief The client's own certificate and private key (PEM, the key not
  /// encrypted), for servers that ask for one (mutual TLS); two null
  /// pointers remove it.
  /// @return QZSockOk; or, with the previous setting kept, QZSockAsioError
  /// whose message names the file and the problem.
  QZSockError SetTlsCertificate(const char* certificateFile,
                                const char* keyFile) noexcept;
  /// @}

 private:
  ConnectorImpl* impl;
};

}  // namespace net
}  // namespace qz

#endif  // C++17
#endif  // VELMOR_VELMOR_HPP
