#include "examples/carpark_drive/GateRule.h"

#include <algorithm>
#include <string>

#include "parking/carpark_api/LaneBeaconModel.h"

namespace carparkdrive {

void GateRule::setBeacons(std::vector<std::shared_ptr<velmora::BeaconModel>> beacons) {
  // Lane detection hands out the same snapshot objects it refreshes, so what is kept here
  // stays current until the next list replaces it.
  beacons_.clear();
  for (auto& b : beacons) {
    if (b) beacons_[b->beaconID()] = std::move(b);
  }
}

void GateRule::forget() {
  samples_.clear();
  recent_.clear();
  leader_.reset();
  leaderId_.reset();
}

std::shared_ptr<velmora::LaneModel> GateRule::look(double now, std::int64_t laneType) {
  struct Heard {
    std::shared_ptr<velmora::LaneModel> lane;
    double signal;
    double strength;
  };
  std::vector<Heard> heardLanes;
  std::map<std::int64_t, std::deque<Sample>> kept;
  signals_.clear();
  for (const auto& lane : lanes_) {
    const auto id = lane->laneId();
    if (!id || kept.contains(*id)) continue;
    LaneSignal seen{lane, std::nullopt, std::nullopt, std::nullopt};
    bool heard = false;
    double sum = 0;
    int count = 0;
    auto history = std::move(samples_[*id]);
    for (const auto& lb : lane->laneBeacons()) {
      auto found = beacons_.find(lb->beaconId());
      if (found == beacons_.end()) continue;
      const auto v = found->second->values();
      if (v.rssi >= 0) continue;
      const double updated = toSeconds_ ? toSeconds_(v.lastUpdated) : now;
      if (now - updated > kSilentAfterSeconds) continue;
      heard = true;
      // A snapshot not refreshed since the last look holds the reading already taken.
      auto taken = taken_.find(v.beaconID);
      if (taken != taken_.end() && taken->second == updated) continue;
      taken_[v.beaconID] = updated;
      history.push_back({now, static_cast<double>(v.rssi)});
      sum += static_cast<double>(v.rssi);
      ++count;
    }
    if (count > 0) seen.reading = sum / count;
    while (!history.empty() && now - history.front().t >= kWindowSeconds) history.pop_front();
    if (heard && !history.empty()) {
      double total = 0, recentTotal = 0;
      int recentCount = 0;
      for (const auto& s : history) {
        total += s.rssi;
        if (now - s.t < kStrengthSeconds) {
          recentTotal += s.rssi;
          ++recentCount;
        }
      }
      seen.signal = total / static_cast<double>(history.size());
      if (recentCount > 0) seen.strength = recentTotal / recentCount;
      heardLanes.push_back({lane, *seen.signal, seen.strength.value_or(-1000.0)});
      kept[*id] = std::move(history);  // a silent lane's readings go
    }
    signals_.push_back(std::move(seen));
  }
  samples_ = std::move(kept);

  std::stable_sort(heardLanes.begin(), heardLanes.end(),
                   [](const Heard& a, const Heard& b) { return a.signal > b.signal; });
  std::shared_ptr<velmora::LaneModel> leader;
  if (!heardLanes.empty()) {
    const Heard& best = heardLanes.front();
    const bool keeps = leaderId_ && best.lane->laneId() == leaderId_;
    // Taking the lead needs the minimum and the margin; keeping it, only staying the strongest.
    const bool takes = best.strength >= static_cast<double>(best.lane->getMinRSSI()) &&
                       (heardLanes.size() == 1 || best.signal >= heardLanes[1].signal + kMarginDb);
    if ((keeps || takes) && best.lane->laneType() == laneType) leader = best.lane;
  }

  const auto id = leader ? leader->laneId() : std::nullopt;
  leaderId_ = id;
  leader_ = leader;
  recent_.push_back(id);
  while (recent_.size() > kRecentLooks + 1 + kBreaksAllowed) recent_.pop_front();
  if (!leader) return nullptr;
  // Led at this look and at the lane's detection seconds' worth of looks before it, one
  // look a second, with at most kBreaksAllowed looks of another lane (or none) in between.
  // Detection seconds beyond kRecentLooks count as kRecentLooks, and the looks kept cover
  // such a hold with its breaks.
  const auto hold = static_cast<std::size_t>(std::clamp(static_cast<double>(leader->getMinDetectionSecs()),
                                                        kMinHoldSeconds, static_cast<double>(kRecentLooks)));
  const std::size_t span = std::min(recent_.size(), hold + 1 + kBreaksAllowed);
  const auto led =
      static_cast<std::size_t>(std::count(recent_.end() - static_cast<std::ptrdiff_t>(span), recent_.end(), id));
  if (led < hold + 1) return nullptr;
  forget();
  return leader;
}

}  // namespace carparkdrive
