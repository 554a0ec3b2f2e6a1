#ifndef VELMOR_SRC_TLS_CONTEXT_HPP
#define VELMOR_SRC_TLS_CONTEXT_HPP

#include <velmor/velmor.hpp>

#include <memory>
#include <string>

// OpenSSL's own declaration, repeated so that this header needs none of it.
typedef struct ssl_ctx_st SSL_CTX;

namespace boost {
namespace asio {
namespace ssl {
class context;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace qz {
namespace net {

// The TLS settings an acceptor or a connector hands to each session it
// starts: its certificate and key, whom it trusts, and the library's fixed
// choices (TLS 1.2 at least, OpenSSL's default ciphers, no renegotiation,
// no compression, idle buffers released). Immutable once made, so sessions
// on any thread share it; a maker that changes its settings makes a new one.
//
// Frees what OpenSSL keeps for the calling thread. A library thread that
// may have run a handshake or a TLS transfer calls it last, before it
// reports its end: once it has, the program may exit, and OpenSSL's exit
// handlers must not meet a thread still freeing its own state.
void ReleaseTlsThreadState() noexcept;

// A failure's message names the file and the problem, for instance
// "tls: /x/key.pem: no such file", "tls: /x/cert.pem: not a PEM
// certificate" or "tls: /x/key.pem does not match /x/cert.pem".
class TlsContext {
 public:
  // A server's: the certificate file (PEM, the chain may follow the
  // certificate) and its private key; with `clientAuthorityFile`, clients
  // must present a certificate that one of its authorities signed.
  static QZSockError MakeServer(
      const char* certificateFile, const char* keyFile,
      const char* clientAuthorityFile,
      std::shared_ptr<const TlsContext>& made) noexcept;

  // A client's: the server's certificate is always verified, against the
  // authorities in `authorityFile` or, when null, the system's trust store.
  // `certificateFile` and `keyFile` (both or neither) are the client's own
  // certificate for servers that ask for one.
  static QZSockError MakeClient(
      const char* authorityFile, const char* certificateFile,
      const char* keyFile, std::shared_ptr<const TlsContext>& made) noexcept;

  // Whether `file` can be read and holds at least one PEM certificate.
  static QZSockError CheckAuthorityFile(const char* file) noexcept;

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Native() const noexcept;
  bool ForServer() const noexcept { return server; }
  // A client's authority file; "" for the system's trust store.
  const std::string& AuthorityFile() const noexcept { return authorityFile; }

 private:
  TlsContext(std::unique_ptr<boost::asio::ssl::context> context, bool server);

  std::unique_ptr<boost::asio::ssl::context> context;
  bool server;
  std::string authorityFile;
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TLS_CONTEXT_HPP
