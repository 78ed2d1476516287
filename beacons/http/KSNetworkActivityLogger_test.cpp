/*
 * Drives a KSNetworkActivityLogger through its own notification centre and manual clock. Each run
 * posts a resume notification for a fake task, moves the clock, then posts the completion. The
 * test compares only the lines captured in the "network" category. A level table fixes which lines
 * appear at each level, and further tests cover uptime durations, a completion with no start,
 * starting twice, the filter, stopping and destroying the logger.
 */
#include "beacons/http/KSNetworkActivityLogger.h"

#include <gtest/gtest.h>

#include "beacons/http/KSNetworkTask.h"
#include "beacons/http/KSNetworkingNotifications.h"
#include "platform/core/Log.h"

namespace velmora::kestrine {
namespace {

// Each accessor returns its public field unchanged, so an empty optional stands for no request, no
// response or no error.
class FakeTask final : public KSNetworkTask {
 public:
  std::optional<KSURLRequest> request;
  std::optional<platform::net::HTTPURLResponse> reply;
  std::optional<platform::Error> failure;

  std::optional<KSURLRequest> originalRequest() const override { return request; }
  std::optional<platform::net::HTTPURLResponse> response() const override { return reply; }
  std::optional<platform::Error> error() const override { return failure; }
};

// Both kinds carry the same POST request with one header and a JSON body; a failing task gets only
// an error and no response, a succeeding one only a 200 response.
std::shared_ptr<FakeTask> task(bool fails) {
  auto t = std::make_shared<FakeTask>();
  KSURLRequest r;
  r.urlRequest.url = "http://h/api/beacons?page=1";
  r.urlRequest.method = "POST";
  r.urlRequest.headers = {{"Accept", "application/json"}};
  r.urlRequest.body = R"({"a":1})";
  t->request = r;
  if (fails) {
    t->failure = platform::Error("platform.url", -1004, "Could not connect to the server.");
  } else {
    platform::net::HTTPURLResponse response;
    response.statusCode = 200;
    response.url = r.urlRequest.url;
    response.headers = {{"Content-Type", "application/json"}};
    t->reply = response;
  }
  return t;
}

struct Harness {
  platform::NotificationCenter center;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

  // `step`: the wall clock set that far while the request runs (uptime stays).
  void run(const std::shared_ptr<FakeTask>& t, bool start = true, double step = 0) {
    // Without this resume notification the logger has no start time for the task, which the [? s]
    // case relies on.
    if (start) center.post(std::string(KSNetworkingTaskDidResumeNotification), t);
    // Shifts only the wall clock by step; a negative step moves it backwards, and the logged
    // duration must not change.
    clock->setNow(clock->now().addingTimeInterval(step));
    // This advance alone produces the 0.2500 s duration in every expected line.
    clock->advance(0.25);
    platform::Dict info;
    // Only a successful completion carries a serialized response, which the level 1 line prints as
    // {"ok":true}.
    if (!t->failure) info.emplace(std::string(KSNetworkingTaskDidCompleteSerializedResponseKey), platform::Value::makeDict({{"ok", true}}));
    center.post(std::string(KSNetworkingTaskDidCompleteNotification), t, info);
  }
};

// Keeps only "network" messages, so other logging during a run cannot disturb the comparisons.
std::vector<std::string> messages(const platform::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.category == "network") out.push_back(line.message);
  }
  return out;
}

TEST(KSNetworkActivityLogger, LinesPerLevel) {
  const std::string start1 =
      R"(POST 'http://h/api/beacons?page=1': {Accept: application/json} {"a":1})";
  const std::string start2 = "POST 'http://h/api/beacons?page=1'";
  const std::string end1 = R"(200 'http://h/api/beacons?page=1' [0.2500 s]: {Content-Type: application/json} {"ok":true})";
  const std::string end2 = "200 'http://h/api/beacons?page=1' [0.2500 s]";
  const std::string failed =
      "[Error] POST 'http://h/api/beacons?page=1' (0) [0.2500 s]: Error Domain=platform.url Code=-1004 \"Could not connect to the server.\"";
  struct Case {
    std::uint64_t level;
    std::vector<std::string> success;
    std::vector<std::string> failure;
  };
  // Level 1 logs headers and bodies, level 2 only method, URL, status and time, levels 3 and 4 log
  // failures alone, and 0 and 5 log nothing.
  const Case cases[] = {
      {0, {}, {}},
      {1, {start1, end1}, {start1, failed}},
      {2, {start2, end2}, {start2, failed}},
      {3, {}, {failed}},
      {4, {}, {failed}},
      {5, {}, {}},
  };
  for (const Case& c : cases) {
    // A fresh harness and logger per level keep one case's notifications out of the next.
    Harness h;
    KSNetworkActivityLogger logger(h.center, h.clock);
    logger.setLevel(c.level);
    logger.startLogging();
    {
      platform::LogCapture capture;
      h.run(task(false));
      EXPECT_EQ(messages(capture), c.success) << "level " << c.level;
    }
    {
      platform::LogCapture capture;
      h.run(task(true));
      EXPECT_EQ(messages(capture), c.failure) << "level " << c.level;
    }
  }
}

// The duration logged is uptime: a step of the wall clock while the request runs leaves it.
TEST(KSNetworkActivityLogger, TheDurationIsMeasuredOnUptime) {
  Harness h;
  auto logger = std::make_unique<KSNetworkActivityLogger>(h.center, h.clock);
  logger->startLogging();
  for (const double step : {0.0, -3600.0, 10.0}) {
    SCOPED_TRACE(step);
    platform::LogCapture capture;
    h.run(task(false), true, step);
    ASSERT_EQ(messages(capture).size(), 2u);
    EXPECT_EQ(messages(capture)[1], "200 'http://h/api/beacons?page=1' [0.2500 s]");
  }
}

TEST(KSNetworkActivityLogger, StartStopFilterAndMissingStartTime) {
  Harness h;
  auto logger = std::make_unique<KSNetworkActivityLogger>(h.center, h.clock);
  EXPECT_EQ(logger->level(), 2u);
  {
    platform::LogCapture capture;
    h.run(task(false));
    EXPECT_TRUE(messages(capture).empty()) << "idle until started";
  }
  logger->startLogging();
  // A second observer here would log each notification twice, making the count 4.
  logger->startLogging();  // not twice the lines
  {
    platform::LogCapture capture;
    h.run(task(false));
    EXPECT_EQ(messages(capture).size(), 2u);
  }
  {
    platform::LogCapture capture;
    // No resume is posted for this task, so no start time exists and the duration prints as ?.
    h.run(task(false), /*start=*/false);
    EXPECT_EQ(messages(capture), std::vector<std::string>{"200 'http://h/api/beacons?page=1' [? s]"});
  }
  // A predicate returning true filters the request out, so both success and failure go unlogged.
  logger->setFilterPredicate([](const KSURLRequest&) { return true; });
  {
    platform::LogCapture capture;
    h.run(task(false));
    h.run(task(true));
    EXPECT_TRUE(messages(capture).empty()) << "a filter matching every request silences it";
  }
  logger->setFilterPredicate(nullptr);
  logger->stopLogging();
  {
    platform::LogCapture capture;
    h.run(task(true));
    EXPECT_TRUE(messages(capture).empty());
  }
  logger->startLogging();
  // Destroying the logger stops it without a stopLogging call, so the later failure must not reach
  // the log.
  logger.reset();  // releasing a logger stops it
  platform::LogCapture capture;
  h.run(task(true));
  EXPECT_TRUE(messages(capture).empty());
}

}  // namespace
}  // namespace velmora::kestrine
