/*
 * Each test runs a paginator's walk of all pages against the fake cloud of an ApiTestWorld or
 * against a loopback HTTP server, records every delivered page in a Walk, and drains the world's
 * queues until the walk says it is done. Together they pin down page order and query parameters,
 * the page size taken from the first reply, which events end a walk and which of those leave it
 * complete, cancellation, and that questions asked before any reply only log a programming error.
 * The last test checks the paths, parameters and stored fields the operation factories build.
 */
#include "beacons/api/KSPaginator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <locale>

#include "beacons/api/KSApiOperation.h"
#include "platform/core/Log.h"
#include "testing/ApiTestSupport.h"
#include "testing/LoopbackHttpServer.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using velmora::testing::ApiTestWorld;
using velmora::testing::BeaconCloudFake;

// Builds n beacon dictionaries whose ids run "B0" to "B<n-1>"; beacons(0) is an empty array, which
// the fake serves as an empty list.
platform::Array beacons(int n) {
  platform::Array out;
  for (int i = 0; i < n; ++i) out.push_back(Value::makeDict({{"id", "B" + std::to_string(i)}}));
  return out;
}

// Collects what a walk of all pages delivers: one item count and one current page number per page,
// and the error of a failed page. done becomes true on the page after which walkContinues is
// false, or on failure, and that is what drainUntil waits for.
struct Walk {
  std::vector<std::size_t> pageSizes;
  std::vector<std::uint64_t> pages;
  std::optional<platform::Error> error;
  bool done = false;
  std::shared_ptr<KSPaginator> paginator;

  void start(ApiTestWorld& world, const std::string& path, Value parameters = {}) {
    start(world.client, path, std::move(parameters));
  }
  // The callbacks capture this, so the Walk must stay alive until the world's queues are drained;
  // each test keeps it on its stack past world.drain().
  void start(const std::shared_ptr<KSApiClient>& client, const std::string& path, Value parameters = {}) {
    paginator = KSPaginator::loadAllPagesForPath(
        path, std::move(parameters),
        [this](const Value& items, const std::shared_ptr<KSPaginator>& p) {
          pageSizes.push_back(items.size());
          // Read inside the callback, currentPage is the page being delivered.
          pages.push_back(p->currentPage());
          if (!p->walkContinues()) done = true;
        },
        [this](const platform::Error& e) {
          error = e;
          done = true;
        },
        client);
  }
};

TEST(KSPaginator, WalksEveryPageInOrderWithTheListsParameters) {
  ApiTestWorld world;
  world.cloud.putList("sites/S1/beacons", "beacons", beacons(201));
  Walk walk;
  walk.start(world, "sites/S1/beacons", Value::makeDict({{"modifiedAfter", "x"}}));
  ASSERT_TRUE(world.drainUntil([&] { return walk.done; }));
  // drainUntil stops as soon as done is set; drain then runs whatever is still queued, so the
  // request log and counters checked below are final.
  world.drain();
  // 201 beacons at the default 100 per page make pageCount 3: pages of 100, 100 and 1, asked for
  // as pages 1, 2 and 3.
  EXPECT_EQ(walk.pageSizes, (std::vector<std::size_t>{100, 100, 1}));
  EXPECT_EQ(walk.pages, (std::vector<std::uint64_t>{1, 2, 3}));
  auto log = world.cloud.log();
  ASSERT_EQ(log.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Every page's query repeats the list's own parameter next to page and perPage.
    EXPECT_EQ(log[i].query, (std::map<std::string, std::string>{
                                {"page", std::to_string(i + 1)}, {"perPage", "100"}, {"modifiedAfter", "x"}}));
  }
  EXPECT_EQ(walk.paginator->pageCount(), 3u);
  EXPECT_EQ(walk.paginator->objectCount(), 201u);
  // After page 3 of 3 there is a page before the current one.
  EXPECT_TRUE(walk.paginator->hasPreviousPage());
}

