/*
 * Checks the exact bytes a raw peer receives when a library socket writes the string "abc" and
 * then the 32-bit value -2.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace velmor_test;

TEST(Smoke, AbcAndMinusTwoOnTheWire) {
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  ASSERT_FALSE(pair.socket->WriteString("abc") != qz::net::QZSockOk);
  ASSERT_FALSE(pair.socket->WriteInt32(-2) != qz::net::QZSockOk);
  // 15 = 8 length bytes giving 3, then the 3 text bytes, then -2 as four big-endian
  // two's-complement bytes.
  EXPECT_EQ(Hex(RecvExactly(pair.peer.get(), 15)),
            "00 00 00 00 00 00 00 03 61 62 63 ff ff ff fe");
}
