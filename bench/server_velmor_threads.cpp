// velmor_server_thread_per_client: the velmor server of the many-clients
// benchmark written with blocking calls only: one thread accepts (Listen)
// and starts a thread per client, which reads each message field by field
// with the typed reads and writes the reply into its small write buffer;
// the next read sends it. To stop, Close ends the blocked Listen and
// ShutdownAll the clients' blocked reads.
//
// The frame it shares with the driver is in server_control.hpp.

#include <velmor/velmor.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "echo_wire.hpp"
#include "server_control.hpp"

namespace velmor_bench {
namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;

constexpr std::size_t kWriteBuffer = 256;  // one reply, with room to spare

bool Ok(const QZSockError& res) { return res == QZSockOk; }

std::atomic<int> liveClients{0};

// Echoes messages until the client leaves or the server stops. The body
// goes out through the string_view form, which does not copy it first.
void Serve(std::unique_ptr<qz::net::VELMORSocket> sock) {
  WireMessage m;
  while (Ok(sock->ReadInt32(m.id)) && Ok(sock->ReadUInt64(m.first)) &&
         Ok(sock->ReadUInt16(m.port)) && Ok(sock->ReadString(m.body)) &&
         Ok(sock->ReadUInt8(m.flag)) && Ok(sock->ReadUInt64(m.last)) &&
         Ok(sock->WriteInt32(m.id)) && Ok(sock->WriteUInt64(m.first)) &&
         Ok(sock->WriteUInt16(m.port)) &&
         Ok(sock->WriteString(std::string_view(m.body))) &&
         Ok(sock->WriteUInt8(m.flag)) && Ok(sock->WriteUInt64(m.last))) {
  }
  sock.reset();
  --liveClients;
}

void AcceptAll(qz::net::VELMORAcceptor& acceptor) {
  for (;;) {
    std::unique_ptr<qz::net::VELMORSocket> sock;
    try {
      sock.reset(acceptor.Listen());
    } catch (const QZSockError& err) {
      if (err.Reason() == qz::net::QZSockReason::Canceled) return;  // Close
      ServerFail(std::string("accept: ") + err.what());
    }
    ++liveClients;
    try {
      std::thread(Serve, std::move(sock)).detach();
    } catch (const std::system_error& err) {
      ServerFail(std::string("no thread for a client: ") + err.what());
    }
  }
}

}  // namespace
}  // namespace velmor_bench

int main() {
  using namespace velmor_bench;
  AllowAllDescriptors("velmor_server_thread_per_client");
  qz::net::VELMORAcceptor acceptor;
  if (!Ok(acceptor.SetSocketWriteBuffer(kWriteBuffer)) ||
      !Ok(acceptor.SetSocketMaxStringLength(kMaxMessageBody)) ||
      !Ok(acceptor.OnCreate("127.0.0.1", 0))) {
    ServerFail("cannot listen");
  }
  std::thread accepting(AcceptAll, std::ref(acceptor));
  AnnouncePort(acceptor.Port());

  ControlInput control;
  while (control.ReadAndAnswer()) {
  }
  acceptor.Close();
  accepting.join();
  acceptor.ShutdownAll();
  // The client threads delete their sockets as their reads end.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (liveClients > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (liveClients > 0) ServerFail("clients still served after ShutdownAll");
  return 0;
}
