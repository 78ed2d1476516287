/*
 * Keeps the in-memory cache of sites, one record per site ID, and one activity record per site,
 * and uses ranging passes from the beacon hub to decide when the device enters and leaves each
 * site. A pass groups its beacons by site ID, enters cached sites, stores each group on its
 * record, asks for a sync when a site's cache is due, and exits sites that have been silent longer
 * than kExitAfterSeconds on uptime. Sites arrive from beacons (restored from storage or as
 * placeholders) and from sync results, and cacheSite merges each into the single cached record for
 * its ID. A mutex guards the maps and refresh times. Delegates, notifications, storage and sync
 * are called after the lock is released, working from snapshots. Becoming active prunes stale
 * sites and refreshes the app-wide list when it is due.
 */
#include "beacons/microlocation/KSSiteManagerInternal.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "beacons/api/KSApiOperationManager.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSSiteStorageAdapter.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/ranging/KSLocationManagerClient.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "platform/app/Application.h"

namespace velmora::kestrine {

using platform::Date;

// Copies only the API's fields onto the cached record, so everyone holding that record sees the
// update; sync state, cachedAt and cached beacons are left alone.
void copyApiPropertiesFromSite(KSSite& site, const KSSite& fetched) {
  if (&site == &fetched) return;
  site.setSiteID(fetched.siteID());
  site.setName(fetched.name());
  site.setSiteAccessType(fetched.siteAccessType());
  site.setAddress(fetched.address());
  site.setMaps(fetched.maps());
  site.setTeamID(fetched.teamID());
  site.setNotes(fetched.notes());
  site.setBeaconCount(fetched.beaconCount());
  site.setCreatedAt(fetched.createdAt());
  site.setModifiedAt(fetched.modifiedAt());
  site.setCustomValues(fetched.customValues());
}

namespace {

// Sync requests go to the registry's operation manager, looked up at each use so one made
// after the site manager is found.
class OperationManagerSync final : public KSSiteSyncRequesting {
 public:
  explicit OperationManagerSync(std::weak_ptr<KSInstanceProvider> provider) : provider_(std::move(provider)) {}
  void syncAllSitesForAppModifiedAfter(std::optional<Date> modifiedAfter) override {
    if (auto m = manager()) m->syncAllSitesForAppModifiedAfter(modifiedAfter);
  }
  void syncSiteWithSiteID(const std::string& siteID) override {
    if (auto m = manager()) m->syncSiteWithSiteID(siteID);
  }

