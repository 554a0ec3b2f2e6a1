// TLS handshakes inside the acceptor's and the connector's calls: a client
// that stalls its handshake delays no other client's accept in any Listen
// form; a client that fails its handshake (plaintext, no certificate, an
// untrusted one) is never handed out and the acceptor goes on serving;
// Close and OnDestroy end a Listen that waits behind a stalled handshake;
// the connector refuses a server whose certificate fails verification, and
// its handshake is bounded and can be canceled.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tls_test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::QZSockReasonName;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;
using Clock = std::chrono::steady_clock;

// Bounds a test waits within; every one is far above what a loaded machine
// needs, and below the 10 s that a stalled handshake is given.
constexpr auto kListenBound = 5s;
// The documented promise for a woken Listen is 100 ms; the rest is room.
constexpr auto kWakeBound = 500ms;

// The first bytes of a TLS record that announces a ClientHello of 512
// bytes, and a few of them: the server waits for the rest.
const Bytes kHalfClientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01,
                                0x00, 0x01, 0xfc, 0x03, 0x03, 0x00};

enum class Form { Blocking, Future, Callback };

const char* FormName(Form form) {
  switch (form) {
    case Form::Blocking:
      return "Blocking";
    case Form::Future:
      return "Future";
    case Form::Callback:
      return "Callback";
  }
  return "?";
}

// A callback that hands its outcome to a future, as the other forms do.
qz::net::SocketCallback Promising(std::future<VELMORSocket*>& outcome) {
  auto promise = std::make_shared<std::promise<VELMORSocket*>>();
  outcome = promise->get_future();
  return [promise](VELMORSocket* socket, QZSockError result) {
    if (socket != nullptr) {
      promise->set_value(socket);
    } else {
      promise->set_exception(std::make_exception_ptr(result));
    }
  };
}

// One accept in the given form, its outcome as a socket or a failure.
class PendingListen {
 public:
  PendingListen(VELMORAcceptor& acceptor, Form form) : form_(form) {
    if (form == Form::Callback) {
      acceptor.ListenAsync(Promising(future_));
    } else if (form == Form::Future) {
      future_ = acceptor.ListenAsync();
    } else {
      future_ = std::async(std::launch::async,
                           [&acceptor] { return acceptor.Listen(); });
    }
  }

  // The socket; null with `failure` set when the accept failed, or with
  // "none" when nothing came within `bound`.
  SocketPtr Take(std::chrono::milliseconds bound, std::string& failure,
                 QZSockReason& reason) {
    reason = QZSockReason::None;
    if (future_.wait_for(bound) != std::future_status::ready) {
      failure = "none";
      return nullptr;
    }
    try {
      failure.clear();
      return SocketPtr(future_.get());
    } catch (const QZSockError& error) {
      failure = error.what();
      reason = error.Reason();
    } catch (const std::future_error&) {
      failure = "released uncalled";
    }
    return nullptr;
  }

  SocketPtr Take(std::chrono::milliseconds bound) {
    std::string failure;
    QZSockReason reason;
    SocketPtr socket = Take(bound, failure, reason);
    EXPECT_TRUE(socket) << FormName(form_) << " Listen: " << failure;
    return socket;
  }

  ~PendingListen() {
    if (form_ != Form::Callback && future_.valid()) future_.wait_for(10s);
  }

 private:
  Form form_;
  std::future<VELMORSocket*> future_;
};

// A client's outcome: its socket, or why it has none.
struct Connected {
  SocketPtr socket;
  QZSockError result{QZSockOk};
};

class TlsHandshake : public testing::Test {
 protected:
  void SetUp() override {
    const TlsCertPaths& certs = TlsCerts();
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    port = acceptor.Port();
    const QZSockError set =
        acceptor.SetTls(certs.server_cert.c_str(), certs.server_key.c_str());
    ASSERT_FALSE(set != QZSockOk) << set.what();
    acceptor.SetTimeout(kListenBound);
  }

  // A TLS connector that trusts the test authority, for `host`.
  VELMORConnector Client(const char* host = "127.0.0.1") const {
    VELMORConnector connector;
    connector.OnCreate(host, port);
    const QZSockError set = connector.SetTls(TlsCerts().ca.c_str());
    EXPECT_FALSE(set != QZSockOk) << set.what();
    connector.SetTimeout(kListenBound);
    return connector;
  }

