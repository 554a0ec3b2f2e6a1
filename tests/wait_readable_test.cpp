// velmor-test-labels: threads
//
// WaitReadableAsync against raw POSIX peers: what completes a wait, what
// ends it, what fails at once, and the servers built on it (many clients on
// few threads, a flooding client beside a slow one, OnDestroy and
// ShutdownAll with many sockets).

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#endif

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace velmor_test {
namespace {

#if defined(_WIN32)
constexpr int kShutdownBoth = SD_BOTH;
#else
constexpr int kShutdownBoth = SHUT_RDWR;
#endif

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORSocket;

constexpr auto kBound = 10s;

// Records one wait's outcomes: how often its callback ran, with what.
struct Outcome {
  std::mutex mutex;
  std::vector<QZSockError> results;

  qz::net::ReadyCallback Callback() {
    return [this](QZSockError result) {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back(std::move(result));
    };
  }
  std::size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  }
  QZSockError First() {
    std::lock_guard<std::mutex> lock(mutex);
    return results.empty() ? QZSockError(qz::net::QZSockAsioError)
                           : results.front();
  }
  bool Await() {
    return WaitFor([this] { return Calls() > 0; }, kBound);
  }
};

// A message as the tests send it: an int64 then a framed string.
Bytes Message(std::int64_t value, const std::string& text) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  const std::uint64_t length = text.size();
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

class WaitReadableTest : public RawPeerTest {};

TEST_F(WaitReadableTest, CompletesWhenAValueSplitAtEveryOffsetHasArrived) {
  const Bytes message = Message(-1234567890123LL, "velmor");
  for (std::size_t split = 1; split < message.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    Outcome outcome;
    ASSERT_TRUE(Succeeded(
        pair.socket->WaitReadableAsync(message.size(), outcome.Callback())));
    SendAll(peer(), message.data(), split);
    SendAll(peer(), message.data() + split, message.size() - split);
    ASSERT_TRUE(outcome.Await());
    EXPECT_EQ(outcome.Calls(), 1u);
    ASSERT_TRUE(Succeeded(outcome.First()));
    // Everything stands in the buffer: the reads need no network.
    std::int64_t value = 0;
    std::string text;
    ASSERT_TRUE(Succeeded(pair.socket->ReadInt64(value)));
    ASSERT_TRUE(Succeeded(pair.socket->ReadString(text)));
    EXPECT_EQ(value, -1234567890123LL);
    EXPECT_EQ(text, "velmor");
  }
}

TEST_F(WaitReadableTest, WaitsForAMebibyteAndTheFutureFormTellsTheOutcome) {
  constexpr std::size_t kSize = 1024 * 1024;
  std::future<QZSockError> done = pair.socket->WaitReadableAsync(kSize);
  const Bytes pattern = PatternBytes(kSize);
  std::thread sender([&] { SendAll(peer(), pattern); });
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  sender.join();
  ASSERT_TRUE(Succeeded(done.get()));
  Bytes received(kSize);
  ASSERT_TRUE(Succeeded(pair.socket->Read(received.data(), kSize)));
  EXPECT_TRUE(received == pattern);
}

// How a pending wait ends, and with what reason.
struct Ending {
  const char* name;
  QZSockReason reason;
  std::function<void(SocketPtr&, Fd&)> end;
};

TEST_F(WaitReadableTest, EachWayAWaitEndsCallsTheCallbackOnceWithItsReason) {
  const Ending endings[] = {
      {"end of stream", QZSockReason::EndOfStream,
       [](SocketPtr&, Fd& raw) {
         SendAll(raw.get(), Bytes{1, 2, 3});
         raw.Reset();
       }},
      {"reset", QZSockReason::ConnectionReset,
       [](SocketPtr&, Fd& raw) { ResetConnection(raw); }},
      {"Shutdown", QZSockReason::Canceled,
       [](SocketPtr& sock, Fd&) { sock->Shutdown(); }},
      {"Close", QZSockReason::Canceled,
       [](SocketPtr& sock, Fd&) { sock->Close(); }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    LibraryAndRawPeer own;
    ASSERT_TRUE(own.socket);
    Outcome outcome;
    ASSERT_TRUE(
        Succeeded(own.socket->WaitReadableAsync(8, outcome.Callback())));
    ending.end(own.socket, own.peer);
    ASSERT_TRUE(outcome.Await());
    EXPECT_EQ(outcome.First().Reason(), ending.reason)
        << outcome.First().what();
    // Once, whatever else happens to the socket afterwards.
    own.socket.reset();
    EXPECT_EQ(outcome.Calls(), 1u);
  }
}

TEST_F(WaitReadableTest, TimeOutCountsFromTheCallAndConsumesNothing) {
  ASSERT_TRUE(Succeeded(pair.socket->SetTimeout(100ms)));
  Outcome outcome;
  SendAll(peer(), Bytes{0, 0, 0});  // three of the four bytes
  ASSERT_TRUE(Succeeded(pair.socket->WaitReadableAsync(4, outcome.Callback())));
  ASSERT_TRUE(outcome.Await());
  EXPECT_EQ(outcome.First().Reason(), QZSockReason::TimedOut);
  // The bytes that came stay for the next read.
  SendAll(peer(), Bytes{42});
  std::int32_t value = 0;
  ASSERT_TRUE(Succeeded(pair.socket->ReadInt32(value)));
  EXPECT_EQ(value, 42);
}

TEST_F(WaitReadableTest, AHugeTimeOutMeansNoPracticalBound) {
  ASSERT_TRUE(
      Succeeded(pair.socket->SetTimeout(std::chrono::milliseconds::max())));
  Outcome outcome;
  ASSERT_TRUE(Succeeded(pair.socket->WaitReadableAsync(1, outcome.Callback())));
  SendAll(peer(), Bytes{1});
  ASSERT_TRUE(outcome.Await());
  EXPECT_TRUE(Succeeded(outcome.First()));

  // The callback-form accept's deadline likewise.
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  acceptor.SetTimeout(std::chrono::milliseconds::max());
  std::promise<QZSockError> accepted;
  acceptor.ListenAsync([&accepted](VELMORSocket* sock, QZSockError result) {
    delete sock;
    accepted.set_value(result);
  });
  Fd client = RawConnect(acceptor.Port());
  std::future<QZSockError> done = accepted.get_future();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(Succeeded(done.get()));
}

// Full duplex with coalescing: a request written on another thread while
// the wait for its answer is pending goes out at once, not at the next
// flush.
TEST_F(WaitReadableTest, ARequestBufferedWhileTheWaitIsPendingGoesOut) {
  ASSERT_TRUE(Succeeded(pair.socket->SetWriteBuffer(4096)));
  Outcome answer;
  ASSERT_TRUE(Succeeded(pair.socket->WaitReadableAsync(4, answer.Callback())));
  std::thread writer([&] { pair.socket->WriteInt32(7); });
  writer.join();
  const Bytes request = RecvExactly(peer(), 4, kBound);
  ASSERT_EQ(request, (Bytes{0, 0, 0, 7}));
  SendAll(peer(), Bytes{0, 0, 0, 8});
  ASSERT_TRUE(answer.Await());
  EXPECT_TRUE(Succeeded(answer.First()));
  EXPECT_EQ(pair.socket->ReadInt32(), 8);
}

TEST_F(WaitReadableTest, RefusesAtOnceWhatCannotBeAwaited) {
  Outcome pending;
  struct Refusal {
    const char* name;
    std::function<QZSockError()> call;
  };
  const Refusal refusals[] = {
      {"zero bytes",
       [&] { return pair.socket->WaitReadableAsync(0, [](QZSockError) {}); }},
      {"beyond the limit",
       [&] {
         return pair.socket->WaitReadableAsync(16u * 1024 * 1024 + 1,
                                               [](QZSockError) {});
       }},
      {"an empty callback",
       [&] {
         return pair.socket->WaitReadableAsync(1, qz::net::ReadyCallback());
       }},
      {"a second wait",
       [&] {
         EXPECT_TRUE(
             Succeeded(pair.socket->WaitReadableAsync(1, pending.Callback())));
         return pair.socket->WaitReadableAsync(1, [](QZSockError) {});
       }},
      {"a read while a wait is pending",
       [&] {
         std::int8_t byte = 0;
         return pair.socket->ReadInt8(byte);
       }},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const QZSockError result = refusal.call();
    EXPECT_NE(result, QZSockOk);
  }
  // The first wait is still there and completes as usual.
  SendAll(peer(), Bytes{7});
  ASSERT_TRUE(pending.Await());
  EXPECT_TRUE(Succeeded(pending.First()));
  std::int8_t byte = 0;
  ASSERT_TRUE(Succeeded(pair.socket->ReadInt8(byte)));
  EXPECT_EQ(byte, 7);

  pair.socket->Shutdown();
  EXPECT_NE(pair.socket->WaitReadableAsync(1, [](QZSockError) {}), QZSockOk);
}

TEST_F(WaitReadableTest, DeleteEndsAPendingWaitBeforeItReturns) {
  Outcome outcome;
  ASSERT_TRUE(Succeeded(pair.socket->WaitReadableAsync(8, outcome.Callback())));
  pair.socket.reset();
  EXPECT_EQ(outcome.Calls(), 1u);
  EXPECT_EQ(outcome.First().Reason(), QZSockReason::Canceled);
}

TEST_F(WaitReadableTest, DeleteInsideTheCallbackWorks) {
  VELMORSocket* raw = pair.socket.release();
  std::promise<QZSockError> deleted;
  ASSERT_TRUE(Succeeded(raw->WaitReadableAsync(1, [&](QZSockError result) {
    delete raw;
    deleted.set_value(result);
  })));
  SendAll(peer(), Bytes{1});
  std::future<QZSockError> done = deleted.get_future();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(Succeeded(done.get()));
}

TEST_F(WaitReadableTest, DeleteFromAnotherThreadWaitsForTheRunningCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  ASSERT_TRUE(Succeeded(pair.socket->WaitReadableAsync(1, [&](QZSockError) {
    entered.set_value();
    released.wait();
    returned = true;
  })));
  SendAll(peer(), Bytes{1});
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
  std::thread deleter([&] { pair.socket.reset(); });
  // The callback is let go only once the deleter is on its way; delete
  // must not return before the callback has.
  std::thread releaser([&] {
    std::this_thread::yield();
    release.set_value();
  });
  deleter.join();
  EXPECT_TRUE(returned.load());
  releaser.join();
}

// An echo server on WaitReadableAsync: each message is an int32 length and
// that many bytes; the reply is the same message.
class EchoServer {
 public:
  explicit EchoServer(unsigned threads) {
    EXPECT_TRUE(Succeeded(acceptor.SetThreads(threads)));
    EXPECT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
    Accept();
  }
  ~EchoServer() { acceptor.OnDestroy(); }

  std::uint16_t Port() const { return acceptor.Port(); }
  qz::net::VELMORAcceptor acceptor;
  std::atomic<int> replies{0};

 private:
  void Accept() {
    acceptor.ListenAsync([this](VELMORSocket* client, QZSockError result) {
      if (result != QZSockOk) return;
      Serve(client);
      Accept();
    });
  }

  void Serve(VELMORSocket* client) {
    // A length first, then the body; each wait re-arms from its callback.
    const QZSockError armed =
        client->WaitReadableAsync(4, [this, client](QZSockError result) {
          if (result != QZSockOk) {
            delete client;
            return;
          }
          std::int32_t length = 0;
          client->ReadInt32(length);
          ServeBody(client, static_cast<std::size_t>(length));
        });
    if (armed != QZSockOk) delete client;
  }

  void ServeBody(VELMORSocket* client, std::size_t length) {
    const QZSockError armed = client->WaitReadableAsync(
        length, [this, client, length](QZSockError result) {
          if (result != QZSockOk) {
            delete client;
            return;
          }
          std::string body(length, '\0');
          client->Read(&body[0], length);
          ++replies;  // counted before the client can see the reply
          client->WriteInt32(static_cast<std::int32_t>(length));
          client->Write(body.data(), length);
          Serve(client);
        });
    if (armed != QZSockOk) delete client;
  }
};

Bytes Framed(const std::string& body) {
  const std::uint32_t length = static_cast<std::uint32_t>(body.size());
  Bytes bytes{static_cast<std::uint8_t>(length >> 24),
              static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

TEST(WaitReadableServer, ServesManyRawClientsOnTwoThreads) {
  constexpr int kClients = 200;
  constexpr int kRounds = 3;
  EchoServer server(2);
  std::vector<Fd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(RawConnect(server.Port()));
    ASSERT_GE(clients.back().get(), 0);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i) {
      SendAll(clients[i].get(), Framed("client " + std::to_string(i)));
    }
    for (int i = 0; i < kClients; ++i) {
      const Bytes expected = Framed("client " + std::to_string(i));
      ASSERT_EQ(RecvExactly(clients[i].get(), expected.size()), expected)
          << "client " << i << " round " << round;
    }
  }
  EXPECT_EQ(server.replies.load(), kClients * kRounds);
}

TEST(WaitReadableServer, AFloodingClientDoesNotStarveASlowOne) {
  EchoServer server(1);
  Fd flooder = RawConnect(server.Port());
  Fd slow = RawConnect(server.Port());
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    // Requests back to back, replies drained so the flood never blocks.
    std::thread drain([&] {
      char sink[65536];
      while (::recv(flooder.get(), sink, sizeof sink, 0) > 0) {
      }
    });
    const Bytes request = Framed(std::string(1000, 'f'));
    while (flooding.load()) {
      if (::send(flooder.get(), reinterpret_cast<const char*>(request.data()),
                 request.size(), 0) <= 0) {
        break;
      }
    }
    ::shutdown(flooder.get(), kShutdownBoth);
    drain.join();
  });
  ASSERT_TRUE(WaitFor([&] { return server.replies.load() > 100; }, kBound));
  for (int i = 0; i < 20; ++i) {
    const Bytes request = Framed("slow " + std::to_string(i));
    SendAll(slow.get(), request);
    ASSERT_EQ(RecvExactly(slow.get(), request.size(), kBound), request);
  }
  flooding = false;
  flood.join();
}

