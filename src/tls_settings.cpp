/*
 * Implements the TLS setters of an acceptor or connector. Each setter holds `changing` for its
 * whole run, copies the current Files under `mutex`, edits the copy, and builds a new TlsContext
 * from it through Make without holding `mutex`. Only on success does Keep store both the files and
 * the context. Readers such as Context and ServerNameFor take only `mutex`, so they never wait
 * behind a slow file read, and they see files and context replaced together. SetServerName and
 * SetHandshakeLimit skip `changing`, since they touch neither.
 */
#include "tls_settings.hpp"

#include <exception>
#include <utility>

#include "tls_context.hpp"

namespace qz {
namespace net {

namespace {

// An empty stored path means "not given" and reaches the context makers as null.
const char* OrNull(const std::string& path) {
  return path.empty() ? nullptr : path.c_str();
}

// Every setting failure carries QZSockAsioError with reason Other and a zero value; only the
// message differs.
QZSockError SettingFailure(const char* message) {
  return QZSockError(QZSockAsioError, message, QZSockReason::Other, 0);
}

// A certificate and its key go together: both given, or neither.
QZSockError CheckPair(const char* certificateFile, const char* keyFile) {
  if (certificateFile != nullptr && keyFile == nullptr) {
    return SettingFailure(
        "tls: a certificate file was given without its key file");
  }
  if (certificateFile == nullptr && keyFile != nullptr) {
    return SettingFailure(
        "tls: a key file was given without its certificate file");
  }
  return QZSockOk;
}

}  // namespace

QZSockError TlsSettings::SetServer(const char* certificateFile,
                                   const char* keyFile) {
  // Checked before `changing` is taken, so a lone certificate or key fails at once and the stored
  // setting stays as it was.
  const QZSockError pair = CheckPair(certificateFile, keyFile);
  if (pair != QZSockOk) return pair;
  std::lock_guard<std::mutex> serial(changing);
  Files wanted = Current();
  // CheckPair has ruled out a single null, so this is two nulls. The files are forgotten and the
  // context becomes null, while the client authority stays for a later SetServer.
  if (certificateFile == nullptr) {
    wanted.certificate.clear();
    wanted.key.clear();
    Keep(wanted, nullptr);
    return QZSockOk;
  }
  wanted.certificate = certificateFile;
  wanted.key = keyFile;
  std::shared_ptr<const TlsContext> made;
  // The new pair is read together with any remembered authority. On failure nothing is kept, and
  // handshakes go on with the previous context.
  const QZSockError result = Make(wanted, /*server=*/true, made);
  if (result == QZSockOk) Keep(wanted, std::move(made));
  return result;
}

QZSockError TlsSettings::SetClientAuthority(const char* authorityFile) {
  if (authorityFile != nullptr) {
    // A path that cannot be read returns before the lock, so it does not queue behind other
    // setters.
    const QZSockError readable = TlsContext::CheckAuthorityFile(authorityFile);
    if (readable != QZSockOk) return readable;
  }
  std::lock_guard<std::mutex> serial(changing);
  Files wanted = Current();
  wanted.authority = authorityFile == nullptr ? "" : authorityFile;
  std::shared_ptr<const TlsContext> made;
  // With TLS on, the acceptor's context changes now; otherwise the next
  // SetTls picks the authority up.
  if (!wanted.certificate.empty()) {
    const QZSockError result = Make(wanted, /*server=*/true, made);
    if (result != QZSockOk) return result;
  }
  // With TLS off, `made` is still null here, so Keep stores the authority and leaves the context
  // null.
  Keep(wanted, std::move(made));
  return QZSockOk;
}

QZSockError TlsSettings::SetTrust(const char* authorityFile) {
  if (authorityFile != nullptr) {
    const QZSockError readable = TlsContext::CheckAuthorityFile(authorityFile);
    if (readable != QZSockOk) return readable;
  }
  std::lock_guard<std::mutex> serial(changing);
  Files wanted = Current();
  wanted.authority = authorityFile == nullptr ? "" : authorityFile;
  // Null selects the system's store. Any certificate and key already kept stay in `wanted`, so the
  // new client context carries them too.
  wanted.systemTrust = authorityFile == nullptr;
  std::shared_ptr<const TlsContext> made;
  // Unlike the server setters, this always makes a context, which is how SetTrust turns TLS on.
  const QZSockError result = Make(wanted, /*server=*/false, made);
  if (result == QZSockOk) Keep(wanted, std::move(made));
  return result;
}

QZSockError TlsSettings::SetClientCertificate(const char* certificateFile,
                                              const char* keyFile) {
  const QZSockError pair = CheckPair(certificateFile, keyFile);
  if (pair != QZSockOk) return pair;
  std::lock_guard<std::mutex> serial(changing);
  Files wanted = Current();
  wanted.certificate = certificateFile == nullptr ? "" : certificateFile;
  wanted.key = keyFile == nullptr ? "" : keyFile;
  // TLS counts as on once SetTrust has run, because that sets either system trust or an authority.
  const bool on = wanted.systemTrust || !wanted.authority.empty();
  std::shared_ptr<const TlsContext> made;
  // Checked now even while TLS is off, so that a wrong file is reported by
  // the call that named it.
  if (on || !wanted.certificate.empty()) {
    const QZSockError result = Make(wanted, /*server=*/false, made);
    if (result != QZSockOk) return result;
  }
  // While TLS is off, a made context only served to check the files and is dropped; the files are
  // still kept for the SetTrust that turns TLS on.
  Keep(wanted, on ? std::move(made) : nullptr);
  return QZSockOk;
}

void TlsSettings::SetServerName(const char* name) {
  std::string chosen = name == nullptr ? "" : name;
  std::lock_guard<std::mutex> lock(mutex);
  serverName = std::move(chosen);
}

void TlsSettings::SetHandshakeLimit(
    std::chrono::milliseconds timeout) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  handshakeLimit = timeout;
}

std::chrono::milliseconds TlsSettings::HandshakeLimit() const noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  // A limit that is not positive falls back to the default, so 0 ms gives 10000 ms.
  return handshakeLimit.count() > 0 ? handshakeLimit : kDefaultHandshakeLimit;
}