 private:
  // Null when the registry is gone or has no operation manager, and the request is then dropped.
  std::shared_ptr<KSApiOperationManager> manager() const {
    auto p = provider_.lock();
    if (!p || !p->hasSingleton(KSApiOperationManager::kSingletonName)) return nullptr;
    return p->singleton<KSApiOperationManager>(KSApiOperationManager::kSingletonName, {});
  }
  std::weak_ptr<KSInstanceProvider> provider_;
};

bool isSyncedOrRestored(std::int64_t status) { return status == KSSyncStatusSynced || status == KSSyncStatusRestored; }

}  // namespace

// --- making

std::shared_ptr<KSSiteManagerInternal> KSSiteManagerInternal::sharedInternal(KSInstanceProvider& provider) {
  return provider.singleton<KSSiteManagerInternal>(kSingletonName, {});
}

void KSSiteManagerInternal::installMaker(KSInstanceProvider& provider, Ports ports) {
  installMaker(provider, std::move(ports), nullptr);
}

// Unset ports are filled when the maker runs, not at install. The closures hold weak pointers to
// the registry, configurator and hub, so the manager does not keep them alive.
void KSSiteManagerInternal::installMaker(KSInstanceProvider& provider, Ports ports, MadeHook onMade) {
  provider.installMaker<KSSiteManagerInternal>(std::string(kSingletonName), [ports, onMade](KSInstanceProvider& p) {
    Ports filled = ports;
    const auto& platform = p.platform();
    if (!filled.scheduler) filled.scheduler = platform.scheduler;
    if (!filled.center) filled.center = platform.notificationCenter;
    if (!filled.application) filled.application = platform.app.get();
    std::weak_ptr<KSInstanceProvider> weakProvider = p.weak_from_this();
    if (!filled.sync) {
      auto sync = std::make_shared<OperationManagerSync>(weakProvider);
      filled.sync = [sync] { return sync; };
    }
    if (!filled.store) {
      auto adapter = std::make_shared<KSSiteStorageAdapter>([weakProvider]() -> std::shared_ptr<KSLocalStorageManager> {
        auto provider = weakProvider.lock();
        return provider ? KSLocalStorageManager::sharedManager(*provider) : nullptr;
      });
      filled.store = [adapter] { return adapter; };
    }
    if (!filled.location) {
      filled.location = [weakProvider]() -> std::optional<platform::location::Location> {
        auto provider = weakProvider.lock();
        auto client = provider ? KSLocationManagerClient::sharedClient(*provider) : nullptr;
        return client ? client->location() : std::nullopt;
      };
    }
    auto configurator = KSConfigurator::sharedConfigurator(p);
    std::weak_ptr<KSConfigurator> weakConfigurator = configurator;
    auto& s = filled.settings;
    // With no configurator the defaults are a 3600 s refresh interval, caching all sites off and
    // discovering nearby beacons on.
    if (!s.cacheRefreshTimeInterval) {
      s.cacheRefreshTimeInterval = [weakConfigurator] {
        auto c = weakConfigurator.lock();
        return c ? c->cacheRefreshTimeInterval() : 3600.0;
      };
    }
    if (!s.cacheAllBeaconsForApp) {
      s.cacheAllBeaconsForApp = [weakConfigurator] {
        auto c = weakConfigurator.lock();
        return c && c->cacheAllBeaconsForApp();
      };
    }
    if (!s.discoverBeaconsNearby) {
      s.discoverBeaconsNearby = [weakConfigurator] {
        auto c = weakConfigurator.lock();
        return !c || c->discoverBeaconsNearby();
      };
    }
    auto hub = KSBeaconManagerInternal::sharedInternal(p);
    std::weak_ptr<KSBeaconManagerInternal> weakHub = hub;
    if (!filled.exitedSite) {
      filled.exitedSite = [weakHub](const std::string& siteID) {
        if (auto h = weakHub.lock()) h->siteManagerExitedSiteWithSiteID(siteID);
      };
    }
    // create has already subscribed; the new manager is then registered as the shared site cache
    // port and as a hub delegate before onMade sees it.
    auto manager = create(std::move(filled));
    // The records (the app's and the team's sites) reach the registry's site manager here.
    KSSiteCachePort::setSharedUnowned(std::static_pointer_cast<KSSiteCachePort>(manager));
    if (hub) hub->addDelegate(manager);
    if (onMade) onMade(p, manager);
    return manager;
  });
  // Both singleton names resolve to the same internal manager instance.
  provider.installMaker<KSSiteManagerSubscription>(
      std::string(KSSiteManagerSubscription::kSingletonName),
      [](KSInstanceProvider& p) -> std::shared_ptr<KSSiteManagerSubscription> { return sharedInternal(p); });
}

// Making happens in two steps because subscribe needs weak_from_this, which only works once a
// shared_ptr owns the object.
std::shared_ptr<KSSiteManagerInternal> KSSiteManagerInternal::create(Ports ports) {
  auto manager = std::make_shared<KSSiteManagerInternal>(Token{}, std::move(ports));
  manager->subscribe();
  return manager;
}

KSSiteManagerInternal::KSSiteManagerInternal(Token, Ports ports) : ports_(std::move(ports)) {
  // clock_ and the delegate queue come from whichever scheduler is used, so all times agree with
  // it.
  scheduler_ = ports_.scheduler ? ports_.scheduler : platform::dispatch::Scheduler::shared();
  clock_ = scheduler_->clock();
  delegateQueue_ = scheduler_->makeSerialQueue(std::string(kDelegateQueueLabel));
}

KSSiteManagerInternal::~KSSiteManagerInternal() {
  if (ports_.center) {
    for (const auto& token : observers_) ports_.center->removeObserver(token);
  }
}

void KSSiteManagerInternal::subscribe() {
  if (!ports_.center) return;
  std::weak_ptr<KSSiteManagerInternal> weak = weak_from_this();
  // Background notifications are taken only from the application port, while become-active is
  // taken from any sender. The handlers hold a weak self, so a notification arriving during
  // destruction does nothing.
  observers_.push_back(ports_.center->addObserver(std::string(platform::app::kDidEnterBackgroundNotification),
                                                  ports_.application, nullptr, [weak](const auto&) {
                                                    if (auto self = weak.lock()) self->applicationDidEnterBackground();
                                                  }));
  observers_.push_back(ports_.center->addObserver(std::string(platform::app::kDidBecomeActiveNotification), nullptr,
                                                  nullptr, [weak](const auto&) {
                                                    if (auto self = weak.lock()) self->applicationDidBecomeActive();
                                                  }));
}

Date KSSiteManagerInternal::now() const { return clock_->now(); }
platform::Uptime KSSiteManagerInternal::uptimeNow() const { return clock_->uptimeNow(); }

double KSSiteManagerInternal::refreshInterval() const {
  return ports_.settings.cacheRefreshTimeInterval ? ports_.settings.cacheRefreshTimeInterval() : 3600.0;
}

std::shared_ptr<KSSiteSyncRequesting> KSSiteManagerInternal::sync() const {
  return ports_.sync ? ports_.sync() : nullptr;
}

std::shared_ptr<KSSiteStorePort> KSSiteManagerInternal::store() const {
  return ports_.store ? ports_.store() : nullptr;
}

// Nothing is posted without a center. The site ID travels in the info dict and the manager is the
// sender.
void KSSiteManagerInternal::post(std::string_view name, const std::string& siteID) {
  if (!ports_.center) return;
  platform::Dict info;
  info.emplace(std::string(KSSiteManagerNotificationSiteIDItem), platform::Value(siteID));
  ports_.center->post(std::string(name), shared_from_this(), std::move(info));
}

// --- the cache

KSSiteManagerInternal::Sites KSSiteManagerInternal::allCachedSites() const {
  std::lock_guard lock(mutex_);
  Sites out;
  out.reserve(siteForSiteID_.size());
  for (const auto& [id, site] : siteForSiteID_) out.push_back(site);
  return out;
}

std::shared_ptr<KSSite> KSSiteManagerInternal::cachedSiteWithSiteID(const std::string& siteID) {
  if (siteID.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = siteForSiteID_.find(siteID);
  return it == siteForSiteID_.end() ? nullptr : it->second;
}

KSSiteManagerInternal::Sites KSSiteManagerInternal::cachedSitesWithSiteIDs(const std::vector<std::string>& siteIDs) const {
  Sites out;
  std::lock_guard lock(mutex_);
  for (const auto& id : siteIDs) {
    auto it = siteForSiteID_.find(id);
    if (it != siteForSiteID_.end()) out.push_back(it->second);
  }
  return out;
}

// Only IDs that are already cached are marked; unknown IDs are ignored, and removeCachedSite drops
// the mark.
void KSSiteManagerInternal::keepSitesLoadedByHost(const std::vector<std::string>& siteIDs) {
  std::lock_guard lock(mutex_);
  for (const auto& id : siteIDs) {
    if (siteForSiteID_.count(id)) siteIDsLoadedByHost_.insert(id);
  }
}

bool KSSiteManagerInternal::isLoadedByHost(const std::shared_ptr<KSSite>& site) const {
  const auto id = site->siteID();
  if (!id) return false;
  std::lock_guard lock(mutex_);
  return siteIDsLoadedByHost_.count(*id) != 0;
}

// Removing any site also forgets the app-wide refresh, so the next check finds the all-sites cache
// expired and fetches with no modified-after date.
void KSSiteManagerInternal::removeCachedSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  const auto id = site->siteID().value_or("");
  std::shared_ptr<KSSite> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = siteForSiteID_.find(id);
    if (it == siteForSiteID_.end()) return;
    // The record is moved out so that it is released after the lock, not under it.
    removed = std::move(it->second);
    siteForSiteID_.erase(it);
    siteIDsLoadedByHost_.erase(id);
    syncedUptimeForSiteID_.erase(id);
    cachedUptimeForSiteID_.erase(id);
    lastCacheRefreshForAllSitesForApp_.reset();
    lastCacheRefreshForAllSitesForAppUptime_.reset();
    latestCachedSiteModifiedAtForApp_.reset();
  }
  post(KSSiteManagerNotificationDidRemoveCachedSite, id);
}

