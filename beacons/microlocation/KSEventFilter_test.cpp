#include "beacons/microlocation/KSEventFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"

namespace velmora::kestrine {
namespace {

using Beacons = KSEventFiltering::Beacons;
using platform::Date;

// Every pass is dated from this fixed moment. Since pass also moves the uptime by the same t, any
// interval a filter measures on uptime equals the gap between the passes' t values.
const Date kStart = Date::fromUnixSeconds(1'700'000'000);

// The serial number is built from the id, so the never-entered test can give a second beacon
// another's serial. An accuracy of -1 marks a beacon whose distance is unknown; the closest and
// exit tests check that such a beacon is never chosen or entered.
std::shared_ptr<KSBeacon> beacon(const std::string& id, double accuracy = 1.0) {
  auto b = std::make_shared<KSBeacon>();
  b->setBeaconID(id);
  b->setSerialNumber("sn-" + id);
  b->setAccuracy(accuracy);
  return b;
}

// One pass of a filter at t seconds after the start.
std::optional<Beacons> pass(KSEventFilter& filter, double t, const std::optional<Beacons>& beacons,
                            std::optional<Date> lastTriggeredAt = std::nullopt) {
  // Each pass starts from an empty context: no event, trigger state 0 and no site map. Only the
  // filter object carries anything from one pass to the next.
  KSEventFilterContext context;
  context.setNow(kStart.addingTimeInterval(t));
  context.setUptime(platform::Uptime().adding(t));
  context.setBeaconsToFilter(beacons);
  // No uptime for the last firing is set after this, so the context works it out from the date's
  // age at now. A date 70 s after the start, read at t = 100, is a firing 30 s ago.
  context.setLastTriggeredAt(lastTriggeredAt);
  // The filter is called directly, so shouldApplyFilterWhenNoBeaconsRemaining is never consulted
  // here, and empty or absent lists still reach the filter.
  return filter.filterBeaconsForEvent(context);
}

std::vector<std::string> ids(const std::optional<Beacons>& beacons) {
  std::vector<std::string> out;
  if (!beacons) return {"<none>"};
  for (const auto& b : *beacons) out.push_back(b->beaconID().value_or("?"));
  return out;
}
const std::vector<std::string> kNone{"<none>"};
const std::vector<std::string> kEmpty{};
std::vector<std::string> only(const std::string& id) { return {id}; }

TEST(KSEventFilter, BlocksAndState) {
  KSEventFilter bare;
  // A filter made without a block answers with an empty list, not an absent one, even when a
  // beacon is given.
  EXPECT_EQ(ids(pass(bare, 0, Beacons{beacon("a")})), kEmpty);
  EXPECT_TRUE(bare.filterState().dict());
  EXPECT_FALSE(bare.shouldApplyFilterWhenNoBeaconsRemaining());

  // A host block keeps its memory in the state dictionary.
  KSEventFilter counting([](KSEventFilterContext& c, platform::Value& state) -> std::optional<Beacons> {
    // The count starts at 0 while "n" is unset, so two passes leave 2 even though both lists were
    // empty.
    state.set("n", state["n"].toInt64().value_or(0) + 1);
    return c.beaconsToFilter();
  });
  pass(counting, 0, Beacons{});
  pass(counting, 1, Beacons{});
  EXPECT_EQ(counting.filterState()["n"].toInt64(), 2);

  // The exit filters report beacons that are no longer heard, so they must also run on passes
  // where nothing remains. The closest-beacon filter has nothing to choose from then.
  EXPECT_TRUE(KSEventFilter::filterByExitedBeaconAfterTimeIntervalUnmatched(1)->shouldApplyFilterWhenNoBeaconsRemaining());
  EXPECT_TRUE(KSEventFilter::filterByExitedAllBeaconsAfterTimeInterval(1)->shouldApplyFilterWhenNoBeaconsRemaining());
  EXPECT_TRUE(KSEventFilter::filterByReassembledBlockDataWithDataType(1)->shouldApplyFilterWhenNoBeaconsRemaining());
  EXPECT_FALSE(KSEventFilter::filterByClosestBeacon()->shouldApplyFilterWhenNoBeaconsRemaining());
}

TEST(KSEventFilter, Closest) {
  auto closest = KSEventFilter::filterByClosestBeacon();
  // Unknown distances (-1) are skipped and 0 counts as nearest, so z wins over t at 2.0.
  EXPECT_EQ(ids(pass(*closest, 0, Beacons{beacon("u1", -1), beacon("u2", -1), beacon("z", 0.0), beacon("t", 2.0)})),
            only("z"));
  // With only an unknown distance, the filter gives no answer at all rather than an empty list.
  EXPECT_EQ(ids(pass(*closest, 0, Beacons{beacon("u1", -1)})), kNone);
  // A NaN distance is skipped the same way, leaving t.
  EXPECT_EQ(ids(pass(*closest, 0, Beacons{beacon("nan", std::nan("")), beacon("t", 2.0)})), only("t"));

  // Reports the closest beacon only when it differs from the one reported last; the same closest
  // again gives no answer.
  auto changed = KSEventFilter::filterByClosestBeaconChanged();
  auto a = beacon("A", 1.0), b = beacon("B", 0.5), unknown = beacon("U", -1.0);
  EXPECT_EQ(ids(pass(*changed, 0, Beacons{a})), only("A"));
  EXPECT_EQ(ids(pass(*changed, 1, Beacons{a})), kNone);
  EXPECT_EQ(ids(pass(*changed, 2, Beacons{b, a})), only("B"));
  EXPECT_EQ(ids(pass(*changed, 3, Beacons{unknown, b})), kNone);  // state untouched: B stays previous
  EXPECT_EQ(ids(pass(*changed, 4, Beacons{b})), kNone);
  // The test expects no answer here, although A, the only usable beacon, differs from B; a NaN
  // distance in the pass ends as the unknown one did at t = 3.
  EXPECT_EQ(ids(pass(*changed, 5, Beacons{beacon("N", std::nan("")), a})), kNone);
}

TEST(KSEventFilter, SmoothedAccuracy) {
  // Five seconds of history: each beacon's accuracy is averaged over the passes that heard it.
  auto f = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5);
  auto a = beacon("A");
  // The first sample alone gives an empty list. Then (1 + 2) / 2 = 1.5. The -1 sample stays out of
  // the mean, so 1.5 holds. Then (1 + 2 + 3) / 3 = 2.0.
  std::vector<std::optional<double>> expected{std::nullopt, 1.5, 1.5, 2.0};
  std::vector<double> samples{1.0, 2.0, -1.0, 3.0};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    a->setAccuracy(samples[i]);
    auto out = pass(*f, static_cast<double>(i), Beacons{a});
    ASSERT_TRUE(out);
    if (!expected[i]) {
      EXPECT_TRUE(out->empty()) << "pass " << i;
    } else {
      ASSERT_EQ(out->size(), 1u) << "pass " << i;
      EXPECT_EQ(out->front()->accuracy(), *expected[i]) << "pass " << i;
      EXPECT_NE(out->front(), a);  // a copy
    }
  }
  // The smoothed value lives only on the copy; the source keeps its last raw sample.
  EXPECT_EQ(a->accuracy(), 3.0);

