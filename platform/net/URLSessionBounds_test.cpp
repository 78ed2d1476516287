// The bounds a session keeps whatever a server does: a deadline for the whole exchange, and a
// cap on what the replies in flight hold together.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/ThreadScheduler.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackHttpServer.h"

namespace velmora::platform::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;

// Records, per task, the bytes received and how it ended; lets the test wait on either.
class RecordingDelegate : public URLSessionDelegate {
 public:
  void didReceiveData(URLSessionDataTask& task, const std::string& data) override {
    std::lock_guard lock(mutex_);
    received_[&task] += data.size();
    changed_.notify_all();
  }
  void didCompleteWithError(URLSessionDataTask& task, const std::optional<Error>& error) override {
    std::lock_guard lock(mutex_);
    ended_.emplace(&task, error);
    changed_.notify_all();
  }
  bool waitForBytes(const URLSessionDataTask& task, std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return received_[&task] >= n; });
  }
  std::optional<std::optional<Error>> waitForEnd(const URLSessionDataTask& task) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return ended_.count(&task) > 0; })) return std::nullopt;
    return ended_.at(&task);
  }
  std::size_t receivedBy(const URLSessionDataTask& task) {
    std::lock_guard lock(mutex_);
    return received_[&task];
  }
  bool ended(const URLSessionDataTask& task) {
    std::lock_guard lock(mutex_);
    return ended_.count(&task) > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const URLSessionDataTask*, std::size_t> received_;
  std::map<const URLSessionDataTask*, std::optional<Error>> ended_;
};

class URLSessionBoundsTest : public ::testing::Test {
 protected:
  std::shared_ptr<dispatch::ThreadScheduler> scheduler = std::make_shared<dispatch::ThreadScheduler>();
  LoopbackHttpServer server;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

  std::shared_ptr<URLSession> session(URLSessionConfiguration configuration) {
    return URLSession::create(std::move(configuration), delegate, scheduler->makeSerialQueue("test.bounds"));
  }
};

TEST_F(URLSessionBoundsTest, EveryExchangeEndsAtTheSessionsDeadlineHoweverSteadilyBytesArrive) {
  EXPECT_EQ(URLSessionConfiguration().resourceTimeoutSeconds, 7 * 24 * 3600);
  // One byte a second: the idle time-out (a minute) never passes, the transfer never ends.
  server.setReply("/drip", {.body = std::string(600, 'd'), .trickleBytes = 1, .trickleInterval = 1000ms});
  server.setReply("/quick", {.body = "{}"});
  auto s = session({.resourceTimeoutSeconds = 2});

  auto drip = s->dataTask({.url = server.baseUrl() + "/drip"});
  auto held = s->dataTask({.url = server.baseUrl() + "/drip"});
  auto quick = s->dataTask({.url = server.baseUrl() + "/quick"});
  drip->resume();
  held->resume();
  quick->resume();
  ASSERT_TRUE(delegate->waitForBytes(*held, 1));
  held->suspend();  // a suspended task is bounded too

  const URLSessionReply sync = s->sendSynchronousRequest({.url = server.baseUrl() + "/drip"});
  ASSERT_TRUE(sync.error);
  EXPECT_EQ(sync.error->code, kURLErrorTimedOut);
  EXPECT_NE(sync.error->debugDescription().find("did not complete within 2 s"), std::string::npos)
      << sync.error->debugDescription();

  for (auto* task : {drip.get(), held.get()}) {
    const auto end = delegate->waitForEnd(*task);
    ASSERT_TRUE(end) << "the task did not end";
    ASSERT_TRUE(*end);
    EXPECT_EQ((*end)->code, kURLErrorTimedOut);
  }
  const auto quickEnd = delegate->waitForEnd(*quick);
  ASSERT_TRUE(quickEnd);
  EXPECT_FALSE(*quickEnd);  // what ends in time is untouched
}

