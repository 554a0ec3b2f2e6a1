#ifndef VELMOR_SRC_ACCEPTOR_CORE_HPP
#define VELMOR_SRC_ACCEPTOR_CORE_HPP

#include <velmor/velmor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "accept_backoff.hpp"
#include "cancel_list.hpp"
#include "deadline.hpp"
#include "event_loop.hpp"
#include "handshaking.hpp"
#include "listener_readiness.hpp"
#include "socket_defaults.hpp"
#include "tls_settings.hpp"

namespace qz {
namespace net {

// The state of one acceptor, shared by its facades (through AcceptorImpl)
// and by every call working for it: a blocking Listen, a future's task or
// the loop thread holds it by shared_ptr, so none of them can outlive what
// it uses. The listener keeps its io_context alive itself, so it may be
// released after the core, on any thread.
//
// Accepting never blocks in the system: the listener is non-blocking and
// every blocking Listen waits in a WaitReady that a deadline bounds and a
// per-call flag ends. The callback form keeps its callbacks here, in order,
// each with a timer for its deadline; while any is pending, one
// asynchronous readiness wait on the listener runs on the loop, and each
// connection it announces is accepted for the oldest callback. A callback
// that times out takes no connection with it, and OnDestroy can release
// every pending callback at once.
//
// With TLS on, every form waits on the loop: a blocking Listen joins the
// pending callbacks with a slot of its own. While any call is pending, the
// loop goes on accepting, and each connection runs its handshake beside
// the others (Handshaking); the first to finish goes to the oldest call,
// or waits for the next one. A client that stalls its handshake so delays
// nobody.
class AcceptorCore : public std::enable_shared_from_this<AcceptorCore> {
 public:
  static std::shared_ptr<AcceptorCore> Make();

  // `backlog` 0 (or less): the system's maximum.
  QZSockError OnCreate(const boost::asio::ip::tcp::endpoint& endpoint,
                       int backlog);
  unsigned short Port() const noexcept;
  std::string LocalAddress() const;
  // What every socket of a later accept is given first.
  SocketDefaults& Defaults() noexcept { return defaults; }
  TlsSettings& Tls() noexcept { return tls; }
  void SetTimeout(std::chrono::milliseconds timeout) noexcept;
  void OnDestroy() noexcept;
  // Stops listening until the next OnCreate: every Listen, blocked or
  // later, fails with operation_aborted, and the listener closes once the
  // woken calls have let go of it.
  void Close() noexcept;
  // The last facade went: OnDestroy and Close.
  void Release() noexcept;
  QZSockError SetThreads(unsigned count) noexcept;
  // Shutdown on every socket this acceptor made that is still alive.
  void ShutdownAll() noexcept;

  VELMORSocket* Listen();
  std::future<VELMORSocket*> ListenAsync();
  void ListenAsync(SocketCallback callback) noexcept;

  using FailureCallback =
      std::function<void(const std::string& peer, QZSockError reason)>;
  // Who is told of each client whose handshake failed; empty: nobody.
  void SetFailureCallback(FailureCallback callback);

  AcceptorCore() = default;
  AcceptorCore(const AcceptorCore&) = delete;
  AcceptorCore& operator=(const AcceptorCore&) = delete;

 private:
  using Listener = std::shared_ptr<boost::asio::ip::tcp::acceptor>;
  // Where a blocking Listen waiting on the loop is handed its outcome.
  struct ListenSlot {
    void Fill(VELMORSocket* made, const boost::system::error_code& failure);

    std::mutex mutex;
    std::condition_variable filled;
    bool done = false;
    VELMORSocket* socket = nullptr;
    boost::system::error_code error;
  };
  // A call waiting for a connection: a callback, or a blocking Listen's
  // slot.
  struct Pending {
    std::uint64_t id;
    SocketCallback callback;
    std::shared_ptr<boost::asio::steady_timer> expiry;
    std::shared_ptr<ListenSlot> slot;
    // The time-out of a callback's call, which its message names.
    std::chrono::milliseconds timeout{0};

    void Serve(VELMORSocket* socket,
               const boost::system::error_code& error) noexcept;
  };