  // The mean is taken in single precision.
  auto g = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5);
  a->setAccuracy(0.1);
  pass(*g, 0, Beacons{a});
  a->setAccuracy(0.2);
  auto out = pass(*g, 1, Beacons{a});
  ASSERT_EQ(out->size(), 1u);
  // 0.1 and 0.2 averaged as floats give the float nearest 0.15, which widens to this double rather
  // than to 0.15.
  EXPECT_EQ(out->front()->accuracy(), 0.15000000596046448);

  // A NaN never enters the mean.
  a->setAccuracy(std::nan(""));
  // With the NaN left out, the beacon is still handed out carrying the earlier two-sample mean.
  out = pass(*g, 2, Beacons{a});
  EXPECT_EQ(out->front()->accuracy(), 0.15000000596046448);
}

TEST(KSEventFilter, SmoothedAccuracyWindowGapAndShortInterval) {
  auto f = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(2);
  auto a = beacon("A");
  // T = 2 keeps three samples: the 4th pass averages passes 2-4.
  std::optional<Beacons> out;
  for (int i = 0; i < 4; ++i) {
    a->setAccuracy(static_cast<double>(i + 1) * 10);  // 10, 20, 30, 40
    // Passes come one second apart, so no gap restarts the history.
    out = pass(*f, i, Beacons{a});
  }
  // (20 + 30 + 40) / 3 = 30: the first sample, 10, has fallen out of the window.
  EXPECT_EQ(out->front()->accuracy(), 30.0);
  // Not heard for 2.0 s: the history restarts, so one sample is too few.
  a->setAccuracy(1.0);
  // The last hearing was at t = 3, so a gap of exactly the window length already restarts the
  // history.
  EXPECT_TRUE(pass(*f, 5, Beacons{a})->empty());

  // A 1.5 s window is too short to smooth, where the 2 s one above did smooth: beacons go through
  // untouched.
  auto passThrough = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(1.5);
  auto same = pass(*passThrough, 0, Beacons{a});
  ASSERT_EQ(same->size(), 1u);
  // The very same object comes back, not a copy.
  EXPECT_EQ(same->front(), a);
  // Absent input stays absent.
  EXPECT_EQ(ids(pass(*passThrough, 0, std::nullopt)), kNone);
}

TEST(KSEventFilter, IntervalsThatAreNotANumberNegativeOrInfiniteAreBounded) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), -5.0, -inf}) {
    // Counted as 0: shorter than any smoothing window, so the beacons pass as they are.
    auto f = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(bad);
    auto a = beacon("A", 2.0);
    for (int i = 0; i < 3; ++i) {
      // Three passes, enough to be smoothed under a real window, still give back the very same
      // beacon.
      auto out = pass(*f, i, Beacons{a});
      ASSERT_EQ(out->size(), 1u) << bad;
      EXPECT_EQ(out->front(), a) << bad;
    }
  }
  // An infinite window keeps the longest window allowed (its whole part plus one samples),
  // not every sample.
  auto f = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(inf);
  auto a = beacon("A");
  std::optional<Beacons> out;
  // Samples 0 to 999 arrive at one per second, far more than the capped window can hold.
  for (int i = 0; i < 1000; ++i) {
    a->setAccuracy(static_cast<double>(i));
    out = pass(*f, i, Beacons{a});
  }
  // kept is the capped window plus one, just as T = 2 kept three samples above.
  const double kept = KSEventFilter::kMaximumSmoothingTimeInterval + 1;
  ASSERT_EQ(out->size(), 1u);
  // The kept samples run down from 999 by one each, so their mean is 999 - (kept - 1) / 2; with
  // three kept it would be 998.
  EXPECT_EQ(out->front()->accuracy(), 999.0 - (kept - 1) / 2);

  // A timing filter given an infinite interval still lets a beacon pass again, a week on.
  auto between = KSEventFilter::filterByMinTimeIntervalBetweenBeaconMatches(inf);
  EXPECT_EQ(ids(pass(*between, 0, Beacons{a})), only("A"));
  // A day on is still within the bounded interval, so A is held back.
  EXPECT_EQ(ids(pass(*between, 86400, Beacons{a})), kEmpty);
  // Just past kMaximumTimeInterval A passes again, so the infinite interval acts as that maximum.
  EXPECT_EQ(ids(pass(*between, KSEventFilter::kMaximumTimeInterval + 1, Beacons{a})), only("A"));
}

