/*
 * Keeps many nonblocking loopback TCP connections in a closed request/echo loop from one epoll
 * set. Open connects each socket and registers it with its index in connections_ as the epoll
 * data, so Poll can map an event back to its Connection. Send and Receive keep one request in
 * flight per connection and compare each echoed byte with the request that RequestOf picks. Run
 * sends on every idle connection, then runs the warm-up, timed window and drain stages through
 * Poll callbacks. It turns the window's latencies into figures. Connections are never removed or
 * reordered, because the epoll data holds their indices.
 */
#include "load_generator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "echo_wire.hpp"
#include "workloads.hpp"

namespace velmor_bench {

namespace {

// How many different messages the connections send, in turn: enough that
// an echo of the wrong request, or of a stale one, shows.
constexpr int kRequestVariants = 16;

[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error(what);
}
[[noreturn]] void ThrowErrno(const std::string& step) {
  Throw(step + ": " + std::strerror(errno));
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of the whole process, summed over all its threads.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

double Percentile(std::vector<std::uint32_t>& nanos, double fraction) {
  if (nanos.empty()) return 0;
  // The index is truncated. With 101 samples, 0.99 gives 99.0, the 100th smallest value. An empty
  // vector gives 0.
  const auto at = static_cast<std::size_t>(fraction * (nanos.size() - 1));
  // nth_element only partly reorders the vector, so a later call on the same vector still finds
  // any percentile.
  std::nth_element(nanos.begin(), nanos.begin() + static_cast<long>(at),
                   nanos.end());
  // Nanoseconds to microseconds.
  return nanos[at] / 1e3;
}

}  // namespace

LoadGenerator::LoadGenerator(std::uint16_t port)
    : port_(port), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) ThrowErrno("epoll_create1");
  for (int i = 0; i < kRequestVariants; ++i) {
    requests_.emplace_back();
    // The encoded variants are built once here and shared by every connection.
    WireMessage::From(Message::Number(i)).AppendTo(requests_.back());
  }
}

LoadGenerator::~LoadGenerator() {
  for (const Connection& c : connections_) close(c.fd);
  close(epoll_);
}

void LoadGenerator::Open(int count) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connections_.reserve(connections_.size() + static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowErrno("socket");
    const int one = 1;
    // Stops Nagle's algorithm from holding back a small request; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
        0) {
      // close may overwrite errno before ThrowErrno reads it.
      const int err = errno;
      close(fd);
      errno = err;
      ThrowErrno("connect (connection " +
                 std::to_string(connections_.size() + 1) + ")");
    }
    // Blocking until now, so that a full listen queue slows the opening
    // down instead of failing it.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) ThrowErrno("fcntl");
    epoll_event event{};
    event.events = EPOLLIN;
    // This equals the position push_back gives the connection below, which Poll relies on.
    event.data.u32 = static_cast<std::uint32_t>(connections_.size());
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      ThrowErrno("epoll_ctl");
    }
    connections_.push_back(Connection{fd});
  }
}

const std::vector<char>& LoadGenerator::RequestOf(const Connection& c) const {
  // c must be an element of connections_.
  const auto index = static_cast<std::size_t>(&c - connections_.data());
  // The variant rotates with both index and request count. Connection 3 on its 14th request
  // (request 13) gets (3+13)%16=0. Neighbours send different bytes, and so do one connection's
  // consecutive requests, so a stale echo mismatches.
  return requests_[(index + c.request) % requests_.size()];
}

void LoadGenerator::Send(Connection& c) {
  const std::vector<char>& request = RequestOf(c);
  // The timestamp is taken before send, so the latency includes the send call.
  c.sentAtNanos = NowNanos();
  const ssize_t sent = send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
  // One small request in flight per connection: the send buffer is empty,
  // so anything short of all of it is a failure.
  if (sent != static_cast<ssize_t>(request.size())) {
    if (sent < 0) ThrowErrno("send");
    Throw("send: only " + std::to_string(sent) + " bytes taken");
  }
  c.waiting = true;
  c.echoed = 0;
}

