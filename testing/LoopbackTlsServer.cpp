/*
 * Runs a one-thread HTTPS test server. Each constructor sets up an OpenSSL server context, with
 * either a fresh self-signed P-256 certificate or a given DER chain and PEM leaf key, and keeps
 * the leaf as PEM. listenAndServe then binds a nonblocking loopback socket and starts acceptLoop.
 * acceptLoop takes connections one at a time, and serve drives each one through the handshake, one
 * request head, one reply and a close_notify. Every wait is polled in 50 ms slices against the
 * stop flag and a five-second per-connection deadline. Counters, heads and reply settings sit
 * under mutex_, and changed_ wakes waiters after each connection.
 */
#include "testing/LoopbackTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "platform/net/ConnectionAcceptor.h"
#include "testing/IsolatedCacheFolder.h"
#include "testing/OpenSslHandles.h"

namespace velmora::testing {

namespace {
// Before any test makes the SDK's shared URL cache.
[[maybe_unused]] const bool cacheFolderIsolated = (isolateUserCacheFolder(), true);
}  // namespace


namespace {

// Poll slice: every blocking wait returns at least this often to recheck stopping_, so a stop is
// noticed within about one slice.
constexpr int kPollMillis = 50;
// How long one connection may take from accept to close before it is dropped.
constexpr auto kConnectionBound = std::chrono::seconds(5);
// The check runs before each read, so a head can grow up to one 4096-byte buffer past this limit
// before the connection is dropped.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Used when no reply maker and no nonempty raw reply are set; Content-Length 2 matches the body
// "{}", and Connection: close matches the one-request-per-connection handling.
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// Appends the oldest queued OpenSSL error, if there is one, and clears the rest of the queue so a
// later call does not report a stale error.
[[noreturn]] void fail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = "LoopbackTlsServer: " + what;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  throw std::runtime_error(message);
}

using namespace velmora::testing::openssl;

// The context names the certificate as both subject and issuer, as for a self-signed one; the
// extension is appended at the end (-1), and the unique_ptr frees the built extension once it has
// been added.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(std::string("cannot add extension ") + value);
}

// A self-signed certificate for 127.0.0.1, valid from a minute ago for one day.
std::unique_ptr<X509, X509Free> makeCertificate(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) fail("X509_new");
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
  serial[0] &= 0x7f;  // keep it positive
  // The random bytes are read big-endian into a BIGNUM and written into the certificate's own
  // serial field; the BIGNUM is freed on both paths before the result is checked.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serialSet) fail("serial number");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("X509_set_version");
  // notBefore is 60 seconds in the past so a client clock that lags slightly still accepts it;
  // notAfter is 86400 seconds (24*60*60) ahead.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60)) {
    fail("validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    fail("subject name");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) fail("X509_set_pubkey");
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) fail("X509_sign");
  return cert;
}

