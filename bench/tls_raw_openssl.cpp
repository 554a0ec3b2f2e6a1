// The raw OpenSSL program of the TLS benchmark: blocking sockets, SSL_read
// and SSL_write, and nothing else between the program and the library.

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "tls_transports.hpp"

namespace velmor_bench {

// Empty until main sets it. Each new context reads it, so it must be set before the listeners and
// dialers are made.
std::string& PinnedCipherSuite() {
  static std::string suite;
  return suite;
}

std::string OpenSslErrors() {
  std::string text;
  // ERR_get_error pops the oldest code and returns 0 once the queue is empty. Draining it keeps
  // stale errors out of the next message.
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text += text.empty() ? line : std::string("; ") + line;
  }
  return text.empty() ? "no OpenSSL error queued" : text;
}

namespace {

[[noreturn]] void FailOpenSsl(const std::string& step) {
  Fail("openssl: " + step + ": " + OpenSslErrors());
}

OpenSsl::Context NewContext(const SSL_METHOD* method) {
  // SSL_CTX_free is the shared_ptr's deleter; a null context ends the process.
  OpenSsl::Context context(SSL_CTX_new(method), SSL_CTX_free);
  if (!context) FailOpenSsl("SSL_CTX_new");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const std::string& suite = PinnedCipherSuite();
  if (!suite.empty() && SSL_CTX_set_ciphersuites(ctx, suite.c_str()) != 1) {
    FailOpenSsl("SSL_CTX_set_ciphersuites " + suite);
  }
  return context;
}

}  // namespace

OpenSsl::Context OpenSsl::ServerContext(const TlsFiles& files) {
  Context context = NewContext(TLS_server_method());
  SSL_CTX* ctx = context.get();
  // The checks short-circuit in order. SSL_CTX_check_private_key confirms the key matches the
  // certificate, and any failure gives one message.
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    FailOpenSsl("server certificate " + files.certificate);
  }
  return context;
}

OpenSsl::Context OpenSsl::ClientContext(const TlsFiles& files) {
  Context context = NewContext(TLS_client_method());
  SSL_CTX* ctx = context.get();
  // A null CApath means only the CA file is trusted.
  if (SSL_CTX_load_verify_locations(ctx, files.authority.c_str(), nullptr) !=
      1) {
    FailOpenSsl("CA " + files.authority);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

OpenSsl::Stream::~Stream() {
  if (ssl_) {
    // A single SSL_shutdown sends close_notify without waiting for the peer's. The error cleared
    // next keeps a failed shutdown out of later OpenSslErrors text.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ERR_clear_error();  // a peer already gone fails the close_notify
  }
  // Moved-from streams hold null and -1, so only the owner frees and closes.
  if (fd_ >= 0) close(fd_);
}

void OpenSsl::Stream::Write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t written = 0;
    // The pointer advances by what OpenSSL reports written, so the loop ends exactly when `size`
    // reaches zero.
    if (SSL_write_ex(ssl_, bytes, size, &written) != 1) FailOpenSsl("write");
    bytes += written;
    size -= written;
  }
}

void OpenSsl::Stream::Read(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    // One SSL_read yields at most a record, so a large read takes several calls.
    const std::size_t received = ReceiveSome(bytes, size);
    bytes += received;
    size -= received;
  }
}

std::size_t OpenSsl::Stream::ReceiveSome(void* data, std::size_t size) {
  std::size_t received = 0;
  // Any failure, a peer's close included, ends the process, so this never returns 0.
  if (SSL_read_ex(ssl_, data, size, &received) != 1) FailOpenSsl("read");
  return received;
}

std::string OpenSsl::Stream::Negotiated() const {
  // For example "TLSv1.3 TLS_AES_256_GCM_SHA384"; main takes the suite after the space.
  return std::string(SSL_get_version(ssl_)) + " " +
         SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
}

OpenSsl::Stream OpenSsl::Listener::Accept() {
  const int fd = raw_.AcceptDescriptor();
  if (fd < 0) Fail(std::string("openssl: accept: ") + std::strerror(errno));
  const int one = 1;
  // Set before the handshake so its small flights go out at once; the result is not checked.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Stream stream(SSL_new(context_.get()), fd);
  SSL* ssl = stream.Native();
  // SSL_accept blocks until the client's handshake completes, so the client must be connecting on
  // another thread.
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    FailOpenSsl("accept");
  }
  return stream;
}

OpenSsl::Stream OpenSsl::Dialer::Connect() {
  const int fd = raw_.ConnectDescriptor();
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Stream stream(SSL_new(context_.get()), fd);
  SSL* ssl = stream.Native();
  if (!ssl || SSL_set_fd(ssl, fd) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") != 1 ||
      SSL_connect(ssl) != 1) {
    FailOpenSsl("connect");
  }
  return stream;
}

// The header declares this instantiation extern, so other translation units share this one.
template class BufferedStream<OpenSsl::Stream>;

}  // namespace velmor_bench
