// Logged events through the real operation manager and API client to the cloud fake over
// loopback, stored in a real store file: what is posted, when, and the rows marked posted.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "beacons/api/KSApiOperationManager.h"
#include "beacons/foundation/KSOperationQueue.h"
#include "beacons/http/KSNetworkReachabilityManager.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/microlocation/KSEventManagerAdapters.h"
#include "beacons/model/KSEvent.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/Reachability.h"
#include "platform/sim/SimReachability.h"
#include "testing/ApiTestSupport.h"
#include "testing/StorageTestSupport.h"
#include "testing/TempDir.h"

namespace velmora::kestrine {
namespace {

using platform::Value;

struct CloudSDK : KSApiSDKPort {
  int appTokenVerificationStatus() override { return 2; }
  bool isUsingApi() override { return true; }
  void stopRunning() override {}
};

struct FixedIdentity : KSEventIdentitySource {
  std::optional<std::string> deviceIdentifier() override { return "device-1"; }
  std::optional<std::string> sessionIdentifier() override { return "session-1"; }
};

class EventManagerCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reachability->startMonitoring();
    api.drain();
    KSApiOperationManagerPorts ports;
    ports.sdk = [s = std::make_shared<CloudSDK>()] { return s; };
    ports.store = [s = std::make_shared<KSStoreAdapter>(storage.managerPtr())] { return s; };
    operations = KSApiOperationManager::create(api.client, defaults, std::move(ports), reachability, center);
    manager = KSEventManager::create({.identity = std::make_shared<FixedIdentity>(),
                                      .store = std::make_shared<KSEventStorageAdapter>(storage.managerPtr()),
                                      .poster = std::make_shared<KSEventOperationPoster>([m = operations] { return m; }),
                                      .scheduler = api.scheduler,
                                      .notificationCenter = center.get()});
  }
  void TearDown() override {
    manager.reset();
    operations.reset();
    api.drain();
  }

  // Runs posted work and waits for the loopback replies until the event queue stays empty.
  bool settle() {
    for (int round = 0; round < 100; ++round) {
      api.drain();
      if (!api.drainUntil([&] { return operations->eventApiOperationQueue()->operationCount() == 0; })) return false;
      api.drain();
      if (operations->eventApiOperationQueue()->operationCount() == 0) return true;
    }
    return false;
  }
  void log(const std::string& id, std::int32_t priority) {
    auto e = std::make_shared<KSEvent>();
    e->setEventID(id);
    e->setEventIdentifier("tap-" + id);
    e->setBeganAt(api.now());
    e->setEndedAt(api.now());
    manager->logEvent(e, priority);
    ASSERT_TRUE(settle());
  }
  // Nothing left to post: none waiting, none pending, no post running, no backlog.
  bool drained() const {
    return manager->waitingEventCount() == 0 && operations->pendingEventCount() == 0 &&
           operations->eventApiOperationQueue()->operationCount() == 0 && !manager->backlogPending();
  }
  // Moves the clock to that many seconds after `from`.
  void advanceTo(platform::Date from, double seconds) {
    const double elapsed = api.now().timeIntervalSince(from);
    ASSERT_LE(elapsed, seconds) << "the clock ran past the step";
    api.scheduler->advanceBy(seconds - elapsed);
  }
  // The event IDs of each posted batch, in arrival order.
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& request : api.cloud.log()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/api/events");
      std::vector<std::string> ids;
      const Value& events = request.json["events"];
      for (std::size_t i = 0; i < events.size(); ++i) {
        const Value& e = events[i];
        ids.push_back(e["id"].string() ? *e["id"].string() : "?");
        EXPECT_EQ(e["deviceUUID"], Value("device-1"));
        EXPECT_EQ(e["eventIdentifier"], Value("tap-" + ids.back()));
      }
      out.push_back(std::move(ids));
    }
    return out;
  }

  velmora::testing::ApiTestWorld api{2};
  testing::StorageFixture storage{api.scheduler};
  velmora::testing::TempDir dir;
  std::shared_ptr<KSUserDefaultsManager> defaults =
      std::make_shared<KSUserDefaultsManager>(platform::UserDefaults::open(dir.path() / "defaults.plist"));
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  std::shared_ptr<platform::sim::SimReachability> sim = platform::sim::SimReachability::create(api.scheduler);
  std::shared_ptr<KSNetworkReachabilityManager> reachability =
      KSNetworkReachabilityManager::initWithReachability(sim->forInternet(), api.scheduler, center);
  std::shared_ptr<KSApiOperationManager> operations;
  std::shared_ptr<KSEventManager> manager;
};

