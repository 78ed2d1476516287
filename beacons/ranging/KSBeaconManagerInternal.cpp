/*
 * Turns Bluetooth advertisements and location-service ranging into cached beacon records, keeps
 * those records bounded, and decides when to ask the cloud about them. Advertisements arrive from
 * the central client and are handled on a serial work queue. Each is matched to a record by
 * Bluetooth address, iBeacon key, Eddystone UID or peripheral, or else taken from the store or
 * newly made. The record is then handed to the ranger and validated, which may start an app, site
 * or nearby sync. All cache maps, per-site and per-beacon cache states and remembered evictions
 * sit under cacheMutex_; discovery on and off sits under discoveryMutex_ and atomics. Changes
 * reach listeners through multicast, never while cacheMutex_ is held.
 */
#include "beacons/ranging/KSBeaconManagerInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "beacons/bluetooth/KSCentralManagerClient.h"
#include "beacons/foundation/KSCacher.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSAdDataConstants.h"
#include "beacons/model/KSBeaconArray.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSBeaconUpdates.h"
#include "beacons/model/KSBeaconUtilities.h"
#include "beacons/model/KSEddystone.h"
#include "beacons/model/KSLocalStoragePort.h"
#include "beacons/ranging/KSBeaconOperationFactory.h"
#include "beacons/ranging/KSBeaconSyncRequesting.h"
#include "beacons/ranging/KSPlatformRegionAdditions.h"
#include "beacons/ranging/KSRangedBeaconLists.h"
#include "beacons/ranging/KSRangingServicePorts.h"
#include "beacons/ranging/KSSessionManager.h"
#include "platform/app/Application.h"
#include "platform/core/Log.h"
#include "platform/crypto/RandomBytes.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/location/LocationManager.h"

namespace velmora::kestrine {

namespace {

constexpr std::string_view kLog = "KSBeaconManagerInternal";

// ASCII letters only: other bytes, including UTF-8 sequences, pass through unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Empty text reads as absent, so no map is ever keyed by an empty string.
std::optional<std::string> textOf(const platform::Value& v) {
  if (const auto* s = v.string(); s && !s->empty()) return *s;
  return std::nullopt;
}

// Values outside 0 to 65535, and non-numbers, read as absent. For example, 70000 and -1 both give
// nullopt.
std::optional<std::uint16_t> uint16Of(const platform::Value& v) {
  auto n = v.toInt64();
  if (!n || *n < 0 || *n > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::string> eddystoneUIDOf(const KSBeacon& b) {
  auto e = b.eddystone();
  return e ? e->UIDString() : std::nullopt;
}

}  // namespace

// One advertisement as the central client reported it, read once.
// It comes either as the parsed record or, once plug-ins have had it, as a dictionary; the
// record's dictionary form is made only when the beacon record takes it over.
struct KSBeaconManagerInternal::Sighting {
  // A sighting is read once, on the work queue, and used only by the call that read it.
  Sighting() = default;
  Sighting(const Sighting&) = delete;  // type may point into typeText
  Sighting& operator=(const Sighting&) = delete;

  platform::Uuid peripheral;
  platform::Value adData;
  std::shared_ptr<const KSParsedAdDataRecord> record;
  int rssi = 0;
  // The scan manager's shared text, handed on to the ranger as it is.
  std::shared_ptr<const std::string> scanID;

  // The frame's type key: the record's own text, or typeText read from the dictionary.
  std::string_view type;
  // Owns the dictionary's type text. With a parsed record, type views the record's own text
  // instead, and this stays empty.
  std::string typeText;
  // The UUID text as the record holds it (the sighting keeps the record), or as copied into
  // proximityUUIDText from a dictionary: a cached beacon's sighting needs it only for its key.
  std::optional<std::string_view> proximityUUID;
  // Set only on the dictionary path. On the record path, proximityUUID views text inside the
  // record, which stays valid because record is held.
  std::optional<std::string> proximityUUIDText;
  std::optional<std::string> bluetoothAddress, uid, url, iBeaconKey;
  std::optional<std::uint16_t> major, minor;
  std::optional<platform::Bytes> identifierData;
  // Set even when no key could be made, so a missing key is not recomputed.
  bool keyMade = false;

  // Both paths fill the same fields with the same rules: empty texts and empty byte strings are
  // absent, and major and minor must fit 16 bits.
  void read() {
    if (record) {
      readRecord(record->adData());
      return;
    }
    typeText = textOf(adData[KSAdDataTypeKey]).value_or("");
    type = typeText;
    proximityUUIDText = textOf(adData[KSAdDataProximityUUIDStringKey]);
    if (proximityUUIDText) proximityUUID = *proximityUUIDText;
    major = uint16Of(adData[KSAdDataMajorKey]);
    minor = uint16Of(adData[KSAdDataMinorKey]);
    bluetoothAddress = textOf(adData[KSAdDataBluetoothAddressStringKey]);
    uid = textOf(adData[KSAdDataEddystoneUIDStringKey]);
    url = textOf(adData[KSAdDataEddystoneURLStringKey]);
    if (const auto* bytes = adData[KSAdDataIdentifierDataKey].bytes(); bytes && !bytes->empty()) {
      identifierData = *bytes;
    }
  }
  // The same reads from the record's typed fields, as its dictionary form would give them.
  void readRecord(const KSAdData& r) {
    // Each text made in place in its field (they are read into a fresh sighting, once).
    const auto text = [&](KSAdDataField f, std::optional<std::string>& into) {
      // An empty text leaves the field absent, as textOf does on the dictionary path.
      if (auto t = r.text(f); t && !t->empty()) into.emplace(*t);
    };
    const auto u16 = [&](KSAdDataField f) -> std::optional<std::uint16_t> {
      auto n = r.integer(f);
      if (!n || *n < 0 || *n > 0xFFFF) return std::nullopt;
      return static_cast<std::uint16_t>(*n);
    };
    // A view into the record. It stays valid because the sighting, and later the beacon record,
    // keeps the record alive.
    type = r.typeKey();
    if (auto t = r.text(KSAdDataField::ProximityUUIDString); t && !t->empty()) proximityUUID = *t;
    major = u16(KSAdDataField::Major);
    minor = u16(KSAdDataField::Minor);
    text(KSAdDataField::BluetoothAddressString, bluetoothAddress);
    text(KSAdDataField::EddystoneUIDString, uid);
    text(KSAdDataField::EddystoneURLString, url);
    // Copied out of the record so that identifierData owns its bytes whichever path filled it.
    if (auto bytes = r.bytes(KSAdDataField::IdentifierData); bytes && !bytes->empty()) {
      identifierData = platform::Bytes(bytes->begin(), bytes->end());
    }
  }
  // The iBeacon key, made from the UUID, major and minor read: only when the beacon is looked
  // up by it (a beacon matched as the last one was needs none). Before any read of iBeaconKey.
  void makeIBeaconKey() {
    // Idempotent: later calls return at once, so every path that reads iBeaconKey can call it.
    if (keyMade) return;
    iBeaconKey = KSBeaconUtilities::iBeaconKeyForProximityUUIDString(proximityUUID, major, minor);
    keyMade = true;
  }
  // Matched by the iBeacon key alone: no Bluetooth address comes first, and a key can be made.
  bool matchedByIBeaconKey() const { return !bluetoothAddress && proximityUUID && major && minor; }
  // An owned copy for the beacon's setters, which keep the text beyond the sighting.
  std::optional<std::string> proximityUUIDString() const {
    return proximityUUID ? std::optional<std::string>(std::in_place, *proximityUUID) : std::nullopt;
  }
  // Hands the advertisement to the beacon record, as the parsed record when there is one (the
  // sighting keeps a reference, which proximityUUID reads); called once.
  void giveTo(KSBeacon& beacon) {
    // The battery level is set only when the advertisement carries one, so a frame without it
    // keeps the last known level.
    if (record) {
      if (auto battery = record->adData().valueForField(KSAdDataField::BatteryLevel); !battery.isAbsent()) {
        beacon.setLastKnownBatteryLevel(battery);
      }
      // The record is shared, not copied.
      beacon.setAdData(record, type);
      return;
    }
    if (auto battery = adData[KSAdDataBatteryLevelKey]; !battery.isAbsent()) beacon.setLastKnownBatteryLevel(battery);
    // The dictionary is moved out, leaving adData empty; this is why giveTo may run only once per
    // sighting.
    beacon.setAdData(std::move(adData), type);
  }
  // iBeaconKey counts only after makeIBeaconKey. Callers make the key before asking this.
  bool hasAnyIdentifier() const { return iBeaconKey || bluetoothAddress || uid || url || identifierData; }
};

// --- making

std::shared_ptr<KSBeaconManagerInternal> KSBeaconManagerInternal::sharedInternal() {
  // Goes through the process-wide provider, which must have had a maker installed.
  return sharedInternal(*KSInstanceProvider::sharedProvider());
}

std::shared_ptr<KSBeaconManagerInternal> KSBeaconManagerInternal::sharedInternal(KSInstanceProvider& provider) {
  // Made by the registry's maker (the SDK's, with the region manager, the store and the
  // location client wired), never by one of its own with fewer ports.
  return provider.singleton<KSBeaconManagerInternal>(kSingletonName, nullptr);
}

// The ports are captured by value, so every hub the maker creates gets the same wiring. The new
// hub is also published as the hub port's shared, unowned instance.
void KSBeaconManagerInternal::installMaker(KSInstanceProvider& provider, Ports ports) {
  provider.installMaker<KSBeaconManagerInternal>(std::string(kSingletonName), [ports](KSInstanceProvider& p) {
    auto hub = create(p.shared_from_this(), ports);
    KSBeaconHubPort::setSharedUnowned(hub);
    return hub;
  });
}

// start needs shared_from_this for the ranger's and central client's weak links, so it cannot run
// in the constructor.
std::shared_ptr<KSBeaconManagerInternal> KSBeaconManagerInternal::create(std::shared_ptr<KSInstanceProvider> provider,
                                                                         Ports ports) {
  auto hub = std::make_shared<KSBeaconManagerInternal>(Token{}, std::move(provider), std::move(ports));
  hub->start();
  return hub;
}

// The provider is held weakly, which is why start, sync and operationFactory lock it before use.
KSBeaconManagerInternal::KSBeaconManagerInternal(Token, std::shared_ptr<KSInstanceProvider> provider, Ports ports)
    : provider_(provider), platform_(provider->platform()), ports_(std::move(ports)) {
  const auto& platform = platform_;
  scheduler_ = platform.scheduler ? platform.scheduler : platform::dispatch::Scheduler::shared();
  clock_ = scheduler_->clock();
  center_ = platform.notificationCenter;
  configurator_ = KSConfigurator::sharedConfigurator(*provider);
  workQueue_ = scheduler_->makeSerialQueue(std::string(kWorkQueueLabel));
  // The app's cache state runs on the scheduler's clock, the same clock as uptimeNow, so the
  // expiry checks compare like with like.
  cacheStateForApp_ = std::make_shared<KSCacheState>(scheduler_->clock());
}

void KSBeaconManagerInternal::start() {
  std::weak_ptr<KSBeaconManagerInternal> weak = weak_from_this();
  auto provider = provider_.lock();
  // The ranger gets the hub weakly, both as its beacon cache and as its delegate, so the ranger
  // does not keep the hub alive.
  ranger_ = KSBeaconRanger::create(scheduler_, KSBeaconRanger::serialQueue(*provider), center_,
                                   std::weak_ptr<KSBeaconRangerCache>(shared_from_this()));
  ranger_->setDelegate(std::weak_ptr<KSBeaconRangerDelegate>(shared_from_this()));
  auto session = ports_.session;
  // The session port wins. Otherwise the registry's session manager is used, and it also decides
  // the starting inSession_ below.
  if (!session) {
    session = KSSessionManager::sharedManager(*provider);
  }
  // The operation manager: the port given, else the registry's (none when no maker is installed).
  auto operations = ports_.operations;
  if (!operations) {
    operations = provider->singleton<KSBeaconOperationManaging>(KSBeaconOperationManagerSingletonName, nullptr);
  }
  // The central client gets the hub weakly as its delegate, plus the region, operation and session
  // ports. An operations port may still be null here.
  auto central = KSCentralManagerClient::initWithDelegate(
      provider, {std::weak_ptr<KSCentralManagerClientDelegate>(shared_from_this()), ports_.regions, operations,
                 session});
  {
    // Stored under centralMutex_ because centralManagerClient() may be read from other threads.
    // Client callbacks can arrive before this assignment, which is why they use the client passed
    // to them.
    std::lock_guard lock(centralMutex_);
    central_ = std::move(central);
  }
  subscribe();
  // Only the starting value. The session notifications subscribed above keep it current
  // afterwards.
  inSession_.store(session && session->isSessionRunning());
}

void KSBeaconManagerInternal::subscribe() {
  // Without a notification center, no authorization, app-state, site or session changes are
  // followed.
  if (!center_) return;
  std::weak_ptr<KSBeaconManagerInternal> weak = weak_from_this();
  // Each observer holds the hub weakly and is dropped silently once the hub is gone. The tokens
  // are kept so the destructor can remove them.
  auto on = [&](std::string_view name, std::function<void(KSBeaconManagerInternal&, const platform::Notification&)> f) {
    observers_.push_back(center_->addObserver(std::string(name), nullptr, nullptr,
                                              [weak, f = std::move(f)](const platform::Notification& n) {
                                                if (auto self = weak.lock()) f(*self, n);
                                              }));
  };
  // A site notification without a non-empty site ID in its userInfo is ignored.
  auto siteID = [](const platform::Notification& n) {
    return textOf(platform::Value(n.userInfo)[KSSiteManagerNotificationSiteIDItem]);
  };
  on(KSNotificationLocationAuthorizationStatusDidChange,
     [](auto& self, const auto&) { self.locationAuthorizationStatusDidChange(); });
  on(platform::app::kDidEnterBackgroundNotification, [](auto& self, const auto&) { self.applicationDidEnterBackground(); });
  on(platform::app::kDidBecomeActiveNotification, [](auto& self, const auto&) { self.applicationDidBecomeActive(); });
  on(KSSiteManagerNotificationDidCacheSite, [siteID](auto& self, const auto& n) {
    if (auto id = siteID(n)) self.siteManagerDidCacheSite(*id);
  });
  on(KSSiteManagerNotificationDidRemoveCachedSite, [siteID](auto& self, const auto& n) {
    if (auto id = siteID(n)) self.siteManagerDidRemoveCachedSite(*id);
  });
  on(KSSessionManagerNotificationDidBeginSession, [](auto& self, const auto&) { self.sessionDidBeginOrResume(); });
  on(KSSessionManagerNotificationDidResumeSession, [](auto& self, const auto&) { self.sessionDidBeginOrResume(); });
  on(KSSessionManagerNotificationDidEndSession, [](auto& self, const auto&) { self.sessionDidEnd(); });
}

KSBeaconManagerInternal::~KSBeaconManagerInternal() {
  if (center_) {
    for (const auto& token : observers_) center_->removeObserver(token);
  }
  // Stop without telling anyone: listeners cannot be handed a hub that is going away.
  if (ranger_) ranger_->stopRangingBeacons();
  if (auto central = centralManagerClient(); central && central->isScanningEnabled()) central->stopScan();
  multicast_.removeAllDelegates();
}

// Every hub error has KSErrorDomain and code -1; only the description tells them apart.
platform::Error KSBeaconManagerInternal::errorWithDescription(std::string description) {
  platform::Error error;
  error.domain = std::string(KSErrorDomain);
  error.code = -1;
  error.localizedDescription = std::move(description);
  return error;
}

platform::Date KSBeaconManagerInternal::now() const { return clock_->now(); }
platform::Uptime KSBeaconManagerInternal::uptimeNow() const { return clock_->uptimeNow(); }

// The store port wins; otherwise the shared local store is used.
std::shared_ptr<KSLocalStoragePort> KSBeaconManagerInternal::store() const {
  return ports_.store ? ports_.store : KSLocalStoragePort::shared();
}

// --- discovery

bool KSBeaconManagerInternal::isBeaconDiscoveringEnabled() const { return discovering_.load(); }
// True while a start waits for location services, set by startDiscoveringBeacons and
// locationAuthorizationStatusDidChange.
bool KSBeaconManagerInternal::enableDiscoveringBeaconsWhenLocationServicesAvailable() const {
  return deferredStart_.load();
}
bool KSBeaconManagerInternal::isCurrentlyInSession() const { return inSession_.load(); }
void KSBeaconManagerInternal::setCurrentlyInSession(bool inSession) { inSession_.store(inSession); }

bool KSBeaconManagerInternal::isBluetoothPoweredOn() const {
  auto central = centralManagerClient();
  return central && central->isCentralManagerPoweredOn();
}

// The configurator can waive the check. Otherwise there must be a location client, location
// services must be on, and authorization must be "always" or "when in use". Any other status,
// including not determined, answers false.
bool KSBeaconManagerInternal::locationServicesAvailable() const {
  if (configurator_ && configurator_->runWithoutLocationServicesAuthorization()) return true;
  const auto& location = platform_.location;
  if (!location || !location->locationServicesEnabled()) return false;
  const auto status = location->authorizationStatus();
  return status == platform::location::AuthorizationStatus::AuthorizedAlways ||
         status == platform::location::AuthorizationStatus::AuthorizedWhenInUse;
}

// A start that is already running does nothing. A start without location services is only
// remembered in deferredStart_ and resumed by locationAuthorizationStatusDidChange.
void KSBeaconManagerInternal::startDiscoveringBeacons() {
  std::lock_guard lock(discoveryMutex_);
  if (discovering_.load()) return;
  if (!locationServicesAvailable()) {
    deferredStart_.store(true);
    return;
  }
  multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalWillStartDiscoveringBeacons);
  // Ranging runs only within a session; sessionDidBeginOrResume starts it later otherwise.
  if (isCurrentlyInSession()) ranger_->startRangingBeacons();
  // Set before the scan starts, because centralManagerClientShouldScanForPeripherals answers from
  // this flag.
  discovering_.store(true);
  deferredStart_.store(false);
  centralManagerClient()->scanForPeripherals();
  startFullSyncForAppIfDue();
  multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidStartDiscoveringBeacons);
}

// Stopping forgets the whole cache, including identifiers, per-site and per-beacon states,
// remembered evictions and crowd-source attempts. A new app cache state makes the app's full sync
// due again on the next start.
void KSBeaconManagerInternal::stopDiscoveringBeacons() {
  std::lock_guard lock(discoveryMutex_);
  ranger_->stopRangingBeacons();
  centralManagerClient()->stopScan();
  discovering_.store(false);
  deferredStart_.store(false);
  {
    std::lock_guard cache(cacheMutex_);
    // Marks the cache changed before the maps are cleared, so matches remembered against the old
    // maps are not reused.
    cacheChangedLocked();
    beaconForCacheIdentifier_.clear();
    cacheIdentifierForBTAddress_.clear();
    cacheIdentifierForIBeaconKey_.clear();
    cacheIdentifierForEddystoneUIDString_.clear();
    cacheIdentifierForPeripheralIdentifier_.clear();
    indexedKeysForCacheIdentifier_.clear();
    cacheStateForSiteID_.clear();
    cacheStateForBeaconID_.clear();
    attemptedBeaconSettingsUpdateAtForCacheIdentifier_.clear();
    lastHeardAtForCacheIdentifier_.clear();
    lastEvictionSweep_.reset();
    cacheSizeAtLastSweep_ = 0;
    remembered_.clear();
    lastCrowdSourceUpdateAttempt_.reset();
    cacheStateForApp_ = std::make_shared<KSCacheState>(scheduler_->clock());
  }
  multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidStopDiscoveringBeacons);
}

