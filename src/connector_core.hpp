#ifndef VELMOR_SRC_CONNECTOR_CORE_HPP
#define VELMOR_SRC_CONNECTOR_CORE_HPP

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "cancel_list.hpp"
#include "connect_first.hpp"
#include "deadline.hpp"
#include "event_loop.hpp"
#include "socket_defaults.hpp"
#include "tls_settings.hpp"

namespace qz {
namespace net {

class TlsTransport;

// The state of one connector, shared by its facades (through ConnectorImpl)
// and by every task working for it, each of which holds it by shared_ptr.
//
// Every attempt, blocking or not, is the same sequence on one thread: a
// lookup that can be abandoned, then a non-blocking connect to each address
// in turn, each wait bounded by the call's deadline and ended by its cancel
// flag. The callback form runs that sequence on a thread of its own per
// call and hands the outcome to the loop thread; the callback waits here,
// outside any queue, until then, so OnDestroy can release it.
//
// With TLS on, the attempt's TLS handshake follows the connect on the same
// thread, under the same deadline and cancel flag, and the socket is
// handed out only once it succeeded.
class ConnectorCore : public std::enable_shared_from_this<ConnectorCore> {
 public:
  ConnectorCore();
  ConnectorCore(const ConnectorCore&) = delete;
  ConnectorCore& operator=(const ConnectorCore&) = delete;

  QZSockError SetTarget(const char* addrport);
  void SetTarget(const char* host, unsigned short port);
  void SetTimeout(std::chrono::milliseconds timeout) noexcept;
  // Null for any address; a text that is no numeric address is refused at
  // once and the previous choice kept.
  QZSockError SetLocalAddress(const char* address, unsigned short port);
  void OnDestroy() noexcept;
  // The last facade went: OnDestroy, and a future's task that starts only
  // now fails at once rather than connect for nobody. Then it waits for
  // the callback form's attempt threads, which OnDestroy has woken, to
  // end (but for the calling thread, if it is one): a program may return
  // from main next, and OpenSSL's exit-time cleanup must not find one of
  // them inside a handshake.
  void Close() noexcept;
  QZSockError SetThreads(unsigned count) noexcept;

  VELMORSocket* Connect(QZSockError& result);
  std::future<VELMORSocket*> ConnectAsync();
  void ConnectAsync(SocketCallback callback) noexcept;
  // What every socket of a later connect is given first.
  SocketDefaults& Defaults() noexcept { return defaults; }
  TlsSettings& Tls() noexcept { return tls; }

 private:
  struct Target {
    std::string host;
    std::string service;
    QZSockError problem{QZSockOk};
    LocalEnd local;
    Deadline deadline;
    // Null for plain TCP.
    std::shared_ptr<const TlsContext> tlsContext;
    std::string serverName;
    std::chrono::milliseconds handshakeLimit{0};
  };

  // The target as it stands, with a deadline from now; under `mutex`.
  Target Snapshot() const;
  VELMORSocket* Attempt(const Target& target, const std::atomic<bool>& canceled,
                        QZSockError& result);
  static QZSockError LocalFailure(const Target& target,
                                  const boost::system::error_code& error);
  // The TLS handshake over a connected `stream`, within `deadline`; on
  // success `session` carries the socket's bytes.
  static boost::system::error_code Secure(
      boost::asio::ip::tcp::socket& stream, const Target& target,
      const Deadline& deadline, const std::atomic<bool>& canceled,
      std::unique_ptr<TlsTransport>& session);
  void RunAttempt(std::uint64_t id, const Target& target,
                  const std::shared_ptr<CallCancel>& call);
  void Finish(std::uint64_t id, VELMORSocket* socket, QZSockError result);
  void EndCall(const std::shared_ptr<CallCancel>& call) noexcept;

  // The callback form's attempt threads still running, which the last
  // facade waits for (see Close).
  struct AttemptThreads;
  std::shared_ptr<AttemptThreads> attemptThreads;

  mutable std::mutex mutex;
  std::string host;
  std::string service;
  QZSockError targetProblem{QZSockOk};
  LocalEnd local;
  std::chrono::milliseconds timeout{0};
  CancelList calls;
  std::map<std::uint64_t, SocketCallback> waiting;
  std::uint64_t nextId = 1;
  bool destroyed = false;
  bool closed = false;
  SocketDefaults defaults;
  TlsSettings tls;
  EventLoop loop;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_CONNECTOR_CORE_HPP
