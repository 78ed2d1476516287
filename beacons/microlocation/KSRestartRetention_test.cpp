// A restart as a host lives it: the SDK of a new run starts on the files the last run left (the
// SQLite store and the user defaults in the documents folder), over the loopback beacon cloud,
// on the simulated phone, in the order of calls a host uses: the phone launches the app, then
// the host starts the SDK. What the last run stored and the cloud never took goes out once;
// what is past its retention is deleted.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beacons/api/KSApiOperationManager.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/microlocation/KSVisitTracker.h"
#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSBeaconRegionVisit.h"
#include "beacons/model/KSBeaconVisit.h"
#include "beacons/model/KSLocalStoragePort.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KestrineSDK.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "testing/BeaconCloudFake.h"
#include "testing/SimWorld.h"

namespace velmora::kestrine {
namespace {

using platform::Date;
using platform::Value;
using velmora::testing::BeaconCloudFake;

constexpr double kDay = 86400.0;

// One run of the app over the world's documents folder.
struct AppRun {
  // `beforeLaunch` runs once the registry is there and before the phone launches the app.
  AppRun(velmora::testing::SimWorld& world, const BeaconCloudFake& cloud, const std::function<void()>& beforeLaunch = {})
      : world(world) {
    provider = KSInstanceProvider::create(world.bundle(platform::UserDefaults::open(world.defaults->path())));
    KSInstanceProvider::setSharedProvider(provider);
    KestrineSDK::installSingletons(*provider);
    KestrineSDK::setOptions({{std::string(KSOptionApiBaseURL), Value(cloud.baseUrl())}});
    if (beforeLaunch) beforeLaunch();
    world.app->perform(platform::sim::SimApp::Step::LaunchForeground);
    world.runUntilIdle();
  }
  ~AppRun() {
    KestrineSDK::stopRunning();
    world.runUntilIdle();
    KSBeaconHubPort::setShared(nullptr);
    KSLocalStoragePort::setShared(nullptr);
    KSApiClientPort::setShared(nullptr);
    KSInstanceProvider::setSharedProvider(nullptr);
    provider.reset();
    world.runUntilIdle();
  }
  bool start() {
    std::optional<int> status;
    KestrineSDK::startRunningWithAppToken("T", [&](int s) { status = s; });
    return world.scheduler->runUntil([&] { return status.has_value(); }, 60);
  }
  std::shared_ptr<KSLocalStorageManager> storage() { return KSLocalStorageManager::sharedManager(*provider); }

  velmora::testing::SimWorld& world;
  std::shared_ptr<KSInstanceProvider> provider;
};

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::dispatch::Scheduler::setShared(world.scheduler);
    KSModelClock::setClock(world.scheduler->clock());
    world.location->setAuthorizationStatus(platform::location::AuthorizationStatus::AuthorizedAlways);
    cloud.putRecord("/apps/T", "app", Value::makeDict({{"id", "app-1"}, {"name", "Lot"}}));
  }
  void TearDown() override {
    KSModelClock::setClock(nullptr);
    platform::dispatch::Scheduler::setShared(nullptr);
  }

