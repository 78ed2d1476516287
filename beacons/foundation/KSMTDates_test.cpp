/*
 * Tests the date helpers against a pinned manual clock, with Berlin as the default zone, English
 * names and Monday as the first weekday. The fixture sets these in SetUp and resets them in
 * TearDown, because they are process-wide settings that every helper reads. Expected instants are
 * built apart from the code under test, from a proleptic Gregorian day count plus a fixed UTC
 * offset, so each check states the offset the wall clock shows. The tests cover period bounds
 * around clock changes, 64-bit saturation, parsing and formatting, and concurrent use. One test
 * walks every midnight clock change from 2000 to 2037 and compares day and week bounds with a
 * ZoneOracle built only from ICU offsets.
 */
#include "beacons/foundation/KSMTDates.h"

#include <gtest/gtest.h>
#include <unicode/basictz.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/tztrans.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/text/TimeZoneImpl.h"
#include "testing/ScopedDefaultLocale.h"
#include "testing/ScopedTimeZone.h"

namespace velmora::platform {
// Lets gtest print a Date as its ISO 8601 text in failure messages instead of raw bytes.
static void PrintTo(const Date& d, std::ostream* os) { *os << d.iso8601(); }
}  // namespace velmora::platform

namespace velmora::kestrine::mt {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of the counted year. Worked for
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5 = 306, doe 134685+92-3+306 =
  // 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Rounds the 400-year era toward negative infinity, so years before 0 still give a yoe between 0
  // and 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in a 400-year Gregorian cycle; 719468 moves the origin from
  // 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A wall-clock time at a given offset from UTC, in hours.
Date at(std::int64_t y, unsigned mo, unsigned d, int h, int mi, int s, int offsetHours, int micros = 0) {
  // Subtracts the offset to turn wall time into UTC. For example, at(2021, 4, 15, 10, 30, 0, 2) is
  // 08:30 UTC. All arithmetic is in int64 seconds before the scaling to microseconds.
  const std::int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offsetHours * 3600;
  return Date::fromUnixMicros(seconds * 1'000'000 + micros);
}

// Builds a UTC instant; the milliseconds are passed on as microseconds.
Date gmt(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return at(y, mo, d, h, mi, s, 0, ms * 1000);
}

// Berlin, a pinned clock at Thursday 15 April 2021 10:30 (summer time, +02:00), English
// names and Monday as first weekday.
class KSMTDatesTest : public ::testing::Test {
 protected:
  // A failed zone check stops SetUp, so no test runs against a zone other than Berlin.
  void SetUp() override {
    ASSERT_TRUE(zone_.ok());
    // Thursday 15 April 2021, 10:30 at +02:00, which is 08:30 UTC. Every helper that asks for
    // "now" reads this clock.
    clock_ = std::make_shared<platform::ManualClock>(at(2021, 4, 15, 10, 30, 0, 2));
    setClock(clock_);
    setLocale("en_US");
    // Leaves the module's zone unset, so it follows the process default that zone_ made Berlin.
    setTimeZone(std::nullopt);
    // 2 makes Monday the first weekday and 1 makes it Sunday, as WeekStartsOnTheSetFirstWeekday
    // shows.
    setFirstDayOfWeek(2);
    setWeekNumberingSystem(4);
  }
  // The clock, locale, weekday and zone settings are global, so each is put back here or it would
  // leak into the next test.
  void TearDown() override {
    setClock(nullptr);
    setLocale(std::nullopt);
    setFirstDayOfWeek(0);
    setWeekNumberingSystem(0);
    setTimeZone(std::nullopt);
  }

