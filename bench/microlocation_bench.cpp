// Event triggers over ranging passes: one pass of an event manager watching ten triggers
// (time per pass in µs; "per_beacon_filter" is that time over beacons × triggers), and the
// smoothing filter alone ("per_beacon": seconds per beacon, shown with an SI prefix, n for
// ns). Run: build/release/bench/microlocation_bench

#include <benchmark/benchmark.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "beacons/microlocation/KSEventFilter.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace {

using namespace velmora::kestrine;
using Beacons = std::vector<std::shared_ptr<KSBeacon>>;

// Site source for the event manager: `sites` maps each site ID to its site.
struct Sites : KSEventSiteSource {
  std::map<std::string, std::shared_ptr<KSSite>> sites;
  // Uses `find` rather than `operator[]`, so an unknown ID returns nullptr and never adds an empty
  // entry to the map.
  std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& id) override {
    auto it = sites.find(id);
    return it == sites.end() ? nullptr : it->second;
  }
};

// n beacons over 20 sites, nearest first, a fifth with a custom value, every other one in a
// category.
Beacons fixture(int n) {
  // One category and one custom value are shared by every beacon that gets them, rather than a
  // copy per beacon.
  auto food = std::make_shared<KSCategory>();
  food->setName("Food");
  auto cv = std::make_shared<KSCustomValue>();
  cv->setKey("zone");
  cv->setValue("north");
  Beacons beacons;
  for (int i = 0; i < n; ++i) {
    auto b = std::make_shared<KSBeacon>();
    b->setBeaconID("b-" + std::to_string(i));
    b->setSerialNumber("sn-" + std::to_string(i));
    b->setSiteID("s-" + std::to_string(i % 20));
    // Beacon i sits at 0.05·(i+1), so beacon 0 is at 0.05 and beacon 99 at about 5; the list runs
    // nearest first.
    b->setAccuracy(0.05 * (i + 1));
    // Integer division: with n = 100, beacons 0–9 get proximity 1 and the rest 2; with n below 10,
    // none get 1.
    b->setProximity(i < n / 10 ? 1 : 2);
    // RSSI cycles through -60 to -89 as i goes from 0 to 29, then repeats.
    b->setRssi(velmora::platform::Value(-60 - i % 30));
    if (i % 5 == 0) b->setCustomValues(std::vector{cv});
    if (i % 2 == 0) b->setCategories(std::vector{food});
    beacons.push_back(b);
  }
  return beacons;
}

std::shared_ptr<KSTrigger> trigger(const std::string& id, KSTrigger::Filters filters) {
  auto t = KSTrigger::initWithIdentifier(id, std::move(filters));
  // The largest repeat count, so no trigger runs out over however many iterations the benchmark
  // chooses. The per-pass counts checked after the loop depend on this.
  t->setRepeatCount(std::numeric_limits<std::int64_t>::max());
  return t;
}

