/*
 * Implements the shared test helpers: an owning descriptor wrapper, raw loopback TCP peers with
 * deadline-bounded send and receive loops, a library socket paired with a raw peer, a watchdog
 * thread, and probes of what the process holds. Small wrappers at the top hide the POSIX and
 * Winsock differences, so each loop is written once. Every receive path waits through
 * WaitReadable, which measures the time left against one fixed deadline on each pass. A retry
 * after an interrupted call therefore never extends the total wait.
 */
#include "test_support.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h after winsock2.h, tlhelp32.h after windows.h.
#include <windows.h>

#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

namespace velmor_test {

namespace {

// The same raw peers on POSIX and Winsock. Fd keeps an int: Winsock's socket
// handles fit in one, and INVALID_SOCKET becomes -1.
#if defined(_WIN32)
constexpr int kNoSigPipe = 0;  // Winsock raises no signal
constexpr int kShutdownBoth = SD_BOTH;
int CloseSocket(int fd) { return closesocket(static_cast<SOCKET>(fd)); }
int SocketError() { return WSAGetLastError(); }
bool Interrupted() { return WSAGetLastError() == WSAEINTR; }
int PollOne(int fd, short events, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
  return WSAPoll(&p, 1, timeout_ms);
}
#else
// With MSG_NOSIGNAL, sending to a closed peer fails with an error instead of raising SIGPIPE, so
// SendAll's assertion can report it.
constexpr int kNoSigPipe = MSG_NOSIGNAL;
constexpr int kShutdownBoth = SHUT_RDWR;
int CloseSocket(int fd) { return close(fd); }
int SocketError() { return errno; }
// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
bool Interrupted() { return errno == EINTR; }
int PollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, timeout_ms);
}
#endif

// A new TCP socket. On Windows the helpers start Winsock themselves, so the
// raw peers never rely on the library having done it.
int NewTcpSocket() {
#if defined(_WIN32)
  // The static local runs WSAStartup once per process and caches the result, so after a failed
  // start every later call returns -1 without retrying.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
#endif
  return static_cast<int>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // If getsockname fails, addr stays zeroed and the port read back is 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits until `fd` is readable; false on timeout.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The cast truncates, so 0.7 ms left becomes 0 and the wait ends as a timeout rather than
    // polling with a zero timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = PollOne(fd, POLLIN, static_cast<int>(left.count()));
    if (ready > 0) return true;
    // A zero result means poll timed out, and the next pass then finds no time left. An
    // interruption retries with the shorter time. Any other error gives up.
    if (ready < 0 && !Interrupted()) return false;
  }
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // On self-move, Release first sets fd_ to -1, so Reset closes nothing and stores the same
  // descriptor back.
  Reset(other.Release());
  return *this;
}

void Fd::Reset(int fd) {
  // Only non-negative descriptors are closed, and Reset() with its default -1 just empties the
  // wrapper.
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = fd;
}

std::uint16_t FreePort() {
  Fd fd(NewTcpSocket());
  sockaddr_in addr = Loopback(0);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The local Fd closes the socket after the port is read, so the caller gets a port that is no
  // longer bound.
  return BoundPort(fd.get());
}

RawListener::RawListener() : fd_(NewTcpSocket()) {
  sockaddr_in addr = Loopback(0);
  EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
  EXPECT_EQ(listen(fd_.get(), SOMAXCONN), 0);
  port_ = BoundPort(fd_.get());
}

Fd RawListener::Accept(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!WaitReadable(fd_.get(), deadline)) {
    ADD_FAILURE() << "no connection within " << timeout.count() << " ms";
    return Fd();
  }
  // WaitReadable has already seen a pending connection, so accept should not block. A failed
  // accept still comes back as an Fd holding -1.
  return Fd(static_cast<int>(accept(fd_.get(), nullptr, nullptr)));
}

