/*
 * Tracks visits to beacons. On each ranging pass it begins a visit for a newly seen beacon that
 * has a serial number, updates the visit's closest distance and proximity, and ends the visit
 * after enough passes without that beacon. Each visit is handed to the posting port when it begins
 * and again when it ends, and delegates are told the serial numbers. Times run on a per-visit line
 * made of a wall date plus elapsed uptime, so a step of the wall clock does not move them. On the
 * first SDK start it reloads unended visits once and feeds stored unposted visits to the poster a
 * page at a time, paced by how many visits the poster still holds. updateMutex_ serialises changes
 * to visits and mutex_ guards the maps, and they are always taken in that order.
 */
#include "beacons/microlocation/KSVisitTracker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "beacons/api/KSApiOperation.h"
#include "beacons/api/KSApiOperationManager.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSDefinitionsInternal.h"
#include "beacons/foundation/KSGCDTimer.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSSiteStorageAdapter.h"
#include "beacons/foundation/KSMTDates.h"
#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconMode.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSIdentityProvider.h"
#include "beacons/ranging/KSLocationManagerClient.h"
#include "beacons/ranging/KSSessionManager.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "platform/app/Application.h"
#include "platform/core/Clock.h"
#include "platform/core/Uuid.h"

namespace velmora::kestrine {

using platform::Date;

namespace {

// A visit as the cloud poster takes it: its JSON form, and the post date written back to it
// (and through it to its row).
// Counted among the visits the poster holds from its making until the poster lets go of it.
class BeaconVisitPostable final : public KSApiPostable {
 public:
  // Adds the visit's ID to the shared pending multiset, with a visit that has no ID counted under
  // an empty key. Because it is a multiset, a visit handed over at its begin and again at its end
  // is counted twice.
  BeaconVisitPostable(std::shared_ptr<KSBeaconVisit> visit, std::shared_ptr<KSVisitPostRelease> release)
      : visit_(std::move(visit)), release_(std::move(release)), id_(visit_->beaconVisitID().value_or("")) {
    if (!release_) return;
    std::lock_guard lock(release_->mutex);
    release_->pending.insert(id_);
  }
  // Erases only one entry, so a visit held twice stays counted until both postables are gone. The
  // released callback is copied under the lock and called after it is dropped, so the callback may
  // take the same mutex without deadlocking.
  ~BeaconVisitPostable() override {
    if (!release_) return;
    std::function<void()> released;
    {
      std::lock_guard lock(release_->mutex);
      if (auto it = release_->pending.find(id_); it != release_->pending.end()) release_->pending.erase(it);
      released = release_->released;
    }
    if (released) released();
  }
  platform::Value toDictionary() const override { return platform::Value(visit_->toDictionary()); }
  void setLastPostedAt(Date at) override { visit_->setLastPostedAt(at); }

