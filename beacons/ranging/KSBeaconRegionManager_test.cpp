/*
 * Tests of the beacon region manager in a simulated world whose clock, user defaults, notification
 * centre and app launches each test drives. Every test builds a fresh registry, configurator (app
 * token "T") and manager through make(), whose ports read the fixture's tokenStatus, bluetooth and
 * location fields and hand out a FakeApi that records each token it is asked for. A Recorder
 * delegate turns callbacks into strings, and stored() reads back the regions written to the user
 * defaults. The tests cover the rule for when a sync is due, the uptime hold-offs, merging of sync
 * results, notifications, the central client's snapshot, reloading after a launch and concurrent
 * changes.
 */
#include "beacons/ranging/KSBeaconRegionManager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSBeaconUtilities.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/core/Log.h"
#include "testing/SimWorld.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using Regions = std::vector<std::shared_ptr<KSBeaconRegion>>;

// A valid UUID that region() gives by default; kOtherUUID is a second, different one, so the
// snapshot can hold two entries.
constexpr std::string_view kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
constexpr std::string_view kOtherUUID = "B9407F30-F5F8-466E-AFF9-25556B57FE6D";

// Of the API, only the region sync does anything: it records the token and answers with accept,
// which the manager reads as accepted (a 300 s hold-off follows) or refused (nothing is recorded).
class FakeApi : public KSApiOperationManaging {
 public:
  void syncAllBeaconsForAppModifiedAfter(std::optional<platform::Date>) override {}
  void syncBeaconsInSiteWithSiteID(const std::string&, std::optional<platform::Date>) override {}
  void syncBeaconsNearbyBeaconWithBluetoothAddress(const std::string&) override {}
  void syncBeaconsNearbyBeaconWithIBeaconKey(const std::string&) override {}
  void syncBeaconsNearbyBeaconWithEddystoneUIDString(const std::string&) override {}
  void syncSitesNearbyLocation(const std::optional<platform::location::Location>&) override {}
  bool syncBeaconRegionsWithAppToken(const std::string& token) override {
    tokens.push_back(token);
    return accept;
  }
  std::vector<std::string> tokens;
  bool accept = true;
};

// Logs "cache a,b", "remove c" and "change" per callback, with the ids sorted so the order inside
// one multicast does not matter.
class Recorder : public KSBeaconRegionManagerDelegate {
 public:
  // A region without an identifier counts as "".
  static std::vector<std::string> ids(const Regions& regions) {
    std::vector<std::string> out;
    for (const auto& r : regions) out.push_back(r->identifier().value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  }
  void beaconRegionManagerDidCacheBeaconRegions(Manager, Regions r) override { log.push_back("cache " + join(ids(r))); }
  void beaconRegionManagerDidRemoveCachedBeaconRegions(Manager, Regions r) override {
    log.push_back("remove " + join(ids(r)));
  }
  void beaconRegionManagerDidChangeBeaconRegionCache(Manager) override { log.push_back("change"); }
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    // Joins with commas: {"a", "b"} gives "a,b".
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }
  std::vector<std::string> log;
};

// A UUID string that is not a UUID, such as "nope", makes a region the manager rejects as not
// valid.
std::shared_ptr<KSBeaconRegion> region(std::string identifier, std::string_view uuid = kUUID) {
  auto r = std::make_shared<KSBeaconRegion>();
  r->setIdentifier(std::move(identifier));
  r->setProximityUUIDString(std::string(uuid));
  return r;
}

struct RegionManagerTest : ::testing::Test {
  velmora::testing::SimWorld world;
  std::shared_ptr<KSInstanceProvider> provider;
  std::shared_ptr<KSConfigurator> configurator;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<KSBeaconRegionManager> manager;
  // 2 is the status the due table treats as verified; 0, 1 and 3 block a sync.
  int tokenStatus = 2;
  bool bluetooth = true;
  bool location = true;

