// Floating-point and boolean values against Java's DataInputStream and
// DataOutputStream (tests/java/DataStreamPeer.java, compiled with javac when
// the test runs): Java decodes velmor's bytes to the same bits, and velmor
// decodes what Java writes.
// velmor-linux-only: spawns the build machine's JDK as its peer

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;

std::string SourceDir() {
  const std::string file = __FILE__;
  return file.substr(0, file.find_last_of('/'));
}

bool OnPath(const char* program) {
  const std::string command =
      std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The Java peer as a child process; its first output line is its port.
class JavaPeer {
 public:
  JavaPeer() = default;
  JavaPeer(const JavaPeer&) = delete;
  JavaPeer& operator=(const JavaPeer&) = delete;
  ~JavaPeer() {
    if (pid_ > 0) {
      if (!WaitFor([this] { return Reaped(); }, std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (output_ >= 0) close(output_);
  }

  // Compiles the peer into `classes` and starts it; false with `error` set
  // when either step fails.
  bool Start(const std::string& classes, std::string& error) {
    const std::string compile = "javac -d '" + classes + "' '" + SourceDir() +
                                "/java/DataStreamPeer.java'";
    if (std::system(compile.c_str()) != 0) {
      error = "javac failed: " + compile;
      return false;
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
      error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    const char* argv[] = {"java", "-cp", classes.c_str(), "DataStreamPeer",
                          nullptr};
    const int spawned = posix_spawnp(&pid_, "java", &actions, nullptr,
                                     const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    output_ = pipeEnds[0];
    if (spawned != 0) {
      pid_ = -1;
      error = "cannot start java";
      return false;
    }
    return true;
  }

  // The port line, or 0 when none came within `timeout`.
  unsigned short ReadPort(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{output_, POLLIN, 0};
      if (left.count() <= 0 ||
          poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return 0;
      }
      char chunk[64];
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return 0;
      line.append(chunk, static_cast<std::size_t>(got));
    }
    return static_cast<unsigned short>(std::strtoul(line.c_str(), nullptr, 10));
  }

  bool Reaped() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exitStatus_ = status;
    pid_ = -1;
    return true;
  }

  // True once the peer has ended with status 0 (waits up to `timeout`).
  bool EndedCleanly(std::chrono::milliseconds timeout) {
    if (pid_ > 0 && !WaitFor([this] { return Reaped(); }, timeout)) {
      return false;
    }
    return WIFEXITED(exitStatus_) && WEXITSTATUS(exitStatus_) == 0;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int exitStatus_ = -1;
};

template <typename T, typename Bits>
Bits BitsOf(T value) {
  Bits bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

template <typename T, typename Bits>
T FromBits(Bits bits) {
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

class JavaDataStreams : public testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("javac") || !OnPath("java")) {
      GTEST_SKIP() << "no JDK on this machine (javac and java are needed; "
                      "on Debian 12: apt-get install openjdk-17-jdk-headless)";
    }
    char pattern[] = "/tmp/velmor-java-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    classes = pattern;
    std::string error;
    ASSERT_TRUE(peer.Start(classes, error)) << error;
    // A cold JVM and javac take seconds on a loaded machine.
    const unsigned short port = peer.ReadPort(std::chrono::seconds(60));
    ASSERT_NE(port, 0) << "the Java peer did not report its port";
    connector.OnCreate("127.0.0.1", port);
    sock.reset(connector.Connect());
    ASSERT_TRUE(sock) << "cannot connect to the Java peer";
    // A peer that stops answering fails the reads instead of hanging them.
    ASSERT_FALSE(sock->SetTimeout(std::chrono::seconds(30)) != QZSockOk);
  }
  void TearDown() override {
    sock.reset();
    if (!classes.empty()) {
      std::system(("rm -rf '" + classes + "'").c_str());
    }
  }

  std::string classes;
  JavaPeer peer;
  VELMORConnector connector;
  SocketPtr sock;
};

TEST_F(JavaDataStreams, EachSideDecodesTheOthersFloatsDoublesAndBools) {
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  const std::vector<float> floats = {1.0f,
                                     -2.5f,
                                     0.0f,
                                     -0.0f,
                                     F::infinity(),
                                     -F::infinity(),
                                     F::quiet_NaN(),
                                     FromBits<float>(std::uint32_t{0xffc00123}),
                                     F::denorm_min(),
                                     FromBits<float>(std::uint32_t{0x007fffff}),
                                     F::max(),
                                     F::lowest(),
                                     3.14159274f};
  const std::vector<double> doubles = {
      1.0,
      -2.5,
      0.0,
      -0.0,
      D::infinity(),
      -D::infinity(),
      D::quiet_NaN(),
      FromBits<double>(std::uint64_t{0xfff8000000000123}),
      D::denorm_min(),
      D::max(),
      D::lowest(),
      0.1,
      3.141592653589793};
  const std::vector<bool> bools = {true, false};
  // Bytes that are not 1 or 0 still read as true in Java, as in velmor.
  const std::vector<std::uint8_t> rawBools = {0x02, 0x80, 0xff};

  const auto count =
      floats.size() + doubles.size() + bools.size() + rawBools.size();
  ASSERT_FALSE(sock->WriteInt32(static_cast<std::int32_t>(count)) != QZSockOk);
  for (float value : floats) {
    ASSERT_FALSE(sock->WriteUInt8('f') != QZSockOk);
    ASSERT_FALSE(sock->WriteFloat(value) != QZSockOk);
  }
  for (double value : doubles) {
    ASSERT_FALSE(sock->WriteUInt8('d') != QZSockOk);
    ASSERT_FALSE(sock->WriteDouble(value) != QZSockOk);
  }
  for (bool value : bools) {
    ASSERT_FALSE(sock->WriteUInt8('b') != QZSockOk);
    ASSERT_FALSE(sock->WriteBool(value) != QZSockOk);
  }
  for (std::uint8_t byte : rawBools) {
    ASSERT_FALSE(sock->WriteUInt8('b') != QZSockOk);
    ASSERT_FALSE(sock->WriteUInt8(byte) != QZSockOk);
  }

  for (float value : floats) {
    SCOPED_TRACE(value);
    std::uint32_t javaBits = 0;
    ASSERT_FALSE(sock->ReadUInt32(javaBits) != QZSockOk);
    EXPECT_EQ(javaBits, (BitsOf<float, std::uint32_t>(value)));
    float echoed = 0;
    ASSERT_FALSE(sock->ReadFloat(echoed) != QZSockOk);
    if (std::isnan(value)) {
      // readFloat keeps a NaN's sign and payload (floatToRawIntBits above);
      // writeFloat sends the one canonical NaN.
      EXPECT_EQ((BitsOf<float, std::uint32_t>(echoed)), 0x7fc00000u);
    } else {
      EXPECT_EQ((BitsOf<float, std::uint32_t>(echoed)),
                (BitsOf<float, std::uint32_t>(value)));
    }
  }
  for (double value : doubles) {
    SCOPED_TRACE(value);
    std::uint64_t javaBits = 0;
    ASSERT_FALSE(sock->ReadUInt64(javaBits) != QZSockOk);
    EXPECT_EQ(javaBits, (BitsOf<double, std::uint64_t>(value)));
    double echoed = 0;
    ASSERT_FALSE(sock->ReadDouble(echoed) != QZSockOk);
    if (std::isnan(value)) {
      EXPECT_EQ((BitsOf<double, std::uint64_t>(echoed)),
                0x7ff8000000000000u);  // writeDouble's canonical NaN
    } else {
      EXPECT_EQ((BitsOf<double, std::uint64_t>(echoed)),
                (BitsOf<double, std::uint64_t>(value)));
    }
  }
  for (std::size_t i = 0; i < bools.size() + rawBools.size(); ++i) {
    const bool expected = i < bools.size() ? bools[i] : true;
    SCOPED_TRACE(i);
    EXPECT_EQ(sock->ReadUInt8(), expected ? 1 : 0);  // Java's readBoolean
    bool echoed = !expected;
    ASSERT_FALSE(sock->ReadBool(echoed) != QZSockOk);
    EXPECT_EQ(echoed, expected);
  }

  sock.reset();  // the peer's last read sees the end of the stream
  EXPECT_TRUE(peer.EndedCleanly(std::chrono::seconds(30)));
}

// The guide's recipe: Java sends a string as writeLong(length) and the UTF-8
// bytes, and reads one with readLong and readFully. The peer decodes each
// string velmor sends, counts its code points and sends it back.
TEST_F(JavaDataStreams, StringsTravelBothWaysByTheGuidesRecipe) {
  const std::vector<std::string> texts = {
      "",
      "abc",
      std::string("a\0b", 3),  // writeUTF would send c0 80
      "gr\xc3\xbc\xc3\x9f"
      "e",                                    // two-byte characters
      "\xe2\x82\xac \xf0\x9f\x98\x80",        // the euro sign and an emoji
      std::string(100000, 'x') + "\xc3\xa9",  // beyond any one buffer
  };
  ASSERT_TRUE(
      Succeeded(sock->WriteInt32(static_cast<std::int32_t>(texts.size()))));
  for (const std::string& text : texts) {
    ASSERT_TRUE(Succeeded(sock->WriteUInt8('s')));
    ASSERT_TRUE(Succeeded(sock->WriteString(text)));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    std::int32_t codePoints = -1;
    ASSERT_TRUE(Succeeded(sock->ReadInt32(codePoints)));
    std::int32_t expected = 0;
    for (const char byte : text) {
      if ((static_cast<unsigned char>(byte) & 0xc0) != 0x80) ++expected;
    }
    EXPECT_EQ(codePoints, expected);
    std::string echoed;
    ASSERT_TRUE(Succeeded(sock->ReadString(echoed)));
    EXPECT_EQ(echoed, text);
  }
  sock.reset();
  EXPECT_TRUE(peer.EndedCleanly(std::chrono::seconds(30)));
}

}  // namespace
