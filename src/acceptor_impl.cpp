#include "acceptor_impl.hpp"

#include <utility>

#include <boost/asio/error.hpp>

#include "asio_error.hpp"
#include "socket_impl.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;

AcceptorImpl::~AcceptorImpl() {
  // The loop thread must be gone before the acceptor it uses is closed.
  loop.Stop();
}

QZSockError AcceptorImpl::OnCreate(unsigned short port) noexcept {
  try {
    // The new listener is fully set up before the old one is closed, so a
    // failure leaves the old one listening.
    tcp::acceptor fresh(loop.Context(), tcp::endpoint(tcp::v4(), port),
                        /*reuse_addr=*/true);
    // Non-blocking from the start: an asynchronous accept would otherwise
    // switch the mode on the loop thread while the future form's blocking
    // Listen reads it on another. Listen still waits, by polling.
    fresh.native_non_blocking(true);
    std::lock_guard<std::mutex> lock(acceptorMutex);
    acceptor = std::move(fresh);
    return QZSockOk;
  } catch (const boost::system::system_error& err) {
    return AsioError(err);
  }
}

QZSockError AcceptorImpl::OnCreate(const char*, unsigned short) noexcept {
  return QZSockAsioError;  // TODO
}

unsigned short AcceptorImpl::Port() const noexcept { return 0; }

QZSockError AcceptorImpl::SetTimeout(std::chrono::milliseconds) noexcept {
  return QZSockOk;  // TODO
}

QZSockError AcceptorImpl::OnDestroy() noexcept {
  loop.Stop();
  return QZSockOk;
}

VELMORSocket* AcceptorImpl::Listen() {
  try {
    return new SocketImpl(acceptor.accept());
  } catch (const boost::system::system_error& err) {
    throw AsioError(err);
  }
}

std::future<VELMORSocket*> AcceptorImpl::ListenAsync() {
  return std::async(std::launch::async, [this] { return Listen(); });
}

QZSockError AcceptorImpl::ListenAsync(SocketCallback callback) noexcept {
  if (!loop.Post([this, callback] { StartAccept(callback); })) {
    callback(nullptr, AsioError(boost::asio::error::operation_aborted));
  }
  return QZSockOk;
}

void AcceptorImpl::StartAccept(SocketCallback callback) {
  std::lock_guard<std::mutex> lock(acceptorMutex);
  acceptor.async_accept(
      [callback = std::move(callback)](const boost::system::error_code& error,
                                       tcp::socket peer) {
        DeliverSocket(error, std::move(peer), callback);
      });
}

}  // namespace net
}  // namespace qz
