// velmor_tls_idle_memory: what an idle TLS connection costs in user-space
// memory.
//
//   velmor_tls_idle_memory [PAIRS]     (default 2000)
//
// As velmor_idle_memory, over TLS: holds PAIRS connection pairs open in
// this one process, both ends made by velmor (an acceptor with SetTls, a
// connector with SetTls and the CA; RSA 2048 certificates that the
// `openssl` command makes at the start), each having exchanged one value in
// each direction after its handshake. Reports the growth of the heap in use
// (mallinfo2; OpenSSL allocates through malloc, so its state is counted)
// and of the resident set, per pair, measured after a first pair has set
// up what every connection shares. Then the same for a raw OpenSSL
// program's pairs with SSL_MODE_RELEASE_BUFFERS, the least OpenSSL holds
// for an idle connection. The kernel's socket buffers are not counted.
// Linux with glibc only. Prints one Markdown table; exits 1 when a call
// fails, and says why velmor was not measured when it has no TLS.

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "process_memory.hpp"
#include "tls_transports.hpp"

namespace velmor_bench {
namespace {

constexpr double kGoalKiB = 80.0;

struct PerPair {
  double heapKiB;
  double residentKiB;
};

// Holds `pairs` pairs made by `exchange` (one pair, its value exchanged,
// kept in `held`) after a first one, and measures what they added.
template <typename Transport>
PerPair Measure(int pairs, std::function<void(typename Transport::Stream&,
                                              typename Transport::Stream&)>
                               settle) {
  using Stream = typename Transport::Stream;
  typename Transport::Listener listener;
  typename Transport::Dialer dialer(listener.port());
  std::vector<Stream> held;
  held.reserve(2 * static_cast<std::size_t>(pairs) + 2);
  const auto exchange = [&](int value) {
    auto connecting =
        std::async(std::launch::async, [&] { return dialer.Connect(); });
    Stream server = listener.Accept();
    Stream client = connecting.get();
    settle(client, server);
    client.WriteInt32(value);
    client.Flush();
    server.WriteInt32(server.ReadInt32());
    server.Flush();
    if (client.ReadInt32() != value) Fail("wrong echo");
    held.push_back(std::move(client));
    held.push_back(std::move(server));
  };
  exchange(-1);  // what every connection shares
  malloc_trim(0);
  const std::size_t heapBefore = HeapInUse();
  const std::size_t residentBefore = ResidentBytes();
  for (int i = 0; i < pairs; ++i) exchange(i);
  return {
      (static_cast<double>(HeapInUse()) - heapBefore) / pairs / 1024,
      (static_cast<double>(ResidentBytes()) - residentBefore) / pairs / 1024};
}

void ReleaseBuffers(OpenSsl::Stream& client, OpenSsl::Stream& server) {
  SSL_set_mode(client.Native(), SSL_MODE_RELEASE_BUFFERS);
  SSL_set_mode(server.Native(), SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace
}  // namespace velmor_bench

int main(int argc, char** argv) {
  using namespace velmor_bench;
  signal(SIGPIPE, SIG_IGN);
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (pairs < 1) Fail("usage: velmor_tls_idle_memory [PAIRS]");
  // Two descriptors a pair for each of the two measurements, and some to
  // spare for the process itself.
  AllowDescriptors(4 * static_cast<std::size_t>(pairs) + 64);
  CurrentTlsFiles() = MakeTlsFiles(TemporaryDirectory(), KeyKind::kRsa2048);

  std::printf(
      "| Idle TLS connection pairs held | heap in use per pair | resident set "
      "per pair | goal | result |\n|---|---:|---:|---|---|\n");
  const std::string whyNot = VelmorTlsUnsupported();
  if (whyNot.empty()) {
    const PerPair velmor = Measure<VelmorTls>(
        pairs, [](VelmorTls::Stream&, VelmorTls::Stream&) {});
    std::printf(
        "| %d, velmor | %.2f KiB | %.2f KiB | heap ≤ %.0f KiB per "
        "pair | %s |\n",
        pairs, velmor.heapKiB, velmor.residentKiB, kGoalKiB,
        velmor.heapKiB <= kGoalKiB ? "met" : "**missed**");
  } else {
    std::printf(
        "| %d, velmor | | | heap ≤ %.0f KiB per pair | not measured: "
        "%s |\n",
        pairs, kGoalKiB, whyNot.c_str());
  }
  std::fflush(stdout);
  const PerPair raw = Measure<OpenSsl>(pairs, ReleaseBuffers);
  std::printf(
      "| %d, raw OpenSSL, SSL_MODE_RELEASE_BUFFERS | %.2f KiB | %.2f "
      "KiB | (the least OpenSSL holds) | |\n",
      pairs, raw.heapKiB, raw.residentKiB);
  return 0;
}
