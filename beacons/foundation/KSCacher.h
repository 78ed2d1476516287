#pragma once

#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Uptime.h"

// The cache-expiry test of cached lists (the cacher category).
namespace velmora::kestrine::cacher {

// How long a cached list stays fresh: 30 minutes.
inline constexpr double kCacheLifetimeSeconds = 1800.0;

// True when there is no date, or when it lies more than 30 minutes (strictly) before the
// clock's now. A date in the future has expired: the wall clock went back since the list was
// cached, and how long ago that was is unknown.
bool hasCacheExpiredForObjectsCachedAt(std::optional<platform::Date> cachedAt, const platform::Clock& clock);

// The age test of a stored stamp of something done (a sync, a cache, a verification), where
// only its date exists: true when there is none, when it lies more than `seconds`
// (strictly) before `now`, or when it lies after `now` (a stamp from before the wall clock
// went back counts as stale, so a step back never holds anything off for its length).
bool hasStampExpired(std::optional<platform::Date> stamp, double seconds, platform::Date now);

// A cache's date as it was set, with the moment it was set on the clock's uptime and its age
// then: from there its age runs on uptime, so a later step of the wall clock neither expires
// a fresh list nor keeps a stale one. A date set ahead of the clock is of unknown age.
struct CacheStamp {
  std::optional<platform::Date> date;
  platform::Uptime setAt;
  double ageWhenSet = 0;  // negative: of unknown age

  static CacheStamp of(std::optional<platform::Date> date, const platform::Clock& clock);
};

// True when there is no date, or when the list is more than 30 minutes (strictly) old.
bool hasCacheExpired(const CacheStamp& stamp, const platform::Clock& clock);

}  // namespace velmora::kestrine::cacher
