// The connector's local end (SetLocalAddress): the chosen address and port
// as a raw listener sees them, in every connect form; texts that are no
// address refused at once; a taken port, an address this machine does not
// have and a target of the other family failing at Connect with their
// reason.
// velmor-test-labels: threads

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

// Where the peer of an accepted connection comes from.
struct PeerEnd {
  std::string address;
  std::uint16_t port = 0;
};

PeerEnd PeerOf(const Fd& accepted) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&addr), &size);
  char text[INET6_ADDRSTRLEN] = {};
  PeerEnd end;
  if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    end.port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    end.port = ntohs(v4->sin_port);
  }
  end.address = text;
  return end;
}

// A raw listener on [::1], port chosen by the system.
class RawListener6 {
 public:
  RawListener6()
      : fd_(static_cast<int>(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP))) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof addr;
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(listen(fd_.get(), SOMAXCONN), 0);
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin6_port);
  }
  std::uint16_t port() const { return port_; }
  Fd Accept() {
    return Fd(static_cast<int>(accept(fd_.get(), nullptr, nullptr)));
  }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// One connect form: a socket, or null with the failure in `result`.
struct Form {
  const char* name;
  std::function<VELMORSocket*(VELMORConnector&, QZSockError&)> connect;
};

const Form kForms[] = {
    {"Connect",
     [](VELMORConnector& c, QZSockError& result) {
       return WithinTimeout("Connect", [&] { return c.Connect(result); });
     }},
    // The future form keeps no reason: a failure shows as null alone.
    {"Future",
     [](VELMORConnector& c, QZSockError& result) {
       std::future<VELMORSocket*> done = c.ConnectAsync();
       if (done.wait_for(std::chrono::seconds(10)) !=
           std::future_status::ready) {
         ADD_FAILURE() << "the future did not become ready";
         return static_cast<VELMORSocket*>(nullptr);
       }
       VELMORSocket* socket = done.get();
       result = socket ? QZSockError(QZSockOk)
                       : QZSockError(QZSockAsioError, "(future: no reason)");
       return socket;
     }},
    {"Callback",
     [](VELMORConnector& c, QZSockError& result) {
       struct Outcome {
         std::promise<VELMORSocket*> socket;
         QZSockError result{QZSockOk};
       };
       auto outcome = std::make_shared<Outcome>();
       std::future<VELMORSocket*> done = outcome->socket.get_future();
       c.ConnectAsync([outcome](VELMORSocket* socket, QZSockError why) {
         outcome->result = why;
         outcome->socket.set_value(socket);
       });
       if (done.wait_for(std::chrono::seconds(10)) !=
           std::future_status::ready) {
         ADD_FAILURE() << "no callback";
         return static_cast<VELMORSocket*>(nullptr);
       }
       VELMORSocket* socket = done.get();
       result = outcome->result;
       return socket;
     }},
};

std::ostream& operator<<(std::ostream& out, const Form& form) {
  return out << form.name;
}

class EveryForm : public testing::TestWithParam<Form> {};

// The chosen port, and the chosen address, are what the listener sees,
// and what the socket reports as its own end.
TEST_P(EveryForm, ConnectsFromTheChosenAddressAndPort) {
  RawListener listener;
  const std::uint16_t port = FreePort();
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", listener.port());
  ASSERT_FALSE(connector.SetLocalAddress("127.0.0.1", port) != QZSockOk);
  QZSockError result(QZSockOk);
  SocketPtr socket(GetParam().connect(connector, result));
  ASSERT_TRUE(socket) << result.what();
  const PeerEnd peer = PeerOf(listener.Accept());
  EXPECT_EQ(peer.address, "127.0.0.1");
  EXPECT_EQ(peer.port, port);
  EXPECT_EQ(socket->LocalPort(), port);
}

