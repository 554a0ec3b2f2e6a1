/* A C client and server over loopback in one thread, through velmor.h
   alone: the client's connect completes in the listen queue before the
   server accepts it. Every typed value goes both ways; the server reads the
   client's values as raw bytes and compares them with the big-endian
   encoding, so the wire format is checked as well as the round trip.
   Exit status 0 when everything held; each failure is printed. */

#include <velmor/velmor.h>

#include <stdio.h>
#include <string.h>

/* Counts failed checks; main's exit status is 0 only while this stays zero. */
static int failures = 0;

/* Records a failure and goes on, so one broken value does not hide the checks after it. */
static void Expect(int holds, const char* what) {
  if (!holds) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

/* Expects success; prints the result's message otherwise. */
static int Ok(velmor_result result, const char* what) {
  /* Returning 1 or 0 lets callers chain steps with && and || and skip checks whose read failed. */
  if (result.code != VELMOR_OK) {
    printf("FAILED: %s: %s (%s)\n", what, result.message,
           velmor_reason_name(result.reason));
    ++failures;
    return 0;
  }
  return 1;
}

/* The exact bytes ClientWrites must put on the wire, in the same order, so a change to one write
   needs the same change here; the string's length precedes its four bytes, embedded zero included. */
static const unsigned char kClientBytes[] = {
    0xfe,                                           /* int8 -2 */
    0xff, 0xfe,                                     /* int16 -2 */
    0xff, 0xff, 0xff, 0xfe,                         /* int32 -2 */
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, /* int64 -2 */
    0xc8,                                           /* uint8 200 */
    0x01, 0x02,                                     /* uint16 258 */
    0x01, 0x02, 0x03, 0x04,                         /* uint32 */
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, /* uint64 */
    0x3f, 0xc0, 0x00, 0x00,                         /* float 1.5 */
    0xc0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* double -2.5 */
    0x01,                                           /* bool true */
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, /* string length 4 */
    'a',  0x00, 'b',  'c'};

static void ClientWrites(velmor_socket* client) {
  Ok(velmor_socket_write_int8(client, -2), "write int8");
  Ok(velmor_socket_write_int16(client, -2), "write int16");
  Ok(velmor_socket_write_int32(client, -2), "write int32");
  Ok(velmor_socket_write_int64(client, -2), "write int64");
  Ok(velmor_socket_write_uint8(client, 200), "write uint8");
  Ok(velmor_socket_write_uint16(client, 258), "write uint16");
  Ok(velmor_socket_write_uint32(client, 0x01020304u), "write uint32");
  Ok(velmor_socket_write_uint64(client, 0x0102030405060708u), "write uint64");
  Ok(velmor_socket_write_float(client, 1.5f), "write float");
  Ok(velmor_socket_write_double(client, -2.5), "write double");
  /* The 7 goes out as the true byte listed in kClientBytes, so any nonzero int is sent as that one
     value. */
  Ok(velmor_socket_write_bool(client, 7), "write bool");
  /* The length is passed explicitly, so the zero byte and "bc" after it are sent too. */
  Ok(velmor_socket_write_string(client, "a\0bc", 4), "write string");
}

static void ServerChecksBytes(velmor_socket* server) {
  unsigned char received[sizeof kClientBytes];
  /* The whole block is read in one call of sizeof kClientBytes bytes, and it is compared only when
     the read succeeded, so a failed read never compares an unfilled buffer. */
  if (Ok(velmor_socket_read(server, received, sizeof received), "read raw")) {
    Expect(memcmp(received, kClientBytes, sizeof received) == 0,
           "the wire holds the big-endian encoding");
  }
}

static void ServerAnswers(velmor_socket* server) {
  Ok(velmor_socket_write_int8(server, -128), "answer int8");
  Ok(velmor_socket_write_int16(server, -32768), "answer int16");
  /* Written as -2147483647 - 1 because 2147483648 does not fit in an int, so negating it would not
     give an int32 literal. */
  Ok(velmor_socket_write_int32(server, -2147483647 - 1), "answer int32");
  Ok(velmor_socket_write_int64(server, -9007199254740993LL), "answer int64");
  Ok(velmor_socket_write_uint8(server, 255), "answer uint8");
  Ok(velmor_socket_write_uint16(server, 65535), "answer uint16");
  Ok(velmor_socket_write_uint32(server, 4294967295u), "answer uint32");
  Ok(velmor_socket_write_uint64(server, 18446744073709551615u),
     "answer uint64");
  Ok(velmor_socket_write_float(server, -0.25f), "answer float");
  /* 1e300 lies beyond float's range, so it arrives whole only if the full double is carried. */
  Ok(velmor_socket_write_double(server, 1e300), "answer double");
  Ok(velmor_socket_write_bool(server, 0), "answer bool");
  /* Two strings back to back: the first is read into caller buffers, the second with the
     allocating read. */
  Ok(velmor_socket_write_string(server, "hello, C", 8), "answer string");
  Ok(velmor_socket_write_string(server, "again", 5), "answer string 2");
}

static void ClientReadsAnswers(velmor_socket* client) {
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  /* Starting at 1 makes the b == 0 check prove that the read overwrote it. */
  int b = 1;
  /* Four bytes cannot hold "hello, C" (8 characters plus terminator), so the first read fails with
     the limit reason, reports length 8 and leaves the string in the stream for the retry into
     text. */
  char small[4];
  char text[16];
  size_t length = 0;
  char* allocated = NULL;

  Ok(velmor_socket_read_int8(client, &i8), "read int8");
  Ok(velmor_socket_read_int16(client, &i16), "read int16");
  Ok(velmor_socket_read_int32(client, &i32), "read int32");
  Ok(velmor_socket_read_int64(client, &i64), "read int64");
  Ok(velmor_socket_read_uint8(client, &u8), "read uint8");
  Ok(velmor_socket_read_uint16(client, &u16), "read uint16");
  Ok(velmor_socket_read_uint32(client, &u32), "read uint32");
  Ok(velmor_socket_read_uint64(client, &u64), "read uint64");
  Ok(velmor_socket_read_float(client, &f), "read float");
  Ok(velmor_socket_read_double(client, &d), "read double");
  Ok(velmor_socket_read_bool(client, &b), "read bool");
  Expect(i8 == -128 && i16 == -32768 && i32 == -2147483647 - 1 &&
             i64 == -9007199254740993LL,
         "signed values arrive whole");
  Expect(u8 == 255 && u16 == 65535 && u32 == 4294967295u &&
             u64 == 18446744073709551615u,
         "unsigned values arrive whole");
  Expect(f == -0.25f && d == 1e300 && b == 0, "float, double and bool");

  /* Too small a buffer: the string is kept and the retry gets it. */
  Expect(
      velmor_socket_read_string(client, small, sizeof small, &length).reason ==
              VELMOR_REASON_LIMIT_EXCEEDED &&
          length == 8,
      "a string longer than the buffer is refused with its length");
  if (Ok(velmor_socket_read_string(client, text, sizeof text, &length),
         "read string")) {
    Expect(length == 8 && strcmp(text, "hello, C") == 0,
           "the retry gets the whole string");
  }
  /* The allocating read sizes its own buffer; it must be released with velmor_free. */
  if (Ok(velmor_socket_read_string_alloc(client, &allocated, &length),
         "read string alloc")) {
    Expect(length == 5 && strcmp(allocated, "again") == 0,
           "the allocated string");
    velmor_free(allocated);
  }
}

static void Endpoints(velmor_socket* server, velmor_socket* client,
                      unsigned short port) {
  char address[64];
  unsigned short peer_port = 0;
  unsigned short local_port = 0;
  Ok(velmor_socket_peer_address(server, address, sizeof address),
     "peer address");
  Expect(strcmp(address, "127.0.0.1") == 0, "the peer is 127.0.0.1");
  Ok(velmor_socket_peer_port(client, &peer_port), "peer port");
  Ok(velmor_socket_local_port(server, &local_port), "local port");
  Expect(peer_port == port && local_port == port,
         "both ends name the listening port");
}

int main(void) {
  velmor_acceptor* acceptor = NULL;
  velmor_connector* connector = NULL;
  velmor_socket* client = NULL;
  velmor_socket* server = NULL;
  unsigned short port = 0;
  uint8_t byte = 0;

  /* || stops the chain at the first failed step, after Ok printed it; port 0 lets the system
     choose, and the port is read back for the connector. */
  if (!Ok(velmor_acceptor_make(&acceptor), "make acceptor") ||
      !Ok(velmor_acceptor_on_create_address(acceptor, "127.0.0.1", 0),
          "listen") ||
      !Ok(velmor_acceptor_port(acceptor, &port), "port") ||
      !Ok(velmor_acceptor_set_timeout(acceptor, 10000), "acceptor timeout") ||
      !Ok(velmor_connector_make(&connector), "make connector") ||
      !Ok(velmor_connector_on_create_host(connector, "127.0.0.1", port),
          "target") ||
      !Ok(velmor_connector_set_timeout(connector, 10000), "connect timeout") ||
      !Ok(velmor_connector_connect(connector, &client), "connect") ||
      !Ok(velmor_acceptor_listen(acceptor, &server), "accept")) {
    return 1;
  }
  Ok(velmor_socket_set_timeout(server, 10000), "server timeout");
  Ok(velmor_socket_set_timeout(client, 10000), "client timeout");

  /* The exchange is a few dozen bytes, which the socket buffers hold, so in this single thread
     each side can finish writing before the other reads. */
  ClientWrites(client);
  ServerChecksBytes(server);
  ServerAnswers(server);
  ClientReadsAnswers(client);
  Endpoints(server, client, port);

  /* The client goes; the server sees the end of the stream. */
  velmor_socket_free(client);
  /* Freeing the client closes its end, so the next server read sees the end of the stream rather
     than data or a time-out. */
  Expect(velmor_socket_read_uint8(server, &byte).reason ==
             VELMOR_REASON_END_OF_STREAM,
         "the end of the stream is reported as such");
  velmor_socket_free(server);
  velmor_connector_free(connector);
  velmor_acceptor_free(acceptor);
  /* The summary line names the library version and the failure count whatever the result. */
  printf("%s: %d failures\n", velmor_version(), failures);
  return failures == 0 ? 0 : 1;
}
