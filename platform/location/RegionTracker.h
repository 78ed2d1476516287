#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Timeline.h"
#include "platform/location/LocationManager.h"

namespace velmora::platform::location {

class TrackedLocationManager;

// Beacon-region monitoring and ranging from heard iBeacon frames, for any source of them
// (a central's scans, a simulated air): the location services' managers, their regions and
// timers, the table of beacons heard lately, and the switches every manager shares.
//
// - Monitoring: a region is inside while a matching beacon was heard within the last 10 s.
//   Each change reports enter or exit (when the region asks for it), then the state. The
//   first state after monitoring starts is reported as a state alone, plus an enter when it
//   is inside.
// - Ranging: every ranged region gets one report per second from the moment ranging
//   started, also when empty: the beacons heard within the last second with their latest
//   RSSI, an accuracy from the accuracy model and the proximity from that accuracy
//   (< 0.5 m immediate, < 3 m near, else far), nearest first, followed by those last heard
//   under 3 s ago with RSSI 0, accuracy -1 and proximity unknown.
// - Managers hear and report nothing while location services are off or not authorised
//   (status 3 or 4); each gets the status once after it is made.
// - The table of heard beacons is swept of those older than every window once it has
//   doubled, so a stream of passing beacons keeps it to those heard lately.
//
// Timed work runs on the tracker's own serial queue (the timeline's); reports go to each
// manager's queue. Every member is thread-safe; frames may be heard from any thread.
class RegionTracker : public std::enable_shared_from_this<RegionTracker> {
 public:
  // Metres from the beacon's measured power at 1 m and the received RSSI.
  using AccuracyModel = std::function<double(int measuredPower, int rssi)>;

  static constexpr double kInsideWindowSeconds = 10;
  static constexpr double kRangedWindowSeconds = 1;
  static constexpr double kRangedStaleSeconds = 3;

  // The errors of monitoring and ranging, with the platform's codes.
  static constexpr std::string_view kErrorDomain = "platform.location";
  static constexpr std::int64_t kErrorMonitoringUnavailable = 4;
  static constexpr std::int64_t kErrorRangingUnavailable = 16;

  struct Capabilities {
    bool monitoring = true;
    bool ranging = true;
    bool significantChanges = true;
  };

  // The tracker keeps the scheduler's clock, not the scheduler (see dispatch/Timeline.h).
  static std::shared_ptr<RegionTracker> create(std::shared_ptr<dispatch::Scheduler> scheduler, std::string label);
  ~RegionTracker();

  const std::shared_ptr<dispatch::Timeline>& timeline() const { return timeline_; }

  // The answers of LocationServices.
  AuthorizationStatus authorizationStatus() const;
  bool locationServicesEnabled() const;
  Capabilities capabilities() const;
  // A manager that reports to the delegate (held weakly) on the queue; it keeps the
  // tracker and the owner (the services that made it, whose frames it hears) alive.
  std::shared_ptr<LocationManager> makeManager(std::weak_ptr<LocationManagerDelegate> delegate,
                                               std::shared_ptr<dispatch::Queue> queue,
                                               std::shared_ptr<LocationServices> owner = nullptr);

  // Status changes are posted to every manager.
  void setAuthorizationStatus(AuthorizationStatus status);
  // The answer a request for authorisation gets while the status is not determined;
  // nullopt (the default) leaves the request unanswered.
  void setAuthorizationAnswer(std::optional<AuthorizationStatus> answer);
  void setLocationServicesEnabled(bool enabled);
  // Read when monitoring or ranging starts: a capability that is off fails the start.
  void setCapabilities(Capabilities capabilities);
  void setAccuracyModel(AccuracyModel model);
  // 10^((measuredPower - rssi) / 20).
  static double defaultAccuracy(int measuredPower, int rssi);

  // A new position, reported to the managers that update locations.
  void setLocation(Location fix);
  void failLocationUpdates(Error error);
  // The next startMonitoring of a region with that identifier fails with the error.
  void failMonitoring(std::string regionIdentifier, Error error);
  // Managers ranging a region with that identifier report the failure.
  void failRanging(const std::string& regionIdentifier, Error error);
  // Every ranged region of every manager reports the failure; ranging goes on.
  void failAllRanging(Error error);

  // One iBeacon frame heard now.
  void hear(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, int measuredPower, int rssi);

  // Whether some manager monitors or ranges a region: the frames are wanted.
  bool wantsFrames() const;
  // Called on the tracker's queue after a change that may have changed wantsFrames()
  // (read it there); replaces the previous observer.
  void setDemandObserver(std::function<void()> observer);

 private:
  friend class TrackedLocationManager;
  RegionTracker(std::shared_ptr<dispatch::Scheduler> scheduler, std::string label);

  struct Heard {
    std::int64_t at = 0;
    int rssi = 0;
    int measuredPower = 0;
  };
  using BeaconKey = std::tuple<Uuid, std::uint16_t, std::uint16_t>;
  // The beacons heard lately, found by key on every frame: open addressing on a power-of-two
  // table, so a lookup is a hash, a mask and a probe or two. Iteration order is the table's.
  class HeardTable {
   public:
    struct Entry {
      BeaconKey key;
      Heard heard;
      bool used = false;
    };
    // The entry of the key, made (zeroed) when it is new.
    Heard& operator[](const BeaconKey& key);
    std::size_t size() const { return size_; }
    template <class Visit>
    void forEach(Visit&& visit) const {
      for (const auto& e : slots_) {
        if (e.used) visit(e);
      }
    }
    // Keeps the entries the predicate does not match.
    template <class Drop>
    void eraseIf(Drop&& drop) {
      std::vector<Entry> old = std::move(slots_);
      slots_.assign(old.size(), Entry{});
      size_ = 0;
      for (auto& e : old) {
        if (e.used && !drop(e)) (*this)[e.key] = e.heard;
      }
    }

   private:
    static std::size_t hash(const BeaconKey& key);
    std::vector<Entry> slots_;
    std::size_t size_ = 0;
  };

  bool activeLocked() const;
  std::vector<Beacon> rangingReportLocked(const BeaconRegion& region, std::int64_t now) const;
  std::vector<std::shared_ptr<TrackedLocationManager>> managersLocked() const;
  void demandChangedLocked();

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<dispatch::Timeline> timeline_;

  mutable std::recursive_mutex mutex_;
  AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
  std::optional<AuthorizationStatus> answer_;
  bool enabled_ = true;
  Capabilities capabilities_;
  AccuracyModel accuracy_;
  // Looked up on every frame; reports list what they take from it in key order.
  HeardTable heard_;
  std::size_t heardSweptSize_ = 0;
  std::map<std::string, Error> monitoringFailures_;
  std::vector<std::weak_ptr<TrackedLocationManager>> managers_;
  std::shared_ptr<std::function<void()>> demandObserver_;
};

}  // namespace velmora::platform::location