void KSBeaconManagerInternal::cacheBeaconsForApp() {
  // Asks only for beacons modified after the latest modification the app's cache state knows.
  if (!shouldCacheRefreshForApp()) return;
  if (auto requester = sync()) requester->syncAllBeaconsForAppModifiedAfter(appDates().latestModifiedAt);
}

void KSBeaconManagerInternal::locationAuthorizationStatusDidChange() {
  std::lock_guard lock(discoveryMutex_);
  const bool available = locationServicesAvailable();
  // Returning location services resume a deferred start. Losing them stops discovery. The order
  // matters: stopDiscoveringBeacons clears deferredStart_, so it is set again afterwards.
  if (available && !discovering_.load() && deferredStart_.load()) {
    startDiscoveringBeacons();
  } else if (!available && discovering_.load()) {
    stopDiscoveringBeacons();
    deferredStart_.store(true);  // resumes when location services come back
  }
}

void KSBeaconManagerInternal::applicationDidEnterBackground() { centralManagerClient()->applicationDidEnterBackground(); }

void KSBeaconManagerInternal::applicationDidBecomeActive() {
  // The beacons the cloud has not answered for go, to be looked up afresh when heard next; but
  // not one still being ranged (heard within the ranger's window). Its record is its identity
  // to every listener (enter and exit, visits, the once-per-stay callbacks): a fresh record
  // would end its stay and begin another while it never left. Those that go are remembered as
  // the quiet sweep remembers the beacons it lets go, so coming back later is no first
  // discovery either while their stay is under way.
  const auto heardSince = uptimeNow().adding(-KSBeaconRanger::kScanMonitorLifetimeInSeconds);
  // Heard at or after this uptime counts as still being ranged.
  std::vector<std::shared_ptr<KSBeacon>> stale;
  {
    std::lock_guard lock(cacheMutex_);
    for (const auto& [id, beacon] : beaconForCacheIdentifier_) stale.push_back(beacon);
    // A filter value of false keeps the records the filter does not class as synced or
    // unauthorized.
    stale = beacon_array::filteredBeaconArrayUsingSyncedOrUnauthorized(stale, false);
    // A record without a cache identifier has no hearing time, so it is not spared and goes with
    // the rest.
    std::erase_if(stale, [&](const std::shared_ptr<KSBeacon>& b) {
      const auto id = b->cacheIdentifier();
      if (!nonEmpty(id)) return false;
      const auto it = lastHeardAtForCacheIdentifier_.find(*id);
      return it != lastHeardAtForCacheIdentifier_.end() && !(it->second < heardSince);
    });
    for (const auto& b : stale) {
      // Remembered before removal, because rememberedKeysLocked reads the indexed keys that
      // removal erases.
      rememberEvictedLocked(*b);
      removeCachedBeaconLocked(*b);
    }
  }
  // Told outside the lock, as every multicast is.
  if (!stale.empty()) multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidRemoveBeacons, stale);
  centralManagerClient()->applicationDidBecomeActive();
}

void KSBeaconManagerInternal::sessionDidBeginOrResume() {
  std::lock_guard lock(discoveryMutex_);
  inSession_.store(true);
  if (discovering_.load()) ranger_->startRangingBeacons();
}

void KSBeaconManagerInternal::sessionDidEnd() {
  std::lock_guard lock(discoveryMutex_);
  inSession_.store(false);
  // Ranging stops even when discovery stays on; scanning goes on.
  ranger_->stopRangingBeacons();
}

// --- lookups

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconLocked(const std::string& cacheIdentifier) const {
  // An empty identifier never matches, even if such a key were in the map.
  if (cacheIdentifier.empty()) return nullptr;
  auto it = beaconForCacheIdentifier_.find(cacheIdentifier);
  return it == beaconForCacheIdentifier_.end() ? nullptr : it->second;
}

// A snapshot taken under the lock, so callers can filter and call into records without holding
// cacheMutex_.
std::vector<std::shared_ptr<KSBeacon>> KSBeaconManagerInternal::allCachedBeacons() const {
  std::lock_guard lock(cacheMutex_);
  std::vector<std::shared_ptr<KSBeacon>> out;
  out.reserve(beaconForCacheIdentifier_.size());
  for (const auto& [id, b] : beaconForCacheIdentifier_) out.push_back(b);
  return out;
}

