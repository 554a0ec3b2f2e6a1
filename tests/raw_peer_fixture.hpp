// Fixtures for tests of what goes over the wire: a library socket with a
// raw POSIX peer on the other end. A call that blocks past the watchdog's
// bound fails the test (the watchdog shuts the peer down) instead of
// hanging it.
#ifndef VELMOR_TESTS_RAW_PEER_FIXTURE_HPP
#define VELMOR_TESTS_RAW_PEER_FIXTURE_HPP

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmor_test {

// A result that must be QZSockOk; on failure the message says why.
inline testing::AssertionResult Succeeded(const qz::net::QZSockError& result) {
  if (result != qz::net::QZSockOk) {
    return testing::AssertionFailure() << result.what();
  }
  return testing::AssertionSuccess();
}

class RawPeerTest : public testing::Test {
 protected:
  explicit RawPeerTest(
      std::chrono::milliseconds bound = std::chrono::seconds(10))
      : watchdog(pair.peer.get(), bound) {}

  void SetUp() override { ASSERT_TRUE(pair.socket); }
  void TearDown() override {
    EXPECT_FALSE(watchdog.fired()) << "a call blocked until the watchdog";
  }

  qz::net::VELMORSocket& sock() { return *pair.socket; }
  int peer() { return pair.peer.get(); }

  LibraryAndRawPeer pair;
  PeerWatchdog watchdog;
};

// For typed values: the peer sends a marker byte after each value, which the
// socket reads next only if the value's read took exactly its own width.
class MarkedValueTest : public RawPeerTest {
 protected:
  static constexpr std::uint8_t kMarker = 0x5a;

  void PeerSends(Bytes wire) {
    wire.push_back(kMarker);
    SendAll(peer(), wire);
  }
  void ExpectMarkerNext() { EXPECT_EQ(sock().ReadUInt8(), kMarker); }
};

}  // namespace velmor_test

#endif  // VELMOR_TESTS_RAW_PEER_FIXTURE_HPP
