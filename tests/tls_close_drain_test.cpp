// Close and delete of a TLS socket end the stream in order: a peer that
// reads slowly after its handshake (Python's ssl, which sends TLS 1.3
// session tickets the client never reads) still gets every byte and the
// close_notify, in every write form; a peer that does not read within the
// bound makes Close report TimedOut rather than success.
// velmor-test-labels: threads

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "raw_peer_fixture.hpp"
#include "test_support.hpp"
#include "tls_peers.hpp"
#include "tls_test_certs.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using namespace velmor_test;
using namespace std::chrono_literals;

// Well above what the kernel's buffers hold, so that most of it still waits
// on the client's side when Close starts.
constexpr std::size_t kPayload = 4u << 20;
constexpr std::size_t kValueBytes = 128 * 1024;

enum class Form { Write, WriteString, Int64s, CoalescedWrite, CoalescedInt64s };
enum class End { Close, Delete };

struct DrainCase {
  const char* name;
  const char* tls;  // the peer's highest version
  Form form;
  End end;
};
void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

// The bytes written, counted as the peer counts them.
std::uint64_t WritePayload(VELMORSocket& socket, Form form) {
  const std::string text(kPayload, 'v');
  switch (form) {
    case Form::Write:
    case Form::CoalescedWrite:
      EXPECT_TRUE(Succeeded(socket.Write(text.data(), text.size())));
      return text.size();
    case Form::WriteString:
      EXPECT_TRUE(Succeeded(socket.WriteString(text)));
      return 8 + text.size();
    case Form::Int64s:
    case Form::CoalescedInt64s:
      // The bulk first, as one call; the last bytes, those a cut stream
      // loses, as values.
      EXPECT_TRUE(Succeeded(socket.Write(text.data(), kPayload - kValueBytes)));
      for (std::size_t i = 0; i < kValueBytes / 8; ++i) {
        const QZSockError wrote = socket.WriteInt64(static_cast<int64_t>(i));
        if (wrote != QZSockOk) {
          ADD_FAILURE() << wrote.what();
          return 0;
        }
      }
      return kPayload;
  }
  return 0;
}

class TlsCloseDrain : public testing::TestWithParam<DrainCase> {
 protected:
  void SetUp() override { VELMOR_SKIP_WITHOUT_TLS_PEERS(); }
};

TEST_P(TlsCloseDrain, DeliversEveryByteToAPeerThatReadsLate) {
  const DrainCase& c = GetParam();
  TlsPeer peer(std::string("python role=server mode=slow_reader delay=0.5 "
                           "tls=") +
               c.tls);
  ASSERT_TRUE(peer.started());
  VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetTls(TlsCerts().ca.c_str())));
  connector.OnCreate("127.0.0.1", peer.port());
  connector.SetSocketTimeout(30s);
  if (c.form == Form::CoalescedWrite || c.form == Form::CoalescedInt64s) {
    connector.SetSocketWriteBuffer(64 * 1024);
  }
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  ASSERT_TRUE(socket) << result.what();
  EXPECT_EQ(socket->TlsVersion(), std::string("TLSv") + c.tls);

  const std::uint64_t written = WritePayload(*socket, c.form);
  if (c.end == End::Close) {
    EXPECT_TRUE(Succeeded(socket->Close()));
  }
  socket.reset();

  const PeerOutcome outcome = peer.Finish();
  ASSERT_TRUE(outcome.ended);
  EXPECT_NE(
      outcome.output.find("GOT " + std::to_string(written) + " close_notify"),
      std::string::npos)
      << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    FormsAndVersions, TlsCloseDrain,
    testing::Values(
        DrainCase{"Tls13Write", "1.3", Form::Write, End::Close},
        DrainCase{"Tls13WriteString", "1.3", Form::WriteString, End::Close},
        DrainCase{"Tls13Int64s", "1.3", Form::Int64s, End::Close},
        DrainCase{"Tls13CoalescedWrite", "1.3", Form::CoalescedWrite,
                  End::Close},
        DrainCase{"Tls13CoalescedInt64sThenDelete", "1.3",
                  Form::CoalescedInt64s, End::Delete},
        DrainCase{"Tls13WriteThenDelete", "1.3", Form::Write, End::Delete},
        DrainCase{"Tls12Write", "1.2", Form::Write, End::Close},
        DrainCase{"Tls12CoalescedInt64s", "1.2", Form::CoalescedInt64s,
                  End::Close}),
    [](const testing::TestParamInfo<DrainCase>& info) {
      return std::string(info.param.name);
    });

