/*
 * Tracks the device's sites and ranged beacons for a host. It registers as a delegate of the site
 * manager and the visit tracker and keeps one activity record per site id in records_. It turns
 * their callbacks into enter and exit transitions, per-site ranging reports and a KSMicroLocation
 * snapshot rebuilt from the records. mutex_ guards the state; delegate calls are queued with weak
 * references, and notification-center posts are gathered in a Pending list and run only after
 * mutex_ is released. It also checks a host's JSON of sites and beacons and caches them as a cloud
 * sync would.
 */
#include "beacons/microlocation/KSMicroLocationManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSMicroLocationDifference.h"
#include "beacons/microlocation/KSSiteManagerInternal.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconSyncResult.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSEddystone.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/model/KSNetworkAccess.h"
#include "beacons/model/KSNetworkAccessOwnership.h"
#include "beacons/model/KSNetworkAccessRole.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSSiteSyncResult.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSLocationManagerClient.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/core/Uuid.h"

namespace velmora::kestrine {

namespace {

// Guards only the slot that setSharedManager fills, not any manager's state.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<KSMicroLocationManager>& sharedSlot() {
  // Allocated and never deleted, so the slot outlives static destruction and stays usable from
  // code that runs at exit.
  static std::shared_ptr<KSMicroLocationManager>& manager = *new std::shared_ptr<KSMicroLocationManager>();
  return manager;
}

std::string idOf(const std::shared_ptr<KSSite>& site) { return site ? site->siteID().value_or("") : ""; }

// True for the same length and, pair by pair in order, the same object or the same id; two sites
// without an id both read "" and so compare equal.
bool sameSites(const std::vector<std::shared_ptr<KSSite>>& a, const std::vector<std::shared_ptr<KSSite>>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x == y || idOf(x) == idOf(y); });
}

}  // namespace

// --- making

std::shared_ptr<KSMicroLocationManager> KSMicroLocationManager::sharedManager() {
  {
    std::lock_guard lock(sharedMutex());
    // An installed manager takes precedence over the registry's, and the lock is released before
    // the registry is asked.
    if (auto& slot = sharedSlot()) return slot;
  }
  // The current registry's own: a registry installed later has its own manager, over its own
  // site manager and visit tracker, and the one of a registry the host let go of goes with it.
  auto provider = KSInstanceProvider::sharedProvider();
  return provider->singleton<KSMicroLocationManager>(
      std::string(kSingletonName), [](KSInstanceProvider& p) { return create(p); });
}

void KSMicroLocationManager::setSharedManager(std::shared_ptr<KSMicroLocationManager> manager) {
  std::shared_ptr<KSMicroLocationManager> old;
  {
    std::lock_guard lock(sharedMutex());
    // The old manager is moved into old and dropped when the function returns, after the lock
    // scope, so its destructor never runs under sharedMutex.
    old = std::exchange(sharedSlot(), std::move(manager));
  }
  // The old manager, if this was its last owner, unsubscribes here, outside the class lock.
}

std::shared_ptr<KSMicroLocationManager> KSMicroLocationManager::create(
    KSInstanceProvider& provider, std::shared_ptr<platform::dispatch::Queue> delegateQueue) {
  Ports ports;
  ports.scheduler = provider.platform().scheduler;
  ports.center = provider.platform().notificationCenter;
  ports.siteManager = KSSiteManagerInternal::sharedInternal(provider);
  ports.visitTracker = KSVisitTracker::sharedTracker(provider);
  ports.delegateQueue = std::move(delegateQueue);
  ports.hub = KSBeaconManagerInternal::sharedInternal(provider);
  return create(std::move(ports));
}

std::shared_ptr<KSMicroLocationManager> KSMicroLocationManager::create(Ports ports) {
  // subscribe needs shared_from_this, which works only once a shared_ptr owns the object, so it
  // cannot run in the constructor.
  auto manager = std::make_shared<KSMicroLocationManager>(Token{}, std::move(ports));
  manager->subscribe();
  return manager;
}

KSMicroLocationManager::KSMicroLocationManager(Token, Ports ports) : ports_(std::move(ports)) {
  // Without a scheduler the shared one is used, and without a delegate queue that scheduler's main
  // queue.
  scheduler_ = ports_.scheduler ? ports_.scheduler : platform::dispatch::Scheduler::shared();
  delegateQueue_ = ports_.delegateQueue ? ports_.delegateQueue : scheduler_->mainQueue();
}

