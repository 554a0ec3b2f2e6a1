// Length-framed strings against a raw POSIX peer: the exact wire bytes of
// every write form (std::string, C string, string view), both read forms,
// strings across the growth steps of the reader, and streams that end
// inside a string or inside its length.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;
using namespace velmor_test;

// Every argument a caller may hand to WriteString picks one overload.
template <typename Arg, typename = void>
struct WriteStringAccepts : std::false_type {};
// This specialization is chosen only when WriteString(Arg) is a well-formed, unambiguous call.
// Otherwise SFINAE falls back to false_type, so each static_assert below stops compilation if an
// argument type matches no overload or several.
template <typename Arg>
struct WriteStringAccepts<
    Arg, std::void_t<decltype(std::declval<VELMORSocket&>().WriteString(
             std::declval<Arg>()))>> : std::true_type {};

static_assert(WriteStringAccepts<std::string>::value);
static_assert(WriteStringAccepts<std::string&>::value);
static_assert(WriteStringAccepts<const std::string&>::value);
static_assert(WriteStringAccepts<const char*>::value);
static_assert(WriteStringAccepts<char*>::value);
static_assert(WriteStringAccepts<const char (&)[4]>::value);
static_assert(WriteStringAccepts<std::string_view>::value);
static_assert(WriteStringAccepts<const std::string_view&>::value);

std::string AsString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The shape a failed string read leaves: what arrived, then NUL characters
// up to a length between what arrived and what was announced.
testing::AssertionResult ArrivedThenNuls(const std::string& got,
                                         const std::string& arrived,
                                         std::size_t announced) {
  // Accepts any size from what arrived up to what was announced. For example, 100000 bytes arrived
  // against 200000 announced allows any size from 100000 to 200000.
  if (got.size() < arrived.size() || got.size() > announced) {
    return testing::AssertionFailure()
           << "size " << got.size() << " outside [" << arrived.size() << ", "
           << announced << "]";
  }
  if (got.compare(0, arrived.size(), arrived) != 0) {
    return testing::AssertionFailure() << "the bytes that arrived differ";
  }
  // Every character past the arrived prefix must be NUL.
  if (std::any_of(got.begin() + arrived.size(), got.end(),
                  [](char c) { return c != '\0'; })) {
    return testing::AssertionFailure() << "not NUL after the bytes";
  }
  return testing::AssertionSuccess();
}

using Strings = velmor_test::MarkedValueTest;

// expectedHex is the whole stream the peer receives once the socket is deleted: 8 length bytes,
// then the characters.
struct WriteCase {
  std::string name;
  std::function<QZSockError(VELMORSocket&)> write;
  std::string expectedHex;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class StringWrite : public Strings,
                    public testing::WithParamInterface<WriteCase> {};

TEST_P(StringWrite, SendsLengthThenCharacters) {
  const QZSockError res = GetParam().write(sock());
  EXPECT_FALSE(res != QZSockOk) << res.what();
  // Deleting the socket ends the stream, so RecvUntilClosed returns everything written, and any
  // missing or extra byte changes the hex.
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())), GetParam().expectedHex);
}

INSTANTIATE_TEST_SUITE_P(
    BothForms, StringWrite,
    testing::Values(
        WriteCase{
            "ObjectAbc",
            [](VELMORSocket& s) { return s.WriteString(std::string("abc")); },
            "00 00 00 00 00 00 00 03 61 62 63"},
        WriteCase{"TextAbc",
                  [](VELMORSocket& s) { return s.WriteString("abc"); },
                  "00 00 00 00 00 00 00 03 61 62 63"},
        WriteCase{"ObjectEmpty",
                  [](VELMORSocket& s) { return s.WriteString(std::string()); },
                  "00 00 00 00 00 00 00 00"},
        WriteCase{"TextEmpty",
                  [](VELMORSocket& s) { return s.WriteString(""); },
                  "00 00 00 00 00 00 00 00"},
        WriteCase{"ObjectKeepsNul",
                  [](VELMORSocket& s) {
                    // The (pointer, length) constructor keeps the NUL, so 3 characters go out. The
                    // literal "a\0b" in the next case takes the C-string form instead and stops at
                    // the NUL, giving length 1.
                    return s.WriteString(std::string("a\0b", 3));
                  },
                  "00 00 00 00 00 00 00 03 61 00 62"},
        WriteCase{"TextStopsAtNul",
                  [](VELMORSocket& s) { return s.WriteString("a\0b"); },
                  "00 00 00 00 00 00 00 01 61"},
        WriteCase{"ObjectBytesUnchanged",
                  [](VELMORSocket& s) {
                    // Bytes above 0x7f go out exactly as given, with no conversion.
                    return s.WriteString(std::string("\xff\x80\x7f\xc3\xa9"));
                  },
                  "00 00 00 00 00 00 00 05 ff 80 7f c3 a9"}),
    [](const testing::TestParamInfo<WriteCase>& info) {
      return info.param.name;
    });

