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

// A one-text target taken apart: "host:service", split at the first colon,
// or "[host]:service", so that an IPv6 address can carry a port.
struct TargetParts {
  // False for a text without a port ("name", "[::1]"): the caller keeps
  // its previous target.
  bool hasPort = false;
  std::string host;
  std::string service;
  // Why the text is malformed, as a whole message ("port: ...",
  // "address: ..."); empty when it is not.
  std::string problem;
};

TargetParts SplitTarget(const std::string& text);

// How messages name a target: "host:service", with an IPv6 address in
// brackets ("[::1]:80") so that its colons do not hide the port; "(no
// target)" before any was set.
std::string TargetText(const std::string& host, const std::string& service);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_PORT_TEXT_HPP
