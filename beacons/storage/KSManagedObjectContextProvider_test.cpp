#include "beacons/storage/KSManagedObjectContextProvider.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/Log.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "testing/EnforcedFilePermissions.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using platform::dispatch::VirtualScheduler;
using platform::store::ObjectID;
using platform::store::OpenOutcome;
using platform::store::StoreContext;

// Each column as "name TYPE" in declaration order (cid), so the list shows the model's attribute
// order with id first and link columns last.
std::vector<std::string> columns(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement st(db, "SELECT name, type, \"notnull\" FROM pragma_table_info(?) ORDER BY cid");
  st.bind(1, table);
  while (st.executeStep()) out.push_back(st.getColumn(0).getString() + " " + st.getColumn(1).getString());
  return out;
}

// Each foreign key as "from->table.to ACTION", ordered by the local column, e.g.
// "beacon->KSBeacon.id CASCADE".
std::vector<std::string> foreignKeys(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement st(db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY \"from\"");
  st.bind(1, table);
  while (st.executeStep()) {
    out.push_back(st.getColumn(0).getString() + "->" + st.getColumn(1).getString() + "." +
                  st.getColumn(2).getString() + " " + st.getColumn(3).getString());
  }
  return out;
}

// Columns of indexes made by CREATE INDEX only (origin 'c'), leaving out those SQLite makes for
// UNIQUE or PRIMARY KEY constraints; sorted by column name, not by index.
std::vector<std::string> indexedColumns(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> out;
  SQLite::Statement st(db,
                       "SELECT ii.name FROM pragma_index_list(?1) il, pragma_index_info(il.name) ii "
                       "WHERE il.origin = 'c' ORDER BY ii.name");
  st.bind(1, table);
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

// Every test gets a fresh temp folder and its own virtual scheduler for the store's queue.
class KSStoreModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
  velmora::testing::TempDir dir;
};

