#include "acceptor_core.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "asio_error.hpp"
#include "inline_failure.hpp"
#include "listener_readiness.hpp"
#include "readiness.hpp"
#include "socket_impl.hpp"
#include "socket_registry.hpp"
#include "timer_delay.hpp"
#include "tls_transport.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long Close waits for woken Listen calls to let go of the listener,
// so that the port is free when it returns. Each wakes within one wait
// slice.
constexpr auto kCallsLeaveWithin = std::chrono::milliseconds(90);

// Deletes the listener wherever its last holder lets go of it: the
// io_context it is registered with stays alive until then, and Close
// learns that the port is free.
struct CloseListener {
  std::shared_ptr<boost::asio::io_context> context;
  std::shared_ptr<std::promise<void>> closed;

  void operator()(tcp::acceptor* listener) const noexcept {
    delete listener;
    closed->set_value();
  }
};

std::shared_ptr<tcp::acceptor> MakeListener(
    tcp::acceptor&& fresh, std::shared_ptr<boost::asio::io_context> context) {
  return std::shared_ptr<tcp::acceptor>(
      new tcp::acceptor(std::move(fresh)),
      CloseListener{std::move(context),
                    std::make_shared<std::promise<void>>()});
}

// Lets go of `closing` and waits, briefly, for its other holders to do so.
void AwaitClose(std::shared_ptr<tcp::acceptor> closing) noexcept {
  const CloseListener* closer = std::get_deleter<CloseListener>(closing);
  if (closer == nullptr) return;
  std::future<void> closed = closer->closed->get_future();
  closing.reset();
  closed.wait_for(kCallsLeaveWithin);
}

#if defined(_WIN32)
// Windows lets a second socket with SO_REUSEADDR bind a port that another
// one listens on; exclusive use refuses that, as Linux does, and still
// lets a restarted server bind at once.
using ExclusiveAddressUse =
    boost::asio::detail::socket_option::boolean<SOL_SOCKET,
                                                SO_EXCLUSIVEADDRUSE>;
#endif

error_code SetAddressUse(tcp::acceptor& fresh) {
  error_code error;
#if defined(_WIN32)
  fresh.set_option(ExclusiveAddressUse(true), error);
#else
  fresh.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  return error;
}

error_code Bind(tcp::acceptor& fresh, const tcp::endpoint& endpoint) {
  error_code error;
  fresh.bind(endpoint, error);
#if defined(_WIN32)
  // Winsock reports a port held exclusively as access denied.
  if (error == boost::asio::error::access_denied) {
    error = boost::asio::error::address_in_use;
  }
#endif
  return error;
}

}  // namespace

std::shared_ptr<AcceptorCore> AcceptorCore::Make() {
  return std::make_shared<AcceptorCore>();
}

QZSockError AcceptorCore::OnCreate(const tcp::endpoint& endpoint, int backlog) {
  // The new listener is fully set up before the old one goes, so a failure
  // leaves the old one listening.
  tcp::acceptor fresh(*loop.Context());
  error_code error;
  if (fresh.open(endpoint.protocol(), error)) return AsioError("open", error);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified() &&
      fresh.set_option(boost::asio::ip::v6_only(false), error)) {
    return AsioError("set_option", error);
  }
  if ((error = SetAddressUse(fresh))) return AsioError("set_option", error);
  if ((error = Bind(fresh, endpoint))) return AsioError("bind", error);
  if (fresh.listen(
          backlog > 0 ? backlog : tcp::acceptor::max_listen_connections,
          error)) {
    return AsioError("listen", error);
  }
  // Every wait is a WaitReady; the accept after it must never block.
  if (fresh.non_blocking(true, error)) return AsioError("non_blocking", error);
  if (fresh.set_option(tcp::acceptor::enable_connection_aborted(true), error)) {
    return AsioError("set_option", error);
  }

  Listener replacement = MakeListener(std::move(fresh), loop.Context());
  std::deque<Pending> stranded;
  Handshaking::Abandoned abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    listener.swap(replacement);
    stopped = false;
    // Blocked Listen calls start over on the new listener; the callbacks
    // waiting on the old one fail, as an accept on a closed listener would.
    calls.CancelAll(/*replaced=*/true);
    stranded.swap(pending);
    KeepBlocked(stranded);
    // Handshakes began on the old listener's connections: they go with it.
    abandoned = handshaking.TakeAll();
    DisarmAccept();
    ArmAccept();
  }
  Handshaking::CloseAll(std::move(abandoned), loop.Stopped());
  DeliverLater(std::move(stranded), boost::asio::error::operation_aborted);
  return QZSockOk;
}

