// A client for echo_server. It connects with the future form of
// ConnectAsync, which runs the connection attempt on a background task while
// the caller goes on, then sends each message and checks that the same text
// comes back.
//
//   echo_client HOST PORT MESSAGE...
//
// Exit status: 0 when every message came back unchanged, 1 on any failure,
// 2 on a bad command line, 3 when the server did not answer within 30
// seconds.

#include <velmor/velmor.hpp>

#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc < 4 || !example::ParsePort(argv[2], port)) {
    std::cerr << "usage: echo_client HOST PORT MESSAGE..." << std::endl;
    return 2;
  }
  const std::string host = argv[1];
  example::Watchdog watchdog(example::kTimeLimit);

  qz::net::VELMORConnector connector;
  connector.OnCreate(host.c_str(), port);
  std::future<qz::net::VELMORSocket*> pending = connector.ConnectAsync();
  // The caller is free here; get() waits for the attempt. A null socket
  // means that the name did not resolve or no address accepted.
  std::unique_ptr<qz::net::VELMORSocket> sock(pending.get());
  if (!sock) {
    std::cerr << "echo client: cannot connect to " << host << ":" << port
              << std::endl;
    return 1;
  }

  for (int i = 3; i < argc; ++i) {
    const std::string message = argv[i];
    QZSockError err = sock->WriteString(message);
    if (err != QZSockOk) {
      std::cerr << "echo client: sending failed: " << err.what() << std::endl;
      return 1;
    }
    std::string echoed;
    err = sock->ReadString(echoed);
    if (err != QZSockOk) {
      std::cerr << "echo client: no echo: " << err.what() << std::endl;
      return 1;
    }
    std::cout << "echo client: sent \"" << message << "\", got back \""
              << echoed << "\"" << std::endl;
    if (echoed != message) return 1;
  }
  sock->Close();  // the server's session ends when it sees the close
  return 0;
}
