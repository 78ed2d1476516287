#include "platform/text/SystemTimeZones.h"

#include <gtest/gtest.h>
#include <unicode/basictz.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/text/DefaultTimeZone.h"
#include "platform/text/TimeZone.h"
#include "platform/text/TzifFile.h"
#include "testing/ScopedProcessTimeZone.h"
#include "testing/TempDir.h"
#include "testing/TzifWriter.h"

namespace velmora::platform::text {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ScopedProcessTimeZone;
using velmora::testing::writeTzif;

constexpr std::int64_t kHour = 3600;

Date atSeconds(std::int64_t s) { return Date::fromUnixMicros(s * 1'000'000); }
std::int64_t utcSeconds(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return PosixTimeZoneRule::daysFromCivil(y, mo, d) * 86400 + h * kHour + mi * 60 + s;
}

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  // A new file each time, so its identity changes even within one clock tick.
  fs::remove(path);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A small zone: standard +01 "TST", daylight +02 "TDT" in two summers, then the footer.
TzifFile fixture(int version = 2, std::string footer = "TST-1TDT,M3.5.0,M10.5.0/3") {
  TzifFile f;
  f.version = version;
  f.types = {{3600, false, "TST"}, {7200, true, "TDT"}};
  f.transitions = {{utcSeconds(2020, 3, 29, 1), 1},
                   {utcSeconds(2020, 10, 25, 1), 0},
                   {utcSeconds(2021, 3, 28, 1), 1},
                   {utcSeconds(2021, 10, 31, 1), 0}};
  f.footer = version == 1 ? "" : std::move(footer);
  return f;
}

bool sameRules(const TzifFile& a, const TzifFile& b) {
  if (a.version != b.version || a.footer != b.footer || a.types.size() != b.types.size() ||
      a.transitions.size() != b.transitions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.types.size(); ++i) {
    if (a.types[i].utcOffset != b.types[i].utcOffset || a.types[i].isDst != b.types[i].isDst ||
        a.types[i].abbreviation != b.types[i].abbreviation) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.transitions.size(); ++i) {
    if (a.transitions[i].at != b.transitions[i].at || a.transitions[i].type != b.transitions[i].type) return false;
  }
  return true;
}

TEST(SystemTimeZonesTest, ZonesChangedSinceTheCalendarLibrarysDataFollowTheSystemFiles) {
  const std::int64_t july2025 = utcSeconds(2025, 7, 15, 12);
  struct Case {
    const char* zone;
    std::int32_t offsetHours;
  };
  // Summer time abolished (Mexico City), brought back (Cairo), standard time moved (Nuuk,
  // Almaty) and summer time made permanent (Asuncion).
  for (const Case c : {Case{"America/Mexico_City", -6}, Case{"Africa/Cairo", 3}, Case{"America/Nuuk", -1},
                       Case{"Asia/Almaty", 5}, Case{"America/Asuncion", -3}}) {
    const auto zone = TimeZone::named(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(zone->offsetMillisAt(atSeconds(july2025)), c.offsetHours * 3'600'000) << c.zone;
  }
  // Cairo's clocks went from 00:00 to 01:00 on 26 April 2024: its next midnight, 27 April
  // 00:00 +03, is 21:00Z, 23 hours after the day began, and 00:30 that day never was.
  const auto cairo = TimeZone::named("Africa/Cairo");
  constexpr std::int64_t kMs = 1000;
  EXPECT_EQ(cairo->instantOfWallTime(utcSeconds(2024, 4, 27) * kMs), atSeconds(utcSeconds(2024, 4, 26, 21)));
  EXPECT_EQ(cairo->instantOfWallTime(utcSeconds(2024, 4, 26) * kMs), std::nullopt);
  EXPECT_EQ(cairo->instantOfWallTime(utcSeconds(2024, 4, 26, 1) * kMs), atSeconds(utcSeconds(2024, 4, 25, 22)));
  EXPECT_EQ(cairo->offsetMillisAt(atSeconds(utcSeconds(2024, 4, 26, 20, 59, 59))), 3 * 3'600'000);
}

TEST(SystemTimeZonesTest, WrittenZoneFilesReadBack) {
  TzifFile beforeAll = fixture(3, "");
  beforeAll.transitions.insert(beforeAll.transitions.begin(), {-(std::int64_t{1} << 59), 0});
  for (const TzifFile& file : {fixture(1), fixture(2), fixture(4, "<+01>-1"), beforeAll}) {
    std::string why;
    const auto read = TzifFile::parse(writeTzif(file), &why);
    ASSERT_TRUE(read) << why;
    EXPECT_TRUE(sameRules(*read, file)) << "version " << file.version;
    EXPECT_TRUE(SystemTimeZones::build(*read, "Test/Zone", &why)) << why;
  }
}

TEST(SystemTimeZonesTest, MalformedFilesAreRefusedWithAReason) {
  const std::vector<std::uint8_t> good = writeTzif(fixture());
  ASSERT_TRUE(TzifFile::parse(good));
  // Every truncation, through both headers, both data blocks and the footer.
  for (std::size_t size = 0; size < good.size(); ++size) {
    std::string why;
    EXPECT_FALSE(TzifFile::parse(std::span(good).first(size), &why)) << "cut at " << size;
    EXPECT_FALSE(why.empty());
  }
  const std::size_t second = 44 + 4 * 4 + 4 + 2 * 6 + 8;  // the 64-bit header, after the 32-bit block
  ASSERT_EQ(good[second], 'T');
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  auto setCount = [](std::vector<std::uint8_t>& b, std::size_t header, int index, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[header + 20 + 4 * index + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
  };
  const std::size_t types64 = second + 44 + 4 * 8;  // the transition types of the 64-bit block
  const Case cases[] = {
      {"magic", [](auto& b) { b[1] = 'X'; }},
      {"version", [](auto& b) { b[4] = '1'; }},
      {"huge transition count", [&](auto& b) { setCount(b, second, 3, 0xFFFFFFFF); }},
      {"huge type count", [&](auto& b) { setCount(b, second, 4, 0x01000000); }},
      {"no types", [&](auto& b) { setCount(b, second, 4, 0); }},
      {"leap-second count past the data", [&](auto& b) { setCount(b, second, 2, 1); }},
      {"indicators for some types", [&](auto& b) { setCount(b, second, 0, 1); }},
      {"type out of range", [&](auto& b) { b[types64] = 2; }},
      {"times not ascending", [&](auto& b) { std::copy_n(&b[second + 44], 8, &b[second + 44 + 8]); }},
      {"daylight flag 2", [&](auto& b) { b[types64 + 4 + 4] = 2; }},
      {"designation out of range", [&](auto& b) { b[types64 + 4 + 5] = 200; }},
      {"offset of two days", [&](auto& b) { b[types64 + 4 + 1] = 0x7F; }},
      {"bytes after the footer", [](auto& b) { b.push_back('x'); }},
      {"footer not a rule", [](auto& b) { b[b.size() - 3] = '!'; }},
      {"second header of another version", [&](auto& b) { b[second + 4] = '3'; }},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.spoil(bytes);
    std::string why;
    const auto read = TzifFile::parse(bytes, &why);
    const bool built = read && SystemTimeZones::build(*read, "Test/Zone", &why);
    EXPECT_FALSE(built) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// A file without a footer (version 1, or an empty one) keeps its last type for ever; a
// footer with yearly rules goes on from the last transition.
TEST(SystemTimeZonesTest, AfterTheLastTransitionTheFooterOrElseTheLastTypeHolds) {
  TzifFile ended = fixture(2, "");
  ended.transitions.push_back({utcSeconds(2022, 3, 27, 1), 1});  // daylight time for good
  TzifFile oldFormat = ended;
  oldFormat.version = 1;
  struct Case {
    const char* what;
    TzifFile file;
    std::int32_t january2030;
    std::int32_t july2030;
  };
  for (const Case& c : {Case{"empty footer", ended, 2, 2}, Case{"version 1", oldFormat, 2, 2},
                        Case{"footer rules", fixture(), 1, 2}, Case{"footer without daylight", fixture(2, "TST-1"), 1, 1}}) {
    std::string why;
    const auto read = TzifFile::parse(writeTzif(c.file), &why);
    ASSERT_TRUE(read) << c.what << ": " << why;
    const auto zone = SystemTimeZones::build(*read, "Test/Zone", &why);
    ASSERT_TRUE(zone) << c.what << ": " << why;
    auto offset = [&](std::int64_t s) {
      std::int32_t raw = 0;
      std::int32_t dst = 0;
      UErrorCode status = U_ZERO_ERROR;
      zone->getOffset(static_cast<UDate>(s) * 1000, false, raw, dst, status);
      return (raw + dst) / 3'600'000;
    };
    EXPECT_EQ(offset(utcSeconds(2020, 7, 1)), 2) << c.what;  // before the end of the list
    EXPECT_EQ(offset(utcSeconds(2030, 1, 15)), c.january2030) << c.what;
    EXPECT_EQ(offset(utcSeconds(2030, 7, 15)), c.july2030) << c.what;
  }
}

// A file of the right/ folder counts leap seconds: its changes, on that count, are read back
// to Unix time, so its zone gives the offsets of the same zone without them.
TEST(SystemTimeZonesTest, AFileThatCountsLeapSecondsGivesItsChangesOnUnixTime) {
  const TzifFile plain = fixture();
  TzifFile leaping = plain;
  // 26 leap seconds before 2020 (the first entry standing for all of them), a 27th in the
  // middle of 2020's summer, and the list's expiry.
  leaping.leapSeconds = {{utcSeconds(2017, 1, 1) + 25, 26}, {utcSeconds(2020, 7, 1) + 26, 27},
                         {utcSeconds(2030, 1, 1) + 27, 27}};
  for (auto& t : leaping.transitions) t.at += t.at >= utcSeconds(2020, 7, 1) ? 27 : 26;
  std::string why;
  const auto read = TzifFile::parse(writeTzif(leaping), &why);
  ASSERT_TRUE(read) << why;
  ASSERT_EQ(read->leapSeconds.size(), 3u);
  const auto zone = SystemTimeZones::build(*read, "Test/Zone", &why);
  ASSERT_TRUE(zone) << why;
  auto hours = [&](std::int64_t s) {
    std::int32_t raw = 0;
    std::int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone->getOffset(static_cast<UDate>(s) * 1000, false, raw, dst, status);
    return (raw + dst) / 3'600'000;
  };
  for (const auto& t : plain.transitions) {
    const int after = plain.types[t.type].utcOffset / 3600;
    EXPECT_EQ(hours(t.at), after) << atSeconds(t.at).iso8601();
    EXPECT_NE(hours(t.at - 1), after) << atSeconds(t.at).iso8601();
  }
  EXPECT_EQ(hours(utcSeconds(2030, 7, 15)), 2);  // the footer's summer

  // A change that, with leap seconds taken out, falls on the change before it.
  {
    TzifFile crowded = leaping;
    crowded.transitions = {{utcSeconds(2020, 7, 1) + 25, 1}, {utcSeconds(2020, 7, 1) + 26, 0}};
    const auto parsed = TzifFile::parse(writeTzif(crowded), &why);
    ASSERT_TRUE(parsed) << why;
    EXPECT_FALSE(SystemTimeZones::build(*parsed, "Test/Zone", &why));
    EXPECT_EQ(why, "transition times not ascending once leap seconds are taken out");
  }
  // A leap-second list out of order, stepping by two, or absurd is a broken file.
  for (const auto& leaps : std::vector<std::vector<TzifFile::LeapSecond>>{
           {{utcSeconds(2017, 1, 1), 26}, {utcSeconds(1972, 7, 1), 27}},
           {{utcSeconds(1972, 7, 1), 1}, {utcSeconds(2017, 1, 1), 3}},
           {{utcSeconds(1972, 7, 1), 2'000'000'000}}}) {
    TzifFile broken = plain;
    broken.leapSeconds = leaps;
    EXPECT_FALSE(TzifFile::parse(writeTzif(broken), &why));
    EXPECT_FALSE(why.empty());
  }
}

// The system's leap-second zones, by name, by path and behind /etc/localtime, read as their
// zones: the C library gives Berlin +02 in July under each of them.
TEST(SystemTimeZonesTest, LeapSecondZonesOfTheSystemReadAsTheirZones) {
  const std::string right = SystemTimeZones::directory() + "/right/Europe/Berlin";
  if (!fs::is_regular_file(right)) GTEST_SKIP() << "this system ships no leap-second zones (" << right << ")";
  const Date july = atSeconds(utcSeconds(2025, 7, 15, 12));
  ScopedProcessTimeZone tz(std::nullopt);
  for (const std::string& value : std::vector<std::string>{"right/Europe/Berlin", ":right/Europe/Berlin", right, ":" + right}) {
    tz.set(value);
    EXPECT_EQ(TimeZone::current().offsetMillisAt(july), 2 * 3'600'000) << value;
  }
  tz.set(std::nullopt);
  velmora::testing::TempDir dir;
  const fs::path link = dir.path() / "localtime";
  fs::create_symlink(right, link);
  SystemTimeZones::setLocalTimePath(link.string());
  struct Restore {
    ~Restore() { SystemTimeZones::setLocalTimePath(""); }
  } restore;
  EXPECT_EQ(TimeZone::current().identifier(), "Europe/Berlin");
  EXPECT_EQ(TimeZone::current().offsetMillisAt(july), 2 * 3'600'000);
}

// A refused file gives the calendar library's zone of that name, logged once; mended, the
// next lookup reads it.
TEST(SystemTimeZonesTest, RefusedFileFallsBackToTheCalendarLibraryAndIsReadAgainOnceMended) {
  velmora::testing::TempDir dir;
  ScopedEnv tzdir("TZDIR", dir.path().string());
  const fs::path file = dir.path() / "Asia" / "Tokyo";
  auto truncated = writeTzif(fixture());
  truncated.resize(60);
  writeFile(file, truncated);
  {
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
      const auto zone = TimeZone::named("Asia/Tokyo");
      ASSERT_TRUE(zone);
      EXPECT_EQ(zone->offsetMillisAt(atSeconds(utcSeconds(2025, 7, 1))), 9 * 3'600'000);
    }
    EXPECT_EQ(log.count("Asia/Tokyo refused (truncated data block)"), 1u);
  }
  writeFile(file, writeTzif(fixture()));
  const auto mended = TimeZone::named("Asia/Tokyo");
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->offsetMillisAt(atSeconds(utcSeconds(2025, 7, 1))), 2 * 3'600'000);
  EXPECT_EQ(mended->identifier(), "Asia/Tokyo");
  // Names that would leave the folder are not looked up there.
  writeFile(dir.path() / "Evil", writeTzif(fixture()));
  EXPECT_FALSE(SystemTimeZones::named("../" + dir.path().filename().string() + "/Evil"));
  EXPECT_FALSE(SystemTimeZones::named("/etc/localtime"));
  EXPECT_FALSE(SystemTimeZones::named("Asia"));  // a folder
}

// The process's zone: TZ in each of its forms, else /etc/localtime (here a file of the
// test's), followed as either changes; a zone chosen with DefaultTimeZone::set stands above.
TEST(SystemTimeZonesTest, TheProcessZoneFollowsTzAndTheLocalTimeFile) {
  const Date july = atSeconds(utcSeconds(2025, 7, 15, 12));
  auto offsetHours = [&] { return TimeZone::current().offsetMillisAt(july) / 3'600'000; };
  ScopedProcessTimeZone tz(std::nullopt);
  velmora::testing::TempDir dir;
  const fs::path link = dir.path() / "localtime";
  fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", link);
  SystemTimeZones::setLocalTimePath(link.string());
  struct Restore {
    ~Restore() { SystemTimeZones::setLocalTimePath(""); }
  } restore;
  EXPECT_EQ(TimeZone::current().identifier(), "Europe/Berlin");
  EXPECT_EQ(offsetHours(), 2);
  // Replaced while the process runs, as a system's settings replace it.
  fs::remove(link);
  fs::create_symlink("../../usr/share/zoneinfo/America/Mexico_City", link);
  EXPECT_EQ(TimeZone::current().identifier(), "America/Mexico_City");
  EXPECT_EQ(offsetHours(), -6);
  fs::remove(link);
  fs::copy_file("/usr/share/zoneinfo/Asia/Tokyo", link);
  EXPECT_EQ(TimeZone::current().identifier(), "localtime");
  EXPECT_EQ(offsetHours(), 9);
  fs::remove(link);
  EXPECT_EQ(offsetHours(), 0);  // no file: UTC

  struct Case {
    const char* tz;
    const char* identifier;
    std::int32_t hours;
  };
  for (const Case c : {Case{":Asia/Almaty", "Asia/Almaty", 5}, Case{"America/Asuncion", "America/Asuncion", -3},
                       Case{"/usr/share/zoneinfo/America/Nuuk", "America/Nuuk", -1},
                       Case{":/usr/share/zoneinfo/Africa/Cairo", "Africa/Cairo", 3}, Case{"JST-9", "JST-9", 9},
                       Case{"", "UTC", 0}, Case{"Not/A_Zone", "UTC", 0}}) {
    tz.set(std::string(c.tz));
    EXPECT_EQ(TimeZone::current().identifier(), c.identifier) << c.tz;
    EXPECT_EQ(offsetHours(), c.hours) << c.tz;
  }
  tz.set(std::string("Asia/Almaty"));
  {
    DefaultTimeZone::Restorer restorer;
    ASSERT_TRUE(DefaultTimeZone::set("Pacific/Auckland"));
    EXPECT_EQ(offsetHours(), 12);
  }
  EXPECT_EQ(offsetHours(), 5);  // following the process's zone again
  tz.set(std::string("Africa/Cairo"));
  EXPECT_EQ(offsetHours(), 3);
}

// Lookups on many threads while the local time file is replaced under them: each sees one
// whole zone, the old or the new, and the caches stay sound.
TEST(SystemTimeZonesTest, ZonesAreLookedUpOnManyThreadsWhileTheLocalTimeFileChanges) {
  ScopedProcessTimeZone tz(std::nullopt);
  velmora::testing::TempDir dir;
  const fs::path link = dir.path() / "localtime";
  fs::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);
  SystemTimeZones::setLocalTimePath(link.string());
  struct Restore {
    ~Restore() { SystemTimeZones::setLocalTimePath(""); }
  } restore;
  const Date july = atSeconds(utcSeconds(2025, 7, 15, 12));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const char* names[] = {"Africa/Cairo", "America/Nuuk", "Europe/Berlin", "Asia/Almaty"};
      for (int i = 0; i < 300; ++i) {
        const auto offset = TimeZone::current().offsetMillisAt(july) / 3'600'000;
        if (offset != 9 && offset != -6) ++wrong;
        if (!TimeZone::named(names[(i + t) % 4])) ++wrong;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      const fs::path next = dir.path() / "next";
      fs::create_symlink(i % 2 ? "/usr/share/zoneinfo/Asia/Tokyo" : "/usr/share/zoneinfo/America/Mexico_City", next);
      fs::rename(next, link);  // replaced whole, as a system's settings replace it
    }
    done = true;
  });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmora::platform::text
