#ifndef VELMOR_BENCH_SERVER_CONTROL_HPP
#define VELMOR_BENCH_SERVER_CONTROL_HPP

// What every server of the many-clients benchmark shares with its driver
// (many_clients.cpp), which starts it as a child process:
//
//   - the server listens on 127.0.0.1, on a port the system picks, and
//     prints "port N" as the first line of its standard output;
//   - it answers the echo of the six-field message (echo_wire.hpp) to any
//     number of clients, reading each message field by field and writing
//     the reply the same way;
//   - it reads commands from its standard input, one a line: "heap" is
//     answered with "heap BYTES" (the heap in use, every arena); at the end
//     of the input it stops and exits with 0.
//
// A server that cannot go on prints why on standard error and exits with 1.

#include <cstddef>
#include <string>

namespace velmor_bench {

// Prints "<program>: <what>" on standard error and ends the process.
[[noreturn]] void ServerFail(const std::string& what);

// Raises the soft descriptor limit to the hard one: one descriptor per
// client, and 10,000 clients are more than the usual soft limit.
void AllowAllDescriptors(const char* program);

// The heap in use now (mallinfo2: all arenas, mmapped blocks included).
std::size_t HeapInUse();

// Prints "port N" and flushes it, for the driver that waits for it.
void AnnouncePort(unsigned port);

// The driver's commands on standard input.
class ControlInput {
 public:
  // Reads what standard input holds (blocking while it holds nothing) and
  // answers each whole line. Returns false at the end of the input.
  bool ReadAndAnswer();

 private:
  std::string pending_;
};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_SERVER_CONTROL_HPP
