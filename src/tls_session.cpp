#include "tls_session.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "tls_error.hpp"
#include "transfer_cap.hpp"

namespace qz {
namespace net {

namespace {

// Received bytes wait here for OpenSSL: room for a few records, so that one
// system call brings several in a bulk transfer.
constexpr std::size_t kInboxSize = 64 * 1024;
// Outside a bulk transfer, a receive lands on the stack first, with room
// for the largest record: a small message then needs no heap block at all,
// and only what OpenSSL leaves of it moves to the inbox.
constexpr std::size_t kLandingSize = 17 * 1024;
// The most plaintext one SSL_write takes (four records): memory stays
// bounded however large the transfer.
constexpr std::uint64_t kMaxChunk = 64 * 1024;
// Pieces smaller than a record are gathered into one, so that a string's
// length and text make one record rather than two.
constexpr std::size_t kRecordPlain = 16 * 1024;
// The most output that reading may leave unsent (answers to the peer's key
// updates, alerts) beyond what a writer holds: a peer that asks for answers
// and never reads them ends its session instead of growing its memory.
constexpr std::size_t kMostUnsentAnswers = 256 * 1024;
// Output buffers larger than this are given back once a send has emptied
// them, so that idle connections hold little.
constexpr std::size_t kKeptOutput = 4 * 1024;
// What a record adds to its plaintext, at most, with TLS 1.2's and 1.3's
// ciphers (header, explicit nonce or inner type, tag); room reserved ahead
// of an encryption, so that the output never grows record by record.
constexpr std::size_t kRecordOverhead = 64;

const std::atomic<bool> kNeverCanceled{false};

// The read side, held by Receive for the whole call; a writer borrows it
// only when it is free (LearnWhyReset), briefly and without waiting.
class ReadSide {
 public:
  explicit ReadSide(std::atomic<bool>& taken) noexcept : taken(taken) {
    while (taken.exchange(true, std::memory_order_acquire)) {
      std::this_thread::yield();
    }
  }
  ~ReadSide() { taken.store(false, std::memory_order_release); }
  ReadSide(const ReadSide&) = delete;
  ReadSide& operator=(const ReadSide&) = delete;

 private:
  std::atomic<bool>& taken;
};

bool ResetByPeer(const boost::system::error_code& error) {
  return error == boost::asio::error::connection_reset ||
         error == boost::asio::error::broken_pipe ||
         error == boost::asio::error::connection_aborted;
}

// The thread's error queue is emptied around each OpenSSL call, so that
// one session's failure never shows on another's call. It is almost
// always empty already: looking costs far less than emptying it.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

TlsSession* SessionOf(BIO* bio) {
  return static_cast<TlsSession*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, std::size_t size,
             std::size_t* written) {
  BIO_clear_retry_flags(bio);
  if (!SessionOf(bio)->PutOutput(data, size)) return 0;
  *written = size;
  return 1;
}

int BioRead(BIO* bio, char* into, std::size_t size, std::size_t* taken) {
  BIO_clear_retry_flags(bio);
  if (SessionOf(bio)->TakeInput(into, size, *taken)) return 1;
  // Nothing received yet: OpenSSL reports that it wants to read, and the
  // session decides whether the stream has ended.
  BIO_set_retry_read(bio);
  return 0;
}

long BioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO*) { return 1; }

const BIO_METHOD* SessionBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmor");
    if (made == nullptr) return made;
    BIO_meth_set_write_ex(made, BioWrite);
    BIO_meth_set_read_ex(made, BioRead);
    BIO_meth_set_ctrl(made, BioControl);
    BIO_meth_set_create(made, BioCreate);
    BIO_meth_set_destroy(made, BioDestroy);
    return made;
  }();
  return method;
}

boost::system::error_code QueuedError() {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (queued == 0) return boost::asio::error::no_memory;
  return boost::system::error_code(static_cast<int>(queued),
                                   boost::asio::error::get_ssl_category());
}

boost::system::error_code LockFailure(const std::atomic<bool>& canceled) {
  return canceled.load() ? boost::asio::error::operation_aborted
                         : boost::asio::error::timed_out;
}

