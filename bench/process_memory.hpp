// What the idle-memory programs read of their own process, and the
// descriptors they need to hold many connections.

#ifndef VELMOR_BENCH_PROCESS_MEMORY_HPP
#define VELMOR_BENCH_PROCESS_MEMORY_HPP

#include <cstddef>

namespace velmor_bench {

// The heap in use: mallinfo2 over all arenas, mmapped blocks included.
std::size_t HeapInUse();

// The resident set, from /proc/self/statm.
std::size_t ResidentBytes();

// Raises the soft limit of open descriptors to `wanted` (the hard one too,
// which only root may); ends the process when the system refuses.
void AllowDescriptors(std::size_t wanted);

}  // namespace velmor_bench

#endif
