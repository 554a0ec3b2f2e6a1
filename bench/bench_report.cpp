/*
 * Gives the shared option parsing, statistics and number formats of the benchmark programs.
 * ParseRunOption fills a RunOptions from argv. Median and MedianRatio reduce the figures of the
 * repetitions. Figure, Ratio and Count format numbers for the Markdown tables, and the two Print
 * functions write fixed text to stdout.
 */
#include "bench_report.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmor_bench {

// `i` moves with ++i only when the option's value exists, so a trailing option without its value
// returns false.
bool ParseRunOption(int argc, char** argv, int& i, RunOptions& options) {
  const std::string arg = argv[i];
  const bool hasValue = i + 1 < argc;
  if (arg == "--smoke") {
    options.smoke = true;
  } else if (arg == "--repetitions" && hasValue) {
    // atoi gives 0 for a non-number, so "--repetitions x" becomes 1.
    options.repetitions = std::max(1, std::atoi(argv[++i]));
  } else if (arg == "--only" && hasValue) {
    options.only = argv[++i];
  } else if (arg == "--out" && hasValue) {
    options.outDir = argv[++i];
  } else if (arg == "--transport" && hasValue) {
    options.transports.push_back(argv[++i]);
  } else if (arg == "--scale" && hasValue) {
    options.scale = std::atof(argv[++i]);
    // The negated test also catches NaN; "--scale abc" parses to 0 and falls back to 1.
    if (!(options.scale > 0)) options.scale = 1;
  } else {
    return false;
  }
  return true;
}

// Takes its argument by value, so sorting leaves the caller's order intact; {1, 3, 5, 9} gives (3
// + 5) ÷ 2 = 4.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double MedianRatio(const std::vector<double>& first,
                   const std::vector<double>& second, bool higherIsBetter) {
  std::vector<double> ratios;
  // Pairs figures by repetition index; the longer vector's extra figures are ignored.
  const std::size_t n = std::min(first.size(), second.size());
  for (std::size_t r = 0; r < n; ++r) {
    // Times are inverted so that above 1 still means faster: 2 µs against 4 µs gives 4 ÷ 2 = 2.
    ratios.push_back(higherIsBetter ? first[r] / second[r]
                                    : second[r] / first[r]);
  }
  return Median(ratios);
}

std::string Figure(double value) {
  char text[32];
  // 123.4 prints "123", 12.34 prints "12.3", 1.234 prints "1.23".
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Ratio(double value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string Count(int value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

void PrintGoalsHeading() {
  std::cout << "\nGoals, as ratios within each repetition (speed: above 1 "
               "means the first is faster; time: below 1 means it takes "
               "less):\n\n| Goal | Ratio of | Measured | Target | Result "
               "|\n|---|---|---:|---|---|\n";
}

void PrintSmokeNotice() {
  std::cout << "Smoke run: tiny sizes, one repetition, no warm-up. It "
               "checks that every workload works; its figures mean "
               "nothing.\n\n";
}

}  // namespace velmor_bench
