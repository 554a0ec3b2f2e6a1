// velmor_server_epoll: the limit of the many-clients benchmark. One thread,
// one level-triggered epoll set, non-blocking sockets: each readable
// connection gets one recv into its message buffer, every whole message is
// decoded and its reply encoded, and the replies go out in one send.
// Nothing a library could save is left. The frame it shares with the
// driver is in server_control.hpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "message_buffer.hpp"
#include "server_control.hpp"

namespace velmor_bench {
namespace {

struct Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  int fd;
  MessageBuffer in;
  std::vector<char> out;  // replies that a full send buffer left behind
};

class EpollServer {
 public:
  EpollServer() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) Fail("epoll_create1");
    OpenListener();
    Watch(STDIN_FILENO, EPOLLIN, &controlTag_);
  }

  ~EpollServer() {
    for (const auto& c : connections_) {
      if (c) close(c->fd);
    }
    close(listener_);
    close(epoll_);
  }

  unsigned Port() const { return port_; }

  // Runs until standard input ends.
  void Run() {
    std::vector<epoll_event> events(512);
    for (;;) {
      const int count = epoll_wait(epoll_, events.data(),
                                   static_cast<int>(events.size()), -1);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) Fail("epoll_wait");
      for (int i = 0; i < count; ++i) {
        void* what = events[i].data.ptr;
        if (what == &listenerTag_) {
          AcceptAll();
        } else if (what == &controlTag_) {
          if (!control_.ReadAndAnswer()) return;
        } else {
          Serve(*static_cast<Connection*>(what), events[i].events);
        }
      }
    }
  }

 private:
  [[noreturn]] static void Fail(const char* step) {
    ServerFail(std::string(step) + ": " + std::strerror(errno));
  }

  void OpenListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, SOMAXCONN) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) !=
            0) {
      Fail("listen");
    }
    port_ = ntohs(addr.sin_port);
    Watch(listener_, EPOLLIN, &listenerTag_);
  }

  void Watch(int fd, std::uint32_t events, void* what) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = what;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) Fail("epoll_ctl");
  }

  void Change(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  }

  void AcceptAll() {
    for (;;) {
      const int fd =
          accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN) return;
        Fail("accept4");  // out of descriptors: the run is void
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<std::size_t>(fd) >= connections_.size()) {
        connections_.resize(static_cast<std::size_t>(fd) + 1);
      }
      connections_[static_cast<std::size_t>(fd)].reset(new Connection{fd});
      Watch(fd, EPOLLIN, connections_[static_cast<std::size_t>(fd)].get());
    }
  }

  void Serve(Connection& c, std::uint32_t events) {
    if (!c.out.empty() || (events & EPOLLOUT)) {
      if (!SendPending(c)) return Drop(c);
      if (!c.out.empty()) return;
      Change(c, EPOLLIN);
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    const ssize_t got = recv(c.fd, c.in.Space(), c.in.Room(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) return Drop(c);  // end of stream or reset
    c.in.Received(static_cast<std::size_t>(got));
    replies_.clear();
    if (!c.in.ReplyToWhole(replies_)) return Drop(c);
    const std::size_t sent = SendSome(c.fd, replies_.data(), replies_.size());
    if (sent == kFailed) return Drop(c);
    if (sent < replies_.size()) {
      c.out.assign(replies_.begin() + static_cast<long>(sent), replies_.end());
      Change(c, EPOLLOUT);
    }
  }

  static constexpr std::size_t kFailed = ~std::size_t(0);

  // Sends as much of `data` as the socket takes; kFailed when it fails.
  static std::size_t SendSome(int fd, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return kFailed;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Sends what c.out holds, as far as the socket takes it.
  static bool SendPending(Connection& c) {
    const std::size_t sent = SendSome(c.fd, c.out.data(), c.out.size());
    if (sent == kFailed) return false;
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<long>(sent));
    return true;
  }

  void Drop(Connection& c) {
    const int fd = c.fd;
    connections_[static_cast<std::size_t>(fd)].reset();
    close(fd);  // leaves the epoll set with it
  }

  int epoll_;
  int listener_ = -1;
  unsigned port_ = 0;
  char listenerTag_ = 0;
  char controlTag_ = 0;
  ControlInput control_;
  std::vector<char> replies_;  // one connection's replies, before they go
  std::vector<std::unique_ptr<Connection>> connections_;  // by descriptor
};

}  // namespace
}  // namespace velmor_bench

int main() {
  using namespace velmor_bench;
  AllowAllDescriptors("velmor_server_epoll");
  EpollServer server;
  AnnouncePort(server.Port());
  server.Run();
  return 0;
}
