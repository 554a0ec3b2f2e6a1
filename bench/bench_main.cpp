// velmor_bench: velmor, with and without write coalescing and time-outs,
// against plain POSIX sockets (unbuffered, and with both buffers: the
// limit), plain synchronous Boost.Asio and Java's buffered data streams, in
// one run.
//
//   velmor_bench [--smoke] [--repetitions N] [--only PREFIX] [--out DIR]
//                [--java CLASSDIR] [--transport NAME]... [--scale FACTOR]
//
// Every repetition runs every workload once on each of its transports, in
// an order that rotates, so that drift of a shared machine hits all of them
// alike; the figures are the medians, the ratios the medians of the ratios
// within each repetition. Prints Markdown tables on stdout (the figures,
// the goals and whether each is met, the size sweep) and, with --out,
// writes every single figure (raw.csv) and the size sweep (size_sweep.dat).
// --java names the directory of the compiled VelmorJavaBench; without it the
// Java column stays empty. --transport runs only the transports named
// (raw.csv's names; handy under a profiler); --scale multiplies the sizes
// of a full run. --smoke runs each workload once at
// a tiny size: it checks that the benchmark still works and measures nothing.

#include <signal.h>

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

#include "bench_report.hpp"
#include "java_peer.hpp"
#include "transports.hpp"
#include "workloads.hpp"

