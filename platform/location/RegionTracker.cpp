/*
 * Simulates device location services. A RegionTracker holds the device-wide status, switches and
 * capabilities, a table of recently heard beacons, and weak references to each
 * TrackedLocationManager it makes. Host code drives it through the set, hear and fail calls. Each
 * call takes the tracker's mutex and hands the event to the live managers, which turn it into
 * delegate calls posted on their own queues. Timed work runs on the tracker's Timeline, and its
 * callbacks hold managers only weakly: region exits after a silence of the inside window, and
 * ranging ticks once a second. Location delivery, region-state changes and ranging reports all
 * need services to be enabled and authorized.
 */
#include "platform/location/RegionTracker.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::platform::location {

namespace {


// Haversine great-circle distance. Clamping to 1 keeps asin in its domain when rounding pushes
// sqrt(h) just above 1. Example: two fixes 0.001 degrees of latitude apart give 6371000 × 0.001 ×
// π/180 ≈ 111 m.
double metresBetween(const Location& a, const Location& b) {
  constexpr double kEarthRadius = 6371000.0;
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  const double dLat = (b.latitude - a.latitude) * kRad;
  const double dLon = (b.longitude - a.longitude) * kRad;
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

// The inside window in microseconds, as Timeline::toMicros gives it, for the work of every frame.
constexpr std::int64_t kInsideWindowMicros = static_cast<std::int64_t>(RegionTracker::kInsideWindowSeconds * 1e6);
static_assert(kInsideWindowMicros == 10'000'000);

// Maps metres to a zone. For example, 0.3 gives Immediate, 1.0 gives Near, 3.0 gives Far, and -1
// (no distance) gives Unknown.
Proximity proximityFor(double accuracy) {
  if (accuracy < 0) return Proximity::Unknown;
  if (accuracy < 0.5) return Proximity::Immediate;
  if (accuracy < 3) return Proximity::Near;
  return Proximity::Far;
}

}  // namespace

// One client's monitoring, ranging and location updates. Its state is guarded by the
// tracker's lock.
class TrackedLocationManager final : public LocationManager,
                                     public std::enable_shared_from_this<TrackedLocationManager> {
 public:
  // owner_ keeps the LocationServices that made this manager alive for as long as the manager
  // lives.
  TrackedLocationManager(std::shared_ptr<RegionTracker> tracker, std::weak_ptr<LocationManagerDelegate> delegate,
                         std::shared_ptr<dispatch::Queue> queue, std::shared_ptr<LocationServices> owner)
      : tracker_(std::move(tracker)),
        owner_(std::move(owner)),
        delegate_(std::move(delegate)),
        queue_(std::move(queue)) {}

  // Timer callbacks hold only a weak pointer, so they would do nothing once this manager is gone.
  // Cancelling them also frees their slots. A manager that wanted frames takes its demand with it,
  // so the observer is told.
  ~TrackedLocationManager() override {
    std::lock_guard lock(tracker_->mutex_);
    for (auto& [id, m] : monitored_) tracker_->timeline_->cancel(m.exitTimer);
    for (auto& [id, r] : ranged_) tracker_->timeline_->cancel(r.tick);
    if (wantsFramesLocked()) tracker_->demandChangedLocked();
  }

  // Both kinds of request act the same, because request() grants whatever answer the tracker was
  // configured with.
  void requestAlwaysAuthorization() override { request(); }
  void requestWhenInUseAuthorization() override { request(); }

  void setDistanceFilter(double meters) override {
    std::lock_guard lock(tracker_->mutex_);
    distanceFilter_ = meters;
  }
  void startUpdatingLocation() override {
    std::lock_guard lock(tracker_->mutex_);
    updating_ = true;
  }
  void stopUpdatingLocation() override {
    std::lock_guard lock(tracker_->mutex_);
    updating_ = false;
  }
  void startMonitoringSignificantLocationChanges() override {
    std::lock_guard lock(tracker_->mutex_);
    significant_ = true;
  }
  void stopMonitoringSignificantLocationChanges() override {
    std::lock_guard lock(tracker_->mutex_);
    significant_ = false;
  }
  std::optional<Location> location() const override {
    std::lock_guard lock(tracker_->mutex_);
    return last_;
  }

  std::vector<BeaconRegion> monitoredRegions() const override {
    std::lock_guard lock(tracker_->mutex_);
    std::vector<BeaconRegion> out;
    for (const auto& [id, m] : monitored_) out.push_back(m.region);
    return out;
  }
  std::vector<BeaconRegion> rangedRegions() const override {
    std::lock_guard lock(tracker_->mutex_);
    std::vector<BeaconRegion> out;
    for (const auto& [id, r] : ranged_) out.push_back(r.region);
    return out;
  }

  // Looks up the map under the lock, so one region is copied instead of the whole list.
  std::optional<BeaconRegion> monitoredRegion(const std::string& identifier) const override {
    std::lock_guard lock(tracker_->mutex_);
    auto it = monitored_.find(identifier);
    if (it == monitored_.end()) return std::nullopt;
    return it->second.region;
  }
  std::optional<BeaconRegion> rangedRegion(const std::string& identifier) const override {
    std::lock_guard lock(tracker_->mutex_);
    auto it = ranged_.find(identifier);
    if (it == ranged_.end()) return std::nullopt;
    return it->second.region;
  }
  std::size_t monitoredRegionCount() const override {
    std::lock_guard lock(tracker_->mutex_);
    return monitored_.size();
  }
  bool monitors(const BeaconRegion& region) const override {
    std::lock_guard lock(tracker_->mutex_);
    auto it = monitored_.find(region.identifier());
    return it != monitored_.end() && it->second.region == region;
  }

  // The order of steps matters. A missing capability fails first. Then a failure injected with
  // failMonitoring is used up, so the next attempt for that identifier succeeds. Only after that
  // is a region with the same identifier replaced. If services are not active, the new region
  // stays Unknown until frames or an exit change it.
  void startMonitoring(const BeaconRegion& region) override {
    std::lock_guard lock(tracker_->mutex_);
    if (!tracker_->capabilities_.monitoring) {
      const Error error(std::string(RegionTracker::kErrorDomain), RegionTracker::kErrorMonitoringUnavailable, "Region monitoring is not available.");
      post([region, error](auto& d) { d.monitoringDidFail(region, error); });
      return;
    }
    // Injected failures are keyed by identifier and shared by all managers, so whichever manager
    // starts that identifier first takes the failure.
    if (auto f = tracker_->monitoringFailures_.find(region.identifier()); f != tracker_->monitoringFailures_.end()) {
      const Error error = f->second;
      tracker_->monitoringFailures_.erase(f);
      post([region, error](auto& d) { d.monitoringDidFail(region, error); });
      return;
    }
    // If this manager already wanted frames, the replacement leaves its demand unchanged and no
    // notice is sent. If it wanted none, the map is empty, so stopMonitoringLocked finds nothing,
    // and the notice comes after the emplace.
    const bool wanted = wantsFramesLocked();
    stopMonitoringLocked(region.identifier(), wanted);
    auto& m = monitored_.emplace(region.identifier(), Monitored{region}).first->second;
    if (!wanted) tracker_->demandChangedLocked();
    post([region](auto& d) { d.didStartMonitoring(region); });
    if (!tracker_->activeLocked()) return;
    const std::int64_t now = tracker_->timeline_->nowMicros();
    // The initial state comes from beacons heard before monitoring began. Example: a match heard 4
    // s ago puts the region Inside at once, with its exit due 6 s from now.
    const auto last = lastMatchLocked(region, now);
    if (last) {
      armExitLocked(m, *last);
      changeStateLocked(m, RegionState::Inside);
    } else {
      // The state is set directly instead of through changeStateLocked, so an initial Outside
      // never posts didExitRegion.
      m.state = RegionState::Outside;
      post([region](auto& d) { d.didDetermineState(RegionState::Outside, region); });
    }
  }

  void stopMonitoring(const BeaconRegion& region) override {
    std::lock_guard lock(tracker_->mutex_);
    stopMonitoringLocked(region.identifier());
  }

  // Unknown identifiers get no answer. A region that has not been determined yet answers Unknown.
  void requestState(const BeaconRegion& region) override {
    std::lock_guard lock(tracker_->mutex_);
    auto it = monitored_.find(region.identifier());
    if (it == monitored_.end()) return;
    const auto state = it->second.state;
    const auto r = it->second.region;
    post([state, r](auto& d) { d.didDetermineState(state, r); });
  }

  void startRangingBeacons(const BeaconRegion& region) override {
    std::lock_guard lock(tracker_->mutex_);
    if (!tracker_->capabilities_.ranging) {
      const Error error(std::string(RegionTracker::kErrorDomain), RegionTracker::kErrorRangingUnavailable, "Beacon ranging is not available.");
      post([region, error](auto& d) { d.rangingDidFail(region, error); });
      return;
    }
    const bool wanted = wantsFramesLocked();
    stopRangingLocked(region.identifier(), wanted);
    auto& r = ranged_.emplace(region.identifier(), Ranged{region}).first->second;
    if (!wanted) tracker_->demandChangedLocked();
    // The first report comes one second after the start. Replacing a region cancels the old tick
    // in stopRangingLocked, so there is only ever one tick per identifier.
    scheduleTickLocked(r, tracker_->timeline_->nowMicros() + dispatch::Timeline::toMicros(1));
  }

  void stopRangingBeacons(const BeaconRegion& region) override {
    std::lock_guard lock(tracker_->mutex_);
    stopRangingLocked(region.identifier());
  }

  // From the simulation, under its lock.
  void frameLocked(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, std::int64_t now) {
    // A frame can match several monitored regions, for example one with a wildcard major and one
    // with an exact major. Each of them is pushed back and entered.
    for (auto& [id, m] : monitored_) {
      if (!m.region.matches(uuid, major, minor)) continue;
      armExitLocked(m, now);
      changeStateLocked(m, RegionState::Inside);
    }
  }
  void authorizationLocked(AuthorizationStatus status) {
    post([status](auto& d) { d.didChangeAuthorization(status); });
  }
  // last_ is updated whenever updates are on, even while inactive, so location() can show a fix
  // that was never delivered. The distance filter compares against the last delivered fix.
  // Example: with a 100 m filter, a fix 50 m from it is dropped, and the delivered fix stays where
  // it was.
  void locationLocked(const Location& fix) {
    if (!updating_ && !significant_) return;
    last_ = fix;
    if (!tracker_->activeLocked()) return;
    if (distanceFilter_ > 0 && delivered_ && metresBetween(*delivered_, fix) < distanceFilter_) return;
    delivered_ = fix;
    post([fix](auto& d) { d.didUpdateLocations({fix}); });
  }
  void locationFailureLocked(const Error& error) {
    if (!updating_ && !significant_) return;
    post([error](auto& d) { d.didFailWithError(error); });
  }
  // Only a manager that is ranging that identifier hears of the failure. The region stays ranged
  // and its ticks go on.
  void rangingFailureLocked(const std::string& identifier, const Error& error) {
    auto it = ranged_.find(identifier);
    if (it == ranged_.end()) return;
    const auto region = it->second.region;
    post([region, error](auto& d) { d.rangingDidFail(region, error); });
  }
  void allRangingFailureLocked(const Error& error) {
    for (const auto& [id, r] : ranged_) {
      const auto region = r.region;
      post([region, error](auto& d) { d.rangingDidFail(region, error); });
    }
  }
  bool wantsFramesLocked() const { return !monitored_.empty() || !ranged_.empty(); }

 private:
  struct Monitored {
    BeaconRegion region;
    RegionState state = RegionState::Unknown;
    dispatch::Timeline::Id exitTimer = 0;
    std::int64_t exitAt = 0;  // the uptime the exit timer is set for
  };
  struct Ranged {
    BeaconRegion region;
    dispatch::Timeline::Id tick = 0;
  };

  // Only a status that is NotDetermined is promoted, and only when services are on and an answer
  // was set. Otherwise the request is ignored.
  void request() {
    std::lock_guard lock(tracker_->mutex_);
    if (tracker_->status_ == AuthorizationStatus::NotDetermined && tracker_->enabled_ && tracker_->answer_) {
      tracker_->setAuthorizationStatus(*tracker_->answer_);
    }
  }

  // Finds the newest time any matching beacon was heard within the inside window. Entries that are
  // 10 s old or older do not count.
  std::optional<std::int64_t> lastMatchLocked(const BeaconRegion& region, std::int64_t now) const {
    std::optional<std::int64_t> last;
    tracker_->heard_.forEach([&](const RegionTracker::HeardTable::Entry& e) {
      const auto& [uuid, major, minor] = e.key;
      if (!region.matches(uuid, major, minor)) return;
      if (now - e.heard.at >= kInsideWindowMicros) return;
      if (!last || e.heard.at > *last) last = e.heard.at;
    });
    return last;
  }

  void armExitLocked(Monitored& m, std::int64_t heardAt) {
    const std::int64_t due = heardAt + kInsideWindowMicros;
    // Frames of one instant: a waiting exit that is already due then and is the newest item
    // of the timeline would only move to where it is (the exit is still ahead, a window on).
    if (m.exitTimer && m.exitAt == due && tracker_->timeline_->isNewest(m.exitTimer)) return;
    m.exitAt = due;
    // Pushed back on every frame of the region: the waiting exit keeps its work and moves.
    if (m.exitTimer) {
      // retime returns the timer's new id, or a false value when it could not move it. In that
      // case a new timer is scheduled below.
      if (const auto moved = tracker_->timeline_->retime(m.exitTimer, due)) {
        m.exitTimer = moved;
        return;
      }
    }
    // The callback carries the identifier instead of a reference to the entry, so it finds the
    // current entry, or none if the region was stopped.
    std::weak_ptr<TrackedLocationManager> weak = weak_from_this();
    const std::string id = m.region.identifier();
    m.exitTimer = tracker_->timeline_->at(due, [weak, id] {
      if (auto self = weak.lock()) self->exitDue(id);
    });
  }

  // Clears the timer id first, so the next frame schedules a new exit instead of retiming a timer
  // that has already fired. While inactive, the region stays Inside even though it is due to exit.
  void exitDue(const std::string& id) {
    std::lock_guard lock(tracker_->mutex_);
    auto it = monitored_.find(id);
    if (it == monitored_.end()) return;
    it->second.exitTimer = 0;
    if (tracker_->activeLocked()) changeStateLocked(it->second, RegionState::Outside);
  }

  // Does nothing when the state is unchanged, so repeated frames post nothing. didEnterRegion can
  // fire when leaving Unknown. didExitRegion cannot, because leaving a state never known is not an
  // exit. didDetermineState follows every real change.
  void changeStateLocked(Monitored& m, RegionState state) {
    if (m.state == state) return;
    const bool initial = m.state == RegionState::Unknown;
    m.state = state;
    const auto region = m.region;
    if (state == RegionState::Inside && region.notifyOnEntry) {
      post([region](auto& d) { d.didEnterRegion(region); });
    } else if (state == RegionState::Outside && !initial && region.notifyOnExit) {
      post([region](auto& d) { d.didExitRegion(region); });
    }
    post([region, state](auto& d) { d.didDetermineState(state, region); });
  }

  // The demand observer hears of a change only when this manager's want of frames flips
  // (a region replaced, or one of several stopped, leaves it as it was); `replacing` says a
  // region of the identifier is put in at once, so the want stays.
  void stopMonitoringLocked(const std::string& id, bool replacing = false) {
    auto it = monitored_.find(id);
    if (it == monitored_.end()) return;
    tracker_->timeline_->cancel(it->second.exitTimer);
    monitored_.erase(it);
    if (!replacing && !wantsFramesLocked()) tracker_->demandChangedLocked();
  }

  void stopRangingLocked(const std::string& id, bool replacing = false) {
    auto it = ranged_.find(id);
    if (it == ranged_.end()) return;
    tracker_->timeline_->cancel(it->second.tick);
    ranged_.erase(it);
    if (!replacing && !wantsFramesLocked()) tracker_->demandChangedLocked();
  }

  // The callback keeps the nominal time `at`, not the time it actually ran. Ticks are then spaced
  // exactly one second apart with no drift, and each report measures ages from that nominal time.
  void scheduleTickLocked(Ranged& r, std::int64_t at) {
    std::weak_ptr<TrackedLocationManager> weak = weak_from_this();
    const std::string id = r.region.identifier();
    r.tick = tracker_->timeline_->at(at, [weak, id, at] {
      if (auto self = weak.lock()) self->tick(id, at);
    });
  }

  void tick(const std::string& id, std::int64_t at) {
    std::lock_guard lock(tracker_->mutex_);
    auto it = ranged_.find(id);
    if (it == ranged_.end()) return;
    // Ticks go on while inactive without reporting, so reports resume on the same one-second grid
    // once services are active again.
    if (tracker_->activeLocked()) {
      auto beacons = tracker_->rangingReportLocked(it->second.region, at);
      const auto region = it->second.region;
      post([beacons = std::move(beacons), region](auto& d) { d.didRangeBeacons(beacons, region); });
    }
    scheduleTickLocked(it->second, at + dispatch::Timeline::toMicros(1));
  }

  // Only the weak delegate is captured. A delegate destroyed before the queued call runs is
  // skipped, and the manager itself is not kept alive by queued work.
  template <class Call>
  void post(Call call) {
    std::weak_ptr<LocationManagerDelegate> delegate = delegate_;
    queue_->async([delegate, call] {
      if (auto d = delegate.lock()) call(*d);
    });
  }

  const std::shared_ptr<RegionTracker> tracker_;
  const std::shared_ptr<LocationServices> owner_;
  const std::weak_ptr<LocationManagerDelegate> delegate_;
  const std::shared_ptr<dispatch::Queue> queue_;
  std::map<std::string, Monitored> monitored_;
  std::map<std::string, Ranged> ranged_;
  bool updating_ = false;
  bool significant_ = false;
  // A negative value turns the filter off, so every fix is delivered until setDistanceFilter sets
  // a positive distance.
  double distanceFilter_ = -1;
  std::optional<Location> last_;
  std::optional<Location> delivered_;
};

std::shared_ptr<RegionTracker> RegionTracker::create(std::shared_ptr<dispatch::Scheduler> scheduler,
                                                     std::string label) {
  // Calls new directly because the constructor is not public. The tracker must be owned by a
  // shared_ptr, since makeManager uses shared_from_this.
  return std::shared_ptr<RegionTracker>(new RegionTracker(std::move(scheduler), std::move(label)));
}

RegionTracker::RegionTracker(std::shared_ptr<dispatch::Scheduler> scheduler, std::string label)
    : clock_(scheduler->clock()), timeline_(dispatch::Timeline::create(std::move(scheduler), std::move(label))) {}

RegionTracker::~RegionTracker() = default;

AuthorizationStatus RegionTracker::authorizationStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}
bool RegionTracker::locationServicesEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
RegionTracker::Capabilities RegionTracker::capabilities() const {
  std::lock_guard lock(mutex_);
  return capabilities_;
}

