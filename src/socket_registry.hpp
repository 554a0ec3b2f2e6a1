#ifndef VELMOR_SRC_SOCKET_REGISTRY_HPP
#define VELMOR_SRC_SOCKET_REGISTRY_HPP

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

class SocketImpl;

// The live sockets of one acceptor or connector, which each socket joins
// when it is made and leaves at the start of its destructor, and the link
// from those sockets to the maker's event loop: a wait starts the loop
// through it, and fails at once once the loop has ended.
//
// Every visit of the sockets holds the lock, so a socket being deleted on
// another thread waits in Leave until the visit is over.
class SocketRegistry {
 public:
  using Starter = std::function<boost::system::error_code()>;

  SocketRegistry(std::shared_ptr<boost::asio::io_context> context,
                 Starter start);
  SocketRegistry(const SocketRegistry&) = delete;
  SocketRegistry& operator=(const SocketRegistry&) = delete;

  const std::shared_ptr<boost::asio::io_context>& Context() const noexcept {
    return context;
  }

  // Returns whether the loop has ended already (the socket's waits then
  // fail at once); a socket that cannot be recorded (no memory) is simply
  // left out of ShutdownAll.
  bool Join(SocketImpl* socket) noexcept;
  void Leave(SocketImpl* socket) noexcept;

  // Shutdown on every live socket.
  void ShutdownAll() noexcept;
  // Runs `step` between two visits of the sockets: a socket's Close shuts
  // its descriptor this way, so that ShutdownAll never shuts down a closed
  // descriptor, nor one that the system has given out again.
  template <typename Step>
  void BetweenVisits(Step&& step) {
    std::lock_guard<std::mutex> lock(mutex);
    step();
  }
  // The loop has ended: the pending waits end with "Operation canceled",
  // their callbacks run on this thread, and later waits fail at once.
  void EndWaits() noexcept;

  // Starts the loop unless it is known to run (then no lock is taken: a
  // wait asks at every call).
  boost::system::error_code StartLoop() {
    if (loopStarted.load(std::memory_order_acquire)) return {};
    const boost::system::error_code error = start();
    if (!error) loopStarted.store(true, std::memory_order_release);
    return error;
  }

 private:
  const std::shared_ptr<boost::asio::io_context> context;
  const Starter start;
  std::mutex mutex;
  std::unordered_set<SocketImpl*> sockets;
  bool ended = false;
  // Once started, the loop runs until it ends, and then every wait fails
  // at once anyway.
  std::atomic<bool> loopStarted{false};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_SOCKET_REGISTRY_HPP
