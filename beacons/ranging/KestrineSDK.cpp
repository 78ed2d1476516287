/*
 * Puts the SDK's public entry points over one registry of singletons. It installs the makers for
 * every service the SDK uses, keeps the start and stop state, and answers status questions from
 * those singletons. A start takes a gate in the per-registry EntryState, stores the token, runs
 * the configurator and, when the API is in use, asks the server to verify the app; the server's
 * answer, handled on the main queue, finishes the start and calls each waiting completion. Starts
 * that arrive while one is pending are queued instead of run, and a stop in that time is
 * remembered so the answer does not run the SDK again. Network and app-lifecycle notifications are
 * observed once per registry and may retry a start or log standard events.
 */
#include "beacons/ranging/KestrineSDK.h"

#include <mutex>
#include <vector>

#include "beacons/api/KSAccountManager.h"
#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSApiOperationManager.h"
#include "beacons/bluetooth/KSCentralManagerClientPorts.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/foundation/KSStandardSingletonMakers.h"
#include "beacons/http/KSNetworkReachabilityManager.h"
#include "beacons/model/KSApp.h"
#include "beacons/model/KSEvent.h"
#include "beacons/ranging/KSApiServiceAdapters.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSBeaconOperationFactory.h"
#include "beacons/ranging/KSBeaconRegionManager.h"
#include "beacons/ranging/KSIdentityProvider.h"
#include "beacons/ranging/KSLocationManagerClient.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "beacons/ranging/KSSessionManager.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "beacons/ranging/KSSiteSingletonMakers.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/app/Application.h"
#include "platform/core/Log.h"
#include "platform/core/Uuid.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {
namespace {

constexpr std::string_view kLog = "KestrineSDK";
// Registry name of the reachability manager; its maker, the configurator's port and the status
// questions all look it up under this one name.
constexpr std::string_view kReachabilityManagerName = "KSNetworkReachabilityManager";
// Only its address is used, as the sender of the SDK's own notifications, so observers can tell
// them from others posted under the same name.
const char kSender = 0;

// The SDK entry's own state, one per registry (so one per process in an app).
struct EntryState {
  static constexpr std::string_view kSingletonName = "KestrineSDKState";

  std::mutex mutex;  // everything below; never held while calling out
  // Set by installSingletons before it installs makers, so a second call on the same registry
  // returns at once.
  bool installed = false;
  // True from an accepted start until finishStart runs; while true, acceptStart keeps further
  // completions instead of starting again.
  bool starting = false;
  std::uint64_t startGeneration = 0;  // names the start that is pending
  // The host stopped the SDK while that start was pending, and asked no start since: the
  // stop wins, and the server's answer finishes the start without running the SDK again.
  bool stoppedWhileStarting = false;
  // Completions of starts turned away while one was pending; finishStartLocked queues them after
  // the accepted one's, in the order they came.
  std::vector<KestrineSDK::Completion> kept;
  // These two flags make each group of observers be added once per registry.
  bool reachabilityObserved = false;
  bool applicationStateObserved = false;
  std::vector<platform::NotificationCenter::ObserverToken> observers;
  // Taken from the registry's platform when the state is made, so the destructor can still reach
  // the center to remove every token in observers.
  std::shared_ptr<platform::NotificationCenter> center;

