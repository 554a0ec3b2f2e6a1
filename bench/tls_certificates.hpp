#ifndef VELMOR_BENCH_TLS_CERTIFICATES_HPP
#define VELMOR_BENCH_TLS_CERTIFICATES_HPP

// The certificates of the TLS benchmarks, made at run time by the `openssl`
// command in a directory of their own: a CA, and a server certificate that
// it signed for localhost, 127.0.0.1 and ::1. Nothing of it is kept.

#include <string>

namespace velmor_bench {

enum class KeyKind { kRsa2048, kEcP256 };

struct TlsFiles {
  std::string authority;    // the CA's certificate (PEM)
  std::string certificate;  // the server's certificate (PEM)
  std::string key;          // the server's private key (PEM)
};

// Makes a CA and a server certificate with keys of `kind` under `directory`
// (created if missing); any failure of the command ends the process.
TlsFiles MakeTlsFiles(const std::string& directory, KeyKind kind);

// A fresh directory under $TMPDIR (or /tmp), removed with its files when
// the process ends normally.
std::string TemporaryDirectory();

// The files that the TLS transports use now; the workloads switch them
// (RSA or elliptic-curve keys) before their listeners are made.
TlsFiles& CurrentTlsFiles();

// Why velmor cannot make TLS sockets here ("" when it can): the result of
// SetTls on an acceptor and a connector with the current files.
std::string VelmorTlsUnsupported();

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_TLS_CERTIFICATES_HPP
