#include "platform/net/URLSessionEngine.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <stdlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/AsciiText.h"
#include "platform/crypto/OpenSslLifetime.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSessionTaskCore.h"

// Transfers given up during a name lookup must not wait for it (CURLOPT_QUICK_EXIT).
#if LIBCURL_VERSION_NUM < 0x075700
#error "libcurl 7.87.0 or newer is needed"
#endif

namespace velmora::platform::net {

namespace {

// The longest time limit handed to libcurl, in milliseconds (about 24 days): beyond it the
// value would not fit the option on every platform.
constexpr double kMaxTimeoutMillis = 2'147'483'647.0;
// How long a driver sleeps at most when neither libcurl nor an idle deadline wakes it sooner.
constexpr int kIdlePollMillis = 1000;
// Multi handles kept for later synchronous exchanges, each with its kept-alive connections.
constexpr std::size_t kMaxIdleDrivers = 16;

// Time-outs and deadlines run on uptime, which counts a suspend: a request whose time ran out
// while the machine slept fails at the resume instead of waiting that long again.
using UptimeClock = BootClock;

void curlGlobalInit() {
  static const bool once = [] {
    // libcurl starts OpenSSL: start it first, so that it keeps its tables until the process is gone.
    crypto::keepOpenSslUntilExit();
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)once;
}

// The global set-up runs once at load, on the thread that starts the process, as libcurl asks.
// Made lazily by the first session, it would run on whichever worker made it, and OpenSSL's
// per-thread error state set up there during its own start is never freed when that thread ends.
[[maybe_unused]] const bool curlReadyAtLoad = (curlGlobalInit(), true);

URLErrorCode codeForCurl(CURLcode rc, long osErrno) {
  switch (rc) {
    // The scheme was checked before anything was sent and redirects are not followed, so
    // libcurl says this only of a reply that is no HTTP (a garbage status line).
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorBadServerResponse;
    // A receive error with no error of the socket behind it is libcurl refusing what it
    // read (malformed chunked framing, say), not a connection that went away.
    case CURLE_RECV_ERROR: return osErrno == 0 ? kURLErrorBadServerResponse : kURLErrorNetworkConnectionLost;
    case CURLE_FILESIZE_EXCEEDED: return kURLErrorDataLengthExceedsMaximum;
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_COULDNT_CONNECT:
      return osErrno == ENETUNREACH || osErrno == ENETDOWN ? kURLErrorNotConnectedToInternet
                                                           : kURLErrorCannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kURLErrorCannotFindHost;
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    case CURLE_PEER_FAILED_VERIFICATION: return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return kURLErrorSecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return kURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS: return kURLErrorBadServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return kURLErrorCancelled;
    default: return kURLErrorUnknown;
  }
}

// The characters a token may hold: letters, digits and "!#$%&'*+-.^_`|~".
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// A header name or method: one or more token characters, nothing that could end a line or
// change how libcurl reads the header (':' or ';').
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
}

// A header value must stay on its line: no CR, LF or NUL.
bool isSafeValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

Error refusedRequest(const URLRequest& request, std::string_view what) {
  Error error = makeURLError(kURLErrorBadURL, request.url, what);
  error.localizedDescription = "The request cannot be sent: " + std::string(what) + ".";
  return error;
}

// A Content-Length header's value, when it holds a plain count.
std::optional<curl_off_t> declaredLength(const URLRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringAsciiCase(name, "Content-Length")) continue;
    const std::string text = trim(value);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    try {
      return static_cast<curl_off_t>(std::stoll(text));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

class Driver;

// What the reply bodies in flight of one session hold together, against the session's bound.
// Shared by the session's I/O thread and its synchronous exchanges. A transfer that finds no
// room waits (paused) for some to be given back; the drivers of waiting transfers are woken
// whenever that happens, and whenever a waiting transfer leaves the queue without room.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}
  // Takes n bytes when they fit under the bound; false (and nothing taken) when not.
  bool take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    std::size_t peak = peak_.load();
    while (used + n > peak && !peak_.compare_exchange_weak(peak, used + n)) {
    }
    return true;
  }
  // Gives n bytes back (none: only wakes those waiting, to look again).
  void give(std::size_t n);
  std::size_t limit() const { return limit_; }
  // The most the bodies held together at once.
  std::size_t peak() const { return peak_.load(); }

  // What the transfers waiting for room hold, how many wait, and how many of those may go on
  // once there is room (the others are held by their task): when the waiting ones hold all
  // there is, no room can come back but from one of them; while some may go on, a reply that
  // holds nothing yet queues behind them instead of taking room first. A waiting transfer
  // that holds room is also kept by its place in the queue (unique across the session's
  // drivers), with what decides whether it may be sent again for room.
  struct Holder {
    bool repeatable = false;  // a GET or HEAD collected whole
    bool held = false;        // by its task
    int repeats = 0;          // sent again for room since the count of completions below
    std::uint64_t completedAtRepeat = 0;
  };
  void notePaused(std::size_t held, bool queued, std::uint64_t order, const Holder& holder) {
    if (held > 0) {
      std::lock_guard lock(holdersMutex_);
      holders_.insert_or_assign(order, holder);
    }
    pausedHeld_.fetch_add(held);
    paused_.fetch_add(1);
    if (queued) queued_.fetch_add(1);
  }
  void noteResumed(std::size_t held, bool queued, std::uint64_t order) {
    if (held > 0) {
      std::lock_guard lock(holdersMutex_);
      holders_.erase(order);
    }
    pausedHeld_.fetch_sub(held);
    paused_.fetch_sub(1);
    if (queued) queued_.fetch_sub(1);
  }
  // A waiting transfer held (true) or let go (false) by its task.
  void noteHeld(bool held, std::uint64_t order) {
    {
      std::lock_guard lock(holdersMutex_);
      if (auto it = holders_.find(order); it != holders_.end()) it->second.held = held;
    }
    if (held) {
      queued_.fetch_sub(1);
    } else {
      queued_.fetch_add(1);
    }
  }
  // When only waiting transfers hold room, which of the session's gives way: the one that
  // began to wait last among those that may be sent again (repeat true), else the one that
  // began to wait last (repeat false: it fails). 0 when none holds room.
  std::uint64_t chooseToGiveWay(int mostRepeats, bool& repeat) const {
    const std::uint64_t completions = completed();
    std::lock_guard lock(holdersMutex_);
    for (auto it = holders_.rbegin(); it != holders_.rend(); ++it) {
      const Holder& h = it->second;
      const int repeats = h.completedAtRepeat == completions ? h.repeats : 0;
      if (h.repeatable && !h.held && repeats < mostRepeats) {
        repeat = true;
        return it->first;
      }
    }
    repeat = false;
    return holders_.empty() ? 0 : holders_.rbegin()->first;
  }
  bool anyQueued() const { return queued_.load() > 0; }
  bool onlyWaitersHoldRoom() const { return paused_.load() > 0 && used_.load() == pausedHeld_.load(); }
  // Counts the times room was given back.
  std::uint64_t generation() const { return generation_.load(); }
  // Replies started again from nothing to give their room to older ones.
  void noteRepeated() { repeated_.fetch_add(1); }
  std::uint64_t repeated() const { return repeated_.load(); }
  // Counts the replies that held room and came whole: the room given way for is of use.
  void noteCompleted() { completed_.fetch_add(1); }
  std::uint64_t completed() const { return completed_.load(); }

  // A driver with transfers waiting for room, to be woken when some is given back.
  void watch(Driver* driver);
  void unwatch(Driver* driver);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> pausedHeld_{0};
  std::atomic<std::size_t> paused_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::uint64_t> repeated_{0};
  std::atomic<std::uint64_t> completed_{0};
  mutable std::mutex holdersMutex_;
  std::map<std::uint64_t, Holder> holders_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex watchMutex_;
  std::vector<Driver*> watchers_;
};

// The order in which transfers began to wait for room.
std::atomic<std::uint64_t> nextPauseOrder{1};

// One request on its way: the libcurl handles and the buffers they point into. Made on the
// thread that starts the exchange; once added to a driver, touched by that driver's thread
// only. It is never moved: libcurl holds pointers to it and into its strings.
struct Transfer {
  std::shared_ptr<URLSessionTaskCore> task;  // null for a synchronous exchange
  std::string url;
  CURLU* parsedURL = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string requestBody;
  std::string responseBody;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  char errorText[CURL_ERROR_SIZE] = {};

