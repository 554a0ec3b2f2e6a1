// Fuzzes the read path of the socket with what a hostile peer may send.
//
// Input layout:
//   byte 0               number of read operations, modulo 33
//   next that many bytes one read operation each (see RunOperation)
//   next byte            number of chunks, modulo 16
//   next that many bytes the length of each chunk, 1 to 256 (the byte + 1)
//   everything after     the bytes the peer sends, then it closes its side
//
// The socket is the library's own over one end of a socketpair. The peer
// sends its bytes chunk by chunk: each chunk only once the socket has taken
// in everything sent before it, so that values straddle what one receive of
// the read-ahead took, at offsets the input chooses. After the last chunk
// the rest goes at once and the peer shuts its end for writing, so no read
// can wait for ever. A model of the stream checks every result: no byte may
// be lost, reordered or invented, failures must be reported as documented,
// and a string may never hold much more memory than the peer actually sent.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "socket_impl.hpp"

namespace {

using qz::net::QZSockAsioError;
using qz::net::QZSockError;
using qz::net::QZSockErrorCode;
using qz::net::QZSockOk;
using qz::net::QZSockTransferError;
using qz::net::SocketImpl;

// A string read may reserve 64 KiB before any byte of it has arrived, and
// after that at most as much again as has arrived.
constexpr std::size_t kFirstStringStep = 64 * 1024;

// Sizes for Read and ReadSome: the edges of one receive step and of values.
constexpr std::uint64_t kSizes[] = {0,   1,    2,     3,     7,     8,     9,
                                    100, 4096, 65535, 65536, 65537, 200000};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "read path fault: %s\n", what);
  std::abort();
}

void Expect(bool holds, const char* what) {
  if (!holds) Fail(what);
}

void ExpectCode(const QZSockError& res, const QZSockErrorCode& code,
                const char* what) {
  if (res != code) {
    std::fprintf(stderr, "got code %d (%s)\n", res.Code(), res.what());
    Fail(what);
  }
}

// What the peer sent and how much of it the reads have consumed so far.
class PeerStream {
 public:
  PeerStream(const std::uint8_t* data, std::size_t size)
      : bytes(data, data + size) {}

  std::size_t Remaining() const { return bytes.size() - position; }

  // The next `count` bytes, or fewer at the end; consumes them.
  std::string Take(std::uint64_t count) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, Remaining()));
    std::string taken(bytes.begin() + position, bytes.begin() + position + n);
    position += n;
    return taken;
  }

 private:
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;
};

// Big-endian reading of `bytes` padded with zero bytes to `width`.
std::uint64_t BigEndian(const std::string& bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint8_t byte =
        i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0;
    value = (value << 8) | byte;
  }
  return value;
}

template <typename Value>
void CheckValueForm(SocketImpl& sock, PeerStream& stream,
                    Value (SocketImpl::*read)()) {
  const Value got = (sock.*read)();
  const std::string arrived = stream.Take(sizeof(Value));
  Expect(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<Value>>(
             got)) == BigEndian(arrived, sizeof(Value)),
         "typed value form");
}

template <typename Value>
void CheckOutForm(SocketImpl& sock, PeerStream& stream,
                  QZSockError (SocketImpl::*read)(Value&)) {
  Value got = 0;
  const QZSockError res = (sock.*read)(got);
  const std::string arrived = stream.Take(sizeof(Value));
  if (arrived.size() < sizeof(Value)) {
    ExpectCode(res, QZSockAsioError, "typed out form at the end");
    return;
  }
  ExpectCode(res, QZSockOk, "typed out form");
  Expect(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<Value>>(
             got)) == BigEndian(arrived, sizeof(Value)),
         "typed out form value");
}

void CheckRead(SocketImpl& sock, PeerStream& stream, std::uint64_t size) {
  std::string got(size, '\xa5');
  const QZSockError res = sock.Read(got.data(), size);
  const std::string arrived = stream.Take(size);
  ExpectCode(res, arrived.size() == size ? QZSockOk : QZSockAsioError, "Read");
  Expect(got.compare(0, arrived.size(), arrived) == 0, "Read bytes");
}

