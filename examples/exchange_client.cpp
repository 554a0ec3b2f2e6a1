// The client half of the typical exchange. It connects with the blocking
// Connect, sends the string "abc" and the 32-bit integer -2, and reads the
// server's reply (the same two values) as raw bytes, to show them in hex and
// decode them by hand: an 8-byte big-endian length, the characters, then
// four big-endian bytes of two's complement.
//
//   exchange_client HOST PORT
//
// Exit status: 0 when the reply decodes to what was sent, 1 on any failure,
// 2 on a bad command line, 3 when the server did not answer within 30
// seconds.

#include <velmor/velmor.hpp>

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;

namespace {

// The reply is ours, but its length still comes from the network.
constexpr std::uint64_t kLongestReply = 4096;

int Fail(const std::string& what, const QZSockError& err) {
  std::cerr << "client: " << what << ": " << err.what() << std::endl;
  return 1;
}

void ShowReceived(const void* bytes, std::size_t size,
                  const std::string& meaning) {
  std::cout << "client: received " << std::left << std::setw(23)
            << example::Hex(bytes, size) << "  " << meaning << std::endl;
}

std::uint64_t BigEndian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc != 3 || !example::ParsePort(argv[2], port)) {
    std::cerr << "usage: exchange_client HOST PORT" << std::endl;
    return 2;
  }
  const std::string host = argv[1];
  example::Watchdog watchdog(example::kTimeLimit);

  // The connector is declared first so that it outlives the socket it makes.
  qz::net::VELMORConnector connector;
  connector.OnCreate(host.c_str(), port);
  std::unique_ptr<qz::net::VELMORSocket> sock(connector.Connect());
  if (!sock) {
    std::cerr << "client: cannot connect to " << host << ":" << port
              << std::endl;
    return 1;
  }
  std::cout << "client: connected to " << host << ":" << port << std::endl;

  const std::string text = "abc";
  const std::int32_t value = -2;
  std::cout << "client: WriteString(\"" << text << "\")" << std::endl;
  QZSockError err = sock->WriteString(text);
  if (err != QZSockOk) return Fail("WriteString failed", err);
  std::cout << "client: WriteInt32(" << value << ")" << std::endl;
  err = sock->WriteInt32(value);
  if (err != QZSockOk) return Fail("WriteInt32 failed", err);

  // The reply, read byte for byte as it came over the wire.
  std::cout << "client: reads the reply as raw bytes with Read" << std::endl;
  unsigned char lengthBytes[8];
  err = sock->Read(lengthBytes, sizeof lengthBytes);
  if (err != QZSockOk) return Fail("reading the string length failed", err);
  const std::uint64_t length = BigEndian(lengthBytes, sizeof lengthBytes);
  ShowReceived(
      lengthBytes, sizeof lengthBytes,
      "string length " + std::to_string(length) + " (64-bit, big-endian)");
  if (length > kLongestReply) {
    std::cerr << "client: unexpected string length " << length << std::endl;
    return 1;
  }

  std::string chars(length, '\0');
  err = sock->Read(&chars[0], length);
  if (err != QZSockOk) return Fail("reading the characters failed", err);
  ShowReceived(chars.data(), chars.size(), "the characters \"" + chars + "\"");

  unsigned char valueBytes[4];
  err = sock->Read(valueBytes, sizeof valueBytes);
  if (err != QZSockOk) return Fail("reading the integer failed", err);
  const auto decoded = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(BigEndian(valueBytes, sizeof valueBytes)));
  ShowReceived(
      valueBytes, sizeof valueBytes,
      std::to_string(decoded) + " (32-bit, big-endian, two's complement)");

  sock->Close();
  if (chars != text || decoded != value) {
    std::cerr << "client: the reply does not match what was sent" << std::endl;
    return 1;
  }
  std::cout << "client: the reply matches what was sent" << std::endl;
  return 0;
}
