// Shutdown from another thread against a raw peer: every call blocked on
// the socket (reads of each kind, a read in the middle of a value, a write
// on a full send buffer) returns its failure within a bound, later transfers
// fail at once, and the peer sees the end of the stream, with and without a
// time-out set.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <string>

#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The library promises 100 ms; a loaded machine may need far longer, and a
// call that Shutdown did not wake would block for ever instead.
constexpr auto kWokenWithin = 3s;

using Call = std::function<QZSockError(VELMORSocket&)>;

QZSockError ReadFour(VELMORSocket& s) {
  char data[4];
  return s.Read(data, sizeof data);
}

QZSockError ReadSomeBytes(VELMORSocket& s) {
  char data[64];
  std::uint64_t count = 0;
  return s.ReadSome(data, sizeof data, count);
}

QZSockError ReadAString(VELMORSocket& s) {
  std::string text;
  return s.ReadString(text);
}

QZSockError ReadAnInt32(VELMORSocket& s) {
  std::int32_t value = 0;
  return s.ReadInt32(value);
}

// More than the system's buffers hold, made before any test runs: under
// a sanitizer making it takes seconds, which must not count in a call.
const Bytes kBulk = PatternBytes(64 * 1024 * 1024);

QZSockError WriteMoreThanTheSystemHolds(VELMORSocket& s) {
  return s.Write(kBulk.data(), kBulk.size());
}

testing::AssertionResult FailedByShutdown(const QZSockError& result) {
  if (result == QZSockOk) {
    return testing::AssertionFailure() << "the call succeeded";
  }
  if (result.Reason() != QZSockReason::Canceled &&
      result.Reason() != QZSockReason::EndOfStream) {
    return testing::AssertionFailure()
           << "reason " << static_cast<int>(result.Reason()) << " ("
           << result.what() << "), expected Canceled or EndOfStream";
  }
  return testing::AssertionSuccess();
}

// Runs `call` on a thread of its own; Returned() waits for it with a bound
// and stops the program if the call never returns.
class BlockedCall {
 public:
  BlockedCall(VELMORSocket& socket, Call call)
      : done_(std::async(std::launch::async,
                         [&socket, call] { return call(socket); })) {}

  bool StillBlockedAfter(std::chrono::milliseconds wait) {
    return done_.wait_for(wait) == std::future_status::timeout;
  }

  QZSockError Returned(const char* what) {
    if (done_.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "%s: a blocked call never returned\n", what);
      std::abort();
    }
    return done_.get();
  }

 private:
  std::future<QZSockError> done_;
};

class Shutdowns : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair.socket); }

  VELMORSocket& sock() { return *pair.socket; }
  int peer() { return pair.peer.get(); }

  // Shuts the socket down from this thread and waits for `blocked`.
  QZSockError ShutDownAndWait(BlockedCall& blocked) {
    EXPECT_TRUE(blocked.StillBlockedAfter(200ms))
        << "the call returned before Shutdown";
    const auto start = Clock::now();
    const QZSockError shut = sock().Shutdown();
    EXPECT_FALSE(shut != QZSockOk) << shut.what();
    const QZSockError result = blocked.Returned("Shutdown");
    EXPECT_LT(Clock::now() - start, kWokenWithin);
    return result;
  }

  // Every later transfer fails at once; the peer sees the end of the stream.
  void ExpectShutDown() {
    const Call later[] = {ReadFour,
                          ReadSomeBytes,
                          ReadAString,
                          ReadAnInt32,
                          [](VELMORSocket& s) { return s.WriteInt32(1); },
                          [](VELMORSocket& s) { return s.WriteString("abc"); },
                          WriteMoreThanTheSystemHolds};
    for (const Call& call : later) {
      const auto start = Clock::now();
      EXPECT_TRUE(FailedByShutdown(call(sock())));
      EXPECT_LT(Clock::now() - start, kWokenWithin);
    }
    EXPECT_TRUE(DrainUntilEnd(peer()).ended) << "the peer saw no end";
  }

  LibraryAndRawPeer pair;
};

