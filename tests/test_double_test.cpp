// An application's own VELMORSocket (a test double that implements only the
// 32 operations) still compiles and gets every later member from the base
// class: the new values go through its own Write and Read, and the members
// it cannot support say so.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <velmor/velmor.hpp>

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::QZSockTransferError;
using qz::net::VELMORSocket;

// Records what is written and reads back from a queue of bytes. It counts
// its own calls, so the test sees that the base class used them.
class MemorySocket final : public VELMORSocket {
 public:
  // Every byte handed to Write, appended in call order; the framing tests compare it whole.
  std::vector<std::uint8_t> written;
  // Bytes that Read takes from the front; a test fills it before reading, and a failing Read
  // empties it.
  std::vector<std::uint8_t> toRead;
  // Counts Write calls, including those made by WriteBigEndian and WriteString, so one value
  // written by the base class shows up as one call.
  int writeCalls = 0;
  int readCalls = 0;
  // Counts only the std::string form of WriteString; the const char* form passes through it and so
  // counts too.
  int stringCalls = 0;

  QZSockError Close() noexcept override { return QZSockOk; }
  QZSockError Write(const void* data, std::uint64_t size) noexcept override {
    ++writeCalls;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    written.insert(written.end(), bytes, bytes + size);
    return QZSockOk;
  }
  QZSockError WriteUInt64(std::uint64_t value) override {
    return WriteBigEndian(value, 8);
  }
  QZSockError WriteUInt32(std::uint32_t value) override {
    return WriteBigEndian(value, 4);
  }
  QZSockError WriteUInt16(std::uint16_t value) override {
    return WriteBigEndian(value, 2);
  }
  QZSockError WriteUInt8(std::uint8_t value) override {
    return WriteBigEndian(value, 1);
  }
  QZSockError WriteInt64(std::int64_t value) override {
    return WriteBigEndian(static_cast<std::uint64_t>(value), 8);
  }
  QZSockError WriteInt32(std::int32_t value) override {
    return WriteBigEndian(static_cast<std::uint32_t>(value), 4);
  }
  QZSockError WriteInt16(std::int16_t value) override {
    return WriteBigEndian(static_cast<std::uint16_t>(value), 2);
  }
  QZSockError WriteInt8(std::int8_t value) override {
    return WriteBigEndian(static_cast<std::uint8_t>(value), 1);
  }
  // Frames a string as its size in 8 big-endian bytes and then the characters with no terminator,
  // so embedded NULs survive; only the character write's result is returned.
  QZSockError WriteString(std::string text) override {
    ++stringCalls;
    WriteUInt64(text.size());
    return Write(text.data(), text.size());
  }
  QZSockError WriteString(const char* text) override {
    return WriteString(std::string(text));
  }
  // With fewer bytes queued than asked for, copies what there is to the start of data, leaves the
  // rest of data as the caller had it, empties the queue and fails. Example: {0x3f, 0xf0} and size
  // 8 copy two bytes and return QZSockTransferError.
  QZSockError Read(void* data, std::uint64_t size) noexcept override {
    ++readCalls;
    if (size > toRead.size()) {
      std::memcpy(data, toRead.data(), toRead.size());
      toRead.clear();
      return QZSockError(QZSockTransferError);
    }
    std::memcpy(data, toRead.data(), size);
    // size is at most toRead.size() here, so the cast and the erase stay inside the vector.
    toRead.erase(toRead.begin(), toRead.begin() + static_cast<long>(size));
    return QZSockOk;
  }
  QZSockError ReadSome(void* data, std::uint64_t size,
                       std::uint64_t& count) noexcept override {
    // Clamping to what is queued keeps Read off its failing branch; an empty queue gives count 0
    // and a successful zero-byte Read.
    count = std::min<std::uint64_t>(size, toRead.size());
    return Read(data, count);
  }
  // The integer and string reads are stubs that consume nothing and never call Read, so readCalls
  // counts only reads the base class makes through Read.
  std::int8_t ReadInt8() override { return 0; }
  QZSockError ReadInt8(std::int8_t&) override { return QZSockOk; }
  std::int16_t ReadInt16() override { return 0; }
  QZSockError ReadInt16(std::int16_t&) override { return QZSockOk; }
  std::int32_t ReadInt32() override { return 0; }
  QZSockError ReadInt32(std::int32_t&) override { return QZSockOk; }
  std::int64_t ReadInt64() override { return 0; }
  QZSockError ReadInt64(std::int64_t&) override { return QZSockOk; }
  std::uint8_t ReadUInt8() override { return 0; }
  QZSockError ReadUInt8(std::uint8_t&) override { return QZSockOk; }
  std::uint16_t ReadUInt16() override { return 0; }
  QZSockError ReadUInt16(std::uint16_t&) override { return QZSockOk; }
  std::uint32_t ReadUInt32() override { return 0; }
  QZSockError ReadUInt32(std::uint32_t&) override { return QZSockOk; }
  std::uint64_t ReadUInt64() override { return 0; }
  QZSockError ReadUInt64(std::uint64_t&) override { return QZSockOk; }
  std::string ReadString() override { return std::string(); }
  QZSockError ReadString(std::string&) override { return QZSockOk; }