  ~EntryState() {
    if (center) {
      for (const auto& token : observers) center->removeObserver(token);
    }
  }
};

// Made on first use and kept in the registry as a singleton, so every helper given the same
// provider shares one lock and one set of flags.
std::shared_ptr<EntryState> stateOf(KSInstanceProvider& p) {
  return p.singleton<EntryState>(EntryState::kSingletonName, [](KSInstanceProvider& provider) {
    auto state = std::make_shared<EntryState>();
    state->center = provider.platform().notificationCenter;
    return state;
  });
}

// The shared registry (born with the SDK's makers installed).
std::shared_ptr<KSInstanceProvider> registry() { return KSInstanceProvider::sharedProvider(); }

std::shared_ptr<KSConfigurator> configuratorOf(KSInstanceProvider& p) { return KSConfigurator::sharedConfigurator(p); }

std::shared_ptr<KSAccountManaging> accountOf(KSInstanceProvider& p) {
  // Looked up with no maker of its own: nullptr when the registry has none, which callers read as
  // no verified app and token status 0.
  return p.singleton<KSAccountManaging>(KSAccountManaging::kSingletonName, nullptr);
}

// The singleton when it has been made; a question never makes one.
template <class T>
std::shared_ptr<T> madeOnly(KSInstanceProvider& p, std::string_view name) {
  // hasSingleton is checked first because asking singleton would run the maker and build the
  // object just to answer a question.
  if (!p.hasSingleton(name)) return nullptr;
  return p.singleton<T>(name, nullptr);
}

// No app gives an empty Dict, which runSDK then sets as the remote options; a repeated key keeps
// the later value through insert_or_assign.
platform::Dict remoteOptionsOf(const std::shared_ptr<KSApp>& app) {
  platform::Dict out;
  if (!app) return out;
  for (const auto& [key, value] : app->remoteOptions()) out.insert_or_assign(key, platform::Value(value));
  return out;
}

// Nothing is posted when the platform has no notification center.
void post(KSInstanceProvider& p, std::string_view name, platform::Dict info = {}) {
  if (const auto& center = p.platform().notificationCenter) {
    center->post(std::string(name), platform::Notification::unowned(KestrineSDK::notificationSender()), std::move(info));
  }
}

// Posted with no sender: the SDK passes the network's change on, it is not the SDK's own.
void postWithoutSender(KSInstanceProvider& p, std::string_view name) {
  if (const auto& center = p.platform().notificationCenter) center->post(std::string(name));
}

void logStandardEvent(KSInstanceProvider& p, std::string_view identifier) {
  auto c = configuratorOf(p);
  // Nothing is logged unless the configurator tracks standard events; the event goes through
  // logEventWithIdentifier, which writes to the shared registry's event log.
  if (c && c->trackStandardEvents()) {
    KestrineSDK::logEventWithIdentifier(std::string(identifier), std::nullopt, std::nullopt, std::nullopt);
  }
}

std::shared_ptr<platform::dispatch::Scheduler> schedulerOf(KSInstanceProvider& p) {
  const auto& s = p.platform().scheduler;
  // Falls back to the process-wide scheduler when the platform gives none, so completions and
  // clocks always have a queue.
  return s ? s : platform::dispatch::Scheduler::shared();
}

// Queues the completion on the main queue, each kept one right after it, and ends the
// pending start. Runs under the state lock: posting to a queue calls nobody.
void finishStartLocked(KSInstanceProvider& p, EntryState& state, KestrineSDK::Completion completion) {
  auto main = schedulerOf(p)->mainQueue();
  std::vector<KestrineSDK::Completion> all;
  if (completion) all.push_back(std::move(completion));
  for (auto& k : state.kept) all.push_back(std::move(k));
  state.kept.clear();
  // Cleared in the same locked step that empties the kept list, so a start accepted right after
  // begins with no completions left over.
  state.starting = false;
  for (auto& c : all) {
    // Each completion gets status() as read when it runs on the main queue, not as it stood when
    // the start finished.
    main->async([c = std::move(c)] { c(KestrineSDK::status()); });
  }
}

void finishStart(KSInstanceProvider& p, KestrineSDK::Completion completion) {
  auto state = stateOf(p);
  std::lock_guard lock(state->mutex);
  finishStartLocked(p, *state, std::move(completion));
}

// Takes the start gate: false (the completion kept) when another start is pending.
bool acceptStart(KSInstanceProvider& p, KestrineSDK::Completion& completion, std::uint64_t* generation) {
  auto state = stateOf(p);
  std::lock_guard lock(state->mutex);
  // A second start while one is pending does no work: its completion waits for the pending one,
  // and a stop seen since is cancelled, so the pending answer will run the SDK.
  if (state->starting) {
    if (completion) state->kept.push_back(std::move(completion));
    state->stoppedWhileStarting = false;  // the host's latest word is a start
    return false;
  }
  state->starting = true;
  state->stoppedWhileStarting = false;
  *generation = ++state->startGeneration;
  return true;
}

void observe(KSInstanceProvider& p, EntryState& state, std::string_view name,
             std::function<void(KSInstanceProvider&, const platform::Notification&)> handler) {
  const auto& center = p.platform().notificationCenter;
  if (!center) return;
  // The handler holds the registry weakly: once the registry is gone the notification is ignored,
  // and the observer keeps nothing alive.
  std::weak_ptr<KSInstanceProvider> weak = p.weak_from_this();
  state.observers.push_back(
      center->addObserver(std::string(name), nullptr, nullptr, [weak, handler](const platform::Notification& n) {
        if (auto provider = weak.lock()) handler(*provider, n);
      }));
}

void networkReachabilityDidChange(KSInstanceProvider& p, const platform::Notification& n) {
  // The change is passed on first, whatever its status. A missing or non-positive status stops
  // there; otherwise a start is retried when the token status calls for it, and a running SDK
  // refreshes its cached beacon regions.
  postWithoutSender(p, KSNotificationNetworkReachabilityDidChange);
  const auto reachability = platform::Value(n.userInfo)[KSNetworkingReachabilityNotificationStatusItem].toInt64();
  if (!reachability || *reachability <= 0) return;
  if (KestrineSDK::shouldRetryVerifyAppBySDKStatus(KestrineSDK::appTokenVerificationStatus(p))) {
    KestrineSDK::startRunning(nullptr);
  }
  const int s = KestrineSDK::status(p);
  if (s == KSStatusRunning || s == KSStatusRunningWithErrors) KSBeaconRegionManager::sharedManager(p)->cacheBeaconRegions();
}

// Once, at the first accepted start.
void registerForNetworkingReachabilityNotification(KSInstanceProvider& p) {
  auto state = stateOf(p);
  std::lock_guard lock(state->mutex);
  // The flag is set under the lock before observing, so concurrent first starts add the observer
  // only once.
  if (state->reachabilityObserved) return;
  state->reachabilityObserved = true;
  observe(p, *state, KSNetworkingReachabilityDidChangeNotification, networkReachabilityDidChange);
}

void registerForApplicationStateTransitionNotifications(KSInstanceProvider& p) {
  auto state = stateOf(p);
  std::lock_guard lock(state->mutex);
  if (state->applicationStateObserved) return;
  state->applicationStateObserved = true;
  observe(p, *state, platform::app::kDidBecomeActiveNotification, [](KSInstanceProvider& provider, const auto&) {
    // On becoming active, a start is retried only when the network is reachable and
    // shouldRetryVerifyAppBySDKStatus accepts the token status.
    if (KestrineSDK::isNetworkReachable(provider) &&
        KestrineSDK::shouldRetryVerifyAppBySDKStatus(KestrineSDK::appTokenVerificationStatus(provider))) {
      KestrineSDK::startRunning(nullptr);
    }
  });
  observe(p, *state, platform::app::kWillResignActiveNotification, [](KSInstanceProvider& provider, const auto&) {
    // The other three transitions only log standard events, which logStandardEvent skips when
    // tracking is off.
    logStandardEvent(provider, KSAnalyticEventAppResignedActive);
  });
  observe(p, *state, platform::app::kDidEnterBackgroundNotification, [](KSInstanceProvider& provider, const auto&) {
    logStandardEvent(provider, KSAnalyticEventAppEnteredBackground);
  });
  observe(p, *state, platform::app::kWillEnterForegroundNotification, [](KSInstanceProvider& provider, const auto&) {
    logStandardEvent(provider, KSAnalyticEventAppEnteredForeground);
  });
}

void sendStartRunningNotification(KSInstanceProvider& p) {
  platform::Dict info;
  // The status goes in as an int64 under its key, read at the time of posting.
  info.insert_or_assign(std::string(KSNotificationDidStartRunningStatusKeyItem),
                        platform::Value(static_cast<std::int64_t>(KestrineSDK::status(p))));
  post(p, KSNotificationDidStartRunning, std::move(info));
}

// Answers whether this run configured the SDK (and so posted the start notification).
bool runSDK(KSInstanceProvider& p) {
  auto c = configuratorOf(p);
  auto account = accountOf(p);
  // Remote options are set before the status check, so configureKestrineSDK on a first run already
  // sees the verified app's options.
  c->setRemoteOptions(remoteOptionsOf(account ? account->verifiedApp() : nullptr));
  bool configured = false;
  // Only a run from the not-configured state observes the app lifecycle, configures and posts;
  // later runs only run again with the token.
  if (KestrineSDK::status(p) == KSStatusNotConfigured) {
    registerForApplicationStateTransitionNotifications(p);
    c->configureKestrineSDK();
    // The event log hears the start: the events an earlier run stored and never posted go
    // out, and its purges run from here on, also where no app launch is ever posted.
    (void)p.singleton<KSEventLogging>(KSEventLogging::kSingletonName, nullptr);
    logStandardEvent(p, KSAnalyticEventSDKStartRunning);
    sendStartRunningNotification(p);
    configured = true;
  }
  // Runs on every call, configured or not.
  c->runWithAppToken();
  return configured;
}

void startWithoutApiAccepted(KSInstanceProvider& p, KestrineSDK::Completion completion) {
  // With the SDK configured this asks for a restart, which the pending start turns away.
  KestrineSDK::setAppToken("");
  // Each option that needs the cloud or the local store is switched off before running, so this
  // start waits for no server answer and finishes at once.
  KestrineSDK::setOptions({{std::string(KSOptionUseApi), platform::Value(false)},
                           {std::string(KSOptionUseLocalStorage), platform::Value(false)},
                           {std::string(KSOptionTrackBeaconVisits), platform::Value(false)},
                           {std::string(KSOptionCacheSitesNearbyByLocation), platform::Value(false)},
                           {std::string(KSOptionCrowdSourceBeaconUpdates), platform::Value(false)}});
  // The first configuration posted the start already: one notification per start.
  if (!runSDK(p)) sendStartRunningNotification(p);
  finishStart(p, std::move(completion));
}

// An object that answers the installation identifier and the SDK version for the headers.
class HeaderSource : public KSInstallationIdentity {
 public:
  // Reads the identifier from the shared registry each time it is asked.
  std::string kestrineIdentifier() override { return KestrineSDK::getKSInstallationID(); }
};

// The cloud API and the local store, bound to ranging's service ports. A maker already
// installed under a name (a test's fake) is kept.
template <class T>
void installUnlessPresent(KSInstanceProvider& provider, std::string_view name, KSInstanceProvider::Maker<T> maker) {
  // Both checks matter: a maker installed earlier, or a singleton already built under the name,
  // keeps this one from replacing it.
  if (provider.hasMaker(name) || provider.hasSingleton(name)) return;
  provider.installMaker<T>(std::string(name), std::move(maker));
}

std::shared_ptr<KSApiClient> apiClientOf(KSInstanceProvider& p) {
  return p.singleton<KSApiClient>(KSApiClient::kSingletonName, nullptr);
}

void installServiceMakers(KSInstanceProvider& provider) {
  // The base URL is read once, when the client is first asked for (the token's first use).
  installUnlessPresent<KSApiClient>(provider, KSApiClient::kSingletonName, [](KSInstanceProvider& p) {
    auto client = KSApiClient::create(configuratorOf(p)->apiBaseURL(), schedulerOf(p));
    // The new client is also registered as the shared API client port as it is made.
    KSApiClientPort::setSharedUnowned(client);
    return client;
  });
  installUnlessPresent<KSApiHeaders>(provider, KSApiHeadersSingletonName,
                                     [](KSInstanceProvider& p) -> std::shared_ptr<KSApiHeaders> { return apiClientOf(p); });
  installUnlessPresent<KSAccountManager>(provider, KSAccountManager::kSingletonName, [](KSInstanceProvider& p) {
    return KSAccountManager::create(apiClientOf(p), KSUserDefaultsManager::sharedManager(p),
                                    p.platform().notificationCenter);
  });
  installUnlessPresent<KSAccountManaging>(
      provider, KSAccountManaging::kSingletonName, [](KSInstanceProvider& p) -> std::shared_ptr<KSAccountManaging> {
        auto account = p.singleton<KSAccountManager>(KSAccountManager::kSingletonName, nullptr);
        // Wraps the concrete manager in an adapter; a registry whose account manager maker yields
        // nothing gets nullptr, and callers treat the account as absent.
        return account ? std::make_shared<KSAccountManagerAdapter>(account) : nullptr;
      });
  installUnlessPresent<KSApiOperationManager>(provider, KSApiOperationManager::kSingletonName, [](KSInstanceProvider& p) {
    return KSApiOperationManager::create(
        apiClientOf(p), KSUserDefaultsManager::sharedManager(p), KSApiOperationManagerPortsForRegistry(p.weak_from_this()),
        p.singleton<KSNetworkReachabilityManager>(kReachabilityManagerName, nullptr), p.platform().notificationCenter);
  });
  installUnlessPresent<KSApiOperationManaging>(
      provider, KSApiOperationManaging::kSingletonName,
      [](KSInstanceProvider& p) -> std::shared_ptr<KSApiOperationManaging> {
        auto manager = p.singleton<KSApiOperationManager>(KSApiOperationManager::kSingletonName, nullptr);
        return manager ? std::make_shared<KSApiOperationManagerAdapter>(manager) : nullptr;
      });
  // Checked by maker only: unlike installUnlessPresent, an already built local store does not stop
  // the install.
  if (!provider.hasMaker(KSLocalStorageManager::kSingletonName)) KSLocalStorageManager::installMaker(provider);
  installUnlessPresent<KSBeaconRegionStoring>(
      provider, KSBeaconRegionStoring::kSingletonName, [](KSInstanceProvider& p) -> std::shared_ptr<KSBeaconRegionStoring> {
        return std::make_shared<KSBeaconRegionStoreAdapter>(KSLocalStorageManager::sharedManager(p));
      });
}

}  // namespace

