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

  // No bound for a zero (or negative) time-out. A time-out too large for
  // the clock (milliseconds::max(), say) ends at the clock's last instant:
  // bounded in name, never reached in practice.
  static Deadline After(std::chrono::milliseconds timeout) noexcept {
    Deadline deadline;
    if (timeout.count() > 0) {
      deadline.bounded = true;
      deadline.limit = timeout;
      deadline.start = Clock::now();
      deadline.end = Saturated(deadline.start, timeout);
    }
    return deadline;
  }

  // As After, for a call whose descriptor carries the same time-out as its
  // own receive and send time-outs: a system call started in the first
  // millisecond may block in the system, which the descriptor bounds.
  static Deadline MatchingSystemTimeout(
      std::chrono::milliseconds timeout) noexcept {
    Deadline deadline = After(timeout);
    deadline.systemBounded = true;
    return deadline;
  }

  // A deadline already passed: a call under it moves what the system takes
  // at once and waits for nothing.
  static Deadline Expired() noexcept {
    Deadline deadline;
    deadline.bounded = true;
    deadline.start = deadline.end = Clock::now();
    return deadline;
  }

  // The earlier of this deadline and `limit` from now; never fresh, so
  // every wait under it watches the clock itself.
  Deadline Within(std::chrono::milliseconds limit) const noexcept {
    Deadline sooner = After(limit);
    if (bounded && (!sooner.bounded || end < sooner.end)) {
      sooner.end = end;
      sooner.limit = this->limit;
    }
    return sooner;
  }

  bool Bounded() const noexcept { return bounded; }
  // The time-out this deadline was made from, for messages: the one that
  // ends it first when it is the earlier of two.
  std::chrono::milliseconds Limit() const noexcept { return limit; }
  // True in the first millisecond of a deadline that matches the
  // descriptor's own time-outs: a system call started now may block in the
  // system without overshooting the deadline by more than that.
  bool Fresh() const noexcept {
    return systemBounded && bounded &&
           Clock::now() - start < std::chrono::milliseconds(1);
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
  // `from + timeout`, or the clock's last instant where that would not fit
  // (adding would convert the milliseconds to the clock's finer unit, and
  // that overflows first).
  static Clock::time_point Saturated(Clock::time_point from,
                                     std::chrono::milliseconds timeout) {
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::time_point::max() - from);
    if (timeout >= room) return Clock::time_point::max();
    return from + timeout;
  }

  bool bounded = false;
  bool systemBounded = false;
  std::chrono::milliseconds limit{0};
  Clock::time_point start{};
  Clock::time_point end{};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_DEADLINE_HPP