TEST(WaitReadableMaker, OnDestroyEndsThousandsOfPendingWaitsEachOnce) {
  constexpr int kSockets = 2000;
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(acceptor.SetThreads(2)));
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  std::vector<Fd> peers;
  std::vector<SocketPtr> sockets;
  std::vector<std::atomic<int>> calls(kSockets);
  std::vector<std::atomic<int>> canceled(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    peers.push_back(RawConnect(acceptor.Port()));
    sockets.emplace_back(acceptor.Listen());
    ASSERT_TRUE(Succeeded(sockets.back()->WaitReadableAsync(
        4, [&calls, &canceled, i](QZSockError result) {
          ++calls[i];
          if (result.Reason() == QZSockReason::Canceled) ++canceled[i];
        })));
  }
  acceptor.OnDestroy();
  for (int i = 0; i < kSockets; ++i) {
    ASSERT_EQ(calls[i].load(), 1) << "socket " << i;
    ASSERT_EQ(canceled[i].load(), 1) << "socket " << i;
  }
  // The sockets outlive their maker; a new wait fails at once.
  EXPECT_NE(sockets.front()->WaitReadableAsync(1, [](QZSockError) {}),
            QZSockOk);
  sockets.clear();
  for (int i = 0; i < kSockets; ++i) ASSERT_EQ(calls[i].load(), 1);
}

