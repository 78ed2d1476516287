#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Uptime.h"

namespace velmora::kestrine {

// Sync bookkeeping of the beacon cache, in memory only, with three expiry tests. Each test
// answers true when its date is unset, and otherwise exactly when more than the given
// seconds have passed since it. The time passed is measured on the clock's uptime from when
// the date was set (less the date's age then), so a later step of the wall clock neither
// stretches nor cuts it; a date that lay in the future when it was set counts as long past.
// No locking of its own.
class KSCacheState {
 public:
  // "Now" comes from the clock (the system clock when none is given).
  explicit KSCacheState(std::shared_ptr<platform::Clock> clock = nullptr);

  std::optional<platform::Date> lastCompletedFullSync() const { return lastCompletedFullSync_.date; }
  void setLastCompletedFullSync(std::optional<platform::Date> d) { lastCompletedFullSync_ = stamp(d); }
  std::optional<platform::Date> lastCompletedRefresh() const { return lastCompletedRefresh_.date; }
  void setLastCompletedRefresh(std::optional<platform::Date> d) { lastCompletedRefresh_ = stamp(d); }
  // The same two on uptime, to measure their age on.
  std::optional<platform::Uptime> lastCompletedFullSyncUptime() const { return lastCompletedFullSync_.uptime; }
  std::optional<platform::Uptime> lastCompletedRefreshUptime() const { return lastCompletedRefresh_.uptime; }
  std::optional<platform::Date> latestModifiedAt() const { return latestModifiedAt_; }
  void setLatestModifiedAt(std::optional<platform::Date> d) { latestModifiedAt_ = d; }
  std::optional<platform::Date> lastValidatedWithNoActionRequired() const {
    return lastValidatedWithNoActionRequired_.date;
  }
  void setLastValidatedWithNoActionRequired(std::optional<platform::Date> d) {
    lastValidatedWithNoActionRequired_ = stamp(d);
  }
  std::int64_t objectCountAfterLastSync() const { return objectCountAfterLastSync_; }
  void setObjectCountAfterLastSync(std::int64_t n) { objectCountAfterLastSync_ = n; }

  bool hasFullSyncExpiredForTimeInterval(double seconds) const;
  bool hasCacheRefreshExpiredForTimeInterval(double seconds) const;
  bool requiresValidationAfterTimeInterval(double seconds) const;

 private:
  struct Stamp {
    std::optional<platform::Date> date;
    std::optional<platform::Uptime> uptime;
  };
  Stamp stamp(std::optional<platform::Date> date) const;
  bool expired(const Stamp& stamp, double seconds) const;

  std::shared_ptr<platform::Clock> clock_;
  Stamp lastCompletedFullSync_;
  Stamp lastCompletedRefresh_;
  std::optional<platform::Date> latestModifiedAt_;
  Stamp lastValidatedWithNoActionRequired_;
  std::int64_t objectCountAfterLastSync_ = 0;
};

}  // namespace velmora::kestrine
