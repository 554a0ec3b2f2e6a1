// Boost.Asio's ssl::stream in the TLS benchmark: synchronous handshake,
// asio::write and asio::read, no_delay, on OpenSSL configured as the raw
// program's.

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include "tls_transports.hpp"

namespace velmor_bench {

namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 at least, no renegotiation, the pinned suite: as OpenSsl's.
void Configure(ssl::context& context) {
  // Sets the same minimum version, renegotiation option and pinned suite as NewContext in the raw
  // OpenSSL program, through the native SSL_CTX. An empty pinned suite leaves OpenSSL's default
  // TLS 1.3 list.
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const std::string& suite = PinnedCipherSuite();
  if (!suite.empty() && SSL_CTX_set_ciphersuites(ctx, suite.c_str()) != 1) {
    Fail("asio+ssl: SSL_CTX_set_ciphersuites " + suite + ": " +
         OpenSslErrors());
  }
}

}  // namespace

// transfer_all returns only once every byte is written; the overload without an error_code throws
// on failure.
void AsioSsl::Stream::Write(const void* data, std::size_t size) {
  boost::asio::write(*stream_, boost::asio::buffer(data, size),
                     boost::asio::transfer_all());
}

// Blocks until exactly `size` bytes have arrived, whatever the TLS record boundaries.
void AsioSsl::Stream::Read(void* data, std::size_t size) {
  boost::asio::read(*stream_, boost::asio::buffer(data, size),
                    boost::asio::transfer_all());
}

// Port 0 lets the kernel choose a free loopback port, which port() reads back. io_ is declared
// before acceptor_, so it exists when the acceptor is built on it.
AsioSsl::Listener::Listener()
    : context_(ssl::context::tls_server),
      acceptor_(io_,
                tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
  Configure(context_);
  const TlsFiles& files = CurrentTlsFiles();
  context_.use_certificate_chain_file(files.certificate);
  context_.use_private_key_file(files.key, ssl::context::pem);
}

AsioSsl::Stream AsioSsl::Listener::Accept() {
  // Blocks until a client connects; the handshake below then blocks until the client's side runs,
  // hence the dialer on another thread.
  auto stream = std::make_unique<SslStream>(acceptor_.accept(), context_);
  // Set before the handshake, so handshake flights and small values are not held back by Nagle.
  stream->next_layer().set_option(tcp::no_delay(true));
  stream->handshake(ssl::stream_base::server);
  return Stream(std::move(stream));
}

AsioSsl::Dialer::Dialer(std::uint16_t port)
    : context_(ssl::context::tls_client), port_(port) {
  Configure(context_);
  context_.load_verify_file(CurrentTlsFiles().authority);
  // With verify_peer the handshake fails unless the server's chain leads to the loaded CA.
  context_.set_verify_mode(ssl::verify_peer);
}

AsioSsl::Stream AsioSsl::Dialer::Connect() {
  auto stream = std::make_unique<SslStream>(io_, context_);
  stream->next_layer().connect(
      tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_));
  stream->next_layer().set_option(tcp::no_delay(true));
  // Checks the certificate against the address, which the server certificate carries as
  // IP:127.0.0.1. It must be set before the handshake, where verification happens.
  stream->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  stream->handshake(ssl::stream_base::client);
  return Stream(std::move(stream));
}

}  // namespace velmor_bench