unsigned short AcceptorCore::Port() const noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  if (!listener) return 0;
  error_code error;
  const tcp::endpoint local = listener->local_endpoint(error);
  return error ? 0 : local.port();
}

std::string AcceptorCore::LocalAddress() const {
  std::lock_guard<std::mutex> lock(mutex);
  if (!listener) return std::string();
  error_code error;
  const tcp::endpoint local = listener->local_endpoint(error);
  if (error) return std::string();
  return local.address().to_string(error);
}

void AcceptorCore::SetTimeout(std::chrono::milliseconds bound) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  timeout = bound;
}

void AcceptorCore::OnDestroy() noexcept {
  std::deque<Pending> released;
  Handshaking::Abandoned abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed = true;
    calls.CancelAll(/*replaced=*/false);
    released.swap(pending);
    abandoned = handshaking.TakeAll();
  }
  WakeBlocked(released, boost::asio::error::operation_aborted);
  loop.Stop();
  // No loop thread runs a handshake's handler any more.
  Handshaking::CloseAll(std::move(abandoned), /*loopStopped=*/true);
  // The released callbacks are destroyed uncalled, with no lock held: they
  // may hold the last copy of a facade.
}

void AcceptorCore::Close() noexcept {
  Listener closing;
  std::deque<Pending> canceled;
  Handshaking::Abandoned abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    calls.CancelAll(/*replaced=*/false);
    closing.swap(listener);
    canceled.swap(pending);
    abandoned = handshaking.TakeAll();
    DisarmAccept();
  }
  WakeBlocked(canceled, boost::asio::error::operation_aborted);
  Handshaking::CloseAll(std::move(abandoned), loop.Stopped());
  DeliverLater(std::move(canceled), boost::asio::error::operation_aborted);
  AwaitClose(std::move(closing));
}

QZSockError AcceptorCore::SetThreads(unsigned count) noexcept {
  const error_code error = loop.SetThreads(count);
  return error ? AsioError("threads", error) : QZSockOk;
}

void AcceptorCore::ShutdownAll() noexcept { loop.Sockets()->ShutdownAll(); }

void AcceptorCore::Release() noexcept {
  OnDestroy();
  Close();
}

VELMORSocket* AcceptorCore::Listen() {
  // The last facade may go while this call waits: the core, its io_context
  // and its mutex stay alive until the call returns.
  const std::shared_ptr<AcceptorCore> self = shared_from_this();
  Deadline deadline;
  {
    std::lock_guard<std::mutex> lock(mutex);
    deadline = Deadline::After(timeout);
  }
  // Handshakes wait on the loop, so that a stalled one delays nobody; once
  // the loop has ended (OnDestroy), or cannot start, this thread runs them.
  if (tls.Context() && !loop.Start()) {
    if (VELMORSocket* socket = ListenOnLoop(deadline)) return socket;
  }
  return ListenHere(deadline);
}

