// Writing to a peer that has gone reports QZSockAsioError; the process is
// never ended by SIGPIPE. On POSIX each case runs in a child with SIGPIPE at
// its default action, so a raised signal shows up as the child's death.
// Windows raises no signal: there the case runs in the test program itself
// and checks the result.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#endif

#include <functional>
#include <ostream>
#include <string>

#include "test_support.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;
using namespace velmor_test;

enum ChildExit : int {
  kPassed = 0,
  kNoConnection = 10,
  kKeptSucceeding,
  kWrongResult,
};

std::string Explain(int outcome) {
  switch (outcome) {
    case kPassed:
      return "passed";
    case kNoConnection:
      return "no library socket and raw peer";
    case kKeptSucceeding:
      return "writes kept succeeding after the peer went";
    case kWrongResult:
      return "a failure other than QZSockAsioError";
    default:
      return "outcome " + std::to_string(outcome);
  }
}

struct GoneCase {
  std::string name;
  std::function<void(Fd&)> peerGoes;
  std::function<QZSockError(VELMORSocket&)> write;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

void OrderlyClose(Fd& peer) { peer.Reset(); }

int WriteToGonePeer(const GoneCase& c) {
  LibraryAndRawPeer pair;
  if (!pair.socket || pair.peer.get() < 0) return kNoConnection;
  c.peerGoes(pair.peer);

  // After an orderly close the kernel may still take the first write; the
  // peer's answer to it is a reset, and the next write meets the broken pipe.
  QZSockError res = QZSockOk;
  const bool failed = WaitFor([&] {
    res = c.write(*pair.socket);
    return res != QZSockOk;
  });
  if (!failed) return kKeptSucceeding;
  return res != QZSockAsioError ? kWrongResult : kPassed;
}

class NoSigpipe : public testing::TestWithParam<GoneCase> {};

TEST_P(NoSigpipe, WriteReportsTheFailureAndTheProcessLives) {
  const GoneCase c = GetParam();
#if defined(_WIN32)
  const int outcome = WriteToGonePeer(c);
  EXPECT_EQ(outcome, kPassed) << Explain(outcome);
#else
  const int status = RunInChild([&c] {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    return WriteToGonePeer(c);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed)
      << (WIFEXITED(status) ? Explain(WEXITSTATUS(status))
                            : DescribeWaitStatus(status));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    PeerGone, NoSigpipe,
    testing::Values(GoneCase{"ClosedThenSmallWrites", OrderlyClose,
                             [](VELMORSocket& s) { return s.Write("x", 1); }},
                    GoneCase{
                        "ClosedThenStrings", OrderlyClose,
                        [](VELMORSocket& s) { return s.WriteString("abc"); }},
                    GoneCase{"ClosedThenTypedValues", OrderlyClose,
                             [](VELMORSocket& s) { return s.WriteUInt64(1); }},
                    GoneCase{"ResetThenLargeWrite", ResetConnection,
                             [](VELMORSocket& s) {
                               const Bytes data(4 * 1024 * 1024, 0x42);
                               return s.Write(data.data(), data.size());
                             }}),
    [](const testing::TestParamInfo<GoneCase>& info) {
      return info.param.name;
    });

}  // namespace
