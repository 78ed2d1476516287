// The scheduler's queues and timers, and a URL session on them, while the system refuses
// threads: each call that needed a thread fails or waits cleanly (nothing aborts, nothing
// is lost), and once threads can be had again the work goes on and the next call works.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/dispatch/ThreadScheduler.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ThreadRefusal.h"

namespace velmora::platform::dispatch {
namespace {

using namespace std::chrono_literals;
using velmora::testing::RefuseThreads;

// What the items of a case did, from whatever thread they ran on; waits are bounded in real
// time (a bound for a hang, not a measure of speed).
class Log {
 public:
  void add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return values_.size() >= n; });
  }
  std::vector<int> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;
  std::vector<std::thread::id> threads_;
};

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The items posted while no thread could be made keep their order; a sync takes its turn
// after them without waiting for a thread; the items left queued run on a thread of the
// queue's own once a post to another queue shows that threads can be had again.
std::string serialQueue() {
  auto scheduler = std::make_shared<ThreadScheduler>();
  auto queue = scheduler->makeSerialQueue("test.refused");
  Log log;
  {
    RefuseThreads refuse;
    for (int i = 0; i < 65; ++i) queue->async([&log, i] { log.add(i); });
    queue->sync([&log] { log.add(-1); });
    auto expected = range(0, 65);
    expected.push_back(-1);
    if (log.values() != expected) return "the sync did not run after the items queued before it";
    for (int i = 100; i < 103; ++i) queue->async([&log, i] { log.add(i); });
  }
  scheduler->makeSerialQueue("test.other")->async([] {});
  if (!log.waitFor(69)) return fmt::format("{} of 69 items ran once threads were back", log.values().size());
  if (log.values().back() != 102) return "the items queued last ran out of order";
  if (log.threads().back() == std::this_thread::get_id()) return "the items queued last ran on the caller";
  return {};
}

