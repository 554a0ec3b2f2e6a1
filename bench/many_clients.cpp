// velmor_many_clients: many clients on few threads. A request/response load
// of the six-field message from this process (load_generator.hpp: one
// thread, one epoll set) against servers that each run as a process of
// their own, in one run:
//
//   velmor, async, 1 thread   WaitReadableAsync, SetThreads(1)
//   velmor, async, 2 threads  the same with SetThreads(2)
//   velmor, thread per client Listen and a thread per client, blocking reads
//   Boost.Asio                asynchronous, one io_context on one thread
//   raw epoll                 one thread, one epoll set: the limit
//
//   velmor_many_clients [--smoke] [--repetitions N] [--connections N,...]
//                       [--seconds S] [--server NAME]... [--out DIR]
//                       [--port PORT]
//
// Every repetition measures each connection count on every server, the
// servers' order rotating; a measurement starts the server afresh, opens
// one connection and makes one exchange (what all connections share is
// then in place), takes the server's memory, opens the others, runs the
// closed loop (a warm-up, then the timed window), and takes the server's
// threads and memory again with every connection idle and open. The
// figures are the medians of the repetitions, the ratios the medians of
// the ratios within each repetition. Prints Markdown tables on stdout; with
// --out, writes every single figure to many_clients.csv. --smoke: 100
// connections, one repetition, short stages; it checks that every server
// works and measures nothing. The server programs are looked for beside
// this one. --port loads a server started by hand (under a profiler, say)
// that listens on 127.0.0.1:PORT, once per connection count, and prints
// the load's figures only.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "load_generator.hpp"
#include "server_process.hpp"

