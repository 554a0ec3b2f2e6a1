// Small helpers shared by the example programs: argument parsing, a hex
// view of bytes, and a watchdog that bounds how long a program may run.

#ifndef VELMOR_EXAMPLES_EXAMPLE_SUPPORT_HPP
#define VELMOR_EXAMPLES_EXAMPLE_SUPPORT_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace example {

// Every example ends by itself within this time, whatever its peer does.
constexpr std::chrono::seconds kTimeLimit{30};

// Reads a TCP port number (1 to 65535) from `text`.
inline bool ParsePort(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// "00 00 00 03" for the bytes 0, 0, 0, 3.
inline std::string Hex(const void* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

// FNV-1a, 64 bits: a small checksum that tells a damaged transfer.
inline std::uint64_t Checksum(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3u;
  }
  return hash;
}

// Ends the process with status 3 when it is still alive after `limit`.
// Blocking reads and accepts have no time limit of their own, so this is
// what keeps an example from waiting forever for a peer that never comes.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : guard([this, limit] { Guard(limit); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    wake.notify_one();
    guard.join();
  }

 private:
  void Guard(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!wake.wait_for(lock, limit, [this] { return finished; })) {
      std::fprintf(stderr, "gave up after %lld seconds\n",
                   static_cast<long long>(limit.count()));
      std::fflush(stdout);
      std::_Exit(3);
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool finished = false;
  std::thread guard;  // last: starts once the members above exist
};

}  // namespace example

#endif  // VELMOR_EXAMPLES_EXAMPLE_SUPPORT_HPP