TEST(KSEventFilter, PassingBeaconsLeaveThePerBeaconTablesAsTheyWouldBeFresh) {
  // Thousands of beacons each heard once, then one of the first ones again: it is treated as
  // new (its old entry was stale, whether swept or not), and the recent ones keep their state.
  auto entered = KSEventFilter::filterByEnteredBeaconResetAfterTimeIntervalUnmatched(10);
  auto smoothed = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5);
  // Beacon Pi is heard once, at t = i, so each is new to the entry filter and leaves an entry in
  // both filters' per-beacon memory.
  for (int i = 0; i < 5000; ++i) {
    auto b = beacon(fmt::format("P{}", i));
    EXPECT_EQ(ids(pass(*entered, i, Beacons{b})).size(), 1u);
    pass(*smoothed, i, Beacons{b});
  }
  // P0 was last heard 5000 s ago, far beyond the 10 s reset, so it enters again.
  EXPECT_EQ(ids(pass(*entered, 5000, Beacons{beacon("P0")})), only("P0"));
  EXPECT_EQ(ids(pass(*entered, 5001, Beacons{beacon("P4999")})), kEmpty);  // heard 2 s ago
  // Its only earlier sample is 5000 s old, past the 5 s window, so the history holds one sample
  // and the list is empty.
  EXPECT_TRUE(pass(*smoothed, 5000, Beacons{beacon("P0")})->empty());      // history restarted
  // P4999 was heard 2 s earlier, within the window: two samples, so it is smoothed and passes.
  EXPECT_EQ(ids(pass(*smoothed, 5001, Beacons{beacon("P4999")})), only("P4999"));
}

TEST(KSEventFilter, SmoothedAccuracySortsNearestFirstAndSkipsBeaconsWithoutID) {
  auto f = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5);
  auto far = beacon("far", 9.0), near = beacon("near", 1.0), anonymous = std::make_shared<KSBeacon>();
  anonymous->setAccuracy(0.1);
  // The first pass only primes each history; the anonymous beacon has no id to keep one under.
  pass(*f, 0, Beacons{far, anonymous, near});
  // near (1.0) comes before far (9.0), reversing the list's order, and the beacon without an id is
  // left out.
  EXPECT_EQ(ids(pass(*f, 1, Beacons{far, anonymous, near})), (std::vector<std::string>{"near", "far"}));
}

TEST(KSEventFilter, SmoothedRSSI) {
  struct Case {
    std::vector<std::optional<std::int64_t>> samples;
    std::optional<std::int64_t> power;
    std::int64_t rssi;
    const char* accuracy;  // as printed with 8 significant digits
  };
  // The expected accuracies fit 10^((power - rssi) / 20) taken on the rounded mean. -59 and -69
  // give 10^0.5 = 3.1622777; -59 and -70 give 10^0.55 = 3.5481339. A missing power counts as 0,
  // giving 10^3.45 = 2818.3829.
  const std::vector<Case> cases{
      {{-69, -69}, -59, -69, "3.1622777"},
      {{-70, -69}, -59, -70, "3.5481339"},   // -69.5 rounds away from zero
      {{-69, 0, 5, -69}, -59, -69, "3.1622777"},  // samples >= 0 stay out
      {{-69, -69}, std::nullopt, -69, "2818.3829"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto f = KSEventFilter::filterApplySmoothedRSSIOverTimeInterval(5);
    auto a = beacon("A");
    if (c.power) a->setMeasuredPowerAt1Meter(platform::Value(*c.power));
    std::optional<Beacons> out;
    for (std::size_t s = 0; s < c.samples.size(); ++s) {
      a->setRssi(platform::Value(*c.samples[s]));
      out = pass(*f, static_cast<double>(s), Beacons{a});
    }
    ASSERT_TRUE(out && out->size() == 1) << "case " << i;
    // The copy carries the mean signal rounded to an integer.
    EXPECT_EQ(out->front()->rssi().toInt64(), c.rssi) << "case " << i;
    EXPECT_EQ(fmt::format("{:.8g}", out->front()->accuracy()), c.accuracy) << "case " << i;
    EXPECT_EQ(a->rssi().toInt64(), *c.samples.back()) << "the source keeps its own signal";
  }
}

TEST(KSEventFilter, SmoothedRSSISkipsBeaconsWithoutSignalAndSortsNearestFirst) {
  auto f = KSEventFilter::filterApplySmoothedRSSIOverTimeInterval(5);
  auto weak = beacon("weak"), strong = beacon("strong"), silent = beacon("silent");
  weak->setMeasuredPowerAt1Meter(platform::Value(-59));
  strong->setMeasuredPowerAt1Meter(platform::Value(-59));
  weak->setRssi(platform::Value(-90));
  strong->setRssi(platform::Value(-60));
  // Only the second pass is checked: on the first, each beacon has one sample and nothing passes.
  for (int t = 0; t < 2; ++t) {
    auto out = pass(*f, t, Beacons{weak, silent, strong});
    if (t == 1) {
      // strong works out to 10^((-59 + 60) / 20), about 1.12; weak to 10^(31 / 20), about 35.5.
      // silent has no signal and is left out.
      EXPECT_EQ(ids(out), (std::vector<std::string>{"strong", "weak"}));
    }
  }
}

// A beacon in a category with a custom value pair, the pair also the beacon's own.
struct Watched {
  std::shared_ptr<KSBeacon> beacon = velmora::kestrine::beacon("A", 2.0);
  std::shared_ptr<KSCustomValue> pair = std::make_shared<KSCustomValue>();
  std::shared_ptr<KSCategory> category = std::make_shared<KSCategory>();
  Watched() {
    beacon->setRssi(platform::Value(-60));
    beacon->setMeasuredPowerAt1Meter(platform::Value(-59));
    pair->setKey("zone");
    pair->setValue("north");
    category->setName("Food");
    category->setCustomValues(KSCategory::CustomValues{pair});
    beacon->setCategories(std::vector{category});
    // The same pair object sits in the category and on the beacon, so one write to it shows in
    // both places.
    beacon->setCustomValues(std::vector{pair});
  }
};

// name|site|first category|its pair's value|the beacon's own value for "zone"
std::string describe(const KSBeacon& b) {
  // Absent names, sites and values print as empty fields, so "||Food|north|north" is an unnamed
  // beacon without a site.
  std::string out = b.name().value_or("") + "|" + b.siteID().value_or("") + "|";
  auto categories = b.categories();
  if (categories && !categories->empty()) {
    const auto& c = categories->front();
    out += c->name().value_or("") + "|";
    auto values = c->customValueForKey();
    out += values && values->count("zone") ? values->at("zone") : "";
  } else {
    out += "|";
  }
  auto own = b.customValueForKey();
  return out + "|" + (own && own->count("zone") ? own->at("zone") : "");
}

using FilterMaker = std::function<std::shared_ptr<KSEventFilter>()>;
// Both smoothing filters face the same cases, each with a 5 s window.
const std::vector<std::pair<const char*, FilterMaker>> kSmoothingFilters{
    {"accuracy", [] { return KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5); }},
    {"rssi", [] { return KSEventFilter::filterApplySmoothedRSSIOverTimeInterval(5); }},
};