// The first event goes at once. A priority-0 event waits until more than 60 s have passed
// since the last post, a priority-1 one until more than 10 s have, and then goes first with
// everything waiting. Every posted row ends marked posted.
TEST_F(EventManagerCloudTest, LoggedEventsArePostedSpacedInOrderAndMarkedPosted) {
  using Batches = std::vector<std::vector<std::string>>;
  const platform::Date start = api.now();
  log("e1", 0);
  EXPECT_EQ(batches(), (Batches{{"e1"}}));

  advanceTo(start, 60.0);
  log("e2", 0);
  EXPECT_EQ(batches().size(), 1u) << "60.0 s after the post: waits";
  advanceTo(start, 60.001);
  const platform::Date second = api.now();
  log("e3", 0);
  EXPECT_EQ(batches(), (Batches{{"e1"}, {"e2", "e3"}}));

  advanceTo(second, 10.0);
  log("e4", 1);
  EXPECT_EQ(batches().size(), 2u) << "10.0 s after the post: waits";
  advanceTo(second, 10.001);
  log("e5", 1);
  EXPECT_EQ(batches(), (Batches{{"e1"}, {"e2", "e3"}, {"e5", "e4"}}));
  EXPECT_EQ(operations->pendingEventCount(), 0u);

  storage.save();
  EXPECT_EQ(storage.count(std::string(KSEventEntityName)), 5);
  EXPECT_EQ(storage.count(std::string(KSEventEntityName),
                          platform::store::Predicate::eq("lastPostedAt", Value())),
            0);
}

// What the manager and the operation manager hold of the logged events together.
std::size_t heldEvents(const KSEventManager& manager, const KSApiOperationManager& operations) {
  return manager.waitingEventCount() + operations.pendingEventCount();
}

// The IDs the cloud received, each with how many times.
std::map<std::string, int> postedIDs(const velmora::testing::ApiTestWorld& api) {
  std::map<std::string, int> ids;
  for (const auto& request : api.cloud.log()) {
    const Value& events = request.json["events"];
    EXPECT_LE(events.size(), 10u);
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (const auto* id = events[i]["id"].string()) ++ids[*id];
    }
  }
  return ids;
}

// A kiosk logging ten events a minute while the network is down: past the bound its events
// stay in the store only, so what is held in memory stops growing; once the network is back
// every event lands exactly once and every row ends posted.
TEST_F(EventManagerCloudTest, EventsLoggedOfflineStayWithinTheBoundAndAllLandOnceBack) {
  sim->setFlags(0);
  api.drain();
  const std::size_t bound = KSEventManager::kMaximumWaitingEvents;
  const std::size_t logged = bound + 2500;
  std::size_t most = 0;
  for (std::size_t i = 0; i < logged; ++i) {
    auto e = std::make_shared<KSEvent>();
    e->setEventID("k" + std::to_string(i));
    e->setEventIdentifier("tap-k" + std::to_string(i));
    e->setBeganAt(api.now());
    manager->logEvent(e, 0);
    api.scheduler->advanceBy(6.0);
    most = std::max(most, heldEvents(*manager, *operations));
  }
  EXPECT_LE(most, bound);
  EXPECT_TRUE(api.cloud.log().empty());
  storage.save();
  EXPECT_EQ(storage.count(std::string(KSEventEntityName), platform::store::Predicate::eq("lastPostedAt", Value())),
            static_cast<std::int64_t>(logged));

  sim->setFlags(platform::net::kReachabilityReachable);
  ASSERT_TRUE(api.drainUntil([&] { return drained(); }, 3600.0));
  const auto ids = postedIDs(api);
  EXPECT_EQ(ids.size(), logged);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& entry) { return entry.second == 1; }));
  EXPECT_FALSE(manager->backlogPending());
  storage.save();
  EXPECT_EQ(storage.count(std::string(KSEventEntityName), platform::store::Predicate::eq("lastPostedAt", Value())), 0);
}

