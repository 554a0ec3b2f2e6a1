/*
 * Holds the settings an acceptor or connector gives each new socket, behind one mutex. Each setter
 * replaces its fields under the lock. ApplyTo takes a locked copy through Current, then calls the
 * socket's own setters outside the lock.
 */
#include "socket_defaults.hpp"

#include <exception>

#include "socket_impl.hpp"
#include "socket_options.hpp"

namespace qz {
namespace net {

void SocketDefaults::SetTimeout(std::chrono::milliseconds timeout) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  values.timeout = timeout;
}

void SocketDefaults::SetWriteBuffer(std::size_t bytes) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  values.writeBuffer = bytes;
}

void SocketDefaults::SetMaxStringLength(std::uint64_t bytes) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  values.maxStringLength = bytes;
}

QZSockError SocketDefaults::SetKeepAlive(
    bool enabled, std::chrono::seconds idle,
    std::chrono::seconds interval) noexcept {
  QZSockError tried = QZSockOk;
  try {
    tried = TryKeepAlive(enabled, idle, interval);
  } catch (const std::exception&) {
    // No memory for the message: the setting is not checked.
  }
  // A refused keep-alive returns before taking the lock, so all three keep-alive fields keep their
  // earlier values together.
  if (tried != QZSockOk) return tried;
  std::lock_guard<std::mutex> lock(mutex);
  values.keepAlive = enabled;
  values.keepAliveIdle = idle;
  values.keepAliveInterval = interval;
  return QZSockOk;
}

void SocketDefaults::SetReceiveBufferSize(std::size_t bytes) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  values.receiveBuffer = bytes;
}

void SocketDefaults::SetSendBufferSize(std::size_t bytes) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  values.sendBuffer = bytes;
}

SocketDefaults::Values SocketDefaults::Current() const noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  return values;
}

SocketImpl* SocketDefaults::ApplyTo(SocketImpl* socket) const noexcept {
  // One copy under the lock gives the socket a consistent set even while setters run elsewhere.
  const Values set = Current();
  // Zero means unset: with timeout 0 and writeBuffer 0 both calls are skipped, and the socket
  // keeps its own values. The setters' results are ignored.
  if (set.timeout.count() > 0) socket->SetTimeout(set.timeout);
  if (set.writeBuffer > 0) socket->SetWriteBuffer(set.writeBuffer);
  if (set.maxStringLength > 0) socket->SetMaxStringLength(set.maxStringLength);
  if (set.keepAlive) {
    socket->SetKeepAlive(true, set.keepAliveIdle, set.keepAliveInterval);
  }
  if (set.receiveBuffer > 0) socket->SetReceiveBufferSize(set.receiveBuffer);
  if (set.sendBuffer > 0) socket->SetSendBufferSize(set.sendBuffer);
  return socket;
}

}  // namespace net
}  // namespace qz
