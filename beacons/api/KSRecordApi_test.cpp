/*
 * Tests the record calls against a loopback cloud fake. First it checks the request builders, row
 * by row, for method, escaped path and parameters. Then it drives the KSRecordApi calls through
 * ApiTestWorld, draining its scheduler until each call's callback sets a flag. Stub cache ports
 * keep every sync result they are handed, so tests can count pages and confirm that failed calls
 * leave the caches untouched. A second fixture registers hub and site stubs as the shared ports,
 * so app and team records loading their own beacons and sites reach the same cloud; every shared
 * registration is undone in teardown or by a scoped guard.
 */
#include "beacons/api/KSRecordApi.h"

#include <gtest/gtest.h>

#include <set>

#include "beacons/foundation/KSJSONModelError.h"
#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSApp.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconPendingRecords.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSPerson.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSSiteCachePort.h"
#include "beacons/model/KSTargetSpeed.h"
#include "beacons/model/KSTeam.h"
#include "platform/net/URLCache.h"
#include "testing/ApiTestSupport.h"
#include "testing/ScopedModelRegistry.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using velmora::testing::ApiTestWorld;
using velmora::testing::BeaconCloudFake;

// Imports a fixture through the model's own dictionary initializer. It uses EXPECT rather than
// ASSERT because gtest's fatal assertions only compile in void functions, and this helper returns
// the record, null included.
template <class T>
std::shared_ptr<T> record(Value dict) {
  auto r = T::initWithDictionary(dict);
  EXPECT_TRUE(r) << "fixture does not import";
  return r;
}

// Each builder returns an optional request, and nullopt means the record lacks the identity its
// path needs. Ids are percent-escaped in paths: "B 1" becomes "B%201" and "T/1" becomes "T%2F1". A
// bluetooth address is upper-cased instead, so "aa:bb" becomes "AA:BB" with its colons kept.
TEST(KSRecordRequests, PathsBodiesAndQueries) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B 1"}, {"bluetoothAddress", "aa:bb"}}));
  // This beacon has an address but no id, so its refresh path is built from the address.
  auto addressOnly = record<KSBeacon>(Value::makeDict({{"bluetoothAddress", "aa:bb"}}));
  // A default beacon has neither id nor address, so refreshBeacon refuses it and gives nullopt.
  auto none = std::make_shared<KSBeacon>();
  auto team = record<KSTeam>(Value::makeDict({{"id", "T/1"}, {"name", "Ops"}}));
  // The site is built through setters; its id "S1" needs no escaping, so its path segments read as
  // given.
  auto site = std::make_shared<KSSite>();
  site->setSiteID("S1");
  site->setName("Lot");
  auto app = record<KSApp>(Value::makeDict({{"id", "A1"}}));

  using R = KSApiRequest;
  // Pairs a builder's result with the expected request; an expected nullopt asserts that the
  // builder refuses.
  struct Row {
    const char* name;
    std::optional<R> got;
    std::optional<R> expected;
  };
  // The move sends keepCategories as 1 for true, and the beacon ids as an array of the raw,
  // unescaped id. Confirm carries no parameters. Latest beacon reuses the refresh path with a
  // version query, and target speeds pass the caller's query through unchanged.
  const std::vector<Row> rows = {
      {"update beacon", record_requests::updateBeacon(*beacon),
       R{"PUT", "beacons/B%201", Value::makeDict({{"beacon", beacon->toDictionary()}})}},
      {"move", record_requests::moveBeaconToTeam(*beacon, *team, *site, true),
       R{"POST", "beacontransfer",
         Value::makeDict({{"teamID", "T/1"}, {"siteID", "S1"}, {"beaconIDs", Value::makeArray({"B 1"})},
                          {"keepCategories", 1}})}},
      {"version", record_requests::beaconVersion(*beacon, 7), R{"GET", "beacons/B%201/versions/7", {}}},
      {"latest version", record_requests::latestBeaconVersion(*beacon), R{"GET", "beacons/B%201/versions/latest", {}}},
      {"confirm: no body", record_requests::confirmBeaconVersion(*beacon, 7),
       R{"PUT", "beacons/B%201/versions/7/confirm", {}}},
      {"refresh by id", record_requests::refreshBeacon(*beacon), R{"GET", "beacons/B%201", {}}},
      {"refresh by address", record_requests::refreshBeacon(*addressOnly), R{"GET", "beacons/AA:BB", {}}},
      {"refresh without identity", record_requests::refreshBeacon(*none), std::nullopt},
      {"latest beacon", record_requests::latestBeacon(*beacon),
       R{"GET", "beacons/B%201", Value::makeDict({{"version", "latest"}})}},
      {"target speeds", record_requests::beaconTargetSpeeds(*beacon, Value::makeDict({{"x", 1}})),
       R{"GET", "beacons/B%201/targetspeeds", Value::makeDict({{"x", 1}})}},
      {"update site", record_requests::updateSite(*site, std::string("T/1")),
       R{"PUT", "teams/T%2F1/sites/S1", Value::makeDict({{"site", site->toDictionary()}})}},
      {"app token", record_requests::appToken(*app), R{"GET", "apps/A1/requestapptoken", {}}},
      {"team sites", record_requests::teamSites(*team), R{"GET", "teams/T%2F1/sites", {}}},
      {"delete site", record_requests::deleteSite(*site), R{"DELETE", "sites/S1", {}}},
      {"delete team", record_requests::deleteTeam(*team), R{"DELETE", "teams/T%2F1", {}}},
      {"move without team id", record_requests::moveBeaconToTeam(*beacon, KSTeam(), *site, false), std::nullopt},
  };
  // The ASSERT on presence ends the test at the first row whose optional differs, so an empty
  // expected optional is never dereferenced.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.got.has_value(), row.expected.has_value());
    if (row.got) {
      EXPECT_EQ(row.got->method, row.expected->method);
      EXPECT_EQ(row.got->path, row.expected->path);
      EXPECT_EQ(row.got->parameters, row.expected->parameters);
    }
  }
  // createSite posts to the flat "sites" path. The team's id goes into the site dictionary rather
  // than into the path, so "T/1" stays unescaped there.
  auto created = record_requests::createSite(*team, *site);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->path, "sites");
  EXPECT_EQ(created->parameters["site"]["teamID"], Value("T/1"));
}

