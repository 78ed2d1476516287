/*
 * Turns scan sightings and location-services rangings into distance and proximity on cached
 * beacons, in periodic passes. Sightings, rangings, start, stop and passes are posted to the
 * ranger's serial queue. Scan start and stop notifications arrive on other threads. Both sides
 * meet in the scan and region monitor maps under mutex_. Each sighting updates a KSBeaconScanData
 * running mean in the monitor of its scan. Each pass prunes stale monitors and looks up cached
 * beacons, reusing lookups while the cache generation holds. It stamps location-services values
 * first, then scan means newest scan first, and hands the sorted list to the delegate outside the
 * lock.
 */
#include "beacons/ranging/KSBeaconRanger.h"

#include <algorithm>
#include <cmath>

#include "beacons/bluetooth/KSCentralManagerClientPorts.h"
#include "beacons/foundation/KSEnumUtilities.h"
#include "beacons/foundation/KSGCDTimer.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconArray.h"
#include "beacons/model/KSBeaconLoudness.h"
#include "beacons/model/KSBeaconUtilities.h"
#include "beacons/ranging/KSBeaconPointerSet.h"
#include "beacons/ranging/KSDistanceFromSignal.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {

namespace {

constexpr std::string_view kSerialQueueSingletonName = "KSBeaconRangerSerialQueue";

// std::roundf rounds halves away from zero, so -66.5 becomes -67 and 66.5 becomes 67.
std::int64_t roundAwayFromZero(float v) { return static_cast<std::int64_t>(std::roundf(v)); }

// A missing, non-string or empty scan ID yields nothing, and the notification handlers then ignore
// the notification.
std::optional<std::string> scanIDOf(const platform::Notification& n) {
  auto it = n.userInfo.find(KSScanManagerNotificationScanIDItem);
  const auto* id = it == n.userInfo.end() ? nullptr : it->second.string();
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

std::optional<platform::Date> occurredAtOf(const platform::Notification& n) {
  auto it = n.userInfo.find(KSScanManagerNotificationOccurredAtItem);
  return it == n.userInfo.end() ? std::nullopt : it->second.toDate();
}

}  // namespace

// --- RSSI smoothing

void KSBeaconScanData::discoveredBeacon(const std::string& identifier, std::int64_t rssi) {
  cacheIdentifier = identifier;
  lastDiscoveredRSSI = rssi;
  // Rejecting 0 and anything above -1 keeps every accepted sample negative. A mean of 0 can then
  // only mean that no sample has been accepted yet.
  if (rssi < -100 || rssi > -1) return;
  numberOfRSSIs += 1;
  rssiRunningTotal += rssi;
  const std::int64_t m = rssiRunningMean;
  // Blends and roundings of values within -100..-1 stay within that range, so m is 0 only before
  // the first accepted sample of this scan.
  if (m != 0) {
    // Rising: m = -70 and rssi = -60 give -70 + 10 × 0.3 = -67. Falling: m = -60 and rssi = -70
    // give -60 − 10 × 0.2 = -62.
    const float k = m < rssi ? 0.3f : 0.2f;
    rssiRunningMean = roundAwayFromZero(static_cast<float>(m) + static_cast<float>(rssi - m) * k);
  } else if (previousScanRssiRunningMean >= 0) {
    rssiRunningMean = rssi;
  } else {
    // One part sample to two parts history: rssi = -72 and previous = -60 give (-72 − 120) / 3 =
    // -64.
    rssiRunningMean = roundAwayFromZero(static_cast<float>(rssi + 2 * previousScanRssiRunningMean) / 3.0f);
  }
}

// --- making

std::shared_ptr<platform::dispatch::Queue> KSBeaconRanger::serialQueue(KSInstanceProvider& provider) {
  // The factory runs only when the provider holds no queue under this name. A platform without its
  // own scheduler falls back to the shared one.
  return provider.singleton<platform::dispatch::Queue>(kSerialQueueSingletonName, [](KSInstanceProvider& p) {
    auto scheduler = p.platform().scheduler ? p.platform().scheduler : platform::dispatch::Scheduler::shared();
    return scheduler->makeSerialQueue(std::string(kSerialQueueLabel));
  });
}

std::shared_ptr<KSBeaconRanger> KSBeaconRanger::create(std::shared_ptr<platform::dispatch::Scheduler> scheduler,
                                                       std::shared_ptr<platform::dispatch::Queue> queue,
                                                       std::shared_ptr<platform::NotificationCenter> center,
                                                       std::weak_ptr<KSBeaconRangerCache> cache) {
  // Token is private, so only create can construct. subscribe must run after make_shared, because
  // weak_from_this is empty inside the constructor and the observers would never reach the ranger.
  auto ranger = std::make_shared<KSBeaconRanger>(Token{}, std::move(scheduler), std::move(queue), std::move(center),
                                                 std::move(cache));
  ranger->subscribe();
  return ranger;
}

// scheduler_ is declared before queue_, so it is already set, falling back to the shared
// scheduler, when a null queue is replaced by a new serial queue made from it.
KSBeaconRanger::KSBeaconRanger(Token, std::shared_ptr<platform::dispatch::Scheduler> scheduler,
                               std::shared_ptr<platform::dispatch::Queue> queue,
                               std::shared_ptr<platform::NotificationCenter> center,
                               std::weak_ptr<KSBeaconRangerCache> cache)
    : scheduler_(scheduler ? std::move(scheduler) : platform::dispatch::Scheduler::shared()),
      queue_(queue ? std::move(queue) : scheduler_->makeSerialQueue(std::string(kSerialQueueLabel))),
      center_(std::move(center)),
      cache_(std::move(cache)) {}

// The timer is moved out under the lock and invalidated after releasing it, the same steps
// cancelTimer takes.
KSBeaconRanger::~KSBeaconRanger() {
  if (center_) {
    for (const auto& token : observers_) center_->removeObserver(token);
  }
  std::shared_ptr<KSGCDTimer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(timer_);
  }
  if (timer) timer->invalidate();
}

