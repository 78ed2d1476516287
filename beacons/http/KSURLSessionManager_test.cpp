// The URL-session manager over a loopback server: one completion per task with the
// serialized object, the task notifications and their order, progress, the task snapshot,
// uploads, downloads, redirects, the URL cache hook and invalidation. Queues run on a
// virtual scheduler driven by the test; transfers run on the session's real I/O thread.
#include "beacons/http/KSURLSessionManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "beacons/http/KSCachePolicy.h"
#include "beacons/http/KSHTTPRequestSerializer.h"
#include "beacons/http/KSMultipartBodyStream.h"
#include "beacons/http/KSNetworkActivityLogger.h"
#include "beacons/http/KSNetworkingNotifications.h"
#include "platform/core/Log.h"
#include "platform/core/Json.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLError.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/LoopbackServerProcess.h"
#include "testing/LoopbackTlsServer.h"
#include "testing/TempDir.h"
#include "testing/ThreadRefusal.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using platform::dispatch::Scheduler;
using platform::dispatch::VirtualScheduler;
using platform::net::HTTPURLResponse;
using velmora::testing::LoopbackHttpServer;

// One completion's three arguments as the manager passed them; onMainQueue records whether the
// completion ran on the virtual scheduler's main queue. Transport failures leave object absent and
// response empty.
struct Outcome {
  std::optional<HTTPURLResponse> response;
  Value object;
  std::optional<platform::Error> error;
  bool onMainQueue = false;
};

// Installs the test's scheduler as the shared one for as long as it lives.
struct InstallScheduler {
  // Must be constructed before the manager and destroyed after it. The fixture's member order
  // ensures both, since members are destroyed in reverse order.
  explicit InstallScheduler(std::shared_ptr<Scheduler> s) { Scheduler::setShared(std::move(s)); }
  ~InstallScheduler() { Scheduler::setShared(nullptr); }
};

// Notifications of the default centre with a given name, as they were posted.
class NotificationLog {
 public:
  // Registers one observer per name, each appending what it receives to posted in delivery order.
  // The block captures this, so the log must stay in place until the destructor has removed every
  // observer.
  explicit NotificationLog(std::vector<std::string_view> names) {
    for (auto name : names) {
      tokens_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
          std::string(name), nullptr, nullptr, [this](const platform::Notification& n) { posted.push_back(n); }));
    }
  }
  // Removes each observer so the default centre keeps no block that points at a destroyed log.
  ~NotificationLog() {
    for (const auto& token : tokens_) platform::NotificationCenter::defaultCenter().removeObserver(token);
  }
  // Counts posted notifications with the given name. A null object counts every sender; otherwise
  // only notifications whose object pointer equals it are counted. The bool adds as 0 or 1.
  std::size_t count(std::string_view name, const void* object = nullptr) const {
    std::size_t n = 0;
    for (const auto& p : posted) n += p.name == name && (!object || p.object.get() == object);
    return n;
  }
  // Every notification received under any of the names given at construction, oldest first.
  std::vector<platform::Notification> posted;

 private:
  std::vector<platform::NotificationCenter::ObserverToken> tokens_;
};

// Gives the task's address as its KSNetworkTask base, which is the form the notification object is
// compared in, so count can match a task's notifications by pointer.
const void* objectOf(const KSURLSessionManager::TaskPtr& task) { return static_cast<const KSNetworkTask*>(task.get()); }

// Used only to print readable failure messages. A null task shows as 0.
std::vector<std::uint64_t> ids(const std::vector<KSURLSessionManager::TaskPtr>& tasks) {
  std::vector<std::uint64_t> out;
  for (const auto& t : tasks) out.push_back(t ? t->taskIdentifier() : 0);
  return out;
}

// Each test gets a fresh virtual scheduler, a loopback server and a manager created while that
// scheduler is the shared one.
class URLSessionManagerTest : public ::testing::Test {
 protected:
  // Declared first so it outlives everything below. InstallScheduler then makes it shared before
  // the manager is created.
  std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
  InstallScheduler install{scheduler};
  LoopbackHttpServer server;
  std::shared_ptr<KSURLSessionManager> manager = KSURLSessionManager::create();

  // Destructor body runs before the members are destroyed, so the manager is still alive here
  // while the shared scheduler is still installed.
  ~URLSessionManagerTest() override {
    // The tests' blocks refer to their locals, which are gone by now.
    manager->setSessionDidBecomeInvalidBlock(nullptr);
    // Each block is cleared before the cancellations below, so the work they trigger cannot call
    // into captured references.
    manager->setTaskWillPerformHTTPRedirectionBlock(nullptr);
    manager->setTaskDidCompleteBlock(nullptr);
    manager->setDataTaskDidReceiveResponseBlock(nullptr);
    manager->setDataTaskDidReceiveDataBlock(nullptr);
    manager->setDataTaskWillCacheResponseBlock(nullptr);
    // Ends whatever still runs, delivers its completions, then lets the manager go.
    manager->session()->invalidateAndCancel();
    // Delivers the cancelled tasks' completions and notifications before the manager goes.
    scheduler->runUntilIdle();
    manager.reset();
    // Runs whatever releasing the manager queued, while the scheduler is still the shared one.
    scheduler->runUntilIdle();
  }

  // Drives the virtual scheduler until the condition holds, giving up at the limit of 600.0.
  // Returns false if the condition never held.
  bool runUntil(const std::function<bool()>& condition) { return scheduler->runUntil(condition, 600.0); }

  // Builds a request to the loopback server. The URL is its base plus path, and the body is empty
  // unless one is given.
  KSURLRequest request(std::string path, std::string method = "GET", std::string body = {}) {
    KSURLRequest r;
    r.urlRequest.url = server.baseUrl() + path;
    r.urlRequest.method = std::move(method);
    r.urlRequest.body = std::move(body);
    return r;
  }

  // Returns a completion that appends one Outcome per call. outcomes is captured by reference, so
  // the vector must outlive every task given this handler.
  KSURLSessionManager::CompletionHandler recordInto(std::vector<Outcome>& outcomes) {
    return [this, &outcomes](const std::optional<HTTPURLResponse>& response, const Value& object,
                             const std::optional<platform::Error>& error) {
      outcomes.push_back({response, object, error, scheduler->mainQueue()->isCurrent()});
    };
  }