Fd RawConnect(std::uint16_t port) {
  Fd fd(NewTcpSocket());
  sockaddr_in addr = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The local Fd closes the unconnected socket on return.
    return Fd();
  }
  int one = 1;
  // TCP_NODELAY sends small writes at once instead of holding them back to coalesce. The
  // setsockopt result is not checked.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY,
             reinterpret_cast<const char*>(&one), sizeof one);
  return fd;
}

void SendAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // send takes an int length, so a 3 GiB buffer goes out in pieces of at most INT_MAX bytes.
    const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    const auto sent =
        send(fd, reinterpret_cast<const char*>(bytes), chunk, kNoSigPipe);
    if (sent < 0 && Interrupted()) continue;
    // A fatal assertion returns only from SendAll. A zero-byte send counts as a failure too.
    ASSERT_GT(sent, 0) << "send failed, error " << SocketError();
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void SendAll(int fd, const Bytes& bytes) {
  SendAll(fd, bytes.data(), bytes.size());
}

// The buffer is sized up front and shrunk to what arrived. If the peer sends 4 of 10 bytes and
// closes, recv returns 0 and 4 bytes come back.
Bytes RecvExactly(int fd, std::size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Bytes bytes(size);
  std::size_t got = 0;
  while (got < size && WaitReadable(fd, deadline)) {
    const int chunk =
        static_cast<int>(std::min<std::size_t>(size - got, INT_MAX));
    const auto n =
        recv(fd, reinterpret_cast<char*>(bytes.data() + got), chunk, 0);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Bytes RecvUntilClosed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Bytes bytes;
  // recv fills this 64 KiB stack buffer on each pass, and its bytes are appended until end of
  // stream, an error or the deadline.
  std::uint8_t chunk[65536];
  while (WaitReadable(fd, deadline)) {
    const auto n = recv(fd, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
    if (n < 0 && Interrupted()) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

void ResetConnection(Fd& fd) {
  // Linger on with zero seconds makes close discard unsent data and send a reset instead of a
  // normal shutdown.
  linger hard{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER,
             reinterpret_cast<const char*>(&hard), sizeof hard);
  fd.Reset();
}

LibraryAndRawPeer::LibraryAndRawPeer() : port(FreePort()) {
  const qz::net::QZSockError created = acceptor.OnCreate(port);
  EXPECT_FALSE(created != qz::net::QZSockOk) << created.what();
  // Accepting starts before the raw connect. After 10 s without an accepted socket, `socket` stays
  // empty, and callers must check it.
  std::future<qz::net::VELMORSocket*> accepted = acceptor.ListenAsync();
  peer = RawConnect(port);
  EXPECT_GE(peer.get(), 0) << "raw connect to port " << port << " failed";
  if (accepted.wait_for(std::chrono::seconds(10)) ==
      std::future_status::ready) {
    socket.reset(accepted.get());
  } else {
    ADD_FAILURE() << "library did not accept within 10 s";
  }
}

// The library socket is released in the body, before the members are destroyed, so it goes before
// the raw peer closes and before the acceptor.
LibraryAndRawPeer::~LibraryAndRawPeer() { socket.reset(); }

std::string Hex(const Bytes& bytes) {
  std::string text;
  char byte[4];
  for (std::uint8_t b : bytes) {
    // Four chars hold " ff" plus the terminator, and only the first byte has no leading space: {0,
    // 1, 255} gives "00 01 ff".
    std::snprintf(byte, sizeof byte, text.empty() ? "%02x" : " %02x", b);
    text += byte;
  }
  return text;
}

Bytes PatternBytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // i*7 cycles through all 256 values, and i/251 shifts the sequence by one every 251 bytes:
    // i=37 gives 3, and i=251 gives 222.
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

PeerWatchdog::PeerWatchdog(int fd, std::chrono::milliseconds timeout)
    : thread_([this, fd, timeout] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The thread starts in the initializer list. The header declares thread_ last, so the
        // mutex, condition and flags already exist when it runs. With the predicate, wait_for
        // returns true only when disarmed.
        if (disarmed_.wait_for(lock, timeout, [this] { return disarm_; })) {
          return;
        }
        fired_ = true;
        // shutdown, not close: the caller still owns the descriptor, and its number cannot be
        // reused while tests hold it.
        shutdown(fd, kShutdownBoth);
      }) {}

PeerWatchdog::~PeerWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the lock before notifying, so a thread that has not yet started
    // waiting still sees it and returns.
    disarm_ = true;
  }
  disarmed_.notify_one();
  thread_.join();
}

#if !defined(_WIN32)
namespace {

std::size_t EntriesIn(const char* directory) {
  std::size_t entries = 0;
  if (DIR* dir = opendir(directory)) {
    while (const dirent* entry = readdir(dir)) {
      // Names starting with '.' are skipped, which excludes "." and "..".
      if (entry->d_name[0] != '.') ++entries;
    }
    closedir(dir);
  }
  return entries;
}

}  // namespace

// Subtracts the descriptor that opendir holds while listing.
std::size_t OpenDescriptors() { return EntriesIn("/proc/self/fd") - 1; }
std::size_t Threads() { return EntriesIn("/proc/self/task"); }

StalledListener::StalledListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr = Loopback(0);
  socklen_t size = sizeof addr;
  EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
  // A backlog of 0 lets only a few connections queue before the system stops answering.
  EXPECT_EQ(listen(fd_.get(), 0), 0);
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);
  // Queue connections until one gets no answer.
  for (int i = 0; i < 8 && !stalled_; ++i) {
    Fd filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), size);
    pollfd answered{filler.get(), POLLOUT, 0};
    // Zero from poll means the non-blocking connect got no answer within 200 ms, so the queue is
    // full. Each filler is kept open to keep it full, for at most 8 tries.
    stalled_ = poll(&answered, 1, 200) == 0;
    fillers_.push_back(std::move(filler));
  }
}

