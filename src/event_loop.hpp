#ifndef VELMOR_SRC_EVENT_LOOP_HPP
#define VELMOR_SRC_EVENT_LOOP_HPP

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

class SocketRegistry;

// The threads of one acceptor or connector, which run its io_context: its
// callbacks, the asynchronous accepts and the waits of its sockets. They
// start with the first use and run until Stop; once stopped, the loop never
// runs again.
//
// The threads are detached and hold what they touch (the core and the
// io_context), so Stop may come from any thread, a loop thread included (a
// callback that ends its acceptor): it then waits for the other threads
// only. From any other thread Stop waits for all of them.
//
// Every socket made for the owner belongs to Context(), which the socket
// keeps alive, and joins Sockets(): a socket may outlive the loop and its
// owner.
class EventLoop {
 public:
  using Work = std::function<void()>;
  static constexpr unsigned kMaxThreads = 64;

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  const std::shared_ptr<boost::asio::io_context>& Context() const noexcept {
    return context;
  }
  const std::shared_ptr<SocketRegistry>& Sockets() const noexcept {
    return sockets;
  }

  // How many threads run the loop: before the start, how many it starts
  // with; after it, only a larger count changes anything (threads are
  // added). invalid_argument outside 1 to kMaxThreads; operation_aborted
  // once stopped; the system's error when a thread cannot be started.
  boost::system::error_code SetThreads(unsigned count);

  // Starts the threads unless they run already. Fails with
  // operation_aborted once stopped, or with the system's error when no
  // thread can be started (a later call tries again).
  boost::system::error_code Start();

  // Queues `work` for a loop thread, starting the threads if needed. Fails
  // as Start does, leaving `work` untouched.
  boost::system::error_code Post(Work& work);

  // Stops the threads after their current handler, drops queued work
  // without running it, and ends the waits of the loop's sockets (their
  // callbacks run here, with "Operation canceled"). From a loop thread it
  // waits for the other loop threads (but those inside Stop themselves);
  // from any other thread, until no loop thread runs a callback.
  void Stop() noexcept;

  bool Stopped() const noexcept;
  // Whether the calling thread is one of this loop's threads, that is,
  // inside one of its callbacks. Decided by a marker that the thread sets
  // for as long as it runs the loop, so a thread id reused by a later
  // thread never passes for one.
  bool OnLoopThread() const noexcept;

 private:
  struct Core;

  std::shared_ptr<boost::asio::io_context> context;
  std::shared_ptr<Core> core;
  std::shared_ptr<SocketRegistry> sockets;
};

// Whether the calling thread runs any acceptor's or connector's loop.
bool OnSomeLoopThread() noexcept;

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_EVENT_LOOP_HPP
