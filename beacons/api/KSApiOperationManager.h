#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beacons/api/KSApiOperation.h"
#include "beacons/api/KSApiOperationPorts.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Uptime.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/location/Location.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {

class KSNetworkReachabilityManager;
class KSApiClient;
class KSBeacon;
class KSOperationQueue;
class KSUserDefaultsManager;

// Re-asking for the neighbourhood of a synced beacon waits this long.
inline constexpr double KSApiNearbyBeaconsResyncIntervalInSeconds = 300.0;

// The scheduler of every synchronisation with the cloud API. Requests pass a gate (network
// reachable, API in use, app token verified, no pending retry-after time) and an add test
// (no live twin), then queue one operation on one of five serial queues; when the operation
// is about to run, a start test asks the consumers' cache state whether the call is still
// worth making. Parsed pages go to the beacon, site and region caches as sync results;
// visits and events post ten at a time. 429, 5xx and failures without a response while
// reachable close the gate for the server's Retry-After, persisted in user defaults with its
// length. Without a usable Retry-After the hold is 10 s, doubled for each such failure in a row
// (20, 40, ... up to kLongestBackoffInSeconds) until a call succeeds; 401 stops the SDK and cancels everything queued.
// A sync's 2xx whose body does not read as the list or record asked for (not JSON, too large,
// JSON of another shape) is a failure without a response: the caches hear it as such (no
// status), never as an answer that found nothing; a list empty in the right shape is an answer. What the
// retry time alone refuses (a sync asked for, an operation about to start, the posts) is
// kept, one per kind and target, and asked for again when the hold ends; setting the retry
// time arms that end, so the posts go again then even when nothing else asks.
//
// A batch's answer decides its records: a 2xx marks them posted and they are never sent
// again; a status of 400 to 499 other than 429 drops them (their rows stay unposted in the
// store), so one bad record cannot block the queue; a failure for lack of network keeps them
// in place. A 429, a 5xx or no answer while reachable puts them back behind the other
// pending records of their kind, to go again after the hold as a batch of their own (never
// mixed with others, so a bad record fails no more than its first companions). A record
// whose batches keep failing with a 500, 501 or 505-599 while the cloud takes other batches
// of its kind is dropped as a rejected one once that has happened
// kMaximumPostFailuresWhileOthersGo times; a cloud shedding load (429, 502, 503, 504) or not
// answering never counts toward that. Any record is dropped once it has been sent
// kMaximumFailedPostSends times without success.
//
// A hold this process set ends on uptime. One found stored (an earlier run's) is judged
// again at every look and whenever the wall clock moves: it ends when the wall clock reaches
// its date, and at the latest its own length of uptime after this manager was made.
//
// Requests may come from any thread. Results, failures and post successes arrive on the API
// client's completion queue. The pending lists are guarded by their own locks.
class KSApiOperationManager : public KSPaginatorOperationDelegate,
                              public KSPOSTSessionDataTaskOperationDelegate,
                              public std::enable_shared_from_this<KSApiOperationManager> {
 public:
  // The longest throttle a server's "Retry-After" can set: a larger delay (up to 1e300 s, or
  // one beyond any date) closes the gate for this long, so the SDK asks again a day later and
  // the retry time stays a date the user defaults can hold.
  static constexpr double kLongestRetryAfterInSeconds = 86400.0;
  // The longest hold the SDK sets of its own, when failures without a usable "Retry-After"
  // follow one another with no successful call between them.
  static constexpr double kLongestBackoffInSeconds = 600.0;

  static constexpr std::string_view kSingletonName = "KSApiOperationManager";

  // Failed sends of a record's batches that count against it: those answered 500, 501 or
  // 505-599 (answers the batch may cause; a 429, 502, 503, 504 or no answer never counts)
  // after which the cloud had taken another batch of its kind since the record's previous
  // failed send (or since it was queued). A cloud that takes nothing (an outage) counts none.
  static constexpr std::uint32_t kMaximumPostFailuresWhileOthersGo = 5;
  // The failed sends after which a record is dropped whatever the cloud did meanwhile: each
  // waits for a hold (10 s at the least), so this is hours for a batch failing alone.
  static constexpr std::uint32_t kMaximumFailedPostSends = 1000;

  // Observes `center` for reachability changes and takes `reachability`'s status as its
  // first (unknown without one).
  static std::shared_ptr<KSApiOperationManager> create(std::shared_ptr<KSApiClient> client,
                                                       std::shared_ptr<KSUserDefaultsManager> defaults,
                                                       KSApiOperationManagerPorts ports,
                                                       std::shared_ptr<KSNetworkReachabilityManager> reachability,
                                                       std::shared_ptr<platform::NotificationCenter> center = nullptr);
  ~KSApiOperationManager() override;

  // --- requests
  void syncAllBeaconsForAppModifiedAfter(std::optional<platform::Date> modifiedAfter);
  void syncBeaconsInSiteWithSiteID(const std::string& siteID, std::optional<platform::Date> modifiedAfter);
  void syncBeaconsNearbyBeaconWithIdentifier(const std::string& identifier, std::int64_t identifierType);
  void syncBeaconsNearbyBeaconWithIBeaconKey(const std::string& key);
  void syncBeaconsNearbyBeaconWithBluetoothAddress(const std::string& address);
  void syncBeaconsNearbyBeaconWithEddystoneUIDString(const std::string& uid);
  void syncAllSitesForAppModifiedAfter(std::optional<platform::Date> modifiedAfter);
  void syncSitesNearbyLocation(const std::optional<platform::location::Location>& location);
  // True when an operation was queued.
  bool syncBeaconRegionsWithAppToken(const std::string& appToken);
  void syncBeaconWithIdentifier(const std::string& identifier, std::int64_t identifierType);
  void syncBeaconWithBluetoothAddress(const std::string& address);
  void syncBeaconWithSerialNumber(const std::string& serialNumber);
  void syncSiteWithSiteID(const std::string& siteID);
  // Queue a record for the next batch of its kind. A record whose JSON form cannot be
  // written (a NaN or an infinity among its numbers) is taken out of the queue when its
  // batch is made, with a warning that names it: the rest of the batch is posted, and an
  // event's stored row stays unposted.
  void postBeaconVisit(std::shared_ptr<KSApiPostable> visit);
  // An event that isPriority() goes ahead of every pending one not in the batch being sent,
  // after the priority ones already pending.
  void postEvent(std::shared_ptr<KSApiPostable> event);
  // Takes out the oldest pending event that is not a priority one, has an event ID and is not
  // in the batch being sent, without posting it (its stored row stays unposted), and returns
  // it; null when there is none.
  std::shared_ptr<KSApiPostable> letGoOfOldestEvent();

  void cancelAllOperations();
  static double distanceFilter();
  std::shared_ptr<KSBeacon> cachedBeaconWithIdentifier(const std::string& identifier, std::int64_t identifierType);

  // --- the gate
  bool shouldRunOperations();
  bool networkIsReachable() const;
  bool isUsingApi();
  bool isTimeToRetry();
  int networkReachabilityStatus() const { return reachabilityStatus_.load(); }

  // --- posting steps
  void queueNextBeaconVisitRequestOperation();
  void queueNextEventRequestOperation();
  bool hasBeaconVisitToPost() const;
  bool hasEventToPost() const;
  std::size_t pendingBeaconVisitCount() const;
  std::size_t pendingEventCount() const;

  const std::shared_ptr<KSOperationQueue>& beaconApiOperationQueue() const { return queues_[0]; }
  const std::shared_ptr<KSOperationQueue>& siteApiOperationQueue() const { return queues_[1]; }
  const std::shared_ptr<KSOperationQueue>& beaconRegionApiOperationQueue() const { return queues_[2]; }
  const std::shared_ptr<KSOperationQueue>& beaconVisitApiOperationQueue() const { return queues_[3]; }
  const std::shared_ptr<KSOperationQueue>& eventApiOperationQueue() const { return queues_[4]; }
  std::optional<platform::location::Location> locationOfLastNearbySitesRequestOperation() const;

  // --- operation delegate
  bool operationShouldStart(const std::shared_ptr<KSOperation>& operation) override;
  void operationDidFinish(const std::shared_ptr<KSOperation>& operation) override;
  void operationDidCancel(const std::shared_ptr<KSOperation>&) override {}
  void operationDidLoadJSON(const std::shared_ptr<KSApiOperation>& operation, const platform::Value& json) override;
  void operationPaginatorDidLoadJSON(const std::shared_ptr<KSPaginatorOperation>& operation,
                                     const std::shared_ptr<KSPaginator>& paginator,
                                     const platform::Value& items) override;
  void operationDidFailWithError(const std::shared_ptr<KSApiOperation>& operation,
                                 const platform::Error& error) override;
  KSRange operationNeedsRange(const std::shared_ptr<KSPOSTSessionDataTaskOperation>& operation) override;
  std::optional<KSApiPostables> operationObjectsForRange(const std::shared_ptr<KSPOSTSessionDataTaskOperation>& operation,
                                                         KSRange range) override;
  void operationDidSucceed(const std::shared_ptr<KSPOSTSessionDataTaskOperation>& operation) override;

  void networkReachabilityDidChange(int status);

 private:
  struct Token {};

 public:
  KSApiOperationManager(Token, std::shared_ptr<KSApiClient> client, std::shared_ptr<KSUserDefaultsManager> defaults,
                        KSApiOperationManagerPorts ports, std::shared_ptr<platform::NotificationCenter> center);

 private:
  // A kind's records waiting to be posted. Batches leave from the front, so each costs its
  // own records however long the list.
  struct Item {
    std::shared_ptr<KSApiPostable> record;
    // The batches of its kind the cloud had taken at its previous failed send (or when it
    // was queued).
    std::uint64_t takenBefore = 0;
    std::uint32_t failedSends = 0;
    std::uint32_t failuresWhileOthersGo = 0;
    // The failed batch it was in, sent again alone (0: none yet): one bad record fails only
    // the records it was first sent with.
    std::uint64_t batch = 0;
  };
  struct Pending {
    mutable std::recursive_mutex lock;
    std::deque<Item> items;
    // The records at the front in the batch being sent (0 when none is): they stay in place
    // until it ends, as its answer removes or moves them by their places.
    std::size_t sending = 0;
    // The batches of this kind the cloud has taken, and the last failed batch's number.
    std::uint64_t taken = 0;
    std::uint64_t failedBatches = 0;
    // The failed post after which the next one goes at once (its batch taken or dropped).
    const void* nextAfterFailure = nullptr;
  };

  const std::shared_ptr<KSOperationQueue>& queueForType(std::int32_t type) const;
  // A live operation of the type in its own queue that also passes `same`.
  template <class Op, class Same>
  bool hasLiveOperation(std::int32_t type, Same same) const;
  void add(const std::shared_ptr<KSApiOperation>& operation);
  void queueNextPost(std::int32_t type);
  // What a failed post's answer does to its batch (see the class comment).
  void postFailed(const std::shared_ptr<KSPOSTSessionDataTaskOperation>& post, std::optional<std::int64_t> status);
  Pending& pendingFor(std::int32_t type);
  // Takes out, from the front of the pending records of the type, every one that cannot be
  // written as JSON, until `limit` writable ones lead or the list ends; logs each one.
  void dropUnwritableRecords(std::int32_t type, std::size_t limit);
  // The next batch of the type: at most `limit` records from the front, all of one failed
  // batch or none of any.
  KSRange nextBatch(std::int32_t type, std::size_t limit);
  const Pending& pendingFor(std::int32_t type) const;
  void setRetryAfterFromError(const platform::Error& error);
  // A call succeeded: the next failure without a usable "Retry-After" holds 10 s again.
  void callSucceeded();
  platform::Date now() const;
  // The gate for a request; when the retry time alone closes it, `again` is kept under `key`
  // (the latest of a key wins) and runs once the hold has ended. The key (a string, or a
  // callable that makes it) and `again` are made into what is kept only then: the gate is
  // asked on every advertisement, and is mostly open or shut without a hold.
  template <class Key, class Again>
  bool shouldRunOrDefer(Key&& key, Again&& again);
  enum class Gate { Open, Shut, Held };
  Gate gate();
  // The same request again, for an operation the retry time refused at its start.
  std::function<void()> againFor(const std::shared_ptr<KSOperation>& operation);
  void deferUntilHoldEnds(std::string key, std::function<void()> again);
  // Arms the timers for the end of the current hold (on uptime and, for a stored one, at its
  // date on the wall clock); when one fires and the gate is open, runs what was kept.
  void armHoldEnd();
  void holdEnded();
  // When the hold in force ends on uptime; none when there is none. Under retryMutex_.
  std::optional<platform::Uptime> holdEndLocked(platform::Date wall, platform::Uptime up,
                                                const std::optional<platform::Date>& retryAfter);

  const std::shared_ptr<KSApiClient> client_;
  const std::shared_ptr<KSUserDefaultsManager> defaults_;
  const KSApiOperationManagerPorts ports_;
  std::shared_ptr<platform::NotificationCenter> ownedCenter_;
  platform::NotificationCenter* center_ = nullptr;
  platform::NotificationCenter::ObserverToken reachabilityObserver_;
  platform::NotificationCenter::ObserverToken verifiedObserver_;
  std::shared_ptr<KSOperationQueue> queues_[5];
  std::atomic<int> reachabilityStatus_{-1};
  // The retry time the gate waits for, as the defaults hold it and on uptime: the one this
  // process set, and the one it found stored.
  struct RetryHold {
    platform::Date until;
    platform::Uptime untilUptime;
  };
  std::mutex retryMutex_;
  std::optional<RetryHold> retryHold_;
  std::optional<RetryHold> storedHold_;
  // The length of the last hold set without a usable "Retry-After" since a call last
  // succeeded; 0 when none was. The next such failure doubles it once that hold has ended.
  double backoffSeconds_ = 0;
  // When this manager was made: a stored hold's length counts from here.
  platform::Uptime startedAt_;
  // What the hold refused, by kind and target; at most kMaximumDeferred.
  static constexpr std::size_t kMaximumDeferred = 64;
  std::map<std::string, std::function<void()>> deferred_;
  std::shared_ptr<platform::dispatch::Queue> holdQueue_;
  std::shared_ptr<platform::dispatch::TimerSource> holdTimer_;
  std::shared_ptr<platform::dispatch::TimerSource> holdWallTimer_;
  mutable std::mutex locationMutex_;
  std::optional<platform::location::Location> lastNearbySitesLocation_;
  Pending visits_;
  Pending events_;
};

}  // namespace velmora::kestrine
