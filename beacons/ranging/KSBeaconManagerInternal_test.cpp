/*
 * Tests for the beacon hub: each test builds it on a simulated platform with a fake store and a
 * fake session, feeds it advertisements (typed records, dictionaries or radio frames) and
 * location-ranged beacons, and checks the cache, the store lookups, the delegate callbacks and the
 * ranger's samples that result. HubWorld sets up authorisation, a foreground launch, the instance
 * provider and the configurator before the hub is created, then registers a recording Listener.
 * Every step that hands the hub work drains the simulated world with runUntilIdle, so queued work
 * has run before anything is asserted. Later tests check the order of the seven ranging lists each
 * pass, that every pass sees cache changes, and, in a separate process, that the hub adds no
 * thread.
 */
#include "beacons/ranging/KSBeaconManagerInternal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "beacons/bluetooth/AdData.h"
#include "beacons/bluetooth/KSCentralManagerClient.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSBeaconUtilities.h"
#include "beacons/model/KSEddystone.h"
#include "platform/core/Log.h"
#include "testing/BeaconFixtures.h"
#include "testing/CentralTestSupport.h"
#include "testing/HexBytes.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using platform::location::AuthorizationStatus;
using testsupport::adDataOfType;

// kUUID in upper case; several tests send its lower-case spelling to show that keys are matched
// without regard to case.
constexpr std::string_view kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// kUUID with ":1:22" appended: the iBeacon key that iBeaconAd's default major 1 and minor 22 lead
// to, and the text FakeStore sees after "key ".
constexpr std::string_view kKey = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0:1:22";
constexpr std::string_view kUID = "00112233445566778899AABBCCDDEEFF";
constexpr std::string_view kAddress = "C4:7C:8D:6A:11:22";

// The store: rows by identifier, and the order of the fetches it was asked for.
class FakeStore : public KSLocalStoragePort {
 public:
  // Bulk fetches call success at once with no rows and never call failure, so anything the hub
  // loads in bulk comes back empty.
  void fetchRecordsForEntitiesNamed(const std::string&, const std::optional<KSStorePredicate>&,
                                    const std::optional<std::vector<KSSortDescriptor>>&, RowsHandler success,
                                    FailureHandler) override {
    if (success) success({});
  }
  // The count is always zero and reported at once.
  void countRecordsForEntitiesNamed(const std::string&, const std::optional<KSStorePredicate>&, CountHandler success,
                                    FailureHandler) override {
    if (success) success(0);
  }
  // Each single lookup tags its argument with its kind, so one string records both which key was
  // used and, through fetches, the order of lookups.
  std::shared_ptr<KSBeacon> fetchBeaconForIBeaconKey(const std::string& key) override { return fetch("key " + key); }
  std::shared_ptr<KSBeacon> fetchBeaconForBluetoothAddress(const std::string& a) override { return fetch("address " + a); }
  std::shared_ptr<KSBeacon> fetchBeaconForEddystoneUIDString(const std::string& u) override { return fetch("uid " + u); }
  // Only recorded, so tests can count how many times the hub persisted a beacon.
  void storeBeacon(const std::shared_ptr<KSBeacon>& beacon) override { stored.push_back(beacon); }

  // Every request is logged, even a miss, so a test can prove a key was or was not looked up.
  std::shared_ptr<KSBeacon> fetch(const std::string& what) {
    fetches.push_back(what);
    auto it = rows.find(what);
    // A fresh record per fetch, as a store reads a row into a new object.
    return it == rows.end() ? nullptr : it->second->copy();
  }
  // Keyed by the same "kind value" strings fetch builds, so a row is found only if the hub asks
  // with exactly that text.
  std::map<std::string, std::shared_ptr<KSBeacon>> rows;
  std::vector<std::string> fetches;
  std::vector<std::shared_ptr<KSBeacon>> stored;
};

// Records every lifecycle callback. cached and removed hold one entry per callback, so their sizes
// count multicasts, not beacons.
class Listener : public KSBeaconManagerInternalDelegate {
 public:
  void beaconManagerInternalDidFirstDiscoverBeacon(Hub, std::shared_ptr<KSBeacon> b) override {
    firstDiscovered.push_back(b);
  }
  void beaconManagerInternalDidCacheBeacons(Hub, Beacons b) override { cached.push_back(b); }
  void beaconManagerInternalDidRemoveBeacons(Hub, Beacons b) override { removed.push_back(b); }
  void beaconManagerInternalDidStopDiscoveringBeacons(Hub) override { ++stops; }
  void beaconManagerInternalDidStartDiscoveringBeacons(Hub) override { ++starts; }
  std::vector<std::shared_ptr<KSBeacon>> firstDiscovered;
  std::vector<Beacons> cached, removed;
  int stops = 0, starts = 0;
};

// One isolated hub with its own simulated world; two instances share no state, which lets tests
// compare two roads side by side.
struct HubWorld {
  // The authorisation status is set and the app launched in the foreground before the hub exists,
  // so the hub starts up already in that state.
  explicit HubWorld(AuthorizationStatus status = AuthorizationStatus::AuthorizedWhenInUse) {
    world.location->setAuthorizationStatus(status);
    world.app->perform(platform::sim::SimApp::Step::LaunchForeground);
    world.runUntilIdle();
    provider = KSInstanceProvider::create(world.bundle());
    configurator = KSConfigurator::create(provider, {});
    provider->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                           [c = configurator](KSInstanceProvider&) { return c; });
    // The session is marked running before the hub is created, so the hub starts in session.
    session->running = true;
    // The store goes in as the storage port and the fake session as the session source; the middle
    // slot is left empty.
    hub = KSBeaconManagerInternal::create(provider, {store, nullptr, session});
    // Added before the final drain, so callbacks produced by start-up work are recorded too.
    hub->addDelegate(listener);
    world.runUntilIdle();
  }
  // Calls the public start, then drains the world so scanning and ranging have been turned on
  // before the test goes on.
  void discover() {
    hub->startDiscoveringBeacons();
    world.runUntilIdle();
  }
  // One processed advertisement from the peripheral, as the central client hands it over.
  void hear(const platform::Uuid& peripheral, Value ad, int rssi = -60) {
    // Bypasses the radio and calls the client delegate method directly. Every call uses the scan
    // ID "scan-1", so samples taken through hear all fall under that scan.
    hub->centralManagerClientDidDiscoverPeripheral(*hub->centralManagerClient(), peripheral, ad, rssi, "scan-1");
    world.runUntilIdle();
  }
  // A dictionary-form iBeacon advertisement for kUUID, major 1, and the given minor; the default
  // of 22 gives kKey, and other minors are other beacons.
  static Value iBeaconAd(std::uint16_t minor = 22) {
    return adDataOfType(KSAdDataTypeAppleIBeaconKey, {{KSAdDataProximityUUIDStringKey, Value(kUUID)},
                                                      {KSAdDataMajorKey, Value(1)},
                                                      {KSAdDataMinorKey, Value(minor)}});
  }
  // The scans the ranger holds samples for, with how many beacons each.
  std::map<std::string, std::size_t> sampledScans() const {
    // Scans with no samples are left out, and std::map keeps the result sorted, so the comparisons
    // do not depend on the order of monitors.
    std::map<std::string, std::size_t> out;
    for (const auto& m : hub->beaconRanger()->scanActivityMonitors()) {
      if (!m.beaconScanDataForBeaconKey.empty()) out[m.scanID] = m.beaconScanDataForBeaconKey.size();
    }
    return out;
  }
  // Every sample of every scan, flattened; with one beacon heard on one scan, samples()[0] is that
  // beacon's.
  std::vector<KSBeaconScanData> samples() const {
    std::vector<KSBeaconScanData> out;
    for (const auto& m : hub->beaconRanger()->scanActivityMonitors()) {
      for (const auto& [id, d] : m.beaconScanDataForBeaconKey) out.push_back(d);
    }
    return out;
  }

  // Members are destroyed in reverse order, so listener and hub go before the store, the session,
  // and finally the world they run on.
  velmora::testing::SimWorld world;
  std::shared_ptr<KSInstanceProvider> provider;
  std::shared_ptr<KSConfigurator> configurator;
  // store and session are built by their default initialisers before the constructor body runs, so
  // they are ready when the hub is created.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<testsupport::FakeSession> session = std::make_shared<testsupport::FakeSession>();
  std::shared_ptr<KSBeaconManagerInternal> hub;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  // Identifiers derived from fixed tokens, so p1 and p2 are the same in every HubWorld and differ
  // from each other.
  platform::Uuid p1 = platform::sim::SimTrace::identifierForToken("p1");
  platform::Uuid p2 = platform::sim::SimTrace::identifierForToken("p2");
};