// The peer starts reading only long after the socket's time-out: Close
// cannot know that the bytes arrive, so it does not report success.
TEST(TlsCloseDrainBound, CloseReportsTimedOutWhenThePeerDoesNotReadInTime) {
  VELMOR_SKIP_WITHOUT_TLS_PEERS();
  TlsPeer peer("python role=server mode=slow_reader delay=5");
  ASSERT_TRUE(peer.started());
  VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetTls(TlsCerts().ca.c_str())));
  connector.OnCreate("127.0.0.1", peer.port());
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  ASSERT_TRUE(socket) << result.what();
  const std::string text(kPayload, 'v');
  ASSERT_TRUE(Succeeded(socket->Write(text.data(), 64 * 1024)));
  ASSERT_TRUE(Succeeded(socket->SetTimeout(300ms)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(FailedWith(socket->Close(), QZSockReason::TimedOut));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A peer that leaves with bytes unread resets the stream, and the system
// throws away what it had not read: Close must not report success.
TEST(TlsCloseDrainBound, CloseReportsAResetOfAPeerThatLeftWithoutReading) {
  VELMOR_SKIP_WITHOUT_TLS_PEERS();
  TlsPeer peer("python role=server mode=reset");
  ASSERT_TRUE(peer.started());
  VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetTls(TlsCerts().ca.c_str())));
  connector.OnCreate("127.0.0.1", peer.port());
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  ASSERT_TRUE(socket) << result.what();
  const std::string text(64 * 1024, 'v');
  ASSERT_TRUE(Succeeded(socket->Write(text.data(), text.size())));
  ASSERT_TRUE(peer.Finish().ended);
  EXPECT_TRUE(FailedWith(socket->Close(), QZSockReason::ConnectionReset));
}

// A peer that never stops sending never lets the stream end: Close still
// returns at its bound.
TEST(TlsCloseDrainBound, CloseEndsAtItsBoundBesideAPeerThatNeverStopsSending) {
  const TlsCertPaths& certs = TlsCerts();
  qz::net::VELMORAcceptor acceptor;
  ASSERT_TRUE(Succeeded(
      acceptor.SetTls(certs.server_cert.c_str(), certs.server_key.c_str())));
  ASSERT_TRUE(Succeeded(acceptor.OnCreate("127.0.0.1", 0)));
  acceptor.SetSocketTimeout(10s);
  std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
  VELMORConnector connector;
  ASSERT_TRUE(Succeeded(connector.SetTls(certs.ca.c_str())));
  connector.OnCreate("127.0.0.1", acceptor.Port());
  QZSockError result = QZSockOk;
  std::unique_ptr<VELMORSocket> socket(connector.Connect(result));
  ASSERT_TRUE(socket) << result.what();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  std::unique_ptr<VELMORSocket> flooding(accepted.get());
  ASSERT_TRUE(flooding);
  std::future<void> flood = std::async(std::launch::async, [&flooding] {
    const std::string chunk(16 * 1024, 'x');
    while (flooding->Write(chunk.data(), chunk.size()) == QZSockOk) {
    }
  });
  char first[64];
  ASSERT_TRUE(Succeeded(socket->Read(first, sizeof first)));
  ASSERT_TRUE(Succeeded(socket->SetTimeout(300ms)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(FailedWith(socket->Close(), QZSockReason::TimedOut));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  socket.reset();  // the flooding writer fails now
  flood.wait();
}

}  // namespace
