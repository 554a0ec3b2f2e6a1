#ifndef VELMOR_SRC_FLOAT_BITS_HPP
#define VELMOR_SRC_FLOAT_BITS_HPP

#include <cstring>

namespace qz {
namespace net {

// Floating-point values travel as their IEEE 754 bits, handled as the
// unsigned integer of the same width (in native byte order here; the
// caller converts it like any integer).
template <typename Bits, typename Value>
Bits BitsOf(Value value) noexcept {
  static_assert(sizeof(Bits) == sizeof(Value));
  Bits bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

template <typename Value, typename Bits>
Value ValueOf(Bits bits) noexcept {
  static_assert(sizeof(Bits) == sizeof(Value));
  Value value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_FLOAT_BITS_HPP
