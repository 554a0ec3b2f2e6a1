#ifndef VELMOR_SRC_CONNECTOR_IMPL_HPP
#define VELMOR_SRC_CONNECTOR_IMPL_HPP

#include <velmor/velmor.hpp>

#include <atomic>
#include <memory>

#include "connector_core.hpp"

namespace qz {
namespace net {

// What the copies of one VELMORConnector share. The last copy to go ends
// the connector as OnDestroy does, without waiting for attempts or lookups
// still running: they are woken, or abandoned, and hold the core alive
// until they end.
class ConnectorImpl {
 public:
  ConnectorImpl() : core(std::make_shared<ConnectorCore>()) {}
  ConnectorImpl(const ConnectorImpl&) = delete;
  ConnectorImpl& operator=(const ConnectorImpl&) = delete;
  ~ConnectorImpl() { core->Close(); }

  const std::shared_ptr<ConnectorCore> core;
  // Facades that share this object; the last one deletes it.
  std::atomic<int> owners{1};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_CONNECTOR_IMPL_HPP
