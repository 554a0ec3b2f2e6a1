// TLS against OpenSSL's own command-line peers: velmor's client at
// `openssl s_server`, `openssl s_client` at velmor's server, with the
// certificates of tests/make_test_certs.sh. Every verdict of verification
// (expired, wrong name, untrusted, missing client certificate...) comes with
// its reason; a refused client never reaches the application and the server
// goes on serving. The peers run on the build machine (tls_peer_driver.py),
// so these cases also run the Windows build under Wine.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"
#include "tls_peers.hpp"
#include "tls_test_certs.hpp"

#if defined(_WIN32)
#include <windows.h>

#include <wincrypt.h>
#endif

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

const char* OrNull(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

// Sends a line and reads s_server's answer in -rev mode: the line reversed.
void ExpectReversedEcho(VELMORSocket& socket) {
  const std::string line = "hello over tls\n";
  ASSERT_TRUE(Succeeded(socket.Write(line.data(), line.size())));
  std::string answer(line.size(), '\0');
  ASSERT_TRUE(Succeeded(socket.Read(&answer[0], answer.size())));
  EXPECT_EQ(answer, "slt revo olleh\n");
}

// ---------------------------------------------------------------------------
// velmor's client at `openssl s_server`

struct ServerCase {
  const char* name;
  std::string serverCert;   // the file stem s_server uses
  const char* listenHost;   // where s_server listens
  const char* connectHost;  // what the connector's OnCreate gets
  std::string serverName;   // SetTlsServerName, "" for none
  bool clientCertificate;   // s_server asks for one, velmor gives it
  const char* expectedPeerName;
};
void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class VelmorClientAtOpenSslServer : public testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override { VELMOR_SKIP_WITHOUT_TLS_PEERS(); }
};

TEST_P(VelmorClientAtOpenSslServer, ExchangesBytesAndNamesTheServer) {
  const ServerCase& c = GetParam();
  const TlsCertPaths& certs = TlsCerts();
  TlsPeer server(std::string("openssl-server cert=") + c.serverCert + " host=" +
                 c.listenHost + (c.clientCertificate ? " verify=ca" : ""));
  ASSERT_TRUE(server.started());

  VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetTls(certs.ca.c_str())));
  ASSERT_TRUE(Succeeded(connector.SetTlsServerName(OrNull(c.serverName))));
  if (c.clientCertificate) {
    ASSERT_TRUE(Succeeded(connector.SetTlsCertificate(
        certs.client_cert.c_str(), certs.client_key.c_str())));
  }
  connector.SetSocketTimeout(30s);
  connector.OnCreate(c.connectHost, server.port());
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  ASSERT_TRUE(socket) << result.what() << "\ns_server: " << server.Output();
  EXPECT_EQ(socket->PeerCertificateName(), c.expectedPeerName);
  ExpectReversedEcho(*socket);

  socket.reset();  // close_notify; s_server then ends (one connection)
  const PeerOutcome outcome = server.Finish();
  EXPECT_TRUE(outcome.ended) << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    Tls, VelmorClientAtOpenSslServer,
    testing::Values(
        ServerCase{"ByName", "server", "127.0.0.1", "localhost", "", false,
                   "localhost"},
        ServerCase{"ByIPv4Address", "server", "127.0.0.1", "127.0.0.1", "",
                   false, "localhost"},
        ServerCase{"ByIPv6Address", "server", "::1", "::1", "", false,
                   "localhost"},
        // The server sends its intermediate; the client trusts the root.
        ServerCase{"ThroughAnIntermediate", "chain", "127.0.0.1", "127.0.0.1",
                   "", false, "localhost"},
        // By address to a server whose certificate names another host.
        ServerCase{"ServerNameOverride", "other-name", "127.0.0.1", "127.0.0.1",
                   "other.example", false, "other.example"},
        ServerCase{"WithClientCertificate", "server", "127.0.0.1", "localhost",
                   "", true, "localhost"}),
    [](const testing::TestParamInfo<ServerCase>& info) {
      return info.param.name;
    });

struct RejectionCase {
  const char* name;
  std::string serverCert;
  std::string authority;  // the connector's SetTls file; "" for the system's
  const char* connectHost;
  bool clientCertificateRequired;  // s_server asks for one
  std::string clientCert;          // what velmor offers, "" for none
  const char* words;               // in the message
};
void PrintTo(const RejectionCase& c, std::ostream* out) { *out << c.name; }