std::vector<std::shared_ptr<KSBeacon>> KSBeaconManagerInternal::cachedBeaconsForRangingWithPredicate(
    const std::function<bool(const KSBeacon&)>& predicate) const {
  auto all = allCachedBeacons();
  if (predicate) {
    std::erase_if(all, [&](const std::shared_ptr<KSBeacon>& b) { return !predicate(*b); });
  }
  // Only records that pass the access-role filter with value 2 are offered for ranging, whatever
  // the predicate allowed.
  return beacon_array::filteredBeaconArrayUsingBeaconAccessRole(all, 2);
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconWithCacheIdentifier(const std::string& cacheIdentifier) {
  std::lock_guard lock(cacheMutex_);
  return cachedBeaconLocked(cacheIdentifier);
}

namespace {
template <class Map, class Key>
std::optional<std::string> lookup(const Map& map, const Key& key) {
  auto it = map.find(key);
  // A mapped empty identifier counts as missing, as in findUpper.
  if (it == map.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Whether the text has a letter from 'a' to 'z', looked for eight bytes at a time: keys are
// some forty characters long and almost always upper case already.
bool hasLowerCaseLetter(std::string_view text) {
  // Worked example: for 'a' (0x61), low + 0x1F = 0x80 sets the high bit, while low + 0x05 = 0x66
  // leaves it clear, so the byte counts. For 'A' (0x41), 0x41 + 0x1F = 0x60 has no high bit, so it
  // does not count. Bytes at or above 0x80 are excluded by ~word.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // Per byte below 0x80: the high bit of b + (0x80 - 'a') is set when b >= 'a', that of
    // b + (0x80 - 'z' - 1) when b > 'z'; no sum carries into the next byte.
    const std::uint64_t low = word & ~kHigh;
    const std::uint64_t atLeastA = low + kOnes * (0x80 - 'a');
    const std::uint64_t aboveZ = low + kOnes * (0x80 - 'z' - 1);
    // The mask keeps a byte only if it is at least 'a', not above 'z', and below 0x80.
    if ((atLeastA & ~aboveZ & ~word & kHigh) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') return true;
  }
  return false;
}

// The cache identifier an upper-cased key maps to, read in place: for lookups that use it
// under the same lock. A key already in upper case is not copied.
template <class Map>
const std::string* findUpper(const Map& map, const std::string& key) {
  // The maps are keyed in upper case by mapKeysLocked, so lookups ignore case. The returned
  // pointer stays valid only while cacheMutex_ is held and the map is unchanged.
  auto it = hasLowerCaseLetter(key) ? map.find(upper(key)) : map.find(key);
  if (it == map.end() || it->second.empty()) return nullptr;
  return &it->second;
}
}  // namespace

// Only the address map is consulted; a beacon known only by another key is not found.
std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconWithBluetoothAddress(const std::string& address) const {
  if (address.empty()) return nullptr;
  std::lock_guard lock(cacheMutex_);
  const std::string* id = findUpper(cacheIdentifierForBTAddress_, address);
  return id ? cachedBeaconLocked(*id) : nullptr;
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconWithIBeaconKey(const std::string& iBeaconKey) {
  if (iBeaconKey.empty()) return nullptr;
  std::lock_guard lock(cacheMutex_);
  const std::string* id = findUpper(cacheIdentifierForIBeaconKey_, iBeaconKey);
  return id ? cachedBeaconLocked(*id) : nullptr;
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconWithEddystoneUIDString(const std::string& uid) const {
  // Only 32-character UID texts are looked up; any other length returns null without taking the
  // lock.
  if (uid.size() != 32) return nullptr;
  std::lock_guard lock(cacheMutex_);
  const std::string* id = findUpper(cacheIdentifierForEddystoneUIDString_, uid);
  return id ? cachedBeaconLocked(*id) : nullptr;
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconWithProximityUUIDString(
    const std::optional<std::string>& proximityUUIDString, std::optional<std::uint16_t> major,
    std::optional<std::uint16_t> minor) const {
  auto key = KSBeaconUtilities::iBeaconKeyForProximityUUIDString(proximityUUIDString, major, minor);
  // Missing UUID, major or minor gives no key and so no match. The const_cast is needed because
  // the iBeacon-key lookup is not declared const.
  return key ? const_cast<KSBeaconManagerInternal*>(this)->cachedBeaconWithIBeaconKey(*key) : nullptr;
}

// A linear search over a snapshot; serial numbers and beacon IDs are not indexed.
std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconWithSerialNumber(const std::string& serialNumber) const {
  return beacon_array::beaconWithSerialNumber(allCachedBeacons(), serialNumber);
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconWithBeaconID(const std::string& beaconID) const {
  return beacon_array::beaconWithBeaconID(allCachedBeacons(), beaconID);
}

std::optional<std::string> KSBeaconManagerInternal::cacheIdentifierForBeaconLocked(const KSBeacon& b) const {
  const auto address = b.bluetoothAddress();
  const auto iBeaconKey = b.iBeaconKey();
  const auto uid = eddystoneUIDOf(b);
  const auto peripheral = b.peripheralIdentifier();
  // The peripheral identifier is offered only when the record has one; the other keys are passed
  // as optionals and skipped when empty.
  const std::string* id =
      cacheIdentifierForKeysLocked({&address, &iBeaconKey, &uid, peripheral ? &*peripheral : nullptr});
  if (!id) return std::nullopt;
  return *id;
}

const std::string* KSBeaconManagerInternal::cacheIdentifierForKeysLocked(const SightedKeys& keys) const {
  // The first key kind that maps to a non-empty identifier wins, in this order: address, iBeacon
  // key, UID, peripheral. A record whose address maps to one entry and whose UID maps to another
  // resolves to the address's entry.
  if (keys.bluetoothAddress && nonEmpty(*keys.bluetoothAddress)) {
    if (const std::string* id = findUpper(cacheIdentifierForBTAddress_, **keys.bluetoothAddress)) return id;
  }
  if (keys.iBeaconKey && nonEmpty(*keys.iBeaconKey)) {
    if (const std::string* id = findUpper(cacheIdentifierForIBeaconKey_, **keys.iBeaconKey)) return id;
  }
  if (keys.uid && nonEmpty(*keys.uid)) {
    if (const std::string* id = findUpper(cacheIdentifierForEddystoneUIDString_, **keys.uid)) return id;
  }
  if (keys.peripheral) {
    auto it = cacheIdentifierForPeripheralIdentifier_.find(*keys.peripheral);
    if (it != cacheIdentifierForPeripheralIdentifier_.end() && !it->second.empty()) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> KSBeaconManagerInternal::cacheIdentifierForBeacon(const std::shared_ptr<KSBeacon>& beacon) const {
  if (!beacon) return std::nullopt;
  std::lock_guard lock(cacheMutex_);
  return cacheIdentifierForBeaconLocked(*beacon);
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconForBeacon(const std::shared_ptr<KSBeacon>& beacon) const {
  if (!beacon) return nullptr;
  std::lock_guard lock(cacheMutex_);
  auto id = cacheIdentifierForBeaconLocked(*beacon);
  return id ? cachedBeaconLocked(*id) : nullptr;
}

std::optional<std::string> KSBeaconManagerInternal::cacheIdentifierForPeripheralIdentifier(
    const platform::Uuid& peripheral) const {
  std::lock_guard lock(cacheMutex_);
  return lookup(cacheIdentifierForPeripheralIdentifier_, peripheral);
}

std::shared_ptr<KSCacheState> KSBeaconManagerInternal::cacheStateForBeaconID(const std::string& beaconID) {
  if (beaconID.empty()) return nullptr;
  std::lock_guard lock(cacheMutex_);
  // Made on first request, so every beacon ID asked for gets a state. An empty ID gets none.
  auto& state = cacheStateForBeaconID_[beaconID];
  if (!state) state = std::make_shared<KSCacheState>(scheduler_->clock());
  return state;
}

std::shared_ptr<KSCacheState> KSBeaconManagerInternal::cacheStateForSiteID(const std::string& siteID) {
  if (siteID.empty()) return nullptr;
  std::lock_guard lock(cacheMutex_);
  auto& state = cacheStateForSiteID_[siteID];
  if (!state) state = std::make_shared<KSCacheState>(scheduler_->clock());
  return state;
}

std::shared_ptr<KSCacheState> KSBeaconManagerInternal::cacheStateForApp() const {
  std::lock_guard lock(cacheMutex_);
  return cacheStateForApp_;
}

std::optional<platform::Date> KSBeaconManagerInternal::lastCacheRefreshForApp() const {
  // Never null: cacheStateForApp_ is always replaced by a fresh state, never cleared.
  return cacheStateForApp()->lastCompletedRefresh();
}

// --- changes

void KSBeaconManagerInternal::mapIdentifiersLocked(const KSBeacon& b, const std::string& cacheIdentifier) {
  // Maps the record's current address, iBeacon key and UID. The peripheral map is kept separately
  // by processAdvertisement.
  mapKeysLocked(cacheIdentifier, b.bluetoothAddress(), b.iBeaconKey(), eddystoneUIDOf(b));
}

void KSBeaconManagerInternal::mapKeysLocked(const std::string& cacheIdentifier, std::optional<std::string> address,
                                            std::optional<std::string> iBeaconKey, std::optional<std::string> uid) {
  cacheChangedLocked();
  // The keys each identifier was last indexed under. They let a changed key drop its old entry,
  // and let removal find entries even after the record's keys changed.
  IndexedKeys& indexed = indexedKeysForCacheIdentifier_[cacheIdentifier];
  // A key the record now has replaces the one it was indexed under; a key it lost stays.
  auto index = [&](auto& map, std::string& was, std::optional<std::string>& key) {
    // An absent or empty key leaves the old mapping in place, so a record that stops reporting its
    // address is still found by it.
    if (!nonEmpty(key)) return;
    // Upper-cased in place: the copy is this call's own.
    std::string now = std::move(*key);
    for (auto& c : now) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Example: indexed under "AA:01" and now seen with "aa:02", the entry for "AA:01" is erased,
    // but only if it still names this identifier, and "AA:02" is mapped. Re-indexing under the
    // same key only rewrites the entry.
    if (!was.empty() && was != now) {
      auto it = map.find(was);
      if (it != map.end() && it->second == cacheIdentifier) map.erase(it);
    }
    map[now] = cacheIdentifier;
    was = std::move(now);
  };
  index(cacheIdentifierForBTAddress_, indexed.address, address);
  index(cacheIdentifierForIBeaconKey_, indexed.iBeaconKey, iBeaconKey);
  index(cacheIdentifierForEddystoneUIDString_, indexed.uid, uid);
}

int KSBeaconManagerInternal::cacheBeacon(const std::shared_ptr<KSBeacon>& beacon, bool fromApi, bool multicastIt) {
  if (!beacon) return KSCacheBeaconResultNotCached;
  auto eddystone = beacon->eddystone();
  // A record with none of these identifiers is never cached. Serial number and identifier data
  // count here even though neither is indexed.
  const bool identifiable = nonEmpty(beacon->iBeaconKey()) || nonEmpty(beacon->bluetoothAddress()) ||
                            nonEmpty(beacon->serialNumber()) || nonEmpty(beacon->identifierDataString()) ||
                            (eddystone && (nonEmpty(eddystone->UIDString()) || nonEmpty(eddystone->URLString())));
  if (!identifiable) return KSCacheBeaconResultNotCached;

  const auto incomingStatus = beacon->syncStatus();
  const bool synced = incomingStatus == KSSyncStatusSynced;
  std::shared_ptr<KSBeacon> cached;
  int result = KSCacheBeaconResultNotCached;
  {
    std::lock_guard lock(cacheMutex_);
    auto id = cacheIdentifierForBeaconLocked(*beacon);
    auto found = id ? cachedBeaconLocked(*id) : nullptr;
    // A cached match keeps its record and cache identifier. A synced or API record is merged into
    // it; the same record passed again is not merged with itself.
    if (found) {
      // A sighting never overwrites what the cache holds (it would turn a synced beacon
      // into a restored one).
      if (!fromApi && !synced) return KSCacheBeaconResultNotCached;
      if (found != beacon) found->mergeFromDictionary(platform::Value(beacon->toDictionary()), true);
      cached = found;
      result = synced ? KSCacheBeaconResultUpdatedWithSync : KSCacheBeaconResultCachedWithoutSync;
    } else {
      id = addNewLocked(beacon);
      cached = beacon;
      result = synced ? KSCacheBeaconResultNewWithSync : KSCacheBeaconResultCachedWithoutSync;
    }
    // Both branches index the keeping record under its merged keys, so a new key from the incoming
    // record becomes findable.
    mapIdentifiersLocked(*cached, *id);
  }
  // The incoming status is applied to the keeping record, so a synced API copy makes the cached
  // record synced too.
  updateBeaconToSyncStatus(cached, incomingStatus);
  if (result == KSCacheBeaconResultUpdatedWithSync || result == KSCacheBeaconResultNewWithSync) storeBeacon(cached);
  // Results to listeners: a new synced record is reported as both cached and synced, an update of
  // a synced record only as synced, and an unsynced new one only as cached.
  if (multicastIt) {
    if (result == KSCacheBeaconResultCachedWithoutSync || result == KSCacheBeaconResultNewWithSync) {
      multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidCacheBeacons,
                KSBeaconManagerInternalDelegate::Beacons{cached});
    }
    if (result == KSCacheBeaconResultUpdatedWithSync || result == KSCacheBeaconResultNewWithSync) {
      multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidSyncBeacons,
                KSBeaconManagerInternalDelegate::Beacons{cached});
    }
  }
  return result;
}

std::optional<std::string> KSBeaconManagerInternal::cacheSightedBeacon(const std::shared_ptr<KSBeacon>& beacon,
                                                                     const SightedKeys& keys) {
  // The record is identifiable (it was made from a sighting with an identifier) and new, so
  // its keys are read from the sighting instead of copied out of the record one getter at a
  // time; a synced record takes the general road.
  const auto incomingStatus = beacon->syncStatus();
  // A synced record goes through cacheBeacon as from the API, so a matching cached record is
  // merged instead of being kept as it was.
  if (incomingStatus == KSSyncStatusSynced) {
    cacheBeacon(beacon, true);
    return beacon->cacheIdentifier();
  }
  std::string id;
  {
    std::lock_guard lock(cacheMutex_);
    // Checked again under the lock, since the unlocked lookups in processAdvertisement could miss
    // a record cached meanwhile. The incoming record's own identifier, if any, is returned. For a
    // fresh record that is none, and the caller then finds it does not name this record and drops
    // the sighting.
    if (const std::string* known = cacheIdentifierForKeysLocked(keys); known && cachedBeaconLocked(*known)) {
      // A sighting never overwrites what the cache holds.
      return beacon->cacheIdentifier();
    }
    id = addNewLocked(beacon);
    // Indexed under the keys the record's getters would answer: the sighting's.
    const auto copy = [](const std::optional<std::string>* key) { return key ? *key : std::nullopt; };
    // The keys come from the sighting, which made the record, so they match what its getters would
    // give. The peripheral is not indexed here; processAdvertisement maps it afterwards.
    mapKeysLocked(id, copy(keys.bluetoothAddress), copy(keys.iBeaconKey), copy(keys.uid));
  }
  updateBeaconToSyncStatus(beacon, incomingStatus);
  multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidCacheBeacons,
            KSBeaconManagerInternalDelegate::Beacons{beacon});
  return id;
}

std::string KSBeaconManagerInternal::addNewLocked(const std::shared_ptr<KSBeacon>& beacon) {
  // A new random identifier. A collision with an existing one is not checked.
  std::string id = newCacheIdentifierLocked();
  beacon->setCacheIdentifier(id);
  beacon->setCachedAt(now());
  beaconForCacheIdentifier_[id] = beacon;
  cacheChangedLocked();
  return id;
}

std::string KSBeaconManagerInternal::newCacheIdentifierLocked() {
  // Random bytes are drawn in bulk into a pool and used one UUID's worth at a time, so the system
  // source is called only when the pool runs out.
  if (randomBytesUsed_ == randomBytes_.size()) {
    platform::crypto::fillRandom(randomBytes_);  // throws when the system random source fails
    randomBytesUsed_ = 0;
  }
  platform::Uuid::Bytes b{};
  std::copy_n(randomBytes_.begin() + static_cast<std::ptrdiff_t>(randomBytesUsed_), b.size(), b.begin());
  randomBytesUsed_ += b.size();
  // Sets the well-known version and variant bits, so the text is a valid random UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return platform::Uuid(b).string();
}

void KSBeaconManagerInternal::updateBeaconToSyncStatus(const std::shared_ptr<KSBeacon>& beacon, std::int64_t status) {
  if (!beacon) return;
  const auto old = beacon->syncStatus();
  beacon->setSyncStatus(status);
  // syncedAt moves only for unauthorized and synced states. Restored, expired and not-synced keep
  // the old stamp, which the expiry checks read.
  if (status == KSSyncStatusUnauthorized || status == KSSyncStatusSynced) beacon->setSyncedAt(now());
  // A record turning unauthorized is stored once, on the change, and only when it has a serial
  // number.
  if (status == KSSyncStatusUnauthorized && old != KSSyncStatusUnauthorized && nonEmpty(beacon->serialNumber())) {
    storeBeacon(beacon);
  }
}

void KSBeaconManagerInternal::storeBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  if (auto s = store()) s->storeBeacon(beacon);
}

void KSBeaconManagerInternal::removeCachedBeaconLocked(const KSBeacon& b) {
  cacheChangedLocked();
  const auto id = b.cacheIdentifier().value_or("");
  // An entry is erased only while it still names this record's identifier, so a key since taken
  // over by another record keeps that mapping.
  auto erase = [&](auto& map, const auto& key) {
    auto it = map.find(key);
    if (it != map.end() && it->second == id) map.erase(it);
  };
  // Erased both by the record's current keys and by the keys it was indexed under, which differ
  // when its keys changed after indexing.
  if (auto k = b.iBeaconKey(); nonEmpty(k)) erase(cacheIdentifierForIBeaconKey_, upper(*k));
  if (auto a = b.bluetoothAddress(); nonEmpty(a)) erase(cacheIdentifierForBTAddress_, upper(*a));
  if (auto u = eddystoneUIDOf(b); nonEmpty(u)) erase(cacheIdentifierForEddystoneUIDString_, upper(*u));
  if (auto it = indexedKeysForCacheIdentifier_.find(id); it != indexedKeysForCacheIdentifier_.end()) {
    erase(cacheIdentifierForIBeaconKey_, it->second.iBeaconKey);
    erase(cacheIdentifierForBTAddress_, it->second.address);
    erase(cacheIdentifierForEddystoneUIDString_, it->second.uid);
    indexedKeysForCacheIdentifier_.erase(it);
  }
  if (auto p = b.peripheralIdentifier()) erase(cacheIdentifierForPeripheralIdentifier_, *p);
  // Removing the identifier also drops its hearing time, so noteHeard will not record it again
  // until it is re-cached.
  if (!id.empty()) {
    beaconForCacheIdentifier_.erase(id);
    lastHeardAtForCacheIdentifier_.erase(id);
  }
  // The site is due for a full sync again.
  if (auto site = b.siteID(); nonEmpty(site)) {
    cacheStateForSiteID_[*site] = std::make_shared<KSCacheState>(scheduler_->clock());
  }
}

// --- bounds over a long run

void KSBeaconManagerInternal::evictCachedBeaconLocked(const KSBeacon& b) {
  // As a removal, but the beacon's site is not made due for a full sync: going quiet says
  // nothing about the site's beacons.
  std::optional<std::string> site = b.siteID();
  // The site's state is taken before removal, which replaces it with a fresh one, and is put back
  // afterwards. If the site had no state before, the fresh one is erased.
  std::shared_ptr<KSCacheState> siteState;
  if (nonEmpty(site)) {
    if (auto it = cacheStateForSiteID_.find(*site); it != cacheStateForSiteID_.end()) siteState = it->second;
  }
  rememberEvictedLocked(b);
  removeCachedBeaconLocked(b);
  if (nonEmpty(site)) {
    if (siteState) {
      cacheStateForSiteID_[*site] = siteState;
    } else {
      cacheStateForSiteID_.erase(*site);
    }
  }
  // An evicted beacon may be crowd-source updated again, and its per-beacon validation throttle
  // starts over.
  if (auto id = b.cacheIdentifier()) attemptedBeaconSettingsUpdateAtForCacheIdentifier_.erase(*id);
  if (auto beaconID = b.beaconID(); nonEmpty(beaconID)) cacheStateForBeaconID_.erase(*beaconID);
}

std::vector<std::string> KSBeaconManagerInternal::rememberedKeysLocked(
    const std::string& cacheIdentifier, const std::optional<platform::Uuid>& peripheral) const {
  // Prefixes keep the kinds apart: "A " address, "I " iBeacon key, "U " UID, "P " peripheral. The
  // indexed keys are already upper case, which matches how processEndedBeaconVisit builds its
  // keys.
  std::vector<std::string> keys;
  if (auto it = indexedKeysForCacheIdentifier_.find(cacheIdentifier); it != indexedKeysForCacheIdentifier_.end()) {
    if (!it->second.address.empty()) keys.push_back("A " + it->second.address);
    if (!it->second.iBeaconKey.empty()) keys.push_back("I " + it->second.iBeaconKey);
    if (!it->second.uid.empty()) keys.push_back("U " + it->second.uid);
  }
  if (peripheral) keys.push_back("P " + peripheral->string());
  return keys;
}

void KSBeaconManagerInternal::rememberEvictedLocked(const KSBeacon& b) {
  const auto id = b.cacheIdentifier();
  if (!nonEmpty(id)) return;
  KSRememberedBeacons::Facts facts;
  // An unauthorized answer is remembered only while it is younger than the low-priority interval,
  // so an old refusal is asked again.
  if (b.syncStatus() == KSSyncStatusUnauthorized) {
    const auto syncedAt = b.syncedAt();
    if (!cacher::hasStampExpired(syncedAt, KSCacheRefreshTimeIntervalLowPriorityInSeconds, now())) {
      facts.unauthorizedSyncedAt = syncedAt;
    }
  }
  facts.firstDiscoveredAt = b.firstDiscoveredAt();
  // A record with neither fact is not remembered at all.
  if (!facts.unauthorizedSyncedAt && !facts.firstDiscoveredAt) return;
  remembered_.remember(rememberedKeysLocked(*id, b.peripheralIdentifier()), facts);
}

bool KSBeaconManagerInternal::resumeRemembered(const std::shared_ptr<KSBeacon>& beacon,
                                               const std::string& cacheIdentifier) {
  std::optional<KSRememberedBeacons::Facts> found;
  {
    std::lock_guard lock(cacheMutex_);
    // Checked first so that the common case, nothing remembered, does not build key strings.
    if (remembered_.size() == 0) return false;
    // take removes what it finds, so a remembered beacon is resumed at most once.
    found = remembered_.take(rememberedKeysLocked(cacheIdentifier, beacon->peripheralIdentifier()));
  }
  if (!found) return false;
  // Only a record made from a sighting learns the cloud's old answer: a record from the store
  // or the cloud carries its own.
  if (found->unauthorizedSyncedAt && beacon->syncStatus() == KSSyncStatusNotSynced &&
      !cacher::hasStampExpired(found->unauthorizedSyncedAt, KSCacheRefreshTimeIntervalLowPriorityInSeconds, now())) {
    beacon->setSyncStatus(KSSyncStatusUnauthorized);
    beacon->setSyncedAt(found->unauthorizedSyncedAt);
  }
  // True only when a first-discovery date comes back. The caller then skips the first-discovery
  // callback, because the stay it belongs to was already told.
  if (!found->firstDiscoveredAt) return false;
  beacon->setFirstDiscoveredAt(found->firstDiscoveredAt);
  return true;
}

std::size_t KSBeaconManagerInternal::rememberedBeaconCount() const {
  std::lock_guard lock(cacheMutex_);
  return remembered_.size();
}

std::size_t KSBeaconManagerInternal::cachedBeaconCount() const {
  std::lock_guard lock(cacheMutex_);
  return beaconForCacheIdentifier_.size();
}

void KSBeaconManagerInternal::noteHeard(const std::shared_ptr<KSBeacon>& beacon, platform::Uptime at) {
  if (!beacon) return;
  auto id = beacon->cacheIdentifier();
  if (!nonEmpty(id)) return;
  noteHeard(*id, at);
}

void KSBeaconManagerInternal::noteHeard(const std::string& cacheIdentifier, platform::Uptime at) {
  std::lock_guard lock(cacheMutex_);
  // A beacon heard before is cached (leaving the cache drops its time): one look-up.
  if (auto it = lastHeardAtForCacheIdentifier_.find(cacheIdentifier); it != lastHeardAtForCacheIdentifier_.end()) {
    it->second = at;
  } else if (beaconForCacheIdentifier_.contains(cacheIdentifier)) {
    lastHeardAtForCacheIdentifier_.emplace(cacheIdentifier, at);
  }
}

bool KSBeaconManagerInternal::evictionDueLocked(platform::Uptime at) const {
  const std::size_t size = beaconForCacheIdentifier_.size();
  // Worked example with a cap of 1000: if the last sweep left 1100 records, growth triggers above
  // max(1000, 1100 + 125) = 1225. With a cap of 1000 and 400 left, it triggers above 1000. A sweep
  // is also due when none has run yet, or when the interval since the last one has passed.
  const bool grown = size > std::max(kMaximumCachedBeacons, cacheSizeAtLastSweep_ + kMaximumCachedBeacons / 8);
  return !lastEvictionSweep_ || at.secondsSince(*lastEvictionSweep_) >= kEvictionSweepIntervalInSeconds || grown;
}

void KSBeaconManagerInternal::evictQuietBeaconsIfDue(platform::Uptime at) {
  {
    std::lock_guard lock(cacheMutex_);
    // Only the check is under the lock. evictQuietBeacons takes the lock itself, so it runs after
    // the lock is released.
    if (!evictionDueLocked(at)) return;
  }
  evictQuietBeacons();
}

std::size_t KSBeaconManagerInternal::evictQuietBeacons() {
  const auto at = now();
  const auto uptime = uptimeNow();
  std::vector<std::shared_ptr<KSBeacon>> evicted;
  {
    std::lock_guard lock(cacheMutex_);
    // Stamped at the start, so a sweep that evicts nothing still resets the interval.
    lastEvictionSweep_ = uptime;
    struct Candidate {
      double quiet;
      std::shared_ptr<KSBeacon> beacon;
    };
    std::vector<Candidate> candidates;
    for (const auto& [id, beacon] : beaconForCacheIdentifier_) {
      const auto status = beacon->syncStatus();
      if (status == KSSyncStatusSynced || status == KSSyncStatusRestored) continue;
      // A beacon with a running Bluetooth operation is never evicted; schedule counts those
      // operations.
      if (operationsForCacheIdentifier_.contains(id)) continue;
      // Heard in this process: quiet on uptime. Else only the record's stored date exists,
      // and one after now (the wall clock went back since) is of unknown age: long quiet.
      double quiet = 0.0;
      // Uptime is preferred because it cannot go back. The stored discovery date, or else the
      // caching date, is used only for beacons not heard in this process.
      if (auto it = lastHeardAtForCacheIdentifier_.find(id); it != lastHeardAtForCacheIdentifier_.end()) {
        quiet = uptime.secondsSince(it->second);
      } else if (auto heard = beacon->lastDiscoveredAt() ? beacon->lastDiscoveredAt() : beacon->cachedAt()) {
        quiet = *heard > at ? std::numeric_limits<double>::infinity() : at.timeIntervalSince(*heard);
      }
      // Beacons heard within the current pass time are never candidates, whatever the cap.
      if (quiet < kCurrentPassTimeInSeconds) continue;
      candidates.push_back({quiet, beacon});
    }
    const std::size_t size = beaconForCacheIdentifier_.size();
    const std::size_t overCap = size > kMaximumCachedBeacons ? size - kMaximumCachedBeacons : 0;
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.quiet > b.quiet; });
    for (auto& candidate : candidates) {
      // Candidates quiet for at least kQuietTimeBeforeEvictionInSeconds all go. After that,
      // shorter-quiet ones go only until the eviction count reaches the overflow. Example, 3 over
      // the cap with a quiet time of 3600: candidates at 5000, 200, 100 and 50 seconds lose the
      // first three, and 50 stays.
      if (candidate.quiet < kQuietTimeBeforeEvictionInSeconds && evicted.size() >= overCap) break;
      evictCachedBeaconLocked(*candidate.beacon);
      evicted.push_back(std::move(candidate.beacon));
    }
    // The size left is the base for the growth test in evictionDueLocked.
    cacheSizeAtLastSweep_ = beaconForCacheIdentifier_.size();
  }
  if (!evicted.empty()) multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidRemoveBeacons, evicted);
  return evicted.size();
}

void KSBeaconManagerInternal::removeCachedBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  if (!beacon) return;
  std::lock_guard lock(cacheMutex_);
  // No listener is told; removeCachedBeaconsInArray tells them.
  removeCachedBeaconLocked(*beacon);
}

void KSBeaconManagerInternal::removeCachedBeaconsInArray(const std::vector<std::shared_ptr<KSBeacon>>& beacons) {
  if (beacons.empty()) return;
  {
    std::lock_guard lock(cacheMutex_);
    for (const auto& b : beacons) {
      if (b) removeCachedBeaconLocked(*b);
    }
  }
  // The list passed in is reported whole, even entries that were null or not cached.
  multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidRemoveBeacons, beacons);
}

// --- store reads

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::restored(std::shared_ptr<KSBeacon> fromStore) {
  // A stored record without a beacon ID is ignored. Others become Restored, which keeps their
  // syncedAt, so they are checked again by age.
  if (!fromStore || !nonEmpty(fromStore->beaconID())) return nullptr;
  updateBeaconToSyncStatus(fromStore, KSSyncStatusRestored);
  return fromStore;
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::beaconFromLocalStorageForIBeaconKey(const std::string& key) {
  auto s = store();
  return s ? restored(s->fetchBeaconForIBeaconKey(key)) : nullptr;
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::beaconFromLocalStorageForBluetoothAddress(const std::string& address) {
  auto s = store();
  return s ? restored(s->fetchBeaconForBluetoothAddress(address)) : nullptr;
}

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::beaconFromLocalStorageForEddystoneUIDString(const std::string& uid) {
  auto s = store();
  return s ? restored(s->fetchBeaconForEddystoneUIDString(uid)) : nullptr;
}

// --- cloud sync

KSBeaconManagerInternal::SyncOptions KSBeaconManagerInternal::syncOptions() const {
  // The generation is read before the lock. The options are re-read only when it changed, so most
  // calls return the cached copy without asking the configurator five times.
  const auto generation = configurator_->optionsGeneration();
  std::lock_guard lock(syncOptionsMutex_);
  if (generation != syncOptionsGeneration_) {
    syncOptions_.usingApi = configurator_->isUsingApi();
    syncOptions_.fullSyncForApp = configurator_->cacheAllBeaconsForApp();
    syncOptions_.fullSyncForSite = configurator_->cacheAllBeaconsForSite();
    syncOptions_.discoverBeaconsNearby = configurator_->discoverBeaconsNearby();
    syncOptions_.cacheRefreshTimeInterval = configurator_->cacheRefreshTimeInterval();
    syncOptionsGeneration_ = generation;
  }
  return syncOptions_;
}

std::shared_ptr<KSBeaconSyncRequesting> KSBeaconManagerInternal::sync() const {
  if (ports_.sync) return ports_.sync;
  // Without a configurator there are no options, and the API is not assumed to be off.
  if (!configurator_) return sync(nullptr);
  const SyncOptions options = syncOptions();
  return sync(&options);
}

std::shared_ptr<KSBeaconSyncRequesting> KSBeaconManagerInternal::sync(const SyncOptions* options) const {
  if (ports_.sync) return ports_.sync;
  // With the cloud API off there is nobody to ask (and no maker to look up each pass).
  if (options && !options->usingApi) return nullptr;
  // Asked whether the registry is gone without taking a reference to it: only a lookup needs one.
  if (provider_.expired()) return nullptr;
  // A registry never drops a singleton it made, so the one found is kept (weakly, as the
  // registry is) instead of being looked up by name on every sighting.
  {
    // A cached requester that is still alive is returned without locking the provider.
    std::lock_guard lock(syncRequesterMutex_);
    if (auto requester = syncRequester_.lock()) return requester;
  }
  auto provider = provider_.lock();
  if (!provider) return nullptr;
  std::shared_ptr<KSBeaconSyncRequesting> requester =
      provider->singleton<KSApiOperationManaging>(KSApiOperationManaging::kSingletonName, nullptr);
  if (requester) {
    std::lock_guard lock(syncRequesterMutex_);
    syncRequester_ = requester;
  }
  return requester;
}

bool KSBeaconManagerInternal::expired(const std::optional<platform::Uptime>& at, double seconds) const {
  // A missing time always counts as expired. The age must exceed the limit, so exactly the limit
  // is still fresh.
  return !at || clock_->uptimeNow().secondsSince(*at) > seconds;
}

KSBeaconManagerInternal::CacheDates KSBeaconManagerInternal::appDates() const {
  std::lock_guard lock(cacheMutex_);
  return {cacheStateForApp_->lastCompletedFullSyncUptime(), cacheStateForApp_->lastCompletedRefreshUptime(),
          cacheStateForApp_->latestModifiedAt()};
}

KSBeaconManagerInternal::CacheDates KSBeaconManagerInternal::siteDates(const std::string& siteID) {
  auto state = cacheStateForSiteID(siteID);
  // An empty site ID gives default dates. Every date is then missing, so every check below reads
  // as expired.
  if (!state) return {};
  // The state pointer was fetched first because cacheStateForSiteID takes cacheMutex_ itself. The
  // lock here covers the reads of the state.
  std::lock_guard lock(cacheMutex_);
  return {state->lastCompletedFullSyncUptime(), state->lastCompletedRefreshUptime(), state->latestModifiedAt()};
}

bool KSBeaconManagerInternal::isCacheFullSyncEnabledForApp() const {
  return configurator_ && syncOptions().fullSyncForApp;
}
bool KSBeaconManagerInternal::isCacheFullSyncEnabledForSite() const {
  return configurator_ && syncOptions().fullSyncForSite;
}
bool KSBeaconManagerInternal::canCacheFullSyncForApp() const {
  // Can means older than the low-priority interval. Should adds the full-sync expiry. So with a
  // last full sync between the two limits, a full sync can run but is not due.
  return isCacheFullSyncEnabledForApp() &&
         expired(appDates().lastCompletedFullSync, KSCacheRefreshTimeIntervalLowPriorityInSeconds);
}
bool KSBeaconManagerInternal::shouldCacheFullSyncForApp() const {
  return canCacheFullSyncForApp() && expired(appDates().lastCompletedFullSync, KSCacheExpiryForFullSyncInSeconds);
}
bool KSBeaconManagerInternal::canCacheRefreshForApp() const {
  return isCacheFullSyncEnabledForApp() &&
         expired(appDates().lastCompletedRefresh, syncOptions().cacheRefreshTimeInterval);
}
bool KSBeaconManagerInternal::canCacheFullSyncForSiteID(const std::string& siteID) {
  return isCacheFullSyncEnabledForSite() &&
         expired(siteDates(siteID).lastCompletedFullSync, KSCacheRefreshTimeIntervalLowPriorityInSeconds);
}
bool KSBeaconManagerInternal::shouldCacheFullSyncForSiteID(const std::string& siteID) {
  return canCacheFullSyncForSiteID(siteID) &&
         expired(siteDates(siteID).lastCompletedFullSync, KSCacheExpiryForFullSyncInSeconds);
}
bool KSBeaconManagerInternal::canCacheRefreshForSiteID(const std::string& siteID) {
  // A site refresh is allowed after the minimum interval and due after the configured interval.
  return isCacheFullSyncEnabledForSite() &&
         expired(siteDates(siteID).lastCompletedRefresh, KSMinimumCacheRefreshTimeIntervalInSeconds);
}
bool KSBeaconManagerInternal::shouldCacheRefreshForSiteID(const std::string& siteID) {
  return canCacheRefreshForSiteID(siteID) &&
         expired(siteDates(siteID).lastCompletedRefresh, syncOptions().cacheRefreshTimeInterval);
}

bool KSBeaconManagerInternal::syncCachedBeaconsForApp() {
  if (!isCacheFullSyncEnabledForApp()) return false;
  auto requester = sync();
  // A due refresh, asking only for changes since the latest known modification, comes before a
  // full sync. True means a sync was due, even if no requester was there to ask.
  if (shouldCacheRefreshForApp()) {
    if (requester) requester->syncAllBeaconsForAppModifiedAfter(appDates().latestModifiedAt);
    return true;
  }
  if (shouldCacheFullSyncForApp()) {
    if (requester) requester->syncAllBeaconsForAppModifiedAfter(std::nullopt);
    return true;
  }
  return false;
}

bool KSBeaconManagerInternal::syncCachedBeaconsForSiteID(const std::string& siteID) {
  // An empty site or site sync turned off answers false, so callers try other routes.
  if (siteID.empty() || !isCacheFullSyncEnabledForSite()) return false;
  auto requester = sync();
  if (shouldCacheRefreshForSiteID(siteID)) {
    if (requester) requester->syncBeaconsInSiteWithSiteID(siteID, siteDates(siteID).latestModifiedAt);
    return true;
  }
  if (shouldCacheFullSyncForSiteID(siteID)) {
    if (requester) requester->syncBeaconsInSiteWithSiteID(siteID, std::nullopt);
    return true;
  }
  return false;
}

bool KSBeaconManagerInternal::syncCachedBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  if (!beacon) return false;
  // Takes the record's sync state fresh; the overloads below take one the caller already read.
  return syncCachedBeacon(beacon, beacon->syncState());
}

bool KSBeaconManagerInternal::syncCachedBeacon(const std::shared_ptr<KSBeacon>& beacon,
                                               const KSBeacon::SyncState& read) {
  // The options read once for the whole check (each read takes a lock).
  return syncCachedBeacon(beacon, read, configurator_ ? syncOptions() : SyncOptions{});
}

bool KSBeaconManagerInternal::syncCachedBeacon(const std::shared_ptr<KSBeacon>& beacon,
                                               const KSBeacon::SyncState& read, const SyncOptions& options) {
  const auto status = read.syncStatus;
  const auto& syncedAt = read.syncedAt;
  // Settled means the cloud has answered, either way.
  const bool settled = status == KSSyncStatusSynced || status == KSSyncStatusUnauthorized;
  const bool syncedOrRestored = status == KSSyncStatusSynced || status == KSSyncStatusRestored;
  // A beacon with a site is left to the site's full sync when that is on, so it is not refreshed
  // alone.
  const bool coveredBySite = nonEmpty(read.siteID) && configurator_ && options.fullSyncForSite;
  // syncedAt is a stored stamp: one after now counts as old (the wall clock went back since).
  const bool stale = syncedOrRestored && !(configurator_ && options.fullSyncForApp) && !coveredBySite && syncedAt &&
                     cacher::hasStampExpired(syncedAt, options.cacheRefreshTimeInterval, now());
  // An unauthorized answer older than the low-priority interval is asked again.
  const bool recheck = status == KSSyncStatusUnauthorized && syncedAt &&
                       cacher::hasStampExpired(syncedAt, KSCacheRefreshTimeIntervalLowPriorityInSeconds, now());
  // With nearby discovery off, an unanswered beacon is marked unauthorized at once and never asked
  // about.
  if (!settled && !options.discoverBeaconsNearby) {
    updateBeaconToSyncStatus(beacon, KSSyncStatusUnauthorized);
    return false;
  }
  // Otherwise a request goes out only for a stale synced or restored record, an unanswered one, or
  // a refusal due for recheck.
  if (!(stale || !settled || recheck)) return false;
  auto requester = sync(configurator_ ? &options : nullptr);
  // The key is read into this thread's buffer, whose text is reused: a beacon asked for on
  // every sighting costs no allocation. It is taken out while in use, so a call made from
  // within the request starts with an empty one.
  static thread_local KSBeacon::NearbyKey buffer;
  // The buffer's text is moved out here. That is what leaves a nested call an empty one.
  KSBeacon::NearbyKey key{std::move(buffer.text), false};
  // nearbySyncKey picks the Bluetooth address or the iBeacon key, and the flag says which. A
  // beacon with neither falls through to its Eddystone UID.
  const bool keyed = beacon->nearbySyncKey(key);
  if (keyed && requester) {
    if (key.isBluetoothAddress) {
      requester->syncBeaconsNearbyBeaconWithBluetoothAddress(key.text);
    } else {
      requester->syncBeaconsNearbyBeaconWithIBeaconKey(key.text);
    }
  }
  buffer.text = std::move(key.text);
  // True means a key existed, even when no requester was there to ask.
  if (keyed) return true;
  if (auto uid = eddystoneUIDOf(*beacon); nonEmpty(uid)) {
    if (requester) requester->syncBeaconsNearbyBeaconWithEddystoneUIDString(*uid);
    return true;
  }
  return false;
}

void KSBeaconManagerInternal::validateSyncStatusForBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  if (!beacon) return;
  validateSyncStatusForBeacon(beacon, beacon->syncState());
}

bool KSBeaconManagerInternal::validateSyncStatusForBeacon(const std::shared_ptr<KSBeacon>& beacon,
                                                          const KSBeacon::SyncState& read) {
  const auto status = read.syncStatus;
  // Only synced or restored records are validated. Every other status returns false unchanged.
  if (status != KSSyncStatusSynced && status != KSSyncStatusRestored) return false;
  auto access = beacon->networkAccess();
  // A synced or restored record without network access falls back to not synced, so it will be
  // asked about again.
  if (!access) {
    updateBeaconToSyncStatus(beacon, KSSyncStatusNotSynced);
    return true;
  }
  const auto& syncedAt = read.syncedAt;
  bool updated = false;
  const auto olderThan = [&](double seconds) { return syncedAt && cacher::hasStampExpired(syncedAt, seconds, now()); };
  // A missing ownership reads as 0, the unknown case below.
  const std::int64_t ownership = access->ownership() ? access->ownership()->networkAccessOwnershipID() : 0;
  switch (ownership) {
    case 1:  // owned: never ages
      break;
    case 2: {  // shared: its own limit, else the access default; or a past end
      const auto own = access->maxSecondsBeforeRevalidation();
      // Example: a limit of 0 or none uses the access default, while a limit of 600 expires the
      // record once syncedAt is more than 600 seconds old. Past an end date, it expires whatever
      // its age.
      const double limit = own && *own > 0 ? *own : KSCacheExpiryForAccessInSeconds;
      const auto endsAt = access->endsAt();
      if ((endsAt && *endsAt < now()) || olderThan(limit)) {
        updateBeaconToSyncStatus(beacon, KSSyncStatusExpired);
        updated = true;
      }
      break;
    }
    case 3:  // public
      if (olderThan(KSCacheExpiryForAccessInSeconds)) {
        updateBeaconToSyncStatus(beacon, KSSyncStatusExpired);
        updated = true;
      }
      break;
    case 0:  // unknown
      // Unknown ownership after a sync becomes unauthorized. Without a sync time, it becomes not
      // synced.
      updateBeaconToSyncStatus(beacon, syncedAt ? KSSyncStatusUnauthorized : KSSyncStatusNotSynced);
      updated = true;
      break;
    // Any other ownership value leaves the status as it is.
    default:
      break;
  }
  return updated;
}

void KSBeaconManagerInternal::validateAndSyncBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  if (!beacon) return;
  // The id, the status, its time and the site read at once; the status, its time and the
  // site again only after the validation below changed the status; asking for a sync
  // changes none of them.
  auto [read, beaconID] = beacon->validationState();
  std::shared_ptr<KSCacheState> state;
  if (nonEmpty(beaconID)) state = cacheStateForBeaconID(*beaconID);
  if (state) {
    std::lock_guard lock(cacheMutex_);
    // A beacon validated with nothing to do within the minimum refresh interval is skipped
    // entirely.
    if (!state->requiresValidationAfterTimeInterval(KSMinimumCacheRefreshTimeIntervalInSeconds)) return;
  }
  if (read.syncStatus == KSSyncStatusUnauthorized) {
    const auto& syncedAt = read.syncedAt;
    // A recent refusal is not checked again. This return does not stamp the state as validated.
    if (!cacher::hasStampExpired(syncedAt, KSCacheRefreshTimeIntervalLowPriorityInSeconds, now())) return;
  }
  if (validateSyncStatusForBeacon(beacon, read)) read = beacon->syncState();
  // The options read once for the three checks; a full sync that is on reads them again.
  const SyncOptions options = configurator_ ? syncOptions() : SyncOptions{};
  // The routes are tried in order and the first that starts wins: the app's sync, then the site's,
  // then a per-beacon nearby request. Only when none starts is the beacon stamped as validated
  // with nothing to do, so it is skipped for the minimum interval.
  const bool started = (configurator_ && options.fullSyncForApp && syncCachedBeaconsForApp()) ||
                       (configurator_ && options.fullSyncForSite && nonEmpty(read.siteID) &&
                        syncCachedBeaconsForSiteID(*read.siteID)) ||
                       syncCachedBeacon(beacon, read, options);
  if (!started && state) {
    std::lock_guard lock(cacheMutex_);
    state->setLastValidatedWithNoActionRequired(now());
  }
}

