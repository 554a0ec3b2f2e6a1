// What the benchmark programs share to read their options and report their
// figures: the options of a run, medians and ratios, the number formats of
// the Markdown tables and the raw figures file.

#ifndef VELMOR_BENCH_REPORT_HPP
#define VELMOR_BENCH_REPORT_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace velmor_bench {

[[noreturn]] void Fail(const std::string& what);

// The options every run of workloads over transports takes.
struct RunOptions {
  bool smoke = false;
  int repetitions = 5;
  std::string only;
  std::string outDir;
  std::vector<std::string> transports;  // empty: all
  double scale = 1;                     // of the full sizes
};

// Takes argv[i] (and its value, moving `i` past it) when it is one of
// --smoke, --repetitions, --only, --out, --transport and --scale; false
// when it is none of them or lacks its value.
bool ParseRunOption(int argc, char** argv, int& i, RunOptions& options);

// `value` times `scale`, at least one.
template <typename Count>
Count ScaledCount(Count value, double scale) {
  return std::max<Count>(
      1, static_cast<Count>(static_cast<double>(value) * scale));
}

// 0 for no values.
double Median(std::vector<double> values);

// The median of the speed ratios first ÷ second within each repetition
// (above 1: the first is faster). The transports of one repetition ran back
// to back and saw the same state of the machine; that cancels drift better
// than a ratio of two medians.
double MedianRatio(const std::vector<double>& first,
                   const std::vector<double>& second, bool higherIsBetter);

// A figure with three significant digits or so.
std::string Figure(double value);
// Two decimals.
std::string Ratio(double value);
// 10000 as "10,000".
std::string Count(int value);

// The heading of a goals table whose rows are ratios.
void PrintGoalsHeading();
void PrintSmokeNotice();

// Marks the transports that --transport did not name, and says on stderr
// which are skipped and why.
template <std::size_t kTransports>
void SkipUnchosen(const std::vector<std::string>& chosen,
                  const std::array<const char*, kTransports>& names,
                  std::array<std::string, kTransports>& unavailable) {
  for (std::size_t t = 0; t < kTransports; ++t) {
    if (!chosen.empty() &&
        std::find(chosen.begin(), chosen.end(), names[t]) == chosen.end()) {
      unavailable[t] = "not chosen (--transport)";
    }
    if (!unavailable[t].empty()) {
      std::cerr << "skipping " << names[t] << ": " << unavailable[t] << '\n';
    }
  }
}

// Every single figure of `run` (its workloads `list` and their `samples`,
// one vector a transport) as CSV.
template <typename Run, std::size_t kTransports>
void WriteRawFigures(const std::string& path, const Run& run,
                     const std::array<const char*, kTransports>& names) {
  std::ofstream out(path);
  out << "workload,unit,transport,repetition,value\n";
  for (std::size_t i = 0; i < run.list.size(); ++i) {
    for (std::size_t t = 0; t < kTransports; ++t) {
      const auto& values = run.samples[i][t];
      for (std::size_t r = 0; r < values.size(); ++r) {
        out << run.list[i].name << ',' << run.list[i].unit << ',' << names[t]
            << ',' << r + 1 << ',' << values[r] << '\n';
      }
    }
  }
  if (!out) Fail("cannot write " + path);
}

}  // namespace velmor_bench

#endif
