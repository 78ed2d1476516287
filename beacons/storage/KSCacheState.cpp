/*
 * Each date is stamped with the clock's uptime when set, and every expiry test measures the
 * current uptime against that stamp.
 */
#include "beacons/storage/KSCacheState.h"

namespace velmora::kestrine {

KSCacheState::KSCacheState(std::shared_ptr<platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::Clock::system()) {}

KSCacheState::Stamp KSCacheState::stamp(std::optional<platform::Date> date) const {
  // An unset date clears both fields, so expired() finds no uptime and answers true.
  if (!date) return {};
  return {date, clock_->uptimeOfStoredDate(*date)};
}

bool KSCacheState::expired(const Stamp& stamp, double seconds) const {
  if (!stamp.uptime) return true;
  // Strictly more: stamped at uptime 100, now 500, 400 seconds is not expired.
  return clock_->uptimeNow().secondsSince(*stamp.uptime) > seconds;
}

bool KSCacheState::hasFullSyncExpiredForTimeInterval(double seconds) const {
  return expired(lastCompletedFullSync_, seconds);
}

bool KSCacheState::hasCacheRefreshExpiredForTimeInterval(double seconds) const {
  return expired(lastCompletedRefresh_, seconds);
}

bool KSCacheState::requiresValidationAfterTimeInterval(double seconds) const {
  return expired(lastValidatedWithNoActionRequired_, seconds);
}

}  // namespace velmora::kestrine
