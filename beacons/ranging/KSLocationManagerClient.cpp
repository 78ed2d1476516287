/*
 * Connects the registry's cache of beacon regions to the platform's location services. create()
 * constructs a client and then runs start(), which makes the platform location manager deliver its
 * callbacks on a serial work queue and registers the client as a delegate of the region manager.
 * Changes to the cache are posted to that queue: the cached regions are built once into platform
 * regions, monitored regions missing from the cache (and matching the target prefix) are stopped,
 * and the rest are started or asked for their state. Per-identifier records of the last reported
 * state and the last stored region are pruned by a pass counter. Location updating starts only
 * with authorization and cacheSitesNearby, and resumes when authorization returns.
 */
#include "beacons/ranging/KSLocationManagerClient.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSPlatformRegionAdditions.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "platform/core/AsciiText.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {
namespace {

using platform::location::AuthorizationStatus;

constexpr std::string_view kLog = "KSLocationManagerClient";

std::shared_ptr<KSConfigurator> configuratorOf(KSInstanceProvider& provider) {
  return KSConfigurator::sharedConfigurator(provider);
}

// A configurator set to run without authorization makes monitoring and ranging count as
// unavailable; without a configurator this is false.
bool runsWithoutAuthorization(KSInstanceProvider& provider) {
  auto c = configuratorOf(provider);
  return c && c->runWithoutLocationServicesAuthorization();
}

// Uses the configured target prefix when it is a string value; with no configurator, or a value of
// another kind, it uses the built-in default.
std::string prefixOf(const KSConfigurator* c) {
  if (c) {
    const platform::Value prefix = c->targetRegionPrefix();
    if (const auto* s = prefix.string()) return *s;
  }
  return "com.kestrine";
}

// Only the first prefix.size() characters are compared, ignoring ASCII case: "COM.KESTRINE.lobby"
// matches "com.kestrine", and text shorter than the prefix never matches.
bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// --- making

std::shared_ptr<KSLocationManagerClient> KSLocationManagerClient::sharedClient() {
  return sharedClient(*KSInstanceProvider::sharedProvider());
}

std::shared_ptr<KSLocationManagerClient> KSLocationManagerClient::sharedClient(KSInstanceProvider& provider) {
  // Made on the first request; create needs the registry as a shared_ptr, so the maker takes it
  // from shared_from_this.
  return provider.singleton<KSLocationManagerClient>(
      kSingletonName, [](KSInstanceProvider& p) { return create(p.shared_from_this()); });
}

void KSLocationManagerClient::installMaker(KSInstanceProvider& provider, Ports ports) {
  // The ports are copied into the maker, so each client it makes gets its own copy.
  provider.installMaker<KSLocationManagerClient>(std::string(kSingletonName), [ports](KSInstanceProvider& p) {
    return create(p.shared_from_this(), ports);
  });
}

std::shared_ptr<KSLocationManagerClient> KSLocationManagerClient::create(std::shared_ptr<KSInstanceProvider> provider,
                                                                         Ports ports) {
  // start() runs after construction because it needs shared_from_this and weak_from_this, which
  // are unusable inside the constructor.
  auto client = std::make_shared<KSLocationManagerClient>(Token{}, std::move(provider), std::move(ports));
  client->start();
  return client;
}

KSLocationManagerClient::KSLocationManagerClient(Token, std::shared_ptr<KSInstanceProvider> provider, Ports ports)
    : provider_(provider), ports_(std::move(ports)) {
  const auto& platform = provider->platform();
  // Each platform service falls back to a shared or unavailable one, so scheduler_ and services_
  // are never null after construction.
  scheduler_ = platform.scheduler ? platform.scheduler : platform::dispatch::Scheduler::shared();
  center_ = platform.notificationCenter;
  services_ = platform.location ? platform.location : platform::location::LocationServices::unavailable();
  // The default store and api lookups capture the registry weakly, so these closures keep no
  // registry alive and give null once it is gone.
  std::weak_ptr<KSInstanceProvider> weak = provider;
  if (!ports_.store) {
    ports_.store = [weak]() -> std::shared_ptr<KSBeaconRegionStoring> {
      auto p = weak.lock();
      // Looked up with no maker passed.
      return p ? p->singleton<KSBeaconRegionStoring>(KSBeaconRegionStoring::kSingletonName, nullptr) : nullptr;
    };
  }
  if (!ports_.api) {
    ports_.api = [weak]() -> std::shared_ptr<KSApiOperationManaging> {
      auto p = weak.lock();
      return p ? p->singleton<KSApiOperationManaging>(KSApiOperationManaging::kSingletonName, nullptr) : nullptr;
    };
  }
  // Kept weakly; configurator() looks it up again once it has expired.
  configurator_ = configuratorOf(*provider);
  // Serial: the platform callbacks and the cache-change work posted here never run at the same
  // time.
  workQueue_ = scheduler_->makeSerialQueue(std::string(kWorkQueueLabel));
}

void KSLocationManagerClient::start() {
  auto provider = provider_.lock();
  // Every callback, the first status included, arrives on the work queue.
  locationManager_ = services_->makeManager(weak_from_this(), workQueue_);
  locationManager_->setDistanceFilter(KSApiOperationManaging::kDistanceFilter);
  if (provider) beaconRegionManager_ = KSBeaconRegionManager::sharedManager(*provider);
  // The region manager holds the client as a shared delegate, and its cache notices arrive through
  // the two methods at the end.
  if (beaconRegionManager_) beaconRegionManager_->addDelegate(shared_from_this());
}

// Removes itself by raw pointer, since shared_from_this cannot be used while the object is being
// destroyed.
KSLocationManagerClient::~KSLocationManagerClient() {
  if (locationManager_) {
    locationManager_->stopUpdatingLocation();
    locationManager_->stopMonitoringSignificantLocationChanges();
  }
  if (beaconRegionManager_) beaconRegionManager_->removeDelegate(this);
  multicast_.removeAllDelegates();
}

// Const but refreshes the cached weak pointer: a configurator made after this client is picked up
// on the next call.
std::shared_ptr<KSConfigurator> KSLocationManagerClient::configurator() const {
  auto c = configurator_.lock();
  if (!c) {
    if (auto p = provider_.lock()) {
      c = configuratorOf(*p);
      configurator_ = c;
    }
  }
  return c;
}

// --- class questions

AuthorizationStatus KSLocationManagerClient::authorizationStatus(KSInstanceProvider& provider) {
  const auto& location = provider.platform().location;
  // A platform without location services reads as NotDetermined.
  return location ? location->authorizationStatus() : AuthorizationStatus::NotDetermined;
}

bool KSLocationManagerClient::isAuthorized(KSInstanceProvider& provider) {
  const auto status = authorizationStatus(provider);
  return status == AuthorizationStatus::AuthorizedAlways || status == AuthorizationStatus::AuthorizedWhenInUse;
}

bool KSLocationManagerClient::locationServicesEnabled(KSInstanceProvider& provider) {
  const auto& location = provider.platform().location;
  return location && location->locationServicesEnabled();
}

bool KSLocationManagerClient::isBeaconRegionMonitoringAvailable(KSInstanceProvider& provider) {
  const auto& location = provider.platform().location;
  return location && location->isMonitoringAvailableForBeaconRegions() && !runsWithoutAuthorization(provider);
}

bool KSLocationManagerClient::isBeaconRangingAvailable(KSInstanceProvider& provider) {
  const auto& location = provider.platform().location;
  return location && location->isRangingAvailable() && !runsWithoutAuthorization(provider);
}

// False once the registry is gone; both questions are asked with that registry.
bool KSLocationManagerClient::monitoringAndRangingAvailable() const {
  auto p = provider_.lock();
  return p && isBeaconRegionMonitoringAvailable(*p) && isBeaconRangingAvailable(*p);
}

// --- location

std::optional<platform::location::Location> KSLocationManagerClient::location() const {
  // locationManager_ is set in start(), so this is valid only on a started client.
  return locationManager_->location();
}

void KSLocationManagerClient::requestAlwaysAuthorization() {
  // A request is made only while the status is still undetermined; once the user has answered,
  // nothing is asked again.
  if (services_->locationServicesEnabled() && services_->authorizationStatus() == AuthorizationStatus::NotDetermined) {
    locationManager_->requestAlwaysAuthorization();
  }
}

void KSLocationManagerClient::requestWhenInUseAuthorization() {
  if (services_->locationServicesEnabled() && services_->authorizationStatus() == AuthorizationStatus::NotDetermined) {
    locationManager_->requestWhenInUseAuthorization();
  }
}

void KSLocationManagerClient::startUpdatingLocation() {
  auto c = configurator();
  // Returns at once while running without authorization or when updating is already on.
  if ((c && c->runWithoutLocationServicesAuthorization()) || locationUpdatingEnabled_.load()) return;
  auto p = provider_.lock();
  const bool authorized = p && isAuthorized(*p);
  // Updating starts only with authorization and cacheSitesNearby; otherwise the flag set in the
  // else branch lets didChangeAuthorization start it later.
  if (authorized && c && c->cacheSitesNearby()) {
    if (services_->significantLocationChangeMonitoringAvailable()) {
      locationManager_->startMonitoringSignificantLocationChanges();
    } else {
      locationManager_->startUpdatingLocation();
    }
    locationUpdatingEnabled_.store(true);
    enableLocationUpdatingWhenAuthorized_.store(false);
  } else {
    enableLocationUpdatingWhenAuthorized_.store(true);
  }
}

// Both kinds are stopped, whichever one started; clearing the pending flag keeps
// didChangeAuthorization from restarting updates.
void KSLocationManagerClient::stopUpdatingLocation() {
  locationManager_->stopMonitoringSignificantLocationChanges();
  locationManager_->stopUpdatingLocation();
  locationUpdatingEnabled_.store(false);
  enableLocationUpdatingWhenAuthorized_.store(false);
}

void KSLocationManagerClient::didUpdateLocations(const std::vector<platform::location::Location>& locations) {
  auto c = configurator();
  if (locations.empty() || !c || !c->cacheSitesNearby()) return;
  // Only the newest location, the last in the list, is sent for syncing nearby sites.
  if (auto api = ports_.api ? ports_.api() : nullptr) api->syncSitesNearbyLocation(locations.back());
}

void KSLocationManagerClient::didChangeAuthorization(AuthorizationStatus status) {
  const bool authorized = status == AuthorizationStatus::AuthorizedAlways ||
                          status == AuthorizationStatus::AuthorizedWhenInUse;
  // For example, the status becomes AuthorizedAlways while an earlier start was deferred: updating
  // starts now. If authorization is lost while updating, it stops and is marked to resume.
  if (authorized && !locationUpdatingEnabled_.load() && enableLocationUpdatingWhenAuthorized_.load()) {
    startUpdatingLocation();
  } else if (!authorized && locationUpdatingEnabled_.load()) {
    stopUpdatingLocation();
    enableLocationUpdatingWhenAuthorized_.store(true);  // resumes when authorisation comes back
  }
  // The notice is posted on every authorization callback, whether or not updating changed.
  post(KSNotificationLocationAuthorizationStatusDidChange);
}

// --- monitoring

void KSLocationManagerClient::setBeaconRegionMonitoringEnabled(bool enabled) {
  // exchange gives the previous value; setting the same value again does nothing.
  if (beaconRegionMonitoringEnabled_.exchange(enabled) == enabled) return;
  if (enabled) {
    if (beaconRegionManager_) startMonitoringBeaconRegionArray(beaconRegionManager_->allCachedBeaconRegions());
  } else {
    // Stops every monitored region, whatever its identifier prefix.
    for (const auto& region : locationManager_->monitoredRegions()) stopMonitoringBeaconRegion(region);
  }
}

void KSLocationManagerClient::startMonitoringBeaconRegionArray(const std::vector<std::shared_ptr<KSBeaconRegion>>& regions) {
  const auto built = build(regions);
  if (!monitoringAndRangingAvailable()) {
    // Nothing to start; the regions are stored all the same.
    auto store = ports_.store ? ports_.store() : nullptr;
    for (const auto& [region, platformRegion] : built) {
      // With monitoring or ranging unavailable, the regions are only stored, and a region already
      // stored with the same cachedAt is not stored again.
      if (region && seeRegion(region, std::nullopt, store != nullptr).storeDue) store->storeBeaconRegion(region);
    }
    return;
  }
  std::size_t count = 0;
  // The count is not needed here; it matters only for skipping the stop step.
  startMonitoringBuilt(built, monitoredAsBuilt(built, count));
}

std::vector<KSLocationManagerClient::Built> KSLocationManagerClient::build(
    const std::vector<std::shared_ptr<KSBeaconRegion>>& regions) {
  std::vector<Built> out;
  out.reserve(regions.size());
  for (const auto& region : regions) {
    // A null region, or one that cannot be built, gets no platform region but keeps its slot so
    // the indexes line up.
    out.push_back({region, region ? cl_beacon_region::clBeaconRegionWithKSBeaconRegion(*region) : std::nullopt});
  }
  return out;
}

std::vector<bool> KSLocationManagerClient::monitoredAsBuilt(const std::vector<Built>& regions,
                                                            std::size_t& count) const {
  count = 0;
  std::vector<bool> out(regions.size(), false);
  // Points into `regions`, which is not changed during the loop.
  const std::string* previous = nullptr;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& made = regions[i].platform;
    if (!made) continue;
    // Starting one region may replace another of its identifier: asked up front, the answers
    // hold only while each identifier comes once (the cache gives them in order).
    if (previous && !(*previous < made->identifier())) {
      // Identifiers must rise strictly: "a", "b", "b" fails at the third. SIZE_MAX with an empty
      // result makes startMonitoringBuilt ask about each region itself and keeps
      // stopMonitoringBuiltNotIn from skipping.
      count = SIZE_MAX;
      return {};
    }
    previous = &made->identifier();
    if (isMonitoringBeaconRegion(*made)) {
      out[i] = true;
      ++count;
    }
  }
  return out;
}

