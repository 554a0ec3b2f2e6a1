#ifndef VELMOR_SRC_READ_AHEAD_HPP
#define VELMOR_SRC_READ_AHEAD_HPP

#include <cstddef>
#include <memory>

namespace qz {
namespace net {

// The bytes that one receive call brought in beyond what its read needed,
// kept for the next reads. It starts small, so that an idle connection
// holds little, and doubles (up to kMaxCapacity) each time a refill fills
// it, so that a stream of small values needs few system calls.
class ReadAhead {
 public:
  static constexpr std::size_t kFirstCapacity = 512;
  static constexpr std::size_t kMaxCapacity = 64 * 1024;

  std::size_t Available() const noexcept { return end - begin; }
  const char* Data() const noexcept { return storage.get() + begin; }
  // What a refill may bring at most; reads of this much or more go
  // straight into the caller's memory once the buffer is drained.
  std::size_t Capacity() const noexcept {
    return capacity == 0 ? kFirstCapacity : capacity;
  }

  // Inline: every buffered value ends here.
  void Consume(std::size_t count) noexcept {
    begin += count;
    if (begin == end) begin = end = 0;
  }
  // Copies up to `size` held bytes to `into`, consumes them, and returns
  // how many.
  std::size_t Take(void* into, std::size_t size) noexcept;

  // Room for the next refill behind the bytes held: at least
  // `Capacity() - Available()` bytes at Space(). May allocate.
  char* Space();
  std::size_t SpaceSize() const noexcept { return capacity - end; }
  // Records `received` bytes written at Space().
  void Commit(std::size_t received) noexcept;
  // Grows the buffer, beyond kMaxCapacity if need be, so that it can hold
  // `total` bytes at once (a wait for that many). May allocate.
  void Reserve(std::size_t total);

 private:
  std::unique_ptr<char[]> storage;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool filledLastTime = false;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_READ_AHEAD_HPP