struct ReadCase {
  std::string name;
  std::string text;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class StringRead : public Strings,
                   public testing::WithParamInterface<ReadCase> {
 protected:
  // The framed text, then a marker that must be the next byte afterwards.
  void PeerSendsFramed() { PeerSends(FramedText(GetParam().text)); }
};

TEST_P(StringRead, ValueFormReturnsTheCharacters) {
  PeerSendsFramed();
  EXPECT_EQ(sock().ReadString(), GetParam().text);
  ExpectMarkerNext();
}

TEST_P(StringRead, OutFormReplacesTheDestination) {
  PeerSendsFramed();
  // The destination is longer than every case, so a read that overwrote in place would leave a
  // tail and fail the comparison.
  std::string dest = "previous content, longer than any case";
  const QZSockError res = sock().ReadString(dest);
  EXPECT_FALSE(res != QZSockOk) << res.what();
  EXPECT_EQ(dest, GetParam().text);
  ExpectMarkerNext();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StringRead,
    testing::Values(ReadCase{"Abc", "abc"}, ReadCase{"Empty", ""},
                    ReadCase{"WithNul", std::string("a\0b", 3)},
                    ReadCase{"HighBytes", "\xff\x80\x7f\xc3\xa9"}),
    [](const testing::TestParamInfo<ReadCase>& info) {
      return info.param.name;
    });

// Sizes around the reader's growth steps (64 KiB, then doubling).
class LargeString : public Strings,
                    public testing::WithParamInterface<std::size_t> {};

TEST_P(LargeString, TravelsUnchangedBothWaysAndInBothReadForms) {
  const std::string text = AsString(PatternBytes(GetParam()));
  const Bytes wire = FramedText(text);

  // The peer receives on another thread while WriteString runs, because in the 3 MiB case the
  // write can stall until the peer drains what it has sent.
  auto received = std::async(std::launch::async, [this, &wire] {
    return RecvExactly(peer(), wire.size());
  });
  ASSERT_FALSE(sock().WriteString(text) != QZSockOk);
  EXPECT_TRUE(received.get() == wire) << "wire bytes differ";

  // Sends the framed string twice, once for each read form, from another thread so that a large
  // send cannot stall before the socket starts reading.
  auto sending = std::async(std::launch::async, [this, &wire] {
    SendAll(peer(), wire);
    SendAll(peer(), wire);
  });
  EXPECT_TRUE(sock().ReadString() == text) << "value form differs";
  // dest starts 100 characters longer than the text, so a correct out-form read has to shrink it.
  std::string dest(GetParam() + 100, 'x');
  EXPECT_FALSE(sock().ReadString(dest) != QZSockOk);
  EXPECT_TRUE(dest == text) << "out form differs";
  sending.get();
}

// Sizes one below, at and one above 65536, plus one far past it that is not a power of two.
INSTANTIATE_TEST_SUITE_P(AcrossGrowthSteps, LargeString,
                         testing::Values(65535, 65536, 65537,
                                         3 * 1024 * 1024 + 5));

TEST_F(Strings, StringAndValueFollowBackToBack) {
  // The 11 framed bytes of "abc" are followed directly by -2 as 4 bytes, with nothing between the
  // two values.
  const std::string exchange = "00 00 00 00 00 00 00 03 61 62 63 ff ff ff fe";

  ASSERT_FALSE(sock().WriteString("abc") != QZSockOk);
  ASSERT_FALSE(sock().WriteInt32(-2) != QZSockOk);
  EXPECT_EQ(Hex(RecvExactly(peer(), 15)), exchange);

  SendAll(peer(), Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0x61, 0x62, 0x63, 0xff, 0xff,
                        0xff, 0xfe});
  EXPECT_EQ(sock().ReadString(), "abc");
  EXPECT_EQ(sock().ReadInt32(), -2);
}