namespace velmor_bench {
namespace {

struct Server {
  std::string name;   // raw figures and --server
  std::string title;  // the tables
  std::string program;
  std::vector<std::string> arguments;
};

const std::vector<Server>& Servers() {
  static const std::vector<Server> servers = {
      {"velmor-async-1",
       "velmor, async, 1 thread",
       "velmor_server_async",
       {"1"}},
      {"velmor-async-2",
       "velmor, async, 2 threads",
       "velmor_server_async",
       {"2"}},
      {"velmor-threads",
       "velmor, thread per client",
       "velmor_server_thread_per_client",
       {}},
      {"asio", "Boost.Asio, async", "velmor_server_asio", {}},
      {"epoll", "raw epoll", "velmor_server_epoll", {}},
  };
  return servers;
}

struct Sample {
  LoadFigures load;
  int threads = 0;
  double heapPerConnection = 0;      // bytes
  double residentPerConnection = 0;  // bytes
  double serverCpuMicros = 0;        // processor time per request
  double generatorCpuMicros = 0;
};

struct Options {
  bool smoke = false;
  int repetitions = 5;
  std::vector<int> connections = {100, 1000, 10000};
  double seconds = 3;                // the timed window
  double warmUp = 1;                 // at least this much before it
  std::vector<std::string> servers;  // empty: all
  std::string outDir;
  int port = 0;  // a server started by hand: load figures only
};

// One measurement; throws on any failure.
Sample Measure(const std::string& directory, const Server& server,
               int connections, const Options& options) {
  using std::chrono::duration_cast;
  using Duration = LoadGenerator::Duration;
  const auto seconds = [](double s) {
    return duration_cast<Duration>(std::chrono::duration<double>(s));
  };
  const Duration limit = std::chrono::seconds(120);
  ServerProcess process(directory + "/" + server.program, server.arguments);
  Sample sample;
  {
    LoadGenerator load(process.Port());
    load.Open(1);
    load.Run(Duration::zero(), Duration::zero(), limit);
    const std::size_t heapBefore = process.Heap();
    const std::size_t residentBefore = process.Resident();
    load.Open(connections - 1);
    const double cpuBefore = process.CpuSeconds();
    sample.load =
        load.Run(seconds(options.warmUp), seconds(options.seconds), limit);
    const double perRequest = 1e6 / std::max(1.0, sample.load.echoes);
    sample.serverCpuMicros = (process.CpuSeconds() - cpuBefore) * perRequest;
    sample.generatorCpuMicros = sample.load.cpuSeconds * perRequest;
    sample.threads = process.Threads();
    const double added = std::max(1, connections - 1);
    sample.heapPerConnection =
        (static_cast<double>(process.Heap()) - heapBefore) / added;
    sample.residentPerConnection =
        (static_cast<double>(process.Resident()) - residentBefore) / added;
  }
  const std::string stopped = process.Stop(std::chrono::seconds(30));
  if (!stopped.empty()) throw std::runtime_error("at the end it " + stopped);
  return sample;
}

// The samples of one server at one connection count, by repetition; a
// failed measurement leaves its repetition out and says why.
struct Cell {
  std::map<int, Sample> byRepetition;
  std::string failure;
};
using Results = std::map<std::pair<int, std::string>, Cell>;

template <typename Field>
double MedianOf(const Cell& cell, Field field) {
  std::vector<double> values;
  for (const auto& entry : cell.byRepetition)
    values.push_back(field(entry.second));
  return Median(values);
}

// The median over the repetitions that both ran of field(a) ÷ field(b).
template <typename Field>
double MedianRatio(const Cell& a, const Cell& b, Field field) {
  std::vector<double> ratios;
  for (const auto& [repetition, sample] : a.byRepetition) {
    const auto other = b.byRepetition.find(repetition);
    if (other != b.byRepetition.end() && field(other->second) > 0) {
      ratios.push_back(field(sample) / field(other->second));
    }
  }
  return Median(ratios);
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double Rate(const Sample& s) { return s.load.requestsPerSecond; }
double P99(const Sample& s) { return s.load.p99Micros; }
double ServerCpu(const Sample& s) { return s.serverCpuMicros; }

// A column of the main table: its title and how a sample gives its figure.
struct Column {
  const char* title;
  double (*field)(const Sample&);
  std::string (*format)(double);
};

std::string KiB(double bytes) { return Fixed(bytes / 1024, 2); }
std::string Whole(double value) { return Fixed(value, 0); }

const std::vector<Column>& Columns() {
  static const std::vector<Column> columns = {
      {"requests/s", Rate, Whole},
      {"p50 µs", [](const Sample& s) { return s.load.p50Micros; }, Figure},
      {"p99 µs", P99, Figure},
      {"server threads", [](const Sample& s) { return double(s.threads); },
       Whole},
      {"server heap per connection, KiB",
       [](const Sample& s) { return s.heapPerConnection; }, KiB},
      {"server RSS per connection, KiB",
       [](const Sample& s) { return s.residentPerConnection; }, KiB},
      {"server CPU µs per request", ServerCpu, Figure},
      {"generator CPU µs per request",
       [](const Sample& s) { return s.generatorCpuMicros; }, Figure},
  };
  return columns;
}

void PrintTable(const Results& results, const Options& options,
                const std::vector<Server>& chosen) {
  std::cout << "| Connections | Server |";
  for (const Column& column : Columns())
    std::cout << ' ' << column.title << " |";
  std::cout << "\n|---:|---|";
  for (std::size_t i = 0; i < Columns().size(); ++i) std::cout << "---:|";
  std::cout << '\n';
  for (int connections : options.connections) {
    for (const Server& server : chosen) {
      const Cell& cell = results.at({connections, server.name});
      std::cout << "| " << Count(connections) << " | " << server.title;
      if (cell.byRepetition.empty()) {
        std::cout << " (failed: " << cell.failure << ") |";
        for (std::size_t i = 0; i < Columns().size(); ++i) std::cout << " |";
      } else {
        if (!cell.failure.empty()) std::cout << " (a repetition failed)";
        std::cout << " |";
        for (const Column& column : Columns()) {
          std::cout << ' ' << column.format(MedianOf(cell, column.field))
                    << " |";
        }
      }
      std::cout << '\n';
    }
  }
}

// The goals, at the largest connection count, for each asynchronous velmor
// server; `judge`: whether to say if a goal was met.
void PrintGoals(const Results& results, const Options& options,
                const std::vector<Server>& chosen, bool judge) {
  const int connections = options.connections.back();
  std::ostringstream rows;
  const auto find = [&](const std::string& name) -> const Cell* {
    const auto at = results.find({connections, name});
    return at == results.end() || at->second.byRepetition.empty() ? nullptr
                                                                  : &at->second;
  };
  const Cell* asio = find("asio");
  const Cell* epoll = find("epoll");
  for (const Server& server : chosen) {
    if (server.name.rfind("velmor-async", 0) != 0) continue;
    const Cell* velmor = find(server.name);
    const auto row = [&](const std::string& measure, bool available,
                         double value, const std::string& target, bool met) {
      rows << "| " << server.title << " | " << measure << " | "
           << (!available                    ? std::string("not measured")
               : measure == "server threads" ? Whole(value)
                                             : Fixed(value, 2))
           << " | " << target << " | "
           << (!available || !judge || target.empty() ? ""
               : met                                  ? "met"
                                                      : "**missed**")
           << " |\n";
    };
    double value = 0;
    value = velmor && asio ? MedianRatio(*velmor, *asio, Rate) : 0;
    row("requests/s ÷ Boost.Asio", velmor && asio, value, "≥ 0.90",
        value >= 0.9);
    value = velmor && epoll ? MedianRatio(*velmor, *epoll, Rate) : 0;
    row("requests/s ÷ raw epoll", velmor && epoll, value, "≥ 0.80",
        value >= 0.8);
    value = velmor && asio ? MedianRatio(*velmor, *asio, P99) : 0;
    row("p99 latency ÷ Boost.Asio", velmor && asio, value, "≤ 1.20",
        value <= 1.2);
    value = velmor
                ? MedianOf(*velmor, [](const Sample& s) { return s.threads; })
                : 0;
    row("server threads", velmor != nullptr, value, "≤ 3", value <= 3);
    value =
        velmor ? MedianOf(*velmor,
                          [](const Sample& s) { return s.heapPerConnection; }) /
                     1024
               : 0;
    row("heap per connection, KiB", velmor != nullptr, value, "≤ 4",
        value <= 4);
    value = velmor && asio ? MedianRatio(*velmor, *asio, ServerCpu) : 0;
    row("server CPU per request ÷ Boost.Asio (no goal)", velmor && asio, value,
        "", true);
  }
  if (rows.str().empty()) return;
  std::cout << "\nGoals at " << Count(connections)
            << " connections (ratios: the median of the ratios within each "
               "repetition):\n\n| Server | Measure | Measured | Target | "
               "Result |\n|---|---|---:|---|---|\n"
            << rows.str();
}
void WriteRawFigures(const std::string& path, const Results& results) {
  std::ofstream out(path);
  out << "connections,server,repetition,requests_per_s,p50_us,p99_us,"
         "threads,heap_per_connection,rss_per_connection\n";
  for (const auto& [key, cell] : results) {
    for (const auto& [repetition, s] : cell.byRepetition) {
      out << key.first << ',' << key.second << ',' << repetition << ','
          << s.load.requestsPerSecond << ',' << s.load.p50Micros << ','
          << s.load.p99Micros << ',' << s.threads << ',' << s.heapPerConnection
          << ',' << s.residentPerConnection << '\n';
    }
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<int> ParseCounts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    const int count = std::atoi(item.c_str());
    if (count > 0) counts.push_back(count);
  }
  return counts;
}

[[noreturn]] void Usage() {
  std::cerr << "usage: velmor_many_clients [--smoke] [--repetitions N] "
               "[--connections N,...] [--seconds S] [--server NAME]... "
               "[--out DIR] [--port PORT]\n";
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--repetitions" && hasValue) {
      options.repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--connections" && hasValue) {
      options.connections = ParseCounts(argv[++i]);
      if (options.connections.empty()) Usage();
    } else if (arg == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
      if (!(options.seconds > 0)) Usage();
    } else if (arg == "--server" && hasValue) {
      options.servers.push_back(argv[++i]);
    } else if (arg == "--port" && hasValue) {
      options.port = std::atoi(argv[++i]);
      if (options.port <= 0 || options.port > 65535) Usage();
    } else if (arg == "--out" && hasValue) {
      options.outDir = argv[++i];
    } else {
      Usage();
    }
  }
  if (options.smoke) {
    options.repetitions = 1;
    options.connections = {100};
    options.seconds = 0.5;
    options.warmUp = 0.2;
  }
  return options;
}

// --port: the load alone, against a server that this program did not start.
int LoadByHand(const Options& options) {
  using Duration = LoadGenerator::Duration;
  const auto seconds = [](double s) {
    return std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(s));
  };
  std::cout << "| Connections | requests/s | p50 µs | p99 µs | generator CPU "
               "µs per request |\n|---:|---:|---:|---:|---:|\n";
  for (int connections : options.connections) {
    try {
      LoadGenerator load(static_cast<std::uint16_t>(options.port));
      load.Open(connections);
      const LoadFigures f =
          load.Run(seconds(options.warmUp), seconds(options.seconds),
                   std::chrono::seconds(120));
      std::cout << "| " << Count(connections) << " | "
                << Whole(f.requestsPerSecond) << " | " << Figure(f.p50Micros)
                << " | " << Figure(f.p99Micros) << " | "
                << Figure(f.cpuSeconds * 1e6 / std::max(1.0, f.echoes)) << " |"
                << std::endl;
    } catch (const std::exception& err) {
      std::cerr << connections << " connections: " << err.what() << '\n';
      return 1;
    }
  }
  return 0;
}

