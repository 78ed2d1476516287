/*
 * Tests the manager against a real defaults file in a temporary directory, mostly by opening a
 * second manager on the same file to act as a restart. They cover persistence and removal, typed
 * loads, caching of the retry date across threads, and registry lookup. They also cover the app
 * record, region lists that decode or fail as a whole, and the incremental region export checked
 * against a fresh manager's output.
 */
#include "beacons/storage/KSUserDefaultsManager.h"

#include "beacons/model/KSApp.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSBeaconRegion.h"
#include "platform/core/Log.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/text/DefaultTimeZone.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Date;

// Each test gets its own temporary directory, so `file` starts absent.
class KSUserDefaultsManagerTest : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  std::filesystem::path file = dir.path() / "defaults.plist";

  // A manager as after a restart: new defaults read from the same file.
  std::shared_ptr<KSUserDefaultsManager> reopen() {
    // New defaults object on the same path: only what an earlier store synchronized is visible
    // through it.
    return std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(file));
  }
};

// Pins the persisted key texts, since a changed constant would leave values written under the old
// key unread.
TEST_F(KSUserDefaultsManagerTest, KeysAreTheSdksPersistedNames) {
  const std::pair<std::string_view, std::string_view> keys[] = {
      {KSUserDefaultsKestrineIdentifierKey, "com.kestrine.userDefaults.kestrineIdentifier"},
      {KSUserDefaultsDeviceIdentifierKey, "com.kestrine.userDefaults.deviceIdentifier"},
      {KSUserDefaultsSessionsKey, "com.kestrine.userDefaults.sessions"},
      {KSUserDefaultsBeaconRegionsKey, "com.kestrine.userDefaults.beaconRegions"},
      {KSUserDefaultsResumedZoneMonitoringAtKey, "com.kestrine.userDefaults.resumedZoneMonitoringAt"},
      {KSUserDefaultsSuspendedZoneMonitoringAtKey, "com.kestrine.userDefaults.suspendedZoneMonitoringAt"},
      {KSUserDefaultsSDKRemoteConfigurationsKey, "com.kestrine.userDefaults.KSUserDefaultsSDKRemoteConfigurationsKey"},
      {KSUserDefaultsAPIRetryAfterKey, "com.kestrine.userDefaults.KSUserDefaultsAPIRetryAfterKey"},
  };
  for (const auto& [constant, text] : keys) EXPECT_EQ(constant, text);
}