// Only a walk that reached the list's last page is the whole list; the walk's bound counts
// records, so a server's small pages do not cut a list of an operator's size.
TEST(KSPaginator, OnlyAWalkThatReachedTheLastPageIsComplete) {
  using Fault = BeaconCloudFake::Fault;
  // One case per row: requests is the expected number of GETs, delivered the total of items over
  // all pages, and complete the expected walkComplete.
  struct Row {
    const char* name;
    int beacons;
    std::uint64_t serverPerPage;
    std::uint64_t bound;  // 0: the client's default
    std::optional<Fault> fault;
    std::size_t requests;
    std::size_t delivered;
    bool complete;
  };
  // Traced: 11 one-item pages with a bound of 10 stop after page 10 with page 11 never asked for;
  // with 10 items page 10 is also the list's last page, so the walk is complete. One page of 25
  // already passes a bound of 10, so nothing more is asked for. Ten items at 2 per page make five
  // pages; an empty page 3 ends the walk after 2 + 2 + 0 items, while an empty page 5 is the last
  // page and leaves 8 delivered and a complete walk.
  const Row rows[] = {
      {"the bound reached before the end", 11, 1, 10, std::nullopt, 10, 10, false},
      {"the bound reached on the last page", 10, 1, 10, std::nullopt, 10, 10, true},
      {"a big page past the bound", 30, 25, 10, std::nullopt, 1, 25, false},
      {"an empty page mid-way", 10, 2, 0, Fault{.kind = Fault::Kind::EmptyPage, .page = 3}, 3, 4, false},
      {"an empty last page", 10, 2, 0, Fault{.kind = Fault::Kind::EmptyPage, .page = 5}, 5, 8, true},
      {"a reply without pagination mid-way", 5, 1, 0, Fault{.kind = Fault::Kind::NoPagination, .page = 3}, 3, 3,
       false},
      {"a list answered whole on page 1", 5, 1, 0, Fault{.kind = Fault::Kind::NoPagination, .page = 1}, 1, 1, true},
      {"an empty list", 0, 1, 0, std::nullopt, 1, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh world, so request counts, faults and the bound never carry over
    // between rows.
    ApiTestWorld world;
    world.cloud.putList("beacons", "beacons", beacons(row.beacons));
    world.cloud.setServerPerPage(row.serverPerPage);
    if (row.fault) world.cloud.setFault("GET", "beacons", *row.fault);
    world.client->setMaximumWalkRecords(row.bound);
    Walk walk;
    walk.start(world, "beacons");
    ASSERT_TRUE(world.drainUntil([&] { return walk.done; }));
    world.drain();
    EXPECT_EQ(world.cloud.hits("GET", "beacons"), row.requests);
    std::size_t delivered = 0;
    for (auto n : walk.pageSizes) delivered += n;
    EXPECT_EQ(delivered, row.delivered);
    // Whatever the row, the walk has ended by the time done is set.
    EXPECT_FALSE(walk.paginator->walkContinues());
    EXPECT_EQ(walk.paginator->walkComplete(), row.complete);
  }
}

// The first request asks for the default 100; the fake answers with pages of 50 and says so in its
// pagination, so pages 2 and 3 ask for 50, and 120 beacons arrive as 50, 50 and 20.
TEST(KSPaginator, AdoptsTheServersPageSizeFromTheFirstReply) {
  ApiTestWorld world;
  world.cloud.putList("beacons", "beacons", beacons(120));
  world.cloud.setServerPerPage(50);
  Walk walk;
  walk.start(world, "beacons");
  ASSERT_TRUE(world.drainUntil([&] { return walk.done; }));
  EXPECT_EQ(walk.pageSizes, (std::vector<std::size_t>{50, 50, 20}));
  auto log = world.cloud.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query.at("perPage"), "100");
  EXPECT_EQ(log[1].query.at("perPage"), "50");
  EXPECT_EQ(log[2].query.at("perPage"), "50");
}

// An empty list is still answered with one page, of zero items, and that page has no next page.
TEST(KSPaginator, AnEmptyListOrAReplyWithoutPaginationIsTheLastPage) {
  ApiTestWorld world;
  world.cloud.putList("sites", "sites", {});
  Walk empty;
  empty.start(world, "sites");
  ASSERT_TRUE(world.drainUntil([&] { return empty.done; }));
  world.drain();
  EXPECT_EQ(empty.pageSizes, (std::vector<std::size_t>{0}));
  EXPECT_FALSE(empty.paginator->hasNextPage());

  // Without "pagination", also on the first page, there is no next page, and asking is no
  // programming error.
  world.cloud.putList("beacons", "beacons", beacons(150));
  // The NoPagination setting leaves the pagination object out of the reply; the reply still holds
  // a first page of 100 of the 150 beacons, yet the walk asks for nothing more.
  world.cloud.setFault("GET", "beacons", BeaconCloudFake::Fault{.kind = BeaconCloudFake::Fault::Kind::NoPagination});
  const auto errorsBefore = platform::programmingErrorCount();
  Walk bare;
  bare.start(world, "beacons");
  ASSERT_TRUE(world.drainUntil([&] { return bare.done; }));
  world.drain();
  EXPECT_EQ(bare.pageSizes, (std::vector<std::size_t>{100}));
  EXPECT_FALSE(bare.paginator->hasNextPage());
  // An unchanged count shows that hasNextPage answered without logging, since a reply had arrived.
  EXPECT_EQ(platform::programmingErrorCount(), errorsBefore);
  EXPECT_EQ(world.cloud.hits("GET", "beacons"), 1u);
}

