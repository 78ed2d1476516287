/*
 * Converts beacon records, with their categories and custom values, to and from store rows. Writes
 * go through a Snapshot: snapshotOf copies the record and its parts into plain fields.
 * managedObjectFromBeacon then inserts a new beacon row and its child rows. setValuesWithBeacon
 * instead updates an existing row and matches the children by identifier: matched children are
 * rewritten, new ones are inserted, and unmatched ones are detached from the owner rather than
 * deleted. toBeacon reads the other way, rebuilding a KSBeacon from the row's values and its
 * related rows, and re-parses the Eddystone UID and the comma-joined role IDs. Store failures are
 * logged here, and the insert paths return an empty optional for them.
 */
#include "beacons/storage/KSManagedBeacon.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <span>
#include <vector>

#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSEddystone.h"
#include "beacons/model/KSMapPoint.h"
#include "beacons/model/KSNetworkAccess.h"
#include "beacons/model/KSNetworkAccessOwnership.h"
#include "beacons/model/KSNetworkAccessRole.h"
#include "beacons/model/KSPoint.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "platform/core/Log.h"

#undef major
#undef minor

namespace velmora::kestrine {

using platform::Dict;
using platform::Value;
using platform::store::Field;
using platform::store::ObjectID;
using platform::store::StoreContext;

namespace {

// Log category used by every warning and error in this file.
constexpr std::string_view kLog = "local-storage";

// A field for a write: the text, or null to clear the attribute.
Value orNull(std::optional<std::string>&& v) { return v ? Value(std::move(*v)) : Value(platform::null); }
Value orNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(platform::null); }
Value orNull(const std::optional<platform::Date>& v) { return v ? Value(*v) : Value(platform::null); }
// An absent Value, such as number() returns for a missing entry, becomes an explicit null, so
// writing it clears the column.
Value orNull(Value&& v) { return v.isAbsent() ? Value(platform::null) : std::move(v); }

// Gives nullopt both when the key is missing and when its value is not a string, so a number
// stored under a text key reads back as absent.
std::optional<std::string> text(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const std::string* s = it->second.string()) return *s;
  return std::nullopt;
}
std::optional<platform::Date> date(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? std::nullopt : it->second.toDate();
}
// Returns a default Value for a missing or non-numeric entry; otherwise it returns the stored
// numeric Value unchanged.
Value number(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() || !it->second.isNumber() ? Value() : it->second;
}

// A failed update is only logged; callers carry on with their later writes and cannot tell that it
// failed.
void update(StoreContext& ctx, ObjectID row, std::span<const Field> values) {
  platform::Error error;
  if (!ctx.updateRow(row, values, &error)) {
    platform::Log::error(kLog, "writing a {} row failed: {}", row.entity->name, error.localizedDescription);
  }
}

// Null roles are skipped. For example, roles 3, null and 7 give "3,7", and an empty list gives "".
// toBeacon splits this text back on commas.
std::string joinRoles(const KSNetworkAccess::Roles& roles) {
  std::string out;
  for (const auto& role : roles) {
    if (!role) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(role->networkAccessRoleID());
  }
  return out;
}

}  // namespace

// --- the written fields of categories and custom values ---------------------------------------