  // Passing defaults reopens the same file as a new launch would. Each call replaces the provider,
  // configurator and manager; defaultRegion sets the option that puts the default region into a
  // fresh install's cache.
  std::shared_ptr<KSBeaconRegionManager> make(bool defaultRegion = false,
                                              std::shared_ptr<platform::UserDefaults> defaults = nullptr) {
    provider = KSInstanceProvider::create(world.bundle(defaults ? defaults : world.defaults));
    configurator = KSConfigurator::create(provider, {});
    configurator->setUserOptions(
        {{std::string(KSOptionMonitorKestrineRegionOnStartup), Value(defaultRegion ? "YES" : "NO")}});
    configurator->setAppToken("T");
    // Makes the registry hand the manager this configurator, so the sync request carries the token
    // "T".
    provider->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                           [c = configurator](KSInstanceProvider&) { return c; });
    // The ports capture this, so a test changes the token status or a radio just by setting a
    // field, with no rebuild.
    manager = KSBeaconRegionManager::create(
        provider, {[this] { return tokenStatus; }, [this] { return bluetooth; }, [this] { return location; },
                   [a = api] { return a; }});
    manager->addDelegate(recorder);
    return manager;
  }
  KSBeaconRegionSyncResult result(Regions regions, std::int64_t status = 200) { return {status, std::move(regions)}; }
  // Reads the regions under the defaults' path through a separate user-defaults manager, so only
  // what the manager wrote is seen.
  Regions stored() {
    Regions out;
    for (auto& [id, r] : KSUserDefaultsManager(platform::UserDefaults::open(world.defaults->path()))
                             .loadBeaconRegionForRegionIdentifier()) {
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(RegionManagerTest, DueTestTable) {
  struct Case {
    int token;
    bool emptyCache, bluetooth, location;
    double secondsAfterAcceptedRequest;  // < 0: no request yet
    bool due;
  };
  // Row with 300: a request accepted at t sets the next attempt to t + 300; at t + 300 now is not
  // later, so not due; at t + 301 it is.
  const Case cases[] = {
      {2, true, false, false, -1, true},    // an empty cache syncs whatever the radios
      {1, true, true, true, -1, false},     // unverified
      {3, true, true, true, -1, false},     // invalid
      {0, true, true, true, -1, false},     // no token
      {2, false, true, true, -1, true},
      {2, false, false, true, -1, false},   // Bluetooth off
      {2, false, true, false, -1, false},   // location not authorised
      {2, true, true, true, 299, false},    // accepted request still in flight
      {2, true, true, true, 300, false},    // not yet later than the next attempt
      {2, true, true, true, 301, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.token << c.emptyCache << c.bluetooth << c.location << " "
                                      << c.secondsAfterAcceptedRequest);
    // Each row starts from no stored regions, so no earlier row's cache reaches the new manager.
    world.defaults->removeObjectForKey(KSUserDefaultsBeaconRegionsKey);
    make();
    // false neither stores nor multicasts; it only fills the cache.
    if (!c.emptyCache) manager->cacheBeaconRegion(region("com.kestrine.a"), false);
    if (c.secondsAfterAcceptedRequest >= 0) {
      // With tokenStatus still 2 and accept true, this request is accepted and sets the next
      // attempt.
      manager->cacheBeaconRegions();
      world.advanceBy(c.secondsAfterAcceptedRequest);
    }
    // The ports are set only for the due test and reset at once, so the next row's request runs
    // with a verified token and both radios on.
    tokenStatus = c.token;
    bluetooth = c.bluetooth;
    location = c.location;
    EXPECT_EQ(manager->shouldRetryCacheRegion(), c.due);
    tokenStatus = 2;
    bluetooth = location = true;
  }
}

// The hold-offs after a request and after an answered sync run on uptime: a step of the wall
// clock either way neither stretches nor cuts them. Each row against the run without a step.
TEST_F(RegionManagerTest, TheNextAttemptWaitsOnUptimeWhateverTheWallClockDoes) {
  // Each step moves only the wall clock; the hold is 86400 s after an answered sync and 300 s
  // after an accepted request.
  const std::pair<const char*, double> steps[] = {
      {"no step", 0.0}, {"an hour back", -3600.0}, {"two days back", -2 * 86400.0}, {"10 s forward", 10.0}};
  for (const bool answered : {false, true}) {
    for (const auto& [name, step] : steps) {
      SCOPED_TRACE(::testing::Message() << (answered ? "answered sync, " : "request in flight, ") << name);
      make();
      manager->cacheBeaconRegions();
      if (answered) manager->cacheBeaconRegionsFromSyncResult(result({region("com.kestrine.a")}));
      const double hold = answered ? 86400.0 : 300.0;
      // The uptime is untouched, so the checks below fall 0.5 s before and 0.5 s after the hold
      // ends.
      world.scheduler->setWallTime(world.scheduler->clock()->now().addingTimeInterval(step));
      world.advanceBy(hold - 0.5);
      EXPECT_FALSE(manager->shouldRetryCacheRegion());
      world.advanceBy(1.0);
      EXPECT_TRUE(manager->shouldRetryCacheRegion());
      // The answered case stores regions; clearing them lets the next make() start empty.
      world.defaults->removeObjectForKey(KSUserDefaultsBeaconRegionsKey);
    }
  }
}

// A background launch waits a day after the latest stored cache date, but a cache stamped
// after now (the clock went back since) is of unknown age and holds nothing back.
TEST_F(RegionManagerTest, ABackgroundLaunchIsNotHeldBackByACacheStampedInTheFuture) {
  make();
  manager->cacheBeaconRegionsFromSyncResult(result({region("com.kestrine.a")}));
  manager.reset();
  // The cache just stored is now an hour in the future by the wall clock.
  world.scheduler->setWallTime(world.scheduler->clock()->now().addingTimeInterval(-3600.0));
  world.app->perform(platform::sim::SimApp::Step::LaunchBackground);
  world.runUntilIdle();
  // A manager built on the reopened file after the background launch finds the stamp later than
  // now and sets no next attempt.
  auto again = make(false, platform::UserDefaults::open(world.defaults->path()));
  EXPECT_FALSE(again->regionCacheNextAttempt());
  EXPECT_TRUE(again->shouldRetryCacheRegion());
}

TEST_F(RegionManagerTest, RequestsFollowAcceptedRefusedAndAnsweredSyncs) {
  make();
  // Two refused requests in a row: both reach the API and leave the next attempt unset.
  api->accept = false;
  manager->cacheBeaconRegions();
  manager->cacheBeaconRegions();  // a refused request records nothing: asked again
  EXPECT_EQ(api->tokens, (std::vector<std::string>{"T", "T"}));
  EXPECT_FALSE(manager->regionCacheNextAttempt());

  api->accept = true;
  manager->cacheBeaconRegions();
  // 299 s after the accepted request, reading the cache asks nothing; 2 s later it asks again.
  world.advanceBy(299);
  manager->allCachedBeaconRegions();
  EXPECT_EQ(api->tokens.size(), 3u);
  world.advanceBy(2);
  manager->allCachedBeaconRegions();
  EXPECT_EQ(api->tokens.size(), 4u);

  // An answered sync holds further requests for a day: 86399 s later there is still none, but
  // forceSyncBeaconRegions asks regardless.
  manager->cacheBeaconRegionsFromSyncResult(result({region("com.kestrine.a")}));
  world.advanceBy(86399);
  manager->cacheBeaconRegions();
  EXPECT_EQ(api->tokens.size(), 4u);
  manager->forceSyncBeaconRegions();
  EXPECT_EQ(api->tokens.size(), 5u);
}

TEST_F(RegionManagerTest, SyncResultReplacesServerRegionsKeepsAppManagedAndSkipsInvalid) {
  make();
  auto mine = region("host.mine");
  mine->setAppManaged(true);
  // Stored and multicast; app-managed, so no sync result may remove it.
  manager->cacheBeaconRegion(mine, true);
  manager->cacheBeaconRegion(region("com.kestrine.old"), false);
  manager->cacheBeaconRegion(region("com.kestrine.same"), false);
  // Drains the delegate queue, then clears the log so only the sync's callbacks are compared.
  world.runUntilIdle();
  recorder->log.clear();
  std::vector<std::string> posted;
  // An empty name observes every notification; only the region ones are kept.
  auto token = world.center->addObserver("", nullptr, nullptr, [&](const platform::Notification& n) {
    if (n.name.find("BeaconRegion") == std::string::npos) return;
    posted.push_back(n.name + " " + *platform::Value(n.userInfo)[KSBeaconRegionManagerNotificationRegionIdentifierItem].string());
  });

  manager->cacheBeaconRegionsFromSyncResult(
      result({region("com.kestrine.same"), region("com.kestrine.bad", "not-a-uuid"), region("com.kestrine.new")}));
  world.runUntilIdle();
  world.center->removeObserver(token);
  // Cached ones first, then removed ones, then one change; the bad UUID is skipped and host.mine
  // left alone.
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"cache com.kestrine.new,com.kestrine.same",
                                                     "remove com.kestrine.old", "change"}));
  // Every region the sync caches or removes is announced, as when one is cached or removed alone.
  EXPECT_EQ(posted, (std::vector<std::string>{
                        "KSBeaconRegionManagerNotificationDidCacheBeaconRegion com.kestrine.same",
                        "KSBeaconRegionManagerNotificationDidCacheBeaconRegion com.kestrine.new",
                        "KSBeaconRegionNotificationManagerDidRemoveCachedBeaconRegion com.kestrine.old"}));
  EXPECT_EQ(Recorder::ids(manager->allCachedBeaconRegions()),
            (std::vector<std::string>{"com.kestrine.new", "com.kestrine.same", "host.mine"}));
  EXPECT_EQ(Recorder::ids(stored()), Recorder::ids(manager->allCachedBeaconRegions()));

  // A failed sync changes nothing.
  manager->cacheBeaconRegionsFromSyncResult(result({}, 500));
  world.runUntilIdle();
  EXPECT_EQ(manager->allCachedBeaconRegions().size(), 3u);
}