// The observers capture only a weak pointer, so the centre does not keep the ranger alive. A
// notification arriving after destruction does nothing.
void KSBeaconRanger::subscribe() {
  if (!center_) return;
  std::weak_ptr<KSBeaconRanger> weak = weak_from_this();
  observers_.push_back(center_->addObserver(std::string(KSScanManagerNotificationDidStartScan), nullptr, nullptr,
                                            [weak](const platform::Notification& n) {
                                              if (auto self = weak.lock()) self->didStartScan(n);
                                            }));
  observers_.push_back(center_->addObserver(std::string(KSScanManagerNotificationDidStopScan), nullptr, nullptr,
                                            [weak](const platform::Notification& n) {
                                              if (auto self = weak.lock()) self->didStopScan(n);
                                            }));
}

// Both clocks come from the scheduler. Ages and ordering use uptime, while the Date is only
// recorded on monitors and beacons.
platform::Date KSBeaconRanger::now() const { return scheduler_->clock()->now(); }
platform::Uptime KSBeaconRanger::uptimeNow() const { return scheduler_->clock()->uptimeNow(); }

void KSBeaconRanger::setDelegate(std::weak_ptr<KSBeaconRangerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

bool KSBeaconRanger::isBeaconRangingEnabled() const { return enabled_.load(); }

// --- start and stop

void KSBeaconRanger::startRangingBeacons() {
  // exchange returns the earlier value, so a start while already enabled neither restarts nor
  // doubles the timer.
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->enabled_.exchange(true)) return;
    self->startTimer();
  });
}

void KSBeaconRanger::stopRangingBeacons() {
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      // The maps are cleared under the lock because didStartScan and didStopScan touch them from
      // other threads.
      std::lock_guard lock(self->mutex_);
      self->enabled_.store(false);
      self->scanMonitors_.clear();
      self->lastScanIDText_.reset();
      self->lastScanMonitor_.reset();
      self->regionMonitors_.clear();
    }
    // This runs after the block's lock is released, because cancelTimer takes the non-recursive
    // mutex_ itself.
    self->cancelTimer();
  });
}