void KSMicroLocationManager::subscribe() {
  auto self = shared_from_this();
  // Added as this class, so the multicasts know which messages it handles.
  if (ports_.siteManager) ports_.siteManager->addDelegate(self);
  if (ports_.visitTracker) ports_.visitTracker->addDelegate(self);
}

KSMicroLocationManager::~KSMicroLocationManager() {
  // No shared pointer to this can be made in a destructor, so the raw pointer is passed, cast to
  // the delegate base each one was given.
  if (ports_.siteManager) ports_.siteManager->removeDelegate(static_cast<KSSiteManagerInternalDelegate*>(this));
  if (ports_.visitTracker) ports_.visitTracker->removeDelegate(static_cast<KSVisitTrackerDelegate*>(this));
}

platform::Error KSMicroLocationManager::errorWithDescription(std::string_view description) {
  platform::Error e;
  e.domain = "com.kestrine.KSMicroLocationManager";
  e.code = -1;
  e.localizedDescription = std::string(description);
  return e;
}

// --- availability

bool KSMicroLocationManager::locationServicesEnabled(KSInstanceProvider& p) {
  return KSLocationManagerClient::locationServicesEnabled(p);
}
platform::location::AuthorizationStatus KSMicroLocationManager::authorizationStatus(KSInstanceProvider& p) {
  return KSLocationManagerClient::authorizationStatus(p);
}
bool KSMicroLocationManager::isAuthorized(KSInstanceProvider& p) { return KSLocationManagerClient::isAuthorized(p); }
bool KSMicroLocationManager::isSiteMonitoringAvailable(KSInstanceProvider& p) {
  return KSLocationManagerClient::isBeaconRegionMonitoringAvailable(p);
}
bool KSMicroLocationManager::isBeaconRangingAvailable(KSInstanceProvider& p) {
  return KSLocationManagerClient::isBeaconRangingAvailable(p);
}
bool KSMicroLocationManager::isMicroLocationUpdatingAvailable(KSInstanceProvider& p) {
  // All four must hold, and the checks stop at the first that fails.
  return locationServicesEnabled(p) && isAuthorized(p) && isSiteMonitoringAvailable(p) && isBeaconRangingAvailable(p);
}

// --- delegate and options

std::shared_ptr<KSMicroLocationManagerDelegate> KSMicroLocationManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}
void KSMicroLocationManager::setDelegate(const std::shared_ptr<KSMicroLocationManagerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}
std::shared_ptr<platform::dispatch::Queue> KSMicroLocationManager::delegateQueue() const {
  std::lock_guard lock(mutex_);
  return delegateQueue_;
}

template <class M, class... A>
void KSMicroLocationManager::callDelegateLocked(const std::shared_ptr<platform::dispatch::Queue>& queue, M method,
                                                A... args) {
  // Callers hold mutex_, which guards delegate_. Nothing is queued when no delegate is set now.
  // The queued block locks both weak references again, so a manager or delegate gone by the time
  // the queue runs gets no call. The delegate runs without mutex_ held, and the arguments are
  // captured by value.
  if (delegate_.expired()) return;
  queue->async([weakSelf = weak_from_this(), weakDelegate = delegate_, method, args...]() mutable {
    auto self = weakSelf.lock();
    auto d = weakDelegate.lock();
    if (self && d) ((*d).*method)(self.get(), std::move(args)...);
  });
}

bool KSMicroLocationManager::updateMicroLocationOnlyOnProximityChanges() const {
  std::lock_guard lock(mutex_);
  return onlyOnProximityChanges_;
}
void KSMicroLocationManager::setUpdateMicroLocationOnlyOnProximityChanges(bool on) {
  std::lock_guard lock(mutex_);
  onlyOnProximityChanges_ = on;
}
bool KSMicroLocationManager::isUpdatingMicroLocationEnabled() const {
  std::lock_guard lock(mutex_);
  return updating_;
}
double KSMicroLocationManager::distanceFilter() const {
  std::lock_guard lock(mutex_);
  return distanceFilter_;
}
void KSMicroLocationManager::setDistanceFilter(double metres) {
  {
    std::lock_guard lock(mutex_);
    distanceFilter_ = metres;
  }
  // The nearby check runs later on the main queue, outside this lock, because it asks the site
  // manager and then takes mutex_ itself.
  scheduler_->mainQueue()->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->fireDidUpdateNearbySitesIfNeeded();
  });
}
std::shared_ptr<KSMicroLocation> KSMicroLocationManager::microLocation() const {
  std::lock_guard lock(mutex_);
  return microLocation_;
}

