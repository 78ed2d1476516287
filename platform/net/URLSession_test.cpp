#include "platform/net/URLSession.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/ThreadScheduler.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/net/URLError.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackTlsServer.h"
#include "testing/TempDir.h"

namespace velmora::platform::net {
namespace {

using velmora::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

struct Outcome {
  std::optional<std::string> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
  bool onCallbackQueue = false;
};

// Collects completions from whatever thread they run on and lets the test wait for them,
// bounded in real time. It records whether each ran on the queue it was told to expect.
class Collector {
 public:
  URLSessionDataTask::Completion completion(std::shared_ptr<dispatch::Queue> queue = nullptr) {
    return [this, queue](std::optional<std::string> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
      const bool onQueue = queue && queue->isCurrent();
      std::lock_guard lock(mutex_);
      outcomes_.push_back(Outcome{std::move(d), std::move(r), std::move(e), onQueue});
      changed_.notify_all();
    };
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return outcomes_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

// Headers as recorded by the server, without the two that the transport adds by itself.
Headers withoutTransportHeaders(const Headers& headers) {
  Headers out;
  for (const auto& header : headers) {
    if (header.first != "Host" && header.first != "Content-Length") out.push_back(header);
  }
  return out;
}

class URLSessionTest : public ::testing::Test {
 protected:
  // Declared first so that it outlives everything that could still call into it.
  Collector collector;
  std::shared_ptr<dispatch::ThreadScheduler> scheduler = std::make_shared<dispatch::ThreadScheduler>();
  std::shared_ptr<dispatch::Queue> queue = scheduler->makeConcurrentQueue("test.callbacks");
  LoopbackHttpServer server;
  std::shared_ptr<URLSession> session = URLSession::create({.callbackQueue = queue});

  Outcome fetch(URLRequest request) {
    session->dataTask(std::move(request), collector.completion(queue))->resume();
    EXPECT_TRUE(collector.waitFor(1));
    return collector.outcomes().at(0);
  }

  // Ends the session (its I/O thread is joined, so nothing more gets posted) and waits for
  // every completion already posted to the callback queue: what has been collected then is
  // all there will ever be.
  void settle() {
    session.reset();
    queue->barrierSync([] {});
  }
};

TEST_F(URLSessionTest, PostArrivesExactlyAsGiven) {
  server.setReply("//v4.0/user/login", {.status = 200, .body = R"({"ok":true})"});
  URLRequest request;
  request.url = server.baseUrl() + "//v4.0/user/login";
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"UserID", "-1"},
                     {"AuthenticationToken", ""}};
  request.body = R"({"email":"a@b.c"})";
  const Outcome out = fetch(request);
  ASSERT_FALSE(out.error) << out.error->localizedDescription;
  EXPECT_TRUE(out.onCallbackQueue);
  EXPECT_EQ(out.response->statusCode, 200);
  EXPECT_EQ(out.data, R"({"ok":true})");

  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "//v4.0/user/login");
  EXPECT_EQ(got.body, request.body);
  // Exactly the caller's headers, in order, the empty one kept; no Expect, nothing else added.
  EXPECT_EQ(withoutTransportHeaders(got.headers), request.headers);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(request.body.size()));
}

TEST_F(URLSessionTest, MethodsAndBodiesGoOutAsGiven) {
  server.setDefaultReply({.status = 200, .body = "reply"});
  struct Case {
    std::string method;
    std::string body;
    Headers headers;
    std::string expectedBody;  // what the server receives
    std::string expectedData;  // what the completion gets
  };
  const std::vector<Case> cases = {
      {"GET", "", {}, "", "reply"},
      {"HEAD", "", {}, "", ""},
      {"POST", "a=b", {}, "a=b", "reply"},  // no form content type slipped in
      {"PUT", "{\"x\":1}", {{"Content-Type", "application/json"}}, "{\"x\":1}", "reply"},
      {"PATCH", "p", {{"X-One", "1"}}, "p", "reply"},
      {"DELETE", "", {}, "", "reply"},
      // Large enough that a transport would otherwise ask for "100-continue" first.
      {"POST", std::string(2 * 1024 * 1024, 'b'), {{"Content-Type", "text/plain"}}, std::string(2 * 1024 * 1024, 'b'),
       "reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    Collector one;
    session->dataTask({.url = server.baseUrl() + "/m", .method = c.method, .headers = c.headers, .body = c.body},
                      one.completion(queue))
        ->resume();
    ASSERT_TRUE(one.waitFor(1));
    const Outcome out = one.outcomes().at(0);
    ASSERT_FALSE(out.error) << out.error->localizedDescription;
    EXPECT_EQ(out.data, c.expectedData);
    const auto got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.expectedBody);
    EXPECT_EQ(withoutTransportHeaders(got.headers), c.headers);
  }
  EXPECT_EQ(server.requests().size(), cases.size());
}

