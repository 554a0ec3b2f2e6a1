/* velmor's C interface: the same sockets, acceptor and connector as the C++
   classes of velmor.hpp, for C programs, for programs built with another
   compiler than the library (Microsoft's, on Windows), and for other
   languages (Python's ctypes, C#'s P/Invoke, Go, Rust). It is exported from
   the same libvelmor.so and velmor.dll, and puts the same bytes on the wire
   as the C++ interface.

   Conventions, for every function:

   - It returns a velmor_result: `code` 0 (VELMOR_OK) on success, 1
     (VELMOR_TRANSFER_ERROR) or 2 (VELMOR_ASIO_ERROR) on failure, as the C++
     QZSockErrorCode numbers; `reason` says why (velmor_reason, the values of
     QZSockReason); `system_code` is the system's number, 0 when none.
   - `message` belongs to the library and stays valid until the next call of
     a velmor_ function on the same thread; copy it to keep it. Each thread
     has its own, so threads never see each other's messages. It is at most
     VELMOR_MESSAGE_MAX - 1 bytes long: a longer text is cut there, before
     any UTF-8 character that the cut would split.
   - A null handle or a null pointer where one is needed fails with code
     VELMOR_ASIO_ERROR, reason VELMOR_REASON_OTHER and a message naming the
     function and the argument; nothing else happens. The free functions
     take null and do nothing, as free() does.
   - No C++ exception leaves the library: a lack of memory is a failure with
     reason VELMOR_REASON_OTHER and the message "out of memory".
   - Out parameters are written only on success, except where a function
     says otherwise.

   Ownership: every handle the library gives is the caller's, released with
   its own free function (velmor_socket_free for a socket), once, after
   every other call on it has returned. A socket may outlive the acceptor or
   connector that made it. Text that velmor_socket_read_string_alloc
   allocates is released with velmor_free, never with the program's own
   free(): on Windows the two may belong to different C runtimes. Memory
   given with a size (data and size, buffer and capacity) must hold that
   many bytes: the library cannot check it.

   Threads follow the C++ rules (velmor.hpp): one thread may read a socket
   while another writes it; velmor_socket_shutdown, the time-out and option
   setters and the endpoint queries may be called from any thread beside
   them; velmor_socket_close and velmor_socket_free must not overlap any
   other call on the socket. */

#ifndef VELMOR_VELMOR_H
#define VELMOR_VELMOR_H

#include <stddef.h>
#include <stdint.h>

/* Marks the functions that the library exports (and, on Windows, that
   programs import). */
#if defined(_WIN32)
#if defined(VELMOR_BUILDING)
#define VELMOR_C_API __declspec(dllexport)
#else
#define VELMOR_C_API __declspec(dllimport)
#endif
#else
#define VELMOR_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result numbers (the `code` of a velmor_result). */
#define VELMOR_OK 0
#define VELMOR_TRANSFER_ERROR 1
#define VELMOR_ASIO_ERROR 2

/* The length of the message buffer, its terminating NUL included. */
#define VELMOR_MESSAGE_MAX 512

/* Why an operation failed: the values of qz::net::QZSockReason. */
enum velmor_reason {
  VELMOR_REASON_NONE = 0,
  VELMOR_REASON_END_OF_STREAM = 1,
  VELMOR_REASON_CONNECTION_RESET = 2,
  VELMOR_REASON_CONNECTION_REFUSED = 3,
  VELMOR_REASON_HOST_NOT_FOUND = 4,
  VELMOR_REASON_TIMED_OUT = 5,
  VELMOR_REASON_CANCELED = 6,
  VELMOR_REASON_ADDRESS_IN_USE = 7,
  VELMOR_REASON_OTHER = 8,
  VELMOR_REASON_LOOKUP_UNAVAILABLE = 9,
  VELMOR_REASON_LIMIT_EXCEEDED = 10,
  VELMOR_REASON_TLS_FAILURE = 11,
  VELMOR_REASON_CERTIFICATE_REJECTED = 12
};

/* The outcome of every call. `reason` holds a velmor_reason value; it is a
   fixed-width integer so that the layout is the same for every compiler. */
typedef struct velmor_result {
  int32_t code;
  int32_t reason;
  int32_t system_code;
  const char* message;
} velmor_result;