  // Starts one data task and runs the scheduler until its first completion. On timeout the EXPECT
  // fails and an empty Outcome is returned, so callers read no element that is not there.
  Outcome fetch(const KSURLRequest& r) {
    std::vector<Outcome> outcomes;
    manager->dataTaskWithRequest(r, recordInto(outcomes))->resume();
    EXPECT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    return outcomes.empty() ? Outcome{} : outcomes.front();
  }
};

TEST_F(URLSessionManagerTest, OneCompletionWithTheSerializedObjectThenTheNotification) {
  server.setReply("/beacons", {.status = 200, .body = R"({"beacons":[1,2]})"});
  NotificationLog log({KSNetworkingTaskDidResumeNotification, KSNetworkingTaskDidCompleteNotification});
  std::vector<Outcome> outcomes;
  // Starts at 99 so that a completion that never ran stays distinguishable from one that saw zero
  // notifications.
  std::size_t notificationsWhenCompleted = 99;
  auto task = manager->dataTaskWithRequest(request("/beacons"), [&](const auto& response, const Value& object,
                                                                    const auto& error) {
    // Counts the completion notifications already posted at the moment the completion runs; the
    // test expects 0.
    notificationsWhenCompleted = log.count(KSNetworkingTaskDidCompleteNotification);
    outcomes.push_back({response, object, error, scheduler->mainQueue()->isCurrent()});
  });

  // Made, registered, not running: nothing reaches the server until it is resumed.
  EXPECT_EQ(task->state(), KSURLSessionTaskStateSuspended);
  // A new task takes the manager's session-wide description.
  EXPECT_EQ(task->taskDescription(), manager->taskDescriptionForSessionTasks());
  // Draining the scheduler while the task is suspended must not start the transfer.
  scheduler->runUntilIdle();
  EXPECT_TRUE(server.requests().empty());

  task->resume();
  // Waits for the notification rather than the completion, then drains so every queued delivery
  // has run before the checks.
  ASSERT_TRUE(runUntil([&] { return log.count(KSNetworkingTaskDidCompleteNotification) == 1; }));
  scheduler->runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].error);
  EXPECT_EQ(platform::json::write(outcomes[0].object), R"({"beacons":[1,2]})");
  EXPECT_EQ(outcomes[0].response->statusCode, 200);
  // Without a completion queue the completion runs on the main queue, before the notification.
  EXPECT_TRUE(outcomes[0].onMainQueue);
  EXPECT_EQ(notificationsWhenCompleted, 0u);
  EXPECT_EQ(log.count(KSNetworkingTaskDidResumeNotification, objectOf(task)), 1u);

  // The completion notification is last because the resume notification was posted before the
  // transfer started.
  const auto& info = log.posted.back().userInfo;
  EXPECT_EQ(log.posted.back().object.get(), objectOf(task));
  EXPECT_TRUE(info.contains(std::string(KSNetworkingTaskDidCompleteResponseSerializerKey)));
  EXPECT_TRUE(info.contains(std::string(KSNetworkingTaskDidCompleteSerializedResponseKey)));
  EXPECT_FALSE(info.contains(std::string(KSNetworkingTaskDidCompleteErrorKey)));
  EXPECT_EQ(task->state(), KSURLSessionTaskStateCompleted);
  // A finished task is no longer held.
  EXPECT_EQ(manager->downloadProgressForTask(task), nullptr);
}

TEST_F(URLSessionManagerTest, AnEmptyBodyReachesTheSerializerAsEmptyDataAndTheNotificationCarriesIt) {
  server.setReply("/empty", {.status = 200, .body = "", .headers = {{"Content-Type", "application/octet-stream"}}});
  // The plain HTTP serializer hands back the body bytes, which is what makes an empty body show as
  // empty data.
  manager->setResponseSerializer(KSHTTPResponseSerializer::serializer());
  NotificationLog log({KSNetworkingTaskDidCompleteNotification});
  const Outcome outcome = fetch(request("/empty"));
  // fetch returns at the completion, which comes before the notification, so the test waits again
  // for the notification.
  ASSERT_TRUE(runUntil([&] { return log.count(KSNetworkingTaskDidCompleteNotification) == 1; }));
  EXPECT_FALSE(outcome.error);
  const auto& info = log.posted[0].userInfo;
  auto it = info.find(KSNetworkingTaskDidCompleteResponseDataKey);
  ASSERT_NE(it, info.end());
  // The key holds non-null, empty bytes rather than being absent.
  ASSERT_NE(it->second.bytes(), nullptr);
  EXPECT_TRUE(it->second.bytes()->empty());
}

TEST_F(URLSessionManagerTest, FailuresReachTheCompletionOnceAndTheNotificationCarriesTheError) {
  server.setReply("/missing", {.status = 404, .body = R"({"error":"no such beacon"})"});
  server.setReply("/closed", {.mode = LoopbackHttpServer::Reply::Mode::Close});
  server.setReply("/reset", {.mode = LoopbackHttpServer::Reply::Mode::Reset});
  NotificationLog log({KSNetworkingTaskDidCompleteNotification});

  // A status failure: the serializer's error, and the object it still made of the body.
  const Outcome status = fetch(request("/missing"));
  // The 404 body is still parsed. The error and the object both reach the completion.
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->domain, KSURLResponseSerializationErrorDomain);
  EXPECT_EQ(status.error->code, KSURLErrorBadServerResponse);
  EXPECT_EQ(platform::json::write(status.object), R"({"error":"no such beacon"})");

  // Transport failures: no object, nothing serialized.
  for (const char* path : {"/closed", "/reset"}) {
    // fetch records only the first completion, so a second call would go unseen here.
    const Outcome lost = fetch(request(path));
    ASSERT_TRUE(lost.error) << path;
    EXPECT_EQ(lost.error->domain, platform::net::kURLErrorDomain) << path;
    EXPECT_EQ(lost.error->code, platform::net::kURLErrorNetworkConnectionLost) << path;
    EXPECT_TRUE(lost.object.isAbsent()) << path;
    EXPECT_FALSE(lost.response) << path;
  }

  // Three notifications in all: the 404 and the two transport failures.
  ASSERT_TRUE(runUntil([&] { return log.count(KSNetworkingTaskDidCompleteNotification) == 3; }));
  for (const auto& n : log.posted) EXPECT_TRUE(n.userInfo.contains(std::string(KSNetworkingTaskDidCompleteErrorKey)));
  // posted[1] belongs to /closed, the first transport failure; with no body there is no serialized
  // response.
  EXPECT_FALSE(log.posted[1].userInfo.contains(std::string(KSNetworkingTaskDidCompleteSerializedResponseKey)));
}

