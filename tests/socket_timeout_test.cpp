// Time-outs of a library socket against a raw peer that stalls: every call
// kind expires with TimedOut; a read that expires consumes nothing of an
// integer or a string's length, even when part of it had arrived, so the
// read can be retried; a Read, a string's characters or a write that expire
// part-way keep what moved; zero means no bound.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <sys/socket.h>

#include <cerrno>
#endif

#include "raw_peer_fixture.hpp"
#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 100ms;
// Generous: the machine may be loaded; a call that ignored its time-out
// would block until the watchdog (20 s) instead.
constexpr auto kLateBy = 5s;

struct Timed {
  QZSockError result;
  std::chrono::milliseconds elapsed;
};

template <typename Call>
Timed Time(Call call) {
  const auto start = Clock::now();
  QZSockError result = call();
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(
                      Clock::now() - start)};
}

testing::AssertionResult ExpiredAfter(const Timed& call,
                                      std::chrono::milliseconds timeout) {
  if (call.result != QZSockAsioError ||
      call.result.Reason() != QZSockReason::TimedOut) {
    return testing::AssertionFailure()
           << "expected a time-out, got code " << call.result.Code()
           << ", reason " << static_cast<int>(call.result.Reason()) << " ("
           << call.result.what() << ")";
  }
  // A few milliseconds of clock granularity (Windows timers) are allowed.
  if (call.elapsed < timeout - 5ms || call.elapsed > timeout + kLateBy) {
    return testing::AssertionFailure()
           << "expired after " << call.elapsed.count() << " ms for a "
           << timeout.count() << " ms time-out";
  }
  return testing::AssertionSuccess();
}

class Timeouts : public velmor_test::RawPeerTest {
 protected:
  Timeouts() : RawPeerTest(20s) {}
};

// One call of each kind, and the bytes that let it succeed afterwards.
struct CallKind {
  std::string name;
  std::function<QZSockError(VELMORSocket&)> call;
  Bytes completion;  // empty: a write, which is not retried
};

void PrintTo(const CallKind& kind, std::ostream* os) { *os << kind.name; }

// More than the system's buffers hold, made before any test runs: under
// a sanitizer making it takes seconds, which must not count in a call.
const Bytes kBulk = PatternBytes(64 * 1024 * 1024);

QZSockError WriteMoreThanTheSystemHolds(VELMORSocket& s) {
  return s.Write(kBulk.data(), kBulk.size());
}

class EachCallKind : public Timeouts,
                     public testing::WithParamInterface<CallKind> {};

TEST_P(EachCallKind, ExpiresAndAnIdleReadCanBeRetried) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kTimeout)));
  EXPECT_TRUE(
      ExpiredAfter(Time([&] { return GetParam().call(sock()); }), kTimeout));

  if (GetParam().completion.empty()) return;
  // Nothing was consumed: once the bytes come, the same call gets them.
  SendAll(peer(), GetParam().completion);
  EXPECT_TRUE(Succeeded(GetParam().call(sock())));
  EXPECT_TRUE(
      ExpiredAfter(Time([&] { return GetParam().call(sock()); }), kTimeout))
      << "the retry took more than its value";
}

template <typename Value>
CallKind OutForm(std::string name, QZSockError (VELMORSocket::*read)(Value&),
                 int width) {
  return {std::move(name),
          [read](VELMORSocket& s) {
            Value value{};
            return (s.*read)(value);
          },
          Bytes(static_cast<std::size_t>(width), 1)};
}