TEST_F(RegionManagerTest, EmptyResultWithNothingToRemoveStillStoresAndWaitsADay) {
  make();
  auto mine = region("host.mine");
  mine->setAppManaged(true);
  // Without the store flag nothing is written yet, which is what lets the empty result below show
  // its own store.
  manager->cacheBeaconRegion(mine, false);  // no store yet
  EXPECT_TRUE(stored().empty());
  world.runUntilIdle();
  recorder->log.clear();
  const auto at = world.scheduler->clock()->uptimeNow();
  // Only an invalid region: nothing to cache and nothing to remove (host.mine is app-managed), so
  // no callbacks, yet the day's hold starts from this uptime and the cache is stored.
  manager->cacheBeaconRegionsFromSyncResult(result({region("com.kestrine.bad", "nope")}));
  world.runUntilIdle();
  EXPECT_TRUE(recorder->log.empty());
  EXPECT_EQ(manager->regionCacheNextAttempt(), at.adding(86400.0));
  EXPECT_EQ(Recorder::ids(stored()), std::vector<std::string>{"host.mine"});
}

TEST_F(RegionManagerTest, NotificationsCacheAlwaysRemoveOnlyKnownRegions) {
  make();
  std::vector<std::string> posted;
  auto token = world.center->addObserver("", nullptr, nullptr, [&](const platform::Notification& n) {
    if (n.name.find("BeaconRegion") == std::string::npos) return;
    posted.push_back(n.name + " " + *platform::Value(n.userInfo)[KSBeaconRegionManagerNotificationRegionIdentifierItem].string());
  });
  manager->cacheBeaconRegion(region("com.kestrine.a"), false);
  // An unknown region is not removed, so nothing is posted even with the flag set.
  manager->removeCachedBeaconRegion(region("com.kestrine.unknown"), true);
  // Cache and remove post their notification whatever the flag says.
  manager->removeCachedBeaconRegion(region("com.kestrine.a"), false);
  EXPECT_EQ(posted, (std::vector<std::string>{
                        "KSBeaconRegionManagerNotificationDidCacheBeaconRegion com.kestrine.a",
                        "KSBeaconRegionNotificationManagerDidRemoveCachedBeaconRegion com.kestrine.a"}));
  world.center->removeObserver(token);

  // Counts the logged caller errors: one for the null region, one for the invalid UUID; neither
  // caches anything.
  platform::LogCapture errors;
  manager->cacheBeaconRegion(nullptr, true);
  manager->cacheBeaconRegion(region("com.kestrine.bad", "nope"), true);
  EXPECT_EQ(errors.count("Invalid parameter not satisfying: beaconRegion"), 1u);
  EXPECT_EQ(errors.count("Beacon Region Not Valid"), 1u);
  EXPECT_TRUE(manager->allCachedBeaconRegions().empty());
}