// The central client hands a parsed record over as it is unless a plug-in is installed, and
// its dictionary form otherwise: a hub must end the same either way.
TEST(HubAdvertisements, ARecordAndItsDictionaryLeaveTheSameBeacon) {
  // The proximity UUIDs handed to the parser as known; the second frame is described as matched by
  // its tail, and this list is what it is matched against.
  const std::vector<std::string> known = {std::string(kUUID)};
  struct Frame {
    const char* name;
    const char* mfr;      // manufacturer data, or
    const char* eddystone;  // FEAA service data
  };
  // Three manufacturer-data frames and one service-data frame, each meant to parse into a record
  // of a different kind.
  const Frame frames[] = {
      {"Apple iBeacon", "4c000215 e2c56db5dffb48d2b060d0f5a71096e0 0001 0016 c5", nullptr},
      {"maker's iBeacon, tail matched", "040102 0a0b0c0d 0001 0016 03e8 05 f4 c5 64 d2b060d0f5a71096e0", nullptr},
      {"maker's identifier frame", "04013a 0a c5 64 07 0102030405060708", nullptr},
      {"Eddystone UID", nullptr, "00ee 00112233445566778899 aabbccddeeff"},
  };
  for (const auto& f : frames) {
    const auto bytes = velmora::testing::hexBytes(f.mfr ? f.mfr : f.eddystone);
    const std::span<const std::uint8_t> data(bytes.data(), bytes.size());
    // Installed only when the frame has no manufacturer data, so each advertisement carries
    // exactly one of the two kinds of data.
    const KSServiceDataEntry service[] = {{"FEAA", data}};
    KSAdvertisement input;
    if (f.mfr) {
      input.manufacturerData = data;
    } else {
      input.serviceData = service;
    }
    auto record = adData::mutableAdDataWithProximityUUIDStrings(input, known);
    // Every frame must parse; a null record stops this frame before either hub sees it.
    ASSERT_TRUE(record) << f.name;
    // A field outside the frame bytes, so the comparison also covers what the client adds after
    // parsing.
    record->setInteger(KSAdDataField::DiscoveredCount, 3);

    // Two hubs that share nothing: one takes the record itself and the other its dictionary.
    HubWorld typed, dictionary;
    typed.discover();
    dictionary.discover();
    // The typed road gets the record and a shared scan-ID string "scan-1", the same ID hear uses,
    // so the two hubs' scan maps can be compared.
    typed.hub->centralManagerClientDidDiscoverAdData(*typed.hub->centralManagerClient(), typed.p1, KSAdData(*record),
                                                     -60, std::make_shared<const std::string>("scan-1"));
    typed.world.runUntilIdle();
    dictionary.hear(dictionary.p1, record->toDictionary());

    const auto a = typed.hub->allCachedBeacons();
    const auto b = dictionary.hub->allCachedBeacons();
    ASSERT_EQ(a.size(), b.size()) << f.name;
    ASSERT_EQ(a.size(), 1u) << f.name;
    EXPECT_TRUE(a[0]->cacheIdentifier() && b[0]->cacheIdentifier()) << f.name;  // each a fresh one
    EXPECT_EQ(a[0]->eddystone() ? a[0]->eddystone()->UIDString() : std::nullopt,
              b[0]->eddystone() ? b[0]->eddystone()->UIDString() : std::nullopt)
        << f.name;
    EXPECT_EQ(a[0]->hasIdentifierData(), b[0]->hasIdentifierData()) << f.name;
    EXPECT_EQ(a[0]->iBeaconKey(), b[0]->iBeaconKey()) << f.name;
    EXPECT_EQ(a[0]->bluetoothAddress(), b[0]->bluetoothAddress()) << f.name;
    EXPECT_EQ(a[0]->lastKnownBatteryLevel(), b[0]->lastKnownBatteryLevel()) << f.name;
    const auto adA = a[0]->adDataForAdDataTypeKey(record->typeKey());
    const auto adB = b[0]->adDataForAdDataTypeKey(record->typeKey());
    ASSERT_TRUE(adA && adB) << f.name;
    EXPECT_EQ(*adA, *adB) << f.name;
    // The stored ad data must equal the record's dictionary, so the typed road stores the same
    // dictionary form the other road was given.
    EXPECT_EQ(*adA, record->toDictionary()) << f.name;
    EXPECT_EQ(typed.samples().size(), dictionary.samples().size()) << f.name;
    EXPECT_EQ(typed.sampledScans(), (std::map<std::string, std::size_t>{{"scan-1", 1}})) << f.name;
    EXPECT_EQ(dictionary.sampledScans(), typed.sampledScans()) << f.name;
  }
}

