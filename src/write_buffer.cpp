/*
 * Moves the bytes still to be sent to the front after part of them went out, and resets the buffer
 * whenever its capacity changes.
 */
#include "write_buffer.hpp"

namespace qz {
namespace net {

void WriteBuffer::Consume(std::size_t count) noexcept {
  // A count of 4 on a size of 10 moves the last 6 bytes to the front and leaves a size of 6; a
  // count at or past the size empties the buffer with no copy.
  if (count < size)
    std::memmove(storage.get(), storage.get() + count, size - count);
  size -= count < size ? count : size;
  holdsBytes.store(size != 0, std::memory_order_relaxed);
}

void WriteBuffer::SetCapacity(std::size_t bytes) noexcept {
  if (bytes == capacity) return;
  storage.reset();
  capacity = bytes;
  size = 0;
  written = false;
  holdsBytes.store(false, std::memory_order_relaxed);
}

}  // namespace net
}  // namespace qz