// Beacon-cache stub: it keeps every sync result and answers yes to every caching question, while
// every lookup finds nothing, so tests see exactly what the API hands over.
struct Hub : KSApiBeaconCachePort {
  std::vector<KSBeaconSyncResult> results;
  void cacheBeaconsFromSyncResult(const KSBeaconSyncResult& r) override { results.push_back(r); }
  bool canCacheRefreshForApp() override { return true; }
  bool canCacheFullSyncForApp() override { return true; }
  bool canCacheRefreshForSiteID(const std::string&) override { return true; }
  bool canCacheFullSyncForSiteID(const std::string&) override { return true; }
  std::shared_ptr<KSBeacon> cachedBeaconWithSerialNumber(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeacon> cachedBeaconWithBluetoothAddress(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeacon> cachedBeaconWithBeaconID(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeacon> cachedBeaconWithIBeaconKey(const std::string&) override { return nullptr; }
  std::shared_ptr<KSBeacon> cachedBeaconWithEddystoneUIDString(const std::string&) override { return nullptr; }
};

// Site-cache stub in the same manner, reporting every cache as expired so nothing is served from
// it.
struct Sites : KSApiSiteCachePort {
  std::vector<KSSiteSyncResult> results;
  void cacheSitesFromSyncResult(const KSSiteSyncResult& r) override { results.push_back(r); }
  std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string&) override { return nullptr; }
  bool hasCacheExpiredForSiteWithID(const std::string&) override { return true; }
  bool hasCacheExpiredForSitesForApp() override { return true; }
};

// Each port getter is a lambda holding a copy of the stub's shared pointer, so the API reaches the
// very objects the test inspects. Success callbacks set done themselves; failure() sets it for
// errors.
class KSRecordApiTest : public ::testing::Test {
 protected:
  ApiTestWorld world;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::shared_ptr<Sites> sites = std::make_shared<Sites>();
  KSRecordApi api{world.client, KSApiOperationManagerPorts{.beaconCache = [h = hub] { return h; },
                                                           .siteCache = [s = sites] { return s; }}};
  bool done = false;
  std::optional<platform::Error> error;
  // Stores the error and marks done, so run() returns on a failure as well as on a success.
  KSRecordApi::Failure failure() {
    return [this](const platform::Error& e) {
      error = e;
      done = true;
    };
  }
  // drainUntil must see done before the world gives up, or the ASSERT fails the test. The final
  // drain runs whatever the callback left queued, so later checks see settled state.
  void run() {
    ASSERT_TRUE(world.drainUntil([&] { return done; }));
    world.drain();
  }
};

// A list reply whose array sits under another key fails with the call's own domain and code -1.
TEST_F(KSRecordApiTest, ListsUnderAMissingKeyFailWithTheCallsOwnError) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B1"}}));
  world.cloud.putList("beacons/B1/targetspeeds", "somethingElse", {});
  api.getTargetSpeeds(beacon, {}, [&](const auto&) { done = true; }, failure());
  run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.kestrine.KSBeacon+Api");
  EXPECT_EQ(error->code, -1);
  EXPECT_EQ(error->localizedDescription, "Response Did Not Include Target Speeds");

  // The fixture's flags carry over between calls in one test, so they are reset before the second
  // call.
  done = false;
  error.reset();
  std::optional<std::size_t> count;
  // The same reply with its empty array under "targetSpeeds" succeeds with zero items, so an empty
  // list is not an error.
  world.cloud.putList("beacons/B1/targetspeeds", "targetSpeeds", {});
  api.getTargetSpeeds(beacon, {}, [&](const auto& list) { count = list.size(); done = true; }, failure());
  run();
  EXPECT_EQ(count, 0u);
}

// A reply without its record key fails with the record import's own error for a nil input,
// one with something else under the key with the import's invalid-data error; the receiver
// and the caches stay as they were.
TEST_F(KSRecordApiTest, ARecordReplyWithoutItsKeyFailsWithTheImportsError) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B1"}, {"name", "Mine"}}));
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  auto person = record<KSPerson>(Value::makeDict({{"id", "P1"}}));
  auto site = record<KSSite>(Value::makeDict({{"name", "Lot"}}));
  // A valid record stored under a key the calls do not read, so the import finds nothing under the
  // right key.
  const auto wrongKey = Value::makeDict({{"id", "X"}});
  world.cloud.putRecord("beacons/B1", "other", wrongKey);
  world.cloud.putRecord("beacons/B1/versions/4", "other", wrongKey);
  // Here the right key is present but holds a string, which takes the invalid-data path instead of
  // the nil-input one.
  world.cloud.putRecord("beacons/B1/versions/latest", "version", Value("not a record"));
  world.cloud.setWriteReply("POST", "sites", 200, Value::makeDict({{"other", wrongKey}}));
  world.cloud.setWriteReply("POST", "teams", 200, Value::makeDict({{"team", Value()}}));
  // Success callbacks in this loop only end the drain; a success would then fail the ASSERT on the
  // error.
  const auto fail = [this](const auto&...) { done = true; };
  // createSite's failure callback takes the team before the error, so it needs its own handler.
  const auto teamFailure = [this](std::shared_ptr<KSTeam>, const platform::Error& e) {
    error = e;
    done = true;
  };
  const struct {
    const char* name;
    std::function<void()> call;
    std::int64_t code;
  } cases[] = {
      {"refresh: no beacon", [&] { api.refreshBeacon(beacon, fail, failure()); }, KSJSONModelError::kInputIsNil},
      {"latest beacon: no beacon", [&] { api.getLatestBeacon(beacon, fail, failure()); }, KSJSONModelError::kInputIsNil},
      {"version: no version", [&] { api.getBeaconVersion(beacon, 4, fail, failure()); }, KSJSONModelError::kInputIsNil},
      {"latest version: a string", [&] { api.getLatestBeaconVersion(beacon, fail, failure()); },
       KSJSONModelError::kInvalidData},
      {"create site: no site", [&] { api.createSite(team, site, fail, teamFailure); }, KSJSONModelError::kInputIsNil},
      // The reply's serializer drops keys whose value is null: the record is missing.
      {"create team: null", [&] { api.createTeam(person, team, fail, failure()); }, KSJSONModelError::kInputIsNil},
  };
  // Each case clears the flags and runs its call to completion. Every case is checked for the
  // JSON-model domain and its code; only the nil-input cases also have a fixed description.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    done = false;
    error.reset();
    c.call();
    run();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, KSJSONModelErrorDomain);
    EXPECT_EQ(error->code, c.code);
    if (c.code == KSJSONModelError::kInputIsNil) {
      EXPECT_EQ(error->localizedDescription, "Initializing model with nil input object.");
    }
  }
  // After every case has failed, the beacon keeps its name, neither stub got a sync result, and
  // neither the team nor the person gained a record.
  EXPECT_EQ(beacon->name(), "Mine");
  EXPECT_TRUE(hub->results.empty());
  EXPECT_TRUE(sites->results.empty());
  EXPECT_EQ(team->siteCount(), 0);
  EXPECT_EQ(person->teamCount(), 0);
}

