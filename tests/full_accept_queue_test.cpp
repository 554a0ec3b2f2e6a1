// Connects that stay pending because the target's accept queue is full (the
// Linux kernel then drops the SYN and the connect waits; Windows refuses at
// once): OnDestroy and destruction drop them without a callback, release
// the callbacks and leave no descriptor or thread behind.
// velmor-test-labels: threads
// velmor-linux-only: a full accept queue that drops connection attempts

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

struct TeardownCase {
  const char* name;
  bool callOnDestroy;
};

void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.name; }

class PendingConnects : public testing::TestWithParam<TeardownCase> {
 protected:
  void SetUp() override {
    // A sanitizer may start a thread of its own with the first thread the
    // process makes: let that happen before counting.
    std::thread([] {}).join();
    descriptors = OpenDescriptors();
    threads = Threads();
  }

  std::size_t descriptors = 0;
  std::size_t threads = 0;
};

TEST_P(PendingConnects, AreDroppedAndEverythingReleased) {
  CallbackLog log;
  std::atomic<int> calls{0};
  {
    StalledListener full;
    ASSERT_TRUE(full.stalled()) << "the system let no accept queue fill";
    auto connector = std::make_unique<VELMORConnector>();
    ASSERT_FALSE(connector->OnCreate("127.0.0.1", full.port()) != QZSockOk);
    for (int slot = 0; slot < 4; ++slot) {
      EXPECT_FALSE(connector->ConnectAsync(log.Make(slot)) != QZSockOk);
    }
    connector->ConnectAsync([&](VELMORSocket* sock, QZSockError) {
      delete sock;
      ++calls;
    });
    if (GetParam().callOnDestroy) {
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_FALSE(WithinTimeout("OnDestroy", [&] {
                       return connector->OnDestroy();
                     }) != QZSockOk);
      }
      EXPECT_EQ(log.Count(), 0u);
    }
    WithinTimeout("~VELMORConnector", [&] { connector.reset(); });
  }
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(log.CallbacksHeld()) << "pending callbacks were not released";
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors
      << " before";
  EXPECT_TRUE(WaitFor([&] { return Threads() <= threads; }))
      << Threads() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PendingConnects,
    testing::Values(TeardownCase{"OnDestroyThenDestroy", true},
                    TeardownCase{"DestroyOnly", false}),
    [](const testing::TestParamInfo<TeardownCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
