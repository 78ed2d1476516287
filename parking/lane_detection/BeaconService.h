#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parking/lane_detection/BeaconModel.h"
#include "parking/lane_detection/BeaconSDKPort.h"
#include "parking/lane_detection/BeaconServiceDelegate.h"
#include "parking/lane_detection/BeaconServiceResult.h"
#include "parking/lane_detection/ParkingLookups.h"
#include "parking/lane_detection/RepeatingTimer.h"
#include "parking/user_api/StatusResult.h"
#include "platform/core/Uptime.h"
#include "platform/dispatch/Queue.h"

namespace velmora {

class CarParkModel;
class LaneModel;

// Beacon-based lane detection: turns the beacons the beacon SDK ranges into the car park the
// phone is in, the lanes of interest and the closest lane, and tells the delegate.
//
// Queues. One serial work queue (workQueue()) runs every ranging pass, the 5-second silence tick,
// resets, the host's setters and every delegate call. The beacon SDK delivers its reports on a
// second serial queue that only converts them, stamps the time of the last report and claims the
// busy flag; a report that finds a pass running or already queued is dropped. The getters read
// under a lock and never wait for a pass. A pass starts the car-park lookups of the unknown
// beacons it hears (ParkingLookups::startDetailCall, at most kMaxLookupsInFlight at a time, in
// the order they started waiting) and does not wait for them: the lanes of a car park already held are decided meanwhile, and each answer
// is taken on the work queue when it comes (a car park found runs the lane step at once); an
// answer given before startDetail returns is taken in the pass that asked. Only a
// user status not yet held is waited for inside a pass, for at most
// ParkingLookups::kGiveUpSeconds. startService's block runs where the beacon SDK completes its
// start (the SDK's queue); stopService's block runs on the caller's thread before stopService
// returns; neither waits for a lookup.
//
// Setters (reset, setTimerEnabled, onBackground, onForeground, setUserStatus). Called from another
// thread they are posted to the work queue; called on the work queue they take effect at once,
// except from inside a delegate call: then they wait until the pass, tick or reset that made the
// call has ended, and run, in the order called, before anything else on the work queue (so before
// the next pass). What a pass reads therefore stays alive and unchanged until it ends. setDelegate
// takes effect at once, from anywhere: the next delegate call goes to the new delegate.
//
// Lifetime. The service owns its delegate: setDelegate(std::make_shared<D>()) is enough, and a
// delegate is called until setDelegate replaces it, even after the host let its own reference go.
// A delegate that holds the service (directly or through what it owns) makes a reference cycle:
// the host breaks it with setDelegate(nullptr) before it lets the service go. The beacon SDK's
// listener and the tick hold the service weakly, work in flight holds it strongly until it ends;
// destroying the service cancels the timer and detaches the listener. The host may create the
// service before the SDK is configured (its options, user and server name); it binds to the
// shared beacon registry when it is made, so a host that installs a registry of its own (the
// simulated phone's) installs it first.
//
// Which beacons are heard. The service hears what the beacon SDK ranges, and the beacon SDK
// ranges the beacons of the regions it monitors: with its cloud API on, the regions of the app's
// cloud record and the SDK's default region; with the cloud off (KSOptionUseApi false), only the
// default region (KSProximityUUIDString). Lane beacons with the operator's own proximity UUID are
// then heard only once the host monitors their region itself, with a KSBeaconManager kept alive
// beside the service: region->setProximityUUIDString(uuid) and
// manager->startMonitoringBeaconRegion(region) (the README's simulated-phone program does it).
// Starting with the cloud off and no such region logs kOnlyDefaultRegionWarning.
class BeaconService : public std::enable_shared_from_this<BeaconService> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Seconds of silence before a reset; also the tick period and the car-park hold-off. Every
  // interval and hold-off of lane detection is counted on the clock's uptime: setting the
  // wall clock (by hand, by the network, after a suspend) neither opens nor closes a gate.
  static constexpr std::int64_t kBeaconResetInterval = 5;
  // Seconds after which a beacon missing from every report is forgotten: its snapshot leaves
  // the beacon list and its id may be looked up again. The beacon SDK reports every second
  // even when it hears nothing, so the silence reset never comes while it runs; without this
  // the list would keep every beacon that ever passed. The time counts from the last report
  // that named the beacon, as this service saw it (a snapshot's own lastUpdated plays no
  // part). When the forgetting leaves no beacon at all, that is a silence: the service resets
  // (car parks, lanes and closest lane cleared, with the reset's callbacks), so an empty
  // beacon list still comes only with a reset.
  //
  // A car park goes with its last beacon: once neither a beacon of its lanes nor a beacon whose
  // lookup answered it is in the beacon list, the car park, its lanes and their histories are
  // let go of (a lane of it among the lanes of interest, or the closest lane, leaves them,
  // told as the lane step tells a lane that no longer ranks), and its beacons are looked up
  // again when they are heard again. The current car park's id and name stay, as a reset
  // keeps them. What lane detection holds therefore follows what is in range.
  static constexpr std::int64_t kForgetUnheardBeaconAfter = 600;
  // Beacons held at most. Beyond it, at every report, the beacons named longest ago go first,
  // as forgotten ones go (a crowd's passers-by are not kept for ten minutes each). Of one report
  // naming more, its first kMaximumBeacons are held (the beacon SDK reports the nearest first)
  // and the rest are neither held nor looked up: a car-park lookup is only ever asked about a
  // beacon that is held, so however many beacons are in range an arrival costs one lookup.
  static constexpr std::size_t kMaximumBeacons = 4096;
  // A car-park lookup that failed in a way that may pass (no answer within
  // ParkingLookups::kGiveUpSeconds, a network error, a status other than 404: see
  // ParkingLookups::readDetail) is asked again while its beacon is heard: at the first report
  // that names it kLookupRetryFirstSeconds after the failure, then after twice the previous
  // pause each time it fails again, never more than kLookupRetryMaxSeconds apart. The first
  // failure of a spell is logged (a warning, at any beacon log level above none), and so is
  // the first answer after it. A car park found, or a 404 (the beacon is of no car park), is
  // kept until a reset or until the beacon is forgotten, and never asked again before.
  // A lookup or status call the parking service refuses with 401 (the user's token expired or
  // was revoked) is logged at error level, once per spell, at any log level above none: the
  // delegate has no call for it. The host learns it from its own parking calls, which get
  // "Http Status failed: 401" as well, and hands a fresh token to VelmoraSDKConfig::setUser;
  // the next retry of each lookup then succeeds.
  static constexpr double kLookupRetryFirstSeconds = 2;
  static constexpr double kLookupRetryMaxSeconds = 60;
  // Car-park lookups under way at once. A lookup counts until the parking call has really
  // ended (its reply, its failure, or the call let go), not only until it is given up, and a
  // reset or stop does not end it: the bound holds whatever the service does. The beacons
  // beyond wait their turn: when a lookup ends, and at every report, the beacons of the last
  // report that wait are asked in the order they started waiting (first heard, or the end of
  // a failed lookup's pause), equal ones in report order. Beacons of one place, the same id up
  // to its last ':' (an iBeacon's proximity UUID and major), are asked one at a time while the
  // service answers within a second: the first answer names the car park of all its lane
  // beacons, so an arrival costs one lookup.
  static constexpr std::size_t kMaxLookupsInFlight = 8;
  // Whole seconds after which a beacon that no report heard (named below 0 dBm) no longer
  // counts for its lane: the silence the service allows the whole beacon SDK before it resets,
  // five ranging passes of one second in a row. Through a shorter drop-out a lane keeps its last
  // signal; a lane none of whose beacons was heard for longer has no signal (rssi 0, as a lane
  // never heard), so it is neither the strongest nor the closest lane, and a snapshot that old
  // ranks after every fresher one when the candidate lane is sought.
  static constexpr std::int64_t kLaneSilentAfter = kBeaconResetInterval;

