#ifndef VELMOR_SRC_SOCKET_IMPL_HPP
#define VELMOR_SRC_SOCKET_IMPL_HPP

#include <velmor/velmor.hpp>

#include <boost/asio/ip/tcp.hpp>

namespace qz {
namespace net {

// The one VELMORSocket: a connected TCP stream and nothing else. No buffer,
// no state of its own; every call goes straight to the stream.
class SocketImpl : public VELMORSocket {
 public:
  // Takes over a connected stream and turns Nagle's algorithm off: nothing
  // is buffered here, so each call must leave at once.
  explicit SocketImpl(boost::asio::ip::tcp::socket&& stream) noexcept;
  ~SocketImpl() override = default;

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

 private:
  QZSockError WriteFramed(const char* text, std::uint64_t length);
  QZSockError ReadGrowing(std::string& dest, std::uint64_t length);

  boost::asio::ip::tcp::socket socket;
};

// Hands the outcome of an asynchronous accept or connect to `callback`: a
// new socket with QZSockOk, or a null pointer with the failure's text.
void DeliverSocket(const boost::system::error_code& error,
                   boost::asio::ip::tcp::socket&& stream,
                   const SocketCallback& callback) noexcept;

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_SOCKET_IMPL_HPP
