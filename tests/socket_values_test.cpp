// Typed values on the wire: every width, signed and unsigned, both read
// forms, exact bytes in both directions against a raw POSIX peer.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;
using namespace velmor_test;

template <typename T>
struct TypedOps {
  QZSockError (VELMORSocket::*write)(T);
  T (VELMORSocket::*readValue)();
  QZSockError (VELMORSocket::*readOut)(T&);
};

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
  ValueCase c{std::move(name), std::move(wire), nullptr,
              nullptr,         nullptr,         nullptr};
  c.write = [ops, value](VELMORSocket& s) { return (s.*ops.write)(value); };
  c.expectValueForm = [ops, value](VELMORSocket& s) {
    EXPECT_EQ(+(s.*ops.readValue)(), +value);
  };
  c.expectOutForm = [ops, value](VELMORSocket& s) {
    T dest{};
    const QZSockError res = (s.*ops.readOut)(dest);
    EXPECT_FALSE(res != QZSockOk) << res.what();
    EXPECT_EQ(+dest, +value);
  };
  c.expectEndedStream = [ops](VELMORSocket& s) {
    EXPECT_EQ(+(s.*ops.readValue)(), +T{0});
    T dest{};
    EXPECT_FALSE((s.*ops.readOut)(dest) != QZSockAsioError);
  };
  return c;
}

std::vector<ValueCase> AllValueCases() {
  using I8 = std::int8_t;
  using I16 = std::int16_t;
  using I32 = std::int32_t;
  using I64 = std::int64_t;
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
  };
}

using Values = velmor_test::MarkedValueTest;

class ValueWire : public Values,
                  public testing::WithParamInterface<ValueCase> {};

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
                         EXPECT_EQ(s.ReadUInt64(), 0x0102030000000000u);
                       }},
        ShortValueCase{"UInt32_out_three_bytes",
                       {0x00, 0x00, 0x01},
                       [](VELMORSocket& s) {
                         std::uint32_t dest = 0;
                         EXPECT_FALSE(s.ReadUInt32(dest) != QZSockAsioError);
                       }}),
    [](const testing::TestParamInfo<ShortValueCase>& info) {
      return info.param.name;
    });

}  // namespace
