// Typed values and strings over TLS, both ways, against Python's ssl and
// struct modules (tests/tls_python_peer.py) and Java's SSLSocket with
// DataInputStream and DataOutputStream (tests/java/TlsDataStreamPeer.java):
// each side decodes what the other encodes, whether velmor connects or
// accepts, with and without client certificates and write coalescing.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"
#include "tls_peers.hpp"
#include "tls_test_certs.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

// One row of the exchange: which peer program runs, whether velmor connects or accepts, whether
// the client shows a certificate, and velmor's write buffer, 0 in most rows and 65536 in the two
// coalesced rows.
struct ExchangeCase {
  const char* name;
  const char* peer;  // "python" or "java"
  bool velmorConnects;
  bool clientCertificate;
  std::size_t writeBuffer;  // SetSocketWriteBuffer on velmor's side
};
// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }

class TlsDataStreams : public testing::TestWithParam<ExchangeCase> {
 protected:
  void SetUp() override { VELMOR_SKIP_WITHOUT_TLS_PEERS(); }

  // The peer's request for the mode of the values exchange.
  static std::string Request(const ExchangeCase& c, const std::string& role) {
    // Only the Python peer gets a mode word, so a Java request stays as short as "java
    // role=client"; for Python as server the result is "python role=server mode=values".
    std::string request = std::string(c.peer) + " role=" + role;
    if (std::string(c.peer) == "python") request += " mode=values";
    return request;
  }
};

TEST_P(TlsDataStreams, EachSideDecodesWhatTheOtherEncodes) {
  const ExchangeCase& c = GetParam();
  const TlsCertPaths& certs = TlsCerts();
  std::unique_ptr<VELMORSocket> socket;
  std::unique_ptr<TlsPeer> peer;
  VELMORConnector connector;
  VELMORAcceptor acceptor;

  // The order of setup depends on who connects: a server peer starts first so that its port is
  // known, while velmor's acceptor must bind first so that its port can go into the client peer's
  // request.
  if (c.velmorConnects) {
    // " clientca=ca" is appended only in the mutual cases.
    peer.reset(new TlsPeer(Request(c, "server") +
                           (c.clientCertificate ? " clientca=ca" : "")));
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(Succeeded(connector.SetTls(certs.ca.c_str())));
    if (c.clientCertificate) {
      ASSERT_TRUE(Succeeded(connector.SetTlsCertificate(
          certs.client_cert.c_str(), certs.client_key.c_str())));
    }
    connector.SetSocketTimeout(30s);
    connector.SetSocketWriteBuffer(c.writeBuffer);
    connector.OnCreate("localhost", peer->port());
    QZSockError result = QZSockOk;
    socket.reset(connector.Connect(result));
    ASSERT_TRUE(socket) << result.what();
    EXPECT_EQ(socket->PeerCertificateName(), "localhost");
    EXPECT_TRUE(Succeeded(AskValues(*socket)));
  } else {
    ASSERT_TRUE(Succeeded(
        acceptor.SetTls(certs.server_cert.c_str(), certs.server_key.c_str())));
    if (c.clientCertificate) {
      ASSERT_TRUE(Succeeded(acceptor.SetTlsClientAuthority(certs.ca.c_str())));
    }
    // Port 0 lets the system choose a free port, which Port() then reports for the peer's request.
    ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
    acceptor.SetTimeout(60s);  // a cold JVM
    acceptor.SetSocketTimeout(30s);
    acceptor.SetSocketWriteBuffer(c.writeBuffer);
    peer.reset(new TlsPeer(Request(c, "client") +
                           " port=" + std::to_string(acceptor.Port()) +
                           (c.clientCertificate ? " cert=client" : "")));
    ASSERT_TRUE(peer->started());
    socket.reset(acceptor.Listen());
    // Without a client certificate the accepted socket reports an empty peer name.
    EXPECT_EQ(socket->PeerCertificateName(),
              c.clientCertificate ? "velmor-client" : "");
    EXPECT_TRUE(Succeeded(AnswerValues(*socket)));
    // The peer closes with close_notify once it has checked the answers.
    std::uint8_t more = 0;
    EXPECT_TRUE(FailedWith(socket->ReadUInt8(more), QZSockReason::EndOfStream));
  }
  // The socket is released before Finish, so velmor's end of the stream is closed before the
  // peer's outcome is collected.
  socket.reset();

  const PeerOutcome outcome = peer->Finish();
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  // The peer's output is searched for the client's name only when velmor connects with a
  // certificate; when velmor accepts, that name was already checked on the accepted socket.
  if (c.velmorConnects && c.clientCertificate) {
    EXPECT_NE(outcome.output.find("CLIENT velmor-client"), std::string::npos)
        << outcome.output;
  }
}

// Each pairing of peer and role has one mutual-TLS row, and coalescing is tried once with velmor
// connecting and once with it accepting.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsDataStreams,
    testing::Values(
        ExchangeCase{"VelmorClientPythonServer", "python", true, false, 0},
        ExchangeCase{"VelmorClientPythonServerCoalesced", "python", true, false,
                     65536},
        ExchangeCase{"VelmorClientPythonServerMutual", "python", true, true, 0},
        ExchangeCase{"PythonClientVelmorServer", "python", false, false, 0},
        ExchangeCase{"PythonClientVelmorServerMutual", "python", false, true,
                     0},
        ExchangeCase{"VelmorClientJavaServer", "java", true, false, 0},
        ExchangeCase{"VelmorClientJavaServerMutual", "java", true, true, 0},
        ExchangeCase{"JavaClientVelmorServer", "java", false, false, 0},
        ExchangeCase{"JavaClientVelmorServerCoalescedMutual", "java", false,
                     true, 65536}),
    [](const testing::TestParamInfo<ExchangeCase>& info) {
      // The row's name becomes the test's suffix, so each name must be unique and made only of
      // letters, digits and underscores.
      return info.param.name;
    });

}  // namespace
