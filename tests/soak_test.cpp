// Soak: 256 concurrent connections (32 on Windows), each exchanging 1,000
// (100) checksummed messages (typed values and a string of up to 256 KiB)
// with a server that accepts with ListenAsync(callback); half the clients
// connect with ConnectAsync(callback), half with Connect. Every message must
// arrive intact exactly once in each direction, and afterwards the process
// must hold the descriptors and threads it held before.
// velmor-test-labels: threads

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace velmor_test;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
// Under Wine every socket call is a round trip to its server: 64 connections
// of 250 messages did not end in 100 s there; 32 of 100 take about 17 s.
constexpr int kClients = 32;
constexpr std::uint32_t kMessages = 100;
#else
constexpr int kClients = 256;
constexpr std::uint32_t kMessages = 1000;
#endif
constexpr std::size_t kMaxPayload = 256 * 1024;
// The whole exchange must end well within the test's own time limit.
constexpr std::chrono::seconds kDeadline(100);

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// One message: a body and a checksum of the client, the sequence number and
// the body. Client and sequence are not sent: each side knows whom it talks
// to and which message comes next, so a lost, repeated, reordered or damaged
// message fails the checksum. The sequence picks the body: a string (read
// with the value form or the out form of ReadString) or a signed value of
// 1, 2, 4 or 8 bytes.
struct Message {
  std::uint32_t client = 0;
  std::uint32_t sequence = 0;
  std::int64_t value = 0;
  std::string payload;
  std::uint64_t checksum = 0;

  enum Kind { kStringValueForm, kStringOutForm, kInt8, kInt16, kInt32, kInt64 };
  Kind kind() const { return static_cast<Kind>(sequence % 6); }
  bool HasString() const { return kind() <= kStringOutForm; }

  std::uint64_t Checksum() const {
    std::uint64_t h = Mix((std::uint64_t{client} << 32) | sequence);
    h = Mix(h ^ static_cast<std::uint64_t>(value)) ^ Mix(payload.size());
    std::size_t i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, payload.data() + i, 8);
      h = (h ^ word) * 0x100000001b3ULL;
    }
    for (; i < payload.size(); ++i) {
      h = (h ^ static_cast<std::uint8_t>(payload[i])) * 0x100000001b3ULL;
    }
    return Mix(h);
  }

  // String sizes are skewed towards small ones, so the mean stays modest;
  // the first message of each client is the largest string, the seventh an
  // empty one.
  static Message Make(std::uint32_t client, std::uint32_t sequence) {
    Message m;
    m.client = client;
    m.sequence = sequence;
    std::uint64_t state = Mix((std::uint64_t{client} << 32) | sequence);
    switch (m.kind()) {
      case kInt8:
        m.value = static_cast<std::int8_t>(state);
        break;
      case kInt16:
        m.value = static_cast<std::int16_t>(state);
        break;
      case kInt32:
        m.value = static_cast<std::int32_t>(state);
        break;
      case kInt64:
        m.value = static_cast<std::int64_t>(state);
        break;
      default:
        break;
    }
    if (m.HasString()) {
      const double u =
          static_cast<double>(Mix(state + 1) >> 11) / 9007199254740992.0;
      std::size_t size = static_cast<std::size_t>(
          std::pow(static_cast<double>(kMaxPayload), std::pow(u, 8.0)));
      if (sequence == 0) size = kMaxPayload;
      if (sequence == 6) size = 0;
      m.payload.resize(std::min(size, kMaxPayload));
      for (std::size_t i = 0; i < m.payload.size(); i += 8) {
        state = Mix(state + i);
        std::memcpy(&m.payload[i], &state,
                    std::min<std::size_t>(8, m.payload.size() - i));
      }
    }
    m.checksum = m.Checksum();
    return m;
  }

  QZSockError WriteTo(VELMORSocket& sock) const {
    QZSockError res = QZSockOk;
    switch (kind()) {
      case kInt8:
        res = sock.WriteInt8(static_cast<std::int8_t>(value));
        break;
      case kInt16:
        res = sock.WriteInt16(static_cast<std::int16_t>(value));
        break;
      case kInt32:
        res = sock.WriteInt32(static_cast<std::int32_t>(value));
        break;
      case kInt64:
        res = sock.WriteInt64(value);
        break;
      default:
        res = sock.WriteString(payload);
        break;
    }
    if (res != QZSockOk) return res;
    return sock.WriteUInt64(checksum);
  }

  // Mixes the value forms and the out forms of the reads; a value form that
  // fails yields zeros, which the checksum catches.
  QZSockError ReadFrom(VELMORSocket& sock, std::uint32_t fromClient,
                       std::uint32_t number) {
    client = fromClient;
    sequence = number;
    QZSockError res = QZSockOk;
    payload.clear();
    value = 0;
    switch (kind()) {
      case kStringValueForm:
        payload = sock.ReadString();
        break;
      case kStringOutForm:
        res = sock.ReadString(payload);
        break;
      case kInt8:
        value = sock.ReadInt8();
        break;
      case kInt16: {
        std::int16_t v = 0;
        res = sock.ReadInt16(v);
        value = v;
        break;
      }
      case kInt32:
        value = sock.ReadInt32();
        break;
      case kInt64:
        res = sock.ReadInt64(value);
        break;
    }
    if (res != QZSockOk) return res;
    return sock.ReadUInt64(checksum);
  }

  bool operator==(const Message& o) const {
    return client == o.client && sequence == o.sequence && value == o.value &&
           payload == o.payload && checksum == o.checksum;
  }
};

