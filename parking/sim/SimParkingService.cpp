/*
 * A fake parking service that answers HTTP on the loopback interface, for tests. One background
 * thread polls the listener and every open connection. It reads each request's head and body
 * within fixed limits, records the request, answers it through `answer()` and closes the
 * connection after the reply. Answers come from canned JSON, or from car parks given to
 * `addCarPark`; enter and exit calls track which user is parked where. When accounts or a token
 * lifetime are configured, sign-in and tokens are checked first. Everything the server thread and
 * the test's callers share lives in `State`, under its mutex.
 */
#include "parking/sim/SimParkingService.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <thread>

#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/net/ConnectionAcceptor.h"

namespace velmora {
namespace {

using platform::Value;

// Gives "kBeaconUuid:major:minor". For example, `beaconId(100, 1)` is the first beacon of the
// north entry lane in `lanes()`.
std::string beaconId(int major, int minor) {
  return fmt::format("{}:{}:{}", SimParkingService::kBeaconUuid, major, minor);
}

// One lane: id, type (1 entry, 2 exit), name and its three beacons.
Value lane(int laneId, int laneType, std::string_view name, std::string_view shortName, int major, int sortOrder) {
  // Lane beacon ids are `laneId * 10 + i` and minors run from 1 to 3. Lane 101 with major 100 gets
  // beacons 1010, 1011 and 1012, with ids ending ":100:1", ":100:2" and ":100:3".
  Value beacons = Value::makeArray();
  for (int i = 0; i < 3; ++i) {
    beacons.append(Value::makeDict({{"laneBeaconId", laneId * 10 + i}, {"beaconId", beaconId(major, i + 1)}}));
  }
  // Every lane shares the same group, detection timings and sensitivities; only its id, type, sort
  // order and names differ.
  return Value::makeDict({{"laneId", laneId},
                          {"laneType", laneType},
                          {"laneGroupId", 3},
                          {"laneGroupDelay", 5},
                          {"detectionType", 1},
                          {"minRSSI", -85},
                          {"minDetectionSecs", 2},
                          {"maxDetectionSecs", 30},
                          {"retrySecs", 10},
                          {"sortOrder", sortOrder},
                          {"name", name},
                          {"shortName", shortName},
                          {"beaconSensitivity", -90},
                          {"laneSensitivity", 4},
                          {"laneBeacons", std::move(beacons)}});
}

// The default car park has two entry lanes, on majors 100 and 200, and one exit lane, on major
// 300.
Value lanes() {
  return Value::makeArray({lane(101, 1, "North entry", "N-IN", 100, 1), lane(102, 1, "South entry", "S-IN", 200, 2),
                           lane(201, 2, "Main exit", "OUT", 300, 3)});
}

// Every reply body goes through the JSON writer, so whatever a car park is called, the body
// is JSON the client can read.
std::string text(const Value& body) {
  // If the writer fails, the reply body is empty.
  auto written = platform::json::write(body);
  return written ? *written : std::string();
}

// Every reply built with `ok` carries HTTP status 200, refusals in the body included.
SimParkingService::Reply ok(const Value& body) { return {200, text(body)}; }

// A reply with "result" and "message", and the fields given.
Value success(std::string_view message, std::initializer_list<std::pair<const std::string, Value>> fields = {}) {
  // The fields given are put in first; "result" and "message" are set after them.
  Value body = Value::makeDict(fields);
  body.set("result", "Success");
  body.set("message", message);
  return body;
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching `std::tolower` as negative
  // values, which it does not accept.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The paths answer() answers: their requests are counted for as long as the service runs.
constexpr std::array<std::string_view, 12> kServicePaths{
    "/v4.0/user/login",   "/v4.0/user/authtoken", "/v4.0/user/create",          "/v4.0/user/createuser",
    "/v4.0/user/update",  "/v4.0/user/detail",    "/v4.0/user/status",          "/v4.0/carpark/detail",
    "/v4.0/carpark/enter", "/v4.0/carpark/exit",  "/v4.0/carpark/notification", "/v4.0/carpark/beaconpayload"};

bool isServicePath(std::string_view path) {
  // Only exact matches count. A query string has already been cut off by `parseHead`, so
  // "/v4.0/user/login?x=1" counts as the login path.
  return std::find(kServicePaths.begin(), kServicePaths.end(), path) != kServicePaths.end();
}

std::string_view reasonPhrase(int status) {
  // Any status not listed, 500 for example, goes out as "Error".
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

std::string replyText(int status, std::string_view body) {
  // Each connection carries exactly one request: the reply says "Connection: close", and the loop
  // closes the connection once the reply is sent.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reasonPhrase(status), body.size(), body);
}

// A longer deadline asked for is this one (a day); one that is no number is none at all.
constexpr double kLongestRequestDeadlineSeconds = 86400;

// How many bytes one wake-up reads from one connection at most, so that a client that sends
// without pause takes its turn with the others.
constexpr std::size_t kReadChunk = 16 * 1024;
// With 16 KiB chunks, one wake-up reads at most 256 KiB from one connection.
constexpr int kChunksPerTurn = 16;

// Also the number of waiting connections passed to `refuseWaiting` during a descriptor shortage.
constexpr int kBacklog = 64;
// How long accepts may find no descriptor, with no connection open, before the connections
// waiting are refused.
constexpr std::chrono::seconds kLongestShortage{1};

// A request's share of the record.
std::size_t recordedBytes(const SimParkingService::Request& r) {
  // Only the text sizes are summed, not the containers' overhead. This is the measure `keptBytes`
  // holds against `kKeptRequestBytes`.
  std::size_t n = r.method.size() + r.path.size() + r.body.size();
  for (const auto& [name, value] : r.headers) n += name.size() + value.size();
  return n;
}

}  // namespace

// The data set and the user's status.
struct SimParkingService::State {
  struct CarPark {
    // `body` is the details JSON as the JSON writer gives it back. `beaconIds` is searched by
    // `detailReply`, and `laneIds` by `enterLane`.
    std::int64_t carParkId = 0;
    std::string name;
    std::string body;
    std::vector<std::string> beaconIds;
    std::vector<std::int64_t> laneIds;
  };

  // Mutable, so that the const readers can lock it too.
  mutable std::mutex mutex;
  // Set by the first successful `addCarPark`. From then on, detail requests are answered only from
  // the added car parks.
  bool useDataSet = false;
  std::vector<CarPark> carParks;
  // The users in a car park, by user id (a user out of every car park has no entry), and the
  // user of the last enter or exit.
  struct Parked {
    std::int64_t carParkId = 0;
    std::string carParkName;
  };
  std::map<std::int64_t, Parked> parked;
  // `inCarPark()` and `statusCarParkId()` with no argument look up this user.
  std::int64_t lastParkingUser = kUserId;

  // The record of requests taken: the last ones, and counts of those to the service's paths.
  std::deque<Request> kept;
  // Always the sum of `recordedBytes` over `kept`. `take` adds each new request and subtracts each
  // one it drops.
  std::size_t keptBytes = 0;
  // `std::less<>` lets `find` take a `string_view` without building a string.
  std::map<std::string, std::uint64_t, std::less<>> counts;

  // Sign-in, when it is checked.
  struct Token {
    std::int64_t userId = 0;
    double issuedAt = 0;
  };
  // When false, `checkedAnswer` steps aside and every path gets its canned answer.
  bool checking = false;
  std::vector<Account> accounts;
  std::optional<double> tokenLifetime;
  // Returns seconds. The constructor fills it with the steady clock unless `Options` gives its own
  // clock.
  std::function<double()> clock;
  std::map<std::string, Token, std::less<>> tokens;
  // The tokens in the order they were issued, for dropping the expired ones oldest first.
  std::deque<std::pair<double, std::string>> issueOrder;
  // Numbers every token issued, so that two tokens for one user differ: "tok-5-1", then "tok-5-2".
  std::uint64_t tokensIssued = 0;

  // Drops the tokens whose lifetime has run out (none without a lifetime).
  void dropExpiredTokens() {
    // Without a lifetime tokens never expire, and `issueOrder` stays empty.
    if (!tokenLifetime) return;
    const double current = clock();
    // Stops at the first token that is still within its lifetime; with a clock that never goes
    // back, every later one is still within it as well. With a lifetime of 60, a token issued at
    // 100 is dropped once the clock reads 160.
    while (!issueOrder.empty() && current - issueOrder.front().first >= *tokenLifetime) {
      tokens.erase(issueOrder.front().second);
      issueOrder.pop_front();
    }
  }
  // Above `kUserId` and above every configured account's id. The constructor sets it.
  std::int64_t nextUserId = 0;
};

// One listening socket on the loopback interface and the thread that answers it.
struct SimParkingService::Server {
  int listener = -1;
  int port = 0;
  // Each connection must be answered and closed within this time of being accepted.
  std::chrono::steady_clock::duration deadline{};
  // Atomic, because the destructor sets it on another thread while the loop reads it.
  std::atomic<bool> stopping{false};
  std::unique_ptr<platform::net::ConnectionAcceptor> acceptor;
  std::thread thread;

  ~Server() {
    // Set before the join, so the loop sees it within 50 ms and returns. The thread has then
    // stopped using the acceptor before it is reset.
    stopping = true;
    if (thread.joinable()) thread.join();
    // The acceptor's reserve may be a descriptor of the listener: it goes first.
    acceptor.reset();
    if (listener >= 0) ::close(listener);
  }
};

// One connection taken, from its request to its reply.
struct SimParkingService::Connection {
  // Each phase decides what poll waits for: POLLOUT in `Reply`, POLLIN in the others.
  enum class Phase {
    Request,  // reading the request
    Reply,    // sending the reply
    Drain,    // refused: the reply is sent, what the client still sends is read and dropped
    Done,     // to be closed
  };
  int fd = -1;
  Phase phase = Phase::Request;
  std::chrono::steady_clock::time_point deadline;
  std::string in;
  // Lets `readFrom` continue its search for the blank line where it left off.
  std::size_t scanned = 0;    // how much of `in` was searched for the end of the head
  // Stays 0 until the head has been parsed. `readFrom` tests it to know whether the head is done.
  std::size_t bodyStart = 0;  // where the body starts, once the head is whole
  std::size_t bodyLength = 0;
  Request request;
  std::string out;
  std::size_t sent = 0;
  // Set only by `refuse`. Such a connection moves to `Drain` after its reply, not to `Done`.
  bool drainAfterReply = false;

  void refuse(int status) {
    // The refusal has an empty body. The input buffer's memory is freed, because the rest of this
    // request will only be dropped.
    out = replyText(status, "");
    sent = 0;
    phase = Phase::Reply;
    drainAfterReply = true;
    in.clear();
    in.shrink_to_fit();
  }

  // Parses the head that ends at `end` (its blank line); false after refusing it.
  bool parseHead(std::size_t end) {
    // `end` is the position of the head's "\r\n\r\n", so the request line's own "\r\n" is found at
    // or before it.
    const std::size_t lineEnd = in.find("\r\n");
    const std::string_view line(in.data(), lineEnd);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // The request line is refused when the method is empty, when there are fewer than two spaces,
    // or when the target is empty. "GET /x HTTP/1.1" gives 3 and 6 for the two spaces and is
    // accepted.
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) {
      refuse(400);
      return false;
    }
    request.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = std::string(target.substr(0, target.find('?')));
    std::optional<std::string> length;
    // Every header line ends in "\r\n" at or before `end`, so `next` always finds one, and the
    // last header's is at `end` itself.
    for (std::size_t at = lineEnd + 2; at < end;) {
      const std::size_t next = in.find("\r\n", at);
      const std::string_view header(in.data() + at, next - at);
      at = next + 2;
      const std::size_t colon = header.find(':');
      // A line without a colon is skipped rather than refused.
      if (colon == std::string_view::npos) continue;
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // Names are lowercased, so "Content-Length" and "content-length" are the same header.
      std::string name = lower(std::string(header.substr(0, colon)));
      if (name == "content-length") {
        // A repeated Content-Length must repeat the same text: "5" followed by "05" is refused.
        if (length && *length != value) {
          refuse(400);
          return false;
        }
        length = std::string(value);
      }
      request.headers[std::move(name)] = std::string(value);
    }
    if (length) {
      // An empty value, a sign or any non-digit ("+5", "-1", "5 ") gives 400.
      if (length->empty() || length->find_first_not_of("0123456789") != std::string::npos) {
        refuse(400);
        return false;
      }
      // More digits than the bound has is over it, whatever the number.
      const std::string digits = length->substr(std::min(length->find_first_not_of('0'), length->size()));
      if (digits.size() > std::to_string(kMaxBodyBytes).size() ||
          (!digits.empty() && std::stoull(digits) > kMaxBodyBytes)) {
        refuse(413);
        return false;
      }
      bodyLength = digits.empty() ? 0 : static_cast<std::size_t>(std::stoull(digits));
    }
    // Skips the blank line's four bytes. The result is nonzero from here on, which marks the head
    // as done.
    bodyStart = end + 4;
    return true;
  }
};

// The first beacon of the default car park's north entry lane.
std::string SimParkingService::entryBeaconId() { return beaconId(100, 1); }

// The canned details reply, used until a car park is added with `addCarPark`.
std::string SimParkingService::carParkDetailsJson() {
  return text(success("", {{"carParkId", kCarParkId},
                           {"carParkName", "Harbour Street"},
                           {"availableSpaces", 42},
                           {"homeCarPark", true},
                           {"lanes", lanes()}}));
}

SimParkingService::SimParkingService(Listen listen) : SimParkingService(Options{}, listen) {}

SimParkingService::SimParkingService(Options options, Listen listen) : state_(std::make_shared<State>()) {
  State& state = *state_;
  // Accounts alone, or a token lifetime alone, turn checking on.
  state.checking = !options.accounts.empty() || options.tokenLifetimeSeconds.has_value();
  state.accounts = std::move(options.accounts);
  state.tokenLifetime = options.tokenLifetimeSeconds;
  // The default clock is the steady clock, in seconds.
  state.clock = options.clock ? std::move(options.clock) : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  state.nextUserId = kUserId + 1;
  // With accounts 10 and 42 and a smaller `kUserId`, the first created account gets id 43.
  for (const Account& a : state.accounts) state.nextUserId = std::max(state.nextUserId, a.userId + 1);
  // With `Listen::None` there is no socket and no thread: `baseUrl()` is empty and nothing is
  // served.
  if (listen == Listen::None) return;
  server_ = std::make_unique<Server>();
  Server& server = *server_;
  const double deadline = options.requestDeadlineSeconds;
  // NaN and negative values become 0, and anything over a day becomes a day. With 0, every
  // connection has already run out on the loop's next pass.
  server.deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
      std::isnan(deadline) ? 0.0 : std::clamp(deadline, 0.0, kLongestRequestDeadlineSeconds)));
  // Non-blocking, so a failed accept returns at once instead of stalling the loop.
  server.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server.listener < 0) throw std::runtime_error("SimParkingService: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel pick a free port; `getsockname` reads back which one it chose.
  address.sin_port = 0;
  if (::bind(server.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server.listener, kBacklog) != 0) {
    throw std::runtime_error("SimParkingService: cannot listen on the loopback interface");
  }
  socklen_t length = sizeof address;
  ::getsockname(server.listener, reinterpret_cast<sockaddr*>(&address), &length);
  server.port = ntohs(address.sin_port);
  // Made now, while a descriptor is free for its reserve: a connection that comes when the
  // process has none left is still taken and answered.
  server.acceptor =
      std::make_unique<platform::net::ConnectionAcceptor>(server.listener, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // Started last, once every field of `Server` is set, since the loop reads them.
  server.thread = std::thread([this] { serveConnections(); });
}

// One loop serves every connection: poll says which can go on, none is waited for, and each
// ends by its deadline. The loop looks at `stopping` at least every 50 ms.
void SimParkingService::serveConnections() {
  using Clock = std::chrono::steady_clock;
  using Phase = Connection::Phase;
  Server& server = *server_;
  std::vector<std::unique_ptr<Connection>> open;
  std::vector<pollfd> polled;
  // While no descriptor is to be had, the next accept waits until then instead of finding
  // the listener readable at once and spinning.
  Clock::time_point acceptFrom{};
  // Since when accepts have found no descriptor (max: the last one found one).
  constexpr Clock::time_point kNotShort = Clock::time_point::max();
  Clock::time_point shortSince = kNotShort;
  while (!server.stopping) {
    // Deadlines are checked first, so a connection that has run out is closed whatever it would
    // have read or written this pass.
    Clock::time_point now = Clock::now();
    for (auto& c : open) {
      if (now < c->deadline) continue;
      // Only a connection still reading its request is told 408. One that is sending a reply or
      // draining is simply closed.
      if (c->phase == Phase::Request) {
        // Too slow: say so if the socket takes it, drop what waits unread, and close.
        const std::string timeout = replyText(408, "");
        (void)::send(c->fd, timeout.data(), timeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        char sink[4096];
        int turns = 0;
        while (turns++ < kChunksPerTurn && ::recv(c->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
      }
      c->phase = Phase::Done;
    }
    // `remove_if` is used here for its side effect as well: each closed connection hands its
    // descriptor back to the acceptor.
    const auto closed = std::remove_if(open.begin(), open.end(), [&](const std::unique_ptr<Connection>& c) {
      if (c->phase != Phase::Done) return false;
      // Its descriptor goes back to the acceptor's reserve when that was used up, so a
      // connection waiting in the queue can be taken at once.
      server.acceptor->release(c->fd);
      // With a descriptor back, the listener is polled again on this pass rather than after the
      // shortage wait.
      acceptFrom = {};
      return true;
    });
    open.erase(closed, open.end());

    polled.clear();
    Clock::time_point wake = now + std::chrono::milliseconds(50);
    // At `kMaxConnections` the listener is not polled at all, so new clients wait in the kernel's
    // queue.
    const bool room = open.size() < kMaxConnections;
    const bool listening = room && now >= acceptFrom;
    if (listening) polled.push_back({server.listener, POLLIN, 0});
    // During a shortage the listener is left out of the poll, and the loop wakes in time to try it
    // again.
    if (room && !listening) wake = std::min(wake, acceptFrom);
    for (const auto& c : open) {
      // The polled entries must stay in this order, listener first if present and then one per
      // open connection, because the results are matched back by position.
      polled.push_back({c->fd, static_cast<short>(c->phase == Phase::Reply ? POLLOUT : POLLIN), 0});
      wake = std::min(wake, c->deadline);
    }
    // Rounded up, so poll does not return just before a deadline and spin. A deadline already past
    // gives a wait of 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    // A timeout, or a failure such as EINTR, goes straight back to the top, where deadlines are
    // handled.
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<std::int64_t>(wait, 0))) <= 0) continue;

    // Connection `i`'s result is `polled[first + i]`.
    const std::size_t first = listening ? 1 : 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (polled[first + i].revents == 0) continue;
      Connection& c = *open[i];
      // If this read completes the request, the reply is sent in the same wake-up without waiting
      // for POLLOUT.
      if (c.phase == Phase::Request) readFrom(c);
      if (c.phase == Phase::Reply) {
        while (c.sent < c.out.size()) {
          const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          // A send of 0, or any other error, closes the connection.
          if (n <= 0) {
            c.phase = Phase::Done;
            break;
          }
          c.sent += static_cast<std::size_t>(n);
        }
        if (c.phase == Phase::Reply && c.sent == c.out.size()) {
          if (c.drainAfterReply) {
            // Refused before its request was read whole: what it still sends is dropped
            // until it closes, so that closing does not reset the reply away before it is read.
            ::shutdown(c.fd, SHUT_WR);
            c.phase = Phase::Drain;
          } else {
            c.phase = Phase::Done;
          }
          // Frees the reply's memory once it has been sent.
          std::string().swap(c.out);
        }
      } else if (c.phase == Phase::Drain) {
        // Reads at most `kChunksPerTurn` chunks per wake-up. End of stream or an error closes the
        // connection.
        char sink[kReadChunk];
        for (int turn = 0; turn < kChunksPerTurn; ++turn) {
          const ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n <= 0) {
            c.phase = Phase::Done;
            break;
          }
        }
      }
    }

    // Accepts until the connection limit is reached or the acceptor has nothing more.
    if (listening && polled[0].revents != 0) {
      now = Clock::now();
      while (open.size() < kMaxConnections) {
        const auto taken = server.acceptor->accept();
        // A negative `fd` with no `retryAfter` ends the loop until the listener is readable again.
        if (taken.fd < 0) {
          if (taken.retryAfter.count() > 0) {
            acceptFrom = now + taken.retryAfter;
            // Keeps the time the shortage began, not the time of the latest failed accept.
            if (shortSince == kNotShort) shortSince = now;
            // Nothing open here will give a descriptor back: the clients waiting in the queue
            // hold the last ones (in this process, the reserve's among them) until they give
            // up. They are refused instead, after kLongestShortage, rather than left to wait
            // for their own time-outs.
            if (open.empty() && now - shortSince >= kLongestShortage) {
              // Asks to refuse up to `kBacklog` waiting connections. A false result is logged, and
              // the loop carries on.
              if (!server.acceptor->refuseWaiting(kBacklog)) {
                platform::Log::error("parking.sim", "the fake parking service cannot listen again");
              }
              shortSince = kNotShort;
              acceptFrom = {};
            }
          }
          break;
        }
        // Any successful accept ends the shortage.
        shortSince = kNotShort;
        auto c = std::make_unique<Connection>();
        c->fd = taken.fd;
        // The deadline runs from the accept and covers reading, answering and sending.
        c->deadline = now + server.deadline;
        open.push_back(std::move(c));
      }
    }
  }
  // On stop, the descriptors still open are handed to the acceptor, as they are for connections
  // closed in the loop.
  for (const auto& c : open) server.acceptor->release(c->fd);
}

