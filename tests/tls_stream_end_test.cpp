// How a TLS stream ends, against Python's ssl module: close_notify is the
// clean end of the stream (EndOfStream, as plain TCP's end), a peer that
// cuts TCP without it is told apart (TlsFailure, "stream truncated"), on
// either side. And a TLS client at a plaintext server fails its connect
// with TlsFailure, whether the server answers in plaintext or hangs up.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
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

struct EndCase {
  const char* name;
  const char* mode;  // of the Python peer: close_notify or truncate
  bool velmorConnects;
  QZSockReason reason;
  const char* words;
};
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class TlsStreamEnd : public testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override { VELMOR_SKIP_WITHOUT_TLS_PEERS(); }
};

// The peer sends "bye\n" and ends the stream its way; the bytes before the
// end are read in full, the read after them gets the end's reason.
TEST_P(TlsStreamEnd, IsToldApartByTheReadAfterTheLastBytes) {
  const EndCase& c = GetParam();
  const TlsCertPaths& certs = TlsCerts();
  VELMORConnector connector;
  VELMORAcceptor acceptor;
  std::unique_ptr<TlsPeer> peer;
  std::unique_ptr<VELMORSocket> socket;
  const std::string request = std::string("python mode=") + c.mode;
  if (c.velmorConnects) {
    peer.reset(new TlsPeer(request + " role=server"));
    ASSERT_TRUE(peer->started());
    ASSERT_TRUE(Succeeded(connector.SetTls(certs.ca.c_str())));
    connector.SetSocketTimeout(30s);
    connector.OnCreate("127.0.0.1", peer->port());
    QZSockError result = QZSockOk;
    socket.reset(connector.Connect(result));
    ASSERT_TRUE(socket) << result.what();
  } else {
    ASSERT_TRUE(Succeeded(
        acceptor.SetTls(certs.server_cert.c_str(), certs.server_key.c_str())));
    ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
    acceptor.SetTimeout(30s);
    acceptor.SetSocketTimeout(30s);
    peer.reset(new TlsPeer(
        request + " role=client port=" + std::to_string(acceptor.Port())));
    ASSERT_TRUE(peer->started());
    socket.reset(acceptor.Listen());
  }

  char bye[4] = {};
  ASSERT_TRUE(Succeeded(socket->Read(bye, sizeof bye)));
  EXPECT_EQ(std::string(bye, sizeof bye), "bye\n");
  char more = 0;
  EXPECT_TRUE(FailedWith(socket->Read(&more, 1), c.reason, c.words));
  // The end stays: a second read reports it again instead of blocking.
  EXPECT_TRUE(FailedWith(socket->Read(&more, 1), c.reason, c.words));
  socket.reset();
  EXPECT_EQ(peer->Finish().status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsStreamEnd,
    testing::Values(EndCase{"ServerSendsCloseNotify", "close_notify", true,
                            QZSockReason::EndOfStream, ""},
                    EndCase{"ServerCutsTcp", "truncate", true,
                            QZSockReason::TlsFailure, "stream truncated"},
                    EndCase{"ClientSendsCloseNotify", "close_notify", false,
                            QZSockReason::EndOfStream, ""},
                    EndCase{"ClientCutsTcp", "truncate", false,
                            QZSockReason::TlsFailure, "stream truncated"}),
    [](const testing::TestParamInfo<EndCase>& info) {
      return info.param.name;
    });

class TlsClientAtPlaintextServer : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { VELMOR_SKIP_WITHOUT_TLS_PEERS(); }
};

TEST_P(TlsClientAtPlaintextServer, FailsItsConnectWithTlsFailure) {
  TlsPeer server(std::string("python role=server mode=") + GetParam());
  ASSERT_TRUE(server.started());
  VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetTls(TlsCerts().ca.c_str())));
  connector.SetSocketTimeout(30s);
  connector.OnCreate("127.0.0.1", server.port());
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  EXPECT_FALSE(socket);
  EXPECT_TRUE(FailedWith(result, QZSockReason::TlsFailure));
  EXPECT_EQ(server.Finish().status, 0);
}

// "plain" answers a line of plaintext to the client's hello, "hangup"
// closes the connection once the hello has arrived.
INSTANTIATE_TEST_SUITE_P(Tls, TlsClientAtPlaintextServer,
                         testing::Values("plain", "hangup"));

}  // namespace
