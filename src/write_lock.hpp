#ifndef VELMOR_SRC_WRITE_LOCK_HPP
#define VELMOR_SRC_WRITE_LOCK_HPP

#include <atomic>
#include <chrono>
#include <thread>

#include "deadline.hpp"

namespace qz {
namespace net {

// Guards the write side of one socket, which every coalesced value takes.
// Taking it uncontended costs one atomic exchange and releasing it a plain
// store, half of what a mutex costs. It is contended only when one thread
// reads while another writes; a thread that finds it taken yields, then
// sleeps briefly, until it is free. Usable with std::lock_guard and
// std::unique_lock; a call with a deadline waits with LockBefore instead,
// so that the wait counts in its time.
class WriteLock {
 public:
  bool try_lock() noexcept {
    return !taken.exchange(true, std::memory_order_acquire);
  }

  void lock() noexcept {
    for (int attempt = 0; !try_lock(); ++attempt) Pause(attempt);
  }

  // Takes the lock, or gives up (false) once `deadline` has passed or
  // `canceled` is set.
  bool LockBefore(const Deadline& deadline,
                  const std::atomic<bool>& canceled) noexcept {
    for (int attempt = 0; !try_lock(); ++attempt) {
      if (deadline.Passed() || canceled.load(std::memory_order_relaxed)) {
        return false;
      }
      Pause(attempt);
    }
    return true;
  }

  void unlock() noexcept { taken.store(false, std::memory_order_release); }

 private:
  static void Pause(int attempt) noexcept {
    if (attempt < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  std::atomic<bool> taken{false};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_WRITE_LOCK_HPP
