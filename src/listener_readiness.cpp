#include "listener_readiness.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#endif

#include <boost/asio/error.hpp>

namespace qz {
namespace net {

#if defined(_WIN32)
AcceptableWaitEnd AwaitAcceptable(boost::asio::ip::tcp::acceptor& listener,
                                  AcceptableHandler handler) {
  const SOCKET handle = listener.native_handle();
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    const boost::system::error_code error(::WSAGetLastError(),
                                          boost::system::system_category());
    boost::asio::post(listener.get_executor(),
                      [handler, error] { handler(error); });
    return [] {};
  }
  // A connection already waiting signals the event at once.
  if (::WSAEventSelect(handle, event, FD_ACCEPT) == SOCKET_ERROR) {
    const boost::system::error_code error(::WSAGetLastError(),
                                          boost::system::system_category());
    ::WSACloseEvent(event);
    boost::asio::post(listener.get_executor(),
                      [handler, error] { handler(error); });
    return [] {};
  }
  auto waiter = std::make_shared<boost::asio::windows::object_handle>(
      listener.get_executor(), event);
  waiter->async_wait(
      [waiter, handle, handler](const boost::system::error_code& error) {
        // The association goes before the accept, so that the accepted socket
        // does not inherit it (with an event about to be closed).
        ::WSAEventSelect(handle, nullptr, 0);
        handler(error);
      });
  std::weak_ptr<boost::asio::windows::object_handle> pending = waiter;
  auto executor = listener.get_executor();
  return [pending, executor] {
    boost::asio::post(executor, [pending] {
      if (const auto waiting = pending.lock()) {
        boost::system::error_code ignored;
        waiting->cancel(ignored);
      }
    });
  };
}
#else
// Closing the listener ends this wait by itself.
AcceptableWaitEnd AwaitAcceptable(boost::asio::ip::tcp::acceptor& listener,
                                  AcceptableHandler handler) {
  listener.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                      std::move(handler));
  return [] {};
}
#endif

namespace {

// A connection reset while it was queued: nobody's failure. The listener is
// set to report it (enable_connection_aborted), since Asio would otherwise
// wait inside accept for the next connection, even on a non-blocking
// listener.
bool GoneBeforeAccept(const boost::system::error_code& error) {
  if (error == boost::asio::error::connection_aborted) return true;
#if defined(EPROTO)
  if (error.value() == EPROTO) return true;
#endif
  return false;
}

}  // namespace

boost::system::error_code AcceptWaiting(
    boost::asio::ip::tcp::acceptor& listener,
    boost::asio::ip::tcp::socket& peer) {
  boost::system::error_code error;
  listener.accept(peer, error);
  if (GoneBeforeAccept(error) || error == boost::asio::error::try_again) {
    return boost::asio::error::would_block;
  }
#if defined(_WIN32)
  if (!error) ::WSAEventSelect(peer.native_handle(), nullptr, 0);
#endif
  return error;
}

}  // namespace net
}  // namespace qz