namespace velmor_bench {
namespace {

enum TransportIndex {
  kVelmor,
  kVelmorCoalescing,
  kVelmorTimeout,
  kRaw,
  kRawBuffered,
  kAsio,
  kJava,
  kTransports
};
constexpr std::array<const char*, kTransports> kTransportNames = {
    Velmor::kName, VelmorCoalescing::kName, VelmorTimeout::kName,
    Raw::kName,    RawBuffered::kName,      Asio::kName,
    "java"};
constexpr std::array<const char*, kTransports> kColumnTitles = {
    "velmor",      "velmor, coalescing", "velmor, time-out",
    "raw",         "raw, both buffers",  "Boost.Asio",
    "Java streams"};

struct Sizes {
  std::uint64_t bulkBytes;
  int int32RoundTrips;
  int stringRoundTrips;
  int oneWayValues;          // through unbuffered transports...
  int oneWayBufferedValues;  // ...and through buffering ones
  int messageRoundTrips;
  int churnConnections;
  std::uint64_t sweepBytesPerSize;  // round trips per size: this ÷ size...
  int sweepMinRoundTrips;           // ...but at least this many...
  int sweepMaxRoundTrips;           // ...and at most this many
};

constexpr Sizes kFullSizes{
    1ull << 30,    // bulk: 1 GiB
    50000,         // int32 ping-pong round trips
    5000,          // string ping-pong round trips
    2000000,       // one-way values, a system call each...
    20000000,      // ...and buffered, so that a run lasts long enough
    10000,         // message round trips
    5000,          // churn connections
    128ull << 20,  // size sweep: bytes per size...
    64,            // ...but at least 64 round trips...
    2000,          // ...and at most 2,000
};
constexpr Sizes kSmokeSizes{
    1ull << 20, 100, 100, 1000, 1000, 100, 20,  // tiny
    0,          2,   2,                         // two round trips per size
};
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kStringLength = 100;
constexpr std::size_t kSweepMax = 1 << 20;

bool Buffers(int transport) {
  return transport == kVelmorCoalescing || transport == kRawBuffered ||
         transport == kJava;
}

const std::vector<int> kAll = {kVelmor, kVelmorCoalescing, kVelmorTimeout,
                               kRaw,    kRawBuffered,      kAsio,
                               kJava};
const std::vector<int> kNoTimeout = {
    kVelmor, kVelmorCoalescing, kRaw, kRawBuffered, kAsio, kJava};
const std::vector<int> kUnbuffered = {kVelmor, kRaw, kAsio};

struct Workload {
  std::string name;   // short key, used in raw.csv and by --only
  std::string title;  // what the row of the table shows
  std::string unit;
  bool higherIsBetter;             // throughput (true) or time per round trip
  std::vector<int> transports;     // the transports it runs on
  std::function<double(int)> run;  // runs once on a C++ transport
  std::string javaCommand;         // runs once on the Java transport
  std::size_t sweepSize = 0;       // bytes, for the size sweep's rows only
};

// Wraps a generic measuring lambda into one that picks the transport.
template <typename Measure>
std::function<double(int)> OnEachTransport(Measure measure) {
  return [measure](int transport) {
    switch (transport) {
      case kVelmor:
        return measure(Velmor{}, transport);
      case kVelmorCoalescing:
        return measure(VelmorCoalescing{}, transport);
      case kVelmorTimeout:
        return measure(VelmorTimeout{}, transport);
      case kRaw:
        return measure(Raw{}, transport);
      case kRawBuffered:
        return measure(RawBuffered{}, transport);
      case kAsio:
        return measure(Asio{}, transport);
      default:
        Fail("no C++ transport " + std::to_string(transport));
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
  list.push_back(
      {"bulk", SizeLabel(s.bulkBytes) + " in 64 KiB Write, 64 KiB Read", "MB/s",
       true, kAll, OnEachTransport([s](auto t, int) {
         return Bulk<decltype(t)>(s.bulkBytes, kBlock);
       }),
       "bulk " + std::to_string(s.bulkBytes) + " " + std::to_string(kBlock)});
  list.push_back({"int32-ping-pong",
                  "WriteInt32/ReadInt32 echo, " + Count(s.int32RoundTrips) +
                      " round trips",
                  "µs/round trip", false, kAll,
                  OnEachTransport([s](auto t, int) {
                    return PingPongInt32<decltype(t)>(s.int32RoundTrips);
                  }),
                  "int32-ping-pong " + std::to_string(s.int32RoundTrips)});
  list.push_back(
      {"string-ping-pong",
       "100-byte WriteString/ReadString echo, " + Count(s.stringRoundTrips) +
           " round trips",
       "µs/round trip", false, kNoTimeout, OnEachTransport([s](auto t, int) {
         return PingPongString<decltype(t)>(s.stringRoundTrips, kStringLength);
       }),
       "string-ping-pong " + std::to_string(s.stringRoundTrips) + " " +
           std::to_string(kStringLength)});
  list.push_back({"one-way-int32",
                  Count(s.oneWayValues) + " WriteInt32 (buffered: " +
                      Count(s.oneWayBufferedValues) + "), read with ReadInt32",
                  "M values/s", true, kNoTimeout,
                  OnEachTransport([s](auto t, int transport) {
                    return OneWayInt32<decltype(t)>(Buffers(transport)
                                                        ? s.oneWayBufferedValues
                                                        : s.oneWayValues);
                  }),
                  "one-way-int32 " + std::to_string(s.oneWayBufferedValues)});
  list.push_back({"message",
                  "six-field message (int32, uint64, uint16, 40-byte string, "
                  "uint8, uint64) echo, " +
                      Count(s.messageRoundTrips) + " round trips",
                  "µs/round trip", false, kNoTimeout,
                  OnEachTransport([s](auto t, int) {
                    return MessageEcho<decltype(t)>(s.messageRoundTrips);
                  }),
                  "message " + std::to_string(s.messageRoundTrips)});
  list.push_back({"churn",
                  Count(s.churnConnections) +
                      " × (connect, accept, 8 bytes each way, release)",
                  "conn/s", true, kUnbuffered,
                  OnEachTransport([s](auto t, int) {
                    return Churn<decltype(t)>(s.churnConnections);
                  }),
                  ""});
  for (std::size_t bytes = 1; bytes <= kSweepMax; bytes *= 2) {
    const int roundTrips = SweepRoundTrips(s, bytes);
    list.push_back({"sweep-" + std::to_string(bytes),
                    SizeLabel(bytes) + " Write/Read echo", "µs/round trip",
                    false, kUnbuffered,
                    OnEachTransport([bytes, roundTrips](auto t, int) {
                      return SizeEcho<decltype(t)>(bytes, roundTrips);
                    }),
                    "", bytes});
  }
  return list;
}

// What the run compares: `transport` against `against` on `workload`.
// kAtLeast: speed ratio ≥ bound; kTimeAtMost: time ratio ≤ bound; kShow:
// the speed ratio, with no bound.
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
      {"one-way int32, coalescing on", "one-way-int32", kVelmorCoalescing,
       kRawBuffered, Goal::kAtLeast, 0.5},
      {"one-way int32, coalescing on", "one-way-int32", kVelmorCoalescing,
       kJava, Goal::kAtLeast, 2.0},
      {"six-field message round trip, coalescing on", "message",
       kVelmorCoalescing, kRawBuffered, Goal::kTimeAtMost, 1.15},
      {"six-field message round trip, coalescing on", "message",
       kVelmorCoalescing, kJava, Goal::kTimeAtMost, 0.8},
      {"one-way int32, coalescing off", "one-way-int32", kVelmor, kRaw,
       Goal::kAtLeast, 1.0},
      {"string ping-pong, coalescing off (raw: two writes a string)",
       "string-ping-pong", kVelmor, kRaw, Goal::kAtLeast, 1.0},
      {"int32 ping-pong, coalescing off", "int32-ping-pong", kVelmor, kRaw,
       Goal::kAtLeast, 0.95},
      {"bulk, coalescing off", "bulk", kVelmor, kRaw, Goal::kAtLeast, 0.95},
      {"int32 ping-pong, time-out set: its cost", "int32-ping-pong",
       kVelmorTimeout, kVelmor, Goal::kAtLeast, 0.95},
      {"int32 ping-pong, time-out set", "int32-ping-pong", kVelmorTimeout, kRaw,
       Goal::kShow, 0},
      {"bulk, time-out set: its cost", "bulk", kVelmorTimeout, kVelmor,
       Goal::kShow, 0},
      {"six-field message round trip, coalescing off", "message", kVelmor, kRaw,
       Goal::kShow, 0},
      {"churn", "churn", kVelmor, kAsio, Goal::kAtLeast, 0.95},
  };
  return goals;
}

using Samples = std::array<std::vector<double>, kTransports>;

struct Run {
  std::vector<Workload> list;
  std::vector<Samples> samples;
  std::array<std::string, kTransports> unavailable;  // why, when skipped