// Waits until `fd` is ready for what the last TLS call asked for, the server stops, or the
// deadline passes; false when the connection should be given up.
bool waitFor(int fd, int sslError, const std::atomic<bool>& stopping,
             std::chrono::steady_clock::time_point deadline) {
  // Only the two retryable TLS errors lead to a wait; any other error, such as the peer closing or
  // a protocol failure, gives the connection up at once.
  short events = 0;
  if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
  else if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  else return false;
  // A poll that times out or hits EINTR loops to recheck the flag and the deadline; any other poll
  // error gives up.
  while (!stopping.load() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, kPollMillis);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

// Keeps OpenSSL types out of the header; the one context is shared by the SSL object of every
// connection.
struct LoopbackTlsServer::Tls {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

LoopbackTlsServer::LoopbackTlsServer() : tls_(std::make_unique<Tls>()) {
  // The same fresh key signs the certificate and becomes the context's private key.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  auto cert = makeCertificate(key.get());

  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) fail("PEM encoding");
  char* pem = nullptr;
  // The memory BIO's data is not NUL-terminated, so the length reported here is used, and the copy
  // is made before the BIO is freed.
  const long pemLength = BIO_get_mem_data(bio.get(), &pem);
  certificatePem_.assign(pem, static_cast<std::size_t>(pemLength));

  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx) fail("SSL_CTX_new");
  // TLS 1.2 is the lowest version accepted; check_private_key confirms that the key matches the
  // certificate before any client connects.
  if (SSL_CTX_set_min_proto_version(tls_->ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(tls_->ctx.get()) != 1) {
    fail("TLS context");
  }

  // Started last, because the accept thread uses the completed context as soon as it runs.
  listenAndServe();
}

LoopbackTlsServer::LoopbackTlsServer(const std::vector<std::vector<std::uint8_t>>& chain, const std::string& leafKeyPem)
    : tls_(std::make_unique<Tls>()) {
  // The leaf is chain.front(), so an empty chain throws before any parsing.
  if (chain.empty()) fail("an empty chain");
  const auto parse = [](const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) fail("a chain element is no certificate");
    return cert;
  };
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(leafKeyPem.data(), static_cast<int>(leafKeyPem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                                                 : nullptr);
  if (!key) fail("the leaf key");
  // Only the leaf becomes certificatePem_; the other elements go into the context's chain below.
  auto leaf = parse(chain.front());
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), leaf.get()) != 1) fail("PEM encoding");
  char* pem = nullptr;
  const long pemLength = BIO_get_mem_data(bio.get(), &pem);
  certificatePem_.assign(pem, static_cast<std::size_t>(pemLength));

  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx) fail("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(tls_->ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(tls_->ctx.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(tls_->ctx.get()) != 1) {
    fail("TLS context");
  }
  // Elements after the leaf are added in order as extra chain certificates; add1 takes its own
  // reference, so the local copy is freed on each pass.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    auto cert = parse(chain[i]);
    if (SSL_CTX_add1_chain_cert(tls_->ctx.get(), cert.get()) != 1) fail("chain certificate");
  }
  listenAndServe();
}

void LoopbackTlsServer::listenAndServe() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("LoopbackTlsServer: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved before close, which could overwrite it.
    const std::string error = std::strerror(errno);
    ::close(listenFd_);
    throw std::runtime_error("LoopbackTlsServer: listen: " + error);
  }
  port_ = ntohs(addr.sin_port);
  // Accepted sockets are nonblocking as well, and serve relies on this: an SSL call that cannot
  // proceed returns WANT_READ or WANT_WRITE, which waitFor then polls.
  acceptor_ = std::make_unique<platform::net::ConnectionAcceptor>(listenFd_, SOCK_NONBLOCK | SOCK_CLOEXEC);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Setting the flag ends acceptLoop and any wait inside serve within about one poll slice; joining
// before closing listenFd_ keeps the thread from polling a closed descriptor.
LoopbackTlsServer::~LoopbackTlsServer() {
  stopping_.store(true);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
}

std::string LoopbackTlsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

