#include "event_loop.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "socket_registry.hpp"
#include "tls_context.hpp"

namespace qz {
namespace net {

namespace {

using IoContext = boost::asio::io_context;
using WorkGuard = boost::asio::executor_work_guard<IoContext::executor_type>;

// The loop whose io_context this thread runs, if any.
thread_local const void* servingLoop = nullptr;

}  // namespace

struct EventLoop::Core {
  std::mutex mutex;
  std::condition_variable threadEnded;
  std::deque<Work> queue;
  // The queue's work once stopped, released with no lock held. Made with
  // the loop: Stop cannot fail, and a deque takes memory even when empty.
  std::deque<Work> dropped;
  // Keeps run() going while nothing is pending.
  std::optional<WorkGuard> guard;
  unsigned wanted = 1;
  unsigned started = 0;
  // Threads inside run(), and how many of them wait in Stop themselves.
  unsigned running = 0;
  unsigned stoppingFromLoop = 0;
  bool stopped = false;

  // Under `mutex`: starts threads until `wanted` run. Succeeds when at
  // least one runs.
  static boost::system::error_code StartLocked(
      const std::shared_ptr<Core>& core,
      const std::shared_ptr<IoContext>& context) {
    if (core->stopped) return boost::asio::error::operation_aborted;
    if (!core->guard) core->guard.emplace(context->get_executor());
    boost::system::error_code failure;
    while (core->started < core->wanted) {
      try {
        std::thread([core, context]() mutable {
          Run(core, std::move(context));
        }).detach();
      } catch (const std::system_error& error) {
        failure.assign(error.code().value(), boost::system::generic_category());
        break;
      } catch (const std::bad_alloc&) {
        failure = boost::asio::error::no_memory;
        break;
      }
      ++core->started;
      ++core->running;
    }
    return core->started > 0 && core->started == core->wanted
               ? boost::system::error_code()
               : failure;
  }

  // The thread lets go of the io_context before it counts itself out:
  // when it holds the last reference, the io_context's handlers (TLS
  // sessions among them) go here, before Stop returns, and never after
  // the program may have returned from main.
  static void Run(const std::shared_ptr<Core>& core,
                  std::shared_ptr<IoContext> context) {
    servingLoop = core.get();
    context->run();
    context.reset();
    servingLoop = nullptr;
    ReleaseTlsThreadState();
    std::lock_guard<std::mutex> lock(core->mutex);
    --core->running;
    core->threadEnded.notify_all();
  }

  // One queued work item, on a loop thread.
  void RunOne() {
    Work work;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (queue.empty()) return;  // dropped by Stop
      work = std::move(queue.front());
      queue.pop_front();
    }
    work();
  }
};

EventLoop::EventLoop()
    : context(std::make_shared<IoContext>()), core(std::make_shared<Core>()) {
  std::weak_ptr<Core> weakCore = core;
  std::weak_ptr<IoContext> weakContext = context;
  sockets = std::make_shared<SocketRegistry>(
      context, [weakCore, weakContext]() -> boost::system::error_code {
        const std::shared_ptr<Core> loop = weakCore.lock();
        const std::shared_ptr<IoContext> running = weakContext.lock();
        if (!loop || !running) return boost::asio::error::operation_aborted;
        std::lock_guard<std::mutex> lock(loop->mutex);
        const boost::system::error_code error =
            Core::StartLocked(loop, running);
        // As Start: a loop that runs with fewer threads than asked for (the
        // system refused the others) serves its sockets' waits all the same.
        return loop->started > 0 && !loop->stopped ? boost::system::error_code()
                                                   : error;
      });
}

EventLoop::~EventLoop() { Stop(); }

boost::system::error_code EventLoop::SetThreads(unsigned count) {
  if (count == 0 || count > kMaxThreads) {
    return boost::asio::error::invalid_argument;
  }
  std::lock_guard<std::mutex> lock(core->mutex);
  if (core->stopped) return boost::asio::error::operation_aborted;
  if (core->started == 0) {
    core->wanted = count;
    return {};
  }
  if (count <= core->wanted) return {};
  core->wanted = count;
  return Core::StartLocked(core, context);
}

boost::system::error_code EventLoop::Start() {
  std::lock_guard<std::mutex> lock(core->mutex);
  const boost::system::error_code error = Core::StartLocked(core, context);
  return core->started > 0 && !core->stopped ? boost::system::error_code()
                                             : error;
}

boost::system::error_code EventLoop::Post(Work& work) {
  std::lock_guard<std::mutex> lock(core->mutex);
  const boost::system::error_code error = Core::StartLocked(core, context);
  if (core->stopped || core->started == 0) return error;
  core->queue.push_back(std::move(work));
  std::weak_ptr<Core> weak = core;
  boost::asio::post(*context, [weak] {
    if (const std::shared_ptr<Core> loop = weak.lock()) loop->RunOne();
  });
  return {};
}

void EventLoop::Stop() noexcept {
  // The dropped work may hold the last reference to this loop's owner: the
  // core stays while it goes.
  const std::shared_ptr<Core> kept = core;
  {
    std::unique_lock<std::mutex> lock(core->mutex);
    const bool first = !core->stopped;
    core->stopped = true;
    if (first) core->dropped.swap(core->queue);
    core->guard.reset();
    context->stop();
    // A loop thread cannot wait for itself, nor for another loop thread
    // that waits here too: it waits for the others. Any other caller waits
    // for every loop thread, those inside Stop included, so that no
    // callback runs once it returns.
    const bool onLoop = OnLoopThread();
    if (onLoop) ++core->stoppingFromLoop;
    core->threadEnded.wait(lock, [this, onLoop] {
      return core->running == (onLoop ? core->stoppingFromLoop : 0u);
    });
    if (onLoop) --core->stoppingFromLoop;
    if (!first) return;
  }
  // No loop thread runs a handler any more (but the caller's own): the
  // waits that are left end here. Dropped work may hold the last reference
  // to its owner, or to a facade: it goes with no lock held.
  sockets->EndWaits();
  kept->dropped.clear();
}

bool EventLoop::Stopped() const noexcept {
  std::lock_guard<std::mutex> lock(core->mutex);
  return core->stopped;
}

bool EventLoop::OnLoopThread() const noexcept {
  return servingLoop == core.get();
}

bool OnSomeLoopThread() noexcept { return servingLoop != nullptr; }

}  // namespace net
}  // namespace qz
