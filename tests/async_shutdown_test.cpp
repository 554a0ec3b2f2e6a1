// Shutting the event loop down, for the acceptor and the connector alike:
// OnDestroy returns promptly, pending callbacks are never called and are
// released at destruction, later callback-form calls fail inside the call,
// and destruction without OnDestroy never hangs. Connects kept pending by a
// full accept queue: full_accept_queue_test.
// velmor-test-labels: threads

#include <boost/asio/error.hpp>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_prefix.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::SocketCallback;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using namespace velmor_test;

// One side, acceptor or connector. Nobody connects to the acceptor, so its
// callback-form calls stay pending.
class Side {
 public:
  virtual ~Side() = default;
  virtual QZSockError Start(SocketCallback callback) = 0;
  virtual QZSockError OnDestroy() = 0;
  // Drops the facade itself; bounded, since it may wait for its loop thread.
  virtual void Destroy() = 0;
};

class AcceptorSide : public Side {
 public:
  AcceptorSide() : acceptor(new VELMORAcceptor) {
    EXPECT_FALSE(acceptor->OnCreate(FreePort()) != QZSockOk);
  }
  QZSockError Start(SocketCallback callback) override {
    return acceptor->ListenAsync(std::move(callback));
  }
  QZSockError OnDestroy() override { return acceptor->OnDestroy(); }
  void Destroy() override {
    WithinTimeout("~VELMORAcceptor", [&] { acceptor.reset(); });
  }

 private:
  std::unique_ptr<VELMORAcceptor> acceptor;
};

class ConnectorSide : public Side {
 public:
  ConnectorSide() : connector(new VELMORConnector) {
    EXPECT_FALSE(connector->OnCreate("127.0.0.1", target.port()) != QZSockOk);
  }
  QZSockError Start(SocketCallback callback) override {
    return connector->ConnectAsync(std::move(callback));
  }
  QZSockError OnDestroy() override { return connector->OnDestroy(); }
  void Destroy() override {
    WithinTimeout("~VELMORConnector", [&] { connector.reset(); });
  }

 private:
  RawListener target;
  std::unique_ptr<VELMORConnector> connector;
};

struct SideKind {
  const char* name;
  std::unique_ptr<Side> (*make)();
};

void PrintTo(const SideKind& kind, std::ostream* out) { *out << kind.name; }


class Shutdown : public testing::TestWithParam<SideKind> {
 protected:
  void SetUp() override { side = GetParam().make(); }

  QZSockError OnDestroyBounded() {
    return WithinTimeout("OnDestroy", [&] { return side->OnDestroy(); });
  }

  CallbackLog log;  // outlives the side: it checks what the library let go
  std::unique_ptr<Side> side;
};

TEST_P(Shutdown, OnDestroyReturnsAtOnceWhenNothingWasStarted) {
  EXPECT_FALSE(OnDestroyBounded() != QZSockOk);
  EXPECT_FALSE(OnDestroyBounded() != QZSockOk);
  side->Destroy();
}

TEST_P(Shutdown, CallAfterOnDestroyFailsInsideTheCall) {
  EXPECT_FALSE(OnDestroyBounded() != QZSockOk);
  EXPECT_FALSE(side->Start(log.Make()) != QZSockOk);
  ASSERT_EQ(log.Count(), 1u) << "the callback was not called before return";

  const CallbackLog::Delivery delivery = log.Deliveries().front();
  EXPECT_EQ(delivery.thread, std::this_thread::get_id());
  EXPECT_EQ(delivery.socket, nullptr);
  EXPECT_EQ(delivery.result.Code(), QZSockAsioError.code);
  EXPECT_EQ(
      std::string(delivery.result.what())
          .rfind(ErrorCodePrefix(boost::asio::error::operation_aborted), 0),
      0u)
      << delivery.result.what();
  side->Destroy();
  EXPECT_FALSE(log.CallbacksHeld());
}

INSTANTIATE_TEST_SUITE_P(
    Sides, Shutdown,
    testing::Values(
        SideKind{"Acceptor",
                 [] { return std::unique_ptr<Side>(new AcceptorSide); }},
        SideKind{"Connector",
                 [] { return std::unique_ptr<Side>(new ConnectorSide); }}),
    [](const testing::TestParamInfo<SideKind>& info) {
      return std::string(info.param.name);
    });

// Accepts that nobody connects to stay pending (pending connects:
// full_accept_queue_test).
class AcceptorPending : public testing::Test {
 protected:
  QZSockError OnDestroyBounded() {
    return WithinTimeout("OnDestroy", [&] { return side->OnDestroy(); });
  }

  CallbackLog log;  // outlives the side: it checks what the library let go
  std::unique_ptr<Side> side{new AcceptorSide};
};

TEST_F(AcceptorPending, CallsStayUnrunThroughOnDestroyAndDestruction) {
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_FALSE(side->Start(log.Make(slot)) != QZSockOk);
  }
  EXPECT_FALSE(OnDestroyBounded() != QZSockOk);
  EXPECT_FALSE(OnDestroyBounded() != QZSockOk);
  EXPECT_EQ(log.Count(), 0u);

  side->Destroy();
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_FALSE(log.CallbacksHeld()) << "pending callbacks were not released";
}

TEST_F(AcceptorPending, DestructionWithoutOnDestroyDiscardsThem) {
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_FALSE(side->Start(log.Make(slot)) != QZSockOk);
  }
  side->Destroy();
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_FALSE(log.CallbacksHeld()) << "pending callbacks were not released";
}

// A client that arrives after OnDestroy is not handed to a pending callback:
// the loop no longer runs. The blocking Listen still takes it.
TEST(AcceptorShutdown, ClientAfterOnDestroyGoesToListenNotToPendingCallbacks) {
  CallbackLog log;
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_FALSE(acceptor.ListenAsync(log.Make(slot)) != QZSockOk);
  }
  EXPECT_FALSE(WithinTimeout("OnDestroy",
                             [&] { return acceptor.OnDestroy(); }) != QZSockOk);

  Fd peer = RawConnect(port);
  ASSERT_GE(peer.get(), 0);
  SocketPtr socket(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  ASSERT_TRUE(socket);
  ASSERT_FALSE(socket->WriteUInt8(0x42) != QZSockOk);
  EXPECT_EQ(Hex(RecvExactly(peer.get(), 1)), "42");
  EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
