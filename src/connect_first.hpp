#ifndef VELMOR_SRC_CONNECT_FIRST_HPP
#define VELMOR_SRC_CONNECT_FIRST_HPP

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "deadline.hpp"
#include "resolution.hpp"

namespace qz {
namespace net {

// Where a connection starts from: any address and a port the system
// picks, unless the program chose either.
struct LocalEnd {
  bool anyAddress = true;
  boost::asio::ip::address address;
  unsigned short port = 0;

  bool Chosen() const noexcept { return !anyAddress || port != 0; }
  // The local endpoint for a connection to `target`: the chosen address,
  // or the target family's any address. An address of the other family
  // cannot reach the target (address_family_not_supported).
  boost::system::error_code For(const boost::asio::ip::tcp::endpoint& target,
                                boost::asio::ip::tcp::endpoint& local) const;
};

// Connects `stream` to the first of `endpoints` that accepts, trying each
// in order, so that a name giving ::1 first still reaches an IPv4-only
// listener. With a local end chosen, each attempt binds it first; a target
// of the other family than the chosen address is skipped. Each attempt is
// a non-blocking connect and a wait that `deadline` bounds and `canceled`
// ends. Returns no error with `stream` connected (and blocking again), or
// the last attempt's error, with `bindFailed` set when that was the local
// end's: timed_out and operation_aborted end the attempts at once.
boost::system::error_code ConnectFirst(boost::asio::ip::tcp::socket& stream,
                                       const Resolution::Results& endpoints,
                                       const LocalEnd& local,
                                       const Deadline& deadline,
                                       const std::atomic<bool>& canceled,
                                       bool& bindFailed);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_CONNECT_FIRST_HPP
