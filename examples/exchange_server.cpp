// The server half of the typical exchange. It accepts one client with the
// blocking Listen, reads a string and a 32-bit integer, and sends both back
// so that the client can show the bytes as they travel on the wire.
//
//   exchange_server PORT
//
// Exit status: 0 when the exchange went through, 1 on any failure, 2 on a
// bad command line, 3 when the client did not finish within 30 seconds.

#include <velmor/velmor.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;

namespace {

int Fail(const std::string& what, const QZSockError& err) {
  std::cerr << "server: " << what << ": " << err.what() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc != 2 || !example::ParsePort(argv[1], port)) {
    std::cerr << "usage: exchange_server PORT" << std::endl;
    return 2;
  }
  example::Watchdog watchdog(example::kTimeLimit);

  // The acceptor is declared first so that it outlives the socket it makes.
  qz::net::VELMORAcceptor acceptor;
  QZSockError err = acceptor.OnCreate(port);
  if (err != QZSockOk) return Fail("cannot listen", err);
  std::cout << "server: listening on port " << port << std::endl;

  std::unique_ptr<qz::net::VELMORSocket> sock;
  try {
    sock.reset(acceptor.Listen());
  } catch (const QZSockError& failure) {
    return Fail("accept failed", failure);
  }
  std::cout << "server: accepted a connection" << std::endl;

  // The out-parameter forms tell a failure from an empty string or a zero.
  std::string text;
  err = sock->ReadString(text);
  if (err != QZSockOk) return Fail("ReadString failed", err);
  std::cout << "server: ReadString() -> \"" << text << "\"" << std::endl;

  std::int32_t value = 0;
  err = sock->ReadInt32(value);
  if (err != QZSockOk) return Fail("ReadInt32 failed", err);
  std::cout << "server: ReadInt32()  -> " << value << std::endl;

  std::cout << "server: sends both back: WriteString(\"" << text
            << "\"), WriteInt32(" << value << ")" << std::endl;
  err = sock->WriteString(text);
  if (err != QZSockOk) return Fail("WriteString failed", err);
  err = sock->WriteInt32(value);
  if (err != QZSockOk) return Fail("WriteInt32 failed", err);

  sock->Close();
  std::cout << "server: done" << std::endl;
  return 0;
}