TEST_F(KSUserDefaultsManagerTest, ValuesSurviveARestartAndNothingRemovesThem) {
  auto fresh = reopen();
  // A file that does not exist yet loads nothing for every key.
  EXPECT_FALSE(fresh->loadKestrineIdentifier());
  EXPECT_FALSE(fresh->loadDeviceIdentifier());
  EXPECT_FALSE(fresh->loadResumedZoneMonitoringAt());
  EXPECT_FALSE(fresh->loadSuspendedZoneMonitoringAt());
  EXPECT_FALSE(fresh->apiRetryAfter());

  const Date resumed = Date::fromUnixSeconds(1'700'000'000.0);
  const Date suspended = Date::fromUnixSeconds(1'700'000'100.0);
  fresh->storeKestrineIdentifier("ks:6F1C3E2A-9B7D-4C0E-8A55-3D2B1F0E9C77");
  fresh->storeDeviceIdentifier("custom-device");
  fresh->storeResumedZoneMonitoringAt(resumed);
  fresh->storeSuspendedZoneMonitoringAt(suspended);
  // Uses the default length, so the length key gets an empty Value.
  fresh->setApiRetryAfter(resumed);

  auto again = reopen();  // no explicit flush: every store wrote the file
  EXPECT_EQ(again->loadKestrineIdentifier(), "ks:6F1C3E2A-9B7D-4C0E-8A55-3D2B1F0E9C77");
  EXPECT_EQ(again->loadDeviceIdentifier(), "custom-device");
  EXPECT_EQ(again->loadResumedZoneMonitoringAt(), resumed);
  EXPECT_EQ(again->loadSuspendedZoneMonitoringAt(), suspended);
  EXPECT_EQ(again->apiRetryAfter(), resumed);

  // The installation identifier is deliberately left stored, so the final count has one known
  // survivor.
  again->storeDeviceIdentifier(std::nullopt);
  again->storeResumedZoneMonitoringAt(std::nullopt);
  again->storeSuspendedZoneMonitoringAt(std::nullopt);
  again->setApiRetryAfter(std::nullopt);
  auto last = reopen();
  EXPECT_FALSE(last->loadDeviceIdentifier());
  EXPECT_FALSE(last->loadResumedZoneMonitoringAt());
  EXPECT_FALSE(last->loadSuspendedZoneMonitoringAt());
  EXPECT_FALSE(last->apiRetryAfter());
  const auto stored = last->userDefaults()->dictionaryRepresentation();
  // The retry length key is gone too, because clearing the date also writes an empty Value for the
  // length.
  EXPECT_EQ(stored.size(), 1u) << "only the installation identifier is left";
}

TEST_F(KSUserDefaultsManagerTest, LoadsAreTyped) {
  auto defaults = platform::UserDefaults::open(file);
  // Each key gets a value of the wrong kind: number, array, date-like text, plain number and
  // boolean.
  defaults->setObject(KSUserDefaultsKestrineIdentifierKey, 12345);
  defaults->setObject(KSUserDefaultsDeviceIdentifierKey, platform::Value::makeArray({"x"}));
  defaults->setObject(KSUserDefaultsResumedZoneMonitoringAtKey, "2024-01-01");
  defaults->setObject(KSUserDefaultsSuspendedZoneMonitoringAtKey, 1.7e9);
  defaults->setObject(KSUserDefaultsAPIRetryAfterKey, true);
  KSUserDefaultsManager manager(defaults);
  EXPECT_FALSE(manager.loadKestrineIdentifier());
  EXPECT_FALSE(manager.loadDeviceIdentifier());
  EXPECT_FALSE(manager.loadResumedZoneMonitoringAt());
  EXPECT_FALSE(manager.loadSuspendedZoneMonitoringAt());
  // A boolean under the retry key is not a date, so nothing is cached and the call returns none.
  EXPECT_FALSE(manager.apiRetryAfter());

  // Written through the same defaults after the manager exists; identifier loads are not cached,
  // so the next load sees it.
  defaults->setObject(KSUserDefaultsKestrineIdentifierKey, "");
  EXPECT_FALSE(manager.loadKestrineIdentifier()) << "an empty identifier counts as none";
}

TEST_F(KSUserDefaultsManagerTest, RetryAfterIsReadOnceThenCached) {
  auto defaults = platform::UserDefaults::open(file);
  const Date first = Date::fromUnixSeconds(1'800'000'000.0);
  const Date second = Date::fromUnixSeconds(1'800'000'500.0);
  KSUserDefaultsManager manager(defaults);
  manager.setApiRetryAfter(first);

  // Another value under the key, through the same defaults and through the file.
  defaults->setObject(KSUserDefaultsAPIRetryAfterKey, second);
  defaults->synchronize();
  // The cache set by `setApiRetryAfter` wins over the newer value in the defaults.
  EXPECT_EQ(manager.apiRetryAfter(), first);
  // A manager on the reopened file has no cache yet and reads the value written through the
  // defaults.
  EXPECT_EQ(reopen()->apiRetryAfter(), second);

  // A manager that has not read the key yet takes what lies under it, then keeps it.
  KSUserDefaultsManager late(defaults);
  EXPECT_EQ(late.apiRetryAfter(), second);
  defaults->setObject(KSUserDefaultsAPIRetryAfterKey, first);
  // After its first read, `late` keeps the second date even though the key now holds the first.
  EXPECT_EQ(late.apiRetryAfter(), second);
}

TEST_F(KSUserDefaultsManagerTest, RetryAfterFromManyThreads) {
  auto manager = reopen();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Dates are distinct across threads: with i below 20, 100 apart per thread never overlaps.
        manager->setApiRetryAfter(Date::fromUnixSeconds(1e9 + t * 100 + i));
        (void)manager->apiRetryAfter();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whichever write came last is both the cached and the stored value.
  EXPECT_EQ(reopen()->apiRetryAfter(), manager->apiRetryAfter());
}

TEST_F(KSUserDefaultsManagerTest, SharedManagerIsTheRegistrysOnTheRegistrysDefaults) {
  KSPlatformBundle bundle;
  bundle.defaults = platform::UserDefaults::open(file);
  auto provider = KSInstanceProvider::create(bundle);
  // The maker must be installed before the registry can build the singleton by name.
  KSUserDefaultsManager::installMaker(*provider);
  KSInstanceProvider::setSharedProvider(provider);
  auto byName = provider->singletonNamed(KSUserDefaultsManager::kSingletonName);
  auto shared = KSUserDefaultsManager::sharedManager();
  // Compared as void pointers because the by-name lookup returns an untyped pointer.
  EXPECT_EQ(std::static_pointer_cast<void>(shared), byName);
  EXPECT_EQ(KSUserDefaultsManager::sharedManager(), shared);
  EXPECT_EQ(shared->userDefaults(), bundle.defaults);
  // Clears the process-wide provider so later tests do not see this registry.
  KSInstanceProvider::setSharedProvider(nullptr);

  platform::LogCapture log;
  KSUserDefaultsManager none(nullptr);
  none.storeDeviceIdentifier("x");
  EXPECT_FALSE(none.loadDeviceIdentifier());
  // A count of one shows the store logged and the load stayed silent.
  EXPECT_EQ(log.count("no user defaults"), 1u);
}

TEST_F(KSUserDefaultsManagerTest, TheCachedAppSurvivesARestartAndStoringNothingRemovesIt) {
  auto app = KSApp::initWithDictionary(platform::Value::makeDict({{"id", "app-1"}, {"name", "Lot"}}));
  ASSERT_TRUE(app);
  // Fields set after import, to show that they also travel through the stored dictionary.
  app->setVerificationCode(std::string(64, 'a'));
  app->setVerifiedAt(platform::Date::fromReferenceSeconds(736'000'000));
  // Stored and loaded through separate managers, so the record must have reached the file.
  reopen()->storeApp(app);
  auto loaded = reopen()->loadCachedApp();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->appID(), "app-1");
  EXPECT_EQ(loaded->verificationCode(), std::string(64, 'a'));
  EXPECT_EQ(loaded->verifiedAt(), app->verifiedAt());
  reopen()->storeApp(nullptr);
  EXPECT_EQ(reopen()->loadCachedApp(), nullptr);
}

}  // namespace
}  // namespace velmora::kestrine

namespace velmora::kestrine {
namespace {

// Only the identifier and proximity UUID are set; every other field keeps its default.
std::shared_ptr<KSBeaconRegion> regionNamed(std::string identifier, std::string uuid) {
  auto r = std::make_shared<KSBeaconRegion>();
  r->setIdentifier(std::move(identifier));
  r->setProximityUUIDString(std::move(uuid));
  return r;
}

TEST_F(KSUserDefaultsManagerTest, BeaconRegionsRoundTripAndBadListsLoadEmpty) {
  // An empty file loads an empty map, without decoding.
  EXPECT_TRUE(reopen()->loadBeaconRegionForRegionIdentifier().empty());

  auto app = regionNamed("app.region", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  app->setAppManaged(true);
  app->setMajor(7);
  reopen()->storeBeaconRegionForRegionIdentifier(
      {{"app.region", app}, {"com.kestrine.r", regionNamed("com.kestrine.r", "B9407F30-F5F8-466E-AFF9-25556B57FE6D")}});
  auto loaded = reopen()->loadBeaconRegionForRegionIdentifier();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(loaded.at("app.region")->isAppManaged());
  EXPECT_EQ(loaded.at("app.region")->major(), 7);
  EXPECT_EQ(loaded.at("com.kestrine.r")->proximityUUIDString(), "B9407F30-F5F8-466E-AFF9-25556B57FE6D");

  // Two records with one identifier: the later one is kept.
  auto defaults = platform::UserDefaults::open(file);
  // The list is written straight into the defaults to get two records with one identifier, which
  // the manager itself never stores.
  platform::Array twice{platform::Value(regionNamed("dup", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0")->toDictionary()),
                        platform::Value(regionNamed("dup", "B9407F30-F5F8-466E-AFF9-25556B57FE6D")->toDictionary())};
  defaults->setObject(KSUserDefaultsBeaconRegionsKey, platform::Value(twice));
  defaults->synchronize();
  loaded = reopen()->loadBeaconRegionForRegionIdentifier();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("dup")->proximityUUIDString(), "B9407F30-F5F8-466E-AFF9-25556B57FE6D");

  // A list with an element that is no region record loads as nothing at all.
  twice.push_back(platform::Value("not a region"));
  defaults->setObject(KSUserDefaultsBeaconRegionsKey, platform::Value(twice));
  defaults->synchronize();
  EXPECT_TRUE(reopen()->loadBeaconRegionForRegionIdentifier().empty());
}

// The region cache is stored at every change of it, and a region unchanged since the last
// store is not exported again: a change to any field of a region already stored, made in
// place, still reaches the file at the next store, as does a change of the zone its dates are
// written in.
TEST_F(KSUserDefaultsManagerTest, EveryFieldChangedInPlaceReachesTheNextStore) {
  // Restores the process default zone when the test ends, since it is changed below.
  const platform::text::DefaultTimeZone::Restorer restoreZone;
  ASSERT_TRUE(platform::text::DefaultTimeZone::set("Europe/Berlin"));
  // Reads the first region dictionary from a file and expects exactly one record there.
  const auto storedIn = [](const std::filesystem::path& f) {
    auto loaded = platform::UserDefaults::open(f)->arrayForKey(KSUserDefaultsBeaconRegionsKey);
    EXPECT_TRUE(loaded && loaded->size() == 1);
    return loaded && !loaded->empty() ? *(*loaded)[0].dict() : platform::Dict{};
  };
  const auto stored = [&] { return storedIn(file); };
  // What a manager that has stored nothing before stores of the region as it is now.
  int references = 0;
  // Each call uses a new manager on a new numbered file, so its export cache is empty and its
  // output is the reference.
  const auto exportedAfresh = [&](const std::map<std::string, std::shared_ptr<KSBeaconRegion>>& cache) {
    const auto other = dir.path() / ("reference-" + std::to_string(++references) + ".plist");
    KSUserDefaultsManager(platform::UserDefaults::open(other)).storeBeaconRegionForRegionIdentifier(cache);
    return storedIn(other);
  };
  auto manager = reopen();
  auto region = regionNamed("r", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  // A date is set so that the zone change at the end has something to affect.
  region->setCachedAt(Date::fromUnixSeconds(1'700'000'000.0));
  const std::map<std::string, std::shared_ptr<KSBeaconRegion>> cache{{"r", region}};
  manager->storeBeaconRegionForRegionIdentifier(cache);
  struct Change {
    const char* field;
    std::function<void(KSBeaconRegion&)> apply;
  } changes[] = {
      {"beaconRegionID", [](KSBeaconRegion& r) { r.setBeaconRegionID("id-2"); }},
      {"name", [](KSBeaconRegion& r) { r.setName("Level 2"); }},
      {"identifier", [](KSBeaconRegion& r) { r.setIdentifier("r2"); }},
      {"proximityUUIDString", [](KSBeaconRegion& r) { r.setProximityUUIDString("B9407F30-F5F8-466E-AFF9-25556B57FE6D"); }},
      {"major", [](KSBeaconRegion& r) { r.setMajor(2); }},
      {"minor", [](KSBeaconRegion& r) { r.setMinor(3); }},
      {"teamID", [](KSBeaconRegion& r) { r.setTeamID("team-2"); }},
      {"cachedAt", [](KSBeaconRegion& r) { r.setCachedAt(Date::fromUnixSeconds(1'700'000'060.0)); }},
      {"appManaged", [](KSBeaconRegion& r) { r.setAppManaged(!r.isAppManaged()); }},
      {"keepAliveProximityUUIDString",
       [](KSBeaconRegion& r) { r.setKeepAliveProximityUUIDString("F7826DA6-4FA2-4E98-8024-BC5B71E0893E"); }},
      {"keepAliveMajor", [](KSBeaconRegion& r) { r.setKeepAliveMajor(4); }},
      {"keepAliveMinor", [](KSBeaconRegion& r) { r.setKeepAliveMinor(5); }},
      {"namespaceID", [](KSBeaconRegion& r) { r.setNamespaceID("EDD1EBEAC04E5DEFA017"); }},
  };
  // Each change edits the very region object the cache map points to, so only the manager's
  // private copy can reveal it. The map key stays "r" even when the identifier field changes.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.field);
    const platform::Dict before = stored();
    c.apply(*region);
    manager->storeBeaconRegionForRegionIdentifier(cache);
    const platform::Dict after = stored();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, exportedAfresh(cache));
  }
  // Regions added and dropped around it: the list is the one a fresh export makes.
  using Cache = std::map<std::string, std::shared_ptr<KSBeaconRegion>>;
  const auto a = regionNamed("a", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  const auto z = regionNamed("z", "B9407F30-F5F8-466E-AFF9-25556B57FE6D");
  // The four caches add entries before and after r, drop the middle one, drop the leading one,
  // then bring r back; each time the list must match a fresh export.
  for (const Cache& other : {Cache{{"a", a}, {"r", region}, {"z", z}}, Cache{{"a", a}, {"z", z}}, Cache{{"z", z}},
                             Cache{{"a", a}, {"r", region}}}) {
    manager->storeBeaconRegionForRegionIdentifier(other);
    const auto list = platform::UserDefaults::open(file)->arrayForKey(KSUserDefaultsBeaconRegionsKey);
    const auto other2 = dir.path() / ("list-" + std::to_string(++references) + ".plist");
    KSUserDefaultsManager(platform::UserDefaults::open(other2)).storeBeaconRegionForRegionIdentifier(other);
    EXPECT_EQ(list, platform::UserDefaults::open(other2)->arrayForKey(KSUserDefaultsBeaconRegionsKey));
    EXPECT_EQ(list ? list->size() : 0u, other.size());
  }
  // Puts back the one-region cache so the zone check compares a single record.
  manager->storeBeaconRegionForRegionIdentifier(cache);

  const platform::Dict before = stored();
  // Same region, new zone: the export cache is dropped and the dates are written again.
  ASSERT_TRUE(platform::text::DefaultTimeZone::set("America/New_York"));
  manager->storeBeaconRegionForRegionIdentifier(cache);
  EXPECT_NE(stored(), before);
  EXPECT_EQ(stored(), exportedAfresh(cache));
}

// A store shares the exported form of each region unchanged since the last store with the
// value stored before, rather than copying it; what a reader took from the defaults before
// stays as it got it.
TEST_F(KSUserDefaultsManagerTest, UnchangedRegionsAreSharedWithTheValueStoredBefore) {
  auto defaults = platform::UserDefaults::open(file);
  KSUserDefaultsManager manager(defaults);
  auto a = regionNamed("a", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  auto r = regionNamed("r", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
  const std::map<std::string, std::shared_ptr<KSBeaconRegion>> cache{{"a", a}, {"r", r}};
  manager.storeBeaconRegionForRegionIdentifier(cache);
  // Captured before the next store, so it is the earlier value a reader holds.
  const platform::Value first = defaults->objectForKey(KSUserDefaultsBeaconRegionsKey);
  ASSERT_EQ(first.size(), 2u);

  r->setName("Level 2");
  manager.storeBeaconRegionForRegionIdentifier(cache);
  const platform::Value second = defaults->objectForKey(KSUserDefaultsBeaconRegionsKey);
  ASSERT_EQ(second.size(), 2u);
  // Region a is unchanged, so its dictionary equals the one from the first store.
  EXPECT_EQ(second[0].dict(), first[0].dict());
  EXPECT_NE(second[1].dict(), first[1].dict());
  EXPECT_EQ(second[1]["name"], platform::Value("Level 2"));
  // The earlier value a reader took keeps the old name after the in-place rename and store.
  EXPECT_NE(first[1]["name"], platform::Value("Level 2"));
  // The file holds the same list as the defaults object in memory.
  EXPECT_EQ(platform::UserDefaults::open(file)->objectForKey(KSUserDefaultsBeaconRegionsKey), second);
}

}  // namespace
}  // namespace velmora::kestrine
