// The cases of the hostile-length tests: a peer announces a string length
// far beyond what it sends (10 bytes), then closes. Shared by the test that
// runs them as they are and the one that runs them under a memory limit.
#ifndef VELMOR_TESTS_HOSTILE_CASES_HPP
#define VELMOR_TESTS_HOSTILE_CASES_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "socket_peer.hpp"
#include "test_support.hpp"

namespace velmor_test {

// What a reader may hold after 10 bytes arrived: its first growth step with
// room to spare, far below anything the announced lengths would need.
constexpr std::size_t kHeldBound = 1024 * 1024;
inline const std::string kSent = "0123456789";

enum class Form { kValue, kOut };

struct HostileCase {
  std::string name;
  std::uint64_t announced;
  Form form;
};

inline void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

inline std::string CaseName(const testing::TestParamInfo<HostileCase>& info) {
  return info.param.name;
}

inline bool Holdable(std::uint64_t announced) {
  return announced <= std::string().max_size();
}

// Lengths a string could hold and lengths beyond max_size(), each read in
// the value form and in the out form.
inline std::vector<HostileCase> HostileCases() {
  const std::uint64_t maxSize = std::string().max_size();
  const std::pair<const char*, std::uint64_t> lengths[] = {
      {"TwoPow40", std::uint64_t{1} << 40},
      {"MaxSize", maxSize},
      {"MaxSizePlus1", maxSize + 1},
      {"TwoPow63", std::uint64_t{1} << 63},
      {"TwoPow64Minus1", std::numeric_limits<std::uint64_t>::max()}};
  std::vector<HostileCase> cases;
  for (const auto& [name, length] : lengths) {
    cases.push_back({std::string(name) + "_ValueForm", length, Form::kValue});
    cases.push_back({std::string(name) + "_OutForm", length, Form::kOut});
  }
  return cases;
}

}  // namespace velmor_test

#endif  // VELMOR_TESTS_HOSTILE_CASES_HPP