namespace {

using CustomValueFields = KSManagedBeacon::Snapshot::CustomValue;
using CategoryFields = KSManagedBeacon::Snapshot::Category;

// The brace order (identifier, key, value) has to follow the member order of
// Snapshot::CustomValue.
CustomValueFields fieldsOf(const KSCustomValue& value) { return {value.customValueID(), value.key(), value.value()}; }

// A missing list stays nullopt, and null entries are dropped from a present one.
std::optional<std::vector<CustomValueFields>> fieldsOf(const std::optional<std::vector<std::shared_ptr<KSCustomValue>>>& values) {
  if (!values) return std::nullopt;
  std::vector<CustomValueFields> out;
  out.reserve(values->size());
  for (const auto& value : *values) {
    if (value) out.push_back(fieldsOf(*value));
  }
  return out;
}

// The category's fields, read under its lock as one consistent set.
CategoryFields fieldsOf(const KSCategory& category) {
  CategoryFields out;
  category.readFields([&](const std::optional<std::string>& categoryID, const std::optional<std::string>& name,
                          const std::optional<KSCategory::CustomValues>& values) {
    out.categoryID = categoryID;
    out.name = name;
    out.customValues = fieldsOf(values);
  });
  return out;
}

// All three parts are required. Both insertCustomValue and reconcileCustomValues skip a value that
// lacks any of them, with a warning.
bool isComplete(const CustomValueFields& value) { return value.key && value.value && value.customValueID; }

// link names the child's relation to its owner ("beacon" or "category" in this file), and the
// owner's pk is written under that name.
std::optional<ObjectID> insertCustomValue(StoreContext& ctx, const CustomValueFields& value, std::string_view link,
                                          ObjectID owner) {
  if (!isComplete(value)) {
    platform::Log::warning(kLog, "a custom value without its key, value or identifier is not stored");
    return std::nullopt;
  }
  platform::Error error;
  const std::array<Field, 4> fields{Field{"key", Value(*value.key)}, Field{"value", Value(*value.value)},
                                    Field{"customValueID", Value(*value.customValueID)},
                                    Field{link, Value(owner.pk)}};
  auto row = ctx.insertRow(KSCustomValueEntityName, fields, &error);
  // On failure the error is logged and the empty optional from insertRow is returned.
  if (!row) platform::Log::error(kLog, "storing a custom value failed: {}", error.localizedDescription);
  return row;
}

// Matches the owner's current children (read through toMany) to the incoming values by
// customValueID. For example, if A and B are stored and A and C arrive, A's key and value are
// updated, C is inserted and B is detached through link. Every stored row with a matching ID is
// updated. An ID that appears twice in the input but is not stored is inserted twice, because
// current is not refreshed after an insert.
void reconcileCustomValues(StoreContext& ctx, ObjectID owner, std::string_view toMany, std::string_view link,
                           const std::optional<std::vector<CustomValueFields>>& values) {
  std::vector<std::pair<ObjectID, std::optional<std::string>>> current;
  // A child whose values cannot be read counts as having no ID, so the pass below detaches it.
  for (ObjectID id : ctx.relatedMany(owner, toMany)) current.emplace_back(id, text(ctx.values(id).value_or(Dict{}), "customValueID"));
  std::set<std::string> kept;
  if (values) {
    for (const auto& value : *values) {
      if (!isComplete(value)) {
        platform::Log::warning(kLog, "a custom value without its key, value or identifier is not stored");
        continue;
      }
      kept.insert(*value.customValueID);
      bool matched = false;
      for (const auto& [id, valueID] : current) {
        if (valueID == value.customValueID) {
          const std::array<Field, 2> fields{Field{"key", Value(*value.key)}, Field{"value", Value(*value.value)}};
          update(ctx, id, fields);
          matched = true;
        }
      }
      if (!matched) insertCustomValue(ctx, value, link, owner);
    }
  }
  for (const auto& [id, valueID] : current) {
    // Detaching clears only the child's link to the owner; the child row itself is not removed.
    if (!valueID || !kept.count(*valueID)) ctx.setRelated(id, link, std::nullopt);
  }
}

// Both identifiers are required. The fixed four-slot array holds the two required fields and then
// the optional name and beacon link, and only the first count slots are passed on. With no name
// but a beacon, count ends at 3 (beaconID, categoryID, beacon).
std::optional<ObjectID> insertCategory(StoreContext& ctx, const CategoryFields& category,
                                       const std::optional<std::string>& beaconID, std::optional<ObjectID> beacon) {
  if (!category.categoryID || !beaconID) {
    platform::Log::warning(kLog, "a category without its identifier or its beacon's is not stored");
    return std::nullopt;
  }
  platform::Error error;
  std::array<Field, 4> values{Field{"beaconID", Value(*beaconID)}, Field{"categoryID", Value(*category.categoryID)}};
  std::size_t count = 2;
  if (category.name) values[count++] = {"name", Value(*category.name)};
  if (beacon) values[count++] = {"beacon", Value(beacon->pk)};
  auto row = ctx.insertRow(KSBeaconCategoryEntityName, std::span(values.data(), count), &error);
  if (!row) {
    platform::Log::error(kLog, "storing a category failed: {}", error.localizedDescription);
    return std::nullopt;
  }
  // Custom values are inserted after the category row exists, because each one links to that row's
  // pk. If one fails, the category row is kept.
  if (category.customValues) {
    for (const auto& value : *category.customValues) insertCustomValue(ctx, value, "category", *row);
  }
  return row;
}

// The name is always written, and an absent name clears it. Unlike reconcileCustomValues, every
// existing custom value row is removed and the current set is inserted again, so their row
// identities change. A missing list leaves the category with none.
void replaceCategory(StoreContext& ctx, ObjectID row, const CategoryFields& category) {
  const Field name{"name", orNull(category.name)};
  update(ctx, row, std::span(&name, 1));
  for (ObjectID old : ctx.relatedMany(row, "customValues")) ctx.remove(old);
  if (category.customValues) {
    for (const auto& value : *category.customValues) insertCustomValue(ctx, value, "category", row);
  }
}

}  // namespace

