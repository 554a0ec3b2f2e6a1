// velmor_server_asio: the anchor of the many-clients benchmark, an
// asynchronous Boost.Asio server as its documentation teaches one. One
// io_context run by one thread; each connection reads with async_read_some
// into its message buffer, decodes every whole message, encodes the
// replies and sends them with one async_write before it reads again. The
// driver's commands arrive on the same io_context. The frame it shares
// with the driver is in server_control.hpp.

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "message_buffer.hpp"
#include "server_control.hpp"

namespace velmor_bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}

  void ReadMore() {
    socket_.async_read_some(
        asio::buffer(in_.Space(), in_.Room()),
        [self = shared_from_this()](boost::system::error_code err,
                                    std::size_t got) {
          if (err) return;  // end of stream, reset or stop: the session ends
          self->Received(got);
        });
  }

 private:
  void Received(std::size_t got) {
    in_.Received(got);
    replies_.clear();
    if (!in_.ReplyToWhole(replies_)) return;
    if (replies_.empty()) return ReadMore();
    asio::async_write(socket_, asio::buffer(replies_),
                      [self = shared_from_this()](boost::system::error_code err,
                                                  std::size_t) {
                        if (!err) self->ReadMore();
                      });
  }

  tcp::socket socket_;
  MessageBuffer in_;
  std::vector<char> replies_;
};

class AsioServer {
 public:
  AsioServer()
      : context_(1),
        acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        control_(context_, dup(STDIN_FILENO)) {}

  unsigned Port() const { return acceptor_.local_endpoint().port(); }

  // Runs until standard input ends.
  void Run() {
    Accept();
    WaitForCommand();
    context_.run();
  }

 private:
  void Accept() {
    acceptor_.async_accept(
        [this](boost::system::error_code err, tcp::socket socket) {
          if (err == asio::error::operation_aborted) return;
          if (err) ServerFail("accept: " + err.message());
          socket.set_option(tcp::no_delay(true));
          std::make_shared<Session>(std::move(socket))->ReadMore();
          Accept();
        });
  }

  void WaitForCommand() {
    control_.async_wait(asio::posix::descriptor_base::wait_read,
                        [this](boost::system::error_code err) {
                          if (err || !commands_.ReadAndAnswer()) {
                            context_.stop();
                            return;
                          }
                          WaitForCommand();
                        });
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  asio::posix::stream_descriptor control_;
  ControlInput commands_;
};

}  // namespace
}  // namespace velmor_bench

int main() {
  using namespace velmor_bench;
  AllowAllDescriptors("velmor_server_asio");
  AsioServer server;
  velmor_bench::AnnouncePort(server.Port());
  server.Run();
  return 0;
}
