#ifndef VELMOR_SRC_RESOLUTION_HPP
#define VELMOR_SRC_RESOLUTION_HPP

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "deadline.hpp"

namespace qz {
namespace net {

// One name lookup that a caller can stop waiting for. The system resolver
// cannot be interrupted and a name server may not answer for many seconds,
// so the lookup runs on a detached thread of its own that owns everything it
// touches: an abandoned lookup ends on its own, later, and harms nothing.
// (Asio's async_resolve would not do: the io_context's destructor joins its
// resolver thread.) Numeric addresses and ports need no thread.
class Resolution {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;

  // Resolves `host` and `service` into `results`, every address in the
  // resolver's order. Returns no error, host_not_found and the like,
  // timed_out when `deadline` passes first, operation_aborted once
  // `canceled` is set, or the system's error when no thread can be started.
  static boost::system::error_code Resolve(const std::string& host,
                                           const std::string& service,
                                           const Deadline& deadline,
                                           const std::atomic<bool>& canceled,
                                           Results& results);

 private:
  struct Outcome;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_RESOLUTION_HPP
