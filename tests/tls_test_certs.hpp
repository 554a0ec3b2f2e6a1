// The certificates of the TLS tests, made at test time by
// tests/make_test_certs.sh (see there for what each one is). ctest makes
// them once per run (the tls_certs fixture) into the build tree; a test
// program started by hand on Linux makes them itself when they are missing.
// VELMOR_TLS_CERTS, when set, names another directory.
#ifndef VELMOR_TESTS_TLS_TEST_CERTS_HPP
#define VELMOR_TESTS_TLS_TEST_CERTS_HPP

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef VELMOR_TLS_CERTS_DIR
#error "tests/CMakeLists.txt defines VELMOR_TLS_CERTS_DIR for the test programs"
#endif

namespace velmor_test {

struct TlsCertPaths {
  std::string directory;   // ends without a separator
  std::string ca, ca_key;  // the authority that signed the certificates below
  std::string server_cert, server_key;  // localhost, 127.0.0.1, ::1
  std::string chain_cert, chain_key;    // the same names, with an intermediate
  std::string client_cert, client_key;  // CN velmor-client
  std::string expired_cert, expired_key;
  std::string other_name_cert, other_name_key;  // other.example
  std::string self_signed_cert, self_signed_key;
  std::string other_ca, other_ca_key;  // an authority nobody trusts
  std::string other_client_cert, other_client_key;  // signed by other_ca
  std::string server_p12, client_p12;  // PKCS#12, password "velmor"
  std::string not_pem;                 // a file that holds no PEM at all

  // The path of a file in the directory.
  std::string File(const std::string& name) const {
    return directory + "/" + name;
  }
};

namespace tls_certs_detail {

inline std::string Directory() {
  const char* chosen = std::getenv("VELMOR_TLS_CERTS");
  std::string directory =
      chosen != nullptr && *chosen != '\0' ? chosen : VELMOR_TLS_CERTS_DIR;
#if defined(_WIN32)
  // Under Wine the build machine's files are on drive Z:.
  if (!directory.empty() && directory[0] == '/') directory = "Z:" + directory;
#endif
  return directory;
}

inline bool Readable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

inline TlsCertPaths Make() {
  TlsCertPaths paths;
  paths.directory = Directory();
#if !defined(_WIN32) && defined(VELMOR_TLS_CERTS_SCRIPT)
  if (!Readable(paths.File("not-pem.pem"))) {
    const std::string command = std::string("bash '") +
                                VELMOR_TLS_CERTS_SCRIPT + "' '" +
                                paths.directory + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "cannot make the test certificates: %s\n",
                   command.c_str());
    }
  }
#endif
  if (!Readable(paths.File("not-pem.pem"))) {
    std::fprintf(stderr, "no test certificates in %s\n",
                 paths.directory.c_str());
  }
  paths.ca = paths.File("ca.pem");
  paths.ca_key = paths.File("ca.key");
  paths.server_cert = paths.File("server.pem");
  paths.server_key = paths.File("server.key");
  paths.chain_cert = paths.File("chain.pem");
  paths.chain_key = paths.File("chain.key");
  paths.client_cert = paths.File("client.pem");
  paths.client_key = paths.File("client.key");
  paths.expired_cert = paths.File("expired.pem");
  paths.expired_key = paths.File("expired.key");
  paths.other_name_cert = paths.File("other-name.pem");
  paths.other_name_key = paths.File("other-name.key");
  paths.self_signed_cert = paths.File("self-signed.pem");
  paths.self_signed_key = paths.File("self-signed.key");
  paths.other_ca = paths.File("other-ca.pem");
  paths.other_ca_key = paths.File("other-ca.key");
  paths.other_client_cert = paths.File("other-client.pem");
  paths.other_client_key = paths.File("other-client.key");
  paths.server_p12 = paths.File("server.p12");
  paths.client_p12 = paths.File("client.p12");
  paths.not_pem = paths.File("not-pem.pem");
  return paths;
}

}  // namespace tls_certs_detail

// The paths, found (and on Linux made, when missing) at the first call.
inline const TlsCertPaths& TlsCerts() {
  static const TlsCertPaths paths = tls_certs_detail::Make();
  return paths;
}

}  // namespace velmor_test

#endif  // VELMOR_TESTS_TLS_TEST_CERTS_HPP
