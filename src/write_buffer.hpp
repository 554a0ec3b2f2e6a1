#ifndef VELMOR_SRC_WRITE_BUFFER_HPP
#define VELMOR_SRC_WRITE_BUFFER_HPP

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

namespace qz {
namespace net {

// The bytes of coalesced writes that have not gone out yet. A capacity of
// zero means coalescing is off.
class WriteBuffer {
 public:
  bool Enabled() const noexcept { return capacity != 0; }
  bool Empty() const noexcept { return size == 0; }
  std::size_t Size() const noexcept { return size; }
  std::size_t Capacity() const noexcept { return capacity; }
  const char* Data() const noexcept { return storage.get(); }
  // Whether bytes wait, for a reader that checks before it waits for the
  // network; it may look without the writer's lock.
  bool HoldsBytes() const noexcept {
    return holdsBytes.load(std::memory_order_relaxed);
  }

  bool Fits(std::size_t count) const noexcept {
    return count <= capacity - size;
  }
  // The caller has checked Fits. Inline, so that a value's fixed size
  // makes the copy a few moves.
  void Append(const void* data, std::size_t count) noexcept {
    std::memcpy(storage.get() + size, data, count);
    size += count;
    holdsBytes.store(size != 0, std::memory_order_relaxed);
  }
  // Drops the first `count` bytes, which have gone out.
  void Consume(std::size_t count) noexcept;
  // Only while empty; zero frees the memory.
  void SetCapacity(std::size_t bytes);

 private:
  std::unique_ptr<char[]> storage;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::atomic<bool> holdsBytes{false};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_WRITE_BUFFER_HPP