// A group that counts the work it is given, around a real one.
class CountingGroup final : public platform::dispatch::Group {
 public:
  explicit CountingGroup(std::shared_ptr<platform::dispatch::Group> inner) : inner_(std::move(inner)) {}
  void enter() override { inner_->enter(); }
  void leave() override { inner_->leave(); }
  // enter, leave, notify and wait pass through uncounted, so asyncs tells how many works were
  // dispatched into the group.
  void async(const std::shared_ptr<platform::dispatch::Queue>& queue, platform::dispatch::Work work) override {
    ++asyncs;
    inner_->async(queue, std::move(work));
  }
  void notify(const std::shared_ptr<platform::dispatch::Queue>& queue, platform::dispatch::Work work) override {
    inner_->notify(queue, std::move(work));
  }
  bool wait(std::optional<double> timeout) override { return inner_->wait(timeout); }
  int asyncs = 0;

 private:
  std::shared_ptr<platform::dispatch::Group> inner_;
};

TEST_F(URLSessionManagerTest, CompletionsRunOnTheGivenQueueInsideTheGivenGroup) {
  server.setDefaultReply({.status = 200, .body = "{}"});
  auto queue = scheduler->makeSerialQueue("test.completions");
  auto group = std::make_shared<CountingGroup>(scheduler->makeGroup());
  // Queue and group are both set before the task is created, so its completion uses them.
  manager->setCompletionQueue(queue);
  manager->setCompletionGroup(group);
  bool onQueue = false;
  bool done = false;
  manager
      ->dataTaskWithRequest(request("/x"),
                            [&](const auto&, const Value&, const auto&) {
                              onQueue = queue->isCurrent();
                              done = true;
                            })
      ->resume();
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_TRUE(onQueue);
  // Exactly one async for one task shows the completion went through the group once.
  EXPECT_EQ(group->asyncs, 1);
}

TEST_F(URLSessionManagerTest, ResumeAndSuspendAreAnnouncedOnlyOnRealChangesAndOnlyByTheTasksManager) {
  // 64 KiB sent in pieces, so the transfer is still running while the test suspends it.
  const std::string body(64 * 1024, 'b');
  // 65536 bytes sent 4096 at a time, 20 ms apart: 16 pieces, so at least 15 pauses, about 300 ms
  // of real time for the suspend to land in.
  server.setReply("/slow", {.status = 200, .body = body, .headers = {{"Content-Type", "application/octet-stream"}},
                            .trickleBytes = 4096, .trickleInterval = std::chrono::milliseconds(20)});
  manager->setResponseSerializer(KSHTTPResponseSerializer::serializer());
  // A second manager on the same default centre. It shows that each manager announces only its own
  // tasks.
  auto other = KSURLSessionManager::create();
  NotificationLog log({KSNetworkingTaskDidResumeNotification, KSNetworkingTaskDidSuspendNotification});

  std::vector<Outcome> outcomes;
  auto task = manager->dataTaskWithRequest(request("/slow"), recordInto(outcomes));
  task->suspend();  // not running yet: no change
  task->resume();
  task->resume();  // already running: no change
  task->suspend();
  task->suspend();  // already suspended: no change
  // Delivers the notifications the calls above queued before the state is checked.
  scheduler->runUntilIdle();
  EXPECT_EQ(task->state(), KSURLSessionTaskStateSuspended);
  // Resumes the held transfer, the second real change to running.
  task->resume();

  std::vector<Outcome> otherOutcomes;
  auto otherTask = other->dataTaskWithRequest(request("/slow"), [&](const auto& r, const Value& o, const auto& e) {
    otherOutcomes.push_back({r, o, e});
  });
  otherTask->resume();

  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 1 && otherOutcomes.size() == 1; }));
  scheduler->runUntilIdle();
  // The held transfer went on where it stopped: the whole body, once.
  ASSERT_FALSE(outcomes[0].error);
  ASSERT_NE(outcomes[0].object.bytes(), nullptr);
  EXPECT_EQ(outcomes[0].object.bytes()->size(), body.size());
  // Two resumes and one suspend counted: the calls marked no change posted nothing.
  EXPECT_EQ(log.count(KSNetworkingTaskDidResumeNotification, objectOf(task)), 2u);
  EXPECT_EQ(log.count(KSNetworkingTaskDidSuspendNotification, objectOf(task)), 1u);
  // The other manager's task is announced by that manager alone, once.
  EXPECT_EQ(log.count(KSNetworkingTaskDidResumeNotification, objectOf(otherTask)), 1u);
  // 2 for task plus 1 for otherTask. Had either manager announced the other's task, the total
  // would exceed 3.
  EXPECT_EQ(log.count(KSNetworkingTaskDidResumeNotification), 3u);
  // The fixture's destructor ends only its own manager's session, so this one is ended here.
  other->session()->invalidateAndCancel();
}

TEST_F(URLSessionManagerTest, TaskListsAreSnapshotsThatCanBeTakenOnTheDelegateQueue) {
  // Stall never answers, so those tasks stay in the task list until cancelled.
  server.setReply("/stall", {.mode = LoopbackHttpServer::Reply::Mode::Stall});
  server.setReply("/now", {.status = 200, .body = "{}"});
  std::vector<Outcome> outcomes;
  auto stalled = manager->dataTaskWithRequest(request("/stall"), recordInto(outcomes));
  // Uploads the three bytes "abc" to the stalling path, with no progress block.
  auto upload = manager->uploadTaskWithRequestFromData(request("/stall", "POST"), "abc", nullptr, recordInto(outcomes));
  auto idle = manager->dataTaskWithRequest(request("/now"), recordInto(outcomes));  // never resumed
  stalled->resume();
  upload->resume();

  std::vector<KSURLSessionManager::TaskPtr> all, data, uploads, downloads;
  bool onDelegateQueue = false;
  // Only the probe ever receives a response, so this block runs once, on the manager's delegate
  // queue, while the probe is still listed.
  manager->setDataTaskDidReceiveResponseBlock([&](const auto&, const HTTPURLResponse&) {
    onDelegateQueue = manager->operationQueue()->isCurrent();
    all = manager->tasks();
    data = manager->dataTasks();
    uploads = manager->uploadTasks();
    downloads = manager->downloadTasks();
    return platform::net::URLSessionResponseDisposition::Allow;
  });
  auto probe = manager->dataTaskWithRequest(request("/now"), recordInto(outcomes));
  probe->resume();
  // Index 0 is the probe's outcome. The three cancelled tasks follow.
  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 1; }));

  EXPECT_TRUE(onDelegateQueue);
  // Lists are in creation order and include tasks never resumed, such as idle.
  EXPECT_EQ(all, (std::vector{stalled, upload, idle, probe})) << ::testing::PrintToString(ids(all));
  EXPECT_EQ(data, (std::vector{stalled, idle, probe})) << ::testing::PrintToString(ids(data));
  EXPECT_EQ(uploads, (std::vector{upload}));
  EXPECT_TRUE(downloads.empty());
  // Calling again after the probe finished shows the earlier vectors were copies: they still hold
  // it, this one does not.
  EXPECT_EQ(manager->tasks(), (std::vector{stalled, upload, idle}));  // the probe completed

  stalled->cancel();
  upload->cancel();
  // Cancelling idle, which was never resumed, still gives it a completion, so four outcomes
  // arrive.
  idle->cancel();
  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 4; }));
  // Starts at 1 to skip the probe's successful outcome.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(outcomes[i].error->code, platform::net::kURLErrorCancelled);
  EXPECT_TRUE(manager->tasks().empty());
}

