// velmor_bench: velmor against plain POSIX sockets (TCP_NODELAY, the limit)
// and plain synchronous Boost.Asio, in one run.
//
//   velmor_bench [--smoke] [--repetitions N] [--only PREFIX] [--out DIR]
//
// Every repetition runs every workload once on each transport, in an order
// that rotates, so that drift of a shared machine hits all three alike; the
// figures are the medians. Prints Markdown tables on stdout and, with --out,
// writes every single figure (raw.csv) and the size sweep (size_sweep.dat).
// --smoke runs each workload once at a tiny size: it checks that the
// benchmark still works and measures nothing.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "transports.hpp"
#include "workloads.hpp"

namespace velmor_bench {
namespace {

enum TransportIndex { kVelmor, kRaw, kAsio, kTransports };
constexpr std::array<const char*, kTransports> kTransportNames = {
    Velmor::kName, Raw::kName, Asio::kName};

struct Sizes {
  std::uint64_t bulkBytes;
  int int32RoundTrips;
  int stringRoundTrips;
  int oneWayValues;
  int churnConnections;
  std::uint64_t sweepBytesPerSize;  // round trips per size: this ÷ size...
  int sweepMinRoundTrips;           // ...but at least this many...
  int sweepMaxRoundTrips;           // ...and at most this many
};

constexpr Sizes kFullSizes{
    1ull << 30,    // bulk: 1 GiB
    50000,         // int32 ping-pong round trips
    5000,          // string ping-pong round trips
    2000000,       // one-way values
    5000,          // churn connections
    128ull << 20,  // size sweep: bytes per size...
    64,            // ...but at least 64 round trips...
    2000,          // ...and at most 2,000
};
constexpr Sizes kSmokeSizes{
    1ull << 20, 100, 100, 1000, 20,  // tiny
    0,          2,   2,              // two round trips per size
};
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kStringLength = 100;
constexpr std::size_t kSweepMax = 1 << 20;

struct Workload {
  std::string name;   // short key, used in raw.csv and by --only
  std::string title;  // what the row of the table shows
  std::string unit;
  bool higherIsBetter;             // throughput (true) or time per round trip
  double target = 0;               // velmor's least speed ratio, 0 when none...
  int targetAgainst = kRaw;        // ...against this transport
  std::size_t sweepSize = 0;       // bytes, for the size sweep's rows only
  std::function<double(int)> run;  // runs once on a transport
};

// Wraps a generic measuring lambda into one that picks the transport.
template <typename Measure>
std::function<double(int)> OnEachTransport(Measure measure) {
  return [measure](int transport) {
    switch (transport) {
      case kVelmor:
        return measure(Velmor{});
      case kRaw:
        return measure(Raw{});
      default:
        return measure(Asio{});
    }
  };
}

std::string SizeLabel(std::uint64_t bytes) {
  if (bytes >= (1ull << 30)) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10)) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

// 50000 as "50,000".
std::string Count(int value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

int SweepRoundTrips(const Sizes& sizes, std::size_t bytes) {
  const auto wanted = static_cast<int>(
      std::min<std::uint64_t>(sizes.sweepBytesPerSize / bytes, 1 << 30));
  return std::clamp(wanted, sizes.sweepMinRoundTrips, sizes.sweepMaxRoundTrips);
}

std::vector<Workload> MakeWorkloads(const Sizes& s) {
  std::vector<Workload> list;
  list.push_back({"bulk",
                  SizeLabel(s.bulkBytes) + " in 64 KiB Write, 64 KiB Read",
                  "MB/s", true, 0.95, kRaw, 0, OnEachTransport([s](auto t) {
                    return Bulk<decltype(t)>(s.bulkBytes, kBlock);
                  })});
  list.push_back({"int32-ping-pong",
                  "WriteInt32/ReadInt32 echo, " + Count(s.int32RoundTrips) +
                      " round trips",
                  "µs/round trip", false, 0.90, kRaw, 0,
                  OnEachTransport([s](auto t) {
                    return PingPongInt32<decltype(t)>(s.int32RoundTrips);
                  })});
  list.push_back(
      {"string-ping-pong",
       "100-byte WriteString/ReadString echo, " + Count(s.stringRoundTrips) +
           " round trips",
       "µs/round trip", false, 0.90, kRaw, 0, OnEachTransport([s](auto t) {
         return PingPongString<decltype(t)>(s.stringRoundTrips, kStringLength);
       })});
  list.push_back({"one-way-int32",
                  Count(s.oneWayValues) + " WriteInt32, read with ReadInt32",
                  "M values/s", true, 0.90, kRaw, 0,
                  OnEachTransport([s](auto t) {
                    return OneWayInt32<decltype(t)>(s.oneWayValues);
                  })});
  list.push_back({"churn",
                  Count(s.churnConnections) +
                      " × (connect, accept, 8 bytes each way, release)",
                  "conn/s", true, 0.95, kAsio, 0, OnEachTransport([s](auto t) {
                    return Churn<decltype(t)>(s.churnConnections);
                  })});
  for (std::size_t bytes = 1; bytes <= kSweepMax; bytes *= 2) {
    const int roundTrips = SweepRoundTrips(s, bytes);
    list.push_back({"sweep-" + std::to_string(bytes),
                    SizeLabel(bytes) + " Write/Read echo", "µs/round trip",
                    false, 0, kRaw, bytes,
                    OnEachTransport([bytes, roundTrips](auto t) {
                      return SizeEcho<decltype(t)>(bytes, roundTrips);
                    })});
  }
  return list;
}

using Samples = std::array<std::vector<double>, kTransports>;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// velmor's speed divided by the other's: above 1 means velmor is faster.
double SpeedRatio(const Workload& w, double velmor, double other) {
  return w.higherIsBetter ? velmor / other : other / velmor;
}

// The median of the ratios within each repetition. The transports of one
// repetition ran back to back, so each ratio sees the same state of the
// machine; that cancels drift better than a ratio of two medians.
double MedianRatio(const Workload& w, const Samples& samples, int other) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < samples[kVelmor].size(); ++r) {
    ratios.push_back(SpeedRatio(w, samples[kVelmor][r], samples[other][r]));
  }
  return Median(ratios);
}

