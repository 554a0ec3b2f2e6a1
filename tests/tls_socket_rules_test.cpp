// The socket's rules over both transports: every case runs over a plain TCP
// pair and over a TLS pair (an acceptor with SetTls, a connector trusting
// the test authority) on loopback. What differs between the two is only
// what TLS adds: a stream cut without close_notify is a TLS failure.
//
// velmor-test-labels: threads

#include <velmor/velmor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/mman.h>
#include <sys/socket.h>
#endif

#include "test_support.hpp"
#include "tls_test_certs.hpp"

namespace {

using qz::net::QZSockError;
using qz::net::QZSockOk;
using qz::net::QZSockReason;
using qz::net::VELMORAcceptor;
using qz::net::VELMORConnector;
using qz::net::VELMORSocket;
using velmor_test::SocketPtr;

using namespace std::chrono_literals;

enum class Carrier { Plain, Tls };

std::string CarrierName(const testing::TestParamInfo<Carrier>& info) {
  return info.param == Carrier::Plain ? "Plain" : "Tls";
}

// Bounds every wait of the tests for a call on another thread.
constexpr auto kBound = 10s;

template <typename Result>
bool Ready(std::future<Result>& future) {
  return future.wait_for(kBound) == std::future_status::ready;
}

std::string Describe(const QZSockError& result) {
  return std::string(qz::net::QZSockReasonName(result.Reason())) + ": " +
         result.what();
}

// The test's one connection: `server` accepted by the acceptor, `client`
// made by the connector, both speaking TLS for Carrier::Tls.
class SocketRules : public testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    const auto& certs = velmor_test::TlsCerts();
    ASSERT_EQ(acceptor.OnCreate("127.0.0.1", 0), QZSockOk);
    if (Tls()) {
      const QZSockError served =
          acceptor.SetTls(certs.server_cert.c_str(), certs.server_key.c_str());
      ASSERT_EQ(served, QZSockOk) << served.what();
    }
    ASSERT_EQ(connector.OnCreate("127.0.0.1", acceptor.Port()), QZSockOk);
    if (Tls()) {
      const QZSockError trusted = connector.SetTls(certs.ca.c_str());
      ASSERT_EQ(trusted, QZSockOk) << trusted.what();
    }
    Connect();
  }

  // A new connection in place of the last one.
  void Connect() {
    TearDown();
    std::future<VELMORSocket*> accepted = acceptor.ListenAsync();
    QZSockError connected = QZSockOk;
    client.reset(connector.Connect(connected));
    ASSERT_TRUE(client) << connected.what();
    ASSERT_TRUE(Ready(accepted));
    server.reset(accepted.get());
    ASSERT_TRUE(server);
  }

  void TearDown() override {
    server.reset();
    client.reset();
  }

  bool Tls() const { return GetParam() == Carrier::Tls; }

  VELMORAcceptor acceptor;
  VELMORConnector connector;
  SocketPtr server;
  SocketPtr client;
};

// Every value type, with the edges of its range, and strings up to several
// TLS records.
void WriteValues(VELMORSocket& socket, const std::string& large) {
  EXPECT_EQ(socket.WriteInt8(std::numeric_limits<std::int8_t>::min()),
            QZSockOk);
  EXPECT_EQ(socket.WriteUInt8(0xfe), QZSockOk);
  EXPECT_EQ(socket.WriteInt16(-2), QZSockOk);
  EXPECT_EQ(socket.WriteUInt16(0xfedc), QZSockOk);
  EXPECT_EQ(socket.WriteInt32(std::numeric_limits<std::int32_t>::min()),
            QZSockOk);
  EXPECT_EQ(socket.WriteUInt32(0xfedcba98u), QZSockOk);
  EXPECT_EQ(socket.WriteInt64(-1234567890123456789LL), QZSockOk);
  EXPECT_EQ(socket.WriteUInt64(0xfedcba9876543210ull), QZSockOk);
  EXPECT_EQ(socket.WriteFloat(-1.5f), QZSockOk);
  EXPECT_EQ(socket.WriteDouble(6.02214076e23), QZSockOk);
  EXPECT_EQ(socket.WriteBool(true), QZSockOk);
  EXPECT_EQ(socket.WriteString(""), QZSockOk);
  EXPECT_EQ(socket.WriteString("h\xc3\xa9llo"), QZSockOk);
  EXPECT_EQ(socket.WriteString(large), QZSockOk);
  EXPECT_EQ(socket.Flush(), QZSockOk);
}

