#include "beacons/api/KSApiOperationManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "beacons/api/KSPaginator.h"
#include "beacons/foundation/KSOperationQueue.h"
#include "beacons/http/KSNetworkReachabilityManager.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconPendingRecords.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/core/Log.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/URLError.h"
#include "platform/sim/SimReachability.h"
#include "testing/ApiTestSupport.h"
#include "testing/ScopedNumericLocale.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using velmora::testing::ApiTestWorld;
using velmora::testing::BeaconCloudFake;
using Fault = BeaconCloudFake::Fault;

struct FakeHub : KSApiBeaconCachePort {
  std::vector<KSBeaconSyncResult> results;
  bool refreshForApp = true, fullSyncForApp = true, refreshForSite = true, fullSyncForSite = true;
  std::map<std::string, std::shared_ptr<KSBeacon>> byAddress;
  void cacheBeaconsFromSyncResult(const KSBeaconSyncResult& r) override { results.push_back(r); }
  bool canCacheRefreshForApp() override { return refreshForApp; }
  bool canCacheFullSyncForApp() override { return fullSyncForApp; }
  bool canCacheRefreshForSiteID(const std::string&) override { return refreshForSite; }
  bool canCacheFullSyncForSiteID(const std::string&) override { return fullSyncForSite; }
  std::shared_ptr<KSBeacon> cachedBeaconWithSerialNumber(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeacon> cachedBeaconWithBluetoothAddress(const std::string& a) override {
    auto it = byAddress.find(a);
    return it == byAddress.end() ? nullptr : it->second;
  }
  std::shared_ptr<KSBeacon> cachedBeaconWithBeaconID(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeacon> cachedBeaconWithIBeaconKey(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeacon> cachedBeaconWithEddystoneUIDString(const std::string&) override { return nullptr; }
};

struct FakeSites : KSApiSiteCachePort {
  std::vector<KSSiteSyncResult> results;
  std::map<std::string, std::shared_ptr<KSSite>> cached;
  bool siteExpired = true, appSitesExpired = true;
  void cacheSitesFromSyncResult(const KSSiteSyncResult& r) override { results.push_back(r); }
  std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& id) override {
    auto it = cached.find(id);
    return it == cached.end() ? nullptr : it->second;
  }
  bool hasCacheExpiredForSiteWithID(const std::string&) override { return siteExpired; }
  bool hasCacheExpiredForSitesForApp() override { return appSitesExpired; }
};

struct FakeRegions : KSApiRegionCachePort {
  std::vector<KSBeaconRegionSyncResult> results;
  void cacheBeaconRegionsFromSyncResult(const KSBeaconRegionSyncResult& r) override { results.push_back(r); }
};

struct FakeSDK : KSApiSDKPort {
  int tokenStatus = 2;
  bool usingApi = true;
  int stops = 0;
  int appTokenVerificationStatus() override { return tokenStatus; }
  bool isUsingApi() override { return usingApi; }
  void stopRunning() override { ++stops; }
};

struct FakeStore : KSApiStorePort {
  int saves = 0;
  std::vector<std::string> postedEvents;
  void saveContext() override { ++saves; }
  void updateEventPostedAt(const std::string& id, platform::Date) override { postedEvents.push_back(id); }
};

struct FakeRecord : KSApiPostable {
  int n;
  bool isEvent;
  bool unwritable;  // carries a NaN, which JSON cannot hold
  bool priority = false;
  std::optional<platform::Date> lastPostedAt;
  FakeRecord(int n, bool isEvent, bool unwritable = false) : n(n), isEvent(isEvent), unwritable(unwritable) {}
  Value toDictionary() const override {
    if (unwritable) return Value::makeDict({{"n", n}, {"rssi", std::numeric_limits<double>::quiet_NaN()}});
    return Value::makeDict({{"n", n}});
  }
  void setLastPostedAt(platform::Date at) override { lastPostedAt = at; }
  std::optional<std::string> eventID() const override {
    return isEvent ? std::optional<std::string>("E" + std::to_string(n)) : std::nullopt;
  }  bool isPriority() const override { return priority; }
};

Value beaconItem(int i, const char* siteID = "S1") {
  return Value::makeDict({{"id", "B" + std::to_string(i)}, {"siteID", siteID}});
}
platform::Array beaconItems(int n) {
  platform::Array out;
  for (int i = 0; i < n; ++i) out.push_back(beaconItem(i));
  return out;
}

class KSApiOperationManagerTest : public ::testing::Test {
 protected:
  ApiTestWorld world{2};
  velmora::testing::TempDir dir;
  std::filesystem::path defaultsFile = dir.path() / "defaults.plist";
  std::shared_ptr<KSUserDefaultsManager> defaults =
      std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(defaultsFile));
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  std::shared_ptr<platform::sim::SimReachability> sim = platform::sim::SimReachability::create(world.scheduler);
  std::shared_ptr<KSNetworkReachabilityManager> reachability =
      KSNetworkReachabilityManager::initWithReachability(sim->forInternet(), world.scheduler, center);
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<FakeSites> sites = std::make_shared<FakeSites>();
  std::shared_ptr<FakeRegions> regions = std::make_shared<FakeRegions>();
  std::shared_ptr<FakeSDK> sdk = std::make_shared<FakeSDK>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<KSApiOperationManager> manager;

  void SetUp() override {
    reachability->startMonitoring();
    world.drain();
    manager = makeManager(defaults);
  }
  void TearDown() override {
    manager.reset();
    world.drain();
  }

  std::shared_ptr<KSApiOperationManager> makeManager(std::shared_ptr<KSUserDefaultsManager> d) {
    KSApiOperationManagerPorts ports;
    ports.beaconCache = [h = hub] { return h; };
    ports.siteCache = [s = sites] { return s; };
    ports.regionCache = [r = regions] { return r; };
    ports.sdk = [s = sdk] { return s; };
    ports.store = [s = store] { return s; };
    return KSApiOperationManager::create(world.client, std::move(d), std::move(ports), reachability, center);
  }

  std::size_t queued() const {
    std::size_t n = 0;
    for (auto q : {manager->beaconApiOperationQueue(), manager->siteApiOperationQueue(),
                   manager->beaconRegionApiOperationQueue(), manager->beaconVisitApiOperationQueue(),
                   manager->eventApiOperationQueue()}) {
      n += q->operationCount();
    }
    return n;
  }
  // Runs posted work and waits for the loopback replies until every queue stays empty.
  bool settle() {
    for (int round = 0; round < 100; ++round) {
      world.drain();
      if (!world.drainUntil([&] { return queued() == 0; })) return false;
      world.drain();
      if (queued() == 0) return true;
    }
    return false;
  }
  std::optional<double> throttleSeconds() {
    auto until = std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(defaultsFile))->apiRetryAfter();
    if (!until) return std::nullopt;
    return until->timeIntervalSince(world.now());
  }
};