std::shared_ptr<LocationManager> RegionTracker::makeManager(std::weak_ptr<LocationManagerDelegate> delegate,
                                                            std::shared_ptr<dispatch::Queue> queue,
                                                            std::shared_ptr<LocationServices> owner) {
  // Built before the lock is taken. Expired entries are pruned on each registration, so managers_
  // does not grow with managers that are gone.
  auto manager = std::make_shared<TrackedLocationManager>(shared_from_this(), std::move(delegate), std::move(queue),
                                                          std::move(owner));
  std::lock_guard lock(mutex_);
  std::erase_if(managers_, [](const auto& m) { return m.expired(); });
  managers_.push_back(manager);
  // Sends the current status to the new delegate, as LocationManagerDelegate promises.
  manager->authorizationLocked(status_);
  return manager;
}

void RegionTracker::setAuthorizationStatus(AuthorizationStatus status) {
  std::lock_guard lock(mutex_);
  // A repeated status is not broadcast, so delegates only hear of real changes.
  if (status_ == status) return;
  status_ = status;
  for (const auto& m : managersLocked()) m->authorizationLocked(status);
}

// The status that a manager's request grants. nullopt leaves requests with no effect.
void RegionTracker::setAuthorizationAnswer(std::optional<AuthorizationStatus> answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

// Changes no state by itself and notifies nobody. It only gates activeLocked and request().
void RegionTracker::setLocationServicesEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

void RegionTracker::setCapabilities(Capabilities capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = capabilities;
}

void RegionTracker::setAccuracyModel(AccuracyModel model) {
  std::lock_guard lock(mutex_);
  accuracy_ = std::move(model);
}

// Log-distance model with an exponent of 2. Example: measured power -59 and RSSI -65 give
// 10^(6/20) ≈ 2.0 m (Near), and RSSI -79 gives 10^(20/20) = 10 m (Far).
double RegionTracker::defaultAccuracy(int measuredPower, int rssi) {
  return std::pow(10.0, static_cast<double>(measuredPower - rssi) / 20.0);
}

void RegionTracker::setLocation(Location fix) {
  std::lock_guard lock(mutex_);
  for (const auto& m : managersLocked()) m->locationLocked(fix);
}

void RegionTracker::failLocationUpdates(Error error) {
  std::lock_guard lock(mutex_);
  for (const auto& m : managersLocked()) m->locationFailureLocked(error);
}

// Later calls with the same identifier replace the pending error. It is used up by the next
// startMonitoring of that identifier that gets past the capability check.
void RegionTracker::failMonitoring(std::string regionIdentifier, Error error) {
  std::lock_guard lock(mutex_);
  monitoringFailures_.insert_or_assign(std::move(regionIdentifier), std::move(error));
}

void RegionTracker::failRanging(const std::string& regionIdentifier, Error error) {
  std::lock_guard lock(mutex_);
  for (const auto& m : managersLocked()) m->rangingFailureLocked(regionIdentifier, error);
}

void RegionTracker::failAllRanging(Error error) {
  std::lock_guard lock(mutex_);
  for (const auto& m : managersLocked()) m->allRangingFailureLocked(error);
}

// Beacons are recorded even while inactive, so a region started later can learn its initial state
// from them.
void RegionTracker::hear(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, int measuredPower, int rssi) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = timeline_->nowMicros();
  heard_[{uuid, major, minor}] = Heard{now, rssi, measuredPower};
  // Sweeps when the table has doubled since the last sweep, with a floor of 64. This keeps the
  // cost spread out over many frames. Example: if 40 entries survive a sweep, the next one runs at
  // 80. If 10 survive, it runs at 64. Entries are kept for the longer of the two windows, so both
  // monitoring and ranging still see them.
  if (heard_.size() >= std::max<std::size_t>(64, 2 * heardSweptSize_)) {
    const std::int64_t window = dispatch::Timeline::toMicros(std::max(kInsideWindowSeconds, kRangedStaleSeconds));
    heard_.eraseIf([&](const HeardTable::Entry& e) { return now - e.heard.at >= window; });
    heardSweptSize_ = heard_.size();
  }
  if (!activeLocked()) return;
  // By index and without a copy of the list: this runs on every frame.
  for (std::size_t i = 0; i < managers_.size(); ++i) {
    if (auto m = managers_[i].lock()) m->frameLocked(uuid, major, minor, now);
  }
}

