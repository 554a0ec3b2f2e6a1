// The receiving half of a small file transfer (see file_sender). It accepts
// one sender with the future form of ListenAsync, receives the file as one
// string followed by its 64-bit checksum, checks it, writes it to OUTPUT and
// answers with one byte: 1 when the file arrived intact, 0 when it did not.
//
//   file_receiver PORT OUTPUT
//
// Exit status: 0 when the file arrived intact and was written, 1 on any
// failure, 2 on a bad command line, 3 when the sender did not finish within
// 30 seconds.

#include <velmor/velmor.hpp>

#include <cstdint>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;

namespace {

int Fail(const std::string& what, const QZSockError& err) {
  std::cerr << "file receiver: " << what << ": " << err.what() << std::endl;
  return 1;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc != 3 || !example::ParsePort(argv[1], port)) {
    std::cerr << "usage: file_receiver PORT OUTPUT" << std::endl;
    return 2;
  }
  const std::string output = argv[2];
  example::Watchdog watchdog(example::kTimeLimit);

  qz::net::VELMORAcceptor acceptor;
  QZSockError err = acceptor.OnCreate(port);
  if (err != QZSockOk) return Fail("cannot listen", err);
  std::cout << "file receiver: listening on port " << port << std::endl;

  // The accept runs on a background task; get() waits for it and rethrows
  // the QZSockError of a failed accept.
  std::future<qz::net::VELMORSocket*> pending = acceptor.ListenAsync();
  std::unique_ptr<qz::net::VELMORSocket> sock;
  try {
    sock.reset(pending.get());
  } catch (const QZSockError& failure) {
    return Fail("accept failed", failure);
  }

  std::string contents;
  err = sock->ReadString(contents);
  if (err != QZSockOk) return Fail("receiving the file failed", err);
  std::uint64_t checksum = 0;
  err = sock->ReadUInt64(checksum);
  if (err != QZSockOk) return Fail("receiving the checksum failed", err);

  const bool intact = example::Checksum(contents) == checksum;
  const bool written = intact && WriteFile(output, contents);
  std::cout << "file receiver: " << contents.size() << " bytes, checksum "
            << (intact ? "matches" : "does not match") << std::endl;
  err = sock->WriteUInt8(written ? 1 : 0);
  if (err != QZSockOk) return Fail("answering failed", err);
  sock->Close();

  if (intact && !written) {
    std::cerr << "file receiver: cannot write " << output << std::endl;
  }
  if (!written) return 1;
  std::cout << "file receiver: wrote " << output << std::endl;
  return 0;
}
