#ifndef VELMOR_SRC_READINESS_HPP
#define VELMOR_SRC_READINESS_HPP

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "deadline.hpp"

namespace qz {
namespace net {

using StreamHandle = boost::asio::ip::tcp::socket::native_handle_type;

// Connect waits for a connect to finish; Write, for room to send on a
// connected stream.
enum class Direction { Read, Write, Connect };

// Waits until `handle` is ready in `direction` (readable also means that a
// connection can be accepted or that the stream ended; Connect, that a
// connect has finished, successfully or not).
//
// Returns no error when ready, timed_out when `deadline` passes first, and
// operation_aborted once `canceled` is true. Nothing else needs to wake the
// wait: it looks at `canceled` at least every kWakeSlice, so any thread can
// end it by setting the flag. (On Linux a socket's shutdown also ends it at
// once.)
boost::system::error_code WaitReady(StreamHandle handle, Direction direction,
                                    const Deadline& deadline,
                                    const std::atomic<bool>& canceled);

// How long a wait may go without looking at its cancel flag.
constexpr int kWakeSliceMilliseconds = 40;

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_READINESS_HPP