// A reply larger than the session's whole bound on replies in flight fails once it outgrows
// it; until then it waits for room like any other, and the replies that fit go on.
TEST_F(URLSessionBoundsTest, AReplyLargerThanTheWholeInFlightBoundFailsAndTheOthersGoOn) {
  EXPECT_EQ(URLSessionConfiguration().maximumInFlightResponseBytes, 32u * 1024 * 1024);
  constexpr std::size_t kBound = 2 * 1024 * 1024;
  // A reply that sends 300 KiB and then holds its connection open; a reply whose body has no
  // end the bound would allow (alone under the per-reply cap); a small one.
  server.setReply("/holding", {.body = std::string(600 * 1024, 'h'), .trickleBytes = 300 * 1024,
                               .trickleInterval = 600s});
  server.setReply("/endless", {.body = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(6 << 20, 'e'),
                               .mode = Reply::Mode::Raw});
  server.setReply("/small", {.body = std::string(10 * 1024, 's')});
  auto s = session({.maximumResponseBytes = 8 * 1024 * 1024, .maximumInFlightResponseBytes = kBound});

  auto holding = s->dataTask({.url = server.baseUrl() + "/holding"});
  holding->resume();
  ASSERT_TRUE(delegate->waitForBytes(*holding, 300 * 1024));

  auto endless = s->dataTask({.url = server.baseUrl() + "/endless"});
  auto small = s->dataTask({.url = server.baseUrl() + "/small"});
  endless->resume();
  ASSERT_TRUE(delegate->waitForBytes(*endless, 512 * 1024));
  small->resume();
  const auto smallEnd = delegate->waitForEnd(*small);
  ASSERT_TRUE(smallEnd);
  EXPECT_FALSE(*smallEnd);
  // The reply held open is still being received: the bound cost it nothing.
  EXPECT_FALSE(delegate->ended(*holding));
  EXPECT_FALSE(delegate->ended(*endless));  // waits for room
  holding->cancel();
  const auto holdingEnd = delegate->waitForEnd(*holding);
  ASSERT_TRUE(holdingEnd && *holdingEnd);
  EXPECT_EQ((*holdingEnd)->code, kURLErrorCancelled);

  const auto endlessEnd = delegate->waitForEnd(*endless);
  ASSERT_TRUE(endlessEnd);
  const URLSessionReply syncEndless = s->sendSynchronousRequest({.url = server.baseUrl() + "/endless"});
  for (const std::optional<Error>& error : {*endlessEnd, syncEndless.error}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kURLErrorDataLengthExceedsMaximum);
    EXPECT_NE(error->debugDescription().find("in flight on this session would hold more than 2097152 bytes"),
              std::string::npos)
        << error->debugDescription();
  }

  // With the bound given back, a reply nearly as large as the bound arrives whole.
  server.setReply("/large", {.body = std::string(1536 * 1024, 'l')});
  const URLSessionReply large = s->sendSynchronousRequest({.url = server.baseUrl() + "/large"});
  ASSERT_FALSE(large.error) << large.error->localizedDescription;
  EXPECT_EQ(large.data->size(), 1536u * 1024);
}

