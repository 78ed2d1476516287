/*
 * Tests SimLocation against a VirtualScheduler's virtual clock, a SimRadio whose advertisers emit
 * frames, and a Listener delegate that records each callback. The fixture scripts
 * AuthorizedAlways, makes one manager on a serial queue and runs until idle, so the manager's
 * first authorisation post has been delivered before each test starts. Each test then advances
 * virtual time and checks the exact millisecond of monitoring events and ranging reports. Other
 * tests cover the order of ranged beacons, gating by authorisation and the distance filter.
 */
#include "platform/sim/SimLocation.h"

#include <gtest/gtest.h>


#include "platform/dispatch/VirtualScheduler.h"

namespace velmora::platform::sim {
namespace {

using location::AuthorizationStatus;
using location::Beacon;
using location::BeaconRegion;
using location::Proximity;
using location::RegionState;

const Uuid kUuid = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");

// Records every delegate callback so tests can compare whole sequences.
class Listener final : public location::LocationManagerDelegate {
 public:
  explicit Listener(dispatch::VirtualScheduler& s) : s_(s) {}
  std::vector<std::string> log;  // "<ms> <event> <region>"
  // Each ranging report with the virtual time in milliseconds at which it arrived.
  std::vector<std::pair<std::int64_t, std::vector<Beacon>>> ranged;
  std::vector<AuthorizationStatus> statuses;
  std::vector<location::Location> fixes;

  void didChangeAuthorization(AuthorizationStatus s) override { statuses.push_back(s); }
  void didUpdateLocations(const std::vector<location::Location>& l) override { fixes.insert(fixes.end(), l.begin(), l.end()); }
  void didEnterRegion(const BeaconRegion& r) override { add("enter", r); }
  void didExitRegion(const BeaconRegion& r) override { add("exit", r); }
  void didDetermineState(RegionState state, const BeaconRegion& r) override {
    // The state's integer value; the tests expect 1 beside an enter and 2 beside an exit.
    add("state" + std::to_string(static_cast<int>(state)), r);
  }
  void monitoringDidFail(const BeaconRegion& r, const Error&) override { add("monitoring-failed", r); }
  void didRangeBeacons(const std::vector<Beacon>& beacons, const BeaconRegion&) override {
    ranged.emplace_back(now(), beacons);
  }

 private:
  // Uptime counted in microseconds divided by 1000, so 3 s of virtual time logs as 3000.
  std::int64_t now() const { return s_.manualClock()->uptime().count() / 1000; }
  void add(const std::string& what, const BeaconRegion& r) {
    log.push_back(std::to_string(now()) + " " + what + " " + r.identifier());
  }
  dispatch::VirtualScheduler& s_;
};

struct LocationFixture : ::testing::Test {
  // Members initialise in declaration order, so the radio and sim are built on this scheduler.
  std::shared_ptr<dispatch::VirtualScheduler> scheduler = std::make_shared<dispatch::VirtualScheduler>();
  std::shared_ptr<SimRadio> radio = SimRadio::create(scheduler);
  std::shared_ptr<SimLocation> sim = SimLocation::create(scheduler, radio);
  std::shared_ptr<Listener> listener = std::make_shared<Listener>(*scheduler);
  std::shared_ptr<dispatch::Queue> queue = scheduler->makeSerialQueue("sdk");
  std::shared_ptr<location::LocationManager> manager;

  void SetUp() override {
    // Set before the manager exists so its first posted status is AuthorizedAlways.
    sim->setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
    manager = sim->makeManager(listener, queue);
    scheduler->runUntilIdle();
  }