  static Connected Connect(VELMORConnector connector) {
    Connected outcome;
    outcome.socket.reset(connector.Connect(outcome.result));
    return outcome;
  }

  std::future<Connected> ConnectInBackground(VELMORConnector connector) const {
    return std::async(std::launch::async,
                      [connector] { return Connect(connector); });
  }

  // Both ends of a TLS pair prove that the bytes go through, both ways.
  static void ExpectExchange(VELMORSocket& server, VELMORSocket& client) {
    ASSERT_FALSE(client.WriteString("ping") != QZSockOk);
    std::string text;
    ASSERT_FALSE(server.ReadString(text) != QZSockOk);
    EXPECT_EQ(text, "ping");
    ASSERT_FALSE(server.WriteInt64(-42) != QZSockOk);
    std::int64_t value = 0;
    ASSERT_FALSE(client.ReadInt64(value) != QZSockOk);
    EXPECT_EQ(value, -42);
  }

  // Whether the peer behind `raw` closed its end within `bound`.
  static bool DroppedWithin(const Fd& raw, std::chrono::milliseconds bound) {
    const Clock::time_point start = Clock::now();
    RecvUntilClosed(raw.get(), bound);
    return Clock::now() - start < bound;
  }

  VELMORAcceptor acceptor;
  std::uint16_t port = 0;
};

// --- A stalled handshake delays nobody, in any form ----------------------

enum class Stall { Silent, HalfClientHello };

class StalledHandshake
    : public TlsHandshake,
      public testing::WithParamInterface<std::tuple<Form, Stall>> {};

TEST_P(StalledHandshake, DoesNotDelayTheNextClient) {
  const Form form = std::get<0>(GetParam());
  Fd stalled = RawConnect(port);
  ASSERT_GE(stalled.get(), 0);
  if (std::get<1>(GetParam()) == Stall::HalfClientHello) {
    SendAll(stalled.get(), kHalfClientHello);
  }
  // Queued behind the stalled client: served only if its handshake runs
  // beside the stalled one. The accept's own bound (5 s) is shorter than
  // the stalled handshake's (10 s).
  std::future<Connected> client = ConnectInBackground(Client());
  PendingListen listen(acceptor, form);
  SocketPtr served = listen.Take(kListenBound + 5s);
  Connected connected = client.get();
  ASSERT_TRUE(connected.socket) << connected.result.what();
  ASSERT_TRUE(served);
  ExpectExchange(*served, *connected.socket);
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, StalledHandshake,
    testing::Combine(testing::Values(Form::Blocking, Form::Future,
                                     Form::Callback),
                     testing::Values(Stall::Silent, Stall::HalfClientHello)),
    [](const testing::TestParamInfo<std::tuple<Form, Stall>>& info) {
      return std::string(FormName(std::get<0>(info.param))) +
             (std::get<1>(info.param) == Stall::Silent ? "Silent"
                                                       : "HalfClientHello");
    });

// --- Failed handshakes are dropped; the acceptor goes on ----------------

TEST_F(TlsHandshake, PlaintextClientIsDroppedAndTheNextClientServed) {
  Fd plaintext = RawConnect(port);
  ASSERT_GE(plaintext.get(), 0);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  SendAll(plaintext.get(), request.data(), request.size());
  std::future<Connected> client = ConnectInBackground(Client());
  PendingListen listen(acceptor, Form::Blocking);
  SocketPtr served = listen.Take(kListenBound + 5s);
  Connected connected = client.get();
  ASSERT_TRUE(connected.socket) << connected.result.what();
  ASSERT_TRUE(served);
  // The one handed out is the TLS client's; the plaintext one was closed.
  ExpectExchange(*served, *connected.socket);
  EXPECT_TRUE(DroppedWithin(plaintext, kListenBound));
}