void KSMicroLocationManager::startUpdatingMicroLocation() {
  std::lock_guard lock(mutex_);
  // Starting builds no snapshot at once; the first one comes with the next enter, exit or ranging
  // pass.
  updating_ = true;
}
void KSMicroLocationManager::stopUpdatingMicroLocation() {
  std::lock_guard lock(mutex_);
  // Stopping twice does nothing. Stopping drops the snapshot, so microLocation() is null until
  // updating is on again and a change builds one.
  if (!updating_) return;
  updating_ = false;
  microLocation_.reset();
}

// --- records

std::shared_ptr<KSSiteActivityMonitor> KSMicroLocationManager::recordLocked(const std::string& siteID) {
  // The caller holds mutex_. Records are made on demand with the scheduler's clock, so even
  // queries such as isMonitoringSite add one for a site not seen before.
  auto& record = records_[siteID];
  if (!record) record = KSSiteActivityMonitor::initWithSiteID(siteID, scheduler_->clock());
  return record;
}

std::shared_ptr<KSSiteActivityMonitor> KSMicroLocationManager::siteActivityMonitorForSiteID(const std::string& siteID) {
  std::lock_guard lock(mutex_);
  return recordLocked(siteID);
}

std::shared_ptr<KSSiteActivityMonitor> KSMicroLocationManager::siteActivityMonitorForSite(
    const std::shared_ptr<KSSite>& site) {
  if (!site) return nullptr;
  return siteActivityMonitorForSiteID(idOf(site));
}

KSMicroLocationManager::Records KSMicroLocationManager::siteActivityMonitorsWithSiteState(std::uint64_t state) const {
  std::lock_guard lock(mutex_);
  Records out;
  for (const auto& [id, record] : records_) {
    if (record->siteState() == state) out.push_back(record);
  }
  return out;
}

// --- monitoring and ranging

KSMicroLocationManager::Sites KSMicroLocationManager::nearbySites() {
  if (!ports_.siteManager) return {};
  // distanceFilter() takes and releases mutex_ before the site manager is asked.
  return ports_.siteManager->nearbySitesUsingDistanceFilter(distanceFilter());
}

void KSMicroLocationManager::startMonitoringSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  {
    std::lock_guard lock(mutex_);
    auto record = recordLocked(idOf(site));
    // A site already monitored is neither announced nor asked about again.
    if (record->isMonitoringSite()) return;
    record->startMonitoringSite();
    // This delegate call goes to the main queue, not to delegateQueue_.
    callDelegateLocked(scheduler_->mainQueue(), &KSMicroLocationManagerDelegate::microLocationManagerDidStartMonitoringForSite,
                       site);
  }
  // The answer comes back through siteManagerInternalDidDetermineStateForSite.
  if (ports_.siteManager) ports_.siteManager->requestStateForSite(site);
}

void KSMicroLocationManager::stopMonitoringSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  std::lock_guard lock(mutex_);
  auto record = recordLocked(idOf(site));
  // The record stays in records_, and no delegate call or post is made.
  if (record->isMonitoringSite()) record->stopMonitoringSite();
}

void KSMicroLocationManager::stopMonitoringAllSites() {
  // Each site is stopped through stopMonitoringSite, which takes mutex_ once per site.
  for (const auto& site : monitoredSites()) stopMonitoringSite(site);
}

bool KSMicroLocationManager::isMonitoringSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return false;
  // This creates a record for a site not seen before.
  return siteActivityMonitorForSite(site)->isMonitoringSite();
}

void KSMicroLocationManager::startRangingBeaconsInSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  std::lock_guard lock(mutex_);
  recordLocked(idOf(site))->startRangingBeacons();
}

void KSMicroLocationManager::stopRangingBeaconsInSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  std::lock_guard lock(mutex_);
  recordLocked(idOf(site))->stopRangingBeacons();
}