TEST_F(KSStoreModelTest, SchemaHasTheNineTablesWithTheirColumnsIndexesAndForeignKeys) {
  // The Documents subfolder is not made by the test; the open still succeeds and reports Created
  // for a new file.
  KSManagedObjectContextProvider provider(dir.path() / "Documents", scheduler);
  auto store = provider.store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->file(), dir.path() / "Documents" / "KestrineSDKModel.sqlite");
  EXPECT_EQ(store->outcome(), OpenOutcome::Created);
  SQLite::Database db(provider.storePath().string(), SQLite::OPEN_READONLY);

  using ::testing::ElementsAre;
  // The types are the model's type names as written to the table, e.g. INT32 for the beacon's
  // major against UINT16 in the region and visit tables.
  EXPECT_THAT(columns(db, "KSBeacon"),
              ElementsAre("id INTEGER", "beaconID TEXT", "bluetoothAddress TEXT", "iBeaconKey TEXT", "major INT32",
                          "minor INT32", "proximityUUIDString TEXT", "teamID TEXT", "siteID TEXT", "siteName TEXT",
                          "name TEXT", "serialNumber TEXT", "syncedAt DATE", "syncStatus INT16", "mapID TEXT",
                          "mapPointX FLOAT", "mapPointY FLOAT", "featureBitmask INT32", "wireframeURLString TEXT",
                          "eddystoneUIDString TEXT", "measuredPowerAt1Meter INT16", "networkAccessOwnershipID INT16",
                          "networkAccessPermittedRoleIDs TEXT", "networkAccessBeginsAt DATE",
                          "networkAccessEndsAt DATE", "beaconRegion INTEGER"));
  EXPECT_THAT(columns(db, "KSBeaconCategory"),
              ElementsAre("id INTEGER", "beaconID TEXT", "categoryID TEXT", "name TEXT", "beacon INTEGER"));
  EXPECT_THAT(columns(db, "KSCustomValue"),
              ElementsAre("id INTEGER", "key TEXT", "value TEXT", "customValueID TEXT", "beacon INTEGER",
                          "category INTEGER", "site INTEGER"));
  EXPECT_THAT(columns(db, "KSBeaconVisit"),
              ElementsAre("id INTEGER", "beaconVisitID TEXT", "SDKVersion TEXT", "firmwareUID TEXT",
                          "proximityUUIDString TEXT", "bluetoothAddress TEXT", "major UINT16", "minor UINT16",
                          "serialNumber TEXT", "siteID TEXT", "deviceUUID TEXT", "sessionUUID TEXT", "beganAt DATE",
                          "rssiWhenVisitBegan INT16", "endedAt DATE", "rssiWhenVisitEnded INT16",
                          "batteryLevel FLOAT", "latitude DECIMAL", "longitude DECIMAL", "deviceWasClosestAt DATE",
                          "cDist FLOAT", "rssiWhenDeviceWasClosest INT16", "enteredCProxAt DATE",
                          "rssiWhenCProxEntered INT16", "exitedCProxAt DATE", "rssiWhenCProxExited INT16",
                          "cProxID INT16", "lastRangedAt DATE", "lastPostedAt DATE", "beganInBackground BOOLEAN",
                          "endedInBackground BOOLEAN", "version INT16", "beaconModeID INT16", "beacon INTEGER"));
  EXPECT_THAT(columns(db, "KSBeaconRegion"),
              ElementsAre("id INTEGER", "beaconRegionID TEXT", "name TEXT", "identifier TEXT",
                          "proximityUUIDString TEXT", "major UINT16", "minor UINT16", "teamID TEXT"));
  EXPECT_THAT(columns(db, "KSBeaconRegionVisit"),
              ElementsAre("id INTEGER", "beganAt DATE", "endedAt DATE", "beaconRegionVisitID TEXT",
                          "appInForeground INT16", "beaconRegion INTEGER"));
  EXPECT_THAT(columns(db, "KSEvent"),
              ElementsAre("id INTEGER", "eventID TEXT", "eventIdentifier TEXT", "eventName TEXT", "sessionUUID TEXT",
                          "customDeviceIdentifier TEXT", "siteID TEXT", "siteName TEXT", "beaconID TEXT",
                          "beaconName TEXT", "categoryID TEXT", "categoryName TEXT", "beganAt DATE", "endedAt DATE",
                          "rssi INT16", "accuracy DOUBLE", "mapID TEXT", "mapX DECIMAL", "mapY DECIMAL",
                          "value1 TEXT", "value2 TEXT", "value3 TEXT", "beganInBackground BOOLEAN",
                          "endedInBackground BOOLEAN", "lastPostedAt DATE"));
  EXPECT_THAT(columns(db, "KSEventSummary"),
              ElementsAre("id INTEGER", "eventIdentifier TEXT", "eventName TEXT", "triggeredCount INT32",
                          "firstTriggeredAt DATE", "lastTriggeredAt DATE"));
  EXPECT_THAT(columns(db, "KSSite"),
              ElementsAre("id INTEGER", "siteID TEXT", "name TEXT", "siteAccessTypeID INT32",
                          "siteAccessTypeName TEXT", "siteAccessTypeDisplayName TEXT", "teamID TEXT", "syncedAt DATE",
                          "syncStatus INT16"));

  // The beacon's region link is SET NULL, from the region's Nullify "beacons" end; every other key
  // takes CASCADE from its owner's to-many.
  EXPECT_THAT(foreignKeys(db, "KSBeacon"), ElementsAre("beaconRegion->KSBeaconRegion.id SET NULL"));
  EXPECT_THAT(foreignKeys(db, "KSBeaconCategory"), ElementsAre("beacon->KSBeacon.id CASCADE"));
  EXPECT_THAT(foreignKeys(db, "KSCustomValue"),
              ElementsAre("beacon->KSBeacon.id CASCADE", "category->KSBeaconCategory.id CASCADE",
                          "site->KSSite.id CASCADE"));
  EXPECT_THAT(foreignKeys(db, "KSBeaconVisit"), ElementsAre("beacon->KSBeacon.id CASCADE"));
  EXPECT_THAT(foreignKeys(db, "KSBeaconRegionVisit"), ElementsAre("beaconRegion->KSBeaconRegion.id CASCADE"));
  // Tables with no to-one end get no foreign-key column.
  for (const char* t : {"KSBeaconRegion", "KSEvent", "KSEventSummary", "KSSite"}) EXPECT_THAT(foreignKeys(db, t), ElementsAre()) << t;

  // Every link column is indexed alongside the attributes marked indexed, e.g. beaconRegion next
  // to the beacon's three lookup columns.
  EXPECT_THAT(indexedColumns(db, "KSBeacon"), ElementsAre("beaconRegion", "bluetoothAddress", "iBeaconKey", "serialNumber"));
  EXPECT_THAT(indexedColumns(db, "KSBeaconCategory"), ElementsAre("beacon", "beaconID"));
  EXPECT_THAT(indexedColumns(db, "KSCustomValue"), ElementsAre("beacon", "category", "site"));
  EXPECT_THAT(indexedColumns(db, "KSBeaconVisit"), ElementsAre("beacon"));
  EXPECT_THAT(indexedColumns(db, "KSBeaconRegionVisit"), ElementsAre("beaconRegion"));
  EXPECT_THAT(indexedColumns(db, "KSEvent"), ElementsAre("eventID", "eventIdentifier"));
  EXPECT_THAT(indexedColumns(db, "KSEventSummary"), ElementsAre("eventIdentifier"));
  EXPECT_THAT(indexedColumns(db, "KSSite"), ElementsAre());
  EXPECT_THAT(indexedColumns(db, "KSBeaconRegion"), ElementsAre());

  // Required attributes are the model's; the rest are optional.
  const auto& model = KSManagedObjectContextProvider::managedObjectModel();
  std::vector<std::string> required;
  for (const auto& e : model.entities()) {
    for (const auto& a : e.attributes) {
      if (!a.optional) required.push_back(e.name + "." + a.name);
    }
  }
  // Order follows createModel's entity order, then each entity's attribute order.
  EXPECT_THAT(required, ElementsAre("KSBeacon.beaconID", "KSBeaconCategory.beaconID", "KSBeaconCategory.categoryID",
                                    "KSCustomValue.key", "KSCustomValue.value", "KSCustomValue.customValueID",
                                    "KSSite.siteID"));
}

