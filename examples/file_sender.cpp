// The sending half of a small file transfer (see file_receiver). It
// connects with the callback form of ConnectAsync, sends the whole file as
// one string followed by its 64-bit checksum, and waits for the receiver's
// one-byte verdict.
//
//   file_sender HOST PORT FILE
//
// Exit status: 0 when the receiver confirmed the file, 1 on any failure, 2
// on a bad command line, 3 when the receiver did not answer within 30
// seconds.

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;

namespace {

// What the connect callback hands over to the main thread.
struct Connection {
  std::unique_ptr<VELMORSocket> sock;
  std::string error;  // empty on success
};

int Fail(const std::string& what, const QZSockError& err) {
  std::cerr << "file sender: " << what << ": " << err.what() << std::endl;
  return 1;
}

bool ReadFile(const std::string& path, std::string& contents) {
  std::ifstream in(path, std::ios::binary);
  contents.assign(std::istreambuf_iterator<char>(in),
                  std::istreambuf_iterator<char>());
  return !in.bad() && in.is_open();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc != 4 || !example::ParsePort(argv[2], port)) {
    std::cerr << "usage: file_sender HOST PORT FILE" << std::endl;
    return 2;
  }
  const std::string host = argv[1];
  std::string contents;
  if (!ReadFile(argv[3], contents)) {
    std::cerr << "file sender: cannot read " << argv[3] << std::endl;
    return 1;
  }
  example::Watchdog watchdog(example::kTimeLimit);

  // Declared before the connector: its destructor stops the event loop, so
  // no callback can reach the promise after it is gone.
  std::promise<Connection> connected;
  std::future<Connection> outcome = connected.get_future();

  qz::net::VELMORConnector connector;
  connector.OnCreate(host.c_str(), port);
  // Returns at once; the callback runs later on the connector's event-loop
  // thread and owns the socket it is given.
  connector.ConnectAsync([&connected](VELMORSocket* sock, QZSockError err) {
    Connection result;
    result.sock.reset(sock);
    if (err != QZSockOk) result.error = err.what();
    connected.set_value(std::move(result));
  });

  if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::cerr << "file sender: no connection within 10 seconds" << std::endl;
    return 1;
  }
  // Declared after the connector, so released before it.
  Connection connection = outcome.get();
  if (!connection.sock) {
    std::cerr << "file sender: cannot connect to " << host << ":" << port
              << ": " << connection.error << std::endl;
    return 1;
  }
  VELMORSocket& sock = *connection.sock;

  QZSockError err = sock.WriteString(contents);
  if (err != QZSockOk) return Fail("sending the file failed", err);
  err = sock.WriteUInt64(example::Checksum(contents));
  if (err != QZSockOk) return Fail("sending the checksum failed", err);
  std::cout << "file sender: sent " << contents.size() << " bytes" << std::endl;

  std::uint8_t verdict = 0;
  err = sock.ReadUInt8(verdict);
  if (err != QZSockOk) return Fail("no answer", err);
  sock.Close();
  if (verdict != 1) {
    std::cerr << "file sender: the receiver rejected the file" << std::endl;
    return 1;
  }
  std::cout << "file sender: the receiver confirmed the file" << std::endl;
  return 0;
}
