#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parking/carpark_api/LaneModel.h"
#include "parking/lane_detection/BeaconModel.h"

namespace carparkdrive {

// The gate app's rule for when to report a lane: what decides enter and exit at a barrier.
// Lane detection says which lane is closest from one ranging pass to the next; a gate that
// acted on that alone would follow every flip between neighbouring lanes. This rule reads
// the lanes lane detection holds and the beacon snapshots, and decides only when one lane
// has plainly been the strongest for a while:
//
//  - Readings. At each look the rule takes the reading of every snapshot refreshed since
//    the last look (below 0 dBm): each beacon's reading counts once, whole decibels as the
//    radio gives them, not the lane's rounded mean.
//  - A lane counts as heard only while one of its beacons has a fresh reading (refreshed
//    within kSilentAfterSeconds). A lane whose beacons went silent keeps its last signal in
//    lane detection; here it drops out at once and its readings are forgotten, so it can be
//    neither the strongest nor the runner-up.
//  - A heard lane's signal is the mean of its beacons' readings of the last kWindowSeconds;
//    its strength, the mean of those of the last kStrengthSeconds.
//  - A lane takes the lead when it is of the type looked for, its strength is at or above
//    the lane's own minimum RSSI, and its signal beats every other heard lane's (of any
//    type) by kMarginDb. It keeps the lead while it stays the strongest, so that one pass
//    where the runner-up came close, or a reading below the minimum, does not break it.
//  - The gate is reported once the same lane leads and has led at the lane's own minimum
//    detection seconds (at least kMinHoldSeconds) of the looks before, one look a second,
//    with at most kBreaksAllowed looks at which it did not lead in between.
//
// The radio gives one reading a beacon a second, a few decibels apart from one frame to the
// next, and a car waits at a barrier some six seconds: the windows are as long as the wait
// allows, the strength's a little shorter so that the readings of the approach, weaker
// for every lane, have left it when the car stands at the barrier.
//
// Fed once a pass by the host, on the thread that drives it; not thread-safe.
class GateRule {
 public:
  static constexpr double kSilentAfterSeconds = 1.5;
  static constexpr double kWindowSeconds = 5.0;
  static constexpr double kStrengthSeconds = 4.0;
  static constexpr double kMarginDb = 1.25;
  static constexpr double kMinHoldSeconds = 2.0;
  // Looks at which another lane (or none) led that a hold may include.
  static constexpr std::size_t kBreaksAllowed = 3;
  // The longest hold, in looks: a lane's detection seconds beyond that count as it. The rule
  // remembers as many looks as such a hold needs, with its breaks.
  static constexpr std::size_t kRecentLooks = 64;

  // What the rule made of one lane at a look.
  struct LaneSignal {
    std::shared_ptr<velmora::LaneModel> lane;
    // The mean of the lane's readings taken at this look, when there were any.
    std::optional<double> reading;
    // The means over the window and over the strength's window; none when the lane is not heard.
    std::optional<double> signal, strength;
  };

  // The lanes lane detection now holds (its lanes of interest) and its beacon snapshots.
  void setLanes(std::vector<std::shared_ptr<velmora::LaneModel>> lanes) { lanes_ = std::move(lanes); }
  void setBeacons(std::vector<std::shared_ptr<velmora::BeaconModel>> beacons);

  // One look at time now (seconds on the clock the snapshots' lastUpdated is read with, see
  // setClock): the lane to report, of laneType, when the rule says so. A lane is reported
  // once; after a report (or forget()) the rule starts over.
  std::shared_ptr<velmora::LaneModel> look(double now, std::int64_t laneType);

  // Forgets every lane's readings and leads, as after a gate or when lane detection starts over.
  void forget();

  // The lane leading at the last look (reported or not), or nullptr.
  const std::shared_ptr<velmora::LaneModel>& leader() const { return leader_; }
  // Every lane of the last look, in lane detection's order.
  const std::vector<LaneSignal>& signals() const { return signals_; }

  // Reads a snapshot's lastUpdated as seconds on the host's clock.
  void setClock(std::function<double(velmora::platform::Date)> toSeconds) { toSeconds_ = std::move(toSeconds); }

 private:
  struct Sample {
    double t;
    double rssi;
  };

  std::vector<std::shared_ptr<velmora::LaneModel>> lanes_;
  std::map<std::string, std::shared_ptr<velmora::BeaconModel>> beacons_;
  // When each beacon's reading was last taken (its snapshot's lastUpdated, in seconds).
  std::map<std::string, double> taken_;
  std::map<std::int64_t, std::deque<Sample>> samples_;
  std::function<double(velmora::platform::Date)> toSeconds_;
  std::shared_ptr<velmora::LaneModel> leader_;
  std::optional<std::int64_t> leaderId_;
  std::deque<std::optional<std::int64_t>> recent_;
  std::vector<LaneSignal> signals_;
};

}  // namespace carparkdrive