// A missing site, one never synced, and one NotSynced or Restored all count as due. The uptime
// stamp is used only if it was taken for this same syncedAt; a syncedAt set elsewhere is aged by
// wall clock instead.
bool KSSiteManagerInternal::hasCacheExpiredForSiteWithID(const std::string& siteID) {
  auto site = cachedSiteWithSiteID(siteID);
  if (!site) return true;
  auto syncedAt = site->syncedAt();
  if (!syncedAt) return true;
  const auto status = site->syncStatus();
  if (status == KSSyncStatusNotSynced || status == KSSyncStatusRestored) return true;
  std::optional<platform::Uptime> uptime;
  {
    std::lock_guard lock(mutex_);
    auto it = syncedUptimeForSiteID_.find(siteID);
    if (it != syncedUptimeForSiteID_.end() && it->second.first == *syncedAt) uptime = it->second.second;
  }
  return olderThan(syncedAt, uptime, refreshInterval());
}

// Uptime wins when it is known, since setting the clock does not move it. By date, a negative age
// (a date ahead of the clock) or NaN counts as old. Example with interval 3600: 7200 s ago is old,
// 60 s ahead is old, and 60 s ago is fresh.
bool KSSiteManagerInternal::olderThan(const std::optional<Date>& date, const std::optional<platform::Uptime>& uptime,
                                      double interval) const {
  if (uptime) return uptimeNow().secondsSince(*uptime) > interval;
  if (!date) return true;
  const double age = now().timeIntervalSince(*date);
  return !(age >= 0) || age > interval;
}

