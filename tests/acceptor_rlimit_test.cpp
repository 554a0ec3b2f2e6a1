// An acceptor whose OnCreate cannot open a socket: the process has no
// descriptor left (RLIMIT_NOFILE lowered to the lowest free one). The
// failure names the step, and the previous listener keeps accepting.
// velmor-linux-only: lowers RLIMIT_NOFILE, which Windows does not have

#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using namespace velmor_test;

// With the descriptor limit at the lowest free descriptor, no socket can be
// opened.
QZSockError OnCreateWithoutDescriptors(VELMORAcceptor& acceptor) {
  const int lowestFree = dup(0);
  close(lowestFree);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  setrlimit(RLIMIT_NOFILE, &exhausted);
  QZSockError result = acceptor.OnCreate(0);
  setrlimit(RLIMIT_NOFILE, &saved);
  return result;
}

TEST(AcceptorCreateFailure, OpenWithoutDescriptorsKeepsThePreviousListener) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks an exception's type through a pipe of
  // its own, which it cannot open while no descriptor is left. GCC names
  // only AddressSanitizer, which our sanitizer builds pair with it.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  VELMORAcceptor acceptor;
  const std::uint16_t port = FreePort();
  ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);

  const QZSockError failed = OnCreateWithoutDescriptors(acceptor);
  EXPECT_EQ(failed.Code(), QZSockAsioError.code);
  const std::string message = failed.what();
  EXPECT_EQ(message.rfind("open: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("open: ").size());

  Fd peer = RawConnect(port);
  ASSERT_GE(peer.get(), 0);
  SocketPtr socket(WithinTimeout("Listen", [&] { return acceptor.Listen(); }));
  ASSERT_TRUE(socket);
  ASSERT_FALSE(socket->WriteUInt8(4) != QZSockOk);
  EXPECT_EQ(RecvExactly(peer.get(), 1), Bytes{4});
}

}  // namespace
