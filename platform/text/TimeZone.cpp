#include "platform/text/TimeZone.h"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <mutex>

#include "platform/text/SystemTimeZones.h"
#include "platform/text/TimeZoneImpl.h"

namespace velmora::platform::text {

std::shared_ptr<const TimeZone::Impl> TimeZone::Impl::adopt(std::unique_ptr<icu::TimeZone> zone,
                                                            std::string identifier) {
  auto impl = std::make_shared<TimeZone::Impl>();
  impl->zone = std::move(zone);
  impl->basic = dynamic_cast<const icu::BasicTimeZone*>(impl->zone.get());
  if (identifier.empty()) {
    icu::UnicodeString id;
    impl->zone->getID(id);
    id.toUTF8String(identifier);
  }
  impl->identifier = std::move(identifier);
  return impl;
}

namespace {

// The zone chosen with makeDefault(), if any; without one current() is the process's zone.
struct DefaultSlot {
  std::mutex mutex;
  std::shared_ptr<const TimeZone::Impl> chosen;
};

DefaultSlot& defaultSlot() {
  static DefaultSlot& slot = *new DefaultSlot();
  return slot;
}

}  // namespace

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
  if (auto system = SystemTimeZones::named(identifier)) return TimeZone(std::move(system));
  // The calendar library's own data, for a zone the system has no file for.
  const auto id =
      icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  // An unknown identifier yields the "Etc/Unknown" zone rather than an error.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
  return TimeZone(Impl::adopt(std::move(zone)));
}

TimeZone TimeZone::gmt() {
  static const TimeZone& zone =
      *new TimeZone(Impl::adopt(std::unique_ptr<icu::TimeZone>(icu::TimeZone::getGMT()->clone())));
  return zone;
}

TimeZone TimeZone::current() {
  {
    DefaultSlot& slot = defaultSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.chosen) return TimeZone(slot.chosen);
  }
  return TimeZone(SystemTimeZones::current());
}

void TimeZone::makeDefault() const { restoreChosenDefault(*this); }

std::optional<TimeZone> TimeZone::chosenDefault() {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.chosen) return std::nullopt;
  return TimeZone(slot.chosen);
}

void TimeZone::restoreChosenDefault(const std::optional<TimeZone>& zone) {
  // The calendar library's own default follows, for any of its users that take it.
  const auto icuDefault = zone ? zone->impl_ : SystemTimeZones::current();
  DefaultSlot& slot = defaultSlot();
  std::lock_guard lock(slot.mutex);
  icu::TimeZone::adoptDefault(icuDefault->zone->clone());
  slot.chosen = zone ? zone->impl_ : nullptr;
}

std::string TimeZone::identifier() const { return impl_->identifier; }

std::int32_t TimeZone::offsetMillisAt(Date instant) const {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0;
  std::int32_t dst = 0;
  const auto millis = static_cast<UDate>(instant.unixMicros() / 1000 - (instant.unixMicros() % 1000 < 0 ? 1 : 0));
  impl_->zone->getOffset(millis, false, raw, dst, status);
  return U_SUCCESS(status) ? raw + dst : 0;
}

std::optional<Date> TimeZone::instantOfWallTime(std::int64_t localMillis, SkippedWallTime skipped) const {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0;
  std::int32_t dst = 0;
  const auto local = static_cast<UDate>(localMillis);
  if (impl_->basic) {
    impl_->basic->getOffsetFromLocal(local, UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_LATTER, raw, dst, status);
  } else {
    impl_->zone->getOffset(local, true, raw, dst, status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // A skipped wall time is read with the offset in force before the change (the former one).
  const std::int64_t utc = localMillis - raw - dst;
  if (skipped == SkippedWallTime::MovedForward && impl_->basic) return Date::fromUnixMicros(utc * 1000);
  // A skipped wall time maps to an instant whose own offset does not lead back to it.
  std::int32_t raw2 = 0;
  std::int32_t dst2 = 0;
  impl_->zone->getOffset(static_cast<UDate>(utc), false, raw2, dst2, status);
  if (U_FAILURE(status) || utc + raw2 + dst2 != localMillis) return std::nullopt;
  return Date::fromUnixMicros(utc * 1000);
}

bool operator==(const TimeZone& a, const TimeZone& b) {
  return a.impl_ == b.impl_ || *a.impl_->zone == *b.impl_->zone;
}

}  // namespace velmora::platform::text