class VelmorClientRefused : public testing::TestWithParam<RejectionCase> {
 protected:
  void SetUp() override { VELMOR_SKIP_WITHOUT_TLS_PEERS(); }
};

// Every verdict of verification fails the connect (or, for a client
// certificate that the server refuses after a TLS 1.3 handshake, the first
// read) with CertificateRejected, in OpenSSL's words.
TEST_P(VelmorClientRefused, WithCertificateRejected) {
  const RejectionCase& c = GetParam();
  const TlsCertPaths& certs = TlsCerts();
  TlsPeer server("openssl-server cert=" + c.serverCert +
                 (c.clientCertificateRequired ? " verify=ca" : ""));
  ASSERT_TRUE(server.started());

  VELMORConnector connector;
  const std::string authority =
      c.authority.empty() ? "" : certs.File(c.authority + ".pem");
  ASSERT_TRUE(Succeeded(connector.SetTls(OrNull(authority))));
  if (!c.clientCert.empty()) {
    ASSERT_TRUE(Succeeded(connector.SetTlsCertificate(
        certs.File(c.clientCert + ".pem").c_str(),
        certs.File(c.clientCert + ".key").c_str())));
  }
  connector.SetSocketTimeout(30s);
  connector.OnCreate(c.connectHost, server.port());
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  if (socket && c.clientCertificateRequired) {
    // TLS 1.3: the client's handshake ends before the server has judged
    // the client's certificate; its alert comes with the first read.
    ASSERT_TRUE(Succeeded(socket->WriteString("hello\n")));
    std::string answer;
    result = socket->ReadString(answer);
  }
  EXPECT_FALSE(socket && !c.clientCertificateRequired)
      << "connected in spite of the certificate";
  EXPECT_TRUE(FailedWith(result, QZSockReason::CertificateRejected, c.words));
}

INSTANTIATE_TEST_SUITE_P(
    Tls, VelmorClientRefused,
    testing::Values(
        RejectionCase{"UntrustedAuthority", "server", "other-ca", "localhost",
                      false, "", "unable to get local issuer certificate"},
        RejectionCase{"Expired", "expired", "ca", "localhost", false, "",
                      "certificate has expired"},
        RejectionCase{"OtherHostName", "other-name", "ca", "localhost", false,
                      "", "hostname mismatch"},
        RejectionCase{"AddressNotInCertificate", "other-name", "ca",
                      "127.0.0.1", false, "", "IP address mismatch"},
        RejectionCase{"SelfSigned", "self-signed", "ca", "localhost", false, "",
                      "self-signed certificate"},
        // The system's trust store does not hold the test authority.
        RejectionCase{"SystemTrustStore", "server", "", "localhost", false, "",
                      "unable to get local issuer certificate"},
        RejectionCase{"NoClientCertificate", "server", "ca", "localhost", true,
                      "", "certificate required"},
        RejectionCase{"ClientCertificateFromAnotherAuthority", "server", "ca",
                      "localhost", true, "other-client", "unknown ca"}),
    [](const testing::TestParamInfo<RejectionCase>& info) {
      return info.param.name;
    });

// ---------------------------------------------------------------------------
// `openssl s_client` at velmor's server

// A TLS server on 127.0.0.1 whose blocking Listen gives up after 30 s.
class VelmorServer : public testing::Test {
 protected:
  void SetUp() override {
    VELMOR_SKIP_WITHOUT_TLS_PEERS();
    ASSERT_TRUE(Succeeded(acceptor.SetTls(TlsCerts().server_cert.c_str(),
                                          TlsCerts().server_key.c_str())));
    ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
    acceptor.SetTimeout(30s);
    acceptor.SetSocketTimeout(30s);
  }

  // s_client sends "ping\n" and prints what it receives.
  std::string Client(const std::string& options = "") {
    return "openssl-client port=" + std::to_string(acceptor.Port()) +
           " input=70696e670a " + options;
  }

  // Reads the client's "ping\n", answers "pong\n" and ends the connection.
  static void Serve(VELMORSocket& socket) {
    char ping[5] = {};
    ASSERT_TRUE(Succeeded(socket.Read(ping, sizeof ping)));
    EXPECT_EQ(std::string(ping, sizeof ping), "ping\n");
    ASSERT_TRUE(Succeeded(socket.Write("pong\n", 5)));
  }

  VELMORAcceptor acceptor;
};

struct ClientCase {
  const char* name;
  std::string serverCert;     // the file stem for the acceptor's SetTls
  std::string clientOptions;  // for s_client
  bool requireClientCertificate;
  const char* protocol;  // what s_client reports
  const char* expectedPeerName;
};
void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.name; }

