#ifndef VELMOR_BENCH_TLS_TRANSPORTS_HPP
#define VELMOR_BENCH_TLS_TRANSPORTS_HPP

// The transports that the TLS benchmark compares, of the same shape as
// transports.hpp's (Listener, Dialer, Stream), all over TLS 1.3 with the
// certificates of CurrentTlsFiles() and the client verifying the server's
// certificate against the CA and the address 127.0.0.1:
//
//   velmor+tls             VELMORAcceptor::SetTls, VELMORConnector::SetTls,
//                          each call its own transfer (the default);
//   velmor+tls+coalescing  the same with SetWriteBuffer(64 KiB);
//   openssl                a program on OpenSSL alone: blocking sockets,
//                          SSL_connect/SSL_accept, SSL_write of each block
//                          or value, SSL_read until a value is whole;
//   openssl+buffer         the same under a 64 KiB write buffer and a
//                          64 KiB read-ahead buffer, the write buffer sent
//                          before a read has to wait: the limit for the
//                          buffered message;
//   asio+ssl               Boost.Asio's ssl::stream, synchronous handshake,
//                          asio::write/asio::read.
//
// The OpenSSL and Asio sides use the cipher suite of PinnedCipherSuite()
// (empty: OpenSSL's default list), chosen to be the one velmor negotiates.
// Making a TLS connection blocks until the peer takes part, so a pair is
// made with the connect on a second thread (HandshakingPair). Any failure
// ends the process (Fail).

#include <openssl/ssl.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "tls_certificates.hpp"
#include "transports.hpp"
#include "workloads.hpp"

namespace velmor_bench {

// The TLS 1.3 suite that the OpenSSL and Asio sides offer; empty: the
// library's default list.
std::string& PinnedCipherSuite();

// OpenSSL's queued errors as text, for Fail; empties the queue.
std::string OpenSslErrors();

// ---------------------------------------------------------- velmor, TLS

struct TlsSocket : DefaultSocket {
  static constexpr const char* kName = "velmor+tls";
};
struct TlsCoalescingSocket : CoalescingSocket {
  static constexpr const char* kName = "velmor+tls+coalescing";
};

template <typename Setup>
struct VelmorTlsWith {
  static constexpr const char* kName = Setup::kName;
  using Stream = typename VelmorWith<Setup>::Stream;

  class Listener {
   public:
    Listener() : port_(ListenOnFreePort(acceptor_)) {
      const TlsFiles& files = CurrentTlsFiles();
      Check(acceptor_.SetTls(files.certificate.c_str(), files.key.c_str()));
    }
    std::uint16_t port() const { return port_; }
    Stream Accept() { return Stream(acceptor_.Listen()); }

   private:
    qz::net::VELMORAcceptor acceptor_;
    std::uint16_t port_;
  };

  class Dialer {
   public:
    explicit Dialer(std::uint16_t port) {
      Check(connector_.OnCreate("127.0.0.1", port));
      Check(connector_.SetTls(CurrentTlsFiles().authority.c_str()));
    }
    Stream Connect() { return Stream(connector_.Connect()); }

   private:
    qz::net::VELMORConnector connector_;
  };

 private:
  static void Check(const qz::net::QZSockError& res) {
    if (res != qz::net::QZSockOk) Fail(std::string(kName) + ": " + res.what());
  }
};

using VelmorTls = VelmorTlsWith<TlsSocket>;
using VelmorTlsCoalescing = VelmorTlsWith<TlsCoalescingSocket>;

// ------------------------------------------------------------ OpenSSL

struct OpenSsl {
  static constexpr const char* kName = "openssl";
  using Context = std::shared_ptr<SSL_CTX>;

  // The server's context: certificate and key, TLS 1.2 at least, no
  // renegotiation. The client's: verification against the CA.
  static Context ServerContext(const TlsFiles& files);
  static Context ClientContext(const TlsFiles& files);

