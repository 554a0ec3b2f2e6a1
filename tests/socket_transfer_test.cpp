// Raw byte transfer on a library socket against a raw POSIX peer: Write,
// Read, ReadSome, Close and releasing the socket.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using namespace velmor_test;

constexpr std::uint8_t kUntouched = 0xAA;

testing::AssertionResult FailedWith(const QZSockError& res,
                                    const std::string& text) {
  if (res != QZSockAsioError) {
    return testing::AssertionFailure()
           << "expected QZSockAsioError, got code " << res.Code() << " ("
           << res.what() << ")";
  }
  if (std::string(res.what()).find(text) == std::string::npos) {
    return testing::AssertionFailure()
           << "message \"" << res.what() << "\" does not mention \"" << text
           << "\"";
  }
  return testing::AssertionSuccess();
}

#if defined(_WIN32)
constexpr int kShutdownWrite = SD_SEND;
#else
constexpr int kShutdownWrite = SHUT_WR;
#endif

// True when the next thing the raw peer reads is the end of the stream: no
// byte arrives, and the wait ends well before its bound.
bool PeerReadsEndOfStream(int fd) {
  const auto bound = std::chrono::seconds(10);
  const auto start = std::chrono::steady_clock::now();
  const bool noByte = RecvExactly(fd, 1, bound).empty();
  return noByte && std::chrono::steady_clock::now() - start < bound / 2;
}

using SocketTransfer = velmor_test::RawPeerTest;

class SocketTransferSizes : public SocketTransfer,
                            public testing::WithParamInterface<std::size_t> {};

TEST_P(SocketTransferSizes, WriteSendsExactlyTheBytesAndReleaseEndsTheStream) {
  const Bytes sent = PatternBytes(GetParam());
  auto received = std::async(std::launch::async,
                             [this] { return RecvUntilClosed(peer()); });

  const QZSockError res = sock().Write(sent.data(), sent.size());
  // `delete`, as an application without smart pointers would do; bytes
  // still queued in the kernel must reach the peer before the end.
  delete pair.socket.release();

  EXPECT_FALSE(res != QZSockOk) << res.what();
  const Bytes got = received.get();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "stream content differs";
  EXPECT_TRUE(PeerReadsEndOfStream(peer()));
}

TEST_P(SocketTransferSizes, ReadReceivesExactlyTheBytes) {
  const Bytes sent = PatternBytes(GetParam());
  auto sending =
      std::async(std::launch::async, [this, &sent] { SendAll(peer(), sent); });

  Bytes got(sent.size());
  const QZSockError res = sock().Read(got.data(), got.size());
  sending.get();

  EXPECT_FALSE(res != QZSockOk) << res.what();
  EXPECT_TRUE(got == sent) << "received content differs";
}

INSTANTIATE_TEST_SUITE_P(OneByteToMegabytes, SocketTransferSizes,
                         testing::Values(1, 1000, 4 * 1024 * 1024 + 3));

TEST_F(SocketTransfer, ZeroSizeTransfersMoveNothing) {
  SendAll(peer(), "x", 1);

  EXPECT_FALSE(sock().Write(nullptr, 0) != QZSockOk);
  EXPECT_FALSE(sock().Read(nullptr, 0) != QZSockOk);
  std::uint64_t count = 77;
  EXPECT_FALSE(sock().ReadSome(nullptr, 0, count) != QZSockOk);
  EXPECT_EQ(count, 0u);

  // The byte that was waiting is still the next one, and the peer gets only
  // what the non-empty write sent.
  char next = 0;
  ASSERT_FALSE(sock().Read(&next, 1) != QZSockOk);
  EXPECT_EQ(next, 'x');
  ASSERT_FALSE(sock().Write("y", 1) != QZSockOk);
  pair.socket.reset();
  EXPECT_EQ(Hex(RecvUntilClosed(peer())), "79");
}

