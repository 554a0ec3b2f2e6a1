// When the system lets an acceptor's event loop start only some of the
// threads that SetThreads asked for, the loop runs with those, and its
// sockets' waits are served like its accepts instead of being refused
// while it runs. A child process drops to an unprivileged user whose
// thread limit leaves room for two loop threads.
// velmor-linux-only: needs fork, setuid and RLIMIT_NPROC

#include <velmor/velmor.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORSocket;
using velmor_test::DescribeWaitStatus;
using velmor_test::Fd;
using velmor_test::RawConnect;
using velmor_test::RunInChild;
using velmor_test::WaitFor;

constexpr int kSkipped = 77;
constexpr uid_t kNobody = 65534;

// Threads and processes that `uid` runs now, which its limit counts too.
int TasksOf(uid_t uid) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    long owner = -1;
    int threads = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream(line.substr(4)) >> owner;
      }
      if (line.rfind("Threads:", 0) == 0) {
        std::istringstream(line.substr(8)) >> threads;
      }
    }
    if (owner == static_cast<long>(uid)) count += threads;
  }
  closedir(proc);
  return count;
}

// Whether `count` threads can run at once beside this one.
bool CanRunThreads(int count) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> threads;
  bool started = true;
  try {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([released] { released.wait(); });
    }
  } catch (const std::system_error&) {
    started = false;
  }
  release.set_value();
  for (std::thread& thread : threads) thread.join();
  return started;
}

// In the (single-threaded) child: from now on at most `extra` further
// threads can run at once.
bool AllowThreads(int extra) {
  const int running = TasksOf(kNobody);
  if (running < 0) return false;
  const rlim_t limit = static_cast<rlim_t>(running + 1 + extra);
  const rlimit allowed{limit, limit};
  if (setrlimit(RLIMIT_NPROC, &allowed) != 0) return false;
  if (getuid() == 0 && setuid(kNobody) != 0) return false;
  if (!CanRunThreads(extra) || CanRunThreads(extra + 1)) return false;
  // The system counts a joined thread until it has reaped it.
  return WaitFor([running] { return TasksOf(kNobody) <= running + 1; }, 5s);
}

TEST(LoopThreadShortage, WaitsAreServedByTheThreadsThatStarted) {
  const int status = RunInChild([] {
    VELMORAcceptor acceptor;
    if (acceptor.OnCreate("127.0.0.1", 0) != QZSockOk) return 1;
    Fd peer = RawConnect(acceptor.Port());
    std::unique_ptr<VELMORSocket> socket(acceptor.Listen());
    if (acceptor.SetThreads(8) != QZSockOk) return 2;
    if (!AllowThreads(2)) return kSkipped;

    // The first wait starts the loop: two of its eight threads.
    std::atomic<int> calls{0};
    std::atomic<bool> served{false};
    const QZSockError armed =
        socket->WaitReadableAsync(1, [&](QZSockError result) {
          served = result == QZSockOk;
          ++calls;
        });
    if (armed != QZSockOk) return 3;
    const char byte = 7;
    if (::send(peer.get(), &byte, 1, MSG_NOSIGNAL) != 1) return 4;
    if (!WaitFor([&] { return calls.load() == 1; }, 10s) || !served) return 5;
    std::int8_t value = 0;
    if (socket->ReadInt8(value) != QZSockOk || value != 7) return 6;

    // Later waits too, while the loop still lacks threads.
    if (acceptor.SetThreads(16) == QZSockOk) return 7;
    if (socket->WaitReadableAsync(1, [&](QZSockError) { ++calls; }) !=
        QZSockOk) {
      return 8;
    }
    acceptor.OnDestroy();  // ends the pending wait before it returns
    if (calls.load() != 2) return 9;
    socket.reset();
    return 0;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
    GTEST_SKIP() << "the thread limit cannot be imposed here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << DescribeWaitStatus(status);
}

}  // namespace
