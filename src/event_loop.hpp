#ifndef VELMOR_SRC_EVENT_LOOP_HPP
#define VELMOR_SRC_EVENT_LOOP_HPP

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

// The private thread of one acceptor or connector, on which its callbacks
// run one after another. The thread starts with the first use and runs until
// Stop; once stopped, the loop never runs again.
//
// The thread is detached and owns what it touches (its queue and the idle
// work), so Stop may come from any thread, the loop's own included (a
// callback that ends its acceptor): it then returns at once and the thread
// ends after the current callback. From any other thread Stop waits for it.
//
// Every socket made for the owner belongs to Context(), which the socket
// keeps alive: a socket may outlive the loop and its owner.
class EventLoop {
 public:
  using Work = std::function<void()>;
  // Runs on the loop thread whenever no work is queued; returns whether it
  // still has something to do (it is then called again), or false to sleep
  // until the next Wake. It must return within a few tens of milliseconds.
  using Idle = std::function<bool()>;

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  const std::shared_ptr<boost::asio::io_context>& Context() const noexcept {
    return context;
  }

  // Queues `work`, starting the thread if needed. Fails, leaving `work`
  // untouched, with operation_aborted once stopped, or with the system's
  // error when the thread cannot be started (a later call tries again).
  boost::system::error_code Post(Work& work);

  // Sets the idle work (before the first Wake).
  void SetIdle(Idle idle);
  // Tells the idle work that it has something to do, starting the thread
  // if needed; fails as Post does.
  boost::system::error_code Wake();

  // Stops the loop and drops queued work and the idle work without running
  // them; waits for the thread unless called on it.
  void Stop() noexcept;

  bool Stopped() const noexcept;
  bool OnLoopThread() const noexcept;

 private:
  struct Core;

  std::shared_ptr<boost::asio::io_context> context;
  std::shared_ptr<Core> core;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_EVENT_LOOP_HPP
