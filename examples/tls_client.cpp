// A client for tls_server. SetTls names the authority that must have signed
// the server's certificate; the host given to OnCreate must be one of the
// names in that certificate. With a certificate and key of its own, the
// client can also reach a server that requires client certificates.
//
//   tls_client HOST PORT CA_FILE|system [CERT_FILE KEY_FILE]
//
// "system" trusts the system's authorities instead of a file: on Linux
// OpenSSL's default locations, on Windows the system's root store.
//
// Sends two strings and checks that both come back. Exit status: 0 when
// they did, 1 on any failure, 2 on a bad command line, 3 when the server
// did not answer within 30 seconds.

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;

namespace {

int Fail(const std::string& what, const QZSockError& err) {
  std::cerr << "tls client: " << what << ": " << err.what() << " ("
            << qz::net::QZSockReasonName(err.Reason()) << ")" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  if ((argc != 4 && argc != 6) || !example::ParsePort(argv[2], port)) {
    std::cerr
        << "usage: tls_client HOST PORT CA_FILE|system [CERT_FILE KEY_FILE]"
        << std::endl;
    return 2;
  }
  const std::string host = argv[1];
  example::Watchdog watchdog(example::kTimeLimit);

  qz::net::VELMORConnector connector;
  connector.OnCreate(host.c_str(), port);
  // Verification is always on: the server's certificate must chain to this
  // authority (or one of the system's) and name `host`.
  const std::string authority = argv[3];
  QZSockError err =
      connector.SetTls(authority == "system" ? nullptr : authority.c_str());
  if (err != QZSockOk) return Fail("cannot use the authority", err);
  if (argc == 6) {
    err = connector.SetTlsCertificate(argv[4], argv[5]);
    if (err != QZSockOk) return Fail("cannot use the certificate", err);
  }
  connector.SetTimeout(std::chrono::seconds(10));        // connecting
  connector.SetSocketTimeout(std::chrono::seconds(10));  // handshake, calls

  // A refused certificate shows here: reason CertificateRejected, with
  // OpenSSL's words for what was wrong ("certificate has expired", ...).
  std::unique_ptr<qz::net::VELMORSocket> sock(connector.Connect(err));
  if (!sock) return Fail("cannot connect to " + host, err);
  std::cout << "tls client: connected to \"" << sock->PeerCertificateName()
            << "\"" << std::endl;

  for (const std::string message : {"hello over TLS", "second message"}) {
    err = sock->WriteString(message);
    if (err != QZSockOk) return Fail("write failed", err);
    std::string echoed;
    err = sock->ReadString(echoed);
    if (err != QZSockOk) return Fail("no echo", err);
    std::cout << "tls client: sent \"" << message << "\", got back \"" << echoed
              << "\"" << std::endl;
    if (echoed != message) return 1;
  }
  // Close sends close_notify, so the server sees a clean end of stream.
  return sock->Close() == QZSockOk ? 0 : 1;
}
