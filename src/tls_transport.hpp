#ifndef VELMOR_SRC_TLS_TRANSPORT_HPP
#define VELMOR_SRC_TLS_TRANSPORT_HPP

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "tls_context.hpp"
#include "transport.hpp"

namespace qz {
namespace net {

class TlsSession;

// TLS over a connected stream. OpenSSL never touches the descriptor: it
// reads the bytes this transport received and writes into a buffer that
// this transport sends, both through stream_io with the call's deadline and
// cancel flag, so time-outs, Shutdown and non-blocking descriptors behave
// as over plain TCP.
//
// Failures are error codes: OpenSSL's own in asio's ssl category (reason
// TlsFailure, or CertificateRejected for a certificate the peer refused or
// did not send), a failed verification of the peer's certificate in the
// "tls.verify" category (tls_error.hpp), asio's eof at the peer's
// close_notify, and asio's ssl stream_truncated ("stream truncated") when
// the stream ends without one.
class TlsTransport final : public Transport {
 public:
  // A session that waits for a client's handshake.
  static std::unique_ptr<TlsTransport> Server(
      std::shared_ptr<const TlsContext> context,
      boost::system::error_code& error);
  // A session that starts the handshake, sends `serverName` as SNI (an IP
  // address is not sent) and checks the server's certificate against it,
  // as a DNS name or an IP address; "" checks no name.
  static std::unique_ptr<TlsTransport> Client(
      std::shared_ptr<const TlsContext> context, const std::string& serverName,
      boost::system::error_code& error);

  ~TlsTransport() override;

  // The whole handshake on the calling thread, bounded by `deadline` and
  // ended by `canceled`; no error: the session is ready.
  boost::system::error_code Handshake(StreamHandle handle,
                                      const Deadline& deadline,
                                      const std::atomic<bool>& canceled);

  std::size_t Receive(StreamHandle handle, void* into, std::size_t size,
                      Waiting waiting, const Deadline& deadline,
                      const std::atomic<bool>& canceled,
                      boost::system::error_code& error) override;
  std::uint64_t Send(StreamHandle handle, const Piece* pieces, int count,
                     const Deadline& deadline,
                     const std::atomic<bool>& canceled,
                     boost::system::error_code& error) override;
  bool HoldsInput() const noexcept override;
  bool HoldsOutput() const noexcept override;
  void EndSending(StreamHandle handle,
                  const Deadline& deadline) noexcept override;
  boost::system::error_code EndStream(StreamHandle handle,
                                      const Deadline& deadline,
                                      Waiting waiting) noexcept override;
  std::string PeerCertificateName() const override;
  std::string TlsVersion() const override;
  std::string TlsCipher() const override;

  // A failed handshake's error in words a user can act on (see
  // TlsSession::Explain); "" when OpenSSL's own say it all.
  std::string Explain(const boost::system::error_code& error) const;

  // The session itself, for the asynchronous handshake.
  TlsSession& Session() noexcept { return *session; }

 private:
  explicit TlsTransport(std::unique_ptr<TlsSession> session) noexcept;

  std::unique_ptr<TlsSession> session;
};

using HandshakeHandler = std::function<void(const boost::system::error_code&)>;
// Called once, on the stream's executor, when the peer's first handshake
// message has arrived whole (the session answered it).
using ProgressHandler = std::function<void()>;

// Runs `session`'s handshake over `stream` on the stream's executor without
// ever blocking; calls `done` exactly once, on that executor and never
// inside this call (no error: success). Closing or
// canceling `stream` ends it with operation_aborted. The caller keeps stream
// and session alive until `done` and bounds it (a timer that closes the
// stream). `progressed`, if set, learns when the peer's first message has
// arrived.
void StartHandshake(boost::asio::ip::tcp::socket& stream, TlsTransport& session,
                    HandshakeHandler done, ProgressHandler progressed = {});

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TLS_TRANSPORT_HPP