bool LoadGenerator::Receive(Connection& c) {
  const std::vector<char>& request = RequestOf(c);
  char echo[256];
  // Reads no more than the rest of the current echo, in chunks of up to 256 bytes. With a 300-byte
  // request and 256 bytes already echoed, wanted is 44.
  const std::size_t wanted = std::min(sizeof echo, request.size() - c.echoed);
  const ssize_t got = recv(c.fd, echo, wanted, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (got < 0) ThrowErrno("recv");
  if (got == 0) Throw("the server closed a connection");
  // Bytes that arrive while no request is in flight count as a wrong echo.
  if (!c.waiting || std::memcmp(echo, request.data() + c.echoed,
                                static_cast<std::size_t>(got)) != 0) {
    Throw("wrong echo");
  }
  c.echoed += static_cast<std::uint32_t>(got);
  if (c.echoed < request.size()) return false;
  c.waiting = false;
  // Must come after the comparison, since it moves RequestOf to the next variant.
  ++c.request;
  return true;
}

template <typename OnEcho>
void LoadGenerator::Poll(OnEcho onEcho) {
  epoll_event events[1024];
  // The 10 ms timeout lets Run's stages check their clocks even with no traffic. Any ready
  // connections beyond 1024 are reported again by the next call, because the events are
  // level-triggered.
  const int count = epoll_wait(epoll_, events, 1024, 10);
  if (count < 0 && errno == EINTR) return;
  if (count < 0) ThrowErrno("epoll_wait");
  for (int i = 0; i < count; ++i) {
    Connection& c = connections_[events[i].data.u32];
    if (Receive(c)) onEcho(c, NowNanos() - c.sentAtNanos);
  }
}

LoadFigures LoadGenerator::Run(Duration warmUp, Duration window,
                               Duration limit) {
  using Clock = std::chrono::steady_clock;
  // Called once per Poll, so an overrun is seen about 10 ms late at most.
  const auto check = [limit](Clock::time_point start, const char* stage,
                             const std::string& progress) {
    if (Clock::now() - start > limit) {
      Throw(std::string(stage) + " did not end in time: " + progress);
    }
  };
  const double cpuStart = CpuSeconds();
  std::uint64_t echoes = 0;
  // After a previous Run's drain every connection is idle, so Run can be called again.
  for (Connection& c : connections_) {
    if (!c.waiting) Send(c);
  }

  // Warm-up: until every connection has had its first echo.
  const auto warmStart = Clock::now();
  std::vector<bool> answered(connections_.size());
  std::size_t unanswered = connections_.size();
  // Needs both conditions. With a zero warmUp the loop ends once every connection has answered.
  while (unanswered > 0 || Clock::now() - warmStart < warmUp) {
    Poll([&](Connection& c, std::int64_t) {
      const auto index = static_cast<std::size_t>(&c - connections_.data());
      ++echoes;
      if (!answered[index]) {
        answered[index] = true;
        --unanswered;
      }
      Send(c);
    });
    check(warmStart, "warm-up",
          std::to_string(unanswered) + " connections without an echo");
  }

  // The window: echoes that complete in it are counted and timed.
  std::vector<std::uint32_t> latencies;
  const auto windowStart = Clock::now();
  auto now = windowStart;
  // This loop has no limit check; it ends on time alone. Echoes sent during warm-up that finish
  // here are also counted.
  while (now - windowStart < window) {
    Poll([&](Connection& c, std::int64_t nanos) {
      ++echoes;
      latencies.push_back(static_cast<std::uint32_t>(
          std::min<std::int64_t>(nanos, UINT32_MAX)));
      Send(c);
    });
    now = Clock::now();
  }
  const double seconds =
      std::chrono::duration<double>(now - windowStart).count();

  // Drain: no more requests; every connection ends idle.
  std::size_t inFlight = static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(),
                    [](const Connection& c) { return c.waiting; }));
  const auto drainStart = Clock::now();
  while (inFlight > 0) {
    // Nothing is sent here, so each echo lowers inFlight.
    Poll([&](Connection&, std::int64_t) {
      ++echoes;
      --inFlight;
    });
    check(drainStart, "drain",
          std::to_string(inFlight) + " echoes still in flight");
  }

  LoadFigures figures;
  // Only window echoes count: 30000 latencies over 3.0 s give 10000. A zero window leaves seconds
  // at 0 and the rate at 0.
  if (seconds > 0) figures.requestsPerSecond = latencies.size() / seconds;
  figures.p50Micros = Percentile(latencies, 0.50);
  figures.p99Micros = Percentile(latencies, 0.99);
  figures.echoes = static_cast<double>(echoes);
  // Covers all three stages.
  figures.cpuSeconds = CpuSeconds() - cpuStart;
  return figures;
}

}  // namespace velmor_bench
