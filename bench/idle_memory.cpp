// velmor_idle_memory: what an idle connection costs in user-space memory.
//
//   velmor_idle_memory [PAIRS] [--waiting]     (default 9000)
//
// Holds PAIRS connection pairs open in this one process, both ends made by
// velmor (Connect and Listen), each having exchanged one value in each
// direction, so that every socket has written and read. Reports the growth
// of the heap in use (mallinfo2: all arenas, mmapped blocks included) and
// of the resident set, per pair, measured after a first pair has set up
// what every connection shares. With --waiting, each server-side socket
// then holds a pending WaitReadableAsync, as in an asynchronous server
// between requests. The kernel's socket buffers are not user
// space and are not counted. Linux with glibc only. Prints one Markdown
// table; exits 1 when a call fails.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "process_memory.hpp"
#include "transports.hpp"

namespace velmor_bench {
namespace {

constexpr double kGoalKiB = 4.0;

struct ConnectionPair {
  std::unique_ptr<qz::net::VELMORSocket> client;
  std::unique_ptr<qz::net::VELMORSocket> server;
};

void Check(const qz::net::QZSockError& res, const char* step) {
  if (res != qz::net::QZSockOk) Fail(std::string(step) + ": " + res.what());
}

ConnectionPair Exchange(qz::net::VELMORConnector& connector,
                        qz::net::VELMORAcceptor& acceptor, int value,
                        bool waiting) {
  ConnectionPair pair{
      std::unique_ptr<qz::net::VELMORSocket>(connector.Connect()),
      std::unique_ptr<qz::net::VELMORSocket>(acceptor.Listen())};
  if (!pair.client || !pair.server) Fail("no connection");
  std::int32_t echo = 0;
  Check(pair.client->WriteInt32(value), "client write");
  Check(pair.server->ReadInt32(echo), "server read");
  Check(pair.server->WriteInt32(echo), "server write");
  Check(pair.client->ReadInt32(echo), "client read");
  if (echo != value) Fail("wrong echo");
  if (waiting) {
    Check(pair.server->WaitReadableAsync(4, [](qz::net::QZSockError) {}),
          "wait");
  }
  return pair;
}

}  // namespace
}  // namespace velmor_bench

int main(int argc, char** argv) {
  using namespace velmor_bench;
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 9000;
  const bool waiting = argc > 2 && std::string(argv[2]) == "--waiting";
  if (pairs < 1) Fail("usage: velmor_idle_memory [PAIRS] [--waiting]");
  // Two descriptors a pair, and some to spare for the process itself.
  AllowDescriptors(2 * static_cast<std::size_t>(pairs) + 64);

  qz::net::VELMORAcceptor acceptor;
  const std::uint16_t port = ListenOnFreePort(acceptor);
  qz::net::VELMORConnector connector;
  Check(connector.OnCreate("127.0.0.1", port), "connector");

  std::vector<ConnectionPair> held;
  held.reserve(static_cast<std::size_t>(pairs) + 1);
  held.push_back(Exchange(connector, acceptor, -1, waiting));  // shared set-up
  malloc_trim(0);
  const std::size_t heapBefore = HeapInUse();
  const std::size_t residentBefore = ResidentBytes();
  for (int i = 0; i < pairs; ++i) {
    held.push_back(Exchange(connector, acceptor, i, waiting));
  }
  const double heapPerPair =
      (static_cast<double>(HeapInUse()) - heapBefore) / pairs / 1024;
  const double residentPerPair =
      (static_cast<double>(ResidentBytes()) - residentBefore) / pairs / 1024;

  std::printf(
      "| Idle connection pairs held | heap in use per pair | resident set "
      "per pair | goal | result |\n|---:|---:|---:|---|---|\n"
      "| %d%s | %.2f KiB | %.2f KiB | heap ≤ %.0f KiB per pair | %s |\n",
      pairs, waiting ? ", a wait pending on each" : "", heapPerPair,
      residentPerPair, kGoalKiB,
      heapPerPair <= kGoalKiB ? "met" : "**missed**");
  return 0;
}
