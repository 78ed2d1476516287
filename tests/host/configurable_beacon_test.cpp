// A configurable beacon of the maker's kind put on the simulated phone's air with one call,
// ranged by the SDK without the beacon cloud (its record loaded from the beacon's own JSON),
// and given new settings offline: the beacon takes the settings sealed under its passcode and
// refuses the login of a host that gives another.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "HostSdk.h"
#include "beacons/configuration/KSSettingsKeys.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/ranging/KSBeaconManager.h"
#include "platform/sim/SimConfigurableBeacon.h"

namespace hostsuite {
namespace {

using namespace velmora::kestrine;
using velmora::platform::Dict;
using velmora::platform::Value;
using velmora::platform::sim::SimConfigurableBeacon;

// Keeps the most recently ranged beacon whose ID is "b-1" and ignores all others; it stays null if
// that beacon is never heard.
class Ranged : public KSBeaconManagerDelegate {
 public:
  void beaconManagerDidRangeKestrineBeacons(KSBeaconManager&, Beacons beacons) override {
    for (const auto& b : beacons) {
      if (b->beaconID() == "b-1") beacon = b;
    }
  }
  std::shared_ptr<KSBeacon> beacon;
};

// Counts the success and failure callbacks of one settings update; error holds the description of
// the last failure.
struct Outcome {
  int successes = 0;
  int failures = 0;
  std::string error;
};

class HostConfigurableBeacon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Offline options are set before the SDK starts; runUntilIdle drives the simulated scheduler
    // so that the start callback fires, and the ASSERT stops the test if it never did.
    HostSdk::offlineOptions();
    std::optional<int> started;
    KestrineSDK::startRunning([&](int status) { started = status; });
    host.phone.runUntilIdle();
    ASSERT_TRUE(started);
    regions = KSBeaconManager::create();
    // setDelegate takes the base delegate type, so the Ranged pointer is converted first; the
    // fixture keeps its own copy to read the ranged beacon back.
    std::shared_ptr<KSBeaconManagerDelegate> delegate = ranged;
    regions->setDelegate(delegate);
    auto region = std::make_shared<KSBeaconRegion>();
    region->setIdentifier("beacons");
    region->setProximityUUIDString(kProximityUuid);
    // Monitoring this proximity UUID is what makes beacons added under it get ranged and reported
    // to Ranged.
    regions->startMonitoringBeaconRegion(region);
    host.phone.runUntilIdle();
  }
  void TearDown() override {
    // The manager is released before the simulated beacon, in the reverse order of their setup.
    regions.reset();
    beacon.reset();
  }

  // The beacon's record loaded as the cloud would give it, and the beacon heard.
  std::shared_ptr<KSBeacon> rangedRecord() {
    velmora::platform::Error error;
    // Wraps the simulated beacon's own record in the "beacons" document that loadSites takes,
    // which stands in for the cloud's answer.
    auto document = Value::makeDict({{"beacons", Value::makeArray({beacon->record("b-1")})}});
    EXPECT_TRUE(KSMicroLocationManager::sharedManager()->loadSites(document, &error)) << error.localizedDescription;
    // Advances the simulated phone so that ranging runs and reports the beacon to Ranged.
    host.phone.advanceBy(5);
    return ranged->beacon;
  }

  Outcome update(const std::shared_ptr<KSBeacon>& record, const std::string& passcode) {
    // The outcome is shared with the callbacks because runUntil can return on its time bound while
    // they are still pending.
    auto outcome = std::make_shared<Outcome>();
    // Asks for major 1 and minor 23 on a beacon that starts at minor 22; the middle callback is
    // ignored.
    record->updateSettingsOffPlatformWithSettings(
        Dict{{std::string(KSSettingsUpdateCurrentPasscodeKey), Value(passcode)},
             {std::string(KSSettingsUpdateMajorKey), Value(1)},
             {std::string(KSSettingsUpdateMinorKey), Value(23)}},
        [outcome](Value) { ++outcome->successes; }, [](Value) {},
        [outcome](velmora::platform::Error e) {
          ++outcome->failures;
          outcome->error = e.localizedDescription;
        });
    // Runs the simulated scheduler until either callback has fired, bounded at 120; on that bound
    // both counts stay zero.
    host.phone.scheduler->runUntil([outcome] { return outcome->successes + outcome->failures > 0; }, 120);
    return *outcome;
  }

  HostSdk host;
  std::shared_ptr<Ranged> ranged = std::make_shared<Ranged>();
  std::shared_ptr<KSBeaconManager> regions;
  std::shared_ptr<SimConfigurableBeacon> beacon;
};