void KSBeaconRanger::startTimer() {
  // This is called before taking the lock for the same reason, since cancelTimer locks mutex_.
  cancelTimer();
  std::lock_guard lock(mutex_);
  // When ranging has been stopped, no new timer is made, and the chain of passes ends here.
  if (!enabled_) return;
  timer_ = KSGCDTimer::initWithDispatchQueue(queue_, 0, std::string("KSBeaconRanger"), scheduler_);
  timer_->scheduleBlock(
      [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->rangeBeacons();
        // Each firing runs a pass and then replaces the timer with a fresh one, so the next pass
        // is scheduled only after this one has finished.
        self->startTimer();
      },
      kRangingIntervalInSeconds);
}

void KSBeaconRanger::cancelTimer() {
  std::shared_ptr<KSGCDTimer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(timer_);
  }
  if (timer) timer->invalidate();
}

// --- recording

void KSBeaconRanger::discoveredBeacon(std::string cacheIdentifier, std::string scanID, std::int64_t rssi) {
  // Testing on the caller's thread saves the string copies and the queue hop for sightings that
  // would be dropped.
  if (!isBeaconRangingEnabled()) return;
  discoveredBeacon(std::move(cacheIdentifier), std::make_shared<const std::string>(std::move(scanID)), rssi);
}

void KSBeaconRanger::discoveredBeacon(std::string cacheIdentifier, std::shared_ptr<const std::string> scanID,
                                      std::int64_t rssi) {
  if (!isBeaconRangingEnabled()) return;
  discoveredBeacon(std::make_shared<const std::string>(std::move(cacheIdentifier)), std::move(scanID), rssi);
}
void KSBeaconRanger::discoveredBeacon(std::shared_ptr<const std::string> cacheIdentifier,
                                      std::shared_ptr<const std::string> scanID, std::int64_t rssi) {
  if (!isBeaconRangingEnabled()) return;
  // Null pointers are replaced so that recordSighting can always dereference both.
  if (!cacheIdentifier) cacheIdentifier = std::make_shared<const std::string>();  // as an empty identifier was
  if (!scanID) scanID = std::make_shared<const std::string>();  // as an empty scan ID was
  queue_->async([weak = weak_from_this(), cacheIdentifier = std::move(cacheIdentifier), scanID = std::move(scanID), rssi] {
    if (auto self = weak.lock()) self->recordSighting(*cacheIdentifier, scanID, rssi);
  });
}

void KSBeaconRanger::recordSighting(const std::string& cacheIdentifier,
                                    const std::shared_ptr<const std::string>& scanID, std::int64_t rssi) {
  std::lock_guard lock(mutex_);
  // The fast path compares pointer identity, not text. Equal text in a different allocation takes
  // the map lookup, which still finds the same monitor.
  if (scanID != lastScanIDText_ || !lastScanMonitor_) {
    // operator[] creates a monitor for a scan whose start notification has not arrived. Such a
    // monitor has no seed map, so its beacons start without a previous mean.
    auto& monitor = scanMonitors_[*scanID];
    if (!monitor) {  // the clocks are read once per scan, not per sighting
      monitor = std::make_shared<KSScanActivityMonitor>();
      monitor->scanID = *scanID;
      monitor->startedAt = now();
      monitor->startedUptime = uptimeNow();
    }
    lastScanIDText_ = scanID;
    lastScanMonitor_ = monitor;
  }
  KSScanActivityMonitor* monitor = lastScanMonitor_.get();
  auto it = monitor->beaconScanDataForBeaconKey.find(cacheIdentifier);
  if (it == monitor->beaconScanDataForBeaconKey.end()) {
    KSBeaconScanData data;
    // The earlier scan's mean is copied only when the beacon is first sighted in this scan, which
    // is the case where KSBeaconScanData's blend uses it.
    if (const auto& previous = monitor->previousBeaconScanDataForBeaconKey) {
      if (auto p = previous->find(cacheIdentifier); p != previous->end()) {
        data.previousScanRssiRunningMean = p->second.rssiRunningMean;
      }
    }
    it = monitor->beaconScanDataForBeaconKey.emplace(cacheIdentifier, std::move(data)).first;
  }
  it->second.discoveredBeacon(cacheIdentifier, rssi);
}

