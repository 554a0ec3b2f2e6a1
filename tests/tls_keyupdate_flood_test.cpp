// A peer that asks for a key update again and again and never reads the
// answers cannot grow a server that only reads: past a bound the session
// ends with TlsFailure, saying why, instead of holding the answers.
// velmor-linux-only: the hostile peer drives OpenSSL itself, which the
// Windows DLL links in statically and does not share with the program
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <atomic>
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
using qz::net::VELMORSocket;
using namespace velmor_test;

// Each request costs the peer about 45 bytes on the wire and the server an
// answer of 22; this many answers are megabytes, far past any bound.
constexpr long kRequests = 200000;

// Sends KeyUpdate requests, each behind a byte of data, over a receive
// buffer that it never reads; returns how many went out before the server
// ended the session (or all of them).
long FloodKeyUpdates(std::uint16_t port, std::atomic<bool>& stop) {
  Fd raw(static_cast<int>(socket(AF_INET, SOCK_STREAM, 0)));
  const int small = 4096;
  setsockopt(raw.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(raw.get(), reinterpret_cast<sockaddr*>(&address),
              sizeof address) != 0) {
    ADD_FAILURE() << "connect";
    return 0;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(
      SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()),
                                                SSL_free);
  SSL_set_fd(ssl.get(), raw.get());
  if (SSL_connect(ssl.get()) != 1) {
    ADD_FAILURE() << "handshake";
    return 0;
  }
  long sent = 0;
  for (; sent < kRequests && !stop.load(); ++sent) {
    const char byte = 'k';
    if (SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) != 1 ||
        SSL_write(ssl.get(), &byte, 1) != 1) {
      break;
    }
  }
  return sent;
}

TEST(TlsKeyUpdateFlood, EndsTheSessionInsteadOfHoldingUnreadAnswers) {
  const TlsCertPaths& certs = TlsCerts();
  VELMORAcceptor acceptor;
  ASSERT_TRUE(acceptor.SetTls(certs.server_cert.c_str(),
                              certs.server_key.c_str()) == QZSockOk);
  ASSERT_TRUE(acceptor.OnCreate("127.0.0.1", 0) == QZSockOk);
  acceptor.SetTimeout(10s);
  // Small kernel buffers, so that what the peer leaves unread shows here.
  acceptor.SetSendBufferSize(16 * 1024);
  acceptor.SetSocketTimeout(60s);
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();

  std::atomic<bool> stop{false};
  std::future<long> flood = std::async(
      std::launch::async,
      [&stop, port = acceptor.Port()] { return FloodKeyUpdates(port, stop); });
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  std::unique_ptr<VELMORSocket> server(accepted.get());
  ASSERT_TRUE(server);

  // The application only reads.
  long received = 0;
  QZSockError ended = QZSockOk;
  char data[4096];
  for (;;) {
    std::uint64_t count = 0;
    ended = server->ReadSome(data, sizeof data, count);
    if (ended != QZSockOk) break;
    received += static_cast<long>(count);
  }
  stop = true;
  server.reset();  // a peer blocked in a write sees the end
  const long requests = flood.get();
  EXPECT_EQ(ended.Reason(), QZSockReason::TlsFailure)
      << ended.what() << " after " << received << " bytes";
  EXPECT_NE(std::string(ended.what()).find("key updates"), std::string::npos)
      << ended.what();
  EXPECT_LT(requests, kRequests);
}

}  // namespace
