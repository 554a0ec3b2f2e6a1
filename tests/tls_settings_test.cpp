// The TLS setters of the acceptor and the connector: a file that is
// missing or holds no PEM, a key that does not match its certificate, or
// half a pair fails at once with a message that names the file and the
// problem, and the maker keeps its previous setting (the next handshake
// still uses it); two nulls turn the acceptor's TLS off; a client
// authority set before SetTls is remembered; without a CA file the
// connector trusts only the system's store.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tls_test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

constexpr auto kBound = 5s;

struct Outcome {
  SocketPtr client;
  SocketPtr server;
  QZSockError result{QZSockOk};
};

class TlsSettings : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    acceptor.SetTimeout(kBound);
    connector.OnCreate("127.0.0.1", acceptor.Port());
    connector.SetTimeout(kBound);
  }

  // One connect and one accept; the server side is taken only when the
  // client got a socket. The pair then exchanges a value both ways.
  Outcome Pair() {
    Outcome outcome;
    std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
    outcome.client.reset(connector.Connect(outcome.result));
    if (!outcome.client) {
      acceptor.Close();  // ends the pending accept
      accepted.wait();
      EXPECT_FALSE(acceptor.OnCreate("127.0.0.1", acceptor.Port()) != QZSockOk);
      return outcome;
    }
    if (accepted.wait_for(kBound + 5s) != std::future_status::ready) {
      ADD_FAILURE() << "nothing accepted";
      return outcome;
    }
    try {
      outcome.server.reset(accepted.get());
    } catch (const QZSockError& failure) {
      ADD_FAILURE() << failure.what();
      return outcome;
    }
    EXPECT_FALSE(outcome.client->WriteUInt32(7) != QZSockOk);
    std::uint32_t value = 0;
    EXPECT_FALSE(outcome.server->ReadUInt32(value) != QZSockOk);
    EXPECT_EQ(value, 7u);
    return outcome;
  }

  static void ExpectNamedFailure(const QZSockError& result,
                                 const std::string& named) {
    EXPECT_TRUE(result != QZSockOk);
    EXPECT_TRUE(result == qz::net::QZSockAsioError) << result.what();
    EXPECT_NE(std::string(result.what()).find(named), std::string::npos)
        << "\"" << result.what() << "\" does not name " << named;
  }

  const TlsCertPaths& certs = TlsCerts();
  VELMORAcceptor acceptor;
  VELMORConnector connector;
};

// --- The acceptor's certificate ----------------------------------------

struct BadServerSetting {
  const char* name;
  std::string certificate;  // "" for null
  std::string key;
  std::string named;  // what the message must contain
};

std::vector<BadServerSetting> BadServerSettings() {
  const TlsCertPaths& certs = TlsCerts();
  const std::string missing = certs.File("no-such-file.pem");
  return {
      {"MissingCertificate", missing, certs.other_name_key, missing},
      {"MissingKey", certs.other_name_cert, missing, missing},
      {"CertificateNotPem", certs.not_pem, certs.other_name_key, certs.not_pem},
      {"KeyNotPem", certs.other_name_cert, certs.not_pem, certs.not_pem},
      {"EncryptedKey", certs.other_name_cert, certs.File("encrypted.key"),
       "encrypted private key"},
      {"KeyOfAnotherCertificate", certs.other_name_cert, certs.client_key,
       certs.client_key},
      {"CertificateWithoutKey", certs.other_name_cert, "", "key"},
      {"KeyWithoutCertificate", "", certs.other_name_key, "certificate"},
  };
}

class RefusedServerSetting
    : public TlsSettings,
      public testing::WithParamInterface<BadServerSetting> {};

TEST_P(RefusedServerSetting, NamesTheProblemAndKeepsThePreviousCertificate) {
  const BadServerSetting& bad = GetParam();
  ASSERT_FALSE(acceptor.SetTls(certs.server_cert.c_str(),
                               certs.server_key.c_str()) != QZSockOk);
  ASSERT_FALSE(connector.SetTls(certs.ca.c_str()) != QZSockOk);
  ExpectNamedFailure(
      acceptor.SetTls(
          bad.certificate.empty() ? nullptr : bad.certificate.c_str(),
          bad.key.empty() ? nullptr : bad.key.c_str()),
      bad.named);
  // Had the setting changed, the client would refuse other.example's
  // certificate for 127.0.0.1, or fail a plaintext server.
  Outcome pair = Pair();
  ASSERT_TRUE(pair.client) << pair.result.what();
  EXPECT_EQ(pair.client->PeerCertificateName(), "localhost");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedServerSetting, testing::ValuesIn(BadServerSettings()),
    [](const testing::TestParamInfo<BadServerSetting>& info) {
      return std::string(info.param.name);
    });

