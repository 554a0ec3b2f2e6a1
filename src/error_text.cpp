/*
 * Turns a Boost error code into message text. A canceled operation and a TLS stream cut short
 * without close_notify get fixed wording, and any other code takes its category's own message. On
 * Windows, a system-category code whose message is empty or begins "Unknown error" is looked up in
 * a table of Winsock numbers instead. A number missing from that table keeps the system's text.
 */
#include "error_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace qz {
namespace net {

namespace {

#if defined(_WIN32)
struct WinsockWords {
  int number;
  const char* words;
};

// The Winsock numbers a TCP program meets, in the words of their POSIX
// counterparts, so that a message reads the same on both systems.
constexpr WinsockWords kWinsockWords[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file descriptor"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Resource temporarily unavailable"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10045, "Operation not supported"},
    {10047, "Address family not supported by protocol"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Transport endpoint is already connected"},
    {10057, "Transport endpoint is not connected"},
    {10058, "Cannot send after transport endpoint shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10093, "Winsock is not started (WSAStartup)"},
    {11001, "Host not found"},
    {11002, "Host not found, try again"},
    {11003, "Non-recoverable failure in name resolution"},
    {11004, "Name has no usable address"},
};

// Scans the table from the start. It returns null for a number the table lacks, and the caller
// then keeps the system's text.
const char* WinsockWordsFor(int number) noexcept {
  for (const WinsockWords& entry : kWinsockWords) {
    if (entry.number == number) return entry.words;
  }
  return nullptr;
}

// Boost's text when the system has none for a number.
bool Unknown(const std::string& text) {
  // rfind from position 0 can only match at the start, so this is a prefix test: "Unknown error
  // (10060)" passes, while text with those words later on does not.
  return text.empty() || text.rfind("Unknown error", 0) == 0;
}
#endif

}  // namespace

std::string ErrorText(const boost::system::error_code& error) {
  // Checked before message() is read, so these two cases never depend on the platform's wording.
  if (error == boost::asio::error::operation_aborted) {
    return "Operation canceled";
  }
  if (error == boost::asio::ssl::error::stream_truncated) {
    return "stream truncated: the peer ended the connection without "
           "close_notify";
  }
  std::string text = error.message();
#if defined(_WIN32)
  // Only system-category codes are looked up, so a code of another category keeps its text even
  // when its number appears in the table.
  if (error.category() == boost::system::system_category() && Unknown(text)) {
    if (const char* words = WinsockWordsFor(error.value())) return words;
  }
#endif
  // Any message the system does know is returned unchanged.
  return text;
}

}  // namespace net
}  // namespace qz
