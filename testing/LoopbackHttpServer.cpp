#include "testing/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/core/AsciiText.h"
#include "platform/net/ConnectionAcceptor.h"
#include "testing/IsolatedCacheFolder.h"

namespace velmora::testing {

namespace {
// Before any test makes the SDK's shared URL cache.
[[maybe_unused]] const bool cacheFolderIsolated = (isolateUserCacheFolder(), true);
}  // namespace

namespace {

// Caps both a single line and the sum of one request's header lines.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// Poll timeout, so the stop flag is looked at again at least every quarter second even if no
// descriptor turns readable.
constexpr int kPollMillis = 250;
// How many bytes a truncated reply declares beyond those it sends.
constexpr std::size_t kTruncateShortfall = 64;

using platform::equalsIgnoringAsciiCase;

// Plain sliding comparison at every offset. For example, "gzip, Chunked" contains "chunked".
bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equalsIgnoringAsciiCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Only spaces and tabs are removed, from both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A status not listed gets the phrase "Status", so 418 goes out as "HTTP/1.1 418 Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Returns the first header whose name matches without regard to case; later duplicates are never
// seen.
std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

// Reads from one connection socket; gives up when the peer closes, on an error, or when the
// server stops (the wake descriptor turns readable).
class SocketReader {
 public:
  // Keeps a reference to the server's stop flag, so the reader must not outlive the server.
  SocketReader(int fd, int wakeFd, const std::atomic<bool>& stop) : fd_(fd), wakeFd_(wakeFd), stop_(stop) {}

  // Appends more bytes to the buffer; false on EOF, error or stop.
  bool fill() {
    while (!stop_.load()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, kPollMillis);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) continue;
      // The wake pipe is checked before the socket, so a stopping server reads nothing more even
      // when data is waiting.
      if (fds[1].revents != 0) return false;
      if (fds[0].revents == 0) continue;
      char chunk[16 * 1024];
      // One successful fill appends at most one 16 KiB recv; callers loop until they have what
      // they need.
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // Zero means the peer closed its side.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  // A line ending in CRLF (or a bare LF), without its terminator.
  std::optional<std::string> line(std::size_t limit) {
    // Bytes already searched for a line feed are not scanned again after the next fill.
    std::size_t searched = 0;
    for (;;) {
      std::size_t lf = buffer_.find('\n', searched);
      if (lf != std::string::npos) {
        // Only one carriage return right before the line feed is dropped; a bare line feed also
        // ends the line.
        std::size_t end = (lf > 0 && buffer_[lf - 1] == '\r') ? lf - 1 : lf;
        std::string result = buffer_.substr(0, end);
        buffer_.erase(0, lf + 1);
        return result;
      }
      searched = buffer_.size();
      // The limit is compared with the whole buffer before reading more, so a line with no line
      // feed is given up once the buffer passes it.
      if (buffer_.size() > limit || !fill()) return std::nullopt;
    }
  }

  // Bytes past the n taken stay buffered for the next request on the same connection.
  std::optional<std::string> bytes(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string result = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return result;
  }

