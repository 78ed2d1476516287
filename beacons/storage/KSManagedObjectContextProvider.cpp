/*
 * Builds the SDK's store schema and opens the store file on demand. The static define builders
 * each describe one entity's attributes through the short type aliases and helper constructors;
 * createModel gathers the nine entities and only then has createRelationships attach their ends,
 * because that step finds each entity by name in the assembled model. managedObjectModel builds
 * that model once for the process. store() works under the instance's mutex: it hands back a store
 * already open, or opens one against that model; a failure leaves the store empty so the next call
 * tries again, and lastFailure_ keeps the last reason so each new one is logged once.
 */
#include "beacons/storage/KSManagedObjectContextProvider.h"

#include "platform/core/Log.h"

namespace velmora::kestrine {

using platform::store::Attribute;
using platform::store::AttributeType;
using platform::store::DeleteRule;
using platform::store::Entity;
using platform::store::Model;
using platform::store::Relationship;

namespace {

// Log category for every message this file writes.
constexpr std::string_view kLog = "local-storage";

// Aliases that keep the entity lists short; the alias picks the column type, so U16 becomes a
// UINT16 column.
constexpr AttributeType S = AttributeType::String;
constexpr AttributeType I16 = AttributeType::Int16;
// iBeacon major and minor run to 65535: the region and visit tables keep them unsigned.
constexpr AttributeType U16 = AttributeType::UInt16;
constexpr AttributeType I32 = AttributeType::Int32;
constexpr AttributeType F = AttributeType::Float;
constexpr AttributeType D = AttributeType::Date;
constexpr AttributeType DEC = AttributeType::Decimal;
constexpr AttributeType DBL = AttributeType::Double;
constexpr AttributeType B = AttributeType::Boolean;

// Non-optional (third field false); the only helper that can also index a required column, as the
// category's beaconID is.
Attribute required(std::string name, AttributeType type, bool indexed = false) {
  return Attribute{std::move(name), type, false, indexed};
}

// No relationships yet: createRelationships adds them once every entity is in the model.
Entity entity(std::string_view name, std::vector<Attribute> attributes) {
  return Entity{std::string(name), std::move(attributes), {}};
}

// The rule acts on the destination rows when an owner row is deleted: Cascade deletes them,
// Nullify clears their link.
Relationship toMany(std::string name, std::string_view destination, DeleteRule rule, std::string inverse) {
  return Relationship{std::move(name), std::string(destination), true, rule, std::move(inverse)};
}

// Always Nullify; becomes a nullable link column named after the end, e.g. "beacon" on a category
// row.
Relationship toOne(std::string name, std::string_view destination, std::string inverse) {
  return Relationship{std::move(name), std::string(destination), false, DeleteRule::Nullify, std::move(inverse)};
}

// Linear search by exact name; nullptr when none matches.
Entity* find(Model& model, std::string_view name) {
  for (auto& e : model.entities()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Nothing is opened here; the first store() call does that.
KSManagedObjectContextProvider::KSManagedObjectContextProvider(
    std::filesystem::path documentsDirectory, std::shared_ptr<platform::dispatch::Scheduler> scheduler)
    : documents_(std::move(documentsDirectory)), scheduler_(std::move(scheduler)) {}

Attribute KSManagedObjectContextProvider::defaultAttributeWithName(std::string name, AttributeType type) {
  return Attribute{std::move(name), type, true, false};
}

Attribute KSManagedObjectContextProvider::defaultIndexedAttributeWithName(std::string name, AttributeType type) {
  return Attribute{std::move(name), type, true, true};
}

// Only beaconID is required; three lookup columns are indexed. The order here is the table's
// column order, between id and the beaconRegion link; major and minor are Int32, unlike the region
// and visit tables.
Entity KSManagedObjectContextProvider::defineBeaconEntity() {
  const auto a = defaultAttributeWithName;
  const auto ix = defaultIndexedAttributeWithName;
  return entity(KSBeaconEntityName,
                {required("beaconID", S), ix("bluetoothAddress", S), ix("iBeaconKey", S), a("major", I32),
                 a("minor", I32), a("proximityUUIDString", S), a("teamID", S), a("siteID", S), a("siteName", S),
                 a("name", S), ix("serialNumber", S), a("syncedAt", D), a("syncStatus", I16), a("mapID", S),
                 a("mapPointX", F), a("mapPointY", F), a("featureBitmask", I32), a("wireframeURLString", S),
                 a("eddystoneUIDString", S), a("measuredPowerAt1Meter", I16), a("networkAccessOwnershipID", I16),
                 a("networkAccessPermittedRoleIDs", S), a("networkAccessBeginsAt", D), a("networkAccessEndsAt", D)});
}

// beaconID is required and indexed, so a beacon's categories can be found by ID as well as through
// the link.
Entity KSManagedObjectContextProvider::defineBeaconCategoryEntity() {
  return entity(KSBeaconCategoryEntityName,
                {required("beaconID", S, true), required("categoryID", S), defaultAttributeWithName("name", S)});
}

// All three fields required; the owner is set only through the beacon, category or site link
// columns.
Entity KSManagedObjectContextProvider::defineCustomValueEntity() {
  return entity(KSCustomValueEntityName, {required("key", S), required("value", S), required("customValueID", S)});
}

// All optional and unindexed; the table's only index is on its beacon link.
Entity KSManagedObjectContextProvider::defineBeaconVisitEntity() {
  const auto a = defaultAttributeWithName;
  return entity(KSBeaconVisitEntityName,
                {a("beaconVisitID", S),       a("SDKVersion", S),
                 a("firmwareUID", S),         a("proximityUUIDString", S),
                 a("bluetoothAddress", S),    a("major", U16),
                 a("minor", U16),             a("serialNumber", S),
                 a("siteID", S),              a("deviceUUID", S),
                 a("sessionUUID", S),         a("beganAt", D),
                 a("rssiWhenVisitBegan", I16), a("endedAt", D),
                 a("rssiWhenVisitEnded", I16), a("batteryLevel", F),
                 a("latitude", DEC),          a("longitude", DEC),
                 a("deviceWasClosestAt", D),  a("cDist", F),
                 a("rssiWhenDeviceWasClosest", I16), a("enteredCProxAt", D),
                 a("rssiWhenCProxEntered", I16), a("exitedCProxAt", D),
                 a("rssiWhenCProxExited", I16), a("cProxID", I16),
                 a("lastRangedAt", D),        a("lastPostedAt", D),
                 a("beganInBackground", B),   a("endedInBackground", B),
                 a("version", I16),           a("beaconModeID", I16)});
}

// All optional, no index; beacons and region visits reach its rows through their beaconRegion
// links.
Entity KSManagedObjectContextProvider::defineBeaconRegionEntity() {
  const auto a = defaultAttributeWithName;
  return entity(KSBeaconRegionEntityName, {a("beaconRegionID", S), a("name", S), a("identifier", S),
                                           a("proximityUUIDString", S), a("major", U16), a("minor", U16),
                                           a("teamID", S)});
}

Entity KSManagedObjectContextProvider::defineRegionVisitEntity() {
  const auto a = defaultAttributeWithName;
  return entity(KSBeaconRegionVisitEntityName,
                {a("beganAt", D), a("endedAt", D), a("beaconRegionVisitID", S), a("appInForeground", I16)});
}

// Only eventID and eventIdentifier are indexed, and the table gets no relationships.
Entity KSManagedObjectContextProvider::defineEventEntity() {
  const auto a = defaultAttributeWithName;
  const auto ix = defaultIndexedAttributeWithName;
  return entity(KSEventEntityName,
                {ix("eventID", S), ix("eventIdentifier", S), a("eventName", S), a("sessionUUID", S),
                 a("customDeviceIdentifier", S), a("siteID", S), a("siteName", S), a("beaconID", S),
                 a("beaconName", S), a("categoryID", S), a("categoryName", S), a("beganAt", D), a("endedAt", D),
                 a("rssi", I16), a("accuracy", DBL), a("mapID", S), a("mapX", DEC), a("mapY", DEC), a("value1", S),
                 a("value2", S), a("value3", S), a("beganInBackground", B), a("endedInBackground", B),
                 a("lastPostedAt", D)});
}

Entity KSManagedObjectContextProvider::defineEventSummaryEntity() {
  const auto a = defaultAttributeWithName;
  return entity(KSEventSummaryEntityName, {defaultIndexedAttributeWithName("eventIdentifier", S), a("eventName", S),
                                           a("triggeredCount", I32), a("firstTriggeredAt", D),
                                           a("lastTriggeredAt", D)});
}

// siteID is the only required field; the site's custom values, added later, are deleted with it.
Entity KSManagedObjectContextProvider::defineSiteEntity() {
  const auto a = defaultAttributeWithName;
  return entity(KSSiteEntityName, {required("siteID", S), a("name", S), a("siteAccessTypeID", I32),
                                   a("siteAccessTypeName", S), a("siteAccessTypeDisplayName", S), a("teamID", S),
                                   a("syncedAt", D), a("syncStatus", I16)});
}

void KSManagedObjectContextProvider::createRelationships(Model& model) {
  // Each entity's ends in the order its rows list them; a to-one end is a foreign-key column
  // whose delete action comes from its to-many inverse.
  const auto add = [&](std::string_view name, std::vector<Relationship> ends) {
    // A name with no entity gets none of its ends, and nothing is reported.
    if (Entity* e = find(model, name)) {
      for (auto& r : ends) e->relationships.push_back(std::move(r));
    }
  };
  // Deleting a region deletes its region visits but only clears its beacons' link.
  add(KSBeaconRegionEntityName,
      {toMany("beaconRegionVisits", KSBeaconRegionVisitEntityName, DeleteRule::Cascade, "beaconRegion"),
       toMany("beacons", KSBeaconEntityName, DeleteRule::Nullify, "beaconRegion")});
  add(KSBeaconRegionVisitEntityName, {toOne("beaconRegion", KSBeaconRegionEntityName, "beaconRegionVisits")});
  add(KSBeaconVisitEntityName, {toOne("beacon", KSBeaconEntityName, "beaconVisits")});
  // Deleting a beacon deletes its visits, categories and custom values.
  add(KSBeaconEntityName, {toMany("beaconVisits", KSBeaconVisitEntityName, DeleteRule::Cascade, "beacon"),
                           toMany("categories", KSBeaconCategoryEntityName, DeleteRule::Cascade, "beacon"),
                           toMany("customValues", KSCustomValueEntityName, DeleteRule::Cascade, "beacon"),
                           toOne("beaconRegion", KSBeaconRegionEntityName, "beacons")});
  add(KSBeaconCategoryEntityName, {toOne("beacon", KSBeaconEntityName, "categories"),
                                   toMany("customValues", KSCustomValueEntityName, DeleteRule::Cascade, "category")});
  add(KSSiteEntityName, {toMany("customValues", KSCustomValueEntityName, DeleteRule::Cascade, "site")});
  // Three link columns let one table serve beacons, categories and sites; each owner's to-many
  // cascades, so deleting the owner a row is linked to deletes the row.
  add(KSCustomValueEntityName, {toOne("beacon", KSBeaconEntityName, "customValues"),
                                toOne("category", KSBeaconCategoryEntityName, "customValues"),
                                toOne("site", KSSiteEntityName, "customValues")});
}

Model KSManagedObjectContextProvider::createModel() {
  // Entities first: createRelationships finds each by name and would skip one not yet added.
  Model model({defineBeaconEntity(), defineBeaconCategoryEntity(), defineCustomValueEntity(),
               defineBeaconVisitEntity(), defineBeaconRegionEntity(), defineRegionVisitEntity(), defineEventEntity(),
               defineEventSummaryEntity(), defineSiteEntity()});
  createRelationships(model);
  return model;
}

const Model& KSManagedObjectContextProvider::managedObjectModel() {
  // Never destroyed, so the reference stays valid through exit; the static initialiser runs once
  // even if first calls race.
  static const Model& model = *new Model(createModel());
  return model;
}

std::shared_ptr<platform::store::ObjectStore> KSManagedObjectContextProvider::store(platform::Error* error) {
  // Held through the open too, so concurrent callers wait for one attempt rather than opening the
  // file twice.
  std::lock_guard lock(mutex_);
  if (store_) return store_;
  // Without a scheduler from the constructor, the process-wide shared one is used.
  auto scheduler = scheduler_ ? scheduler_ : platform::dispatch::Scheduler::shared();
  platform::Error failure;
  if (documents_.empty()) {
    // No documents folder (a user with no home): never a store in the working folder.
    failure = platform::Error(std::string(platform::store::storeerror::kDomain), platform::store::storeerror::kOpen,
                              "there is no documents folder to keep the store in");
  } else {
    // On failure it returns null and fills failure; store_ stays empty, so the early return above
    // lets the next call try again.
    store_ = platform::store::ObjectStore::open(managedObjectModel(), storePath(), scheduler, &failure,
                                                "com.kestrine.localStorage");
  }
  if (store_) {
    // A non-empty lastFailure_ means an earlier failure was logged, so the recovery is logged as
    // well.
    if (!lastFailure_.empty()) platform::Log::info(kLog, "the store at {} opened after all", storePath().string());
    lastFailure_.clear();
    return store_;
  }
  // Tried again at the next call; logged once for each new reason.
  if (failure.localizedDescription != lastFailure_) {
    // Compared with the last reason only: reasons A, A, B, A log three lines.
    lastFailure_ = failure.localizedDescription;
    platform::Log::error(kLog, "local storage is off: cannot open the store at {}: {}; it is tried again at the "
                         "next access", storePath().string(), lastFailure_);
  }
  // Filled only when asked for; the nullptr return alone says the store is off.
  if (error != nullptr) *error = std::move(failure);
  return nullptr;
}

}  // namespace velmora::kestrine
