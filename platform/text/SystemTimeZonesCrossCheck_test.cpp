// The system's zone files and POSIX rules read by the SDK against the C library, which reads
// the same files. Long and single-threaded: kept out of the ThreadSanitizer run.
#include <gtest/gtest.h>
#include <unicode/basictz.h>
#include <unicode/tztrans.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/PosixTimeZoneRule.h"
#include "platform/text/SystemTimeZones.h"
#include "platform/text/TimeZone.h"
#include "testing/ScopedProcessTimeZone.h"
#include "testing/TempDir.h"
#include "testing/TzifWriter.h"

namespace velmora::platform::text {
namespace {

using velmora::testing::ScopedProcessTimeZone;

constexpr std::int64_t kHour = 3600;

Date atSeconds(std::int64_t s) { return Date::fromUnixMicros(s * 1'000'000); }
std::int64_t utcSeconds(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return PosixTimeZoneRule::daysFromCivil(y, mo, d) * 86400 + h * kHour + mi * 60 + s;
}

// The zones of the system's database, by the list the database ships with.
std::vector<std::string> systemZoneNames() {
  std::ifstream in("/usr/share/zoneinfo/tzdata.zi");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Z ")) continue;
    std::istringstream fields(line.substr(2));
    std::string name;
    fields >> name;
    names.push_back(name);
  }
  return names;
}

// The offset the C library gives for the instant under the process's TZ as it is now.
std::int64_t libcOffset(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// The C library reads the same files: every zone of the system must give its offsets, at
// every change either side, and on a sweep from 1900 to 2200 that the yearly rules after the
// files' last transitions decide.
TEST(SystemTimeZonesCrossCheckTest, EveryZoneOfTheSystemReadsAsTheCLibraryReadsIt) {
  const auto names = systemZoneNames();
  ASSERT_GT(names.size(), 300u);
  const std::int64_t from = utcSeconds(1900, 1, 1);
  const std::int64_t until = utcSeconds(2200, 1, 1);
  int mismatches = 0;
  for (const std::string& name : names) {
    const auto zone = TimeZone::named(name);
    ASSERT_TRUE(zone) << name;
    const auto system = SystemTimeZones::named(name);
    ASSERT_TRUE(system) << name << " was not read from the system's file";
    ScopedProcessTimeZone tz(":" + name);
    auto check = [&](std::int64_t s) {
      const std::int64_t ours = zone->offsetMillisAt(atSeconds(s)) / 1000;
      if (ours != libcOffset(s) && ++mismatches <= 20) {
        ADD_FAILURE() << name << " at " << atSeconds(s).iso8601() << ": " << ours << " s, the C library "
                      << libcOffset(s) << " s";
      }
    };
    for (std::int64_t s = from; s < until; s += 29 * 86400 + 3607) check(s);
    icu::TimeZoneTransition transition;
    UDate cursor = static_cast<UDate>(from) * 1000;
    while (system->basic->getNextTransition(cursor, false, transition) && transition.getTime() < until * 1000.0) {
      cursor = transition.getTime();
      const auto at = static_cast<std::int64_t>(cursor / 1000);
      check(at - 1);
      check(at);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The same zones in their leap-second form (right/), read against the C library. Such a file
// counts leap seconds; the SDK's dates are Unix time, so its changes come up to 27 s before the
// C library's, which takes the count as the clock: the sweep keeps a minute from each change.
TEST(SystemTimeZonesCrossCheckTest, EveryLeapSecondZoneOfTheSystemReadsAsTheCLibraryReadsIt) {
  if (!std::filesystem::is_regular_file("/usr/share/zoneinfo/right/UTC")) {
    GTEST_SKIP() << "this system ships no leap-second zones (/usr/share/zoneinfo/right)";
  }
  const auto names = systemZoneNames();
  ASSERT_GT(names.size(), 300u);
  const std::int64_t from = utcSeconds(1900, 1, 1);
  const std::int64_t until = utcSeconds(2200, 1, 1);
  int mismatches = 0;
  int zones = 0;
  for (const std::string& plain : names) {
    const std::string name = "right/" + plain;
    if (!std::filesystem::is_regular_file("/usr/share/zoneinfo/" + name)) continue;
    ++zones;
    const auto system = SystemTimeZones::named(name);
    ASSERT_TRUE(system) << name << " was not read from the system's file";
    const auto zone = TimeZone::named(name);
    ASSERT_TRUE(zone) << name;
    ScopedProcessTimeZone tz(":" + name);
    auto check = [&](std::int64_t s) {
      const std::int64_t ours = zone->offsetMillisAt(atSeconds(s)) / 1000;
      if (ours != libcOffset(s) && ++mismatches <= 20) {
        ADD_FAILURE() << name << " at " << atSeconds(s).iso8601() << ": " << ours << " s, the C library "
                      << libcOffset(s) << " s";
      }
    };
    std::vector<std::int64_t> changes;
    icu::TimeZoneTransition transition;
    UDate cursor = static_cast<UDate>(from) * 1000;
    while (system->basic->getNextTransition(cursor, false, transition) && transition.getTime() < until * 1000.0) {
      cursor = transition.getTime();
      changes.push_back(static_cast<std::int64_t>(cursor / 1000));
    }
    for (const std::int64_t at : changes) {
      check(at - 60);
      check(at + 60);
    }
    for (std::int64_t s = from; s < until; s += 29 * 86400 + 3607) {
      const auto next = std::lower_bound(changes.begin(), changes.end(), s - 60);
      if (next != changes.end() && *next <= s + 60) continue;
      check(s);
    }
  }
  EXPECT_GT(zones, 300);
  EXPECT_EQ(mismatches, 0);
}

// A zone on daylight time all year, as TZ and as a file's footer: the end of one year and the
// start of the next fall on one instant, and daylight time goes on across it. The C library
// takes the rule of the instant's UTC year, so in the first hours of a UTC year (before the
// year's "start") it is no judge; every month's middle it is.
TEST(SystemTimeZonesCrossCheckTest, AZoneOnDaylightTimeAllYearReadsAsTheCLibraryReadsIt) {
  constexpr const char* kRule = "EST5EDT,0/0,J365/25";
  velmora::testing::TempDir dir;
  // As files write it (the last change into daylight time), and a file whose last change is
  // into standard time, which the rule after it ends at once.
  auto write = [&](const char* name, std::vector<TzifFile::Transition> transitions) {
    TzifFile file;
    file.version = 2;
    file.types = {{-18000, false, "EST"}, {-14400, true, "EDT"}};
    file.transitions = std::move(transitions);
    file.footer = kRule;
    const auto bytes = velmora::testing::writeTzif(file);
    const std::filesystem::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  };
  const std::string intoDaylight = write("IntoDaylight", {{utcSeconds(1999, 10, 31, 6), 0}, {utcSeconds(2000, 4, 2, 7), 1}});
  const std::string intoStandard = write("IntoStandard", {{utcSeconds(2000, 4, 2, 7), 1}, {utcSeconds(2020, 10, 29, 6), 0}});
  for (const std::string& tzValue : std::vector<std::string>{kRule, intoDaylight, intoStandard}) {
    ScopedProcessTimeZone tz{tzValue};
    const TimeZone zone = TimeZone::current();
    for (int month = 0; month < 120; ++month) {
      const std::int64_t s = utcSeconds(2021 + month / 12, 1 + month % 12, 15, 12);
      ASSERT_EQ(zone.offsetMillisAt(atSeconds(s)) / 1000, libcOffset(s)) << tzValue << " at " << atSeconds(s).iso8601();
      ASSERT_EQ(libcOffset(s), -14400) << tzValue;
    }
    // Across New Year: daylight time either side of the instant where one year's end and the
    // next one's start meet.
    for (int year = 2021; year < 2031; ++year) {
      const std::int64_t meet = utcSeconds(year, 1, 1, 5);
      EXPECT_EQ(zone.offsetMillisAt(atSeconds(meet - 1)), -14'400'000) << tzValue << " " << year;
      EXPECT_EQ(zone.offsetMillisAt(atSeconds(meet)), -14'400'000) << tzValue << " " << year;
    }
  }
}

// POSIX rules as TZ gives them, read against the C library: negative and over-24-hour
// change times, Julian days, zero-based days, explicit daylight offsets, winter daylight time.
TEST(SystemTimeZonesCrossCheckTest, PosixRulesInTzReadAsTheCLibraryReadsThem) {
  for (const char* rule : {"EST5EDT", "CET-1CEST,M3.5.0,M10.5.0/3", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
                           "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "AAA3BBB,J60/2,J300/2",
                           "AAA-3BBB-4:30,45/-3,250/30", "AAA-10BBB-11,M10.1.0,M4.1.0/3",
                           "IST-1GMT0,M10.5.0,M3.5.0/1", "<+0530>-5:30", "XXX+3:15:20"}) {
    ScopedProcessTimeZone tz{std::string(rule)};
    const TimeZone zone = TimeZone::current();
    EXPECT_EQ(zone.identifier(), rule);
    for (std::int64_t s = utcSeconds(2019, 1, 1); s < utcSeconds(2031, 1, 1); s += 86400 + 1799) {
      ASSERT_EQ(zone.offsetMillisAt(atSeconds(s)) / 1000, libcOffset(s)) << rule << " at " << atSeconds(s).iso8601();
    }
  }
  // A change that crosses New Year in UTC (the C library takes the rule of the instant's UTC
  // year there, so it is no judge): daylight time from 1 January 02:45 local, 31 December
  // 14:00Z, to 4 April 2021 03:45 local.
  {
    ScopedProcessTimeZone tz{std::string("<+1245>-12:45<+1345>,0/2:45,M4.1.0/3:45")};
    const TimeZone zone = TimeZone::current();
    EXPECT_EQ(zone.offsetMillisAt(atSeconds(utcSeconds(2020, 12, 31, 13, 59, 59))), (12 * 60 + 45) * 60'000);
    EXPECT_EQ(zone.offsetMillisAt(atSeconds(utcSeconds(2020, 12, 31, 14))), (13 * 60 + 45) * 60'000);
    EXPECT_EQ(zone.offsetMillisAt(atSeconds(utcSeconds(2021, 4, 3, 13, 59, 59))), (13 * 60 + 45) * 60'000);
    EXPECT_EQ(zone.offsetMillisAt(atSeconds(utcSeconds(2021, 4, 3, 14))), (12 * 60 + 45) * 60'000);
  }
  for (const char* bad : {"AB3", "ABC", "ABC25", "ABC3DEF,M13.1.0,M10.5.0", "ABC3DEF,M3.6.0,M10.5.0",
                          "ABC3DEF,M3.5.7,M10.5.0", "ABC3DEF,J0,J100", "ABC3DEF,366,100", "ABC3DEF,M3.5.0/168,M10.5.0",
                          "<AB>3", "<ABC3", "ABC3DEF,M3.5.0", "ABC3DEF,M3.5.0,M10.5.0x", "ABC3:60"}) {
    EXPECT_FALSE(PosixTimeZoneRule::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::platform::text
