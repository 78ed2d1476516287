// The lane step of a ranging pass: the candidate lane (and the car-park switch it may cause),
// then the lanes of interest, their signal, and the closest-lane decision.
#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>

#include "parking/carpark_api/CarParkModel.h"
#include "parking/carpark_api/LaneBeaconModel.h"
#include "parking/carpark_api/LaneModel.h"
#include "parking/config/VelmoraSDKConfig.h"
#include "parking/lane_detection/BeaconService.h"
#include "platform/core/Log.h"

namespace velmora {
namespace {

bool contains(const std::vector<std::int64_t>& types, const std::optional<std::int64_t>& type) {
  return type && std::find(types.begin(), types.end(), *type) != types.end();
}

struct OptionalIdHash {
  std::size_t operator()(const std::optional<std::int64_t>& id) const {
    return id ? std::hash<std::int64_t>()(*id) : 0x9e3779b97f4a7c15ULL;
  }
};

// By group, then sort order, equal ones in their order; lanes without a group or a sort
// order sort before those that have one. Each lane's keys are read once, not on every
// comparison.
void sortByGroupAndOrder(std::vector<std::shared_ptr<LaneModel>>& lanes) {
  struct Keyed {
    std::optional<std::int64_t> group;
    std::optional<std::int64_t> order;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) keyed.push_back({lanes[i]->laneGroupId(), lanes[i]->sortOrder(), i});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.group != b.group) return a.group < b.group;  // nullopt < any value
    return a.order < b.order;
  });
  std::vector<std::shared_ptr<LaneModel>> sorted;
  sorted.reserve(lanes.size());
  for (const auto& k : keyed) sorted.push_back(std::move(lanes[k.index]));
  lanes = std::move(sorted);
}

// Strongest first, equal signals in their order; each lane's signal is read once, not on
// every comparison.
void sortStrongerFirst(std::vector<std::shared_ptr<LaneModel>>& lanes) {
  std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.reserve(lanes.size());
  for (std::size_t i = 0; i < lanes.size(); ++i) keyed.emplace_back(lanes[i]->rssi(), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::shared_ptr<LaneModel>> sorted;
  sorted.reserve(lanes.size());
  for (const auto& [rssi, i] : keyed) sorted.push_back(std::move(lanes[i]));
  lanes = std::move(sorted);
}

}  // namespace