void KSBeaconManagerInternal::startFullSyncForAppIfDue() {
  if (!shouldCacheFullSyncForApp()) return;
  if (auto requester = sync()) requester->syncAllBeaconsForAppModifiedAfter(std::nullopt);
}

void KSBeaconManagerInternal::siteManagerDidCacheSite(const std::string& siteID) {
  if (siteID.empty()) return;
  // The site's own sync is asked only when the app's sync had nothing due.
  if (!syncCachedBeaconsForApp()) syncCachedBeaconsForSiteID(siteID);
}

void KSBeaconManagerInternal::siteManagerDidRemoveCachedSite(const std::string& siteID) {
  if (siteID.empty()) return;
  std::vector<std::shared_ptr<KSBeacon>> ofSite;
  // Matches by site ID over a snapshot, then removes them and tells listeners in one call.
  for (auto& b : allCachedBeacons()) {
    if (b->siteID() == siteID) ofSite.push_back(std::move(b));
  }
  removeCachedBeaconsInArray(ofSite);
}

void KSBeaconManagerInternal::cacheBeaconsFromSyncResult(const KSBeaconSyncResult& result,
                                                         std::function<void()> completion) {
  // The merge runs on the work queue, in line with advertisement handling, so it does not
  // interleave with a sighting's steps. The completion runs even when the hub is gone.
  workQueue_->async([weak = weak_from_this(), result, completion = std::move(completion)] {
    if (auto self = weak.lock()) self->mergeSyncResult(result);
    if (completion) completion();
  });
}

