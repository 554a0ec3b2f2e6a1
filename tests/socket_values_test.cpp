// Typed values on the wire: integers of every width, signed and unsigned,
// IEEE 754 floats and doubles, and bools; both read forms, exact bytes in
// both directions against a raw POSIX peer.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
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

// Holds the three member-function pointers for one wire type: the write, the value form that
// returns the value and no error, and the out form that fills a reference and returns an error.
// Each Read name is overloaded, and the declared pointer type picks the overload.
template <typename T>
struct TypedOps {
  QZSockError (VELMORSocket::*write)(T);
  T (VELMORSocket::*readValue)();
  QZSockError (VELMORSocket::*readOut)(T&);
};

// The same name, &VELMORSocket::ReadUInt8, fills both read slots; the field types `T
// (VELMORSocket::*)()` and `QZSockError (VELMORSocket::*)(T&)` pick the matching overload for
// each.
const TypedOps<std::uint8_t> kUInt8{&VELMORSocket::WriteUInt8,
                                    &VELMORSocket::ReadUInt8,
                                    &VELMORSocket::ReadUInt8};
const TypedOps<std::int8_t> kInt8{
    &VELMORSocket::WriteInt8, &VELMORSocket::ReadInt8, &VELMORSocket::ReadInt8};
const TypedOps<std::uint16_t> kUInt16{&VELMORSocket::WriteUInt16,
                                      &VELMORSocket::ReadUInt16,
                                      &VELMORSocket::ReadUInt16};
const TypedOps<std::int16_t> kInt16{&VELMORSocket::WriteInt16,
                                    &VELMORSocket::ReadInt16,
                                    &VELMORSocket::ReadInt16};
const TypedOps<std::uint32_t> kUInt32{&VELMORSocket::WriteUInt32,
                                      &VELMORSocket::ReadUInt32,
                                      &VELMORSocket::ReadUInt32};
const TypedOps<std::int32_t> kInt32{&VELMORSocket::WriteInt32,
                                    &VELMORSocket::ReadInt32,
                                    &VELMORSocket::ReadInt32};
const TypedOps<std::uint64_t> kUInt64{&VELMORSocket::WriteUInt64,
                                      &VELMORSocket::ReadUInt64,
                                      &VELMORSocket::ReadUInt64};
const TypedOps<std::int64_t> kInt64{&VELMORSocket::WriteInt64,
                                    &VELMORSocket::ReadInt64,
                                    &VELMORSocket::ReadInt64};
const TypedOps<float> kFloat{&VELMORSocket::WriteFloat,
                             &VELMORSocket::ReadFloat,
                             &VELMORSocket::ReadFloat};
const TypedOps<double> kDouble{&VELMORSocket::WriteDouble,
                               &VELMORSocket::ReadDouble,
                               &VELMORSocket::ReadDouble};
const TypedOps<bool> kBool{&VELMORSocket::WriteBool, &VELMORSocket::ReadBool,
                           &VELMORSocket::ReadBool};

// Floating-point values compare bit for bit: NaN equals NaN of the same
// payload, 0.0 does not equal -0.0.
template <typename T>
void ExpectSame(T actual, T expected) {
  // Floats are compared through an unsigned integer of the same width. std::conditional_t picks 32
  // bits for a 4-byte type and 64 bits otherwise, so NaNs with equal payloads match and the two
  // zeros differ.
  if constexpr (std::is_floating_point_v<T>) {
    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> got, want;
    std::memcpy(&got, &actual, sizeof got);
    std::memcpy(&want, &expected, sizeof want);
    EXPECT_EQ(got, want) << actual << " vs " << expected;
  } else {
    // Unary plus promotes int8, uint8 and bool to int, so gtest prints a failing value as a number
    // rather than as a character.
    EXPECT_EQ(+actual, +expected);
  }
}

// Builds a float or double whose bits are exactly the given pattern, for values that have no
// literal, such as a NaN payload or the largest denormal. The 64-bit argument is first narrowed to
// the type's width.
template <typename T>
T FromBits(std::uint64_t bits) {
  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> narrow =
      static_cast<decltype(narrow)>(bits);
  T value;
  std::memcpy(&value, &narrow, sizeof value);
  return value;
}