TEST_F(URLSessionManagerTest, ProgressReachesOneForAMebibyteEachWay) {
  const std::string mebibyte(1024 * 1024, 'm');
  // POST gets the small JSON reply, GET gets 1048576 bytes, so post measures upload and get
  // measures download.
  server.setHandler("/echo", [&](const LoopbackHttpServer::RecordedRequest& r) {
    return LoopbackHttpServer::Reply{
        .status = 200, .body = r.method == "GET" ? mebibyte : "{}", .headers = {{"Content-Type", "application/octet-stream"}}};
  });
  manager->setResponseSerializer(KSHTTPResponseSerializer::serializer());

  std::vector<double> up, down;
  std::vector<Outcome> outcomes;
  // This overload takes an upload progress block, a download progress block and the completion, in
  // that order.
  auto post = manager->dataTaskWithRequest(request("/echo", "POST", mebibyte),
                                           [&](const Progress& p) { up.push_back(p.fractionCompleted()); }, nullptr,
                                           recordInto(outcomes));
  auto get = manager->dataTaskWithRequest(request("/echo"), nullptr,
                                          [&](const Progress& p) { down.push_back(p.fractionCompleted()); },
                                          recordInto(outcomes));
  ASSERT_NE(manager->uploadProgressForTask(post), nullptr);
  // Each task has its own progress object, even before it runs.
  EXPECT_NE(manager->uploadProgressForTask(post), manager->uploadProgressForTask(get));
  EXPECT_EQ(manager->uploadProgressForTask(nullptr), nullptr);
  post->resume();
  get->resume();
  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 2; }));
  for (const auto& o : outcomes) EXPECT_FALSE(o.error);

  ASSERT_FALSE(up.empty());
  ASSERT_FALSE(down.empty());
  // The last report is exactly 1.0, not merely close to it.
  EXPECT_EQ(up.back(), 1.0);
  EXPECT_EQ(down.back(), 1.0);
  // Fractions never go down across reports.
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
  EXPECT_TRUE(std::is_sorted(down.begin(), down.end()));
  // The POST carried 1048576 bytes and the GET none, so the sum is 1048576 whichever was recorded
  // first.
  EXPECT_EQ(server.requests().front().body.size() + server.requests().back().body.size(), mebibyte.size());
}

TEST_F(URLSessionManagerTest, UploadsFromDataFileAndStreamArriveWhole) {
  velmora::testing::TempDir dir;
  const auto file = dir.path() / "visits.json";
  // The temporary stream is flushed and closed at the end of the statement, before any upload
  // reads the file.
  std::ofstream(file) << R"({"visits":[1,2,3]})";
  std::vector<std::string> bodies;
  server.setHandler("/upload", [&](const LoopbackHttpServer::RecordedRequest&) {
    return LoopbackHttpServer::Reply{.status = 200, .body = "{}"};
  });

  std::vector<Outcome> outcomes;
  manager->uploadTaskWithRequestFromData(request("/upload", "PUT"), "from data", nullptr, recordInto(outcomes))->resume();
  // The file upload takes a file URL and sends the file's contents as the body.
  manager->uploadTaskWithRequest(request("/upload", "POST"), "file://" + file.string(), nullptr, recordInto(outcomes))
      ->resume();
  KSURLRequest streamed = request("/upload", "POST");
  auto stream = std::make_shared<KSMultipartBodyStream>(KSStringEncodingUTF8);
  // 13 is the length of "from a stream", the part's content.
  stream->appendHTTPBodyPart(std::make_unique<KSHTTPBodyPart>(KSHTTPBodyPart::Headers{}, "B",
                                                                KSInputStream::withData("from a stream"), 13));
  // The multipart framing surrounds the part in what is sent, so the received body is matched by
  // substring.
  streamed.HTTPBodyStream = stream;
  manager->uploadTaskWithStreamedRequest(streamed, nullptr, recordInto(outcomes))->resume();
  // A file that is not there fails the task, with nothing sent.
  manager->uploadTaskWithRequest(request("/upload", "POST"), (dir.path() / "gone").string(), nullptr,
                                 recordInto(outcomes))
      ->resume();

  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 4; }));
  std::size_t failed = 0;
  // Exactly one of the four outcomes, the missing file, carries an error.
  for (const auto& o : outcomes) failed += o.error.has_value();
  EXPECT_EQ(failed, 1u);
  std::vector<std::string> received;
  // Three matchers for the server's requests show that the failed upload sent nothing.
  for (const auto& r : server.requests()) received.push_back(r.method + " " + r.body);
  EXPECT_THAT(received, ::testing::UnorderedElementsAre("PUT from data", R"(POST {"visits":[1,2,3]})",
                                                        ::testing::HasSubstr("from a stream")));
}

