#include <velmor/velmor.hpp>

// The interface has no data: its special members exist only so that the
// library exports them.

namespace qz {
namespace net {

VELMORSocket::VELMORSocket() = default;
VELMORSocket::~VELMORSocket() = default;
VELMORSocket::VELMORSocket(const VELMORSocket&) = default;
VELMORSocket::VELMORSocket(VELMORSocket&&) noexcept = default;
VELMORSocket& VELMORSocket::operator=(const VELMORSocket&) = default;
VELMORSocket& VELMORSocket::operator=(VELMORSocket&&) noexcept = default;

}  // namespace net
}  // namespace qz
