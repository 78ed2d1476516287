/*
 * Checks that a micro-location manager turns ranged beacon passes into site enters, exits, ranging
 * calls, state answers and snapshot pairs. It is wired to a site manager and a visit tracker that
 * share one virtual scheduler and one notification center. Each test feeds passes into the site
 * manager and drains all scheduled work. It then compares the delegate calls collected by
 * Recorder, and the notifications the fixture's observers saw on the center, with expected
 * strings. Each pass moves the virtual clock one second, so exits that follow silence depend on
 * how many passes and extra seconds go by.
 */
#include "beacons/microlocation/KSMicroLocationManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "beacons/microlocation/KSSiteManagerInternal.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSSite.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {
namespace {

using platform::Date;

// A null site reads "none", and a site without an id reads as the empty string, which is also the
// key of the group for beacons with no site.
std::string idOf(const std::shared_ptr<KSSite>& s) { return s ? s->siteID().value_or("") : "none"; }

// Describes a snapshot as "S1[b1:2,b2:1]" per listed site (beacon id : proximity).
std::string describe(const std::shared_ptr<KSMicroLocation>& m) {
  std::string out;
  // A snapshot without a site list loops zero times and ends up as "-".
  for (const auto& s : m->sites().value_or(KSMicroLocation::Sites{})) {
    out += idOf(s) + "[";
    const auto& groups = m->beaconsForSiteID();
    // The group map is optional and at() throws on a missing key, so both are checked; a listed
    // site with no group prints as "S1[]".
    if (groups && groups->contains(idOf(s))) {
      std::string inner;
      for (const auto& b : groups->at(idOf(s))) {
        // Beacons are joined with commas in group order, with "?" for a missing id; a site S1
        // holding b1 at proximity 2 and b2 at 3 gives "S1[b1:2,b2:3]".
        inner += (inner.empty() ? "" : ",") + b->beaconID().value_or("?") + ":" + std::to_string(b->proximity());
      }
      out += inner;
    }
    out += "]";
  }
  // "-" keeps a snapshot with no sites visible inside a "snapshots" line, as in "snapshots -
  // S1[b1:2]".
  return out.empty() ? "-" : out;
}

// Each override appends one line to log, in the order the manager calls it, so tests can compare
// whole call sequences. A snapshot call carrying two snapshots, previous then current, reads like
// "snapshots S1[b1:2] S1[b1:1]".
struct Recorder : KSMicroLocationManagerDelegate {
  void microLocationManagerDidUpdateNearbySites(KSMicroLocationManager*, Sites s) override {
    log.push_back("nearby " + std::to_string(s.size()));
  }
  void microLocationManagerDidStartMonitoringForSite(KSMicroLocationManager*, std::shared_ptr<KSSite> s) override {
    log.push_back("start " + idOf(s));
  }
  void microLocationManagerDidDetermineStateForSite(KSMicroLocationManager*, std::uint64_t state,
                                                    std::shared_ptr<KSSite> s) override {
    log.push_back("state " + std::to_string(state) + " " + idOf(s));
  }
  void microLocationManagerDidEnterSite(KSMicroLocationManager*, std::shared_ptr<KSSite> s) override {
    log.push_back("enter " + idOf(s));
  }
  void microLocationManagerDidExitSite(KSMicroLocationManager*, std::shared_ptr<KSSite> s) override {
    log.push_back("exit " + idOf(s));
  }
  void microLocationManagerDidRangeBeaconsInSite(KSMicroLocationManager*, Beacons b, std::shared_ptr<KSSite> s) override {
    log.push_back("range " + std::to_string(b.size()) + " " + idOf(s));
  }
  void microLocationManagerDidUpdateMicroLocations(KSMicroLocationManager*, MicroLocations m) override {
    std::string line = "snapshots";
    for (const auto& one : m) line += " " + describe(one);
    log.push_back(line);
  }
  void microLocationManagerDidBeginVisitForBeaconsWithSerialNumbers(KSMicroLocationManager*, SerialNumbers s) override {
    log.push_back("begin " + std::to_string(s.size()));
  }
  std::vector<std::string> log;
};

// Each call makes a new object. Tests pass fresh instances with a cached id, such as
// isMonitoringSite(site("S2")), so the manager's answers depend on the site id, not on the
// pointer.
std::shared_ptr<KSSite> site(const std::string& id) {
  auto s = std::make_shared<KSSite>();
  s->setSiteID(id);
  s->setName("name of " + id);
  s->setSyncStatus(KSSyncStatusSynced);
  return s;
}

class MicroLocationManagerTest : public ::testing::Test {
 protected:
  // S1 and S2 go into the site cache before the manager exists. The closing runUntilIdle runs
  // start-up work so it never shows up in a test's first drained() or in posted.
  MicroLocationManagerTest() {
    KSSiteManagerInternal::Ports sitePorts;
    sitePorts.scheduler = scheduler;
    sitePorts.center = center;
    siteManager = KSSiteManagerInternal::create(sitePorts);
    siteManager->cacheSite(site("S1"), true, false);
    siteManager->cacheSite(site("S2"), true, false);
    KSVisitTracker::Ports visitPorts;
    visitPorts.scheduler = scheduler;
    visitTracker = KSVisitTracker::create(visitPorts);
    makeManager();
    for (auto name : {KSMicroLocationManagerDidEnterSite, KSMicroLocationManagerDidExitSite,
                      KSMicroLocationManagerDidUpdateNearbySites}) {
      // Each entry in posted is the notification name, followed by the site id when userInfo
      // carries a site item.
      tokens.push_back(center->addObserver(std::string(name), nullptr, nullptr, [this](const auto& n) {
        std::string line = n.name;
        if (auto it = n.userInfo.find(KSMicroLocationManagerNotificationSiteItem); it != n.userInfo.end()) {
          line += " " + idOf(std::dynamic_pointer_cast<KSSite>(*it->second.object()));
        }
        posted.push_back(line);
      }));
    }
    scheduler->runUntilIdle();
  }
  // The observers capture this, so they are removed before the fixture goes away.
  ~MicroLocationManagerTest() override {
    for (auto& t : tokens) center->removeObserver(t);
  }
  // The delegate is set right after creation, so every call from the first pass onward reaches
  // recorder.
  void makeManager() {
    KSMicroLocationManager::Ports ports;
    ports.scheduler = scheduler;
    ports.center = center;
    ports.siteManager = siteManager;
    ports.visitTracker = visitTracker;
    manager = KSMicroLocationManager::create(ports);
    manager->setDelegate(recorder);
  }

