#include "connector_core.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "asio_error.hpp"
#include "connect_first.hpp"
#include "inline_failure.hpp"
#include "port_text.hpp"
#include "resolution.hpp"
#include "socket_impl.hpp"
#include "tls_transport.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// The outcome of a callback-form attempt on its way to the loop thread; a
// socket that never reaches its callback is closed with it.
struct Delivery {
  SocketCallback callback;
  std::unique_ptr<VELMORSocket> socket;
  QZSockError result;
};

// "connect to 127.0.0.1:5: Connection refused [system:111]": the step and
// the target as the program gave it, then the system's words.
// A time-out names the bound that `deadline` was made from instead:
// "connect to 127.0.0.1:5: no connection within the 500 ms time-out".
QZSockError TargetFailure(const char* step, const std::string& host,
                          const std::string& service, const error_code& error,
                          const Deadline& deadline = Deadline()) {
  const std::string named = std::string(step) + " " + TargetText(host, service);
  if (error == boost::asio::error::timed_out) {
    return TimeoutError(named, deadline.Limit());
  }
  return AsioError(named.c_str(), error);
}

// Longest the last facade waits for attempt threads: they are woken
// within 100 ms, and one that runs a callback of the program's (no loop
// thread could) may wait for what the caller holds.
constexpr std::chrono::milliseconds kAttemptsEndWait{2000};

}  // namespace

// "connect to 127.0.0.1:5: bind 10.0.0.7:4000: Cannot assign requested
// address [system:99]": the local end the program chose could not be taken.
QZSockError ConnectorCore::LocalFailure(const Target& target,
                                        const error_code& error) {
  const LocalEnd& end = target.local;
  const std::string address =
      end.anyAddress ? std::string("*") : end.address.to_string();
  const std::string step = "connect to " +
                           TargetText(target.host, target.service) + ": bind " +
                           TargetText(address, std::to_string(end.port));
  return AsioError(step.c_str(), error);
}

struct ConnectorCore::AttemptThreads {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;

  void Leave() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    ended.notify_all();
  }
};

namespace {
// The attempt threads of which connector this thread is one, if any.
thread_local const void* attemptOf = nullptr;
}  // namespace

ConnectorCore::ConnectorCore()
    : attemptThreads(std::make_shared<AttemptThreads>()) {}

QZSockError ConnectorCore::SetTarget(const char* addrport) {
  TargetParts parts = SplitTarget(addrport == nullptr ? "" : addrport);
  if (!parts.hasPort) return QZSockOk;
  QZSockError verdict(QZSockOk);
  if (!parts.problem.empty()) {
    verdict =
        QZSockError(QZSockAsioError, parts.problem, QZSockReason::Other, 0);
  }
  std::lock_guard<std::mutex> lock(mutex);
  host = std::move(parts.host);
  service = std::move(parts.service);
  // The target is kept as given, so that Connect fails the same way.
  targetProblem = verdict;
  return verdict;
}

void ConnectorCore::SetTarget(const char* targetHost, unsigned short port) {
  std::string name(targetHost == nullptr ? "" : targetHost);
  std::lock_guard<std::mutex> lock(mutex);
  host = std::move(name);
  service = std::to_string(port);
  targetProblem = QZSockOk;
}

QZSockError ConnectorCore::SetLocalAddress(const char* address,
                                           unsigned short port) {
  LocalEnd chosen;
  chosen.port = port;
  if (address != nullptr) {
    // "[::1]" as in a target text, or "::1".
    std::string text(address);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
      text = text.substr(1, text.size() - 2);
    }
    error_code error;
    chosen.address = boost::asio::ip::make_address(text, error);
    // Windows' parser takes more than the address itself ("1.2.3",
    // "127.0.0.1:80"): an IPv4 address is taken only as its four decimal
    // numbers, and brackets only around a whole IPv6 address, as on Linux.
    if (!error && (chosen.address.is_v4()
                       ? chosen.address.to_string() != text
                       : text.find_first_of("[]") != std::string::npos)) {
      error = boost::asio::error::invalid_argument;
    }
    if (error) {
      const std::string step = "local address \"" + std::string(address) + "\"";
      return AsioError(step.c_str(), boost::asio::error::invalid_argument);
    }
    chosen.anyAddress = false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  local = chosen;
  return QZSockOk;
}

