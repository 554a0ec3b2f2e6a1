// Reads whose read-ahead buffer cannot get memory: each form reports the
// failure (reads are noexcept, so a bad_alloc let out would end the
// program), consumes nothing, and the same read then gets the whole value.
// The test program's own operator new[] fails on request, on the calling
// thread only, which the library's allocations reach.
// velmor-linux-only: replaces operator new[] for the library, which a
// Windows DLL does not take from the program

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <string>

#include "raw_peer_fixture.hpp"
#include "socket_peer.hpp"
#include "test_support.hpp"

namespace {

thread_local bool failArrays = false;

}  // namespace

void* operator new[](std::size_t size) {
  if (!failArrays) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  }
  throw std::bad_alloc();
}
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;
using namespace velmor_test;

// One read form, the bytes the peer sends for it, and what it must get.
struct ReadForm {
  std::string name;
  Bytes wire;
  std::function<QZSockError(VELMORSocket&, std::string& got)> read;
  std::string expected;
};

std::ostream& operator<<(std::ostream& out, const ReadForm& form) {
  return out << form.name;
}

class NoMemoryForTheReadAhead : public RawPeerTest,
                                public testing::WithParamInterface<ReadForm> {};

TEST_P(NoMemoryForTheReadAhead, FailsThenTheSameReadGetsTheWholeValue) {
  const ReadForm& form = GetParam();
  SendAll(peer(), form.wire);
  std::string got;
  failArrays = true;
  const QZSockError failed = form.read(sock(), got);
  failArrays = false;
  EXPECT_NE(failed, QZSockOk) << "a read without memory succeeded";
  EXPECT_NE(std::string(failed.what()).find("memory"), std::string::npos)
      << failed.what();
  got.clear();
  EXPECT_TRUE(Succeeded(form.read(sock(), got)));
  EXPECT_EQ(got, form.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NoMemoryForTheReadAhead,
    testing::Values(
        ReadForm{"UInt32", BigEndianBytes(0x01020304, 4),
                 [](VELMORSocket& sock, std::string& got) {
                   std::uint32_t value = 0;
                   const QZSockError result = sock.ReadUInt32(value);
                   got = std::to_string(value);
                   return result;
                 },
                 std::to_string(0x01020304)},
        ReadForm{"Read", Bytes{'a', 'b', 'c'},
                 [](VELMORSocket& sock, std::string& got) {
                   got.assign(3, '\0');
                   return sock.Read(&got[0], 3);
                 },
                 "abc"},
        ReadForm{"ReadSome", Bytes{'a', 'b', 'c'},
                 [](VELMORSocket& sock, std::string& got) {
                   char bytes[3] = {};
                   std::uint64_t count = 0;
                   const QZSockError result = sock.ReadSome(bytes, 3, count);
                   got.assign(bytes, static_cast<std::size_t>(count));
                   return result;
                 },
                 "abc"},
        ReadForm{"String", FramedText("abc"),
                 [](VELMORSocket& sock, std::string& got) {
                   return sock.ReadString(got);
                 },
                 "abc"},
        ReadForm{"StringUnderALimit", FramedText("abc"),
                 [](VELMORSocket& sock, std::string& got) {
                   sock.SetMaxStringLength(10);
                   return sock.ReadString(got);
                 },
                 "abc"}),
    [](const testing::TestParamInfo<ReadForm>& info) {
      return info.param.name;
    });

}  // namespace
