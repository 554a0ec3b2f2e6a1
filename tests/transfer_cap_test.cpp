// The most one system call is handed: every rest of a transfer maps to a
// length that a 32-bit length field (Winsock's) carries unchanged, never 0
// while bytes remain, and the whole rest below the cap, so a transfer below
// it still leaves in one call.

#include <climits>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "../src/transfer_cap.hpp"

namespace {

using qz::net::CapPerSystemCall;
using qz::net::kMaxBytesPerSystemCall;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;

TEST(TransferCap, FitsA32BitLengthAndASignedInt) {
  // send() and recv() take an int on Windows, WSABUF a 32-bit ULONG.
  EXPECT_LE(kMaxBytesPerSystemCall,
            static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
  EXPECT_EQ(kMaxBytesPerSystemCall, kGiB);
  static_assert(CapPerSystemCall(kFourGiB) == kGiB, "usable at compile time");
}

struct CapCase {
  const char* name;
  std::uint64_t rest;
  std::uint64_t handed;
};

void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class TransferCapRest : public testing::TestWithParam<CapCase> {};

TEST_P(TransferCapRest, HandsTheRestOrTheCap) {
  const CapCase& c = GetParam();
  const std::uint64_t handed = CapPerSystemCall(c.rest);
  EXPECT_EQ(handed, c.handed);
  // What a 32-bit length field would carry is what was handed.
  EXPECT_EQ(static_cast<std::uint32_t>(handed), handed);
}

INSTANTIATE_TEST_SUITE_P(
    Rests, TransferCapRest,
    testing::Values(
        CapCase{"Nothing", 0, 0}, CapCase{"OneByte", 1, 1},
        CapCase{"OneMiB", 1 << 20, 1 << 20},
        CapCase{"JustBelowTheCap", kGiB - 1, kGiB - 1},
        CapCase{"TheCap", kGiB, kGiB},
        CapCase{"JustAboveTheCap", kGiB + 1, kGiB},
        CapCase{"TwoGiBThatAnIntCannotHold", 2 * kGiB, kGiB},
        CapCase{"FourGiBThatTruncatesToZero", kFourGiB, kGiB},
        CapCase{"FourGiBAnd16ThatTruncatesTo16", kFourGiB + 16, kGiB},
        CapCase{"EightGiB", 2 * kFourGiB, kGiB},
        CapCase{"Largest", std::numeric_limits<std::uint64_t>::max(), kGiB}),
    [](const testing::TestParamInfo<CapCase>& info) {
      return std::string(info.param.name);
    });

// A transfer handed out call by call ends after the fewest calls, every call
// moving bytes.
TEST(TransferCap, ATransferEndsInTheFewestCalls) {
  for (const std::uint64_t total :
       {std::uint64_t{16}, kGiB, kFourGiB, kFourGiB + 16, 5 * kGiB - 1}) {
    std::uint64_t rest = total;
    std::uint64_t calls = 0;
    while (rest > 0 && calls <= total / kGiB + 1) {
      const std::uint64_t handed = CapPerSystemCall(rest);
      ASSERT_GT(handed, 0u) << "rest " << rest;
      rest -= handed;
      ++calls;
    }
    EXPECT_EQ(rest, 0u) << "total " << total;
    EXPECT_EQ(calls, (total + kGiB - 1) / kGiB) << "total " << total;
  }
}

}  // namespace
