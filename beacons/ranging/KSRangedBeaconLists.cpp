#include "beacons/ranging/KSRangedBeaconLists.h"

#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSNetworkAccess.h"
#include "beacons/model/KSNetworkAccessRole.h"
#include "beacons/ranging/KSBeaconPointerSet.h"

namespace velmora::kestrine {

KSRangedBeaconLists KSRangedBeaconLists::fromRangedBeacons(const Beacons& ranged) {
  // One walk over the pass: each beacon is read once for every list while it is at hand,
  // which is what keeps a pass over a thousand beacons linear. Each list holds what the
  // matching beacon_array filter would keep, in the pass's order.
  KSRangedBeaconLists lists;
  KSBeaconPointerSet added(ranged.size());  // the union keeps each beacon once
  for (const auto& b : ranged) {
    if (!b) continue;
    const auto kinds = b->rangedKinds();
    bool role[4] = {false, false, false, false};
    if (auto access = b->networkAccess(); access && access->permittedRoles()) {
      bool any = false;
      for (const auto& r : *access->permittedRoles()) {
        if (!r) continue;
        const auto id = r->networkAccessRoleID();
        if (id >= 1 && id <= 3) any = role[id] = true;
      }
      if (any && !kinds.syncedOrRestored) role[1] = role[2] = role[3] = false;
    }
    if (role[3]) lists.crowdSourceCandidates.push_back(b);
    if (role[2]) lists.kestrine.push_back(b);
    if (role[1]) lists.analytics.push_back(b);
    if (kinds.newborn) lists.newborn.push_back(b);
    if (kinds.iBeacon) lists.iBeacons.push_back(b);
    if (kinds.eddystone) lists.eddystone.push_back(b);
    if (kinds.rawMeasurementData) lists.measurement.push_back(b);
    // The union keeps the pass's order, so listeners see it sorted by distance like the rest.
    if ((role[2] || kinds.iBeacon || kinds.eddystone || kinds.identifierData) && added.insert(b.get())) {
      lists.all.push_back(b);
    }
  }
  return lists;
}

}  // namespace velmora::kestrine
