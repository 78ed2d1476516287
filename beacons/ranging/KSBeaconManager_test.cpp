/*
 * Tests the beacon manager facade end to end in a simulated world. FacadeWorld builds an instance
 * provider, an internal hub and the facade over fake site-manager and region-cache collaborators.
 * Tests then drive ranging passes, site callbacks and discovery through the hub and read what a
 * Recorder delegate logged. Delegate callbacks arrive as queued blocks, so each step runs the
 * simulated scheduler until idle before the log is checked. The last two tests cover the
 * platform-region helpers: keep-alive matching of a platform beacon against a region, and
 * conversion of a region to a platform region.
 */
#include "beacons/ranging/KSBeaconManager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSEddystone.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSBeaconRegionCaching.h"
#include "beacons/ranging/KSPlatformRegionAdditions.h"
#include "testing/BeaconFixtures.h"
#include "testing/CentralTestSupport.h"
#include "platform/sim/SimTrace.h"

namespace velmora::kestrine {
namespace {

using Beacons = std::vector<std::shared_ptr<KSBeacon>>;

// Stands in for the site manager. It holds subscribers weakly so it never keeps the facade alive,
// records each site whose state was requested, and counts unsubscriptions for the destruction
// test.
class FakeSiteManager : public KSSiteManagerSubscription {
 public:
  void addDelegate(std::shared_ptr<KSSiteManagerInternalDelegate> d) override { delegates.push_back(d); }
  void removeDelegate(const KSSiteManagerInternalDelegate* d) override {
    // Expired entries are dropped along the way, so one call can remove more than one entry;
    // removals counts calls, not entries.
    std::erase_if(delegates, [&](const auto& w) { return w.expired() || w.lock().get() == d; });
    ++removals;
  }
  void requestStateForSite(std::shared_ptr<KSSite> site) override { asked.push_back(site); }
  // Lets a test play site-manager callbacks into every subscriber still alive.
  template <class F>
  void each(F f) {
    for (auto& w : delegates) {
      // Subscribers already destroyed fail the lock and are skipped silently.
      if (auto d = w.lock()) f(*d);
    }
  }
  std::vector<std::weak_ptr<KSSiteManagerInternalDelegate>> delegates;
  std::vector<std::shared_ptr<KSSite>> asked;
  int removals = 0;
};

// Keeps a plain list of regions and logs each cache or remove call with its multicast flag, "told"
// when set and "quiet" when not, so tests can check both the calls made and the flag passed.
class FakeRegionCache : public KSBeaconRegionCaching {
 public:
  void cacheBeaconRegion(std::shared_ptr<KSBeaconRegion> r, bool multicast) override {
    regions.push_back(r);
    calls.push_back(std::string("cache ") + (multicast ? "told" : "quiet"));
  }
  void removeCachedBeaconRegion(std::shared_ptr<KSBeaconRegion> r, bool multicast) override {
    // Removes by shared_ptr identity, so a different object with the same fields stays in the
    // list.
    std::erase(regions, r);
    calls.push_back(std::string("remove ") + (multicast ? "told" : "quiet"));
  }
  // Returns the list itself, so a test that pushes straight into regions changes what the facade
  // reads next.
  std::vector<std::shared_ptr<KSBeaconRegion>> allCachedBeaconRegions() override { return regions; }
  std::vector<std::shared_ptr<KSBeaconRegion>> regions;
  std::vector<std::string> calls;
};

// Records every callback as a line; the beacons by their names in the fixture.
class Recorder : public KSBeaconManagerDelegate {
 public:
  // names_ is not owned; the map must outlive the recorder, which FacadeWorld ensures by declaring
  // names before recorder.
  explicit Recorder(std::map<const KSBeacon*, std::string>* names) : names_(names) {}
  void beaconManagerDidEnterBeacons(KSBeaconManager&, Beacons b) override { log.push_back("enter " + text(b)); }
  void beaconManagerDidExitBeacons(KSBeaconManager&, Beacons b) override { log.push_back("exit " + text(b)); }
  void beaconManagerDidRangeBeacons(KSBeaconManager&, Beacons b) override { log.push_back("range " + text(b)); }
  void beaconManagerDidRangeIBeacons(KSBeaconManager&, Beacons b) override { log.push_back("ibeacons " + text(b)); }
  void beaconManagerDidRangeKestrineBeacons(KSBeaconManager&, Beacons b) override {
    log.push_back("site beacons " + text(b));
  }
  void beaconManagerDidDetermineStateForBeacon(KSBeaconManager&, unsigned long state,
                                               std::shared_ptr<KSBeacon> b) override {
    log.push_back("state " + std::to_string(state) + " " + text({b}));
  }
  void beaconManagerDidEnterSite(KSBeaconManager&, std::shared_ptr<KSSite> s) override {
    log.push_back("enter site " + s->siteID().value_or(""));
  }
  void beaconManagerDidExitSite(KSBeaconManager&, std::shared_ptr<KSSite> s) override {
    log.push_back("exit site " + s->siteID().value_or(""));
  }
  void beaconManagerDidDetermineStateForSite(KSBeaconManager&, unsigned long state, std::shared_ptr<KSSite> s) override {
    log.push_back("site state " + std::to_string(state) + " " + s->siteID().value_or(""));
  }
  void beaconManagerDidDiscoverEddystoneURL(KSBeaconManager&, std::string url) override { log.push_back("url " + url); }