TEST_F(KSApiOperationManagerTest, TheGateNeedsReachabilityTheApiAVerifiedTokenAndNoPendingRetry) {
  struct Row {
    const char* name;
    std::uint32_t flags;
    bool usingApi;
    int tokenStatus;
    std::optional<double> retryAfterFromNow;
    bool opens;
  };
  const std::vector<Row> rows = {
      {"all hold", platform::net::kReachabilityReachable, true, 2, std::nullopt, true},
      {"retry time passed", platform::net::kReachabilityReachable, true, 2, -1.0, true},
      {"not reachable", 0, true, 2, std::nullopt, false},
      {"API off", platform::net::kReachabilityReachable, false, 2, std::nullopt, false},
      {"token unverified", platform::net::kReachabilityReachable, true, 1, std::nullopt, false},
      {"token invalid", platform::net::kReachabilityReachable, true, 3, std::nullopt, false},
      {"retry pending", platform::net::kReachabilityReachable, true, 2, 5.0, false},
      {"retry time now", platform::net::kReachabilityReachable, true, 2, 0.0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim->setFlags(row.flags);
    world.drain();
    sdk->usingApi = row.usingApi;
    sdk->tokenStatus = row.tokenStatus;
    defaults->setApiRetryAfter(row.retryAfterFromNow
                                   ? std::optional(world.now().addingTimeInterval(*row.retryAfterFromNow))
                                   : std::nullopt);
    EXPECT_EQ(manager->shouldRunOperations(), row.opens);
    manager->syncSiteWithSiteID("S1");
    manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
    EXPECT_EQ(queued(), row.opens ? 2u : 0u);
    manager->cancelAllOperations();
    settle();
  }
}

// The cloud's calls have a deadline of their own (a second here): a reply dripped a byte at a
// time, each well within the idle time-out, still ends the call, and the beacon queue the
// call held goes on to the work behind it. Once the cloud answers again, so do the calls.
struct ShortCloudDeadline {
  ShortCloudDeadline() { KSApiClient::setDeadlineSeconds(1); }
  ~ShortCloudDeadline() { KSApiClient::setDeadlineSeconds(0); }
};
class KSApiOperationManagerDeadlineTest : public ShortCloudDeadline, public KSApiOperationManagerTest {};

TEST_F(KSApiOperationManagerDeadlineTest, ADripFedCallEndsAtTheDeadlineAndTheQueueBehindItMovesOn) {
  ASSERT_EQ(world.client->sessionConfiguration().resourceTimeoutSeconds, 1.0);
  world.cloud.putRecord("beacons/AA:01", "beacon", beaconItem(1));
  world.cloud.putRecord("beacons/AA:02", "beacon", beaconItem(2));
  // About 40 bytes at two a second: twenty seconds of reply.
  world.cloud.setFault("GET", "beacons/AA:01",
                       Fault{.times = 1, .trickleBytes = 1, .trickleInterval = std::chrono::milliseconds(500)});
  manager->syncBeaconWithBluetoothAddress("AA:01");
  manager->syncBeaconWithBluetoothAddress("AA:02");  // waits behind it on the beacon queue
  ASSERT_EQ(manager->beaconApiOperationQueue()->operationCount(), 2u);
  ASSERT_TRUE(settle());
  EXPECT_EQ(queued(), 0u);
  ASSERT_GE(hub->results.size(), 1u);
  EXPECT_EQ(hub->results[0].beaconIdentifierString, "AA:01");
  EXPECT_TRUE(hub->results[0].beacons.empty());
  EXPECT_EQ(hub->results[0].httpStatusCode, std::nullopt);
  EXPECT_EQ(throttleSeconds(), 10.0);  // a failure without a status, as any time-out

  // The cloud answers again: once the throttle is over, both beacons sync.
  hub->results.clear();
  defaults->setApiRetryAfter(std::nullopt);
  manager->syncBeaconWithBluetoothAddress("AA:01");
  manager->syncBeaconWithBluetoothAddress("AA:02");
  ASSERT_TRUE(settle());
  ASSERT_EQ(hub->results.size(), 2u);
  for (const auto& result : hub->results) {
    EXPECT_EQ(result.httpStatusCode, 200) << *result.beaconIdentifierString;
    EXPECT_EQ(result.beacons.size(), 1u) << *result.beaconIdentifierString;
  }
}

TEST_F(KSApiOperationManagerTest, AddTestsDropTwinsOfLiveOperations) {
  manager->syncSiteWithSiteID("S1");
  manager->syncSiteWithSiteID("S1");
  manager->syncSiteWithSiteID("S2");
  manager->syncSiteWithSiteID("");
  EXPECT_EQ(manager->siteApiOperationQueue()->operationCount(), 2u);

  manager->syncBeaconsInSiteWithSiteID("S1", std::nullopt);
  manager->syncBeaconsNearbyBeaconWithBluetoothAddress("AA:BB");  // a site's beacons are syncing
  EXPECT_EQ(manager->beaconApiOperationQueue()->operationCount(), 1u);

  EXPECT_TRUE(manager->syncBeaconRegionsWithAppToken("tok"));
  EXPECT_FALSE(manager->syncBeaconRegionsWithAppToken("tok"));
  manager->cancelAllOperations();
  settle();

  manager->syncBeaconWithBluetoothAddress("AA:01");
  manager->syncBeaconWithBluetoothAddress("AA:01");
  manager->syncBeaconWithSerialNumber("AA:01");  // same text, another identifier type
  for (int i = 0; i < 6; ++i) manager->syncBeaconsNearbyBeaconWithBluetoothAddress("CC:" + std::to_string(i));
  // Two GETs, then nearby syncs until the queue holds more than five.
  EXPECT_EQ(manager->beaconApiOperationQueue()->operationCount(), 6u);
  manager->cancelAllOperations();
  settle();
}

TEST_F(KSApiOperationManagerTest, StartTestsSkipCallsTheCachesDoNotNeed) {
  auto synced = std::make_shared<KSBeacon>();
  synced->setSyncStatus(KSSyncStatusSynced);
  hub->byAddress["AA:01"] = synced;
  hub->fullSyncForApp = false;
  manager->syncBeaconWithBluetoothAddress("AA:01");   // already synced
  manager->syncSiteWithSiteID("never-cached");         // a site the cache never held
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);  // no full sync due
  sites->appSitesExpired = false;
  manager->syncAllSitesForAppModifiedAfter(std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(world.cloud.log().empty());
  EXPECT_TRUE(hub->results.empty());

  // A synced beacon's neighbourhood is asked for again only after 300 s.
  synced->setSyncedAt(world.now().addingTimeInterval(-299));
  manager->syncBeaconsNearbyBeaconWithBluetoothAddress("AA:01");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(world.cloud.log().empty());
  synced->setSyncedAt(world.now().addingTimeInterval(-300));
  world.cloud.putList("beacons/AA:01/nearby", "beacons", beaconItems(2));
  manager->syncBeaconsNearbyBeaconWithBluetoothAddress("AA:01");
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.hits("GET", "beacons/AA:01/nearby"), 1u);
  ASSERT_EQ(hub->results.size(), 1u);
  EXPECT_EQ(hub->results[0].siteID, "S1");

  // Nearby sites only after moving the distance filter.
  world.cloud.putList("sites/nearby", "sites", {Value::makeDict({{"id", "S9"}})});
  const platform::location::Location here{.latitude = 52.0, .longitude = 13.0};
  manager->syncSitesNearbyLocation(here);
  ASSERT_TRUE(settle());
  manager->syncSitesNearbyLocation(platform::location::Location{.latitude = 52.01, .longitude = 13.0});  // ~1.1 km
  ASSERT_TRUE(settle());
  manager->syncSitesNearbyLocation(platform::location::Location{.latitude = 52.02, .longitude = 13.0});  // ~2.2 km
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.hits("GET", "sites/nearby"), 2u);
  EXPECT_EQ(sites->results.size(), 2u);
}

TEST_F(KSApiOperationManagerTest, APagedSyncDeliversOneResultPerPageAndMarksTheLast) {
  world.cloud.putList("beacons", "beacons", beaconItems(250));
  world.cloud.putList("sites/S1/beacons", "beacons", beaconItems(250));
  const auto since = world.now().addingTimeInterval(-3600);
  manager->syncAllBeaconsForAppModifiedAfter(since);
  ASSERT_TRUE(settle());
  manager->syncBeaconsInSiteWithSiteID("S1", std::nullopt);
  ASSERT_TRUE(settle());
  ASSERT_EQ(hub->results.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    const auto& app = hub->results[i];
    EXPECT_EQ(app.httpStatusCode, 200);
    EXPECT_EQ(app.beacons.size(), i < 2 ? 100u : 50u);
    EXPECT_EQ(app.includeLatestForApp, i == 2);
    EXPECT_EQ(app.modifiedAfter, since);
    EXPECT_EQ(app.siteID, std::nullopt);
    const auto& site = hub->results[3 + i];
    EXPECT_FALSE(site.includeLatestForApp);
    EXPECT_EQ(site.siteID, i == 2 ? std::optional<std::string>("S1") : std::nullopt);
  }
}