// --- custom values --------------------------------------------------------------------------

bool KSManagedCustomValue::isComplete(const KSCustomValue& value) {
  // The same completeness rule that insertCustomValue applies to the copied fields.
  return value.key() && value.value() && value.customValueID();
}

std::optional<ObjectID> KSManagedCustomValue::managedObjectFromCustomValue(StoreContext& ctx,
                                                                           const KSCustomValue& value,
                                                                           std::string_view link, ObjectID owner) {
  return insertCustomValue(ctx, fieldsOf(value), link, owner);
}

// Returns nullptr only when the row's values cannot be read. Missing attributes stay nullopt, and
// completeness is not checked on read.
std::shared_ptr<KSCustomValue> KSManagedCustomValue::toCustomValue(StoreContext& ctx, ObjectID row) {
  auto values = ctx.values(row);
  if (!values) return nullptr;
  auto out = std::make_shared<KSCustomValue>();
  out->setKey(text(*values, "key"));
  out->setValue(text(*values, "value"));
  out->setCustomValueID(text(*values, "customValueID"));
  return out;
}

void KSManagedCustomValue::reconcile(StoreContext& ctx, ObjectID owner, std::string_view toMany, std::string_view link,
                                     const std::optional<std::vector<std::shared_ptr<KSCustomValue>>>& values) {
  // The values are first copied into plain fields and then reconciled.
  reconcileCustomValues(ctx, owner, toMany, link, fieldsOf(values));
}

// --- categories -----------------------------------------------------------------------------

std::optional<ObjectID> KSManagedBeaconCategory::managedObjectFromCategory(StoreContext& ctx, const KSCategory& category,
                                                                           const std::optional<std::string>& beaconID,
                                                                           std::optional<ObjectID> beacon) {
  return insertCategory(ctx, fieldsOf(category), beaconID, beacon);
}

void KSManagedBeaconCategory::updateByCategory(StoreContext& ctx, ObjectID row, const KSCategory& category) {
  auto values = ctx.values(row);
  // Writes nothing unless the stored categoryID equals the record's. Two absent IDs compare equal,
  // so such a pair is still replaced.
  if (!values || text(*values, "categoryID") != category.categoryID()) return;
  replaceMatchedCategory(ctx, row, category);
}

void KSManagedBeaconCategory::replaceMatchedCategory(StoreContext& ctx, ObjectID row, const KSCategory& category) {
  // Does no ID check of its own; the caller must already have matched the row to this category.
  replaceCategory(ctx, row, fieldsOf(category));
}

std::shared_ptr<KSCategory> KSManagedBeaconCategory::toCategory(StoreContext& ctx, ObjectID row) {
  auto values = ctx.values(row);
  if (!values) return nullptr;
  auto out = std::make_shared<KSCategory>();
  out->setCategoryID(text(*values, "categoryID"));
  out->setName(text(*values, "name"));
  KSCategory::CustomValues customValues;
  // Custom value rows that cannot be read are left out of the rebuilt list.
  for (ObjectID id : ctx.relatedMany(row, "customValues")) {
    if (auto v = KSManagedCustomValue::toCustomValue(ctx, id)) customValues.push_back(std::move(v));
  }
  out->setCustomValues(std::move(customValues));
  return out;
}

// --- beacons --------------------------------------------------------------------------------