// An empty string brings back the default reply, since serve treats an empty reply_ as unset.
void LoopbackTlsServer::setRawReply(std::string reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void LoopbackTlsServer::writeCertificatePem(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << certificatePem_;
  out.close();
  // The stream state is checked after close, so a failure while flushing is reported as well.
  if (!out) throw std::runtime_error("LoopbackTlsServer: cannot write " + path.string());
}

// Applies to heads read after this call, and takes precedence over any raw reply.
void LoopbackTlsServer::setReplyMaker(std::function<std::string(const std::string& head)> maker) {
  std::lock_guard lock(mutex_);
  replyMaker_ = std::move(maker);
}

std::vector<std::string> LoopbackTlsServer::requestHeads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::size_t LoopbackTlsServer::connectionsFinished() const {
  std::lock_guard lock(mutex_);
  return connectionsFinished_;
}

std::size_t LoopbackTlsServer::handshakesCompleted() const {
  std::lock_guard lock(mutex_);
  return handshakesCompleted_;
}

std::size_t LoopbackTlsServer::requestsReceived() const {
  std::lock_guard lock(mutex_);
  return requestsReceived_;
}

bool LoopbackTlsServer::waitForConnectionsFinished(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before waiting, so a count already reached returns
  // true at once; acceptLoop notifies after each finished connection.
  return changed_.wait_for(lock, bound, [&] { return connectionsFinished_ >= n; });
}

void LoopbackTlsServer::acceptLoop() {
  // A peer that hangs up must not take the process down with SIGPIPE when the TLS layer writes
  // (an alert, close_notify): with the signal blocked here, those writes fail with EPIPE.
  sigset_t pipe;
  // Only this thread's mask changes, which is enough because serve runs on this same thread.
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // A timeout, EINTR or error all lead back to the check of the stop flag.
    if (::poll(&p, 1, kPollMillis) <= 0) continue;
    const auto taken = acceptor_->accept();
    if (taken.fd < 0) {
      // No descriptor to be had: wait before trying again rather than spin on a listener
      // that stays readable.
      for (auto left = taken.retryAfter; left.count() > 0 && !stopping_.load();
           left -= std::chrono::milliseconds(kPollMillis)) {
        ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), kPollMillis)));
      }
      continue;
    }
    const int fd = taken.fd;
    // Served inline, so other clients wait in the backlog until this one finishes or hits its
    // deadline.
    serve(fd);
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      // Counted after close for every accepted connection, including refused handshakes, so
      // waitForConnectionsFinished also sees refusals.
      ++connectionsFinished_;
    }
    changed_.notify_all();
  }
}

void LoopbackTlsServer::serve(int fd) {
  // One deadline for the whole connection: the handshake, the head read and the write share the
  // five seconds.
  const auto deadline = std::chrono::steady_clock::now() + kConnectionBound;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    // The error queue is cleared on every exit so that one connection's errors do not show up in
    // the next one's SSL_get_error.
    ERR_clear_error();
    return;
  }

  for (;;) {
    // Each WANT_READ or WANT_WRITE is waited out and the handshake is retried; any other outcome,
    // such as a client that rejects the certificate, returns without counting a handshake.
    const int rc = SSL_accept(ssl.get());
    if (rc == 1) break;
    if (!waitFor(fd, SSL_get_error(ssl.get(), rc), stopping_, deadline)) {
      ERR_clear_error();
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++handshakesCompleted_;
  }

  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHeadBytes) return;
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n > 0) {
      head.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A read that ends with a non-retry error, such as the peer closing before the head is
    // complete, gives up without counting a request.
    if (!waitFor(fd, SSL_get_error(ssl.get(), n), stopping_, deadline)) {
      ERR_clear_error();
      return;
    }
  }
  std::string reply;
  {
    std::lock_guard lock(mutex_);
    ++requestsReceived_;
    // Cuts off any body bytes read along with the head: for a 50-byte read whose blank line ends
    // at offset 40, find returns 36 and the head keeps 40 bytes.
    head.resize(head.find("\r\n\r\n") + 4);
    heads_.push_back(head);
    // The maker runs while mutex_ is held, so it must not call this server's locking accessors;
    // without a maker, a nonempty reply_ is sent, and otherwise kReply.
    reply = replyMaker_ ? replyMaker_(head) : reply_.empty() ? std::string(kReply) : reply_;
  }

  std::size_t sent = 0;
  while (sent < reply.size()) {
    // After WANT_WRITE, the same remaining range is retried, as OpenSSL requires; a positive n
    // moves the offset forward.
    const int n = SSL_write(ssl.get(), reply.data() + sent, static_cast<int>(reply.size() - sent));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (!waitFor(fd, SSL_get_error(ssl.get(), n), stopping_, deadline)) {
      ERR_clear_error();
      return;
    }
  }
  SSL_shutdown(ssl.get());  // one close_notify, not waiting for the peer's
  // Errors from the shutdown, such as EPIPE from a peer that has left, are dropped from the queue.
  ERR_clear_error();
}

}  // namespace velmora::testing