// Whatever changes between two passes, on the beacon, on its categories and pairs, or on the
// copy the last pass handed out (written by whoever held it and then let go), the next pass
// hands out a copy of the beacon as it is now, with the smoothed values.
TEST(KSEventFilter, SmoothedCopiesFollowEveryChangeBetweenPasses) {
  struct Case {
    const char* change;
    std::function<void(Watched&, KSBeacon& handedOut)> apply;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"nothing", [](Watched&, KSBeacon&) {}, "||Food|north|north"},
      {"the beacon renamed", [](Watched& w, KSBeacon&) { w.beacon->setName("Gate 1"); }, "Gate 1||Food|north|north"},
      {"the beacon's site", [](Watched& w, KSBeacon&) { w.beacon->setSiteID("s2"); }, "|s2|Food|north|north"},
      {"a category renamed", [](Watched& w, KSBeacon&) { w.category->setName("Drink"); }, "||Drink|north|north"},
      {"a category's pairs replaced",
       [](Watched& w, KSBeacon&) {
         auto south = std::make_shared<KSCustomValue>();
         south->setKey("zone");
         south->setValue("south");
         w.category->setCustomValues(KSCategory::CustomValues{south});
       },
       "||Food|south|north"},
      // A copy maps its own pairs afresh, so it shows the pair's new value on the beacon too.
      {"a shared pair's value", [](Watched& w, KSBeacon&) { w.pair->setValue("south"); }, "||Food|south|south"},
      {"the category list replaced",
       [](Watched& w, KSBeacon&) {
         auto gate = std::make_shared<KSCategory>();
         gate->setName("Gate");
         w.beacon->setCategories(std::vector{gate});
       },
       "||Gate||north"},
      {"the beacon's own pairs replaced",
       [](Watched& w, KSBeacon&) { w.beacon->setCustomValues(KSBeacon::Records<KSCustomValue>{}); }, "||Food|north|"},
      {"the copy renamed by its holder", [](Watched&, KSBeacon& out) { out.setName("mine"); }, "||Food|north|north"},
      {"the copy's site set by its holder", [](Watched&, KSBeacon& out) { out.setSiteID("mine"); }, "||Food|north|north"},
      {"the copy's category renamed by its holder",
       [](Watched&, KSBeacon& out) { out.categories()->front()->setName("mine"); }, "||Food|north|north"},
      {"the copy's pair changed by its holder",
       [](Watched&, KSBeacon& out) { out.categories()->front()->customValues()->front()->setValue("mine"); },
       "||Food|north|north"},
  };
  for (const auto& [filterName, make] : kSmoothingFilters) {
    for (const auto& c : cases) {
      auto f = make();
      Watched w;
      // One sample gives an empty result.
      pass(*f, 0, Beacons{w.beacon});
      pass(*f, 1, Beacons{w.beacon});  // the copies start being kept
      auto handedOut = pass(*f, 2, Beacons{w.beacon});
      ASSERT_EQ(handedOut->size(), 1u);
      // The change comes after the third pass, made either to the source records or to the copy
      // just handed out.
      c.apply(w, *handedOut->front());
      // The copy is released, so no one holds it when the next pass runs; its holder's writes must
      // still not reach the next output.
      handedOut.reset();
      auto out = pass(*f, 3, Beacons{w.beacon});
      ASSERT_EQ(out->size(), 1u) << filterName << ": " << c.change;
      // The output is still a copy, never the source.
      EXPECT_NE(out->front(), w.beacon);
      EXPECT_EQ(describe(*out->front()), c.expected) << filterName << ": " << c.change;
      // Accuracy smoothing averages 2.0 three times. Signal smoothing turns the mean RSSI of -60
      // into 10^((-59 + 60) / 20), about 1.12202.
      EXPECT_EQ(fmt::format("{:.6g}", out->front()->accuracy()), filterName == std::string("rssi") ? "1.12202" : "2")
          << filterName << ": " << c.change;
      EXPECT_EQ(out->front()->rssi().toInt64(), -60) << filterName << ": " << c.change;
    }
  }
}

