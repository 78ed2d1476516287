/*
 * Exercises the SDK's static entry points on a simulated platform, each test acting as a fresh
 * process. EntryWorld registers a new shared instance provider whose account and API-operation
 * makers return fakes the test keeps. It records start, stop and reachability notifications and
 * completion statuses as plain strings, and its destructor clears the process-wide ports and
 * provider. Tests change reachability flags, location authorization, radio power or fake server
 * answers, then drain the simulated scheduler with runUntilIdle before checking status,
 * notifications, completions and the server calls the fake account saw. The last test checks a
 * registry alone: the SDK's makers are present at creation, an installed fake wins, and a maker
 * yielding null is counted as a programming error.
 */
#include "beacons/ranging/KestrineSDK.h"

#include <gtest/gtest.h>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSLocalStoragePort.h"
#include "beacons/model/KSEvent.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "platform/core/Log.h"
#include "platform/net/Reachability.h"
#include "testing/FakeAccountManager.h"
#include "testing/FakeApiOperationManager.h"
#include "testing/SimWorld.h"

namespace velmora::kestrine {
namespace {

using platform::location::AuthorizationStatus;

// Records each logged event as "identifier/priority", so one vector comparison checks both the
// order and the priority of everything logged.
class EventLogger : public KSEventLogging {
 public:
  void logEvent(const std::shared_ptr<KSEvent>& event, int priority) override {
    // An event without an identifier is recorded as "/" plus its priority, for example "/0".
    events.push_back(event->eventIdentifier().value_or("") + "/" + std::to_string(priority));
  }
  std::vector<std::string> events;
};

// A fresh process: the shared registry on a simulated platform, a fake account manager.
struct EntryWorld {
  // Location starts authorized so a default world meets that prerequisite; tests that need it
  // denied change it afterwards.
  EntryWorld() {
    world.location->setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
    provider = KSInstanceProvider::create(world.bundle());
    // The provider is shared before the fakes are installed; a maker installed after creation
    // replaces the SDK's own, as the registry test at the end shows.
    KSInstanceProvider::setSharedProvider(provider);
    // The lambda captures the fake by value, so every request returns the same instance the test
    // inspects through account.
    provider->installMaker<KSAccountManaging>(std::string(KSAccountManaging::kSingletonName),
                                              [a = account](KSInstanceProvider&) { return a; });
    // Nothing goes to a server: the API's operations are recorded.
    provider->installMaker<KSApiOperationManaging>(std::string(KSApiOperationManaging::kSingletonName),
                                                   [a = api](KSInstanceProvider&) { return a; });
    // An empty name with a null object hears every notification; the filter below keeps only
    // start, stop and reachability changes.
    token = world.center->addObserver("", nullptr, nullptr, [this](const platform::Notification& n) {
      if (n.name != KSNotificationDidStartRunning && n.name != KSNotificationDidStopRunning &&
          n.name != KSNotificationNetworkReachabilityDidChange) {
        return;
      }
      std::string entry = n.name;
      // The status is appended only when userInfo holds an integer under that key, so a start
      // posted with status 2 is recorded as "KSNotificationDidStartRunning 2".
      if (auto s = platform::Value(n.userInfo)[KSNotificationDidStartRunningStatusKeyItem].toInt64()) {
        entry += " " + std::to_string(*s);
      }
      notifications.push_back(entry);
    });
    // Cached verification ages and any timing in the model follow the simulated clock, so
    // seconds-ago values given to the fake account are measured in scheduler time.
    KSModelClock::setClock(world.scheduler->clock());
    // Drains anything queued during setup so a test begins from an idle scheduler.
    world.runUntilIdle();
  }
  // Each loop iteration in the table tests builds a new world, so every shared port, the clock and
  // the provider are reset here to keep one case from leaking into the next.
  ~EntryWorld() {
    // Work still queued holds what holds the scheduler: run it before letting go.
    KestrineSDK::stopRunning();
    world.runUntilIdle();
    // The clock and ports are cleared only after the queue is drained, so queued work never runs
    // against a cleared clock.
    KSModelClock::setClock(nullptr);
    KSBeaconHubPort::setShared(nullptr);
    KSApiClientPort::setShared(nullptr);
    KSLocalStoragePort::setShared(nullptr);
    world.center->removeObserver(token);
    KSInstanceProvider::setSharedProvider(nullptr);
  }
  // The returned completion appends "name status", for example "c 1", letting tests compare
  // completion order and status together.
  KestrineSDK::Completion record(std::string name) {
    return [this, name](int status) { completions.push_back(name + " " + std::to_string(status)); };
  }
  // rfind(name, 0) == 0 is a starts-with test, so "KSNotificationDidStartRunning 2" counts toward
  // "KSNotificationDidStartRunning" whatever status suffix it carries.
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(notifications.begin(), notifications.end(),
                                                  [&](const std::string& n) { return n.rfind(name, 0) == 0; }));
  }
  // A verification of "T" cached 10 seconds ago counts as fresh, so this start completes without a
  // server call; it passes no completion.
  void runningWithApi() {
    account->cacheVerification("T", 10);
    KestrineSDK::startRunningWithAppToken("T", nullptr);
    world.runUntilIdle();
  }

