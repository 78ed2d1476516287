/*
 * Exercises KSLocationManagerClient against a simulated world. The fixture builds an instance
 * provider from SimWorld, a configurator with the test's user options, a region manager and the
 * client, which gets a fake API and optionally a counting store, and adds a recorder that logs
 * what listeners hear. Tests cache regions, switch monitoring on, make simulated beacons heard and
 * advance simulated time, then check monitoring and ranging state, the listener log and counts of
 * platform calls. Callbacks and listeners run on the client's work queue, so most checks come
 * after world.runUntilIdle().
 */
#include "beacons/ranging/KSLocationManagerClient.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "testing/SimWorld.h"

namespace velmora::kestrine {
namespace {

using platform::location::AuthorizationStatus;
using platform::location::BeaconRegion;

// Every simulated beacon and every region in these tests shares this proximity UUID.
constexpr std::string_view kUUIDText = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// Parsed once for all tests; the dereference relies on the text parsing.
const platform::Uuid kUUID = *platform::Uuid::parse(kUUIDText);

// A listener that turns entries, exits and states into text lines in arrival order and counts, per
// identifier, the rangings that found beacons; a region without an identifier is logged under the
// empty string.
class Recorder : public KSLocationManagerClientDelegate {
 public:
  void locationManagerClientDidEnterBeaconRegion(KSLocationManagerClient*,
                                                 const std::shared_ptr<KSBeaconRegion>& r) override {
    log.push_back("enter " + r->identifier().value_or(""));
  }
  void locationManagerClientDidExitBeaconRegion(KSLocationManagerClient*,
                                                const std::shared_ptr<KSBeaconRegion>& r) override {
    log.push_back("exit " + r->identifier().value_or(""));
  }
  // The tests read state 1 as inside (the inside-state test feeds Inside and expects "state1") and
  // state 2 as the state reported while nothing is heard.
  void locationManagerClientDidDetermineStateForBeaconRegion(KSLocationManagerClient*, long state,
                                                             const std::shared_ptr<KSBeaconRegion>& r) override {
    log.push_back("state" + std::to_string(state) + " " + r->identifier().value_or(""));
  }
  void locationManagerClientDidRangeBeaconsInBeaconRegion(KSLocationManagerClient*,
                                                          const std::vector<platform::location::Beacon>& beacons,
                                                          const std::shared_ptr<KSBeaconRegion>& r) override {
    // Only rangings with beacons count, so the empty rangings that follow leaving a region do not
    // raise the count.
    if (!beacons.empty()) ++rangedWithBeacons[r->identifier().value_or("")];
  }
  std::vector<std::string> log;
  std::map<std::string, int> rangedWithBeacons;
};

// Every sync call is a no-op except the nearby-sites sync, which records each location it gets so
// tests can count refreshes of the nearby sites.
class FakeApi : public KSApiOperationManaging {
 public:
  void syncAllBeaconsForAppModifiedAfter(std::optional<platform::Date>) override {}
  void syncBeaconsInSiteWithSiteID(const std::string&, std::optional<platform::Date>) override {}
  void syncBeaconsNearbyBeaconWithBluetoothAddress(const std::string&) override {}
  void syncBeaconsNearbyBeaconWithIBeaconKey(const std::string&) override {}
  void syncBeaconsNearbyBeaconWithEddystoneUIDString(const std::string&) override {}
  bool syncBeaconRegionsWithAppToken(const std::string&) override { return false; }
  void syncSitesNearbyLocation(const std::optional<platform::location::Location>& l) override {
    locations.push_back(l);
  }
  std::vector<std::optional<platform::location::Location>> locations;
};

// Builds a cache region with the shared UUID; major stays unset unless given, and the counting
// tests pass distinct majors so each region has its own identity.
std::shared_ptr<KSBeaconRegion> sdkRegion(std::string identifier, std::optional<std::uint16_t> major = std::nullopt) {
  auto r = std::make_shared<KSBeaconRegion>();
  r->setIdentifier(std::move(identifier));
  r->setProximityUUIDString(std::string(kUUIDText));
  r->setMajor(major);
  return r;
}

// The simulated location services, with a count of what their managers hand out: the regions
// copied out of their monitored and ranged lists, the state requests and the ranging started.
class CountingLocationServices : public platform::location::LocationServices {
 public:
  // Shared by pointer between the services and every manager they make, so counts from all
  // managers add up in one place.
  struct Counts {
    std::size_t regionsCopied = 0;
    std::size_t stateRequests = 0;
    std::size_t rangingStarts = 0;
  };
  explicit CountingLocationServices(std::shared_ptr<platform::location::LocationServices> inner)
      : inner_(std::move(inner)) {}
  platform::location::AuthorizationStatus authorizationStatus() const override { return inner_->authorizationStatus(); }
  bool locationServicesEnabled() const override { return inner_->locationServicesEnabled(); }
  bool isMonitoringAvailableForBeaconRegions() const override { return inner_->isMonitoringAvailableForBeaconRegions(); }
  bool isRangingAvailable() const override { return inner_->isRangingAvailable(); }
  bool significantLocationChangeMonitoringAvailable() const override {
    return inner_->significantLocationChangeMonitoringAvailable();
  }
  std::shared_ptr<platform::location::LocationManager> makeManager(
      std::weak_ptr<platform::location::LocationManagerDelegate> delegate,
      std::shared_ptr<platform::dispatch::Queue> queue) override {
    // Each manager wraps the one the inner services make for the same delegate and queue, and
    // shares this object's counts.
    return std::make_shared<Manager>(inner_->makeManager(std::move(delegate), std::move(queue)), counts);
  }
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