// A callback that ends its own maker: it waits for the other loop thread,
// not for itself, and the other sockets' waits still end once each.
TEST(WaitReadableMaker, OnDestroyFromInsideASocketsCallbackEndsTheOthers) {
  constexpr int kSockets = 8;
  auto acceptor = std::make_unique<qz::net::VELMORAcceptor>();
  ASSERT_TRUE(Succeeded(acceptor->SetThreads(2)));
  ASSERT_TRUE(Succeeded(acceptor->OnCreate("127.0.0.1", 0)));
  std::vector<Fd> peers;
  std::vector<SocketPtr> sockets;
  std::vector<Outcome> outcomes(kSockets);
  for (int i = 0; i < kSockets; ++i) {
    peers.push_back(RawConnect(acceptor->Port()));
    sockets.emplace_back(acceptor->Listen());
  }
  std::promise<void> destroyed;
  for (int i = 1; i < kSockets; ++i) {
    ASSERT_TRUE(
        Succeeded(sockets[i]->WaitReadableAsync(4, outcomes[i].Callback())));
  }
  ASSERT_TRUE(Succeeded(sockets[0]->WaitReadableAsync(1, [&](QZSockError) {
    acceptor.reset();  // the last copy: OnDestroy and Close
    destroyed.set_value();
  })));
  SendAll(peers[0].get(), Bytes{1});
  ASSERT_EQ(destroyed.get_future().wait_for(kBound), std::future_status::ready);
  for (int i = 1; i < kSockets; ++i) {
    EXPECT_EQ(outcomes[i].Calls(), 1u) << "socket " << i;
    EXPECT_EQ(outcomes[i].First().Reason(), QZSockReason::Canceled);
  }
}

