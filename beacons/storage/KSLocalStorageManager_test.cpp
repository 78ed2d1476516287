#include "beacons/storage/KSLocalStorageManager.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconPendingRecords.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSBeaconRegionVisit.h"
#include "beacons/model/KSBeaconVisit.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSEvent.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSSiteAccessType.h"
#include "beacons/storage/KSEventSummary.h"
#include "testing/StorageTestSupport.h"
#include "platform/app/Application.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "platform/core/Log.h"
#include "testing/FileSizeLimit.h"
#include "testing/SimWorld.h"

#undef major
#undef minor

namespace velmora::kestrine {
namespace {

using platform::Date;
using platform::Dict;
using platform::Value;
using platform::store::Predicate;
using testing::StorageFixture;

const Date T0 = Date::fromUnixMicros(1'750'000'000'000'000);
Date at(double seconds) { return T0.addingTimeInterval(seconds); }

std::shared_ptr<KSCustomValue> customValue(const char* id, const char* key, const char* value) {
  auto v = std::make_shared<KSCustomValue>();
  v->setCustomValueID(id);
  v->setKey(key);
  v->setValue(value);
  return v;
}

std::shared_ptr<KSCategory> category(const char* id, const char* name,
                                     std::vector<std::shared_ptr<KSCustomValue>> values = {}) {
  auto c = std::make_shared<KSCategory>();
  if (id) c->setCategoryID(id);
  c->setName(name);
  c->setCustomValues(std::move(values));
  return c;
}

std::shared_ptr<KSBeacon> beacon(const char* serial, const char* beaconID = "B-1") {
  auto b = std::make_shared<KSBeacon>();
  if (serial) b->setSerialNumber(serial);
  if (beaconID) b->setBeaconID(beaconID);
  b->setProximityUUIDString("F7826DA6-4FA2-4E98-8024-BC5B71E0893E");
  b->setMajor(Value(1));
  b->setMinor(Value(2));
  return b;
}

std::shared_ptr<KSEvent> event(const char* id) {
  auto e = std::make_shared<KSEvent>();
  if (id) e->setEventID(id);
  return e;
}

class KSLocalStorageManagerTest : public ::testing::Test {
 protected:
  StorageFixture s;
  KSLocalStorageManager& m = s.manager();
};

// --- storage off ----------------------------------------------------------------------------

TEST_F(KSLocalStorageManagerTest, StorageOffDoesNothingAndAnswersAtOnce) {
  s.setEnabled(false);
  EXPECT_FALSE(m.mainContext());
  m.storeBeacon(beacon("S1"));
  m.storeEvent(event("e1"));
  m.saveContext();
  std::optional<std::size_t> fetched;
  std::optional<std::uint64_t> counted;
  m.fetchRecordsForEntitiesNamed("KSBeacon", std::nullopt, std::nullopt, [&](auto rows) { fetched = rows.size(); }, {});
  m.countRecordsForEntitiesNamed("KSBeacon", std::nullopt, [&](std::uint64_t n) { counted = n; }, {});
  EXPECT_EQ(fetched, 0u) << "fetch answers before it returns";
  EXPECT_EQ(counted, 0u) << "count answers before it returns";
  EXPECT_FALSE(m.fetchBeaconForSerialNumber("S1"));
  EXPECT_FALSE(m.managedBeaconVisitForSerialNumber("S1"));

  // Switched on again, the same store is there and nothing was written while off.
  s.setEnabled(true);
  s.drain();
  EXPECT_EQ(s.count("KSBeacon"), 0);
  EXPECT_EQ(s.count("KSEvent"), 0);
  counted.reset();
  m.countRecordsForEntitiesNamed("KSBeacon", std::nullopt, [&](std::uint64_t n) { counted = n; }, {});
  EXPECT_FALSE(counted) << "with storage on the count comes later, on the main queue";
  s.drain();
  EXPECT_EQ(counted, 0u);
}

// --- upserts ------------------------------------------------------------------------------

TEST_F(KSLocalStorageManagerTest, BeaconUpsertsBySerialNumberAndLinksRegions) {
  m.storeBeacon(beacon(nullptr));
  s.drain();
  EXPECT_EQ(s.count("KSBeacon"), 0) << "no serial number, no row";

  auto region = std::make_shared<KSBeaconRegion>();
  region->setIdentifier("R1");
  region->setMajor(65535);
  auto first = beacon("S1", "B1");
  first->setBeaconRegion(region);
  auto second = beacon("S2", "B2");
  second->setBeaconRegion(region);
  m.storeBeacon(first);
  m.storeBeacon(second);
  first->setName("renamed");
  m.storeBeacon(first);
  s.drain();

  ASSERT_EQ(s.count("KSBeacon"), 2) << "the same beacon twice leaves one row";
  ASSERT_EQ(s.count("KSBeaconRegion"), 1) << "both beacons share the region's one row";
  const auto rows = s.rows("KSBeacon");
  EXPECT_EQ(rows[0]["name"], Value("renamed"));
  EXPECT_EQ(rows[0]["beaconRegion"], rows[1]["beaconRegion"]);
  EXPECT_EQ(s.rows("KSBeaconRegion")[0]["major"], Value(65535));

  // An existing region row is never changed by storing the region again.
  auto changed = std::make_shared<KSBeaconRegion>();
  changed->setIdentifier("R1");
  changed->setName("other");
  m.storeBeaconRegion(changed);
  s.drain();
  ASSERT_EQ(s.count("KSBeaconRegion"), 1);
  EXPECT_TRUE(s.rows("KSBeaconRegion")[0]["name"].isAbsent());
}

TEST_F(KSLocalStorageManagerTest, ABeaconStoredBeforeARestartIsUpdatedNotStoredAgain) {
  m.storeBeacon(beacon("S1", "B1"));
  m.storeBeacon(beacon("S2", "B2"));
  s.save();
  s.reopen();
  KSLocalStorageManager& reopened = s.manager();
  auto renamed = beacon("S1", "B1");
  renamed->setName("renamed");
  reopened.storeBeacon(renamed);
  reopened.storeBeacon(beacon("S3", "B3"));
  reopened.storeBeacon(beacon("S3", "B3"));
  s.save();
  ASSERT_EQ(s.count("KSBeacon"), 3);
  EXPECT_EQ(s.rows("KSBeacon")[0]["name"], Value("renamed"));
}

TEST_F(KSLocalStorageManagerTest, ACallersObjectCarriedInARecordIsReleasedOnceItsWriteHasRun) {
  // A record's number fields take any value, an object of the caller's too. The data read
  // from a record for its write is otherwise kept for later calls to release; an object of
  // the caller's must not die inside one of the caller's later calls, on the caller's thread.
  struct HostObject : platform::Object {};
  std::vector<std::weak_ptr<platform::Object>> watches;
  auto object = [&] {
    auto o = std::make_shared<HostObject>();
    watches.push_back(o);
    return Value(std::shared_ptr<platform::Object>(std::move(o)));
  };
  auto e = event("E-1");
  e->setRssi(object());
  m.storeEvent(e);
  auto b = beacon("S1");
  b->setMajor(Value(platform::Array{Value(1), object()}));
  m.storeBeacon(b);
  e.reset();
  b.reset();
  s.drain();
  for (const auto& w : watches) EXPECT_TRUE(w.expired());
}

TEST_F(KSLocalStorageManagerTest, EventsInsertEveryTimeAndOnlyTheFirstIsMarkedPosted) {
  m.storeEvent(event(nullptr));
  m.storeEvent(event("e1"));
  m.storeEvent(event("e1"));
  m.updateEvent("e1", at(5));
  m.updateEvent("missing", at(5));
  s.drain();
  const auto rows = s.rows("KSEvent");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["lastPostedAt"], Value(at(5))) << "the oldest insert is the first row";
  EXPECT_TRUE(rows[1]["lastPostedAt"].isAbsent());
}

// The host changes its records after handing them over, before the store's queue writes
// them: what is stored is the record as it was at the call.
TEST_F(KSLocalStorageManagerTest, StoreTakesTheRecordAsItWasAtTheCall) {
  auto b = beacon("S1", "B1");
  b->setName("at the call");
  const auto pair = customValue("v1", "level", "at the call");
  b->setCategories(std::vector<std::shared_ptr<KSCategory>>{category("c1", "Entry", {pair})});
  const auto own = customValue("v2", "gate", "at the call");
  b->setCustomValues(std::vector{own});
  auto e = event("e1");
  e->setEventName("at the call");
  m.storeBeacon(b);
  m.storeEvent(e);
  b->setName("later");
  b->setMinor(Value(9));
  b->categories()->front()->setName("later");
  pair->setValue("later");
  own->setKey(std::nullopt);
  e->setEventName("later");
  s.drain();

  const auto beacons = s.rows("KSBeacon");
  ASSERT_EQ(beacons.size(), 1u);
  EXPECT_EQ(beacons[0]["name"], Value("at the call"));
  EXPECT_EQ(beacons[0]["minor"], Value(2));
  EXPECT_EQ(beacons[0]["iBeaconKey"], Value("F7826DA6-4FA2-4E98-8024-BC5B71E0893E:1:2"));
  const auto categories = s.rows("KSBeaconCategory");
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0]["name"], Value("Entry"));
  const auto values = s.rows("KSCustomValue");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], Value("at the call"));
  EXPECT_EQ(values[1]["key"], Value("gate"));
  const auto events = s.rows("KSEvent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventName"], Value("at the call"));
}

