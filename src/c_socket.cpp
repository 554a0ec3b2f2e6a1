// The C interface of VELMORSocket.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "c_handles.hpp"
#include "c_result.hpp"

using qz::net::NullArgument;
using qz::net::OnHandle;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;

namespace qz {
namespace net {

QZSockError HandOut(VELMORSocket* made, velmor_socket** out) {
  // The socket is adopted before the handle is allocated, so a bad_alloc from new deletes it
  // instead of leaking it. *out is not checked here; the callers do that.
  std::unique_ptr<VELMORSocket> owned(made);
  *out = new velmor_socket(std::move(owned));
  return QZSockOk;
}

}  // namespace net
}  // namespace qz

namespace {

// Member-pointer types for the socket's typed writes (value passed in) and reads (value filled by
// reference). They let one helper serve each of the eleven value types.
template <typename Value>
using WriteMember = QZSockError (VELMORSocket::*)(Value);
template <typename Value>
using ReadMember = QZSockError (VELMORSocket::*)(Value&);

template <typename Value>
velmor_result WriteValue(velmor_socket* socket, const char* function,
                         WriteMember<Value> write, Value value) {
  // `value` is captured by reference; the lambda runs within this call, while the parameter still
  // exists.
  return OnHandle(socket, function,
                  [&](VELMORSocket& s) { return (s.*write)(value); });
}

// The destination is written only on success.
template <typename Value, typename Out = Value>
velmor_result ReadValue(velmor_socket* socket, const char* function,
                        ReadMember<Value> read, Out* out) {
  return OnHandle(socket, function, [&](VELMORSocket& s) {
    if (out == nullptr) return NullArgument(function, "value");
    // The value is read into a Value and converted to Out, so ReadBool's bool lands in the
    // caller's int as 0 or 1. A failed read leaves *out unchanged.
    Value value{};
    QZSockError result = (s.*read)(value);
    if (result == QZSockOk) *out = static_cast<Out>(value);
    return result;
  });
}

// The next string: the one held back from an earlier read, or the stream's.
QZSockError NextString(velmor_socket& handle, std::string& text) {
  if (handle.heldString) {
    text = std::move(*handle.heldString);
    // A moved-from optional is still engaged, so it is reset to make sure the held string is
    // returned only once.
    handle.heldString.reset();
    return QZSockOk;
  }
  return handle.socket->ReadString(text);
}

velmor_result CopyEndpoint(velmor_socket* socket, const char* function,
                           char* buffer, size_t capacity,
                           std::string (VELMORSocket::*query)() const) {
  return OnHandle(socket, function, [&](VELMORSocket& s) {
    // The query returns a fresh std::string. CopyText copies it into the caller's buffer with its
    // NUL, or refuses it as TooSmall.
    return qz::net::CopyText(function, (s.*query)(), buffer, capacity);
  });
}

// Shared by the two port queries. The member-pointer type spells out noexcept because, from C++17
// on, noexcept is part of a function's type.
velmor_result Port(velmor_socket* socket, const char* function,
                   unsigned short* port,
                   unsigned short (VELMORSocket::*query)() const noexcept) {
  return OnHandle(socket, function, [&](VELMORSocket& s) -> QZSockError {
    // *port is written whenever the pointer is non-null, since the queries return a value with no
    // failure path.
    if (port == nullptr) return NullArgument(function, "port");
    *port = (s.*query)();
    return QZSockOk;
  });
}

}  // namespace