// A server may close a kept-alive connection after reading a request and before answering
// (a restart, an idle limit that fell just then). Sending the request again on a new
// connection is only right when doing it twice is harmless: a request with a body (every
// method but GET and HEAD) reaches the server once and the caller hears of the lost
// connection; GET and HEAD still recover by themselves.
TEST_F(URLSessionTest, RequestsWithABodyAreNeverSentTwiceWhenTheServerDropsThem) {
  server.setReply("/warm", {.status = 200, .body = "warm"});
  std::mutex mutex;
  std::map<std::string, int> seen;  // by target
  const auto dropFirst = [&](const LoopbackHttpServer::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    return ++seen[r.target] == 1 ? Reply{.mode = Reply::Mode::Close} : Reply{.status = 200, .body = "done"};
  };
  velmora::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "body";
  std::ofstream(file) << "from a file";
  struct Case {
    std::string method;
    std::string body;
    bool repeatable;
    bool fromFile = false;     // the body is read from a file while it is sent
    bool synchronous = false;  // sent with sendSynchronousRequest
  };
  const std::vector<Case> cases = {
      {"GET", "", true},        {"HEAD", "", true},  {"POST", R"({"gate":31})", false},
      {"POST", "", false},      {"PUT", "x", false}, {"PATCH", "p", false},
      {"DELETE", "", false},    {"OPTIONS", "", false},
      {"POST", "", false, true},
      {"POST", "s", false, false, true},
      {"GET", "", true, false, true},
  };
  for (const auto& c : cases) {
    const std::string target = "/drop/" + c.method + std::to_string(c.body.size()) + (c.fromFile ? "file" : "") +
                               (c.synchronous ? "sync" : "");
    SCOPED_TRACE(target);
    server.setHandler(target, dropFirst);
    auto fresh = URLSession::create({.callbackQueue = queue});
    // A connection kept alive by the same way of sending.
    if (c.synchronous) {
      ASSERT_FALSE(fresh->sendSynchronousRequest({.url = server.baseUrl() + "/warm"}).error);
    } else {
      Collector warm;
      fresh->dataTask({.url = server.baseUrl() + "/warm"}, warm.completion(queue))->resume();
      ASSERT_TRUE(warm.waitFor(1));
      ASSERT_FALSE(warm.outcomes()[0].error);
    }

    URLRequest request{.url = server.baseUrl() + target, .method = c.method, .body = c.body};
    Outcome out;
    if (c.synchronous) {
      auto reply = fresh->sendSynchronousRequest(request);
      out = Outcome{std::move(reply.data), std::move(reply.response), std::move(reply.error)};
    } else {
      Collector one;
      auto task = c.fromFile ? fresh->uploadTask(request, file, one.completion(queue))
                             : fresh->dataTask(request, one.completion(queue));
      task->resume();
      ASSERT_TRUE(one.waitFor(1));
      out = one.outcomes()[0];
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(seen[target], c.repeatable ? 2 : 1);
    }
    if (c.repeatable) {
      ASSERT_FALSE(out.error) << out.error->localizedDescription;
      EXPECT_EQ(out.response->statusCode, 200);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->code, kURLErrorNetworkConnectionLost);
      EXPECT_EQ(out.error->localizedDescription, "The network connection was lost.");
      EXPECT_FALSE(out.response);
    }
  }
}

