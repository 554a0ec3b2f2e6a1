#ifndef VELMOR_SRC_SOCKET_OPTIONS_HPP
#define VELMOR_SRC_SOCKET_OPTIONS_HPP

#include <chrono>
#include <cstddef>

#include <velmor/velmor.hpp>

#include <boost/system/error_code.hpp>

#include "readiness.hpp"

namespace qz {
namespace net {

// The system options a server sets on a connected stream, each one call
// that returns the system's failure (or invalid_argument for a value no
// system takes).

// TCP keep-alive on or off. With it on, a non-zero `idle` (quiet time
// before the first probe) and `interval` (time between probes) replace the
// system's values; both are set before probing is turned on, so a value
// the system refuses leaves the socket as it was: a time set before the
// refused one is put back. `refused` names the refused time ("idle time",
// "interval"; "times" for both at once), or is null when neither was.
// Linux: SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL. Windows: the same as
// options where the system has them (Windows 10 1709 and later),
// SIO_KEEPALIVE_VALS otherwise, which sets both times at once (a zero one
// then takes the system's documented default: 2 hours idle, 1 second
// between probes).
boost::system::error_code SetKeepAlive(StreamHandle handle, bool enabled,
                                       std::chrono::seconds idle,
                                       std::chrono::seconds interval,
                                       const char*& refused);

// The result for a refused keep-alive setting, naming the refused value:
// "set_option: keep-alive interval of 40000 s refused: Invalid argument
// [system:22]".
QZSockError KeepAliveFailure(const boost::system::error_code& error,
                             const char* refused, std::chrono::seconds idle,
                             std::chrono::seconds interval);

// SetKeepAlive on a socket of the system's own that connects nowhere, so
// that an acceptor or connector refuses a default at once, as a socket
// would. A socket that cannot be made (no descriptor left) refuses
// nothing.
QZSockError TryKeepAlive(bool enabled, std::chrono::seconds idle,
                         std::chrono::seconds interval);

enum class BufferSide { Receive, Send };

// SO_RCVBUF or SO_SNDBUF; a size beyond the system's int is asked as the
// largest int (the system caps it at its own maximum anyway).
boost::system::error_code SetBufferSize(StreamHandle handle, BufferSide side,
                                        std::size_t bytes);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_SOCKET_OPTIONS_HPP