// The filters that test a beacon's own record, its categories and pairs keep a beacon's
// answer while the beacon stays as it was; whatever changes in between, on the beacon, on
// its categories and pairs, or another beacon in its place, the next pass asks again.
TEST(KSEventFilter, RecordTestsFollowEveryChangeBetweenPasses) {
  struct Case {
    const char* change;
    std::function<void(Watched&, Beacons&)> apply;
    // categories named, custom value keys, proximity, distance range, category pair values, site ids
    const char* expected;
  };
  // Gives A the proximity and site the filters below ask for. A replacement beacon gets proximity
  // 2, which the proximity filter rejects.
  const auto watched = [](Watched& w, std::uint64_t proximity) {
    w.beacon->setProximity(proximity);
    w.beacon->setSiteID("s1");
  };
  const std::vector<Case> cases{
      {"nothing", [](Watched&, Beacons&) {}, "A|A|A|A|A|A"},
      {"its proximity", [](Watched& w, Beacons&) { w.beacon->setProximity(2); }, "A|A||A|A|A"},
      {"its distance", [](Watched& w, Beacons&) { w.beacon->setAccuracy(5.0); }, "A|A|A||A|A"},
      {"its site", [](Watched& w, Beacons&) { w.beacon->setSiteID("s2"); }, "A|A|A|A|A|"},
      {"its category renamed", [](Watched& w, Beacons&) { w.category->setName("Drink"); }, "|A|A|A|A|A"},
      {"its category's pairs dropped",
       [](Watched& w, Beacons&) { w.category->setCustomValues(KSCategory::CustomValues{}); }, "A|A|A|A||A"},
      {"its category list emptied",
       [](Watched& w, Beacons&) { w.beacon->setCategories(std::vector<std::shared_ptr<KSCategory>>{}); },
       "|A|A|A||A"},
      {"its own pairs dropped",
       [](Watched& w, Beacons&) { w.beacon->setCustomValues(KSBeacon::Records<KSCustomValue>{}); }, "A||A|A|A|A"},
      // Made the same way, it has had as many writes as the one it replaces.
      {"another beacon in its place",
       [&](Watched&, Beacons& l) {
         Watched other;
         watched(other, 2);
         l[0] = other.beacon;
       },
       "A|A||A|A|A"},
      {"the two swapped", [](Watched&, Beacons& l) { std::swap(l[0], l[1]); }, "A|A|A|A|A|A"},
  };
  for (const auto& c : cases) {
    // Each case gets fresh filters, so no answer carries over from another case.
    const std::vector<std::shared_ptr<KSEventFilter>> filters{
        KSEventFilter::filterByCategoriesNamed({"Food"}),
        KSEventFilter::filterByCustomValuesWithKeys({"zone"}),
        KSEventFilter::filterByProximity(1),
        KSEventFilter::filterByAccuracyRange(0, 2.5),
        KSEventFilter::filterByCategorieswithCustomValuesWithKey("zone", {"north"}),
        KSEventFilter::filterBySitesWithIDs({"s1"}),
    };
    Watched w;
    watched(w, 1);
    // B fails every filter: its distance 3.0 is out of range, its proximity is 2, its site is s2,
    // and it has no categories or pairs. Each column is therefore A or empty.
    auto b = beacon("B", 3.0);
    b->setProximity(2);
    b->setSiteID("s2");
    Beacons list{w.beacon, b};
    // Runs all six filters on the list and joins their ids, one column per filter.
    auto all = [&](double t) {
      std::vector<std::string> out;
      for (const auto& f : filters) out.push_back(fmt::format("{}", fmt::join(ids(pass(*f, t, list)), ",")));
      return fmt::format("{}", fmt::join(out, "|"));
    };
    EXPECT_EQ(all(0), "A|A|A|A|A|A");
    // The second pass asks again with nothing changed, so the filters may keep their answers for
    // A; the pass after the change must not.
    EXPECT_EQ(all(1), "A|A|A|A|A|A");
    c.apply(w, list);
    EXPECT_EQ(all(2), c.expected) << c.change;
  }
}

// Smoothing may put the copies in another order than the list's, nearest first with equal
// distances in the list's order; a pass whose distances no longer fit the last pass's order
// gets its own.
TEST(KSEventFilter, SmoothedCopiesFollowTheirDistancesFromPassToPass) {
  // A 5 s window keeps six samples, so by t = 5 every pass is in each mean.
  auto f = KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5);
  auto p = beacon("P", 3.0), q = beacon("Q", 2.0), r = beacon("R", 1.0);
  const Beacons list{p, q, r};
  // Primes the histories; nothing passes on one sample.
  pass(*f, 0, list);
  EXPECT_EQ(ids(pass(*f, 1, list)), (std::vector<std::string>{"R", "Q", "P"}));
  EXPECT_EQ(ids(pass(*f, 2, list)), (std::vector<std::string>{"R", "Q", "P"}));
  // P and Q now at the same mean distance, 2.5: in the list's order.
  p->setAccuracy(1.0);
  q->setAccuracy(4.0);
  EXPECT_EQ(ids(pass(*f, 3, list)), (std::vector<std::string>{"R", "P", "Q"}));
  // P at 2.2, Q at 2.8, listed the other way round.
  EXPECT_EQ(ids(pass(*f, 4, Beacons{q, p, r})), (std::vector<std::string>{"R", "P", "Q"}));
  // R moves away: (5 + 20) / 6 = 4.17, behind P at 2 and Q at 3.
  r->setAccuracy(20.0);
  EXPECT_EQ(ids(pass(*f, 5, Beacons{q, p, r})), (std::vector<std::string>{"P", "Q", "R"}));
}

// A copy someone still holds, or whose category or pair someone still holds, is never handed
// out again: a later pass's writes would change what the holder has.
TEST(KSEventFilter, SmoothedCopiesStillHeldAreNeverHandedOutAgain) {
  for (const auto& [filterName, make] : kSmoothingFilters) {
    auto f = make();
    Watched w;
    pass(*f, 0, Beacons{w.beacon});
    pass(*f, 1, Beacons{w.beacon});
    // held keeps the copy from t = 2 alive across the next pass.
    auto held = pass(*f, 2, Beacons{w.beacon})->front();
    auto next = pass(*f, 3, Beacons{w.beacon})->front();
    EXPECT_NE(next, held) << filterName;

    // Takes a category of the newer copy and a pair of the older one, then drops both copies so
    // only these records stay held.
    auto category = next->categories()->front();
    auto pair = held->customValues()->front();
    held.reset();
    next.reset();
    // Neither held record may reappear in the new copy.
    auto later = pass(*f, 4, Beacons{w.beacon})->front();
    EXPECT_NE(later->categories()->front(), category) << filterName;
    EXPECT_NE(later->customValues()->front(), pair) << filterName;
    // Writing to the held category leaves the new copy's category name as it was.
    category->setName("held");
    EXPECT_EQ(describe(*later), "||Food|north|north") << filterName;
  }
}