void KSBeaconManagerInternal::cacheBeaconsFromSyncResult(const KSBeaconSyncResult& result) {
  // Blocks until the merge is done. On the work queue itself it merges inline, because waiting
  // there would never end.
  if (workQueue_->isCurrent()) {
    // Waiting here for the work queue would wait for ourselves.
    platform::Log::debug(kLog, "sync result merged inline: the caller is on the work queue");
    mergeSyncResult(result);
    return;
  }
  auto group = scheduler_->makeGroup();
  group->enter();
  cacheBeaconsFromSyncResult(result, [group] { group->leave(); });
  group->wait();
}

void KSBeaconManagerInternal::mergeSyncResult(const KSBeaconSyncResult& result) {
  using Beacons = KSBeaconManagerInternalDelegate::Beacons;
  // A missing status reads as 0, which is neither success nor a revocation, so nothing changes.
  const std::int64_t code = result.httpStatusCode.value_or(0);
  if (code != 200) {
    // The cloud's refusals revoke the beacons concerned. A server error (500 or above) says
    // nothing about them: they stay as they were, still due, and the sync is asked again when
    // they are next heard, once the API's retry time has passed.
    if (!(code == 400 || code == 401 || code == 403 || code == 404)) return;
    Beacons concerned;
    const std::string id = result.beaconIdentifierString.value_or("");
    auto add = [&](std::shared_ptr<KSBeacon> b) {
      if (b) concerned.push_back(std::move(b));
    };
    // The beacon named by the failed request is found by its identifier kind. Type 0 with a site
    // ID means the whole site's cached beacons.
    switch (result.beaconIdentifierType) {
      case KSBeaconIdentifierTypeBluetoothAddress:
        add(cachedBeaconWithBluetoothAddress(id));
        break;
      case KSBeaconIdentifierTypeIBeaconKey:
        add(cachedBeaconWithIBeaconKey(id));
        break;
      case KSBeaconIdentifierTypeEddystoneUID:
        add(cachedBeaconWithEddystoneUIDString(id));
        break;
      case KSBeaconIdentifierTypeSerialNumber:
        add(cachedBeaconWithSerialNumber(id));
        break;
      case 0:
        if (nonEmpty(result.siteID)) {
          for (auto& b : allCachedBeacons()) {
            if (b->siteID() == result.siteID) concerned.push_back(std::move(b));
          }
        }
        break;
      default:
        break;
    }
    // Revoked beacons get a fresh syncedAt, so the recheck waits the low-priority interval.
    for (const auto& b : concerned) updateBeaconToSyncStatus(b, KSSyncStatusUnauthorized);
    return;
  }

  Beacons cached;
  Beacons synced;
  for (const auto& incoming : result.beacons) {
    if (!incoming) continue;
    // Each beacon is cached as from the API without its own multicast; listeners get one call per
    // list below.
    switch (cacheBeacon(incoming, true, false)) {
      case KSCacheBeaconResultNewWithSync:
        cached.push_back(incoming);
        synced.push_back(incoming);
        break;
      case KSCacheBeaconResultUpdatedWithSync:
        // An update is reported as the record the cache keeps, not the incoming copy merged into
        // it.
        if (auto b = cachedBeaconForBeacon(incoming)) synced.push_back(std::move(b));
        break;
      case KSCacheBeaconResultCachedWithoutSync:
        cached.push_back(incoming);
        break;
      default:
        break;
    }
  }

  const auto at = now();
  const bool forSite = nonEmpty(result.siteID);
  std::map<std::string, Beacons> bySite;
  // The synced site gets an entry even when none of its beacons is confirmed, so its state still
  // records a count of 0 and the sync time.
  if (forSite) bySite[*result.siteID];
  std::int64_t count = 0;
  // Only a full sync, one without modifiedAfter, that is app-wide or for a site, revokes what it
  // did not confirm. Example: an app-wide full sync leaves a beacon synced two days ago, if that
  // is beyond the low-priority interval, unauthorized, but skips public beacons. A site sync
  // checks only that site's beacons.
  if (!result.modifiedAfter && (result.includeLatestForApp || forSite)) {
    // A full sync: what it did not confirm within the day loses access.
    for (const auto& b : allCachedBeacons()) {
      const auto site = b->siteID();
      if (forSite && site != result.siteID) continue;
      auto access = b->networkAccess();
      const bool isPublic = access && access->ownership() && access->ownership()->networkAccessOwnershipID() == 3;
      if (result.includeLatestForApp && isPublic) continue;
      const auto syncedAt = b->syncedAt();
      if (syncedAt && at.timeIntervalSince(*syncedAt) <= KSCacheRefreshTimeIntervalLowPriorityInSeconds) {
        ++count;
        if (nonEmpty(site)) bySite[*site].push_back(b);
      } else if (b->syncStatus() != KSSyncStatusUnauthorized) {
        updateBeaconToSyncStatus(b, KSSyncStatusUnauthorized);
      }
    }
  }
  auto latestOf = [](const Beacons& beacons) {
    std::optional<platform::Date> latest;
    for (const auto& b : beacons) {
      if (auto m = b->modifiedAt(); m && (!latest || *m > *latest)) latest = m;
    }
    return latest;
  };
  std::vector<std::pair<std::string, std::shared_ptr<KSCacheState>>> siteStates;
  // Site states are fetched before the lock, because cacheStateForSiteID takes cacheMutex_ itself.
  for (const auto& [site, list] : bySite) siteStates.emplace_back(site, cacheStateForSiteID(site));
  {
    std::lock_guard lock(cacheMutex_);
    if (result.includeLatestForApp) {
      auto& app = *cacheStateForApp_;
      // A count of 0 leaves the app's last count as it was. The refresh time still moves, and a
      // full-sync time is set only without modifiedAfter.
      if (count > 0) app.setObjectCountAfterLastSync(count);
      app.setLastCompletedRefresh(at);
      if (auto latest = latestOf(result.beacons)) app.setLatestModifiedAt(latest);
      if (!result.modifiedAfter) app.setLastCompletedFullSync(at);
    }
    for (const auto& [site, state] : siteStates) {
      if (!state) continue;
      const auto& list = bySite[site];
      state->setObjectCountAfterLastSync(static_cast<std::int64_t>(list.size()));
      state->setLastCompletedRefresh(at);
      // A site whose confirmed beacons carry no modification date keeps its previous latest date.
      if (auto latest = latestOf(list)) state->setLatestModifiedAt(latest);
      if (!result.modifiedAfter) state->setLastCompletedFullSync(at);
    }
  }
  if (!cached.empty()) multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidCacheBeacons, cached);
  if (!synced.empty()) {
    // The store is saved before listeners hear of the sync.
    if (auto s = store()) s->saveContext();
    multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidSyncBeacons, synced);
  }
}