KSMicroLocationManager::Sites KSMicroLocationManager::monitoredSites() {
  // Ids are gathered under the lock and turned into sites after it, so the site manager is not
  // called with mutex_ held.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) {
      if (record->isMonitoringSite()) ids.push_back(id);
    }
  }
  if (ids.empty() || !ports_.siteManager) return {};
  return ports_.siteManager->cachedSitesWithSiteIDs(ids);
}

KSMicroLocationManager::Sites KSMicroLocationManager::rangedSites() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) {
      if (record->isRangingBeacons()) ids.push_back(id);
    }
  }
  if (ids.empty() || !ports_.siteManager) return {};
  return ports_.siteManager->cachedSitesWithSiteIDs(ids);
}

void KSMicroLocationManager::requestStateForSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  std::lock_guard lock(mutex_);
  // As in callDelegateLocked, nothing is queued without a delegate.
  if (delegate_.expired()) return;
  // The state is read when the call runs, so it is the record's latest.
  delegateQueue_->async([weakSelf = weak_from_this(), weakDelegate = delegate_, site] {
    auto self = weakSelf.lock();
    auto d = weakDelegate.lock();
    if (!self || !d) return;
    // siteActivityMonitorForSite takes mutex_, which this call released before the queued block
    // runs.
    const auto state = self->siteActivityMonitorForSite(site)->siteState();
    d->microLocationManagerDidDetermineStateForSite(self.get(), state, site);
  });
}

// --- enter and exit

void KSMicroLocationManager::postLater(Pending& pending, std::string_view name, const std::shared_ptr<KSSite>& site) {
  if (!ports_.center) return;
  // The sender is the manager if it still exists when the post runs, else null; the site goes in
  // the userInfo under KSMicroLocationManagerNotificationSiteItem.
  pending.posts.push_back([center = ports_.center, name = std::string(name), site, weak = weak_from_this()] {
    auto self = weak.lock();
    platform::Dict info{{std::string(KSMicroLocationManagerNotificationSiteItem), platform::Value(site)}};
    center->post(name, self, std::move(info));
  });
}

void KSMicroLocationManager::run(Pending& pending) {
  // Runs with no lock held, so observers may call back into the manager.
  for (auto& post : pending.posts) post();
  pending.posts.clear();
}

void KSMicroLocationManager::enteredSiteLocked(const std::shared_ptr<KSSite>& site, Pending& pending) {
  if (!site) return;
  auto record = recordLocked(idOf(site));
  // Entering a site already inside does nothing, so repeated ranging passes of one site announce
  // it once.
  if (record->siteState() == KSSiteStateInside) return;
  record->enteredSite();
  // The record changes state either way; the host hears of it only when it monitors the site or
  // has updating on.
  if (record->isMonitoringSite() || updating_) {
    callDelegateLocked(delegateQueue_, &KSMicroLocationManagerDelegate::microLocationManagerDidEnterSite, site);
    postLater(pending, KSMicroLocationManagerDidEnterSite, site);
  }
  // The snapshot follows the new state; this returns at once when updating is off.
  updateMicroLocationLocked();
}

void KSMicroLocationManager::exitedSiteLocked(const std::shared_ptr<KSSite>& site, Pending& pending) {
  if (!site) return;
  auto record = recordLocked(idOf(site));
  // Only a site whose record is inside can be exited, so an exit for a site never entered is
  // dropped.
  if (record->siteState() != KSSiteStateInside) return;
  record->exitedSite();
  if (record->isMonitoringSite() || updating_) {
    callDelegateLocked(delegateQueue_, &KSMicroLocationManagerDelegate::microLocationManagerDidExitSite, site);
    postLater(pending, KSMicroLocationManagerDidExitSite, site);
  }
  updateMicroLocationLocked();
}

void KSMicroLocationManager::enteredSite(const std::shared_ptr<KSSite>& site) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    enteredSiteLocked(site, pending);
  }
  run(pending);
}

void KSMicroLocationManager::exitedSite(const std::shared_ptr<KSSite>& site) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    exitedSiteLocked(site, pending);
  }
  run(pending);
}

// --- sites and beacons without the beacon cloud