void KSLocationManagerClient::startMonitoringBuilt(const std::vector<Built>& regions,
                                                   const std::vector<bool>& monitored) {
  auto store = ports_.store ? ports_.store() : nullptr;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const auto& [region, made] = regions[i];
    if (!region) continue;
    const auto seen = seeRegion(region, made, store != nullptr);
    if (seen.storeDue) store->storeBeaconRegion(region);
    if (!made) continue;
    // An empty list means the answers up front were abandoned, so each region is asked about now.
    const bool isMonitored = monitored.empty() ? isMonitoringBeaconRegion(*made) : monitored[i];
    if (isMonitored) {
      // A region last reported outside would be ranged only until the state asked for now
      // comes back outside too; one last reported inside stays ranged.
      if (!seen.reportedOutside) startRangingBeaconsInRegion(*made);
      // The answer comes back through didDetermineState, which starts or stops ranging.
      locationManager_->requestState(*made);
    } else {
      // The platform reports the start through didStartMonitoring, which ranges and asks for the
      // state.
      locationManager_->startMonitoring(*made);
    }
  }
}

KSLocationManagerClient::Seen KSLocationManagerClient::seeRegion(const std::shared_ptr<KSBeaconRegion>& region,
                                                                  const std::optional<Region>& made, bool storing) {
  const auto& identifier = region->identifier();
  // A region without an identifier keeps no record.
  if (!identifier) return {storing, false};
  std::lock_guard lock(recordsMutex_);
  // operator[] makes the record on first sight.
  auto& record = records_[*identifier];
  // Each record counts once per pass, so seenInPass_ can be compared with the number of records.
  if (record.pass != pass_) {
    record.pass = pass_;
    ++seenInPass_;
  }
  Seen seen;
  // True only when the last reported region of this identifier equals the one built now and its
  // state was Outside.
  seen.reportedOutside = made && made->identifier() == *identifier && record.reported && *record.reported == *made &&
                         record.state == platform::location::RegionState::Outside;
  // A store is due when the stored pointer is another object or its cachedAt has changed; the same
  // region object with the same cachedAt is stored only once.
  if (storing && !(record.stored.lock() == region && record.storedCachedAt == region->cachedAt())) {
    record.stored = region;
    record.storedCachedAt = region->cachedAt();
    seen.storeDue = true;
  }
  return seen;
}

