#ifndef VELMOR_BENCH_TRANSPORTS_HPP
#define VELMOR_BENCH_TRANSPORTS_HPP

// The three transports that the benchmark compares: velmor, plain POSIX
// sockets and plain synchronous Boost.Asio. Each offers the same three
// types, so every workload is one template:
//
//   Listener  listens on 127.0.0.1 (velmor: on every interface) and hands
//             out one Stream per Accept();
//   Dialer    connects to a Listener's port, one Stream per Connect();
//   Stream    Write/Read of bytes, Int32 and length-framed strings.
//
// The baselines issue the system calls that velmor issues: one send per
// value, a string as its 8-byte big-endian length and then its characters,
// reads likewise, and TCP_NODELAY on every socket. So a ratio between two
// transports shows the overhead of the code around those calls, not a
// different protocol. Any failure ends the process (see Fail).

#include <velmor/velmor.hpp>

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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

// ---------------------------------------------------------------- velmor

struct Velmor {
  static constexpr const char* kName = "velmor";

  class Stream {
   public:
    explicit Stream(qz::net::VELMORSocket* sock) : sock_(sock) {
      if (!sock_) Fail("velmor: no socket");
    }
    void Write(const void* data, std::size_t size) {
      Check(sock_->Write(data, size));
    }
    void Read(void* data, std::size_t size) { Check(sock_->Read(data, size)); }
    void WriteInt32(std::int32_t value) { Check(sock_->WriteInt32(value)); }
    std::int32_t ReadInt32() {
      std::int32_t value = 0;
      Check(sock_->ReadInt32(value));
      return value;
    }
    void WriteString(const std::string& text) {
      Check(sock_->WriteString(text));
    }
    void ReadString(std::string& text) { Check(sock_->ReadString(text)); }

   private:
    static void Check(const qz::net::QZSockError& res) {
      if (res != qz::net::QZSockOk) Fail(std::string("velmor: ") + res.what());
    }

    std::unique_ptr<qz::net::VELMORSocket> sock_;
  };

  class Listener {
   public:
    Listener();
    std::uint16_t port() const { return port_; }
    Stream Accept() { return Stream(acceptor_.Listen()); }

   private:
    qz::net::VELMORAcceptor acceptor_;
    std::uint16_t port_ = 0;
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

// ------------------------------------------------------------ raw POSIX

struct Raw {
  static constexpr const char* kName = "raw";

  class Stream {
   public:
    explicit Stream(int fd);
    Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Stream& operator=(Stream&&) = delete;
    ~Stream() {
      if (fd_ >= 0) close(fd_);
    }

    void Write(const void* data, std::size_t size);
    void Read(void* data, std::size_t size);
    void WriteInt32(std::int32_t value) {
      const std::uint32_t wire = htonl(static_cast<std::uint32_t>(value));
      Write(&wire, sizeof wire);
    }
    std::int32_t ReadInt32() {
      std::uint32_t wire = 0;
      Read(&wire, sizeof wire);
      return static_cast<std::int32_t>(ntohl(wire));
    }
    void WriteString(const std::string& text) {
      const std::uint64_t length = htobe64(text.size());
      Write(&length, sizeof length);
      Write(text.data(), text.size());
    }
    void ReadString(std::string& text) {
      std::uint64_t length = 0;
      Read(&length, sizeof length);
      text.resize(be64toh(length));
      Read(&text[0], text.size());
    }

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
    Stream Accept();

   private:
    int fd_;
    std::uint16_t port_ = 0;
  };

  // The limit: no name resolution, straight to 127.0.0.1:port.
  class Dialer {
   public:
    explicit Dialer(std::uint16_t port) : port_(port) {}
    Stream Connect();

   private:
    std::uint16_t port_;
  };
};

// ------------------------------------------------ synchronous Boost.Asio

struct Asio {
  static constexpr const char* kName = "asio";
  using tcp = boost::asio::ip::tcp;

  class Stream {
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
    void WriteInt32(std::int32_t value) {
      const std::int32_t wire = boost::endian::native_to_big(value);
      Write(&wire, sizeof wire);
    }
    std::int32_t ReadInt32() {
      std::int32_t wire = 0;
      Read(&wire, sizeof wire);
      return boost::endian::big_to_native(wire);
    }
    void WriteString(const std::string& text) {
      const std::uint64_t length =
          boost::endian::native_to_big<std::uint64_t>(text.size());
      Write(&length, sizeof length);
      Write(text.data(), text.size());
    }
    void ReadString(std::string& text) {
      std::uint64_t length = 0;
      Read(&length, sizeof length);
      text.resize(boost::endian::big_to_native(length));
      Read(&text[0], text.size());
    }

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
