/*
 * Wraps a TlsSession as a stream transport. Server and Client make the session and set its side,
 * and a client also gets the expected peer name. Handshake, Receive, Send and EndStream then hand
 * the caller's handle, deadline and cancel flag on to the session. Handshake loops over Advance,
 * PushOutput and Fill with calls that may wait. StartHandshake runs the same steps on an asio loop
 * through HandshakeRun, which uses only calls that never wait and parks on asynchronous readiness
 * waits instead. EndStream sends close_notify, then reads and discards until the peer ends its
 * side.
 */
#include "tls_transport.hpp"

#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "tls_error.hpp"
#include "tls_session.hpp"

namespace qz {
namespace net {

namespace {

// A cancel flag that stays false, for calls with no caller's flag: EndStream's drain and the
// asynchronous handshake.
const std::atomic<bool> kNeverCanceled{false};

// "[::1]" as OnCreate may give it is the address ::1.
std::string Unbracketed(const std::string& name) {
  // The size check leaves "[]" as it is; "[::1]" gives "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    return name.substr(1, name.size() - 2);
  }
  return name;
}

// An address is checked against the certificate's IP entries and never
// sent as SNI, which names hosts only; a name is both.
bool ExpectServer(SSL* ssl, const std::string& serverName) {
  // An empty name sets neither SNI nor an expected name or address on the session.
  if (serverName.empty()) return true;
  const std::string name = Unbracketed(serverName);
  boost::system::error_code notAddress;
  // Parsing succeeds for IPv4 and IPv6 text; success picks the address branch.
  boost::asio::ip::make_address(name, notAddress);
  if (!notAddress) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) ==
           1;
  }
  // Rejects wildcards that cover only part of a label in the certificate's names.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
         SSL_set1_host(ssl, name.c_str()) == 1;
}

boost::system::error_code QueuedOrInvalid() {
  // Takes the oldest error queued on this thread and clears the rest, so none leak into a later
  // call's report. With nothing queued, the result is invalid_argument.
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (queued == 0) return boost::asio::error::invalid_argument;
  return boost::system::error_code(static_cast<int>(queued),
                                   boost::asio::error::get_ssl_category());
}

}  // namespace

TlsTransport::TlsTransport(std::unique_ptr<TlsSession> made) noexcept
    : session(std::move(made)) {}

TlsTransport::~TlsTransport() = default;

std::unique_ptr<TlsTransport> TlsTransport::Server(
    std::shared_ptr<const TlsContext> context,
    boost::system::error_code& error) {
  std::unique_ptr<TlsSession> session =
      TlsSession::Make(std::move(context), error);
  if (!session) return nullptr;
  // In accept state, the session's first Advance waits for the client's opening message.
  SSL_set_accept_state(session->Native());
  std::unique_ptr<TlsTransport> made(new (std::nothrow)
                                         TlsTransport(std::move(session)));
  // A failed nothrow allocation becomes no_memory and a null result; the session is freed by its
  // local owner.
  if (!made) error = boost::asio::error::no_memory;
  return made;
}

std::unique_ptr<TlsTransport> TlsTransport::Client(
    std::shared_ptr<const TlsContext> context, const std::string& serverName,
    boost::system::error_code& error) {
  std::unique_ptr<TlsSession> session =
      TlsSession::Make(std::move(context), error);
  if (!session) return nullptr;
  SSL_set_connect_state(session->Native());
  // When setting the name fails, the session is dropped and the error comes from OpenSSL's queue,
  // or is invalid_argument.
  if (!ExpectServer(session->Native(), serverName)) {
    error = QueuedOrInvalid();
    return nullptr;
  }
  std::unique_ptr<TlsTransport> made(new (std::nothrow)
                                         TlsTransport(std::move(session)));
  if (!made) error = boost::asio::error::no_memory;
  return made;
}