void KSLocationManagerClient::forgetRegionsNotSeen() {
  std::lock_guard lock(recordsMutex_);
  // When every record was seen in this pass there is nothing to erase; otherwise records from
  // older passes, including those made only by didDetermineState, are dropped.
  if (seenInPass_ == records_.size()) return;
  std::erase_if(records_, [pass = pass_](const auto& entry) { return entry.second.pass != pass; });
  seenInPass_ = records_.size();
}

void KSLocationManagerClient::startMonitoringBeaconRegion(const std::optional<Region>& region) {
  if (!region || !monitoringAndRangingAvailable()) return;
  if (isMonitoringBeaconRegion(*region)) {
    startRangingBeaconsInRegion(*region);
    locationManager_->requestState(*region);
  } else {
    locationManager_->startMonitoring(*region);
  }
}

void KSLocationManagerClient::stopMonitoringBeaconRegion(const Region& region) {
  stopRangingBeaconsInRegion(region);
  // Stops the platform's own monitored region with this identifier, not the given one.
  if (auto monitored = locationManager_->monitoredRegion(region.identifier())) locationManager_->stopMonitoring(*monitored);
}

void KSLocationManagerClient::stopMonitoringAllBeaconRegions() {
  for (const auto& region : locationManager_->monitoredRegions()) stopMonitoringBeaconRegion(region);
}

