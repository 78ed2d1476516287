/*
 * Tests the site record and the records around it. It covers importing a server dictionary into a
 * site with its nested access type, address, maps and custom values, exporting it back, and
 * copying it. It also covers the custom-value map, small records (access type, address, zone,
 * lasso), the site-list sort, filter and lookup helpers, and the beacon and category caches with
 * their paged loads. The SiteTest fixture pairs a scheduler whose clock starts at a fixed time
 * with a fake API client and a fake beacon hub. Requests pile up in the client's `pending` until a
 * test feeds pages or a failure. Main-queue answers wait until the test runs the scheduler, so
 * every step happens only when the test drives it.
 */
#include "beacons/model/KSSite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSLasso.h"
#include "beacons/model/KSZone.h"
#include "platform/core/Json.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "testing/FakeApiClient.h"
#include "testing/FakeBeaconHub.h"
#include "testing/ScopedModelRegistry.h"

namespace velmora::kestrine {
namespace {

using platform::Date;
using platform::Dict;
using platform::Value;
using platform::location::Location;

// Fixtures must be valid JSON: the parse result is dereferenced without a check.
Value json(std::string_view text) { return *platform::json::parse(text); }

// Keys come out in the Dict's own iteration order, so the export test compares this against an
// alphabetical list and checks both which keys are written and the order the Dict yields them in.
std::vector<std::string> keysOf(const Dict& d) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : d) keys.push_back(key);
  return keys;
}

// Only latitude and longitude are set; every other Location field keeps its default, which is all
// the distance helpers below read.
Location at(double latitude, double longitude) {
  Location l;
  l.latitude = latitude;
  l.longitude = longitude;
  return l;
}

// Members are built in declaration order, so the registry is made after the client and scheduler
// it is handed. SetUp installs the fake hub as the shared one and TearDown clears it, so no test
// leaves a hub behind for the next.
class SiteTest : public ::testing::Test {
 protected:
  // A fixed start of 1,700,000,000 Unix seconds makes now() predictable, so stamps the model
  // writes can be compared with it exactly.
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler =
      std::make_shared<platform::dispatch::VirtualScheduler>(Date::fromUnixSeconds(1'700'000'000));
  std::shared_ptr<testing::FakeApiClient> client = std::make_shared<testing::FakeApiClient>();
  std::shared_ptr<testing::FakeBeaconHub> hub = std::make_shared<testing::FakeBeaconHub>();
  // While the registry lives, model loads go to `client` and model stamps and main-queue posts go
  // through `scheduler`, as the tests below check.
  testing::ScopedModelRegistry registry{{.apiClient = client, .scheduler = scheduler}};

  void SetUp() override { KSBeaconHubPort::setShared(hub); }
  void TearDown() override { KSBeaconHubPort::setShared(nullptr); }
  Date now() const { return scheduler->clock()->now(); }
};

// The fixture sets syncStatus, cachedAt and syncedAt to values the import must not take. The
// second map has only a name and a resource with a plain url, to show that missing scale fields
// and a missing secure url still import.
constexpr std::string_view kFixture = R"({
  "id": "S1", "name": "Harbour Garage", "teamID": "T", "notes": "Level 2 closed", "beaconCount": 14,
  "createdAt": "2024-03-01T10:00:00Z", "modifiedAt": "2024-03-02T10:00:00Z",
  "syncStatus": 1, "cachedAt": "2024-01-01T00:00:00Z", "syncedAt": "2020-01-01T00:00:00Z",
  "siteAccessType": {"id": 2, "name": "private", "displayName": "Private site"},
  "address": {"id": "A", "streetLine1": "1 Quay St", "cityName": "Portsea", "stateAbbrev": "HT",
              "postalCode": "PO1", "countryName": "UK", "latitude": 50.8, "longitude": -1.1},
  "maps": [
    {"id": "M1", "name": "Ground", "siteID": "S1", "mapPointCount": 3, "scaleX": 0.5, "scaleY": 0.5,
     "scaleMarkerAx": 1, "scaleMarkerAy": 2, "scaleMarkerBx": 30, "scaleMarkerBy": 40,
     "mapResource": {"id": "R1", "url": "http://img/1.png", "secureUrl": "https://img/1.png"}},
    {"id": "M2", "name": "Roof", "mapResource": {"id": "R2", "url": "http://img/2.png"}}
  ],
  "customValues": [{"id": "c1", "key": "open", "value": "24h"}, {"id": "c2", "key": "floors", "value": "3"}]
})";

