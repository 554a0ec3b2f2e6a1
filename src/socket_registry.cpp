#include "socket_registry.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "deadline.hpp"
#include "read_waiter.hpp"
#include "socket_impl.hpp"

namespace qz {
namespace net {

namespace {

// What ShutdownAll gives the write buffers of all its sockets together:
// Shutdown's own bound for one.
constexpr std::chrono::milliseconds kFlushTime{50};

}  // namespace

SocketRegistry::SocketRegistry(std::shared_ptr<boost::asio::io_context> loop,
                               Starter starter)
    : context(std::move(loop)), start(std::move(starter)) {}

bool SocketRegistry::Join(SocketImpl* socket) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  try {
    sockets.insert(socket);
  } catch (const std::exception&) {
    // Out of memory: the socket works, ShutdownAll does not reach it.
  }
  return ended;
}

void SocketRegistry::Leave(SocketImpl* socket) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  sockets.erase(socket);
}

// Every socket is woken before any write buffer goes out, so no blocked
// call waits for another socket's flush; the flushes then share one bound,
// so the registry (and a `delete` waiting in Leave) is held for about that
// bound, not for one bound per socket.
void SocketRegistry::ShutdownAll() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<SocketImpl*> woken;
  try {
    woken.reserve(sockets.size());
  } catch (const std::exception&) {
    // Out of memory for the list: each socket is shut down in turn.
    for (SocketImpl* socket : sockets) socket->Shutdown();
    return;
  }
  for (SocketImpl* socket : sockets) {
    if (socket->Wake()) woken.push_back(socket);
  }
  const Deadline flushBy = Deadline::After(kFlushTime);
  // The set has not changed under the lock: it lists the woken sockets in
  // the same order.
  std::size_t next = 0;
  for (SocketImpl* socket : sockets) {
    const bool flush = next < woken.size() && woken[next] == socket;
    if (flush) ++next;
    socket->FinishShutdown(flushBy, flush);
  }
}

void SocketRegistry::EndWaits() noexcept {
  // The callbacks may delete their sockets, which then leave the registry:
  // they run with no lock held, each waiter kept alive by this list.
  std::vector<std::shared_ptr<ReadWaiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    try {
      waiters.reserve(sockets.size());
      for (SocketImpl* socket : sockets) waiters.push_back(socket->Waiter());
    } catch (const std::exception&) {
      // Out of memory for the list: the waits left out end when their
      // sockets are deleted.
    }
  }
  for (const std::shared_ptr<ReadWaiter>& waiter : waiters) {
    waiter->EndForMaker();
  }
}

}  // namespace net
}  // namespace qz