void CheckValues(VELMORSocket& socket, const std::string& large) {
  EXPECT_EQ(socket.ReadInt8(), std::numeric_limits<std::int8_t>::min());
  EXPECT_EQ(socket.ReadUInt8(), 0xfe);
  EXPECT_EQ(socket.ReadInt16(), -2);
  EXPECT_EQ(socket.ReadUInt16(), 0xfedc);
  EXPECT_EQ(socket.ReadInt32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(socket.ReadUInt32(), 0xfedcba98u);
  EXPECT_EQ(socket.ReadInt64(), -1234567890123456789LL);
  EXPECT_EQ(socket.ReadUInt64(), 0xfedcba9876543210ull);
  EXPECT_EQ(socket.ReadFloat(), -1.5f);
  EXPECT_EQ(socket.ReadDouble(), 6.02214076e23);
  EXPECT_TRUE(socket.ReadBool());
  EXPECT_EQ(socket.ReadString(), "");
  EXPECT_EQ(socket.ReadString(), "h\xc3\xa9llo");
  std::string received;
  const QZSockError read = socket.ReadString(received);
  EXPECT_EQ(read, QZSockOk) << read.what();
  EXPECT_TRUE(received == large) << "the large string came back altered";
}

TEST_P(SocketRules, ValuesAndStringsBothWaysWithAndWithoutCoalescing) {
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 7 + i / 251);
  }
  for (const std::size_t buffer : {std::size_t{0}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE("write buffer " + std::to_string(buffer));
    ASSERT_EQ(client->SetWriteBuffer(buffer), QZSockOk);
    ASSERT_EQ(server->SetWriteBuffer(buffer), QZSockOk);
    // The large string fills the send path: the other side reads meanwhile.
    auto written =
        std::async(std::launch::async, [&] { WriteValues(*client, large); });
    CheckValues(*server, large);
    ASSERT_TRUE(Ready(written));
    written =
        std::async(std::launch::async, [&] { WriteValues(*server, large); });
    CheckValues(*client, large);
    ASSERT_TRUE(Ready(written));
  }
  // The server's certificate names localhost; the client sent none.
  EXPECT_EQ(client->PeerCertificateName(), Tls() ? "localhost" : "");
  EXPECT_EQ(server->PeerCertificateName(), "");
}

// Under TLS the first bytes arrive as a record of their own, which the
// transport decrypts; the time-out must still leave them for the next read.
TEST_P(SocketRules, TimedOutValueConsumesNothing) {
  const std::uint64_t value = 0x0102030405060708ull;
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
  }
  ASSERT_EQ(server->SetTimeout(100ms), QZSockOk);
  ASSERT_EQ(client->Write(bytes, 3), QZSockOk);
  std::uint64_t received = 0;
  const QZSockError first = server->ReadUInt64(received);
  EXPECT_EQ(first.Reason(), QZSockReason::TimedOut) << Describe(first);
  ASSERT_EQ(client->Write(bytes + 3, 5), QZSockOk);
  ASSERT_EQ(server->SetTimeout(kBound), QZSockOk);
  const QZSockError second = server->ReadUInt64(received);
  EXPECT_EQ(second, QZSockOk) << Describe(second);
  EXPECT_EQ(received, value);
}

TEST_P(SocketRules, ShutdownFromAnotherThreadWakesABlockedRead) {
  auto read = std::async(std::launch::async, [&] {
    std::int32_t value = 0;
    return server->ReadInt32(value);
  });
  // The read may not have started yet: it fails as canceled either way.
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(server->Shutdown(), QZSockOk);
  ASSERT_TRUE(Ready(read));
  const QZSockError result = read.get();
  EXPECT_EQ(result.Reason(), QZSockReason::Canceled) << Describe(result);
}

TEST_P(SocketRules, ShutdownFromAnotherThreadWakesABlockedWrite) {
  // Far more than the send and receive buffers of loopback hold, and the
  // client never reads.
  const std::vector<char> block(64 * 1024 * 1024, 'x');
  std::atomic<bool> started{false};
  auto write = std::async(std::launch::async, [&] {
    started = true;
    return server->Write(block.data(), block.size());
  });
  ASSERT_TRUE(velmor_test::WaitFor([&] { return started.load(); }));
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(server->Shutdown(), QZSockOk);
  ASSERT_TRUE(Ready(write));
  const QZSockError result = write.get();
  EXPECT_EQ(result.Reason(), QZSockReason::Canceled) << Describe(result);
}

// With coalescing on, buffered values leave at each flush point: Flush, a
// read that waits for the answer, a full buffer, Shutdown and delete. Each
// flush may be any number of TLS records; the peer sees the same values.
enum class FlushPoint { Flush, ReadAnswer, FullBuffer, Shutdown, Delete };

