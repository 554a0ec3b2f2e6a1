#ifndef VELMOR_SRC_ACCEPTOR_IMPL_HPP
#define VELMOR_SRC_ACCEPTOR_IMPL_HPP

#include <velmor/velmor.hpp>

#include <atomic>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "event_loop.hpp"

namespace qz {
namespace net {

// What VELMORAcceptor forwards to: a listening IPv4 socket on a private
// event loop. Blocking accepts run on the caller's thread; asynchronous
// ones on the loop's thread, each into a socket of its own.
class AcceptorImpl {
 public:
  AcceptorImpl() = default;
  AcceptorImpl(const AcceptorImpl&) = delete;
  AcceptorImpl& operator=(const AcceptorImpl&) = delete;
  virtual ~AcceptorImpl();

  QZSockError OnCreate(unsigned short port) noexcept;
  QZSockError OnCreate(const char* address, unsigned short port) noexcept;
  unsigned short Port() const noexcept;
  QZSockError SetTimeout(std::chrono::milliseconds timeout) noexcept;
  QZSockError OnDestroy() noexcept;
  VELMORSocket* Listen();
  std::future<VELMORSocket*> ListenAsync();
  QZSockError ListenAsync(SocketCallback callback) noexcept;

  // Facades that share this object; the last one deletes it.
  std::atomic<int> owners{1};

 private:
  void StartAccept(SocketCallback callback);

  // Declared first so that it is destroyed last, after the acceptor and
  // everything else bound to it.
  EventLoop loop;
  boost::asio::ip::tcp::acceptor acceptor{loop.Context()};
  // OnCreate replaces `acceptor` on the caller's thread while the loop
  // thread may be starting an accept on it (a callback re-arming).
  std::mutex acceptorMutex;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ACCEPTOR_IMPL_HPP