struct BlockedCase {
  std::string name;
  Bytes peerSendsFirst;  // part of a value, so the call blocks mid-value
  Call call;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class EachBlockedCall : public Shutdowns,
                        public testing::WithParamInterface<BlockedCase> {};

TEST_P(EachBlockedCall, WakesWithItsFailure) {
  SendAll(peer(), GetParam().peerSendsFirst);
  BlockedCall blocked(sock(), GetParam().call);
  EXPECT_TRUE(FailedByShutdown(ShutDownAndWait(blocked)));
  ExpectShutDown();
  EXPECT_FALSE(sock().Close() != QZSockOk);
}

INSTANTIATE_TEST_SUITE_P(
    Socket, EachBlockedCall,
    testing::Values(BlockedCase{"Read", Bytes(), ReadFour},
                    BlockedCase{"ReadMidValue", Bytes{1, 2}, ReadFour},
                    BlockedCase{"ReadSome", Bytes(), ReadSomeBytes},
                    BlockedCase{"ReadInt32", Bytes(), ReadAnInt32},
                    BlockedCase{"ReadInt32MidValue", Bytes{1}, ReadAnInt32},
                    BlockedCase{"ReadStringLength", Bytes{0, 0}, ReadAString},
                    BlockedCase{"ReadStringCharacters",
                                Slice(FramedText("abcd"), 0, 10), ReadAString},
                    BlockedCase{"WriteOnAFullSendBuffer", Bytes(),
                                WriteMoreThanTheSystemHolds}),
    [](const testing::TestParamInfo<BlockedCase>& info) {
      return info.param.name;
    });

TEST_F(Shutdowns, WakesAReaderAndAWriterAtOnce) {
  BlockedCall reader(sock(), ReadAnInt32);
  BlockedCall writer(sock(), WriteMoreThanTheSystemHolds);
  EXPECT_TRUE(writer.StillBlockedAfter(200ms));
  EXPECT_TRUE(FailedByShutdown(ShutDownAndWait(reader)));
  EXPECT_TRUE(FailedByShutdown(writer.Returned("Shutdown of a writer")));
  ExpectShutDown();
}

TEST_F(Shutdowns, WakesACallThatHasATimeOut) {
  ASSERT_FALSE(sock().SetTimeout(30s) != QZSockOk);
  BlockedCall blocked(sock(), ReadAString);
  const QZSockError result = ShutDownAndWait(blocked);
  EXPECT_TRUE(FailedByShutdown(result));
  EXPECT_NE(result.Reason(), QZSockReason::TimedOut);
  ExpectShutDown();
}

TEST_F(Shutdowns, WithNothingBlockedEndsTheStreamAndLaterCallsFail) {
  ASSERT_FALSE(sock().WriteInt16(0x0102) != QZSockOk);
  EXPECT_FALSE(sock().Shutdown() != QZSockOk);
  EXPECT_TRUE(FailedByShutdown(sock().WriteInt16(0x0304)));
  const Drained drained = DrainUntilEnd(peer());
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(Hex(drained.bytes), "01 02");
  // A second Shutdown and Close after it are harmless.
  sock().Shutdown();
  EXPECT_FALSE(sock().Close() != QZSockOk);
}

TEST_F(Shutdowns, BytesThatArrivedBeforeAreNotReadAfterwards) {
  // Shutdown ends both directions: even data already received stays unread.
  SendAll(peer(), BigEndianBytes(5, 4));
  ASSERT_EQ(sock().ReadInt8(), 0);
  EXPECT_FALSE(sock().Shutdown() != QZSockOk);
  std::int8_t value = 0;
  EXPECT_TRUE(FailedByShutdown(sock().ReadInt8(value)));
}

}  // namespace
