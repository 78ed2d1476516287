// The car-park, lane and lane-beacon models: construction values, the lane's threshold
// fallbacks, lane-beacon snapshots and history, the conversion from the details reply, and
// who keeps whom alive.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parking/carpark_api/CarParkModel.h"
#include "testing/CarParkTestSupport.h"
#include "parking/carpark_api/DetailsResult.h"
#include "parking/carpark_api/LaneBeaconModel.h"
#include "parking/service/LaneBeaconResult.h"
#include "parking/carpark_api/LaneModel.h"
#include "parking/service/LaneResult.h"

namespace velmora {
namespace {

using carpark_test::parseJSON;
using OptInt = std::optional<std::int64_t>;

// Pins every model's starting values. A lane starts with laneId 0 but all other optional numbers
// unset, so code that treats unset differently from zero is checked here.
TEST(CarParkModelTest, NewModelsHoldTheirConstructionValues) {
  auto lane = LaneModel::create();
  EXPECT_EQ(lane->laneId(), OptInt(0));
  for (auto v : {lane->laneType(), lane->laneGroupId(), lane->laneGroupDelay(), lane->detectionType(), lane->minRSSI(),
                 lane->minDetectionSecs(), lane->maxDetectionSecs(), lane->retrySecs(), lane->sortOrder(),
                 lane->beaconSensitivity(), lane->laneSensitivity()}) {
    EXPECT_EQ(v, std::nullopt);
  }
  EXPECT_EQ(lane->name(), "");
  EXPECT_EQ(lane->shortName(), "");
  EXPECT_TRUE(lane->laneBeacons().empty());
  EXPECT_EQ(lane->rssi(), 0);
  EXPECT_EQ(lane->carPark(), nullptr);
  EXPECT_FALSE(lane->closest());

  auto carPark = CarParkModel::create();
  EXPECT_EQ(carPark->result(), "");
  EXPECT_EQ(carPark->message(), "");
  EXPECT_EQ(carPark->carParkId(), 0);
  EXPECT_EQ(carPark->carParkName(), "");
  EXPECT_EQ(carPark->availableSpaces(), -1);
  EXPECT_FALSE(carPark->homeCarPark());
  EXPECT_TRUE(carPark->lanes().empty());

  auto beacon = LaneBeaconModel::create();
  EXPECT_EQ(beacon->laneBeaconId(), 0);
  EXPECT_EQ(beacon->beaconId(), "");
  EXPECT_EQ(beacon->beaconName(), "");
  EXPECT_EQ(beacon->beaconSerialNo(), "");
  EXPECT_EQ(beacon->rssi(), 0);
  EXPECT_EQ(beacon->rssiSmoothed(), 0);
  EXPECT_EQ(beacon->proximity(), 0);
  EXPECT_EQ(beacon->accuracy(), 0.0);
  EXPECT_EQ(beacon->measuredPowerAt1Meter(), 0);
  EXPECT_TRUE(beacon->history().empty());
}

// Each getX falls back only when its optional is unset, and an explicit 0 is kept. With nothing
// set, the results are 0, 5, 5 and 3.
TEST(CarParkModelTest, LaneThresholdsFallBackOnlyWhenNil) {
  struct Case {
    OptInt minRSSI, minDetectionSecs, maxDetectionSecs, retrySecs;
    std::int64_t wantMinRSSI, wantMin, wantMax, wantRetry;
  };
  // Row 2 shows max falling back to the set min (8 gives 8, 8). Row 4 shows min falling back to 5
  // while max keeps 12. Row 5 keeps max 0 below min 2, so no ordering between them is enforced.
  const Case cases[] = {
      {{}, {}, {}, {}, 0, 5, 5, 3},
      {{}, 8, {}, {}, 0, 8, 8, 3},
      {{}, 0, {}, 0, 0, 0, 0, 0},
      {-70, {}, 12, {}, -70, 5, 12, 3},
      {0, 2, 0, 9, 0, 2, 0, 9},
  };
  for (const auto& c : cases) {
    auto lane = LaneModel::create();
    lane->setMinRSSI(c.minRSSI);
    lane->setMinDetectionSecs(c.minDetectionSecs);
    lane->setMaxDetectionSecs(c.maxDetectionSecs);
    lane->setRetrySecs(c.retrySecs);
    EXPECT_EQ(lane->getMinRSSI(), c.wantMinRSSI);
    EXPECT_EQ(lane->getMinDetectionSecs(), c.wantMin);
    EXPECT_EQ(lane->getMaxDetectionSecs(), c.wantMax);
    EXPECT_EQ(lane->getRetrySecs(), c.wantRetry);
  }
}

// A lane record's non-optional defaults arrive as present values, so the fallbacks do not
// apply to them; its nil retrySecs stays nil and does fall back.
TEST(CarParkModelTest, ALaneFromAnEmptyRecordKeepsTheRecordsDefaults) {
  // An empty JSON object decodes to the record's defaults. Because toModel carries those 0s over
  // as set values, getMaxDetectionSecs gives 0, not 5.
  auto record = decodeRecord<LaneResult>(parseJSON("{}"));
  ASSERT_TRUE(record);
  auto lane = toModel(*record);
  EXPECT_EQ(lane->minDetectionSecs(), OptInt(0));
  EXPECT_EQ(lane->getMinDetectionSecs(), 0);
  EXPECT_EQ(lane->getMaxDetectionSecs(), 0);
  EXPECT_EQ(lane->getMinRSSI(), 0);
  EXPECT_EQ(lane->retrySecs(), std::nullopt);
  EXPECT_EQ(lane->getRetrySecs(), 3);
  EXPECT_EQ(lane->beaconSensitivity(), OptInt(-100));
  EXPECT_EQ(lane->detectionType(), OptInt(1));
  EXPECT_EQ(lane->sortOrder(), OptInt(1));
  EXPECT_EQ(lane->laneGroupId(), std::nullopt);
  EXPECT_EQ(lane->carPark(), nullptr);
}

TEST(CarParkModelTest, ALaneBeaconFromItsRecordCopiesOnlyTheIds) {
  const LaneBeaconResult record{42, "B"};
  auto model = toModel(record);
  EXPECT_EQ(model->laneBeaconId(), 42);
  EXPECT_EQ(model->beaconId(), "B");
  EXPECT_EQ(model->rssi(), 0);
  EXPECT_EQ(model->accuracy(), 0.0);
  EXPECT_TRUE(model->history().empty());
  // Compares pointers: two conversions of one record give two separate objects.
  EXPECT_NE(toModel(record), model) << "each conversion makes a new object";
}

// Two lanes of three beacons each: order, counts, values and the link of every lane to
// the one new car park.
TEST(CarParkModelTest, DetailsConvertToACarParkWhoseLanesLinkBackToIt) {
  // The first lane sets every field; the second sets only id, name and beacons, so its missing
  // laneGroupId checks that unset fields stay unset.
  auto details = decodeRecord<DetailsResult>(parseJSON(R"({"result":"Success","message":"hi","carParkId":12,
      "carParkName":"North","availableSpaces":30,"homeCarPark":true,"lanes":[
      {"laneId":1,"laneType":2,"laneGroupId":7,"laneGroupDelay":3,"detectionType":2,"minRSSI":-75,
       "minDetectionSecs":4,"maxDetectionSecs":9,"retrySecs":6,"sortOrder":2,"name":"Entry","shortName":"E",
       "beaconSensitivity":-85,"laneSensitivity":5,
       "laneBeacons":[{"laneBeaconId":11,"beaconId":"a"},{"laneBeaconId":12,"beaconId":"b"},{"laneBeaconId":13,"beaconId":"c"}]},
      {"laneId":2,"name":"Exit",
       "laneBeacons":[{"laneBeaconId":21,"beaconId":"d"},{"laneBeaconId":22,"beaconId":"e"},{"laneBeaconId":23,"beaconId":"f"}]}
      ]})"));
  ASSERT_TRUE(details);
  auto carPark = DetailsResult::toModel(*details);
  EXPECT_EQ(carPark->result(), "Success");
  EXPECT_EQ(carPark->message(), "hi");
  EXPECT_EQ(carPark->carParkId(), 12);
  EXPECT_EQ(carPark->carParkName(), "North");
  EXPECT_EQ(carPark->availableSpaces(), 30);
  EXPECT_TRUE(carPark->homeCarPark());

  const auto lanes = carPark->lanes();
  ASSERT_EQ(lanes.size(), 2u);
  const char* ids[2][3] = {{"a", "b", "c"}, {"d", "e", "f"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lanes[i]->laneId(), OptInt(static_cast<std::int64_t>(i + 1)));
    // shared_ptr equality compares the pointed-to object, so each lane must link this very car
    // park.
    EXPECT_EQ(lanes[i]->carPark(), carPark);
    const auto beacons = lanes[i]->laneBeacons();
    ASSERT_EQ(beacons.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(beacons[j]->beaconId(), ids[i][j]);
      // Ids are 10 times the lane number plus the beacon's position: lane 2, beacon 3 gives 10·2 +
      // 3 = 23.
      EXPECT_EQ(beacons[j]->laneBeaconId(), static_cast<std::int64_t>(10 * (i + 1) + j + 1));
    }
  }
  const auto& entry = lanes[0];
  EXPECT_EQ(entry->laneType(), OptInt(2));
  EXPECT_EQ(entry->laneGroupId(), OptInt(7));
  EXPECT_EQ(entry->laneGroupDelay(), OptInt(3));
  EXPECT_EQ(entry->detectionType(), OptInt(2));
  // All four thresholds were given, so these getters return the record's values rather than
  // fallbacks.
  EXPECT_EQ(entry->getMinRSSI(), -75);
  EXPECT_EQ(entry->getMinDetectionSecs(), 4);
  EXPECT_EQ(entry->getMaxDetectionSecs(), 9);
  EXPECT_EQ(entry->getRetrySecs(), 6);
  EXPECT_EQ(entry->sortOrder(), OptInt(2));
  EXPECT_EQ(entry->name(), "Entry");
  EXPECT_EQ(entry->shortName(), "E");
  EXPECT_EQ(entry->beaconSensitivity(), OptInt(-85));
  EXPECT_EQ(entry->laneSensitivity(), OptInt(5));
  EXPECT_EQ(lanes[1]->name(), "Exit");
  EXPECT_EQ(lanes[1]->laneGroupId(), std::nullopt);

  // The same lane reached twice is the same object, and changes are seen through both.
  lanes[1]->setClosest(true);
  // lanes() builds a new vector on each call, yet the element equals the earlier one because
  // equality compares the lane, not its owner.
  EXPECT_EQ(carPark->lanes()[1], lanes[1]);
  EXPECT_TRUE(carPark->lanes()[1]->closest());

  // A default DetailsResult converts to a car park with no lanes rather than failing.
  EXPECT_TRUE(DetailsResult::toModel(DetailsResult{})->lanes().empty());
}

TEST(CarParkModelTest, CopyTakesTheArgumentsValuesWithoutItsHistory) {
  auto source = LaneBeaconModel::create();
  source->setLaneBeaconId(5);
  source->setBeaconId("B");
  // Eleven readings, the last with rssi -70, fill the source's history before the copy is taken.
  for (int i = 0; i < 11; ++i) source->recordReading("gate", "S1", -60 - i, 2, 1.5, -59);
  ASSERT_EQ(source->history().size(), 11u);

  auto copy = LaneBeaconModel::copy(*source);
  EXPECT_NE(copy, source);
  EXPECT_EQ(copy->laneBeaconId(), 5);
  EXPECT_EQ(copy->beaconId(), "B");
  EXPECT_EQ(copy->beaconName(), "gate");
  EXPECT_EQ(copy->beaconSerialNo(), "S1");
  EXPECT_EQ(copy->rssi(), -70);
  EXPECT_EQ(copy->rssiSmoothed(), -70);
  EXPECT_EQ(copy->proximity(), 2);
  EXPECT_EQ(copy->accuracy(), 1.5);
  EXPECT_EQ(copy->measuredPowerAt1Meter(), -59);
  // The copy starts without history, and changing its rssi leaves the source at -70, so the two
  // share no state.
  EXPECT_TRUE(copy->history().empty());
  copy->setRssi(-1);
  EXPECT_EQ(source->rssi(), -70);
}

// Twelve readings with rssi -1 to -12 leave the eleven from -2 to -12, so entry k holds -(k + 2).
TEST(CarParkModelTest, HistoryKeepsTheLastElevenReadingsOldestFirst) {
  auto beacon = LaneBeaconModel::create();
  beacon->setBeaconId("B");
  for (int i = 1; i <= 12; ++i) beacon->recordReading(fmt::format("n{}", i), "s", -i, i % 4, i * 0.5, -59);
  const auto history = beacon->history();
  ASSERT_EQ(history.size(), LaneBeaconModel::kHistoryLimit);
  ASSERT_EQ(history.size(), 11u);
  for (std::size_t k = 0; k < history.size(); ++k) {
    EXPECT_EQ(history[k]->rssi(), -static_cast<std::int64_t>(k + 2)) << "the first reading has been dropped";
    // Each entry is a snapshot with no history of its own and the beacon's id.
    EXPECT_TRUE(history[k]->history().empty());
    EXPECT_EQ(history[k]->beaconId(), "B");
  }
  const auto& newest = history.back();
  EXPECT_EQ(newest->beaconName(), beacon->beaconName());
  EXPECT_EQ(newest->rssi(), beacon->rssi());
  EXPECT_EQ(newest->rssiSmoothed(), -12);
  EXPECT_EQ(newest->proximity(), beacon->proximity());
  // Reading 12 had accuracy 12 × 0.5 = 6.0, so the newest snapshot holds the last reading's
  // values.
  EXPECT_EQ(newest->accuracy(), 6.0);
  EXPECT_NE(newest, beacon);
}

// A lane taken from its car park keeps the car park (and its lanes) alive on its own; once
// the last pointer goes, everything is freed. The weak pointers see the frees; the
// sanitizer run sees any leak.
TEST(CarParkModelTest, ALaneHeldAloneKeepsItsCarParkAndNothingLeaks) {
  // Lane 2 gets one beacon so the test can see that a lane's beacons are freed with it.
  DetailsResult details;
  details.carParkId = 77;
  details.lanes.resize(2);
  details.lanes[0].laneId = 1;
  details.lanes[1].laneId = 2;
  details.lanes[1].laneBeacons = {LaneBeaconResult{1, "x"}};

  std::weak_ptr<CarParkModel> watchCarPark;
  std::weak_ptr<LaneModel> watchOtherLane;
  std::weak_ptr<LaneBeaconModel> watchBeacon;
  std::shared_ptr<LaneModel> held;
  {
    auto carPark = DetailsResult::toModel(details);
    watchCarPark = carPark;
    const auto lanes = carPark->lanes();
    // weak_from_this watches the lane object itself rather than a handed-out owner, so its expiry
    // means the lane was freed.
    watchOtherLane = lanes[1]->weak_from_this();
    watchBeacon = lanes[1]->laneBeacons()[0];
    held = lanes[0];
    // setLanes stores the inner lanes, not the handed-out pointers; storing those would make the
    // car park own itself, and it would never be freed.
    carPark->setLanes(carPark->lanes());  // handing lanes back must not tie a knot
  }
  // Outside the scope only held remains, and it alone keeps the car park.
  ASSERT_FALSE(watchCarPark.expired());
  auto carPark = held->carPark();
  ASSERT_NE(carPark, nullptr);
  EXPECT_EQ(carPark->carParkId(), 77);
  ASSERT_EQ(carPark->lanes().size(), 2u);
  EXPECT_EQ(carPark->lanes()[0], held);
  // The pointer from carPark() goes first, so held is the last owner.
  carPark.reset();

  // Dropping the last lane pointer frees the car park, the other lane and that lane's beacon
  // together.
  held.reset();
  EXPECT_TRUE(watchCarPark.expired());
  EXPECT_TRUE(watchOtherLane.expired());
  EXPECT_TRUE(watchBeacon.expired());
}

TEST(CarParkModelTest, ALaneRemovedFromItsCarParkStaysUsable) {
  auto carPark = DetailsResult::toModel([] {
    DetailsResult d;
    d.lanes.resize(1);
    d.lanes[0].name = "only";
    return d;
  }());
  auto lane = carPark->lanes().at(0);
  std::weak_ptr<LaneModel> watchLane = lane->weak_from_this();
  // Emptying the list neither unlinks nor frees the lane, since the host's pointer still owns it.
  carPark->setLanes({});
  EXPECT_EQ(lane->name(), "only");
  EXPECT_EQ(lane->carPark(), carPark);
  carPark.reset();
  // The test's last direct car-park pointer is gone, yet the lane still reaches the car park
  // because the pointer lanes() handed out owns it too.
  EXPECT_NE(lane->carPark(), nullptr) << "the lane pointer still holds the car park that gave it out";
  lane.reset();
  EXPECT_TRUE(watchLane.expired());
}

// The vectors from lanes() are temporaries dropped at the end of each statement, so only the car
// park holds the lane, and dropping it frees the lane.
TEST(CarParkModelTest, ACarParkHeldAloneKeepsItsLanes) {
  DetailsResult details;
  details.lanes.resize(3);
  auto carPark = DetailsResult::toModel(details);
  std::weak_ptr<LaneModel> watch = carPark->lanes()[2]->weak_from_this();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(carPark->lanes()[2]->carPark(), carPark);
  carPark.reset();
  EXPECT_TRUE(watch.expired());
}

// A lane the host builds and links keeps its car park for the lane's life, as a converted
// lane does, whether or not the car park lists it; once the host lets go of both, both go.
TEST(CarParkModelTest, AHostBuiltLaneKeepsTheCarParkItIsLinkedTo) {
  // Runs once with the lane listed by the car park and once only linked, and checks that both end
  // with nothing kept alive.
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "the car park lists the lane" : "linked only");
    auto lane = LaneModel::create();
    std::weak_ptr<LaneModel> watchLane = lane->weak_from_this();
    auto carPark = CarParkModel::create();
    carPark->setCarParkId(5);
    std::weak_ptr<CarParkModel> watch = carPark;
    if (listed) carPark->setLanes({lane});
    // Linking makes the host's lane pointer hold the car park, so resetting carPark below must not
    // free it.
    lane->setCarPark(carPark);
    carPark.reset();
    ASSERT_FALSE(watch.expired()) << "the lane let its car park go";
    ASSERT_NE(lane->carPark(), nullptr);
    EXPECT_EQ(lane->carPark()->carParkId(), 5);
    if (listed) {
      ASSERT_EQ(lane->carPark()->lanes().size(), 1u);
      // get() compares lane objects; the handed-out pointer is a different owner from the host's.
      EXPECT_EQ(lane->carPark()->lanes()[0].get(), lane.get());
    }
    auto copy = lane;  // a copy of the host's pointer keeps it as well
    lane.reset();
    EXPECT_FALSE(watch.expired());
    copy.reset();
    EXPECT_TRUE(watch.expired()) << "a cycle kept the car park";
    EXPECT_TRUE(watchLane.expired()) << "a cycle kept the lane";
  }
}