// The site and app calls hand the record back with what the server said; a new site goes
// out as the team's and keeps that team's id.
TEST_F(KSRecordApiTest, SiteAndAppCallsAnswerWithTheirRecord) {
  auto site = record<KSSite>(Value::makeDict({{"id", "S1"}, {"name", "Lot"}}));
  auto app = record<KSApp>(Value::makeDict({{"id", "A1"}}));
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  // Each PUT gets a marker body, so the test can see that the server's reply reaches success
  // unchanged.
  world.cloud.setWriteReply("PUT", "teams/T1/sites/S1", 200, Value::makeDict({{"ok", 1}}));
  world.cloud.setWriteReply("PUT", "apps/A1", 200, Value::makeDict({{"ok", 2}}));
  // The token is read from the reply's "appToken" key.
  world.cloud.putRecord("apps/A1/requestapptoken", "appToken", Value("tok-2"));

  std::shared_ptr<KSSite> updatedSite;
  Value siteReply;
  api.updateSite(site, std::string("T1"), [&](auto s, const Value& reply) {
    updatedSite = s;
    siteReply = reply;
    done = true;
  }, failure());
  run();
  // The callback receives the same shared pointer that was passed in, not a new record.
  EXPECT_EQ(updatedSite, site);
  EXPECT_EQ(siteReply["ok"], Value(1));

  done = false;
  std::shared_ptr<KSApp> updatedApp;
  Value appReply;
  api.updateApp(app, [&](auto a, const Value& reply) {
    updatedApp = a;
    appReply = reply;
    done = true;
  }, failure());
  run();
  EXPECT_EQ(updatedApp, app);
  EXPECT_EQ(appReply["ok"], Value(2));

  done = false;
  std::shared_ptr<KSApp> tokenApp;
  std::optional<std::string> token;
  api.getAppToken(app, [&](auto a, std::optional<std::string> t) {
    tokenApp = a;
    token = t;
    done = true;
  }, [&](auto, const platform::Error& e) { error = e; done = true; });
  run();
  EXPECT_EQ(tokenApp, app);
  EXPECT_EQ(token, "tok-2");

  done = false;
  // A 500 on the token route: the failure callback still receives the app alongside the error.
  world.cloud.setFault("GET", "apps/A1/requestapptoken", BeaconCloudFake::Fault{.status = 500});
  std::shared_ptr<KSApp> failedApp;
  api.getAppToken(app, [&](auto, auto) { done = true; }, [&](auto a, const platform::Error& e) {
    failedApp = a;
    error = e;
    done = true;
  });
  run();
  EXPECT_EQ(failedApp, app);
  EXPECT_TRUE(error);

  done = false;
  // This site has no team id; createSite gives it the team's id before sending, as the last logged
  // body shows.
  auto fresh = record<KSSite>(Value::makeDict({{"name", "New lot"}}));
  world.cloud.setWriteReply("POST", "sites", 200, Value::makeDict({{"site", Value::makeDict({{"id", "S2"}})}}));
  api.createSite(team, fresh, [&](auto, auto) { done = true; }, [&](auto, const platform::Error& e) {
    error = e;
    done = true;
  });
  run();
  EXPECT_EQ(fresh->teamID(), "T1");
  EXPECT_EQ(world.cloud.log().back().json["site"]["teamID"], Value("T1"));
}

// The beacon has no id, so the refresh goes by address. The server's id B7 is taken up. The hub
// receives one result keyed by the address type and string, carrying the reply's status.
TEST_F(KSRecordApiTest, RefreshByAddressCopiesServerFieldsAndASummaryKeepsTheDetails) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"bluetoothAddress", "AA:BB"}, {"name", "Gate 1"}}));
  world.cloud.putRecord("beacons/AA:BB", "beacon",
                        Value::makeDict({{"id", "B7"}, {"bluetoothAddress", "AA:BB"}, {"name", "Renamed"}}));
  api.refreshBeacon(beacon, [&] { done = true; }, failure());
  run();
  EXPECT_FALSE(error);
  EXPECT_EQ(beacon->beaconID(), "B7");
  EXPECT_EQ(beacon->name(), "Gate 1");  // no createdAt: a summary
  ASSERT_EQ(hub->results.size(), 1u);
  EXPECT_EQ(hub->results[0].beaconIdentifierType, KSBeaconIdentifierTypeBluetoothAddress);
  EXPECT_EQ(hub->results[0].beaconIdentifierString, "AA:BB");
  EXPECT_EQ(hub->results[0].httpStatusCode, 200);
}

