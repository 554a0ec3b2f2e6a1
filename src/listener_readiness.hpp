#ifndef VELMOR_SRC_LISTENER_READINESS_HPP
#define VELMOR_SRC_LISTENER_READINESS_HPP

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

using AcceptableHandler = std::function<void(const boost::system::error_code&)>;

// Calls `handler` on the listener's io_context once a connection waits to
// be accepted (or the wait fails), without accepting it. The caller keeps
// the listener alive or lets the wait end stale; either way the handler
// runs at most once.
//
// Asio waits for a stream socket's readability on Windows with a
// zero-byte receive, which a listener cannot take: there the listener's
// FD_ACCEPT event is awaited instead.
void AwaitAcceptable(boost::asio::ip::tcp::acceptor& listener,
                     AcceptableHandler handler);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_LISTENER_READINESS_HPP
