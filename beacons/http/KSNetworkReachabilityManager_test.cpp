/*
 * Checks the reachability manager against a simulated target driven by a virtual scheduler, where
 * queued work runs only when the test advances or drains it. Pure cases cover the mapping from
 * platform flags to a status and from a status to its text. The other cases follow a manager
 * through start, changes and stop. They assert that the status is known when a start returns,
 * while the block and then the notification arrive later on the main queue. Separate tests cover
 * the process-wide shared manager being kept, moved to a newly installed scheduler and released,
 * and starts and stops raced from eight threads.
 */
#include "beacons/http/KSNetworkReachabilityManager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "beacons/http/KSHTTPSessionManager.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/dispatch/ThreadScheduler.h"
#include "platform/net/InterfaceReachability.h"
#include "platform/sim/SimReachability.h"

namespace velmora::kestrine {
namespace {

using platform::sim::SimReachability;

// Reachable is required first; a connection-required target counts only when it comes up on
// traffic or on demand with no intervention, and then the WWAN bit alone picks 1 over 2.
TEST(KSNetworkReachabilityManagerTest, StatusFromFlags) {
  const struct {
    std::uint32_t flags;
    int status;
  } cases[] = {
      {0x0, 0},
      {0x40000, 0},        // WWAN bit without reachable
      {0x2, 2},            // reachable alone: WiFi
      {0x40002, 1},        // reachable over WWAN
      {0x2 | 0x4, 0},      // connection required, nothing brings it up
      {0x2 | 0x4 | 0x8, 2},  // comes up on traffic
      {0x2 | 0x4 | 0x20, 2},  // comes up on demand
      {0x2 | 0x4 | 0x20 | 0x10, 0},  // on demand but needs the user
      {0x2 | 0x4 | 0x8 | 0x40000, 1},
      {0x2 | 0x10, 2},     // intervention alone does not matter without connection required
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KSNetworkReachabilityManager::statusForFlags(c.flags), c.status) << std::hex << c.flags;
  }
}

// -1 and any value outside 0 to 2, such as 7, fall through to the default text.
TEST(KSNetworkReachabilityManagerTest, StatusTexts) {
  const std::pair<int, const char*> cases[] = {
      {-1, "Unknown"}, {0, "Not Reachable"}, {1, "Reachable via WWAN"}, {2, "Reachable via WiFi"}, {7, "Unknown"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(KSStringFromNetworkReachabilityStatus(status), text);
}

struct Fixture {
  // The sim reports its changes through this scheduler, so setFlagsAfter delays are counted in its
  // virtual time.
  std::shared_ptr<platform::dispatch::VirtualScheduler> scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  // The sim starts out reporting WiFi, which is why the first status in these tests is 2.
  std::shared_ptr<SimReachability> sim = SimReachability::create(scheduler);
  KSPlatformBundle bundle() const {
    KSPlatformBundle b;
    b.scheduler = scheduler;
    b.notificationCenter = center;
    b.reachability = sim;
    return b;
  }
};

TEST(KSNetworkReachabilityManagerTest, DeliversStatusBlockThenNotificationOnTheMainQueue) {
  Fixture f;
  auto manager = KSNetworkReachabilityManager::manager(f.bundle());
  ASSERT_TRUE(manager);
  // Before any start the status is Unknown (-1), and Unknown does not count as reachable.
  EXPECT_EQ(manager->networkReachabilityStatus(), -1);
  EXPECT_FALSE(manager->isReachable());
  EXPECT_EQ(manager->localizedNetworkReachabilityStatusString(), "Unknown");

  std::vector<std::string> events;
  manager->setReachabilityStatusChangeBlock([&](int status) {
    EXPECT_TRUE(f.scheduler->mainQueue()->isCurrent());
    // apply stores the status under the lock before calling the block, so the manager already
    // answers with the new value inside it.
    EXPECT_EQ(manager->networkReachabilityStatus(), status);  // stored before the block runs
    events.push_back("block " + std::to_string(status));
  });
  auto token = f.center->addObserver(std::string(KSNetworkingReachabilityDidChangeNotification), nullptr, nullptr,
                                     [&](const platform::Notification& n) {
                                       EXPECT_TRUE(f.scheduler->mainQueue()->isCurrent());
                                       // The notification is posted with no object, and its user
                                       // info holds only the status.
                                       EXPECT_FALSE(n.object);
                                       ASSERT_EQ(n.userInfo.size(), 1u);
                                       auto status = n.userInfo.at(std::string(
                                           KSNetworkingReachabilityNotificationStatusItem)).toInt64();
                                       events.push_back("note " + std::to_string(status.value_or(99)));
                                     });

  manager->startMonitoring();
  // startMonitoring only queues the first read and its delivery; nothing runs until the virtual
  // scheduler is driven.
  EXPECT_TRUE(events.empty());  // delivered asynchronously
  EXPECT_EQ(manager->networkReachabilityStatus(), 2) << "the platform's answer is known when the start returns";
  EXPECT_TRUE(manager->isReachableViaWiFi());
  f.scheduler->runUntilIdle();
  // Draining runs the background read, whose delivery hops onto the main queue, where the block
  // runs before the notification is posted.
  EXPECT_EQ(events, (std::vector<std::string>{"block 2", "note 2"}));
  EXPECT_TRUE(manager->isReachableViaWiFi());

  // Changes at virtual times 5 and 10: advancing by 6 passes only the first (WWAN, status 1), and
  // the further 5 reaches 11 and passes the second, a required connection nothing brings up
  // (status 0).
  f.sim->setFlagsAfter(5, 0x40002);
  f.sim->setFlagsAfter(10, 0x2 | 0x4);
  f.scheduler->advanceBy(6);
  EXPECT_TRUE(manager->isReachableViaWWAN());
  EXPECT_TRUE(manager->isReachable());
  f.scheduler->advanceBy(5);
  EXPECT_EQ(manager->networkReachabilityStatus(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"block 2", "note 2", "block 1", "note 1", "block 0", "note 0"}));

  manager->stopMonitoring();
  // With the notifier stopped this change is never reported, so no events are added and the status
  // stays 0.
  f.sim->setFlags(0x2);
  f.scheduler->runUntilIdle();
  EXPECT_EQ(manager->networkReachabilityStatus(), 0);  // frozen at its last value
  EXPECT_EQ(events.size(), 6u);
  f.center->removeObserver(token);
}

TEST(KSNetworkReachabilityManagerTest, StartingTwiceKeepsOneRegistrationAndReportsTheFirstStatusTwice) {
  Fixture f;
  auto manager = KSNetworkReachabilityManager::managerForDomain(f.bundle(), "api.example.org");
  ASSERT_TRUE(manager);
  std::vector<int> seen;
  manager->setReachabilityStatusChangeBlock([&](int s) { seen.push_back(s); });
  manager->startMonitoring();
  // Each start stops the previous registration first, so the count stays 1, but each start also
  // queues its own background read, so the first status 2 arrives twice.
  manager->startMonitoring();
  EXPECT_EQ(f.sim->notifierCount(), 1u);
  f.scheduler->runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{2, 2}));
  f.sim->setFlags(0x40002);
  f.scheduler->runUntilIdle();
  EXPECT_EQ(seen, (std::vector<int>{2, 2, 1}));  // one registration: one report per change
}

