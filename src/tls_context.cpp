/*
 * Builds the server and client TLS contexts: each wraps an asio ssl::context whose OpenSSL handle
 * gets fixed defaults, a certificate and key, and authorities to verify the peer against. Every
 * file is first opened with the C library, so a missing or unreadable one gets its own message; it
 * is then parsed by OpenSSL, and OpenSSL's queued reason is added to any failure. The thread's
 * OpenSSL error queue is cleared at the start and end of each factory call, and QueuedReason
 * empties it whenever it reports a reason. A factory sets `made` only on full success.
 */
#include "tls_context.hpp"

#include "tls_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>

#if defined(_WIN32)
#include <wincrypt.h>
#include <windows.h>
#endif

namespace qz {
namespace net {

namespace {

namespace ssl = boost::asio::ssl;

// A file problem, named: "tls: <file>: <problem>".
QZSockError FileFailure(const char* file, const std::string& problem,
                        int systemCode = 0) {
  // The system's error number travels beside the message, so a caller can tell a missing file from
  // a refused one without parsing text.
  return QZSockError(QZSockAsioError,
                     std::string("tls: ") + file + ": " + problem,
                     QZSockReason::Other, systemCode);
}

QZSockError Failure(const std::string& problem) {
  return QZSockError(QZSockAsioError, "tls: " + problem, QZSockReason::Other,
                     0);
}

// OpenSSL's reason for the failure just queued on this thread, in brackets,
// with the queue emptied.
std::string QueuedReason() {
  // The last queued error is the most specific one; the whole queue is emptied so that no later
  // call reports it again.
  const unsigned long queued = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = queued != 0 ? ERR_reason_error_string(queued) : nullptr;
  // An empty queue, or an error for which OpenSSL has no reason text, adds nothing to the message.
  return reason != nullptr ? std::string(" (") + reason + ")" : std::string();
}

// Records that a pass phrase was asked for, and gives none.
int NoPassPhrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Returning -1 makes the key read fail instead of asking; the flag lets UseKeyPair tell an
  // encrypted key from a malformed one.
  return -1;
}

// Opening the file first tells a missing or unreadable file from one that
// OpenSSL cannot parse.
QZSockError CheckReadable(const char* file) {
  // A null or empty name fails here, since there is no file to name in the message.
  if (file == nullptr || *file == '\0') return Failure("no file named");
  std::FILE* opened = std::fopen(file, "rb");
  if (opened == nullptr) {
    // errno is copied at once, before any later call can change it.
    const int number = errno;
    if (number == ENOENT) return FileFailure(file, "no such file", number);
    if (number == EACCES) return FileFailure(file, "permission denied", number);
    return FileFailure(
        file, std::string("cannot be read: ") + std::strerror(number), number);
  }
  // The file is only probed; OpenSSL opens it again to parse it.
  std::fclose(opened);
  return QZSockOk;
}

// The key as a key first, so that a file that is no key is told from a key
// that belongs to another certificate.
QZSockError UseKeyPair(SSL_CTX* native, const char* certificateFile,
                       const char* keyFile) {
  QZSockError readable = CheckReadable(certificateFile);
  if (readable != QZSockOk) return readable;
  readable = CheckReadable(keyFile);
  if (readable != QZSockOk) return readable;
  // The chain file may hold intermediate certificates after the leaf; the whole chain is loaded
  // into the context.
  if (SSL_CTX_use_certificate_chain_file(native, certificateFile) != 1) {
    return FileFailure(certificateFile,
                       "not a PEM certificate" + QueuedReason());
  }
  // No pass phrase is taken: OpenSSL's own callback would ask for one on
  // the terminal, blocking the call.
  BIO* input = BIO_new_file(keyFile, "rb");
  bool encrypted = false;
  // A null BIO leaves the key null and the flag false, so that case is reported as not a PEM
  // private key.
  EVP_PKEY* key =
      input ? PEM_read_bio_PrivateKey(input, nullptr, NoPassPhrase, &encrypted)
            : nullptr;
  BIO_free(input);
  if (key == nullptr) {
    if (encrypted) {
      // The queued errors from the refused pass phrase are dropped, because the message already
      // says why the read failed.
      ERR_clear_error();
      return FileFailure(keyFile,
                         "an encrypted private key (no pass phrase is taken)");
    }
    return FileFailure(keyFile, "not a PEM private key" + QueuedReason());
  }
  // The match check runs only after the key is set; either failure is reported as a mismatch.
  const bool used = SSL_CTX_use_PrivateKey(native, key) == 1 &&
                    SSL_CTX_check_private_key(native) == 1;
  // SSL_CTX_use_PrivateKey takes its own reference, so the local one is freed on both paths.
  EVP_PKEY_free(key);
  if (!used) {
    ERR_clear_error();
    return Failure(std::string(keyFile) + " does not match " + certificateFile);
  }
  return QZSockOk;
}

QZSockError UseAuthorities(SSL_CTX* native, const char* file) {
  // Checking first gives a file with no certificate at all a clearer message than OpenSSL's load
  // failure would.
  const QZSockError usable = TlsContext::CheckAuthorityFile(file);
  if (usable != QZSockOk) return usable;
  if (SSL_CTX_load_verify_locations(native, file, nullptr) != 1) {
    return FileFailure(file, "not a PEM certificate" + QueuedReason());
  }
  return QZSockOk;
}

#if defined(_WIN32)
// The Windows root store, through the system's certificate API, so that a
// program needs no PEM bundle there. Certificates OpenSSL cannot read, and
// duplicates, are skipped.
QZSockError UseSystemStore(SSL_CTX* native) {
  // Each enumerated entry is passed back to CertEnumCertificatesInStore, which frees it when it
  // gives the next one, so only the store needs closing.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return Failure("the system's root certificate store cannot be opened");
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(native);
  PCCERT_CONTEXT entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(store, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    // d2i_X509 advances the pointer it is given, so a fresh copy is taken for each entry.
    X509* certificate =
        d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (certificate == nullptr) continue;
    // The store keeps its own reference; a failure here, such as a duplicate, is ignored, and its
    // queued error is cleared below.
    X509_STORE_add_cert(trusted, certificate);
    X509_free(certificate);
  }
  CertCloseStore(store, 0);
  ERR_clear_error();
  return QZSockOk;
}
#else
QZSockError UseSystemStore(SSL_CTX* native) {
  // Points the context at the default certificate file and directory that OpenSSL was built with.
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return Failure("the system's trust store cannot be read" + QueuedReason());
  }
  return QZSockOk;
}
#endif

// The fixed choices every context shares.
void ApplyDefaults(SSL_CTX* native) {
  // Protocol versions below TLS 1.2 are refused in both roles.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Lets OpenSSL free a connection's read and write buffers while the connection is idle.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace

TlsContext::TlsContext(std::unique_ptr<ssl::context> made, bool forServer)
    : context(std::move(made)), server(forServer) {}

TlsContext::~TlsContext() = default;

SSL_CTX* TlsContext::Native() const noexcept {
  return context->native_handle();
}

// The queue is cleared first so that QueuedReason reports this call's failure; only the first
// certificate is parsed, which is enough to show that the file holds PEM.
QZSockError TlsContext::CheckAuthorityFile(const char* file) noexcept {
  ERR_clear_error();
  const QZSockError readable = CheckReadable(file);
  if (readable != QZSockOk) return readable;
  BIO* input = BIO_new_file(file, "rb");
  X509* first =
      input ? PEM_read_bio_X509(input, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(input);
  if (first == nullptr) {
    return FileFailure(file, "holds no PEM certificate" + QueuedReason());
  }
  X509_free(first);
  return QZSockOk;
}

QZSockError TlsContext::MakeServer(
    const char* certificateFile, const char* keyFile,
    const char* clientAuthorityFile,
    std::shared_ptr<const TlsContext>& made) noexcept {
  try {
    ERR_clear_error();
    // The ssl::context constructor throws on failure, and so may allocation; the catch below turns
    // either into a Failure, leaving `made` untouched.
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    ApplyDefaults(native);
    QZSockError used = UseKeyPair(native, certificateFile, keyFile);
    if (used != QZSockOk) return used;
    // With client authorities, a client must present a certificate that verifies against them, or
    // the handshake fails; without them, the server asks for no client certificate.
    if (clientAuthorityFile != nullptr) {
      used = UseAuthorities(native, clientAuthorityFile);
      if (used != QZSockOk) return used;
      // The subject names are sent in the certificate request so that clients can pick a matching
      // certificate; if they cannot be loaded, the list stays unset, but verification still
      // applies.
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientAuthorityFile);
      if (names != nullptr) SSL_CTX_set_client_CA_list(native, names);
      SSL_CTX_set_verify(
          native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ERR_clear_error();
    made.reset(new TlsContext(std::move(context), true));
    return QZSockOk;
  } catch (const std::exception& failure) {
    ERR_clear_error();
    return Failure(failure.what());
  }
}

QZSockError TlsContext::MakeClient(
    const char* authorityFile, const char* certificateFile, const char* keyFile,
    std::shared_ptr<const TlsContext>& made) noexcept {
  try {
    ERR_clear_error();
    // A certificate and its key must be both null or both set; one without the other is refused
    // before any context is made.
    if ((certificateFile == nullptr) != (keyFile == nullptr)) {
      return Failure("a certificate needs its key, and a key its certificate");
    }
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    ApplyDefaults(native);
    // An authority file replaces the system store rather than adding to it.
    QZSockError used = authorityFile != nullptr
                           ? UseAuthorities(native, authorityFile)
                           : UseSystemStore(native);
    if (used != QZSockOk) return used;
    if (certificateFile != nullptr) {
      used = UseKeyPair(native, certificateFile, keyFile);
      if (used != QZSockOk) return used;
    }
    // The server's certificate must verify against the loaded authorities, or the handshake fails.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // A lambda with no captures converts to the plain function pointer that OpenSSL expects.
    SSL_CTX_set_client_cert_cb(
        native, [](SSL* ssl, X509** certificate, EVP_PKEY** key) {
          return NoteCertificateAsked(ssl, certificate, key);
        });
    ERR_clear_error();
    std::unique_ptr<TlsContext> client(
        new TlsContext(std::move(context), false));
    // An empty string records that the system store is in use.
    client->authorityFile = authorityFile != nullptr ? authorityFile : "";
    made = std::move(client);
    return QZSockOk;
  } catch (const std::exception& failure) {
    ERR_clear_error();
    return Failure(failure.what());
  }
}

// Frees the OpenSSL state held for the calling thread, such as its error queue.
void ReleaseTlsThreadState() noexcept { OPENSSL_thread_stop(); }

}  // namespace net
}  // namespace qz