TEST(KSEventFilter, MinimumHeard) {
  auto f = KSEventFilter::filterByMinTimeIntervalBeaconMatched(10, 5);
  auto a = beacon("A");
  std::vector<int> kept;
  for (int t = 0; t <= 11; ++t) {
    if (!pass(*f, t, Beacons{a})->empty()) kept.push_back(t);
  }
  // Heard from t = 0: not kept at 10 s, first kept at 11 s.
  EXPECT_EQ(kept, std::vector<int>{11});
  kept.clear();
  // The 7 s gap between t = 11 and t = 18 starts the count over, which the test expects given 5 as
  // the second interval.
  for (int t = 18; t <= 30; ++t) {
    if (!pass(*f, t, Beacons{a})->empty()) kept.push_back(t);
  }
  // Counting again from 18, the beacon is kept from 29 on, again 11 s in.
  EXPECT_EQ(kept, (std::vector<int>{29, 30}));
}

TEST(KSEventFilter, BetweenMatchesAndBetweenTriggers) {
  auto f = KSEventFilter::filterByMinTimeIntervalBetweenBeaconMatches(30);
  auto a = beacon("A");
  std::vector<int> kept;
  for (int t = 0; t <= 70; ++t) {
    if (!pass(*f, t, Beacons{a})->empty()) kept.push_back(t);
  }
  // A pass exactly 30 s after the last match is held back. One 31 s after it passes, and the next
  // wait is counted from there: 0, 31, 62.
  EXPECT_EQ(kept, (std::vector<int>{0, 31, 62}));

  auto g = KSEventFilter::filterByMinTimeIntervalBetweenTriggers(30);
  // Last firing at 70, now 100: exactly 30 s, so no answer at all.
  EXPECT_EQ(ids(pass(*g, 100, Beacons{a}, kStart.addingTimeInterval(70))), kNone);
  // 31 s since the last firing, so the beacons pass.
  EXPECT_EQ(ids(pass(*g, 100, Beacons{a}, kStart.addingTimeInterval(69))), only("A"));
  // The trigger never fired, so there is nothing to wait for.
  EXPECT_EQ(ids(pass(*g, 100, Beacons{a})), only("A"));
}

TEST(KSEventFilter, Entered) {
  // Each beacon is reported once on entering and can enter again only after more than 60 s
  // unheard.
  auto f = KSEventFilter::filterByEnteredBeaconResetAfterTimeIntervalUnmatched(60);
  auto a = beacon("A"), b = beacon("B");
  EXPECT_EQ(ids(pass(*f, 0, Beacons{a})), only("A"));
  EXPECT_EQ(ids(pass(*f, 1, Beacons{a})), kEmpty);
  EXPECT_EQ(ids(pass(*f, 62, Beacons{a})), only("A"));  // away 61 s
  EXPECT_EQ(ids(pass(*f, 122, Beacons{a, b})), only("B"));  // away exactly 60 s
}

TEST(KSEventFilter, NeverEnteredGoesBySerialNumber) {
  auto f = KSEventFilter::filterByNeverEnteredBeacon();
  auto a = beacon("A");
  auto sameSerial = beacon("A2");
  sameSerial->setSerialNumber("sn-A");
  auto noSerial = beacon("X");
  noSerial->setSerialNumber(std::nullopt);
  // A has a serial and is new; the beacon without a serial never passes.
  EXPECT_EQ(ids(pass(*f, 0, Beacons{a, noSerial})), only("A"));
  // A2 carries A's serial, so it counts as already entered, even 1000 s later.
  EXPECT_EQ(ids(pass(*f, 1000, Beacons{sameSerial, noSerial})), kEmpty);
}

TEST(KSEventFilter, EnteredAny) {
  auto f = KSEventFilter::filterByEnteredAnyBeaconResetAfterTimeIntervalAllUnmatched(10);
  auto a = beacon("A");
  EXPECT_EQ(ids(pass(*f, 0, Beacons{a})), only("A"));
  // Once reported, the trigger gives no answer while anything is still heard.
  EXPECT_EQ(ids(pass(*f, 5, Beacons{a})), kNone);
  // Last heard at 5, 11 s before: more than 10 s with nothing heard, so the trigger enters again.
  EXPECT_EQ(ids(pass(*f, 16, Beacons{a})), only("A"));
}

TEST(KSEventFilter, Exited) {
  auto f = KSEventFilter::filterByExitedBeaconAfterTimeIntervalUnmatched(10);
  auto a = beacon("A"), unheard = beacon("U", -1.0);
  // While A is heard nothing exits; A is last heard at t = 5.
  for (int t = 0; t <= 5; ++t) EXPECT_EQ(ids(pass(*f, t, Beacons{a, unheard})), kEmpty);
  // 10 s unheard is not yet an exit.
  EXPECT_EQ(ids(pass(*f, 15, Beacons{})), kEmpty);
  // At 11 s A exits, and it is reported once.
  EXPECT_EQ(ids(pass(*f, 16, Beacons{})), only("A"));
  EXPECT_EQ(ids(pass(*f, 17, Beacons{})), kEmpty);
  EXPECT_EQ(ids(pass(*f, 100, std::nullopt)), kEmpty);  // the unknown-distance beacon never entered
}