  const Workload* Find(const std::string& name, std::size_t* index) const {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].name == name) {
        *index = i;
        return &list[i];
      }
    }
    return nullptr;
  }
};

std::string Cell(const Run& run, std::size_t i, int t) {
  const auto& values = run.samples[i][static_cast<std::size_t>(t)];
  if (values.empty()) return "";
  return Figure(Median(values));
}

void PrintMainTable(const Run& run) {
  std::cout << "| Workload | Unit |";
  for (const char* title : kColumnTitles) std::cout << ' ' << title << " |";
  std::cout << "\n|---|---|";
  for (int t = 0; t < kTransports; ++t) std::cout << "---:|";
  std::cout << '\n';
  for (std::size_t i = 0; i < run.list.size(); ++i) {
    const Workload& w = run.list[i];
    const Samples& s = run.samples[i];
    const bool ran = std::any_of(
        s.begin(), s.end(), [](const auto& values) { return !values.empty(); });
    if (w.sweepSize != 0 || !ran) continue;
    std::cout << "| " << w.name << ": " << w.title << " | " << w.unit << " |";
    for (int t = 0; t < kTransports; ++t)
      std::cout << ' ' << Cell(run, i, t) << " |";
    std::cout << '\n';
  }
}

// One row of the goals table; `judge`: whether to say if the goal was met
// (a smoke run's figures mean nothing).
std::string GoalRow(const Run& run, const Goal& goal, bool judge) {
  std::size_t i = 0;
  const Workload* w = run.Find(goal.workload, &i);
  const std::string pair = std::string(kTransportNames[goal.transport]) +
                           " ÷ " + kTransportNames[goal.against];
  std::string row = "| " + goal.text + " | " + pair + " | ";
  std::string target = "";
  if (goal.form == Goal::kAtLeast) target = "speed ≥ " + Ratio(goal.bound);
  if (goal.form == Goal::kTimeAtMost) target = "time ≤ " + Ratio(goal.bound);
  for (int t : {goal.transport, goal.against}) {
    if (!run.unavailable[t].empty()) {
      return row + "| " + target + " | not measured: " + run.unavailable[t] +
             " |";
    }
  }
  if (!w || run.samples[i][goal.transport].empty() ||
      run.samples[i][goal.against].empty()) {
    return row + "| " + target + " | not run |";
  }
  const double speed =
      MedianRatio(run.samples[i][goal.transport], run.samples[i][goal.against],
                  w->higherIsBetter);
  const bool timeForm = goal.form == Goal::kTimeAtMost;
  row += (timeForm ? "time " + Ratio(1 / speed) : "speed " + Ratio(speed)) +
         " | " + target + " | ";
  if (goal.form == Goal::kShow || !judge) return row + " |";
  const bool met = timeForm ? 1 / speed <= goal.bound : speed >= goal.bound;
  return row + (met ? "met" : "**missed**") + " |";
}