// The failure callback may end the acceptor's loop: the refused client is
// closed all the same, not kept until the acceptor goes.
TEST_F(TlsHandshake, RefusedClientIsClosedWhenItsCallbackCallsOnDestroy) {
  std::promise<void> reported;
  acceptor.SetHandshakeFailureCallback(
      [this, &reported](const std::string&, QZSockError) {
        acceptor.SetHandshakeFailureCallback(nullptr);
        acceptor.OnDestroy();
        reported.set_value();
      });
  PendingListen listen(acceptor, Form::Callback);
  Fd plaintext = RawConnect(port);
  ASSERT_GE(plaintext.get(), 0);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  SendAll(plaintext.get(), request.data(), request.size());
  ASSERT_EQ(reported.get_future().wait_for(kListenBound),
            std::future_status::ready);
  EXPECT_TRUE(DroppedWithin(plaintext, kListenBound));
}

TEST_F(TlsHandshake, TlsClientAtAPlaintextAcceptorFailsWithTlsFailure) {
  VELMORAcceptor plain;
  ASSERT_FALSE(plain.OnCreate("127.0.0.1", 0) != QZSockOk);
  plain.SetTimeout(kListenBound);
  VELMORConnector connector = Client();
  connector.OnCreate("127.0.0.1", plain.Port());
  std::future<Connected> client = ConnectInBackground(connector);
  PendingListen listen(plain, Form::Future);
  SocketPtr served = listen.Take(kListenBound);
  ASSERT_TRUE(served);
  // The plaintext server answers the ClientHello with text.
  ASSERT_FALSE(served->WriteString("plain hello") != QZSockOk);
  Connected connected = client.get();
  EXPECT_FALSE(connected.socket);
  EXPECT_EQ(connected.result.Reason(), QZSockReason::TlsFailure)
      << connected.result.what();
  EXPECT_EQ(std::string(connected.result.what()).rfind("handshake", 0), 0u)
      << connected.result.what();
}

// --- Mutual TLS ----------------------------------------------------------

struct ClientIdentity {
  const char* name;
  std::string TlsCertPaths::*certificate;  // null: no certificate
  std::string TlsCertPaths::*key;
  bool accepted;
};

class MutualTls : public TlsHandshake,
                  public testing::WithParamInterface<ClientIdentity> {};

TEST_P(MutualTls, ServerSeesWhoConnectedOrRefusesTheClient) {
  const TlsCertPaths& certs = TlsCerts();
  const ClientIdentity& identity = GetParam();
  const QZSockError required = acceptor.SetTlsClientAuthority(certs.ca.c_str());
  ASSERT_FALSE(required != QZSockOk) << required.what();
  std::promise<std::pair<std::string, QZSockError>> refused;
  std::future<std::pair<std::string, QZSockError>> report =
      refused.get_future();
  auto reported = std::make_shared<std::once_flag>();
  acceptor.SetHandshakeFailureCallback(
      [&refused, reported](const std::string& peer, QZSockError reason) {
        std::call_once(*reported, [&] { refused.set_value({peer, reason}); });
      });
  PendingListen listen(acceptor, Form::Callback);

  VELMORConnector candidate = Client();
  if (identity.certificate != nullptr) {
    const QZSockError own = candidate.SetTlsCertificate(
        (certs.*identity.certificate).c_str(), (certs.*identity.key).c_str());
    ASSERT_FALSE(own != QZSockOk) << own.what();
  }
  Connected tried = Connect(candidate);
  if (!identity.accepted) {
    // Under TLS 1.3 the client may finish its side before the server
    // refuses it: the refusal then reaches its first read or write, here
    // three writes before a read.
    QZSockError refusal = tried.result;
    const unsigned short clientPort =
        tried.socket ? tried.socket->LocalPort() : 0;
    for (int i = 0; tried.socket && refusal == QZSockOk && i < 3; ++i) {
      refusal = tried.socket->WriteInt32(i);
      // Give the refusal time to arrive, and the reset behind it.
      if (refusal == QZSockOk) {
        ASSERT_EQ(report.wait_for(kListenBound), std::future_status::ready);
      }
    }
    if (tried.socket && refusal == QZSockOk) {
      std::int32_t ignored = 0;
      refusal = tried.socket->ReadInt32(ignored);
    }
    EXPECT_EQ(refusal.Reason(), QZSockReason::CertificateRejected)
        << refusal.what();
    // The server saw whom it refused, and why.
    ASSERT_EQ(report.wait_for(kListenBound), std::future_status::ready);
    const auto seen = report.get();
    EXPECT_EQ(seen.second.Reason(), QZSockReason::CertificateRejected)
        << seen.second.what();
    EXPECT_EQ(seen.first.rfind("127.0.0.1:", 0), 0u) << seen.first;
    if (clientPort != 0) {
      EXPECT_EQ(seen.first, "127.0.0.1:" + std::to_string(clientPort));
    }
    // Nothing was handed out; the next, good client is served.
    VELMORConnector good = Client();
    good.SetTlsCertificate(certs.client_cert.c_str(), certs.client_key.c_str());
    tried = Connect(good);
  }
  ASSERT_TRUE(tried.socket) << tried.result.what();
  SocketPtr served = listen.Take(kListenBound);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->PeerCertificateName(), "velmor-client");
  EXPECT_EQ(tried.socket->PeerCertificateName(), "localhost");
  EXPECT_EQ(served->TlsVersion(), "TLSv1.3");
  EXPECT_EQ(tried.socket->TlsVersion(), "TLSv1.3");
  EXPECT_EQ(served->TlsCipher().rfind("TLS_AES_", 0), 0u)
      << served->TlsCipher();
  EXPECT_EQ(tried.socket->TlsCipher(), served->TlsCipher());
  ExpectExchange(*served, *tried.socket);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, MutualTls,
    testing::Values(
        ClientIdentity{"SignedByTheAuthority", &TlsCertPaths::client_cert,
                       &TlsCertPaths::client_key, true},
        ClientIdentity{"WithoutCertificate", nullptr, nullptr, false},
        ClientIdentity{"SignedByAnotherAuthority",
                       &TlsCertPaths::other_client_cert,
                       &TlsCertPaths::other_client_key, false}),
    [](const testing::TestParamInfo<ClientIdentity>& info) {
      return std::string(info.param.name);
    });

