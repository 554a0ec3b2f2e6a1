#include "socket_impl.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/system/system_error.hpp>

#include "asio_error.hpp"

namespace qz {
namespace net {

namespace {

// A string read reserves at most this much ahead of the bytes that have
// arrived, or as much as has arrived when that is more.
constexpr std::uint64_t kFirstStringStep = 64 * 1024;

// Every small transfer returns a result; copying one prepared success
// shares its message instead of allocating a new one each time.
const QZSockError& Success() {
  static const QZSockError success(QZSockOk);
  return success;
}

QZSockError CountChecked(std::size_t moved, std::uint64_t size) {
  return moved == size ? Success() : QZSockError(QZSockTransferError);
}

// Asio's transfer_all hands the kernel at most 64 KiB per call; this hands
// it everything that is left, so a megabyte leaves in one system call.
class TransferRest {
 public:
  explicit TransferRest(std::size_t size) : size(size) {}
  std::size_t operator()(const boost::system::error_code& error,
                         std::size_t moved) const {
    return error ? 0 : size - moved;
  }

 private:
  std::size_t size;
};

// Typed values travel through the socket's own Write and Read, so any
// VELMORSocket gets the same wire format.
template <typename Value>
QZSockError WriteBigEndian(VELMORSocket& sock, Value value) {
  const Value endianVal = boost::endian::native_to_big(value);
  return sock.Write(&endianVal, sizeof endianVal);
}

// Bytes that never arrive stay zero, so a failed read yields the bytes that
// did arrive followed by zeros.
template <typename Value>
Value ReadBigEndian(VELMORSocket& sock) {
  Value val = 0;
  sock.Read(&val, sizeof val);
  return boost::endian::big_to_native(val);
}

template <typename Value>
QZSockError ReadBigEndian(VELMORSocket& sock, Value& dest) {
  QZSockError res = sock.Read(&dest, sizeof dest);
  boost::endian::big_to_native_inplace(dest);
  return res;
}

}  // namespace

SocketImpl::SocketImpl(boost::asio::ip::tcp::socket&& stream) noexcept
    : socket(std::move(stream)) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

QZSockError SocketImpl::Close() noexcept {
  try {
    socket.close();
    return QZSockOk;
  } catch (const boost::system::system_error& err) {
    return AsioError(err);
  }
}

QZSockError SocketImpl::Write(const void* data, std::uint64_t size) noexcept {
  try {
    const std::size_t sent = boost::asio::write(
        socket, boost::asio::buffer(data, size), TransferRest(size));
    return CountChecked(sent, size);
  } catch (const boost::system::system_error& err) {
    return AsioError(err);
  }
}

QZSockError SocketImpl::Read(void* data, std::uint64_t size) noexcept {
  try {
    const std::size_t received = boost::asio::read(
        socket, boost::asio::buffer(data, size), TransferRest(size));
    return CountChecked(received, size);
  } catch (const boost::system::system_error& err) {
    return AsioError(err);
  }
}

QZSockError SocketImpl::ReadSome(void* data, std::uint64_t size,
                                 std::uint64_t& count) noexcept {
  try {
    count = boost::asio::read(socket, boost::asio::buffer(data, size),
                              boost::asio::transfer_at_least(1));
    return Success();
  } catch (const boost::system::system_error& err) {
    return AsioError(err);
  }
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

QZSockError SocketImpl::WriteString(std::string text) {
  return WriteFramed(text.data(), text.size());
}

QZSockError SocketImpl::WriteString(const char* text) {
  return WriteFramed(text, std::strlen(text));
}

QZSockError SocketImpl::WriteFramed(const char* text, std::uint64_t length) {
  QZSockError res = WriteUInt64(length);
  if (res != QZSockOk) return res;
  return Write(text, length);
}

std::string SocketImpl::ReadString() {
  const std::uint64_t length = ReadUInt64();
  std::string str;
  if (length > str.max_size()) throw std::length_error("velmor: string length");
  ReadGrowing(str, length);
  return str;
}

QZSockError SocketImpl::ReadString(std::string& dest) {
  std::uint64_t length = 0;
  QZSockError res = ReadUInt64(length);
  if (res != QZSockOk) return res;
  if (length > dest.max_size()) return QZSockTransferError;
  try {
    return ReadGrowing(dest, length);
  } catch (const std::bad_alloc&) {
    return QZSockTransferError;
  }
}

// The announced length comes from the peer, so the string grows only as
// bytes arrive: each step is at most what has already arrived (or the first
// step), and the bytes are read straight into the string. The destination
// starts empty (its capacity is reused), so after a failure everything past
// the received bytes is NUL, never the caller's earlier content.
QZSockError SocketImpl::ReadGrowing(std::string& dest, std::uint64_t length) {
  dest.clear();
  std::uint64_t received = 0;
  while (received < length) {
    const std::uint64_t step =
        std::min(length - received, std::max(kFirstStringStep, received));
    dest.resize(received + step);
    QZSockError res = Read(&dest[received], step);
    if (res != QZSockOk) return res;
    received += step;
  }
  return Success();
}

void DeliverSocket(const boost::system::error_code& error,
                   boost::asio::ip::tcp::socket&& stream,
                   const SocketCallback& callback) noexcept {
  if (error) {
    callback(nullptr, AsioError(error));
    return;
  }
  callback(new SocketImpl(std::move(stream)), QZSockOk);
}

}  // namespace net
}  // namespace qz
