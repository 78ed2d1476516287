#include "beacons/ranging/KSSiteSingletonMakers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/microlocation/KSLocalNotificationManager.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/microlocation/KSSiteManagerInternal.h"
#include "beacons/microlocation/KSVisitTracker.h"
#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiOperationManager.h"
#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSApp.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSSiteCachePort.h"
#include "beacons/model/KSTeam.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSEvent.h"
#include "beacons/storage/KSEventSummary.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/store/StoreContext.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "beacons/ranging/KestrineSDK.h"
#include "testing/BeaconCloudFake.h"
#include "testing/SimWorld.h"

namespace velmora::kestrine {
namespace {

// The SDK's wiring makes the site layer's singletons on the registry's platform, each once,
// and the local-notification manager listens to the registry's site manager.
TEST(SiteSingletonMakers, TheSdkWiringMakesTheSiteLayer) {
  velmora::testing::SimWorld world;
  auto provider = KSInstanceProvider::create(world.bundle());
  KestrineSDK::installSingletons(*provider);

  auto sites = KSSiteManagerInternal::sharedInternal(*provider);
  ASSERT_NE(sites, nullptr);
  EXPECT_EQ(sites->delegateQueue()->label(), KSSiteManagerInternal::kDelegateQueueLabel);
  auto tracker = KSVisitTracker::sharedTracker(*provider);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(KSVisitTracker::sharedTracker(*provider), tracker);
  EXPECT_TRUE(tracker->isBeaconVisitTrackingEnabled());

  const auto before = sites->delegateCount();
  auto notifications = KSLocalNotificationManager::sharedManager(*provider);
  ASSERT_NE(notifications, nullptr);
  EXPECT_EQ(sites->delegateCount(), before + 1);
  world.runUntilIdle();
}

// The shared micro-location manager is the current registry's: a host that drops its
// registry and installs another gets a manager over the new registry's site manager, and
// the old one goes with the old registry.
TEST(SiteSingletonMakers, TheSharedMicroLocationManagerFollowsTheCurrentRegistry) {
  velmora::testing::SimWorld world;
  struct Unshare {
    ~Unshare() { KSInstanceProvider::setSharedProvider(nullptr); }
  } unshare;
  auto first = KSInstanceProvider::create(world.bundle());
  KestrineSDK::installSingletons(*first);
  KSInstanceProvider::setSharedProvider(first);
  auto firstManager = KSMicroLocationManager::sharedManager();
  ASSERT_NE(firstManager, nullptr);
  EXPECT_EQ(KSMicroLocationManager::sharedManager(), firstManager);
  std::weak_ptr<KSMicroLocationManager> firstWeak = firstManager;
  std::weak_ptr<KSSiteManagerInternal> firstSites = KSSiteManagerInternal::sharedInternal(*first);
  firstManager.reset();
  world.runUntilIdle();

  auto second = KSInstanceProvider::create(world.bundle());
  KestrineSDK::installSingletons(*second);
  auto sites = KSSiteManagerInternal::sharedInternal(*second);
  const auto before = sites->delegateCount();
  KSInstanceProvider::setSharedProvider(second);
  first.reset();
  world.runUntilIdle();
  EXPECT_TRUE(firstWeak.expired());
  EXPECT_TRUE(firstSites.expired());

  auto manager = KSMicroLocationManager::sharedManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(sites->delegateCount(), before + 1);
  EXPECT_EQ(KSMicroLocationManager::sharedManager(), manager);
  world.runUntilIdle();
}

// The API operation manager caches its site syncs in the registry's site manager, found only
// once the SDK has made it (a sync result arriving earlier makes neither it nor the hub).
TEST(SiteSingletonMakers, TheOperationManagersSiteCacheIsTheSiteManagerOnceMade) {
  velmora::testing::SimWorld world;
  auto provider = KSInstanceProvider::create(world.bundle());
  KestrineSDK::installSingletons(*provider);
  auto ports = KSApiOperationManagerPortsForRegistry(provider);
  EXPECT_EQ(ports.siteCache(), nullptr);
  EXPECT_FALSE(provider->hasSingleton(KSSiteManagerInternal::kSingletonName));
  EXPECT_FALSE(provider->hasSingleton(KSBeaconManagerInternal::kSingletonName));

  auto sites = KSSiteManagerInternal::sharedInternal(*provider);
  ASSERT_NE(sites, nullptr);
  EXPECT_EQ(ports.siteCache(), std::static_pointer_cast<KSApiSiteCachePort>(sites));
  world.runUntilIdle();
}

// The SDK entry's events reach the registry's event manager; a logger a host or test installed
// first is kept.
TEST(SiteSingletonMakers, TheSdkEntrysEventsGoToTheEventManager) {
  velmora::testing::SimWorld world;
  auto provider = KSInstanceProvider::create(world.bundle());
  KestrineSDK::installSingletons(*provider);
  auto logger = provider->singleton<KSEventLogging>(KSEventLogging::kSingletonName, nullptr);
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(provider->hasSingleton(KSEventManager::kSingletonName));
  auto event = std::make_shared<KSEvent>();
  event->setEventIdentifier(std::string("e"));
  logger->logEvent(event, 0);
  world.runUntilIdle();

  struct Own final : KSEventLogging {
    void logEvent(const std::shared_ptr<KSEvent>&, int) override {}
  };
  auto own = std::make_shared<Own>();
  auto second = KSInstanceProvider::create(world.bundle());
  second->installMaker<KSEventLogging>(std::string(KSEventLogging::kSingletonName),
                                       [own](KSInstanceProvider&) { return own; });
  KestrineSDK::installSingletons(*second);
  EXPECT_EQ(second->singleton<KSEventLogging>(KSEventLogging::kSingletonName, nullptr), own);
}

// The registry's event manager keeps what it is given in the registry's store, and making it
// makes neither the operation manager nor the site manager: it reaches them only once the SDK
// has made them.
TEST(SiteSingletonMakers, TheRegistrysEventManagerStoresEventsAndSummaries) {
  velmora::testing::SimWorld world;
  auto provider = KSInstanceProvider::create(world.bundle());
  KestrineSDK::installSingletons(*provider);
  auto manager = KSEventManager::sharedManager(*provider);
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(provider->hasSingleton(KSApiOperationManager::kSingletonName));
  EXPECT_FALSE(provider->hasSingleton(KSSiteManagerInternal::kSingletonName));

  manager->logEventWithIdentifier("opened", std::string("v1"), std::nullopt, std::nullopt);
  KSEventSummary summary;
  summary.setEventIdentifier(std::string("t-1"));
  summary.setTriggeredCount(3);
  manager->saveEventSummary(summary);
  world.runUntilIdle();
  EXPECT_FALSE(provider->hasSingleton(KSApiOperationManager::kSingletonName)) << "posting made no operation manager";

  auto storage = KSLocalStorageManager::sharedManager(*provider);
  ASSERT_NE(storage, nullptr);
  auto stored = storage->eventSummaryForIdentifier("t-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->triggeredCount(), 3);
  auto context = storage->mainContext();
  ASSERT_NE(context, nullptr);
  std::int64_t events = -1;
  context->performAndWait([&](platform::store::StoreContext& c) {
    events = c.count(std::string(KSEventEntityName), platform::store::Predicate::eq("eventIdentifier", platform::Value("opened")))
                 .value_or(-1);
  });
  EXPECT_EQ(events, 1);
  KSLocalStoragePort::setShared(nullptr);
  KSBeaconHubPort::setShared(nullptr);
}

// The app's and the team's records read the registry's own hub and site manager: a load from
// the cloud lands there, and a later call that prefers the cache answers from it on the
// registry's main queue without asking the cloud.
TEST(SiteSingletonMakers, TheRecordsAnswerFromTheRegistrysHubAndSiteManager) {
  using platform::Value;
  velmora::testing::SimWorld world;
  velmora::testing::BeaconCloudFake cloud;
  const auto beacon = [](const std::string& id, const std::string& teamID) {
    return Value::makeDict(
        {{"id", id},
         {"serialNumber", "SN-" + id},
         {"teamID", teamID},
         {"networkAccess", Value::makeDict({{"permittedRoles", Value::makeArray({Value::makeDict({{"id", 2}})})}})}});
  };
  const auto site = [](const std::string& id, const std::string& teamID) {
    return Value::makeDict({{"id", id}, {"teamID", teamID}, {"createdAt", "2024-03-01T10:00:00Z"}});
  };
  cloud.putList("teams/T1/beacons", "beacons", {beacon("b1", "T1"), beacon("b2", "T1"), beacon("x", "T2")});
  cloud.putList("sites", "sites", {site("S1", "T1"), site("S2", "T2")});

  struct Unshare {
    ~Unshare() {
      KSBeaconHubPort::setShared(nullptr);
      KSApiClientPort::setShared(nullptr);
      KSInstanceProvider::setSharedProvider(nullptr);
      KSModelClock::setClock(nullptr);
      platform::dispatch::Scheduler::setShared(nullptr);
    }
  } unshare;
  platform::dispatch::Scheduler::setShared(world.scheduler);
  KSModelClock::setClock(world.scheduler->clock());
  auto provider = KSInstanceProvider::create(world.bundle());
  KestrineSDK::installSingletons(*provider);
  KSInstanceProvider::setSharedProvider(provider);
  KSApiClientPort::setShared(KSApiClient::create(cloud.baseUrl(), world.scheduler, {}));
  auto hub = KSBeaconManagerInternal::sharedInternal(*provider);
  auto sites = KSSiteManagerInternal::sharedInternal(*provider);
  ASSERT_TRUE(hub && sites);
  ASSERT_EQ(KSBeaconHubPort::shared(), std::static_pointer_cast<KSBeaconHubPort>(hub));
  ASSERT_EQ(KSSiteCachePort::shared(), std::static_pointer_cast<KSSiteCachePort>(sites));

  // The team's beacons go to the hub; the team answers with its own of them.
  auto team = KSTeam::initWithDictionary(Value::makeDict({{"id", "T1"}}));
  ASSERT_TRUE(team);
  std::vector<std::size_t> beaconAnswers;
  std::optional<platform::Error> error;
  const auto failure = [&](const platform::Error& e) { error = e; };
  team->getBeaconsWithSuccess([&](const auto& list) { beaconAnswers.push_back(list.size()); }, failure, true);
  ASSERT_TRUE(world.scheduler->runUntil([&] { return !beaconAnswers.empty() || error; }, 60));
  ASSERT_FALSE(error) << error->localizedDescription;
  world.runUntilIdle();
  EXPECT_EQ(beaconAnswers, std::vector<std::size_t>{2});
  EXPECT_NE(hub->cachedBeaconWithBeaconID("x"), nullptr);
  EXPECT_FALSE(team->hasBeaconsCacheExpired());

  cloud.clearLog();
  team->getBeaconsWithSuccess([&](const auto& list) { beaconAnswers.push_back(list.size()); }, nullptr, true);
  EXPECT_EQ(beaconAnswers.size(), 1u) << "the cached answer comes later";
  world.runUntilIdle();
  EXPECT_EQ(beaconAnswers, (std::vector<std::size_t>{2, 2}));
  EXPECT_TRUE(cloud.log().empty());

  // The app's sites go to the site manager; the team sees its own of them there.
  auto app = std::make_shared<KSApp>();
  std::vector<std::vector<std::string>> siteAnswers;
  const auto ids = [&](const auto& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->siteID().value_or("?"));
    std::sort(out.begin(), out.end());
    siteAnswers.push_back(out);
  };
  app->getSitesWithSuccess(ids, failure, false);
  ASSERT_TRUE(world.scheduler->runUntil([&] { return !siteAnswers.empty() || error; }, 60));
  ASSERT_FALSE(error) << error->localizedDescription;
  world.runUntilIdle();
  EXPECT_EQ(siteAnswers, (std::vector<std::vector<std::string>>{{"S1", "S2"}}));
  ASSERT_NE(sites->cachedSiteWithSiteID("S1"), nullptr);
  EXPECT_EQ(team->cachedSiteWithSiteID("S1"), sites->cachedSiteWithSiteID("S1"));
  EXPECT_EQ(team->cachedSiteWithSiteID("S2"), nullptr);

  // Once the site manager counts the app's sites refreshed, the app answers from it.
  sites->updateLastRefreshedSiteCacheForApp();
  EXPECT_EQ(app->cachedSitesAt(), world.scheduler->clock()->now());
  EXPECT_FALSE(app->hasSitesCacheExpired());
  cloud.clearLog();
  app->getSitesWithSuccess(ids, nullptr, true);
  EXPECT_EQ(siteAnswers.size(), 1u) << "the cached answer comes later";
  world.runUntilIdle();
  EXPECT_EQ(siteAnswers.back(), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_TRUE(cloud.log().empty());
}

}  // namespace
}  // namespace velmora::kestrine