// Mixes both 64-bit halves of the UUID with the major and minor, then folds the high bits down,
// because operator[] keeps only the low bits through its mask.
std::size_t RegionTracker::HeardTable::hash(const BeaconKey& key) {
  const auto& bytes = std::get<0>(key).bytes();
  std::uint64_t a, b;
  std::memcpy(&a, bytes.data(), 8);
  std::memcpy(&b, bytes.data() + 8, 8);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ b ^ ((std::uint64_t{std::get<1>(key)} << 16 | std::get<2>(key)) << 1);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

RegionTracker::Heard& RegionTracker::HeardTable::operator[](const BeaconKey& key) {
  // Grows before an insert would fill more than half the slots. Example: at 64 slots the table
  // grows when it holds 32 entries, and the 33rd entry goes into 128 slots. Sizes start at 64 and
  // double, so they stay powers of two, and the mask below works.
  if (2 * (size_ + 1) > slots_.size()) {
    // Half full at most, so probes stay short.
    std::vector<Entry> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Entry{});
    size_ = 0;
    for (auto& e : old) {
      // Reinserts through operator[] itself. After the doubling, none of these inserts triggers
      // another growth.
      if (e.used) (*this)[e.key] = e.heard;
    }
  }
  const std::size_t mask = slots_.size() - 1;
  // Linear probing that wraps through the mask. The loop ends because at least half the slots are
  // free.
  for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Entry& e = slots_[i];
    if (!e.used) {
      e.used = true;
      e.key = key;
      // A new entry starts as a default Heard for the caller to fill in.
      e.heard = Heard{};
      ++size_;
      return e.heard;
    }
    if (e.key == key) return e.heard;
  }
}