 private:
  std::shared_ptr<KSBeaconVisit> visit_;
  std::shared_ptr<KSVisitPostRelease> release_;
  std::string id_;
};

// Returns only a singleton that the provider already reports through hasSingleton, so posting
// never makes the operation manager. It also returns null once the provider is gone.
template <class T>
std::shared_ptr<T> madeOrNull(const std::weak_ptr<KSInstanceProvider>& weak, std::string_view name) {
  auto p = weak.lock();
  if (!p || !p->hasSingleton(name)) return nullptr;
  return p->singleton<T>(name, {});
}

}  // namespace

// Makes the tracker through the maker that installMaker registers under kSingletonName, then
// returns the same instance on later calls.
std::shared_ptr<KSVisitTracker> KSVisitTracker::sharedTracker(KSInstanceProvider& provider) {
  return provider.singleton<KSVisitTracker>(kSingletonName, {});
}

// Fills each port the caller left unset with a default, and keeps every port the caller set. The
// defaults reach the provider and its singletons only through weak pointers, so the tracker's
// closures never keep them alive. The hub, the location client and the identity provider are
// fetched even when their ports are given, because the tracker becomes a delegate of the first
// two.
void KSVisitTracker::installMaker(KSInstanceProvider& provider, Ports ports) {
  provider.installMaker<KSVisitTracker>(std::string(kSingletonName), [ports](KSInstanceProvider& p) {
    Ports filled = ports;
    const auto& platform = p.platform();
    std::weak_ptr<KSInstanceProvider> weak = p.weak_from_this();
    if (!filled.scheduler) filled.scheduler = platform.scheduler;
    if (!filled.center) filled.center = platform.notificationCenter;
    if (!filled.store) {
      // The adapter resolves the local storage manager on each call, and yields null once the
      // provider is gone.
      auto adapter = std::make_shared<KSSiteStorageAdapter>([weak]() -> std::shared_ptr<KSLocalStorageManager> {
        auto provider = weak.lock();
        return provider ? KSLocalStorageManager::sharedManager(*provider) : nullptr;
      });
      filled.store = [adapter] { return adapter; };
    }
    if (!filled.postBeaconVisit) {
      // The operation manager is looked up at each post, so one made after the tracker is found.
      auto release = std::make_shared<KSVisitPostRelease>();
      // This one record is shared by every postable made here and by the tracker. The tracker
      // reads it to count the visits the poster holds and to learn when the poster lets one go.
      filled.postRelease = release;
      filled.postBeaconVisit = [weak, release](std::shared_ptr<KSBeaconVisit> visit) {
        if (!visit) return;
        if (auto m = madeOrNull<KSApiOperationManager>(weak, KSApiOperationManager::kSingletonName)) {
          m->postBeaconVisit(std::make_shared<BeaconVisitPostable>(std::move(visit), release));
        }
      };
    }
    auto hub = KSBeaconManagerInternal::sharedInternal(p);
    std::weak_ptr<KSBeaconManagerInternal> weakHub = hub;
    if (!filled.processEndedBeaconVisit) {
      filled.processEndedBeaconVisit = [weakHub](const std::shared_ptr<KSBeaconVisit>& visit) {
        auto h = weakHub.lock();
        if (!h || !visit) return;
        // Narrows major and minor to 16 bits. A missing, non-numeric or too large value is passed
        // as no value: 70000 becomes nullopt rather than wrapping to 4464.
        auto u16 = [](const platform::Value& v) -> std::optional<std::uint16_t> {
          auto n = v.toUInt64();
          if (!n || *n > 0xFFFF) return std::nullopt;
          return static_cast<std::uint16_t>(*n);
        };
        h->processEndedBeaconVisit(visit->proximityUUIDString(), u16(visit->major()), u16(visit->minor()),
                                   visit->bluetoothAddress());
      };
    }
    auto client = KSLocationManagerClient::sharedClient(p);
    std::weak_ptr<KSLocationManagerClient> weakClient = client;
    if (!filled.location) {
      filled.location = [weakClient]() -> std::optional<platform::location::Location> {
        auto c = weakClient.lock();
        // With the location client gone the visit gets no location.
        return c ? c->location() : std::nullopt;
      };
    }
    auto identity = KSIdentityProvider::sharedIdentityProvider(p);
    std::weak_ptr<KSIdentityProvider> weakIdentity = identity;
    if (!filled.deviceIdentifier) {
      filled.deviceIdentifier = [weakIdentity] {
        auto i = weakIdentity.lock();
        // An empty string stands for the device identifier once the identity provider is gone, and
        // for the session identifier also when there is no session.
        return i ? i->deviceIdentifier() : std::string();
      };
    }
    if (!filled.sessionIdentifier) {
      filled.sessionIdentifier = [weakIdentity] {
        auto i = weakIdentity.lock();
        return i ? i->sessionIdentifier().value_or("") : std::string();
      };
    }
    if (!filled.isAppInBackground) {
      std::weak_ptr<platform::app::Application> app = platform.app;
      filled.isAppInBackground = [app] {
        auto a = app.lock();
        return KSDefinitionsInternal::isAppInBackground(a.get());
      };
    }
    if (!filled.trackBeaconVisits) {
      auto configurator = KSConfigurator::sharedConfigurator(p);
      std::weak_ptr<KSConfigurator> weakConfigurator = configurator;
      filled.trackBeaconVisits = [weakConfigurator] {
        auto c = weakConfigurator.lock();
        // A configurator that is gone leaves tracking on.
        return !c || c->trackBeaconVisits();
      };
    }
    // The tracker is fully made and subscribed before it is added as a delegate, so no callback
    // reaches a half-built tracker.
    auto tracker = create(std::move(filled));
    if (client) client->addDelegate(tracker);
    if (hub) hub->addDelegate(tracker);
    return tracker;
  });
}

// subscribe needs weak_from_this, so it runs here after make_shared rather than in the
// constructor. When posts are tracked, the released callback is installed under the release mutex,
// because postables may already be calling it from other threads.
std::shared_ptr<KSVisitTracker> KSVisitTracker::create(Ports ports) {
  auto tracker = std::make_shared<KSVisitTracker>(Token{}, std::move(ports));
  tracker->subscribe();
  if (const auto& release = tracker->ports_.postRelease) {
    // Called under the poster's locks: it only queues the look at the backlog, and never
    // holds the tracker.
    std::weak_ptr<KSVisitTracker> weak = tracker;
    auto queued = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(release->mutex);
    release->released = [weak, queued, queue = tracker->reloadQueue_] {
      // exchange returns true while a look is already queued, so a burst of releases queues a
      // single page load. The flag is cleared on the reload queue before loading, so a release
      // during the load queues another.
      if (queued->exchange(true)) return;
      queue->async([weak, queued] {
        queued->store(false);
        if (auto self = weak.lock()) self->loadUnpostedVisitsPage();
      });
    };
  }
  return tracker;
}

// The Token parameter means only create can make a tracker. The tracker falls back to the shared
// scheduler, and its reload queue runs stored-visit reloads and backlog page loads one at a time.
KSVisitTracker::KSVisitTracker(Token, Ports ports) : ports_(std::move(ports)) {
  scheduler_ = ports_.scheduler ? ports_.scheduler : platform::dispatch::Scheduler::shared();
  delegateQueue_ = scheduler_->makeSerialQueue(std::string(kDelegateQueueLabel));
  reloadQueue_ = scheduler_->makeSerialQueue(std::string(kDelegateQueueLabel) + ".reload");
}

// The observers capture only a weak pointer, and their tokens are removed here so the center keeps
// no handler for this tracker.
KSVisitTracker::~KSVisitTracker() {
  if (ports_.center) {
    for (const auto& token : observers_) ports_.center->removeObserver(token);
  }
}

void KSVisitTracker::subscribe() {
  if (!ports_.center) return;
  std::weak_ptr<KSVisitTracker> weak = weak_from_this();
  // The handler runs on the main queue and does nothing once the tracker is gone.
  observers_.push_back(ports_.center->addObserver(std::string(KSNotificationDidStartRunning), nullptr,
                                                  scheduler_->mainQueue(), [weak](const auto&) {
                                                    if (auto self = weak.lock()) self->sdkDidStartRunning();
                                                  }));
}

// Both clocks come from the scheduler, so a scheduler with its own clock drives every date and
// uptime the tracker takes.
Date KSVisitTracker::now() const { return scheduler_->clock()->now(); }
platform::Uptime KSVisitTracker::uptimeNow() const { return scheduler_->clock()->uptimeNow(); }

// Maps a stored wall date onto the uptime scale from the current date and uptime. No date gives no
// uptime.
std::optional<platform::Uptime> KSVisitTracker::uptimeOfStoredDate(const std::optional<Date>& date) const {
  if (!date) return std::nullopt;
  return platform::Clock::uptimeOfStoredDate(*date, now(), uptimeNow());
}

// The caller must hold mutex_. Passing no uptime erases the entry, and the end pass then counts
// the visit's age as 0.
void KSVisitTracker::setLastRangedUptimeLocked(const std::string& serial, std::optional<platform::Uptime> at) {
  if (at) {
    lastRangedUptimeForSerialNumber_[serial] = *at;
  } else {
    lastRangedUptimeForSerialNumber_.erase(serial);
  }
}
// An unset port reads as foreground, and an unset store port gives a null store.
bool KSVisitTracker::inBackground() const { return ports_.isAppInBackground && ports_.isAppInBackground(); }
std::shared_ptr<KSVisitStorePort> KSVisitTracker::store() const { return ports_.store ? ports_.store() : nullptr; }
void KSVisitTracker::saveContext() {
  if (auto s = store()) s->saveContext();
}

bool KSVisitTracker::isBeaconVisitTrackingEnabled() const {
  return !ports_.trackBeaconVisits || ports_.trackBeaconVisits();
}

// Returns null for an empty serial. It takes mutex_ and is called by methods that already hold
// updateMutex_, which matches the lock order.
std::shared_ptr<KSBeaconVisit> KSVisitTracker::currentBeaconVisitForSerialNumber(const std::string& serialNumber) const {
  if (serialNumber.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = beaconVisitForSerialNumber_.find(serialNumber);
  return it == beaconVisitForSerialNumber_.end() ? nullptr : it->second;
}

std::shared_ptr<KSBeaconRegionVisit> KSVisitTracker::openBeaconRegionVisitForIdentifier(
    const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = beaconRegionVisitForRegionId_.find(identifier);
  return it == beaconRegionVisitForRegionId_.end() ? nullptr : it->second;
}

// Gives 0 for a serial with no recorded misses.
std::int64_t KSVisitTracker::consecutiveRangeMissesForSerialNumber(const std::string& serialNumber) const {
  std::lock_guard lock(mutex_);
  auto it = consecutiveRangeMissesForSerialNumber_.find(serialNumber);
  return it == consecutiveRangeMissesForSerialNumber_.end() ? 0 : it->second;
}

namespace {

// The beacon's maker values that a visit follows. Firmware and battery come from the
// latest maker advertisement only, never from the cloud record's stored values: a visit
// reports what the beacon itself said, and keeps its last heard value on a pass without one.
void copyBeaconValues(KSBeaconVisit& visit, const KSBeacon& beacon) {
  if (auto mode = beacon.beaconMode()) visit.setBeaconModeID(mode->beaconModeID());
  // The firmware UID is set only when the advertisement holds a string, and a battery value that
  // is absent or null leaves the last one heard in place.
  const auto uid = beacon.objectFromLatestKestrineAdDataForKey(KSAdDataFirmwareUIDKey);
  if (const auto* text = uid.string()) visit.setFirmwareUID(*text);
  auto battery = beacon.objectFromLatestKestrineAdDataForKey(KSAdDataBatteryLevelKey);
  if (!battery.isAbsent() && !battery.isNull()) visit.setBatteryLevel(std::move(battery));
}

}  // namespace

// Posts the new visit at once. beginVisit itself does not post, so the ranging pass can post after
// releasing its lock.
std::shared_ptr<KSBeaconVisit> KSVisitTracker::beginBeaconVisitWithBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  auto visit = beginVisit(beacon);
  if (visit && ports_.postBeaconVisit) ports_.postBeaconVisit(visit);
  return visit;
}

// Returns null for a missing beacon or an empty serial. Otherwise it fills a fresh visit, or the
// store's row for the serial, and makes it the tracked visit for that serial.
std::shared_ptr<KSBeaconVisit> KSVisitTracker::beginVisit(const std::shared_ptr<KSBeacon>& beacon) {
  if (!beacon) return nullptr;
  const auto serial = beacon->serialNumber().value_or("");
  if (serial.empty()) return nullptr;  // a visit no one could track, post or end
  std::shared_ptr<KSBeaconVisit> visit;
  // A reused row is overwritten field by field below, and it gets a new random ID, so each begin
  // is posted under its own ID.
  if (auto s = store()) visit = s->managedBeaconVisitForSerialNumber(serial);
  if (!visit) visit = std::make_shared<KSBeaconVisit>();

  const auto at = now();
  const auto uptime = uptimeNow();
  const auto rssi = beacon->rssi();
  // updateBeaconVisitsWithRangedBeacons calls this while already holding updateMutex_, so here
  // that lock is taken re-entrantly.
  std::lock_guard update(updateMutex_);
  visit->setBeaconVisitID(platform::Uuid::random().string());
  visit->setProximityUUIDString(beacon->proximityUUIDString());
  visit->setBluetoothAddress(beacon->bluetoothAddress());
  visit->setMajor(beacon->major());
  visit->setMinor(beacon->minor());
  visit->setSerialNumber(serial);
  visit->setSDKVersion(std::string(KSSDKVersion));
  copyBeaconValues(*visit, *beacon);
  visit->setSiteID(beacon->siteID());
  visit->setLocation(ports_.location ? ports_.location() : std::nullopt);
  if (ports_.deviceIdentifier) visit->setDeviceUUID(ports_.deviceIdentifier());
  if (ports_.sessionIdentifier) visit->setSessionUUID(ports_.sessionIdentifier());
  visit->setBeganAt(at);
  visit->setEnteredCProxAt(at);
  visit->setDeviceWasClosestAt(at);
  visit->setRssiWhenVisitBegan(rssi);
  visit->setRssiWhenCProxEntered(rssi);
  visit->setRssiWhenDeviceWasClosest(rssi);
  // Clears the end fields so that a reused row does not carry its previous ending.
  visit->setRssiWhenVisitEnded(platform::Value());
  visit->setRssiWhenCProxExited(platform::Value());
  visit->setExitedCProxAt(std::nullopt);
  visit->setEndedAt(std::nullopt);
  visit->setCProx(beacon->proximity());
  visit->setCDist(platform::Value(beacon->accuracy()));
  // A live line starting now lets endOf and lastRangedOnLine measure from this date and uptime.
  visit->setLine(KSBeaconVisit::Line{at, uptime, true});
  // At begin, both this pass on the line and the floor equal at, so any stamp yields at, and a
  // missing stamp yields none.
  visit->setLastRangedAt(lastRangedOnLine(*visit, beacon->lastRangedAt(), at, uptime));
  visit->setBeganInBackground(inBackground());
  visit->setCurrentlyVisiting(true);
  {
    std::lock_guard lock(mutex_);
    beaconVisitForSerialNumber_[serial] = visit;
    // Ranged in this pass when the beacon says it was ranged at all.
    setLastRangedUptimeLocked(serial, beacon->lastRangedAt() ? std::optional(uptime) : std::nullopt);
  }
  return visit;
}

// Returns every ranged beacon that has a serial, keyed by serial, with a later beacon of the same
// serial replacing an earlier one. The result feeds
// endBeaconVisitsNotInRangedBeaconForSerialNumber.
std::map<std::string, std::shared_ptr<KSBeacon>> KSVisitTracker::updateBeaconVisitsWithRangedBeacons(
    const std::vector<std::shared_ptr<KSBeacon>>& beacons) {
  std::map<std::string, std::shared_ptr<KSBeacon>> ranged;
  std::vector<std::string> began;
  std::vector<std::shared_ptr<KSBeaconVisit>> begun;
  const auto at = now();
  {
    std::lock_guard update(updateMutex_);
    for (const auto& beacon : beacons) {
      if (!beacon) continue;
      const auto serial = beacon->serialNumber().value_or("");
      if (serial.empty()) continue;
      auto visit = currentBeaconVisitForSerialNumber(serial);
      if (!visit) {
        // A beacon at proximity 0 begins no visit, but it still lands in the returned map.
        if (beacon->proximity() != 0) {
          if (auto begunVisit = beginVisit(beacon)) {
            begun.push_back(std::move(begunVisit));
            began.push_back(serial);
          }
        }
      } else {
        // A visit still in the map after being ended by misses is marked as visiting again.
        if (!visit->isCurrentlyVisiting()) visit->setCurrentlyVisiting(true);
        copyBeaconValues(*visit, *beacon);
        const double accuracy = beacon->accuracy();
        const auto cDist = visit->cDist();
        const auto closest = cDist.toDouble();
        // An accuracy at or below -0.5 is ignored. A smaller one becomes the closest: with cDist
        // 2.5 and accuracy 1.2, cDist becomes 1.2 and the closest time and RSSI are taken now. A
        // cDist that is not a number takes the first reading.
        if (accuracy > -0.5 && (!closest || *closest > accuracy)) {
          visit->setCDist(platform::Value(accuracy));
          visit->setDeviceWasClosestAt(at);
          visit->setRssiWhenDeviceWasClosest(beacon->rssi());
        }
        const auto p = beacon->proximity();
        const auto c = visit->cProx();
        // With cProx 2, a reading of 1 enters the closer proximity and clears the exit. A reading
        // of 3 or 0 records an exit only if none is recorded yet.
        if (p != 0 && p < c) {
          visit->setEnteredCProxAt(at);
          visit->setExitedCProxAt(std::nullopt);
          visit->setCProx(p);
          visit->setRssiWhenCProxEntered(beacon->rssi());
        } else if (!visit->exitedCProxAt() && (p == 0 || p > c)) {
          visit->setExitedCProxAt(at);
          visit->setRssiWhenCProxExited(beacon->rssi());
        }
      }
      ranged[serial] = beacon;
    }
  }
  // Posts, saves and notifies only after the update lock is released. began and begun hold the
  // same visits in the same order.
  if (ports_.postBeaconVisit) {
    for (const auto& visit : begun) ports_.postBeaconVisit(visit);
  }
  if (!began.empty()) {
    saveContext();
    multicast_.invoke(&KSVisitTrackerDelegate::visitTrackerDidBeginVisitForBeaconsWithSerialNumbers, began);
  }
  return ranged;
}

// Runs after each ranging pass with that pass's ranged beacons. It counts consecutive misses, ends
// open visits missed kMissesToEnd times, and forgets a visit when both its age and its misses pass
// their limits.
void KSVisitTracker::endBeaconVisitsNotInRangedBeaconForSerialNumber(
    const std::map<std::string, std::shared_ptr<KSBeacon>>& ranged) {
  const auto wall = now();
  const auto at = uptimeNow();
  std::vector<Ending> toEnd;
  std::vector<std::string> toRemove;
  {
    std::lock_guard update(updateMutex_);
    std::map<std::string, std::shared_ptr<KSBeaconVisit>> visits;
    std::map<std::string, platform::Uptime> lastRanged;
    {
      std::lock_guard lock(mutex_);
      // Copies the maps so the loop can take mutex_ per entry without holding it across the calls
      // below.
      visits = beaconVisitForSerialNumber_;
      lastRanged = lastRangedUptimeForSerialNumber_;
    }
    for (const auto& [serial, visit] : visits) {
      const auto misses = consecutiveRangeMissesForSerialNumber(serial);
      // How long the beacon has been unseen is measured on uptime: setting the clock neither
      // drops a visit that may still be resumed nor keeps one past its window.
      const auto last = lastRanged.find(serial);
      // Age in seconds of uptime since the last ranging in this tracker. With no entry it is 0, so
      // such a visit is never dropped here.
      const double age = last != lastRanged.end() ? at.secondsSince(last->second) : 0.0;
      const bool open = visit->isCurrentlyVisiting();
      std::int64_t nextMisses = misses;
      // Both conditions must hold: a visit unseen for longer than kResumableWithinSeconds is kept
      // until it has also missed kMissesToDrop passes.
      if (age > kResumableWithinSeconds && misses >= kMissesToDrop) {
        if (open) toEnd.emplace_back(visit, std::nullopt);
        toRemove.push_back(serial);
        continue;  // its miss count goes with it
      } else if (!open) {
        continue;
      } else if (auto it = ranged.find(serial); it != ranged.end()) {
        // A reloaded visit ranged again is followed here from now on.
        if (auto line = visit->line(); line && !line->live) {
          line->live = true;
          visit->setLine(line);
        }
        // The beacon's ranging stamp is placed on the visit's line, so the new lastRangedAt
        // follows uptime rather than the wall clock.
        visit->setLastRangedAt(lastRangedOnLine(*visit, it->second->lastRangedAt(), wall, at));
        visit->setEndedInBackground(inBackground());
        nextMisses = 0;
        std::lock_guard lock(mutex_);
        setLastRangedUptimeLocked(serial, it->second->lastRangedAt() ? std::optional(at) : std::nullopt);
      } else {
        nextMisses = misses + 1;
        // An ended visit stays tracked and closed, so a later pass can reopen it or drop it.
        if (nextMisses >= kMissesToEnd) toEnd.emplace_back(visit, std::nullopt);
      }
      std::lock_guard lock(mutex_);
      consecutiveRangeMissesForSerialNumber_[serial] = nextMisses;
    }
  }
  // endVisits takes the update lock itself, and removal comes after ending so the ended visits are
  // posted before their entries go.
  endVisits(toEnd);
  std::lock_guard lock(mutex_);
  for (const auto& serial : toRemove) {
    beaconVisitForSerialNumber_.erase(serial);
    lastRangedUptimeForSerialNumber_.erase(serial);
    consecutiveRangeMissesForSerialNumber_.erase(serial);
  }
}

std::size_t KSVisitTracker::missCountEntries() const {
  std::lock_guard lock(mutex_);
  return consecutiveRangeMissesForSerialNumber_.size();
}

// Each visit gets no fixed end, so endOf places it on its own line.
void KSVisitTracker::endBeaconVisits(const std::vector<std::shared_ptr<KSBeaconVisit>>& visits) {
  std::vector<Ending> endings;
  for (const auto& v : visits) endings.emplace_back(v, std::nullopt);
  endVisits(endings);
}

// An explicit end wins. Otherwise, on a live line begun at 10:00:00 with uptime 500 s and now at
// uptime 530 s, the end is 10:00:30 whatever the wall clock says. A line that is not live ends at
// its own date, and with no line the end is the wall date.
Date KSVisitTracker::endOf(const KSBeaconVisit& visit, std::optional<Date> endedAt, Date wall,
                           platform::Uptime uptime) {
  Date end = wall;
  if (endedAt) {
    end = *endedAt;
  } else if (auto line = visit.line()) {
    // On the visit's own line: a step of the wall clock since it began moves nothing, and a
    // visit reloaded after a power cut does not count the time the unit was off.
    end = line->live ? line->date.addingTimeInterval(std::max(0.0, uptime.secondsSince(line->uptime))) : line->date;
  }
  // An end is never earlier than the begin.
  if (auto began = visit.beganAt(); began && end < *began) end = *began;
  return end;
}

// Places a ranging stamp on the visit's line, between a floor and this pass. For example, with the
// floor at 10:00:20 and this pass at 10:00:30, a stamp 3 s before the wall date gives 10:00:27. A
// stamp 15 s old, or one in the future, gives 10:00:30. A visit with no line keeps the stamp as it
// is.
std::optional<Date> KSVisitTracker::lastRangedOnLine(const KSBeaconVisit& visit, const std::optional<Date>& stamp,
                                                    Date wall, platform::Uptime uptime) {
  if (!stamp) return std::nullopt;
  if (!visit.line()) return stamp;
  const Date here = endOf(visit, std::nullopt, wall, uptime);  // this pass on the line
  // The earliest it can be: the visit's last ranging on the line, else its begin.
  std::optional<Date> floor = visit.beganAt();
  if (auto last = visit.lastRangedAt(); last && *last <= here && (!floor || *floor < *last)) floor = last;
  const double since = floor ? here.timeIntervalSince(*floor) : 0.0;
  const double ago = wall.timeIntervalSince(*stamp);
  Date ranged = ago >= 0 && ago <= since ? here.addingTimeInterval(-ago) : here;
  if (floor && ranged < *floor) ranged = *floor;
  return ranged;
}

// Closes the visits and sets their ends under the update lock, then posts each one, passes it to
// the hub and tells delegates, all outside the lock. A visit with no serial is still ended but is
// missing from the delegates' list.
void KSVisitTracker::endVisits(const std::vector<Ending>& visits) {
  if (visits.empty()) return;
  const auto at = now();
  const auto uptime = uptimeNow();
  std::vector<std::string> serials;
  {
    std::lock_guard update(updateMutex_);
    for (const auto& [visit, endedAt] : visits) {
      if (!visit) continue;
      visit->setCurrentlyVisiting(false);
      visit->setEndedAt(endOf(*visit, endedAt, at, uptime));
      if (auto serial = visit->serialNumber()) serials.push_back(*serial);
    }
  }
  for (const auto& [visit, endedAt] : visits) {
    if (!visit) continue;
    if (ports_.postBeaconVisit) ports_.postBeaconVisit(visit);
    if (ports_.processEndedBeaconVisit) ports_.processEndedBeaconVisit(visit);
  }
  // Delegates are told even when no ended visit had a serial, in which case they get an empty
  // list.
  multicast_.invoke(&KSVisitTrackerDelegate::visitTrackerDidEndVisitForBeaconsWithSerialNumbers, serials);
  saveContext();
}

// Picks visits never ranged or last ranged before the date, closed ones included. Their map
// entries stay in place.
void KSVisitTracker::endBeaconVisitsForBeaconsLastRangedBeforeDate(Date date) {
  std::vector<std::shared_ptr<KSBeaconVisit>> visits;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [serial, visit] : beaconVisitForSerialNumber_) {
      auto last = visit->lastRangedAt();
      if (!last || *last < date) visits.push_back(visit);
    }
  }
  endBeaconVisits(visits);
}

