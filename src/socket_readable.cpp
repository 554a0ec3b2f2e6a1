#include <velmor/velmor.hpp>

// The interface has no data: its special members exist only so that the
// library exports them.

namespace qz {
namespace net {

SocketReadable::SocketReadable() = default;
SocketReadable::SocketReadable(const SocketReadable&) = default;
SocketReadable::SocketReadable(SocketReadable&&) noexcept = default;
SocketReadable& SocketReadable::operator=(const SocketReadable&) = default;
SocketReadable& SocketReadable::operator=(SocketReadable&&) noexcept = default;

}  // namespace net
}  // namespace qz