// Over the bound, replies wait for room instead of failing: a hundred GETs of 48 KiB replies
// that trickle in, on a session whose bound holds about a fifth of them at once, all complete
// with their whole bodies, and the bodies held by the tasks in flight never pass the bound.
// The synchronous exchanges of the same session wait the same way.
TEST_F(URLSessionBoundsTest, RepliesOverTheInFlightBoundWaitForRoomAndEachCompletes) {
  constexpr std::size_t kBound = 1024 * 1024;
  constexpr std::size_t kReply = 48 * 1024;
  constexpr int kTasks = 100;
  server.setReply("/trickle", {.body = std::string(kReply, 't'), .trickleBytes = 8 * 1024,
                               .trickleInterval = 10ms});

  // Counts, on the delegate queue, what the tasks not yet completed have received.
  class InFlight : public URLSessionDelegate {
   public:
    void didReceiveData(URLSessionDataTask& task, const std::string& data) override {
      std::lock_guard lock(mutex);
      received[&task] += data.size();
      held += data.size();
      peak = std::max(peak, held);
    }
    void didCompleteWithError(URLSessionDataTask& task, const std::optional<Error>& error) override {
      std::lock_guard lock(mutex);
      held -= received[&task];
      if (error) {
        ++failed;
      } else if (received[&task] == kReply && task.response() && task.response()->statusCode == 200) {
        ++whole;
      }
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::map<const URLSessionDataTask*, std::size_t> received;
    std::size_t held = 0, peak = 0;
    int whole = 0, failed = 0;
  };
  auto counter = std::make_shared<InFlight>();
  auto s = URLSession::create({.maximumInFlightResponseBytes = kBound}, counter, scheduler->makeSerialQueue("test.wait"));
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(s->dataTask({.url = server.baseUrl() + "/trickle"}));
  for (auto& task : tasks) task->resume();
  std::vector<URLSessionReply> synchronous(4);
  std::vector<std::thread> callers;
  for (auto& reply : synchronous) {
    callers.emplace_back([&] { reply = s->sendSynchronousRequest({.url = server.baseUrl() + "/trickle"}); });
  }
  for (auto& caller : callers) caller.join();
  {
    std::unique_lock lock(counter->mutex);
    ASSERT_TRUE(counter->changed.wait_for(lock, 60s, [&] { return counter->whole + counter->failed == kTasks; }))
        << counter->whole << " whole, " << counter->failed << " failed";
    EXPECT_EQ(counter->whole, kTasks);
    EXPECT_EQ(counter->failed, 0);
    EXPECT_LE(counter->peak, kBound);
    EXPECT_GE(counter->peak, kBound / 2);  // the bound was reached: they did wait
  }
  for (const auto& reply : synchronous) {
    ASSERT_FALSE(reply.error) << reply.error->debugDescription();
    EXPECT_EQ(reply.data->size(), kReply);
  }
}

// A body of n bytes that a repeated or dropped piece would change, and the same sent chunked
// in pieces of 8 KiB.
std::string patterned(std::size_t n) {
  std::string body(n, '\0');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return body;
}

std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 8 * 1024) {
    const std::string piece = body.substr(at, 8 * 1024);
    out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

// Replies of no declared length grow their buffers as they come, so over the bound they can
// end up each waiting for room another waiting one holds. GETs collected whole give way to
// older ones by starting again from nothing: sixty trickled chunked replies of 48 KiB on a
// bound of a tenth of them all complete whole with 200, as do the synchronous exchanges of
// the session, and the bodies held never pass the bound.
TEST_F(URLSessionBoundsTest, ChunkedRepliesOverTheInFlightBoundAllCompleteWhole) {
  constexpr std::size_t kBound = 256 * 1024;
  constexpr int kTasks = 60;
  const std::string body = patterned(48 * 1024);
  server.setReply("/chunked", {.body = chunked(body), .headers = {{"Transfer-Encoding", "chunked"}},
                               .trickleBytes = 8 * 1024 + 6, .trickleInterval = 5ms});
  auto s = session({.maximumInFlightResponseBytes = kBound});

  std::mutex mutex;
  std::condition_variable changed;
  int whole = 0, ended = 0;
  std::vector<std::string> failures;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(s->dataTask({.url = server.baseUrl() + "/chunked"},
                                [&](std::optional<std::string> data, std::optional<HTTPURLResponse> response,
                                    std::optional<Error> error) {
                                  std::lock_guard lock(mutex);
                                  if (!error && response && response->statusCode == 200 && data == body) {
                                    ++whole;
                                  } else {
                                    failures.push_back(error ? error->debugDescription() : "a reply not whole");
                                  }
                                  ++ended;
                                  changed.notify_all();
                                }));
  }
  for (auto& task : tasks) task->resume();
  std::vector<URLSessionReply> synchronous(3);
  std::vector<std::thread> callers;
  for (auto& reply : synchronous) {
    callers.emplace_back([&] { reply = s->sendSynchronousRequest({.url = server.baseUrl() + "/chunked"}); });
  }
  for (auto& caller : callers) caller.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ended == kTasks; })) << ended << " of the calls ended";
    EXPECT_EQ(whole, kTasks) << (failures.empty() ? std::string() : failures.front());
  }
  for (const auto& reply : synchronous) {
    ASSERT_FALSE(reply.error) << reply.error->debugDescription();
    EXPECT_TRUE(reply.data == body);
  }
  for (const auto& task : tasks) EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(body.size()));
  EXPECT_LE(s->peakInFlightResponseBytes(), kBound);
  EXPECT_GE(s->peakInFlightResponseBytes(), kBound / 2);  // the bound was reached: they did wait
}

