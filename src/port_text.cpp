/*
 * Checks and splits targets given as one text. SplitTarget takes a host and a service apart, using
 * SplitBracketed for the "[host]" form. It then runs PortTextProblem on the service, so a bad port
 * comes back with a "port: " prefix. TargetText goes the other way, putting brackets around any
 * host that holds a colon.
 */
#include "port_text.hpp"

#include <cctype>

namespace qz {
namespace net {

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)); }

}  // namespace

std::string PortTextProblem(const std::string& service) {
  const std::string quoted = "\"" + service + "\"";
  if (service.empty()) return "the port is empty";
  // Service names (/etc/services) start with a letter; anything else that
  // is not all digits ("-1", "1e3", "80x", " 80") is a malformed number.
  if (IsLetter(service.front())) return {};
  unsigned long value = 0;
  for (const char c : service) {
    if (!IsDigit(c)) return "the port " + quoted + " is not a number";
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Stopping once past 65535 keeps a long digit string from overflowing `value`; "99999x" is
    // therefore reported as above 65535, not as not a number.
    if (value > 65535) break;
  }
  if (value > 65535) return "the port " + quoted + " is above 65535";
  return {};
}

namespace {

// "[host]" or "[host]:service"; anything else after the bracket is
// malformed rather than silently ignored.
TargetParts SplitBracketed(const std::string& text,
                           std::string::size_type closing) {
  TargetParts parts;
  // The host leaves out both brackets: for "[::1]:80", closing is 4 and host is "::1".
  parts.host = text.substr(1, closing - 1);
  if (closing + 1 == text.size()) return parts;
  if (text[closing + 1] != ':') {
    parts.hasPort = true;
    parts.problem = "port: \"" + text.substr(closing + 1) +
                    "\" follows the address; expected \":port\"";
    return parts;
  }
  parts.hasPort = true;
  // This gives "80" in that example, while "[::1]:" leaves it empty, which PortTextProblem
  // rejects.
  parts.service = text.substr(closing + 2);
  return parts;
}

}  // namespace

TargetParts SplitTarget(const std::string& text) {
  TargetParts parts;
  if (!text.empty() && text.front() == '[') {
    const std::string::size_type closing = text.find(']');
    if (closing != std::string::npos) {
      parts = SplitBracketed(text, closing);
    } else {
      parts.hasPort = true;
      parts.problem = "address: \"" + text + "\" lacks its closing \"]\"";
    }
  } else {
    // Without brackets the split is at the first colon, so "::1:80" gives an empty host and the
    // service ":1:80", which fails as not a number.
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos) return parts;
    parts.hasPort = true;
    parts.host = text.substr(0, colon);
    parts.service = text.substr(colon + 1);
  }
  // Only a text that named a port and is not already malformed has its service checked, so a
  // missing "]" reports the address problem alone.
  if (parts.hasPort && parts.problem.empty()) {
    const std::string portProblem = PortTextProblem(parts.service);
    if (!portProblem.empty()) parts.problem = "port: " + portProblem;
  }
  return parts;
}

std::string TargetText(const std::string& host, const std::string& service) {
  if (host.empty() && service.empty()) return "(no target)";
  // A colon in the host marks an IPv6 address, which gets brackets so that the port stays
  // readable.
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + service;
  }
  return host + ":" + service;
}

}  // namespace net
}  // namespace qz
