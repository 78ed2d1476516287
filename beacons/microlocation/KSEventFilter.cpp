#include "beacons/microlocation/KSEventFilter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconArray.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/ranging/KSBeaconRanger.h"

namespace velmora::kestrine {

namespace {

using Beacons = KSEventFiltering::Beacons;
using Uptime = platform::Uptime;
using TextSet = std::unordered_set<std::string>;

TextSet toSet(std::vector<std::string> texts) { return TextSet(std::make_move_iterator(texts.begin()),
                                                               std::make_move_iterator(texts.end())); }

bool contains(const TextSet& set, const std::optional<std::string>& text) { return text && set.count(*text) > 0; }

// Every interval a filter keeps is measured on uptime: setting the clock neither holds a
// beacon back nor lets one through early.
double secondsSince(Uptime now, Uptime then) { return now.secondsSince(then); }

const Beacons& input(const KSEventFilterContext& context) {
  static const Beacons& empty = *new Beacons();
  return context.beaconsToFilter() ? *context.beaconsToFilter() : empty;
}

std::shared_ptr<KSEventFilter> make(KSEventFilter::Block block, bool runsOnEmptyList = false) {
  KSEventFilter::ShouldApplyBlock should;
  if (runsOnEmptyList) should = [] { return true; };
  return std::make_shared<KSEventFilter>(std::move(block), std::move(should));
}

// A stateless filter keeping the input beacons that pass a test.
std::shared_ptr<KSEventFilter> keepIf(std::function<bool(const KSBeacon&)> test) {
  return make([test = std::move(test)](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    const auto& beacons = input(context);
    Beacons out;
    out.reserve(beacons.size());
    for (const auto& beacon : beacons) {
      if (beacon && test(*beacon)) out.push_back(beacon);
    }
    return out;
  });
}

// What a test made of a beacon at each place of the last pass's list, kept while it still
// holds: the beacon's stamp unmoved (the same record, nothing written on it) and no category
// or custom value changed anywhere. For tests that read nothing but the beacon's record and
// its categories and custom values.
class AnswersByPlace {
 public:
  // Reads the count of category changes: call before reading any beacon of the pass.
  void startPass(std::size_t size) {
    categoryChanges_ = KSCategoryChangeCount();
    if (places_.size() < size) places_.resize(size);
  }
  // The answer for the beacon at place i, worked out again by `answer` when it may have changed.
  template <class Answer>
  std::uint32_t answerAt(std::size_t i, const KSBeacon& beacon, Answer answer) {
    Place& place = places_[i];
    // The stamp is read before the answer: a write after it only makes the next pass ask again.
    const auto stamp = beacon.changeStamp();
    if (place.stamp != stamp || place.categoryChanges != categoryChanges_) {
      place = {stamp, categoryChanges_, answer(beacon)};
    }
    return place.answer;
  }

 private:
  struct Place {
    KSBeacon::ChangeStamp stamp;  // never a record's: record numbers start at 1
    std::uint64_t categoryChanges = 0;
    std::uint32_t answer = 0;
  };
  std::vector<Place> places_;
  std::uint64_t categoryChanges_ = 0;
};

// keepIf for a test that reads nothing but the beacon's record, its categories and custom
// values: a beacon left as it was keeps last pass's answer.
std::shared_ptr<KSEventFilter> keepIfRecordPasses(std::function<bool(const KSBeacon&)> test) {
  auto answers = std::make_shared<AnswersByPlace>();
  return make([test = std::move(test), answers](KSEventFilterContext& context,
                                                 platform::Value&) -> std::optional<Beacons> {
    const auto& beacons = input(context);
    answers->startPass(beacons.size());
    Beacons out;
    out.reserve(beacons.size());
    for (std::size_t i = 0; i < beacons.size(); ++i) {
      const auto& beacon = beacons[i];
      if (beacon && answers->answerAt(i, *beacon, [&](const KSBeacon& b) { return test(b) ? 1u : 0u; })) {
        out.push_back(beacon);
      }
    }
    return out;
  });
}

bool anyCategory(const KSBeacon& beacon, const std::function<bool(const KSCategory&)>& test) {
  auto categories = beacon.categories();
  if (!categories) return false;
  for (const auto& category : *categories) {
    if (category && test(*category)) return true;
  }
  return false;
}

// Unknown distances (negative) and distances that are not a number are never the closest.
bool isKnownDistance(double accuracy) { return accuracy >= 0.0; }

// Averages as the smoothing filters do: a single-precision sum over the samples that pass,
// divided by their count.
struct Mean {
  float value = 0.0f;
  std::size_t count = 0;
};
template <class Pass>
Mean meanOf(const std::vector<double>& samples, Pass pass) {
  float sum = 0.0f;
  std::size_t count = 0;
  for (double s : samples) {
    if (!pass(s)) continue;
    sum += static_cast<float>(s);
    ++count;
  }
  return {count ? sum / static_cast<float>(count) : 0.0f, count};
}

// A per-beacon table of a filter. Entries that have gone stale (their beacon unheard for
// longer than the filter looks back, so that they act as absent ones) are swept once the
// table has doubled since the last sweep: a stream of passing beacons keeps it bounded by
// the beacons heard within the filter's interval.
template <class V>
struct BeaconTable {
  std::unordered_map<std::string, V> entries;
  std::size_t sweptSize = 0;