// --- visits

std::shared_ptr<KSBeacon> KSBeaconManagerInternal::cachedBeaconForBeaconVisit(
    const std::optional<std::string>& proximityUUIDString, std::optional<std::uint16_t> major,
    std::optional<std::uint16_t> minor, const std::optional<std::string>& bluetoothAddress) const {
  // The address is tried first. Without a match there, the iBeacon key from UUID, major and minor
  // is tried.
  if (nonEmpty(bluetoothAddress)) {
    if (auto b = cachedBeaconWithBluetoothAddress(*bluetoothAddress)) return b;
  }
  return cachedBeaconWithProximityUUIDString(proximityUUIDString, major, minor);
}

void KSBeaconManagerInternal::processEndedBeaconVisit(const std::optional<std::string>& proximityUUIDString,
                                                      std::optional<std::uint16_t> major,
                                                      std::optional<std::uint16_t> minor,
                                                      const std::optional<std::string>& bluetoothAddress) {
  auto beacon = cachedBeaconForBeaconVisit(proximityUUIDString, major, minor, bluetoothAddress);
  // A beacon the quiet sweep evicted has only remembered facts. Its first-discovery date is
  // cleared so its next sighting counts as a new stay. The entry is forgotten unless it still
  // carries an unauthorized answer.
  if (!beacon) {
    // A visit of a beacon the quiet sweep let go ends its stay all the same.
    std::vector<std::string> keys;
    if (auto key = KSBeaconUtilities::iBeaconKeyForProximityUUIDString(proximityUUIDString, major, minor)) {
      keys.push_back("I " + upper(*key));
    }
    if (nonEmpty(bluetoothAddress)) keys.push_back("A " + upper(*bluetoothAddress));
    std::lock_guard lock(cacheMutex_);
    for (const auto& key : keys) {
      auto* facts = remembered_.find(key);
      if (!facts) continue;
      facts->firstDiscoveredAt.reset();
      if (!facts->unauthorizedSyncedAt) remembered_.forget(key);
    }
    return;
  }
  // A cached beacon's peripheral metadata is cleared and the record is made to rediscover its
  // peripheral.
  centralManagerClient()->clearMetaDataForPeripheralUUID(beacon->peripheralIdentifier());
  beacon->needsToRediscoverPeripheral();
}

// --- the central client

bool KSBeaconManagerInternal::centralManagerClientShouldScanForPeripherals(KSCentralManagerClient&) {
  // The client asks before scanning, which is why startDiscoveringBeacons sets the flag before
  // scanForPeripherals.
  return isBeaconDiscoveringEnabled();
}

void KSBeaconManagerInternal::centralManagerClientDidUpdateState(KSCentralManagerClient& client) {
  // The client reporting, not the one kept: its first report may come before start keeps it.
  multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidUpdateBluetoothPoweredOn,
            client.isCentralManagerPoweredOn());
}

void KSBeaconManagerInternal::centralManagerClientDidDiscoverPeripheral(KSCentralManagerClient&,
                                                                        const platform::Uuid& peripheral,
                                                                        const platform::Value& adData, int rssi,
                                                                        const std::string& scanID) {
  // The dictionary path. The sighting is shared into the block and read on the work queue, not on
  // the client's thread.
  auto sighting = std::make_shared<Sighting>();
  sighting->peripheral = peripheral;
  sighting->adData = adData;
  sighting->rssi = rssi;
  sighting->scanID = std::make_shared<const std::string>(scanID);
  workQueue_->async([weak = weak_from_this(), sighting] {
    if (auto self = weak.lock()) {
      sighting->read();
      self->processAdvertisement(*sighting);
    }
  });
}

void KSBeaconManagerInternal::centralManagerClientDidDiscoverAdData(KSCentralManagerClient&,
                                                                    const platform::Uuid& peripheral, KSAdData&& adData,
                                                                    int rssi,
                                                                    const std::shared_ptr<const std::string>& scanID) {
  // The work item carries what the sighting is made of, so that posting one allocates only the
  // record (which the beacon record keeps) and the item itself: the scan ID is the shared text.
  workQueue_->async([weak = weak_from_this(), peripheral,
                     record = std::make_shared<const KSParsedAdDataRecord>(std::move(adData)), rssi,
                     scanID]() mutable {
    // The parsed path. The sighting lives on the work queue's stack for this one call, since
    // processAdvertisement does not keep it.
    auto self = weak.lock();
    if (!self) return;
    Sighting sighting;
    sighting.peripheral = peripheral;
    sighting.record = std::move(record);
    sighting.rssi = rssi;
    sighting.scanID = std::move(scanID);
    sighting.read();
    self->processAdvertisement(sighting);
  });
}

namespace {

// Drop ends the whole sighting. It happens when a UID text does not split into namespace and
// instance, or when the record has no cache identifier.
enum class Learned { Nothing, Learned, Drop };

}  // namespace