// Length 5 is announced, 2 characters follow, then the peer closes. The value form still returns 5
// characters: "ab" padded with 3 NULs.
TEST_F(Strings, ValueFormPadsAShortStringWithNuls) {
  Bytes wire = LengthPrefix(5);
  wire.insert(wire.end(), {'a', 'b'});
  SendAll(peer(), wire);
  pair.peer.Reset();

  EXPECT_EQ(sock().ReadString(), std::string("ab\0\0\0", 5));
}

TEST_F(Strings, OutFormReportsAShortStringAndPadsWithNuls) {
  Bytes wire = LengthPrefix(5);
  wire.insert(wire.end(), {'a', 'b'});
  SendAll(peer(), wire);
  pair.peer.Reset();

  std::string dest = "previous content";
  // The out form reports the cut as QZSockAsioError, yet it replaces dest's old content with the
  // same padded 5 characters.
  EXPECT_FALSE(sock().ReadString(dest) != QZSockAsioError);
  EXPECT_EQ(dest, std::string("ab\0\0\0", 5));
}

// The stream ends inside the 8-byte length: the length is a failed read,
// not an announcement, whatever its first bytes would have said.
class EndInsideTheLength : public Strings,
                           public testing::WithParamInterface<Bytes> {
 protected:
  // Each case sends only its part of the length and closes the peer before any test body reads.
  void SetUp() override {
    Strings::SetUp();
    SendAll(peer(), GetParam());
    pair.peer.Reset();
  }
};

// Whatever the partial length bytes are, even seven 0xff, the value form yields an empty string
// and throws nothing.
TEST_P(EndInsideTheLength, ValueFormGivesAnEmptyStringAndThrowsNothing) {
  std::string got = "not read";
  EXPECT_NO_THROW(got = sock().ReadString());
  EXPECT_EQ(got, "");
}

// Unlike a stream cut inside the characters, a cut inside the length leaves the destination
// untouched.
TEST_P(EndInsideTheLength, OutFormFailsAndLeavesTheDestinationAlone) {
  std::string dest = "keep me";
  const QZSockError res = sock().ReadString(dest);
  EXPECT_FALSE(res != QZSockAsioError) << res.what();
  EXPECT_EQ(dest, "keep me");
}