// Shared tallies; failures are counted and the first one is kept, so that a
// fault shows once instead of 256,000 times.
struct Tally {
  std::vector<std::atomic<std::uint16_t>> arrivals;  // per (client, sequence)
  std::atomic<std::uint64_t> echoesIntact{0};
  std::atomic<std::uint64_t> payloadBytes{0};
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::string firstFailure;

  Tally() : arrivals(std::size_t{kClients} * kMessages) {}

  void Fail(const std::string& what) {
    if (failures++ == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      firstFailure = what;
    }
  }
};

// One server connection: learns the client's number, then reads messages
// until the client closes, checks each one and echoes it back.
void Serve(std::unique_ptr<VELMORSocket> sock, Tally& tally) {
  std::uint32_t client = 0;
  if (sock->ReadUInt32(client) != QZSockOk || client >= kClients) {
    tally.Fail("server got no client number");
    return;
  }
  Message m;
  std::uint32_t expected = 0;
  for (;; ++expected) {
    const QZSockError res = m.ReadFrom(*sock, client, expected);
    if (res != QZSockOk) break;  // the client is done (or failed; counted)
    if (expected >= kMessages || m.checksum != m.Checksum()) {
      tally.Fail("server received a damaged message from client " +
                 std::to_string(m.client) + ", sequence " +
                 std::to_string(m.sequence));
      return;
    }
    ++tally.arrivals[std::size_t{m.client} * kMessages + m.sequence];
    tally.payloadBytes += m.payload.size();
    if (m.WriteTo(*sock) != QZSockOk) {
      tally.Fail("server could not echo");
      return;
    }
  }
  if (expected != kMessages) {
    tally.Fail("server saw " + std::to_string(expected) +
               " messages from client " + std::to_string(client));
  }
}

void RunClient(std::uint32_t client, std::unique_ptr<VELMORSocket> sock,
               Tally& tally) {
  if (!sock) {
    tally.Fail("client " + std::to_string(client) + " could not connect");
    return;
  }
  if (sock->WriteUInt32(client) != QZSockOk) {
    tally.Fail("client " + std::to_string(client) + " could not say hello");
    return;
  }
  Message echo;
  for (std::uint32_t sequence = 0; sequence < kMessages; ++sequence) {
    const Message sent = Message::Make(client, sequence);
    if (sent.WriteTo(*sock) != QZSockOk ||
        echo.ReadFrom(*sock, client, sequence) != QZSockOk) {
      tally.Fail("client " + std::to_string(client) + " lost its connection");
      return;
    }
    if (!(echo == sent)) {
      tally.Fail("client " + std::to_string(client) + " got a damaged echo");
      return;
    }
    ++tally.echoesIntact;
  }
}