const void* KestrineSDK::notificationSender() { return &kSender; }

// Same as installSingletons, so it shares that once-per-registry guard.
void KSInstallStandardSingletonMakers(KSInstanceProvider& provider) { KestrineSDK::installSingletons(provider); }

// --- wiring

void KestrineSDK::installSingletons(KSInstanceProvider& provider) {
  auto state = stateOf(provider);
  {
    std::lock_guard lock(state->mutex);
    // The flag is set under the lock and the lock is released before any maker is installed; only
    // the first call on a registry installs.
    if (state->installed) return;
    state->installed = true;
  }
  KSUserDefaultsManager::installMaker(provider);
  KSIdentityProvider::installMaker(provider);
  KSLocationManagerClient::installMaker(provider);
  KSBeaconRegionManager::installMaker(provider);
  provider.installMaker<KSSessionManager>(std::string(KSSessionManager::kSingletonName), [](KSInstanceProvider& p) {
    auto session = KSSessionManager::create(p);
    // The session manager becomes a delegate of the location client as it is made, so it gets
    // region events from its first use.
    KSLocationManagerClient::sharedClient(p)->addDelegate(session);
    return session;
  });
  provider.installMaker<KSBeaconManagerInternal>(
      std::string(KSBeaconManagerInternal::kSingletonName), [](KSInstanceProvider& p) {
        KSBeaconManagerInternal::Ports ports;
        ports.regions = KSBeaconRegionManager::sharedManager(p);
        ports.store = KSLocalStorageManager::sharedManager(p);
        auto hub = KSBeaconManagerInternal::create(p.shared_from_this(), ports);
        // As it is made, the hub is registered as the shared hub port and as a location delegate.
        KSBeaconHubPort::setSharedUnowned(hub);
        KSLocationManagerClient::sharedClient(p)->addDelegate(hub);
        return hub;
      });
  provider.installMaker<KSNetworkReachabilityManager>(
      std::string(kReachabilityManagerName),
      [](KSInstanceProvider& p) { return KSNetworkReachabilityManager::manager(p.platform()); });
  provider.installMaker<KSConfigurator>(std::string(KSConfigurator::kSingletonName), [](KSInstanceProvider& p) {
    std::weak_ptr<KSInstanceProvider> weak = p.weak_from_this();
    // with wraps a lookup so it holds the registry weakly and yields nullptr once the registry is
    // gone; the configurator's ports thus keep no registry alive.
    auto with = [weak](auto make) {
      return [weak, make]() -> decltype(make(std::declval<KSInstanceProvider&>())) {
        auto provider = weak.lock();
        return provider ? make(*provider) : nullptr;
      };
    };
    KSConfiguratorPorts ports;
    ports.reachabilityMonitor = with([](KSInstanceProvider& r) -> std::shared_ptr<KSReachabilityMonitor> {
      return r.singleton<KSNetworkReachabilityManager>(kReachabilityManagerName, nullptr);
    });
    // Identity comes from the one static header source, not from this registry.
    ports.identity = [] { return KestrineSDK::getKSInstallationIDProtocol(); };
    ports.locationClient = with([](KSInstanceProvider& r) -> std::shared_ptr<KSLocationControl> {
      return KSLocationManagerClient::sharedClient(r);
    });
    ports.beaconManager = with([](KSInstanceProvider& r) -> std::shared_ptr<KSDiscoveryControl> {
      return KSBeaconManagerInternal::sharedInternal(r);
    });
    ports.regionManager = with([](KSInstanceProvider& r) -> std::shared_ptr<KSRegionCaching> {
      return KSBeaconRegionManager::sharedManager(r);
    });
    ports.accountManager = with([](KSInstanceProvider& r) -> std::shared_ptr<KSAppVerification> { return accountOf(r); });
    ports.apiClient = with([](KSInstanceProvider& r) -> std::shared_ptr<KSApiHeaders> {
      return r.singleton<KSApiHeaders>(KSApiHeadersSingletonName, nullptr);
    });
    return KSConfigurator::create(weak, std::move(ports));
  });
  installServiceMakers(provider);
  installSiteSingletonMakers(provider);
  KSInstallBeaconOperationMakers(provider);
}