  static constexpr std::string_view kStopFailedMessage = "Error stopping beacon service. Status=";
  static constexpr std::string_view kOnlyDefaultRegionWarning =
      "The beacon SDK runs without its cloud API and no beacon region of the app's is monitored: only "
      "beacons of the default proximity UUID are heard (monitor the lane beacons' region with "
      "KSBeaconManager::startMonitoringBeaconRegion)";

  // Forwards the beacon SDK's ranging reports to its service, which it holds weakly.
  class BeaconManagerDelegateImp final : public RangingListener {
   public:
    explicit BeaconManagerDelegateImp(std::weak_ptr<BeaconService> beaconService)
        : _beaconService(std::move(beaconService)) {}
    void didRangeBeacons(const std::vector<RangedBeacon>& beacons) override;

   private:
    std::weak_ptr<BeaconService> _beaconService;
  };

  BeaconService(Token, std::shared_ptr<BeaconSDKPort> sdk, std::shared_ptr<ParkingLookups> lookups);
  ~BeaconService();
  BeaconService(const BeaconService&) = delete;
  BeaconService& operator=(const BeaconService&) = delete;

  // A service over the given beacon SDK (nullptr: the beacon layer's, KestrineBeaconSDK);
  // lookups nullptr takes ParkingLookups::makeDefault().
  // The timer starts here: the first tick comes kBeaconResetInterval seconds later.
  static std::shared_ptr<BeaconService> create(std::shared_ptr<BeaconSDKPort> sdk = nullptr,
                                               std::shared_ptr<ParkingLookups> lookups = nullptr);

