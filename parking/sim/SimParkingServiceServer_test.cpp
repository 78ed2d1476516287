// The stand-in parking service's server as a client on the loopback interface meets it: the
// bounds on what a request may be, a slow client's deadline, connections served side by side,
// and the bounded record of requests.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parking/sim/SimParkingService.h"
#include "testing/ThreadRefusal.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int portOf(const SimParkingService& service) {
  const std::string url = service.baseUrl();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A socket connected to the service, sends and reads giving up after `bound`.
int connectTo(const SimParkingService& service, std::chrono::seconds bound = 10s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval t{static_cast<time_t>(bound.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(portOf(service)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the service sends until it closes (or the socket's bound passes).
std::string readAll(int fd) {
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  return reply;
}

std::string post(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     path, body.size(), body);
}

// One whole call on a connection of its own: the reply, or "" when none came.
std::string call(const SimParkingService& service, std::string_view request) {
  const int fd = connectTo(service);
  if (fd < 0) return "";
  std::string reply = sendAll(fd, request) ? readAll(fd) : "";
  ::close(fd);
  return reply;
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Each request that breaks a bound is answered with its status as soon as the head is read,
// not after its body, and the service goes on answering; one at the bounds is answered as usual.
TEST(SimParkingServiceServer, ARequestPastABoundIsAnsweredWithItsStatusAtOnce) {
  SimParkingService service;
  const std::string body(SimParkingService::kMaxBodyBytes, 'x');
  const std::string headAtBound = [] {
    std::string head = "POST /v4.0/user/status HTTP/1.1\r\nContent-Length: 0\r\nX-Pad: ";
    head.append(SimParkingService::kMaxHeadBytes - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  }();
  struct Case {
    std::string what;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases{
      {"a head one byte past its bound", headAtBound.substr(0, headAtBound.size() - 4) + "a\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head with no end in sight", "POST /v4.0/user/status HTTP/1.1\r\nX-Pad: " + std::string(64 * 1024, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a body one byte past its bound",
       fmt::format("POST /v4.0/carpark/beaconpayload HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                   SimParkingService::kMaxBodyBytes + 1),
       "HTTP/1.1 413 Content Too Large"},
      {"a length past any number", "POST /v4.0/user/status HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"a length that is no number", "POST /v4.0/user/status HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two lengths that differ", "POST /v4.0/user/status HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a head at its bound", headAtBound, "HTTP/1.1 200 OK"},
      {"a body at its bound", post("/v4.0/carpark/beaconpayload", body), "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(call(service, c.request)), c.status) << c.what;
  }
  EXPECT_EQ(service.count("/v4.0/carpark/beaconpayload"), 1u) << "the refused requests are not recorded";
  EXPECT_EQ(service.requests().back().body.size(), SimParkingService::kMaxBodyBytes);
}

// A head of 32 MiB is refused once its bound is read; the rest is read and dropped, so the
// process does not grow with it, and reading it takes time in proportion to its size.
TEST(SimParkingServiceServer, AHeadOf32MiBGets431WithoutTheServiceHoldingIt) {
  SimParkingService service;
  ASSERT_EQ(statusLine(call(service, post("/v4.0/user/status", ""))), "HTTP/1.1 200 OK");
  const std::size_t before = residentBytes();
  const int fd = connectTo(service, 60s);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST /v4.0/user/status HTTP/1.1\r\nX-Pad: "));
  const std::string chunk(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < 32u * 1024 * 1024 && sendAll(fd, chunk)) sent += chunk.size();
  const std::string reply = readAll(fd);
  ::close(fd);
  const std::size_t grown = residentBytes() - std::min(before, residentBytes());
  EXPECT_EQ(sent, 32u * 1024 * 1024) << "the service stopped taking the head before it was all sent";
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_LT(grown, 8u * 1024 * 1024) << "the process grew by " << grown << " bytes";
  EXPECT_EQ(statusLine(call(service, post("/v4.0/user/status", ""))), "HTTP/1.1 200 OK") << "and it goes on";
}

// A client that drips its request a byte at a time holds up no other call, and is cut at its
// deadline: 408, then closed.
TEST(SimParkingServiceServer, ASlowClientIsCutAtItsDeadlineWhileAnotherCallIsAnsweredMeanwhile) {
  SimParkingService::Options options;
  options.requestDeadlineSeconds = 2;
  SimParkingService service(options);
  // Read before connecting: the service cannot take the connection, and start its deadline,
  // any earlier.
  const Clock::time_point connecting = Clock::now();
  const int slow = connectTo(service, 20s);
  ASSERT_GE(slow, 0);
  std::promise<Clock::time_point> cut;
  std::string slowReply;
  std::thread dripper([&] {
    const std::string request = post("/v4.0/user/status", "{}");
    // A byte every 200 ms, until the service answers or closes; the request would take
    // seconds more than the deadline.
    for (std::size_t at = 0;; ++at) {
      if (at < request.size() && ::send(slow, request.data() + at, 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{slow, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) break;
    }
    slowReply = readAll(slow);
    cut.set_value(Clock::now());
  });
  auto cutAt = cut.get_future();

  const std::string other = call(service, post("/v4.0/user/status", ""));
  const Clock::time_point answered = Clock::now();
  EXPECT_EQ(statusLine(other), "HTTP/1.1 200 OK");

  const bool ended = cutAt.wait_for(15s) == std::future_status::ready;
  if (!ended) ::shutdown(slow, SHUT_RDWR);  // ends the dripper
  dripper.join();
  ::close(slow);
  ASSERT_TRUE(ended) << "the slow client was never cut";
  const Clock::time_point cutTime = cutAt.get();
  EXPECT_LT(answered, cutTime) << "the other call waited for the slow one";
  EXPECT_GE(cutTime - connecting, 2s) << "cut before its deadline";
  // Its bytes may still be arriving when it is closed: then the close resets the connection
  // and the 408 may be lost with it.
  if (!slowReply.empty()) {
    EXPECT_EQ(statusLine(slowReply), "HTTP/1.1 408 Request Timeout");
  }
  EXPECT_EQ(service.count("/v4.0/user/status"), 1u);
}

// Connections past the bound wait in the listening queue and are taken, and answered, as soon
// as one closes.
TEST(SimParkingServiceServer, ConnectionsPastTheBoundWaitUntilOneCloses) {
  SimParkingService service;
  std::vector<int> idle;
  for (std::size_t i = 0; i < SimParkingService::kMaxConnections; ++i) {
    const int fd = connectTo(service);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /v4.0/user/status HTTP/1.1\r\n"));
    idle.push_back(fd);
  }
  const int next = connectTo(service);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sendAll(next, post("/v4.0/user/status", "")));
  pollfd p{next, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered with every connection in use";
  ::close(idle.back());
  idle.pop_back();
  EXPECT_EQ(statusLine(readAll(next)), "HTTP/1.1 200 OK");
  ::close(next);
  for (int fd : idle) ::close(fd);
}

// The record keeps the last kKeptRequests requests, and counts all of them to the service's
// paths; other paths are counted among those kept.
TEST(SimParkingServiceServer, TheRecordKeepsTheLastRequestsAndCountsThemAll) {
  SimParkingService service;
  constexpr int kCalls = 20000;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(statusLine(call(service, post("/v4.0/user/status", fmt::format("{{\"n\":{}}}", i)))), "HTTP/1.1 200 OK")
        << "call " << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(statusLine(call(service, post("/elsewhere", ""))), "HTTP/1.1 404 Not Found");
  const auto kept = service.requests();
  ASSERT_EQ(kept.size(), SimParkingService::kKeptRequests);
  EXPECT_EQ(kept.front().body, fmt::format("{{\"n\":{}}}", kCalls + 3 - SimParkingService::kKeptRequests));
  EXPECT_EQ(kept.back().path, "/elsewhere");
  EXPECT_EQ(service.count("/v4.0/user/status"), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(service.count("/elsewhere"), 3u);

  // Large bodies: fewer are kept, within the record's bytes, the last one always.
  const std::string big(SimParkingService::kMaxBodyBytes, 'b');
  for (int i = 0; i < 12; ++i) ASSERT_EQ(statusLine(call(service, post("/v4.0/carpark/beaconpayload", big))), "HTTP/1.1 200 OK");
  std::size_t bytes = 0;
  for (const auto& r : service.requests()) bytes += r.body.size();
  EXPECT_LE(bytes, SimParkingService::kKeptRequestBytes);
  EXPECT_EQ(service.requests().back().body.size(), big.size());
  EXPECT_EQ(service.count("/v4.0/carpark/beaconpayload"), 12u);
}

// A process whose clients hold its last descriptors while they wait for the service (the
// service's reserve is gone: here it found none when made, as when another thread takes
// the reserve's number as it is let go): the calls waiting are refused rather than left to
// their time-outs, and the next call is answered.
std::string clientsHoldingTheLastDescriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const int lowest = ::dup(0);
  if (lowest < 0) return "no descriptor to start with";
  ::close(lowest);
  limit.rlim_cur = static_cast<rlim_t>(lowest) + 8;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "the descriptor limit could not be lowered";
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  if (filler.size() < 4) return "too few descriptors to fill";
  ::close(filler.back());
  filler.pop_back();
  SimParkingService service;  // its listener takes the last descriptor; its reserve finds none
  ::close(filler.back());
  filler.pop_back();
  const int waiting = connectTo(service, 30s);
  if (waiting < 0) return "the client could not connect";
  if (!sendAll(waiting, post("/v4.0/user/status", "{}"))) return "the client could not send";
  char first = 0;
  const ssize_t n = ::recv(waiting, &first, 1, 0);
  const int error = errno;
  ::close(waiting);
  if (n > 0) return "answered: the service had a descriptor after all";
  if (n < 0 && error != ECONNRESET) {
    return std::string("the waiting call was neither answered nor refused in 30 s: ") + std::strerror(error);
  }
  ::close(filler.back());
  filler.pop_back();
  ::close(filler.back());
  filler.pop_back();
  // The listener listens again a moment after the reset: a call in that moment is refused
  // at once, and made again.
  std::string reply;
  for (const auto until = Clock::now() + 20s; reply.empty() && Clock::now() < until; std::this_thread::yield()) {
    reply = call(service, post("/v4.0/user/status", "{}"));
  }
  if (!reply.starts_with("HTTP/1.1 ")) return "the next call was not answered";
  return {};
}

TEST(SimParkingServiceServer, CallsWaitingWhileTheirClientsHoldTheLastDescriptorsAreRefusedAndTheNextIsAnswered) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker's type checks read the process's memory map through a
  // descriptor: with none free it reports every object as of no known type.
  GTEST_SKIP() << "needs a process whose every descriptor is in use";
#endif
  const auto outcome = velmora::testing::runInBoundedChild(clientsHoldingTheLastDescriptors, 90);
  if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
  EXPECT_EQ(outcome.failure, "");
}

}  // namespace
}  // namespace velmora