namespace {

constexpr std::string_view kLog = "microlocation";
// The ownership and role ids that the messages below name: Owned (1), and role 2 for ranging.
constexpr std::int64_t kOwnershipOwned = 1;
constexpr std::int64_t kRoleRanging = 2;

// True for a present, non-empty string.
bool hasText(const std::optional<std::string>& s) { return s && !s->empty(); }

// describe("site", 3, "S1") gives site 3 ("S1"), and without an id, site 3.
std::string describe(std::string_view kind, std::size_t index, const std::optional<std::string>& id) {
  return hasText(id) ? fmt::format("{} {} (\"{}\")", kind, index, *id) : fmt::format("{} {}", kind, index);
}

// The records of one array of the document, parsed; the first problem in `problem`.
template <class T>
std::vector<std::shared_ptr<T>> parseRecords(const platform::Value& document, std::string_view key,
                                             std::string_view kind, std::string& problem) {
  std::vector<std::shared_ptr<T>> out;
  const auto& list = document[key];
  if (list.isAbsent()) return out;
  if (!list.array()) {
    problem = fmt::format("\"{}\" is not an array", key);
    return out;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].dict()) {
      problem = fmt::format("{} {} is not a JSON object", kind, i);
      return {};
    }
    platform::Error parseError;
    auto record = T::initWithDictionary(list[i], &parseError);
    if (!record) {
      problem = fmt::format("{} {} does not read as a record: {}", kind, i, parseError.localizedDescription);
      return {};
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Why the beacon's network access keeps it from being ranged or synced; empty when it does not.
std::string accessProblem(const KSNetworkAccess& access) {
  // Ownership is checked before roles, so an access that fails both reports only its ownership.
  const auto& ownership = access.ownership();
  if (!ownership || ownership->networkAccessOwnershipID() != kOwnershipOwned) {
    return "its networkAccess ownership is not Owned (1): without the cloud it would lose its synced status";
  }
  const auto& roles = access.permittedRoles();
  const bool ranging = roles && std::any_of(roles->begin(), roles->end(), [](const auto& role) {
                         return role && role->networkAccessRoleID() == kRoleRanging;
                       });
  if (!ranging) return "its networkAccess does not permit role 2: it would never be ranged";
  return {};
}

// Built to pass accessProblem: ownership Owned plus the ranging role.
std::shared_ptr<KSNetworkAccess> ownedRangingAccess() {
  auto access = std::make_shared<KSNetworkAccess>();
  auto ownership = std::make_shared<KSNetworkAccessOwnership>();
  ownership->setNetworkAccessOwnershipID(kOwnershipOwned);
  access->setOwnership(ownership);
  auto role = std::make_shared<KSNetworkAccessRole>();
  role->setNetworkAccessRoleID(kRoleRanging);
  access->setPermittedRoles(KSNetworkAccess::Roles{role});
  return access;
}

}  // namespace

std::optional<KSMicroLocationManager::Sites> KSMicroLocationManager::loadSitesFromJSON(std::string_view json,
                                                                                     platform::Error* error) {
  // Text that is not JSON fails before anything is checked or cached.
  platform::Error parseError;
  auto document = platform::json::parse(json, &parseError);
  if (!document) {
    platform::Log::error(kLog, "loadSites: the text is no JSON: {}; nothing loaded", parseError.localizedDescription);
    if (error) *error = errorWithDescription("loadSites: the text is no JSON: " + parseError.localizedDescription);
    return std::nullopt;
  }
  return loadSites(*document, error);
}

std::optional<KSMicroLocationManager::Sites> KSMicroLocationManager::loadSites(const platform::Value& document,
                                                                             platform::Error* error) {
  // Every check runs before anything is cached, so a failure leaves the site manager and hub as
  // they were; it is logged and also reported through error when one is given.
  auto fail = [&](const std::string& why) -> std::optional<Sites> {
    platform::Log::error(kLog, "loadSites: {}; nothing loaded", why);
    if (error) *error = errorWithDescription("loadSites: " + why);
    return std::nullopt;
  };
  const auto& siteManager = ports_.siteManager;
  const auto& hub = ports_.hub;
  if (!siteManager || !hub) return fail("this manager was made without the registry's site manager and hub");
  if (!document.dict()) return fail("the document is not a JSON object with \"sites\" and \"beacons\"");

  std::string problem;
  auto sites = parseRecords<KSSite>(document, "sites", "site", problem);
  if (!problem.empty()) return fail(problem);
  auto beacons = parseRecords<KSBeacon>(document, "beacons", "beacon", problem);
  if (!problem.empty()) return fail(problem);

  // Site ids are collected first so that a beacon can name a site from the same document.
  std::set<std::string> siteIDs;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const auto id = sites[i]->siteID();
    if (!hasText(id)) return fail(describe("site", i, id) + " has no \"id\"");
    if (!siteIDs.insert(*id).second) return fail(describe("site", i, id) + " repeats the id of an earlier site");
  }
  std::set<std::string> beaconIDs;
  for (std::size_t i = 0; i < beacons.size(); ++i) {
    const auto& beacon = *beacons[i];
    const auto id = beacon.beaconID();
    const auto what = describe("beacon", i, id);
    if (!hasText(id)) return fail(what + " has no \"id\"");
    if (!beaconIDs.insert(*id).second) return fail(what + " repeats the id of an earlier beacon");
    // Frames are matched by the UUID's canonical text: any other form would never be heard.
    const auto uuid = beacon.proximityUUIDString();
    // A UUID is checked only when given, because a beacon may be heard another way.
    if (hasText(uuid) && !platform::Uuid::parse(*uuid)) {
      // Quoted as the host wrote it (the record keeps it upper-cased).
      const auto written = document["beacons"][i]["proximityUUID"].string();
      return fail(what + ": its \"proximityUUID\" \"" + (written ? std::string(*written) : *uuid) +
                  "\" is not a UUID in the 8-4-4-4-12 form (32 hex digits in five groups joined by dashes)");
    }
    const auto eddystone = beacon.eddystone();
    // Any one of these is enough: an iBeaconKey, a Bluetooth address or an Eddystone UID.
    const bool heard = hasText(beacon.iBeaconKey()) || hasText(beacon.bluetoothAddress()) ||
                       (eddystone && hasText(eddystone->UIDString()));
    if (!heard) {
      return fail(what + " has nothing it is heard by: give \"proximityUUID\" with \"major\" and \"minor\", "
                         "\"bluetoothAddress\" or an Eddystone UID");
    }
    // An access that is given must pass; a missing one is filled with owned ranging access below.
    if (const auto access = beacon.networkAccess()) {
      const auto why = accessProblem(*access);
      if (!why.empty()) return fail(what + ": " + why);
    }
    const auto siteID = beacon.siteID();
    // A named site must be in this document or already cached; a beacon without a site id passes.
    if (hasText(siteID) && !siteIDs.count(*siteID) && !siteManager->cachedSiteWithSiteID(*siteID)) {
      return fail(what + " names the site \"" + *siteID + "\", which is neither in the document nor cached");
    }
  }

