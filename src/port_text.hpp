#ifndef VELMOR_SRC_PORT_TEXT_HPP
#define VELMOR_SRC_PORT_TEXT_HPP

#include <string>

namespace qz {
namespace net {

// Checks the service half of a "host:service" target before the resolver
// sees it: the resolver would wrap a number above 65535 ("99999" connects
// to port 34463). Returns an empty text when `service` is acceptable (a
// decimal 0-65535, or a service name such as "http" that starts with a
// letter), otherwise why it is not.
std::string PortTextProblem(const std::string& service);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_PORT_TEXT_HPP
