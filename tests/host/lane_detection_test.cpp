// Lane detection as a host app drives it: BeaconService made first (before anything else of
// the beacon SDK), then initService and startService, then a beacon region of its own and
// iBeacon traffic on the simulated radio; the car-park lookups go to a loopback parking
// service. And the host's setters called from inside each of the service's callbacks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "HostParkingService.h"
#include "HostSdk.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/ranging/KSBeaconManager.h"
#include "parking/carpark_api/DetailsResult.h"
#include "parking/carpark_api/LaneModel.h"
#include "parking/lane_detection/BeaconModel.h"
#include "parking/lane_detection/BeaconService.h"
#include "parking/lane_detection/BeaconServiceDelegate.h"
#include "parking/lane_detection/ParkingLookups.h"
#include "parking/sim/SimParkingService.h"
#include "parking/user_api/UserAPI.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"

namespace hostsuite {
namespace {

using velmora::BeaconModel;
using velmora::BeaconService;
using velmora::BeaconServiceDelegate;
using velmora::LaneModel;

class LaneRecorder : public BeaconServiceDelegate {
 public:
  void carParkNameChanged(const std::string& name) override { names.push_back(name); }
  void carParkIdChanged(std::int64_t id) override { carParkIds.push_back(id); }
  void beaconsChanged(const std::vector<std::shared_ptr<BeaconModel>>& beacons) override {
    if (!beacons.empty()) ++beaconReports;
  }
  void closestLaneChanged(const std::shared_ptr<LaneModel>& lane) override {
    if (lane && lane->laneId()) closestLanes.push_back(*lane->laneId());
  }

  std::vector<std::string> names;
  std::vector<std::int64_t> carParkIds;
  int beaconReports = 0;
  std::vector<std::int64_t> closestLanes;
};

// The host's steps, with one lane beacon on the air from then on. ServiceFirst is the order
// the lane-detection guide gives (the service, then the beacon SDK's options);
// OptionsFirst configures the beacon SDK before the service exists.
enum class Order { ServiceFirst, OptionsFirst };

void PrintTo(Order order, std::ostream* os) { *os << (order == Order::ServiceFirst ? "ServiceFirst" : "OptionsFirst"); }

struct LaneDrive {
  explicit LaneDrive(std::shared_ptr<BeaconServiceDelegate> delegate, Order order = Order::ServiceFirst) {
    parking.signIn();
    if (order == Order::OptionsFirst) HostSdk::offlineOptions();
    service = BeaconService::create();
    service->setDelegate(std::move(delegate));
    if (order == Order::ServiceFirst) HostSdk::offlineOptions();
    service->initService();
    service->startService([this](const velmora::BeaconServiceResult& r) { started = r.success; });
    host.phone.runUntilIdle();

    regions = kestrine::KSBeaconManager::create();
    auto region = std::make_shared<kestrine::KSBeaconRegion>();
    region->setIdentifier("host.lanes");
    region->setProximityUUIDString(std::string(kProximityUuid));
    regions->startMonitoringBeaconRegion(region);
    host.phone.radio->addAdvertiser(SimPlatform::iBeaconAdvertiser(kProximityUuid, 100, 1, -59, -55));
    host.phone.runUntilIdle();
  }
  ~LaneDrive() {
    service->stopService([](const velmora::BeaconServiceResult&) {});
    service.reset();
    regions.reset();
    host.phone.runUntilIdle();
  }

  // Virtual seconds of traffic; the lookups are real loopback requests, so each second
  // also waits for the replies in flight.
  void drive(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      host.phone.advanceBy(1);
      host.phone.runUntilSettled();
    }
  }