  // The idle time-out: the transfer fails once no byte moved, either way, for this long.
  UptimeClock::duration idleTimeout{};
  UptimeClock::time_point lastActivity{};
  curl_off_t bytesSent = 0;
  curl_off_t bytesReceived = 0;
  std::size_t maxBodyBytes = 0;
  bool bodyTooLarge = false;
  // The reply body's bytes so far, and the length its head declared (-1: none).
  std::size_t bodyBytes = 0;
  std::int64_t declaredBodyLength = -1;
  // Whether the body is kept here for the completion. A task that hands its body to a
  // delegate piece by piece does not keep it too (unless the delegate may still need it
  // whole: a redirect reply it decides on, or a reply offered to the cache), so a reply is
  // held once, by whoever collects it. Settled when the reply's head has come.
  bool bodyToDelegate = false;
  bool keepBody = true;
  // The session's bound on reply bodies in flight, and what this transfer's body buffer
  // (its whole capacity, or what the delegate was handed) holds of it.
  std::shared_ptr<ReplyBudget> budget;
  std::size_t budgetHeld = 0;
  bool overBudget = false;
  // Memory for the reply (or its head) was refused: the transfer stops and fails; the
  // process goes on.
  bool outOfMemory = false;
  // The whole-resource deadline: the transfer fails once it passes, moving or not.
  UptimeClock::time_point deadline = UptimeClock::time_point::max();
  double resourceTimeoutSeconds = 0;

  // Set when the session has a trust evaluator; read on the I/O thread during the handshake.
  const URLSessionConfiguration* trustConfiguration = nullptr;
  bool trustRefused = false;
  // Set when the reply may go to the session's cache: the request it answers.
  std::shared_ptr<URLCache> cache;
  std::optional<URLRequest> cacheableRequest;
  // Set when the request may change what the server holds: the session's cache, and the
  // request (method and URL) whose reply tells what to drop from it.
  std::shared_ptr<URLCache> invalidatedCache;
  std::optional<URLRequest> unsafeRequest;

