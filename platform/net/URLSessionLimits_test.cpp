// What a session does when the process is refused what a call needs: memory for a reply,
// a descriptor for a socket, an answer from the name resolver. The call fails, with an
// error, in time; nothing aborts or hangs; the next call works once the resource is back.
// Each test runs in a child process of its own, since the limits it sets are the process's.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/ThreadScheduler.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackServerProcess.h"
#include "testing/SilentResolver.h"
#include "testing/ThreadRefusal.h"

namespace velmora::platform::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LoopbackHttpServer;
using velmora::testing::LoopbackServerProcess;
using Reply = LoopbackHttpServer::Reply;
using Clock = std::chrono::steady_clock;

// In a child process: a failed expectation ends it with status 1 and says why on standard
// error, which the death test shows.
void require(bool holds, std::string_view what) {
  if (holds) return;
  fmt::print(stderr, "failed: {}\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

struct Outcome {
  std::optional<std::string> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
};

std::string describe(const Outcome& o) {
  if (o.error) return fmt::format("error {} ({})", o.error->code, o.error->debugDescription());
  return fmt::format("status {}, {} bytes", o.response ? o.response->statusCode : 0, o.data ? o.data->size() : 0);
}

// A task's outcome, or none when it did not complete within `bound`.
std::optional<Outcome> run(URLSession& session, URLRequest request, std::chrono::milliseconds bound = 20s) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  session
      .dataTask(std::move(request),
                [promise](std::optional<std::string> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
                  promise->set_value(Outcome{std::move(d), std::move(r), std::move(e)});
                })
      ->resume();
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

Outcome runSync(URLSession& session, const URLRequest& request) {
  URLSessionReply reply = session.sendSynchronousRequest(request);
  return Outcome{std::move(reply.data), std::move(reply.response), std::move(reply.error)};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

constexpr std::size_t kLargeReply = 6 * 1024 * 1024;  // under the 8 MiB a reply may have

[[noreturn]] void largeReplyChild() {
  const std::string large(kLargeReply, 'x');
  LoopbackServerProcess server([&large](LoopbackHttpServer& s) {
    s.setReply("/small", {.body = "{}"});
    s.setReply("/declared", {.body = large});
    // No length: the body runs until the connection closes, and its buffer grows.
    s.setReply("/undeclared", {.body = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + large,
                               .mode = Reply::Mode::Raw});
  });
  require(!server.baseUrl().empty(), "the server started");
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  auto session = URLSession::create({.callbackQueue = scheduler->makeSerialQueue("limits")});
  // Every thread the calls need exists before memory is short.
  require(run(*session, {.url = server.baseUrl() + "/small"}).has_value(), "a first call completed");
  require(!runSync(*session, {.url = server.baseUrl() + "/small"}).error, "a first synchronous call worked");

  for (const char* path : {"/declared", "/undeclared"}) {
    const URLRequest request{.url = server.baseUrl() + path};
    for (const bool synchronous : {false, true}) {
      const std::string which = fmt::format("{} {}", synchronous ? "synchronous" : "task", path);
      std::optional<Outcome> refused;
      {
        velmora::testing::ShortOfMemory shortOfMemory(3 * 1024 * 1024);
        require(shortOfMemory.lowered(), "the data size could be limited");
        refused = synchronous ? std::optional<Outcome>(runSync(*session, request)) : run(*session, request);
      }
      require(refused.has_value(), which + ": the call refused memory completed");
      require(refused->error && refused->error->code == kURLErrorDataLengthExceedsMaximum &&
                  refused->error->debugDescription().find("not enough memory") != std::string::npos,
              which + ": the call refused memory failed so: " + describe(*refused));
      require(!refused->data && refused->response && refused->response->statusCode == 200,
              which + ": the reply's head, and none of its body, came with the error");

      const std::optional<Outcome> whole =
          synchronous ? std::optional<Outcome>(runSync(*session, request)) : run(*session, request);
      require(whole && !whole->error && whole->data && *whole->data == large,
              which + ": with memory back the call got the whole body: " + (whole ? describe(*whole) : "none"));
    }
  }
  std::_Exit(0);
}

TEST(URLSessionLimitsDeathTest, AReplyTheProcessCannotHoldFailsItsCallAndTheNextCallGetsItWhole) {
  if (kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator ends the process on refused memory";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(largeReplyChild(), ::testing::ExitedWithCode(0), "");
}

// The lowest descriptor number free now: with the soft limit set to it, the process can
// make no new descriptor.
rlim_t lowestFreeDescriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return static_cast<rlim_t>(probe);
}

[[noreturn]] void noDescriptorChild() {
  // No connection reaches it while descriptors are short: it needs none of its own then.
  LoopbackHttpServer server;
  server.setReply("/ok", {.body = "{}"});
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  auto queue = scheduler->makeSerialQueue("limits");
  // Each call on a connection of its own, so that each needs a socket.
  const URLRequest request{.url = server.baseUrl() + "/ok", .headers = {{"Connection", "close"}}};
  auto session = URLSession::create({.callbackQueue = queue});
  require(run(*session, request).has_value(), "a first call completed");
  require(!runSync(*session, request).error, "a first synchronous call worked");

  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit none = saved;
  none.rlim_cur = lowestFreeDescriptor();
  require(setrlimit(RLIMIT_NOFILE, &none) == 0, "the descriptors could be limited");
  const std::optional<Outcome> task = run(*session, request);
  const Outcome sync = runSync(*session, request);
  // A session made now gets a transfer handle without its wakeup channel.
  auto madeShort = URLSession::create({.callbackQueue = queue});
  const std::optional<Outcome> onMadeShort = run(*madeShort, request);
  setrlimit(RLIMIT_NOFILE, &saved);

  require(task && task->error && task->error->code == kURLErrorCannotConnectToHost,
          "a task without a descriptor failed: " + (task ? describe(*task) : "it did not complete"));
  require(sync.error && sync.error->code == kURLErrorCannotConnectToHost,
          "a synchronous call without a descriptor failed: " + describe(sync));
  require(onMadeShort && onMadeShort->error, "a task of the session made short failed");

  for (URLSession* s : {session.get(), madeShort.get()}) {
    for (int i = 0; i < 3; ++i) {
      const auto again = run(*s, request);
      require(again && !again->error && again->response && again->response->statusCode == 200,
              "with descriptors back a task worked: " + (again ? describe(*again) : "it did not complete"));
    }
    const Outcome syncAgain = runSync(*s, request);
    require(!syncAgain.error, "with descriptors back a synchronous call worked: " + describe(syncAgain));
  }
  std::_Exit(0);
}

TEST(URLSessionLimitsDeathTest, WithNoDescriptorLeftACallFailsAndTheNextWorksOnceDescriptorsAreBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(noDescriptorChild(), ::testing::ExitedWithCode(0), "");
}

// A host name the test's resolver is asked about and never answers.
constexpr std::string_view kUnanswered = "http://parking.unanswered.test";

[[noreturn]] void silentResolverChild() {
  ::alarm(60);  // whatever happens, the child ends
  const std::string isolated = velmora::testing::SilentResolver::isolate();
  require(isolated.empty(), "the resolver could be replaced: " + isolated);
  LoopbackHttpServer server;
  server.setReply("/quick", {.body = "{}"});
  auto scheduler = std::make_shared<dispatch::ThreadScheduler>();
  auto queue = scheduler->makeSerialQueue("limits");
  auto session = URLSession::create({.callbackQueue = queue});
  // The whole-call deadline, on a session of its own, holds as the idle time-out does.
  auto bounded = URLSession::create({.callbackQueue = queue, .resourceTimeoutSeconds = 1.5});

  const auto started = Clock::now();
  auto waiting = std::make_shared<std::promise<Outcome>>();
  auto waited = waiting->get_future();
  auto longLookup = session->dataTask(
      {.url = std::string(kUnanswered) + "/long", .timeoutSeconds = 30},
      [waiting](std::optional<std::string> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
        waiting->set_value(Outcome{std::move(d), std::move(r), std::move(e)});
      });
  longLookup->resume();
  auto deadline = std::async(std::launch::async, [&] {
    return run(*bounded, {.url = std::string(kUnanswered) + "/deadline", .timeoutSeconds = 30}, 10s);
  });
  const auto idle = run(*session, {.url = std::string(kUnanswered) + "/idle", .timeoutSeconds = 1}, 10s);
  require(idle && idle->error && idle->error->code == kURLErrorTimedOut,
          "a lookup past its time-out failed: " + (idle ? describe(*idle) : "it did not end in 10 s"));
  const auto ended = deadline.get();
  require(ended && ended->error && ended->error->code == kURLErrorTimedOut,
          "a lookup past the deadline failed: " + (ended ? describe(*ended) : "it did not end in 10 s"));
  require(Clock::now() - started < 8s, "both ended within seconds of their time");

  // While a lookup still hangs, another call of the same session goes through.
  const auto quick = run(*session, {.url = server.baseUrl() + "/quick"}, 5s);
  require(quick && !quick->error, "a call to 127.0.0.1 went through: " + (quick ? describe(*quick) : "none"));
  const Outcome sync = runSync(*session, {.url = std::string(kUnanswered) + "/sync", .timeoutSeconds = 1});
  require(sync.error && sync.error->code == kURLErrorTimedOut, "a synchronous lookup failed: " + describe(sync));
  require(waited.wait_for(0s) != std::future_status::ready, "the long lookup still hangs");
  longLookup->cancel();
  require(waited.wait_for(5s) == std::future_status::ready, "the hanging lookup was cancelled at once");
  const Outcome cancelled = waited.get();
  require(cancelled.error && cancelled.error->code == kURLErrorCancelled, "cancelled: " + describe(cancelled));
  std::_Exit(0);
}

TEST(URLSessionLimitsDeathTest, ALookupTheResolverNeverAnswersEndsInTimeAndHoldsUpNoOtherCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (const std::string why = velmora::testing::SilentResolver::refusedBecause(); !why.empty()) {
    GTEST_SKIP() << "the system refuses the resolver's sandbox: " << why;
  }
  EXPECT_EXIT(silentResolverChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::platform::net