VELMORSocket* AcceptorCore::ListenHere(const Deadline& deadline) {
  for (;;) {
    Listener current;
    std::shared_ptr<CallCancel> call;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) {
        throw AsioError("accept", boost::asio::error::operation_aborted);
      }
      current = listener;
      if (!current) {
        throw AsioError("accept", boost::asio::error::bad_descriptor);
      }
      call = calls.Add();
    }
    tcp::socket peer(*loop.Context());
    error_code error = AcceptOne(*current, deadline, call->canceled, peer);
    std::unique_ptr<TlsTransport> session;
    bool refused = false;
    // The setting of the moment of the accept applies.
    const std::shared_ptr<const TlsContext> context =
        error ? nullptr : tls.Context();
    if (context) {
      error = HandshakeHere(peer, context, deadline, call->canceled, session);
      refused = error && !call->canceled.load() && !deadline.Passed();
      if (refused) {
        error_code unknown;
        ReportRefused(peer.remote_endpoint(unknown), error);
      }
    }
    const bool replaced = call->replaced.load();
    // The listener goes before the call leaves the list: Close waits for
    // it, so that the port is free when Close returns.
    current.reset();
    EndCall(call);
    if (error == boost::asio::error::operation_aborted && replaced) continue;
    // Another thread may have taken the connection first; a client that
    // failed its handshake is dropped for the next one.
    if (error == boost::asio::error::would_block ||
        error == boost::asio::error::try_again || refused) {
      continue;
    }
    if (error == boost::asio::error::timed_out) {
      throw TimeoutError("accept", deadline.Limit());
    }
    if (error) throw AsioError("accept", error);
    if (session) {
      return defaults.ApplyTo(
          new SocketImpl(loop.Sockets(), std::move(peer), std::move(session)));
    }
    return defaults.ApplyTo(new SocketImpl(loop.Sockets(), std::move(peer)));
  }
}

error_code AcceptorCore::HandshakeHere(
    tcp::socket& peer, const std::shared_ptr<const TlsContext>& context,
    const Deadline& deadline, const std::atomic<bool>& canceled,
    std::unique_ptr<TlsTransport>& session) const {
  error_code error;
  session = TlsTransport::Server(context, error);
  if (error) return error;
  return session->Handshake(peer.native_handle(),
                            deadline.Within(tls.HandshakeLimit()), canceled);
}

VELMORSocket* AcceptorCore::ListenOnLoop(const Deadline& deadline) {
  const auto slot = std::make_shared<ListenSlot>();
  std::uint64_t id = 0;
  std::unique_ptr<SecuredConnection> ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (destroyed) return nullptr;
    if (stopped) {
      throw AsioError("accept", boost::asio::error::operation_aborted);
    }
    if (!listener)
      throw AsioError("accept", boost::asio::error::bad_descriptor);
    ready = handshaking.TakeReady();
    if (!ready) {
      id = nextId++;
      pending.push_back(Pending{id, nullptr, nullptr, slot, deadline.Limit()});
      ArmAccept();
    }
  }
  if (ready) return Hand(std::move(ready));
  std::unique_lock<std::mutex> waiting(slot->mutex);
  while (!slot->done) {
    if (!deadline.Bounded()) {
      slot->filled.wait(waiting);
    } else if (!deadline.Passed()) {
      slot->filled.wait_for(
          waiting, std::chrono::milliseconds(deadline.RemainingMilliseconds()));
    } else {
      waiting.unlock();
      if (!TakePending(id).empty()) {
        throw TimeoutError("accept", deadline.Limit());
      }
      // Taken for a connection or a failure just now: it is on its way.
      waiting.lock();
      slot->filled.wait(waiting, [&slot] { return slot->done; });
    }
  }
  if (slot->error) throw AsioError("accept", slot->error);
  return slot->socket;
}

error_code AcceptorCore::AcceptOne(tcp::acceptor& current,
                                   const Deadline& deadline,
                                   const std::atomic<bool>& canceled,
                                   tcp::socket& peer) {
  error_code error = backoff.Wait(deadline, canceled);
  if (!error) {
    error =
        WaitReady(current.native_handle(), Direction::Read, deadline, canceled);
  }
  if (error) return error;
  error = AcceptWaiting(current, peer);
  backoff.Note(error);
  return error;
}

void AcceptorCore::EndCall(const std::shared_ptr<CallCancel>& call) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  calls.Remove(call);
}

