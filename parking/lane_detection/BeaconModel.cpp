/*
 * Holds one ranged beacon's values as a snapshot shared by pointer, with each field read and
 * written under the object's mutex. Snapshots are made from a ranging record (toModel), from a
 * ready Values set, or from a decoded record. update copies another snapshot's values in and
 * reports whether any compared field changed. encode, decode and the JSON helpers carry the same
 * eight fields through the record codec.
 */
#include "parking/lane_detection/BeaconModel.h"

#include <fmt/format.h>

#include <charconv>

#include "parking/carpark_api/LockedField.h"
#include "parking/lane_detection/BeaconSDKPort.h"
#include "platform/core/Error.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora {

using detail::readLocked;
using detail::writeLocked;

namespace {

// Reads the scheduler's shared clock, so lastUpdated follows whatever clock that scheduler was
// given.
platform::Date now() { return platform::dispatch::Scheduler::shared()->clock()->now(); }

}  // namespace

std::shared_ptr<BeaconModel> BeaconModel::create() { return std::make_shared<BeaconModel>(Token{}, now()); }

std::shared_ptr<BeaconModel> BeaconModel::create(Values values) {
  // values_ is replaced whole before the pointer is handed out, so no other thread can see it yet
  // and no lock is taken.
  auto model = std::make_shared<BeaconModel>(Token{}, values.lastUpdated);
  model->values_ = std::move(values);
  return model;
}

std::shared_ptr<BeaconModel> BeaconModel::toModel(const RangedBeacon& beacon) {
  // Eddystone beacons are keyed by their UID text and others by proximity UUID. A beacon lacking
  // the chosen identifier yields nullptr, which the ranging listener skips.
  const std::optional<std::string>& identifier = beacon.isEddystone ? beacon.eddystoneUID : beacon.proximityUUIDString;
  if (!identifier) return nullptr;
  Values v;
  v.lastUpdated = now();
  // Absent optional fields become empty text, or 0 for rssi.
  v.serialNumber = beacon.serialNumber.value_or("");
  v.name = beacon.name.value_or("");
  v.rssi = beacon.rssi.value_or(0);
  v.proximity = static_cast<std::int64_t>(beacon.proximity);
  v.accuracy = beacon.accuracy;
  // The snapshot carries 1 here, never the beacon's calibration value.
  v.measuredPowerAt1Meter = 1;
  // "identifier:major:minor", written into room made once.
  const auto appendNumber = [](std::string& out, const std::optional<std::int64_t>& n) {
    if (!n) return;
    // Twenty characters hold any int64 in decimal, sign included, so the buffer is large enough
    // for to_chars here. An absent major or minor leaves its slot empty, giving for example
    // "U::7".
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *n).ptr;
    out.append(digits, end);
  };
  v.beaconID.reserve(identifier->size() + 2 + 2 * 20);
  // For example, identifier "U" with major 3 and minor 12 gives "U:3:12".
  v.beaconID.append(*identifier);
  v.beaconID += ':';
  appendNumber(v.beaconID, beacon.major);
  v.beaconID += ':';
  appendNumber(v.beaconID, beacon.minor);
  return create(std::move(v));
}

std::string BeaconModel::beaconID() const { return readLocked(mutex_, values_.beaconID); }
void BeaconModel::setBeaconID(std::string v) { writeLocked(mutex_, values_.beaconID, std::move(v)); }
std::string BeaconModel::serialNumber() const { return readLocked(mutex_, values_.serialNumber); }
void BeaconModel::setSerialNumber(std::string v) { writeLocked(mutex_, values_.serialNumber, std::move(v)); }
std::string BeaconModel::name() const { return readLocked(mutex_, values_.name); }
void BeaconModel::setName(std::string v) { writeLocked(mutex_, values_.name, std::move(v)); }
std::int64_t BeaconModel::rssi() const { return readLocked(mutex_, values_.rssi); }
void BeaconModel::setRssi(std::int64_t v) { writeLocked(mutex_, values_.rssi, v); }
std::int64_t BeaconModel::proximity() const { return readLocked(mutex_, values_.proximity); }
void BeaconModel::setProximity(std::int64_t v) { writeLocked(mutex_, values_.proximity, v); }
double BeaconModel::accuracy() const { return readLocked(mutex_, values_.accuracy); }
void BeaconModel::setAccuracy(double v) { writeLocked(mutex_, values_.accuracy, v); }
std::int64_t BeaconModel::measuredPowerAt1Meter() const { return readLocked(mutex_, values_.measuredPowerAt1Meter); }
void BeaconModel::setMeasuredPowerAt1Meter(std::int64_t v) { writeLocked(mutex_, values_.measuredPowerAt1Meter, v); }
platform::Date BeaconModel::lastUpdated() const { return readLocked(mutex_, values_.lastUpdated); }
void BeaconModel::setLastUpdated(platform::Date v) { writeLocked(mutex_, values_.lastUpdated, v); }

