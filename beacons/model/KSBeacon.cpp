/*
 * Holds one beacon's state for ranging, sync and export, all behind one recursive mutex: identity,
 * discovery and ranging figures, sync status, and the latest advertisement of each type. Fields
 * most beacons never set live in an Extras block, allocated on the first write of a set value, so
 * getters return defaults without allocating. Major, minor, firmware id and battery level prefer
 * the newest maker advertisement over the stored value. Block-data and measurement frames go to
 * the reassembler and measurement history before being stored, and the delegate hears of new
 * measurements with no lock held. Stored-beacon queries go to the local storage port, and
 * Bluetooth requests go to the hub port.
 */
#include "beacons/model/KSBeacon.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "beacons/foundation/StringAdditions.h"
#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeaconUtilities.h"
#include "beacons/model/KSModelClock.h"

namespace velmora::kestrine {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Upper-cases ASCII letters only, leaving other bytes as they are; nullopt passes through
// unchanged.
std::optional<std::string> upper(std::optional<std::string> v) {
  if (v) {
    for (auto& ch : *v) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return v;
}

// A major or minor as the key takes it: a number of 0 to 65535 (a fraction dropped). Any other
// value makes no key rather than wrap onto another beacon's.
std::optional<std::uint16_t> asUInt16(const platform::Value& v) {
  // Tries unsigned, then signed (which here can only be negative), then a double truncated toward
  // zero. Example: 70000 and -1 give nullopt; 42.9 gives 42.
  if (auto u = v.toUInt64()) return *u <= 65535 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*u)) : std::nullopt;
  if (v.toInt64()) return std::nullopt;  // negative
  if (auto d = v.toDouble(); d && std::isfinite(*d) && std::trunc(*d) >= 0 && std::trunc(*d) <= 65535) {
    return static_cast<std::uint16_t>(*d);
  }
  return std::nullopt;
}

// Deep-copies each element through its copy(); null elements stay null. An absent list comes back
// as an empty list.
template <class T>
KSBeacon::Records<T> copyElements(const KSBeacon::Records<T>& records) {
  std::vector<std::shared_ptr<T>> out;
  if (records) {
    out.reserve(records->size());
    for (const auto& r : *records) out.push_back(r ? r->copy() : nullptr);
  }
  return out;
}

constexpr std::array<std::string_view, 2> kIBeaconKinds{KSAdDataTypeAppleIBeaconKey, KSAdDataTypeKestrineIBeaconKey};
constexpr std::array<std::string_view, 2> kEddystoneKinds{KSAdDataTypeEddystoneUIDKey, KSAdDataTypeEddystoneURLKey};
// Includes block-data frames, which the store's maker family for field queries leaves out, so
// isKestrine counts them.
constexpr std::array<std::string_view, 7> kKestrineKinds{
    KSAdDataTypeKestrineIBeaconKey,    KSAdDataTypeKestrineBlockDataKey,  KSAdDataTypeKestrineNewbornKey,
    KSAdDataTypeKestrineSecureKey,     KSAdDataTypeKestrineIdentifierKey, KSAdDataTypeKestrineManagementKey,
    KSAdDataTypeKestrineMeasurementKey};
// Measurement-capable frames: maker measurement and Eddystone telemetry. Eddystone TLM is not in
// kEddystoneKinds.
constexpr std::array<std::string_view, 2> kMeasurementKinds{KSAdDataTypeKestrineMeasurementKey, KSAdDataTypeEddystoneTelKey};
// The same sets as bits of the store (answered without a lookup).
constexpr KSAdDataStore::TypeBits kIBeaconBits = KSAdDataStore::typeBits(kIBeaconKinds);
// Built at compile time; a type missing from kNamedTypes fails the build.
constexpr KSAdDataStore::TypeBits kEddystoneBits = KSAdDataStore::typeBits(kEddystoneKinds);
constexpr KSAdDataStore::TypeBits kKestrineBits = KSAdDataStore::typeBits(kKestrineKinds);
constexpr KSAdDataStore::TypeBits kMeasurementBits = KSAdDataStore::typeBits(kMeasurementKinds);
constexpr KSAdDataStore::TypeBits kNewbornBit = KSAdDataStore::typeBit(KSAdDataTypeKestrineNewbornKey);
static_assert(kNewbornBit != 0);

// Case-blind, unlike the store's keys, which are matched exactly.
bool isMeasurementType(std::string_view typeKey) {
  return string_additions::isEqualIgnoringCase(typeKey, KSAdDataTypeKestrineMeasurementKey) ||
         string_additions::isEqualIgnoringCase(typeKey, KSAdDataTypeEddystoneTelKey);
}

}  // namespace

// Fields most beacons never set. The block is allocated on the first write of a set value, so a
// beacon that is only sighted carries just a null pointer.
struct KSBeacon::Extras {
  std::optional<std::string> modelNumber_, firmwareVersion_, firmwareUID_, latestFirmwareVersion_, latestFirmwareUID_,
      teamID_, wireframeURLString_;
  Number version_, pendingVersion_, lastKnownBatteryLevel_, privacyDuration_;
  bool upgradableOTA_ = false;
  std::shared_ptr<KSBatteryStatus> batteryStatus_;
  std::shared_ptr<KSBeaconMode> beaconMode_;
  std::shared_ptr<KSTargetSpeed> targetSpeed_;
  std::shared_ptr<KSSite> site_;
  std::shared_ptr<KSNetworkAccess> networkAccess_;
  std::shared_ptr<KSBeaconRegion> beaconRegion_;
  std::optional<CustomValueMap> customValueForKey_;
  std::optional<platform::Date> createdAt_, modifiedAt_;
  KSBlockDataReassembler blocks_;
  KSMeasurementHistory measurements_;
  std::optional<platform::Bytes> rawMeasurementData_;
};

KSBeacon::KSBeacon() = default;
KSBeacon::~KSBeacon() = default;

