// The options a server sets on one socket (keep-alive, buffer sizes), read
// back from the system through NativeHandle() with getsockopt, and the
// socket's local address and handle, open and closed.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "native_options.hpp"
#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::kInvalidNativeSocket;
using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using namespace velmor_test;

class SocketOptions : public RawPeerTest {};

TEST_F(SocketOptions, KeepAliveTakesItsTimesAndTurnsOff) {
  const qz::net::NativeSocket handle = sock().NativeHandle();
  EXPECT_EQ(IntOption(handle, SOL_SOCKET, SO_KEEPALIVE), 0);

  ASSERT_TRUE(Succeeded(sock().SetKeepAlive(true, 30s, 7s)));
  ExpectKeepAlive(handle, 30, 7);

  // Zero keeps what is set.
  ASSERT_TRUE(Succeeded(sock().SetKeepAlive(true, 0s, 0s)));
  ExpectKeepAlive(handle, 30, 7);
  ASSERT_TRUE(Succeeded(sock().SetKeepAlive(true, 0s, 11s)));
  ExpectKeepAlive(handle, 30, 11);

  ASSERT_TRUE(Succeeded(sock().SetKeepAlive(false, 0s, 0s)));
  EXPECT_EQ(IntOption(handle, SOL_SOCKET, SO_KEEPALIVE), 0);
}

// A call the system refuses fails naming the refused value and leaves the
// socket as it was: probing off, or on with its earlier times, even when
// the other time of the same call was accepted.
TEST_F(SocketOptions, RefusedKeepAliveTimesLeaveTheSocketAsItWas) {
  struct Refused {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    const char* named;
  };
  const Refused cases[] = {
    {-1s, 0s, "keep-alive idle time of -1 s refused"},
    {0s, -5s, "keep-alive interval of -5 s refused"},
    {std::chrono::seconds::min(), 1s, "keep-alive idle time of -"},
#if !defined(_WIN32)
    // Linux takes at most 32767 s for either.
    {40000s, 0s, "keep-alive idle time of 40000 s refused"},
    {10s, 40000s, "keep-alive interval of 40000 s refused"},
    {1s, std::chrono::seconds::max(), "keep-alive interval of "},
#endif
  };
  const qz::net::NativeSocket handle = sock().NativeHandle();
  for (bool probing : {false, true}) {
    if (probing) {
      ASSERT_TRUE(Succeeded(sock().SetKeepAlive(true, 30s, 7s)));
    }
    const int idle = IntOption(handle, IPPROTO_TCP, kKeepIdleOption);
    const int interval = IntOption(handle, IPPROTO_TCP, kKeepIntervalOption);
    for (const Refused& c : cases) {
      SCOPED_TRACE(std::to_string(c.idle.count()) + " s, " +
                   std::to_string(c.interval.count()) + " s, probing " +
                   (probing ? "on" : "off"));
      const QZSockError result = sock().SetKeepAlive(true, c.idle, c.interval);
      EXPECT_EQ(result.Code(), QZSockAsioError.code);
      EXPECT_EQ(std::string(result.what())
                    .rfind(std::string("set_option: ") + c.named, 0),
                0u)
          << result.what();
      EXPECT_EQ(IntOption(handle, SOL_SOCKET, SO_KEEPALIVE) != 0, probing);
      EXPECT_EQ(IntOption(handle, IPPROTO_TCP, kKeepIdleOption), idle);
      EXPECT_EQ(IntOption(handle, IPPROTO_TCP, kKeepIntervalOption), interval);
    }
  }
}

// The system may double or round what it is given, never shrink it below;
// a small size proves the call reached it (the default is larger).
TEST_F(SocketOptions, BufferSizesReachTheSystem) {
  constexpr int kAsked = 16 * 1024;
  ASSERT_TRUE(Succeeded(sock().SetReceiveBufferSize(kAsked)));
  ASSERT_TRUE(Succeeded(sock().SetSendBufferSize(kAsked)));
  const qz::net::NativeSocket handle = sock().NativeHandle();
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    const int size = IntOption(handle, SOL_SOCKET, option);
    EXPECT_GE(size, kAsked) << option;
    EXPECT_LE(size, 4 * kAsked) << option;
  }
  // More than the system's int asks for its largest size.
  EXPECT_TRUE(Succeeded(sock().SetReceiveBufferSize(SIZE_MAX)));
}

TEST_F(SocketOptions, LocalAddressAndHandleNameThisEnd) {
  EXPECT_EQ(sock().LocalAddress(), "127.0.0.1");
  EXPECT_EQ(LocalPortOf(sock().NativeHandle()), sock().LocalPort());
}

TEST_F(SocketOptions, AClosedSocketHasNoHandleAndRefusesOptions) {
  ASSERT_TRUE(Succeeded(sock().Close()));
  EXPECT_EQ(sock().NativeHandle(), kInvalidNativeSocket);
  EXPECT_EQ(sock().LocalAddress(), "");
  const QZSockError results[] = {sock().SetKeepAlive(true, 1s, 1s),
                                 sock().SetReceiveBufferSize(4096),
                                 sock().SetSendBufferSize(4096)};
  for (const QZSockError& result : results) {
    EXPECT_EQ(result.Code(), QZSockAsioError.code);
    EXPECT_EQ(std::string(result.what()).rfind("set_option: ", 0), 0u)
        << result.what();
  }
  // A limit is the socket's own setting, not the system's.
  EXPECT_TRUE(Succeeded(sock().SetMaxStringLength(10)));
}

}  // namespace
