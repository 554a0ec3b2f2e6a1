#ifndef VELMOR_SRC_C_RESULT_HPP
#define VELMOR_SRC_C_RESULT_HPP

// The C interface's side of results: a QZSockError becomes a velmor_result
// whose message lives in the calling thread's own buffer, and every
// exception stops here, turned into a failure.

#include <velmor/velmor.h>
#include <velmor/velmor.hpp>

#include <cstddef>
#include <string>

namespace qz {
namespace net {

// Copies `message` into `into`, cut to fit between two characters.
void CopyMessage(char (&into)[VELMOR_MESSAGE_MAX],
                 const char* message) noexcept;

// The result as the C caller sees it; the message is copied into this
// thread's buffer, valid until the thread's next call.
velmor_result Published(const QZSockError& result) noexcept;

// The exception being handled, as a failure; call only inside a catch.
velmor_result PublishedException() noexcept;

// "velmor_socket_read: null data" (reason Other).
QZSockError NullArgument(const char* function, const char* argument);

// A failure of the caller's limits (a buffer too small), reason
// LimitExceeded.
QZSockError TooSmall(const char* function, std::size_t capacity,
                     std::size_t needed);

// Copies `text` and a NUL into the caller's buffer, or fails as TooSmall.
QZSockError CopyText(const char* function, const std::string& text,
                     char* buffer, std::size_t capacity);

// Runs `body`, which returns a QZSockError, and publishes its outcome; no
// exception gets past this point.
template <typename Body>
velmor_result Guarded(Body&& body) noexcept {
  try {
    return Published(body());
  } catch (...) {
    return PublishedException();
  }
}

// Guarded, with the null handle refused first and the handle's object given
// to `body`.
template <typename Handle, typename Body>
velmor_result OnHandle(Handle* handle, const char* function,
                       Body&& body) noexcept {
  return Guarded([&]() -> QZSockError {
    if (handle == nullptr) return NullArgument(function, Handle::kName);
    return body(handle->Object());
  });
}

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_C_RESULT_HPP
