// The C interface (velmor.h) as a C program meets it: every failure comes
// back as a result with its reason and a message, null handles and null
// pointers included; a string too long for the caller's buffer is kept, not
// lost; wait callbacks get their user pointer and may free their socket.
// The peers are raw sockets; the C client and server of
// c_interface/c_exchange.c cover the values both ways.
// velmor-test-labels: threads

#include <velmor/velmor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "tls_test_certs.hpp"

namespace {

using namespace velmor_test;

// Turns a velmor_result into a gtest assertion, so ASSERT_TRUE(Ok(...)) prints the result's
// message and the name of its reason when the code is not VELMOR_OK.
testing::AssertionResult Ok(const velmor_result& result) {
  if (result.code != VELMOR_OK) {
    return testing::AssertionFailure()
           << result.message << " (" << velmor_reason_name(result.reason)
           << ")";
  }
  return testing::AssertionSuccess();
}

// An acceptor on 127.0.0.1 made through the C interface, a raw peer
// connected to it and the accepted socket; the cases of a table reach into
// it.
class CSocketTest : public testing::Test {
 public:
  // Port 0 lets the system choose, so the port is read back before the raw peer connects. The peer
  // connects before listen is called, so listen finds that connection already waiting instead of
  // timing out.
  void SetUp() override {
    ASSERT_TRUE(Ok(velmor_acceptor_make(&acceptor)));
    ASSERT_TRUE(
        Ok(velmor_acceptor_on_create_address(acceptor, "127.0.0.1", 0)));
    ASSERT_TRUE(Ok(velmor_acceptor_port(acceptor, &port)));
    ASSERT_TRUE(Ok(velmor_acceptor_set_timeout(acceptor, 10000)));
    ASSERT_TRUE(Ok(velmor_acceptor_set_socket_timeout(acceptor, 10000)));
    peer = RawConnect(port);
    ASSERT_TRUE(Ok(velmor_acceptor_listen(acceptor, &socket)));
  }
  // Frees the socket before its acceptor. Tests that hand either handle to a callback set the
  // member to nullptr, and the free functions accept null, as the null-handle test shows.
  void TearDown() override {
    velmor_socket_free(socket);
    velmor_acceptor_free(acceptor);
  }

