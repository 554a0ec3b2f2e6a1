// When the system cannot start a thread, every form that needs one reports
// the failure to its caller (callback, future or result): no
// std::terminate, no callback lost, and the next call tries again. A child
// process drops to an unprivileged user whose thread limit is reached.
// velmor-linux-only: needs fork, setuid and RLIMIT_NPROC

#include <velmor/velmor.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using velmor_test::DescribeWaitStatus;
using velmor_test::RunInChild;

constexpr int kSkipped = 77;

// In the (single-threaded) child: no further thread can start.
bool ForbidThreads() {
  const rlimit one{1, 1};
  if (setrlimit(RLIMIT_NPROC, &one) != 0) return false;
  if (getuid() == 0 && setuid(65534) != 0) return false;
  try {
    std::thread([] {}).join();
    return false;  // the limit does not hold here
  } catch (const std::system_error&) {
    return true;
  }
}

// Calls `start` with a callback and checks that the callback ran once,
// with a failure, before the call returned (there is no thread to run it).
template <typename Start>
bool ReportsAtOnce(Start start) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  start([calls, failed](VELMORSocket* socket, QZSockError result) {
    *failed = socket == nullptr && result != QZSockOk;
    ++*calls;
    delete socket;
  });
  return *calls == 1 && *failed;
}

TEST(ThreadFailure, EveryFormReportsItAndNothingTerminates) {
  const int status = RunInChild([] {
    VELMORAcceptor acceptor;
    if (acceptor.OnCreate("127.0.0.1", 0) != QZSockOk) return 1;
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", acceptor.Port());
    if (!ForbidThreads()) return kSkipped;

    if (!ReportsAtOnce([&](qz::net::SocketCallback cb) {
          acceptor.ListenAsync(std::move(cb));
        })) {
      return 2;
    }
    if (!ReportsAtOnce([&](qz::net::SocketCallback cb) {
          connector.ConnectAsync(std::move(cb));
        })) {
      return 3;
    }
    std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
    try {
      delete accepted.get();
      return 4;
    } catch (const QZSockError&) {
    }
    if (connector.ConnectAsync().get() != nullptr) return 5;
    // A name needs a lookup thread; a numeric target needs none.
    connector.OnCreate("localhost", acceptor.Port());
    QZSockError result(QZSockOk);
    std::unique_ptr<VELMORSocket> named(connector.Connect(result));
    if (named || result == QZSockOk) return 6;
    connector.OnCreate("127.0.0.1", acceptor.Port());
    std::unique_ptr<VELMORSocket> numeric(connector.Connect());
    if (!numeric) return 7;
    acceptor.OnDestroy();
    connector.OnDestroy();
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "the thread limit cannot be imposed here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << DescribeWaitStatus(status);
}

}  // namespace