// Only what nobody else has seen is sent again. Replies of no declared length that arrive at
// once on a bound that holds one of them: GETs collected whole all complete; a POST is never
// sent twice (it completes, or fails with -1103 when nothing else can give way); a task that
// hands its bytes to a delegate is never handed a byte twice (it completes with each byte
// once, or fails the same way).
TEST_F(URLSessionBoundsTest, OnlyRequestsSafeToRepeatAndUnseenAreSentAgainForRoom) {
  constexpr std::size_t kBound = 64 * 1024;
  const std::string body = patterned(60 * 1024);
  const std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body);
  for (const char* path : {"/get", "/post", "/delegate"}) server.setReply(path, {.body = raw, .mode = Reply::Mode::Raw});
  auto s = session({.maximumInFlightResponseBytes = kBound});

  struct Outcome {
    std::optional<std::string> data;
    std::optional<Error> error;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<Outcome>> outcomes;
  int ended = 0;
  const auto record = [&](std::string path) {
    return [&, path](std::optional<std::string> data, std::optional<HTTPURLResponse>, std::optional<Error> error) {
      std::lock_guard lock(mutex);
      outcomes[path].push_back({std::move(data), std::move(error)});
      ++ended;
      changed.notify_all();
    };
  };
  constexpr int kEach = 4;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks, delegated;
  for (int i = 0; i < kEach; ++i) {
    tasks.push_back(s->dataTask({.url = server.baseUrl() + "/get"}, record("/get")));
    tasks.push_back(s->dataTask({.url = server.baseUrl() + "/post", .method = "POST", .body = "x"}, record("/post")));
    delegated.push_back(s->dataTask({.url = server.baseUrl() + "/delegate"}));
  }
  for (auto& task : tasks) task->resume();
  for (auto& task : delegated) task->resume();

  for (auto& task : delegated) {
    const auto end = delegate->waitForEnd(*task);
    ASSERT_TRUE(end) << "a delegate's call did not end";
    if (*end) {
      EXPECT_EQ((*end)->code, kURLErrorDataLengthExceedsMaximum) << (*end)->debugDescription();
      EXPECT_LE(delegate->receivedBy(*task), body.size());
    } else {
      EXPECT_EQ(delegate->receivedBy(*task), body.size());
    }
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ended == 2 * kEach; })) << ended << " of the calls ended";
  ASSERT_EQ(outcomes["/get"].size(), static_cast<std::size_t>(kEach));
  for (const Outcome& outcome : outcomes["/get"]) {
    ASSERT_FALSE(outcome.error) << outcome.error->debugDescription();
    EXPECT_TRUE(outcome.data == body);
  }
  ASSERT_EQ(outcomes["/post"].size(), static_cast<std::size_t>(kEach));
  for (const Outcome& outcome : outcomes["/post"]) {
    if (outcome.error) {
      EXPECT_EQ(outcome.error->code, kURLErrorDataLengthExceedsMaximum) << outcome.error->debugDescription();
    } else {
      EXPECT_TRUE(outcome.data == body);
    }
  }
  std::map<std::string, int> sent;
  for (const auto& request : server.requests()) ++sent[request.target];
  EXPECT_EQ(sent["/post"], kEach);
  EXPECT_EQ(sent["/delegate"], kEach);
  EXPECT_GE(sent["/get"], kEach);
  EXPECT_EQ(static_cast<std::uint64_t>(sent["/get"] - kEach), s->requestsRepeatedForRoom());
  EXPECT_LE(s->peakInFlightResponseBytes(), kBound);
}