void KSVisitTracker::loadUnEndedAndResumableBeaconVisitsFromLocalStore() {
  auto s = store();
  if (!s) return;
  std::weak_ptr<KSVisitTracker> weak = weak_from_this();
  auto reloadQueue = reloadQueue_;
  // Asks only for visits within the resumable window before now.
  s->fetchUnEndedAndResumableBeaconVisits(now().addingTimeInterval(-kResumableWithinSeconds),
                                          [weak, reloadQueue](KSVisitStorePort::Visits visits) {
                                            // Off the store's queue before taking the update lock.
                                            reloadQueue->async([weak, visits = std::move(visits)] {
                                              if (auto self = weak.lock()) self->reloadVisits(visits);
                                            });
                                          });
}

void KSVisitTracker::reloadVisits(const KSVisitStorePort::Visits& visits) {
  std::vector<Ending> toEnd;
  const auto uptime = uptimeNow();
  // A reloaded visit's line starts at its last ranging (never before its begin), taken up now.
  const auto takeUp = [uptime](KSBeaconVisit& visit) {
    std::optional<Date> last = visit.lastRangedAt();
    if (auto began = visit.beganAt(); began && (!last || *last < *began)) last = began;
    if (last) visit.setLine(KSBeaconVisit::Line{*last, uptime, false});
  };
  {
    std::lock_guard update(updateMutex_);
    for (const auto& stored : visits) {
      if (!stored) continue;
      const auto serial = stored->serialNumber().value_or("");
      if (serial.empty()) continue;
      auto tracked = currentBeaconVisitForSerialNumber(serial);
      // A stored visit was last ranged as long ago as its date says, on uptime from here on.
      const auto storedLastRanged = uptimeOfStoredDate(stored->lastRangedAt());
      if (!tracked) {
        if (!stored->endedAt()) stored->setCurrentlyVisiting(true);
        takeUp(*stored);
        std::lock_guard lock(mutex_);
        beaconVisitForSerialNumber_[serial] = stored;
        setLastRangedUptimeLocked(serial, storedLastRanged);
        continue;
      }
      const auto trackedBegan = tracked->beganAt(), storedBegan = stored->beganAt();
      // The earlier of the two ends where the later one began, and keeps that time.
      if (trackedBegan >= storedBegan) {
        toEnd.emplace_back(stored, trackedBegan);
      } else {
        toEnd.emplace_back(tracked, storedBegan);
        // An open row taking the place must be open here too, or nothing would ever end it.
        if (!stored->endedAt()) stored->setCurrentlyVisiting(true);
        takeUp(*stored);
        std::lock_guard lock(mutex_);
        beaconVisitForSerialNumber_[serial] = stored;
        setLastRangedUptimeLocked(serial, storedLastRanged);
      }
    }
  }
  // The replaced visits are ended outside the update lock, each at the begin of the visit that
  // replaced it.
  endVisits(toEnd);
}