/* Opaque handles. */
typedef struct velmor_acceptor velmor_acceptor;
typedef struct velmor_connector velmor_connector;
typedef struct velmor_socket velmor_socket;

/* Receives the outcome of velmor_socket_wait_readable: `result->code` is
   VELMOR_OK once the bytes asked for have arrived. `result` and its message
   are valid until the callback returns. It runs on a thread of the event
   loop of the socket's maker; it may read, write, wait again, shut down,
   close or free the socket, and must not unwind (no C++ exception, no
   longjmp) out of the library. The callbacks of one maker's sockets share
   one thread unless its set_threads gives more: a callback that blocks
   holds up the others, and two that wait for each other need two. */
typedef void (*velmor_ready_callback)(void* user, const velmor_result* result);

/* ---- Library ---------------------------------------------------------- */

/* The version, "major.minor.patch", with static lifetime. */
VELMOR_C_API const char* velmor_version(void);
/* The name of a reason ("EndOfStream", "TimedOut"...); "Unknown" for a
   value outside velmor_reason. Static lifetime. */
VELMOR_C_API const char* velmor_reason_name(int32_t reason);
/* Releases text that the library allocated; null does nothing. */
VELMOR_C_API void velmor_free(void* memory);

/* ---- Acceptor: the server side ---------------------------------------- */

/* A new acceptor in *acceptor; nothing listens yet. */
VELMOR_C_API velmor_result velmor_acceptor_make(velmor_acceptor** acceptor);
/* Ends the acceptor as the C++ destructor does: its listener closes and
   the pending waits of its sockets end (reason Canceled). No other call may
   be running on it: velmor_acceptor_on_destroy, from another thread, wakes
   a blocked listen first. Null does nothing. */
VELMOR_C_API void velmor_acceptor_free(velmor_acceptor* acceptor);
/* Listens on `port` on every IPv4 interface (0: the system picks one). */
VELMOR_C_API velmor_result velmor_acceptor_on_create(velmor_acceptor* acceptor,
                                                     unsigned short port);
/* Listens on one local address ("127.0.0.1", "::", a name) and `port`. */
VELMOR_C_API velmor_result velmor_acceptor_on_create_address(
    velmor_acceptor* acceptor, const char* address, unsigned short port);
/* The port listened on, 0 before any listener. */
VELMOR_C_API velmor_result velmor_acceptor_port(velmor_acceptor* acceptor,
                                                unsigned short* port);
/* Bounds each later listen; 0 (the default) or less means no bound. */
VELMOR_C_API velmor_result
velmor_acceptor_set_timeout(velmor_acceptor* acceptor, int64_t milliseconds);
/* Blocks until a connection is accepted, the time-out passes (reason
   VELMOR_REASON_TIMED_OUT) or the acceptor is destroyed on another thread
   (VELMOR_REASON_CANCELED); the new socket goes to *socket. */
VELMOR_C_API velmor_result velmor_acceptor_listen(velmor_acceptor* acceptor,
                                                  velmor_socket** socket);
/* Wakes every blocked listen (reason Canceled) and stops the event loop. */
VELMOR_C_API velmor_result
velmor_acceptor_on_destroy(velmor_acceptor* acceptor);
/* Stops listening and releases the port, until the next on_create. */
VELMOR_C_API velmor_result velmor_acceptor_close(velmor_acceptor* acceptor);
/* Shuts down every socket this acceptor made that is not freed yet. */
VELMOR_C_API velmor_result
velmor_acceptor_shutdown_all(velmor_acceptor* acceptor);
/* The listen queue's length for the next on_create; 0 or less: the
   system's maximum. */
VELMOR_C_API velmor_result
velmor_acceptor_set_backlog(velmor_acceptor* acceptor, int backlog);
/* Threads that run the callbacks of its sockets' waits, 1 to 64. */
VELMOR_C_API velmor_result
velmor_acceptor_set_threads(velmor_acceptor* acceptor, unsigned count);
/* Every later accept speaks TLS with this certificate and key (PEM files);
   two nulls turn TLS off. */
VELMOR_C_API velmor_result velmor_acceptor_set_tls(velmor_acceptor* acceptor,
                                                   const char* certificate_file,
                                                   const char* key_file);
/* Clients must present a certificate signed by the authority in `ca_file`
   (PEM); null turns the requirement off. */