namespace {

// The beacon's attribute values as the row keeps them (its beacon ID only when it has one),
// taken from what was read of it.
std::vector<Field> beaconValues(KSBeacon::StoredValues& beacon) {
  std::vector<Field> values;
  const bool power = beacon.measuredPowerAt1Meter.isNumber() || beacon.beaconLoudness;
  // There are 14 unconditional fields plus the optional groups. For example, a beacon with an ID
  // and a map point but no Eddystone, power or network access reserves 14 + 1 + 3 = 18.
  values.reserve(14 + (beacon.beaconID ? 1 : 0) + (beacon.eddystone ? 1 : 0) + (power ? 1 : 0) +
                 (beacon.mapPoint ? 3 : 0) + (beacon.networkAccess ? 4 : 0));
  const auto add = [&values](std::string_view key, Value value) { values.push_back(Field{key, std::move(value)}); };
  add("iBeaconKey", orNull(std::move(beacon.iBeaconKey)));
  add("proximityUUIDString", orNull(std::move(beacon.proximityUUIDString)));
  add("major", orNull(std::move(beacon.major)));
  add("minor", orNull(std::move(beacon.minor)));
  add("bluetoothAddress", orNull(std::move(beacon.bluetoothAddress)));
  add("teamID", orNull(std::move(beacon.teamID)));
  add("siteID", orNull(std::move(beacon.siteID)));
  add("siteName", orNull(std::move(beacon.siteName)));
  add("name", orNull(std::move(beacon.name)));
  add("serialNumber", orNull(beacon.serialNumber));
  add("syncedAt", orNull(beacon.syncedAt));
  add("syncStatus", Value(beacon.syncStatus));
  // The unsigned bitmask is stored as a 64-bit signed integer; toBeacon narrows it back to 32
  // bits.
  add("featureBitmask", Value(static_cast<std::int64_t>(beacon.featureBitmask)));
  add("wireframeURLString", orNull(std::move(beacon.wireframeURLString)));
  // The row requires its beacon ID: a record without one keeps the stored ID.
  if (beacon.beaconID) add("beaconID", Value(*beacon.beaconID));
  if (const auto& eddystone = beacon.eddystone) {
    add("eddystoneUIDString", orNull(eddystone->UIDString()));
  }
  // A numeric measured power stored on the record takes priority, and the loudness's value is used
  // only when there is none.
  if (beacon.measuredPowerAt1Meter.isNumber()) {
    add("measuredPowerAt1Meter", std::move(beacon.measuredPowerAt1Meter));
  } else if (const auto& loudness = beacon.beaconLoudness) {
    add("measuredPowerAt1Meter", Value(loudness->measuredPowerAt1Meter()));
  }
  if (const auto& mapPoint = beacon.mapPoint) {
    const auto& point = mapPoint->point();
    add("mapID", orNull(mapPoint->mapID()));
    // With a map point but no point, mapID is still written and both coordinates are cleared.
    add("mapPointX", point ? Value(point->x()) : Value(platform::null));
    add("mapPointY", point ? Value(point->y()) : Value(platform::null));
  }
  if (const auto& access = beacon.networkAccess) {
    const auto& ownership = access->ownership();
    add("networkAccessOwnershipID",
        ownership ? Value(ownership->networkAccessOwnershipID()) : Value(platform::null));
    // A missing role list clears the column, while an empty list stores "" and reads back as an
    // empty role list.
    add("networkAccessPermittedRoleIDs",
        access->permittedRoles() ? Value(joinRoles(*access->permittedRoles())) : Value(platform::null));
    add("networkAccessBeginsAt", orNull(access->beginsAt()));
    add("networkAccessEndsAt", orNull(access->endsAt()));
  }
  return values;
}

}  // namespace


KSManagedBeacon::Snapshot KSManagedBeacon::snapshotOf(const KSBeacon& beacon) {
  // One read of the record under its lock; its parts (categories, custom values, the map
  // point and the rest) are read after it, each under its own.
  KSBeacon::StoredValues stored = beacon.storedValues();
  Snapshot out;
  out.beaconID = stored.beaconID;
  out.serialNumber = stored.serialNumber;
  // beaconID and serialNumber are copied first because beaconValues moves strings out of stored.
  // It does not touch the categories, custom values or region read below.
  out.fields = beaconValues(stored);
  if (const auto& categories = stored.categories) {
    out.categories.emplace();
    out.categories->reserve(categories->size());
    for (const auto& c : *categories) {
      if (c) out.categories->push_back(fieldsOf(*c));
    }
  }
  out.customValues = fieldsOf(stored.customValues);
  // Every property of the region, team included (the region's own copy leaves the team out).
  if (const auto& region = stored.beaconRegion) {
    out.beaconRegion = std::static_pointer_cast<KSBeaconRegion>(region->copyModel());
  }
  return out;
}

std::optional<ObjectID> KSManagedBeacon::managedObjectFromBeacon(StoreContext& ctx, const KSBeacon& beacon) {
  return managedObjectFromBeacon(ctx, snapshotOf(beacon));
}

