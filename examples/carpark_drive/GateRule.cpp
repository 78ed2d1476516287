#include "examples/carpark_drive/GateRule.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "parking/carpark_api/LaneBeaconModel.h"

namespace carparkdrive {

namespace {

// A lane's readings over one span: how many, their mean, and their squared spread about
// each beacon's own mean (a lane's beacons stand at different distances from the car).
struct SpanFigures {
  std::size_t count = 0;
  std::size_t beacons = 0;
  double mean = 0;
  double spread = 0;
};

template <typename Samples>
SpanFigures figuresOf(const Samples& samples, double since) {
  SpanFigures f;
  std::map<std::string, std::pair<double, std::size_t>> byBeacon;  // sum, count
  double total = 0;
  for (const auto& s : samples) {
    if (s.t <= since) continue;
    auto& [sum, n] = byBeacon[s.beacon];
    sum += s.rssi;
    ++n;
    total += s.rssi;
    ++f.count;
  }
  if (f.count == 0) return f;
  f.mean = total / static_cast<double>(f.count);
  f.beacons = byBeacon.size();
  for (const auto& s : samples) {
    if (s.t <= since) continue;
    const auto& [sum, n] = byBeacon[s.beacon];
    const double d = s.rssi - sum / static_cast<double>(n);
    f.spread += d * d;
  }
  return f;
}

// The log-likelihood ratio, in nats, of the other lane's silence at the leader's looks since
// `since`: k of the n looks at which the leader was heard gave no reading of the other lane,
// against a silence chance of at most `chance` (the binomial's generalized ratio).
template <typename Samples>
double silenceNats(const Samples& mine, const Samples& theirs, double since, double chance) {
  std::set<double> heard;
  for (const auto& s : theirs) {
    if (s.t > since) heard.insert(s.t);
  }
  std::set<double> looks;
  for (const auto& s : mine) {
    if (s.t > since) looks.insert(s.t);
  }
  const auto n = static_cast<double>(looks.size());
  double k = 0;
  for (const double t : looks) {
    if (!heard.contains(t)) ++k;
  }
  if (n == 0 || k / n <= chance) return 0;
  double nats = k * std::log(k / (n * chance));
  if (n > k) nats += (n - k) * std::log((n - k) / (n * (1 - chance)));
  return nats;
}

// The loudest reading since `since`, or minus infinity for none.
template <typename Samples>
double loudestSince(const Samples& samples, double since) {
  double loudest = -std::numeric_limits<double>::infinity();
  for (const auto& s : samples) {
    if (s.t > since) loudest = std::max(loudest, s.rssi);
  }
  return loudest;
}

// The log-likelihood ratio, in nats, that the car stands at lane A rather than lane B from
// their readings (see GateRule.h).
double readingNats(const SpanFigures& a, const SpanFigures& b) {
  const double freedom = static_cast<double>(a.count + b.count - a.beacons - b.beacons);
  const double spread2 =
      (a.spread + b.spread + GateRule::kPriorReadings * GateRule::kWorstShadowingDb * GateRule::kWorstShadowingDb) /
      (freedom + GateRule::kPriorReadings);
  const double v = 1.0 / static_cast<double>(a.count) + 1.0 / static_cast<double>(b.count);
  return 2.0 * GateRule::kLeastGapDb * (a.mean - b.mean) / (spread2 * v);
}

}  // namespace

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
  lastHeard_.clear();
  recent_.clear();
  leader_.reset();
}

