// Reads through the socket's read-ahead against a raw peer: values that
// straddle what one receive took, at every offset of a message; ReadSome
// gives what is there (at most 65536 bytes) without waiting for more; a
// Read larger than any buffer arrives whole after buffered values.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

// One value of a message: its wire bytes, and how to read it back as text
// (or the failure).
struct Field {
  // The bytes the peer sends for this value; a message's wire is these fields' bytes joined in
  // order.
  Bytes wire;
  // Renders the value read back as text, or as "failed: " plus the result's text, so a failed read
  // shows up in the comparison with `expected`.
  std::function<std::string(VELMORSocket&)> read;
  std::string expected;
};

// Shared by every numeric field: both the expected text and the text read back come from
// std::to_string, so a bool true shows as "1" on both sides and 1.5f as "1.500000".
template <typename Value>
std::string Shown(const QZSockError& result, const Value& value) {
  if (result != QZSockOk) return std::string("failed: ") + result.what();
  return std::to_string(value);
}

// Takes the wire bytes as given; floats, doubles and bools use it with their encodings written out
// in Message().
template <typename Value>
Field Number(QZSockError (VELMORSocket::*read)(Value&), Value value,
             Bytes wire) {
  return {std::move(wire),
          [read](VELMORSocket& s) {
            Value got{};
            const QZSockError result = (s.*read)(got);
            return Shown(result, got);
          },
          std::to_string(value)};
}

// The cast to the unsigned type of the same width turns a negative value into its two's-complement
// bit pattern: int16 -300 becomes 65236 (0xFED4), which BigEndianBytes spreads over sizeof(Value)
// bytes.
template <typename Value>
Field Integer(QZSockError (VELMORSocket::*read)(Value&), Value value) {
  return Number(read, value,
                BigEndianBytes(static_cast<std::make_unsigned_t<Value>>(value),
                               sizeof(Value)));
}

// Reads through the out-parameter form of ReadString; the "failed: " prefix keeps a failed read
// apart from the empty text that Message() also sends.
Field Text(const std::string& text) {
  return {FramedText(text),
          [](VELMORSocket& s) {
            std::string got;
            const QZSockError result = s.ReadString(got);
            return result != QZSockOk ? "failed: " + std::string(result.what())
                                      : got;
          },
          text};
}

// Reads exactly as many bytes as the field sent, with Read, so raw bytes are tested among framed
// values.
Field Raw(const std::string& bytes) {
  return {Bytes(bytes.begin(), bytes.end()),
          [size = bytes.size()](VELMORSocket& s) {
            std::string got(size, '\0');
            const QZSockError result = s.Read(got.data(), size);
            return result != QZSockOk ? "failed: " + std::string(result.what())
                                      : got;
          },
          bytes};
}

// The fields must be read in this order. Their mix of widths, the empty text and the raw block
// make the splits fall inside every kind of value.
std::vector<Field> Message() {
  return {
      Integer<std::int8_t>(&VELMORSocket::ReadInt8, -5),  // one byte
      Integer<std::int8_t>(&VELMORSocket::ReadInt8, 99),
      Integer<std::uint16_t>(&VELMORSocket::ReadUInt16, 0xbeef),
      Integer<std::int32_t>(&VELMORSocket::ReadInt32, -2),
      Integer<std::uint64_t>(&VELMORSocket::ReadUInt64, 0x0102030405060708ULL),
      Text("hello, read-ahead"),
      Number<float>(&VELMORSocket::ReadFloat, 1.5f, {0x3f, 0xc0, 0, 0}),
      Number<double>(&VELMORSocket::ReadDouble, -0.25,
                     {0xbf, 0xd0, 0, 0, 0, 0, 0, 0}),
      Number<bool>(&VELMORSocket::ReadBool, true, {0x01}),
      Integer<std::int64_t>(&VELMORSocket::ReadInt64, INT64_MIN),
      Raw("xyz"),
      Text(""),
      Integer<std::uint32_t>(&VELMORSocket::ReadUInt32, 0xfffffffeu),
      Integer<std::int16_t>(&VELMORSocket::ReadInt16, -300)};
}

Bytes WireOf(const std::vector<Field>& message) {
  Bytes wire;
  for (const Field& field : message) Append(wire, field.wire);
  return wire;
}

class ReadAhead : public velmor_test::RawPeerTest {
 protected:
  // Allows 30 s because one test makes a pass per byte of the message and another sends the whole
  // message 20 times, one byte at a time.
  ReadAhead() : RawPeerTest(30s) {}
};

