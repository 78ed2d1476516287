// The whole SDK as an app links it: the SDK entry over the real cloud API (a loopback fake
// cloud under a base URL with a path), the real SQLite store in a temporary documents
// folder, and the simulated radio, location services and app on the virtual clock. One
// beacon sends an iBeacon frame, which only location services hear, as on a phone.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "beacons/api/KSAccountManager.h"
#include "beacons/api/KSApiOperationManager.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSLocalStoragePort.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "beacons/ranging/KSBeaconManager.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSBeaconRegionManager.h"
#include "beacons/ranging/KestrineSDK.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "testing/BeaconCloudFake.h"
#include "testing/HexBytes.h"
#include "testing/SimWorld.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using velmora::testing::BeaconCloudFake;

constexpr std::string_view kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
constexpr double kBound = 60;  // virtual seconds any one step may take
const std::string kCachedCloudRegion = "KSBeaconRegionManagerNotificationDidCacheBeaconRegion com.example.lot";
const std::string kRemovedDefault = "KSBeaconRegionNotificationManagerDidRemoveCachedBeaconRegion com.kestrine.beaconRegion1";

// The notifications of a run, in the order they were posted.
class Timeline {
 public:
  void notification(const platform::Notification& n) {
    const Value info(n.userInfo);
    if (n.name == KSNotificationDidStartRunning) {
      add(n.name + " " + std::to_string(info[KSNotificationDidStartRunningStatusKeyItem].toInt64().value_or(-1)));
    } else if (n.name == KSBeaconRegionManagerNotificationDidCacheBeaconRegion ||
               n.name == KSBeaconRegionManagerNotificationDidRemoveCachedBeaconRegion) {
      add(n.name + " " + info[KSBeaconRegionManagerNotificationRegionIdentifierItem].string()->c_str());
    } else if (n.name == KSNotificationDidStopRunning || n.name == KSAccountManagerDidVerifyAppNotification ||
               n.name == KSAccountManagerDidFailVerifyAppNotification) {
      add(n.name);
    }
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool has(std::string_view entry) const {
    auto e = entries();
    return std::find(e.begin(), e.end(), entry) != e.end();
  }

 private:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// What the hub reports: synced beacons and the first list of every pass.
class HubListener : public KSBeaconManagerInternalDelegate {
 public:
  void beaconManagerInternalDidSyncBeacons(Hub, Beacons beacons) override {
    std::lock_guard lock(mutex);
    for (const auto& b : beacons) synced.push_back(b);
    passesAtSync = passes.size();
  }
  void beaconManagerInternalDidRangeKestrineBeacons(Hub, Beacons beacons) override {
    std::lock_guard lock(mutex);
    passes.push_back(std::move(beacons));
  }
  void beaconManagerInternalDidCacheBeacons(Hub, Beacons beacons) override {
    std::lock_guard lock(mutex);
    for (const auto& b : beacons) cached.push_back({b, b->syncStatus()});
  }
  std::mutex mutex;
  Beacons synced;
  std::vector<Beacons> passes;
  std::size_t passesAtSync = 0;
  std::vector<std::pair<std::shared_ptr<KSBeacon>, std::int64_t>> cached;
};

Value beaconRecord() {
  return Value::makeDict({{"id", "b-1"},
                          {"serialNumber", "SN-1"},
                          {"proximityUUID", std::string(kUUID)},
                          {"major", 1},
                          {"minor", 22},
                          {"networkAccess", Value::makeDict({{"ownership", Value::makeDict({{"id", 1}})},
                                                            {"permittedRoles", Value::makeArray({Value::makeDict({{"id", 2}})})}})}});
}

// The SDK's process: one registry on the simulated platform, shared as an app's is.
struct Process {
  // `hostFirst` runs before anything else has asked the registry for anything: what a host
  // makes before it configures the SDK.
  Process(velmora::testing::SimWorld& world, const BeaconCloudFake& cloud, std::shared_ptr<Timeline> timeline,
          const std::function<void()>& hostFirst = nullptr)
      : world(world), timeline(std::move(timeline)) {
    provider = KSInstanceProvider::create(world.bundle(platform::UserDefaults::open(world.defaults->path())));
    KSInstanceProvider::setSharedProvider(provider);
    if (hostFirst) hostFirst();
    KestrineSDK::installSingletons(*provider);
    KestrineSDK::setOptions({{std::string(KSOptionApiBaseURL), Value(cloud.baseUrl())}});
    observer = world.center->addObserver("", nullptr, nullptr,
                                         [t = this->timeline](const platform::Notification& n) { t->notification(n); });
  }
  ~Process() {
    KestrineSDK::stopRunning();
    world.runUntilIdle();
    world.center->removeObserver(observer);
    KSBeaconHubPort::setShared(nullptr);
    KSLocalStoragePort::setShared(nullptr);
    KSApiClientPort::setShared(nullptr);
    KSInstanceProvider::setSharedProvider(nullptr);
    provider.reset();
    world.runUntilIdle();
  }
  std::shared_ptr<KSBeaconManagerInternal> hub() { return KSBeaconManagerInternal::sharedInternal(*provider); }
  bool runUntil(const std::function<bool()>& condition) { return world.scheduler->runUntil(condition, kBound); }

  velmora::testing::SimWorld& world;
  std::shared_ptr<Timeline> timeline;
  std::shared_ptr<KSInstanceProvider> provider;
  platform::NotificationCenter::ObserverToken observer;
};

std::vector<std::string> beaconRowsIn(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT beaconID, serialNumber FROM KSBeacon");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString());
  return out;
}

class KestrineSDKScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    // HTTP tasks in flight hold the virtual clock still while the loopback server answers.
    platform::dispatch::Scheduler::setShared(world.scheduler);
    KSModelClock::setClock(world.scheduler->clock());
    world.location->setAuthorizationStatus(platform::location::AuthorizationStatus::AuthorizedAlways);
    world.app->perform(platform::sim::SimApp::Step::LaunchForeground);
    world.runUntilIdle();

    cloud.putRecord("/apps/T", "app", Value::makeDict({{"id", "app-1"}, {"name", "Lot"}}));
    cloud.putList("apps/T/beaconRegions", "beaconRegions",
                  {Value::makeDict({{"id", "r-1"},
                                    {"regionIdentifier", "com.example.lot"},
                                    {"proximityUUID", std::string(kUUID)},
                                    {"name", "Lot"}})});
    cloud.putList("beacons/nearby", "beacons", {beaconRecord()});

    platform::sim::SimAdvertiser beacon;
    beacon.identifier = platform::Uuid::random();
    const auto frame = velmora::testing::hexBytes("4C00 0215 E2C56DB5DFFB48D2B060D0F5A71096E0 0001 0016 C5");
    beacon.advertisement.manufacturerData = platform::Bytes(frame.begin(), frame.end());
    beacon.intervalSeconds = 0.5;
    beacon.rssi = -65;
    world.radio->addAdvertiser(beacon);
  }
  void TearDown() override {
    KSModelClock::setClock(nullptr);
    platform::dispatch::Scheduler::setShared(nullptr);
  }