// A beacon first heard by another frame of its peripheral learns the iBeacon identity a later
// record carries, as it learns it from the record's dictionary: the record's UUID text is read
// in place, and the beacon gets a copy of it.
TEST(HubAdvertisements, ARecordTeachesItsPeripheralsBeaconAsItsDictionaryDoes) {
  const auto bytes = velmora::testing::hexBytes("4c000215 e2c56db5dffb48d2b060d0f5a71096e0 0001 0016 c5");
  KSAdvertisement input;
  input.manufacturerData = std::span<const std::uint8_t>(bytes.data(), bytes.size());
  // Parsed with no known UUIDs; the assertion shows that this frame still makes a record without
  // them.
  const auto record = adData::mutableAdDataWithProximityUUIDStrings(input, {});
  ASSERT_TRUE(record);
  // Heard first, this URL-only frame creates the beacon for p1 with no iBeacon identity, so the
  // later frame must add to it rather than create a second beacon.
  const auto url =
      adDataOfType(KSAdDataTypeEddystoneURLKey, {{KSAdDataEddystoneURLStringKey, Value("https://car.example")}});

  HubWorld typed, dictionary;
  for (auto* w : {&typed, &dictionary}) {
    w->discover();
    w->hear(w->p1, url);
    ASSERT_EQ(w->hub->allCachedBeacons().size(), 1u);
  }
  typed.hub->centralManagerClientDidDiscoverAdData(*typed.hub->centralManagerClient(), typed.p1, KSAdData(*record),
                                                   -60, std::make_shared<const std::string>("scan-2"));
  typed.world.runUntilIdle();
  dictionary.hub->centralManagerClientDidDiscoverPeripheral(*dictionary.hub->centralManagerClient(), dictionary.p1,
                                                            record->toDictionary(), -60, "scan-2");
  dictionary.world.runUntilIdle();

  for (auto* w : {&typed, &dictionary}) {
    const auto beacons = w->hub->allCachedBeacons();
    ASSERT_EQ(beacons.size(), 1u) << "the iBeacon frame is the same beacon's";
    // The text is kUUID's spelling, stored as the beacon's own string.
    EXPECT_EQ(beacons[0]->proximityUUIDString(), std::optional<std::string>("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"));
    EXPECT_EQ(beacons[0]->iBeaconKey(), std::optional<std::string>(kKey));
    EXPECT_EQ(w->hub->cachedBeaconWithIBeaconKey(std::string(kKey)), beacons[0]);
    EXPECT_EQ(w->sampledScans(), (std::map<std::string, std::size_t>{{"scan-1", 1}, {"scan-2", 1}}));
  }
}

TEST(HubAdvertisements, AnIBeaconFromTheRadioIsCachedAndHandedToTheRanger) {
  HubWorld w;
  w.discover();
  platform::bluetooth::AdvertisementData ad;
  ad.manufacturerData = velmora::testing::hexBytes("4c000215 e2c56db5dffb48d2b060d0f5a71096e0 0001 0016 c5");
  // The radio has to be told to show iBeacon frames to scans, or this frame would not reach the
  // hub through the client.
  w.world.radio->setShowsIBeaconFramesToScans(true);
  w.world.radio->advertise(w.p1, ad, -61);
  w.world.runUntilIdle();

  auto b = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(w.hub->allCachedBeacons().size(), 1u);
  EXPECT_EQ(b->peripheralIdentifier(), w.p1);
  EXPECT_EQ(w.hub->cacheIdentifierForPeripheralIdentifier(w.p1), b->cacheIdentifier());
  ASSERT_EQ(w.listener->firstDiscovered.size(), 1u);
  EXPECT_EQ(w.listener->firstDiscovered[0], b);
  ASSERT_EQ(w.listener->cached.size(), 1u);
  // A single store lookup, by the iBeacon key alone.
  EXPECT_EQ(w.store->fetches, (std::vector<std::string>{"key " + std::string(kKey)}));
  auto samples = w.samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].cacheIdentifier, *b->cacheIdentifier());
  // The RSSI the radio advertised with reaches the ranger's sample unchanged.
  EXPECT_EQ(samples[0].lastDiscoveredRSSI, -61);
}

TEST(HubAdvertisements, StoreIsAskedByOneKeyInItsOwnOrder) {
  struct Case {
    const char* name;
    Value ad;
    std::vector<std::string> fetches;
  };
  // One advertisement with all three store keys, to show that the key wins over the address and
  // the UID.
  auto withAll = HubWorld::iBeaconAd();
  withAll.set(KSAdDataBluetoothAddressStringKey, Value(kAddress));
  withAll.set(KSAdDataEddystoneUIDStringKey, Value(kUID));
  const Case cases[] = {
      {"key before address and UID", withAll, {"key " + std::string(kKey)}},
      {"address before UID",
       adDataOfType(KSAdDataTypeKestrineSecureKey,
                    {{KSAdDataBluetoothAddressStringKey, Value(kAddress)}, {KSAdDataEddystoneUIDStringKey, Value(kUID)}}),
       {"address " + std::string(kAddress)}},
      {"UID", adDataOfType(KSAdDataTypeEddystoneUIDKey, {{KSAdDataEddystoneUIDStringKey, Value(kUID)}}),
       {"uid " + std::string(kUID)}},
      {"a URL is not looked up",
       adDataOfType(KSAdDataTypeEddystoneURLKey, {{KSAdDataEddystoneURLStringKey, Value("https://car.example")}}), {}},
  };
  // No discover() here: each case expects the beacon cached even though discovery was never
  // started and the store returned nothing.
  for (const auto& c : cases) {
    HubWorld w;
    w.hear(w.p1, c.ad);
    EXPECT_EQ(w.store->fetches, c.fetches) << c.name;
    EXPECT_EQ(w.hub->allCachedBeacons().size(), 1u) << c.name;
  }
}

// A beacon new to the cache is indexed under every key it was heard with, upper-cased, so
// that a later sighting by any one of them (in either case, from another peripheral) finds
// the same record.
TEST(HubAdvertisements, ANewBeaconIsIndexedUnderEveryKeyItWasHeardWith) {
  // The lookups below use upper-case kAddress and kUID, so a hit shows the lower-case input was
  // indexed upper-cased.
  const std::string lowerAddress = "c4:7c:8d:6a:11:22", lowerUID = "00112233445566778899aabbccddeeff";
  HubWorld w;
  auto ad = adDataOfType(KSAdDataTypeAppleIBeaconKey,
                         {{KSAdDataProximityUUIDStringKey, Value("e2c56db5-dffb-48d2-b060-d0f5a71096e0")},
                          {KSAdDataMajorKey, Value(1)},
                          {KSAdDataMinorKey, Value(22)}});
  ad.set(KSAdDataBluetoothAddressStringKey, Value(lowerAddress));
  ad.set(KSAdDataEddystoneUIDStringKey, Value(lowerUID));
  w.hear(w.p1, ad);
  auto b = w.hub->cachedBeaconWithBluetoothAddress(std::string(kAddress));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->iBeaconKey(), std::string(kKey));
  EXPECT_EQ(b->bluetoothAddress(), std::string(kAddress));
  EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(lowerAddress), b);
  EXPECT_EQ(w.hub->cachedBeaconWithIBeaconKey(std::string(kKey)), b);
  EXPECT_EQ(w.hub->cachedBeaconWithEddystoneUIDString(std::string(kUID)), b);
  EXPECT_EQ(w.hub->cachedBeaconWithEddystoneUIDString(lowerUID), b);
  EXPECT_EQ(w.hub->cacheIdentifierForPeripheralIdentifier(w.p1), b->cacheIdentifier());
  ASSERT_EQ(w.listener->cached.size(), 1u);
  EXPECT_EQ(w.listener->cached[0], KSBeaconManagerInternalDelegate::Beacons{b});

  // Each later sighting carries one key alone and comes from p2; each must find the same record
  // and move it to p2.
  const Value again[] = {
      adDataOfType(KSAdDataTypeEddystoneUIDKey, {{KSAdDataEddystoneUIDStringKey, Value(lowerUID)}}),
      adDataOfType(KSAdDataTypeKestrineSecureKey, {{KSAdDataBluetoothAddressStringKey, Value(kAddress)}}),
      HubWorld::iBeaconAd(),
  };
  for (const auto& next : again) {
    w.hear(w.p2, next);
    EXPECT_EQ(w.hub->allCachedBeacons().size(), 1u);
    EXPECT_EQ(b->peripheralIdentifier(), w.p2);
  }
  // Neither count grows: finding the record again is no new discovery and no new cache multicast.
  EXPECT_EQ(w.listener->firstDiscovered.size(), 1u);
  EXPECT_EQ(w.listener->cached.size(), 1u);
}

