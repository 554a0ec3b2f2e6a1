#ifndef VELMOR_SRC_WRITE_LOCK_HPP
#define VELMOR_SRC_WRITE_LOCK_HPP

#include <atomic>
#include <chrono>
#include <thread>

namespace qz {
namespace net {

// Guards the write side of one socket, which every coalesced value takes.
// Taking it uncontended costs one atomic exchange and releasing it a plain
// store, half of what a mutex costs. It is contended only when one thread
// reads while another writes; a thread that finds it taken yields, then
// sleeps briefly, until it is free. Usable with std::lock_guard and
// std::unique_lock.
class WriteLock {
 public:
  bool try_lock() noexcept {
    return !taken.exchange(true, std::memory_order_acquire);
  }

  void lock() noexcept {
    for (int attempt = 0; !try_lock(); ++attempt) {
      if (attempt < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }

  void unlock() noexcept { taken.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken{false};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_WRITE_LOCK_HPP
