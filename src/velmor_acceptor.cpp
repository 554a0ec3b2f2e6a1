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

unsigned short VELMORAcceptor::Port() const noexcept { return impl->Port(); }

QZSockError VELMORAcceptor::SetTimeout(
    std::chrono::milliseconds timeout) noexcept {
  return impl->SetTimeout(timeout);
}

QZSockError VELMORAcceptor::OnDestroy() noexcept { return impl->OnDestroy(); }

VELMORSocket* VELMORAcceptor::Listen() { return impl->Listen(); }

std::future<VELMORSocket*> VELMORAcceptor::ListenAsync() {
  return impl->ListenAsync();
}

QZSockError VELMORAcceptor::ListenAsync(SocketCallback callback) noexcept {
  return impl->ListenAsync(std::move(callback));
}

}  // namespace net
}  // namespace qz