// Refusing to send a body twice costs nothing while connections stay up: requests with and
// without a body share one kept-alive connection.
TEST_F(URLSessionTest, RequestsWithAndWithoutABodyShareOneKeptAliveConnection) {
  server.setDefaultReply({.status = 200, .body = "ok"});
  const auto run = [&](URLRequest request) {
    Collector one;
    session->dataTask(std::move(request), one.completion(queue))->resume();
    ASSERT_TRUE(one.waitFor(1));
    ASSERT_FALSE(one.outcomes()[0].error) << one.outcomes()[0].error->localizedDescription;
  };
  for (int i = 0; i < 5; ++i) run({.url = server.baseUrl() + "/get"});
  run({.url = server.baseUrl() + "/post", .method = "POST", .body = "a"});
  run({.url = server.baseUrl() + "/put", .method = "PUT", .body = std::string(300'000, 'b')});
  run({.url = server.baseUrl() + "/delete", .method = "DELETE"});
  for (int i = 0; i < 5; ++i) run({.url = server.baseUrl() + "/get"});
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got[5].body, "a");
  EXPECT_EQ(got[6].body, std::string(300'000, 'b'));
}

TEST_F(URLSessionTest, StatusCodesHeadersAndBodiesPassThroughAndRedirectsAreNotFollowed) {
  server.setReply("/created", {.status = 201, .body = "{}", .headers = {{"X-Trace", "t1"}, {"X-Empty", ""}}});
  server.setReply("/broken", {.status = 500, .body = R"({"message":"x"})"});
  server.setReply("/moved", {.status = 302, .headers = {{"Location", "/elsewhere"}}});
  server.setReply("/nothing", {.status = 204});
  server.setReply("/elsewhere", {.status = 200, .body = "followed"});
  for (const char* path : {"/created", "/broken", "/moved", "/nothing"}) {
    session->dataTask({.url = server.baseUrl() + path, .method = "POST", .body = "{}"}, collector.completion(queue))
        ->resume();
  }
  ASSERT_TRUE(collector.waitFor(4));
  std::map<int, Outcome> byStatus;
  for (const auto& o : collector.outcomes()) {
    ASSERT_FALSE(o.error) << o.error->localizedDescription;
    EXPECT_TRUE(o.onCallbackQueue);
    byStatus[o.response->statusCode] = o;
  }
  ASSERT_EQ(byStatus.size(), 4u);
  EXPECT_EQ(byStatus[201].data, "{}");
  EXPECT_EQ(byStatus[201].response->url, server.baseUrl() + "/created");
  EXPECT_EQ(byStatus[201].response->headerValue("x-trace"), "t1");
  EXPECT_EQ(byStatus[201].response->headerValue("X-EMPTY"), "");
  EXPECT_EQ(byStatus[201].response->headerValue("X-Missing"), std::nullopt);
  EXPECT_EQ(byStatus[500].data, R"({"message":"x"})");
  EXPECT_EQ(byStatus[302].response->headerValue("Location"), "/elsewhere");
  EXPECT_EQ(byStatus[302].data, "");
  EXPECT_EQ(byStatus[204].data, std::optional<std::string>(""));  // present though empty
  // Nothing fetched /elsewhere.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(URLSessionTest, RefusedRequestsFailOnceWithoutReachingTheServer) {
  struct Case {
    URLRequest request;
    std::int64_t code;
  };
  const std::string base = server.baseUrl();
  const std::string port = std::to_string(server.port());
  velmora::testing::TempDir dir;
  const Case cases[] = {
      {{.url = "file://" + dir.path().string() + "/secret"}, kURLErrorUnsupportedURL},
      {{.url = "ftp://127.0.0.1:" + port + "/x"}, kURLErrorUnsupportedURL},
      {{.url = "gopher://127.0.0.1:" + port + "/x"}, kURLErrorUnsupportedURL},
      {{.url = "http://[::1"}, kURLErrorBadURL},
      {{.url = "not a url at all"}, kURLErrorBadURL},
      {{.url = ""}, kURLErrorBadURL},
      {{.url = base + "/x\r\nInjected: yes"}, kURLErrorBadURL},
      {{.url = base + "/x", .headers = {{"X-Evil", "a\r\nInjected: yes"}}}, kURLErrorBadURL},
      {{.url = base + "/x", .headers = {{"X-Evil", "a\nb"}}}, kURLErrorBadURL},
      {{.url = base + "/x", .headers = {{"X-Bad\r", "v"}}}, kURLErrorBadURL},
      {{.url = base + "/x", .headers = {{"X-Colon:", "v"}}}, kURLErrorBadURL},
      {{.url = base + "/x", .headers = {{"", "v"}}}, kURLErrorBadURL},
      {{.url = base + "/x", .headers = {{"X-Nul", std::string("a\0b", 3)}}}, kURLErrorBadURL},
      {{.url = base + "/x", .method = "GET /y HTTP/1.1\r\n"}, kURLErrorBadURL},
  };
  for (const auto& c : cases) session->dataTask(c.request, collector.completion(queue))->resume();
  ASSERT_TRUE(collector.waitFor(std::size(cases)));
  settle();
  EXPECT_EQ(collector.count(), std::size(cases));

  std::multiset<std::int64_t> codes, expected;
  for (const auto& o : collector.outcomes()) {
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->domain, kURLErrorDomain);
    EXPECT_FALSE(o.response);
    EXPECT_FALSE(o.data);
    EXPECT_TRUE(o.onCallbackQueue);
    EXPECT_FALSE(o.error->localizedDescription.empty());
    codes.insert(o.error->code);
  }
  for (const auto& c : cases) expected.insert(c.code);
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(URLSessionTest, CompletionIsPostedNeverRunInsideResume) {
  // Under a virtual scheduler posted work runs only when the test drives it, so a completion
  // that ran inside resume() would show up before runUntilIdle.
  auto virtualScheduler = std::make_shared<dispatch::VirtualScheduler>();
  auto serial = virtualScheduler->makeSerialQueue("virtual.callbacks");
  auto virtualSession = URLSession::create({.callbackQueue = serial});
  auto task = virtualSession->dataTask({.url = "ftp://127.0.0.1/x"}, collector.completion(serial));
  task->resume();
  auto cancelled = virtualSession->dataTask({.url = server.baseUrl() + "/x"}, collector.completion(serial));
  cancelled->cancel();
  EXPECT_EQ(task->state(), URLSessionDataTask::State::Completed);
  EXPECT_EQ(collector.count(), 0u);
  EXPECT_EQ(virtualScheduler->runUntilIdle(), 2u);
  ASSERT_EQ(collector.count(), 2u);
  for (const auto& o : collector.outcomes()) EXPECT_TRUE(o.onCallbackQueue);
}

// A session lives as long as the process (the shared one does) while its calls come and go:
// what it keeps of finished calls must not grow with their number, and the tasks a host
// still holds stay listed.
TEST_F(URLSessionTest, FinishedCallsLeaveNothingBehindInALongLivedSession) {
  server.setDefaultReply({.status = 200, .body = "{}"});
  for (int i = 0; i < 300; ++i) {
    session->dataTask({.url = server.baseUrl() + "/ok", .timeoutSeconds = 5}, collector.completion(queue))->resume();
    ASSERT_TRUE(collector.waitFor(static_cast<std::size_t>(i) + 1));
  }
  EXPECT_LE(session->keptTaskEntries(), 64u);

  std::vector<std::shared_ptr<URLSessionDataTask>> held;
  for (int i = 0; i < 200; ++i) held.push_back(session->dataTask({.url = server.baseUrl() + "/held"}));
  for (int i = 0; i < 10'000; ++i) session->dataTask({.url = server.baseUrl() + "/dropped"});
  EXPECT_LE(session->keptTaskEntries(), 2 * held.size());
  EXPECT_EQ(session->tasks().size(), held.size());
}

TEST_F(URLSessionTest, WithoutACallbackQueueCompletionsGoToTheSharedSchedulersGlobalQueue) {
  server.setDefaultReply({.status = 200, .body = "{}"});
  auto virtualScheduler = std::make_shared<dispatch::VirtualScheduler>();
  dispatch::Scheduler::setShared(virtualScheduler);
  struct Restore {
    ~Restore() { dispatch::Scheduler::setShared(nullptr); }
  } restore;

  auto plain = URLSession::create();
  auto global = virtualScheduler->globalQueue();
  plain->dataTask({.url = server.baseUrl() + "/ok", .timeoutSeconds = 5}, collector.completion(global))->resume();
  // A real reply on its way keeps the virtual scheduler waiting for it instead of giving up.
  EXPECT_TRUE(virtualScheduler->runUntil([&] { return collector.count() == 1; }, 10.0));
  ASSERT_EQ(collector.count(), 1u);
  const Outcome out = collector.outcomes().at(0);
  ASSERT_FALSE(out.error) << out.error->localizedDescription;
  EXPECT_EQ(out.response->statusCode, 200);
  EXPECT_TRUE(out.onCallbackQueue);
}

TEST_F(URLSessionTest, TransportFailuresAreReportedOnce) {
  server.setReply("/stall", {.mode = Reply::Mode::Stall});
  server.setReply("/close", {.mode = Reply::Mode::Close});
  server.setReply("/truncate", {.body = "{\"a\":", .mode = Reply::Mode::Truncate});
  {
    const Outcome out = fetch({.url = server.baseUrl() + "/stall", .timeoutSeconds = 0.3});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, kURLErrorTimedOut);
    EXPECT_EQ(out.error->localizedDescription, "The request timed out.");
    EXPECT_FALSE(out.response);
  }
  {
    // A request without a usable time limit of its own takes the session's default.
    auto quick = URLSession::create({.callbackQueue = queue, .defaultTimeoutSeconds = 0.3});
    Collector c;
    quick->dataTask({.url = server.baseUrl() + "/stall", .timeoutSeconds = 0}, c.completion(queue))->resume();
    ASSERT_TRUE(c.waitFor(1));
    ASSERT_TRUE(c.outcomes()[0].error);
    EXPECT_EQ(c.outcomes()[0].error->code, kURLErrorTimedOut);
  }
  for (const char* path : {"/close", "/truncate"}) {
    SCOPED_TRACE(path);
    Collector c;
    session->dataTask({.url = server.baseUrl() + path}, c.completion(queue))->resume();
    ASSERT_TRUE(c.waitFor(1));
    const Outcome out = c.outcomes()[0];
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->code, kURLErrorNetworkConnectionLost);
    EXPECT_FALSE(out.response);
    EXPECT_FALSE(out.data);
  }
  // A port nobody listens on: take one from a server that is gone.
  int deadPort = 0;
  {
    LoopbackHttpServer gone;
    deadPort = gone.port();
  }
  Collector c;
  session->dataTask({.url = "http://127.0.0.1:" + std::to_string(deadPort) + "/"}, c.completion(queue))->resume();
  ASSERT_TRUE(c.waitFor(1));
  ASSERT_TRUE(c.outcomes()[0].error);
  EXPECT_EQ(c.outcomes()[0].error->code, kURLErrorCannotConnectToHost);
  EXPECT_EQ(c.outcomes()[0].error->localizedDescription, "Could not connect to the server.");
}

TEST_F(URLSessionTest, DestroyingTheSessionCancelsEveryTransferOnce) {
  server.setDefaultReply({.mode = Reply::Mode::Stall});
  for (int i = 0; i < 20; ++i) {
    session->dataTask({.url = server.baseUrl() + "/slow"}, collector.completion(queue))->resume();
  }
  ASSERT_TRUE(server.waitForRequests(20, 10s));
  settle();
  EXPECT_EQ(collector.count(), 20u);
  for (const auto& o : collector.outcomes()) {
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, kURLErrorCancelled);
    EXPECT_TRUE(o.onCallbackQueue);
  }
}

TEST_F(URLSessionTest, InvalidateAndCancelStopsTransfersInFlightAndLaterOnes) {
  server.setDefaultReply({.mode = Reply::Mode::Stall});
  auto inFlight = session->dataTask({.url = server.baseUrl() + "/a"}, collector.completion(queue));
  auto later = session->dataTask({.url = server.baseUrl() + "/b"}, collector.completion(queue));
  inFlight->resume();
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  session->invalidateAndCancel();
  session->invalidateAndCancel();
  later->resume();
  ASSERT_TRUE(collector.waitFor(2));
  settle();
  EXPECT_EQ(collector.count(), 2u);
  for (const auto& o : collector.outcomes()) EXPECT_EQ(o.error->code, kURLErrorCancelled);
  EXPECT_EQ(inFlight->state(), URLSessionDataTask::State::Completed);
  EXPECT_EQ(later->state(), URLSessionDataTask::State::Completed);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(URLSessionTest, CancelBeforeAndDuringTheTransfer) {
  server.setDefaultReply({.mode = Reply::Mode::Stall});
  auto never = session->dataTask({.url = server.baseUrl() + "/a"}, collector.completion(queue));
  EXPECT_EQ(never->state(), URLSessionDataTask::State::Suspended);
  never->cancel();
  never->resume();  // a cancelled task does not start
  auto running = session->dataTask({.url = server.baseUrl() + "/b"}, collector.completion(queue));
  running->resume();
  EXPECT_EQ(running->state(), URLSessionDataTask::State::Running);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  running->cancel();
  running->cancel();
  ASSERT_TRUE(collector.waitFor(2));
  settle();
  EXPECT_EQ(collector.count(), 2u);
  for (const auto& o : collector.outcomes()) EXPECT_EQ(o.error->code, kURLErrorCancelled);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/b");
}

// A cancel racing with resume() on another thread is never lost: the stalled server would
// otherwise hold the task past the wait below.
TEST_F(URLSessionTest, CancelRacingWithResumeAlwaysCancels) {
  server.setDefaultReply({.mode = Reply::Mode::Stall});
  constexpr int kTasks = 40;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(
        session->dataTask({.url = server.baseUrl() + "/r", .timeoutSeconds = 60}, collector.completion(queue)));
  }
  std::thread resumer([&] {
    for (auto& task : tasks) task->resume();
  });
  std::thread canceller([&] {
    // Cancel each task the moment it runs: while resume() is still preparing its transfer.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (auto& task : tasks) {
      while (task->state() == URLSessionDataTask::State::Suspended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      task->cancel();
    }
  });
  resumer.join();
  canceller.join();
  ASSERT_TRUE(collector.waitFor(kTasks));
  settle();
  EXPECT_EQ(collector.count(), std::size_t{kTasks});
  for (const auto& o : collector.outcomes()) EXPECT_EQ(o.error->code, kURLErrorCancelled);
}

TEST_F(URLSessionTest, ManyThreadsManyRequestsEachCompleteOnceOnTheSerialCallbackQueue) {
  auto serial = scheduler->makeSerialQueue("test.serial");
  auto serialSession = URLSession::create({.callbackQueue = serial});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Collector inner;
  auto record = inner.completion(serial);
  server.setDefaultReply({.status = 200, .body = "{}"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        URLRequest request{.url = server.baseUrl() + "/p/" + std::to_string(t) + "/" + std::to_string(i),
                           .method = "POST",
                           .body = std::to_string(t * 100 + i)};
        serialSession
            ->dataTask(std::move(request),
                       [&, record](std::optional<std::string> d, std::optional<HTTPURLResponse> r,
                                   std::optional<Error> e) {
                         if (inside.fetch_add(1) != 0) overlapped = true;
                         record(std::move(d), std::move(r), std::move(e));
                         inside.fetch_sub(1);
                       })
            ->resume();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(inner.waitFor(200, 30s));
  serialSession.reset();
  serial->sync([] {});
  EXPECT_EQ(inner.count(), 200u);
  for (const auto& o : inner.outcomes()) {
    ASSERT_FALSE(o.error) << o.error->localizedDescription;
    EXPECT_EQ(o.response->statusCode, 200);
    EXPECT_TRUE(o.onCallbackQueue);
  }
  EXPECT_FALSE(overlapped);
  // Every request arrived once, with its own body.
  std::set<std::string> bodies;
  for (const auto& request : server.requests()) bodies.insert(request.body);
  EXPECT_EQ(bodies.size(), 200u);
}

TEST_F(URLSessionTest, UntrustedCertificateIsRefusedAndTrustingItSucceeds) {
  velmora::testing::LoopbackTlsServer tls;
  const std::string url = tls.baseUrl() + "/x";

  // Default trust: the self-signed certificate must stop the request before any HTTP is sent.
  const Outcome refused = fetch({.url = url});
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->code == kURLErrorServerCertificateUntrusted ||
              refused.error->code == kURLErrorSecureConnectionFailed)
      << refused.error->code << " " << refused.error->localizedDescription;
  EXPECT_FALSE(refused.response);
  EXPECT_TRUE(refused.onCallbackQueue);
  // The server really was reached, and it is done with that connection before we look.
  ASSERT_TRUE(tls.waitForConnectionsFinished(1, 10s));
  EXPECT_EQ(tls.handshakesCompleted(), 0u);
  EXPECT_EQ(tls.requestsReceived(), 0u);

  // Trusting exactly that certificate makes the same request go through.
  velmora::testing::TempDir dir;
  const auto caFile = dir.path() / "server.pem";
  tls.writeCertificatePem(caFile);
  auto trusting = URLSession::create({.callbackQueue = queue, .caFile = caFile.string()});
  Collector trusted;
  trusting->dataTask({.url = url}, trusted.completion(queue))->resume();
  ASSERT_TRUE(trusted.waitFor(1));
  const Outcome ok = trusted.outcomes().at(0);
  ASSERT_FALSE(ok.error) << ok.error->code << " " << ok.error->localizedDescription;
  EXPECT_EQ(ok.response->statusCode, 200);
  EXPECT_EQ(ok.data, "{}");
  EXPECT_EQ(tls.requestsReceived(), 1u);
  EXPECT_GE(tls.handshakesCompleted(), 1u);

  // Trust in the certificate does not stretch to another name for the same server.
  Collector wrongName;
  trusting->dataTask({.url = "https://localhost:" + std::to_string(tls.port()) + "/x"}, wrongName.completion(queue))
      ->resume();
  ASSERT_TRUE(wrongName.waitFor(1));
  ASSERT_TRUE(wrongName.outcomes()[0].error);
  EXPECT_TRUE(wrongName.outcomes()[0].error->code == kURLErrorServerCertificateUntrusted ||
              wrongName.outcomes()[0].error->code == kURLErrorSecureConnectionFailed ||
              wrongName.outcomes()[0].error->code == kURLErrorCannotConnectToHost)
      << wrongName.outcomes()[0].error->code;
  EXPECT_EQ(tls.requestsReceived(), 1u);
}


TEST_F(URLSessionTest, TimeOutsAreIdleTimeOutsOfSixtySecondsByDefault) {
  EXPECT_EQ(URLRequest().timeoutSeconds, 60);
  EXPECT_EQ(URLSessionConfiguration().defaultTimeoutSeconds, 60);

  // 10 MB arriving 128 KB every 25 ms keeps moving for about twice the time-out: it arrives
  // in full. A server that sends its headers and then nothing fails once the time-out passes.
  // The gaps are a fortieth of the time-out, so a loaded machine cannot stretch one past it.
  const std::string big(10 * 1024 * 1024, 't');
  server.setReply("/trickle", {.body = big, .trickleBytes = 128 * 1024, .trickleInterval = 25ms});
  server.setReply("/headers-then-nothing", {.body = "{}", .mode = Reply::Mode::StallAfterHeaders});
  auto roomy = URLSession::create({.callbackQueue = queue, .maximumResponseBytes = 16 * 1024 * 1024});

  const URLRequest trickle{.url = server.baseUrl() + "/trickle", .timeoutSeconds = 1.0};
  const URLRequest stalled{.url = server.baseUrl() + "/headers-then-nothing", .timeoutSeconds = 1.0};
  Collector c;
  roomy->dataTask(trickle, c.completion(queue))->resume();
  roomy->dataTask(stalled, c.completion(queue))->resume();
  const URLSessionReply syncTrickle = roomy->sendSynchronousRequest(trickle);
  const URLSessionReply syncStalled = roomy->sendSynchronousRequest(stalled);
  ASSERT_TRUE(c.waitFor(2, 30s));

  std::vector<URLSessionReply> trickled = {syncTrickle};
  std::vector<URLSessionReply> timedOut = {syncStalled};
  for (const auto& o : c.outcomes()) {
    (o.error ? timedOut : trickled).push_back(URLSessionReply{o.data, o.response, o.error});
  }
  ASSERT_EQ(trickled.size(), 2u);
  ASSERT_EQ(timedOut.size(), 2u);
  for (const auto& r : trickled) {
    ASSERT_FALSE(r.error) << r.error->localizedDescription;
    EXPECT_EQ(r.response->statusCode, 200);
    EXPECT_TRUE(r.data == big) << r.data->size();
  }
  for (const auto& r : timedOut) {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kURLErrorTimedOut);
    EXPECT_FALSE(r.response);
  }
}

TEST_F(URLSessionTest, RepliesPastTheSizeCapFailWithoutBeingKept) {
  EXPECT_EQ(URLSessionConfiguration().maximumResponseBytes, 8u * 1024 * 1024);
  constexpr std::size_t kCap = 64 * 1024;
  auto capped = URLSession::create({.callbackQueue = queue, .maximumResponseBytes = kCap});
  const std::string atCap(kCap, 'a');
  const std::string pastCap(kCap + 1, 'p');
  // Declared lengths, chunked bodies and bodies that run until the connection closes.
  server.setReply("/declared-at-cap", {.body = atCap});
  server.setReply("/declared-past-cap", {.body = pastCap});
  server.setReply("/chunked-past-cap",
                  {.body = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                       pastCap.size(), pastCap),
                   .mode = Reply::Mode::Raw});
  server.setReply("/until-close-past-cap",
                  {.body = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(4 * kCap, 'c'),
                   .mode = Reply::Mode::Raw});
  struct Case {
    const char* path;
    bool fits;
  };
  for (const Case c : {Case{"/declared-at-cap", true}, Case{"/declared-past-cap", false},
                       Case{"/chunked-past-cap", false}, Case{"/until-close-past-cap", false}}) {
    SCOPED_TRACE(c.path);
    const URLSessionReply r = capped->sendSynchronousRequest({.url = server.baseUrl() + c.path});
    if (c.fits) {
      ASSERT_FALSE(r.error) << r.error->localizedDescription;
      EXPECT_EQ(r.data, atCap);
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kURLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(r.error->localizedDescription, "The resource exceeds the maximum size.");
    EXPECT_FALSE(r.data);
    // The server answered: its head comes with the error, so a caller knows the request was
    // taken (a POST answered 200 is not one to send again).
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, 200);
  }
  // A HEAD's declared length is that of a body never sent: it fits whatever its size.
  const URLSessionReply head = capped->sendSynchronousRequest({.url = server.baseUrl() + "/declared-past-cap", .method = "HEAD"});
  ASSERT_FALSE(head.error) << head.error->localizedDescription;
  ASSERT_TRUE(head.response);
  EXPECT_EQ(head.response->headerValue("Content-Length"), std::to_string(pastCap.size()));
  // The default cap holds for data tasks too, and a POST's reply cut for its size carries its
  // status and headers.
  server.setReply("/default-past-cap", {.body = std::string(8 * 1024 * 1024 + 1, 'd')});
  const Outcome out = fetch({.url = server.baseUrl() + "/default-past-cap", .method = "POST", .body = "{}"});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, kURLErrorDataLengthExceedsMaximum);
  EXPECT_FALSE(out.data);
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->statusCode, 200);
  EXPECT_EQ(out.response->headerValue("Content-Length"), std::to_string(8 * 1024 * 1024 + 1));
}

