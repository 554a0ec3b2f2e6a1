#include "listener_readiness.hpp"

#include <memory>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <boost/asio/post.hpp>
#include <boost/asio/windows/object_handle.hpp>
#endif

namespace qz {
namespace net {

#if defined(_WIN32)
void AwaitAcceptable(boost::asio::ip::tcp::acceptor& listener,
                     AcceptableHandler handler) {
  const SOCKET handle = listener.native_handle();
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) {
    const boost::system::error_code error(::WSAGetLastError(),
                                          boost::system::system_category());
    boost::asio::post(listener.get_executor(),
                      [handler, error] { handler(error); });
    return;
  }
  // A connection already waiting signals the event at once.
  if (::WSAEventSelect(handle, event, FD_ACCEPT) == SOCKET_ERROR) {
    const boost::system::error_code error(::WSAGetLastError(),
                                          boost::system::system_category());
    ::WSACloseEvent(event);
    boost::asio::post(listener.get_executor(),
                      [handler, error] { handler(error); });
    return;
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
}
#else
void AwaitAcceptable(boost::asio::ip::tcp::acceptor& listener,
                     AcceptableHandler handler) {
  listener.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                      std::move(handler));
}
#endif

}  // namespace net
}  // namespace qz
