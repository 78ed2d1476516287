// The gate app's rule on lanes and snapshots made by hand, one look a second.
#include "examples/carpark_drive/GateRule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "parking/carpark_api/LaneBeaconModel.h"
#include "testing/CarParkDrive.h"

namespace {

using carparkdrive::GateRule;
using velmora::BeaconModel;
using velmora::LaneModel;
using velmora::platform::Date;

// Two entry lanes side by side (minimum RSSI -72, two detection seconds) and one exit lane,
// one beacon each; the test sets what lane detection would: the lanes' signal, and the
// snapshot of each beacon with when it was last heard.
class GateRuleTest : public ::testing::Test {
 protected:
  GateRuleTest() {
    lanes = {lane(101, 1), lane(102, 1), lane(201, 2)};
    for (const auto& l : lanes) beacons.push_back(BeaconModel::create({.beaconID = beaconOf(*l->laneId())}));
    rule.setClock([](Date d) { return d.timeIntervalSinceReferenceDate(); });
    rule.setLanes(lanes);
    rule.setBeacons(beacons);
  }
  static std::string beaconOf(std::int64_t laneId) { return "U:1:" + std::to_string(laneId); }
  static std::shared_ptr<LaneModel> lane(std::int64_t id, std::int64_t type) {
    auto l = LaneModel::create();
    l->setLaneId(id);
    l->setLaneType(type);
    l->setMinRSSI(-72);
    l->setMinDetectionSecs(2);
    auto lb = velmora::LaneBeaconModel::create();
    lb->setBeaconId(beaconOf(id));
    l->setLaneBeacons({lb});
    return l;
  }
  // One second of lane detection at time t: each lane's signal (0 for a lane whose beacon
  // was not heard, which keeps its last signal), then the host's look.
  std::optional<std::int64_t> second(double t, std::vector<int> rssi, std::int64_t type = 1) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (rssi[i] == 0) continue;
      lanes[i]->setRssi(rssi[i]);
      beacons[i]->setRssi(rssi[i]);
      beacons[i]->setLastUpdated(Date::fromReferenceSeconds(t));
    }
    auto decided = rule.look(t, type);
    return decided ? decided->laneId() : std::nullopt;
  }

  std::vector<std::shared_ptr<LaneModel>> lanes;
  std::vector<std::shared_ptr<BeaconModel>> beacons;
  GateRule rule;
};

// The leader's evidence is the log-likelihood that the car stands at it rather than at the
// other lane: 2 · gap · D / (s² · V), D the difference of the means, s² the readings' spread
// pooled with the worst shadowing's, V = 1/nA + 1/nB. Readings -66 and -76 without scatter:
// after five looks s² = 8 · 5² / (8 + 8) and V = 2/5, so 2 · 3 · 10 / (12.5 · 0.4) = 12 nats,
// short of what a gate needs; the sixth look gives 16.2 and the gate.
TEST_F(GateRuleTest, ALaneThatLeadsClearlyIsReportedOnceItsEvidenceSuffices) {
  for (double t = 1; t <= 5; ++t) EXPECT_EQ(second(t, {-76, -66, 0}), std::nullopt) << t;
  ASSERT_NE(rule.leader(), nullptr);
  EXPECT_EQ(rule.leader()->laneId(), 102);
  const auto& mine = rule.signals()[1];
  ASSERT_TRUE(mine.evidence);
  EXPECT_NEAR(*mine.evidence, 2.0 * GateRule::kLeastGapDb * 10.0 / (8.0 * 25.0 / 16.0 * 0.4), 1e-9);
  EXPECT_FALSE(rule.signals()[0].evidence) << "only the leader's is weighed";
  EXPECT_EQ(second(6, {-76, -66, 0}), 102);
  // Reported: the rule starts over and needs the evidence again.
  EXPECT_EQ(second(7, {-76, -66, 0}), std::nullopt);
  EXPECT_EQ(rule.leader()->laneId(), 102);
}