TEST(KSNetworkReachabilityManagerTest, UnreadableFlagsLeaveTheStatusUnknownUntilAChange) {
  Fixture f;
  // With flags unreadable, neither the read inside startMonitoring nor the background one sets a
  // status; only a reported change does.
  f.sim->setReadable(false);
  auto manager = KSNetworkReachabilityManager::managerForAddress(f.bundle(), "127.0.0.1");
  ASSERT_TRUE(manager);
  manager->startMonitoring();
  EXPECT_EQ(manager->networkReachabilityStatus(), -1);
  f.scheduler->runUntilIdle();
  EXPECT_EQ(manager->networkReachabilityStatus(), -1);
  f.sim->setFlags(0x40002);
  f.scheduler->runUntilIdle();
  EXPECT_EQ(manager->networkReachabilityStatus(), 1);
}

TEST(KSNetworkReachabilityManagerTest, AManagerNeedsATargetAndStopsWhenItGoesAway) {
  Fixture f;
  // initWithReachability refuses a missing target, and the bundle factories refuse a bundle
  // without reachability.
  EXPECT_FALSE(KSNetworkReachabilityManager::initWithReachability(nullptr, f.scheduler, f.center));
  KSPlatformBundle noBackend = f.bundle();
  noBackend.reachability = nullptr;
  EXPECT_FALSE(KSNetworkReachabilityManager::manager(noBackend));

  int notes = 0;
  auto token = f.center->addObserver(std::string(KSNetworkingReachabilityDidChangeNotification), nullptr, nullptr,
                                     [&](const platform::Notification&) { ++notes; });
  auto manager = KSNetworkReachabilityManager::manager(f.bundle());
  manager->startMonitoring();
  // The destructor stops monitoring and removes the registration; the queued read holds only a
  // weak pointer, so its delivery finds no manager and posts nothing.
  manager.reset();  // the pending first read finds no manager
  EXPECT_EQ(f.sim->notifierCount(), 0u);
  f.sim->setFlags(0);
  f.scheduler->runUntilIdle();
  EXPECT_EQ(notes, 0);
  f.center->removeObserver(token);
}