// A walk cut short (by the record bound or by an empty page before the last) hands on every
// page it took, but none of them closes the sync: no "latest for the app", no site ID.
TEST_F(KSApiOperationManagerTest, AWalkCutShortClosesNoSync) {
  struct Row {
    const char* name;
    std::uint64_t bound;
    std::optional<Fault> fault;
    std::size_t pages;
  };
  const Row rows[] = {
      {"the record bound", 10, std::nullopt, 10},
      {"an empty page mid-way", 0, Fault{.kind = Fault::Kind::EmptyPage, .page = 3}, 3},
  };
  world.cloud.setServerPerPage(1);
  world.cloud.putList("beacons", "beacons", beaconItems(11));
  world.cloud.putList("sites/S1/beacons", "beacons", beaconItems(11));
  platform::Array siteItems;
  for (int i = 0; i < 11; ++i) siteItems.push_back(Value::makeDict({{"id", "S" + std::to_string(i)}}));
  world.cloud.putList("sites", "sites", siteItems);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hub->results.clear();
    sites->results.clear();
    world.cloud.clearFaults();
    world.client->setMaximumWalkRecords(row.bound);
    if (row.fault) {
      for (const char* path : {"beacons", "sites/S1/beacons", "sites"}) world.cloud.setFault("GET", path, *row.fault);
    }
    manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
    ASSERT_TRUE(settle());
    manager->syncBeaconsInSiteWithSiteID("S1", std::nullopt);
    ASSERT_TRUE(settle());
    manager->syncAllSitesForAppModifiedAfter(std::nullopt);
    ASSERT_TRUE(settle());
    ASSERT_EQ(hub->results.size(), 2 * row.pages);
    for (const auto& r : hub->results) {
      EXPECT_FALSE(r.includeLatestForApp);
      EXPECT_EQ(r.siteID, std::nullopt);
    }
    ASSERT_EQ(sites->results.size(), row.pages);
    for (const auto& r : sites->results) EXPECT_FALSE(r.includeLatestForApp);
  }
  // The same lists walked to their end close each sync on their last page.
  hub->results.clear();
  sites->results.clear();
  world.cloud.clearFaults();
  world.client->setMaximumWalkRecords(0);
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
  ASSERT_TRUE(settle());
  manager->syncBeaconsInSiteWithSiteID("S1", std::nullopt);
  ASSERT_TRUE(settle());
  manager->syncAllSitesForAppModifiedAfter(std::nullopt);
  ASSERT_TRUE(settle());
  ASSERT_EQ(hub->results.size(), 22u);
  EXPECT_TRUE(hub->results[10].includeLatestForApp);
  EXPECT_EQ(hub->results[21].siteID, "S1");
  ASSERT_EQ(sites->results.size(), 11u);
  EXPECT_TRUE(sites->results[10].includeLatestForApp);
}

TEST_F(KSApiOperationManagerTest, AMalformedRecordIsSkippedAndTheRestOfItsPageDelivered) {
  world.cloud.putList("beacons", "beacons", beaconItems(100));
  world.cloud.setFault("GET", "beacons", Fault{.kind = Fault::Kind::BadItem});
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
  ASSERT_TRUE(settle());
  ASSERT_EQ(hub->results.size(), 1u);
  EXPECT_EQ(hub->results[0].beacons.size(), 99u);
  EXPECT_TRUE(hub->results[0].includeLatestForApp);
}

TEST_F(KSApiOperationManagerTest, VisitsPostTenAtATimeEachBatchAfterThePreviousSucceeded) {
  std::vector<std::shared_ptr<FakeRecord>> visits;
  for (int i = 0; i < 25; ++i) {
    visits.push_back(std::make_shared<FakeRecord>(i, false));
    manager->postBeaconVisit(visits.back());
  }
  EXPECT_EQ(manager->beaconVisitApiOperationQueue()->operationCount(), 1u);
  ASSERT_TRUE(settle());
  auto log = world.cloud.log();
  ASSERT_EQ(log.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : log) {
    EXPECT_EQ(r.path, "/api/beaconvisits");
    sizes.push_back(r.json["beaconVisits"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(log[1].json["beaconVisits"][0]["n"], Value(10));
  EXPECT_EQ(manager->pendingBeaconVisitCount(), 0u);
  EXPECT_EQ(store->saves, 3);
  for (const auto& v : visits) EXPECT_EQ(v->lastPostedAt, world.now());

  for (int i = 0; i < 3; ++i) manager->postEvent(std::make_shared<FakeRecord>(i, true));
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.log().back().json["events"].size(), 3u);
  EXPECT_EQ(store->postedEvents, (std::vector<std::string>{"E0", "E1", "E2"}));
}

TEST_F(KSApiOperationManagerTest, ARecordThatCannotBeWrittenIsDroppedAndTheRestOfItsBatchPosted) {
  // Event 3 spoils the first batch, event 11 and the ten from 14 on the second (which would
  // hold nothing else but 12 and 13).
  const auto unwritable = [](int n) { return n == 3 || n == 11 || (n >= 14 && n <= 23); };
  platform::LogCapture log;
  for (int i = 0; i < 27; ++i) manager->postEvent(std::make_shared<FakeRecord>(i, true, unwritable(i)));
  ASSERT_TRUE(settle());

  std::vector<int> sent;
  std::vector<std::size_t> sizes;
  for (const auto& r : world.cloud.log()) {
    EXPECT_EQ(r.path, "/api/events");
    sizes.push_back(r.json["events"].size());
    for (std::size_t i = 0; i < r.json["events"].size(); ++i) {
      sent.push_back(static_cast<int>(r.json["events"][i]["n"].toInt64().value_or(-1)));
    }
  }
  std::vector<int> good;
  std::vector<std::string> goodIDs;
  for (int i = 0; i < 27; ++i) {
    if (unwritable(i)) continue;
    good.push_back(i);
    goodIDs.push_back("E" + std::to_string(i));
  }
  EXPECT_EQ(sent, good);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 5}));
  EXPECT_EQ(store->postedEvents, goodIDs) << "only what was sent is marked posted";
  EXPECT_EQ(manager->pendingEventCount(), 0u);
  EXPECT_EQ(log.count("cannot be written as JSON"), 12u);
  EXPECT_EQ(log.count("dropped event E3 from its batch"), 1u);
  EXPECT_FALSE(throttleSeconds()) << "a record dropped here is no failure of the cloud";

  // Later batches go out as before.
  manager->postEvent(std::make_shared<FakeRecord>(30, true));
  ASSERT_TRUE(settle());
  ASSERT_EQ(world.cloud.log().size(), 3u);
  EXPECT_EQ(world.cloud.log().back().json["events"][0]["n"], Value(30));
}

// While a batch is on its way, priority events go ahead of every other pending event and
// the oldest pending one not in that batch nor of priority is the one let go of; the batch's
// answer, a success or a rejection, removes its own records and no others.
TEST_F(KSApiOperationManagerTest, PriorityEventsAndLettingGoLeaveTheBatchBeingSentInPlace) {
  struct Case {
    int status;  // of the answer to the first batch; 0: the route's own
    bool firstBatchPosted;
  };
  for (const Case c : {Case{0, true}, Case{400, false}}) {
    SCOPED_TRACE(c.status);
    world.cloud.clearLog();
    store->postedEvents.clear();
    world.cloud.setFault("POST", "events", Fault{.status = c.status, .kind = Fault::Kind::Hold, .times = 1});
    for (int i = 0; i < 15; ++i) manager->postEvent(std::make_shared<FakeRecord>(i, true));
    ASSERT_TRUE(world.drainUntil([&] { return world.cloud.hits("POST", "events") == 1; }));

    auto letGo = [&] {
      auto record = manager->letGoOfOldestEvent();
      return record ? record->eventID().value_or("?") : std::string("none");
    };
    EXPECT_EQ(letGo(), "E10") << "the batch being sent keeps its records";
    for (int n : {100, 101}) {
      auto urgent = std::make_shared<FakeRecord>(n, true);
      urgent->priority = true;
      manager->postEvent(urgent);
    }
    EXPECT_EQ(letGo(), "E11") << "priority events are never let go of";
    EXPECT_EQ(manager->pendingEventCount(), 15u);

    world.cloud.releaseHeld();
    ASSERT_TRUE(settle());
    // Nothing is left for another ask.
    manager->queueNextEventRequestOperation();
    ASSERT_TRUE(settle());
    std::vector<std::vector<std::string>> sent;
    for (const auto& r : world.cloud.log()) {
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < r.json["events"].size(); ++i) {
        ids.push_back("E" + std::to_string(r.json["events"][i]["n"].toInt64().value_or(-1)));
      }
      sent.push_back(std::move(ids));
    }
    const std::vector<std::string> first = {"E0", "E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9"};
    const std::vector<std::string> second = {"E100", "E101", "E12", "E13", "E14"};
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{first, second}));
    std::vector<std::string> marked = c.firstBatchPosted ? first : std::vector<std::string>{};
    marked.insert(marked.end(), second.begin(), second.end());
    EXPECT_EQ(store->postedEvents, marked);
    EXPECT_EQ(manager->pendingEventCount(), 0u);
    EXPECT_EQ(letGo(), "none");
  }
}