// The calling thread, and whether it has gone to sleep in the system since
// (a blocked wait) as far as the system shows it: Linux shows each thread's
// state; elsewhere a pause stands in for the wait.
#if defined(__linux__)
using ThreadMark = long;
ThreadMark MarkThisThread() { return syscall(SYS_gettid); }
bool ThreadAsleep(ThreadMark thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() &&
         line[name + 2] == 'S';
}
#else
using ThreadMark = std::chrono::steady_clock::time_point;
ThreadMark MarkThisThread() { return std::chrono::steady_clock::now(); }
bool ThreadAsleep(ThreadMark since) {
  return std::chrono::steady_clock::now() - since > 100ms;
}
#endif

// OnDestroy on a thread of the program's waits for every callback that
// runs, also one that is itself inside OnDestroy (waiting there for the
// other loop thread) when the program's call comes: once the program's
// call returns, no callback of the maker runs any more.
TEST(WaitReadableMaker, OnDestroyWaitsForACallbackThatIsInsideOnDestroy) {
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(acceptor.SetThreads(2)));
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  Fd peerA = RawConnect(acceptor.Port());
  SocketPtr socketA(acceptor.Listen());
  Fd peerB = RawConnect(acceptor.Port());
  SocketPtr socketB(acceptor.Listen());
  std::atomic<bool> inA{false}, inB{false}, programCalling{false};
  std::atomic<bool> programReturned{false}, aReturned{false};
  ThreadMark program{}, callbackA{};
  ASSERT_TRUE(Succeeded(socketA->WaitReadableAsync(1, [&](QZSockError) {
    WaitFor([&] { return inB.load(); }, kBound);
    callbackA = MarkThisThread();
    inA.store(true);
    acceptor.OnDestroy();  // waits for callback B on the other loop thread
    // Still inside this callback: the program's OnDestroy has not returned.
    WaitFor([&] { return programReturned.load(); }, 500ms);
    aReturned.store(true);
  })));
  ASSERT_TRUE(Succeeded(socketB->WaitReadableAsync(1, [&](QZSockError) {
    inB.store(true);
    WaitFor([&] { return inA.load(); }, kBound);
    // Callback A and the program both wait inside OnDestroy before this
    // callback returns: neither sleeps anywhere else once it is calling.
    WaitFor([&] { return programCalling.load(); }, kBound);
    WaitFor([&] { return ThreadAsleep(callbackA) && ThreadAsleep(program); },
            kBound);
  })));
  SendAll(peerA.get(), Bytes{1});
  SendAll(peerB.get(), Bytes{2});
  ASSERT_TRUE(WaitFor([&] { return inA.load(); }, kBound));
  program = MarkThisThread();
  programCalling.store(true);
  acceptor.OnDestroy();
  const bool callbackDone = aReturned.load();
  programReturned.store(true);
  EXPECT_TRUE(callbackDone) << "OnDestroy returned while a callback ran";
}