// Page 1 of 250 beacons is delivered, page 2 is answered with status 500, and the walk reports the
// error without asking for page 3: two GETs in all.
TEST(KSPaginator, AFailedPageEndsTheWalkAfterTheDeliveredOnes) {
  ApiTestWorld world;
  world.cloud.putList("beacons", "beacons", beacons(250));
  world.cloud.setFault("GET", "beacons", BeaconCloudFake::Fault{.status = 500, .page = 2});
  Walk walk;
  walk.start(world, "beacons");
  ASSERT_TRUE(world.drainUntil([&] { return walk.done; }));
  world.drain();
  EXPECT_EQ(walk.pageSizes, (std::vector<std::size_t>{100}));
  ASSERT_TRUE(walk.error);
  EXPECT_EQ(world.cloud.hits("GET", "beacons"), 2u);
}

// A server that claims the largest page count there is (or `pageCount`) and answers every page
// with one item until `lastFullPage`, then with no items.
struct HostilePager {
  velmora::testing::LoopbackHttpServer server;
  // Both start at the largest 64-bit value, so by default every page has an item and the claimed
  // page count never runs out.
  std::atomic<std::uint64_t> lastFullPage{~std::uint64_t{0}};
  std::atomic<std::uint64_t> pageCount{~std::uint64_t{0}};
  std::shared_ptr<KSApiClient> client;

  explicit HostilePager(ApiTestWorld& world) {
    // This handler answers every request, whatever its path, with a page of perPage 1 whose
    // objectCount equals the claimed pageCount.
    server.setFallbackHandler([this](const velmora::testing::LoopbackHttpServer::RecordedRequest& request) {
      const auto at = request.target.find("page=");
      // The page number is read from the digits after "page="; stoull stops at the next non-digit,
      // such as the '&' before another parameter, and a target without "page=" counts as page 1.
      const std::uint64_t page = at == std::string::npos ? 1 : std::stoull(request.target.substr(at + 5));
      const std::string items = page <= lastFullPage.load() ? R"([{"id": "B"}])" : "[]";
      return velmora::testing::LoopbackHttpServer::Reply{
          .body = R"({"beacons": )" + items + R"(, "pagination": {"pageCount": )" + std::to_string(pageCount.load()) +
                  R"(, "objectCount": )" + std::to_string(pageCount.load()) + R"(, "perPage": 1}})"};
    });
    // The client targets the server's /api/ path and is given the world's scheduler, which the
    // world's drain calls below rely on to run its completions.
    client = KSApiClient::create(server.baseUrl() + "/api/", world.scheduler, {.defaultTimeoutSeconds = 10});
  }
  std::size_t requests() const { return server.requests().size(); }
};

// With items on pages 1 to 3 only, page 4 comes back empty: the walk stops there after four
// requests although the server claims far more pages, and it is not complete because page 4 is not
// the claimed last page.
TEST(KSPaginator, AHostilePageCountEndsAtTheFirstEmptyPage) {
  ApiTestWorld world;
  HostilePager server(world);
  server.lastFullPage = 3;
  Walk walk;
  walk.start(server.client, "beacons");
  ASSERT_TRUE(world.drainUntil([&] { return walk.done; }));
  world.drain();
  EXPECT_EQ(walk.pageSizes, (std::vector<std::size_t>{1, 1, 1, 0}));
  EXPECT_EQ(server.requests(), 4u);
  EXPECT_FALSE(walk.paginator->walkContinues());
  EXPECT_FALSE(walk.paginator->walkComplete());
}