// --- options and token

void KestrineSDK::setOptions(const platform::Dict& options) { configuratorOf(*registry())->setUserOptions(options); }

// On a configured SDK a new token restarts it through startRunning; before configuration the token
// is only stored.
void KestrineSDK::setAppToken(const std::string& token) {
  auto p = registry();
  auto c = configuratorOf(*p);
  c->setAppToken(token);
  if (c->isConfigured()) startRunning(nullptr);
}

void KestrineSDK::setCredentialsWithUserName(const std::string& userName, const std::string& password) {
  configuratorOf(*registry())->setCredentialsWithUserName(userName, password);
}

// --- start and stop

void KestrineSDK::startRunningWithAppToken(const std::string& token, Completion completion) {
  auto p = registry();
  std::uint64_t generation = 0;
  // A start turned away here is done: its completion waits in the kept list for the pending start.
  if (!acceptStart(*p, completion, &generation)) return;
  registerForNetworkingReachabilityNotification(*p);
  auto c = configuratorOf(*p);
  // Without the API no token is needed: the start takes the no-API road and finishes at once.
  if (!c->isUsingApi()) {
    startWithoutApiAccepted(*p, std::move(completion));
    return;
  }
  // An empty token finishes the start without running the SDK; the completions get whatever status
  // holds then.
  if (token.empty()) {
    finishStart(*p, std::move(completion));
    return;
  }
  c->setAppToken(token);
  auto account = accountOf(*p);
  // The account manager gets the token before runSDK, so the status read just after can already
  // come back as 2 without waiting for the server.
  if (account) account->attemptAppRestoreAndVerifyWithToken(token);
  runSDK(*p);
  bool pending = true;
  // With status 2 the start finishes at once; completion is emptied after the move so the callback
  // captures nothing, and pending is false so the answer finishes no start. Unless the app was
  // verified within the refresh interval, the server is still asked in the background.
  if (appTokenVerificationStatus(*p) == 2) {
    finishStart(*p, std::move(completion));
    completion = nullptr;
    pending = false;
    auto app = account ? account->verifiedApp() : nullptr;
    if (app && app->wasVerifiedWithinTimeInterval(c->remoteConfigurationRefreshTimeIntervalInSeconds())) return;
  }
  // Verify with the server; a pending start finishes when it answers.
  std::weak_ptr<KSInstanceProvider> weak = p;
  auto main = schedulerOf(*p)->mainQueue();
  c->verifyAppWithCompletion([weak, main, generation, pending, completion](KSAppVerification::App,
                                                                          std::optional<platform::Error>) {
    // The answer is handled on the main queue, where completions run too, and only while the
    // registry still exists.
    main->async([weak, generation, pending, completion] {
      auto provider = weak.lock();
      if (!provider) return;
      auto state = stateOf(*provider);
      bool mine = false;
      bool stopped = false;
      {
        std::lock_guard lock(state->mutex);
        // Only the start that asked finishes here; a stale background check has no start.
        mine = pending && state->starting && state->startGeneration == generation;
        stopped = state->stoppedWhileStarting;
      }
      if (mine) {
        // A stop seen since the start was accepted keeps the SDK from running again, but the start
        // still finishes so its completions are called.
        if (!stopped) runSDK(*provider);
        finishStart(*provider, completion);
      }
      // Checked on every answer, pending or background: token status 3 stops the SDK.
      if (appTokenVerificationStatus(*provider) == 3) stopRunning();
    });
  });
}

