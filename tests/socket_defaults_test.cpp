// Defaults given once on an acceptor or connector reach every socket it
// makes, in every form (blocking, future, callback): time-out, write
// buffer, string limit, keep-alive and buffer sizes, each checked on the
// socket against a raw POSIX peer or read back through its handle.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "native_options.hpp"
#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

constexpr auto kTimeout = 100ms;
constexpr std::size_t kWriteBuffer = 256;
constexpr std::uint64_t kMaxString = 8;
constexpr int kIdle = 45;
constexpr int kInterval = 9;
constexpr int kBufferSize = 16 * 1024;

template <typename Maker>
void GiveEveryDefault(Maker& maker) {
  EXPECT_FALSE(maker.SetSocketTimeout(kTimeout) != QZSockOk);
  EXPECT_FALSE(maker.SetSocketWriteBuffer(kWriteBuffer) != QZSockOk);
  EXPECT_FALSE(maker.SetSocketMaxStringLength(kMaxString) != QZSockOk);
  EXPECT_FALSE(maker.SetKeepAlive(true, std::chrono::seconds(kIdle),
                                  std::chrono::seconds(kInterval)) != QZSockOk);
  EXPECT_FALSE(maker.SetReceiveBufferSize(kBufferSize) != QZSockOk);
  EXPECT_FALSE(maker.SetSendBufferSize(kBufferSize) != QZSockOk);
}

// A socket made by one form, and the raw peer at its other end.
struct Made {
  SocketPtr socket;
  Fd peer;
};

// The callback forms hand their socket over through this; it outlives the
// test if the callback comes late.
struct Handover {
  std::promise<VELMORSocket*> socket;
  qz::net::SocketCallback Callback(const std::shared_ptr<Handover>& self) {
    return [self](VELMORSocket* made, QZSockError) {
      self->socket.set_value(made);
    };
  }
};

VELMORSocket* Await(std::future<VELMORSocket*> made) {
  if (made.wait_for(10s) != std::future_status::ready) return nullptr;
  return made.get();
}