void KSLocationManagerClient::stopMonitoringBeaconRegionsNotInBeaconRegionArray(
    const std::vector<std::shared_ptr<KSBeaconRegion>>& regions) {
  // SIZE_MAX: the monitored count is unknown, so the check that skips the stop step never applies.
  stopMonitoringBuiltNotIn(build(regions), SIZE_MAX);
}

// monitoredCount is the count from monitoredAsBuilt, or SIZE_MAX when it is unknown.
void KSLocationManagerClient::stopMonitoringBuiltNotIn(const std::vector<Built>& regions, std::size_t monitoredCount) {
  // Every monitored region is one of these as it is: none to stop, and no copy of the list.
  if (monitoredCount != SIZE_MAX && monitoredCount == locationManager_->monitoredRegionCount()) return;
  const auto monitored = locationManager_->monitoredRegions();
  if (monitored.empty()) return;
  // The built regions by identifier: each monitored region is looked up, not searched for.
  std::unordered_multimap<std::string_view, const Region*> built;
  built.reserve(regions.size());
  for (const auto& entry : regions) {
    if (entry.platform) built.emplace(entry.platform->identifier(), &*entry.platform);
  }
  std::vector<Region> stale;
  for (const auto& m : monitored) {
    const auto [first, last] = built.equal_range(m.identifier());
    // A monitored region counts as stale when no built region with its identifier is equal to it,
    // so one changed under the same identifier is stopped as well.
    if (std::none_of(first, last, [&](const auto& entry) { return *entry.second == m; })) stale.push_back(m);
  }
  // Only stale regions with the target prefix are stopped; the rest stay monitored.
  for (const auto& region : clBeaconRegionsSetFilteredByTargetRegionPrefix(stale)) stopMonitoringBeaconRegion(region);
}

