#ifndef VELMOR_SRC_LISTENER_READINESS_HPP
#define VELMOR_SRC_LISTENER_READINESS_HPP

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

using AcceptableHandler = std::function<void(const boost::system::error_code&)>;
// Ends a wait that AwaitAcceptable started, if it is still pending (its
// handler then runs with operation_aborted); any thread may call it.
using AcceptableWaitEnd = std::function<void()>;

// Calls `handler` on the listener's io_context once a connection waits to
// be accepted (or the wait fails), without accepting it. The caller keeps
// the listener alive or lets the wait end stale; either way the handler
// runs at most once. Whoever closes or replaces the listener calls the
// returned function.
//
// Asio waits for a stream socket's readability on Windows with a
// zero-byte receive, which a listener cannot take: there the listener's
// FD_ACCEPT event is awaited instead. Closing the listener does not signal
// that event, so without the returned function the system's wait (and its
// thread) would stay until the io_context goes.
AcceptableWaitEnd AwaitAcceptable(boost::asio::ip::tcp::acceptor& listener,
                                  AcceptableHandler handler);

// Accepts one waiting connection into `peer` without ever blocking: no
// connection, or one that went before it could be taken, gives
// would_block. On Windows the accepted socket drops any event association
// it inherited from the listener (a blocking Listen may accept while a
// callback form waits on the listener's event).
boost::system::error_code AcceptWaiting(
    boost::asio::ip::tcp::acceptor& listener,
    boost::asio::ip::tcp::socket& peer);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_LISTENER_READINESS_HPP