  // Declared first because members are built in declaration order and account reads world's
  // scheduler clock; it is also destroyed after the others.
  velmora::testing::SimWorld world;
  std::shared_ptr<testsupport::FakeAccountManager> account =
      std::make_shared<testsupport::FakeAccountManager>(world.scheduler->clock());
  std::shared_ptr<testsupport::FakeApiOperationManager> api = std::make_shared<testsupport::FakeApiOperationManager>();
  std::shared_ptr<KSInstanceProvider> provider;
  platform::NotificationCenter::ObserverToken token;
  std::vector<std::string> notifications;
  std::vector<std::string> completions;
};

// Each row sets one prerequisite missing; only the row where every prerequisite is met, or the API
// is unused, expects status 1.
TEST(KestrineSDKStatus, TableOfPrerequisites) {
  struct Case {
    const char* name;
    bool api;
    int tokenStatus;
    bool reachable, location, bluetooth;
    int expected;
  };
  // Without the API reachability no longer matters: the unreachable row still expects 1, while
  // Bluetooth off or location denied still give 2. With the API only token status 2 gives 1; 1 and
  // 3 give 2.
  const Case cases[] = {
      {"all met", true, 2, true, true, true, 1},
      {"unreachable", true, 2, false, true, true, 2},
      {"location denied", true, 2, true, false, true, 2},
      {"Bluetooth off", true, 2, true, true, false, 2},
      {"unverified", true, 1, true, true, true, 2},
      {"invalid", true, 3, true, true, true, 2},
      {"without API, unreachable", false, 0, false, true, true, 1},
      {"without API, Bluetooth off", false, 0, true, true, false, 2},
      {"without API, location denied", false, 0, true, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryWorld w;
    EXPECT_EQ(KestrineSDK::status(), KSStatusNotConfigured);
    if (c.api) {
      w.runningWithApi();
      // The token status is changed after the start has already completed, so the status reflects
      // the account's current answer, not the one at start time.
      w.account->setStatus(c.tokenStatus);
    } else {
      KestrineSDK::startRunningWithoutApi(nullptr);
    }
    // Flags of 0 mean unreachable; any other row sets only the reachable bit.
    w.world.reachability->setFlags(c.reachable ? std::uint32_t{platform::net::kReachabilityReachable} : std::uint32_t{0});
    w.world.location->setAuthorizationStatus(c.location ? AuthorizationStatus::AuthorizedWhenInUse
                                                        : AuthorizationStatus::Denied);
    w.world.radio->setPowerState(c.bluetooth ? platform::bluetooth::CentralState::PoweredOn
                                             : platform::bluetooth::CentralState::PoweredOff);
    w.world.runUntilIdle();
    EXPECT_EQ(KestrineSDK::status(), c.expected);
    // Reachability is reported in both modes, with or without the API.
    EXPECT_EQ(KestrineSDK::isNetworkReachable(), c.reachable);
    KestrineSDK::stopRunning();
    // The stopped status is read with no runUntilIdle, so stopRunning takes effect at once.
    EXPECT_EQ(KestrineSDK::status(), KSStatusStopped);
  }
}

// Before any start the SDK reports no network and no Bluetooth, while location answers come from
// the simulated location services.
TEST(KestrineSDKStatus, QuestionsBeforeConfigurationAnswerNo) {
  EntryWorld w;
  EXPECT_FALSE(KestrineSDK::isNetworkReachable());
  EXPECT_FALSE(KestrineSDK::isBluetoothEnabled());
  EXPECT_TRUE(KestrineSDK::isLocationAuthorized());  // asked of location services directly
  EXPECT_EQ(KestrineSDK::locationAuthorizationStatus(), 1);
  w.world.location->setLocationServicesEnabled(false);
  // Turning location services off changes the reported status even though authorization stays the
  // same.
  EXPECT_EQ(KestrineSDK::locationAuthorizationStatus(), 0);
  EXPECT_EQ(KestrineSDK::appTokenVerificationStatus(), 0);
  EXPECT_FALSE(KestrineSDK::shouldRetryVerifyAppBySDKStatus(2));
}

// With no cached verification the start waits on the server; meanwhile the SDK already runs with
// errors and posts one start notification carrying status 2.
TEST(KestrineSDKStart, FreshTokenCompletesOnlyAfterTheAnswer) {
  EntryWorld w;
  KestrineSDK::startRunningWithAppToken("T", w.record("c"));
  w.world.runUntilIdle();
  EXPECT_TRUE(w.completions.empty());
  EXPECT_EQ(KestrineSDK::status(), KSStatusRunningWithErrors);
  EXPECT_EQ(w.count("KSNotificationDidStartRunning"), 1u);
  EXPECT_EQ(w.notifications.front(), "KSNotificationDidStartRunning 2");
  ASSERT_EQ(w.account->pendingCount(), 1u);
  // Only the server's 200 completes the start, with status 1, and the status becomes running.
  w.account->answer(200);
  w.world.runUntilIdle();
  EXPECT_EQ(w.completions, std::vector<std::string>{"c 1"});
  EXPECT_EQ(KestrineSDK::status(), KSStatusRunning);
}

// Three separate worlds: a verification 100 seconds old, the same without a network, and one 86401
// seconds old, just over a day, which is used at once but checked again.
TEST(KestrineSDKStart, CachedVerificationFreshOrStale) {
  {
    EntryWorld w;
    w.account->cacheVerification("T", 100);
    KestrineSDK::startRunningWithAppToken("T", w.record("c"));
    w.world.runUntilIdle();
    // Completed at once, with the phone's reachability read as monitoring started: running.
    EXPECT_EQ(w.completions, std::vector<std::string>{"c 1"});
    EXPECT_TRUE(w.account->tokens.empty());  // no server call
    EXPECT_EQ(KestrineSDK::status(), KSStatusRunning);
  }
  {
    // The same start without a network: running with errors, at once and after.
    EntryWorld w;
    // Reachability is cleared before the start, so the completion already carries status 2.
    w.world.reachability->setFlags(0);
    w.account->cacheVerification("T", 100);
    KestrineSDK::startRunningWithAppToken("T", w.record("c"));
    w.world.runUntilIdle();
    EXPECT_EQ(w.completions, std::vector<std::string>{"c 2"});
    EXPECT_TRUE(w.account->tokens.empty());
    EXPECT_EQ(KestrineSDK::status(), KSStatusRunningWithErrors);
  }
  {
    EntryWorld w;
    w.account->cacheVerification("T", 86401);
    KestrineSDK::startRunningWithAppToken("T", w.record("c"));
    w.world.runUntilIdle();
    EXPECT_EQ(w.completions, std::vector<std::string>{"c 1"});
    ASSERT_EQ(w.account->pendingCount(), 1u);  // checked again in the background
    // A 401 on the background check stops the SDK without a stop notification and without calling
    // the completion a second time.
    w.account->answer(401);
    w.world.runUntilIdle();
    EXPECT_EQ(KestrineSDK::status(), KSStatusStopped);
    EXPECT_EQ(w.count("KSNotificationDidStopRunning"), 0u);
    EXPECT_EQ(w.completions.size(), 1u);
  }
}

// A verification kept from an earlier run is dated only: one stamped after now (the clock went
// back since it was made) is of unknown age and is checked again, with the remote options.
TEST(KestrineSDKStart, AStoredVerificationStampedInTheFutureIsCheckedAgain) {
  // Each row gives seconds ago and whether the server is asked; negative values stamp the
  // verification in the future, and 0 counts as not in the future.
  const std::pair<double, bool> rows[] = {{100.0, false}, {0.0, false}, {-1.0, true}, {-3600.0, true}};
  for (const auto& [secondsAgo, asks] : rows) {
    SCOPED_TRACE(secondsAgo);
    EntryWorld w;
    w.account->cacheVerification("T", secondsAgo);
    KestrineSDK::startRunningWithAppToken("T", w.record("c"));
    w.world.runUntilIdle();
    // Every row completes at once with 1; only the future-stamped rows also leave one server
    // request pending.
    EXPECT_EQ(w.completions, std::vector<std::string>{"c 1"});
    EXPECT_EQ(w.account->pendingCount(), asks ? 1u : 0u);
  }
}

// A 401 during the first start posts exactly one stop notification and finishes that start with
// status 3.
TEST(KestrineSDKStart, RejectedWhilePendingStopsOnceAndCompletesWithStopped) {
  EntryWorld w;
  KestrineSDK::startRunningWithAppToken("T", w.record("c"));
  w.world.runUntilIdle();
  w.account->answer(401);
  w.world.runUntilIdle();
  EXPECT_EQ(w.count("KSNotificationDidStopRunning"), 1u);
  EXPECT_EQ(w.completions, std::vector<std::string>{"c 3"});
}

// The host stops the SDK while its first start waits for the server: the answer finishes the
// start with the stopped status and does not run the SDK again. A start asked after the stop
// is the host's latest word and runs.
TEST(KestrineSDKStart, AStopWinsOverAStartStillWaitingForTheServer) {
  {
    EntryWorld w;
    KestrineSDK::startRunningWithAppToken("T", w.record("c"));
    w.world.runUntilIdle();
    // The stop comes after the start is posted but before the server answers.
    KestrineSDK::stopRunning();
    w.world.runUntilIdle();
    EXPECT_EQ(KestrineSDK::status(), KSStatusStopped);
    // A 200 arriving after the stop still completes the waiting start, with 3, and posts no second
    // stop.
    w.account->answer(200);
    w.world.runUntilIdle();
    EXPECT_EQ(w.completions, std::vector<std::string>{"c 3"});
    EXPECT_EQ(KestrineSDK::status(), KSStatusStopped);
    EXPECT_EQ(w.count("KSNotificationDidStopRunning"), 1u);
  }
  {
    EntryWorld w;
    KestrineSDK::startRunningWithAppToken("T", w.record("c"));
    w.world.runUntilIdle();
    KestrineSDK::stopRunning();
    KestrineSDK::startRunning(w.record("after the stop"));  // waits with the first start
    w.world.runUntilIdle();
    w.account->answer(200);
    w.world.runUntilIdle();
    // The start asked after the stop waits with the first and both complete with 1 once the server
    // answers.
    EXPECT_EQ(w.completions, (std::vector<std::string>{"c 1", "after the stop 1"}));
    EXPECT_EQ(KestrineSDK::status(), KSStatusRunning);
  }
}

// An empty token completes at once with 0, posts no start and never restores the account.
TEST(KestrineSDKStart, EmptyTokenCompletesWithNothingConfigured) {
  EntryWorld w;
  KestrineSDK::startRunningWithAppToken("", w.record("c"));
  w.world.runUntilIdle();
  EXPECT_EQ(w.completions, std::vector<std::string>{"c 0"});
  EXPECT_EQ(w.count("KSNotificationDidStartRunning"), 0u);
  EXPECT_EQ(KestrineSDK::status(), KSStatusNotConfigured);
  EXPECT_EQ(w.account->restores, 0);
}

// Starts arriving while the first waits on the server start nothing of their own; their
// completions queue and all complete, in order, with the first start's result.
TEST(KestrineSDKStart, StartsWhilePendingKeepTheirCompletionsInOrder) {
  EntryWorld w;
  KestrineSDK::startRunningWithAppToken("T", w.record("first"));
  KestrineSDK::startRunningWithAppToken("other", w.record("second"));
  KestrineSDK::startRunningWithoutApi(w.record("third"));
  w.world.runUntilIdle();
  EXPECT_EQ(w.account->tokens, std::vector<std::string>{"T"});  // the later starts started nothing
  EXPECT_TRUE(w.completions.empty());
  w.account->answer(200);
  w.world.runUntilIdle();
  EXPECT_EQ(w.completions, (std::vector<std::string>{"first 1", "second 1", "third 1"}));
  // The next start is accepted again.
  KestrineSDK::startRunning(w.record("fourth"));
  w.world.runUntilIdle();
  EXPECT_EQ(w.completions.back(), "fourth 1");
}

// Start and stop name the SDK as their sender; the reachability change it passes on names none,
// so a host observing with the SDK as object hears only the SDK's own.
TEST(KestrineSDKNotifications, ReachabilityChangeHasNoSenderStartHasTheSDK) {
  EntryWorld w;
  std::vector<std::pair<std::string, const void*>> heard;
  // Keeps each notification's object pointer so the sender can be compared with the SDK's.
  auto token = w.world.center->addObserver("", nullptr, nullptr, [&](const platform::Notification& n) {
    if (n.name == KSNotificationNetworkReachabilityDidChange || n.name == KSNotificationDidStartRunning) {
      heard.emplace_back(n.name, n.object.get());
    }
  });
  w.runningWithApi();
  w.world.reachability->setFlags(platform::net::kReachabilityReachable | platform::net::kReachabilityIsWWAN);
  w.world.runUntilIdle();
  w.world.center->removeObserver(token);
  // Returns the object of the last notification heard under the name, or nullopt when none was
  // heard, so a missing notification fails instead of matching nullptr.
  const auto sender = [&](std::string_view name) -> std::optional<const void*> {
    for (auto it = heard.rbegin(); it != heard.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  };
  EXPECT_EQ(sender(KSNotificationDidStartRunning), KestrineSDK::notificationSender());
  EXPECT_EQ(sender(KSNotificationNetworkReachabilityDidChange), nullptr);
}

// Two starts each fail with 500 and complete with 2; one reachability change then makes exactly
// one more server call, and a foreground launch one more.
TEST(KestrineSDKStart, FailedVerificationsAreRetriedOncePerReachabilityChangeAndActivation) {
  EntryWorld w;
  for (int i = 0; i < 2; ++i) {
    KestrineSDK::startRunningWithAppToken("T", w.record("start"));
    w.world.runUntilIdle();
    w.account->answer(500);
    w.world.runUntilIdle();
  }
  EXPECT_EQ(w.completions, (std::vector<std::string>{"start 2", "start 2"}));
  EXPECT_EQ(w.account->tokens.size(), 2u);
  // Earlier reachability notifications are counted first, so the check below sees exactly one new
  // change.
  const auto changes = w.count("KSNotificationNetworkReachabilityDidChange");
  w.world.reachability->setFlags(platform::net::kReachabilityReachable | platform::net::kReachabilityIsWWAN);
  w.world.runUntilIdle();
  EXPECT_EQ(w.account->tokens.size(), 3u);  // one observer, however many starts
  EXPECT_EQ(w.count("KSNotificationNetworkReachabilityDidChange"), changes + 1);
  w.account->answer(500);
  w.world.runUntilIdle();
  w.world.app->perform(platform::sim::SimApp::Step::LaunchForeground);
  w.world.runUntilIdle();
  EXPECT_EQ(w.account->tokens.size(), 4u);
}

// A stop before any start posts nothing, and a second stop after the first posts nothing more.
TEST(KestrineSDKStop, BeforeAnyStartOrTwicePostsNothingMore) {
  EntryWorld w;
  KestrineSDK::stopRunning();
  EXPECT_EQ(w.count("KSNotificationDidStopRunning"), 0u);
  w.runningWithApi();
  KestrineSDK::stopRunning();
  KestrineSDK::stopRunning();
  EXPECT_EQ(w.count("KSNotificationDidStopRunning"), 1u);
  // A start after a stop runs again without another start notification.
  KestrineSDK::startRunning(w.record("again"));
  w.world.runUntilIdle();
  EXPECT_EQ(w.completions, std::vector<std::string>{"again 1"});
  EXPECT_EQ(w.count("KSNotificationDidStartRunning"), 1u);
}

// Each start without the API posts its own start notification, never verifies a token and makes no
// server call.
TEST(KestrineSDKStart, WithoutTheApiEveryStartPostsOnce) {
  EntryWorld w;
  KestrineSDK::startRunningWithoutApi(w.record("a"));
  w.world.runUntilIdle();
  EXPECT_EQ(w.count("KSNotificationDidStartRunning"), 1u);
  EXPECT_EQ(w.completions, std::vector<std::string>{"a 1"});
  EXPECT_EQ(KestrineSDK::appTokenVerificationStatus(), 0);
  KestrineSDK::stopRunning();
  KestrineSDK::startRunningWithoutApi(w.record("b"));
  w.world.runUntilIdle();
  EXPECT_EQ(w.count("KSNotificationDidStartRunning"), 2u);
  EXPECT_EQ(w.completions.back(), "b 1");
  EXPECT_TRUE(w.account->tokens.empty());
}

// Checks the version and header strings, and that the installation identifier begins with "ks:"
// and matches every accessor that returns it.
TEST(KestrineSDKEntry, HeadersEventsAndIdentifiers) {
  EntryWorld w;
  EXPECT_EQ(KestrineSDK::getKSSDKVersion(), "2.1.0");
  EXPECT_EQ(KestrineSDK::getKSSDKVersionKey(), "X-KS-SDKVersion");
  EXPECT_EQ(KestrineSDK::getKSInstallationIDKey(), "X-KS-InstallationID");
  const auto id = KestrineSDK::getKSInstallationID();
  EXPECT_EQ(id.rfind("ks:", 0), 0u);
  EXPECT_EQ(KestrineSDK::installationIdentifier(), id);
  EXPECT_EQ(KestrineSDK::getKSInstallationIDProtocol()->kestrineIdentifier(), id);
  KestrineSDK::setDeviceIdentifier("custom");
  EXPECT_EQ(KestrineSDK::deviceIdentifier(), "custom");

  // The host's events go to the registry's logger (the event manager unless one was installed).
  auto logger = std::make_shared<EventLogger>();
  // Installed before any event is logged, so the host's event and the SDK's start and stop events
  // all reach this logger.
  w.provider->installMaker<KSEventLogging>(std::string(KSEventLogging::kSingletonName),
                                           [logger](KSInstanceProvider&) { return logger; });
  // With auto-tracking on, starting and stopping log their own events after the host's "e2".
  KestrineSDK::setOptions({{std::string(KSOptionAutoTrackStandardEvents), platform::Value(true)}});
  KestrineSDK::logEventWithIdentifier("e2", std::nullopt, std::nullopt, std::nullopt);
  w.runningWithApi();
  KestrineSDK::stopRunning();
  EXPECT_EQ(logger->events, (std::vector<std::string>{"e2/0", "KSAnalyticEventSDKStartRunning/0",
                                                      "KSAnalyticEventSDKStopRunning/0"}));
}

}  // namespace
}  // namespace velmora::kestrine