TEST_F(ReadAhead, ValuesSplitAcrossReceivesAtEveryOffset) {
  const std::vector<Field> message = Message();
  const Bytes wire = WireOf(message);
  // Split runs from 1 to size - 1, so both parts are nonempty.
  for (std::size_t split = 1; split < wire.size(); ++split) {
    SCOPED_TRACE("message split after byte " + std::to_string(split));
    // Each part is sent only once a read needs it: the reads before the
    // split take the whole first part in, so the value across the split is
    // half in the socket's buffer and half still to come. (The first value
    // is one byte, so no split falls inside it.)
    std::size_t sent = 0;
    // With split 3, reading the first field (needed 1) sends bytes 0..2, the second (needed 2)
    // sends nothing, and the third (needed 4) sends the rest of the wire.
    const auto sendUpTo = [&](std::size_t needed) {
      while (sent < needed) {
        const std::size_t next = sent < split ? split : wire.size();
        SendAll(peer(), Slice(wire, sent, next));
        sent = next;
      }
    };
    std::size_t end = 0;
    for (const Field& field : message) {
      end += field.wire.size();
      sendUpTo(end);
      // ASSERT ends the test at the first mismatch, since later reads would be out of step with
      // the stream.
      ASSERT_EQ(field.read(sock()), field.expected);
    }
  }
}

TEST_F(ReadAhead, ValuesFromAPeerThatSendsByteByByte) {
  const std::vector<Field> message = Message();
  const Bytes wire = WireOf(message);
  constexpr int kRounds = 20;
  // The sender runs on its own thread; yielding after each byte gives the reader a chance to find
  // a value only partly arrived.
  auto sending = std::async(std::launch::async, [&] {
    for (int round = 0; round < kRounds; ++round) {
      for (std::uint8_t byte : wire) {
        SendAll(peer(), &byte, 1);
        std::this_thread::yield();
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const Field& field : message) {
      ASSERT_EQ(field.read(sock()), field.expected);
    }
  }
  sending.get();
}

TEST_F(ReadAhead, ReadSomeGivesWhatIsThereWithoutWaitingForMore) {
  Bytes wire = BigEndianBytes(7, 4);
  Append(wire, Bytes{'a', 'b', 'c', 'd', 'e', 'f'});
  SendAll(peer(), wire);
  ASSERT_EQ(sock().ReadInt32(), 7);

  // Nothing more comes: ReadSome must return with what arrived.
  std::string got;
  // ReadSome may hand back the six bytes over several calls; requiring count >= 1 shows that each
  // call returns with data rather than waiting or returning empty.
  while (got.size() < 6) {
    char data[100];
    std::uint64_t count = 0;
    const QZSockError result = sock().ReadSome(data, sizeof data, count);
    ASSERT_FALSE(result != QZSockOk) << result.what();
    ASSERT_GE(count, 1u);
    got.append(data, count);
  }
  EXPECT_EQ(got, "abcdef");
}

TEST_F(ReadAhead, ReadSomeGivesAtMost65536Bytes) {
  const Bytes bulk = PatternBytes(300000);
  Bytes wire = BigEndianBytes(1, 2);
  Append(wire, bulk);
  // Sent from another thread because 300000 bytes may not fit in the socket buffers until the
  // reader drains them.
  auto sending = std::async(std::launch::async, [&] { SendAll(peer(), wire); });
  ASSERT_EQ(sock().ReadUInt16(), 1);

  Bytes got;
  std::vector<std::uint8_t> data(bulk.size());
  while (got.size() < bulk.size()) {
    std::uint64_t count = 0;
    const QZSockError result = sock().ReadSome(data.data(), data.size(), count);
    ASSERT_FALSE(result != QZSockOk) << result.what();
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, 65536u);
    got.insert(got.end(), data.begin(),
               data.begin() + static_cast<std::ptrdiff_t>(count));
  }
  sending.get();
  EXPECT_TRUE(got == bulk) << "ReadSome lost or reordered bytes";
}

TEST_F(ReadAhead, AReadLargerThanTheBufferArrivesWholeAfterBufferedValues) {
  // The bulk is bigger than any buffer and odd-sized, so it does not end on a round boundary.
  const Bytes bulk = PatternBytes(3 * 1024 * 1024 + 5);
  Bytes wire = BigEndianBytes(0x01020304, 4);
  Append(wire, FramedText("before"));
  Append(wire, bulk);
  Append(wire, FramedText("after"));
  auto sending = std::async(std::launch::async, [&] { SendAll(peer(), wire); });

  EXPECT_EQ(sock().ReadInt32(), 0x01020304);
  EXPECT_EQ(sock().ReadString(), "before");
  Bytes got(bulk.size());
  // This Read must join the bytes already taken in after "before" with those still arriving.
  const QZSockError result = sock().Read(got.data(), got.size());
  EXPECT_FALSE(result != QZSockOk) << result.what();
  EXPECT_TRUE(got == bulk) << "the large read differs";
  // Reading "after" intact shows that the large Read took exactly its own size.
  EXPECT_EQ(sock().ReadString(), "after");
  sending.get();
}

}  // namespace