class OpenSslClientAtVelmorServer
    : public VelmorServer,
      public testing::WithParamInterface<ClientCase> {};

TEST_P(OpenSslClientAtVelmorServer, VerifiesTheServerAndExchangesBytes) {
  const ClientCase& c = GetParam();
  const TlsCertPaths& certs = TlsCerts();
  ASSERT_TRUE(
      Succeeded(acceptor.SetTls(certs.File(c.serverCert + ".pem").c_str(),
                                certs.File(c.serverCert + ".key").c_str())));
  if (c.requireClientCertificate) {
    ASSERT_TRUE(
        Succeeded(acceptor.SetTlsClientAuthority(TlsCerts().ca.c_str())));
  }
  TlsPeer client(Client(c.clientOptions));
  ASSERT_TRUE(client.started());
  std::unique_ptr<VELMORSocket> socket(acceptor.Listen());
  EXPECT_EQ(socket->PeerCertificateName(), c.expectedPeerName);
  Serve(*socket);
  socket.reset();  // close_notify: s_client ends cleanly

  const PeerOutcome outcome = client.Finish();
  ASSERT_TRUE(outcome.ended) << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("Verification: OK"), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find(c.protocol), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("pong"), std::string::npos) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    Tls, OpenSslClientAtVelmorServer,
    testing::Values(
        ClientCase{"Tls13ByDefault", "server", "", false, "TLSv1.3", ""},
        ClientCase{"Tls12", "server", "tls=1.2", false, "TLSv1.2", ""},
        ClientCase{"ByIPv4Address", "server", "servername=127.0.0.1", false,
                   "TLSv1.3", ""},
        // The certificate file holds the chain: s_client trusts the root.
        ClientCase{"ThroughAnIntermediate", "chain", "", false, "TLSv1.3", ""},
        ClientCase{"MutualTls", "server", "cert=client", true, "TLSv1.3",
                   "velmor-client"}),
    [](const testing::TestParamInfo<ClientCase>& info) {
      return info.param.name;
    });

// A client that fails its handshake is dropped, never handed out, and the
// next client is served.
struct RefusedClientCase {
  const char* name;
  std::string peer;  // the refused client, as a driver request
  bool requireClientCertificate;
};
void PrintTo(const RefusedClientCase& c, std::ostream* out) { *out << c.name; }

class RefusedClient : public VelmorServer,
                      public testing::WithParamInterface<RefusedClientCase> {};

