// velmor_tls_bench: velmor over TLS against a raw OpenSSL program and
// Boost.Asio's ssl::stream, with plain velmor and plain sockets beside them,
// in one run.
//
//   velmor_tls_bench [--smoke] [--repetitions N] [--only PREFIX]
//                    [--transport NAME]... [--scale FACTOR] [--out DIR]
//
// Every side speaks TLS 1.3 with the cipher suite that velmor negotiates
// with OpenSSL's defaults (found at the start and printed), over
// certificates that the `openssl` command makes at the start: a CA and a
// server certificate with RSA 2048 keys, and the same with P-256 keys for
// the second handshake workload. The client verifies the server's
// certificate and its address on every side.
//
// Every repetition runs every workload once on each of its transports, the
// order rotating, as velmor_bench does; the figures are the medians, the
// ratios the medians of the ratios within each repetition. Prints Markdown
// tables on stdout; with --out, writes every single figure to
// DIR/tls.csv. --transport runs only the transports named (tls.csv's
// names) and --scale multiplies the sizes: handy under a profiler. --smoke
// runs each workload once at a tiny size: it checks that the benchmark
// works and measures nothing. A velmor built without TLS leaves its
// columns empty and says why.

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "tls_transports.hpp"
#include "workloads.hpp"

namespace velmor_bench {
namespace {

enum TransportIndex {
  kVelmorTls,
  kVelmorTlsCoalescing,
  kOpenSsl,
  kOpenSslBuffered,
  kAsioSsl,
  kVelmor,
  kVelmorCoalescing,
  kRaw,
  kRawBuffered,
  kTransports
};
constexpr std::array<const char*, kTransports> kTransportNames = {
    VelmorTls::kName,        VelmorTlsCoalescing::kName,
    OpenSsl::kName,          OpenSslBuffered::kName,
    AsioSsl::kName,          Velmor::kName,
    VelmorCoalescing::kName, Raw::kName,
    RawBuffered::kName};
constexpr std::array<const char*, kTransports> kColumnTitles = {
    "velmor TLS",
    "velmor TLS, coalescing",
    "raw OpenSSL",
    "raw OpenSSL, both buffers",
    "Asio ssl::stream",
    "velmor (plain)",
    "velmor, coalescing (plain)",
    "raw (plain)",
    "raw, both buffers (plain)"};

struct Sizes {
  std::uint64_t bulkBytes;
  int rsaHandshakes;
  int ecHandshakes;
  int messageRoundTrips;
};
constexpr Sizes kFullSizes{1ull << 30, 1000, 2000, 10000};
constexpr Sizes kSmokeSizes{1ull << 20, 10, 10, 100};
constexpr std::size_t kBlock = 64 * 1024;

// The certificate sets, made once at the start.
struct Certificates {
  TlsFiles rsa;
  TlsFiles ec;
};

struct Workload {
  std::string name;  // raw figures and --only
  std::string title;
  std::string unit;
  bool higherIsBetter;
  std::vector<int> transports;
  std::function<double(int)> run;
};

// Wraps a measuring lambda into one that picks the transport; `files` are
// the certificates the transports' listeners and dialers take.
template <typename Measure>
std::function<double(int)> OnEachTransport(const TlsFiles& files,
                                           Measure measure) {
  return [files, measure](int transport) {
    CurrentTlsFiles() = files;
    switch (transport) {
      case kVelmorTls:
        return measure(VelmorTls{});
      case kVelmorTlsCoalescing:
        return measure(VelmorTlsCoalescing{});
      case kOpenSsl:
        return measure(OpenSsl{});
      case kOpenSslBuffered:
        return measure(OpenSslBuffered{});
      case kAsioSsl:
        return measure(AsioSsl{});
      case kVelmor:
        return measure(Velmor{});
      case kVelmorCoalescing:
        return measure(VelmorCoalescing{});
      case kRaw:
        return measure(Raw{});
      case kRawBuffered:
        return measure(RawBuffered{});
      default:
        Fail("no transport " + std::to_string(transport));
    }
  };
}

std::string Bytes(std::uint64_t bytes) {
  return bytes >= (1ull << 30) ? std::to_string(bytes >> 30) + " GiB"
                               : std::to_string(bytes >> 20) + " MiB";
}

std::vector<Workload> MakeWorkloads(const Sizes& s, const Certificates& c) {
  std::vector<Workload> list;
  list.push_back({"tls-bulk",
                  Bytes(s.bulkBytes) + " in 64 KiB Write, 64 KiB Read",
                  "MB/s",
                  true,
                  {kVelmorTls, kOpenSsl, kAsioSsl, kVelmor, kRaw},
                  OnEachTransport(c.rsa, [s](auto t) {
                    return Bulk<decltype(t)>(s.bulkBytes, kBlock);
                  })});
  const auto handshakes = [](int count) {
    return [count](auto t) { return Churn<decltype(t)>(count); };
  };
  list.push_back({"tls-handshake-rsa",
                  Count(s.rsaHandshakes) +
                      " × (connect and full handshake, RSA 2048 server key, "
                      "8 bytes each way, close)",
                  "handshakes/s",
                  true,
                  {kVelmorTls, kOpenSsl, kAsioSsl},
                  OnEachTransport(c.rsa, handshakes(s.rsaHandshakes))});
  list.push_back({"tls-handshake-ec",
                  Count(s.ecHandshakes) + " × the same, P-256 server key",
                  "handshakes/s",
                  true,
                  {kVelmorTls, kOpenSsl, kAsioSsl},
                  OnEachTransport(c.ec, handshakes(s.ecHandshakes))});
  list.push_back(
      {"tls-message",
       "six-field message echo, " + Count(s.messageRoundTrips) + " round trips",
       "µs/round trip",
       false,
       {kVelmorTlsCoalescing, kOpenSslBuffered, kVelmorTls, kOpenSsl,
        kVelmorCoalescing, kRawBuffered},
       OnEachTransport(c.rsa, [s](auto t) {
         return MessageEcho<decltype(t)>(s.messageRoundTrips);
       })});
  return list;
}

// kAtLeast: speed ratio ≥ bound; kTimeAtMost: time ratio ≤ bound; kShow:
// the ratio with no bound (`plainBefore`: the plain figure of the last
// committed results, to tell noise from a change).
struct Goal {
  enum Form { kAtLeast, kTimeAtMost, kShow };
  std::string text;
  std::string workload;
  int transport;
  int against;
  Form form;
  double bound;
};

const std::vector<Goal>& Goals() {
  static const std::vector<Goal> goals = {
      {"bulk over TLS", "tls-bulk", kVelmorTls, kOpenSsl, Goal::kAtLeast, 0.9},
      {"bulk over TLS", "tls-bulk", kVelmorTls, kAsioSsl, Goal::kAtLeast, 1.0},
      {"full handshakes, RSA 2048", "tls-handshake-rsa", kVelmorTls, kOpenSsl,
       Goal::kAtLeast, 0.9},
      {"full handshakes, P-256", "tls-handshake-ec", kVelmorTls, kOpenSsl,
       Goal::kAtLeast, 0.9},
      {"six-field message round trip over TLS, coalescing on", "tls-message",
       kVelmorTlsCoalescing, kOpenSslBuffered, Goal::kTimeAtMost, 1.15},
      {"six-field message round trip over TLS, coalescing off", "tls-message",
       kVelmorTls, kOpenSsl, Goal::kShow, 0},
      {"full handshakes, RSA 2048", "tls-handshake-rsa", kVelmorTls, kAsioSsl,
       Goal::kShow, 0},
      {"bulk: what TLS costs velmor", "tls-bulk", kVelmorTls, kVelmor,
       Goal::kShow, 0},
      {"plain bulk (results.md of the last full run: 1.01)", "tls-bulk",
       kVelmor, kRaw, Goal::kShow, 0},
      {"plain message, coalescing on (last full run: time 1.05)", "tls-message",
       kVelmorCoalescing, kRawBuffered, Goal::kShow, 0},
  };
  return goals;
}

using Samples = std::array<std::vector<double>, kTransports>;

struct Run {
  std::vector<Workload> list;
  std::vector<Samples> samples;
  std::array<std::string, kTransports> unavailable;  // why, when skipped
};

void PrintMainTable(const Run& run) {
  std::cout << "| Workload | Unit |";
  for (const char* title : kColumnTitles) std::cout << ' ' << title << " |";
  std::cout << "\n|---|---|";
  for (int t = 0; t < kTransports; ++t) std::cout << "---:|";
  std::cout << '\n';
  for (std::size_t i = 0; i < run.list.size(); ++i) {
    const Workload& w = run.list[i];
    std::cout << "| " << w.name << ": " << w.title << " | " << w.unit << " |";
    for (int t = 0; t < kTransports; ++t) {
      const auto& values = run.samples[i][t];
      std::cout << ' ' << (values.empty() ? "" : Figure(Median(values)))
                << " |";
    }
    std::cout << '\n';
  }
}

std::string GoalRow(const Run& run, const Goal& goal, bool judge) {
  std::string row = "| " + goal.text + " | " + kTransportNames[goal.transport] +
                    " ÷ " + kTransportNames[goal.against] + " | ";
  std::string target;
  if (goal.form == Goal::kAtLeast) target = "speed ≥ " + Ratio(goal.bound);
  if (goal.form == Goal::kTimeAtMost) target = "time ≤ " + Ratio(goal.bound);
  for (int t : {goal.transport, goal.against}) {
    if (!run.unavailable[t].empty()) {
      return row + "| " + target + " | not measured: " + run.unavailable[t] +
             " |";
    }
  }
  const auto found =
      std::find_if(run.list.begin(), run.list.end(),
                   [&](const Workload& w) { return w.name == goal.workload; });
  const std::size_t i = static_cast<std::size_t>(found - run.list.begin());
  if (found == run.list.end() || run.samples[i][goal.transport].empty() ||
      run.samples[i][goal.against].empty()) {
    return row + "| " + target + " | not run |";
  }
  const double speed =
      MedianRatio(run.samples[i][goal.transport], run.samples[i][goal.against],
                  found->higherIsBetter);
  const bool timeForm = goal.form == Goal::kTimeAtMost ||
                        (goal.form == Goal::kShow && !found->higherIsBetter);
  row += (timeForm ? "time " + Ratio(1 / speed) : "speed " + Ratio(speed)) +
         " | " + target + " | ";
  if (goal.form == Goal::kShow || !judge) return row + " |";
  const bool met = timeForm ? 1 / speed <= goal.bound : speed >= goal.bound;
  return row + (met ? "met" : "**missed**") + " |";
}

void PrintGoals(const Run& run, bool judge) {
  PrintGoalsHeading();
  for (const Goal& goal : Goals()) {
    std::cout << GoalRow(run, goal, judge) << '\n';
  }
}

// One repetition, the order of the transports rotating with the
// repetition and the workload; `samples` null: a warm-up.
void RunRepetition(int repetition, const Run& run, const std::string& only,
                   std::vector<Samples>* samples) {
  for (std::size_t i = 0; i < run.list.size(); ++i) {
    const Workload& w = run.list[i];
    if (w.name.rfind(only, 0) != 0) continue;
    std::vector<int> order;
    for (int t : w.transports) {
      if (run.unavailable[t].empty()) order.push_back(t);
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
      const int t =
          order[(k + static_cast<std::size_t>(repetition) + i) % order.size()];
      const double value = w.run(t);
      if (samples) (*samples)[i][t].push_back(value);
    }
    std::cerr << '.' << std::flush;
  }
}

// The full sizes times `scale`, at least one block and one of the rest.
Sizes Scaled(Sizes s, double scale) {
  const auto times = [scale](auto value) { return ScaledCount(value, scale); };
  s.bulkBytes = std::max<std::uint64_t>(kBlock, times(s.bulkBytes));
  s.rsaHandshakes = times(s.rsaHandshakes);
  s.ecHandshakes = times(s.ecHandshakes);
  s.messageRoundTrips = times(s.messageRoundTrips);
  return s;
}

RunOptions ParseOptions(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!ParseRunOption(argc, argv, i, options)) {
      std::cerr << "usage: velmor_tls_bench [--smoke] [--repetitions N] "
                   "[--only PREFIX] [--transport NAME]... [--scale FACTOR] "
                   "[--out DIR]\n";
      std::exit(2);
    }
  }
  if (options.smoke) options.repetitions = 1;
  return options;
}