void KestrineSDK::startRunning(Completion completion) {
  auto p = registry();
  // Restarts with the stored token; an empty one finishes without running.
  startRunningWithAppToken(configuratorOf(*p)->appToken(), std::move(completion));
}

void KestrineSDK::startRunningWithoutApi(Completion completion) {
  auto p = registry();
  std::uint64_t generation = 0;
  if (!acceptStart(*p, completion, &generation)) return;
  registerForNetworkingReachabilityNotification(*p);
  startWithoutApiAccepted(*p, std::move(completion));
}

void KestrineSDK::stopRunning() { stopRunning(*registry()); }

void KestrineSDK::stopRunning(KSInstanceProvider& p) {
  {
    auto state = stateOf(p);
    std::lock_guard lock(state->mutex);
    // Marked before any early return, so a pending start's answer sees the stop even when the SDK
    // is not yet configured.
    if (state->starting) state->stoppedWhileStarting = true;
  }
  const int s = status(p);
  // A not-configured or stopped SDK has nothing more to stop and posts nothing.
  if (s == KSStatusNotConfigured || s == KSStatusStopped) return;
  // Logged before the configurator stops.
  logStandardEvent(p, KSAnalyticEventSDKStopRunning);
  // Beacon jobs end with the SDK (the manager is asked only when one was ever made).
  if (p.hasSingleton(KSBeaconOperationManagerSingletonName)) {
    if (auto jobs = p.singleton<KSBeaconOperationManaging>(std::string(KSBeaconOperationManagerSingletonName), nullptr)) {
      jobs->stopBeaconOperations();
    }
  }
  configuratorOf(p)->stop();
  post(p, KSNotificationDidStopRunning);
  // What the running SDK changed in the store is kept: a host without an app lifecycle never
  // tells the store it is going to the background.
  if (p.hasSingleton(KSLocalStorageManager::kSingletonName)) {
    if (auto storage = p.singleton<KSLocalStorageManager>(KSLocalStorageManager::kSingletonName, nullptr)) {
      storage->saveContext();
    }
  }
}

