#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::text {

// A zone rule in the POSIX TZ form ("CET-1CEST,M3.5.0,M10.5.0/3", "<-03>3"), as the TZ
// variable and the footer of a zone file write it: a standard offset and, optionally, a
// daylight-saving offset with the days and times at which it starts and ends each year.
struct PosixTimeZoneRule {
  // The day of the year on which a change falls.
  struct Day {
    enum class Kind {
      MonthWeekDay,  // Mm.w.d: weekday d (0 Sunday) of week w (5: the last) of month m
      JulianNoLeap,  // Jn: day n of 1 to 365, 29 February never counted
      ZeroBased,     // n: day n of 0 to 365, 29 February counted
    };
    Kind kind = Kind::MonthWeekDay;
    int month = 0;
    int week = 0;
    int weekday = 0;
    int day = 0;  // for the Julian kinds
    std::int32_t time = 7200;  // seconds after local midnight, in the time in force before; -167h to 167h

    // Days from 1970-01-01 of this day in the year.
    std::int64_t dayInYear(std::int64_t year) const;
  };
  struct Daylight {
    std::string abbreviation;
    std::int32_t utcOffset = 0;  // seconds east of UTC
    Day start;
    Day end;
  };

  std::string standardAbbreviation;
  std::int32_t standardOffset = 0;  // seconds east of UTC
  std::optional<Daylight> daylight;

  // The rule this text writes, or nullopt when it is not of the form.
  static std::optional<PosixTimeZoneRule> parse(std::string_view text);

  // The instants (Unix seconds, UTC) at which daylight-saving time starts and ends in the year.
  std::int64_t daylightStartIn(std::int64_t year) const;
  std::int64_t daylightEndIn(std::int64_t year) const;

  // Days from 1970-01-01 of a date of the proleptic Gregorian calendar, and back to the year.
  static std::int64_t daysFromCivil(std::int64_t year, int month, int day);
  static std::int64_t yearOfDay(std::int64_t days);
  static bool isLeapYear(std::int64_t year);
};

}  // namespace velmora::platform::text
