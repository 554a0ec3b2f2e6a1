// Peers that misbehave or vanish, and objects torn down under pending work:
// each case must end with a clear result, no crash, no hang and no leak.
// velmor-test-labels: threads
// velmor-linux-only: uses /proc/self, posix_spawn and SIGKILL

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

extern char** environ;

namespace {

using namespace velmor_test;
using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockTransferError;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kBound(10);

// What the process holds before a test; ExpectReleased() waits until it
// holds no more than that again.
struct Holdings {
  Holdings() {
    // A sanitizer may start a thread of its own with the first thread the
    // process makes: let that happen before counting.
    std::thread([] {}).join();
    descriptors = OpenDescriptors();
    threads = Threads();
  }

  std::size_t descriptors = 0;
  std::size_t threads = 0;

  void ExpectReleased() const {
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptors; }))
        << OpenDescriptors() << " descriptors open, " << descriptors
        << " before";
    EXPECT_TRUE(WaitFor([&] { return Threads() <= threads; }))
        << Threads() << " threads, " << threads << " before";
  }
};

template <typename Result>
Result Await(std::future<Result>& pending, const char* what) {
  if (pending.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << kBound.count()
                  << " s";
    std::abort();  // the pending call still uses this test's objects
  }
  return pending.get();
}

// One line per injected fault for the CI log: what was done, what the
// library answered.
void Report(const std::string& fault, const std::string& outcome) {
  std::printf("fault injected: %s -> %s\n", fault.c_str(), outcome.c_str());
}

