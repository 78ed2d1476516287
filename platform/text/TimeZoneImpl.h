#pragma once

#include <unicode/basictz.h>
#include <unicode/timezone.h>

#include <memory>
#include <string>

#include "platform/text/TimeZone.h"

namespace velmora::platform::text {

// The zone data behind a TimeZone: a zone of the calendar library, built from the system's
// zone file or taken from the library's own database.
struct TimeZone::Impl {
  std::unique_ptr<icu::TimeZone> zone;
  // Null for a zone without transition data; then the plain offset rules apply.
  const icu::BasicTimeZone* basic = nullptr;
  std::string identifier;

  // Takes the zone; an empty identifier takes the zone's own.
  static std::shared_ptr<const Impl> adopt(std::unique_ptr<icu::TimeZone> zone, std::string identifier = {});
};

// What code that hands zones to the calendar library sees of a TimeZone.
struct TimeZoneAccess {
  static const TimeZone::Impl& impl(const TimeZone& zone) { return *zone.impl_; }
  static TimeZone make(std::shared_ptr<const TimeZone::Impl> impl) { return TimeZone(std::move(impl)); }
};

// A copy of the zone for a calendar or formatter of the calendar library to own.
inline std::unique_ptr<icu::TimeZone> icuTimeZone(const TimeZone& zone) {
  return std::unique_ptr<icu::TimeZone>(TimeZoneAccess::impl(zone).zone->clone());
}

}  // namespace velmora::platform::text
