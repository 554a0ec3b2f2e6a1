// An echo server: every string that a client sends comes straight back.
//
// It accepts with the callback form of ListenAsync. The callback re-arms
// the accept for the next client and hands the connection to a thread of
// its own, because callbacks run on the acceptor's event-loop thread and a
// long-running callback would hold up every later accept.
//
//   echo_server PORT [CLIENTS]
//
// Serves CLIENTS connections (default 1), each until its client closes, then
// exits. Exit status: 0 when every client was served, 1 on any failure, 2 on
// a bad command line, 3 when the clients did not finish within 30 seconds.

#include <velmor/velmor.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example_support.hpp"

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;

namespace {

class EchoServer {
 public:
  explicit EchoServer(int clients) : clientsToServe(clients) {}

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Sessions end when their clients close; their sockets are released on
  // their threads, before the acceptor goes with this object.
  ~EchoServer() {
    acceptor.OnDestroy();  // no callback runs after this
    for (std::thread& session : sessions) session.join();
  }

  QZSockError Start(std::uint16_t port) {
    QZSockError err = acceptor.OnCreate(port);
    if (err == QZSockOk) AcceptNext();
    return err;
  }

  // Waits until every client has been served or an accept has failed;
  // true for the former.
  bool WaitUntilServed() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] {
      return acceptFailed || clientsServed == clientsToServe;
    });
    return !acceptFailed;
  }

 private:
  void AcceptNext() {
    acceptor.ListenAsync(
        [this](VELMORSocket* sock, QZSockError err) { OnAccept(sock, err); });
  }

  // Runs on the acceptor's event-loop thread.
  void OnAccept(VELMORSocket* accepted, QZSockError err) {
    if (err != QZSockOk) {
      std::cerr << "echo server: accept failed: " << err.what() << std::endl;
      std::lock_guard<std::mutex> lock(mutex);
      acceptFailed = true;
      changed.notify_all();
      return;
    }
    std::unique_ptr<VELMORSocket> sock(accepted);  // ours from here on
    bool acceptMore = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      acceptMore = ++clientsAccepted < clientsToServe;
      sessions.emplace_back(&EchoServer::Serve, this, std::move(sock));
    }
    if (acceptMore) AcceptNext();
  }

  void Serve(std::unique_ptr<VELMORSocket> sock) {
    std::string text;
    // Ends with a failed read once the client has closed its side.
    while (sock->ReadString(text) == QZSockOk) {
      std::cout << "echo server: echoes \"" << text << "\"" << std::endl;
      if (sock->WriteString(text) != QZSockOk) break;
    }
    sock.reset();
    std::lock_guard<std::mutex> lock(mutex);
    ++clientsServed;
    changed.notify_all();
  }

  qz::net::VELMORAcceptor acceptor;  // first: outlives every socket
  const int clientsToServe;
  std::mutex mutex;
  std::condition_variable changed;
  int clientsAccepted = 0;
  int clientsServed = 0;
  bool acceptFailed = false;
  std::vector<std::thread> sessions;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  int clients = 1;
  if (argc == 3) clients = std::atoi(argv[2]);
  if (argc < 2 || argc > 3 || !example::ParsePort(argv[1], port) ||
      clients < 1) {
    std::cerr << "usage: echo_server PORT [CLIENTS]" << std::endl;
    return 2;
  }
  example::Watchdog watchdog(example::kTimeLimit);

  EchoServer server(clients);
  QZSockError err = server.Start(port);
  if (err != QZSockOk) {
    std::cerr << "echo server: cannot listen: " << err.what() << std::endl;
    return 1;
  }
  std::cout << "echo server: listening on port " << port << std::endl;
  if (!server.WaitUntilServed()) return 1;
  std::cout << "echo server: served " << clients << " client(s)" << std::endl;
  return 0;
}