// The default bound is counted in records: a list of 10,001 one-record pages is walked to
// its end and is complete.
TEST(KSPaginator, TheDefaultBoundLetsTenThousandAndOneOneRecordPagesThrough) {
  ApiTestWorld world;
  HostilePager server(world);
  // 10,001 pages of one record each add up to 10,001 records, far below the bound of a million,
  // and page 10,001 is the claimed last page, so the walk runs to the end and is complete.
  server.pageCount = 10'001;
  server.lastFullPage = 10'001;
  EXPECT_GE(server.client->maximumWalkRecords(), 1'000'000u);
  Walk walk;
  walk.start(server.client, "beacons");
  ASSERT_TRUE(world.drainUntil([&] { return walk.done; }));
  world.drain();
  EXPECT_EQ(walk.pageSizes.size(), 10'001u);
  EXPECT_EQ(walk.paginator->recordsLoaded(), 10'001u);
  EXPECT_TRUE(walk.paginator->walkComplete());
}

// The default server never runs out of one-item pages, so only cancel can end this walk.
TEST(KSPaginator, CancelStopsAWalkAfterThePageInFlight) {
  ApiTestWorld world;
  HostilePager server(world);
  Walk walk;
  walk.start(server.client, "beacons");
  ASSERT_TRUE(world.drainUntil([&] { return walk.pageSizes.size() == 2; }));
  // Page 3 is asked for already: it is still delivered, and nothing after it.
  walk.paginator->cancel();
  ASSERT_TRUE(world.drainUntil([&] { return walk.done; }));
  world.drain();
  // The page in flight at cancel still counts among the delivered pages, no fourth request was
  // made, and walkContinues turned false after it, which set done.
  EXPECT_EQ(walk.pageSizes.size(), 3u);
  EXPECT_EQ(server.requests(), 3u);
  EXPECT_TRUE(walk.paginator->isCancelled());
  EXPECT_FALSE(walk.paginator->walkComplete());
}

// A fresh paginator has every counter unknown: of the five questions below, three log a
// programming error, and each answers with the neutral false or 0.
TEST(KSPaginator, QuestionsBeforeTheAnswerIsKnownAreLoggedNotFatal) {
  ApiTestWorld world;
  auto fresh = KSPaginator::create(world.client);
  const auto before = platform::programmingErrorCount();
  EXPECT_FALSE(fresh->hasCurrentPage());
  EXPECT_EQ(fresh->currentPage(), 0u);
  EXPECT_FALSE(fresh->hasNextPage());
  EXPECT_FALSE(fresh->hasPreviousPage());
  EXPECT_EQ(fresh->offset(), 0u);
  EXPECT_EQ(platform::programmingErrorCount(), before + 3);

  // A paginator made for a path starts its counters at 0 rather than unknown, so its page and page
  // count count as known and its offset is 0.
  auto forPath = KSPaginator::initWithPath("beacons", {}, 100, world.client);
  EXPECT_TRUE(forPath->hasCurrentPage());
  EXPECT_TRUE(forPath->hasPageCount());
  EXPECT_EQ(forPath->offset(), 0u);
}

// The factories are the SDK's sync endpoints.
TEST(KSApiOperationFactories, PathsParametersAndStoredFields) {
  // A delegate whose callbacks do nothing and whose operationShouldStart answers false; the
  // factories below only need one to exist.
  struct Delegate : KSPaginatorOperationDelegate, KSPOSTSessionDataTaskOperationDelegate {
    bool operationShouldStart(const std::shared_ptr<KSOperation>&) override { return false; }
    void operationDidFailWithError(const std::shared_ptr<KSApiOperation>&, const platform::Error&) override {}
    void operationPaginatorDidLoadJSON(const std::shared_ptr<KSPaginatorOperation>&, const std::shared_ptr<KSPaginator>&,
                                       const Value&) override {}
    KSRange operationNeedsRange(const std::shared_ptr<KSPOSTSessionDataTaskOperation>&) override { return {}; }
    std::optional<KSApiPostables> operationObjectsForRange(const std::shared_ptr<KSPOSTSessionDataTaskOperation>&,
                                                           KSRange) override {
      return std::nullopt;
    }
    void operationDidSucceed(const std::shared_ptr<KSPOSTSessionDataTaskOperation>&) override {}
  };
  auto d = std::make_shared<Delegate>();
  const auto may1 = platform::Date::fromReferenceSeconds(736'259'400);  // 2024-05-01 12:30:00 UTC

  auto all = KSApiOperation::operationForSyncAllBeaconsForAppModifiedAfter(may1, d);
  EXPECT_EQ(all->operationType(), 9);
  EXPECT_EQ(all->resourcePath(), "beacons");
  EXPECT_EQ(all->parameters(), Value::makeDict({{"modifiedAfter", may1}}));
  EXPECT_EQ(all->modifiedAfter(), may1);
  {
    // The date travels as its description, escaped once.
    ApiTestWorld world;
    world.cloud.putList("beacons", "beacons", {});
    bool done = false;
    // The stored parameters are sent through a real GET so the log shows how the date is written
    // into the query: as its description, with the space, colon and plus sign each percent-escaped
    // once, none of them as %25.
    world.client->GET("beacons", all->parameters(), [&](auto&&, auto&&) { done = true; }, [&](auto&&, auto&&) { done = true; });
    ASSERT_TRUE(world.drainUntil([&] { return done; }));
    EXPECT_EQ(world.cloud.log().at(0).rawTarget, "/api/beacons?modifiedAfter=2024-05-01%2012%3A30%3A00%20%2B0000");
  }
  // Without a date the parameters are an empty dictionary, not one holding an empty modifiedAfter.
  EXPECT_EQ(KSApiOperation::operationForSyncAllSitesForAppModifiedAfter(std::nullopt, d)->parameters(),
            Value(platform::Dict{}));

  auto site = KSApiOperation::operationForSyncBeaconsInSiteWithSiteID("S/1", std::nullopt, d);
  EXPECT_EQ(site->operationType(), 1);
  // The site id goes into the path with its slash escaped, while siteID keeps it as given.
  EXPECT_EQ(site->resourcePath(), "sites/S%2F1/beacons");
  EXPECT_EQ(site->siteID(), "S/1");

  auto key = KSApiOperation::operationForSyncBeaconsNearbyBeaconWithIdentifier(
      "F7826DA6-4FA2-4E98-8024-BC5B71E0893E:1:2", KSBeaconIdentifierTypeIBeaconKey, d);
  EXPECT_EQ(key->resourcePath(), "beacons/nearby");
  // An iBeacon key is split at its colons into the UUID, major and minor parameters.
  EXPECT_EQ(key->parameters(), Value::makeDict({{"proximityUUID", "F7826DA6-4FA2-4E98-8024-BC5B71E0893E"},
                                                {"major", "1"},
                                                {"minor", "2"}}));
  EXPECT_EQ(key->beaconIdentifierType(), 4);
  auto byAddress = KSApiOperation::operationForSyncBeaconsNearbyBeaconWithIdentifier(
      "AA:BB", KSBeaconIdentifierTypeBluetoothAddress, d);
  // A Bluetooth address goes into the path with its colons left as they are.
  EXPECT_EQ(byAddress->resourcePath(), "beacons/AA:BB/nearby");
  EXPECT_EQ(byAddress->beaconIdentifierString(), "AA:BB");

  // A process whose locale writes decimal commas still sends points.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The process-wide locale is switched to one that writes decimal commas and restored right after
  // the factory call, so only that call runs under it.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  auto nearby = KSApiOperation::operationForSyncSitesNearbyLocation(
      platform::location::Location{.latitude = 52.52000659, .longitude = -0.5}, d);
  std::locale::global(previous);
  EXPECT_EQ(nearby->resourcePath(), "sites/nearby");
  // Latitude comes out rounded to six decimals, 52.52000659 to 52.520007, with a point, and
  // longitude -0.5 without trailing zeros.
  EXPECT_EQ(nearby->parameters(),
            Value::makeDict({{"latitude", "52.520007"}, {"longitude", "-0.5"}, {"distance", "3219"}}));

  // Spaces in an app token or a serial number are escaped as %20 when they go into the path.
  EXPECT_EQ(KSApiOperation::operationForSyncBeaconRegionsWithAppToken("t k", d)->resourcePath(),
            "apps/t%20k/beaconRegions");
  auto one = KSApiOperation::operationForSyncBeaconWithIdentifier("SN 1", KSBeaconIdentifierTypeSerialNumber, d);
  EXPECT_EQ(one->path(), "beacons/SN%201");
  EXPECT_EQ(one->operationType(), 2);
  EXPECT_EQ(KSApiOperation::operationForSyncSiteWithSiteID("S1", d)->path(), "sites/S1");
  EXPECT_EQ(KSApiOperation::operationForPostBeaconVisitsWithDelegate(d)->resourcePath(), "beaconVisits");
  EXPECT_EQ(KSApiOperation::operationForPostEventsWithDelegate(d)->operationType(), 8);

  // Each of the three calls below returns null and logs one programming error: a site sync without
  // an id, a beacon sync with neither date nor delegate, and an iBeacon key without colons.
  const auto before = platform::programmingErrorCount();
  EXPECT_EQ(KSApiOperation::operationForSyncSiteWithSiteID(std::nullopt, d), nullptr);
  EXPECT_EQ(KSApiOperation::operationForSyncAllBeaconsForAppModifiedAfter(std::nullopt, nullptr), nullptr);
  EXPECT_EQ(KSApiOperation::operationForSyncBeaconsNearbyBeaconWithIdentifier("no-colons",
                                                                              KSBeaconIdentifierTypeIBeaconKey, d),
            nullptr);
  EXPECT_EQ(platform::programmingErrorCount(), before + 3);
}

}  // namespace
}  // namespace velmora::kestrine
