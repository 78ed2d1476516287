/*
 * Gives LocationManager default lookups built on its two list getters, and provides the services
 * used when there is no location backend. That backend reports NotDetermined and no capabilities,
 * and its managers ignore every request. Its only effect is the first authorization callback that
 * the delegate contract promises.
 */
#include "platform/location/LocationManager.h"

namespace velmora::platform::location {

// Searches a fresh copy of the list. The match is moved out of that temporary copy, so the
// manager's own regions are not touched.
std::optional<BeaconRegion> LocationManager::monitoredRegion(const std::string& identifier) const {
  for (auto& region : monitoredRegions()) {
    if (region.identifier() == identifier) return std::move(region);
  }
  return std::nullopt;
}

std::optional<BeaconRegion> LocationManager::rangedRegion(const std::string& identifier) const {
  for (auto& region : rangedRegions()) {
    if (region.identifier() == identifier) return std::move(region);
  }
  return std::nullopt;
}

std::size_t LocationManager::monitoredRegionCount() const { return monitoredRegions().size(); }

// Requires the whole region to be equal, not only the identifier, so a different region that has
// the same identifier gives false.
bool LocationManager::monitors(const BeaconRegion& region) const {
  const auto monitored = monitoredRegion(region.identifier());
  return monitored && *monitored == region;
}

namespace {

// Every request is ignored, and every query reports no fix and no regions.
class InertManager final : public LocationManager {
 public:
  void requestAlwaysAuthorization() override {}
  void requestWhenInUseAuthorization() override {}
  void setDistanceFilter(double) override {}
  void startUpdatingLocation() override {}
  void stopUpdatingLocation() override {}
  void startMonitoringSignificantLocationChanges() override {}
  void stopMonitoringSignificantLocationChanges() override {}
  std::optional<Location> location() const override { return std::nullopt; }
  std::vector<BeaconRegion> monitoredRegions() const override { return {}; }
  std::vector<BeaconRegion> rangedRegions() const override { return {}; }
  void startMonitoring(const BeaconRegion&) override {}
  void stopMonitoring(const BeaconRegion&) override {}
  void requestState(const BeaconRegion&) override {}
  void startRangingBeacons(const BeaconRegion&) override {}
  void stopRangingBeacons(const BeaconRegion&) override {}
};

class UnavailableServices final : public LocationServices {
 public:
  AuthorizationStatus authorizationStatus() const override { return AuthorizationStatus::NotDetermined; }
  bool locationServicesEnabled() const override { return false; }
  bool isMonitoringAvailableForBeaconRegions() const override { return false; }
  bool isRangingAvailable() const override { return false; }
  bool significantLocationChangeMonitoringAvailable() const override { return false; }
  // Keeps the contract that the delegate hears the status soon after the manager is made. The
  // delegate is locked only when the queued call runs, so a delegate destroyed before then is
  // skipped. With a null queue, nothing is posted.
  std::shared_ptr<LocationManager> makeManager(std::weak_ptr<LocationManagerDelegate> delegate,
                                               std::shared_ptr<dispatch::Queue> queue) override {
    if (queue) {
      queue->async([delegate] {
        if (auto d = delegate.lock()) d->didChangeAuthorization(AuthorizationStatus::NotDetermined);
      });
    }
    return std::make_shared<InertManager>();
  }
};

}  // namespace

std::shared_ptr<LocationServices> LocationServices::unavailable() {
  // The shared_ptr is copied into a heap object that is never freed. It therefore outlives every
  // other static, and callers can still get it while the program is shutting down.
  static const auto& services = *new auto(std::make_shared<UnavailableServices>());
  return services;
}

}  // namespace velmora::platform::location
