#include "parking/sim/SimCarParkDrive.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/sim/SimPlatform.h"

namespace velmora {

double SimDriveNoise::uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

double SimDriveNoise::normal() {
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  // 1 - uniform() lies in (0, 1], so the logarithm is finite.
  const double r = std::sqrt(-2.0 * std::log(1.0 - uniform()));
  const double angle = 2.0 * std::numbers::pi * uniform();
  spare_ = r * std::sin(angle);
  haveSpare_ = true;
  return r * std::cos(angle);
}

namespace {

struct Point {
  double x = 0;
  double y = 0;
};

struct Beacon {
  std::string token;
  int major = 0;
  int minor = 0;
  Point at;
  double height = 0;
};

struct LanePlace {
  std::int64_t laneId;
  std::int64_t laneType;
  std::int64_t group;
  std::int64_t sortOrder;
  int slot;  // the lane's place in its row of barriers
};

// Entry lanes side by side; the exit lanes 80 m beyond the third entry lane along the same
// barrier line (beyond the last, for a wider entry row), out of the entry row's range.
constexpr double kExitRowX = 80.0;

int laneCount(int count) { return std::clamp(count, 1, 99); }

std::vector<LanePlace> lanePlaces(const SimCarParkDrive::Options& options) {
  std::vector<LanePlace> out;
  for (int i = 0; i < laneCount(options.entryLanes); ++i) out.push_back({101 + i, 1, 1, 1 + i, i});
  for (int i = 0; i < laneCount(options.exitLanes); ++i) out.push_back({201 + i, 2, 2, 1 + i, i});
  return out;
}

// The lane's axis; its barrier is the line y = 0.
double laneX(const SimCarParkDrive::Options& options, const LanePlace& lane) {
  const double exitRow = kExitRowX + options.laneSpacing * std::max(0, laneCount(options.entryLanes) - 3);
  return (lane.laneType == 2 ? exitRow : 0.0) + options.laneSpacing * lane.slot;
}
// The axis of the lane in that slot of the row of that type.
double rowX(const SimCarParkDrive::Options& options, std::int64_t type, int slot) {
  return laneX(options, LanePlace{0, type, 0, 0, slot});
}
int carSlot(int count) { return laneCount(count) / 2; }

constexpr double kGantryHeight = 2.5;
constexpr double kWaitGap = 1.5;  // how far before the barrier the car waits

std::vector<Beacon> beacons(const SimCarParkDrive::Options& options) {
  std::vector<Beacon> out;
  for (const auto& lane : lanePlaces(options)) {
    for (int k = 1; k <= 2; ++k) {
      const int minor = static_cast<int>(lane.laneId) * 10 + k;
      out.push_back({fmt::format("lane{}-{}", lane.laneId, k == 1 ? 'a' : 'b'), SimCarParkDrive::kMajor, minor,
                     {laneX(options, lane) + (k == 1 ? -0.5 : 0.5), 0.0}, kGantryHeight});
    }
  }
  out.push_back({"shop", SimCarParkDrive::kStrayMajor, 1, {-8.0, -15.0}, 2.0});
  return out;
}

// The car's path: waypoints with the times it is there, straight lines between them.
struct Waypoint {
  double t;
  Point at;
};

// How far in front of a row of barriers the road runs that a car approaching from the side
// takes, and how far beyond the row's outer lanes it comes from.
constexpr double kRoadGap = 8.0;
constexpr double kRoadReach = 30.0;

// The car's path with its waits at the barriers: until the barrier opens (not before the car
// stopped), or for the longest wait when it is not opened.
std::vector<Waypoint> path(const SimCarParkDrive::Options& options, std::vector<SimCarParkDrive::Wait>* waits) {
  const int entries = laneCount(options.entryLanes), exits = laneCount(options.exitLanes);
  const double entryX = rowX(options, 1, carSlot(entries)), exitX = rowX(options, 2, carSlot(exits));
  const int side = options.approachSide < 0 ? -1 : (options.approachSide > 0 ? 1 : 0);
  std::vector<Waypoint> out;
  auto go = [&](Point to) {
    const Waypoint& last = out.back();
    const double d = std::hypot(to.x - last.at.x, to.y - last.at.y);
    out.push_back({last.t + d / options.speed, to});
  };
  auto stay = [&](double seconds) { out.push_back({out.back().t + seconds, out.back().at}); };
  if (side == 0) {
    out.push_back({0.0, {entryX, -40.0}});
  } else {
    // Along the road in front of the entry row, past the lanes on that side.
    const double from = side < 0 ? rowX(options, 1, 0) - kRoadReach : rowX(options, 1, entries - 1) + kRoadReach;
    out.push_back({0.0, {from, -kRoadGap}});
    go({entryX, -kRoadGap});
  }
  const auto waitAtBarrier = [&](std::optional<double> opensAt) {
    const double stopped = out.back().t;
    const double wait = opensAt ? std::clamp(*opensAt - stopped, 0.0, options.longestWaitSeconds)
                                : options.longestWaitSeconds;
    waits->push_back({stopped, stopped + wait});
    stay(wait);
  };
  go({entryX, -kWaitGap});
  waitAtBarrier(options.entryOpensAt);
  go({40.0, 75.0});  // the bay, out of every beacon's range
  stay(options.parkedSeconds);
  if (side == 0) {
    go({exitX, 30.0});
  } else {
    const double from = side < 0 ? rowX(options, 2, 0) - kRoadReach : rowX(options, 2, exits - 1) + kRoadReach;
    go({from, kRoadGap});
    go({exitX, kRoadGap});
  }
  go({exitX, kWaitGap});
  waitAtBarrier(options.exitOpensAt);
  go({exitX, -40.0});
  return out;
}

Point positionAt(const std::vector<Waypoint>& route, double t) {
  if (t <= route.front().t) return route.front().at;
  for (std::size_t i = 1; i < route.size(); ++i) {
    if (t <= route[i].t) {
      const auto& a = route[i - 1];
      const auto& b = route[i];
      const double span = b.t - a.t;
      const double f = span > 0 ? (t - a.t) / span : 1.0;
      return {a.at.x + f * (b.at.x - a.at.x), a.at.y + f * (b.at.y - a.at.y)};
    }
  }
  return route.back().at;
}

}  // namespace

SimCarParkDrive::SimCarParkDrive(Options options) : options_(options) {
  const auto route = path(options_, &waits_);
  duration_ = route.back().t;
  // The noise is drawn for the longest drive, whenever the barriers open.
  Options longest = options_;
  longest.entryOpensAt.reset();
  longest.exitOpensAt.reset();
  std::vector<Wait> unused;
  const double longestDuration = path(longest, &unused).back().t;
  const auto all = beacons(options_);
  SimDriveNoise noise(options_.seed);
  const auto periodMs = static_cast<std::int64_t>(std::llround(1000.0 / options_.framesPerSecond));
  const auto endMs = static_cast<std::int64_t>(std::ceil(longestDuration * 1000.0));
  const auto drivenMs = static_cast<std::int64_t>(std::ceil(duration_ * 1000.0));
  for (std::size_t b = 0; b < all.size(); ++b) {
    const Beacon& beacon = all[b];
    // Beacons are not in step: each sends at its own offset within the period.
    const std::int64_t offsetMs = static_cast<std::int64_t>(b * 7) % periodMs;
    double dropOutUntil = -1;
    for (std::int64_t ms = offsetMs; ms < endMs; ms += periodMs) {
      const double t = static_cast<double>(ms) / 1000.0;
      // A short drop-out (a van in the way, the phone turned in a pocket) starts now and then.
      if (t >= dropOutUntil && noise.chance(0.004)) dropOutUntil = t + 0.5 + 1.5 * noise.uniform();
      const bool lost = noise.chance(options_.lossRate);
      const double shadow = options_.shadowingDb * noise.normal();
      if (t < dropOutUntil || lost || ms >= drivenMs) continue;
      const Point car = positionAt(route, t);
      const double dx = car.x - beacon.at.x, dy = car.y - beacon.at.y;
      const double d = std::max(0.1, std::sqrt(dx * dx + dy * dy + beacon.height * beacon.height));
      const double level = options_.measuredPower - 10.0 * options_.pathLossExponent * std::log10(d) + shadow;
      const int rssi = static_cast<int>(std::lround(level));
      if (rssi < options_.sensitivityDbm) continue;
      frames_.push_back({t, beacon.token, std::min(rssi, -1), beacon.major, beacon.minor});
    }
  }
  std::stable_sort(frames_.begin(), frames_.end(), [](const Frame& a, const Frame& b) { return a.t < b.t; });
}

DetailsResult SimCarParkDrive::carPark() { return carPark(Options{}); }

std::int64_t SimCarParkDrive::entryLane(const Options& options) { return 101 + carSlot(options.entryLanes); }
std::int64_t SimCarParkDrive::exitLane(const Options& options) { return 201 + carSlot(options.exitLanes); }

DetailsResult SimCarParkDrive::carPark(const Options& options) {
  DetailsResult r;
  r.result = "Success";
  r.carParkId = kCarParkId;
  r.carParkName = "Harbour";
  for (const auto& place : lanePlaces(options)) {
    LaneResult lane;
    lane.laneId = place.laneId;
    lane.laneType = place.laneType;
    lane.laneGroupId = place.group;
    lane.sortOrder = place.sortOrder;
    lane.minRSSI = -72;
    lane.minDetectionSecs = 2;
    lane.maxDetectionSecs = 6;
    lane.retrySecs = 3;
    for (int k = 1; k <= 2; ++k) {
      LaneBeaconResult lb;
      lb.laneBeaconId = place.laneId * 10 + k;
      lb.beaconId = beaconId(kMajor, static_cast<int>(place.laneId) * 10 + k);
      lane.laneBeacons.push_back(lb);
    }
    r.lanes.push_back(lane);
  }
  return r;
}

std::string SimCarParkDrive::beaconId(int major, int minor) { return fmt::format("{}:{}:{}", kProximityUUID, major, minor); }
std::string SimCarParkDrive::strayBeaconId() { return beaconId(kStrayMajor, 1); }

std::string SimCarParkDrive::traceText() const {
  std::string text = fmt::format("# car-park drive, seed {}, {} frames over {:.1f} s\n", options_.seed, frames_.size(),
                                 duration_);
  for (const auto& f : frames_) {
    text += fmt::format("{:.3f} adv {} {} mfr={}\n", f.t, f.peripheral, f.rssi,
                        platform::sim::SimPlatform::iBeaconFrameHex(kProximityUUID, f.major, f.minor, options_.measuredPower));
  }
  return text;
}

}  // namespace velmora
