// One end of the lossy-network test, run inside a network namespace by
// lossy_network_test.py:
//
//   lossy_peer server PORT        accepts one client and answers it
//   lossy_peer client HOST PORT   connects, sends, checks the answers
//
// The client sends a 4 MiB checksummed string, then makes 200 round trips of
// typed values and strings; the server checks every byte and answers. Each
// side prints one line of figures and exits with 0 only if all was intact.

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using Clock = std::chrono::steady_clock;

// Four MiB, 4194304 bytes: the server rejects a bulk string of any other length. Two hundred round
// trips follow the bulk transfer.
constexpr std::size_t kBulkBytes = 4 << 20;
constexpr int kRoundTrips = 200;

// Both ends compute this over the same bytes, so one 64-bit value sent after the string shows
// whether any byte changed on the way.
std::uint64_t Checksum(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Each byte is the top eight bits of a 64-bit linear congruential step, so a given size and seed
// always give the same bytes and the server can rebuild what the client sent without a copy. Round
// 0 has size 0 and is the empty string.
std::string Pattern(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    bytes[i] = static_cast<char>(seed >> 56);
  }
  return bytes;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exits with status 1 straight away, so the script sees a failure however deep the damaged step
// was.
[[noreturn]] void Fail(const char* side, const std::string& what) {
  std::fprintf(stderr, "lossy %s: %s\n", side, what.c_str());
  std::exit(1);
}

// Turns any result other than QZSockOk into a Fail whose message names the step and the library's
// error text.
void Check(const char* side, const QZSockError& res, const char* step) {
  if (res != QZSockOk) Fail(side, std::string(step) + ": " + res.what());
}

int Serve(unsigned short port) {
  VELMORAcceptor acceptor;
  Check("server", acceptor.OnCreate(port), "OnCreate");
  // Flushed so the line leaves stdout's buffer before Listen blocks.
  std::printf("listening\n");
  std::fflush(stdout);
  std::unique_ptr<VELMORSocket> sock(acceptor.Listen());

  std::string bulk;
  Check("server", sock->ReadString(bulk), "bulk string");
  std::uint64_t announced = 0;
  Check("server", sock->ReadUInt64(announced), "bulk checksum");
  // Both the length and the checksum must match before the server answers with its own checksum.
  if (bulk.size() != kBulkBytes || Checksum(bulk) != announced) {
    Fail("server", "bulk transfer damaged");
  }
  Check("server", sock->WriteUInt64(Checksum(bulk)), "bulk answer");

  for (int i = 0; i < kRoundTrips; ++i) {
    std::int32_t index = 0;
    std::int64_t value = 0;
    std::string text;
    Check("server", sock->ReadInt32(index), "index");
    Check("server", sock->ReadInt64(value), "value");
    Check("server", sock->ReadString(text), "text");
    // Round i must carry index i and the i*37-byte pattern seeded with i, so a lost, repeated or
    // reordered message also fails here.
    if (index != i || text != Pattern(static_cast<std::size_t>(i) * 37, i)) {
      Fail("server", "round trip " + std::to_string(i) + " damaged");
    }
    // The sum and the reversed text depend on what arrived, so the client can tell a real answer
    // from an echo.
    Check("server", sock->WriteInt64(value + index), "answer value");
    Check("server", sock->WriteString(std::string(text.rbegin(), text.rend())),
          "answer text");
  }
  std::printf("lossy server: %zu bytes and %d round trips intact\n",
              bulk.size(), kRoundTrips);
  return 0;
}

int Connect(const char* host, unsigned short port) {
  VELMORConnector connector;
  connector.OnCreate(host, port);
  std::unique_ptr<VELMORSocket> sock(connector.Connect());
  if (!sock) Fail("client", "could not connect");

  const Clock::time_point bulkStart = Clock::now();
  // Seed 4 fixes the bulk bytes, and their checksum goes out right after the string.
  const std::string bulk = Pattern(kBulkBytes, 4);
  Check("client", sock->WriteString(bulk), "bulk string");
  Check("client", sock->WriteUInt64(Checksum(bulk)), "bulk checksum");
  std::uint64_t answer = 0;
  Check("client", sock->ReadUInt64(answer), "bulk answer");
  if (answer != Checksum(bulk)) Fail("client", "bulk answer damaged");
  // The bulk time includes waiting for the server's checksum answer.
  const double bulkSeconds = SecondsSince(bulkStart);

  const Clock::time_point tripStart = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    // For i = 0 the value is -12345 and for i = 1 it is 1099511615431, so negative values and
    // values above 32 bits both cross the link.
    const std::int64_t value = (std::int64_t{1} << 40) * i - 12345;
    const std::string text = Pattern(static_cast<std::size_t>(i) * 37, i);
    Check("client", sock->WriteInt32(i), "index");
    Check("client", sock->WriteInt64(value), "value");
    Check("client", sock->WriteString(text), "text");
    std::int64_t sum = 0;
    std::string reversed;
    Check("client", sock->ReadInt64(sum), "answer value");
    Check("client", sock->ReadString(reversed), "answer text");
    if (sum != value + i ||
        reversed != std::string(text.rbegin(), text.rend())) {
      Fail("client", "answer " + std::to_string(i) + " damaged");
    }
  }
  std::printf(
      "lossy client: %zu bytes intact in %.1f s (%.0f KiB/s), %d round trips "
      "intact in %.1f s\n",
      bulk.size(), bulkSeconds, bulk.size() / 1024.0 / bulkSeconds, kRoundTrips,
      SecondsSince(tripStart));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The server takes three arguments and the client four. Anything else prints usage and returns
  // 2, apart from the 1 that reports damage.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 3) {
    return Serve(static_cast<unsigned short>(std::atoi(argv[2])));
  }
  if (mode == "client" && argc == 4) {
    return Connect(argv[2], static_cast<unsigned short>(std::atoi(argv[3])));
  }
  std::fprintf(stderr, "usage: %s server PORT | client HOST PORT\n", argv[0]);
  return 2;
}