// Either kind of authorization counts. A disabled service is inactive whatever its status.
bool RegionTracker::activeLocked() const {
  return enabled_ &&
         (status_ == AuthorizationStatus::AuthorizedAlways || status_ == AuthorizationStatus::AuthorizedWhenInUse);
}

// Beacons heard within kRangedWindowSeconds (inclusive) report RSSI, distance and zone. Older
// ones, up to kRangedStaleSeconds (exclusive), follow them with only identity and timestamp.
// Anything older is left out. All beacons share one timestamp, read from the clock at report time.
std::vector<Beacon> RegionTracker::rangingReportLocked(const BeaconRegion& region, std::int64_t now) const {
  // The region's beacons in key order, as the report lists ties and stale ones.
  std::vector<const HeardTable::Entry*> matching;
  heard_.forEach([&](const HeardTable::Entry& e) {
    const auto& [uuid, major, minor] = e.key;
    if (region.matches(uuid, major, minor)) matching.push_back(&e);
  });
  std::sort(matching.begin(), matching.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  std::vector<Beacon> fresh;
  std::vector<Beacon> stale;
  const Date stamp = clock_->now();
  for (const auto* entry : matching) {
    const auto& [uuid, major, minor] = entry->key;
    const Heard& heard = entry->heard;
    const std::int64_t age = now - heard.at;
    Beacon b{.proximityUUID = uuid, .major = major, .minor = minor, .timestamp = stamp};
    // Ages are measured from the tick's nominal time, not from the current time.
    if (age <= dispatch::Timeline::toMicros(kRangedWindowSeconds)) {
      b.rssi = heard.rssi;
      // An RSSI the radio could not measure (0 or 127) gives no distance.
      b.accuracy = heard.rssi < 0 ? (accuracy_ ? accuracy_(heard.measuredPower, heard.rssi)
                                               : defaultAccuracy(heard.measuredPower, heard.rssi))
                                  : -1;
      b.proximity = proximityFor(b.accuracy);
      fresh.push_back(b);
    } else if (age < dispatch::Timeline::toMicros(kRangedStaleSeconds)) {
      stale.push_back(b);
    }
  }
  // Nearest first, as the platform orders them; beacons without a distance after those with one.
  std::stable_sort(fresh.begin(), fresh.end(), [](const Beacon& a, const Beacon& b) {
    if ((a.accuracy < 0) != (b.accuracy < 0)) return b.accuracy < 0;
    return a.accuracy < b.accuracy;
  });
  fresh.insert(fresh.end(), stale.begin(), stale.end());
  return fresh;
}

// Returns strong references, so no manager can be destroyed while the caller is handing an event
// to it under the lock. It does not prune the list.
std::vector<std::shared_ptr<TrackedLocationManager>> RegionTracker::managersLocked() const {
  std::vector<std::shared_ptr<TrackedLocationManager>> out;
  for (const auto& weak : managers_) {
    if (auto m = weak.lock()) out.push_back(std::move(m));
  }
  return out;
}

bool RegionTracker::wantsFrames() const {
  std::lock_guard lock(mutex_);
  for (const auto& m : managersLocked()) {
    if (m->wantsFramesLocked()) return true;
  }
  return false;
}

void RegionTracker::setDemandObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  // The observer is held in a shared_ptr, so a notice already posted still runs the old observer
  // after it has been replaced. An empty function clears it.
  demandObserver_ = observer ? std::make_shared<std::function<void()>>(std::move(observer)) : nullptr;
}

void RegionTracker::demandChangedLocked() {
  if (!demandObserver_) return;
  // Posted rather than called, so the observer runs without the tracker's lock held and may call
  // back into the tracker.
  timeline_->queue()->async([observer = demandObserver_] { (*observer)(); });
}

}  // namespace velmora::platform::location