  // An iBeacon frame through the radio, measured power -59.
  static SimAdvertiser beacon(std::uint16_t major, std::uint16_t minor, double interval, int rssi) {
    // The frame is this four-byte prefix, the 16 UUID bytes, then major and minor high byte first
    // and a final measured-power byte.
    Bytes m = {0x4C, 0x00, 0x02, 0x15};
    m.insert(m.end(), kUuid.bytes().begin(), kUuid.bytes().end());
    m.insert(m.end(), {static_cast<std::uint8_t>(major >> 8), static_cast<std::uint8_t>(major),
                       static_cast<std::uint8_t>(minor >> 8), static_cast<std::uint8_t>(minor), 0xC5});
    // A random identifier lets each advertiser be removed on its own.
    return {.identifier = Uuid::random(),
            .advertisement = {.manufacturerData = m},
            .intervalSeconds = interval,
            .rssi = rssi};
  }
};

TEST_F(LocationFixture, AuthorisationIsPostedOnceToEachNewManager) {
  EXPECT_EQ(listener->statuses, std::vector<AuthorizationStatus>{AuthorizationStatus::AuthorizedAlways});
  auto other = std::make_shared<Listener>(*scheduler);
  sim->setAuthorizationStatus(AuthorizationStatus::NotDetermined);
  auto second = sim->makeManager(other, queue);
  sim->setAuthorizationAnswer(AuthorizationStatus::AuthorizedWhenInUse);
  second->requestWhenInUseAuthorization();
  scheduler->runUntilIdle();
  // A new manager gets the current status once on creation, then the answer to its request.
  EXPECT_EQ(other->statuses, (std::vector<AuthorizationStatus>{AuthorizationStatus::NotDetermined,
                                                               AuthorizationStatus::AuthorizedWhenInUse}));
  // The first manager also sees both changes: its initial AuthorizedAlways, NotDetermined and
  // AuthorizedWhenInUse make three.
  EXPECT_EQ(listener->statuses.size(), 3u);
}

TEST_F(LocationFixture, MonitoringEntersAtTheFirstMatchAndExitsTenSecondsAfterTheLast) {
  auto majorOnly = BeaconRegion::make(kUuid, 7, "major-only");
  auto exact = BeaconRegion::make(kUuid, 7, 1, "exact");
  auto elsewhere = BeaconRegion::make(kUuid, 8, "elsewhere");
  manager->startMonitoring(majorOnly);
  manager->startMonitoring(exact);
  manager->startMonitoring(elsewhere);
  // The start-of-monitoring state reports are let through and then cleared, so only later events
  // are checked.
  scheduler->advanceBy(2);
  listener->log.clear();

  // Minor 42 misses the exact region's minor 1, and major 7 misses the elsewhere region's major 8.
  auto b = beacon(7, 42, 0.5, -60);  // minor 42: in the major-only region only
  // A phase of 1 s after the 2 s already advanced puts the first frame at 3 s.
  b.phaseSeconds = 1;
  radio->addAdvertiser(b);
  scheduler->advanceBy(5);  // frames at 3 s .. 7 s
  radio->removeAdvertiser(b.identifier);
  scheduler->advanceBy(20);
  // The last frame at 7 s plus the ten-second inside window gives the exit at 17000.
  EXPECT_EQ(listener->log, (std::vector<std::string>{"3000 enter major-only", "3000 state1 major-only",
                                                      "17000 exit major-only", "17000 state2 major-only"}));
}

TEST_F(LocationFixture, FirstStateAfterStartIsReportedWithoutAnExit) {
  radio->addAdvertiser(beacon(1, 1, 1, -60));
  // The first frame went out at 0 s, so the beacon counts as heard when monitoring starts at 500
  // ms.
  scheduler->advanceBy(0.5);
  manager->startMonitoring(BeaconRegion::make(kUuid, 1, "here"));
  manager->startMonitoring(BeaconRegion::make(kUuid, 2, "there"));
  manager->requestState(BeaconRegion::make(kUuid, 2, "there"));
  scheduler->runUntilIdle();
  // "there" is reported outside without an exit, and requestState reports it a second time.
  EXPECT_EQ(listener->log, (std::vector<std::string>{"500 enter here", "500 state1 here", "500 state2 there",
                                                      "500 state2 there"}));

  sim->failMonitoring("broken", Error("test", 1, "no"));
  // The failure was scripted before the start, so the region is not added and two regions stay
  // monitored.
  manager->startMonitoring(BeaconRegion::make(kUuid, "broken"));
  scheduler->runUntilIdle();
  EXPECT_EQ(listener->log.back(), "500 monitoring-failed broken");
  EXPECT_EQ(manager->monitoredRegions().size(), 2u);
}

TEST_F(LocationFixture, RangingReportsEverySecondWithStaleBeaconsAtRssiZero) {
  auto steady = beacon(1, 1, 0.1, -59);  // 1 m: near
  auto close = beacon(1, 2, 0.1, -50);   // 0.35 m: immediate
  radio->addAdvertiser(steady);
  radio->addAdvertiser(close);
  manager->startRangingBeacons(BeaconRegion::make(kUuid, "all"));
  scheduler->advanceBy(3.5);
  radio->removeAdvertiser(close.identifier);  // last heard at 3.5 s
  scheduler->advanceBy(6.5);
  ASSERT_EQ(listener->ranged.size(), 10u);
  // Reports come on each whole second, 1000 through 10000.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(listener->ranged[i].first, static_cast<std::int64_t>(i + 1) * 1000);

  // With measured power -59, an rssi of -50 gives about 0.35 m and -59 gives 1.0 m, so minor 2
  // sorts first.
  const auto& third = listener->ranged[2].second;  // at 3 s: both heard, nearest first
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].minor, 2);
  EXPECT_EQ(third[0].proximity, Proximity::Immediate);
  EXPECT_EQ(third[0].rssi, -50);
  EXPECT_EQ(third[1].minor, 1);
  EXPECT_DOUBLE_EQ(third[1].accuracy, 1.0);
  EXPECT_EQ(third[1].proximity, Proximity::Near);

  const auto& fifth = listener->ranged[4].second;  // at 5 s: the close one silent for 1.5 s
  ASSERT_EQ(fifth.size(), 2u);
  EXPECT_EQ(fifth[1].minor, 2);
  EXPECT_EQ(fifth[1].rssi, 0);
  // A stale beacon is listed after the heard ones with rssi 0, accuracy -1 and unknown proximity.
  EXPECT_EQ(fifth[1].accuracy, -1);
  EXPECT_EQ(fifth[1].proximity, Proximity::Unknown);
  EXPECT_EQ(listener->ranged[6].second.size(), 1u);  // at 7 s: gone after 3 s of silence