// The platform keeps one monitored and one ranged region per identifier: each question is one
// lookup there, never a copy of its lists.
bool KSLocationManagerClient::isMonitoringBeaconRegion(const Region& region) const {
  return locationManager_->monitors(region);
}

bool KSLocationManagerClient::isMonitoringBeaconRegionWithIdentifier(const std::string& identifier) const {
  return locationManager_->monitoredRegion(identifier).has_value();
}

bool KSLocationManagerClient::isRangingBeaconRegionWithIdentifier(const std::string& identifier) const {
  return locationManager_->rangedRegion(identifier).has_value();
}

bool KSLocationManagerClient::rangingAvailable() const {
  // As isBeaconRangingAvailable, with the configurator this client keeps rather than a
  // lookup in the registry: this is asked for every region at every change of the cache.
  if (provider_.expired() || !services_->isRangingAvailable()) return false;
  auto c = configurator();
  return !(c && c->runWithoutLocationServicesAuthorization());
}

bool KSLocationManagerClient::startRangingBeaconsInRegion(const Region& region) {
  // True only when ranging newly starts: never twice for one identifier, and never for a region
  // the platform is not monitoring, since the monitored region is the one ranged.
  if (!rangingAvailable()) return false;
  if (isRangingBeaconRegionWithIdentifier(region.identifier())) return false;
  const auto monitored = locationManager_->monitoredRegion(region.identifier());
  if (!monitored) return false;
  locationManager_->startRangingBeacons(*monitored);
  return true;
}

bool KSLocationManagerClient::stopRangingBeaconsInRegion(const Region& region) {
  const auto ranged = locationManager_->rangedRegion(region.identifier());
  if (ranged) locationManager_->stopRangingBeacons(*ranged);
  // True only when there was a ranged region to stop.
  return ranged.has_value();
}

std::vector<KSLocationManagerClient::Region> KSLocationManagerClient::clBeaconRegionsSetFilteredByTargetRegionPrefix(
    const std::vector<Region>& regions) const {
  auto c = configurator();
  const std::string prefix = prefixOf(c.get());
  std::vector<Region> out;
  for (const auto& region : regions) {
    if (hasPrefixIgnoringCase(region.identifier(), prefix)) out.push_back(region);
  }
  return out;
}

// --- platform callbacks

std::shared_ptr<KSBeaconRegion> KSLocationManagerClient::cachedRegion(const Region& region) const {
  // Null without a region manager or when nothing is cached under this identifier.
  return beaconRegionManager_ ? beaconRegionManager_->cachedBeaconRegionWithRegionIdentifier(region.identifier())
                              : nullptr;
}

