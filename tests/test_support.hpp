#ifndef VELMOR_TESTS_TEST_SUPPORT_HPP
#define VELMOR_TESTS_TEST_SUPPORT_HPP

// Shared helpers for the tests: raw POSIX peers that the library did not
// write, and bounded waits. Add here only what two or more test files need.

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor_test {

using Bytes = std::vector<std::uint8_t>;
using SocketPtr = std::unique_ptr<qz::net::VELMORSocket>;

// Owns a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read
// back, released), for the acceptor, which cannot report its own port.
std::uint16_t FreePort();

// A raw POSIX listener on 127.0.0.1, on a port that the system picks.
class RawListener {
 public:
  RawListener();
  std::uint16_t port() const { return port_; }
  // Accepts one connection, failing the test after `timeout`.
  Fd Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// A raw POSIX client socket connected to 127.0.0.1:port (invalid on failure).
Fd RawConnect(std::uint16_t port);

// Blocking helpers on a raw descriptor; they fail the test on error.
void SendAll(int fd, const void* data, std::size_t size);
void SendAll(int fd, const Bytes& bytes);
// Receives exactly `size` bytes, or fewer if the stream ends or `timeout`
// passes first.
Bytes RecvExactly(int fd, std::size_t size,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Receives until the peer closes (or `timeout`).
Bytes RecvUntilClosed(
    int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Sets SO_LINGER 0 and closes: the peer sees a reset.
void ResetConnection(Fd& fd);

// A library socket (accepted by VELMORAcceptor::Listen) and a raw POSIX
// peer connected to it. The socket is released before the acceptor.
struct LibraryAndRawPeer {
  LibraryAndRawPeer();
  ~LibraryAndRawPeer();

  qz::net::VELMORAcceptor acceptor;
  std::uint16_t port = 0;
  SocketPtr socket;
  Fd peer;
};

// Polls `condition` until it holds or `timeout` passes; returns its value.
template <typename Condition>
bool WaitFor(Condition condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Hex of bytes, "00 01 ff", for readable failure messages.
std::string Hex(const Bytes& bytes);

// Bytes 0, 1, ... that do not repeat with any power-of-two period, so a
// misplaced or dropped block shows up in a comparison.
Bytes PatternBytes(std::size_t size);

// Shuts the raw peer's stream down if it is still alive after `timeout`, so
// that a library read waiting for bytes that never come returns a failure
// instead of hanging the test. Destroy it (end of scope) to disarm it.
class PeerWatchdog {
 public:
  explicit PeerWatchdog(
      int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~PeerWatchdog();
  PeerWatchdog(const PeerWatchdog&) = delete;
  PeerWatchdog& operator=(const PeerWatchdog&) = delete;

  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable disarmed_;
  bool disarm_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

#if !defined(_WIN32)
// Runs `body` in a forked child whose exit code is what `body` returns, and
// returns the child's wait status. A child still running after `timeout` is
// killed, so the status then reports SIGKILL.
int RunInChild(const std::function<int()>& body,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
// "exit code 3", "killed by signal 13 (Broken pipe)", for failure messages.
std::string DescribeWaitStatus(int status);

// What the process holds, read from /proc/self: its open descriptors (less
// the one that lists them) and its threads, to prove nothing leaks.
std::size_t OpenDescriptors();
std::size_t Threads();

// A listener on 127.0.0.1 whose accept queue is full, so that a further
// connection attempt gets no answer and stays pending. stalled() says
// whether the system let the queue fill.
class StalledListener {
 public:
  StalledListener();
  std::uint16_t port() const { return port_; }
  bool stalled() const { return stalled_; }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
  bool stalled_ = false;
  std::vector<Fd> fillers_;
};
#endif

// Runs `work` on a thread of its own and returns its result. A call that has
// not returned after `timeout` cannot be abandoned safely (it still uses the
// test's objects), so the test program stops with a message instead of
// hanging.
template <typename Work>
auto WithinTimeout(const char* what, Work work,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10))
    -> decltype(work()) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld ms\n", what,
                 static_cast<long long>(timeout.count()));
    std::abort();
  }
  return done.get();
}

// Records what the callback forms deliver. Every callback made by Make()
// shares the record, which outlives the CallbackLog when the library still
// holds callbacks. Declare the log after the acceptor or connector: its
// destruction releases the delivered sockets before their event loop goes,
// and sockets that arrive after that are released at once.
class CallbackLog {
 public:
  struct Delivery {
    int slot;
    qz::net::VELMORSocket* socket;
    qz::net::QZSockError result;
    std::thread::id thread;
  };

  CallbackLog() = default;
  CallbackLog(const CallbackLog&) = delete;
  CallbackLog& operator=(const CallbackLog&) = delete;
  ~CallbackLog() { record_->Close(); }

  // A callback that files each call under `slot`.
  qz::net::SocketCallback Make(int slot = 0) const {
    std::shared_ptr<Record> record = record_;
    return [record, slot](qz::net::VELMORSocket* socket,
                          qz::net::QZSockError result) {
      record->Add(Delivery{slot, socket, std::move(result),
                           std::this_thread::get_id()});
    };
  }

  std::size_t Count() const { return record_->Snapshot().size(); }
  std::vector<Delivery> Deliveries() const { return record_->Snapshot(); }

  // Calls filed under each slot 0 .. slots-1.
  std::vector<int> CallsPerSlot(int slots) const {
    std::vector<int> calls(static_cast<std::size_t>(slots), 0);
    for (const Delivery& delivery : Deliveries()) {
      if (delivery.slot >= 0 && delivery.slot < slots) ++calls[delivery.slot];
    }
    return calls;
  }

  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout =
                                           std::chrono::seconds(10)) const {
    return WaitFor([&] { return Count() >= count; }, timeout);
  }

  // Whether the library still holds any callback made here.
  bool CallbacksHeld() const { return record_.use_count() > 1; }
  std::weak_ptr<const void> Watch() const { return record_; }

 private:
  class Record {
   public:
    void Add(Delivery delivery) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        delete delivery.socket;
        delivery.socket = nullptr;
      }
      deliveries_.push_back(std::move(delivery));
    }
    std::vector<Delivery> Snapshot() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return deliveries_;
    }
    void Close() {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      for (Delivery& delivery : deliveries_) {
        delete delivery.socket;
        delivery.socket = nullptr;
      }
    }

   private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<Delivery> deliveries_;
  };

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// The process's open sockets, to find the one behind a library socket: its
// descriptors on POSIX; on Windows its Winsock handles (each handle value is
// asked whether it is a socket).
std::vector<int> OpenSockets();

#if defined(_WIN32)
// The leak counts on Windows: open sockets (Wine reports no handle count)
// and the process's threads.
std::size_t OpenDescriptors();
std::size_t Threads();
#endif

}  // namespace velmor_test

#endif  // VELMOR_TESTS_TEST_SUPPORT_HPP
