/*
 * Makes throwaway TLS material by running the `openssl` command. MakeTlsFiles writes an extensions
 * file, then a self-signed CA, then a server certificate signed by that CA, all into one
 * directory. TemporaryDirectory creates that directory with mkdtemp and records it, so an atexit
 * handler removes every recorded directory when the process exits normally. CurrentTlsFiles is the
 * one process-wide set that transports read when they are built. VelmorTlsUnsupported tries
 * velmor's SetTls with that set, so it must run after the set is filled.
 */
#include "tls_certificates.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "transports.hpp"

namespace velmor_bench {

namespace {

// Output is discarded. Any nonzero status, including a shell that cannot run the command, ends the
// process with the command text.
void Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) Fail("failed: " + command);
}

// The EC form has `openssl req` generate a P-256 key.
std::string NewKeyOption(KeyKind kind) {
  return kind == KeyKind::kRsa2048
             ? "-newkey rsa:2048"
             : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
}

// Directories to remove at exit, in the order they were made.
std::vector<std::string>& MadeDirectories() {
  // A function-local static, so it exists before the first TemporaryDirectory call registers the
  // handler.
  static std::vector<std::string> made;
  return made;
}

void RemoveMadeDirectories() {
  for (const std::string& directory : MadeDirectories()) {
    // The error_code overload keeps a failed removal from throwing during exit.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

}  // namespace

TlsFiles MakeTlsFiles(const std::string& directory, KeyKind kind) {
  std::filesystem::create_directories(directory);
  const std::string at = directory + "/";
  const std::string newKey = NewKeyOption(kind);
  {
    std::ofstream extensions(at + "server.ext");
    extensions << "basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
    if (!extensions) Fail("cannot write " + at + "server.ext");
  }
  // -x509 makes the CA self-signed in one step. -nodes leaves keys unencrypted, so the transports
  // load them without a passphrase.
  Run("openssl req -x509 " + newKey + " -nodes -days 2 -subj " +
      "/CN=velmor-bench-ca -keyout " + at + "ca.key -out " + at + "ca.pem");
  Run("openssl req " + newKey + " -nodes -subj /CN=localhost -keyout " + at +
      "server.key -out " + at + "server.csr");
  // -CAcreateserial writes a serial file beside ca.pem.
  Run("openssl x509 -req -days 2 -in " + at + "server.csr -CA " + at +
      "ca.pem -CAkey " + at + "ca.key -CAcreateserial -extfile " + at +
      "server.ext -out " + at + "server.pem");
  // In the order authority, certificate, key, as TlsFiles declares them.
  return {at + "ca.pem", at + "server.pem", at + "server.key"};
}

std::string TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so `pattern` becomes
  // the real path.
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/velmor-tls-XXXXXX";
  if (!mkdtemp(pattern.data())) Fail("mkdtemp: cannot make " + pattern);
  // The handler is registered only once, with the first directory.
  if (MadeDirectories().empty()) std::atexit(RemoveMadeDirectories);
  MadeDirectories().push_back(pattern);
  return pattern;
}

std::string VelmorTlsUnsupported() {
  qz::net::VELMORAcceptor acceptor;
  qz::net::QZSockError res = acceptor.SetTls(
      CurrentTlsFiles().certificate.c_str(), CurrentTlsFiles().key.c_str());
  // The connector is tried only when the acceptor accepted the certificate and key.
  if (res != qz::net::QZSockOk) return std::string("velmor: ") + res.what();
  qz::net::VELMORConnector connector;
  res = connector.SetTls(CurrentTlsFiles().authority.c_str());
  return res == qz::net::QZSockOk ? "" : std::string("velmor: ") + res.what();
}

// Starts empty; main or a workload fills it before any listener or dialer is made.
TlsFiles& CurrentTlsFiles() {
  static TlsFiles files;
  return files;
}

}  // namespace velmor_bench
