#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class BeaconModel;
class LaneModel;

// What BeaconService tells the host app. Every call comes on the service's work queue; the
// lists and models are the service's own (not copies) and the lists are valid for the call.
// Every operation has an empty default, so a host implements only what it needs. After
// BeaconService::stopService the service resets once, when the reports have been silent for
// more than BeaconService::kBeaconResetInterval seconds, with the calls of what that reset
// emptied (the beacons, the lanes, the closest lane); then nothing more is called until the
// service is started again, but for a pass already under way and the passes of reports the
// host hands in itself.
//
// The service owns its delegate until setDelegate replaces it; a delegate that holds the
// service makes a cycle the host breaks with setDelegate(nullptr). A setter of the service
// called from inside one of these calls takes effect once the pass (or reset) that made the
// call has ended, before the next pass; see BeaconService.
class BeaconServiceDelegate {
 public:
  virtual ~BeaconServiceDelegate() = default;

  // On a car-park switch: the new name, then the new id.
  virtual void carParkNameChanged(const std::string& name) { (void)name; }
  virtual void carParkIdChanged(std::int64_t carParkId) { (void)carParkId; }
  // After a ranging pass that added or changed a snapshot (the whole list); at reset, empty.
  virtual void beaconsChanged(const std::vector<std::shared_ptr<BeaconModel>>& beacons) { (void)beacons; }
  // The lanes of interest: at reset and on a switch (empty), and when the list or a lane's
  // closest flag changes (empty once no lane of interest is heard). A lookup that answers the
  // car park held with other lanes or lane beacons updates its lanes in place (a lane kept is
  // the same object); a lane it no longer lists leaves this list, told at once.
  virtual void lanesChanged(const std::vector<std::shared_ptr<LaneModel>>& lanes) { (void)lanes; }
  // The lanes of interest ordered by signal strength, strongest first, at every ranging pass
  // that has lanes to weigh.
  virtual void laneBeaconsChanged(const std::vector<std::shared_ptr<LaneModel>>& lanes) { (void)lanes; }
  // The closest lane, or nullptr. It comes once when the lane changes, not when its signal
  // does: a gate belongs on laneBeaconsChanged. It names another lane, or nullptr, once none of
  // the lane's beacons was heard for more than BeaconService::kLaneSilentAfter seconds. A reset,
  // a car-park switch, the reset after stopService (when a lane was closest), a lookup whose
  // answer no longer lists the closest lane, and a restart after stopService call it with
  // nullptr, so a setter that resets the service (reset,
  // setUserStatus, onBackground, onForeground) called on every call here resets for ever.
  virtual void closestLaneChanged(const std::shared_ptr<LaneModel>& lane) { (void)lane; }
};

}  // namespace velmora
