/*
 * Presents the hub's and the site manager's callbacks to one delegate, on a queue the caller can
 * choose, and forwards region monitoring to the region cache. Managers are made only through
 * create: it subscribes the new manager as a delegate of the hub and the site manager, which needs
 * shared ownership, and the destructor unsubscribes it. Each hub or site-manager event becomes a
 * block on the queue that reads the delegate when it runs. lastRangedBeacons_ holds the previous
 * ranging pass, and the enter and exit lists are worked out against it.
 */
#include "beacons/ranging/KSBeaconManager.h"

#include <algorithm>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSEddystone.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSBeaconPointerSet.h"
#include "beacons/ranging/KSBeaconRegionCaching.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {

namespace {

using Beacons = std::vector<std::shared_ptr<KSBeacon>>;

// The members of `of` that are not in `without`, in the order of `of`. A hashed set of the
// pointers: a sorted array's binary search costs a mispredicted branch per probe, which over
// a thousand beacons outweighs the set.
Beacons difference(const Beacons& of, const Beacons& without) {
  // The set is sized for every pointer of `without`. Membership goes by record identity, not by
  // cache identifier, so two records for one beacon count as different.
  KSBeaconPointerSet drop(without.size());
  for (const auto& b : without) drop.insert(b.get());
  Beacons out;
  for (const auto& b : of) {
    if (!drop.contains(b.get())) out.push_back(b);
  }
  return out;
}

}  // namespace

// Uses the process-wide instance provider. The overload below wires the ports from whatever
// provider is passed.
std::shared_ptr<KSBeaconManager> KSBeaconManager::create() { return create(*KSInstanceProvider::sharedProvider()); }

std::shared_ptr<KSBeaconManager> KSBeaconManager::create(KSInstanceProvider& provider) {
  Ports ports;
  ports.hub = KSBeaconManagerInternal::sharedInternal(provider);
  // The region cache and the site manager are looked up with an empty maker, so either port may
  // stay null; every use below checks for null first.
  ports.regionCache = provider.singleton<KSBeaconRegionCaching>(KSBeaconRegionCaching::kSingletonName, {});
  ports.siteManager = provider.singleton<KSSiteManagerSubscription>(KSSiteManagerSubscription::kSingletonName, {});
  // The platform's own scheduler is preferred and the shared one is the fallback, so a provider
  // with a test scheduler also gets its main queue.
  auto scheduler = provider.platform().scheduler ? provider.platform().scheduler : platform::dispatch::Scheduler::shared();
  ports.mainQueue = scheduler->mainQueue();
  return create(std::move(ports));
}

// Subscribing calls shared_from_this, which only works once a shared_ptr owns the object, so it
// cannot happen in the constructor. That is why every path goes through here.
std::shared_ptr<KSBeaconManager> KSBeaconManager::create(Ports ports) {
  auto manager = std::make_shared<KSBeaconManager>(Token{}, std::move(ports));
  manager->subscribe();
  return manager;
}

KSBeaconManager::KSBeaconManager(Token, Ports ports) : ports_(std::move(ports)) {
  // A null main-queue port falls back to the shared scheduler's main queue, so queue_ is never
  // null and post can always call queue().
  queue_ = ports_.mainQueue ? ports_.mainQueue : platform::dispatch::Scheduler::shared()->mainQueue();
}

void KSBeaconManager::subscribe() {
  if (ports_.hub) ports_.hub->addDelegate(shared_from_this());
  if (ports_.siteManager) ports_.siteManager->addDelegate(shared_from_this());
}

// Removal goes by raw pointer because weak_from_this no longer locks inside the destructor.
KSBeaconManager::~KSBeaconManager() {
  if (ports_.hub) ports_.hub->removeDelegate(this);
  if (ports_.siteManager) ports_.siteManager->removeDelegate(this);
}

