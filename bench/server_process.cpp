/*
 * Runs a benchmark server as a child through posix_spawn, with one pipe into its standard input
 * and one from its standard output, and speaks the line protocol of server_control.hpp over them.
 * ReadLine buffers output in pending_ and serves both the constructor's wait for "port N" and
 * Heap's answer. Threads, Resident and CpuSeconds read /proc for pid_. Stop reaps the child and
 * sets pid_ to -1, so later calls and the destructor skip it.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmor_bench {

namespace {

[[noreturn]] void Throw(const std::string& what) {
  throw std::runtime_error(what);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("killed by ") + strsignal(WTERMSIG(status));
  }
  return "stopped";
}

}  // namespace

ServerProcess::ServerProcess(const std::string& program,
                             const std::vector<std::string>& arguments) {
  int input[2];
  int output[2];
  // Close-on-exec keeps every pipe end out of the child except the two that dup2 places on its
  // stdin and stdout.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    Throw(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : arguments) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Had the parent kept output[1], reads on fromServer_ would never see end of file once the child
  // exits.
  close(input[0]);
  close(output[1]);
  toServer_ = input[1];
  fromServer_ = output[0];
  // posix_spawn returns its error number rather than setting errno, hence strerror(spawned).
  if (spawned != 0) {
    pid_ = -1;
    Throw("cannot start " + program + ": " + std::strerror(spawned));
  }
  const std::string line = ReadLine(std::chrono::seconds(10));
  if (line.rfind("port ", 0) != 0) {
    // A throwing constructor gets no destructor call, so the child is stopped and reaped here.
    Throw(program + " did not report its port (" +
          Stop(std::chrono::seconds(1)) + ")");
  }
  // "port 40123" gives 40123 from the text after the five-character prefix.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(std::chrono::seconds(5));
  if (toServer_ >= 0) close(toServer_);
  if (fromServer_ >= 0) close(fromServer_);
}

std::string ServerProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // An empty result stands for timeout or end of file; callers reject it because it lacks the
    // expected prefix.
    if (left.count() <= 0) return "";
    pollfd wait{fromServer_, POLLIN, 0};
    // A poll timeout or interruption loops back, recomputing the time left until the deadline ends
    // the wait.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(fromServer_, chunk, sizeof chunk);
    if (got <= 0) return "";
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::size_t ServerProcess::Heap() {
  if (write(toServer_, "heap\n", 5) != 5) Throw("the server's input is closed");
  const std::string line = ReadLine(std::chrono::seconds(30));
  if (line.rfind("heap ", 0) != 0) Throw("the server did not report its heap");
  return std::stoull(line.substr(5));
}

std::size_t ServerProcess::StatusField(const char* name) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  std::size_t value = 0;
  // Lines read "Key:\tvalue [kB]": the first word is compared with the name, colon included, and
  // the rest of an unmatched line is skipped.
  while (status >> key) {
    if (key == name) {
      status >> value;
      return value;
    }
    status.ignore(1 << 20, '\n');
  }
  Throw(std::string("no ") + name + " in /proc/<pid>/status");
}

int ServerProcess::Threads() const {
  return static_cast<int>(StatusField("Threads:"));
}

std::size_t ServerProcess::Resident() const {
  // "VmRSS: 10240 kB" gives 10485760 bytes.
  return StatusField("VmRSS:") * 1024;  // given in kB
}

double ServerProcess::CpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command may hold spaces; the fields after it are plain numbers.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  for (int i = 3; i <= 13; ++i) fields >> field;  // state ... cmajflt
  fields >> user >> system;
  if (!fields) Throw("no processor times in /proc/<pid>/stat");
  return static_cast<double>(user + system) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return "";
  // Closing the command pipe ends the server's input, which its ControlInput takes as the signal
  // to exit.
  close(toServer_);
  toServer_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  pid_t done = 0;
  // Polls every 10 ms without blocking until the child has exited or the grace period is over.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stays empty only for a child reaped with exit status 0.
  std::string outcome;
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    outcome = "did not stop within " + std::to_string(grace.count()) +
              " ms and was killed";
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    outcome = ExitText(status);
  }
  pid_ = -1;
  return outcome;
}

}  // namespace velmor_bench