// Linking another car park lets the first one go; pointers handed out before and after the
// change keep the one linked now.
TEST(CarParkModelTest, RelinkingALaneLetsTheOldCarParkGo) {
  auto lane = LaneModel::create();
  auto first = CarParkModel::create();
  auto second = CarParkModel::create();
  second->setCarParkId(2);
  std::weak_ptr<CarParkModel> watchFirst = first;
  std::weak_ptr<CarParkModel> watchSecond = second;
  lane->setCarPark(first);
  first.reset();
  ASSERT_FALSE(watchFirst.expired());
  // Relinking replaces the held car park, so first, with no other owner, is freed at once.
  lane->setCarPark(second);
  EXPECT_TRUE(watchFirst.expired());
  second.reset();
  ASSERT_NE(lane->carPark(), nullptr);
  EXPECT_EQ(lane->carPark()->carParkId(), 2);
  // Linking null releases the second car park and leaves carPark() null.
  lane->setCarPark(nullptr);
  EXPECT_TRUE(watchSecond.expired());
  EXPECT_EQ(lane->carPark(), nullptr);
}

TEST(CarParkModelTest, EachLanesCallHandsOutItsOwnOwnerOfTheSameLane) {
  DetailsResult details;
  details.lanes.resize(1);
  auto carPark = DetailsResult::toModel(details);
  std::weak_ptr<CarParkModel> watch = carPark;
  auto first = carPark->lanes().at(0);
  auto second = carPark->lanes().at(0);
  EXPECT_EQ(first.get(), second.get());
  // owner_before holds one way exactly when the two pointers have different owners, so equal get()
  // with two owners shows each call wraps the lane anew.
  EXPECT_TRUE(first.owner_before(second) || second.owner_before(first)) << "two owners";
  carPark.reset();
  first.reset();
  // Either owner alone is enough to keep the car park.
  ASSERT_FALSE(watch.expired()) << "the second pointer alone keeps the car park";
  EXPECT_EQ(second->carPark(), watch.lock());
  second.reset();
  EXPECT_TRUE(watch.expired());
}

