/*
 * Converts library errors and caught exceptions into velmor_result values for the C interface.
 * Each message is copied into a fixed buffer owned by the calling thread, so the returned pointer
 * outlives the QZSockError it came from. Published and PublishedException are the two exits
 * Guarded uses, while NullArgument, TooSmall and CopyText build the errors the C functions return.
 * Each published result overwrites the message of that thread's previous one.
 */
#include "c_result.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace qz {
namespace net {

namespace {

// One buffer per thread, a plain array: a thread_local with a destructor
// is best avoided in a DLL, whose threads may outlive or predate it.
thread_local char threadMessage[VELMOR_MESSAGE_MAX];

bool ContinuesCharacter(char byte) {
  // Tests for the 10xxxxxx pattern of a UTF-8 continuation byte. 0xA9 gives true, while 'A' (0x41)
  // and the lead byte 0xC3 give false.
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

velmor_result WithMessage(std::int32_t code, QZSockReason reason,
                          int systemCode, const char* message) noexcept {
  CopyMessage(threadMessage, message);
  return velmor_result{code, static_cast<std::int32_t>(reason), systemCode,
                       threadMessage};
}

velmor_result Failure(const char* message) noexcept {
  return WithMessage(QZSockAsioError.code, QZSockReason::Other, 0, message);
}

}  // namespace

void CopyMessage(char (&into)[VELMOR_MESSAGE_MAX],
                 const char* message) noexcept {
  std::size_t length =
      std::min(std::strlen(message), std::size_t{VELMOR_MESSAGE_MAX - 1});
  // A cut inside a UTF-8 character drops the whole character: a caller
  // that decodes the message (Python, C#) must not meet half of one.
  while (length > 0 && ContinuesCharacter(message[length])) --length;
  // message[length] is the first byte left out, so a continuation byte there means a character
  // spans the cut. If 'é' (C3 A9) straddles the cut at A9, length backs up onto C3 and neither
  // byte is copied. When nothing was cut, message[length] is the NUL and length stays.
  std::memcpy(into, message, length);
  into[length] = '\0';
}

velmor_result Published(const QZSockError& result) noexcept {
  return WithMessage(result.Code(), result.Reason(), result.SystemCode(),
                     result.what());
}

velmor_result PublishedException() noexcept {
  try {
    // Rethrows the exception in flight so the catches below can sort it. QZSockError comes first
    // so its code, reason and system code are kept, and bad_alloc precedes std::exception so it
    // gets a fixed message.
    throw;
  } catch (const QZSockError& error) {
    return Published(error);
  } catch (const std::bad_alloc&) {
    return Failure("out of memory");
  } catch (const std::exception& error) {
    return Failure(error.what());
  } catch (...) {
    return Failure("unknown failure");
  }
}

QZSockError NullArgument(const char* function, const char* argument) {
  // For example "velmor_connector_connect: null socket", with QZSockAsioError's code and system
  // code 0.
  return QZSockError(QZSockAsioError,
                     std::string(function) + ": null " + argument,
                     QZSockReason::Other, 0);
}

QZSockError TooSmall(const char* function, std::size_t capacity,
                     std::size_t needed) {
  return QZSockError(QZSockAsioError,
                     std::string(function) + ": a buffer of " +
                         std::to_string(capacity) + " bytes is too small for " +
                         std::to_string(needed),
                     QZSockReason::LimitExceeded, 0);
}

QZSockError CopyText(const char* function, const std::string& text,
                     char* buffer, std::size_t capacity) {
  if (buffer == nullptr) return NullArgument(function, "buffer");
  // The NUL needs a byte too: "abc" fails in a capacity of 3, reported as needing 4, and fits in a
  // capacity of 4.
  if (text.size() >= capacity) {
    return TooSmall(function, capacity, text.size() + 1);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return QZSockOk;
}

}  // namespace net
}  // namespace qz

extern "C" {

const char* velmor_version(void) { return VELMOR_VERSION; }

const char* velmor_reason_name(int32_t reason) {
  return qz::net::QZSockReasonName(static_cast<qz::net::QZSockReason>(reason));
}

// std::free matches the std::malloc in velmor_socket_read_string_alloc.
void velmor_free(void* memory) { std::free(memory); }

}  // extern "C"