// The same mean lead is worth less when the readings scatter: readings 5 dB either side of
// those means take longer to tell the lanes apart than steady ones.
TEST_F(GateRuleTest, ScatteredReadingsNeedMoreOfThemThanSteadyOnes) {
  const auto lookOfReport = [&](int scatter) {
    rule.forget();
    for (int look = 1; look <= 30; ++look) {
      const int d = look % 2 ? scatter : -scatter;
      if (second(100.0 * scatter + look, {-76 - d, -66 + d, 0}) == 102) return look;
    }
    return 0;
  };
  const int steady = lookOfReport(0), scattered = lookOfReport(5);
  EXPECT_EQ(steady, 6);
  EXPECT_GT(scattered, steady + 2);
}

// A lane that comes into range is weighed against its neighbour over the seconds both were
// in range, not against the neighbour's weaker readings of before: lane 102 heard alone and
// weaker on the approach, then both lanes at the barrier, 101 a decibel ahead. Over their
// common sixteen seconds that is not yet a case for 101 (9 nats); against 102's whole span,
// approach and all, it would be a strong one (21 nats).
TEST_F(GateRuleTest, ALaneIsWeighedAgainstAnotherOnlyOverTheSecondsBothWereInRange) {
  for (double t = 1; t <= 9; ++t) EXPECT_EQ(second(t, {0, -74, 0}), std::nullopt) << t;
  for (double t = 10; t <= 25; ++t) EXPECT_EQ(second(t, {-67, -68, 0}), std::nullopt) << t;
  ASSERT_NE(rule.leader(), nullptr);
  EXPECT_EQ(rule.leader()->laneId(), 101);
  ASSERT_TRUE(rule.signals()[0].evidence);
  EXPECT_LT(*rule.signals()[0].evidence, GateRule::kEvidenceNats);
}

// Across a wide car park, lanes far off are heard now and then at the edge of the receiver's
// range: each a reading or two, one coming into range at almost every look. A reading or two
// cannot tell such a lane from the car's own under the worst shadowing; their silence at the
// other looks does (a car at a lane's barrier hears it at almost every look), so they no
// longer hold the gate. A lane heard at every look still does.
TEST_F(GateRuleTest, FarLanesHeardNowAndThenDoNotHoldTheGateAndSilenceIsNoEvidenceAgainstALaneHeardAtEveryLook) {
  lanes.clear();
  beacons.clear();
  for (std::int64_t id = 101; id <= 120; ++id) lanes.push_back(lane(id, 1));
  for (const auto& l : lanes) beacons.push_back(BeaconModel::create({.beaconID = beaconOf(*l->laneId())}));
  rule.setLanes(lanes);
  rule.setBeacons(beacons);
  // 101 is the car's lane, 102 its neighbour 10 dB weaker, and one of the eighteen far lanes
  // is heard once at each look, in turn.
  const auto look = [&](double t, int neighbour) {
    std::vector<int> rssi(lanes.size(), 0);
    rssi[0] = -62;
    rssi[1] = neighbour;
    rssi[2 + static_cast<std::size_t>(t) % 18] = -90;
    return second(t, rssi);
  };
  std::optional<std::int64_t> reported;
  double t = 0;
  while (!reported && t < 30) reported = look(++t, -72);
  EXPECT_EQ(reported, 101);
  EXPECT_LE(t, 8);

  // The same with the neighbour as loud as the leader: nothing is reported, whatever the far
  // lanes' silence.
  rule.forget();
  reported.reset();
  for (double u = 0; u < 30 && !reported; ++u) reported = look(++t, -62);
  EXPECT_EQ(reported, std::nullopt);
}

// A neighbour that misses a few frames still counts against the leader; one not heard for
// kForgetAfterSeconds is out of range, and the leader then stands alone.
TEST_F(GateRuleTest, ANeighbourBrieflyUnheardStillCountsOneOutOfRangeNoLonger) {
  double t = 0;
  for (int look = 1; look <= 10; ++look) {
    const int d = look % 2 ? 3 : -3;
    EXPECT_EQ(second(++t, {-69 + d, -67 - d, 0}), std::nullopt) << t;
  }
  const double lastHeard = t;
  std::optional<std::int64_t> reported;
  while (!reported && t < 40) {
    reported = second(++t, {0, -67, 0});
    if (t - lastHeard <= GateRule::kForgetAfterSeconds) {
      EXPECT_EQ(reported, std::nullopt) << t;
    }
  }
  EXPECT_EQ(reported, 102);
  EXPECT_LE(t, lastHeard + GateRule::kForgetAfterSeconds + 2);
}