// Restarts the backlog from the first page. Bumping the epoch keeps a page already in flight from
// moving the new cursor.
void KSVisitTracker::postUnPostedVisitsFromLocalStore() {
  if (!store()) return;
  {
    std::lock_guard lock(backlogMutex_);
    visitBacklog_ = true;
    visitBacklogAfter_ = 0;
    ++visitBacklogEpoch_;
  }
  loadUnpostedVisitsPage();
}

// Counts entries, so a visit held twice counts twice.
std::size_t KSVisitTracker::postedVisitsHeld() const {
  if (!ports_.postRelease) return 0;
  std::lock_guard lock(ports_.postRelease->mutex);
  return ports_.postRelease->pending.size();
}

bool KSVisitTracker::visitBacklogPending() const {
  std::lock_guard lock(backlogMutex_);
  return visitBacklog_;
}

// Fetches one page of stored unposted visits and hands them to the poster. It loads nothing while
// another page is loading, once the backlog is done, or while the poster holds kBacklogPageSize
// visits or more.
void KSVisitTracker::loadUnpostedVisitsPage() {
  auto s = store();
  if (!s || !ports_.postBeaconVisit) return;
  std::int64_t after = 0;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(backlogMutex_);
    // One page at a time, once the poster holds fewer than a page.
    if (!visitBacklog_ || visitBacklogLoading_ || postedVisitsHeld() >= kBacklogPageSize) return;
    visitBacklogLoading_ = true;
    after = visitBacklogAfter_;
    epoch = visitBacklogEpoch_;
  }
  // Every ended visit not posted since it ended, however old: the purge keeps a visit until
  // it is posted, so one left out here would stay in the store for good.
  const auto since = Date::fromUnixSeconds(0);
  std::weak_ptr<KSVisitTracker> weak = weak_from_this();
  // The callback holds only a weak pointer to the tracker, and it does nothing once the tracker is
  // gone.
  s->fetchUnPostedBeaconVisitsPage(since, after, kBacklogPageSize, [weak, epoch](KSVisitStorePort::VisitsPage page) {
    auto self = weak.lock();
    if (!self) return;
    // A visit the poster still holds (its post not yet taken) is not handed over twice.
    std::multiset<std::string> held;
    if (self->ports_.postRelease) {
      std::lock_guard lock(self->ports_.postRelease->mutex);
      held = self->ports_.postRelease->pending;
    }
    bool handed = false;
    for (const auto& visit : page.visits) {
      // Skips visits with no serial or an empty one, as beginVisit does.
      if (!visit || !visit->serialNumber() || visit->serialNumber()->empty()) continue;
      if (auto id = visit->beaconVisitID(); id && held.contains(*id)) continue;
      self->ports_.postBeaconVisit(visit);
      handed = true;
    }
    {
      std::lock_guard lock(self->backlogMutex_);
      self->visitBacklogLoading_ = false;
      // A stale epoch still clears the loading flag but leaves the new cursor and backlog flag
      // alone.
      if (self->visitBacklogEpoch_ == epoch) {
        self->visitBacklogAfter_ = page.next;
        if (!page.full) self->visitBacklog_ = false;
      }
    }
    // A page that handed nothing over frees no room: the next one is asked for at once.
    if (page.full && (!handed || !self->ports_.postRelease)) self->loadUnpostedVisitsPage();
  });
}

