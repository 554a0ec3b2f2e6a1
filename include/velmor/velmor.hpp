// velmor: blocking TCP transfer of bytes, big-endian integers and
// length-prefixed strings, with sockets obtained by accepting or connecting.
//
// Everything lives in namespace qz::net:
//
//   VELMORAcceptor   listens on one port on every IPv4 interface and hands out
//                    one VELMORSocket per accepted connection;
//   VELMORConnector  keeps a target (host and service), resolves it and
//                    connects to the first address that accepts;
//   VELMORSocket     a connected stream: raw bytes, integers of 1, 2, 4 and 8
//                    bytes in big-endian order, strings framed by a 64-bit
//                    big-endian length;
//   QZSockError      the one result type of every operation that can fail.
//
// A typical exchange:
//
//   // server                               // client
//   qz::net::VELMORAcceptor acceptor;        qz::net::VELMORConnector connector;
//   acceptor.OnCreate(7000);                 connector.OnCreate("localhost", 7000);
//   std::unique_ptr<qz::net::VELMORSocket>   std::unique_ptr<qz::net::VELMORSocket>
//       sock(acceptor.Listen());                 sock(connector.Connect());
//   std::string text = sock->ReadString();   sock->WriteString("abc");
//   std::int32_t value = sock->ReadInt32();  sock->WriteInt32(-2);
//
// Lifetime rule: every socket belongs to the event loop of the acceptor or
// connector that made it, so release (delete) each socket before that
// acceptor or connector is destroyed.

#ifndef VELMOR_VELMOR_HPP
#define VELMOR_VELMOR_HPP

#include <cstdint>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

/// @file velmor.hpp
/// @brief The whole public interface of velmor.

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

/// @brief The result of every operation that can fail, and the one exception
/// type the library throws (only VELMORAcceptor::Listen throws it).
///
/// `what()` is the message: the code's own text for QZSockOk and
/// QZSockTransferError, the network library's text for QZSockAsioError.
/// Test a result with `if (err != QZSockOk)`.
class QZSockError : public std::runtime_error {
 public:
  /// @brief A result whose message is the record's own text.
  QZSockError(const QZSockErrorCode& code)  // NOLINT: implicit on purpose
      : std::runtime_error(code.Text()), errorCode(code) {}

  /// @brief A result with a message of its own; the record's text stays
  /// available through CodeText().
  QZSockError(const QZSockErrorCode& code, std::string message)
      : std::runtime_error(message), errorCode(code) {}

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

 private:
  QZSockErrorCode errorCode;
};

/// @brief A connected TCP stream with blocking transfers.
///
/// Sockets come from VELMORAcceptor and VELMORConnector; the caller owns each
/// one and releases it with `delete` (or a `std::unique_ptr`), which closes
/// the stream if it is still open. Release every socket before the acceptor
/// or connector that made it is destroyed.
///
/// Every operation blocks the calling thread until its transfer is complete
/// or has failed; there is no time limit. Nothing is buffered: each call is
/// its own transfer, so the peer sees exactly the bytes of the calls, back to
/// back. Calls on one socket are not serialised: a socket shared between
/// threads needs the caller's own lock around whole values and strings.
///
/// Wire format (all integers big-endian, two's complement when signed):
///
/// | Operations                 | Bytes | Encoding                        |
/// |----------------------------|-------|---------------------------------|
/// | Write/ReadInt8, UInt8      | 1     | the byte                        |
/// | Write/ReadInt16, UInt16    | 2     | big-endian                      |
/// | Write/ReadInt32, UInt32    | 4     | big-endian                      |
/// | Write/ReadInt64, UInt64    | 8     | big-endian                      |
/// | WriteString/ReadString     | 8 + n | n as UInt64, then the n bytes   |
///
/// Results: QZSockOk on success; QZSockAsioError with the network library's
/// text when the stream fails (end of stream, reset, closed socket);
/// QZSockTransferError when fewer bytes moved without an error.
class VELMOR_API VELMORSocket {
 public:
  VELMORSocket(const VELMORSocket&);
  VELMORSocket(VELMORSocket&&) noexcept;
  VELMORSocket& operator=(const VELMORSocket&);
  VELMORSocket& operator=(VELMORSocket&&) noexcept;

