// A peer's urgent (out-of-band) byte. velmor reads no urgent data: the system
// keeps that byte out of the stream, so the bytes around it arrive intact,
// and a call that waits while the byte stays unread still sleeps. On Windows
// select() reports an unread urgent byte in its exception set for as long as
// it is there, and recv() never takes it: a read or write that watched that
// set would wake at once, find nothing, and spin until its time-out. Wine
// and Linux report the byte only once (Linux drops it as soon as a read
// passes it), so there these tests guard the stream and the waits, not the
// spin itself.

#if defined(_WIN32)
#include <winsock2.h>  // before windows.h, which would bring in winsock.h

#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "raw_peer_fixture.hpp"

using namespace velmor_test;
using namespace std::chrono_literals;
using qz::net::QZSockError;
using qz::net::QZSockReason;

namespace {

// The CPU time this process has used, user and system together.
double ProcessCpuSeconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto seconds = [](const FILETIME& time) {
    return static_cast<double>(
               static_cast<unsigned long long>(time.dwHighDateTime) << 32 |
               time.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) +
           static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

// A waiting call of one second may use a small part of it; a call that
// spins uses all of it.
constexpr auto kWait = 1000ms;
constexpr double kMostCpuSecondsForTheWait = 0.5;

class UrgentByte : public RawPeerTest {
 protected:
  void PeerSendsUrgent(char byte) {
    ASSERT_EQ(::send(peer(), &byte, 1, MSG_OOB), 1);
  }
};

// Half a value, then the urgent byte: the read takes the half and waits for
// the rest beside the unread urgent byte.
TEST_F(UrgentByte, AReadWaitsBesideItAndTheStreamGoesOnIntact) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kWait)));
  SendAll(peer(), Bytes{0x61, 0x62});
  PeerSendsUrgent('!');
  const double cpuBefore = ProcessCpuSeconds();
  std::uint32_t value = 0;
  const QZSockError result = sock().ReadUInt32(value);
  EXPECT_EQ(result.Reason(), QZSockReason::TimedOut) << result.what();
  EXPECT_LT(ProcessCpuSeconds() - cpuBefore, kMostCpuSecondsForTheWait);

  SendAll(peer(), Bytes{0x63, 0x64});
  ASSERT_TRUE(Succeeded(sock().ReadUInt32(value)));
  EXPECT_EQ(value, 0x61626364u);  // the urgent byte is not among them
}

TEST_F(UrgentByte, AWriteWaitingBesideItSleepsUntilItsTimeOut) {
  ASSERT_TRUE(Succeeded(sock().SetTimeout(kWait)));
  PeerSendsUrgent('!');
  // More than the two sides' buffers hold, with a peer that reads nothing.
  const std::vector<char> bulk(64u << 20, 'x');
  const double cpuBefore = ProcessCpuSeconds();
  const QZSockError result = sock().Write(bulk.data(), bulk.size());
  EXPECT_EQ(result.Reason(), QZSockReason::TimedOut) << result.what();
  EXPECT_LT(ProcessCpuSeconds() - cpuBefore, kMostCpuSecondsForTheWait);
}

}  // namespace
