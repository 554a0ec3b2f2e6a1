// A server's limit on the strings a peer may announce: a longer announced
// length fails at once, before any character is awaited, with reason
// LimitExceeded, and leaves the length unread, so the stream stays in step.
// The peer is a raw POSIX socket that announces strings it never sends.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using namespace velmor_test;

Bytes LengthOnly(std::uint64_t length) {
  Bytes wire;
  for (int shift = 56; shift >= 0; shift -= 8) {
    wire.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  return wire;
}

Bytes Framed(const std::string& text) {
  Bytes wire = LengthOnly(text.size());
  wire.insert(wire.end(), text.begin(), text.end());
  return wire;
}

class StringLimit : public RawPeerTest {};

// The characters of the refused string never come: a read that waited for
// them would hang until the watchdog.
TEST_F(StringLimit, ALongerStringFailsAtOnceAndStaysUnread) {
  ASSERT_TRUE(Succeeded(sock().SetMaxStringLength(16)));
  SendAll(peer(), LengthOnly(17));

  std::string dest = "before";
  const QZSockError refused =
      WithinTimeout("ReadString", [&] { return sock().ReadString(dest); });
  EXPECT_EQ(refused.Code(), QZSockAsioError.code);
  EXPECT_EQ(refused.Reason(), QZSockReason::LimitExceeded) << refused.what();
  EXPECT_EQ(refused.SystemCode(), 0);
  EXPECT_EQ(std::string(refused.what()).rfind("read: ", 0), 0u)
      << refused.what();
  EXPECT_EQ(dest, "before");

  // Refused again, by the value form too; the length is still next.
  EXPECT_EQ(WithinTimeout("ReadString", [&] { return sock().ReadString(); }),
            "");
  EXPECT_EQ(sock().ReadString(dest).Reason(), QZSockReason::LimitExceeded);
  EXPECT_EQ(sock().ReadUInt64(), 17u);
}

TEST_F(StringLimit, StringsUpToTheLimitArriveWhole) {
  ASSERT_TRUE(Succeeded(sock().SetMaxStringLength(16)));
  const std::vector<std::string> texts = {"", "x", std::string(16, 'a'),
                                          std::string("\0nul\0", 5)};
  for (const std::string& text : texts) SendAll(peer(), Framed(text));
  for (const std::string& text : texts) {
    std::string dest;
    EXPECT_TRUE(Succeeded(sock().ReadString(dest)));
    EXPECT_EQ(dest, text);
  }
}

// A length that arrives in two parts is judged whole; one that does not
// arrive in time consumes nothing, as without a limit.
TEST_F(StringLimit, TheLengthIsJudgedWholeAndATimeOutConsumesNothing) {
  ASSERT_TRUE(Succeeded(sock().SetMaxStringLength(1000)));
  ASSERT_TRUE(Succeeded(sock().SetTimeout(100ms)));
  const Bytes wire = Framed(std::string(1001, 'z'));
  SendAll(peer(), wire.data(), 4);
  std::string dest;
  EXPECT_EQ(sock().ReadString(dest).Reason(), QZSockReason::TimedOut);
  SendAll(peer(), wire.data() + 4, 4);
  EXPECT_EQ(sock().ReadString(dest).Reason(), QZSockReason::LimitExceeded);
  EXPECT_EQ(sock().ReadUInt64(), 1001u);
}

// Zero lifts the limit; the base class's default says it has none.
TEST_F(StringLimit, ZeroMeansNoLimit) {
  ASSERT_TRUE(Succeeded(sock().SetMaxStringLength(4)));
  ASSERT_TRUE(Succeeded(sock().SetMaxStringLength(0)));
  const std::string text(70000, 'q');  // beyond the first growth step
  SendAll(peer(), Framed(text));
  EXPECT_EQ(sock().ReadString(), text);
}

// After the stream ends the limit changes nothing: the end is reported.
TEST_F(StringLimit, AnEndedStreamReportsTheEndNotTheLimit) {
  ASSERT_TRUE(Succeeded(sock().SetMaxStringLength(4)));
  pair.peer.Reset();
  std::string dest;
  EXPECT_EQ(sock().ReadString(dest).Reason(), QZSockReason::EndOfStream);
}

}  // namespace