// With a URL cache on the client and a cloud that marks its replies fresh, a refresh after an
// update reads the updated record, not the one the cache kept from before it.
TEST_F(KSRecordApiTest, ARefreshAfterAnUpdateReadsTheUpdatedRecordThroughTheCache) {
  // The fake marks every reply fresh for 600 seconds, and the new client has a URL cache built
  // with capacity 1 << 20 (1048576). This lets a repeated GET be answered without reaching the
  // cloud.
  world.cloud.addReplyHeader("Cache-Control", "max-age=600");
  auto client = KSApiClient::create(world.cloud.baseUrl(), world.scheduler,
                                    {.defaultTimeoutSeconds = 10,
                                     .urlCache = std::make_shared<platform::net::URLCache>(1 << 20)});
  // A second API over the caching client; only the beacon cache port is set, and the site port is
  // left empty.
  KSRecordApi cached{client, KSApiOperationManagerPorts{.beaconCache = [h = hub] { return h; }}};
  // Replaces the server's B1 record; only siteName changes between calls.
  const auto serverHolds = [&](const char* siteName) {
    world.cloud.putRecord("beacons/B1", "beacon",
                          Value::makeDict({{"id", "B1"}, {"bluetoothAddress", "AA:BB"}, {"siteName", siteName}}));
  };
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B1"}, {"bluetoothAddress", "AA:BB"}}));
  serverHolds("Level 1");
  // Each refresh resets done and fails the test with the error's description if the refresh fails.
  const auto refresh = [&] {
    done = false;
    cached.refreshBeacon(beacon, [&] { done = true; }, failure());
    run();
    ASSERT_FALSE(error) << error->localizedDescription;
  };
  refresh();
  EXPECT_EQ(beacon->siteName(), "Level 1");
  refresh();  // fresh: from the cache
  // One hit after two refreshes: the second was served from the URL cache.
  EXPECT_EQ(world.cloud.hits("GET", "beacons/B1"), 1u);

  beacon->setSiteName("Level 2");
  done = false;
  // The update is a PUT on the same path. The later hit count of 2 shows the test counts on the
  // update leaving the cached GET reply unused.
  cached.updateBeacon(beacon, [&](auto) { done = true; }, failure());
  run();
  ASSERT_FALSE(error);
  serverHolds("Level 2");  // what the update made of the record
  refresh();
  EXPECT_EQ(beacon->siteName(), "Level 2");
  EXPECT_EQ(world.cloud.hits("GET", "beacons/B1"), 2u);
  refresh();  // the new reply is cached in its turn
  EXPECT_EQ(world.cloud.hits("GET", "beacons/B1"), 2u);
}

// The latest beacon request is the plain beacon path with version=latest in its query. Its answer
// is a separate record, so the receiver keeps "Mine" and the hub gets nothing.
TEST_F(KSRecordApiTest, TheLatestBeaconIsANewRecordAndTouchesNothingElse) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B1"}, {"name", "Mine"}}));
  world.cloud.putRecord("beacons/B1", "beacon", Value::makeDict({{"id", "B1"}, {"name", "Latest"}}));
  std::shared_ptr<KSBeacon> latest;
  api.getLatestBeacon(beacon, [&](auto b) { latest = b; done = true; }, failure());
  run();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->name(), "Latest");
  EXPECT_EQ(beacon->name(), "Mine");
  EXPECT_TRUE(hub->results.empty());
  EXPECT_EQ(world.cloud.log().at(0).query.at("version"), "latest");
}

// The beacon cannot be fetched after the transfer: its GET is faulted with 404.
TEST_F(KSRecordApiTest, AMoveWhoseRefreshFailsReportsTheRefreshsError) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B1"}}));
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  KSSite site;
  site.setSiteID("S1");
  world.cloud.setFault("GET", "beacons/B1", BeaconCloudFake::Fault{.status = 404});
  api.moveBeaconToTeam(beacon, *team, site, false, [&](auto) { done = true; }, failure());
  run();
  // The POST is made once, and the error reported is the one from the GET that follows it, with
  // 404 under the status key of its userInfo.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->userInfo.at(std::string(KSNetworkingTaskResponseStatusCodeKey)), Value(404));
  EXPECT_EQ(world.cloud.hits("POST", "beacontransfer"), 1u);
  // keepCategories false goes out as 0.
  EXPECT_EQ(world.cloud.log().at(0).json["keepCategories"], Value(0));
}

// The host makes the record-call object for one call and lets it go at once: the transfer's
// reply still refreshes the beacon into the hub and reaches success.
TEST_F(KSRecordApiTest, AMoveMadeFromATemporaryStillRefreshesTheBeacon) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B1"}}));
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  KSSite site;
  site.setSiteID("S1");
  world.cloud.putRecord("beacons/B1", "beacon", Value::makeDict({{"id", "B1"}, {"teamID", "T1"}, {"siteID", "S1"}}));
  std::shared_ptr<KSBeacon> moved;
  // The temporary KSRecordApi is destroyed at the end of this full expression, before run(). The
  // completion, the hub result and the single GET afterwards show that the call keeps alive what
  // it still needs.
  KSRecordApi(world.client, KSApiOperationManagerPorts{.beaconCache = [h = hub] { return h; }})
      .moveBeaconToTeam(beacon, *team, site, true, [&](auto b) { moved = b; done = true; }, failure());
  run();
  EXPECT_FALSE(error);
  EXPECT_EQ(moved, beacon);
  EXPECT_EQ(beacon->teamID(), "T1");
  EXPECT_EQ(hub->results.size(), 1u);
  EXPECT_EQ(world.cloud.hits("GET", "beacons/B1"), 1u);
}

TEST_F(KSRecordApiTest, ConfirmSendsNoBodyAndAlertsFailAtOnceWithoutRequest) {
  auto beacon = record<KSBeacon>(Value::makeDict({{"id", "B1"}}));
  // Both callbacks only end the drain; the test checks the request itself: a PUT with an empty
  // body.
  api.confirmBeaconVersion(beacon, 3, [&](auto&&, auto&&) { done = true; }, [&](auto&&, auto&&) { done = true; });
  run();
  EXPECT_EQ(world.cloud.log().at(0).method, "PUT");
  EXPECT_EQ(world.cloud.log().at(0).body, "");

  bool failed = false;
  // A team without an id: getAlerts fails before returning, passing a null team and a null error,
  // and sends nothing. The log still holds only the confirm. FAIL marks the test failed if success
  // is ever called.
  api.getAlerts(std::make_shared<KSTeam>(), [] { FAIL(); }, [&](auto team, auto e) { failed = !team && !e; });
  EXPECT_TRUE(failed);
  EXPECT_EQ(world.cloud.log().size(), 1u);
}

