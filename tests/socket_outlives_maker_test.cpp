// A socket outlives the acceptor or connector that made it: once every copy
// of its maker is destroyed, every operation, Shutdown, Close and delete
// still work. Each way of obtaining a socket is covered (blocking, future
// and callback forms on both sides); AddressSanitizer runs these too.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

// A socket with a raw peer, whose maker is already gone.
struct Orphan {
  // Holds the socket once a maker hands over its raw pointer; reset() with no argument deletes it,
  // which DeleteAloneClosesTheStream relies on to end the peer's stream.
  SocketPtr socket;
  Fd peer;
};

// Takes a socket from a future or a callback within a bound.
VELMORSocket* Await(std::future<VELMORSocket*>& pending) {
  // The 10 s bound turns a socket that never arrives into one recorded failure and a null result,
  // which the test's ASSERT_TRUE(orphan.socket) stops on, instead of hanging the run.
  if (pending.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no socket within 10 s";
    return nullptr;
  }
  return pending.get();
}

// A callback that hands its socket over through a future.
std::pair<qz::net::SocketCallback, std::future<VELMORSocket*>> Handoff() {
  // The promise sits behind a shared_ptr because a std::promise is move-only: capturing the
  // shared_ptr keeps the lambda copyable. The error argument is ignored, so the test judges the
  // outcome only by the pointer handed over.
  auto promise = std::make_shared<std::promise<VELMORSocket*>>();
  std::future<VELMORSocket*> future = promise->get_future();
  return {
      [promise](VELMORSocket* sock, QZSockError) { promise->set_value(sock); },
      std::move(future)};
}

using Maker = std::function<Orphan()>;

// Opens an acceptor on a free port, copies it, and lets `take` obtain a socket through the copy.
// On return, both the copy (a local) and the original (owned by the unique_ptr) are destroyed, so
// the socket in the Orphan has outlived every copy of its maker.
Orphan FromAcceptor(
    const std::function<VELMORSocket*(VELMORAcceptor&, std::uint16_t)>& take) {
  Orphan orphan;
  auto acceptor = std::make_unique<VELMORAcceptor>();
  const std::uint16_t port = FreePort();
  EXPECT_FALSE(acceptor->OnCreate(port) != QZSockOk);
  VELMORAcceptor copy(*acceptor);  // every copy goes before the socket
  orphan.socket.reset(take(copy, port));
  return orphan;
}

// The acceptor's three forms; the raw peer connects while the form waits.
Orphan AcceptedByListen() {
  Fd peer;
  Orphan orphan = FromAcceptor([&](VELMORAcceptor& a, std::uint16_t port) {
    // Listen blocks until a connection arrives, so the raw connect has to run on a second thread.
    // The join comes before returning so that `peer` is written only while the lambda's references
    // are still valid.
    std::thread connect([&] { peer = RawConnect(port); });
    VELMORSocket* sock = a.Listen();
    connect.join();
    return sock;
  });
  orphan.peer = std::move(peer);
  return orphan;
}

Orphan AcceptedByFuture() {
  Fd peer;
  Orphan orphan = FromAcceptor([&](VELMORAcceptor& a, std::uint16_t port) {
    // The accept is already pending before the raw peer connects, so this thread can connect first
    // and then wait on the future with no thread of its own.
    std::future<VELMORSocket*> pending = a.ListenAsync();
    peer = RawConnect(port);
    return Await(pending);
  });
  orphan.peer = std::move(peer);
  return orphan;
}

Orphan AcceptedByCallback() {
  Fd peer;
  Orphan orphan = FromAcceptor([&](VELMORAcceptor& a, std::uint16_t port) {
    auto [callback, pending] = Handoff();
    a.ListenAsync(callback);
    peer = RawConnect(port);
    return Await(pending);
  });
  orphan.peer = std::move(peer);
  return orphan;
}

// The connector and its copy are destroyed at the end of the inner scope, before the peer is
// accepted. The completed connection waits on the listener, which lives for the whole function.
Orphan FromConnector(
    const std::function<VELMORSocket*(VELMORConnector&)>& take) {
  RawListener listener;
  Orphan orphan;
  {
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", listener.port());
    VELMORConnector copy(connector);
    orphan.socket.reset(take(copy));
  }
  orphan.peer = listener.Accept();
  return orphan;
}

Orphan ConnectedByConnect() {
  return FromConnector([](VELMORConnector& c) { return c.Connect(); });
}

Orphan ConnectedByFuture() {
  return FromConnector([](VELMORConnector& c) {
    std::future<VELMORSocket*> pending = c.ConnectAsync();
    return Await(pending);
  });
}

Orphan ConnectedByCallback() {
  return FromConnector([](VELMORConnector& c) {
    auto [callback, pending] = Handoff();
    c.ConnectAsync(callback);
    return Await(pending);
  });
}

