#ifndef VELMOR_BENCH_SERVER_PROCESS_HPP
#define VELMOR_BENCH_SERVER_PROCESS_HPP

// One server of the many-clients benchmark, run as a child process and
// spoken to as server_control.hpp describes. Failures throw
// std::runtime_error.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor_bench {

class ServerProcess {
 public:
  // Starts `program` with `arguments` and waits (at most 10 s) for the
  // port it listens on.
  ServerProcess(const std::string& program,
                const std::vector<std::string>& arguments);
  // Stop() if it has not been called; kills the process if it must.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // The heap the server has in use, as it reports it.
  std::size_t Heap();
  // From /proc/<pid>/status: the threads and the resident set (bytes).
  int Threads() const;
  std::size_t Resident() const;
  // From /proc/<pid>/stat: the processor time it has used, user and
  // system, in seconds (to the clock tick).
  double CpuSeconds() const;

  // Ends the server's input and waits up to `grace` for it to exit; kills
  // it after that. Returns "" for a clean exit (status 0), or what went
  // wrong.
  std::string Stop(std::chrono::milliseconds grace);

 private:
  std::string ReadLine(std::chrono::milliseconds limit);
  std::size_t StatusField(const char* name) const;

  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string pending_;
  std::uint16_t port_ = 0;
};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_SERVER_PROCESS_HPP
