/*
 * Launches outside TLS peers through a driver reached on a local control port, and speaks both
 * sides of the tagged-values exchange over a VELMORSocket. Each driver call opens its own control
 * connection, sends one text line ("start", "wait", "output" or "stop") and reads a one-line reply
 * until the driver closes. TlsPeer stores the id from "start"; its destructor, Finish and Output
 * all depend on that id. AskValues writes the whole table, flushes, then reads and checks each
 * answer in table order. AnswerValues is the peer side: it echoes each tag, then the transformed
 * value.
 */
#include "tls_peers.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "test_support.hpp"

namespace velmor_test {

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::VELMORSocket;

// An unset variable yields 0, which TlsPeersAvailable reads as "no driver"; text that atoi cannot
// parse also gives 0.
std::uint16_t DriverPort() {
  const char* port = std::getenv("VELMOR_TLS_PEERS");
  return port == nullptr ? 0 : static_cast<std::uint16_t>(std::atoi(port));
}

// One request to the driver, its one-line answer ("" when none came).
std::string Ask(const std::string& request, std::chrono::seconds bound) {
  // A failed connect returns "", which every caller treats as a refusal because it does not parse.
  Fd control = RawConnect(DriverPort());
  if (control.get() < 0) return "";
  SendAll(control.get(), request.data(), request.size());
  SendAll(control.get(), "\n", 1);
  const Bytes reply = RecvUntilClosed(control.get(), bound);
  std::string line(reply.begin(), reply.end());
  // Trailing CR/LF are stripped so a reply like "ok 3 4433\r\n" splits into exactly its words.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// Reads two hex digits per byte, so "6869" becomes "hi"; a trailing odd digit is dropped.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// The text with its code points in reverse order (UTF-8 kept valid).
std::string ReverseCodePoints(const std::string& text) {
  std::vector<std::string> points;
  for (const char byte : text) {
    // A continuation byte (10xxxxxx) joins the current code point, so c3 bc stays one unit. A
    // continuation byte at the very start opens its own group.
    if ((static_cast<unsigned char>(byte) & 0xc0) != 0x80 || points.empty()) {
      points.emplace_back();
    }
    points.back().push_back(byte);
  }
  std::string reversed;
  for (auto point = points.rbegin(); point != points.rend(); ++point) {
    reversed += *point;
  }
  return reversed;
}

// Compares floats by bit pattern, so -0.0 differs from 0.0 and a denormal must match exactly;
// plain == would accept 0.0 for -0.0.
template <typename T, typename Bits>
Bits BitsOf(T value) {
  Bits bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The tag selects the field that matters: integer for B, h, i, q, Q and ?; real for f and d; text
// for everything else.
struct Value {
  char tag;
  std::int64_t integer;
  double real;
  std::string text;
};

std::vector<Value> ValueTable() {
  using Limits = std::numeric_limits<std::int64_t>;
  // Boundary values are chosen so the answerer's transform wraps. For example, B 255 comes back as
  // 0 and Q -1 (2^64 - 1) comes back as 0.
  return {
      {'B', 0, 0, ""},
      {'B', 255, 0, ""},
      {'h', -32768, 0, ""},
      {'h', 32767, 0, ""},
      {'i', -2, 0, ""},
      {'i', 2147483647, 0, ""},
      {'q', Limits::min(), 0, ""},
      {'q', 1234567890123456789, 0, ""},
      {'Q', -1, 0, ""},  // 2^64 - 1
      {'?', 1, 0, ""},
      {'?', 0, 0, ""},
      {'f', 0, 1.5, ""},
      {'f', 0, -0.0, ""},
      {'d', 0, 3.141592653589793, ""},
      {'d', 0, -1e300, ""},
      {'d', 0, std::numeric_limits<double>::denorm_min(), ""},
      {'s', 0, 0, ""},
      {'s', 0, 0, "abc"},
      {'s', 0, 0, std::string("a\0b", 3)},
      {'s', 0, 0,
       "gr\xc3\xbc\xc3\x9f"
       "e"},
      {'s', 0, 0, "\xe2\x82\xac \xf0\x9f\x98\x80"},
      // Beyond one TLS record (16 KiB) and any one read.
      {'s', 0, 0, std::string(100000, 'x') + "\xc3\xa9"},
  };
}

QZSockError WriteValue(VELMORSocket& socket, const Value& value) {
  // Reinterprets the integer as unsigned so each narrowing cast keeps the low bits; for example,
  // 'h' -32768 is sent as 0x8000.
  const auto bits = static_cast<std::uint64_t>(value.integer);
  switch (value.tag) {
    case 'B':
      return socket.WriteUInt8(static_cast<std::uint8_t>(bits));
    case 'h':
      return socket.WriteInt16(static_cast<std::int16_t>(bits));
    case 'i':
      return socket.WriteInt32(static_cast<std::int32_t>(bits));
    case 'q':
      return socket.WriteInt64(value.integer);
    case 'Q':
      return socket.WriteUInt64(bits);
    case '?':
      return socket.WriteBool(value.integer != 0);
    case 'f':
      return socket.WriteFloat(static_cast<float>(value.real));
    case 'd':
      return socket.WriteDouble(value.real);
    default:
      // Any tag other than the ones listed is sent as a string; the table uses 's' for these.
      return socket.WriteString(value.text);
  }
}

// Reads the answer to `value` and checks it.
QZSockError CheckAnswer(VELMORSocket& socket, const Value& value) {
  const auto bits = static_cast<std::uint64_t>(value.integer);
  QZSockError result = QZSockOk;
  switch (value.tag) {
    case 'B': {
      std::uint8_t got = 0;
      if ((result = socket.ReadUInt8(got)) == QZSockOk) {
        // The expected value is computed in 64 bits and then truncated, which reproduces the
        // peer's wrap: 255 + 1 = 256 becomes 0.
        EXPECT_EQ(got, static_cast<std::uint8_t>(bits + 1));
      }
      break;
    }
    case 'h': {
      std::int16_t got = 0;
      if ((result = socket.ReadInt16(got)) == QZSockOk) {
        EXPECT_EQ(got, static_cast<std::int16_t>(bits + 1));
      }
      break;
    }
    case 'i': {
      std::int32_t got = 0;
      if ((result = socket.ReadInt32(got)) == QZSockOk) {
        EXPECT_EQ(got, static_cast<std::int32_t>(bits + 1));
      }
      break;
    }
    case 'q': {
      std::int64_t got = 0;
      if ((result = socket.ReadInt64(got)) == QZSockOk) {
        EXPECT_EQ(got, static_cast<std::int64_t>(bits + 1));
      }
      break;
    }
    case 'Q': {
      std::uint64_t got = 0;
      if ((result = socket.ReadUInt64(got)) == QZSockOk) {
        EXPECT_EQ(got, bits + 1);
      }
      break;
    }
    case '?': {
      bool got = false;
      if ((result = socket.ReadBool(got)) == QZSockOk) {
        // The answerer negates a bool, so the expected value is true for 0 and false for 1.
        EXPECT_EQ(got, value.integer == 0);
      }
      break;
    }
    case 'f': {
      float got = 0;
      if ((result = socket.ReadFloat(got)) == QZSockOk) {
        // The answerer doubles the value, so 1.5 must come back as exactly 3.0 and -0.0 must keep
        // its sign bit.
        EXPECT_EQ(
            (BitsOf<float, std::uint32_t>(got)),
            (BitsOf<float, std::uint32_t>(static_cast<float>(value.real) * 2)));
      }
      break;
    }
    case 'd': {
      double got = 0;
      if ((result = socket.ReadDouble(got)) == QZSockOk) {
        EXPECT_EQ((BitsOf<double, std::uint64_t>(got)),
                  (BitsOf<double, std::uint64_t>(value.real * 2)));
      }
      break;
    }
    default: {
      std::string got;
      if ((result = socket.ReadString(got)) == QZSockOk) {
        EXPECT_TRUE(got == ReverseCodePoints(value.text))
            << "string of " << value.text.size() << " bytes came back as "
            << got.size() << " bytes: " << got.substr(0, 40);
      }
    }
  }
  return result;
}

// Reads one value of `tag` and writes it back transformed.
QZSockError AnswerOne(VELMORSocket& socket, char tag) {
  // The tag is echoed first so that AskValues can detect answers that have fallen out of step
  // before it reads a value.
  QZSockError result = socket.WriteUInt8(static_cast<std::uint8_t>(tag));
  if (result != QZSockOk) return result;
  switch (tag) {
    case 'B': {
      std::uint8_t value = 0;
      if ((result = socket.ReadUInt8(value)) != QZSockOk) return result;
      return socket.WriteUInt8(static_cast<std::uint8_t>(value + 1));
    }
    case 'h': {
      std::int16_t value = 0;
      if ((result = socket.ReadInt16(value)) != QZSockOk) return result;
      // The increment is done in unsigned arithmetic, so 32767 wraps to -32768 without signed
      // overflow.
      return socket.WriteInt16(
          static_cast<std::int16_t>(static_cast<std::uint16_t>(value) + 1));
    }
    case 'i': {
      std::int32_t value = 0;
      if ((result = socket.ReadInt32(value)) != QZSockOk) return result;
      return socket.WriteInt32(
          static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1));
    }
    case 'q':
    // Both 64-bit tags are read unsigned. The minimum int64 plus 1 then lands on the right bits,
    // and 2^64 - 1 wraps to 0.
    case 'Q': {
      std::uint64_t value = 0;
      if ((result = socket.ReadUInt64(value)) != QZSockOk) return result;
      return socket.WriteUInt64(value + 1);
    }
    case '?': {
      bool value = false;
      if ((result = socket.ReadBool(value)) != QZSockOk) return result;
      return socket.WriteBool(!value);
    }
    case 'f': {
      float value = 0;
      if ((result = socket.ReadFloat(value)) != QZSockOk) return result;
      return socket.WriteFloat(value * 2);
    }
    case 'd': {
      double value = 0;
      if ((result = socket.ReadDouble(value)) != QZSockOk) return result;
      return socket.WriteDouble(value * 2);
    }
    case 's': {
      std::string value;
      if ((result = socket.ReadString(value)) != QZSockOk) return result;
      return socket.WriteString(ReverseCodePoints(value));
    }
    default:
      ADD_FAILURE() << "the peer asked an unknown tag " << int(tag);
      // An unknown tag ends the exchange, because the size of the value that follows cannot be
      // known.
      return QZSockError(qz::net::QZSockTransferError, "unknown tag");
  }
}

}  // namespace

bool TlsPeersAvailable() { return DriverPort() != 0; }

TlsPeer::TlsPeer(const std::string& request) {
  // A reply other than "ok <id> <port>" leaves id_ empty. started() is then false, and the
  // destructor, Finish and Output send nothing.
  const std::string reply = Ask("start " + request, std::chrono::seconds(90));
  std::istringstream words(reply);
  std::string status;
  unsigned port = 0;
  if (!(words >> status >> id_ >> port) || status != "ok") {
    id_.clear();
    ADD_FAILURE() << "the driver did not start \"" << request
                  << "\": " << reply;
    return;
  }
  port_ = static_cast<std::uint16_t>(port);
}

TlsPeer::~TlsPeer() {
  // Stop is sent only for a peer that the driver accepted.
  if (started()) Ask("stop " + id_, std::chrono::seconds(30));
}

PeerOutcome TlsPeer::Finish(std::chrono::seconds bound) {
  PeerOutcome outcome;
  if (!started()) return outcome;
  // The driver is given `bound`, and the control read waits 30 s longer, so the driver's own reply
  // can arrive. A reply other than "done <status> <hex>" leaves ended false; "-" stands for empty
  // output.
  const std::string reply =
      Ask("wait " + id_ + " " + std::to_string(bound.count()),
          bound + std::chrono::seconds(30));
  std::istringstream words(reply);
  std::string status;
  std::string hex;
  if (words >> status && status == "done" && words >> outcome.status >> hex) {
    outcome.ended = true;
    outcome.output = hex == "-" ? "" : FromHex(hex);
  }
  return outcome;
}

std::string TlsPeer::Output() const {
  if (!started()) return "";
  const std::string reply = Ask("output " + id_, std::chrono::seconds(30));
  const std::string prefix = "output ";
  // A reply without the prefix is returned unchanged, so the driver's complaint still shows up in
  // failure messages.
  if (reply.compare(0, prefix.size(), prefix) != 0) return reply;
  const std::string hex = reply.substr(prefix.size());
  return hex == "-" ? "" : FromHex(hex);
}

QZSockError AskValues(VELMORSocket& socket) {
  const std::vector<Value> table = ValueTable();
  // The count goes first. All tag/value pairs are written and flushed before any answer is read.
  QZSockError result =
      socket.WriteInt32(static_cast<std::int32_t>(table.size()));
  for (const Value& value : table) {
    if (result != QZSockOk) return result;
    result = socket.WriteUInt8(static_cast<std::uint8_t>(value.tag));
    if (result == QZSockOk) result = WriteValue(socket, value);
  }
  if (result == QZSockOk) result = socket.Flush();
  for (const Value& value : table) {
    // Stops at the first failed call; the caller receives that error.
    if (result != QZSockOk) return result;
    SCOPED_TRACE(std::string("answer to tag ") + value.tag);
    std::uint8_t tag = 0;
    result = socket.ReadUInt8(tag);
    if (result != QZSockOk) return result;
    EXPECT_EQ(static_cast<char>(tag), value.tag);
    // On a tag mismatch the remaining bytes cannot be parsed, so the reading stops here instead of
    // reading values of the wrong size.
    if (static_cast<char>(tag) != value.tag) {
      return QZSockError(qz::net::QZSockTransferError, "answers out of step");
    }
    result = CheckAnswer(socket, value);
  }
  return result;
}

QZSockError AnswerValues(VELMORSocket& socket) {
  std::int32_t count = 0;
  QZSockError result = socket.ReadInt32(count);
  // A count of zero or less answers nothing. The loop ends at the first failed read or write, and
  // that error is returned without a flush.
  for (std::int32_t i = 0; i < count && result == QZSockOk; ++i) {
    std::uint8_t tag = 0;
    result = socket.ReadUInt8(tag);
    if (result == QZSockOk) result = AnswerOne(socket, static_cast<char>(tag));
  }
  if (result == QZSockOk) result = socket.Flush();
  return result;
}

testing::AssertionResult FailedWith(const QZSockError& result,
                                    qz::net::QZSockReason reason,
                                    const std::string& words) {
  if (result == QZSockOk) {
    return testing::AssertionFailure() << "succeeded; expected reason "
                                       << qz::net::QZSockReasonName(reason);
  }
  // An empty `words` matches every message, because find("") returns 0; with it, only the reason
  // is checked.
  if (result.Reason() != reason ||
      std::string(result.what()).find(words) == std::string::npos) {
    return testing::AssertionFailure()
           << "failed with reason " << QZSockReasonName(result.Reason())
           << " and \"" << result.what() << "\"; expected reason "
           << qz::net::QZSockReasonName(reason) << " and a message with \""
           << words << "\"";
  }
  return testing::AssertionSuccess();
}

}  // namespace velmor_test
