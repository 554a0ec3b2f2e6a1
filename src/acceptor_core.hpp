#ifndef VELMOR_SRC_ACCEPTOR_CORE_HPP
#define VELMOR_SRC_ACCEPTOR_CORE_HPP

#include <velmor/velmor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "cancel_list.hpp"
#include "deadline.hpp"
#include "event_loop.hpp"

namespace qz {
namespace net {

// The state of one acceptor, shared by its facades (through AcceptorImpl)
// and by every task working for it: a future's Listen or the loop thread
// holds it by shared_ptr, so none of them can outlive what it uses.
//
// Accepting never blocks in the system: the listener is non-blocking and
// every wait is a WaitReady that a deadline bounds and a per-call flag ends.
// The callback form keeps its callbacks here, in order, each with its own
// deadline; the loop thread waits for the listener and hands each accepted
// connection to the oldest one. Nothing is queued inside Asio, so OnDestroy
// can release every pending callback at once.
class AcceptorCore : public std::enable_shared_from_this<AcceptorCore> {
 public:
  static std::shared_ptr<AcceptorCore> Make();

  QZSockError OnCreate(const boost::asio::ip::tcp::endpoint& endpoint);
  unsigned short Port() const noexcept;
  void SetTimeout(std::chrono::milliseconds timeout) noexcept;
  void OnDestroy() noexcept;
  // The last facade went: OnDestroy, then the listener closes once the
  // blocked calls (woken now) have let go of it.
  void Close() noexcept;

  VELMORSocket* Listen();
  std::future<VELMORSocket*> ListenAsync();
  void ListenAsync(SocketCallback callback) noexcept;

  AcceptorCore() = default;
  AcceptorCore(const AcceptorCore&) = delete;
  AcceptorCore& operator=(const AcceptorCore&) = delete;

 private:
  using Listener = std::shared_ptr<boost::asio::ip::tcp::acceptor>;
  struct Pending {
    std::uint64_t id;
    SocketCallback callback;
    Deadline deadline;
  };

  // The loop thread's idle work: one wait for the listener, then at most
  // one accept. Returns whether callbacks are still pending.
  bool ServePending();
  void Fail(std::deque<Pending>& failed,
            const boost::system::error_code& error) noexcept;
  void DeliverLater(std::deque<Pending> failed,
                    const boost::system::error_code& error) noexcept;
  std::deque<Pending> TakePending(std::uint64_t id);
  void EndCall(const std::shared_ptr<CallCancel>& call) noexcept;

  mutable std::mutex mutex;
  std::condition_variable callEnded;
  Listener listener;
  std::chrono::milliseconds timeout{0};
  CancelList calls;
  std::deque<Pending> pending;
  std::uint64_t nextId = 1;
  bool destroyed = false;
  // The last facade went: a future's task that starts only now must not
  // wait for a listener that nobody can reach any more.
  bool closed = false;
  // Ends the loop thread's wait when something changed (a new callback, a
  // new listener, OnDestroy).
  std::atomic<bool> loopWake{false};
  EventLoop loop;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ACCEPTOR_CORE_HPP
