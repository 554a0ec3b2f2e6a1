// Copies of a facade share one implementation object; the last copy to go
// deletes it, exactly once, from any thread. A facade leaves no thread and
// no descriptor behind.
// velmor-test-labels: threads

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using namespace velmor_test;

// A negative descriptor means the connect failed; a successful one is closed when the temporary Fd
// goes.
bool Refuses(std::uint16_t port) { return RawConnect(port).get() < 0; }

// Connects a raw client and takes it with `acceptor`'s blocking Listen.
bool AcceptsOn(VELMORAcceptor& acceptor, std::uint16_t port) {
  // The client connects before Listen is called, so the blocking Listen finds it queued and
  // returns.
  Fd peer = RawConnect(port);
  if (peer.get() < 0) return false;
  SocketPtr socket(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  // The byte must reach this raw peer, which shows the accepted socket is connected to it.
  if (!socket || socket->WriteUInt8(0x33) != QZSockOk) return false;
  return RecvExactly(peer.get(), 1) == Bytes{0x33};
}

// A failed OnCreate is recorded by the EXPECT, but the port is still returned and later checks
// then fail on it.
std::uint16_t ListeningOn(VELMORAcceptor& acceptor) {
  const std::uint16_t port = FreePort();
  EXPECT_FALSE(acceptor.OnCreate(port) != QZSockOk);
  return port;
}

TEST(AcceptorCopies, ShareOneListenerUntilTheLastCopyGoes) {
  auto original = std::make_unique<VELMORAcceptor>();
  const std::uint16_t port = ListeningOn(*original);
  {
    VELMORAcceptor copy(*original);
    EXPECT_TRUE(AcceptsOn(copy, port));
    // The copy outlives the original, so the shared listener must stay open.
    original.reset();
    EXPECT_TRUE(AcceptsOn(copy, port)) << "the copy lost the listener";
  }
  EXPECT_TRUE(Refuses(port)) << "the last copy did not release the listener";
}

TEST(AcceptorCopies, AssignmentDropsTheTargetsOwnListener) {
  VELMORAcceptor source;
  const std::uint16_t sourcePort = ListeningOn(source);
  {
    VELMORAcceptor target;
    const std::uint16_t targetPort = ListeningOn(target);
    // The target was the only holder of its own listener, so the assignment closes it.
    target = source;
    EXPECT_TRUE(Refuses(targetPort));
    EXPECT_TRUE(AcceptsOn(target, sourcePort));

    VELMORAcceptor& same = target;
    // Self-assignment through a reference must not drop the shared listener.
    target = same;
    EXPECT_TRUE(AcceptsOn(target, sourcePort));
  }
  // Destroying the target copy must leave source's listener open.
  EXPECT_TRUE(AcceptsOn(source, sourcePort));
}

TEST(AcceptorCopies, AssignmentKeepsAListenerThatAnotherCopyHolds) {
  VELMORAcceptor source;
  const std::uint16_t sourcePort = ListeningOn(source);
  VELMORAcceptor target;
  const std::uint16_t targetPort = ListeningOn(target);
  // A second holder keeps the target's listener alive across the assignment.
  VELMORAcceptor keeper(target);

  target = source;
  EXPECT_TRUE(AcceptsOn(keeper, targetPort));
  EXPECT_TRUE(AcceptsOn(target, sourcePort));
}

TEST(AcceptorCopies, CopiesMadeAndDroppedOnManyThreadsDeleteOnce) {
  auto root = std::make_unique<VELMORAcceptor>();
  const std::uint16_t port = ListeningOn(*root);
  // Four threads make and drop 50 rounds of three copies each; a shared count that deleted early
  // or twice would crash or break the later accept.
  WithinTimeout(
      "copying on four threads",
      [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
              VELMORAcceptor copy(*root);
              VELMORAcceptor assigned;
              assigned = copy;
              VELMORAcceptor second(assigned);
            }
          });
        }
        for (std::thread& thread : threads) thread.join();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(AcceptsOn(*root, port));
  root.reset();
  EXPECT_TRUE(Refuses(port));
}

TEST(ConnectorCopies, ShareTheTargetAndTheEventLoop) {
  RawListener listener;
  VELMORConnector first;
  ASSERT_FALSE(first.OnCreate("127.0.0.1", listener.port()) != QZSockOk);
  VELMORConnector second(first);
  SocketPtr socket(WithinTimeout("Connect", [&] { return second.Connect(); }));
  EXPECT_TRUE(socket);
  socket.reset();

  // The target is shared, so the change through first makes second's Connect fail; an .invalid
  // name does not resolve.
  first.OnCreate("no..such..host.invalid", 80);
  EXPECT_EQ(WithinTimeout("Connect", [&] { return second.Connect(); }),
            nullptr);

  VELMORConnector third;
  third = second;
  EXPECT_FALSE(WithinTimeout("OnDestroy", [&] { return third.OnDestroy(); }) !=
               QZSockOk);
  CallbackLog log;
  // The count is checked without waiting, so the callback must already have run inside the call
  // once the loop has stopped.
  first.ConnectAsync(log.Make());
  ASSERT_EQ(log.Count(), 1u) << "the loop that a copy stopped still runs";
  EXPECT_EQ(log.Deliveries().front().result.Code(), QZSockAsioError.code);
}

// Each facade is used up to its loop thread, then destroyed.
TEST(FacadeLifetime, LeavesNoThreadOrDescriptorBehind) {
  RawListener listener;
  // ThreadSanitizer starts a thread of its own with the first thread; let
  // that happen before the count.
  std::thread([] {}).join();
  const std::size_t threads = Threads();
  const std::size_t descriptors = OpenDescriptors();
  {
    VELMORAcceptor acceptor;
    VELMORConnector connector;
    CallbackLog log;
    ListeningOn(acceptor);
    acceptor.ListenAsync(log.Make());
    connector.OnCreate("127.0.0.1", listener.port());
    connector.ConnectAsync(log.Make());
    // Nothing connects to the acceptor's port, so this first callback is the connector's.
    ASSERT_TRUE(log.WaitForCount(1));
    Fd peer = listener.Accept();
  }
  // Threads are polled while they exit; descriptors are compared once afterwards.
  EXPECT_TRUE(WaitFor([&] { return Threads() <= threads; }))
      << Threads() << " threads, " << threads << " before";
  EXPECT_LE(OpenDescriptors(), descriptors);
}

}  // namespace