// A site too is stored as it was at the call, its custom values with it.
TEST_F(KSLocalStorageManagerTest, StoreTakesTheSiteAsItWasAtTheCall) {
  auto site = std::make_shared<KSSite>();
  site->setSiteID("site-1");
  site->setName("at the call");
  const auto value = customValue("v1", "level", "at the call");
  site->setCustomValues(std::vector{value});
  m.storeSite(site);
  site->setName("later");
  site->setSiteID("site-2");
  value->setValue("later");
  s.drain();

  const auto sites = s.rows("KSSite");
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0]["siteID"], Value("site-1"));
  EXPECT_EQ(sites[0]["name"], Value("at the call"));
  const auto values = s.rows("KSCustomValue");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["value"], Value("at the call"));
}

// A region's row keeps its team; the region is stored as it was at the call.
TEST_F(KSLocalStorageManagerTest, ARegionRowKeepsItsTeam) {
  auto region = std::make_shared<KSBeaconRegion>();
  region->setIdentifier("R1");
  region->setTeamID("T9");
  region->setName("at the call");
  m.storeBeaconRegion(region);
  region->setName("later");
  region->setTeamID("T10");
  s.drain();
  const auto rows = s.rows("KSBeaconRegion");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["teamID"], Value("T9"));
  EXPECT_EQ(rows[0]["name"], Value("at the call"));
}