TEST_F(URLSessionManagerTest, AThrottledStreamPausesItsTransferNotTheOthers) {
  server.setDefaultReply({.status = 200, .body = "{}"});
  // Only the stream reads this clock. The scheduler's time does not move it.
  auto clock = std::make_shared<platform::ManualClock>();
  auto stream = std::make_shared<KSMultipartBodyStream>(KSStringEncodingUTF8, clock);
  // Three parts of 100 bytes each.
  for (int i = 0; i < 3; ++i) {
    stream->appendHTTPBodyPart(std::make_unique<KSHTTPBodyPart>(KSHTTPBodyPart::Headers{}, "B", std::string(100, 'p'), 100));
  }
  stream->setInitialAndFinalBoundaries();
  // Sends 64-byte packets with a 0.05 delay between them, measured on the stream's clock.
  stream->throttleBandwidthWithPacketSize(64, 0.05);
  KSURLRequest upload = request("/upload", "POST");
  upload.HTTPBodyStream = stream;
  // Content-Length comes from the stream's own total, so the server knows the full body size in
  // advance.
  upload.setValue(std::to_string(stream->contentLength()), "Content-Length");

  std::vector<Outcome> uploads, gets;
  manager->uploadTaskWithStreamedRequest(upload, nullptr, recordInto(uploads))->resume();
  // The stream's clock stands still, so the upload stays paused; another request goes through.
  manager->dataTaskWithRequest(request("/other"), recordInto(gets))->resume();
  // The second request finishing while the upload has nothing shows the pause holds only that
  // transfer.
  ASSERT_TRUE(runUntil([&] { return gets.size() == 1; }));
  EXPECT_TRUE(uploads.empty());

  // Time moves on for the stream (a little at each look): each pause ends and the body goes
  // out whole.
  ASSERT_TRUE(runUntil([&] {
    // Each look moves the stream's clock by 1.0, more than the 0.05 delay, so every pending pause
    // can end at the next look.
    clock->advance(1.0);
    return !uploads.empty();
  }));
  ASSERT_FALSE(uploads[0].error);
  const auto requests = server.requests();
  // The GET was recorded while the upload was paused, so the upload is the second request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body.size(), stream->contentLength());
}

TEST_F(URLSessionManagerTest, DownloadsGoToATemporaryFileThenWhereTheDestinationSays) {
  // 204800 bytes: large enough to produce several progress reports.
  const std::string body(200 * 1024, 'd');
  server.setReply("/firmware", {.status = 200, .body = body, .headers = {{"Content-Type", "application/octet-stream"}}});
  velmora::testing::TempDir dir;
  const auto target = dir.path() / "firmware.bin";

  std::string temporary;
  std::vector<double> fractions;
  std::optional<std::string> delivered;
  bool done = false;
  auto task = manager->downloadTaskWithRequest(
      request("/firmware"), [&](const Progress& p) { fractions.push_back(p.fractionCompleted()); },
      [&](const std::string& location, const auto& response) -> std::optional<std::string> {
        temporary = location;
        EXPECT_TRUE(std::filesystem::exists(location));
        EXPECT_EQ(response->statusCode, 200);
        return "file://" + target.string();
      },
      [&](const auto&, const std::optional<std::string>& path, const auto& error) {
        EXPECT_FALSE(error);
        delivered = path;
        done = true;
      });
  EXPECT_EQ(task->kind(), KSURLSessionTask::Kind::Download);
  task->resume();
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_EQ(delivered, "file://" + target.string());
  std::ifstream in(target, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  EXPECT_EQ(read.str(), body);
  // The temporary file was moved, not copied: nothing is left at its old location.
  EXPECT_FALSE(std::filesystem::exists(temporary));
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);

  // Without a destination the temporary file is removed after the task.
  done = false;
  manager->downloadTaskWithRequest(request("/firmware"), nullptr,
                                   [&](const std::string& location, const auto&) -> std::optional<std::string> {
                                     // Returning nullopt gives no destination. The completion then
                                     // gets no path.
                                     temporary = location;
                                     return std::nullopt;
                                   },
                                   [&](const auto&, const auto& path, const auto&) {
                                     EXPECT_FALSE(path);
                                     done = true;
                                   })
      ->resume();
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(URLSessionManagerTest, RedirectsAreFollowedUnlessTheBlockDeclines) {
  server.setReply("/old", {.status = 302, .body = "{}", .headers = {{"Location", "/new"}}});
  server.setReply("/new", {.status = 200, .body = R"({"moved":true})"});

  // Without the block the redirect is followed.
  const Outcome plain = fetch(request("/old"));
  // The description is streamed only when the assertion fails.
  ASSERT_FALSE(plain.error) << plain.error->localizedDescription;
  EXPECT_EQ(plain.response->statusCode, 200);
  EXPECT_EQ(platform::json::write(plain.object), R"({"moved":true})");

  std::vector<std::string> asked;
  // Records the status and the proposed URL, then follows the redirect unchanged.
  manager->setTaskWillPerformHTTPRedirectionBlock(
      [&](const auto&, const HTTPURLResponse& response, const platform::net::URLRequest& next)
          -> std::optional<platform::net::URLRequest> {
        asked.push_back(std::to_string(response.statusCode) + " " + next.url);
        return next;
      });
  std::vector<std::string> statuses;
  // Records only responses handed to the task, so a followed redirect leaves no entry.
  manager->setDataTaskDidReceiveResponseBlock([&](const auto&, const HTTPURLResponse& response) {
    statuses.push_back(std::to_string(response.statusCode));
    return platform::net::URLSessionResponseDisposition::Allow;
  });
  const Outcome followed = fetch(request("/old", "POST", "x=1"));
  ASSERT_FALSE(followed.error);
  EXPECT_EQ(platform::json::write(followed.object), R"({"moved":true})");
  // One redirect, one question: the proposed URL is absolute, the Location made relative to the
  // server.
  EXPECT_THAT(asked, ::testing::ElementsAre("302 " + server.baseUrl() + "/new"));
  EXPECT_THAT(statuses, ::testing::ElementsAre("200"));  // the redirect itself is not announced
  EXPECT_EQ(server.requests().back().method, "GET");      // a POST answered by 302 goes on as GET

  // 307 keeps the method and the body, a multipart stream's too: it is sent again from a
  // copy of the stream.
  server.setReply("/kept", {.status = 307, .body = "{}", .headers = {{"Location", "/new"}}});
  // The manager's blocks from above stay installed for this and later fetches.
  const Outcome again = fetch(request("/kept", "POST", "x=2"));
  EXPECT_FALSE(again.error);
  EXPECT_EQ(server.requests().back().method + " " + server.requests().back().body, "POST x=2");
  // A streamed upload through the same 307, to show the stream's body is sent a second time.
  KSURLRequest streamed = request("/kept", "POST");
  auto stream = std::make_shared<KSMultipartBodyStream>(KSStringEncodingUTF8);
  // One part of one byte, "s".
  stream->appendHTTPBodyPart(std::make_unique<KSHTTPBodyPart>(KSHTTPBodyPart::Headers{}, "B", std::string("s"), 1));
  stream->setInitialAndFinalBoundaries();
  streamed.HTTPBodyStream = stream;
  // Replaces all headers with just Content-Length.
  streamed.urlRequest.headers = {{"Content-Length", std::to_string(stream->contentLength())}};
  std::vector<Outcome> uploads;
  // Counts requests before the upload, so only its own two are checked.
  const std::size_t before = server.requests().size();
  manager->uploadTaskWithStreamedRequest(streamed, nullptr, recordInto(uploads))->resume();
  ASSERT_TRUE(runUntil([&] { return uploads.size() == 1; }));
  ASSERT_FALSE(uploads[0].error) << uploads[0].error->localizedDescription;
  EXPECT_EQ(uploads[0].response->statusCode, 200);
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].target, "/kept");
  EXPECT_EQ(sent[before + 1].target, "/new");
  EXPECT_EQ(sent[before + 1].method, "POST");
  // The body resent to /new equals the first, byte for byte.
  EXPECT_EQ(sent[before + 1].body, sent[before].body);
  // The part's byte sits between the blank line ending its headers and the following CRLF.
  EXPECT_NE(sent[before + 1].body.find("\r\n\r\ns\r\n"), std::string::npos);

  // Declining gives the redirect reply.
  manager->setTaskWillPerformHTTPRedirectionBlock(
      [&](const auto&, const HTTPURLResponse&, const auto&) -> std::optional<platform::net::URLRequest> {
        return std::nullopt;
      });
  const Outcome declined = fetch(request("/old"));
  EXPECT_EQ(declined.response->statusCode, 302);
  // One 200 each for the POST to /old, the 307 POST and the streamed upload, then the declined
  // 302. The redirect block was installed after the plain fetch, so that fetch has no entry.
  EXPECT_THAT(statuses, ::testing::ElementsAre("200", "200", "200", "302"));
}

