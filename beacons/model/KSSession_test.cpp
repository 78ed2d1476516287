/*
 * Checks KSSession's time arithmetic against fixed dates: the daily background budget clipped at
 * the calendar's midnight, including a day shortened by a clock change, and the estimated stop
 * used when a session ends. It also checks the clamps that keep a range from ending before it
 * begins or taking time back, how background scans extend one range until a foreground scan, and
 * the round trip through the seven stored keys.
 */
#include "beacons/model/KSSession.h"

#include <gtest/gtest.h>

#include "beacons/foundation/KSMTDates.h"
#include "testing/ScopedTimeZone.h"

namespace velmora::kestrine {
namespace {

using platform::Date;

// Either bound may be missing, so tests can store open or inverted ranges directly, as read from
// storage.
std::shared_ptr<KSDateRange> range(std::optional<Date> from, std::optional<Date> through) {
  auto r = std::make_shared<KSDateRange>();
  r->setFromDate(from);
  r->setThroughDate(through);
  return r;
}

TEST(KSSession, DailySumCountsOnlyClosedTimeSinceMidnight) {
  // UTC fixes the test day's midnight at a known instant.
  velmora::testing::ScopedTimeZone utc("UTC");
  const Date now = mt::dateFromYear(2026, 3, 10, 12, 0);
  struct Case {
    const char* name;
    std::optional<Date> from, through;
    double want;
  };
  // Traces with now 12:00: the open range has through = from, so 0. 23:50 to 00:10 is clipped to
  // 00:00 to 00:10, giving 600 s. The range yesterday clips to from midnight through 23:00 the day
  // before, which is negative and so books 0.
  const Case cases[] = {
      {"open range counts nothing", mt::dateFromYear(2026, 3, 10, 11, 0), std::nullopt, 0},
      {"across midnight counts its part today", mt::dateFromYear(2026, 3, 9, 23, 50), mt::dateFromYear(2026, 3, 10, 0, 10),
       600},
      {"today counts whole", mt::dateFromYear(2026, 3, 10, 1, 0), mt::dateFromYear(2026, 3, 10, 1, 2), 120},
      {"yesterday counts nothing", mt::dateFromYear(2026, 3, 9, 22, 0), mt::dateFromYear(2026, 3, 9, 23, 0), 0},
  };
  for (const auto& c : cases) {
    // A fresh session per case keeps the cases' ranges from adding up.
    KSSession s;
    s.setBackgroundScanDateRanges({range(c.from, c.through)});
    EXPECT_DOUBLE_EQ(s.backgroundScanTimeIntervalToday(now), c.want) << c.name;
  }
}

TEST(KSSession, DailySumOnAShortDayUsesTheCalendarsMidnight) {
  velmora::testing::ScopedTimeZone berlin("Europe/Berlin");
  mt::reset();
  // 2026-03-29 has 23 hours in Berlin: 02:00 becomes 03:00.
  const Date from = mt::dateFromYear(2026, 3, 29, 0, 30);
  const Date through = mt::dateFromYear(2026, 3, 29, 3, 30);
  KSSession s;
  s.setBackgroundScanDateRanges({range(from, through)});
  // From 00:30 to 03:30 is three hours on the clock face, but the skipped hour leaves 7200 s in
  // real time.
  EXPECT_DOUBLE_EQ(s.backgroundScanTimeIntervalToday(through), 7200);
  mt::reset();
}

TEST(KSSession, EndUsesTheEstimatedStopOfTheLastScan) {
  const Date t0 = Date::fromUnixSeconds(1'800'000'000);
  // Started 90: t0+93 lies before now t0+100, so both the session and its range end there. Started
  // 99: t0+102 lies after now, so both end at now, t0+100.
  for (auto [started, want] : {std::pair{90.0, 93.0}, std::pair{99.0, 100.0}}) {
    auto s = KSSession::sessionBeganAt(t0, std::nullopt);
    s->scanManagerStartedScanAt(t0.addingTimeInterval(started), true);
    s->end(t0.addingTimeInterval(100));
    EXPECT_EQ(*s->throughDate(), t0.addingTimeInterval(want)) << started;
    ASSERT_EQ(s->backgroundScanDateRanges().size(), 1u);
    EXPECT_EQ(*s->backgroundScanDateRanges()[0]->throughDate(), t0.addingTimeInterval(want));
    // end drops the current range, so a later background start would open a new one.
    EXPECT_FALSE(s->currentBackgroundScanDateRange());
  }
  // No scan at all: the session ends where it began.
  auto idle = KSSession::sessionBeganAt(t0, std::nullopt);
  // With no scan started, the estimate falls back to the session's start.
  idle->end(t0.addingTimeInterval(50));
  EXPECT_EQ(*idle->throughDate(), t0);
}

// Read against a wall clock that went back, nothing ends before it began and no range takes
// booked time back: a session ended "before" its start ends at its start, and a range stored
// ending before it began (by an older version) books nothing.
TEST(KSSession, NoRangeEndsBeforeItBegins) {
  const Date t0 = Date::fromUnixSeconds(1'800'000'000);
  auto s = KSSession::sessionBeganAt(t0, std::nullopt);
  s->scanManagerStartedScanAt(t0.addingTimeInterval(1), true);
  // Now lies before the session's t0 start, so the session ends at t0. The range started at t0+1
  // likewise ends at its own start and has zero length.
  s->end(t0.addingTimeInterval(-3600));
  EXPECT_EQ(*s->throughDate(), t0);
  EXPECT_EQ(*s->backgroundScanDateRanges()[0]->throughDate(), t0.addingTimeInterval(1));
  // The zero-length range books nothing.
  EXPECT_DOUBLE_EQ(s->backgroundScanTimeIntervalSinceDate(t0.addingTimeInterval(-86400), t0), 0.0);

  KSSession stored;
  // The inverted first range clips to t0 through t0-3528, which is negative and books 0; the
  // second adds 100 s, for 100 in total.
  stored.setBackgroundScanDateRanges({range(t0, t0.addingTimeInterval(-3528)), range(t0.addingTimeInterval(-100), t0)});
  EXPECT_DOUBLE_EQ(stored.backgroundScanTimeIntervalSinceDate(t0.addingTimeInterval(-86400), t0), 100.0);
}

TEST(KSSession, BackgroundScansExtendOneRangeUntilAForegroundScan) {
  const Date t0 = Date::fromUnixSeconds(1'800'000'000);
  auto s = KSSession::sessionBeganAt(t0, t0.addingTimeInterval(120));
  EXPECT_EQ(s->identifier()->rfind("ks:", 0), 0u);
  // No scan has started, so the stop is ignored.
  s->scanManagerStoppedScanAt(t0, t0);  // before any scan: ignored
  EXPECT_FALSE(s->lastScanStoppedAt());
  s->scanManagerStartedScanAt(t0, true);
  // The first background start opens a range at t0; estimated stop t0+3 lies before now t0+3.5, so
  // the range ends at t0+3.
  s->scanManagerStoppedScanAt(t0.addingTimeInterval(3), t0.addingTimeInterval(3.5));
  s->scanManagerStartedScanAt(t0.addingTimeInterval(4), true);
  // This start continues the same range; the estimate from the t0+4 start gives t0+7, before now
  // t0+8, so the one range now ends at t0+7.
  s->scanManagerStoppedScanAt(t0.addingTimeInterval(7), t0.addingTimeInterval(8));
  ASSERT_EQ(s->backgroundScanDateRanges().size(), 1u);
  EXPECT_EQ(*s->lastBackgroundScanStoppedAt(), t0.addingTimeInterval(7));
  // The foreground start breaks the chain, so the background start at t0+20 opens a second range.
  s->scanManagerStartedScanAt(t0.addingTimeInterval(10), false);
  s->scanManagerStartedScanAt(t0.addingTimeInterval(20), true);
  EXPECT_EQ(s->backgroundScanDateRanges().size(), 2u);
  EXPECT_EQ(*s->startedScanningAt(), t0);
  EXPECT_TRUE(s->isExpired(t0.addingTimeInterval(120.000001)));
  EXPECT_FALSE(s->isExpired(t0.addingTimeInterval(120)));
}

TEST(KSSession, StoresExactlyItsSevenKeysAndReadsThemBack) {
  const Date t0 = Date::fromUnixSeconds(1'800'000'000);
  auto s = KSSession::sessionBeganAt(t0, t0.addingTimeInterval(120));
  s->scanManagerStartedScanAt(t0.addingTimeInterval(1), true);
  // The estimate from the t0+1 start is t0+4, before now t0+5, so the range ends at t0+4. end at
  // t0+6 keeps that end, and the session ends at t0+4 too.
  s->scanManagerStoppedScanAt(t0.addingTimeInterval(4), t0.addingTimeInterval(5));
  s->end(t0.addingTimeInterval(6));
  const platform::Dict dict = s->toDictionary();
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backgroundScanDateRanges", "dateRange", "expiresAt", "identifier",
                                            "lastScanStartedAt", "lastScanStoppedAt", "startedScanningAt"}));
  auto back = KSSession::initWithDictionary(platform::Value(dict));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identifier(), s->identifier());
  EXPECT_EQ(back->throughDate(), s->throughDate());
  EXPECT_EQ(back->expiresAt(), s->expiresAt());
  ASSERT_EQ(back->backgroundScanDateRanges().size(), 1u);
  EXPECT_EQ(back->backgroundScanDateRanges()[0]->throughDate(), t0.addingTimeInterval(4));
  // The range t0+1 to t0+4 books 3 s.
  EXPECT_DOUBLE_EQ(back->backgroundScanTimeIntervalSinceDate(t0, t0.addingTimeInterval(10)), 3);
}

}  // namespace
}  // namespace velmora::kestrine