TEST_P(SocketRules, CoalescedValuesLeaveAtEveryFlushPoint) {
  for (const FlushPoint point :
       {FlushPoint::Flush, FlushPoint::ReadAnswer, FlushPoint::FullBuffer,
        FlushPoint::Shutdown, FlushPoint::Delete}) {
    SCOPED_TRACE("flush point " + std::to_string(static_cast<int>(point)));
    Connect();
    ASSERT_EQ(server->SetWriteBuffer(1024), QZSockOk);
    ASSERT_EQ(client->SetTimeout(kBound), QZSockOk);
    const int count = point == FlushPoint::FullBuffer ? 300 : 3;
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(server->WriteInt32(i), QZSockOk);
    }
    std::future<QZSockError> answer;
    switch (point) {
      case FlushPoint::Flush:
        ASSERT_EQ(server->Flush(), QZSockOk);
        break;
      case FlushPoint::ReadAnswer:
        answer = std::async(std::launch::async, [&] {
          std::int32_t value = 0;
          QZSockError result = server->ReadInt32(value);
          if (result == QZSockOk && value != 99)
            return QZSockError(qz::net::QZSockTransferError);
          return result;
        });
        break;
      case FlushPoint::FullBuffer:
        break;  // 1200 bytes: the buffer of 1024 went out at least once
      case FlushPoint::Shutdown:
        ASSERT_EQ(server->Shutdown(), QZSockOk);
        break;
      case FlushPoint::Delete:
        server.reset();
        break;
    }
    // A full buffer sends only what no longer fits; the rest stays.
    const int arrive = point == FlushPoint::FullBuffer ? 256 : count;
    for (int i = 0; i < arrive; ++i) {
      std::int32_t value = -1;
      const QZSockError read = client->ReadInt32(value);
      ASSERT_EQ(read, QZSockOk) << Describe(read);
      ASSERT_EQ(value, i);
    }
    if (point == FlushPoint::ReadAnswer) {
      ASSERT_EQ(client->WriteInt32(99), QZSockOk);
      ASSERT_TRUE(Ready(answer));
      EXPECT_EQ(answer.get(), QZSockOk);
    }
    if (point == FlushPoint::Shutdown || point == FlushPoint::Delete) {
      std::int32_t value = 0;
      const QZSockError end = client->ReadInt32(value);
      EXPECT_EQ(end.Reason(), QZSockReason::EndOfStream) << Describe(end);
    }
  }
}

// One thread reads while another writes on each socket, coalescing on, both
// directions at once: the TLS session behind each socket is used from two
// threads (ThreadSanitizer runs this file).
TEST_P(SocketRules, FullDuplexWithCoalescing) {
  constexpr std::uint32_t kCount = 50000;
  ASSERT_EQ(server->SetWriteBuffer(16 * 1024), QZSockOk);
  ASSERT_EQ(client->SetWriteBuffer(16 * 1024), QZSockOk);
  ASSERT_EQ(server->SetTimeout(30s), QZSockOk);
  ASSERT_EQ(client->SetTimeout(30s), QZSockOk);
  auto writer = [](VELMORSocket& socket) {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      const QZSockError result = socket.WriteUInt32(i);
      if (result != QZSockOk) return result;
    }
    return socket.Flush();
  };
  auto reader = [](VELMORSocket& socket) {
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::uint32_t value = 0;
      const QZSockError result = socket.ReadUInt32(value);
      if (result != QZSockOk) return result;
      if (value != i) return QZSockError(qz::net::QZSockTransferError);
    }
    return QZSockError(QZSockOk);
  };
  auto serverWrites = std::async(std::launch::async, writer, std::ref(*server));
  auto clientWrites = std::async(std::launch::async, writer, std::ref(*client));
  auto serverReads = std::async(std::launch::async, reader, std::ref(*server));
  auto clientReads = std::async(std::launch::async, reader, std::ref(*client));
  for (auto* done :
       {&serverWrites, &clientWrites, &serverReads, &clientReads}) {
    ASSERT_EQ(done->wait_for(60s), std::future_status::ready);
    const QZSockError result = done->get();
    EXPECT_EQ(result, QZSockOk) << Describe(result);
  }
}

// A peer that ends cleanly (Shutdown: close_notify under TLS, then the TCP
// end) gives EndOfStream; one whose TCP stream ends without close_notify is
// a truncation under TLS, which a program must be able to tell apart.
TEST_P(SocketRules, CleanEndAndCutStream) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "stream cut" : "clean end");
    Connect();
    ASSERT_EQ(server->SetTimeout(kBound), QZSockOk);
    ASSERT_EQ(client->WriteInt32(7), QZSockOk);
    if (cut) {
#if defined(_WIN32)
      ::shutdown(static_cast<SOCKET>(client->NativeHandle()), SD_SEND);
#else
      ::shutdown(client->NativeHandle(), SHUT_WR);
#endif
    } else {
      ASSERT_EQ(client->Shutdown(), QZSockOk);
    }
    std::int32_t value = 0;
    ASSERT_EQ(server->ReadInt32(value), QZSockOk);
    EXPECT_EQ(value, 7);
    const QZSockError end = server->ReadInt32(value);
    if (cut && Tls()) {
      EXPECT_EQ(end.Reason(), QZSockReason::TlsFailure) << Describe(end);
      EXPECT_NE(std::string(end.what()).find("stream truncated"),
                std::string::npos)
          << end.what();
    } else {
      EXPECT_EQ(end.Reason(), QZSockReason::EndOfStream) << Describe(end);
    }
  }
}

