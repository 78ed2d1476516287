#include "parking/lane_detection/BeaconService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "parking/carpark_api/CarParkAPI.h"
#include "parking/user_api/UserAPI.h"
#include "platform/core/Log.h"
#include "testing/LaneDetectionTestSupport.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/ParkingServiceFake.h"

namespace velmora::lane_test {
namespace {

using ::testing::ElementsAre;
using velmora::testing::FakeBeaconSDK;

class BeaconServiceTest : public VirtualServiceTest {
 protected:
  void SetUp() override {
    VirtualServiceTest::SetUp();
    lookups->add(harbour());
    recorder->label = [](const std::string& id) { return id.substr(id.find(':') + 1); };
  }
  static DetailsResult harbour(std::int64_t id = 7) {
    return carParkReply(id, "Harbour",
                        {{.laneId = 101, .laneType = 1, .group = 1, .sortOrder = 1, .beacons = {beaconId(100, 1), beaconId(100, 2)}},
                         {.laneId = 102, .laneType = 1, .group = 1, .sortOrder = 2, .beacons = {beaconId(100, 3)}},
                         {.laneId = 201, .laneType = 2, .group = 2, .sortOrder = 1, .beacons = {beaconId(100, 4)}}});
  }
  // Only the beaconsChanged events of what was recorded.
  std::vector<std::string> beaconEvents() {
    std::vector<std::string> out;
    for (auto& e : recorder->take()) {
      if (e.rfind("B[", 0) == 0) out.push_back(e);
    }
    return out;
  }
  int resets() {
    int n = 0;
    auto events = recorder->take();
    for (std::size_t i = 0; i + 3 < events.size(); ++i) {
      if (std::vector<std::string>(events.begin() + i, events.begin() + i + 4) == resetEvents()) ++n;
    }
    return n;
  }
};

TEST_F(BeaconServiceTest, InitServiceInstallsAListenerAndSetsTheFourOptions) {
  EXPECT_TRUE(sdk->hasListener());
  auto options = sdk->optionsSet();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].size(), 4u);
  EXPECT_EQ(options[0]["KSOptionCacheAllBeaconsForApp"].toBool(), true);
  EXPECT_EQ(options[0]["KSOptionDiscoverBeaconsNearby"].toBool(), true);
  EXPECT_EQ(options[0]["KSOptionMaximumDailyBackgroundUsageInMinutes"].toInt64(), 1440);
  EXPECT_EQ(options[0]["KSOptionBackgroundSessionTimeIntervalInSeconds"].toInt64(), 10800);
  service->initService();  // a second call installs a new listener in place of the old
  EXPECT_TRUE(sdk->hasListener());
  report({b(1, -60)});
  EXPECT_EQ(lookups->detailCalls, 1);
}

TEST_F(BeaconServiceTest, SkipsBeaconsWithoutTheirIdentifierAndConvertsTheRest) {
  RangedBeacon urlOnly = b(9, -50);
  urlOnly.isEddystone = true;  // heard only through URL frames: no UID
  report({urlOnly, b(1, -60)});
  EXPECT_THAT(beaconEvents(), ElementsAre("B[100:1]"));
  EXPECT_EQ(lookups->detailIds, std::vector<std::string>{beaconId(100, 1)});
}

TEST_F(BeaconServiceTest, EachBeaconIdIsLookedUpOnceUntilAReset) {
  lookups->carParks.erase(beaconId(100, 4));
  // Z has no car park; B1's lookup brings car park 7, so B2 (its lane beacon) is not looked up.
  report({b(9, -60, 999), b(1, -65), b(2, -70)});
  EXPECT_EQ(lookups->detailIds, (std::vector<std::string>{beaconId(999, 9), beaconId(100, 1)}));
  report({b(9, -61, 999), b(1, -66), b(2, -71), b(4, -80)});  // B4 is a lane beacon of the held car park
  EXPECT_EQ(lookups->detailCalls, 2);
  service->reset(false);
  scheduler->runUntilIdle();
  report({b(9, -60, 999)});
  EXPECT_EQ(lookups->detailCalls, 3);  // the failed id is looked up again after the reset
}