  template <class Stale>
  void sweepWhenGrown(Stale stale) {
    static constexpr std::size_t kMinimumSweepSize = 64;
    if (entries.size() < std::max(kMinimumSweepSize, 2 * sweptSize)) return;
    std::erase_if(entries, [&](const auto& entry) { return stale(entry.second); });
    sweptSize = entries.size();
  }
};

// A beacon's samples, oldest first. The window is a few samples long, so a vector that
// shifts by one on each pass costs less than a deque, which allocates blocks as it moves.
// With them, the smoothed copy handed out last, kept for the next pass with what it was made
// from (the beacon's stamp, the count of category changes) and its own stamp once written.
struct SmoothingEntry {
  std::optional<Uptime> lastMatch;
  std::vector<double> samples;
  std::shared_ptr<KSBeacon> copy;
  KSBeacon::ChangeStamp source, written;
  std::uint64_t categoryChanges = 0;
  // Whether the copy has a loudness record, which may change without the copy changing.
  bool copyHasLoudness = false;
  // What the filter last wrote on the copy: while nobody else writes it, the same values are
  // not written again.
  std::optional<double> copyAccuracy;
  std::optional<std::int64_t> copyRssi;
  // The RSSI filter's measured power of the copy, kept while the copy serves again (never
  // with a loudness record), and its last distance with what it came from.
  std::optional<std::int64_t> copyPower;
  std::optional<double> accuracy;
  std::int64_t rssi = 0, power = 0;
};

// The copy of the beacon that gets the smoothed values. Last pass's copy serves again when
// a new one would be the same record: the beacon unchanged, no category or custom value
// changed anywhere, the copy unchanged since the filter wrote it; and when nothing of it is
// held outside the filter (the copy, its categories, its custom values), so nobody sees it
// change. Otherwise a new copy is made.
KSBeacon& copyToSmooth(SmoothingEntry& entry, const KSBeacon& beacon) {
  const auto stamp = beacon.changeStamp();
  const auto categoryChanges = KSCategoryChangeCount();
  const bool reusable = entry.copy && entry.copy.use_count() == 1 && entry.source == stamp &&
                        entry.categoryChanges == categoryChanges && entry.copy->changeStamp() == entry.written &&
                        entry.copy->holdsItsCategoriesAndCustomValuesAlone();
  if (!reusable) {
    // The stamps are read before copying: a write in between only makes the next pass copy again.
    entry.copy = beacon.copy();
    entry.source = stamp;
    entry.categoryChanges = categoryChanges;
    entry.copyHasLoudness = entry.copy->beaconLoudness() != nullptr;
    entry.copyPower.reset();
    entry.copyAccuracy.reset();
    entry.copyRssi.reset();
  }
  return *entry.copy;
}

// The table of a smoothing filter, and where each beacon of the last pass, by its place in
// the list, found its entry: a beacon whose stamp has not moved since then still has the same
// id and the same sample, so it goes to the same entry without reading them or looking the id
// up. Ranging writes every beacon it hears on each pass; beacons left as they were skip the look-up.
struct SmoothingTable : BeaconTable<SmoothingEntry> {
  struct Seen {
    KSBeacon::ChangeStamp stamp;  // never a record's: record numbers start at 1
    SmoothingEntry* entry = nullptr;
    double sample = 0.0;
  };
  std::vector<Seen> lastPass, thisPass;
  // The order the smoothed copies went out in last pass (see nearestFirst).
  std::vector<std::uint32_t> order;