  // The delegate, or nullptr.
  std::shared_ptr<BeaconServiceDelegate> delegate() const;
  // Held owning until replaced; nullptr detaches and releases it (see Lifetime).
  void setDelegate(const std::shared_ptr<BeaconServiceDelegate>& delegate);

  // Installs a new listener on the beacon manager and sets the beacon SDK's options.
  void initService();
  // Starts the beacon SDK with the settings' beacon token; the block runs once, where the SDK
  // completes, always with success (the checks only log).
  void startService(std::function<void(const BeaconServiceResult&)> completionBlock);
  // Stops the beacon SDK; the block runs before this returns, with failure when the SDK does
  // not report stopped afterwards. Lookups under way are let go of: their answers are dropped.
  // Once the reports have been silent for longer than kBeaconResetInterval, one tick resets
  // (beacons and lanes emptied, closest lane none), telling the delegate only what that
  // changed; from then on the tick rests until startService, or onForeground restarting the
  // SDK. Apart from that reset the delegate hears nothing more but what a pass already under
  // way, or a report the host hands in itself, tells.
  void stopService(std::function<void(const BeaconServiceResult&)> completionBlock);

  // Host setters: each runs on the work queue (see Setters above).
  void reset(bool outOfRange);
  void setTimerEnabled(bool enabled);
  void onBackground();
  void onForeground();
  void onEnter() {}
  void onExit() {}
  void setUserStatus(StatusResult userStatus);

  // One ranging report; the beacon SDK's listener calls it, the host may too. Any thread; nullptr
  // entries are skipped.
  void updateRangedBeacons(std::vector<std::shared_ptr<BeaconModel>> beaconModels);

  std::shared_ptr<LaneModel> getClosestLane() const;
  std::string getCarParkName() const;
  std::int64_t getCarParkId() const;
  // The lane types the user's status allows; may fetch the status (bounded wait).
  std::vector<std::int64_t> getAcceptableLaneTypes();

  // The work queue, for hosts and tests that want to run after the queued work.
  const std::shared_ptr<platform::dispatch::Queue>& workQueue() const { return workQueue_; }

 private:
  struct HeldCarPark {
    std::shared_ptr<CarParkModel> carPark;
    std::int64_t carParkId = 0;
    // The car park's lanes, taken once: each pointer keeps the car park alive.
    std::vector<std::shared_ptr<LaneModel>> lanes;
    // The ids its lanes have.
    std::unordered_set<std::int64_t> laneIds;
    // The beacons that keep it: those of its lanes and those whose lookup answered it.
    std::unordered_set<std::string> beaconIds;
    // Its lanes of the lane types last asked for, each lane id once (the first in lane order),
    // ordered by group and sort order: made once per set of lane types, not per pass.
    std::optional<std::vector<std::int64_t>> acceptableTypes;
    std::vector<std::shared_ptr<LaneModel>> acceptable;
  };
  // Fills laneIds and beaconIds from the lanes (the answered beacons stay) and forgets the
  // acceptable lanes made before.
  static void indexHeldCarPark(HeldCarPark& held);