std::future<VELMORSocket*> AcceptorCore::ListenAsync() {
  std::shared_ptr<AcceptorCore> self = shared_from_this();
  try {
    return std::async(std::launch::async, [self] { return self->Listen(); });
  } catch (const std::system_error& failure) {
    std::promise<VELMORSocket*> failed;
    failed.set_exception(std::make_exception_ptr(ThreadStartError(failure)));
    return failed.get_future();
  }
}

void AcceptorCore::ListenAsync(SocketCallback callback) noexcept {
  std::deque<Pending> failed;
  error_code failure;
  std::unique_ptr<SecuredConnection> ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (destroyed || stopped) {
      failure = boost::asio::error::operation_aborted;
    } else if (handshaking.HasReady()) {
      ready = handshaking.TakeReady();
    } else {
      Pending entry{nextId++, std::move(callback), nullptr, nullptr, timeout};
      try {
        if (timeout.count() > 0) {
          entry.expiry =
              std::make_shared<boost::asio::steady_timer>(*loop.Context());
          entry.expiry->expires_after(TimerDelay(timeout));
          std::weak_ptr<AcceptorCore> weak = weak_from_this();
          const std::uint64_t id = entry.id;
          entry.expiry->async_wait([weak, id](const error_code& error) {
            const std::shared_ptr<AcceptorCore> self = weak.lock();
            if (self && error != boost::asio::error::operation_aborted) {
              self->OnExpired(id);
            }
          });
        }
        pending.push_back(std::move(entry));
      } catch (const std::exception&) {
        callback = std::move(entry.callback);
        failure = boost::asio::error::no_memory;
      }
      if (!failure) failure = loop.Start();
      if (!failure && !listener) failure = boost::asio::error::bad_descriptor;
      if (!failure) ArmAccept();
      // Never inside this call: the failure goes to the loop.
      if (failure && failure != boost::asio::error::no_memory &&
          !pending.empty()) {
        failed.push_back(std::move(pending.back()));
        pending.pop_back();
      }
    }
  }
  if (ready) {
    DeliverReady(std::move(ready), std::move(callback));
  } else if (failure == boost::asio::error::operation_aborted) {
    ReportAfterDestroy(this, loop, callback);
  } else if (failure == boost::asio::error::bad_descriptor) {
    DeliverLater(std::move(failed), failure);
  } else if (!failed.empty()) {
    // No loop thread: the callback learns why here, rather than never.
    Fail(failed, failure);
  } else if (failure) {
    callback(nullptr, AsioError(failure));
  }
}

std::deque<AcceptorCore::Pending> AcceptorCore::TakePending(std::uint64_t id) {
  std::deque<Pending> taken;
  std::lock_guard<std::mutex> lock(mutex);
  const auto found =
      std::find_if(pending.begin(), pending.end(),
                   [id](const Pending& entry) { return entry.id == id; });
  if (found != pending.end()) {
    taken.push_back(std::move(*found));
    pending.erase(found);
  }
  return taken;
}

void AcceptorCore::Fail(std::deque<Pending>& failed,
                        const error_code& error) noexcept {
  for (Pending& entry : failed) entry.Serve(nullptr, error);
  failed.clear();
}

void AcceptorCore::Pending::Serve(VELMORSocket* socket,
                                  const error_code& error) noexcept {
  if (slot) {
    slot->Fill(socket, error);
  } else if (error == boost::asio::error::timed_out) {
    callback(nullptr, TimeoutError("accept", timeout));
  } else if (error) {
    callback(nullptr, AsioError(error));
  } else {
    callback(socket, QZSockOk);
  }
}

void AcceptorCore::ListenSlot::Fill(VELMORSocket* made,
                                    const error_code& failure) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    socket = made;
    error = failure;
    done = true;
  }
  filled.notify_all();
}

void AcceptorCore::WakeBlocked(std::deque<Pending>& entries,
                               const error_code& error) noexcept {
  for (auto entry = entries.begin(); entry != entries.end();) {
    if (entry->slot) {
      entry->slot->Fill(nullptr, error);
      entry = entries.erase(entry);
    } else {
      ++entry;
    }
  }
}

