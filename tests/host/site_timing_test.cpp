// When a host hears that the device left a site: the site loaded without the cloud, its one
// beacon on the air, then gone. The delay from the beacon's last frame to the exit is what
// the README states: location services keep ranging a silent beacon for a few seconds, and
// the site is left five seconds after the last pass that had its beacon.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "HostSdk.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSSite.h"
#include "beacons/ranging/KSBeaconManager.h"

namespace hostsuite {
namespace {

using namespace velmora::kestrine;

class ExitClock : public KSMicroLocationManagerDelegate {
 public:
  explicit ExitClock(SimPlatform& phone) : phone_(phone) {}
  void microLocationManagerDidEnterSite(KSMicroLocationManager*, std::shared_ptr<KSSite>) override { ++enters; }
  void microLocationManagerDidExitSite(KSMicroLocationManager*, std::shared_ptr<KSSite>) override {
    exitAt = phone_.scheduler->clock()->now();
  }
  int enters = 0;
  std::optional<velmora::platform::Date> exitAt;

 private:
  SimPlatform& phone_;
};

TEST(HostSiteTiming, ASiteIsLeftNineSecondsAfterItsBeaconsLastFrame) {
  HostSdk host;
  HostSdk::offlineOptions();
  KestrineSDK::startRunning([](int) {});
  host.phone.runUntilIdle();
  auto regions = KSBeaconManager::create();
  auto region = std::make_shared<KSBeaconRegion>();
  region->setIdentifier("sites");
  region->setProximityUUIDString(kProximityUuid);
  regions->startMonitoringBeaconRegion(region);

  auto manager = KSMicroLocationManager::sharedManager();
  auto clock = std::make_shared<ExitClock>(host.phone);
  std::shared_ptr<KSMicroLocationManagerDelegate> delegate = clock;
  manager->setDelegate(delegate);
  const auto sites = manager->loadSitesFromJSON(std::string(R"({"sites": [{"id": "s"}], "beacons": [{"id": "b",
      "siteID": "s", "proximityUUID": ")") + kProximityUuid + R"(", "major": 1, "minor": 2}]})");
  ASSERT_TRUE(sites);
  manager->startMonitoringSite(sites->front());

  const auto beacon = SimPlatform::iBeaconAdvertiser(kProximityUuid, 1, 2, -59, -60);
  host.phone.radio->addAdvertiser(beacon);
  host.phone.advanceBy(20.05);
  ASSERT_EQ(clock->enters, 1);
  host.phone.radio->removeAdvertiser(beacon.identifier);
  const auto gone = host.phone.scheduler->clock()->now();
  host.phone.advanceBy(30);
  ASSERT_TRUE(clock->exitAt);
  const double seconds = clock->exitAt->timeIntervalSince(gone);
  char shown[32];
  const char* end = std::to_chars(shown, shown + sizeof shown, seconds, std::chars_format::fixed, 2).ptr;
  std::printf("site exit %.*s s after the last frame\n", static_cast<int>(end - shown), shown);
  EXPECT_GE(seconds, 8.0);
  EXPECT_LE(seconds, 10.0);
  regions.reset();
}

}  // namespace
}  // namespace hostsuite
