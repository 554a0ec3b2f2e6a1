#ifndef VELMOR_SRC_CONNECT_FIRST_HPP
#define VELMOR_SRC_CONNECT_FIRST_HPP

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "deadline.hpp"
#include "resolution.hpp"

namespace qz {
namespace net {

// Connects `stream` to the first of `endpoints` that accepts, trying each
// in order, so that a name giving ::1 first still reaches an IPv4-only
// listener. Each attempt is a non-blocking connect and a wait that
// `deadline` bounds and `canceled` ends. Returns no error with `stream`
// connected (and blocking again), or the last attempt's error: timed_out
// and operation_aborted end the attempts at once.
boost::system::error_code ConnectFirst(boost::asio::ip::tcp::socket& stream,
                                       const Resolution::Results& endpoints,
                                       const Deadline& deadline,
                                       const std::atomic<bool>& canceled);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_CONNECT_FIRST_HPP