TEST_F(RegionManagerTest, CentralSeesASnapshotOfUUIDsAndNamespaces) {
  make(true);  // a fresh install holds the default region
  ASSERT_EQ(Recorder::ids(manager->allCachedBeaconRegions()), std::vector<std::string>{std::string(KSBeaconRegionIdentifier)});
  EXPECT_EQ(manager->cachedProximityUUIDStrings(), std::vector<std::string>{std::string(KSProximityUUIDString)});
  // The count rises at each change, so the central client can tell its snapshot is stale.
  const auto before = manager->changeCount();
  auto eddystone = region("com.kestrine.e", kOtherUUID);
  // A namespace ID puts the region into cachedNamespaceIDs; its UUID is the snapshot's second.
  eddystone->setNamespaceID("00112233445566778899");
  manager->cacheBeaconRegion(eddystone, false);
  EXPECT_GT(manager->changeCount(), before);
  EXPECT_EQ(manager->cachedNamespaceIDs(), std::vector<std::string>{"00112233445566778899"});
  EXPECT_EQ(manager->cachedProximityUUIDStrings().size(), 2u);
}

TEST_F(RegionManagerTest, RegionsSurviveANewRegistryAndABackgroundLaunchWaitsADayAfterTheLatestCache) {
  make(true);
  manager->cacheBeaconRegionsFromSyncResult(result({region("com.kestrine.a")}));
  world.advanceBy(100);
  // The host add is stamped 100 s after the sync; the reloaded hold-off counts from this later
  // stamp.
  manager->cacheBeaconRegion(region("com.kestrine.b"), true);
  const auto latest = world.scheduler->clock()->uptimeNow();
  manager.reset();

  world.app->perform(platform::sim::SimApp::Step::LaunchBackground);
  world.runUntilIdle();
  // The stored regions are loaded, the default region is not added, and no request is made before
  // the day runs out.
  auto again = make(true, platform::UserDefaults::open(world.defaults->path()));
  EXPECT_EQ(Recorder::ids(again->allCachedBeaconRegions()),
            (std::vector<std::string>{"com.kestrine.a", "com.kestrine.b"}));  // no default region added
  EXPECT_EQ(again->regionCacheNextAttempt(), latest.adding(86400.0));
  EXPECT_TRUE(api->tokens.empty());
}