TEST_F(TlsSettings, TwoNullsTurnTheAcceptorsTlsOff) {
  ASSERT_FALSE(acceptor.SetTls(certs.server_cert.c_str(),
                               certs.server_key.c_str()) != QZSockOk);
  ASSERT_FALSE(acceptor.SetTls(nullptr, nullptr) != QZSockOk);
  Outcome plain = Pair();
  ASSERT_TRUE(plain.client) << plain.result.what();
  EXPECT_EQ(plain.client->PeerCertificateName(), "");
  EXPECT_EQ(plain.server->PeerCertificateName(), "");
}

// --- The acceptor's client authority -----------------------------------

TEST_F(TlsSettings, ClientAuthoritySetBeforeTlsIsRememberedAndNullLiftsIt) {
  ASSERT_FALSE(acceptor.SetTlsClientAuthority(certs.ca.c_str()) != QZSockOk);
  ASSERT_FALSE(acceptor.SetTls(certs.server_cert.c_str(),
                               certs.server_key.c_str()) != QZSockOk);
  ASSERT_FALSE(connector.SetTls(certs.ca.c_str()) != QZSockOk);
  ASSERT_FALSE(connector.SetTlsCertificate(certs.client_cert.c_str(),
                                           certs.client_key.c_str()) !=
               QZSockOk);
  Outcome mutual = Pair();
  ASSERT_TRUE(mutual.server) << mutual.result.what();
  EXPECT_EQ(mutual.server->PeerCertificateName(), "velmor-client");

  // Lifted while TLS is on: a client without a certificate is served, and
  // the server no longer asks for one.
  ASSERT_FALSE(acceptor.SetTlsClientAuthority(nullptr) != QZSockOk);
  ASSERT_FALSE(connector.SetTlsCertificate(nullptr, nullptr) != QZSockOk);
  Outcome anonymous = Pair();
  ASSERT_TRUE(anonymous.server) << anonymous.result.what();
  EXPECT_EQ(anonymous.server->PeerCertificateName(), "");
}

TEST_F(TlsSettings, UnreadableClientAuthorityIsRefusedAndTheOldOneKept) {
  ASSERT_FALSE(acceptor.SetTls(certs.server_cert.c_str(),
                               certs.server_key.c_str()) != QZSockOk);
  const std::string missing = certs.File("no-such-ca.pem");
  ExpectNamedFailure(acceptor.SetTlsClientAuthority(missing.c_str()), missing);
  ExpectNamedFailure(acceptor.SetTlsClientAuthority(certs.not_pem.c_str()),
                     certs.not_pem);
  // Still no client certificate asked for.
  ASSERT_FALSE(connector.SetTls(certs.ca.c_str()) != QZSockOk);
  Outcome pair = Pair();
  ASSERT_TRUE(pair.server) << pair.result.what();
  EXPECT_EQ(pair.server->PeerCertificateName(), "");
}

// --- The connector's trust and certificate -----------------------------

TEST_F(TlsSettings, ConnectorRefusesBadFilesAndKeepsItsTrust) {
  ASSERT_FALSE(acceptor.SetTls(certs.server_cert.c_str(),
                               certs.server_key.c_str()) != QZSockOk);
  ASSERT_FALSE(connector.SetTls(certs.ca.c_str()) != QZSockOk);
  const std::string missing = certs.File("no-such-ca.pem");
  ExpectNamedFailure(connector.SetTls(missing.c_str()), missing);
  ExpectNamedFailure(connector.SetTls(certs.not_pem.c_str()), certs.not_pem);
  ExpectNamedFailure(
      connector.SetTlsCertificate(missing.c_str(), certs.client_key.c_str()),
      missing);
  ExpectNamedFailure(connector.SetTlsCertificate(certs.client_cert.c_str(),
                                                 certs.server_key.c_str()),
                     certs.server_key);
  ExpectNamedFailure(
      connector.SetTlsCertificate(certs.client_cert.c_str(), nullptr), "key");
  Outcome pair = Pair();
  ASSERT_TRUE(pair.client) << pair.result.what();
  EXPECT_EQ(pair.client->PeerCertificateName(), "localhost");
  EXPECT_EQ(pair.server->PeerCertificateName(), "");
}

TEST_F(TlsSettings, WithoutCaFileOnlyTheSystemsTrustStoreCounts) {
  ASSERT_FALSE(acceptor.SetTls(certs.server_cert.c_str(),
                               certs.server_key.c_str()) != QZSockOk);
  // The test authority is in no system store: verification is on.
  ASSERT_FALSE(connector.SetTls(nullptr) != QZSockOk);
  Outcome refused = Pair();
  EXPECT_FALSE(refused.client);
  EXPECT_EQ(refused.result.Reason(), QZSockReason::CertificateRejected)
      << refused.result.what();
}

}  // namespace
