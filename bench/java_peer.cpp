/*
 * Runs a JVM child whose standard input and output are pipes to this process, and trades one line
 * per workload with it. Start builds both pipes and spawns the child. Run writes a command and
 * reads back one answer, which must begin with "ok " and a number. The destructor closes both
 * streams before it waits, so the child reads end of input and can exit; otherwise waitpid would
 * block.
 */
#include "java_peer.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transports.hpp"

extern char** environ;

namespace velmor_bench {

std::unique_ptr<JavaPeer> JavaPeer::Start(const std::string& classDir,
                                          std::string* whyNot) {
  int toJava[2];
  int fromJava[2];
  if (pipe(toJava) != 0 || pipe(fromJava) != 0) {
    *whyNot = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toJava[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromJava[1], STDOUT_FILENO);
  // The child closes the parent's ends. If it kept its own copy of the command pipe's write end,
  // it would never see end of input.
  posix_spawn_file_actions_addclose(&actions, toJava[1]);
  posix_spawn_file_actions_addclose(&actions, fromJava[0]);

  const char* java = std::getenv("JAVA");
  // An empty $JAVA counts as unset.
  std::string program = java && *java ? java : "java";
  std::vector<std::string> args = {program, "-cp", classDir, "VelmorJavaBench"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr,
                                   argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so fgets in Run sees end of file if the JVM exits.
  close(toJava[0]);
  close(fromJava[1]);
  if (spawned != 0) {
    close(toJava[1]);
    close(fromJava[0]);
    *whyNot = program + ": " + std::strerror(spawned);
    return nullptr;
  }
  return std::unique_ptr<JavaPeer>(
      new JavaPeer(pid, fdopen(toJava[1], "w"), fdopen(fromJava[0], "r")));
}

JavaPeer::~JavaPeer() {
  std::fclose(commands_);
  std::fclose(answers_);
  int status = 0;
  waitpid(pid_, &status, 0);
}

double JavaPeer::Run(const std::string& command) {
  std::fprintf(commands_, "%s\n", command.c_str());
  // A pipe stream is fully buffered, so without the flush the JVM would never see the command.
  std::fflush(commands_);
  char line[512];
  if (!std::fgets(line, sizeof line, answers_)) {
    Fail("java: no answer to \"" + command + "\" (did the JVM start?)");
  }
  if (std::strncmp(line, "ok ", 3) != 0) {
    Fail("java: " + command + ": " + line);
  }
  // For example, "ok 12.5\n" gives 12.5.
  return std::strtod(line + 3, nullptr);
}

}  // namespace velmor_bench