std::string Figure(double value) {
  char text[32];
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Ratio(double value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string TargetCell(const Workload& w, const Samples& samples) {
  if (w.target == 0) return "";
  const double ratio = MedianRatio(w, samples, w.targetAgainst);
  return "≥ " + Ratio(w.target) + " of " + kTransportNames[w.targetAgainst] +
         (ratio >= w.target ? ": met" : ": **missed**");
}

std::array<double, 3> Medians(const Samples& samples) {
  return {Median(samples[kVelmor]), Median(samples[kRaw]),
          Median(samples[kAsio])};
}

// `judge`: whether to say if each target was met; a smoke run's figures
// mean nothing.
void PrintMainTable(const std::vector<Workload>& list,
                    const std::vector<Samples>& samples, bool judge) {
  std::cout << "| Workload | Unit | velmor | raw POSIX | Boost.Asio "
               "| velmor ÷ raw | velmor ÷ Asio | Target |\n"
               "|---|---|---:|---:|---:|---:|---:|---|\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Workload& w = list[i];
    if (w.sweepSize != 0 || samples[i][kVelmor].empty()) continue;
    const auto med = Medians(samples[i]);
    std::cout << "| " << w.name << ": " << w.title << " | " << w.unit << " | "
              << Figure(med[kVelmor]) << " | " << Figure(med[kRaw]) << " | "
              << Figure(med[kAsio]) << " | "
              << Ratio(MedianRatio(w, samples[i], kRaw)) << " | "
              << Ratio(MedianRatio(w, samples[i], kAsio)) << " | "
              << (judge ? TargetCell(w, samples[i]) : "") << " |\n";
  }
}

void PrintSweepTable(const std::vector<Workload>& list,
                     const std::vector<Samples>& samples) {
  std::ostringstream rows;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Workload& w = list[i];
    if (w.sweepSize == 0 || samples[i][kVelmor].empty()) continue;
    const auto med = Medians(samples[i]);
    rows << "| " << SizeLabel(w.sweepSize) << " | " << Figure(med[kVelmor])
         << " | " << Figure(med[kRaw]) << " | " << Figure(med[kAsio]) << " | "
         << Ratio(MedianRatio(w, samples[i], kRaw)) << " | "
         << Ratio(MedianRatio(w, samples[i], kAsio)) << " |\n";
  }
  if (rows.str().empty()) return;
  std::cout << "\nWrite/Read echo by size, µs per round trip:\n\n"
               "| Size | velmor | raw POSIX | Boost.Asio | velmor ÷ raw "
               "| velmor ÷ Asio |\n|---:|---:|---:|---:|---:|---:|\n"
            << rows.str();
}

