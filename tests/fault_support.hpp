// Helpers for the fault tests: peers that misbehave or vanish, and objects
// torn down under pending work. Each case must end with a clear result, no
// hang and no leak.
#ifndef VELMOR_TESTS_FAULT_SUPPORT_HPP
#define VELMOR_TESTS_FAULT_SUPPORT_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmor_test {

// How long any pending call of a fault test may take.
constexpr std::chrono::seconds kFaultBound(10);

// What the process holds before a test; ExpectReleased() waits until it
// holds no more than that again.
struct Holdings {
  Holdings() {
    // A sanitizer may start a thread of its own with the first thread the
    // process makes: let that happen before counting.
    std::thread([] {}).join();
    descriptors = OpenDescriptors();
    threads = Threads();
  }

  std::size_t descriptors = 0;
  std::size_t threads = 0;

  void ExpectReleased() const {
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptors; }))
        << OpenDescriptors() << " descriptors open, " << descriptors
        << " before";
    EXPECT_TRUE(WaitFor([&] { return Threads() <= threads; }))
        << Threads() << " threads, " << threads << " before";
  }
};

// The result of a call pending on another thread. One that does not finish
// within kFaultBound aborts the test program: it still uses the test's
// objects, so the test cannot go on.
template <typename Result>
Result Await(std::future<Result>& pending, const char* what) {
  if (pending.wait_for(kFaultBound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << kFaultBound.count()
                  << " s";
    std::abort();
  }
  return pending.get();
}

// Whether every character of `text` from `from` on is NUL.
inline bool AllNul(const std::string& text, std::size_t from) {
  return std::all_of(text.begin() + std::min(from, text.size()), text.end(),
                     [](char c) { return c == '\0'; });
}

}  // namespace velmor_test

#endif  // VELMOR_TESTS_FAULT_SUPPORT_HPP