  std::string storeFile() const { return (world.documents.path() / std::string(KSSqliteDBFileName)).string(); }
  std::int64_t rows(const std::string& table, const std::string& where = "1") const {
    SQLite::Database db(storeFile(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM " + table + " WHERE " + where).getInt64();
  }
  // How often the cloud was sent each record of a kind ("events" or "beaconVisits") since the
  // log was last cleared, by the record's value under `key` (the cloud takes every post then).
  std::map<std::string, int> sent(const std::string& kind, const std::string& key) const {
    std::map<std::string, int> out;
    const std::string path = kind == "events" ? "/api/events" : "/api/beaconvisits";
    for (const auto& r : cloud.log()) {
      if (r.method != "POST" || r.path != path) continue;
      const auto* records = r.json[kind].array();
      if (!records) continue;
      for (const auto& record : *records) {
        ++out[record[key].string() ? *record[key].string() : "?"];
      }
    }
    return out;
  }
  Date now() const { return world.scheduler->clock()->now(); }

  velmora::testing::SimWorld world;
  BeaconCloudFake cloud;
};

// Run 1 logs 12 events while the cloud refuses them, after 3 that it took. Ten days later run
// 2 starts: the 12 go out, each once, whether the SDK's start stands for the launch (the
// event manager is made at the start) or the host made the event manager before the phone
// launched the app (a launch, with no cloud poster yet, and a start in one run); the 3 taken
// ten days ago are purged at the start.
TEST_F(RestartTest, EventsTheCloudNeverTookGoOutOnceAndOldPostedOnesArePurgedAtTheStart) {
  struct Case {
    const char* name;
    bool eventManagerBeforeLaunch;
  };
  for (const Case c : {Case{"the start is the launch", false}, Case{"a launch and a start", true}}) {
    SCOPED_TRACE(c.name);
    cloud.clearLog();
    std::vector<std::string> refused;
    {
      AppRun run(world, cloud);
      ASSERT_TRUE(run.start());
      for (int i = 0; i < 3; ++i) KestrineSDK::logEventWithIdentifier("taken", std::to_string(i), {}, {});
      world.app->perform(platform::sim::SimApp::Step::ResignActive);
      world.app->perform(platform::sim::SimApp::Step::Activate);  // posts what waits
      ASSERT_TRUE(world.scheduler->runUntil([&] { return sent("events", "id").size() == 3; }, 120));
      world.runUntilSettled();

      cloud.setFault("POST", "events", {.status = 503, .times = 1'000'000});
      for (int i = 0; i < 12; ++i) KestrineSDK::logEventWithIdentifier("refused", std::to_string(i), {}, {});
      world.app->perform(platform::sim::SimApp::Step::ResignActive);
      world.app->perform(platform::sim::SimApp::Step::Activate);
      world.advanceBy(120);
      world.runUntilSettled();
    }
    // The stop saved what the run changed.
    ASSERT_EQ(rows("KSEvent", "eventIdentifier = 'taken' AND lastPostedAt IS NOT NULL"), 3);
    ASSERT_EQ(rows("KSEvent", "eventIdentifier = 'refused' AND lastPostedAt IS NULL"), 12);
    {
      SQLite::Database db(storeFile(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db, "SELECT eventID FROM KSEvent WHERE eventIdentifier = 'refused'");
      while (q.executeStep()) refused.push_back(q.getColumn(0).getString());
    }

    cloud.clearFaults();
    cloud.clearLog();
    world.stepWallClock(10 * kDay);
    {
      AppRun run(world, cloud, [&] {
        if (c.eventManagerBeforeLaunch) KSEventManager::sharedManager(*KSInstanceProvider::sharedProvider());
      });
      ASSERT_TRUE(run.start());
      ASSERT_TRUE(world.scheduler->runUntil([&] { return sent("events", "id").size() >= 12; }, 120));
      world.advanceBy(600);  // ten more minutes, a return to the foreground among them
      world.app->perform(platform::sim::SimApp::Step::ResignActive);
      world.app->perform(platform::sim::SimApp::Step::Activate);
      world.advanceBy(60);
      world.runUntilSettled();

      std::map<std::string, int> expected;
      for (const auto& id : refused) expected[id] = 1;
      EXPECT_EQ(sent("events", "id"), expected) << "each refused event once, and nothing else";
      EXPECT_EQ(rows("KSEvent", "eventIdentifier = 'taken'"), 0) << "posted ten days ago: purged at the start";
    }
    EXPECT_EQ(rows("KSEvent", "lastPostedAt IS NULL"), 0);
    // The next case starts from an empty store.
    world.stepWallClock(10 * kDay);
    {
      AppRun run(world, cloud);
      ASSERT_TRUE(run.start());
      world.advanceBy(3601);  // the hourly purge takes the 12 posted ten days before
      world.runUntilSettled();
    }
    ASSERT_EQ(rows("KSEvent"), 0);
  }
}

// A unit that is never relaunched: the cloud fails every post (5xx) for two minutes while 25
// events are logged and handed over, then is back. With nothing else happening the same run
// posts each of them once, and the store marks them all posted.
TEST_F(RestartTest, EventsTheCloudFailedGoOutOnceInTheSameRunOnceItIsBack) {
  AppRun run(world, cloud);
  ASSERT_TRUE(run.start());
  cloud.setFault("POST", "events", {.status = 500, .times = 1'000'000});
  for (int i = 0; i < 25; ++i) KestrineSDK::logEventWithIdentifier("failed", std::to_string(i), {}, {});
  world.app->perform(platform::sim::SimApp::Step::ResignActive);
  world.app->perform(platform::sim::SimApp::Step::Activate);  // hands them over
  world.advanceBy(120);
  world.runUntilSettled();
  ASSERT_GE(cloud.hits("POST", "events"), 1u);

  cloud.clearFaults();
  cloud.clearLog();
  world.advanceBy(120);
  world.runUntilSettled();
  const auto posted = sent("events", "id");
  EXPECT_EQ(posted.size(), 25u);
  for (const auto& [id, times] : posted) EXPECT_EQ(times, 1) << id;
  ASSERT_TRUE(run.storage()->saveAndWait());
  EXPECT_EQ(rows("KSEvent", "eventIdentifier = 'failed' AND lastPostedAt IS NULL"), 0);
}

// Text that is not UTF-8 (a host's Latin-1, a cut emoji, an encoded surrogate) cannot go
// into JSON: it is repaired (each ill-formed sequence becomes U+FFFD) as it enters the SDK, so
// the event posts, and so is a row an earlier release stored as given, when it is read for
// posting. Both are posted once and marked posted in the store, so they age out.
TEST_F(RestartTest, TextThatIsNotUtf8IsRepairedSoTheEventAndAnEarlierReleasesRowPostOnce) {
  const std::string r = "\xef\xbf\xbd";
  {
    AppRun run(world, cloud);
    ASSERT_TRUE(run.start());
    cloud.setFault("POST", "events", {.status = 503, .times = 1'000'000});
    KestrineSDK::logEventWithIdentifier("legacy", std::string("x"), std::string("y"), {});
    world.app->perform(platform::sim::SimApp::Step::ResignActive);
    world.app->perform(platform::sim::SimApp::Step::Activate);
    world.advanceBy(120);
    world.runUntilSettled();
  }
  ASSERT_EQ(rows("KSEvent", "eventIdentifier = 'legacy' AND lastPostedAt IS NULL"), 1);
  {
    // What an earlier release stored for such an event: the bytes as the host gave them.
    SQLite::Database db(storeFile(), SQLite::OPEN_READWRITE);
    ASSERT_EQ(db.exec("UPDATE KSEvent SET eventIdentifier = CAST(X'6F6C64E9' AS TEXT), "
                      "value1 = CAST(X'636172F09F9A' AS TEXT), value2 = CAST(X'EDA080' AS TEXT) "
                      "WHERE eventIdentifier = 'legacy'"),
              1);
  }
  cloud.clearFaults();
  cloud.clearLog();
  {
    AppRun run(world, cloud);
    ASSERT_TRUE(run.start());
    KestrineSDK::logEventWithIdentifier("caf\xe9", std::string("car \xf0\x9f\x9a"), {}, {});
    world.app->perform(platform::sim::SimApp::Step::ResignActive);
    world.app->perform(platform::sim::SimApp::Step::Activate);
    ASSERT_TRUE(world.scheduler->runUntil([&] { return sent("events", "id").size() >= 2; }, 120));
    world.advanceBy(120);
    world.runUntilSettled();
    EXPECT_EQ(sent("events", "eventIdentifier"), (std::map<std::string, int>{{"caf" + r, 1}, {"old" + r, 1}}));
    EXPECT_EQ(sent("events", "value1"), (std::map<std::string, int>{{"car " + r, 1}, {"car" + r, 1}}));
    EXPECT_EQ(sent("events", "value2"), (std::map<std::string, int>{{r + r + r, 1}, {"?", 1}}));
    for (const auto& [id, times] : sent("events", "id")) EXPECT_EQ(times, 1) << id;
    ASSERT_TRUE(run.storage()->saveAndWait());
    EXPECT_EQ(rows("KSEvent", "lastPostedAt IS NULL"), 0);
  }
}

// The visits an earlier run left: one ended five days ago and never posted, one posted and
// ended ten days ago, and region visits of 10 days and of 1 day ago, ended, and one of 10 days
// ago still open. At the start the never-posted visit is posted once, and an hour later, now
// posted and past its retention, it is purged; the old posted visit and the old ended region
// visit go at the start; the open region visit and the recent one stay.
TEST_F(RestartTest, VisitsLeftUnpostedArePostedOnceThenPurgedAndOldRegionVisitsArePurged) {
  {
    AppRun run(world, cloud);
    auto storage = run.storage();
    auto beacon = std::make_shared<KSBeacon>();
    beacon->setBeaconID("b-9");
    beacon->setSerialNumber("SN-9");
    storage->storeBeacon(beacon);
    auto region = std::make_shared<KSBeaconRegion>();
    region->setIdentifier("lot");
    region->setProximityUUIDString("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    storage->storeBeaconRegion(region);
    const auto t = now();
    auto visit = [&](const std::string& id, double beganDaysAgo, bool posted) {
      auto v = storage->managedBeaconVisitForSerialNumber("SN-9");
      ASSERT_NE(v, nullptr);
      v->setBeaconVisitID(id);
      v->setSerialNumber("SN-9");
      v->setBeganAt(t.addingTimeInterval(-beganDaysAgo * kDay));
      v->setLastRangedAt(t.addingTimeInterval(-beganDaysAgo * kDay + 50));
      v->setEndedAt(t.addingTimeInterval(-beganDaysAgo * kDay + 60));
      if (posted) v->setLastPostedAt(t.addingTimeInterval(-beganDaysAgo * kDay + 61));
    };
    visit("never-posted", 5, false);
    visit("posted", 10, true);
    auto regionVisit = [&](double beganDaysAgo, bool ended) {
      auto v = storage->managedBeaconRegionVisitForIdentifier("lot");
      ASSERT_NE(v, nullptr);
      v->setBeganAt(t.addingTimeInterval(-beganDaysAgo * kDay));
      if (ended) v->setEndedAt(t.addingTimeInterval(-beganDaysAgo * kDay + 600));
    };
    regionVisit(10, true);
    regionVisit(1, true);
    regionVisit(10, false);
    storage->saveContext();
    world.runUntilIdle();
  }
  ASSERT_EQ(rows("KSBeaconVisit"), 2);
  ASSERT_EQ(rows("KSBeaconRegionVisit"), 3);
  {
    // A host's device identifier that was not UTF-8, which an earlier release stored as given:
    // repaired when read (U+FFFD), so the visit still posts.
    SQLite::Database db(storeFile(), SQLite::OPEN_READWRITE);
    ASSERT_EQ(db.exec("UPDATE KSBeaconVisit SET deviceUUID = CAST(X'646576E9' AS TEXT) "
                      "WHERE beaconVisitID = 'never-posted'"),
              1);
  }

  cloud.clearLog();
  {
    AppRun run(world, cloud);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(world.scheduler->runUntil([&] { return !sent("beaconVisits", "id").empty(); }, 120));
    world.advanceBy(60);
    world.runUntilSettled();
    EXPECT_EQ(sent("beaconVisits", "id"), (std::map<std::string, int>{{"never-posted", 1}}));
    EXPECT_EQ(sent("beaconVisits", "deviceUUID"), (std::map<std::string, int>{{"dev\xef\xbf\xbd", 1}}));
    EXPECT_EQ(rows("KSBeaconVisit", "beaconVisitID = 'posted'"), 0) << "posted ten days ago: purged at the start";
    EXPECT_EQ(rows("KSBeaconVisit", "beaconVisitID = 'never-posted' AND lastPostedAt IS NOT NULL"), 1);
    EXPECT_EQ(rows("KSBeaconRegionVisit", "endedAt IS NOT NULL"), 1) << "the ended one of ten days ago is purged";
    EXPECT_EQ(rows("KSBeaconRegionVisit", "endedAt IS NULL"), 1) << "an open region visit is kept";

    world.advanceBy(3600);
    world.runUntilSettled();
    EXPECT_EQ(rows("KSBeaconVisit"), 0) << "posted now, and begun five days ago: purged within the hour";
    EXPECT_EQ(sent("beaconVisits", "id"), (std::map<std::string, int>{{"never-posted", 1}}));
  }
}

// A head unit that is never relaunched logs an event a minute for two days, the cloud taking
// them: the store keeps the newest 2,000 posted events and those logged since the last
// hourly purge, not every event since the start.
TEST_F(RestartTest, AUnitThatStaysUpKeepsOnlyTheNewestPostedEvents) {
  AppRun run(world, cloud);
  ASSERT_TRUE(run.start());
  const auto savedRows = [&] {
    // The store writes what it holds when the app goes to the background.
    world.app->perform(platform::sim::SimApp::Step::EnterBackground);
    world.app->perform(platform::sim::SimApp::Step::EnterForeground);
    world.runUntilSettled();
    return rows("KSEvent");
  };
  const std::int64_t limit = KSEventHistoryRecordLimit;
  for (int minute = 1; minute <= 48 * 60; ++minute) {
    KestrineSDK::logEventWithIdentifier("minute", std::to_string(minute), {}, {});
    world.advanceBy(60);
    if (minute % (12 * 60) != 0) continue;
    cloud.clearLog();  // the fake's own log would grow with the run
    const auto n = savedRows();
    SCOPED_TRACE("after " + std::to_string(minute / 60) + " h");
    EXPECT_LE(n, std::min<std::int64_t>(minute, limit + 60 + 2));
    if (minute > limit) {
      EXPECT_GE(n, limit) << "the newest 2,000 are kept";
    }
  }
}

// A backlog left by an earlier run, 3,000 ended visits and 3,000 events the cloud
// never took: the start hands the cloud poster a page of each at a time, never the backlog,
// and the cloud gets every one of them once; every row ends posted.
TEST_F(RestartTest, AStartOverABacklogHandsItOverAPageAtATimeAndPostsEachOnce) {
  constexpr int kBacklog = 3000;
  {
    AppRun run(world, cloud);
    auto store = run.storage()->mainContext();
    ASSERT_NE(store, nullptr);
    const Date began = now().addingTimeInterval(-2 * kDay);
    store->performAndWait([&](platform::store::StoreContext& ctx) {
      for (int i = 0; i < kBacklog; ++i) {
        const std::string visitID = "visit-" + std::to_string(i);
        const platform::store::Field visit[] = {{"beaconVisitID", Value(visitID)},
                                                {"serialNumber", Value("SN-" + std::to_string(i % 50))},
                                                {"beganAt", Value(began)},
                                                {"lastRangedAt", Value(began.addingTimeInterval(50))},
                                                {"endedAt", Value(began.addingTimeInterval(60))}};
        ASSERT_TRUE(ctx.insertRow(KSBeaconVisitEntityName, visit));
        const std::string eventID = "event-" + std::to_string(i);
        const platform::store::Field event[] = {
            {"eventID", Value(eventID)}, {"eventIdentifier", Value("gate")}, {"beganAt", Value(began)}};
        ASSERT_TRUE(ctx.insertRow(KSEventEntityName, event));
      }
      ASSERT_TRUE(ctx.save());
    });
  }
  ASSERT_EQ(rows("KSBeaconVisit", "lastPostedAt IS NULL"), kBacklog);
  ASSERT_EQ(rows("KSEvent", "lastPostedAt IS NULL"), kBacklog);

  cloud.clearLog();
  std::size_t mostVisits = 0, mostEvents = 0;
  {
    AppRun run(world, cloud);
    ASSERT_TRUE(run.start());
    auto operations = run.provider->singleton<KSApiOperationManager>(KSApiOperationManager::kSingletonName, nullptr);
    ASSERT_NE(operations, nullptr);
    auto tracker = KSVisitTracker::sharedTracker(*run.provider);
    auto events = KSEventManager::sharedManager(*run.provider);
    ASSERT_TRUE(world.scheduler->runUntil([&] {
      mostVisits = std::max(mostVisits, operations->pendingBeaconVisitCount());
      mostEvents = std::max(mostEvents, operations->pendingEventCount());
      return cloud.hits("POST", "/api/beaconvisits") >= kBacklog / 10 && cloud.hits("POST", "/api/events") >= kBacklog / 10 &&
             operations->pendingBeaconVisitCount() == 0 && operations->pendingEventCount() == 0 &&
             !tracker->visitBacklogPending() && !events->backlogPending();
    }, 3600));
    world.runUntilSettled();
  }
  // A page is handed over once the poster holds fewer than a page: never two pages at once.
  EXPECT_GT(mostVisits, 0u);
  EXPECT_LT(mostVisits, 2 * KSVisitTracker::kBacklogPageSize);
  EXPECT_LT(mostEvents, 2 * KSEventManager::kBacklogPageSize);
  for (const auto* kind : {"beaconVisits", "events"}) {
    const auto ids = sent(kind, "id");
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBacklog)) << kind;
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& e) { return e.second == 1; })) << kind;
  }
  // The stop saved the marks.
  EXPECT_EQ(rows("KSBeaconVisit", "lastPostedAt IS NULL"), 0);
  EXPECT_EQ(rows("KSEvent", "lastPostedAt IS NULL"), 0);
}

}  // namespace
}  // namespace velmora::kestrine
