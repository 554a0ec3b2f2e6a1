// The limit for buffered streams: plain sockets with a write buffer and a
// read-ahead buffer, the least work a program can do for the same bytes.

#include "transports.hpp"

namespace velmor_bench {

template class BufferedStream<Raw::Stream>;

}  // namespace velmor_bench
