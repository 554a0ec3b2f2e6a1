/*
 * Turns OpenSSL failures into Boost error codes in private categories, and those codes back into a
 * QZSockReason. A client's certificate callback, NoteCertificateAsked, marks the SSL in an ex-data
 * slot when a server asks for a certificate and none is set. TlsCallError then reads that mark to
 * relabel a bare "handshake failure". TlsCallError empties the thread's error queue, so it must
 * run right after the failing OpenSSL call, before any other call on the thread. TlsReasonOf
 * compares categories by identity, so each category is a single static object.
 */
#include "tls_error.hpp"

#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ssl/error.hpp>

namespace qz {
namespace net {

namespace {

class VerifyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls.verify"; }
  std::string message(int value) const override {
    return X509_verify_cert_error_string(value);
  }
};

// OpenSSL's handshake failure with the cause the client knows: the server
// asked for a certificate and none was set. The value is the packed code.
class UnansweredRequestCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls.client"; }
  std::string message(int value) const override {
    const char* reason =
        ERR_reason_error_string(static_cast<unsigned long>(value));
    return std::string(reason != nullptr ? reason : "handshake failure") +
           " (the server asked for a client certificate; none was set)";
  }
};

// TlsReasonOf compares against this exact object, so codes of this category must be made from it
// and no copy.
const UnansweredRequestCategory kUnansweredRequest;

// Failures of a session that velmor decides, not OpenSSL.
class SessionCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls.session"; }
  std::string message(int) const override {
    return "the peer sent more requests for an answer (key updates) than it "
           "read of the answers; session ended";
  }
};

const SessionCategory kSessionCategory;

// The slot is allocated once, on first use, and shared by NoteCertificateAsked and
// CertificateAsked.
int CertificateAskedIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool CertificateAsked(SSL* ssl) {
  // Only the presence of data counts; what the pointer points to is never read.
  return SSL_get_ex_data(ssl, CertificateAskedIndex()) != nullptr;
}

// OpenSSL's reasons for a handshake that failed over a certificate: ours,
// refused by the peer's alert, or the peer's, missing where one is
// required.
bool RefusesCertificate(int reason) noexcept {
  switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The stored pointer is just a non-null mark. It stays on the SSL for the session's life, so a
// handshake failure that comes later in the same session is explained the same way.
int NoteCertificateAsked(SSL* ssl, void*, void*) {
  static char asked;
  SSL_set_ex_data(ssl, CertificateAskedIndex(), &asked);
  return 0;  // no certificate: the handshake goes on without one
}

const boost::system::error_category& TlsVerifyCategory() noexcept {
  static const VerifyCategory category;
  return category;
}

boost::system::error_code TlsCallError(SSL* ssl, int result) {
  // SSL_get_error consults the error queue, so it runs before the queue is drained.
  const int kind = SSL_get_error(ssl, result);
  // Only the earliest queued error is kept; the clear drops the rest.
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  const long verified = SSL_get_verify_result(ssl);
  // For example, an expired peer certificate queues CERTIFICATE_VERIFY_FAILED with a verify result
  // of 10, which becomes value 10 in "tls.verify".
  if (ERR_GET_REASON(queued) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      verified != X509_V_OK) {
    return boost::system::error_code(static_cast<int>(verified),
                                     TlsVerifyCategory());
  }
  if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
      ERR_GET_REASON(queued) == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE &&
      CertificateAsked(ssl)) {
    return boost::system::error_code(static_cast<int>(queued),
                                     kUnansweredRequest);
  }
  if (queued != 0) {
    return boost::system::error_code(static_cast<int>(queued),
                                     boost::asio::error::get_ssl_category());
  }
  // With nothing queued, a close_notify from the peer is a clean end of stream; any other end is
  // reported as truncation.
  if (kind == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
  return boost::asio::ssl::error::stream_truncated;
}

boost::system::error_code UnreadAnswersError() noexcept {
  return boost::system::error_code(1, kSessionCategory);
}

QZSockReason TlsReasonOf(const boost::system::error_code& error) noexcept {
  if (error.category() == kSessionCategory) return QZSockReason::TlsFailure;
  if (error.category() == TlsVerifyCategory() ||
      error.category() == kUnansweredRequest) {
    return QZSockReason::CertificateRejected;
  }
  // The packed code stored by TlsCallError is unpacked here, so certificate refusals reported
  // through alerts also count as rejections.
  if (error.category() == boost::asio::error::get_ssl_category()) {
    const unsigned long packed = static_cast<unsigned long>(error.value());
    return ERR_GET_LIB(packed) == ERR_LIB_SSL &&
                   RefusesCertificate(ERR_GET_REASON(packed))
               ? QZSockReason::CertificateRejected
               : QZSockReason::TlsFailure;
  }
  if (error.category() == boost::asio::ssl::error::get_stream_category()) {
    return QZSockReason::TlsFailure;
  }
  // A socket or other error that no TLS category produced.
  return QZSockReason::None;
}

}  // namespace net
}  // namespace qz