void ConnectorCore::SetTimeout(std::chrono::milliseconds bound) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  timeout = bound;
}

void ConnectorCore::OnDestroy() noexcept {
  std::map<std::uint64_t, SocketCallback> released;
  {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed = true;
    calls.CancelAll(/*replaced=*/false);
    released.swap(waiting);
  }
  loop.Stop();
  // The released callbacks go uncalled, with no lock held: they may hold
  // the last copy of a facade.
}

void ConnectorCore::Close() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  OnDestroy();
  AttemptThreads& threads = *attemptThreads;
  const int self = attemptOf == &threads ? 1 : 0;
  std::unique_lock<std::mutex> lock(threads.mutex);
  threads.ended.wait_for(lock, kAttemptsEndWait,
                         [&threads, self] { return threads.running <= self; });
}

QZSockError ConnectorCore::SetThreads(unsigned count) noexcept {
  const error_code error = loop.SetThreads(count);
  return error ? AsioError("threads", error) : QZSockOk;
}

ConnectorCore::Target ConnectorCore::Snapshot() const {
  return Target{host,
                service,
                targetProblem,
                local,
                Deadline::After(timeout),
                tls.Context(),
                tls.ServerNameFor(host),
                tls.HandshakeLimit()};
}

VELMORSocket* ConnectorCore::Connect(QZSockError& result) {
  // The last facade may go while this call waits: the core, its io_context
  // and its mutex stay alive until the call returns.
  const std::shared_ptr<ConnectorCore> self = shared_from_this();
  Target target;
  std::shared_ptr<CallCancel> call;
  {
    std::lock_guard<std::mutex> lock(mutex);
    target = Snapshot();
    call = calls.Add();
    if (closed) call->canceled.store(true);
  }
  VELMORSocket* socket = Attempt(target, call->canceled, result);
  EndCall(call);
  return socket;
}

VELMORSocket* ConnectorCore::Attempt(const Target& target,
                                     const std::atomic<bool>& canceled,
                                     QZSockError& result) {
  if (target.problem != QZSockOk) {
    result = target.problem;
    return nullptr;
  }
  if (canceled.load()) {
    result = TargetFailure("connect to", target.host, target.service,
                           boost::asio::error::operation_aborted);
    return nullptr;
  }
  try {
    Resolution::Results endpoints;
    error_code error = Resolution::Resolve(
        target.host, target.service, target.deadline, canceled, endpoints);
    if (error) {
      result = TargetFailure("resolve", target.host, target.service, error,
                             target.deadline);
      return nullptr;
    }
    // The io_context's first socket sets up its reactor, which needs
    // descriptors of its own: out of them, it throws.
    tcp::socket stream(*loop.Context());
    bool bindFailed = false;
    error = ConnectFirst(stream, endpoints, target.local, target.deadline,
                         canceled, bindFailed);
    if (error && bindFailed) {
      result = LocalFailure(target, error);
      return nullptr;
    }
    if (error) {
      result = TargetFailure("connect to", target.host, target.service, error,
                             target.deadline);
      return nullptr;
    }
    if (target.tlsContext) {
      std::unique_ptr<TlsTransport> session;
      // Made once: a time-out names the bound that ended the handshake.
      const Deadline handshakeBy =
          target.deadline.Within(target.handshakeLimit);
      error = Secure(stream, target, handshakeBy, canceled, session);
      if (error) {
        // The address answered: its certificate or its TLS is what failed,
        // and another address of the name would not mend that.
        const std::string why = session ? session->Explain(error) : "";
        if (why.empty()) {
          result = TargetFailure("handshake with", target.host, target.service,
                                 error, handshakeBy);
        } else {
          const std::string step = "handshake with " +
                                   TargetText(target.host, target.service) +
                                   ": " + why;
          result = AsioError(step.c_str(), error);
        }
        return nullptr;
      }
      result = QZSockOk;
      return defaults.ApplyTo(new SocketImpl(loop.Sockets(), std::move(stream),
                                             std::move(session)));
    }
    result = QZSockOk;
    return defaults.ApplyTo(new SocketImpl(loop.Sockets(), std::move(stream)));
  } catch (const boost::system::system_error& failure) {
    result = TargetFailure("connect to", target.host, target.service,
                           failure.code());
  } catch (const std::exception&) {
    result = TargetFailure("connect to", target.host, target.service,
                           boost::asio::error::no_memory);
  }
  return nullptr;
}