  /// @brief Closes the stream; the object stays allocated. Closing twice is
  /// no failure. Transfers of at least one byte then fail with
  /// QZSockAsioError.
  virtual QZSockError Close() noexcept = 0;

  /// @brief Sends all `size` bytes at `data`. With size 0 nothing is sent.
  /// On failure a leading part may already be on the wire.
  virtual QZSockError Write(const void* data, std::uint64_t size) noexcept = 0;

  /// @name Typed writes
  /// Each sends the value in big-endian order with one Write.
  /// @{
  virtual QZSockError WriteUInt64(std::uint64_t value) = 0;
  virtual QZSockError WriteUInt32(std::uint32_t value) = 0;
  virtual QZSockError WriteUInt16(std::uint16_t value) = 0;
  virtual QZSockError WriteUInt8(std::uint8_t value) = 0;
  virtual QZSockError WriteInt64(std::int64_t value) = 0;
  virtual QZSockError WriteInt32(std::int32_t value) = 0;
  virtual QZSockError WriteInt16(std::int16_t value) = 0;
  virtual QZSockError WriteInt8(std::int8_t value) = 0;
  /// @}

  /// @brief Sends the string's length as UInt64, then all its characters,
  /// NUL characters included. When the length fails, no character is sent.
  virtual QZSockError WriteString(std::string text) = 0;
  /// @brief Sends the characters before the first NUL, framed like the
  /// string form. `text` must not be null.
  virtual QZSockError WriteString(const char* text) = 0;

  /// @brief Receives exactly `size` bytes into `data`. The end of the stream
  /// before that is a failure (QZSockAsioError); the bytes that did arrive
  /// stand first in `data`.
  virtual QZSockError Read(void* data, std::uint64_t size) noexcept = 0;

  /// @brief Waits for at least one byte and receives what is available, at
  /// most `size` (and at most 65536) bytes, storing the number in `count`.
  /// With size 0 it returns at once with count 0. On failure (the end of the
  /// stream included) `count` is left as it was.
  virtual QZSockError ReadSome(void* data, std::uint64_t size,
                               std::uint64_t& count) noexcept = 0;

  /// @name Typed reads
  /// The value forms report no failure: bytes that did not arrive count as
  /// zero, so a stream that has ended yields 0. Use the out-parameter forms
  /// to tell a failure from a zero; on failure their destination is
  /// unspecified.
  /// @{
  virtual std::int8_t ReadInt8() = 0;
  virtual QZSockError ReadInt8(std::int8_t& dest) = 0;
  virtual std::int16_t ReadInt16() = 0;
  virtual QZSockError ReadInt16(std::int16_t& dest) = 0;
  virtual std::int32_t ReadInt32() = 0;
  virtual QZSockError ReadInt32(std::int32_t& dest) = 0;
  virtual std::int64_t ReadInt64() = 0;
  virtual QZSockError ReadInt64(std::int64_t& dest) = 0;
  virtual std::uint8_t ReadUInt8() = 0;
  virtual QZSockError ReadUInt8(std::uint8_t& dest) = 0;
  virtual std::uint16_t ReadUInt16() = 0;
  virtual QZSockError ReadUInt16(std::uint16_t& dest) = 0;
  virtual std::uint32_t ReadUInt32() = 0;
  virtual QZSockError ReadUInt32(std::uint32_t& dest) = 0;
  virtual std::uint64_t ReadUInt64() = 0;
  virtual QZSockError ReadUInt64(std::uint64_t& dest) = 0;
  /// @}

  /// @brief Receives a length-framed string.
  ///
  /// Memory grows with the bytes that actually arrive, never ahead of them
  /// by more than the bytes already received (at least 64 KiB), so a peer
  /// cannot make the library reserve memory it has not sent. When the stream
  /// fails the string holds the bytes that arrived followed by NUL
  /// characters up to the announced length or up to the memory already
  /// grown, whichever is smaller. A length that no string can hold throws
  /// std::length_error; memory exhaustion throws std::bad_alloc. This is the
  /// only operation that lets an exception out.
  virtual std::string ReadString() = 0;