TEST_F(URLSessionManagerTest, TenRedirectsInARowAreFollowedAndTheEleventhFails) {
  // "/hop/N" sends on to "/hop/N+1" until N reaches the last hop, which answers.
  const auto chain = [this](int last) {
    // Answers every path with no reply of its own. A new call replaces the previous chain.
    server.setFallbackHandler([last](const LoopbackHttpServer::RecordedRequest& r) -> LoopbackHttpServer::Reply {
      // Reads the number after the last slash: "/hop/3" gives 3.
      const int n = std::stoi(r.target.substr(r.target.rfind('/') + 1));
      if (n == last) return {.status = 200, .body = R"({"hops":)" + std::to_string(n) + "}"};
      return {.status = 302, .body = "{}", .headers = {{"Location", "/hop/" + std::to_string(n + 1)}}};
    });
  };
  // /hop/0 to /hop/9 redirect, /hop/10 answers: 10 redirects, 11 requests.
  chain(10);
  const Outcome ten = fetch(request("/hop/0"));
  ASSERT_FALSE(ten.error) << ten.error->localizedDescription;
  EXPECT_EQ(platform::json::write(ten.object), R"({"hops":10})");
  EXPECT_EQ(server.requests().size(), 11u);

  // Needs 11 redirects. /hop/0 to /hop/10 are requested and /hop/11 never is, so 11 more requests
  // make 22.
  chain(11);
  const Outcome eleven = fetch(request("/hop/0"));
  ASSERT_TRUE(eleven.error);
  EXPECT_EQ(eleven.error->code, platform::net::kURLErrorHTTPTooManyRedirects);
  EXPECT_EQ(server.requests().size(), 22u);  // the eleventh redirect is not followed
}

TEST_F(URLSessionManagerTest, ARedirectKeepsCredentialsToTheirHostAndNeverLeavesHttps) {
  LoopbackHttpServer other;
  other.setReply("/landed", {.status = 200, .body = R"({"other":true})"});
  server.setReply("/same", {.status = 302, .body = "{}", .headers = {{"Location", "/landed"}}});
  server.setReply("/landed", {.status = 200, .body = R"({"same":true})"});
  server.setReply("/away", {.status = 307, .body = "{}", .headers = {{"Location", other.baseUrl() + "/landed"}}});
  // Three credential headers and one ordinary header, to show which ones a redirect keeps.
  const auto withCredentials = [this](std::string path) {
    KSURLRequest r = request(std::move(path));
    r.urlRequest.headers = {{"Authorization", "Kestrine dG9rZW4="}, {"Cookie", "s=1"},
                            {"Proxy-Authorization", "Basic eDp5"}, {"X-Trace", "t1"}};
    return r;
  };
  // A redirect on the same host keeps every header.
  ASSERT_FALSE(fetch(withCredentials("/same")).error);
  const auto landedHere = server.requests().back();
  EXPECT_EQ(landedHere.target, "/landed");
  EXPECT_EQ(landedHere.header("Authorization"), "Kestrine dG9rZW4=");
  EXPECT_EQ(landedHere.header("Cookie"), "s=1");

  // The 307 points at the other server, a different origin, so the credential headers are removed
  // there.
  const Outcome away = fetch(withCredentials("/away"));
  ASSERT_FALSE(away.error);
  EXPECT_EQ(platform::json::write(away.object), R"({"other":true})");
  ASSERT_EQ(other.requests().size(), 1u);
  const auto landedThere = other.requests().front();
  EXPECT_FALSE(landedThere.header("Authorization"));
  EXPECT_FALSE(landedThere.header("Cookie"));
  EXPECT_FALSE(landedThere.header("Proxy-Authorization"));
  // An ordinary header crosses hosts unchanged.
  EXPECT_EQ(landedThere.header("X-Trace"), "t1");

  // From https to plain http the redirect reply is the answer, and nothing goes out in the clear.
  velmora::testing::LoopbackTlsServer secure;
  velmora::testing::TempDir dir;
  // The new manager's configuration trusts this certificate file, so the TLS connection to the
  // loopback server can succeed.
  secure.writeCertificatePem(dir.path() / "ca.pem");
  // Two body bytes, {}, matching Content-Length 2. The Location is the plain-http server.
  secure.setRawReply("HTTP/1.1 302 Found\r\nLocation: " + other.baseUrl() +
                     "/landed\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  platform::net::URLSessionConfiguration configuration;
  configuration.caFile = (dir.path() / "ca.pem").string();
  // Replaces the fixture's manager. The old one is released here.
  manager = KSURLSessionManager::create(configuration);
  // The credential headers are kept; only the URL is swapped for the TLS server's.
  KSURLRequest downgrade = withCredentials("");
  downgrade.urlRequest.url = secure.baseUrl() + "/start";
  const Outcome refused = fetch(downgrade);
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->statusCode, 302);
  EXPECT_EQ(secure.requestsReceived(), 1u);
  // Still the single request from the /away step: the downgrade was not followed.
  EXPECT_EQ(other.requests().size(), 1u);
}