std::shared_ptr<KSBeaconManager> KSBeaconManager::initWithDelegate(
    Ports ports, const std::shared_ptr<KSBeaconManagerDelegate>& delegate,
    std::shared_ptr<platform::dispatch::Queue> queue) {
  // The queue is set only when one is given, so a null queue keeps the main queue. The delegate is
  // set after subscribing; events posted before then still reach it if it is in place by the time
  // their block runs.
  auto manager = create(std::move(ports));
  if (queue) manager->setQueue(std::move(queue));
  manager->setDelegate(delegate);
  return manager;
}

std::shared_ptr<KSBeaconManagerDelegate> KSBeaconManager::delegate() const {
  std::lock_guard lock(mutex_);
  // The delegate is held weakly. Once it is released, delegate() returns null and posted calls are
  // dropped.
  return delegate_.lock();
}

void KSBeaconManager::setDelegate(const std::shared_ptr<KSBeaconManagerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<platform::dispatch::Queue> KSBeaconManager::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

void KSBeaconManager::setQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
  // A null queue is ignored, so queue_ stays non-null.
  if (!queue) return;
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

std::vector<std::shared_ptr<KSBeacon>> KSBeaconManager::lastRangedBeacons() const {
  std::lock_guard lock(mutex_);
  return lastRangedBeacons_;
}

void KSBeaconManager::post(Call call) {
  // The block holds the manager weakly and reads the delegate only when it runs. If either is gone
  // by then, the call is skipped.
  queue()->async([weak = weak_from_this(), call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    auto delegate = self->delegate();
    if (delegate) call(*self, *delegate);
  });
}

// --- regions and states

void KSBeaconManager::startMonitoringBeaconRegion(const std::shared_ptr<KSBeaconRegion>& region) {
  // Regions without a proximity UUID that parses are refused without any callback.
  if (!region || !ports_.regionCache) return;
  const auto& uuid = region->proximityUUIDString();
  if (!uuid || !platform::Uuid::parse(*uuid)) return;
  // Marked app-managed before caching, so monitoredBeaconRegions, which lists only app-managed
  // regions, includes it.
  region->setAppManaged(true);
  ports_.regionCache->cacheBeaconRegion(region, true);
}

void KSBeaconManager::stopMonitoringBeaconRegion(const std::shared_ptr<KSBeaconRegion>& region) {
  if (!region || !ports_.regionCache) return;
  ports_.regionCache->removeCachedBeaconRegion(region, true);
}

// Regions cached by other means stay out of this list, because only app-managed ones pass the
// filter.
std::vector<std::shared_ptr<KSBeaconRegion>> KSBeaconManager::monitoredBeaconRegions() const {
  if (!ports_.regionCache) return {};
  return beacon_region_array::filteredBeaconRegionArrayUsingAppManaged(ports_.regionCache->allCachedBeaconRegions(),
                                                                       true);
}

void KSBeaconManager::requestStateForSite(const std::shared_ptr<KSSite>& site) {
  if (ports_.siteManager) ports_.siteManager->requestStateForSite(site);
}

void KSBeaconManager::requestStateForBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  // Answered from the last ranging pass, not by scanning. The state is 1 when any last-ranged
  // beacon has the same non-empty cache identifier, and 2 otherwise, including for a null beacon
  // or one without an identifier.
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidDetermineStateForBeacon,
           [beacon](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             const auto id = beacon ? beacon->cacheIdentifier() : std::nullopt;
             bool inside = false;
             if (id && !id->empty()) {
               for (const auto& b : self.lastRangedBeacons()) inside = inside || b->cacheIdentifier() == id;
             }
             d.beaconManagerDidDetermineStateForBeacon(self, inside ? 1 : 2, beacon);
           });
}

// --- from the hub