// Serves every accepted connection on a thread of its own, re-arming
// ListenAsync(callback) until all clients have been accepted.
class Server {
 public:
  Server(VELMORAcceptor& acceptor, Tally& tally)
      : acceptor(acceptor), tally(tally) {}

  void Arm() {
    acceptor.ListenAsync([this](VELMORSocket* sock, QZSockError res) {
      if (sock == nullptr) {
        tally.Fail(std::string("accept failed: ") + res.what());
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      threads.emplace_back(Serve, std::unique_ptr<VELMORSocket>(sock),
                           std::ref(tally));
      if (threads.size() < kClients) Arm();
    });
  }

  std::size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  }

  // Call once every client has finished (all server threads then end).
  void Join() {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::thread& t : threads) t.join();
    threads.clear();
  }

 private:
  VELMORAcceptor& acceptor;
  Tally& tally;
  std::mutex mutex;
  std::vector<std::thread> threads;
};

// Joins `threads` or, past the deadline, stops the program: a blocked
// transfer cannot be abandoned while it uses this test's objects.
void JoinBy(std::vector<std::thread>& threads, Clock::time_point deadline,
            std::atomic<int>& finished) {
  if (!WaitFor(
          [&] { return finished.load() == static_cast<int>(threads.size()); },
          std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - Clock::now()))) {
    std::fprintf(stderr, "soak: only %d of %zu clients finished in time\n",
                 finished.load(), threads.size());
    std::abort();
  }
  for (std::thread& t : threads) t.join();
}

TEST(Soak, ConcurrentClientsExchangeEveryMessageIntactOnce) {
  // A sanitizer may start a thread of its own with the first thread the
  // process makes: let that happen before counting.
  std::thread([] {}).join();
  const std::size_t descriptorsBefore = OpenDescriptors();
  const std::size_t threadsBefore = Threads();
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kDeadline;
  Tally tally;
  {
    VELMORAcceptor acceptor;
    const std::uint16_t port = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
    Server server(acceptor, tally);
    server.Arm();

    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", port);
    std::vector<std::thread> clients;
    std::atomic<int> finished{0};
    for (std::uint32_t client = 0; client < kClients; ++client) {
      std::future<VELMORSocket*> connected;
      if (client % 2 == 1) {
        auto promise = std::make_shared<std::promise<VELMORSocket*>>();
        connected = promise->get_future();
        connector.ConnectAsync([promise](VELMORSocket* sock, QZSockError) {
          promise->set_value(sock);
        });
      } else {
        std::promise<VELMORSocket*> now;
        now.set_value(connector.Connect());
        connected = now.get_future();
      }
      clients.emplace_back([client, connected = std::move(connected), &tally,
                            &finished, deadline]() mutable {
        std::unique_ptr<VELMORSocket> sock;
        if (connected.wait_until(deadline) == std::future_status::ready) {
          sock.reset(connected.get());
        }
        RunClient(client, std::move(sock), tally);
        ++finished;
      });
    }
    JoinBy(clients, deadline, finished);
    EXPECT_EQ(server.Accepted(), std::size_t{kClients});
    server.Join();
    EXPECT_FALSE(connector.OnDestroy() != QZSockOk);
    EXPECT_FALSE(acceptor.OnDestroy() != QZSockOk);
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();

  EXPECT_EQ(tally.failures, 0) << tally.firstFailure;
  std::size_t once = 0;
  for (const auto& count : tally.arrivals) once += count == 1;
  EXPECT_EQ(once, tally.arrivals.size())
      << "messages not received exactly once";
  EXPECT_EQ(tally.echoesIntact, tally.arrivals.size());
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptorsBefore; }))
      << OpenDescriptors() << " descriptors open, " << descriptorsBefore
      << " before";
  EXPECT_TRUE(WaitFor([&] { return Threads() == threadsBefore; }))
      << Threads() << " threads, " << threadsBefore << " before";

  std::printf(
      "soak: %d connections, %zu messages intact each way, %.1f MiB of "
      "strings each way, %.1f s, descriptors %zu -> %zu, threads %zu -> %zu\n",
      kClients, once, static_cast<double>(tally.payloadBytes) / (1 << 20),
      seconds, descriptorsBefore, OpenDescriptors(), threadsBefore, Threads());
}

}  // namespace