INSTANTIATE_TEST_SUITE_P(
    Socket, EachCallKind,
    testing::Values(
        CallKind{"Read",
                 [](VELMORSocket& s) {
                   char data[4];
                   return s.Read(data, sizeof data);
                 },
                 Bytes(4, 7)},
        CallKind{"ReadSome",
                 [](VELMORSocket& s) {
                   char data[16];
                   std::uint64_t count = 0;
                   return s.ReadSome(data, sizeof data, count);
                 },
                 Bytes(1, 7)},
        OutForm<std::int8_t>("ReadInt8", &VELMORSocket::ReadInt8, 1),
        OutForm<std::int16_t>("ReadInt16", &VELMORSocket::ReadInt16, 2),
        OutForm<std::int32_t>("ReadInt32", &VELMORSocket::ReadInt32, 4),
        OutForm<std::int64_t>("ReadInt64", &VELMORSocket::ReadInt64, 8),
        OutForm<std::uint8_t>("ReadUInt8", &VELMORSocket::ReadUInt8, 1),
        OutForm<std::uint16_t>("ReadUInt16", &VELMORSocket::ReadUInt16, 2),
        OutForm<std::uint32_t>("ReadUInt32", &VELMORSocket::ReadUInt32, 4),
        OutForm<std::uint64_t>("ReadUInt64", &VELMORSocket::ReadUInt64, 8),
        OutForm<float>("ReadFloat", &VELMORSocket::ReadFloat, 4),
        OutForm<double>("ReadDouble", &VELMORSocket::ReadDouble, 8),
        OutForm<bool>("ReadBool", &VELMORSocket::ReadBool, 1),
        CallKind{"ReadString",
                 [](VELMORSocket& s) {
                   std::string text;
                   return s.ReadString(text);
                 },
                 FramedText("abc")},
        CallKind{"Write", WriteMoreThanTheSystemHolds, Bytes()}),
    [](const testing::TestParamInfo<CallKind>& info) {
      return info.param.name;
    });

// A value whose first bytes arrive, then the peer stalls past the time-out.
struct SplitValue {
  std::string name;
  Bytes wire;
  // Reads the value with the out form; `shown` gets it as text.
  std::function<QZSockError(VELMORSocket&, std::string& shown)> read;
  std::string expected;
  // Splits below this stay inside what a time-out leaves unconsumed: the
  // whole of an integer, the length of a string.
  std::size_t splitsBelow = 0;
};

void PrintTo(const SplitValue& value, std::ostream* os) { *os << value.name; }

template <typename Value>
SplitValue Integer(std::string name, QZSockError (VELMORSocket::*read)(Value&),
                   Value value) {
  using Unsigned = std::make_unsigned_t<Value>;
  return {std::move(name),
          BigEndianBytes(static_cast<Unsigned>(value), sizeof(Value)),
          [read](VELMORSocket& s, std::string& shown) {
            Value got{};
            const QZSockError result = (s.*read)(got);
            shown = std::to_string(got);
            return result;
          },
          std::to_string(value), sizeof(Value)};
}

// Floating-point values read as the integers of their width do.
template <typename Value, typename Bits>
SplitValue Floating(std::string name, QZSockError (VELMORSocket::*read)(Value&),
                    Value value) {
  Bits bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return {std::move(name), BigEndianBytes(bits, sizeof bits),
          [read](VELMORSocket& s, std::string& shown) {
            Value got{};
            const QZSockError result = (s.*read)(got);
            shown = std::to_string(got);
            return result;
          },
          std::to_string(value), sizeof bits};
}

class HalfAValue : public Timeouts,
                   public testing::WithParamInterface<SplitValue> {};