// Replies that can never all fit (chunked, each larger than the whole bound): GETs collected
// whole are sent again for room, but each at most twice, so the repeats grow with the number
// of calls and not with its square; then, as none may give way any more, each fails with
// -1103 in turn and none hangs.
TEST_F(URLSessionBoundsTest, ARequestIsSentAgainForRoomAtMostTwice) {
  constexpr std::size_t kBound = 64 * 1024;
  constexpr int kTasks = 12;
  const std::string body = chunked(patterned(kBound + 1));
  auto s = session({.maximumInFlightResponseBytes = kBound});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Error>> errors;
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    const std::string path = fmt::format("/big{}", i);
    server.setReply(path, {.body = body, .headers = {{"Transfer-Encoding", "chunked"}},
                           .trickleBytes = 8 * 1024 + 6, .trickleInterval = 2ms});
    tasks.push_back(s->dataTask({.url = server.baseUrl() + path},
                                [&](std::optional<std::string>, std::optional<HTTPURLResponse>, std::optional<Error> e) {
                                  std::lock_guard lock(mutex);
                                  errors.push_back(std::move(e));
                                  changed.notify_all();
                                }));
  }
  for (auto& task : tasks) task->resume();
  const URLSessionReply sync = s->sendSynchronousRequest({.url = server.baseUrl() + "/big0"});
  ASSERT_TRUE(sync.error);
  EXPECT_EQ(sync.error->code, kURLErrorDataLengthExceedsMaximum);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return errors.size() == kTasks; }))
        << errors.size() << " of the calls ended";
    for (const auto& error : errors) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, kURLErrorDataLengthExceedsMaximum) << error->debugDescription();
    }
  }
  std::map<std::string, int> sent;
  for (const auto& request : server.requests()) ++sent[request.target];
  for (const auto& [target, times] : sent) EXPECT_LE(times, target == "/big0" ? 6 : 3) << target;
  EXPECT_LE(s->requestsRepeatedForRoom(), 2u * (kTasks + 1));
  EXPECT_LE(s->peakInFlightResponseBytes(), kBound);
}

// A task suspended while its reply waits for room, resumed after the room came back, goes on
// at once: the room given back while it was held is not passed over for good.
TEST_F(URLSessionBoundsTest, ATaskSuspendedWhileWaitingForRoomGoesOnWhenResumed) {
  constexpr std::size_t kBound = 64 * 1024;
  // 48 KiB declared (taken whole at its first byte), of which 16 KiB come, then nothing.
  server.setReply("/holding", {.body = std::string(48 * 1024, 'h'), .trickleBytes = 16 * 1024,
                               .trickleInterval = 600s});
  const std::string body = patterned(60 * 1024);
  server.setReply("/unsized", {.body = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, .mode = Reply::Mode::Raw});
  auto s = session({.maximumInFlightResponseBytes = kBound});

  auto holding = s->dataTask({.url = server.baseUrl() + "/holding"});
  holding->resume();
  ASSERT_TRUE(delegate->waitForBytes(*holding, 16 * 1024));
  auto waiting = s->dataTask({.url = server.baseUrl() + "/unsized"});
  waiting->resume();
  ASSERT_TRUE(delegate->waitForBytes(*waiting, 8 * 1024));  // then it needs more than is left
  waiting->suspend();
  holding->cancel();
  ASSERT_TRUE(delegate->waitForEnd(*holding));
  waiting->resume();
  const auto end = delegate->waitForEnd(*waiting);
  ASSERT_TRUE(end) << "the call did not end";
  EXPECT_FALSE(*end) << (*end)->debugDescription();
  EXPECT_EQ(delegate->receivedBy(*waiting), body.size());
}

// Replies of no declared length grow their buffers as they come: when every one of them waits
// for room that only another waiting one holds and none may be sent again unseen (these hand
// their bytes to a delegate), the one that began to wait last fails and gives its room to the
// others. Every call ends; none hangs.
TEST_F(URLSessionBoundsTest, RepliesThatCouldOnlyWaitForEachOtherEndAndTheFirstComesWhole) {
  constexpr std::size_t kBound = 64 * 1024;
  const std::string body(60 * 1024, 'u');
  server.setReply("/unsized", {.body = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, .mode = Reply::Mode::Raw});
  auto s = session({.maximumInFlightResponseBytes = kBound});
  std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(s->dataTask({.url = server.baseUrl() + "/unsized"}));
  for (auto& task : tasks) task->resume();
  int whole = 0;
  for (auto& task : tasks) {
    const auto end = delegate->waitForEnd(*task);
    ASSERT_TRUE(end) << "a call did not end";
    if (!*end) {
      ++whole;
    } else {
      EXPECT_EQ((*end)->code, kURLErrorDataLengthExceedsMaximum);
    }
  }
  EXPECT_GE(whole, 1);
}

}  // namespace
}  // namespace velmora::platform::net
