/*
 * Implements the server side of the driver protocol: failure reporting, the descriptor limit, the
 * port announcement and the line-based command reader on standard input. ServerFail prints the
 * name AllowAllDescriptors stored, so that call should come first.
 */
#include "server_control.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmor_bench {

namespace {
const char* programName = "server";
}  // namespace

void ServerFail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", programName, what.c_str());
  std::fflush(stderr);
  // _Exit runs no exit handlers and flushes no streams, so the message reaches stderr only through
  // the flush above.
  std::_Exit(1);
}

void AllowAllDescriptors(const char* program) {
  programName = program;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Raising the soft limit up to the hard one needs no privilege; a refusal is ignored.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void AnnouncePort(unsigned port) {
  std::printf("port %u\n", port);
  std::fflush(stdout);
}

bool ControlInput::ReadAndAnswer() {
  char chunk[256];
  ssize_t got;
  do {
    got = read(STDIN_FILENO, chunk, sizeof chunk);
  } while (got < 0 && errno == EINTR);
  // EAGAIN means no input yet on a non-blocking descriptor, not its end, so the server keeps
  // running.
  if (got < 0 && errno == EAGAIN) return true;
  if (got <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(got));
  // A line without its newline stays in pending_ until a later read completes it.
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (line == "heap") {
      std::printf("heap %zu\n", HeapInUse());
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  return true;
}

}  // namespace velmor_bench