  // Each id maps to one shared object across passes. The site id is set only when the object is
  // created, so a later call with another site id keeps the first one.
  std::shared_ptr<KSBeacon> beacon(const std::string& id, const std::optional<std::string>& siteID) {
    auto& b = beacons[id];
    if (!b) {
      b = std::make_shared<KSBeacon>();
      b->setBeaconID(id);
      b->setSiteID(siteID);
      b->setSyncStatus(KSSyncStatusSynced);
    }
    return b;
  }
  // One hub pass: beacons at (id, site, proximity, accuracy); drained; a second goes by.
  void pass(const std::vector<std::tuple<std::string, std::optional<std::string>, std::uint64_t, double>>& seen) {
    KSSiteManagerInternal::Beacons list;
    for (const auto& [id, siteID, proximity, accuracy] : seen) {
      auto b = beacon(id, siteID);
      b->setProximity(proximity);
      b->setAccuracy(accuracy);
      list.push_back(b);
    }
    // The beacon-manager argument is null; only the list matters to the site manager here.
    siteManager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, list);
    scheduler->runUntilIdle();
    // Each pass ends one virtual second later. That is how the exit tests count silence, e.g.
    // seven passes without T0's beacon.
    scheduler->advanceBy(1.0);
  }
  // Pending work runs first, so delegate calls queued by earlier steps are included; the log is
  // then cleared for the next check.
  std::vector<std::string> drained() {
    scheduler->runUntilIdle();
    return std::exchange(recorder->log, {});
  }

  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(Date::fromUnixSeconds(1'800'000'000));
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  std::shared_ptr<KSSiteManagerInternal> siteManager;
  std::shared_ptr<KSVisitTracker> visitTracker;
  std::shared_ptr<KSMicroLocationManager> manager;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::map<std::string, std::shared_ptr<KSBeacon>> beacons;
  std::vector<platform::NotificationCenter::ObserverToken> tokens;
  std::vector<std::string> posted;
};

// The enter arrives before the pass's beacons are ranged. Its snapshot pair therefore has no sites
// ("-"), and a second pair follows with S1's group.
TEST_F(MicroLocationManagerTest, AnEnterSnapshotsBeforeThePassBeaconsAndAgainWithThem) {
  manager->startUpdatingMicroLocation();
  manager->startRangingBeaconsInSite(site("S1"));
  // Discards the "start S1" that ranging reports, so only the pass's calls are compared.
  drained();
  pass({{"b1", "S1", 2, 1.0}});
  EXPECT_EQ(drained(), (std::vector<std::string>{"enter S1", "snapshots -", "range 1 S1", "snapshots - S1[b1:2]"}));
  EXPECT_EQ(posted, (std::vector<std::string>{"KSMicroLocationManagerDidEnterSite S1"}));
  EXPECT_EQ(describe(manager->microLocation()), "S1[b1:2]");
}

// A host may hold its delegate through the protocol type: it hears what its class overrides.
TEST_F(MicroLocationManagerTest, ADelegateSetThroughItsProtocolTypeHearsTheSameCalls) {
  std::shared_ptr<KSMicroLocationManagerDelegate> asProtocol = recorder;
  manager->setDelegate(asProtocol);
  manager->startUpdatingMicroLocation();
  manager->startRangingBeaconsInSite(site("S1"));
  drained();
  pass({{"b1", "S1", 2, 1.0}});
  // The state answer after the pass is 1, which the other tests also report for a site that has
  // been entered.
  manager->requestStateForSite(site("S1"));
  EXPECT_EQ(drained(),
            (std::vector<std::string>{"enter S1", "snapshots -", "range 1 S1", "snapshots - S1[b1:2]", "state 1 S1"}));
}

TEST_F(MicroLocationManagerTest, OnlyProximityChangesSendSnapshots) {
  manager->setUpdateMicroLocationOnlyOnProximityChanges(true);
  manager->startUpdatingMicroLocation();
  pass({{"b1", "S1", 2, 1.0}, {"b2", "S1", 3, 5.0}});
  EXPECT_EQ(drained(), (std::vector<std::string>{"enter S1", "snapshots -", "snapshots - S1[b1:2,b2:3]"}));

  // Only accuracy changes here, and with the option on this pass sends no snapshot.
  pass({{"b1", "S1", 2, 1.7}, {"b2", "S1", 3, 6.0}});  // accuracy only
  EXPECT_EQ(drained(), std::vector<std::string>{});
  pass({{"b1", "S1", 1, 0.4}, {"b2", "S1", 3, 6.0}});  // near to immediate
  EXPECT_EQ(drained(), (std::vector<std::string>{"snapshots S1[b1:2,b2:3] S1[b1:1,b2:3]"}));
  // A beacon with no site goes under the "" key, which never counts as a change. S1 goes unheard,
  // yet its group is unchanged, so nothing is sent.
  pass({{"x", std::nullopt, 2, 1.0}});  // S1 unheard: its record keeps its beacons; "" never counts
  EXPECT_EQ(drained(), std::vector<std::string>{});
  pass({{"b1", "S1", 1, 0.4}});  // b2 gone from S1's group
  EXPECT_EQ(drained(), (std::vector<std::string>{"snapshots S1[b1:1,b2:3] S1[b1:1]"}));

  // A restart drops the snapshot: the next one goes out alone, whatever the option.
  manager->stopUpdatingMicroLocation();
  // Stopping clears the snapshot, so the next pass has no previous one to pair with.
  EXPECT_EQ(manager->microLocation(), nullptr);
  manager->startUpdatingMicroLocation();
  pass({{"b1", "S1", 1, 0.4}});
  EXPECT_EQ(drained(), (std::vector<std::string>{"snapshots S1[b1:1]"}));
}

TEST_F(MicroLocationManagerTest, ASiteKeepsItsLastBeaconsUntilItIsExited) {
  manager->setUpdateMicroLocationOnlyOnProximityChanges(true);
  manager->startUpdatingMicroLocation();
  pass({{"b1", "S1", 2, 1.0}, {"u", std::nullopt, 2, 1.0}});
  // Beacons without a site are grouped under the empty string while they are heard.
  EXPECT_TRUE(manager->microLocation()->beaconsForSiteID()->contains(""));
  // Beacons without a site leave the snapshot at the first pass with groups but none of them.
  pass({{"b2", "S2", 3, 4.0}});
  EXPECT_EQ(describe(manager->microLocation()), "S1[b1:2]S2[b2:3]");
  EXPECT_FALSE(manager->microLocation()->beaconsForSiteID()->contains(""));
  drained();
  // S1's beacon is no longer heard: its record keeps the last group until the exit.
  pass({{"b2", "S2", 3, 4.0}});
  pass({});
  EXPECT_EQ(drained(), std::vector<std::string>{});
  EXPECT_EQ(describe(manager->microLocation()), "S1[b1:2]S2[b2:3]");
  // Two silent passes plus 3.5 extra seconds are enough for the next pass to exit S1. The exit's
  // snapshot pair then drops S1's group.
  scheduler->advanceBy(3.5);
  pass({{"b2", "S2", 3, 4.0}});
  EXPECT_EQ(drained(), (std::vector<std::string>{"exit S1", "snapshots S1[b1:2]S2[b2:3] S2[b2:3]"}));
  EXPECT_EQ(posted.back(), "KSMicroLocationManagerDidExitSite S1");
}

TEST_F(MicroLocationManagerTest, SilentEntersAndStateRequests) {
  // Neither monitored nor updating: the record changes without a word.
  pass({{"b1", "S1", 2, 1.0}});
  EXPECT_EQ(drained(), std::vector<std::string>{});
  EXPECT_TRUE(posted.empty());
  manager->requestStateForSite(site("S1"));
  // An unknown id answers state 0, and a null site gives no call at all.
  manager->requestStateForSite(site("never seen"));
  manager->requestStateForSite(nullptr);
  EXPECT_EQ(drained(), (std::vector<std::string>{"state 1 S1", "state 0 never seen"}));
}

TEST_F(MicroLocationManagerTest, MonitoringStartsOnceAndStoppingAllSkipsUncachedSites) {
  manager->startMonitoringSite(site("S1"));
  // Asking twice for S1 still reports a single start.
  manager->startMonitoringSite(site("S1"));
  manager->startMonitoringSite(site("U"));  // not cached
  manager->startMonitoringSite(nullptr);
  auto log = drained();
  EXPECT_EQ(std::count(log.begin(), log.end(), "start S1"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "start U"), 1);
  // U is reported as started but not listed here, so monitoredSites lists only S1.
  ASSERT_EQ(manager->monitoredSites().size(), 1u);
  EXPECT_EQ(idOf(manager->monitoredSites()[0]), "S1");

  // startRangingBeaconsInSite monitors the site as well, as isMonitoringSite shows right after.
  manager->startRangingBeaconsInSite(site("S2"));  // ranging starts monitoring
  EXPECT_TRUE(manager->isMonitoringSite(site("S2")));
  EXPECT_EQ(manager->rangedSites().size(), 1u);
  manager->stopMonitoringAllSites();
  EXPECT_FALSE(manager->isMonitoringSite(site("S1")));
  // Stopping all monitoring also stops ranging for S2.
  EXPECT_FALSE(manager->siteActivityMonitorForSiteID("S2")->isRangingBeacons());
  EXPECT_TRUE(manager->isMonitoringSite(site("U")));  // kept: not in the site manager's cache
}

TEST_F(MicroLocationManagerTest, MonitoredSiteEntersFromTheStateAnswer) {
  manager->startMonitoringSite(site("S1"));
  drained();
  pass({{"b1", "S1", 2, 1.0}});
  EXPECT_EQ(drained(), (std::vector<std::string>{"enter S1"}));
  manager->stopMonitoringSite(site("S1"));
  // The site manager already knows S1 is inside. Restarting therefore reports a start only, and
  // the record stays inside.
  manager->startMonitoringSite(site("S1"));  // the site manager answers inside: no second enter
  EXPECT_EQ(drained(), (std::vector<std::string>{"start S1"}));
  EXPECT_EQ(manager->siteActivityMonitorsWithSiteState(KSSiteStateInside).size(), 1u);
}

TEST_F(MicroLocationManagerTest, NearbySitesAreAnnouncedOnlyWhenTheyChange) {
  // With no location the nearby set stays empty, so a new filter announces nothing.
  manager->setDistanceFilter(100.0);  // no location: no nearby sites, as before
  EXPECT_EQ(drained(), std::vector<std::string>{});
  EXPECT_TRUE(posted.empty());
  pass({{"b1", "S1", 2, 1.0}});  // inside S1: it is now nearby
  drained();
  // The nearby check runs explicitly here; the pass alone did not report "nearby 1".
  manager->fireDidUpdateNearbySitesIfNeeded();
  EXPECT_EQ(drained(), (std::vector<std::string>{"nearby 1"}));
  EXPECT_EQ(posted, (std::vector<std::string>{"KSMicroLocationManagerDidUpdateNearbySites"}));
  // The same nearby set under another filter sends no call and posts nothing.
  manager->setDistanceFilter(200.0);
  EXPECT_EQ(drained(), std::vector<std::string>{});
}

TEST_F(MicroLocationManagerTest, StopOfDiscoveryForgetsRecordsAndSnapshot) {
  manager->startUpdatingMicroLocation();
  manager->startMonitoringSite(site("S1"));
  pass({{"b1", "S1", 2, 1.0}});
  ASSERT_NE(manager->microLocation(), nullptr);
  // Ending discovery clears the snapshot and monitoring, and resets S1's record to unknown.
  siteManager->beaconManagerInternalDidStopDiscoveringBeacons(nullptr);
  scheduler->runUntilIdle();
  EXPECT_EQ(manager->microLocation(), nullptr);
  EXPECT_FALSE(manager->isMonitoringSite(site("S1")));
  EXPECT_EQ(manager->siteActivityMonitorForSiteID("S1")->siteState(), KSSiteStateUnknown);
}

TEST_F(MicroLocationManagerTest, VisitsAreForwardedAndTeardownUnsubscribes) {
  auto b = std::make_shared<KSBeacon>();
  b->setSerialNumber("SN-1");
  b->setProximity(2);
  // A ranged beacon with a serial number, given to the tracker's analytics entry point, reaches
  // the manager's delegate as a visit begin.
  visitTracker->beaconManagerInternalDidRangeKestrineBeaconsForAnalytics(nullptr, {b});
  EXPECT_EQ(drained(), (std::vector<std::string>{"begin 1"}));

  const auto sites = siteManager->delegateCount();
  const auto visits = visitTracker->delegateCount();
  // Destroying the manager removes one delegate from each source; later passes reach no one.
  manager.reset();
  EXPECT_EQ(siteManager->delegateCount(), sites - 1);
  EXPECT_EQ(visitTracker->delegateCount(), visits - 1);
  pass({{"b1", "S1", 2, 1.0}});
  EXPECT_EQ(drained(), std::vector<std::string>{});
}

// A unit that runs for weeks drives past many sites: the site cache lets each go some time
// after it was left, and this manager's records follow it. The records of the sites still
// cached, or monitored by the host, are kept; a site back in the cache is entered anew.
TEST_F(MicroLocationManagerTest, RecordsFollowTheSiteCacheNotEverySiteEverRanged) {
  manager->startUpdatingMicroLocation();
  manager->startMonitoringSite(site("U"));  // the host's, never cached: kept
  // Counts the manager's records by summing the three site states.
  const auto records = [&] {
    std::size_t n = 0;
    for (auto state : {KSSiteStateUnknown, KSSiteStateInside, KSSiteStateOutside}) {
      n += manager->siteActivityMonitorsWithSiteState(state).size();
    }
    return n;
  };
  for (int i = 0; i < 40; ++i) {
    const std::string id = "T" + std::to_string(i);
    siteManager->cacheSite(site(id), true, false);
    pass({{"b" + id, id, 2, 1.0}, {"b1", "S1", 2, 1.0}});
    // Seven silent seconds take the site out, and the ASSERT below checks that it is outside.
    for (int second = 0; second < 7; ++second) pass({{"b1", "S1", 2, 1.0}});  // left after its silence
    ASSERT_EQ(manager->siteActivityMonitorForSiteID(id)->siteState(), KSSiteStateOutside) << id;
    siteManager->removeCachedSite(site(id));
    pass({{"b1", "S1", 2, 1.0}});
    // The bound allows "", S1, U and the site just left, so records do not grow with the number of
    // sites ever ranged.
    EXPECT_LE(records(), 4u) << "after " << id;  // "", S1, U, and the site just left
  }
  EXPECT_EQ(manager->siteActivityMonitorForSiteID("S1")->siteState(), KSSiteStateInside);
  EXPECT_TRUE(manager->isMonitoringSite(site("U")));

  drained();
  // A site cached again is entered again, and its beacons show in the snapshot with S1's.
  siteManager->cacheSite(site("T0"), true, false);
  pass({{"bT0", "T0", 2, 1.0}, {"b1", "S1", 2, 1.0}});
  EXPECT_EQ(describe(manager->microLocation()), "S1[b1:2]T0[bT0:2]");
}

}  // namespace
}  // namespace velmora::kestrine