void PrintGoals(const Run& run, bool judge) {
  PrintGoalsHeading();
  for (const Goal& goal : Goals())
    std::cout << GoalRow(run, goal, judge) << '\n';
}

void PrintSweepTable(const Run& run) {
  std::ostringstream rows;
  for (std::size_t i = 0; i < run.list.size(); ++i) {
    const Workload& w = run.list[i];
    const Samples& s = run.samples[i];
    if (w.sweepSize == 0 || s[kVelmor].empty()) continue;
    rows << "| " << SizeLabel(w.sweepSize) << " | " << Cell(run, i, kVelmor)
         << " | " << Cell(run, i, kRaw) << " | " << Cell(run, i, kAsio) << " | "
         << Ratio(MedianRatio(s[kVelmor], s[kRaw], w.higherIsBetter)) << " | "
         << Ratio(MedianRatio(s[kVelmor], s[kAsio], w.higherIsBetter))
         << " |\n";
  }
  if (rows.str().empty()) return;
  std::cout << "\nWrite/Read echo by size, µs per round trip:\n\n"
               "| Size | velmor | raw POSIX | Boost.Asio | velmor ÷ raw "
               "| velmor ÷ Asio |\n|---:|---:|---:|---:|---:|---:|\n"
            << rows.str();
}

void WriteSweep(const std::string& path, const Run& run) {
  std::ofstream out(path);
  out << "# bytes, then median µs per round trip: velmor raw asio\n";
  for (std::size_t i = 0; i < run.list.size(); ++i) {
    const Samples& s = run.samples[i];
    if (run.list[i].sweepSize == 0 || s[kVelmor].empty()) continue;
    out << run.list[i].sweepSize << ' ' << Median(s[kVelmor]) << ' '
        << Median(s[kRaw]) << ' ' << Median(s[kAsio]) << '\n';
  }
  if (!out) Fail("cannot write " + path);
}

// One repetition: every selected workload once on each of its transports
// that can run, the order rotating with the repetition and the workload.
// `samples` null: a warm-up whose figures are dropped.
void RunRepetition(int repetition, const std::vector<Workload>& list,
                   const std::string& only,
                   const std::array<std::string, kTransports>& unavailable,
                   JavaPeer* java, std::vector<Samples>* samples) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Workload& w = list[i];
    if (w.name.rfind(only, 0) != 0) continue;
    std::vector<int> order;
    for (int t : w.transports) {
      if (unavailable[t].empty() && (t != kJava || !w.javaCommand.empty())) {
        order.push_back(t);
      }
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
      const int t = order[(k + repetition + i) % order.size()];
      const double value = t == kJava ? java->Run(w.javaCommand) : w.run(t);
      if (samples) (*samples)[i][t].push_back(value);
    }
    std::cerr << '.' << std::flush;
  }
}

