/*
 * Exercises KSSiteManagerInternal through recording fakes: a sync requester, a site store and a
 * delegate each turn calls into strings, so tests compare exact call sequences. The fixture builds
 * the manager with ports whose lambdas read fixture fields at call time, so a test can change
 * refreshInterval, cacheAllForApp, discoverNearby or location between calls. Time comes from a
 * virtual scheduler. Delegate callbacks wait on it and show up only after drained() runs it until
 * idle, while notification-center posts land in posted at once. Ranging passes are fed straight
 * into the beacon-manager callback, and quietPasses models silence as one empty pass per second.
 */
#include "beacons/microlocation/KSSiteManagerInternal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beacons/model/KSAddress.h"
#include "beacons/model/KSBeacon.h"
#include "platform/app/Application.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {
namespace {

using platform::Date;

// Records each sync request in call order as "all" or "site <id>". modifiedAfters gets an entry
// only for app-wide requests, so its length matches the count of "all" entries, not of requests.
struct RecordingSync : KSSiteSyncRequesting {
  void syncAllSitesForAppModifiedAfter(std::optional<Date> modifiedAfter) override {
    requests.push_back("all");
    modifiedAfters.push_back(modifiedAfter);
  }
  void syncSiteWithSiteID(const std::string& siteID) override { requests.push_back("site " + siteID); }
  std::vector<std::string> requests;
  std::vector<std::optional<Date>> modifiedAfters;
};

// The site rows as the store keeps them: a copy per siteID. Saves and writes are logged
// together, so their order shows.
struct RecordingStore : KSSiteStorePort {
  // Logs before it copies, so the log shows when a write happened even if later steps change the
  // site. A site without an ID is kept under the empty key. Rows are copies, so later edits to the
  // manager's object are invisible here until stored again; SyncResults relies on this to see the
  // rewritten status.
  void storeSite(const std::shared_ptr<KSSite>& site) override {
    log->push_back("store " + site->siteID().value_or(""));
    rows[site->siteID().value_or("")] = site->copy();
  }
  // Hands out a fresh copy on each fetch, so a site restored from the store is never the same
  // object as the row. Returns null when the ID was never stored.
  std::shared_ptr<KSSite> fetchSiteForSiteID(const std::string& siteID) override {
    auto it = rows.find(siteID);
    return it == rows.end() ? nullptr : it->second->copy();
  }
  void saveContext() override { log->push_back("save"); }
  // Shared so the fixture's exitedSite port can append "hub exited <id>" to the same log, placing
  // exits among stores and saves.
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  std::map<std::string, std::shared_ptr<KSSite>> rows;
};

// "none" stands for a null site so it cannot be confused with a site whose ID is empty. idsOf
// joins with commas and gives "" for an empty list.
std::string idOf(const std::shared_ptr<KSSite>& site) { return site ? site->siteID().value_or("") : "none"; }
std::string idsOf(const std::vector<std::shared_ptr<KSSite>>& sites) {
  std::string out;
  for (const auto& s : sites) out += (out.empty() ? "" : ",") + idOf(s);
  return out;
}

// Each delegate callback becomes one log line. Passing a shared log lets several recorders
// interleave in one sequence; without one, each subscriber gets its own log.
struct RecordingSubscriber : KSSiteManagerInternalDelegate {
  explicit RecordingSubscriber(std::shared_ptr<std::vector<std::string>> sharedLog = nullptr)
      : log(sharedLog ? sharedLog : std::make_shared<std::vector<std::string>>()) {}
  void siteManagerDidRemoveAllActivityMonitors() override { log->push_back("removeAll"); }
  void siteManagerInternalDidCacheSites(SiteList s) override { log->push_back("cache " + idsOf(s)); }
  void siteManagerInternalDidRestoreSites(SiteList s) override { log->push_back("restore " + idsOf(s)); }
  void siteManagerInternalDidSyncSites(SiteList s) override { log->push_back("sync " + idsOf(s)); }
  void siteManagerInternalDidEnterSite(std::shared_ptr<KSSite> s) override { log->push_back("enter " + idOf(s)); }
  void siteManagerInternalDidExitSite(std::shared_ptr<KSSite> s) override { log->push_back("exit " + idOf(s)); }
  // The state is printed as a number; StateRequestAnswersOnTheMainQueue expects 0 before the site
  // is entered and 1 after.
  void siteManagerInternalDidDetermineStateForSite(unsigned long state, std::shared_ptr<KSSite> s) override {
    log->push_back("state " + std::to_string(state) + " " + idOf(s));
  }
  void siteManagerInternalDidRangeBeaconsInSite(SiteBeacons b, std::shared_ptr<KSSite> s) override {
    log->push_back("range " + idOf(s) + " " + std::to_string(b.size()));
  }
  // Prints each group as [key:count] in the order the container iterates; the two-site test
  // expects sorted keys, empty key first.
  void siteManagerInternalDidRangeBeaconsForSiteIDInSites(BeaconsForSiteID groups, SiteList s) override {
    std::string keys;
    for (const auto& [k, v] : groups) keys += "[" + k + ":" + std::to_string(v.size()) + "]";
    log->push_back("groups " + keys + " in " + idsOf(s));
  }
  void siteManagerInternalDidRangeBeacons(SiteBeacons b) override { log->push_back("pass " + std::to_string(b.size())); }
  std::shared_ptr<std::vector<std::string>> log;
};

// A nullopt and an empty siteID both count as beacons without a site in the tests below. The
// status defaults to synced.
std::shared_ptr<KSBeacon> beaconIn(std::optional<std::string> siteID, std::int64_t status = KSSyncStatusSynced,
                                   std::optional<std::string> siteName = std::nullopt) {
  auto b = std::make_shared<KSBeacon>();
  b->setSiteID(std::move(siteID));
  b->setSiteName(std::move(siteName));
  b->setSyncStatus(status);
  return b;
}

// The distinctive name lets CacheResults tell whether a later cacheSite wrote the received fields
// into the cached object.
std::shared_ptr<KSSite> site(const std::string& id, std::int64_t status = KSSyncStatusSynced) {
  auto s = std::make_shared<KSSite>();
  s->setSiteID(id);
  s->setName("name of " + id);
  s->setSyncStatus(status);
  return s;
}

class SiteManagerTest : public ::testing::Test {
 protected:
  // The port lambdas capture this, so the manager reads the fixture's current values on each call
  // and must not be used once the fixture is gone.
  SiteManagerTest() {
    KSSiteManagerInternal::Ports ports;
    ports.scheduler = scheduler;
    ports.center = center;
    ports.sync = [this] { return sync; };
    ports.store = [this] { return store; };
    ports.location = [this] { return location; };
    // Writes exits into the store log rather than the subscriber log, so tests can see an exit's
    // place relative to store writes.
    ports.exitedSite = [this](const std::string& id) { store->log->push_back("hub exited " + id); };
    ports.settings.cacheRefreshTimeInterval = [this] { return refreshInterval; };
    ports.settings.cacheAllBeaconsForApp = [this] { return cacheAllForApp; };
    ports.settings.discoverBeaconsNearby = [this] { return discoverNearby; };
    manager = KSSiteManagerInternal::create(ports);
    manager->addDelegate(subscriber);
    // Each of the four site notifications is recorded as "<name> <siteID>", or "?" when the
    // userInfo lacks the site ID item.
    for (auto name : {KSSiteManagerNotificationDidCacheSite, KSSiteManagerNotificationDidRemoveCachedSite,
                      KSSiteManagerNotificationDidEnterSite, KSSiteManagerNotificationDidExitSite}) {
      tokens.push_back(center->addObserver(std::string(name), nullptr, nullptr, [this](const auto& n) {
        auto it = n.userInfo.find(KSSiteManagerNotificationSiteIDItem);
        posted.push_back(n.name + " " + (it == n.userInfo.end() ? "?" : *it->second.string()));
      }));
    }
  }
  // The observer lambdas capture this and the center is shared, so they are removed before the
  // fixture goes away.
  ~SiteManagerTest() override {
    for (auto& t : tokens) center->removeObserver(t);
  }