TEST_F(BeaconServiceTest, ASecondCarParkWithAHeldIdIsDroppedAndItsBeaconNotAskedAgain) {
  auto twin = carParkReply(7, "Harbour twin", {{.laneId = 301, .laneType = 1, .group = 1, .beacons = {beaconId(300, 1)}}});
  lookups->add(twin);
  auto empty = carParkReply(8, "No lanes", {});
  lookups->carParks[beaconId(400, 1)] = empty;
  report({b(1, -60), b(1, -70, 300), b(1, -75, 400)});
  report({b(1, -60), b(1, -70, 300), b(1, -75, 400)});
  EXPECT_EQ(lookups->detailCalls, 3);
  EXPECT_EQ(service->getCarParkName(), "Harbour");
}

TEST_F(BeaconServiceTest, ReportsBeaconsOnlyWhenASnapshotWasAddedOrChanged) {
  report({b(1, -60), b(2, -70)});
  EXPECT_THAT(beaconEvents(), ElementsAre("B[100:1,100:2]"));
  report({b(1, -60), b(2, -70)});
  EXPECT_TRUE(beaconEvents().empty());
  report({b(2, -71)});
  EXPECT_THAT(beaconEvents(), ElementsAre("B[100:1,100:2]"));  // the whole list
  report({});
  EXPECT_TRUE(beaconEvents().empty());
}

// The beacon SDK reports every second, empty or not, so the silence reset never comes while
// it runs: a beacon that passed and went is forgotten once ten minutes went by without it, and
// looked up again should it come back. Beacons that keep being heard stay.
TEST_F(BeaconServiceTest, ABeaconMissingFromTheReportsForTenMinutesIsForgotten) {
  lookups->carParks.erase(beaconId(999, 9));
  at(1);
  report({b(9, -60, 999), b(1, -65)});
  EXPECT_EQ(lookups->detailCalls, 2);
  std::vector<std::string> last;
  for (int t = 2; t <= 700; ++t) {
    at(t);
    report({b(1, t % 2 == 0 ? -65 : -66)});
    for (auto& e : beaconEvents()) last = {e};
    if (t == 590) {
      EXPECT_THAT(last, ElementsAre("B[999:9,100:1]")) << "still within the ten minutes";
    }
  }
  EXPECT_THAT(last, ElementsAre("B[100:1]"));
  EXPECT_EQ(resets(), 0) << "the reports kept coming";
  report({b(9, -60, 999), b(1, -66)});
  EXPECT_EQ(lookups->detailCalls, 3) << "the forgotten beacon is looked up again";
  EXPECT_THAT(beaconEvents(), ElementsAre("B[100:1,999:9]"));
}

// A host feeding its own snapshots may carry the time it recorded them (here, a day before
// the service started): the forgetting counts from the report that named a beacon, so the
// first report switches to the car park, and a beacon of no car park that keeps being named
// is looked up once, not again every minute.
TEST_F(BeaconServiceTest, HostSnapshotsCarryingTheirOwnRecordedTimeAreNotForgotten) {
  lookups->carParks.erase(beaconId(999, 9));
  const auto snapshot = [](int major, int minor, std::int64_t rssi) {
    BeaconModel::Values v;
    v.beaconID = beaconId(major, minor);
    v.rssi = rssi;
    v.lastUpdated = platform::Date::fromReferenceSeconds(-86'400);
    return BeaconModel::create(std::move(v));
  };
  at(1);
  service->updateRangedBeacons({snapshot(100, 1, -60), snapshot(999, 9, -70)});
  scheduler->runUntilIdle();
  EXPECT_EQ(service->getCarParkId(), 7);
  auto events = recorder->take();
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 2), ElementsAre("N(Harbour)", "I(7)"));
  EXPECT_EQ(events.back(), "B[100:1,999:9]");
  for (int t = 2; t <= 400; ++t) {
    at(t);
    service->updateRangedBeacons({snapshot(100, 1, -60), snapshot(999, 9, -70)});
    scheduler->runUntilIdle();
  }
  EXPECT_EQ(lookups->detailCalls, 2) << "each beacon looked up once";
  for (const auto& e : recorder->take()) EXPECT_NE(e, "B[]");
  EXPECT_NE(service->getClosestLane(), nullptr);
}

