// A peer process killed with SIGKILL in the middle of a string: the read
// fails keeping what arrived, the socket still reports the end of the
// stream cleanly, and nothing leaks.
// velmor-test-labels: threads
// velmor-linux-only: spawns a Python peer with posix_spawn and kills it with
// SIGKILL

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fault_support.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using namespace velmor_test;
using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORAcceptor;
using qz::net::VELMORSocket;
using std::chrono::milliseconds;

// A Python peer: connects, announces 1 MiB, sends 300000 bytes of 'k', says
// "sent" on its standard output and waits to be killed.
class KilledPeer {
 public:
  static constexpr std::size_t kSent = 300000;
  static constexpr std::uint64_t kAnnounced = 1 << 20;

  explicit KilledPeer(std::uint16_t port) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script =
        "import socket, struct, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', " +
        std::to_string(port) +
        "))\n"
        "s.sendall(struct.pack('>Q', " +
        std::to_string(kAnnounced) + ") + b'k' * " + std::to_string(kSent) +
        ")\n"
        "print('sent', flush=True)\n"
        "time.sleep(60)\n";
    const char* argv[] = {"python3", "-c", script.c_str(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "python3", &actions, nullptr,
                           const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    output_.Reset(out[0]);
  }

  ~KilledPeer() { Kill(); }

  // True once the peer has handed all its bytes to its socket.
  bool WaitUntilSent() {
    pollfd ready{output_.get(), POLLIN, 0};
    char line[8] = {};
    return poll(&ready, 1,
                static_cast<int>(milliseconds(kFaultBound).count())) == 1 &&
           read(output_.get(), line, sizeof line - 1) > 0 &&
           std::strncmp(line, "sent", 4) == 0;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  Fd output_;
};

enum class KilledRead { kStringValue, kStringOut, kBytes };

void PrintTo(KilledRead read, std::ostream* os) {
  *os << static_cast<int>(read);
}

class PeerKilledMidString : public ::testing::TestWithParam<KilledRead> {};

TEST_P(PeerKilledMidString, ReadFailsKeepingWhatArrived) {
  const Holdings before;
  {
    VELMORAcceptor acceptor;
    const std::uint16_t port = FreePort();
    ASSERT_FALSE(acceptor.OnCreate(port) != QZSockOk);
    auto accepted = acceptor.ListenAsync();
    KilledPeer peer(port);
    std::unique_ptr<VELMORSocket> sock(Await(accepted, "accept"));

    std::string received;
    auto reading = std::async(std::launch::async, [&]() -> QZSockError {
      switch (GetParam()) {
        case KilledRead::kStringValue:
          received = sock->ReadString();
          return QZSockError(QZSockAsioError, "(value form: no result)");
        case KilledRead::kStringOut:
          return sock->ReadString(received);
        case KilledRead::kBytes:
          received.assign(KilledPeer::kAnnounced + 8, '\0');
          return sock->Read(received.data(), received.size());
      }
      return QZSockOk;
    });
    const bool sent = peer.WaitUntilSent();
    peer.Kill();  // before any ASSERT: the read ends only with the peer
    ASSERT_TRUE(sent);
    const QZSockError res = Await(reading, "read from a killed peer");
    std::printf("fault injected: peer killed with SIGKILL mid-string -> %s\n",
                res.what());

    EXPECT_TRUE(res == QZSockAsioError) << res.what();
    const std::size_t prefix = GetParam() == KilledRead::kBytes ? 8 : 0;
    ASSERT_GE(received.size(), prefix + KilledPeer::kSent);
    EXPECT_EQ(received.find_first_not_of('k', prefix),
              prefix + KilledPeer::kSent);
    EXPECT_TRUE(AllNul(received, prefix + KilledPeer::kSent));
    if (GetParam() != KilledRead::kBytes) {
      // Never more memory than twice what the peer really sent.
      EXPECT_LE(received.size(), 2 * KilledPeer::kSent);
    }
    // The failure is the stream's, not the object's: the socket still
    // reports the end of the stream cleanly.
    std::int32_t value = 0;
    EXPECT_TRUE(sock->ReadInt32(value) == QZSockAsioError);
  }
  before.ExpectReleased();
}

std::string KilledReadName(const ::testing::TestParamInfo<KilledRead>& info) {
  switch (info.param) {
    case KilledRead::kStringValue:
      return "ReadString";
    case KilledRead::kStringOut:
      return "ReadStringOut";
    case KilledRead::kBytes:
      return "Read";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Reads, PeerKilledMidString,
                         ::testing::Values(KilledRead::kStringValue,
                                           KilledRead::kStringOut,
                                           KilledRead::kBytes),
                         KilledReadName);

}  // namespace
