#ifndef VELMOR_BENCH_ECHO_WIRE_HPP
#define VELMOR_BENCH_ECHO_WIRE_HPP

// The six-field message of workloads.hpp as bytes on the wire, for the
// programs of the many-clients benchmark that do not use velmor (the load
// generator, the Asio and the epoll servers): the same big-endian integers
// and 8-byte string length that velmor's typed writes put out.
//
//   offset  0  int32   id
//           4  uint64  first
//          12  uint16  port
//          14  uint64  body length n
//          22  n bytes body
//      22 + n  uint8   flag
//      23 + n  uint64  last

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/endian/conversion.hpp>

namespace velmor_bench {

// The part of a message whose size is known before any byte arrives; the
// body length at its end says how long the rest is.
constexpr std::size_t kMessageHead = 22;
// What follows the body: the flag and the last field.
constexpr std::size_t kMessageTail = 9;
// The longest body a server accepts; a longer announced length drops the
// client, as a server of a real protocol would.
constexpr std::uint64_t kMaxMessageBody = 64 * 1024;

struct WireMessage {
  std::int32_t id = 0;
  std::uint64_t first = 0;
  std::uint16_t port = 0;
  std::string body;
  std::uint8_t flag = 0;
  std::uint64_t last = 0;

  // The same fields of another message type (workloads.hpp's Message).
  template <typename Message>
  static WireMessage From(const Message& m) {
    return WireMessage{m.id, m.first, m.port, m.body, m.flag, m.last};
  }

  std::size_t WireSize() const {
    return kMessageHead + body.size() + kMessageTail;
  }

  // Appends the message's bytes to `out`.
  void AppendTo(std::vector<char>& out) const {
    Put(out, id);
    Put(out, first);
    Put(out, port);
    Put(out, static_cast<std::uint64_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    Put(out, flag);
    Put(out, last);
  }

  // The body length announced by a head of kMessageHead bytes.
  static std::uint64_t BodyLength(const char* head) {
    return Get<std::uint64_t>(head + 14);
  }

  // Decodes one whole message (head, body of BodyLength, tail) from
  // `bytes`.
  void ParseFrom(const char* bytes) {
    id = Get<std::int32_t>(bytes);
    first = Get<std::uint64_t>(bytes + 4);
    port = Get<std::uint16_t>(bytes + 12);
    const auto length = static_cast<std::size_t>(BodyLength(bytes));
    body.assign(bytes + kMessageHead, length);
    flag = Get<std::uint8_t>(bytes + kMessageHead + length);
    last = Get<std::uint64_t>(bytes + kMessageHead + length + 1);
  }

 private:
  template <typename T>
  static void Put(std::vector<char>& out, T value) {
    const T wire = boost::endian::native_to_big(value);
    const char* bytes = reinterpret_cast<const char*>(&wire);
    out.insert(out.end(), bytes, bytes + sizeof wire);
  }
  template <typename T>
  static T Get(const char* bytes) {
    T wire;
    std::memcpy(&wire, bytes, sizeof wire);
    return boost::endian::big_to_native(wire);
  }
};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_ECHO_WIRE_HPP