 private:
  int fd_;
  int wakeFd_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Decodes a chunked body. Anything after ';' on a size line is ignored, so "1A;x=y" reads 26
// bytes. A zero size ends the chunks, and trailer lines are read and thrown away.
std::optional<std::string> readChunkedBody(SocketReader& reader) {
  std::string body;
  for (;;) {
    auto sizeLine = reader.line(kMaxHeaderBytes);
    if (!sizeLine) return std::nullopt;
    std::string_view sizeText = trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
    if (sizeText.empty()) return std::nullopt;
    std::string digits(sizeText);
    char* end = nullptr;
    errno = 0;
    unsigned long long size = std::strtoull(digits.c_str(), &end, 16);
    // Rejects overflow and any text left unparsed, such as "1G".
    if (errno != 0 || end != digits.c_str() + digits.size()) return std::nullopt;
    if (size == 0) break;
    // The check is written as a subtraction so it cannot overflow; body.size() never passes
    // kMaxBodyBytes, so the subtraction cannot wrap either.
    if (size > kMaxBodyBytes - body.size()) return std::nullopt;
    auto data = reader.bytes(static_cast<std::size_t>(size));
    if (!data) return std::nullopt;
    body += *data;
    // After each chunk's data only an empty line may follow, and a limit of 2 leaves room for just
    // the CRLF.
    auto terminator = reader.line(2);
    if (!terminator || !terminator->empty()) return std::nullopt;
  }
  // Trailer fields, up to the empty line.
  for (;;) {
    auto trailer = reader.line(kMaxHeaderBytes);
    if (!trailer) return std::nullopt;
    if (trailer->empty()) return body;
  }
}

}  // namespace

// The fd belongs to whoever joins the thread, and that party closes it. The thread sets finished
// as its last step, so the accept loop knows it can reap it.
struct LoopbackHttpServer::Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> finished{false};
};

std::optional<std::string> LoopbackHttpServer::RecordedRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

LoopbackHttpServer::LoopbackHttpServer() {
  // Targets that match no handler, reply or fallback get a 404.
  defaultReply_.status = 404;

  // Because the constructor throws, the destructor never runs, so this closes whatever was already
  // opened. errno is read first so the close calls cannot change it.
  auto fail = [this](const char* what) {
    std::error_code code(errno, std::generic_category());
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
    throw std::system_error(code, what);
  };

  int pipeFds[2];
  // Non-blocking, so the destructor's one-byte write cannot block.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) fail("loopback server: pipe");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("loopback server: socket");
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname reads back which one.
  address.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("loopback server: bind");
  if (::listen(listenFd_, 1024) != 0) fail("loopback server: listen");
  socklen_t length = sizeof address;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("loopback server: getsockname");
  }
  port_ = ntohs(address.sin_port);

  acceptor_ = std::make_unique<platform::net::ConnectionAcceptor>(listenFd_, SOCK_CLOEXEC);
  // The thread starts last, once every descriptor it polls is open.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock so the predicates in waitForStop cannot miss it before the
    // notify.
    stopping_ = true;
  }
  stopFlag_.store(true);
  changed_.notify_all();
  char byte = 1;
  // The pipe is never read, so this one byte keeps it readable for every poll in the accept loop
  // and in every SocketReader.
  while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  if (acceptThread_.joinable()) acceptThread_.join();

  // The accept thread is gone, so the list no longer grows.
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock but joined outside it, because connection threads lock mutex_ in
    // replyFor and when recording requests.
    connections.swap(connections_);
  }
  // Shutting down every socket first unblocks their reads and writes, so the joins that follow
  // return.
  for (auto& connection : connections) ::shutdown(connection->fd, SHUT_RDWR);
  for (auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
    ::close(connection->fd);
  }
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string LoopbackHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::setReply(std::string target, Reply reply) {
  std::lock_guard lock(mutex_);
  // A second reply for the same target replaces the first.
  replies_.insert_or_assign(std::move(target), std::move(reply));
}

void LoopbackHttpServer::setDefaultReply(Reply reply) {
  std::lock_guard lock(mutex_);
  defaultReply_ = std::move(reply);
}

void LoopbackHttpServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<LoopbackHttpServer::RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Returns false if the bound passes first; serve notifies after each recorded request.
bool LoopbackHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

void LoopbackHttpServer::setHandler(std::string target, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(target)] = std::move(handler);
}

// Picks the reply in this order: a handler for the exact target, a handler for the target without
// its query, a reply for the exact target, a reply without the query, the fallback handler, then
// the default reply. For example, "/beacons?page=2" reaches a handler set for "/beacons". Handlers
// run outside the lock, so they may call back into the server.
LoopbackHttpServer::Reply LoopbackHttpServer::replyFor(const RecordedRequest& request) const {
  const std::string& target = request.target;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(target); it != handlers_.end()) {
      handler = it->second;
    } else if (auto query = target.find('?'); query != std::string::npos) {
      if (auto q = handlers_.find(std::string_view(target).substr(0, query)); q != handlers_.end()) handler = q->second;
    }
  }
  if (handler) return handler(request);
  Handler fallback;
  {
    std::lock_guard lock(mutex_);
    if (auto it = replies_.find(target); it != replies_.end()) return it->second;
    if (auto query = target.find('?'); query != std::string::npos) {
      if (auto it = replies_.find(std::string_view(target).substr(0, query)); it != replies_.end()) return it->second;
    }
    if (!fallbackHandler_) return defaultReply_;
    fallback = fallbackHandler_;
  }
  return fallback(request);
}

void LoopbackHttpServer::setFallbackHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  fallbackHandler_ = std::move(handler);
}

std::size_t LoopbackHttpServer::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return connectionsAccepted_;
}