// Deletes visit and region-visit rows begun more than the retention days ago, at most
// KSEventHistoryRecordLimit of each per call.
void KSVisitTracker::purgeStoredVisits() {
  auto s = store();
  if (!s) return;
  const auto before = mt::dateDaysBefore(now(), KSEventHistoryRetainedForDays);
  s->deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(before, KSEventHistoryRecordLimit);
  s->deleteManagedBeaconRegionVisitsFromObjectGraphThatBeganBeforeDate(before, KSEventHistoryRecordLimit);
}

// Purges on every start. The retention timer is made only once, and the reload and backlog run
// only on the first start. The save follows every start.
void KSVisitTracker::sdkDidStartRunning() {
  purgeStoredVisits();
  bool first = false;
  {
    std::lock_guard lock(startMutex_);
    first = !started_;
    started_ = true;
    // The timer repeats every kRetentionInterval on the main queue and holds the tracker weakly.
    if (!retentionTimer_) {
      // Every interval of uptime, for a process that runs for weeks without another start.
      retentionTimer_ = KSGCDTimer::initWithDispatchQueue(scheduler_->mainQueue(), KSGCDTimerDefaultLeeway,
                                                          std::string(kDelegateQueueLabel) + ".retention", scheduler_);
      std::weak_ptr<KSVisitTracker> weak = weak_from_this();
      retentionTimer_->scheduleBlock(
          [weak] {
            if (auto self = weak.lock()) self->purgeStoredVisits();
          },
          kRetentionInterval, true);
    }
  }
  // Once per run: a second reload would take the tracked visits' own rows for duplicates and
  // end them, and a second post would send the same visits again.
  if (first) {
    loadUnEndedAndResumableBeaconVisitsFromLocalStore();
    postUnPostedVisitsFromLocalStore();
  }
  saveContext();
}

