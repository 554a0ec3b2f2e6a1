#ifndef VELMOR_SRC_WRITE_BUFFER_HPP
#define VELMOR_SRC_WRITE_BUFFER_HPP

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace qz {
namespace net {

// The bytes of coalesced writes that have not gone out yet. A capacity of
// zero means coalescing is off.
//
// The memory is held only while it is needed: taken by the write that
// finds none (Take), given back once empty (Release, or ReleaseIfQuiet
// where writes may keep coming), so an idle connection holds none. Taking
// and giving back happen only when the buffer goes from empty to used and
// back, never per value.
class WriteBuffer {
 public:
  bool Enabled() const noexcept { return capacity != 0; }
  bool Empty() const noexcept { return size == 0; }
  std::size_t Size() const noexcept { return size; }
  std::size_t Capacity() const noexcept { return capacity; }
  const char* Data() const noexcept { return storage.get(); }
  // Whether memory is held now (for tests of what an idle socket holds).
  bool Holding() const noexcept { return storage != nullptr; }
  // Whether bytes wait, for a reader that checks before it waits for the
  // network; it may look without the writer's lock.
  bool HoldsBytes() const noexcept {
    return holdsBytes.load(std::memory_order_relaxed);
  }

  // Whether `count` more bytes fit in the capacity (memory held or not).
  bool Fits(std::size_t count) const noexcept {
    return count <= capacity - size;
  }
  // Whether they fit in the memory held now: the values' fast path, which
  // leaves taking memory to the general one.
  bool HasRoom(std::size_t count) const noexcept {
    return storage != nullptr && Fits(count);
  }
  // Takes the memory if none is held; false when there is none to take.
  bool Take() noexcept {
    if (storage == nullptr && capacity != 0) {
      storage.reset(new (std::nothrow) char[capacity]);
    }
    return storage != nullptr;
  }
  // The caller has checked HasRoom (or Fits and Take). Inline, so that a
  // value's fixed size makes the copy a few moves.
  void Append(const void* data, std::size_t count) noexcept {
    std::memcpy(storage.get() + size, data, count);
    size += count;
    written = true;
    holdsBytes.store(size != 0, std::memory_order_relaxed);
  }
  // Drops the first `count` bytes, which have gone out.
  void Consume(std::size_t count) noexcept;
  // Gives the memory back if empty.
  void Release() noexcept {
    if (size == 0) storage.reset();
    written = false;
  }
  // As Release, unless bytes were appended since the last look: while
  // writes keep coming the memory is kept for them. A caller that looks
  // now and then (a read between the slices of its wait) gives it back
  // once a whole slice went by without a write.
  void ReleaseIfQuiet() noexcept {
    if (written) {
      written = false;
    } else {
      Release();
    }
  }
  // Only while empty; zero turns coalescing off. The memory is taken by
  // the first write.
  void SetCapacity(std::size_t bytes) noexcept;

 private:
  std::unique_ptr<char[]> storage;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // Bytes were appended since the last ReleaseIfQuiet or Release.
  bool written = false;
  std::atomic<bool> holdsBytes{false};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_WRITE_BUFFER_HPP
