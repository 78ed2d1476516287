#pragma once

// The beacon SDK as a host runs it without the beacon cloud, on the simulated phone: the
// phone made ready, its scheduler shared, a registry over it as the shared one, the model's
// clock the phone's, the SDK started with the cloud and the local store off, and the region
// of the host's beacons monitored. Only public headers; the teardown is the README's.

#include <memory>
#include <string>
#include <string_view>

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

namespace velmora::testing {

class OfflineSdkPhone {
 public:
  static constexpr std::string_view kProximityUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

  OfflineSdkPhone() {
    platform::dispatch::Scheduler::setShared(phone.scheduler);
    provider = kestrine::KSInstanceProvider::create(kestrine::KSPlatformBundle::simulated(phone));
    kestrine::KSInstanceProvider::setSharedProvider(provider);
    kestrine::KSModelClock::setClock(phone.scheduler->clock());
    phone.makeReady();
    kestrine::KestrineSDK::setOptions({{std::string(kestrine::KSOptionUseApi), platform::Value(false)},
                                       {std::string(kestrine::KSOptionUseLocalStorage), platform::Value(false)}});
    kestrine::KestrineSDK::startRunning([](int) {});
    phone.runUntilIdle();
    regions = kestrine::KSBeaconManager::create();
    auto region = std::make_shared<kestrine::KSBeaconRegion>();
    region->setIdentifier("host");
    region->setProximityUUIDString(std::string(kProximityUuid));
    regions->startMonitoringBeaconRegion(region);
    phone.runUntilIdle();
  }
  ~OfflineSdkPhone() {
    regions.reset();
    kestrine::KestrineSDK::stopRunning();
    phone.runUntilIdle();
    kestrine::KSModelClock::setClock(nullptr);
    kestrine::KSBeaconHubPort::setShared(nullptr);
    kestrine::KSInstanceProvider::setSharedProvider(nullptr);
    provider.reset();
    phone.runUntilIdle();
    platform::dispatch::Scheduler::setShared(nullptr);
  }
  OfflineSdkPhone(const OfflineSdkPhone&) = delete;
  OfflineSdkPhone& operator=(const OfflineSdkPhone&) = delete;

  // An iBeacon of the host's UUID on the air; its identifier removes it.
  platform::Uuid addBeacon(int major, int minor, int rssi) {
    auto beacon = platform::sim::SimPlatform::iBeaconAdvertiser(kProximityUuid, major, minor, -59, rssi);
    phone.radio->addAdvertiser(beacon);
    return beacon.identifier;
  }

  platform::sim::SimPlatform phone;
  std::shared_ptr<kestrine::KSInstanceProvider> provider;
  std::shared_ptr<kestrine::KSBeaconManager> regions;
};

}  // namespace velmora::testing
