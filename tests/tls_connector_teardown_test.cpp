// The last copy of a connector waits for its callback-form attempts, which
// it wakes, to end: once it is gone no library thread is left inside a TLS
// handshake, so a program may return from main at once without OpenSSL's
// exit-time cleanup meeting one.
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tls_test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

TEST(TlsConnectorTeardown, LastCopyWaitsForItsAttemptThreads) {
  // A server that accepts nothing: each handshake waits for an answer.
  RawListener silent;
  constexpr std::size_t kAttempts = 16;
  const std::size_t before = Threads();
  {
    VELMORConnector connector;
    connector.OnCreate("127.0.0.1", silent.port());
    ASSERT_TRUE(connector.SetTls(TlsCerts().ca.c_str()) == qz::net::QZSockOk);
    for (std::size_t i = 0; i < kAttempts; ++i) {
      connector.ConnectAsync(
          [](VELMORSocket* socket, QZSockError) { delete socket; });
    }
    ASSERT_TRUE(WaitFor([&] { return Threads() >= before + kAttempts; }));
  }
  // Woken attempts take up to a wake slice (40 ms) to notice, so without
  // the wait most of them would still be here. Waited for, each has left its
  // work; one or two may still be ending their thread (slow under a
  // sanitizer).
  constexpr std::size_t kStillEnding = 2;
  EXPECT_TRUE(WaitFor([&] { return Threads() <= before + kStillEnding; }, 20ms))
      << Threads() - before << " threads left";
}

}  // namespace