std::shared_ptr<velmora::LaneModel> GateRule::look(double now, std::int64_t laneType) {
  constexpr double kKeptSeconds = kSpansSeconds.back();
  std::map<std::int64_t, std::deque<Sample>> kept;
  std::vector<std::size_t> heard;  // indexes into signals_
  signals_.clear();
  for (const auto& lane : lanes_) {
    const auto id = lane->laneId();
    if (!id || kept.contains(*id)) continue;
    LaneSignal seen{lane, std::nullopt, std::nullopt, std::nullopt};
    bool fresh = false;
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
      fresh = true;
      // A snapshot not refreshed since the last look holds the reading already taken.
      auto taken = taken_.find(v.beaconID);
      if (taken != taken_.end() && taken->second == updated) continue;
      taken_[v.beaconID] = updated;
      history.push_back({now, v.beaconID, static_cast<double>(v.rssi)});
      sum += static_cast<double>(v.rssi);
      ++count;
    }
    if (count > 0) seen.reading = sum / count;
    if (count > 0) lastHeard_[*id] = now;
    while (!history.empty() && now - history.front().t >= kKeptSeconds) history.pop_front();
    const auto last = lastHeard_.find(*id);
    if (!history.empty() && last != lastHeard_.end() && now - last->second <= kForgetAfterSeconds) {
      if (fresh) {
        const SpanFigures strength = figuresOf(history, now - kStrengthSeconds);
        if (strength.count > 0) seen.signal = strength.mean;
      }
      kept[*id] = std::move(history);  // a lane out of range has its readings forgotten
      if (seen.signal) heard.push_back(signals_.size());
    }
    signals_.push_back(std::move(seen));
  }
  samples_ = std::move(kept);

  // The leader: the strongest heard lane, at or above its minimum, of the type looked for.
  std::shared_ptr<velmora::LaneModel> leader;
  LaneSignal* leading = nullptr;
  for (const std::size_t k : heard) {
    if (!leading || *signals_[k].signal > *leading->signal) leading = &signals_[k];
  }
  if (leading && *leading->signal >= static_cast<double>(leading->lane->getMinRSSI()) &&
      leading->lane->laneType() == laneType) {
    leader = leading->lane;
  }

  // Its evidence: the best span's least log-likelihood ratio against the other lanes in
  // range, each pair over the part of the span in which both were in range (the readings of
  // a car still approaching are weaker for every lane).
  bool decided = false;
  if (leader) {
    const auto& mine = samples_.at(*leader->laneId());
    std::map<std::int64_t, double> minimumOf;
    for (const auto& lane : lanes_) {
      if (const auto id = lane->laneId()) minimumOf.emplace(*id, static_cast<double>(lane->getMinRSSI()));
    }
    double best = -std::numeric_limits<double>::infinity();
    for (const double span : kSpansSeconds) {
      if (figuresOf(mine, now - span).count < kMinReadings) continue;
      double least = std::numeric_limits<double>::infinity();
      for (const auto& [otherId, theirs] : samples_) {
        if (otherId == *leader->laneId() || theirs.empty()) continue;
        // Readings are taken at looks, whole seconds apart: from the later first one on.
        const double since = std::max(now - span, std::max(mine.front().t, theirs.front().t) - 0.5);
        SpanFigures a = figuresOf(mine, since);
        SpanFigures b = figuresOf(theirs, since);
        if (a.count < kMinReadings) {
          // The other lane came into range lately: over the leader's part of the span.
          const double leaderSince = std::max(now - span, mine.front().t - 0.5);
          a = figuresOf(mine, leaderSince);
          b = figuresOf(theirs, leaderSince);
        }
        // A span that holds too few of the leader's readings says nothing of the two.
        if (a.count < kMinReadings) {
          least = -std::numeric_limits<double>::infinity();
          break;
        }
        // The silence of a lane none of whose readings reach its own minimum (one that was
        // heard at its minimum keeps counting through a silence: a van in the way).
        const auto minimum = minimumOf.find(otherId);
        double silence = 0;
        const double loudest = loudestSince(theirs, -std::numeric_limits<double>::infinity());
        if (minimum != minimumOf.end() && loudest < minimum->second) {
          silence = silenceNats(mine, theirs, now - kSpansSeconds.front(), kSilentLookChance);
        }
        // A lane in range that gave no reading in the span is weighed by its silence alone.
        least = std::min(least, (b.count == 0 ? 0.0 : readingNats(a, b)) + silence);
      }
      best = std::max(best, least);
    }
    if (best > -std::numeric_limits<double>::infinity()) leading->evidence = best;
    decided = best >= kEvidenceNats;
  }

  const auto id = leader ? leader->laneId() : std::nullopt;
  leader_ = leader;
  recent_.push_back(id);
  while (recent_.size() > kRecentLooks + 1 + kBreaksAllowed) recent_.pop_front();
  if (!leader || !decided) return nullptr;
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