// Skips the whole pass while tracking is off, so miss counts do not grow then. Otherwise it
// updates visits first and then ends those not ranged in this same pass.
void KSVisitTracker::beaconManagerInternalDidRangeKestrineBeaconsForAnalytics(Hub, Beacons beacons) {
  if (!isBeaconVisitTrackingEnabled()) return;
  endBeaconVisitsNotInRangedBeaconForSerialNumber(updateBeaconVisitsWithRangedBeacons(beacons));
}

// Opens a region visit only if none is open for that identifier and the store has a row for it.
// The row gets a new ID and the begin date, and the uptime of the begin is kept for the exit.
void KSVisitTracker::locationManagerClientDidEnterBeaconRegion(KSLocationManagerClient*,
                                                               const std::shared_ptr<KSBeaconRegion>& region) {
  if (!region || !region->identifier()) return;
  const auto id = *region->identifier();
  std::lock_guard update(updateMutex_);
  if (openBeaconRegionVisitForIdentifier(id)) return;
  auto s = store();
  auto visit = s ? s->managedBeaconRegionVisitForIdentifier(id) : nullptr;
  if (!visit) return;
  visit->setBeganAt(now());
  visit->setBeaconRegionVisitID(platform::Uuid::random().string());
  std::lock_guard lock(mutex_);
  beaconRegionVisitForRegionId_[id] = visit;
  beaconRegionVisitBeganUptime_[id] = uptimeNow();
}