TEST_F(URLSessionTest, RepliesThatAreNoHTTPAreBadServerResponses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage status line", "GARBAGE\r\n\r\n{}"},
      {"binary noise", std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n"},
      {"chunk longer than declared", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    server.setReply("/raw", {.body = raw, .mode = Reply::Mode::Raw});
    const URLSessionReply r = session->sendSynchronousRequest({.url = server.baseUrl() + "/raw"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kURLErrorBadServerResponse) << r.error->userInfo.size();
    EXPECT_EQ(r.error->localizedDescription, "The server returned a bad response.");
  }
}

TEST_F(URLSessionTest, StalledTransfersDoNotHoldUpOthersToTheSameHost) {
  server.setReply("/stall", {.mode = Reply::Mode::Stall});
  server.setReply("/ok", {.status = 200, .body = "{}"});
  for (int i = 0; i < 8; ++i) session->dataTask({.url = server.baseUrl() + "/stall"}, collector.completion(queue))->resume();
  ASSERT_TRUE(server.waitForRequests(8, 10s));
  // Each stalled transfer keeps its 60-second time-out; the bounded waits below are far shorter.
  Collector ok;
  session->dataTask({.url = server.baseUrl() + "/ok"}, ok.completion(queue))->resume();
  ASSERT_TRUE(ok.waitFor(1, 20s)) << "a call to the host of eight stalled ones waited behind them";
  ASSERT_FALSE(ok.outcomes()[0].error);
  const URLSessionReply sync = session->sendSynchronousRequest({.url = server.baseUrl() + "/ok"});
  ASSERT_FALSE(sync.error);
  EXPECT_EQ(sync.response->statusCode, 200);
  EXPECT_EQ(collector.count(), 0u);
}

TEST_F(URLSessionTest, SynchronousRequestsRunOnTheCallingThreadWithTheSameChecks) {
  server.setReply("/echo", {.status = 201, .body = "done", .headers = {{"X-Trace", "s1"}}});
  const URLSessionReply ok = session->sendSynchronousRequest(
      {.url = server.baseUrl() + "/echo", .method = "POST", .headers = {{"X-One", "1"}}, .body = "hello"});
  ASSERT_FALSE(ok.error) << ok.error->localizedDescription;
  EXPECT_EQ(ok.response->statusCode, 201);
  EXPECT_EQ(ok.response->headerValue("x-trace"), "s1");
  EXPECT_EQ(ok.data, "done");
  EXPECT_EQ(server.requests().at(0).body, "hello");
  EXPECT_EQ(withoutTransportHeaders(server.requests().at(0).headers), (Headers{{"X-One", "1"}}));

  // Later calls reuse the kept-alive connection.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(session->sendSynchronousRequest({.url = server.baseUrl() + "/echo"}).error);
  EXPECT_EQ(server.connectionsAccepted(), 1u);

  for (const URLRequest& refused : {URLRequest{.url = "ftp://127.0.0.1/x"},
                                    URLRequest{.url = server.baseUrl() + "/x", .headers = {{"X-Evil", "a\r\nb: c"}}}}) {
    const URLSessionReply r = session->sendSynchronousRequest(refused);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->code, kURLErrorCancelled);
  }
  EXPECT_EQ(server.requests().size(), 6u);
}

// The session keeps the URLs it parsed lately: requests to more URLs than it keeps, in turn
// and again, to two servers that differ only in their port, each reach exactly the server and
// target they name, synchronous or not.
TEST_F(URLSessionTest, RequestsToManyURLsInTurnEachReachTheirOwnTarget) {
  LoopbackHttpServer other;
  server.setDefaultReply({.status = 200, .body = "a"});
  other.setDefaultReply({.status = 200, .body = "b"});
  constexpr int kTargets = 40;
  std::vector<std::string> expectedA, expectedB;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kTargets; ++i) {
      const bool toOther = i % 2 == 1;
      const std::string target = fmt::format("/p{}?q={}", i, round);
      const std::string url = (toOther ? other.baseUrl() : server.baseUrl()) + target;
      (toOther ? expectedB : expectedA).push_back(target);
      const URLSessionReply reply = session->sendSynchronousRequest({.url = url, .method = "POST", .body = target});
      ASSERT_FALSE(reply.error) << url;
      EXPECT_EQ(reply.data, toOther ? "b" : "a") << url;
      EXPECT_EQ(reply.response->url, url);
    }
  }
  // The same URLs through tasks.
  for (int i = 0; i < kTargets; ++i) {
    const bool toOther = i % 2 == 1;
    const std::string target = fmt::format("/p{}?q=1", i);
    (toOther ? expectedB : expectedA).push_back(target);
    session->dataTask({.url = (toOther ? other.baseUrl() : server.baseUrl()) + target}, collector.completion())->resume();
    ASSERT_TRUE(collector.waitFor(static_cast<std::size_t>(i) + 1));
  }
  for (const auto& o : collector.outcomes()) EXPECT_FALSE(o.error);
  const auto targets = [](const LoopbackHttpServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.target);
    return out;
  };
  EXPECT_EQ(targets(server), expectedA);
  EXPECT_EQ(targets(other), expectedB);
  for (const auto& r : server.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.body, r.target);
    }
  }
}