TEST(WaitReadableMaker, ShutdownAllWakesBlockedReadersWhileOthersDelete) {
  constexpr int kReaders = 16;
  constexpr int kDeleted = 16;
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  std::vector<Fd> peers;
  std::vector<SocketPtr> readers;
  std::vector<SocketPtr> doomed;
  for (int i = 0; i < kReaders + kDeleted; ++i) {
    peers.push_back(RawConnect(acceptor.Port()));
    (i < kReaders ? readers : doomed).emplace_back(acceptor.Listen());
  }
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (SocketPtr& reader : readers) {
    threads.emplace_back([&woken, &reader] {
      std::int32_t value = 0;
      if (reader->ReadInt32(value).Reason() == QZSockReason::Canceled) ++woken;
    });
  }
  std::thread deleter([&doomed] {
    for (SocketPtr& sock : doomed) sock.reset();
  });
  // Readers that have not reached their read yet fail at once instead.
  ASSERT_TRUE(Succeeded(acceptor.ShutdownAll()));
  deleter.join();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(woken.load(), kReaders);
}

// A thread-per-client server's client threads Close and delete their own
// sockets while the main thread calls ShutdownAll: no descriptor closes
// under ShutdownAll (ThreadSanitizer sees the race), and no connection
// opened meanwhile on a reused descriptor is shut down.
TEST(WaitReadableMaker, ShutdownAllBesideClientsThatCloseTheirSockets) {
  constexpr int kClients = 16;
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  qz::net::VELMORAcceptor other;  // its sockets may reuse the descriptors
  ASSERT_TRUE(Succeeded(other.OnCreate("127.0.0.1", 0)));
  std::vector<Fd> peers;
  std::vector<SocketPtr> clients;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(RawConnect(acceptor.Port()));
    clients.emplace_back(acceptor.Listen());
    ASSERT_TRUE(clients.back());
  }
  std::atomic<bool> go{false};
  std::vector<Fd> newPeers(kClients);
  std::vector<SocketPtr> fresh(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      clients[i]->Close();
      clients[i].reset();
      newPeers[i] = RawConnect(other.Port());
      fresh[i].reset(other.Listen());
    });
  }
  go.store(true);
  ASSERT_TRUE(Succeeded(acceptor.ShutdownAll()));
  for (std::thread& thread : threads) thread.join();
  // Which peer each fresh socket belongs to is up to the system: every
  // peer sends before any socket reads.
  for (const Fd& peer : newPeers) SendAll(peer.get(), Bytes{0, 0, 0, 7});
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(fresh[i]);
    ASSERT_TRUE(Succeeded(fresh[i]->SetTimeout(kBound)));
    std::int32_t value = 0;
    ASSERT_TRUE(Succeeded(fresh[i]->ReadInt32(value))) << "connection " << i;
    EXPECT_EQ(value, 7);
  }
}

