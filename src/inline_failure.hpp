#ifndef VELMOR_SRC_INLINE_FAILURE_HPP
#define VELMOR_SRC_INLINE_FAILURE_HPP

#include <velmor/velmor.hpp>

#include "event_loop.hpp"

namespace qz {
namespace net {

// A callback-form call after OnDestroy (or an acceptor's Close): `callback`
// is called at once with a null pointer and "Operation canceled". A callback
// that re-arms on every failure would then recurse without end, so a call made
// from inside a callback of the same object (on its loop thread, or inside such
// an immediate failure) ends the chain instead: the callback is released
// without being called.
void ReportAfterDestroy(const void* owner, const EventLoop& loop,
                        const SocketCallback& callback) noexcept;

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_INLINE_FAILURE_HPP