  HostSdk host;
  HostParkingService parking;
  std::shared_ptr<BeaconService> service;
  std::shared_ptr<kestrine::KSBeaconManager> regions;
  std::optional<bool> started;
};

class HostLaneOrder : public ::testing::TestWithParam<Order> {};

TEST_P(HostLaneOrder, OneBeaconOnTheAirReachesTheLaneDecision) {
  auto recorder = std::make_shared<LaneRecorder>();
  LaneDrive drive(recorder, GetParam());
  ASSERT_EQ(drive.started, std::optional<bool>(true));
  drive.drive(15);

  EXPECT_GT(recorder->beaconReports, 0) << "no ranging pass reached the service";
  EXPECT_EQ(drive.parking.server.count("/v4.0/carpark/detail"), 1u);
  EXPECT_EQ(recorder->carParkIds, (std::vector<std::int64_t>{HostParkingService::kCarParkId}));
  EXPECT_EQ(recorder->names, (std::vector<std::string>{"Harbour"}));
  ASSERT_FALSE(recorder->closestLanes.empty());
  EXPECT_EQ(recorder->closestLanes.front(), HostParkingService::kEntryLaneId);
  EXPECT_EQ(drive.service->getCarParkId(), HostParkingService::kCarParkId);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, HostLaneOrder, ::testing::Values(Order::ServiceFirst, Order::OptionsFirst),
                         [](const ::testing::TestParamInfo<Order>& info) {
                           return std::string(info.param == Order::ServiceFirst ? "ServiceFirst" : "OptionsFirst");
                         });

// --- setters from inside the callbacks

enum class Callback { CarParkName, CarParkId, Beacons, Lanes, LaneBeacons, ClosestLane };
enum class Setter { SetUserStatus, Reset, SetTimerEnabled, OnBackground };

// Calls the setter from inside the callback (each time it comes, up to a few times, so the
// pass that called keeps running over what the setter changed).
class ReentrantHost : public BeaconServiceDelegate {
 public:
  ReentrantHost(Callback callback, Setter setter) : callback_(callback), setter_(setter) {}
  std::weak_ptr<BeaconService> service;
  int calls = 0;

  void carParkNameChanged(const std::string&) override { hit(Callback::CarParkName); }
  void carParkIdChanged(std::int64_t) override { hit(Callback::CarParkId); }
  void beaconsChanged(const std::vector<std::shared_ptr<BeaconModel>>& b) override {
    if (!b.empty()) hit(Callback::Beacons);
  }
  void lanesChanged(const std::vector<std::shared_ptr<LaneModel>>& l) override {
    if (!l.empty()) hit(Callback::Lanes);
  }
  void laneBeaconsChanged(const std::vector<std::shared_ptr<LaneModel>>& l) override {
    if (!l.empty()) hit(Callback::LaneBeacons);
  }
  void closestLaneChanged(const std::shared_ptr<LaneModel>& lane) override {
    if (lane) hit(Callback::ClosestLane);
  }

