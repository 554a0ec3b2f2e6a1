#ifndef VELMOR_SRC_PLAIN_TRANSPORT_HPP
#define VELMOR_SRC_PLAIN_TRANSPORT_HPP

#include "transport.hpp"

namespace qz {
namespace net {

// Plain TCP: the socket's bytes are the stream's. It holds no state, so
// every plain socket shares the one instance Shared() gives.
class PlainTransport final : public Transport {
 public:
  static PlainTransport& Shared() noexcept;

  std::size_t Receive(StreamHandle handle, void* into, std::size_t size,
                      Waiting waiting, const Deadline& deadline,
                      const std::atomic<bool>& canceled,
                      boost::system::error_code& error) override;
  std::uint64_t Send(StreamHandle handle, const Piece* pieces, int count,
                     const Deadline& deadline,
                     const std::atomic<bool>& canceled,
                     boost::system::error_code& error) override;
  bool HoldsInput() const noexcept override { return false; }
  void EndSending(StreamHandle, const Deadline&) noexcept override {}
  std::string PeerCertificateName() const override { return std::string(); }
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_PLAIN_TRANSPORT_HPP