struct CutShort {
  const char* name;
  Bytes arrived;
};
// The cases range from no bytes to seven of the eight length bytes. SevenFF and SevenZeros both
// reach the last byte, with opposite prefixes.
const CutShort kLengthsCutShort[] = {
    {"Nothing", {}},
    {"Byte40", {0x40}},
    {"Bytes0001", {0x00, 0x01}},
    {"ThreeZeros", {0, 0, 0}},
    {"SevenFF", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    {"SevenZeros", {0, 0, 0, 0, 0, 0, 0}}};

// info.index is a position in the vector that ValuesIn receives, and that vector is built from
// kLengthsCutShort in the same order, so each name matches its bytes.
std::string NameOf(const testing::TestParamInfo<Bytes>& info) {
  return kLengthsCutShort[info.index].name;
}

INSTANTIATE_TEST_SUITE_P(DeadStream, EndInsideTheLength, testing::ValuesIn([] {
                           std::vector<Bytes> cases;
                           for (const CutShort& c : kLengthsCutShort)
                             cases.push_back(c.arrived);
                           return cases;
                         }()),
                         NameOf);

TEST_F(Strings, EndInsideALargeStringKeepsWhatArrived) {
  const std::string arrived = AsString(PatternBytes(100000));
  const std::size_t announced = 200000;
  // 100008 bytes may exceed what the connection buffers before ReadString starts draining them, so
  // the sender runs on its own thread. It closes the peer once everything has been sent.
  auto sending = std::async(std::launch::async, [&] {
    Bytes wire = LengthPrefix(announced);
    wire.insert(wire.end(), arrived.begin(), arrived.end());
    SendAll(peer(), wire);
    pair.peer.Reset();
  });

  const std::string got = sock().ReadString();
  // Joins the sender after the read has returned and rethrows anything the sender raised.
  sending.get();
  EXPECT_TRUE(ArrivedThenNuls(got, arrived, announced));
}

TEST_F(Strings, OutFormEndInsideALargeStringKeepsWhatArrived) {
  const std::string arrived = AsString(PatternBytes(100000));
  const std::size_t announced = 200000;
  auto sending = std::async(std::launch::async, [&] {
    Bytes wire = LengthPrefix(announced);
    wire.insert(wire.end(), arrived.begin(), arrived.end());
    SendAll(peer(), wire);
    pair.peer.Reset();
  });

  // dest starts one character longer than announced, so a read that kept the old size would fail
  // the size check.
  std::string dest(announced + 1, 'x');
  const QZSockError res = sock().ReadString(dest);
  sending.get();
  EXPECT_FALSE(res != QZSockAsioError) << res.what();
  EXPECT_TRUE(ArrivedThenNuls(dest, arrived, announced));
}

TEST_F(Strings, WritesOnAClosedSocketFail) {
  ASSERT_FALSE(sock().Close() != QZSockOk);
  // Once the socket is closed, both the std::string form and the C-string form fail with
  // QZSockAsioError.
  EXPECT_FALSE(sock().WriteString(std::string("abc")) != QZSockAsioError);
  EXPECT_FALSE(sock().WriteString("abc") != QZSockAsioError);
}

// A null C string is refused, with and without coalescing: nothing of it
// reaches the wire, and the stream goes on with the next string.
TEST_F(Strings, ANullCStringFailsAndSendsNothing) {
  // Each pass sets the write buffer (0, then 256), sees the null pointer refused with reason
  // Other, then sends "ok". The peer must therefore see exactly two framed "ok" strings and
  // nothing else.
  for (const std::size_t buffer : {std::size_t{0}, std::size_t{256}}) {
    ASSERT_FALSE(sock().SetWriteBuffer(buffer) != QZSockOk);
    const QZSockError refused =
        sock().WriteString(static_cast<const char*>(nullptr));
    EXPECT_FALSE(refused != QZSockAsioError) << refused.what();
    EXPECT_EQ(refused.Reason(), qz::net::QZSockReason::Other);
    ASSERT_FALSE(sock().WriteString("ok") != QZSockOk);
  }
  pair.socket.reset();
  Bytes expected = FramedText("ok");
  Append(expected, FramedText("ok"));
  EXPECT_EQ(Hex(RecvUntilClosed(peer())), Hex(expected));
}

// String views: every character is sent, NUL included, and only the
// characters of the view, which need not end in a NUL.
TEST_F(Strings, StringViewSendsExactlyItsCharacters) {
  // buffer has no terminating NUL. The view covers 'a', NUL and 'b' and stops before 'c'.
  const char buffer[] = {'a', '\0', 'b', 'c', 'd'};
  ASSERT_FALSE(sock().WriteString(std::string_view(buffer, 3)) != QZSockOk);
  // An empty view sends only its 8-byte zero length.
  ASSERT_FALSE(sock().WriteString(std::string_view()) != QZSockOk);
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())),
            Hex({0, 0, 0, 0, 0, 0, 0, 3, 'a', 0, 'b', 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Each caller's type reaches the form that keeps its meaning: a std::string
// keeps its NUL characters, a C string ends at its first one.
TEST_F(Strings, EachStringTypeReachesItsOwnForm) {
  const std::string withNul("x\0y", 3);
  char mutableText[] = "pq";
  ASSERT_FALSE(sock().WriteString(withNul) != QZSockOk);
  // c_str() of the same string takes the C-string form and ends at the NUL: length 1, just 'x'.
  ASSERT_FALSE(sock().WriteString(withNul.c_str()) != QZSockOk);
  ASSERT_FALSE(sock().WriteString("lit") != QZSockOk);
  // A mutable char array decays to char*, which also takes the C-string form: length 2, then 'p'
  // 'q'.
  ASSERT_FALSE(sock().WriteString(mutableText) != QZSockOk);
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())),
            Hex({0,   0,   0,   0, 0, 0,   0, 3, 'x', 0, 'y', 0,   0,  0,
                 0,   0,   0,   0, 1, 'x', 0, 0, 0,   0, 0,   0,   0,  3,
                 'l', 'i', 't', 0, 0, 0,   0, 0, 0,   0, 2,   'p', 'q'}));
}

}  // namespace
