#ifndef VELMOR_SRC_TIMER_DELAY_HPP
#define VELMOR_SRC_TIMER_DELAY_HPP

#include <algorithm>
#include <chrono>

namespace qz {
namespace net {

// A time-out as a timer's delay. The timer counts in the steady clock's
// nanoseconds, where milliseconds::max() would overflow; a century is no
// practical bound either.
inline std::chrono::milliseconds TimerDelay(std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kCentury =
      std::chrono::hours(24 * 365 * 100);
  return std::min(timeout, kCentury);
}

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TIMER_DELAY_HPP