  // The request as given, for a redirect built from it (kept when the delegate decides on
  // redirects: no other transfer is redirected).
  URLRequest request;
  // A body read while it is sent (file or stream uploads), and its length (-1: chunked).
  std::shared_ptr<BodyStream> bodyStream;
  curl_off_t uploadLength = -1;
  bool bodyFailed = false;
  std::optional<Error> bodyError;
  // Held by the task's suspend(); a held transfer does not time out.
  bool userPaused = false;
  // Waits for room under the session's bound (its body received so far is kept); it does not
  // time out meanwhile. Those waiting go on in the order they first began to wait (a reply
  // keeps its place when it waits again).
  bool budgetPaused = false;
  std::uint64_t pausedOrder = 0;
  // The request may be sent again from the start, unseen by anyone, to give its room back
  // when only replies waiting for room hold any: a GET or HEAD without a body stream whose
  // reply is collected whole here (no delegate is handed its head or its bytes).
  bool repeatable = false;
  bool repeated = false;
  // How often it was sent again for room since a reply of the session that held room last
  // came whole (the count of those then). Past kMostRepeatsForRoom it is not chosen again until
  // one does: replies that never fit beside each other, or never end, would otherwise be sent
  // again round after round, in number growing with the square of the calls.
  int repeatsForRoom = 0;
  std::uint64_t completedAtRepeat = 0;
  // The body stream asked for a pause; the transfer's sending goes on at sendResumeAt.
  bool sendThrottled = false;
  UptimeClock::time_point sendResumeAt{};
  // A download's body goes to this file instead of memory.
  bool download = false;
  std::FILE* downloadFile = nullptr;
  std::string downloadPath;
  bool downloadFailed = false;
  curl_off_t downloadWritten = 0;
  // The reply's head was seen (events of a delegate task go out from then on), or is a
  // redirect the delegate decides on, whose events are held back.
  bool headSeen = false;
  // The head of the final reply has come (task or not): a reply cut for its size after that
  // ends with its response as well as the error, so the caller knows the server answered.
  bool finalHeadSeen = false;
  // A HEAD request: its reply's declared length is that of a body never sent.
  bool headRequest = false;
  bool delegateRedirects = false;
  bool holdEvents = false;
  bool sendsBody = false;
  // How often libcurl was about to send the request, and whether it was stopped from sending
  // it again (onRequest).
  int requestsStarted = 0;
  bool resendRefused = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    leaveBudget();
    if (bodyStream) bodyStream->close();
    if (downloadFile) std::fclose(downloadFile);
    if (!downloadPath.empty()) {
      std::error_code ec;
      std::filesystem::remove(downloadPath, ec);
    }
    curl_slist_free_all(headerList);
    curl_url_cleanup(parsedURL);
  }

  void touch() { lastActivity = UptimeClock::now(); }

  // Makes room for n more body bytes within the session's bound, and in the body buffer when
  // the body is kept. A declared length is taken whole at the first byte (one buffer, never
  // copied to grow); without one the buffer grows by doubling (from 4 KiB, up to the reply
  // cap), to exactly the size counted. False when the bound is reached (nothing taken) or
  // the memory is refused (outOfMemory set; nothing taken).
  bool makeRoom(std::size_t n) {
    const std::size_t need = bodyBytes + n;
    if (need <= budgetHeld) return true;
    // A body larger than the whole bound would wait for ever.
    const std::size_t limit = budget ? budget->limit() : 0;
    if (need > limit || (declaredBodyLength >= 0 && static_cast<std::uint64_t>(declaredBodyLength) > limit)) {
      overBudget = true;
      return false;
    }
    // A reply of no declared length that holds nothing yet and never waited queues behind
    // those already waiting, first come first served: growing beside them, it could leave
    // them none. One of a declared length that fits takes it whole at once and never waits
    // again, so it goes on beside them.
    if (budgetHeld == 0 && pausedOrder == 0 && declaredBodyLength < 0 && budget->anyQueued()) return false;
    const std::size_t doubled = std::max<std::size_t>(budgetHeld * 2, 4 * 1024);
    std::size_t want = std::min(std::max(need, std::min(doubled, maxBodyBytes)), limit);
    if (declaredBodyLength >= 0 && static_cast<std::uint64_t>(declaredBodyLength) >= need &&
        static_cast<std::uint64_t>(declaredBodyLength) <= maxBodyBytes) {
      want = static_cast<std::size_t>(declaredBodyLength);
    }
    if (!budget->take(want - budgetHeld)) return false;
    if (keepBody) {
      std::string grown;
      try {
        grown.reserve(want);
      } catch (const std::bad_alloc&) {
        budget->give(want - budgetHeld);
        outOfMemory = true;
        return false;
      }
      grown.append(responseBody);
      responseBody.swap(grown);
    }
    budgetHeld = want;
    return true;
  }

  // Waits for room (its place in the queue kept from the first time).
  void waitForRoom() {
    budgetPaused = true;
    if (pausedOrder == 0) pausedOrder = nextPauseOrder.fetch_add(1);
    budget->notePaused(budgetHeld, !userPaused, pausedOrder,
                       {.repeatable = repeatable, .held = userPaused, .repeats = repeatsForRoom,
                        .completedAtRepeat = completedAtRepeat});
  }

  // Lets a transfer that waited for room go on; it waits again when there is still none.
  void resumeFromBudget() {
    if (!budgetPaused) return;
    budgetPaused = false;
    budget->noteResumed(budgetHeld, !userPaused, pausedOrder);
    touch();
    if (!userPaused) curl_easy_pause(easy, sendThrottled ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  }

  // Leaves the session's bound: its room goes back, and one that was waiting no longer
  // holds up those queued behind it.
  void leaveBudget() noexcept {
    if (!budget) return;
    if (budgetPaused) budget->noteResumed(budgetHeld, !userPaused, pausedOrder);
    if (budgetHeld > 0 || budgetPaused) budget->give(budgetHeld);
    budgetPaused = false;
    budgetHeld = 0;
  }

  // Forgets the reply so far, before the request goes out again from the start: its room
  // goes back, and it queues anew behind those waiting.
  void forgetReply() {
    leaveBudget();
    std::string().swap(responseBody);
    responseHeaders.clear();
    bodyBytes = 0;
    declaredBodyLength = -1;
    bytesReceived = 0;
    bytesSent = 0;
    errorText[0] = '\0';
    headSeen = false;
    finalHeadSeen = false;
    pausedOrder = 0;
    repeated = true;
    touch();
  }

  // Frees the body buffer and gives its share of the bound back.
  void releaseBody() noexcept {
    std::string().swap(responseBody);
    if (budget && budgetHeld > 0) budget->give(budgetHeld);
    budgetHeld = 0;
  }

  // OpenSSL's certificate check for this transfer's connection: hands the certificates the
  // server sent and the request's host to the session's evaluator, and stops the handshake
  // on a refusal. What was sent is only the material a chain is built from; the evaluator
  // builds the chain and judges that (see ServerTrust).
  static int onVerify(X509_STORE_CTX* ctx, void* arg) {
    auto* transfer = static_cast<Transfer*>(arg);
    ServerTrust trust;
    const auto addDer = [&trust](X509* cert) {
      unsigned char* out = nullptr;
      const int length = i2d_X509(cert, &out);
      if (length > 0 && out) trust.chain.emplace_back(out, out + length);
      OPENSSL_free(out);
    };
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf) addDer(leaf);
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx)) {
      for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* cert = sk_X509_value(sent, i);
        if (cert != leaf && X509_cmp(cert, leaf) != 0) addDer(cert);
      }
    }
    trust.caFile = transfer->trustConfiguration->caFile;
    trust.caPath = transfer->trustConfiguration->caPath;
    std::string host;
    char* part = nullptr;
    if (curl_url_get(transfer->parsedURL, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
      host = part;
      // A bracketed IPv6 literal is matched without its brackets.
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    curl_free(part);
    trust.policyHost = host;
    bool accepted = false;
    try {
      accepted = transfer->trustConfiguration->serverTrustEvaluator(trust, host);
    } catch (...) {
      accepted = false;  // an evaluator that throws refuses
    }
    if (!accepted) {
      transfer->trustRefused = true;
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    return 1;
  }

  static CURLcode onSslContext(CURL*, void* sslContext, void* arg) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &Transfer::onVerify, arg);
    return CURLE_OK;
  }
  UptimeClock::time_point idleDeadline() const {
    // A held transfer waits for its task's resume however long that takes.
    return userPaused || budgetPaused ? UptimeClock::time_point::max() : lastActivity + idleTimeout;
  }

  std::string effectiveURL() const {
    const char* effective = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      return effective;
    }
    return url;
  }

  URLSessionReply failure(URLErrorCode code, std::string_view detail = {}) const {
    return URLSessionReply{std::nullopt, std::nullopt, makeURLError(code, effectiveURL(), detail)};
  }

  // A reply cut for its size: the error, with the response (status and headers, no body)
  // when its head had come, as the server did answer the request.
  URLSessionReply cutForSize(std::string_view detail) {
    URLSessionReply reply = failure(kURLErrorDataLengthExceedsMaximum, detail);
    if (!finalHeadSeen || download) return reply;
    reply.response = responseHead();
    return reply;
  }

  // The response as its head gave it: status, final URL and headers.
  HTTPURLResponse responseHead() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    HTTPURLResponse response;
    response.statusCode = static_cast<int>(status);
    response.url = effectiveURL();
    response.headers = std::move(responseHeaders);
    return response;
  }

  // The reply of a transfer that libcurl reports done with rc.
  URLSessionReply outcome(CURLcode rc) {
    if (outOfMemory) {
      URLSessionReply reply =
          cutForSize(fmt::format("there was not enough memory for the reply ({} bytes of its body had arrived)", bodyBytes));
      reply.error->userInfo.insert_or_assign(std::string(kUnderlyingErrorKey), Value(std::string("Cannot allocate memory")));
      return reply;
    }
    if (overBudget) {
      return cutForSize(fmt::format("the replies in flight on this session would hold more than {} bytes together",
                                    budget ? budget->limit() : 0));
    }
    if (bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return cutForSize(fmt::format("the reply body is larger than {} bytes", maxBodyBytes));
    }
    if (trustRefused) {
      return failure(kURLErrorServerCertificateUntrusted, "the server's certificate chain was refused");
    }
    if (bodyFailed) {
      URLSessionReply reply = failure(kURLErrorRequestBodyStreamExhausted, "the request body could not be read");
      if (bodyError) reply.error->userInfo.insert_or_assign(std::string(kUnderlyingErrorKey), Value(bodyError->localizedDescription));
      return reply;
    }
    if (downloadFailed) return failure(kURLErrorUnknown, "the download could not be written to its file");
    // A body read from a file or stream cannot be rewound here, so libcurl fails the same
    // second sending itself, before onRequest is asked.
    if (resendRefused || rc == CURLE_SEND_FAIL_REWIND) {
      return failure(kURLErrorNetworkConnectionLost,
                     "the connection closed before any reply, and a request with a body is not sent twice");
    }
    if (rc != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      return failure(codeForCurl(rc, osErrno), errorText[0] ? std::string_view(errorText) : curl_easy_strerror(rc));
    }
    HTTPURLResponse response = responseHead();
    if (budget && budgetHeld > 0) budget->noteCompleted();
    return URLSessionReply{std::move(responseBody), std::move(response), std::nullopt};
  }

  // How often it was sent again for room since a reply that held room last came whole.
  int repeatsSinceACompletion() const {
    return budget && completedAtRepeat == budget->completed() ? repeatsForRoom : 0;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (transfer->download) {
      if (std::fwrite(data, 1, n, transfer->downloadFile) != n) {
        transfer->downloadFailed = true;
        return 0;
      }
      transfer->touch();
      transfer->downloadWritten += static_cast<curl_off_t>(n);
      if (transfer->task) {
        transfer->task->bytesReceived = transfer->downloadWritten;
        transfer->task->written(static_cast<std::int64_t>(n), transfer->downloadWritten,
                                transfer->task->bytesExpectedToReceive.load());
      }
      return n;
    }
    // Past the cap the exchange stops here: returning less than given makes libcurl fail it,
    // so no more of the reply is read or kept.
    if (n > transfer->maxBodyBytes - transfer->bodyBytes) {
      transfer->bodyTooLarge = true;
      return 0;
    }
    // Without the memory for it, or larger than the session's whole bound on replies in
    // flight, this reply stops; the others go on. With no room under the bound for now, it
    // waits (libcurl keeps this piece and hands it over again on the resume). No exception
    // may leave this callback: it is called from libcurl's C code.
    try {
      if (!transfer->makeRoom(n)) {
        if (!transfer->outOfMemory && !transfer->overBudget) {
          transfer->waitForRoom();
          return CURL_WRITEFUNC_PAUSE;
        }
        transfer->releaseBody();
        return 0;
      }
      transfer->touch();
      if (transfer->keepBody) transfer->responseBody.append(data, n);
      transfer->bodyBytes += n;
      if (transfer->task) {
        // A reply sent again counts on from what its first try had reached: the count never
        // goes back.
        const auto received = static_cast<std::int64_t>(transfer->bodyBytes);
        if (!transfer->repeated || received > transfer->task->bytesReceived.load()) {
          transfer->task->bytesReceived = received;
        }
        if (!transfer->holdEvents) transfer->task->received(std::string(data, n));
      }
    } catch (const std::bad_alloc&) {
      transfer->outOfMemory = true;
      transfer->releaseBody();
      return 0;
    }
    return n;
  }

  // The head of a reply is complete: a final one (not an interim 1xx) is announced to a
  // delegate task, except a redirect the delegate is to decide on. False when the reply
  // declares a body longer than the cap: it stops here, before any of its body is read.
  bool headEnded() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;
    finalHeadSeen = true;
    HTTPURLResponse response;
    response.statusCode = static_cast<int>(status);
    response.headers = responseHeaders;
    std::int64_t expected = -1;
    if (auto length = response.headerValue("Content-Length")) {
      try {
        expected = std::stoll(*length);
      } catch (...) {
        expected = -1;
      }
    }
    declaredBodyLength = expected;
    const bool bodyFollows = !headRequest && status != 204 && status != 304;
    if (!download && bodyFollows && expected >= 0 && static_cast<std::uint64_t>(expected) > maxBodyBytes) {
      bodyTooLarge = true;
      return false;
    }
    if (!task) return true;
    headSeen = true;
    response.url = effectiveURL();
    task->bytesExpectedToReceive = expected;
    if (delegateRedirects && status >= 300 && status < 400 && response.headerValue("Location")) {
      holdEvents = true;
      return true;
    }
    keepBody = !bodyToDelegate;
    task->responseHead(response);
    return true;
  }

  // Feeds a file or stream body to libcurl; a throttled stream pauses this transfer's
  // sending (not the thread) until it wants to go on.
  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::int64_t n = transfer->bodyStream->read(reinterpret_cast<std::uint8_t*>(buffer), size * count);
    if (n == BodyStream::kPaused) {
      transfer->sendThrottled = true;
      transfer->sendResumeAt = UptimeClock::now() + transfer->bodyStream->resumeDelay();
      return CURL_READFUNC_PAUSE;
    }
    if (n < 0) {
      transfer->bodyFailed = true;
      transfer->bodyError = transfer->bodyStream->streamError();
      return CURL_READFUNC_ABORT;
    }
    transfer->touch();
    return static_cast<std::size_t>(n);
  }

  // Called each time libcurl is about to send the request on a connection. It sends a request
  // again, on a new connection, when the reused one it went out on closed before any byte of
  // a reply, though the server may have read and acted on it (nothing else here makes it send
  // twice: it follows no redirects and does no multi-pass authentication). That is harmless
  // for GET and HEAD; a request with a body (every other method) may do something each time
  // it arrives, so its second sending is stopped and the transfer fails as a lost connection
  // (see outcome()).
  static int onRequest(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    if (++transfer->requestsStarted > 1 && transfer->sendsBody) {
      transfer->resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->touch();
    const std::string_view line(data, size * count);
    try {
      if (line == "\r\n" || line == "\n") {
        if (!transfer->headEnded()) return 0;  // libcurl fails the transfer
      } else if (line.rfind("HTTP/", 0) == 0) {
        transfer->responseHeaders.clear();  // a new status line (after an interim reply) starts afresh
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->responseHeaders.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
    } catch (const std::bad_alloc&) {
      transfer->outOfMemory = true;
      return 0;  // libcurl fails the transfer
    }
    return size * count;
  }

  // Counts the request body going out (and any byte coming in) as activity.
  static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    if (received != transfer->bytesReceived || sent != transfer->bytesSent) {
      const curl_off_t step = sent - transfer->bytesSent;
      transfer->bytesReceived = received;
      transfer->bytesSent = sent;
      transfer->touch();
      if (step > 0 && transfer->task && transfer->sendsBody) {
        transfer->task->bytesSent = sent;
        try {
          transfer->task->sent(step, sent, transfer->uploadLength);
        } catch (const std::bad_alloc&) {
          transfer->outOfMemory = true;
          return 1;  // libcurl stops the transfer
        }
      }
    }
    return 0;
  }
};

