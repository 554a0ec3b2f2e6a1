#ifndef VELMOR_SRC_TLS_SETTINGS_HPP
#define VELMOR_SRC_TLS_SETTINGS_HPP

#include <velmor/velmor.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace qz {
namespace net {

class TlsContext;

// What an acceptor or a connector keeps of its TLS setters: the files it
// was given and the context made from them, which every later handshake
// shares. Each setter makes the new context first and keeps the previous
// one when that fails, so a maker never runs with half a setting.
//
// Setters may run on any thread beside the calls that read the context:
// they are serialized among themselves (a context is made outside the
// state's lock, from files that may be slow to read), and a reader sees
// one whole setting.
class TlsSettings {
 public:
  // How long a handshake may take when the program set no socket time-out.
  static constexpr std::chrono::milliseconds kDefaultHandshakeLimit{10000};

  // The acceptor's certificate and key; two nulls turn TLS off.
  QZSockError SetServer(const char* certificateFile, const char* keyFile);
  // The authority that clients' certificates must come from; null: clients
  // are not asked for one. Remembered while TLS is off.
  QZSockError SetClientAuthority(const char* authorityFile);

  // The connector's trust: the authorities in `authorityFile`, or the
  // system's store for null. Turns TLS on.
  QZSockError SetTrust(const char* authorityFile);
  // The connector's own certificate and key; two nulls remove it.
  QZSockError SetClientCertificate(const char* certificateFile,
                                   const char* keyFile);
  // The name a connector sends and checks in place of its target's host;
  // null goes back to the host.
  void SetServerName(const char* name);

  // The socket time-out that the maker gives its sockets also bounds their
  // handshakes; zero: kDefaultHandshakeLimit.
  void SetHandshakeLimit(std::chrono::milliseconds timeout) noexcept;
  std::chrono::milliseconds HandshakeLimit() const noexcept;

  // The context of later handshakes; null while TLS is off.
  std::shared_ptr<const TlsContext> Context() const noexcept;
  // The name to send and check for a connect to `host`.
  std::string ServerNameFor(const std::string& host) const;

 private:
  struct Files {
    std::string certificate;
    std::string key;
    std::string authority;
    bool systemTrust = false;  // a connector trusting the system's store
  };

  // Makes the context for `files` as this side needs it.
  QZSockError Make(const Files& files, bool server,
                   std::shared_ptr<const TlsContext>& made) const noexcept;
  Files Current() const;
  void Keep(const Files& files, std::shared_ptr<const TlsContext> made);

  // Held for the whole of a setter, so that two of them never interleave.
  std::mutex changing;
  mutable std::mutex mutex;
  Files files;
  std::shared_ptr<const TlsContext> context;
  std::string serverName;
  std::chrono::milliseconds handshakeLimit{0};
};

}  // namespace net
}  // namespace qz

#endif  // VELMOR_SRC_TLS_SETTINGS_HPP