Made AcceptBlocking(VELMORAcceptor& acceptor) {
  Made made;
  made.peer = RawConnect(acceptor.Port());
  made.socket.reset(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  return made;
}

Made AcceptFuture(VELMORAcceptor& acceptor) {
  Made made;
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
  made.peer = RawConnect(acceptor.Port());
  made.socket.reset(Await(std::move(accepted)));
  return made;
}

Made AcceptCallback(VELMORAcceptor& acceptor) {
  Made made;
  auto handover = std::make_shared<Handover>();
  acceptor.ListenAsync(handover->Callback(handover));
  made.peer = RawConnect(acceptor.Port());
  made.socket.reset(Await(handover->socket.get_future()));
  return made;
}

Made ConnectBlocking(VELMORConnector& connector, RawListener& listener) {
  Made made;
  made.socket.reset(connector.Connect());
  made.peer = listener.Accept();
  return made;
}

Made ConnectFuture(VELMORConnector& connector, RawListener& listener) {
  Made made;
  std::future<VELMORSocket*> connected = connector.ConnectAsync();
  made.peer = listener.Accept();
  made.socket.reset(Await(std::move(connected)));
  return made;
}

Made ConnectCallback(VELMORConnector& connector, RawListener& listener) {
  Made made;
  auto handover = std::make_shared<Handover>();
  connector.ConnectAsync(handover->Callback(handover));
  made.peer = listener.Accept();
  made.socket.reset(Await(handover->socket.get_future()));
  return made;
}

struct Form {
  const char* name;
  std::function<Made(VELMORAcceptor&)> accept;  // one of the two is set
  std::function<Made(VELMORConnector&, RawListener&)> connect;
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

// Each default, seen from outside: the options through the handle, the
// rest by what the socket does.
void ExpectEveryDefault(VELMORSocket& sock, Fd& peer) {
  PeerWatchdog watchdog(peer.get());
  const qz::net::NativeSocket handle = sock.NativeHandle();
  ExpectKeepAlive(handle, kIdle, kInterval);
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    EXPECT_GE(IntOption(handle, SOL_SOCKET, option), kBufferSize) << option;
    EXPECT_LE(IntOption(handle, SOL_SOCKET, option), 4 * kBufferSize) << option;
  }

  // The time-out: nothing comes.
  std::int32_t value = 0;
  EXPECT_EQ(sock.ReadInt32(value).Reason(), QZSockReason::TimedOut);

  // The write buffer: a small write waits for Flush.
  EXPECT_FALSE(sock.WriteInt32(7) != QZSockOk);
  EXPECT_TRUE(RecvExactly(peer.get(), 4, 150ms).empty());
  EXPECT_FALSE(sock.Flush() != QZSockOk);
  EXPECT_EQ(RecvExactly(peer.get(), 4), (Bytes{0, 0, 0, 7}));

  // The string limit.
  SendAll(peer.get(), Bytes{0, 0, 0, 0, 0, 0, 0,
                            static_cast<std::uint8_t>(kMaxString + 1)});
  std::string text;
  EXPECT_EQ(sock.ReadString(text).Reason(), QZSockReason::LimitExceeded);
  EXPECT_FALSE(watchdog.fired());
}

class EveryForm : public testing::TestWithParam<Form> {};

TEST_P(EveryForm, SocketsCarryTheMakersDefaults) {
  const Form& form = GetParam();
  Made made;
  VELMORAcceptor acceptor;
  VELMORConnector connector;
  RawListener listener;
  if (form.accept) {
    ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
    GiveEveryDefault(acceptor);
    made = form.accept(acceptor);
  } else {
    connector.OnCreate("127.0.0.1", listener.port());
    GiveEveryDefault(connector);
    made = form.connect(connector, listener);
  }
  ASSERT_TRUE(made.socket);
  ExpectEveryDefault(*made.socket, made.peer);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, EveryForm,
    testing::Values(Form{"AcceptBlocking", AcceptBlocking, nullptr},
                    Form{"AcceptFuture", AcceptFuture, nullptr},
                    Form{"AcceptCallback", AcceptCallback, nullptr},
                    Form{"ConnectBlocking", nullptr, ConnectBlocking},
                    Form{"ConnectFuture", nullptr, ConnectFuture},
                    Form{"ConnectCallback", nullptr, ConnectCallback}),
    [](const testing::TestParamInfo<Form>& info) {
      return std::string(info.param.name);
    });

// A socket keeps what it was given; later defaults are for later sockets,
// and zero gives them back the system's own settings.
TEST(MakerDefaults, ChangesReachOnlyLaterSockets) {
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  acceptor.SetKeepAlive(true, 20s, 5s);
  Made first = AcceptBlocking(acceptor);
  ASSERT_TRUE(first.socket);

  acceptor.SetKeepAlive(false, 0s, 0s);
  Made second = AcceptBlocking(acceptor);
  ASSERT_TRUE(second.socket);

  ExpectKeepAlive(first.socket->NativeHandle(), 20, 5);
  EXPECT_EQ(IntOption(second.socket->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE),
            0);
}

// A keep-alive default the system would refuse is refused at once, naming
// the value, as the socket's own setter would; the earlier default stays
// for later sockets.
TEST(MakerDefaults, RefusedKeepAliveIsReportedAndTheEarlierDefaultStays) {
  struct Refused {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    const char* named;
  };
  const Refused cases[] = {
    {-3s, 5s, "set_option: keep-alive idle time of -3 s refused"},
#if !defined(_WIN32)
    // Linux takes at most 32767 s for either.
    {10s, 40000s, "set_option: keep-alive interval of 40000 s refused"},
#endif
  };
  VELMORConnector connector;
  VELMORAcceptor acceptor;
  ASSERT_FALSE(acceptor.OnCreate("127.0.0.1", 0) != QZSockOk);
  ASSERT_FALSE(acceptor.SetKeepAlive(true, 20s, 5s) != QZSockOk);
  ASSERT_FALSE(connector.SetKeepAlive(true, 20s, 5s) != QZSockOk);
  for (const Refused& c : cases) {
    const QZSockError results[] = {
        acceptor.SetKeepAlive(true, c.idle, c.interval),
        connector.SetKeepAlive(true, c.idle, c.interval)};
    for (const QZSockError& result : results) {
      EXPECT_EQ(result.Code(), QZSockAsioError.code);
      EXPECT_EQ(std::string(result.what()).rfind(c.named, 0), 0u)
          << result.what();
    }
  }
  Made accepted = AcceptBlocking(acceptor);
  ASSERT_TRUE(accepted.socket);
  ExpectKeepAlive(accepted.socket->NativeHandle(), 20, 5);

  connector.OnCreate("127.0.0.1", acceptor.Port());
  SocketPtr connected(
      WithinTimeout("Connect", [&] { return connector.Connect(); }));
  ASSERT_TRUE(connected);
  ExpectKeepAlive(connected->NativeHandle(), 20, 5);
}

}  // namespace