// A libcurl multi handle with the transfers it runs, driven by one thread at a time: the
// session's I/O thread, or a thread making a synchronous exchange. Its connection cache
// keeps connections alive for the transfers it runs later.
class Driver {
 public:
  Driver() : multi_((curlGlobalInit(), makeMulti())) { wakeable_ = canWake(multi_); }
  ~Driver() {
    if (watched_) watched_->unwatch(this);
    for (auto& [easy, transfer] : running_) curl_multi_remove_handle(multi_, easy);
    running_.clear();
    curl_multi_cleanup(multi_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Thread-safe: makes a wait() in progress return.
  void wakeup() {
    std::lock_guard lock(wakeMutex_);
    if (multi_) curl_multi_wakeup(multi_);
  }
  bool empty() const { return running_.empty(); }
  Transfer* find(CURL* easy) const {
    auto it = running_.find(easy);
    return it == running_.end() ? nullptr : it->second.get();
  }
  CURL* anyTransfer() const { return running_.empty() ? nullptr : running_.begin()->first; }

  // Takes the transfer on; on failure it stays with the caller and the error says why.
  std::optional<Error> add(std::unique_ptr<Transfer>& transfer) {
    transfer->touch();
    if (!multi_ && running_.empty()) renew();
    if (!multi_) {
      return makeURLError(kURLErrorCannotConnectToHost, transfer->url,
                          "no transfer handle could be made (out of memory or descriptors)");
    }
    if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy); rc != CURLM_OK) {
      return makeURLError(kURLErrorUnknown, transfer->url, curl_multi_strerror(rc));
    }
    CURL* easy = transfer->easy;
    running_.emplace(easy, std::move(transfer));
    return std::nullopt;
  }

  // Takes a transfer out; libcurl closes its connection unless the exchange was complete.
  std::unique_ptr<Transfer> detach(CURL* easy) {
    auto it = running_.find(easy);
    if (it == running_.end()) return nullptr;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    return transfer;
  }

  // Moves every transfer along, then hands each one that ended, done or idle for too long,
  // to ended(transfer, reply).
  template <class Ended>
  void perform(Ended&& ended) {
    // Throttled bodies whose pause is over send again (unless their task holds them).
    const auto start = UptimeClock::now();
    for (const auto& [easy, transfer] : running_) {
      if (transfer->sendThrottled && start >= transfer->sendResumeAt) {
        transfer->sendThrottled = false;
        transfer->touch();
        if (!transfer->userPaused) curl_easy_pause(easy, transfer->budgetPaused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
      }
    }
    resumeWaiting();
    int active = 0;
    curl_multi_perform(multi_, &active);
    // Those that began to wait just now are woken when room comes back from here on.
    resumeWaiting();
    giveWayWhenNoRoomCanCome(ended);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode rc = message->data.result;
      if (auto transfer = detach(message->easy_handle)) {
        URLSessionReply reply = transfer->outcome(rc);
        ended(std::move(transfer), std::move(reply));
      }
    }
    const auto now = UptimeClock::now();
    std::vector<CURL*> late;
    for (const auto& [easy, transfer] : running_) {
      if (now >= transfer->deadline || now >= transfer->idleDeadline()) late.push_back(easy);
    }
    for (CURL* easy : late) {
      auto transfer = detach(easy);
      const std::string why =
          now >= transfer->deadline
              ? fmt::format("the request did not complete within {} s", transfer->resourceTimeoutSeconds)
              : fmt::format("no data moved for {} s", std::chrono::duration<double>(transfer->idleTimeout).count());
      URLSessionReply reply = transfer->failure(kURLErrorTimedOut, why);
      ended(std::move(transfer), std::move(reply));
    }
  }

  // Sleeps until there is socket activity, libcurl's own timer or the first idle or resource
  // deadline comes due, a wakeup(), or maxMillis pass.
  void wait(int maxMillis) {
    auto timeout = std::chrono::milliseconds(maxMillis);
    const auto now = UptimeClock::now();
    for (const auto& [easy, transfer] : running_) {
      if (transfer->deadline != UptimeClock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->deadline - now);
        timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
      }
      if (!transfer->userPaused && !transfer->budgetPaused) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->idleDeadline() - now);
        timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
      }
      if (transfer->sendThrottled) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->sendResumeAt - now);
        timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
      }
    }
    // Room came back since the last look while a transfer waits for it: no sleep.
    if (watched_ && watched_->generation() != seenGeneration_) {
      for (const auto& [easy, transfer] : running_) {
        if (transfer->budgetPaused) timeout = std::chrono::milliseconds(0);
      }
    }
    // Made while the process had no descriptor to spare, the handle cannot be woken: it is
    // made afresh once nothing runs on it, and meanwhile looks for work often.
    if (!wakeable_) {
      if (running_.empty()) renew();
      if (!wakeable_) timeout = std::min(timeout, std::chrono::milliseconds(kUnwakeablePollMillis));
    }
    if (!multi_) {
      // No handle at all (memory or descriptors refused): nothing runs, and a new one is
      // tried at the next turn; the wait is the handle's own once there is one again.
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, static_cast<int>(timeout.count()));
      return;
    }
    int events = 0;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeout.count()), &events);
  }

  std::atomic<bool> cancelled{false};

 private:
  std::vector<Transfer*> waitingInOrder() const {
    std::vector<Transfer*> waiting;
    for (const auto& [easy, transfer] : running_) {
      if (transfer->budgetPaused) waiting.push_back(transfer.get());
    }
    std::sort(waiting.begin(), waiting.end(), [](Transfer* a, Transfer* b) { return a->pausedOrder < b->pausedOrder; });
    return waiting;
  }

  // Once room was given back since the last look, the transfers waiting for it go on in the
  // order they began to wait, until one finds none. The driver is woken whenever room comes
  // back while any of its transfers waits.
  void resumeWaiting() {
    bool anyWaiting = false;
    std::shared_ptr<ReplyBudget> budget;
    for (const auto& [easy, transfer] : running_) {
      if (transfer->budgetPaused) {
        anyWaiting = true;
        budget = transfer->budget;
        break;
      }
    }
    if (!anyWaiting) return;
    if (!watched_) {
      watched_ = budget;
      watched_->watch(this);
    }
    const std::uint64_t generation = watched_->generation();
    if (generation == seenGeneration_) return;
    seenGeneration_ = generation;
    for (Transfer* transfer : waitingInOrder()) {
      if (transfer->userPaused) continue;
      transfer->resumeFromBudget();
      if (transfer->budgetPaused) break;
    }
  }

  // When only transfers waiting for room hold any, and some of those may go on (they just
  // looked for room and found too little; the others are held by their task and look again
  // when let go), none of them will ever find it, and one gives its room to the others. The
  // one that began to wait last among those that hold some, may be sent again unseen (not
  // held by its task) and was not sent again kMostRepeatsForRoom times since a reply that
  // held room last came whole, starts again from nothing, queued behind the others; nothing is
  // lost, and the oldest goes on. When none may, the one that began to wait last (and holds
  // some) fails as too large for the bound now. Both are chosen among all the session's
  // waiting transfers, whichever driver runs them: only that driver acts.
  template <class Ended>
  void giveWayWhenNoRoomCanCome(Ended& ended) {
    if (!watched_ || !watched_->anyQueued() || !watched_->onlyWaitersHoldRoom()) return;
    bool again = false;
    const std::uint64_t chosen = watched_->chooseToGiveWay(kMostRepeatsForRoom, again);
    if (chosen == 0) return;
    Transfer* found = nullptr;
    for (const auto& [easy, transfer] : running_) {
      if (transfer->budgetPaused && transfer->pausedOrder == chosen) found = transfer.get();
    }
    if (!found) {
      // Another driver (a synchronous exchange, or the session's I/O thread) runs it: that
      // driver is woken, once, to look.
      if (watched_->generation() != nudgedGeneration_) {
        watched_->give(0);
        nudgedGeneration_ = watched_->generation();
      }
      return;
    }
    if (again) {
      repeat(*found, ended);
      return;
    }
    auto transfer = detach(found->easy);
    transfer->overBudget = true;
    URLSessionReply reply = transfer->outcome(CURLE_OK);
    ended(std::move(transfer), std::move(reply));
  }

  // Sends a transfer's request again from the start: libcurl runs a handle taken out and
  // added again afresh, with the options it has (the connection of the reply cut short is
  // closed). A handle that cannot be added again ends its transfer with the error.
  template <class Ended>
  void repeat(Transfer& transfer, Ended& ended) {
    curl_multi_remove_handle(multi_, transfer.easy);
    transfer.forgetReply();
    transfer.repeatsForRoom = transfer.repeatsSinceACompletion() + 1;
    transfer.completedAtRepeat = watched_->completed();
    watched_->noteRepeated();
    if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer.easy); rc != CURLM_OK) {
      auto gone = detach(transfer.easy);
      URLSessionReply reply = gone->failure(kURLErrorUnknown, curl_multi_strerror(rc));
      ended(std::move(gone), std::move(reply));
    }
  }

  std::shared_ptr<ReplyBudget> watched_;
  std::uint64_t seenGeneration_ = 0;
  std::uint64_t nudgedGeneration_ = 0;

  // How often one request is sent again at most to give its room to others, while no reply
  // that held room comes whole.
  static constexpr int kMostRepeatsForRoom = 2;

  // How often a handle that cannot be woken looks for new work.
  static constexpr int kUnwakeablePollMillis = 20;

  static CURLM* makeMulti() {
    CURLM* multi = curl_multi_init();
    // No cap on connections per host: a transfer the server stalls must not keep others to
    // the same host waiting for a connection until it times out.
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    return multi;
  }

  // Whether wakeup() reaches a wait on `multi`: libcurl makes the handle without its wakeup
  // channel when no descriptor is left for it. A wakeup sent here is harmless: the next
  // wait returns at once.
  static bool canWake(CURLM* multi) { return multi && curl_multi_wakeup(multi) == CURLM_OK; }

  // Replaces an idle handle that cannot be woken by a new one that can, when it can be made.
  void renew() {
    CURLM* fresh = makeMulti();
    if (!canWake(fresh)) {
      if (fresh) curl_multi_cleanup(fresh);
      return;
    }
    CURLM* old = nullptr;
    {
      std::lock_guard lock(wakeMutex_);
      old = std::exchange(multi_, fresh);
    }
    if (old) curl_multi_cleanup(old);
    wakeable_ = true;
  }

  // Guards the handle against its replacement while another thread wakes it.
  std::mutex wakeMutex_;
  CURLM* multi_;
  bool wakeable_ = false;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
};

