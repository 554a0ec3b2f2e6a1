// velmor_server_async: the velmor server of the many-clients benchmark,
// written the way the library's guide teaches: no thread per client. Each
// client waits for the fixed head of its next message (WaitReadableAsync),
// reads it with the typed reads, which the read-ahead buffer serves without
// waiting, waits for the rest (the body's length is in the head), reads
// it, writes the reply into its small write buffer and waits again, which
// sends the reply. The callbacks run on the acceptor's event loop.
//
//   velmor_server_async THREADS     (SetThreads: 1, 2, ...)
//
// The frame it shares with the driver is in server_control.hpp.

#include <velmor/velmor.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "echo_wire.hpp"
#include "server_control.hpp"

namespace velmor_bench {
namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;

// Holds one reply with room to spare: the reply leaves when the client
// waits again, in one send.
constexpr std::size_t kWriteBuffer = 256;

bool Ok(const QZSockError& res) { return res == QZSockOk; }

// One client; it deletes itself when its connection ends.
class Client {
 public:
  explicit Client(qz::net::VELMORSocket* sock) : sock_(sock) {}

  void WaitForHead() {
    WaitFor(kMessageHead, [this](QZSockError res) {
      if (!Ok(res)) return End(res);
      ReadHead();
    });
  }

 private:
  // Each callback captures the client alone, so that std::function holds
  // it without a heap block of its own: one fewer allocation per wait.
  template <typename Callback>
  void WaitFor(std::size_t bytes, Callback callback) {
    // After a successful arm the callback may already run on another loop
    // thread: nothing here touches the client after the call.
    const QZSockError armed = sock_->WaitReadableAsync(bytes, callback);
    if (!Ok(armed)) End(armed);
  }

  void WaitForRest() {
    WaitFor(message_.body.size() + kMessageTail, [this](QZSockError res) {
      if (!Ok(res)) return End(res);
      ReadRestAndReply();
    });
  }

  void ReadHead() {
    std::uint64_t length = 0;
    if (!Ok(sock_->ReadInt32(message_.id)) ||
        !Ok(sock_->ReadUInt64(message_.first)) ||
        !Ok(sock_->ReadUInt16(message_.port)) ||
        !Ok(sock_->ReadUInt64(length))) {
      return End(QZSockOk);
    }
    if (length > kMaxMessageBody) return End(QZSockOk);  // a hostile length
    message_.body.resize(static_cast<std::size_t>(length));
    WaitForRest();
  }

  // The body goes out through the string_view form, which does not copy it
  // first as the std::string form (by value) must.
  void ReadRestAndReply() {
    const bool read =
        (message_.body.empty() ||
         Ok(sock_->Read(&message_.body[0], message_.body.size()))) &&
        Ok(sock_->ReadUInt8(message_.flag)) &&
        Ok(sock_->ReadUInt64(message_.last));
    const bool replied =
        read && Ok(sock_->WriteInt32(message_.id)) &&
        Ok(sock_->WriteUInt64(message_.first)) &&
        Ok(sock_->WriteUInt16(message_.port)) &&
        Ok(sock_->WriteString(std::string_view(message_.body))) &&
        Ok(sock_->WriteUInt8(message_.flag)) &&
        Ok(sock_->WriteUInt64(message_.last));
    if (!replied) return End(QZSockOk);
    WaitForHead();
  }

  // The connection is over: the peer left, or the server stops.
  void End(const QZSockError& why) {
    const QZSockReason reason = why.Reason();
    if (!Ok(why) && reason != QZSockReason::EndOfStream &&
        reason != QZSockReason::ConnectionReset &&
        reason != QZSockReason::Canceled) {
      ServerFail(std::string("wait: ") + why.what());  // the run is void
    }
    delete this;
  }

  std::unique_ptr<qz::net::VELMORSocket> sock_;
  WireMessage message_;
};

void AcceptNext(qz::net::VELMORAcceptor& acceptor) {
  acceptor.ListenAsync(
      [&acceptor](qz::net::VELMORSocket* sock, QZSockError res) {
        if (!sock) {
          if (res.Reason() == QZSockReason::Canceled) return;  // stopping
          ServerFail(std::string("accept: ") + res.what());
        }
        (new Client(sock))->WaitForHead();
        AcceptNext(acceptor);
      });
}

}  // namespace
}  // namespace velmor_bench

int main(int argc, char** argv) {
  using namespace velmor_bench;
  AllowAllDescriptors("velmor_server_async");
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  if (argc > 2 || threads < 1) ServerFail("usage: velmor_server_async THREADS");
  qz::net::VELMORAcceptor acceptor;
  if (!Ok(acceptor.SetThreads(static_cast<unsigned>(threads))) ||
      !Ok(acceptor.SetSocketWriteBuffer(kWriteBuffer)) ||
      !Ok(acceptor.OnCreate("127.0.0.1", 0))) {
    ServerFail("cannot listen");
  }
  AcceptNext(acceptor);
  AnnouncePort(acceptor.Port());

  ControlInput control;
  while (control.ReadAndAnswer()) {
  }
  // Stop: no more clients; OnDestroy ends every wait with Canceled, and
  // each client deletes itself.
  acceptor.Close();
  acceptor.OnDestroy();
  return 0;
}