// A start over a large backlog of unposted events holds one page of them at a time, never
// the backlog, while the cloud is away and while it takes them; it takes them all, each once.
TEST_F(EventManagerCloudTest, AStartOverABacklogHoldsAPageAtATimeAndPostsEachOnce) {
  const std::size_t backlog = 5000;
  storage.withContext([&](platform::store::StoreContext& ctx) {
    const platform::Date began = api.now().addingTimeInterval(-86400.0);
    for (std::size_t i = 0; i < backlog; ++i) {
      const std::string id = "b" + std::to_string(i);
      const platform::store::Field fields[] = {{"eventID", Value(id)},
                                               {"eventIdentifier", Value("tap-" + id)},
                                               {"beganAt", Value(began)}};
      ASSERT_TRUE(ctx.insertRow(KSEventEntityName, fields));
    }
    ASSERT_TRUE(ctx.save());
  });
  // The cloud is away at the start: the page loaded waits, and no other is loaded.
  sim->setFlags(0);
  api.drain();
  manager->postUnPostedEventsFromLocalStore();
  std::size_t most = 0;
  for (int i = 0; i < 60; ++i) {
    api.drain();
    api.scheduler->advanceBy(10.0);
    most = std::max(most, heldEvents(*manager, *operations));
  }
  EXPECT_TRUE(api.cloud.log().empty());
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, KSEventManager::kBacklogPageSize);
  sim->setFlags(platform::net::kReachabilityReachable);

  ASSERT_TRUE(api.drainUntil([&] {
    most = std::max(most, heldEvents(*manager, *operations));
    return drained();
  }, 3600.0)) << manager->waitingEventCount() << " waiting, " << operations->pendingEventCount() << " pending, "
              << api.cloud.log().size() << " posts";
  // A page is loaded once fewer than a page are held: never more than two pages at once.
  EXPECT_LT(most, 2 * KSEventManager::kBacklogPageSize);
  const auto ids = postedIDs(api);
  EXPECT_EQ(ids.size(), backlog);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& entry) { return entry.second == 1; }));
  EXPECT_FALSE(manager->backlogPending());
  storage.save();
  EXPECT_EQ(storage.count(std::string(KSEventEntityName), platform::store::Predicate::eq("lastPostedAt", Value())), 0);
}

// With the network down and the bound reached with the operation manager holding the oldest
// events, priority-1 events logged then still go first once the network is back: each takes
// the place of an older priority-0 one, which stays unposted in the store and lands later.
// Every event lands exactly once and what is held never passes the bound.
TEST_F(EventManagerCloudTest, PriorityEventsLoggedAtTheBoundOfflinePostFirstOnceBack) {
  sim->setFlags(0);
  api.drain();
  const std::size_t bound = KSEventManager::kMaximumWaitingEvents;
  std::size_t most = 0;
  auto logOne = [&](const std::string& id, std::int32_t priority, double then) {
    auto e = std::make_shared<KSEvent>();
    e->setEventID(id);
    e->setEventIdentifier("tap-" + id);
    e->setBeganAt(api.now());
    manager->logEvent(e, priority);
    api.scheduler->advanceBy(then);
    most = std::max(most, heldEvents(*manager, *operations));
  };
  const std::size_t ordinary = bound + 200;
  for (std::size_t i = 0; i < ordinary; ++i) logOne("k" + std::to_string(i), 0, 6.0);
  ASSERT_EQ(manager->waitingEventCount(), 0u) << "the operation manager holds the bound";
  const std::vector<std::string> urgent = {"p0", "p1", "p2"};
  for (const auto& id : urgent) logOne(id, 1, 11.0);
  for (std::size_t i = ordinary; i < ordinary + 20; ++i) logOne("k" + std::to_string(i), 0, 6.0);
  EXPECT_LE(most, bound);
  EXPECT_TRUE(api.cloud.log().empty());

  sim->setFlags(platform::net::kReachabilityReachable);
  ASSERT_TRUE(api.drainUntil([&] {
    most = std::max(most, heldEvents(*manager, *operations));
    return drained();
  }, 3600.0));
  EXPECT_LE(most, bound);
  const auto posted = batches();
  ASSERT_FALSE(posted.empty());
  ASSERT_GE(posted.front().size(), urgent.size());
  std::vector<std::string> first(posted.front().begin(), posted.front().begin() + urgent.size());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, urgent) << "the priority-1 events lead the first batch";
  const auto ids = postedIDs(api);
  EXPECT_EQ(ids.size(), ordinary + 20 + urgent.size());
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](const auto& entry) { return entry.second == 1; }));
  storage.save();
  EXPECT_EQ(storage.count(std::string(KSEventEntityName), platform::store::Predicate::eq("lastPostedAt", Value())), 0);
}

}  // namespace
}  // namespace velmora::kestrine