  template <class Stale>
  void sweep(Stale stale) {
    const auto before = entries.size();
    sweepWhenGrown(stale);
    if (entries.size() != before) lastPass.clear();  // the entries swept took their addresses along
  }
  void startPass(std::size_t size) { thisPass.assign(size, Seen{}); }
  void endPass() { lastPass.swap(thisPass); }

  // The entry of the beacon at place i of the pass's list and its sample (read by `read`, which
  // answers none for a beacon without one); no entry for a beacon without an id or a sample.
  template <class Read>
  SmoothingEntry* find(std::size_t i, const KSBeacon& beacon, Read read, double& sample) {
    // The stamp is read first: a write after it only makes the next pass look again.
    const auto stamp = beacon.changeStamp();
    Seen seen{stamp, nullptr, 0.0};
    if (i < lastPass.size() && lastPass[i].entry && lastPass[i].stamp == stamp) {
      seen = lastPass[i];
    } else if (auto id = beacon.beaconID()) {
      if (std::optional<double> value = read(beacon)) seen = {stamp, &entries[*id], *value};
    }
    thisPass[i] = seen;
    sample = seen.sample;
    return seen.entry;
  }
};

// Hands out the entry's copy once the filter has written it.
void addSmoothed(std::vector<std::pair<std::optional<double>, std::shared_ptr<KSBeacon>>>& out, SmoothingEntry& entry,
                 double accuracy) {
  entry.written = entry.copy->changeStamp();
  out.emplace_back(std::isnan(accuracy) ? std::nullopt : std::optional<double>(accuracy), entry.copy);
}

// Steps shared by both smoothing filters: restart the history after a gap of interval
// seconds or more, keep at most the whole part of the interval plus one samples.
void addSample(SmoothingEntry& entry, double sample, double interval, Uptime now) {
  auto& samples = entry.samples;
  if (!entry.lastMatch || secondsSince(now, *entry.lastMatch) >= interval) samples.clear();
  std::size_t drop = 0;
  while (static_cast<double>(samples.size() - drop) > interval) ++drop;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
  samples.push_back(sample);
  entry.lastMatch = now;
}

// The smoothed copies with the distance each was given, nearest first, as
// beacon_array::sortedBeaconArrayUsingAccuracyAscending orders them (a distance that is not a
// number first, equal ones in their order), without reading each copy's distance back.
// `order` keeps, from one pass to the next, the places of the list in the order they went out
// when it was not the list's own.
using Smoothed = std::vector<std::pair<std::optional<double>, std::shared_ptr<KSBeacon>>>;
Beacons nearestFirst(Smoothed& keyed, std::vector<std::uint32_t>& order) {
  const auto nearer = [](const auto& x, const auto& y) {
    if (!x.first) return y.first.has_value();
    if (!y.first) return false;
    return *x.first < *y.first;
  };
  Beacons out;
  out.reserve(keyed.size());
  // The ranged lists come nearest first, and smoothing seldom reorders them.
  if (std::is_sorted(keyed.begin(), keyed.end(), nearer)) {
    order.clear();
    for (auto& [key, beacon] : keyed) out.push_back(std::move(beacon));
    return out;
  }
  // When the smoothing does reorder them, it mostly does it as it did last pass. Last pass's
  // order serves again when it still puts this pass's distances nearest first with equal ones
  // in their places' order: the one order a stable sort gives.
  const std::size_t n = keyed.size();
  bool same = order.size() == n;
  for (std::size_t k = 0; same && k + 1 < n; ++k) {
    const std::uint32_t a = order[k], b = order[k + 1];
    same = !nearer(keyed[b], keyed[a]) && (nearer(keyed[a], keyed[b]) || a < b);
  }
  if (!same) {
    order.resize(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nearer(keyed[a], keyed[b]); });
  }
  for (const std::uint32_t k : order) out.push_back(std::move(keyed[k].second));
  return out;
}

// Where each beacon of the last pass, by its place in the list, found its entry in a filter's
// table. A beacon whose stamp has not moved since then is the same record with the same id
// and the same distance, so it goes to the same entry without reading the id or looking it
// up. The table's entries must stay where they are between two passes (a node-based map,
// nothing erased that a place still names: forget() otherwise).
template <class V>
struct PlacesOfLastPass {
  struct Seen {
    KSBeacon::ChangeStamp stamp;  // never a record's: record numbers start at 1
    V* entry = nullptr;
  };
  std::vector<Seen> lastPass, thisPass;