// Resetting `server_` first stops and joins the thread before any other member goes away, whatever
// order they are declared in.
SimParkingService::~SimParkingService() { server_.reset(); }

// Empty when nothing listens, that is with `Listen::None`.
std::string SimParkingService::baseUrl() const {
  return server_ ? "http://127.0.0.1:" + std::to_string(server_->port) : std::string();
}

void SimParkingService::readFrom(Connection& c) {
  using Phase = Connection::Phase;
  char buffer[kReadChunk];
  // The loop ends early once the phase leaves `Request`, whether the request was refused or
  // completed.
  for (int turn = 0; turn < kChunksPerTurn && c.phase == Phase::Request; ++turn) {
    std::size_t want = sizeof buffer;
    // Once the head is done, only the rest of the body is read, so bytes sent after it stay in the
    // socket. With `bodyStart` 120, `bodyLength` 30 and 140 bytes in hand, `want` is 10.
    if (c.bodyStart > 0) want = std::min(want, c.bodyStart + c.bodyLength - c.in.size());
    // `want` is 0 when the body arrived along with the head. There is nothing to receive then, and
    // the request is completed below.
    if (want > 0) {
      const ssize_t n = ::recv(c.fd, buffer, want, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        c.phase = Phase::Done;  // the client gave up, or the connection failed
        return;
      }
      c.in.append(buffer, static_cast<std::size_t>(n));
    }
    if (c.bodyStart == 0) {
      // The search goes on where it stopped (less the three bytes a split blank line may
      // have left at the end), so a head read in many pieces is searched once.
      const std::size_t end = c.in.find("\r\n\r\n", c.scanned >= 3 ? c.scanned - 3 : 0);
      if (end == std::string::npos) {
        c.scanned = c.in.size();
        // A head that grows past `kMaxHeadBytes` without its blank line is refused. `refuse`
        // leaves `Request`, which ends the loop.
        if (c.in.size() > kMaxHeadBytes) c.refuse(431);
        continue;
      }
      // The blank line was found, but the head including it is still too long.
      if (end + 4 > kMaxHeadBytes) {
        c.refuse(431);
        return;
      }
      if (!c.parseHead(end)) return;
      // Reserves space so the body is read without growing the buffer again.
      c.in.reserve(c.bodyStart + c.bodyLength);
    }
    if (c.in.size() >= c.bodyStart + c.bodyLength) {
      c.request.body = c.in.substr(c.bodyStart, c.bodyLength);
      std::string().swap(c.in);
      // The request is recorded before it is answered, so `requests()` lists it even while its
      // reply is being made.
      take(c.request);
      const Reply reply = answer(c.request.path, c.request.body);
      // Resets the request so the connection holds no copy of it while the reply is sent.
      c.request = Request();
      c.out = replyText(reply.status, reply.body);
      c.phase = Phase::Reply;
    }
  }
}

