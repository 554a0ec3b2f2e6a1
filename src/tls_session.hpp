#ifndef VELMOR_SRC_TLS_SESSION_HPP
#define VELMOR_SRC_TLS_SESSION_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/system/error_code.hpp>

#include "deadline.hpp"
#include "readiness.hpp"
#include "stream_io.hpp"
#include "tls_context.hpp"
#include "write_lock.hpp"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qz {
namespace net {

// One OpenSSL session and the bytes on their way between it and the stream.
//
// OpenSSL reads from `inbox` (bytes received, not yet taken) and writes into
// `outbox` through a BIO of this class's own, so it never touches the
// descriptor; the system calls are stream_io's, made here with the caller's
// deadline and cancel flag.
//
// Threads: one thread receives while another sends. OpenSSL's object is
// not safe for that by itself, so every OpenSSL call, and every look at the
// inbox bounds and the outbox, holds `cpu`, which is never held across a
// system call. The stream's output belongs to whoever holds `sendLock`: it
// moves the outbox behind what `sending` still holds and sends both, in
// order. The receiving thread only tries that lock for what OpenSSL wrote
// while reading (alerts, key updates); a holder looks at the outbox again
// after letting go, so nothing is left behind.
class TlsSession {
 public:
  enum class Turn { Finished, NeedsInput, Failed };

  TlsSession(std::shared_ptr<const TlsContext> context, SSL* ssl) noexcept;
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Makes the session's OpenSSL object, with this class's BIO on it.
  static std::unique_ptr<TlsSession> Make(
      std::shared_ptr<const TlsContext> context,
      boost::system::error_code& error);
  SSL* Native() const noexcept { return ssl; }

  // Handshake: one step on what has arrived (CPU only).
  Turn Advance(boost::system::error_code& error);
  // What a failed verification of the peer's certificate means here, for
  // its message: the names the certificate holds, or the file of
  // authorities that signed none of its chain; "" for other failures.
  std::string Explain(const boost::system::error_code& error) const;
  // After the handshake: what PeerCertificateName reports.
  void Finish();
  const std::string& PeerName() const noexcept { return peerName; }
  // What the handshake agreed on, kept by Finish.
  const std::string& Version() const noexcept { return version; }
  const std::string& Cipher() const noexcept { return cipher; }

  // One receive into the inbox; the stream's end is stream_truncated, as
  // OpenSSL still waits for bytes then.
  void Fill(StreamHandle handle, Waiting waiting, const Deadline& deadline,
            const std::atomic<bool>& canceled,
            boost::system::error_code& error);

  std::size_t Receive(StreamHandle handle, void* into, std::size_t size,
                      Waiting waiting, const Deadline& deadline,
                      const std::atomic<bool>& canceled,
                      boost::system::error_code& error);
  std::uint64_t Send(StreamHandle handle, const Piece* pieces, int count,
                     const Deadline& deadline,
                     const std::atomic<bool>& canceled,
                     boost::system::error_code& error);
  // Sends what OpenSSL has written and what earlier sends left, waiting
  // for the send lock within `deadline` (`wait`) or only trying it.
  boost::system::error_code PushOutput(StreamHandle handle,
                                       const Deadline& deadline,
                                       const std::atomic<bool>& canceled,
                                       bool wait);
  // The close_notify and what is held before it; timed_out when they did
  // not all go out within `deadline`.
  boost::system::error_code EndSending(StreamHandle handle,
                                       const Deadline& deadline) noexcept;

  bool HoldsInput() const noexcept;
  bool HoldsOutput() const noexcept {
    return outboxFilled.load(std::memory_order_acquire) ||
           sendingLeft.load(std::memory_order_acquire);
  }

  // The BIO's two ends (called by OpenSSL under `cpu`).
  bool TakeInput(char* into, std::size_t size, std::size_t& taken) noexcept;
  bool PutOutput(const char* data, std::size_t size) noexcept;

 private:
  // Receive, with the read side held.
  std::size_t ReceiveHeld(StreamHandle handle, void* into, std::size_t size,
                          Waiting waiting, const Deadline& deadline,
                          const std::atomic<bool>& canceled,
                          boost::system::error_code& error);
  // Decrypts into `into` while OpenSSL can without more input; the result
  // is 1 with bytes, or OpenSSL's failure (under `cpu`).
  std::size_t ReadPlain(char* into, std::size_t size, int& failure);
  // ReadPlain with its failure as an error code (under `cpu`).
  std::size_t Decrypt(char* into, std::size_t size,
                      boost::system::error_code& error);
  // One receive outside a bulk transfer (see kLandingSize).
  std::size_t Land(StreamHandle handle, char* into, std::size_t size,
                   Waiting waiting, const Deadline& deadline,
                   const std::atomic<bool>& canceled,
                   boost::system::error_code& error);
  // The send lock is held: sends `sending`, then the outbox, until both are
  // empty or the stream fails.
  boost::system::error_code SendHeld(StreamHandle handle,
                                     const Deadline& deadline,
                                     const std::atomic<bool>& canceled);
  // The send lock is held: encrypts one chunk of the pieces from `offset`.
  boost::system::error_code Encrypt(const Piece* pieces, int count,
                                    std::uint64_t offset,
                                    std::uint64_t& length);
  void LetGoOfSending(StreamHandle handle, const std::atomic<bool>& canceled);
  // A send found the connection reset: `error` becomes the peer's refusal
  // of the certificate when its alert has arrived.
  void LearnWhyReset(StreamHandle handle, boost::system::error_code& error);
  void ReleaseIdleInbox() noexcept;

  std::shared_ptr<const TlsContext> context;
  SSL* ssl;

  mutable std::mutex cpu;
  // Received bytes: [inboxRead, inboxEnd) wait for OpenSSL. Only the
  // receiving thread allocates, moves or frees the buffer, and fills what
  // lies past inboxEnd without the lock.
  std::unique_ptr<char[]> inbox;
  const char* inboxData = nullptr;  // the inbox, or Land's stack buffer
  std::size_t inboxRead = 0;
  std::size_t inboxEnd = 0;
  std::string outbox;
  std::atomic<bool> outboxFilled{false};

  WriteLock sendLock;
  std::string sending;  // taken from the outbox, not yet on the stream
  std::size_t sendingDone = 0;
  std::atomic<bool> sendingLeft{false};
  // What of `sending` has not reached the stream yet.
  std::atomic<std::size_t> sendingUnsent{0};
  std::atomic<bool> ended{false};

  // The first failure of the session, reported by every later read and
  // write; under `cpu`.
  boost::system::error_code broken;
  // Reading made more answers than the bound allows: the stream is to be
  // aborted.
  std::atomic<bool> overrun{false};
  // Whether a thread holds the read side (Receive, or LearnWhyReset).
  std::atomic<bool> receiving{false};
  // Receiving thread only.
  bool streamEnded = false;
  bool inboxFilledUp = false;  // the last receive filled the inbox
  std::string peerName;
  std::string version;
  std::string cipher;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TLS_SESSION_HPP
