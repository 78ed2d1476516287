/*
 * Keeps one beacon visit as a set of fields under a mutex, optionally tied to a stored row. The
 * two factories fill the fields through one shared reader, one from the row's attributes and one
 * from a dictionary. Each getter and setter locks for its own access; most setters go through
 * putThrough, which also writes the value to the row when the row has a context. The location,
 * cProxID, currently-visiting, row and line setters change only memory. copy makes a detached
 * visit, and the free functions fetch, count and filter visits.
 */
#include "beacons/model/KSBeaconVisit.h"

#include "beacons/foundation/KSMTDates.h"
#include "beacons/model/KSStoredValues.h"
#include "platform/core/Utf8.h"

namespace velmora::kestrine {

using platform::Date;
using platform::Value;
namespace sv = stored_values;

// Built once on first call and kept for the program's life. The key mapper ties JSON "id" to
// beaconVisitID and "proximityUUID" to proximityUUIDString, and every field is optional.
const KSJSONModelClass& KSBeaconVisit::jsonClass() {
  using V = KSBeaconVisit;
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<V>("KSBeaconVisit", [](auto& c) {
    c.keyMapper({{"id", "beaconVisitID"}, {"proximityUUID", "proximityUUIDString"}});
    c.allOptional();
    c.whitelist({"beaconVisitID", "SDKVersion", "firmwareUID", "proximityUUIDString", "bluetoothAddress", "major",
                 "minor", "version", "serialNumber", "siteID", "deviceUUID", "sessionUUID", "beganAt",
                 "rssiWhenVisitBegan", "endedAt", "rssiWhenVisitEnded", "batteryLevel", "latitude", "longitude",
                 "deviceWasClosestAt", "cDist", "rssiWhenDeviceWasClosest", "enteredCProxAt", "rssiWhenCProxEntered",
                 "exitedCProxAt", "rssiWhenCProxExited", "cProx", "cProxID", "lastRangedAt", "lastPostedAt",
                 "beganInBackground", "endedInBackground"});
    c.text("beaconVisitID", &V::beaconVisitID, &V::setBeaconVisitID);
    c.text("SDKVersion", &V::SDKVersion, &V::setSDKVersion);
    c.text("firmwareUID", &V::firmwareUID, &V::setFirmwareUID);
    c.text("proximityUUIDString", &V::proximityUUIDString, &V::setProximityUUIDString);
    c.text("bluetoothAddress", &V::bluetoothAddress, &V::setBluetoothAddress);
    c.number("major", &V::major, &V::setMajor);
    c.number("minor", &V::minor, &V::setMinor);
    c.number("version", &V::version, &V::setVersion);
    c.text("serialNumber", &V::serialNumber, &V::setSerialNumber);
    c.text("siteID", &V::siteID, &V::setSiteID);
    c.text("deviceUUID", &V::deviceUUID, &V::setDeviceUUID);
    c.text("sessionUUID", &V::sessionUUID, &V::setSessionUUID);
    c.date("beganAt", &V::beganAt, &V::setBeganAt);
    c.number("rssiWhenVisitBegan", &V::rssiWhenVisitBegan, &V::setRssiWhenVisitBegan);
    c.date("endedAt", &V::endedAt, &V::setEndedAt);
    c.number("rssiWhenVisitEnded", &V::rssiWhenVisitEnded, &V::setRssiWhenVisitEnded);
    c.number("batteryLevel", &V::batteryLevel, &V::setBatteryLevel);
    c.number("latitude", &V::latitude, &V::setLatitude);
    c.number("longitude", &V::longitude, &V::setLongitude);
    c.date("deviceWasClosestAt", &V::deviceWasClosestAt, &V::setDeviceWasClosestAt);
    c.number("cDist", &V::cDist, &V::setCDist);
    c.number("rssiWhenDeviceWasClosest", &V::rssiWhenDeviceWasClosest, &V::setRssiWhenDeviceWasClosest);
    c.date("enteredCProxAt", &V::enteredCProxAt, &V::setEnteredCProxAt);
    c.number("rssiWhenCProxEntered", &V::rssiWhenCProxEntered, &V::setRssiWhenCProxEntered);
    c.date("exitedCProxAt", &V::exitedCProxAt, &V::setExitedCProxAt);
    c.number("rssiWhenCProxExited", &V::rssiWhenCProxExited, &V::setRssiWhenCProxExited);
    c.scalar("cProx", &V::cProx, &V::setCProx);
    c.number("cProxID", &V::cProxID, &V::setCProxID);
    c.date("lastRangedAt", &V::lastRangedAt, &V::setLastRangedAt);
    c.date("lastPostedAt", &V::lastPostedAt, &V::setLastPostedAt);
    c.scalar("beganInBackground", &V::beganInBackground, &V::setBeganInBackground);
    c.scalar("endedInBackground", &V::endedInBackground, &V::setEndedInBackground);
    c.scalar("beaconModeID", &V::beaconModeID, &V::setBeaconModeID);
  });
  return cls;
}

// A new visit starts with cProxID 0 as a 32-bit integer, so cProx() reads 0 until it is set.
KSBeaconVisit::KSBeaconVisit() { f_.cProxID = Value(std::int32_t{0}); }

namespace {

// A visit's fields from a stored row's attributes, read through `value(key)`.
template <class Fields, class Read>
void readStored(Fields& read, const Read& value) {
  // Generic over how a key is looked up, so a stored row and a plain dictionary are read by the
  // same list of keys.
  read.beaconVisitID = sv::text(value("beaconVisitID"));
  read.SDKVersion = sv::text(value("SDKVersion"));
  read.firmwareUID = sv::text(value("firmwareUID"));
  read.proximityUUIDString = sv::text(value("proximityUUIDString"));
  read.bluetoothAddress = sv::text(value("bluetoothAddress"));
  read.major = sv::number(value("major"));
  read.minor = sv::number(value("minor"));
  read.serialNumber = sv::text(value("serialNumber"));
  read.siteID = sv::text(value("siteID"));
  // The host's device identifier, which an earlier release stored as given.
  read.deviceUUID = sv::text(value("deviceUUID"));
  // Of all the text fields, only this one is passed through toValidUtf8, so invalid bytes in a
  // stored device identifier come back as valid UTF-8.
  if (read.deviceUUID) read.deviceUUID = platform::toValidUtf8(*read.deviceUUID);
  read.sessionUUID = sv::text(value("sessionUUID"));
  read.beganAt = sv::date(value("beganAt"));
  read.rssiWhenVisitBegan = sv::number(value("rssiWhenVisitBegan"));
  read.endedAt = sv::date(value("endedAt"));
  read.rssiWhenVisitEnded = sv::number(value("rssiWhenVisitEnded"));
  read.batteryLevel = sv::number(value("batteryLevel"));
  read.latitude = sv::number(value("latitude"));
  read.longitude = sv::number(value("longitude"));
  read.deviceWasClosestAt = sv::date(value("deviceWasClosestAt"));
  read.cDist = sv::number(value("cDist"));
  read.rssiWhenDeviceWasClosest = sv::number(value("rssiWhenDeviceWasClosest"));
  read.enteredCProxAt = sv::date(value("enteredCProxAt"));
  read.rssiWhenCProxEntered = sv::number(value("rssiWhenCProxEntered"));
  read.exitedCProxAt = sv::date(value("exitedCProxAt"));
  read.rssiWhenCProxExited = sv::number(value("rssiWhenCProxExited"));
  read.cProxID = sv::number(value("cProxID"));
  read.lastRangedAt = sv::date(value("lastRangedAt"));
  read.lastPostedAt = sv::date(value("lastPostedAt"));
  read.beganInBackground = sv::boolean(value("beganInBackground"));
  read.endedInBackground = sv::boolean(value("endedInBackground"));
  read.version = sv::number(value("version"));
  // The mode is stored with the visit, so a reloaded visit keeps it.
  read.beaconModeID = sv::integer(value("beaconModeID"));
}

}  // namespace

// A null row gives an empty visit with no row. Otherwise the attributes are read inside the row's
// performBlockAndWait, and only after that are the fields moved in under the visit's own lock.
std::shared_ptr<KSBeaconVisit> KSBeaconVisit::initWithManagedBeaconVisit(std::shared_ptr<KSStoredRow> row) {
  auto visit = std::make_shared<KSBeaconVisit>();
  if (!row) return visit;
  Fields read;
  row->performBlockAndWait([&] {
    const KSStoredRow& r = *row;
    readStored(read, [&r](std::string_view key) { return r.valueForKey(key); });
  });
  read.row = std::move(row);
  std::lock_guard lock(visit->mutex_);
  visit->f_ = std::move(read);
  return visit;
}

// The dictionary supplies the values and the row is only attached; it is not read.
std::shared_ptr<KSBeaconVisit> KSBeaconVisit::initWithStoredValues(std::shared_ptr<KSStoredRow> row,
                                                                  const platform::Dict& values) {
  auto visit = std::make_shared<KSBeaconVisit>();
  Fields read;
  static const Value kAbsent;
  // The lookup returns a reference, so a missing key points at the function-static empty Value,
  // which outlives every call.
  readStored(read, [&values](std::string_view key) -> const Value& {
    auto it = values.find(key);
    return it == values.end() ? kAbsent : it->second;
  });
  read.row = std::move(row);
  std::lock_guard lock(visit->mutex_);
  visit->f_ = std::move(read);
  return visit;
}

// Returns a copy taken under the lock, never a reference into the fields.
template <class M>
M KSBeaconVisit::get(M Fields::*member) const {
  std::lock_guard lock(mutex_);
  return f_.*member;
}

template <class M>
void KSBeaconVisit::put(M Fields::*member, M value) {
  std::lock_guard lock(mutex_);
  f_.*member = std::move(value);
}

// The stored Value is made before the move; the in-memory write then ends and releases its lock
// before the row is written, and safeSetValue fetches the row again through get.
template <class M>
void KSBeaconVisit::putThrough(M Fields::*member, M value, std::string_view key) {
  Value stored = sv::toValue(value);
  put(member, std::move(value));
  safeSetValue(std::move(stored), key);
}

// Without a row, or when the row has no context, the write to storage is skipped and the in-memory
// value stands alone.
void KSBeaconVisit::safeSetValue(Value value, std::string_view key) const {
  std::shared_ptr<KSStoredRow> row = get(&Fields::row);
  if (!row || !row->hasContext()) return;
  row->performBlockAndWait([&] { row->setValueForKey(std::move(value), key); });
}

// The stored key is the field name itself (#name), so a field renamed here also renames its key in
// the row.
#define KS_VISIT_ACCESSORS(Type, name, Setter)                                     \
  Type KSBeaconVisit::name() const { return get(&Fields::name); }                  \
  void KSBeaconVisit::Setter(Type v) { putThrough(&Fields::name, std::move(v), #name); }

KS_VISIT_ACCESSORS(std::optional<std::string>, beaconVisitID, setBeaconVisitID)
KS_VISIT_ACCESSORS(std::optional<std::string>, SDKVersion, setSDKVersion)
KS_VISIT_ACCESSORS(std::optional<std::string>, firmwareUID, setFirmwareUID)
KS_VISIT_ACCESSORS(std::optional<std::string>, proximityUUIDString, setProximityUUIDString)
KS_VISIT_ACCESSORS(std::optional<std::string>, bluetoothAddress, setBluetoothAddress)
KS_VISIT_ACCESSORS(Value, major, setMajor)
KS_VISIT_ACCESSORS(Value, minor, setMinor)
KS_VISIT_ACCESSORS(Value, version, setVersion)
KS_VISIT_ACCESSORS(std::optional<std::string>, serialNumber, setSerialNumber)
KS_VISIT_ACCESSORS(std::optional<std::string>, siteID, setSiteID)
KS_VISIT_ACCESSORS(std::optional<std::string>, deviceUUID, setDeviceUUID)
KS_VISIT_ACCESSORS(std::optional<std::string>, sessionUUID, setSessionUUID)
KS_VISIT_ACCESSORS(std::optional<Date>, beganAt, setBeganAt)
KS_VISIT_ACCESSORS(Value, rssiWhenVisitBegan, setRssiWhenVisitBegan)
KS_VISIT_ACCESSORS(std::optional<Date>, endedAt, setEndedAt)
KS_VISIT_ACCESSORS(Value, rssiWhenVisitEnded, setRssiWhenVisitEnded)
KS_VISIT_ACCESSORS(Value, batteryLevel, setBatteryLevel)
KS_VISIT_ACCESSORS(std::optional<Date>, deviceWasClosestAt, setDeviceWasClosestAt)
KS_VISIT_ACCESSORS(Value, cDist, setCDist)
KS_VISIT_ACCESSORS(Value, rssiWhenDeviceWasClosest, setRssiWhenDeviceWasClosest)
KS_VISIT_ACCESSORS(std::optional<Date>, enteredCProxAt, setEnteredCProxAt)
KS_VISIT_ACCESSORS(Value, rssiWhenCProxEntered, setRssiWhenCProxEntered)
KS_VISIT_ACCESSORS(std::optional<Date>, exitedCProxAt, setExitedCProxAt)
KS_VISIT_ACCESSORS(Value, rssiWhenCProxExited, setRssiWhenCProxExited)
KS_VISIT_ACCESSORS(std::optional<Date>, lastRangedAt, setLastRangedAt)
KS_VISIT_ACCESSORS(std::optional<Date>, lastPostedAt, setLastPostedAt)
KS_VISIT_ACCESSORS(bool, beganInBackground, setBeganInBackground)
KS_VISIT_ACCESSORS(bool, endedInBackground, setEndedInBackground)
KS_VISIT_ACCESSORS(std::int64_t, beaconModeID, setBeaconModeID)

#undef KS_VISIT_ACCESSORS

Value KSBeaconVisit::latitude() const { return get(&Fields::latitude); }
// Latitude and longitude are set here in memory only; setLocation is the path that also writes
// them to the row.
void KSBeaconVisit::setLatitude(Value v) { put(&Fields::latitude, std::move(v)); }
Value KSBeaconVisit::longitude() const { return get(&Fields::longitude); }
void KSBeaconVisit::setLongitude(Value v) { put(&Fields::longitude, std::move(v)); }

// A nullopt location clears both coordinates to an empty Value, in memory and in the row alike.
void KSBeaconVisit::setLocation(const std::optional<platform::location::Location>& location) {
  Value latitude = location ? Value(location->latitude) : Value();
  Value longitude = location ? Value(location->longitude) : Value();
  {
    std::lock_guard lock(mutex_);
    f_.latitude = latitude;
    f_.longitude = longitude;
  }
  safeSetValue(std::move(latitude), "latitude");
  safeSetValue(std::move(longitude), "longitude");
}

// Integers pass as they are, and doubles are truncated toward zero (3.7 gives 3); anything else,
// NaN, or a double beyond about ±9.3e18, gives 0. Only the low 32 bits are kept and are
// sign-extended, so a stored 4294967295 comes back as 18446744073709551615.
std::uint64_t KSBeaconVisit::cProx() const {
  const Value id = get(&Fields::cProxID);
  // Read as a 32-bit integer, as the stored number is.
  std::int64_t wide = 0;
  if (auto i = id.toInt64()) {
    wide = *i;
  } else if (auto d = id.toDouble(); d && *d == *d && *d > -9.3e18 && *d < 9.3e18) {
    wide = static_cast<std::int64_t>(*d);
  }
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(wide)));
}

// The value is narrowed to 32 bits before it is stored, so setCProx(5) reads back as 5, while
// values beyond 32 bits lose their high bits.
void KSBeaconVisit::setCProx(std::uint64_t v) {
  putThrough(&Fields::cProxID, Value(static_cast<std::int32_t>(v)), "cProxID");
}

Value KSBeaconVisit::cProxID() const { return get(&Fields::cProxID); }
// Unlike setCProx, this writes memory only and stores any Value as given.
void KSBeaconVisit::setCProxID(Value v) { put(&Fields::cProxID, std::move(v)); }

// This flag is never read from or written to the row.
bool KSBeaconVisit::isCurrentlyVisiting() const { return get(&Fields::currentlyVisiting); }
void KSBeaconVisit::setCurrentlyVisiting(bool v) { put(&Fields::currentlyVisiting, v); }
std::shared_ptr<KSStoredRow> KSBeaconVisit::managedBeaconVisit() const { return get(&Fields::row); }
void KSBeaconVisit::setManagedBeaconVisit(std::shared_ptr<KSStoredRow> row) { put(&Fields::row, std::move(row)); }

std::optional<KSBeaconVisit::Line> KSBeaconVisit::line() const { return get(&Fields::line); }
void KSBeaconVisit::setLine(std::optional<Line> line) { put(&Fields::line, std::move(line)); }

// The fields are copied under the source's lock; the copy then drops the row and the
// currently-visiting flag, so later writes to it never reach storage.
std::shared_ptr<KSBeaconVisit> KSBeaconVisit::copy() const {
  Fields fields;
  {
    std::lock_guard lock(mutex_);
    fields = f_;
  }
  fields.row = nullptr;
  fields.currentlyVisiting = false;
  auto visit = std::make_shared<KSBeaconVisit>();
  std::lock_guard lock(visit->mutex_);
  visit->f_ = std::move(fields);
  return visit;
}

void KSBeaconVisit::storedVisitsWithPredicate(
    const std::optional<KSStorePredicate>& predicate, const std::optional<std::vector<KSSortDescriptor>>& sortDescriptors,
    std::function<void(const std::vector<std::shared_ptr<KSBeaconVisit>>&)> success, KSLocalStoragePort::FailureHandler failure) {
  // The generic fetch turns each matching row into a visit through toBeaconVisit before handing
  // the list to success.
  stored_records::fetch<KSBeaconVisit>(KSBeaconVisitEntityName, predicate, sortDescriptors, &KSStoredRow::toBeaconVisit,
                                       std::move(success), std::move(failure));
}

void KSBeaconVisit::numberOfVisitsWithPredicate(const std::optional<KSStorePredicate>& predicate,
                                                KSLocalStoragePort::CountHandler success,
                                                KSLocalStoragePort::FailureHandler failure) {
  stored_records::count(KSBeaconVisitEntityName, predicate, std::move(success), std::move(failure));
}

namespace beacon_visit_array {

// Null entries and visits without a site ID are dropped; the comparison is exact and counts letter
// case, and the input order is kept.
std::vector<std::shared_ptr<KSBeaconVisit>> filteredBeaconVisitArrayUsingSiteID(
    const std::vector<std::shared_ptr<KSBeaconVisit>>& visits, std::string_view siteID) {
  std::vector<std::shared_ptr<KSBeaconVisit>> out;
  for (const auto& visit : visits) {
    if (!visit) continue;
    const auto id = visit->siteID();
    if (id && *id == siteID) out.push_back(visit);
  }
  return out;
}

// Keeps visits that were never ranged as well as those ranged before the date, by mt::isBefore, in
// their input order.
std::vector<std::shared_ptr<KSBeaconVisit>> filteredBeaconVisitArrayUsingLastRangedBeforeDate(
    const std::vector<std::shared_ptr<KSBeaconVisit>>& visits, Date date) {
  std::vector<std::shared_ptr<KSBeaconVisit>> out;
  for (const auto& visit : visits) {
    if (!visit) continue;
    const auto ranged = visit->lastRangedAt();
    if (!ranged || mt::isBefore(*ranged, date)) out.push_back(visit);
  }
  return out;
}

}  // namespace beacon_visit_array

}  // namespace velmora::kestrine