TEST(HubAdvertisements, CacheIsLookedUpByTheFirstKeyOnly) {
  HubWorld w;
  w.hear(w.p1, HubWorld::iBeaconAd());
  auto cached = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(cached, nullptr);
  // A new address with the cached key, from another peripheral: the address alone is
  // looked up in the cache, the store is asked by the key, and the cached record (not a
  // second one) learns the address.
  auto ad = HubWorld::iBeaconAd();
  ad.set(KSAdDataBluetoothAddressStringKey, Value("c4:7c:8d:6a:11:22"));
  w.hear(w.p2, ad);
  // Two lookups in all, one per sighting, the second again by key; the address is never sent to
  // the store.
  EXPECT_EQ(w.store->fetches.size(), 2u);
  EXPECT_EQ(w.store->fetches.back(), "key " + std::string(kKey));
  EXPECT_EQ(w.hub->allCachedBeacons().size(), 1u);
  EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(std::string(kAddress)), cached);
  EXPECT_EQ(cached->peripheralIdentifier(), w.p2);
  EXPECT_EQ(w.listener->firstDiscovered.size(), 1u);
}

// A run of one beacon's iBeacon frames finds the beacon the last one matched without looking
// its key up again, but only while the cache and its keys are as they were: a record removed
// and another cached under the same key takes the next frame, and another minor or the key's
// text in lower case are looked up as ever.
TEST(HubAdvertisements, ARunOfOneBeaconsFramesFollowsTheCacheAsItChanges) {
  // Two identical frames from p1, so the second one goes down the run-of-one-beacon road the later
  // frames are measured against.
  HubWorld w;
  w.discover();
  w.hear(w.p1, HubWorld::iBeaconAd());
  w.hear(w.p1, HubWorld::iBeaconAd());
  const auto first = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(first, nullptr);

  // Removed (the test still holds it) and another record cached under the same key.
  w.hub->removeCachedBeacon(first);
  auto second = std::make_shared<KSBeacon>();
  second->setProximityUUIDString(std::string(kUUID));
  second->setMajor(Value(1));
  second->setMinor(Value(22));
  // Built by hand and cached directly under the same key, so only the cache, not the store, knows
  // it.
  w.hub->cacheBeacon(second, false);
  ASSERT_EQ(w.hub->cachedBeaconWithIBeaconKey(std::string(kKey)), second);
  // The count is taken before the next frame, so exactly one new sample (the new record's) is
  // expected after it.
  const auto sampledBefore = w.samples().size();
  w.hear(w.p1, HubWorld::iBeaconAd(), -55);
  EXPECT_EQ(second->peripheralIdentifier(), w.p1);
  EXPECT_EQ(w.hub->cacheIdentifierForPeripheralIdentifier(w.p1), second->cacheIdentifier());
  // Only the new record is cached; the removed one was not brought back by the frame that used to
  // match it.
  EXPECT_EQ(w.hub->allCachedBeacons(), std::vector<std::shared_ptr<KSBeacon>>{second});
  const auto samples = w.samples();
  ASSERT_EQ(samples.size(), sampledBefore + 1) << "the new record's first sample";
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [&](const KSBeaconScanData& d) {
    return d.cacheIdentifier == *second->cacheIdentifier() && d.lastDiscoveredRSSI == -55;
  }));

  // Another minor of the same UUID is another beacon; the key's text in lower case is this
  // one. Each from a peripheral of its own, which no beacon was heard from.
  w.hear(w.p2, HubWorld::iBeaconAd(23));
  EXPECT_EQ(w.hub->allCachedBeacons().size(), 2u);
  const auto p3 = platform::sim::SimTrace::identifierForToken("p3");
  // The same key spelled in lower case, from a third peripheral: it finds second and moves it to
  // p3 without adding a beacon.
  w.hear(p3, adDataOfType(KSAdDataTypeAppleIBeaconKey,
                            {{KSAdDataProximityUUIDStringKey, Value("e2c56db5-dffb-48d2-b060-d0f5a71096e0")},
                             {KSAdDataMajorKey, Value(1)},
                             {KSAdDataMinorKey, Value(22)}}));
  EXPECT_EQ(w.hub->allCachedBeacons().size(), 2u);
  EXPECT_EQ(second->peripheralIdentifier(), p3);
}

TEST(HubAdvertisements, AKnownPeripheralTeachesOneIdentifierPerSighting) {
  HubWorld w;
  w.discover();
  w.hear(w.p1, HubWorld::iBeaconAd());
  auto b = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(b, nullptr);

  // p1 is already known, so this UID attaches to the cached beacon rather than creating one; it is
  // split into the namespace and instance checked below.
  w.hear(w.p1, adDataOfType(KSAdDataTypeEddystoneUIDKey, {{KSAdDataEddystoneUIDStringKey, Value(kUID)}}));
  EXPECT_EQ(w.hub->cachedBeaconWithEddystoneUIDString(std::string(kUID)), b);
  EXPECT_EQ(b->eddystone()->namespaceID(), "00112233445566778899");
  EXPECT_EQ(b->eddystone()->instanceID(), "AABBCCDDEEFF");

  w.hear(w.p1, adDataOfType(KSAdDataTypeEddystoneURLKey, {{KSAdDataEddystoneURLStringKey, Value("https://a.example")}}));
  EXPECT_EQ(b->eddystone()->URLString(), "https://a.example");

  // Address and identifier data together: only the address is learned.
  w.hear(w.p1, adDataOfType(KSAdDataTypeKestrineIdentifierKey,
                            {{KSAdDataBluetoothAddressStringKey, Value(kAddress)},
                             {KSAdDataIdentifierDataKey, Value(platform::Bytes{0xAB})}}));
  EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(std::string(kAddress)), b);
  EXPECT_FALSE(b->hasIdentifierData());
  EXPECT_EQ(w.hub->allCachedBeacons().size(), 1u);
  // Only the first sighting went to the store; the three later ones were matched by peripheral.
  EXPECT_EQ(w.store->fetches.size(), 1u);
  // Four sightings of one beacon, so four RSSIs in its one sample.
  EXPECT_EQ(w.samples()[0].numberOfRSSIs, 4);
}