  // Feeds one ranging pass with no beacon manager object; the manager's handling of it is what the
  // tests observe.
  void pass(const KSSiteManagerInternal::Beacons& beacons) {
    manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
  }
  // Seconds of silence as the ranger reports them: an empty pass each second. (A stretch
  // without passes is time nothing could be ranged, not silence.)
  void quietPasses(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // Time moves before each pass, so n quiet passes end n seconds after the last pass before
      // them.
      scheduler->advanceBy(1);
      pass({});
    }
  }
  // Delivers everything queued on the scheduler, then returns and clears only this subscriber's
  // log. posted, the store log and any second subscriber keep their entries.
  std::vector<std::string> drained() {
    scheduler->runUntilIdle();
    auto out = *subscriber->log;
    subscriber->log->clear();
    return out;
  }
  // Caches through the manager and then fetches its cached object, which is what later assertions
  // compare against. Every log is wiped afterwards so a test starts from an empty record.
  std::shared_ptr<KSSite> cached(const std::string& id, std::int64_t status = KSSyncStatusSynced) {
    auto s = site(id, status);
    manager->cacheSite(s, true, false);
    s = manager->cachedSiteWithSiteID(id);
    drained();
    posted.clear();
    sync->requests.clear();
    store->log->clear();
    return s;
  }

