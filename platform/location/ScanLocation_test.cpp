/*
 * Checks the scan-based location services against a simulated radio driven by a virtual scheduler.
 * The fixture builds the radio, then the services over its central maker, then one manager that
 * reports to a Listener on a serial queue. Each test moves virtual time with advanceBy or
 * runUntilIdle and compares what the Listener recorded, stamped in virtual milliseconds. The three
 * tests cover a beacon appearing and vanishing, a radio that is unsupported and then power-cycled,
 * and positions set by the host.
 */
#include "platform/location/ScanLocation.h"

#include <gtest/gtest.h>

#include "platform/dispatch/VirtualScheduler.h"
#include "platform/sim/SimRadio.h"

namespace velmora::platform::location {
namespace {

using bluetooth::CentralState;

// The region and every simulated frame carry this one UUID, so the frames match the region being
// monitored and ranged.
const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");

// Records what a manager reports, stamped with the virtual uptime in milliseconds.
class Listener final : public LocationManagerDelegate {
 public:
  explicit Listener(dispatch::VirtualScheduler& s) : s_(s) {}
  std::vector<std::string> log;
  std::vector<std::pair<std::int64_t, std::vector<Beacon>>> ranged;
  std::vector<AuthorizationStatus> statuses;
  std::vector<Location> fixes;

  void didChangeAuthorization(AuthorizationStatus s) override { statuses.push_back(s); }
  void didUpdateLocations(const std::vector<Location>& l) override { fixes.insert(fixes.end(), l.begin(), l.end()); }
  void didEnterRegion(const BeaconRegion& r) override { add("enter", r); }
  void didExitRegion(const BeaconRegion& r) override { add("exit", r); }
  void didDetermineState(RegionState state, const BeaconRegion& r) override {
    add("state" + std::to_string(static_cast<int>(state)), r);
  }
  void monitoringDidFail(const BeaconRegion& r, const Error&) override { add("monitoring-failed", r); }
  void rangingDidFail(const BeaconRegion& r, const Error&) override { add("ranging-failed", r); }
  void didRangeBeacons(const std::vector<Beacon>& beacons, const BeaconRegion&) override {
    ranged.emplace_back(now(), beacons);
  }
  // Dividing the clock's count by 1000 gives the millisecond stamps the tests expect, such as 2050
  // for the first ranging report.
  std::int64_t now() const { return s_.manualClock()->uptime().count() / 1000; }

 private:
  void add(const std::string& what, const BeaconRegion& r) {
    // Entries read "<ms> <event> <region id>", for example "1100 enter lanes". A state is logged
    // as its integer value, so the tests compare against "state1" and "state2".
    log.push_back(std::to_string(now()) + " " + what + " " + r.identifier());
  }
  dispatch::VirtualScheduler& s_;
};

// The scan-based services over a simulated radio that shows iBeacon frames to scans, as a
// Linux host's Bluetooth does.
struct ScanLocationOnSimRadio : ::testing::Test {
  std::shared_ptr<dispatch::VirtualScheduler> scheduler = std::make_shared<dispatch::VirtualScheduler>();
  std::shared_ptr<sim::SimRadio> radio;
  std::shared_ptr<ScanLocation> services;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>(*scheduler);
  std::shared_ptr<LocationManager> manager;
  const BeaconRegion region = BeaconRegion::make(kUuid, "lanes");

  // The radio has to exist before the services can take its central maker. runUntilIdle lets the
  // first authorization report arrive before a test looks at statuses.
  void start(CentralState power) {
    radio = sim::SimRadio::create(scheduler, power);
    radio->setShowsIBeaconFramesToScans(true);
    services = ScanLocation::create(scheduler, std::make_shared<bluetooth::CentralMaker>(radio->centralMaker()));
    manager = services->makeManager(listener, scheduler->makeSerialQueue("sdk"));
    scheduler->runUntilIdle();
  }

