// The bounds a session keeps whatever a server does: a deadline for the whole exchange, and a
// cap on what the replies in flight hold together.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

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

TEST_F(URLSessionBoundsTest, RepliesPastTheSessionsInFlightBoundFailAndTheOthersGoOn) {
  EXPECT_EQ(URLSessionConfiguration().maximumInFlightResponseBytes, 32u * 1024 * 1024);
  constexpr std::size_t kBound = 2 * 1024 * 1024;
  // A reply that sends 300 KiB and then holds its connection open; replies whose bodies
  // have no end the bound would allow (each alone under the per-reply cap); a small one.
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
  const URLSessionReply syncEndless = s->sendSynchronousRequest({.url = server.baseUrl() + "/endless"});
  const auto endlessEnd = delegate->waitForEnd(*endless);
  ASSERT_TRUE(endlessEnd);
  for (const std::optional<Error>& error : {*endlessEnd, syncEndless.error}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kURLErrorDataLengthExceedsMaximum);
    EXPECT_NE(error->debugDescription().find("in flight on this session would hold more than 2097152 bytes"),
              std::string::npos)
        << error->debugDescription();
  }
  small->resume();
  const auto smallEnd = delegate->waitForEnd(*small);
  ASSERT_TRUE(smallEnd);
  EXPECT_FALSE(*smallEnd);
  // The reply held open is still being received: the bound cost it nothing.
  EXPECT_FALSE(delegate->ended(*holding));
  holding->cancel();
  const auto holdingEnd = delegate->waitForEnd(*holding);
  ASSERT_TRUE(holdingEnd && *holdingEnd);
  EXPECT_EQ((*holdingEnd)->code, kURLErrorCancelled);

  // With the bound given back, a reply as large as the failed ones arrives whole.
  server.setReply("/large", {.body = std::string(1536 * 1024, 'l')});
  const URLSessionReply large = s->sendSynchronousRequest({.url = server.baseUrl() + "/large"});
  ASSERT_FALSE(large.error) << large.error->localizedDescription;
  EXPECT_EQ(large.data->size(), 1536u * 1024);
}

}  // namespace
}  // namespace velmora::platform::net