std::string CommonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::string();
  ASN1_STRING* data =
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, data);
  if (length < 0) return std::string();
  std::string name(reinterpret_cast<const char*>(text),
                   static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return name;
}

// The DNS names and addresses a certificate is for, or its common name.
std::string NamesOf(X509* certificate) {
  std::string names;
  auto* entries = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(entries); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
    std::string name;
    if (entry->type == GEN_DNS) {
      const ASN1_STRING* text = entry->d.dNSName;
      name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                  static_cast<std::size_t>(ASN1_STRING_length(text)));
    } else if (entry->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* bytes = entry->d.iPAddress;
      const unsigned char* data = ASN1_STRING_get0_data(bytes);
      boost::system::error_code unknown;
      if (ASN1_STRING_length(bytes) == 4) {
        boost::asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), data, 4);
        name = boost::asio::ip::address_v4(v4).to_string(unknown);
      } else if (ASN1_STRING_length(bytes) == 16) {
        boost::asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), data, 16);
        name = boost::asio::ip::address_v6(v6).to_string(unknown);
      }
    }
    if (name.empty()) continue;
    names += (names.empty() ? "" : ", ") + name;
  }
  GENERAL_NAMES_free(entries);
  return names.empty() ? CommonName(certificate) : names;
}

}  // namespace

TlsSession::TlsSession(std::shared_ptr<const TlsContext> owner,
                       SSL* native) noexcept
    : context(std::move(owner)), ssl(native) {}

TlsSession::~TlsSession() { SSL_free(ssl); }

std::unique_ptr<TlsSession> TlsSession::Make(
    std::shared_ptr<const TlsContext> context,
    boost::system::error_code& error) {
  ERR_clear_error();
  const BIO_METHOD* method = SessionBioMethod();
  SSL* native = method ? SSL_new(context->Native()) : nullptr;
  if (native == nullptr) {
    error = QueuedError();
    return nullptr;
  }
  std::unique_ptr<TlsSession> session;
  try {
    session = std::make_unique<TlsSession>(std::move(context), native);
  } catch (const std::bad_alloc&) {
    SSL_free(native);
    error = boost::asio::error::no_memory;
    return nullptr;
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    error = QueuedError();
    return nullptr;
  }
  BIO_set_data(bio, session.get());
  SSL_set_bio(native, bio, bio);
  return session;
}

// ---------------------------------------------------------------- the BIO

bool TlsSession::TakeInput(char* into, std::size_t size,
                           std::size_t& taken) noexcept {
  const std::size_t waiting = inboxEnd - inboxRead;
  if (waiting == 0) return false;
  taken = std::min(size, waiting);
  std::memcpy(into, inboxData + inboxRead, taken);
  inboxRead += taken;
  return true;
}