BeaconModel::Values BeaconModel::values() const { return readLocked(mutex_, values_); }

bool BeaconModel::update(const BeaconModel& other) {
  // Here other.mutex_ is this object's own mutex and cannot be locked twice, so it is locked once.
  // A change is reported only for a NaN accuracy, matching the general path, where NaN != NaN also
  // makes same false.
  if (&other == this) {
    std::lock_guard lock(mutex_);
    return !(values_.accuracy == values_.accuracy);  // only a NaN differs from itself
  }
  // Both locks taken together (std::scoped_lock orders them), so two snapshots updated from
  // each other on two threads cannot deadlock; the texts, mostly unchanged, are copied into
  // the storage they already have.
  std::scoped_lock lock(mutex_, other.mutex_);
  Values& v = values_;
  const Values& incoming = other.values_;
  // lastUpdated is not compared. A snapshot differing only in time reports no change, yet still
  // takes the new time in the assignment below.
  const bool same = v.beaconID == incoming.beaconID && v.serialNumber == incoming.serialNumber &&
                    v.name == incoming.name && v.rssi == incoming.rssi && v.proximity == incoming.proximity &&
                    v.measuredPowerAt1Meter == incoming.measuredPowerAt1Meter && v.accuracy == incoming.accuracy;
  v = incoming;
  return !same;
}

void BeaconModel::encode(RecordEncoder& e) const {
  // The values are copied under one lock, so all eight fields written come from the same moment.
  Values v = values();
  e.put("beaconID", v.beaconID);
  e.put("serialNumber", v.serialNumber);
  e.put("name", v.name);
  e.put("rssi", v.rssi);
  e.put("proximity", v.proximity);
  e.put("accuracy", v.accuracy);
  e.put("measuredPowerAt1Meter", v.measuredPowerAt1Meter);
  e.put("lastUpdated", v.lastUpdated);
}

std::shared_ptr<BeaconModel> BeaconModel::decode(RecordDecoder& d) {
  Values v;
  // Each key is read back with the same name and kind that encode wrote it with.
  v.beaconID = d.requiredString("beaconID");
  v.serialNumber = d.requiredString("serialNumber");
  v.name = d.requiredString("name");
  v.rssi = d.requiredInt64("rssi");
  v.proximity = d.requiredInt64("proximity");
  v.accuracy = d.requiredNumber("accuracy");
  v.measuredPowerAt1Meter = d.requiredInt64("measuredPowerAt1Meter");
  v.lastUpdated = d.requiredDate("lastUpdated");
  return create(std::move(v));
}

namespace {

// The codec's record interface over the shared pointer.
struct BeaconModelRecord {
  std::shared_ptr<BeaconModel> model;
  void encode(RecordEncoder& e) const { model->encode(e); }
  static BeaconModelRecord decode(RecordDecoder& d) { return {BeaconModel::decode(d)}; }
};

}  // namespace

std::optional<std::string> encodeBeaconModelJSON(const BeaconModel& model, platform::Error* error) {
  RecordEncoder e;
  model.encode(e);
  // The error is copied out only when the caller gave a place for it; nullopt is returned either
  // way.
  if (e.failed()) {
    if (error) *error = *e.error();
    return std::nullopt;
  }
  const platform::Value value = e.take();
  // The encoded value goes to writeRecordText together with the key order the encoder recorded.
  return writeRecordText(value, e.takeKeyOrder(), error);
}

std::shared_ptr<BeaconModel> decodeBeaconModelJSON(std::string_view text, platform::Error* error) {
  auto record = decodeRecordJSON<BeaconModelRecord>(text, error);
  // A failed decode yields nullptr, with any error reported through the pointer given.
  return record ? record->model : nullptr;
}

}  // namespace velmora