BeaconService::HeldCarPark* BeaconService::heldCarPark(const CarParkModel* carPark) {
  for (auto& held : _carParks) {
    if (held.carPark.get() == carPark) return &held;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kLogCategory = "BeaconService";
bool logsAboveNone() { return VelmoraSDKConfig::getBeaconLogLevel() != BeaconLogLevel::none; }

// The lane's id and its beacons' ids, in order: what says that an answer changed a lane.
std::pair<std::optional<std::int64_t>, std::vector<std::string>> laneShape(const LaneModel& lane) {
  std::vector<std::string> ids;
  for (const auto& lb : lane.laneBeacons()) ids.push_back(lb->beaconId());
  return {lane.laneId(), std::move(ids)};
}

// Takes the values of `from` (the same lane, as a newer answer has it) into `into`. A lane
// beacon whose id `into` already has stays that object, with its readings and history.
void takeLaneValues(LaneModel& into, const LaneModel& from) {
  into.setLaneType(from.laneType());
  into.setLaneGroupId(from.laneGroupId());
  into.setLaneGroupDelay(from.laneGroupDelay());
  into.setDetectionType(from.detectionType());
  into.setMinRSSI(from.minRSSI());
  into.setMinDetectionSecs(from.minDetectionSecs());
  into.setMaxDetectionSecs(from.maxDetectionSecs());
  into.setRetrySecs(from.retrySecs());
  into.setSortOrder(from.sortOrder());
  into.setName(from.name());
  into.setShortName(from.shortName());
  into.setBeaconSensitivity(from.beaconSensitivity());
  into.setLaneSensitivity(from.laneSensitivity());
  const auto old = into.laneBeacons();
  std::vector<std::shared_ptr<LaneBeaconModel>> beacons;
  for (const auto& lb : from.laneBeacons()) {
    const std::string id = lb->beaconId();
    auto same = std::find_if(old.begin(), old.end(), [&](const auto& o) { return o->beaconId() == id; });
    beacons.push_back(same != old.end() ? *same : lb);
  }
  into.setLaneBeacons(std::move(beacons));
}

}  // namespace

bool BeaconService::refreshHeldCarPark(HeldCarPark& held, const std::vector<std::shared_ptr<LaneModel>>& answered) {
  const auto shapes = [](const std::vector<std::shared_ptr<LaneModel>>& lanes) {
    std::vector<std::pair<std::optional<std::int64_t>, std::vector<std::string>>> out;
    for (const auto& l : lanes) out.push_back(laneShape(*l));
    return out;
  };
  if (shapes(held.lanes) == shapes(answered)) return false;
  if (logsAboveNone()) {
    platform::Log::info(kLogCategory, "Car park {} ({}) has other lanes or lane beacons now; its lanes follow",
                        held.carPark->carParkName(), held.carParkId);
  }
  // The lanes that stay are the same objects (what the host holds stays the lane), with the
  // answer's values; new ones join the held car park; the rest go.
  std::vector<std::shared_ptr<LaneModel>> lanes;
  lanes.reserve(answered.size());
  for (const auto& fresh : answered) {
    const auto id = fresh->laneId();
    auto same = std::find_if(held.lanes.begin(), held.lanes.end(), [&](const auto& l) { return l->laneId() == id; });
    if (same != held.lanes.end()) {
      takeLaneValues(**same, *fresh);
      lanes.push_back(*same);
    } else {
      fresh->setCarPark(held.carPark);
      lanes.push_back(fresh);
    }
  }
  std::vector<std::shared_ptr<LaneModel>> gone;
  for (const auto& l : held.lanes) {
    if (std::none_of(lanes.begin(), lanes.end(), [&](const auto& k) { return k.get() == l.get(); })) gone.push_back(l);
  }
  const auto isGone = [&](const std::shared_ptr<LaneModel>& l) {
    return l && std::any_of(gone.begin(), gone.end(), [&](const auto& g) { return g.get() == l.get(); });
  };
  // The beacons of the car park's lanes map to its lanes as they are now.
  std::erase_if(laneByBeaconId_, [&](const auto& entry) {
    return std::any_of(held.lanes.begin(), held.lanes.end(), [&](const auto& l) { return l.get() == entry.second.get(); });
  });
  held.carPark->setLanes(lanes);
  held.lanes = held.carPark->lanes();
  indexHeldCarPark(held);
  for (const auto& lane : held.lanes) {
    for (const auto& laneBeacon : lane->laneBeacons()) laneByBeaconId_.emplace(laneBeacon->beaconId(), lane);
  }
  // A lane that went is no lane of interest, nor the closest one: told as the lane step tells
  // a lane that no longer ranks.
  const std::shared_ptr<LaneModel> closest = getClosestLane();
  const bool closestGone = isGone(closest);
  const std::size_t before = _lanes.size();
  std::erase_if(_lanes, isGone);
  std::erase_if(_laneBeacons, isGone);
  for (const auto& l : gone) {
    l->setClosest(false);
    l->setRssi(0);
  }
  if (closestGone) {
    std::lock_guard lock(mutex_);
    _closestLane.reset();
  }
  if (_lanes.size() != before) notify([&](BeaconServiceDelegate& d) { d.lanesChanged(_lanes); });
  if (closestGone) notify([&](BeaconServiceDelegate& d) { d.closestLaneChanged(nullptr); });
  return true;
}

std::shared_ptr<LaneModel> BeaconService::findCandidateLane() {
  const std::optional<StatusResult> status = getUserStatus();
  if (!status) return nullptr;
  const std::vector<std::int64_t> types = getAcceptableLaneTypes();

  // Strongest first; equal signals keep their order in the list. Snapshots of beacons heard
  // within kLaneSilentAfter come before older ones: a car park left behind does not outrank
  // the one the car is in. An old one is still a candidate when no fresher one is, so that the
  // lane step runs and finds its lanes silent.
  struct Ranked {
    bool fresh;
    std::int64_t rssi;
    const BeaconModel* snapshot;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(_beacons.size());
  for (const auto& b : _beacons) ranked.push_back({heardRecently(b->beaconID()), b->rssi(), b.get()});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.fresh != b.fresh) return a.fresh;
    return a.rssi > b.rssi;
  });

  for (const auto& [fresh, rssi, snapshot] : ranked) {
    if (rssi >= 0) continue;
    auto found = laneByBeaconId_.find(snapshot->beaconID());
    if (found == laneByBeaconId_.end()) continue;
    const std::shared_ptr<LaneModel>& c0 = found->second;

    const std::optional<std::int64_t> laneId = c0->laneId();
    if (!laneId) continue;
    const HeldCarPark* p = nullptr;
    for (const auto& held : _carParks) {
      if (held.laneIds.count(*laneId)) {
        p = &held;
        break;
      }
    }
    if (!p) continue;

    if (status->inCarPark && (!status->carParkId || *status->carParkId != p->carParkId)) continue;
    if (!contains(types, c0->laneType())) continue;

    switchCarParkIfDue(*p);
    return c0;
  }
  return nullptr;
}

