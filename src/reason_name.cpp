/*
 * Maps each QZSockReason to its enumerator's name as a string literal, so the caller never frees
 * the text it gets back.
 */
#include <velmor/velmor.hpp>

namespace qz {
namespace net {

const char* QZSockReasonName(QZSockReason reason) noexcept {
  switch (reason) {
    case QZSockReason::None:
      return "None";
    case QZSockReason::EndOfStream:
      return "EndOfStream";
    case QZSockReason::ConnectionReset:
      return "ConnectionReset";
    case QZSockReason::ConnectionRefused:
      return "ConnectionRefused";
    case QZSockReason::HostNotFound:
      return "HostNotFound";
    case QZSockReason::TimedOut:
      return "TimedOut";
    case QZSockReason::Canceled:
      return "Canceled";
    case QZSockReason::AddressInUse:
      return "AddressInUse";
    case QZSockReason::Other:
      return "Other";
    case QZSockReason::LookupUnavailable:
      return "LookupUnavailable";
    case QZSockReason::LimitExceeded:
      return "LimitExceeded";
    case QZSockReason::TlsFailure:
      return "TlsFailure";
    case QZSockReason::CertificateRejected:
      return "CertificateRejected";
  }
  // This is reached by a value outside the listed cases, such as one cast from an integer. With no
  // default in the switch, a compiler can warn about an enumerator that has no name here.
  return "Unknown";
}

}  // namespace net
}  // namespace qz
