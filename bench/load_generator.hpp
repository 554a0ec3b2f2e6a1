#ifndef VELMOR_BENCH_LOAD_GENERATOR_HPP
#define VELMOR_BENCH_LOAD_GENERATOR_HPP

// The clients of the many-clients benchmark: any number of connections to
// one server, driven by one thread over one epoll set, so that the
// generator costs a system call per send and per receive and little else.
// Each connection sends the six-field message (workloads.hpp's, encoded by
// echo_wire.hpp) and waits for the echo before it sends the next one: a
// closed loop, one request in flight per connection. Every echo is checked
// byte for byte. Failures throw std::runtime_error: one server's fault
// must not end the whole run.

#include <chrono>
#include <cstdint>
#include <vector>

namespace velmor_bench {

struct LoadFigures {
  double requestsPerSecond = 0;
  double p50Micros = 0;   // latency: from the send of a request until the
  double p99Micros = 0;   // last byte of its echo has arrived
  double echoes = 0;      // in the whole run: warm-up, window and drain
  double cpuSeconds = 0;  // the generator's, in the whole run
};

class LoadGenerator {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit LoadGenerator(std::uint16_t port);
  ~LoadGenerator();  // closes every connection
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // Opens `count` more connections to the server, one after another.
  void Open(int count);
  int Connections() const { return static_cast<int>(connections_.size()); }

  // Runs the closed loop on every connection: a warm-up that lasts at least
  // `warmUp` and until every connection has had an echo, then `window` in
  // which echoes are counted and timed; then it stops sending and waits for
  // the echoes still in flight, so that every connection is idle when it
  // returns. Each stage must end within `limit`.
  LoadFigures Run(Duration warmUp, Duration window, Duration limit);

 private:
  struct Connection {
    int fd;
    std::uint32_t request = 0;     // requests sent so far
    std::uint32_t echoed = 0;      // bytes of the current echo received
    bool waiting = false;          // a request is in flight
    std::int64_t sentAtNanos = 0;  // when it was sent
  };

  void Send(Connection& c);
  // Takes what has arrived; true when the echo is complete.
  bool Receive(Connection& c);
  const std::vector<char>& RequestOf(const Connection& c) const;
  // Waits for events for at most 10 ms; calls `onEcho(c, latency)` for
  // every echo that completed.
  template <typename OnEcho>
  void Poll(OnEcho onEcho);

  std::uint16_t port_;
  int epoll_;
  std::vector<Connection> connections_;
  std::vector<std::vector<char>> requests_;  // encoded, a few variants
};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_LOAD_GENERATOR_HPP