// One value, its bytes on the wire, and the three operations on it with
// the expected outcome checked inside.
struct ValueCase {
  std::string name;
  Bytes wire;
  std::function<QZSockError(VELMORSocket&)> write;
  std::function<void(VELMORSocket&)> expectValueForm;
  std::function<void(VELMORSocket&)> expectOutForm;
  // The value form's result and the out form's failure on an ended stream.
  std::function<void(VELMORSocket&)> expectEndedStream;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
ValueCase Case(std::string name, const TypedOps<T>& ops, T value, Bytes wire) {
  // Starts with empty functions, which the four assignments below replace.
  ValueCase c{std::move(name), std::move(wire), nullptr,
              nullptr,         nullptr,         nullptr};
  c.write = [ops, value](VELMORSocket& s) { return (s.*ops.write)(value); };
  c.expectValueForm = [ops, value](VELMORSocket& s) {
    ExpectSame((s.*ops.readValue)(), value);
  };
  c.expectOutForm = [ops, value](VELMORSocket& s) {
    T dest{};
    const QZSockError res = (s.*ops.readOut)(dest);
    EXPECT_FALSE(res != QZSockOk) << res.what();
    ExpectSame(dest, value);
  };
  // On a stream the peer has ended, the value form must yield T{}, which is zero or false. The out
  // form on the same stream must fail with the EndOfStream reason.
  c.expectEndedStream = [ops](VELMORSocket& s) {
    ExpectSame((s.*ops.readValue)(), T{});
    T dest{};
    const QZSockError res = (s.*ops.readOut)(dest);
    // `res != QZSockAsioError` compares only the error's kind, so EXPECT_FALSE here asserts that
    // the out form failed with an Asio error.
    EXPECT_FALSE(res != QZSockAsioError) << res.what();
    EXPECT_EQ(res.Reason(), QZSockReason::EndOfStream) << res.what();
  };
  return c;
}

// Every case lists its expected bytes in big-endian order. For example, UInt16 258 is 0x0102, so
// the wire is {0x01, 0x02}, and Int16 -2 is 0xfffe, so the wire is {0xff, 0xfe}. Each call builds
// a fresh vector, used once by the parameter list and once by the back-to-back test.
std::vector<ValueCase> AllValueCases() {
  using I8 = std::int8_t;
  using I16 = std::int16_t;
  using I32 = std::int32_t;
  using I64 = std::int64_t;
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  // The integer cases name T explicitly because a literal such as 254 is an int, and deduction
  // would clash with the TypedOps<std::uint8_t> argument. The float and double literals deduce T
  // consistently.
  return {
      Case<std::uint8_t>("UInt8_254", kUInt8, 254, {0xfe}),
      Case<I8>("Int8_minus2", kInt8, -2, {0xfe}),
      Case<I8>("Int8_min", kInt8, std::numeric_limits<I8>::min(), {0x80}),
      Case<std::uint16_t>("UInt16_258", kUInt16, 258, {0x01, 0x02}),
      Case<I16>("Int16_minus2", kInt16, -2, {0xff, 0xfe}),
      Case<I16>("Int16_min", kInt16, std::numeric_limits<I16>::min(),
                {0x80, 0x00}),
      Case<std::uint32_t>("UInt32_256", kUInt32, 256, {0x00, 0x00, 0x01, 0x00}),
      Case<std::uint32_t>("UInt32_bytes", kUInt32, 0x01020304u,
                          {0x01, 0x02, 0x03, 0x04}),
      Case<I32>("Int32_minus2", kInt32, -2, {0xff, 0xff, 0xff, 0xfe}),
      Case<I32>("Int32_bytes", kInt32, 0x12345678, {0x12, 0x34, 0x56, 0x78}),
      Case<std::uint64_t>("UInt64_1", kUInt64, 1, {0, 0, 0, 0, 0, 0, 0, 1}),
      Case<std::uint64_t>("UInt64_bytes", kUInt64, 0x0102030405060708u,
                          {1, 2, 3, 4, 5, 6, 7, 8}),
      Case<std::uint64_t>("UInt64_max", kUInt64,
                          std::numeric_limits<std::uint64_t>::max(),
                          Bytes(8, 0xff)),
      Case<I64>("Int64_minus2", kInt64, -2,
                {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}),
      Case<I64>("Int64_min", kInt64, std::numeric_limits<I64>::min(),
                {0x80, 0, 0, 0, 0, 0, 0, 0}),
      Case<I64>("Int64_bytes", kInt64, 0x0102030405060708,
                {1, 2, 3, 4, 5, 6, 7, 8}),
      // The same bytes as Java's writeFloat/writeDouble.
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

// Resetting the socket closes the stream. RecvUntilClosed then returns everything the write put on
// the wire, so any extra or missing byte shows in the comparison.
TEST_P(ValueWire, WriteSendsExactlyTheWireBytes) {
  const QZSockError res = GetParam().write(sock());
  EXPECT_FALSE(res != QZSockOk) << res.what();
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())), Hex(GetParam().wire));
}

TEST_P(ValueWire, ValueFormDecodesTheWireBytes) {
  PeerSends(GetParam().wire);
  GetParam().expectValueForm(sock());
  ExpectMarkerNext();
}

