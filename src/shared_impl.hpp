#ifndef VELMOR_SRC_SHARED_IMPL_HPP
#define VELMOR_SRC_SHARED_IMPL_HPP

#include <atomic>

namespace qz {
namespace net {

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
