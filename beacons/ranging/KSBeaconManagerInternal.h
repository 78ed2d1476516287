#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "beacons/bluetooth/KSCentralManagerClientPorts.h"
#include "beacons/foundation/KSConfiguratorPorts.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSGCDMulticastDelegate.h"
#include "beacons/foundation/KSPlatformBundle.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconSyncResult.h"
#include "beacons/ranging/KSBeaconManagerInternalDelegate.h"
#include "beacons/ranging/KSBeaconRanger.h"
#include "beacons/ranging/KSLocationManagerClientDelegate.h"
#include "beacons/ranging/KSRememberedBeacons.h"
#include "beacons/storage/KSCacheState.h"
#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/core/Uptime.h"
#include "platform/core/Error.h"
#include "platform/core/Uuid.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {

class KSCentralManagerClient;
class KSConfigurator;
class KSInstanceProvider;
class KSLocalStoragePort;
class KSBeaconSyncRequesting;
class KSBeaconOperationFactory;
class KSBeaconOperationRef;

inline constexpr std::string_view KSNotificationLocationAuthorizationStatusDidChange =
    "KSNotificationLocationAuthorizationStatusDidChange";
inline constexpr std::string_view KSSiteManagerNotificationDidCacheSite = "KSSiteManagerNotificationDidCacheSite";
inline constexpr std::string_view KSSiteManagerNotificationDidRemoveCachedSite =
    "KSSiteManagerNotificationDidRemoveCachedSite";

// Results of cacheBeacon.
enum KSCacheBeaconResult : int {
  KSCacheBeaconResultNotCached = 0,
  KSCacheBeaconResultCachedWithoutSync = 1,
  KSCacheBeaconResultUpdatedWithSync = 2,
  KSCacheBeaconResultNewWithSync = 3,
};

