#pragma once

// The simulated phone the drive runs on, as a host sets it up from the installed headers:
// the phone made ready (location always authorised, Bluetooth on, the app active), its
// virtual scheduler the shared one, a beacon-layer registry over it as the shared registry,
// the model's clock the phone's, and the beacon SDK's cloud API and local storage off.

#include <memory>
#include <string>

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSOptionKeys.h"
#include "beacons/foundation/KSPlatformBundle.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/ranging/KSBeaconManager.h"
#include "beacons/ranging/KestrineSDK.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/sim/SimPlatform.h"

namespace carparkdrive {

class DrivePhone {
 public:
  DrivePhone() {
    namespace kestrine = velmora::kestrine;
    velmora::platform::dispatch::Scheduler::setShared(world.scheduler);
    provider = kestrine::KSInstanceProvider::create(kestrine::KSPlatformBundle::simulated(world));
    kestrine::KSInstanceProvider::setSharedProvider(provider);
    kestrine::KSModelClock::setClock(world.scheduler->clock());
    kestrine::KestrineSDK::setOptions(
        {{std::string(kestrine::KSOptionUseApi), velmora::platform::Value(false)},
         {std::string(kestrine::KSOptionUseLocalStorage), velmora::platform::Value(false)}});
    world.makeReady();
  }
  ~DrivePhone() {
    namespace kestrine = velmora::kestrine;
    // Work still queued holds what holds the scheduler: stop and drain before letting go.
    kestrine::KestrineSDK::stopRunning();
    world.runUntilIdle();
    regions_.reset();
    world.runUntilIdle();
    kestrine::KSModelClock::setClock(nullptr);
    kestrine::KSBeaconHubPort::setShared(nullptr);
    kestrine::KSInstanceProvider::setSharedProvider(nullptr);
    provider.reset();
    world.runUntilIdle();
    velmora::platform::dispatch::Scheduler::setShared(nullptr);
  }
  DrivePhone(const DrivePhone&) = delete;
  DrivePhone& operator=(const DrivePhone&) = delete;

  // Without the cloud only the SDK's default region is ranged: a beacon manager of the
  // app's own monitors (and so ranges) the lane beacons' proximity UUID.
  void monitorProximityUUID(const std::string& uuid) {
    if (!regions_) regions_ = velmora::kestrine::KSBeaconManager::create();
    auto region = std::make_shared<velmora::kestrine::KSBeaconRegion>();
    region->setIdentifier("velmora.lanes." + uuid);
    region->setProximityUUIDString(uuid);
    regions_->startMonitoringBeaconRegion(region);
    world.runUntilIdle();
  }

  // Seconds since the phone was made, and moving virtual time to t of them.
  double now() const { return world.elapsed(); }
  void at(double t) { world.advanceTo(t); }

  velmora::platform::sim::SimPlatform world;
  std::shared_ptr<velmora::kestrine::KSInstanceProvider> provider;

 private:
  std::shared_ptr<velmora::kestrine::KSBeaconManager> regions_;
};

}  // namespace carparkdrive
