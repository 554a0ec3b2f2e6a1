#include <velmor/velmor.hpp>

// The interface has no data: its special members exist only so that the
// library exports them.

namespace qz {
namespace net {

SocketWritable::SocketWritable() = default;
SocketWritable::SocketWritable(const SocketWritable&) = default;
SocketWritable::SocketWritable(SocketWritable&&) noexcept = default;
SocketWritable& SocketWritable::operator=(const SocketWritable&) = default;
SocketWritable& SocketWritable::operator=(SocketWritable&&) noexcept = default;

}  // namespace net
}  // namespace qz