// A full server object imports into the nested records and exports exactly the site's
// nine fields; the server cannot set the sync state or the cache stamp.
TEST_F(SiteTest, FixtureImportsAndExports) {
  platform::Error error;
  auto site = KSSite::initWithDictionary(json(kFixture), &error);
  ASSERT_TRUE(site) << error.localizedDescription;
  EXPECT_EQ(site->siteID(), "S1");
  EXPECT_EQ(site->description(), "Harbour Garage");
  EXPECT_EQ(site->beaconCount(), 14);
  EXPECT_EQ(site->syncStatus(), 2) << "createdAt marks the site synced; the object's syncStatus is ignored";
  // The import stamps syncedAt with the clock's current time, not the object's own syncedAt.
  EXPECT_EQ(site->syncedAt(), now());
  // A cachedAt sent by the server is dropped.
  EXPECT_FALSE(site->cachedAt());
  EXPECT_TRUE(site->isSyncedOrRestored());
  ASSERT_TRUE(site->siteAccessType());
  EXPECT_EQ(site->siteAccessType()->siteAccessTypeID(), 2);
  // When a displayName is present, description uses it; SmallRecords shows the fallback to name.
  EXPECT_EQ(site->siteAccessType()->description(), "Private site");
  ASSERT_TRUE(site->address());
  EXPECT_EQ(site->address()->addressID(), "A");
  // The site's location comes from the address's latitude and longitude.
  ASSERT_TRUE(site->location());
  EXPECT_DOUBLE_EQ(site->location()->latitude, 50.8);
  ASSERT_TRUE(site->maps());
  ASSERT_EQ(site->maps()->size(), 2u);
  const KSMap& ground = *site->maps()->at(0);
  EXPECT_EQ(ground.mapID(), "M1");
  EXPECT_EQ(ground.mapPointCount(), 3);
  // Scale markers stay as Values, so the comparison is against Value(40), not a number.
  EXPECT_EQ(ground.scaleMarkerBy(), Value(40));
  ASSERT_TRUE(ground.mapResource());
  EXPECT_EQ(ground.mapResource()->secureURL(), "https://img/1.png");
  EXPECT_EQ(site->maps()->at(1)->mapResource()->resourceID(), "R2");
  // The custom-value list is also turned into a key-to-value map at import.
  EXPECT_EQ(site->customValueForKey(), (KSSite::CustomValueMap{{"open", "24h"}, {"floors", "3"}}));

  // Only the nine server fields are written back; the sync state, the dates and the cache stamps
  // never appear in an export.
  const Dict exported = site->toDictionary();
  EXPECT_EQ(keysOf(exported), (std::vector<std::string>{"address", "beaconCount", "customValues", "id", "maps", "name",
                                                        "notes", "siteAccessType", "teamID"}));
  EXPECT_EQ(exported.at("id"), Value("S1"));
  const Dict& map = *exported.at("maps").array()->at(0).dict();
  // Eleven map fields: id, name, siteID, mapPointCount, scaleX, scaleY, the four scale markers,
  // and mapResource.
  EXPECT_EQ(map.size(), 11u);
  EXPECT_EQ(map.at("mapResource").dict()->at("url"), Value("http://img/1.png"));
  EXPECT_EQ(exported.at("address").dict()->at("id"), Value("A"));

  // A bare site: no createdAt, no sync; beaconCount is written even when never set.
  auto bare = KSSite::initWithDictionary(json(R"({"id": "S2"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->syncStatus(), 0);
  EXPECT_FALSE(bare->syncedAt());
  EXPECT_FALSE(bare->location());
  // Absent optional fields are left out of the export, but beaconCount is written as 0.
  EXPECT_EQ(bare->toDictionary(), (Dict{{"id", "S2"}, {"beaconCount", 0}}));
}

// A copy carries the source's sync state whatever it is (the createdAt side effect would
// otherwise turn 1, 3 and 4 into 2), copies of the nested records, and no caches.
TEST_F(SiteTest, CopiesKeepTheirSyncState) {
  auto source = KSSite::initWithDictionary(json(kFixture));
  ASSERT_TRUE(source);
  // This stamp differs from now(), so a copy that restamped syncedAt or cachedAt would fail.
  const Date synced = Date::fromUnixSeconds(1'600'000'000);
  source->setCachedAt(synced);
  source->setCachedBeaconsAt(now());
  source->setCachedCategories(KSSite::Categories{});
  // Status 2 is included so the loop also covers the one value the createdAt side effect would
  // produce anyway.
  for (std::int64_t status : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(status);
    source->setSyncStatus(status);
    source->setSyncedAt(synced);
    auto copy = source->copy();
    EXPECT_EQ(copy->syncStatus(), status);
    EXPECT_EQ(copy->syncedAt(), synced);
    // cachedAt does carry over to the copy; the caches left behind are the beacon stamp checked
    // below.
    EXPECT_EQ(copy->cachedAt(), synced);
    EXPECT_EQ(copy->createdAt(), source->createdAt());
    EXPECT_FALSE(copy->cachedBeaconsAt());
    EXPECT_EQ(copy->toDictionary(), source->toDictionary());
    // Pointer comparisons: each nested record in the copy is a new object, not one shared with the
    // source.
    EXPECT_NE(copy->address(), source->address());
    EXPECT_NE(copy->maps()->at(0), source->maps()->at(0));
    EXPECT_NE(copy->maps()->at(0)->mapResource(), source->maps()->at(0)->mapResource());
    EXPECT_NE(copy->customValues()->at(0), source->customValues()->at(0));
    // The copy's map is rebuilt from its copied list and compares equal to the source's.
    EXPECT_EQ(copy->customValueForKey(), source->customValueForKey());
  }
}

TEST_F(SiteTest, CustomValuesAndTheirMap) {
  // Builds one custom value whose key or value may be absent.
  auto pair = [](std::optional<std::string> key, std::optional<std::string> value) {
    auto v = std::make_shared<KSCustomValue>();
    v->setKey(std::move(key));
    v->setValue(std::move(value));
    return v;
  };
  KSSite site;
  site.setCustomValues(KSSite::CustomValues{});
  EXPECT_FALSE(site.customValueForKey()) << "an empty list leaves no map, not an empty one";
  // The later duplicate "a" overwrites the earlier one in the map. Entries missing a key or a
  // value are left out of the map, but the list keeps all four entries.
  site.setCustomValues(KSSite::CustomValues{pair("a", "1"), pair("a", "2"), pair(std::nullopt, "x"), pair("b", std::nullopt)});
  EXPECT_EQ(site.customValueForKey(), (KSSite::CustomValueMap{{"a", "2"}}));
  EXPECT_EQ(site.customValues()->size(), 4u);
  // Clearing the list clears the map with it.
  site.setCustomValues(std::nullopt);
  EXPECT_FALSE(site.customValueForKey());
}

TEST(KSSiteRecords, SmallRecords) {
  // true maps to id 1 and false to id 2.
  EXPECT_EQ(KSSiteAccessType::siteAccessTypeWithPublic(true)->siteAccessTypeID(), 1);
  EXPECT_EQ(KSSiteAccessType::siteAccessTypeWithPublic(false)->siteAccessTypeID(), 2);
  KSSiteAccessType named;
  named.setName("public");
  // Without a displayName, description falls back to name.
  EXPECT_EQ(named.description(), "public");

  auto street = KSAddress::addressWithStreetLine1("1 Quay St", std::nullopt, "Portsea", "HT", "PO1", "UK");
  // The street constructor sets no coordinates, so useLatLong stays false and there is no
  // location.
  EXPECT_FALSE(street->useLatLong());
  EXPECT_FALSE(street->location());
  // Coordinates are Values; the integer 2 still yields a longitude of 2.0.
  auto byCoordinates = KSAddress::addressWithLatitude(Value(1.5), Value(2));
  EXPECT_TRUE(byCoordinates->useLatLong());
  ASSERT_TRUE(byCoordinates->location());
  EXPECT_EQ(byCoordinates->location()->longitude, 2.0);
  byCoordinates->setUseLatLong(false);
  EXPECT_TRUE(byCoordinates->location()) << "useLatLong is not consulted";
  // An empty Value for one coordinate is enough to take the location away.
  byCoordinates->setLongitude(Value());
  EXPECT_FALSE(byCoordinates->location());

  KSZone zone;
  const Date entered = Date::fromUnixSeconds(100);
  zone.setEnteredZoneAt(entered);
  // lastEntered gives the entry time until a reentry stamp is set, then gives the reentry time
  // (200 here, not 100).
  EXPECT_EQ(zone.lastEntered(), entered);
  zone.setReenteredZoneAt(Date::fromUnixSeconds(200));
  EXPECT_EQ(zone.lastEntered(), Date::fromUnixSeconds(200));
  auto site = std::make_shared<KSSite>();
  site->setName("before");
  // setSite stores a copy, so the rename after it is not seen through the zone.
  zone.setSite(site);
  site->setName("after");
  EXPECT_EQ(zone.site()->name(), "before") << "the zone keeps its own copy";
}

TEST(KSLassoTest, RedemptionRadius) {
  const struct {
    const char* text;
    double radius;
  } cases[] = {{"1.5", 1.5}, {" 2", 2}, {"2.5m", 2.5}, {"+3", 3}, {"-1", -1}, {"1e1", 10}, {"abc", 0},
               {"", 0},      {"nan", 0}, {"inf", 0},  {"1e999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KSLasso::redemptionRadiusFromText(c.text), c.radius);
  }

  auto beacon = std::make_shared<KSBeacon>();
  // A beacon without the radius custom value gets the default of 0.25.
  EXPECT_EQ(KSLasso(beacon).redemptionRadius(), 0.25);
  auto value = std::make_shared<KSCustomValue>();
  value->setKey("LassoRedemptionRadius");
  value->setValue("1.5");
  // The radius is read from the beacon's custom value keyed LassoRedemptionRadius.
  beacon->setCustomValues(std::vector<std::shared_ptr<KSCustomValue>>{value});
  auto lasso = KSLasso::initWithBeacon(beacon);
  EXPECT_EQ(lasso->redemptionRadius(), 1.5);
  EXPECT_EQ(lasso->beacon(), beacon);
}

// --- site lists ------------------------------------------------------------------------------

std::shared_ptr<KSSite> siteAt(std::string id, std::optional<double> latitude, std::optional<double> longitude) {
  auto site = std::make_shared<KSSite>();
  site->setSiteID(std::move(id));
  // An address is made when either coordinate is given, so a site can have a latitude and an empty
  // longitude, as "latOnly" does.
  if (latitude || longitude) {
    site->setAddress(KSAddress::addressWithLatitude(latitude ? Value(*latitude) : Value(),
                                                    longitude ? Value(*longitude) : Value()));
  }
  return site;
}

std::vector<std::string> idsOf(const site_array::Sites& sites) {
  std::vector<std::string> ids;
  // "-" stands in for a site without an id, so such sites still show in the compared list.
  for (const auto& s : sites) ids.push_back(s->siteID().value_or("-"));
  return ids;
}

// On the equator 0.001 degree of longitude is about 111.2 m.
TEST(KSSiteArray, DistanceSortAndFilter) {
  const Location origin = at(0, 0);
  // Checks the equator figure from the comment above before the tests rely on it.
  EXPECT_NEAR(origin.distanceFromLocation(at(0, 0.001)), 111.195, 0.001);
  const site_array::Sites sites = {siteAt("far", 0, 0.003), siteAt("none", std::nullopt, std::nullopt),
                                   siteAt("near", 0, 0.001), siteAt("latOnly", 0, std::nullopt), siteAt("mid", 0, 0.002)};
  // From longitude 0.0004, "none" and "latOnly" count as 0,0 and lie about 44.5 m away. "near" is
  // about 66.7 m, "mid" about 177.9 m and "far" about 289.1 m. The tie keeps "none" before
  // "latOnly" in both directions.
  const Location from = at(0, 0.0004);
  // Without an address or a coordinate a site counts as lying at 0, 0; ties keep their order.
  EXPECT_EQ(idsOf(site_array::sortedSiteArrayUsingLocation(sites, from, true)),
            (std::vector<std::string>{"none", "latOnly", "near", "mid", "far"}));
  EXPECT_EQ(idsOf(site_array::sortedSiteArrayUsingLocation(sites, from, false)),
            (std::vector<std::string>{"far", "mid", "near", "none", "latOnly"}));

  // The limit is exactly the distance to "mid", so "mid" is kept (at most the limit) and "far" is
  // dropped. "none" and "latOnly" are dropped even at distance 0, because they lack a full
  // location.
  const double limit = origin.distanceFromLocation(at(0, 0.002));
  EXPECT_EQ(idsOf(site_array::filteredSiteArrayUsingLocation(sites, origin, limit)),
            (std::vector<std::string>{"near", "mid"}))
      << "a site exactly at the limit stays; sites without a full location go";
  // One step below the limit, "mid" falls out.
  EXPECT_EQ(idsOf(site_array::filteredSiteArrayUsingLocation(sites, origin, std::nextafter(limit, 0.0))),
            (std::vector<std::string>{"near"}));
}

TEST(KSSiteArray, NameSortFiltersAndLookup) {
  // An address is attached only when a state or a city is given, so site "4" has none.
  auto site = [](std::string id, std::optional<std::string> state, std::optional<std::string> city,
                 std::optional<std::string> name) {
    auto s = std::make_shared<KSSite>();
    s->setSiteID(std::move(id));
    s->setName(std::move(name));
    if (state || city) s->setAddress(KSAddress::addressWithStreetLine1(std::nullopt, std::nullopt, city, state, {}, {}));
    return s;
  };
  const site_array::Sites sites = {site("1", "WA", "Seattle", "b"), site("2", "OR", "Salem", "a"),
                                   site("3", "WA", "Bellevue", "z"), site("4", std::nullopt, std::nullopt, "x"),
                                   site("5", "WA", "Seattle", "a"),  site("6", "WA", "Seattle", "a"),
                                   site("7", "wa", "Aberdeen", "a")};
  // The keys are state, then city, then name. Site 4 has no state and comes first, then OR/Salem,
  // WA/Bellevue, and WA/Seattle a, a, b. Lowercase "wa" sorts after every uppercase state
  // byte-wise. Sites 5 and 6 tie and keep their order, which they also do in the descending run.
  EXPECT_EQ(idsOf(site_array::sortedSiteArrayUsingStateAbbrevAndCityNameAndSiteNameAscending(sites, true)),
            (std::vector<std::string>{"4", "2", "3", "5", "6", "1", "7"}))
      << "byte-wise, stable, a missing state first";
  EXPECT_EQ(idsOf(site_array::sortedSiteArrayUsingStateAbbrevAndCityNameAndSiteNameAscending(sites, false)),
            (std::vector<std::string>{"7", "1", "5", "6", "3", "2", "4"}));

  sites[0]->setTeamID("T");
  sites[2]->setTeamID("T");
  sites[1]->setTeamID("U");
  // Team ids must match exactly; sites without a team id are left out.
  EXPECT_EQ(idsOf(site_array::filteredSiteArrayUsingTeamID(sites, "T")), (std::vector<std::string>{"1", "3"}));
  sites[1]->setSyncStatus(2);
  sites[3]->setSyncStatus(3);
  sites[4]->setSyncStatus(1);
  // Statuses 2 and 3 count as synced or restored; status 1 and the default 0 do not.
  EXPECT_EQ(idsOf(site_array::filteredSiteArrayUsingSyncedOrRestored(sites, true)), (std::vector<std::string>{"2", "4"}));
  // With false the filter keeps the complement: 7 sites minus the 2 that pass.
  EXPECT_EQ(site_array::filteredSiteArrayUsingSyncedOrRestored(sites, false).size(), 5u);

  // Sites "5" and "6" now share an id.
  sites[5]->setSiteID("5");
  EXPECT_EQ(site_array::siteWithSiteID(sites, "5"), sites[4]) << "the first of two sites with one id";
  EXPECT_EQ(site_array::siteWithSiteID(sites, "nope"), nullptr);
  EXPECT_EQ(site_array::siteWithSiteID(sites, std::nullopt), nullptr);
}

// --- beacon and category caches --------------------------------------------------------------

TEST_F(SiteTest, BeaconCacheExpiry) {
  // Each row gives whether a beacon stamp is set, the hub's canRefresh and shouldRefresh flags,
  // and the expected answer. In these rows a stamped site is not expired. An unstamped site is
  // expired unless the hub can refresh but says it should not.
  const struct {
    bool loaded, can, should, expired;
  } cases[] = {{true, false, true, false}, {true, true, true, false}, {false, false, false, true},
               {false, false, true, true}, {false, true, true, true}, {false, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "loaded " << c.loaded << " can " << c.can << " should " << c.should);
    auto site = std::make_shared<KSSite>();
    site->setSiteID("S");
    if (c.loaded) site->setCachedBeaconsAt(now());
    hub->canRefresh = c.can;
    hub->shouldRefresh = c.should;
    // Beacon and category caches follow the same rule.
    EXPECT_EQ(site->hasBeaconsCacheExpired(), c.expired);
    EXPECT_EQ(site->hasCategoriesCacheExpired(), c.expired);
  }
  // The hub is asked about this site's id.
  EXPECT_EQ(hub->askedSiteIDs.back(), "S");
  KSBeaconHubPort::setShared(nullptr);
  EXPECT_TRUE(KSSite().hasBeaconsCacheExpired()) << "without a hub nothing is cached";
}

std::shared_ptr<KSBeacon> beaconOf(const std::string& site, const std::string& serial) {
  auto b = std::make_shared<KSBeacon>();
  b->setSiteID(site);
  b->setSerialNumber(serial);
  return b;
}

TEST_F(SiteTest, PagedBeaconLoadThenCachedAnswers) {
  // The hub starts with another site's beacon, which must never show in this site's answers.
  hub->cached = {beaconOf("other", "X")};
  auto site = KSSite::initWithDictionary(json(R"({"id": "S", "teamID": "T"})"));
  std::vector<std::vector<std::string>> answers;
  auto serials = [&](const KSSite::Beacons& beacons) {
    std::vector<std::string> out;
    for (const auto& b : beacons) out.push_back(*b->serialNumber());
    answers.push_back(out);
  };
  // There is no beacon stamp yet, so preferCached still sends a request.
  site->getBeaconsWithSuccess(serials, nullptr, true);
  ASSERT_EQ(client->pending.size(), 1u) << "an expired cache loads even with preferCached";
  // One paged request for the site's beacons under its team, with no parameters.
  EXPECT_EQ(client->pending.front().method, "PAGES");
  EXPECT_EQ(client->pending.front().path, "teams/T/sites/S/beacons");
  EXPECT_EQ(client->pending.front().parameters, Value(Dict{}));

  const char* shared = R"({"id": "C1", "name": "Entrances"})";
  // The second argument says whether more pages follow. Category C1 is listed on both A and B.
  client->page(*json(std::string(R"([{"serialNumber": "A", "siteID": "S", "categories": [)") + shared + "]}]").array(),
               true);
  // This page also holds category C2, a category without an id, and an entry that is not an
  // object. Only B answers, so the non-object entry is skipped, and the category count below shows
  // the id-less category is dropped.
  client->page(*json(std::string(R"([{"serialNumber": "B", "siteID": "S", "categories": [)") + shared +
                     R"(, {"id": "C2"}, {"name": "no id"}]}, "not an object"])")
                    .array(),
               true);
  client->page(*json(R"([{"serialNumber": "C", "siteID": "S"}])").array(), false);
  // Success runs once per page with the growing list: 1, then 2, then 3 beacons.
  EXPECT_EQ(answers, (std::vector<std::vector<std::string>>{{"A"}, {"A", "B"}, {"A", "B", "C"}}));
  ASSERT_EQ(hub->syncResults.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Only the last page makes the result the site's whole list.
    EXPECT_EQ(hub->syncResults[i].siteID, i == 2 ? std::optional<std::string>("S") : std::nullopt);
    EXPECT_EQ(hub->syncResults[i].httpStatusCode, 200);
  }
  EXPECT_EQ(site->cachedBeaconsAt(), now());
  EXPECT_FALSE(site->hasBeaconsCacheExpired());
  const auto categories = site->cachedCategories();
  ASSERT_TRUE(categories);
  ASSERT_EQ(categories->size(), 2u) << "one category shared by two beacons is held once";
  EXPECT_EQ(categories->at(0)->categoryID(), "C1");
  EXPECT_EQ(categories->at(1)->categoryID(), "C2");

  // From now on preferCached answers from the cache, and only when the main queue runs.
  answers.clear();
  // A beacon added straight to the hub shows in the next cached answer, so cached answers read the
  // hub at answer time.
  hub->cached.push_back(beaconOf("S", "D"));
  site->getBeaconsWithSuccess(serials, nullptr, true);
  std::vector<std::string> categoryIDs;
  site->getCategoriesWithSuccess(
      [&](const KSSite::Categories& found) {
        for (const auto& c : found) categoryIDs.push_back(*c->categoryID());
      },
      nullptr, true);
  // Neither answer arrives and no request is sent until the main queue runs.
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(client->pending.empty());
  scheduler->runUntilIdle();
  // The other site's beacon "X" stays out.
  EXPECT_EQ(answers, (std::vector<std::vector<std::string>>{{"A", "B", "C", "D"}}));
  EXPECT_EQ(categoryIDs, (std::vector<std::string>{"C1", "C2"}));
}

TEST_F(SiteTest, LoadFailuresAndCategoryLoads) {
  auto site = KSSite::initWithDictionary(json(R"({"id": "S", "teamID": "T"})"));
  const platform::Error offline{"NSURLErrorDomain", -1009, "offline"};
  std::optional<platform::Error> failed;
  std::vector<std::size_t> pages;
  // A category load on a site walks the same paged beacon request; its categories come from the
  // beacons' lists.
  site->getCategoriesWithSuccess([&](const KSSite::Categories& c) { pages.push_back(c.size()); },
                                 [&](const platform::Error& e) { failed = e; }, true);
  client->page(*json(R"([{"serialNumber": "A", "siteID": "S", "categories": [{"id": "C1"}]}])").array(), true);
  // The failure reaches the handler unchanged after one page was delivered.
  client->fail(offline);
  EXPECT_EQ(pages, std::vector<std::size_t>{1});
  EXPECT_EQ(failed, offline);

  // Loads without handlers still fill the caches; a record released by its caller lives
  // until its load ends.
  std::weak_ptr<KSSite> weak = site;
  site->getBeaconsWithSuccess(nullptr, nullptr, false);
  // The caller lets go of the site while a page is still due.
  site.reset();
  EXPECT_FALSE(weak.expired());
  client->page(*json(R"([{"serialNumber": "B", "siteID": "S"}])").array(), false);
  // The last page (no more pages) ends the load, and with it the last reference.
  EXPECT_TRUE(weak.expired());
  // The hub now holds A and B from the two loads.
  EXPECT_EQ(hub->cached.size(), 2u);
}

// A walk that stops short of the list's end (a next page follows, then the failure) keeps the
// beacons it delivered but never makes them the site's whole list.
TEST_F(SiteTest, ABeaconLoadCutShortIsNotTheSitesWholeList) {
  auto site = KSSite::initWithDictionary(json(R"({"id": "S", "teamID": "T"})"));
  std::optional<platform::Error> failed;
  site->getBeaconsWithSuccess(nullptr, [&](const platform::Error& e) { failed = e; }, false);
  client->page(*json(R"([{"serialNumber": "A", "siteID": "S"}])").array(), true);
  // The failure arrives after a page that promised more.
  client->fail(platform::Error{"org.kestrine.KestrineSDK.ErrorDomain", -1, "The list ended before its last page"});
  ASSERT_EQ(hub->syncResults.size(), 1u);
  // No site id on the result, so the hub keeps the beacon without treating it as the site's whole
  // list.
  EXPECT_EQ(hub->syncResults[0].siteID, std::nullopt);
  EXPECT_EQ(hub->syncResults[0].beacons.size(), 1u);
  EXPECT_TRUE(failed);
}

// Several queues write a site's custom values while others read and copy them: every map
// read is one whole list's (n pairs, each of value n), and copies carry a list with its map.
TEST(KSSiteConcurrency, CustomValuesAndMapStayTogether) {
  auto site = std::make_shared<KSSite>();
  // A list of n pairs keys them k0 to k(n-1) and gives each the value n. A map built from two
  // different lists would then hold a value that differs from its size.
  auto listOf = [](int n) {
    KSSite::CustomValues values;
    for (int i = 0; i < n; ++i) {
      auto v = std::make_shared<KSCustomValue>();
      v->setKey("k" + std::to_string(i));
      v->setValue(std::to_string(n));
      values.push_back(v);
    }
    return values;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // The two writers cycle n through 1 to 5, offset by one from each other.
      for (int i = 0; i < 400; ++i) site->setCustomValues(listOf(1 + (i + w) % 5));
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        if (auto map = site->customValueForKey()) {
          // Counts every value that differs from the size of the map it was read in.
          for (const auto& [key, value] : *map) mismatches += std::to_string(map->size()) != value;
        }
        auto copy = site->copy();
        auto list = copy->customValues();
        auto copied = copy->customValueForKey();
        // A copy's map must match its own list in size.
        if (list && (!copied || copied->size() != list->size())) ++mismatches;
        (void)site->toDictionary();
      }
    });
  }
  // The readers keep going until both writers finish, then stop.
  for (int w = 0; w < 2; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace velmora::kestrine
