// Write coalescing against a raw peer: the bytes on the wire are the same
// in every mode; what is buffered goes out at each flush point (the next
// write does not fit, Flush, a read that has to wait, Shutdown, Close,
// delete, turning it off or resizing); a failed deferred send is reported
// and every later transfer fails; one thread may read while another writes.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "raw_peer_fixture.hpp"
#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

// Succeeds only when both ranges end together. For got {1,2} against expected {1,2,3}, mismatch
// stops at got.end() but not at expected.end(), so it fails with sizes 2 and 3 and offset 2.
testing::AssertionResult SameBytes(const Bytes& got, const Bytes& expected) {
  const auto differ =
      std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  if (differ.first == got.end() && differ.second == expected.end()) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "got " << got.size() << " bytes, expected " << expected.size()
         << "; first difference at offset " << (differ.first - got.begin());
}

// Each test gets a library socket already connected to a raw peer descriptor; SetUp stops the test
// early if the socket could not be made, since sock() dereferences it unchecked.
class Coalescing : public testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(pair.socket); }

  VELMORSocket& sock() { return *pair.socket; }
  int peer() { return pair.peer.get(); }

  // pair.socket is a SocketPtr that the Delete flush point resets, so sock() must not be called
  // after that flush point has run.
  LibraryAndRawPeer pair;
};

// Every kind of write, with the bytes it must put on the wire.
Bytes WriteEveryKind(VELMORSocket& s) {
  // 5000 bytes is larger than every buffer size in EveryMode except 65536, so in most modes this
  // write cannot be held whole.
  const Bytes bulk = PatternBytes(5000);
  // A string too long for the 64-byte buffer on its own.
  const std::string longText(300, 's');
  EXPECT_TRUE(Succeeded(s.WriteInt8(-5)));
  EXPECT_TRUE(Succeeded(s.WriteUInt8(200)));
  EXPECT_TRUE(Succeeded(s.WriteInt16(-2)));
  EXPECT_TRUE(Succeeded(s.WriteUInt16(258)));
  EXPECT_TRUE(Succeeded(s.WriteInt32(-123456789)));
  EXPECT_TRUE(Succeeded(s.WriteUInt32(0xdeadbeefu)));
  EXPECT_TRUE(Succeeded(s.WriteInt64(INT64_MIN)));
  EXPECT_TRUE(Succeeded(s.WriteUInt64(0x0102030405060708ULL)));
  // An embedded NUL with size 3: the framing must follow the string's length, not stop at the
  // terminator.
  EXPECT_TRUE(Succeeded(s.WriteString(std::string("a\0b", 3))));
  EXPECT_TRUE(Succeeded(s.WriteString("text")));
  EXPECT_TRUE(Succeeded(s.WriteString(std::string_view("view"))));
  EXPECT_TRUE(Succeeded(s.WriteString(longText)));
  EXPECT_TRUE(Succeeded(s.Write(bulk.data(), bulk.size())));
  // A null pointer with zero length must succeed and put no bytes on the wire, which is why the
  // expected bytes have no entry for it.
  EXPECT_TRUE(Succeeded(s.Write(nullptr, 0)));
  EXPECT_TRUE(Succeeded(s.WriteFloat(1.5f)));
  EXPECT_TRUE(Succeeded(s.WriteDouble(-0.25)));
  EXPECT_TRUE(Succeeded(s.WriteBool(true)));
  EXPECT_TRUE(Succeeded(s.WriteBool(false)));
  EXPECT_TRUE(Succeeded(s.WriteString(std::string())));

  // Traced big-endian: -5 is 0xfb, 200 is 0xc8, int16 -2 is ff fe, 258 is 01 02.
  Bytes wire = {0xfb, 0xc8, 0xff, 0xfe, 0x01, 0x02};
  Append(wire, BigEndianBytes(static_cast<std::uint32_t>(-123456789), 4));
  Append(wire, Bytes{0xde, 0xad, 0xbe, 0xef});
  // INT64_MIN is the sign bit followed by seven zero bytes.
  Append(wire, Bytes{0x80, 0, 0, 0, 0, 0, 0, 0});
  Append(wire, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  Append(wire, FramedText(std::string("a\0b", 3)));
  Append(wire, FramedText("text"));
  Append(wire, FramedText("view"));
  Append(wire, FramedText(longText));
  Append(wire, bulk);
  // 1.5f is IEEE-754 single 0x3fc00000 and -0.25 is double 0xbfd0000000000000; after them the two
  // bools are one byte each, 1 then 0.
  Append(wire, Bytes{0x3f, 0xc0, 0, 0});
  Append(wire, Bytes{0xbf, 0xd0, 0, 0, 0, 0, 0, 0});
  Append(wire, Bytes{1, 0});
  Append(wire, FramedText(""));
  return wire;
}

// 0 never set is the default; 1 makes every write larger than the buffer;
// 7 splits values; the others hold several values or everything.
class EveryMode : public Coalescing,
                  public testing::WithParamInterface<std::size_t> {};

TEST_P(EveryMode, PutsTheSameBytesOnTheWire) {
  // Parameter 0 leaves SetWriteBuffer uncalled so the default mode is covered; explicit
  // SetWriteBuffer(0) is tested separately.
  if (GetParam() != 0) {
    ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(GetParam())));
  }
  const Bytes expected = WriteEveryKind(sock());
  // Close is the only flush point here, so any bytes still buffered must go out before the end of
  // the stream that DrainUntilEnd waits for.
  EXPECT_TRUE(Succeeded(sock().Close()));
  const Drained drained = DrainUntilEnd(peer());
  EXPECT_TRUE(drained.ended);
  EXPECT_TRUE(SameBytes(drained.bytes, expected));
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, EveryMode,
                         testing::Values(0, 1, 7, 64, 4096, 65536));