// The entry and exit filters find a beacon left as it was since the last pass where they
// found it then; whatever changes in between, the beacon in that place is looked up afresh.
TEST(KSEventFilter, EnteredAndExitedFollowEveryChangeBetweenPasses) {
  struct Case {
    const char* change;
    std::function<void(Beacons&)> apply;
    std::vector<std::string> entered;  // at the pass after the change
    // 9.5 s later, nothing heard: the beacons that go out, as they read now (the entry of an
    // id that is heard no more goes out with the last beacon heard under it)
    std::vector<std::string> exited;
  };
  // An entry not heard at t = 2 was last heard at t = 1, 10.5 s before the pass at 11.5 and past
  // the 10 s limit. It goes out with the object last heard under it, read as it is now: the
  // renamed first beacon shows C, the cleared one "?", and the second beacon renamed to A stands
  // for B's entry.
  const std::vector<Case> cases{
      {"nothing", [](Beacons&) {}, kEmpty, kEmpty},
      {"the first beacon's id", [](Beacons& l) { l[0]->setBeaconID("C"); }, only("C"), only("C")},
      {"the first beacon's id cleared", [](Beacons& l) { l[0]->setBeaconID(std::nullopt); }, kEmpty, only("?")},
      {"the first beacon unheard", [](Beacons& l) { l[0]->setAccuracy(-1.0); }, kEmpty, only("A")},
      // A record made the same way has had as many writes as the one it replaces.
      {"another beacon in its place", [](Beacons& l) { l[0] = beacon("D"); }, only("D"), only("A")},
      {"the two swapped", [](Beacons& l) { std::swap(l[0], l[1]); }, kEmpty, kEmpty},
      {"the second beacon's id", [](Beacons& l) { l[1]->setBeaconID("A"); }, kEmpty, only("A")},
  };
  for (const auto& c : cases) {
    auto entered = KSEventFilter::filterByEnteredBeaconResetAfterTimeIntervalUnmatched(60);
    auto exited = KSEventFilter::filterByExitedBeaconAfterTimeIntervalUnmatched(10);
    // Two passes hear both beacons before any change.
    Beacons list{beacon("A"), beacon("B")};
    for (int t = 0; t <= 1; ++t) {
      pass(*entered, t, list);
      pass(*exited, t, list);
    }
    c.apply(list);
    EXPECT_EQ(ids(pass(*entered, 2, list)), c.entered) << c.change;
    // At t = 2 no beacon has been unheard long enough to exit.
    EXPECT_EQ(ids(pass(*exited, 2, list)), kEmpty) << c.change;
    // Entries heard at t = 2 are only 9.5 s old here and stay.
    EXPECT_EQ(ids(pass(*exited, 11.5, Beacons{})), c.exited) << c.change;
  }
}

TEST(KSEventFilter, ExitedAll) {
  auto f = KSEventFilter::filterByExitedAllBeaconsAfterTimeInterval(10);
  auto a = beacon("A"), b = beacon("B");
  for (int t = 0; t <= 5; ++t) pass(*f, t, Beacons{a, b});
  for (int t = 6; t <= 8; ++t) pass(*f, t, Beacons{b});
  // B, last heard at 8, has been gone 8 s; A's 11 s alone does not count.
  EXPECT_EQ(ids(pass(*f, 16, Beacons{})), kEmpty);
  // Exactly 10 s since B was last heard: not yet.
  EXPECT_EQ(ids(pass(*f, 18, Beacons{})), kEmpty);
  // After 11 s the exit is reported, with B, the beacon heard last.
  EXPECT_EQ(ids(pass(*f, 19, Beacons{})), only("B"));
  // The exit is reported only once.
  EXPECT_EQ(ids(pass(*f, 40, Beacons{})), kEmpty);
}

TEST(KSEventFilter, CustomValuesAndCategories) {
  auto a = beacon("A"), b = beacon("B"), plain = beacon("P");
  auto cv = [](std::string k, std::string v) {
    auto c = std::make_shared<KSCustomValue>();
    c->setKey(std::move(k));
    c->setValue(std::move(v));
    return c;
  };
  a->setCustomValues(std::vector{cv("k1", "x"), cv("k2", "y")});
  b->setCustomValues(std::vector{cv("k2", "z")});
  auto food = std::make_shared<KSCategory>();
  food->setName("Food");
  food->setCategoryID("c-food");
  food->setCustomValues(std::vector{cv("zone", "north")});
  auto gate = std::make_shared<KSCategory>();
  gate->setName("Gate");
  gate->setCategoryID("c-gate");
  a->setCategories(std::vector{food, gate});
  b->setCategories(std::vector{gate});
  const Beacons all{plain, a, b};

  // A is listed once per matching key and B once: this filter does not merge duplicates, unlike
  // the category filters below.
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByCustomValuesWithKeys({"k1", "k2"}), 0, all)),
            (std::vector<std::string>{"A", "A", "B"}));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterBeaconsWithCustomValuesWithKey("k2", {"y", "z"}), 0, all)), only("A"));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterBeaconsWithCustomValuesWithKey("k2", {"q"}), 0, all)), kEmpty);
  // Category filters give each beacon once, even with two matching categories.
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByCategoriesNamed({"Food", "Gate"}), 0, all)),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByCategoriesWithIDs({"c-food"}), 0, all)), only("A"));
  // Only Food has a pair, keyed zone, and only A is in Food.
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByCategoriesWithCustomValueKeys({"zone", "other"}), 0, all)), only("A"));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByCategorieswithCustomValuesWithKey("zone", {"north"}), 0, all)),
            only("A"));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByCategorieswithCustomValuesWithKey("zone", {"south"}), 0, all)), kEmpty);
  EXPECT_TRUE(KSEventFilter::beaconHasCategoryMatchingPredicate(
      *a, [](const KSCategory& c) { return c.name() == std::optional<std::string>("Gate"); }));
  EXPECT_FALSE(KSEventFilter::beaconHasCategoryMatchingPredicate(*plain, [](const KSCategory&) { return true; }));
}