TEST(HubAdvertisements, AUIDThatDoesNotSplitDropsTheSighting) {
  HubWorld w;
  w.discover();
  // 31 characters, one short of a UID, so it cannot be split into its two parts.
  const std::string shortUID(kUID.substr(0, 31));
  w.hear(w.p1, adDataOfType(KSAdDataTypeEddystoneUIDKey, {{KSAdDataEddystoneUIDStringKey, Value(shortUID)}}));
  // A new peripheral with only an unsplittable UID leaves nothing cached.
  EXPECT_TRUE(w.hub->allCachedBeacons().empty());

  w.hear(w.p2, HubWorld::iBeaconAd());
  auto b = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(b, nullptr);
  const auto before = w.samples()[0].numberOfRSSIs;
  // 33 characters from a known peripheral: b is found by peripheral, but the UID is neither
  // learned nor sampled.
  w.hear(w.p2, adDataOfType(KSAdDataTypeEddystoneUIDKey, {{KSAdDataEddystoneUIDStringKey, Value(shortUID + "00")}}));
  EXPECT_FALSE(b->eddystone() && b->eddystone()->UIDString());
  EXPECT_EQ(w.samples()[0].numberOfRSSIs, before);  // not handed to the ranger
  // And a 31- or 33-character UID never matches the map.
  EXPECT_EQ(w.hub->cachedBeaconWithEddystoneUIDString(shortUID), nullptr);
}

TEST(HubAdvertisements, StoreRowsNeedABeaconIDAndComeBackRestored) {
  HubWorld w;
  // A store row for kKey, set up with a first-discovery date.
  auto row = std::make_shared<KSBeacon>();
  row->setProximityUUIDString(std::string(kUUID));
  row->setMajor(Value(1));
  row->setMinor(Value(22));
  row->setFirstDiscoveredAt(platform::Date::fromUnixSeconds(1));
  w.store->rows["key " + std::string(kKey)] = row;  // no beacon ID: ignored
  w.hear(w.p1, HubWorld::iBeaconAd());
  auto b = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(b, nullptr);
  // With the row ignored, the sighting makes a new record that starts unsynced and has no beacon
  // ID.
  EXPECT_EQ(b->syncStatus(), KSSyncStatusNotSynced);
  EXPECT_FALSE(b->beaconID());

  // A second world, so the row is fetched by a hub that has not yet cached this beacon.
  HubWorld w2;
  row->setBeaconID("b-7");
  row->setSyncStatus(KSSyncStatusNotSynced);
  testsupport::setOwnership(*row, 1);  // owned: sightings do not age it
  w2.store->rows["key " + std::string(kKey)] = row;
  w2.hear(w2.p1, HubWorld::iBeaconAd());
  auto restored = w2.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->beaconID(), "b-7");
  // A row with a beacon ID comes back marked Restored, whatever status it was saved with.
  EXPECT_EQ(restored->syncStatus(), KSSyncStatusRestored);
  // Entering the cache counts as a first discovery even with an earlier date on the row.
  EXPECT_EQ(w2.listener->firstDiscovered.size(), 1u);
  // The row's own first-discovery date survives the restore.
  EXPECT_EQ(restored->firstDiscoveredAt(), platform::Date::fromUnixSeconds(1));
}

TEST(HubAdvertisements, OneFirstDiscoveryPerStayAgainAfterAVisitEnds) {
  HubWorld w;
  w.hear(w.p1, HubWorld::iBeaconAd());
  w.hear(w.p1, HubWorld::iBeaconAd());
  ASSERT_EQ(w.listener->firstDiscovered.size(), 1u);
  auto b = w.listener->firstDiscovered[0];

  // Ends the visit by UUID, major and minor, with no address.
  w.hub->processEndedBeaconVisit(std::string(kUUID), 1, 22, std::nullopt);
  EXPECT_FALSE(b->peripheralIdentifier());
  EXPECT_FALSE(b->firstDiscoveredAt());
  EXPECT_FALSE(b->lastDiscoveredAt());
  EXPECT_FALSE(b->isIBeacon());  // its advertisements are gone
  // The same object is still cached, so this sighting refills it rather than creating a record,
  // and it counts as a first discovery again.
  w.hear(w.p1, HubWorld::iBeaconAd());
  ASSERT_EQ(w.listener->firstDiscovered.size(), 2u);
  EXPECT_EQ(w.listener->firstDiscovered[1], b);
  EXPECT_EQ(b->peripheralIdentifier(), w.p1);
  // An unknown visit changes nothing.
  w.hub->processEndedBeaconVisit(std::string(kUUID), 1, 99, std::string("00:00:00:00:00:01"));
  EXPECT_TRUE(b->firstDiscoveredAt());
}

// The quiet sweep letting a beacon go does not end its stay: heard again, it is not a first
// discovery again, unless its visit ended meanwhile, which ends the stay as it does for a
// beacon still cached.
TEST(HubAdvertisements, TheQuietSweepDoesNotEndAStayAVisitEndDoes) {
  for (const bool visitEnds : {false, true}) {
    SCOPED_TRACE(visitEnds ? "the visit ended while it was away" : "quiet only");
    HubWorld w;
    w.session->running = true;
    w.discover();
    w.hear(w.p1, HubWorld::iBeaconAd());
    ASSERT_EQ(w.listener->firstDiscovered.size(), 1u);
    // Seventy steps of 10, 700 in all, hearing another beacon (minor 23) from p2 each step while
    // kKey's beacon stays quiet long enough for the sweep to drop it.
    for (int t = 0; t < 700; t += 10) {
      w.world.advanceBy(10);
      w.hear(w.p2, HubWorld::iBeaconAd(23));
    }
    ASSERT_EQ(w.hub->cachedBeaconWithIBeaconKey(std::string(kKey)), nullptr) << "the sweep kept it";
    // Only in the second case: the visit ends while the beacon is out of the cache.
    if (visitEnds) w.hub->processEndedBeaconVisit(std::string(kUUID), 1, 22, std::nullopt);
    w.hear(w.p1, HubWorld::iBeaconAd());
    ASSERT_NE(w.hub->cachedBeaconWithIBeaconKey(std::string(kKey)), nullptr);
    std::size_t ofThisBeacon = 0;
    // Counts first discoveries of kKey's beacon alone, since the minor 23 beacon has one of its
    // own.
    for (const auto& b : w.listener->firstDiscovered) ofThisBeacon += b->iBeaconKey() == std::string(kKey) ? 1u : 0u;
    EXPECT_EQ(ofThisBeacon, visitEnds ? 2u : 1u);
  }
}