void BeaconService::switchCarParkIfDue(const HeldCarPark& carPark) {
  if (carPark.carParkId == getCarParkId()) return;
  if (wholeSecondsSince(_lastCarParkChange) < kBeaconResetInterval) return;
  _lastCarParkChange = now();
  {
    std::lock_guard lock(mutex_);
    _closestLane.reset();
  }
  setCarParkName(carPark.carPark->carParkName());
  {
    std::lock_guard lock(mutex_);
    _carParkID = carPark.carParkId;
  }
  notify([&](BeaconServiceDelegate& d) { d.carParkIdChanged(carPark.carParkId); });
  _lanes.clear();
  _laneBeacons.clear();
  notify([&](BeaconServiceDelegate& d) { d.closestLaneChanged(nullptr); });
  notify([&](BeaconServiceDelegate& d) { d.lanesChanged(_lanes); });
  notify([&](BeaconServiceDelegate& d) { d.laneBeaconsChanged(_laneBeacons); });
}

void BeaconService::processLane(const std::shared_ptr<LaneModel>& lane) {
  const std::shared_ptr<CarParkModel> carPark = lane->carPark();
  if (!carPark) return;
  const std::vector<std::int64_t> types = getAcceptableLaneTypes();
  const std::int64_t carParkId = carPark->carParkId();
  // What the host was last told, to tell it only what this pass changes.
  const std::vector<std::shared_ptr<LaneModel>> lanesBefore = _lanes;
  const std::shared_ptr<LaneModel> closestBefore = getClosestLane();
  // Whether a lane's closest flag changed.
  bool flagsChanged = false;

  // Pruning: lanes of another car park or of a type the status no longer allows. A lane
  // without a car park cannot be placed and goes too.
  std::erase_if(_lanes, [&](const std::shared_ptr<LaneModel>& l) {
    const auto laneCarPark = l->carPark();
    return !laneCarPark || laneCarPark->carParkId() != carParkId || !contains(types, l->laneType());
  });

  // Adding the acceptable lanes of the candidate's car park that _lanes lacks, then ordering
  // by group and sort order (equal ones: those held first, then the added in lane order). The
  // car park's acceptable lanes are filtered, made unique by id and ordered once per set of
  // lane types; each pass merges them with the lanes held.
  HeldCarPark* held = heldCarPark(carPark.get());
  HeldCarPark unheld;
  if (!held) {
    unheld.lanes = carPark->lanes();
    held = &unheld;
  }
  if (!held->acceptableTypes || *held->acceptableTypes != types) {
    held->acceptable.clear();
    std::unordered_set<std::optional<std::int64_t>, OptionalIdHash> seen;
    for (const auto& candidate : held->lanes) {
      if (contains(types, candidate->laneType()) && seen.insert(candidate->laneId()).second) {
        held->acceptable.push_back(candidate);
      }
    }
    sortByGroupAndOrder(held->acceptable);
    held->acceptableTypes = types;
  }
  std::unordered_set<std::optional<std::int64_t>, OptionalIdHash> heldIds;
  heldIds.reserve(_lanes.size());
  for (const auto& l : _lanes) heldIds.insert(l->laneId());
  std::vector<std::shared_ptr<LaneModel>> added;
  for (const auto& candidate : held->acceptable) {
    if (!heldIds.count(candidate->laneId())) added.push_back(candidate);
  }
  if (!added.empty()) {
    sortByGroupAndOrder(_lanes);
    std::vector<std::shared_ptr<LaneModel>> merged;
    merged.reserve(_lanes.size() + added.size());
    std::merge(_lanes.begin(), _lanes.end(), added.begin(), added.end(), std::back_inserter(merged),
               [](const std::shared_ptr<LaneModel>& a, const std::shared_ptr<LaneModel>& b) {
                 const auto ga = a->laneGroupId(), gb = b->laneGroupId();
                 if (ga != gb) return ga < gb;
                 return a->sortOrder() < b->sortOrder();
               });
    _lanes = std::move(merged);
  }

  // Lane beacons and lane signal from the snapshots.
  for (const auto& l : _lanes) {
    const auto laneBeacons = l->laneBeacons();
    std::vector<std::string> ids;
    ids.reserve(laneBeacons.size());
    for (const auto& lb : laneBeacons) {
      const std::string id = lb->beaconId();
      ids.push_back(id);
      auto found = beaconsById_.find(id);
      const BeaconModel* snapshot = found == beaconsById_.end() ? nullptr : found->second.get();
      if (snapshot) {
        const BeaconModel::Values v = snapshot->values();
        lb->recordReading(v.name, v.serialNumber, v.rssi, v.proximity, v.accuracy, v.measuredPowerAt1Meter);
      } else {
        auto history = lb->history();
        if (history.size() >= LaneBeaconModel::kHistoryLimit) history.erase(history.begin());
        history.push_back(LaneBeaconModel::copy(*lb));
        lb->setHistory(std::move(history));
      }
    }
    // Every snapshot of the lane's beacons below 0 dBm, each once, of a beacon heard within
    // kLaneSilentAfter.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::int64_t sum = 0, count = 0;
    bool anyHeard = false;
    for (const auto& id : ids) {
      if (!heardRecently(id)) continue;
      anyHeard = true;
      auto found = beaconsById_.find(id);
      if (found == beaconsById_.end()) continue;
      const std::int64_t r = found->second->rssi();
      if (r < 0) {
        sum += r;
        ++count;
      }
    }
    if (count > 0) {
      l->setRssi(sum / count);
    } else if (!anyHeard) {
      // Silent for longer than a drop-out: no signal, as a lane never heard.
      l->setRssi(0);
    }
    // Otherwise (a beacon heard lately, now reported without a reading) the lane keeps its
    // last signal.
  }

  // The strongest lane, and the lanes of its group.
  std::vector<std::shared_ptr<LaneModel>> heard;
  for (const auto& l : _lanes) {
    if (l->rssi() < 0) heard.push_back(l);
  }
  sortStrongerFirst(heard);
  const std::shared_ptr<LaneModel> strongest = heard.empty() ? nullptr : heard.front();
  if (!strongest) {
    _lanes.clear();
  } else {
    const auto group = strongest->laneGroupId();
    std::erase_if(_lanes, [&](const auto& l) { return l->laneGroupId() != group; });
  }

  const std::int64_t laneSeconds = wholeSecondsSince(_lastLaneChange);
  bool accepted = false;
  if (!strongest) {
    std::lock_guard lock(mutex_);
    _closestLane.reset();
  } else if (laneSeconds > lane->getRetrySecs()) {
    const auto strongestId = strongest->laneId();
    for (const auto& l : _lanes) {
      if (l->laneId() != strongestId && l->closest()) {
        l->setClosest(false);
        flagsChanged = true;
      }
    }
    for (const auto& p : _carParks) {
      for (const auto& l : p.lanes) {
        if (l->laneId() != strongestId) l->setClosest(false);
      }
    }
    const std::shared_ptr<LaneModel> current = getClosestLane();
    if (current) {
      accepted = !strongest->closest() && current->laneId() != strongestId;
    } else {
      const std::int64_t carParkSeconds = wholeSecondsSince(_lastCarParkChange);
      accepted = carParkSeconds >= lane->getMinDetectionSecs() &&
                 (strongest->rssi() >= strongest->getMinRSSI() || carParkSeconds >= lane->getMaxDetectionSecs());
    }
    if (accepted) {
      flagsChanged = true;
      strongest->setClosest(true);
      std::lock_guard lock(mutex_);
      _closestLane = strongest;
    }
  }

  // Told once per change: the lanes of interest when the list or a lane's flag changed, the
  // closest lane when it is another (or none now).
  const std::shared_ptr<LaneModel> closest = getClosestLane();
  if (flagsChanged || _lanes != lanesBefore) notify([&](BeaconServiceDelegate& d) { d.lanesChanged(_lanes); });
  if (closest != closestBefore) notify([&](BeaconServiceDelegate& d) { d.closestLaneChanged(closest); });

  _laneBeacons = _lanes;
  sortStrongerFirst(_laneBeacons);
  notify([&](BeaconServiceDelegate& d) { d.laneBeaconsChanged(_laneBeacons); });
}

void BeaconService::dropSilentLanes() {
  const std::shared_ptr<LaneModel> closest = getClosestLane();
  if (_lanes.empty() && !closest) return;
  const auto silent = [&](const std::shared_ptr<LaneModel>& l) {
    const auto laneBeacons = l->laneBeacons();
    return std::none_of(laneBeacons.begin(), laneBeacons.end(),
                        [&](const auto& lb) { return heardRecently(lb->beaconId()); });
  };
  if (!std::all_of(_lanes.begin(), _lanes.end(), silent) || (closest && !silent(closest))) return;
  for (const auto& l : _lanes) l->setRssi(0);
  if (closest) closest->setRssi(0);
  const bool hadLanes = !_lanes.empty();
  _lanes.clear();
  _laneBeacons.clear();
  {
    std::lock_guard lock(mutex_);
    _closestLane.reset();
  }
  if (hadLanes) notify([&](BeaconServiceDelegate& d) { d.lanesChanged(_lanes); });
  if (closest) notify([&](BeaconServiceDelegate& d) { d.closestLaneChanged(nullptr); });
  notify([&](BeaconServiceDelegate& d) { d.laneBeaconsChanged(_laneBeacons); });
}

}  // namespace velmora
