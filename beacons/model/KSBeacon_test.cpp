/*
 * Tests for KSBeacon covering several areas: import of a cloud JSON record with its nested
 * records, export, setter normalisation, feature-bit and advertisement-kind queries, copying,
 * delegate measurement callbacks, sightings and cache identifiers, store queries and hub
 * forwarding. Each test runs against a manual model clock installed by the fixture, so sync stamps
 * made on import or copy can be compared exactly. The store tests install a FakeLocalStorage as
 * the shared storage port, and the hub tests install a FakeHub as the shared hub port. Every test
 * that installs a port resets it to nullptr before it ends, so no port outlives its test. Copy
 * behaviour is checked by comparing `copy()` with `setterCopy`, a copy built field by field
 * through the public setters.
 */
#include "beacons/model/KSBeacon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSModelClock.h"
#include "platform/core/Json.h"
#include "testing/FakeBeaconHub.h"
#include "testing/FakeLocalStorage.h"

namespace velmora::kestrine {
namespace {

using platform::Bytes;
using platform::Date;
using platform::Value;
using testing::FakeLocalStorage;
using testing::FakeStoredRow;

// One cloud reply that carries every mapped key, so the import test can read each nested record.
// The UUID and the Bluetooth address are lower case so the upper-casing setters can be checked.
// Two beacon-level custom values share the key "floor", so the test can see which one the map
// keeps. The trailing keys from "rssi" on are live-state names that import must leave untouched.
constexpr const char* kCloudBeacon = R"({
  "id": "b1", "name": "Level 2 entry", "serialNumber": "SN-0042", "modelNumber": "K1",
  "proximityUUID": "f7826da6-4fa2-4e98-8024-bc5b71e0893e", "major": 100, "minor": 7,
  "bluetoothAddress": "c4:7c:8d:6a:11:22", "version": 12, "pendingVersion": 13,
  "firmwareVersion": "4.1", "firmwareUID": "abc123", "upgradableOTA": true,
  "lastKnownBatteryLevel": 88, "privacyDuration": 0, "measuredPowerAt1Meter": -59,
  "featureBitmask": 98304, "siteID": "s9", "siteName": "North car park", "teamID": "t3",
  "wireframeUrl": "https://img.example/w.png",
  "beaconMode": {"id": 2, "name": "iBeacon"},
  "beaconLoudness": {"id": 4, "name": "Loud", "measuredPowerAt1Meter": -59},
  "targetSpeed": {"id": 3, "name": "Fast", "milliseconds": 100},
  "batteryStatus": {"id": 1, "name": "Good"},
  "beaconRegion": {"id": "r1", "name": "Car park", "regionIdentifier": "north", "major": 100},
  "eddystone": {"uid": "00112233445566778899aabbccddeeff", "url": "https://car.example"},
  "mapPoint": {"id": "m1", "mapID": "level2", "point": {"x": 12.5, "y": 3}},
  "networkAccess": {"maxSecondsBeforeRevalidation": 3600, "permittedRoles": []},
  "site": {"id": "s9", "name": "North car park"},
  "categories": [
    {"id": "c1", "name": "Entry", "customValues": [{"id": "v1", "key": "lane", "value": "in"}]},
    {"id": "c2", "name": "Exit", "customValues": [{"id": "v2", "key": "lane", "value": "out"}]}
  ],
  "customValues": [{"id": "v3", "key": "floor", "value": "2"}, {"id": "v4", "key": "floor", "value": "3"}],
  "rssi": -40, "accuracy": 0.5, "proximity": 1, "firstDiscoveredAt": 700000000, "latestAdData": {"x": 1},
  "measurementsByType": {}, "rawMeasurementData": "AAE=", "delegate": "x", "identifierDataString": "FF"
})";

// Base fixture: the model clock is a manual clock fixed at reference second 800,000,000. It moves
// only when a test calls advance().
class KSBeaconTest : public ::testing::Test {
 protected:
  // Installed before each test body, so a syncedAt stamped during import equals clock_->now()
  // exactly.
  void SetUp() override { KSModelClock::setClock(clock_); }
  // Cleared so that no later test inherits this fixture's clock.
  void TearDown() override { KSModelClock::setClock(nullptr); }

  // The check is EXPECT rather than ASSERT, so a failed parse logs the error's description and
  // returns nullptr. Callers that dereference the result ASSERT on it themselves.
  static std::shared_ptr<KSBeacon> import(const std::string& text) {
    platform::Error error;
    auto beacon = KSBeacon::initWithString(text, &error);
    EXPECT_TRUE(beacon) << error.localizedDescription;
    return beacon;
  }

  // Held through a shared_ptr so that KSModelClock and the fixture see the same clock, and
  // advance() here moves the time that the model reads.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(Date::fromReferenceSeconds(800'000'000));
};

// Builds one advertisement dictionary from the extra fields plus the type and timestamp keys. The
// type and timestamp are written last, so they replace any entries under the same keys in
// `fields`. `at` is in reference seconds.
Value adData(std::string_view type, double at, platform::Dict fields = {}) {
  fields[std::string(KSAdDataTypeKey)] = Value(type);
  fields[std::string(KSAdDataTimestampKey)] = Value(Date::fromReferenceSeconds(at));
  return Value(std::move(fields));
}

// Checks the cloud import field by field, including each nested lookup record and the category and
// custom-value maps.
TEST_F(KSBeaconTest, ImportsACloudRecordWithItsNestedRecords) {
  auto b = import(kCloudBeacon);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->beaconID(), "b1");
  // A non-empty id marks the record synced and stamps syncedAt from the model clock. That is why
  // the stamp equals the manual clock's now.
  EXPECT_EQ(b->syncStatus(), KSSyncStatusSynced);
  EXPECT_EQ(b->syncedAt(), clock_->now());
  EXPECT_EQ(b->name(), "Level 2 entry");
  // The UUID is upper-cased on import, and iBeaconKey joins the UUID, major and minor with colons:
  // "…:100:7".
  EXPECT_EQ(b->proximityUUIDString(), "F7826DA6-4FA2-4E98-8024-BC5B71E0893E");
  EXPECT_EQ(b->iBeaconKey(), "F7826DA6-4FA2-4E98-8024-BC5B71E0893E:100:7");
  EXPECT_EQ(b->bluetoothAddress(), "C4:7C:8D:6A:11:22");
  EXPECT_EQ(b->major(), Value(100));
  EXPECT_EQ(b->lastKnownBatteryLevel(), Value(88));
  EXPECT_EQ(b->wireframeURLString(), "https://img.example/w.png");
  EXPECT_TRUE(b->upgradableOTA());
  EXPECT_EQ(b->featureBitmask(), 98304u);
  ASSERT_TRUE(b->beaconMode() && b->beaconLoudness() && b->targetSpeed() && b->batteryStatus() && b->beaconRegion() &&
              b->eddystone() && b->mapPoint() && b->networkAccess() && b->site());
  // Each nested lookup record is read back by its own id, as the cloud reply gave it.
  EXPECT_EQ(b->beaconMode()->beaconModeID(), 2);
  EXPECT_EQ(b->beaconLoudness()->beaconLoudnessID(), 4);
  EXPECT_EQ(b->beaconLoudness()->measuredPowerAt1Meter(), -59);
  EXPECT_EQ(b->targetSpeed()->milliseconds(), 100);
  EXPECT_EQ(b->batteryStatus()->name(), "Good");
  EXPECT_EQ(b->beaconRegion()->beaconRegionID(), "r1");
  EXPECT_EQ(b->beaconRegion()->identifier(), "north");
  EXPECT_EQ(b->eddystone()->UIDString(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(b->eddystone()->URLString(), "https://car.example");
  EXPECT_EQ(b->mapPoint()->mapID(), "level2");
  ASSERT_TRUE(b->mapPoint()->point());
  EXPECT_EQ(b->networkAccess()->maxSecondsBeforeRevalidation(), 3600.0);
  EXPECT_EQ(b->site()->name(), "North car park");
  auto categories = b->categories();
  ASSERT_TRUE(categories);
  ASSERT_EQ(categories->size(), 2u);
  EXPECT_EQ((*categories)[1]->name(), "Exit");
  // Category custom values are reachable through the category's own key map.
  EXPECT_EQ((*categories)[1]->customValueForKey()->at("lane"), "out");
  // The beacon's two values under "floor" collapse into one entry, and the map keeps "3", the
  // later one in array order.
  EXPECT_EQ(b->customValueForKey(), (KSBeacon::CustomValueMap{{"floor", "3"}}));

  // Live state is never written from JSON.
  EXPECT_FALSE(b->rssi().isNumber());
  // -1.0 is the accuracy a record has before any ranging. Import leaves it there even though the
  // reply carries "accuracy": 0.5.
  EXPECT_EQ(b->accuracy(), -1.0);
  EXPECT_EQ(b->proximity(), 0u);
  EXPECT_FALSE(b->firstDiscoveredAt());
  EXPECT_TRUE(b->latestAdData().empty());
  EXPECT_FALSE(b->rawMeasurementData());
  EXPECT_FALSE(b->delegate());
  EXPECT_FALSE(b->hasIdentifierData());
}

// A major or minor outside 16 bits is an import error, as for regions: wrapped, the cloud's
// {"major":70000,"minor":-1} would take the key ...:4464:65535 of another beacon.
TEST_F(KSBeaconTest, MajorAndMinorOutsideSixteenBitsFailTheImport) {
  // Each row pairs a major/minor fragment with whether the import must succeed. The rejected rows
  // go past either end of 16 bits, hold a numeric string out of range, hold a huge or negative
  // fraction, or hold a number beyond every integer. The accepted rows are the 0 and 65535 edges,
  // and a numeric string with an integral 7.0.
  const std::pair<const char*, bool> rows[] = {
      {R"({"major":70000,"minor":-1})", false}, {R"({"major":65536,"minor":1})", false},
      {R"({"major":1,"minor":-1})", false},      {R"({"major":1,"minor":65536})", false},
      {R"({"major":"70000","minor":1})", false}, {R"({"major":-0.5e10,"minor":1})", false},
      {R"({"major":1e26,"minor":1})", false},    {R"({"major":0,"minor":65535})", true},
      {R"({"major":"12","minor":7.0})", true},
  };
  for (const auto& [fields, imports] : rows) {
    // `fields + 1` skips the fragment's opening brace, so the fragment's keys join the fixed id
    // and UUID in one object.
    std::string text = std::string(R"({"id":"b9","proximityUUID":"f7826da6-4fa2-4e98-8024-bc5b71e0893e",)") + (fields + 1);
    platform::Error error;
    auto beacon = KSBeacon::initWithString(text, &error);
    EXPECT_EQ(beacon != nullptr, imports) << fields;
    if (!imports) {
      EXPECT_EQ(error.domain, "KSJSONModelErrorDomain") << fields;
      // The error names the field and the range it takes, not only a type.
      const std::string field = std::string(fields).rfind(R"({"major":1,)", 0) == 0 ? "minor" : "major";
      EXPECT_NE(error.localizedDescription.find("KSBeacon." + field + ": "), std::string::npos)
          << fields << ": " << error.localizedDescription;
      EXPECT_NE(error.localizedDescription.find("is outside 0 to 65535"), std::string::npos)
          << fields << ": " << error.localizedDescription;
    }
  }
  // The accepted edge values 0 and 65535 also make an iBeaconKey, with no wrap and no clamping.
  auto edge = import(R"({"proximityUUID":"f7826da6-4fa2-4e98-8024-bc5b71e0893e","major":0,"minor":65535})");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->iBeaconKey(), "F7826DA6-4FA2-4E98-8024-BC5B71E0893E:0:65535");
}