TEST_P(HalfAValue, ExpiryConsumesNothingAndTheNextReadGetsItWhole) {
  const SplitValue& value = GetParam();
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kTimeout)));
  for (std::size_t split = 1; split < value.splitsBelow; ++split) {
    SCOPED_TRACE("the first " + std::to_string(split) + " bytes arrive");
    SendAll(peer(), Slice(value.wire, 0, split));
    std::string shown;
    EXPECT_TRUE(ExpiredAfter(Time([&] { return value.read(sock(), shown); }),
                             kTimeout));

    SendAll(peer(), Slice(value.wire, split, value.wire.size()));
    EXPECT_TRUE(Succeeded(value.read(sock(), shown)));
    EXPECT_EQ(shown, value.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    IntegersAndStringLengths, HalfAValue,
    testing::Values(
        Integer<std::int16_t>("Int16", &VELMORSocket::ReadInt16, -2),
        Integer<std::uint16_t>("UInt16", &VELMORSocket::ReadUInt16, 0xbeef),
        Integer<std::int32_t>("Int32", &VELMORSocket::ReadInt32, -123456789),
        Integer<std::uint32_t>("UInt32", &VELMORSocket::ReadUInt32,
                               0xfedcba98u),
        Integer<std::int64_t>("Int64", &VELMORSocket::ReadInt64,
                              -0x0123456789abcdefLL),
        Integer<std::uint64_t>("UInt64", &VELMORSocket::ReadUInt64,
                               0x0102030405060708ULL),
        SplitValue{"StringLength", FramedText("xyz"),
                   [](VELMORSocket& s, std::string& shown) {
                     std::string got = "untouched";
                     const QZSockError result = s.ReadString(got);
                     shown = got;
                     return result;
                   },
                   "xyz", 8}),
    [](const testing::TestParamInfo<SplitValue>& info) {
      return info.param.name;
    });

// ReadFloat and ReadDouble read as the integers of their width do.
INSTANTIATE_TEST_SUITE_P(
    FloatingPoint, HalfAValue,
    testing::Values(Floating<float, std::uint32_t>("Float",
                                                   &VELMORSocket::ReadFloat,
                                                   -1.5f),
                    Floating<double, std::uint64_t>("Double",
                                                    &VELMORSocket::ReadDouble,
                                                    1234.5678)),
    [](const testing::TestParamInfo<SplitValue>& info) {
      return info.param.name;
    });

TEST_F(Timeouts, AnExpiredStringLengthLeavesTheDestinationAlone) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kTimeout)));
  SendAll(peer(), Bytes{0, 0, 0});
  std::string dest = "keep me";
  EXPECT_TRUE(
      ExpiredAfter(Time([&] { return sock().ReadString(dest); }), kTimeout));
  EXPECT_EQ(dest, "keep me");
}

TEST_F(Timeouts, ValueFormsGiveTheirFailureValueThenTheWholeValue) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kTimeout)));
  EXPECT_EQ(sock().ReadInt32(), 0);
  EXPECT_EQ(sock().ReadString(), "");

  SendAll(peer(), Bytes{0xff, 0xff});
  sock().ReadInt32();  // expires with half the value: consumes nothing
  SendAll(peer(), Bytes{0xff, 0xfe});
  EXPECT_EQ(sock().ReadInt32(), -2);

  const Bytes framed = FramedText("value");
  SendAll(peer(), Slice(framed, 0, 5));
  EXPECT_EQ(sock().ReadString(), "");
  SendAll(peer(), Slice(framed, 5, framed.size()));
  EXPECT_EQ(sock().ReadString(), "value");
}

TEST_F(Timeouts, ReadExpiringPartWayKeepsWhatArrived) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kTimeout)));
  SendAll(peer(), Bytes{1, 2, 3, 4});
  Bytes data(10, 0xaa);
  EXPECT_TRUE(ExpiredAfter(
      Time([&] { return sock().Read(data.data(), data.size()); }), kTimeout));
  EXPECT_EQ(Hex(Slice(data, 0, 4)), "01 02 03 04");

  // What arrived was consumed: the stream goes on after it.
  SendAll(peer(), Bytes{5, 6, 7, 8, 9, 10});
  Bytes rest(6);
  EXPECT_TRUE(Succeeded(sock().Read(rest.data(), rest.size())));
  EXPECT_EQ(Hex(rest), "05 06 07 08 09 0a");
}

TEST_F(Timeouts, StringCharactersExpiringPartWayKeepWhatArrived) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kTimeout)));
  Bytes wire = BigEndianBytes(10, 8);
  Append(wire, Bytes{'a', 'b', 'c', 'd'});
  SendAll(peer(), wire);

  std::string dest = "previous";
  EXPECT_TRUE(
      ExpiredAfter(Time([&] { return sock().ReadString(dest); }), kTimeout));
  ASSERT_GE(dest.size(), 4u);
  ASSERT_LE(dest.size(), 10u);
  EXPECT_EQ(dest.substr(0, 4), "abcd");
  EXPECT_EQ(dest.substr(4), std::string(dest.size() - 4, '\0'));

  // The stream is cut in the middle of the string: its rest comes next.
  SendAll(peer(), Bytes{'e', 'f', 'g', 'h', 'i', 'j', 0x5a});
  char rest[6];
  EXPECT_TRUE(Succeeded(sock().Read(rest, sizeof rest)));
  EXPECT_EQ(std::string(rest, sizeof rest), "efghij");
  EXPECT_EQ(sock().ReadUInt8(), 0x5a);
}

