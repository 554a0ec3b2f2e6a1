// A client without a certificate at a server that requires one fails with
// CertificateRejected whatever the TLS version: under TLS 1.2 the server's
// refusal is a plain handshake_failure alert, under TLS 1.3 a
// certificate_required alert that reaches the client's first read.
// velmor-linux-only: starts openssl s_server itself, through the shell

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tls_test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::QZSockReasonName;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

// `openssl s_server` for one client, that requires a client certificate
// from the test authority and speaks only `version`; it ends by itself
// after 20 s at most.
class RequiringServer {
 public:
  explicit RequiringServer(const std::string& version) {
    const TlsCertPaths& certs = TlsCerts();
    const std::string command =
        "exec timeout 20 openssl s_server -accept 127.0.0.1:0 -naccept 1 "
        "-rev " +
        version + " -cert '" + certs.server_cert + "' -key '" +
        certs.server_key + "' -Verify 1 -verify_return_error -CAfile '" +
        certs.ca + "' </dev/null 2>&1";
    output = popen(command.c_str(), "r");
    if (output == nullptr) return;
    char line[512];
    const std::regex accept(R"(^ACCEPT .*:(\d+)\s*$)");
    while (port == 0 && std::fgets(line, sizeof line, output) != nullptr) {
      std::cmatch match;
      if (std::regex_match(line, match, accept)) {
        port = static_cast<unsigned short>(std::stoi(match[1]));
      }
    }
  }
  ~RequiringServer() {
    if (output != nullptr) pclose(output);
  }
  RequiringServer(const RequiringServer&) = delete;
  RequiringServer& operator=(const RequiringServer&) = delete;

  unsigned short port = 0;

 private:
  FILE* output = nullptr;
};

class MissingClientCertificate : public testing::TestWithParam<const char*> {};

TEST_P(MissingClientCertificate, IsCertificateRejected) {
  RequiringServer server(GetParam());
  ASSERT_NE(server.port, 0) << "openssl s_server did not start";
  VELMORConnector connector;
  connector.OnCreate("localhost", server.port);
  const QZSockError set = connector.SetTls(TlsCerts().ca.c_str());
  ASSERT_FALSE(set != QZSockOk) << set.what();
  connector.SetTimeout(5s);
  connector.SetSocketTimeout(5s);
  QZSockError refusal(QZSockOk);
  std::unique_ptr<VELMORSocket> socket(connector.Connect(refusal));
  if (socket) {
    std::int32_t ignored = 0;
    refusal = socket->ReadInt32(ignored);
  }
  EXPECT_EQ(refusal.Reason(), QZSockReason::CertificateRejected)
      << QZSockReasonName(refusal.Reason()) << ": " << refusal.what();
}

INSTANTIATE_TEST_SUITE_P(Versions, MissingClientCertificate,
                         testing::Values("-tls1_2", "-tls1_3"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param[6] == '2' ? "Tls12"
                                                                   : "Tls13");
                         });

}  // namespace
