// The C interface of VELMORConnector.

#include <memory>

#include "c_handles.hpp"
#include "c_result.hpp"

using qz::net::NullArgument;
using qz::net::OnHandle;
using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::TimeoutOf;
using qz::net::VELMORConnector;

extern "C" {

// __func__ is read here, outside the lambda, because inside the lambda it names the lambda's call
// operator. NullArgument then builds messages such as "velmor_connector_make: null connector".
velmor_result velmor_connector_make(velmor_connector** connector) {
  const char* function = __func__;
  return qz::net::Guarded([&]() -> QZSockError {
    // On a null out-pointer nothing is allocated. A failing new throws std::bad_alloc, which
    // Guarded turns into an "out of memory" failure, and *connector is left unwritten.
    if (connector == nullptr) return NullArgument(function, "connector");
    *connector = new velmor_connector;
    return QZSockOk;
  });
}

// Deleting a null handle does nothing. Otherwise the handle's VELMORConnector, which it holds by
// value, is destroyed with it.
void velmor_connector_free(velmor_connector* connector) { delete connector; }

velmor_result velmor_connector_on_create(velmor_connector* connector,
                                         const char* address_and_port) {
  const char* function = __func__;
  return OnHandle(connector, function, [&](VELMORConnector& c) {
    // The null check runs before OnCreate, so a null string is reported as a failed argument and
    // never reaches the C++ object.
    if (address_and_port == nullptr) {
      return NullArgument(function, "address_and_port");
    }
    return c.OnCreate(address_and_port);
  });
}

velmor_result velmor_connector_on_create_host(velmor_connector* connector,
                                              const char* host,
                                              unsigned short port) {
  const char* function = __func__;
  return OnHandle(connector, function, [&](VELMORConnector& c) {
    if (host == nullptr) return NullArgument(function, "host");
    // This is the host-and-port form of OnCreate; the port is passed on unchanged, 0 included.
    return c.OnCreate(host, port);
  });
}

velmor_result velmor_connector_set_timeout(velmor_connector* connector,
                                           int64_t milliseconds) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    // TimeoutOf clamps the count at zero, so -1 and 0 both reach SetTimeout as 0 ms, while 1500
    // stays 1500 ms.
    return c.SetTimeout(TimeoutOf(milliseconds));
  });
}

velmor_result velmor_connector_connect(velmor_connector* connector,
                                       velmor_socket** socket) {
  const char* function = __func__;
  return OnHandle(connector, function, [&](VELMORConnector& c) {
    if (socket == nullptr) return NullArgument(function, "socket");
    QZSockError result = QZSockOk;
    // Connect reports a failure through `result` and returns null. A non-null socket goes to
    // HandOut, which takes ownership and writes *socket, so *socket is written only when a socket
    // was made.
    qz::net::VELMORSocket* made = c.Connect(result);
    return made != nullptr ? qz::net::HandOut(made, socket) : result;
  });
}

velmor_result velmor_connector_on_destroy(velmor_connector* connector) {
  // OnDestroy's own result is published. A null handle is refused before it runs, as
  // "velmor_connector_on_destroy: null connector".
  return OnHandle(connector, __func__,
                  [](VELMORConnector& c) { return c.OnDestroy(); });
}

velmor_result velmor_connector_set_threads(velmor_connector* connector,
                                           unsigned count) {
  // The count is passed on unchanged, zero included.
  return OnHandle(connector, __func__,
                  [&](VELMORConnector& c) { return c.SetThreads(count); });
}

// ca_file is passed on as given, null included, for SetTls to interpret.
velmor_result velmor_connector_set_tls(velmor_connector* connector,
                                       const char* ca_file) {
  return OnHandle(connector, __func__,
                  [&](VELMORConnector& c) { return c.SetTls(ca_file); });
}

velmor_result velmor_connector_set_tls_server_name(velmor_connector* connector,
                                                   const char* name) {
  return OnHandle(connector, __func__,
                  [&](VELMORConnector& c) { return c.SetTlsServerName(name); });
}

velmor_result velmor_connector_set_tls_certificate(velmor_connector* connector,
                                                   const char* certificate_file,
                                                   const char* key_file) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    return c.SetTlsCertificate(certificate_file, key_file);
  });
}

velmor_result velmor_connector_set_socket_timeout(velmor_connector* connector,
                                                  int64_t milliseconds) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    // The same clamping as velmor_connector_set_timeout, applied to the value given to
    // SetSocketTimeout.
    return c.SetSocketTimeout(TimeoutOf(milliseconds));
  });
}

velmor_result velmor_connector_set_socket_write_buffer(
    velmor_connector* connector, size_t bytes) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    return c.SetSocketWriteBuffer(bytes);
  });
}

velmor_result velmor_connector_set_socket_max_string_length(
    velmor_connector* connector, uint64_t bytes) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    return c.SetSocketMaxStringLength(bytes);
  });
}

velmor_result velmor_connector_set_keep_alive(velmor_connector* connector,
                                              int enabled, int64_t idle_seconds,
                                              int64_t interval_seconds) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    // Any nonzero `enabled` counts as true, 2 for example. The two second counts are converted
    // without the clamping that TimeoutOf applies to time-outs.
    return c.SetKeepAlive(enabled != 0, std::chrono::seconds(idle_seconds),
                          std::chrono::seconds(interval_seconds));
  });
}

velmor_result velmor_connector_set_receive_buffer_size(
    velmor_connector* connector, size_t bytes) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    return c.SetReceiveBufferSize(bytes);
  });
}

velmor_result velmor_connector_set_send_buffer_size(velmor_connector* connector,
                                                    size_t bytes) {
  return OnHandle(connector, __func__, [&](VELMORConnector& c) {
    return c.SetSendBufferSize(bytes);
  });
}

}  // extern "C"
