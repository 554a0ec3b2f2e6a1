#ifndef VELMOR_SRC_ASIO_ERROR_HPP
#define VELMOR_SRC_ASIO_ERROR_HPP

#include <velmor/velmor.hpp>

#include <chrono>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace qz {
namespace net {

// Results for failures of the network library. The message is that
// library's text with its category and value in brackets, without the
// source location that Boost would add: "Connection refused [system:111]",
// or with the failed step first: "read: End of file [asio.misc:2]". Every
// such result carries its QZSockReason and the system's number.

QZSockError AsioError(const boost::system::error_code& error);
QZSockError AsioError(const char* step, const boost::system::error_code& error);
// A thrown error keeps the step that Asio named when it threw.
QZSockError AsioError(const boost::system::system_error& err);

// A time-out that expired, in words that say what did not happen within
// which bound rather than the system's "Connection timed out": "read: no
// data within the 2000 ms time-out [system:110]", "connect to host:80: no
// connection within the 500 ms time-out [system:110]". `step` is the failed
// step as other messages name it ("read", "write", "flush", "wait", "accept",
// "connect to host:port", "resolve host:port", "handshake with host:port"). The
// reason is TimedOut and SystemCode() the system's number for a time-out
// (ETIMEDOUT, WSAETIMEDOUT).
QZSockError TimeoutError(const std::string& step,
                         std::chrono::milliseconds bound);

// A thread that could not start (std::thread's system_error), reported as
// a failure of the step "thread".
QZSockError ThreadStartError(const std::system_error& failure);

// The reason a program can act on, the same on every platform.
QZSockReason ReasonOf(const boost::system::error_code& error) noexcept;

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ASIO_ERROR_HPP
