// Many clients that connect and never start their handshake: the acceptor
// still serves an honest client at once, in every Listen form, rather than
// stop accepting until the stalled handshakes reach their bound; and a
// flood of them never ends a handshake that has made progress.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "test_support.hpp"
#include "tls_test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

// More silent connections than an acceptor could sensibly hold handshakes
// for at once; cheap for anyone who wants to lock a server out.
constexpr int kStalledClients = 100;
// Far above what an honest handshake needs on a loaded machine, and half
// the 10 s that each stalled handshake is given.
constexpr auto kServeBound = 5s;

enum class Form { Blocking, Future, Callback };

class HandshakeFlood : public testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    const TlsCertPaths& certs = TlsCerts();
    const QZSockError set =
        acceptor.SetTls(certs.server_cert.c_str(), certs.server_key.c_str());
    ASSERT_FALSE(set != QZSockOk) << set.what();
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    acceptor.SetTimeout(kServeBound);
  }

  // One accept in the form under test, as a future of its socket.
  std::future<VELMORSocket*> Listen() {
    switch (GetParam()) {
      case Form::Blocking:
        return std::async(std::launch::async,
                          [this] { return acceptor.Listen(); });
      case Form::Future:
        return acceptor.ListenAsync();
      case Form::Callback:
        break;
    }
    auto promise = std::make_shared<std::promise<VELMORSocket*>>();
    acceptor.ListenAsync([promise](VELMORSocket* socket, QZSockError result) {
      if (socket != nullptr) {
        promise->set_value(socket);
      } else {
        promise->set_exception(std::make_exception_ptr(result));
      }
    });
    return promise->get_future();
  }

  VELMORAcceptor acceptor;
};

TEST_P(HandshakeFlood, DoesNotLockOutAnHonestClient) {
  std::vector<Fd> stalled;
  for (int i = 0; i < kStalledClients; ++i) {
    stalled.push_back(RawConnect(acceptor.Port()));
    ASSERT_GE(stalled.back().get(), 0);
  }
  const unsigned short port = acceptor.Port();
  std::future<SocketPtr> client = std::async(std::launch::async, [port] {
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", port);
    connector.SetTls(TlsCerts().ca.c_str());
    connector.SetTimeout(kServeBound);
    QZSockError result(QZSockOk);
    SocketPtr socket(connector.Connect(result));
    EXPECT_TRUE(socket) << result.what();
    return socket;
  });
  std::future<VELMORSocket*> listen = Listen();
  ASSERT_EQ(listen.wait_for(kServeBound + 5s), std::future_status::ready);
  SocketPtr served;
  try {
    served.reset(listen.get());
  } catch (const QZSockError& failure) {
    ADD_FAILURE() << "Listen: " << failure.what();
  }
  SocketPtr connected = client.get();
  ASSERT_TRUE(served);
  ASSERT_TRUE(connected);
  ASSERT_FALSE(connected->WriteInt32(-7) != QZSockOk);
  std::int32_t value = 0;
  ASSERT_FALSE(served->ReadInt32(value) != QZSockOk);
  EXPECT_EQ(value, -7);
}

#if defined(_WIN32)
constexpr int kNoSignal = 0;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// One connection passed on byte by byte, each way; the server's first
// bytes (its answer to the client's first message) are held back until
// `release` is ready.
class HoldingRelay {
 public:
  HoldingRelay(std::uint16_t target, std::shared_future<void> release)
      : relaying(std::async(std::launch::async, [this, target, release] {
          Fd client = listener.Accept(kServeBound);
          Fd server = RawConnect(target);
          auto up = std::async(std::launch::async, [&client, &server] {
            Pump(client.get(), server.get(), nullptr);
          });
          Pump(server.get(), client.get(), [this, &release] {
            answered.set_value();
            release.wait();
          });
          up.wait();
        })) {}
  ~HoldingRelay() { relaying.wait(); }

  std::uint16_t port() const { return listener.port(); }
  std::future<void> Answered() { return answered.get_future(); }