TEST_F(Coalescing, TurnedOffIsEachCallItsOwnTransfer) {
  // With buffering off the four bytes reach the peer without any flush, and a Flush with nothing
  // buffered must still succeed.
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(0)));
  ASSERT_TRUE(Succeeded(sock().WriteInt32(0x01020304)));
  EXPECT_EQ(Hex(RecvExactly(peer(), 4)), "01 02 03 04");
  ASSERT_TRUE(Succeeded(sock().Flush()));
}

// What makes the buffer go out. Each starts with 01 02 03 04 buffered in a
// buffer of 64 bytes; `more` is what the flush point itself adds after it.
struct FlushPoint {
  std::string name;
  std::function<void(Coalescing&, SocketPtr&)> act;
  // Bytes the flush point itself writes that the peer must see after 01 02 03 04.
  Bytes more{};
  bool ends = false;      // the peer then sees the end of the stream
  // When set, the peer thread has already consumed and checked the four bytes, so the test body
  // must not read them again.
  bool answered = false;  // the peer took the bytes itself to answer them
};

void PrintTo(const FlushPoint& point, std::ostream* os) { *os << point.name; }

class EachFlushPoint : public Coalescing,
                       public testing::WithParamInterface<FlushPoint> {};

TEST_P(EachFlushPoint, SendsWhatIsBuffered) {
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(64)));
  ASSERT_TRUE(Succeeded(sock().WriteInt32(0x01020304)));
  // Proves the four bytes are really held in the buffer, so whatever arrives afterwards was sent
  // by the flush point.
  EXPECT_TRUE(NothingArrivesWithin(peer(), 150ms))
      << "the write was not held back";

  // The SocketPtr is passed by reference so the Delete point can destroy the socket itself.
  GetParam().act(*this, pair.socket);
  if (GetParam().answered) return;
  Bytes expected{1, 2, 3, 4};
  Append(expected, GetParam().more);
  EXPECT_EQ(Hex(RecvExactly(peer(), expected.size())), Hex(expected));
  if (GetParam().ends) {
    EXPECT_TRUE(DrainUntilEnd(peer()).ended);
  }
}

// A read that has to wait: the peer answers only once the request is in.
template <typename Read>
void ReadThatWaits(Coalescing& test, Read read) {
  // The peer reads exactly the four buffered bytes before it answers. If the read did not send the
  // buffer before waiting, both sides would wait for each other; WithinTimeout bounds that wait.
  auto answer = std::async(std::launch::async, [&test] {
    const Bytes request = RecvExactly(test.peer(), 4);
    SendAll(test.peer(), FramedText("ok"));
    return request;
  });
  WithinTimeout("a read waiting for its answer", [&] {
    read(test.sock());
    return 0;
  });
  // get() waits for the peer thread and yields the request it received.
  EXPECT_EQ(Hex(answer.get()), "01 02 03 04");
}