void ReplyBudget::give(std::size_t n) {
  if (n > 0) used_.fetch_sub(n);
  generation_.fetch_add(1);
  std::lock_guard lock(watchMutex_);
  for (Driver* driver : watchers_) driver->wakeup();
}

void ReplyBudget::watch(Driver* driver) {
  std::lock_guard lock(watchMutex_);
  watchers_.push_back(driver);
}

void ReplyBudget::unwatch(Driver* driver) {
  std::lock_guard lock(watchMutex_);
  std::erase(watchers_, driver);
}

// A new temporary file for a download's body: its path and the open file, or nullopt.
std::optional<std::pair<std::string, std::FILE*>> makeDownloadFile() {
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "velmora-download-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    ::close(fd);
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  return std::make_pair(std::move(path), file);
}

// A cached body written whole to a download's temporary file: its path, or nullopt (and no
// file left) when it could not be written.
std::optional<std::string> writeDownloadFile(const std::string& body) {
  auto made = makeDownloadFile();
  if (!made) return std::nullopt;
  auto& [path, file] = *made;
  const bool written = std::fwrite(body.data(), 1, body.size(), file) == body.size();
  if (std::fclose(file) != 0 || !written) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  return std::move(path);
}

// A download's body as the cache would keep it, read back from its file; nullopt when it is
// longer than the cache keeps, or cannot be read whole.
std::optional<std::string> downloadedBody(const std::string& path, std::size_t largest) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > largest) return std::nullopt;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string body(static_cast<std::size_t>(size), '\0');
  const bool whole = std::fread(body.data(), 1, body.size(), file) == body.size() && std::fgetc(file) == EOF;
  std::fclose(file);
  if (!whole) return std::nullopt;
  return body;
}

// Hands a reply the server sent to the session's cache, which keeps it when its headers
// allow.
void offerToCache(const Transfer& transfer, const URLSessionReply& reply) {
  if (!transfer.cache || !transfer.cacheableRequest || reply.error || !reply.response) return;
  transfer.cache->storeReply(*transfer.cacheableRequest, *reply.response, reply.data.value_or(std::string()));
}

// A reply to a request that may have changed the server's data: what the session's cache
// holds for it is dropped before anyone hears of the reply, so a read that follows it goes to
// the server.
void invalidateCache(const Transfer& transfer, const URLSessionReply& reply) {
  if (!transfer.invalidatedCache || !transfer.unsafeRequest || !reply.response) return;
  transfer.invalidatedCache->invalidateAfterUnsafeRequest(*transfer.unsafeRequest, *reply.response);
}

void finishTask(std::unique_ptr<Transfer> transfer, URLSessionReply reply) {
  invalidateCache(*transfer, reply);
  auto task = std::move(transfer->task);
  const bool delegated = task && task->reportsToDelegate();
  // What a download offers the cache: its body as written to its file, whole, or nothing.
  bool offered = true;
  if (transfer->download && transfer->downloadFile) {
    std::fclose(transfer->downloadFile);
    transfer->downloadFile = nullptr;
    if (!reply.error && transfer->cache && transfer->cacheableRequest && reply.response &&
        reply.response->statusCode == 200) {
      if (auto body = downloadedBody(transfer->downloadPath, transfer->cache->largestKeptBody())) {
        reply.data = std::move(body);
      } else {
        // A fresh reply too long to keep still replaces the older one.
        transfer->cache->removeCachedReply(*transfer->cacheableRequest);
        offered = false;
      }
    }
    if (!reply.error) {
      // The file now belongs to the task, which hands it on and removes it after.
      std::string path = std::move(transfer->downloadPath);
      transfer->downloadPath.clear();
      if (delegated) {
        task->setDownloadLocation(std::move(path));
      } else {
        if (offered) offerToCache(*transfer, reply);
        reply.data = std::move(path);
        offered = false;
      }
    }
  }
  if (offered && delegated) {
    // The delegate may change what goes into the cache, on its queue.
    if (transfer->cache && transfer->cacheableRequest && !reply.error && reply.response) {
      task->offerToCache(transfer->cache, *transfer->cacheableRequest);
    }
  } else if (offered) {
    offerToCache(*transfer, reply);
  }
  transfer.reset();  // the connection is released before the completion can run
  if (task) task->finish(std::move(reply.data), std::move(reply.response), std::move(reply.error));
}

// The parts of a URL a redirect is judged by: scheme, host and port (the scheme's default
// when none is written), all lowercase.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    const auto part = [url](CURLUPart which, unsigned flags) {
      char* value = nullptr;
      std::string out;
      if (curl_url_get(url, which, &value, flags) == CURLUE_OK && value) out = value;
      curl_free(value);
      std::transform(out.begin(), out.end(), out.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      return out;
    };
    origin = Origin{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }
  curl_url_cleanup(url);
  return origin;
}

// Headers that carry the caller's credentials: they go only to the host they were meant for.
bool isCredentialHeader(std::string_view name) {
  return equalsIgnoringAsciiCase(name, "Authorization") || equalsIgnoringAsciiCase(name, "Proxy-Authorization") ||
         equalsIgnoringAsciiCase(name, "Cookie");
}