  // advanceBy moves both uptime and wall time; setWallTime steps only the wall clock, which the
  // uptime tests use to tell the two apart.
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(Date::fromUnixSeconds(1'800'000'000));
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  std::optional<platform::location::Location> location;
  // With 3600 s, a site synced 3600 s ago is still fresh and one synced 3601 s ago has expired.
  double refreshInterval = 3600;
  bool cacheAllForApp = false;
  bool discoverNearby = true;
  std::shared_ptr<KSSiteManagerInternal> manager;
  std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
  std::vector<platform::NotificationCenter::ObserverToken> tokens;
  std::vector<std::string> posted;
};

// A ManualClock starting at 1000 s gives each date an exact value to check.
TEST(SiteActivityMonitor, FlagsAndDatesFollowTheOperations) {
  auto clock = std::make_shared<platform::ManualClock>(Date::fromUnixSeconds(1000));
  KSSiteActivityMonitor record("S1", clock);
  EXPECT_FALSE(record.isMonitoringSite());
  EXPECT_EQ(record.siteState(), KSSiteStateUnknown);
  EXPECT_FALSE(record.enteredSiteAt());

  // Starting to range switches monitoring on as well, and the start date is the clock's 1000 s.
  record.startRangingBeacons();  // starts monitoring first
  EXPECT_TRUE(record.isMonitoringSite());
  EXPECT_TRUE(record.isRangingBeacons());
  EXPECT_EQ(record.startedMonitoringSiteAt(), Date::fromUnixSeconds(1000));
  clock->advance(2.0);
  record.stopMonitoringSite();  // stops ranging first
  EXPECT_FALSE(record.isRangingBeacons());
  EXPECT_FALSE(record.isMonitoringSite());
  EXPECT_EQ(record.stoppedRangingBeaconsAt(), Date::fromUnixSeconds(1002));

  // The pass with a beacon at 1002 sets both dates; the empty pass at 1003 moves only
  // lastRangedBeaconsAt, so the found date stays at 1002 and the last beacons become empty.
  record.rangedBeacons({beaconIn("S1")});
  clock->advance(1.0);
  record.rangedBeacons({});  // an empty pass moves only lastRangedBeaconsAt
  EXPECT_EQ(record.lastRangedBeaconsAt(), Date::fromUnixSeconds(1003));
  EXPECT_EQ(record.lastRangedAndFoundBeaconsAt(), Date::fromUnixSeconds(1002));
  EXPECT_TRUE(record.lastRangedBeacons().empty());
}

// Every registered delegate must receive the same sequence; the second subscriber sees it in the
// same order as the first.
TEST_F(SiteManagerTest, TwoSitePassReachesEverySubscriberInSendOrder) {
  auto second = std::make_shared<RecordingSubscriber>();
  manager->addDelegate(second);
  auto s0 = cached("S0");
  cached("S1");
  cached("S2");
  pass({beaconIn("S0")});
  // S0 was last heard at t0 and five quiet passes reach t0+5, which is not more than five seconds,
  // so S0 stays inside. The advance below brings it to six seconds, so the next pass exits it.
  quietPasses(5);  // 5.0 s exactly: still inside
  drained();
  scheduler->advanceBy(1);
  second->log->clear();
  posted.clear();

  // S2's beacon comes first in the pass, but the groups are handled in order of appearance.
  pass({beaconIn("S1"), beaconIn("S2"), beaconIn("S1"), beaconIn("X"), beaconIn(std::nullopt)});
  const std::vector<std::string> expected = {"enter S1",  "range S1 2", "enter S2", "range S2 1", "range none 1",
                                             "range none 1", "exit S0",  "pass 5",
                                             "groups [:1][S1:2][S2:1][X:1] in S1,S2"};
  scheduler->runUntilIdle();
  EXPECT_EQ(*subscriber->log, expected);
  EXPECT_EQ(*second->log, expected);
  EXPECT_EQ(posted, (std::vector<std::string>{"KSSiteManagerNotificationDidEnterSite S1",
                                              "KSSiteManagerNotificationDidEnterSite S2",
                                              "KSSiteManagerNotificationDidExitSite S0"}));
  // The exit of S0 reaches the exitedSite port after everything else the pass wrote to the store
  // log.
  EXPECT_EQ(store->log->back(), "hub exited S0");
  // The record keeps both S1 beacons from this pass.
  EXPECT_EQ(manager->existingSiteActivityMonitorForSiteID("S1")->lastRangedBeacons().size(), 2u);
}

TEST_F(SiteManagerTest, PassesWithoutSitesOrBeacons) {
  cached("S1");
  pass({beaconIn("S1")});
  drained();

  // The nullopt and empty IDs fall into one empty-key group of 2, and the group list names no
  // site.
  pass({beaconIn(std::nullopt), beaconIn("")});
  EXPECT_EQ(drained(), (std::vector<std::string>{"range none 2", "pass 2", "groups [:2] in "}));

  scheduler->advanceBy(1);
  // An empty pass yields only the raw pass callback, yet it still moves S1's lastRangedBeaconsAt
  // while its found date stays at the earlier pass.
  pass({});
  EXPECT_EQ(drained(), (std::vector<std::string>{"pass 0"}));
  auto record = manager->existingSiteActivityMonitorForSiteID("S1");
  EXPECT_EQ(record->lastRangedBeaconsAt(), scheduler->clock()->now());
  EXPECT_LT(*record->lastRangedAndFoundBeaconsAt(), scheduler->clock()->now());
}

// U is NotSynced and R is Restored. Only U is kept inside through silence; R exits just as S1
// does.
TEST_F(SiteManagerTest, ExitRuleWaitsMoreThanFiveSecondsForSyncedSitesOnly) {
  cached("S1");
  cached("U", KSSyncStatusNotSynced);
  cached("R", KSSyncStatusRestored);
  pass({beaconIn("S1"), beaconIn("U"), beaconIn("R")});
  pass({beaconIn("S1")});  // entering twice gives one enter
  EXPECT_EQ(drained()[0], "enter S1");
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "KSSiteManagerNotificationDidEnterSite S1"), 1);