TEST(HubAdvertisements, ASightingNeverDowngradesACachedBeacon) {
  HubWorld w;
  auto synced = std::make_shared<KSBeacon>();
  synced->setProximityUUIDString(std::string(kUUID));
  synced->setMajor(Value(1));
  synced->setMinor(Value(22));
  synced->setBeaconID("b-1");
  synced->setSyncStatus(KSSyncStatusSynced);
  testsupport::setOwnership(*synced, 1);  // owned: sightings do not age it
  // Cached directly with arguments (true, false): it is new and reported with sync, and the store
  // is asked to persist it once.
  EXPECT_EQ(w.hub->cacheBeacon(synced, true, false), KSCacheBeaconResultNewWithSync);
  EXPECT_EQ(w.store->stored.size(), 1u);

  // The store knows the beacon too; a first sighting by address finds the row by key.
  auto row = synced->copy();
  w.store->rows["key " + std::string(kKey)] = row;
  auto ad = HubWorld::iBeaconAd();
  ad.set(KSAdDataBluetoothAddressStringKey, Value(kAddress));
  // Carries the address too; the address is new to the cache, but the key finds the same record,
  // so no second record is made.
  w.hear(w.p1, ad);
  EXPECT_EQ(w.hub->allCachedBeacons().size(), 1u);
  // The restored row from the store does not replace the cached Synced status.
  EXPECT_EQ(synced->syncStatus(), KSSyncStatusSynced);
  EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(std::string(kAddress)), synced);

  // Caching a restored copy directly answers "not cached" and leaves the record alone.
  auto copy = synced->copy();
  copy->setSyncStatus(KSSyncStatusRestored);
  // A copy whose status is Restored is refused while a Synced record with the same keys is cached.
  EXPECT_EQ(w.hub->cacheBeacon(copy, false), KSCacheBeaconResultNotCached);
  EXPECT_EQ(synced->syncStatus(), KSSyncStatusSynced);
  // Nothing identifiable is never cached.
  EXPECT_EQ(w.hub->cacheBeacon(std::make_shared<KSBeacon>(), false), KSCacheBeaconResultNotCached);
  EXPECT_EQ(w.hub->cacheBeacon(nullptr, false), KSCacheBeaconResultNotCached);
}

TEST(HubLocation, KeepAliveSightingsAreNeverCached) {
  HubWorld w;
  w.discover();
  auto region = std::make_shared<KSBeaconRegion>();
  region->setIdentifier("north");
  // The region's UUID is lower case while the sightings use kUUID, so the region still matches
  // without regard to case.
  region->setProximityUUIDString(std::string("e2c56db5-dffb-48d2-b060-d0f5a71096e0"));
  region->setKeepAliveMajor(1);
  region->setKeepAliveMinor(9);
  // Builds one location-services sighting with a fixed RSSI of -70 and accuracy of 2.5.
  auto sighting = [](std::string_view uuid, std::uint16_t major, std::uint16_t minor) {
    platform::location::Beacon b;
    b.proximityUUID = *platform::Uuid::parse(uuid);
    b.major = major;
    b.minor = minor;
    b.rssi = -70;
    b.accuracy = 2.5;
    return b;
  };
  // Four sightings: one under KSProximityUUIDString with major and minor 0, the region's
  // keep-alive 1/9, and 1/22 twice. Only 1/22 ends up cached, once.
  w.hub->locationManagerClientDidRangeBeaconsInBeaconRegion(
      nullptr,
      {sighting(KSProximityUUIDString, 0, 0), sighting(kUUID, 1, 9), sighting(kUUID, 1, 22), sighting(kUUID, 1, 22)},
      region);
  w.world.runUntilIdle();
  ASSERT_EQ(w.hub->allCachedBeacons().size(), 1u);
  auto b = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->rssi().toInt64(), -70);
  EXPECT_TRUE(b->isIBeacon());
  ASSERT_EQ(w.listener->cached.size(), 1u);  // one multicast for the whole report
  EXPECT_EQ(w.listener->cached[0], (KSBeaconManagerInternalDelegate::Beacons{b}));
  EXPECT_TRUE(w.listener->firstDiscovered.empty());  // location sightings are no discovery
  const auto monitors = w.hub->beaconRanger()->beaconRegionActivityMonitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].identifier, "north");
  // The region's monitor keeps two of the four sightings.
  EXPECT_EQ(monitors[0].clBeacons.size(), 2u);
}

TEST(HubDiscovery, DeferredUntilLocationIsAuthorised) {
  // Starts denied, so the first discover() can only set the flag that defers discovery.
  HubWorld w(AuthorizationStatus::Denied);
  w.discover();
  EXPECT_FALSE(w.hub->isBeaconDiscoveringEnabled());
  EXPECT_TRUE(w.hub->enableDiscoveringBeaconsWhenLocationServicesAvailable());
  EXPECT_FALSE(w.hub->centralManagerClient()->isScanningEnabled());

  // Changing the status alone does nothing; the hub reacts to the posted notification.
  w.world.location->setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
  w.world.center->post(std::string(KSNotificationLocationAuthorizationStatusDidChange));
  w.world.runUntilIdle();
  EXPECT_TRUE(w.hub->isBeaconDiscoveringEnabled());
  EXPECT_FALSE(w.hub->enableDiscoveringBeaconsWhenLocationServicesAvailable());
  EXPECT_TRUE(w.hub->centralManagerClient()->isScanningEnabled());
  // One start callback: the deferred first discover() sent none.
  EXPECT_EQ(w.listener->starts, 1);

  // Losing authorisation stops discovery again and sets the deferral flag once more, so a later
  // grant restarts it.
  w.world.location->setAuthorizationStatus(AuthorizationStatus::Denied);
  w.world.center->post(std::string(KSNotificationLocationAuthorizationStatusDidChange));
  w.world.runUntilIdle();
  EXPECT_FALSE(w.hub->isBeaconDiscoveringEnabled());
  EXPECT_TRUE(w.hub->enableDiscoveringBeaconsWhenLocationServicesAvailable());
  EXPECT_EQ(w.listener->stops, 1);
}

TEST(HubDiscovery, RunsWithoutLocationWhenTheOptionSaysSo) {
  HubWorld w(AuthorizationStatus::Denied);
  platform::Dict options;
  options[std::string(KSOptionRunWithoutLocationServicesAuthorization)] = Value(true);
  // Set before discover(), so the start sees the option and discovers while denied.
  w.configurator->setUserOptions(options);
  w.discover();
  EXPECT_TRUE(w.hub->isBeaconDiscoveringEnabled());
}