  velmor_acceptor* acceptor = nullptr;
  velmor_socket* socket = nullptr;
  unsigned short port = 0;
  // The raw end of the accepted connection. Tests send bytes through it, and Reset on it gives the
  // C socket an end of stream.
  Fd peer;
};

// The call receives the fixture's socket and acceptor. The message is a substring the result's
// message must contain; some name the function, others only the null parameter.
struct NullCase {
  const char* name;
  std::function<velmor_result(velmor_socket*, velmor_acceptor*)> call;
  const char* message;  // what the message must hold
};

TEST_F(CSocketTest, NullHandlesAndPointersFailWithTheirName) {
  char buffer[8];
  // Starts at 7, not 0, so the last check shows whether a refused string read wrote its out
  // parameter anyway.
  std::size_t length = 7;
  velmor_socket* made = nullptr;
  int32_t value = 0;
  // Cases that need a live handle take it from the lambda's parameters. Cases that need an out
  // pointer capture the locals by reference.
  const std::vector<NullCase> cases = {
      {"make", [](auto, auto) { return velmor_acceptor_make(nullptr); },
       "velmor_acceptor_make: null acceptor"},
      {"listen on null",
       [&](auto, auto) { return velmor_acceptor_listen(nullptr, &made); },
       "velmor_acceptor_listen: null acceptor"},
      {"listen into null",
       [](auto, auto a) { return velmor_acceptor_listen(a, nullptr); },
       "velmor_acceptor_listen: null socket"},
      {"address",
       [](auto, auto a) {
         return velmor_acceptor_on_create_address(a, nullptr, 0);
       },
       "null address"},
      {"connect on null",
       [&](auto, auto) { return velmor_connector_connect(nullptr, &made); },
       "velmor_connector_connect: null connector"},
      {"target",
       [](auto, auto) {
         return velmor_connector_on_create(nullptr, "127.0.0.1:1");
       },
       "null connector"},
      {"write on null",
       [](auto, auto) { return velmor_socket_write(nullptr, "a", 1); },
       "velmor_socket_write: null socket"},
      {"write from null",
       [](auto s, auto) { return velmor_socket_write(s, nullptr, 1); },
       "velmor_socket_write: null data"},
      {"read into null",
       [](auto s, auto) { return velmor_socket_read(s, nullptr, 1); },
       "velmor_socket_read: null data"},
      {"read some count",
       [&](auto s, auto) {
         // A valid buffer with a null count pointer, so the refusal is about the count alone.
         return velmor_socket_read_some(s, buffer, 1, nullptr);
       },
       "null count"},
      {"typed read",
       [](auto s, auto) { return velmor_socket_read_int32(s, nullptr); },
       "velmor_socket_read_int32: null value"},
      {"typed read on null",
       [&](auto, auto) { return velmor_socket_read_int32(nullptr, &value); },
       "velmor_socket_read_int32: null socket"},
      {"string buffer",
       [&](auto s, auto) {
         return velmor_socket_read_string(s, nullptr, 8, &length);
       },
       "null buffer"},
      {"string length",
       [&](auto s, auto) {
         return velmor_socket_read_string(s, buffer, 8, nullptr);
       },
       "null length"},
      {"allocated string",
       [&](auto s, auto) {
         return velmor_socket_read_string_alloc(s, nullptr, &length);
       },
       "null text"},
      {"string text",
       [](auto s, auto) { return velmor_socket_write_string(s, nullptr, 3); },
       "null text"},
      {"callback",
       [](auto s, auto) {
         // A null callback with a null user pointer; only the callback may be refused here.
         return velmor_socket_wait_readable(s, 1, nullptr, nullptr);
       },
       "null callback"},
      {"address buffer",
       [](auto s, auto) { return velmor_socket_peer_address(s, nullptr, 64); },
       "null buffer"},
      {"port", [](auto s, auto) { return velmor_socket_peer_port(s, nullptr); },
       "null port"},
      {"handle",
       [](auto s, auto) { return velmor_socket_native_handle(s, nullptr); },
       "null handle"},
      {"shutdown", [](auto, auto) { return velmor_socket_shutdown(nullptr); },
       "velmor_socket_shutdown: null socket"},
  };
  // Every case, whatever the parameter, must give VELMOR_ASIO_ERROR with reason OTHER.
  for (const NullCase& c : cases) {
    const velmor_result result = c.call(socket, acceptor);
    EXPECT_EQ(result.code, VELMOR_ASIO_ERROR) << c.name;
    EXPECT_EQ(result.reason, VELMOR_REASON_OTHER) << c.name;
    EXPECT_NE(std::string(result.message).find(c.message), std::string::npos)
        << c.name << ": " << result.message;
  }
  // Nothing was consumed or sent, and the free functions take null.
  velmor_socket_free(nullptr);
  velmor_acceptor_free(nullptr);
  velmor_connector_free(nullptr);
  velmor_free(nullptr);
  // Big-endian int32 7 as bytes 0 0 0 7. Reading back exactly 7 proves that no refused read above
  // took any byte from the stream.
  SendAll(peer.get(), Bytes{0, 0, 0, 7});
  ASSERT_TRUE(Ok(velmor_socket_read_int32(socket, &value)));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(length, 7u) << "a refused call wrote its out parameter";
}

// The call gets the whole fixture, so a case can change timeouts, close the peer or use the port.
struct ReasonCase {
  const char* name;
  std::function<velmor_result(CSocketTest&)> call;
  int32_t reason;
};

// In order: each case leaves the socket as the next one needs it.
TEST_F(CSocketTest, EveryFailureCarriesItsReason) {
  // The string case leaves "abc" unread in the stream, which the end-of-stream case then has to
  // read past. Shutdown comes last because no later case could use the socket after it.
  const std::vector<ReasonCase> cases = {
      {"read time-out",
       [](CSocketTest& t) {
         // The peer sends nothing, so after 50 the read must end with TIMED_OUT.
         velmor_socket_set_timeout(t.socket, 50);
         uint8_t byte = 0;
         return velmor_socket_read_uint8(t.socket, &byte);
       },
       VELMOR_REASON_TIMED_OUT},
      {"wait for no bytes",
       [](CSocketTest& t) {
         // A wait for zero bytes is refused at once, and its callback must never run.
         return velmor_socket_wait_readable(
             t.socket, 0, [](void*, const velmor_result*) { ADD_FAILURE(); },
             nullptr);
       },
       VELMOR_REASON_OTHER},
      {"listen time-out",
       [](CSocketTest& t) {
         velmor_acceptor_set_timeout(t.acceptor, 50);
         velmor_socket* none = nullptr;
         // No second peer connects, so listen times out.
         return velmor_acceptor_listen(t.acceptor, &none);
       },
       VELMOR_REASON_TIMED_OUT},
      {"port in use",
       [](CSocketTest& t) {
         // A second acceptor tries to bind the fixture's port while the first still holds it.
         velmor_acceptor* other = nullptr;
         velmor_acceptor_make(&other);
         const velmor_result result =
             velmor_acceptor_on_create_address(other, "127.0.0.1", t.port);
         velmor_acceptor_free(other);
         return result;
       },
       VELMOR_REASON_ADDRESS_IN_USE},
      {"missing certificate file",
       [](CSocketTest& t) {
         return velmor_acceptor_set_tls(t.acceptor, "no-such.pem",
                                        "no-such.key");
       },
       VELMOR_REASON_OTHER},
      {"string above the limit",
       [](CSocketTest& t) {
         velmor_socket_set_max_string_length(t.socket, 2);
         // An 8-byte big-endian length of 3, then the three bytes. This is above the limit of 2
         // set just before, so the read is refused.
         SendAll(t.peer.get(), Bytes{0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'});
         char text[8];
         std::size_t length = 0;
         return velmor_socket_read_string(t.socket, text, sizeof text, &length);
       },
       VELMOR_REASON_LIMIT_EXCEEDED},
      {"address buffer too small",
       [](CSocketTest& t) {
         char text[4];
         return velmor_socket_peer_address(t.socket, text, sizeof text);
       },
       VELMOR_REASON_LIMIT_EXCEEDED},
      {"end of stream",
       [](CSocketTest& t) {
         // Closing the raw peer ends the stream. Asking for 64 bytes, more than remains, makes the
         // read run into that end.
         t.peer.Reset();
         char rest[64];  // more than the string refused above left
         return velmor_socket_read(t.socket, rest, sizeof rest);
       },
       VELMOR_REASON_END_OF_STREAM},
      {"after shutdown",
       [](CSocketTest& t) {
         velmor_socket_shutdown(t.socket);
         return velmor_socket_write_uint8(t.socket, 1);
       },
       VELMOR_REASON_CANCELED},
  };
  // Reason names are compared rather than numbers, so a failure prints both names, and every
  // failure must carry a non-empty message.
  for (const ReasonCase& c : cases) {
    const velmor_result result = c.call(*this);
    EXPECT_NE(result.code, VELMOR_OK) << c.name;
    EXPECT_EQ(velmor_reason_name(result.reason),
              std::string(velmor_reason_name(c.reason)))
        << c.name << ": " << result.message;
    EXPECT_GT(std::strlen(result.message), 0u) << c.name;
  }
}

TEST(CConnector, RefusedConnectsAndMalformedTargetsSayWhy) {
  velmor_connector* connector = nullptr;
  ASSERT_TRUE(Ok(velmor_connector_make(&connector)));
  // The test expects nothing to listen on FreePort's port, so connect must be refused and leave
  // the socket out parameter null.
  ASSERT_TRUE(
      Ok(velmor_connector_on_create_host(connector, "127.0.0.1", FreePort())));
  velmor_socket* socket = nullptr;
  velmor_result result = velmor_connector_connect(connector, &socket);
  EXPECT_EQ(result.reason, VELMOR_REASON_CONNECTION_REFUSED) << result.message;
  EXPECT_EQ(socket, nullptr);
  // 99999 is above the 16-bit port range, and the refusal's message must begin with "port: ".
  result = velmor_connector_on_create(connector, "127.0.0.1:99999");
  EXPECT_EQ(result.code, VELMOR_ASIO_ERROR);
  EXPECT_EQ(std::string(result.message).rfind("port: ", 0), 0u)
      << result.message;
  velmor_connector_free(connector);
}

// The peer sends two strings, each with an 8-byte length: 5 "hello", then 2 "ok".
TEST_F(CSocketTest, AStringTooLongForTheBufferIsKeptForTheRetry) {
  SendAll(peer.get(), Bytes{0,   0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l',
                            'o', 0, 0, 0, 0, 0, 0, 0, 2,   'o', 'k'});
  char text[6];
  std::size_t length = 0;
  // A null buffer of capacity 0 is refused with LIMIT_EXCEEDED. The refusal sets length to the 5
  // bytes needed and keeps the string for the next read.
  velmor_result result = velmor_socket_read_string(socket, nullptr, 0, &length);
  EXPECT_EQ(result.reason, VELMOR_REASON_LIMIT_EXCEEDED) << result.message;
  EXPECT_EQ(length, 5u) << "the refusal tells the length needed";
  // A capacity of exactly 5 succeeds but leaves no room for a NUL, so the text is compared using
  // length.
  ASSERT_TRUE(Ok(velmor_socket_read_string(socket, text, 5, &length)));
  EXPECT_EQ(std::string(text, length), "hello");
  ASSERT_TRUE(
      Ok(velmor_socket_read_string(socket, text, sizeof text, &length)));
  EXPECT_STREQ(text, "ok") << "a NUL follows when there is room";
}

TEST(CMessages, EachThreadKeepsItsOwnMessage) {
  // Taken before the other thread fails. It must still read this thread's text after that failure,
  // so each thread keeps its own message.
  const velmor_result mine = velmor_socket_flush(nullptr);
  std::string theirs;
  std::thread other([&] {
    theirs = velmor_connector_on_create_host(nullptr, nullptr, 0).message;
  });
  other.join();
  EXPECT_STREQ(mine.message, "velmor_socket_flush: null socket");
  EXPECT_EQ(theirs, "velmor_connector_on_create_host: null connector");
}

// A message too long for its buffer is cut before a character the cut would
// split, whichever byte the limit falls on: callers decode it as UTF-8.
TEST(CMessages, ALongMessageIsCutBetweenCharacters) {
  velmor_acceptor* acceptor = nullptr;
  ASSERT_TRUE(Ok(velmor_acceptor_make(&acceptor)));
  // The two leads differ by one byte, which moves the limit onto a different byte of the two-byte
  // characters that follow.
  for (const std::string lead : {"/no/", "/no/x"}) {
    std::string path = lead;
    // VELMOR_MESSAGE_MAX two-byte characters make the path alone twice as long as the message
    // limit, so the message must be cut.
    for (int i = 0; i < VELMOR_MESSAGE_MAX; ++i) path += "\xc3\xa9";  // é
    const velmor_result result =
        velmor_acceptor_set_tls(acceptor, path.c_str(), path.c_str());
    const std::string message = result.message;
    // The message is cut to just under the limit. Its last byte must be 0xa9, the second byte of
    // é, so the cut never splits a character.
    ASSERT_GE(message.size(), VELMOR_MESSAGE_MAX - 2u) << lead;
    EXPECT_LT(message.size(), std::size_t{VELMOR_MESSAGE_MAX}) << lead;
    EXPECT_EQ(static_cast<unsigned char>(message.back()), 0xa9) << lead;
  }
  velmor_acceptor_free(acceptor);
}

// What a wait's callback saw.
struct Seen {
  // These fields are atomic because the callback runs on another thread; -1 means it has not run.
  // freeInCallback is set before the wait starts and is only read afterwards.
  std::atomic<int> calls{0};
  std::atomic<int32_t> code{-1};
  std::atomic<int32_t> reason{-1};
  velmor_socket* freeInCallback = nullptr;
};

// Stores code and reason, frees the socket if asked, and only then counts the call. A test that
// waits for calls == 1 therefore also sees the stored fields.
void Record(void* user, const velmor_result* result) {
  auto* seen = static_cast<Seen*>(user);
  seen->code = result->code;
  seen->reason = result->reason;
  if (seen->freeInCallback != nullptr) velmor_socket_free(seen->freeInCallback);
  seen->calls++;
}

// A wait for 3 bytes calls back once the peer has sent them.
TEST_F(CSocketTest, AWaitCallsBackWithItsUserPointer) {
  Seen seen;
  ASSERT_TRUE(Ok(velmor_socket_wait_readable(socket, 3, Record, &seen)));
  SendAll(peer.get(), Bytes{1, 2, 3});
  ASSERT_TRUE(WaitFor([&] { return seen.calls == 1; }));
  EXPECT_EQ(seen.code, VELMOR_OK);
  uint8_t bytes[3] = {};
  // The wait consumes nothing: all three bytes are still there to read, and the third is 3.
  ASSERT_TRUE(Ok(velmor_socket_read(socket, bytes, 3)));
  EXPECT_EQ(bytes[2], 3);
}

TEST_F(CSocketTest, ACallbackMayFreeItsSocket) {
  Seen seen;
  seen.freeInCallback = socket;
  ASSERT_TRUE(Ok(velmor_socket_wait_readable(socket, 1, Record, &seen)));
  // Setting the member to nullptr keeps TearDown from freeing the socket a second time.
  socket = nullptr;  // the callback owns it now
  // The one awaited byte never comes, so the wait can end only through the peer's close, with
  // END_OF_STREAM.
  peer.Reset();      // the end of the stream ends the wait
  ASSERT_TRUE(WaitFor([&] { return seen.calls == 1; }));
  EXPECT_EQ(seen.reason, VELMOR_REASON_END_OF_STREAM);
}

// The program cannot know whether a wait's callback has started when it
// frees the socket: the free waits for the callback, which still finds
// what its handle holds, the string kept from a too-small buffer included.
TEST_F(CSocketTest, AFreeOnAnotherThreadLetsTheRunningCallbackFinish) {
  // The 8-byte length 20, then 20 'k'. The refused read with capacity 0 leaves this string kept in
  // the handle.
  SendAll(peer.get(), Bytes{0, 0, 0, 0, 0, 0, 0, 20});
  SendAll(peer.get(), Bytes(20, 'k'));
  std::size_t length = 0;
  ASSERT_EQ(velmor_socket_read_string(socket, nullptr, 0, &length).reason,
            VELMOR_REASON_LIMIT_EXCEEDED);
  struct ReadsHeld {
    velmor_socket* socket;
    std::atomic<bool> started{false};
    std::string text;
  } context{socket, {false}, {}};
  ASSERT_TRUE(Ok(velmor_socket_wait_readable(
      socket, 1,
      [](void* user, const velmor_result*) {
        auto* c = static_cast<ReadsHeld*>(user);
        c->started = true;
        // Not a wait for data: room for the free to get under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char* text = nullptr;
        std::size_t size = 0;
        if (velmor_socket_read_string_alloc(c->socket, &text, &size).code ==
            VELMOR_OK) {
          c->text.assign(text, size);
        }
        velmor_free(text);
      },
      &context)));
  // One byte makes the wait ready, so its callback starts.
  SendAll(peer.get(), Bytes{1});
  ASSERT_TRUE(WaitFor([&] { return context.started.load(); }));
  // The callback is asleep, and so still running, when this free is called.
  velmor_socket_free(socket);
  socket = nullptr;
  // Checked at once, with no WaitFor: the free must have waited for the callback's read of the
  // kept string to finish.
  EXPECT_EQ(context.text, std::string(20, 'k'));
}

TEST_F(CSocketTest, ACallbackMayFreeTheMakerOfItsSocket) {
  struct FreesMaker {
    velmor_acceptor* acceptor;
    std::atomic<int> calls{0};
  } context{acceptor};
  // The context now owns the acceptor, so TearDown gets null and frees nothing.
  acceptor = nullptr;  // the callback frees it, on the acceptor's own thread
  ASSERT_TRUE(Ok(velmor_socket_wait_readable(
      socket, 1,
      [](void* user, const velmor_result*) {
        auto* c = static_cast<FreesMaker*>(user);
        velmor_acceptor_free(c->acceptor);
        c->calls++;
      },
      &context)));
  SendAll(peer.get(), Bytes{9});
  ASSERT_TRUE(WaitFor([&] { return context.calls == 1; }));
  uint8_t byte = 0;
  // The byte the wait saw is still unread after the callback freed the acceptor, and the socket
  // reads it.
  ASSERT_TRUE(Ok(velmor_socket_read_uint8(socket, &byte)));
  EXPECT_EQ(byte, 9) << "the socket outlives its maker";
}

TEST_F(CSocketTest, FreeingTheMakerEndsAPendingWait) {
  Seen seen;
  // No data ever arrives, so the wait is still pending when the acceptor is freed.
  ASSERT_TRUE(Ok(velmor_socket_wait_readable(socket, 1, Record, &seen)));
  velmor_acceptor_free(acceptor);
  acceptor = nullptr;
  // Checked right after the free, with no WaitFor: freeing the maker ends the wait with CANCELED
  // before it returns.
  EXPECT_EQ(seen.calls, 1) << "the callback ran before the free returned";
  EXPECT_EQ(seen.reason, VELMOR_REASON_CANCELED);
}

TEST(CTls, ConnectsThroughTheCInterfaceAndRejectsAnUntrustedServer) {
  const TlsCertPaths& certs = TlsCerts();
  velmor_acceptor* acceptor = nullptr;
  unsigned short port = 0;
  ASSERT_TRUE(Ok(velmor_acceptor_make(&acceptor)));
  ASSERT_TRUE(Ok(velmor_acceptor_set_tls(acceptor, certs.server_cert.c_str(),
                                         certs.server_key.c_str())));
  ASSERT_TRUE(Ok(velmor_acceptor_on_create_address(acceptor, "127.0.0.1", 0)));
  ASSERT_TRUE(Ok(velmor_acceptor_port(acceptor, &port)));
  ASSERT_TRUE(Ok(velmor_acceptor_set_timeout(acceptor, 10000)));
  velmor_socket* server = nullptr;
  // Runs on its own thread because listen and connect must run together. Its result is not checked
  // here; server is checked after the join.
  std::thread accepting([&] { velmor_acceptor_listen(acceptor, &server); });

  velmor_connector* connector = nullptr;
  ASSERT_TRUE(Ok(velmor_connector_make(&connector)));
  ASSERT_TRUE(
      Ok(velmor_connector_on_create_host(connector, "127.0.0.1", port)));
  ASSERT_TRUE(Ok(velmor_connector_set_timeout(connector, 10000)));
  velmor_socket* client = nullptr;
  // Trusting only other_ca, the client must reject the server's certificate.
  velmor_result result =
      velmor_connector_set_tls(connector, certs.other_ca.c_str());
  ASSERT_TRUE(Ok(result));
  result = velmor_connector_connect(connector, &client);
  EXPECT_EQ(result.reason, VELMOR_REASON_CERTIFICATE_REJECTED)
      << result.message;

  // With the right CA, the second connect is the one the single pending listen must deliver, since
  // server must be non-null after the join.
  ASSERT_TRUE(Ok(velmor_connector_set_tls(connector, certs.ca.c_str())));
  ASSERT_TRUE(Ok(velmor_connector_connect(connector, &client)));
  accepting.join();
  ASSERT_NE(server, nullptr);
  // One double makes a round trip over TLS, from client to server.
  ASSERT_TRUE(Ok(velmor_socket_write_double(client, 0.5)));
  double value = 0;
  ASSERT_TRUE(Ok(velmor_socket_read_double(server, &value)));
  EXPECT_EQ(value, 0.5);
  velmor_socket_free(client);
  velmor_socket_free(server);
  velmor_connector_free(connector);
  velmor_acceptor_free(acceptor);
}

}  // namespace