extern "C" {

// A null handle is ignored. Otherwise the handle's destructor deletes the socket it owns.
void velmor_socket_free(velmor_socket* socket) { delete socket; }

velmor_result velmor_socket_close(velmor_socket* socket) {
  // Close's own result is published; only a null handle is refused beforehand.
  return OnHandle(socket, __func__, [](VELMORSocket& s) { return s.Close(); });
}

velmor_result velmor_socket_shutdown(velmor_socket* socket) {
  return OnHandle(socket, __func__,
                  [](VELMORSocket& s) { return s.Shutdown(); });
}

velmor_result velmor_socket_write(velmor_socket* socket, const void* data,
                                  size_t size) {
  const char* function = __func__;
  return OnHandle(socket, function, [&](VELMORSocket& s) {
    // A null pointer is accepted only with size 0, so an empty write needs no buffer.
    if (data == nullptr && size != 0) return NullArgument(function, "data");
    return s.Write(data, size);
  });
}

velmor_result velmor_socket_read(velmor_socket* socket, void* data,
                                 size_t size) {
  const char* function = __func__;
  return OnHandle(socket, function, [&](VELMORSocket& s) {
    // As with writes, a zero-byte read may pass a null buffer.
    if (data == nullptr && size != 0) return NullArgument(function, "data");
    return s.Read(data, size);
  });
}

velmor_result velmor_socket_read_some(velmor_socket* socket, void* data,
                                      size_t size, size_t* count) {
  const char* function = __func__;
  return OnHandle(socket, function, [&](VELMORSocket& s) {
    if (data == nullptr && size != 0) return NullArgument(function, "data");
    if (count == nullptr) return NullArgument(function, "count");
    // ReadSome counts in uint64_t. The count is narrowed to size_t and written only on success, so
    // *count keeps its old value after a failure.
    std::uint64_t received = 0;
    QZSockError result = s.ReadSome(data, size, received);
    if (result == QZSockOk) *count = static_cast<size_t>(received);
    return result;
  });
}

// The typed writes and reads below differ only in the member they pass; the helpers supply the
// null checks and the publishing.
velmor_result velmor_socket_write_int8(velmor_socket* socket, int8_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteInt8, value);
}
velmor_result velmor_socket_write_int16(velmor_socket* socket, int16_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteInt16, value);
}
velmor_result velmor_socket_write_int32(velmor_socket* socket, int32_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteInt32, value);
}
velmor_result velmor_socket_write_int64(velmor_socket* socket, int64_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteInt64, value);
}
velmor_result velmor_socket_write_uint8(velmor_socket* socket, uint8_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteUInt8, value);
}
velmor_result velmor_socket_write_uint16(velmor_socket* socket,
                                         uint16_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteUInt16, value);
}
velmor_result velmor_socket_write_uint32(velmor_socket* socket,
                                         uint32_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteUInt32, value);
}
velmor_result velmor_socket_write_uint64(velmor_socket* socket,
                                         uint64_t value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteUInt64, value);
}
velmor_result velmor_socket_write_float(velmor_socket* socket, float value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteFloat, value);
}
velmor_result velmor_socket_write_double(velmor_socket* socket, double value) {
  return WriteValue(socket, __func__, &VELMORSocket::WriteDouble, value);
}
velmor_result velmor_socket_write_bool(velmor_socket* socket, int value) {
  // Any nonzero int is sent as true, so 7 is sent as true and 0 as false.
  return WriteValue(socket, __func__, &VELMORSocket::WriteBool, value != 0);
}

velmor_result velmor_socket_read_int8(velmor_socket* socket, int8_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadInt8, value);
}
velmor_result velmor_socket_read_int16(velmor_socket* socket, int16_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadInt16, value);
}
velmor_result velmor_socket_read_int32(velmor_socket* socket, int32_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadInt32, value);
}
velmor_result velmor_socket_read_int64(velmor_socket* socket, int64_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadInt64, value);
}
velmor_result velmor_socket_read_uint8(velmor_socket* socket, uint8_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadUInt8, value);
}
velmor_result velmor_socket_read_uint16(velmor_socket* socket,
                                        uint16_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadUInt16, value);
}
velmor_result velmor_socket_read_uint32(velmor_socket* socket,
                                        uint32_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadUInt32, value);
}
velmor_result velmor_socket_read_uint64(velmor_socket* socket,
                                        uint64_t* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadUInt64, value);
}
velmor_result velmor_socket_read_float(velmor_socket* socket, float* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadFloat, value);
}
velmor_result velmor_socket_read_double(velmor_socket* socket, double* value) {
  return ReadValue(socket, __func__, &VELMORSocket::ReadDouble, value);
}
velmor_result velmor_socket_read_bool(velmor_socket* socket, int* value) {
  // ReadValue deduces Out as int here, so a true read from the stream reaches the caller as 1.
  return ReadValue(socket, __func__, &VELMORSocket::ReadBool, value);
}

