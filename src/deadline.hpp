#ifndef VELMOR_SRC_DEADLINE_HPP
#define VELMOR_SRC_DEADLINE_HPP

#include <chrono>

namespace qz {
namespace net {

// The end of a blocking call's time: a set time-out counts from the start
// of the call, for the call as a whole; none means wait for ever.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No bound for a zero (or negative) time-out.
  static Deadline After(std::chrono::milliseconds timeout) noexcept {
    Deadline deadline;
    if (timeout.count() > 0) {
      deadline.bounded = true;
      deadline.start = Clock::now();
      deadline.end = deadline.start + timeout;
    }
    return deadline;
  }

  bool Bounded() const noexcept { return bounded; }
  // True in the first millisecond: a system call started now may still be
  // bounded by the whole time-out (the socket's own receive and send
  // time-outs) without overshooting the deadline by more than that.
  bool Fresh() const noexcept {
    return bounded && Clock::now() - start < std::chrono::milliseconds(1);
  }
  bool Passed() const noexcept { return bounded && Clock::now() >= end; }

  // What is left, rounded up to whole milliseconds (so that a wait never
  // ends just short of the deadline); -1 when unbounded.
  int RemainingMilliseconds() const noexcept {
    if (!bounded) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000000 ? 1000000000
                                     : static_cast<int>(left.count());
  }

 private:
  bool bounded = false;
  Clock::time_point start{};
  Clock::time_point end{};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_DEADLINE_HPP