  radio->removeAdvertiser(steady.identifier);
  scheduler->advanceBy(5);
  // The steady beacon went silent at 10 s, so the reports at 11 to 15 s bring the count to 15 and
  // the last is empty.
  EXPECT_TRUE(listener->ranged.back().second.empty());  // empty reports keep coming
  EXPECT_EQ(listener->ranged.size(), 15u);

  // A fixed 5 m from the model makes the beacon far.
  sim->setAccuracyModel([](int, int) { return 5.0; });
  radio->addAdvertiser(steady);
  scheduler->advanceBy(1);
  ASSERT_EQ(listener->ranged.back().second.size(), 1u);
  EXPECT_EQ(listener->ranged.back().second[0].proximity, Proximity::Far);
}

// Beacons at the same distance, and stale ones, are listed by major and minor whatever order
// they were heard in, also after a stream of passing beacons has grown and swept the table
// of beacons heard.
TEST_F(LocationFixture, RangingListsTiesAndStaleBeaconsByMajorAndMinor) {
  manager->startRangingBeacons(BeaconRegion::make(kUuid, "all"));
  // 300 frames 0.05 s apart span 15 s, each beacon heard once.
  for (std::uint16_t i = 0; i < 300; ++i) {  // 15 s of passing beacons, each heard once
    sim->hear(kUuid, 7, i, -59, -70);
    scheduler->advanceBy(0.05);
  }
  // The last passing beacon, heard just before 15 s, has been silent for over 5 s by 20 s.
  scheduler->advanceBy(5);  // at 20 s: none of them is listed any more
  for (auto [major, minor] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{2, 4}, {1, 8}, {2, 3}}) {
    sim->hear(kUuid, major, minor, -59, -65);
  }
  // Heard at 20 s, these three are fresh at the 21 s report and stale at the 22 s report.
  scheduler->advanceBy(1.5);  // stale at the next report
  for (auto [major, minor] :
       std::vector<std::pair<std::uint16_t, std::uint16_t>>{{3, 9}, {1, 5}, {2, 1}, {1, 9}, {1, 2}, {3, 1}}) {
    // At 21.5 s six more are heard; only (1,9) is louder and so nearer than the rest.
    sim->hear(kUuid, major, minor, -59, major == 1 && minor == 9 ? -50 : -65);
  }
  scheduler->advanceBy(0.5);
  ASSERT_EQ(listener->ranged.back().first, 22000);
  std::vector<std::pair<int, int>> listed;
  for (const auto& b : listener->ranged.back().second) listed.emplace_back(b.major, b.minor);
  // (1,9) comes first as the nearest, the equal-distance ones follow by major and minor, and the
  // stale three come last, also by major and minor.
  EXPECT_EQ(listed, (std::vector<std::pair<int, int>>{
                        {1, 9}, {1, 2}, {1, 5}, {2, 1}, {3, 1}, {3, 9}, {1, 8}, {2, 3}, {2, 4}}));
}

TEST_F(LocationFixture, NothingIsHeardWithoutAuthorisation) {
  sim->setAuthorizationStatus(AuthorizationStatus::Denied);
  manager->startMonitoring(BeaconRegion::make(kUuid, "r"));
  manager->startRangingBeacons(BeaconRegion::make(kUuid, "r"));
  manager->startUpdatingLocation();
  radio->addAdvertiser(beacon(1, 1, 0.1, -60));
  sim->setLocation({.latitude = 1, .longitude = 2, .horizontalAccuracy = 5});
  scheduler->advanceBy(3);
  EXPECT_TRUE(listener->ranged.empty());
  EXPECT_TRUE(listener->fixes.empty());
  // The test expects the manager to hold a position even though no fix was delivered.
  EXPECT_TRUE(manager->location().has_value());
}

TEST_F(LocationFixture, PositionsHonourTheDistanceFilter) {
  manager->setDistanceFilter(100);
  manager->startUpdatingLocation();
  sim->setLocation({.latitude = 51.5, .longitude = -0.1, .horizontalAccuracy = 5});
  sim->setLocation({.latitude = 51.5001, .longitude = -0.1, .horizontalAccuracy = 5});  // 11 m on
  sim->setLocation({.latitude = 51.502, .longitude = -0.1, .horizontalAccuracy = 5});   // 222 m on
  scheduler->runUntilIdle();
  // The first fix is delivered, the 11 m move falls under the 100 m filter, and the 222 m move is
  // delivered.
  ASSERT_EQ(listener->fixes.size(), 2u);
  EXPECT_EQ(listener->fixes[1].latitude, 51.502);
  manager->stopUpdatingLocation();
  sim->setLocation({.latitude = 52, .longitude = 0});
  scheduler->runUntilIdle();
  // After stopUpdatingLocation no further fix arrives.
  EXPECT_EQ(listener->fixes.size(), 2u);
}

}  // namespace
}  // namespace velmora::platform::sim
