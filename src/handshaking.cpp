#include "handshaking.hpp"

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
};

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
                        std::chrono::milliseconds limit, Finished finished) {
  // The oldest handshake still running goes, so that connections that
  // never finish cannot lock out the ones that would.
  if (inFlight.size() >= kMostHeld) {
    Abandoned oldest;
    oldest.inFlight.insert(inFlight.extract(inFlight.begin()));
    CloseAll(std::move(oldest), /*loopStopped=*/false);
  }
  auto shake = std::make_shared<Handshake>(nextId++, std::move(stream),
                                           std::move(session));
  inFlight.emplace(shake->id, shake);
  try {
    Run(shake, limit, std::move(finished));
  } catch (...) {
    inFlight.erase(shake->id);
    throw;
  }
}

void Handshaking::Run(const std::shared_ptr<Handshake>& shake,
                      std::chrono::milliseconds limit, Finished finished) {
  boost::asio::post(shake->stream.get_executor(), [shake, limit, finished] {
    shake->expiry.expires_after(TimerDelay(limit));
    shake->expiry.async_wait([shake](const error_code& error) {
      if (error != boost::asio::error::operation_aborted) shake->End();
    });
    StartHandshake(shake->stream, *shake->session,
                   [shake, finished](const error_code& error) {
                     shake->expiry.cancel();
                     finished(shake->id, error);
                   });
  });
}

bool Handshaking::Finish(std::uint64_t id, bool succeeded,
                         std::unique_ptr<SecuredConnection>& secured) {
  const auto found = inFlight.find(id);
  if (found == inFlight.end()) return false;
  const std::shared_ptr<Handshake> shake = std::move(found->second);
  inFlight.erase(found);
  if (succeeded) {
    secured.reset(new SecuredConnection(std::move(shake->stream),
                                        std::move(shake->session)));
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