// The hub of the beacon layer: starts and stops discovery (scans through the central client,
// passes through the ranger), turns every advertisement and every location-services
// sighting into the one live record of its beacon (from the cache, else the store, else
// new), feeds the ranger, and multicasts what it learns to its listeners.
//
// Sightings are matched on the serial work queue. The cache and its lookup maps change
// together under one lock, which is never held while calling out, so lookups may come from
// any thread. Listeners are called on the work queue.
class KSBeaconManagerInternal : public KSCentralManagerClientDelegate,
                                public KSLocationManagerClientDelegate,
                                public KSBeaconRangerDelegate,
                                public KSBeaconRangerCache,
                                public KSBeaconDelegate,
                                public KSDiscoveryControl,
                                public KSBeaconHubPort,
                                public std::enable_shared_from_this<KSBeaconManagerInternal> {
 public:
  static constexpr std::string_view kSingletonName = "KSBeaconManagerInternal";
  static constexpr std::string_view kWorkQueueLabel = "com.kestrine.beaconManagerInternal";

  struct Ports {
    std::shared_ptr<KSLocalStoragePort> store;             // null: the registered store, if any
    std::shared_ptr<KSBeaconSyncRequesting> sync;          // null: the registered API operation manager, if any
    std::shared_ptr<KSSessionRunningSource> session;       // null: the registry's session manager
    std::shared_ptr<KSBeaconRegionSource> regions;         // handed to the central client
    std::shared_ptr<KSBeaconOperationManaging> operations; // handed to the central client
    std::shared_ptr<KSBeaconOperationFactory> operationFactory;  // null: the registered one, if any
  };

  // The registry's hub.
  static std::shared_ptr<KSBeaconManagerInternal> sharedInternal();
  static std::shared_ptr<KSBeaconManagerInternal> sharedInternal(KSInstanceProvider& provider);
  // Makes the registry's hub with these ports on first use; it also becomes the beacons' hub port.
  static void installMaker(KSInstanceProvider& provider, Ports ports = {});
  static std::shared_ptr<KSBeaconManagerInternal> create(std::shared_ptr<KSInstanceProvider> provider,
                                                         Ports ports = {});
  ~KSBeaconManagerInternal() override;

  // Domain KSErrorDomain, code -1.
  static platform::Error errorWithDescription(std::string description);

  // --- listeners
  void addDelegate(const std::shared_ptr<KSBeaconManagerInternalDelegate>& delegate) {
    std::lock_guard lock(mutex_);
    multicast_.addDelegate(delegate, workQueue_);
  }
  void removeDelegate(const KSBeaconManagerInternalDelegate* delegate) {
    std::lock_guard lock(mutex_);
    multicast_.removeDelegate(delegate);
  }
  const KSGCDMulticastDelegate<KSBeaconManagerInternalDelegate>& multicastDelegate() const { return multicast_; }
  const std::shared_ptr<platform::dispatch::Queue>& workQueue() const { return workQueue_; }

  // --- discovery
  bool isBeaconDiscoveringEnabled() const;
  bool enableDiscoveringBeaconsWhenLocationServicesAvailable() const;
  bool isCurrentlyInSession() const;
  void setCurrentlyInSession(bool inSession);
  bool isDiscoveringBeacons() override { return isBeaconDiscoveringEnabled(); }
  void startDiscoveringBeacons() override;
  void stopDiscoveringBeacons() override;
  void cacheBeaconsForApp() override;
  bool isBluetoothPoweredOn() const;
  bool locationServicesAvailable() const;

  // --- cache lookups (any thread)
  std::vector<std::shared_ptr<KSBeacon>> allCachedBeacons() const;
  // Cached beacons passing the predicate (when given) whose access permits role 2.
  std::vector<std::shared_ptr<KSBeacon>> cachedBeaconsForRangingWithPredicate(
      const std::function<bool(const KSBeacon&)>& predicate) const;
  std::vector<std::shared_ptr<KSBeacon>> cachedBeaconsForRangingWithPredicate(
      const KSBeaconPredicate& predicate) override {
    return std::as_const(*this).cachedBeaconsForRangingWithPredicate(predicate);
  }
  std::shared_ptr<KSBeacon> cachedBeaconWithCacheIdentifier(const std::string& cacheIdentifier) override;
  std::shared_ptr<KSBeacon> cachedBeaconWithBluetoothAddress(const std::string& address) const;
  std::shared_ptr<KSBeacon> cachedBeaconWithIBeaconKey(const std::string& iBeaconKey) override;
  std::optional<std::uint64_t> cacheGeneration() const override {
    return cacheGeneration_.load(std::memory_order_acquire);
  }
  // Only a 32-character UID can match.
  std::shared_ptr<KSBeacon> cachedBeaconWithEddystoneUIDString(const std::string& uid) const;
  std::shared_ptr<KSBeacon> cachedBeaconWithProximityUUIDString(const std::optional<std::string>& proximityUUIDString,
                                                                std::optional<std::uint16_t> major,
                                                                std::optional<std::uint16_t> minor) const;
  std::shared_ptr<KSBeacon> cachedBeaconWithSerialNumber(const std::string& serialNumber) const;
  std::shared_ptr<KSBeacon> cachedBeaconWithBeaconID(const std::string& beaconID) const;
  std::optional<std::string> cacheIdentifierForBeacon(const std::shared_ptr<KSBeacon>& beacon) const;
  std::shared_ptr<KSBeacon> cachedBeaconForBeacon(const std::shared_ptr<KSBeacon>& beacon) const;
  std::optional<std::string> cacheIdentifierForPeripheralIdentifier(const platform::Uuid& peripheral) const;
  // The state, made empty on first use; nullptr for an empty ID.
  std::shared_ptr<KSCacheState> cacheStateForBeaconID(const std::string& beaconID);
  std::shared_ptr<KSCacheState> cacheStateForSiteID(const std::string& siteID);
  std::shared_ptr<KSCacheState> cacheStateForApp() const;
  std::optional<platform::Date> lastCacheRefreshForApp() const;
  std::optional<platform::Date> lastCacheRefreshForApp() override { return std::as_const(*this).lastCacheRefreshForApp(); }

  // --- cache changes
  int cacheBeacon(const std::shared_ptr<KSBeacon>& beacon, bool multicast) {
    return cacheBeacon(beacon, false, multicast);
  }
  // A KSCacheBeaconResult. Caching never downgrades: a sighting (not from the API, not
  // synced) of a cached beacon leaves it untouched and answers NotCached.
  int cacheBeacon(const std::shared_ptr<KSBeacon>& beacon, bool fromApi, bool multicast);
  void updateBeaconToSyncStatus(const std::shared_ptr<KSBeacon>& beacon, std::int64_t syncStatus);
  void removeCachedBeacon(const std::shared_ptr<KSBeacon>& beacon);
  void removeCachedBeaconsInArray(const std::vector<std::shared_ptr<KSBeacon>>& beacons);

  // --- bounds over a long run. A beacon that is neither synced nor restored, that no beacon
  // operation of this hub is using and that has not been heard for the quiet time leaves the
  // cache (listeners hear of it as a removal); so does, beyond the cap, the longest unheard
  // such beacon outside the current pass. Synced and restored beacons stay until discovery
  // stops. Sightings sweep the cache at most once a sweep interval, and sooner when it grows
  // past the cap.
  static constexpr double kQuietTimeBeforeEvictionInSeconds = 600.0;
  static constexpr double kCurrentPassTimeInSeconds = 30.0;
  static constexpr double kEvictionSweepIntervalInSeconds = 60.0;
  static constexpr std::size_t kMaximumCachedBeacons = 4096;
  std::size_t cachedBeaconCount() const;
  // What leaving the cache must not forget of a beacon, kept by the beacon's keys (address,
  // iBeacon key, Eddystone UID, peripheral) when the quiet sweep lets it go: that the cloud
  // answered it is not authorised (it is asked about again only a day after that answer, as
  // if it had stayed), and that its stay is under way (first discovered, and no visit ended
  // since), so that coming back is not a first discovery again. A record made for the beacon
  // when it is heard again takes both on. At most kMaximumRememberedBeacons beacons are kept,
  // the longest forgotten going first; stopping discovery forgets them all.
  static constexpr std::size_t kMaximumRememberedBeacons = 4096;
  std::size_t rememberedBeaconCount() const;
  // Sweeps now, on the caller's thread (the work queue, or a test's); answers how many went.
  std::size_t evictQuietBeacons();

  // --- store reads: only rows with a beacon ID count, and come back restored
  std::shared_ptr<KSBeacon> beaconFromLocalStorageForIBeaconKey(const std::string& key);
  std::shared_ptr<KSBeacon> beaconFromLocalStorageForBluetoothAddress(const std::string& address);
  std::shared_ptr<KSBeacon> beaconFromLocalStorageForEddystoneUIDString(const std::string& uid);

  // --- cloud sync: when to ask for the app's, a site's or a beacon's neighbourhood's beacons
  bool isCacheFullSyncEnabledForApp() const;
  bool isCacheFullSyncEnabledForSite() const;
  bool canCacheFullSyncForApp() const;
  bool shouldCacheFullSyncForApp() const;
  bool shouldCacheFullSyncForApp() override { return std::as_const(*this).shouldCacheFullSyncForApp(); }
  bool canCacheRefreshForApp() const;
  bool shouldCacheRefreshForApp() const { return canCacheRefreshForApp(); }
  bool canCacheFullSyncForSiteID(const std::string& siteID);
  bool shouldCacheFullSyncForSiteID(const std::string& siteID);
  bool canCacheRefreshForSiteID(const std::string& siteID) override;
  bool shouldCacheRefreshForSiteID(const std::string& siteID) override;
  // Each answers whether it asked for a sync.
  bool syncCachedBeaconsForApp();
  bool syncCachedBeaconsForSiteID(const std::string& siteID);
  bool syncCachedBeacon(const std::shared_ptr<KSBeacon>& beacon);
  // Ages the sync status of a synced or restored beacon by its network access.
  void validateSyncStatusForBeacon(const std::shared_ptr<KSBeacon>& beacon);
  // Called for every sighting: ages the beacon, then asks for the first sync that is due.
  void validateAndSyncBeacon(const std::shared_ptr<KSBeacon>& beacon);

  // Merges a sync result on the work queue, then calls the completion there.
  void cacheBeaconsFromSyncResult(const KSBeaconSyncResult& result, std::function<void()> completion);
  // The same, returning once merged. Called on the work queue itself it merges inline.
  void cacheBeaconsFromSyncResult(const KSBeaconSyncResult& result) override;

  // --- visits and sites
  // Finds the cached beacon of an ended visit (by address, else iBeacon key) and makes it
  // rediscover its peripheral.
  void processEndedBeaconVisit(const std::optional<std::string>& proximityUUIDString,
                               std::optional<std::uint16_t> major, std::optional<std::uint16_t> minor,
                               const std::optional<std::string>& bluetoothAddress);
  template <class Visit>
  void processEndedBeaconVisit(const Visit& visit) {
    processEndedBeaconVisit(visit.proximityUUIDString(), (visit.major)(), (visit.minor)(), visit.bluetoothAddress());
  }
  std::shared_ptr<KSBeacon> cachedBeaconForBeaconVisit(const std::optional<std::string>& proximityUUIDString,
                                                       std::optional<std::uint16_t> major,
                                                       std::optional<std::uint16_t> minor,
                                                       const std::optional<std::string>& bluetoothAddress) const;
  void siteManagerExitedSiteWithSiteID(const std::string&) {}

  // --- the central client
  bool centralManagerClientShouldScanForPeripherals(KSCentralManagerClient& client) override;
  void centralManagerClientDidUpdateState(KSCentralManagerClient& client) override;
  void centralManagerClientDidDiscoverPeripheral(KSCentralManagerClient& client, const platform::Uuid& peripheral,
                                                 const platform::Value& adData, int rssi,
                                                 const std::string& scanID) override;
  void centralManagerClientDidDiscoverAdData(KSCentralManagerClient& client, const platform::Uuid& peripheral,
                                             KSAdData&& adData, int rssi,
                                             const std::shared_ptr<const std::string>& scanID) override;
  // --- the location client
  void locationManagerClientDidRangeBeaconsInBeaconRegion(KSLocationManagerClient* client,
                                                          const std::vector<platform::location::Beacon>& beacons,
                                                          const std::shared_ptr<KSBeaconRegion>& region) override;
  // --- the ranger
  void beaconRangerDidRangeBeacons(KSBeaconRanger& ranger,
                                   const std::vector<std::shared_ptr<KSBeacon>>& beacons) override;
  // --- cached beacons
  Taken beaconDidUpdateMeasurements(const std::shared_ptr<KSBeacon>& beacon,
                                    const std::vector<std::shared_ptr<KSMeasurement>>& measurements) override;

  // --- beacon operations over Bluetooth. Each works on the cached beacon for the one given
  // (none when it is not cached), picks the operation by the beacon's feature bits, and
  // schedules it on the central client. Unsupported features fail at once on the caller's
  // thread; bad data-request arguments fail on the main queue; nothing is scheduled then.
  void updateFirmwareInBeacon(const std::shared_ptr<KSBeacon>& beacon, const std::string& toFirmwareVersion,
                              Success success, Status status, std::function<void(double)> progress,
                              Failure failure);
  void updateFirmwareInBeacon(const std::shared_ptr<KSBeacon>& beacon, Success success, Status status,
                              std::function<void(double)> progress, Failure failure) {
    updateFirmwareInBeacon(beacon, "latest", std::move(success), std::move(status), std::move(progress),
                           std::move(failure));
  }
  void updateSettingsInBeacon(const std::shared_ptr<KSBeacon>& beacon, Success success, Status status,
                              Failure failure);
  // --- crowd-sourced settings updates: at most one attempt per cached beacon, and one a minute
  bool crowdSourceBeaconUpdates() const;
  bool shouldCrowdSourceUpdateBeacon(const std::shared_ptr<KSBeacon>& beacon) const;
  void crowdSourceUpdateBeacon(const std::shared_ptr<KSBeacon>& beacon, Success success, Status status,
                               Failure failure);
  void sendDataRequest(const platform::Bytes& request, const std::shared_ptr<KSBeacon>& beacon,
                       std::uint64_t endpoint, Success success, Status status, Failure failure) override;
  void sendDataRequests(const std::vector<platform::Bytes>& requests, const std::shared_ptr<KSBeacon>& beacon,
                        std::uint64_t endpoint, Success success, Status status, Failure failure) override;
  void transportDataRequest(const platform::Bytes& request, const std::shared_ptr<KSBeacon>& beacon,
                            std::uint64_t endpoint, Success success, Status status, Failure failure) override;
  void updateSettingsInBeacon(const std::shared_ptr<KSBeacon>& beacon, const platform::Dict& settings,
                              Success success, Status status, Failure failure) override;
  void sendOpcode(std::int32_t opcode, const std::optional<platform::Bytes>& data,
                  const std::shared_ptr<KSBeacon>& beacon, Success success, Failure failure) override;

  const std::shared_ptr<KSBeaconRanger>& beaconRanger() const { return ranger_; }
  std::shared_ptr<KSCentralManagerClient> centralManagerClient() const {
    std::lock_guard lock(centralMutex_);
    return central_;
  }

 private:
  struct Token {};

 public:
  KSBeaconManagerInternal(Token, std::shared_ptr<KSInstanceProvider> provider, Ports ports);

 private:
  struct Sighting;
  void start();
  void subscribe();
  void processAdvertisement(Sighting& s);
  void processLocationRanging(const std::vector<platform::location::Beacon>& beacons,
                              const std::shared_ptr<KSBeaconRegion>& region);
  void locationAuthorizationStatusDidChange();
  void applicationDidEnterBackground();
  // Drops the cached beacons that are neither synced nor unauthorized, except those heard
  // within the ranger's window (KSBeaconRanger::kScanMonitorLifetimeInSeconds), which keep
  // their records; those dropped are remembered as by the quiet sweep.
  void applicationDidBecomeActive();
  void sessionDidBeginOrResume();
  void sessionDidEnd();
  // The full sync at discovery start, the site notifications and the crowd-sourced
  // settings step of a pass.
  void startFullSyncForAppIfDue();
  // The two steps of a sighting's sync check on the beacon's sync state as read; the first
  // answers whether it changed the status.
  bool validateSyncStatusForBeacon(const std::shared_ptr<KSBeacon>& beacon, const KSBeacon::SyncState& read);
  bool syncCachedBeacon(const std::shared_ptr<KSBeacon>& beacon, const KSBeacon::SyncState& read);
  struct SyncOptions;
  // The same with the options already read.
  bool syncCachedBeacon(const std::shared_ptr<KSBeacon>& beacon, const KSBeacon::SyncState& read,
                        const SyncOptions& options);
  void siteManagerDidCacheSite(const std::string& siteID);
  void siteManagerDidRemoveCachedSite(const std::string& siteID);
  void mergeSyncResult(const KSBeaconSyncResult& result);
  std::shared_ptr<KSBeaconSyncRequesting> sync() const;
  // The same with the options already read (null: no configurator).
  std::shared_ptr<KSBeaconSyncRequesting> sync(const SyncOptions* options) const;
  // Copies of a cache state's dates, read under cacheMutex_.
  // When the last full sync and refresh completed, on uptime, and the latest modification
  // date the cloud gave.
  struct CacheDates {
    std::optional<platform::Uptime> lastCompletedFullSync, lastCompletedRefresh;
    std::optional<platform::Date> latestModifiedAt;
  };
  CacheDates appDates() const;
  CacheDates siteDates(const std::string& siteID);
  bool expired(const std::optional<platform::Uptime>& at, double seconds) const;
  void crowdSourceUpdates(const std::vector<std::shared_ptr<KSBeacon>>& candidates);
  std::shared_ptr<KSBeaconOperationFactory> operationFactory() const;
  // Sets the operation's blocks and schedules it; `result` turns the finished operation into
  // what the caller's success block receives.
  void schedule(const std::shared_ptr<KSBeacon>& beacon, const std::shared_ptr<KSBeaconOperationRef>& operation,
                Success success, Status status,
                std::function<void(double)> progress, Failure failure,
                std::function<platform::Value(const KSBeaconOperationRef&)> result);
  void failOnMainQueue(Failure failure, std::string message);

  std::shared_ptr<KSBeacon> cachedBeaconLocked(const std::string& cacheIdentifier) const;  // under cacheMutex_
  std::optional<std::string> cacheIdentifierForBeaconLocked(const KSBeacon& beacon) const;  // under cacheMutex_
  void mapIdentifiersLocked(const KSBeacon& beacon, const std::string& cacheIdentifier);    // under cacheMutex_
  void mapKeysLocked(const std::string& cacheIdentifier, std::optional<std::string> address,  // under cacheMutex_
                     std::optional<std::string> iBeaconKey, std::optional<std::string> uid);
  // A new record's identity keys, as its getters would answer them (texts not yet upper-cased).
  struct SightedKeys {
    const std::optional<std::string>* bluetoothAddress = nullptr;
    const std::optional<std::string>* iBeaconKey = nullptr;
    const std::optional<std::string>* uid = nullptr;
    const platform::Uuid* peripheral = nullptr;
  };
  // cacheIdentifierForBeaconLocked for a record whose keys are those given.
  const std::string* cacheIdentifierForKeysLocked(const SightedKeys& keys) const;  // under cacheMutex_
  // cacheBeacon(beacon, true, true) for a record made from a sighting, whose keys are those
  // given; answers the record's cache identifier afterwards.
  std::optional<std::string> cacheSightedBeacon(const std::shared_ptr<KSBeacon>& beacon, const SightedKeys& keys);
  void removeCachedBeaconLocked(const KSBeacon& beacon);                                    // under cacheMutex_
  void evictCachedBeaconLocked(const KSBeacon& beacon);                                     // under cacheMutex_
  // The keys a beacon cached under cacheIdentifier is remembered by: its indexed keys and its
  // peripheral, each with its kind in front.
  std::vector<std::string> rememberedKeysLocked(const std::string& cacheIdentifier,
                                                const std::optional<platform::Uuid>& peripheral) const;
  void rememberEvictedLocked(const KSBeacon& beacon);                                       // under cacheMutex_
  // Hands what was remembered of a beacon to its new record, cached under cacheIdentifier;
  // answers whether its stay goes on (its first discovery was told before it left).
  bool resumeRemembered(const std::shared_ptr<KSBeacon>& beacon, const std::string& cacheIdentifier);
  void evictQuietBeaconsIfDue(platform::Uptime now);
  bool evictionDueLocked(platform::Uptime now) const;  // under cacheMutex_
  void noteHeard(const std::shared_ptr<KSBeacon>& beacon, platform::Uptime at);
  void noteHeard(const std::string& cacheIdentifier, platform::Uptime at);
  std::shared_ptr<KSBeacon> restored(std::shared_ptr<KSBeacon> fromStore);
  std::shared_ptr<KSLocalStoragePort> store() const;
  void storeBeacon(const std::shared_ptr<KSBeacon>& beacon);
  platform::Date now() const;
  platform::Uptime uptimeNow() const;
  template <class M, class... A>
  void multicast(M method, A&&... args) {
    multicast_.invoke(method, shared_from_this(), std::forward<A>(args)...);
  }

  // Held weakly: the registry keeps the hub, and a strong reference back would keep both
  // alive for good.
  const std::weak_ptr<KSInstanceProvider> provider_;
  const KSPlatformBundle platform_;
  const Ports ports_;
  std::shared_ptr<platform::dispatch::Scheduler> scheduler_;
  // The scheduler's clock, held: every sighting reads it twice, and asking the scheduler for
  // it hands out a counted reference each time.
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<platform::NotificationCenter> center_;
  std::shared_ptr<KSConfigurator> configurator_;
  // The options every sighting's sync checks read, read from the configurator again only
  // once they changed there. Needs configurator_.
  struct SyncOptions {
    bool usingApi = false;
    bool fullSyncForApp = false;
    bool fullSyncForSite = false;
    bool discoverBeaconsNearby = false;
    double cacheRefreshTimeInterval = 0;
  };
  SyncOptions syncOptions() const;
  mutable std::mutex syncOptionsMutex_;
  mutable std::uint64_t syncOptionsGeneration_ = 0;  // 0: not read yet
  mutable SyncOptions syncOptions_;
  // The registry's sync requester once found; see sync().
  mutable std::mutex syncRequesterMutex_;
  mutable std::weak_ptr<KSBeaconSyncRequesting> syncRequester_;
  std::shared_ptr<platform::dispatch::Queue> workQueue_;
  KSGCDMulticastDelegate<KSBeaconManagerInternalDelegate> multicast_;
  std::shared_ptr<KSBeaconRanger> ranger_;
  // Set once at start, while the central's first state report may already run on another
  // thread: read through centralManagerClient().
  mutable std::mutex centralMutex_;
  std::shared_ptr<KSCentralManagerClient> central_;  // under centralMutex_
  std::vector<platform::NotificationCenter::ObserverToken> observers_;

  std::mutex mutex_;  // listener changes
  // Start, stop and their triggers run one at a time; held while calling the ranger and the
  // central client, which never call back into it (they read the flags, which need no lock).
  std::recursive_mutex discoveryMutex_;
  std::atomic<bool> discovering_{false};
  std::atomic<bool> deferredStart_{false};
  std::atomic<bool> inSession_{false};

  mutable std::mutex cacheMutex_;  // the cache, its maps and the cache states
  // Goes up, under cacheMutex_, with every change of the cache or its key maps.
  std::atomic<std::uint64_t> cacheGeneration_{1};
  void cacheChangedLocked() { cacheGeneration_.fetch_add(1, std::memory_order_release); }
  // What the location reports' beacons were last found as, by UUID, major and minor: the
  // UUID's text and the cached beacon its key maps to (held weakly), good while the cache
  // generation stays the one they were found under. Touched only by processLocationRanging
  // on the work queue.
  struct RangingKey {
    platform::Uuid uuid;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const RangingKey&, const RangingKey&) = default;
  };
  struct RangingKeyHash {
    std::size_t operator()(const RangingKey& k) const noexcept {
      return platform::UuidHash{}(k.uuid) ^ ((std::size_t{k.major} << 16 | k.minor) * 0x9E3779B97F4A7C15ULL);
    }
  };
  struct RangingMemo {
    std::string uuid;
    bool lookedUp = false;
    std::weak_ptr<KSBeacon> beacon;  // empty: the cache had none
  };
  std::unordered_map<RangingKey, RangingMemo, RangingKeyHash> rangingMemo_;
  std::uint64_t rangingMemoGeneration_ = 0;
  // The cached beacon the last iBeacon advertisement matched by its key, found by that
  // advertisement's UUID text, major and minor, good while the cache generation stays the one
  // it was matched under: a run of one beacon's frames builds no key and hashes nothing to
  // find it. Under cacheMutex_.
  struct AdvertisementMatch {
    std::uint64_t generation = 0;  // never a cache generation
    std::string proximityUUID;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::weak_ptr<KSBeacon> beacon;
  };
  AdvertisementMatch lastAdvertisementMatch_;
  // A new random cache identifier (a version-4 UUID's text), cut from system random bytes
  // fetched a batch at a time. Under cacheMutex_.
  std::string newCacheIdentifierLocked();
  // Caches a record under a new identifier (not yet indexed by its keys); answers the identifier.
  std::string addNewLocked(const std::shared_ptr<KSBeacon>& beacon);  // under cacheMutex_
  std::array<std::uint8_t, 16 * 32> randomBytes_{};
  std::size_t randomBytesUsed_ = sizeof(randomBytes_);
  std::unordered_map<std::string, std::shared_ptr<KSBeacon>> beaconForCacheIdentifier_;
  std::unordered_map<std::string, std::string> cacheIdentifierForBTAddress_;
  std::unordered_map<std::string, std::string> cacheIdentifierForIBeaconKey_;
  std::unordered_map<std::string, std::string> cacheIdentifierForEddystoneUIDString_;
  std::unordered_map<platform::Uuid, std::string, platform::UuidHash> cacheIdentifierForPeripheralIdentifier_;
  // The keys (upper case) each cached beacon is indexed under, so that a key its record
  // replaced (a major or minor changed by a settings update) leaves the index.
  struct IndexedKeys {
    std::string address, iBeaconKey, uid;
  };
  std::unordered_map<std::string, IndexedKeys> indexedKeysForCacheIdentifier_;
  std::unordered_map<std::string, std::shared_ptr<KSCacheState>> cacheStateForBeaconID_;
  std::unordered_map<std::string, std::shared_ptr<KSCacheState>> cacheStateForSiteID_;
  std::shared_ptr<KSCacheState> cacheStateForApp_;
  std::unordered_map<std::string, platform::Uptime> attemptedBeaconSettingsUpdateAtForCacheIdentifier_;
  std::optional<platform::Uptime> lastCrowdSourceUpdateAttempt_;
  // When each cached beacon was last sighted, and how many of this hub's beacon operations
  // use it; the eviction sweep reads both.
  std::unordered_map<std::string, platform::Uptime> lastHeardAtForCacheIdentifier_;
  std::unordered_map<std::string, std::size_t> operationsForCacheIdentifier_;
  std::optional<platform::Uptime> lastEvictionSweep_;
  std::size_t cacheSizeAtLastSweep_ = 0;
  // Beacons the sweep let go, each by every key it is known by.
  KSRememberedBeacons remembered_{kMaximumRememberedBeacons};
};

}  // namespace velmora::kestrine