void SimParkingService::take(Request request) {
  std::lock_guard lock(state_->mutex);
  State& state = *state_;
  // Only the service's paths are counted here. Other paths are counted by `count()` from `kept`
  // alone.
  if (isServicePath(request.path)) {
    if (auto it = state.counts.find(request.path); it != state.counts.end()) {
      ++it->second;
    } else {
      state.counts.emplace(request.path, 1);
    }
  }
  state.keptBytes += recordedBytes(request);
  state.kept.push_back(std::move(request));
  // The oldest requests are dropped while there are too many, or too many bytes. The newest one is
  // always kept, even if it alone is over `kKeptRequestBytes`.
  while (state.kept.size() > kKeptRequests || (state.kept.size() > 1 && state.keptBytes > kKeptRequestBytes)) {
    state.keptBytes -= recordedBytes(state.kept.front());
    state.kept.pop_front();
  }
}

std::vector<SimParkingService::Request> SimParkingService::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the lock, so the caller never reads the deque while the server
  // thread changes it.
  return {state_->kept.begin(), state_->kept.end()};
}

std::size_t SimParkingService::count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  // The count for a service path runs from the start. Any other path is counted only among the
  // requests still kept, so dropped ones are missed.
  if (isServicePath(path)) {
    const auto it = state_->counts.find(path);
    return it == state_->counts.end() ? 0 : static_cast<std::size_t>(it->second);
  }
  return static_cast<std::size_t>(std::count_if(state_->kept.begin(), state_->kept.end(),
                                                [&](const Request& r) { return r.path == path; }));
}