// The ten-minute forgetting that leaves no beacon is a silence: the service tells it as the
// silence reset does (empty lists, no closest lane, the car park kept), and never reports an
// empty beacon list on its own. A beacon that comes back is looked up and laned again.
TEST_F(BeaconServiceTest, ForgettingTheLastBeaconIsAReset) {
  at(1);
  report({b(1, -60), b(2, -62)});
  at(4);
  report({b(1, -58), b(2, -63)});
  ASSERT_NE(service->getClosestLane(), nullptr);
  ASSERT_EQ(service->getClosestLane()->laneId(), 101);
  recorder->take();
  // The lane step goes on publishing while the beacons are held; the only empty beacon list is
  // the reset's, with its three other calls, and after it nothing more is told.
  std::optional<int> resetAt;
  for (int t = 5; t <= 800; ++t) {
    at(t);
    report({});
    const auto events = recorder->take();
    const auto empty = std::find(events.begin(), events.end(), "B[]");
    if (resetAt) {
      EXPECT_TRUE(events.empty()) << "at " << t << ": " << ::testing::PrintToString(events);
      continue;
    }
    if (empty == events.end()) continue;
    EXPECT_EQ(std::vector<std::string>(empty, events.end()), resetEvents()) << "at " << t;
    resetAt = t;
  }
  ASSERT_TRUE(resetAt) << "the forgetting told nothing";
  EXPECT_GE(*resetAt, 4 + BeaconService::kForgetUnheardBeaconAfter);
  EXPECT_LE(*resetAt, 4 + BeaconService::kForgetUnheardBeaconAfter + 61);
  EXPECT_EQ(service->getClosestLane(), nullptr);
  EXPECT_EQ(service->getCarParkId(), 7) << "a reset keeps the car park";
  EXPECT_EQ(service->getCarParkName(), "Harbour");

  // Back at the lanes: looked up again, its lanes of interest and closest lane told again.
  const int calls = lookups->detailCalls;
  at(801);
  report({b(1, -60), b(2, -62)});
  at(804);
  report({b(1, -58), b(2, -63)});
  EXPECT_EQ(lookups->detailCalls, calls + 1);
  auto back = recorder->take();
  EXPECT_THAT(back, ::testing::Contains("L[101,102]"));
  EXPECT_THAT(back, ::testing::Contains("C(101)"));
  ASSERT_NE(service->getClosestLane(), nullptr);
  EXPECT_EQ(service->getClosestLane()->laneId(), 101);
}

TEST_F(BeaconServiceTest, ResetReportsEmptyListsAndKeepsTheCarPark) {
  at(1);
  report({b(1, -60), b(2, -62)});
  ASSERT_EQ(service->getCarParkId(), 7);
  recorder->take();
  service->reset(true);
  scheduler->runUntilIdle();
  EXPECT_EQ(recorder->take(), resetEvents());
  EXPECT_EQ(service->getCarParkId(), 7);
  EXPECT_EQ(service->getCarParkName(), "Harbour");
  EXPECT_EQ(service->getClosestLane(), nullptr);
}

TEST_F(BeaconServiceTest, SilenceOfMoreThanFiveWholeSecondsResetsAtTheNextTick) {
  struct Case {
    double lastReport;
    double firstResetTick;
  } cases[] = {{4.0, 10}, {4.1, 15}, {0.0, 10}};
  for (const auto& c : cases) {
    TearDown();
    scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
    recorder = std::make_shared<RecordingDelegate>();
    SetUp();
    at(c.lastReport);
    report({});
    std::vector<double> resetTimes;
    for (double t : {5.0, 10.0, 15.0, 20.0}) {
      at(t);
      if (resets() > 0) resetTimes.push_back(t);
    }
    ASSERT_FALSE(resetTimes.empty()) << c.lastReport;
    EXPECT_EQ(resetTimes.front(), c.firstResetTick) << c.lastReport;
    // Silent from then on: every later tick resets again.
    EXPECT_EQ(resetTimes.back(), 20) << c.lastReport;
  }
}

TEST_F(BeaconServiceTest, TimerDisabledOrBackgroundParksTheTick) {
  service->setTimerEnabled(false);
  at(20);
  EXPECT_EQ(resets(), 0);
  service->setTimerEnabled(true);
  at(25);
  EXPECT_EQ(resets(), 1);
  service->onBackground();  // resets once, then the tick rests
  at(40);
  EXPECT_EQ(resets(), 1);
  sdk->setStatus(FakeBeaconSDK::kStatusRunning);
  service->onForeground();  // resets; running, so no restart
  scheduler->runUntilIdle();
  EXPECT_EQ(resets(), 1);
  EXPECT_TRUE(sdk->startTokens().empty());
}

