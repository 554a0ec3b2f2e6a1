#ifndef VELMOR_SRC_EVENT_LOOP_HPP
#define VELMOR_SRC_EVENT_LOOP_HPP

#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qz {
namespace net {

// The private event loop of one acceptor or connector. Its thread starts
// with the first asynchronous operation and runs until Stop: a work guard
// keeps it alive between operations, so a callback can always start the
// next one. Once stopped, the loop never runs again.
class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  boost::asio::io_context& Context() noexcept { return ioContext; }

  // Queues `work` for the loop thread, starting that thread on first use.
  // Returns false, and drops `work`, when the loop has been stopped.
  template <typename Work>
  bool Post(Work&& work) {
    if (ioContext.stopped()) return false;
    std::call_once(started, [this] { StartWorker(); });
    boost::asio::post(ioContext, std::forward<Work>(work));
    return true;
  }

  // Stops the loop and waits for its thread. Work still queued is never
  // run; it is destroyed with the loop. Must not run on the loop thread.
  void Stop() noexcept;

 private:
  void StartWorker();

  boost::asio::io_context ioContext;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      keepRunning;
  std::once_flag started;
  std::future<void> worker;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_EVENT_LOOP_HPP
