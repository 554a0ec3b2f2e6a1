// Floating-point and boolean values, and string views, against a raw peer:
// the exact wire bytes in both directions, both read forms, what an ended
// or cut stream leaves, and that no WriteString call is ambiguous.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORSocket;
using namespace velmor_test;

// Every argument a caller may hand to WriteString picks one overload.
template <typename Arg, typename = void>
struct WriteStringAccepts : std::false_type {};
// This specialization applies only when calling WriteString with an Arg is well formed. A type
// with no viable overload, or with two equally good ones, makes the decltype fail, so the primary
// false_type is used instead.
template <typename Arg>
struct WriteStringAccepts<
    Arg, std::void_t<decltype(std::declval<VELMORSocket&>().WriteString(
             std::declval<Arg>()))>> : std::true_type {};

// Each assert covers one caller type: owned and referenced strings, mutable and const C strings, a
// four-char array such as the literal "lit", and views. If any of them stops picking exactly one
// overload, the build fails here.
static_assert(WriteStringAccepts<std::string>::value);
static_assert(WriteStringAccepts<std::string&>::value);
static_assert(WriteStringAccepts<const std::string&>::value);
static_assert(WriteStringAccepts<const char*>::value);
static_assert(WriteStringAccepts<char*>::value);
static_assert(WriteStringAccepts<const char (&)[4]>::value);
static_assert(WriteStringAccepts<std::string_view>::value);
static_assert(WriteStringAccepts<const std::string_view&>::value);

template <typename T>
std::uint64_t BitsOf(T value) {
  // A bool maps to 0 or 1 instead of copying its object bytes, so EXPECT_SAME_BITS can compare
  // bools, floats and doubles through the same uint64_t.
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else {
    // A 4-byte type copies into uint32_t, anything else into uint64_t; for example, 1.0f gives
    // 0x3f800000 and -0.0 gives 0x8000000000000000.
    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
  }
}

// The same value, bit for bit: NaN equals NaN of the same payload, 0.0 does
// not equal -0.0.
#define EXPECT_SAME_BITS(actual, expected)    \
  EXPECT_EQ(BitsOf(actual), BitsOf(expected)) \
      << (actual) << " vs " << (expected)

template <typename T>
struct Ops {
  // The declared type of each member pointer picks the overload: readValue takes the form
  // returning T and readOut takes the form filling a T& and returning an error.
  QZSockError (VELMORSocket::*write)(T);
  T (VELMORSocket::*readValue)();
  QZSockError (VELMORSocket::*readOut)(T&);
};

// &VELMORSocket::ReadFloat appears twice on purpose; the field it initialises resolves which
// ReadFloat overload each copy names.
const Ops<float> kFloat{&VELMORSocket::WriteFloat, &VELMORSocket::ReadFloat,
                        &VELMORSocket::ReadFloat};
const Ops<double> kDouble{&VELMORSocket::WriteDouble, &VELMORSocket::ReadDouble,
                          &VELMORSocket::ReadDouble};
const Ops<bool> kBool{&VELMORSocket::WriteBool, &VELMORSocket::ReadBool,
                      &VELMORSocket::ReadBool};

// One case type-erases float, double and bool so that a single parameterized suite can run them
// all. Its wire field holds the exact bytes expected on the stream.
struct ValueCase {
  std::string name;
  Bytes wire;
  std::function<QZSockError(VELMORSocket&)> write;
  std::function<void(VELMORSocket&)> expectValueForm;
  std::function<void(VELMORSocket&)> expectOutForm;
  std::function<void(VELMORSocket&)> expectEndedStream;
};

// Lets gtest print a failing parameter by its name rather than dumping the struct's bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
ValueCase Case(std::string name, const Ops<T>& ops, T value, Bytes wire) {
  ValueCase c{std::move(name), std::move(wire), nullptr,
              nullptr,         nullptr,         nullptr};
  // ops and value are captured by copy, so the closures stay valid after Case returns and after
  // ValuesIn copies the vector.
  c.write = [ops, value](VELMORSocket& s) { return (s.*ops.write)(value); };
  c.expectValueForm = [ops, value](VELMORSocket& s) {
    EXPECT_SAME_BITS((s.*ops.readValue)(), value);
  };
  c.expectOutForm = [ops, value](VELMORSocket& s) {
    T dest{};
    const QZSockError res = (s.*ops.readOut)(dest);
    EXPECT_FALSE(res != QZSockOk) << res.what();
    EXPECT_SAME_BITS(dest, value);
  };
  c.expectEndedStream = [ops](VELMORSocket& s) {
    // On an ended stream the value form must return T{}, and the bit comparison means -0.0 or a
    // NaN would fail where 0.0 is expected.
    EXPECT_SAME_BITS((s.*ops.readValue)(), T{});
    T dest{};
    const QZSockError res = (s.*ops.readOut)(dest);
    // The out form reports the end as an asio-kind error whose reason is EndOfStream, not as
    // success.
    EXPECT_FALSE(res != QZSockAsioError) << res.what();
    EXPECT_EQ(res.Reason(), QZSockReason::EndOfStream) << res.what();
  };
  return c;
}