TEST_F(KSLocalStorageManagerTest, EventSummariesUpsertByIdentifier) {
  auto summary = std::make_shared<KSEventSummary>();
  summary->setEventIdentifier("enter");
  summary->setEventName("Enter");
  summary->setTriggeredCount(1);
  summary->setFirstTriggeredAt(at(1));
  m.storeEventSummary(summary);
  summary->setTriggeredCount(5'000'000'000);
  summary->setLastTriggeredAt(at(9));
  m.storeEventSummary(summary);
  auto nameless = std::make_shared<KSEventSummary>();
  m.storeEventSummary(nameless);
  s.drain();
  EXPECT_EQ(s.count("KSEventSummary"), 1) << "a summary without an identifier makes no row";
  auto stored = m.eventSummaryForIdentifier("enter");
  ASSERT_TRUE(stored);
  summary->setTriggeredCount(5'000'000'000);
  EXPECT_EQ(*stored, *summary);
  EXPECT_FALSE(m.eventSummaryForIdentifier("other"));
}

// --- lookups and the sync-status filter ------------------------------------------------------

TEST_F(KSLocalStorageManagerTest, UnauthorisedRowsAreHiddenFromLookupsButUpdatedByStoreBeacon) {
  struct Case {
    const char* serial;
    Value status;
    bool found;
  };
  const std::vector<Case> cases = {{"S0", Value(0), true}, {"S1", Value(1), false}, {"S2", Value(2), true},
                                   {"S3", Value(3), true}, {"SN", Value(), true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string i = std::to_string(n++);
    s.insert("KSBeacon", {{"beaconID", Value("B" + i)}, {"serialNumber", Value(c.serial)},
                          {"iBeaconKey", Value("K" + i)}, {"bluetoothAddress", Value("A" + i)},
                          {"eddystoneUIDString", Value("EDD1EBEAC04E5DEFA017" + std::string("0000000000") + "0" + i)},
                          {"syncStatus", c.status}});
  }
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const std::string i = std::to_string(n++);
    EXPECT_EQ(m.fetchBeaconForSerialNumber(c.serial) != nullptr, c.found);
    EXPECT_EQ(m.fetchBeaconForIBeaconKey("K" + i) != nullptr, c.found);
    EXPECT_EQ(m.fetchBeaconForBluetoothAddress("A" + i) != nullptr, c.found);
    EXPECT_EQ(m.fetchBeaconForEddystoneUIDString("EDD1EBEAC04E5DEFA0170000000000" + std::string("0") + i) != nullptr,
              c.found);
  }
  // storeBeacon matches the hidden row and updates it instead of adding another.
  auto update = beacon("S1", "B1");
  update->setName("seen again");
  update->setSyncStatus(1);
  m.storeBeacon(update);
  s.drain();
  EXPECT_EQ(s.count("KSBeacon", Predicate::eq("serialNumber", "S1")), 1);
  EXPECT_EQ(s.rows("KSBeacon", Predicate::eq("serialNumber", "S1"))[0]["name"], Value("seen again"));
}

TEST_F(KSLocalStorageManagerTest, FirstRowIsTheOldestInsertAndABadEddystoneUIDReadsAsNothing) {
  s.insert("KSBeacon", {{"beaconID", Value("old")}, {"iBeaconKey", Value("K")}});
  s.insert("KSBeacon", {{"beaconID", Value("new")}, {"iBeaconKey", Value("K")}});
  auto found = m.fetchBeaconForIBeaconKey("K");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->beaconID(), "old");

  s.insert("KSBeacon", {{"beaconID", Value("bad")}, {"serialNumber", Value("BAD")}, {"eddystoneUIDString", Value("xyz")}});
  EXPECT_FALSE(m.fetchBeaconForSerialNumber("BAD"));
}

TEST_F(KSLocalStorageManagerTest, SitesUpsertAndLookUp) {
  auto site = std::make_shared<KSSite>();
  site->setSiteID("site-1");
  site->setName("Garage");
  m.storeSite(site);
  auto empty = std::make_shared<KSSite>();
  empty->setSiteID("");
  m.storeSite(empty);
  site->setName("Garage North");
  m.storeSite(site);
  s.drain();
  EXPECT_EQ(s.count("KSSite"), 1);
  auto stored = m.fetchSiteForSiteID("site-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "Garage North");
  EXPECT_FALSE(m.fetchSiteForSiteID("site-2"));
}

// A site row keeps the whole record across a restart: access type, team, sync date and its
// custom values; a later record without an access type leaves the stored one, and a custom
// value it no longer has is unlinked from the site but stays in the store.
TEST_F(KSLocalStorageManagerTest, SiteRowsKeepTheWholeRecordAcrossAReopen) {
  const Date synced = Date::fromUnixMicros(1'700'000'000'123'456);
  const auto customValue = [](std::string id, std::string key, std::string value) {
    auto v = std::make_shared<KSCustomValue>();
    v->setCustomValueID(std::move(id));
    v->setKey(std::move(key));
    v->setValue(std::move(value));
    return v;
  };
  auto site = std::make_shared<KSSite>();
  site->setSiteID("site-1");
  site->setName("Garage");
  site->setTeamID("team-9");
  auto access = std::make_shared<KSSiteAccessType>();
  access->setSiteAccessTypeID(2);
  access->setName("private");
  access->setDisplayName("Private");
  site->setSiteAccessType(access);
  site->setSyncedAt(synced);
  site->setSyncStatus(KSSyncStatusSynced);
  site->setCustomValues(KSSite::CustomValues{customValue("cv1", "floor", "2"), customValue("cv2", "zone", "A")});
  m.storeSite(site);
  s.save();
  s.reopen();
  KSLocalStorageManager& reopened = s.manager();

  auto stored = reopened.fetchSiteForSiteID("site-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "Garage");
  EXPECT_EQ(stored->teamID(), "team-9");
  EXPECT_EQ(stored->syncedAt(), synced);
  EXPECT_EQ(stored->syncStatus(), KSSyncStatusRestored);
  ASSERT_TRUE(stored->siteAccessType());
  EXPECT_EQ(stored->siteAccessType()->siteAccessTypeID(), 2);
  EXPECT_EQ(stored->siteAccessType()->name(), "private");
  EXPECT_EQ(stored->siteAccessType()->displayName(), "Private");
  EXPECT_EQ(stored->customValueForKey(), (KSSite::CustomValueMap{{"floor", "2"}, {"zone", "A"}}));

  auto update = std::make_shared<KSSite>();
  update->setSiteID("site-1");
  update->setName("Garage North");
  update->setCustomValues(KSSite::CustomValues{customValue("cv1", "floor", "3")});
  reopened.storeSite(update);
  s.save();
  stored = reopened.fetchSiteForSiteID("site-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name(), "Garage North");
  EXPECT_EQ(stored->teamID(), std::nullopt);
  ASSERT_TRUE(stored->siteAccessType());
  EXPECT_EQ(stored->siteAccessType()->siteAccessTypeID(), 2);
  EXPECT_EQ(stored->customValueForKey(), (KSSite::CustomValueMap{{"floor", "3"}}));
  EXPECT_EQ(s.count("KSCustomValue"), 2);
  EXPECT_EQ(s.count("KSSite"), 1);
}

// --- visit rows ---------------------------------------------------------------------------

TEST_F(KSLocalStorageManagerTest, VisitRowsAreBoundToTheirBeaconAndRegion) {
  m.storeBeacon(beacon("S1", "B1"));
  auto region = std::make_shared<KSBeaconRegion>();
  region->setIdentifier("R1");
  m.storeBeaconRegion(region);
  s.drain();

  auto visit = m.managedBeaconVisitForSerialNumber("S1");
  ASSERT_TRUE(visit);
  ASSERT_TRUE(visit->managedBeaconVisit());
  visit->setBeganAt(at(1));
  auto plain = m.managedBeaconVisitForSerialNumber("unknown");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->managedBeaconVisit());
  EXPECT_FALSE(m.managedBeaconVisitForSerialNumber(""));

  auto regionVisit = m.managedBeaconRegionVisitForIdentifier("R1");
  ASSERT_TRUE(regionVisit);
  EXPECT_EQ(regionVisit->beaconRegionIdentifier(), "R1");
  EXPECT_FALSE(m.managedBeaconRegionVisitForIdentifier("R2"));

  const auto visits = s.rows("KSBeaconVisit");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0]["beganAt"], Value(at(1))) << "the bound visit writes through at once";
  EXPECT_EQ(visits[0]["beacon"], s.rows("KSBeacon")[0].id.pk);
  EXPECT_EQ(s.count("KSBeaconRegionVisit"), 1);

  // Deleting the beacon takes its visit rows along; the bound visit's writes are then skipped.
  m.deleteManagedBeacon(beacon("S1", "B1"));
  s.drain();
  EXPECT_FALSE(visit->managedBeaconVisit()->hasContext());
  visit->setEndedAt(at(2));
  EXPECT_EQ(visit->endedAt(), at(2));
  EXPECT_EQ(s.count("KSBeaconVisit"), 0);
}

// A visit whose row went (deleted with its beacon) writes nowhere: not into the row of the
// next visit, which may be another beacon's. One whose save failed (on a full disk, or for
// another row that could not be saved) keeps its row, and its late writes land there.
TEST(KSLocalStorageManagerVisitTest, AVisitWritesOnlyIntoItsOwnRowAndNowhereOnceItIsGone) {
  struct Case {
    const char* name;
    std::function<void(StorageFixture&)> loseTheRow;
    bool rowKept;
  } cases[] = {
      {"the save failed on a full disk",
       [](StorageFixture& s) {
         velmora::testing::FileSizeLimit full(1);
         s.save();
       },
       true},
      {"the save failed validation for another row",
       [](StorageFixture& s) {
         // A write through a row handle that clears a required beacon ID cannot be saved.
         std::shared_ptr<KSStoredRow> row;
         s.manager().fetchRecordsForEntitiesNamed("KSBeacon", std::nullopt, std::nullopt,
                                                  [&](auto rows) { row = rows.at(1); }, {});
         s.drain();
         ASSERT_TRUE(row);
         row->setValueForKey(Value(), "beaconID");
         s.save();
       },
       true},
      {"its beacon was deleted",
       [](StorageFixture& s) {
         s.save();
         s.manager().deleteManagedBeacon(beacon("S1", "B1"));
         s.drain();
       },
       false},
  };
  for (const auto& k : cases) {
    StorageFixture s;
    KSLocalStorageManager& m = s.manager();
    m.storeBeacon(beacon("S1", "B1"));
    m.storeBeacon(beacon("S2", "B2"));
    s.save();
    auto old = m.managedBeaconVisitForSerialNumber("S1");
    ASSERT_TRUE(old && old->managedBeaconVisit()) << k.name;
    old->setSerialNumber("S1");
    k.loseTheRow(s);
    EXPECT_EQ(old->managedBeaconVisit()->hasContext(), k.rowKept) << k.name;

    auto fresh = m.managedBeaconVisitForSerialNumber("S2");
    ASSERT_TRUE(fresh && fresh->managedBeaconVisit()) << k.name;
    fresh->setSerialNumber("S2");
    fresh->setRssiWhenVisitBegan(Value(-60));
    // The old visit ends late, as a ranger that still holds it would end it.
    old->setSerialNumber("S1 late");
    old->setRssiWhenVisitEnded(Value(-90));
    old->setEndedAt(at(5));
    EXPECT_EQ(old->endedAt(), at(5)) << k.name << ": the record itself keeps its values";
    s.save();

    SQLite::Database db((s.dir().path() / "KestrineSDKModel.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db,
                         "SELECT v.serialNumber, v.rssiWhenVisitBegan, v.rssiWhenVisitEnded, v.endedAt, b.serialNumber "
                         "FROM KSBeaconVisit v LEFT JOIN KSBeacon b ON b.id = v.beacon ORDER BY v.id");
    if (k.rowKept) {
      ASSERT_TRUE(st.executeStep()) << k.name;
      EXPECT_EQ(st.getColumn(0).getString(), "S1 late") << k.name;
      EXPECT_TRUE(st.getColumn(1).isNull()) << k.name;
      EXPECT_EQ(st.getColumn(2).getInt(), -90) << k.name;
      EXPECT_FALSE(st.getColumn(3).isNull()) << k.name;
      EXPECT_EQ(st.getColumn(4).getString(), "S1") << k.name;
    }
    ASSERT_TRUE(st.executeStep()) << k.name;
    EXPECT_EQ(st.getColumn(0).getString(), "S2") << k.name;
    EXPECT_EQ(st.getColumn(1).getInt(), -60) << k.name;
    EXPECT_TRUE(st.getColumn(2).isNull()) << k.name;
    EXPECT_TRUE(st.getColumn(3).isNull()) << k.name;
    EXPECT_EQ(st.getColumn(4).getString(), "S2") << k.name;
    EXPECT_FALSE(st.executeStep()) << k.name << ": no other visit row";
  }
}

// One storage manager owns the store file at a time: a second one over the same folder (a
// second registry, another process) has no store, says so once, and writes nothing, instead
// of having its upserts lost to the first one's open unit of work.
TEST(KSLocalStorageManagerOwnerTest, ASecondManagerOnTheSameFileHasNoStoreAndTheFirstKeepsWorking) {
  StorageFixture first;
  first.manager().storeBeacon(beacon("S1", "B1"));
  first.drain();  // its unit of work is open

  auto provider = std::make_shared<KSManagedObjectContextProvider>(first.dir().path(), first.scheduler());
  KSLocalStorageManager::Environment env;
  env.provider = provider;
  env.scheduler = first.scheduler();
  auto second = KSLocalStorageManager::create(std::move(env));
  {
    platform::LogCapture log;
    EXPECT_FALSE(second->mainContext());
    second->storeBeacon(beacon("S2", "B2"));
    second->saveContext();
    EXPECT_EQ(log.count("local storage is off"), 1u);
    EXPECT_GE(log.count("in use by another store"), 1u);
  }
  first.drain();
  first.save();
  std::set<std::string> serials;
  for (const auto& row : first.rows("KSBeacon")) serials.insert(*row["serialNumber"].string());
  EXPECT_EQ(serials, (std::set<std::string>{"S1"}));
}

// A store file torn while the app was off (a page of garbage in the middle of it) is found at
// the open: the host sees storage available, the replacement counted with its reason and one
// notification, the torn file set aside, and its writes land in the new store.
TEST_F(KSLocalStorageManagerTest, AStoreFoundTornAtOpenIsReplacedAndTheHostIsTold) {
  for (int i = 0; i < 2000; ++i) m.storeEvent(event(("e" + std::to_string(i)).c_str()));
  ASSERT_TRUE(m.saveAndWait());
  s.reopen();  // the file is closed; the new manager opens it at its first access
  const auto file = s.dir().path() / KSSqliteDBFileName;
  {
    const auto size = std::filesystem::file_size(file);
    ASSERT_GT(size, 40u * 4096u);
    std::FILE* f = std::fopen(file.string().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const std::string garbage(4096, '\x5a');
    std::fseek(f, static_cast<long>(size / 4096 / 2 * 4096), SEEK_SET);
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  std::vector<Dict> heard;
  auto token = s.center().addObserver(std::string(KSLocalStorageDidReplaceStoreNotification), s.managerPtr().get(),
                                      nullptr, [&](const platform::Notification& n) { heard.push_back(n.userInfo); });
  const auto state = s.manager().storageState();
  EXPECT_EQ(state.status, KSLocalStorageStatus::Available);
  EXPECT_EQ(state.replacedStores, 1u);
  EXPECT_NE(state.lastReplacement.find("damaged"), std::string::npos) << state.lastReplacement;
  s.drain();
  ASSERT_EQ(heard.size(), 1u);
  const std::string* reason = heard[0][std::string(KSLocalStorageReasonKey)].string();
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(*reason, state.lastReplacement);
  EXPECT_TRUE(std::filesystem::exists(s.dir().path() / (std::string(KSSqliteDBFileName) + ".damaged")));

  s.manager().storeEvent(event("after"));
  EXPECT_TRUE(s.manager().saveAndWait());
  EXPECT_EQ(s.count("KSEvent"), 1);
  s.drain();
  EXPECT_EQ(heard.size(), 1u) << "told once";
  s.center().removeObserver(token);
}

std::int64_t savedCount(const StorageFixture& s, const char* entity);

// While another store holds the file: writes are kept in memory, in order, and nothing is
// acknowledged; lookups, fetches and counts answer as with no store, at once; the host reads
// the status and hears it change. The next access after the holder lets go opens the store
// and writes what was kept, and the lookups find it.
TEST_F(KSLocalStorageManagerTest, WritesWhileTheStoreCannotOpenAreKeptAndLandAtTheNextAccess) {
  std::vector<platform::Dict> heard;
  auto token = s.center().addObserver(std::string(KSLocalStorageStatusDidChangeNotification), s.managerPtr().get(),
                                      nullptr, [&](const platform::Notification& n) { heard.push_back(n.userInfo); });
  auto holder = std::make_shared<KSManagedObjectContextProvider>(s.dir().path(), s.scheduler());
  auto held = holder->store();
  ASSERT_TRUE(held);

  m.storeBeacon(beacon("S1", "B1"));
  m.storeEvent(event("e1"));
  m.updateEvent("e1", at(5));
  auto summary = std::make_shared<KSEventSummary>();
  summary->setEventIdentifier("x");
  summary->setTriggeredCount(3);
  m.storeEventSummary(summary);
  EXPECT_FALSE(m.saveAndWait()) << "nothing is in the file yet";
  std::optional<std::size_t> fetched;
  std::optional<std::uint64_t> counted;
  m.fetchRecordsForEntitiesNamed("KSBeacon", std::nullopt, std::nullopt, [&](auto rows) { fetched = rows.size(); }, {});
  m.countRecordsForEntitiesNamed("KSBeacon", std::nullopt, [&](std::uint64_t n) { counted = n; }, {});
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(counted, 0u);
  EXPECT_FALSE(m.fetchBeaconForSerialNumber("S1"));
  auto state = m.storageState();
  EXPECT_EQ(state.status, KSLocalStorageStatus::Unavailable);
  ASSERT_TRUE(state.reason);
  EXPECT_NE(state.reason->localizedDescription.find("in use"), std::string::npos);
  EXPECT_EQ(state.keptWrites, 4u);
  EXPECT_EQ(state.droppedWrites, 0u);
  s.drain();
  ASSERT_EQ(heard.size(), 1u) << "one notification for the change";
  EXPECT_EQ(heard[0][std::string(KSLocalStorageStatusKey)], Value(2));
  EXPECT_NE(heard[0][std::string(KSLocalStorageReasonKey)].string()->find("in use"), std::string::npos);

  held.reset();
  holder.reset();
  EXPECT_TRUE(m.saveAndWait()) << "the next access opens the store and writes what was kept";
  EXPECT_EQ(savedCount(s, "KSBeacon"), 1);
  EXPECT_EQ(savedCount(s, "KSEvent"), 1);
  EXPECT_EQ(s.count("KSEvent", Predicate::ne("lastPostedAt", Value())), 1) << "the post mark ran after its insert";
  auto found = m.fetchBeaconForSerialNumber("S1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->beaconID(), "B1");
  ASSERT_TRUE(m.eventSummaryForIdentifier("x"));
  EXPECT_EQ(m.storageState().status, KSLocalStorageStatus::Available);
  s.drain();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1][std::string(KSLocalStorageStatusKey)], Value(0));
  EXPECT_TRUE(heard[1][std::string(KSLocalStorageReasonKey)].isAbsent());

  s.setEnabled(false);
  EXPECT_EQ(m.storageState().status, KSLocalStorageStatus::SwitchedOff);
  s.drain();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[2][std::string(KSLocalStorageStatusKey)], Value(1));
  s.center().removeObserver(token);
}

// The writes kept in memory are bounded: past the bound the oldest go first, counted and
// logged once; the rest land in order once the store opens.
TEST_F(KSLocalStorageManagerTest, KeptWritesAreBoundedAndTheOldestGoFirst) {
  auto holder = std::make_shared<KSManagedObjectContextProvider>(s.dir().path(), s.scheduler());
  auto held = holder->store();
  ASSERT_TRUE(held);
  const std::size_t n = KSLocalStorageManager::kKeptWritesAtMost + 3;
  {
    platform::LogCapture log;
    for (std::size_t i = 0; i < n; ++i) m.storeEvent(event(("e" + std::to_string(i)).c_str()));
    EXPECT_EQ(log.count("dropped"), 1u);
  }
  auto state = m.storageState();
  EXPECT_EQ(state.keptWrites, KSLocalStorageManager::kKeptWritesAtMost);
  EXPECT_EQ(state.droppedWrites, 3u);
  held.reset();
  holder.reset();
  EXPECT_TRUE(m.saveAndWait());
  EXPECT_EQ(savedCount(s, "KSEvent"), static_cast<std::int64_t>(KSLocalStorageManager::kKeptWritesAtMost));
  for (const char* gone : {"e0", "e1", "e2"}) EXPECT_EQ(s.count("KSEvent", Predicate::eq("eventID", gone)), 0) << gone;
  for (std::string kept : {std::string("e3"), "e" + std::to_string(n - 1)}) {
    EXPECT_EQ(s.count("KSEvent", Predicate::eq("eventID", kept)), 1) << kept;
  }
  EXPECT_EQ(m.storageState().droppedWrites, 3u) << "a count over the manager's life";
}

// --- purges ---------------------------------------------------------------------------------

TEST_F(KSLocalStorageManagerTest, VisitPurgeDeletesOldPostedVisitsThenKeepsTheNewestPostedOnes) {
  s.withContext([&](platform::store::StoreContext& c) {
    for (int i = 0; i < 2005; ++i) {
      c.insert("KSBeaconVisit", {{"beaconVisitID", Value(std::to_string(i))}, {"beganAt", Value(at(100 + i))},
                                 {"endedAt", Value(at(200 + i))}, {"lastPostedAt", Value(at(300 + i))}});
    }
    // Posted exactly at their end: before the date, deleted; after it, neither counted nor trimmed.
    c.insert("KSBeaconVisit", {{"beaconVisitID", Value("eq-old")}, {"beganAt", Value(at(0))},
                               {"endedAt", Value(at(1))}, {"lastPostedAt", Value(at(1))}});
    c.insert("KSBeaconVisit", {{"beaconVisitID", Value("eq-new")}, {"beganAt", Value(at(50))},
                               {"endedAt", Value(at(60))}, {"lastPostedAt", Value(at(60))}});
    // Old but open or unposted: kept.
    c.insert("KSBeaconVisit", {{"beaconVisitID", Value("open")}, {"beganAt", Value(at(0))}});
    c.insert("KSBeaconVisit", {{"beaconVisitID", Value("unposted")}, {"beganAt", Value(at(0))}, {"endedAt", Value(at(1))}});
    c.save();
  });
  m.deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(at(10), 2000);
  s.drain();
  std::set<std::string> left;
  for (const auto& r : s.rows("KSBeaconVisit")) left.insert(*r["beaconVisitID"].string());
  EXPECT_EQ(left.size(), 2000u + 3u);
  for (const char* gone : {"0", "1", "2", "3", "4", "eq-old"}) EXPECT_FALSE(left.count(gone)) << gone;
  for (const char* kept : {"5", "2004", "eq-new", "open", "unposted"}) EXPECT_TRUE(left.count(kept)) << kept;
}

TEST_F(KSLocalStorageManagerTest, EventPurgeCountsAllEventsButTrimsOnlyEndedPostedOnes) {
  s.withContext([&](platform::store::StoreContext& c) {
    for (int i = 0; i < 2500; ++i) {
      Dict d{{"eventID", Value(std::to_string(i))}, {"beganAt", Value(at(100 + i))}};
      if (i < 1500) {
        d["endedAt"] = Value(at(200 + i));
        d["lastPostedAt"] = Value(at(300 + i));
      }
      c.insert("KSEvent", d);
    }
    c.insert("KSEvent", {{"eventID", Value("old")}, {"beganAt", Value(at(0))}, {"endedAt", Value(at(1))},
                         {"lastPostedAt", Value(at(1))}});
    c.save();
  });
  m.deleteManagedEventsFromObjectGraphThatBeganBeforeDate(at(10), 2000);
  s.drain();
  EXPECT_EQ(s.count("KSEvent"), 2500) << "only the old posted event goes; 1500 posted ones are under the limit";

  m.deleteManagedEventsFromObjectGraphThatBeganBeforeDate(at(10), 1000);
  s.drain();
  EXPECT_EQ(s.count("KSEvent"), 2000) << "the 1000 newest posted events stay, unposted ones all stay";
  EXPECT_EQ(s.count("KSEvent", Predicate::eq("eventID", "499")), 0);
  EXPECT_EQ(s.count("KSEvent", Predicate::eq("eventID", "500")), 1);
}

TEST_F(KSLocalStorageManagerTest, DeletingABeaconDeletesEveryRowOfItsIDWithWhatItOwns) {
  auto b = beacon("S1", "B1");
  b->setCategories(std::vector{category("C1", "Food", {customValue("v1", "k", "v")})});
  m.storeBeacon(b);
  m.storeBeacon(beacon("S2", "B1"));
  m.storeBeacon(beacon("S3", "B3"));
  s.drain();
  m.managedBeaconVisitForSerialNumber("S1");
  m.deleteManagedBeacon(b);
  s.drain();
  EXPECT_EQ(s.count("KSBeacon"), 1);
  EXPECT_EQ(s.count("KSBeaconCategory"), 0);
  EXPECT_EQ(s.count("KSCustomValue"), 0);
  EXPECT_EQ(s.count("KSBeaconVisit"), 0);
  s.reopen();
  EXPECT_EQ(s.count("KSBeacon"), 1) << "the delete was saved";
}

// --- saves ----------------------------------------------------------------------------------

// What a restart, or another process, would find in the file: only what was saved.
std::int64_t savedCount(const StorageFixture& s, const char* entity) {
  SQLite::Database db((s.dir().path() / "KestrineSDKModel.sqlite").string(), SQLite::OPEN_READONLY);
  return db.execAndGet(std::string("SELECT count(*) FROM ") + entity).getInt64();
}

// A store file its user may not write is kept with its rows: storage is unavailable and says
// why, writes are kept in memory as while another store holds the file, and they land once
// the file may be written again.
TEST(KSLocalStorageManagerFileTest, AStoreFileThatMayNotBeWrittenIsKeptAndWritesWaitForIt) {
  StorageFixture s;
  s.manager().storeBeacon(beacon("S1", "B1"));
  ASSERT_TRUE(s.manager().saveAndWait());
  const auto file = s.dir().path() / "KestrineSDKModel.sqlite";
  s.open();  // as at a restart, with the file made read-only meanwhile
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  KSLocalStorageManager& m = s.manager();
  m.storeBeacon(beacon("S2", "B2"));
  EXPECT_FALSE(m.saveAndWait());
  const auto state = m.storageState();
  EXPECT_EQ(state.status, KSLocalStorageStatus::Unavailable);
  ASSERT_TRUE(state.reason);
  EXPECT_NE(state.reason->localizedDescription.find("cannot be written"), std::string::npos);
  EXPECT_EQ(state.keptWrites, 1u);
  EXPECT_EQ(savedCount(s, "KSBeacon"), 1) << "the file keeps its rows";

  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(m.saveAndWait());
  EXPECT_EQ(savedCount(s, "KSBeacon"), 2);
}

TEST_F(KSLocalStorageManagerTest, WritesWaitForASaveAndLifecycleNotificationsSave) {
  m.storeBeacon(beacon("S1", "B1"));
  s.drain();
  EXPECT_EQ(savedCount(s, "KSBeacon"), 0) << "an upsert waits for a save";
  s.center().post(std::string(platform::app::kDidEnterBackgroundNotification),
                  std::shared_ptr<void>(const_cast<void*>(s.application()), [](void*) {}));
  s.drain();
  EXPECT_EQ(savedCount(s, "KSBeacon"), 1);

  m.storeEvent(event("e1"));
  s.drain();
  EXPECT_EQ(savedCount(s, "KSEvent"), 0);
  s.center().post(std::string(platform::app::kWillTerminateNotification),
                  std::shared_ptr<void>(const_cast<void*>(s.application()), [](void*) {}));
  s.drain();
  EXPECT_EQ(savedCount(s, "KSEvent"), 1);
}

// A host without an app lifecycle never sends those notifications: what changed since the last
// save is saved when the manager goes, even while its writes are still queued, and not rolled
// back when the store closes.
TEST_F(KSLocalStorageManagerTest, WhatIsUnsavedWhenTheManagerGoesIsSaved) {
  m.storeBeacon(beacon("S1", "B1"));
  m.storeEvent(event("e1"));
  s.save();
  m.storeEvent(event("e2"));
  m.updateEvent("e1", at(5));
  m.storeBeacon(beacon("S2", "B2"));
  s.open();  // lets the manager and its store go without running the queues first
  s.drain();
  EXPECT_EQ(savedCount(s, "KSBeacon"), 2);
  EXPECT_EQ(savedCount(s, "KSEvent"), 2);
  EXPECT_EQ(s.count("KSEvent", Predicate::ne("lastPostedAt", Value())), 1) << "the posted-at mark was kept";
}

// A save that cannot take a row drops that row's writes and saves the rest of the unit.
TEST_F(KSLocalStorageManagerTest, AFailedSaveDropsOnlyWhatCannotBeSavedAndLaterSavesWork) {
  m.storeBeacon(beacon("S1", "B1"));
  s.save();
  // A write through a row handle that clears the required beacon ID cannot be saved.
  std::shared_ptr<KSStoredRow> row;
  m.fetchRecordsForEntitiesNamed("KSBeacon", std::nullopt, std::nullopt, [&](auto rows) { row = rows.at(0); }, {});
  s.drain();
  ASSERT_TRUE(row);
  row->setValueForKey(Value(), "beaconID");
  m.storeEvent(event("beside it"));
  s.drain();
  {
    platform::LogCapture log;
    EXPECT_FALSE(m.saveAndWait());
    bool logged = false;
    for (const auto& line : log.lines()) logged = logged || line.level == platform::LogLevel::Error;
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(s.rows("KSBeacon")[0]["beaconID"], Value("B1")) << "the clearing is dropped";
  EXPECT_EQ(savedCount(s, "KSEvent"), 1) << "the rest of the unit is saved";

  m.storeEvent(event("e2"));
  EXPECT_TRUE(m.saveAndWait());
  s.reopen();
  EXPECT_EQ(s.count("KSEvent"), 2) << "the next unit of work saves";
}

// A save that fails on a full disk keeps every write of its unit (events, a beacon, a posted
// mark): the save answers false, nothing is acknowledged, and the next save that can write
// writes each of them once.
TEST_F(KSLocalStorageManagerTest, ASaveThatFailsOnAFullDiskKeepsItsWritesForTheNextSave) {
  m.storeEvent(event("e0"));
  EXPECT_TRUE(m.saveAndWait());
  for (const char* id : {"e1", "e2", "e3"}) m.storeEvent(event(id));
  m.storeBeacon(beacon("S1", "B1"));
  m.updateEvent("e0", at(5));
  s.drain();
  {
    velmora::testing::FileSizeLimit full(1);
    EXPECT_FALSE(m.saveAndWait());
    s.save();  // the lifecycle's save fails the same way
  }
  EXPECT_EQ(savedCount(s, "KSEvent"), 1);
  EXPECT_EQ(s.count("KSEvent"), 4) << "the unit's writes are still there, unsaved";
  ASSERT_TRUE(m.fetchBeaconForSerialNumber("S1"));
  EXPECT_TRUE(m.saveAndWait());
  s.reopen();
  EXPECT_EQ(savedCount(s, "KSEvent"), 4);
  EXPECT_EQ(savedCount(s, "KSBeacon"), 1);
  EXPECT_EQ(s.count("KSEvent", Predicate::ne("lastPostedAt", Value())), 1);
  EXPECT_EQ(s.count("KSEvent", Predicate::eq("eventID", "e2")), 1) << "written once";
}

// A disk that stays full through more writes than SQLite's page cache holds (it then drops
// the unit mid-way): every write taken meanwhile is kept, in order, and nothing is
// acknowledged; lookups still find what was written; once the disk takes bytes again the
// next save writes each write once.
TEST_F(KSLocalStorageManagerTest, EveryWriteTakenWhileTheDiskStaysFullLandsOnceItIsFreed) {
  constexpr int kBeacons = 6000;
  const auto named = [](int i) {
    auto b = beacon(fmt::format("S{}", i).c_str(), fmt::format("B{}", i).c_str());
    b->setName(fmt::format("beacon {} at the north gate of the car park", i));
    return b;
  };
  m.storeEvent(event("e-saved"));
  ASSERT_TRUE(m.saveAndWait());
  {
    velmora::testing::FileSizeLimit full(1);
    for (int i = 0; i < kBeacons; ++i) {
      m.storeBeacon(named(i));
      m.storeEvent(event(fmt::format("e{}", i).c_str()));
      if (i % 2000 == 1999) {
        EXPECT_FALSE(m.saveAndWait()) << i;
      }
    }
    auto renamed = named(0);
    renamed->setName("renamed while the disk was full");
    m.storeBeacon(renamed);
    m.updateEvent("e-saved", at(5));
    EXPECT_FALSE(m.saveAndWait());
    auto last = m.fetchBeaconForSerialNumber(fmt::format("S{}", kBeacons - 1));
    ASSERT_TRUE(last) << "the kept unit is still applied";
    EXPECT_EQ(last->beaconID(), fmt::format("B{}", kBeacons - 1));
  }
  EXPECT_TRUE(m.saveAndWait());
  SQLite::Database db((s.dir().path() / "KestrineSDKModel.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM KSBeacon").getInt64(), kBeacons);
  EXPECT_EQ(db.execAndGet("SELECT count(DISTINCT serialNumber) FROM KSBeacon").getInt64(), kBeacons);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM KSEvent").getInt64(), kBeacons + 1);
  EXPECT_EQ(db.execAndGet("SELECT count(DISTINCT eventID) FROM KSEvent").getInt64(), kBeacons + 1);
  EXPECT_EQ(db.execAndGet("SELECT name FROM KSBeacon WHERE serialNumber = 'S0'").getString(),
            "renamed while the disk was full");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM KSEvent WHERE lastPostedAt IS NOT NULL").getInt64(), 1);
}
// A disk that stays full, as the host sees it: the saves a write arms come further apart
// while they fail; once the writes kept for the file are at their bound, further writes are
// refused, counted and answered for by saveAndWait(); none that was taken is lost.
TEST_F(KSLocalStorageManagerTest, AFullDiskBacksOffItsSavesAndRefusesWritesPastTheBoundWhereTheHostSeesIt) {
  auto clock = std::dynamic_pointer_cast<platform::dispatch::VirtualScheduler>(s.scheduler());
  ASSERT_TRUE(clock);
  const auto bigEvent = [](int i) {
    auto e = event(fmt::format("e{}", i).c_str());
    e->setValue1(std::string(1 << 20, 'v'));
    return e;
  };
  m.storeEvent(event("e-saved"));
  ASSERT_TRUE(m.saveAndWait());
  platform::LogCapture log;
  velmora::testing::FileSizeLimit full(1);
  // Saves armed by writes, one write a second: 2, 4, 8, 16, 32, 64, then 128 s apart.
  std::vector<double> failedAt;
  for (int second = 1; second <= 200; ++second) {
    m.storeEvent(event(fmt::format("tick{}", second).c_str()));
    const std::size_t before = log.count("saving the store failed");
    clock->advanceBy(1.0);
    if (log.count("saving the store failed") != before) failedAt.push_back(second);
  }
  ASSERT_GE(failedAt.size(), 5u);
  for (std::size_t i = 1; i < failedAt.size(); ++i) {
    EXPECT_GE(failedAt[i] - failedAt[i - 1], 2.0 * (1 << i) - 1.0) << "save " << i;
  }
  auto state = m.storageState();
  EXPECT_TRUE(state.fileFailing);
  EXPECT_EQ(state.status, KSLocalStorageStatus::Available);
  EXPECT_EQ(state.writesKeptForFile, 200u);
  EXPECT_EQ(state.refusedWrites, 0u);

  const int big = static_cast<int>(platform::store::StoreContext::kOutageBytesAtMost >> 20) + 4;
  for (int i = 0; i < big; ++i) m.storeEvent(bigEvent(i));
  state = m.storageState();
  EXPECT_GT(state.refusedWrites, 0u);
  EXPECT_LE(state.refusedWrites, 8u);
  EXPECT_FALSE(m.saveAndWait()) << "the refused writes are answered for";
  const auto taken = static_cast<std::int64_t>(200 + big - static_cast<int>(state.refusedWrites));
  {
    // The disk frees: every write taken lands, and writes are taken again.
    velmora::testing::FileSizeLimit freed(RLIM_INFINITY);
    EXPECT_TRUE(m.saveAndWait());
    m.storeEvent(event("after"));
    EXPECT_TRUE(m.saveAndWait());
    EXPECT_FALSE(m.storageState().fileFailing);
    EXPECT_EQ(savedCount(s, "KSEvent"), taken + 2);
  }
}

// A disk that stays full while components ask for saves as they go (a visit's start and end
// each ask): every failing save tries the whole kept unit again, so those saves wait for the
// backed-off one instead of each trying at once. The writes applied again grow with the saves
// the back-off lets through, not with the writes times the writes kept.
TEST_F(KSLocalStorageManagerTest, SavesAskedForWhileTheDiskStaysFullBackOffAndApplyTheKeptUnitOncePerTry) {
  auto clock = std::dynamic_pointer_cast<platform::dispatch::VirtualScheduler>(s.scheduler());
  ASSERT_TRUE(clock);
  m.storeEvent(event("e-saved"));
  ASSERT_TRUE(m.saveAndWait());
  const auto reapplied = [&] {
    std::uint64_t n = 0;
    s.withContext([&](platform::store::StoreContext& c) { n = c.reappliedWrites(); });
    return n;
  };
  constexpr int kEvents = 600;  // one a second: the armed saves come 2, 4, ... 256 s apart
  platform::LogCapture log;
  {
    velmora::testing::FileSizeLimit full(1);
    for (int i = 0; i < kEvents; ++i) {
      m.storeEvent(event(fmt::format("e{}", i).c_str()));
      m.saveContext();
      clock->advanceBy(1.0);
    }
    const std::size_t failedSaves = log.count("saving the store failed");
    EXPECT_GE(failedSaves, 5u);
    EXPECT_LE(failedSaves, 12u) << "a save asked for while the file fails waits for the armed one";
    // At most twice the kept unit per failing save (the save's own try, and the unit applied
    // again after it), never the unit per write.
    EXPECT_LE(reapplied(), 2 * 12 * kEvents);
    EXPECT_EQ(s.count("KSEvent"), kEvents + 1) << "every kept write is seen";
    // A lifecycle save still tries at once.
    m.applicationDidEnterBackground();
    s.drain();
    EXPECT_EQ(log.count("saving the store failed"), failedSaves + 1);
  }
  // Once the disk frees, the next save lands every write once.
  m.saveContext();
  clock->advanceBy(300.0);
  EXPECT_FALSE(m.storageState().fileFailing);
  EXPECT_EQ(savedCount(s, "KSEvent"), kEvents + 1);
  EXPECT_TRUE(m.saveAndWait());
}

// --- the registry's manager -------------------------------------------------------------------

TEST(KSLocalStorageManagerSharedTest, TheRegistrysManagerIsTheStorePortInTheAppsDocumentsAndFollowsTheOption) {
  velmora::testing::SimWorld world;
  auto registry = KSInstanceProvider::create(world.bundle());
  auto manager = KSLocalStorageManager::sharedManager(*registry);
  ASSERT_TRUE(manager);
  EXPECT_EQ(KSLocalStorageManager::sharedManager(*registry), manager);
  EXPECT_EQ(KSLocalStoragePort::shared(), manager);
  ASSERT_TRUE(manager->mainContext());
  EXPECT_EQ(manager->mainContext()->file(), world.documents.path() / "KestrineSDKModel.sqlite");

  world.app->perform(platform::sim::SimApp::Step::LaunchForeground);
  manager->storeBeacon(beacon("S1", "B1"));
  world.app->perform(platform::sim::SimApp::Step::EnterBackground);
  world.runUntilIdle();
  {
    // What a restart would find: the background transition saved the upsert.
    SQLite::Database db((world.documents.path() / "KestrineSDKModel.sqlite").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM KSBeacon").getInt(), 1);
  }

  auto configurator = registry->singleton<KSConfigurator>(
      KSConfigurator::kSingletonName, [](KSInstanceProvider& p) { return KSConfigurator::create(p.weak_from_this(), {}); });
  ASSERT_TRUE(configurator);
  configurator->setUserOptions(Dict{{std::string(KSOptionUseLocalStorage), Value(false)}});
  EXPECT_FALSE(manager->localStorageEnabled());
  EXPECT_FALSE(manager->mainContext());
  configurator->setUserOptions(Dict{{std::string(KSOptionUseLocalStorage), Value(true)}});
  EXPECT_TRUE(manager->mainContext()) << "the kept store is found again";
  KSLocalStoragePort::setShared(nullptr);
  // The registry's objects go first; what they had queued then runs to nothing.
  configurator.reset();
  manager.reset();
  registry.reset();
  world.runUntilIdle();
}

// Work of an SDK the host has let go of may still be finishing (a ranging pass on another
// thread looking a beacon up): with its registry gone, its options can no longer say storage is
// on, so no store is opened or made for it, even in a documents folder that is still there.
TEST(KSLocalStorageManagerSharedTest, AManagerThatOutlivesItsRegistryOpensNoStore) {
  velmora::testing::SimWorld world;
  auto registry = KSInstanceProvider::create(world.bundle());
  auto configurator = registry->singleton<KSConfigurator>(
      KSConfigurator::kSingletonName, [](KSInstanceProvider& p) { return KSConfigurator::create(p.weak_from_this(), {}); });
  configurator->setUserOptions(Dict{{std::string(KSOptionUseLocalStorage), Value(false)}});
  auto manager = KSLocalStorageManager::sharedManager(*registry);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->localStorageEnabled());

  configurator.reset();
  registry.reset();
  world.runUntilIdle();
  EXPECT_FALSE(manager->localStorageEnabled());
  EXPECT_FALSE(manager->mainContext());
  EXPECT_FALSE(manager->fetchBeaconForIBeaconKey("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0:1:2"));
  EXPECT_FALSE(std::filesystem::exists(world.documents.path() / "KestrineSDKModel.sqlite"));
  manager.reset();
  world.runUntilIdle();
}

}  // namespace
}  // namespace velmora::kestrine