// A beacon in a region with a visit, a category with a custom value, a custom value of its
// own; and the region's own visit.
struct Graph {
  // Ids of the rows makeGraph inserts, reached through member pointers by the delete cases.
  ObjectID region, regionVisit, beacon, visit, category, categoryValue, beaconValue;
};

Graph makeGraph(StoreContext& c) {
  Graph g;
  // 65535 is the largest value the UInt16 major and minor columns must hold.
  g.region = *c.insert("KSBeaconRegion", {{"identifier", Value("R")}, {"major", Value(65535)}});
  // A link is set by writing the owner's primary key into the to-one column.
  g.regionVisit = *c.insert("KSBeaconRegionVisit", {{"beaconRegion", Value(g.region.pk)}});
  g.beacon = *c.insert("KSBeacon", {{"beaconID", Value("B")}, {"beaconRegion", Value(g.region.pk)}});
  g.visit = *c.insert("KSBeaconVisit", {{"beacon", Value(g.beacon.pk)}, {"minor", Value(65535)}});
  g.category = *c.insert("KSBeaconCategory",
                         {{"beaconID", Value("B")}, {"categoryID", Value("C")}, {"beacon", Value(g.beacon.pk)}});
  // The two custom values share key, value and customValueID and differ only in their owner link,
  // so customValueID need not be unique across rows.
  const platform::Dict cv{{"key", Value("k")}, {"value", Value("v")}, {"customValueID", Value("1")}};
  platform::Dict forCategory = cv;
  forCategory["category"] = Value(g.category.pk);
  g.categoryValue = *c.insert("KSCustomValue", forCategory);
  platform::Dict forBeacon = cv;
  forBeacon["beacon"] = Value(g.beacon.pk);
  g.beaconValue = *c.insert("KSCustomValue", forBeacon);
  return g;
}