void BM_EventManagerPass(benchmark::State& state) {
  auto scheduler = std::make_shared<velmora::platform::dispatch::VirtualScheduler>();
  velmora::platform::NotificationCenter center;
  auto sites = std::make_shared<Sites>();
  for (int i = 0; i < 20; ++i) {
    auto s = std::make_shared<KSSite>();
    s->setSiteID("s-" + std::to_string(i));
    // Keys match the "s-0" to "s-19" site IDs that `fixture` spreads over the beacons.
    sites->sites[*s->siteID()] = s;
  }
  // The manager gets a raw pointer to `center`. `center` is declared earlier and destroyed later,
  // so it outlives the manager.
  auto manager = KSEventManager::create({.sites = sites, .scheduler = scheduler, .notificationCenter = &center});
  // Each trigger's events are counted: a faster pass must still fire them.
  std::map<std::string, std::int64_t> fired;
  // Counts firings per event identifier. A null event or one without an identifier is ignored.
  auto noop = [&fired](const std::shared_ptr<KSTriggeredEvent>& e) {
    if (e && e->event && e->event->eventIdentifier()) ++fired[*e->event->eventIdentifier()];
  };
  using F = KSEventFilter;
  manager->monitorEventWithTrigger(trigger("smoothed", {F::filterApplySmoothedAccuracyOverTimeInterval(5)}), noop);
  manager->monitorEventWithTrigger(trigger("smoothedRSSI", {F::filterApplySmoothedRSSIOverTimeInterval(5)}), noop);
  manager->monitorEventWithTrigger(trigger("closest", {F::filterByClosestBeacon()}), noop);
  manager->monitorEventWithTrigger(trigger("closestChanged", {F::filterByClosestBeaconChanged()}), noop);
  manager->monitorEventWithTrigger(trigger("entered", {F::filterByEnteredBeaconResetAfterTimeIntervalUnmatched(60)}), noop);
  manager->monitorEventWithTrigger(trigger("exited", {F::filterByExitedBeaconAfterTimeIntervalUnmatched(10)}), noop);
  manager->monitorEventWithTrigger(trigger("custom", {F::filterByCustomValuesWithKeys({"zone"})}), noop);
  manager->monitorEventWithTrigger(trigger("category", {F::filterByCategoriesNamed({"Food", "Gate"})}), noop);
  manager->monitorEventWithTrigger(trigger("range", {F::filterByAccuracyRange(0, 2.5)}), noop);
  manager->monitorEventWithTrigger(trigger("proximity", {F::filterByProximity(1)}), noop);

  const Beacons beacons = fixture(static_cast<int>(state.range(0)));
  // Virtual time moves 1 s per pass, so ten passes span more than the 5 s smoothing windows and
  // the 10 s exit interval.
  for (int i = 0; i < 10; ++i) {  // warm the filters' memory
    manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
    scheduler->advanceBy(1);
  }
  // Only the timed passes are compared with `state.iterations()` below, so the warm-up firings are
  // dropped.
  fired.clear();
  for (auto _ : state) {
    manager->beaconManagerInternalDidRangeKestrineBeacons(nullptr, beacons);
    // Advancing the clock and draining queued work happen outside the timing, so only the ranging
    // call is measured.
    state.PauseTiming();
    scheduler->advanceBy(1);
    scheduler->runUntilIdle();
    state.ResumeTiming();
  }
  // The same beacons every second: the smoothing, closest, custom value, category, range and
  // proximity triggers fire on every pass; entering, exiting and the closest one changing never do.
  for (const char* id : {"smoothed", "smoothedRSSI", "closest", "custom", "category", "range", "proximity"}) {
    // Each of these must fire exactly once per timed pass. More or fewer both count as an error.
    if (fired[id] != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a trigger missed a pass");
  }
  for (const char* id : {"entered", "exited", "closestChanged"}) {
    if (fired[id] != 0) state.SkipWithError("a trigger fired on an unchanged pass");
  }
  // 10 is the number of monitored triggers: n = 1000 gives 10000 beacon-filter steps per pass.
  const double steps = static_cast<double>(state.range(0)) * 10;  // beacon-filter steps of a pass
  state.SetItemsProcessed(state.iterations() * state.range(0) * 10);
  // Rate inverted: steps × iterations ÷ time, then 1/x, gives seconds per beacon-filter step.
  state.counters["per_beacon_filter"] =
      benchmark::Counter(steps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventManagerPass)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SmoothingFilter(benchmark::State& state) {
  // range(1) is the smoothing window in seconds (5 or 10); range(0) is the beacon count.
  auto filter = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(static_cast<double>(state.range(1)));
  const Beacons beacons = fixture(static_cast<int>(state.range(0)));
  KSEventFilterContext context;
  // Wall date and uptime both start fixed and advance 1 s per call, so the filter sees a steady
  // one-second cadence.
  auto now = velmora::platform::Date::fromUnixSeconds(1'700'000'000);
  velmora::platform::Uptime uptime;  // what the windows are measured on
  // Twelve one-second calls exceed the longest window (10 s), so the windows are full before
  // timing starts.
  for (int i = 0; i < 12; ++i) {  // fill the windows
    context.setNow(now);
    context.setUptime(uptime);
    context.setBeaconsToFilter(beacons);
    benchmark::DoNotOptimize(filter->filterBeaconsForEvent(context));
    now = now.addingTimeInterval(1);
    uptime = uptime.adding(1);
  }
  for (auto _ : state) {
    context.setNow(now);
    context.setUptime(uptime);
    context.setBeaconsToFilter(beacons);
    benchmark::DoNotOptimize(filter->filterBeaconsForEvent(context));
    now = now.addingTimeInterval(1);
    uptime = uptime.adding(1);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Same inversion as above: seconds per beacon for one filter call.
  state.counters["per_beacon"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmoothingFilter)->Args({1000, 5})->Args({1000, 10})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