  // Exactly 5.0 s since the last sighting is not yet an exit; one microsecond more is.
  scheduler->advanceBy(5.0);
  pass({});
  EXPECT_EQ(drained(), (std::vector<std::string>{"pass 0"}));  // 5.0 s exactly: still inside
  scheduler->advanceBy(0.000001);
  pass({});
  // R and S1 exit in siteID order, R before S1, and not in the order they were entered.
  EXPECT_EQ(drained(), (std::vector<std::string>{"exit R", "exit S1", "pass 0"}));  // by siteID
  EXPECT_EQ(manager->existingSiteActivityMonitorForSiteID("U")->siteState(), KSSiteStateInside);
  scheduler->advanceBy(600);
  pass({});
  EXPECT_EQ(drained(), (std::vector<std::string>{"pass 0"}));  // an unsynced site stays inside

  // A site that has exited is entered again when next seen, with a fresh enter callback.
  pass({beaconIn("S1")});  // back inside from outside
  EXPECT_EQ(drained()[0], "enter S1");
}

// Time in which nothing could be ranged is not silence: neither a stretch without passes (the
// ranger stopped while the app was away) nor passes with the radio off. Silence counts again
// from the first pass after it.
TEST_F(SiteManagerTest, TimeWithoutRangingIsNotSilence) {
  cached("S1");
  pass({beaconIn("S1")});
  drained();
  posted.clear();

  scheduler->advanceBy(600);  // no pass for ten minutes
  pass({});
  quietPasses(5);
  EXPECT_TRUE(posted.empty());
  quietPasses(1);
  EXPECT_EQ(posted, (std::vector<std::string>{"KSSiteManagerNotificationDidExitSite S1"}));

  pass({beaconIn("S1")});
  posted.clear();
  // While the radio is off, the 60 s of empty passes do not count toward silence.
  manager->beaconManagerInternalDidUpdateBluetoothPoweredOn(nullptr, false);
  quietPasses(60);
  manager->beaconManagerInternalDidUpdateBluetoothPoweredOn(nullptr, true);
  // The first pass after power-on comes at T+1, so six passes end at T+6, which is 5 s of silence
  // and no exit; the seventh, at 6 s, exits.
  quietPasses(6);  // silence from the first pass with the radio on
  EXPECT_TRUE(posted.empty());
  quietPasses(1);
  EXPECT_EQ(posted, (std::vector<std::string>{"KSSiteManagerNotificationDidExitSite S1"}));
}

