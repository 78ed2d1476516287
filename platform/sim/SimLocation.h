#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/location/LocationManager.h"
#include "platform/location/RegionTracker.h"
#include "platform/sim/SimRadio.h"
#include "platform/sim/SimTimeline.h"

namespace velmora::platform::sim {

// Simulated location services. They hear the iBeacon frames of a SimRadio's air (or
// frames handed to hear()) and monitor and range beacon regions from them, as
// location::RegionTracker describes (the same tracker as on a real host); authorisation,
// capabilities, failures and positions are scripted.
// Timed work runs on the simulation's own serial queue; reports go to each manager's queue.
class SimLocation : public location::LocationServices, public std::enable_shared_from_this<SimLocation> {
 public:
  // Metres from the beacon's measured power at 1 m and the received RSSI.
  using AccuracyModel = location::RegionTracker::AccuracyModel;
  using Capabilities = location::RegionTracker::Capabilities;

  static constexpr double kInsideWindowSeconds = location::RegionTracker::kInsideWindowSeconds;
  static constexpr double kRangedWindowSeconds = location::RegionTracker::kRangedWindowSeconds;
  static constexpr double kRangedStaleSeconds = location::RegionTracker::kRangedStaleSeconds;

  // radio may be null; frames then come only through hear().
  static std::shared_ptr<SimLocation> create(std::shared_ptr<dispatch::Scheduler> scheduler,
                                             std::shared_ptr<SimRadio> radio = nullptr);
  ~SimLocation() override;

  // location::LocationServices
  location::AuthorizationStatus authorizationStatus() const override;
  bool locationServicesEnabled() const override;
  bool isMonitoringAvailableForBeaconRegions() const override;
  bool isRangingAvailable() const override;
  bool significantLocationChangeMonitoringAvailable() const override;
  std::shared_ptr<location::LocationManager> makeManager(std::weak_ptr<location::LocationManagerDelegate> delegate,
                                                         std::shared_ptr<dispatch::Queue> queue) override;

  // Scripting. Status changes are posted to every manager.
  void setAuthorizationStatus(location::AuthorizationStatus status);
  // The answer a request for authorisation gets while the status is not determined;
  // nullopt (the default) leaves the request unanswered.
  void setAuthorizationAnswer(std::optional<location::AuthorizationStatus> answer);
  void setLocationServicesEnabled(bool enabled);
  void setCapabilities(Capabilities capabilities);
  void setAccuracyModel(AccuracyModel model);
  static double defaultAccuracy(int measuredPower, int rssi);
  // A new position, reported to the managers that update locations.
  void setLocation(location::Location fix);
  void failLocationUpdates(Error error);
  // The next startMonitoring of a region with that identifier fails with the error.
  void failMonitoring(std::string regionIdentifier, Error error);
  // Managers ranging a region with that identifier report the failure.
  void failRanging(const std::string& regionIdentifier, Error error);

  // One iBeacon frame heard now (the radio's frames arrive here too).
  void hear(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, int measuredPower, int rssi);

  const std::shared_ptr<SimTimeline>& timeline() const { return tracker_->timeline(); }

 private:
  explicit SimLocation(std::shared_ptr<dispatch::Scheduler> scheduler);

  const std::shared_ptr<location::RegionTracker> tracker_;
  std::weak_ptr<SimRadio> radio_;
  std::uint64_t airObserver_ = 0;
};

}  // namespace velmora::platform::sim
