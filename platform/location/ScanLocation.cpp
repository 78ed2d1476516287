/*
 * Turns a Bluetooth central's scans into location services: heard advertisements that parse as
 * iBeacon frames go to a RegionTracker, which does all monitoring and ranging. create() builds the
 * services and then start(), which installs the tracker's demand observer and posts the central's
 * making onto queue_. The Listener forwards the central's state and discoveries through a weak
 * reference to stateChanged() and heard(). stateChanged() keeps the state in an atomic, sets the
 * tracker's capabilities from it and fails ranging on leaving PoweredOn, while updateScan() starts
 * or stops the scan only when the wanted state flips.
 */
#include "platform/location/ScanLocation.h"

#include "platform/location/IBeaconFrame.h"

namespace velmora::platform::location {

using bluetooth::CentralState;

namespace {

// Only these two states make monitoring and ranging unavailable; PoweredOff, Unknown and any other
// state still count as usable, so regions can be started while the radio is off and the scan
// begins once it is on.
bool radioUsable(CentralState state) {
  return state != CentralState::Unsupported && state != CentralState::Unauthorized;
}

}  // namespace

// The central's delegate: hands what the central says, on the services' queue, to the
// services while they live.
class ScanLocation::Listener final : public bluetooth::CentralDelegate {
 public:
  // The services are held weakly so the delegate does not keep them alive; what the central
  // reports after they end is dropped.
  explicit Listener(std::weak_ptr<ScanLocation> owner) : owner_(std::move(owner)) {}

  void centralDidUpdateState(CentralState state) override {
    if (auto self = owner_.lock()) self->stateChanged(state);
  }
  void centralDidDiscoverPeripheral(const std::shared_ptr<bluetooth::Peripheral>&,
                                    const bluetooth::AdvertisementData& advertisement, int rssi) override {
    if (auto self = owner_.lock()) self->heard(advertisement, rssi);
  }

 private:
  const std::weak_ptr<ScanLocation> owner_;
};

std::shared_ptr<ScanLocation> ScanLocation::create(std::shared_ptr<dispatch::Scheduler> scheduler,
                                                   std::shared_ptr<bluetooth::CentralMaker> centralMaker) {
  // The constructor is private, so make_shared can't reach it; start() runs only once the
  // shared_ptr exists because it takes weak_from_this().
  std::shared_ptr<ScanLocation> services(new ScanLocation(std::move(scheduler), std::move(centralMaker)));
  services->start();
  return services;
}

ScanLocation::ScanLocation(std::shared_ptr<dispatch::Scheduler> scheduler,
                           std::shared_ptr<bluetooth::CentralMaker> centralMaker)
    : centralMaker_(std::move(centralMaker)),
      tracker_(RegionTracker::create(scheduler, "platform.location.scan.regions")),
      queue_(scheduler->makeSerialQueue("platform.location.scan")) {
  // Until the central reports a state, monitoring and ranging stay on and significant changes stay
  // off.
  tracker_->setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
  tracker_->setCapabilities({.monitoring = true, .ranging = true, .significantChanges = false});
}

ScanLocation::~ScanLocation() {
  // The observer is cleared first so the tracker, which managers can keep alive longer, no longer
  // posts work for these services.
  tracker_->setDemandObserver(nullptr);
  if (central_ && scanning_) central_->stopScan();
}

void ScanLocation::start() {
  std::weak_ptr<ScanLocation> weak = weak_from_this();
  // The observer runs on the tracker's queue; it hops to queue_ because updateScan() touches
  // central_ and scanning_, which belong to that queue only.
  tracker_->setDemandObserver([weak, queue = queue_] {
    queue->async([weak] {
      if (auto self = weak.lock()) self->updateScan();
    });
  });
  // Making a central may block on the system's Bluetooth service: not on the caller's thread.
  queue_->async([weak] {
    auto self = weak.lock();
    // The central is made at most once; a second run finds it set and returns.
    if (!self || self->central_) return;
    self->listener_ = std::make_shared<Listener>(weak);
    // With no maker, or a maker that returns null, the services act as if Bluetooth were
    // unsupported, which turns monitoring and ranging off.
    if (self->centralMaker_) self->central_ = (*self->centralMaker_)(self->listener_, self->queue_);
    if (!self->central_) self->stateChanged(CentralState::Unsupported);
  });
}

AuthorizationStatus ScanLocation::authorizationStatus() const { return tracker_->authorizationStatus(); }
bool ScanLocation::locationServicesEnabled() const { return tracker_->locationServicesEnabled(); }
bool ScanLocation::isMonitoringAvailableForBeaconRegions() const { return radioUsable(state_.load()); }
bool ScanLocation::isRangingAvailable() const { return radioUsable(state_.load()); }
bool ScanLocation::significantLocationChangeMonitoringAvailable() const { return false; }

std::shared_ptr<LocationManager> ScanLocation::makeManager(std::weak_ptr<LocationManagerDelegate> delegate,
                                                           std::shared_ptr<dispatch::Queue> queue) {
  // Passing itself as owner lets each manager keep the services, and so the central, alive.
  return tracker_->makeManager(std::move(delegate), std::move(queue), shared_from_this());
}

void ScanLocation::setLocation(Location fix) { tracker_->setLocation(fix); }

void ScanLocation::stateChanged(CentralState state) {
  // exchange() yields the previous state, so the move off PoweredOn is spotted: PoweredOn to
  // PoweredOff fails ranging once, PoweredOff to Unknown does not.
  const CentralState before = state_.exchange(state);
  const bool usable = radioUsable(state);
  tracker_->setCapabilities({.monitoring = usable, .ranging = usable, .significantChanges = false});
  // scanning_ is cleared without a stopScan() call, so when the radio is back on updateScan() sees
  // a flip and scans again.
  if (state != CentralState::PoweredOn) scanning_ = false;
  if (before == CentralState::PoweredOn && state != CentralState::PoweredOn) {
    tracker_->failAllRanging(Error(std::string(RegionTracker::kErrorDomain), RegionTracker::kErrorRangingUnavailable,
                                   "Bluetooth is not powered on."));
  }
  updateScan();
}

void ScanLocation::updateScan() {
  // Until the central is made there is nothing to start or stop.
  if (!central_) return;
  const bool wanted = tracker_->wantsFrames() && state_.load() == CentralState::PoweredOn;
  // Repeated demand notices with no flip make no call to the central.
  if (wanted == scanning_) return;
  scanning_ = wanted;
  if (wanted) {
    // Duplicates are allowed so each advertisement brings a fresh RSSI for ranging.
    central_->scanForPeripherals({}, {.allowDuplicates = true});
  } else {
    central_->stopScan();
  }
}

void ScanLocation::heard(const bluetooth::AdvertisementData& advertisement, int rssi) {
  const auto frame = IBeaconFrame::parse(advertisement);
  if (!frame) return;
  tracker_->hear(frame->proximityUUID, frame->major, frame->minor, frame->measuredPower, rssi);
}

}  // namespace velmora::platform::location
