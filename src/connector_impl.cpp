/*
 * Resolves the stored host and port and connects a TCP socket to them, in one of two ways. Connect
 * blocks on the calling thread, and the future form runs it on a thread of its own. The callback
 * form posts StartConnect to the loop thread, which resolves asynchronously; HandleResolve then
 * connects asynchronously and DeliverSocket hands over the outcome. OnCreate sets the host and
 * port that all forms read.
 */
#include "connector_impl.hpp"

#include <memory>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>

#include "asio_error.hpp"
#include "socket_impl.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;

ConnectorImpl::~ConnectorImpl() {
  // The loop thread must be gone before the resolver it uses goes.
  loop.Stop();
}

QZSockError ConnectorImpl::OnCreate(const char* addrport) noexcept {
  const std::string text(addrport);
  // Splits at the first colon, so "example.com:80" gives host "example.com" and port "80". A text
  // with no colon keeps the earlier target.
  const std::string::size_type colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return QZSockOk;
}

QZSockError ConnectorImpl::OnCreate(const char* targetHost,
                                    unsigned short targetPort) noexcept {
  host = targetHost;
  port = std::to_string(targetPort);
  return QZSockOk;
}

QZSockError ConnectorImpl::SetTimeout(std::chrono::milliseconds) noexcept {
  return QZSockOk;  // TODO
}

VELMORSocket* ConnectorImpl::Connect(QZSockError& result) {
  VELMORSocket* sock = Connect();
  // A null socket maps to QZSockAsioError with no system code, since Connect reports nothing more.
  result = sock ? QZSockError(QZSockOk) : QZSockError(QZSockAsioError);
  return sock;
}

QZSockError ConnectorImpl::OnDestroy() noexcept {
  loop.Stop();
  return QZSockOk;
}

// Lookup and every connect attempt block this thread. A system_error from either yields null, and
// other exceptions pass to the caller.
VELMORSocket* ConnectorImpl::Connect() {
  try {
    tcp::socket sock(loop.Context());
    // Every resolved address is tried in the resolver's order, so a name
    // that gives ::1 first still connects to an IPv4-only listener.
    boost::asio::connect(
        sock, resolver.resolve(host, port, tcp::resolver::address_configured));
    return new SocketImpl(std::move(sock));
  } catch (const boost::system::system_error&) {
    return nullptr;
  }
}

std::future<VELMORSocket*> ConnectorImpl::ConnectAsync() {
  return std::async(std::launch::async, [this] { return Connect(); });
}

QZSockError ConnectorImpl::ConnectAsync(SocketCallback callback) noexcept {
  // The target is copied now, so a later OnCreate does not race with the
  // loop thread.
  if (!loop.Post([this, targetHost = host, targetPort = port, callback] {
        StartConnect(targetHost, targetPort, callback);
      })) {
    // A refused post means the loop takes no more work, so the callback hears operation_aborted on
    // the calling thread.
    callback(nullptr, AsioError(boost::asio::error::operation_aborted));
  }
  return QZSockOk;
}

void ConnectorImpl::StartConnect(const std::string& targetHost,
                                 const std::string& targetPort,
                                 SocketCallback callback) {
  // With address_configured, only address families configured on this host are returned.
  resolver.async_resolve(targetHost, targetPort,
                         tcp::resolver::address_configured,
                         [this, callback = std::move(callback)](
                             const boost::system::error_code& error,
                             const tcp::resolver::results_type& endpoints) {
                           HandleResolve(error, endpoints, callback);
                         });
}

void ConnectorImpl::HandleResolve(const boost::system::error_code& error,
                                  const tcp::resolver::results_type& endpoints,
                                  SocketCallback callback) noexcept {
  if (error) {
    callback(nullptr, AsioError(error));
    return;
  }
  // Shared so that the socket lives until the connect handler moves it out.
  auto sock = std::make_shared<tcp::socket>(loop.Context());
  boost::asio::async_connect(
      *sock, endpoints,
      [sock, callback = std::move(callback)](
          const boost::system::error_code& connectError, const tcp::endpoint&) {
        DeliverSocket(connectError, std::move(*sock), callback);
      });
}

}  // namespace net
}  // namespace qz
