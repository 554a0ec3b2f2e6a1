#ifndef VELMOR_SRC_ACCEPTOR_IMPL_HPP
#define VELMOR_SRC_ACCEPTOR_IMPL_HPP

#include <velmor/velmor.hpp>

#include <atomic>
#include <memory>

#include "acceptor_core.hpp"

namespace qz {
namespace net {

// What the copies of one VELMORAcceptor share. The last copy to go closes
// the acceptor (OnDestroy, then the listener); calls that still run keep
// the core alive but are woken and let go of it promptly.
class AcceptorImpl {
 public:
  AcceptorImpl() : core(AcceptorCore::Make()) {}
  AcceptorImpl(const AcceptorImpl&) = delete;
  AcceptorImpl& operator=(const AcceptorImpl&) = delete;
  ~AcceptorImpl() { core->Release(); }

  QZSockError OnCreate(unsigned short port) noexcept;
  // A numeric address, or a name: the first address the resolver gives.
  QZSockError OnCreate(const char* address, unsigned short port) noexcept;
  void SetBacklog(int length) noexcept { backlog.store(length); }

  const std::shared_ptr<AcceptorCore> core;
  // Facades that share this object; the last one deletes it.
  std::atomic<int> owners{1};

 private:
  QZSockError Listen(const boost::asio::ip::tcp::endpoint& endpoint) noexcept;

  std::atomic<int> backlog{0};  // for the next OnCreate; 0: the maximum
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ACCEPTOR_IMPL_HPP