// Each turn sends what OpenSSL wrote (an alert too, before a failure is
// reported, so that the peer learns why) and then waits for the peer.
boost::system::error_code TlsTransport::Handshake(
    StreamHandle handle, const Deadline& deadline,
    const std::atomic<bool>& canceled) {
  boost::system::error_code ignored;
  PrepareStream(handle, ignored);
  for (;;) {
    boost::system::error_code failure;
    const TlsSession::Turn turn = session->Advance(failure);
    // Output goes out before the turn is judged, so a Finished turn's last message is on the
    // stream before success is reported. A failed turn's error wins over a send error.
    const boost::system::error_code sent =
        session->PushOutput(handle, deadline, canceled, true);
    if (turn == TlsSession::Turn::Failed) return failure;
    if (sent) return sent;
    if (turn == TlsSession::Turn::Finished) {
      session->Finish();
      return {};
    }
    boost::system::error_code received;
    // Only a NeedsInput turn gets here. Fill may wait, up to the deadline.
    session->Fill(handle, Waiting::Allowed, deadline, canceled, received);
    if (received) return received;
  }
}

std::size_t TlsTransport::Receive(StreamHandle handle, void* into,
                                  std::size_t size, Waiting waiting,
                                  const Deadline& deadline,
                                  const std::atomic<bool>& canceled,
                                  boost::system::error_code& error) {
  return session->Receive(handle, into, size, waiting, deadline, canceled,
                          error);
}

std::uint64_t TlsTransport::Send(StreamHandle handle, const Piece* pieces,
                                 int count, const Deadline& deadline,
                                 const std::atomic<bool>& canceled,
                                 boost::system::error_code& error) {
  return session->Send(handle, pieces, count, deadline, canceled, error);
}

bool TlsTransport::HoldsInput() const noexcept { return session->HoldsInput(); }

bool TlsTransport::HoldsOutput() const noexcept {
  return session->HoldsOutput();
}

void TlsTransport::EndSending(StreamHandle handle,
                              const Deadline& deadline) noexcept {
  session->EndSending(handle, deadline);
}

namespace {

bool ResetByPeer(const boost::system::error_code& error) {
  return error == boost::asio::error::connection_reset ||
         error == boost::asio::error::broken_pipe ||
         error == boost::asio::error::connection_aborted;
}

}  // namespace

// Ends once the peer has ended its side: its close_notify (eof) or the
// stream's end without one (stream_truncated). A reset is reported: the
// system threw away what the peer had not read yet, unless the peer's
// close_notify had arrived, which it sends only after reading all it wants.
boost::system::error_code TlsTransport::EndStream(StreamHandle handle,
                                                  const Deadline& deadline,
                                                  Waiting waiting) noexcept {
  const boost::system::error_code sent = session->EndSending(handle, deadline);
  // A reset or broken pipe while sending does not end the call, because the peer's close_notify
  // may already have arrived and reading decides. Any other send failure, timed_out included,
  // returns at once.
  if (sent && !ResetByPeer(sent)) return sent;
  StopSending(handle);
  // Plain text still arriving is thrown away, up to 4096 bytes per pass.
  char discarded[4096];
  for (;;) {
    // A peer that never stops sending ends here too.
    if (deadline.Passed()) return boost::asio::error::timed_out;
    boost::system::error_code error;
    session->Receive(handle, discarded, sizeof discarded, waiting, deadline,
                     kNeverCanceled, error);
    // With Waiting::Never, would_block means the peer has not ended yet. That case is reported
    // like a passed deadline, as timed_out.
    if (error == boost::asio::error::would_block ||
        error == boost::asio::error::try_again ||
        error == boost::asio::error::timed_out) {
      return boost::asio::error::timed_out;
    }
    // eof is the peer's close_notify, a clean end even after a reset while sending.
    if (error == boost::asio::error::eof) return {};
    if (ResetByPeer(error)) return error;
    // Other errors, stream_truncated among them, end the wait. A reset from sending is reported,
    // otherwise success: sending hit broken_pipe and reading got stream_truncated gives
    // broken_pipe.
    if (error) return ResetByPeer(sent) ? sent : boost::system::error_code();
  }
}

std::string TlsTransport::PeerCertificateName() const {
  return session->PeerName();
}

std::string TlsTransport::Explain(
    const boost::system::error_code& error) const {
  return session->Explain(error);
}

std::string TlsTransport::TlsVersion() const { return session->Version(); }

std::string TlsTransport::TlsCipher() const { return session->Cipher(); }

// ---------------------------------------------------------------- async