struct MakerCase {
  std::string name;
  Maker make;
};

void PrintTo(const MakerCase& c, std::ostream* os) { *os << c.name; }

class OutlivesItsMaker : public testing::TestWithParam<MakerCase> {};

TEST_P(OutlivesItsMaker, EveryOperationStillWorks) {
  Orphan orphan = GetParam().make();
  ASSERT_TRUE(orphan.socket);
  ASSERT_GE(orphan.peer.get(), 0);
  VELMORSocket& sock = *orphan.socket;
  const int peer = orphan.peer.get();

  EXPECT_EQ(sock.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(sock.PeerPort(), LocalPortOf(peer));
  // The two ends name each other crosswise: the socket's local port is the port the raw peer is
  // connected to, and its peer port is the peer's own local port.
  EXPECT_EQ(sock.LocalPort(), RemotePortOf(peer));

  EXPECT_FALSE(sock.WriteInt32(-2) != QZSockOk);
  EXPECT_FALSE(sock.WriteString("abc") != QZSockOk);
  // -2 as a 4-byte big-endian int (ff ff ff fe), then "abc" framed by an 8-byte length: 4 + 8 + 3
  // = 15 bytes.
  EXPECT_EQ(Hex(RecvExactly(peer, 15)),
            "ff ff ff fe 00 00 00 00 00 00 00 03 61 62 63");

  Bytes wire = BigEndianBytes(7, 8);
  Append(wire, FramedText("reply"));
  SendAll(peer, wire);
  EXPECT_EQ(sock.ReadUInt64(), 7u);
  EXPECT_EQ(sock.ReadString(), "reply");

  // The time-out is set back to zero before the blocking read below; otherwise that read would end
  // after 50 ms, before the 100 ms check and before Shutdown.
  EXPECT_FALSE(sock.SetTimeout(50ms) != QZSockOk);
  std::int16_t value = 0;
  EXPECT_EQ(sock.ReadInt16(value).Reason(), QZSockReason::TimedOut);
  EXPECT_FALSE(sock.SetTimeout(0ms) != QZSockOk);

  // With a 256-byte write buffer, the two bytes are held until Flush, and only then does the peer
  // receive 01 02. The UInt8 written next stays buffered until Shutdown.
  EXPECT_FALSE(sock.SetWriteBuffer(256) != QZSockOk);
  EXPECT_FALSE(sock.WriteUInt16(0x0102) != QZSockOk);
  EXPECT_FALSE(sock.Flush() != QZSockOk);
  EXPECT_EQ(Hex(RecvExactly(peer, 2)), "01 02");
  EXPECT_FALSE(sock.WriteUInt8(9) != QZSockOk);

  // Shutdown from another thread wakes a read blocked on the orphan.
  auto blocked = std::async(std::launch::async, [&sock] {
    std::int32_t never = 0;
    return sock.ReadInt32(never);
  });
  // The read must still be waiting after 100 ms, which shows that Shutdown is what ends it.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(sock.Shutdown() != QZSockOk);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked.get() == QZSockOk);

  // ended must be true: the stream ended in order, not by a reset or the 10 s limit.
  const Drained drained = DrainUntilEnd(peer);
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(Hex(drained.bytes), "09") << "the buffered byte went out first";
  EXPECT_FALSE(sock.Close() != QZSockOk);
  orphan.socket.reset();
}

// No Shutdown or Close is called here: deleting the socket alone must push out the 4 bytes held in
// its 64-byte write buffer and then end the stream.
TEST_P(OutlivesItsMaker, DeleteAloneClosesTheStream) {
  Orphan orphan = GetParam().make();
  ASSERT_TRUE(orphan.socket);
  EXPECT_FALSE(orphan.socket->SetWriteBuffer(64) != QZSockOk);
  EXPECT_FALSE(orphan.socket->WriteInt32(5) != QZSockOk);
  orphan.socket.reset();
  const Drained drained = DrainUntilEnd(orphan.peer.get());
  EXPECT_TRUE(drained.ended);
  EXPECT_EQ(Hex(drained.bytes), "00 00 00 05");
}

INSTANTIATE_TEST_SUITE_P(
    EachForm, OutlivesItsMaker,
    testing::Values(MakerCase{"Listen", AcceptedByListen},
                    MakerCase{"ListenAsyncFuture", AcceptedByFuture},
                    MakerCase{"ListenAsyncCallback", AcceptedByCallback},
                    MakerCase{"Connect", ConnectedByConnect},
                    MakerCase{"ConnectAsyncFuture", ConnectedByFuture},
                    MakerCase{"ConnectAsyncCallback", ConnectedByCallback}),
    [](const testing::TestParamInfo<MakerCase>& info) {
      return info.param.name;
    });

}  // namespace
