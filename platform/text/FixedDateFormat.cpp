/*
 * Parses a date by reading it with the compiled FixedLayout when the pattern is one, and
 * otherwise, or for a year read before 1583, with LibraryDateFormat. Impl holds both readers, and
 * the library reader is built for every pattern, so valid() holds when either of them accepts the
 * pattern. A text with an offset becomes an instant directly; one without goes through the
 * format's own zone, or the zone current at that parse, under the chosen rule for skipped wall
 * times.
 */
#include "platform/text/FixedDateFormat.h"

#include "platform/text/FixedLayout.h"
#include "platform/text/LibraryDateFormat.h"

namespace velmora::platform::text {

namespace {

// The first year wholly in the Gregorian calendar. Earlier dates go to the calendar
// library, whose calendar is Julian before the reform of October 1582.
constexpr int kFirstGregorianYear = 1583;

}  // namespace

struct FixedDateFormat::Impl {
  std::optional<FixedLayout> layout;
  std::optional<TimeZone> zone;  // empty: the default zone of each parse
  TimeZone::SkippedWallTime skipped;
  LibraryDateFormat library;

  // The library reader is given the member `zone`, not `fixedZone`, which has already been moved
  // from; this works only while `library` is declared after `zone`.
  Impl(std::string_view pattern, std::optional<TimeZone> fixedZone,
       TimeZone::SkippedWallTime skippedWallTime = TimeZone::SkippedWallTime::Refused)
      : layout(FixedLayout::compile(pattern)), zone(std::move(fixedZone)), skipped(skippedWallTime),
        library(pattern, zone) {}
};

FixedDateFormat::FixedDateFormat(std::string_view pattern)
    : pattern_(pattern), impl_(std::make_unique<Impl>(pattern, std::nullopt)) {}

FixedDateFormat::FixedDateFormat(std::string_view pattern, TimeZone zone)
    : pattern_(pattern), impl_(std::make_unique<Impl>(pattern, std::move(zone))) {}

FixedDateFormat::FixedDateFormat(std::string_view pattern, TimeZone::SkippedWallTime skipped)
    : pattern_(pattern), impl_(std::make_unique<Impl>(pattern, std::nullopt, skipped)) {}

FixedDateFormat::~FixedDateFormat() = default;

bool FixedDateFormat::valid() const { return impl_->layout.has_value() || impl_->library.valid(); }

bool FixedDateFormat::isFixedLayout() const { return impl_->layout.has_value(); }

std::optional<Date> FixedDateFormat::parse(std::string_view text) const {
  if (!impl_->layout) return impl_->library.parse(text);
  const auto fields = impl_->layout->read(text);
  if (!fields) return std::nullopt;
  // The library reads the whole text again, ignoring the fields already read.
  if (fields->year < kFirstGregorianYear) return impl_->library.parse(text);
  const std::int64_t wall = fields->wallMillis();
  if (fields->offsetMinutes) {
    // The wall time is read as if it were UTC, so the offset is taken off: 05:06:07 with +0100 (60
    // minutes) less 3,600,000 ms is 04:06:07 UTC, then scaled to microseconds.
    return Date::fromUnixMicros((wall - std::int64_t{*fields->offsetMinutes} * 60'000) * 1000);
  }
  return (impl_->zone ? *impl_->zone : TimeZone::current()).instantOfWallTime(wall, impl_->skipped);
}

}  // namespace velmora::platform::text