// What velmor negotiates with OpenSSL's defaults on the other side, both
// ways round ("" and `whyNot` set when velmor has no TLS here).
std::string VelmorNegotiates(std::string* whyNot) {
  *whyNot = VelmorTlsUnsupported();
  if (!whyNot->empty()) return "";
  const std::string saved = PinnedCipherSuite();
  PinnedCipherSuite().clear();
  std::string asServer;
  {
    VelmorTls::Listener listener;
    OpenSsl::Dialer dialer(listener.port());
    auto connecting =
        std::async(std::launch::async, [&] { return dialer.Connect(); });
    VelmorTls::Stream server = listener.Accept();
    asServer = connecting.get().Negotiated();
  }
  std::string asClient;
  {
    OpenSsl::Listener listener;
    VelmorTls::Dialer dialer(listener.port());
    auto connecting =
        std::async(std::launch::async, [&] { return dialer.Connect(); });
    asClient = listener.Accept().Negotiated();
    connecting.get();
  }
  PinnedCipherSuite() = saved;
  if (asServer != asClient) {
    Fail("velmor negotiates " + asServer + " as a server but " + asClient +
         " as a client; pin the peers by hand");
  }
  return asServer;
}

}  // namespace

}  // namespace velmor_bench

int main(int argc, char** argv) {
  using namespace velmor_bench;
  // OpenSSL writes close_notify to peers that may have gone.
  signal(SIGPIPE, SIG_IGN);
  const RunOptions options = ParseOptions(argc, argv);
  const std::string directory = TemporaryDirectory();
  const Certificates certificates{
      MakeTlsFiles(directory + "/rsa", KeyKind::kRsa2048),
      MakeTlsFiles(directory + "/ec", KeyKind::kEcP256)};
  CurrentTlsFiles() = certificates.rsa;

  Run run;
  run.list = MakeWorkloads(
      options.smoke ? kSmokeSizes : Scaled(kFullSizes, options.scale),
      certificates);
  run.samples.resize(run.list.size());
  std::string whyNot;
  const std::string negotiated = VelmorNegotiates(&whyNot);
  run.unavailable[kVelmorTls] = run.unavailable[kVelmorTlsCoalescing] = whyNot;
  // "TLSv1.3 TLS_AES_256_GCM_SHA384": the peers offer that suite alone.
  const std::size_t space = negotiated.find(' ');
  PinnedCipherSuite() = space == std::string::npos
                            ? "TLS_AES_256_GCM_SHA384"
                            : negotiated.substr(space + 1);
  if (negotiated.rfind("TLSv1.3 ", 0) != 0 && !negotiated.empty()) {
    Fail("velmor negotiates " + negotiated + ", not TLS 1.3");
  }
  SkipUnchosen(options.transports, kTransportNames, run.unavailable);

  if (!options.smoke) {
    std::cerr << "warm-up ";
    Run warmUp{MakeWorkloads(kSmokeSizes, certificates), {}, run.unavailable};
    RunRepetition(0, warmUp, options.only, nullptr);
    std::cerr << '\n';
  }
  for (int r = 0; r < options.repetitions; ++r) {
    std::cerr << "repetition " << r + 1 << '/' << options.repetitions << ' ';
    RunRepetition(r, run, options.only, &run.samples);
    std::cerr << '\n';
  }

  if (options.smoke) {
    PrintSmokeNotice();
  }
  std::cout << "TLS: "
            << (negotiated.empty() ? "velmor not measured (" + whyNot + ")"
                                   : "velmor negotiates " + negotiated +
                                         " with OpenSSL's defaults")
            << "; the OpenSSL and Asio sides offer " << PinnedCipherSuite()
            << " alone. " << OpenSSL_version(OPENSSL_VERSION) << ".\n\n";
  PrintMainTable(run);
  PrintGoals(run, !options.smoke);
  if (!options.outDir.empty()) {
    WriteRawFigures(options.outDir + "/tls.csv", run, kTransportNames);
  }
  return 0;
}