  std::filesystem::path storeFile() const { return world.documents.path() / std::string(KSSqliteDBFileName); }

  velmora::testing::SimWorld world;
  BeaconCloudFake cloud;
};

TEST_F(KestrineSDKScenario, StartSyncsRegionsAndTheHeardBeaconIntoTheStoreAndARestartRestoresIt) {
  auto timeline = std::make_shared<Timeline>();
  {
    Process process(world, cloud, timeline);
    EXPECT_EQ(KestrineSDK::status(), KSStatusNotConfigured);

    std::vector<int> completions;
    KestrineSDK::startRunningWithAppToken("T", [&](int status) { completions.push_back(status); });
    EXPECT_EQ(KestrineSDK::status(), KSStatusRunningWithErrors);  // verifying
    ASSERT_TRUE(process.runUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(completions, std::vector<int>{KSStatusRunning});
    EXPECT_EQ(KestrineSDK::status(), KSStatusRunning);
    EXPECT_EQ(cloud.hits("GET", "/apps/T"), 1u);

    auto listener = std::make_shared<HubListener>();
    process.hub()->addDelegate(listener);

    // The cloud's region for the beacon's UUID replaces the default one, and is monitored.
    ASSERT_TRUE(process.runUntil([&] { return timeline->has(kRemovedDefault); }));
    EXPECT_TRUE(timeline->has(kCachedCloudRegion));
    EXPECT_EQ(cloud.hits("GET", "apps/T/beaconRegions"), 1u);

    // Heard through location services: the neighbourhood of its iBeacon key is asked for.
    ASSERT_TRUE(process.runUntil([&] {
      std::lock_guard lock(listener->mutex);
      return !listener->synced.empty();
    }));
    ASSERT_EQ(cloud.hits("GET", "beacons/nearby"), 1u);
    for (const auto& r : cloud.log()) {
      if (r.path != "/api/beacons/nearby") continue;
      EXPECT_EQ(r.query, (std::map<std::string, std::string>{
                             {"major", "1"}, {"minor", "22"}, {"page", "1"}, {"perPage", "100"}, {"proximityUUID", std::string(kUUID)}}));
    }
    auto cached = process.hub()->cachedBeaconWithBeaconID("b-1");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->serialNumber(), "SN-1");
    EXPECT_EQ(cached->syncStatus(), KSSyncStatusSynced);
    std::size_t syncedAt = 0;
    {
      std::lock_guard lock(listener->mutex);
      ASSERT_EQ(listener->synced.size(), 1u);
      EXPECT_EQ(listener->synced[0], cached);  // the one live record, not a copy
      syncedAt = listener->passesAtSync;
      for (std::size_t i = 0; i < syncedAt; ++i) EXPECT_TRUE(listener->passes[i].empty()) << "pass " << i;
    }
    ASSERT_TRUE(process.runUntil([&] {
      std::lock_guard lock(listener->mutex);
      return listener->passes.size() > syncedAt;
    }));
    {
      std::lock_guard lock(listener->mutex);
      EXPECT_EQ(listener->passes[syncedAt], KSBeaconManagerInternalDelegate::Beacons{cached});
    }
    ASSERT_TRUE(process.runUntil([&] { return !beaconRowsIn(storeFile()).empty(); }));
    EXPECT_EQ(beaconRowsIn(storeFile()), std::vector<std::string>{"b-1 SN-1"});

    world.radio->setPowerState(platform::bluetooth::CentralState::PoweredOff);
    world.runUntilIdle();
    EXPECT_EQ(KestrineSDK::status(), KSStatusRunningWithErrors);
    world.radio->setPowerState(platform::bluetooth::CentralState::PoweredOn);
    world.runUntilIdle();
    EXPECT_EQ(KestrineSDK::status(), KSStatusRunning);

    KestrineSDK::stopRunning();
    EXPECT_EQ(KestrineSDK::status(), KSStatusStopped);
    world.runUntilIdle();
    EXPECT_EQ(completions.size(), 1u);
  }
  EXPECT_EQ(timeline->entries(),
            (std::vector<std::string>{"KSNotificationDidStartRunning 2", "KSAccountManagerDidVerifyApp",
                                      kCachedCloudRegion, kRemovedDefault,
                                      "KSNotificationDidStopRunning"}));

  // A restart: a new process over the same documents folder. The first sighting of the
  // beacon comes from the store.
  cloud.clearLog();
  Process again(world, cloud, std::make_shared<Timeline>());
  KestrineSDK::startRunningWithAppToken("T", nullptr);
  auto listener = std::make_shared<HubListener>();
  again.hub()->addDelegate(listener);
  ASSERT_TRUE(again.runUntil([&] {
    std::lock_guard lock(listener->mutex);
    return !listener->cached.empty();
  }));
  std::lock_guard lock(listener->mutex);
  EXPECT_EQ(listener->cached[0].first->beaconID(), "b-1");
  EXPECT_EQ(listener->cached[0].first->serialNumber(), "SN-1");
  EXPECT_EQ(listener->cached[0].second, KSSyncStatusRestored);
}

