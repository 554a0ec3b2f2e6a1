#ifndef VELMOR_SRC_ASIO_ERROR_HPP
#define VELMOR_SRC_ASIO_ERROR_HPP

#include <velmor/velmor.hpp>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace qz {
namespace net {

// A failure of the network library, with that library's own text: the
// failed step and the description for a thrown error...
inline QZSockError AsioError(const boost::system::system_error& err) {
  return QZSockError(QZSockAsioError, err.what());
}

// ...and the description with its category and value for a completion.
inline QZSockError AsioError(const boost::system::error_code& error) {
  return QZSockError(QZSockAsioError, error.what());
}

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ASIO_ERROR_HPP