// Both an empty id and an absent id leave the record not synced. In the empty case syncedAt also
// stays unset.
TEST_F(KSBeaconTest, IdentifierMarksSyncedOnlyWhenNotEmpty) {
  auto empty = import(R"({"id": ""})");
  EXPECT_EQ(empty->syncStatus(), KSSyncStatusNotSynced);
  EXPECT_FALSE(empty->syncedAt());
  auto none = import(R"({"name": "n"})");
  EXPECT_EQ(none->syncStatus(), KSSyncStatusNotSynced);
}

// Live state set after import must not reach toDictionary, and the export must hold exactly the
// whitelisted keys.
TEST_F(KSBeaconTest, ExportsExactlyTheMappedKeysAndNoLiveState) {
  auto b = import(kCloudBeacon);
  // Each of these four writes sets live state, not exported fields.
  b->setRssi(Value(-50));
  b->setAccuracy(1.5);
  b->setFirstDiscoveredAt(clock_->now());
  // A maker advertisement that carries major 5, so the export can be checked to read major through
  // the getter.
  b->setAdData(adData(KSAdDataTypeKestrineIBeaconKey, 1, {{std::string(KSAdDataMajorKey), Value(5)}}),
               KSAdDataTypeKestrineIBeaconKey);
  auto out = b->toDictionary();
  std::set<std::string> keys;
  for (const auto& [k, v] : out) keys.insert(k);
  // There are 23 keys. Imported fields such as pendingVersion, firmwareVersion, firmwareUID,
  // upgradableOTA, lastKnownBatteryLevel, modelNumber, siteName, batteryStatus and site are left
  // out of this export.
  const std::set<std::string> expected{"name", "proximityUUID", "major", "minor", "beaconLoudness", "categories",
                                       "customValues", "mapPoint", "networkAccess", "targetSpeed", "beaconMode",
                                       "beaconRegion", "version", "serialNumber", "bluetoothAddress", "siteID",
                                       "teamID", "id", "privacyDuration", "measuredPowerAt1Meter", "eddystone",
                                       "featureBitmask", "wireframeUrl"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(out["id"], Value("b1"));
  EXPECT_EQ(out["major"], Value(5)) << "the advertised major, as its getter reads it";
  EXPECT_EQ(out["minor"], Value(7)) << "nothing advertised: the stored minor";
  // Nested lookup records export only their id, not the name or other fields the reply carried.
  EXPECT_EQ(out["beaconMode"], Value::makeDict({{"id", 2}}));
  EXPECT_EQ(out["beaconLoudness"], Value::makeDict({{"id", 4}}));
  EXPECT_EQ(out["mapPoint"]["mapID"], Value("level2"));
  EXPECT_EQ(out["eddystone"]["uid"], Value("00112233445566778899aabbccddeeff"));
  // Categories export as an array in import order, so index 0 is the first one in the reply.
  EXPECT_EQ(out["categories"][0]["name"], Value("Entry"));
}

// Every export reads through the getters: what the latest maker advertisement carries wins
// over the cloud's values, in the whitelisted export and in the export of all properties alike.
TEST_F(KSBeaconTest, ExportsTheAdvertisedIdentityFirmwareAndBattery) {
  // Cloud values are set first and then overridden by one secure advertisement that carries major,
  // minor, firmware UID and battery level.
  auto b = import(kCloudBeacon);
  b->setFirmwareUID("cloud-fw");
  b->setLastKnownBatteryLevel(Value(90));
  b->setAdData(adData(KSAdDataTypeKestrineSecureKey, 2,
                      {{std::string(KSAdDataMajorKey), Value(11)},
                       {std::string(KSAdDataMinorKey), Value(12)},
                       {std::string(KSAdDataFirmwareUIDKey), Value("ad-fw")},
                       {std::string(KSAdDataBatteryLevelKey), Value(33)}}),
               KSAdDataTypeKestrineSecureKey);
  // nullopt asks for every property rather than the whitelist; it also reads through the
  // advertised values.
  auto all = b->toDictionaryWithKeys(std::nullopt);
  EXPECT_EQ(all["major"], Value(11));
  EXPECT_EQ(all["minor"], Value(12));
  EXPECT_EQ(all["firmwareUID"], Value("ad-fw"));
  EXPECT_EQ(all["lastKnownBatteryLevel"], Value(33));
  auto whitelisted = b->toDictionary();
  EXPECT_EQ(whitelisted["major"], Value(11));
  EXPECT_EQ(whitelisted["minor"], Value(12));
  // The stored identity is untouched: the cache key is still the cloud's.
  EXPECT_EQ(b->iBeaconKey(), "F7826DA6-4FA2-4E98-8024-BC5B71E0893E:100:7");
}

// Checks the normalisation and the preconditions the setters apply to a default-constructed
// record.
TEST_F(KSBeaconTest, SetterRules) {
  auto b = std::make_shared<KSBeacon>();
  EXPECT_EQ(b->accuracy(), -1.0);
  // A fresh record has sync status 0 and accuracy -1.0.
  EXPECT_EQ(b->syncStatus(), 0);
  b->setProximityUUIDString("f7826da6-4fa2-4e98-8024-bc5b71e0893e");
  EXPECT_EQ(b->proximityUUIDString(), "F7826DA6-4FA2-4E98-8024-BC5B71E0893E");
  // iBeaconKey needs the UUID, the major and the minor all set. The UUID alone or the UUID with
  // major still gives no key.
  EXPECT_FALSE(b->iBeaconKey());
  b->setMajor(Value(1));
  EXPECT_FALSE(b->iBeaconKey());
  b->setMinor(Value(2));
  EXPECT_EQ(b->iBeaconKey(), "F7826DA6-4FA2-4E98-8024-BC5B71E0893E:1:2");
  // A number beyond every integer (a cloud reply's 1e26) or not finite makes no key.
  // Nor does one outside 16 bits set in code: no wrap onto another beacon's key.
  for (double far : {1e26, -1e26, std::numeric_limits<double>::infinity(), std::nan(""), 65536.0, -1.0}) {
    b->setMinor(Value(far));
    EXPECT_FALSE(b->iBeaconKey()) << far;
  }
  // The same check with integer Values: -1, 70000, and 2^63 as an unsigned value. None of them
  // makes a key.
  for (const Value& far : {Value(std::int64_t{-1}), Value(std::int64_t{70000}), Value(std::uint64_t{1} << 63)}) {
    b->setMinor(far);
    EXPECT_FALSE(b->iBeaconKey());
  }
  // Restores a valid minor so the later key checks have one to use.
  b->setMinor(Value(2));
  b->setBluetoothAddress("ab:cd");
  EXPECT_EQ(b->bluetoothAddress(), "AB:CD");

  // An advertised major wins over the stored one; the key keeps the stored value.
  b->setAdData(adData(KSAdDataTypeKestrineSecureKey, 5, {{std::string(KSAdDataMajorKey), Value(9)}}),
               KSAdDataTypeKestrineSecureKey);
  // The stored major is set after the advertisement. The getter still answers 9 from the
  // advertisement, while the key is built from the stored 3.
  b->setMajor(Value(3));
  EXPECT_EQ(b->major(), Value(9));
  EXPECT_EQ(b->iBeaconKey(), "F7826DA6-4FA2-4E98-8024-BC5B71E0893E:3:2");

  // An empty custom-value list gives no map at all, rather than an empty map.
  b->setCustomValues(std::vector<std::shared_ptr<KSCustomValue>>{});
  EXPECT_FALSE(b->customValueForKey());
  b->setIdentifierDataStringWithData(Bytes{0x0a, 0xff});
  EXPECT_EQ(b->identifierDataString(), "0AFF");
  // Empty bytes give an empty string, yet the record still counts as having identifier data:
  // presence is kept apart from content.
  b->setIdentifierDataStringWithData(Bytes{});
  EXPECT_EQ(b->identifierDataString(), "");
  EXPECT_TRUE(b->hasIdentifierData());
}

// Each feature bit, set alone, must make exactly its own query true and every other query in the
// table false. This catches swapped or overlapping bit positions.
TEST_F(KSBeaconTest, FeatureBitsAnswerOneQueryEach) {
  using Query = bool (KSBeacon::*)() const;
  const std::vector<std::pair<int, Query>> table = {
      {7, &KSBeacon::supportsTargetSpeedChange},
      {10, &KSBeacon::supportsLegacyBLESettingsUpdate},
      {11, &KSBeacon::supportsUnencryptedBLESettingsUpdate},
      {12, &KSBeacon::supportsAES128CMACBLESettingsUpdate},
      {13, &KSBeacon::supportsLegacyBLEFirmwareUpdate},
      {14, &KSBeacon::supportsUnencryptedBLEFirmwareUpdate},
      {15, &KSBeacon::supportsAES128CMACBLEFirmwareUpdate},
      {16, &KSBeacon::supportsTwoWayDataTransfer},
      {18, &KSBeacon::supportsTemperatureData},
  };
  KSBeacon b;
  for (const auto& [bit, _] : table) {
    // Replaces the whole bitmask, so only one bit is set for this pass.
    b.setFeatureBitmask(1u << bit);
    for (const auto& [other, query] : table) EXPECT_EQ((b.*query)(), other == bit) << bit << " asks " << other;
  }
}

// For each advertisement type, the case lists which kind queries it turns on. A maker iBeacon
// counts as both iBeacon and Kestrine. Eddystone telemetry counts only as measurement, not as
// Eddystone. A maker measurement counts as Kestrine and as measurement.
TEST_F(KSBeaconTest, AdvertisementKindTests) {
  struct Case {
    std::string_view type;
    bool iBeacon, eddystone, kestrine, measurement;
  };
  const std::vector<Case> cases = {
      {KSAdDataTypeAppleIBeaconKey, true, false, false, false},
      {KSAdDataTypeKestrineIBeaconKey, true, false, true, false},
      {KSAdDataTypeEddystoneTelKey, false, false, false, true},
      {KSAdDataTypeEddystoneUIDKey, false, true, false, false},
      {KSAdDataTypeKestrineBlockDataKey, false, false, true, false},
      {KSAdDataTypeKestrineMeasurementKey, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A fresh record per case, so only that case's advertisement is present.
    KSBeacon b;
    b.setAdData(adData(c.type, 1), c.type);
    EXPECT_EQ(b.isIBeacon(), c.iBeacon);
    EXPECT_EQ(b.isEddystone(), c.eddystone);
    EXPECT_EQ(b.isKestrine(), c.kestrine);
    EXPECT_EQ(b.supportsMeasurement(), c.measurement);
  }
}

// The ranger's one-lock write and the ranged lists' one-lock read answer as the single
// accessors do.
TEST_F(KSBeaconTest, StoredValuesAreWhatTheGettersReturn) {
  auto b = import(kCloudBeacon);
  b->setTeamID("team");
  b->setWireframeURLString("https://example.org/w");
  b->setMeasuredPowerAt1Meter(Value(-59));
  for (bool advertised : {false, true}) {
    SCOPED_TRACE(advertised);
    if (advertised) {
      b->setAdData(adData(KSAdDataTypeKestrineSecureKey, 2,
                          {{std::string(KSAdDataMajorKey), Value(11)}, {std::string(KSAdDataMinorKey), Value(12)}}),
                   KSAdDataTypeKestrineSecureKey);
    }
    const auto v = b->storedValues();
    EXPECT_EQ(v.beaconID, b->beaconID());
    EXPECT_EQ(v.serialNumber, b->serialNumber());
    EXPECT_EQ(v.name, b->name());
    EXPECT_EQ(v.proximityUUIDString, b->proximityUUIDString());
    EXPECT_EQ(v.iBeaconKey, b->iBeaconKey());
    EXPECT_EQ(v.bluetoothAddress, b->bluetoothAddress());
    EXPECT_EQ(v.teamID, b->teamID());
    EXPECT_EQ(v.siteID, b->siteID());
    EXPECT_EQ(v.siteName, b->siteName());
    EXPECT_EQ(v.wireframeURLString, b->wireframeURLString());
    EXPECT_EQ(v.major, (b->major)());
    EXPECT_EQ(v.minor, (b->minor)());
    // Pins the comparison to known numbers: 100 from the cloud reply without an advertisement, 11
    // with it.
    EXPECT_EQ(v.major, advertised ? Value(11) : Value(100));
    EXPECT_EQ(v.measuredPowerAt1Meter, b->measuredPowerAt1Meter());
    EXPECT_EQ(v.syncedAt, b->syncedAt());
    EXPECT_EQ(v.syncStatus, b->syncStatus());
    EXPECT_EQ(v.featureBitmask, b->featureBitmask());
    EXPECT_EQ(v.eddystone, b->eddystone());
    EXPECT_EQ(v.beaconLoudness, b->beaconLoudness());
    EXPECT_EQ(v.mapPoint, b->mapPoint());
    EXPECT_EQ(v.networkAccess, b->networkAccess());
    EXPECT_EQ(v.beaconRegion, b->beaconRegion());
    EXPECT_EQ(v.categories, b->categories());
    EXPECT_EQ(v.customValues, b->customValues());
  }
  // The parts are lent as their getters lend them.
  auto own = import(kCloudBeacon)->copy();
  auto held = own->storedValues().categories;
  EXPECT_FALSE(own->holdsItsCategoriesAndCustomValuesAlone());
  held.reset();
  EXPECT_TRUE(own->holdsItsCategoriesAndCustomValuesAlone());
}

// setRanged writes rssi, accuracy, proximity and lastRangedAt in one call. firstRangedAt takes
// only the first call's date.
TEST_F(KSBeaconTest, RangedWritesAndKindsMatchTheSingleAccessors) {
  KSBeacon b;
  const auto first = Date::fromUnixMicros(1'000'000);
  const auto second = Date::fromUnixMicros(2'000'000);
  b.setRanged(Value(-61), 1.5, 2, first);
  b.setRanged(Value(-70), 4.0, 3, second);
  EXPECT_EQ(b.rssi(), Value(-70));
  EXPECT_EQ(b.accuracy(), 4.0);
  EXPECT_EQ(b.proximity(), 3u);
  EXPECT_EQ(b.lastRangedAt(), second);
  EXPECT_EQ(b.firstRangedAt(), first);  // kept from the first pass

  // Four advertisement types times two sync statuses. In each case rangedKinds, read in one pass,
  // must agree with each single query.
  const std::string_view types[] = {KSAdDataTypeAppleIBeaconKey, KSAdDataTypeEddystoneURLKey,
                                    KSAdDataTypeKestrineNewbornKey, KSAdDataTypeKestrineMeasurementKey};
  for (auto type : types) {
    for (std::int64_t status : {KSSyncStatusSynced, KSSyncStatusUnauthorized}) {
      SCOPED_TRACE(type);
      KSBeacon k;
      // Every advertisement carries measurement bytes. Whether rawMeasurementData is set then
      // depends on the type.
      k.setAdData(adData(type, 1, {{std::string(KSAdDataMeasurementDataKey), Value(Bytes{0x00, 0x19, 0x00})}}), type);
      k.setSyncStatus(status);
      // Identifier data is given only in the synced case, so both values of the identifierData
      // flag are covered.
      if (status == KSSyncStatusSynced) k.setIdentifierDataStringWithData(Bytes{7});
      const auto kinds = k.rangedKinds();
      EXPECT_EQ(kinds.syncedOrRestored, k.isSyncedOrRestored());
      EXPECT_EQ(kinds.newborn, k.isNewborn());
      EXPECT_EQ(kinds.iBeacon, k.isIBeacon());
      EXPECT_EQ(kinds.eddystone, k.isEddystone());
      EXPECT_EQ(kinds.rawMeasurementData, k.rawMeasurementData().has_value());
      EXPECT_EQ(kinds.identifierData, k.hasIdentifierData());
    }
  }
}

// Sets up a record with restored status, a cache identifier, identifier data and three
// advertisements, to check what a copy keeps and what it drops.
TEST_F(KSBeaconTest, CopyFollowsItsRules) {
  auto b = import(kCloudBeacon);
  b->setSyncStatus(KSSyncStatusRestored);
  b->setCacheIdentifier("cache-1");
  b->setIdentifierDataStringWithData(Bytes{1});
  b->setAdData(adData(KSAdDataTypeKestrineSecureKey, 5, {{std::string(KSAdDataBatteryLevelKey), Value(41)}}),
               KSAdDataTypeKestrineSecureKey);
  // Block index 0 of a count of 2 leaves the reassembly incomplete, so the record holds partial
  // block data.
  b->setAdData(adData(KSAdDataTypeKestrineBlockDataKey, 6,
                      {{std::string(KSBlockDataIdentifierKey), Value(1)}, {std::string(KSBlockDataIndexKey), Value(0)},
                       {std::string(KSBlockDataCountKey), Value(2)}, {std::string(KSBlockDataDataKey), Value(Bytes{1})}}),
               KSAdDataTypeKestrineBlockDataKey);
  b->setAdData(adData(KSAdDataTypeKestrineMeasurementKey, 4,
                      {{std::string(KSAdDataMeasurementDataKey), Value(Bytes{0x00, 0x19, 0x00})}}),
               KSAdDataTypeKestrineMeasurementKey);
  ASSERT_TRUE(b->partialBlockData());

  // Advancing 60 s means that a copy which stamped a fresh syncedAt would no longer match the
  // source's.
  clock_->advance(60.0);
  auto c = b->copy();
  EXPECT_EQ(c->syncStatus(), KSSyncStatusRestored) << "status 3 survives the identifier's side effect";
  EXPECT_EQ(c->syncedAt(), b->syncedAt());
  EXPECT_EQ(c->cacheIdentifier(), "cache-1");
  EXPECT_EQ(c->lastKnownBatteryLevel(), Value(41));
  // Clearing the copy's advertisements shows that the level of 41 was stored as the copy's own
  // battery level, not only read through the advertisement.
  c->removeAllAdData();
  EXPECT_EQ(c->lastKnownBatteryLevel(), Value(41)) << "the advertised level became the stored one";
  // The copy drops identifier data, partial block data and the measurement types, yet keeps raw
  // measurement data.
  EXPECT_FALSE(c->identifierDataString());
  EXPECT_FALSE(c->partialBlockData());
  EXPECT_TRUE(c->availableMeasurementTypes().empty());
  EXPECT_EQ(c->rawMeasurementData(), b->rawMeasurementData());
  // Copying leaves the source with all three of its advertisements.
  EXPECT_EQ(b->latestAdData().size(), 3u);
  // Category records are copies, not the same objects.
  EXPECT_NE((*c->categories())[0], (*b->categories())[0]);
  EXPECT_EQ((*c->categories())[0]->name(), "Entry");

  // Copying a bare record gives an empty categories list, not an absent one.
  auto bare = std::make_shared<KSBeacon>()->copy();
  ASSERT_TRUE(bare->categories());
  EXPECT_TRUE(bare->categories()->empty());
}

// What a copy is, written with the public setters one field at a time: the direct copy must
// give the same record, field for field, live state included.
std::shared_ptr<KSBeacon> setterCopy(const KSBeacon& b) {
  auto c = std::make_shared<KSBeacon>();
  // setBeaconID runs first. syncedAt and syncStatus are written near the end, so the source's
  // values replace anything the id's setter marked.
  c->setBeaconID(b.beaconID());
  c->setCacheIdentifier(b.cacheIdentifier());
  c->setName(b.name());
  c->setPrivacyDuration(b.privacyDuration());
  c->setTeamID(b.teamID());
  c->setSiteID(b.siteID());
  c->setSiteName(b.siteName());
  c->setSite(b.site());
  c->setCreatedAt(b.createdAt());
  c->setModifiedAt(b.modifiedAt());
  std::vector<std::shared_ptr<KSCategory>> categories;
  for (const auto& cat : b.categories().value_or(std::vector<std::shared_ptr<KSCategory>>{})) {
    categories.push_back(cat ? cat->copy() : nullptr);  // a category's own copy keeps its type id
  }
  c->setCategories(categories);
  std::vector<std::shared_ptr<KSCustomValue>> values;
  for (const auto& v : b.customValues().value_or(std::vector<std::shared_ptr<KSCustomValue>>{})) {
    values.push_back(v ? std::static_pointer_cast<KSCustomValue>(v->copyModel()) : nullptr);
  }
  c->setCustomValues(values);
  c->setBluetoothAddress(b.bluetoothAddress());
  c->setBatteryStatus(b.batteryStatus());
  c->setBeaconLoudness(b.beaconLoudness());
  c->setTargetSpeed(b.targetSpeed());
  c->setBeaconMode(b.beaconMode());
  c->setBeaconRegion(b.beaconRegion());
  c->setMapPoint(b.mapPoint());
  c->setNetworkAccess(b.networkAccess());
  c->setPeripheralIdentifier(b.peripheralIdentifier());
  c->setFirstDiscoveredAt(b.firstDiscoveredAt());
  c->setLastDiscoveredAt(b.lastDiscoveredAt());
  // The whole advertisement map is set before major, minor and battery level are read back through
  // the source's getters.
  c->setLatestAdData(b.latestAdData());
  c->setReassembledBlockData(b.reassembledBlockData());
  c->setProximityUUIDString(b.proximityUUIDString());
  c->setMajor(b.major());
  c->setMinor(b.minor());
  c->setAccuracy(b.accuracy());
  c->setRssi(b.rssi());
  c->setProximity(b.proximity());
  c->setCachedAt(b.cachedAt());
  c->setSyncedAt(b.syncedAt());
  c->setSyncStatus(b.syncStatus());
  c->setVersion(b.version());
  c->setPendingVersion(b.pendingVersion());
  c->setMeasuredPowerAt1Meter(b.measuredPowerAt1Meter());
  c->setLastRangedAt(b.lastRangedAt());
  c->setFirstRangedAt(b.firstRangedAt());
  c->setFirmwareVersion(b.firmwareVersion());
  c->setFirmwareUID(b.firmwareUID());
  c->setLatestFirmwareVersion(b.latestFirmwareVersion());
  c->setLatestFirmwareUID(b.latestFirmwareUID());
  c->setModelNumber(b.modelNumber());
  c->setSerialNumber(b.serialNumber());
  c->setUpgradableOTA(b.upgradableOTA());
  // The getter returns the advertised level when there is one, so the copy stores that value as
  // its own battery level, as the copy test expects.
  c->setLastKnownBatteryLevel(b.lastKnownBatteryLevel());
  c->setEddystone(b.eddystone());
  c->setFeatureBitmask(b.featureBitmask());
  c->setWireframeURLString(b.wireframeURLString());
  c->setRawMeasurementData(b.rawMeasurementData());
  return c;
}

// Two records count as the same when their exports match as JSON text and every getter agrees.
// Advertisements are compared by key, blocks by value, and categories by their JSON. Object
// identity is never compared.
void expectSameRecord(const KSBeacon& a, const KSBeacon& b) {
  EXPECT_EQ(platform::json::write(Value(a.toDictionary())), platform::json::write(Value(b.toDictionary())));
  EXPECT_EQ(a.iBeaconKey(), b.iBeaconKey());
  EXPECT_EQ(a.major(), b.major());
  EXPECT_EQ(a.minor(), b.minor());
  EXPECT_EQ(a.firmwareUID(), b.firmwareUID());
  EXPECT_EQ(a.storedFirmwareUID(), b.storedFirmwareUID());
  EXPECT_EQ(a.lastKnownBatteryLevel(), b.lastKnownBatteryLevel());
  EXPECT_EQ(a.syncStatus(), b.syncStatus());
  EXPECT_EQ(a.syncedAt(), b.syncedAt());
  EXPECT_EQ(a.cacheIdentifier(), b.cacheIdentifier());
  EXPECT_EQ(a.customValueForKey(), b.customValueForKey());
  EXPECT_EQ(a.rssi(), b.rssi());
  EXPECT_EQ(a.accuracy(), b.accuracy());
  EXPECT_EQ(a.proximity(), b.proximity());
  EXPECT_EQ(a.firstDiscoveredAt(), b.firstDiscoveredAt());
  EXPECT_EQ(a.lastDiscoveredAt(), b.lastDiscoveredAt());
  EXPECT_EQ(a.firstRangedAt(), b.firstRangedAt());
  EXPECT_EQ(a.lastRangedAt(), b.lastRangedAt());
  EXPECT_EQ(a.peripheralIdentifier(), b.peripheralIdentifier());
  EXPECT_EQ(a.identifierDataString(), b.identifierDataString());
  EXPECT_EQ(a.rawMeasurementData(), b.rawMeasurementData());
  EXPECT_EQ(a.partialBlockData().has_value(), b.partialBlockData().has_value());
  EXPECT_EQ(a.availableMeasurementTypes(), b.availableMeasurementTypes());
  EXPECT_EQ(a.latestAdData().size(), b.latestAdData().size());
  // The sizes are already equal, so finding each of a's advertisements in b under the same key and
  // value proves the two maps are equal.
  for (const auto& [key, ad] : a.latestAdData()) {
    auto other = b.adDataForAdDataTypeKey(key);
    ASSERT_TRUE(ad && other) << key;
    EXPECT_EQ(*ad, *other) << key;
  }
  const auto blocksA = a.reassembledBlockData(), blocksB = b.reassembledBlockData();
  ASSERT_EQ(blocksA.size(), blocksB.size());
  // Blocks are compared in order by value, so the block lists must also agree in order.
  for (std::size_t i = 0; i < blocksA.size(); ++i) EXPECT_EQ(*blocksA[i], *blocksB[i]) << i;
  const auto catsA = a.categories(), catsB = b.categories();
  ASSERT_EQ(catsA.has_value(), catsB.has_value());
  if (catsA) {
    ASSERT_EQ(catsA->size(), catsB->size());
    for (std::size_t i = 0; i < catsA->size(); ++i) {
      EXPECT_EQ(platform::json::write(Value((*catsA)[i]->toDictionary())),
                platform::json::write(Value((*catsB)[i]->toDictionary())))
          << i;
    }
  }
}

// The settings, firmware and team fields are kept apart from the rest of the record and made
// by their first write: a write of nothing leaves a fresh record as it was, and a value written
// later clears again.
TEST_F(KSBeaconTest, FieldsKeptApartReadBackAndClear) {
  auto b = std::make_shared<KSBeacon>();
  b->setTeamID(std::nullopt);
  b->setVersion(Value());
  b->setUpgradableOTA(false);
  EXPECT_FALSE(b->teamID());
  EXPECT_TRUE(b->version().isAbsent());
  EXPECT_FALSE(b->upgradableOTA());
  // A record that never had custom values has no key map either.
  EXPECT_FALSE(b->customValueForKey());

  b->setTeamID("team-1");
  b->setVersion(Value(3));
  b->setUpgradableOTA(true);
  b->setFirmwareUID("fw-1");
  auto value = std::make_shared<KSCustomValue>();
  value->setKey("colour");
  value->setValue("blue");
  // Class template argument deduction makes this a vector of shared_ptr<KSCustomValue> holding the
  // one pair.
  b->setCustomValues(std::vector{value});
  EXPECT_EQ(b->teamID(), "team-1");
  EXPECT_EQ(b->version(), Value(3));
  EXPECT_TRUE(b->upgradableOTA());
  EXPECT_EQ(b->storedFirmwareUID(), "fw-1");
  ASSERT_TRUE(b->customValueForKey());
  EXPECT_EQ(b->customValueForKey()->at("colour"), "blue");

  // The same fields written back to nothing must clear again. An empty custom-value list removes
  // the map.
  b->setTeamID(std::nullopt);
  b->setVersion(Value());
  b->setUpgradableOTA(false);
  b->setFirmwareUID(std::nullopt);
  b->setCustomValues(std::vector<std::shared_ptr<KSCustomValue>>{});
  EXPECT_FALSE(b->teamID());
  EXPECT_TRUE(b->version().isAbsent());
  EXPECT_FALSE(b->upgradableOTA());
  EXPECT_FALSE(b->storedFirmwareUID());
  EXPECT_FALSE(b->customValueForKey());
}

// Three sources: a bare record, a plain import, and an import loaded with live state,
// advertisements and block data. For each, copy() must equal the setter-built copy.
TEST_F(KSBeaconTest, CopyIsTheSetterCopy) {
  auto bare = std::make_shared<KSBeacon>();
  auto cloud = import(kCloudBeacon);
  auto live = import(kCloudBeacon);
  live->setSyncStatus(KSSyncStatusRestored);
  live->setCacheIdentifier("cache-1");
  live->setBluetoothAddress("aa:bb");
  live->setRssi(Value(-71));
  live->setAccuracy(3.25);
  live->setProximity(2);
  live->setFirstRangedAt(platform::Date::fromUnixSeconds(1'700'000'000));
  live->setLastRangedAt(platform::Date::fromUnixSeconds(1'700'000'060));
  live->setRawMeasurementData(Bytes{7, 8});
  live->setAdData(adData(KSAdDataTypeKestrineSecureKey, 5,
                         {{std::string(KSAdDataBatteryLevelKey), Value(41)}, {std::string(KSAdDataMajorKey), Value(9)}}),
                  KSAdDataTypeKestrineSecureKey);
  live->setAdData(adData(KSAdDataTypeKestrineBlockDataKey, 6,
                         {{std::string(KSBlockDataIdentifierKey), Value(1)}, {std::string(KSBlockDataIndexKey), Value(0)},
                          {std::string(KSBlockDataCountKey), Value(1)}, {std::string(KSBlockDataDataKey), Value(Bytes{1})}}),
                  KSAdDataTypeKestrineBlockDataKey);
  // The clock is moved before each copy, so any restamping done by copy() would show up against
  // the setter copy.
  for (const auto& b : {bare, cloud, live}) {
    clock_->advance(60.0);  // the identifier's side effect would stamp a new sync date
    auto direct = b->copy();
    expectSameRecord(*direct, *setterCopy(*b));
  }
  // Confirms that the live fixture really went through block reassembly: one block of a count of 1
  // completes at once.
  EXPECT_FALSE(live->reassembledBlockData().empty()) << "the fixture carries reassembled block data";
}

// Records every measurement batch it is given and the major it reads back. Returning
// std::monostate{} is how it takes the news, so an unchanged frame is not offered again.
class RecordingDelegate : public KSBeaconDelegate {
 public:
  Taken beaconDidUpdateMeasurements(const std::shared_ptr<KSBeacon>& beacon,
                                    const std::vector<std::shared_ptr<KSMeasurement>>& measurements) override {
    // The beacon is not locked while we run: reading it from here must not deadlock.
    lastMajor = beacon->major();
    calls.push_back(measurements);
    return std::monostate{};
  }
  Value lastMajor;
  std::vector<std::vector<std::shared_ptr<KSMeasurement>>> calls;
};

// Overrides nothing, so it stands for a delegate without the measurement callback.
class SilentDelegate : public KSBeaconDelegate {};

// Three frames are sent, the second the same as the first. The delegate must be called only for
// the two that changed.
TEST_F(KSBeaconTest, MeasurementsReachTheDelegateWhenTheyChange) {
  auto b = std::make_shared<KSBeacon>();
  auto delegate = std::make_shared<RecordingDelegate>();
  b->setDelegate(delegate);
  auto frame = [&](Bytes payload) {
    b->setAdData(adData(KSAdDataTypeKestrineMeasurementKey, 1, {{std::string(KSAdDataMeasurementDataKey), Value(payload)}}),
                 KSAdDataTypeKestrineMeasurementKey);
  };
  frame({0x00, 0x19, 0x00});
  frame({0x00, 0x19, 0x00});
  frame({0x00, 0x1A, 0x00});
  ASSERT_EQ(delegate->calls.size(), 2u);
  // The second call carries the changed frame, which the test expects to read as 26.0.
  EXPECT_DOUBLE_EQ(delegate->calls[1][0]->values()[0], 26.0);
  EXPECT_EQ(b->rawMeasurementData(), (Bytes{0x00, 0x1A, 0x00}));
  // The history of type 0 keeps every frame, repeats included, newest first. That gives 3 entries
  // with the last value at the front.
  auto history = b->measurementsOfType(0);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 3u);
  EXPECT_DOUBLE_EQ(history->front()->values()[0], 26.0);

  // A delegate without the callback is not called, and the news stays pending for one that has it.
  auto quiet = std::make_shared<KSBeacon>();
  quiet->setDelegate(std::make_shared<SilentDelegate>());
  quiet->setAdData(adData(KSAdDataTypeKestrineMeasurementKey, 1, {{std::string(KSAdDataMeasurementDataKey), Value(Bytes{0x00, 1, 0})}}),
                   KSAdDataTypeKestrineMeasurementKey);
  auto late = std::make_shared<RecordingDelegate>();
  quiet->setDelegate(late);
  // Same payload as the silent delegate's frame. Because that delegate never took it, the late
  // delegate is still called once.
  quiet->setAdData(adData(KSAdDataTypeKestrineMeasurementKey, 2, {{std::string(KSAdDataMeasurementDataKey), Value(Bytes{0x00, 1, 0})}}),
                   KSAdDataTypeKestrineMeasurementKey);
  EXPECT_EQ(late->calls.size(), 1u);
}

// A delegate held through the protocol type hears what its class overrides and takes the news.
TEST_F(KSBeaconTest, ADelegateSetThroughItsProtocolTypeHearsMeasurements) {
  // The delegate is stored through a base-class shared_ptr, and the override must still be
  // reached.
  auto b = std::make_shared<KSBeacon>();
  auto delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<KSBeaconDelegate> asProtocol = delegate;
  b->setDelegate(asProtocol);
  for (std::uint8_t value : {0x19, 0x19, 0x1A}) {
    b->setAdData(adData(KSAdDataTypeKestrineMeasurementKey, 1,
                        {{std::string(KSAdDataMeasurementDataKey), Value(Bytes{0x00, value, 0x00})}}),
                 KSAdDataTypeKestrineMeasurementKey);
  }
  EXPECT_EQ(delegate->calls.size(), 2u) << "the unchanged frame was taken already";
}

// A sighting leaves the beacon with the delegate it was handed, whether that one was held
// already, another was, or the one held has gone; each counts as a change.
TEST_F(KSBeaconTest, ASightingLeavesTheDelegateItWasHanded) {
  auto b = std::make_shared<KSBeacon>();
  b->setCacheIdentifier("c-1");
  auto first = std::make_shared<RecordingDelegate>();
  auto second = std::make_shared<RecordingDelegate>();
  b->setDelegate(second);
  const auto at = Date::fromUnixSeconds(7);
  // The order is first, then first again (no change of delegate), then second, then back to first.
  // Every step must still move the stamp.
  for (const auto* handed : {&first, &first, &second, &first}) {
    const auto stamp = b->changeStamp();
    ASSERT_TRUE(b->noteSighting(at, *handed));
    EXPECT_EQ(b->delegate(), *handed);
    EXPECT_NE(b->changeStamp(), stamp);
  }
  auto gone = std::make_shared<RecordingDelegate>();
  ASSERT_TRUE(b->noteSighting(at, gone));
  gone.reset();
  // The record does not keep the handed delegate alive: once the caller releases it, the getter
  // returns null.
  EXPECT_FALSE(b->delegate());
  ASSERT_TRUE(b->noteSighting(at, first));
  EXPECT_EQ(b->delegate(), first);
}

// The cache identifier a sighting hands on, and the one a copy holds, stay what they were when
// the record's is set anew; an empty one is no identifier to a sighting.
TEST_F(KSBeaconTest, ACacheIdentifierHandedOnIsNotChangedByTheRecordsNext) {
  auto b = std::make_shared<KSBeacon>();
  auto delegate = std::make_shared<RecordingDelegate>();
  const auto at = Date::fromUnixSeconds(7);
  // No cache identifier and an empty one both make the sighting return nothing.
  EXPECT_FALSE(b->noteSighting(at, delegate));
  b->setCacheIdentifier("");
  EXPECT_FALSE(b->noteSighting(at, delegate));
  b->setCacheIdentifier("c-1");
  // The result taken here carries "c-1". It is compared after the record moves to "c-2".
  const auto sighted = b->noteSighting(at, delegate);
  ASSERT_TRUE(sighted);
  const auto copy = b->copy();
  b->setCacheIdentifier("c-2");
  EXPECT_EQ(*sighted->cacheIdentifier, "c-1");
  EXPECT_EQ(copy->cacheIdentifier(), std::optional<std::string>("c-1"));
  EXPECT_EQ(b->cacheIdentifier(), std::optional<std::string>("c-2"));
  // nullopt clears the record's identifier and leaves the earlier copy unchanged.
  b->setCacheIdentifier(std::nullopt);
  EXPECT_FALSE(b->cacheIdentifier());
  EXPECT_EQ(copy->cacheIdentifier(), std::optional<std::string>("c-1"));
}

// A telemetry frame's temperature, voltage and uptime bytes must reach the delegate as three
// measurements in that order, with the values the test expects: -0.5, 3.0 and 100.0.
TEST_F(KSBeaconTest, TelemetryFrameGivesTemperatureVoltageAndUptime) {
  auto b = std::make_shared<KSBeacon>();
  auto delegate = std::make_shared<RecordingDelegate>();
  b->setDelegate(delegate);
  b->setAdData(adData(KSAdDataTypeEddystoneTelKey, 1,
                      {{std::string(KSAdDataTempDataKey), Value(Bytes{0xFF, 0x80})},
                       {std::string(KSAdDataBatteryVoltageDataKey), Value(Bytes{0x0B, 0xB8})},
                       {std::string(KSAdDataUptimeDataKey), Value(Bytes{0x00, 0x00, 0x03, 0xE8})}}),
               KSAdDataTypeEddystoneTelKey);
  ASSERT_EQ(delegate->calls.size(), 1u);
  const auto& m = delegate->calls[0];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]->measurementType(), 0);
  EXPECT_DOUBLE_EQ(m[0]->values()[0], -0.5);
  EXPECT_DOUBLE_EQ(m[1]->values()[0], 3.0);
  EXPECT_DOUBLE_EQ(m[2]->values()[0], 100.0);
  // Telemetry sets no raw measurement data and marks the telemetry flag. The record still does not
  // count as Eddystone.
  EXPECT_FALSE(b->rawMeasurementData());
  EXPECT_TRUE(b->hasDiscoveredEddystoneTelemetryFrame());
  EXPECT_FALSE(b->isEddystone());
}

// The rate is the discovered count over the minutes since the advertisement was first discovered.
// 30 seen over 2 minutes gives 15. With no advertisement the rate is 0.
TEST_F(KSBeaconTest, AverageAdsPerMinute) {
  KSBeacon b;
  EXPECT_EQ(b.averageAdsPerMinuteForAdDataType(KSAdDataTypeAppleIBeaconKey), 0.0);
  auto now = clock_->now();
  // Each call replaces the Apple iBeacon advertisement, so only the latest first-discovered time
  // and count are used.
  auto seen = [&](double minutesAgo, int count) {
    b.setAdData(Value(platform::Dict{{std::string(KSAdDataTypeKey), Value(KSAdDataTypeAppleIBeaconKey)},
                                     {std::string(KSAdDataFirstDiscoveredAtKey), Value(now.addingTimeInterval(-60 * minutesAgo))},
                                     {std::string(KSAdDataDiscoveredCountKey), Value(count)}}),
                KSAdDataTypeAppleIBeaconKey);
  };
  seen(2, 30);
  EXPECT_DOUBLE_EQ(b.averageAdsPerMinuteForAdDataType(KSAdDataTypeAppleIBeaconKey), 15.0);
  seen(0, 30);
  // A first-discovered time equal to now leaves zero minutes, and the rate is then 0, not a
  // division by zero.
  EXPECT_EQ(b.averageAdsPerMinuteForAdDataType(KSAdDataTypeAppleIBeaconKey), 0.0);
}

// --- the store and hub ports -----------------------------------------------------------------

class KSBeaconStoreTest : public KSBeaconTest {
 protected:
  void SetUp() override {
    KSBeaconTest::SetUp();
    for (auto [serial, status] : std::vector<std::pair<const char*, int>>{{"A", 2}, {"B", 1}, {"C", 0}, {"D", 2}}) {
      store_->rows["KSBeacon"].push_back(
          std::make_shared<FakeStoredRow>("KSBeacon", platform::Dict{{"serialNumber", serial}, {"syncStatus", Value(status)}}));
    }
    store_->rows["KSBeacon"].push_back(
        std::make_shared<FakeStoredRow>("KSBeacon", platform::Dict{{"syncStatus", Value(2)}}));  // does not convert
    KSLocalStoragePort::setShared(store_);
  }
  void TearDown() override {
    KSLocalStoragePort::setShared(nullptr);
    KSBeaconTest::TearDown();
  }
  // Dereferences each serial number, so the row without one must never reach the success handler.
  std::vector<std::string> fetchSerials(const std::optional<KSStorePredicate>& predicate) {
    std::vector<std::string> serials;
    KSBeacon::storedBeaconsWithPredicate(predicate, std::vector<KSSortDescriptor>{{"serialNumber", false}},
                                         [&](std::vector<std::shared_ptr<KSBeacon>> beacons) {
                                           for (const auto& b : beacons) serials.push_back(*b->serialNumber());
                                         });
    return serials;
  }
  std::shared_ptr<FakeLocalStorage> store_ = std::make_shared<FakeLocalStorage>();
};

TEST_F(KSBeaconStoreTest, QueriesNeverReturnUnauthorisedBeacons) {
  // The row with status 1 is the only serialised row left out of a fetch without a predicate.
  EXPECT_EQ(fetchSerials(std::nullopt), (std::vector<std::string>{"A", "C", "D"}));
  // The caller's condition is syncStatus equal to 2.
  KSStorePredicate synced{{{"syncStatus", KSStoreCondition::Op::Equal, Value(std::int64_t{2})}}};
  EXPECT_EQ(fetchSerials(synced), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(store_->entities.front(), "KSBeacon");
  EXPECT_EQ(store_->sorts.front()->front().key, "serialNumber");
  // The second fetch's predicate reaches the store with two conditions: the caller's one plus the
  // exclusion the query adds.
  EXPECT_EQ(store_->predicates[1]->conditions.size(), 2u);

  std::optional<std::uint64_t> count;
  KSBeacon::numberOfBeaconsWithPredicate(std::nullopt, [&](std::uint64_t n) { count = n; });
  // The count comes from rows, not converted records: A, C, D and the row without a serial make 4.
  // B, with status 1, is not counted.
  EXPECT_EQ(count, 4u) << "counts rows, authorised ones only";
}

// With the fake store set to fail, the failure handler gets the store's error and success is never
// called.
TEST_F(KSBeaconStoreTest, StoreFailuresReachOnlyTheGivenHandlers) {
  store_->error = platform::Error{"com.kestrine.KSLocalStorageManager", -1, "Unable to fetch entities from local storage", {}};
  bool succeeded = false;
  std::optional<platform::Error> failed;
  KSBeacon::storedBeaconsWithPredicate(std::nullopt, std::nullopt, [&](auto) { succeeded = true; },
                                       [&](platform::Error e) { failed = e; });
  EXPECT_FALSE(succeeded);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, -1);
  // These calls give no failure handler or empty handlers. They must neither crash nor call
  // success.
  KSBeacon::storedBeaconsWithPredicate(std::nullopt, std::nullopt, [&](auto) { succeeded = true; });  // no failure handler
  KSBeacon::numberOfBeaconsWithPredicate(std::nullopt, {}, {});
  EXPECT_FALSE(succeeded);
}

// Each override records the call, the beacon and one number, then answers at once. sendDataRequest
// sends status and then success. sendDataRequests sends success with "ignored".
// transportDataRequest sends failure code 7. updateSettingsInBeacon sends success with an absent
// Value. sendOpcode sends success with the opcode.
class FakeHub : public testing::FakeBeaconHub {
 public:
  void sendDataRequest(const Bytes& r, const std::shared_ptr<KSBeacon>& b, std::uint64_t e, Success s, Status st,
                       Failure f) override {
    record("sendDataRequest", b, e);
    requests = {r};
    st(Value("status"));
    s(Value("reply"));
    (void)f;
  }
  void sendDataRequests(const std::vector<Bytes>& r, const std::shared_ptr<KSBeacon>& b, std::uint64_t e, Success s,
                        Status, Failure) override {
    record("sendDataRequests", b, e);
    requests = r;
    s(Value("ignored"));
  }
  void transportDataRequest(const Bytes& r, const std::shared_ptr<KSBeacon>& b, std::uint64_t e, Success, Status,
                            Failure f) override {
    record("transportDataRequest", b, e);
    requests = {r};
    f(platform::Error{"hub", 7, "refused", {}});
  }
  void updateSettingsInBeacon(const std::shared_ptr<KSBeacon>& b, const platform::Dict& settings, Success s, Status,
                              Failure) override {
    record("updateSettingsInBeacon", b, 0);
    lastSettings = settings;
    s(Value());
  }
  void sendOpcode(std::int32_t opcode, const std::optional<Bytes>& data, const std::shared_ptr<KSBeacon>& b, Success s,
                  Failure) override {
    record("sendOpcode", b, static_cast<std::uint64_t>(opcode));
    opcodeData = data;
    s(Value(opcode));
  }
  void record(const char* call, const std::shared_ptr<KSBeacon>& b, std::uint64_t arg) {
    calls.push_back(call);
    beacons.push_back(b);
    args.push_back(arg);
  }
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<KSBeacon>> beacons;
  std::vector<std::uint64_t> args;
  std::vector<Bytes> requests;
  platform::Dict lastSettings;
  std::optional<Bytes> opcodeData;
  std::shared_ptr<KSBeacon> cached;
  // Returns the cached record only when its cache identifier matches; otherwise it returns
  // nullptr.
  std::shared_ptr<KSBeacon> cachedBeaconWithCacheIdentifier(const std::string& id) override {
    return cached && cached->cacheIdentifier() == id ? cached : nullptr;
  }
};

// Rediscovering on one record must also clear the peripheral, the discovery dates and the
// advertisements on the hub's cached record with the same cache identifier. Both records keep
// their cache identifier.
TEST_F(KSBeaconTest, RediscoveringForgetsThePeripheralOnTheCachedRecordToo) {
  auto hub = std::make_shared<FakeHub>();
  KSBeaconHubPort::setShared(hub);
  auto heard = [](KSBeacon& b) {
    b.setCacheIdentifier("c-1");
    b.setPeripheralIdentifier(platform::Uuid::random());
    b.setFirstDiscoveredAt(Date::fromUnixSeconds(1));
    b.setLastDiscoveredAt(Date::fromUnixSeconds(2));
    b.setAdData(adData(KSAdDataTypeAppleIBeaconKey, 1), KSAdDataTypeAppleIBeaconKey);
  };
  hub->cached = std::make_shared<KSBeacon>();
  heard(*hub->cached);
  auto copy = std::make_shared<KSBeacon>();
  heard(*copy);
  copy->needsToRediscoverPeripheral();
  for (const auto& b : {copy, hub->cached}) {
    EXPECT_FALSE(b->peripheralIdentifier());
    EXPECT_FALSE(b->firstDiscoveredAt());
    EXPECT_FALSE(b->lastDiscoveredAt());
    EXPECT_FALSE(b->isIBeacon());
    EXPECT_EQ(b->cacheIdentifier(), "c-1");
  }
  KSBeaconHubPort::setShared(nullptr);
}

TEST_F(KSBeaconTest, BluetoothRequestsGoToTheHubWithThisBeacon) {
  auto hub = std::make_shared<FakeHub>();
  KSBeaconHubPort::setShared(hub);
  auto b = std::make_shared<KSBeacon>();
  std::vector<std::string> seen;
  // Writes string replies as they are and other kinds as their kind name in angle brackets.
  auto ok = [&](Value v) { seen.push_back(v.string() ? *v.string() : "<" + std::string(Value::kindName(v.kind())) + ">"); };
  auto fail = [&](platform::Error e) { seen.push_back("error " + std::to_string(e.code)); };

  b->sendDataRequest(Bytes{1}, 0, ok, ok, fail);
  // The beacon's batch success hands over the sent requests, so the hub's "ignored" value never
  // reaches the caller; seen gets "sent 2".
  b->sendDataRequests({Bytes{1}, Bytes{2}}, 0,
                      [&](std::vector<Bytes> sent) { seen.push_back("sent " + std::to_string(sent.size())); }, ok, fail);
  b->transportDataRequest(Bytes{3}, 0, ok, ok, fail);
  b->updateSettingsOffPlatformWithSettings({{"name", "x"}}, ok, ok, fail);
  b->sendOpcode(0x42, ok, fail);
  b->sendOpcode(0x43, Bytes{9}, ok, fail);

  EXPECT_EQ(hub->calls, (std::vector<std::string>{"sendDataRequest", "sendDataRequests", "transportDataRequest",
                                                  "updateSettingsInBeacon", "sendOpcode", "sendOpcode"}));
  for (const auto& passed : hub->beacons) EXPECT_EQ(passed, b);
  EXPECT_EQ(hub->args[5], 0x43u);
  EXPECT_EQ(hub->opcodeData, Bytes{9});
  EXPECT_EQ(hub->lastSettings.at("name"), Value("x"));
  // The expected order is sendDataRequest's status then reply, the batch's count, transport's
  // error 7, the absent settings reply, and the two opcodes as ints.
  EXPECT_EQ(seen, (std::vector<std::string>{"status", "reply", "sent 2", "error 7", "<absent>", "<int>", "<int>"}));

  // With no hub installed, the request must end in the failure handler with an error.
  KSBeaconHubPort::setShared(nullptr);
  std::optional<platform::Error> noHub;
  b->sendOpcode(1, ok, [&](platform::Error e) { noHub = e; });
  EXPECT_TRUE(noHub);
}


// Every way of writing a record moves its change stamp, and reading leaves it. Each property
// writable by name is written with the value an imported record holds; the other write paths
// (live state, advertisements, block data, measurements, rediscovery, the delegate) are listed.
TEST_F(KSBeaconTest, EveryWriteMovesTheChangeStampAndReadsLeaveIt) {
  const auto source = import(kCloudBeacon);
  ASSERT_TRUE(source);
  for (const auto& property : KSBeacon::jsonClass().properties()) {
    if (!property.set) continue;
    auto b = std::make_shared<KSBeacon>();
    const auto before = b->changeStamp();
    property.set(*b, property.get(*source));
    EXPECT_NE(b->changeStamp(), before) << property.name;
  }

  auto hub = std::make_shared<FakeHub>();
  KSBeaconHubPort::setShared(hub);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto measurement = adData(KSAdDataTypeKestrineMeasurementKey, 1,
                            {{std::string(KSAdDataMeasurementDataKey), Value(Bytes{0x00, 0x19, 0x00})}});
  // The write paths that lie outside the JSON property table. Each one is applied in turn to the
  // same record.
  const std::vector<std::pair<const char*, std::function<void(KSBeacon&)>>> writes{
      {"setRanged", [](KSBeacon& b) { b.setRanged(Value(-60), 2.0, 2, Date::fromUnixSeconds(5)); }},
      {"setRssi", [](KSBeacon& b) { b.setRssi(Value(-61)); }},
      {"setAccuracy", [](KSBeacon& b) { b.setAccuracy(3.0); }},
      {"setProximity", [](KSBeacon& b) { b.setProximity(3); }},
      {"setFirstDiscoveredAt", [](KSBeacon& b) { b.setFirstDiscoveredAt(Date::fromUnixSeconds(1)); }},
      {"setLastDiscoveredAt", [](KSBeacon& b) { b.setLastDiscoveredAt(Date::fromUnixSeconds(2)); }},
      {"setFirstRangedAt", [](KSBeacon& b) { b.setFirstRangedAt(Date::fromUnixSeconds(3)); }},
      {"setLastRangedAt", [](KSBeacon& b) { b.setLastRangedAt(Date::fromUnixSeconds(4)); }},
      {"setPeripheralIdentifier", [](KSBeacon& b) { b.setPeripheralIdentifier(platform::Uuid::random()); }},
      {"setIdentifierDataString", [](KSBeacon& b) { b.setIdentifierDataString("AB"); }},
      {"setIdentifierDataStringWithData", [](KSBeacon& b) { b.setIdentifierDataStringWithData(Bytes{0xAB}); }},
      {"setCacheIdentifier", [](KSBeacon& b) { b.setCacheIdentifier("c-1"); }},
      {"setLatestAdData", [](KSBeacon& b) { b.setLatestAdData({}); }},
      {"setReassembledBlockData", [](KSBeacon& b) { b.setReassembledBlockData({}); }},
      {"setRawMeasurementData", [](KSBeacon& b) { b.setRawMeasurementData(Bytes{1}); }},
      {"setDelegate", [&](KSBeacon& b) { b.setDelegate(delegate); }},
      {"setAdData", [](KSBeacon& b) { b.setAdData(adData(KSAdDataTypeAppleIBeaconKey, 1), KSAdDataTypeAppleIBeaconKey); }},
      {"setAdData block data", [](KSBeacon& b) {
         b.setAdData(adData(KSAdDataTypeKestrineBlockDataKey, 1), KSAdDataTypeKestrineBlockDataKey);
       }},
      {"setAdData measurement", [&](KSBeacon& b) { b.setAdData(measurement, KSAdDataTypeKestrineMeasurementKey); }},
      {"removeAdDataForAdDataTypeKey", [](KSBeacon& b) { b.removeAdDataForAdDataTypeKey(KSAdDataTypeAppleIBeaconKey); }},
      {"removeAllAdData", [](KSBeacon& b) { b.removeAllAdData(); }},
      {"reassembleBlockDataWithAdData", [](KSBeacon& b) { b.reassembleBlockDataWithAdData(adData(KSAdDataTypeKestrineBlockDataKey, 1)); }},
      {"updateMeasurementDataWithAdData", [&](KSBeacon& b) { b.updateMeasurementDataWithAdData(measurement); }},
      {"needsToRediscoverPeripheral", [](KSBeacon& b) { b.needsToRediscoverPeripheral(); }},
      {"setValueForKey", [](KSBeacon& b) { b.setValueForKey("name", Value("by name")); }},
      {"mergeFromDictionary", [](KSBeacon& b) {
         b.mergeFromDictionary(Value(platform::Dict{{"name", Value("merged")}}), false);
       }},
  };
  // One imported record takes every write in order. setLatestAdData({}) and
  // setReassembledBlockData({}) write the empty value it already holds, so the stamp must move
  // even when a value does not change.
  auto b = import(kCloudBeacon);
  for (const auto& [name, write] : writes) {
    const auto before = b->changeStamp();
    write(*b);
    EXPECT_NE(b->changeStamp(), before) << name;
  }

  // Rediscovering also counts on the hub's cached record of the same cache identifier.
  hub->cached = std::make_shared<KSBeacon>();
  hub->cached->setCacheIdentifier("c-1");
  const auto cachedBefore = hub->cached->changeStamp();
  b->needsToRediscoverPeripheral();
  EXPECT_NE(hub->cached->changeStamp(), cachedBefore);
  KSBeaconHubPort::setShared(nullptr);

  // Reads, including the copy and the export, leave the stamp as it is.
  const auto before = b->changeStamp();
  (void)b->copy();
  (void)b->toDictionary();
  (void)b->categories();
  (void)b->major();
  (void)b->latestAdData();
  (void)b->holdsItsCategoriesAndCustomValuesAlone();
  EXPECT_EQ(b->changeStamp(), before);
}

// Stamps are distinct across records even after identical writes, and each copy gets a stamp of
// its own.
TEST_F(KSBeaconTest, NoTwoRecordsShareAChangeStamp) {
  auto a = std::make_shared<KSBeacon>(), b = std::make_shared<KSBeacon>();
  EXPECT_NE(a->changeStamp(), b->changeStamp());
  a->setName("x");
  b->setName("x");
  EXPECT_NE(a->changeStamp(), b->changeStamp()) << "the same writes on two records";
  EXPECT_NE(a->copy()->changeStamp(), a->changeStamp());
  EXPECT_NE(a->copy()->changeStamp(), a->copy()->changeStamp());
}

// A copy solely holds its categories and pairs until any one of them is held outside it. Releasing
// that hold restores sole ownership.
TEST_F(KSBeaconTest, HoldsItsCategoriesAndCustomValuesAloneUntilAnyIsShared) {
  auto b = import(kCloudBeacon)->copy();  // a copy has its own categories and pairs
  EXPECT_TRUE(b->holdsItsCategoriesAndCustomValuesAlone());
  // Each lend returns a shared_ptr<void> to one part, which keeps that part alive outside the
  // record until it is reset.
  const std::vector<std::pair<const char*, std::function<std::shared_ptr<void>()>>> lent{
      {"a category", [&] { return std::shared_ptr<void>(b->categories()->front()); }},
      {"a category's pair", [&] { return std::shared_ptr<void>(b->categories()->back()->customValues()->front()); }},
      {"a custom value", [&] { return std::shared_ptr<void>(b->customValues()->back()); }},
  };
  for (const auto& [name, lend] : lent) {
    auto held = lend();
    EXPECT_FALSE(b->holdsItsCategoriesAndCustomValuesAlone()) << name;
    held.reset();
    EXPECT_TRUE(b->holdsItsCategoriesAndCustomValuesAlone()) << name;
  }
  // A fresh record has no categories or custom values, and still counts as holding them alone.
  EXPECT_TRUE(std::make_shared<KSBeacon>()->holdsItsCategoriesAndCustomValuesAlone());
}

}  // namespace
}  // namespace velmora::kestrine