TEST_F(TlsHandshake, WithoutClientAuthorityTheClientNeedsNoCertificate) {
  PendingListen listen(acceptor, Form::Future);
  Connected connected = Connect(Client("localhost"));
  ASSERT_TRUE(connected.socket) << connected.result.what();
  SocketPtr served = listen.Take(kListenBound);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->PeerCertificateName(), "");
  EXPECT_EQ(connected.socket->PeerCertificateName(), "localhost");
  ExpectExchange(*served, *connected.socket);
}

// --- The connector verifies the server -----------------------------------

struct ServerIdentity {
  const char* name;
  std::string TlsCertPaths::*certificate;
  std::string TlsCertPaths::*key;
  // What the message must say, besides OpenSSL's words; a null member:
  // the path of the authority the client trusts.
  const char* says;
};

class RefusedServer : public TlsHandshake,
                      public testing::WithParamInterface<ServerIdentity> {};

TEST_P(RefusedServer, ConnectFailsWithCertificateRejected) {
  const TlsCertPaths& certs = TlsCerts();
  const ServerIdentity& identity = GetParam();
  const QZSockError set = acceptor.SetTls((certs.*identity.certificate).c_str(),
                                          (certs.*identity.key).c_str());
  ASSERT_FALSE(set != QZSockOk) << set.what();
  CallbackLog log;
  acceptor.ListenAsync(log.Make());
  Connected connected = Connect(Client());
  EXPECT_FALSE(connected.socket);
  EXPECT_EQ(connected.result.Reason(), QZSockReason::CertificateRejected)
      << connected.result.what();
  EXPECT_EQ(std::string(connected.result.what()).rfind("handshake", 0), 0u)
      << connected.result.what();
  const std::string says = identity.says != nullptr
                               ? std::string(identity.says)
                               : "not signed by a certificate in " + certs.ca;
  EXPECT_NE(std::string(connected.result.what()).find(says), std::string::npos)
      << connected.result.what();
  // The server hands out nothing for it and serves the next client.
  acceptor.SetTls(certs.server_cert.c_str(), certs.server_key.c_str());
  Connected next = Connect(Client());
  ASSERT_TRUE(next.socket) << next.result.what();
  ASSERT_TRUE(log.WaitForCount(1, kListenBound));
  EXPECT_EQ(log.Count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedServer,
    testing::Values(
        ServerIdentity{"ForAnotherName", &TlsCertPaths::other_name_cert,
                       &TlsCertPaths::other_name_key,
                       "certificate is for other.example, not 127.0.0.1"},
        ServerIdentity{"SelfSigned", &TlsCertPaths::self_signed_cert,
                       &TlsCertPaths::self_signed_key, nullptr},
        ServerIdentity{"SignedByAnotherAuthority",
                       &TlsCertPaths::other_client_cert,
                       &TlsCertPaths::other_client_key, nullptr},
        ServerIdentity{"Expired", &TlsCertPaths::expired_cert,
                       &TlsCertPaths::expired_key, "expired"}),
    [](const testing::TestParamInfo<ServerIdentity>& info) {
      return std::string(info.param.name);
    });

TEST_F(TlsHandshake, ServerNameOverridesTheHostForTheCheck) {
  const TlsCertPaths& certs = TlsCerts();
  ASSERT_FALSE(acceptor.SetTls(certs.other_name_cert.c_str(),
                               certs.other_name_key.c_str()) != QZSockOk);
  PendingListen listen(acceptor, Form::Callback);
  VELMORConnector connector = Client();
  connector.SetTlsServerName("other.example");
  Connected connected = Connect(connector);
  ASSERT_TRUE(connected.socket) << connected.result.what();
  EXPECT_EQ(connected.socket->PeerCertificateName(), "other.example");
  SocketPtr served = listen.Take(kListenBound);
  ASSERT_TRUE(served);
  ExpectExchange(*served, *connected.socket);
  // Null goes back to the host given to OnCreate, which this certificate
  // does not name.
  PendingListen next(acceptor, Form::Callback);
  connector.SetTlsServerName(nullptr);
  Connected refused = Connect(connector);
  EXPECT_EQ(refused.result.Reason(), QZSockReason::CertificateRejected)
      << refused.result.what();
}

// --- Every connect form speaks TLS ---------------------------------------

class ConnectForms : public TlsHandshake,
                     public testing::WithParamInterface<Form> {};

TEST_P(ConnectForms, HandOutAVerifiedTlsSocket) {
  PendingListen listen(acceptor, Form::Callback);
  VELMORConnector connector = Client();
  Connected connected;
  if (GetParam() == Form::Blocking) {
    connected = Connect(connector);
  } else if (GetParam() == Form::Future) {
    std::future<VELMORSocket*> future = connector.ConnectAsync();
    ASSERT_EQ(future.wait_for(kListenBound + 5s), std::future_status::ready);
    connected.socket.reset(future.get());
  } else {
    std::future<VELMORSocket*> delivered;
    connector.ConnectAsync(Promising(delivered));
    ASSERT_EQ(delivered.wait_for(kListenBound + 5s), std::future_status::ready);
    try {
      connected.socket.reset(delivered.get());
    } catch (const QZSockError& failure) {
      connected.result = failure;
    }
  }
  ASSERT_TRUE(connected.socket) << connected.result.what();
  EXPECT_EQ(connected.socket->PeerCertificateName(), "localhost");
  SocketPtr served = listen.Take(kListenBound);
  ASSERT_TRUE(served);
  ExpectExchange(*served, *connected.socket);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, ConnectForms,
                         testing::Values(Form::Blocking, Form::Future,
                                         Form::Callback),
                         [](const testing::TestParamInfo<Form>& info) {
                           return std::string(FormName(info.param));
                         });

// --- Ending a handshake ---------------------------------------------------

enum class Ender { Close, OnDestroy };

class EndedBehindStall
    : public TlsHandshake,
      public testing::WithParamInterface<std::tuple<Ender, Form>> {};

TEST_P(EndedBehindStall, ListenEndsCanceledAndTheStalledClientIsDropped) {
  const Form form = std::get<1>(GetParam());
  Fd stalled = RawConnect(port);
  ASSERT_GE(stalled.get(), 0);
  // A first client served shows that the stalled connection, ahead of it,
  // was accepted and waits in its handshake.
  {
    std::future<Connected> first = ConnectInBackground(Client());
    PendingListen listen(acceptor, Form::Callback);
    SocketPtr served = listen.Take(kListenBound);
    ASSERT_TRUE(served);
    ASSERT_TRUE(first.get().socket);
  }
  PendingListen waiting(acceptor, form);
  std::string failure;
  QZSockReason reason;
  // Gives a Listen on another thread the time to start waiting.
  ASSERT_FALSE(waiting.Take(50ms, failure, reason)) << "accepted nobody";
  const Clock::time_point start = Clock::now();
  if (std::get<0>(GetParam()) == Ender::Close) {
    acceptor.Close();
  } else {
    acceptor.OnDestroy();
  }
  SocketPtr none = waiting.Take(kWakeBound, failure, reason);
  EXPECT_FALSE(none);
  EXPECT_LT(Clock::now() - start, kWakeBound);
  if (std::get<0>(GetParam()) == Ender::OnDestroy && form == Form::Callback) {
    // OnDestroy releases pending callbacks without calling them.
    EXPECT_EQ(failure, "released uncalled");
  } else {
    EXPECT_EQ(reason, QZSockReason::Canceled) << failure;
  }
  EXPECT_TRUE(DroppedWithin(stalled, kListenBound));
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, EndedBehindStall,
    testing::Combine(testing::Values(Ender::Close, Ender::OnDestroy),
                     testing::Values(Form::Blocking, Form::Future,
                                     Form::Callback)),
    [](const testing::TestParamInfo<std::tuple<Ender, Form>>& info) {
      return std::string(std::get<0>(info.param) == Ender::Close
                             ? "Close"
                             : "OnDestroy") +
             FormName(std::get<1>(info.param));
    });

TEST_F(TlsHandshake, ReplacingTheListenerDropsHandshakesInFlight) {
  Fd stalled = RawConnect(port);
  ASSERT_GE(stalled.get(), 0);
  PendingListen listen(acceptor, Form::Blocking);
  std::future<Connected> first = ConnectInBackground(Client());
  ASSERT_TRUE(listen.Take(kListenBound));
  ASSERT_TRUE(first.get().socket);
  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  EXPECT_TRUE(DroppedWithin(stalled, kListenBound));
}

// After OnDestroy the loop has ended, but a blocking Listen still accepts:
// its own thread runs the handshake.
TEST_F(TlsHandshake, BlockingListenAfterOnDestroyStillHandsOutTlsSockets) {
  acceptor.OnDestroy();
  std::future<Connected> client = ConnectInBackground(Client());
  PendingListen listen(acceptor, Form::Blocking);
  SocketPtr served = listen.Take(kListenBound + 5s);
  Connected connected = client.get();
  ASSERT_TRUE(connected.socket) << connected.result.what();
  ASSERT_TRUE(served);
  ExpectExchange(*served, *connected.socket);
}

// A connector's handshake with a server that accepts and never answers:
// bounded by the socket time-out, or ended by OnDestroy.
TEST_F(TlsHandshake, ConnectorHandshakeIsBoundedAndCancelable) {
  RawListener silent;
  std::future<Fd> held =
      std::async(std::launch::async, [&silent] { return silent.Accept(); });
  VELMORConnector connector = Client();
  connector.OnCreate("127.0.0.1", silent.port());
  connector.SetTimeout(0ms);
  connector.SetSocketTimeout(200ms);
  Connected timedOut = Connect(connector);
  EXPECT_FALSE(timedOut.socket);
  EXPECT_EQ(timedOut.result.Reason(), QZSockReason::TimedOut)
      << timedOut.result.what();
  Fd first = held.get();

  held = std::async(std::launch::async, [&silent] { return silent.Accept(); });
  connector.SetSocketTimeout(0ms);
  std::future<Connected> blocked = ConnectInBackground(connector);
  Fd second = held.get();
  ASSERT_GE(second.get(), 0);
  ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  connector.OnDestroy();
  ASSERT_EQ(blocked.wait_for(kWakeBound), std::future_status::ready);
  Connected canceled = blocked.get();
  EXPECT_FALSE(canceled.socket);
  EXPECT_EQ(canceled.result.Reason(), QZSockReason::Canceled)
      << canceled.result.what();
}

}  // namespace