void KSLocationManagerClient::didStartMonitoring(const Region& region) {
  // Ranging starts at once, and the state requested here decides through didDetermineState whether
  // it continues.
  startRangingBeaconsInRegion(region);
  locationManager_->requestState(region);
}

void KSLocationManagerClient::didEnterRegion(const Region& region) {
  startRangingBeaconsInRegion(region);
  tellListeners(region, &KSLocationManagerClientDelegate::locationManagerClientDidEnterBeaconRegion);
}

void KSLocationManagerClient::didExitRegion(const Region& region) {
  stopRangingBeaconsInRegion(region);
  tellListeners(region, &KSLocationManagerClientDelegate::locationManagerClientDidExitBeaconRegion);
}

void KSLocationManagerClient::didDetermineState(platform::location::RegionState state, const Region& region) {
  {
    std::lock_guard lock(recordsMutex_);
    // Made if absent; such a record is dropped at the next cache change unless the region is still
    // cached.
    auto& record = records_[region.identifier()];
    record.reported = region;
    record.state = state;
  }
  if (state == platform::location::RegionState::Inside) {
    // Entry is reported only when ranging newly starts, so a repeated Inside for a region already
    // ranged gives no second entry notice.
    if (startRangingBeaconsInRegion(region)) {
      tellListeners(region, &KSLocationManagerClientDelegate::locationManagerClientDidEnterBeaconRegion);
    }
  } else if (state == platform::location::RegionState::Outside) {
    stopRangingBeaconsInRegion(region);
  }
  // Every determined state is passed on, Unknown included, as a long.
  tellListeners(region, &KSLocationManagerClientDelegate::locationManagerClientDidDetermineStateForBeaconRegion,
                static_cast<long>(state));
}

void KSLocationManagerClient::didRangeBeacons(const std::vector<platform::location::Beacon>& beacons,
                                              const Region& region) {
  tellListeners(region, &KSLocationManagerClientDelegate::locationManagerClientDidRangeBeaconsInBeaconRegion, beacons);
}

void KSLocationManagerClient::rangingDidFail(const Region& region, const platform::Error& error) {
  platform::Log::debug(kLog, "ranging {} failed: {}", region.identifier(), error.localizedDescription);
  // The failure is only logged and posted as a notice; ranging is not retried here.
  post(KSLocationManagerClientDidFailToRangeBeaconsInRegion);
}

// --- the region manager

void KSLocationManagerClient::beaconRegionManagerDidRemoveCachedBeaconRegions(Manager, Regions regions) {
  // The work runs on the work queue with the platform callbacks; the regions are moved into the
  // closure, and a client destroyed before it runs does nothing.
  workQueue_->async([weak = weak_from_this(), regions = std::move(regions)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& region : regions) {
      if (!region) continue;
      if (auto made = cl_beacon_region::clBeaconRegionWithKSBeaconRegion(*region)) self->stopMonitoringBeaconRegion(*made);
    }
  });
}

void KSLocationManagerClient::beaconRegionManagerDidChangeBeaconRegionCache(Manager) {
  workQueue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->beaconRegionManager_) return;
    // Nothing is changed while monitoring is switched off or unavailable.
    if (!self->monitoringAndRangingAvailable() || !self->beaconRegionMonitoringEnabled_.load()) return;
    // Each cached region is built into its platform region once, and asked about once.
    const auto built = build(self->beaconRegionManager_->allCachedBeaconRegions());
    {
      std::lock_guard lock(self->recordsMutex_);
      // A new pass: the regions seen below mark their records with it.
      ++self->pass_;
      self->seenInPass_ = 0;
    }
    std::size_t count = 0;
    const auto monitored = self->monitoredAsBuilt(built, count);
    // Stale regions are stopped before new ones start, with the count from monitoredAsBuilt
    // letting the stop step be skipped when nothing is stale.
    self->stopMonitoringBuiltNotIn(built, count);
    self->startMonitoringBuilt(built, monitored);
    // Records of regions no longer in the cache are dropped after the pass.
    self->forgetRegionsNotSeen();
  });
}

void KSLocationManagerClient::post(std::string_view name) {
  // Posted with the client as its unowned sender, and only when the platform has a notification
  // center.
  if (center_) center_->post(std::string(name), platform::Notification::unowned(this));
}

}  // namespace velmora::kestrine