VELMOR_C_API velmor_result velmor_acceptor_set_tls_client_authority(
    velmor_acceptor* acceptor, const char* ca_file);

/* Defaults for every socket it accepts later; each as the socket's own
   setter below. */
VELMOR_C_API velmor_result velmor_acceptor_set_socket_timeout(
    velmor_acceptor* acceptor, int64_t milliseconds);
VELMOR_C_API velmor_result velmor_acceptor_set_socket_write_buffer(
    velmor_acceptor* acceptor, size_t bytes);
VELMOR_C_API velmor_result velmor_acceptor_set_socket_max_string_length(
    velmor_acceptor* acceptor, uint64_t bytes);
VELMOR_C_API velmor_result
velmor_acceptor_set_keep_alive(velmor_acceptor* acceptor, int enabled,
                               int64_t idle_seconds, int64_t interval_seconds);
VELMOR_C_API velmor_result velmor_acceptor_set_receive_buffer_size(
    velmor_acceptor* acceptor, size_t bytes);
VELMOR_C_API velmor_result
velmor_acceptor_set_send_buffer_size(velmor_acceptor* acceptor, size_t bytes);

/* ---- Connector: the client side --------------------------------------- */

/* A new connector in *connector, without a target. */
VELMOR_C_API velmor_result velmor_connector_make(velmor_connector** connector);
/* Ends the connector as the C++ destructor does. No other call may be
   running on it: velmor_connector_on_destroy, from another thread, wakes a
   blocked connect first. Null does nothing. */
VELMOR_C_API void velmor_connector_free(velmor_connector* connector);
/* Sets the target from "host:port" or "[v6 address]:port". */
VELMOR_C_API velmor_result velmor_connector_on_create(
    velmor_connector* connector, const char* address_and_port);
/* Sets the target to `host` (a name or a numeric address) and `port`. */
VELMOR_C_API velmor_result velmor_connector_on_create_host(
    velmor_connector* connector, const char* host, unsigned short port);
/* Bounds resolving, connecting and the TLS handshake of each later
   connect; 0 (the default) or less means no bound. */
VELMOR_C_API velmor_result
velmor_connector_set_timeout(velmor_connector* connector, int64_t milliseconds);
/* Resolves the target and connects, blocking; the new socket goes to
   *socket. Fails with reason ConnectionRefused, HostNotFound, TimedOut,
   Canceled (on_destroy on another thread)... */
VELMOR_C_API velmor_result velmor_connector_connect(velmor_connector* connector,
                                                    velmor_socket** socket);
/* Wakes every blocked connect (reason Canceled) and stops the event loop. */
VELMOR_C_API velmor_result
velmor_connector_on_destroy(velmor_connector* connector);
/* Threads that run the callbacks of its sockets' waits, 1 to 64. */
VELMOR_C_API velmor_result
velmor_connector_set_threads(velmor_connector* connector, unsigned count);
/* Every later connect speaks TLS and verifies the server against the
   authorities in `ca_file` (PEM), or the system's with null. */
VELMOR_C_API velmor_result velmor_connector_set_tls(velmor_connector* connector,
                                                    const char* ca_file);
/* The name sent and verified in place of the host; null: the host. */
VELMOR_C_API velmor_result velmor_connector_set_tls_server_name(
    velmor_connector* connector, const char* name);
/* The client's own certificate and key (PEM files); two nulls remove it. */
VELMOR_C_API velmor_result velmor_connector_set_tls_certificate(
    velmor_connector* connector, const char* certificate_file,
    const char* key_file);

/* Defaults for every socket it connects later; each as the socket's own
   setter below. */
VELMOR_C_API velmor_result velmor_connector_set_socket_timeout(
    velmor_connector* connector, int64_t milliseconds);
VELMOR_C_API velmor_result velmor_connector_set_socket_write_buffer(
    velmor_connector* connector, size_t bytes);
VELMOR_C_API velmor_result velmor_connector_set_socket_max_string_length(
    velmor_connector* connector, uint64_t bytes);
VELMOR_C_API velmor_result
velmor_connector_set_keep_alive(velmor_connector* connector, int enabled,
                                int64_t idle_seconds, int64_t interval_seconds);
VELMOR_C_API velmor_result velmor_connector_set_receive_buffer_size(
    velmor_connector* connector, size_t bytes);