TEST(HubDiscovery, SessionEndStopsRangingNotScanning) {
  HubWorld w;
  w.discover();
  EXPECT_TRUE(w.hub->beaconRanger()->isBeaconRangingEnabled());
  // Ending the session turns ranging off but leaves discovery on.
  w.world.center->post(std::string(KSSessionManagerNotificationDidEndSession));
  w.world.runUntilIdle();
  EXPECT_FALSE(w.hub->isCurrentlyInSession());
  EXPECT_FALSE(w.hub->beaconRanger()->isBeaconRangingEnabled());
  // Discovery goes on: the duty cycle pauses scans between sessions, and resumes them
  // because the hub still asks for them.
  EXPECT_TRUE(w.hub->isBeaconDiscoveringEnabled());
  w.world.center->post(std::string(KSSessionManagerNotificationDidBeginSession));
  w.world.runUntilIdle();
  EXPECT_TRUE(w.hub->beaconRanger()->isBeaconRangingEnabled());
  EXPECT_TRUE(w.hub->centralManagerClient()->isScanningEnabled());

  // Without discovery, a session start does not range.
  w.hub->stopDiscoveringBeacons();
  w.world.center->post(std::string(KSSessionManagerNotificationDidResumeSession));
  w.world.runUntilIdle();
  EXPECT_FALSE(w.hub->beaconRanger()->isBeaconRangingEnabled());
}

TEST(HubDiscovery, StopEmptiesEverythingWithoutReportingRemovals) {
  HubWorld w;
  w.discover();
  w.hear(w.p1, HubWorld::iBeaconAd());
  // Nonzero counts for a site and for the app, so the reset to zero after the stop can be seen.
  w.hub->cacheStateForSiteID("s1")->setObjectCountAfterLastSync(3);
  w.hub->cacheStateForApp()->setObjectCountAfterLastSync(4);
  w.hub->stopDiscoveringBeacons();
  w.world.runUntilIdle();
  EXPECT_TRUE(w.hub->allCachedBeacons().empty());
  EXPECT_FALSE(w.hub->cacheIdentifierForPeripheralIdentifier(w.p1));
  EXPECT_EQ(w.hub->cacheStateForSiteID("s1")->objectCountAfterLastSync(), 0);
  EXPECT_EQ(w.hub->cacheStateForApp()->objectCountAfterLastSync(), 0);
  EXPECT_FALSE(w.hub->centralManagerClient()->isScanningEnabled());
  EXPECT_EQ(w.listener->stops, 1);
  EXPECT_TRUE(w.listener->removed.empty());
  // The next sighting of the same beacon goes to the store again.
  w.hear(w.p1, HubWorld::iBeaconAd());
  // The cache was emptied, so the same beacon's next sighting asks the store again: two lookups in
  // all.
  EXPECT_EQ(w.store->fetches.size(), 2u);
}

TEST(HubCache, BecomingActiveDropsBeaconsNeitherSyncedNorUnauthorised) {
  HubWorld w;
  // Each beacon has its own minor, so four different keys, and is cached directly with the given
  // status.
  auto make = [&](std::uint16_t minor, std::int64_t status) {
    auto b = std::make_shared<KSBeacon>();
    b->setProximityUUIDString(std::string(kUUID));
    b->setMajor(Value(1));
    b->setMinor(Value(minor));
    b->setSyncStatus(status);
    w.hub->cacheBeacon(b, true, false);
    return b;
  };
  auto synced = make(1, KSSyncStatusSynced);
  auto unauthorised = make(2, KSSyncStatusUnauthorized);
  auto restored = make(3, KSSyncStatusRestored);
  auto fresh = make(4, KSSyncStatusNotSynced);
  // Resigning and then activating the app drives the becoming-active sweep.
  w.world.app->perform(platform::sim::SimApp::Step::ResignActive);
  w.world.app->perform(platform::sim::SimApp::Step::Activate);
  w.world.runUntilIdle();
  auto left = w.hub->allCachedBeacons();
  // Synced and Unauthorized stay; Restored and NotSynced (the minor 4 beacon) go.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_NE(w.hub->cachedBeaconForBeacon(synced), nullptr);
  EXPECT_NE(w.hub->cachedBeaconForBeacon(unauthorised), nullptr);
  EXPECT_EQ(w.hub->cachedBeaconForBeacon(restored), nullptr);
  ASSERT_EQ(w.listener->removed.size(), 1u);
  // Both removals arrive in one callback of two beacons.
  EXPECT_EQ(w.listener->removed[0].size(), 2u);
  (void)fresh;
}

TEST(HubCache, RemovalLeavesEntriesOfOtherBeaconsAndResetsTheSite) {
  HubWorld w;
  auto a = std::make_shared<KSBeacon>();
  a->setBluetoothAddress(std::string(kAddress));
  a->setSiteID("s1");
  w.hub->cacheBeacon(a, false);
  w.hub->cacheStateForSiteID("s1")->setObjectCountAfterLastSync(5);
  // The copy shares a's address but not its cache identifier, so removing it must leave a's
  // address entry.
  auto stale = a->copy();  // a copy carrying the same address, cached under another identifier
  stale->setCacheIdentifier("other");
  w.hub->removeCachedBeacon(stale);
  EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(std::string(kAddress)), a);
  w.hub->removeCachedBeacon(a);
  EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(std::string(kAddress)), nullptr);
  // Removing a itself resets the site's count from 5 to 0.
  EXPECT_EQ(w.hub->cacheStateForSiteID("s1")->objectCountAfterLastSync(), 0);
}