// --- status and questions

int KestrineSDK::status() { return status(*registry()); }

int KestrineSDK::status(KSInstanceProvider& p) {
  auto c = configuratorOf(p);
  if (!c->isConfigured()) return KSStatusNotConfigured;
  if (c->isStopped()) return KSStatusStopped;
  const int token = appTokenVerificationStatus(p);
  const bool reachable = isNetworkReachable(p);
  const bool location = KSLocationManagerClient::isAuthorized(p);
  // Token status 2, reachable, location authorized and Bluetooth on gives Running; the same with
  // Bluetooth off gives RunningWithErrors. With token status 0 and the API off, reachability is
  // not needed. Any other mix, such as token status 1, is RunningWithErrors.
  if (token == 2 && reachable) return location && isBluetoothEnabled(p) ? KSStatusRunning : KSStatusRunningWithErrors;
  if (token == 0 && !c->isUsingApi() && location) {
    return isBluetoothEnabled(p) ? KSStatusRunning : KSStatusRunningWithErrors;
  }
  return KSStatusRunningWithErrors;
}

int KestrineSDK::appTokenVerificationStatus() { return appTokenVerificationStatus(*registry()); }

bool KestrineSDK::isUsingApi() { return configuratorOf(*registry())->isUsingApi(); }

int KestrineSDK::appTokenVerificationStatus(KSInstanceProvider& p) {
  auto c = configuratorOf(p);
  // 0 when no token is set or no account manager exists; otherwise the account manager's own
  // status.
  if (c->appToken().empty()) return 0;
  auto account = accountOf(p);
  return account ? account->appTokenStatus() : 0;
}