// The request a redirect reply points to: its Location resolved against the URL answered,
// the method turned into GET (body dropped) for 303, and for 301 and 302 after a POST; a
// kept method keeps the body that went out. None for a status that is not a redirect (301,
// 302, 303, 307, 308), a reply without a usable Location, or one that leads from https to
// plain http. The credential headers stay behind when the redirect leads to another origin
// (scheme, host or port); those of the session's own headers are left out there too (see
// Loop::prepare).
std::optional<URLRequest> redirectRequest(const Transfer& transfer, const HTTPURLResponse& response) {
  switch (response.statusCode) {
    case 301: case 302: case 303: case 307: case 308: break;
    default: return std::nullopt;  // 300, 304, 305: no redirect to follow
  }
  auto location = response.headerValue("Location");
  if (!location) return std::nullopt;
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  const std::string answered = transfer.effectiveURL();
  std::optional<URLRequest> next;
  if (curl_url_set(url, CURLUPART_URL, answered.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      next = transfer.request;
      next->url = text;
      if (!transfer.bodyStream) next->body = transfer.requestBody;
      const int status = response.statusCode;
      if ((status == 303 && next->method != "HEAD") || ((status == 301 || status == 302) && next->method == "POST")) {
        next->method = "GET";
        next->body.clear();
        std::erase_if(next->headers, [](const auto& header) {
          return equalsIgnoringAsciiCase(header.first, "Content-Length") ||
                 equalsIgnoringAsciiCase(header.first, "Content-Type");
        });
      }
    }
    curl_free(text);
  }
  curl_url_cleanup(url);
  if (!next) return next;
  const auto from = originOf(answered);
  const auto to = originOf(next->url);
  if (!from || !to) return std::nullopt;
  if (from->scheme == "https" && to->scheme != "https") return std::nullopt;
  if (*from != *to) {
    std::erase_if(next->headers, [](const auto& header) { return isCredentialHeader(header.first); });
  }
  return next;
}

}  // namespace

struct URLSessionEngine::Loop {
  URLSessionConfiguration configuration;
  Driver io;  // the I/O thread's
  std::thread thread;

  std::mutex shutdownMutex;  // held for a whole shutdown, so a second caller waits for the first
  bool shutDown = false;

  std::mutex mutex;  // guards what follows; drivers are woken under it
  bool stopping = false;
  std::vector<std::unique_ptr<Transfer>> inbox;
  std::vector<std::shared_ptr<URLSessionTaskCore>> cancels;
  std::vector<std::pair<std::shared_ptr<URLSessionTaskCore>, bool>> pauses;
  bool refusing = false;  // finishTasksAndInvalidate: no new tasks
  URLSessionEngine* owner = nullptr;
  std::vector<std::unique_ptr<Driver>> idleDrivers;  // for synchronous exchanges
  std::vector<Driver*> activeDrivers;               // synchronous exchanges under way

  // The I/O thread's own.
  std::unordered_map<const URLSessionTaskCore*, CURL*> runningByTask;

  // URLs parsed lately (only those of a scheme that is sent): a later request to one of them
  // copies its parsed parts instead of parsing its text again.
  class ParsedURLs {
   public:
    ParsedURLs() = default;
    ParsedURLs(const ParsedURLs&) = delete;
    ParsedURLs& operator=(const ParsedURLs&) = delete;
    ~ParsedURLs() {
      for (auto& entry : entries_) curl_url_cleanup(entry.url);
    }

    // A copy of the URL parsed from `text`, or null when it is not kept (or out of memory).
    CURLU* copy(const std::string& text) {
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries_) {
        if (entry.text == text) return curl_url_dup(entry.url);
      }
      return nullptr;
    }

