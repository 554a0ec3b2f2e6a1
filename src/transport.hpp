#ifndef VELMOR_SRC_TRANSPORT_HPP
#define VELMOR_SRC_TRANSPORT_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "deadline.hpp"
#include "readiness.hpp"
#include "stream_io.hpp"

namespace qz {
namespace net {

// What carries a socket's bytes over its stream: the stream itself (plain
// TCP) or a TLS session over it. It sits under the read-ahead buffer and the
// write buffer, so the socket's rules (deadlines, the cancel flag, partial
// values, coalescing) hold over either; the socket is given one when it is
// made and never learns which.
//
// Every member has the meaning of stream_io.hpp's function of the same
// role, counted in the socket's own bytes (plaintext under TLS), and none
// throws. One thread may receive while another sends.
class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  // As ReceiveSome: at least one byte and at most `size`, asio's eof at a
  // clean end of stream, would_block with Waiting::Never when nothing can
  // be handed out without waiting. What the transport already holds comes
  // first, without touching the stream.
  virtual std::size_t Receive(StreamHandle handle, void* into, std::size_t size,
                              Waiting waiting, const Deadline& deadline,
                              const std::atomic<bool>& canceled,
                              boost::system::error_code& error) = 0;

  // As SendAll: returns the bytes taken, all of them unless `error` is set.
  // A transport may take bytes it could not yet put on the stream (a time-out
  // half way through a TLS record): it keeps them, in order, ahead of the
  // next send (HoldsOutput). With no pieces it only sends what it holds.
  virtual std::uint64_t Send(StreamHandle handle, const Piece* pieces,
                             int count, const Deadline& deadline,
                             const std::atomic<bool>& canceled,
                             boost::system::error_code& error) = 0;

  // Bytes that arrived already inside the transport: a read must take them
  // before it waits for the descriptor, which may never become readable
  // again for them.
  virtual bool HoldsInput() const noexcept = 0;

  // Bytes taken by an earlier Send that have not reached the stream yet.
  virtual bool HoldsOutput() const noexcept { return false; }

  // The end of sending: under TLS a close_notify, sent with whatever is
  // still held, within `deadline` and never blocking past it.
  virtual void EndSending(StreamHandle handle,
                          const Deadline& deadline) noexcept = 0;

  // The orderly end of a stream about to be closed, within `deadline`;
  // timed_out when the deadline passed first. Over plain TCP nothing: bytes
  // the peer sent and nobody read are the application's own. Under TLS the
  // peer sends on its own (session tickets, its close_notify), and a
  // descriptor closed with those unread is reset, which throws away what
  // the kernel still had to send: so EndSending, then the end of sending,
  // then whatever the peer still sends is read and discarded until its
  // end. With Waiting::Never only what has arrived is discarded (on a loop
  // thread, which must not wait for one peer): timed_out unless the peer
  // had ended already.
  virtual boost::system::error_code EndStream(StreamHandle handle,
                                              const Deadline& deadline,
                                              Waiting waiting) noexcept {
    (void)waiting;
    EndSending(handle, deadline);
    return {};
  }

  // The subject common name of the peer's verified certificate; "" when
  // there is none (plain TCP, a client without a certificate).
  virtual std::string PeerCertificateName() const = 0;

  // What the handshake agreed on ("TLSv1.3", "TLS_AES_256_GCM_SHA384");
  // "" over plain TCP.
  virtual std::string TlsVersion() const { return std::string(); }
  virtual std::string TlsCipher() const { return std::string(); }
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TRANSPORT_HPP
