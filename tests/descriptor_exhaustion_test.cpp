// A process out of descriptors (RLIMIT_NOFILE lowered to the lowest free
// one, so every new descriptor fails with EMFILE): every form of connecting
// and accepting reports the failure as a result (reason Other, the
// system's number) and none throws anything else or ends the process. An
// accept loop that re-arms on every failure does not spin while a pending
// connection cannot be accepted, and accepts it once descriptors are back.
// Each case runs in a child process, since it takes the whole process's
// descriptors away.
// velmor-linux-only: lowers RLIMIT_NOFILE, which Windows does not have
// velmor-test-labels: threads

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::SocketCallback;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

// The child's exit codes.
enum Outcome : int {
  kPassed = 0,
  kWrongResult = 1,
  kThrewOther = 2,
  kNoCall = 3
};

// Takes every further descriptor away until it goes.
class NoDescriptors {
 public:
  NoDescriptors() {
    const int lowestFree = dup(0);
    close(lowestFree);
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit exhausted = saved_;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &exhausted);
  }
  ~NoDescriptors() { Restore(); }
  void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Whether `result` reports the shortage as documented.
int Check(const char* form, const QZSockError& result) {
  if (result.Reason() == QZSockReason::Other && result.SystemCode() == EMFILE) {
    return kPassed;
  }
  std::fprintf(stderr, "%s: %s (system code %d)\n", form, result.what(),
               result.SystemCode());
  return kWrongResult;
}

// A callback's outcome, awaited with a bound.
struct Delivered {
  std::promise<QZSockError> result;
  SocketCallback Callback() {
    return [this](VELMORSocket* socket, QZSockError error) {
      delete socket;
      result.set_value(error);
    };
  }
  int Check(const char* form) {
    std::future<QZSockError> outcome = result.get_future();
    if (outcome.wait_for(10s) != std::future_status::ready) return kNoCall;
    return ::Check(form, outcome.get());
  }
};

// A connector that has not opened a socket yet: its first one also needs
// descriptors for the network library's own machinery.
int ConnectForm(const std::function<int(VELMORConnector&)>& form) {
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", 9);
  NoDescriptors exhausted;
  try {
    return form(connector);
  } catch (...) {
    return kThrewOther;
  }
}

// An acceptor with a client waiting in its queue that cannot be accepted.
int ListenForm(const std::function<int(VELMORAcceptor&)>& form) {
  VELMORAcceptor acceptor;
  if (acceptor.OnCreate("127.0.0.1", 0) != QZSockOk) return kWrongResult;
  Fd client = RawConnect(acceptor.Port());
  acceptor.SetTimeout(10s);
  NoDescriptors exhausted;
  try {
    return form(acceptor);
  } catch (const QZSockError& failure) {
    return Check("Listen", failure);
  } catch (...) {
    return kThrewOther;
  }
}

struct Case {
  const char* name;
  std::function<int()> body;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"Connect",
     [] {
       return ConnectForm([](VELMORConnector& connector) {
         SocketPtr socket(connector.Connect());
         return socket ? kWrongResult : kPassed;
       });
     }},
    {"ConnectWithResult",
     [] {
       return ConnectForm([](VELMORConnector& connector) {
         QZSockError result(QZSockOk);
         SocketPtr socket(connector.Connect(result));
         return socket ? kWrongResult : Check("Connect(result)", result);
       });
     }},
    {"ConnectFuture",
     [] {
       return ConnectForm([](VELMORConnector& connector) {
         SocketPtr socket(connector.ConnectAsync().get());
         return socket ? kWrongResult : kPassed;
       });
     }},
    {"ConnectCallback",
     [] {
       return ConnectForm([](VELMORConnector& connector) {
         Delivered delivered;
         connector.ConnectAsync(delivered.Callback());
         return delivered.Check("ConnectAsync(callback)");
       });
     }},
    {"AcceptorOnCreate",
     [] {
       // A fresh acceptor's first socket also sets up the network library's
       // machinery: the failure still names the step and the system's number.
       VELMORAcceptor acceptor;
       NoDescriptors exhausted;
       const QZSockError result = acceptor.OnCreate("127.0.0.1", 0);
       if (std::string(result.what()).rfind("open: ", 0) != 0) {
         std::fprintf(stderr, "OnCreate: %s\n", result.what());
         return static_cast<int>(kWrongResult);
       }
       return Check("OnCreate", result);
     }},
    {"Listen",
     [] {
       return ListenForm([](VELMORAcceptor& acceptor) {
         SocketPtr socket(acceptor.Listen());
         return kWrongResult;
       });
     }},
    {"ListenFuture",
     [] {
       return ListenForm([](VELMORAcceptor& acceptor) {
         SocketPtr socket(acceptor.ListenAsync().get());
         return kWrongResult;
       });
     }},
    {"ListenCallback",
     [] {
       return ListenForm([](VELMORAcceptor& acceptor) {
         Delivered delivered;
         acceptor.ListenAsync(delivered.Callback());
         return delivered.Check("ListenAsync(callback)");
       });
     }},
};

class DescriptorExhaustion : public testing::TestWithParam<Case> {};

TEST_P(DescriptorExhaustion, EveryFormReportsTheShortage) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks an exception's type through a pipe of
  // its own, which it cannot open while no descriptor is left.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const int status = RunInChild(GetParam().body);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed)
      << DescribeWaitStatus(status);
}

INSTANTIATE_TEST_SUITE_P(Forms, DescriptorExhaustion, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The accept loop of an asynchronous server, which re-arms after every
// failure. While the connection in the queue cannot be accepted, each
// attempt fails, but the attempts come at a bounded rate rather than as
// fast as the loop can go; with descriptors back, the next one accepts it.
int RearmingAcceptLoop() {
  struct Loop {
    VELMORAcceptor acceptor;
    std::atomic<int> failures{0};
    std::atomic<int> shortages{0};
    std::atomic<bool> accepted{false};

    void Arm() {
      acceptor.ListenAsync([this](VELMORSocket* socket, QZSockError error) {
        if (socket != nullptr) {
          delete socket;
          accepted.store(true);
          return;
        }
        ++failures;
        if (error.SystemCode() == EMFILE) ++shortages;
        Arm();
      });
    }
  } loop;
  if (loop.acceptor.OnCreate("127.0.0.1", 0) != QZSockOk) return kWrongResult;
  Fd client = RawConnect(loop.acceptor.Port());
  NoDescriptors exhausted;
  loop.Arm();
  if (!WaitFor([&] { return loop.failures.load() >= 2; })) return kNoCall;
  // A rate, so a span of time: a loop that spins fails thousands of times
  // in it, one that waits before each attempt a handful.
  const int before = loop.failures.load();
  std::this_thread::sleep_for(500ms);
  const int during = loop.failures.load() - before;
  exhausted.Restore();
  const bool recovered = WaitFor([&] { return loop.accepted.load(); });
  loop.acceptor.OnDestroy();
  std::fprintf(stderr, "%d failed accepts in 500 ms, %d of them EMFILE\n",
               during, loop.shortages.load());
  if (during > 100 || loop.shortages.load() != loop.failures.load()) {
    return kWrongResult;
  }
  return recovered ? kPassed : kNoCall;
}

TEST(DescriptorExhaustionLoop, RearmingAcceptLoopWaitsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const int status = RunInChild(RearmingAcceptLoop);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed)
      << DescribeWaitStatus(status);
}

}  // namespace
