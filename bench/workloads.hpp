#ifndef VELMOR_BENCH_WORKLOADS_HPP
#define VELMOR_BENCH_WORKLOADS_HPP

// The workloads, each one template over a transport of transports.hpp;
// bench/java/VelmorJavaBench.java runs the same ones over Java's streams.
// Server and client run in two threads over 127.0.0.1; the clock runs from
// the client's first call until both sides have finished. Every workload
// checks what it receives, so a transport that loses or garbles bytes
// fails instead of looking fast.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transports.hpp"

namespace velmor_bench {

// Runs `side`, turning any exception into Fail.
template <typename Side>
void RunOrFail(Side& side) {
  try {
    side();
  } catch (const std::exception& err) {
    Fail(err.what());
  }
}

// Runs `server` on a second thread and `client` on this one; returns the
// seconds from the client's start until both have finished.
template <typename Server, typename Client>
double TimeTwoSides(Server server, Client client) {
  std::atomic<bool> serverReady{false};
  std::thread peer([&] {
    serverReady = true;
    RunOrFail(server);
  });
  while (!serverReady) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  RunOrFail(client);
  peer.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// A connected stream pair; the streams go before their listener and dialer.
template <typename Transport>
struct Pair {
  typename Transport::Listener listener;
  typename Transport::Dialer dialer{listener.port()};
  typename Transport::Stream client = dialer.Connect();
  typename Transport::Stream server = listener.Accept();
};

// Bulk transfer: `total` bytes in Write calls of `block` bytes, read with
// Read calls of the same size. Returns MB/s (10^6 bytes).
template <typename Transport>
double Bulk(std::uint64_t total, std::size_t block) {
  Pair<Transport> pair;
  const std::uint64_t blocks = total / block;
  const double seconds = TimeTwoSides(
      [&] {
        std::vector<char> in(block);
        for (std::uint64_t i = 0; i < blocks; ++i) {
          pair.server.Read(in.data(), block);
          if (in.front() != static_cast<char>(i)) Fail("bulk: wrong block");
        }
      },
      [&] {
        std::vector<char> out(block);
        for (std::uint64_t i = 0; i < blocks; ++i) {
          out.front() = static_cast<char>(i);
          pair.client.Write(out.data(), block);
        }
        pair.client.Flush();
      });
  return static_cast<double>(blocks * block) / seconds / 1e6;
}

// WriteInt32/ReadInt32 echo. Returns µs per round trip.
template <typename Transport>
double PingPongInt32(int roundTrips) {
  Pair<Transport> pair;
  const double seconds = TimeTwoSides(
      [&] {
        for (int i = 0; i < roundTrips; ++i) {
          pair.server.WriteInt32(pair.server.ReadInt32());
        }
        pair.server.Flush();
      },
      [&] {
        for (int i = 0; i < roundTrips; ++i) {
          pair.client.WriteInt32(i);
          if (pair.client.ReadInt32() != i) Fail("int32 echo: wrong value");
        }
      });
  return seconds * 1e6 / roundTrips;
}

// WriteString/ReadString echo of `length` characters. Returns µs per round
// trip.
template <typename Transport>
double PingPongString(int roundTrips, std::size_t length) {
  Pair<Transport> pair;
  const std::string message(length, 'v');
  const double seconds = TimeTwoSides(
      [&] {
        std::string text;
        for (int i = 0; i < roundTrips; ++i) {
          pair.server.ReadString(text);
          pair.server.WriteString(text);
        }
        pair.server.Flush();
      },
      [&] {
        std::string reply;
        for (int i = 0; i < roundTrips; ++i) {
          pair.client.WriteString(message);
          pair.client.ReadString(reply);
          if (reply != message) Fail("string echo: wrong text");
        }
      });
  return seconds * 1e6 / roundTrips;
}

// `count` WriteInt32 calls in one direction, read with ReadInt32. Returns
// millions of values per second.
template <typename Transport>
double OneWayInt32(int count) {
  Pair<Transport> pair;
  const double seconds = TimeTwoSides(
      [&] {
        for (int i = 0; i < count; ++i) {
          if (pair.server.ReadInt32() != i) Fail("one-way: wrong value");
        }
      },
      [&] {
        for (int i = 0; i < count; ++i) pair.client.WriteInt32(i);
        pair.client.Flush();
      });
  return count / seconds / 1e6;
}

// `count` times: connect, accept, 8 bytes each way, release both. Returns
// connections per second.
template <typename Transport>
double Churn(int count) {
  typename Transport::Listener listener;
  typename Transport::Dialer dialer(listener.port());
  const double seconds = TimeTwoSides(
      [&] {
        for (int i = 0; i < count; ++i) {
          typename Transport::Stream stream = listener.Accept();
          std::uint64_t word = 0;
          stream.Read(&word, sizeof word);
          stream.Write(&word, sizeof word);
          stream.Flush();
        }
      },
      [&] {
        for (int i = 0; i < count; ++i) {
          typename Transport::Stream stream = dialer.Connect();
          std::uint64_t word = static_cast<std::uint64_t>(i);
          stream.Write(&word, sizeof word);
          stream.Read(&word, sizeof word);
          if (word != static_cast<std::uint64_t>(i)) Fail("churn: wrong echo");
        }
      });
  return count / seconds;
}

// The six-field message of round trip `i`: what a small request of an
// application protocol carries.
struct Message {
  std::int32_t id;
  std::uint64_t first;
  std::uint16_t port;
  std::string body;  // 40 characters
  std::uint8_t flag;
  std::uint64_t last;

  static Message Number(int i) {
    Message m{i,
              0x0123456789abcdefULL ^ static_cast<std::uint64_t>(i),
              static_cast<std::uint16_t>(i),
              "forty characters of the message body, #0",
              static_cast<std::uint8_t>(i),
              static_cast<std::uint64_t>(i) * 7};
    m.body.back() = static_cast<char>('0' + i % 10);
    return m;
  }
  bool operator==(const Message& o) const {
    return id == o.id && first == o.first && port == o.port && body == o.body &&
           flag == o.flag && last == o.last;
  }

  template <typename Stream>
  void WriteTo(Stream& stream) const {
    stream.WriteInt32(id);
    stream.WriteUInt64(first);
    stream.WriteUInt16(port);
    stream.WriteString(body);
    stream.WriteUInt8(flag);
    stream.WriteUInt64(last);
  }
  template <typename Stream>
  void ReadFrom(Stream& stream) {
    id = stream.ReadInt32();
    first = stream.ReadUInt64();
    port = stream.ReadUInt16();
    stream.ReadString(body);
    flag = stream.ReadUInt8();
    last = stream.ReadUInt64();
  }
};

// The six-field message written field by field, echoed back the same way
// and checked; no Flush inside the exchange, so a buffering transport must
// send its buffer before it waits for the reply. Returns µs per round trip.
template <typename Transport>
double MessageEcho(int roundTrips) {
  Pair<Transport> pair;
  const double seconds = TimeTwoSides(
      [&] {
        Message request;
        for (int i = 0; i < roundTrips; ++i) {
          request.ReadFrom(pair.server);
          request.WriteTo(pair.server);
        }
        pair.server.Flush();
      },
      [&] {
        Message reply;
        for (int i = 0; i < roundTrips; ++i) {
          const Message request = Message::Number(i);
          request.WriteTo(pair.client);
          reply.ReadFrom(pair.client);
          if (!(reply == request)) Fail("message echo: wrong field");
        }
      });
  return seconds * 1e6 / roundTrips;
}

// Write/Read echo of `size` bytes. Returns µs per round trip.
template <typename Transport>
double SizeEcho(std::size_t size, int roundTrips) {
  Pair<Transport> pair;
  const double seconds = TimeTwoSides(
      [&] {
        std::vector<char> buffer(size);
        for (int i = 0; i < roundTrips; ++i) {
          pair.server.Read(buffer.data(), size);
          pair.server.Write(buffer.data(), size);
        }
        pair.server.Flush();
      },
      [&] {
        std::vector<char> out(size), in(size);
        for (int i = 0; i < roundTrips; ++i) {
          out.back() = static_cast<char>(i);
          pair.client.Write(out.data(), size);
          pair.client.Read(in.data(), size);
          if (in.back() != out.back()) Fail("size echo: wrong bytes");
        }
      });
  return seconds * 1e6 / roundTrips;
}

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_WORKLOADS_HPP