  // Categories and custom values are kept without an id, as the cloud's records may come;
  // but nothing that names one by id (a local notification's category, a filter) finds it,
  // and a host that wrote the id under another key ("categoryID") would not know why.
  const auto warnWithoutID = [](const std::string& owner, const std::vector<std::shared_ptr<KSCustomValue>>& values) {
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (values[v] && !hasText(values[v]->customValueID())) {
        platform::Log::warning(kLog, "loadSites: {}: custom value {} (\"{}\") has no \"id\"; kept, but nothing finds it by id",
                               owner, v, values[v]->key().value_or(""));
      }
    }
  };
  for (std::size_t i = 0; i < sites.size(); ++i) {
    warnWithoutID(describe("site", i, sites[i]->siteID()), sites[i]->customValues().value_or(KSSite::CustomValues()));
  }
  for (std::size_t i = 0; i < beacons.size(); ++i) {
    const auto& beacon = *beacons[i];
    const auto what = describe("beacon", i, beacon.beaconID());
    const auto categories = beacon.categories().value_or(std::vector<std::shared_ptr<KSCategory>>());
    for (std::size_t c = 0; c < categories.size(); ++c) {
      if (!categories[c]) continue;
      if (!hasText(categories[c]->categoryID())) {
        platform::Log::warning(kLog, "loadSites: {}: category {} (\"{}\") has no \"id\"; kept, but a local notification "
                               "or filter that names its category by id never matches it",
                               what, c, categories[c]->name().value_or(""));
      }
      warnWithoutID(fmt::format("{}, category {}", what, c), categories[c]->customValues().value_or(KSCategory::CustomValues()));
    }
    warnWithoutID(what, beacon.customValues().value_or(std::vector<std::shared_ptr<KSCustomValue>>()));
  }

  // As a cloud sync would deliver them: dated sites, beacons with owned access for ranging.
  const auto now = KSModelClock::now();
  // Only a missing creation date is set; a date the host gave stays.
  for (const auto& site : sites) {
    if (!site->createdAt()) site->setCreatedAt(now);
  }
  for (const auto& beacon : beacons) {
    if (!beacon->networkAccess()) beacon->setNetworkAccess(ownedRangingAccess());
  }
  if (!sites.empty()) {
    // Each list is cached as a successful (HTTP 200) sync result, and an empty list is not passed
    // on.
    KSSiteSyncResult result;
    result.httpStatusCode = 200;
    result.sites = sites;
    siteManager->cacheSitesFromSyncResult(result);
  }
  if (!beacons.empty()) {
    KSBeaconSyncResult result;
    result.httpStatusCode = 200;
    result.beacons = beacons;
    hub->cacheBeaconsFromSyncResult(result);
  }
  Sites cached;
  std::vector<std::string> loadedIDs;
  for (const auto& site : sites) {
    // The returned sites are the cache's entries for the loaded ids, in document order. An id the
    // cache does not hold is left out here, yet it is still passed to keepSitesLoadedByHost.
    if (auto entry = siteManager->cachedSiteWithSiteID(*site->siteID())) cached.push_back(std::move(entry));
    loadedIDs.push_back(*site->siteID());
  }
  siteManager->keepSitesLoadedByHost(loadedIDs);
  platform::Log::info(kLog, "loadSites: loaded {} sites and {} beacons", sites.size(), beacons.size());
  return cached;
}