// Lists are walked in pages of 100, and each answer carries the accumulated list. For 250 apps the
// answers are 100, 200 and 250.
TEST_F(KSRecordApiTest, TeamListsAccumulateOverTheWalk) {
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  platform::Array apps, siteItems;
  for (int i = 0; i < 250; ++i) apps.push_back(Value::makeDict({{"id", "A" + std::to_string(i)}}));
  for (int i = 0; i < 120; ++i) siteItems.push_back(Value::makeDict({{"id", "S" + std::to_string(i)}}));
  world.cloud.putList("teams/T1/apps", "apps", apps);
  world.cloud.putList("teams/T1/sites", "sites", siteItems);
  // The single placeholder app must be gone afterwards: the walk replaces the cached list instead
  // of appending to it.
  team->setCachedApps({std::make_shared<KSApp>()});  // an earlier walk's list is replaced

  std::vector<std::size_t> seen;
  // done becomes true only at the third answer, because every page answers.
  api.getApps(team, [&](auto, const auto& list) { seen.push_back(list.size()); done = seen.size() == 3; },
              [&](auto, const auto& e) { error = e; done = true; }, /*preferCached=*/false);
  run();
  EXPECT_EQ(seen, (std::vector<std::size_t>{100, 200, 250}));
  EXPECT_EQ(team->cachedApps().size(), 250u);
  // The cache time is the world's clock at the walk.
  EXPECT_EQ(team->cachedAppsAt(), world.now());

  // Fresh now: the cached list comes later on the main queue, without a request.
  done = false;
  world.cloud.clearLog();
  bool onMain = false;
  // With a fresh cache and preferCached, the callback is not run inside the call (done is still
  // false right after it). It runs later on the main queue with all 250 apps and no request. A
  // null failure callback is accepted.
  api.getApps(team, [&](auto, const auto& list) {
    onMain = world.scheduler->mainQueue()->isCurrent() && list.size() == 250;
    done = true;
  }, nullptr, /*preferCached=*/true);
  EXPECT_FALSE(done);
  run();
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(world.cloud.log().empty());

  done = false;
  std::vector<std::size_t> siteCounts;
  // Sites report the team's cached count after each page: 100, then 120. The site cache gets one
  // result per page, so the second result holds just the last 20.
  api.getSites(team, [&](auto t, const auto& list) {
    siteCounts.push_back(t->numberOfSitesCached());
    done = list.size() == 120;
  }, nullptr, /*preferCached=*/false);
  run();
  EXPECT_EQ(siteCounts, (std::vector<std::size_t>{100, 120}));
  ASSERT_EQ(sites->results.size(), 2u);
  EXPECT_EQ(sites->results[1].sites.size(), 20u);
}

// createTeam posts the team's dictionary. The person's count becomes 1, and its cache holds the
// very record the callback received.
TEST_F(KSRecordApiTest, CreatingAndDeletingKeepTheCountsAndCaches) {
  auto person = record<KSPerson>(Value::makeDict({{"id", "P1"}}));
  auto team = record<KSTeam>(Value::makeDict({{"name", "New"}}));
  world.cloud.setWriteReply("POST", "teams", 200, Value::makeDict({{"team", Value::makeDict({{"id", "T9"}, {"name", "New"}})}}));
  std::shared_ptr<KSTeam> created;
  api.createTeam(person, team, [&](auto t) { created = t; done = true; }, failure());
  run();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->teamID(), "T9");
  EXPECT_EQ(person->teamCount(), 1);
  EXPECT_EQ(person->cachedTeamWithTeamID("T9"), created);
  EXPECT_EQ(world.cloud.log().at(0).json["team"]["name"], Value("New"));

  done = false;
  // Deleting removes the team from the person and sends the request to the id the server assigned;
  // the fake logs paths with an /api prefix.
  api.deleteTeam(person, created, [&] { done = true; }, failure());
  run();
  EXPECT_EQ(person->teamCount(), 0);
  EXPECT_EQ(person->cachedTeamWithTeamID("T9"), nullptr);
  EXPECT_EQ(world.cloud.log().back().path, "/api/teams/T9");
}

// The categories are created through the team's own call (and so through the registered
// client): all at once, one success with every created category, one failure per failed one,
// and nothing at all for an empty list.
TEST_F(KSRecordApiTest, CreatingCategoriesReportsOnceWhenAllAreCreated) {
  // Categories are created through the team, which uses the shared client, so it is registered
  // here. The guard clears the registration on every way out of the test, an ASSERT's early return
  // included.
  KSApiClientPort::setShared(world.client);
  struct Unregister {
    ~Unregister() { KSApiClientPort::setShared(nullptr); }
  } unregister;
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  // Builds three new categories plus a null entry on each call. The null entry yields neither a
  // POST nor a created category, hence 3 of each.
  const auto categories = [] {
    std::vector<std::shared_ptr<KSCategory>> out;
    for (const char* name : {"Gate", "Lift", "Exit"}) {
      auto c = std::make_shared<KSCategory>();
      c->setCategoryID(std::string("C-") + name);
      c->setName(std::string(name));
      out.push_back(c);
    }
    out.push_back(nullptr);
    return out;
  };

  int successes = 0;
  std::vector<std::shared_ptr<KSCategory>> created;
  // One success carrying all three. The names are compared as a set, because the test does not
  // rely on the order in which the creations finish.
  api.createCategories(team, categories(), [&](const auto& all) { ++successes; created = all; done = true; },
                       failure());
  run();
  EXPECT_EQ(successes, 1);
  ASSERT_EQ(created.size(), 3u);
  std::set<std::string> names;
  for (const auto& c : created) names.insert(c->name().value_or(""));
  EXPECT_EQ(names, (std::set<std::string>{"Gate", "Lift", "Exit"}));
  EXPECT_EQ(world.cloud.hits("POST", "categories"), 3u);
  // The team's id goes into each category body.
  EXPECT_EQ(world.cloud.log().at(0).json["category"]["teamID"], Value("T1"));

  // With a 500 on every POST, each category fails on its own: three failure calls and no success
  // at all.
  BeaconCloudFake::Fault fault;
  fault.status = 500;
  world.cloud.setFault("POST", "categories", fault);
  int failures = 0;
  successes = 0;
  api.createCategories(team, categories(), [&](const auto&) { ++successes; },
                       [&](const platform::Error&) { ++failures; });
  ASSERT_TRUE(world.drainUntil([&] { return failures == 3; }));
  world.drain();
  EXPECT_EQ(successes, 0);

  world.cloud.clearLog();
  // An empty list calls neither callback and sends nothing, so the caller hears nothing back.
  api.createCategories(team, {}, [&](const auto&) { ++successes; }, [&](const platform::Error&) { ++failures; });
  world.drain();
  EXPECT_EQ(successes, 0);
  EXPECT_EQ(failures, 3);
  EXPECT_TRUE(world.cloud.log().empty());
}


// --- the app's and the team's sources of beacons and sites ----------------------------------