SimParkingService::Reply SimParkingService::answer(std::string_view path, const std::string& body) {
  // The canned sign-in reply always carries `kUserId` and `kUserToken`.
  const auto signedIn = [](std::string_view message, std::initializer_list<std::pair<const std::string, Value>> more = {}) {
    Value reply = success(message, more);
    reply.set("userId", kUserId);
    reply.set("authenticationToken", kUserToken);
    return reply;
  };
  // A checked answer, a refusal or a sign-in, takes precedence. `nullopt` means the request passed
  // the check, or that no check is made, and falls through to the canned answers below.
  if (auto checked = checkedAnswer(path, body)) return *checked;
  if (path == "/v4.0/user/login") return ok(signedIn("Welcome back", {{"emailConfirmed", true}}));
  if (path == "/v4.0/user/authtoken") return ok(signedIn(""));
  if (path == "/v4.0/user/create" || path == "/v4.0/user/createuser") return ok(signedIn("Account created"));
  if (path == "/v4.0/user/update") return ok(success("Details saved"));
  if (path == "/v4.0/user/detail") {
    return ok(success("", {{"accountType", "Casual"},
                           {"email", kEmail},
                           {"firstName", "Sam"},
                           {"lastName", "Driver"},
                           {"phoneNo", "+61 400 000 000"},
                           {"homeCarParkId", kCarParkId},
                           {"homeCarParkName", "Harbour Street"},
                           {"groupZoneName", "Blue"},
                           {"groupZoneColourCode", "#1E5AA8"},
                           {"groupZoneCode", "B"},
                           {"homeCarParkLatitude", -33.8688},
                           {"homeCarParkLongitude", 151.2093}}));
  }
  if (path == "/v4.0/user/status") return statusReply(body);
  if (path == "/v4.0/carpark/detail") return detailReply(body);
  if (path == "/v4.0/carpark/enter") {
    enterLane(body);
    return ok(success("Gate opening", {{"reservedBay", "B-14"}}));
  }
  if (path == "/v4.0/carpark/exit") {
    {
      // The body is parsed before locking; the user parked is removed, and the exit is remembered
      // as the last parking call.
      const std::int64_t user = requestUser(body);
      std::lock_guard lock(state_->mutex);
      state_->parked.erase(user);
      state_->lastParkingUser = user;
    }
    return ok(success("Safe travels",
                      {{"entryTime", "2026-12-09T08:16:02"}, {"secondsInCarPark", 5400}, {"amount", 12.5}}));
  }
  if (path == "/v4.0/carpark/notification") {
    return ok(success("", {{"shouldPopup", true},
                           {"noticeMessage",
                            Value::makeDict({{"title", "Approaching North entry"}, {"message", "Drive up to the gate"}})},
                           {"details", Value::makeArray()}}));
  }
  if (path == "/v4.0/carpark/beaconpayload") return ok(success("Payload stored"));
  // An unknown path gets 404 with an empty body, though with checking on it must first pass the
  // token check.
  return {404, ""};
}