// --- snapshots

bool KSMicroLocationManager::microLocationsAreDifferent(const MicroLocations& microLocations) {
  return kestrine::microLocationsAreDifferent(microLocations);
}

void KSMicroLocationManager::updateMicroLocation() {
  std::lock_guard lock(mutex_);
  updateMicroLocationLocked();
}

void KSMicroLocationManager::updateMicroLocationLocked() {
  // Nothing is built while updating is off.
  if (!updating_) return;
  auto deepCopy = [](const Beacons& beacons) {
    Beacons out;
    out.reserve(beacons.size());
    for (const auto& b : beacons) {
      // Each beacon goes in through its copy(), not as the record's own pointer, and null ones are
      // dropped.
      if (b) out.push_back(b->copy());
    }
    return out;
  };
  KSMicroLocation::Groups groups;
  Sites sites;
  for (const auto& [id, record] : records_) {
    // Only sites whose records are inside and have beacons from the last pass make a group. A site
    // the site manager no longer caches keeps its group but is missing from sites.
    if (id.empty() || record->siteState() != KSSiteStateInside) continue;
    auto beacons = record->lastRangedBeacons();
    if (beacons.empty()) continue;
    groups[id] = deepCopy(beacons);
    if (ports_.siteManager) {
      if (auto site = ports_.siteManager->cachedSiteWithSiteID(id)) sites.push_back(site);
    }
  }
  // Beacons without a site join under "" whatever any site's state is; recordLocked makes the ""
  // record if needed.
  if (auto unsited = recordLocked("")->lastRangedBeacons(); !unsited.empty()) groups[""] = deepCopy(unsited);

  auto next = std::make_shared<KSMicroLocation>();
  next->setTimestamp(scheduler_->clock()->now());
  next->setSites(std::move(sites));
  next->setBeaconsForSiteID(std::move(groups));

  // The delegate gets [previous, next], or only [next] for the first snapshot.
  MicroLocations candidates;
  if (microLocation_) candidates.push_back(microLocation_);
  candidates.push_back(next);
  // With the option on and nothing different, microLocation_ stays the older snapshot, timestamp
  // included, and no delegate call is made.
  if (onlyOnProximityChanges_ && !kestrine::microLocationsAreDifferent(candidates)) return;
  callDelegateLocked(delegateQueue_, &KSMicroLocationManagerDelegate::microLocationManagerDidUpdateMicroLocations,
                     candidates);
  microLocation_ = std::move(next);
}

// --- nearby sites

