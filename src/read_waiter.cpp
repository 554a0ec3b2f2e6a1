#include "read_waiter.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "asio_error.hpp"
#include "socket_impl.hpp"
#include "stream_io.hpp"
#include "timer_delay.hpp"

namespace qz {
namespace net {

namespace {

// The waiter whose callback this thread runs now, if any.
thread_local const ReadWaiter* serving = nullptr;

class ServingScope {
 public:
  explicit ServingScope(const ReadWaiter* waiter) noexcept : outer(serving) {
    serving = waiter;
  }
  ~ServingScope() { serving = outer; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  const ReadWaiter* outer;
};

bool WouldBlock(const boost::system::error_code& error) {
  return error == boost::asio::error::would_block ||
         error == boost::asio::error::try_again;
}

}  // namespace

ReadWaiter::ReadWaiter(SocketImpl& socket, bool gone) noexcept
    : host(&socket), makerGone(gone) {}

bool ReadWaiter::InsideCallback() const noexcept { return serving == this; }

QZSockError ReadWaiter::Arm(std::size_t bytes, ReadyCallback fresh,
                            std::chrono::milliseconds timeout) noexcept {
  Lock lock(mutex);
  if (detached || closed) {
    return AsioError("wait", boost::asio::error::bad_descriptor);
  }
  if (makerGone) {
    return AsioError("wait", boost::asio::error::operation_aborted);
  }
  if (callback) return AsioError("wait", boost::asio::error::already_started);
  try {
    if (timeout.count() > 0) {
      if (!timer) {
        timer = std::make_unique<boost::asio::steady_timer>(
            host->Stream().get_executor());
      }
      timer->expires_after(TimerDelay(timeout));
      std::weak_ptr<ReadWaiter> self = weak_from_this();
      const std::uint64_t current = generation + 1;
      timer->async_wait([self, current](const boost::system::error_code& e) {
        if (const auto waiter = self.lock()) waiter->OnTimer(e, current);
      });
    }
    callback = std::move(fresh);
    wanted = bytes;
    ++generation;
    ending = {};
    pending.store(true, std::memory_order_relaxed);
    // The wait asked for during a callback starts once it has returned.
    if (running) {
      deferred = true;
    } else {
      Start(lock);
    }
  } catch (const std::exception&) {
    callback = nullptr;
    pending.store(false, std::memory_order_relaxed);
    if (timer) timer->cancel();
    return AsioError("wait", boost::asio::error::no_memory);
  }
  return QZSockOk;
}

// Bytes already buffered complete the wait on the loop's next turn, never
// inside the call, so a callback that waits again and again still lets the
// other sockets' callbacks run in between.
void ReadWaiter::Start(Lock&) {
  // Bytes already inside the transport (TLS records that came with earlier
  // ones) never make the descriptor readable: they are taken first.
  if (host->Buffered() >= wanted || host->TransportHoldsInput()) {
    const std::uint64_t current = generation;
    std::shared_ptr<ReadWaiter> self = shared_from_this();
    boost::asio::post(host->Loop(),
                      [self, current] { self->OnReadable({}, current); });
    return;
  }
  AwaitReadable();
}

void ReadWaiter::AwaitReadable() {
  const std::uint64_t current = generation;
  std::shared_ptr<ReadWaiter> self = shared_from_this();
  host->Stream().async_wait(
      boost::asio::socket_base::wait_read,
      [self, current](const boost::system::error_code& error) {
        self->OnReadable(error, current);
      });
  armed = true;
  if (!descriptorChecked) {
    // The readiness wait puts the descriptor in non-blocking mode (once);
    // the socket's blocking calls expect the mode it had.
    boost::system::error_code ignored;
    PrepareStream(host->Stream().native_handle(), ignored);
    descriptorChecked = true;
  }
}

void ReadWaiter::OnReadable(const boost::system::error_code& error,
                            std::uint64_t current) {
  Lock lock(mutex);
  if (detached || current != generation || !callback || running) return;
  armed = false;
  boost::system::error_code result = ending;
  if (!result && error) result = error;
  if (!result) {
    bool complete = false;
    result = host->TakeIn(wanted, complete);
    if (WouldBlock(result) || (!result && !complete)) {
      try {
        AwaitReadable();
        return;
      } catch (const std::exception&) {
        result = boost::asio::error::no_memory;
      }
    }
  }
  Deliver(lock, result);
}

void ReadWaiter::OnTimer(const boost::system::error_code& error,
                         std::uint64_t current) {
  if (error == boost::asio::error::operation_aborted) return;
  Lock lock(mutex);
  if (detached || current != generation || !callback) return;
  if (running) {
    ending = boost::asio::error::timed_out;  // delivered when it returns
    return;
  }
  Deliver(lock, boost::asio::error::timed_out);
}

ReadyCallback ReadWaiter::Take() noexcept {
  ReadyCallback taken = std::move(callback);
  callback = nullptr;
  pending.store(false, std::memory_order_relaxed);
  host->WaitEnded();
  ending = {};
  if (timer) timer->cancel();
  if (armed) {
    boost::system::error_code ignored;
    host->Stream().cancel(ignored);
    armed = false;
  }
  return taken;
}

void ReadWaiter::Deliver(Lock& lock, boost::system::error_code result) {
  const std::shared_ptr<ReadWaiter> self = shared_from_this();
  for (;;) {
    ReadyCallback taken = Take();
    const QZSockError outcome =
        result ? host->WaitFailure(result) : QZSockError(QZSockOk);
    running = true;
    lock.unlock();
    {
      ServingScope scope(this);
      taken(outcome);
      taken = nullptr;  // what it holds goes outside the lock
    }
    lock.lock();
    running = false;
    callbackReturned.notify_all();
    if (!deferred) return;
    deferred = false;
    if (detached || !callback) return;
    if (!ending) {
      try {
        Start(lock);
        return;
      } catch (const std::exception&) {
        ending = boost::asio::error::no_memory;
      }
    }
    result = ending;
  }
}

void ReadWaiter::Cancel() noexcept {
  Lock lock(mutex);
  if (detached || !callback) return;
  ending = boost::asio::error::operation_aborted;
  if (running) return;  // the deferred wait ends when the callback returns
  if (armed) {
    boost::system::error_code ignored;
    host->Stream().cancel(ignored);
  }
  // Otherwise a completion is already on its way and finds `ending`.
}

ReadyCallback ReadWaiter::TakeForClose() noexcept {
  Lock lock(mutex);
  closed = true;
  while (running && !InsideCallback()) callbackReturned.wait(lock);
  if (detached || !callback) return nullptr;
  if (running) {
    ending = boost::asio::error::operation_aborted;
    return nullptr;
  }
  return Take();
}

void ReadWaiter::EndForMaker() noexcept {
  Lock lock(mutex);
  makerGone = true;
  while (running && !InsideCallback()) callbackReturned.wait(lock);
  if (detached || !callback) return;
  if (running) {
    // Called from inside this socket's own callback: the wait it asked for
    // ends as that callback returns.
    ending = boost::asio::error::operation_aborted;
    return;
  }
  Deliver(lock, boost::asio::error::operation_aborted);
}

void ReadWaiter::Detach() noexcept {
  Lock lock(mutex);
  while (running && !InsideCallback()) callbackReturned.wait(lock);
  ReadyCallback taken;
  if (callback) taken = Take();
  if (timer) timer->cancel();
  deferred = false;
  detached = true;
  host = nullptr;
  lock.unlock();
  if (!taken) return;
  ServingScope scope(this);
  taken(AsioError("wait", boost::asio::error::operation_aborted));
}

}  // namespace net
}  // namespace qz