void KSBeaconManagerInternal::processAdvertisement(Sighting& s) {
  const auto at = now();
  const auto uptime = uptimeNow();

  // The first identifier the beacon lacks, mapped in the same step. Under cacheMutex_.
  auto learnLocked = [&](KSBeacon& beacon, const std::string& cacheIdentifier) {
    // Learns at most one identifier per sighting, the first missing one, in this order: address,
    // iBeacon key, UID, then URL and identifier data. URL and identifier data are written whenever
    // the sighting has them and nothing earlier applied. Only the first three are indexed keys, so
    // only they are mapped.
    if (s.bluetoothAddress && !nonEmpty(beacon.bluetoothAddress())) {
      beacon.setBluetoothAddress(s.bluetoothAddress);
      mapIdentifiersLocked(beacon, cacheIdentifier);
    } else if (s.iBeaconKey && !nonEmpty(beacon.iBeaconKey())) {
      beacon.setProximityUUIDString(s.proximityUUIDString());
      beacon.setMajor(platform::Value(*s.major));
      beacon.setMinor(platform::Value(*s.minor));
      mapIdentifiersLocked(beacon, cacheIdentifier);
    } else if (s.uid && !nonEmpty(eddystoneUIDOf(beacon))) {
      auto parts = KSEddystone::namespaceIDAndInstanceIDFromUIDString(*s.uid);
      if (parts.size() != 2) return Learned::Drop;
      auto eddystone = beacon.eddystone();
      if (!eddystone) {
        eddystone = std::make_shared<KSEddystone>();
        beacon.setEddystone(eddystone);
      }
      eddystone->setUIDString(s.uid);
      eddystone->setNamespaceID(parts[0]);
      eddystone->setInstanceID(parts[1]);
      mapIdentifiersLocked(beacon, cacheIdentifier);
    } else if (s.url) {
      auto eddystone = beacon.eddystone();
      if (!eddystone) {
        eddystone = std::make_shared<KSEddystone>();
        beacon.setEddystone(eddystone);
      }
      eddystone->setURLString(s.url);
    } else if (s.identifierData) {
      beacon.setIdentifierDataStringWithData(*s.identifierData);
    } else {
      return Learned::Nothing;
    }
    return Learned::Learned;
  };
  // For a record found without the lock held: it takes cacheMutex_ and requires the record's cache
  // identifier.
  auto learn = [&](const std::shared_ptr<KSBeacon>& beacon) {
    std::lock_guard lock(cacheMutex_);
    const auto id = beacon->cacheIdentifier();
    if (!nonEmpty(id)) return Learned::Drop;
    return learnLocked(*beacon, *id);
  };
  // Called once per sighting: the record takes the advertisement over.
  auto takeAdvertisement = [&](KSBeacon& beacon) { s.giveTo(beacon); };

  // Matched: the cache by one key, else the peripheral the beacon was last heard from. The
  // quiet sweep, when due, runs first; asking whether it is due and matching by the key take
  // the cache's lock once.
  const auto byKeyLocked = [&]() -> std::shared_ptr<KSBeacon> {
    // Only the sighting's first key kind is tried: address if present, even when empty, else
    // iBeacon key, else UID. Example: a sighting with both an address and a UID is looked up by
    // address alone; a miss falls to the peripheral and then the store.
    const std::string* id = nullptr;
    if (s.bluetoothAddress) {
      if (!s.bluetoothAddress->empty()) id = findUpper(cacheIdentifierForBTAddress_, *s.bluetoothAddress);
    } else if (s.iBeaconKey) {
      if (!s.iBeaconKey->empty()) id = findUpper(cacheIdentifierForIBeaconKey_, *s.iBeaconKey);
    } else if (s.uid) {
      if (s.uid->size() == 32) id = findUpper(cacheIdentifierForEddystoneUIDString_, *s.uid);
    }
    return id ? cachedBeaconLocked(*id) : nullptr;
  };
  // The beacon the last iBeacon advertisement matched, while the cache and its key maps are as
  // they were then, is what the key would find again; else the key is made and looked up.
  const bool byIBeaconKey = s.matchedByIBeaconKey();
  // Example: two advertisements in a row with the same UUID, major and minor and no cache change
  // between them return the same record without building the key. Only sightings matched by
  // iBeacon key are memoized, and a record that has since been freed falls through to a real
  // lookup.
  const auto matchLocked = [&]() -> std::shared_ptr<KSBeacon> {
    const auto generation = cacheGeneration_.load(std::memory_order_relaxed);
    auto& last = lastAdvertisementMatch_;
    if (byIBeaconKey && last.generation == generation && last.major == *s.major && last.minor == *s.minor &&
        last.proximityUUID == *s.proximityUUID) {
      if (auto known = last.beacon.lock()) return known;
    }
    // The key is made only here, after the memo missed.
    s.makeIBeaconKey();
    auto found = byKeyLocked();
    if (found && byIBeaconKey) {
      last.generation = generation;
      last.proximityUUID.assign(*s.proximityUUID);
      last.major = *s.major;
      last.minor = *s.minor;
      last.beacon = found;
    }
    return found;
  };
  std::shared_ptr<KSBeacon> beacon;
  // The due check and the match share one lock. When a sweep is due, it runs unlocked and the
  // match is redone, so a record it evicted is not matched.
  bool sweepDue = false;
  {
    std::lock_guard lock(cacheMutex_);
    sweepDue = evictionDueLocked(uptime);
    if (!sweepDue) beacon = matchLocked();
  }
  if (sweepDue) {
    evictQuietBeacons();
    std::lock_guard lock(cacheMutex_);
    beacon = matchLocked();
  }
  if (!beacon) {
    s.makeIBeaconKey();  // made by the look-up above; what follows reads it
    std::lock_guard lock(cacheMutex_);
    // The peripheral fallback. A record heard from the same peripheral learns the sighting's first
    // missing identifier, for example an address that has just started showing.
    if (auto id = lookup(cacheIdentifierForPeripheralIdentifier_, s.peripheral)) {
      if (auto known = cachedBeaconLocked(*id)) {
        if (learnLocked(*known, *id) == Learned::Drop) return;
        beacon = known;
      }
    }
  }

  if (!beacon) {
    // A sighting with no identifier at all, not even a URL or identifier data, is dropped without
    // a record.
    if (!s.hasAnyIdentifier()) return;
    // The store, by one key only; the iBeacon key comes first here.
    std::shared_ptr<KSBeacon> candidate;
    // A record made here from the sighting has the sighting's keys: the cache is asked by those.
    bool fromSighting = false;
    if (s.iBeaconKey) {
      candidate = beaconFromLocalStorageForIBeaconKey(*s.iBeaconKey);
    } else if (s.bluetoothAddress) {
      candidate = beaconFromLocalStorageForBluetoothAddress(*s.bluetoothAddress);
    } else if (s.uid) {
      candidate = beaconFromLocalStorageForEddystoneUIDString(*s.uid);
    }
    // A new record from the sighting alone. It always gets an Eddystone part; UID, URL and
    // identifier data are applied in that order, and only the first present one is used.
    if (!candidate) {
      fromSighting = true;
      candidate = std::make_shared<KSBeacon>();
      candidate->setProximityUUIDString(s.proximityUUIDString());
      candidate->setMajor(s.major ? platform::Value(*s.major) : platform::Value());
      candidate->setMinor(s.minor ? platform::Value(*s.minor) : platform::Value());
      candidate->setBluetoothAddress(s.bluetoothAddress);
      auto eddystone = std::make_shared<KSEddystone>();
      candidate->setEddystone(eddystone);
      if (s.uid) {
        auto parts = KSEddystone::namespaceIDAndInstanceIDFromUIDString(*s.uid);
        // A UID that does not split drops the sighting, as learnLocked does.
        if (parts.size() != 2) return;
        eddystone->setUIDString(s.uid);
        eddystone->setNamespaceID(parts[0]);
        eddystone->setInstanceID(parts[1]);
      } else if (s.url) {
        eddystone->setURLString(s.url);
      } else if (s.identifierData) {
        candidate->setIdentifierDataStringWithData(*s.identifierData);
      }
    }

    // The peripheral is left out here because it was already tried above.
    SightedKeys keys{&s.bluetoothAddress, &s.iBeaconKey, &s.uid, nullptr};
    std::shared_ptr<KSBeacon> cached;
    if (fromSighting) {
      std::lock_guard lock(cacheMutex_);
      if (const std::string* id = cacheIdentifierForKeysLocked(keys)) cached = cachedBeaconLocked(*id);
    } else {
      // A store record is checked by its own keys, which can include more than the sighting's,
      // such as an address for a sighting seen only by iBeacon key.
      cached = cachedBeaconForBeacon(candidate);
    }
    if (cached) {
      // Already cached under another of its identifiers: that record learns this one.
      if (learn(cached) == Learned::Drop) return;
      beacon = cached;
    } else {
      // A new record is fully set up before caching, so listeners told of it see the sighting's
      // data and discovery dates. A store record keeps its own first-discovery date.
      candidate->setLastDiscoveredAt(at);
      candidate->setPeripheralIdentifier(s.peripheral);
      candidate->setDelegate(shared_from_this());
      takeAdvertisement(*candidate);
      if (!candidate->firstDiscoveredAt()) candidate->setFirstDiscoveredAt(at);
      std::optional<std::string> id;
      if (fromSighting) {
        // The peripheral joins the keys for the recheck under the lock in cacheSightedBeacon.
        keys.peripheral = &s.peripheral;
        id = cacheSightedBeacon(candidate, keys);
      } else {
        cacheBeacon(candidate, true);
        id = candidate->cacheIdentifier();
      }
      // The record must be the one the cache now holds under that identifier. Otherwise another
      // record won and this sighting is dropped.
      if (!nonEmpty(id) || cachedBeaconWithCacheIdentifier(*id) != candidate) {
        platform::Log::warning(kLog, "CacheID Required: a sighting of {} was not cached and is dropped", s.type);
        return;
      }
      // Back after the quiet sweep let it go: its stay goes on, and was told when it began.
      if (!resumeRemembered(candidate, *id)) {
        multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidFirstDiscoverBeacon, candidate);
      }
      {
        std::lock_guard lock(cacheMutex_);
        // Mapped only after caching, so the peripheral fallback never points to an identifier the
        // cache lacks.
        cacheIdentifierForPeripheralIdentifier_[s.peripheral] = *id;
      }
      centralManagerClient()->didUpdatePeripheralIdentifierForBeacon(candidate);
      // After caching, because noteHeard records only cached identifiers.
      noteHeard(*id, uptime);
      // The identifier and the shared scan text are moved into the ranger; the sighting is not
      // read after this.
      ranger_->discoveredBeacon(std::move(*id), std::move(s.scanID), s.rssi);
      validateAndSyncBeacon(candidate);
      return;
    }
  }

  // A cached beacon: its identifier read, its discovery time and delegate set, under one lock.
  auto sighted = beacon->noteSighting(at, shared_from_this());
  // Null when the matched record has lost its cache identifier; the sighting is then dropped.
  if (!sighted) {
    platform::Log::warning(kLog, "CacheID Required: a matched beacon has no cache identifier");
    return;
  }
  const std::string& id = *sighted->cacheIdentifier;
  // A beacon heard from a new peripheral has its old mapping erased and the new one set, so the
  // peripheral map has one entry per beacon.
  if (sighted->peripheralIdentifier != s.peripheral) {
    {
      std::lock_guard lock(cacheMutex_);
      if (auto old = beacon->peripheralIdentifier()) cacheIdentifierForPeripheralIdentifier_.erase(*old);
      beacon->setPeripheralIdentifier(s.peripheral);
      cacheIdentifierForPeripheralIdentifier_[s.peripheral] = id;
    }
    centralManagerClient()->didUpdatePeripheralIdentifierForBeacon(beacon);
  }
  takeAdvertisement(*beacon);
  // A cached record first discovered only now, for example one restored or synced before it was
  // ever heard, is told as a first discovery.
  if (!sighted->firstDiscovered) {
    beacon->setFirstDiscoveredAt(at);
    multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidFirstDiscoverBeacon, beacon);
  }
  noteHeard(id, uptime);
  ranger_->discoveredBeacon(std::move(sighted->cacheIdentifier), std::move(s.scanID), s.rssi);
  validateAndSyncBeacon(beacon);
}

// --- the location client

void KSBeaconManagerInternal::locationManagerClientDidRangeBeaconsInBeaconRegion(
    KSLocationManagerClient*, const std::vector<platform::location::Beacon>& beacons,
    const std::shared_ptr<KSBeaconRegion>& region) {
  // Moved to the work queue like advertisements, so cache changes from both sources run in one
  // order.
  workQueue_->async([weak = weak_from_this(), beacons, region] {
    if (auto self = weak.lock()) self->processLocationRanging(beacons, region);
  });
}

void KSBeaconManagerInternal::processLocationRanging(const std::vector<platform::location::Beacon>& beacons,
                                                     const std::shared_ptr<KSBeaconRegion>& region) {
  const auto at = now();
  const auto uptime = uptimeNow();
  // The sweep runs before matching, so nothing it evicts is handed to the ranger.
  evictQuietBeaconsIfDue(uptime);
  std::vector<platform::location::Beacon> accepted;
  // What the cache answered for each accepted beacon's key, handed to the ranger so that its
  // pass need not ask again while the cache stays as it was.
  std::vector<KSBeaconRangerLookup> lookups;
  KSBeaconManagerInternalDelegate::Beacons newlyCached;
  // The same beacons are reported every second: their UUID text and what the cache holds for
  // their key are found once, and again only after the cache changed.
  constexpr std::size_t kRangingMemoLimit = 4096;
  // Beacons that match a default keep-alive major and minor, or that lie in the region's
  // keep-alive set, are skipped and not passed to the ranger.
  for (const auto& cl : beacons) {
    const auto generation = cacheGeneration_.load(std::memory_order_acquire);
    // Any cache change clears the memo, and so does reaching 4096 entries. A beacon cached in this
    // loop therefore clears it on the next iteration.
    if (generation != rangingMemoGeneration_ || rangingMemo_.size() >= kRangingMemoLimit) {
      rangingMemo_.clear();
      rangingMemoGeneration_ = generation;
    }
    auto [memo, added] = rangingMemo_.try_emplace(RangingKey{cl.proximityUUID, cl.major, cl.minor});
    if (added) memo->second.uuid = cl.proximityUUID.string();
    const std::string& uuid = memo->second.uuid;
    if (KSBeaconUtilities::isDefaultKeepAliveMajor(cl.major, cl.minor, uuid)) continue;
    if (region && cl_beacon::isInKeepAliveRegion(cl, *region)) continue;
    std::shared_ptr<KSBeacon> beacon;
    // A miss is memoized too, as a null weak link, so an unknown beacon reported every second is
    // not looked up again until the cache changes.
    if (memo->second.lookedUp) {
      beacon = memo->second.beacon.lock();
    } else {
      beacon = cachedBeaconWithProximityUUIDString(uuid, cl.major, cl.minor);
      memo->second.beacon = beacon;
      memo->second.lookedUp = true;
    }
    // The ranger gets the cache's answer with its generation only for a cache hit. A beacon found
    // through the store or newly made gets an empty lookup.
    KSBeaconRangerLookup lookup;
    if (beacon) {
      lookup.beacon = beacon;
      lookup.generation = generation;
    }
    // Not cached: taken from the store by iBeacon key, else made from UUID, major and minor. RSSI
    // and accuracy are set only on this path.
    if (!beacon) {
      auto key = KSBeaconUtilities::iBeaconKeyForProximityUUIDString(uuid, cl.major, cl.minor);
      beacon = key ? beaconFromLocalStorageForIBeaconKey(*key) : nullptr;
      if (!beacon) {
        beacon = std::make_shared<KSBeacon>();
        beacon->setProximityUUIDString(uuid);
        beacon->setMajor(platform::Value(cl.major));
        beacon->setMinor(platform::Value(cl.minor));
      }
      beacon->setRssi(platform::Value(cl.rssi));
      beacon->setAccuracy(cl.accuracy);
      // Cached as a sighting. Only a newly cached record is reported; a record already cached
      // under another identifier replaces the local one for the rest of the pass.
      const int result = cacheBeacon(beacon, false);
      if (result == KSCacheBeaconResultCachedWithoutSync) {
        if (auto id = beacon->cacheIdentifier(); nonEmpty(id)) (void)resumeRemembered(beacon, *id);
        newlyCached.push_back(beacon);
      } else if (auto cached = cachedBeaconForBeacon(beacon); cached && cached != beacon) {
        beacon = cached;  // already cached under another identifier
      }
    }
    // Kept parsed: its dictionary (type, time, UUID, major, minor) is made only if read whole.
    KSAdData ad(KSAdDataKind::AppleIBeacon);
    // Every accepted beacon gets a fresh iBeacon record with this pass's time, replacing any
    // earlier advertisement data.
    ad.setDate(KSAdDataField::Timestamp, at);
    ad.setText(KSAdDataField::ProximityUUIDString, uuid);
    ad.setInteger(KSAdDataField::Major, cl.major);
    ad.setInteger(KSAdDataField::Minor, cl.minor);
    beacon->setAdData(std::make_shared<const KSParsedAdDataRecord>(std::move(ad)), KSAdDataTypeAppleIBeaconKey);
    noteHeard(beacon, uptime);
    validateAndSyncBeacon(beacon);
    accepted.push_back(cl);
    lookups.push_back(std::move(lookup));
  }
  if (!newlyCached.empty()) {
    multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidCacheBeacons, newlyCached);
  }
  // A ranging without a region passes an empty region identifier.
  ranger_->locationManagerRangedCLBeacons(std::move(accepted), region ? region->identifier().value_or("") : "",
                                          std::move(lookups));
}

// --- the ranger and the beacons

void KSBeaconManagerInternal::beaconRangerDidRangeBeacons(KSBeaconRanger&,
                                                          const std::vector<std::shared_ptr<KSBeacon>>& beacons) {
  auto lists = KSRangedBeaconLists::fromRangedBeacons(beacons);
  // Crowd-source updates are looked at before any list is handed out.
  crowdSourceUpdates(lists.crowdSourceCandidates);
  using P = KSBeaconManagerInternalDelegate;
  multicast(&P::beaconManagerInternalDidRangeKestrineBeacons, std::move(lists.kestrine));
  multicast(&P::beaconManagerInternalDidRangeKestrineBeaconsForAnalytics, std::move(lists.analytics));
  multicast(&P::beaconManagerInternalDidRangeNewbornBeacons, std::move(lists.newborn));
  multicast(&P::beaconManagerInternalDidRangeIBeacons, std::move(lists.iBeacons));
  multicast(&P::beaconManagerInternalDidRangeEddystoneBeacons, std::move(lists.eddystone));
  multicast(&P::beaconManagerInternalDidRangeBeacons, std::move(lists.all));
  multicast(&P::beaconManagerInternalDidRangeMeasurementBeacons, std::move(lists.measurement));
}

KSBeaconDelegate::Taken KSBeaconManagerInternal::beaconDidUpdateMeasurements(
    const std::shared_ptr<KSBeacon>& beacon, const std::vector<std::shared_ptr<KSMeasurement>>& measurements) {
  // Measurements are forwarded as they come; the beacon itself is not changed.
  multicast(&KSBeaconManagerInternalDelegate::beaconManagerInternalDidDiscoverMeasurements, measurements, beacon);
  return std::monostate{};
}