// A port the listener holds is taken: the connect fails with that reason,
// naming the local end.
TEST_P(EveryForm, ATakenPortFailsTheConnectWithItsReason) {
  RawListener listener;
  RawListener holder;
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", listener.port());
  ASSERT_FALSE(connector.SetLocalAddress(nullptr, holder.port()) != QZSockOk);
  QZSockError result(QZSockOk);
  SocketPtr socket(GetParam().connect(connector, result));
  EXPECT_FALSE(socket);
  if (std::string(GetParam().name) == "Future") return;
  EXPECT_EQ(result.Reason(), QZSockReason::AddressInUse) << result.what();
  EXPECT_NE(std::string(result.what())
                .find(": bind *:" + std::to_string(holder.port()) + ": "),
            std::string::npos)
      << result.what();
}

INSTANTIATE_TEST_SUITE_P(Forms, EveryForm, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& info) {
                           return std::string(info.param.name);
                         });

// A text that is no numeric address is refused at once and the choice
// before it stays; null and port 0 go back to any.
TEST(LocalAddress, NonAddressesAreRefusedAtOnceAndTheEarlierChoiceStays) {
  RawListener listener;
  const std::uint16_t port = FreePort();
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", listener.port());
  ASSERT_FALSE(connector.SetLocalAddress("127.0.0.1", port) != QZSockOk);
  for (const char* text : {"", "localhost", "127.0.0.256", "1.2.3", "010.0.0.1",
                           "::g", "[::1", "127.0.0.1:80"}) {
    const QZSockError refused = connector.SetLocalAddress(text, 0);
    EXPECT_EQ(refused.Code(), QZSockAsioError.code) << text;
    EXPECT_EQ(refused.Reason(), QZSockReason::Other) << text;
    EXPECT_EQ(std::string(refused.what())
                  .rfind("local address \"" + std::string(text) + "\": ", 0),
              0u)
        << refused.what();
  }
  SocketPtr chosen(
      WithinTimeout("Connect", [&] { return connector.Connect(); }));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(PeerOf(listener.Accept()).port, port);

  ASSERT_FALSE(connector.SetLocalAddress(nullptr, 0) != QZSockOk);
  SocketPtr any(WithinTimeout("Connect", [&] { return connector.Connect(); }));
  ASSERT_TRUE(any);
  EXPECT_NE(PeerOf(listener.Accept()).port, port);
}

// An address of the other family than the target's cannot reach it; with
// a name of both families only the chosen family is tried.
TEST(LocalAddress, OnlyTargetsOfTheChosenFamilyAreTried) {
  RawListener6 listener6;
  VELMORConnector connector;
  connector.OnCreate("::1", listener6.port());
  ASSERT_FALSE(connector.SetLocalAddress("127.0.0.1", 0) != QZSockOk);
  QZSockError result(QZSockOk);
  SocketPtr none(
      WithinTimeout("Connect", [&] { return connector.Connect(result); }));
  EXPECT_FALSE(none);
  EXPECT_NE(std::string(result.what()).find("bind 127.0.0.1:0: "),
            std::string::npos)
      << result.what();

  ASSERT_FALSE(connector.SetLocalAddress("[::1]", 0) != QZSockOk);
  SocketPtr six(
      WithinTimeout("Connect", [&] { return connector.Connect(result); }));
  ASSERT_TRUE(six) << result.what();
  EXPECT_EQ(six->LocalAddress(), "::1");
  EXPECT_EQ(PeerOf(listener6.Accept()).address, "::1");
}

// An address this machine does not have fails at Connect, when binding,
// before anything is sent (192.0.2.1 is reserved for documentation).
TEST(LocalAddress, AnAddressNotOfThisMachineFailsAtConnect) {
  RawListener listener;
  VELMORConnector connector;
  connector.OnCreate("127.0.0.1", listener.port());
  ASSERT_FALSE(connector.SetLocalAddress("192.0.2.1", 0) != QZSockOk);
  QZSockError result(QZSockOk);
  SocketPtr none(
      WithinTimeout("Connect", [&] { return connector.Connect(result); }));
  EXPECT_FALSE(none);
  EXPECT_EQ(
      std::string(result.what())
          .rfind("connect to 127.0.0.1:" + std::to_string(listener.port()) +
                     ": bind 192.0.2.1:0: ",
                 0),
      0u)
      << result.what();
  EXPECT_NE(result.SystemCode(), 0);
}

}  // namespace