TEST_F(RegionManagerTest, BecomingActiveRefreshesListenersAndAsksForASync) {
  make();
  // A foreground launch makes the manager refresh its listeners ("change") and ask for one sync.
  world.app->perform(platform::sim::SimApp::Step::LaunchForeground);
  world.runUntilIdle();
  EXPECT_NE(std::find(recorder->log.begin(), recorder->log.end(), "change"), recorder->log.end());
  EXPECT_EQ(api->tokens.size(), 1u);
}

// Two changes at once, from two threads (two host adds, or a host add while a sync result
// lands): once both have returned, the stored regions are the cache, round after round, so a
// process killed before the next change keeps the right set.
TEST_F(RegionManagerTest, ConcurrentChangesLeaveTheStoredRegionsEqualToTheCache) {
  make();
  const struct {
    const char* name;
    bool withSync;
  } cases[] = {{"two host adds", false}, {"a host add during a sync result", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 30; ++round) {
      // A spin barrier: each thread waits until both are ready, so the two changes overlap as
      // closely as possible.
      std::atomic<int> ready{0};
      const auto together = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
      };
      std::thread host([&] {
        together();
        auto mine = region(fmt::format("host.a{}", round));
        mine->setAppManaged(true);
        manager->cacheBeaconRegion(mine, true);
      });
      std::thread other([&] {
        together();
        if (c.withSync) {
          // The sync replaces server regions only; the host's app-managed region must survive it.
          manager->cacheBeaconRegionsFromSyncResult(result({region(fmt::format("com.kestrine.r{}", round))}));
        } else {
          auto mine = region(fmt::format("host.b{}", round));
          mine->setAppManaged(true);
          manager->cacheBeaconRegion(mine, true);
        }
      });
      host.join();
      other.join();
      // Both threads have returned, so the stored set must already equal the cache, with no queue
      // drained first.
      ASSERT_EQ(Recorder::ids(stored()), Recorder::ids(manager->allCachedBeaconRegions())) << "round " << round;
    }
    // Drains the delegate queue before the next case.
    world.runUntilIdle();
  }
}

}  // namespace
}  // namespace velmora::kestrine