TEST_P(RefusedClient, IsDroppedAndTheNextClientIsServed) {
  const RefusedClientCase& c = GetParam();
  if (c.requireClientCertificate) {
    ASSERT_TRUE(
        Succeeded(acceptor.SetTlsClientAuthority(TlsCerts().ca.c_str())));
  }
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
  {
    const std::string port = std::to_string(acceptor.Port());
    TlsPeer refused(c.peer + " port=" + port);
    ASSERT_TRUE(refused.started());
    const PeerOutcome outcome = refused.Finish();
    EXPECT_TRUE(outcome.ended) << outcome.output;
  }
  TlsPeer good(Client(c.requireClientCertificate ? "cert=client" : ""));
  ASSERT_TRUE(good.started());
  std::unique_ptr<VELMORSocket> socket(accepted.get());
  Serve(*socket);  // the good client's ping, not the refused one's bytes
  socket.reset();
  EXPECT_EQ(good.Finish().status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, RefusedClient,
    testing::Values(
        RefusedClientCase{"Plaintext", "python role=client mode=plain", false},
        RefusedClientCase{"DistrustsTheServer",
                          "openssl-client input=70696e670a ca=other-ca", false},
        RefusedClientCase{"WithoutClientCertificate",
                          "openssl-client input=70696e670a", true},
        RefusedClientCase{"CertificateFromAnotherAuthority",
                          "openssl-client input=70696e670a cert=other-client",
                          true}),
    [](const testing::TestParamInfo<RefusedClientCase>& info) {
      return info.param.name;
    });

// A client that connects and never starts its handshake holds nobody up, in
// any form of accept: its bound (60 s here) is longer than the accept's
// (30 s), so an accept that waited for it would fail.
enum class ListenForm { Blocking, Future, Callback };
void PrintTo(ListenForm form, std::ostream* out) {
  *out << (form == ListenForm::Blocking ? "Listen"
           : form == ListenForm::Future ? "ListenAsync()"
                                        : "ListenAsync(callback)");
}

class StalledHandshake : public VelmorServer,
                         public testing::WithParamInterface<ListenForm> {};

TEST_P(StalledHandshake, DoesNotDelayAnotherClient) {
  acceptor.SetSocketTimeout(60s);
  Fd stalled = RawConnect(acceptor.Port());
  ASSERT_GE(stalled.get(), 0);
  TlsPeer good(Client());
  ASSERT_TRUE(good.started());

  std::unique_ptr<VELMORSocket> socket;
  switch (GetParam()) {
    case ListenForm::Blocking:
      socket.reset(acceptor.Listen());
      break;
    case ListenForm::Future:
      socket.reset(acceptor.ListenAsync().get());
      break;
    case ListenForm::Callback: {
      std::promise<VELMORSocket*> delivered;
      acceptor.ListenAsync([&delivered](VELMORSocket* made, QZSockError) {
        delivered.set_value(made);
      });
      auto future = delivered.get_future();
      ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
      socket.reset(future.get());
      ASSERT_TRUE(socket) << "the accept failed";
      break;
    }
  }
  Serve(*socket);
  socket.reset();
  EXPECT_EQ(good.Finish().status, 0);
}

INSTANTIATE_TEST_SUITE_P(Tls, StalledHandshake,
                         testing::Values(ListenForm::Blocking,
                                         ListenForm::Future,
                                         ListenForm::Callback),
                         [](const testing::TestParamInfo<ListenForm>& info) {
                           switch (info.param) {
                             case ListenForm::Blocking:
                               return "Listen";
                             case ListenForm::Future:
                               return "ListenAsyncFuture";
                             default:
                               return "ListenAsyncCallback";
                           }
                         });

#if defined(_WIN32)
// With no file, the connector trusts what the system's root store trusts:
// not the test authority, until the test adds it to the machine's store.
TEST(WindowsTrustStore, TrustsWhatTheRootStoreHolds) {
  VELMOR_SKIP_WITHOUT_TLS_PEERS();
  const TlsCertPaths& certs = TlsCerts();
  VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetTls(nullptr)));
  connector.SetSocketTimeout(30s);
  {
    TlsPeer server("openssl-server cert=server");
    ASSERT_TRUE(server.started());
    connector.OnCreate("localhost", server.port());
    QZSockError result = QZSockOk;
    std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
    EXPECT_FALSE(socket);
    EXPECT_TRUE(FailedWith(result, QZSockReason::CertificateRejected));
  }

  // The authority in DER, added to the local machine's ROOT store, which
  // asks no question (unlike the user's), and removed at the end.
  std::FILE* file = std::fopen(certs.ca.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string pem(8192, '\0');
  pem.resize(std::fread(&pem[0], 1, pem.size(), file));
  std::fclose(file);
  DWORD size = 0;
  ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                                   nullptr, &size, nullptr, nullptr));
  std::string der(size, '\0');
  ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                                   reinterpret_cast<BYTE*>(&der[0]), &size,
                                   nullptr, nullptr));
  HCERTSTORE machineRoot = CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  ASSERT_NE(machineRoot, nullptr) << GetLastError();
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(
      machineRoot, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      size, CERT_STORE_ADD_REPLACE_EXISTING, &added))
      << GetLastError();
  struct Removal {
    HCERTSTORE store;
    PCCERT_CONTEXT entry;
    ~Removal() {
      CertDeleteCertificateFromStore(entry);  // frees entry
      CertCloseStore(store, 0);
    }
  } removal{machineRoot, added};

  // Windows shows the machine's roots in the user's ROOT store, the one a
  // program reads. Wine builds that store from the build machine's own
  // trusted certificates and shows no addition: nothing more to see there.
  HCERTSTORE userRoot = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(userRoot, nullptr);
  PCCERT_CONTEXT seen = CertFindCertificateInStore(
      userRoot, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added, nullptr);
  if (seen != nullptr) CertFreeCertificateContext(seen);
  CertCloseStore(userRoot, 0);
  if (seen == nullptr) {
    GTEST_SKIP() << "the authority added to the machine's ROOT store does not "
                    "show in the user's (Wine)";
  }

  // SetTls reads the store: a root added later counts from the next call.
  ASSERT_TRUE(Succeeded(connector.SetTls(nullptr)));
  TlsPeer server("openssl-server cert=server");
  ASSERT_TRUE(server.started());
  connector.OnCreate("localhost", server.port());
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  EXPECT_TRUE(socket) << result.what();
  if (socket) ExpectReversedEcho(*socket);
  socket.reset();
}
#endif

}  // namespace