VELMOR_C_API velmor_result velmor_connector_set_send_buffer_size(
    velmor_connector* connector, size_t bytes);

/* ---- Socket: a connected stream --------------------------------------- */

/* Closes the stream if open (after sending what a write buffer holds) and
   frees the socket; null does nothing. */
VELMOR_C_API void velmor_socket_free(velmor_socket* socket);
/* Closes the stream; the handle stays valid until velmor_socket_free. */
VELMOR_C_API velmor_result velmor_socket_close(velmor_socket* socket);
/* Ends the stream both ways and wakes every blocked call on it (reason
   Canceled), from any thread. */
VELMOR_C_API velmor_result velmor_socket_shutdown(velmor_socket* socket);

/* Sends the `size` bytes at `data` (null allowed when size is 0). */
VELMOR_C_API velmor_result velmor_socket_write(velmor_socket* socket,
                                               const void* data, size_t size);
/* Receives exactly `size` bytes into `data`. */
VELMOR_C_API velmor_result velmor_socket_read(velmor_socket* socket, void* data,
                                              size_t size);
/* Waits for at least one byte and receives what has arrived, at most
   `size` bytes; *count says how many. */
VELMOR_C_API velmor_result velmor_socket_read_some(velmor_socket* socket,
                                                   void* data, size_t size,
                                                   size_t* count);

/* Typed values, big-endian, as the C++ interface sends them. A bool is one
   byte, 1 or 0; any non-zero byte reads as 1. On failure the destination
   is left as it was. */
VELMOR_C_API velmor_result velmor_socket_write_int8(velmor_socket* socket,
                                                    int8_t value);
VELMOR_C_API velmor_result velmor_socket_write_int16(velmor_socket* socket,
                                                     int16_t value);
VELMOR_C_API velmor_result velmor_socket_write_int32(velmor_socket* socket,
                                                     int32_t value);
VELMOR_C_API velmor_result velmor_socket_write_int64(velmor_socket* socket,
                                                     int64_t value);
VELMOR_C_API velmor_result velmor_socket_write_uint8(velmor_socket* socket,
                                                     uint8_t value);
VELMOR_C_API velmor_result velmor_socket_write_uint16(velmor_socket* socket,
                                                      uint16_t value);
VELMOR_C_API velmor_result velmor_socket_write_uint32(velmor_socket* socket,
                                                      uint32_t value);
VELMOR_C_API velmor_result velmor_socket_write_uint64(velmor_socket* socket,
                                                      uint64_t value);
VELMOR_C_API velmor_result velmor_socket_write_float(velmor_socket* socket,
                                                     float value);
VELMOR_C_API velmor_result velmor_socket_write_double(velmor_socket* socket,
                                                      double value);
VELMOR_C_API velmor_result velmor_socket_write_bool(velmor_socket* socket,
                                                    int value);
VELMOR_C_API velmor_result velmor_socket_read_int8(velmor_socket* socket,
                                                   int8_t* value);
VELMOR_C_API velmor_result velmor_socket_read_int16(velmor_socket* socket,
                                                    int16_t* value);
VELMOR_C_API velmor_result velmor_socket_read_int32(velmor_socket* socket,
                                                    int32_t* value);
VELMOR_C_API velmor_result velmor_socket_read_int64(velmor_socket* socket,
                                                    int64_t* value);
VELMOR_C_API velmor_result velmor_socket_read_uint8(velmor_socket* socket,
                                                    uint8_t* value);
VELMOR_C_API velmor_result velmor_socket_read_uint16(velmor_socket* socket,
                                                     uint16_t* value);
VELMOR_C_API velmor_result velmor_socket_read_uint32(velmor_socket* socket,
                                                     uint32_t* value);
VELMOR_C_API velmor_result velmor_socket_read_uint64(velmor_socket* socket,
                                                     uint64_t* value);
VELMOR_C_API velmor_result velmor_socket_read_float(velmor_socket* socket,
                                                    float* value);
VELMOR_C_API velmor_result velmor_socket_read_double(velmor_socket* socket,
                                                     double* value);
VELMOR_C_API velmor_result velmor_socket_read_bool(velmor_socket* socket,
                                                   int* value);

/* Sends `length` bytes at `text` (NUL bytes included) framed by their
   length as 8 bytes, big-endian. Null `text` is allowed for length 0. */