  void startPass(std::size_t size) { thisPass.assign(size, Seen{}); }
  void endPass() { lastPass.swap(thisPass); }
  void forget() { lastPass.clear(); }
  // The entry the beacon at place i found last pass while its stamp has not moved, else none.
  V* lastFound(std::size_t i, const KSBeacon::ChangeStamp& stamp) const {
    return i < lastPass.size() && lastPass[i].stamp == stamp ? lastPass[i].entry : nullptr;
  }
  void found(std::size_t i, const KSBeacon::ChangeStamp& stamp, V* entry) { thisPass[i] = {stamp, entry}; }
};

struct ExitEntry {
  Uptime lastMatch;
  std::shared_ptr<KSBeacon> beacon;
};

// Step one of both exit filters: every heard beacon (known or estimated distance) is
// stamped now. A beacon at -1.0 exactly counts as not heard.
template <class Entries>
void stampHeard(Entries& entries, const Beacons& beacons, Uptime now) {
  for (const auto& beacon : beacons) {
    if (!beacon || beacon->accuracy() == -1.0) continue;
    auto id = beacon->beaconID();
    if (!id) continue;
    ExitEntry& entry = entries[*id];
    entry.lastMatch = now;
    if (entry.beacon != beacon) entry.beacon = beacon;
  }
}

// The same, a beacon left as it was going to last pass's entry. Entries stamped now are
// not the ones that go out after it, so the places it keeps stay good.
void stampHeard(std::unordered_map<std::string, ExitEntry>& entries, PlacesOfLastPass<ExitEntry>& places,
                const Beacons& beacons, Uptime now) {
  places.startPass(beacons.size());
  for (std::size_t i = 0; i < beacons.size(); ++i) {
    const auto& beacon = beacons[i];
    if (!beacon) continue;
    // The stamp is read first: a write after it only makes the next pass look again.
    const auto stamp = beacon->changeStamp();
    ExitEntry* entry = places.lastFound(i, stamp);
    if (!entry) {
      if (beacon->accuracy() == -1.0) continue;
      auto id = beacon->beaconID();
      if (!id) continue;
      entry = &entries[*id];
    }
    entry->lastMatch = now;
    if (entry->beacon != beacon) entry->beacon = beacon;
    places.found(i, stamp, entry);
  }
  places.endPass();
}

}  // namespace

std::optional<KSEventFiltering::Beacons> KSEventFilter::filterBeaconsForEvent(KSEventFilterContext& context) {
  if (filterState_.isAbsent()) filterState_ = platform::Value(platform::Dict{});
  if (!block_) return Beacons{};
  return block_(context, filterState_);
}

bool KSEventFilter::shouldApplyFilterWhenNoBeaconsRemaining() const { return shouldApply_ ? shouldApply_() : false; }

// --- stateless ---------------------------------------------------------------------------