  void startTimer();
  // Runs a setter on the work queue: posted from elsewhere (dropped if the service is gone by
  // then); on the work queue inline, or deferred to the end of the running work when called from
  // inside it (a delegate call).
  void onWorkQueue(std::function<void(BeaconService&)> work);
  // Runs one piece of the service's own work (a pass, a tick, a setter) on the work queue, then the
  // setters deferred meanwhile.
  void runWork(const std::function<void()>& work);
  // Calls the delegate, when one is set, on the calling (work) queue.
  template <class F>
  void notify(F&& call) {
    if (auto d = delegate()) call(*d);
  }

  void tick();
  void runPass(const std::vector<std::shared_ptr<BeaconModel>>& beaconModels);
  void processRangedBeacons(const std::vector<std::shared_ptr<BeaconModel>>& beaconModels);
  bool addOrUpdateBeacon(const std::shared_ptr<BeaconModel>& beaconModel);
  // Drops the snapshots no report named for kForgetUnheardBeaconAfter seconds (at most once a
  // minute), and the ones named longest ago beyond kMaximumBeacons; answers whether any went.
  bool forgetUnheardBeacons();
  // Starts the lookups of the beacons of the last report that wait, oldest waiting first,
  // while fewer than kMaxLookupsInFlight calls are under way; inPass: from a ranging pass,
  // which runs its own lane step.
  void startLookups(bool inPass);
  // Starts the car-park lookup of a beacon id; its answer comes to takeLookup on the work queue
  // (at once when given before the call returns, as part of the pass when inPass).
  void lookUpCarPark(const std::string& id, bool inPass);
  // Lets go of the beacons named: their snapshots and everything kept by their ids; then of the
  // car parks none of whose beacons is left. Answers whether any snapshot went.
  bool letGoOfBeacons(const std::unordered_set<std::string>& gone);
  // Drops the held car parks none of whose beacons is in the beacon list, with their lanes.
  void dropCarParksOutOfRange();
  // The lane-beacon index, built again from the car parks held, in order.
  void indexLaneBeacons();
  // Takes on what a lookup found; a failure that may pass is set up to be asked again
  // (kLookupRetryFirstSeconds). An answer to a lookup started before the last reset or stop is
  // dropped. Out of a pass, a car park found runs the lane step.
  void takeLookup(std::uint64_t epoch, const std::string& id, const DetailsResult& result, bool inPass);
  // The lane step over the snapshots held: the candidate lane and its processing, or the
  // letting go of silent lanes.
  void laneStep();
  // Logs a call the parking service refused with 401, once per spell.
  void noteRefusal(std::string_view call, const std::string& message);
  // Whether a report heard the beacon (below 0 dBm) within the last kLaneSilentAfter whole
  // seconds.
  bool heardRecently(const std::string& beaconId) const;
  std::optional<StatusResult> getUserStatus();
  void setCarParkName(std::string name);
  void startBeaconSDK(std::function<void(const BeaconServiceResult&)> completionBlock);
  // The reset; quiet: tells only the lists that were not empty and a closest lane that was set.
  void resetOnQueue(bool quiet = false);

  // The lane step.
  std::shared_ptr<LaneModel> findCandidateLane();
  void switchCarParkIfDue(const HeldCarPark& carPark);
  void processLane(const std::shared_ptr<LaneModel>& lane);
  // A pass without a candidate lane (the beacon SDK reports the beacons it lost without a
  // reading before it drops them): once none of the beacons of the lanes of interest and of
  // the closest lane was heard for longer than kLaneSilentAfter, they are let go of, as the
  // lane step lets go of lanes that no longer rank, and that is told.
  void dropSilentLanes();
  HeldCarPark* heldCarPark(const CarParkModel* carPark);
  // A lookup answered a car park already held: when its lanes or their beacons differ from
  // what is held, the held lanes follow the answer (a lane kept stays the same object, with
  // the answer's values; a lane gone leaves the lanes of interest and the closest lane, told
  // at once). True when anything changed.
  bool refreshHeldCarPark(HeldCarPark& held, const std::vector<std::shared_ptr<LaneModel>>& answered);

  // Uptime: what every interval here is measured on.
  platform::Uptime now() const;
  std::int64_t wholeSecondsSince(platform::Uptime then) const;