TEST_F(URLSessionTest, InvalidatingCancelsSynchronousRequestsInFlightAndLaterOnes) {
  server.setDefaultReply({.mode = Reply::Mode::Stall});
  std::optional<URLSessionReply> inFlight;
  std::thread caller([&] { inFlight = session->sendSynchronousRequest({.url = server.baseUrl() + "/a"}); });
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  session->invalidateAndCancel();
  caller.join();
  ASSERT_TRUE(inFlight && inFlight->error);
  EXPECT_EQ(inFlight->error->code, kURLErrorCancelled);
  const URLSessionReply later = session->sendSynchronousRequest({.url = server.baseUrl() + "/b"});
  ASSERT_TRUE(later.error);
  EXPECT_EQ(later.error->code, kURLErrorCancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Far more completions than the pool has threads each make a synchronous request: none of
// them needs a pool thread to finish, so all return.
TEST_F(URLSessionTest, FiveHundredSynchronousRequestsInsideCompletionsAllReturn) {
  server.setDefaultReply({.status = 200, .body = "{}"});
  constexpr int kCalls = 500;
  auto global = scheduler->globalQueue();
  auto pooled = URLSession::create({.callbackQueue = global});
  std::atomic<int> innerOk{0};
  Collector outer;
  auto record = outer.completion();
  for (int i = 0; i < kCalls; ++i) {
    pooled
        ->dataTask({.url = server.baseUrl() + "/outer"},
                   [&, record](std::optional<std::string> d, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
                     const URLSessionReply inner = pooled->sendSynchronousRequest({.url = server.baseUrl() + "/inner"});
                     if (!inner.error && inner.response->statusCode == 200) innerOk.fetch_add(1);
                     record(std::move(d), std::move(r), std::move(e));
                   })
        ->resume();
  }
  ASSERT_TRUE(outer.waitFor(kCalls, 60s)) << outer.count() << " of " << kCalls << " completions returned";
  EXPECT_EQ(innerOk.load(), kCalls);
  for (const auto& o : outer.outcomes()) EXPECT_FALSE(o.error);
}

}  // namespace
}  // namespace velmora::platform::net