  std::string text(const Beacons& beacons) const {
    std::string out = "[";
    // Entries after the opening bracket get a separating space; a beacon missing from the map
    // prints "?", so a copy of A that is a different object prints "[?]".
    for (const auto& b : beacons) out += (out.size() > 1 ? " " : "") + (names_->count(b.get()) ? names_->at(b.get()) : "?");
    return out + "]";
  }
  std::vector<std::string> log;

 private:
  std::map<const KSBeacon*, std::string>* names_;
};

// Overrides only the ranging callback, to show the facade still tracks passes for a delegate that
// hears nothing else.
class RangeOnly : public KSBeaconManagerDelegate {
 public:
  void beaconManagerDidRangeBeacons(KSBeaconManager&, Beacons b) override { passes.push_back(b); }
  std::vector<Beacons> passes;
};

// Construction order matters: the configurator maker is installed before the hub is created, and
// the facade is built last from the hub, the two fakes and the main queue. The final runUntilIdle
// drains setup blocks so each test starts with an empty log.
struct FacadeWorld {
  FacadeWorld() {
    world.location->setAuthorizationStatus(platform::location::AuthorizationStatus::AuthorizedAlways);
    provider = KSInstanceProvider::create(world.bundle());
    auto configurator = KSConfigurator::create(provider, {});
    // The maker returns the one configurator created above, so every lookup by the singleton name
    // yields that same instance.
    provider->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                           [configurator](KSInstanceProvider&) { return configurator; });
    // The hub gets the fake session as the third part of its dependencies; the first two are left
    // null.
    hub = KSBeaconManagerInternal::create(provider, {nullptr, nullptr, session});
    manager = KSBeaconManager::initWithDelegate(
        {hub, sites, regions, world.scheduler->mainQueue()}, recorder, nullptr);
    world.runUntilIdle();
  }
  // A cached iBeacon named in the log.
  std::shared_ptr<KSBeacon> beacon(const std::string& name) {
    auto b = testsupport::beaconWithAdTypes({KSAdDataTypeAppleIBeaconKey});
    // The address suffix is the count of names so far, so A, B and C in one world get 0, 1 and 2
    // and thus distinct addresses.
    b->setBluetoothAddress("00:00:00:00:00:0" + std::to_string(names.size()));
    // The beacon is cached in the hub without the multicast flag before it is named.
    hub->cacheBeacon(b, false);
    names[b.get()] = name;
    return b;
  }
  // One ranging pass through the hub's lists.
  void pass(const Beacons& beacons) {
    // Feeds the pass in as if the hub's own ranger had reported it; running until idle delivers
    // the facade's queued callbacks.
    hub->beaconRangerDidRangeBeacons(*hub->beaconRanger(), beacons);
    world.runUntilIdle();
  }
  // Returns the log and clears it, so each check sees only the callbacks since the last take.
  std::vector<std::string> takeLog() { return std::exchange(recorder->log, {}); }

