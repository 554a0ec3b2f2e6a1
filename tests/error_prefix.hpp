// What a failure's message begins with, for tests that compare it exactly.
#ifndef VELMOR_TESTS_ERROR_PREFIX_HPP
#define VELMOR_TESTS_ERROR_PREFIX_HPP

#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace velmor_test {

// The words of the code, then "[category:value". Asio's codes carry each
// platform's own number and wording, except that the library words a
// canceled operation "Operation canceled" everywhere.
inline std::string ErrorCodePrefix(const boost::system::error_code& code) {
  const std::string words = code == boost::asio::error::operation_aborted
                                ? std::string("Operation canceled")
                                : code.message();
  return words + " [" + code.category().name() + ":" +
         std::to_string(code.value());
}

}  // namespace velmor_test

#endif  // VELMOR_TESTS_ERROR_PREFIX_HPP
