#ifndef VELMOR_SRC_SHARED_IMPL_HPP
#define VELMOR_SRC_SHARED_IMPL_HPP

#include <atomic>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace qz {
namespace net {

// A new implementation for a facade's constructor. What the network
// library throws when the system refuses what an event loop needs (on
// Windows, an I/O completion port) leaves as std::system_error, which a
// program catches without Boost; std::bad_alloc leaves as it is.
template <typename Impl>
Impl* NewImpl() {
  try {
    return new Impl;
  } catch (const boost::system::system_error& failure) {
    throw std::system_error(failure.code().value(), std::system_category(),
                            "velmor: event loop");
  }
}

// Copies of a facade share one implementation object, counted in its
// `owners` member; the last facade to let go deletes it.
template <typename Impl>
Impl* ShareImpl(Impl* impl) noexcept {
  impl->owners.fetch_add(1, std::memory_order_relaxed);
  return impl;
}

template <typename Impl>
void ReleaseImpl(Impl* impl) noexcept {
  if (impl->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl;
}

template <typename Impl>
void ReplaceImpl(Impl*& impl, Impl* other) noexcept {
  Impl* previous = impl;
  impl = ShareImpl(other);
  ReleaseImpl(previous);
}

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_SHARED_IMPL_HPP