void CheckReadSome(SocketImpl& sock, PeerStream& stream, std::uint64_t size) {
  std::string got(size, '\xa5');
  std::uint64_t count = 777777;
  const QZSockError res = sock.ReadSome(got.data(), size, count);
  if (size > 0 && stream.Remaining() == 0) {
    ExpectCode(res, QZSockAsioError, "ReadSome at the end");
    Expect(count == 777777, "ReadSome count after a failure");
    return;
  }
  ExpectCode(res, QZSockOk, "ReadSome");
  const std::uint64_t most = std::min<std::uint64_t>(
      {size, 65536, static_cast<std::uint64_t>(stream.Remaining())});
  Expect(count <= most && (count > 0 || size == 0), "ReadSome count");
  Expect(got.compare(0, count, stream.Take(count)) == 0, "ReadSome bytes");
}

// A string whose characters did not all arrive: what arrived, then NULs,
// never the destination's earlier content; never longer than announced, and
// never much more than what arrived.
void CheckPartialString(const std::string& str, std::uint64_t length,
                        const std::string& arrived) {
  Expect(str.size() <= length, "partial string longer than announced");
  Expect(str.size() <= std::max(kFirstStringStep, 2 * arrived.size()),
         "partial string holds memory the peer did not send");
  Expect(str.size() >= arrived.size(), "partial string lost bytes");
  Expect(str.compare(0, arrived.size(), arrived) == 0,
         "partial string corrupted");
  Expect(std::all_of(str.begin() + arrived.size(), str.end(),
                     [](char c) { return c == '\0'; }),
         "partial string filled with other than NUL");
}

void CheckReadStringValue(SocketImpl& sock, PeerStream& stream) {
  std::string str;
  bool tooLong = false;
  try {
    str = sock.ReadString();
  } catch (const std::length_error&) {
    tooLong = true;
  }
  const std::string lengthBytes = stream.Take(8);
  if (lengthBytes.size() < 8) {
    // A length cut short by the end of the stream announces nothing.
    Expect(!tooLong, "ReadString threw for a length that never arrived");
    Expect(str.empty(), "ReadString made a string of a length cut short");
    return;
  }
  const std::uint64_t length = BigEndian(lengthBytes, 8);
  if (length > str.max_size()) {
    Expect(tooLong, "ReadString accepted a length no string can hold");
    return;
  }
  Expect(!tooLong, "ReadString refused a length a string can hold");
  const std::string arrived = stream.Take(length);
  if (arrived.size() == length) {
    Expect(str == arrived, "ReadString characters");
  } else {
    CheckPartialString(str, length, arrived);
  }
}

void CheckReadStringOut(SocketImpl& sock, PeerStream& stream,
                        const std::string& before) {
  std::string dest = before;
  const QZSockError res = sock.ReadString(dest);
  const std::string lengthBytes = stream.Take(8);
  if (lengthBytes.size() < 8) {
    ExpectCode(res, QZSockAsioError, "ReadString(dest) without a length");
    Expect(dest == before, "ReadString(dest) touched dest without a length");
    return;
  }
  const std::uint64_t length = BigEndian(lengthBytes, 8);
  if (length > dest.max_size()) {
    ExpectCode(res, QZSockTransferError, "ReadString(dest) of a huge length");
    return;
  }
  const std::string arrived = stream.Take(length);
  if (arrived.size() == length) {
    ExpectCode(res, QZSockOk, "ReadString(dest)");
    Expect(dest == arrived, "ReadString(dest) characters");
  } else {
    ExpectCode(res, QZSockAsioError, "ReadString(dest) at the end");
    CheckPartialString(dest, length, arrived);
  }
}

