/*
 * Resolves a host and a service while the caller can stop waiting. Resolve first tries a
 * numeric-only lookup. Otherwise a detached thread runs the blocking system lookup and stores its
 * result in a shared Outcome. The caller waits on that Outcome in slices, checking the cancel flag
 * and the deadline between them. The shared_ptr keeps Outcome alive for whichever side finishes
 * last.
 */
#include "resolution.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "readiness.hpp"

namespace qz {
namespace net {

using boost::asio::ip::tcp;

// What the lookup thread hands back; shared, so that whoever goes last
// frees it.
struct Resolution::Outcome {
  std::mutex mutex;
  std::condition_variable done;
  // This is set under mutex together with error and results; the waiter reads them only after it
  // sees this true.
  bool finished = false;
  boost::system::error_code error;
  Results results;
};

namespace {

// The fast path: a numeric address and a decimal port resolve without the
// system resolver, so connecting to "127.0.0.1" never starts a thread.
bool ResolveNumeric(boost::asio::io_context& context, const std::string& host,
                    const std::string& service, Resolution::Results& results) {
  tcp::resolver resolver(context);
  boost::system::error_code error;
  results = resolver.resolve(
      host, service,
      tcp::resolver::numeric_host | tcp::resolver::numeric_service, error);
  // An empty result also counts as a miss, which sends the lookup on to the system resolver.
  return !error && !results.empty();
}

}  // namespace

boost::system::error_code Resolution::Resolve(const std::string& host,
                                              const std::string& service,
                                              const Deadline& deadline,
                                              const std::atomic<bool>& canceled,
                                              Results& results) {
  {
    boost::asio::io_context context;
    if (ResolveNumeric(context, host, service, results)) return {};
  }
  auto outcome = std::make_shared<Outcome>();
  try {
    // The lambda copies host and service, because the thread can outlive this call and its
    // arguments.
    std::thread([outcome, host, service] {
      boost::asio::io_context context;
      tcp::resolver resolver(context);
      boost::system::error_code error;
      Results found = resolver.resolve(
          host, service, tcp::resolver::address_configured, error);
      std::lock_guard<std::mutex> lock(outcome->mutex);
      outcome->error = error;
      outcome->results = std::move(found);
      outcome->finished = true;
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error& failure) {
    // std::thread throws system_error when it cannot start a thread; the code's value is carried
    // over in the generic category.
    return boost::system::error_code(failure.code().value(),
                                     boost::system::generic_category());
  }

  std::unique_lock<std::mutex> lock(outcome->mutex);
  for (;;) {
    if (outcome->finished) {
      results = outcome->results;
      return outcome->error;
    }
    if (canceled.load(std::memory_order_acquire)) {
      return boost::asio::error::operation_aborted;
    }
    const int remaining = deadline.RemainingMilliseconds();
    if (deadline.Bounded() && remaining == 0) {
      return boost::asio::error::timed_out;
    }
    // With 100 ms left the wait is 40 ms; with 25 ms left it is 25 ms. A negative remaining time
    // waits the full slice.
    const int slice = remaining < 0 || remaining > kWakeSliceMilliseconds
                          ? kWakeSliceMilliseconds
                          : remaining;
    // Spurious or timed-out wakes loop back to check finished, canceled and the deadline again.
    outcome->done.wait_for(lock, std::chrono::milliseconds(slice));
  }
}

}  // namespace net
}  // namespace qz