// result is cacheSite's return value; messages are delegate lines, notifications are posts, and
// stored says whether the store was written.
TEST_F(SiteManagerTest, CacheResults) {
  struct Case {
    const char* name;
    bool preCached;
    std::int64_t status;
    bool fromApi;
    int result;
    std::vector<std::string> messages;
    std::vector<std::string> notifications;
    bool stored;
  };
  const std::string didCache = "KSSiteManagerNotificationDidCacheSite S1";
  const std::vector<Case> cases = {
      {"new, synced", false, KSSyncStatusSynced, false, 3, {"cache S1", "sync S1"}, {didCache}, true},
      {"new, unsynced", false, KSSyncStatusNotSynced, false, 1, {"cache S1"}, {didCache}, false},
      {"cached, from API, synced", true, KSSyncStatusSynced, true, 2, {"sync S1"}, {}, true},
      {"cached, from API, unsynced", true, KSSyncStatusNotSynced, true, 1, {"cache S1"}, {}, false},
      {"cached, sighting, synced", true, KSSyncStatusSynced, false, 2, {"sync S1"}, {}, true},
      {"cached, sighting, unsynced", true, KSSyncStatusNotSynced, false, 0, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stopping discovery empties the cache, as StopOfDiscovery shows, so each case starts without
    // S1.
    manager->beaconManagerInternalDidStopDiscoveringBeacons(nullptr);
    std::shared_ptr<KSSite> entry;
    // The pre-cached copy is Restored, so any status change the received site brings is visible
    // afterwards.
    if (c.preCached) entry = cached("S1", KSSyncStatusRestored);
    drained();
    posted.clear();
    store->log->clear();
    auto received = site("S1", c.status);
    received->setName("renamed");
    EXPECT_EQ(manager->cacheSite(received, c.fromApi, true), c.result);
    EXPECT_EQ(drained(), c.messages);
    EXPECT_EQ(posted, c.notifications);
    EXPECT_EQ(!store->log->empty(), c.stored);
    auto now = manager->cachedSiteWithSiteID("S1");
    if (c.preCached) {
      // The manager keeps the object it already had and copies fields into it. When result is 0
      // nothing is copied: the old name and Restored status stay.
      EXPECT_EQ(now, entry);  // the cached object stays the one everybody holds
      EXPECT_EQ(now->name(), c.result == 0 ? "name of S1" : "renamed");
      EXPECT_EQ(now->syncStatus(), c.result == 0 ? KSSyncStatusRestored : c.status);
    } else {
      EXPECT_EQ(now, received);
      EXPECT_EQ(now->cachedAt(), scheduler->clock()->now());
    }
  }
  // A site with an empty ID is refused with 0 and never cached.
  EXPECT_EQ(manager->cacheSite(site(""), true, true), 0);
  EXPECT_EQ(manager->cachedSiteWithSiteID(""), nullptr);
}

TEST_F(SiteManagerTest, SitesFromBeacons) {
  auto stored = site("ST", KSSyncStatusSynced);
  store->rows["ST"] = stored;
  auto s1 = cached("S1", KSSyncStatusNotSynced);
  sync->requests.clear();

  // ST exists only in the store. NEW is named by b2 and also reached by b3. OTHER's beacon is
  // NotSynced and is skipped, inS1 points at a cached site, and the empty ID is ignored.
  auto b1 = beaconIn("ST"), b2 = beaconIn("NEW", KSSyncStatusRestored, "Beacon site"), b3 = beaconIn("NEW");
  auto skipped = beaconIn("OTHER", KSSyncStatusNotSynced), inS1 = beaconIn("S1");
  manager->cacheSitesFromBeacons({b1, skipped, b2, b3, inS1, beaconIn("")});

  // ST and NEW are cached in one call, and ST, fetched from the store, is also reported as
  // restored.
  EXPECT_EQ(drained(), (std::vector<std::string>{"cache ST,NEW", "restore ST"}));
  auto restored = manager->cachedSiteWithSiteID("ST");
  ASSERT_TRUE(restored);
  // A site fetched from the store is marked Restored, while one created from a beacon is NotSynced
  // and takes the beacon's site name.
  EXPECT_EQ(restored->syncStatus(), KSSyncStatusRestored);
  auto created = manager->cachedSiteWithSiteID("NEW");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->syncStatus(), KSSyncStatusNotSynced);
  EXPECT_EQ(created->name(), "Beacon site");
  // Each beacon is linked to the manager's cached object, so both NEW beacons share one site and
  // the S1 beacon gets the cached s1.
  EXPECT_EQ(b1->site(), restored);
  EXPECT_EQ(b2->site(), created);
  EXPECT_EQ(b3->site(), created);
  EXPECT_EQ(inS1->site(), s1);
  EXPECT_EQ(skipped->site(), nullptr);
  EXPECT_EQ(manager->cachedSiteWithSiteID("OTHER"), nullptr);
  EXPECT_EQ(posted, (std::vector<std::string>{"KSSiteManagerNotificationDidCacheSite ST",
                                              "KSSiteManagerNotificationDidCacheSite NEW"}));
  // Each siteID is asked for once: the restored one, the new one, and the unsynced cached one.
  EXPECT_EQ(sync->requests, (std::vector<std::string>{"site ST", "site NEW", "site S1"}));
}

// A successful app-wide result caches the new S2 and S3 and reports all three as synced, including
// the already cached R. Each site is stored, then the context is saved once.
TEST_F(SiteManagerTest, SyncResults) {
  auto restored = cached("R", KSSyncStatusRestored);
  auto s2 = site("S2");
  s2->setModifiedAt(Date::fromUnixSeconds(500));
  auto s3 = site("S3");
  s3->setModifiedAt(Date::fromUnixSeconds(900));
  KSSiteSyncResult ok;
  ok.httpStatusCode = 200;
  ok.includeLatestForApp = true;
  ok.sites = {s2, s3, site("R")};
  manager->cacheSitesFromSyncResult(ok);
  EXPECT_EQ(drained(), (std::vector<std::string>{"cache S2,S3", "sync S2,S3,R"}));
  EXPECT_EQ(*store->log, (std::vector<std::string>{"store S2", "store S3", "store R", "save"}));
  // The latest modifiedAt is the maximum over the result, max(500, 900) = 900.
  EXPECT_EQ(manager->lastCacheRefreshForAllSitesForApp(), scheduler->clock()->now());
  EXPECT_EQ(manager->latestCachedSiteModifiedAtForApp(), Date::fromUnixSeconds(900));

  // The cloud's refusals revoke the site; a server error, a redirect or a throttle change
  // nothing.
  for (std::int64_t code : {400, 401, 403, 404, 500, 503, 599, 302, 429}) {
    SCOPED_TRACE(code);
    // Only 400, 401, 403 and 404 mark the site Unauthorized and set its syncedAt; every other code
    // leaves both as they were.
    const bool marks = code == 400 || code == 401 || code == 403 || code == 404;
    auto s = cached("C", KSSyncStatusSynced);
    s->setSyncedAt(std::nullopt);
    KSSiteSyncResult failed;
    failed.httpStatusCode = code;
    failed.siteID = "C";
    manager->cacheSitesFromSyncResult(failed);
    EXPECT_EQ(s->syncStatus(), marks ? KSSyncStatusUnauthorized : KSSyncStatusSynced);
    EXPECT_EQ(s->syncedAt().has_value(), marks);
    // A synced site that turns Unauthorized is not written to the store.
    EXPECT_TRUE(store->log->empty());
  }

  // A restored site turning unauthorized is rewritten.
  restored = cached("R", KSSyncStatusRestored);
  KSSiteSyncResult notFound;
  notFound.httpStatusCode = 404;
  notFound.siteID = "R";
  // Unlike the synced case, a Restored site that turns Unauthorized is stored again, and the row
  // shows the new status.
  manager->cacheSitesFromSyncResult(notFound);
  EXPECT_EQ(*store->log, (std::vector<std::string>{"store R"}));
  EXPECT_EQ(store->rows["R"]->syncStatus(), KSSyncStatusUnauthorized);
}