// Returns a shared owner, so a handshake keeps its context alive even if a setter replaces it
// meanwhile.
std::shared_ptr<const TlsContext> TlsSettings::Context() const noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  return context;
}

std::string TlsSettings::ServerNameFor(const std::string& host) const {
  std::lock_guard<std::mutex> lock(mutex);
  // An empty stored name means none was set, and the target's own host is used.
  return serverName.empty() ? host : serverName;
}

QZSockError TlsSettings::Make(
    const Files& wanted, bool server,
    std::shared_ptr<const TlsContext>& made) const noexcept {
  if (server) {
    return TlsContext::MakeServer(wanted.certificate.c_str(),
                                  wanted.key.c_str(), OrNull(wanted.authority),
                                  made);
  }
  // Every client file is optional. Under system trust the authority is empty, so MakeClient
  // receives null for it.
  return TlsContext::MakeClient(OrNull(wanted.authority),
                                OrNull(wanted.certificate), OrNull(wanted.key),
                                made);
}

TlsSettings::Files TlsSettings::Current() const {
  std::lock_guard<std::mutex> lock(mutex);
  // A copy, so that a setter can edit it outside `mutex`.
  return files;
}

void TlsSettings::Keep(const Files& wanted,
                       std::shared_ptr<const TlsContext> made) {
  std::shared_ptr<const TlsContext> previous;
  {
    std::lock_guard<std::mutex> lock(mutex);
    files = wanted;
    // The old context goes to `previous`, which lives past the locked block.
    previous.swap(context);
    context = std::move(made);
  }
  // The previous context may be the last reference: it goes unlocked.
}

}  // namespace net
}  // namespace qz
