#include "handshaking.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "timer_delay.hpp"
#include "tls_transport.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;
using boost::system::error_code;

// One connection in its handshake. Everything here is touched on the
// stream's strand only, once the handshake has begun.
struct Handshake {
  Handshake(std::uint64_t number, tcp::socket&& accepted,
            std::unique_ptr<TlsTransport> tls)
      : id(number),
        stream(std::move(accepted)),
        session(std::move(tls)),
        expiry(stream.get_executor()) {}

  // Ends the handshake from outside: it then finishes with an error.
  void End() noexcept {
    error_code ignored;
    expiry.cancel();
    stream.close(ignored);
  }

  const std::uint64_t id;
  tcp::socket stream;
  std::unique_ptr<TlsTransport> session;
  boost::asio::steady_timer expiry;
  // The client's address, for the report of a failure.
  tcp::endpoint peer;
  // Under the owner's lock.
  bool progressed = false;
  bool displaced = false;
  // Set on the strand, read by Finish.
  std::atomic<bool> timedOut{false};
};

namespace {

// Bounds the handshake until `end`, replacing an earlier bound; past it the
// handshake ends as timed out. On the strand.
void ExpireAt(const std::shared_ptr<Handshake>& shake,
              boost::asio::steady_timer::time_point end) {
  shake->expiry.expires_at(end);
  shake->expiry.async_wait([shake](const error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    shake->timedOut.store(true);
    shake->End();
  });
}

}  // namespace

SecuredConnection::SecuredConnection(tcp::socket&& accepted,
                                     std::unique_ptr<TlsTransport> tls) noexcept
    : stream(std::move(accepted)), session(std::move(tls)) {}

SecuredConnection::~SecuredConnection() = default;

Handshaking::~Handshaking() = default;

tcp::socket Handshaking::NewStream() const {
  return tcp::socket(boost::asio::make_strand(*context));
}

void Handshaking::Begin(tcp::socket&& stream,
                        std::unique_ptr<TlsTransport> session,
                        std::chrono::milliseconds limit, Finished finished,
                        Progress progress) {
  // Silent handshakes make room, the oldest first: connections that send
  // nothing displace only their own kind.
  if (silent >= kMostSilent) EndOldestSilent();
  auto shake = std::make_shared<Handshake>(nextId++, std::move(stream),
                                           std::move(session));
  error_code unknown;
  shake->peer = shake->stream.remote_endpoint(unknown);
  inFlight.emplace(shake->id, shake);
  ++silent;
  try {
    Run(shake, limit, std::move(finished), std::move(progress));
  } catch (...) {
    inFlight.erase(shake->id);
    --silent;
    throw;
  }
}

void Handshaking::EndOldestSilent() noexcept {
  for (const auto& entry : inFlight) {
    const std::shared_ptr<Handshake>& shake = entry.second;
    if (shake->progressed || shake->displaced) continue;
    shake->displaced = true;
    --silent;
    try {
      boost::asio::post(shake->stream.get_executor(),
                        [shake] { shake->End(); });
    } catch (const std::exception&) {
      // No memory for the post: its own time bound still ends it.
    }
    return;
  }
}

void Handshaking::Progressed(std::uint64_t id) noexcept {
  const auto found = inFlight.find(id);
  if (found == inFlight.end()) return;
  Handshake& shake = *found->second;
  if (shake.progressed || shake.displaced) return;
  shake.progressed = true;
  --silent;
  ++progressed;
}

void Handshaking::Run(const std::shared_ptr<Handshake>& shake,
                      std::chrono::milliseconds limit, Finished finished,
                      Progress progress) {
  boost::asio::post(
      shake->stream.get_executor(), [shake, limit, finished, progress] {
        const auto start = boost::asio::steady_timer::clock_type::now();
        const auto whole = TimerDelay(limit);
        ExpireAt(shake, start + std::min(whole, TimerDelay(kSilentLimit)));
        StartHandshake(
            shake->stream, *shake->session,
            [shake, finished](const error_code& error) {
              shake->expiry.cancel();
              finished(shake->id, error);
            },
            [shake, start, whole, progress] {
              // The rest of the whole bound, from the start.
              ExpireAt(shake, start + whole);
              progress(shake->id);
            });
      });
}

bool Handshaking::Finish(std::uint64_t id, error_code& error,
                         std::unique_ptr<SecuredConnection>& secured,
                         tcp::endpoint& peer) {
  const auto found = inFlight.find(id);
  if (found == inFlight.end()) return false;
  const std::shared_ptr<Handshake> shake = std::move(found->second);
  inFlight.erase(found);
  if (shake->progressed) {
    --progressed;
  } else if (!shake->displaced) {
    --silent;
  }
  peer = shake->peer;
  if (error && (shake->displaced || shake->timedOut.load())) {
    error = boost::asio::error::timed_out;
  }
  if (!error) {
    secured.reset(new SecuredConnection(std::move(shake->stream),
                                        std::move(shake->session)));
  } else {
    // The refused client learns of it now, not when the handshake's last
    // reference goes: a loop that the failure callback stopped (OnDestroy)
    // keeps that until the acceptor ends.
    error_code ignored;
    shake->stream.close(ignored);
  }
  return true;
}

void Handshaking::Hold(std::unique_ptr<SecuredConnection> connection) {
  ready.push_back(std::move(connection));
}

std::unique_ptr<SecuredConnection> Handshaking::TakeReady() {
  if (ready.empty()) return nullptr;
  std::unique_ptr<SecuredConnection> oldest = std::move(ready.front());
  ready.pop_front();
  return oldest;
}

Handshaking::Abandoned Handshaking::TakeAll() noexcept {
  Abandoned taken;
  taken.inFlight.swap(inFlight);
  silent = progressed = 0;
  taken.ready.swap(ready);
  return taken;
}

void Handshaking::CloseAll(Abandoned abandoned, bool loopStopped) noexcept {
  for (const auto& entry : abandoned.inFlight) {
    const std::shared_ptr<Handshake>& shake = entry.second;
    if (loopStopped) {
      shake->End();
      continue;
    }
    try {
      boost::asio::post(shake->stream.get_executor(),
                        [shake] { shake->End(); });
    } catch (const std::exception&) {
      // No memory for the post: its own time bound still ends it.
    }
  }
  // Finished connections that nobody took close here.
  abandoned.ready.clear();
}

}  // namespace net
}  // namespace qz
