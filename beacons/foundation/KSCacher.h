#pragma once

#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"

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

}  // namespace velmora::kestrine::cacher
