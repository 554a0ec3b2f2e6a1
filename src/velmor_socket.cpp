/*
 * Gives the VELMORSocket interface its out-of-line special members and a default for each optional
 * member. Members a plain socket cannot carry out return an "Operation not supported" error with
 * reason Other, and queries answer empty, 0 or kInvalidNativeSocket. Floats and doubles travel as
 * their bits in big-endian order and a bool as one byte, each through the derived Write and Read,
 * so a derived socket's own byte path and errors still apply.
 */
#include <velmor/velmor.hpp>

#include <cstring>

#include <boost/endian/conversion.hpp>

#include "float_bits.hpp"

// The interface's special members exist so that the library exports them.
// The members added after the destructor have defaults built on the 32
// operations, so that an application's own socket class still compiles and
// gets the new value types for free.

namespace qz {
namespace net {

namespace {

QZSockError NotSupported() {
  return QZSockError(QZSockAsioError, "Operation not supported",
                     QZSockReason::Other, 0);
}

// Missing bytes stay zero, as in the integer reads.
template <typename Value, typename Bits>
QZSockError ReadBits(VELMORSocket& socket, Value& dest) {
  Bits bits = 0;
  // The read's error is kept, but dest is still set from whatever bytes arrived.
  QZSockError result = socket.Read(&bits, sizeof bits);
  dest = ValueOf<Value>(boost::endian::big_to_native(bits));
  return result;
}

}  // namespace

VELMORSocket::VELMORSocket() = default;
VELMORSocket::~VELMORSocket() = default;
VELMORSocket::VELMORSocket(const VELMORSocket&) = default;
VELMORSocket::VELMORSocket(VELMORSocket&&) noexcept = default;
VELMORSocket& VELMORSocket::operator=(const VELMORSocket&) = default;
VELMORSocket& VELMORSocket::operator=(VELMORSocket&&) noexcept = default;

QZSockError VELMORSocket::SetTimeout(std::chrono::milliseconds) noexcept {
  return NotSupported();
}

QZSockError VELMORSocket::Shutdown() noexcept { return NotSupported(); }

// Zero asks for no coalescing, which a socket without a write buffer already has, so only that
// value succeeds.
QZSockError VELMORSocket::SetWriteBuffer(std::size_t bytes) noexcept {
  return bytes == 0 ? QZSockError(QZSockOk) : NotSupported();
}

// Without a write buffer nothing is held back, so there is nothing to flush.
QZSockError VELMORSocket::Flush() noexcept { return QZSockOk; }

std::string VELMORSocket::PeerAddress() const { return std::string(); }
unsigned short VELMORSocket::PeerPort() const noexcept { return 0; }
unsigned short VELMORSocket::LocalPort() const noexcept { return 0; }

QZSockError VELMORSocket::WriteFloat(float value) {
  const auto bits = boost::endian::native_to_big(BitsOf<std::uint32_t>(value));
  return Write(&bits, sizeof bits);
}

QZSockError VELMORSocket::WriteDouble(double value) {
  const auto bits = boost::endian::native_to_big(BitsOf<std::uint64_t>(value));
  return Write(&bits, sizeof bits);
}

QZSockError VELMORSocket::WriteBool(bool value) {
  const std::uint8_t byte = value ? 1 : 0;
  return Write(&byte, 1);
}

// The error is dropped; after a failed read the value comes from bits whose missing bytes are
// zero.
float VELMORSocket::ReadFloat() {
  float value = 0;
  ReadFloat(value);
  return value;
}

QZSockError VELMORSocket::ReadFloat(float& dest) {
  return ReadBits<float, std::uint32_t>(*this, dest);
}

double VELMORSocket::ReadDouble() {
  double value = 0;
  ReadDouble(value);
  return value;
}

QZSockError VELMORSocket::ReadDouble(double& dest) {
  return ReadBits<double, std::uint64_t>(*this, dest);
}

bool VELMORSocket::ReadBool() {
  bool value = false;
  ReadBool(value);
  return value;
}

// Any nonzero byte reads as true, not only the 1 that WriteBool sends; a read that delivers no
// byte gives false.
QZSockError VELMORSocket::ReadBool(bool& dest) {
  std::uint8_t byte = 0;
  QZSockError result = Read(&byte, 1);
  dest = byte != 0;
  return result;
}

QZSockError VELMORSocket::WriteString(std::string_view text) {
  // Through the string form, so that a derived socket's framing holds.
  return WriteString(std::string(text));
}

QZSockError VELMORSocket::SetMaxStringLength(std::uint64_t) noexcept {
  return NotSupported();
}

QZSockError VELMORSocket::SetKeepAlive(bool, std::chrono::seconds,
                                       std::chrono::seconds) noexcept {
  return NotSupported();
}

QZSockError VELMORSocket::SetReceiveBufferSize(std::size_t) noexcept {
  return NotSupported();
}

QZSockError VELMORSocket::SetSendBufferSize(std::size_t) noexcept {
  return NotSupported();
}

std::string VELMORSocket::LocalAddress() const { return std::string(); }

NativeSocket VELMORSocket::NativeHandle() const noexcept {
  return kInvalidNativeSocket;
}

// The callback is not called; the returned error is the only answer.
QZSockError VELMORSocket::WaitReadableAsync(std::size_t,
                                            ReadyCallback) noexcept {
  return NotSupported();
}

// The future is already ready when it is returned, holding the not-supported error.
std::future<QZSockError> VELMORSocket::WaitReadableAsync(std::size_t) {
  std::promise<QZSockError> unsupported;
  unsupported.set_value(NotSupported());
  return unsupported.get_future();
}

std::string VELMORSocket::PeerCertificateName() const { return std::string(); }

std::string VELMORSocket::TlsVersion() const { return std::string(); }

std::string VELMORSocket::TlsCipher() const { return std::string(); }

}  // namespace net
}  // namespace qz
