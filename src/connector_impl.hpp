#ifndef VELMOR_SRC_CONNECTOR_IMPL_HPP
#define VELMOR_SRC_CONNECTOR_IMPL_HPP

#include <velmor/velmor.hpp>

#include <atomic>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "event_loop.hpp"

namespace qz {
namespace net {

// What VELMORConnector forwards to: a target (host and service texts) and a
// private event loop. Blocking connects run on the caller's thread;
// asynchronous ones on the loop's thread, each with a socket of its own.
class ConnectorImpl {
 public:
  ConnectorImpl() = default;
  ConnectorImpl(const ConnectorImpl&) = delete;
  ConnectorImpl& operator=(const ConnectorImpl&) = delete;
  virtual ~ConnectorImpl();

  QZSockError OnCreate(const char* addrport) noexcept;
  QZSockError OnCreate(const char* host, unsigned short port) noexcept;
  QZSockError SetTimeout(std::chrono::milliseconds timeout) noexcept;
  QZSockError OnDestroy() noexcept;
  VELMORSocket* Connect();
  VELMORSocket* Connect(QZSockError& result);
  std::future<VELMORSocket*> ConnectAsync();
  QZSockError ConnectAsync(SocketCallback callback) noexcept;

  // Facades that share this object; the last one deletes it.
  std::atomic<int> owners{1};

 private:
  void StartConnect(const std::string& targetHost,
                    const std::string& targetPort, SocketCallback callback);
  void HandleResolve(
      const boost::system::error_code& error,
      const boost::asio::ip::tcp::resolver::results_type& endpoints,
      SocketCallback callback) noexcept;

  std::string host;
  std::string port;
  // Declared before the resolver so that it is destroyed after it.
  EventLoop loop;
  boost::asio::ip::tcp::resolver resolver{loop.Context()};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_CONNECTOR_IMPL_HPP