// Also serves as a sleep the stop can cut short: true means the server is stopping, false means
// the bound passed.
bool LoopbackHttpServer::waitForStop(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return stopping_; });
}

bool LoopbackHttpServer::waitForStop() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_; });
  return true;
}

// Caller holds mutex_. Running connections stay in front in their order. Finished ones are joined
// and closed; their threads have already set finished as their last step.
void LoopbackHttpServer::reapFinishedLocked() {
  auto finished = std::stable_partition(connections_.begin(), connections_.end(),
                                        [](const auto& c) { return !c->finished.load(); });
  for (auto it = finished; it != connections_.end(); ++it) {
    (*it)->thread.join();
    ::close((*it)->fd);
  }
  connections_.erase(finished, connections_.end());
}

void LoopbackHttpServer::acceptLoop() {
  while (!stopFlag_.load()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollMillis);
    {
      std::lock_guard lock(mutex_);
      // Reaping runs on every pass, timeouts included, so a finished connection is closed within
      // about one poll period.
      reapFinishedLocked();
    }
    // Any poll error except EINTR ends accepting for good.
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;

    const auto taken = acceptor_->accept();
    if (taken.fd < 0) {
      // No descriptor to be had: wait before trying again rather than spin on a listener
      // that stays readable.
      if (taken.retryAfter.count() > 0 && waitForStop(taken.retryAfter)) return;
      continue;
    }
    const int fd = taken.fd;
    // Replies go out in several writes; without this, Nagle's algorithm and the client's
    // delayed acknowledgement add tens of milliseconds to every exchange.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Counted even when the connection is refused just below.
    ++connectionsAccepted_;
    // The refused client sees its connection closed at once.
    if (stopping_ || connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    // The raw pointer stays valid for the thread's whole life, because the owning unique_ptr stays
    // in connections_ until that thread is joined.
    Connection* raw = connection.get();
    try {
      raw->thread = std::thread([this, raw] {
        serve(*raw);
        // The descriptor stays open until the thread is joined so that its number cannot be
        // reused while someone else might still shut it down.
        ::shutdown(raw->fd, SHUT_RDWR);
        raw->finished.store(true);
      });
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to serve it: the client sees the connection closed
      continue;
    }
    connections_.push_back(std::move(connection));
  }
}

