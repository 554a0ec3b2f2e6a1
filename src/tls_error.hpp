#ifndef VELMOR_SRC_TLS_ERROR_HPP
#define VELMOR_SRC_TLS_ERROR_HPP

#include <velmor/velmor.hpp>

#include <boost/system/error_code.hpp>

typedef struct ssl_st SSL;

namespace qz {
namespace net {

// The verification of a peer's certificate failed: the value is OpenSSL's
// X509_V_ERR_* number and the message X509_verify_cert_error_string's, as
// in "certificate has expired [tls.verify:10]".
const boost::system::error_category& TlsVerifyCategory() noexcept;

// A server that requires a client certificate and got none refuses the
// handshake; under TLS 1.2 its alert says only "handshake failure". The
// client's context has this called when a server asks and there is no
// certificate to give, so that the failure can say why.
int NoteCertificateAsked(SSL* ssl, void* certificate, void* key);

// The failure of the OpenSSL call on `ssl` that just returned `result`,
// with the thread's error queue emptied: a failed verification of the
// peer's certificate in the "tls.verify" category, OpenSSL's own error in
// asio's ssl category (the packed ERR_get_error code), and an unexpected
// end of the stream as asio's ssl stream_truncated.
boost::system::error_code TlsCallError(SSL* ssl, int result);

// The peer asked for more answers (key updates, alerts) than it read while
// the application only read: the session ends with this (TlsFailure)
// rather than hold them without bound.
boost::system::error_code UnreadAnswersError() noexcept;

// The reason of a TLS error code; None for a code that is not one.
QZSockReason TlsReasonOf(const boost::system::error_code& error) noexcept;

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TLS_ERROR_HPP
