// Full duplex with write coalescing: while a read on one thread waits for
// the network, what another thread writes goes out at once, so a request
// never sits in the buffer while the program waits for its answer; and the
// calls that may run beside Shutdown (and beside each other) do so safely.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

// A request that sat in the buffer would never arrive; one that was sent
// arrives at once.
constexpr auto kArrivesWithin = 5s;

struct RequestCase {
  std::string name;
  std::size_t bufferBeforeTheRead;  // 0: coalescing turned on after it
  std::function<QZSockError(VELMORSocket&)> write;
  Bytes wire;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ARequestWhileAReadWaits
    : public RawPeerTest,
      public testing::WithParamInterface<RequestCase> {};

TEST_P(ARequestWhileAReadWaits, GoesOutAtOnce) {
  const RequestCase& c = GetParam();
  if (c.bufferBeforeTheRead != 0) {
    ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(c.bufferBeforeTheRead)));
  }
  auto answer = std::async(std::launch::async, [this] {
    std::int32_t value = 0;
    const QZSockError result = sock().ReadInt32(value);
    return result == QZSockOk ? value : -1;
  });
  ASSERT_EQ(answer.wait_for(200ms), std::future_status::timeout)
      << "the read returned before its answer was sent";
  if (c.bufferBeforeTheRead == 0) {
    ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(1024)));
  }
  ASSERT_TRUE(Succeeded(c.write(sock())));
  EXPECT_EQ(Hex(RecvExactly(peer(), c.wire.size(), kArrivesWithin)),
            Hex(c.wire))
      << "the request stayed in the write buffer";
  SendAll(peer(), BigEndianBytes(42, 4));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);
}

INSTANTIATE_TEST_SUITE_P(
    Coalescing, ARequestWhileAReadWaits,
    testing::Values(RequestCase{"Value", 1024,
                                [](VELMORSocket& s) { return s.WriteInt32(7); },
                                BigEndianBytes(7, 4)},
                    RequestCase{
                        "String", 1024,
                        [](VELMORSocket& s) { return s.WriteString("ping"); },
                        FramedText("ping")},
                    RequestCase{"CoalescingTurnedOnMeanwhile", 0,
                                [](VELMORSocket& s) { return s.WriteInt32(7); },
                                BigEndianBytes(7, 4)}),
    [](const testing::TestParamInfo<RequestCase>& info) {
      return info.param.name;
    });

// The guide's full-duplex exchange against an echoing peer: a writer thread
// sends request i and waits for the reader thread to see its echo, round
// after round, so every request is made while the read already waits (or
// just begins to). No round may stall.
// Echoes what it receives, `multiple` bytes at a time, until the stream
// ends (or `rounds` receives).
void Echo(int fd, std::size_t multiple, int rounds = INT_MAX) {
  std::uint8_t chunk[4096];
  for (int i = 0; i < rounds; ++i) {
    const auto n = recv(fd, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
    if (n <= 0) return;
    SendAll(fd, chunk, static_cast<std::size_t>(n) / multiple * multiple);
  }
}

using Duplex = RawPeerTest;

TEST_F(Duplex, NoRoundStallsOnItsOwnRequest) {
  auto echo = std::async(std::launch::async, [this] { Echo(peer(), 1); });
  VELMORSocket* sock = pair.socket.get();
  ASSERT_TRUE(Succeeded(sock->SetWriteBuffer(1024)));

  constexpr int kRounds = 300;
  std::mutex mutex;
  std::condition_variable answered;
  int lastAnswer = -1;
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::int32_t value = 0;
      if (sock->ReadInt32(value) != QZSockOk) return;
      std::lock_guard<std::mutex> lock(mutex);
      lastAnswer = value;
      answered.notify_all();
    }
  });
  int stalled = -1;
  for (int i = 0; i < kRounds && stalled < 0; ++i) {
    ASSERT_TRUE(Succeeded(sock->WriteInt32(i)));
    std::unique_lock<std::mutex> lock(mutex);
    if (!answered.wait_for(lock, kArrivesWithin,
                           [&] { return lastAnswer == i; })) {
      stalled = i;
    }
  }
  sock->Shutdown();  // ends the reader and the echo either way
  reader.join();
  echo.get();
  EXPECT_EQ(stalled, -1) << "request " << stalled << " never went out";
}

// Shutdown from a watchdog thread while the connection's own threads read,
// write, adjust the time-out and ask for the endpoints: every documented
// overlap at once (the time-outs that the adjusting thread sets may expire
// a read or a write; they carry on until Shutdown cancels them).
// ThreadSanitizer sees any unguarded member.
TEST_F(Duplex, ShutdownBesideEveryCallThatMayRunWithIt) {
  VELMORSocket& sock = *pair.socket;
  ASSERT_TRUE(Succeeded(sock.SetWriteBuffer(64)));
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> threads;
  threads.push_back(std::async(std::launch::async, [&] {
    std::int32_t value = 0;
    while (sock.ReadInt32(value).Reason() != QZSockReason::Canceled) {
    }
  }));
  threads.push_back(std::async(std::launch::async, [&] {
    for (std::int32_t i = 0;
         sock.WriteInt32(i).Reason() != QZSockReason::Canceled; ++i) {
    }
  }));
  threads.push_back(std::async(std::launch::async, [&] {
    for (int i = 0; !stop; ++i) {
      sock.SetTimeout(std::chrono::milliseconds(100 + i % 1000));
      sock.PeerPort();
      sock.LocalPort();
      sock.PeerAddress();
    }
  }));
  // The peer answers whole values for a while, so that reads and writes
  // do move meanwhile.
  Echo(peer(), 4, 50);
  for (int i = 0; i < 100; ++i) sock.Shutdown();
  stop = true;
  for (auto& thread : threads) {
    ASSERT_EQ(thread.wait_for(10s), std::future_status::ready)
        << "a call went on after Shutdown";
  }
}

}  // namespace