 private:
  void hit(Callback which) {
    if (which != callback_ || calls >= 3) return;
    ++calls;
    auto s = service.lock();
    if (!s) return;
    switch (setter_) {
      case Setter::SetUserStatus: {
        velmora::StatusResult status;
        status.result = "Success";
        status.inCarPark = false;
        s->setUserStatus(status);
        break;
      }
      case Setter::Reset:
        s->reset(false);
        break;
      case Setter::SetTimerEnabled:
        s->setTimerEnabled(false);
        s->setTimerEnabled(true);
        break;
      case Setter::OnBackground:
        s->onBackground();
        s->onForeground();
        break;
    }
  }
  const Callback callback_;
  const Setter setter_;
};

struct ReentrancyCase {
  const char* name;
  Callback callback;
  Setter setter;
};

void PrintTo(const ReentrancyCase& c, std::ostream* os) { *os << c.name; }

class HostSetterInsideCallback : public ::testing::TestWithParam<ReentrancyCase> {};

// Each case runs in a child process: a use-after-free there is reported by the sanitizer
// (or crashes) without taking the other cases with it. The child exits 0 when the drive
// ended and the callback did call the setter.
// The drive with the re-entrant host; 0 when it ended and the callback did call the setter.
int driveReentrant(ReentrancyCase c) {
  auto host = std::make_shared<ReentrantHost>(c.callback, c.setter);
  int calls = 0;
  {
    // Options first, so that these cases do not depend on how the service is made.
    LaneDrive drive(host, Order::OptionsFirst);
    host->service = drive.service;
    drive.drive(20);
    calls = host->calls;
  }
  std::fprintf(stderr, "setter calls from the callback: %d\n", calls);
  return calls > 0 ? 0 : 3;
}

TEST_P(HostSetterInsideCallback, TakesEffectWithoutHarmingThePass) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(driveReentrant(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryCallback, HostSetterInsideCallback,
    ::testing::Values(ReentrancyCase{"NameThenStatus", Callback::CarParkName, Setter::SetUserStatus},
                      ReentrancyCase{"NameThenReset", Callback::CarParkName, Setter::Reset},
                      ReentrancyCase{"IdThenStatus", Callback::CarParkId, Setter::SetUserStatus},
                      ReentrancyCase{"IdThenReset", Callback::CarParkId, Setter::Reset},
                      ReentrancyCase{"BeaconsThenReset", Callback::Beacons, Setter::Reset},
                      ReentrancyCase{"BeaconsThenBackground", Callback::Beacons, Setter::OnBackground},
                      ReentrancyCase{"LanesThenStatus", Callback::Lanes, Setter::SetUserStatus},
                      ReentrancyCase{"LaneBeaconsThenReset", Callback::LaneBeacons, Setter::Reset},
                      ReentrancyCase{"ClosestThenReset", Callback::ClosestLane, Setter::Reset},
                      ReentrancyCase{"ClosestThenTimer", Callback::ClosestLane, Setter::SetTimerEnabled}),
    [](const ::testing::TestParamInfo<ReentrancyCase>& info) { return std::string(info.param.name); });

// A host's own ranging report may carry a null entry; the service skips it.
int reportWithNullEntries() {
  HostSdk host;
  HostParkingService parking;
  parking.signIn();
  auto service = BeaconService::create();
  auto beacon = BeaconModel::create();
  beacon->setBeaconID(beaconId(100, 1));
  beacon->setRssi(-60);
  service->updateRangedBeacons({nullptr, beacon, nullptr});
  host.phone.runUntilSettled();
  service.reset();
  host.phone.runUntilIdle();
  return 0;
}

TEST(HostLaneDetection, NullEntryInAHostReportIsSkipped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(reportWithNullEntries()), ::testing::ExitedWithCode(0), "");
}

// The start's report of the phone's state says the network is not reachable exactly when it
// is not: a phone on WiFi is reachable as soon as the SDK has started.
TEST(HostLaneDetection, StartSaysTheNetworkIsNotReachableOnlyWhenItIsNot) {
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "on WiFi" : "no network");
    HostSdk host;
    if (!reachable) host.phone.reachability->setFlags(0);
    HostSdk::offlineOptions();
    velmora::platform::LogCapture log;
    auto service = BeaconService::create();
    service->initService();
    std::optional<bool> started;
    service->startService([&](const velmora::BeaconServiceResult& r) { started = r.success; });
    host.phone.runUntilIdle();
    ASSERT_TRUE(started);
    EXPECT_EQ(log.count("Network is not reachable"), reachable ? 0u : 1u);
    service->stopService([](const velmora::BeaconServiceResult&) {});
    service.reset();
    host.phone.runUntilIdle();
  }
}


// --- a parking service that fails at first; a car park of several lanes; the stop

// Counts every call, and keeps the closest lanes told (0 for none).
class CountingHost : public BeaconServiceDelegate {
 public:
  void carParkNameChanged(const std::string&) override { ++calls; }
  void carParkIdChanged(std::int64_t) override { ++calls; }
  void beaconsChanged(const std::vector<std::shared_ptr<BeaconModel>>&) override { ++calls; }
  void lanesChanged(const std::vector<std::shared_ptr<LaneModel>>&) override { ++calls; }
  void laneBeaconsChanged(const std::vector<std::shared_ptr<LaneModel>>&) override { ++calls; }
  void closestLaneChanged(const std::shared_ptr<LaneModel>& lane) override {
    ++calls;
    closest.push_back(lane ? lane->laneId().value_or(-1) : 0);
  }

  int calls = 0;
  std::vector<std::int64_t> closest;
};

// The parking service answers 503 for its first fifteen seconds: the beacon's lookup is asked
// again (with a growing pause, not at every pass), and once the service is back the car park
// and its lane are found.
TEST(HostLaneDetection, ACarParkLookupThatFailedIsAskedAgainAndTheLaneFoundOnceTheServiceIsBack) {
  auto host = std::make_shared<CountingHost>();
  LaneDrive drive(host);
  ASSERT_EQ(drive.parking.server.count("/v4.0/carpark/detail"), 0u);
  auto down = std::make_shared<std::atomic<bool>>(true);
  drive.parking.server.handle("/v4.0/carpark/detail", [down](const HostHttpServer::Request& request) {
    if (*down) return HostHttpServer::Reply{503, ""};
    if (request.body.find(beaconId(100, 1)) == std::string::npos) return HostHttpServer::Reply{404, ""};
    return HostHttpServer::Reply{200, HostParkingService::detailsJson()};
  });
  drive.drive(15);
  const std::size_t whileDown = drive.parking.server.count("/v4.0/carpark/detail");
  EXPECT_GE(whileDown, 2u) << "a failed lookup is asked again";
  EXPECT_LE(whileDown, 5u) << "with a pause between";
  EXPECT_EQ(drive.service->getCarParkId(), 0);

  *down = false;
  drive.drive(60);
  EXPECT_EQ(drive.service->getCarParkId(), HostParkingService::kCarParkId);
  ASSERT_NE(drive.service->getClosestLane(), nullptr);
  EXPECT_EQ(drive.service->getClosestLane()->laneId(), HostParkingService::kEntryLaneId);
  EXPECT_EQ(drive.parking.server.count("/v4.0/carpark/detail"), whileDown + 1) << "found: not asked again";
}