bool TlsSession::PutOutput(const char* data, std::size_t size) noexcept {
  try {
    outbox.append(data, size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  outboxFilled.store(true, std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------- handshake

TlsSession::Turn TlsSession::Advance(boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(cpu);
  ClearErrors();
  const int result = SSL_do_handshake(ssl);
  if (result == 1) return Turn::Finished;
  if (SSL_get_error(ssl, result) == SSL_ERROR_WANT_READ && !streamEnded) {
    ClearErrors();
    return Turn::NeedsInput;
  }
  error = TlsCallError(ssl, result);
  // The peer hung up in the middle: the handshake, like a record, was cut.
  if (error == boost::asio::error::eof) {
    error = boost::asio::ssl::error::stream_truncated;
  }
  return Turn::Failed;
}

std::string TlsSession::Explain(const boost::system::error_code& error) const {
  if (error.category() != TlsVerifyCategory()) return std::string();
  std::lock_guard<std::mutex> lock(cpu);
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* leaf = sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  switch (error.value()) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const X509_VERIFY_PARAM* expected = SSL_get0_param(ssl);
      const char* host = X509_VERIFY_PARAM_get0_host(
          const_cast<X509_VERIFY_PARAM*>(expected), 0);
      char* address = X509_VERIFY_PARAM_get1_ip_asc(
          const_cast<X509_VERIFY_PARAM*>(expected));
      std::string wanted = host != nullptr      ? host
                           : address != nullptr ? address
                                                : "";
      OPENSSL_free(address);
      if (leaf == nullptr) return std::string();
      return "certificate is for " + NamesOf(leaf) + ", not " + wanted;
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: {
      const std::string& file = context->AuthorityFile();
      return file.empty()
                 ? "not signed by an authority in the system's trust store"
                 : "not signed by a certificate in " + file;
    }
    default:
      return std::string();
  }
}

void TlsSession::Finish() {
  std::lock_guard<std::mutex> lock(cpu);
  X509* peer = SSL_get_peer_certificate(ssl);
  if (peer != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
    peerName = CommonName(peer);
  }
  X509_free(peer);
  version = SSL_get_version(ssl);
  const char* suite = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
  cipher = suite != nullptr ? suite : "";
  ERR_clear_error();
  ReleaseIdleInbox();
}

// ---------------------------------------------------------------- receiving

bool TlsSession::HoldsInput() const noexcept {
  std::lock_guard<std::mutex> lock(cpu);
  return inboxRead < inboxEnd || SSL_pending(ssl) > 0;
}

// A receive that filled the whole inbox says more is on its way: the buffer
// stays for the next one. Otherwise an empty inbox is given back.
void TlsSession::ReleaseIdleInbox() noexcept {
  if (inboxRead != inboxEnd || inboxFilledUp) return;
  inbox.reset();
  inboxData = nullptr;
  inboxRead = inboxEnd = 0;
}

void TlsSession::Fill(StreamHandle handle, Waiting waiting,
                      const Deadline& deadline,
                      const std::atomic<bool>& canceled,
                      boost::system::error_code& error) {
  char* space = nullptr;
  std::size_t room = 0;
  {
    std::lock_guard<std::mutex> lock(cpu);
    if (inboxRead == inboxEnd) inboxRead = inboxEnd = 0;
    if (!inbox) {
      inbox.reset(new (std::nothrow) char[kInboxSize]);
      if (!inbox) {
        error = boost::asio::error::no_memory;
        return;
      }
      inboxData = inbox.get();
    }
    space = inbox.get() + inboxEnd;
    room = kInboxSize - inboxEnd;
  }
  if (room == 0) return;  // OpenSSL has enough to go on
  const std::size_t received =
      ReceiveSome(handle, space, room, waiting, deadline, canceled, error);
  if (error == boost::asio::error::eof) {
    streamEnded = true;
    error.clear();
    return;
  }
  if (error) return;
  inboxFilledUp = received == room;
  std::lock_guard<std::mutex> lock(cpu);
  inboxEnd += received;
}

std::size_t TlsSession::ReadPlain(char* into, std::size_t size, int& failure) {
  ClearErrors();
  std::size_t total = 0;
  std::size_t got = 0;
  const int result = SSL_read_ex(ssl, into, size, &got);
  if (result != 1) {
    failure = result;
    return 0;
  }
  total = got;
  // More that needs no waiting goes out in the same call.
  while (total < size && (SSL_pending(ssl) > 0 || inboxRead < inboxEnd)) {
    if (SSL_read_ex(ssl, into + total, size - total, &got) != 1) {
      ClearErrors();  // told by the next call
      break;
    }
    total += got;
  }
  failure = 1;
  return total;
}

std::size_t TlsSession::Receive(StreamHandle handle, void* into,
                                std::size_t size, Waiting waiting,
                                const Deadline& deadline,
                                const std::atomic<bool>& canceled,
                                boost::system::error_code& error) {
  ReadSide side(receiving);
  const std::size_t taken =
      ReceiveHeld(handle, into, size, waiting, deadline, canceled, error);
  // A peer that asked for more answers than it reads is not reading: only
  // a reset reaches it, and ends its writes.
  if (overrun.exchange(false)) AbortStream(handle);
  return taken;
}

std::size_t TlsSession::ReceiveHeld(StreamHandle handle, void* into,
                                    std::size_t size, Waiting waiting,
                                    const Deadline& deadline,
                                    const std::atomic<bool>& canceled,
                                    boost::system::error_code& error) {
  size = CapPerSystemCall(size);
  char* plain = static_cast<char*>(into);
  for (;;) {
    std::size_t taken = 0;
    {
      std::lock_guard<std::mutex> lock(cpu);
      taken = Decrypt(plain, size, error);
    }
    // What OpenSSL wrote while reading goes out with the writer's records.
    if (outboxFilled.load(std::memory_order_acquire)) {
      PushOutput(handle, Deadline::Expired(), canceled, false);
    }
    if (taken > 0 || error) return taken;
    if (inbox || inboxFilledUp) {
      Fill(handle, waiting, deadline, canceled, error);
    } else {
      taken = Land(handle, plain, size, waiting, deadline, canceled, error);
      if (outboxFilled.load(std::memory_order_acquire)) {
        PushOutput(handle, Deadline::Expired(), canceled, false);
      }
      if (taken > 0) return taken;
    }
    if (error) {
      std::lock_guard<std::mutex> lock(cpu);
      ReleaseIdleInbox();
      return 0;
    }
  }
}

std::size_t TlsSession::Decrypt(char* into, std::size_t size,
                                boost::system::error_code& error) {
  if (broken) {
    error = broken;
    return 0;
  }
  int failure = 1;
  const std::size_t before = outbox.size();
  const std::size_t taken = ReadPlain(into, size, failure);
  if (outbox.size() > before &&
      outbox.size() + sendingUnsent.load(std::memory_order_relaxed) >
          kMostUnsentAnswers + kMaxChunk + kRecordPlain) {
    // Bytes already decrypted still go out; every later call fails.
    broken = UnreadAnswersError();
    overrun.store(true);
    std::string().swap(outbox);
    outboxFilled.store(false, std::memory_order_release);
    if (taken == 0) error = broken;
    ReleaseIdleInbox();
    return taken;
  }
  if (failure != 1) {
    if (SSL_get_error(ssl, failure) == SSL_ERROR_WANT_READ) {
      ClearErrors();
      if (streamEnded) error = boost::asio::ssl::error::stream_truncated;
    } else {
      error = TlsCallError(ssl, failure);
      // The session is over: every later call says why, not what OpenSSL
      // makes of a call on a failed session.
      if (error != boost::asio::error::eof) broken = error;
    }
  }
  if (taken > 0 || error) ReleaseIdleInbox();
  return taken;
}

// One receive onto the stack, decrypted at once; what OpenSSL does not take
// of it moves to the inbox before the stack buffer goes.
std::size_t TlsSession::Land(StreamHandle handle, char* into, std::size_t size,
                             Waiting waiting, const Deadline& deadline,
                             const std::atomic<bool>& canceled,
                             boost::system::error_code& error) {
  char landing[kLandingSize];
  const std::size_t received = ReceiveSome(handle, landing, sizeof landing,
                                           waiting, deadline, canceled, error);
  if (error == boost::asio::error::eof) {
    streamEnded = true;
    error.clear();
    return 0;
  }
  if (error) return 0;
  inboxFilledUp = received == sizeof landing;
  std::lock_guard<std::mutex> lock(cpu);
  inboxData = landing;
  inboxRead = 0;
  inboxEnd = received;
  std::size_t taken = Decrypt(into, size, error);
  const std::size_t left = inboxEnd - inboxRead;
  if (left == 0) {
    inboxData = nullptr;
    inboxRead = inboxEnd = 0;
    return taken;
  }
  inbox.reset(new (std::nothrow) char[kInboxSize]);
  if (!inbox) {
    inboxData = nullptr;
    inboxRead = inboxEnd = 0;
    if (taken == 0) error = boost::asio::error::no_memory;
    return taken;
  }
  std::memcpy(inbox.get(), landing + inboxRead, left);
  inboxData = inbox.get();
  inboxRead = 0;
  inboxEnd = left;
  return taken;
}

// ---------------------------------------------------------------- sending

boost::system::error_code TlsSession::SendHeld(
    StreamHandle handle, const Deadline& deadline,
    const std::atomic<bool>& canceled) {
  for (;;) {
    if (outboxFilled.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(cpu);
      if (sendingDone == sending.size()) {
        sending.clear();
        sendingDone = 0;
        sending.swap(outbox);
      } else {
        try {
          sending.append(outbox);
        } catch (const std::bad_alloc&) {
          return boost::asio::error::no_memory;
        }
        outbox.clear();
      }
      outboxFilled.store(false, std::memory_order_release);
    }
    if (sendingDone == sending.size()) {
      sending.clear();
      sendingDone = 0;
      sendingUnsent.store(0, std::memory_order_relaxed);
      sendingLeft.store(false, std::memory_order_release);
      return {};
    }
    sendingLeft.store(true, std::memory_order_release);
    const Piece rest{sending.data() + sendingDone,
                     sending.size() - sendingDone};
    boost::system::error_code error;
    sendingDone += static_cast<std::size_t>(
        SendAll(handle, &rest, 1, deadline, canceled, error));
    sendingUnsent.store(sending.size() - sendingDone,
                        std::memory_order_relaxed);
    if (error) return error;
  }
}

// Whatever OpenSSL wrote after the holder's last look at the outbox (the
// receiving thread found the lock taken) goes now, without waiting.
void TlsSession::LetGoOfSending(StreamHandle handle,
                                const std::atomic<bool>& canceled) {
  if (sending.empty() && sending.capacity() > kKeptOutput) {
    std::string().swap(sending);
  }
  {
    std::lock_guard<std::mutex> lock(cpu);
    if (outbox.empty() && outbox.capacity() > kKeptOutput) {
      std::string().swap(outbox);
    }
  }
  sendLock.unlock();
  // Pairs with the receiving thread's fence between filling the outbox and
  // trying the lock: one of the two sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (outboxFilled.load(std::memory_order_acquire) && sendLock.try_lock()) {
    const boost::system::error_code error =
        SendHeld(handle, Deadline::Expired(), canceled);
    sendLock.unlock();
    if (error) return;
  }
}

boost::system::error_code TlsSession::PushOutput(
    StreamHandle handle, const Deadline& deadline,
    const std::atomic<bool>& canceled, bool wait) {
  // Pairs with LetGoOfSending's fence: either this try sees the lock free
  // or the holder sees the outbox filled.
  if (!wait) std::atomic_thread_fence(std::memory_order_seq_cst);
  if (wait ? !sendLock.LockBefore(deadline, canceled) : !sendLock.try_lock()) {
    return wait ? LockFailure(canceled) : boost::system::error_code();
  }
  const boost::system::error_code error = SendHeld(handle, deadline, canceled);
  LetGoOfSending(handle, canceled);
  return error;
}

boost::system::error_code TlsSession::Encrypt(const Piece* pieces, int count,
                                              std::uint64_t offset,
                                              std::uint64_t& length) {
  // Find the piece at `offset`.
  int index = 0;
  while (index < count && offset >= pieces[index].size) {
    offset -= pieces[index].size;
    ++index;
  }
  const char* start = static_cast<const char*>(pieces[index].data) + offset;
  const std::uint64_t left = pieces[index].size - offset;
  char staging[kRecordPlain];
  const char* plain = start;
  if (left >= kRecordPlain || index == count - 1) {
    length = std::min(left, kMaxChunk);
  } else {
    // Small pieces share one record.
    length = 0;
    for (; index < count && length < kRecordPlain; ++index, offset = 0) {
      const std::uint64_t take = std::min<std::uint64_t>(
          pieces[index].size - offset, kRecordPlain - length);
      std::memcpy(staging + length,
                  static_cast<const char*>(pieces[index].data) + offset,
                  static_cast<std::size_t>(take));
      length += take;
    }
    plain = staging;
  }
  std::lock_guard<std::mutex> lock(cpu);
  try {
    const std::size_t records =
        static_cast<std::size_t>(length) / kRecordPlain + 1;
    outbox.reserve(outbox.size() + static_cast<std::size_t>(length) +
                   records * kRecordOverhead);
  } catch (const std::bad_alloc&) {
    length = 0;
    return boost::asio::error::no_memory;
  }
  if (broken) {
    length = 0;
    return broken;
  }
  ClearErrors();
  std::size_t written = 0;
  const int result =
      SSL_write_ex(ssl, plain, static_cast<std::size_t>(length), &written);
  if (result == 1) return {};
  length = 0;
  broken = TlsCallError(ssl, result);
  return broken;
}

std::uint64_t TlsSession::Send(StreamHandle handle, const Piece* pieces,
                               int count, const Deadline& deadline,
                               const std::atomic<bool>& canceled,
                               boost::system::error_code& error) {
  std::uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].size;
  if (!sendLock.LockBefore(deadline, canceled)) {
    error = LockFailure(canceled);
    return 0;
  }
  // What an earlier send left goes first, so records stay in order.
  error = SendHeld(handle, deadline, canceled);
  std::uint64_t taken = 0;
  while (!error && taken < total) {
    std::uint64_t length = 0;
    error = Encrypt(pieces, count, taken, length);
    taken += length;
    if (!error) error = SendHeld(handle, deadline, canceled);
  }
  LetGoOfSending(handle, canceled);
  if (ResetByPeer(error)) LearnWhyReset(handle, error);
  return taken;
}

// A peer that refuses the session sends an alert and closes; a write that
// finds the connection reset then reports the alert, if it arrived, as the
// next read would (a TLS 1.3 client learns of the server's refusal of its
// certificate only after its handshake). Only when no read runs.
void TlsSession::LearnWhyReset(StreamHandle handle,
                               boost::system::error_code& error) {
  bool idle = false;
  if (!receiving.compare_exchange_strong(idle, true,
                                         std::memory_order_acquire)) {
    return;
  }
  boost::system::error_code ignored;
  Fill(handle, Waiting::Never, Deadline::Expired(), kNeverCanceled, ignored);
  {
    std::lock_guard<std::mutex> lock(cpu);
    if (!broken) {
      ClearErrors();
      char byte = 0;
      std::size_t got = 0;
      const int result = SSL_peek_ex(ssl, &byte, 1, &got);
      if (result != 1 && SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) {
        const boost::system::error_code alert = TlsCallError(ssl, result);
        if (TlsReasonOf(alert) == QZSockReason::CertificateRejected) {
          broken = alert;
        }
      }
      ClearErrors();
    }
    if (broken && TlsReasonOf(broken) == QZSockReason::CertificateRejected) {
      error = broken;
    }
    ReleaseIdleInbox();
  }
  receiving.store(false, std::memory_order_release);
}

// A close_notify, sent with what is still held, as far as the deadline
// allows; a peer that does not get it sees the stream cut.
boost::system::error_code TlsSession::EndSending(
    StreamHandle handle, const Deadline& deadline) noexcept {
  if (ended.exchange(true)) return {};
  // A writer holding the send lock with a record half sent is blocked on a
  // full send path: no close_notify could follow it in time, and waiting
  // for it only delays the shutdown of the stream that wakes that writer.
  const bool held =
      sendLock.try_lock() || (!sendingLeft.load(std::memory_order_acquire) &&
                              sendLock.LockBefore(deadline, kNeverCanceled));
  if (!held) return boost::asio::error::timed_out;
  {
    std::lock_guard<std::mutex> lock(cpu);
    ERR_clear_error();
    if (SSL_is_init_finished(ssl) &&
        (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
  }
  const boost::system::error_code error =
      SendHeld(handle, deadline, kNeverCanceled);
  sendLock.unlock();
  // A reset means the peer may not have read what went before.
  return error == boost::asio::error::timed_out || ResetByPeer(error)
             ? error
             : boost::system::error_code();
}

}  // namespace net
}  // namespace qz