namespace {

// The handshake of one accepted stream on its loop: every system call is
// one that never waits, and each wait is an asynchronous readiness wait,
// so no handshake holds a loop thread.
class HandshakeRun : public std::enable_shared_from_this<HandshakeRun> {
 public:
  // Holds references only, so the socket and session must outlive every pending wait or post,
  // which keep the run alive through shared_ptr.
  HandshakeRun(boost::asio::ip::tcp::socket& stream, TlsSession& session,
               HandshakeHandler done, ProgressHandler progressed)
      : stream(stream),
        session(session),
        done(std::move(done)),
        progressed(std::move(progressed)) {}

  void Continue() {
    for (;;) {
      // False on the first pass, so Advance runs once before any read.
      if (needsInput) {
        boost::system::error_code error;
        // Fill never waits here. would_block or try_again parks the run until the socket is
        // readable.
        session.Fill(stream.native_handle(), Waiting::Never, Deadline(),
                     kNeverCanceled, error);
        if (WouldBlock(error)) return Await(Direction::Read);
        if (error) return End(error);
      }
      turn = session.Advance(failure);
      needsInput = turn == TlsSession::Turn::NeedsInput;
      // An answer means the peer's first message arrived whole.
      if (progressed && turn != TlsSession::Turn::Failed &&
          session.HoldsOutput()) {
        // Moved out and nulled before the call, so it runs at most once.
        ProgressHandler once = std::move(progressed);
        progressed = nullptr;
        once();
      }
      if (!Drain()) return;
    }
  }

  // Sends what is held; false when it waits for room or has ended.
  bool Drain() {
    // With an expired deadline PushOutput does not wait for room. timed_out means the socket
    // buffer is full and the rest is sent once the socket is writable.
    const boost::system::error_code sent = session.PushOutput(
        stream.native_handle(), Deadline::Expired(), kNeverCanceled, true);
    if (sent == boost::asio::error::timed_out) {
      Await(Direction::Write);
      return false;
    }
    // A failure is reported only once its alert has fully gone out, or a send error stopped it.
    if (turn == TlsSession::Turn::Failed) {
      End(failure);
      return false;
    }
    if (sent) {
      End(sent);
      return false;
    }
    if (turn == TlsSession::Turn::Finished) {
      session.Finish();
      End({});
      return false;
    }
    // Reached only on NeedsInput with nothing left to send, so Continue reads next.
    return true;
  }

 private:
  static bool WouldBlock(const boost::system::error_code& error) {
    return error == boost::asio::error::would_block ||
           error == boost::asio::error::try_again;
  }

  void Await(Direction direction) {
    std::shared_ptr<HandshakeRun> self = shared_from_this();
    const bool forRoom = direction == Direction::Write;
    stream.async_wait(forRoom ? boost::asio::socket_base::wait_write
                              : boost::asio::socket_base::wait_read,
                      [self, forRoom](const boost::system::error_code& error) {
                        // A failed wait, such as one cut short when the socket closes, ends the
                        // run.
                        if (error) return self->End(error);
                        // After room appears, Drain resumes the pending send; Continue reads only
                        // once Drain reports that input is needed.
                        if (forRoom && !self->Drain()) return;
                        self->Continue();
                      });
  }

  void End(const boost::system::error_code& error) {
    // Moved out and nulled, so the handler runs at most once and a later End does nothing.
    HandshakeHandler handler = std::move(done);
    done = nullptr;
    if (handler) handler(error);
  }

  boost::asio::ip::tcp::socket& stream;
  TlsSession& session;
  HandshakeHandler done;
  ProgressHandler progressed;
  // Kept between calls, because a write wait resumes in Drain, which judges the last turn.
  TlsSession::Turn turn = TlsSession::Turn::NeedsInput;
  boost::system::error_code failure;
  bool needsInput = false;
};

}  // namespace

void StartHandshake(boost::asio::ip::tcp::socket& stream, TlsTransport& session,
                    HandshakeHandler done, ProgressHandler progressed) {
  boost::system::error_code ignored;
  // A failure to prepare the stream does not stop the handshake.
  PrepareStream(stream.native_handle(), ignored);
  auto run = std::make_shared<HandshakeRun>(
      stream, session.Session(), std::move(done), std::move(progressed));
  // Never inside this call: the caller finishes setting up first.
  boost::asio::post(stream.get_executor(), [run] { run->Continue(); });
}

}  // namespace net
}  // namespace qz
