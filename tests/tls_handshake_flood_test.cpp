// Many clients that connect and never start their handshake: the acceptor
// still serves an honest client at once, in every Listen form, rather than
// stop accepting until the stalled handshakes reach their bound.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
