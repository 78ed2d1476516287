/*
 * Tests the value transformer with fixed examples for boolean text, exact number parsing, dates
 * and arrays. It then checks the positional date reader against the library formatter over a
 * generated table of texts. The date tests set the process time zone through a scoped guard, so
 * local formatting and parsing do not depend on the machine.
 */
#include "beacons/foundation/KSJSONValueTransformer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/ScopedTimeZone.h"

namespace velmora::kestrine {
namespace {

using platform::Value;
using T = KSJSONValueTransformer;

TEST(KSJSONValueTransformer, BooleanText) {
  for (const char* yes : {"TRUE", "Yes", "1", "12"}) EXPECT_TRUE(T::BOOLFromNSString(yes)) << yes;
  for (const char* no : {"no", "false", "abc", "0", ""}) EXPECT_FALSE(T::BOOLFromNSString(no)) << no;
  EXPECT_EQ(T::strictBOOLFromNSString("No"), false);
  EXPECT_EQ(T::strictBOOLFromNSString("abc"), std::nullopt);
  // Decimal text is refused by the strict reader even though its whole part is non-zero.
  EXPECT_EQ(T::strictBOOLFromNSString("1.5"), std::nullopt);
  EXPECT_EQ(T::JSONObjectFromBOOL(Value(2)), Value(true));
  EXPECT_FALSE(T::BOOLFromNSNumber(Value(platform::null)));
  EXPECT_FALSE(T::BOOLFromNSNumber(Value(0.5)));
}

TEST(KSJSONValueTransformer, NumberTextKeepsPrecision) {
  struct Case {
    const char* text;
    std::optional<Value> number;
  };
  // The cases cover each parse route: signed and '+' integers, a value above INT64_MAX that stays
  // unsigned, and decimal and exponent forms. They also cover texts refused as words, leading
  // space, empty text, hexadecimal or overflow.
  for (const Case& c : {Case{"1234567890", Value(1234567890)}, Case{"-12", Value(-12)}, Case{"+3", Value(3)},
                        Case{"18446744073709551615", Value(UINT64_MAX)}, Case{"2.5", Value(2.5)}, Case{"1e3", Value(1000.0)},
                        Case{"nan", std::nullopt}, Case{"inf", std::nullopt}, Case{" 1", std::nullopt}, Case{"", std::nullopt},
                        Case{"0x10", std::nullopt}, Case{"1e999", std::nullopt}}) {
    EXPECT_EQ(T::NSNumberFromNSString(c.text), c.number) << c.text;
  }
  EXPECT_EQ(T::NSStringFromNSNumber(Value(true)), "1");
  EXPECT_EQ(T::NSStringFromNSNumber(Value(2.0)), "2");
  EXPECT_EQ(T::NSStringFromNSNumber(Value(0.1)), "0.1");
  EXPECT_EQ(T::NSStringFromNSNumber(Value("x")), std::nullopt);
}

TEST(KSJSONValueTransformer, DatesAndDictionaries) {
  // The export formatter writes in the process zone, so under this +05:30 zone the epoch prints as
  // 05:30 with "+0530".
  velmora::testing::ScopedTimeZone zone("Asia/Kolkata");
  EXPECT_EQ(T::NSDateFromNSString("2014-05-06T10:20:30+01:00"), platform::Date::fromUnixSeconds(1399368030));
  EXPECT_EQ(T::NSDateFromNSString("2014-05-06T10:20:30"), std::nullopt);  // the zone is part of the format
  EXPECT_EQ(T::NSDateFromNSNumber(Value(0)), platform::Date::fromUnixSeconds(0));
  EXPECT_EQ(T::JSONObjectFromNSDate(platform::Date::fromUnixSeconds(0)), "1970-01-01T05:30:00+0530");
  EXPECT_EQ(T::NSDictionaryFromNSArray({}), platform::Dict{});
  EXPECT_EQ(T::NSDictionaryFromNSArray({Value(1)}), std::nullopt);
}

// Dates of the servers' plain shape are read by position, the rest by the calendar library's
// formatter: over a generated table of texts of that shape and near it (fields out of range,
// early years, other offsets, one character changed), the transformer gives what the
// formatter alone gives, in zones with odd offsets.
TEST(KSJSONValueTransformer, DateTextsAgreeWithTheCalendarLibrarysFormatter) {
  // A fixed seed keeps the generated table the same on every run, so a failure can be replayed.
  std::mt19937 rng(20261212);
  // Half the time a value comes from the special list, chosen at or past the field limits.
  // Otherwise it is uniform in [lo, hi].
  auto pick = [&](std::initializer_list<int> special, int lo, int hi) {
    if (std::uniform_int_distribution<int>(0, 1)(rng)) {
      return *(special.begin() + std::uniform_int_distribution<std::size_t>(0, special.size() - 1)(rng));
    }
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) {
    // Years below 1583 force the library path, while the range exercises the positional reader.
    const int year = pick({1, 1000, 1582, 1583, 1600, 1900, 1970, 2000, 2024, 2038, 9999}, 1583, 2200);
    const int month = pick({0, 1, 2, 12, 13, 19}, 1, 12);
    const int day = pick({0, 1, 28, 29, 30, 31, 32}, 1, 31);
    const int hour = pick({0, 23, 24, 29}, 0, 23);
    const int minute = pick({0, 59, 60, 99}, 0, 59);
    const int second = pick({0, 59, 60, 99}, 0, 59);
    const int offHours = pick({0, 1, 14, 23, 24, 99}, 0, 14);
    const int offMinutes = pick({0, 30, 45, 59, 60, 99}, 0, 59);
    const char sign = std::uniform_int_distribution<int>(0, 1)(rng) ? '+' : '-';
    // Every special value fits its field width, so an unmutated text, once stripped of colons, has
    // exactly the reader's 22 characters.
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", year, month, day, hour, minute,
                                   second, sign, offHours, offMinutes);
    // Every fifth text is mutated. Because i runs 0, 5, 10, …, its remainder mod 3 cycles 0, 2, 1,
    // so replacing, doubling and dropping all occur.
    if (i % 5 == 0) {
      // One character replaced, dropped or doubled.
      static constexpr std::string_view kChars = "09-:T +Z";
      const auto at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
      switch (i % 3) {
        case 0: text[at] = kChars[std::uniform_int_distribution<std::size_t>(0, kChars.size() - 1)(rng)]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, text[at]); break;
      }
    }
    texts.push_back(std::move(text));
  }
  // These hand-picked shapes sit near the positional one: other offset forms, colon-free text,
  // wrong widths, offset seconds, and the first Gregorian day.
  for (const char* text : {"2014-05-06T10:20:30Z", "2014-05-06T10:20:30GMT+01:00", "2014-05-06T10:20:30+01",
                           "2014-05-06T10:20:30+0100", "2014-05-06T102030+0100", "02014-05-06T10:20:30+01:00",
                           "2014-5-6T10:20:30+01:00", "2014-05-06T10:20:30+01:00:00", "1582-10-15T00:00:00+00:00"}) {
    texts.emplace_back(text);
  }
  int accepted = 0;
  // UTC is tested alongside two zones whose offsets are not whole hours, so a misplaced local
  // offset would show up.
  for (const char* zone : {"Etc/UTC", "Asia/Kathmandu", "America/St_Johns"}) {
    velmora::testing::ScopedTimeZone scoped(zone);
    ASSERT_TRUE(scoped.ok()) << zone;
    for (const std::string& text : texts) {
      // The reference input is stripped exactly as the transformer strips it, so both readers see
      // identical text.
      std::string stripped;
      for (char c : text) {
        if (c != ':') stripped += c;
      }
      const auto theirs = T::importDateFormatter().parse(stripped);
      EXPECT_EQ(T::NSDateFromNSString(text), theirs) << text << " in " << zone;
      accepted += theirs.has_value();
    }
  }
  // The count runs over all three zones. With too few accepted texts, the agreement checks would
  // mostly compare two refusals.
  EXPECT_GT(accepted, 500);  // the table reaches both sides
}

}  // namespace
}  // namespace velmora::kestrine