TEST_F(HostConfigurableBeacon, IsRangedWithItsRecordAndTakesSettingsSealedUnderItsPasscode) {
  // The beacon advertises both the AES-128-CMAC and the legacy settings-update features, with its
  // passcode set to 424242.
  beacon = host.phone.addConfigurableBeacon({.proximityUuid = kProximityUuid,
                                             .major = 1,
                                             .minor = 22,
                                             .featureBitmask = SimConfigurableBeacon::kFeatureAes128CmacSettingsUpdate |
                                                               SimConfigurableBeacon::kFeatureLegacySettingsUpdate,
                                             .passcode = "424242"});
  EXPECT_EQ(beacon->iBeaconKey(), beaconId(1, 22));
  auto record = rangedRecord();
  ASSERT_TRUE(record) << "the beacon was never ranged";
  EXPECT_EQ(record->featureBitmask(), beacon->options().featureBitmask);
  EXPECT_EQ(record->peripheralIdentifier(), beacon->identifier()) << "the SDK cannot tell which peripheral to connect";

  // Wrong passcode first: one failure, a single login write, and no sealed settings payload on the
  // beacon.
  const auto refused = update(record, "123456");
  EXPECT_EQ(refused.successes, 0);
  EXPECT_EQ(refused.failures, 1) << "settings sealed under another passcode were taken";
  EXPECT_EQ(refused.error, "KSBeaconAuthLoginCommand Failed Login") << "a wrong passcode is a refused login";
  EXPECT_EQ(beacon->login()->milkWrites().size(), 1u) << "a refused login is never retried";
  EXPECT_TRUE(beacon->settings()->encrypted().payloads().empty());

  host.phone.advanceBy(10);  // heard again after the failed job
  // The right passcode must give exactly one success and one encrypted settings payload.
  const auto taken = update(record, "424242");
  EXPECT_EQ(taken.successes, 1) << taken.error;
  EXPECT_EQ(taken.failures, 0);
  EXPECT_EQ(beacon->settings()->encrypted().payloads().size(), 1u);
}

TEST_F(HostConfigurableBeacon, WithoutItsOwnFramesTheSdkCannotReachIt) {
  // Only the standard iBeacon frame: ranged by location services, but the scan never sees
  // the peripheral, so an update cannot connect.
  beacon = host.phone.addConfigurableBeacon(
      {.proximityUuid = kProximityUuid, .major = 1, .minor = 22, .frames = {SimConfigurableBeacon::Frame::IBeacon}});
  auto record = rangedRecord();
  ASSERT_TRUE(record) << "the beacon was never ranged";
  // A beacon heard only through its iBeacon frame has no peripheral identifier, so the update has
  // nothing to connect to.
  EXPECT_FALSE(record->peripheralIdentifier());
  const auto outcome = update(record, "123456");
  EXPECT_EQ(outcome.successes, 0);
  EXPECT_TRUE(beacon->settings()->encrypted().payloads().empty());
}

TEST(HostConfigurableBeaconOptions, TheUuidMayBeWrittenInAnyCaseWithOrWithoutDashes) {
  SimPlatform phone;
  // A lowercase UUID without dashes gives the same beacon key, and the record carries the UUID in
  // kProximityUuid's form.
  auto beacon = phone.addConfigurableBeacon({.proximityUuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0", .major = 1, .minor = 22});
  EXPECT_EQ(beacon->iBeaconKey(), beaconId(1, 22));
  EXPECT_EQ(*beacon->record("b-1")["proximityUUID"].string(), kProximityUuid);
}

TEST(HostConfigurableBeaconOptions, AnImpossibleBeaconIsRefusedAtOnce) {
  SimPlatform phone;
  // Each option set is refused with invalid_argument: text that is not a UUID, a major of 70000
  // (above 65535), an empty frame list, and a 3-byte cloud key.
  EXPECT_THROW(phone.addConfigurableBeacon({.proximityUuid = "not a uuid"}), std::invalid_argument);
  EXPECT_THROW(phone.addConfigurableBeacon({.proximityUuid = kProximityUuid, .major = 70000}), std::invalid_argument);
  EXPECT_THROW(phone.addConfigurableBeacon({.proximityUuid = kProximityUuid, .frames = {}}), std::invalid_argument);
  EXPECT_THROW(phone.addConfigurableBeacon({.proximityUuid = kProximityUuid, .cloudKey = velmora::platform::Bytes(3)}),
               std::invalid_argument);
}

}  // namespace
}  // namespace hostsuite