TEST_F(KSApiOperationManagerTest, ReachabilityPostsThePendingBacklogButStartsNoSync) {
  sim->setFlags(0);
  world.drain();
  for (int i = 0; i < 3; ++i) manager->postEvent(std::make_shared<FakeRecord>(i, true));
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
  EXPECT_EQ(queued(), 0u);
  sdk->tokenStatus = 1;
  sim->setFlags(platform::net::kReachabilityReachable);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(world.cloud.log().empty());  // token unverified: nothing
  sdk->tokenStatus = 2;
  sim->setFlags(0);
  world.drain();
  sim->setFlags(platform::net::kReachabilityReachable);
  ASSERT_TRUE(settle());
  ASSERT_EQ(world.cloud.log().size(), 1u);
  EXPECT_EQ(world.cloud.log()[0].path, "/api/events");
}

TEST_F(KSApiOperationManagerTest, RetryAfterClosesEveryQueueAlsoForANewManagerOverTheSameDefaults) {
  world.cloud.putRecord("sites/S1", "site", Value::makeDict({{"id", "S1"}}));
  sites->cached["S1"] = std::make_shared<KSSite>();
  sites->cached["S1"]->setSiteID("S1");
  world.cloud.setFault("GET", "sites/S1", Fault{.status = 503, .retryAfter = "30", .times = 1});
  manager->syncSiteWithSiteID("S1");
  ASSERT_TRUE(settle());
  EXPECT_EQ(throttleSeconds(), 30.0);
  ASSERT_EQ(sites->results.size(), 1u);
  EXPECT_EQ(sites->results[0].httpStatusCode, 503);
  EXPECT_EQ(sites->results[0].siteID, "S1");

  auto restarted = makeManager(std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(defaultsFile)));
  EXPECT_FALSE(restarted->shouldRunOperations());
  for (auto* m : {manager.get(), restarted.get()}) {
    m->syncSiteWithSiteID("S1");
    m->syncAllBeaconsForAppModifiedAfter(std::nullopt);
    m->postEvent(std::make_shared<FakeRecord>(1, true));
    EXPECT_TRUE(m->syncBeaconRegionsWithAppToken("tok") == false);
  }
  EXPECT_EQ(queued(), 0u);
  world.scheduler->advanceBy(30.5);
  EXPECT_TRUE(restarted->shouldRunOperations());
  manager->syncSiteWithSiteID("S1");
  ASSERT_TRUE(settle());
  EXPECT_EQ(sites->results.back().httpStatusCode, 200);
}

// The "Retry-After" text is a decimal number of seconds, read with a point in every locale;
// a delay beyond a day (or beyond every date) closes the gate for a day, a time the
// defaults can hold and that does pass.
TEST_F(KSApiOperationManagerTest, RetryAfterIsDecimalAndBounded) {
  constexpr double kDay = KSApiOperationManager::kLongestRetryAfterInSeconds;
  const std::pair<const char*, double> rows[] = {
      {"120", 120.0},
      {"1.5", 1.5},
      {" 45", 45.0},
      {"0x10", 10.0},  // "0" and then text: no delay given, the default
      {"-30", 10.0},
      {"inf", 10.0},
      {"1e300", kDay},
      {"1e400", kDay},
      {"9300000000000", kDay},
      {"90000", kDay},
      {"2.75", 2.75},
      {"1.5e999", kDay},
      {"2.5e-400", 10.0},  // below every double: no delay given
  };
  world.cloud.putRecord("sites/S1", "site", Value::makeDict({{"id", "S1"}}));
  sites->cached["S1"] = std::make_shared<KSSite>();
  sites->cached["S1"]->setSiteID("S1");
  velmora::testing::ScopedNumericLocale german(velmora::testing::kDecimalCommaLocale);
  ASSERT_TRUE(german.decimalComma()) << velmora::testing::kNoDecimalCommaLocale;
  for (const auto& [text, seconds] : rows) {
    SCOPED_TRACE(text);
    defaults->setApiRetryAfter(std::nullopt);
    world.cloud.setFault("GET", "sites/S1", Fault{.status = 503, .retryAfter = text, .times = 1});
    manager->syncSiteWithSiteID("S1");
    ASSERT_TRUE(settle());
    EXPECT_EQ(throttleSeconds(), seconds);
    EXPECT_FALSE(manager->shouldRunOperations());
    world.scheduler->advanceBy(seconds - 0.5);
    EXPECT_FALSE(manager->shouldRunOperations());
    world.scheduler->advanceBy(1.0);
    EXPECT_TRUE(manager->shouldRunOperations());
  }
}

// Failures without a usable "Retry-After" in a row hold the cloud off longer each time, up to
// the longest backoff; a successful call starts over at 10 s, and a server's delay is kept as
// given without breaking the run. Each hold is checked on both sides of its end.
TEST_F(KSApiOperationManagerTest, FailuresInARowDoubleTheHoldUntilACallSucceeds) {
  constexpr double kCap = KSApiOperationManager::kLongestBackoffInSeconds;
  struct Step {
    int status;  // 0: the call succeeds
    const char* retryAfter;
    double hold;
  };
  const Step steps[] = {
      {500, nullptr, 10.0},  {500, nullptr, 20.0}, {503, nullptr, 40.0},   {429, "0", 80.0},
      {503, "30", 30.0},     {500, nullptr, 160.0}, {502, "soon", 320.0}, {500, nullptr, kCap},
      {500, nullptr, kCap},  {0, nullptr, 0.0},     {500, nullptr, 10.0},  {500, nullptr, 20.0},
      {503, "45", 45.0},     {0, nullptr, 0.0},     {503, nullptr, 10.0},
  };
  world.cloud.putRecord("sites/S1", "site", Value::makeDict({{"id", "S1"}}));
  sites->cached["S1"] = std::make_shared<KSSite>();
  sites->cached["S1"]->setSiteID("S1");
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << n++ << ": " << step.status);
    if (step.status) {
      Fault fault{.status = step.status, .times = 1};
      if (step.retryAfter) fault.retryAfter = step.retryAfter;
      world.cloud.setFault("GET", "sites/S1", fault);
    }
    manager->syncSiteWithSiteID("S1");
    ASSERT_TRUE(settle());
    ASSERT_EQ(sites->results.back().httpStatusCode, step.status ? step.status : 200);
    if (!step.status) continue;
    EXPECT_EQ(throttleSeconds(), step.hold);
    world.scheduler->advanceBy(step.hold - 0.5);
    EXPECT_FALSE(manager->shouldRunOperations());
    world.scheduler->advanceBy(1.0);
    EXPECT_TRUE(manager->shouldRunOperations());
  }
}

// A walk is one call: pages answered before the one that fails do not end the run of failures;
// only a walk that reaches its list's end does.
TEST_F(KSApiOperationManagerTest, AWalkFailingPastItsFirstPagesStillDoublesTheHold) {
  world.cloud.putList("beacons", "beacons", beaconItems(250));
  const std::pair<bool, double> walks[] = {{true, 10.0}, {true, 20.0}, {true, 40.0}, {false, 0.0}, {true, 10.0}};
  for (const auto& [fails, hold] : walks) {
    SCOPED_TRACE(hold);
    world.cloud.clearFaults();
    if (fails) world.cloud.setFault("GET", "beacons", Fault{.status = 500, .page = 3});
    world.cloud.clearLog();
    manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
    ASSERT_TRUE(settle());
    EXPECT_EQ(world.cloud.hits("GET", "beacons"), 3u);
    if (!fails) continue;
    EXPECT_EQ(throttleSeconds(), hold);
    world.scheduler->advanceBy(hold + 0.5);
  }
}