TEST_F(SiteManagerTest, WhenToFetchASite) {
  struct Case {
    bool cacheAll;
    bool appRefreshDone;
    bool expired;
    bool nearby;
    std::vector<std::string> requests;
  };
  // Columns are cacheAll, appRefreshDone, expired and nearby. A done app-wide refresh brings in
  // the app-wide rule even with cacheAll off, and then a single-site fetch happens only when
  // expired and nearby.
  const std::vector<Case> cases = {
      {false, false, false, true, {}},
      {false, false, true, true, {"site S1"}},
      {false, false, true, false, {"site S1"}},
      {true, false, false, true, {"all"}},  // no app-wide refresh yet: it has expired
      {true, false, true, false, {"all"}},
      {true, true, true, false, {}},
      {true, true, true, true, {"site S1"}},
      {true, true, false, true, {}},
      {false, true, true, false, {}},  // a done app-wide refresh turns the app-wide rule on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cacheAll << c.appRefreshDone << c.expired << c.nearby);
    cacheAllForApp = c.cacheAll;
    discoverNearby = c.nearby;
    // Clearing first and optionally updating gives each case a known app-wide date regardless of
    // the previous case.
    manager->clearLastRefreshedSiteCacheForApp();
    if (c.appRefreshDone) manager->updateLastRefreshedSiteCacheForApp();
    auto s = cached("S1");
    // 3601 s ago is one second past the 3600 s refresh interval.
    if (c.expired) s->setSyncedAt(scheduler->clock()->now().addingTimeInterval(-3601));
    manager->syncSite(s);
    EXPECT_EQ(sync->requests, c.requests);
  }
}

TEST_F(SiteManagerTest, ExpiryAtTheRefreshInterval) {
  auto s = cached("S1");
  const auto now = scheduler->clock()->now();
  s->setSyncedAt(now.addingTimeInterval(-3600));
  // Exactly the interval is still fresh and one second more is expired.
  EXPECT_FALSE(manager->hasCacheExpiredForSiteWithID("S1"));
  s->setSyncedAt(now.addingTimeInterval(-3601));
  EXPECT_TRUE(manager->hasCacheExpiredForSiteWithID("S1"));
  // A syncedAt 3601 s in the future also expires, because the absolute age is compared.
  s->setSyncedAt(now.addingTimeInterval(3601));  // the age is taken either way
  EXPECT_TRUE(manager->hasCacheExpiredForSiteWithID("S1"));
  s->setSyncedAt(now);
  // A Restored site counts as expired even when synced now, and so does a site that is not cached.
  s->setSyncStatus(KSSyncStatusRestored);
  EXPECT_TRUE(manager->hasCacheExpiredForSiteWithID("S1"));
  EXPECT_TRUE(manager->hasCacheExpiredForSiteWithID("missing"));

  // An app that has never refreshed counts as expired; after an update it stays fresh for exactly
  // 3600 s.
  EXPECT_TRUE(manager->hasCacheExpiredForSitesForApp());
  manager->updateLastRefreshedSiteCacheForApp();
  scheduler->advanceBy(3600);
  EXPECT_FALSE(manager->hasCacheExpiredForSitesForApp());
  scheduler->advanceBy(1);
  EXPECT_TRUE(manager->hasCacheExpiredForSitesForApp());
}