// The hub's cache as the records see it: what the syncs gave it, by serial beacon id.
struct SourceHub : KSBeaconHubPort {
  // results keeps each sync result in order. cached collects their beacons for the ranging lookup,
  // which passes every beacon when the predicate is null.
  std::vector<KSBeaconSyncResult> results;
  std::vector<std::shared_ptr<KSBeacon>> cached;
  std::optional<platform::Date> lastRefresh;
  bool fullSyncDue = true;
  // The data-path members do nothing, since these tests use only the caching ones.
  void sendDataRequest(const platform::Bytes&, const std::shared_ptr<KSBeacon>&, std::uint64_t, Success, Status,
                       Failure) override {}
  void sendDataRequests(const std::vector<platform::Bytes>&, const std::shared_ptr<KSBeacon>&, std::uint64_t, Success,
                        Status, Failure) override {}
  void transportDataRequest(const platform::Bytes&, const std::shared_ptr<KSBeacon>&, std::uint64_t, Success, Status,
                            Failure) override {}
  void updateSettingsInBeacon(const std::shared_ptr<KSBeacon>&, const platform::Dict&, Success, Status,
                              Failure) override {}
  void sendOpcode(std::int32_t, const std::optional<platform::Bytes>&, const std::shared_ptr<KSBeacon>&, Success,
                  Failure) override {}
  std::vector<std::shared_ptr<KSBeacon>> cachedBeaconsForRangingWithPredicate(const KSBeaconPredicate& p) override {
    std::vector<std::shared_ptr<KSBeacon>> out;
    for (const auto& b : cached) {
      if (!p || p(*b)) out.push_back(b);
    }
    return out;
  }
  void cacheBeaconsFromSyncResult(const KSBeaconSyncResult& r) override {
    results.push_back(r);
    cached.insert(cached.end(), r.beacons.begin(), r.beacons.end());
  }
  // lastRefresh and fullSyncDue let a test move the app's beacon cache from due to fresh.
  std::optional<platform::Date> lastCacheRefreshForApp() override { return lastRefresh; }
  bool shouldCacheFullSyncForApp() override { return fullSyncDue; }
};

struct SourceSites : KSSiteCachePort {
  std::vector<KSSiteSyncResult> results;
  Sites sites;
  std::optional<platform::Date> lastRefresh, latestModified;
  bool expired = true;
  Sites allCachedSites() const override { return sites; }
  std::optional<platform::Date> lastCacheRefreshForAllSitesForApp() const override { return lastRefresh; }
  std::optional<platform::Date> latestCachedSiteModifiedAtForApp() const override { return latestModified; }
  bool hasCacheExpiredForSitesForApp() override { return expired; }
  // Each incoming site is marked synced before it is kept, so the app sees sync results as synced
  // sites. expired and the two dates let a test make the app's site cache fresh.
  void cacheSitesFromSyncResult(const KSSiteSyncResult& r) override {
    results.push_back(r);
    for (const auto& site : r.sites) {
      site->setSyncStatus(KSSyncStatusSynced);
      sites.push_back(site);
    }
  }
};

// Builds n list entries with ids prefix0 to prefix(n-1), all on the given team; items("B", 3,
// "T1") gives B0, B1 and B2.
platform::Array items(const char* prefix, int n, const char* teamID) {
  platform::Array out;
  for (int i = 0; i < n; ++i) out.push_back(Value::makeDict({{"id", prefix + std::to_string(i)}, {"teamID", teamID}}));
  return out;
}

// A host's app and team records asking for their beacons and sites over the loopback cloud,
// with the hub and the site manager registered as the SDK registers them.
class RecordSources : public ::testing::Test {
 protected:
  ApiTestWorld world;
  // The records answer from their cache on the registry's main queue: a registry of this
  // test's own, over the world's scheduler (and the world's client as the shared one).
  kestrine::testing::ScopedModelRegistry registry{{.apiClient = world.client, .scheduler = world.scheduler}};
  std::shared_ptr<SourceHub> hub = std::make_shared<SourceHub>();
  std::shared_ptr<SourceSites> sites = std::make_shared<SourceSites>();
  std::optional<platform::Error> error;
  int failures = 0;

  // The stubs become the shared ports that app and team records look up.
  void SetUp() override {
    KSBeaconHubPort::setShared(hub);
    KSSiteCachePort::setShared(sites);
  }
  // Drains before clearing the ports, so queued work does not run after they are cleared.
  void TearDown() override {
    world.drain();
    KSSiteCachePort::setShared(nullptr);
    KSBeaconHubPort::setShared(nullptr);
  }
  // Counts failures and keeps the last error; there is no done flag, because these tests wait on
  // their own counters.
  std::function<void(const platform::Error&)> failure() {
    return [this](const platform::Error& e) {
      ++failures;
      error = e;
    };
  }
};

