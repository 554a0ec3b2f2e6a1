/*
 * Reports the process's heap in use through glibc's mallinfo2, its resident set from
 * /proc/self/statm, and raises its open-descriptor limit so it can hold many connections.
 */
#include "process_memory.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "transports.hpp"

namespace velmor_bench {

std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  // statm gives sizes in pages: the first field is total size, the second is resident, so e.g.
  // 2500 resident pages of 4096 bytes give 10240000 bytes.
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void AllowDescriptors(std::size_t wanted) {
  const rlim_t limitWanted = static_cast<rlim_t>(wanted);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Only raises the limit, never lowers it.
  if (limit.rlim_cur >= limitWanted) return;
  limit.rlim_cur = limitWanted;
  if (limit.rlim_max < limitWanted) limit.rlim_max = limitWanted;  // root only
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Fail("cannot allow " + std::to_string(wanted) +
         " descriptors (RLIMIT_NOFILE); run with fewer pairs or as root");
  }
}

}  // namespace velmor_bench
