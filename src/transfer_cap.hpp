#ifndef VELMOR_SRC_TRANSFER_CAP_HPP
#define VELMOR_SRC_TRANSFER_CAP_HPP

#include <cstddef>
#include <cstdint>

namespace qz {
namespace net {

// The most one system call is handed. Winsock takes a 32-bit length, and
// a length that is a multiple of 2^32 would reach it as 0 (nothing moves,
// no error); 1 GiB keeps every platform well below that while a transfer
// below it still leaves in one call.
constexpr std::uint64_t kMaxBytesPerSystemCall = std::uint64_t{1} << 30;

// How much of the `rest` of a transfer the next system call is handed.
constexpr std::size_t CapPerSystemCall(std::uint64_t rest) noexcept {
  return static_cast<std::size_t>(rest < kMaxBytesPerSystemCall
                                      ? rest
                                      : kMaxBytesPerSystemCall);
}

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TRANSFER_CAP_HPP