VELMOR_C_API velmor_result velmor_socket_write_string(velmor_socket* socket,
                                                      const char* text,
                                                      size_t length);
/* Receives a framed string into the caller's `buffer` of `capacity` bytes;
   *length says how many bytes it holds, and a NUL follows them when there
   is room. When the string is longer than `capacity`, nothing is copied:
   the call fails with reason VELMOR_REASON_LIMIT_EXCEEDED, *length is set
   to the string's length, and the socket keeps the string for the next
   string read (of either form), so a retry with a buffer that large gets
   it; nothing is lost. When the read itself fails *length is 0 (a null
   argument, refused first, leaves it as it was). */
VELMOR_C_API velmor_result velmor_socket_read_string(velmor_socket* socket,
                                                     char* buffer,
                                                     size_t capacity,
                                                     size_t* length);
/* Receives a framed string into memory the library allocates: *text holds
   *length bytes and a NUL after them; release it with velmor_free. When
   the read itself fails *text is null and *length 0 (a null argument,
   refused first, leaves both as they were). */
VELMOR_C_API velmor_result velmor_socket_read_string_alloc(
    velmor_socket* socket, char** text, size_t* length);

/* Calls `callback(user, result)` once at least `bytes` bytes (1 to 16 MiB)
   wait in the socket's read-ahead buffer, or the wait failed; returns at
   once. One wait per socket at a time; reads fail while it is pending.
   Freeing the socket, or its maker, ends a pending wait with reason
   Canceled, its callback called on the freeing thread before the free
   returns: that callback must not free the socket again. When the result
   is a failure the callback is not called. */
VELMOR_C_API velmor_result
velmor_socket_wait_readable(velmor_socket* socket, size_t bytes,
                            velmor_ready_callback callback, void* user);

/* Time-out of every later blocking call; 0 (the default) or less: none. */
VELMOR_C_API velmor_result velmor_socket_set_timeout(velmor_socket* socket,
                                                     int64_t milliseconds);
/* Gathers writes in a buffer of `bytes` (0, the default: each write goes
   out at once); the bytes on the wire are the same. */
VELMOR_C_API velmor_result velmor_socket_set_write_buffer(velmor_socket* socket,
                                                          size_t bytes);
/* Sends what the write buffer holds. */
VELMOR_C_API velmor_result velmor_socket_flush(velmor_socket* socket);
/* Refuses strings announced longer than `bytes` (reason LimitExceeded,
   nothing consumed); 0 (the default) means no limit. */
VELMOR_C_API velmor_result
velmor_socket_set_max_string_length(velmor_socket* socket, uint64_t bytes);
/* TCP keep-alive on or off; zero times keep the current ones. */
VELMOR_C_API velmor_result
velmor_socket_set_keep_alive(velmor_socket* socket, int enabled,
                             int64_t idle_seconds, int64_t interval_seconds);
VELMOR_C_API velmor_result
velmor_socket_set_receive_buffer_size(velmor_socket* socket, size_t bytes);
VELMOR_C_API velmor_result
velmor_socket_set_send_buffer_size(velmor_socket* socket, size_t bytes);

/* Endpoints. Texts go into the caller's buffer of `capacity` bytes, NUL
   terminated; a buffer too small fails with reason LimitExceeded and
   leaves it untouched. A closed socket gives "" and port 0. */
VELMOR_C_API velmor_result velmor_socket_peer_address(velmor_socket* socket,
                                                      char* buffer,
                                                      size_t capacity);
VELMOR_C_API velmor_result velmor_socket_local_address(velmor_socket* socket,
                                                       char* buffer,
                                                       size_t capacity);
VELMOR_C_API velmor_result velmor_socket_peer_port(velmor_socket* socket,
                                                   unsigned short* port);
VELMOR_C_API velmor_result velmor_socket_local_port(velmor_socket* socket,
                                                    unsigned short* port);
/* The common name of the peer's verified TLS certificate; "" without. */
VELMOR_C_API velmor_result velmor_socket_peer_certificate_name(
    velmor_socket* socket, char* buffer, size_t capacity);
/* The system's descriptor (a SOCKET on Windows), -1 for a closed socket. */
VELMOR_C_API velmor_result velmor_socket_native_handle(velmor_socket* socket,
                                                       int64_t* handle);

#ifdef __cplusplus
}
#endif

#endif /* VELMOR_VELMOR_H */
