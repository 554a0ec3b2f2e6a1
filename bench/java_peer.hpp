#ifndef VELMOR_BENCH_JAVA_PEER_HPP
#define VELMOR_BENCH_JAVA_PEER_HPP

// Java's buffered data streams as a transport: one JVM running
// bench/java/VelmorJavaBench, driven through its standard input and output.
// The JVM stays up for the whole run, so its compiler warms up once, as the
// C++ transports do in the warm-up pass.

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

namespace velmor_bench {

class JavaPeer {
 public:
  // Starts `java -cp classDir VelmorJavaBench` (java from $JAVA, else from
  // PATH). Returns null, and says why in `whyNot`, when it cannot start.
  static std::unique_ptr<JavaPeer> Start(const std::string& classDir,
                                         std::string* whyNot);
  JavaPeer(const JavaPeer&) = delete;
  JavaPeer& operator=(const JavaPeer&) = delete;
  // Ends the JVM: closes its input and waits for it.
  ~JavaPeer();

  // Runs one workload, "message 10000" for instance, and returns its
  // figure; a failure on the Java side ends the process (Fail).
  double Run(const std::string& command);

 private:
  JavaPeer(pid_t pid, std::FILE* commands, std::FILE* answers)
      : pid_(pid), commands_(commands), answers_(answers) {}

  pid_t pid_;
  std::FILE* commands_;
  std::FILE* answers_;
};

}  // namespace velmor_bench

#endif  // VELMOR_BENCH_JAVA_PEER_HPP
