/*
 * Tests for the sync side of KSBeaconManagerInternal (the hub): which syncs it decides to run from
 * the ages held in its cache states, how it ages or revokes a beacon's sync status, and how it
 * merges sync results into its cache. Each test builds a SyncWorld. That wires the hub to a
 * simulated world and clock, to FakeSync (every request recorded as text), to FakeStore (empty
 * storage that logs saves) and to a Listener (delegate batches recorded). Times are set with ago()
 * against the simulated clock and then moved with advanceBy. Two merge tests replace FakeSync with
 * a real KSApiOperationManager that walks pages from the loopback BeaconCloudFake into the hub
 * through KSHubBeaconCacheAdapter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiOperationManager.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOperationQueue.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/model/KSEddystone.h"
#include "beacons/http/KSNetworkReachabilityManager.h"
#include "beacons/model/KSLocalStoragePort.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSBeaconSyncRequesting.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "testing/BeaconCloudFake.h"
#include "testing/BeaconFixtures.h"
#include "testing/CentralTestSupport.h"
#include "platform/sim/SimTrace.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using Beacons = std::vector<std::shared_ptr<KSBeacon>>;

// Fixed identifiers for the tests; the key of an iBeacon request is this UUID joined with major
// and minor by colons, as in kUUID + ":1:22".
constexpr std::string_view kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
constexpr std::string_view kAddress = "C4:7C:8D:6A:11:22";
constexpr std::string_view kUID = "00112233445566778899AABBCCDDEEFF";

// One log for the store and the listener, so their order shows.
struct EventLog {
  // Shared by FakeStore and Listener through one shared_ptr, so a test can check that "save" lands
  // before "didCache" and "didSync".
  std::vector<std::string> events;
};

// Turns each sync request into one string in calls: "refresh" when a date is given, "full" when
// the date is nullopt. Tests compare the whole vector, so both order and count matter.
class FakeSync : public KSBeaconSyncRequesting {
 public:
  void syncAllBeaconsForAppModifiedAfter(std::optional<platform::Date> after) override {
    calls.push_back(after ? "app refresh" : "app full");
  }
  void syncBeaconsInSiteWithSiteID(const std::string& site, std::optional<platform::Date> after) override {
    calls.push_back("site " + site + (after ? " refresh" : " full"));
  }
  void syncBeaconsNearbyBeaconWithBluetoothAddress(const std::string& a) override {
    // onNearby runs before the push_back, so a request made from inside it is recorded first: the
    // outer address call yields "near key" and then "near address".
    if (onNearby) onNearby();
    calls.push_back("near address " + a);
  }
  void syncBeaconsNearbyBeaconWithIBeaconKey(const std::string& k) override {
    if (onNearby) onNearby();
    calls.push_back("near key " + k);
  }
  // The UID request does not run onNearby, so only the address and key requests can nest.
  void syncBeaconsNearbyBeaconWithEddystoneUIDString(const std::string& u) override { calls.push_back("near uid " + u); }
  std::vector<std::string> calls;
  std::function<void()> onNearby;  // run as a nearby request by address or key arrives
};

// Storage that is always empty: fetches answer with no rows and counts with zero, and the failure
// handlers are never called. Stored beacons are kept in stored, and each save is logged.
class FakeStore : public KSLocalStoragePort {
 public:
  explicit FakeStore(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void fetchRecordsForEntitiesNamed(const std::string&, const std::optional<KSStorePredicate>&,
                                    const std::optional<std::vector<KSSortDescriptor>>&, RowsHandler success,
                                    FailureHandler) override {
    if (success) success({});
  }
  void countRecordsForEntitiesNamed(const std::string&, const std::optional<KSStorePredicate>&, CountHandler success,
                                    FailureHandler) override {
    if (success) success(0);
  }
  void storeBeacon(const std::shared_ptr<KSBeacon>& b) override { stored.push_back(b); }
  void saveContext() override { log_->events.push_back("save"); }
  Beacons stored;

 private:
  std::shared_ptr<EventLog> log_;
};

class Listener : public KSBeaconManagerInternalDelegate {
 public:
  explicit Listener(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // Each delegate call records its batch as one entry, so cached[0] is the first batch, not the
  // first beacon.
  void beaconManagerInternalDidCacheBeacons(Hub, Beacons b) override {
    cached.push_back(b);
    log_->events.push_back("didCache");
  }
  void beaconManagerInternalDidSyncBeacons(Hub, Beacons b) override {
    synced.push_back(b);
    log_->events.push_back("didSync");
  }
  // Removals are recorded but not logged to events, so they take no part in order checks.
  void beaconManagerInternalDidRemoveBeacons(Hub, Beacons b) override { removed.push_back(b); }
  std::vector<Beacons> cached, synced, removed;

 private:
  std::shared_ptr<EventLog> log_;
};

struct SyncWorld {
  // Order matters: the configurator gets the test's options before it is installed as the
  // provider's singleton, and the provider is complete before the hub is created from it. The
  // members used here are initialised before the body runs.
  explicit SyncWorld(platform::Dict options = {}) {
    provider = KSInstanceProvider::create(world.bundle());
    configurator = KSConfigurator::create(provider, {});
    configurator->setUserOptions(options);
    // From here on, the provider hands out this one configurator for its singleton name, so the
    // hub reads the options given to SyncWorld.
    provider->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                           [c = configurator](KSInstanceProvider&) { return c; });
    hub = KSBeaconManagerInternal::create(provider, {store, sync, session});
    hub->addDelegate(listener);
    // Drains whatever creating the hub and adding the delegate queued, so each test starts from a
    // quiet world.
    world.runUntilIdle();
  }
  ~SyncWorld() { world.runUntilIdle(); }  // deliveries still queued hold the hub
  // Simulated now minus seconds; a negative value gives a future date, so ago(-3600) is an hour
  // ahead. Because the clock only moves on advanceBy, ago(0) equals a stamp taken at "now"
  // exactly.
  platform::Date ago(double seconds) const { return world.scheduler->clock()->now().addingTimeInterval(-seconds); }
  // Builds a beacon without caching it; ownership defaults to 1 and a nullopt syncedAgo leaves
  // syncedAt unset.
  std::shared_ptr<KSBeacon> beacon(std::string id, std::int64_t status, std::optional<double> syncedAgo,
                                   std::int64_t ownership = 1) {
    auto b = std::make_shared<KSBeacon>();
    b->setBeaconID(id);
    b->setSerialNumber("SN-" + id);
    b->setProximityUUIDString(std::string(kUUID));
    b->setMajor(Value(1));
    // The minor is the hash of the id modulo 60000, so it stays below the 16-bit limit and
    // different ids usually, though not surely, get different minors.
    b->setMinor(Value(static_cast<int>(std::hash<std::string>{}(id) % 60000)));
    testsupport::setOwnership(*b, ownership);
    // After the beacon ID, which stamps both.
    b->setSyncStatus(status);
    b->setSyncedAt(syncedAgo ? std::optional(ago(*syncedAgo)) : std::nullopt);
    return b;
  }
  // Puts the beacon in the cache with its status and syncedAt as given.
  std::shared_ptr<KSBeacon> cached(std::shared_ptr<KSBeacon> b) {
    const auto status = b->syncStatus();
    const auto at = b->syncedAt();
    // cacheBeacon may rewrite the status and syncedAt, so both are read beforehand and written
    // back afterwards.
    hub->cacheBeacon(b, true, false);
    b->setSyncStatus(status);
    b->setSyncedAt(at);
    return b;
  }

  velmora::testing::SimWorld world;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<KSInstanceProvider> provider;
  std::shared_ptr<KSConfigurator> configurator;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(log);
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>();
  std::shared_ptr<testsupport::FakeSession> session = std::make_shared<testsupport::FakeSession>();
  std::shared_ptr<KSBeaconManagerInternal> hub;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>(log);
};

// Option values are the strings "YES" and "NO", not booleans.
platform::Dict caching(bool app, bool site) {
  return {{std::string(KSOptionCacheAllBeaconsForApp), Value(app ? "YES" : "NO")},
          {std::string(KSOptionCacheAllBeaconsForSite), Value(site ? "YES" : "NO")}};
}

// Each row gives the ages of the last full sync and refresh for the app and for site s1; none
// leaves the stamp unset. With both options off, every answer is false. "A day and a bit" shows
// the bounds: a full sync 86401 s old can run but should not, while a week plus a second (604801)
// also should. A site refresh 301 s old can run but should not, and 3601 s makes it due. "Exactly
// at the limits" (86400, 3600, 300) gives all false, so each bound must be passed, not met.
TEST(HubSyncDecisions, NineDecisionsOnTheirDates) {
  // Ages in seconds of the app's and the site's last full sync and refresh (none: unset);
  // the configured refresh interval is the default 3600 s.
  struct Case {
    const char* name;
    bool app, site;
    std::optional<double> appFull, appRefresh, siteFull, siteRefresh;
    bool canFullApp, shouldFullApp, refreshApp, canFullSite, shouldFullSite, canRefreshSite, shouldRefreshSite;
  };
  const Case cases[] = {
      {"all off", false, false, {}, {}, {}, {}, false, false, false, false, false, false, false},
      {"never synced", true, true, {}, {}, {}, {}, true, true, true, true, true, true, true},
      {"synced just now", true, true, 10, 10, 10, 10, false, false, false, false, false, false, false},
      {"a day and a bit", true, true, 86401, 3601, 86401, 301, true, false, true, true, false, true, false},
      {"a week and a bit", true, true, 604801, 3599, 604801, 3601, true, true, false, true, true, true, true},
      {"exactly at the limits", true, true, 86400, 3600, 86400, 300, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for every row, so no row sees stamps left by the one before.
    SyncWorld w(caching(c.app, c.site));
    auto app = w.hub->cacheStateForApp();
    auto site = w.hub->cacheStateForSiteID("s1");
    // Generic lambda so one helper sets both the app state and the site state; an unset age leaves
    // that stamp untouched.
    auto set = [&](auto& state, std::optional<double> full, std::optional<double> refresh) {
      if (full) state->setLastCompletedFullSync(w.ago(*full));
      if (refresh) state->setLastCompletedRefresh(w.ago(*refresh));
    };
    set(app, c.appFull, c.appRefresh);
    set(site, c.siteFull, c.siteRefresh);
    EXPECT_EQ(w.hub->isCacheFullSyncEnabledForApp(), c.app);
    EXPECT_EQ(w.hub->isCacheFullSyncEnabledForSite(), c.site);
    EXPECT_EQ(w.hub->canCacheFullSyncForApp(), c.canFullApp);
    EXPECT_EQ(w.hub->shouldCacheFullSyncForApp(), c.shouldFullApp);
    // For the app, "can" and "should" refresh share one bound (3600 s in the rows), so one column
    // checks both.
    EXPECT_EQ(w.hub->canCacheRefreshForApp(), c.refreshApp);
    EXPECT_EQ(w.hub->shouldCacheRefreshForApp(), c.refreshApp);
    EXPECT_EQ(w.hub->canCacheFullSyncForSiteID("s1"), c.canFullSite);
    EXPECT_EQ(w.hub->shouldCacheFullSyncForSiteID("s1"), c.shouldFullSite);
    EXPECT_EQ(w.hub->canCacheRefreshForSiteID("s1"), c.canRefreshSite);
    EXPECT_EQ(w.hub->shouldCacheRefreshForSiteID("s1"), c.shouldRefreshSite);
  }
}

// After a completed refresh the next one waits its interval on uptime: a step of the wall
// clock either way neither holds it off for the step's length nor brings it early.
TEST(HubSyncDecisions, TheSpacingOfSyncsRunsOnUptimeWhateverTheWallClockDoes) {
  // Each step moves the wall clock after the refresh, by step seconds; negative steps move it
  // back.
  const std::pair<const char*, double> steps[] = {
      {"no step", 0.0}, {"an hour back", -3600.0}, {"two days back", -2 * 86400.0}, {"10 s forward", 10.0}};
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    SyncWorld w(caching(true, true));
    // A 200 result with modifiedAfter set is taken as a refresh: it stamps lastCompletedRefresh
    // and not the full sync, as the merge test below shows.
    KSBeaconSyncResult refresh;
    refresh.httpStatusCode = 200;
    refresh.includeLatestForApp = true;
    refresh.modifiedAfter = w.ago(1000);
    w.hub->cacheBeaconsFromSyncResult(refresh);
    // ago(-step) is now + step, so the wall clock jumps by step while uptime does not.
    w.world.scheduler->setWallTime(w.ago(-step));
    // At 3599.5 s of uptime the refresh is held and at 3600.5 s it is allowed, for every step. A
    // change of wall time therefore neither adds its length to the wait nor shortens it.
    w.world.advanceBy(3599.5);
    EXPECT_FALSE(w.hub->canCacheRefreshForApp());
    w.world.advanceBy(1.0);
    EXPECT_TRUE(w.hub->canCacheRefreshForApp());
  }
}

TEST(HubSyncDecisions, AppAndSiteSyncsPreferTheRefresh) {
  SyncWorld w(caching(true, true));
  // Gives both states a last modified date, which the refresh requests in these calls start from.
  w.hub->cacheStateForApp()->setLatestModifiedAt(w.ago(5000));
  w.hub->cacheStateForSiteID("s1")->setLatestModifiedAt(w.ago(5000));
  // Nothing is completed yet, so the first request is "app refresh".
  EXPECT_TRUE(w.hub->syncCachedBeaconsForApp());
  w.hub->cacheStateForApp()->setLastCompletedRefresh(w.ago(10));
  EXPECT_TRUE(w.hub->syncCachedBeaconsForApp());  // the refresh is fresh, the full sync due
  w.hub->cacheStateForApp()->setLastCompletedFullSync(w.ago(10));
  // Both refresh and full sync are 10 s old, so nothing is due and nothing is asked.
  EXPECT_FALSE(w.hub->syncCachedBeaconsForApp());
  // An empty site ID asks nothing, so calls gains only the three entries checked below.
  EXPECT_FALSE(w.hub->syncCachedBeaconsForSiteID(""));
  EXPECT_TRUE(w.hub->syncCachedBeaconsForSiteID("s1"));
  EXPECT_EQ(w.sync->calls, (std::vector<std::string>{"app refresh", "app full", "site s1 refresh"}));
}

TEST(HubSyncAgeing, StatusByOwnership) {
  struct Case {
    const char* name;
    // ownership 1 is passed to beacon() for such rows and the access record is then removed.
    std::int64_t ownership;  // -1: no access record
    std::int64_t status;
    std::optional<double> syncedAgo;
    std::optional<double> maxSeconds;
    std::optional<double> endsAgo;
    std::int64_t expected;
  };
  // Worked bounds: a shared beacon with maxSeconds 100 keeps status 2 at 99 s and turns 4 at 101
  // s. With maxSeconds 0 the default limit applies, 259200 s, which public beacons also use:
  // 259199 keeps, 259201 turns 4. A syncedAt in the future turns shared and public beacons to 4
  // but leaves ownership 1 alone. Status 0 and status 4 are never changed.
  const Case cases[] = {
      {"no access", -1, 2, 10, {}, {}, 0},
      {"owned never ages", 1, 2, 1e7, {}, {}, 2},
      {"shared within its own limit", 2, 2, 99, 100, {}, 2},
      {"shared past its own limit", 2, 2, 101, 100, {}, 4},
      {"shared default limit kept", 2, 3, 259199, 0, {}, 3},
      {"shared default limit passed", 2, 3, 259201, 0, {}, 4},
      {"shared with a past end", 2, 2, 1, {}, 5, 4},
      {"public kept", 3, 2, 259199, {}, {}, 2},
      {"public expired", 3, 2, 259201, {}, {}, 4},
      {"public never synced", 3, 3, {}, {}, {}, 3},
      // A stored stamp after now: the clock went back since, its age is unknown.
      {"public synced in the future", 3, 2, -3600, {}, {}, 4},
      {"shared synced in the future", 2, 2, -1, 100, {}, 4},
      {"owned synced in the future still never ages", 1, 2, -3600, {}, {}, 2},
      {"unknown with syncedAt", 0, 2, 10, {}, {}, 1},
      {"unknown without syncedAt", 0, 3, {}, {}, {}, 0},
      {"another ownership", 9, 2, 1e7, {}, {}, 2},
      {"not synced is not aged", -1, 0, {}, {}, {}, 0},
      {"expired is not aged", 3, 4, 1e7, {}, {}, 4},
  };
  // One world serves all rows; each row builds a new, uncached beacon, so rows do not affect one
  // another.
  SyncWorld w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = w.beacon("b", c.status, c.syncedAgo, c.ownership < 0 ? 1 : c.ownership);
    if (c.ownership < 0) b->setNetworkAccess(nullptr);
    // Only rows with ownership 2 set these, so networkAccess() is never null here.
    if (c.maxSeconds) b->networkAccess()->setMaxSecondsBeforeRevalidation(c.maxSeconds);
    if (c.endsAgo) b->networkAccess()->setEndsAt(w.ago(*c.endsAgo));
    // Validation only rewrites the status in place; the expected value is read straight back.
    w.hub->validateSyncStatusForBeacon(b);
    EXPECT_EQ(b->syncStatus(), c.expected);
  }
}

// The beacon gains identifiers one at a time. With only a UID it asks by UID; once it has a key it
// asks by key; once it has an address it asks by address. So the address wins over the key and the
// key over the UID.
TEST(HubSyncNeighbourhood, AsksByAddressElseKeyElseUID) {
  SyncWorld w;
  auto b = std::make_shared<KSBeacon>();
  auto eddystone = std::make_shared<KSEddystone>();
  eddystone->setUIDString(std::string(kUID));
  b->setEddystone(eddystone);
  EXPECT_TRUE(w.hub->syncCachedBeacon(b));
  b->setProximityUUIDString(std::string(kUUID));
  b->setMajor(Value(1));
  b->setMinor(Value(22));
  EXPECT_TRUE(w.hub->syncCachedBeacon(b));
  b->setBluetoothAddress(std::string(kAddress));
  EXPECT_TRUE(w.hub->syncCachedBeacon(b));
  EXPECT_EQ(w.sync->calls, (std::vector<std::string>{"near uid " + std::string(kUID),
                                                     "near key " + std::string(kUUID) + ":1:22",
                                                     "near address " + std::string(kAddress)}));
  // Synced recently: settled, nothing asked.
  auto settled = w.beacon("s", 2, 10);
  // Synced 10 s ago: false, and calls stays at three.
  EXPECT_FALSE(w.hub->syncCachedBeacon(settled));
  // Synced over an hour ago and no app or site sync covers it: stale.
  EXPECT_TRUE(w.hub->syncCachedBeacon(w.beacon("t", 2, 3601)));
  // Only the stale beacon added a request: three plus one.
  EXPECT_EQ(w.sync->calls.size(), 4u);
}

// A request that asks about another beacon from within (on the same thread) is handed that
// beacon's key, and the outer request's text is still its own when the inner one returns;
// the same holds from an address to a key and back.
TEST(HubSyncNeighbourhood, ARequestMadeFromWithinARequestHasItsOwnKey) {
  SyncWorld w;
  auto byAddress = std::make_shared<KSBeacon>();
  byAddress->setBluetoothAddress(std::string(kAddress));
  auto byKey = std::make_shared<KSBeacon>();
  byKey->setProximityUUIDString(std::string(kUUID));
  byKey->setMajor(Value(1));
  byKey->setMinor(Value(22));
  bool asked = false;
  // std::exchange lets only the first nearby request nest. Without it, the inner byKey request
  // would run onNearby again and recurse without end.
  w.sync->onNearby = [&] {
    if (std::exchange(asked, true)) return;
    EXPECT_TRUE(w.hub->syncCachedBeacon(byKey));
  };
  // Records key then address, as traced at FakeSync. The next two calls do not nest, which gives
  // key and then address again.
  EXPECT_TRUE(w.hub->syncCachedBeacon(byAddress));
  EXPECT_TRUE(w.hub->syncCachedBeacon(byKey));
  EXPECT_TRUE(w.hub->syncCachedBeacon(byAddress));
  const std::string key = "near key " + std::string(kUUID) + ":1:22", address = "near address " + std::string(kAddress);
  EXPECT_EQ(w.sync->calls, (std::vector<std::string>{key, address, key, address}));
}

TEST(HubSyncNeighbourhood, WithTheOptionOffAnUnsettledBeaconBecomesUnauthorized) {
  // With nearby discovery turned off, an unsettled beacon gets no request and is marked instead.
  SyncWorld w({{std::string(KSOptionDiscoverBeaconsNearby), Value("NO")}});
  auto b = w.beacon("b", 0, {});
  EXPECT_FALSE(w.hub->syncCachedBeacon(b));
  EXPECT_EQ(b->syncStatus(), KSSyncStatusUnauthorized);
  // The status change also stamps syncedAt, so the unauthorized status starts its own ageing from
  // now.
  EXPECT_TRUE(b->syncedAt());
  EXPECT_TRUE(w.sync->calls.empty());
}

TEST(HubSyncValidation, AgainWithinFiveMinutesDoesNothingAndUnauthorizedWaitsADay) {
  SyncWorld w;
  // Synced 10 s ago and in the cache, so the hub keeps per-beacon validation state for it.
  auto b = w.cached(w.beacon("b", 2, 10));
  w.hub->validateAndSyncBeacon(b);  // settled: nothing to do, remembered
  w.world.advanceBy(3600);
  // Synced 3610 s ago and its last look was 3600 s ago: one request.
  w.hub->validateAndSyncBeacon(b);  // over an hour since its sync and the last look: stale
  ASSERT_EQ(w.sync->calls.size(), 1u);
  // Called again at once and then 299 s later, each call asks again: once a request has started,
  // the five-minute memo of "nothing to do" does not hold the beacon back.
  w.hub->validateAndSyncBeacon(b);
  w.world.advanceBy(299);
  w.hub->validateAndSyncBeacon(b);
  EXPECT_EQ(w.sync->calls.size(), 3u);  // a request that started leaves the beacon due

  // Status 1 synced 86399 s ago: held until its age passes 86400 s. Two seconds later, at 86401 s,
  // it is asked about by key.
  auto u = w.cached(w.beacon("u", 1, 86399));
  u->setBeaconID(std::nullopt);  // no cache state: only the unauthorised rule holds it back
  w.hub->validateAndSyncBeacon(u);
  EXPECT_EQ(w.sync->calls.size(), 3u);
  w.world.advanceBy(2);
  w.hub->validateAndSyncBeacon(u);
  ASSERT_EQ(w.sync->calls.size(), 4u);
  EXPECT_EQ(w.sync->calls.back().rfind("near key", 0), 0u);
}

// The first look finds nothing to do. Even with syncedAt moved two hours back, a look 299 s later
// does nothing. At 301 s the memo has lapsed and the stale stamp brings one request.
TEST(HubSyncValidation, NothingToDoIsRememberedForFiveMinutes) {
  SyncWorld w;
  auto b = w.cached(w.beacon("b", 2, 10));
  w.hub->validateAndSyncBeacon(b);
  b->setSyncedAt(w.ago(7200));  // would be stale, but the last look found nothing to do
  w.world.advanceBy(299);
  w.hub->validateAndSyncBeacon(b);
  EXPECT_TRUE(w.sync->calls.empty());
  w.world.advanceBy(2);
  w.hub->validateAndSyncBeacon(b);
  EXPECT_EQ(w.sync->calls.size(), 1u);
}

TEST(HubSyncMerge, CachedInstancesReachListenersAndTheStoreIsSavedFirst) {
  SyncWorld w;
  auto mine = w.cached(w.beacon("b1", 0, {}));
  // A separate object with the same identity as mine, so the hub has to match it to the cached
  // instance.
  auto incoming = mine->copy();
  incoming->setSyncStatus(KSSyncStatusSynced);
  incoming->setName("from the cloud");
  auto fresh = w.beacon("b2", 2, {});
  KSBeaconSyncResult result;
  result.httpStatusCode = 200;
  result.beacons = {incoming, fresh};
  w.hub->cacheBeaconsFromSyncResult(result);
  w.world.runUntilIdle();
  ASSERT_EQ(w.listener->synced.size(), 1u);
  // Listeners get the cache's own instance (mine), updated in place, not the incoming copy. The
  // cached batch holds only fresh, which was new to the cache.
  EXPECT_EQ(w.listener->synced[0], (Beacons{mine, fresh}));
  ASSERT_EQ(w.listener->cached.size(), 1u);
  EXPECT_EQ(w.listener->cached[0], Beacons{fresh});
  EXPECT_EQ(mine->name(), "from the cloud");
  EXPECT_EQ(mine->syncStatus(), KSSyncStatusSynced);
  // The store is saved before either delegate call, and didCache comes before didSync.
  EXPECT_EQ(w.log->events, (std::vector<std::string>{"save", "didCache", "didSync"}));
}

TEST(HubSyncMerge, FullAppSyncRevokesWhatItDidNotConfirmARefreshNever) {
  SyncWorld w;
  auto old = w.cached(w.beacon("old", 2, 86401));
  auto publicOld = w.cached(w.beacon("pub", 2, 86401, 3));
  auto recent = w.cached(w.beacon("recent", 2, 100));
  recent->setSiteID("s1");
  // recent belongs to site s1 and was modified 500 s ago; these feed the site's state after the
  // full sync.
  recent->setModifiedAt(w.ago(500));

  KSBeaconSyncResult refresh;
  refresh.httpStatusCode = 200;
  refresh.includeLatestForApp = true;
  refresh.modifiedAfter = w.ago(1000);
  // A refresh with no beacons revokes nothing: old, 86401 s since its sync, stays synced.
  w.hub->cacheBeaconsFromSyncResult(refresh);
  EXPECT_EQ(old->syncStatus(), KSSyncStatusSynced);
  auto app = w.hub->cacheStateForApp();
  EXPECT_EQ(app->lastCompletedRefresh(), w.ago(0));
  EXPECT_FALSE(app->lastCompletedFullSync());

  auto confirmed = w.beacon("new", 2, {});
  confirmed->setModifiedAt(w.ago(50));
  // No modifiedAfter makes this a full app sync that lists only "new".
  KSBeaconSyncResult full;
  full.httpStatusCode = 200;
  full.includeLatestForApp = true;
  full.beacons = {confirmed};
  w.hub->cacheBeaconsFromSyncResult(full);
  // old was not listed, so it is revoked; publicOld and recent are kept.
  EXPECT_EQ(old->syncStatus(), KSSyncStatusUnauthorized);
  EXPECT_EQ(publicOld->syncStatus(), KSSyncStatusSynced);  // public beacons are not the app's to confirm
  EXPECT_EQ(recent->syncStatus(), KSSyncStatusSynced);
  EXPECT_EQ(app->lastCompletedFullSync(), w.ago(0));
  // latestModifiedAt takes the newest modifiedAt among what the sync cached: 50 s ago.
  EXPECT_EQ(app->latestModifiedAt(), w.ago(50));
  EXPECT_EQ(app->objectCountAfterLastSync(), 2);  // recent and new
  auto site = w.hub->cacheStateForSiteID("s1");
  // The full app sync also stamps site s1: one beacon counted, recent's 500 s as latest modified,
  // and its full sync completed now.
  EXPECT_EQ(site->objectCountAfterLastSync(), 1);
  EXPECT_EQ(site->latestModifiedAt(), w.ago(500));
  EXPECT_EQ(site->lastCompletedFullSync(), w.ago(0));
}

// The app's full sync walked from the loopback cloud into the hub: a walk cut short by the
// record bound or by an empty page before the last is not the app's whole list, so it revokes
// nothing it did not reach and leaves the full sync due; the walk that reaches the end does
// both.
TEST(HubSyncMerge, OnlyAFullSyncWalkedToTheEndRevokesAndCountsAsDone) {
  using Fault = velmora::testing::BeaconCloudFake::Fault;
  struct SDK : KSApiSDKPort {
    // Port stubs give the operation manager what it needs to run, with no storage behind them.
    int appTokenVerificationStatus() override { return 2; }
    bool isUsingApi() override { return true; }
    void stopRunning() override {}
  };
  struct Store : KSApiStorePort {
    void saveContext() override {}
    void updateEventPostedAt(const std::string&, platform::Date) override {}
  };
  struct Row {
    const char* name;
    // With a bound of 10 and the server's 11 records at one per page, the walk stops before c10.
    std::uint64_t bound;  // 0: the client's default
    std::optional<Fault> fault;
    bool complete;
  };
  const Row rows[] = {
      {"cut by the record bound", 10, std::nullopt, false},
      {"cut by an empty page mid-way", 0, Fault{.kind = Fault::Kind::EmptyPage, .page = 3}, false},
      {"walked to the end", 0, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncWorld w(caching(true, false));
    // The operations and the loopback replies run on this world's scheduler.
    platform::dispatch::Scheduler::setShared(w.world.scheduler);
    struct Unshare {
      ~Unshare() { platform::dispatch::Scheduler::setShared(nullptr); }
    } unshare;
    // Cached a while ago and not in the cloud's list any more.
    auto gone = w.cached(w.beacon("gone", 2, 2 * 86400.0));
    velmora::testing::BeaconCloudFake cloud;
    platform::Array items;
    // Eleven records, c0 to c10, served one per page, so a full walk takes 11 pages.
    for (int i = 0; i < 11; ++i) {
      items.push_back(Value::makeDict({{"id", "c" + std::to_string(i)},
                                       {"serialNumber", "SN-c" + std::to_string(i)},
                                       {"proximityUUID", std::string(kUUID)},
                                       {"major", 7},
                                       {"minor", i},
                                       {"networkAccess", Value::makeDict({{"ownership", Value::makeDict({{"id", 1}})}})}}));
    }
    cloud.putList("beacons", "beacons", std::move(items));
    cloud.setServerPerPage(1);
    if (row.fault) cloud.setFault("GET", "beacons", *row.fault);

    auto client = KSApiClient::create(cloud.baseUrl(), w.world.scheduler);
    client->setMaximumWalkRecords(row.bound);
    auto reachability =
        KSNetworkReachabilityManager::initWithReachability(w.world.reachability->forInternet(), w.world.scheduler,
                                                           w.world.center);
    reachability->startMonitoring();
    // Drains what startMonitoring queued before the manager is built on top of the monitor.
    w.world.runUntilIdle();
    KSApiOperationManagerPorts ports;
    // Each port is a factory that returns the same shared instance; the cache port wraps the hub,
    // so results merge into it.
    ports.beaconCache = [a = std::make_shared<KSHubBeaconCacheAdapter>(w.hub)] { return a; };
    ports.sdk = [s = std::make_shared<SDK>()] { return s; };
    ports.store = [s = std::make_shared<Store>()] { return s; };
    auto manager = KSApiOperationManager::create(client, std::make_shared<KSUserDefaultsManager>(w.world.defaults),
                                                 std::move(ports), reachability, w.world.center);
    // Precondition: the app has never synced, so the full sync is due before the walk.
    ASSERT_TRUE(w.hub->shouldCacheFullSyncForApp());
    manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
    // The bound makes a walk that never drains fail the assert instead of running on.
    ASSERT_TRUE(w.world.scheduler->runUntil(
        [&] { return manager->beaconApiOperationQueue()->operationCount() == 0; }, 600));
    w.world.runUntilIdle();

    // c0 is on the first page, so every row caches it; c10 arrives only on a walk that reaches the
    // end.
    EXPECT_TRUE(w.hub->cachedBeaconWithSerialNumber("SN-c0"));
    EXPECT_EQ(w.hub->cachedBeaconWithSerialNumber("SN-c0")->syncStatus(), KSSyncStatusSynced);
    EXPECT_EQ(static_cast<bool>(w.hub->cachedBeaconWithSerialNumber("SN-c10")), row.complete);
    // gone is revoked, and the full sync stamped as done, only when the walk was complete.
    EXPECT_EQ(gone->syncStatus(), row.complete ? KSSyncStatusUnauthorized : KSSyncStatusSynced);
    EXPECT_EQ(w.hub->shouldCacheFullSyncForApp(), !row.complete);
    EXPECT_EQ(static_cast<bool>(w.hub->cacheStateForApp()->lastCompletedFullSync()), row.complete);
    // The manager is dropped and its teardown drained while the world's scheduler is still shared.
    manager.reset();
    w.world.runUntilIdle();
  }
}

// A site's full sync answered 200 with a body that is not its list, walked from the loopback
// cloud into the hub: the site's beacons keep their access and the site's full sync stays
// due; once the cloud answers properly the same sync confirms them and counts as done.
TEST(HubSyncMerge, ASiteSyncWhoseReplyDoesNotReadRevokesNothing) {
  using Fault = velmora::testing::BeaconCloudFake::Fault;
  struct SDK : KSApiSDKPort {
    int appTokenVerificationStatus() override { return 2; }
    bool isUsingApi() override { return true; }
    void stopRunning() override {}
  };
  struct Store : KSApiStorePort {
    void saveContext() override {}
    void updateEventPostedAt(const std::string&, platform::Date) override {}
  };
  struct Row {
    const char* name;
    Fault fault;
  };
  // Builds a fault that answers with the given body text.
  auto body = [](const char* json) { return Fault{.json = std::string(json)}; };
  const Row rows[] = {
      {"HTML", Fault{.kind = Fault::Kind::WrongContentType}},
      {"truncated JSON", body(R"({"pagination": {"pageCount": 1}, "beacons": [{"id": "old")")},
      {"an empty object", body("{}")},
      {"an empty array", body("[]")},
      {"an object where the list is due", body(R"({"pagination": {"pageCount": 1}, "beacons": {}})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncWorld w(caching(false, true));
    platform::dispatch::Scheduler::setShared(w.world.scheduler);
    struct Unshare {
      ~Unshare() { platform::dispatch::Scheduler::setShared(nullptr); }
    } unshare;
    // Confirmed two days ago: a full sync of its site that does not list it revokes it.
    auto old = w.beacon("old", 2, 2 * 86400.0);
    // The site is set before caching, so the beacon enters the cache already in s1.
    old->setSiteID("s1");
    w.cached(old);
    velmora::testing::BeaconCloudFake cloud;
    cloud.putList("sites/s1/beacons", "beacons",
                  {Value::makeDict({{"id", "old"},
                                    {"serialNumber", "SN-old"},
                                    {"siteID", "s1"},
                                    {"proximityUUID", std::string(kUUID)},
                                    {"major", 1},
                                    {"minor", old->minor()},
                                    {"networkAccess", Value::makeDict({{"ownership", Value::makeDict({{"id", 1}})}})}})});
    cloud.setFault("GET", "sites/s1/beacons", row.fault);

    auto client = KSApiClient::create(cloud.baseUrl(), w.world.scheduler);
    auto reachability =
        KSNetworkReachabilityManager::initWithReachability(w.world.reachability->forInternet(), w.world.scheduler,
                                                           w.world.center);
    reachability->startMonitoring();
    w.world.runUntilIdle();
    KSApiOperationManagerPorts ports;
    ports.beaconCache = [a = std::make_shared<KSHubBeaconCacheAdapter>(w.hub)] { return a; };
    ports.sdk = [s = std::make_shared<SDK>()] { return s; };
    ports.store = [s = std::make_shared<Store>()] { return s; };
    auto defaults = std::make_shared<KSUserDefaultsManager>(w.world.defaults);
    auto manager = KSApiOperationManager::create(client, defaults, std::move(ports), reachability, w.world.center);
    // Runs one site sync and reports whether the operation queue drained within the bound.
    auto sync = [&] {
      manager->syncBeaconsInSiteWithSiteID("s1", std::nullopt);
      bool done = w.world.scheduler->runUntil(
          [&] { return manager->beaconApiOperationQueue()->operationCount() == 0; }, 600);
      w.world.runUntilIdle();
      return done;
    };

    ASSERT_TRUE(sync());
    EXPECT_EQ(cloud.hits("GET", "sites/s1/beacons"), 1u);
    EXPECT_EQ(old->syncStatus(), KSSyncStatusSynced);
    // syncedAt is unchanged from two days ago, so the faulty reply neither confirmed nor revoked
    // the beacon.
    EXPECT_EQ(old->syncedAt(), w.ago(2 * 86400.0));
    EXPECT_TRUE(w.hub->shouldCacheFullSyncForSiteID("s1"));
    EXPECT_TRUE(defaults->apiRetryAfter());  // no answer: the hold applies

    cloud.clearFaults();
    // Without clearing the hold set by the faulty attempt, it would also apply to the second sync.
    defaults->setApiRetryAfter(std::nullopt);
    ASSERT_TRUE(sync());
    auto confirmed = w.hub->cachedBeaconWithSerialNumber("SN-old");
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->syncStatus(), KSSyncStatusSynced);
    // The good reply stamps syncedAt to now and marks the site's full sync as done.
    EXPECT_EQ(confirmed->syncedAt(), w.ago(0));
    EXPECT_FALSE(w.hub->shouldCacheFullSyncForSiteID("s1"));
    manager.reset();
    w.world.runUntilIdle();
  }
}

TEST(HubSyncMerge, FailuresMarkTheBeaconsAskedAboutByIdentifierType) {
  struct Case {
    const char* name;
    std::int64_t code;
    std::int64_t type;
    std::string identifier;
    std::optional<std::string> siteID;
    bool byAddressRevoked, inSiteRevoked;
  };
  // Results ask about a beacon by address, serial number, key or beacon ID, or about site s1. 404
  // and 403 revoke the matching beacons; 400 for an unknown key, 401 by beacon ID, 429, 500 and
  // 503 change nothing. "SN-site" is the serial that beacon() gives the beacon with id "site".
  const Case cases[] = {
      {"404 by address", 404, KSBeaconIdentifierTypeBluetoothAddress, std::string(kAddress), {}, true, false},
      {"403 by serial number", 403, KSBeaconIdentifierTypeSerialNumber, "SN-site", {}, false, true},
      {"403 for a site", 403, 0, "", std::string("s1"), false, true},
      {"500 for a site changes nothing", 500, 0, "", std::string("s1"), false, false},
      {"503 by address changes nothing", 503, KSBeaconIdentifierTypeBluetoothAddress, std::string(kAddress), {}, false, false},
      {"400 by key of nobody", 400, KSBeaconIdentifierTypeIBeaconKey, "X:1:2", {}, false, false},
      {"429 changes nothing", 429, KSBeaconIdentifierTypeBluetoothAddress, std::string(kAddress), {}, false, false},
      {"401 by beacon ID: not looked up", 401, KSBeaconIdentifierTypeBeaconID, "site", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncWorld w;
    auto byAddress = w.beacon("addr", 2, 10);
    byAddress->setBluetoothAddress(std::string(kAddress));
    // The address is set before caching so the cache can find the beacon by it.
    w.cached(byAddress);
    auto inSite = w.cached(w.beacon("site", 2, 10));
    inSite->setSiteID("s1");
    KSBeaconSyncResult result;
    result.httpStatusCode = c.code;
    result.beaconIdentifierType = c.type;
    result.beaconIdentifierString = c.identifier;
    result.siteID = c.siteID;
    bool completed = false;
    w.hub->cacheBeaconsFromSyncResult(result, [&] { completed = true; });
    w.world.runUntilIdle();
    // The completion handler runs for every code, whether or not anything changed.
    EXPECT_TRUE(completed);
    EXPECT_EQ(byAddress->syncStatus(), c.byAddressRevoked ? KSSyncStatusUnauthorized : KSSyncStatusSynced);
    EXPECT_EQ(inSite->syncStatus(), c.inSiteRevoked ? KSSyncStatusUnauthorized : KSSyncStatusSynced);
  }
}

TEST(HubSyncMerge, TheBlockingMergeReturnsWhenCalledOnTheWorkQueue) {
  SyncWorld w;
  KSBeaconSyncResult result;
  result.httpStatusCode = 200;
  result.beacons = {w.beacon("b", 2, {})};
  bool returned = false;
  // The merge is called from a task already on the hub's work queue; it must return there and not
  // wait on its own queue.
  w.hub->workQueue()->async([&] {
    w.hub->cacheBeaconsFromSyncResult(result);
    returned = true;
  });
  w.world.runUntilIdle();
  EXPECT_TRUE(returned);
  EXPECT_EQ(w.hub->allCachedBeacons().size(), 1u);
}

TEST(HubSyncSites, CachedSiteSyncsItsBeaconsRemovedSiteDropsThem) {
  SyncWorld w(caching(false, true));
  auto inSite = w.cached(w.beacon("a", 2, 10));
  inSite->setSiteID("s1");
  auto other = w.cached(w.beacon("b", 2, 10));
  // Gives the site a last modified date, so its sync is asked for as a refresh.
  w.hub->cacheStateForSiteID("s1")->setLatestModifiedAt(w.ago(5000));
  platform::Dict info{{std::string(KSSiteManagerNotificationSiteIDItem), Value("s1")}};
  w.world.center->post(std::string(KSSiteManagerNotificationDidCacheSite), nullptr, info);
  // Checked before any drain: the DidCacheSite post triggers its site request at once.
  EXPECT_EQ(w.sync->calls, std::vector<std::string>{"site s1 refresh"});
  w.world.center->post(std::string(KSSiteManagerNotificationDidRemoveCachedSite), nullptr, info);
  w.world.runUntilIdle();
  // Removing the site drops only its beacons from the cache and reports them to the listener in
  // one batch.
  EXPECT_EQ(w.hub->allCachedBeacons(), Beacons{other});
  ASSERT_EQ(w.listener->removed.size(), 1u);
  EXPECT_EQ(w.listener->removed[0], Beacons{inSite});
}

TEST(HubSyncSites, DiscoveryStartsWithAFullAppSyncWhenDue) {
  SyncWorld w(caching(true, false));
  w.world.location->setAuthorizationStatus(platform::location::AuthorizationStatus::AuthorizedAlways);
  w.world.runUntilIdle();
  // Location is authorized and app caching is on, with no sync ever done, so starting discovery
  // asks for a full app sync.
  w.hub->startDiscoveringBeacons();
  EXPECT_EQ(w.sync->calls, std::vector<std::string>{"app full"});
}

// A beacon the cloud answered 404 for is asked about again only a day after that answer, even
// when it went quiet long enough for the cache to let it go and then came back; the table that
// keeps that answer stays bounded.
TEST(HubSyncAcrossTheQuietSweep, ABeaconTheCloudRefusedIsAskedAboutOnceADay) {
  SyncWorld w;
  w.world.location->setAuthorizationStatus(platform::location::AuthorizationStatus::AuthorizedWhenInUse);
  w.world.app->perform(platform::sim::SimApp::Step::LaunchForeground);
  w.session->running = true;
  w.hub->startDiscoveringBeacons();
  w.world.runUntilIdle();
  const auto refused = platform::sim::SimTrace::identifierForToken("refused");
  const auto other = platform::sim::SimTrace::identifierForToken("other");
  // Simulates the central reporting an iBeacon advertisement from peripheral who, then drains the
  // world so the hub's reaction completes.
  auto hear = [&](const platform::Uuid& who, std::uint16_t minor) {
    auto ad = testsupport::adDataOfType(KSAdDataTypeAppleIBeaconKey, {{KSAdDataProximityUUIDStringKey, Value(kUUID)},
                                                                      {KSAdDataMajorKey, Value(1)},
                                                                      {KSAdDataMinorKey, Value(minor)}});
    w.hub->centralManagerClientDidDiscoverPeripheral(*w.hub->centralManagerClient(), who, ad, -60, "scan-1");
    w.world.runUntilIdle();
  };
  const std::string key = std::string(kUUID) + ":1:22";
  // Counts only key requests for the refused beacon; requests about the other beacon are not
  // counted.
  auto asked = [&] { return std::count(w.sync->calls.begin(), w.sync->calls.end(), "near key " + key); };

  hear(refused, 22);
  ASSERT_EQ(asked(), 1);
  KSBeaconSyncResult notFound;
  notFound.httpStatusCode = 404;
  notFound.beaconIdentifierType = KSBeaconIdentifierTypeIBeaconKey;
  notFound.beaconIdentifierString = key;
  // The 404 by key marks the cached beacon unauthorized.
  w.hub->cacheBeaconsFromSyncResult(notFound);
  w.world.runUntilIdle();
  ASSERT_EQ(w.hub->cachedBeaconWithIBeaconKey(key)->syncStatus(), KSSyncStatusUnauthorized);

  // Quiet while another beacon is heard: the sweep lets it go.
  for (int t = 0; t < 930; t += 10) {
    w.world.advanceBy(10);
    hear(other, 23);
  }
  ASSERT_EQ(w.hub->cachedBeaconWithIBeaconKey(key), nullptr) << "the sweep kept it";
  // The refusal outlives the cache record as one remembered entry.
  EXPECT_EQ(w.hub->rememberedBeaconCount(), 1u);
  hear(refused, 22);
  EXPECT_EQ(asked(), 1) << "asked again 930 s after the 404";
  ASSERT_NE(w.hub->cachedBeaconWithIBeaconKey(key), nullptr);
  EXPECT_EQ(w.hub->cachedBeaconWithIBeaconKey(key)->syncStatus(), KSSyncStatusUnauthorized);
  // The returning beacon is recreated unauthorized without a request, and its memory moves onto
  // the new record.
  EXPECT_EQ(w.hub->rememberedBeaconCount(), 0u) << "the new record carries it";

  // A day after the answer it is asked about again.
  w.world.advanceBy(KSCacheRefreshTimeIntervalLowPriorityInSeconds);
  hear(refused, 22);
  EXPECT_EQ(asked(), 2);
}

TEST(HubSyncAcrossTheQuietSweep, TheRememberedBeaconsAreBounded) {
  SyncWorld w;
  // Ten more refused beacons than the memory holds.
  const std::size_t n = KSBeaconManagerInternal::kMaximumRememberedBeacons + 10;
  for (std::size_t i = 0; i < n; ++i) {
    auto b = std::make_shared<KSBeacon>();
    b->setProximityUUIDString(std::string(kUUID));
    // Major i / 60000 and minor i % 60000 give each i its own key, with every minor below 60000.
    b->setMajor(Value(static_cast<int>(i / 60000)));
    b->setMinor(Value(static_cast<int>(i % 60000)));
    w.hub->cacheBeacon(b, true, false);
    w.hub->updateBeaconToSyncStatus(b, KSSyncStatusUnauthorized);
  }
  // Advancing by the quiet time lets every beacon be evicted in a single sweep.
  w.world.advanceBy(KSBeaconManagerInternal::kQuietTimeBeforeEvictionInSeconds);
  EXPECT_EQ(w.hub->evictQuietBeacons(), n);
  // Every one is evicted, but only kMaximumRememberedBeacons refusals are kept.
  EXPECT_EQ(w.hub->rememberedBeaconCount(), KSBeaconManagerInternal::kMaximumRememberedBeacons);
  w.hub->stopDiscoveringBeacons();
  // Stopping discovery also clears the remembered refusals.
  EXPECT_EQ(w.hub->rememberedBeaconCount(), 0u);
}

}  // namespace
}  // namespace velmora::kestrine