// Once an app-wide refresh has happened, app-wide caching stays on whatever the setting says,
// until the refresh time is cleared.
bool KSSiteManagerInternal::shouldCacheAllSitesForApp() const {
  if (lastCacheRefreshForAllSitesForApp()) return true;
  return ports_.settings.cacheAllBeaconsForApp && ports_.settings.cacheAllBeaconsForApp();
}

bool KSSiteManagerInternal::hasCacheExpiredForSitesForApp() {
  std::optional<Date> last;
  std::optional<platform::Uptime> uptime;
  {
    std::lock_guard lock(mutex_);
    last = lastCacheRefreshForAllSitesForApp_;
    uptime = lastCacheRefreshForAllSitesForAppUptime_;
  }
  return !last || olderThan(last, uptime, refreshInterval());
}

// An ID that is already cached yields a result only if the call is from the API or the site is
// synced. Otherwise it returns None and changes nothing. A new ID is added and reported as cached,
// and also as synced when its status is Synced.
int KSSiteManagerInternal::cacheSite(const std::shared_ptr<KSSite>& site, bool fromApi, bool multicastFlag) {
  if (!site) return KSSiteCacheResultNone;
  const auto id = site->siteID().value_or("");
  if (id.empty()) return KSSiteCacheResultNone;
  const auto status = site->syncStatus();
  const bool synced = status == KSSyncStatusSynced;

  int result = KSSiteCacheResultNone;
  std::shared_ptr<KSSite> entry;
  bool isNew = false;
  {
    std::lock_guard lock(mutex_);
    auto it = siteForSiteID_.find(id);
    if (it != siteForSiteID_.end()) {
      entry = it->second;
      if (fromApi || synced) result = synced ? KSSiteCacheResultSynced : KSSiteCacheResultCached;
    } else {
      entry = site;
      siteForSiteID_.emplace(id, site);
      isNew = true;
      result = synced ? KSSiteCacheResultCachedAndSynced : KSSiteCacheResultCached;
    }
  }
  if (result == KSSiteCacheResultNone) return result;

  if (isNew) {
    const Date at = now();
    // The uptime is stamped only if the site is still cached; it may have been removed between the
    // two locks.
    entry->setCachedAt(at);
    {
      std::lock_guard lock(mutex_);
      if (siteForSiteID_.contains(id)) cachedUptimeForSiteID_[id] = {at, uptimeNow()};
    }
    post(KSSiteManagerNotificationDidCacheSite, id);
  } else {
    // Merges into the existing record instead of replacing it, so references held elsewhere stay
    // valid.
    copyApiPropertiesFromSite(*entry, *site);
    // The site's beacons point at the one cached record, which subscribers also hold.
    for (const auto& beacon : entry->cachedBeacons()) {
      if (beacon && beacon->site() != entry) beacon->setSite(entry);
    }
  }
  // Applies the incoming status to the cached entry, which also stamps syncedAt when that status
  // is Synced.
  updateSiteToSyncStatus(entry, status);

  // Only a synced result is written to storage.
  if (result & KSSiteCacheResultSynced) {
    if (auto s = store()) s->storeSite(entry);
  }
  // Batch callers pass false here and send a single multicast for the whole batch themselves.
  if (multicastFlag && (result & KSSiteCacheResultCached)) {
    multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidCacheSites, Sites{entry});
  }
  if (multicastFlag && (result & KSSiteCacheResultSynced)) {
    multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidSyncSites, Sites{entry});
  }
  return result;
}

void KSSiteManagerInternal::updateSiteToSyncStatus(const std::shared_ptr<KSSite>& site, std::int64_t syncStatus) {
  if (!site) return;
  const auto previous = site->syncStatus();
  site->setSyncStatus(syncStatus);
  // Unauthorized also stamps syncedAt, so a revoked site waits a full refresh interval before it
  // is fetched again.
  if (syncStatus == KSSyncStatusUnauthorized || syncStatus == KSSyncStatusSynced) {
    const auto at = now();
    site->setSyncedAt(at);
    if (auto id = site->siteID()) {
      std::lock_guard lock(mutex_);
      // Only for a site in the cache: a removed one takes its entry with it.
      if (siteForSiteID_.contains(*id)) syncedUptimeForSiteID_[*id] = {at, uptimeNow()};
    }
  }
  // Stores a revocation of a site restored from storage, so later restores see it.
  if (previous == KSSyncStatusRestored && syncStatus == KSSyncStatusUnauthorized) {
    if (auto s = store()) s->storeSite(site);
  }
}

