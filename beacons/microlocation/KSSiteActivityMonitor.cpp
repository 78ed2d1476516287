/*
 * Applies the state changes of one site's activity record. Each mutator reads the clock first,
 * outside the lock, and then changes all of its fields in a single f_.update call, so readers on
 * other queues never see half a change. Ranging implies monitoring: starting ranging also turns
 * monitoring on, and stopping monitoring also stops ranging. Ranging passes set lastFoundUptime,
 * and creditUnrangedSpell later pushes it forward so that time without ranging is not counted as
 * silence.
 */
#include "beacons/microlocation/KSSiteActivityMonitor.h"

#include <algorithm>
#include <utility>

#include "beacons/model/KSModelClock.h"

namespace velmora::kestrine {

KSSiteActivityMonitor::KSSiteActivityMonitor(std::string siteID, std::shared_ptr<const platform::Clock> clock)
    : siteID_(std::move(siteID)), clock_(std::move(clock)) {}

// With no clock given, both dates and uptimes come from the shared model clock.
platform::Date KSSiteActivityMonitor::now() const { return clock_ ? clock_->now() : KSModelClock::now(); }
platform::Uptime KSSiteActivityMonitor::uptimeNow() const {
  return clock_ ? clock_->uptimeNow() : KSModelClock::clock()->uptimeNow();
}

void KSSiteActivityMonitor::startMonitoringSite() {
  const auto at = now();
  f_.update([&](Fields& f) {
    f.startedMonitoringSiteAt = at;
    f.monitoringSite = true;
  });
}

void KSSiteActivityMonitor::stopMonitoringSite() {
  const auto at = now();
  f_.update([&](Fields& f) {
    if (f.rangingBeacons) {
      f.rangingBeacons = false;
      f.stoppedRangingBeaconsAt = at;
    }
    f.monitoringSite = false;
    f.stoppedMonitoringSiteAt = at;
  });
}

void KSSiteActivityMonitor::startRangingBeacons() {
  const auto at = now();
  f_.update([&](Fields& f) {
    if (!f.monitoringSite) {
      f.startedMonitoringSiteAt = at;
      f.monitoringSite = true;
    }
    f.startedRangingBeaconsAt = at;
    f.rangingBeacons = true;
  });
}

void KSSiteActivityMonitor::stopRangingBeacons() {
  const auto at = now();
  f_.update([&](Fields& f) {
    f.rangingBeacons = false;
    f.stoppedRangingBeaconsAt = at;
  });
}

void KSSiteActivityMonitor::enteredSite() {
  const auto at = now();
  f_.update([&](Fields& f) {
    f.enteredSiteAt = at;
    f.siteState = KSSiteStateInside;
  });
}

void KSSiteActivityMonitor::exitedSite() {
  const auto at = now();
  f_.update([&](Fields& f) {
    f.exitedSiteAt = at;
    f.siteState = KSSiteStateOutside;
  });
}

void KSSiteActivityMonitor::rangedBeacons(const Beacons& beacons) {
  const auto at = now();
  const auto uptime = uptimeNow();
  // The copy is taken before the update so that the locked step is only a swap.
  Beacons copy = beacons;
  f_.update([&](Fields& f) {
    f.lastRangedBeaconsAt = at;
    if (!copy.empty()) {
      f.lastRangedAndFoundBeaconsAt = at;
      f.lastFoundUptime = uptime;
    }
    std::swap(f.lastRangedBeacons, copy);  // the old list is released after the lock
  });
}

void KSSiteActivityMonitor::creditUnrangedSpell(double seconds) {
  // The negated comparison rejects zero, negative lengths and NaN alike.
  if (!(seconds > 0)) return;
  const auto uptime = uptimeNow();
  f_.update([&](Fields& f) {
    // Example: last find at uptime 100, spell 50, now 130 gives min(130, 150) = 130. A record that
    // never found a beacon keeps no find, so crediting cannot make it look recently found.
    if (f.lastFoundUptime) f.lastFoundUptime = std::min(uptime, f.lastFoundUptime->adding(seconds));
  });
}

}  // namespace velmora::kestrine