struct Options : RunOptions {
  std::string javaClasses;
};

// The full sizes times `scale` (at least one of each): smaller runs under
// a profiler, longer ones on a noisy machine.
Sizes Scaled(Sizes s, double scale) {
  auto times = [scale](auto value) { return ScaledCount(value, scale); };
  s.bulkBytes = std::max<std::uint64_t>(kBlock, times(s.bulkBytes));
  s.int32RoundTrips = times(s.int32RoundTrips);
  s.stringRoundTrips = times(s.stringRoundTrips);
  s.oneWayValues = times(s.oneWayValues);
  s.oneWayBufferedValues = times(s.oneWayBufferedValues);
  s.messageRoundTrips = times(s.messageRoundTrips);
  s.churnConnections = times(s.churnConnections);
  s.sweepBytesPerSize = times(s.sweepBytesPerSize);
  s.sweepMinRoundTrips = times(s.sweepMinRoundTrips);
  s.sweepMaxRoundTrips = times(s.sweepMaxRoundTrips);
  return s;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (ParseRunOption(argc, argv, i, options)) continue;
    if (std::string(argv[i]) == "--java" && i + 1 < argc) {
      options.javaClasses = argv[++i];
    } else {
      std::cerr << "usage: velmor_bench [--smoke] [--repetitions N] "
                   "[--only PREFIX] [--out DIR] [--java CLASSDIR] "
                   "[--transport NAME]... [--scale FACTOR]\n";
      std::exit(2);
    }
  }
  if (options.smoke) options.repetitions = 1;
  return options;
}

// Why a velmor setting cannot be measured: "" when the library supports it.
template <typename Setup>
std::string Unsupported() {
  const qz::net::QZSockError res = Probe<Setup>();
  return res == qz::net::QZSockOk ? "" : std::string("velmor: ") + res.what();
}

std::unique_ptr<JavaPeer> StartJava(const Options& options,
                                    std::string* whyNot) {
  if (options.javaClasses.empty()) {
    *whyNot = "no JDK (no --java)";
    return nullptr;
  }
  return JavaPeer::Start(options.javaClasses, whyNot);
}

}  // namespace
}  // namespace velmor_bench

int main(int argc, char** argv) {
  using namespace velmor_bench;
  // A JVM that died must fail a write to its pipe, not end this process.
  signal(SIGPIPE, SIG_IGN);
  const Options options = ParseOptions(argc, argv);
  Run run;
  run.list = MakeWorkloads(options.smoke ? kSmokeSizes
                                         : Scaled(kFullSizes, options.scale));
  run.samples.resize(run.list.size());
  run.unavailable[kVelmorCoalescing] = Unsupported<CoalescingSocket>();
  run.unavailable[kVelmorTimeout] = Unsupported<TimeoutSocket>();
  const std::unique_ptr<JavaPeer> java =
      StartJava(options, &run.unavailable[kJava]);
  SkipUnchosen(options.transports, kTransportNames, run.unavailable);

  if (!options.smoke) {
    std::cerr << "warm-up ";
    RunRepetition(0, MakeWorkloads(kSmokeSizes), options.only, run.unavailable,
                  java.get(), nullptr);
    std::cerr << '\n';
  }
  for (int r = 0; r < options.repetitions; ++r) {
    std::cerr << "repetition " << r + 1 << '/' << options.repetitions << ' ';
    RunRepetition(r, run.list, options.only, run.unavailable, java.get(),
                  &run.samples);
    std::cerr << '\n';
  }

  if (options.smoke) {
    PrintSmokeNotice();
  }
  PrintMainTable(run);
  PrintGoals(run, !options.smoke);
  PrintSweepTable(run);
  if (!options.outDir.empty()) {
    WriteRawFigures(options.outDir + "/raw.csv", run, kTransportNames);
    WriteSweep(options.outDir + "/size_sweep.dat", run);
  }
  return 0;
}