// Car park 7's details with the entry lanes 101, 102, ... of one group, lane 10n with the
// beacon 100:n, each detected from minRssi.
std::string entryLanesDetailsJson(int lanes, int minRssi) {
  std::string laneList;
  for (int i = 1; i <= lanes; ++i) {
    if (i > 1) laneList += ",";
    laneList += fmt::format(
        R"({{"laneId":{},"laneType":1,"laneGroupId":1,"detectionType":1,"minRSSI":{},"minDetectionSecs":2,)"
        R"("maxDetectionSecs":6,"retrySecs":3,"sortOrder":{},"name":"Entry {}","shortName":"E{}",)"
        R"("beaconSensitivity":-90,"laneSensitivity":4,"laneBeacons":[{{"laneBeaconId":{},"beaconId":"{}"}}]}})",
        100 + i, minRssi, i, i, i, 1000 + i, beaconId(100, i));
  }
  return fmt::format(R"({{"result":"Success","message":"","carParkId":7,"carParkName":"Harbour",)"
                     R"("availableSpaces":42,"homeCarPark":true,"lanes":[{}]}})",
                     laneList);
}

// A car park whose lanes of interest are 2, then 3, with a beacon each, all heard: the
// closest lane is told once (after the switch's none), not at every pass; once stopped, the
// service resets once (the closest lane none, told once) and then tells nothing more.
TEST(HostLaneDetection, TheClosestLaneIsToldOnceAndOnceMoreAsNoneAfterTheStop) {
  for (const int lanes : {2, 3}) {
    SCOPED_TRACE(lanes);
    auto host = std::make_shared<CountingHost>();
    LaneDrive drive(host);
    drive.parking.server.handle("/v4.0/carpark/detail", [lanes](const HostHttpServer::Request&) {
      return HostHttpServer::Reply{200, entryLanesDetailsJson(lanes, -80)};
    });
    // Lane 101's beacon (on the air since the drive began) is the loudest.
    for (int i = 2; i <= lanes; ++i) {
      drive.host.phone.radio->addAdvertiser(SimPlatform::iBeaconAdvertiser(kProximityUuid, 100, i, -59, -60 - 5 * i));
    }
    drive.drive(30);
    EXPECT_EQ(host->closest, (std::vector<std::int64_t>{0, HostParkingService::kEntryLaneId}));

    // Stopped: once the reports are silent, one reset lets go of the closest lane and tells it
    // once; then nothing more, however long the stop lasts.
    drive.service->stopService([](const velmora::BeaconServiceResult&) {});
    drive.drive(30);
    EXPECT_EQ(host->closest, (std::vector<std::int64_t>{0, HostParkingService::kEntryLaneId, 0}));
    EXPECT_EQ(drive.service->getClosestLane(), nullptr) << "the old lane still named after the stop";
    const int calls = host->calls;
    drive.drive(60);
    EXPECT_EQ(host->calls, calls) << "told again after the stop's reset";
    EXPECT_EQ(drive.service->getClosestLane(), nullptr);
  }
}

// --- two lanes and a car that moves from one to the other

// Car park 7 with the entry lanes 101 (beacon 100:1) and 102 (beacon 100:2) of one group.
std::string twoLaneDetailsJson() { return entryLanesDetailsJson(2, -70); }