std::shared_ptr<KSEventFilter> KSEventFilter::filterByPredicate(KSEventBeaconPredicate predicate) {
  if (!predicate) return keepIf([](const KSBeacon&) { return false; });
  return keepIf(std::move(predicate));
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByIDs(std::vector<std::string> beaconIDs) {
  return keepIfRecordPasses([ids = toSet(std::move(beaconIDs))](const KSBeacon& b) { return contains(ids, b.beaconID()); });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByProximity(std::uint64_t proximity) {
  return keepIfRecordPasses([proximity](const KSBeacon& b) { return b.proximity() == proximity; });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByProximities(std::vector<std::uint64_t> proximities) {
  return keepIfRecordPasses([proximities = std::move(proximities)](const KSBeacon& b) {
    return std::find(proximities.begin(), proximities.end(), b.proximity()) != proximities.end();
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByAccuracyRange(double from, double to) {
  return keepIfRecordPasses([from, to](const KSBeacon& b) {
    const double accuracy = b.accuracy();
    return accuracy >= from && accuracy <= to;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByCustomValuesWithKeys(std::vector<std::string> keys) {
  auto answers = std::make_shared<AnswersByPlace>();
  return make([keys = std::move(keys), answers](KSEventFilterContext& context,
                                                 platform::Value&) -> std::optional<Beacons> {
    // A beacon goes out once for each key it has: how many is kept for a beacon left as it was.
    const auto matches = [&](const KSBeacon& beacon) {
      std::uint32_t n = 0;
      auto values = beacon.customValueForKey();
      if (!values) return n;
      for (const auto& key : keys) {
        if (values->count(key)) ++n;
      }
      return n;
    };
    const auto& beacons = input(context);
    answers->startPass(beacons.size());
    Beacons out;
    for (std::size_t i = 0; i < beacons.size(); ++i) {
      const auto& beacon = beacons[i];
      if (!beacon) continue;
      for (auto n = answers->answerAt(i, *beacon, matches); n > 0; --n) out.push_back(beacon);
    }
    return out;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByCategoriesNamed(std::vector<std::string> names) {
  return keepIfRecordPasses([names = toSet(std::move(names))](const KSBeacon& b) {
    return anyCategory(b, [&](const KSCategory& c) { return contains(names, c.name()); });
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByCategoriesWithCustomValueKeys(std::vector<std::string> keys) {
  return keepIfRecordPasses([keys = std::move(keys)](const KSBeacon& b) {
    return anyCategory(b, [&](const KSCategory& c) {
      auto values = c.customValueForKey();
      if (!values) return false;
      return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return values->count(k) > 0; });
    });
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByCategoriesWithIDs(std::vector<std::string> categoryIDs) {
  return keepIfRecordPasses([ids = toSet(std::move(categoryIDs))](const KSBeacon& b) {
    return anyCategory(b, [&](const KSCategory& c) { return contains(ids, c.categoryID()); });
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterBySitesWithPredicate(KSEventSitePredicate predicate) {
  return make([predicate = std::move(predicate)](KSEventFilterContext& context,
                                                 platform::Value&) -> std::optional<Beacons> {
    TextSet ids;
    if (predicate) {
      for (const auto& [id, site] : context.siteForSiteID()) {
        if (site && predicate(*site)) ids.insert(id);
      }
    }
    Beacons out;
    for (const auto& beacon : input(context)) {
      if (beacon && contains(ids, beacon->siteID())) out.push_back(beacon);
    }
    return out;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterBySitesNamed(std::vector<std::string> names) {
  return keepIfRecordPasses([names = toSet(std::move(names))](const KSBeacon& b) { return contains(names, b.siteName()); });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterBySitesWithIDs(std::vector<std::string> siteIDs) {
  return keepIfRecordPasses([ids = toSet(std::move(siteIDs))](const KSBeacon& b) { return contains(ids, b.siteID()); });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByCategorieswithCustomValuesWithKey(std::string key,
                                                                                        std::vector<std::string> values) {
  return keepIfRecordPasses([key = std::move(key), values = toSet(std::move(values))](const KSBeacon& b) {
    return anyCategory(b, [&](const KSCategory& c) {
      auto map = c.customValueForKey();
      if (!map) return false;
      auto it = map->find(key);
      return it != map->end() && values.count(it->second) > 0;
    });
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterBeaconsWithCustomValuesWithKey(std::string key,
                                                                                   std::vector<std::string> values) {
  return make([key = std::move(key), values = toSet(std::move(values))](KSEventFilterContext& context,
                                                                        platform::Value&) -> std::optional<Beacons> {
    for (const auto& beacon : input(context)) {
      if (!beacon) continue;
      auto map = beacon->customValueForKey();
      if (!map) continue;
      auto it = map->find(key);
      if (it != map->end() && values.count(it->second)) return Beacons{beacon};
    }
    return Beacons{};
  });
}

double KSEventFilter::boundedTimeInterval(double interval, double maximum) {
  if (std::isnan(interval) || interval < 0.0) return 0.0;
  return std::min(interval, maximum);
}

// --- timing -----------------------------------------------------------------------------

std::shared_ptr<KSEventFilter> KSEventFilter::filterByMinTimeIntervalBeaconMatched(double minimum, double maxGap) {
  struct Entry {
    std::optional<Uptime> firstHeard, lastHeard;
  };
  minimum = boundedTimeInterval(minimum);
  maxGap = boundedTimeInterval(maxGap);
  auto table = std::make_shared<BeaconTable<Entry>>();
  return make([table, minimum, maxGap](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    const Uptime now = context.uptime();
    // An entry unheard for longer than the gap starts over, as a new one does.
    table->sweepWhenGrown([&](const Entry& e) { return !e.lastHeard || secondsSince(now, *e.lastHeard) > maxGap; });
    Beacons out;
    for (const auto& beacon : input(context)) {
      if (!beacon) continue;
      auto id = beacon->beaconID();
      if (!id) continue;
      Entry& entry = table->entries[*id];
      std::optional<Uptime> first = entry.firstHeard;
      if (entry.lastHeard && secondsSince(now, *entry.lastHeard) > maxGap) first.reset();
      entry.firstHeard = first ? *first : now;
      entry.lastHeard = now;
      if (secondsSince(now, *entry.firstHeard) > minimum) out.push_back(beacon);
    }
    return out;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByMinTimeIntervalBetweenBeaconMatches(double interval) {
  interval = boundedTimeInterval(interval);
  auto table = std::make_shared<BeaconTable<Uptime>>();
  return make([table, interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    const Uptime now = context.uptime();
    table->sweepWhenGrown([&](const Uptime& at) { return secondsSince(now, at) > interval; });
    auto& lastMatch = table->entries;
    Beacons out;
    for (const auto& beacon : input(context)) {
      if (!beacon) continue;
      auto id = beacon->beaconID();
      if (!id) continue;
      auto it = lastMatch.find(*id);
      if (it == lastMatch.end() || secondsSince(now, it->second) > interval) {
        lastMatch[*id] = now;
        out.push_back(beacon);
      }
    }
    return out;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByMinTimeIntervalBetweenTriggers(double interval) {
  interval = boundedTimeInterval(interval);
  return make([interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    const auto last = context.lastTriggeredUptime();
    if (last && secondsSince(context.uptime(), *last) <= interval) return std::nullopt;
    return input(context);
  });
}

// --- closest ----------------------------------------------------------------------------

std::shared_ptr<KSEventFilter> KSEventFilter::filterByClosestBeacon() {
  return make([](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    for (const auto& beacon : input(context)) {
      if (beacon && isKnownDistance(beacon->accuracy())) return Beacons{beacon};
    }
    return std::nullopt;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByClosestBeaconChanged() {
  auto previous = std::make_shared<std::optional<std::string>>();
  return make([previous](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    const auto& beacons = input(context);
    if (beacons.empty() || !beacons.front()) return std::nullopt;
    const auto& first = beacons.front();
    // -1.0 is the unknown distance; one that is not a number is no closer to being known.
    const double accuracy = first->accuracy();
    if (accuracy == -1.0 || std::isnan(accuracy)) return std::nullopt;
    auto id = first->beaconID();
    if (!id) return std::nullopt;
    const bool same = *previous && **previous == *id;
    *previous = std::move(id);
    if (same) return std::nullopt;
    return Beacons{first};
  });
}

// --- smoothing --------------------------------------------------------------------------

std::shared_ptr<KSEventFilter> KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(double interval) {
  interval = boundedTimeInterval(interval, kMaximumSmoothingTimeInterval);
  auto table = std::make_shared<SmoothingTable>();
  return make([table, interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    if (interval < 2.0) return context.beaconsToFilter();
    const Uptime now = context.uptime();
    // A history older than the interval restarts at the next sample, as a new one does.
    table->sweep([&](const SmoothingEntry& e) { return !e.lastMatch || secondsSince(now, *e.lastMatch) >= interval; });
    const auto& beacons = input(context);
    table->startPass(beacons.size());
    Smoothed out;
    out.reserve(beacons.size());
    for (std::size_t i = 0; i < beacons.size(); ++i) {
      const auto& beacon = beacons[i];
      if (!beacon) continue;
      double sample = 0.0;
      SmoothingEntry* found = table->find(
          i, *beacon, [](const KSBeacon& b) { return std::optional<double>(b.accuracy()); }, sample);
      if (!found) continue;
      SmoothingEntry& entry = *found;
      addSample(entry, sample, interval, now);
      // Unknown distances and ones that are not a number stay out of the mean.
      const Mean mean = meanOf(entry.samples, [](double s) { return s > -1.0; });
      if (mean.count > 1) {
        KSBeacon& smoothed = copyToSmooth(entry, *beacon);
        const auto accuracy = static_cast<double>(mean.value);
        if (entry.copyAccuracy != accuracy) {
          smoothed.setAccuracy(accuracy);
          entry.copyAccuracy = accuracy;
        }
        addSmoothed(out, entry, accuracy);
      } else {
        entry.copy.reset();
      }
    }
    table->endPass();
    return nearestFirst(out, table->order);
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterApplySmoothedRSSIOverTimeInterval(double interval) {
  interval = boundedTimeInterval(interval, kMaximumSmoothingTimeInterval);
  auto table = std::make_shared<SmoothingTable>();
  return make([table, interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    if (interval < 2.0) return context.beaconsToFilter();
    const Uptime now = context.uptime();
    // A history older than the interval restarts at the next sample, as a new one does.
    table->sweep([&](const SmoothingEntry& e) { return !e.lastMatch || secondsSince(now, *e.lastMatch) >= interval; });
    const auto& beacons = input(context);
    table->startPass(beacons.size());
    Smoothed out;
    out.reserve(beacons.size());
    for (std::size_t i = 0; i < beacons.size(); ++i) {
      const auto& beacon = beacons[i];
      if (!beacon) continue;
      double sample = 0.0;
      SmoothingEntry* found = table->find(i, *beacon, [](const KSBeacon& b) { return b.rssi().toDouble(); }, sample);
      if (!found) continue;
      SmoothingEntry& entry = *found;
      addSample(entry, sample, interval, now);
      const Mean mean = meanOf(entry.samples, [](double s) { return s < 0.0; });
      if (mean.count > 1) {
        // Only a beacon that goes out is copied: the copy is what gets the new values.
        KSBeacon& copy = copyToSmooth(entry, *beacon);
        const auto rounded = static_cast<std::int64_t>(std::round(mean.value));  // halves away from zero
        if (entry.copyRssi != rounded) {
          copy.setRssi(platform::Value(rounded));
          entry.copyRssi = rounded;
        }
        if (!entry.copyPower || entry.copyHasLoudness) entry.copyPower = measuredPowerAt1MeterForBeacon(copy);
        const std::int64_t power = *entry.copyPower;
        if (!entry.accuracy || entry.rssi != rounded || entry.power != power) {
          entry.rssi = rounded;
          entry.power = power;
          entry.accuracy = std::pow(10.0, static_cast<double>(rounded - power) / -20.0);
        }
        const double accuracy = *entry.accuracy;
        if (entry.copyAccuracy != accuracy) {
          copy.setAccuracy(accuracy);
          entry.copyAccuracy = accuracy;
        }
        addSmoothed(out, entry, accuracy);
      } else {
        entry.copy.reset();
      }
    }
    table->endPass();
    return nearestFirst(out, table->order);
  });
}

// --- entering and exiting ---------------------------------------------------------------

std::shared_ptr<KSEventFilter> KSEventFilter::filterByEnteredBeaconResetAfterTimeIntervalUnmatched(double interval) {
  interval = boundedTimeInterval(interval);
  struct Table : BeaconTable<Uptime> {
    PlacesOfLastPass<Uptime> places;
  };
  auto table = std::make_shared<Table>();
  return make([table, interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    const Uptime now = context.uptime();
    // A beacon unheard for longer than the interval enters again, as a new one does.
    const auto before = table->entries.size();
    table->sweepWhenGrown([&](const Uptime& at) { return secondsSince(now, at) > interval; });
    if (table->entries.size() != before) table->places.forget();  // the entries swept took their addresses along
    auto& lastHeard = table->entries;
    auto& places = table->places;
    const auto& beacons = input(context);
    places.startPass(beacons.size());
    Beacons out;
    for (std::size_t i = 0; i < beacons.size(); ++i) {
      const auto& beacon = beacons[i];
      if (!beacon) continue;
      const auto stamp = beacon->changeStamp();
      // A beacon left as it was since last pass has its entry there already.
      Uptime* at = places.lastFound(i, stamp);
      bool fresh = false;
      if (!at) {
        auto id = beacon->beaconID();
        if (!id) continue;
        auto [it, inserted] = lastHeard.try_emplace(*id, now);
        at = &it->second;
        fresh = inserted;
      }
      if (fresh || secondsSince(now, *at) > interval) out.push_back(beacon);
      *at = now;
      places.found(i, stamp, at);
    }
    places.endPass();
    return out;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByNeverEnteredBeacon() {
  auto firstHeard = std::make_shared<std::unordered_map<std::string, Uptime>>();
  return make([firstHeard](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    Beacons out;
    for (const auto& beacon : input(context)) {
      if (!beacon) continue;
      auto serial = beacon->serialNumber();
      if (!serial) continue;
      if (firstHeard->try_emplace(*serial, context.uptime()).second) out.push_back(beacon);
    }
    return out;
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByEnteredAnyBeaconResetAfterTimeIntervalAllUnmatched(
    double interval) {
  interval = boundedTimeInterval(interval);
  auto lastMatched = std::make_shared<std::optional<Uptime>>();
  return make([lastMatched, interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
    const Uptime now = context.uptime();
    const std::optional<Uptime> previous = *lastMatched;
    *lastMatched = now;
    if (previous && std::fabs(secondsSince(now, *previous)) <= interval) return std::nullopt;
    return input(context);
  });
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByExitedBeaconAfterTimeIntervalUnmatched(double interval) {
  interval = boundedTimeInterval(interval);
  // Stamped by hash; the few that go out each pass are put in the order of their ids.
  auto entries = std::make_shared<std::unordered_map<std::string, ExitEntry>>();
  auto places = std::make_shared<PlacesOfLastPass<ExitEntry>>();
  return make(
      [entries, places, interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
        const Uptime now = context.uptime();
        stampHeard(*entries, *places, input(context), now);
        std::vector<std::unordered_map<std::string, ExitEntry>::iterator> exited;
        for (auto it = entries->begin(); it != entries->end(); ++it) {
          if (secondsSince(now, it->second.lastMatch) > interval) exited.push_back(it);
        }
        std::sort(exited.begin(), exited.end(), [](const auto& a, const auto& b) { return a->first < b->first; });
        Beacons out;
        out.reserve(exited.size());
        for (const auto& it : exited) {
          out.push_back(std::move(it->second.beacon));
          entries->erase(it);
        }
        return out;
      },
      true);
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByExitedAllBeaconsAfterTimeInterval(double interval) {
  interval = boundedTimeInterval(interval);
  auto entries = std::make_shared<std::map<std::string, ExitEntry>>();
  return make(
      [entries, interval](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
        const Uptime now = context.uptime();
        stampHeard(*entries, input(context), now);
        Beacons out;
        for (auto it = entries->begin(); it != entries->end();) {
          if (secondsSince(now, it->second.lastMatch) > interval) {
            auto beacon = it->second.beacon;
            it = entries->erase(it);
            if (entries->empty()) out.push_back(std::move(beacon));
          } else {
            ++it;
          }
        }
        return out;
      },
      true);
}

std::shared_ptr<KSEventFilter> KSEventFilter::filterByReassembledBlockDataWithDataType(std::uint64_t dataType) {
  auto completedAt = std::make_shared<std::unordered_map<std::string, platform::Value>>();
  return make(
      [completedAt, dataType](KSEventFilterContext& context, platform::Value&) -> std::optional<Beacons> {
        Beacons out;
        for (const auto& beacon : input(context)) {
          if (!beacon) continue;
          auto serial = beacon->serialNumber();
          if (!serial) continue;
          auto records = beacon->reassembledBlockDataWithDataType(dataType);
          if (records.empty() || !records.back()) continue;
          platform::Value at = (*records.back())[KSBlockDataReassembledAtKey];
          auto it = completedAt->find(*serial);
          if (it != completedAt->end() && it->second == at) continue;
          (*completedAt)[*serial] = std::move(at);
          out.push_back(beacon);
        }
        return out;
      },
      true);
}

// --- helpers ----------------------------------------------------------------------------

bool KSEventFilter::beaconHasCategoryMatchingPredicate(const KSBeacon& beacon,
                                                        const KSEventCategoryPredicate& predicate) {
  if (!predicate) return false;
  return anyCategory(beacon, predicate);
}

std::int64_t KSEventFilter::measuredPowerAt1MeterForBeacon(const KSBeacon& beacon) {
  return KSBeaconRanger::measuredPowerAt1MeterForBeacon(beacon);
}

}  // namespace velmora::kestrine