TEST_P(ValueWire, OutFormDecodesTheWireBytes) {
  PeerSends(GetParam().wire);
  GetParam().expectOutForm(sock());
  ExpectMarkerNext();
}

// Resetting the peer ends the stream before any byte is sent. After Close, the write must fail
// with an Asio error instead of reporting success.
TEST_P(ValueWire, EndedStreamGivesZeroOrFailureAndClosedSocketFailsWrite) {
  pair.peer.Reset();
  GetParam().expectEndedStream(sock());

  ASSERT_FALSE(sock().Close() != QZSockOk);
  const QZSockError res = GetParam().write(sock());
  EXPECT_FALSE(res != QZSockAsioError) << res.what();
}

INSTANTIATE_TEST_SUITE_P(EveryWidth, ValueWire,
                         testing::ValuesIn(AllValueCases()),
                         [](const testing::TestParamInfo<ValueCase>& info) {
                           return info.param.name;
                         });

// Concatenates every case's bytes into one stream. The first half writes all values back to back
// and compares the exact bytes the peer receives; the second half sends the same stream back and
// reads the values in the same order.
TEST_F(Values, UnitsFollowBackToBackInBothDirections) {
  const std::vector<ValueCase> cases = AllValueCases();
  Bytes stream;
  for (const ValueCase& c : cases) {
    stream.insert(stream.end(), c.wire.begin(), c.wire.end());
  }

  for (const ValueCase& c : cases) {
    ASSERT_FALSE(c.write(sock()) != QZSockOk) << c.name;
  }
  EXPECT_EQ(Hex(RecvExactly(peer(), stream.size())), Hex(stream));

  SendAll(peer(), stream);
  bool outForm = false;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    (outForm ? c.expectOutForm : c.expectValueForm)(sock());
    outForm = !outForm;
  }
}

// Any non-zero byte reads as true, in both forms.
TEST_F(Values, AnyNonZeroByteReadsAsTrue) {
  // Covers bytes with and without the high bit set, so neither a signed view of the byte nor a
  // test of only the low bit would pass.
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

// The value forms report nothing when the stream ends inside a value: the
// bytes that arrived stand first, the missing ones count as zero.
struct ShortValueCase {
  std::string name;
  Bytes sent;
  std::function<void(VELMORSocket&)> expect;
};

void PrintTo(const ShortValueCase& c, std::ostream* os) { *os << c.name; }

class ShortStream : public Values,
                    public testing::WithParamInterface<ShortValueCase> {};

// The peer sends only the first bytes of a value and then resets, so the stream ends inside the
// value.
TEST_P(ShortStream, ValueFormZeroFillsAndOutFormFails) {
  SendAll(peer(), GetParam().sent);
  pair.peer.Reset();
  GetParam().expect(sock());
}

INSTANTIATE_TEST_SUITE_P(
    PeerClosesInsideAValue, ShortStream,
    testing::Values(
        ShortValueCase{"Int16_one_byte",
                       {0x01},
                       [](VELMORSocket& s) { EXPECT_EQ(s.ReadInt16(), 256); }},
        ShortValueCase{
            "Int32_two_bytes",
            {0xff, 0xff},
            [](VELMORSocket& s) { EXPECT_EQ(s.ReadInt32(), -65536); }},
        ShortValueCase{"UInt64_three_bytes",
                       {0x01, 0x02, 0x03},
                       [](VELMORSocket& s) {
                         // The three bytes that arrived take the top of the value, and the five
                         // missing bytes are zeros below them.
                         EXPECT_EQ(s.ReadUInt64(), 0x0102030000000000u);
                       }},
        ShortValueCase{"UInt32_out_three_bytes",
                       {0x00, 0x00, 0x01},
                       [](VELMORSocket& s) {
                         std::uint32_t dest = 0;
                         // Where the value form zero-fills, the out form fails with an Asio error
                         // for the same short stream.
                         EXPECT_FALSE(s.ReadUInt32(dest) != QZSockAsioError);
                       }},
        // The first half of 1.0f.
        ShortValueCase{
            "Float_two_bytes",
            {0x3f, 0x80},
            [](VELMORSocket& s) { ExpectSame(s.ReadFloat(), 1.0f); }},
        // Three bytes of pi.
        ShortValueCase{"Double_out_three_bytes",
                       {0x40, 0x09, 0x21},
                       [](VELMORSocket& s) {
                         double dest = 0;
                         const QZSockError res = s.ReadDouble(dest);
                         EXPECT_FALSE(res != QZSockAsioError) << res.what();
                         // Besides failing, the short out-form read must give EndOfStream as its
                         // reason.
                         EXPECT_EQ(res.Reason(), QZSockReason::EndOfStream)
                             << res.what();
                       }}),
    [](const testing::TestParamInfo<ShortValueCase>& info) {
      return info.param.name;
    });

}  // namespace
