#ifndef VELMOR_SRC_HANDSHAKING_HPP
#define VELMOR_SRC_HANDSHAKING_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

class TlsTransport;
struct Handshake;

// An accepted connection with its TLS session, once the handshake is done.
struct SecuredConnection {
  SecuredConnection(boost::asio::ip::tcp::socket&& accepted,
                    std::unique_ptr<TlsTransport> tls) noexcept;
  ~SecuredConnection();

  boost::asio::ip::tcp::socket stream;
  std::unique_ptr<TlsTransport> session;
};

// The TLS handshakes of one acceptor's accepted connections, each running
// beside the others on the loop, so that a client that never finishes its
// handshake delays nobody; and the connections that finished theirs before
// any Listen asked for one.
//
// Each handshake runs on a strand of its own (its stream's executor), with
// a timer that closes the stream at its bound: whatever ends it, the
// stream is only touched on that strand. Not locked itself: the acceptor
// guards it with its own mutex.
class Handshaking {
 public:
  using Finished =
      std::function<void(std::uint64_t id, const boost::system::error_code&)>;
  using Progress = std::function<void(std::uint64_t id)>;

  // Connections held at once, so that a flood costs bounded memory. A
  // handshake is silent until the client's first message has arrived
  // whole; then it has progressed. Silent ones make room for newer ones,
  // the oldest first, and have a short bound of their own: a flood of
  // connections that send nothing only ever displaces its own. Progressed
  // handshakes are never displaced: with kMostHeld of them running (or
  // kMostHeld finished connections that nobody took) the acceptor stops
  // accepting, and new connections wait in the listen queue, until one
  // leaves.
  static constexpr std::size_t kMostHeld = 64;
  static constexpr std::size_t kMostSilent = 256;
  static constexpr std::chrono::milliseconds kSilentLimit{3000};

  explicit Handshaking(std::shared_ptr<boost::asio::io_context> context)
      : context(std::move(context)) {}
  ~Handshaking();
  Handshaking(const Handshaking&) = delete;
  Handshaking& operator=(const Handshaking&) = delete;

  // A stream to accept into, on a strand of its own.
  boost::asio::ip::tcp::socket NewStream() const;

  // Silent handshakes never stop the accepts: Begin ends the oldest of
  // them to make room.
  bool Full() const noexcept {
    return ready.size() >= kMostHeld || progressed >= kMostHeld;
  }
  bool HasReady() const noexcept { return !ready.empty(); }

  // Starts the handshake of `session` over `stream` (from NewStream),
  // which `limit` bounds. `progress` runs once on the stream's strand when
  // the client's first message has arrived (the owner then calls
  // Progressed); `finished` runs once there too, with no error on success,
  // and Finish then hands the connection over.
  void Begin(boost::asio::ip::tcp::socket&& stream,
             std::unique_ptr<TlsTransport> session,
             std::chrono::milliseconds limit, Finished finished,
             Progress progress);
  void Progressed(std::uint64_t id) noexcept;

  // The handshake `id` ended: it leaves the set, and on success its
  // connection goes to `secured`. False when it was abandoned meanwhile
  // (TakeAll). `peer` is the client's address; `error` becomes timed_out
  // for a handshake that its bound ended or that made room for another.
  bool Finish(std::uint64_t id, boost::system::error_code& error,
              std::unique_ptr<SecuredConnection>& secured,
              boost::asio::ip::tcp::endpoint& peer);

  // A connection whose handshake succeeded, for the next Listen.
  void Hold(std::unique_ptr<SecuredConnection> connection);
  std::unique_ptr<SecuredConnection> TakeReady();

  // Everything in flight and held, taken out of the set; CloseAll ends it
  // outside the acceptor's lock.
  using InFlight = std::map<std::uint64_t, std::shared_ptr<Handshake>>;
  struct Abandoned {
    InFlight inFlight;
    std::deque<std::unique_ptr<SecuredConnection>> ready;
  };
  Abandoned TakeAll() noexcept;
  // Closes what TakeAll gave: on each stream's strand while the loop runs,
  // or here once no loop thread runs a handler any more.
  static void CloseAll(Abandoned abandoned, bool loopStopped) noexcept;

 private:
  static void Run(const std::shared_ptr<Handshake>& shake,
                  std::chrono::milliseconds limit, Finished finished,
                  Progress progress);
  // Ends the oldest silent handshake; it finishes with timed_out.
  void EndOldestSilent() noexcept;

  std::shared_ptr<boost::asio::io_context> context;
  InFlight inFlight;
  std::size_t silent = 0;
  std::size_t progressed = 0;
  std::deque<std::unique_ptr<SecuredConnection>> ready;
  std::uint64_t nextId = 1;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_HANDSHAKING_HPP
