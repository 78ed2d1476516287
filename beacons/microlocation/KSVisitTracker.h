#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSGCDMulticastDelegate.h"
#include "beacons/model/KSBeaconRegionVisit.h"
#include "beacons/model/KSBeaconVisit.h"
#include "beacons/ranging/KSBeaconManagerInternalDelegate.h"
#include "beacons/ranging/KSLocationManagerClientDelegate.h"
#include "platform/core/Date.h"
#include "platform/core/Uptime.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/location/Location.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {

class KSBeacon;
class KSGCDTimer;
class KSInstanceProvider;


// What the visit tracker tells its subscribers, on its queue, in send order.
class KSVisitTrackerDelegate {
 public:
  using SerialNumbers = std::vector<std::string>;
  virtual ~KSVisitTrackerDelegate() = default;
  virtual void visitTrackerDidEndVisitForBeaconsWithSerialNumbers(SerialNumbers) {}
  virtual void visitTrackerDidBeginVisitForBeaconsWithSerialNumbers(SerialNumbers) {}
};

// The visit rows of the local store. The two visit makers answer before they return, with
// nullptr when the store has no beacon of that serial number (or no region of that
// identifier); the fetches answer on the store's queue with visits bound to their rows.
class KSVisitStorePort {
 public:
  using Visits = std::vector<std::shared_ptr<KSBeaconVisit>>;
  using VisitsHandler = std::function<void(Visits)>;
  virtual ~KSVisitStorePort() = default;
  virtual std::shared_ptr<KSBeaconVisit> managedBeaconVisitForSerialNumber(const std::string& serialNumber) = 0;
  virtual std::shared_ptr<KSBeaconRegionVisit> managedBeaconRegionVisitForIdentifier(const std::string& identifier) = 0;
  virtual void deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(platform::Date date, std::int64_t limit) = 0;
  // Ended region visits begun before the date, then all but the newest `limit` ended ones.
  virtual void deleteManagedBeaconRegionVisitsFromObjectGraphThatBeganBeforeDate(platform::Date /*date*/,
                                                                                 std::int64_t /*limit*/) {}
  // Visits not ended, and visits ended and last ranged after the date; by lastRangedAt
  // ascending.
  virtual void fetchUnEndedAndResumableBeaconVisits(platform::Date rangedAfter, VisitsHandler handler) = 0;
  // Ended visits begun after the date and never posted, and visits ended after their last
  // post. The tracker asks for all of them, whatever their age.
  virtual void fetchUnPostedBeaconVisits(platform::Date begunAfter, VisitsHandler handler) = 0;
  // One page of those: at most `limit`, stored after the position `after` (0: from the
  // first), in the order stored; `next` is where the next page starts and `full` says more
  // may follow. This default answers them all in one page; a store that keeps row ids pages
  // on them, one query a page.
  struct VisitsPage {
    Visits visits;
    std::int64_t next = 0;
    bool full = false;
  };
  virtual void fetchUnPostedBeaconVisitsPage(platform::Date begunAfter, std::int64_t /*after*/, std::size_t /*limit*/,
                                             std::function<void(VisitsPage)> handler) {
    fetchUnPostedBeaconVisits(begunAfter, [handler = std::move(handler)](Visits visits) {
      VisitsPage page;
      page.visits = std::move(visits);
      if (handler) handler(std::move(page));
    });
  }
  virtual void saveContext() = 0;
};

// The visits handed to the cloud poster and not yet let go of by it, by beaconVisitID, and
// what to call each time it lets go of one (on the poster's thread, under its locks: the
// call must only queue work). The visit tracker's maker shares one with the poster.
struct KSVisitPostRelease {
  std::mutex mutex;
  std::multiset<std::string> pending;  // under mutex
  std::function<void()> released;      // under mutex
};