std::optional<SimParkingService::Reply> SimParkingService::checkedAnswer(std::string_view path,
                                                                       const std::string& body) {
  State& state = *state_;
  // With checking off, every path gets its canned answer.
  if (!state.checking) return std::nullopt;
  // The body is parsed once. `field` gives "" for a key that is missing or not a string, and
  // `number` gives `nullopt` when the body cannot be parsed or has no such number.
  const auto request = platform::json::parse(body);
  const auto field = [&](const char* key) -> std::string {
    const std::string* value = request ? (*request)[key].string() : nullptr;
    return value ? *value : std::string();
  };
  const auto number = [&](const char* key) { return request ? (*request)[key].toInt64() : std::nullopt; };
  // Held for the rest of the call, token issuing included.
  std::lock_guard lock(state.mutex);
  const auto account = [&](const std::string& email) -> const Account* {
    for (const Account& a : state.accounts) {
      // E-mail addresses are compared without regard to case.
      if (lower(a.email) == lower(email)) return &a;
    }
    return nullptr;
  };
  const auto issue = [&](std::int64_t userId) {
    state.dropExpiredTokens();
    std::string token = fmt::format("tok-{}-{}", userId, ++state.tokensIssued);
    const double issuedAt = state.clock();
    state.tokens[token] = {userId, issuedAt};
    // Only recorded when there is a lifetime, the one case in which `dropExpiredTokens` reads it.
    if (state.tokenLifetime) state.issueOrder.emplace_back(issuedAt, token);
    return token;
  };
  const auto signedIn = [&](std::int64_t userId, std::string_view message) {
    Value reply = success(message);
    reply.set("userId", userId);
    reply.set("authenticationToken", issue(userId));
    return reply;
  };
  const auto refused = [](std::string_view message) {
    // A refusal still goes out with HTTP 200 and a "Failure" result.
    return Value::makeDict({{"result", "Failure"}, {"message", message}, {"userId", -1}, {"authenticationToken", ""}});
  };

  if (path == "/v4.0/user/login") {
    // With a lifetime but no accounts, any login signs in as `kUserId` with a fresh token.
    if (state.accounts.empty()) {
      Value reply = signedIn(kUserId, "Welcome back");
      reply.set("emailConfirmed", true);
      return ok(reply);
    }
    const Account* a = account(field("email"));
    // An unknown e-mail and a wrong password get the same refusal.
    if (!a || a->password != field("password")) {
      Value reply = refused("The e-mail address or password is not right");
      reply.set("emailConfirmed", false);
      return ok(reply);
    }
    Value reply = signedIn(a->userId, "Welcome back");
    reply.set("emailConfirmed", true);
    return ok(reply);
  }
  if (path == "/v4.0/user/authtoken") {
    std::optional<std::int64_t> userId;
    if (state.accounts.empty()) {
      // With no accounts, any non-empty e-mail, or the user id `kUserId`, gets a token.
      if (!field("email").empty() || number("userId") == kUserId) userId = kUserId;
    } else if (request && (*request)["email"].string()) {
      if (const Account* a = account(field("email"))) userId = a->userId;
    } else if (const auto id = number("userId")) {
      for (const Account& a : state.accounts) {
        if (a.userId == *id) userId = a.userId;
      }
    }
    if (!userId) return ok(refused("No account has that e-mail address or user id"));
    return ok(signedIn(*userId, ""));
  }
  if (path == "/v4.0/user/create" || path == "/v4.0/user/createuser") {
    const std::string email = field("email");
    // With no accounts configured, creating always succeeds, adds no account, and gives `kUserId`.
    if (state.accounts.empty()) return ok(signedIn(kUserId, "Account created"));
    // A missing e-mail, or one already taken (ignoring case), is refused.
    if (email.empty() || account(email)) return ok(refused("An account with that e-mail address exists"));
    state.accounts.push_back({email, field("password"), state.nextUserId++});
    return ok(signedIn(state.accounts.back().userId, "Account created"));
  }
  // Every other path needs a "userToken" that was issued for the body's "userId".
  const auto token = state.tokens.find(field("userToken"));
  if (token != state.tokens.end() && number("userId") == token->second.userId && state.tokenLifetime &&
      state.clock() - token->second.issuedAt >= *state.tokenLifetime) {
    // Told as expired before it is dropped with the others that ran out.
    state.dropExpiredTokens();
    return Reply{401, text(Value::makeDict({{"result", "Failure"}, {"message", "Authentication token expired"}}))};
  }
  // A token already dropped as expired is reported as not valid rather than expired.
  if (token == state.tokens.end() || number("userId") != token->second.userId) {
    return Reply{401, text(Value::makeDict({{"result", "Failure"}, {"message", "Authentication token not valid"}}))};
  }
  if (state.tokenLifetime && state.clock() - token->second.issuedAt >= *state.tokenLifetime) {
    return Reply{401, text(Value::makeDict({{"result", "Failure"}, {"message", "Authentication token expired"}}))};
  }
  // The token is good, and the canned answer for the path is given.
  return std::nullopt;
}

