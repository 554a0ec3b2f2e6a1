// TLS peers that velmor did not write (openssl s_server and s_client,
// Python's ssl module, Java's SSLSocket), started on request by
// tests/tls_peer_driver.py, which runs the test program (natively, or under
// Wine for the Windows build) with VELMOR_TLS_PEERS naming its control
// port. ctest runs every program that includes this header that way.
//
// Also the values exchange that the Python and Java peers speak: an asker
// sends an int32 count and tagged values, the answerer sends each one back
// transformed (see tests/tls_python_peer.py).
#ifndef VELMOR_TESTS_TLS_PEERS_HPP
#define VELMOR_TESTS_TLS_PEERS_HPP

#include <velmor/velmor.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace velmor_test {

// Whether the driver runs this program.
bool TlsPeersAvailable();

#define VELMOR_SKIP_WITHOUT_TLS_PEERS()                              \
  do {                                                               \
    if (!::velmor_test::TlsPeersAvailable()) {                       \
      GTEST_SKIP() << "needs tests/tls_peer_driver.py to start its " \
                      "peers (ctest runs the program through it)";   \
    }                                                                \
  } while (false)

struct PeerOutcome {
  bool ended = false;  // false: still running when the wait gave up
  int status = -1;     // the exit status
  std::string output;  // what it printed (stdout and stderr)
};

// One peer process, stopped (killed if still running) when this goes.
class TlsPeer {
 public:
  // `request`: "openssl-server cert=server", "python role=client mode=values
  // port=4433"... (see tests/tls_peer_driver.py). A refusal fails the test;
  // started() is then false.
  explicit TlsPeer(const std::string& request);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool started() const { return !id_.empty(); }
  // The port a server peer listens on (on 127.0.0.1 unless asked otherwise).
  std::uint16_t port() const { return port_; }
  // Waits up to `bound` for the peer to end.
  PeerOutcome Finish(std::chrono::seconds bound = std::chrono::seconds(30));
  // What it printed so far, for failure messages.
  std::string Output() const;

 private:
  std::string id_;
  std::uint16_t port_ = 0;
};

// The values exchange, velmor's side. AskValues writes its table, then checks
// each answer (failing the test on a mismatch); AnswerValues reads what a
// peer asks and answers it. Both stop at the first failed call and return it.
qz::net::QZSockError AskValues(qz::net::VELMORSocket& socket);
qz::net::QZSockError AnswerValues(qz::net::VELMORSocket& socket);

// A result that failed for `reason` with a message containing `words` (the
// TLS library's own words).
testing::AssertionResult FailedWith(const qz::net::QZSockError& result,
                                    qz::net::QZSockReason reason,
                                    const std::string& words = "");

}  // namespace velmor_test

#endif  // VELMOR_TESTS_TLS_PEERS_HPP