void AcceptorCore::KeepBlocked(std::deque<Pending>& stranded) noexcept {
  try {
    for (auto entry = stranded.begin(); entry != stranded.end();) {
      if (entry->slot) {
        pending.push_back(std::move(*entry));
        entry = stranded.erase(entry);
      } else {
        ++entry;
      }
    }
  } catch (const std::exception&) {
    // No memory to keep them: those left fail with the callbacks.
  }
}

void AcceptorCore::DeliverReady(std::unique_ptr<SecuredConnection> ready,
                                SocketCallback callback) noexcept {
  struct Delivery {
    std::unique_ptr<SecuredConnection> connection;
    SocketCallback callback;
  };
  std::shared_ptr<Delivery> delivery;
  try {
    delivery = std::make_shared<Delivery>();
    delivery->connection = std::move(ready);
    delivery->callback = std::move(callback);
  } catch (const std::exception&) {
    callback(nullptr, AsioError(boost::asio::error::no_memory));
    return;
  }
  std::shared_ptr<AcceptorCore> self = shared_from_this();
  EventLoop::Work work = [self, delivery] {
    delivery->callback(self->Hand(std::move(delivery->connection)), QZSockOk);
  };
  // Never inside the call, unless no loop thread can run it.
  if (loop.Post(work)) work();
}

VELMORSocket* AcceptorCore::Hand(
    std::unique_ptr<SecuredConnection> connection) const {
  return defaults.ApplyTo(new SocketImpl(loop.Sockets(),
                                         std::move(connection->stream),
                                         std::move(connection->session)));
}

void AcceptorCore::SetFailureCallback(FailureCallback callback) {
  std::shared_ptr<const FailureCallback> made;
  if (callback) made = std::make_shared<FailureCallback>(std::move(callback));
  std::lock_guard<std::mutex> lock(mutex);
  onRefused.swap(made);
}

// The client's own failure as it would read it, from the server's side:
// "handshake with 127.0.0.1:50000: peer did not return a certificate".
void AcceptorCore::ReportRefused(const tcp::endpoint& peer,
                                 const error_code& error) const {
  std::shared_ptr<const FailureCallback> callback;
  {
    std::lock_guard<std::mutex> lock(mutex);
    callback = onRefused;
  }
  if (!callback) return;
  error_code unknown;
  std::string address = peer.address().to_string(unknown);
  if (peer.address().is_v6()) address = "[" + address + "]";
  address += ":" + std::to_string(peer.port());
  try {
    (*callback)(address,
                AsioError(("handshake with " + address).c_str(), error));
  } catch (...) {
    // A callback's exception has nowhere to go on the loop.
  }
}

void AcceptorCore::BeginHandshake(
    tcp::socket&& peer, const std::shared_ptr<const TlsContext>& context) {
  error_code error;
  std::unique_ptr<TlsTransport> session = TlsTransport::Server(context, error);
  // A session that cannot be made drops its connection, as a failed
  // handshake would.
  if (error || !session) return;
  std::weak_ptr<AcceptorCore> weak = weak_from_this();
  try {
    handshaking.Begin(
        std::move(peer), std::move(session), tls.HandshakeLimit(),
        [weak](std::uint64_t id, const error_code& result) {
          if (const auto self = weak.lock()) self->OnHandshakeDone(id, result);
        },
        [weak](std::uint64_t id) {
          if (const auto self = weak.lock()) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->handshaking.Progressed(id);
          }
        });
  } catch (const std::exception&) {
    // No memory for the handshake: the connection drops.
  }
}

