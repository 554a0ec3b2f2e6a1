// Hostile string lengths: a peer that announces far more than it sends, then
// closes, must leave the reader holding kilobytes, in both read forms; a
// length beyond what a string can hold is refused. The same cases under an
// address-space limit, and memory running out while a string grows:
// hostile_length_rlimit_test.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_cases.hpp"
#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockTransferError;
using namespace velmor_test;

// The 10 bytes that arrived, then NULs only, in at most kHeldBound.
void ExpectHeld(const std::string& got) {
  ASSERT_GE(got.size(), kSent.size());
  EXPECT_EQ(got.substr(0, kSent.size()), kSent);
  EXPECT_TRUE(std::all_of(got.begin() + kSent.size(), got.end(), [](char c) {
    return c == '\0';
  })) << "content is not the 10 bytes, then NULs";
  EXPECT_LE(got.capacity(), kHeldBound);
}

class HostileLength : public testing::TestWithParam<HostileCase> {};

// Value form: a holdable length ends in the short string; one beyond
// max_size() throws std::length_error before anything is reserved. Out form:
// never throws; a holdable length fails like any stream that ends early, one
// beyond max_size() is QZSockTransferError.
TEST_P(HostileLength, ReaderHoldsOnlyWhatArrived) {
  const HostileCase c = GetParam();
  LibraryAndRawPeer pair;
  ASSERT_TRUE(pair.socket);
  Bytes wire = LengthPrefix(c.announced);
  wire.insert(wire.end(), kSent.begin(), kSent.end());
  SendAll(pair.peer.get(), wire);
  pair.peer.Reset();

  if (c.form == Form::kValue) {
    if (!Holdable(c.announced)) {
      EXPECT_THROW(pair.socket->ReadString(), std::length_error);
      return;
    }
    std::string got;
    ASSERT_NO_THROW(got = pair.socket->ReadString());
    ExpectHeld(got);
    return;
  }
  std::string dest;
  QZSockError result = QZSockAsioError;
  ASSERT_NO_THROW(result = pair.socket->ReadString(dest));
  if (!Holdable(c.announced)) {
    EXPECT_TRUE(result == QZSockTransferError) << result.what();
    return;
  }
  EXPECT_TRUE(result == QZSockAsioError) << result.what();
  ExpectHeld(dest);
}

INSTANTIATE_TEST_SUITE_P(AnnouncedLengths, HostileLength,
                         testing::ValuesIn(HostileCases()), CaseName);

}  // namespace