velmor_result velmor_socket_write_string(velmor_socket* socket,
                                         const char* text, size_t length) {
  const char* function = __func__;
  return OnHandle(socket, function, [&](VELMORSocket& s) {
    // The text need not end in a NUL: exactly `length` bytes form the string, and a null pointer
    // with length 0 sends an empty string.
    if (text == nullptr && length != 0) return NullArgument(function, "text");
    return s.WriteString(std::string_view(text, length));
  });
}

velmor_result velmor_socket_read_string(velmor_socket* socket, char* buffer,
                                        size_t capacity, size_t* length) {
  const char* function = __func__;
  // The lambda ignores its VELMORSocket& and works on the handle, because a string held back from
  // an earlier read lives on the handle, not on the socket.
  return OnHandle(socket, function, [&](VELMORSocket&) {
    if (length == nullptr) return NullArgument(function, "length");
    if (buffer == nullptr && capacity != 0) {
      return NullArgument(function, "buffer");
    }
    *length = 0;
    // *length was zeroed just before, so a failed read leaves it at 0 unless the string was too
    // long.
    std::string text;
    QZSockError result = NextString(*socket, text);
    if (result != QZSockOk) return result;
    // A string fits when its size is at most capacity; the NUL is optional. "hello" fits capacity
    // 5 with no terminator and gets a NUL in capacity 6. In capacity 3 the call fails with *length
    // set to 5.
    if (text.size() > capacity) {
      *length = text.size();
      // The too-long string is already off the stream, so it is held for the next read. Calling
      // again with a capacity of *length returns it.
      socket->heldString = std::move(text);
      return qz::net::TooSmall(function, capacity, *length);
    }
    // Skipped for an empty string, where buffer may be null with capacity 0.
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    if (text.size() < capacity) buffer[text.size()] = '\0';
    *length = text.size();
    return result;
  });
}

velmor_result velmor_socket_read_string_alloc(velmor_socket* socket,
                                              char** text, size_t* length) {
  const char* function = __func__;
  return OnHandle(socket, function, [&](VELMORSocket&) {
    if (text == nullptr) return NullArgument(function, "text");
    if (length == nullptr) return NullArgument(function, "length");
    *text = nullptr;
    *length = 0;
    // *text and *length were reset just before, so any failure leaves the caller with null and 0.
    std::string received;
    QZSockError result = NextString(*socket, received);
    if (result != QZSockOk) return result;
    // malloc, so that velmor_free (the library's free) releases it.
    auto* copy = static_cast<char*>(std::malloc(received.size() + 1));
    if (copy == nullptr) {
      // If malloc fails, the string is held rather than lost. The thrown bad_alloc reaches the
      // caller as an "out of memory" failure, and the next read returns the held string.
      socket->heldString = std::move(received);
      throw std::bad_alloc();
    }
    // Copies size + 1 bytes so the result is NUL-terminated, while *length still excludes the NUL.
    std::memcpy(copy, received.c_str(), received.size() + 1);
    *text = copy;
    *length = received.size();
    return result;
  });
}

velmor_result velmor_socket_wait_readable(velmor_socket* socket, size_t bytes,
                                          velmor_ready_callback callback,
                                          void* user) {
  const char* function = __func__;
  return OnHandle(socket, function, [&](VELMORSocket& s) {
    if (callback == nullptr) return NullArgument(function, "callback");
    // callback and user are captured by value because the completion may run after this call has
    // returned.
    return s.WaitReadableAsync(bytes, [callback, user](QZSockError outcome) {
      // The callback's own message, apart from the thread's buffer, which
      // its calls into the library overwrite.
      char message[VELMOR_MESSAGE_MAX];
      qz::net::CopyMessage(message, outcome.what());
      // The result and its message live on this stack frame, so the callback may use them only
      // until it returns.
      const velmor_result result{outcome.Code(),
                                 static_cast<std::int32_t>(outcome.Reason()),
                                 outcome.SystemCode(), message};
      callback(user, &result);
    });
  });
}

