/*
 * Decides whether cached values are stale, either from a wall-clock stamp or from a stamp pairing
 * the age at caching with a monotonic uptime mark.
 */
#include "beacons/foundation/KSCacher.h"

namespace velmora::kestrine::cacher {

bool hasCacheExpiredForObjectsCachedAt(std::optional<platform::Date> cachedAt, const platform::Clock& clock) {
  return hasStampExpired(cachedAt, kCacheLifetimeSeconds, clock.now());
}

bool hasStampExpired(std::optional<platform::Date> stamp, double seconds, platform::Date now) {
  if (!stamp) return true;
  const double age = now.timeIntervalSince(*stamp);
  // A missing stamp or one in the future counts as expired.
  return age < 0 || age > seconds;
}

CacheStamp CacheStamp::of(std::optional<platform::Date> date, const platform::Clock& clock) {
  CacheStamp stamp;
  stamp.date = date;
  stamp.setAt = clock.uptimeNow();
  if (date) {
    const double age = clock.now().timeIntervalSince(*date);
    stamp.ageWhenSet = age >= 0 ? age : -1;
  }
  return stamp;
}

bool hasCacheExpired(const CacheStamp& stamp, const platform::Clock& clock) {
  if (!stamp.date || stamp.ageWhenSet < 0) return true;
  // Age when set plus uptime since: 100 s old then, 50 s later, gives 150.
  return stamp.ageWhenSet + clock.uptimeNow().secondsSince(stamp.setAt) > kCacheLifetimeSeconds;
}

}  // namespace velmora::kestrine::cacher