    void keep(const std::string& text, CURLU* url) {
      CURLU* own = curl_url_dup(url);
      if (!own) return;
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries_) {
        if (entry.text == text) {
          curl_url_cleanup(own);
          return;
        }
      }
      if (entries_.size() < kMaxEntries) {
        entries_.push_back(Entry{text, own});
        return;
      }
      curl_url_cleanup(entries_[next_].url);
      entries_[next_] = Entry{text, own};
      next_ = (next_ + 1) % kMaxEntries;
    }

   private:
    static constexpr std::size_t kMaxEntries = 16;
    struct Entry {
      std::string text;
      CURLU* url;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
  };
  mutable ParsedURLs parsedURLs;

  // What the reply bodies in flight hold together, for every transfer of the session.
  const std::shared_ptr<ReplyBudget> budget;

  explicit Loop(URLSessionConfiguration c)
      : configuration(std::move(c)), budget(std::make_shared<ReplyBudget>(configuration.maximumInFlightResponseBytes)) {}

  // Under mutex, before stopping: starts the I/O thread with the first task. False when the
  // system refuses a thread; the next task tries again.
  bool startThreadLocked() {
    if (thread.joinable()) return true;
    try {
      thread = std::thread([this] { run(); });
      return true;
    } catch (const std::exception&) {
      return false;  // std::system_error: no thread now
    }
  }

  using TaskStart = URLSessionTaskCore::FirstStart;

  // Checks the request and builds its transfer, or says why it cannot be sent (memory for
  // it refused included).
  std::unique_ptr<Transfer> prepare(const std::shared_ptr<URLSessionTaskCore>& task, const URLRequest& request,
                                    std::optional<Error>& error, const UploadBody* body = nullptr) const {
    try {
      return build(task, request, error, body);
    } catch (const std::bad_alloc&) {
      error = makeURLError(kURLErrorUnknown, request.url, "there was not enough memory to start the request");
      error->userInfo.insert_or_assign(std::string(kUnderlyingErrorKey), Value(std::string("Cannot allocate memory")));
      return nullptr;
    }
  }

  std::unique_ptr<Transfer> build(const std::shared_ptr<URLSessionTaskCore>& task, const URLRequest& request,
                                  std::optional<Error>& error, const UploadBody* body) const {
    if (!isToken(request.method)) {
      error = refusedRequest(request, fmt::format("the method \"{}\" is not a valid token", request.method));
      return nullptr;
    }
    for (const auto& [name, value] : request.headers) {
      if (!isToken(name)) {
        error = refusedRequest(request, "a header name holds a character that is not allowed there");
        return nullptr;
      }
      if (!isSafeValue(value)) {
        error = refusedRequest(request, fmt::format("the value of header \"{}\" holds a line break", name));
        return nullptr;
      }
    }

    auto transfer = std::make_unique<Transfer>();
    transfer->task = task;
    transfer->url = request.url;
    transfer->parsedURL = parsedURLs.copy(request.url);
    if (!transfer->parsedURL) {
      transfer->parsedURL = curl_url();
      if (!transfer->parsedURL) {
        error = makeURLError(kURLErrorUnknown, request.url, "out of memory");
        return nullptr;
      }
      if (const CURLUcode rc = curl_url_set(transfer->parsedURL, CURLUPART_URL, request.url.c_str(), 0);
          rc != CURLUE_OK) {
        error = makeURLError(kURLErrorBadURL, request.url, curl_url_strerror(rc));
        return nullptr;
      }
      char* scheme = nullptr;
      curl_url_get(transfer->parsedURL, CURLUPART_SCHEME, &scheme, 0);
      const std::string schemeText = scheme ? scheme : "";
      curl_free(scheme);
      if (!equalsIgnoringAsciiCase(schemeText, "http") && !equalsIgnoringAsciiCase(schemeText, "https")) {
        error = makeURLError(kURLErrorUnsupportedURL, request.url,
                             fmt::format("the scheme \"{}\" is not http or https", schemeText));
        return nullptr;
      }
      parsedURLs.keep(request.url, transfer->parsedURL);
    }

    transfer->easy = curl_easy_init();
    if (!transfer->easy) {
      error = makeURLError(kURLErrorUnknown, request.url, "out of memory");
      return nullptr;
    }
    if (task) {
      transfer->download = task->kind() == URLSessionTaskCore::Kind::Download;
      if (auto delegate = task->reportsToDelegate() ? task->delegate() : nullptr) {
        transfer->delegateRedirects = delegate->handlesRedirection();
      }
    }
    // Only a redirect the delegate decides on builds its next request from this one.
    if (transfer->delegateRedirects) transfer->request = request;
    if (transfer->download) {
      auto made = makeDownloadFile();
      if (!made) {
        error = makeURLError(kURLErrorUnknown, request.url, "no temporary file for the download");
        return nullptr;
      }
      transfer->downloadPath = std::move(made->first);
      transfer->downloadFile = made->second;
    }
    if (body) {
      if (const auto* data = std::get_if<std::string>(body)) {
        transfer->requestBody = *data;
      } else if (const auto* file = std::get_if<std::filesystem::path>(body)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*file, ec);
        if (ec) {
          error = makeURLError(kURLErrorRequestBodyStreamExhausted, request.url,
                               fmt::format("the file {} cannot be read", file->string()));
          return nullptr;
        }
        transfer->bodyStream = BodyStream::withFile(*file);
        transfer->uploadLength = static_cast<curl_off_t>(size);
      } else if (const auto* stream = std::get_if<std::shared_ptr<BodyStream>>(body); stream && *stream) {
        transfer->bodyStream = *stream;
        transfer->uploadLength = declaredLength(request).value_or(-1);
      }
    } else {
      transfer->requestBody = request.body;
    }
    if (transfer->bodyStream) transfer->bodyStream->open();

    // The whole task is bounded from its first start, redirects included; the session's
    // credentials belong to the origin it was started for.
    const double resourceSeconds = resourceTimeoutSeconds();
    const auto now = UptimeClock::now();
    const auto resource = std::chrono::duration_cast<UptimeClock::duration>(std::chrono::duration<double>(resourceSeconds));
    TaskStart first{now + resource, request.url};
    if (task) first = task->firstStart(std::move(first));
    transfer->deadline = first.deadline;
    transfer->resourceTimeoutSeconds = resourceSeconds;
    transfer->budget = budget;
    bool credentialsGo = first.url == request.url;
    if (!credentialsGo) {
      const auto from = originOf(first.url);
      credentialsGo = from && from == originOf(request.url);
    }

    // What goes out: the request's headers, then the session's for names it does not set.
    std::vector<std::pair<std::string, std::string>> sessionHeaders;
    for (const auto& header : configuration.HTTPAdditionalHeaders) {
      const std::string& name = header.first;
      const bool given = std::any_of(request.headers.begin(), request.headers.end(),
                                     [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
      if (given || !isToken(name) || !isSafeValue(header.second)) continue;
      if (!credentialsGo && isCredentialHeader(name)) continue;
      sessionHeaders.push_back(header);
    }
    configure(*transfer, request, sessionHeaders);
    if (configuration.urlCache && request.method == "GET") {
      // The reply is filed under the headers that really went out, the session's included.
      transfer->cache = configuration.urlCache;
      transfer->cacheableRequest = request;
      for (auto& header : sessionHeaders) transfer->cacheableRequest->headers.push_back(std::move(header));
    }
    if (configuration.urlCache && !URLCache::isSafeMethod(request.method)) {
      transfer->invalidatedCache = configuration.urlCache;
      transfer->unsafeRequest.emplace();
      transfer->unsafeRequest->url = request.url;
      transfer->unsafeRequest->method = request.method;
    }
    transfer->bodyToDelegate = task && task->reportsToDelegate() && !transfer->cache;
    transfer->repeatable = (request.method == "GET" || request.method == "HEAD") && !transfer->bodyStream &&
                           !transfer->download && !(task && task->reportsToDelegate());
    return transfer;
  }

  // The session's whole-resource deadline in seconds: its configuration's when usable, else
  // seven days; never more than ten years, so that it stays a time on the steady clock.
  double resourceTimeoutSeconds() const {
    constexpr double kDefault = 7 * 24 * 60 * 60;
    const double s = configuration.resourceTimeoutSeconds;
    return s > 0 && std::isfinite(s) ? std::min(s, 10 * 365 * 86400.0) : kDefault;
  }

  double timeoutMillis(const URLRequest& request) const {
    const auto usable = [](double s) { return s > 0 && std::isfinite(s); };
    const double seconds = usable(request.timeoutSeconds)              ? request.timeoutSeconds
                           : usable(configuration.defaultTimeoutSeconds) ? configuration.defaultTimeoutSeconds
                                                                         : 60.0;
    return std::clamp(std::ceil(seconds * 1000.0), 1.0, kMaxTimeoutMillis);
  }

  void configure(Transfer& transfer, const URLRequest& request,
                 const std::vector<std::pair<std::string, std::string>>& sessionHeaders) const {
    CURL* easy = transfer.easy;
    transfer.idleTimeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeoutMillis(request)));
    transfer.maxBodyBytes = configuration.maximumResponseBytes;
    curl_easy_setopt(easy, CURLOPT_CURLU, transfer.parsedURL);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A name lookup runs on a thread of libcurl's own. One the resolver never answers must
    // not hold up the driver when its transfer is given up (deadline, time-out, cancel):
    // the lookup is left to end by itself instead of being waited for, so the deadline
    // holds and the driver's other transfers go on.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!configuration.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.caFile.c_str());
    if (!configuration.caPath.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, configuration.caPath.c_str());
    if (configuration.serverTrustEvaluator) {
      // The evaluator decides on the chain and the host name; libcurl's own host check
      // would refuse before it is asked. The chain is still checked (by the evaluator), so
      // peer verification stays on, and a refused chain fails the handshake.
      transfer.trustConfiguration = &configuration;
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslContext);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
      // A connection checked for another transfer is not reused unchecked.
      curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    // No overall time limit: the idle time-out is the drivers' (see Driver::perform).
    // A declared length past the cap fails once the head has come, before the body is read
    // (headEnded), so the failure can carry the response.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    const bool sendsBody = request.method != "GET" && request.method != "HEAD";
    transfer.sendsBody = sendsBody;
    // A request with a body is sent once at most, on whatever connection (onRequest).
    transfer.requestsStarted = 0;
    transfer.resendRefused = false;
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::onRequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    const bool streamed = sendsBody && transfer.bodyStream;
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      transfer.headRequest = true;
    } else if (streamed) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, transfer.uploadLength);
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
      transfer.uploadLength = static_cast<curl_off_t>(transfer.requestBody.size());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.requestBody.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.requestBody.data());
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (transfer.task) transfer.task->bytesExpectedToSend = sendsBody ? transfer.uploadLength : 0;

    bool hasContentType = false;
    bool hasAccept = false;
    const auto addHeader = [&](const std::string& name, const std::string& value) {
      hasContentType = hasContentType || equalsIgnoringAsciiCase(name, "Content-Type");
      hasAccept = hasAccept || equalsIgnoringAsciiCase(name, "Accept");
      // libcurl sends "Name;" as a header with an empty value; "Name:" would remove it.
      std::string line;
      line.reserve(name.size() + 2 + value.size());
      line.append(name);
      if (value.empty()) {
        line.push_back(';');
      } else {
        line.append(": ").append(value);
      }
      transfer.headerList = curl_slist_append(transfer.headerList, line.c_str());
    };
    for (const auto& [name, value] : request.headers) {
      // A streamed body's length is libcurl's to send (or chunked when not known).
      if (streamed && equalsIgnoringAsciiCase(name, "Content-Length")) continue;
      addHeader(name, value);
    }
    // The session's headers, for those the request does not set itself.
    for (const auto& [name, value] : sessionHeaders) addHeader(name, value);
    // A streamed body of unknown length goes out in chunks.
    if (streamed && transfer.uploadLength < 0) {
      const bool chunked = std::any_of(request.headers.begin(), request.headers.end(),
                                       [](const auto& h) { return equalsIgnoringAsciiCase(h.first, "Transfer-Encoding"); });
      if (!chunked) addHeader("Transfer-Encoding", "chunked");
    }
    // Suppress what libcurl would add on its own: "Expect: 100-continue", a form content
    // type on bodies, and "Accept: */*". The request goes out with the caller's headers only
    // (plus Host and Content-Length).
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
    if (sendsBody && !hasContentType) transfer.headerList = curl_slist_append(transfer.headerList, "Content-Type:");
    if (!hasAccept) transfer.headerList = curl_slist_append(transfer.headerList, "Accept:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
  }

  void ended(std::unique_ptr<Transfer> transfer, URLSessionReply reply) {
    runningByTask.erase(transfer->task.get());
    if (transfer->holdEvents && !reply.error && reply.response) {
      redirect(std::move(transfer), std::move(reply));
      return;
    }
    finishTask(std::move(transfer), std::move(reply));
  }

  // Hands a redirect reply to the task's delegate, which either names the request to go on
  // with (started afresh for the same task) or has the task complete with the reply.
  void redirect(std::unique_ptr<Transfer> transfer, URLSessionReply reply) {
    auto task = transfer->task;
    auto next = redirectRequest(*transfer, *reply.response);
    // A streamed body that keeps going (307, 308) is sent again from a fresh copy of its
    // stream; one that cannot be copied ends the task with the redirect reply.
    std::shared_ptr<BodyStream> body;
    if (next && transfer->bodyStream && next->method != "GET" && next->method != "HEAD") {
      body = transfer->bodyStream->copy();
      if (!body) next.reset();
    }
    if (!next || task->redirects.fetch_add(1) >= kMaxRedirects) {
      if (next) reply = transfer->failure(kURLErrorHTTPTooManyRedirects);
      transfer->holdEvents = false;
      finishTask(std::move(transfer), std::move(reply));
      return;
    }
    transfer.reset();
    std::weak_ptr<URLSessionEngine> engine = owner->weak_from_this();
    task->redirect(std::move(*reply.response), reply.data.value_or(std::string()), std::move(*next),
                   [engine, task, body = std::move(body)](URLRequest request) {
                     if (auto e = engine.lock()) {
                       if (body) {
                         const UploadBody upload(body);
                         e->start(task, request, &upload);
                       } else {
                         e->start(task, request);
                       }
                     } else {
                       task->finish(std::nullopt, std::nullopt,
                                    makeURLError(kURLErrorCancelled, request.url, "the session was invalidated"));
                     }
                   });
  }

  // Redirects followed in a row; the next one fails the task.
  static constexpr int kMaxRedirects = 10;

  void setPaused(const std::shared_ptr<URLSessionTaskCore>& task, bool paused) {
    auto it = runningByTask.find(task.get());
    if (it == runningByTask.end()) return;
    Transfer* transfer = io.find(it->second);
    if (!transfer) return;
    if (transfer->budgetPaused && transfer->userPaused != paused) transfer->budget->noteHeld(paused, transfer->pausedOrder);
    transfer->userPaused = paused;
    // One let go while waiting for room looks for it at once (room given back meanwhile was
    // passed over while it was held).
    if (!paused && transfer->budgetPaused) transfer->budget->give(0);
    if (paused) {
      curl_easy_pause(it->second, CURLPAUSE_ALL);
    } else {
      transfer->touch();
      // One still waiting for room goes on receiving once there is some.
      curl_easy_pause(it->second, (transfer->sendThrottled ? CURLPAUSE_SEND : 0) |
                                      (transfer->budgetPaused ? CURLPAUSE_RECV : 0));
    }
  }

  void cancelRunning(CURL* easy) {
    auto transfer = io.detach(easy);
    if (!transfer) return;
    URLSessionReply reply = transfer->failure(kURLErrorCancelled);
    ended(std::move(transfer), std::move(reply));
  }

  void admit(std::unique_ptr<Transfer> transfer) {
    // A cancel that came before the transfer reached this thread is honoured here; one that
    // comes later finds it in runningByTask.
    if (transfer->task->cancelRequested()) {
      URLSessionReply reply = transfer->failure(kURLErrorCancelled);
      finishTask(std::move(transfer), std::move(reply));
      return;
    }
    const URLSessionTaskCore* key = transfer->task.get();
    CURL* easy = transfer->easy;
    if (auto error = io.add(transfer)) {
      finishTask(std::move(transfer), URLSessionReply{std::nullopt, std::nullopt, std::move(error)});
      return;
    }
    runningByTask.emplace(key, easy);
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> adds;
      std::vector<std::shared_ptr<URLSessionTaskCore>> cancelled;
      std::vector<std::pair<std::shared_ptr<URLSessionTaskCore>, bool>> paused;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        adds.swap(inbox);
        cancelled.swap(cancels);
        paused.swap(pauses);
        stop = stopping;
      }
      for (auto& transfer : adds) admit(std::move(transfer));
      for (const auto& [task, hold] : paused) setPaused(task, hold);
      for (const auto& task : cancelled) {
        if (auto it = runningByTask.find(task.get()); it != runningByTask.end()) cancelRunning(it->second);
      }
      if (stop) {
        while (CURL* easy = io.anyTransfer()) cancelRunning(easy);
        return;
      }
      io.perform([this](std::unique_ptr<Transfer> transfer, URLSessionReply reply) {
        ended(std::move(transfer), std::move(reply));
      });
      io.wait(kIdlePollMillis);
    }
  }

  URLSessionReply cancelledReply(const URLRequest& request) const {
    return URLSessionReply{std::nullopt, std::nullopt,
                           makeURLError(kURLErrorCancelled, request.url, "the session was invalidated")};
  }

  URLSessionReply perform(const URLRequest& request) {
    std::optional<Error> error;
    auto transfer = prepare(nullptr, request, error);
    if (!transfer) return URLSessionReply{std::nullopt, std::nullopt, std::move(error)};
    if (transfer->cache) {
      if (auto cached = transfer->cache->cachedReply(*transfer->cacheableRequest)) return std::move(*cached);
    }

    std::unique_ptr<Driver> driver;
    {
      std::lock_guard lock(mutex);
      if (stopping) return cancelledReply(request);
      if (!idleDrivers.empty()) {
        driver = std::move(idleDrivers.back());
        idleDrivers.pop_back();
        activeDrivers.push_back(driver.get());
      }
    }
    if (!driver) {
      // A new multi handle is made outside the lock.
      driver = std::make_unique<Driver>();
      std::lock_guard lock(mutex);
      if (stopping) return cancelledReply(request);
      activeDrivers.push_back(driver.get());
    }

    std::optional<URLSessionReply> reply;
    if (auto addError = driver->add(transfer)) {
      reply = URLSessionReply{std::nullopt, std::nullopt, std::move(addError)};
    }
    while (!reply) {
      driver->perform([&](std::unique_ptr<Transfer> done, URLSessionReply r) {
        invalidateCache(*done, r);
        offerToCache(*done, r);
        done.reset();
        reply = std::move(r);
      });
      if (reply) break;
      if (driver->cancelled.load()) {
        auto stopped = driver->detach(driver->anyTransfer());
        reply = stopped ? stopped->failure(kURLErrorCancelled) : cancelledReply(request);
        break;
      }
      driver->wait(kIdlePollMillis);
    }

    {
      std::lock_guard lock(mutex);
      std::erase(activeDrivers, driver.get());
      if (!stopping && driver->empty() && idleDrivers.size() < kMaxIdleDrivers) {
        idleDrivers.push_back(std::move(driver));
      }
    }
    return std::move(*reply);
  }
};