// 150 beacons at 100 per page means two GETs, two hub results and one answer with all 150.
TEST_F(RecordSources, TheAppsBeaconsLoadEveryPageIntoTheHubAndAnswerOnce) {
  world.cloud.putList("beacons", "beacons", items("B", 150, "T1"));
  auto app = std::make_shared<KSApp>();
  std::vector<std::size_t> answers;
  app->getBeaconsWithSuccess([&](const auto& beacons) { answers.push_back(beacons.size()); }, failure(),
                             /*preferCached=*/true);  // expired: the hub has a full sync due
  ASSERT_TRUE(world.drainUntil([&] { return !answers.empty(); }));
  world.drain();
  EXPECT_EQ(answers, (std::vector<std::size_t>{150}));
  ASSERT_EQ(hub->results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Only the last page closes the app's full sync.
    EXPECT_EQ(hub->results[i].includeLatestForApp, i == 1);
    EXPECT_EQ(hub->results[i].httpStatusCode, 200);
  }
  EXPECT_EQ(world.cloud.hits("GET", "beacons"), 2u);

  // The hub's cache fresh: the cached list later on the main queue, and nothing asked.
  hub->fullSyncDue = false;
  // Setting the last refresh to now makes the app's beacon cache unexpired, with now as its time.
  hub->lastRefresh = world.now();
  EXPECT_FALSE(app->hasBeaconsCacheExpired());
  EXPECT_EQ(app->cachedBeaconsAt(), world.now());
  world.cloud.clearLog();
  bool onMain = false;
  answers.clear();
  app->getBeaconsWithSuccess(
      [&](const auto& beacons) {
        onMain = world.scheduler->mainQueue()->isCurrent();
        answers.push_back(beacons.size());
      },
      failure(), true);
  EXPECT_TRUE(answers.empty()) << "the cached answer comes later";
  world.drain();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(answers, (std::vector<std::size_t>{150}));
  EXPECT_TRUE(world.cloud.log().empty());

  // Not preferring the cache loads again.
  app->getBeaconsWithSuccess([&](const auto&) { answers.push_back(0); }, failure(), false);
  ASSERT_TRUE(world.drainUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(world.cloud.hits("GET", "beacons"), 2u);
  EXPECT_EQ(failures, 0);
}

// The app's beacons walked short of the list's end (the record bound, an empty page before
// the last): the pages taken reach the hub, none of them closes the full sync, and the host
// hears a failure instead of the whole list.
TEST_F(RecordSources, TheAppsBeaconsCutShortCloseNoSyncAndFail) {
  // The first row's bound of 100 stops the walk after one page. The second row's fault empties
  // page 2, so two results reach the hub.
  struct Row {
    const char* name;
    std::uint64_t bound;
    std::optional<BeaconCloudFake::Fault> fault;
    std::size_t pages;
  };
  const Row rows[] = {
      {"the record bound", 100, std::nullopt, 1},
      {"an empty page mid-way", 0, BeaconCloudFake::Fault{.kind = BeaconCloudFake::Fault::Kind::EmptyPage, .page = 2},
       2},
  };
  world.cloud.putList("beacons", "beacons", items("B", 250, "T1"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hub->results.clear();
    failures = 0;
    error.reset();
    world.cloud.clearFaults();
    if (row.fault) world.cloud.setFault("GET", "beacons", *row.fault);
    // The second row uses 0, the value also restored at the end; with it, the walk goes on until
    // the empty page.
    world.client->setMaximumWalkRecords(row.bound);
    auto app = std::make_shared<KSApp>();
    int successes = 0;
    app->getBeaconsWithSuccess([&](const auto&) { ++successes; }, failure(), false);
    ASSERT_TRUE(world.drainUntil([&] { return failures > 0 || successes > 0; }));
    world.drain();
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(hub->results.size(), row.pages);
    for (const auto& r : hub->results) EXPECT_FALSE(r.includeLatestForApp);
  }
  world.client->setMaximumWalkRecords(0);
}

// The cloud holds S0 to S2. The site cache holds R, marked restored, and U, left at its default
// status.
TEST_F(RecordSources, TheAppsSitesAskForWhatChangedAndAnswerTheSyncedOnes) {
  world.cloud.putList("sites", "sites", items("S", 3, "T1"));
  auto restored = std::make_shared<KSSite>();
  restored->setSiteID("R");
  restored->setSyncStatus(KSSyncStatusRestored);
  auto unsynced = std::make_shared<KSSite>();
  unsynced->setSiteID("U");
  sites->sites = {restored, unsynced};
  // Any set date here makes the request carry a modifiedAfter query.
  sites->latestModified = platform::Date::fromUnixSeconds(1'700'000'000);
  auto app = std::make_shared<KSApp>();
  EXPECT_TRUE(app->hasSitesCacheExpired());
  std::vector<std::vector<std::string>> answers;
  app->getSitesWithSuccess(
      [&](const auto& list) {
        std::vector<std::string> ids;
        for (const auto& s : list) ids.push_back(s->siteID().value_or("?"));
        answers.push_back(ids);
      },
      failure(), true);
  ASSERT_TRUE(world.drainUntil([&] { return !answers.empty(); }));
  world.drain();
  // The answer holds R and the three synced sites, but not U.
  EXPECT_EQ(answers, (std::vector<std::vector<std::string>>{{"R", "S0", "S1", "S2"}}));
  ASSERT_EQ(world.cloud.log().size(), 1u);
  EXPECT_EQ(world.cloud.log()[0].query.count("modifiedAfter"), 1u);
  ASSERT_EQ(sites->results.size(), 1u);
  EXPECT_EQ(sites->results[0].httpStatusCode, 200);

  sites->expired = false;
  sites->lastRefresh = world.now();
  EXPECT_EQ(app->cachedSitesAt(), world.now());
  EXPECT_FALSE(app->hasSitesCacheExpired());
  // Fresh: the cached, synced or restored sites later on the main queue, and nothing asked.
  world.cloud.clearLog();
  app->getSitesWithSuccess([&](const auto& list) { answers.push_back({std::to_string(list.size())}); }, failure(),
                           true);
  EXPECT_EQ(answers.size(), 1u) << "the cached answer comes later";
  world.drain();
  ASSERT_EQ(answers.size(), 2u);
  // "4" is R plus S0, S1 and S2; U is still left out.
  EXPECT_EQ(answers.back(), std::vector<std::string>{"4"});
  EXPECT_TRUE(world.cloud.log().empty());
}

// The app's beacons fail at page 2 with 500, the app's sites with 503 and the team's beacons with
// 404. The status is checked from each error's userInfo.
TEST_F(RecordSources, FailuresReachTheFailureBlockUnchanged) {
  world.cloud.putList("beacons", "beacons", items("B", 150, "T1"));
  world.cloud.putList("sites", "sites", items("S", 1, "T1"));
  world.cloud.putList("teams/T1/beacons", "beacons", items("B", 1, "T1"));
  world.cloud.setFault("GET", "beacons", BeaconCloudFake::Fault{.status = 500, .page = 2});
  world.cloud.setFault("GET", "sites", BeaconCloudFake::Fault{.status = 503});
  world.cloud.setFault("GET", "teams/T1/beacons", BeaconCloudFake::Fault{.status = 404});
  auto app = std::make_shared<KSApp>();
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  int successes = 0;
  std::vector<std::int64_t> statuses;
  auto recordStatus = [&](const platform::Error& e) {
    statuses.push_back(e.userInfo.at(std::string(KSNetworkingTaskResponseStatusCodeKey)).toInt64().value_or(0));
  };
  // The calls run one after another, each waiting for its own failure, so the statuses come in
  // this order.
  app->getBeaconsWithSuccess([&](const auto&) { ++successes; }, recordStatus, false);
  ASSERT_TRUE(world.drainUntil([&] { return statuses.size() == 1; }));
  app->getSitesWithSuccess([&](const auto&) { ++successes; }, recordStatus, false);
  ASSERT_TRUE(world.drainUntil([&] { return statuses.size() == 2; }));
  team->getBeaconsWithSuccess([&](const auto&) { ++successes; }, recordStatus, false);
  ASSERT_TRUE(world.drainUntil([&] { return statuses.size() == 3; }));
  world.drain();
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{500, 503, 404}));
  EXPECT_EQ(successes, 0) << "the app's answer comes only after the last page";
  // The failed load leaves the team with no cache time.
  EXPECT_FALSE(team->cachedBeaconsAt());
}

// The team's beacons: a page at a time into the hub, an answer per page, the count of the
// last page; the load keeps a team the host let go of until it ends.
TEST_F(RecordSources, TheTeamsBeaconsAnswerPerPageAndKeepTheTeamUntilTheEnd) {
  // 151 entries walk as pages of 100 and 51. Answers of 100 and 150 show the T2 entry is dropped
  // from what the team is given.
  auto list = items("B", 150, "T1");
  list.push_back(Value::makeDict({{"id", "other"}, {"teamID", "T2"}}));
  world.cloud.putList("teams/T1/beacons", "beacons", list);
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  EXPECT_TRUE(team->hasBeaconsCacheExpired());
  std::weak_ptr<KSTeam> weak = team;
  std::vector<std::size_t> answers;
  team->getBeaconsWithSuccess([&](const auto& beacons) { answers.push_back(beacons.size()); }, failure(), true);
  // The host lets go of the team right after the call; the weak pointer expires only once the load
  // has ended.
  team.reset();
  ASSERT_TRUE(world.drainUntil([&] { return answers.size() == 2; }));
  world.drain();
  EXPECT_EQ(answers, (std::vector<std::size_t>{100, 150})) << "only the team's own beacons";
  EXPECT_EQ(world.cloud.log().at(0).path, "/api/teams/T1/beacons");
  EXPECT_TRUE(weak.expired()) << "let go of once the load ended";

  // A second load without preferring the cache, to check the counts and the time it leaves.
  team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  answers.clear();
  team->getBeaconsWithSuccess([&](const auto& beacons) { answers.push_back(beacons.size()); }, failure(), false);
  ASSERT_TRUE(world.drainUntil([&] { return answers.size() == 2; }));
  // 51 is the size of the last page, the T2 entry included, while that answer held 150 of the
  // team's own beacons.
  EXPECT_EQ(team->numberOfBeaconsCached(), 51u) << "the last page's count";
  EXPECT_EQ(team->cachedBeaconsAt(), world.now());
  EXPECT_FALSE(team->hasBeaconsCacheExpired());
  // Fresh: the team's cached beacons later on the main queue, and nothing asked.
  world.cloud.clearLog();
  // The cached count is taken before the call, to compare against what the cached answer delivers.
  const auto cached = team->cachedBeacons().size();
  team->getBeaconsWithSuccess([&](const auto& beacons) { answers.push_back(beacons.size()); }, failure(), true);
  EXPECT_EQ(answers.size(), 2u) << "the cached answer comes later";
  world.drain();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.back(), cached);
  EXPECT_TRUE(world.cloud.log().empty());
  EXPECT_EQ(failures, 0);
}

