// Peers that misbehave or vanish, and objects torn down under pending work:
// each case must end with a clear result, no crash, no hang and no leak. A
// peer process killed mid-string: peer_killed_test; connects left pending
// by a full accept queue: full_accept_queue_test.
// velmor-test-labels: threads

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include "error_prefix.hpp"
#include "fault_support.hpp"
#include "test_support.hpp"

namespace {

using namespace velmor_test;
using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockTransferError;
using qz::net::VELMORAcceptor;
using qz::net::VELMORSocket;
using std::chrono::milliseconds;

#if defined(_WIN32)
constexpr int kShutdownSend = SD_SEND;
#else
constexpr int kShutdownSend = SHUT_WR;
#endif

// One line per injected fault for the CI log: what was done, what the
// library answered.
void Report(const std::string& fault, const std::string& outcome) {
  std::printf("fault injected: %s -> %s\n", fault.c_str(), outcome.c_str());
}

std::string LengthBytes(std::uint64_t length) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, length >>= 8) {
    bytes[i] = static_cast<char>(length & 0xff);
  }
  return bytes;
}

void SendText(int fd, const std::string& text) {
  SendAll(fd, text.data(), text.size());
}

// ---------------------------------------------------------------------------
// A reset (SO_LINGER 0) in the middle of a transfer.

TEST(Reset, MidStringFailsTheReadWithoutInventingBytes) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  std::string dest;
  auto reading = std::async(std::launch::async,
                            [&] { return pair.socket->ReadString(dest); });
  SendText(pair.peer.get(), LengthBytes(100000) + std::string(5000, 'r'));
  ResetConnection(pair.peer);
  const QZSockError res = Await(reading, "read from a reset peer");
  Report("reset mid-string while reading", res.what());

  EXPECT_TRUE(res == QZSockAsioError) << res.what();
  // A reset may discard bytes not yet read, so only a prefix may have come.
  const std::size_t arrived =
      std::min(dest.find_first_not_of('r'), dest.size());
  EXPECT_LE(arrived, 5000u);
  EXPECT_TRUE(AllNul(dest, arrived));
  EXPECT_LE(dest.size(), 64u * 1024);
}

class ResetWhileWriting : public ::testing::TestWithParam<bool> {};

// The peer takes 256 KiB of a 16 MiB write and resets: the write fails with
// the network library's error, and no SIGPIPE ends the process.
TEST_P(ResetWhileWriting, WriteFailsCleanly) {
  const bool asString = GetParam();
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  // A small receive buffer keeps most of the write waiting in the library.
  const int small = 64 * 1024;
  setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF,
             reinterpret_cast<const char*>(&small), sizeof small);
  const std::string big(16u << 20, 'w');
  auto writing = std::async(std::launch::async, [&] {
    return asString ? pair.socket->WriteString(big)
                    : pair.socket->Write(big.data(), big.size());
  });
  const std::size_t header = asString ? 8 : 0;
  const Bytes first = RecvExactly(pair.peer.get(), header + (256u << 10),
                                  std::chrono::seconds(30));
  ResetConnection(pair.peer);
  const QZSockError res = Await(writing, "write to a reset peer");
  Report("reset while writing 16 MiB", res.what());

  ASSERT_EQ(first.size(), header + (256u << 10));
  EXPECT_TRUE(std::all_of(first.begin() + header, first.end(),
                          [](std::uint8_t b) { return b == 'w'; }));
  EXPECT_TRUE(res == QZSockAsioError) << res.what();
  EXPECT_TRUE(pair.socket->WriteInt32(7) == QZSockAsioError);
}

INSTANTIATE_TEST_SUITE_P(Forms, ResetWhileWriting, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "WriteString" : "Write";
                         });

// ---------------------------------------------------------------------------
// A half-closed peer: it has finished sending but still reads.

TEST(HalfClosedPeer, ReadsEndCleanlyAndWritesStillArrive) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  SendText(pair.peer.get(), LengthBytes(10) + "last words");
  ASSERT_EQ(shutdown(pair.peer.get(), kShutdownSend), 0);
  Report("peer half-closed", "reads end, writes still arrive");

  EXPECT_EQ(pair.socket->ReadString(), "last words");
  std::string dest = "untouched";
  EXPECT_TRUE(pair.socket->ReadString(dest) == QZSockAsioError);
  EXPECT_EQ(dest, "untouched");
  char byte = 0;
  std::uint64_t count = 99;
  EXPECT_TRUE(pair.socket->ReadSome(&byte, 1, count) == QZSockAsioError);
  EXPECT_EQ(count, 99u);

  ASSERT_FALSE(pair.socket->WriteString("reply") != QZSockOk);
  ASSERT_FALSE(pair.socket->Close() != QZSockOk);
  EXPECT_EQ(Hex(RecvUntilClosed(pair.peer.get())),
            "00 00 00 00 00 00 00 05 72 65 70 6c 79");
}