  // A member, so it is built before SetUp runs and holds Berlin as the default zone for the whole
  // fixture.
  velmora::testing::ScopedTimeZone zone_{"Europe/Berlin"};
  std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(KSMTDatesTest, TodayYesterdayAndTomorrow) {
  EXPECT_EQ(startOfToday(), at(2021, 4, 15, 0, 0, 0, 2));
  EXPECT_EQ(endOfToday(), at(2021, 4, 15, 23, 59, 59, 2));
  // The end of a day is its last whole second, so the next start is exactly one second after it.
  EXPECT_EQ(startOfTomorrow(), endOfToday().addingTimeInterval(1));
  EXPECT_EQ(startOfYesterday(), at(2021, 4, 14, 0, 0, 0, 2));
  EXPECT_EQ(endOfYesterday(), at(2021, 4, 14, 23, 59, 59, 2));
  EXPECT_EQ(endOfTomorrow(), at(2021, 4, 16, 23, 59, 59, 2));
  EXPECT_TRUE(isOnOrBefore(endOfToday(), endOfToday()));
  EXPECT_FALSE(isBefore(endOfToday(), endOfToday()));
  EXPECT_TRUE(isOnOrAfter(endOfToday(), endOfToday()));
  EXPECT_FALSE(isAfter(endOfToday(), endOfToday()));
  // The end is a whole second: half a second later is after the end of the day.
  EXPECT_TRUE(isAfter(at(2021, 4, 15, 23, 59, 59, 2, 500'000), endOfToday()));
}

// Berlin's 28 March 2021 starts at +01:00 and ends at +02:00, so it lasts 23 hours; 31 October
// goes the other way and lasts 25.
TEST_F(KSMTDatesTest, DaysOfTwentyThreeAndTwentyFiveHours) {
  struct Case {
    Date inside;
    Date start;
    Date end;
    double hours;
  };
  const Case cases[] = {
      {at(2021, 3, 28, 12, 0, 0, 2), at(2021, 3, 28, 0, 0, 0, 1), at(2021, 3, 28, 23, 59, 59, 2), 23},
      {at(2021, 10, 31, 12, 0, 0, 1), at(2021, 10, 31, 0, 0, 0, 2), at(2021, 10, 31, 23, 59, 59, 1), 25},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startOfCurrentDay(c.inside), c.start);
    EXPECT_EQ(endOfCurrentDay(c.inside), c.end);
    // The span from start to end is one second short of the day: 23*3600-1 = 82799 seconds on the
    // short day.
    EXPECT_EQ(endOfCurrentDay(c.inside).timeIntervalSince(startOfCurrentDay(c.inside)), c.hours * 3600 - 1);
    EXPECT_EQ(startOfNextDay(c.inside), c.end.addingTimeInterval(1));
    // The hour list runs from the last hour down, so its last entry is the day's start.
    EXPECT_EQ(hoursInCurrentDayAsDatesCollection(c.inside).back(), c.start);
  }
}

TEST_F(KSMTDatesTest, WeekStartsOnTheSetFirstWeekday) {
  // Sunday 18 April 2021. With Monday first it is the seventh day of the week of 12 to 18 April.
  const Date sunday = at(2021, 4, 18, 15, 0, 0, 2);
  EXPECT_EQ(startOfCurrentWeek(sunday), at(2021, 4, 12, 0, 0, 0, 2));
  EXPECT_EQ(endOfCurrentWeek(sunday), at(2021, 4, 18, 23, 59, 59, 2));
  EXPECT_EQ(startOfPreviousWeek(sunday), at(2021, 4, 5, 0, 0, 0, 2));
  EXPECT_EQ(endOfPreviousWeek(sunday), at(2021, 4, 11, 23, 59, 59, 2));
  EXPECT_EQ(weekdayOfWeek(sunday), 7);
  // With Sunday first, the same Sunday opens a new week and is its day 1.
  setFirstDayOfWeek(1);
  EXPECT_EQ(startOfCurrentWeek(sunday), at(2021, 4, 18, 0, 0, 0, 2));
  EXPECT_EQ(endOfCurrentWeek(sunday), at(2021, 4, 24, 23, 59, 59, 2));
  EXPECT_EQ(weekdayOfWeek(sunday), 1);
  // Across the change to summer time the week is a few hours short, and still starts at midnight.
  EXPECT_EQ(startOfCurrentWeek(at(2021, 3, 30, 9, 0, 0, 2)), at(2021, 3, 28, 0, 0, 0, 1));
}

TEST_F(KSMTDatesTest, MonthBoundsNeverLoseTheThirtyFirst) {
  const Date april15 = clock_->now();
  EXPECT_EQ(startOfCurrentMonth(april15), at(2021, 4, 1, 0, 0, 0, 2));
  EXPECT_EQ(endOfCurrentMonth(april15), at(2021, 4, 30, 23, 59, 59, 2));
  // The previous month's start is found from its own 1 March midnight at +01:00, not by stepping
  // 15 April back one month.
  EXPECT_EQ(startOfPreviousMonth(april15), at(2021, 3, 1, 0, 0, 0, 1));
  EXPECT_EQ(endOfPreviousMonth(april15), at(2021, 3, 31, 23, 59, 59, 2));
  EXPECT_EQ(startOfNextMonth(april15), at(2021, 5, 1, 0, 0, 0, 2));
  EXPECT_EQ(endOfNextMonth(april15), at(2021, 5, 31, 23, 59, 59, 2));
  EXPECT_EQ(daysInCurrentMonth(april15), 30);
  EXPECT_EQ(daysInPreviousMonth(april15), 31);
  EXPECT_EQ(daysInNextMonth(april15), 31);
  // 2024 is a leap year, so the month before March has 29 days.
  EXPECT_EQ(daysInPreviousMonth(at(2024, 3, 10, 12, 0, 0, 1)), 29);
  EXPECT_EQ(endOfPreviousYear(april15), at(2020, 12, 31, 23, 59, 59, 1));
  // Calendar steps of the receiver itself do clamp the day of the month.
  EXPECT_EQ(oneMonthPrevious(at(2021, 3, 31, 12, 0, 0, 2)), at(2021, 2, 28, 12, 0, 0, 1));
}

// Second steps add exact elapsed time, while day and calendar steps keep the wall time; both keep
// the 400 ms fraction.
TEST_F(KSMTDatesTest, SecondsStepExactlyAndCalendarStepsKeepTheFraction) {
  const Date noonAndABit = at(2021, 4, 15, 12, 0, 0, 2, 400'000);
  EXPECT_EQ(startOfNextSecond(noonAndABit), at(2021, 4, 15, 12, 0, 1, 2, 400'000));
  EXPECT_EQ(startOfPreviousSecond(noonAndABit), at(2021, 4, 15, 11, 59, 59, 2, 400'000));
  EXPECT_EQ(oneDayNext(noonAndABit), at(2021, 4, 16, 12, 0, 0, 2, 400'000));
  // 30 wall-clock days back lands at 12:00 +01:00, which is only 719 elapsed hours earlier because
  // of the March change.
  EXPECT_EQ(dateDaysBefore(noonAndABit, 30), at(2021, 3, 16, 12, 0, 0, 1, 400'000));  // across the clock change
  // The amounts are years, months, weeks, days, hours, minutes and seconds, applied in that order.
  // 2021-04-15 becomes 2022-04-15, then 2022-05-15, 22 May, 23 May, and finally 13:01:01.
  EXPECT_EQ(dateByAddingYears(noonAndABit, 1, 1, 1, 1, 1, 1, 1), at(2022, 5, 23, 13, 1, 1, 2, 400'000));
  EXPECT_EQ(secondsSinceDate(noonAndABit, at(2021, 4, 15, 11, 0, 0, 2)), 3600);
  // The 400 ms fraction is dropped: 12:00 is 43200 seconds into the day.
  EXPECT_EQ(secondsIntoDay(noonAndABit), 12 * 3600);
}

TEST_F(KSMTDatesTest, WholeUnitsBetweenDates) {
  // a is 09:00 UTC on 31 January and b is 07:00 UTC on 15 April.
  const Date a = at(2021, 1, 31, 10, 0, 0, 1);
  const Date b = at(2021, 4, 15, 9, 0, 0, 2);
  EXPECT_EQ(monthsSinceDate(b, a), 2);  // 31 January + 3 months is after 15 April
  EXPECT_EQ(monthsUntilDate(a, b), 2);
  // a plus 74 wall-clock days is 15 April at 10:00, after b, so only 73 whole days have passed.
  // The result is signed.
  EXPECT_EQ(daysSinceDate(b, a), 73);
  EXPECT_EQ(daysSinceDate(a, b), -73);
  // 73 days hold 10 whole weeks.
  EXPECT_EQ(weeksSinceDate(b, a), 10);
  EXPECT_EQ(yearsSinceDate(b, a), 0);
  EXPECT_EQ(hoursUntilDate(a, b), 74 * 24 - 2);  // 74 days of 24 hours, less the hour of the wall clocks and the hour summer time skips
  // The list starts at a, steps one day at a time and stops before the end date: 31 January, 1
  // February and 2 February.
  const auto days = datesCollectionFromDate(a, dateDaysAfter(a, 3));
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[2], at(2021, 2, 2, 10, 0, 0, 1));
  // When the end is before the start, the list is empty.
  EXPECT_TRUE(datesCollectionFromDate(b, a).empty());
}

TEST_F(KSMTDatesTest, ReadingAndComparingFields) {
  const Date d = clock_->now();
  EXPECT_EQ(year(d), 2021);
  EXPECT_EQ(monthOfYear(d), 4);
  EXPECT_EQ(dayOfMonth(d), 15);
  EXPECT_EQ(hourOfDay(d), 10);
  // 31 + 28 + 31 days before April, plus 15, gives 105.
  EXPECT_EQ(dayOfYear(d), 105);
  EXPECT_EQ(weekOfYear(d), 15);  // ISO-style weeks: Monday first, four days in the first week
  EXPECT_TRUE(isInAM(d));
  EXPECT_FALSE(isStartOfAnHour(d));
  EXPECT_TRUE(isStartOfAnHour(startOfCurrentHour(d)));
  EXPECT_EQ(weekdayStartOfCurrentMonth(d), 4);  // 1 April 2021 was a Thursday
  // The hours run from 23:00 down to midnight, in descending order.
  const auto hours = hoursInCurrentDayAsDatesCollection(d);
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours.front(), at(2021, 4, 15, 23, 0, 0, 2));
  EXPECT_EQ(hours.back(), at(2021, 4, 15, 0, 0, 0, 2));
  const Date early = at(2021, 4, 12, 0, 0, 0, 2);
  // The bounds may come in either order, and a date on a bound counts as between.
  EXPECT_TRUE(isBetweenDate(d, early, endOfToday()));
  EXPECT_TRUE(isBetweenDate(d, endOfToday(), early));
  EXPECT_TRUE(isBetweenDate(early, early, d));
  EXPECT_FALSE(isBetweenDate(early.addingTimeInterval(-1), endOfToday(), early));
  EXPECT_TRUE(isWithinSameWeek(d, early));
  // One second before Monday 12 April is Sunday 11 April, which belongs to the previous
  // Monday-first week.
  EXPECT_FALSE(isWithinSameWeek(d, early.addingTimeInterval(-1)));
  EXPECT_TRUE(isWithinSameDay(d, startOfToday()));
  EXPECT_FALSE(isWithinSameHour(d, startOfToday()));
  // The instant is shifted by the difference in offsets, +09:00 minus +02:00, so the result's
  // Berlin reading shows Tokyo's wall time.
  EXPECT_EQ(inTimeZone(d, *platform::text::TimeZone::named("Asia/Tokyo")), d.addingTimeInterval(7 * 3600));
  const auto c = components(d);
  EXPECT_EQ(c.year, 2021);
  EXPECT_EQ(c.weekday, 5);  // Thursday, counted from Sunday
  // Reading the components and building a date from them gives back the same instant.
  EXPECT_EQ(dateFromComponents(c), d);
  EXPECT_EQ(dateFromComponents(std::nullopt), std::nullopt);
  // Year 2021, week 15, weekday 5 (Thursday, counted from Sunday as in components), at 10:30.
  EXPECT_EQ(dateFromYearWeekWeekday(2021, 15, 5, 10, 30), d);
}

// Amounts beyond 32 bits must be used whole. Results outside the representable range are held at
// distantFuture or distantPast instead of wrapping.
TEST_F(KSMTDatesTest, SixtyFourBitAmountsAreTakenWholeAndSaturate) {
  const Date epoch;
  const Date d = clock_->now();
  struct Case {
    const char* name;
    Date result;
    Date expected;
  };
  const Case cases[] = {
      {"+3e9 s", dateSecondsAfter(epoch, 3'000'000'000), gmt(2065, 1, 24, 5, 20)},
      {"-3e9 s", dateSecondsBefore(epoch, 3'000'000'000), gmt(1874, 12, 7, 18, 40)},
      {"+2.5e9 h", dateHoursAfter(epoch, 2'500'000'000), Date::fromUnixSeconds(2.5e9 * 3600)},
      {"+3e9 min", dateMinutesAfter(epoch, 3'000'000'000), Date::fromUnixSeconds(3e9 * 60)},
      {"+3e9 days", dateDaysAfter(d, 3'000'000'000), Date::distantFuture()},
      {"-3e9 days", dateDaysBefore(d, 3'000'000'000), Date::distantPast()},
      {"+3e9 weeks", dateWeeksAfter(d, 3'000'000'000), Date::distantFuture()},
      {"-3e9 months", dateMonthsAfter(d, -3'000'000'000), Date::distantPast()},
      {"+1e12 years", dateYearsAfter(d, 1'000'000'000'000), Date::distantFuture()},
      {"INT64_MIN seconds before", dateSecondsBefore(d, INT64_MIN), Date::distantFuture()},
      {"INT64_MAX seconds", dateByAddingYears(d, 0, 0, 0, 0, 0, 0, INT64_MAX), Date::distantFuture()},
      {"day from the far end", oneDayNext(Date::distantFuture()), Date::distantFuture()},
      {"year of 400000", dateFromYear(400'000, 1, 1), Date::distantFuture()},
      {"year of -400000", dateFromYear(-400'000, 1, 1), Date::distantPast()},
      {"3e9 days of 1 January", dateFromYear(2021, 1, 3'000'000'000), Date::distantFuture()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  // Whole units between far-apart dates are not cut to 32 bits either.
  EXPECT_EQ(hoursSinceDate(dateHoursAfter(epoch, 2'500'000'000), epoch), 2'500'000'000);
  EXPECT_EQ(secondsUntilDate(epoch, dateSecondsAfter(epoch, 3'000'000'000)), 3'000'000'000);
  // The expected span is INT64_MAX microseconds counted in whole seconds, so the difference
  // between the two ends is capped.
  EXPECT_EQ(secondsSinceDate(Date::distantFuture(), Date::distantPast()), INT64_MAX / 1'000'000);
  EXPECT_EQ(daysSinceDate(dateDaysAfter(d, 100'000'000), d), 100'000'000);
}

// However the process's locale would pick its calendar, periods are Gregorian ones.
TEST_F(KSMTDatesTest, PeriodsAreGregorianWhateverTheDefaultLocale) {
  // Unsets the module locale so it follows the process default that ScopedDefaultLocale changes on
  // each pass. ar_SA, th_TH and fa_IR default to non-Gregorian calendars.
  setLocale(std::nullopt);
  const Date d = clock_->now();
  for (const char* name : {"ar_SA", "th_TH", "fa_IR", "en_US", "de_DE"}) {
    SCOPED_TRACE(name);
    velmora::testing::ScopedDefaultLocale locale(name);
    EXPECT_EQ(year(d), 2021);
    EXPECT_EQ(monthOfYear(d), 4);
    EXPECT_EQ(dayOfMonth(d), 15);
    EXPECT_EQ(startOfCurrentYear(d), at(2021, 1, 1, 0, 0, 0, 1));
    EXPECT_EQ(startOfCurrentMonth(d), at(2021, 4, 1, 0, 0, 0, 2));
    EXPECT_EQ(endOfCurrentMonth(d), at(2021, 4, 30, 23, 59, 59, 2));
    EXPECT_EQ(startOfPreviousMonth(d), at(2021, 3, 1, 0, 0, 0, 1));
    EXPECT_EQ(startOfCurrentWeek(d), at(2021, 4, 12, 0, 0, 0, 2));
    EXPECT_EQ(daysInCurrentMonth(d), 30);
    EXPECT_EQ(dateFromYear(2021, 4, 15, 10, 30), d);
  }
  // Once the last scoped locale ends, the default is restored and the year still reads 2021.
  EXPECT_EQ(year(d), 2021);
}

// Around a change of the clocks, in zones that repeat 02:00-03:00 (Berlin), midnight
// (Havana) or half an hour (Lord Howe), and in those that skip them: the start of a date's
// hour, day and month is never after the date, and the day and month hold it.
TEST_F(KSMTDatesTest, PeriodStartsAroundClockChangesAreNeverAfterTheDate) {
  struct Sweep {
    const char* zone;
    // 43 steps of 600 seconds, numbered 0 to 42, cover 420 minutes.
    Date from;  // every ten minutes for seven hours
  };
  const Sweep sweeps[] = {
      {"Europe/Berlin", gmt(2024, 10, 26, 22)}, {"Europe/Berlin", gmt(2024, 3, 30, 22)},
      {"America/Havana", gmt(2023, 11, 5, 2)},  {"America/Havana", gmt(2023, 3, 12, 2)},
      {"Australia/Lord_Howe", gmt(2024, 4, 6, 12)}, {"Australia/Lord_Howe", gmt(2024, 10, 5, 12)},
  };
  for (const Sweep& sweep : sweeps) {
    velmora::testing::ScopedTimeZone zone(sweep.zone);
    ASSERT_TRUE(zone.ok()) << sweep.zone;
    for (int step = 0; step <= 42; ++step) {
      const Date d = sweep.from.addingTimeInterval(step * 600.0);
      SCOPED_TRACE(std::string(sweep.zone) + " " + d.iso8601());
      for (Unit unit : {Unit::Hour, Unit::Day, Unit::Month}) {
        const Date start = startOfCurrent(d, unit);
        EXPECT_LE(start, d);
        // The start may not be later than the date, even by a fraction of a second.
        EXPECT_GT(d.timeIntervalSince(start), -1);
        // The next hour is not checked here; only day and month starts must lie after the date.
        if (unit != Unit::Hour) {
          EXPECT_GT(startOfNext(d, unit), d);
        }
      }
      const Date hour = startOfCurrentHour(d);
      EXPECT_EQ(hourOfDay(hour), hourOfDay(d));
      // Where half an hour repeats, as at Lord Howe, the hour that began at 01:00 +11:00 runs for
      // 90 minutes of elapsed time.
      EXPECT_LT(d.timeIntervalSince(hour), 5400);  // 90 minutes where half an hour repeats
      EXPECT_EQ(dayOfMonth(startOfCurrentDay(d)), dayOfMonth(d));
      EXPECT_LE(startOfCurrentDay(d), startOfCurrentHour(d));
    }
  }
  {
    // Berlin: 02:30 summer time, the first of the two; its hour began at 02:00 summer time.
    EXPECT_EQ(startOfCurrentHour(gmt(2024, 10, 27, 0, 30)), gmt(2024, 10, 27, 0, 0));
    // 01:30 UTC is 02:30 at +01:00, the second pass, and its hour began at 02:00 +01:00, which is
    // 01:00 UTC.
    EXPECT_EQ(startOfCurrentHour(gmt(2024, 10, 27, 1, 30)), gmt(2024, 10, 27, 1, 0));
    // The hour ends one second before the wall clock shows 02:00 for the second time, at 01:00
    // UTC.
    EXPECT_EQ(endOfCurrentHour(gmt(2024, 10, 27, 0, 30)), gmt(2024, 10, 27, 0, 59, 59));
    EXPECT_EQ(endOfCurrentDay(gmt(2024, 10, 27, 0, 30)).timeIntervalSince(startOfCurrentDay(gmt(2024, 10, 27, 0, 30))),
              25 * 3600 - 1);
  }
  {
    velmora::testing::ScopedTimeZone havana("America/Havana");
    // Midnight of 5 November 2023 came twice (04:00 and 05:00 UTC); the day began at the first.
    for (const Date d : {gmt(2023, 11, 5, 4, 30), gmt(2023, 11, 5, 5, 30), gmt(2023, 11, 5, 12)}) {
      SCOPED_TRACE(d.iso8601());
      EXPECT_EQ(startOfCurrentDay(d), gmt(2023, 11, 5, 4));
      EXPECT_EQ(endOfCurrentDay(d), gmt(2023, 11, 6, 4, 59, 59));
      EXPECT_EQ(endOfCurrentDay(d).timeIntervalSince(startOfCurrentDay(d)), 25 * 3600 - 1);
    }
    // 05:30 UTC is 00:30 at -05:00, the second pass through midnight, and its hour began at the
    // second midnight.
    EXPECT_EQ(startOfCurrentHour(gmt(2023, 11, 5, 5, 30)), gmt(2023, 11, 5, 5));
    // The previous day, 4 November, ends one second before the first midnight at 04:00 UTC.
    EXPECT_EQ(endOfPreviousDay(gmt(2023, 11, 5, 12)), gmt(2023, 11, 5, 3, 59, 59));
    EXPECT_EQ(endOfCurrentDay(gmt(2023, 11, 4, 12)), gmt(2023, 11, 5, 3, 59, 59));
    // Midnight of 12 March 2023 never came: the day began at 01:00 summer time.
    EXPECT_EQ(startOfCurrentDay(gmt(2023, 3, 12, 12)), gmt(2023, 3, 12, 5));
  }
  {
    velmora::testing::ScopedTimeZone lordHowe("Australia/Lord_Howe");
    // 01:30-02:00 came twice on 7 April 2024 (+11:00, then +10:30): the hour of 01:40 in the
    // second pass began at 01:00, 14:00 UTC.
    EXPECT_EQ(startOfCurrentHour(gmt(2024, 4, 6, 15, 10)), gmt(2024, 4, 6, 14));
    EXPECT_EQ(startOfCurrentMinute(gmt(2024, 4, 6, 15, 10, 30)), gmt(2024, 4, 6, 15, 10));
    // Midnight at +11:00 on 7 April is 13:00 UTC on 6 April.
    EXPECT_EQ(startOfCurrentDay(gmt(2024, 4, 6, 20)), at(2024, 4, 7, 0, 0, 0, 11));
  }
}

// The named days of the clock changes at midnight, and the days around them.
TEST_F(KSMTDatesTest, DaysWhoseMidnightIsSkippedEndAtTheNextDaysFirstInstant) {
  struct Case {
    const char* zone;
    Date inside;
    Date start;      // of the day
    Date next;       // start of the next day
    Date previous;   // start of the day before
  };
  const Case cases[] = {
      // Havana, 10 March 2024: 00:00 (-05:00) became 01:00 (-04:00).
      {"America/Havana", gmt(2024, 3, 10, 12), at(2024, 3, 10, 1, 0, 0, -4), at(2024, 3, 11, 0, 0, 0, -4),
       at(2024, 3, 9, 0, 0, 0, -5)},
      {"America/Havana", gmt(2024, 3, 9, 12), at(2024, 3, 9, 0, 0, 0, -5), at(2024, 3, 10, 1, 0, 0, -4),
       at(2024, 3, 8, 0, 0, 0, -5)},
      // The Azores, 31 March 2024: 00:00 (-01:00) became 01:00 (+00:00).
      {"Atlantic/Azores", gmt(2024, 3, 31, 12), at(2024, 3, 31, 1, 0, 0, 0), at(2024, 4, 1, 0, 0, 0, 0),
       at(2024, 3, 30, 0, 0, 0, -1)},
      // Cairo, 26 April 2024: 00:00 (+02:00) became 01:00 (+03:00) (Egypt brought summer
      // time back in 2023, after the calendar library's own zone data was made): a 23-hour
      // day that ends at 2024-04-26T20:59:59Z.
      {"Africa/Cairo", gmt(2024, 4, 26, 12), at(2024, 4, 26, 1, 0, 0, 3), at(2024, 4, 27, 0, 0, 0, 3),
       at(2024, 4, 25, 0, 0, 0, 2)},
  };
  for (const Case& c : cases) {
    velmora::testing::ScopedTimeZone zone(c.zone);
    ASSERT_TRUE(zone.ok()) << c.zone;
    SCOPED_TRACE(std::string(c.zone) + " " + c.inside.iso8601());
    const auto named = platform::text::TimeZone::named(c.zone);
    ASSERT_TRUE(named);
    // When the zone data the SDK reads shows the same offset just before and at the expected
    // start, it has no change at that midnight, so the case is skipped.
    if (named->offsetMillisAt(c.start) == named->offsetMillisAt(c.start.addingTimeInterval(-1))) continue;
    EXPECT_EQ(startOfCurrentDay(c.inside), c.start);
    EXPECT_EQ(startOfNextDay(c.inside), c.next);
    EXPECT_EQ(endOfCurrentDay(c.inside), c.next.addingTimeInterval(-1));
    EXPECT_EQ(startOfPreviousDay(c.inside), c.previous);
    EXPECT_EQ(endOfPreviousDay(c.inside), c.start.addingTimeInterval(-1));
    // The day after next is found from c.next's own next day, so the check does not depend on
    // c.next being a day of 24 hours.
    EXPECT_EQ(endOfNextDay(c.inside), startOfNextDay(c.next).addingTimeInterval(-1));
    // The day after the changed one has no change and lasts 86400 seconds.
    EXPECT_EQ(startOfNextDay(c.next).timeIntervalSince(c.next), 86400);
  }
  {
    velmora::testing::ScopedTimeZone cairo("Africa/Cairo");
    EXPECT_EQ(endOfCurrentDay(gmt(2024, 4, 26, 12)), gmt(2024, 4, 26, 20, 59, 59));
    // Cairo's changed day runs 23 hours, from 21:00 UTC on 25 April to 20:59:59 UTC on 26 April.
    EXPECT_EQ(endOfCurrentDay(gmt(2024, 4, 26, 12)).timeIntervalSince(startOfCurrentDay(gmt(2024, 4, 26, 12))),
              23 * 3600 - 1);
  }
  // The week (Monday first) of Havana's 10 March 2024 ends at the next Monday's midnight.
  velmora::testing::ScopedTimeZone havana("America/Havana");
  // The week opens on Monday 4 March at -05:00 and closes at Sunday 23:59:59 at -04:00, so it
  // holds 167 hours.
  EXPECT_EQ(startOfCurrentWeek(gmt(2024, 3, 10, 12)), at(2024, 3, 4, 0, 0, 0, -5));
  EXPECT_EQ(endOfCurrentWeek(gmt(2024, 3, 10, 12)), at(2024, 3, 10, 23, 59, 59, -4));
  EXPECT_EQ(startOfNextWeek(gmt(2024, 3, 7, 12)), at(2024, 3, 11, 0, 0, 0, -4));
}

// Every change of the clocks from 2000 to 2037 that skips or repeats a midnight, or lands on
// one, in every zone of the time-zone database, found from the database itself. Around each,
// the day and week bounds are checked against the zone's offsets alone: the start of a day is
// the first instant the wall clock shows that date, the next day starts at the first instant
// of the next date the zone has, and an end is one second before the next start.
namespace {

// Milliseconds in a day, the unit ICU uses for instants and offsets.
constexpr std::int64_t kDayMillis = 86'400'000;

// Division that rounds toward negative infinity. floorDiv(-1, kDayMillis) is -1, where plain
// division gives 0, which would put the last millisecond of 1969 on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Offsets are total offsets, raw plus DST, in milliseconds.
struct Transition {
  std::int64_t at;  // UTC milliseconds
  std::int32_t before;
  std::int32_t after;  // offsets
};

// Computes the expected bounds only from the zone's ICU offsets, apart from the SDK code under
// test. firstInstant needs transitions filled first.
struct ZoneOracle {
  std::unique_ptr<icu::TimeZone> zone;
  std::vector<Transition> transitions;  // all of them, 1999-2039

  // Asks for the offset at a UTC instant (local = false) and returns raw plus DST in milliseconds.
  std::int32_t offsetAt(std::int64_t millis) const {
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone->getOffset(static_cast<UDate>(millis), false, raw, dst, status);
    return raw + dst;
  }
  // Days from 1970-01-01 of the wall clock's date at the instant.
  std::int64_t localDay(std::int64_t millis) const { return floorDiv(millis + offsetAt(millis), kDayMillis); }

  // The first instant whose wall-clock date is `day`, or nullopt when the zone skips the date.
  std::optional<std::int64_t> firstInstant(std::int64_t day) const {
    // Local midnight of the date, counted as if UTC.
    const std::int64_t midnight = day * kDayMillis;
    std::set<std::int64_t> candidates;
    // Looks at offsets and transitions within three days on each side of the midnight.
    const std::int64_t lo = midnight - 3 * kDayMillis;
    const std::int64_t hi = midnight + 3 * kDayMillis;
    // Covers the plain case, where midnight under the offset in force near the window's start
    // falls inside the date.
    candidates.insert(midnight - offsetAt(lo));
    for (const Transition& t : transitions) {
      if (t.at < lo || t.at > hi) continue;
      // Where the clock jumps into the date, its first instant is the transition itself. Midnight
      // under either side's offset covers midnights that fall just before or after a change.
      candidates.insert(t.at);
      candidates.insert(midnight - t.before);
      candidates.insert(midnight - t.after);
    }
    for (std::int64_t c : candidates) {
      // The set is sorted, so the first candidate whose wall date is the day is the earliest one
      // found.
      if (localDay(c) == day) return c;
    }
    // Reached when the zone jumps over the whole date.
    return std::nullopt;
  }
  // Walks forward past skipped dates to the first date the zone has, then returns that date's
  // first instant.
  std::int64_t firstInstantOnOrAfter(std::int64_t day) const {
    for (;; ++day) {
      if (auto at = firstInstant(day)) return *at;
    }
  }
  // Walks back past skipped dates in the same way.
  std::int64_t firstInstantOnOrBefore(std::int64_t day) const {
    for (;; --day) {
      if (auto at = firstInstant(day)) return *at;
    }
  }
};

// Milliseconds times 1000 gives the microseconds Date is built from.
Date fromMillis(std::int64_t millis) { return Date::fromUnixMicros(millis * 1000); }

}  // namespace

// Every zone of the system's database, and those only the calendar library knows, each with
// the rules the SDK reads for it (the system's file where there is one).
TEST_F(KSMTDatesTest, DayAndWeekBoundsAroundEveryMidnightClockChangeOfTheZoneDatabase) {
  constexpr std::int64_t kFrom = 946'684'800'000;   // 2000-01-01T00:00:00Z
  constexpr std::int64_t kUntil = 2'145'916'800'000;  // 2038-01-01T00:00:00Z
  UErrorCode status = U_ZERO_ERROR;
  // Canonical zone IDs known to ICU.
  std::unique_ptr<icu::StringEnumeration> ids(
      icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL, nullptr, nullptr, status));
  ASSERT_TRUE(U_SUCCESS(status) && ids);
  std::set<std::string> names;
  while (const icu::UnicodeString* id = ids->snext(status)) {
    std::string name;
    id->toUTF8String(name);
    names.insert(name);
  }
  // Adds zone names from the system's tzdata.zi, where a line starting "Z " names a zone up to the
  // next space. If the file is missing, the loop reads nothing.
  std::ifstream systemZones("/usr/share/zoneinfo/tzdata.zi");
  for (std::string line; std::getline(systemZones, line);) {
    if (line.starts_with("Z ")) names.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  int zones = 0;
  int changes = 0;
  int skipped = 0;
  std::set<std::string> zonesWithChanges;
  for (const std::string& name : names) {
    const auto sdkZone = platform::text::TimeZone::named(name);
    ASSERT_TRUE(sdkZone) << name;
    // The oracle reads the same ICU zone the SDK builds for this name, so both sides use the same
    // rules.
    ZoneOracle oracle{platform::text::icuTimeZone(*sdkZone), {}};
    // Only a BasicTimeZone can list its transitions.
    auto* basic = dynamic_cast<icu::BasicTimeZone*>(oracle.zone.get());
    ASSERT_TRUE(basic);
    ++zones;
    icu::TimeZoneTransition transition;
    // Starts 40 days before 2000 and stops 40 days after 2038. The margin covers the ±30-hour
    // probes, the ±3-day candidate window and the week lookups.
    UDate cursor = static_cast<UDate>(kFrom - 40LL * kDayMillis);
    // With inclusive false, each call moves strictly past the cursor, so the loop always advances.
    while (basic->getNextTransition(cursor, false, transition) && transition.getTime() < kUntil + 40.0 * kDayMillis) {
      cursor = transition.getTime();
      const auto* from = transition.getFrom();
      const auto* to = transition.getTo();
      const std::int32_t before = from->getRawOffset() + from->getDSTSavings();
      const std::int32_t after = to->getRawOffset() + to->getDSTSavings();
      // A transition that moves raw offset and DST savings without changing their sum leaves the
      // wall clock alone, so it is left out.
      if (before != after) oracle.transitions.push_back({static_cast<std::int64_t>(cursor), before, after});
    }
    bool zoneSet = false;
    for (const Transition& t : oracle.transitions) {
      if (t.at < kFrom || t.at >= kUntil) continue;
      // The wall clock jumps from `a` to `b`: is there a midnight between them, or on either?
      const std::int64_t a = t.at + t.before;
      // a and b are the wall times just before and just after the change.
      const std::int64_t b = t.at + t.after;
      const std::int64_t lo = std::min(a, b);
      // The ceiling of lo gives the first midnight at or after it; if that lies past the later
      // wall time, no midnight is skipped, repeated or touched. Berlin in March: a is 02:00 and b
      // is 03:00, and the next midnight is a day away, so it is skipped. Havana in March: a is
      // 00:00, which counts.
      if (floorDiv(lo + kDayMillis - 1, kDayMillis) * kDayMillis > std::max(a, b)) continue;
      if (!zoneSet) {
        // Sets the zone once, and only for zones with at least one case to check.
        setTimeZone(sdkZone);
        zoneSet = true;
      }
      ++changes;
      zonesWithChanges.insert(name);
      // A forward jump (a < b) skips wall time; the others repeat it.
      skipped += a < b;
      // Probes from 30 hours before to 30 hours after the change, including the millisecond and
      // second next to it.
      for (std::int64_t offset : {-30 * 3'600'000LL, -12 * 3'600'000LL, -1000LL, -1LL, 0LL, 1LL, 1'800'000LL,
                                  3'600'000LL, 5'400'000LL, 12 * 3'600'000LL, 30 * 3'600'000LL}) {
        const std::int64_t millis = t.at + offset;
        const Date d = fromMillis(millis);
        const std::int64_t day = oracle.localDay(millis);
        // day comes from a real instant, so it always exists and this returns its first instant.
        const std::int64_t start = oracle.firstInstantOnOrBefore(day);
        const std::int64_t next = oracle.firstInstantOnOrAfter(day + 1);
        const std::int64_t previous = oracle.firstInstantOnOrBefore(day - 1);
        // The start of the day after next, found from the date c.next actually has.
        const std::int64_t afterNext = oracle.firstInstantOnOrAfter(oracle.localDay(next) + 1);
        // Monday first: days from 1970-01-01, a Thursday.
        const std::int64_t weekDay = day - ((day + 3) % 7 + 7) % 7;
        // When a Monday is skipped, the week starts at the first instant of the next date the zone
        // has.
        const std::int64_t weekStart = oracle.firstInstantOnOrAfter(weekDay);
        const std::int64_t nextWeek = oracle.firstInstantOnOrAfter(weekDay + 7);
        const std::int64_t previousWeek = oracle.firstInstantOnOrAfter(weekDay - 7);
        const std::string where = name + " at " + d.iso8601();
        // ASSERT ends the whole test at the first mismatch, so one bad zone gives one message.
        ASSERT_EQ(startOfCurrentDay(d), fromMillis(start)) << where;
        ASSERT_EQ(startOfNextDay(d), fromMillis(next)) << where;
        // An end is one second, 1000 ms, before the next start.
        ASSERT_EQ(endOfCurrentDay(d), fromMillis(next - 1000)) << where;
        ASSERT_EQ(startOfPreviousDay(d), fromMillis(previous)) << where;
        ASSERT_EQ(endOfPreviousDay(d), fromMillis(start - 1000)) << where;
        ASSERT_EQ(endOfNextDay(d), fromMillis(afterNext - 1000)) << where;
        ASSERT_EQ(startOfCurrentWeek(d), fromMillis(weekStart)) << where;
        ASSERT_EQ(startOfNextWeek(d), fromMillis(nextWeek)) << where;
        ASSERT_EQ(endOfCurrentWeek(d), fromMillis(nextWeek - 1000)) << where;
        ASSERT_EQ(startOfPreviousWeek(d), fromMillis(previousWeek)) << where;
      }
    }
  }
  // The database must reach the cases this is about, or the sweep proves little.
  EXPECT_GT(zones, 300);
  // Each kind of change must occur often enough for the sweep to mean anything.
  EXPECT_GT(skipped, 100);
  EXPECT_GT(changes - skipped, 100);
  for (const char* zone : {"America/Havana", "Africa/Cairo", "Pacific/Apia", "Atlantic/Azores"}) {
    EXPECT_TRUE(zonesWithChanges.contains(zone)) << zone;
  }
}

TEST_F(KSMTDatesTest, UnsetZoneFollowsTheDefaultZoneAndASetOneStays) {
  {
    // While the default zone is Tokyo, the unset module zone follows it to +09:00.
    velmora::testing::ScopedTimeZone tokyo("Asia/Tokyo");
    EXPECT_EQ(startOfToday(), at(2021, 4, 15, 0, 0, 0, 9));
  }
  EXPECT_EQ(startOfToday(), at(2021, 4, 15, 0, 0, 0, 2));
  // A zone set explicitly no longer follows the default; TearDown unsets it again.
  setTimeZone(platform::text::TimeZone::named("America/New_York"));
  EXPECT_EQ(startOfToday(), at(2021, 4, 15, 0, 0, 0, -4));
}

TEST_F(KSMTDatesTest, ReadsTheIsoLikeTextsInGmt) {
  // Plain dates, times with a Z or a numeric offset, and times with no zone at all are read as
  // GMT. A T with no zone is refused, as are nullopt, empty text and other layouts.
  const std::pair<std::optional<std::string>, std::optional<Date>> cases[] = {
      {"2014-05-06", gmt(2014, 5, 6)},
      {std::nullopt, std::nullopt},
      {"06/05/2014", std::nullopt},
      {"2014-05-06T10:20:30.123Z", gmt(2014, 5, 6, 10, 20, 30, 123)},  // not midnight, not refused
      {"2014-05-06T10:20.30.123Z", gmt(2014, 5, 6, 10, 20, 30, 123)},
      {"2014-05-06 10:20:30 +0200", gmt(2014, 5, 6, 8, 20, 30)},
      {"2014-05-06 10:20:30", gmt(2014, 5, 6, 10, 20, 30)},
      {"2014-05-06T10:20:30Z", gmt(2014, 5, 6, 10, 20, 30)},
      {"2014-05-06T10:20:30", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(dateFromISOString(text), date) << text.value_or("nil");
  // Output uses the space-separated form with +0000, and the milliseconds are dropped.
  EXPECT_EQ(stringFromDateWithISODateTime(gmt(2014, 5, 6, 10, 20, 30, 999)), "2014-05-06 10:20:30 +0000");
}

TEST_F(KSMTDatesTest, RelativeTexts) {
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds; a negative amount reads "before".
  EXPECT_EQ(stringFromDateWithGreatestComponentsForSecondsPassed(-3725), "1 hours, 2 minutes, 5 seconds before");
  // With zero seconds no component is named, leaving only the direction.
  EXPECT_EQ(stringFromDateWithGreatestComponentsForSecondsPassed(0), " after");
  // A month counts as 30 days here, so 31 days and 60.9 seconds read as 1 month, 1 day and 1
  // minute, with the fraction dropped.
  EXPECT_EQ(stringFromDateWithGreatestComponentsForSecondsPassed(86400 * 31 + 60.9),
            "1 months, 1 days, 1 minutes after");
  const Date d = clock_->now();
  // In the "In" and "Ago" form, the leftover seconds are not shown: 90 seconds reads as 1 minute.
  EXPECT_EQ(stringFromDateWithGreatestComponentsUntilDate(d, d.addingTimeInterval(90)), "In 1 minute");
  EXPECT_EQ(stringFromDateWithGreatestComponentsUntilDate(d, d.addingTimeInterval(-(2 * 86400 + 3 * 3600 + 59))),
            "2 days, 3 hours Ago");
  EXPECT_EQ(stringFromDateWithGreatestComponentsUntilDate(d, d.addingTimeInterval(30 * 86400 + 3600 + 120)),
            "In 1 month, 1 hour, 2 minutes");
}

TEST_F(KSMTDatesTest, ComponentsFromWordsAndBack) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int64_t> day, month, year;
  };
  const Case cases[] = {
      {"May 2014", std::nullopt, 5, 2014},
      {"12", std::nullopt, 12, std::nullopt},
      {"05 2014", std::nullopt, 5, 2014},
      {"31 December 2014", 31, 12, 2014},
      {"45", std::nullopt, 0, std::nullopt},  // no day 45: the field reads 0, then moves to the month
      {"Mai 2014", std::nullopt, 0, 2014},    // not an English month
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The fields are optional: absent parts stay nullopt, while a part that is present but not
    // understood reads 0.
    const DateComponents parts = componentsFromString(c.text);
    EXPECT_EQ(parts.day, c.day) << c.text.value_or("nil");
    EXPECT_EQ(parts.month, c.month) << c.text.value_or("nil");
    EXPECT_EQ(parts.year, c.year) << c.text.value_or("nil");
  }
  // Writing the components back gives the text they were read from.
  EXPECT_EQ(stringValue(componentsFromString("31 December 2014")), "31 December 2014");
  EXPECT_EQ(stringValue(componentsFromString("May 2014")), "May 2014");
  // "05" and "May" give the same month, so the components compare equal.
  EXPECT_TRUE(isEqualToDateComponents(componentsFromString("05 2014"), componentsFromString("May 2014")));
  EXPECT_FALSE(isEqualToDateComponents(componentsFromString("June 2014"), componentsFromString("May 2014")));
}

TEST_F(KSMTDatesTest, PatternCallsLeaveTheSharedFormatterAsItWas) {
  const Date d = clock_->now();
  const std::string before = stringValue(d);
  EXPECT_FALSE(before.empty());
  // The pattern names only the year, so the result is local midnight on 1 January, at +01:00 in
  // Berlin.
  EXPECT_EQ(dateFromStringUsingFormat("2014", "yyyy"), at(2014, 1, 1, 0, 0, 0, 1));
  EXPECT_EQ(dateFromStringUsingFormat(std::nullopt, "yyyy"), std::nullopt);
  EXPECT_EQ(stringFromDateWithFormat(d, "yyyy/MM/dd HH:mm", false), "2021/04/15 10:30");
  EXPECT_EQ(stringFromDateWithFullMonth(d), "April");
  EXPECT_EQ(stringFromDateWithFullWeekdayTitle(d), "Thursday");
  EXPECT_EQ(stringFromDateWithHourAndMinuteFormat(d, 0), "10:30");
  // Pattern calls must not leave their pattern on the shared formatter.
  EXPECT_EQ(stringValue(d), before);
  // Style 4 is long enough to name the weekday; style 1 gives back the text the fixture started
  // with.
  setFormatterDateStyle(4);
  EXPECT_NE(stringValue(d), before);
  EXPECT_NE(stringValue(d).find("Thursday"), std::string::npos);
  setFormatterDateStyle(1);
  EXPECT_EQ(stringValue(d), before);
  EXPECT_EQ(monthlySymbols().front(), "January");
  EXPECT_EQ(weekdaySymbols().front(), "Sunday");
  EXPECT_EQ(veryShortWeekdaySymbols().size(), 7u);
}

// Eight threads each make 150 mixed calls into the shared state. Any wrong result is added to an
// atomic counter.
TEST_F(KSMTDatesTest, EightThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const Date d = clock_->now();
  const Date monthEnd = at(2021, 4, 30, 23, 59, 59, 2);
  const std::string text = stringValue(d);
  for (int t = 0; t < 8; ++t) {
    // The lambda captures the locals by reference; this is sound because every thread is joined
    // before they go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // Offsetting the operation by the thread number means the threads run different calls at
        // the same moment.
        switch ((t + i) % 5) {
          case 0: wrong += startOfToday() != at(2021, 4, 15, 0, 0, 0, 2); break;
          case 1: wrong += endOfCurrentMonth(d) != monthEnd; break;
          case 2: wrong += stringValue(d) != text; break;
          case 3: wrong += componentsFromString("May 2014").month != 5; break;
          case 4: wrong += !isAfter(monthEnd, d) || dateDaysBefore(d, 1) != d.addingTimeInterval(-86400); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora::kestrine::mt
