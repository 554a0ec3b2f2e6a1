#include "acceptor_impl.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "asio_error.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;

QZSockError AcceptorImpl::OnCreate(unsigned short port) noexcept {
  try {
    return core->OnCreate(tcp::endpoint(tcp::v4(), port));
  } catch (const std::exception&) {
    return AsioError("open", boost::asio::error::no_memory);
  }
}

QZSockError AcceptorImpl::OnCreate(const char* address,
                                   unsigned short port) noexcept {
  if (address == nullptr) {
    return AsioError("address", boost::asio::error::invalid_argument);
  }
  boost::system::error_code error;
  const boost::asio::ip::address local =
      boost::asio::ip::make_address(address, error);
  if (error) return AsioError("address", error);
  try {
    return core->OnCreate(tcp::endpoint(local, port));
  } catch (const std::exception&) {
    return AsioError("open", boost::asio::error::no_memory);
  }
}

}  // namespace net
}  // namespace qz