 private:
  static void Pump(int from, int to, const std::function<void()>& first) {
    for (bool started = false;; started = true) {
      const Bytes byte = RecvExactly(from, 1, 2 * kServeBound);
      if (byte.empty()) break;
      if (!started && first) first();
      // The other end may have gone by now; the relay then stops.
      if (send(to, reinterpret_cast<const char*>(byte.data()), 1, kNoSignal) !=
          1) {
        break;
      }
    }
    shutdown(to, 1);  // SHUT_WR, SD_SEND: the other direction goes on
  }

  RawListener listener;
  std::promise<void> answered;
  std::future<void> relaying;
};

// A handshake that has its client's first message is never ended to make
// room for connections that send nothing, however many come: they displace
// each other, and the server reports each one it ended.
TEST(HandshakeFloodByProgress,
     SilentConnectionsNeverDisplaceOneThatProgressed) {
  VELMORAcceptor acceptor;
  const TlsCertPaths& certs = TlsCerts();
  ASSERT_TRUE(acceptor.SetTls(certs.server_cert.c_str(),
                              certs.server_key.c_str()) == QZSockOk);
  ASSERT_TRUE(acceptor.OnCreate("127.0.0.1", 0) == QZSockOk);
  acceptor.SetTimeout(4 * kServeBound);
  std::atomic<int> displaced{0};
  ASSERT_TRUE(acceptor.SetHandshakeFailureCallback(
                  [&displaced](const std::string&, QZSockError reason) {
                    if (reason.Reason() == qz::net::QZSockReason::TimedOut) {
                      ++displaced;
                    }
                  }) == QZSockOk);
  std::future<VELMORSocket*> listen = acceptor.ListenAsync();

  std::promise<void> release;
  HoldingRelay relay(acceptor.Port(), release.get_future().share());
  // However the test ends, the relay lets go before it is destroyed.
  struct Releaser {
    std::promise<void>& release;
    void Now() {
      try {
        release.set_value();
      } catch (const std::future_error&) {
        // Released already.
      }
    }
    ~Releaser() { Now(); }
  } releaser{release};
  std::future<void> answered = relay.Answered();
  const std::uint16_t relayPort = relay.port();
  std::future<SocketPtr> client = std::async(std::launch::async, [relayPort] {
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", relayPort);
    connector.SetTls(TlsCerts().ca.c_str());
    connector.SetTimeout(4 * kServeBound);
    QZSockError result(QZSockOk);
    SocketPtr socket(connector.Connect(result));
    EXPECT_TRUE(socket) << result.what();
    return socket;
  });
  ASSERT_EQ(answered.wait_for(kServeBound), std::future_status::ready);

  // Far more than the acceptor holds silent handshakes for.
  constexpr int kSilent = 400;
  std::vector<Fd> silent;
  for (int i = 0; i < kSilent; ++i)
    silent.push_back(RawConnect(acceptor.Port()));
  EXPECT_TRUE(WaitFor([&] { return displaced.load() >= kSilent - 256; },
                      2 * kServeBound))
      << displaced.load() << " silent connections ended";
  releaser.Now();

  SocketPtr connected = client.get();
  ASSERT_EQ(listen.wait_for(kServeBound), std::future_status::ready);
  SocketPtr served(listen.get());
  ASSERT_TRUE(connected);
  ASSERT_TRUE(served);
  ASSERT_TRUE(connected->WriteInt32(-7) == QZSockOk);
  std::int32_t value = 0;
  ASSERT_TRUE(served->ReadInt32(value) == QZSockOk);
  EXPECT_EQ(value, -7);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, HandshakeFlood,
                         testing::Values(Form::Blocking, Form::Future,
                                         Form::Callback),
                         [](const testing::TestParamInfo<Form>& info) {
                           switch (info.param) {
                             case Form::Blocking:
                               return std::string("Blocking");
                             case Form::Future:
                               return std::string("Future");
                             case Form::Callback:
                               return std::string("Callback");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
