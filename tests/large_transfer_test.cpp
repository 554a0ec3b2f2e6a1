// A transfer larger than a 32-bit length: one Write of 4 GiB + 16 bytes,
// taken by one Read, arrives whole and byte-exact. A length handed whole to
// Winsock would reach it truncated (16 bytes, then a rest of exactly 4 GiB
// that reaches it as 0: the write never ends, the read sees an end of
// stream). Needs about 8.5 GiB of memory; runs on every platform.
// velmor-test-labels: threads

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <new>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using namespace velmor_test;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = (std::uint64_t{1} << 32) + 16;
// Bounds each side; the measured time under Wine is in the README.
constexpr std::chrono::minutes kBound(8);

// The 8-byte word at `index`: distinct for every index, so a block that is
// dropped, repeated or misplaced shows up.
std::uint64_t Word(std::uint64_t index) {
  std::uint64_t x = index * 0x9e3779b97f4a7c15ULL + 0x1234567;
  x ^= x >> 31;
  return x * 0xbf58476d1ce4e5b9ULL;
}

void FillPattern(char* data, std::uint64_t size) {
  for (std::uint64_t at = 0; at < size; at += 8) {
    const std::uint64_t word = Word(at / 8);
    std::memcpy(data + at, &word, std::min<std::uint64_t>(8, size - at));
  }
}

// Offset of the first byte that differs from the pattern, or `size`.
std::uint64_t FirstWrongByte(const char* data, std::uint64_t size) {
  for (std::uint64_t at = 0; at < size; at += 8) {
    const std::uint64_t word = Word(at / 8);
    const std::uint64_t length = std::min<std::uint64_t>(8, size - at);
    if (std::memcmp(data + at, &word, length) != 0) {
      for (std::uint64_t i = 0; i < length; ++i) {
        if (data[at + i] != reinterpret_cast<const char*>(&word)[i]) {
          return at + i;
        }
      }
    }
  }
  return size;
}

std::unique_ptr<char[]> Allocate(std::uint64_t size) {
  return std::unique_ptr<char[]>(
      new (std::nothrow) char[static_cast<std::size_t>(size)]);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(LargeTransfer, FourGiBAnd16BytesArriveWholeAndExact) {
  static_assert(sizeof(std::size_t) == 8, "a 64-bit build");
  std::unique_ptr<char[]> sent = Allocate(kSize);
  std::unique_ptr<char[]> received = Allocate(kSize);
  if (!sent || !received) GTEST_SKIP() << "8.5 GiB of memory not available";
  FillPattern(sent.get(), kSize);
  // Both ends of the received buffer start unlike the pattern.
  std::memset(received.get(), 0, 64);
  std::memset(received.get() + kSize - 64, 0, 64);

  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
  VELMORConnector connector;
  ASSERT_FALSE(connector.OnCreate("127.0.0.1", port) != QZSockOk);
  SocketPtr writer(
      WithinTimeout("Connect", [&] { return connector.Connect(); }));
  ASSERT_TRUE(writer);
  SocketPtr reader(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  ASSERT_TRUE(reader);

  const Clock::time_point start = Clock::now();
  auto writing = std::async(std::launch::async,
                            [&] { return writer->Write(sent.get(), kSize); });
  const QZSockError read = WithinTimeout(
      "Read of 4 GiB + 16", [&] { return reader->Read(received.get(), kSize); },
      kBound);
  const QZSockError written = WithinTimeout(
      "Write of 4 GiB + 16", [&] { return writing.get(); }, kBound);
  const double seconds = SecondsSince(start);

  EXPECT_FALSE(written != QZSockOk) << written.what();
  ASSERT_FALSE(read != QZSockOk) << read.what();
  EXPECT_EQ(FirstWrongByte(received.get(), kSize), kSize);
  std::printf("4 GiB + 16 bytes: %.1f s, %.0f MiB/s\n", seconds,
              static_cast<double>(kSize) / (1 << 20) / seconds);

  // The stream is still in step: a value after the transfer arrives intact.
  ASSERT_FALSE(writer->WriteInt32(-7) != QZSockOk);
  EXPECT_EQ(WithinTimeout("ReadInt32", [&] { return reader->ReadInt32(); }),
            -7);
}

}  // namespace