void WriteRawFigures(const std::string& path, const std::vector<Workload>& list,
                     const std::vector<Samples>& samples) {
  std::ofstream out(path);
  out << "workload,unit,transport,repetition,value\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (int t = 0; t < kTransports; ++t) {
      for (std::size_t r = 0; r < samples[i][t].size(); ++r) {
        out << list[i].name << ',' << list[i].unit << ',' << kTransportNames[t]
            << ',' << r + 1 << ',' << samples[i][t][r] << '\n';
      }
    }
  }
  if (!out) Fail("cannot write " + path);
}

void WriteSweep(const std::string& path, const std::vector<Workload>& list,
                const std::vector<Samples>& samples) {
  std::ofstream out(path);
  out << "# bytes, then median µs per round trip: velmor raw asio\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].sweepSize == 0 || samples[i][kVelmor].empty()) continue;
    const auto med = Medians(samples[i]);
    out << list[i].sweepSize << ' ' << med[kVelmor] << ' ' << med[kRaw] << ' '
        << med[kAsio] << '\n';
  }
  if (!out) Fail("cannot write " + path);
}

// One repetition: every selected workload once on each transport, the
// order of the transports rotating with the repetition and the workload.
void RunRepetition(int repetition, const std::vector<Workload>& list,
                   const std::string& only, std::vector<Samples>* samples) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name.rfind(only, 0) != 0) continue;
    for (int k = 0; k < kTransports; ++k) {
      const int t = static_cast<int>((k + repetition + i) % kTransports);
      const double value = list[i].run(t);
      if (samples) (*samples)[i][t].push_back(value);
    }
    std::cerr << '.' << std::flush;
  }
}

struct Options {
  bool smoke = false;
  int repetitions = 5;
  std::string only;
  std::string outDir;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--repetitions" && hasValue) {
      options.repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && hasValue) {
      options.only = argv[++i];
    } else if (arg == "--out" && hasValue) {
      options.outDir = argv[++i];
    } else {
      std::cerr << "usage: velmor_bench [--smoke] [--repetitions N] "
                   "[--only PREFIX] [--out DIR]\n";
      std::exit(2);
    }
  }
  if (options.smoke) options.repetitions = 1;
  return options;
}

}  // namespace
}  // namespace velmor_bench

int main(int argc, char** argv) {
  using namespace velmor_bench;
  const Options options = ParseOptions(argc, argv);
  const std::vector<Workload> list =
      MakeWorkloads(options.smoke ? kSmokeSizes : kFullSizes);
  std::vector<Samples> samples(list.size());

  if (!options.smoke) {
    std::cerr << "warm-up ";
    RunRepetition(0, MakeWorkloads(kSmokeSizes), options.only, nullptr);
    std::cerr << '\n';
  }
  for (int r = 0; r < options.repetitions; ++r) {
    std::cerr << "repetition " << r + 1 << '/' << options.repetitions << ' ';
    RunRepetition(r, list, options.only, &samples);
    std::cerr << '\n';
  }

  if (options.smoke) {
    std::cout << "Smoke run: tiny sizes, one repetition, no warm-up. It "
                 "checks that every workload works; its figures mean "
                 "nothing.\n\n";
  }
  PrintMainTable(list, samples, !options.smoke);
  PrintSweepTable(list, samples);
  if (!options.outDir.empty()) {
    WriteRawFigures(options.outDir + "/raw.csv", list, samples);
    WriteSweep(options.outDir + "/size_sweep.dat", list, samples);
  }
  return 0;
}