// Lane detection writes readings on its queue while the host app reads on another.
TEST(CarParkModelTest, ReadingsAndReadsFromTwoThreadsDoNotRace) {
  // The writer thread changes the beacon and lane while this thread reads them; the checks require
  // every value read to be one the writer wrote, or a starting value.
  auto beacon = LaneBeaconModel::create();
  auto lane = LaneModel::create();
  lane->setLaneBeacons({beacon});
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) {
      beacon->recordReading("gate", "S", -i, 1, 0.5, -59);
      lane->setRssi(-i);
      lane->setName(i % 2 ? "odd" : "even");
    }
  });
  std::size_t seen = 0;
  for (int i = 0; i < 500; ++i) {
    seen = std::max(seen, beacon->history().size());
    EXPECT_LE(beacon->rssi(), 0);
    // The writer sets -i for i below 500 and the models start at 0, so any whole read lies in 0 to
    // -499.
    EXPECT_GE(beacon->rssi(), -499);
    EXPECT_LE(lane->rssi(), 0);
    EXPECT_GE(lane->rssi(), -499);
    const std::string name = lane->name();
    // A torn string read would show up as some other text.
    EXPECT_TRUE(name.empty() || name == "odd" || name == "even") << "a name read whole: " << name;
    // A copy taken while readings are being recorded still comes without history.
    EXPECT_TRUE(LaneBeaconModel::copy(*beacon)->history().empty());
  }
  writer.join();
  // The largest history seen mid-write never passes the limit.
  EXPECT_LE(seen, LaneBeaconModel::kHistoryLimit);
  // After 500 readings the history is exactly full.
  EXPECT_EQ(beacon->history().size(), LaneBeaconModel::kHistoryLimit);
}

}  // namespace
}  // namespace velmora