TEST_F(SocketTransfer, ReadTakesOnlyWhatItAsksFor) {
  SendAll(peer(), Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

  Bytes first(4), rest(6);
  ASSERT_FALSE(sock().Read(first.data(), first.size()) != QZSockOk);
  ASSERT_FALSE(sock().Read(rest.data(), rest.size()) != QZSockOk);
  EXPECT_EQ(Hex(first), "00 01 02 03");
  EXPECT_EQ(Hex(rest), "04 05 06 07 08 09");
}

TEST_F(SocketTransfer, ReadSomeReturnsWhatIsWaitingWithoutWaitingForMore) {
  const Bytes sent = PatternBytes(30);
  SendAll(peer(), sent);

  Bytes got(100, kUntouched);
  std::uint64_t count = 0;
  ASSERT_FALSE(sock().ReadSome(got.data(), got.size(), count) != QZSockOk);
  // One send on loopback arrives whole, so the one receive gets all of it.
  ASSERT_EQ(count, 30u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_EQ(got[30], kUntouched);
}

TEST_F(SocketTransfer, ReadSomeTakesAtMost64KiBAtOnce) {
  const Bytes sent = PatternBytes(100000);
  auto sending =
      std::async(std::launch::async, [this, &sent] { SendAll(peer(), sent); });
  // Let as much as the kernel takes be waiting before the first receive.
  sending.wait_for(std::chrono::seconds(5));

  Bytes got(sent.size());
  std::uint64_t count = 0;
  ASSERT_FALSE(sock().ReadSome(got.data(), got.size(), count) != QZSockOk);
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 65536u);

  ASSERT_FALSE(sock().Read(got.data() + count, got.size() - count) != QZSockOk);
  sending.get();
  EXPECT_TRUE(got == sent) << "bytes lost or reordered between the calls";
}

TEST_F(SocketTransfer, ReadFailsAtEndOfStreamKeepingWhatArrived) {
  SendAll(peer(), Bytes{0x11, 0x22, 0x33, 0x44});
  pair.peer.Reset();

  Bytes got(10, kUntouched);
  const QZSockError res = sock().Read(got.data(), got.size());

  EXPECT_TRUE(FailedWith(res, "End of file"));
  EXPECT_EQ(Hex(got), "11 22 33 44 aa aa aa aa aa aa");
}

TEST_F(SocketTransfer, ReadSomeAtEndOfStreamFailsAndLeavesCount) {
  SendAll(peer(), "abc", 3);
  pair.peer.Reset();

  char got[8] = {};
  std::uint64_t count = 0;
  ASSERT_FALSE(sock().ReadSome(got, sizeof got, count) != QZSockOk);
  EXPECT_EQ(count, 3u);

  count = 12345;
  EXPECT_TRUE(
      FailedWith(sock().ReadSome(got, sizeof got, count), "End of file"));
  EXPECT_EQ(count, 12345u);
}

TEST_F(SocketTransfer, FailedReadLeavesTheStreamOpenForWriting) {
  ASSERT_EQ(shutdown(peer(), kShutdownWrite), 0);

  char byte = 0;
  EXPECT_TRUE(FailedWith(sock().Read(&byte, 1), "End of file"));

  ASSERT_FALSE(sock().Write("after", 5) != QZSockOk);
  EXPECT_EQ(Hex(RecvExactly(peer(), 5)), "61 66 74 65 72");
}

TEST_F(SocketTransfer, CloseEndsTheStreamAndLaterTransfersFail) {
  EXPECT_FALSE(sock().Close() != QZSockOk);
  EXPECT_TRUE(PeerReadsEndOfStream(peer()));
  EXPECT_FALSE(sock().Close() != QZSockOk);

  char byte = 'z';
  std::uint64_t count = 5;
  // The message names the failed step; the system's wording after it
  // differs between platforms.
  EXPECT_TRUE(FailedWith(sock().Write(&byte, 1), "write: "));
  EXPECT_TRUE(FailedWith(sock().Read(&byte, 1), "read: "));
  EXPECT_TRUE(FailedWith(sock().ReadSome(&byte, 1, count), "read: "));
  EXPECT_EQ(count, 5u);

  // Empty transfers never touch the stream, closed or not.
  EXPECT_FALSE(sock().Write(nullptr, 0) != QZSockOk);
  EXPECT_FALSE(sock().Read(nullptr, 0) != QZSockOk);
  EXPECT_FALSE(sock().ReadSome(nullptr, 0, count) != QZSockOk);
  EXPECT_EQ(count, 0u);
}

TEST_F(SocketTransfer, ReleaseClosesAnOpenStream) {
  pair.socket.reset();
  EXPECT_TRUE(PeerReadsEndOfStream(peer()));
}

TEST_F(SocketTransfer, WriteToAResetPeerReportsTheFailure) {
  ResetConnection(pair.peer);

  // The reset reaches the library socket asynchronously; the first write
  // after it fails.
  QZSockError res = QZSockOk;
  ASSERT_TRUE(WaitFor([&] {
    res = sock().Write("x", 1);
    return res != QZSockOk;
  })) << "writes kept succeeding after the peer reset";
  EXPECT_TRUE(FailedWith(res, "write: "));
}

}  // namespace