template <typename T>
T FromBits(std::uint64_t bits) {
  T value;
  if constexpr (sizeof(T) == 4) {
    // Floats take only the low 32 bits, so FromBits<float>(0x7fc12345u) builds a quiet NaN with
    // payload 0x412345.
    const auto narrow = static_cast<std::uint32_t>(bits);
    std::memcpy(&value, &narrow, sizeof value);
  } else {
    std::memcpy(&value, &bits, sizeof value);
  }
  return value;
}

std::vector<ValueCase> AllValueCases() {
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  // Expected bytes are big-endian IEEE 754 patterns. For example, -2.5f = -1.25 × 2^1 has sign 1,
  // exponent 127+1 = 0x80 and fraction 0x200000, which gives c0 20 00 00.
  return {
      Case("Float_one", kFloat, 1.0f, {0x3f, 0x80, 0x00, 0x00}),
      Case("Float_minus2_5", kFloat, -2.5f, {0xc0, 0x20, 0x00, 0x00}),
      Case("Float_zero", kFloat, 0.0f, {0x00, 0x00, 0x00, 0x00}),
      Case("Float_minus_zero", kFloat, -0.0f, {0x80, 0x00, 0x00, 0x00}),
      Case("Float_infinity", kFloat, F::infinity(), {0x7f, 0x80, 0x00, 0x00}),
      Case("Float_minus_infinity", kFloat, -F::infinity(),
           {0xff, 0x80, 0x00, 0x00}),
      Case("Float_nan", kFloat, F::quiet_NaN(), {0x7f, 0xc0, 0x00, 0x00}),
      Case("Float_nan_payload", kFloat, FromBits<float>(0x7fc12345u),
           {0x7f, 0xc1, 0x23, 0x45}),
      Case("Float_smallest_denormal", kFloat, F::denorm_min(),
           {0x00, 0x00, 0x00, 0x01}),
      Case("Float_largest_denormal", kFloat, FromBits<float>(0x007fffffu),
           {0x00, 0x7f, 0xff, 0xff}),
      Case("Float_max", kFloat, F::max(), {0x7f, 0x7f, 0xff, 0xff}),
      Case("Double_one", kDouble, 1.0, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
      Case("Double_pi", kDouble, 3.141592653589793,
           {0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}),
      Case("Double_minus_zero", kDouble, -0.0, {0x80, 0, 0, 0, 0, 0, 0, 0}),
      Case("Double_infinity", kDouble, D::infinity(),
           {0x7f, 0xf0, 0, 0, 0, 0, 0, 0}),
      Case("Double_minus_infinity", kDouble, -D::infinity(),
           {0xff, 0xf0, 0, 0, 0, 0, 0, 0}),
      Case("Double_nan", kDouble, D::quiet_NaN(),
           {0x7f, 0xf8, 0, 0, 0, 0, 0, 0}),
      Case("Double_smallest_denormal", kDouble, D::denorm_min(),
           {0, 0, 0, 0, 0, 0, 0, 1}),
      Case("Double_lowest", kDouble, D::lowest(),
           {0xff, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
      Case("Bool_true", kBool, true, {0x01}),
      Case("Bool_false", kBool, false, {0x00}),
  };
}

using Values = velmor_test::MarkedValueTest;

class ValueWire : public Values,
                  public testing::WithParamInterface<ValueCase> {};

// Destroying the library socket ends the stream, so RecvUntilClosed returns every byte written and
// nothing more.
TEST_P(ValueWire, WriteSendsExactlyTheWireBytes) {
  const QZSockError res = GetParam().write(sock());
  EXPECT_FALSE(res != QZSockOk) << res.what();
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())), Hex(GetParam().wire));
}

TEST_P(ValueWire, BothReadFormsDecodeTheWireBytes) {
  // The same wire bytes are sent once for each read form, because each read consumes them.
  PeerSends(GetParam().wire);
  GetParam().expectValueForm(sock());
  ExpectMarkerNext();
  PeerSends(GetParam().wire);
  GetParam().expectOutForm(sock());
  ExpectMarkerNext();
}

TEST_P(ValueWire, EndedStreamGivesZeroOrEndOfStream) {
  // The peer ends the connection before sending anything, so both read forms meet an empty,
  // finished stream.
  pair.peer.Reset();
  GetParam().expectEndedStream(sock());
}

// The generator names each instance after ValueCase::name; gtest accepts only letters, digits and
// underscores there, which is why the names use underscores.
INSTANTIATE_TEST_SUITE_P(FloatDoubleBool, ValueWire,
                         testing::ValuesIn(AllValueCases()),
                         [](const testing::TestParamInfo<ValueCase>& info) {
                           return info.param.name;
                         });

