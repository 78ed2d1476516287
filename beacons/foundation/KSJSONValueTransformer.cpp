/*
 * Converts loosely typed JSON values into typed forms and back: numbers to and from text, booleans
 * from numbers or words, dates from server timestamps or Unix seconds and back to text, and an
 * empty array into an empty dictionary. familyOf sorts value kinds into JSON families, and
 * familyName names each family. Date text first tries a reader that takes one fixed shape by
 * position and falls back to the shared import formatter for any other text. Exported dates go
 * through a second shared formatter. The members keep no state beyond these two formatters.
 */
#include "beacons/foundation/KSJSONValueTransformer.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include "platform/text/FixedLayout.h"
#include "platform/core/AsciiText.h"

namespace velmora::kestrine {

using platform::Value;

// Booleans count as numbers, so Bool and Int values share one family.
KSJSONFamily KSJSONValueTransformer::familyOf(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String: return KSJSONFamily::String;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Double: return KSJSONFamily::Number;
    case Value::Kind::Array: return KSJSONFamily::Array;
    case Value::Kind::Dict: return KSJSONFamily::Dictionary;
    case Value::Kind::Null: return KSJSONFamily::Null;
    default: return KSJSONFamily::Other;
  }
}

std::string KSJSONValueTransformer::familyName(const Value& value) {
  switch (familyOf(value)) {
    case KSJSONFamily::String: return "NSString";
    case KSJSONFamily::Number: return "NSNumber";
    case KSJSONFamily::Array: return "NSArray";
    case KSJSONFamily::Dictionary: return "NSDictionary";
    case KSJSONFamily::Null: return "NSNull";
    case KSJSONFamily::Other: break;
  }
  // Kinds outside the JSON families fall back to the value's own kind name.
  return std::string(Value::kindName(value.kind()));
}

const platform::text::FixedDateFormat& KSJSONValueTransformer::importDateFormatter() {
  // Built once on first use and never destroyed, so every call shares one formatter.
  static const platform::text::FixedDateFormat& format = *new platform::text::FixedDateFormat(kImportDateFormat);
  return format;
}

const platform::text::FixedDateFormatter& KSJSONValueTransformer::exportDateFormatter() {
  static const platform::text::FixedDateFormatter& format = *new platform::text::FixedDateFormatter(kExportDateFormat);
  return format;
}

std::optional<std::string> KSJSONValueTransformer::NSStringFromNSNumber(const Value& number) {
  // A boolean gives "1" or "0". A double gives fmt's shortest round-trip text, so 2.0 gives "2"
  // and 0.1 gives "0.1". Non-numeric values give nothing.
  switch (number.kind()) {
    case Value::Kind::Bool: return std::string(*number.toBool() ? "1" : "0");
    case Value::Kind::Int: return fmt::format("{}", *number.toInt64());
    case Value::Kind::UInt: return fmt::format("{}", *number.toUInt64());
    case Value::Kind::Double: return fmt::format("{}", *number.toDouble());
    default: return std::nullopt;
  }
}

std::optional<Value> KSJSONValueTransformer::NSNumberFromNSString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Integral text keeps every digit: a 10-digit identifier must come back exact.
  {
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(begin, end, n);
    // std::from_chars accepts '-' but not '+', and the whole text must be consumed, so "12a" fails
    // here.
    if (ec == std::errc() && ptr == end) return Value(n);
    if (text.front() != '-') {
      std::uint64_t u = 0;
      // The unsigned parse catches "+3" and values above INT64_MAX. A result that fits int64 is
      // kept signed, so "+3" equals Value(3), while "18446744073709551615" stays unsigned.
      auto [uptr, uec] = std::from_chars(text.front() == '+' ? begin + 1 : begin, end, u);
      if (uec == std::errc() && uptr == end) {
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
        return Value(u);
      }
    }
  }
  // Anything else must be a plain decimal number: digits, sign, point and exponent only,
  // so "nan", "inf" and hexadecimal text are refused.
  for (char c : text) {
    if (!platform::isAsciiDigit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  double d = 0;
  // from_chars for doubles also rejects a leading '+', so the '+' is skipped here by hand.
  const char* start = text.front() == '+' ? begin + 1 : begin;
  auto [ptr, ec] = std::from_chars(start, end, d);
  // Overflowing text such as "1e999" makes from_chars report out of range, and any infinite result
  // is refused, so a returned double is finite.
  if (ec != std::errc() || ptr != end || !std::isfinite(d)) return std::nullopt;
  return Value(d);
}

bool KSJSONValueTransformer::BOOLFromNSNumber(const Value& number) {
  if (number.isNull() || number.isAbsent()) return false;
  if (auto b = number.toBool()) return *b;
  // A double counts by its whole part: 0.5 gives false and -1.2 gives true.
  if (number.kind() == Value::Kind::Double) return std::fabs(*number.toDouble()) >= 1.0;  // its integer value
  if (auto d = number.toDouble()) return *d != 0;
  return false;
}

namespace {
bool equalsIgnoringCase(std::string_view a, std::string_view b) { return platform::equalsIgnoringAsciiCase(a, b); }
}  // namespace

bool KSJSONValueTransformer::BOOLFromNSString(std::string_view text) {
  if (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "yes")) return true;
  // The leading integer, after leading spaces, as a text's integer value is read.
  std::size_t i = 0;
  while (i < text.size() && platform::isAsciiSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  for (; i < text.size() && platform::isAsciiDigit(text[i]); ++i) {
    // Only the run of digits after an optional sign is read, and any non-zero digit in it makes
    // the text true. So "12" and "007x" are true, while "0", "00", "abc" and "" are false.
    if (text[i] != '0') return true;
  }
  return false;
}

std::optional<bool> KSJSONValueTransformer::strictBOOLFromNSString(std::string_view text) {
  if (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "yes")) return true;
  if (equalsIgnoringCase(text, "false") || equalsIgnoringCase(text, "no")) return false;
  auto number = NSNumberFromNSString(text);
  // Only words and integral text give an answer, so "1.5" and "abc" give nothing.
  if (!number || number->kind() == Value::Kind::Double) return std::nullopt;
  return BOOLFromNSNumber(*number);
}