  const std::shared_ptr<BeaconSDKPort> sdk_;
  const std::shared_ptr<ParkingLookups> lookups_;
  const std::shared_ptr<platform::dispatch::Queue> workQueue_;
  const std::shared_ptr<platform::dispatch::Queue> deliveryQueue_;
  std::shared_ptr<RepeatingTimer> timer_;
  std::shared_ptr<BeaconManagerPort> _beaconManager;

  // Guarded by mutex_: what other threads read or write.
  mutable std::mutex mutex_;
  std::shared_ptr<BeaconServiceDelegate> delegate_;
  std::shared_ptr<BeaconManagerDelegateImp> _beaconManagerDelegate;
  bool _inBackground = false;
  platform::Uptime _lastBeaconRead;
  std::string _carParkName;
  std::int64_t _carParkID = 0;
  bool _enableBeaconDetection = true;
  // Whether this signed-out spell was logged: once per start and per sign-out, not per pass.
  std::atomic<bool> noUserLogged_{false};
  std::optional<StatusResult> _userStatus;
  std::shared_ptr<LaneModel> _closestLane;
  bool _timerEnabled = true;
  // Set by stopService, cleared by a start: the tick rests meanwhile, once it has made the stop's
  // reset (stopResetDue_).
  bool stopped_ = false;
  bool stopResetDue_ = false;
  // Moved by every reset and stop: answers of lookups started before are dropped.
  std::uint64_t lookupEpoch_ = 0;
  // Whether the refusal spell (401) was logged: once, until a call is answered again.
  std::atomic<bool> refusalLogged_{false};

  // Touched only on the work queue.
  bool inWork_ = false;
  std::deque<std::function<void(BeaconService&)>> deferred_;
  platform::Uptime _lastCarParkChange;
  platform::Uptime _lastLaneChange;
  std::vector<std::shared_ptr<BeaconModel>> _beacons;
  std::vector<HeldCarPark> _carParks;
  std::vector<std::shared_ptr<LaneModel>> _lanes;
  // Beacon ids looked up since the last reset with a lasting answer (a car park, or none).
  std::unordered_set<std::string> _processedBeacons;
  // Beacon ids that wait for a lookup: since when (first heard, or when a failed lookup's
  // pause ends), and the pause that led there (0 before any failure).
  struct LookupRetry {
    platform::Uptime due;
    double pause = 0;
  };
  std::unordered_map<std::string, LookupRetry> lookupRetries_;
  // Beacon ids whose lookup is under way, and the places (id up to its last ':') they are of.
  std::unordered_set<std::string> lookupsInFlight_;
  // The places whose lookup is under way: which beacon's, and since when. Another beacon of the
  // place waits for that answer, for at most kPlaceWaitSeconds.
  struct PlaceLookup {
    std::string beaconId;
    platform::Uptime since;
  };
  static constexpr double kPlaceWaitSeconds = 1.0;
  std::unordered_map<std::string, PlaceLookup> placesInFlight_;
  // Parking calls of lookups not yet ended, whichever reset or stop came since; shared with the
  // calls, which may end after the service went.
  std::shared_ptr<std::atomic<std::size_t>> callsUnderWay_ = std::make_shared<std::atomic<std::size_t>>(0);
  // The ids of the last report, in its order: the beacons that may wait for a lookup.
  std::vector<std::string> lastReportIds_;
  bool startingLookups_ = false;
  // Whether the failing spell of lookups was logged: once, until a lookup is answered again.
  bool lookupFailureLogged_ = false;
  std::vector<std::shared_ptr<LaneModel>> _laneBeacons;
  // Indexes kept in step with the lists: the snapshot of each beacon id, and the first lane
  // (car parks and lanes in order) that lists each lane-beacon id.
  std::unordered_map<std::string, std::shared_ptr<BeaconModel>> beaconsById_;
  // When a report last named each beacon of _beacons, by this service's clock, and the ids in
  // that order, the one named longest ago first.
  struct Named {
    platform::Uptime at;
    std::list<std::string>::iterator order;
  };
  std::list<std::string> namedOrder_;
  std::unordered_map<std::string, Named> lastNamedAt_;
  // When a report last named each beacon below 0 dBm (heard it), by this service's clock.
  std::unordered_map<std::string, platform::Uptime> lastHeardAt_;
  std::unordered_map<std::string, std::shared_ptr<LaneModel>> laneByBeaconId_;
  std::optional<platform::Uptime> nextForgetting_;
};

}  // namespace velmora