int RunInChild(const std::function<int()>& body,
               std::chrono::milliseconds timeout) {
  // Flushes all stdio streams before fork so buffered output is not written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // Leave without running the parent's exit handlers (GoogleTest's among
    // them): the child only reports through its exit code.
    _exit(body());
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed, errno " << errno;
    return -1;
  }
  int status = 0;
  // WaitFor polls the non-blocking waitpid every millisecond. On timeout the child is killed and
  // then reaped by a blocking waitpid.
  const bool ended = WaitFor(
      [&] { return waitpid(child, &status, WNOHANG) == child; }, timeout);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return status;
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    return "exit code " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  // A status that neither exited nor was killed by a signal is shown as its raw number.
  return "wait status " + std::to_string(status);
}
#endif

#if defined(_WIN32)
std::vector<int> OpenSockets() {
  std::vector<int> sockets;
  // Handle values are multiples of 4, and a test program holds few handles.
  for (int handle = 4; handle < (1 << 16); handle += 4) {
    int type = 0;
    int size = sizeof type;
    if (getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE,
                   reinterpret_cast<char*>(&type), &size) == 0) {
      sockets.push_back(handle);
    }
  }
  return sockets;
}

std::size_t OpenDescriptors() { return OpenSockets().size(); }

std::size_t Threads() {
  // The snapshot lists threads across the system, so entries are filtered by this process's id. A
  // failed snapshot counts as 0.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t threads = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
  }
  CloseHandle(snapshot);
  return threads;
}
#else
std::vector<int> OpenSockets() {
  std::vector<int> sockets;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      struct stat info {};
      const int fd = std::atoi(entry->d_name);
      // The listing directory's own descriptor is skipped, and fstat keeps only sockets.
      if (entry->d_name[0] != '.' && fd != dirfd(dir) &&
          fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
        sockets.push_back(fd);
      }
    }
    closedir(dir);
  }
  return sockets;
}
#endif

}  // namespace velmor_test
