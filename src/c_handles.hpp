#ifndef VELMOR_SRC_C_HANDLES_HPP
#define VELMOR_SRC_C_HANDLES_HPP

// What the C interface's opaque handles hold: the C++ objects themselves.

#include <velmor/velmor.h>
#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct velmor_acceptor {
  static constexpr const char* kName = "acceptor";
  qz::net::VELMORAcceptor& Object() { return acceptor; }

  qz::net::VELMORAcceptor acceptor;
};

struct velmor_connector {
  static constexpr const char* kName = "connector";
  qz::net::VELMORConnector& Object() { return connector; }

  qz::net::VELMORConnector connector;
};

struct velmor_socket {
  static constexpr const char* kName = "socket";
  qz::net::VELMORSocket& Object() { return *socket; }

  explicit velmor_socket(std::unique_ptr<qz::net::VELMORSocket> made)
      : socket(made.release()) {}
  velmor_socket(const velmor_socket&) = delete;
  velmor_socket& operator=(const velmor_socket&) = delete;
  // A wait's callback running on the event loop may call in through this
  // handle while another thread frees it: the socket's destructor waits
  // for that callback, so the socket goes first, while the handle is whole.
  ~velmor_socket() { delete socket; }

  qz::net::VELMORSocket* socket;  // owned
  // A string that did not fit the caller's buffer: read off the stream
  // already, it goes to the next string read instead of being lost.
  std::optional<std::string> heldString;
};

namespace qz {
namespace net {

// A time-out as the C interface takes it: zero or less means none.
inline std::chrono::milliseconds TimeoutOf(std::int64_t milliseconds) {
  return std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
}

// Hands a socket the library made to the caller as a handle; `result` is
// the failure when there is none.
QZSockError HandOut(VELMORSocket* made, velmor_socket** out);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_C_HANDLES_HPP