std::int64_t SimParkingService::requestUser(const std::string& body) {
  const auto request = platform::json::parse(body);
  // A missing "userId", or a body that cannot be parsed, stands for `kUserId`.
  const auto id = request ? (*request)["userId"].toInt64() : std::nullopt;
  return id.value_or(kUserId);
}

SimParkingService::Reply SimParkingService::statusReply(const std::string& requestBody) const {
  bool in = false;
  std::optional<std::int64_t> id;
  std::string name;
  {
    // The body is parsed outside the lock, and only the lookup holds it.
    const std::int64_t user = requestUser(requestBody);
    std::lock_guard lock(state_->mutex);
    if (const auto parked = state_->parked.find(user); parked != state_->parked.end()) {
      in = true;
      id = parked->second.carParkId;
      name = parked->second.carParkName;
    }
  }
  // For a user who is not parked, "carParkId" is null and "carParkName" is empty.
  return ok(success("", {{"accountType", "Casual"},
                         {"emailConfirmed", true},
                         {"accessStatus", "Active"},
                         {"inCarPark", in},
                         {"isNested", false},
                         {"entryTime", Value(platform::Null{})},
                         {"serverTime", "2026-12-09T08:15:30.250"},
                         {"homeCarParkId", kCarParkId},
                         {"homeCarParkName", "Harbour Street"},
                         {"carParkId", id ? Value(*id) : Value(platform::Null{})},
                         {"carParkName", name},
                         {"casualAccess", true},
                         {"hasCard", false},
                         {"lanes", lanes()}}));
}