INSTANTIATE_TEST_SUITE_P(
    Buffer64, EachFlushPoint,
    testing::Values(
        FlushPoint{"NextWriteDoesNotFit",
                   [](Coalescing& t, SocketPtr&) {
                     // 4 buffered plus 61 is 65 bytes, more than 64, so the buffered four go out.
                     // The 61 bytes then fit the emptied buffer and stay there, which is why
                     // `more` is empty.
                     const Bytes rest = PatternBytes(61);
                     EXPECT_TRUE(
                         Succeeded(t.sock().Write(rest.data(), rest.size())));
                   }},
        FlushPoint{"WriteLargerThanTheBuffer",
                   [](Coalescing& t, SocketPtr&) {
                     // 100 bytes exceed the 64-byte buffer, so the buffered four go out first and
                     // the 100 follow, giving 104 expected bytes.
                     const Bytes big = PatternBytes(100);
                     EXPECT_TRUE(
                         Succeeded(t.sock().Write(big.data(), big.size())));
                   },
                   PatternBytes(100)},
        FlushPoint{"Flush",
                   [](Coalescing& t, SocketPtr&) {
                     EXPECT_TRUE(Succeeded(t.sock().Flush()));
                   }},
        FlushPoint{"ReadUInt64Waits",
                   [](Coalescing& t, SocketPtr&) {
                     ReadThatWaits(t, [](VELMORSocket& s) {
                       std::uint64_t length = 0;
                       EXPECT_TRUE(Succeeded(s.ReadUInt64(length)));
                     });
                   },
                   Bytes(), false, true},
        FlushPoint{"ReadStringWaits",
                   [](Coalescing& t, SocketPtr&) {
                     ReadThatWaits(t, [](VELMORSocket& s) {
                       EXPECT_EQ(s.ReadString(), "ok");
                     });
                   },
                   Bytes(), false, true},
        FlushPoint{"ReadWaits",
                   [](Coalescing& t, SocketPtr&) {
                     ReadThatWaits(t, [](VELMORSocket& s) {
                       char data[10];
                       EXPECT_TRUE(Succeeded(s.Read(data, sizeof data)));
                     });
                   },
                   Bytes(), false, true},
        FlushPoint{"ReadSomeWaits",
                   [](Coalescing& t, SocketPtr&) {
                     ReadThatWaits(t, [](VELMORSocket& s) {
                       char data[10];
                       std::uint64_t count = 0;
                       EXPECT_TRUE(
                           Succeeded(s.ReadSome(data, sizeof data, count)));
                     });
                   },
                   Bytes(), false, true},
        FlushPoint{"ReadDoubleWaits",
                   [](Coalescing& t, SocketPtr&) {
                     ReadThatWaits(t, [](VELMORSocket& s) {
                       double value = 0;
                       EXPECT_TRUE(Succeeded(s.ReadDouble(value)));
                     });
                   },
                   Bytes(), false, true},
        FlushPoint{"Shutdown",
                   [](Coalescing& t, SocketPtr&) {
                     // Shutdown must send the buffer before ending the stream, so the peer sees
                     // the four bytes and then the end.
                     EXPECT_TRUE(Succeeded(t.sock().Shutdown()));
                   },
                   Bytes(), true},
        FlushPoint{"Close",
                   [](Coalescing& t, SocketPtr&) {
                     EXPECT_TRUE(Succeeded(t.sock().Close()));
                   },
                   Bytes(), true},
        FlushPoint{"Delete", [](Coalescing&, SocketPtr& s) { s.reset(); },
                   Bytes(), true},
        FlushPoint{"TurningItOff",
                   [](Coalescing& t, SocketPtr&) {
                     EXPECT_TRUE(Succeeded(t.sock().SetWriteBuffer(0)));
                   }},
        FlushPoint{"Resizing",
                   [](Coalescing& t, SocketPtr&) {
                     // Resizing sends the buffer even though the four bytes would fit the new
                     // 4096-byte size.
                     EXPECT_TRUE(Succeeded(t.sock().SetWriteBuffer(4096)));
                   }}),
    [](const testing::TestParamInfo<FlushPoint>& info) {
      // The name becomes the test's suffix, so each FlushPoint name must be unique.
      return info.param.name;
    });

TEST_F(Coalescing, ARequestResponseExchangeNeedsNoFlush) {
  // 4096 bytes holds a whole 15-byte request, so only the read that waits for the answer can send
  // it.
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(4096)));
  constexpr int kRounds = 200;
  // The peer answers each request (an int32 and a string) with its number
  // plus one, and only once the whole request is in.
  auto peerSide = std::async(std::launch::async, [this] {
    for (int round = 0; round < kRounds; ++round) {
      // 4 for the int32, 8 for the string's length and 3 for "abc". A short receive returns the
      // round it failed in, so the final check shows how far the exchange got.
      const Bytes request = RecvExactly(peer(), 4 + 8 + 3);
      if (request.size() != 15) return round;
      SendAll(peer(), BigEndianBytes(round + 1, 4));
    }
    return kRounds;
  });
  WithinTimeout("the exchange", [&] {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(Succeeded(sock().WriteInt32(round)));
      EXPECT_TRUE(Succeeded(sock().WriteString("abc")));
      std::int32_t answer = 0;
      EXPECT_TRUE(Succeeded(sock().ReadInt32(answer)));
      if (answer != round + 1) {
        ADD_FAILURE() << "round " << round << " answered " << answer;
        break;
      }
    }
    return 0;
  });
  EXPECT_EQ(peerSide.get(), kRounds);
}

