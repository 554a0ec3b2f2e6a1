// The limit for buffered streams: plain sockets with a write buffer and a
// read-ahead buffer, the least work a program can do for the same bytes.

#include <algorithm>
#include <cstring>

#include "transports.hpp"

namespace velmor_bench {

void RawBuffered::Stream::Write(const void* data, std::size_t size) {
  if (size > out_.size() - outUsed_) Flush();
  if (size >= out_.size()) {
    link_.Write(data, size);
    return;
  }
  std::memcpy(out_.data() + outUsed_, data, size);
  outUsed_ += size;
}

void RawBuffered::Stream::Flush() {
  if (outUsed_ == 0) return;
  link_.Write(out_.data(), outUsed_);
  outUsed_ = 0;
}

void RawBuffered::Stream::Read(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  const std::size_t buffered = std::min(size, inEnd_ - inBegin_);
  std::memcpy(bytes, in_.data() + inBegin_, buffered);
  inBegin_ += buffered;
  bytes += buffered;
  size -= buffered;
  if (size == 0) return;

  // The peer may be waiting for what this side has written.
  Flush();
  if (size >= in_.size()) {
    link_.Read(bytes, size);
    return;
  }
  inBegin_ = 0;
  inEnd_ = 0;
  while (inEnd_ < size) {
    inEnd_ += link_.ReceiveSome(in_.data() + inEnd_, in_.size() - inEnd_);
  }
  std::memcpy(bytes, in_.data(), size);
  inBegin_ = size;
}

}  // namespace velmor_bench