URLSessionEngine::URLSessionEngine(URLSessionConfiguration configuration)
    : loop_(std::make_unique<Loop>(std::move(configuration))) {
  loop_->owner = this;
}

URLSessionEngine::~URLSessionEngine() { shutdown(); }

void URLSessionEngine::start(const std::shared_ptr<URLSessionTaskCore>& task, const URLRequest& request,
                             const UploadBody* body) {
  bool refused = false;
  {
    std::lock_guard lock(loop_->mutex);
    refused = loop_->refusing && task->redirects.load() == 0;
  }
  if (refused) {
    task->finish(std::nullopt, std::nullopt, makeURLError(kURLErrorCancelled, request.url, "the session was invalidated"));
    return;
  }
  std::optional<Error> error;
  auto transfer = loop_->prepare(task, request, error, body);
  if (!transfer) {
    task->finish(std::nullopt, std::nullopt, std::move(error));
    return;
  }
  if (transfer->cache) {
    if (auto cached = transfer->cache->cachedReply(*transfer->cacheableRequest)) {
      if (!transfer->download) {
        transfer.reset();
        task->finish(std::move(cached->data), std::move(cached->response), std::nullopt);
        return;
      }
      // A download is answered from the cache only once the whole body is in its file;
      // otherwise it goes to the server.
      if (auto path = writeDownloadFile(cached->data.value_or(std::string()))) {
        transfer.reset();
        if (task->reportsToDelegate()) {
          task->setDownloadLocation(std::move(*path));
          task->finish(std::nullopt, std::move(cached->response), std::nullopt);
        } else {
          task->finish(std::move(*path), std::move(cached->response), std::nullopt);
        }
        return;
      }
    }
  }
  bool noThread = false;
  {
    std::lock_guard lock(loop_->mutex);
    if (!loop_->stopping) {
      if (loop_->startThreadLocked()) {
        loop_->inbox.push_back(std::move(transfer));
        loop_->io.wakeup();
        return;
      }
      noThread = true;
    }
  }
  transfer.reset();
  task->finish(std::nullopt, std::nullopt,
               noThread ? makeURLError(kURLErrorUnknown, request.url,
                                       "the system refused the thread that runs the session's transfers")
                        : makeURLError(kURLErrorCancelled, request.url, "the session was invalidated"));
}

void URLSessionEngine::cancel(const std::shared_ptr<URLSessionTaskCore>& task) {
  std::lock_guard lock(loop_->mutex);
  if (loop_->stopping) return;  // shutdown cancels everything anyway
  loop_->cancels.push_back(task);
  loop_->io.wakeup();
}

void URLSessionEngine::setPaused(const std::shared_ptr<URLSessionTaskCore>& task, bool paused) {
  std::lock_guard lock(loop_->mutex);
  if (loop_->stopping) return;
  loop_->pauses.emplace_back(task, paused);
  loop_->io.wakeup();
}

void URLSessionEngine::refuseNewTasks() {
  std::lock_guard lock(loop_->mutex);
  loop_->refusing = true;
}

URLSessionReply URLSessionEngine::perform(const URLRequest& request) { return loop_->perform(request); }

std::size_t URLSessionEngine::peakInFlightResponseBytes() const { return loop_->budget->peak(); }

std::uint64_t URLSessionEngine::requestsRepeatedForRoom() const { return loop_->budget->repeated(); }

void URLSessionEngine::shutdown() {
  std::lock_guard shutdownLock(loop_->shutdownMutex);
  if (loop_->shutDown) return;
  std::vector<std::unique_ptr<Driver>> idle;
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stopping = true;
    loop_->io.wakeup();
    for (Driver* driver : loop_->activeDrivers) {
      driver->cancelled.store(true);
      driver->wakeup();
    }
    idle.swap(loop_->idleDrivers);
  }
  idle.clear();
  if (loop_->thread.joinable()) loop_->thread.join();
  loop_->shutDown = true;
}

}  // namespace velmora::platform::net
