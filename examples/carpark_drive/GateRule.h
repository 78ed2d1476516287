#pragma once

#include <array>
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
// the lanes lane detection holds and the beacon snapshots, and reports a lane only when the
// readings make it very unlikely that the car stands at another one.
//
// What a car at a barrier hears. Its own lane's beacons hang on the gantry above it, about
// 3 m away; a neighbouring lane's, one lane spacing further to the side. With lanes at least
// 3 m apart, gantries 2.5 m up, a car stopping 1.5 m before the barrier and the log-distance
// law (exponent 2.2), the car's own lane is heard at least kLeastGapDb louder on average than
// either neighbour, more for lanes further apart. Each reading (one a beacon a ranging pass,
// about one a second) scatters around that average by the shadowing, up to some 5 dB: one
// reading says little, the mean of many says a lot.
//
//  - Readings. At each look the rule takes the reading of every snapshot refreshed since
//    the last look (below 0 dBm), whole decibels as the radio gives them. A lane counts as
//    heard only while one of its beacons was refreshed within kSilentAfterSeconds. A lane
//    not heard for kForgetAfterSeconds is out of range and its readings are forgotten; until
//    then they still count against the leader.
//  - The leader is the heard lane with the strongest signal (the mean of its readings of the
//    last kStrengthSeconds), when that is at or above the lane's own minimum RSSI and the
//    lane is of the type looked for.
//  - Evidence. For the leader A against another heard lane B, over the readings of a span of
//    the last seconds: D, the mean of A's readings less the mean of B's; s², the spread of
//    the readings about their own beacon's mean, pooled with kPriorReadings readings of the
//    worst shadowing (kWorstShadowingDb), so that a few close readings never pass for a calm
//    signal; and V = 1/nA + 1/nB for nA and nB readings. Whether the car stands at A (A's
//    mean kLeastGapDb above B's) or at B (kLeastGapDb below) is told by the log-likelihood
//    ratio 2 · kLeastGapDb · D / (s² · V), over the part of the span in which both lanes
//    were in range. A lane that came into range so lately that this part holds too few of
//    the leader's readings is weighed over the leader's part of the span instead: the
//    leader's readings of an approach are weaker, and the other lane's few readings are
//    those loud enough to be heard, so both lean towards the other lane.
//  - Silence. A car at a lane's barrier hears it at or above the lane's minimum RSSI (as the
//    leader must be), and one of its beacons at almost every look: at most one look in
//    1/kSilentLookChance passes without a reading of it. For another lane none of whose
//    readings reach its own minimum, over the leader's looks of the last
//    kSpansSeconds.front() seconds, n of them, at k of which that lane gave none, the
//    evidence adds the likelihood ratio of a silence chance of k/n against one of at most
//    kSilentLookChance (the binomial's generalized ratio; nothing while k/n is within it).
//    It is what tells a lane across a wide car park, heard now and then at the edge of the
//    receiver's range and so only a reading or two, from the lane the car stands at: a
//    few readings cannot, whatever their level, under the worst shadowing. The span is
//    the shortest: a car now at a lane's barrier was near it all those seconds. A lane
//    heard at its minimum is weighed by its readings alone, its silence aside (a van in
//    the way silences the car's own lane for seconds), and a span in which it gave no
//    reading says nothing of it; a lane never heard at its minimum that gave no reading
//    in the span is weighed by its silence alone.
//    The leader's evidence is the least of these sums over the other lanes in
//    range (of any type); a lane alone in range has nothing against it. It is
//    weighed over each span of kSpansSeconds, and the best span counts: a short one once the
//    car has stopped, before the approach has left the longer ones, a long one for lanes
//    close together under heavy shadowing, which need the whole wait.
//  - The gate is reported when the leader's evidence reaches kEvidenceNats (odds of a
//    million to one that the car stands at the leader rather than at the other lane where
//    the lanes are the least gap apart, longer odds where they are further apart), with at
//    least kMinReadings of the leader's readings in that span, and it has led at the lane's minimum detection seconds (at least kMinHoldSeconds)
//    of the looks before, one look a second, with at most kBreaksAllowed looks at which it
//    did not lead in between.
//
// A car whose lane the readings never tell apart from a neighbour's is not reported: the
// rule would rather leave a gate undecided than name a wrong lane. The car waits at the
// barrier; the longer it waits, the more readings the longest span holds.
//
// Fed once a pass by the host, on the thread that drives it; not thread-safe.
class GateRule {
 public:
  static constexpr double kSilentAfterSeconds = 1.5;
  // A lane with no new reading for this long is out of range: its readings are forgotten.
  // Until then a lane that misses a few frames (a van in the way) still counts against the
  // leader.
  static constexpr double kForgetAfterSeconds = 5.0;
  static constexpr double kStrengthSeconds = 4.0;
  // The spans of the last seconds the evidence is weighed over; the longest is as long as
  // the readings are kept.
  static constexpr std::array<double, 4> kSpansSeconds = {5.0, 10.0, 20.0, 30.0};
  // The least mean lead, in dB, of the car's own lane over a neighbour's at the barrier.
  static constexpr double kLeastGapDb = 3.0;
  // The worst shadowing, one standard deviation in dB, and how many readings' worth of it
  // the spread starts from.
  static constexpr double kWorstShadowingDb = 5.0;
  static constexpr double kPriorReadings = 8.0;
  // The log-likelihood ratio a lane needs: ln(10^6).
  static constexpr double kEvidenceNats = 13.8;
  static constexpr std::size_t kMinReadings = 4;
  // The most often a look passes without a reading of the lane whose barrier the car stands
  // at (its beacons are a few metres away, several frames a second each).
  static constexpr double kSilentLookChance = 0.05;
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
    // The mean of its readings of the last kStrengthSeconds; none when the lane is not heard.
    std::optional<double> signal;
    // For the leader: its evidence against every other heard lane, in nats.
    std::optional<double> evidence;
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
    std::string beacon;
    double rssi;
  };

  std::vector<std::shared_ptr<velmora::LaneModel>> lanes_;
  std::map<std::string, std::shared_ptr<velmora::BeaconModel>> beacons_;
  // When each beacon's reading was last taken (its snapshot's lastUpdated, in seconds).
  std::map<std::string, double> taken_;
  std::map<std::int64_t, std::deque<Sample>> samples_;
  // When each lane in range last gave a new reading.
  std::map<std::int64_t, double> lastHeard_;
  std::function<double(velmora::platform::Date)> toSeconds_;
  std::shared_ptr<velmora::LaneModel> leader_;
  std::deque<std::optional<std::int64_t>> recent_;
  std::vector<LaneSignal> signals_;
};

}  // namespace carparkdrive