TEST_F(KSStoreModelTest, DeleteRulesCascadeToOwnedRowsAndNullifyTheRest) {
  KSManagedObjectContextProvider provider(dir.path(), scheduler);
  auto store = provider.store();
  ASSERT_TRUE(store);
  // Each case names the row to delete and every Graph row that must be gone after the save.
  struct Case {
    const char* name;
    ObjectID Graph::*deleted;
    std::vector<ObjectID Graph::*> gone;
  } cases[] = {
      {"beacon", &Graph::beacon, {&Graph::beacon, &Graph::visit, &Graph::category, &Graph::categoryValue, &Graph::beaconValue}},
      {"region", &Graph::region, {&Graph::region, &Graph::regionVisit}},
      {"visit", &Graph::visit, {&Graph::visit}},
      {"category", &Graph::category, {&Graph::category, &Graph::categoryValue}},
      {"custom value", &Graph::beaconValue, {&Graph::beaconValue}},
  };
  // Every Graph row; any not in the case's gone list must still exist after the delete.
  const std::vector<ObjectID Graph::*> all{&Graph::region,   &Graph::regionVisit,   &Graph::beacon,     &Graph::visit,
                                           &Graph::category, &Graph::categoryValue, &Graph::beaconValue};
  // Each case builds a new graph in the same store and checks only that graph's ids, so rows left
  // by earlier cases do not count.
  for (const auto& k : cases) {
    store->performAndWait([&](StoreContext& c) {
      Graph g = makeGraph(c);
      ASSERT_TRUE(c.save()) << k.name;
      // Deleting the beacon must also reach categoryValue, two steps away, through the category's
      // own cascade.
      ASSERT_TRUE(c.remove(g.*k.deleted)) << k.name;
      ASSERT_TRUE(c.save()) << k.name;
      for (auto member : all) {
        const bool expectGone = std::find(k.gone.begin(), k.gone.end(), member) != k.gone.end();
        EXPECT_EQ(c.exists(g.*member), !expectGone) << k.name;
      }
      // The region's Nullify end keeps the beacon but clears its link.
      if (k.deleted == &Graph::region) {
        EXPECT_EQ(c.relatedOne(g.beacon, "beaconRegion"), std::nullopt);
      }
      // Deleting a beacon takes it out of its region's beacons list.
      if (k.deleted == &Graph::beacon) {
        EXPECT_TRUE(c.relatedMany(g.region, "beacons").empty());
      }
    });
  }
}