// --- beacon operations

std::shared_ptr<KSBeaconOperationFactory> KSBeaconManagerInternal::operationFactory() const {
  // The factory port wins; otherwise the registry's factory, if the provider still exists. A null
  // factory leaves the operation null, and schedule then fails it.
  if (ports_.operationFactory) return ports_.operationFactory;
  auto provider = provider_.lock();
  return provider ? provider->singleton<KSBeaconOperationFactory>(KSBeaconOperationFactory::kSingletonName, nullptr)
                  : nullptr;
}

void KSBeaconManagerInternal::failOnMainQueue(Failure failure, std::string message) {
  if (!failure) return;
  // Always asynchronous on the main queue, even when called from there.
  scheduler_->mainQueue()->async([failure = std::move(failure), message = std::move(message)] {
    failure(errorWithDescription(message));
  });
}

void KSBeaconManagerInternal::schedule(const std::shared_ptr<KSBeacon>& beacon,
                                       const std::shared_ptr<KSBeaconOperationRef>& operation, Success success,
                                       Status status, std::function<void(double)> progress, Failure failure,
                                       std::function<platform::Value(const KSBeaconOperationRef&)> result) {
  // Example: a beacon without a cached record and no factory leads here, and failure gets the
  // message on the main queue.
  if (!operation) {
    failOnMainQueue(std::move(failure), "Beacon operations over Bluetooth are not available.");
    return;
  }
  // The beacon stays cached while the operation runs; its end, either way, lets it go.
  std::function<void()> release = [] {};
  // Pins the beacon against the quiet sweep for as long as the operation runs. Two operations on
  // one beacon count 2, and the first to end leaves it pinned.
  if (auto id = beacon ? beacon->cacheIdentifier() : std::nullopt; nonEmpty(id)) {
    {
      std::lock_guard lock(cacheMutex_);
      ++operationsForCacheIdentifier_[*id];
    }
    auto once = std::make_shared<std::atomic<bool>>(false);
    release = [weak = weak_from_this(), id = *id, once] {
      // The flag makes the count drop once even if the operation reported both success and
      // failure.
      if (once->exchange(true)) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->cacheMutex_);
      auto it = self->operationsForCacheIdentifier_.find(id);
      if (it != self->operationsForCacheIdentifier_.end() && --it->second == 0) {
        self->operationsForCacheIdentifier_.erase(it);
      }
    };
  }
  operation->setBeaconOperationCompletionBlockWithSuccess(
      [success, result, release](const KSBeaconOperationRef::Ref& op) {
        // The beacon is unpinned before the caller's block runs, on whichever thread the operation
        // reports from.
        release();
        if (success) success(result(*op));
      },
      [failure, release](const KSBeaconOperationRef::Ref&, const platform::Error& error) {
        release();
        if (failure) failure(error);
      });
  // Status and progress blocks are set only when given, so the operation runs without them
  // otherwise.
  if (status) {
    operation->setBeaconOperationStatusBlock(
        [status](const KSBeaconOperationRef::Ref&, const std::string& text) { status(platform::Value(text)); });
  }
  if (progress) {
    operation->setBeaconOperationProgressBlock(
        [progress](const KSBeaconOperationRef::Ref&, double value) { progress(value); });
  }
  centralManagerClient()->scheduleBeaconOperation(operation);
}

namespace {

platform::Value finishedOperation(const KSBeaconOperationRef& op) {
  // The success value is the operation itself, so the caller can read what it gathered.
  return platform::Value(std::const_pointer_cast<KSBeaconOperationRef>(op.shared_from_this()));
}

constexpr std::string_view kEndpointMessage = "KSBeaconEndpointSerial is the only supported endpoint.";

}  // namespace

void KSBeaconManagerInternal::updateFirmwareInBeacon(const std::shared_ptr<KSBeacon>& beacon,
                                                     const std::string& toFirmwareVersion, Success success,
                                                     Status status, std::function<void(double)> progress,
                                                     Failure failure) {
  auto cached = cachedBeaconForBeacon(beacon);
  // A beacon the cache does not hold has no feature bits, so it ends up in the unsupported branch.
  const std::uint32_t mask = cached ? cached->featureBitmask() : 0;
  const auto peripheral = cached ? cached->peripheralIdentifier() : std::nullopt;
  auto factory = operationFactory();
  std::shared_ptr<KSBeaconOperationRef> op;
  // The most capable update the feature bits allow is chosen: encrypted, then unencrypted, then
  // legacy. The legacy operation takes no target version.
  if (mask & KSFeatureBitmaskAES128CMACBLEFirmwareUpdate) {
    if (factory) op = factory->makeFirmwareEncryptedUpdateOperation(cached, peripheral, toFirmwareVersion);
  } else if (mask & KSFeatureBitmaskUnencryptedBLEFirmwareUpdate) {
    if (factory) op = factory->makeFirmwareUpdateOperation(cached, peripheral, toFirmwareVersion);
  } else if (mask & KSFeatureBitmaskLegacyBLEFirmwareUpdate) {
    if (factory) op = factory->makeFirmwareUpdateLegacyOperation(cached, peripheral);
  } else {
    // This failure is called right away on the caller's thread, unlike the failures sent through
    // failOnMainQueue.
    if (failure) {
      failure(errorWithDescription(
          fmt::format("Firmware update not supported. Device supports: {}", beacon_updates::featureSupportDebug(mask))));
    }
    return;
  }
  schedule(cached, op, std::move(success), std::move(status), std::move(progress), std::move(failure), finishedOperation);
}

void KSBeaconManagerInternal::updateSettingsInBeacon(const std::shared_ptr<KSBeacon>& beacon, Success success,
                                                     Status status, Failure failure) {
  auto cached = cachedBeaconForBeacon(beacon);
  const std::uint32_t mask = cached ? cached->featureBitmask() : 0;
  const auto peripheral = cached ? cached->peripheralIdentifier() : std::nullopt;
  auto factory = operationFactory();
  std::shared_ptr<KSBeaconOperationRef> op;
  // Chosen as for firmware: the encrypted settings update first, then legacy. No progress block is
  // passed.
  if (mask & KSFeatureBitmaskAES128CMACBLESettingsUpdate) {
    if (factory) op = factory->makeSettingsUpdateOperation(cached, peripheral);
  } else if (mask & KSFeatureBitmaskLegacyBLESettingsUpdate) {
    if (factory) op = factory->makeSettingsUpdateLegacyOperation(cached, peripheral);
  } else {
    if (failure) {
      failure(errorWithDescription(
          fmt::format("Settings Update Not Supported. Device Supports: {}", beacon_updates::featureSupportDebug(mask))));
    }
    return;
  }
  schedule(cached, op, std::move(success), std::move(status), nullptr, std::move(failure), finishedOperation);
}

void KSBeaconManagerInternal::updateSettingsInBeacon(const std::shared_ptr<KSBeacon>& beacon,
                                                     const platform::Dict& settings, Success success, Status status,
                                                     Failure failure) {
  auto cached = cachedBeaconForBeacon(beacon);
  const auto peripheral = cached ? cached->peripheralIdentifier() : std::nullopt;
  auto factory = operationFactory();
  std::shared_ptr<KSBeaconOperationRef> op;
  if (factory) {
    // Settings that carry an Eddystone slot dictionary become an Eddystone configuration; any
    // other settings become an offline settings update.
    op = settings.contains(std::string(KSEddyConfigDataSlotDictionaryKey))
             ? factory->makeEddystoneConfigOperation(cached, peripheral, settings)
             : factory->makeSettingsUpdateOfflineOperation(cached, peripheral, settings);
  }
  schedule(cached, op, std::move(success), std::move(status), nullptr, std::move(failure), finishedOperation);
}

void KSBeaconManagerInternal::sendDataRequest(const platform::Bytes& request, const std::shared_ptr<KSBeacon>& beacon,
                                              std::uint64_t endpoint, Success success, Status status,
                                              Failure failure) {
  // Request limits: empty is refused, and so is 251 bytes or more. So 250 bytes passes and 251
  // fails. Only the serial endpoint is accepted.
  if (request.empty()) return failOnMainQueue(std::move(failure), "requestData parameter is required.");
  if (request.size() >= 251) {
    return failOnMainQueue(std::move(failure),
                           "requestData too long. Use transportDataRequest if beacon host supports it or shorten "
                           "request.");
  }
  if (endpoint != KSBeaconEndpointSerial) return failOnMainQueue(std::move(failure), std::string(kEndpointMessage));
  auto cached = cachedBeaconForBeacon(beacon);
  auto factory = operationFactory();
  auto op = factory ? factory->makeDataRequestOperation(cached, cached ? cached->peripheralIdentifier() : std::nullopt,
                                                        {request})
                    : nullptr;
  schedule(cached, op, std::move(success), std::move(status), nullptr, std::move(failure), [](const KSBeaconOperationRef& o) {
    auto responses = o.responseDataArray();
    // Success gets the first response, or an empty value when there is none.
    return responses.empty() ? platform::Value() : platform::Value(responses.front());
  });
}

void KSBeaconManagerInternal::sendDataRequests(const std::vector<platform::Bytes>& requests,
                                               const std::shared_ptr<KSBeacon>& beacon, std::uint64_t endpoint,
                                               Success success, Status status, Failure failure) {
  // The array must be non-empty. Each element is checked in order, and the first one that is too
  // long fails the call with its index.
  if (requests.empty()) return failOnMainQueue(std::move(failure), "requestDataArray parameter is required.");
  if (endpoint != KSBeaconEndpointSerial) return failOnMainQueue(std::move(failure), std::string(kEndpointMessage));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // An empty element is accepted: only its length is limited.
    if (requests[i].size() >= 251) {
      return failOnMainQueue(std::move(failure),
                             fmt::format("requestDataArray[{}] too long. Use transportDataRequest if beacon host "
                                         "supports it or shorten request.",
                                         i));
    }
  }
  auto cached = cachedBeaconForBeacon(beacon);
  auto factory = operationFactory();
  auto op = factory ? factory->makeDataRequestOperation(cached, cached ? cached->peripheralIdentifier() : std::nullopt,
                                                        requests)
                    : nullptr;
  schedule(cached, op, std::move(success), std::move(status), nullptr, std::move(failure), [](const KSBeaconOperationRef& o) {
    platform::Array out;
    for (auto& r : o.responseDataArray()) out.emplace_back(std::move(r));
    // Success gets every response, in order, as an array.
    return platform::Value(std::move(out));
  });
}

void KSBeaconManagerInternal::transportDataRequest(const platform::Bytes& request,
                                                   const std::shared_ptr<KSBeacon>& beacon, std::uint64_t endpoint,
                                                   Success success, Status status, Failure failure) {
  // A transport request has no length limit; it only must not be empty.
  if (request.empty()) return failOnMainQueue(std::move(failure), "requestData parameter is required");
  if (endpoint != KSBeaconEndpointSerial) return failOnMainQueue(std::move(failure), std::string(kEndpointMessage));
  auto cached = cachedBeaconForBeacon(beacon);
  auto factory = operationFactory();
  auto op = factory ? factory->makeTransportDataRequestOperation(
                          cached, cached ? cached->peripheralIdentifier() : std::nullopt, request)
                    : nullptr;
  schedule(cached, op, std::move(success), std::move(status), nullptr, std::move(failure),
           [](const KSBeaconOperationRef& o) { return platform::Value(o.responseData()); });
}

void KSBeaconManagerInternal::sendOpcode(std::int32_t opcode, const std::optional<platform::Bytes>& data,
                                         const std::shared_ptr<KSBeacon>& beacon, Success success, Failure failure) {
  auto cached = cachedBeaconForBeacon(beacon);
  auto factory = operationFactory();
  auto op = factory ? factory->makeControlOperation(cached, cached ? cached->peripheralIdentifier() : std::nullopt,
                                                    opcode, data)
                    : nullptr;
  // An opcode operation reports neither status nor progress.
  schedule(cached, op, std::move(success), nullptr, nullptr, std::move(failure), finishedOperation);
}

// --- crowd-sourced settings updates

bool KSBeaconManagerInternal::crowdSourceBeaconUpdates() const {
  // Off without a configurator.
  return configurator_ && configurator_->crowdSourceBeaconUpdates();
}

bool KSBeaconManagerInternal::shouldCrowdSourceUpdateBeacon(const std::shared_ptr<KSBeacon>& beacon) const {
  if (!beacon) return false;
  const auto id = cacheIdentifierForBeacon(beacon);
  if (!id) return false;
  {
    std::lock_guard lock(cacheMutex_);
    // At most one crowd-source attempt per 60 seconds of uptime across all beacons, plus one per
    // beacon until it is evicted or discovery stops.
    if (lastCrowdSourceUpdateAttempt_ && uptimeNow().secondsSince(*lastCrowdSourceUpdateAttempt_) <= 60.0) {
      return false;
    }
    if (attemptedBeaconSettingsUpdateAtForCacheIdentifier_.contains(*id)) return false;
  }
  if (!crowdSourceBeaconUpdates()) return false;
  const auto rssi = beacon->rssi().toInt64();
  // Example: an RSSI of -79 passes and -80 fails. A missing RSSI fails too.
  if (!rssi || *rssi <= -80) return false;
  return beacon_updates::shouldUpdateSettingsCrowdSourced(*beacon, true);
}

void KSBeaconManagerInternal::crowdSourceUpdateBeacon(const std::shared_ptr<KSBeacon>& beacon, Success success,
                                                      Status status, Failure failure) {
  const auto at = uptimeNow();
  // The attempt is recorded before the update is scheduled, so a failed or refused update still
  // counts and is not retried for this beacon.
  if (auto id = cacheIdentifierForBeacon(beacon)) {
    std::lock_guard lock(cacheMutex_);
    attemptedBeaconSettingsUpdateAtForCacheIdentifier_[*id] = at;
    lastCrowdSourceUpdateAttempt_ = at;
  }
  updateSettingsInBeacon(beacon, std::move(success), std::move(status), std::move(failure));
}

void KSBeaconManagerInternal::crowdSourceUpdates(const std::vector<std::shared_ptr<KSBeacon>>& candidates) {
  for (const auto& beacon : candidates) {
    // Once one candidate is updated, the 60-second gate stops the rest of this pass, so at most
    // one beacon is updated per minute.
    if (shouldCrowdSourceUpdateBeacon(beacon)) crowdSourceUpdateBeacon(beacon, nullptr, nullptr, nullptr);
  }
}

}  // namespace velmora::kestrine
