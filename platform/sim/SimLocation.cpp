/*
 * Builds simulated location services on one RegionTracker, which every query and scripting call is
 * forwarded to. When a radio is given, an air observer parses each advertisement as an iBeacon
 * frame and passes the parsed fields to the tracker's hear(), the same path the public hear()
 * takes. The observer holds the tracker only weakly and the radio is held weakly too, so neither
 * keeps the other alive. makeManager relies on shared_from_this, which holds because construction
 * only goes through create().
 */
#include "platform/sim/SimLocation.h"

#include "platform/location/IBeaconFrame.h"

namespace velmora::platform::sim {

using location::AuthorizationStatus;

std::shared_ptr<SimLocation> SimLocation::create(std::shared_ptr<dispatch::Scheduler> scheduler,
                                                 std::shared_ptr<SimRadio> radio) {
  // new is used instead of make_shared because the constructor is private.
  std::shared_ptr<SimLocation> sim(new SimLocation(std::move(scheduler)));
  if (radio) {
    // A frame arriving after the tracker is gone is then dropped instead of keeping the tracker
    // alive through the radio.
    std::weak_ptr<location::RegionTracker> weak = sim->tracker_;
    sim->radio_ = radio;
    // The returned observer id is kept so the destructor can unregister it.
    sim->airObserver_ = radio->addAirObserver([weak](const Uuid&, const bluetooth::AdvertisementData& ad, int rssi) {
      const auto frame = location::IBeaconFrame::parse(ad);
      // Advertisements that do not parse as iBeacon frames are ignored; the advertiser's Uuid is
      // not used.
      if (!frame) return;
      if (auto tracker = weak.lock()) {
        tracker->hear(frame->proximityUUID, frame->major, frame->minor, frame->measuredPower, rssi);
      }
    });
  }
  return sim;
}

SimLocation::SimLocation(std::shared_ptr<dispatch::Scheduler> scheduler)
    : tracker_(location::RegionTracker::create(std::move(scheduler), "platform.sim.location")) {}

SimLocation::~SimLocation() {
  // If the radio is already destroyed there is nothing left to unregister.
  if (auto radio = radio_.lock()) radio->removeAirObserver(airObserver_);
}

AuthorizationStatus SimLocation::authorizationStatus() const { return tracker_->authorizationStatus(); }
bool SimLocation::locationServicesEnabled() const { return tracker_->locationServicesEnabled(); }
bool SimLocation::isMonitoringAvailableForBeaconRegions() const { return tracker_->capabilities().monitoring; }
bool SimLocation::isRangingAvailable() const { return tracker_->capabilities().ranging; }
bool SimLocation::significantLocationChangeMonitoringAvailable() const {
  return tracker_->capabilities().significantChanges;
}

std::shared_ptr<location::LocationManager> SimLocation::makeManager(
    std::weak_ptr<location::LocationManagerDelegate> delegate, std::shared_ptr<dispatch::Queue> queue) {
  // This object is passed to the tracker as the managers' services; shared_from_this needs it to
  // be owned by a shared_ptr.
  return tracker_->makeManager(std::move(delegate), std::move(queue), shared_from_this());
}

void SimLocation::setAuthorizationStatus(AuthorizationStatus status) { tracker_->setAuthorizationStatus(status); }
void SimLocation::setAuthorizationAnswer(std::optional<AuthorizationStatus> answer) {
  tracker_->setAuthorizationAnswer(answer);
}
void SimLocation::setLocationServicesEnabled(bool enabled) { tracker_->setLocationServicesEnabled(enabled); }
void SimLocation::setCapabilities(Capabilities capabilities) { tracker_->setCapabilities(capabilities); }
void SimLocation::setAccuracyModel(AccuracyModel model) { tracker_->setAccuracyModel(std::move(model)); }
// Static, so the tracker's default formula can be used without an instance.
double SimLocation::defaultAccuracy(int measuredPower, int rssi) {
  return location::RegionTracker::defaultAccuracy(measuredPower, rssi);
}
void SimLocation::setLocation(location::Location fix) { tracker_->setLocation(fix); }
void SimLocation::failLocationUpdates(Error error) { tracker_->failLocationUpdates(std::move(error)); }
void SimLocation::failMonitoring(std::string regionIdentifier, Error error) {
  tracker_->failMonitoring(std::move(regionIdentifier), std::move(error));
}
void SimLocation::failRanging(const std::string& regionIdentifier, Error error) {
  tracker_->failRanging(regionIdentifier, std::move(error));
}
void SimLocation::hear(const Uuid& uuid, std::uint16_t major, std::uint16_t minor, int measuredPower, int rssi) {
  tracker_->hear(uuid, major, minor, measuredPower, rssi);
}

}  // namespace velmora::platform::sim
