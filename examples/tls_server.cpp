// A TLS server: the echo of strings, encrypted. SetTls gives the acceptor
// its certificate and key; with a client authority it also asks every
// client for a certificate that authority signed (mutual TLS) and shows the
// name in it. The handshake happens inside Listen: the socket it returns
// already speaks TLS, with every socket call as over plain TCP.
//
//   tls_server PORT CERT_FILE KEY_FILE [CLIENT_CA_FILE]
//
// Serves one client until it closes. Exit status: 0 when the client was
// served, 1 on any failure, 2 on a bad command line, 3 when the client did
// not finish within 30 seconds.

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;

namespace {

int Fail(const std::string& what, const QZSockError& err) {
  std::cerr << "tls server: " << what << ": " << err.what() << " ("
            << qz::net::QZSockReasonName(err.Reason()) << ")" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if (argc < 4 || argc > 5 || !example::ParsePort(argv[1], port)) {
    std::cerr << "usage: tls_server PORT CERT_FILE KEY_FILE [CLIENT_CA_FILE]"
              << std::endl;
    return 2;
  }
  const char* clientAuthority = argc == 5 ? argv[4] : nullptr;
  example::Watchdog watchdog(example::kTimeLimit);

  qz::net::VELMORAcceptor acceptor;
  // A missing file, a bad PEM or a key of another certificate fails here,
  // with the file's name in the message, not at the first client.
  QZSockError err = acceptor.SetTls(argv[2], argv[3]);
  if (err != QZSockOk) return Fail("cannot use the certificate", err);
  if (clientAuthority != nullptr) {
    err = acceptor.SetTlsClientAuthority(clientAuthority);
    if (err != QZSockOk) return Fail("cannot use the client authority", err);
  }
  // Bounds each client's handshake as well as its later calls, so a client
  // that connects and stays silent cannot hold the server.
  acceptor.SetSocketTimeout(std::chrono::seconds(10));
  err = acceptor.OnCreate(port);
  if (err != QZSockOk) return Fail("cannot listen", err);
  std::cout << "tls server: listening on port " << port
            << (clientAuthority ? ", client certificates required" : "")
            << std::endl;

  // A client whose handshake fails is dropped inside Listen, which goes on
  // waiting for the next one.
  std::unique_ptr<qz::net::VELMORSocket> sock;
  try {
    sock.reset(acceptor.Listen());
  } catch (const QZSockError& failure) {
    return Fail("accept failed", failure);
  }
  const std::string name = sock->PeerCertificateName();
  std::cout << "tls server: client " << sock->PeerAddress() << " connected"
            << (name.empty() ? std::string(" without a certificate")
                             : " as \"" + name + "\"")
            << std::endl;

  std::string text;
  for (;;) {
    err = sock->ReadString(text);
    // The client's Close sends close_notify: a clean end of the stream.
    // A peer that just drops the connection gives TlsFailure instead.
    if (err.Reason() == QZSockReason::EndOfStream) break;
    if (err != QZSockOk) return Fail("read failed", err);
    std::cout << "tls server: echoes \"" << text << "\"" << std::endl;
    err = sock->WriteString(text);
    if (err != QZSockOk) return Fail("write failed", err);
  }
  std::cout << "tls server: the client closed its side" << std::endl;
  return sock->Close() == QZSockOk ? 0 : 1;
}