namespace velmora::kestrine {
namespace {

// A registry is born with the SDK's makers, so whichever of its singletons is asked for first
// is the SDK's own; a fake installed afterwards wins; and a configurator that cannot be made
// is reported, never replaced by one with no ports.
TEST(RegistryWiring, ARegistryIsBornWithTheSDKsMakersAndAnInstalledFakeWins) {
  // Uses a registry that is never made shared, so nothing else in the process sees it.
  velmora::testing::SimWorld world;
  auto registry = KSInstanceProvider::create(world.bundle());
  // Every name in the configure order, plus the configurator's own name, must already have a maker
  // when the registry is created.
  std::vector<std::string_view> names(KSConfigurator::kConfigureOrder.begin(), KSConfigurator::kConfigureOrder.end());
  names.push_back(KSConfigurator::kSingletonName);
  for (const auto name : names) EXPECT_TRUE(registry->hasMaker(name)) << name;

  // The fake is built from the same registry with an empty second argument and then installed over
  // the SDK's maker.
  auto fake = KSConfigurator::create(registry, {});
  registry->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                         [fake](KSInstanceProvider&) { return fake; });
  EXPECT_EQ(KSConfigurator::sharedConfigurator(*registry), fake);

  auto bare = KSInstanceProvider::create(world.bundle());
  bare->installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName),
                                     [](KSInstanceProvider&) { return std::shared_ptr<KSConfigurator>(); });
  // Reads the error count first, so the check below sees exactly one new report from the null
  // configurator.
  const auto errors = platform::programmingErrorCount();
  EXPECT_EQ(KSConfigurator::sharedConfigurator(*bare), nullptr);
  EXPECT_EQ(platform::programmingErrorCount(), errors + 1) << "reported, not silently made without ports";
  // Drains queued work before the simulated world is destroyed.
  world.runUntilIdle();
}

}  // namespace
}  // namespace velmora::kestrine