// Calls that were on their way together and fail together are one failure, not several in a
// row: the hold they set is the first step's, and the next failure after it the second's.
TEST_F(KSApiOperationManagerTest, CallsFailingTogetherTakeOneStepOfTheBackoff) {
  world.cloud.putRecord("sites/S1", "site", Value::makeDict({{"id", "S1"}}));
  sites->cached["S1"] = std::make_shared<KSSite>();
  sites->cached["S1"]->setSiteID("S1");
  world.cloud.setFault("GET", "sites/S1", Fault{.status = 500});
  world.cloud.setFault("GET", "beacons/AA:01", Fault{.status = 500});
  world.cloud.setFault("GET", "beacons/AA:02", Fault{.status = 500});
  manager->syncSiteWithSiteID("S1");
  manager->syncBeaconWithBluetoothAddress("AA:01");
  manager->syncBeaconWithBluetoothAddress("AA:02");  // waits behind AA:01, still within the hold
  ASSERT_EQ(queued(), 3u);
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.hits("GET", "beacons/AA:02"), 0u);  // refused by the hold, kept for its end
  // (The loopback wait may move the virtual clock on a little after the hold was set.)
  EXPECT_NEAR(throttleSeconds().value_or(0), 10.0, 1.0);
  world.scheduler->advanceBy(10.5);
  ASSERT_TRUE(settle());  // the hold's end asks for AA:02 again, which fails: the next step
  EXPECT_EQ(world.cloud.hits("GET", "beacons/AA:02"), 1u);
  EXPECT_NEAR(throttleSeconds().value_or(0), 20.0, 1.0);
}

// The server's time is waited on uptime: a step of the wall clock either way neither keeps the
// gate shut for the step's length nor opens it early. Each row against the same run unstepped.
TEST_F(KSApiOperationManagerTest, RetryAfterWaitsOnUptimeWhateverTheWallClockDoes) {
  const std::pair<const char*, double> steps[] = {
      {"no step", 0.0}, {"an hour back", -3600.0}, {"two days back", -2 * 86400.0}, {"10 s forward", 10.0}};
  world.cloud.putRecord("sites/S1", "site", Value::makeDict({{"id", "S1"}}));
  sites->cached["S1"] = std::make_shared<KSSite>();
  sites->cached["S1"]->setSiteID("S1");
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    defaults->setApiRetryAfter(std::nullopt);
    world.cloud.setFault("GET", "sites/S1", Fault{.status = 503, .retryAfter = "30", .times = 1});
    manager->syncSiteWithSiteID("S1");
    ASSERT_TRUE(settle());
    world.scheduler->setWallTime(world.now().addingTimeInterval(step));
    world.scheduler->advanceBy(29.5);
    EXPECT_FALSE(manager->shouldRunOperations());
    world.scheduler->advanceBy(1.0);
    EXPECT_TRUE(manager->shouldRunOperations());
  }
}

// Across a restart only the stored date exists: what is left of it is waited from the start
// on uptime, and never longer than the longest throttle, however far the clock went back.
TEST_F(KSApiOperationManagerTest, AStoredRetryTimeWaitsAtMostTheLongestThrottleAfterARestart) {
  constexpr double kDay = KSApiOperationManager::kLongestRetryAfterInSeconds;
  struct Row {
    const char* name;
    double storedFromNow;  // where the stored retry time lies when the new process starts
    double stepAfterStart;
    double opensAfter;
  };
  const Row rows[] = {
      {"30 s left", 30.0, 0.0, 30.0},
      {"set, then the clock went back two days", 2 * 86400.0 + 30.0, 0.0, kDay},
      {"30 s left, then the clock goes back two days", 30.0, -2 * 86400.0, 30.0},
      // The stored date is judged again at every look: a step forward brings it nearer.
      {"30 s left, then the clock goes 10 s forward", 30.0, 10.0, 20.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    defaults->setApiRetryAfter(world.now().addingTimeInterval(row.storedFromNow));
    auto restarted = makeManager(std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(defaultsFile)));
    EXPECT_FALSE(restarted->shouldRunOperations());
    world.scheduler->setWallTime(world.now().addingTimeInterval(row.stepAfterStart));
    world.scheduler->advanceBy(row.opensAfter - 0.5);
    EXPECT_FALSE(restarted->shouldRunOperations());
    world.scheduler->advanceBy(1.0);
    EXPECT_TRUE(restarted->shouldRunOperations());
  }
}

// A stored hold keeps its length with its date: across a restart it holds at most that
// length of uptime from the start, whatever the wall clock says then (a board without a
// clock battery boots in 1970), and ends earlier when the wall clock, set right later,
// reaches its date.
TEST_F(KSApiOperationManagerTest, AStoredHoldEndsWithinItsOwnLengthOnAClockSetLater) {
  struct Row {
    const char* name;
    double left;     // how much of the hold was left when the first run ended
    double length;   // the hold's length
    double offBy;    // the wall clock of the second run, against the right time
    double setRightAt;  // seconds after the start the network sets the clock right
    double opensAfter;
  };
  const double to1970 = platform::Date::fromUnixSeconds(0).timeIntervalSince(world.now());
  const Row rows[] = {
      {"10 s hold, boot in 1970, clock set 60 s in", 10, 10, to1970, 60, 10},
      {"30 s left of 60, clock two days behind", 30, 60, -2 * 86400.0, 1e9, 60},
      {"30 s left of 60, clock two days behind, set right 5 s in", 30, 60, -2 * 86400.0, 5, 30},
      {"5 s left of 10, clock right", 5, 10, 0, 1e9, 5},
      {"30 s left of 60, clock a day ahead", 30, 60, 86400.0, 1e9, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::Date right = world.now();
    defaults->setApiRetryAfter(right.addingTimeInterval(row.left), row.length);
    world.scheduler->setWallTime(right.addingTimeInterval(row.offBy));
    auto restarted = makeManager(std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(defaultsFile)));
    double opened = -1;
    for (int tenth = 0; tenth <= 1000 && opened < 0; ++tenth) {
      if (tenth == static_cast<int>(row.setRightAt * 10)) {
        world.scheduler->setWallTime(right.addingTimeInterval(tenth / 10.0));
      }
      if (restarted->shouldRunOperations()) opened = tenth / 10.0;
      world.scheduler->advanceBy(0.1);
    }
    EXPECT_NEAR(opened, row.opensAfter, 0.15);
    world.scheduler->setWallTime(right.addingTimeInterval(100.1));
  }
}

// What a stored hold refuses is made once it ends: an app restarted 5 s before its end asks
// for a site, the beacons, a post and the beacons near one during the hold, and each goes to
// the cloud at its end.
TEST_F(KSApiOperationManagerTest, WhatAStoredHoldRefusedIsMadeWhenItEnds) {
  world.cloud.putRecord("sites/S1", "site", Value::makeDict({{"id", "S1"}}));
  sites->cached["S1"] = std::make_shared<KSSite>();
  sites->cached["S1"]->setSiteID("S1");
  world.cloud.setFault("GET", "sites/S1", Fault{.status = 503, .retryAfter = "10", .times = 1});
  manager->syncSiteWithSiteID("S1");
  ASSERT_TRUE(settle());
  ASSERT_EQ(throttleSeconds(), 10.0);
  world.scheduler->advanceBy(5);
  manager.reset();
  world.drain();
  const std::size_t before = world.cloud.log().size();

  manager = makeManager(std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(defaultsFile)));
  manager->syncSiteWithSiteID("S1");
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
  manager->postEvent(std::make_shared<FakeRecord>(1, true));
  manager->syncBeaconsNearbyBeaconWithBluetoothAddress("AA:01");
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.log().size(), before) << "the hold let a request through";
  world.scheduler->advanceBy(4);
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.log().size(), before);
  world.scheduler->advanceBy(1.5);
  ASSERT_TRUE(settle());
  std::multiset<std::string> paths;
  for (std::size_t i = before; i < world.cloud.log().size(); ++i) paths.insert(world.cloud.log()[i].path);
  EXPECT_EQ(paths.count("/api/events"), 1u);
  EXPECT_EQ(paths.count("/api/sites/S1"), 1u);
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                          [](const std::string& p) { return p.ends_with("/nearby") && p.find("AA") != std::string::npos; }),
            1);
  EXPECT_EQ(paths.size(), 4u) << "the site, the beacons, the post and the beacons near AA:01";
  EXPECT_EQ(sites->results.back().httpStatusCode, 200);
}