// Records the device's visits to beacons (from the hub's analytics passes) and to monitored
// beacon regions (from the location client). A beacon visit opens on the first pass with
// the beacon at a known proximity, follows the closest distance and proximity reached, ends
// at the seventh missed pass in a row and is dropped once its beacon has been unseen for
// more than 21 s of uptime with three misses counted. Visits are written through to their stored rows
// and handed to the cloud poster when they begin and end; subscribers hear of both on
// "com.kestrine.visitTracker".
//
// At the SDK's first start in a run the tracker purges the stored visits, reloads the open
// and resumable ones and posts every ended visit not posted since it ended, however old
// (the purge deletes a visit only once it is posted), kBacklogPageSize at a time: the next
// page once the poster holds fewer than a page, and none the poster still holds; a later
// start in the same run purges only, so no visit is reloaded over itself or posted twice. From the first start on, the
// purge of beacon visits and of region visits runs again every kRetentionInterval of uptime
// while the tracker lives: visits begun more than three days ago, and the oldest beyond
// 2,000. A beacon's miss count goes with its visit when the visit is dropped.
//
// The tracked visits, miss counts and region visits sit under the tracker's map lock, held
// only to read and change the maps. Changes of visits (which write through to their rows
// on the store's queue) run one at a time under the update lock: a pass, an end, a region
// event, and the reload, which leaves the store's queue for the tracker's own first, so
// that the store's queue never waits for the update lock. No lock is held while calling
// the poster, the hub or the subscribers. The store is called under the update lock only
// for what answers at once; its queue never waits for that lock.
class KSVisitTracker : public KSBeaconManagerInternalDelegate,
                       public KSLocationManagerClientDelegate,
                       public std::enable_shared_from_this<KSVisitTracker> {
 public:
  static constexpr std::string_view kSingletonName = "KSVisitTracker";
  static constexpr std::string_view kDelegateQueueLabel = "com.kestrine.visitTracker";
  static constexpr double kResumableWithinSeconds = 21.0;
  static constexpr std::int64_t kMissesToEnd = 7;
  static constexpr std::int64_t kMissesToDrop = 3;
  static constexpr double kRetentionInterval = 3600.0;

  struct Ports {
    std::shared_ptr<platform::dispatch::Scheduler> scheduler;  // none: the shared one
    std::shared_ptr<platform::NotificationCenter> center;      // none: no start handling
    std::function<std::shared_ptr<KSVisitStorePort>()> store;
    std::function<void(std::shared_ptr<KSBeaconVisit>)> postBeaconVisit;
    std::function<void(const std::shared_ptr<KSBeaconVisit>&)> processEndedBeaconVisit;  // the hub
    std::function<std::optional<platform::location::Location>()> location;
    std::function<std::string()> deviceIdentifier;
    std::function<std::string()> sessionIdentifier;
    std::function<bool()> isAppInBackground;
    std::function<bool()> trackBeaconVisits;  // none: on
    // What the poster holds of the visits handed to it; none: nothing is known, and the
    // unposted visits of a start are handed over at once, whatever their number.
    std::shared_ptr<KSVisitPostRelease> postRelease;
  };
  // The unposted visits loaded from the store at a time; a page is loaded once the poster
  // holds fewer than this.
  static constexpr std::size_t kBacklogPageSize = 1000;
  // Whether stored unposted visits remain to be loaded.
  bool visitBacklogPending() const;

  // The registry's tracker, made with the registry's scheduler, notification centre, store,
  // hub, location client, identity provider, configurator and app, and, when registered,
  // the API operation manager as poster; it subscribes to the hub and the location client.
  static std::shared_ptr<KSVisitTracker> sharedTracker(KSInstanceProvider& provider);
  // Ports left empty are filled from the registry as above.
  static void installMaker(KSInstanceProvider& provider, Ports ports = {});
  static std::shared_ptr<KSVisitTracker> create(Ports ports);
  ~KSVisitTracker() override;

  void addDelegate(const std::shared_ptr<KSVisitTrackerDelegate>& delegate) {
    std::lock_guard lock(delegateMutex_);
    multicast_.addDelegate(delegate, delegateQueue_);
  }
  void removeDelegate(const KSVisitTrackerDelegate* delegate) {
    std::lock_guard lock(delegateMutex_);
    multicast_.removeDelegate(delegate);
  }
  // Registrations, with those of subscribers destroyed without removing themselves.
  std::size_t delegateCount() {
    std::lock_guard lock(delegateMutex_);
    return multicast_.count();
  }

  bool isBeaconVisitTrackingEnabled() const;
  std::shared_ptr<KSBeaconVisit> currentBeaconVisitForSerialNumber(const std::string& serialNumber) const;
  std::shared_ptr<KSBeaconRegionVisit> openBeaconRegionVisitForIdentifier(const std::string& identifier) const;
  std::int64_t consecutiveRangeMissesForSerialNumber(const std::string& serialNumber) const;

  // nullptr for a beacon without a serial number.
  std::shared_ptr<KSBeaconVisit> beginBeaconVisitWithBeacon(const std::shared_ptr<KSBeacon>& beacon);
  std::map<std::string, std::shared_ptr<KSBeacon>> updateBeaconVisitsWithRangedBeacons(
      const std::vector<std::shared_ptr<KSBeacon>>& beacons);
  void endBeaconVisitsNotInRangedBeaconForSerialNumber(const std::map<std::string, std::shared_ptr<KSBeacon>>& ranged);
  void endBeaconVisits(const std::vector<std::shared_ptr<KSBeaconVisit>>& visits);
  void endBeaconVisitsForBeaconsLastRangedBeforeDate(platform::Date date);
  void loadUnEndedAndResumableBeaconVisitsFromLocalStore();
  void postUnPostedVisitsFromLocalStore();
  // The work of the SDK's start: purge, reload, post, save (see above).
  void sdkDidStartRunning();
  // Deletes the stored beacon and region visits past their retention.
  void purgeStoredVisits();
  // Beacons with a miss count kept (those of tracked visits).
  std::size_t missCountEntries() const;

  void beaconManagerInternalDidRangeKestrineBeaconsForAnalytics(Hub, Beacons beacons) override;
  void locationManagerClientDidEnterBeaconRegion(KSLocationManagerClient* client,
                                                 const std::shared_ptr<KSBeaconRegion>& region) override;
  void locationManagerClientDidExitBeaconRegion(KSLocationManagerClient* client,
                                                const std::shared_ptr<KSBeaconRegion>& region) override;

 private:
  struct Token {};

 public:
  KSVisitTracker(Token, Ports ports);

 private:
  void subscribe();
  platform::Date now() const;
  platform::Uptime uptimeNow() const;
  // A stored moment of the past on uptime, by its age now; one ahead of the clock (it cannot
  // have happened yet) counts as long ago.
  std::optional<platform::Uptime> uptimeOfStoredDate(const std::optional<platform::Date>& date) const;
  // Under mutex_; none forgets the stamp.
  void setLastRangedUptimeLocked(const std::string& serial, std::optional<platform::Uptime> at);
  bool inBackground() const;
  std::shared_ptr<KSVisitStorePort> store() const;
  void saveContext();
  // Ends the visits: each keeps the end time given (now when none), is posted and goes to
  // the hub; then the subscribers hear of them and the store saves.
  using Ending = std::pair<std::shared_ptr<KSBeaconVisit>, std::optional<platform::Date>>;
  void endVisits(const std::vector<Ending>& visits);
  // Where a visit ends: the end given, else on its line (KSBeaconVisit::Line), else the wall
  // clock's now; never before it began.
  static platform::Date endOf(const KSBeaconVisit& visit, std::optional<platform::Date> endedAt, platform::Date wall,
                              platform::Uptime uptime);
  // When the beacon was last ranged, on the visit's line as it ends (its begin plus the uptime
  // since): this pass's point on the line, less how long before the pass the beacon's stamp
  // says it was ranged, when that lies within the time since the visit was last ranged (a wall
  // clock set between the stamp and the pass gives a distance that cannot be). Never before the
  // visit began nor before its last ranging. None when the beacon has no stamp.
  static std::optional<platform::Date> lastRangedOnLine(const KSBeaconVisit& visit,
                                                        const std::optional<platform::Date>& stamp,
                                                        platform::Date wall, platform::Uptime uptime);
  void reloadVisits(const KSVisitStorePort::Visits& visits);
  // The next page of the unposted visits, when the poster holds fewer than a page.
  void loadUnpostedVisitsPage();
  std::size_t postedVisitsHeld() const;
  mutable std::mutex backlogMutex_;  // the four below
  bool visitBacklog_ = false;
  bool visitBacklogLoading_ = false;
  std::int64_t visitBacklogAfter_ = 0;
  std::uint64_t visitBacklogEpoch_ = 0;
  // Fills and tracks a new visit; posting is the caller's.
  std::shared_ptr<KSBeaconVisit> beginVisit(const std::shared_ptr<KSBeacon>& beacon);

  Ports ports_;
  std::shared_ptr<platform::dispatch::Scheduler> scheduler_;
  std::shared_ptr<platform::dispatch::Queue> delegateQueue_;
  std::shared_ptr<platform::dispatch::Queue> reloadQueue_;
  std::vector<platform::NotificationCenter::ObserverToken> observers_;
  std::mutex startMutex_;  // the two below
  bool started_ = false;
  std::shared_ptr<KSGCDTimer> retentionTimer_;

  std::mutex delegateMutex_;
  KSGCDMulticastDelegate<KSVisitTrackerDelegate> multicast_;

  std::recursive_mutex updateMutex_;  // changes of visits
  mutable std::mutex mutex_;         // the four maps
  std::map<std::string, std::shared_ptr<KSBeaconVisit>> beaconVisitForSerialNumber_;
  // When each tracked visit's beacon was last ranged, on uptime: the visit's lastRangedAt is
  // the date stored and sent, this is what its age is measured from.
  std::map<std::string, platform::Uptime> lastRangedUptimeForSerialNumber_;
  std::map<std::string, std::int64_t> consecutiveRangeMissesForSerialNumber_;
  std::map<std::string, std::shared_ptr<KSBeaconRegionVisit>> beaconRegionVisitForRegionId_;
  // When each open region visit began, on uptime; kept and dropped with the visit above.
  std::map<std::string, platform::Uptime> beaconRegionVisitBeganUptime_;
};

}  // namespace velmora::kestrine