// An older model is first written to the same file name, then the provider opens that file against
// the full model.
TEST_F(KSStoreModelTest, AStoreFromAModelLackingAnAttributeAndAnEntityMigratesWithItsRows) {
  platform::store::Model older = KSManagedObjectContextProvider::createModel();
  auto& entities = older.entities();
  // KSSite goes, together with the custom value's site link below, so the older model still
  // validates.
  entities.erase(std::remove_if(entities.begin(), entities.end(), [](auto& e) { return e.name == "KSSite"; }),
                 entities.end());
  for (auto& e : entities) {
    if (e.name == "KSBeacon") e.attributes.pop_back();  // networkAccessEndsAt
    if (e.name == "KSCustomValue") e.relationships.pop_back();  // site
  }
  // validate returns an empty string for a consistent model.
  ASSERT_EQ(older.validate(), "");
  const auto path = dir.path() / KSSqliteDBFileName;
  {
    // Opened directly, not through the provider; the scope ends before the provider opens the same
    // file.
    auto store = platform::store::ObjectStore::open(older, path, scheduler);
    ASSERT_TRUE(store);
    store->performAndWait([](StoreContext& c) {
      makeGraph(c);
      ASSERT_TRUE(c.save());
    });
  }
  KSManagedObjectContextProvider provider(dir.path(), scheduler);
  auto store = provider.store();
  ASSERT_TRUE(store);
  // Migrated: the file had an older schema and was brought to the current one with its rows kept.
  EXPECT_EQ(store->outcome(), OpenOutcome::Migrated);
  store->performAndWait([](StoreContext& c) {
    auto beacons = c.fetch({.entity = "KSBeacon"});
    ASSERT_TRUE(beacons);
    ASSERT_EQ(beacons->size(), 1u);
    EXPECT_EQ((*beacons)[0]["beaconID"], Value("B"));
    // The attribute added by migration reads as absent on the old row.
    EXPECT_TRUE((*beacons)[0]["networkAccessEndsAt"].isAbsent());
    // Both custom values survive, though their table gained the site column.
    EXPECT_EQ(c.count("KSCustomValue", {}), 2);
    auto site = c.insert("KSSite", {{"siteID", Value("S")}});
    ASSERT_TRUE(site);
    ASSERT_TRUE(c.insert("KSCustomValue", {{"key", Value("k")}, {"value", Value("v")}, {"customValueID", Value("2")},
                                            {"site", Value(site->pk)}}));
    ASSERT_TRUE(c.save());
    // Removed without a further save, the site already takes its value out of the count: three
    // rows before, two after.
    ASSERT_TRUE(c.remove(*site));
    EXPECT_EQ(c.count("KSCustomValue", {}), 2);  // the site's value went with it
  });
}

// A failed open is tried again at the next access, with no wait: the store is had as soon as
// the place can hold it. Each reason is logged once, not at every access.
TEST_F(KSStoreModelTest, AFailedOpenIsTriedAgainAtTheNextAccessAndLoggedOncePerReason) {
  const auto docs = dir.path() / "Documents";
  // A regular file where the folder should be, so every open fails for the same reason.
  std::ofstream(docs) << "not a folder";
  KSManagedObjectContextProvider provider(docs, scheduler);
  {
    platform::LogCapture log;
    platform::Error error;
    // A hundred failed calls with one unchanged reason must produce a single log line.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(provider.store(&error));
    EXPECT_EQ(error.domain, platform::store::storeerror::kDomain);
    EXPECT_FALSE(error.localizedDescription.empty());
    EXPECT_EQ(log.count("local storage is off"), 1u) << "one line for one reason";
  }
  // With the file gone, the next call opens at once: failures leave no back-off or delay.
  std::filesystem::remove(docs);
  auto store = provider.store();
  ASSERT_TRUE(store) << "tried again at once";
  EXPECT_EQ(store->outcome(), OpenOutcome::Created);
  // Once open, the same pointer is returned with no new open.
  EXPECT_EQ(provider.store(), store);  // kept once open
}

TEST_F(KSStoreModelTest, AReadOnlyFolderIsTriedAtEveryAccessAndLeftEmpty) {
  velmora::testing::EnforcedFilePermissions enforced;
  // When the helper cannot make permission checks apply, the test is skipped instead of failing.
  if (!enforced.active()) GTEST_SKIP() << "file permissions cannot be made to bind this thread";
  const auto docs = dir.path() / "Documents";
  std::filesystem::create_directories(docs);
  // Read and search only: the folder can be listed, but nothing can be created in it.
  std::filesystem::permissions(docs, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  KSManagedObjectContextProvider provider(docs, scheduler);
  platform::LogCapture log;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(provider.store());
  EXPECT_EQ(log.count("local storage is off"), 1u);
  // Failed attempts leave no store file or other leftovers in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(docs));
  std::filesystem::permissions(docs, std::filesystem::perms::owner_all);
  // With write permission back, the next call succeeds with no wait after the ten failures.
  EXPECT_TRUE(provider.store()) << "no wait once the folder can be written";
}

}  // namespace
}  // namespace velmora::kestrine