// The closest lanes told (0 for none), each with the virtual uptime it came at.
class ClosestTimes : public BeaconServiceDelegate {
 public:
  explicit ClosestTimes(const SimPlatform& phone) : phone_(phone) {}
  void closestLaneChanged(const std::shared_ptr<LaneModel>& lane) override {
    told.emplace_back(lane ? lane->laneId().value_or(-1) : 0, phone_.elapsed());
  }
  // When the lane was first told from `since` on; -1 when it was not.
  double firstTold(std::int64_t lane, double since = 0) const {
    for (const auto& [id, at] : told) {
      if (id == lane && at >= since) return at;
    }
    return -1;
  }
  std::vector<std::int64_t> lanes() const {
    std::vector<std::int64_t> ids;
    for (const auto& t : told) ids.push_back(t.first);
    return ids;
  }
  std::vector<std::pair<std::int64_t, double>> told;

 private:
  const SimPlatform& phone_;
};

// The host's steps with the two-lane car park: lookups nullptr asks the loopback parking
// service, any other the host's own. The car stands at lane 101 (its beacon loud, 102's
// faint) until moveTo(102).
struct TwoLaneDrive {
  explicit TwoLaneDrive(std::shared_ptr<velmora::ParkingLookups> lookups = nullptr) {
    parking.server.handle("/v4.0/carpark/detail", [](const HostHttpServer::Request& request) {
      if (request.body.find(beaconId(100, 1)) == std::string::npos &&
          request.body.find(beaconId(100, 2)) == std::string::npos) {
        return HostHttpServer::Reply{404, ""};
      }
      return HostHttpServer::Reply{200, twoLaneDetailsJson()};
    });
    parking.signIn();
    delegate = std::make_shared<ClosestTimes>(host.phone);
    service = BeaconService::create(nullptr, std::move(lookups));
    service->setDelegate(delegate);
    HostSdk::offlineOptions();
    service->initService();
    service->startService([](const velmora::BeaconServiceResult&) {});
    host.phone.runUntilIdle();
    regions = kestrine::KSBeaconManager::create();
    auto region = std::make_shared<kestrine::KSBeaconRegion>();
    region->setIdentifier("host.lanes");
    region->setProximityUUIDString(std::string(kProximityUuid));
    regions->startMonitoringBeaconRegion(region);
    for (int lane = 1; lane <= 2; ++lane) {
      auto advertiser = SimPlatform::iBeaconAdvertiser(kProximityUuid, 100, lane, -59, -55);
      advertiser.rssiOverTime = [at = at, lane](double) { return *at == 100 + lane ? -55 : -82; };
      laneBeacons.push_back(advertiser.identifier);
      host.phone.radio->addAdvertiser(std::move(advertiser));
    }
    host.phone.runUntilIdle();
  }
  ~TwoLaneDrive() {
    service->stopService([](const velmora::BeaconServiceResult&) {});
    service->setDelegate(nullptr);
    service.reset();
    regions.reset();
    host.phone.runUntilIdle();
  }
  void moveTo(int lane) { *at = lane; }
  void leave() {
    for (const auto& id : laneBeacons) host.phone.radio->removeAdvertiser(id);
  }
  // Plays virtual seconds until the phone's uptime reaches t, a second at a time.
  void driveTo(double t, const std::function<void(int second)>& each = nullptr) {
    while (host.phone.elapsed() < t) {
      if (each) each(static_cast<int>(host.phone.elapsed()));
      host.phone.advanceBy(1);
      host.phone.runUntilSettled();
    }
  }

  HostSdk host;
  HostParkingService parking;
  std::shared_ptr<ClosestTimes> delegate;
  std::shared_ptr<BeaconService> service;
  std::shared_ptr<kestrine::KSBeaconManager> regions;
  std::shared_ptr<std::atomic<int>> at = std::make_shared<std::atomic<int>>(101);
  std::vector<velmora::platform::Uuid> laneBeacons;
};

