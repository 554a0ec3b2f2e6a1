// The C++ side of the ctypes test: a velmor server that answers through
// the C++ classes what a program using the C interface sends.
//
//   cxx_peer [CERTIFICATE KEY]
//
// Prints the port it listens on (127.0.0.1, chosen by the system), accepts
// one client (over TLS with the certificate and key, if given) and answers:
//   int32 n, double x, string s, bool b, uint64 u  ->
//   int32 n + 1, double x * 2, string s reversed, bool !b, uint64 u - 1;
// then, for each uint8 k it receives, a string of k bytes "x", until the
// client ends the stream. Exit status 0 when the exchange went as described.

#include <velmor/velmor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;

int Fail(const char* step, const QZSockError& result) {
  std::fprintf(stderr, "cxx_peer: %s: %s\n", step, result.what());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qz::net::VELMORAcceptor acceptor;
  acceptor.SetTimeout(std::chrono::seconds(30));
  acceptor.SetSocketTimeout(std::chrono::seconds(30));
  if (argc == 3) {
    QZSockError tls = acceptor.SetTls(argv[1], argv[2]);
    if (tls != QZSockOk) return Fail("tls", tls);
  }
  QZSockError listening = acceptor.OnCreate("127.0.0.1", 0);
  if (listening != QZSockOk) return Fail("listen", listening);
  std::printf("%u\n", acceptor.Port());
  std::fflush(stdout);

  std::unique_ptr<qz::net::VELMORSocket> sock(acceptor.Listen());
  std::int32_t n = 0;
  double x = 0;
  std::string s;
  bool b = false;
  std::uint64_t u = 0;
  QZSockError result = sock->ReadInt32(n);
  if (result == QZSockOk) result = sock->ReadDouble(x);
  if (result == QZSockOk) result = sock->ReadString(s);
  if (result == QZSockOk) result = sock->ReadBool(b);
  if (result == QZSockOk) result = sock->ReadUInt64(u);
  if (result != QZSockOk) return Fail("values", result);
  std::reverse(s.begin(), s.end());
  result = sock->WriteInt32(n + 1);
  if (result == QZSockOk) result = sock->WriteDouble(x * 2);
  if (result == QZSockOk) result = sock->WriteString(s);
  if (result == QZSockOk) result = sock->WriteBool(!b);
  if (result == QZSockOk) result = sock->WriteUInt64(u - 1);
  if (result != QZSockOk) return Fail("answers", result);

  std::uint8_t count = 0;
  while (sock->ReadUInt8(count) == QZSockOk) {
    result = sock->WriteString(std::string(count, 'x'));
    if (result != QZSockOk) return Fail("strings", result);
  }
  return 0;
}