 private:
  // Forwards every call to the inner manager; only list copies, state requests and ranging starts
  // are counted.
  class Manager : public platform::location::LocationManager {
   public:
    Manager(std::shared_ptr<platform::location::LocationManager> inner, std::shared_ptr<Counts> counts)
        : inner_(std::move(inner)), counts_(std::move(counts)) {}
    void requestAlwaysAuthorization() override { inner_->requestAlwaysAuthorization(); }
    void requestWhenInUseAuthorization() override { inner_->requestWhenInUseAuthorization(); }
    void setDistanceFilter(double m) override { inner_->setDistanceFilter(m); }
    void startUpdatingLocation() override { inner_->startUpdatingLocation(); }
    void stopUpdatingLocation() override { inner_->stopUpdatingLocation(); }
    void startMonitoringSignificantLocationChanges() override { inner_->startMonitoringSignificantLocationChanges(); }
    void stopMonitoringSignificantLocationChanges() override { inner_->stopMonitoringSignificantLocationChanges(); }
    std::optional<platform::location::Location> location() const override { return inner_->location(); }
    std::vector<BeaconRegion> monitoredRegions() const override { return counted(inner_->monitoredRegions()); }
    std::vector<BeaconRegion> rangedRegions() const override { return counted(inner_->rangedRegions()); }
    // Lookups by identifier are not counted, so finding one region this way does not show up as a
    // copy of the lists.
    std::optional<BeaconRegion> monitoredRegion(const std::string& id) const override { return inner_->monitoredRegion(id); }
    std::optional<BeaconRegion> rangedRegion(const std::string& id) const override { return inner_->rangedRegion(id); }
    std::size_t monitoredRegionCount() const override { return inner_->monitoredRegionCount(); }
    void startMonitoring(const BeaconRegion& r) override { inner_->startMonitoring(r); }
    void stopMonitoring(const BeaconRegion& r) override { inner_->stopMonitoring(r); }
    void requestState(const BeaconRegion& r) override {
      ++counts_->stateRequests;
      inner_->requestState(r);
    }
    void startRangingBeacons(const BeaconRegion& r) override {
      ++counts_->rangingStarts;
      inner_->startRangingBeacons(r);
    }
    void stopRangingBeacons(const BeaconRegion& r) override { inner_->stopRangingBeacons(r); }