// One failure per row, for a single-record sync (type 2): what the hub hears, the throttle
// and, for a post of two visits, whether the batch stays (for after the hold; a 2xx whatever
// its body counts as taken, a 404 as a rejection).
TEST_F(KSApiOperationManagerTest, FaultMatrix) {
  struct Row {
    const char* name;
    int status;
    const char* retryAfter;
    Fault::Kind kind;
    bool reachable;
    std::optional<std::int64_t> reportedStatus;
    std::optional<double> throttle;
    bool batchKept;
  };
  const std::vector<Row> rows = {
      {"timeout", 0, nullptr, Fault::Kind::Stall, true, std::nullopt, 10.0, true},
      {"reset", 0, nullptr, Fault::Kind::Reset, true, std::nullopt, 10.0, true},
      {"truncated", 0, nullptr, Fault::Kind::Truncate, true, std::nullopt, 10.0, true},
      {"closed", 0, nullptr, Fault::Kind::Close, true, std::nullopt, 10.0, true},
      {"429 with Retry-After 30", 429, "30", Fault::Kind::None, true, 429, 30.0, true},
      {"503 with a date", 503, "Wed, 21 Oct 2026 07:28:00 GMT", Fault::Kind::None, true, 503, 10.0, true},
      {"500", 500, nullptr, Fault::Kind::None, true, 500, 10.0, true},
      {"404", 404, nullptr, Fault::Kind::None, true, 404, std::nullopt, false},
      // A 200 that does not read: the sync heard no answer, while the post's batch was taken.
      {"garbage on a 200", 0, nullptr, Fault::Kind::Garbage, true, std::nullopt, 10.0, false},
      {"HTML on a 200", 0, nullptr, Fault::Kind::WrongContentType, true, std::nullopt, 10.0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    defaults->setApiRetryAfter(std::nullopt);
    hub->results.clear();
    world.cloud.clearLog();
    Fault fault;
    fault.status = row.status;
    if (row.retryAfter) fault.retryAfter = row.retryAfter;
    fault.kind = row.kind;
    world.cloud.setFault("GET", "beacons/AA:01", fault);
    world.cloud.setFault("POST", "beaconvisits", fault);

    manager->syncBeaconWithBluetoothAddress("AA:01");
    ASSERT_TRUE(settle());
    ASSERT_EQ(hub->results.size(), 1u);
    EXPECT_EQ(hub->results[0].httpStatusCode, row.reportedStatus);
    EXPECT_EQ(hub->results[0].beaconIdentifierType, KSBeaconIdentifierTypeBluetoothAddress);
    EXPECT_EQ(hub->results[0].beaconIdentifierString, "AA:01");
    EXPECT_TRUE(hub->results[0].beacons.empty());
    EXPECT_EQ(throttleSeconds(), row.throttle);
    // No retry of our own. (The URL session resends a request once when a reused connection
    // dies before any reply byte, so a reset or close may reach the server twice.)
    const std::size_t resendable = row.kind == Fault::Kind::Reset || row.kind == Fault::Kind::Close ? 2u : 1u;
    EXPECT_GE(world.cloud.hits("GET", "beacons/AA:01"), 1u);
    EXPECT_LE(world.cloud.hits("GET", "beacons/AA:01"), resendable);

    defaults->setApiRetryAfter(std::nullopt);
    manager->postBeaconVisit(std::make_shared<FakeRecord>(1, false));
    manager->postBeaconVisit(std::make_shared<FakeRecord>(2, false));
    ASSERT_TRUE(settle());
    // A failed post queues nothing more before the hold ends.
    const std::size_t posts = world.cloud.hits("POST", "beaconvisits");
    EXPECT_GE(posts, 1u);
    EXPECT_LE(posts, resendable);
    EXPECT_EQ(manager->pendingBeaconVisitCount(), row.batchKept ? 2u : 0u);
    world.cloud.clearFaults();
    defaults->setApiRetryAfter(std::nullopt);
    manager->queueNextBeaconVisitRequestOperation();
    ASSERT_TRUE(settle());
    EXPECT_EQ(manager->pendingBeaconVisitCount(), 0u);
  }
}

// A walk whose second page fails: the first page stays delivered, no failure result goes to
// the hub (full syncs report none), and the throttle follows the failure's rule.
TEST_F(KSApiOperationManagerTest, FaultMatrixOfAPagedWalk) {
  struct Row {
    const char* name;
    int status;
    const char* retryAfter;
    Fault::Kind kind;
    std::optional<double> throttle;
  };
  const std::vector<Row> rows = {
      {"reset", 0, nullptr, Fault::Kind::Reset, 10.0},
      {"timeout", 0, nullptr, Fault::Kind::Stall, 10.0},
      {"429 with Retry-After 30", 429, "30", Fault::Kind::None, 30.0},
      {"500", 500, nullptr, Fault::Kind::None, 10.0},
      {"garbage on a 200", 0, nullptr, Fault::Kind::Garbage, 10.0},
  };
  world.cloud.putList("beacons", "beacons", beaconItems(150));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    defaults->setApiRetryAfter(std::nullopt);
    hub->results.clear();
    world.cloud.clearLog();
    Fault fault;
    fault.status = row.status;
    if (row.retryAfter) fault.retryAfter = row.retryAfter;
    fault.kind = row.kind;
    fault.page = 2;
    world.cloud.setFault("GET", "beacons", fault);
    manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
    ASSERT_TRUE(settle());
    ASSERT_EQ(hub->results.size(), 1u);
    EXPECT_EQ(hub->results[0].beacons.size(), 100u);
    EXPECT_FALSE(hub->results[0].includeLatestForApp);
    EXPECT_EQ(throttleSeconds(), row.throttle);
    EXPECT_GE(world.cloud.hits("GET", "beacons"), 2u);
  }
}

// A 2xx whose body does not read as the list or record asked for is no answer: nothing reaches
// the caches as a 200 (which would close the sync as one that found nothing and revoke what it
// did not list), the hold applies, and the same sync once the hold ends and the cloud answers
// properly delivers as usual. A list that is empty in the right shape still closes its sync.
TEST_F(KSApiOperationManagerTest, A2xxBodyOfTheWrongShapeIsNoAnswerForEverySync) {
  struct Row {
    const char* name;
    Fault fault;
    bool recordsOnly = false;  // the lists take a list under any key
  };
  auto body = [](const char* json) { return Fault{.json = std::string(json)}; };
  const std::vector<Row> rows = {
      {"HTML", Fault{.kind = Fault::Kind::WrongContentType}},
      {"truncated JSON", body(R"({"pagination": {"pageCount": 1}, "beacons": [{"id": "B0")")},
      {"not JSON", Fault{.kind = Fault::Kind::Garbage}},
      {"an empty object", body("{}")},
      {"an empty array", body("[]")},
      {"an object where the list is due",
       body(R"({"pagination": {"pageCount": 1, "objectCount": 1, "perPage": 100}, "beacons": {}, "sites": {}})")},
      {"a list where the record is due", body(R"({"beacon": [], "site": []})"), true},
  };
  world.cloud.putList("beacons", "beacons", beaconItems(3));
  world.cloud.putList("sites/S1/beacons", "beacons", beaconItems(3));
  world.cloud.putList("sites", "sites", {Value::makeDict({{"id", "S1"}})});
  world.cloud.putRecord("beacons/AA:01", "beacon", beaconItem(7));
  world.cloud.putRecord("sites/S1", "site", Value::makeDict({{"id", "S1"}}));
  sites->cached["S1"] = std::make_shared<KSSite>();
  sites->cached["S1"]->setSiteID("S1");
  const char* paths[] = {"beacons", "sites/S1/beacons", "sites", "beacons/AA:01", "sites/S1"};
  auto syncAll = [&](int first) {
    for (int i = first; i < 5; ++i) {
      defaults->setApiRetryAfter(std::nullopt);
      switch (i) {
        case 0: manager->syncAllBeaconsForAppModifiedAfter(std::nullopt); break;
        case 1: manager->syncBeaconsInSiteWithSiteID("S1", std::nullopt); break;
        case 2: manager->syncAllSitesForAppModifiedAfter(std::nullopt); break;
        case 3: manager->syncBeaconWithBluetoothAddress("AA:01"); break;
        case 4: manager->syncSiteWithSiteID("S1"); break;
      }
      if (!settle()) return false;
    }
    return true;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hub->results.clear();
    sites->results.clear();
    world.cloud.clearLog();
    const int first = row.recordsOnly ? 3 : 0;
    for (const char* path : paths) world.cloud.setFault("GET", path, row.fault);
    ASSERT_TRUE(syncAll(first));
    for (int i = first; i < 5; ++i) EXPECT_EQ(world.cloud.hits("GET", paths[i]), 1u) << paths[i];
    for (const auto& r : hub->results) {
      EXPECT_NE(r.httpStatusCode, 200);
      EXPECT_TRUE(r.beacons.empty());
      EXPECT_FALSE(r.includeLatestForApp);
    }
    for (const auto& r : sites->results) {
      EXPECT_NE(r.httpStatusCode, 200);
      EXPECT_TRUE(r.sites.empty());
    }
    EXPECT_EQ(throttleSeconds(), 10.0);

    // The cloud answers again: every sync delivers and closes as before.
    world.cloud.clearFaults();
    hub->results.clear();
    sites->results.clear();
    ASSERT_TRUE(syncAll(0));
    ASSERT_EQ(hub->results.size(), 3u);
    EXPECT_TRUE(hub->results[0].includeLatestForApp);
    EXPECT_EQ(hub->results[0].beacons.size(), 3u);
    EXPECT_EQ(hub->results[1].siteID, "S1");
    EXPECT_EQ(hub->results[2].beacons.size(), 1u);
    ASSERT_EQ(sites->results.size(), 2u);
    EXPECT_TRUE(sites->results[0].includeLatestForApp);
    EXPECT_EQ(sites->results[1].sites.size(), 1u);
    for (const auto& r : hub->results) EXPECT_EQ(r.httpStatusCode, 200);
  }

  // Empty lists in the right shape are answers: they close their syncs and hold nothing back.
  world.cloud.putList("beacons", "beacons", {});
  world.cloud.putList("sites/S1/beacons", "beacons", {});
  hub->results.clear();
  defaults->setApiRetryAfter(std::nullopt);
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
  ASSERT_TRUE(settle());
  manager->syncBeaconsInSiteWithSiteID("S1", std::nullopt);
  ASSERT_TRUE(settle());
  ASSERT_EQ(hub->results.size(), 2u);
  EXPECT_EQ(hub->results[0].httpStatusCode, 200);
  EXPECT_TRUE(hub->results[0].includeLatestForApp);
  EXPECT_EQ(hub->results[1].httpStatusCode, 200);
  EXPECT_EQ(hub->results[1].siteID, "S1");
  EXPECT_EQ(throttleSeconds(), std::nullopt);
}

