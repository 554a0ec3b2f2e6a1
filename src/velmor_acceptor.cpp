#include <velmor/velmor.hpp>

#include <utility>

#include "acceptor_impl.hpp"
#include "shared_impl.hpp"

namespace qz {
namespace net {

VELMORAcceptor::VELMORAcceptor() : impl(new AcceptorImpl) {}

VELMORAcceptor::VELMORAcceptor(const VELMORAcceptor& other)
    : impl(ShareImpl(other.impl)) {}

VELMORAcceptor& VELMORAcceptor::operator=(const VELMORAcceptor& other) {
  ReplaceImpl(impl, other.impl);
  return *this;
}

VELMORAcceptor::~VELMORAcceptor() { ReleaseImpl(impl); }

QZSockError VELMORAcceptor::OnCreate(unsigned short port) noexcept {
  return impl->OnCreate(port);
}

QZSockError VELMORAcceptor::OnCreate(const char* address,
                                     unsigned short port) noexcept {
  return impl->OnCreate(address, port);
}

unsigned short VELMORAcceptor::Port() const noexcept {
  return impl->core->Port();
}

QZSockError VELMORAcceptor::SetTimeout(
    std::chrono::milliseconds timeout) noexcept {
  impl->core->SetTimeout(timeout);
  return QZSockOk;
}

QZSockError VELMORAcceptor::OnDestroy() noexcept {
  impl->core->OnDestroy();
  return QZSockOk;
}

VELMORSocket* VELMORAcceptor::Listen() { return impl->core->Listen(); }

std::future<VELMORSocket*> VELMORAcceptor::ListenAsync() {
  return impl->core->ListenAsync();
}

QZSockError VELMORAcceptor::ListenAsync(SocketCallback callback) noexcept {
  impl->core->ListenAsync(std::move(callback));
  return QZSockOk;
}

}  // namespace net
}  // namespace qz