// The directory of this program, where the servers are built too.
std::string OwnDirectory() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string self(path, static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/'));
}

}  // namespace
}  // namespace velmor_bench

int main(int argc, char** argv) {
  using namespace velmor_bench;
  signal(SIGPIPE, SIG_IGN);  // a server that died must fail a write, not us
  // A descriptor per client: the soft limit is usually far below 10,000.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const Options options = ParseOptions(argc, argv);
  std::vector<Server> chosen;
  for (const Server& server : Servers()) {
    const auto& names = options.servers;
    if (names.empty() ||
        std::find(names.begin(), names.end(), server.name) != names.end()) {
      chosen.push_back(server);
    }
  }
  if (chosen.empty()) Usage();
  if (options.port != 0) return LoadByHand(options);
  const std::string directory = OwnDirectory();

  Results results;
  for (int connections : options.connections) {
    for (const Server& server : chosen) results[{connections, server.name}];
  }
  for (int r = 0; r < options.repetitions; ++r) {
    std::cerr << "repetition " << r + 1 << '/' << options.repetitions << ' ';
    for (std::size_t c = 0; c < options.connections.size(); ++c) {
      const int connections = options.connections[c];
      for (std::size_t k = 0; k < chosen.size(); ++k) {
        const Server& server =
            chosen[(k + static_cast<std::size_t>(r) + c) % chosen.size()];
        Cell& cell = results[{connections, server.name}];
        try {
          cell.byRepetition[r + 1] =
              Measure(directory, server, connections, options);
          std::cerr << '.' << std::flush;
        } catch (const std::exception& err) {
          cell.failure = err.what();
          std::cerr << "\n"
                    << server.name << " at " << connections
                    << " connections: " << err.what() << '\n';
        }
      }
    }
    std::cerr << '\n';
  }

  if (options.smoke) {
    std::cout << "Smoke run: 100 connections, one repetition, short stages. "
                 "It checks that every server works; its figures mean "
                 "nothing.\n\n";
  }
  PrintTable(results, options, chosen);
  PrintGoals(results, options, chosen, !options.smoke);
  if (!options.outDir.empty()) {
    WriteRawFigures(options.outDir + "/many_clients.csv", results);
  }
  bool anyFailed = false;
  for (const auto& entry : results) anyFailed |= !entry.second.failure.empty();
  return anyFailed ? 1 : 0;
}