TEST_F(Timeouts, WriteExpiringPartWayKeepsWhatWentOut) {
  const Bytes& bulk = kBulk;
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kTimeout)));
  EXPECT_TRUE(ExpiredAfter(
      Time([&] { return sock().Write(bulk.data(), bulk.size()); }), kTimeout));
  ASSERT_TRUE(Succeeded(sock().Close()));

  const Drained drained = DrainUntilEnd(peer(), 20s);
  EXPECT_TRUE(drained.ended);
  EXPECT_GT(drained.bytes.size(), 0u);
  EXPECT_LT(drained.bytes.size(), bulk.size());
  EXPECT_TRUE(
      std::equal(drained.bytes.begin(), drained.bytes.end(), bulk.begin()))
      << "what went out is not the start of the data";
}

TEST_F(Timeouts, BoundTheCallAsAWholeNotEachWait) {
  // A peer that keeps a Read waiting with one byte at a time: the time-out
  // still ends the call, long before the peer is done.
  constexpr int kBytes = 200;
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    for (int i = 0; i < kBytes && !stop; ++i) {
      SendAll(peer(), Bytes{static_cast<std::uint8_t>(i)});
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(Succeeded(sock().SetTimeout(200ms)));
  Bytes data(kBytes);
  const Timed read = Time([&] { return sock().Read(data.data(), kBytes); });
  stop = true;
  dribble.join();
  EXPECT_TRUE(ExpiredAfter(read, 200ms));
  EXPECT_LT(read.elapsed, 3s) << "each wait was bounded, not the call";
}

#if !defined(_WIN32)
// Linux only: the descriptor's own time-outs; the Windows descriptor never
// blocks in the system.
TEST_F(Timeouts, ACallRunningUnderATimeOutKeepsItWhenTheTimeOutIsLifted) {
  // A call that has just read the time-out may be about to block in the
  // system, where only the descriptor's own time-out bounds it. Another
  // thread may lift or raise the time-out in that instant; the descriptor
  // must still end such a wait within the shortest time-out a call may
  // hold, or the call blocks for ever. A receive straight on the
  // descriptor shows what that call would get.
  for (const auto later : {0ms, 60000ms}) {
    SCOPED_TRACE(later.count());
    ASSERT_TRUE(Succeeded(sock().SetTimeout(100ms)));
    ASSERT_TRUE(Succeeded(sock().SetTimeout(later)));
    char byte = 0;
    const auto start = Clock::now();
    const long received = ::recv(sock().NativeHandle(), &byte, 1, 0);
    const int error = errno;
    EXPECT_EQ(received, -1) << "the peer sent nothing";
    EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
    EXPECT_LT(Clock::now() - start, kLateBy)
        << "a call that started under 100 ms would block this long";
  }
  // The longer time-out still holds for a call made under it.
  ASSERT_TRUE(Succeeded(sock().SetTimeout(300ms)));
  std::int32_t value = 0;
  EXPECT_TRUE(
      ExpiredAfter(Time([&] { return sock().ReadInt32(value); }), 300ms));
}
#endif

// Zero is no bound, whether never set or set back to zero.
class NoBound : public Timeouts, public testing::WithParamInterface<bool> {};

TEST_P(NoBound, AReadWaitsUntilTheValueComes) {
  if (GetParam()) {
    ASSERT_TRUE(Succeeded(sock().SetTimeout(50ms)));
    ASSERT_TRUE(Succeeded(sock().SetTimeout(0ms)));
  }
  auto read = std::async(std::launch::async, [&] {
    std::int32_t value = 0;
    const QZSockError result = sock().ReadInt32(value);
    return std::make_pair(result, value);
  });
  EXPECT_EQ(read.wait_for(400ms), std::future_status::timeout)
      << "the read returned without its value";
  SendAll(peer(), BigEndianBytes(77, 4));
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  const auto [result, value] = read.get();
  EXPECT_TRUE(Succeeded(result));
  EXPECT_EQ(value, 77);
}

INSTANTIATE_TEST_SUITE_P(Zero, NoBound, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "SetBackToZero" : "NeverSet";
                         });

}  // namespace
