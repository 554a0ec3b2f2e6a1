/*
 * Forwards each call of the public acceptor to its AcceptorImpl: OnCreate and SetBacklog go to the
 * impl itself, and everything else goes to impl->core, which holds the listening state, the
 * defaults each accepted socket starts with, and the TLS setup. A new acceptor makes a fresh impl
 * through NewImpl, while copying and assignment take the other's through ShareImpl and
 * ReplaceImpl, and the destructor hands it to ReleaseImpl. Setters that keep file names or a
 * callback catch std::exception and report it as asio's no_memory; the other setters report
 * QZSockOk whatever core did.
 */
#include <velmor/velmor.hpp>

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>

#include "acceptor_impl.hpp"
#include "asio_error.hpp"
#include "shared_impl.hpp"

namespace qz {
namespace net {

VELMORAcceptor::VELMORAcceptor() : impl(NewImpl<AcceptorImpl>()) {}

// A copy does not make an impl of its own; it takes the other's through ShareImpl, so both forward
// to what that returns.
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

// Core's port, which is 0 once Close has run.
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

QZSockError VELMORAcceptor::Close() noexcept {
  impl->core->Close();
  return QZSockOk;
}

QZSockError VELMORAcceptor::SetThreads(unsigned count) noexcept {
  return impl->core->SetThreads(count);
}

QZSockError VELMORAcceptor::ShutdownAll() noexcept {
  impl->core->ShutdownAll();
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

QZSockError VELMORAcceptor::SetSocketTimeout(
    std::chrono::milliseconds timeout) noexcept {
  impl->core->Defaults().SetTimeout(timeout);
  // The same time-out bounds each accepted client's handshake.
  impl->core->Tls().SetHandshakeLimit(timeout);
  return QZSockOk;
}

QZSockError VELMORAcceptor::SetSocketWriteBuffer(std::size_t bytes) noexcept {
  impl->core->Defaults().SetWriteBuffer(bytes);
  return QZSockOk;
}

QZSockError VELMORAcceptor::SetSocketMaxStringLength(
    std::uint64_t bytes) noexcept {
  impl->core->Defaults().SetMaxStringLength(bytes);
  return QZSockOk;
}

QZSockError VELMORAcceptor::SetKeepAlive(
    bool enabled, std::chrono::seconds idle,
    std::chrono::seconds interval) noexcept {
  return impl->core->Defaults().SetKeepAlive(enabled, idle, interval);
}

QZSockError VELMORAcceptor::SetReceiveBufferSize(std::size_t bytes) noexcept {
  impl->core->Defaults().SetReceiveBufferSize(bytes);
  return QZSockOk;
}

QZSockError VELMORAcceptor::SetSendBufferSize(std::size_t bytes) noexcept {
  impl->core->Defaults().SetSendBufferSize(bytes);
  return QZSockOk;
}

// The backlog is kept on impl, beside OnCreate, not on core.
QZSockError VELMORAcceptor::SetBacklog(int backlog) noexcept {
  impl->SetBacklog(backlog);
  return QZSockOk;
}

std::string VELMORAcceptor::LocalAddress() const {
  return impl->core->LocalAddress();
}

QZSockError VELMORAcceptor::SetTls(const char* certificateFile,
                                   const char* keyFile) noexcept {
  try {
    // Any std::exception, not only a failed allocation, comes back as no_memory in the "tls"
    // category.
    return impl->core->Tls().SetServer(certificateFile, keyFile);
  } catch (const std::exception&) {
    return AsioError("tls", boost::asio::error::no_memory);
  }
}

QZSockError VELMORAcceptor::SetHandshakeFailureCallback(
    std::function<void(const std::string& peer, QZSockError reason)>
        callback) noexcept {
  try {
    // Moving the callback in can throw while it is stored; that too becomes no_memory.
    impl->core->SetFailureCallback(std::move(callback));
    return QZSockOk;
  } catch (const std::exception&) {
    return AsioError("tls", boost::asio::error::no_memory);
  }
}

QZSockError VELMORAcceptor::SetTlsClientAuthority(const char* caFile) noexcept {
  try {
    // SetClientAuthority's own result is returned, so a file it cannot use reports its own error.
    return impl->core->Tls().SetClientAuthority(caFile);
  } catch (const std::exception&) {
    return AsioError("tls", boost::asio::error::no_memory);
  }
}

}  // namespace net
}  // namespace qz
