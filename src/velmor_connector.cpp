#include <velmor/velmor.hpp>

#include <utility>

#include "connector_impl.hpp"
#include "shared_impl.hpp"

namespace qz {
namespace net {

VELMORConnector::VELMORConnector() : impl(new ConnectorImpl) {}

VELMORConnector::VELMORConnector(const VELMORConnector& other)
    : impl(ShareImpl(other.impl)) {}

VELMORConnector& VELMORConnector::operator=(const VELMORConnector& other) {
  ReplaceImpl(impl, other.impl);
  return *this;
}

VELMORConnector::~VELMORConnector() { ReleaseImpl(impl); }

QZSockError VELMORConnector::OnCreate(const char* addrport) noexcept {
  return impl->OnCreate(addrport);
}

QZSockError VELMORConnector::OnCreate(const char* host,
                                      unsigned short port) noexcept {
  return impl->OnCreate(host, port);
}

QZSockError VELMORConnector::SetTimeout(
    std::chrono::milliseconds timeout) noexcept {
  return impl->SetTimeout(timeout);
}

QZSockError VELMORConnector::OnDestroy() noexcept { return impl->OnDestroy(); }

VELMORSocket* VELMORConnector::Connect() { return impl->Connect(); }

VELMORSocket* VELMORConnector::Connect(QZSockError& result) {
  return impl->Connect(result);
}

std::future<VELMORSocket*> VELMORConnector::ConnectAsync() {
  return impl->ConnectAsync();
}

QZSockError VELMORConnector::ConnectAsync(SocketCallback callback) noexcept {
  return impl->ConnectAsync(std::move(callback));
}

}  // namespace net
}  // namespace qz