std::shared_ptr<KSSite> KSSiteManagerInternal::siteFromLocalStorageForSiteID(const std::string& siteID) {
  if (siteID.empty()) return nullptr;
  auto s = store();
  if (!s) return nullptr;
  auto site = s->fetchSiteForSiteID(siteID);
  if (!site || site->siteID().value_or("").empty()) return nullptr;
  // Marked Restored so that hasCacheExpiredForSiteWithID treats it as due for a fetch.
  site->setSyncStatus(KSSyncStatusRestored);
  return site;
}

void KSSiteManagerInternal::syncSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  // In app-wide mode, a due app-wide refresh replaces the per-site fetch. When the app-wide list
  // is fresh and nearby discovery is off, no per-site fetch is made.
  if (shouldCacheAllSitesForApp()) {
    if (hasCacheExpiredForSitesForApp()) {
      if (auto s = sync()) s->syncAllSitesForAppModifiedAfter(latestCachedSiteModifiedAtForApp());
      return;
    }
    const bool nearby = !ports_.settings.discoverBeaconsNearby || ports_.settings.discoverBeaconsNearby();
    if (!nearby) return;
  }
  const auto id = site->siteID().value_or("");
  if (id.empty()) return;
  if (hasCacheExpiredForSiteWithID(id)) {
    if (auto s = sync()) s->syncSiteWithSiteID(id);
  }
}

// Only synced or restored beacons with a site ID count. Example: three beacons of cached site A
// and one of B, which is in storage only. All three point at A's record and A is handled once; B
// is restored, cached, sent for sync, and appears in both multicasts.
void KSSiteManagerInternal::cacheSitesFromBeacons(const Beacons& beacons) {
  Sites cached, restored;
  std::set<std::string> handled;
  for (const auto& beacon : beacons) {
    if (!beacon || !isSyncedOrRestored(beacon->syncStatus())) continue;
    const auto id = beacon->siteID().value_or("");
    if (id.empty()) continue;
    auto site = cachedSiteWithSiteID(id);
    // This runs before the duplicate check, so every beacon of an ID points at the cached record
    // (or at null), not only the first one.
    if (beacon->site() != site) beacon->setSite(site);
    if (!handled.insert(id).second) continue;
    if (site) {
      // A cached site that is not synced gets a sync request, and the expiry check decides whether
      // one is actually sent.
      if (site->syncStatus() != KSSyncStatusSynced) syncSite(site);
      continue;
    }
    auto fromStore = siteFromLocalStorageForSiteID(id);
    if (fromStore) {
      restored.push_back(fromStore);
      site = fromStore;
    } else {
      // A placeholder that carries only the ID and the beacon's site name until a fetch fills it
      // in.
      site = std::make_shared<KSSite>();
      site->setSiteID(id);
      site->setName(beacon->siteName());
    }
    // If another caller cached this ID meanwhile, this returns None and the site is neither listed
    // nor synced here.
    if (cacheSite(site, false, false) & KSSiteCacheResultCached) {
      cached.push_back(site);
      syncSite(site);
      beacon->setSite(site);
    }
  }
  if (!cached.empty()) multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidCacheSites, cached);
  if (!restored.empty()) multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidRestoreSites, restored);
}

void KSSiteManagerInternal::cacheSitesFromSyncResult(const KSSiteSyncResult& result) {
  // No status code means no response arrived, and the result is ignored.
  if (!result.httpStatusCode) return;
  const auto code = *result.httpStatusCode;
  if (code == 200) {
    Sites cached, synced;
    for (const auto& site : result.sites) {
      const int r = cacheSite(site, false, false);
      if (r & KSSiteCacheResultCached) cached.push_back(site);
      if (r & KSSiteCacheResultSynced) {
        // Collects the cached entry, which may be a different object from the fetched one.
        if (auto entry = cachedSiteWithSiteID(site->siteID().value_or(""))) synced.push_back(entry);
      }
    }
    // Records when the app-wide refresh happened and the newest modifiedAt among cached sites.
    if (result.includeLatestForApp) updateLastRefreshedSiteCacheForApp();
    if (!cached.empty()) multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidCacheSites, cached);
    if (!synced.empty()) {
      // Saves once per batch, after each synced site has been stored.
      if (auto s = store()) s->saveContext();
      multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidSyncSites, synced);
    }
    return;
  }
  // The cloud's refusals revoke the site. A server error (500 or above) says nothing about the
  // site: it stays as it was, still due, and the fetch is asked again on a later ranging pass
  // once the API's retry time has passed (the server's Retry-After, else ten seconds).
  if (code == 400 || code == 401 || code == 403 || code == 404) {
    const auto id = result.siteID.value_or("");
    // Stamping Unauthorized sets syncedAt, so the site is not asked for again until the refresh
    // interval has passed.
    if (auto site = cachedSiteWithSiteID(id)) updateSiteToSyncStatus(site, KSSyncStatusUnauthorized);
  }
}