TEST(WaitReadableMaker, AConnectorsSocketWaitsOnTheConnectorsLoop) {
  RawListener server;
  qz::net::VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetThreads(3)));
  ASSERT_TRUE(Succeeded(connector.OnCreate("127.0.0.1", server.port())));
  SocketPtr client(connector.Connect());  // a blocking connect starts no loop
  ASSERT_TRUE(client);
  Fd peer = server.Accept();
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(Succeeded(client->WaitReadableAsync(
      2, [&ran](QZSockError) { ran.set_value(std::this_thread::get_id()); })));
  SendAll(peer.get(), Bytes{1, 2});
  std::future<std::thread::id> done = ran.get_future();
  ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_EQ(client->ReadUInt16(), 0x0102);
}

TEST(WaitReadableMaker, SetThreadsTakesOneToSixtyFour) {
  qz::net::VELMORAcceptor acceptor;
  qz::net::VELMORConnector connector;
  const struct {
    unsigned count;
    bool valid;
  } cases[] = {{0, false}, {1, true}, {64, true}, {65, false}, {~0u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(acceptor.SetThreads(c.count) == QZSockOk, c.valid);
    EXPECT_EQ(connector.SetThreads(c.count) == QZSockOk, c.valid);
  }
}

// A callback-form call after OnDestroy, made from a thread that did not
// exist before (which may reuse the id of the ended loop thread), is
// called at once, as documented.
TEST(WaitReadableMaker, ACallAfterOnDestroyFromAFreshThreadIsCalled) {
  for (int round = 0; round < 5; ++round) {
    qz::net::VELMORAcceptor acceptor;
    ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
    std::promise<void> served;
    acceptor.ListenAsync([&served](VELMORSocket* sock, QZSockError) {
      delete sock;
      served.set_value();
    });
    Fd client = RawConnect(acceptor.Port());
    ASSERT_EQ(served.get_future().wait_for(kBound), std::future_status::ready);
    acceptor.OnDestroy();
    bool called = false;
    std::thread fresh([&] {
      acceptor.ListenAsync([&called](VELMORSocket* sock, QZSockError) {
        called = true;
        delete sock;
      });
    });
    fresh.join();
    EXPECT_TRUE(called) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor_test
