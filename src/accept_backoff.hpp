#ifndef VELMOR_SRC_ACCEPT_BACKOFF_HPP
#define VELMOR_SRC_ACCEPT_BACKOFF_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "deadline.hpp"

namespace qz {
namespace net {

// A pending connection that cannot be accepted because the process or the
// system is out of descriptors or memory keeps the listener readable, so
// every accept that follows would fail at once: a loop that accepts again
// after each failure would spin. After such a failure the next accept
// attempt, in any form, first waits a little (bounded by its own deadline
// and ended by its cancel flag), giving the program time to release what
// it holds.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kPause{50};

  // Notes how an accept ended: a shortage starts a pause.
  void Note(const boost::system::error_code& error) noexcept {
    if (!IsShortage(error)) return;
    const Clock::time_point until = Clock::now() + kPause;
    retryAt.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // No error once the pause is over; timed_out when `deadline` passes
  // first, operation_aborted when `canceled` is set.
  boost::system::error_code Wait(const Deadline& deadline,
                                 const std::atomic<bool>& canceled) const {
    // Short slices: the flag is set by threads that do not wake this one.
    constexpr std::chrono::milliseconds kSlice{5};
    for (;;) {
      if (canceled.load(std::memory_order_acquire)) {
        return boost::asio::error::operation_aborted;
      }
      const Clock::time_point until(
          Clock::duration(retryAt.load(std::memory_order_relaxed)));
      const Clock::time_point now = Clock::now();
      if (now >= until) return {};
      if (deadline.Passed()) return boost::asio::error::timed_out;
      Clock::duration slice = std::min<Clock::duration>(until - now, kSlice);
      if (deadline.Bounded()) {
        // Never sleep past the deadline (to the millisecond).
        slice = std::min<Clock::duration>(
            slice, std::chrono::milliseconds(
                       std::max(1, deadline.RemainingMilliseconds())));
      }
      std::this_thread::sleep_for(slice);
    }
  }

  // What is left of the pause; zero when there is none.
  Clock::duration PauseLeft() const noexcept {
    const Clock::time_point until(
        Clock::duration(retryAt.load(std::memory_order_relaxed)));
    const Clock::time_point now = Clock::now();
    return until > now ? until - now : Clock::duration::zero();
  }

  static bool IsShortage(const boost::system::error_code& error) noexcept {
    namespace e = boost::asio::error;
    return error == e::no_descriptors || error == e::no_buffer_space ||
           error == e::no_memory ||
           error == boost::system::errc::too_many_files_open_in_system;
  }

 private:
  std::atomic<Clock::rep> retryAt{0};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ACCEPT_BACKOFF_HPP