void KSBeaconRanger::locationManagerRangedCLBeacons(std::vector<platform::location::Beacon> beacons,
                                                    const std::string& regionIdentifier) {
  locationManagerRangedCLBeacons(std::move(beacons), regionIdentifier, {});
}

void KSBeaconRanger::locationManagerRangedCLBeacons(std::vector<platform::location::Beacon> beacons,
                                                    const std::string& regionIdentifier,
                                                    std::vector<KSBeaconRangerLookup> lookups) {
  if (!isBeaconRangingEnabled()) return;
  // Lookups are matched to beacons by index, so a list of a different length is dropped, and the
  // pass refills every entry.
  if (lookups.size() != beacons.size()) lookups.clear();
  queue_->async([weak = weak_from_this(), beacons = std::move(beacons), regionIdentifier,
                 lookups = std::move(lookups)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // The clocks are read before the lock is taken, keeping the locked section short.
    const auto at = self->now();
    const auto uptime = self->uptimeNow();
    std::lock_guard lock(self->mutex_);
    auto it = std::find_if(self->regionMonitors_.begin(), self->regionMonitors_.end(),
                           [&](const auto& m) { return m->identifier == regionIdentifier; });
    std::shared_ptr<KSBeaconRegionActivityMonitor> monitor;
    if (it != self->regionMonitors_.end()) {
      monitor = *it;
    } else {
      monitor = std::make_shared<KSBeaconRegionActivityMonitor>();
      monitor->identifier = regionIdentifier;
      self->regionMonitors_.push_back(monitor);
    }
    // Each ranging replaces the region's earlier report and lookups as a whole. The region keeps
    // its place in regionMonitors_.
    monitor->clBeacons = std::move(beacons);
    monitor->lookups = std::move(lookups);
    monitor->lastRangedAt = at;
    monitor->lastRangedUptime = uptime;
  });
}

// --- scan notifications

void KSBeaconRanger::didStartScan(const platform::Notification& n) {
  auto scanID = scanIDOf(n);
  if (!scanID) return;
  const auto at = now();
  const auto uptime = uptimeNow();
  std::lock_guard lock(mutex_);
  // With ranging off no pass prunes, so a start does it instead.
  if (!enabled_) pruneLocked(uptime);
  // A repeated start keeps the existing monitor and its data.
  if (scanMonitors_.count(*scanID)) return;
  auto monitor = std::make_shared<KSScanActivityMonitor>();
  monitor->scanID = *scanID;
  monitor->startedUptime = uptime;
  // Seeded from the oldest scan still held.
  const KSScanActivityMonitor* oldest = nullptr;
  for (const auto& [id, m] : scanMonitors_) {
    if (!oldest || m->startedUptime < oldest->startedUptime) oldest = m.get();
  }
  if (oldest) {
    // The map is copied into a const snapshot, so sightings still filed under the older scan do
    // not change this scan's seeds.
    monitor->previousBeaconScanDataForBeaconKey =
        std::make_shared<const std::map<std::string, KSBeaconScanData, std::less<>>>(oldest->beaconScanDataForBeaconKey);
  }
  // The notification's own time is preferred, and the time of handling is used only when it
  // carries none.
  monitor->startedAt = occurredAtOf(n).value_or(at);
  scanMonitors_.emplace(*scanID, std::move(monitor));
}

void KSBeaconRanger::didStopScan(const platform::Notification& n) {
  auto scanID = scanIDOf(n);
  if (!scanID) return;
  const auto at = now();
  std::lock_guard lock(mutex_);
  // A stop only stamps stoppedAt. The monitor stays, and is still ranged, until its age since the
  // start passes the lifetime.
  if (auto it = scanMonitors_.find(*scanID); it != scanMonitors_.end()) {
    it->second->stoppedAt = occurredAtOf(n).value_or(at);
  }
}