// The concurrent pool keeps the tasks it could not start a worker for; once threads are back
// workers start for them all. The timer thread's back-off asks again meanwhile (and may get
// there before the next submit): the count is read while threads are still refused, once the
// worker it may be asking for at that moment has been refused too.
std::string concurrentPool() {
  auto scheduler = std::make_shared<ThreadScheduler>();
  auto queue = scheduler->globalQueue();
  Log log;
  {
    RefuseThreads refuse;
    for (int i = 0; i < 8; ++i) queue->async([&log, i] { log.add(i); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto counted = scheduler->poolThreadCount();
    while (counted != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
      counted = scheduler->poolThreadCount();
    }
    if (counted != 0) return "the pool counts workers it was refused";
  }
  queue->async([&log] { log.add(8); });
  if (!log.waitFor(9)) return fmt::format("{} of 9 tasks ran once threads were back", log.values().size());
  return {};
}

// A timer armed while its thread was refused waits in the heap and fires once the timer
// thread can be started.
std::string timerThread() {
  auto scheduler = std::make_shared<ThreadScheduler>();
  auto queue = scheduler->makeSerialQueue("test.timer");
  Log log;
  auto timer = scheduler->makeTimer(queue, TimerClock::Monotonic);
  timer->setEventHandler([&log] { log.add(1); });
  {
    RefuseThreads refuse;
    timer->schedule(0.001, 0);
    timer->resume();
  }
  scheduler->makeSerialQueue("test.other")->async([] {});
  if (!log.waitFor(1)) return "the timer armed while threads were refused never fired";
  timer->cancel();
  return {};
}

// A scheduler made while threads are refused has no thread at all, not even its timer thread
// to ask again. The timer thread of another scheduler of the process asks for it: once threads
// are back, what was posted runs, in order and on the scheduler's own threads, with no
// further post.
std::string madeWhileRefusedBesideAnother() {
  auto other = std::make_shared<ThreadScheduler>();
  other->makeSerialQueue("test.other")->sync([] {});
  Log log;
  std::shared_ptr<ThreadScheduler> scheduler;
  std::shared_ptr<Queue> queue;
  {
    RefuseThreads refuse;
    scheduler = std::make_shared<ThreadScheduler>();
    queue = scheduler->makeSerialQueue("test.made-refused");
    for (int i = 0; i < 3; ++i) queue->async([&log, i] { log.add(i); });
    scheduler->globalQueue()->async([&log] { log.add(3); });
    if (!log.values().empty()) return "work ran while threads were refused";
  }
  if (!log.waitFor(4)) {
    return fmt::format("{} of 4 items ran once threads were back ({})", log.values().size(),
                       fmt::join(log.values(), ","));
  }
  std::vector<int> serial;
  for (int v : log.values()) {
    if (v < 3) serial.push_back(v);
  }
  if (serial != range(0, 3)) return "the serial queue's items ran out of order";
  for (const auto& id : log.threads()) {
    if (id == std::this_thread::get_id()) return "an item ran on the caller";
  }
  return {};
}

// The same scheduler alone in the process: nothing else asks again, and a post that needs no
// thread (to a main queue the host drains) starts what was refused.
std::string madeWhileRefusedAlone() {
  Log log;
  std::shared_ptr<ThreadScheduler> scheduler;
  std::shared_ptr<Queue> queue;
  {
    RefuseThreads refuse;
    ThreadScheduler::Options options;
    options.hostDrainsMainQueue = true;
    scheduler = std::make_shared<ThreadScheduler>(options);
    queue = scheduler->makeSerialQueue("test.made-refused");
    for (int i = 0; i < 3; ++i) queue->async([&log, i] { log.add(i); });
  }
  scheduler->mainQueue()->async([] {});
  if (!log.waitFor(3)) return fmt::format("{} of 3 items ran after a post once threads were back", log.values().size());
  if (log.values() != range(0, 3)) return "the items ran out of order";
  return {};
}

// A session without its I/O thread finishes each task with an error (nothing is sent); the
// completion waits on its queue until that queue can run it. Once threads are back, the next
// task reaches the server.
std::string urlSession() {
  velmora::testing::LoopbackHttpServer server;
  server.setReply("/ok", {.status = 200, .body = "fine"});
  auto scheduler = std::make_shared<ThreadScheduler>();
  auto queue = scheduler->makeSerialQueue("test.callbacks");
  std::mutex mutex;
  std::vector<std::optional<Error>> errors;
  std::vector<std::optional<std::string>> bodies;
  const auto completion = [&](std::optional<std::string> data, std::optional<net::HTTPURLResponse>,
                              std::optional<Error> error) {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(error));
    bodies.push_back(std::move(data));
  };
  std::shared_ptr<net::URLSession> session;
  {
    RefuseThreads refuse;
    session = net::URLSession::create({.callbackQueue = queue});
    session->dataTask({.url = server.baseUrl() + "/ok"}, completion)->resume();
    queue->sync([] {});  // runs what its queue holds: the completion
    std::lock_guard lock(mutex);
    if (errors.size() != 1 || !errors[0] || errors[0]->domain != net::kURLErrorDomain) {
      return "a task without the session's thread did not fail with a URL error";
    }
  }
  if (!server.requests().empty()) return "a task that failed for want of a thread reached the server";
  Log log;
  session->dataTask({.url = server.baseUrl() + "/ok", .timeoutSeconds = 10}, [&](auto data, auto, auto error) {
    completion(std::move(data), std::nullopt, std::move(error));
    log.add(0);
  })->resume();
  if (!log.waitFor(1)) return "the task after threads were back never completed";
  std::lock_guard lock(mutex);
  if (errors.at(1) || bodies.at(1) != std::optional<std::string>("fine")) {
    return "the task after threads were back failed: " + (errors.at(1) ? errors.at(1)->localizedDescription : "");
  }
  return {};
}

struct RefusalCase {
  const char* name;
  std::function<std::string()> run;
};

TEST(ThreadRefusal, EachCallThatNeedsAThreadFailsOrWaitsCleanlyAndWorksOnceThreadsAreBack) {
  const RefusalCase cases[] = {
      {"serial queue", serialQueue},
      {"concurrent pool", concurrentPool},
      {"timer thread", timerThread},
      {"URL session", urlSession},
      {"scheduler made while refused, beside another", madeWhileRefusedBesideAnother},
      {"scheduler made while refused, alone", madeWhileRefusedAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = velmora::testing::runRefusingThreads(c.run);
    if (!outcome.ran) GTEST_SKIP() << outcome.notRun;
    if (!outcome.enforced) GTEST_SKIP() << "this system does not refuse threads over the user's limit";
    EXPECT_EQ(outcome.failure, "");
  }
}

}  // namespace
}  // namespace velmora::platform::dispatch
