/*
 * Implements plain TCP by passing each receive and send, unchanged, to the stream helpers
 * ReceiveSome and SendAll. The class has no fields, so Shared() hands every plain socket one
 * function-local static instance.
 */
#include "plain_transport.hpp"

namespace qz {
namespace net {

PlainTransport& PlainTransport::Shared() noexcept {
  // A function-local static is built once, on the first call, even when threads reach it together.
  static PlainTransport shared;
  return shared;
}

std::size_t PlainTransport::Receive(StreamHandle handle, void* into,
                                    std::size_t size, Waiting waiting,
                                    const Deadline& deadline,
                                    const std::atomic<bool>& canceled,
                                    boost::system::error_code& error) {
  return ReceiveSome(handle, into, size, waiting, deadline, canceled, error);
}

std::uint64_t PlainTransport::Send(StreamHandle handle, const Piece* pieces,
                                   int count, const Deadline& deadline,
                                   const std::atomic<bool>& canceled,
                                   boost::system::error_code& error) {
  return SendAll(handle, pieces, count, deadline, canceled, error);
}

}  // namespace net
}  // namespace qz