KSBeacon::Extras& KSBeacon::extrasLocked() {
  // Caller holds mutex_. Allocates once and keeps the block for the record's lifetime.
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

namespace {

// Whether a value is what a field holds before its first write: writing it makes no extras.
template <class T>
bool isUnset(const std::optional<T>& v) { return !v; }
template <class T>
bool isUnset(const std::shared_ptr<T>& v) { return !v; }
bool isUnset(const platform::Value& v) { return v.isAbsent(); }
// false counts as unset, so clearing a flag on a beacon without extras allocates nothing.
bool isUnset(bool v) { return !v; }

// Shared empty values that getters read when no extras exist.
const KSBeacon::Number kNoNumber{};
const KSBlockDataReassembler kNoBlocks{};
const KSMeasurementHistory kNoMeasurements{};

}  // namespace

const KSJSONModelClass& KSBeacon::jsonClass() {
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<KSBeacon>("KSBeacon", [](auto& c) {
    // Maps the JSON names on the left onto the property names used below.
    c.keyMapper({{"id", "beaconID"}, {"proximityUUID", "proximityUUIDString"}, {"wireframeUrl", "wireframeURLString"}});
    c.allOptional();
    c.whitelist({"name", "proximityUUIDString", "major", "minor", "beaconLoudness", "categories", "customValues",
                 "mapPoint", "networkAccess", "targetSpeed", "beaconMode", "beaconRegion", "version", "serialNumber",
                 "bluetoothAddress", "siteID", "teamID", "beaconID", "privacyDuration", "measuredPowerAt1Meter",
                 "eddystone", "featureBitmask", "wireframeURLString"});
    c.text("beaconID", &KSBeacon::beaconID, &KSBeacon::setBeaconID);
    c.text("name", &KSBeacon::name, &KSBeacon::setName);
    c.text("serialNumber", &KSBeacon::serialNumber, &KSBeacon::setSerialNumber);
    c.text("modelNumber", &KSBeacon::modelNumber, &KSBeacon::setModelNumber);
    c.text("proximityUUIDString", &KSBeacon::proximityUUIDString, &KSBeacon::setProximityUUIDString);
    // Read through the getters that prefer the latest maker advertisement, as every by-name
    // read is: the export carries what the beacon says it is now. Both are 16-bit: any
    // other number is an import error, never another beacon's identity.
    c.number("major", &KSBeacon::major, &KSBeacon::setMajor).range(0, 65535);
    c.number("minor", &KSBeacon::minor, &KSBeacon::setMinor).range(0, 65535);
    // Derived from UUID, major and minor, so it has no setter.
    c.readOnly("iBeaconKey", &KSBeacon::iBeaconKey);
    c.text("bluetoothAddress", &KSBeacon::bluetoothAddress, &KSBeacon::setBluetoothAddress);
    c.number("version", &KSBeacon::version, &KSBeacon::setVersion);
    c.number("pendingVersion", &KSBeacon::pendingVersion, &KSBeacon::setPendingVersion);
    c.text("firmwareVersion", &KSBeacon::firmwareVersion, &KSBeacon::setFirmwareVersion);
    c.text("firmwareUID", &KSBeacon::firmwareUID, &KSBeacon::setFirmwareUID);
    c.text("latestFirmwareVersion", &KSBeacon::latestFirmwareVersion, &KSBeacon::setLatestFirmwareVersion);
    c.text("latestFirmwareUID", &KSBeacon::latestFirmwareUID, &KSBeacon::setLatestFirmwareUID);
    c.scalar("upgradableOTA", &KSBeacon::upgradableOTA, &KSBeacon::setUpgradableOTA);
    c.number("lastKnownBatteryLevel", &KSBeacon::lastKnownBatteryLevel, &KSBeacon::setLastKnownBatteryLevel);
    c.record("batteryStatus", &KSBeacon::batteryStatus, &KSBeacon::setBatteryStatus);
    c.number("privacyDuration", &KSBeacon::privacyDuration, &KSBeacon::setPrivacyDuration);
    c.number("measuredPowerAt1Meter", &KSBeacon::measuredPowerAt1Meter, &KSBeacon::setMeasuredPowerAt1Meter);
    c.record("beaconMode", &KSBeacon::beaconMode, &KSBeacon::setBeaconMode);
    c.record("beaconLoudness", &KSBeacon::beaconLoudness, &KSBeacon::setBeaconLoudness);
    c.record("targetSpeed", &KSBeacon::targetSpeed, &KSBeacon::setTargetSpeed);
    c.scalar("featureBitmask", &KSBeacon::featureBitmask, &KSBeacon::setFeatureBitmask);
    c.record("eddystone", &KSBeacon::eddystone, &KSBeacon::setEddystone);
    c.record("mapPoint", &KSBeacon::mapPoint, &KSBeacon::setMapPoint);
    c.record("site", &KSBeacon::site, &KSBeacon::setSite);
    c.text("siteID", &KSBeacon::siteID, &KSBeacon::setSiteID);
    c.text("siteName", &KSBeacon::siteName, &KSBeacon::setSiteName);
    c.text("teamID", &KSBeacon::teamID, &KSBeacon::setTeamID);
    c.record("networkAccess", &KSBeacon::networkAccess, &KSBeacon::setNetworkAccess);
    c.record("beaconRegion", &KSBeacon::beaconRegion, &KSBeacon::setBeaconRegion);
    c.records("categories", &KSBeacon::categories, &KSBeacon::setCategories);
    c.records("customValues", &KSBeacon::customValues, &KSBeacon::setCustomValues);
    c.text("wireframeURLString", &KSBeacon::wireframeURLString, &KSBeacon::setWireframeURLString);
    c.date("createdAt", &KSBeacon::createdAt, &KSBeacon::setCreatedAt);
    c.date("modifiedAt", &KSBeacon::modifiedAt, &KSBeacon::setModifiedAt);
    c.date("cachedAt", &KSBeacon::cachedAt, &KSBeacon::setCachedAt);
    c.date("syncedAt", &KSBeacon::syncedAt, &KSBeacon::setSyncedAt);
    c.scalar("syncStatus", &KSBeacon::syncStatus, &KSBeacon::setSyncStatus);
  });
  return cls;
}

// --- plain guarded accessors ---------------------------------------------------------------

#define KS_GUARDED(Type, getter, setter, field)          \
  Type KSBeacon::getter() const {                        \
    Lock l(mutex_);                                      \
    return field;                                        \
  }                                                      \
  void KSBeacon::setter(Type v) {                        \
    Lock l(mutex_);                                      \
    field = std::move(v);                                \
    countChangeLocked();                                 \
  }
// The getter returns a default-constructed value without extras. The setter allocates extras only
// for a set value, but counts a change either way.
#define KS_EXTRA(Type, getter, setter, field)                      \
  Type KSBeacon::getter() const {                                  \
    Lock l(mutex_);                                                \
    return extras_ ? extras_->field : Type{};                      \
  }                                                                \
  void KSBeacon::setter(Type v) {                                  \
    Lock l(mutex_);                                                \
    if (extras_ || !isUnset(v)) extrasLocked().field = std::move(v); \
    countChangeLocked();                                           \
  }
using OptText = std::optional<std::string>;
using OptDate = std::optional<platform::Date>;
KS_GUARDED(OptText, name, setName, name_)
KS_GUARDED(OptText, serialNumber, setSerialNumber, serialNumber_)
KS_EXTRA(OptText, modelNumber, setModelNumber, modelNumber_)
KS_EXTRA(KSBeacon::Number, version, setVersion, version_)
KS_EXTRA(KSBeacon::Number, pendingVersion, setPendingVersion, pendingVersion_)
KS_EXTRA(OptText, firmwareVersion, setFirmwareVersion, firmwareVersion_)
KS_EXTRA(OptText, latestFirmwareVersion, setLatestFirmwareVersion, latestFirmwareVersion_)
KS_EXTRA(OptText, latestFirmwareUID, setLatestFirmwareUID, latestFirmwareUID_)
KS_EXTRA(bool, upgradableOTA, setUpgradableOTA, upgradableOTA_)
KS_EXTRA(std::shared_ptr<KSBatteryStatus>, batteryStatus, setBatteryStatus, batteryStatus_)
KS_EXTRA(KSBeacon::Number, privacyDuration, setPrivacyDuration, privacyDuration_)
KS_GUARDED(KSBeacon::Number, measuredPowerAt1Meter, setMeasuredPowerAt1Meter, measuredPowerAt1Meter_)
KS_EXTRA(std::shared_ptr<KSBeaconMode>, beaconMode, setBeaconMode, beaconMode_)
KS_GUARDED(std::shared_ptr<KSBeaconLoudness>, beaconLoudness, setBeaconLoudness, beaconLoudness_)
KS_EXTRA(std::shared_ptr<KSTargetSpeed>, targetSpeed, setTargetSpeed, targetSpeed_)
KS_GUARDED(std::uint32_t, featureBitmask, setFeatureBitmask, featureBitmask_)
KS_GUARDED(std::shared_ptr<KSEddystone>, eddystone, setEddystone, eddystone_)
KS_GUARDED(std::shared_ptr<KSMapPoint>, mapPoint, setMapPoint, mapPoint_)
KS_EXTRA(std::shared_ptr<KSSite>, site, setSite, site_)
KS_GUARDED(OptText, siteID, setSiteID, siteID_)
KS_GUARDED(OptText, siteName, setSiteName, siteName_)
KS_EXTRA(OptText, teamID, setTeamID, teamID_)
KS_EXTRA(std::shared_ptr<KSNetworkAccess>, networkAccess, setNetworkAccess, networkAccess_)
KS_EXTRA(std::shared_ptr<KSBeaconRegion>, beaconRegion, setBeaconRegion, beaconRegion_)
KSBeacon::Records<KSCategory> KSBeacon::categories() const {
  Lock l(mutex_);
  // The returned list shares its elements with the caller. partsLent_ makes
  // holdsItsCategoriesAndCustomValuesAlone check reference counts from now on.
  partsLent_ = true;
  return categories_;
}
void KSBeacon::setCategories(Records<KSCategory> v) {
  {
    Lock l(mutex_);
    categories_ = std::move(v);
    countChangeLocked();
  }
  // The category-change note runs after the lock is released.
  KSNoteCategoryChange();
}
KS_EXTRA(OptText, wireframeURLString, setWireframeURLString, wireframeURLString_)
KS_EXTRA(OptDate, createdAt, setCreatedAt, createdAt_)
KS_EXTRA(OptDate, modifiedAt, setModifiedAt, modifiedAt_)
KS_GUARDED(OptDate, cachedAt, setCachedAt, cachedAt_)
KS_GUARDED(OptDate, syncedAt, setSyncedAt, syncedAt_)
KS_GUARDED(std::int64_t, syncStatus, setSyncStatus, syncStatus_)
KS_GUARDED(KSBeacon::Number, rssi, setRssi, rssi_)
KS_GUARDED(double, accuracy, setAccuracy, accuracy_)
KS_GUARDED(std::uint64_t, proximity, setProximity, proximity_)
KS_GUARDED(OptDate, firstDiscoveredAt, setFirstDiscoveredAt, firstDiscoveredAt_)
KS_GUARDED(OptDate, lastDiscoveredAt, setLastDiscoveredAt, lastDiscoveredAt_)
KS_GUARDED(OptDate, firstRangedAt, setFirstRangedAt, firstRangedAt_)
KS_GUARDED(OptDate, lastRangedAt, setLastRangedAt, lastRangedAt_)
KS_GUARDED(std::optional<platform::Uuid>, peripheralIdentifier, setPeripheralIdentifier, peripheralIdentifier_)
KS_GUARDED(OptText, identifierDataString, setIdentifierDataString, identifierDataString_)
std::optional<std::string> KSBeacon::cacheIdentifier() const {
  Lock l(mutex_);
  return cacheIdentifier_ ? std::optional<std::string>(*cacheIdentifier_) : std::nullopt;
}
void KSBeacon::setCacheIdentifier(std::optional<std::string> v) {
  // The shared string is made before taking the lock; noteSighting later passes this pointer on.
  auto text = v ? std::make_shared<const std::string>(std::move(*v)) : nullptr;
  Lock l(mutex_);
  cacheIdentifier_ = std::move(text);
  countChangeLocked();
}
KS_EXTRA(std::optional<platform::Bytes>, rawMeasurementData, setRawMeasurementData, rawMeasurementData_)
#undef KS_GUARDED
#undef KS_EXTRA

// --- identity setters and advertisement-preferring getters ----------------------------------

std::optional<std::string> KSBeacon::beaconID() const {
  Lock l(mutex_);
  return beaconID_;
}

void KSBeacon::setBeaconID(std::optional<std::string> v) {
  Lock l(mutex_);
  beaconID_ = std::move(v);
  countChangeLocked();
  // Only a non-empty id marks the beacon synced now. Clearing the id, or setting it empty, leaves
  // syncedAt and syncStatus unchanged.
  if (beaconID_ && !beaconID_->empty()) {
    syncedAt_ = KSModelClock::now();
    syncStatus_ = KSSyncStatusSynced;
  }
}

std::optional<std::string> KSBeacon::proximityUUIDString() const {
  Lock l(mutex_);
  return proximityUUIDString_;
}

void KSBeacon::setProximityUUIDString(std::optional<std::string> v) {
  Lock l(mutex_);
  // Stored upper-cased, then the key is recomputed under the same lock, so UUID and key never
  // disagree between calls.
  proximityUUIDString_ = upper(std::move(v));
  recomputeIBeaconKeyLocked();
  countChangeLocked();
}

void KSBeacon::setMajor(Number v) {
  Lock l(mutex_);
  major_ = std::move(v);
  // Each identity setter recomputes the key before counting the change.
  recomputeIBeaconKeyLocked();
  countChangeLocked();
}

void KSBeacon::setMinor(Number v) {
  Lock l(mutex_);
  minor_ = std::move(v);
  recomputeIBeaconKeyLocked();
  countChangeLocked();
}

void KSBeacon::recomputeIBeaconKeyLocked() {
  // Without a UUID there is no key, whatever major and minor hold.
  if (!proximityUUIDString_ || proximityUUIDString_->empty()) {
    iBeaconKey_.reset();
    return;
  }
  // Uses the stored major and minor, not the advertised ones. A value outside 0 to 65535, or one
  // that is not a number, is passed as nullopt rather than wrapped.
  iBeaconKey_ = KSBeaconUtilities::iBeaconKeyForProximityUUIDString(
      proximityUUIDString_ ? std::optional<std::string_view>(*proximityUUIDString_) : std::nullopt, asUInt16(major_),
      asUInt16(minor_));
}

std::optional<std::string> KSBeacon::iBeaconKey() const {
  Lock l(mutex_);
  return iBeaconKey_;
}

// The stored value is read under the lock taken here (callers pass a member).
KSBeacon::Number KSBeacon::preferAdvertised(std::string_view adKey, const Number& stored) const {
  // The mutex is recursive, so callers already holding it (storedValues, copy,
  // lastKnownBatteryLevel) can call this.
  Lock l(mutex_);
  auto advertised = adData_.objectFromLatest(adKey, KSAdDataStore::kestrineAdDataTypes());
  // Example: stored major 5 and newest maker ad says 7 gives 7. If the newest maker ad has no
  // major, the answer is 5, even when an older maker ad had one.
  return advertised.isAbsent() || advertised.isNull() ? stored : advertised;
}

KSBeacon::Number KSBeacon::major() const { return preferAdvertised(KSAdDataMajorKey, major_); }

KSBeacon::Number KSBeacon::minor() const { return preferAdvertised(KSAdDataMinorKey, minor_); }

std::optional<std::string> KSBeacon::firmwareUID() const {
  Lock l(mutex_);
  auto advertised = adData_.objectFromLatest(KSAdDataFirmwareUIDKey, KSAdDataStore::kestrineAdDataTypes());
  // Only a text advertised value wins; a number or any other kind falls back to the stored id.
  if (const auto* text = advertised.string()) return *text;
  return extras_ ? extras_->firmwareUID_ : std::nullopt;
}

KSBeacon::Number KSBeacon::lastKnownBatteryLevel() const {
  Lock l(mutex_);
  // Without extras the stored side is empty, so only an advertised level can answer.
  return preferAdvertised(KSAdDataBatteryLevelKey, extras_ ? extras_->lastKnownBatteryLevel_ : kNoNumber);
}

// The stored id alone, ignoring advertisements; copy uses it when no maker advertisement exists.
std::optional<std::string> KSBeacon::storedFirmwareUID() const {
  Lock l(mutex_);
  return extras_ ? extras_->firmwareUID_ : std::nullopt;
}

void KSBeacon::setFirmwareUID(std::optional<std::string> v) {
  Lock l(mutex_);
  // Same rule as the KS_EXTRA setters: an unset value written to a beacon without extras allocates
  // nothing.
  if (extras_ || !isUnset(v)) extrasLocked().firmwareUID_ = std::move(v);
  countChangeLocked();
}

void KSBeacon::setLastKnownBatteryLevel(Number v) {
  Lock l(mutex_);
  if (extras_ || !isUnset(v)) extrasLocked().lastKnownBatteryLevel_ = std::move(v);
  countChangeLocked();
}

std::optional<std::string> KSBeacon::bluetoothAddress() const {
  Lock l(mutex_);
  return bluetoothAddress_;
}

void KSBeacon::setBluetoothAddress(std::optional<std::string> v) {
  Lock l(mutex_);
  // Upper-cased, so nearbySyncKey hands out one spelling of each address.
  bluetoothAddress_ = upper(std::move(v));
  countChangeLocked();
}

KSBeacon::Records<KSCustomValue> KSBeacon::customValues() const {
  Lock l(mutex_);
  partsLent_ = true;
  return customValues_;
}

void KSBeacon::setCustomValues(Records<KSCustomValue> v) {
  // The map is built before taking the lock. Elements without a key or value are skipped, and a
  // later key replaces an earlier one: [a=1, a=2] maps a to 2. An absent or empty list leaves no
  // map.
  std::optional<CustomValueMap> byKey;
  if (v && !v->empty()) {
    byKey.emplace();
    for (const auto& cv : *v) {
      if (!cv) continue;
      auto key = cv->key();
      auto value = cv->value();
      if (key && value) (*byKey)[*key] = *value;
    }
  }
  Lock l(mutex_);
  customValues_ = std::move(v);
  if (extras_ || !isUnset(byKey)) extrasLocked().customValueForKey_ = std::move(byKey);
  countChangeLocked();
}

std::optional<KSBeacon::CustomValueMap> KSBeacon::customValueForKey() const {
  Lock l(mutex_);
  return extras_ ? extras_->customValueForKey_ : std::nullopt;
}

void KSBeacon::setIdentifierDataStringWithData(const platform::Bytes& data) {
  std::string hex;
  hex.reserve(data.size() * 2);
  // Two uppercase hex digits per byte: {0x0A, 0xFF} gives "0AFF". Built before the lock is taken.
  for (auto byte : data) hex += fmt::format("{:02X}", byte);
  Lock l(mutex_);
  identifierDataString_ = std::move(hex);
  countChangeLocked();
}

bool KSBeacon::hasIdentifierData() const {
  Lock l(mutex_);
  return identifierDataString_.has_value();
}

KSAdDataStore::Map KSBeacon::latestAdData() const {
  // Returns every advertisement as a dictionary, materializing parsed records and keeping those
  // dictionaries in this beacon.
  Lock l(mutex_);
  return adData_.all();
}

void KSBeacon::setLatestAdData(KSAdDataStore::Map v) {
  Lock l(mutex_);
  // Replaces every type at once; the store rebuilds its type bits from the new keys.
  adData_.replaceAll(std::move(v));
  countChangeLocked();
}

std::deque<KSBlockDataRecord> KSBeacon::reassembledBlockData() const {
  Lock l(mutex_);
  return (extras_ ? extras_->blocks_ : kNoBlocks).reassembledBlockData();
}

void KSBeacon::setReassembledBlockData(std::deque<KSBlockDataRecord> v) {
  Lock l(mutex_);
  // Writing an empty list to a beacon without extras allocates nothing.
  if (extras_ || !v.empty()) extrasLocked().blocks_.setReassembledBlockData(std::move(v));
  countChangeLocked();
}

std::optional<platform::Value> KSBeacon::partialBlockData() const {
  Lock l(mutex_);
  return (extras_ ? extras_->blocks_ : kNoBlocks).partialBlockData();
}

std::shared_ptr<KSBeaconDelegate> KSBeacon::delegate() const {
  Lock l(mutex_);
  // The delegate is held weakly, so this answers null once it is gone.
  return delegate_.lock();
}

void KSBeacon::setDelegate(const std::shared_ptr<KSBeaconDelegate>& d) {
  Lock l(mutex_);
  delegate_ = d;
  countChangeLocked();
}

std::optional<KSBeacon::Sighted> KSBeacon::noteSighting(platform::Date at,
                                                        const std::shared_ptr<KSBeaconDelegate>& delegate) {
  Lock l(mutex_);
  // A beacon with no cache identifier is not recorded as sighted: nothing changes, and no Sighted
  // is returned.
  if (!cacheIdentifier_ || cacheIdentifier_->empty()) return std::nullopt;
  lastDiscoveredAt_ = at;
  countChangeLocked();
  // The delegate it holds already (the same owner: the hub hands itself each time) is not
  // stored again, which would change two reference counts on every sighting.
  if (delegate_.owner_before(delegate) || delegate.owner_before(delegate_)) delegate_ = delegate;
  countChangeLocked();
  // Passes the shared identifier pointer, so no string is copied per sighting.
  return Sighted{cacheIdentifier_, peripheralIdentifier_, firstDiscoveredAt_.has_value()};
}

// --- tests ----------------------------------------------------------------------------------

bool KSBeacon::hasAnyLocked(std::span<const std::string_view> typeKeys) const { return adData_.hasAny(typeKeys); }

void KSBeacon::setRanged(Number rssi, double accuracy, std::uint64_t proximity, platform::Date at) {
  Lock l(mutex_);
  rssi_ = std::move(rssi);
  accuracy_ = accuracy;
  proximity_ = proximity;
  lastRangedAt_ = at;
  // firstRangedAt is written only on the first ranging; later calls move only lastRangedAt.
  if (!firstRangedAt_) firstRangedAt_ = at;
  countChangeLocked();
}

KSBeacon::SyncState KSBeacon::syncState() const {
  Lock l(mutex_);
  // Read together under one lock so status, date and site agree.
  return {syncStatus_, syncedAt_, siteID_};
}

KSBeacon::ValidationState KSBeacon::validationState() const {
  Lock l(mutex_);
  return {{syncStatus_, syncedAt_, siteID_}, beaconID_};
}

bool KSBeacon::nearbySyncKey(NearbyKey& into) const {
  Lock l(mutex_);
  // The Bluetooth address is preferred, and the iBeacon key is used only without one. into is
  // untouched when neither exists; assign lets a reused key keep its buffer.
  if (bluetoothAddress_ && !bluetoothAddress_->empty()) {
    into.text.assign(*bluetoothAddress_);
    into.isBluetoothAddress = true;
    return true;
  }
  if (iBeaconKey_ && !iBeaconKey_->empty()) {
    into.text.assign(*iBeaconKey_);
    into.isBluetoothAddress = false;
    return true;
  }
  return false;
}

KSBeacon::StoredValues KSBeacon::storedValues() const {
  Lock l(mutex_);
  StoredValues v;
  v.beaconID = beaconID_;
  v.serialNumber = serialNumber_;
  v.name = name_;
  v.proximityUUIDString = proximityUUIDString_;
  v.iBeaconKey = iBeaconKey_;
  v.bluetoothAddress = bluetoothAddress_;
  if (extras_) {
    v.teamID = extras_->teamID_;
    v.wireframeURLString = extras_->wireframeURLString_;
    v.networkAccess = extras_->networkAccess_;
    v.beaconRegion = extras_->beaconRegion_;
  }
  v.siteID = siteID_;
  v.siteName = siteName_;
  // Unlike the other fields, major and minor are read as the getters read them, preferring the
  // newest maker advertisement.
  v.major = preferAdvertised(KSAdDataMajorKey, major_);
  v.minor = preferAdvertised(KSAdDataMinorKey, minor_);
  v.measuredPowerAt1Meter = measuredPowerAt1Meter_;
  v.syncedAt = syncedAt_;
  v.syncStatus = syncStatus_;
  v.featureBitmask = featureBitmask_;
  v.eddystone = eddystone_;
  v.beaconLoudness = beaconLoudness_;
  v.mapPoint = mapPoint_;
  // The lists leave sharing their elements, so later reference checks must count.
  partsLent_ = true;
  v.categories = categories_;
  v.customValues = customValues_;
  return v;
}

KSBeacon::RangedKinds KSBeacon::rangedKinds() const {
  Lock l(mutex_);
  RangedKinds k;
  k.syncedOrRestored = syncStatus_ == KSSyncStatusSynced || syncStatus_ == KSSyncStatusRestored;
  // Each flag comes from the store's bit mask under one lock, without a map lookup.
  k.newborn = adData_.hasAnyOf(kNewbornBit);
  k.iBeacon = adData_.hasAnyOf(kIBeaconBits);
  k.eddystone = adData_.hasAnyOf(kEddystoneBits);
  k.rawMeasurementData = extras_ && extras_->rawMeasurementData_.has_value();
  k.identifierData = identifierDataString_.has_value();
  return k;
}

bool KSBeacon::isSyncedOrRestored() const {
  Lock l(mutex_);
  return syncStatus_ == KSSyncStatusSynced || syncStatus_ == KSSyncStatusRestored;
}
bool KSBeacon::wasDiscovered() const {
  Lock l(mutex_);
  return firstDiscoveredAt_.has_value();
}
bool KSBeacon::isNewborn() const {
  Lock l(mutex_);
  return adData_.has(KSAdDataTypeKestrineNewbornKey);
}
bool KSBeacon::isIBeacon() const {
  Lock l(mutex_);
  return adData_.hasAnyOf(kIBeaconBits);
}
bool KSBeacon::isSecure() const {
  Lock l(mutex_);
  return adData_.has(KSAdDataTypeKestrineSecureKey);
}
bool KSBeacon::hasDiscoveredEddystoneUIDFrame() const {
  Lock l(mutex_);
  return adData_.has(KSAdDataTypeEddystoneUIDKey);
}
bool KSBeacon::hasDiscoveredEddystoneURLFrame() const {
  Lock l(mutex_);
  return adData_.has(KSAdDataTypeEddystoneURLKey);
}
bool KSBeacon::hasDiscoveredEddystoneTelemetryFrame() const {
  Lock l(mutex_);
  return adData_.has(KSAdDataTypeEddystoneTelKey);
}
bool KSBeacon::isEddystone() const {
  Lock l(mutex_);
  return adData_.hasAnyOf(kEddystoneBits);
}
bool KSBeacon::isKestrine() const {
  Lock l(mutex_);
  // Counts block-data frames as maker frames, unlike the maker family used by field queries.
  return adData_.hasAnyOf(kKestrineBits);
}
bool KSBeacon::supportsMeasurement() const {
  Lock l(mutex_);
  // True when a maker measurement frame or an Eddystone telemetry frame is stored.
  return adData_.hasAnyOf(kMeasurementBits);
}

std::optional<std::string> KSBeacon::localName() const {
  auto v = objectFromLatestKestrineAdDataForKey(KSAdDataLocalNameKey);
  // Only a text value counts; any other kind gives nullopt.
  if (const auto* text = v.string()) return *text;
  return std::nullopt;
}

double KSBeacon::averageAdsPerMinuteForAdDataType(std::string_view typeKey) const {
  auto adData = adDataForAdDataTypeKey(typeKey);
  if (!adData) return 0.0;
  auto firstSeen = (*adData)[KSAdDataFirstDiscoveredAtKey].toDate();
  auto count = (*adData)[KSAdDataDiscoveredCountKey].toDouble();
  // Missing first-sighting date or count gives 0.
  if (!firstSeen || !count) return 0.0;
  // The first sighting is before now, so the interval is negative and fabs makes the rate
  // positive. Example: first seen 120 s ago with count 30 gives minutes = -2 and a rate of 15 per
  // minute.
  double minutes = firstSeen->timeIntervalSince(KSModelClock::now()) / 60.0;
  // Avoids dividing by zero when the first sighting is this instant.
  if (minutes == 0.0) return 0.0;
  return std::fabs(*count / minutes);
}

// --- advertisements -------------------------------------------------------------------------

void KSBeacon::setAdData(platform::Value adData, std::string_view typeKey) {
  // Routing compares case-blind and takes its own lock, before this one. The advertisement is then
  // stored under typeKey exactly as given.
  if (string_additions::isEqualIgnoringCase(typeKey, KSAdDataTypeKestrineBlockDataKey)) {
    reassembleBlockDataWithAdData(adData);
  } else if (isMeasurementType(typeKey)) {
    updateMeasurementDataWithAdData(adData);
  }
  auto stored = std::make_shared<const platform::Value>(std::move(adData));
  Lock l(mutex_);
  adData_.set(typeKey, std::move(stored));
  countChangeLocked();
}

void KSBeacon::setAdData(std::shared_ptr<const KSAdDataRecord> adData, std::string_view typeKey) {
  // A null record is ignored, whereas the store's set would remove the type.
  if (!adData) return;
  // The frames heard most, named exactly as the parser names them, are routed nowhere; only
  // other names need the case-blind comparisons.
  static constexpr std::string_view kUnrouted[] = {KSAdDataTypeAppleIBeaconKey, KSAdDataTypeKestrineIBeaconKey,
                                                    KSAdDataTypeKestrineSecureKey, KSAdDataTypeEddystoneUIDKey,
                                                    KSAdDataTypeEddystoneURLKey};
  // Exact, case-sensitive match against the commonest names; a differently cased name falls
  // through to the case-blind comparisons.
  const bool unrouted = std::find(std::begin(kUnrouted), std::end(kUnrouted), typeKey) != std::end(kUnrouted);
  if (!unrouted &&
      (string_additions::isEqualIgnoringCase(typeKey, KSAdDataTypeKestrineBlockDataKey) || isMeasurementType(typeKey))) {
    // Routed frames are turned into dictionaries and take the Value overload, which routes and
    // stores them.
    setAdData(adData->dictionary(), typeKey);
    return;
  }
  Lock l(mutex_);
  adData_.set(typeKey, std::move(adData));
  countChangeLocked();
}

KSAdDataRef KSBeacon::adDataForAdDataTypeKey(std::string_view typeKey) const {
  Lock l(mutex_);
  return adData_.get(typeKey);
}

void KSBeacon::removeAdDataForAdDataTypeKey(std::string_view typeKey) {
  Lock l(mutex_);
  adData_.remove(typeKey);
  countChangeLocked();
}

void KSBeacon::removeAllAdData() {
  Lock l(mutex_);
  adData_.removeAll();
  countChangeLocked();
}

// Forgets the peripheral, discovery dates and every advertisement so the beacon must be found
// again. Its own lock is released before the hub is asked.
void KSBeacon::needsToRediscoverPeripheral() {
  std::optional<std::string> cacheIdentifier;
  {
    Lock l(mutex_);
    peripheralIdentifier_.reset();
    firstDiscoveredAt_.reset();
    lastDiscoveredAt_.reset();
    adData_.removeAll();
    countChangeLocked();
    if (cacheIdentifier_) cacheIdentifier = *cacheIdentifier_;
  }
  if (!cacheIdentifier || cacheIdentifier->empty()) return;
  auto hub = KSBeaconHubPort::shared();
  auto cached = hub ? hub->cachedBeaconWithCacheIdentifier(*cacheIdentifier) : nullptr;
  // Skips this record itself. Its own lock was already released, so two beacon locks are never
  // held together here.
  if (cached && cached.get() != this) {
    Lock l(cached->mutex_);
    cached->peripheralIdentifier_.reset();
    cached->firstDiscoveredAt_.reset();
    cached->lastDiscoveredAt_.reset();
    cached->adData_.removeAll();
    cached->countChangeLocked();
  }
}

platform::Value KSBeacon::objectFromLatestAdDataForKey(std::string_view key, std::span<const std::string_view> typeKeys) const {
  Lock l(mutex_);
  return adData_.objectFromLatest(key, typeKeys);
}
platform::Value KSBeacon::objectFromLatestKestrineAdDataForKey(std::string_view key) const {
  return objectFromLatestAdDataForKey(key, KSAdDataStore::kestrineAdDataTypes());
}
platform::Value KSBeacon::objectFromLatestIBeaconAdDataForKey(std::string_view key) const {
  return objectFromLatestAdDataForKey(key, KSAdDataStore::iBeaconAdDataTypes());
}
platform::Value KSBeacon::objectFromLatestAdDataWithKey(std::string_view key) const {
  return objectFromLatestAdDataForKey(key, KSAdDataStore::allAdDataTypes());
}

void KSBeacon::reassembleBlockDataWithAdData(const platform::Value& frame) {
  auto now = KSModelClock::now();
  Lock l(mutex_);
  // now is read before taking the lock, and the reassembler gets the frame and that time.
  extrasLocked().blocks_.reassemble(frame, now);
  countChangeLocked();
}

std::vector<KSBlockDataRecord> KSBeacon::reassembledBlockDataWithDataType(std::uint64_t type) const {
  Lock l(mutex_);
  return (extras_ ? extras_->blocks_ : kNoBlocks).reassembledBlockDataWithDataType(type);
}

KSBlockDataRecord KSBeacon::lastReassembledBlockDataWithDataType(std::uint64_t type) const {
  Lock l(mutex_);
  return (extras_ ? extras_->blocks_ : kNoBlocks).lastReassembledBlockDataWithDataType(type);
}

void KSBeacon::updateMeasurementDataWithAdData(const platform::Value& adData) {
  const auto* type = adData[KSAdDataTypeKey].string();
  // The frame's own type field decides, not the key it is stored under. An ad without one is
  // ignored.
  if (!type || !isMeasurementType(*type)) return;
  bool telemetry = string_additions::isEqualIgnoringCase(*type, KSAdDataTypeEddystoneTelKey);
  std::optional<platform::Bytes> frame;
  if (telemetry) {
    const auto* temp = adData[KSAdDataTempDataKey].bytes();
    const auto* voltage = adData[KSAdDataBatteryVoltageDataKey].bytes();
    const auto* uptime = adData[KSAdDataUptimeDataKey].bytes();
    // A telemetry frame is built only when all three fields are bytes: a type marker then its
    // bytes, for temperature, voltage and uptime in that order. Example: 2, 2 and 4 bytes make an
    // 11-byte frame.
    if (temp && voltage && uptime) {
      frame.emplace();
      frame->push_back(KSMeasurementTypeTemperature);
      frame->insert(frame->end(), temp->begin(), temp->end());
      frame->push_back(KSMeasurementTypeBatteryVoltage);
      frame->insert(frame->end(), voltage->begin(), voltage->end());
      frame->push_back(KSMeasurementTypeUptime);
      frame->insert(frame->end(), uptime->begin(), uptime->end());
    }
  } else if (const auto* payload = adData[KSAdDataMeasurementDataKey].bytes()) {
    frame = *payload;
  }

  std::vector<std::shared_ptr<KSMeasurement>> decoded;
  std::shared_ptr<KSBeaconDelegate> delegate;
  {
    Lock l(mutex_);
    Extras& extras = extrasLocked();
    // Maker frames keep their raw payload; a telemetry frame clears it, even when one was
    // assembled.
    extras.rawMeasurementData_ = telemetry ? std::nullopt : frame;
    countChangeLocked();
    // The raw-data write above is counted even when nothing is decoded.
    if (!frame) return;
    decoded = extras.measurements_.decodeFrame(*frame);
    // The delegate is told only when the frame decoded to something and the history raised its
    // change flag.
    if (decoded.empty() || !extras.measurements_.changeFlag()) return;
    delegate = delegate_.lock();
    if (!delegate) return;
  }
  // No lock is held while the delegate runs: it may read this record or others. The news
  // stays pending unless the delegate takes it.
  if (delegate->beaconDidUpdateMeasurements(weak_from_this().lock(), decoded)) {
    Lock l(mutex_);
    // The flag is cleared only when the delegate returns true, so refused news is offered again
    // with the next changed frame.
    extrasLocked().measurements_.clearChangeFlag();
    countChangeLocked();
  }
}

std::optional<std::vector<std::shared_ptr<KSMeasurement>>> KSBeacon::measurementsOfType(std::int64_t type) const {
  Lock l(mutex_);
  return (extras_ ? extras_->measurements_ : kNoMeasurements).measurementsOfType(type);
}

std::vector<std::int64_t> KSBeacon::availableMeasurementTypes() const {
  Lock l(mutex_);
  return (extras_ ? extras_->measurements_ : kNoMeasurements).availableMeasurementTypes();
}

// --- changes --------------------------------------------------------------------------------

std::uint64_t KSBeacon::nextRecordNumber() {
  // Process-wide, starting at 1. Each call gets a distinct number; relaxed ordering does not
  // affect that.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool KSBeacon::holdsItsCategoriesAndCustomValuesAlone() const {
  Lock l(mutex_);
  // Until a getter or storedValues has lent the lists, the answer is true without reading any
  // counts.
  if (!partsLent_) return true;
  // A null element counts as alone. use_count 1 means only this record's list holds the element.
  const auto alone = [](const auto& p) { return !p || p.use_count() == 1; };
  if (customValues_ && !std::all_of(customValues_->begin(), customValues_->end(), alone)) return false;
  if (!categories_) return true;
  for (const auto& category : *categories_) {
    if (!alone(category)) return false;
    if (!category) continue;
    bool pairsAlone = true;
    // A category shared with no one can still share its custom value pairs, so those are checked
    // too.
    category->forEachCustomValue([&](const auto& pair) { pairsAlone = pairsAlone && alone(pair); });
    if (!pairsAlone) return false;
  }
  return true;
}

// --- copy -----------------------------------------------------------------------------------

std::shared_ptr<KSBeacon> KSBeacon::copy() const {
  auto c = std::make_shared<KSBeacon>();
  Lock l(mutex_);
  // Nobody else holds the copy yet, so its fields are written directly rather than through
  // its setters and their lock, one field at a time. What the setters would add is done
  // here: addresses and UUIDs upper-cased, the iBeacon key recomputed, custom values mapped
  // by key. Major, minor, firmware id and battery level take the advertised value when
  // there is one, as their getters do; without a maker advertisement they are the stored ones.
  const bool advertised = adData_.hasAny(KSAdDataStore::kestrineAdDataTypes());
  c->beaconID_ = beaconID_;
  c->cacheIdentifier_ = cacheIdentifier_;
  c->name_ = name_;
  c->siteID_ = siteID_;
  c->siteName_ = siteName_;
  // Categories and custom values are deep-copied element by element. Other records, such as
  // mapPoint, site and batteryStatus, end up shared by both beacons.
  c->categories_ = copyElements(categories_);
  // Goes through the setter so customValueForKey is rebuilt from the copied elements. It takes the
  // copy's lock, which nobody else holds.
  c->setCustomValues(copyElements(customValues_));
  c->bluetoothAddress_ = upper(bluetoothAddress_);
  c->beaconLoudness_ = beaconLoudness_;
  c->mapPoint_ = mapPoint_;
  c->peripheralIdentifier_ = peripheralIdentifier_;
  c->firstDiscoveredAt_ = firstDiscoveredAt_;
  c->lastDiscoveredAt_ = lastDiscoveredAt_;
  // Copying the store copies its entries' pointers, so parsed records and any dictionaries made
  // from them are shared.
  c->adData_ = adData_;  // shares the stored advertisements, parsed or not
  c->proximityUUIDString_ = upper(proximityUUIDString_);
  // major() relocks the recursive source mutex and reads the newest maker advertisement.
  c->major_ = advertised ? major() : major_;
  c->minor_ = advertised ? minor() : minor_;
  // Runs after UUID, major and minor are in place, so the copy's key matches its own values.
  c->recomputeIBeaconKeyLocked();
  c->accuracy_ = accuracy_;
  c->rssi_ = rssi_;
  c->proximity_ = proximity_;
  c->cachedAt_ = cachedAt_;
  c->syncedAt_ = syncedAt_;
  c->syncStatus_ = syncStatus_;
  c->measuredPowerAt1Meter_ = measuredPowerAt1Meter_;
  c->lastRangedAt_ = lastRangedAt_;
  c->firstRangedAt_ = firstRangedAt_;
  c->serialNumber_ = serialNumber_;
  c->eddystone_ = eddystone_;
  c->featureBitmask_ = featureBitmask_;
  if (extras_) {
    const Extras& e = *extras_;
    Extras& ce = c->extrasLocked();
    ce.privacyDuration_ = e.privacyDuration_;
    ce.teamID_ = e.teamID_;
    ce.site_ = e.site_;
    ce.createdAt_ = e.createdAt_;
    ce.modifiedAt_ = e.modifiedAt_;
    ce.batteryStatus_ = e.batteryStatus_;
    ce.targetSpeed_ = e.targetSpeed_;
    ce.beaconMode_ = e.beaconMode_;
    ce.beaconRegion_ = e.beaconRegion_;
    ce.networkAccess_ = e.networkAccess_;
    // Only finished blocks are carried over. A partial reassembly and the measurement history
    // start empty in the copy, and no delegate is set.
    if (e.blocks_.hasReassembledBlockData()) ce.blocks_.setReassembledBlockData(e.blocks_.reassembledBlockData());
    ce.version_ = e.version_;
    ce.pendingVersion_ = e.pendingVersion_;
    ce.firmwareVersion_ = e.firmwareVersion_;
    ce.latestFirmwareVersion_ = e.latestFirmwareVersion_;
    ce.latestFirmwareUID_ = e.latestFirmwareUID_;
    ce.modelNumber_ = e.modelNumber_;
    ce.upgradableOTA_ = e.upgradableOTA_;
    ce.wireframeURLString_ = e.wireframeURLString_;
    ce.rawMeasurementData_ = e.rawMeasurementData_;
  }
  // These two may come from the advertisement alone.
  auto firmware = advertised ? firmwareUID() : storedFirmwareUID();
  // Extras are made only for a set value, as the setters would do.
  if (!isUnset(firmware)) c->extrasLocked().firmwareUID_ = std::move(firmware);
  auto battery = advertised ? lastKnownBatteryLevel() : (extras_ ? extras_->lastKnownBatteryLevel_ : kNoNumber);
  if (!isUnset(battery)) c->extrasLocked().lastKnownBatteryLevel_ = std::move(battery);
  return c;
}

// --- stored beacons -------------------------------------------------------------------------

void KSBeacon::storedBeaconsWithPredicate(const std::optional<KSStorePredicate>& predicate,
                                          const std::optional<std::vector<KSSortDescriptor>>& sortDescriptors,
                                          BeaconsHandler success, KSLocalStoragePort::FailureHandler failure) {
  // Unauthorized beacons are excluded from any predicate, including the default empty one.
  auto narrowed = predicate.value_or(KSStorePredicate{}).withoutSyncStatus(KSSyncStatusUnauthorized);
  auto store = KSLocalStoragePort::shared();
  if (!store) {
    // With no local store, success gets an empty list at once and failure is not called.
    if (success) success({});
    return;
  }
  store->fetchRecordsForEntitiesNamed(
      "KSBeacon", narrowed, sortDescriptors,
      [success = std::move(success)](KSLocalStoragePort::Rows rows) {
        std::vector<std::shared_ptr<KSBeacon>> beacons;
        beacons.reserve(rows.size());
        for (const auto& row : rows) {
          if (!row) continue;
          // Rows that fail to convert are skipped, so the list can be shorter than the row count.
          if (auto beacon = row->toBeacon()) beacons.push_back(std::move(beacon));
        }
        if (success) success(std::move(beacons));
      },
      std::move(failure));
}

void KSBeacon::numberOfBeaconsWithPredicate(const std::optional<KSStorePredicate>& predicate,
                                            KSLocalStoragePort::CountHandler success,
                                            KSLocalStoragePort::FailureHandler failure) {
  auto narrowed = predicate.value_or(KSStorePredicate{}).withoutSyncStatus(KSSyncStatusUnauthorized);
  auto store = KSLocalStoragePort::shared();
  if (!store) {
    // As above: no store answers a count of 0.
    if (success) success(0);
    return;
  }
  store->countRecordsForEntitiesNamed("KSBeacon", narrowed, std::move(success), std::move(failure));
}

// --- Bluetooth requests ---------------------------------------------------------------------

std::shared_ptr<KSBeaconHubPort> KSBeacon::hubOrFail(const KSBeaconHubPort::Failure& failure) const {
  auto hub = KSBeaconHubPort::shared();
  if (!hub && failure) {
    // Called synchronously, before any request; the callers skip the hub when this returns null.
    failure(platform::Error{"com.kestrine.KSBeacon", -1, "The beacon manager is not running", {}});
  }
  return hub;
}

void KSBeacon::sendDataRequest(const platform::Bytes& request, std::uint64_t endpoint, KSBeaconHubPort::Success success,
                               KSBeaconHubPort::Status status, KSBeaconHubPort::Failure failure) {
  if (auto hub = hubOrFail(failure)) {
    // shared_from_this needs the beacon to be owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    hub->sendDataRequest(request, shared_from_this(), endpoint, std::move(success), std::move(status), std::move(failure));
  }
}

void KSBeacon::sendDataRequests(const std::vector<platform::Bytes>& requests, std::uint64_t endpoint,
                                std::function<void(std::vector<platform::Bytes>)> success, KSBeaconHubPort::Status status,
                                KSBeaconHubPort::Failure failure) {
  if (auto hub = hubOrFail(failure)) {
    hub->sendDataRequests(
        requests, shared_from_this(), endpoint,
        [requests, success = std::move(success)](const platform::Value&) {
          if (success) success(requests);
        },
        std::move(status), std::move(failure));
  }
}

void KSBeacon::transportDataRequest(const platform::Bytes& request, std::uint64_t endpoint,
                                    KSBeaconHubPort::Success success, KSBeaconHubPort::Status status,
                                    KSBeaconHubPort::Failure failure) {
  if (auto hub = hubOrFail(failure)) {
    hub->transportDataRequest(request, shared_from_this(), endpoint, std::move(success), std::move(status),
                              std::move(failure));
  }
}

void KSBeacon::updateSettingsOffPlatformWithSettings(const platform::Dict& settings, KSBeaconHubPort::Success success,
                                                     KSBeaconHubPort::Status status, KSBeaconHubPort::Failure failure) {
  if (auto hub = hubOrFail(failure)) {
    hub->updateSettingsInBeacon(shared_from_this(), settings, std::move(success), std::move(status), std::move(failure));
  }
}

void KSBeacon::sendOpcode(std::int32_t opcode, KSBeaconHubPort::Success success, KSBeaconHubPort::Failure failure) {
  if (auto hub = hubOrFail(failure)) {
    // Passes nullopt as the data, where the overload below passes its bytes.
    hub->sendOpcode(opcode, std::nullopt, shared_from_this(), std::move(success), std::move(failure));
  }
}

void KSBeacon::sendOpcode(std::int32_t opcode, const platform::Bytes& data, KSBeaconHubPort::Success success,
                          KSBeaconHubPort::Failure failure) {
  if (auto hub = hubOrFail(failure)) {
    hub->sendOpcode(opcode, data, shared_from_this(), std::move(success), std::move(failure));
  }
}

}  // namespace velmora::kestrine