TEST(HubCache, AKeyIsFoundWhateverTheCaseOfEachLetter) {
  HubWorld w;
  auto a = std::make_shared<KSBeacon>();
  // Seventeen characters: two runs of eight and one more, with the letters at either end of
  // the alphabet.
  a->setBluetoothAddress(std::string("AZ:7C:8D:6A:11:ZA"));
  w.hub->cacheBeacon(a, false);
  for (const char* spelling : {"AZ:7C:8D:6A:11:ZA", "aZ:7C:8D:6A:11:ZA", "Az:7C:8D:6A:11:ZA", "AZ:7C:8D:6a:11:ZA",
                               "AZ:7C:8D:6A:11:Za", "az:7c:8d:6a:11:za"}) {
    EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(spelling), a) << spelling;
  }
  // '@' comes just before 'A', '`' just before 'a', '{' just after 'z', and 0xE1 lies outside
  // ASCII; none may fold onto a letter of the key.
  for (const char* other : {"AZ:7C:8D:6A:11:Z@", "`Z:7C:8D:6A:11:ZA", "A{:7C:8D:6A:11:ZA", "\xE1Z:7C:8D:6A:11:ZA"}) {
    EXPECT_EQ(w.hub->cachedBeaconWithBluetoothAddress(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace velmora::kestrine

namespace velmora::kestrine {
namespace {

// Writes the list's number (1 to 7 in the order of the overrides) and its size for each callback,
// so the log shows both the order and the contents of each pass.
class OrderListener : public KSBeaconManagerInternalDelegate {
 public:
  void beaconManagerInternalDidRangeKestrineBeacons(Hub, Beacons b) override { note("1", b); }
  void beaconManagerInternalDidRangeKestrineBeaconsForAnalytics(Hub, Beacons b) override { note("2", b); }
  void beaconManagerInternalDidRangeNewbornBeacons(Hub, Beacons b) override { note("3", b); }
  void beaconManagerInternalDidRangeIBeacons(Hub, Beacons b) override { note("4", b); }
  void beaconManagerInternalDidRangeEddystoneBeacons(Hub, Beacons b) override { note("5", b); }
  void beaconManagerInternalDidRangeBeacons(Hub, Beacons b) override { note("6", b); }
  void beaconManagerInternalDidRangeMeasurementBeacons(Hub, Beacons b) override { note("7", b); }
  void note(const std::string& list, const Beacons& b) { log.push_back(list + ":" + std::to_string(b.size())); }
  std::vector<std::string> log;
};

// Implements only the catch-all list, to show that a listener gets just the callbacks it
// overrides.
class RangeOnlyListener : public KSBeaconManagerInternalDelegate {
 public:
  void beaconManagerInternalDidRangeBeacons(Hub, Beacons b) override { passes.push_back(b.size()); }
  std::vector<std::size_t> passes;
};

TEST(HubMulticast, SevenListsInOrderEveryPassToEachListenerWhatItImplements) {
  HubWorld w;
  auto order = std::make_shared<OrderListener>();
  auto rangeOnly = std::make_shared<RangeOnlyListener>();
  w.hub->addDelegate(order);
  w.hub->addDelegate(rangeOnly);
  auto ibeacon = testsupport::beaconWithAdTypes({KSAdDataTypeAppleIBeaconKey});
  // Two passes, the first empty, the second with one iBeacon-only beacon; all seven lists go out
  // on both.
  w.hub->beaconRangerDidRangeBeacons(*w.hub->beaconRanger(), {});
  w.hub->beaconRangerDidRangeBeacons(*w.hub->beaconRanger(), {ibeacon});
  w.world.runUntilIdle();
  EXPECT_EQ(order->log, (std::vector<std::string>{"1:0", "2:0", "3:0", "4:0", "5:0", "6:0", "7:0",  //
                                                  "1:0", "2:0", "3:0", "4:1", "5:0", "6:1", "7:0"}));
  EXPECT_EQ(rangeOnly->passes, (std::vector<std::size_t>{0, 1}));
}

// The ranger keeps what the cache answered from pass to pass; a removal or a new record must
// be seen by the next pass, on the scan road and on the location road alike.
class PassListener : public KSBeaconManagerInternalDelegate {
 public:
  void beaconManagerInternalDidRangeBeacons(Hub, Beacons b) override { passes.push_back(std::move(b)); }
  std::vector<Beacons> passes;
};

TEST(HubRanging, APassSeesEveryChangeOfTheCacheSinceTheLast) {
  HubWorld w;
  auto passes = std::make_shared<PassListener>();
  w.hub->addDelegate(passes);
  w.discover();
  // One ranging pass on demand; drains the world and returns the list the listener got last.
  auto pass = [&] {
    w.hub->beaconRanger()->rangeBeacons();
    w.world.runUntilIdle();
    return passes->passes.back();
  };

  w.hear(w.p1, HubWorld::iBeaconAd(22));
  auto first = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pass(), KSBeaconManagerInternalDelegate::Beacons{first});
  // A second pass with no cache change gives the same record.
  EXPECT_EQ(pass(), KSBeaconManagerInternalDelegate::Beacons{first});  // kept, still the same

  w.hub->removeCachedBeacon(first);
  // The pass right after the removal already leaves the record out.
  EXPECT_TRUE(pass().empty());

  // Heard again: a new record under a new identifier; the old samples find nothing.
  w.hear(w.p1, HubWorld::iBeaconAd(22));
  auto second = w.hub->cachedBeaconWithIBeaconKey(std::string(kKey));
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  EXPECT_EQ(pass(), KSBeaconManagerInternalDelegate::Beacons{second});

  // Location services: the hub hands over what it looked up, which a removal must overrule.
  platform::location::Beacon cl;
  cl.proximityUUID = *platform::Uuid::parse(kUUID);
  cl.major = 1;
  cl.minor = 33;
  cl.rssi = -70;
  cl.accuracy = 2.5;
  // No region is passed; the sighting (minor 33) is cached as its own beacon beside second.
  w.hub->locationManagerClientDidRangeBeaconsInBeaconRegion(nullptr, {cl}, nullptr);
  w.world.runUntilIdle();
  auto located = w.hub->cachedBeaconWithProximityUUIDString(std::string(kUUID), 1, 33);
  ASSERT_NE(located, nullptr);
  auto ranged = pass();
  ASSERT_EQ(ranged.size(), 2u);
  EXPECT_NE(std::find(ranged.begin(), ranged.end(), located), ranged.end());
  EXPECT_NE(std::find(ranged.begin(), ranged.end(), second), ranged.end());
  // The accuracy from location services is copied onto the record.
  EXPECT_DOUBLE_EQ(located->accuracy(), 2.5);
  w.hub->removeCachedBeacon(located);
  // Removing the record from location services takes it out of the next pass, even though the hub
  // handed it over itself.
  EXPECT_EQ(pass(), KSBeaconManagerInternalDelegate::Beacons{second});
}

// The threads of this process, as the kernel counts them.
std::size_t threadCount() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process, which makes this Linux-only.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Run in a fresh process: a hub on the simulated platform, hearing and caching a beacon, runs
// on the calling thread alone. A thread more (one made by the process-wide scheduler, which
// nothing here uses) turns every lock and shared count on the advertisement road into a
// locked atomic operation.
void hubOnTheSimulatedPlatformChild() {
  // Counted before the world and the hub exist, so any thread they start shows up in the
  // difference.
  const std::size_t before = threadCount();
  {
    HubWorld w;
    w.discover();
    platform::bluetooth::AdvertisementData ad;
    ad.manufacturerData = velmora::testing::hexBytes("4c000215 e2c56db5dffb48d2b060d0f5a71096e0 0001 0016 c5");
    w.world.radio->setShowsIBeaconFramesToScans(true);
    w.world.radio->advertise(w.p1, ad, -61);
    w.world.runUntilIdle();
    // Exit code 2 separates "nothing was cached" from a thread-count failure, so the test fails
    // for the right reason.
    if (!w.hub->cachedBeaconWithIBeaconKey(std::string(kKey))) {
      std::fprintf(stderr, "the beacon was not cached\n");
      std::_Exit(2);
    }
    // Measured while the hub is still alive, after it has heard and cached the beacon.
    const std::size_t during = threadCount();
    if (during != before) {
      std::fprintf(stderr, "%zu threads before the hub, %zu with it\n", before, during);
      std::_Exit(1);
    }
  }
  // _Exit ends the child without running gtest's teardown or atexit handlers; the world was
  // already destroyed when the block closed.
  std::_Exit(0);
}

TEST(HubThreads, AHubOnTheSimulatedPlatformStartsNoThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer runs a thread of its own";
#endif
  // The threadsafe style re-runs the test binary for just this test instead of forking the current
  // process, so the child starts with no threads left over from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with code 0; the empty pattern accepts any stderr.
  EXPECT_EXIT(hubOnTheSimulatedPlatformChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::kestrine