std::optional<ObjectID> KSManagedBeacon::managedObjectFromBeacon(StoreContext& ctx, const Snapshot& beacon) {
  const auto& beaconID = beacon.beaconID;
  // Without a beacon ID no row is created, and the serial number (or "" if that is missing too) is
  // logged instead.
  if (!beaconID) {
    platform::Log::warning(kLog, "beacon {} has no beacon ID and is not stored", beacon.serialNumber.value_or(""));
    return std::nullopt;
  }
  platform::Error error;
  // A new row's columns start empty: the empty fields are left out.
  auto row = ctx.insertNonEmptyRow(KSBeaconEntityName, beacon.fields, &error);
  if (!row) {
    platform::Log::error(kLog, "storing beacon {} failed: {}", *beaconID, error.localizedDescription);
    return std::nullopt;
  }
  // A new row has no categories or custom values to reconcile with.
  if (beacon.categories) {
    // Each category gets the beacon's ID and row. A category that fails to insert is logged and
    // skipped, and the beacon row is kept.
    for (const auto& category : *beacon.categories) insertCategory(ctx, category, beaconID, *row);
  }
  if (beacon.customValues) {
    for (const auto& value : *beacon.customValues) insertCustomValue(ctx, value, "beacon", *row);
  }
  return row;
}

void KSManagedBeacon::setValuesWithBeacon(StoreContext& ctx, ObjectID row, const KSBeacon& beacon) {
  setValuesWithBeacon(ctx, row, snapshotOf(beacon));
}

void KSManagedBeacon::setValuesWithBeacon(StoreContext& ctx, ObjectID row, const Snapshot& beacon) {
  const auto& beaconID = beacon.beaconID;
  // Unlike the insert path, the update writes the null fields as well, so values missing from the
  // record clear their columns. beaconID is left untouched when the record has none.
  update(ctx, row, beacon.fields);

  // Category rows carry the beacon's ID: the record's, or the one the row keeps.
  const auto rowBeaconID = beaconID ? beaconID : text(ctx.values(row).value_or(Dict{}), "beaconID");
  std::vector<std::pair<ObjectID, std::optional<std::string>>> current;
  // Stored categories are paired with their categoryID. A row whose values cannot be read gets no
  // ID and is detached below.
  for (ObjectID id : ctx.relatedMany(row, "categories")) {
    current.emplace_back(id, text(ctx.values(id).value_or(Dict{}), "categoryID"));
  }
  std::set<std::string> kept;
  if (beacon.categories) {
    for (const auto& category : *beacon.categories) {
      const auto& categoryID = category.categoryID;
      if (!categoryID) {
        platform::Log::warning(kLog, "a category without its identifier is not stored");
        continue;
      }
      kept.insert(*categoryID);
      bool matched = false;
      // Every stored row carrying this ID is replaced, not only the first one.
      for (const auto& [id, storedID] : current) {
        if (storedID == categoryID) {
          // Matched on its categoryID just now: no need to read the row again.
          replaceCategory(ctx, id, category);
          matched = true;
        }
      }
      // insertCategory stores nothing (and logs a warning) when neither the record nor the row has
      // a beacon ID.
      if (!matched) insertCategory(ctx, category, rowBeaconID, row);
    }
  }
  for (const auto& [id, storedID] : current) {
    // Unmatched categories lose only their link to the beacon; their rows and their custom values
    // stay in the store.
    if (!storedID || !kept.count(*storedID)) ctx.setRelated(id, "beacon", std::nullopt);
  }

  // Custom values are matched by identifier in the same way as categories, through the beacon's
  // own relation.
  reconcileCustomValues(ctx, row, "customValues", "beacon", beacon.customValues);
}