// A fresh reply kept by a manager whose cache has its disk tier in a folder is served to a
// manager made after the first one and its cache are gone, as after a restart of the app.
TEST_F(URLSessionManagerTest, AFreshReplyOutlivesTheSessionInTheDiskCache) {
  // The folder outlives both managers, which is what lets the second one read what the first
  // stored.
  velmora::testing::TempDir folder;
  // Fresh for 600 seconds, well past the test's run.
  server.setReply("/fresh", {.status = 200, .body = R"({"n":1})", .headers = {{"Cache-Control", "max-age=600"}}});
  // Each call builds a new cache over the same folder, so nothing is shared in memory between the
  // two managers.
  const auto session = [&] {
    platform::net::URLSessionConfiguration configuration;
    configuration.urlCache = KSCachePolicy::makeURLCache(folder.path());
    return KSURLSessionManager::create(configuration);
  };
  manager = session();
  ASSERT_FALSE(fetch(request("/fresh")).error);
  // Ends the first session and drains its work before the second manager replaces it.
  manager->session()->invalidateAndCancel();
  scheduler->runUntilIdle();
  manager = session();
  const Outcome again = fetch(request("/fresh"));
  ASSERT_FALSE(again.error);
  EXPECT_EQ(platform::json::write(again.object), R"({"n":1})");
  // The second fetch never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(URLSessionManagerTest, AFreshReplyIsServedFromTheCacheUnlessTheBlockKeepsItOut) {
  platform::net::URLSessionConfiguration configuration;
  // 1 << 20 is 1048576. The cache measures freshness on the scheduler's clock, so virtual time
  // judges the max-age.
  configuration.urlCache = std::make_shared<platform::net::URLCache>(1 << 20, scheduler->clock());
  // Session-wide headers, added to requests that lack them.
  configuration.HTTPAdditionalHeaders = {{"Accept", "application/json"}, {"X-Session", "s"}};
  manager = KSURLSessionManager::create(configuration);
  server.setReply("/fresh", {.status = 200, .body = R"({"n":1})", .headers = {{"Cache-Control", "max-age=60"}}});
  server.setReply("/kept-out", {.status = 200, .body = R"({"n":2})", .headers = {{"Cache-Control", "max-age=60"}}});
  manager->setDataTaskWillCacheResponseBlock(
      [](const auto& task, const platform::net::CachedURLResponse& proposed) -> std::optional<platform::net::CachedURLResponse> {
        // Returning nullopt keeps the reply out of the cache; other replies are stored as
        // proposed.
        if (task->originalRequest()->url().ends_with("/kept-out")) return std::nullopt;
        return proposed;
      });

  for (int i = 0; i < 2; ++i) {
    const Outcome fresh = fetch(request("/fresh"));
    EXPECT_EQ(platform::json::write(fresh.object), R"({"n":1})");
    const Outcome keptOut = fetch(request("/kept-out"));
    EXPECT_EQ(platform::json::write(keptOut.object), R"({"n":2})");
  }
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  // /fresh went out once and its second fetch came from the cache. /kept-out went out both times.
  EXPECT_THAT(targets, ::testing::ElementsAre("/fresh", "/kept-out", "/kept-out"));

  // The session's headers go out where the request has none of its own; the request's win.
  KSURLRequest own = request("/other");
  own.setValue("text/plain", "Accept");
  // Only the headers the server recorded are checked, not the outcome.
  fetch(own);
  const auto last = server.requests().back();
  EXPECT_EQ(last.header("Accept"), "text/plain");
  EXPECT_EQ(last.header("X-Session"), "s");
}

TEST_F(URLSessionManagerTest, ARefusedResponseCancelsTheTask) {
  server.setReply("/big", {.status = 200, .body = std::string(1000, 'x')});
  manager->setDataTaskDidReceiveResponseBlock(
      [](const auto&, const HTTPURLResponse&) { return platform::net::URLSessionResponseDisposition::Cancel; });
  std::size_t pieces = 0;
  manager->setDataTaskDidReceiveDataBlock([&](const auto&, const std::string&) { ++pieces; });
  const Outcome outcome = fetch(request("/big"));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, platform::net::kURLErrorCancelled);
  // No body bytes reach the data block once the response was refused.
  EXPECT_EQ(pieces, 0u);
}

TEST_F(URLSessionManagerTest, InvalidatingCancelsWhatRunsAndRefusesWhatComesLater) {
  server.setReply("/stall", {.mode = LoopbackHttpServer::Reply::Mode::Stall});
  NotificationLog log({KSURLSessionDidInvalidateNotification});
  // Starts with a value so that seeing nullopt later shows the block replaced it with no error.
  std::optional<platform::Error> invalidError{platform::Error()};
  bool invalidated = false;
  manager->setSessionDidBecomeInvalidBlock([&](const auto& error) {
    invalidError = error;
    invalidated = true;
  });
  std::vector<Outcome> outcomes;
  manager->dataTaskWithRequest(request("/stall"), recordInto(outcomes))->resume();
  // Waits in real time for the server to get the request, so the cancellation meets a transfer
  // that is running.
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(20)));
  // true cancels the running tasks instead of waiting for them.
  manager->invalidateSessionCancelingTasks(true);
  ASSERT_TRUE(runUntil([&] { return invalidated && outcomes.size() == 1; }));
  EXPECT_EQ(outcomes[0].error->code, platform::net::kURLErrorCancelled);
  EXPECT_FALSE(invalidError);
  EXPECT_EQ(log.count(KSURLSessionDidInvalidateNotification), 1u);

  // A task made after invalidation still gets a completion, a cancellation, and sends nothing.
  manager->dataTaskWithRequest(request("/stall"), recordInto(outcomes))->resume();
  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes[1].error->code, platform::net::kURLErrorCancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(URLSessionManagerTest, FinishingTasksBeforeInvalidatingLetsTheRunningOnesEnd) {
  // The 50 ms delay keeps the task running when invalidation is asked for.
  server.setReply("/slow", {.status = 200, .body = "{}", .delay = std::chrono::milliseconds(50)});
  bool invalidated = false;
  std::size_t completed = 0;
  std::size_t completedWhenInvalidated = 0;
  std::vector<Outcome> outcomes;
  manager->setTaskDidCompleteBlock([&](const auto&, const auto&) { ++completed; });
  manager->setSessionDidBecomeInvalidBlock([&](const auto&) {
    invalidated = true;
    completedWhenInvalidated = completed;
  });
  manager->dataTaskWithRequest(request("/slow"), recordInto(outcomes))->resume();
  // false lets the running task finish before the session becomes invalid.
  manager->invalidateSessionCancelingTasks(false);
  ASSERT_TRUE(runUntil([&] { return invalidated; }));
  scheduler->runUntilIdle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].error);
  // The task-complete block had already run when the invalid block ran.
  EXPECT_EQ(completedWhenInvalidated, 1u);
}