// A site synced, and the app's sites refreshed, in this run expire an hour of uptime later,
// whatever the clock does in between: set back, the cache would not be refreshed for the length
// of the step; set forward, it would be fetched again at once.
TEST_F(SiteManagerTest, ExpiryOfWhatThisRunSyncedIsMeasuredOnUptime) {
  // Trace for step -3600: 100 s of uptime, the wall clock is set an hour back, then 3500 s more
  // makes 3600 s of uptime, still fresh. One more second expires both, whatever the wall clock
  // says.
  for (const double step : {0.0, -3600.0, -60.0, 10.0, 400.0 * 86400.0}) {
    SCOPED_TRACE(step);
    const auto id = "S" + std::to_string(static_cast<long long>(step));
    cached(id);
    manager->updateLastRefreshedSiteCacheForApp();
    scheduler->advanceBy(100);
    scheduler->setWallTime(scheduler->clock()->now().addingTimeInterval(step));
    scheduler->advanceBy(3500);
    EXPECT_FALSE(manager->hasCacheExpiredForSiteWithID(id));
    EXPECT_FALSE(manager->hasCacheExpiredForSitesForApp());
    scheduler->advanceBy(1);
    EXPECT_TRUE(manager->hasCacheExpiredForSiteWithID(id));
    EXPECT_TRUE(manager->hasCacheExpiredForSitesForApp());
  }
}

TEST_F(SiteManagerTest, ForegroundCleanUpDropsSitesOlderThanFiveDaysButNotOneTheDeviceIsIn) {
  // Entering IN and OLD, then letting only OLD fall silent, leaves OLD outside and IN inside
  // before the dates are set.
  auto old = cached("OLD"), edge = cached("EDGE"), inside = cached("IN"), bare = cached("BARE");
  pass({beaconIn("IN")});
  pass({beaconIn("OLD")});
  pass({});
  for (int second = 0; second < 6; ++second) {
    scheduler->advanceBy(1);
    pass({beaconIn("IN")});  // OLD falls silent; IN is still heard
  }
  pass({beaconIn("IN")});  // OLD has been exited; IN is still inside
  const auto now = scheduler->clock()->now();
  // Five days is 5 × 86400 = 432000 s. OLD and IN are one second past it, EDGE is exactly at it
  // and is kept, and BARE has no date and is removed.
  old->setCachedAt(now.addingTimeInterval(-432001));
  inside->setCachedAt(now.addingTimeInterval(-432001));
  edge->setCachedAt(now.addingTimeInterval(-432000));
  bare->setCachedAt(std::nullopt);
  manager->updateLastRefreshedSiteCacheForApp();
  posted.clear();

  center->post(std::string(platform::app::kDidBecomeActiveNotification));
  // IN is kept while the device is inside: its exit needs it cached.
  EXPECT_EQ(idsOf(manager->allCachedSites()), "EDGE,IN");
  // Removals are posted in siteID order: BARE, then OLD.
  EXPECT_EQ(posted, (std::vector<std::string>{"KSSiteManagerNotificationDidRemoveCachedSite BARE",
                                              "KSSiteManagerNotificationDidRemoveCachedSite OLD"}));
  EXPECT_EQ(manager->existingSiteActivityMonitorForSiteID("OLD"), nullptr);
  EXPECT_NE(manager->existingSiteActivityMonitorForSiteID("IN"), nullptr);  // inside: kept
  // Because of the removal, the next activation with cacheAllForApp on finds the app-wide cache
  // expired and asks for all sites.
  EXPECT_FALSE(manager->lastCacheRefreshForAllSitesForApp());  // a removal clears the app-wide dates
  EXPECT_TRUE(sync->requests.empty());

  cacheAllForApp = true;
  center->post(std::string(platform::app::kDidBecomeActiveNotification));
  EXPECT_EQ(sync->requests, (std::vector<std::string>{"all"}));

  // Once exited, IN goes with the next clean-up, its record with it (and EDGE, older than five
  // days by now).
  posted.clear();
  // Six quiet passes exit IN. By now EDGE is past five days as well, so the next clean-up removes
  // both and IN's activity record.
  quietPasses(6);
  EXPECT_EQ(posted, (std::vector<std::string>{"KSSiteManagerNotificationDidExitSite IN"}));
  posted.clear();
  center->post(std::string(platform::app::kDidBecomeActiveNotification));
  EXPECT_EQ(idsOf(manager->allCachedSites()), "");
  EXPECT_EQ(posted, (std::vector<std::string>{"KSSiteManagerNotificationDidRemoveCachedSite EDGE",
                                              "KSSiteManagerNotificationDidRemoveCachedSite IN"}));
  EXPECT_EQ(manager->existingSiteActivityMonitorForSiteID("IN"), nullptr);
}