  // Owns a connection whose handshake has succeeded: its SSL and its
  // descriptor. Going away sends close_notify (without waiting for the
  // peer's) and closes the descriptor.
  class Stream : public WireValues<Stream> {
   public:
    Stream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
    Stream(Stream&& other) noexcept
        : ssl_(std::exchange(other.ssl_, nullptr)),
          fd_(std::exchange(other.fd_, -1)) {}
    Stream& operator=(Stream&&) = delete;
    ~Stream();

    void Write(const void* data, std::size_t size);
    void Read(void* data, std::size_t size);
    void Flush() {}
    // One SSL_read: at least one byte, at most `size` (at most a record).
    std::size_t ReceiveSome(void* data, std::size_t size);
    // The negotiated version and suite, "TLSv1.3 TLS_AES_256_GCM_SHA384".
    std::string Negotiated() const;
    SSL* Native() const { return ssl_; }

   private:
    SSL* ssl_;
    int fd_;
  };

  class Listener {
   public:
    Listener() : context_(ServerContext(CurrentTlsFiles())) {}
    std::uint16_t port() const { return raw_.port(); }
    Stream Accept();

   private:
    Context context_;
    Raw::Listener raw_;
  };

  class Dialer {
   public:
    explicit Dialer(std::uint16_t port)
        : context_(ClientContext(CurrentTlsFiles())), raw_(port) {}
    Stream Connect();

   private:
    Context context_;
    Raw::Dialer raw_;
  };
};

struct OpenSslBuffered {
  static constexpr const char* kName = "openssl+buffer";
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // As RawBuffered::Stream, over OpenSsl::Stream: a refill is one
  // SSL_read.
  using Stream = BufferedStream<OpenSsl::Stream>;

  class Listener : public OpenSsl::Listener {
   public:
    Stream Accept() { return Stream(OpenSsl::Listener::Accept(), kBufferSize); }
  };
  class Dialer : public OpenSsl::Dialer {
   public:
    using OpenSsl::Dialer::Dialer;
    Stream Connect() { return Stream(OpenSsl::Dialer::Connect(), kBufferSize); }
  };
};
extern template class BufferedStream<OpenSsl::Stream>;

// -------------------------------------------------- Boost.Asio ssl::stream

struct AsioSsl {
  static constexpr const char* kName = "asio+ssl";
  using tcp = boost::asio::ip::tcp;
  using SslStream = boost::asio::ssl::stream<tcp::socket>;

  class Stream : public WireValues<Stream> {
   public:
    explicit Stream(std::unique_ptr<SslStream> stream)
        : stream_(std::move(stream)) {}
    void Write(const void* data, std::size_t size);
    void Read(void* data, std::size_t size);
    void Flush() {}

   private:
    std::unique_ptr<SslStream> stream_;
  };

  class Listener {
   public:
    Listener();
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    Stream Accept();

   private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    tcp::acceptor acceptor_;
  };

  class Dialer {
   public:
    explicit Dialer(std::uint16_t port);
    Stream Connect();

   private:
    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    std::uint16_t port_;
  };
};

// ------------------------------------------------------------- pairs

// A connected pair of a TLS transport: the client connects on a second
// thread while this one accepts, as both handshakes need the other side.
template <typename Transport>
struct HandshakingPair {
  typename Transport::Listener listener;
  typename Transport::Dialer dialer{listener.port()};
  std::future<typename Transport::Stream> connecting =
      std::async(std::launch::async, [this] { return dialer.Connect(); });
  typename Transport::Stream server = listener.Accept();
  typename Transport::Stream client = connecting.get();
};

template <typename Setup>
struct Pair<VelmorTlsWith<Setup>> : HandshakingPair<VelmorTlsWith<Setup>> {};
template <>
struct Pair<OpenSsl> : HandshakingPair<OpenSsl> {};
template <>
struct Pair<OpenSslBuffered> : HandshakingPair<OpenSslBuffered> {};
template <>
struct Pair<AsioSsl> : HandshakingPair<AsioSsl> {};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_TLS_TRANSPORTS_HPP