// As a host uses it: the shared manager is started and let go at once, and read later.
TEST(KSNetworkReachabilityManagerTest, TheSharedManagerStartedAndLetGoKeepsItsStatusAndNotifies) {
  using platform::dispatch::Scheduler;
  using platform::dispatch::VirtualScheduler;
  auto scheduler = std::make_shared<VirtualScheduler>();
  // The shared manager is built on Scheduler::shared() and the backend set here, so both are
  // installed before the first sharedManager call and reset at the end of the test.
  Scheduler::setShared(scheduler);
  auto sim = SimReachability::create(scheduler);  // WiFi
  KSNetworkReachabilityManager::setSharedBackend(sim);
  auto& center = platform::NotificationCenter::defaultCenter();
  std::vector<std::int64_t> notes;
  auto token = center.addObserver(std::string(KSNetworkingReachabilityDidChangeNotification), nullptr, nullptr,
                                  [&](const platform::Notification& n) {
                                    notes.push_back(n.userInfo.at(std::string(KSNetworkingReachabilityNotificationStatusItem))
                                                        .toInt64()
                                                        .value_or(99));
                                  });
  std::vector<int> blockCalls;

  // Starting makes the slot keep this manager, so each later sharedManager call returns it
  // although no caller holds the pointer.
  KSNetworkReachabilityManager::sharedManager()->startMonitoring();
  KSNetworkReachabilityManager::sharedManager()->setReachabilityStatusChangeBlock(
      [&](int status) { blockCalls.push_back(status); });
  // The block was set before the queued first read ran, so the block sees that first 2 as well.
  scheduler->runUntilIdle();
  EXPECT_EQ(KSNetworkReachabilityManager::sharedManager()->networkReachabilityStatus(), 2);
  EXPECT_EQ(notes, (std::vector<std::int64_t>{2}));

  sim->setFlags(0x40002);
  scheduler->runUntilIdle();
  EXPECT_EQ(KSNetworkReachabilityManager::sharedManager()->networkReachabilityStatus(), 1);
  EXPECT_EQ(notes, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(blockCalls, (std::vector<int>{2, 1}));
  EXPECT_EQ(KSNetworkReachabilityManager::sharedManager(), KSNetworkReachabilityManager::sharedManager());
  // Every sharedManager call so far returned one manager, watching through a single registration.
  EXPECT_EQ(sim->notifierCount(), 1u);
  {
    // A session manager made now holds that same manager, and does not start it again.
    auto session = KSHTTPSessionManager::create();
    // The session must not start the manager again, or draining would add another first-read note.
    EXPECT_EQ(session->reachabilityManager(), KSNetworkReachabilityManager::sharedManager());
    session->session()->invalidateAndCancel();
    scheduler->runUntilIdle();
    EXPECT_EQ(notes.size(), 2u);
  }

  // The host installs another scheduler: the manager moves to it with its status, its block
  // and its monitoring, and the one before stops watching.
  auto second = std::make_shared<VirtualScheduler>();
  // The installed scheduler no longer matches, so the next call makes a new manager that takes the
  // status and block, stops the old one and starts itself; the registration count stays 1.
  Scheduler::setShared(second);
  auto moved = KSNetworkReachabilityManager::sharedManager();
  EXPECT_EQ(moved->networkReachabilityStatus(), 1);
  EXPECT_EQ(sim->notifierCount(), 1u);
  // Dropping this pointer is harmless: the new manager replaced the old one as the kept manager.
  moved.reset();
  second->runUntilIdle();  // the first read on the new scheduler
  sim->setFlags(0);
  second->runUntilIdle();
  EXPECT_EQ(KSNetworkReachabilityManager::sharedManager()->networkReachabilityStatus(), 0);
  // The repeated 1 is the new manager's own first read; the 0 is the later change.
  EXPECT_EQ(notes, (std::vector<std::int64_t>{2, 1, 1, 0}));
  EXPECT_EQ(blockCalls, (std::vector<int>{2, 1, 1, 0}));
  // Nothing is left to run on the first scheduler, so the old manager no longer delivers anything.
  EXPECT_EQ(scheduler->runUntilIdle(), 0u);

  // Stopping and clearing the block leave no registration; the shared backend and scheduler are
  // then reset for the tests that follow.
  KSNetworkReachabilityManager::sharedManager()->stopMonitoring();
  KSNetworkReachabilityManager::sharedManager()->setReachabilityStatusChangeBlock(nullptr);
  EXPECT_EQ(sim->notifierCount(), 0u);
  center.removeObserver(token);
  KSNetworkReachabilityManager::setSharedBackend(nullptr);
  Scheduler::setShared(nullptr);
}

// Only held, never started (as the session managers hold it): the manager goes with its
// last holder and does not keep the scheduler it was made on.
TEST(KSNetworkReachabilityManagerTest, ASharedManagerOnlyHeldGoesWithItsLastHolder) {
  using platform::dispatch::Scheduler;
  using platform::dispatch::VirtualScheduler;
  auto scheduler = std::make_shared<VirtualScheduler>();
  Scheduler::setShared(scheduler);
  auto sim = SimReachability::create(std::make_shared<VirtualScheduler>());
  KSNetworkReachabilityManager::setSharedBackend(sim);
  // Never started and without a block, the manager is not kept: the slot holds it only weakly, so
  // it is gone once this temporary pointer is released.
  std::weak_ptr<KSNetworkReachabilityManager> held = KSNetworkReachabilityManager::sharedManager();
  EXPECT_TRUE(held.expired());
  std::weak_ptr<VirtualScheduler> installed = scheduler;
  // With the manager gone and the scheduler uninstalled, nothing else holds the scheduler.
  Scheduler::setShared(nullptr);
  scheduler.reset();
  EXPECT_TRUE(installed.expired());
  KSNetworkReachabilityManager::setSharedBackend(nullptr);
}

// Starts and stops from several threads at once, on the host's interfaces (a watcher thread
// and its sockets per start) and on the simulated target (a registration per start): the
// process survives, and afterwards the target watches exactly when the last call was a start.
TEST(KSNetworkReachabilityManagerTest, StartsAndStopsFromSeveralThreadsLeaveOneWatchOrNone) {
  Fixture f;
  // Real threads run the background reads and deliveries alongside the callers; no notification
  // centre is given, so apply posts nothing.
  auto threads = std::make_shared<platform::dispatch::ThreadScheduler>();
  const struct {
    const char* name;
    std::shared_ptr<platform::net::Reachability> target;
  } cases[] = {
      {"host interfaces", std::make_shared<platform::net::InterfaceReachability>()},
      {"simulated", f.sim->forInternet()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = KSNetworkReachabilityManager::initWithReachability(c.target, threads, nullptr);
    ASSERT_TRUE(manager);
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&manager, t] {
        for (int i = 0; i < 200; ++i) {
          // The parity of i + t puts neighbouring threads out of phase, so starts and stops
          // overlap throughout.
          if ((i + t) % 2 == 0) {
            manager->startMonitoring();
          } else {
            manager->stopMonitoring();
          }
        }
      });
    }
    for (auto& caller : callers) caller.join();
    // One last start after all callers join decides the end state: exactly one registration on the
    // simulated target.
    manager->startMonitoring();
    // The host-interface target has no registration count to read, so only the simulated case
    // asserts it.
    if (c.target != cases[0].target) {
      EXPECT_EQ(f.sim->notifierCount(), 1u);
    }
    manager->stopMonitoring();
    // After the final stop no registration remains on the simulated target.
    EXPECT_EQ(f.sim->notifierCount(), 0u);
  }
}

}  // namespace
}  // namespace velmora::kestrine
