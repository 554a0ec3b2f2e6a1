// A name server that never answers: the connector's time-out covers the
// lookup, OnDestroy ends a Connect waiting for it, and destroying the
// connector abandons the lookup instead of waiting the resolver's seconds.
// The silent name server is a UDP socket of the test's own on 127.0.0.9,
// made the system's resolver in a private mount namespace of a child.
// Without that socket the name server cannot be reached at all: the lookup
// fails at once with reason LookupUnavailable, not HostNotFound.
// velmor-linux-only: needs fork, a mount namespace and the glibc resolver
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netdb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using velmor_test::CallbackLog;
using velmor_test::DescribeWaitStatus;
using velmor_test::Fd;
using velmor_test::RunInChild;
using Clock = std::chrono::steady_clock;

constexpr int kSkipped = 77;
constexpr auto kBound = 500ms;
const char* const kName = "silent-name-server.test";

// In the calling (child) process: resolv.conf names 127.0.0.9, and only
// files and that name server answer lookups. False when the system does
// not allow it.
// Bind-mounts a file of the test's own with `text` over `target`.
bool MountText(const char* text, const char* target) {
  char path[] = "/tmp/velmor-resolv-XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) return false;
  const ssize_t size = static_cast<ssize_t>(std::strlen(text));
  const bool written = write(file, text, size) == size;
  close(file);
  const bool mounted =
      written && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
  unlink(path);
  return mounted;
}

bool UseNameServerOn127_0_0_9() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  return MountText("nameserver 127.0.0.9\noptions timeout:5 attempts:2\n",
                   "/etc/resolv.conf") &&
         MountText("hosts: files dns\n", "/etc/nsswitch.conf");
}

// Also makes 127.0.0.9 a name server that receives queries and never
// answers, through `server`.
bool SilenceTheResolver(Fd& server) {
  if (!UseNameServerOn127_0_0_9()) return false;
  server.Reset(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = inet_addr("127.0.0.9");
  return bind(server.get(), reinterpret_cast<sockaddr*>(&address),
              sizeof address) == 0;
}

bool QueryArrived(const Fd& server) {
  char packet[512];
  return recv(server.get(), packet, sizeof packet, MSG_DONTWAIT) > 0;
}

// Runs `body` in a child whose resolver is silenced; 0 passes, kSkipped
// skips, anything else fails with the step that the child names.
void RunSilenced(const std::function<int(const Fd&)>& body) {
  const int status = RunInChild([&] {
    Fd server;
    if (!SilenceTheResolver(server)) return kSkipped;
    return body(server);
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "no private mount namespace or silent name server here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << DescribeWaitStatus(status);
}

TEST(SilentNameServer, TimeOutCoversTheLookup) {
  RunSilenced([](const Fd& server) {
    VELMORConnector connector;
    connector.OnCreate(kName, 80);
    connector.SetTimeout(200ms);
    const auto start = Clock::now();
    QZSockError result(QZSockOk);
    std::unique_ptr<VELMORSocket> sock(connector.Connect(result));
    const auto took = Clock::now() - start;
    if (!QueryArrived(server)) return kSkipped;
    if (sock) return 1;
    if (result.Reason() != QZSockReason::TimedOut) return 2;
    if (took < 190ms || took > 200ms + kBound) return 3;
    return 0;
  });
}

TEST(SilentNameServer, OnDestroyEndsEveryCallWaitingForTheLookup) {
  RunSilenced([](const Fd& server) {
    VELMORConnector connector;
    connector.OnCreate(kName, 80);
    CallbackLog log;
    QZSockError blockingResult(QZSockOk);
    std::future<VELMORSocket*> blocking = std::async(
        std::launch::async, [&] { return connector.Connect(blockingResult); });
    std::future<VELMORSocket*> future = connector.ConnectAsync();
    connector.ConnectAsync(log.Make());
    std::this_thread::sleep_for(200ms);
    if (!QueryArrived(server)) return kSkipped;

    const auto start = Clock::now();
    connector.OnDestroy();
    if (blocking.wait_for(kBound) != std::future_status::ready) return 1;
    if (future.wait_for(kBound) != std::future_status::ready) return 2;
    if (Clock::now() - start > kBound) return 3;
    if (blocking.get() != nullptr || future.get() != nullptr) return 4;
    if (blockingResult.Reason() != QZSockReason::Canceled) return 5;
    // The pending callback was released, not called.
    if (log.Count() != 0 || log.CallbacksHeld()) return 6;
    return 0;
  });
}

TEST(SilentNameServer, DestroyingTheConnectorReturnsAtOnce) {
  RunSilenced([](const Fd& server) {
    std::future<VELMORSocket*> future;
    auto connector = std::make_unique<VELMORConnector>();
    connector->OnCreate(kName, 80);
    future = connector->ConnectAsync();
    std::this_thread::sleep_for(200ms);
    if (!QueryArrived(server)) return kSkipped;
    const auto start = Clock::now();
    connector.reset();
    if (Clock::now() - start > 100ms + 50ms) return 1;
    if (future.wait_for(kBound) != std::future_status::ready) return 2;
    if (future.get() != nullptr) return 3;
    return 0;
  });
}

// Nothing listens on 127.0.0.9:53, so the query is refused at once: the
// name may well exist, and a retry may find it.
TEST(UnreachableNameServer, LookupIsUnavailableNotNotFound) {
  const int status = RunInChild([] {
    if (!UseNameServerOn127_0_0_9()) return kSkipped;
    VELMORConnector connector;
    connector.OnCreate(kName, 80);
    connector.SetTimeout(10s);
    QZSockError result(QZSockOk);
    std::unique_ptr<VELMORSocket> sock(connector.Connect(result));
    if (sock) return 1;
    if (result.Reason() != QZSockReason::LookupUnavailable) return 2;
    if (result.SystemCode() != EAI_AGAIN) return 3;
    const std::string prefix = std::string("resolve ") + kName + ":80: ";
    if (std::string(result.what()).rfind(prefix, 0) != 0) return 4;
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << DescribeWaitStatus(status);
}

}  // namespace
