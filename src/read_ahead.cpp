#include "read_ahead.hpp"

#include <algorithm>
#include <cstring>

namespace qz {
namespace net {

std::size_t ReadAhead::Take(void* into, std::size_t size) noexcept {
  const std::size_t count = std::min(size, Available());
  if (count == 0) return 0;
  std::memcpy(into, Data(), count);
  Consume(count);
  return count;
}

char* ReadAhead::Space() {
  std::size_t wanted = capacity == 0 ? kFirstCapacity : capacity;
  if (filledLastTime && wanted < kMaxCapacity) wanted *= 2;
  filledLastTime = false;
  if (wanted != capacity) {
    std::unique_ptr<char[]> larger(new char[wanted]);
    if (Available() > 0) std::memcpy(larger.get(), Data(), Available());
    end = Available();
    begin = 0;
    storage = std::move(larger);
    capacity = wanted;
  } else if (begin > 0) {
    // Keep the held bytes (at most part of one value) at the front, so
    // that the whole rest of the buffer is room.
    std::memmove(storage.get(), Data(), Available());
    end = Available();
    begin = 0;
  }
  return storage.get() + end;
}

void ReadAhead::Reserve(std::size_t total) {
  if (total <= Capacity()) return;
  std::unique_ptr<char[]> larger(new char[total]);
  if (Available() > 0) std::memcpy(larger.get(), Data(), Available());
  end = Available();
  begin = 0;
  storage = std::move(larger);
  capacity = total;
}

void ReadAhead::Commit(std::size_t received) noexcept {
  filledLastTime = received > 0 && received == SpaceSize();
  end += received;
}

}  // namespace net
}  // namespace qz