// A host without an app lifecycle: no background or terminate notification ever tells the
// store to save. What the SDK changed in it since its last save is on disk once the host has
// stopped the SDK and let go of it.
TEST_F(KestrineSDKScenario, WhatTheSDKChangedInTheStoreIsOnDiskAfterTheHostLetsGo) {
  const auto syncStatusInFile = [&] {
    SQLite::Database db(storeFile().string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT syncStatus FROM KSBeacon WHERE beaconID = 'b-1'").getInt64();
  };
  {
    Process process(world, cloud, std::make_shared<Timeline>());
    KestrineSDK::startRunningWithAppToken("T", nullptr);
    ASSERT_TRUE(process.runUntil([&] { return std::filesystem::exists(storeFile()) && !beaconRowsIn(storeFile()).empty(); }));
  }
  ASSERT_EQ(syncStatusInFile(), KSSyncStatusSynced);

  // The next run restores the beacon from the store, and the cloud refuses its neighbourhood.
  cloud.setFault("GET", "beacons/nearby", {.status = 403});
  {
    Process again(world, cloud, std::make_shared<Timeline>());
    KestrineSDK::startRunningWithAppToken("T", nullptr);
    ASSERT_TRUE(again.runUntil([&] {
      auto b = again.hub()->cachedBeaconWithBeaconID("b-1");
      return b && b->syncStatus() == KSSyncStatusUnauthorized;
    }));
    world.runUntilIdle();
    EXPECT_EQ(syncStatusInFile(), KSSyncStatusSynced) << "not saved while running";
  }
  EXPECT_EQ(syncStatusInFile(), KSSyncStatusUnauthorized);
}

// The cloud fails with a server error when the heard beacon's neighbourhood is asked for: the
// beacon is left as it was (neither refused nor synced), and once the cloud is well again and
// the API's retry time has passed, the next sighting syncs it.
TEST_F(KestrineSDKScenario, AServerErrorOnABeaconSyncChangesNothingAndTheSyncIsRetried) {
  cloud.setFault("GET", "beacons/nearby", {.status = 503, .times = 1});
  Process process(world, cloud, std::make_shared<Timeline>());
  KestrineSDK::startRunningWithAppToken("T", nullptr);
  ASSERT_TRUE(process.runUntil([&] { return cloud.hits("GET", "beacons/nearby") == 1; }));
  world.scheduler->runUntilSettled();
  for (const auto& b : process.hub()->allCachedBeacons()) {
    EXPECT_NE(b->syncStatus(), KSSyncStatusUnauthorized) << "a server error revoked the beacon";
  }
  ASSERT_TRUE(process.runUntil([&] {
    auto b = process.hub()->cachedBeaconWithBeaconID("b-1");
    return b && b->syncStatus() == KSSyncStatusSynced;
  }));
  EXPECT_EQ(cloud.hits("GET", "beacons/nearby"), 2u);
}

// What the host's own beacon manager tells it.
class HostBeacons final : public KSBeaconManagerDelegate {
 public:
  void beaconManagerDidRangeBeacons(KSBeaconManager&, Beacons beacons) override {
    std::lock_guard lock(mutex);
    if (!beacons.empty()) ++passesWithBeacons;
  }
  std::mutex mutex;
  int passesWithBeacons = 0;
};

// The host makes its beacon manager before the SDK is configured or started. The hub that
// creation brings about is the SDK's own: it hears the location client's iBeacons, keeps
// the beacon, and its passes reach the host.
TEST_F(KestrineSDKScenario, ABeaconManagerMadeBeforeTheSDKStartsRangesTheBeaconAndCachesIt) {
  auto heard = std::make_shared<HostBeacons>();
  std::shared_ptr<KSBeaconManager> manager;
  Process process(world, cloud, std::make_shared<Timeline>(), [&] {
    manager = KSBeaconManager::create();
    manager->setDelegate(heard);
  });
  std::vector<int> completions;
  KestrineSDK::startRunningWithAppToken("T", [&](int status) { completions.push_back(status); });
  ASSERT_TRUE(process.runUntil([&] { return !completions.empty(); }));
  EXPECT_EQ(completions, std::vector<int>{KSStatusRunning});

  ASSERT_TRUE(process.runUntil([&] {
    std::lock_guard lock(heard->mutex);
    return heard->passesWithBeacons > 0;
  })) << "the host's manager heard a pass with the beacon";
  auto cached = process.hub()->cachedBeaconWithBeaconID("b-1");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->syncStatus(), KSSyncStatusSynced);
  EXPECT_EQ(process.hub()->cachedBeaconWithIBeaconKey(std::string(kUUID) + ":1:22"), cached);
  manager.reset();
}