// Returns nullptr when the row cannot be read, and also when a non-empty Eddystone UID does not
// split into exactly two parts. In that case the whole beacon is dropped, not just its Eddystone
// part.
std::shared_ptr<KSBeacon> KSManagedBeacon::toBeacon(StoreContext& ctx, ObjectID row) {
  auto stored = ctx.values(row);
  if (!stored) return nullptr;
  const Dict& v = *stored;
  auto beacon = std::make_shared<KSBeacon>();
  beacon->setBeaconID(text(v, "beaconID"));
  beacon->setProximityUUIDString(text(v, "proximityUUIDString"));
  beacon->setMajor(number(v, "major"));
  beacon->setMinor(number(v, "minor"));
  beacon->setTeamID(text(v, "teamID"));
  beacon->setSiteID(text(v, "siteID"));
  beacon->setSiteName(text(v, "siteName"));
  beacon->setName(text(v, "name"));
  beacon->setSerialNumber(text(v, "serialNumber"));
  beacon->setBluetoothAddress(text(v, "bluetoothAddress"));
  beacon->setMeasuredPowerAt1Meter(number(v, "measuredPowerAt1Meter"));
  beacon->setWireframeURLString(text(v, "wireframeURLString"));
  // A missing or non-numeric bitmask reads as 0, and the 64-bit value is narrowed to 32 bits.
  beacon->setFeatureBitmask(static_cast<std::uint32_t>(number(v, "featureBitmask").toInt64().value_or(0)));

  // An empty UID string is treated as no Eddystone at all.
  if (auto uid = text(v, "eddystoneUIDString"); uid && !uid->empty()) {
    const auto parts = KSEddystone::namespaceIDAndInstanceIDFromUIDString(*uid);
    if (parts.size() != 2) return nullptr;
    auto eddystone = std::make_shared<KSEddystone>();
    eddystone->setUIDString(*uid);
    eddystone->setNamespaceID(parts[0]);
    eddystone->setInstanceID(parts[1]);
    beacon->setEddystone(std::move(eddystone));
  }
  const auto mapID = text(v, "mapID");
  const auto x = number(v, "mapPointX").toDouble();
  const auto y = number(v, "mapPointY").toDouble();
  // A map point is rebuilt only when mapID and both coordinates are present; a partial set leaves
  // the beacon without one.
  if (mapID && x && y) {
    auto mapPoint = std::make_shared<KSMapPoint>();
    mapPoint->setMapID(mapID);
    mapPoint->setPoint(KSPoint::pointWithXY(*x, *y));
    beacon->setMapPoint(std::move(mapPoint));
  }
  // After the beacon ID, whose setter marks the record synced now.
  beacon->setSyncedAt(date(v, "syncedAt"));
  // The stored syncStatus column is not read back: every rebuilt record is marked restored.
  beacon->setSyncStatus(KSSyncStatusRestored);

  std::vector<std::shared_ptr<KSCategory>> categories;
  // Categories and custom values are rebuilt from the related rows, and unreadable ones are
  // skipped.
  for (ObjectID id : ctx.relatedMany(row, "categories")) {
    if (auto c = KSManagedBeaconCategory::toCategory(ctx, id)) categories.push_back(std::move(c));
  }
  beacon->setCategories(std::move(categories));
  std::vector<std::shared_ptr<KSCustomValue>> customValues;
  for (ObjectID id : ctx.relatedMany(row, "customValues")) {
    if (auto c = KSManagedCustomValue::toCustomValue(ctx, id)) customValues.push_back(std::move(c));
  }
  beacon->setCustomValues(std::move(customValues));

  const auto ownershipID = number(v, "networkAccessOwnershipID").toInt64();
  const auto roleIDs = text(v, "networkAccessPermittedRoleIDs");
  // Network access needs both the ownership ID and the role text. A stored "" still produces
  // access with an empty role list.
  if (ownershipID && roleIDs) {
    auto access = std::make_shared<KSNetworkAccess>();
    auto ownership = std::make_shared<KSNetworkAccessOwnership>();
    ownership->setNetworkAccessOwnershipID(*ownershipID);
    access->setOwnership(std::move(ownership));
    access->setBeginsAt(date(v, "networkAccessBeginsAt"));
    access->setEndsAt(date(v, "networkAccessEndsAt"));
    KSNetworkAccess::Roles roles;
    std::string_view rest = *roleIDs;
    // Each comma-separated part becomes one role. For example, "3,x,7" gives roles 3, 0 and 7, a
    // trailing comma as in "3," gives just role 3, and a leading comma gives a role of 0 first.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string part(rest.substr(0, comma));
      auto role = std::make_shared<KSNetworkAccessRole>();
      std::int64_t id = 0;
      try {
        // Text that does not parse, or is out of range for a 64-bit integer, makes stoll throw.
        // The role then gets ID 0 instead of being skipped.
        id = std::stoll(part);
      } catch (const std::exception&) {
        id = 0;
      }
      role->setNetworkAccessRoleID(id);
      roles.push_back(std::move(role));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    access->setPermittedRoles(std::move(roles));
    beacon->setNetworkAccess(std::move(access));
  }
  return beacon;
}

}  // namespace velmora::kestrine
