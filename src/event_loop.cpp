#include "event_loop.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>

namespace qz {
namespace net {

struct EventLoop::Core {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Work> queue;
  Idle idle;
  bool idleBusy = false;
  bool started = false;
  bool stopped = false;
  bool exited = false;
  std::thread::id thread;

  // Under `mutex`: starts the thread unless it runs already.
  static boost::system::error_code Start(const std::shared_ptr<Core>& core,
                                         std::unique_lock<std::mutex>&) {
    if (core->stopped) return boost::asio::error::operation_aborted;
    if (core->started) return {};
    try {
      std::thread([core] { core->Run(); }).detach();
    } catch (const std::system_error& failure) {
      return boost::system::error_code(failure.code().value(),
                                       boost::system::generic_category());
    }
    core->started = true;
    return {};
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    thread = std::this_thread::get_id();
    while (!stopped) {
      if (!queue.empty()) {
        Work work = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // what it holds goes on this thread, unlocked
        lock.lock();
      } else if (idleBusy && idle) {
        Idle current = idle;  // keeps its owner alive during the call
        idleBusy = false;
        lock.unlock();
        const bool more = current();
        current = nullptr;
        lock.lock();
        if (more) idleBusy = true;
      } else {
        changed.wait(lock);
      }
    }
    exited = true;
    changed.notify_all();
  }
};

EventLoop::EventLoop()
    : context(std::make_shared<boost::asio::io_context>()),
      core(std::make_shared<Core>()) {}

EventLoop::~EventLoop() { Stop(); }

boost::system::error_code EventLoop::Post(Work& work) {
  std::unique_lock<std::mutex> lock(core->mutex);
  const boost::system::error_code error = Core::Start(core, lock);
  if (error) return error;
  core->queue.push_back(std::move(work));
  core->changed.notify_all();
  return {};
}

void EventLoop::SetIdle(Idle idle) {
  std::lock_guard<std::mutex> lock(core->mutex);
  if (!core->stopped) core->idle = std::move(idle);
}

boost::system::error_code EventLoop::Wake() {
  std::unique_lock<std::mutex> lock(core->mutex);
  const boost::system::error_code error = Core::Start(core, lock);
  if (error) return error;
  core->idleBusy = true;
  core->changed.notify_all();
  return {};
}

void EventLoop::Stop() noexcept {
  std::deque<Work> dropped;
  Idle droppedIdle;
  std::unique_lock<std::mutex> lock(core->mutex);
  core->stopped = true;
  dropped.swap(core->queue);
  droppedIdle.swap(core->idle);
  core->changed.notify_all();
  if (core->started && core->thread != std::this_thread::get_id()) {
    core->changed.wait(lock, [this] { return core->exited; });
  }
  lock.unlock();
  // Dropped work may hold the last reference to its owner, or to a facade:
  // it goes with no lock held.
}

bool EventLoop::Stopped() const noexcept {
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->stopped;
}

bool EventLoop::OnLoopThread() const noexcept {
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->started && core->thread == std::this_thread::get_id();
}

}  // namespace net
}  // namespace qz