std::optional<Date> KSSiteManagerInternal::lastCacheRefreshForAllSitesForApp() const {
  std::lock_guard lock(mutex_);
  return lastCacheRefreshForAllSitesForApp_;
}

std::optional<Date> KSSiteManagerInternal::latestCachedSiteModifiedAtForApp() const {
  std::lock_guard lock(mutex_);
  return latestCachedSiteModifiedAtForApp_;
}

// The newest modifiedAt is kept from the previous refresh when no cached site has one. Example:
// sites modified at t1 < t2 and one with none give t2.
void KSSiteManagerInternal::updateLastRefreshedSiteCacheForApp() {
  const auto sites = allCachedSites();
  std::optional<Date> newest;
  for (const auto& site : sites) {
    auto modified = site->modifiedAt();
    if (modified && (!newest || *modified > *newest)) newest = modified;
  }
  const auto at = now();
  const auto uptime = uptimeNow();
  std::lock_guard lock(mutex_);
  if (newest) latestCachedSiteModifiedAtForApp_ = newest;
  lastCacheRefreshForAllSitesForApp_ = at;
  lastCacheRefreshForAllSitesForAppUptime_ = uptime;
}

void KSSiteManagerInternal::clearLastRefreshedSiteCacheForApp() {
  std::lock_guard lock(mutex_);
  lastCacheRefreshForAllSitesForApp_.reset();
  lastCacheRefreshForAllSitesForAppUptime_.reset();
  latestCachedSiteModifiedAtForApp_.reset();
}

// --- activity records

std::shared_ptr<KSSiteActivityMonitor> KSSiteManagerInternal::siteActivityMonitorWithSite(
    const std::shared_ptr<KSSite>& site) {
  if (!site) return nullptr;
  const auto id = site->siteID().value_or("");
  if (id.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  auto& record = siteActivityMonitorForSiteID_[id];
  // Records are made on demand and share the manager's clock.
  if (!record) record = KSSiteActivityMonitor::initWithSiteID(id, clock_);
  return record;
}

std::shared_ptr<KSSiteActivityMonitor> KSSiteManagerInternal::existingSiteActivityMonitorForSiteID(
    const std::string& siteID) const {
  std::lock_guard lock(mutex_);
  auto it = siteActivityMonitorForSiteID_.find(siteID);
  return it == siteActivityMonitorForSiteID_.end() ? nullptr : it->second;
}

void KSSiteManagerInternal::removeSiteActivityMonitorWithSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  std::shared_ptr<KSSiteActivityMonitor> removed;
  std::lock_guard lock(mutex_);
  auto it = siteActivityMonitorForSiteID_.find(site->siteID().value_or(""));
  // A record whose site is inside is kept, so a stay is not lost. The lock is released before the
  // removed record.
  if (it == siteActivityMonitorForSiteID_.end() || it->second->siteState() == KSSiteStateInside) return;
  removed = std::move(it->second);
  siteActivityMonitorForSiteID_.erase(it);
}

std::vector<std::string> KSSiteManagerInternal::monitoredSiteIDs() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : siteActivityMonitorForSiteID_) {
    if (record->isMonitoringSite()) out.push_back(id);
  }
  return out;
}

std::vector<std::string> KSSiteManagerInternal::rangedSiteIDs() const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : siteActivityMonitorForSiteID_) {
    if (record->isRangingBeacons()) out.push_back(id);
  }
  return out;
}

KSSiteManagerInternal::BeaconsForSiteID KSSiteManagerInternal::beaconsForSiteIDFromArray(const Beacons& beacons) {
  BeaconsForSiteID groups;
  for (const auto& beacon : beacons) {
    if (!beacon) continue;
    // Beacons with no site ID are grouped under the empty string.
    groups[beacon->siteID().value_or("")].push_back(beacon);
  }
  return groups;
}

void KSSiteManagerInternal::exitSite(const std::shared_ptr<KSSite>& site) {
  auto record = siteActivityMonitorWithSite(site);
  // A record made here by the lookup starts Unknown, so a site without one returns without any
  // exit.
  if (!record || record->siteState() != KSSiteStateInside) return;
  // The state changes before anyone is told, so delegates see the site as outside.
  record->exitedSite();
  multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidExitSite, site);
  const auto id = record->siteID();
  post(KSSiteManagerNotificationDidExitSite, id);
  if (ports_.exitedSite) ports_.exitedSite(id);
}

