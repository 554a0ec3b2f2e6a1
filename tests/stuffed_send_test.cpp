// A send path that the peer never drains. Shutdown and `delete` send what a
// write buffer holds only as far as the system takes it within their own
// short bounds, whatever time-out is set, and Shutdown wakes the blocked
// calls before it tries; a write-side call's time-out also bounds its wait
// for a write side that another thread holds.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bounds promised are 50 ms (Shutdown), 100 ms (waking) and 1 s
// (`delete`); a loaded machine may need far longer, while the faults these
// tests catch take the whole time-out (10 s) or for ever.
constexpr auto kPromptly = 4s;
constexpr auto kLongTimeout = 10s;

std::string ReasonText(const QZSockError& result) {
  return std::string(qz::net::QZSockReasonName(result.Reason())) + " (" +
         result.what() + ")";
}

// A call on a thread of its own. A call that is still running when the
// test needs it ended is released by resetting the raw peer (the only thing
// that ends a send blocked without a bound), and reported.
class OnItsOwnThread {
 public:
  explicit OnItsOwnThread(std::function<QZSockError()> call)
      : start_(Clock::now()), done_(std::async(std::launch::async, call)) {}

  bool StillRunningAfter(std::chrono::milliseconds wait) {
    return done_.wait_for(wait) == std::future_status::timeout;
  }

  // The result, or a failure when it took longer than `bound`.
  testing::AssertionResult EndsWithin(std::chrono::milliseconds bound, Fd& peer,
                                      QZSockError& result) {
    const bool inTime =
        done_.wait_until(start_ + bound) == std::future_status::ready;
    if (!inTime) ResetConnection(peer);
    if (done_.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "a call never returned, even after a reset\n");
      std::abort();
    }
    result = done_.get();
    if (!inTime) {
      return testing::AssertionFailure()
             << "still running after " << bound.count() << " ms";
    }
    return testing::AssertionSuccess();
  }

  void RestartClock() { start_ = Clock::now(); }

 private:
  Clock::time_point start_;
  std::future<QZSockError> done_;
};

// A library socket whose send path is full: the raw peer reads nothing, and
// writes with a short time-out went on until one expired (so no call stays
// blocked after set-up).
class StuffedSendPath : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair.socket);
    ASSERT_TRUE(Succeeded(sock().SetTimeout(200ms)));
    const Bytes chunk = PatternBytes(1 << 20);
    bool full = false;
    for (int i = 0; i < 512 && !full; ++i) {
      full = sock().Write(chunk.data(), chunk.size()).Reason() ==
             QZSockReason::TimedOut;
    }
    ASSERT_TRUE(full) << "the system took 512 MiB that nobody read";
  }

  VELMORSocket& sock() { return *pair.socket; }

  LibraryAndRawPeer pair;
};

struct EndCase {
  std::string name;
  std::chrono::milliseconds timeout;
  bool deleteIt;  // `delete` rather than Shutdown
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndingIt : public StuffedSendPath,
                 public testing::WithParamInterface<EndCase> {};

TEST_P(EndingIt, GivesUpOnTheWriteBufferWithinItsOwnBound) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(GetParam().timeout)));
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(4096)));
  ASSERT_TRUE(Succeeded(sock().WriteInt32(7)));  // stays in the buffer
  OnItsOwnThread ending([this] {
    if (!GetParam().deleteIt) return sock().Shutdown();
    pair.socket.reset();
    return QZSockError(QZSockOk);
  });
  QZSockError result(QZSockOk);
  EXPECT_TRUE(ending.EndsWithin(kPromptly, pair.peer, result));
  // The buffer could not go out, and Shutdown says so.
  if (!GetParam().deleteIt) {
    EXPECT_EQ(result.Reason(), QZSockReason::TimedOut) << ReasonText(result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Socket, EndingIt,
    testing::Values(EndCase{"ShutdownWithoutTimeOut", 0ms, false},
                    EndCase{"ShutdownWithATimeOut", kLongTimeout, false},
                    EndCase{"DeleteWithoutTimeOut", 0ms, true},
                    EndCase{"DeleteWithATimeOut", kLongTimeout, true}),
    [](const testing::TestParamInfo<EndCase>& info) {
      return info.param.name;
    });

// A read waits for the network while a write on another thread cannot get
// its bytes out: Shutdown wakes both at once, not after trying the send.
TEST_F(StuffedSendPath, ShutdownWakesEveryCallBeforeItSendsTheBuffer) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kLongTimeout)));
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(4096)));
  OnItsOwnThread reader([this] {
    std::int32_t value = 0;
    return sock().ReadInt32(value);
  });
  ASSERT_TRUE(reader.StillRunningAfter(200ms));
  OnItsOwnThread writer([this] { return sock().WriteInt32(7); });
  writer.StillRunningAfter(200ms);  // buffered, or blocked in its send

  OnItsOwnThread shutdown([this] { return sock().Shutdown(); });
  reader.RestartClock();
  writer.RestartClock();
  QZSockError result(QZSockOk);
  EXPECT_TRUE(shutdown.EndsWithin(kPromptly, pair.peer, result));
  EXPECT_TRUE(reader.EndsWithin(kPromptly, pair.peer, result));
  EXPECT_EQ(result.Reason(), QZSockReason::Canceled) << ReasonText(result);
  EXPECT_TRUE(writer.EndsWithin(kPromptly, pair.peer, result));
}

