// The C interface of VELMORAcceptor.

#include <memory>

#include "c_handles.hpp"
#include "c_result.hpp"

using qz::net::NullArgument;
using qz::net::OnHandle;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::TimeoutOf;
using qz::net::VELMORAcceptor;

extern "C" {

// Makes a new handle. `function` keeps this function's name because __func__ inside the lambda
// would name the lambda's call operator instead, and NullArgument reports the failure under that
// name. A null `acceptor` returns before anything is allocated, so nothing is written for the
// caller.
velmor_result velmor_acceptor_make(velmor_acceptor** acceptor) {
  const char* function = __func__;
  return qz::net::Guarded([&]() -> QZSockError {
    if (acceptor == nullptr) return NullArgument(function, "acceptor");
    *acceptor = new velmor_acceptor;
    return QZSockOk;
  });
}

// Deleting a null handle does nothing, so freeing a handle that was never made is allowed.
void velmor_acceptor_free(velmor_acceptor* acceptor) { delete acceptor; }

velmor_result velmor_acceptor_on_create(velmor_acceptor* acceptor,
                                        unsigned short port) {
  // Here __func__ is evaluated among the call's arguments, outside the lambda, so it still names
  // this function and needs no local copy.
  return OnHandle(acceptor, __func__,
                  [&](VELMORAcceptor& a) { return a.OnCreate(port); });
}

velmor_result velmor_acceptor_on_create_address(velmor_acceptor* acceptor,
                                                const char* address,
                                                unsigned short port) {
  const char* function = __func__;
  // A null address is reported as a null argument of this function before the acceptor is asked to
  // listen, so nothing is resolved or bound.
  return OnHandle(acceptor, function, [&](VELMORAcceptor& a) {
    if (address == nullptr) return NullArgument(function, "address");
    return a.OnCreate(address, port);
  });
}

velmor_result velmor_acceptor_port(velmor_acceptor* acceptor,
                                   unsigned short* port) {
  const char* function = __func__;
  // A null `port` is reported before Port() is called, so nothing is written through it.
  return OnHandle(acceptor, function, [&](VELMORAcceptor& a) -> QZSockError {
    if (port == nullptr) return NullArgument(function, "port");
    *port = a.Port();
    return QZSockOk;
  });
}

velmor_result velmor_acceptor_set_timeout(velmor_acceptor* acceptor,
                                          int64_t milliseconds) {
  // TimeoutOf turns the C interface's millisecond count into the duration that SetTimeout takes.
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetTimeout(TimeoutOf(milliseconds));
  });
}

velmor_result velmor_acceptor_listen(velmor_acceptor* acceptor,
                                     velmor_socket** socket) {
  const char* function = __func__;
  // The null check comes before Listen, so a connection is never accepted without a place to hand
  // it to. HandOut receives Listen's socket together with `socket`.
  return OnHandle(acceptor, function, [&](VELMORAcceptor& a) {
    if (socket == nullptr) return NullArgument(function, "socket");
    // Listen reports its failures by throwing QZSockError, which Guarded
    // turns into the result.
    return qz::net::HandOut(a.Listen(), socket);
  });
}

velmor_result velmor_acceptor_on_destroy(velmor_acceptor* acceptor) {
  return OnHandle(acceptor, __func__,
                  [](VELMORAcceptor& a) { return a.OnDestroy(); });
}

velmor_result velmor_acceptor_close(velmor_acceptor* acceptor) {
  return OnHandle(acceptor, __func__,
                  [](VELMORAcceptor& a) { return a.Close(); });
}

velmor_result velmor_acceptor_shutdown_all(velmor_acceptor* acceptor) {
  return OnHandle(acceptor, __func__,
                  [](VELMORAcceptor& a) { return a.ShutdownAll(); });
}

velmor_result velmor_acceptor_set_backlog(velmor_acceptor* acceptor,
                                          int backlog) {
  return OnHandle(acceptor, __func__,
                  [&](VELMORAcceptor& a) { return a.SetBacklog(backlog); });
}

velmor_result velmor_acceptor_set_threads(velmor_acceptor* acceptor,
                                          unsigned count) {
  return OnHandle(acceptor, __func__,
                  [&](VELMORAcceptor& a) { return a.SetThreads(count); });
}

// Both file names are passed on as given. This function checks neither of them for null.
velmor_result velmor_acceptor_set_tls(velmor_acceptor* acceptor,
                                      const char* certificate_file,
                                      const char* key_file) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetTls(certificate_file, key_file);
  });
}

velmor_result velmor_acceptor_set_tls_client_authority(
    velmor_acceptor* acceptor, const char* ca_file) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetTlsClientAuthority(ca_file);
  });
}

velmor_result velmor_acceptor_set_socket_timeout(velmor_acceptor* acceptor,
                                                 int64_t milliseconds) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    // As with the acceptor's own time-out, the millisecond count goes through TimeoutOf before it
    // reaches the acceptor.
    return a.SetSocketTimeout(TimeoutOf(milliseconds));
  });
}

velmor_result velmor_acceptor_set_socket_write_buffer(velmor_acceptor* acceptor,
                                                      size_t bytes) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetSocketWriteBuffer(bytes);
  });
}

velmor_result velmor_acceptor_set_socket_max_string_length(
    velmor_acceptor* acceptor, uint64_t bytes) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetSocketMaxStringLength(bytes);
  });
}

// Any nonzero `enabled` turns keep-alive on. The two counts are wrapped in std::chrono::seconds as
// they are, with no range check at this layer.
velmor_result velmor_acceptor_set_keep_alive(velmor_acceptor* acceptor,
                                             int enabled, int64_t idle_seconds,
                                             int64_t interval_seconds) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetKeepAlive(enabled != 0, std::chrono::seconds(idle_seconds),
                          std::chrono::seconds(interval_seconds));
  });
}

velmor_result velmor_acceptor_set_receive_buffer_size(velmor_acceptor* acceptor,
                                                      size_t bytes) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetReceiveBufferSize(bytes);
  });
}

velmor_result velmor_acceptor_set_send_buffer_size(velmor_acceptor* acceptor,
                                                   size_t bytes) {
  return OnHandle(acceptor, __func__, [&](VELMORAcceptor& a) {
    return a.SetSendBufferSize(bytes);
  });
}

}  // extern "C"
