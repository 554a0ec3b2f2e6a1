#include "event_loop.hpp"

namespace qz {
namespace net {

EventLoop::EventLoop() : keepRunning(boost::asio::make_work_guard(ioContext)) {}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::StartWorker() {
  worker = std::async(std::launch::async, [this] { ioContext.run(); });
}

void EventLoop::Stop() noexcept {
  ioContext.stop();
  if (worker.valid()) worker.wait();
}

}  // namespace net
}  // namespace qz