void KSMicroLocationManager::fireDidUpdateNearbySitesIfNeeded() {
  // The site manager answers under its own lock and calls nothing of the host.
  auto nearby = nearbySites();
  // Asked before mutex_ is taken, so the site manager is not called under it.
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    // Compared with the last list reported; an unchanged list means no delegate call and no post.
    if (sameSites(lastNearbySites_, nearby)) return;
    lastNearbySites_ = nearby;
    callDelegateLocked(delegateQueue_, &KSMicroLocationManagerDelegate::microLocationManagerDidUpdateNearbySites,
                       nearby);
    if (ports_.center) {
      pending.posts.push_back([center = ports_.center, weak = weak_from_this()] {
        center->post(std::string(KSMicroLocationManagerDidUpdateNearbySites), weak.lock());
      });
    }
  }
  run(pending);
}

// --- the site manager

void KSMicroLocationManager::siteManagerDidRemoveAllActivityMonitors() {
  std::lock_guard lock(mutex_);
  // Clearing lastNearbySites_ lets the next check report the nearby sites again, unless it finds
  // none, since an empty list equals the cleared one.
  records_.clear();
  lastNearbySites_.clear();
  microLocation_.reset();
}

void KSMicroLocationManager::siteManagerInternalDidDetermineStateForSite(unsigned long state,
                                                                          std::shared_ptr<KSSite> site) {
  // Any other state is ignored.
  if (state == KSSiteStateInside) {
    enteredSite(site);
  } else if (state == KSSiteStateOutside) {
    exitedSite(site);
  }
}

void KSMicroLocationManager::siteManagerInternalDidRangeBeaconsForSiteIDInSites(BeaconsForSiteID groups,
                                                                                 SiteList sites) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    // Records whether this pass carried a "" group.
    bool sawUnsited = false;
    for (const auto& [siteID, group] : groups) {
      if (siteID.empty()) sawUnsited = true;
      auto record = recordLocked(siteID);
      if (!siteID.empty() && ports_.siteManager) {
        // A group's site, taken from the site manager's cache, is entered before its beacons are
        // stored. A site the cache does not hold yields null, which enteredSiteLocked ignores.
        enteredSiteLocked(ports_.siteManager->cachedSiteWithSiteID(siteID), pending);
      }
      record->rangedBeacons(group);
      // Only records the host ranges are reported. The site passed on is the pass's own object
      // with that id, or null when none matches.
      if (record->isRangingBeacons()) {
        std::shared_ptr<KSSite> inPass;
        for (const auto& s : sites) {
          if (s && idOf(s) == siteID) {
            inPass = s;
            break;
          }
        }
        callDelegateLocked(delegateQueue_, &KSMicroLocationManagerDelegate::microLocationManagerDidRangeBeaconsInSite,
                           group, inPass);
      }
    }
    // Beacons without a site that are no longer heard leave the snapshot at once.
    if (!sawUnsited) recordLocked("")->rangedBeacons({});
    // Records are pruned only after every group of the pass is stored, and the snapshot is then
    // rebuilt once from the result.
    forgetGoneSitesLocked(groups);
    updateMicroLocationLocked();
  }
  run(pending);
}

void KSMicroLocationManager::forgetGoneSitesLocked(const BeaconsForSiteID& groups) {
  for (auto it = records_.begin(); it != records_.end();) {
    const auto& [siteID, record] = *it;
    // What the host asked for, and a stay not yet exited, are kept whatever the cache holds.
    const bool kept = siteID.empty() || groups.contains(siteID) || record->isMonitoringSite() ||
                      record->isRangingBeacons() || record->siteState() == KSSiteStateInside ||
                      (ports_.siteManager && ports_.siteManager->cachedSiteWithSiteID(siteID));
    it = kept ? std::next(it) : records_.erase(it);
  }
}

// --- the visit tracker

void KSMicroLocationManager::visitTrackerDidBeginVisitForBeaconsWithSerialNumbers(SerialNumbers serialNumbers) {
  std::lock_guard lock(mutex_);
  // Visit reports are only passed on to the delegate, with no change to any record or snapshot.
  callDelegateLocked(delegateQueue_,
                     &KSMicroLocationManagerDelegate::microLocationManagerDidBeginVisitForBeaconsWithSerialNumbers,
                     std::move(serialNumbers));
}

void KSMicroLocationManager::visitTrackerDidEndVisitForBeaconsWithSerialNumbers(SerialNumbers serialNumbers) {
  std::lock_guard lock(mutex_);
  callDelegateLocked(delegateQueue_,
                     &KSMicroLocationManagerDelegate::microLocationManagerDidEndVisitForBeaconsWithSerialNumbers,
                     std::move(serialNumbers));
}

}  // namespace velmora::kestrine
