#ifndef VELMOR_SRC_SOCKET_DEFAULTS_HPP
#define VELMOR_SRC_SOCKET_DEFAULTS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <velmor/velmor.hpp>

namespace qz {
namespace net {

class SocketImpl;

// What an acceptor or connector gives every socket it makes, as if the
// program had called the socket's own setters on it. The setters may run on
// any thread while sockets are being made: each socket gets the whole set
// as it stood at one moment.
class SocketDefaults {
 public:
  void SetTimeout(std::chrono::milliseconds timeout) noexcept;
  void SetWriteBuffer(std::size_t bytes) noexcept;
  void SetMaxStringLength(std::uint64_t bytes) noexcept;
  // A setting the system refuses is refused here, at once, naming the
  // value (checked on a socket of the system's that connects nowhere); the
  // previous setting then stays.
  QZSockError SetKeepAlive(bool enabled, std::chrono::seconds idle,
                           std::chrono::seconds interval) noexcept;
  void SetReceiveBufferSize(std::size_t bytes) noexcept;
  void SetSendBufferSize(std::size_t bytes) noexcept;

  // Applies the set to a fresh socket and returns it. Only what differs
  // from a fresh socket is set; a setting the system still refuses on this
  // socket (after taking it on the probe) is left out, so the socket is
  // still handed out.
  SocketImpl* ApplyTo(SocketImpl* socket) const noexcept;

 private:
  struct Values {
    std::chrono::milliseconds timeout{0};
    std::size_t writeBuffer = 0;
    std::uint64_t maxStringLength = 0;
    bool keepAlive = false;
    std::chrono::seconds keepAliveIdle{0};
    std::chrono::seconds keepAliveInterval{0};
    std::size_t receiveBuffer = 0;
    std::size_t sendBuffer = 0;
  };

  Values Current() const noexcept;

  mutable std::mutex mutex;
  Values values;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_SOCKET_DEFAULTS_HPP