bool KestrineSDK::isNetworkReachable() { return isNetworkReachable(*registry()); }

bool KestrineSDK::isNetworkReachable(KSInstanceProvider& p) {
  // An SDK that is not configured reads as unreachable; otherwise the reachability manager may be
  // built by this very call.
  if (!configuratorOf(p)->isConfigured()) return false;
  auto reachability = p.singleton<KSNetworkReachabilityManager>(kReachabilityManagerName, nullptr);
  return reachability && reachability->isReachable();
}

bool KestrineSDK::isBluetoothEnabled() { return isBluetoothEnabled(*registry()); }

bool KestrineSDK::isBluetoothEnabled(KSInstanceProvider& p) {
  if (!configuratorOf(p)->isConfigured()) return false;
  // madeOnly: asking never builds the hub, and before it exists Bluetooth reads as off.
  auto hub = madeOnly<KSBeaconManagerInternal>(p, KSBeaconManagerInternal::kSingletonName);
  return hub && hub->isBluetoothPoweredOn();
}

bool KestrineSDK::isLocationAuthorized() { return KSLocationManagerClient::isAuthorized(*registry()); }

std::int32_t KestrineSDK::locationAuthorizationStatus() {
  // 1 when location services are enabled, else 0, whatever this app's authorization is.
  return KSLocationManagerClient::locationServicesEnabled(*registry()) ? 1 : 0;
}