TEST_F(Values, AnyNonZeroByteReadsAsTrue) {
  // The set includes bytes with the high bit set; both read forms must treat every non-zero byte
  // as true, not only 0x01.
  for (const std::uint8_t byte : {0x01, 0x02, 0x7f, 0x80, 0xfe, 0xff}) {
    PeerSends({byte});
    EXPECT_TRUE(sock().ReadBool()) << "byte " << +byte;
    ExpectMarkerNext();
    PeerSends({byte});
    bool dest = false;
    EXPECT_FALSE(sock().ReadBool(dest) != QZSockOk);
    EXPECT_TRUE(dest) << "byte " << +byte;
    ExpectMarkerNext();
  }
}

TEST_F(Values, ValueCutByTheEndOfTheStreamCountsMissingBytesAsZero) {
  SendAll(peer(), Bytes{0x3f, 0x80});  // the first half of 1.0f
  pair.peer.Reset();
  // The two missing bytes count as zero: 3f 80 00 00 is exactly 1.0f, so the value form gives no
  // sign that the value was cut.
  EXPECT_SAME_BITS(sock().ReadFloat(), 1.0f);
}

TEST_F(Values, OutFormReportsACutValue) {
  // With three of its eight bytes present, the out form must report EndOfStream rather than a
  // partly filled double.
  SendAll(peer(), Bytes{0x40, 0x09, 0x21});  // three bytes of pi
  pair.peer.Reset();
  double dest = 0;
  const QZSockError res = sock().ReadDouble(dest);
  EXPECT_FALSE(res != QZSockAsioError) << res.what();
  EXPECT_EQ(res.Reason(), QZSockReason::EndOfStream) << res.what();
}

TEST_F(Values, MixedValuesFollowBackToBack) {
  const std::vector<ValueCase> cases = AllValueCases();
  Bytes stream;
  // All cases are written back to back, and the concatenated bytes are checked in one comparison.
  for (const ValueCase& c : cases) {
    stream.insert(stream.end(), c.wire.begin(), c.wire.end());
    ASSERT_FALSE(c.write(sock()) != QZSockOk) << c.name;
  }
  EXPECT_EQ(Hex(RecvExactly(peer(), stream.size())), Hex(stream));

  // The same stream is then read back in order, so a read that consumes a wrong byte count would
  // shift every later case.
  SendAll(peer(), stream);
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.expectOutForm(sock());
  }
}

TEST_F(Values, ClosedSocketFailsEveryWrite) {
  ASSERT_FALSE(sock().Close() != QZSockOk);
  for (const ValueCase& c : AllValueCases()) {
    // After Close, every write returns the asio-kind error.
    EXPECT_FALSE(c.write(sock()) != QZSockAsioError) << c.name;
  }
}

// String views: every character is sent, NUL included, and only the
// characters of the view, which need not end in a NUL.
TEST_F(Values, StringViewSendsExactlyItsCharacters) {
  const char buffer[] = {'a', '\0', 'b', 'c', 'd'};
  // The view covers 'a', NUL, 'b', so it is sent as the eight-byte big-endian length 3 followed by
  // those three bytes; 'c' and 'd' are never sent.
  ASSERT_FALSE(sock().WriteString(std::string_view(buffer, 3)) != QZSockOk);
  // An empty view still sends its length: eight zero bytes.
  ASSERT_FALSE(sock().WriteString(std::string_view()) != QZSockOk);
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())),
            Hex({0, 0, 0, 0, 0, 0, 0, 3, 'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Each caller's type reaches the form that keeps its meaning: a std::string
// keeps its NUL characters, a C string ends at its first one.
TEST_F(Values, EachStringTypeReachesItsOwnForm) {
  const std::string withNul("x\0y", 3);
  char mutableText[] = "pq";
  ASSERT_FALSE(sock().WriteString(withNul) != QZSockOk);
  // c_str() reaches the C-string form, which stops at the first NUL, so only the length 1 and 'x'
  // are sent.
  ASSERT_FALSE(sock().WriteString(withNul.c_str()) != QZSockOk);
  // The literal's terminating NUL is not sent: the length is 3, followed by 'l', 'i', 't'.
  ASSERT_FALSE(sock().WriteString("lit") != QZSockOk);
  ASSERT_FALSE(sock().WriteString(mutableText) != QZSockOk);
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())),
            Hex({0,   0,   0,   0, 0, 0,   0, 3, 'x', 0, 'y', 0,   0,  0,
                 0,   0,   0,   0, 1, 'x', 0, 0, 0,   0, 0,   0,   0,  3,
                 'l', 'i', 't', 0, 0, 0,   0, 0, 0,   0, 2,   'p', 'q'}));
}

}  // namespace