  static sim::SimAdvertiser beacon(std::uint16_t major, std::uint16_t minor, int rssi) {
    Bytes m = {0x4C, 0x00, 0x02, 0x15};
    m.insert(m.end(), kUuid.bytes().begin(), kUuid.bytes().end());
    m.insert(m.end(), {static_cast<std::uint8_t>(major >> 8), static_cast<std::uint8_t>(major),
                       static_cast<std::uint8_t>(minor >> 8), static_cast<std::uint8_t>(minor), 0xC5});
    // Each beacon gets a fresh random identifier, so the first test keeps it in order to remove
    // that advertiser later. With a 0.1 s interval, frames go out on the 100 ms marks.
    return {.identifier = Uuid::random(), .advertisement = {.manufacturerData = m}, .intervalSeconds = 0.1, .rssi = rssi};
  }
};

TEST_F(ScanLocationOnSimRadio, MonitorsAndRangesFromAnyCentralsScans) {
  start(CentralState::PoweredOn);
  EXPECT_EQ(listener->statuses, std::vector<AuthorizationStatus>{AuthorizationStatus::AuthorizedAlways});
  EXPECT_TRUE(services->locationServicesEnabled());
  EXPECT_TRUE(services->isRangingAvailable());
  EXPECT_EQ(services->centralState(), CentralState::PoweredOn);

  auto lane = beacon(1, 2, -65);
  const Uuid laneId = lane.identifier;
  radio->addAdvertiser(lane);
  scheduler->advanceBy(1);
  manager->startMonitoring(region);
  scheduler->advanceBy(0.05);
  // The frames before monitoring were not scanned for: the region starts outside.
  manager->startRangingBeacons(region);
  scheduler->advanceBy(3);
  // Monitoring begins at 1000 ms and the state is outside (2) at once. The next 100 ms frame goes
  // out at 1100 ms, which gives enter and then inside (1) with the same stamp.
  EXPECT_EQ(listener->log, (std::vector<std::string>{"1000 state2 lanes", "1100 enter lanes", "1100 state1 lanes"}));

  ASSERT_EQ(listener->ranged.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Ranging starts at 1050 ms, after the extra 0.05 s. Reports follow at 2050, 3050 and 4050,
    // and advanceBy(3) stops at 4050, so there are exactly three.
    EXPECT_EQ(listener->ranged[i].first, 2050 + 1000 * static_cast<std::int64_t>(i)) << "once a second from the start";
    ASSERT_EQ(listener->ranged[i].second.size(), 1u);
    const Beacon& b = listener->ranged[i].second[0];
    EXPECT_EQ(b.proximityUUID, kUuid);
    EXPECT_EQ(b.major, 1);
    EXPECT_EQ(b.minor, 2);
    EXPECT_EQ(b.rssi, -65);
    // The accuracy is computed from -59 and the beacon's rssi of -65, and a beacon at that rssi is
    // expected to count as Near.
    EXPECT_DOUBLE_EQ(b.accuracy, RegionTracker::defaultAccuracy(-59, -65));
    EXPECT_EQ(b.proximity, Proximity::Near);
  }

  radio->removeAdvertiser(laneId);
  const std::int64_t lastHeard = 4000;  // the last frame went out at 4.0 s
  scheduler->advanceBy(12);
  // Exit and outside both come 10 s after the last frame (4000 + 10000 = 14000), well inside the
  // 12 s advance that ends at 16050.
  EXPECT_EQ(listener->log.back(), std::to_string(lastHeard + 10000) + " state2 lanes");
  EXPECT_EQ(listener->log[listener->log.size() - 2], std::to_string(lastHeard + 10000) + " exit lanes");
  // ranged[3] is the report at 5050, after removal. The beacon is still listed but with rssi 0 and
  // Unknown proximity, and by the final report the list is empty.
  const auto& stale = listener->ranged[3].second;
  ASSERT_EQ(stale.size(), 1u) << "the beacon stays, unheard, for a while";
  EXPECT_EQ(stale[0].rssi, 0);
  EXPECT_EQ(stale[0].proximity, Proximity::Unknown);
  EXPECT_TRUE(listener->ranged.back().second.empty());
}

TEST_F(ScanLocationOnSimRadio, AnUnusableRadioFailsStartsAndAPowerCycleInterruptsRangingOnly) {
  start(CentralState::Unsupported);
  EXPECT_FALSE(services->isMonitoringAvailableForBeaconRegions());
  EXPECT_FALSE(services->isRangingAvailable());
  EXPECT_TRUE(services->locationServicesEnabled()) << "the switch is not Bluetooth's";
  EXPECT_EQ(services->authorizationStatus(), AuthorizationStatus::AuthorizedAlways);
  manager->startMonitoring(region);
  manager->startRangingBeacons(region);
  scheduler->runUntilIdle();
  // With an unsupported radio both starts fail at once, at 0 ms, and the failed ranging leaves no
  // ranged region behind.
  EXPECT_EQ(listener->log, (std::vector<std::string>{"0 monitoring-failed lanes", "0 ranging-failed lanes"}));
  EXPECT_TRUE(manager->rangedRegions().empty());

  // Power on makes ranging available, and a new startRangingBeacons after the earlier failure
  // works. Its first report comes at 1000 ms.
  radio->setPowerState(CentralState::PoweredOn);
  scheduler->runUntilIdle();
  EXPECT_TRUE(services->isRangingAvailable());
  radio->addAdvertiser(beacon(1, 2, -65));
  manager->startRangingBeacons(region);
  scheduler->advanceBy(1);
  ASSERT_EQ(listener->ranged.size(), 1u);
  EXPECT_EQ(listener->ranged.back().second.size(), 1u);

  listener->log.clear();
  radio->setPowerState(CentralState::PoweredOff);
  scheduler->advanceBy(5);
  // Power off at 1000 ms gives a single ranging-failed, but the region stays ranged.
  EXPECT_EQ(listener->log, std::vector<std::string>{"1000 ranging-failed lanes"}) << "once, at the change";
  EXPECT_TRUE(services->isRangingAvailable()) << "off is not unsupported: ranging waits for the radio";
  // Five more reports, from 2000 to 6000 ms, follow the one before, and each is empty while the
  // radio is off.
  ASSERT_EQ(listener->ranged.size(), 6u) << "reports go on while the radio is off";
  EXPECT_TRUE(listener->ranged.back().second.empty());

  radio->setPowerState(CentralState::PoweredOn);
  scheduler->advanceBy(1);
  // Power returns at 6000 ms, and the report at 7000 holds the beacon again without any new start
  // call.
  ASSERT_EQ(listener->ranged.size(), 7u);
  ASSERT_EQ(listener->ranged.back().second.size(), 1u) << "the scan came back by itself";
  EXPECT_EQ(listener->ranged.back().second[0].rssi, -65);
}

TEST_F(ScanLocationOnSimRadio, PositionsComeFromTheHostOnly) {
  start(CentralState::PoweredOn);
  EXPECT_FALSE(services->significantLocationChangeMonitoringAvailable());
  const Location fix{.latitude = 52.37, .longitude = 4.89, .horizontalAccuracy = 5};
  // A fix given before startUpdatingLocation is neither delivered nor kept, so location() stays
  // empty after updating begins.
  services->setLocation(fix);
  scheduler->runUntilIdle();
  EXPECT_TRUE(listener->fixes.empty()) << "not updating yet";
  manager->startUpdatingLocation();
  scheduler->runUntilIdle();
  EXPECT_EQ(manager->location(), std::nullopt) << "no source has spoken since";
  // Only a fix set after updating has started reaches the listener and becomes location().
  services->setLocation(fix);
  scheduler->runUntilIdle();
  EXPECT_EQ(listener->fixes, std::vector<Location>{fix});
  EXPECT_EQ(manager->location(), fix);
}

}  // namespace
}  // namespace velmora::platform::location