TEST_F(URLSessionManagerTest, AManagerLetGoMidFlightStillCompletesItsTaskOnce) {
  server.setReply("/slow", {.status = 200, .body = "{}", .delay = std::chrono::milliseconds(50)});
  std::vector<Outcome> outcomes;
  // Observes the old manager without keeping it alive.
  std::weak_ptr<KSURLSessionManager> weak = manager;
  manager->dataTaskWithRequest(request("/slow"), recordInto(outcomes))->resume();
  // Drops the fixture's only reference while the task runs. The task must still complete once.
  manager = KSURLSessionManager::create();  // the fixture's reference goes
  ASSERT_TRUE(runUntil([&] { return outcomes.size() == 1; }));
  EXPECT_FALSE(outcomes[0].error);
  scheduler->runUntilIdle();
  // Once the work is drained nothing holds the old manager, so it is freed.
  EXPECT_TRUE(weak.expired());
}

TEST_F(URLSessionManagerTest, TheActivityLoggerReadsTheManagersTaskNotifications) {
  server.setReply("/beacons", {.status = 200, .body = "{}"});
  server.setReply("/missing", {.status = 404, .body = "{}"});
  platform::LogCapture capture;
  // The logger's elapsed time is read from the scheduler's clock, so it prints virtual time,
  // 0.0000 s here.
  KSNetworkActivityLogger logger(platform::NotificationCenter::defaultCenter(), scheduler->clock());
  logger.startLogging();
  fetch(request("/beacons"));
  fetch(request("/missing"));
  scheduler->runUntilIdle();
  logger.stopLogging();
  const std::string url = server.baseUrl() + "/beacons";
  // Each message is counted exactly once: no request or response is logged twice.
  EXPECT_EQ(capture.count("GET '" + url + "'"), 1u);
  EXPECT_EQ(capture.count("200 '" + url + "' [0.0000 s]"), 1u);
  // A status failure is the serializer's, not the task's: the logger reports the status.
  EXPECT_EQ(capture.count("404 '" + server.baseUrl() + "/missing'"), 1u);
}

TEST_F(URLSessionManagerTest, ANullResponseSerializerIsRefused) {
  auto before = manager->responseSerializer();
  platform::LogCapture capture;
  // Null is refused and logged. The old serializer stays.
  manager->setResponseSerializer(nullptr);
  EXPECT_EQ(manager->responseSerializer(), before);
  EXPECT_EQ(capture.count("Invalid parameter not satisfying: responseSerializer"), 1u);
}

[[noreturn]] void replyWithoutMemoryChild() {
  // On a failed check, prints the reason and ends the child with code 1. _Exit runs neither
  // destructors nor atexit handlers.
  const auto require = [](bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::_Exit(1);
  };
  // 6291456 bytes, twice the limit applied below.
  const std::string large(6 * 1024 * 1024, 'x');
  velmora::testing::LoopbackServerProcess server([&large](LoopbackHttpServer& s) {
    s.setReply("/small", {.body = "{}"});
    s.setReply("/large", {.body = large});
  });
  // An empty base URL means the server did not start.
  require(!server.baseUrl().empty(), "the server started");
  auto scheduler = std::make_shared<VirtualScheduler>();
  InstallScheduler install{scheduler};
  auto manager = KSURLSessionManager::create();
  manager->setResponseSerializer(KSHTTPResponseSerializer::serializer());
  // The result sits in a shared_ptr copied into the completion, so the completion can write to it
  // no matter when it runs.
  const auto fetch = [&](const std::string& path) {
    KSURLRequest r;
    r.urlRequest.url = server.baseUrl() + path;
    auto outcome = std::make_shared<std::optional<Outcome>>();
    manager->dataTaskWithRequest(r, [outcome](const std::optional<HTTPURLResponse>& response, const Value& object,
                                              const std::optional<platform::Error>& error) {
      *outcome = Outcome{response, object, error, false};
    })->resume();
    // The result of runUntil is ignored. Callers check whether outcome holds a value.
    scheduler->runUntil([&] { return outcome->has_value(); }, 600.0);
    return *outcome;
  };
  // A first call must complete before the memory limit applies.
  require(fetch("/small").has_value(), "a first call completed");

  std::optional<Outcome> refused;
  {
    // 3145728 bytes, half the large body. The limit lasts only for this block's scope.
    velmora::testing::ShortOfMemory shortOfMemory(3 * 1024 * 1024);
    require(shortOfMemory.lowered(), "the data size could be limited");
    refused = fetch("/large");
  }
  require(refused.has_value(), "the call refused memory completed");
  // The call must fail with the data-length error, and the debug description must name memory as
  // the cause.
  require(refused->error && refused->error->code == platform::net::kURLErrorDataLengthExceedsMaximum &&
              refused->error->debugDescription().find("not enough memory") != std::string::npos,
          "it failed for want of memory: " + (refused->error ? refused->error->debugDescription() : "no error"));

  // The limit ended with the block above, so this call must return all 6291456 bytes.
  const auto whole = fetch("/large");
  require(whole && !whole->error && whole->object.bytes() && whole->object.bytes()->size() == large.size(),
          "with memory back the next call got the whole body");
  // Exit code 0 tells the parent every check held. Destructors are skipped.
  std::_Exit(0);
}

// A reply the process cannot find the memory for fails its call with an error (the task
// delegate's buffer is refused as it collects the body); the next call gets the body whole.
TEST(URLSessionManagerDeathTest, AReplyWithoutMemoryFailsItsCallAndTheNextGetsItWhole) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Skipped under sanitizers; the reason is given in the skip message.
  GTEST_SKIP() << "a sanitizer's allocator ends the process on refused memory";
#endif
  // With the threadsafe style the child runs the test binary again and runs only this test,
  // instead of forking a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the exit code is checked. The empty pattern matches any stderr.
  EXPECT_EXIT(replyWithoutMemoryChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::kestrine