Value KSJSONValueTransformer::JSONObjectFromBOOL(const Value& number) { return Value(BOOLFromNSNumber(number)); }

namespace {

// The shape servers write, "2014-05-06T102030+0100" once the colons are gone, read by
// position: the calendar library's formatter spends tens of microseconds on each text (it
// rebuilds a number parser for every field). The library reads this shape to the same
// instant, so only texts of another shape (a "GMT" offset, a "Z", other widths) and years
// before the Gregorian reform, which the library reads in the Julian calendar, go to it.
const platform::text::FixedLayout& plainOffsetLayout() {
  static const platform::text::FixedLayout& layout =
      *new platform::text::FixedLayout(*platform::text::FixedLayout::compile("yyyy-MM-dd'T'HHmmssZ"));
  return layout;
}
constexpr std::size_t kPlainOffsetLength = 22;  // "yyyy-MM-ddTHHmmss+HHMM"
constexpr std::size_t kPlainOffsetSign = 17;
constexpr int kFirstGregorianYear = 1583;

std::optional<platform::Date> readPlainOffset(std::string_view text) {
  // Index 17 falls just after "yyyy-MM-ddTHHmmss". Checking the length and the sign there rejects
  // other shapes before the layout reads anything.
  if (text.size() != kPlainOffsetLength || (text[kPlainOffsetSign] != '+' && text[kPlainOffsetSign] != '-')) {
    return std::nullopt;
  }
  const auto fields = plainOffsetLayout().read(text);
  // Years before 1583, and texts read without an offset, are left to the library formatter.
  if (!fields || fields->year < kFirstGregorianYear || !fields->offsetMinutes) return std::nullopt;
  // Wall time minus the offset gives UTC. For "2014-05-06T102030+0100", the wall time is 10:20:30.
  // Subtracting 60 minutes × 60,000 ms gives 09:20:30 UTC, which is then converted from
  // milliseconds to microseconds.
  return platform::Date::fromUnixMicros((fields->wallMillis() - std::int64_t{*fields->offsetMinutes} * 60'000) * 1000);
}

}  // namespace

std::optional<platform::Date> KSJSONValueTransformer::NSDateFromNSString(std::string_view text) {
  std::string stripped;
  stripped.reserve(text.size());
  for (char c : text) {
    // Every colon is dropped, so "10:20:30+01:00" reaches both readers as "102030+0100".
    if (c != ':') stripped += c;
  }
  if (auto date = readPlainOffset(stripped)) return date;
  return importDateFormatter().parse(stripped);
}

std::optional<platform::Date> KSJSONValueTransformer::NSDateFromNSNumber(const Value& number) {
  // A Bool becomes 0 or 1 seconds after the epoch. Other numbers are read as Unix seconds, and
  // values with no double form give nothing.
  if (number.kind() == Value::Kind::Bool) return platform::Date::fromUnixSeconds(*number.toBool() ? 1.0 : 0.0);
  auto seconds = number.toDouble();
  if (!seconds) return std::nullopt;
  return platform::Date::fromUnixSeconds(*seconds);
}

std::string KSJSONValueTransformer::JSONObjectFromNSDate(platform::Date date) {
  return exportDateFormatter().format(date);
}

std::optional<platform::Dict> KSJSONValueTransformer::NSDictionaryFromNSArray(const platform::Array& array) {
  // Only an empty array converts; any element gives nothing.
  if (array.empty()) return platform::Dict{};
  return std::nullopt;
}

}  // namespace velmora::kestrine
