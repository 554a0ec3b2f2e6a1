// Hostile string lengths under an address-space limit: a peer that
// announces far more than it sends must leave the reader holding kilobytes,
// in both read forms, and a string that really keeps growing must report the
// memory running out. Each case runs in a child under a limit that any
// reservation of the announced length would hit; the child reports through
// its exit code. Without the limit: hostile_length_test.
// velmor-linux-only: fork and setrlimit(RLIMIT_AS)

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostile_cases.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMOR_SANITIZER_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMOR_SANITIZER_SHADOW 1
#endif
#endif

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockTransferError;
using qz::net::VELMORSocket;
using namespace velmor_test;

constexpr rlim_t kAddressSpace = 512ull * 1024 * 1024;
// Room left above what the process maps when a string starts growing: far
// less than the string would reach, more than everything else needs.
constexpr rlim_t kGrowthRoom = 160ull * 1024 * 1024;

enum ChildExit : int {
  kPassed = 0,
  kLimitRefused = 10,
  kNoConnection,
  kThrewBadAlloc,
  kThrewLengthError,
  kThrewOther,
  kDidNotThrow,
  kWrongResult,
  kWrongContent,
  kHoldsTooMuch,
};

std::string Explain(int status) {
  if (!WIFEXITED(status)) return DescribeWaitStatus(status);
  switch (WEXITSTATUS(status)) {
    case kLimitRefused:
      return "setrlimit(RLIMIT_AS) refused";
    case kNoConnection:
      return "no library socket and raw peer";
    case kThrewBadAlloc:
      return "std::bad_alloc: it reserved the length";
    case kThrewLengthError:
      return "std::length_error for a holdable length";
    case kThrewOther:
      return "an unexpected exception";
    case kDidNotThrow:
      return "no std::length_error for an unholdable length";
    case kWrongResult:
      return "wrong result code";
    case kWrongContent:
      return "content is not the 10 bytes, then NULs";
    case kHoldsTooMuch:
      return "string capacity above 1 MiB";
    default:
      return DescribeWaitStatus(status);
  }
}

int CheckHeld(const std::string& got) {
  const bool contentRight = got.size() >= kSent.size() &&
                            got.compare(0, kSent.size(), kSent) == 0 &&
                            std::all_of(got.begin() + kSent.size(), got.end(),
                                        [](char c) { return c == '\0'; });
  if (!contentRight) return kWrongContent;
  return got.capacity() > kHeldBound ? kHoldsTooMuch : kPassed;
}

// Value form: a holdable length ends in the short string; one beyond
// max_size() throws std::length_error before anything is reserved.
int ReadWithValueForm(VELMORSocket& sock, std::uint64_t announced) {
  try {
    const std::string got = sock.ReadString();
    return Holdable(announced) ? CheckHeld(got) : kDidNotThrow;
  } catch (const std::length_error&) {
    return Holdable(announced) ? kThrewLengthError : kPassed;
  } catch (const std::bad_alloc&) {
    return kThrewBadAlloc;
  } catch (...) {
    return kThrewOther;
  }
}

// Out form: never throws. A holdable length fails like any stream that ends
// early; one beyond max_size() is QZSockTransferError.
int ReadWithOutForm(VELMORSocket& sock, std::uint64_t announced) {
  std::string dest;
  try {
    const QZSockError res = sock.ReadString(dest);
    if (!Holdable(announced)) {
      return res != QZSockTransferError ? kWrongResult : kPassed;
    }
    return res != QZSockAsioError ? kWrongResult : CheckHeld(dest);
  } catch (const std::bad_alloc&) {
    return kThrewBadAlloc;
  } catch (...) {
    return kThrewOther;
  }
}

bool LimitAddressSpace(rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

int ReadHostileString(const HostileCase& c) {
  if (!LimitAddressSpace(kAddressSpace)) return kLimitRefused;

  LibraryAndRawPeer pair;
  if (!pair.socket || pair.peer.get() < 0) return kNoConnection;
  Bytes wire = LengthPrefix(c.announced);
  wire.insert(wire.end(), kSent.begin(), kSent.end());
  SendAll(pair.peer.get(), wire);
  pair.peer.Reset();

  return c.form == Form::kValue ? ReadWithValueForm(*pair.socket, c.announced)
                                : ReadWithOutForm(*pair.socket, c.announced);
}

class HostileLength : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileLength, ReaderHoldsOnlyWhatArrivedUnderALimit) {
#if defined(VELMOR_SANITIZER_SHADOW)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under "
                  "RLIMIT_AS; this case runs in the plain build";
#endif
  const HostileCase c = GetParam();
  const int status = RunInChild([&c] { return ReadHostileString(c); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed)
      << Explain(status);
}

INSTANTIATE_TEST_SUITE_P(AnnouncedLengths, HostileLength,
                         testing::ValuesIn(HostileCases()), CaseName);

// Address space mapped by this process now.
rlim_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// A length that could be genuine, with bytes that keep coming, until
// memory runs out while the string grows: the value form lets
// std::bad_alloc through, the out form reports QZSockTransferError and
// throws nothing.
int ReadUntilMemoryRunsOut(VELMORSocket& sock, Form form) {
  std::string dest;
  try {
    if (form == Form::kValue) {
      sock.ReadString();
      return kDidNotThrow;
    }
    return sock.ReadString(dest) != QZSockTransferError ? kWrongResult
                                                        : kPassed;
  } catch (const std::bad_alloc&) {
    return form == Form::kValue ? kPassed : kThrewBadAlloc;
  } catch (...) {
    return kThrewOther;
  }
}

int ReadEndlessString(Form form) {
  LibraryAndRawPeer pair;
  if (!pair.socket || pair.peer.get() < 0) return kNoConnection;
  SendAll(pair.peer.get(), LengthPrefix(std::uint64_t{1} << 40));

  // The sender allocates nothing once started: under the limit that would
  // throw on its thread.
  const Bytes chunk(1024 * 1024, 'z');
  std::thread sender([fd = pair.peer.get(), &chunk] {
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  const int outcome = LimitAddressSpace(AddressSpaceInUse() + kGrowthRoom)
                          ? ReadUntilMemoryRunsOut(*pair.socket, form)
                          : kLimitRefused;
  // Closing with unread data resets the stream, which ends the sender.
  pair.socket->Close();
  sender.join();
  return outcome;
}

class MemoryRunsOut : public testing::TestWithParam<Form> {};

TEST_P(MemoryRunsOut, IsReportedWhileTheStringGrows) {
#if defined(VELMOR_SANITIZER_SHADOW)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under "
                  "RLIMIT_AS; this case runs in the plain build";
#endif
  const Form form = GetParam();
  const int status = RunInChild([form] { return ReadEndlessString(form); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed)
      << Explain(status);
}

INSTANTIATE_TEST_SUITE_P(BothForms, MemoryRunsOut,
                         testing::Values(Form::kValue, Form::kOut),
                         [](const testing::TestParamInfo<Form>& info) {
                           return info.param == Form::kValue ? "ValueForm"
                                                             : "OutForm";
                         });

}  // namespace