// ---------------------------------------------------------------------------
// A peer that announces a length, sends a little, goes quiet, then closes.

struct StallCase {
  const char* name;
  std::uint64_t announced;
  bool outForm;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledAnnouncement : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledAnnouncement, HoldsOnlyWhatArrivedAndEndsAtTheClose) {
  const StallCase& c = GetParam();
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  std::string dest;
  auto reading = std::async(std::launch::async, [&]() -> QZSockError {
    if (c.outForm) return pair.socket->ReadString(dest);
    dest = pair.socket->ReadString();
    return QZSockError(QZSockAsioError, "(value form: no result)");
  });
  SendText(pair.peer.get(), LengthBytes(c.announced) + "0123456789");
  // A quiet peer keeps the read waiting for the rest.
  EXPECT_EQ(reading.wait_for(milliseconds(50)), std::future_status::timeout);
  pair.peer.Reset();
  const QZSockError res = Await(reading, "read from a stalled peer");
  Report(std::string("peer announced ") + std::to_string(c.announced) +
             " bytes, stalled, closed",
         std::string(res.what()) + ", " + std::to_string(dest.size()) +
             " bytes held");

  EXPECT_TRUE(res == QZSockAsioError) << res.what();
  EXPECT_EQ(dest.substr(0, 10), "0123456789");
  EXPECT_TRUE(AllNul(dest, 10));
  EXPECT_EQ(dest.size(), std::min<std::uint64_t>(c.announced, 64 * 1024));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StalledAnnouncement,
    ::testing::Values(StallCase{"OneMiBValue", 1 << 20, false},
                      StallCase{"OneTiBValue", 1ull << 40, false},
                      StallCase{"OneTiBOut", 1ull << 40, true},
                      StallCase{"LargestStringOut", (1ull << 62) - 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A length that no string can hold is refused before any memory is taken,
// and the out form leaves the stream at the next frame.
TEST(HugeAnnouncement, IsRefusedWithoutTakingMemory) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  SendText(pair.peer.get(), LengthBytes(~0ull) + LengthBytes(1ull << 63) +
                                LengthBytes(4) + "next");
  EXPECT_THROW(pair.socket->ReadString(), std::length_error);
  std::string dest = "kept?";
  EXPECT_TRUE(pair.socket->ReadString(dest) == QZSockTransferError);
  EXPECT_EQ(pair.socket->ReadString(), "next");
  Report("lengths 2^64-1 and 2^63 announced", "refused, next frame intact");
}

// ---------------------------------------------------------------------------
// Clients connecting while OnCreate replaces the listener.

// Accepts with ListenAsync(callback), re-arming after every delivery, and
// counts what it is given. Every delivery must be exactly one of: a socket
// with QZSockOk, or a null pointer with QZSockAsioError.
class RearmingAcceptor {
 public:
  explicit RearmingAcceptor(VELMORAcceptor& acceptor) : acceptor(acceptor) {}

  ~RearmingAcceptor() {
    // The loop thread is gone once OnDestroy returns, so nothing races here.
    acceptor.OnDestroy();
  }

  void Arm() {
    acceptor.ListenAsync([this](VELMORSocket* sock, QZSockError res) {
      std::lock_guard<std::mutex> lock(mutex);
      if (sock != nullptr) {
        EXPECT_FALSE(res != QZSockOk) << res.what();
        delete sock;
        ++accepted;
      } else {
        EXPECT_TRUE(res == QZSockAsioError) << res.what();
        failures.push_back(res.what());
      }
      Arm();
    });
  }

  std::size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
  }

  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> lock(mutex);
    return failures;
  }

 private:
  VELMORAcceptor& acceptor;
  std::mutex mutex;
  std::size_t accepted = 0;
  std::vector<std::string> failures;
};

