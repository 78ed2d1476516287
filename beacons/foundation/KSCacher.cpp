#include "beacons/foundation/KSCacher.h"

namespace velmora::kestrine::cacher {

bool hasCacheExpiredForObjectsCachedAt(std::optional<platform::Date> cachedAt, const platform::Clock& clock) {
  return hasStampExpired(cachedAt, kCacheLifetimeSeconds, clock.now());
}

bool hasStampExpired(std::optional<platform::Date> stamp, double seconds, platform::Date now) {
  if (!stamp) return true;
  const double age = now.timeIntervalSince(*stamp);
  return age < 0 || age > seconds;
}

}  // namespace velmora::kestrine::cacher
