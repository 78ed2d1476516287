/*
 * Holds the beacon layer's options and runs its life cycle. Three option layers (fixed defaults,
 * accumulated user options, wholesale-replaced remote options) are merged under `mutex_` into one
 * immutable shared snapshot, and the typed getters read that snapshot with fallbacks and clamps.
 * The app token and credentials are stored under the same lock and pushed to the API client
 * outside it. The order of calls is configureKestrineSDK, then runWithAppToken, then stop. Every
 * collaborator is reached through port(), which answers nullptr for an unwired port so that call
 * is skipped.
 */
#include "beacons/foundation/KSConfigurator.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionValue.h"
#include "platform/core/AsciiText.h"
#include "platform/core/Log.h"

namespace velmora::kestrine {
namespace {

constexpr std::string_view kLog = "configurator";

// Flags are stored as the strings "YES"/"NO", the two remote-configuration intervals as numbers
// and the region prefix as a string. The dictionary is built once per configurator and never
// changes, so `defaults_` can be shared without the lock.
std::shared_ptr<const platform::Dict> makeDefaults() {
  platform::Dict d;
  const auto flag = [&](std::string_view key, bool on) { d.insert_or_assign(std::string(key), platform::Value(on ? "YES" : "NO")); };
  flag(KSOptionAutoTrackStandardEvents, false);
  flag(KSOptionCacheAllBeaconsForApp, false);
  flag(KSOptionCacheAllBeaconsForSite, false);
  flag(KSOptionCacheSitesNearbyByLocation, false);
  flag(KSOptionCrowdSourceBeaconUpdates, true);
  flag(KSOptionDiscoverBeaconsNearby, true);
  d.insert_or_assign(std::string(KSOptionTargetRegionPrefix), platform::Value("com.kestrine"));
  flag(KSOptionUseApi, true);
  flag(KSOptionMonitorAllAvailableRegionsOnStartup, true);
  flag(KSOptionMonitorKestrineRegionOnStartup, true);
  d.insert_or_assign(std::string(KSOptionRemoteConfigurationExpirationTimeIntervalInSeconds),
                     platform::Value(KSCacheExpiryForAccessInSeconds));
  d.insert_or_assign(std::string(KSOptionRemoteConfigurationRefreshTimeIntervalInSeconds),
                     platform::Value(KSCacheRefreshTimeIntervalLowPriorityInSeconds));
  flag(KSOptionScanInBackground, true);
  flag(KSOptionShowBluetoothPowerWarningMessage, false);
  flag(KSOptionTrackBeaconVisits, true);
  flag(KSOptionUseEnergySaverScanStrategy, true);
  flag(KSOptionUseLocalStorage, true);
  flag(KSOptionRunWithoutLocationServicesAuthorization, false);
  return std::make_shared<const platform::Dict>(std::move(d));
}

bool isHttpUrl(std::string_view s) {
  const auto hasScheme = [&](std::string_view scheme) {
    return s.size() > scheme.size() && platform::equalsIgnoringAsciiCase(s.substr(0, scheme.size()), scheme);
  };
  return hasScheme("http://") || hasScheme("https://");
}

}  // namespace

std::shared_ptr<KSConfigurator> KSConfigurator::sharedConfigurator() {
  return sharedConfigurator(*KSInstanceProvider::sharedProvider());
}

// The registry decides how the configurator is made; here nullptr is only reported, never
// replaced.
std::shared_ptr<KSConfigurator> KSConfigurator::sharedConfigurator(KSInstanceProvider& provider) {
  auto configurator = provider.singleton<KSConfigurator>(kSingletonName, nullptr);
  if (!configurator) platform::reportProgrammingError("The registry has no maker for the configurator");
  return configurator;
}

std::shared_ptr<KSConfigurator> KSConfigurator::create(std::weak_ptr<KSInstanceProvider> provider,
                                                       KSConfiguratorPorts ports) {
  // The constructor is private, so make_shared cannot reach it. Reachability monitoring starts
  // once, here, and only if that port is wired.
  std::shared_ptr<KSConfigurator> c(new KSConfigurator(std::move(provider), std::move(ports)));
  if (auto monitor = c->port(c->ports_.reachabilityMonitor, "reachability monitor")) monitor->startMonitoring();
  return c;
}

KSConfigurator::KSConfigurator(std::weak_ptr<KSInstanceProvider> provider, KSConfiguratorPorts ports)
    : provider_(std::move(provider)), ports_(std::move(ports)), defaults_(makeDefaults()) {}

template <class Port>
std::shared_ptr<Port> KSConfigurator::port(const std::function<std::shared_ptr<Port>()>& find,
                                           std::string_view what) const {
  // An empty finder and a finder that returns nullptr are treated alike: a debug line is logged
  // and the caller skips its call.
  std::shared_ptr<Port> p = find ? find() : nullptr;
  if (!p) platform::Log::debug(kLog, "no {} is wired; its call is skipped", what);
  return p;
}

// --- options ------------------------------------------------------------------------------

void KSConfigurator::setUserOptions(const platform::Dict& options) {
  std::lock_guard lock(mutex_);
  // User options accumulate: a key overwrites its earlier value and is never removed. Even an
  // empty dict makes userOptions() non-empty and triggers a merge.
  if (!userOptions_) userOptions_.emplace();
  for (const auto& [k, v] : options) userOptions_->insert_or_assign(k, v);
  mergeAllOptionsByPriority();
}

void KSConfigurator::setRemoteOptions(const platform::Dict& options) {
  // The copy is filtered before the lock is taken, so the warning is logged outside it. Unlike
  // user options, this layer is replaced whole.
  platform::Dict remote = options;
  if (remote.erase(std::string(KSOptionApiBaseURL)) > 0) {
    platform::Log::warning(kLog, "ignored {} from the remote options", KSOptionApiBaseURL);
  }
  std::lock_guard lock(mutex_);
  remoteOptions_ = std::move(remote);
  mergeAllOptionsByPriority();
}

void KSConfigurator::mergeAllOptionsByPriority() {
  // Start from the current view so a key once merged stays in it, then lay the defaults,
  // the user options and the remote options over it, later ones winning.
  auto next = std::make_shared<platform::Dict>(merged_ ? *merged_ : platform::Dict{});
  // Example: KSOptionUseApi is "YES" in the defaults, "NO" in the user options and "YES" in the
  // remote options, so the merged value is "YES".
  for (const auto& [k, v] : *defaults_) next->insert_or_assign(k, v);
  if (userOptions_) {
    for (const auto& [k, v] : *userOptions_) next->insert_or_assign(k, v);
  }
  if (remoteOptions_) {
    for (const auto& [k, v] : *remoteOptions_) next->insert_or_assign(k, v);
  }
  merged_ = std::move(next);
  // The release increment pairs with the acquire load in optionsGeneration(), so a reader that
  // sees the new count also sees the new snapshot.
  optionsGeneration_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const platform::Dict> KSConfigurator::snapshot() const {
  std::lock_guard lock(mutex_);
  // Before the first merge this falls back to the defaults. The returned pointer keeps its
  // snapshot alive after a later merge swaps `merged_`.
  return merged_ ? merged_ : defaults_;
}

platform::Dict KSConfigurator::options() const { return *snapshot(); }

std::optional<platform::Dict> KSConfigurator::userOptions() const {
  std::lock_guard lock(mutex_);
  return userOptions_;
}

std::optional<platform::Dict> KSConfigurator::remoteOptions() const {
  std::lock_guard lock(mutex_);
  return remoteOptions_;
}

KSConfigurator::OptionRef KSConfigurator::option(std::string_view key) const {
  // The sentinel is allocated once and never freed, so the pointer to it stays valid for any
  // caller. A found value stays valid as long as the OptionRef holds its snapshot.
  static const platform::Value& absent = *new platform::Value();
  OptionRef ref{snapshot(), &absent};
  if (auto it = ref.view->find(key); it != ref.view->end()) ref.value = &it->second;
  return ref;
}

bool KSConfigurator::boolForOptionKey(std::string_view key) const {
  const OptionRef ref = option(key);
  const platform::Value& v = *ref.value;
  if (v.isAbsent()) {
    platform::reportProgrammingError(fmt::format("Default value not defined for option {}", key));
    return false;
  }
  // When the stored value does not read as a bool, the default for that key is tried. Example:
  // KSOptionUseApi set to something boolValue rejects answers the default "YES", so true. A key
  // with no readable default answers false.
  if (auto b = option::boolValue(v)) return *b;
  auto d = defaults_->find(key);
  if (d != defaults_->end()) {
    if (auto b = option::boolValue(d->second)) return *b;
  }
  return false;
}

// The value is returned unconverted, so a caller gets whatever type the winning layer stored.
platform::Value KSConfigurator::targetRegionPrefix() const { return *option(KSOptionTargetRegionPrefix).value; }

double KSConfigurator::remoteConfigurationExpirationTimeIntervalInSeconds() const {
  auto f = option::floatValue(*option(KSOptionRemoteConfigurationExpirationTimeIntervalInSeconds).value);
  // These intervals are not clamped; the constant is used only when the value does not read as a
  // number.
  return f ? static_cast<double>(*f) : KSCacheExpiryForAccessInSeconds;
}

double KSConfigurator::remoteConfigurationRefreshTimeIntervalInSeconds() const {
  auto f = option::floatValue(*option(KSOptionRemoteConfigurationRefreshTimeIntervalInSeconds).value);
  return f ? static_cast<double>(*f) : KSCacheRefreshTimeIntervalLowPriorityInSeconds;
}

std::string KSConfigurator::apiBaseURL() const {
  const OptionRef ref = option(KSOptionApiBaseURL);
  if (const std::string* s = ref.value->string(); s && isHttpUrl(*s)) return *s;
  return std::string(KSApiBaseURL);
}

double KSConfigurator::backgroundSessionTimeIntervalInSeconds() const {
  auto f = option::floatValue(*option(KSOptionBackgroundSessionTimeIntervalInSeconds).value);
  if (!f) return KSBackgroundSessionTimeIntervalInSeconds;
  const double d = *f;
  // The NaN check comes first because std::max with NaN depends on argument order. Infinity passes
  // through, and any value below the minimum is raised to it.
  return std::isnan(d) ? KSMinimumBackgroundSessionTimeIntervalInSeconds
                       : std::max(d, KSMinimumBackgroundSessionTimeIntervalInSeconds);
}

double KSConfigurator::cacheRefreshTimeInterval() const {
  auto f = option::floatValue(*option(KSOptionCacheRefreshTimeIntervalInSeconds).value);
  if (!f) return KSCacheRefreshTimeIntervalInSeconds;
  const double d = *f;
  // Same rule as the background interval: missing → default, NaN → minimum, anything smaller
  // raised to the minimum.
  return std::isnan(d) ? KSMinimumCacheRefreshTimeIntervalInSeconds : std::max(d, KSMinimumCacheRefreshTimeIntervalInSeconds);
}

std::int64_t KSConfigurator::maximumDailyBackgroundUsageInMinutes() const {
  auto i = option::integerValue(*option(KSOptionMaximumDailyBackgroundUsageInMinutes).value);
  // A value above the minutes in a day falls back to the default limit.
  if (i && *i <= KSDateConstantMinutesInDay) return *i;
  return KSMaximumDailyBackgroundUsageInMinutes;
}

// --- token and credentials ----------------------------------------------------------------

void KSConfigurator::setAuthorization(const std::string& token, const std::string& user, const std::string& password,
                                      bool withCredentials) {
  auto api = port(ports_.apiClient, "API client");
  if (!api) return;
  if (withCredentials) {
    api->setAuthorizationHeaderWithAppToken(token, user, password);
  } else {
    api->setAuthorizationHeaderWithAppToken(token);
  }
}

// The credentials are read under the same lock that stores the token, and the API client is called
// after the lock is released. An empty token is stored but sends no header, and credentials go
// along only when both are non-empty.
void KSConfigurator::setAppToken(const std::string& token) {
  std::string user;
  std::string pass;
  {
    std::lock_guard lock(mutex_);
    appToken_ = token;
    user = userName_;
    pass = password_;
  }
  if (!token.empty()) setAuthorization(token, user, pass, !user.empty() && !pass.empty());
}

void KSConfigurator::setCredentialsWithUserName(const std::string& userName, const std::string& password) {
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // When a token exists, the credentials are sent with it as given. Once the SDK is configured,
    // the beacon regions are cached again.
    userName_ = userName;
    password_ = password;
    token = appToken_;
  }
  if (!token.empty()) setAuthorization(token, userName, password, true);
  if (isConfigured()) {
    if (auto regions = port(ports_.regionManager, "beacon-region manager")) regions->cacheBeaconRegions();
  }
}

std::string KSConfigurator::appToken() const {
  std::lock_guard lock(mutex_);
  return appToken_;
}
std::string KSConfigurator::userName() const {
  std::lock_guard lock(mutex_);
  return userName_;
}
std::string KSConfigurator::password() const {
  std::lock_guard lock(mutex_);
  return password_;
}

int KSConfigurator::appTokenVerificationStatus() const {
  if (appToken().empty()) return 0;
  auto account = port(ports_.accountManager, "account manager");
  // Without an account manager the status reads 0, as if there were no token.
  return account ? account->appTokenStatus() : 0;
}

void KSConfigurator::verifyAppWithCompletion(VerifyCompletion completion) {
  const std::string token = appToken();
  // With a wired account manager missing, the completion gets an error in KSErrorDomain with code
  // -1.
  if (token.empty()) return;
  auto account = port(ports_.accountManager, "account manager");
  if (!account) {
    if (completion) completion(nullptr, platform::Error(std::string(KSErrorDomain), -1, "No account manager to verify the app with"));
    return;
  }
  // Both callbacks hold weak references, so a pending verification keeps neither the configurator
  // nor the account manager alive. A callback that outlives them still calls the completion.
  std::weak_ptr<KSConfigurator> weak = weak_from_this();
  std::weak_ptr<KSAppVerification> weakAccount = account;
  account->verifyAppWithToken(
      token,
      [weak, completion](KSAppVerification::App app) {
        if (auto self = weak.lock(); self && self->cacheAllBeaconsForApp()) {
          if (auto hub = self->port(self->ports_.beaconManager, "beacon manager")) hub->cacheBeaconsForApp();
        }
        if (completion) completion(std::move(app), std::nullopt);
      },
      [weak, weakAccount, completion](platform::Error error) {
        auto self = weak.lock();
        auto acc = weakAccount.lock();
        // Stops only when the account manager still exists and reports status 3 after the failure.
        if (self && acc && acc->appTokenStatus() == 3) self->stop();
        if (completion) completion(nullptr, std::move(error));
      });
}

// --- life ---------------------------------------------------------------------------------

void KSConfigurator::configureKestrineSDK() {
  if (auto provider = provider_.lock()) {
    // Each singleton is requested only to make it, in kConfigureOrder; the results are discarded.
    // Without a registry, networking is still set up and the SDK counts as configured.
    for (std::string_view name : kConfigureOrder) provider->singletonNamed(name);
  } else {
    platform::Log::warning(kLog, "no registry to make the singletons in");
  }
  configureNetworking();
  configured_ = true;
}

void KSConfigurator::configureNetworking() {
  std::string token;
  std::string user;
  std::string pass;
  {
    std::lock_guard lock(mutex_);
    token = appToken_;
    user = userName_;
    pass = password_;
  }
  if (token.empty()) return;
  // Called again here so that configuring after setting a token still installs the header. The
  // arguments of setValueForHTTPHeaderField are value first, field second.
  setAuthorization(token, user, pass, !user.empty() && !pass.empty());
  auto api = port(ports_.apiClient, "API client");
  if (!api) return;
  if (auto identity = port(ports_.identity, "identity provider")) {
    api->setValueForHTTPHeaderField(identity->kestrineIdentifier(), std::string(KSInstallationIDHeader));
  }
  api->setValueForHTTPHeaderField(std::string(KSSDKVersion), std::string(KSSDKVersionHeader));
}

void KSConfigurator::runWithAppToken() {
  // The stopped flag is cleared even when a gate below returns early.
  stopped_ = false;
  const bool usingApi = isUsingApi();
  if (usingApi && appToken().empty()) return;
  if (!isConfigured()) return;
  if (usingApi && appTokenVerificationStatus() != 2) return;
  // The gates run in this order: token when using the API, configured, status 2 when using the
  // API. The exchange lets only one caller past even when several race.
  if (running_.exchange(true)) return;  // already running
  if (auto location = port(ports_.locationClient, "location client")) {
    location->startUpdatingLocation();
    location->setBeaconRegionMonitoringEnabled(monitorAllAvailableRegionsOnStartup() || monitorKestrineRegionOnStartup());
  }
  if (auto hub = port(ports_.beaconManager, "beacon manager")) {
    // A discovery already under way is restarted rather than left running.
    if (hub->isDiscoveringBeacons()) hub->stopDiscoveringBeacons();
    hub->startDiscoveringBeacons();
  }
  if (auto regions = port(ports_.regionManager, "beacon-region manager")) regions->cacheBeaconRegions();
}

void KSConfigurator::stop() {
  stopped_ = true;
  // Clearing `running_` last means a concurrent runWithAppToken is turned away at its exchange
  // until the ports are stopped.
  if (!running_.load()) return;
  if (auto hub = port(ports_.beaconManager, "beacon manager")) hub->stopDiscoveringBeacons();
  if (auto location = port(ports_.locationClient, "location client")) {
    location->setBeaconRegionMonitoringEnabled(false);
    location->stopUpdatingLocation();
  }
  running_ = false;
}

}  // namespace velmora::kestrine
