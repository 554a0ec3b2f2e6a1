#ifndef VELMOR_SRC_CANCEL_LIST_HPP
#define VELMOR_SRC_CANCEL_LIST_HPP

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace qz {
namespace net {

// The flag one blocking call waits on (see WaitReady), and why it was set:
// the object was torn down (the call fails) or only its listener replaced
// (the call may start over on the new one).
struct CallCancel {
  std::atomic<bool> canceled{false};
  std::atomic<bool> replaced{false};
};

// The blocking calls in progress on one acceptor or connector, so that
// OnDestroy and OnCreate can end their waits. Not locked itself: the owner
// guards it with the same mutex as the state the calls read, so a call
// either registers before a cancel (and is woken) or sees the new state.
class CancelList {
 public:
  std::shared_ptr<CallCancel> Add() {
    calls.push_back(std::make_shared<CallCancel>());
    return calls.back();
  }

  void Remove(const std::shared_ptr<CallCancel>& call) {
    calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
  }

  void CancelAll(bool replaced) noexcept {
    for (const std::shared_ptr<CallCancel>& call : calls) {
      if (replaced) call->replaced.store(true, std::memory_order_relaxed);
      call->canceled.store(true, std::memory_order_release);
    }
  }

  bool Empty() const noexcept { return calls.empty(); }

 private:
  std::vector<std::shared_ptr<CallCancel>> calls;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_CANCEL_LIST_HPP
