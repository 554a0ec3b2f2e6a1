#ifndef VELMOR_SRC_READ_WAITER_HPP
#define VELMOR_SRC_READ_WAITER_HPP

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

class SocketImpl;

// One socket's WaitReadableAsync: at most one wait at a time, whose
// callback is called exactly once, on a thread of the maker's event loop,
// when enough bytes stand in the socket's read-ahead buffer or the wait
// fails.
//
// A wait is an asynchronous readiness wait on the descriptor; each time it
// completes, one receive that never blocks moves what has arrived into the
// read-ahead buffer, and the wait is armed again until enough is there. So
// a connection that floods costs the loop one receive per turn, like any
// other. The socket's time-out is a timer started by the call.
//
// One socket's callbacks never overlap: a wait asked for while a callback
// runs (from inside it, or from another thread) starts when it returns. Every
// step runs under `mutex` but the callback itself. The waiter is shared
// with the handlers in flight, which find it detached once the socket is
// deleted; the socket deletes nothing they use.
class ReadWaiter : public std::enable_shared_from_this<ReadWaiter> {
 public:
  // The largest wait: the read-ahead buffer grows to hold it.
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  ReadWaiter(SocketImpl& host, bool makerGone) noexcept;
  ReadWaiter(const ReadWaiter&) = delete;
  ReadWaiter& operator=(const ReadWaiter&) = delete;

  // Starts a wait for `bytes` (already checked against the limits); its
  // result says why it could not start (the callback is then not called).
  QZSockError Arm(std::size_t bytes, ReadyCallback callback,
                  std::chrono::milliseconds timeout) noexcept;

  // Whether a wait is pending: the socket's reads then fail at once.
  bool Pending() const noexcept {
    return pending.load(std::memory_order_relaxed);
  }

  // Shutdown: the pending wait ends with "Operation canceled", on the loop.
  // The socket's own state tells the reason.
  void Cancel() noexcept;
  // Close, before it releases the read-ahead buffer and the descriptor:
  // waits for a callback running on another thread, then takes the pending
  // wait out, so that no handler touches the socket any more; later waits
  // fail at once. Close calls what this returns last, with "Operation
  // canceled" (the callback may delete the socket). From inside the
  // callback, the wait it asked for ends as the callback returns.
  ReadyCallback TakeForClose() noexcept;
  // The maker's loop has ended (it runs no more handlers): the pending wait
  // ends with "Operation canceled" on this thread, and later ones fail at
  // once.
  void EndForMaker() noexcept;
  // The socket is being deleted: waits for a callback running on another
  // thread, then ends the pending wait on this thread. The waiter touches
  // the socket no more.
  void Detach() noexcept;

 private:
  using Lock = std::unique_lock<std::mutex>;

  void Start(Lock& lock);
  void AwaitReadable();
  void OnReadable(const boost::system::error_code& error,
                  std::uint64_t generation);
  void OnTimer(const boost::system::error_code& error,
               std::uint64_t generation);
  // Hands `result` to the pending callback; then starts the wait asked for
  // during the callback, if any.
  void Deliver(Lock& lock, boost::system::error_code result);
  ReadyCallback Take() noexcept;
  bool InsideCallback() const noexcept;

  std::mutex mutex;
  std::condition_variable callbackReturned;
  SocketImpl* host;
  ReadyCallback callback;
  std::size_t wanted = 0;
  // Tells the handlers of an earlier wait from those of the current one.
  std::uint64_t generation = 0;
  std::unique_ptr<boost::asio::steady_timer> timer;
  // Why the pending wait must end (set while it cannot end at once).
  boost::system::error_code ending;
  bool armed = false;
  bool running = false;
  bool deferred = false;
  bool makerGone;
  bool detached = false;
  bool closed = false;
  bool descriptorChecked = false;
  std::atomic<bool> pending{false};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_READ_WAITER_HPP