void RunOperation(SocketImpl& sock, PeerStream& stream, std::uint8_t op) {
  const std::uint64_t size = kSizes[(op / 21) % std::size(kSizes)];
  switch (op % 21) {
    case 0:
      return CheckRead(sock, stream, size);
    case 1:
      return CheckReadSome(sock, stream, size);
    case 2:
      return CheckValueForm<std::int8_t>(sock, stream, &SocketImpl::ReadInt8);
    case 3:
      return CheckValueForm<std::int16_t>(sock, stream, &SocketImpl::ReadInt16);
    case 4:
      return CheckValueForm<std::int32_t>(sock, stream, &SocketImpl::ReadInt32);
    case 5:
      return CheckValueForm<std::int64_t>(sock, stream, &SocketImpl::ReadInt64);
    case 6:
      return CheckValueForm<std::uint8_t>(sock, stream, &SocketImpl::ReadUInt8);
    case 7:
      return CheckValueForm<std::uint16_t>(sock, stream,
                                           &SocketImpl::ReadUInt16);
    case 8:
      return CheckValueForm<std::uint32_t>(sock, stream,
                                           &SocketImpl::ReadUInt32);
    case 9:
      return CheckValueForm<std::uint64_t>(sock, stream,
                                           &SocketImpl::ReadUInt64);
    case 10:
      return CheckOutForm<std::int8_t>(sock, stream, &SocketImpl::ReadInt8);
    case 11:
      return CheckOutForm<std::int16_t>(sock, stream, &SocketImpl::ReadInt16);
    case 12:
      return CheckOutForm<std::int32_t>(sock, stream, &SocketImpl::ReadInt32);
    case 13:
      return CheckOutForm<std::int64_t>(sock, stream, &SocketImpl::ReadInt64);
    case 14:
      return CheckOutForm<std::uint8_t>(sock, stream, &SocketImpl::ReadUInt8);
    case 15:
      return CheckOutForm<std::uint16_t>(sock, stream, &SocketImpl::ReadUInt16);
    case 16:
      return CheckOutForm<std::uint32_t>(sock, stream, &SocketImpl::ReadUInt32);
    case 17:
      return CheckOutForm<std::uint64_t>(sock, stream, &SocketImpl::ReadUInt64);
    case 18:
      return CheckReadStringValue(sock, stream);
    case 19:
      return CheckReadStringOut(sock, stream, "");
    default:
      return CheckReadStringOut(sock, stream, std::string(300, 'p'));
  }
}

// Sends `size` bytes, blocking; false once the other end is gone.
bool SendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes sent to `fd` that its reader has not taken in yet.
int Unread(int fd) {
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 ? unread : 0;
}

// The peer: sends `chunks` one after another from a thread of its own,
// each once the socket on `readerFd` has taken in all that came before (or
// once the reads are over), then the rest, then shuts `fd` for writing.
class Peer {
 public:
  Peer(int fd, int readerFd, std::vector<std::size_t> chunks,
       const std::uint8_t* bytes, std::size_t size)
      : thread([this, fd, readerFd, chunks = std::move(chunks), bytes, size] {
          Run(fd, readerFd, chunks, bytes, size);
        }) {}

  // The reads are over: stop waiting for them.
  void ReadsDone() { readsDone = true; }
  void Join() { thread.join(); }

 private:
  void Run(int fd, int readerFd, const std::vector<std::size_t>& chunks,
           const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t chunk : chunks) {
      const std::size_t part = std::min(chunk, size);
      if (!SendAll(fd, bytes, part)) break;
      bytes += part;
      size -= part;
      while (!readsDone && Unread(readerFd) > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    SendAll(fd, bytes, size);
    shutdown(fd, SHUT_WR);
  }

  std::atomic<bool> readsDone{false};
  std::thread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const auto context = std::make_shared<boost::asio::io_context>();
  if (size == 0) return 0;
  const std::uint8_t* const end = data + size;
  const std::size_t opCount = std::min<std::size_t>(data[0] % 33, size - 1);
  const std::uint8_t* ops = data + 1;
  const std::uint8_t* next = ops + opCount;
  std::vector<std::size_t> chunks;
  if (next < end) {
    const std::size_t chunkCount = std::min<std::size_t>(
        *next % 16, static_cast<std::size_t>(end - next - 1));
    for (std::size_t i = 1; i <= chunkCount; ++i) {
      chunks.push_back(std::size_t{next[i]} + 1);
    }
    next += 1 + chunkCount;
  }
  const std::uint8_t* peerBytes = next;
  const std::size_t peerSize = static_cast<std::size_t>(end - next);

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    Fail("socketpair");
  }
  Peer peer(ends[1], ends[0], std::move(chunks), peerBytes, peerSize);
  {
    boost::asio::ip::tcp::socket stream(*context);
    stream.assign(boost::asio::ip::tcp::v4(), ends[0]);
    SocketImpl sock(context, std::move(stream));
    PeerStream model(peerBytes, peerSize);
    for (std::size_t i = 0; i < opCount; ++i) {
      RunOperation(sock, model, ops[i]);
    }
    peer.ReadsDone();
  }  // the socket closes its end here
  peer.Join();
  close(ends[1]);
  return 0;
}