  /// @brief Receives a length-framed string into `dest`; never throws.
  ///
  /// When the length itself fails to arrive, `dest` is untouched. When the
  /// characters fail, the result is that failure and `dest` holds what
  /// arrived as the value form describes. When the announced length cannot
  /// be held (beyond `dest.max_size()`, or memory runs out while it grows)
  /// the result is QZSockTransferError and the rest of that string is not
  /// read.
  virtual QZSockError ReadString(std::string& dest) = 0;

  /// @brief Closes the stream if it is still open and frees the socket.
  virtual ~VELMORSocket();

 protected:
  VELMORSocket();
};

/// @brief Receives a socket, or a failure, from the callback forms of
/// VELMORAcceptor::ListenAsync and VELMORConnector::ConnectAsync.
///
/// It is called with exactly one of: a new socket (now owned by the
/// callback) with a QZSockOk result, or a null pointer with a QZSockAsioError
/// result carrying the network library's text. It must not throw.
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
  SocketReadable();
  SocketReadable(const SocketReadable&);
  SocketReadable(SocketReadable&&) noexcept;
  SocketReadable& operator=(const SocketReadable&);
  SocketReadable& operator=(SocketReadable&&) noexcept;

  /// @brief Reads this object's fields from `socket`.
  virtual QZSockError ReadFrom(VELMORSocket& socket) = 0;

 protected:
  // Not virtual: objects are never deleted through this interface.
  ~SocketReadable() = default;
};

/// @brief Base for application types that write themselves to a socket.
/// See SocketReadable for an example.
class VELMOR_API SocketWritable {
 public:
  SocketWritable();
  SocketWritable(const SocketWritable&);
  SocketWritable(SocketWritable&&) noexcept;
  SocketWritable& operator=(const SocketWritable&);
  SocketWritable& operator=(SocketWritable&&) noexcept;

  /// @brief Writes this object's fields to `socket`.
  virtual QZSockError WriteTo(VELMORSocket& socket) const = 0;

 protected:
  // Not virtual: objects are never deleted through this interface.
  ~SocketWritable() = default;
};

class AcceptorImpl;
class ConnectorImpl;

/// @brief The server side: listens on one TCP port on every IPv4 interface
/// and hands out one VELMORSocket per accepted connection.
///
/// Life: construct, OnCreate(port), any number of Listen / ListenAsync,
/// OnDestroy, destroy. Sockets it hands out must be released before it is
/// destroyed. Copies share one listener; the last copy to go releases it.
/// Calls on one acceptor from several threads need the caller's own lock,
/// except that callbacks may re-arm ListenAsync(callback) at any time.
class VELMOR_API VELMORAcceptor {
 public:
  /// @brief Makes an acceptor with its own event loop; nothing listens yet.
  /// @throws boost::system::system_error when the event loop cannot be set up.
  VELMORAcceptor();
  /// @brief Shares `other`'s listener.
  VELMORAcceptor(const VELMORAcceptor& other);
  /// @brief Drops this acceptor's listener (if it was the last copy) and
  /// shares `other`'s.
  VELMORAcceptor& operator=(const VELMORAcceptor& other);
  /// @brief The last copy stops the event loop, waits for its thread, closes
  /// the listener and discards pending callbacks without calling them.
  virtual ~VELMORAcceptor();

  /// @brief Listens on `port` (host byte order) on 0.0.0.0, with address
  /// reuse on. Port 0 lets the system choose. Calling it again replaces the
  /// listener once the new one listens; accepts pending on the old one fail.
  /// @return QZSockOk, or QZSockAsioError whose message names the failed step
  /// ("open", "set_option", "bind" or "listen"); the previous listener, if
  /// any, then keeps listening.
  QZSockError OnCreate(unsigned short port) noexcept;

  /// @brief Stops the event loop and waits for the library's background
  /// thread. Pending callbacks are never called; later callback-form calls
  /// fail at once. The port stays bound; Listen still works.
  /// @return QZSockOk, always.
  QZSockError OnDestroy() noexcept;

