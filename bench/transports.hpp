#ifndef VELMOR_BENCH_TRANSPORTS_HPP
#define VELMOR_BENCH_TRANSPORTS_HPP

// The transports that the benchmark compares. Each offers the same three
// types, so every workload is one template:
//
//   Listener  listens on 127.0.0.1 (velmor: on every interface) and hands
//             out one Stream per Accept();
//   Dialer    connects to a Listener's port, one Stream per Connect();
//   Stream    Write/Read of bytes, the integers the workloads use,
//             length-framed strings, and Flush.
//
// All of them put the same bytes on the wire: integers big-endian, a string
// as its 8-byte length and then its characters, TCP_NODELAY on every
// socket. What differs is how many system calls carry those bytes:
//
//   velmor              each call its own transfer (the default);
//   velmor+coalescing   SetWriteBuffer(64 KiB): writes gather in a buffer;
//   velmor+timeout      SetTimeout(10 s) on every socket, else the default;
//   raw                 one send per value and two per string (length,
//                       then characters), reads likewise: what velmor did
//                       before it read ahead;
//   raw+buffer          the limit: a 64 KiB write buffer and a 64 KiB
//                       read-ahead buffer over plain sockets, the buffer
//                       sent before a read has to wait;
//   asio                plain synchronous Boost.Asio, one write per value.
//
// Flush sends what a buffering transport holds; a workload calls it when a
// side has written its last value. Any failure ends the process (see Fail).

#include <velmor/velmor.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/endian/conversion.hpp>

namespace velmor_bench {

// Prints `what` and ends the process at once: a transfer that failed makes
// every figure of the run meaningless, and the other thread may be blocked
// in a read that would never return.
[[noreturn]] void Fail(const std::string& what);

// The integers and strings of the wire format, built on the Write and Read
// of `Derived`: one Write per value, and a string as two (length, then
// characters), as a program on plain sockets would write them.
template <typename Derived>
class WireValues {
 public:
  void WriteInt32(std::int32_t value) { WriteBig(value); }
  void WriteUInt64(std::uint64_t value) { WriteBig(value); }
  void WriteUInt16(std::uint16_t value) { WriteBig(value); }
  void WriteUInt8(std::uint8_t value) { WriteBig(value); }
  std::int32_t ReadInt32() { return ReadBig<std::int32_t>(); }
  std::uint64_t ReadUInt64() { return ReadBig<std::uint64_t>(); }
  std::uint16_t ReadUInt16() { return ReadBig<std::uint16_t>(); }
  std::uint8_t ReadUInt8() { return ReadBig<std::uint8_t>(); }

  void WriteString(const std::string& text) {
    WriteBig<std::uint64_t>(text.size());
    Self().Write(text.data(), text.size());
  }
  void ReadString(std::string& text) {
    text.resize(ReadBig<std::uint64_t>());
    Self().Read(&text[0], text.size());
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  template <typename T>
  void WriteBig(T value) {
    const T wire = boost::endian::native_to_big(value);
    Self().Write(&wire, sizeof wire);
  }
  template <typename T>
  T ReadBig() {
    T wire{};
    Self().Read(&wire, sizeof wire);
    return boost::endian::big_to_native(wire);
  }
};

// A stream with both buffers over `Link` (a stream with Write, Read, and
// ReceiveSome of whatever has arrived): writes gather in a buffer that goes
// out when the next write would not fit, on Flush, and before a read that
// the read-ahead buffer cannot serve; writes and reads of a buffer's size
// or more bypass the buffers. A refill is one ReceiveSome. Its members are
// instantiated once, out of line, for each link (as a program's own
// buffered stream would be compiled).
template <typename Link>
class BufferedStream : public WireValues<BufferedStream<Link>> {
 public:
  BufferedStream(Link&& link, std::size_t bufferSize)
      : link_(std::move(link)), out_(bufferSize), in_(bufferSize) {}
  void Write(const void* data, std::size_t size);
  void Read(void* data, std::size_t size);
  void Flush();

