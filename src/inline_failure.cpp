#include "inline_failure.hpp"

#include <boost/asio/error.hpp>

#include "asio_error.hpp"

namespace qz {
namespace net {

namespace {

// The object whose immediate failure this thread is reporting, if any.
thread_local const void* reportingFor = nullptr;

}  // namespace

void ReportAfterDestroy(const void* owner, const EventLoop& loop,
                        const SocketCallback& callback) noexcept {
  if (reportingFor == owner || loop.OnLoopThread()) return;
  const void* outer = reportingFor;
  reportingFor = owner;
  callback(nullptr, AsioError(boost::asio::error::operation_aborted));
  reportingFor = outer;
}

}  // namespace net
}  // namespace qz
