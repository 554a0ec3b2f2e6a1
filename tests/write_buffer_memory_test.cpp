// The memory of a write buffer is held only while it is needed: none after
// SetWriteBuffer, taken by the first write, given back when a flush (Flush,
// a read that waits, Close) empties it, and kept while writes keep coming.
// The test program's own operator new[] counts the blocks of the buffer's
// size, which the library's allocations reach.
// velmor-linux-only: replaces operator new[] for the library, which a
// Windows DLL does not take from the program
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

namespace {

// A size no other array of the library or the test has.
constexpr std::size_t kBufferSize = 12345;

std::mutex blocksMutex;
std::set<void*>* liveBlocks = nullptr;  // blocks of kBufferSize now held
std::atomic<int> taken{0};              // how often one was taken

std::size_t Held() {
  std::lock_guard<std::mutex> lock(blocksMutex);
  return liveBlocks ? liveBlocks->size() : 0;
}

}  // namespace

void* operator new[](std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (size == kBufferSize) {
    std::lock_guard<std::mutex> lock(blocksMutex);
    if (liveBlocks == nullptr) liveBlocks = new std::set<void*>;
    liveBlocks->insert(block);
    taken.fetch_add(1);
  }
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete[](void* block) noexcept {
  {
    std::lock_guard<std::mutex> lock(blocksMutex);
    if (liveBlocks != nullptr) liveBlocks->erase(block);
  }
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  operator delete[](block);
}

namespace {

using qz::net::QZSockOk;
using namespace velmor_test;

class WriteBufferMemory : public RawPeerTest {
 protected:
  void SetUp() override {
    RawPeerTest::SetUp();
    ASSERT_TRUE(Succeeded(sock().SetWriteBuffer(kBufferSize)));
  }
};

TEST_F(WriteBufferMemory, TakenByAWriteAndGivenBackByFlushAndClose) {
  EXPECT_EQ(Held(), 0u) << "an idle socket holds a buffer";
  ASSERT_TRUE(Succeeded(sock().WriteInt32(1)));
  EXPECT_EQ(Held(), 1u);
  ASSERT_TRUE(Succeeded(sock().WriteInt32(2)));
  EXPECT_EQ(Held(), 1u);
  ASSERT_TRUE(Succeeded(sock().Flush()));
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(Hex(RecvExactly(peer(), 8)), "00 00 00 01 00 00 00 02");

  ASSERT_TRUE(Succeeded(sock().WriteString("abc")));
  EXPECT_EQ(Held(), 1u);
  ASSERT_TRUE(Succeeded(sock().Close()));
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(RecvExactly(peer(), 11).size(), 11u);
}

// A request/response exchange: the read that waits for the answer sends
// the request, and the buffer goes with it.
TEST_F(WriteBufferMemory, AnExchangeLeavesNoBufferBehind) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(Succeeded(sock().WriteUInt16(0x0102)));
    std::thread answer([this] {
      RecvExactly(peer(), 2);
      SendAll(peer(), Bytes{0x03});
    });
    std::uint8_t reply = 0;
    EXPECT_TRUE(Succeeded(sock().ReadUInt8(reply)));
    answer.join();
    EXPECT_EQ(reply, 0x03);
    EXPECT_EQ(Held(), 0u) << "round " << round;
  }
}

// Writes that overflow the buffer send it and fill it again: one block is
// taken for all of them, not one per value or per overflow.
TEST_F(WriteBufferMemory, KeptWhileWritesKeepComing) {
  std::thread reader([this] { RecvExactly(peer(), 8 * 100000); });
  const int before = taken.load();
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(Succeeded(sock().WriteUInt64(static_cast<std::uint64_t>(i))));
  }
  EXPECT_EQ(taken.load() - before, 1);
  EXPECT_EQ(Held(), 1u);
  ASSERT_TRUE(Succeeded(sock().Flush()));
  reader.join();
  EXPECT_EQ(Held(), 0u);
}

// With a read waiting on another thread every write goes out at once: the
// memory stays while writes keep coming and goes once they have stopped.
TEST_F(WriteBufferMemory, AWaitingReaderKeepsItWhileWritesComeThenFrees) {
  std::thread reader([this] {
    std::uint8_t byte = 0;
    EXPECT_TRUE(Succeeded(sock().ReadUInt8(byte)));
  });
  const int before = taken.load();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(Succeeded(sock().WriteUInt32(static_cast<std::uint32_t>(i))));
  }
  // No Flush: the waiting read sends what was written before it waited.
  EXPECT_EQ(RecvExactly(peer(), 4 * 2000).size(), 4u * 2000);
  EXPECT_LE(taken.load() - before, 3) << "memory taken per value";
  EXPECT_TRUE(WaitFor([] { return Held() == 0; }, std::chrono::seconds(5)))
      << "a quiet connection kept its buffer";
  SendAll(peer(), Bytes{0x01});
  reader.join();
}

// A pending WaitReadableAsync sends every write at once; nothing else
// gives the memory back while the wait lasts, so each write does: a server
// that pushes to a client whose request it awaits holds no buffer between.
TEST_F(WriteBufferMemory, APendingWaitHoldsNoBufferBetweenWrites) {
  std::atomic<bool> fired{false};
  ASSERT_EQ(sock().WaitReadableAsync(
                1, [&fired](qz::net::QZSockError) { fired = true; }),
            QZSockOk);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Succeeded(sock().WriteUInt32(static_cast<std::uint32_t>(i))));
  }
  EXPECT_EQ(RecvExactly(peer(), 4 * 10).size(), 4u * 10);
  EXPECT_EQ(Held(), 0u) << "kept while the wait lasts";
  SendAll(peer(), Bytes{0x01});
  EXPECT_TRUE(WaitFor([&fired] { return fired.load(); }));
}

}  // namespace