// The calls that make a deferred send of the buffer happen.
struct SendingCall {
  // Each entry is a call that must try to send the buffered bytes.
  std::string name;
  std::function<QZSockError(VELMORSocket&)> call;
};

void PrintTo(const SendingCall& call, std::ostream* os) { *os << call.name; }

class DeferredFailure : public Coalescing,
                        public testing::WithParamInterface<SendingCall> {};

TEST_P(DeferredFailure, IsReportedAndEveryLaterTransferFails) {
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(64)));
  ASSERT_TRUE(Succeeded(sock().WriteInt32(1)));
  // One int32 stays buffered and the peer resets the connection, so the send that the parameter's
  // call triggers must fail.
  ResetConnection(pair.peer);

  EXPECT_FALSE(Succeeded(GetParam().call(sock())))
      << "the failed send was not reported";
  // Even a write that fits the buffer now fails, and so does every read.
  EXPECT_FALSE(Succeeded(sock().WriteInt32(2)));
  EXPECT_FALSE(Succeeded(sock().Flush()));
  std::int32_t value = 0;
  EXPECT_FALSE(Succeeded(sock().ReadInt32(value)));
  EXPECT_FALSE(Succeeded(sock().WriteString("abc")));
}

INSTANTIATE_TEST_SUITE_P(
    AfterAPeerReset, DeferredFailure,
    testing::Values(
        SendingCall{"Flush", [](VELMORSocket& s) { return s.Flush(); }},
        SendingCall{"WriteThatDoesNotFit",
                    [](VELMORSocket& s) {
                      // 100 bytes do not fit behind the buffered four in 64 bytes, so this write
                      // must send the buffer.
                      const Bytes big = PatternBytes(100);
                      return s.Write(big.data(), big.size());
                    }},
        SendingCall{"TurningItOff",
                    [](VELMORSocket& s) { return s.SetWriteBuffer(0); }}),
    [](const testing::TestParamInfo<SendingCall>& info) {
      return info.param.name;
    });

// Close must return the failure of its final send rather than succeed silently.
TEST_F(Coalescing, CloseReportsAFailedSendOfTheBuffer) {
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(64)));
  ASSERT_TRUE(Succeeded(sock().WriteInt32(1)));
  ResetConnection(pair.peer);
  EXPECT_FALSE(Succeeded(sock().Close()));
}

TEST_F(Coalescing, OneThreadReadsWhileAnotherWrites) {
  constexpr int kValues = 20000;
  // 1024 bytes hold 256 int32 values, so the buffer fills and is sent many times during the run.
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(1024)));
  Bytes toLibrary;
  // The peer sends i*3 while the library writes i, so the reader can tell the two streams apart.
  for (int i = 0; i < kValues; ++i) Append(toLibrary, BigEndianBytes(i * 3, 4));

  // Sending and receiving run on separate threads so that a full kernel buffer in one direction
  // cannot stall the other.
  auto peerSends =
      std::async(std::launch::async, [&] { SendAll(peer(), toLibrary); });
  auto peerReceives = std::async(std::launch::async, [&] {
    return RecvExactly(peer(), 4u * kValues, 60s);
  });
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kValues; ++i) {
      // Returns the index of the first failed write, -1 if the final Flush fails, and kValues when
      // everything succeeds.
      if (sock().WriteInt32(i) != QZSockOk) return i;
    }
    return sock().Flush() != QZSockOk ? -1 : kValues;
  });
  // The reader waits for the network again and again, and each wait sends
  // the buffer that the writer is filling at the same time.
  int readValues = 0;
  for (; readValues < kValues; ++readValues) {
    std::int32_t value = 0;
    // Stops at the first failure or out-of-order value, so readValues is the count of values read
    // correctly in order.
    if (sock().ReadInt32(value) != QZSockOk || value != readValues * 3) break;
  }
  EXPECT_EQ(readValues, kValues);
  EXPECT_EQ(writer.get(), kValues);
  peerSends.get();

  Bytes expected;
  for (int i = 0; i < kValues; ++i) Append(expected, BigEndianBytes(i, 4));
  // The peer must see every int32 the writer sent, once and in order, even though the reader's
  // waits sent parts of the buffer at the same time.
  EXPECT_TRUE(SameBytes(peerReceives.get(), expected));
}

}  // namespace