 private:
  Link link_;
  std::vector<char> out_;
  std::size_t outUsed_ = 0;
  std::vector<char> in_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
};

template <typename Link>
void BufferedStream<Link>::Write(const void* data, std::size_t size) {
  if (size > out_.size() - outUsed_) Flush();
  if (size >= out_.size()) {
    link_.Write(data, size);
    return;
  }
  std::memcpy(out_.data() + outUsed_, data, size);
  outUsed_ += size;
}

template <typename Link>
void BufferedStream<Link>::Flush() {
  if (outUsed_ == 0) return;
  link_.Write(out_.data(), outUsed_);
  outUsed_ = 0;
}

template <typename Link>
void BufferedStream<Link>::Read(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  const std::size_t buffered = std::min(size, inEnd_ - inBegin_);
  std::memcpy(bytes, in_.data() + inBegin_, buffered);
  inBegin_ += buffered;
  bytes += buffered;
  size -= buffered;
  if (size == 0) return;

  // The peer may be waiting for what this side has written.
  Flush();
  if (size >= in_.size()) {
    link_.Read(bytes, size);
    return;
  }
  inBegin_ = 0;
  inEnd_ = 0;
  while (inEnd_ < size) {
    inEnd_ += link_.ReceiveSome(in_.data() + inEnd_, in_.size() - inEnd_);
  }
  std::memcpy(bytes, in_.data(), size);
  inBegin_ = size;
}

// ---------------------------------------------------------------- velmor

// How a velmor socket is set up before use; Apply reports whether the
// library supports the setting.
struct DefaultSocket {
  static constexpr const char* kName = "velmor";
  static qz::net::QZSockError Apply(qz::net::VELMORSocket&) {
    return qz::net::QZSockOk;
  }
};
struct CoalescingSocket {
  static constexpr const char* kName = "velmor+coalescing";
  static constexpr std::size_t kWriteBuffer = 64 * 1024;
  static qz::net::QZSockError Apply(qz::net::VELMORSocket& sock) {
    return sock.SetWriteBuffer(kWriteBuffer);
  }
};
struct TimeoutSocket {
  static constexpr const char* kName = "velmor+timeout";
  static qz::net::QZSockError Apply(qz::net::VELMORSocket& sock) {
    return sock.SetTimeout(std::chrono::seconds(10));
  }
};

// Listens on a port that was free a moment ago: the acceptor takes a port
// number and cannot report the one the system picked for port 0. Returns
// the port.
std::uint16_t ListenOnFreePort(qz::net::VELMORAcceptor& acceptor);

template <typename Setup>
struct VelmorWith {
  static constexpr const char* kName = Setup::kName;

  class Stream {
   public:
    explicit Stream(qz::net::VELMORSocket* sock) : sock_(sock) {
      if (!sock_) Fail("velmor: no socket");
      Check(Setup::Apply(*sock_));
    }
    void Write(const void* data, std::size_t size) {
      Check(sock_->Write(data, size));
    }
    void Read(void* data, std::size_t size) { Check(sock_->Read(data, size)); }
    void WriteInt32(std::int32_t value) { Check(sock_->WriteInt32(value)); }
    void WriteUInt64(std::uint64_t value) { Check(sock_->WriteUInt64(value)); }
    void WriteUInt16(std::uint16_t value) { Check(sock_->WriteUInt16(value)); }
    void WriteUInt8(std::uint8_t value) { Check(sock_->WriteUInt8(value)); }
    std::int32_t ReadInt32() { return ReadValue<std::int32_t>(); }
    std::uint64_t ReadUInt64() { return ReadValue<std::uint64_t>(); }
    std::uint16_t ReadUInt16() { return ReadValue<std::uint16_t>(); }
    std::uint8_t ReadUInt8() { return ReadValue<std::uint8_t>(); }
    void WriteString(const std::string& text) {
      Check(sock_->WriteString(text));
    }
    void ReadString(std::string& text) { Check(sock_->ReadString(text)); }
    void Flush() { Check(sock_->Flush()); }

   private:
    static void Check(const qz::net::QZSockError& res) {
      if (res != qz::net::QZSockOk) {
        Fail(std::string(Setup::kName) + ": " + res.what());
      }
    }
    // The out forms, which report failures; the value forms cannot.
    template <typename T>
    T ReadValue() {
      T value{};
      Check(Read(value));
      return value;
    }
    qz::net::QZSockError Read(std::int32_t& v) { return sock_->ReadInt32(v); }
    qz::net::QZSockError Read(std::uint64_t& v) { return sock_->ReadUInt64(v); }
    qz::net::QZSockError Read(std::uint16_t& v) { return sock_->ReadUInt16(v); }
    qz::net::QZSockError Read(std::uint8_t& v) { return sock_->ReadUInt8(v); }

    std::unique_ptr<qz::net::VELMORSocket> sock_;
  };

  class Listener {
   public:
    Listener() : port_(ListenOnFreePort(acceptor_)) {}
    std::uint16_t port() const { return port_; }
    Stream Accept() { return Stream(acceptor_.Listen()); }

   private:
    qz::net::VELMORAcceptor acceptor_;
    std::uint16_t port_;
  };

