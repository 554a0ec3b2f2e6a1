#include "acceptor_impl.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "asio_error.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;

namespace {

// A text that can only have been meant as a numeric address: an IPv6 one
// (it has a colon) or an IPv4 one (digits and dots). A malformed one is
// reported as such rather than sent to a name server.
bool MeantNumeric(const std::string& text) {
  if (text.find(':') != std::string::npos) return true;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '.' || std::isdigit(static_cast<unsigned char>(c));
  });
}

// "[::1]" as a connector's target writes it; Windows' own parser takes the
// brackets, so every platform does.
std::string WithoutBrackets(const std::string& text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The address to bind for `address`: itself when numeric, otherwise the
// first address the system resolver gives for the name (with the same
// flags as a connector's lookup: only families this machine has addresses
// for).
QZSockError LocalEndpoint(const std::string& address, unsigned short port,
                          tcp::endpoint& endpoint) {
  const std::string text = WithoutBrackets(address);
  boost::system::error_code error;
  const boost::asio::ip::address numeric =
      boost::asio::ip::make_address(text, error);
  if (!error) {
    endpoint = tcp::endpoint(numeric, port);
    return QZSockOk;
  }
  if (MeantNumeric(text)) return AsioError("address", error);
  boost::asio::io_context context;
  tcp::resolver resolver(context);
  const tcp::resolver::results_type found = resolver.resolve(
      text, std::to_string(port),
      tcp::resolver::address_configured | tcp::resolver::numeric_service,
      error);
  if (!error && found.empty()) error = boost::asio::error::host_not_found;
  if (error) return AsioError(("resolve " + text).c_str(), error);
  endpoint = found.begin()->endpoint();
  return QZSockOk;
}

}  // namespace

QZSockError AcceptorImpl::OnCreate(unsigned short port) noexcept {
  return Listen(tcp::endpoint(tcp::v4(), port));
}

QZSockError AcceptorImpl::OnCreate(const char* address,
                                   unsigned short port) noexcept {
  if (address == nullptr) {
    return AsioError("address", boost::asio::error::invalid_argument);
  }
  try {
    tcp::endpoint local;
    const QZSockError found = LocalEndpoint(address, port, local);
    if (found != QZSockOk) return found;
    return Listen(local);
  } catch (const std::exception&) {
    return AsioError("address", boost::asio::error::no_memory);
  }
}

QZSockError AcceptorImpl::Listen(const tcp::endpoint& endpoint) noexcept {
  try {
    return core->OnCreate(endpoint, backlog.load());
  } catch (const boost::system::system_error& failure) {
    // The io_context's first socket sets up its reactor, which needs
    // descriptors of its own.
    return AsioError("open", failure.code());
  } catch (const std::exception&) {
    return AsioError("open", boost::asio::error::no_memory);
  }
}

}  // namespace net
}  // namespace qz
