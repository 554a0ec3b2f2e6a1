#ifndef VELMOR_SRC_ERROR_TEXT_HPP
#define VELMOR_SRC_ERROR_TEXT_HPP

#include <string>

#include <boost/system/error_code.hpp>

namespace qz {
namespace net {

// The words of a failure's message: the system's own text, except that a
// canceled operation reads "Operation canceled" on every platform (Windows
// would say "I/O operation aborted" or longer), and that a Winsock number
// the system has no text for (Wine gives "Unknown error (10060)" for a
// time-out) gets the words Linux uses for the same failure.
std::string ErrorText(const boost::system::error_code& error);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_ERROR_TEXT_HPP