TEST(KSEventFilter, IdentityProximityRangeAndSites) {
  auto a = beacon("A", 0.0), b = beacon("B", 2.5), c = beacon("C", 2.6), n = beacon("N", std::nan(""));
  a->setProximity(1);
  b->setProximity(2);
  c->setProximity(2);
  a->setSiteID("s1");
  a->setSiteName("North");
  b->setSiteID("s2");
  const Beacons all{a, b, c, n};
  // The output keeps the list's order, not the order of the ids asked for.
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByIDs({"C", "A"}), 0, all)), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByProximity(2), 0, all)), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByProximities({1, 3}), 0, all)), only("A"));
  // Both ends of the range are included; C at 2.6 and the NaN distance are out.
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByAccuracyRange(0, 2.5), 0, all)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ids(pass(*KSEventFilter::filterBySitesWithIDs({"s2"}), 0, all)), only("B"));
  // Matching goes by the site name stored on the beacon.
  EXPECT_EQ(ids(pass(*KSEventFilter::filterBySitesNamed({"North"}), 0, all)), only("A"));
  // NaN compares false, so N fails the predicate.
  EXPECT_EQ(ids(pass(*KSEventFilter::filterByPredicate([](const KSBeacon& x) { return x.accuracy() > 2.55; }), 0, all)),
            only("C"));

  auto site2 = std::make_shared<KSSite>();
  site2->setSiteID("s2");
  site2->setName("South");
  KSEventFilterContext context;
  context.setBeaconsToFilter(all);
  // The site predicate looks up each beacon's site in this map. A's site s1 is not in it, so only
  // B can match.
  context.setSiteForSiteID({{"s2", site2}});
  auto bySite = KSEventFilter::filterBySitesWithPredicate(
      [](const KSSite& s) { return s.name() == std::optional<std::string>("South"); });
  EXPECT_EQ(ids(bySite->filterBeaconsForEvent(context)), only("B"));
}

TEST(KSEventFilter, BlockDataOncePerNewCompletion) {
  auto f = KSEventFilter::filterByReassembledBlockDataWithDataType(7);
  auto a = beacon("A"), quiet = beacon("Q");
  auto record = [](double at) {
    platform::Value r;
    r.set(KSBlockDataTypeKey, platform::Value(std::uint64_t{7}));
    r.set(KSBlockDataReassembledAtKey, platform::Value(Date::fromUnixSeconds(at)));
    return std::make_shared<const platform::Value>(std::move(r));
  };
  // A record of data type 7, reassembled at second 1.
  a->setReassembledBlockData({record(1)});
  // Q has no reassembled data and never passes.
  EXPECT_EQ(ids(pass(*f, 0, Beacons{a, quiet})), only("A"));
  // The same completion is not reported twice.
  EXPECT_EQ(ids(pass(*f, 1, Beacons{a, quiet})), kEmpty);
  a->setReassembledBlockData({record(1), record(2)});
  // A record with a new reassembly time makes A pass once more.
  EXPECT_EQ(ids(pass(*f, 2, Beacons{a})), only("A"));
  EXPECT_EQ(ids(pass(*f, 3, Beacons{a})), kEmpty);
}

// A beacon without the key a stateful filter keeps its memory by is left out, and the other
// beacons' output is what it would have been without it.
TEST(KSEventFilter, BeaconsWithoutIdentityLeaveOthersUnchanged) {
  auto anonymous = std::make_shared<KSBeacon>();
  anonymous->setAccuracy(0.5);
  anonymous->setRssi(platform::Value(-60));
  using Factory = std::function<std::shared_ptr<KSEventFilter>()>;
  // One of each stateful filter, with short intervals so that the unheard passes at t = 3 to 5
  // reach the exit filters' limits.
  const std::vector<std::pair<const char*, Factory>> factories{
      {"minHeard", [] { return KSEventFilter::filterByMinTimeIntervalBeaconMatched(1, 5); }},
      {"betweenMatches", [] { return KSEventFilter::filterByMinTimeIntervalBetweenBeaconMatches(1); }},
      {"smoothedAccuracy", [] { return KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(5); }},
      {"smoothedRSSI", [] { return KSEventFilter::filterApplySmoothedRSSIOverTimeInterval(5); }},
      {"entered", [] { return KSEventFilter::filterByEnteredBeaconResetAfterTimeIntervalUnmatched(1); }},
      {"neverEntered", [] { return KSEventFilter::filterByNeverEnteredBeacon(); }},
      {"exited", [] { return KSEventFilter::filterByExitedBeaconAfterTimeIntervalUnmatched(1); }},
      {"exitedAll", [] { return KSEventFilter::filterByExitedAllBeaconsAfterTimeInterval(1); }},
  };
  for (const auto& [name, factory] : factories) {
    // Twin filters: one sees the anonymous beacon, the other never does.
    auto with = factory(), without = factory();
    auto a = beacon("A", 1.0), b = beacon("B", 2.0);
    a->setRssi(platform::Value(-65));
    b->setRssi(platform::Value(-70));
    for (int t = 0; t < 6; ++t) {
      const Beacons heard = t < 3 ? Beacons{a, b} : Beacons{};
      Beacons heardWithAnonymous = heard;
      // The anonymous beacon goes between A and B, or stands alone once nothing else is heard. On
      // passes 3 to 5, the list given to with is therefore not empty, while without gets an empty
      // one.
      heardWithAnonymous.insert(heardWithAnonymous.begin() + (heard.empty() ? 0 : 1), anonymous);
      auto expected = pass(*without, t, heard);
      auto got = pass(*with, t, heardWithAnonymous);
      // The outputs must match id for id.
      EXPECT_EQ(ids(got), ids(expected)) << name << " at " << t;
    }
  }
}

}  // namespace
}  // namespace velmora::kestrine