bool AllNul(const std::string& text, std::size_t from) {
  return std::all_of(text.begin() + std::min(from, text.size()), text.end(),
                     [](char c) { return c == '\0'; });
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
// A peer process that is killed with SIGKILL in the middle of a string.

// A Python peer: connects, announces 1 MiB, sends 300000 bytes of 'k', says
// "sent" on its standard output and waits to be killed.
class KilledPeer {
 public:
  static constexpr std::size_t kSent = 300000;
  static constexpr std::uint64_t kAnnounced = 1 << 20;

  explicit KilledPeer(std::uint16_t port) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script =
        "import socket, struct, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', " +
        std::to_string(port) +
        "))\n"
        "s.sendall(struct.pack('>Q', " +
        std::to_string(kAnnounced) + ") + b'k' * " + std::to_string(kSent) +
        ")\n"
        "print('sent', flush=True)\n"
        "time.sleep(60)\n";
    const char* argv[] = {"python3", "-c", script.c_str(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr,
                           const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_.Reset(out[0]);
  }

  ~KilledPeer() { Kill(); }

  // True once the peer has handed all its bytes to its socket.
  bool WaitUntilSent() {
    pollfd ready{output_.get(), POLLIN, 0};
    char line[8] = {};
    return poll(&ready, 1, static_cast<int>(milliseconds(kBound).count())) ==
               1 &&
           read(output_.get(), line, sizeof line - 1) > 0 &&
           std::strncmp(line, "sent", 4) == 0;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  Fd output_;
};

enum class KilledRead { kStringValue, kStringOut, kBytes };

void PrintTo(KilledRead read, std::ostream* os) {
  *os << static_cast<int>(read);
}

class PeerKilledMidString : public ::testing::TestWithParam<KilledRead> {};

TEST_P(PeerKilledMidString, ReadFailsKeepingWhatArrived) {
  const Holdings before;
  {
    VELMORAcceptor acceptor;
    const std::uint16_t port = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
    auto accepted = acceptor.ListenAsync();
    KilledPeer peer(port);
    std::unique_ptr<VELMORSocket> sock(Await(accepted, "accept"));

    std::string received;
    auto reading = std::async(std::launch::async, [&]() -> QZSockError {
      switch (GetParam()) {
        case KilledRead::kStringValue:
          received = sock->ReadString();
          return QZSockError(QZSockAsioError, "(value form: no result)");
        case KilledRead::kStringOut:
          return sock->ReadString(received);
        case KilledRead::kBytes:
          received.assign(KilledPeer::kAnnounced + 8, '\0');
          return sock->Read(received.data(), received.size());
      }
      return QZSockOk;
    });
    const bool sent = peer.WaitUntilSent();
    peer.Kill();  // before any ASSERT: the read ends only with the peer
    ASSERT_TRUE(sent);
    const QZSockError res = Await(reading, "read from a killed peer");
    Report("peer killed with SIGKILL mid-string", res.what());

    EXPECT_TRUE(res == QZSockAsioError) << res.what();
    const std::size_t prefix = GetParam() == KilledRead::kBytes ? 8 : 0;
    ASSERT_GE(received.size(), prefix + KilledPeer::kSent);
    EXPECT_EQ(received.find_first_not_of('k', prefix),
              prefix + KilledPeer::kSent);
    EXPECT_TRUE(AllNul(received, prefix + KilledPeer::kSent));
    if (GetParam() != KilledRead::kBytes) {
      // Never more memory than twice what the peer really sent.
      EXPECT_LE(received.size(), 2 * KilledPeer::kSent);
    }
    // The failure is the stream's, not the object's: the socket still
    // reports the end of the stream cleanly.
    std::int32_t value = 0;
    EXPECT_TRUE(sock->ReadInt32(value) == QZSockAsioError);
  }
  before.ExpectReleased();
}

std::string KilledReadName(const ::testing::TestParamInfo<KilledRead>& info) {
  switch (info.param) {
    case KilledRead::kStringValue:
      return "ReadString";
    case KilledRead::kStringOut:
      return "ReadStringOut";
    case KilledRead::kBytes:
      return "Read";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Reads, PeerKilledMidString,
                         ::testing::Values(KilledRead::kStringValue,
                                           KilledRead::kStringOut,
                                           KilledRead::kBytes),
                         KilledReadName);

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
  setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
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
  ASSERT_EQ(shutdown(pair.peer.get(), SHUT_WR), 0);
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
      const auto deadline = std::chrono::steady_clock::now() + kBound;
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
    for (const std::string& failure : server.Failures()) {
      EXPECT_NE(failure.find("canceled"), std::string::npos) << failure;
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

TEST_P(Teardown, PendingConnectsAreDroppedAndEverythingReleased) {
  const Holdings before;
  std::atomic<int> calls{0};
  {
    // A listener whose queue is full drops new SYNs, so a connect to it
    // stays pending.
    StalledListener full;
    ASSERT_TRUE(full.stalled());

    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", full.port());
    for (int i = 0; i < 3; ++i) {
      connector.ConnectAsync([&](VELMORSocket* sock, QZSockError) {
        delete sock;
        ++calls;
      });
    }
    EXPECT_EQ(calls, 0);
    if (GetParam().callOnDestroy) {
      EXPECT_FALSE(connector.OnDestroy() != QZSockOk);
    }
  }
  EXPECT_EQ(calls, 0);
  Report(std::string("connector torn down with 3 connects pending (") +
             GetParam().name + ")",
         std::to_string(calls) + " callbacks");
  before.ExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Teardown,
    ::testing::Values(TeardownCase{"OnDestroyThenDestroy", true},
                      TeardownCase{"DestroyOnly", false}),
    [](const auto& info) { return std::string(info.param.name); });

// OnDestroy does not wait for, or break, work that other threads are doing:
// a blocked Listen and a blocked read both complete afterwards.
TEST(Teardown, OnDestroyLeavesBlockedListenAndReadsWorking) {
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
    // No ASSERT until both pending calls are collected: an early return
    // would wait for them for ever.
    EXPECT_FALSE(acceptor.OnDestroy() != QZSockOk);
    Report("OnDestroy under a blocked Listen and a blocked read",
           "both complete afterwards");

    SendText(first.get(), LengthBytes(5) + "after");
    EXPECT_EQ(Await(reading, "read after OnDestroy"), "after");
    Fd second = RawConnect(port);
    EXPECT_GE(second.get(), 0);
    std::unique_ptr<VELMORSocket> late(
        Await(blockedListen, "Listen after OnDestroy"));
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->WriteUInt8(42) != QZSockOk);
    EXPECT_EQ(Hex(RecvExactly(second.get(), 1)), "2a");
  }
  before.ExpectReleased();
}

}  // namespace