// The team's sites: what the site manager holds of the team, fresh only while the count of
// the last walk matches; getSites with preferCached then answers from it without asking.
TEST_F(RecordSources, TheTeamsSitesComeFromTheSiteManagerAndPreferCachedSkipsTheWalk) {
  // The site manager holds only X, which belongs to T2, so the team finds no site of its own; a
  // lookup by an empty id also finds nothing.
  world.cloud.putList("teams/T1/sites", "sites", items("S", 3, "T1"));
  auto other = std::make_shared<KSSite>();
  other->setSiteID("X");
  other->setTeamID("T2");
  sites->sites = {other};
  auto team = record<KSTeam>(Value::makeDict({{"id", "T1"}}));
  EXPECT_TRUE(team->hasSitesCacheExpired());
  EXPECT_EQ(team->cachedSiteWithSiteID("X"), nullptr);
  EXPECT_EQ(team->cachedSiteWithSiteID(""), nullptr);

  // An API with no ports, used below to answer from the team's cache alone.
  KSRecordApi api{world.client, KSApiOperationManagerPorts{}};
  // The walk's sites reach the model's site cache as the SDK's site manager takes them.
  struct Forward : KSApiSiteCachePort {
    std::shared_ptr<SourceSites> to;
    void cacheSitesFromSyncResult(const KSSiteSyncResult& r) override { to->cacheSitesFromSyncResult(r); }
    std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string&) override { return nullptr; }
    bool hasCacheExpiredForSiteWithID(const std::string&) override { return true; }
    bool hasCacheExpiredForSitesForApp() override { return true; }
  };
  auto forward = std::make_shared<Forward>();
  forward->to = sites;
  // The wired API's site port hands each page to SourceSites, where the team's records later find
  // the sites.
  KSRecordApi wired{world.client, KSApiOperationManagerPorts{.siteCache = [forward] { return forward; }}};
  int answers = 0;
  wired.getSites(team, [&](auto, const auto&) { ++answers; }, nullptr, true);
  ASSERT_TRUE(world.drainUntil([&] { return answers == 1; }));
  // After the walk the team sees its three sites, and the cache counts as fresh.
  EXPECT_EQ(team->cachedSites().size(), 3u);
  ASSERT_TRUE(team->cachedSiteWithSiteID("S1"));
  EXPECT_FALSE(team->hasSitesCacheExpired());

  world.cloud.clearLog();
  std::size_t cachedCount = 0;
  // With preferCached and a fresh cache, the unwired API answers later with the three sites and no
  // request.
  api.getSites(team, [&](auto, const auto& list) { cachedCount = list.size(); ++answers; }, nullptr, true);
  EXPECT_EQ(answers, 1) << "later, on the main queue";
  world.drain();
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(cachedCount, 3u);
  EXPECT_TRUE(world.cloud.log().empty());

  // Fewer of the team's sites in the site manager than the walk counted: expired again.
  sites->sites.pop_back();
  EXPECT_TRUE(team->hasSitesCacheExpired());
}

}  // namespace
}  // namespace velmora::kestrine