void KestrineSDK::requestAlwaysLocationAuthorization() {
  auto p = registry();
  // Asks only on a configured SDK; otherwise the call does nothing.
  if (configuratorOf(*p)->isConfigured()) KSLocationManagerClient::sharedClient(*p)->requestAlwaysAuthorization();
}

void KestrineSDK::requestWhenInUseLocationAuthorization() {
  auto p = registry();
  if (configuratorOf(*p)->isConfigured()) KSLocationManagerClient::sharedClient(*p)->requestWhenInUseAuthorization();
}

std::shared_ptr<KSApp> KestrineSDK::currentApp() {
  auto account = accountOf(*registry());
  return account ? account->verifiedApp() : nullptr;
}

std::string KestrineSDK::installationIdentifier() {
  return KSIdentityProvider::sharedIdentityProvider(*registry())->kestrineIdentifier();
}

std::string KestrineSDK::deviceIdentifier() {
  return KSIdentityProvider::sharedIdentityProvider(*registry())->deviceIdentifier();
}

void KestrineSDK::setDeviceIdentifier(const std::optional<std::string>& identifier) {
  KSIdentityProvider::sharedIdentityProvider(*registry())->setDeviceIdentifier(identifier);
}

void KestrineSDK::logEventWithIdentifier(const std::string& identifier, const std::optional<std::string>& value1,
                                         const std::optional<std::string>& value2,
                                         const std::optional<std::string>& value3) {
  auto p = registry();
  auto event = std::make_shared<KSEvent>();
  // Begin and end both take the scheduler's now, so each event logged here is an instant.
  const auto now = schedulerOf(*p)->clock()->now();
  // With an ID the event is stored before it is posted, so one the cloud has not taken when
  // the process ends goes out in the next run.
  event->setEventID(platform::Uuid::random().string());
  event->setEventIdentifier(identifier);
  event->setBeganAt(now);
  event->setEndedAt(now);
  event->setValue1(value1);
  event->setValue2(value2);
  event->setValue3(value3);
  auto logger = p->singleton<KSEventLogging>(KSEventLogging::kSingletonName, nullptr);
  // With no event logger in the registry the event is written to the log and dropped, not kept.
  if (!logger) {
    platform::Log::info(kLog, "no event manager; event {} dropped", identifier);
    return;
  }
  logger->logEvent(event, 0);
}

bool KestrineSDK::shouldRetryVerifyAppBySDKStatus(int appTokenStatus) {
  auto p = registry();
  // True only for token status 1 with location authorized and the SDK not stopped; the
  // reachability and activation handlers use it to decide on a retry.
  return appTokenStatus == 1 && KSLocationManagerClient::isAuthorized(*p) && !configuratorOf(*p)->isStopped();
}

// --- headers

std::string KestrineSDK::getKSInstallationID() {
  return KSIdentityProvider::sharedIdentityProvider(*registry())->kestrineIdentifier();
}
std::string KestrineSDK::getKSInstallationIDKey() { return std::string(KSInstallationIDHeader); }
std::shared_ptr<KSInstallationIdentity> KestrineSDK::getKSInstallationIDProtocol() {
  // Made once, on the first call, and never destroyed, so every caller and the configurator's
  // identity port share one source that stays valid through static teardown.
  static const auto& source = *new auto(std::make_shared<HeaderSource>());
  return source;
}
std::string KestrineSDK::getKSSDKVersion() { return std::string(KSSDKVersion); }
std::string KestrineSDK::getKSSDKVersionKey() { return std::string(KSSDKVersionHeader); }
// The same object as the installation ID source; it answers for both headers.
std::shared_ptr<KSInstallationIdentity> KestrineSDK::getKSSDKVersionProtocol() { return getKSInstallationIDProtocol(); }

}  // namespace velmora::kestrine