// The five days of a site this run cached run on uptime: a step of the wall clock either way
// neither drops a fresh site nor keeps an old one. A site whose date came from elsewhere is
// judged by its date, where one ahead of the clock is of unknown age and goes.
TEST_F(SiteManagerTest, TheFiveDaysOfACachedSiteRunOnUptime) {
  // Each row caches S, lets age seconds of uptime pass, steps the wall clock, and then triggers
  // the clean-up that runs on becoming active.
  constexpr double kDay = 86400;
  struct Row {
    const char* name;
    double age;   // uptime since the site was cached
    double step;  // the wall clock then set by
    bool kept;
  };
  const Row rows[] = {
      {"cached 10 s ago, the clock set 6 days forward", 10, 6 * kDay, true},
      {"cached 6 days ago, the clock set a year back", 6 * kDay, -365 * kDay, false},
      {"cached 6 days ago, the clock set an hour back", 6 * kDay, -3600, false},
      {"cached 4 days ago, the clock set 2 days forward", 4 * kDay, 2 * kDay, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cached("S");
    scheduler->advanceBy(row.age);
    scheduler->setWallTime(scheduler->clock()->now().addingTimeInterval(row.step));
    center->post(std::string(platform::app::kDidBecomeActiveNotification));
    EXPECT_EQ(manager->cachedSiteWithSiteID("S") != nullptr, row.kept);
    // The site is removed after each row so the next row caches S afresh.
    if (auto s = manager->cachedSiteWithSiteID("S")) manager->removeCachedSite(s);
  }
  // Dated elsewhere (the host set it): an hour ahead of the clock is of unknown age.
  auto ahead = cached("AHEAD");
  // A cachedAt set from outside an hour ahead of the clock has no known age, so the clean-up drops
  // it.
  ahead->setCachedAt(scheduler->clock()->now().addingTimeInterval(3600));
  center->post(std::string(platform::app::kDidBecomeActiveNotification));
  EXPECT_EQ(manager->cachedSiteWithSiteID("AHEAD"), nullptr);
}

TEST_F(SiteManagerTest, StopOfDiscoveryForgetsEverythingBeforeTellingSubscribers) {
  cached("S1");
  pass({beaconIn("S1")});
  manager->updateLastRefreshedSiteCacheForApp();
  drained();
  // The probe reads the manager's state inside the callback, proving that sites, records and the
  // app-wide date were cleared before any subscriber was told.
  struct Probe : KSSiteManagerInternalDelegate {
    void siteManagerDidRemoveAllActivityMonitors() override {
      sitesLeft = manager->allCachedSites().size();
      recordLeft = manager->existingSiteActivityMonitorForSiteID("S1") != nullptr;
      dateLeft = manager->lastCacheRefreshForAllSitesForApp().has_value();
    }
    std::shared_ptr<KSSiteManagerInternal> manager;
    std::size_t sitesLeft = 99;
    bool recordLeft = true, dateLeft = true;
  };
  auto probe = std::make_shared<Probe>();
  probe->manager = manager;
  manager->addDelegate(probe);
  manager->beaconManagerInternalDidStopDiscoveringBeacons(nullptr);
  EXPECT_EQ(drained(), (std::vector<std::string>{"removeAll"}));
  EXPECT_EQ(probe->sitesLeft, 0u);
  EXPECT_FALSE(probe->recordLeft);
  EXPECT_FALSE(probe->dateLeft);
  // The probe holds the manager and the manager holds the probe as a delegate; resetting breaks
  // that cycle.
  probe->manager.reset();
}

TEST_F(SiteManagerTest, NearbySitesPutInsideSitesInFront) {
  auto at = [](const std::string& id, double latitude) {
    auto s = site(id);
    s->setAddress(KSAddress::addressWithLatitude(platform::Value(latitude), platform::Value(0.0)));
    return s;
  };
  // With the device at 0,0, NEAR at 0.01° and FAR at 0.02° of latitude are within the distance
  // filter; AWAY, IN1 and IN2 at 3° to 5° are not.
  for (auto s : {at("FAR", 0.02), at("NEAR", 0.01), at("AWAY", 5.0), at("IN1", 3.0), at("IN2", 4.0)}) {
    manager->cacheSite(s, true, false);
  }
  cached("UNSYNCED", KSSyncStatusNotSynced);
  location = platform::location::Location{0.0, 0.0};
  pass({beaconIn("IN1"), beaconIn("UNSYNCED")});
  pass({beaconIn("IN2"), beaconIn("IN1"), beaconIn("UNSYNCED")});

  // IN1 and IN2 are listed ahead of the distance matches because the device is inside them.
  // UNSYNCED is inside too but is not listed.
  EXPECT_EQ(idsOf(manager->nearbySitesUsingDistanceFilter(3218.69)), "IN2,IN1,NEAR,FAR");
  location.reset();
  // Without a location only the sites the device is inside remain.
  EXPECT_EQ(idsOf(manager->nearbySitesUsingDistanceFilter(3218.69)), "IN2,IN1");
}

TEST_F(SiteManagerTest, StateRequestAnswersOnTheMainQueue) {
  auto s = cached("S1");
  // The answer is queued on the scheduler, so it shows up only after draining: 0 before the site
  // is entered, 1 after.
  manager->requestStateForSite(s);
  EXPECT_EQ(drained(), (std::vector<std::string>{"state 0 S1"}));
  pass({beaconIn("S1")});
  drained();
  manager->requestStateForSite(s);
  EXPECT_EQ(drained(), (std::vector<std::string>{"state 1 S1"}));
  manager->removeDelegate(subscriber.get());
  // A removed delegate gets no answer.
  manager->requestStateForSite(s);
  EXPECT_TRUE(drained().empty());
}

}  // namespace
}  // namespace velmora::kestrine