  // Connect() resolves "127.0.0.1" and the port text every time.
  class Dialer {
   public:
    explicit Dialer(std::uint16_t port) {
      connector_.OnCreate("127.0.0.1", port);
    }
    Stream Connect() { return Stream(connector_.Connect()); }

   private:
    qz::net::VELMORConnector connector_;
  };
};

using Velmor = VelmorWith<DefaultSocket>;
using VelmorCoalescing = VelmorWith<CoalescingSocket>;
using VelmorTimeout = VelmorWith<TimeoutSocket>;

// A pair of connected velmor sockets with `Setup` applied: the library's
// result, QZSockOk when it supports the setting.
template <typename Setup>
qz::net::QZSockError Probe() {
  qz::net::VELMORAcceptor acceptor;
  const std::uint16_t port = ListenOnFreePort(acceptor);
  qz::net::VELMORConnector connector;
  connector.OnCreate("127.0.0.1", port);
  std::unique_ptr<qz::net::VELMORSocket> client(connector.Connect());
  std::unique_ptr<qz::net::VELMORSocket> server(acceptor.Listen());
  if (!client || !server) Fail("velmor: no connection for the probe");
  return Setup::Apply(*client);
}

// ------------------------------------------------------------ raw POSIX

struct Raw {
  static constexpr const char* kName = "raw";

  // Owns a connected descriptor; every call loops until its bytes moved.
  class Stream : public WireValues<Stream> {
   public:
    explicit Stream(int fd);
    Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Stream& operator=(Stream&&) = delete;
    ~Stream() {
      if (fd_ >= 0) close(fd_);
    }

    void Write(const void* data, std::size_t size);
    void Read(void* data, std::size_t size);
    void Flush() {}
    // One recv: at least one byte, at most `size`, whatever has arrived.
    std::size_t ReceiveSome(void* data, std::size_t size);

   private:
    int fd_;
  };

  class Listener {
   public:
    Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(fd_); }
    std::uint16_t port() const { return port_; }
    Stream Accept() { return Stream(AcceptDescriptor()); }
    int AcceptDescriptor();

   private:
    int fd_;
    std::uint16_t port_ = 0;
  };

  // The limit: no name resolution, straight to 127.0.0.1:port.
  class Dialer {
   public:
    explicit Dialer(std::uint16_t port) : port_(port) {}
    Stream Connect() { return Stream(ConnectDescriptor()); }
    int ConnectDescriptor();

   private:
    std::uint16_t port_;
  };
};

// ---------------------------------------- raw sockets with both buffers

struct RawBuffered {
  static constexpr const char* kName = "raw+buffer";
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // A refill is one recv of whatever has arrived.
  using Stream = BufferedStream<Raw::Stream>;

  class Listener : public Raw::Listener {
   public:
    Stream Accept() {
      return Stream(Raw::Stream(AcceptDescriptor()), kBufferSize);
    }
  };

  class Dialer : public Raw::Dialer {
   public:
    using Raw::Dialer::Dialer;
    Stream Connect() {
      return Stream(Raw::Stream(ConnectDescriptor()), kBufferSize);
    }
  };
};
extern template class BufferedStream<Raw::Stream>;

// ------------------------------------------------ synchronous Boost.Asio

struct Asio {
  static constexpr const char* kName = "asio";
  using tcp = boost::asio::ip::tcp;

  class Stream : public WireValues<Stream> {
   public:
    explicit Stream(tcp::socket&& socket) : socket_(std::move(socket)) {
      socket_.set_option(tcp::no_delay(true));
    }
    void Write(const void* data, std::size_t size) {
      boost::asio::write(socket_, boost::asio::buffer(data, size),
                         boost::asio::transfer_all());
    }
    void Read(void* data, std::size_t size) {
      boost::asio::read(socket_, boost::asio::buffer(data, size),
                        boost::asio::transfer_all());
    }
    void Flush() {}

   private:
    tcp::socket socket_;
  };

  class Listener {
   public:
    Listener()
        : acceptor_(context_,
                    tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Stream Accept() { return Stream(acceptor_.accept()); }

   private:
    boost::asio::io_context context_;
    tcp::acceptor acceptor_;
  };

  // Resolves and range-connects for every connection, as velmor does.
  class Dialer {
   public:
    explicit Dialer(std::uint16_t port) : port_(std::to_string(port)) {}
    Stream Connect() {
      tcp::socket socket(context_);
      boost::asio::connect(
          socket, resolver_.resolve("127.0.0.1", port_,
                                    tcp::resolver::address_configured));
      return Stream(std::move(socket));
    }

   private:
    boost::asio::io_context context_;
    tcp::resolver resolver_{context_};
    std::string port_;
  };
};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_TRANSPORTS_HPP
