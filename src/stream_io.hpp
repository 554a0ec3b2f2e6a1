#ifndef VELMOR_SRC_STREAM_IO_HPP
#define VELMOR_SRC_STREAM_IO_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/system/error_code.hpp>

#include "deadline.hpp"
#include "readiness.hpp"

namespace qz {
namespace net {

// The system calls of a connected stream, one place for each platform.
// Asio's synchronous operations cannot take a deadline or be woken, so the
// socket makes these calls on its descriptor itself.
//
// On Linux the descriptor stays in blocking mode: without a deadline a call
// simply blocks (another thread's shutdown() wakes it), and with one it
// waits in WaitReady and then moves what is there without blocking. On
// Windows the descriptor is non-blocking and every wait is WaitReady's.

// Puts a freshly connected descriptor in the mode described above.
void PrepareStream(StreamHandle handle, boost::system::error_code& error);

// Gives the descriptor the socket's time-out as its own receive and send
// time-outs (zero: none), so that the first system call of a bounded call
// can block in the system instead of polling first; a no-op where the
// descriptor never blocks.
void SetSystemTimeout(StreamHandle handle, std::chrono::milliseconds timeout,
                      boost::system::error_code& error);

// Wakes every receive blocked in the system on `handle` and lets later
// ones end at once, while sends still go out. Only Linux blocks in the
// system; on Windows, where every wait is WaitReady's and watches the
// cancel flag, it does nothing (a receive side shut there resets the
// connection as soon as a byte arrives, which would lose what is still to
// be sent).
void StopReceiving(StreamHandle handle);

// Sends the end of the stream after what is queued (a FIN), while receives
// still go on: the orderly first half of a close.
void StopSending(StreamHandle handle);

// Resets the connection at once, what is queued included, and leaves the
// descriptor open (unconnected on Linux; on Windows the reset comes with
// the peer's next bytes): for a peer that no orderly end would reach.
void AbortStream(StreamHandle handle);

enum class Waiting { Allowed, Never };

// One receive call: whatever has arrived, at least one byte and at most
// `size` (capped per system call). End of stream is asio's eof; with
// Waiting::Never an empty stream gives would_block.
std::size_t ReceiveSome(StreamHandle handle, void* into, std::size_t size,
                        Waiting waiting, const Deadline& deadline,
                        const std::atomic<bool>& canceled,
                        boost::system::error_code& error);

// Consecutive pieces of one send.
struct Piece {
  const void* data;
  std::uint64_t size;
};

// Sends every byte of the pieces, in order, with as few system calls as the
// system allows (one for everything below the per-call cap). Returns the
// bytes sent, all of them unless `error` is set.
std::uint64_t SendAll(StreamHandle handle, const Piece* pieces, int count,
                      const Deadline& deadline,
                      const std::atomic<bool>& canceled,
                      boost::system::error_code& error);

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_STREAM_IO_HPP