  /// @brief Blocks until a connection is accepted.
  /// @return A new socket, never null, owned by the caller.
  /// @throws QZSockError with QZSockAsioError and a message beginning
  /// "accept" when the accept fails (for instance before OnCreate).
  VELMORSocket* Listen();

  /// @brief Runs Listen on a background task.
  /// @return A future of the socket; get() rethrows Listen's QZSockError.
  /// Like every std::async future, releasing it waits for the accept.
  std::future<VELMORSocket*> ListenAsync();

  /// @brief Starts one asynchronous accept and returns at once.
  ///
  /// `callback` is called exactly once, on the acceptor's event-loop thread
  /// and never inside this call: with a new socket and QZSockOk, or with a
  /// null pointer and QZSockAsioError (the network library's text, with its
  /// category and value in brackets). Several calls may be pending at once;
  /// each accepted connection goes to one of them. The callback may call
  /// ListenAsync(callback) again, but not OnDestroy or the destructor.
  /// After OnDestroy it is called at once with a null pointer.
  /// @return QZSockOk, always.
  QZSockError ListenAsync(SocketCallback callback) noexcept;

 private:
  AcceptorImpl* impl;
};

/// @brief The client side: keeps a target (host and service), resolves it
/// and connects to the first address that accepts.
///
/// Life: construct, OnCreate(target), any number of Connect / ConnectAsync,
/// OnDestroy, destroy. Sockets it hands out must be released before it is
/// destroyed. Copies share one target and event loop.
class VELMOR_API VELMORConnector {
 public:
  /// @brief Makes a connector with its own event loop and no target.
  /// @throws boost::system::system_error when the event loop cannot be set up.
  VELMORConnector();
  /// @brief Shares `other`'s target and event loop.
  VELMORConnector(const VELMORConnector& other);
  /// @brief Drops this connector's state (if it was the last copy) and
  /// shares `other`'s.
  VELMORConnector& operator=(const VELMORConnector& other);
  /// @brief The last copy stops the event loop, waits for its thread and
  /// discards pending callbacks without calling them.
  virtual ~VELMORConnector();

  /// @brief Sets the target from one text "host:service", split at the
  /// first colon ("a:b:c" gives host "a", service "b:c"). Without a colon
  /// the previous target stays. Nothing is checked or resolved here; an IPv6
  /// address needs the two-argument form.
  /// @return QZSockOk, always.
  QZSockError OnCreate(const char* addrport) noexcept;

  /// @brief Sets the target to `host` (a name or a numeric address) and
  /// `port` (kept as its decimal text). Nothing is resolved here.
  /// @return QZSockOk, always.
  QZSockError OnCreate(const char* host, unsigned short port) noexcept;

  /// @brief Stops the event loop and waits for the library's background
  /// thread. Pending callbacks are never called; later callback-form calls
  /// fail at once. Connect still works.
  /// @return QZSockOk, always.
  QZSockError OnDestroy() noexcept;

  /// @brief Resolves the target and tries each address in the resolver's
  /// order until one accepts, blocking the calling thread.
  /// @return A new socket owned by the caller, or null when resolution or
  /// every connection attempt failed (the reason is not kept).
  VELMORSocket* Connect();

  /// @brief Runs Connect on a background task.
  /// @return A future of the socket (null on failure). Like every std::async
  /// future, releasing it waits for the attempt.
  std::future<VELMORSocket*> ConnectAsync();

  /// @brief Resolves and connects asynchronously and returns at once.
  ///
  /// `callback` is called exactly once, on the connector's event-loop thread
  /// and never inside this call: with a new socket and QZSockOk, or with a
  /// null pointer and QZSockAsioError (the network library's text for the
  /// failed resolve or the last failed connection attempt). Several attempts
  /// may be pending at once, each with its own socket. The callback may call
  /// ConnectAsync(callback) again, but not OnDestroy or the destructor.
  /// After OnDestroy it is called at once with a null pointer.
  /// @return QZSockOk, always.
  QZSockError ConnectAsync(SocketCallback callback) noexcept;

 private:
  ConnectorImpl* impl;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_VELMOR_HPP
