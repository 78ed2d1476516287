#pragma once

#include <atomic>
#include <memory>

#include "platform/bluetooth/Central.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/location/LocationManager.h"
#include "platform/location/RegionTracker.h"

namespace velmora::platform::location {

// Location services from a central's own scans, for a host whose Bluetooth shows it iBeacon
// frames (a Linux host does; a phone's hides them): the frames parsed from the scans'
// manufacturer data (see IBeaconFrame.h) feed the region monitoring and ranging that
// RegionTracker.h describes.
//
// - Authorisation is always granted (AuthorizedAlways) and location services are on.
// - The central is made from the maker once, soon after create(); it scans (every
//   advertisement, duplicates included) only while some manager monitors or ranges a region
//   and the radio is on, and starts again by itself when the radio comes back on.
// - Monitoring and ranging are available unless the central is Unsupported or Unauthorized
//   (no Bluetooth service or adapter, or no right to use it); starting them then fails
//   (monitoringDidFail, rangingDidFail). When the radio leaves the powered-on state, every
//   ranged region reports rangingDidFail once; its reports go on once a second, empty until
//   the radio is back on.
// - The device's position is the host's to give (setLocation): a head unit has its own
//   receiver. Without one, managers get no fixes. Significant-change monitoring is not
//   offered; startUpdatingLocation is the way to the fixes.
// Timed work and the central's reports run on the services' own serial queues of the
// scheduler (virtual in tests, real on a host); each manager reports on its own queue. The
// services do not keep the scheduler: a host that lets go of the services and then of its
// scheduler sees the scheduler end on its own thread and join its threads, also when work in
// flight held the services last and so ended them, and their central, on one of those.
class ScanLocation : public LocationServices, public std::enable_shared_from_this<ScanLocation> {
 public:
  static std::shared_ptr<ScanLocation> create(std::shared_ptr<dispatch::Scheduler> scheduler,
                                              std::shared_ptr<bluetooth::CentralMaker> centralMaker);
  ~ScanLocation() override;

  // LocationServices
  AuthorizationStatus authorizationStatus() const override;
  bool locationServicesEnabled() const override;
  bool isMonitoringAvailableForBeaconRegions() const override;
  bool isRangingAvailable() const override;
  bool significantLocationChangeMonitoringAvailable() const override;
  std::shared_ptr<LocationManager> makeManager(std::weak_ptr<LocationManagerDelegate> delegate,
                                               std::shared_ptr<dispatch::Queue> queue) override;

  // The device's position (a head unit has its own GPS): fixes the host pushes are reported
  // to managers updating locations; without a source, none.
  void setLocation(Location fix);

  // The central's latest state (Unknown until it has told it).
  bluetooth::CentralState centralState() const { return state_.load(); }

 private:
  class Listener;
  ScanLocation(std::shared_ptr<dispatch::Scheduler> scheduler, std::shared_ptr<bluetooth::CentralMaker> centralMaker);
  void start();
  // On queue_.
  void updateScan();
  void stateChanged(bluetooth::CentralState state);
  void heard(const bluetooth::AdvertisementData& advertisement, int rssi);

  const std::shared_ptr<bluetooth::CentralMaker> centralMaker_;
  const std::shared_ptr<RegionTracker> tracker_;
  const std::shared_ptr<dispatch::Queue> queue_;
  std::atomic<bluetooth::CentralState> state_{bluetooth::CentralState::Unknown};
  // Touched on queue_ only.
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<bluetooth::Central> central_;
  bool scanning_ = false;
};

}  // namespace velmora::platform::location