 private:
  // Puts the most significant byte first and sends all of them in a single Write. Example:
  // 0x01020304 at width 4 gives 01 02 03 04; a signed -1 at width 2, cast to 0xffff…ff, keeps only
  // ff ff.
  QZSockError WriteBigEndian(std::uint64_t value, int width) {
    std::uint8_t bytes[8];
    for (int i = 0; i < width; ++i) {
      bytes[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
    return Write(bytes, static_cast<std::uint64_t>(width));
  }
};

// Base-class members that need a real connection must fail with QZSockAsioError, reason Other and
// "not supported" in the text, and touch neither Write nor Read.
TEST(TestDouble, MembersItCannotSupportSaySo) {
  MemorySocket double_;
  VELMORSocket& sock = double_;

  for (const QZSockError& unsupported :
       {sock.SetTimeout(std::chrono::milliseconds(5)), sock.Shutdown(),
        sock.SetWriteBuffer(4096)}) {
    EXPECT_FALSE(unsupported != QZSockAsioError) << unsupported.what();
    EXPECT_EQ(unsupported.Reason(), QZSockReason::Other);
    EXPECT_NE(std::string(unsupported.what()).find("not supported"),
              std::string::npos)
        << unsupported.what();
  }
  // Nothing is buffered, so there is nothing to turn off or send.
  EXPECT_FALSE(sock.SetWriteBuffer(0) != QZSockOk);
  EXPECT_FALSE(sock.Flush() != QZSockOk);
  EXPECT_EQ(sock.PeerAddress(), "");
  EXPECT_EQ(sock.PeerPort(), 0);
  EXPECT_EQ(sock.LocalPort(), 0);
  EXPECT_EQ(double_.writeCalls + double_.readCalls, 0);
}

TEST(TestDouble, NewValuesGoThroughItsOwnWriteAndRead) {
  MemorySocket double_;
  VELMORSocket& sock = double_;

  // Each value must cost exactly one Write: 4 bytes for the float, 8 for the double and 1 for each
  // bool, 14 in all.
  ASSERT_FALSE(sock.WriteFloat(-2.5f) != QZSockOk);
  ASSERT_FALSE(sock.WriteDouble(1.0) != QZSockOk);
  ASSERT_FALSE(sock.WriteBool(true) != QZSockOk);
  ASSERT_FALSE(sock.WriteBool(false) != QZSockOk);
  EXPECT_EQ(double_.writeCalls, 4);
  // -2.5 is -1.25 × 2^1: sign 1 and exponent 128 give 0xc0, the fraction .25 gives 0x20.
  const std::vector<std::uint8_t> wire = {0xc0, 0x20, 0x00, 0x00,  // -2.5f
                                          0x3f, 0xf0, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00,  // 1.0
                                          0x01, 0x00};
  EXPECT_EQ(double_.written, wire);

  // Five values are read back, each with one Read: float, double, then bools from 0x01, 0x00 and
  // the added 0x7f.
  double_.toRead = wire;
  double_.toRead.push_back(0x7f);  // any non-zero byte is true
  EXPECT_EQ(sock.ReadFloat(), -2.5f);
  double value = 0;
  EXPECT_FALSE(sock.ReadDouble(value) != QZSockOk);
  EXPECT_EQ(value, 1.0);
  EXPECT_TRUE(sock.ReadBool());
  bool flag = true;
  EXPECT_FALSE(sock.ReadBool(flag) != QZSockOk);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(sock.ReadBool());
  EXPECT_EQ(double_.readCalls, 5);
}

TEST(TestDouble, ItsFailuresReachTheCaller) {
  MemorySocket double_;
  VELMORSocket& sock = double_;
  double_.toRead = {0x3f, 0xf0};  // two bytes of a double, then nothing

  double value = -1;
  // Only two of the eight bytes are queued, so the status form passes on the double's
  // QZSockTransferError.
  EXPECT_FALSE(sock.ReadDouble(value) != QZSockTransferError);
  // The failed Read emptied the queue, so it is filled again for the value form.
  double_.toRead = {0x3f, 0xf0};
  // 0x3f 0xf0 followed by six zero bytes is exactly 1.0.
  EXPECT_EQ(sock.ReadDouble(), 1.0);  // missing bytes count as zero
  EXPECT_EQ(sock.ReadFloat(), 0.0f);  // nothing left
  EXPECT_FALSE(sock.ReadBool());
}

// A view goes out through the double's own string form, so its framing
// holds for views too.
TEST(TestDouble, StringViewUsesItsOwnStringForm) {
  MemorySocket double_;
  VELMORSocket& sock = double_;
  const char text[] = {'a', '\0', 'b', 'c'};
  ASSERT_FALSE(sock.WriteString(std::string_view(text, 3)) != QZSockOk);
  EXPECT_EQ(double_.stringCalls, 1);
  const std::vector<std::uint8_t> wire = {0, 0, 0, 0, 0, 0, 0, 3, 'a', 0, 'b'};
  EXPECT_EQ(double_.written, wire);
}

}  // namespace