void KSBeaconManager::beaconManagerInternalDidRangeBeacons(Hub, Beacons beacons) {
  using P = KSBeaconManagerDelegate;
  // One shared, immutable copy serves the exit, enter, range and update blocks, so the vector is
  // not copied four times.
  auto pass = std::make_shared<const Beacons>(std::move(beacons));
  // Exits are last pass minus this pass, and enters are this pass minus last. For example, last
  // {A,B} and now {B,C} give exit {A} and enter {C}. Both compare with lastRangedBeacons_ as it
  // stands when the block runs. They are queued before the update block below, so on a queue that
  // runs blocks in order they still see the previous pass.
  dispatch(&P::beaconManagerDidExitBeacons, [pass](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
    d.beaconManagerDidExitBeacons(self, difference(self.lastRangedBeacons(), *pass));
  });
  dispatch(&P::beaconManagerDidEnterBeacons, [pass](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
    d.beaconManagerDidEnterBeacons(self, difference(*pass, self.lastRangedBeacons()));
  });
  dispatch(&P::beaconManagerDidRangeBeacons,
           [pass](KSBeaconManager& self, KSBeaconManagerDelegate& d) { d.beaconManagerDidRangeBeacons(self, *pass); });
  // Kept up to date whatever the delegate implements, and also with none.
  queue()->async([weak = weak_from_this(), pass] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->lastRangedBeacons_ = *pass;
    }
  });
}

void KSBeaconManager::beaconManagerInternalDidRangeMeasurementBeacons(Hub, Beacons beacons) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidRangeMeasurementBeacons,
           [beacons = std::move(beacons)](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidRangeMeasurementBeacons(self, beacons);
           });
}

void KSBeaconManager::beaconManagerInternalDidRangeIBeacons(Hub, Beacons beacons) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidRangeIBeacons,
           [beacons = std::move(beacons)](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidRangeIBeacons(self, beacons);
           });
}

void KSBeaconManager::beaconManagerInternalDidRangeEddystoneBeacons(Hub, Beacons beacons) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidRangeEddystoneBeacons,
           [beacons = std::move(beacons)](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidRangeEddystoneBeacons(self, beacons);
           });
}

void KSBeaconManager::beaconManagerInternalDidRangeNewbornBeacons(Hub, Beacons beacons) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidRangeNewbornBeacons,
           [beacons = std::move(beacons)](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidRangeNewbornBeacons(self, beacons);
           });
}

void KSBeaconManager::beaconManagerInternalDidFirstDiscoverBeacon(Hub, std::shared_ptr<KSBeacon> beacon) {
  // Only a first discovery that has seen an Eddystone URL frame is reported. Other first
  // discoveries are not passed on.
  if (!beacon || !beacon->hasDiscoveredEddystoneURLFrame()) return;
  auto eddystone = beacon->eddystone();
  auto url = eddystone ? eddystone->URL() : std::nullopt;
  if (!url) return;  // no usable URL: nothing to tell
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidDiscoverEddystoneURL,
           [url = *url](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidDiscoverEddystoneURL(self, url);
           });
}

void KSBeaconManager::beaconManagerInternalDidDiscoverMeasurements(
    Hub, std::vector<std::shared_ptr<KSMeasurement>> measurements, std::shared_ptr<KSBeacon> beacon) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidDiscoverMeasurements,
           [measurements = std::move(measurements), beacon](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidDiscoverMeasurements(self, measurements, beacon);
           });
}

// --- from the site manager

void KSBeaconManager::siteManagerInternalDidEnterSite(std::shared_ptr<KSSite> site) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidEnterSite,
           [site](KSBeaconManager& self, KSBeaconManagerDelegate& d) { d.beaconManagerDidEnterSite(self, site); });
}

void KSBeaconManager::siteManagerInternalDidExitSite(std::shared_ptr<KSSite> site) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidExitSite,
           [site](KSBeaconManager& self, KSBeaconManagerDelegate& d) { d.beaconManagerDidExitSite(self, site); });
}

void KSBeaconManager::siteManagerInternalDidRangeBeacons(std::vector<std::shared_ptr<KSBeacon>> beacons) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidRangeKestrineBeacons,
           [beacons = std::move(beacons)](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidRangeKestrineBeacons(self, beacons);
           });
}

void KSBeaconManager::siteManagerInternalDidDetermineStateForSite(unsigned long state, std::shared_ptr<KSSite> site) {
  dispatch(&KSBeaconManagerDelegate::beaconManagerDidDetermineStateForSite,
           [state, site](KSBeaconManager& self, KSBeaconManagerDelegate& d) {
             d.beaconManagerDidDetermineStateForSite(self, state, site);
           });
}

}  // namespace velmora::kestrine
