#include "socket_registry.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "read_waiter.hpp"
#include "socket_impl.hpp"

namespace qz {
namespace net {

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

void SocketRegistry::ShutdownAll() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  for (SocketImpl* socket : sockets) socket->Shutdown();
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