// Does nothing for a region with no open visit. The end is its begin plus the uptime elapsed,
// never negative, and falls back to now when either the begin date or the begin uptime is missing.
void KSVisitTracker::locationManagerClientDidExitBeaconRegion(KSLocationManagerClient*,
                                                              const std::shared_ptr<KSBeaconRegion>& region) {
  if (!region || !region->identifier()) return;
  const auto id = *region->identifier();
  std::lock_guard update(updateMutex_);
  std::shared_ptr<KSBeaconRegionVisit> visit;
  std::optional<platform::Uptime> began;
  {
    std::lock_guard lock(mutex_);
    auto it = beaconRegionVisitForRegionId_.find(id);
    if (it == beaconRegionVisitForRegionId_.end()) return;
    visit = std::move(it->second);
    beaconRegionVisitForRegionId_.erase(it);
    if (auto u = beaconRegionVisitBeganUptime_.find(id); u != beaconRegionVisitBeganUptime_.end()) {
      began = u->second;
      beaconRegionVisitBeganUptime_.erase(u);
    }
  }
  // Its begin plus the uptime it lasted: a step of the wall clock meanwhile moves nothing.
  const auto beganAt = visit->beganAt();
  visit->setEndedAt(beganAt && began ? beganAt->addingTimeInterval(std::max(0.0, uptimeNow().secondsSince(*began)))
                                     : now());
}

}  // namespace velmora::kestrine
