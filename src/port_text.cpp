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
    if (value > 65535) break;
  }
  if (value > 65535) return "the port " + quoted + " is above 65535";
  return {};
}

}  // namespace net
}  // namespace qz