// The rule's promise where it is hardest: lanes whose readings at the car's own barrier are
// only the least gap apart, under the worst shadowing. Thousands of waits of 40 s (one
// reading a lane a second, Gaussian): the car's own lane is reported in most, the
// neighbour in none.
TEST_F(GateRuleTest, AtTheLeastGapUnderTheWorstShadowingTheNeighbourIsNeverReported) {
  velmora::testing::DriveNoise noise(52);
  constexpr int kWaits = 3000;
  int right = 0, wrong = 0;
  double t = 0;
  for (int wait = 0; wait < kWaits; ++wait) {
    rule.forget();
    t += 100;
    for (int look = 1; look <= 40; ++look) {
      const auto reading = [&](double mean) {
        return std::min(-1, static_cast<int>(std::lround(mean + GateRule::kWorstShadowingDb * noise.normal())));
      };
      // The car stands at lane 102; its neighbour 101 is heard the least gap weaker.
      const auto reported = second(t + look, {reading(-66.0 - GateRule::kLeastGapDb), reading(-66.0), 0});
      if (!reported) continue;
      (*reported == 102 ? right : wrong) += 1;
      break;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(right, kWaits / 3) << "the rule still decides";
}

TEST_F(GateRuleTest, NeighboursWithinTheMarginOrBelowTheMinimumDecideNothing) {
  for (double t = 1; t <= 10; ++t) {
    // Trading places by a decibel each second: never plainly the strongest.
    EXPECT_EQ(second(t, {static_cast<int>(t) % 2 ? -67 : -66, static_cast<int>(t) % 2 ? -66 : -67, 0}), std::nullopt);
  }
  rule.forget();
  for (double t = 11; t <= 20; ++t) EXPECT_EQ(second(t, {-85, -74, 0}), std::nullopt) << "below -72";
  // The exit lane is not what is looked for on the way in, however strong.
  for (double t = 21; t <= 30; ++t) EXPECT_EQ(second(t, {-85, -85, -60}), std::nullopt);
}

TEST_F(GateRuleTest, ALaneWhoseBeaconsWentSilentIsNoLongerTheStrongest) {
  EXPECT_EQ(second(1, {-80, -62, 0}), std::nullopt);
  // Lane 102's beacon falls silent; lane detection keeps its -62. Lane 101 alone is heard,
  // below its minimum at first, then above it.
  EXPECT_EQ(second(2, {-80, 0, 0}), std::nullopt);
  EXPECT_EQ(second(3, {-75, 0, 0}), std::nullopt);
  EXPECT_EQ(second(4, {-64, 0, 0}), std::nullopt);
  EXPECT_EQ(second(5, {-64, 0, 0}), std::nullopt);
  EXPECT_EQ(second(6, {-64, 0, 0}), std::nullopt);
  EXPECT_EQ(second(7, {-64, 0, 0}), 101);
}

// A lane alone and strong leads from the first look and is reported once it has led its
// detection seconds' worth of looks after it; detection seconds beyond the longest hold count
// as that hold, so even a lane asking for a very long one is reported.
TEST_F(GateRuleTest, ALongDetectionTimeCountsAsTheLongestHold) {
  struct Case {
    std::int64_t minDetectionSecs;
    int reportedAtLook;
  };
  const int longest = static_cast<int>(GateRule::kRecentLooks);
  double t = 0;
  for (const Case c : {Case{62, 63}, Case{63, 64}, Case{64, longest + 1}, Case{65, longest + 1},
                       Case{1'000'000'000, longest + 1}}) {
    rule.forget();
    lanes[1]->setMinDetectionSecs(c.minDetectionSecs);
    std::optional<std::int64_t> reported;
    int look = 0;
    while (!reported && look < 200) {
      ++look;
      reported = second(++t, {0, -60, 0});
    }
    EXPECT_EQ(reported, 102) << c.minDetectionSecs;
    EXPECT_EQ(look, c.reportedAtLook) << c.minDetectionSecs;
  }
}

}  // namespace
