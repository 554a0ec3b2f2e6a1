#ifndef VELMOR_BENCH_MESSAGE_BUFFER_HPP
#define VELMOR_BENCH_MESSAGE_BUFFER_HPP

// The receiving side of a connection of the Asio and epoll servers: bytes
// that have arrived and do not yet make a whole message. It starts small
// and grows only to the size of the longest message seen, so an idle
// connection holds little, as velmor's read-ahead buffer does.

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "echo_wire.hpp"

namespace velmor_bench {

class MessageBuffer {
 public:
  static constexpr std::size_t kFirstCapacity = 128;

  // Where the next bytes go, and how many fit.
  char* Space() { return storage_.get() + used_; }
  std::size_t Room() const { return capacity_ - used_; }
  void Received(std::size_t count) { used_ += count; }

  // Decodes every whole message that has arrived and appends its reply (the
  // same fields, encoded again) to `replies`. Returns false when a message
  // announces a body longer than kMaxMessageBody.
  bool ReplyToWhole(std::vector<char>& replies) {
    std::size_t start = 0;
    while (used_ - start >= kMessageHead) {
      const std::uint64_t body = WireMessage::BodyLength(Data() + start);
      if (body > kMaxMessageBody) return false;
      const std::size_t whole =
          kMessageHead + static_cast<std::size_t>(body) + kMessageTail;
      if (used_ - start < whole) {
        Reserve(whole);
        break;
      }
      message_.ParseFrom(Data() + start);
      message_.AppendTo(replies);
      start += whole;
    }
    std::memmove(storage_.get(), Data() + start, used_ - start);
    used_ -= start;
    return true;
  }

 private:
  const char* Data() const { return storage_.get(); }
  void Reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[bytes]);
    std::memcpy(bigger.get(), storage_.get(), used_);
    storage_ = std::move(bigger);
    capacity_ = bytes;
  }

  std::unique_ptr<char[]> storage_{new char[kFirstCapacity]};
  std::size_t capacity_ = kFirstCapacity;
  std::size_t used_ = 0;
  WireMessage message_;
};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_MESSAGE_BUFFER_HPP
