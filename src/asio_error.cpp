#include "asio_error.hpp"

#include <string>

#include <boost/asio/error.hpp>

#include "error_text.hpp"
#include "tls_error.hpp"

#if defined(_WIN32)
#include <winerror.h>
#else
#include <netdb.h>
#endif

namespace qz {
namespace net {

namespace {

std::string Describe(const boost::system::error_code& error) {
  return ErrorText(error) + " [" + error.category().name() + ":" +
         std::to_string(error.value()) + "]";
}

#if !defined(_WIN32)
// Asio reports getaddrinfo's failures partly as h_errno numbers (the netdb
// category); a program that looks at SystemCode() gets getaddrinfo's own
// EAI_ code, as gai_strerror knows it. (On Windows both are the same
// Winsock number, WSAHOST_NOT_FOUND and so on.)
int AddrinfoCodeOf(const boost::system::error_code& error) noexcept {
  namespace e = boost::asio::error;
  if (error == e::host_not_found) return EAI_NONAME;
  if (error == e::host_not_found_try_again) return EAI_AGAIN;
  if (error == e::no_recovery) return EAI_FAIL;
  return EAI_NONAME;  // no_data: the name has no address
}
#endif

// The operating system's or resolver's own number; the network library's
// private categories (end of stream, for instance) have none.
int SystemCodeOf(const boost::system::error_code& error) noexcept {
  const boost::system::error_category& category = error.category();
#if !defined(_WIN32)
  if (category == boost::asio::error::get_netdb_category()) {
    return AddrinfoCodeOf(error);
  }
#endif
  if (category == boost::system::system_category() ||
      category == boost::system::generic_category() ||
      category == boost::asio::error::get_netdb_category() ||
      category == boost::asio::error::get_addrinfo_category()) {
    return error.value();
  }
  return 0;
}

QZSockError Make(std::string message, const boost::system::error_code& error) {
  return QZSockError(QZSockAsioError, std::move(message), ReasonOf(error),
                     SystemCodeOf(error));
}

#if defined(_WIN32)
// Overlapped completions report some events with Win32 numbers rather than
// Winsock's; they mean the same to a program.
QZSockReason Win32Reason(int value) noexcept {
  switch (value) {
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
      return QZSockReason::ConnectionReset;
    case ERROR_CONNECTION_REFUSED:
    case ERROR_PORT_UNREACHABLE:
      return QZSockReason::ConnectionRefused;
    case ERROR_OPERATION_ABORTED:
      return QZSockReason::Canceled;
    case ERROR_SEM_TIMEOUT:
      return QZSockReason::TimedOut;
    default:
      return QZSockReason::Other;
  }
}
#endif

}  // namespace

QZSockReason ReasonOf(const boost::system::error_code& error) noexcept {
  namespace e = boost::asio::error;
  if (!error) return QZSockReason::None;
  if (error == e::eof) return QZSockReason::EndOfStream;
  if (error == e::connection_reset || error == e::connection_aborted ||
      error == e::broken_pipe) {
    return QZSockReason::ConnectionReset;
  }
  if (error == e::connection_refused) return QZSockReason::ConnectionRefused;
  // "Try again": the name server could not be asked or did not answer, so
  // the name may well exist. Every other lookup failure is an answer.
  if (error == e::host_not_found_try_again) {
    return QZSockReason::LookupUnavailable;
  }
  if (error == e::host_not_found || error == e::no_data ||
      error == e::no_recovery || error == e::service_not_found) {
    return QZSockReason::HostNotFound;
  }
  if (error == e::timed_out) return QZSockReason::TimedOut;
  if (error == e::operation_aborted) return QZSockReason::Canceled;
  if (error == e::address_in_use) return QZSockReason::AddressInUse;
  const QZSockReason tls = TlsReasonOf(error);
  if (tls != QZSockReason::None) return tls;
#if defined(_WIN32)
  if (error.category() == boost::system::system_category()) {
    return Win32Reason(error.value());
  }
#endif
  return QZSockReason::Other;
}

QZSockError AsioError(const boost::system::error_code& error) {
  return Make(Describe(error), error);
}

QZSockError AsioError(const char* step,
                      const boost::system::error_code& error) {
  return Make(std::string(step) + ": " + Describe(error), error);
}

namespace {

// What did not happen in time, by the step that waited for it.
const char* MissedWords(const std::string& step) {
  struct Words {
    const char* step;
    const char* missed;
  };
  static constexpr Words kWords[] = {
      {"read", "no data"},
      {"write", "the peer did not take all the data"},
      {"flush", "the peer did not take all the buffered data"},
      {"shutdown", "the peer did not take all the buffered data"},
      {"close", "the peer did not take all the buffered data"},
      {"wait", "the bytes asked for did not all arrive"},
      {"accept", "no connection"},
      {"connect to", "no connection"},
      {"resolve", "no answer from the name service"},
      {"handshake with", "the TLS handshake did not finish"},
      {"handshake", "the TLS handshake did not finish"},
  };
  for (const Words& entry : kWords) {
    if (step.rfind(entry.step, 0) == 0) return entry.missed;
  }
  return "not done";
}

}  // namespace

QZSockError TimeoutError(const std::string& step,
                         std::chrono::milliseconds bound) {
  const boost::system::error_code timedOut = boost::asio::error::timed_out;
  // The bracket keeps the shape of every other message, and with it the
  // system's number.
  return QZSockError(QZSockAsioError,
                     step + ": " + MissedWords(step) + " within the " +
                         std::to_string(bound.count()) + " ms time-out [" +
                         timedOut.category().name() + ":" +
                         std::to_string(timedOut.value()) + "]",
                     QZSockReason::TimedOut, SystemCodeOf(timedOut));
}

QZSockError ThreadStartError(const std::system_error& failure) {
  return AsioError(
      "thread", boost::system::error_code(failure.code().value(),
                                          boost::system::generic_category()));
}

QZSockError AsioError(const boost::system::system_error& err) {
  // Boost's text is "<step>: <message> [<category>:<value> at <location>]";
  // keep the step, rebuild the rest without the location.
  const std::string text = err.what();
  const std::string tail = ": " + err.code().what();
  if (text.size() <= tail.size() ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return AsioError(err.code());
  }
  const std::string step = text.substr(0, text.size() - tail.size());
  return AsioError(step.c_str(), err.code());
}

}  // namespace net
}  // namespace qz