void AcceptorCore::OnHandshakeDone(std::uint64_t id, const error_code& ended) {
  std::unique_ptr<SecuredConnection> secured;
  std::deque<Pending> served;
  error_code error = ended;
  tcp::endpoint peer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    try {
      if (!handshaking.Finish(id, error, secured, peer)) return;
      if (secured && !pending.empty()) {
        served.push_back(std::move(pending.front()));
        pending.pop_front();
      } else if (secured) {
        handshaking.Hold(std::move(secured));
      }
    } catch (const std::exception&) {
      // No memory to keep the connection: it drops.
    }
    // A place came free for another connection.
    ArmAccept();
  }
  if (error) ReportRefused(peer, error);
  if (served.empty() || !secured) return;
  if (served.front().expiry) served.front().expiry->cancel();
  served.front().Serve(Hand(std::move(secured)), error_code());
}

void AcceptorCore::DeliverLater(std::deque<Pending> failed,
                                const error_code& error) noexcept {
  if (failed.empty()) return;
  auto shared = std::make_shared<std::deque<Pending>>(std::move(failed));
  std::shared_ptr<AcceptorCore> self = shared_from_this();
  EventLoop::Work work = [self, shared, error] { self->Fail(*shared, error); };
  const error_code posted = loop.Post(work);
  // A stopped loop has released its callbacks already; without a thread,
  // the failure is reported here.
  if (posted && posted != boost::asio::error::operation_aborted) {
    Fail(*shared, error);
  }
}

void AcceptorCore::ArmAccept() {
  if (acceptArmed || pending.empty() || !listener || destroyed || stopped ||
      handshaking.Full()) {
    return;
  }
  std::weak_ptr<AcceptorCore> weak = weak_from_this();
  const std::uint64_t round = ++acceptRound;
  acceptArmed = true;
  // After a shortage of descriptors every accept would fail at once, for
  // as long as it lasts: the next one waits a little first, never spins.
  const auto pause = backoff.PauseLeft();
  if (pause.count() > 0) {
    acceptPause.expires_after(pause);
    acceptPause.async_wait([weak, round](const error_code& error) {
      if (error == boost::asio::error::operation_aborted) return;
      const std::shared_ptr<AcceptorCore> self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->mutex);
      if (round != self->acceptRound) return;
      self->acceptArmed = false;
      self->ArmAccept();
    });
    return;
  }
  endAcceptWait =
      AwaitAcceptable(*listener, [weak, round](const error_code& error) {
        if (const std::shared_ptr<AcceptorCore> self = weak.lock()) {
          self->OnAcceptable(round, error);
        }
      });
}

void AcceptorCore::DisarmAccept() {
  acceptArmed = false;
  ++acceptRound;
  if (endAcceptWait) endAcceptWait();
  endAcceptWait = nullptr;
}

void AcceptorCore::OnAcceptable(std::uint64_t round, const error_code& ready) {
  std::deque<Pending> served;
  const std::shared_ptr<const TlsContext> context = tls.Context();
  // A connection that runs a handshake gets a strand of its own.
  tcp::socket peer =
      context ? handshaking.NewStream() : tcp::socket(*loop.Context());
  error_code error = ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the listener that was waited on, and only for a callback still
    // pending: a connection is never taken for nobody.
    if (round != acceptRound || !listener) return;
    acceptArmed = false;
    if (pending.empty()) return;
    if (!error) {
      error = AcceptWaiting(*listener, peer);
      backoff.Note(error);
    }
    if (!error && context) {
      // It goes to a call once its handshake is done; accepting goes on.
      BeginHandshake(std::move(peer), context);
    } else if (!error || !(error == boost::asio::error::would_block ||
                           error == boost::asio::error::try_again ||
                           error == boost::asio::error::operation_aborted)) {
      served.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    ArmAccept();
  }
  if (served.empty()) return;
  if (served.front().expiry) served.front().expiry->cancel();
  if (error) {
    Fail(served, error);
  } else {
    served.front().Serve(
        defaults.ApplyTo(new SocketImpl(loop.Sockets(), std::move(peer))),
        error_code());
  }
}

void AcceptorCore::OnExpired(std::uint64_t id) {
  std::deque<Pending> expired = TakePending(id);
  Fail(expired, boost::asio::error::timed_out);
}

}  // namespace net
}  // namespace qz
