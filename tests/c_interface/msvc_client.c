/* A client built for Microsoft's ABI (clang --target=x86_64-pc-windows-msvc,
   linked by lld-link against velmor.lib), with no C runtime at all: it
   includes velmor.h alone and takes the four things it needs from kernel32.
   It connects to the Linux peer whose port VELMOR_PEER_PORT names, sends
   typed values, and checks the peer's answer (see msvc_peer.py). Exit status
   0 when every step held; the first failure is printed. */

#include <velmor/velmor.h>

__declspec(dllimport) void ExitProcess(unsigned int code);
__declspec(dllimport) void* GetStdHandle(unsigned long which);
__declspec(dllimport) int WriteFile(void* file, const void* data,
                                    unsigned long size, unsigned long* written,
                                    void* overlapped);
__declspec(dllimport) unsigned long GetEnvironmentVariableA(const char* name,
                                                            char* value,
                                                            unsigned long size);

/* What the compiler may call or name without a C runtime. */
int _fltused = 0;
void* memset(void* destination, int value, size_t size) {
  volatile unsigned char* bytes = destination;
  while (size-- > 0) *bytes++ = (unsigned char)value;
  return destination;
}
void* memcpy(void* destination, const void* source, size_t size) {
  volatile unsigned char* to = destination;
  const unsigned char* from = source;
  while (size-- > 0) *to++ = *from++;
  return destination;
}

static void Say(const char* text) {
  unsigned long written = 0;
  unsigned long length = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static void Check(int holds, const char* step) {
  if (holds) return;
  Say("msvc_client: failed: ");
  Say(step);
  Say("\n");
  ExitProcess(1);
}

static void Ok(velmor_result result, const char* step) {
  if (result.code == VELMOR_OK) return;
  Say("msvc_client: ");
  Say(step);
  Say(": ");
  Say(result.message);
  Say("\n");
  ExitProcess(1);
}

static int SameText(const char* a, const char* b, size_t length) {
  size_t i;
  for (i = 0; i < length; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

static unsigned short PeerPort(void) {
  char text[16];
  unsigned long length =
      GetEnvironmentVariableA("VELMOR_PEER_PORT", text, sizeof text);
  unsigned long i;
  unsigned port = 0;
  Check(length > 0 && length < sizeof text, "VELMOR_PEER_PORT is set");
  for (i = 0; i < length; ++i) port = port * 10 + (unsigned)(text[i] - '0');
  return (unsigned short)port;
}

void Start(void) {
  velmor_connector* connector = 0;
  velmor_socket* socket = 0;
  int32_t number = 0;
  double real = 0;
  char text[8];
  size_t length = 0;
  char* allocated = 0;

  Check(SameText(velmor_version(), "0.", 2), "the version");
  Ok(velmor_connector_make(&connector), "make");
  Ok(velmor_connector_on_create_host(connector, "127.0.0.1", PeerPort()),
     "target");
  Ok(velmor_connector_set_timeout(connector, 10000), "timeout");
  Ok(velmor_connector_connect(connector, &socket), "connect");
  Ok(velmor_socket_set_timeout(socket, 10000), "socket timeout");

  Ok(velmor_socket_write_int32(socket, -2), "int32");
  Ok(velmor_socket_write_int16(socket, -3), "int16");
  Ok(velmor_socket_write_uint64(socket, 0x0102030405060708u), "uint64");
  Ok(velmor_socket_write_double(socket, 0.5), "double");
  Ok(velmor_socket_write_float(socket, 1.5f), "float");
  Ok(velmor_socket_write_bool(socket, 1), "bool");
  Ok(velmor_socket_write_string(socket, "msvc", 4), "string");

  Ok(velmor_socket_read_int32(socket, &number), "read int32");
  Ok(velmor_socket_read_double(socket, &real), "read double");
  Ok(velmor_socket_read_string(socket, text, sizeof text, &length),
     "read string");
  Check(number == -1 && real == 1.0, "the answered numbers");
  Check(length == 4 && SameText(text, "cvsm", 5), "the answered string");
  Ok(velmor_socket_read_string_alloc(socket, &allocated, &length),
     "read allocated string");
  Check(length == 3 && SameText(allocated, "end", 4), "the allocated string");
  velmor_free(allocated);
  {
    /* A failure's fields as Microsoft's ABI lays them out. */
    velmor_result end = velmor_socket_read_int32(socket, &number);
    Check(end.code == VELMOR_ASIO_ERROR &&
              end.reason == VELMOR_REASON_END_OF_STREAM &&
              SameText(end.message, "read: ", 6),
          "the end of the stream");
  }

  velmor_socket_free(socket);
  velmor_connector_free(connector);
  Say("msvc_client: ok\n");
  ExitProcess(0);
}
