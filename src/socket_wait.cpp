// The socket's side of WaitReadableAsync: its link to the maker's registry
// and loop, and the steps its ReadWaiter takes on it.
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>

#include "asio_error.hpp"
#include "socket_impl.hpp"
#include "socket_registry.hpp"

namespace qz {
namespace net {

SocketImpl::SocketImpl(std::shared_ptr<SocketRegistry> registry,
                       boost::asio::ip::tcp::socket&& stream) noexcept
    : SocketImpl(registry->Context(), std::move(stream)) {
  JoinMaker(std::move(registry));
}

SocketImpl::SocketImpl(std::shared_ptr<SocketRegistry> registry,
                       boost::asio::ip::tcp::socket&& stream,
                       std::unique_ptr<Transport> carried) noexcept
    : SocketImpl(std::move(registry), std::move(stream)) {
  if (!carried) return;
  ownTransport = std::move(carried);
  transport = ownTransport.get();
}

void SocketImpl::JoinMaker(std::shared_ptr<SocketRegistry> registry) noexcept {
  try {
    waiter = std::make_shared<ReadWaiter>(*this, false);
  } catch (const std::exception&) {
    return;  // no waits for this socket: they fail as not supported
  }
  maker = std::move(registry);
  // A maker whose loop has ended already (a blocking Listen after
  // OnDestroy) makes sockets whose waits fail at once.
  if (maker->Join(this)) waiter->EndForMaker();
}

// First in the destructor: ShutdownAll reaches no socket that has begun to
// go, and no callback of the socket runs once `delete` has returned.
void SocketImpl::LeaveMaker() noexcept {
  if (maker) maker->Leave(this);
  if (waiter) waiter->Detach();
}

void SocketImpl::CloseStream(boost::system::error_code& error) noexcept {
  if (!maker) {
    socket.close(error);
    return;
  }
  maker->BetweenVisits([this, &error] { socket.close(error); });
}

QZSockError SocketImpl::WhyUnreadable() const {
  if (!Usable()) return WhyUnusable("read");
  return AsioError("read", boost::asio::error::already_started);
}

QZSockError SocketImpl::WaitReadableAsync(std::size_t bytes,
                                          ReadyCallback callback) noexcept {
  if (!waiter) {
    return AsioError("wait", boost::asio::error::operation_not_supported);
  }
  if (bytes == 0 || bytes > ReadWaiter::kMaxBytes || !callback) {
    return AsioError("wait", boost::asio::error::invalid_argument);
  }
  if (!Usable()) return WhyUnusable("wait");
  const boost::system::error_code started = maker->StartLoop();
  if (started) return AsioError("wait", started);
  // A pending wait counts as a waiting read: what this socket has buffered
  // goes out before it waits, and what is written while it waits goes out
  // at once, since the bytes awaited may be the answer to them. The count
  // rises before the write side is looked at, under its lock, so a writer
  // either buffered before (and the flush sends it) or sees the count.
  readersWaiting.fetch_add(1);
  QZSockError armed = coalescing.load() ? Flush() : QZSockError(QZSockOk);
  if (armed == QZSockOk) {
    armed = waiter->Arm(bytes, std::move(callback), timeout.load());
  }
  if (armed != QZSockOk) readersWaiting.fetch_sub(1);
  return armed;
}

void SocketImpl::WaitEnded() noexcept { readersWaiting.fetch_sub(1); }

std::future<QZSockError> SocketImpl::WaitReadableAsync(std::size_t bytes) {
  auto outcome = std::make_shared<std::promise<QZSockError>>();
  std::future<QZSockError> future = outcome->get_future();
  const QZSockError armed = WaitReadableAsync(
      bytes, [outcome](QZSockError result) { outcome->set_value(result); });
  if (armed != QZSockOk) outcome->set_value(armed);
  return future;
}

boost::system::error_code SocketImpl::TakeIn(std::size_t wanted,
                                             bool& complete) noexcept {
  complete = readAhead.Available() >= wanted;
  if (complete) return {};
  if (!Usable()) {
    return shutDown.load() ? boost::asio::error::operation_aborted
                           : boost::asio::error::bad_descriptor;
  }
  boost::system::error_code error;
  try {
    readAhead.Reserve(wanted);
    // What the transport holds never shows on the descriptor: it is all
    // taken now, or as much as is wanted.
    do {
      char* space = readAhead.Space();
      const std::size_t received =
          transport->Receive(Handle(), space, readAhead.SpaceSize(),
                             Waiting::Never, Deadline(), shutDown, error);
      readAhead.Commit(error ? 0 : received);
    } while (!error && readAhead.Available() < wanted &&
             transport->HoldsInput());
  } catch (const std::bad_alloc&) {
    return boost::asio::error::no_memory;
  }
  complete = !error && readAhead.Available() >= wanted;
  return error;
}

// Close ends a wait as canceled too; the stream is not looked at here, since
// Close may be closing it on another thread.
QZSockError SocketImpl::WaitFailure(
    const boost::system::error_code& error) const {
  return Failure("wait", error, Deadline::After(timeout.load()));
}

}  // namespace net
}  // namespace qz