SimParkingService::Reply SimParkingService::detailReply(const std::string& requestBody) const {
  std::lock_guard lock(state_->mutex);
  // Until a car park has been added, every detail request gets the default car park, whatever it
  // asks.
  if (!state_->useDataSet) return {200, carParkDetailsJson()};
  auto body = platform::json::parse(requestBody);
  if (!body) return {404, ""};
  // Note the key "beaconID". The first added car park listing that beacon wins.
  const std::string* beaconID = (*body)["beaconID"].string();
  if (!beaconID) return {404, ""};
  for (const auto& carPark : state_->carParks) {
    for (const std::string& id : carPark.beaconIds) {
      if (id == *beaconID) return {200, carPark.body};
    }
  }
  return {404, ""};
}

void SimParkingService::enterLane(const std::string& requestBody) {
  std::optional<std::int64_t> laneId;
  if (auto body = platform::json::parse(requestBody)) laneId = (*body)["laneId"].toInt64();
  const std::int64_t user = requestUser(requestBody);
  std::lock_guard lock(state_->mutex);
  // An unknown or missing lane parks the user in the default car park.
  State::Parked parked{kCarParkId, "Harbour Street"};
  for (const auto& carPark : state_->carParks) {
    for (std::int64_t id : carPark.laneIds) {
      // The loop does not stop at a match, so the last added car park that lists the lane wins.
      if (laneId && id == *laneId) parked = {carPark.carParkId, carPark.name};
    }
  }
  // Entering again replaces the user's earlier car park.
  state_->parked.insert_or_assign(user, std::move(parked));
  state_->lastParkingUser = user;
}