// A cancel reaches a walk that is running: the page on its way is answered, and no page
// after it is asked for; the operation ends and leaves its queue.
TEST_F(KSApiOperationManagerTest, ACancelStopsARunningWalkBeforeItsNextPage) {
  world.cloud.putList("beacons", "beacons", beaconItems(1000));  // ten pages
  world.cloud.setFault("GET", "beacons", Fault{.kind = Fault::Kind::Hold, .page = 2});
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
  ASSERT_TRUE(world.drainUntil([&] { return world.cloud.hits("GET", "beacons") == 2; }));
  ASSERT_EQ(queued(), 1u);

  manager->cancelAllOperations();
  world.cloud.releaseHeld();
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.hits("GET", "beacons"), 2u);
  EXPECT_EQ(queued(), 0u);
  // The first page was handed on before the cancel.
  ASSERT_GE(hub->results.size(), 1u);
  EXPECT_EQ(hub->results[0].beacons.size(), 100u);
}

TEST_F(KSApiOperationManagerTest, AFailureWithoutResponseWhileUnreachableDoesNotThrottle) {
  world.cloud.setFault("GET", "beacons/AA:01", Fault{.kind = Fault::Kind::Reset});
  manager->syncBeaconWithBluetoothAddress("AA:01");
  // The link drops while the request is on its way.
  sim->setFlags(0);
  ASSERT_TRUE(settle());
  ASSERT_EQ(hub->results.size(), 1u);
  EXPECT_EQ(throttleSeconds(), std::nullopt);
}

TEST_F(KSApiOperationManagerTest, A401StopsTheSdkAndCancelsEverythingQueued) {
  world.cloud.putList("beacons", "beacons", beaconItems(1));
  world.cloud.putList("sites", "sites", {});
  world.cloud.setFault("GET", "beacons", Fault{.status = 401});
  world.cloud.setFault("GET", "sites", Fault{.kind = Fault::Kind::Stall});
  manager->syncAllSitesForAppModifiedAfter(std::nullopt);  // in flight on the site queue
  manager->syncAllBeaconsForAppModifiedAfter(std::nullopt);
  manager->syncBeaconWithBluetoothAddress("AA:01");  // waits behind it on the beacon queue
  ASSERT_TRUE(settle());
  EXPECT_EQ(sdk->stops, 1);
  EXPECT_EQ(world.cloud.hits("GET", "beacons/AA:01"), 0u);
  EXPECT_TRUE(hub->results.empty());  // type 9 reports no failure result; the GET never ran
}

// The event numbers each post carried, in the order the cloud saw them.
std::vector<std::vector<int>> postedNumbers(const BeaconCloudFake& cloud, const char* key = "events") {
  std::vector<std::vector<int>> out;
  for (const auto& r : cloud.log()) {
    std::vector<int> ns;
    for (std::size_t i = 0; i < r.json[key].size(); ++i) ns.push_back(static_cast<int>(r.json[key][i]["n"].toInt64().value_or(-1)));
    out.push_back(std::move(ns));
  }
  return out;
}

// The IDs of the events numbered, sorted as text.
std::vector<std::string> eventIDs(const std::vector<int>& ns) {
  std::vector<std::string> ids;
  for (int n : ns) ids.push_back("E" + std::to_string(n));
  std::sort(ids.begin(), ids.end());
  return ids;
}
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The cloud fails the first two batches of 25 events: each goes again behind the others once
// the hold has passed, with nothing else asking, and every event is taken exactly once.
TEST_F(KSApiOperationManagerTest, BatchesTheCloudFailedGoAgainAfterTheHoldEachEventOnce) {
  struct Row {
    const char* name;
    int status;
    const char* retryAfter;
    Fault::Kind kind;
    double hold;
  };
  const std::vector<Row> rows = {
      {"500", 500, nullptr, Fault::Kind::None, 10.0},
      {"503 with Retry-After 30", 503, "30", Fault::Kind::None, 30.0},
      {"429", 429, nullptr, Fault::Kind::None, 10.0},
      {"no response", 0, nullptr, Fault::Kind::Stall, 10.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world.cloud.clearLog();
    store->postedEvents.clear();
    Fault fault{.status = row.status, .kind = row.kind, .times = 2};
    if (row.retryAfter) fault.retryAfter = row.retryAfter;
    world.cloud.setFault("POST", "events", fault);
    std::vector<int> all;
    for (int i = 0; i < 25; ++i) {
      manager->postEvent(std::make_shared<FakeRecord>(i, true));
      all.push_back(i);
    }
    ASSERT_TRUE(settle());
    ASSERT_EQ(world.cloud.hits("POST", "events"), 1u);
    EXPECT_EQ(manager->pendingEventCount(), 25u) << "the failed batch is still held, and counted";
    EXPECT_NEAR(throttleSeconds().value_or(0), row.hold, 0.01);

    world.scheduler->advanceBy(row.hold - 1);
    world.drain();
    EXPECT_EQ(world.cloud.hits("POST", "events"), 1u) << "nothing goes before the hold ends";
    ASSERT_TRUE(world.drainUntil([&] { return manager->pendingEventCount() == 0; }, 4 * row.hold));
    ASSERT_TRUE(settle());

    EXPECT_EQ(sorted(store->postedEvents), eventIDs(all));  // each once, none lost
    const auto sent = postedNumbers(world.cloud);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1].front(), 10) << "a failed batch goes behind the others";
    EXPECT_EQ(sent[2], (std::vector<int>{20, 21, 22, 23, 24})) << "and is not mixed with them";
    EXPECT_EQ(sent[3].front(), 0);
    EXPECT_EQ(sent[4].front(), 10);
    defaults->setApiRetryAfter(std::nullopt);
  }
}