// A read that asks for less than a record leaves the rest inside the TLS
// transport, where the descriptor no longer shows it: the wait and the
// blocking read must take it from there instead of waiting for the network.
TEST_P(SocketRules, BytesHeldBehindAReadAreSeenByWaitsAndReads) {
  // One write, one TLS record: a block, then a value.
  auto sendBlockAndValue = [&](std::int32_t value) {
    std::vector<unsigned char> message(2048 + 4);
    for (std::size_t i = 0; i < 2048; ++i) {
      message[i] = static_cast<unsigned char>(i);
    }
    for (int i = 0; i < 4; ++i) {
      message[2048 + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    }
    ASSERT_EQ(client->Write(message.data(), message.size()), QZSockOk);
    // More than the read-ahead buffer's first size: it is read straight
    // into place, and the value stays behind.
    std::vector<unsigned char> block(2048);
    ASSERT_EQ(server->Read(block.data(), block.size()), QZSockOk);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), message.begin()));
  };

  sendBlockAndValue(42);
  auto read =
      std::async(std::launch::async, [&] { return server->ReadInt32(); });
  ASSERT_TRUE(Ready(read)) << "the read missed bytes the transport held";
  EXPECT_EQ(read.get(), 42);

  sendBlockAndValue(43);
  std::future<QZSockError> ready = server->WaitReadableAsync(4);
  ASSERT_TRUE(Ready(ready)) << "the wait missed bytes the transport held";
  EXPECT_EQ(ready.get(), QZSockOk);
  EXPECT_EQ(server->ReadInt32(), 43);
}

// One call of each direction moves more than 4 GiB: the transports cap what
// each system call (and each TLS record) is handed, never the call.
// Linux only: the memory is mapped lazily, so the source's untouched pages
// cost nothing; the sanitizers' shadow memory cannot hold that much.
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
class LazyMemory {
 public:
  explicit LazyMemory(std::size_t size) : size(size) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bytes =
        mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
  }
  ~LazyMemory() {
    if (bytes != nullptr) ::munmap(bytes, size);
  }
  LazyMemory(const LazyMemory&) = delete;
  LazyMemory& operator=(const LazyMemory&) = delete;

  const std::size_t size;
  unsigned char* bytes;
};

TEST_P(SocketRules, OneCallOfEachDirectionMovesMoreThanFourGiB) {
  constexpr std::size_t kSize = (std::size_t{1} << 32) + 16;
  LazyMemory source(kSize);
  LazyMemory target(kSize);
  ASSERT_TRUE(source.bytes != nullptr && target.bytes != nullptr);
  // Marks at every 256 MiB step, shifted, and in the last 16 bytes: a block
  // lost, repeated or misplaced moves one of them.
  std::vector<std::size_t> marks;
  for (std::size_t at = 4093; at < kSize; at += (std::size_t{1} << 28) + 1) {
    marks.push_back(at);
  }
  for (std::size_t at = kSize - 16; at < kSize; ++at) marks.push_back(at);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    source.bytes[marks[i]] = static_cast<unsigned char>(i + 1);
  }
  ASSERT_EQ(server->SetTimeout(std::chrono::minutes(5)), QZSockOk);
  auto write = std::async(std::launch::async,
                          [&] { return client->Write(source.bytes, kSize); });
  const QZSockError read = server->Read(target.bytes, kSize);
  EXPECT_EQ(read, QZSockOk) << Describe(read);
  ASSERT_EQ(write.wait_for(std::chrono::minutes(5)), std::future_status::ready);
  EXPECT_EQ(write.get(), QZSockOk);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    ASSERT_EQ(target.bytes[marks[i]], static_cast<unsigned char>(i + 1))
        << "at byte " << marks[i];
    ASSERT_EQ(target.bytes[marks[i] - 1],
              static_cast<unsigned char>(i >= marks.size() - 15 ? i : 0))
        << "before byte " << marks[i];
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Transports, SocketRules,
                         testing::Values(Carrier::Plain, Carrier::Tls),
                         CarrierName);

}  // namespace