error_code ConnectorCore::Secure(tcp::socket& stream, const Target& target,
                                 const Deadline& deadline,
                                 const std::atomic<bool>& canceled,
                                 std::unique_ptr<TlsTransport>& session) {
  error_code error;
  session = TlsTransport::Client(target.tlsContext, target.serverName, error);
  if (error) return error;
  return session->Handshake(stream.native_handle(), deadline, canceled);
}

void ConnectorCore::EndCall(const std::shared_ptr<CallCancel>& call) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  calls.Remove(call);
}

std::future<VELMORSocket*> ConnectorCore::ConnectAsync() {
  std::shared_ptr<ConnectorCore> self = shared_from_this();
  try {
    return std::async(std::launch::async, [self] {
      QZSockError ignored(QZSockOk);
      return self->Connect(ignored);
    });
  } catch (const std::system_error&) {
    // No thread for the task: the attempt fails, as documented, with null.
    std::promise<VELMORSocket*> failed;
    failed.set_value(nullptr);
    return failed.get_future();
  }
}

void ConnectorCore::ConnectAsync(SocketCallback callback) noexcept {
  std::uint64_t id = 0;
  Target target;
  std::shared_ptr<CallCancel> call;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    if (!destroyed) {
      // The target is taken now, so a later OnCreate changes nothing here.
      target = Snapshot();
      call = calls.Add();
      id = nextId++;
      waiting.emplace(id, std::move(callback));
    }
  } catch (const std::exception&) {
    callback(nullptr, AsioError(boost::asio::error::no_memory));
    return;
  }
  if (id == 0) {
    ReportAfterDestroy(this, loop, callback);
    return;
  }
  std::shared_ptr<ConnectorCore> self = shared_from_this();
  std::shared_ptr<AttemptThreads> threads = attemptThreads;
  {
    std::lock_guard<std::mutex> lock(threads->mutex);
    ++threads->running;
  }
  try {
    std::function<void()> attempt = [self, id, target, call] {
      self->RunAttempt(id, target, call);
    };
    std::thread([attempt, threads]() mutable {
      attemptOf = threads.get();
      attempt();
      // What the attempt holds goes as soon as it has reported, as the
      // program may use copies of it; only then the thread's TLS state,
      // and only then may the last facade return.
      attempt = nullptr;
      ReleaseTlsThreadState();
      threads->Leave();
    }).detach();
  } catch (const std::system_error& failure) {
    threads->Leave();
    EndCall(call);
    Finish(id, nullptr, ThreadStartError(failure));
  }
}

void ConnectorCore::RunAttempt(std::uint64_t id, const Target& target,
                               const std::shared_ptr<CallCancel>& call) {
  QZSockError result(QZSockOk);
  VELMORSocket* socket = Attempt(target, call->canceled, result);
  EndCall(call);
  Finish(id, socket, result);
}

void ConnectorCore::Finish(std::uint64_t id, VELMORSocket* socket,
                           QZSockError result) {
  auto delivery = std::make_shared<Delivery>(
      Delivery{nullptr, std::unique_ptr<VELMORSocket>(socket), result});
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = waiting.find(id);
    if (found == waiting.end()) return;  // released by OnDestroy
    delivery->callback = std::move(found->second);
    waiting.erase(found);
  }
  EventLoop::Work work = [delivery] {
    delivery->callback(delivery->socket.release(), delivery->result);
  };
  const error_code posted = loop.Post(work);
  if (posted == boost::asio::error::operation_aborted) return;
  // Without a loop thread, the outcome is delivered here rather than lost.
  if (posted) work();
}

}  // namespace net
}  // namespace qz