   private:
    // Adds the number of regions in the returned list, not the number of calls, so one copy of a
    // 40-region list counts 40.
    std::vector<BeaconRegion> counted(std::vector<BeaconRegion> regions) const {
      counts_->regionsCopied += regions.size();
      return regions;
    }
    std::shared_ptr<platform::location::LocationManager> inner_;
    std::shared_ptr<Counts> counts_;
  };
  std::shared_ptr<platform::location::LocationServices> inner_;
};

// Records stored identifiers in storing order, so a test can compare them with the order the
// regions were cached.
class CountingRegionStore : public KSBeaconRegionStoring {
 public:
  void storeBeaconRegion(const std::shared_ptr<KSBeaconRegion>& region) override {
    stored.push_back(region->identifier().value_or(""));
  }
  std::vector<std::string> stored;
};

struct LocationClientTest : ::testing::Test {
  velmora::testing::SimWorld world;
  std::shared_ptr<KSInstanceProvider> provider;
  std::shared_ptr<KSConfigurator> configurator;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<KSBeaconRegionManager> regions;
  std::shared_ptr<KSLocationManagerClient> client;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  // Steps are ordered: authorisation is granted before the provider is built, and the configurator
  // is installed as the singleton before the region manager and client are created so that both
  // find it.
  void make(platform::Dict options = {}, std::shared_ptr<platform::location::LocationServices> services = nullptr,
            std::shared_ptr<KSBeaconRegionStoring> store = nullptr) {
    world.location->setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
    auto bundle = world.bundle();
    if (services) bundle.location = services;
    provider = KSInstanceProvider::create(bundle);
    configurator = KSConfigurator::create(provider, {});
    // No default region: each test caches the regions it needs.
    options.insert_or_assign(std::string(KSOptionMonitorKestrineRegionOnStartup), platform::Value("NO"));
    configurator->setUserOptions(options);
    provider->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                           [c = configurator](KSInstanceProvider&) { return c; });
    // Installs the region manager with fixed port functions, then takes the shared manager from
    // the same provider the client uses.
    KSBeaconRegionManager::installMaker(*provider, {[] { return 1; }, [] { return true; }, [] { return true; },
                                                    [] { return nullptr; }});
    regions = KSBeaconRegionManager::sharedManager(*provider);
    // With no store given the store function is empty, so the client looks the store up in the
    // registry; the API function always hands out the fixture's fake.
    client = KSLocationManagerClient::create(
        provider, {store ? std::function([store] { return store; }) : nullptr, [a = api] { return a; }});
    // The recorder joins after creation; running the world until idle lets the client's start-up
    // work on its queue finish before the test begins.
    client->addDelegate(recorder);
    world.runUntilIdle();
  }
  // Hears the beacon once per simulated second; the count is truncated, so 2.5 seconds hears it
  // twice.
  void hearFor(double seconds, std::uint16_t major = 1, std::uint16_t minor = 22) {
    for (int i = 0; i < static_cast<int>(seconds); ++i) {
      world.location->hear(kUUID, major, minor, -59, -60);
      world.advanceBy(1);
    }
  }
};

// Cache changes replace only the client's own regions and leave a region started directly by
// identifier alone, while switching monitoring off stops both kinds.
TEST_F(LocationClientTest, CacheChangesLeaveForeignRegionsButSwitchingOffStopsEverything) {
  make();
  regions->cacheBeaconRegion(sdkRegion("com.kestrine.a"), false);
  client->setBeaconRegionMonitoringEnabled(true);
  client->startMonitoringBeaconRegion(BeaconRegion::make(kUUID, "host.region"));
  world.runUntilIdle();
  EXPECT_TRUE(client->isMonitoringBeaconRegionWithIdentifier("com.kestrine.a"));
  EXPECT_TRUE(client->isMonitoringBeaconRegionWithIdentifier("host.region"));

  // The SDK's region is replaced; the host's region is none of its business.
  regions->removeCachedBeaconRegion(sdkRegion("com.kestrine.a"), false);
  // The new region comes from the cache, so it is monitored after the change regardless of the
  // case of its identifier.
  regions->cacheBeaconRegion(sdkRegion("COM.KESTRINE.b"), true);
  world.runUntilIdle();
  EXPECT_FALSE(client->isMonitoringBeaconRegionWithIdentifier("com.kestrine.a"));
  EXPECT_TRUE(client->isMonitoringBeaconRegionWithIdentifier("COM.KESTRINE.b"));
  EXPECT_TRUE(client->isMonitoringBeaconRegionWithIdentifier("host.region"));

  client->setBeaconRegionMonitoringEnabled(false);
  // No run of the world follows, so switching off must take effect within the call itself.
  EXPECT_FALSE(client->isMonitoringBeaconRegionWithIdentifier("COM.KESTRINE.b"));
  EXPECT_FALSE(client->isMonitoringBeaconRegionWithIdentifier("host.region"));
}

// A region monitored directly but absent from the cache is still ranged on entry, yet listeners
// hear nothing, since listeners are only called with a cached region.
TEST_F(LocationClientTest, EntriesOfUncachedRegionsRangeButReportNothing) {
  make();
  client->startMonitoringBeaconRegion(BeaconRegion::make(kUUID, "com.kestrine.uncached"));
  world.runUntilIdle();
  hearFor(3);
  EXPECT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.uncached"));
  EXPECT_TRUE(recorder->log.empty());
  EXPECT_TRUE(recorder->rangedWithBeacons.empty());
}

// A cached region is first reported outside, then entered and ranged with beacons while heard; 15
// silent seconds bring an exit, end ranging and a final outside state.
TEST_F(LocationClientTest, CachedRegionReportsEntryStateRangingAndExit) {
  make();
  regions->cacheBeaconRegion(sdkRegion("com.kestrine.a"), false);
  client->setBeaconRegionMonitoringEnabled(true);
  world.runUntilIdle();
  hearFor(3);
  EXPECT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
  EXPECT_GT(recorder->rangedWithBeacons["com.kestrine.a"], 0);
  world.advanceBy(15);  // nothing heard: the device leaves the region
  EXPECT_FALSE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
  ASSERT_FALSE(recorder->log.empty());
  EXPECT_EQ(recorder->log.front(), "state2 com.kestrine.a");
  EXPECT_NE(std::find(recorder->log.begin(), recorder->log.end(), "enter com.kestrine.a"), recorder->log.end());
  EXPECT_EQ(recorder->log.back(), "state2 com.kestrine.a");
  EXPECT_NE(std::find(recorder->log.begin(), recorder->log.end(), "exit com.kestrine.a"), recorder->log.end());
}

// An inside state for a region already being ranged reaches listeners as the state alone, with no
// extra entry.
TEST_F(LocationClientTest, InsideStateOfARangedRegionReportsOnlyTheState) {
  make();
  regions->cacheBeaconRegion(sdkRegion("com.kestrine.a"), false);
  client->setBeaconRegionMonitoringEnabled(true);
  world.runUntilIdle();
  hearFor(2);
  ASSERT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
  recorder->log.clear();
  // Called directly as the platform would; the run that follows lets the listeners, called on the
  // work queue, be heard.
  client->didDetermineState(platform::location::RegionState::Inside, BeaconRegion::make(kUUID, "com.kestrine.a"));
  world.runUntilIdle();
  EXPECT_EQ(recorder->log, std::vector<std::string>{"state1 com.kestrine.a"});
}

// Ranging is refused for a region that is not monitored, and an entry reported for such a region
// does not start ranging either; both checks run without a run of the world.
TEST_F(LocationClientTest, RangingStartsOnlyForMonitoredRegions) {
  make();
  EXPECT_FALSE(client->startRangingBeaconsInRegion(BeaconRegion::make(kUUID, "com.kestrine.a")));
  EXPECT_FALSE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
  client->didEnterRegion(BeaconRegion::make(kUUID, "com.kestrine.a"));
  EXPECT_FALSE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
}

// Matching needs the same identifier and the same major presence and value: a region without major
// differs from the same identifier with major 5, and major 6 differs from 5.
TEST_F(LocationClientTest, SameRegionNeedsTheSameMajorPresenceAndValue) {
  make();
  client->startMonitoringBeaconRegion(BeaconRegion::make(kUUID, "com.kestrine.a"));
  client->startMonitoringBeaconRegion(BeaconRegion::make(kUUID, 5, "com.kestrine.five"));
  world.runUntilIdle();
  EXPECT_TRUE(client->isMonitoringBeaconRegion(BeaconRegion::make(kUUID, "com.kestrine.a")));
  EXPECT_FALSE(client->isMonitoringBeaconRegion(BeaconRegion::make(kUUID, 5, "com.kestrine.a")));
  EXPECT_FALSE(client->isMonitoringBeaconRegion(BeaconRegion::make(kUUID, "com.kestrine.five")));
  EXPECT_TRUE(client->isMonitoringBeaconRegion(BeaconRegion::make(kUUID, 5, "com.kestrine.five")));
  EXPECT_FALSE(client->isMonitoringBeaconRegion(BeaconRegion::make(kUUID, 6, "com.kestrine.five")));
}

// With the nearby-sites option on, updating starts at once and one location fix brings one
// nearby-sites sync.
TEST_F(LocationClientTest, UpdatesFollowAuthorisationWithoutAnotherCall) {
  make({{std::string(KSOptionCacheSitesNearbyByLocation), platform::Value("YES")}});
  int authorisationPosts = 0;
  auto token = world.center->addObserver(std::string(KSNotificationLocationAuthorizationStatusDidChange), nullptr,
                                         nullptr, [&](const auto&) { ++authorisationPosts; });
  client->startUpdatingLocation();
  EXPECT_TRUE(client->isLocationUpdatingEnabled());
  world.location->setLocation({52.37, 4.89, 10, 0, -1, world.scheduler->clock()->now()});
  world.runUntilIdle();
  EXPECT_EQ(api->locations.size(), 1u);

  // Denial stops updating but keeps the wish to update, and a later when-in-use grant resumes it
  // without another start call.
  world.location->setAuthorizationStatus(AuthorizationStatus::Denied);
  world.runUntilIdle();
  EXPECT_FALSE(client->isLocationUpdatingEnabled());
  EXPECT_TRUE(client->enableLocationUpdatingWhenAuthorized());
  world.location->setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
  world.runUntilIdle();
  EXPECT_TRUE(client->isLocationUpdatingEnabled());
  // Two posts: the denial and the later grant, both made after the observer was added; the initial
  // grant came before it.
  EXPECT_EQ(authorisationPosts, 2);
  world.center->removeObserver(token);
}

// With nearby sites off, starting updates only remembers the wish, and stopping clears it.
TEST_F(LocationClientTest, UpdatesWaitWithoutNearbySitesOrWithoutAuthorisation) {
  make();  // nearby sites off by default
  client->startUpdatingLocation();
  EXPECT_FALSE(client->isLocationUpdatingEnabled());
  EXPECT_TRUE(client->enableLocationUpdatingWhenAuthorized());
  client->stopUpdatingLocation();
  EXPECT_FALSE(client->enableLocationUpdatingWhenAuthorized());

  // With running without authorisation switched on, starting updates does not even remember the
  // wish, and a monitoring request does not take effect, as monitoring is then reported
  // unavailable.
  configurator->setUserOptions({{std::string(KSOptionRunWithoutLocationServicesAuthorization), platform::Value("YES")}});
  client->startUpdatingLocation();
  EXPECT_FALSE(client->enableLocationUpdatingWhenAuthorized());
  client->startMonitoringBeaconRegion(BeaconRegion::make(kUUID, "com.kestrine.a"));
  EXPECT_FALSE(client->isMonitoringBeaconRegionWithIdentifier("com.kestrine.a"));
}

// A ranging failure posts the failure notification at least once and leaves the region being
// ranged.
TEST_F(LocationClientTest, RangingFailureOnlyPostsItsNotification) {
  make();
  regions->cacheBeaconRegion(sdkRegion("com.kestrine.a"), false);
  client->setBeaconRegionMonitoringEnabled(true);
  world.runUntilIdle();
  hearFor(2);
  int failures = 0;
  auto token = world.center->addObserver(std::string(KSLocationManagerClientDidFailToRangeBeaconsInRegion), nullptr,
                                         nullptr, [&](const auto&) { ++failures; });
  world.location->failRanging("com.kestrine.a", platform::Error("sim", 1, "ranging failed"));
  world.runUntilIdle();
  EXPECT_GE(failures, 1);
  EXPECT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
  world.center->removeObserver(token);
}

// Regions added one at a time, each change followed before the next: every change still
// brings each cached region to the platform (monitoring, a state request) and the new one to
// the store, but no region is searched for by copying the platform's lists, and a region
// already stored unchanged is not stored again.
TEST_F(LocationClientTest, RegionsAddedOneByOneCostEachChangeItsRegionsOnce) {
  // Wraps the simulated services so the test can count what the client's manager is asked to do.
  auto services = std::make_shared<CountingLocationServices>(world.location);
  auto store = std::make_shared<CountingRegionStore>();
  make({}, services, store);
  client->setBeaconRegionMonitoringEnabled(true);
  world.runUntilIdle();
  // Each of the 40 regions is cached and fully handled before the next one is added.
  constexpr std::size_t kRegions = 40;
  std::vector<std::string> added;
  for (std::size_t i = 0; i < kRegions; ++i) {
    auto r = sdkRegion("com.kestrine.carpark." + std::to_string(i), static_cast<std::uint16_t>(i));
    r->setAppManaged(true);
    regions->cacheBeaconRegion(r, true);
    world.runUntilIdle();
    added.push_back(*r->identifier());
  }
  for (const auto& id : added) EXPECT_TRUE(client->isMonitoringBeaconRegionWithIdentifier(id)) << id;
  // Every monitored region is one of the cache's: no change takes a copy of the lists.
  EXPECT_EQ(services->counts->regionsCopied, 0u) << "the lists were copied";
  // The regions monitored before a change are asked for their state at that change.
  // and each new one once its monitoring has started.
  EXPECT_EQ(services->counts->stateRequests, kRegions * (kRegions - 1) / 2 + kRegions);
  // Order matters here: each region is stored exactly once, at the change that cached it.
  EXPECT_EQ(store->stored, added) << "each region is stored once, at its own change";
  // Nothing is heard: each region is ranged once, when its monitoring starts, until its first
  // state comes back outside; later changes do not range it again only to stop it.
  EXPECT_EQ(services->counts->rangingStarts, kRegions);

  // A region cached again (a newer copy from a sync) is stored again.
  auto again = sdkRegion("com.kestrine.carpark.7", 7);
  // A new object with an existing identifier and major is a fresh cache entry, so it is stored
  // again, bringing the store count to 41.
  regions->cacheBeaconRegion(again, true);
  world.runUntilIdle();
  EXPECT_EQ(store->stored.size(), kRegions + 1);
  EXPECT_EQ(store->stored.back(), "com.kestrine.carpark.7");
}

// A change of the cache asks every monitored region for its state. A region the platform last
// reported inside stays ranged (not started again), one last reported outside is not ranged
// in between, and the listeners hear each state as before.
TEST_F(LocationClientTest, CacheChangeRangesOnlyRegionsNotLastReportedOutside) {
  auto services = std::make_shared<CountingLocationServices>(world.location);
  make({}, services);
  regions->cacheBeaconRegion(sdkRegion("com.kestrine.a", 1), false);
  regions->cacheBeaconRegion(sdkRegion("com.kestrine.b", 2), false);
  client->setBeaconRegionMonitoringEnabled(true);
  world.runUntilIdle();
  // Only beacons with major 1 are heard, so a is inside and ranged while b stays outside and is
  // not ranged.
  hearFor(2, 1);  // inside a only
  ASSERT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
  ASSERT_FALSE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.b"));
  // Ranging starts from here on are counted against this baseline.
  const auto starts = services->counts->rangingStarts;
  recorder->log.clear();

  // One more hearing keeps a inside across the cache change that follows.
  world.location->hear(kUUID, 1, 22, -59, -60);
  // Region c has major 3, which is never heard, so its first state is outside.
  regions->cacheBeaconRegion(sdkRegion("com.kestrine.c", 3), true);
  world.runUntilIdle();
  // Only the new region's monitoring start ranges it, until its first state says outside.
  EXPECT_EQ(services->counts->rangingStarts, starts + 1);
  EXPECT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.a"));
  EXPECT_FALSE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.b"));
  EXPECT_FALSE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.c"));
  // Sorting drops the order across regions from the check; a is expected inside once, b outside
  // once, and the new region c outside twice.
  std::vector<std::string> states = recorder->log;
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"state1 com.kestrine.a", "state2 com.kestrine.b", "state2 com.kestrine.c",
                                              "state2 com.kestrine.c"}));

  // b entered later is ranged from its entry, and a change keeps it so.
  recorder->log.clear();
  // Hearing major 2 makes b enter; the entry comes before its inside state and ranging starts from
  // the entry.
  world.location->hear(kUUID, 2, 22, -59, -60);
  world.runUntilIdle();
  EXPECT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.b"));
  EXPECT_EQ(recorder->log, (std::vector<std::string>{"enter com.kestrine.b", "state1 com.kestrine.b"}));
  // Forces a refresh pass over an unchanged cache; b stays ranged and its entry is not reported a
  // second time.
  regions->forceDelegateToRefreshCachedBeaconRegions();
  world.runUntilIdle();
  EXPECT_TRUE(client->isRangingBeaconRegionWithIdentifier("com.kestrine.b"));
  EXPECT_EQ(std::count(recorder->log.begin(), recorder->log.end(), "enter com.kestrine.b"), 1);
}

}  // namespace
}  // namespace velmora::kestrine