velmor_result velmor_socket_set_timeout(velmor_socket* socket,
                                        int64_t milliseconds) {
  return OnHandle(socket, __func__, [&](VELMORSocket& s) {
    // Clamped like the connector's time-outs, so -1 reaches SetTimeout as 0 ms.
    return s.SetTimeout(qz::net::TimeoutOf(milliseconds));
  });
}

velmor_result velmor_socket_set_write_buffer(velmor_socket* socket,
                                             size_t bytes) {
  return OnHandle(socket, __func__,
                  [&](VELMORSocket& s) { return s.SetWriteBuffer(bytes); });
}

velmor_result velmor_socket_flush(velmor_socket* socket) {
  return OnHandle(socket, __func__, [](VELMORSocket& s) { return s.Flush(); });
}

velmor_result velmor_socket_set_max_string_length(velmor_socket* socket,
                                                  uint64_t bytes) {
  return OnHandle(socket, __func__,
                  [&](VELMORSocket& s) { return s.SetMaxStringLength(bytes); });
}

velmor_result velmor_socket_set_keep_alive(velmor_socket* socket, int enabled,
                                           int64_t idle_seconds,
                                           int64_t interval_seconds) {
  return OnHandle(socket, __func__, [&](VELMORSocket& s) {
    // Any nonzero `enabled` turns keep-alive on; the second counts are passed without clamping.
    return s.SetKeepAlive(enabled != 0, std::chrono::seconds(idle_seconds),
                          std::chrono::seconds(interval_seconds));
  });
}

velmor_result velmor_socket_set_receive_buffer_size(velmor_socket* socket,
                                                    size_t bytes) {
  return OnHandle(socket, __func__, [&](VELMORSocket& s) {
    return s.SetReceiveBufferSize(bytes);
  });
}

velmor_result velmor_socket_set_send_buffer_size(velmor_socket* socket,
                                                 size_t bytes) {
  return OnHandle(socket, __func__,
                  [&](VELMORSocket& s) { return s.SetSendBufferSize(bytes); });
}

velmor_result velmor_socket_peer_address(velmor_socket* socket, char* buffer,
                                         size_t capacity) {
  // Peer address, local address and certificate name all go through CopyEndpoint and differ only
  // in the member queried.
  return CopyEndpoint(socket, __func__, buffer, capacity,
                      &VELMORSocket::PeerAddress);
}

velmor_result velmor_socket_local_address(velmor_socket* socket, char* buffer,
                                          size_t capacity) {
  return CopyEndpoint(socket, __func__, buffer, capacity,
                      &VELMORSocket::LocalAddress);
}

velmor_result velmor_socket_peer_certificate_name(velmor_socket* socket,
                                                  char* buffer,
                                                  size_t capacity) {
  return CopyEndpoint(socket, __func__, buffer, capacity,
                      &VELMORSocket::PeerCertificateName);
}

velmor_result velmor_socket_peer_port(velmor_socket* socket,
                                      unsigned short* port) {
  return Port(socket, __func__, port, &VELMORSocket::PeerPort);
}

velmor_result velmor_socket_local_port(velmor_socket* socket,
                                       unsigned short* port) {
  return Port(socket, __func__, port, &VELMORSocket::LocalPort);
}

velmor_result velmor_socket_native_handle(velmor_socket* socket,
                                          int64_t* handle) {
  const char* function = __func__;
  return OnHandle(socket, function, [&](VELMORSocket& s) -> QZSockError {
    if (handle == nullptr) return NullArgument(function, "handle");
    // kInvalidNativeSocket is reported as -1; any other handle is widened to int64_t.
    const qz::net::NativeSocket native = s.NativeHandle();
    *handle = native == qz::net::kInvalidNativeSocket
                  ? -1
                  : static_cast<int64_t>(native);
    return QZSockOk;
  });
}

}  // extern "C"