// ShutdownAll on many sockets whose send paths are full, each with bytes in
// its write buffer: the flushes share one bound, so neither the call nor
// a `delete` on another thread (which waits for the registry) takes one
// bound per socket, which is seconds here and minutes at 10,000 sockets.
TEST(StuffedSendPaths, ShutdownAllGivesUpOnTheirBuffersTogether) {
  constexpr int kSockets = 150;  // one bound each would be 7.5 s
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  const Bytes chunk = PatternBytes(1 << 20);
  std::vector<Fd> peers;
  std::vector<SocketPtr> socks;
  for (int i = 0; i < kSockets; ++i) {
    peers.push_back(RawConnect(acceptor.Port()));
    // Small buffers on both sides fill in a few milliseconds.
    const int small = 4096;
    setsockopt(peers.back().get(), SOL_SOCKET, SO_RCVBUF,
               reinterpret_cast<const char*>(&small), sizeof small);
    socks.emplace_back(acceptor.Listen());
    ASSERT_TRUE(socks.back());
    VELMORSocket& sock = *socks.back();
    ASSERT_TRUE(Succeeded(sock.SetSendBufferSize(small)));
    ASSERT_TRUE(Succeeded(sock.SetTimeout(20ms)));
    bool full = false;
    for (int j = 0; j < 512 && !full; ++j) {
      full = sock.Write(chunk.data(), chunk.size()).Reason() ==
             QZSockReason::TimedOut;
    }
    ASSERT_TRUE(full) << "the system took 512 MiB that nobody read";
    ASSERT_TRUE(Succeeded(sock.SetTimeout(kLongTimeout)));
    ASSERT_TRUE(Succeeded(sock.SetWriteBuffer(1 << 16)));
    // Stays in the buffer: more than a stuffed send path still takes.
    ASSERT_TRUE(Succeeded(sock.Write(chunk.data(), 60000)));
  }
  OnItsOwnThread shutdownAll([&acceptor] { return acceptor.ShutdownAll(); });
  OnItsOwnThread deleter([&socks] {
    for (int i = 0; i < 10; ++i) socks[socks.size() - 1 - i].reset();
    return QZSockError(QZSockOk);
  });
  QZSockError result(QZSockOk);
  EXPECT_TRUE(shutdownAll.EndsWithin(kPromptly, peers.front(), result));
  EXPECT_TRUE(deleter.EndsWithin(kPromptly, peers.front(), result));
  for (int i = 0; i < kSockets - 10; ++i) {
    std::int32_t value = 0;
    EXPECT_EQ(socks[i]->ReadInt32(value).Reason(), QZSockReason::Canceled);
  }
}

// Another thread holds the write side: its read is flushing the buffer into
// the full send path, under a long time-out. A write-side call made with a
// short time-out expires after that time-out, its wait for the write side
// included.
using WriteSideCall = std::function<QZSockError(VELMORSocket&)>;

struct WaitCase {
  std::string name;
  WriteSideCall call;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitingForTheWriteSide : public StuffedSendPath,
                               public testing::WithParamInterface<WaitCase> {};

TEST_P(WaitingForTheWriteSide, CountsInTheTimeOut) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kLongTimeout)));
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(4096)));
  ASSERT_TRUE(Succeeded(sock().WriteInt32(1)));  // for the reader to flush
  OnItsOwnThread reader([this] {
    std::int32_t value = 0;
    return sock().ReadInt32(value);
  });
  ASSERT_TRUE(reader.StillRunningAfter(200ms));

  constexpr auto kShort = 300ms;
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kShort)));
  OnItsOwnThread call([this] { return GetParam().call(sock()); });
  QZSockError result(QZSockOk);
  EXPECT_TRUE(call.EndsWithin(kPromptly, pair.peer, result));
  EXPECT_EQ(result.Reason(), QZSockReason::TimedOut) << ReasonText(result);

  sock().Shutdown();
  reader.RestartClock();
  EXPECT_TRUE(reader.EndsWithin(kPromptly, pair.peer, result));
}

INSTANTIATE_TEST_SUITE_P(
    Socket, WaitingForTheWriteSide,
    testing::Values(
        WaitCase{"Flush", [](VELMORSocket& s) { return s.Flush(); }},
        WaitCase{"WriteLargerThanTheBuffer",
                 [](VELMORSocket& s) {
                   return s.WriteString(std::string(8192, 'x'));
                 }},
        WaitCase{"SetWriteBuffer",
                 [](VELMORSocket& s) { return s.SetWriteBuffer(0); }}),
    [](const testing::TestParamInfo<WaitCase>& info) {
      return info.param.name;
    });

TEST_F(StuffedSendPath, AValueBufferedBesideAWaitingReadReturnsAtOnce) {
  // The waiting read sends the request itself as the path opens, so the
  // write never waits on a peer that does not read; Shutdown still ends the
  // read at once.
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kLongTimeout)));
  ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(4096)));
  OnItsOwnThread reader([this] {
    std::int32_t value = 0;
    return sock().ReadInt32(value);
  });
  ASSERT_TRUE(reader.StillRunningAfter(100ms));
  OnItsOwnThread writer([this] { return sock().WriteInt32(7); });
  QZSockError result(QZSockOk);
  EXPECT_TRUE(writer.EndsWithin(kPromptly, pair.peer, result));
  EXPECT_TRUE(Succeeded(result)) << ReasonText(result);

  sock().Shutdown();
  reader.RestartClock();
  EXPECT_TRUE(reader.EndsWithin(kPromptly, pair.peer, result));
  EXPECT_EQ(result.Reason(), QZSockReason::Canceled) << ReasonText(result);
}

}  // namespace