TEST(ListenerReplacement, ConnectsDuringOnCreateGetAClearOutcome) {
  const Holdings before;
  {
    VELMORAcceptor acceptor;
    const std::uint16_t oldPort = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(oldPort) != QZSockOk);
    RearmingAcceptor server(acceptor);
    server.Arm();

    // Raw clients hammer the old port while it is being replaced: each
    // connect is either accepted or refused, never left hanging.
    std::atomic<bool> replaced{false};
    auto storm = std::async(std::launch::async, [&] {
      const auto deadline = std::chrono::steady_clock::now() + kFaultBound;
      int refusedAfterReplacement = 0;
      while (refusedAfterReplacement < 20 &&
             std::chrono::steady_clock::now() < deadline) {
        const bool wasReplaced = replaced.load();
        Fd client = RawConnect(oldPort);
        if (client.get() < 0 && wasReplaced) ++refusedAfterReplacement;
      }
      return refusedAfterReplacement;
    });

    ASSERT_TRUE(WaitFor([&] { return server.Accepted() >= 20; }));
    // The same port cannot be bound twice: the old listener stays.
    const QZSockError same = acceptor.OnCreate(oldPort);
    EXPECT_TRUE(same == QZSockAsioError);
    EXPECT_EQ(std::string(same.what()).rfind("bind", 0), 0u) << same.what();
    const std::uint16_t newPort = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(newPort) != QZSockOk);
    replaced = true;
    EXPECT_EQ(Await(storm, "connects to the replaced listener"), 20)
        << "the old port kept accepting after its replacement";
    Report("connects while OnCreate replaced the listener",
           std::to_string(server.Accepted()) + " accepted, " +
               std::to_string(server.Failures().size()) +
               " pending accepts canceled");

    // Accepts pending on the old listener failed cleanly...
    const std::string canceled =
        ErrorCodePrefix(boost::asio::error::operation_aborted);
    for (const std::string& failure : server.Failures()) {
      EXPECT_NE(failure.find(canceled), std::string::npos) << failure;
    }
    // ...and the new one accepts.
    const std::size_t accepted = server.Accepted();
    Fd client = RawConnect(newPort);
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(WaitFor([&] { return server.Accepted() > accepted; }));
  }
  before.ExpectReleased();
}

// ---------------------------------------------------------------------------
// OnDestroy and destruction while operations are pending on other threads.

struct TeardownCase {
  const char* name;
  bool callOnDestroy;
};

void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.name; }

class Teardown : public ::testing::TestWithParam<TeardownCase> {};

// Pending accepts and connects are dropped without a callback; the loop
// thread, the listening socket and every pending socket are released.
TEST_P(Teardown, PendingAcceptsAreDroppedAndEverythingReleased) {
  const Holdings before;
  std::atomic<int> calls{0};
  const std::uint16_t port = FreePort();
  {
    VELMORAcceptor acceptor;
    ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
    for (int i = 0; i < 4; ++i) {
      acceptor.ListenAsync([&](VELMORSocket* sock, QZSockError) {
        delete sock;
        ++calls;
      });
    }
    if (GetParam().callOnDestroy) {
      EXPECT_FALSE(acceptor.OnDestroy() != QZSockOk);
    }
  }
  EXPECT_EQ(calls, 0);
  Report(std::string("acceptor torn down with 4 accepts pending (") +
             GetParam().name + ")",
         std::to_string(calls) + " callbacks");
  // The port is free again: nothing listens on it any more.
  EXPECT_LT(RawConnect(port).get(), 0);
  before.ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Teardown,
    ::testing::Values(TeardownCase{"OnDestroyThenDestroy", true},
                      TeardownCase{"DestroyOnly", false}),
    [](const auto& info) { return std::string(info.param.name); });

// OnDestroy wakes a Listen blocked on another thread (its future throws
// "Operation canceled"), leaves a blocked read working, and a later Listen
// still accepts. A Listen that had not begun to wait when OnDestroy ran
// counts as later and takes the client itself.
TEST(Teardown, OnDestroyWakesABlockedListenAndLeavesReadsWorking) {
  const Holdings before;
  {
    VELMORAcceptor acceptor;
    const std::uint16_t port = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
    auto firstAccept = acceptor.ListenAsync();
    Fd first = RawConnect(port);
    std::unique_ptr<VELMORSocket> sock(Await(firstAccept, "first accept"));

    auto reading =
        std::async(std::launch::async, [&] { return sock->ReadString(); });
    auto blockedListen = acceptor.ListenAsync();
    // Time for the Listen to begin waiting (nobody connects meanwhile).
    EXPECT_EQ(blockedListen.wait_for(milliseconds(100)),
              std::future_status::timeout);
    // No ASSERT until both pending calls are collected: an early return
    // would wait for them for ever.
    EXPECT_FALSE(acceptor.OnDestroy() != QZSockOk);

    SendText(first.get(), LengthBytes(5) + "after");
    EXPECT_EQ(Await(reading, "read after OnDestroy"), "after");
    Fd second = RawConnect(port);
    EXPECT_GE(second.get(), 0);
    std::unique_ptr<VELMORSocket> late;
    std::string woken = "no";
    try {
      late.reset(Await(blockedListen, "Listen under OnDestroy"));
    } catch (const QZSockError& err) {
      woken = err.what();
      EXPECT_TRUE(err == QZSockAsioError) << woken;
      EXPECT_NE(
          woken.find(ErrorCodePrefix(boost::asio::error::operation_aborted)),
          std::string::npos)
          << woken;
      late.reset(WithinTimeout("Listen after OnDestroy",
                               [&] { return acceptor.Listen(); }));
    }
    Report("OnDestroy under a blocked Listen and a blocked read",
           "read completes; Listen woken: " + woken);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->WriteUInt8(42) != QZSockOk);
    EXPECT_EQ(Hex(RecvExactly(second.get(), 1)), "2a");
  }
  before.ExpectReleased();
}

}  // namespace