bool SimParkingService::addCarPark(const std::string& detailsJson) {
  auto body = platform::json::parse(detailsJson);
  // The details must be an object with a numeric "carParkId", a string "carParkName" and a "lanes"
  // array. Otherwise false is returned and nothing changes.
  if (!body || !body->dict()) return false;
  State::CarPark carPark;
  auto id = (*body)["carParkId"].toInt64();
  const std::string* name = (*body)["carParkName"].string();
  const platform::Array* lanes = (*body)["lanes"].array();
  if (!id || !name || !lanes) return false;
  carPark.carParkId = *id;
  carPark.name = *name;
  carPark.body = text(*body);
  for (const platform::Value& lane : *lanes) {
    // Lanes without an id, and beacons without a string "beaconId", are skipped without failing.
    if (auto laneId = lane["laneId"].toInt64()) carPark.laneIds.push_back(*laneId);
    if (const platform::Array* beacons = lane["laneBeacons"].array()) {
      for (const platform::Value& beacon : *beacons) {
        if (const std::string* beaconId = beacon["beaconId"].string()) carPark.beaconIds.push_back(*beaconId);
      }
    }
  }
  // Parsing happens before the lock, which is taken only to publish the car park.
  std::lock_guard lock(state_->mutex);
  state_->useDataSet = true;
  state_->carParks.push_back(std::move(carPark));
  return true;
}

bool SimParkingService::inCarPark() const {
  std::lock_guard lock(state_->mutex);
  // Answers for the user of the last enter or exit call, starting with `kUserId`.
  return state_->parked.count(state_->lastParkingUser) > 0;
}

std::optional<std::int64_t> SimParkingService::statusCarParkId() const {
  std::lock_guard lock(state_->mutex);
  const auto parked = state_->parked.find(state_->lastParkingUser);
  if (parked == state_->parked.end()) return std::nullopt;
  return parked->second.carParkId;
}

bool SimParkingService::inCarPark(std::int64_t userId) const {
  std::lock_guard lock(state_->mutex);
  return state_->parked.count(userId) > 0;
}

std::optional<std::int64_t> SimParkingService::statusCarParkId(std::int64_t userId) const {
  std::lock_guard lock(state_->mutex);
  const auto parked = state_->parked.find(userId);
  if (parked == state_->parked.end()) return std::nullopt;
  return parked->second.carParkId;
}

std::size_t SimParkingService::tokensHeld() const {
  std::lock_guard lock(state_->mutex);
  // Expired tokens still count until an issue or an expired-token check drops them.
  return state_->tokens.size();
}

}  // namespace velmora