TEST_F(BeaconServiceTest, ForegroundRestartsAStoppedSDK) {
  platform::LogCapture log;
  VelmoraSDKConfig::setBeaconToken("beacon-token");
  for (int status : {FakeBeaconSDK::kStatusStopped, FakeBeaconSDK::kStatusNotConfigured,
                     FakeBeaconSDK::kStatusRunningWithErrors}) {
    sdk->setStatus(status);
    service->onForeground();
    scheduler->runUntilIdle();
  }
  EXPECT_EQ(sdk->startTokens(), (std::vector<std::string>(3, "beacon-token")));
  EXPECT_EQ(log.count("BeaconService restarted"), 3u);
  EXPECT_EQ(resets(), 3);
}

TEST_F(BeaconServiceTest, StartAlwaysSucceedsAndLogsWhatIsMissing) {
  platform::LogCapture log;
  sdk->setTokenStatus(FakeBeaconSDK::kTokenInvalid);
  sdk->setLocationAuthorized(false);
  sdk->setNetworkReachable(false);
  sdk->setBluetoothEnabled(false);
  std::optional<BeaconServiceResult> result;
  service->startService([&](const BeaconServiceResult& r) { result = r; });
  scheduler->runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  for (const char* line : {"Beacon token is invalid", "Request location use from user", "Network is not reachable",
                           "Bluetooth is not enabled", "BeaconService: startService finished"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  // With logging off only the finish line is written.
  VelmoraSDKConfig::setBeaconLogLevel(BeaconLogLevel::none);
  service->startService(nullptr);
  scheduler->runUntilIdle();
  EXPECT_EQ(log.count("Bluetooth is not enabled"), 1u);
  EXPECT_EQ(log.count("BeaconService: startService finished"), 2u);
}

TEST_F(BeaconServiceTest, StopReportsTheStatusWhenTheSDKIsNotStoppedAfterwards) {
  struct Case {
    int before;
    int after;
    bool success;
    std::string message;
  } cases[] = {
      {FakeBeaconSDK::kStatusRunning, FakeBeaconSDK::kStatusStopped, true, ""},
      {FakeBeaconSDK::kStatusRunning, FakeBeaconSDK::kStatusRunning, false, "Error stopping beacon service. Status=1"},
      {FakeBeaconSDK::kStatusNotConfigured, FakeBeaconSDK::kStatusStopped, false,
       "Error stopping beacon service. Status=0"},
  };
  for (const auto& c : cases) {
    sdk->setStatus(c.before);
    sdk->setStatusAfterStop(c.after);
    std::optional<BeaconServiceResult> result;
    service->stopService([&](const BeaconServiceResult& r) { result = r; });
    ASSERT_TRUE(result);  // before stopService returns
    EXPECT_EQ(result->success, c.success) << c.message;
    EXPECT_EQ(result->message, c.message);
  }
}

TEST_F(BeaconServiceTest, AcceptableLaneTypesFollowTheStatus) {
  struct Case {
    std::optional<StatusResult> status;
    std::vector<std::int64_t> types;
  } cases[] = {
      {ScriptedLookups::outOfCarPark(), {1, 7}},
      {ScriptedLookups::inCarPark(7), {2, 4, 3}},
      {ScriptedLookups::inCarPark(7, true), {5, 3}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Signing out clears the cached status, so the next call fetches it.
    VelmoraSDKConfig::setUserId(-1);
    EXPECT_TRUE(service->getAcceptableLaneTypes().empty());
    VelmoraSDKConfig::setUser(42, "token-42");
    StatusResult failed;
    failed.result = "Failure";
    lookups->statusReply = c.status.value_or(failed);
    EXPECT_EQ(service->getAcceptableLaneTypes(), c.types);
  }
  // A status the host sets is taken as it is.
  service->setUserStatus(ScriptedLookups::inCarPark(3, true));
  scheduler->runUntilIdle();
  EXPECT_EQ(service->getAcceptableLaneTypes(), (std::vector<std::int64_t>{5, 3}));
}

// A signed-out spell is logged once, not once a pass: a host whose user is signed out for an
// hour would otherwise get a warning every second.
TEST_F(BeaconServiceTest, ASignedOutSpellIsLoggedOnce) {
  platform::LogCapture log;
  const std::string line = "WARNING: No user logged in - don't scan for beacons";
  VelmoraSDKConfig::setUserId(-1);
  for (int second = 1; second <= 5; ++second) {
    at(second);
    report({b(1, -50)});
  }
  EXPECT_EQ(log.count(line), 1u);
  VelmoraSDKConfig::setUser(42, "token-42");
  at(6);
  report({b(1, -50)});
  VelmoraSDKConfig::setUserId(-1);
  at(7);
  report({b(1, -50)});
  at(8);
  report({b(1, -50)});
  EXPECT_EQ(log.count(line), 2u) << "a new spell after a sign-in is logged again";
  service->startService(nullptr);
  scheduler->runUntilIdle();
  at(9);
  report({b(1, -50)});
  EXPECT_EQ(log.count(line), 3u) << "and so is the first pass after a start";
}

TEST_F(BeaconServiceTest, SignedOutDropsReportsAndClearsTheCachedStatus) {
  platform::LogCapture log;
  report({b(1, -60)});
  const int statusCalls = lookups->statusCalls;
  EXPECT_EQ(statusCalls, 1);
  recorder->take();
  VelmoraSDKConfig::setUserId(-1);
  EXPECT_TRUE(service->getAcceptableLaneTypes().empty());
  at(3);
  report({b(1, -50)});
  EXPECT_EQ(log.count("WARNING: No user logged in - don't scan for beacons"), 1u);
  EXPECT_TRUE(beaconEvents().empty());
  at(5);  // the dropped report still counts as heard: no reset at 5 nor 5+
  EXPECT_EQ(resets(), 0);
  VelmoraSDKConfig::setUser(42, "token-42");
  report({b(1, -50)});
  EXPECT_EQ(lookups->statusCalls, statusCalls + 1);  // the cache was cleared
}

TEST_F(BeaconServiceTest, AFailingStatusIsAskedAtMostTwicePerPassAndNothingIsDecided) {
  lookups->statusReply.result = "Failure";
  report({b(1, -60), b(2, -62)});
  EXPECT_EQ(lookups->statusCalls, 2);
  EXPECT_EQ(service->getCarParkId(), 0);
  EXPECT_THAT(recorder->take(), ElementsAre("B[100:1,100:2]"));
}

// A lookup that takes 8 s holds no pass: the reports of the beacon SDK, once a second, are each
// served meanwhile (so the tick finds no silence), the beacon under way is not asked again, and
// the answer's car park is taken on when it comes.
TEST_F(BeaconServiceTest, AnEightSecondLookupHoldsNoPassAndNoReportIsDropped) {
  lookups->detailSeconds = 8;
  at(1);
  int served = 0;
  auto feeder = scheduler->makeTimer(scheduler->globalQueue());
  feeder->setEventHandler([&] {
    ++served;
    sdk->deliver({b(1, -60 - served)});  // a new reading each time: each pass tells it
  });
  feeder->schedule(1, 1);
  feeder->resume();
  report({b(1, -60)});
  feeder->cancel();
  EXPECT_EQ(now(), 9);
  auto events = recorder->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "B[100:1]") << "the pass ended before the answer";
  EXPECT_EQ(std::count(events.begin(), events.end(), "B[100:1]"), 1 + served) << "a report was dropped";
  EXPECT_EQ(std::count(events.begin(), events.end(), "N(Harbour)"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "B[]"), 0) << "reset under a lookup";
  EXPECT_EQ(lookups->detailCalls, 1) << "a beacon under way was asked again";
  EXPECT_EQ(service->getCarParkId(), 7);
}

// A lookup that never answers is given up at 10 s; meanwhile the next beacon's lookup is
// answered and its car park decided, and the late answer changes nothing.
TEST_F(BeaconServiceTest, ALookupThatNeverAnswersHoldsUpNoOtherAndIsAbandonedAtTenSeconds) {
  auto pending = std::make_shared<std::vector<Completion<DetailsResult>>>();
  int detailCalls = 0;
  auto waiting = std::make_shared<WaitingParkingLookups>(
      [](const StatusRequest&, Completion<StatusResult> done) { done(ScriptedLookups::outOfCarPark(), std::nullopt); },
      [&, pending](const DetailsRequest& request, Completion<DetailsResult> done) {
        ++detailCalls;
        if (request.beaconID == beaconId(100, 1)) {
          pending->push_back(std::move(done));  // never answered in time
        } else {
          done(harbour(), std::nullopt);
        }
      });
  service.reset();
  service = BeaconService::create(sdk, waiting);
  service->setDelegate(recorder);
  service->initService();
  platform::LogCapture log;
  at(1);
  report({b(1, -60)});
  EXPECT_EQ(now(), 1) << "the pass waited for its lookup";
  at(2);
  report({b(1, -60), b(3, -55)});  // B3's lookup answers; B1's is still under way
  EXPECT_EQ(detailCalls, 2);
  EXPECT_EQ(service->getCarParkId(), 7);
  for (int t = 3; t <= 11; ++t) {
    at(t);
    report({b(1, -60), b(3, -55)});
  }
  EXPECT_EQ(log.count("Car-park lookup of beacon " + beaconId(100, 1) + " failed"), 1u) << "given up at 10 s";
  EXPECT_EQ(detailCalls, 2) << "a beacon under way was asked again";
  at(13.5);
  report({b(1, -60), b(3, -55)});
  EXPECT_EQ(detailCalls, 2) << "B1, a lane beacon of the car park now held, was asked again";
  // The late answer is dropped.
  ASSERT_EQ(pending->size(), 1u);
  (*pending)[0](harbour(9), std::nullopt);
  scheduler->runUntilIdle();
  EXPECT_EQ(service->getCarParkId(), 7);
}

// Answers that come after a stop, or after the service went, are dropped: nothing is told, and
// after a start the beacon is asked again.
TEST_F(BeaconServiceTest, AnAnswerAfterTheStopOrTheServiceIsDropped) {
  auto pending = std::make_shared<std::vector<Completion<DetailsResult>>>();
  auto waiting = std::make_shared<WaitingParkingLookups>(
      [](const StatusRequest&, Completion<StatusResult> done) { done(ScriptedLookups::outOfCarPark(), std::nullopt); },
      [pending](const DetailsRequest&, Completion<DetailsResult> done) { pending->push_back(std::move(done)); });
  service.reset();
  service = BeaconService::create(sdk, waiting);
  service->setDelegate(recorder);
  service->initService();
  at(1);
  report({b(1, -60)});
  ASSERT_EQ(pending->size(), 1u);
  service->stopService(nullptr);
  (*pending)[0](harbour(), std::nullopt);
  scheduler->runUntilIdle();
  EXPECT_EQ(service->getCarParkId(), 0) << "an answer after the stop was taken";
  recorder->take();

  service->startService(nullptr);
  at(2);
  report({b(1, -60)});
  ASSERT_EQ(pending->size(), 2u) << "asked again after the start";
  std::weak_ptr<BeaconService> weak = service;
  service.reset();
  EXPECT_TRUE(weak.expired()) << "a lookup under way holds the service";
  (*pending)[1](harbour(), std::nullopt);
  scheduler->runUntilIdle();
  EXPECT_TRUE(recorder->take().empty());
}

TEST_F(BeaconServiceTest, WithoutADelegateEverythingRunsAndNothingIsReported) {
  service->setDelegate(nullptr);
  at(1);
  report({b(1, -60), b(2, -62)});
  at(3);
  report({b(1, -60), b(2, -62)});
  service->reset(false);
  at(20);
  EXPECT_EQ(service->getCarParkId(), 7);
  EXPECT_TRUE(recorder->take().empty());
}

TEST_F(BeaconServiceTest, DestroyingTheServiceDetachesItAndStopsItsTick) {
  std::weak_ptr<BeaconService> weak = service;
  report({b(1, -60)});
  recorder->take();
  service.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(sdk->hasListener());
  sdk->deliver({b(1, -60)});
  at(30);
  EXPECT_TRUE(recorder->take().empty());
}


// --- car-park lookups that fail for a while

// The car-park lookups over HTTP to the loopback parking service, through the service's own
// waiting lookups, with the virtual time of each detail call recorded. While `slowUntil` is
// ahead, a detail reply reaches the phone twelve seconds after the service sent it, past the
// lookup's ten-second give-up.
class LookupRetryTest : public BeaconServiceTest {
 protected:
  void SetUp() override {
    BeaconServiceTest::SetUp();
    VelmoraSDKConfig::setServerName(fake.baseUrl());
    if (!carParkAdded) {
      ASSERT_TRUE(fake.addCarPark(*encodeRecordJSON(harbour())));
      carParkAdded = true;
    }
    auto waiting = std::make_shared<WaitingParkingLookups>(
        [](const StatusRequest& r, Completion<StatusResult> done) { UserAPI::status(r, std::move(done)); },
        [this](const DetailsRequest& r, Completion<DetailsResult> done) {
          attempts.emplace_back(now(), r.beaconID.value_or(""));
          if (now() >= slowUntil) {
            CarParkAPI::detail(r, std::move(done));
            return;
          }
          CarParkAPI::detail(r, [this, done = std::move(done)](std::optional<DetailsResult> result,
                                                               std::optional<platform::Error> error) {
            auto late = scheduler->makeTimer(scheduler->globalQueue());
            late->setEventHandler([done, result, error] { done(result, error); });
            late->schedule(12, 0);
            late->resume();
            lateReplies.push_back(std::move(late));
          });
        });
    service.reset();
    service = BeaconService::create(sdk, waiting);
    service->setDelegate(recorder);
    service->initService();
    // The beacon SDK reports once a second, also while a pass waits for a lookup.
    heard.clear();
    reports = scheduler->makeTimer(scheduler->globalQueue());
    reports->setEventHandler([this] { sdk->deliver(heard); });
    reports->schedule(1, 1);
    reports->resume();
  }
  void TearDown() override {
    if (reports) reports->cancel();
    reports.reset();
    for (auto& late : lateReplies) late->cancel();
    lateReplies.clear();
    BeaconServiceTest::TearDown();
    VelmoraSDKConfig::setServerName(std::string(VelmoraSDKConfig::kDefaultServerName));
  }
  // From the next report on, the beacon SDK hears these beacons; runs to time `until`.
  void hear(std::vector<RangedBeacon> beacons, double until) {
    heard = std::move(beacons);
    at(until);
  }

  // The times at which the beacon was looked up.
  std::vector<double> attemptsOf(const std::string& id) const {
    std::vector<double> out;
    for (const auto& [t, asked] : attempts) {
      if (asked == id) out.push_back(t);
    }
    return out;
  }

  velmora::testing::ParkingServiceFake fake;
  bool carParkAdded = false;
  std::vector<std::pair<double, std::string>> attempts;
  double slowUntil = 0;
  std::vector<std::shared_ptr<platform::dispatch::TimerSource>> lateReplies;
  std::vector<RangedBeacon> heard;
  std::shared_ptr<platform::dispatch::TimerSource> reports;
};

// An address where nothing listens: the service is unreachable.
std::string unreachableServer() {
  velmora::testing::LoopbackHttpServer gone;
  return gone.baseUrl();
}

// With the parking service unreachable for five minutes, the beacon's lookup is asked again
// 2 s after it failed, then after 4, 8, 16, 32 and from then on 60 s, only at reports that
// name the beacon; once the service is back, the car park and the lane are found, the failure
// was logged once, and the id is not looked up again.
TEST_F(LookupRetryTest, AFailedLookupIsAskedAgainWhileItsBeaconIsHeardWithAPauseDoublingToAMinute) {
  platform::LogCapture log;
  VelmoraSDKConfig::setServerName(unreachableServer());
  hear({b(1, -55)}, 130);
  hear({b(9, -70, 999)}, 199);  // out of range for a while: only a beacon of no car park
  hear({b(1, -55)}, 299);
  VelmoraSDKConfig::setServerName(fake.baseUrl());
  at(340);
  EXPECT_EQ(attemptsOf(beaconId(100, 1)), (std::vector<double>{1, 3, 7, 15, 31, 63, 123, 200, 260, 320}));
  EXPECT_EQ(service->getCarParkId(), 7);
  ASSERT_NE(service->getClosestLane(), nullptr);
  EXPECT_EQ(service->getClosestLane()->laneId(), 101);
  EXPECT_EQ(log.count("is asked again while the beacon is heard"), 1u);
  EXPECT_EQ(log.count("Car-park lookups are answered again"), 1u);
  EXPECT_EQ(log.count("Found car park: Harbour (7)"), 1u);
  // The beacon of no car park failed too while the service was away; heard again, it is
  // answered with a 404, which stays its answer. B1, found, is not asked again either.
  hear({b(9, -70, 999), b(1, -55)}, 400);
  const auto z = attemptsOf(beaconId(999, 9));
  ASSERT_FALSE(z.empty());
  EXPECT_EQ(z.back(), 341) << ::testing::PrintToString(z);
  EXPECT_EQ(attemptsOf(beaconId(100, 1)).size(), 10u);
}

// Each way the service can fail for its first 20 s: the car park and the lane are found
// within a minute of its return.
TEST_F(LookupRetryTest, TheCarParkAndLaneAreFoundOnceTheServiceIsBack) {
  enum class Outage { Unreachable, ServerError, ConnectionReset, SlowerThanTheGiveUp };
  const Outage outages[] = {Outage::Unreachable, Outage::ServerError, Outage::ConnectionReset,
                            Outage::SlowerThanTheGiveUp};
  for (const Outage outage : outages) {
    SCOPED_TRACE(static_cast<int>(outage));
    TearDown();
    scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
    recorder = std::make_shared<RecordingDelegate>();
    attempts.clear();
    slowUntil = 0;
    SetUp();
    platform::LogCapture log;
    velmora::testing::LoopbackHttpServer failing;
    switch (outage) {
      case Outage::Unreachable:
        VelmoraSDKConfig::setServerName(unreachableServer());
        break;
      case Outage::ServerError:
        failing.setDefaultReply({.status = 503, .body = "{}"});
        VelmoraSDKConfig::setServerName(failing.baseUrl());
        break;
      case Outage::ConnectionReset:
        failing.setDefaultReply({.mode = velmora::testing::LoopbackHttpServer::Reply::Mode::Reset});
        VelmoraSDKConfig::setServerName(failing.baseUrl());
        break;
      case Outage::SlowerThanTheGiveUp:
        slowUntil = 20;
        break;
    }
    hear({b(1, -55)}, 19);
    ASSERT_EQ(service->getCarParkId(), 0) << ::testing::PrintToString(attemptsOf(beaconId(100, 1)));
    VelmoraSDKConfig::setServerName(fake.baseUrl());
    const double back = std::max(now(), 20.0);
    at(100);
    EXPECT_EQ(service->getCarParkId(), 7);
    ASSERT_NE(service->getClosestLane(), nullptr);
    EXPECT_EQ(service->getClosestLane()->laneId(), 101);
    const auto asked = attemptsOf(beaconId(100, 1));
    ASSERT_GE(asked.size(), 3u) << ::testing::PrintToString(asked);
    EXPECT_LE(asked.back() - back, BeaconService::kLookupRetryMaxSeconds) << ::testing::PrintToString(asked);
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 2);
    EXPECT_EQ(log.count("is asked again while the beacon is heard"), 1u);
  }
}

// What reads the set of beacons looked up keeps its behaviour with the failed ones in it: a
// reset (the host's, or the silence's) ends a failed lookup's pause, so the beacon is asked
// at its next report; the ten-minute forgetting drops a failing beacon that went away as it
// drops any other, and asks about it at once when it comes back.
TEST_F(BeaconServiceTest, AResetEndsAFailedLookupsPauseAndAFailingBeaconIsForgottenAsAnyOther) {
  DetailsResult unavailable;
  unavailable.result = "Failure";
  unavailable.message = "Http Status failed: 503";
  const DetailsResult found = lookups->carParks.at(beaconId(100, 1));
  lookups->carParks[beaconId(100, 1)] = unavailable;
  std::vector<double> asked;
  const auto hearB1 = [&](int from, int to) {
    for (int t = from; t <= to; ++t) {
      at(t);
      const int before = lookups->detailCalls;
      report({b(1, -60)});
      if (lookups->detailCalls != before) asked.push_back(now());
    }
  };
  hearB1(1, 20);  // the pause has grown to 16 s: next at 31
  service->reset(false);
  scheduler->runUntilIdle();
  hearB1(21, 36);  // asked at once after the reset, then 2, 4 and 8 s later: next at 51
  at(45);          // silent since 36: the tick at 45 resets
  EXPECT_EQ(resets(), 2);
  hearB1(46, 46);
  EXPECT_EQ(asked, (std::vector<double>{1, 3, 7, 15, 21, 23, 27, 35, 46}));

  // B1 goes; beacon Z (of no car park, asked once) keeps the reports coming. B1 is forgotten
  // within the forgetting's minute after ten minutes, and asked about at once when it comes
  // back, the service answering again.
  lookups->carParks.erase(beaconId(999, 9));
  for (int t = 47; t <= 46 + BeaconService::kForgetUnheardBeaconAfter + 61; ++t) {
    at(t);
    report({b(9, -70, 999)});
  }
  EXPECT_EQ(beaconEvents().back(), "B[999:9]");
  lookups->carParks[beaconId(100, 1)] = found;
  const int calls = lookups->detailCalls;
  at(now() + 1);
  report({b(9, -70, 999), b(1, -60)});
  EXPECT_EQ(lookups->detailCalls, calls + 1);
  EXPECT_EQ(lookups->detailIds.back(), beaconId(100, 1));
  EXPECT_EQ(service->getCarParkId(), 7);
}

}  // namespace
}  // namespace velmora::lane_test