void LoopbackHttpServer::serve(Connection& connection) {
  // Each connection reads through its own buffer, so requests sent back to back on one connection
  // are served in turn.
  SocketReader reader(connection.fd, wakeRead_, stopFlag_);
  for (;;) {
    // Request line; tolerate stray empty lines between requests.
    std::optional<std::string> requestLine;
    do {
      requestLine = reader.line(kMaxHeaderBytes);
      if (!requestLine) return;
    } while (requestLine->empty());

    RecordedRequest request;
    std::string_view lineView(*requestLine);
    std::size_t firstSpace = lineView.find(' ');
    std::size_t lastSpace = lineView.rfind(' ');
    // The line needs at least two spaces. The target is everything between the first and the last,
    // trimmed, so "GET /a b HTTP/1.1" gives the target "/a b".
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return;
    request.method = std::string(lineView.substr(0, firstSpace));
    request.target = std::string(trim(lineView.substr(firstSpace + 1, lastSpace - firstSpace - 1)));
    std::string version(lineView.substr(lastSpace + 1));

    std::size_t headerBytes = 0;
    for (;;) {
      auto headerLine = reader.line(kMaxHeaderBytes);
      if (!headerLine) return;
      if (headerLine->empty()) break;
      // Line terminators are not counted.
      headerBytes += headerLine->size();
      if (headerBytes > kMaxHeaderBytes) return;
      std::size_t colon = headerLine->find(':');
      // A header line without a colon drops the connection. Headers are kept in order, duplicates
      // included.
      if (colon == std::string::npos) return;
      std::string_view view(*headerLine);
      request.headers.emplace_back(std::string(view.substr(0, colon)), std::string(trim(view.substr(colon + 1))));
    }

    auto expect = request.header("Expect");
    // The interim reply goes out before the body is read, since such clients may hold the body
    // back until they see it.
    if (expect && equalsIgnoringAsciiCase(trim(*expect), "100-continue")) {
      if (!sendAll(connection.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
    }

    auto transferEncoding = request.header("Transfer-Encoding");
    // Chunked encoding wins over Content-Length; with neither header the body stays empty.
    if (transferEncoding && containsIgnoreCase(*transferEncoding, "chunked")) {
      auto body = readChunkedBody(reader);
      if (!body) return;
      request.body = std::move(*body);
    } else if (auto contentLength = request.header("Content-Length")) {
      std::string digits(trim(*contentLength));
      char* end = nullptr;
      errno = 0;
      unsigned long long length = std::strtoull(digits.c_str(), &end, 10);
      // An empty, non-numeric, overflowing or over-64-MiB length drops the connection without a
      // reply.
      if (digits.empty() || errno != 0 || end != digits.c_str() + digits.size() || length > kMaxBodyBytes) return;
      auto body = reader.bytes(static_cast<std::size_t>(length));
      if (!body) return;
      request.body = std::move(*body);
    }

    auto connectionHeader = request.header("Connection");
    // HTTP/1.0 keeps the connection only if asked with keep-alive; other versions keep it unless
    // asked with close.
    bool keepAlive = version == "HTTP/1.0" ? (connectionHeader && containsIgnoreCase(*connectionHeader, "keep-alive"))
                                           : !(connectionHeader && containsIgnoreCase(*connectionHeader, "close"));
    bool isHead = request.method == "HEAD";
    Reply reply = replyFor(request);

    {
      std::lock_guard lock(mutex_);
      // Past kMaxRequests, requests are still answered but no longer stored.
      if (requests_.size() < kMaxRequests) requests_.push_back(std::move(request));
    }
    changed_.notify_all();

    // If the server stops during the delay, no reply is sent.
    if (reply.delay.count() > 0 && waitForStop(reply.delay)) return;

    switch (reply.mode) {
      case Reply::Mode::Close:
        return;
      case Reply::Mode::Stall:
        // Holds the connection without answering until the server stops.
        waitForStop();
        return;
      case Reply::Mode::Raw:
        // The body is sent exactly as given, with no status line or headers, and the connection
        // then ends.
        sendAll(connection.fd, reply.body);
        return;
      case Reply::Mode::Reset: {
        // Disconnecting an established TCP socket (connect with AF_UNSPEC) aborts it with
        // RST at once, while the descriptor itself stays open until the thread is joined.
        struct linger abort {};
        abort.l_onoff = 1;
        abort.l_linger = 0;
        ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        ::connect(connection.fd, &unspecified, sizeof unspecified);
        return;
      }
      case Reply::Mode::StallAfterHeaders:
      case Reply::Mode::Normal:
      case Reply::Mode::Truncate:
        break;
    }

    bool truncate = reply.mode == Reply::Mode::Truncate;
    // The body is shorter than declared, so the connection must close for the client to see the
    // early end.
    if (truncate) keepAlive = false;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
      if (truncate && equalsIgnoringAsciiCase(name, "Content-Length")) continue;
      head += name + ": " + value + "\r\n";
    }
    if (!findHeader(reply.headers, "Content-Type")) head += "Content-Type: application/json\r\n";
    if (truncate) {
      // For example, a 100-byte body is declared as 164 bytes, then 100 bytes are sent and the
      // connection closes.
      head += "Content-Length: " + std::to_string(reply.body.size() + kTruncateShortfall) + "\r\n";
    } else if (!findHeader(reply.headers, "Content-Length") && !findHeader(reply.headers, "Transfer-Encoding")) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";

    if (!sendAll(connection.fd, head)) return;
    // The client gets the status line and headers, then nothing more until the server stops.
    if (reply.mode == Reply::Mode::StallAfterHeaders) {
      waitForStop();
      return;
    }
    // Sends the body trickleBytes at a time with trickleInterval between pieces: a 10-byte body
    // with 4-byte pieces goes out as 4, 4 and 2 bytes, with two waits in between.
    if (!isHead && reply.trickleBytes > 0) {
      std::string_view rest(reply.body);
      while (!rest.empty()) {
        const std::string_view piece = rest.substr(0, reply.trickleBytes);
        if (!sendAll(connection.fd, piece)) return;
        rest.remove_prefix(piece.size());
        if (!rest.empty() && waitForStop(reply.trickleInterval)) return;
      }
    } else if (!isHead && !sendAll(connection.fd, reply.body)) {
      return;
    }
    // Returning ends the connection, because the thread's lambda shuts the socket down after
    // serve.
    if (!keepAlive) return;
  }
}

}  // namespace velmora::testing