void KSSiteManagerInternal::determineStateChangeToOutsideForAllMonitoredSites() {
  const auto at = uptimeNow();
  std::vector<std::shared_ptr<KSSiteActivityMonitor>> records;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : siteActivityMonitorForSiteID_) records.push_back(record);
  }
  for (const auto& record : records) {
    if (record->siteState() != KSSiteStateInside) continue;
    // Silence is measured on uptime: setting the clock neither ends a stay nor prolongs it.
    auto found = record->lastFoundUptime();
    // A site that never had a find is not exited here.
    if (!found || !(at.secondsSince(*found) > kExitAfterSeconds)) continue;
    auto site = cachedSiteWithSiteID(record->siteID());
    // Only a cached site that is synced or restored can be exited.
    if (!site || !site->isSyncedOrRestored()) continue;
    exitSite(site);
  }
}

KSSiteManagerInternal::Sites KSSiteManagerInternal::nearbySitesUsingDistanceFilter(double distance) {
  Sites set;
  auto location = ports_.location ? ports_.location() : std::nullopt;
  auto cached = allCachedSites();
  // With no location or no cached sites, the result holds only the sites the device is inside.
  if (location && !cached.empty()) {
    auto within = site_array::filteredSiteArrayUsingLocation(cached, *location, distance);
    set = site_array::sortedSiteArrayUsingLocation(within, *location, true);
  }
  std::vector<std::shared_ptr<KSSiteActivityMonitor>> records;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : siteActivityMonitorForSiteID_) records.push_back(record);
  }
  for (const auto& record : records) {
    if (record->siteState() != KSSiteStateInside) continue;
    auto site = cachedSiteWithSiteID(record->siteID());
    if (!site || !site->isSyncedOrRestored()) continue;
    if (std::find(set.begin(), set.end(), site) != set.end()) continue;
    // Inside sites missing from the distance result go to the front.
    set.insert(set.begin(), site);
  }
  return set;
}

void KSSiteManagerInternal::requestStateForSite(std::shared_ptr<KSSite> site) {
  if (!site) return;
  std::weak_ptr<KSSiteManagerInternal> weak = weak_from_this();
  // The answer is sent on the main queue. A site with no record gets one made, and its state is
  // reported as Unknown.
  scheduler_->mainQueue()->async([weak, site] {
    auto self = weak.lock();
    if (!self) return;
    auto record = self->siteActivityMonitorWithSite(site);
    if (!record) return;
    self->multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidDetermineStateForSite,
                    static_cast<unsigned long>(record->siteState()), site);
  });
}

// --- the hub

double KSSiteManagerInternal::unrangedSpellBeforePass() {
  const auto at = uptimeNow();
  std::lock_guard lock(mutex_);
  double spell = 0;
  if (lastPassUptime_) {
    const double gap = at.secondsSince(*lastPassUptime_);
    // Example: passes 2 s apart with the radio on give 0. A gap longer than kExitAfterSeconds, or
    // any gap during which the radio went off, is returned whole. The first pass gives 0.
    if (gap > kExitAfterSeconds || radioOffSinceLastPass_) spell = gap;
  }
  lastPassUptime_ = at;
  // A radio still off carries the flag into the next gap.
  radioOffSinceLastPass_ = radioOff_;
  return spell;
}

void KSSiteManagerInternal::beaconManagerInternalDidUpdateBluetoothPoweredOn(Hub, bool poweredOn) {
  std::lock_guard lock(mutex_);
  radioOff_ = !poweredOn;
  // The flag sticks when the radio comes back on, until the next pass reads it.
  if (radioOff_) radioOffSinceLastPass_ = true;
}

