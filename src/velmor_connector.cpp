/*
 * Forwards each call of the public connector to core inside its ConnectorImpl, which holds the
 * target, the local address, the defaults given to each connected socket and the client's TLS
 * setup. Construction, copying, assignment and destruction go through NewImpl, ShareImpl,
 * ReplaceImpl and ReleaseImpl, as for the acceptor. Calls that store texts catch std::exception
 * and turn it into an error code, while the plain setters report QZSockOk whatever core did.
 */
#include <velmor/velmor.hpp>

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>

#include "asio_error.hpp"
#include "connector_impl.hpp"
#include "shared_impl.hpp"

namespace qz {
namespace net {

VELMORConnector::VELMORConnector() : impl(NewImpl<ConnectorImpl>()) {}

VELMORConnector::VELMORConnector(const VELMORConnector& other)
    : impl(ShareImpl(other.impl)) {}

VELMORConnector& VELMORConnector::operator=(const VELMORConnector& other) {
  ReplaceImpl(impl, other.impl);
  return *this;
}

VELMORConnector::~VELMORConnector() { ReleaseImpl(impl); }

// The single-text form returns SetTarget's own result, so SetTarget's failures reach the caller; a
// throw becomes the bare QZSockAsioError, with no category text.
QZSockError VELMORConnector::OnCreate(const char* addrport) noexcept {
  try {
    return impl->core->SetTarget(addrport);
  } catch (const std::exception&) {
    return QZSockAsioError;  // out of memory for the texts
  }
}

// SetTarget for a host and port returns nothing, so only a throw can make this form fail.
QZSockError VELMORConnector::OnCreate(const char* host,
                                      unsigned short port) noexcept {
  try {
    impl->core->SetTarget(host, port);
    return QZSockOk;
  } catch (const std::exception&) {
    return QZSockAsioError;
  }
}

QZSockError VELMORConnector::SetTimeout(
    std::chrono::milliseconds timeout) noexcept {
  impl->core->SetTimeout(timeout);
  return QZSockOk;
}

QZSockError VELMORConnector::SetLocalAddress(const char* address,
                                             unsigned short port) noexcept {
  try {
    // A throw is reported in the "local address" category, not "tls".
    return impl->core->SetLocalAddress(address, port);
  } catch (const std::exception&) {
    return AsioError("local address", boost::asio::error::no_memory);
  }
}

QZSockError VELMORConnector::OnDestroy() noexcept {
  impl->core->OnDestroy();
  return QZSockOk;
}

QZSockError VELMORConnector::SetThreads(unsigned count) noexcept {
  return impl->core->SetThreads(count);
}

VELMORSocket* VELMORConnector::Connect() {
  // The result is dropped, so a caller of this form learns the outcome only from the returned
  // pointer.
  QZSockError ignored(QZSockOk);
  return impl->core->Connect(ignored);
}

VELMORSocket* VELMORConnector::Connect(QZSockError& result) {
  return impl->core->Connect(result);
}

std::future<VELMORSocket*> VELMORConnector::ConnectAsync() {
  return impl->core->ConnectAsync();
}

QZSockError VELMORConnector::ConnectAsync(SocketCallback callback) noexcept {
  impl->core->ConnectAsync(std::move(callback));
  return QZSockOk;
}

QZSockError VELMORConnector::SetSocketTimeout(
    std::chrono::milliseconds timeout) noexcept {
  impl->core->Defaults().SetTimeout(timeout);
  // The same time-out bounds each connect's handshake.
  impl->core->Tls().SetHandshakeLimit(timeout);
  return QZSockOk;
}

QZSockError VELMORConnector::SetSocketWriteBuffer(std::size_t bytes) noexcept {
  impl->core->Defaults().SetWriteBuffer(bytes);
  return QZSockOk;
}

QZSockError VELMORConnector::SetSocketMaxStringLength(
    std::uint64_t bytes) noexcept {
  impl->core->Defaults().SetMaxStringLength(bytes);
  return QZSockOk;
}

QZSockError VELMORConnector::SetKeepAlive(
    bool enabled, std::chrono::seconds idle,
    std::chrono::seconds interval) noexcept {
  return impl->core->Defaults().SetKeepAlive(enabled, idle, interval);
}

QZSockError VELMORConnector::SetReceiveBufferSize(std::size_t bytes) noexcept {
  impl->core->Defaults().SetReceiveBufferSize(bytes);
  return QZSockOk;
}

QZSockError VELMORConnector::SetSendBufferSize(std::size_t bytes) noexcept {
  impl->core->Defaults().SetSendBufferSize(bytes);
  return QZSockOk;
}

QZSockError VELMORConnector::SetTls(const char* caFile) noexcept {
  try {
    // The trust file goes to core's TLS setup, and SetTrust's own result is returned.
    return impl->core->Tls().SetTrust(caFile);
  } catch (const std::exception&) {
    return AsioError("tls", boost::asio::error::no_memory);
  }
}

QZSockError VELMORConnector::SetTlsServerName(const char* name) noexcept {
  try {
    // SetServerName returns nothing, so only a throw can fail here.
    impl->core->Tls().SetServerName(name);
    return QZSockOk;
  } catch (const std::exception&) {
    return AsioError("tls", boost::asio::error::no_memory);
  }
}

QZSockError VELMORConnector::SetTlsCertificate(const char* certificateFile,
                                               const char* keyFile) noexcept {
  try {
    // The client certificate and key go to core's TLS setup, and its result is returned unchanged.
    return impl->core->Tls().SetClientCertificate(certificateFile, keyFile);
  } catch (const std::exception&) {
    return AsioError("tls", boost::asio::error::no_memory);
  }
}

}  // namespace net
}  // namespace qz