// What the host's beacon manager tells, on the virtual clock: every enter and exit by the
// beacons' names (an iBeacon is "ibeacon", a URL beacon its URL's last letter), the passes
// that lacked one of the beacons in range throughout since both were first heard, and the
// Eddystone URLs told.
class StayLog final : public KSBeaconManagerDelegate {
 public:
  explicit StayLog(std::function<double()> now) : now_(std::move(now)) {}
  void beaconManagerDidEnterBeacons(KSBeaconManager&, Beacons beacons) override { note("enter", beacons); }
  void beaconManagerDidExitBeacons(KSBeaconManager&, Beacons beacons) override { note("exit", beacons); }
  void beaconManagerDidRangeBeacons(KSBeaconManager&, Beacons beacons) override {
    std::vector<std::string> names;
    for (const auto& b : beacons) names.push_back(name(*b));
    const auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    std::lock_guard lock(mutex);
    ++passes;
    const bool both = has("ibeacon") && has("url-p");
    if (both) bothHeard = true;
    if (bothHeard && !both) passesMissingOne.push_back(now_());
  }
  void beaconManagerDidDiscoverEddystoneURL(KSBeaconManager&, std::string url) override {
    std::lock_guard lock(mutex);
    events.push_back("url " + url);
  }
  // What was told, sorted: the beacons may come in any order.
  std::vector<std::string> told() {
    std::lock_guard lock(mutex);
    auto out = events;
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<double> passesMissingOne;
  int passes = 0;
  bool bothHeard = false;

 private:
  static std::string name(const KSBeacon& b) {
    const auto e = b.eddystone();
    const auto url = e ? e->URLString() : std::nullopt;
    return url && !url->empty() ? "url-" + url->substr(url->size() - 1) : "ibeacon";
  }
  void note(const char* what, const Beacons& beacons) {
    std::lock_guard lock(mutex);
    for (const auto& b : beacons) events.push_back(std::string(what) + " " + name(*b));
  }
  std::function<double()> now_;
};

platform::sim::SimAdvertiser urlAdvertiser(std::string_view frameHex, bool makersService) {
  platform::sim::SimAdvertiser a;
  a.identifier = platform::Uuid::random();
  const auto frame = velmora::testing::hexBytes(frameHex);
  a.advertisement.serviceData.emplace_back(*platform::bluetooth::BluetoothUUID::parse("FEAA"),
                                           platform::Bytes(frame.begin(), frame.end()));
  // The background scan looks for the maker's service alone: a beacon advertising it is heard
  // there as well.
  if (makersService) a.advertisement.serviceUUIDs.push_back(*platform::bluetooth::BluetoothUUID::parse("FEC4"));
  a.intervalSeconds = 0.5;
  a.rssi = -62;
  return a;
}

// Three beacons stay in range throughout while the app goes to the background at 10 s and
// comes back at 30 s, with the cloud and the store off so none of them is ever synced: an
// iBeacon (ranged by the location services in the background too), a URL beacon that also
// advertises the maker's service (heard by the background scan), and a URL beacon that does
// not (unheard in the background). Coming back to the foreground clears the hub's unsynced
// beacons, but not the ones still being ranged: the first two are entered once, never
// exited, never missing from a pass. The third went from the passes in the background and
// comes back to them; its stay went on, so its URL is told once, as the others' are.
TEST_F(KestrineSDKScenario, BeaconsRangedAcrossATripToTheBackgroundStayEnteredAndTheirURLIsToldOnce) {
  world.radio->addAdvertiser(urlAdvertiser("10 EB 03 6361722e6578616d706c65 2f70", true));  // https://car.example/p
  world.radio->addAdvertiser(urlAdvertiser("10 EB 03 6361722e6578616d706c65 2f71", false));  // https://car.example/q

  const double t0 = world.scheduler->clock()->now().timeIntervalSinceReferenceDate();
  auto log = std::make_shared<StayLog>(
      [&] { return world.scheduler->clock()->now().timeIntervalSinceReferenceDate() - t0; });
  std::shared_ptr<KSBeaconManager> manager;
  Process process(world, cloud, std::make_shared<Timeline>(), [&] {
    manager = KSBeaconManager::create();
    manager->setDelegate(log);
  });
  KestrineSDK::setOptions({{std::string(KSOptionUseApi), Value(false)},
                           {std::string(KSOptionUseLocalStorage), Value(false)}});
  std::optional<int> started;
  KestrineSDK::startRunning([&](int status) { started = status; });
  ASSERT_TRUE(process.runUntil([&] { return started.has_value(); }));
  auto region = std::make_shared<KSBeaconRegion>();
  region->setIdentifier("lot");
  region->setProximityUUIDString(std::string(kUUID));
  manager->startMonitoringBeaconRegion(region);

  world.advanceBy(10);
  const std::vector<std::string> before = {"enter ibeacon", "enter url-p", "enter url-q", "url https://car.example/p",
                                           "url https://car.example/q"};
  ASSERT_EQ(log->told(), before) << "the beacons heard before the trip";
  const int passesBefore = log->passes;
  world.app->perform(platform::sim::SimApp::Step::EnterBackground);
  world.advanceBy(20);
  world.app->perform(platform::sim::SimApp::Step::EnterForeground);
  world.advanceBy(10);
  world.runUntilIdle();

  for (const auto& b : process.hub()->allCachedBeacons()) {
    EXPECT_EQ(b->syncStatus(), KSSyncStatusNotSynced) << "nothing is synced with the cloud off";
  }
  EXPECT_EQ(log->told(), (std::vector<std::string>{"enter ibeacon", "enter url-p", "enter url-q", "enter url-q",
                                                   "exit url-q", "url https://car.example/p",
                                                   "url https://car.example/q"}));
  std::lock_guard lock(log->mutex);
  EXPECT_GT(log->passes, passesBefore + 5) << "ranging went on after the trip";
  EXPECT_TRUE(log->passesMissingOne.empty()) << "first pass without a beacon at " << log->passesMissingOne.front();
  manager.reset();
}

}  // namespace
}  // namespace velmora::kestrine