void KSSiteManagerInternal::beaconManagerInternalDidRangeKestrineBeacons(Hub, Beacons beacons) {
  // A pass after a spell in which nothing could be ranged (the ranger stopped while the app
  // was away, the radio off) judges the sites from the spell's end: one stay is not cut into
  // an exit and an enter a second apart.
  if (const double spell = unrangedSpellBeforePass(); spell > 0) {
    std::vector<std::shared_ptr<KSSiteActivityMonitor>> records;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, record] : siteActivityMonitorForSiteID_) records.push_back(record);
    }
    for (const auto& record : records) record->creditUnrangedSpell(spell);
  }
  // Groups in order of first appearance, each keeping the beacons' order.
  std::vector<std::pair<std::string, Beacons>> groups;
  std::map<std::string, std::size_t> indexOf;
  for (const auto& beacon : beacons) {
    if (!beacon) continue;
    auto id = beacon->siteID().value_or("");
    auto [it, inserted] = indexOf.emplace(id, groups.size());
    if (inserted) groups.emplace_back(std::move(id), Beacons{});
    groups[it->second].second.push_back(beacon);
  }

  Sites rangedSites;
  for (const auto& [id, group] : groups) {
    auto site = cachedSiteWithSiteID(id);
    if (site) {
      rangedSites.push_back(site);
      auto record = siteActivityMonitorWithSite(site);
      // Enter fires once per stay; later passes only refresh the record.
      if (record->siteState() != KSSiteStateInside) {
        record->enteredSite();
        multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidEnterSite, site);
        post(KSSiteManagerNotificationDidEnterSite, id);
      }
      record->rangedBeacons(group);
      // Called on every pass; the expiry checks keep fetches rare.
      syncSite(site);
    }
    multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidRangeBeaconsInSite, group, site);
  }

  std::vector<std::shared_ptr<KSSiteActivityMonitor>> unranged;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : siteActivityMonitorForSiteID_) {
      if (!indexOf.contains(id)) unranged.push_back(record);
    }
  }
  // Records of sites absent from this pass get an empty pass: lastRangedBeaconsAt moves but the
  // last find does not, so their silence grows.
  for (const auto& record : unranged) record->rangedBeacons({});

  // Runs after the finds are stored, so a site ranged in this pass has zero silence and cannot be
  // exited by it.
  determineStateChangeToOutsideForAllMonitoredSites();
  multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidRangeBeacons, beacons);
  if (!groups.empty()) {
    BeaconsForSiteID byID;
    for (auto& [id, group] : groups) byID.emplace(id, group);
    multicast(&KSSiteManagerInternalDelegate::siteManagerInternalDidRangeBeaconsForSiteIDInSites, byID, rangedSites);
  }
}

// Everything is dropped without sending exit notifications for sites still inside. The swapped-out
// maps are destroyed after the lock, when the function returns.
void KSSiteManagerInternal::beaconManagerInternalDidStopDiscoveringBeacons(Hub) {
  std::map<std::string, std::shared_ptr<KSSiteActivityMonitor>> records;
  std::map<std::string, std::shared_ptr<KSSite>> sites;
  {
    std::lock_guard lock(mutex_);
    // Cleared so that the first pass after discovery restarts is not credited a spell.
    lastPassUptime_.reset();
    std::swap(records, siteActivityMonitorForSiteID_);
    std::swap(sites, siteForSiteID_);
    siteIDsLoadedByHost_.clear();
    syncedUptimeForSiteID_.clear();
    cachedUptimeForSiteID_.clear();
    lastCacheRefreshForAllSitesForApp_.reset();
    lastCacheRefreshForAllSitesForAppUptime_.reset();
    latestCachedSiteModifiedAtForApp_.reset();
  }
  multicast(&KSSiteManagerInternalDelegate::siteManagerDidRemoveAllActivityMonitors);
}

// --- the app

bool KSSiteManagerInternal::isInside(const std::shared_ptr<KSSite>& site) const {
  // Looks up the record without creating one.
  auto record = existingSiteActivityMonitorForSiteID(site->siteID().value_or(""));
  return record && record->siteState() == KSSiteStateInside;
}

void KSSiteManagerInternal::applicationDidBecomeActive() {
  for (const auto& site : allCachedSites()) {
    // The age on uptime for a site this process cached; by its date for one cached
    // elsewhere, where a date ahead of the clock is of unknown age and counts as old.
    const auto cachedAt = site->cachedAt();
    std::optional<platform::Uptime> uptime;
    {
      std::lock_guard lock(mutex_);
      auto it = cachedUptimeForSiteID_.find(site->siteID().value_or(""));
      // The uptime stamp applies only while cachedAt is still the date it was taken with.
      if (it != cachedUptimeForSiteID_.end() && cachedAt && it->second.first == *cachedAt) uptime = it->second.second;
    }
    if (!olderThan(cachedAt, uptime, kStaleSiteAfterSeconds)) continue;
    // A site the host loaded has nothing else to bring it back; a site the device is in stays
    // until it is exited (the exit rule needs it cached), and goes with a later clean-up.
    if (isLoadedByHost(site) || isInside(site)) continue;
    // The site goes first, then its record; the record's inside guard cannot block it, since sites
    // that are inside were skipped above.
    removeCachedSite(site);
    removeSiteActivityMonitorWithSite(site);
  }
  // The app-wide refresh comes after pruning, so the modified-after date reflects the refresh time
  // that pruning may have cleared.
  if (shouldCacheAllSitesForApp() && hasCacheExpiredForSitesForApp()) {
    if (auto s = sync()) s->syncAllSitesForAppModifiedAfter(latestCachedSiteModifiedAtForApp());
  }
}

}  // namespace velmora::kestrine