// A bad record's batch (a 400) is dropped and the next batch goes at once, unthrottled; after
// a 401, which stops the SDK, nothing more goes.
TEST_F(KSApiOperationManagerTest, ARejectedBatchIsDroppedAndTheNextGoesAtOnce) {
  struct Row {
    int status;
    std::size_t posts;
    int firstPosted;  // the events from this one on are taken
  };
  for (const Row row : {Row{400, 3, 10}, Row{401, 1, 25}}) {
    SCOPED_TRACE(row.status);
    world.cloud.clearLog();
    store->postedEvents.clear();
    world.cloud.setFault("POST", "events", Fault{.status = row.status, .times = 1});
    for (int i = 0; i < 25; ++i) manager->postEvent(std::make_shared<FakeRecord>(i, true));
    ASSERT_TRUE(settle());
    EXPECT_EQ(world.cloud.hits("POST", "events"), row.posts);
    std::vector<int> rest;
    for (int i = row.firstPosted; i < 25; ++i) rest.push_back(i);
    EXPECT_EQ(sorted(store->postedEvents), eventIDs(rest));
    EXPECT_EQ(manager->pendingEventCount(), 25u - 10u - rest.size());
    EXPECT_FALSE(throttleSeconds());
    while (manager->letGoOfOldestEvent()) {
    }
  }
  EXPECT_EQ(sdk->stops, 1);
}

// A batch the cloud fails every time while it takes the others (new events keep coming). With
// an answer the batch itself may cause (500) it is sent again a bounded number of times, then
// dropped with its companions; a cloud shedding load (429, 502, 503, 504) or not answering says
// nothing of the batch, which is kept and posts once the cloud is back. Nothing else is held
// back or sent twice.
TEST_F(KSApiOperationManagerTest, ABatchThatAlwaysFailsIsDroppedAfterTheBoundOnlyForAnAnswerItMayCause) {
  struct Row {
    const char* name;
    int status;
    Fault::Kind kind;
    bool dropped;
  };
  const std::vector<Row> rows = {
      {"500", 500, Fault::Kind::None, true},   {"429", 429, Fault::Kind::None, false},
      {"502", 502, Fault::Kind::None, false},  {"503", 503, Fault::Kind::None, false},
      {"504", 504, Fault::Kind::None, false},  {"no answer", 0, Fault::Kind::Close, false},
  };
  int base = 1000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::LogCapture log;
    world.cloud.clearLog();
    world.cloud.clearFaults();
    store->postedEvents.clear();
    base += 1000;
    const int bad = base + 777;
    const std::string badText = std::to_string(bad);
    world.cloud.setFault("POST", "events", Fault{.status = row.status, .kind = row.kind, .bodyContains = badText});
    manager->postEvent(std::make_shared<FakeRecord>(bad, true));
    std::vector<int> good;
    std::vector<int> all{bad};
    for (int i = base; i < base + 19; ++i) {
      manager->postEvent(std::make_shared<FakeRecord>(i, true));
      all.push_back(i);
      if (i >= base + 9) good.push_back(i);
    }
    auto badSends = [&] {
      std::size_t n = 0;
      for (const auto& ns : postedNumbers(world.cloud)) n += std::count(ns.begin(), ns.end(), bad);
      return n;
    };
    // An event every 20 s, as a head unit logs them.
    auto run = [&](int from, int to) {
      for (int n = from; n < to; ++n) {
        manager->postEvent(std::make_shared<FakeRecord>(n, true));
        good.push_back(n);
        all.push_back(n);
        world.drainUntil([] { return false; }, 20);
      }
    };
    run(base + 100, base + 130);
    const std::size_t sends = badSends();
    EXPECT_GT(sends, KSApiOperationManager::kMaximumPostFailuresWhileOthersGo);
    if (row.dropped) {
      EXPECT_LE(sends, 2 * KSApiOperationManager::kMaximumPostFailuresWhileOthersGo + 1);
      run(base + 130, base + 140);
      EXPECT_EQ(badSends(), sends) << "dropped: never sent again";
      ASSERT_TRUE(settle());
      EXPECT_EQ(manager->pendingEventCount(), 0u);
      // The nine sent with it first go with it; all others are taken, each once.
      EXPECT_EQ(sorted(store->postedEvents), eventIDs(good));
      EXPECT_EQ(log.count("dropped 10 events that failed"), 1u);
    } else {
      run(base + 130, base + 140);
      EXPECT_GT(badSends(), sends) << "kept: sent again";
      EXPECT_EQ(log.count("dropped"), 0u);
      // The cloud is back: the kept batch goes after the hold, and every event is taken once.
      world.cloud.clearFaults();
      ASSERT_TRUE(world.drainUntil([&] { return manager->pendingEventCount() == 0; }, 1200));
      ASSERT_TRUE(settle());
      EXPECT_EQ(sorted(store->postedEvents), eventIDs(all));
    }
    for (const auto& ns : postedNumbers(world.cloud)) {
      if (std::count(ns.begin(), ns.end(), bad)) {
        EXPECT_EQ(ns.size(), 10u) << "never mixed with later events";
      }
    }
    defaults->setApiRetryAfter(std::nullopt);
  }
}

// The cloud takes each batch (200) but answers with a body past the session's size cap: the
// reply is cut, yet its status says the batch was taken, so none is sent again and no hold is
// set. A sync answered so learnt nothing: it fails as one without an answer, as before.
TEST_F(KSApiOperationManagerTest, ABatchTakenWithAReplyTooLargeToReadIsNotSentAgain) {
  const std::string pad(9 * 1024 * 1024, 'x');
  ASSERT_GT(pad.size(), world.client->sessionConfiguration().maximumResponseBytes);
  world.cloud.setWriteReply("POST", "events", 200, Value::makeDict({{"pad", pad}}));
  std::vector<int> all;
  for (int i = 0; i < 25; ++i) {
    manager->postEvent(std::make_shared<FakeRecord>(i, true));
    all.push_back(i);
  }
  ASSERT_TRUE(world.drainUntil([&] { return manager->pendingEventCount() == 0; }, 120));
  ASSERT_TRUE(settle());
  world.drainUntil([] { return false; }, 60);  // time for any post sent again
  EXPECT_EQ(world.cloud.hits("POST", "events"), 3u);
  EXPECT_EQ(sorted(store->postedEvents), eventIDs(all));
  EXPECT_FALSE(throttleSeconds());

  Value beacon = beaconItem(1);
  beacon.set("pad", pad);
  world.cloud.putRecord("beacons/AA:01", "beacon", beacon);
  manager->syncBeaconWithBluetoothAddress("AA:01");
  ASSERT_TRUE(settle());
  ASSERT_EQ(hub->results.size(), 1u);
  EXPECT_EQ(hub->results[0].httpStatusCode, std::nullopt);
  EXPECT_TRUE(hub->results[0].beacons.empty());
  EXPECT_EQ(world.cloud.hits("GET", "beacons/AA:01"), 1u);
  EXPECT_NEAR(throttleSeconds().value_or(0), 10.0, 0.01);
}

// A failed post of visits with nothing else going on: the hold's end alone posts them.
TEST_F(KSApiOperationManagerTest, TheHoldsEndAlonePostsWhatAFailedPostKept) {
  world.cloud.setFault("POST", "beaconvisits", Fault{.status = 503, .retryAfter = "30", .times = 1});
  std::vector<std::shared_ptr<FakeRecord>> visits;
  for (int i = 0; i < 3; ++i) {
    visits.push_back(std::make_shared<FakeRecord>(i, false));
    manager->postBeaconVisit(visits.back());
  }
  ASSERT_TRUE(settle());
  ASSERT_EQ(world.cloud.hits("POST", "beaconvisits"), 1u);
  EXPECT_EQ(manager->pendingBeaconVisitCount(), 3u);
  world.scheduler->advanceBy(29);
  world.drain();
  EXPECT_EQ(world.cloud.hits("POST", "beaconvisits"), 1u);
  world.scheduler->advanceBy(2);
  ASSERT_TRUE(settle());
  EXPECT_EQ(world.cloud.hits("POST", "beaconvisits"), 2u);
  EXPECT_EQ(manager->pendingBeaconVisitCount(), 0u);
  for (const auto& v : visits) EXPECT_TRUE(v->lastPostedAt);
}

}  // namespace
}  // namespace velmora::kestrine