  velmora::testing::SimWorld world;
  std::shared_ptr<KSInstanceProvider> provider;
  std::shared_ptr<testsupport::FakeSession> session = std::make_shared<testsupport::FakeSession>();
  std::shared_ptr<KSBeaconManagerInternal> hub;
  std::shared_ptr<FakeSiteManager> sites = std::make_shared<FakeSiteManager>();
  std::shared_ptr<FakeRegionCache> regions = std::make_shared<FakeRegionCache>();
  std::map<const KSBeacon*, std::string> names;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(&names);
  std::shared_ptr<KSBeaconManager> manager;
};

// Each pass logs ibeacons, exit, enter, range in that order. After {A B}, the pass {C B} exits the
// previous minus the current, {A}, and enters the current minus the previous, {C}, while range
// lists the current pass in its own order.
TEST(FacadePasses, EnterAndExitBySetDifferenceInPassOrder) {
  FacadeWorld w;
  auto a = w.beacon("A"), b = w.beacon("B"), c = w.beacon("C");
  w.pass({a, b});
  EXPECT_EQ(w.takeLog(), (std::vector<std::string>{"ibeacons [A B]", "exit []", "enter [A B]", "range [A B]"}));
  w.pass({c, b});
  EXPECT_EQ(w.takeLog(), (std::vector<std::string>{"ibeacons [C B]", "exit [A]", "enter [C]", "range [C B]"}));
  w.pass({a, c, b});
  EXPECT_EQ(w.takeLog(), (std::vector<std::string>{"ibeacons [A C B]", "exit []", "enter [A]", "range [A C B]"}));
  // Exits in the previous pass's order.
  w.pass({});
  EXPECT_EQ(w.takeLog(), (std::vector<std::string>{"ibeacons []", "exit [A C B]", "enter []", "range []"}));
  // An empty pass leaves the facade's last-ranged set empty.
  EXPECT_TRUE(w.manager->lastRangedBeacons().empty());
}

// lastRangedBeacons follows the passes whatever the delegate implements, including when there is
// no delegate.
TEST(FacadePasses, ARangeOnlyDelegateStillHasThePassesTracked) {
  FacadeWorld w;
  auto rangeOnly = std::make_shared<RangeOnly>();
  w.manager->setDelegate(rangeOnly);
  auto a = w.beacon("A");
  w.pass({a});
  ASSERT_EQ(rangeOnly->passes.size(), 1u);
  EXPECT_EQ(w.manager->lastRangedBeacons(), (Beacons{a}));
  // With no delegate at all the set still follows the passes.
  w.manager->setDelegate(std::shared_ptr<KSBeaconManagerDelegate>());
  w.pass({});
  EXPECT_TRUE(w.manager->lastRangedBeacons().empty());
}

// Checks that the facade holds its delegate weakly and that a delegate released before its queued
// blocks run hears nothing.
TEST(FacadePasses, ADelegateGoneBeforeItsBlockRunsGetsNothing) {
  FacadeWorld w;
  auto a = w.beacon("A");
  // A copy of the names, so the late recorder's map is independent of the world's.
  auto names = w.names;
  auto late = std::make_shared<Recorder>(&names);
  w.manager->setDelegate(late);
  w.hub->beaconRangerDidRangeBeacons(*w.hub->beaconRanger(), {a});
  w.hub->workQueue()->async([&] { late.reset(); });  // after the facade queued its blocks
  // Taken while late is still alive; the reset only runs once the queue drains.
  std::weak_ptr<Recorder> watch = late;
  w.world.runUntilIdle();
  // Expiry after draining shows the queued blocks held no strong reference to the delegate.
  EXPECT_TRUE(watch.expired());
  // The fixture's recorder was replaced before the pass, so it also hears nothing.
  EXPECT_TRUE(w.recorder->log.empty());
}

// A host may hold its delegate through the protocol type: the delegate's class decides what
// it hears, whichever pointer type set it.
TEST(FacadeDelegate, ADelegateSetThroughItsProtocolTypeHearsWhatTheConcreteOneHears) {
  std::vector<std::vector<std::string>> logs;
  // Runs the same script twice, once setting the concrete pointer and once the protocol pointer,
  // then compares the two logs.
  for (const bool throughProtocol : {false, true}) {
    FacadeWorld w;
    auto own = std::make_shared<Recorder>(&w.names);
    if (throughProtocol) {
      std::shared_ptr<KSBeaconManagerDelegate> asProtocol = own;
      w.manager->setDelegate(asProtocol);
    } else {
      w.manager->setDelegate(own);
    }
    auto site = std::make_shared<KSSite>();
    site->setSiteID("s1");
    auto a = w.beacon("A");
    w.pass({a});
    // A was in the last pass, so its state comes back as 1.
    w.manager->requestStateForBeacon(a);
    // Plays a site entry into every subscriber, which includes the facade.
    w.sites->each([&](KSSiteManagerInternalDelegate& d) { d.siteManagerInternalDidEnterSite(site); });
    w.world.runUntilIdle();
    logs.push_back(own->log);
    EXPECT_TRUE(w.recorder->log.empty());
  }
  EXPECT_EQ(logs[0], (std::vector<std::string>{"ibeacons [A]", "exit []", "enter [A]", "range [A]", "state 1 [A]",
                                               "enter site s1"}));
  EXPECT_EQ(logs[1], logs[0]);
}

// Before any pass A gets state 2. After the pass {A}, a copy of A with the same cache identifier
// gets 1 but prints "[?]" because it is a different object; B, cached but not ranged, and U, never
// cached, both get 2.
TEST(FacadeStates, BeaconStateFromTheLastPass) {
  FacadeWorld w;
  auto a = w.beacon("A"), b = w.beacon("B");
  w.manager->requestStateForBeacon(a);  // before any pass
  w.world.runUntilIdle();
  EXPECT_EQ(w.takeLog(), (std::vector<std::string>{"state 2 [A]"}));
  w.pass({a});
  // Discards the pass's own callbacks so only the state replies are compared.
  w.takeLog();
  auto uncached = std::make_shared<KSBeacon>();
  w.names[uncached.get()] = "U";
  w.manager->requestStateForBeacon(a->copy());  // the same cache identifier
  w.manager->requestStateForBeacon(b);
  w.manager->requestStateForBeacon(uncached);
  w.world.runUntilIdle();
  EXPECT_EQ(w.takeLog(), (std::vector<std::string>{"state 1 [?]", "state 2 [B]", "state 2 [U]"}));
}

// Site callbacks arrive in the order played, with ranged site beacons logged as "site beacons".
TEST(FacadeSites, SiteReportsAndStateRequestsGoThroughTheSiteManager) {
  FacadeWorld w;
  auto site = std::make_shared<KSSite>();
  site->setSiteID("s1");
  auto a = w.beacon("A");
  w.sites->each([&](KSSiteManagerInternalDelegate& d) {
    d.siteManagerInternalDidEnterSite(site);
    d.siteManagerInternalDidRangeBeacons({a});
    d.siteManagerInternalDidDetermineStateForSite(1, site);
    d.siteManagerInternalDidExitSite(site);
  });
  w.world.runUntilIdle();
  EXPECT_EQ(w.takeLog(),
            (std::vector<std::string>{"enter site s1", "site beacons [A]", "site state 1 s1", "exit site s1"}));
  w.manager->requestStateForSite(site);
  // Checked without running the queue, so the site state request reaches the site manager
  // synchronously.
  EXPECT_EQ(w.sites->asked, (std::vector<std::shared_ptr<KSSite>>{site}));
}

// Dropping the facade takes it out of the hub's multicast delegate (one fewer) and makes exactly
// one removal call on the site manager.
TEST(FacadeSites, DestructionUnsubscribesFromBoth) {
  FacadeWorld w;
  const auto before = w.hub->multicastDelegate().count();
  w.manager.reset();
  EXPECT_EQ(w.hub->multicastDelegate().count(), before - 1);
  EXPECT_EQ(w.sites->removals, 1);
}

// Only the region with a parseable UUID is cached, once with the multicast flag, and it is marked
// app-managed although it was built unmarked. The malformed UUID, the missing UUID and the null
// region make no cache call.
TEST(FacadeRegions, OnlyRegionsWithAValidUUIDAreMonitoredAndMarkedAppManaged) {
  FacadeWorld w;
  auto region = [](std::optional<std::string> uuid, bool appManaged) {
    auto r = std::make_shared<KSBeaconRegion>();
    r->setProximityUUIDString(std::move(uuid));
    r->setAppManaged(appManaged);
    return r;
  };
  auto good = region("e2c56db5-dffb-48d2-b060-d0f5a71096e0", false);
  w.manager->startMonitoringBeaconRegion(good);
  w.manager->startMonitoringBeaconRegion(region("not-a-uuid", false));
  w.manager->startMonitoringBeaconRegion(region(std::nullopt, false));
  w.manager->startMonitoringBeaconRegion(nullptr);
  EXPECT_TRUE(good->isAppManaged());
  EXPECT_EQ(w.regions->calls, (std::vector<std::string>{"cache told"}));
  // Held by the cache but not app-managed; it is left out of monitoredBeaconRegions even though
  // its UUID differs from the good one only in case.
  w.regions->regions.push_back(region("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", false));  // the platform's own
  EXPECT_EQ(w.manager->monitoredBeaconRegions(), (std::vector<std::shared_ptr<KSBeaconRegion>>{good}));
  w.manager->stopMonitoringBeaconRegion(good);
  // A null region makes no removal call, so the call log gains only the one remove.
  w.manager->stopMonitoringBeaconRegion(nullptr);
  EXPECT_EQ(w.regions->calls, (std::vector<std::string>{"cache told", "remove told"}));
  EXPECT_TRUE(w.manager->monitoredBeaconRegions().empty());
}

// Of four first discoveries, only the beacon with a well-formed URL is reported. A missing URL, a
// URL with a space and an iBeacon with no Eddystone part report nothing.
TEST(FacadeDiscovery, EddystoneURLOnFirstDiscoveryOnlyWhenUsable) {
  FacadeWorld w;
  auto withURL = [](std::optional<std::string> url) {
    auto b = testsupport::beaconWithAdTypes({KSAdDataTypeEddystoneURLKey});
    auto e = std::make_shared<KSEddystone>();
    e->setURLString(std::move(url));
    b->setEddystone(e);
    return b;
  };
  for (auto b : {withURL("https://car.example/p"), withURL(std::nullopt), withURL("has space"),
                 testsupport::beaconWithAdTypes({KSAdDataTypeAppleIBeaconKey})}) {
    w.manager->beaconManagerInternalDidFirstDiscoverBeacon(w.hub, b);
  }
  w.world.runUntilIdle();
  EXPECT_EQ(w.takeLog(), (std::vector<std::string>{"url https://car.example/p"}));
}

// One URL beacon's stay: heard, quiet for longer than the cache keeps quiet beacons, heard
// again. The host hears its URL once.
TEST(FacadeDiscovery, AnEddystoneURLIsToldOncePerStayEvenAcrossTheQuietSweep) {
  using platform::Value;
  FacadeWorld w;
  // Marks the fake session running before discovery starts.
  w.session->running = true;
  w.hub->startDiscoveringBeacons();
  w.world.runUntilIdle();
  const auto urlBeacon = platform::sim::SimTrace::identifierForToken("url");
  const auto other = platform::sim::SimTrace::identifierForToken("other");
  auto hear = [&](const platform::Uuid& who, Value ad) {
    // Each sighting goes through the hub's central-manager callback with a fixed RSSI and scan
    // label, then drains the queue.
    w.hub->centralManagerClientDidDiscoverPeripheral(*w.hub->centralManagerClient(), who, ad, -60, "scan-1");
    w.world.runUntilIdle();
  };
  const Value url = testsupport::adDataOfType(KSAdDataTypeEddystoneURLKey,
                                              {{KSAdDataEddystoneURLStringKey, Value("https://car.example/p")}});
  const Value iBeacon = testsupport::adDataOfType(
      KSAdDataTypeAppleIBeaconKey, {{KSAdDataProximityUUIDStringKey, Value("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")},
                                    {KSAdDataMajorKey, Value(1)},
                                    {KSAdDataMinorKey, Value(2)}});
  auto urlsTold = [&] {
    const auto log = w.recorder->log;
    return std::count(log.begin(), log.end(), "url https://car.example/p");
  };
  hear(urlBeacon, url);
  // A second sighting in the same stay adds no report.
  hear(urlBeacon, url);
  ASSERT_EQ(urlsTold(), 1);
  const std::size_t cached = w.hub->cachedBeaconCount();
  // Seventy steps of 10 each advance the simulated clock while only the other beacon is heard, so
  // it stays fresh while the URL beacon stays quiet.
  for (int t = 0; t < 700; t += 10) {
    w.world.advanceBy(10);
    hear(other, iBeacon);
  }
  // Same count: the quiet URL beacon was swept and the other beacon took its place.
  ASSERT_EQ(w.hub->cachedBeaconCount(), cached) << "the URL beacon left, the other came";
  hear(urlBeacon, url);
  // Hearing the URL beacon again re-caches it (one more entry), yet its URL is still reported only
  // once.
  EXPECT_EQ(w.hub->cachedBeaconCount(), cached + 1);
  EXPECT_EQ(urlsTold(), 1);
}

// The platform beacon is fixed at major 7, minor 9. A region keeps it alive only when the UUID
// matches ignoring case and both keep-alive major and minor are set and equal to the beacon's;
// each other row breaks one of these.
TEST(PlatformRegions, KeepAliveTest) {
  auto cl = [](std::uint16_t major, std::uint16_t minor) {
    platform::location::Beacon b;
    b.proximityUUID = *platform::Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    b.major = major;
    b.minor = minor;
    return b;
  };
  struct Case {
    const char* name;
    std::optional<std::string> uuid;
    std::optional<std::uint16_t> major, minor;
    bool keepAlive;
  };
  const Case cases[] = {
      {"match, UUID in another case", "e2c56db5-dffb-48d2-b060-d0f5a71096e0", 7, 9, true},
      {"other minor", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 7, 8, false},
      {"other major", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 6, 9, false},
      {"other UUID", "61687109-905F-4436-91F8-E602F514C96D", 7, 9, false},
      {"no keep-alive minor", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 7, std::nullopt, false},
      {"no UUID", std::nullopt, 7, 9, false},
  };
  for (const auto& c : cases) {
    KSBeaconRegion r;
    r.setProximityUUIDString(c.uuid);
    r.setKeepAliveMajor(c.major);
    r.setKeepAliveMinor(c.minor);
    EXPECT_EQ(cl_beacon::isInKeepAliveRegion(cl(7, 9), r), c.keepAlive) << c.name;
  }
}

// Conversion carries the identifier, sets all three notify flags, keeps major and minor when both
// are set, and keeps the major alone when only it is set.
TEST(PlatformRegions, FromBeaconRegions) {
  auto make = [](std::optional<std::string> uuid, std::optional<std::uint16_t> major, std::optional<std::uint16_t> minor) {
    KSBeaconRegion r;
    r.setIdentifier("north");
    r.setProximityUUIDString(std::move(uuid));
    r.setMajor(major);
    r.setMinor(minor);
    return cl_beacon_region::clBeaconRegionWithKSBeaconRegion(r);
  };
  const std::string uuid = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
  auto both = make(uuid, 40000, 5);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->major(), 40000);
  EXPECT_EQ(both->minor(), 5);
  EXPECT_EQ(both->identifier(), "north");
  EXPECT_TRUE(both->notifyOnEntry && both->notifyOnExit && both->notifyEntryStateOnDisplay);
  auto majorOnly = make(uuid, 3, std::nullopt);
  EXPECT_EQ(majorOnly->major(), 3);
  EXPECT_FALSE(majorOnly->minor());
  // A minor is dropped unless a major is also set.
  auto minorOnly = make(uuid, std::nullopt, 5);  // a minor without a major: the UUID alone
  EXPECT_FALSE(minorOnly->major());
  EXPECT_FALSE(minorOnly->minor());
  // A UUID string that does not parse, or no UUID at all, yields no platform region.
  EXPECT_FALSE(make("E2C56DB5", 1, 1));
  EXPECT_FALSE(make(std::nullopt, 1, 1));
}

}  // namespace
}  // namespace velmora::kestrine