void KSBeaconRanger::pruneLocked(platform::Uptime at) {
  const auto scanLimit = at.adding(-kScanMonitorLifetimeInSeconds);
  // Age counts from the start: at uptime 100, a scan started at 84.9 is dropped and one started at
  // 85 is kept.
  std::erase_if(scanMonitors_, [&](const auto& entry) { return entry.second->startedUptime < scanLimit; });
  // The cached pair is reset unconditionally because the erase may have dropped the monitor it
  // points to.
  lastScanIDText_.reset();
  lastScanMonitor_.reset();
  const auto regionLimit = at.adding(-kRegionMonitorLifetimeInSeconds);
  std::erase_if(regionMonitors_, [&](const auto& m) { return m->lastRangedUptime < regionLimit; });
}

// --- the pass

std::int64_t KSBeaconRanger::measuredPowerAt1MeterForBeacon(const KSBeacon& beacon) {
  if (auto own = beacon.measuredPowerAt1Meter().toInt64()) return *own;
  if (auto loudness = beacon.beaconLoudness()) return loudness->measuredPowerAt1Meter();
  if (auto advertised = beacon.objectFromLatestAdDataWithKey(KSAdDataMeasuredPowerAt1MeterKey).toInt64()) {
    return *advertised;
  }
  return 0;
}

float KSBeaconRanger::calculateDistanceWithRSSI(std::int64_t rssi, std::int64_t measuredPowerAt1Meter) {
  return distanceFromSignal(rssi, measuredPowerAt1Meter);
}

// Examples: 0.4 gives 1, 2.9 gives 2, 3.0 gives 3, and 1000 gives 0.
std::uint64_t KSBeaconRanger::calculateProximityWithDistance(float d) {
  if (d > 0 && d < 0.5f) return 1;
  if (d >= 0.5f && d < 3.0f) return 2;
  if (d >= 3.0f && d < 1000.0f) return 3;
  return 0;  // not positive, too far, or not a number
}