  // Under `mutex`: starts the loop's wait for a connection, or after a
  // shortage of descriptors the pause before it, unless one runs already
  // or nothing is pending.
  void ArmAccept();
  // Under `mutex`: the listener waited on is going; its wait is stale.
  void DisarmAccept();
  // On the loop: the listener may have a connection for the oldest
  // pending callback.
  void OnAcceptable(std::uint64_t round,
                    const boost::system::error_code& error);
  void OnExpired(std::uint64_t id);
  // On a handshake's strand: it ended.
  void OnHandshakeDone(std::uint64_t id,
                       const boost::system::error_code& error);
  // Under `mutex`, on the loop: a connection accepted while TLS is on
  // starts its handshake, or is dropped.
  void BeginHandshake(boost::asio::ip::tcp::socket&& peer,
                      const std::shared_ptr<const TlsContext>& context);
  VELMORSocket* Hand(std::unique_ptr<SecuredConnection> connection) const;
  // Tells the failure callback, if any, that `peer`'s handshake failed.
  void ReportRefused(const boost::asio::ip::tcp::endpoint& peer,
                     const boost::system::error_code& error) const;
  // A connection that finished its handshake before the callback form
  // asked: it goes to `callback` on the loop.
  void DeliverReady(std::unique_ptr<SecuredConnection> ready,
                    SocketCallback callback) noexcept;
  boost::system::error_code HandshakeHere(
      boost::asio::ip::tcp::socket& peer,
      const std::shared_ptr<const TlsContext>& context,
      const Deadline& deadline, const std::atomic<bool>& canceled,
      std::unique_ptr<TlsTransport>& session) const;
  // Under `mutex`: moves the blocking Listens of `stranded` back to the
  // pending calls, to wait on a new listener.
  void KeepBlocked(std::deque<Pending>& stranded) noexcept;
  // A blocking Listen with TLS on, waiting on the loop.
  VELMORSocket* ListenOnLoop(const Deadline& deadline);
  // A blocking Listen on the calling thread: the accept, then with TLS on
  // the handshake.
  VELMORSocket* ListenHere(const Deadline& deadline);
  // Takes the blocking Listens out of `entries` and wakes them with
  // `error`.
  static void WakeBlocked(std::deque<Pending>& entries,
                          const boost::system::error_code& error) noexcept;
  void Fail(std::deque<Pending>& failed,
            const boost::system::error_code& error) noexcept;
  void DeliverLater(std::deque<Pending> failed,
                    const boost::system::error_code& error) noexcept;
  std::deque<Pending> TakePending(std::uint64_t id);
  void EndCall(const std::shared_ptr<CallCancel>& call) noexcept;
  // One accept on `current` for a blocking Listen: the back-off, the wait
  // for a connection, the accept itself.
  boost::system::error_code AcceptOne(boost::asio::ip::tcp::acceptor& current,
                                      const Deadline& deadline,
                                      const std::atomic<bool>& canceled,
                                      boost::asio::ip::tcp::socket& peer);

  // First: every timer and socket below belongs to its io_context.
  EventLoop loop;
  mutable std::mutex mutex;
  Listener listener;
  std::chrono::milliseconds timeout{0};
  CancelList calls;
  std::deque<Pending> pending;
  std::uint64_t nextId = 1;
  bool destroyed = false;
  // Close stopped listening: every Listen fails at once until OnCreate
  // listens again (a future's task that starts after the last facade went
  // must not wait for a listener that nobody can reach any more).
  bool stopped = false;
  AcceptBackoff backoff;
  SocketDefaults defaults;
  TlsSettings tls;
  // Shared, so that a report runs with no lock held while the callback may
  // be replaced.
  std::shared_ptr<const FailureCallback> onRefused;
  Handshaking handshaking{loop.Context()};
  // The loop's wait for a connection: whether one (or its pause) is
  // outstanding, and which round it belongs to, so that a wait on a
  // replaced listener or an ended pause finds itself stale.
  bool acceptArmed = false;
  std::uint64_t acceptRound = 0;
  // Ends the outstanding wait when its listener is closed or replaced.
  AcceptableWaitEnd endAcceptWait;
  boost::asio::steady_timer acceptPause{*loop.Context()};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ACCEPTOR_CORE_HPP
