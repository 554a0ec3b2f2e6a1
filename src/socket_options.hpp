#ifndef VELMOR_SRC_SOCKET_OPTIONS_HPP
#define VELMOR_SRC_SOCKET_OPTIONS_HPP

#include <chrono>
#include <cstddef>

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
// the system refuses leaves the socket as it was. Linux: SO_KEEPALIVE,
// TCP_KEEPIDLE, TCP_KEEPINTVL. Windows: the same as options where the
// system has them (Windows 10 1709 and later), SIO_KEEPALIVE_VALS
// otherwise, which sets both times at once (a zero one then takes the
// system's documented default: 2 hours idle, 1 second between probes).
boost::system::error_code SetKeepAlive(StreamHandle handle, bool enabled,
                                       std::chrono::seconds idle,
                                       std::chrono::seconds interval);

enum class BufferSide { Receive, Send };

// SO_RCVBUF or SO_SNDBUF; a size beyond the system's int is asked as the
// largest int (the system caps it at its own maximum anyway).
boost::system::error_code SetBufferSize(StreamHandle handle, BufferSide side,
                                        std::size_t bytes);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_SOCKET_OPTIONS_HPP