void KSBeaconRanger::rangeBeacons() {
  // With the cache gone, nothing is stamped, but the delegate is still called, with an empty list.
  auto cache = cache_.lock();
  std::vector<std::shared_ptr<KSBeacon>> ranged;
  std::shared_ptr<KSBeaconRangerDelegate> delegate;
  const auto at = now();
  const auto uptime = uptimeNow();
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_.lock();
    pruneLocked(uptime);
    std::size_t bound = 0;
    // Only a sizing hint: a region total plus the largest scan. The set and the vector grow past
    // it if needed.
    for (const auto& region : regionMonitors_) bound += region->clBeacons.size();
    for (const auto& [id, m] : scanMonitors_) bound = std::max(bound, m->beaconScanDataForBeaconKey.size());
    // The set records which beacons were stamped this pass. Regions are walked first, so
    // location-services values win over scan means for the same beacon.
    KSBeaconPointerSet seen(bound);
    ranged.reserve(bound * 2);
    // The pass's values and time, written under the beacon's lock once.
    auto stamp = [&](const std::shared_ptr<KSBeacon>& beacon, platform::Value rssi, double accuracy,
                     std::uint64_t proximity) {
      beacon->setRanged(std::move(rssi), accuracy, proximity, at);
      if (seen.insert(beacon.get())) ranged.push_back(beacon);
    };

    if (cache) {
      // A lookup kept from an earlier pass stands while the cache has not changed since.
      const auto generation = cache->cacheGeneration();
      // A lookup counts as kept only while the current generation matches. Its beacon may have
      // been released since, and is then treated as not found for this pass.
      const auto kept = [&](KSBeaconRangerLookup& lookup, std::shared_ptr<KSBeacon>& beacon) {
        if (!generation || lookup.generation != *generation) return false;
        beacon = lookup.beacon.lock();
        return true;
      };
      const auto keep = [&](KSBeaconRangerLookup& lookup, const std::shared_ptr<KSBeacon>& beacon) {
        if (!generation) return;
        lookup.beacon = beacon;
        lookup.generation = *generation;
      };
      for (const auto& region : regionMonitors_) {
        // New entries start at generation 0, so they are looked up below. A shrunk report drops
        // its trailing lookups.
        region->lookups.resize(region->clBeacons.size());
        for (std::size_t i = 0; i < region->clBeacons.size(); ++i) {
          const auto& cl = region->clBeacons[i];
          std::shared_ptr<KSBeacon> beacon;
          if (!kept(region->lookups[i], beacon)) {
            auto key =
                KSBeaconUtilities::iBeaconKeyForProximityUUIDString(cl.proximityUUID.string(), cl.major, cl.minor);
            if (key) beacon = cache->cachedBeaconWithIBeaconKey(*key);
            keep(region->lookups[i], beacon);
          }
          // A beacon reported in several regions takes the values of the first region that lists
          // it.
          if (!beacon || seen.contains(beacon.get())) continue;
          stamp(beacon, platform::Value(cl.rssi), cl.accuracy,
                KSEnumUtilities::proximityForProximity(static_cast<std::int64_t>(cl.proximity)));
        }
      }

      std::vector<const KSScanActivityMonitor*> scans;
      scans.reserve(scanMonitors_.size());
      for (const auto& [id, m] : scanMonitors_) scans.push_back(m.get());
      // stable_sort keeps the map's scan-ID order among scans started at the same uptime.
      std::stable_sort(scans.begin(), scans.end(), [](const auto* a, const auto* b) {
        return b->startedUptime < a->startedUptime;  // newest first
      });
      for (std::size_t position = 0; position < scans.size(); ++position) {
        for (const auto& [identifier, data] : scans[position]->beaconScanDataForBeaconKey) {
          std::shared_ptr<KSBeacon> beacon;
          if (!kept(data.lookup, beacon)) {
            beacon = cache->cachedBeaconWithCacheIdentifier(identifier);
            keep(data.lookup, beacon);
          }
          if (!beacon) continue;
          const bool already = seen.contains(beacon.get());
          bool update = false;
          // A beacon already stamped, from a region or from an earlier identifier of the same
          // pass, is skipped unless the first rule lets it through.
          if (already) {
            // Only a location-services RSSI of 0 is filled from the newest scan.
            if (position != 0 || beacon->rssi().toInt64().value_or(0) != 0) continue;
            update = true;
          } else {
            // Beacons first found in the newest or second-newest scan get computed values. A
            // beacon found only in the third-newest scan gets rssi 0, accuracy -1 and proximity 0.
            update = position < 2;
          }
          // A mean of 0 means the beacon had no accepted sample in that scan.
          if (update && data.rssiRunningMean != 0) {
            const auto distance =
                calculateDistanceWithRSSI(data.rssiRunningMean, measuredPowerAt1MeterForBeacon(*beacon));
            stamp(beacon, platform::Value(data.rssiRunningMean), distance, calculateProximityWithDistance(distance));
          } else {
            // Heard only in older scans, or without an accepted sample.
            stamp(beacon, platform::Value(0), -1.0, 0);
          }
        }
      }
    }
  }
  // Sorting and the delegate call happen after the lock is released, so the delegate may call back
  // into the ranger.
  ranged = beacon_array::sortedBeaconArrayUsingAccuracyAscending(ranged, true);
  if (delegate) delegate->beaconRangerDidRangeBeacons(*this, ranged);
}

std::vector<KSScanActivityMonitor> KSBeaconRanger::scanActivityMonitors() const {
  std::lock_guard lock(mutex_);
  std::vector<KSScanActivityMonitor> out;
  // Each copy shares its seed map with the live monitor, through the shared_ptr to a const map.
  for (const auto& [id, m] : scanMonitors_) out.push_back(*m);
  return out;
}

std::vector<KSBeaconRegionActivityMonitor> KSBeaconRanger::beaconRegionActivityMonitors() const {
  std::lock_guard lock(mutex_);
  std::vector<KSBeaconRegionActivityMonitor> out;
  for (const auto& m : regionMonitors_) out.push_back(*m);
  return out;
}

}  // namespace velmora::kestrine