// The drive: at lane 101 until 20 s, at lane 102 until 60 s, then gone. With the wall clock set
// back or forward at an awkward moment, lane detection names the same lanes at the same
// uptimes as without the step: its hold-offs, the lanes' silence and the retry gate count on
// uptime.
TEST(HostLaneDetection, AWallClockStepMovesNoLaneDecision) {
  struct Case {
    const char* name;
    double step;
    int at;
  };
  const Case cases[] = {
      {"an hour back while at 101", -3600, 15},
      {"an hour back as the car moves", -3600, 20},
      {"an hour back while at 102", -3600, 23},
      {"two minutes back as the car moves", -120, 20},
      {"ten seconds forward as the car moves", 10, 21},
      {"400 days forward while at 102", 400.0 * 86'400, 22},
      {"an hour back as the car leaves", -3600, 61},
  };
  const auto play = [](std::optional<Case> c) {
    TwoLaneDrive drive;
    const auto each = [&](int second) {
      if (c && second == c->at) drive.host.phone.stepWallClock(c->step);
      if (second == 20) drive.moveTo(102);
      if (second == 60) drive.leave();
    };
    drive.driveTo(90, each);
    return drive.delegate->told;
  };
  const auto unstepped = play(std::nullopt);
  {
    // What the steps are held to: 101, then 102 six seconds after the move, then none once the
    // car left.
    std::vector<std::int64_t> lanes;
    for (const auto& t : unstepped) lanes.push_back(t.first);
    ASSERT_EQ(lanes, (std::vector<std::int64_t>{0, 101, 102, 0}));
    ASSERT_GE(unstepped[2].second, 20.0);
    ASSERT_LE(unstepped[2].second, 28.0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stepped = play(c);
    ASSERT_EQ(stepped.size(), unstepped.size());
    for (std::size_t i = 0; i < stepped.size(); ++i) {
      EXPECT_EQ(stepped[i].first, unstepped[i].first) << "told #" << i;
      EXPECT_NEAR(stepped[i].second, unstepped[i].second, 1.0) << "told #" << i << " (lane " << stepped[i].first << ")";
    }
  }
}

// The host's own lookups: the car park's beacons answered at once, any other beacon (a shop's
// by the road) hangs for the full 10 s a lookup is given before it fails.
class HangingLookups : public velmora::ParkingLookups {
 public:
  velmora::StatusResult status(const velmora::StatusRequest&) override {
    velmora::StatusResult status;
    status.result = "Success";
    return status;
  }
  velmora::DetailsResult detail(const velmora::DetailsRequest& request) override {
    const std::string id = request.beaconID.value_or("");
    if (id == beaconId(100, 1) || id == beaconId(100, 2)) {
      ++answered;
      return *velmora::decodeRecordJSON<velmora::DetailsResult>(twoLaneDetailsJson());
    }
    ++hung;
    // No answer: the call gives up after 10 s of the scheduler's time.
    auto group = velmora::platform::dispatch::Scheduler::shared()->makeGroup();
    group->enter();
    (void)group->wait(kGiveUpSeconds);
    group->leave();
    velmora::DetailsResult failure;
    failure.result = "Failure";
    failure.message = "The parking service did not answer in time.";
    return failure;
  }
  std::atomic<int> answered{0};
  std::atomic<int> hung{0};
};

// Three beacons of no car park appear by the road as the car moves from lane 101 to 102 in
// the car park lane detection holds: their lookups hang, and lane 102 is still named as soon
// as it is without them.
TEST(HostLaneDetection, LookupsThatHangDoNotHoldUpTheLanesOfTheCarParkHeld) {
  const auto play = [](int shopBeacons) {
    auto lookups = std::make_shared<HangingLookups>();
    TwoLaneDrive drive(lookups);
    const auto each = [&](int second) {
      if (second != 20) return;
      drive.moveTo(102);
      for (int minor = 1; minor <= shopBeacons; ++minor) {
        drive.host.phone.radio->addAdvertiser(SimPlatform::iBeaconAdvertiser(kProximityUuid, 900, minor, -59, -70));
      }
    };
    drive.driveTo(50, each);
    EXPECT_GE(lookups->hung.load(), shopBeacons) << "the shop's beacons were asked about";
    return drive.delegate->firstTold(102, 20) - 20;
  };
  const double alone = play(0);
  ASSERT_GE(alone, 0) << "lane 102 is named without the shop's beacons";
  ASSERT_LE(alone, 8);
  for (const int shopBeacons : {1, 3}) {
    SCOPED_TRACE(shopBeacons);
    const double took = play(shopBeacons);
    EXPECT_GE(took, 0) << "lane 102 never named";
    EXPECT_NEAR(took, alone, 1.0);
  }
}

// --- what an operator reads in the log

// Every line lane detection writes about its lookups honours the log level: at none a lookup
// failing again and again writes nothing, above none its first failure is a warning, and the
// line of each failure again comes only from the medium level up.
TEST(HostLaneDetection, LookupFailuresAreLoggedAsTheLogLevelSays) {
  struct Case {
    velmora::BeaconLogLevel level;
    std::size_t warnings;
    bool eachFailure;
  };
  const Case cases[] = {{velmora::BeaconLogLevel::none, 0, false},
                        {velmora::BeaconLogLevel::low, 1, false},
                        {velmora::BeaconLogLevel::high, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(velmora::rawValue(c.level));
    velmora::VelmoraSDKConfig::setBeaconLogLevel(c.level);
    {
      LaneDrive drive(std::make_shared<CountingHost>());
      drive.parking.server.handle("/v4.0/carpark/detail",
                                  [](const HostHttpServer::Request&) { return HostHttpServer::Reply{503, ""}; });
      velmora::platform::LogCapture log;
      drive.drive(40);
      ASSERT_GE(drive.parking.server.count("/v4.0/carpark/detail"), 3u) << "the lookup failed again and again";
      std::size_t warnings = 0, lookupLines = 0;
      for (const auto& line : log.lines()) {
        if (line.message.find("Car-park lookup") == std::string::npos) continue;
        ++lookupLines;
        if (line.level == velmora::platform::LogLevel::Warning) ++warnings;
      }
      EXPECT_EQ(warnings, c.warnings);
      if (c.eachFailure) {
        EXPECT_GT(lookupLines, warnings);
      } else {
        EXPECT_EQ(lookupLines, warnings) << "a line of each failure again";
      }
    }
    velmora::VelmoraSDKConfig::setBeaconLogLevel(velmora::BeaconLogLevel::low);
  }
}

// The user's token expires: lane detection's status and car-park calls are refused with 401.
// That is logged once, as an error that says what to do, however often the calls are asked
// again; once the host signs in again, the car park and its lane come.
TEST(HostLaneDetection, ARefusedTokenIsLoggedOnceAsAnErrorAndTheLanesComeOnceTheHostSignsInAgain) {
  HostSdk host;
  velmora::SimParkingService::Options options;
  options.tokenLifetimeSeconds = 30;
  options.clock = [&host] { return host.phone.elapsed(); };
  velmora::SimParkingService parking(options);
  velmora::VelmoraSDKConfig::setServerName(parking.baseUrl());
  const auto signIn = [] {
    const velmora::LoginResult login = velmora::UserAPI::login(std::string(velmora::SimParkingService::kEmail), "pw");
    ASSERT_EQ(login.result, "Success");
    velmora::VelmoraSDKConfig::setUser(login.userId, login.authenticationToken);
  };
  signIn();
  HostSdk::offlineOptions();
  auto delegate = std::make_shared<LaneRecorder>();
  auto service = BeaconService::create();
  service->setDelegate(delegate);
  service->initService();
  service->startService([](const velmora::BeaconServiceResult&) {});
  auto regions = kestrine::KSBeaconManager::create();
  auto region = std::make_shared<kestrine::KSBeaconRegion>();
  region->setIdentifier("host.lanes");
  region->setProximityUUIDString(std::string(velmora::SimParkingService::kBeaconUuid));
  regions->startMonitoringBeaconRegion(region);
  host.phone.advanceBy(31);  // the token is 31 s old: refused from now on
  host.phone.runUntilSettled();
  const auto drive = [&host](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      host.phone.advanceBy(1);
      host.phone.runUntilSettled();
    }
  };
  velmora::platform::LogCapture log;
  host.phone.radio->addAdvertiser(
      SimPlatform::iBeaconAdvertiser(velmora::SimParkingService::kBeaconUuid, 100, 1, -59, -55));
  drive(60);
  const auto refusals = [&log] {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
      n += line.level == velmora::platform::LogLevel::Error && line.message.find("401") != std::string::npos &&
           line.message.find("VelmoraSDKConfig::setUser") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(refusals(), 1u);
  EXPECT_EQ(service->getCarParkId(), 0);

  signIn();
  drive(70);
  EXPECT_EQ(service->getCarParkId(), velmora::SimParkingService::kCarParkId);
  ASSERT_FALSE(delegate->closestLanes.empty());
  EXPECT_EQ(delegate->closestLanes.back(), 101);
  EXPECT_EQ(refusals(), 1u);

  service->stopService([](const velmora::BeaconServiceResult&) {});
  service->setDelegate(nullptr);
  service.reset();
  regions.reset();
  host.phone.runUntilIdle();
}

}  // namespace
}  // namespace hostsuite
