#include "beacons/api/KSApiOperationManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "beacons/api/KSAccountManager.h"
#include "beacons/api/KSApiClient.h"
#include "beacons/api/KSPaginator.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSOperationQueue.h"
#include "beacons/http/KSHTTPResponseSerializer.h"
#include "beacons/http/KSNetworkReachabilityManager.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconPendingRecords.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/core/Clock.h"
#include "platform/core/DecimalNumber.h"
#include "platform/core/Json.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/net/URLError.h"

namespace velmora::kestrine {

namespace {

constexpr std::string_view kLog = "api-operations";
constexpr std::size_t kNearbyBeaconsQueueLimit = 5;

constexpr std::string_view kQueueNames[5] = {
    "com.kestrine.beaconApiOperationQueue", "com.kestrine.siteApiOperationQueue",
    "com.kestrine.beaconRegionApiOperationQueue", "com.kestrine.beaconVisitApiOperationQueue",
    "com.kestrine.eventApiOperationQueue"};

std::optional<std::int64_t> statusOf(const platform::Error& error) {
  auto it = error.userInfo.find(KSNetworkingTaskResponseStatusCodeKey);
  return it == error.userInfo.end() ? std::nullopt : it->second.toInt64();
}

// Great-circle distance in metres.
double distanceBetween(const platform::location::Location& a, const platform::location::Location& b) {
  constexpr double kEarthRadius = 6371008.8;
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  const double dLat = (b.latitude - a.latitude) * kRad;
  const double dLon = (b.longitude - a.longitude) * kRad;
  const double h = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(a.latitude * kRad) * std::cos(b.latitude * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

// The records of a page; an item that does not import is logged and left out, so one bad
// record cannot cost the rest of its page. Nothing when the page holds no list.
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> recordsOfPage(const platform::Value& items, std::string_view what) {
  const platform::Array* array = items.array();
  if (!array) return std::nullopt;
  std::vector<std::shared_ptr<T>> out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    platform::Error error;
    if (auto record = T::initWithDictionary(item, &error)) {
      out.push_back(std::move(record));
    } else {
      platform::Log::warning(kLog, "skipped a {} that does not import: {}", what, error.localizedDescription);
    }
  }
  return out;
}

// What a sync hears when a 2xx reply reads as JSON but not in the shape asked for: no answer,
// as when the reply did not read at all.
platform::Error unreadableReply(std::string_view what) {
  return platform::Error(std::string(KSURLResponseSerializationErrorDomain), KSURLErrorCannotDecodeContentData,
                         fmt::format("The reply holds no {}", what));
}

template <class P>
std::shared_ptr<P> find(const std::function<std::shared_ptr<P>()>& port) {
  return port ? port() : nullptr;
}

}  // namespace

KSApiOperationManager::KSApiOperationManager(Token, std::shared_ptr<KSApiClient> client,
                                             std::shared_ptr<KSUserDefaultsManager> defaults,
                                             KSApiOperationManagerPorts ports,
                                             std::shared_ptr<platform::NotificationCenter> center)
    : client_(std::move(client)), defaults_(std::move(defaults)), ports_(std::move(ports)), ownedCenter_(std::move(center)) {
  center_ = ownedCenter_ ? ownedCenter_.get() : &platform::NotificationCenter::defaultCenter();
  startedAt_ = client_->scheduler()->clock()->uptimeNow();
  holdQueue_ = client_->scheduler()->makeSerialQueue("com.kestrine.apiRetryHold");
  for (std::size_t i = 0; i < 5; ++i) {
    queues_[i] = KSOperationQueue::create(std::string(kQueueNames[i]), client_->scheduler());
    queues_[i]->setMaxConcurrentOperationCount(1);
  }
}

std::shared_ptr<KSApiOperationManager> KSApiOperationManager::create(
    std::shared_ptr<KSApiClient> client, std::shared_ptr<KSUserDefaultsManager> defaults,
    KSApiOperationManagerPorts ports, std::shared_ptr<KSNetworkReachabilityManager> reachability,
    std::shared_ptr<platform::NotificationCenter> center) {
  auto manager = std::make_shared<KSApiOperationManager>(Token{}, std::move(client), std::move(defaults),
                                                         std::move(ports), std::move(center));
  if (reachability) manager->reachabilityStatus_.store(reachability->networkReachabilityStatus());
  std::weak_ptr<KSApiOperationManager> weak = manager;
  manager->reachabilityObserver_ = manager->center_->addObserver(
      std::string(KSNetworkingReachabilityDidChangeNotification), nullptr, nullptr,
      [weak](const platform::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        auto it = n.userInfo.find(KSNetworkingReachabilityNotificationStatusItem);
        const auto status = it == n.userInfo.end() ? std::nullopt : it->second.toInt64();
        self->networkReachabilityDidChange(static_cast<int>(status.value_or(KSNetworkReachabilityStatusUnknown)));
      });
  // Visits and events handed over before the app was verified (a start posts the ones an
  // earlier run left) wait for it; they go once it is.
  manager->verifiedObserver_ = manager->center_->addObserver(
      std::string(KSAccountManagerDidVerifyAppNotification), nullptr, nullptr, [weak](const platform::Notification&) {
        auto self = weak.lock();
        if (!self || !self->shouldRunOperations()) return;
        self->queueNextBeaconVisitRequestOperation();
        self->queueNextEventRequestOperation();
      });
  return manager;
}

KSApiOperationManager::~KSApiOperationManager() {
  center_->removeObserver(reachabilityObserver_);
  center_->removeObserver(verifiedObserver_);
  for (const auto& timer : {holdTimer_, holdWallTimer_}) {
    if (timer) timer->cancel();
  }
  for (const auto& queue : queues_) {
    for (const auto& operation : queue->operations()) operation->setDelegate(nullptr);
    queue->cancelAllOperations();
  }
}

platform::Date KSApiOperationManager::now() const { return client_->scheduler()->clock()->now(); }

double KSApiOperationManager::distanceFilter() { return KSDefaultNearbySitesDistanceFilterInMeters * 0.5; }

std::optional<platform::location::Location> KSApiOperationManager::locationOfLastNearbySitesRequestOperation() const {
  std::lock_guard lock(locationMutex_);
  return lastNearbySitesLocation_;
}

// --- the gate -------------------------------------------------------------------------------

bool KSApiOperationManager::networkIsReachable() const {
  const int status = reachabilityStatus_.load();
  return status == KSNetworkReachabilityStatusReachableViaWWAN || status == KSNetworkReachabilityStatusReachableViaWiFi;
}

bool KSApiOperationManager::isUsingApi() {
  auto sdk = find(ports_.sdk);
  return sdk && sdk->isUsingApi();
}

std::optional<platform::Uptime> KSApiOperationManager::holdEndLocked(
    platform::Date wall, platform::Uptime up, const std::optional<platform::Date>& retryAfter) {
  if (!retryAfter) return std::nullopt;
  if (retryHold_ && retryHold_->until == *retryAfter) return retryHold_->untilUptime;
  if (!storedHold_ || storedHold_->until != *retryAfter) {
    // A retry time this process did not set (an earlier run's, kept in the defaults): it
    // holds at most its own length from the start (the longest throttle when an earlier
    // release stored no length), however far the wall clock moved since it was stored.
    const auto stored = defaults_ ? defaults_->apiRetryAfterLength() : std::nullopt;
    const double length = std::min(stored.value_or(kLongestRetryAfterInSeconds), kLongestRetryAfterInSeconds);
    storedHold_ = RetryHold{*retryAfter, startedAt_.adding(length)};
  }
  // Judged again at every look: the wall clock passing the date ends it, a step forward
  // brings its end nearer, a step back never takes it further.
  const platform::Uptime end = wall > *retryAfter ? up.addingMicroseconds(-1)
                                                  : up.adding(retryAfter->timeIntervalSince(wall));
  storedHold_->untilUptime = std::min(storedHold_->untilUptime, end);
  return storedHold_->untilUptime;
}

bool KSApiOperationManager::isTimeToRetry() {
  if (!defaults_) return true;
  auto retryAfter = defaults_->apiRetryAfter();
  if (!retryAfter) return true;
  const auto& clock = client_->scheduler()->clock();
  const platform::Date wall = clock->now();
  const platform::Uptime up = clock->uptimeNow();
  std::lock_guard lock(retryMutex_);
  const auto end = holdEndLocked(wall, up, retryAfter);
  return !end || up > *end;
}

KSApiOperationManager::Gate KSApiOperationManager::gate() {
  if (!networkIsReachable() || !isUsingApi()) return Gate::Shut;
  auto sdk = find(ports_.sdk);
  if (!sdk || sdk->appTokenVerificationStatus() != 2) return Gate::Shut;
  return isTimeToRetry() ? Gate::Open : Gate::Held;
}

template <class Key, class Again>
bool KSApiOperationManager::shouldRunOrDefer(Key&& key, Again&& again) {
  switch (gate()) {
    case Gate::Open: return true;
    case Gate::Shut: return false;
    case Gate::Held: break;
  }
  if constexpr (std::is_invocable_v<Key>) {
    deferUntilHoldEnds(std::string(key()), std::function<void()>(std::forward<Again>(again)));
  } else {
    deferUntilHoldEnds(std::string(std::forward<Key>(key)), std::function<void()>(std::forward<Again>(again)));
  }
  return false;
}

void KSApiOperationManager::deferUntilHoldEnds(std::string key, std::function<void()> again) {
  if (!again) return;
  {
    std::lock_guard lock(retryMutex_);
    if (deferred_.size() >= kMaximumDeferred && !deferred_.contains(key)) {
      platform::Log::warning(kLog, "{} requests wait for the cloud's retry time already: {} is not kept",
                             deferred_.size(), key);
    } else {
      deferred_[std::move(key)] = std::move(again);
    }
  }
  armHoldEnd();
}

void KSApiOperationManager::armHoldEnd() {
  if (!defaults_) return;
  auto retryAfter = defaults_->apiRetryAfter();
  const auto& scheduler = client_->scheduler();
  const auto& clock = scheduler->clock();
  const platform::Date wall = clock->now();
  const platform::Uptime up = clock->uptimeNow();
  std::weak_ptr<KSApiOperationManager> weak = weak_from_this();
  auto fire = [weak] {
    if (auto self = weak.lock()) self->holdEnded();
  };
  std::lock_guard lock(retryMutex_);
  const auto end = holdEndLocked(wall, up, retryAfter);
  const bool stored = end && !(retryHold_ && retryHold_->until == *retryAfter);
  for (const auto& timer : {holdTimer_, holdWallTimer_}) {
    if (timer) timer->cancel();
  }
  holdTimer_.reset();
  holdWallTimer_.reset();
  // Nothing kept, or the gate open already: the caller runs what is kept, or nothing waits.
  if (deferred_.empty()) return;
  holdTimer_ = scheduler->makeTimer(holdQueue_, platform::dispatch::TimerClock::Monotonic);
  holdTimer_->setEventHandler(fire);
  // The gate opens once uptime is past the end: a microsecond after it.
  holdTimer_->schedule((end ? std::max(0.0, end->secondsSince(up)) : 0.0) + 1e-6, 0);
  holdTimer_->resume();
  if (stored) {
    // A stored date also ends when the wall clock reaches it, stepped there or not.
    holdWallTimer_ = scheduler->makeTimer(holdQueue_, platform::dispatch::TimerClock::Wall);
    holdWallTimer_->setEventHandler(fire);
    holdWallTimer_->schedule(std::max(0.0, retryAfter->timeIntervalSince(wall)) + 1e-6, 0);
    holdWallTimer_->resume();
  }
}

void KSApiOperationManager::holdEnded() {
  if (!isTimeToRetry()) {
    armHoldEnd();  // a new hold began meanwhile
    return;
  }
  std::map<std::string, std::function<void()>> kept;
  {
    std::lock_guard lock(retryMutex_);
    kept.swap(deferred_);
    for (const auto& timer : {holdTimer_, holdWallTimer_}) {
      if (timer) timer->cancel();
    }
    holdTimer_.reset();
    holdWallTimer_.reset();
  }
  if (!kept.empty()) platform::Log::info(kLog, "the cloud's retry time has passed: {} requests asked again", kept.size());
  for (auto& [key, again] : kept) again();
  queueNextBeaconVisitRequestOperation();
  queueNextEventRequestOperation();
}

bool KSApiOperationManager::shouldRunOperations() {
  if (!networkIsReachable() || !isUsingApi()) return false;
  auto sdk = find(ports_.sdk);
  if (!sdk || sdk->appTokenVerificationStatus() != 2) return false;
  return isTimeToRetry();
}

// --- queues and add tests ---------------------------------------------------------------------

const std::shared_ptr<KSOperationQueue>& KSApiOperationManager::queueForType(std::int32_t type) const {
  switch (type) {
    case KSApiOperationTypeSyncBeaconsInSiteWithSiteID:
    case KSApiOperationTypeSyncBeaconWithIdentifier:
    case KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier:
    case KSApiOperationTypeSyncAllBeaconsForApp:
      return queues_[0];
    case KSApiOperationTypeSyncSitesNearbyLocation:
    case KSApiOperationTypeSyncSiteWithSiteID:
    case KSApiOperationTypeSyncAllSitesForApp:
      return queues_[1];
    case KSApiOperationTypeSyncBeaconRegionsWithAppToken:
      return queues_[2];
    case KSApiOperationTypePostBeaconVisits:
      return queues_[3];
    default:
      return queues_[4];
  }
}

template <class Op, class Same>
bool KSApiOperationManager::hasLiveOperation(std::int32_t type, Same same) const {
  for (const auto& operation : queueForType(type)->operations()) {
    auto op = std::dynamic_pointer_cast<Op>(operation);
    if (!op || op->operationType() != type || op->isFinished() || op->isCancelled()) continue;
    if (same(*op)) return true;
  }
  return false;
}

void KSApiOperationManager::add(const std::shared_ptr<KSApiOperation>& operation) {
  if (!operation) return;
  operation->setClient(client_);
  queueForType(operation->operationType())->addOperation(operation);
}

namespace {
constexpr auto any = [](const auto&) { return true; };
}

void KSApiOperationManager::syncAllBeaconsForAppModifiedAfter(std::optional<platform::Date> modifiedAfter) {
  if (!shouldRunOrDefer("beacons", [weak = weak_from_this(), modifiedAfter] {
        if (auto self = weak.lock()) self->syncAllBeaconsForAppModifiedAfter(modifiedAfter);
      }) ||
      hasLiveOperation<KSPaginatorOperation>(KSApiOperationTypeSyncAllBeaconsForApp, any)) {
    return;
  }
  add(KSApiOperation::operationForSyncAllBeaconsForAppModifiedAfter(modifiedAfter, shared_from_this()));
}

void KSApiOperationManager::syncBeaconsInSiteWithSiteID(const std::string& siteID,
                                                        std::optional<platform::Date> modifiedAfter) {
  if (siteID.empty() || !shouldRunOrDefer([&] { return "beacons in site " + siteID; }, [weak = weak_from_this(), siteID, modifiedAfter] {
        if (auto self = weak.lock()) self->syncBeaconsInSiteWithSiteID(siteID, modifiedAfter);
      })) {
    return;
  }
  if (hasLiveOperation<KSPaginatorOperation>(KSApiOperationTypeSyncBeaconsInSiteWithSiteID,
                                             [&](const KSPaginatorOperation& op) { return op.siteID() == siteID; })) {
    return;
  }
  add(KSApiOperation::operationForSyncBeaconsInSiteWithSiteID(siteID, modifiedAfter, shared_from_this()));
}

void KSApiOperationManager::syncBeaconsNearbyBeaconWithIdentifier(const std::string& identifier,
                                                                  std::int64_t identifierType) {
  if (identifier.empty()) return;
  // Asked on every advertisement of a cached beacon: what a hold keeps is made only in a hold.
  switch (gate()) {
    case Gate::Open: break;
    case Gate::Shut: return;
    case Gate::Held:
      deferUntilHoldEnds(fmt::format("beacons near {} {}", identifierType, identifier),
                         [weak = weak_from_this(), identifier, identifierType] {
                           if (auto self = weak.lock()) self->syncBeaconsNearbyBeaconWithIdentifier(identifier, identifierType);
                         });
      return;
  }
  if (beaconApiOperationQueue()->operationCount() > kNearbyBeaconsQueueLimit) return;
  if (hasLiveOperation<KSPaginatorOperation>(KSApiOperationTypeSyncBeaconsInSiteWithSiteID, any)) return;
  if (hasLiveOperation<KSPaginatorOperation>(KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier,
                                             [&](const KSPaginatorOperation& op) {
                                               return op.beaconIdentifierType() == identifierType &&
                                                      op.beaconIdentifierString() == identifier;
                                             })) {
    return;
  }
  add(KSApiOperation::operationForSyncBeaconsNearbyBeaconWithIdentifier(identifier, identifierType, shared_from_this()));
}

void KSApiOperationManager::syncBeaconsNearbyBeaconWithIBeaconKey(const std::string& key) {
  syncBeaconsNearbyBeaconWithIdentifier(key, KSBeaconIdentifierTypeIBeaconKey);
}
void KSApiOperationManager::syncBeaconsNearbyBeaconWithBluetoothAddress(const std::string& address) {
  syncBeaconsNearbyBeaconWithIdentifier(address, KSBeaconIdentifierTypeBluetoothAddress);
}
void KSApiOperationManager::syncBeaconsNearbyBeaconWithEddystoneUIDString(const std::string& uid) {
  syncBeaconsNearbyBeaconWithIdentifier(uid, KSBeaconIdentifierTypeEddystoneUID);
}

void KSApiOperationManager::syncAllSitesForAppModifiedAfter(std::optional<platform::Date> modifiedAfter) {
  if (!shouldRunOrDefer("sites", [weak = weak_from_this(), modifiedAfter] {
        if (auto self = weak.lock()) self->syncAllSitesForAppModifiedAfter(modifiedAfter);
      }) ||
      hasLiveOperation<KSPaginatorOperation>(KSApiOperationTypeSyncAllSitesForApp, any)) {
    return;
  }
  add(KSApiOperation::operationForSyncAllSitesForAppModifiedAfter(modifiedAfter, shared_from_this()));
}

void KSApiOperationManager::syncSitesNearbyLocation(const std::optional<platform::location::Location>& location) {
  if (!location || !shouldRunOrDefer("sites nearby", [weak = weak_from_this(), location] {
        if (auto self = weak.lock()) self->syncSitesNearbyLocation(location);
      })) {
    return;
  }
  add(KSApiOperation::operationForSyncSitesNearbyLocation(location, shared_from_this()));
}

bool KSApiOperationManager::syncBeaconRegionsWithAppToken(const std::string& appToken) {
  if (!shouldRunOrDefer("beacon regions", [weak = weak_from_this(), appToken] {
        if (auto self = weak.lock()) self->syncBeaconRegionsWithAppToken(appToken);
      }) ||
      hasLiveOperation<KSPaginatorOperation>(KSApiOperationTypeSyncBeaconRegionsWithAppToken, any)) {
    return false;
  }
  auto op = KSApiOperation::operationForSyncBeaconRegionsWithAppToken(appToken, shared_from_this());
  if (!op) return false;
  add(op);
  return true;
}

void KSApiOperationManager::syncBeaconWithIdentifier(const std::string& identifier, std::int64_t identifierType) {
  if (identifier.empty() || !shouldRunOrDefer([&] { return fmt::format("beacon {} {}", identifierType, identifier); },
                                              [weak = weak_from_this(), identifier, identifierType] {
                                                if (auto self = weak.lock()) {
                                                  self->syncBeaconWithIdentifier(identifier, identifierType);
                                                }
                                              })) {
    return;
  }
  if (hasLiveOperation<KSGETSessionDataTaskOperation>(KSApiOperationTypeSyncBeaconWithIdentifier,
                                                      [&](const KSGETSessionDataTaskOperation& op) {
                                                        return op.beaconIdentifierType() == identifierType &&
                                                               op.beaconIdentifierString() == identifier;
                                                      })) {
    return;
  }
  add(KSApiOperation::operationForSyncBeaconWithIdentifier(identifier, identifierType, shared_from_this()));
}

void KSApiOperationManager::syncBeaconWithBluetoothAddress(const std::string& address) {
  syncBeaconWithIdentifier(address, KSBeaconIdentifierTypeBluetoothAddress);
}
void KSApiOperationManager::syncBeaconWithSerialNumber(const std::string& serialNumber) {
  syncBeaconWithIdentifier(serialNumber, KSBeaconIdentifierTypeSerialNumber);
}

void KSApiOperationManager::syncSiteWithSiteID(const std::string& siteID) {
  if (siteID.empty() || !shouldRunOrDefer([&] { return "site " + siteID; }, [weak = weak_from_this(), siteID] {
        if (auto self = weak.lock()) self->syncSiteWithSiteID(siteID);
      })) {
    return;
  }
  if (hasLiveOperation<KSGETSessionDataTaskOperation>(
          KSApiOperationTypeSyncSiteWithSiteID,
          [&](const KSGETSessionDataTaskOperation& op) { return op.siteID() == siteID; })) {
    return;
  }
  add(KSApiOperation::operationForSyncSiteWithSiteID(siteID, shared_from_this()));
}

void KSApiOperationManager::cancelAllOperations() {
  for (const auto& queue : queues_) queue->cancelAllOperations();
}

std::shared_ptr<KSBeacon> KSApiOperationManager::cachedBeaconWithIdentifier(const std::string& identifier,
                                                                           std::int64_t identifierType) {
  auto hub = find(ports_.beaconCache);
  if (!hub) return nullptr;
  switch (identifierType) {
    case KSBeaconIdentifierTypeSerialNumber: return hub->cachedBeaconWithSerialNumber(identifier);
    case KSBeaconIdentifierTypeBluetoothAddress: return hub->cachedBeaconWithBluetoothAddress(identifier);
    case KSBeaconIdentifierTypeBeaconID: return hub->cachedBeaconWithBeaconID(identifier);
    case KSBeaconIdentifierTypeIBeaconKey: return hub->cachedBeaconWithIBeaconKey(identifier);
    case KSBeaconIdentifierTypeEddystoneUID: return hub->cachedBeaconWithEddystoneUIDString(identifier);
    default: return nullptr;
  }
}

// --- posting --------------------------------------------------------------------------------

KSApiOperationManager::Pending& KSApiOperationManager::pendingFor(std::int32_t type) {
  return type == KSApiOperationTypePostBeaconVisits ? visits_ : events_;
}
const KSApiOperationManager::Pending& KSApiOperationManager::pendingFor(std::int32_t type) const {
  return type == KSApiOperationTypePostBeaconVisits ? visits_ : events_;
}

void KSApiOperationManager::postBeaconVisit(std::shared_ptr<KSApiPostable> visit) {
  if (!visit) return;
  {
    std::lock_guard lock(visits_.lock);
    visits_.items.push_back(Item{std::move(visit), visits_.taken});
  }
  queueNextBeaconVisitRequestOperation();
}

void KSApiOperationManager::postEvent(std::shared_ptr<KSApiPostable> event) {
  if (!event) return;
  {
    std::lock_guard lock(events_.lock);
    if (event->isPriority()) {
      auto at = events_.items.begin() + static_cast<std::ptrdiff_t>(std::min(events_.sending, events_.items.size()));
      while (at != events_.items.end() && at->record->isPriority()) ++at;
      events_.items.insert(at, Item{std::move(event), events_.taken});
    } else {
      events_.items.push_back(Item{std::move(event), events_.taken});
    }
  }
  queueNextEventRequestOperation();
}

std::shared_ptr<KSApiPostable> KSApiOperationManager::letGoOfOldestEvent() {
  std::lock_guard lock(events_.lock);
  auto it = events_.items.begin() + static_cast<std::ptrdiff_t>(std::min(events_.sending, events_.items.size()));
  for (; it != events_.items.end(); ++it) {
    if (it->record->isPriority() || !it->record->eventID()) continue;
    auto event = std::move(it->record);
    events_.items.erase(it);
    return event;
  }
  return nullptr;
}

bool KSApiOperationManager::hasBeaconVisitToPost() const { return pendingBeaconVisitCount() > 0; }
bool KSApiOperationManager::hasEventToPost() const { return pendingEventCount() > 0; }

std::size_t KSApiOperationManager::pendingBeaconVisitCount() const {
  std::lock_guard lock(visits_.lock);
  return visits_.items.size();
}
std::size_t KSApiOperationManager::pendingEventCount() const {
  std::lock_guard lock(events_.lock);
  return events_.items.size();
}

void KSApiOperationManager::queueNextPost(std::int32_t type) {
  // The posts of both kinds go again when a hold ends.
  if (!shouldRunOrDefer("posts", [] {})) return;
  if (hasLiveOperation<KSPOSTSessionDataTaskOperation>(type, any)) return;
  const bool pending = type == KSApiOperationTypePostBeaconVisits ? hasBeaconVisitToPost() : hasEventToPost();
  if (!pending) return;
  add(type == KSApiOperationTypePostBeaconVisits ? KSApiOperation::operationForPostBeaconVisitsWithDelegate(shared_from_this())
                                                 : KSApiOperation::operationForPostEventsWithDelegate(shared_from_this()));
}

void KSApiOperationManager::queueNextBeaconVisitRequestOperation() { queueNextPost(KSApiOperationTypePostBeaconVisits); }
void KSApiOperationManager::queueNextEventRequestOperation() { queueNextPost(KSApiOperationTypePostEvents); }

namespace {

// How the log names a record: an event by its ID, a visit by the first identifier its JSON
// form carries, else by its place among the pending records.
std::string recordName(std::int32_t type, const KSApiPostable& record, const platform::Value& json,
                       std::size_t place) {
  const char* kind = type == KSApiOperationTypePostBeaconVisits ? "beacon visit" : "event";
  if (auto id = record.eventID()) return fmt::format("{} {}", kind, *id);
  for (const char* key : {"beaconVisitID", "serialNumber", "id"}) {
    if (const auto* text = json[key].string()) return fmt::format("{} {} {}", kind, key, *text);
  }
  return fmt::format("the {} at place {} of the pending ones", kind, place);
}

}  // namespace

void KSApiOperationManager::dropUnwritableRecords(std::int32_t type, std::size_t limit) {
  Pending& pending = pendingFor(type);
  std::lock_guard lock(pending.lock);
  std::size_t good = 0;
  std::size_t place = 0;
  for (auto it = pending.items.begin(); it != pending.items.end() && good < limit; ++place) {
    const platform::Value json = it->record->toDictionary();
    platform::Error error;
    if (platform::json::write(json, &error)) {
      ++good;
      ++it;
      continue;
    }
    platform::Log::warning(kLog, "dropped {} from its batch: it cannot be written as JSON ({})",
                           recordName(type, *it->record, json, place), error.localizedDescription);
    it = pending.items.erase(it);
  }
}

KSRange KSApiOperationManager::operationNeedsRange(const std::shared_ptr<KSPOSTSessionDataTaskOperation>& operation) {
  if (!operation) return {};
  const std::int32_t type = operation->operationType();
  // A record the request serializer cannot encode would fail its whole batch before it is
  // sent, at every try, and hold back every later batch: it is taken out first.
  if (type == KSApiOperationTypePostBeaconVisits) {
    dropUnwritableRecords(type, static_cast<std::size_t>(KSBeaconVisitsPerPostLimit));
    return nextBatch(type, static_cast<std::size_t>(KSBeaconVisitsPerPostLimit));
  }
  if (type == KSApiOperationTypePostEvents) {
    dropUnwritableRecords(type, static_cast<std::size_t>(KSEventsPerPostLimit));
    return nextBatch(type, static_cast<std::size_t>(KSEventsPerPostLimit));
  }
  return {};
}

KSRange KSApiOperationManager::nextBatch(std::int32_t type, std::size_t limit) {
  const Pending& pending = pendingFor(type);
  std::lock_guard lock(pending.lock);
  const std::size_t most = std::min(pending.items.size(), limit);
  std::size_t length = 0;
  while (length < most && pending.items[length].batch == pending.items.front().batch) ++length;
  return {0, length};
}

std::optional<KSApiPostables> KSApiOperationManager::operationObjectsForRange(
    const std::shared_ptr<KSPOSTSessionDataTaskOperation>& operation, KSRange range) {
  if (!operation) return std::nullopt;
  const std::int32_t type = operation->operationType();
  if (type != KSApiOperationTypePostBeaconVisits && type != KSApiOperationTypePostEvents) return std::nullopt;
  // Only the range is copied: one post of a kind runs at a time and only it removes.
  Pending& pending = pendingFor(type);
  std::lock_guard lock(pending.lock);
  if (pending.items.size() < range.location + range.length) return std::nullopt;
  pending.sending = range.location + range.length;
  KSApiPostables records;
  records.reserve(range.length);
  for (std::size_t i = range.location; i < range.location + range.length; ++i) records.push_back(pending.items[i].record);
  return records;
}

void KSApiOperationManager::operationDidSucceed(const std::shared_ptr<KSPOSTSessionDataTaskOperation>& operation) {
  if (!operation) return;
  callSucceeded();
  const std::int32_t type = operation->operationType();
  if (type != KSApiOperationTypePostBeaconVisits && type != KSApiOperationTypePostEvents) return;
  const KSRange range = operation->rangeForObjects();
  Pending& pending = pendingFor(type);
  std::lock_guard lock(pending.lock);
  if (pending.items.size() < range.location + range.length) return;
  const auto first = pending.items.begin() + static_cast<std::ptrdiff_t>(range.location);
  const auto last = first + static_cast<std::ptrdiff_t>(range.length);
  const platform::Date postedAt = now();
  auto store = find(ports_.store);
  if (type == KSApiOperationTypePostBeaconVisits) {
    for (auto it = first; it != last; ++it) it->record->setLastPostedAt(postedAt);
    if (store) store->saveContext();
  } else if (store) {
    for (auto it = first; it != last; ++it) {
      if (auto id = it->record->eventID()) store->updateEventPostedAt(*id, postedAt);
    }
  }
  pending.items.erase(first, last);
  pending.sending = 0;
  ++pending.taken;
}

void KSApiOperationManager::postFailed(const std::shared_ptr<KSPOSTSessionDataTaskOperation>& post,
                                       std::optional<std::int64_t> status) {
  const std::int32_t type = post->operationType();
  // The cloud answered 2xx with a body that does not read: it took the batch, which must not
  // go twice.
  if (status && *status >= 200 && *status < 300) {
    platform::Log::warning(kLog, "a post's 2xx answer does not read: its batch counts as posted");
    operationDidSucceed(post);
    Pending& pending = pendingFor(type);
    std::lock_guard lock(pending.lock);
    pending.nextAfterFailure = post.get();
    return;
  }
  const KSRange range = post->rangeForObjects();
  const bool rejected = status && *status >= 400 && *status < 500 && *status != 429;
  const bool offline = !status && !networkIsReachable();
  std::vector<Item> dropped;  // let go of after the lock
  Pending& pending = pendingFor(type);
  std::lock_guard lock(pending.lock);
  pending.sending = 0;
  if (pending.items.size() < range.location + range.length || range.length == 0) return;
  const auto first = pending.items.begin() + static_cast<std::ptrdiff_t>(range.location);
  const auto last = first + static_cast<std::ptrdiff_t>(range.length);
  const char* kind = type == KSApiOperationTypePostBeaconVisits ? "beacon visits" : "events";
  if (rejected) {
    // A bad record: the batch is dropped (its rows stay unposted in the store), so it cannot
    // block the queue, and the next batch goes now (not after a 401, which stops the SDK).
    platform::Log::warning(kLog, "the cloud rejected a batch of {} {} ({}): dropped", range.length, kind, *status);
    dropped.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    pending.items.erase(first, last);
    if (*status != 401) pending.nextAfterFailure = post.get();
    return;
  }
  // Failed for lack of network: kept in place for the network's return.
  if (offline) return;
  // The cloud failed it (429, 5xx, no answer): behind the others, for after the hold; a
  // record that keeps failing while the cloud takes others, or fails too often, is dropped.
  // Only an answer the batch itself can cause counts against it: a cloud shedding load (429,
  // 502, 503, 504) or no answer says nothing of what it carried.
  const bool batchMayCause = status && *status >= 500 && *status < 600 && *status != 502 && *status != 503 &&
                           *status != 504;
  std::vector<Item> again;
  again.reserve(range.length);
  const std::uint64_t batch = ++pending.failedBatches;
  for (auto it = first; it != last; ++it) {
    it->batch = batch;
    ++it->failedSends;
    if (batchMayCause && pending.taken != it->takenBefore) ++it->failuresWhileOthersGo;
    it->takenBefore = pending.taken;
    const bool spent = it->failuresWhileOthersGo >= kMaximumPostFailuresWhileOthersGo ||
                       it->failedSends >= kMaximumFailedPostSends;
    (spent ? dropped : again).push_back(std::move(*it));
  }
  pending.items.erase(first, last);
  pending.items.insert(pending.items.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  if (!dropped.empty()) {
    platform::Log::warning(kLog, "dropped {} {} that failed {} sends: their rows stay unposted", dropped.size(), kind,
                           dropped.front().failedSends);
  }
}

// --- start test -----------------------------------------------------------------------------

std::function<void()> KSApiOperationManager::againFor(const std::shared_ptr<KSOperation>& operation) {
  std::weak_ptr<KSApiOperationManager> weak = weak_from_this();
  auto call = [weak](auto work) -> std::function<void()> {
    return [weak, work = std::move(work)] {
      if (auto self = weak.lock()) work(*self);
    };
  };
  if (auto paging = std::dynamic_pointer_cast<KSPaginatorOperation>(operation)) {
    const auto modifiedAfter = paging->modifiedAfter();
    const auto siteID = paging->siteID().value_or("");
    const auto identifier = paging->beaconIdentifierString().value_or("");
    const auto identifierType = paging->beaconIdentifierType();
    const auto location = paging->location();
    switch (paging->operationType()) {
      case KSApiOperationTypeSyncAllBeaconsForApp:
        return call([=](KSApiOperationManager& m) { m.syncAllBeaconsForAppModifiedAfter(modifiedAfter); });
      case KSApiOperationTypeSyncBeaconsInSiteWithSiteID:
        return call([=](KSApiOperationManager& m) { m.syncBeaconsInSiteWithSiteID(siteID, modifiedAfter); });
      case KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier:
        return call([=](KSApiOperationManager& m) { m.syncBeaconsNearbyBeaconWithIdentifier(identifier, identifierType); });
      case KSApiOperationTypeSyncAllSitesForApp:
        return call([=](KSApiOperationManager& m) { m.syncAllSitesForAppModifiedAfter(modifiedAfter); });
      case KSApiOperationTypeSyncSitesNearbyLocation:
        return call([=](KSApiOperationManager& m) { m.syncSitesNearbyLocation(location); });
      default:
        // The region list is asked for by its keeper, which holds the app token.
        return nullptr;
    }
  }
  if (auto get = std::dynamic_pointer_cast<KSGETSessionDataTaskOperation>(operation)) {
    const auto siteID = get->siteID().value_or("");
    const auto identifier = get->beaconIdentifierString().value_or("");
    const auto identifierType = get->beaconIdentifierType();
    switch (get->operationType()) {
      case KSApiOperationTypeSyncBeaconWithIdentifier:
        return call([=](KSApiOperationManager& m) { m.syncBeaconWithIdentifier(identifier, identifierType); });
      case KSApiOperationTypeSyncSiteWithSiteID:
        return call([=](KSApiOperationManager& m) { m.syncSiteWithSiteID(siteID); });
      default:
        return nullptr;
    }
  }
  return [] {};  // a post: the posts go again by themselves
}

bool KSApiOperationManager::operationShouldStart(const std::shared_ptr<KSOperation>& operation) {
  if (!operation) return false;
  // An operation the retry time refuses is asked for again when the hold ends.
  if (!shouldRunOrDefer([&] { return fmt::format("operation {}", static_cast<const void*>(operation.get())); },
                        againFor(operation))) {
    return false;
  }
  if (auto post = std::dynamic_pointer_cast<KSPOSTSessionDataTaskOperation>(operation)) {
    switch (post->operationType()) {
      case KSApiOperationTypePostBeaconVisits: return hasBeaconVisitToPost();
      case KSApiOperationTypePostEvents: return hasEventToPost();
      default: return false;
    }
  }
  auto hub = find(ports_.beaconCache);
  auto sites = find(ports_.siteCache);
  if (auto paging = std::dynamic_pointer_cast<KSPaginatorOperation>(operation)) {
    switch (paging->operationType()) {
      case KSApiOperationTypeSyncAllBeaconsForApp:
        if (!hub) return false;
        return paging->modifiedAfter() ? hub->canCacheRefreshForApp() : hub->canCacheFullSyncForApp();
      case KSApiOperationTypeSyncBeaconsInSiteWithSiteID: {
        if (!hub) return false;
        const std::string siteID = paging->siteID().value_or("");
        return paging->modifiedAfter() ? hub->canCacheRefreshForSiteID(siteID) : hub->canCacheFullSyncForSiteID(siteID);
      }
      case KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier: {
        auto beacon = cachedBeaconWithIdentifier(paging->beaconIdentifierString().value_or(""),
                                                 paging->beaconIdentifierType());
        if (!beacon || beacon->syncStatus() != KSSyncStatusSynced) return true;
        auto syncedAt = beacon->syncedAt();
        // A stored stamp: one in the future counts as old (the wall clock went back since).
        return !syncedAt || *syncedAt > now() ||
               !(*syncedAt > now().addingTimeInterval(-KSApiNearbyBeaconsResyncIntervalInSeconds));
      }
      case KSApiOperationTypeSyncAllSitesForApp:
        return sites && sites->hasCacheExpiredForSitesForApp();
      case KSApiOperationTypeSyncSitesNearbyLocation: {
        auto last = locationOfLastNearbySitesRequestOperation();
        auto location = paging->location();
        return !last || (location && distanceBetween(*last, *location) >= distanceFilter());
      }
      default:
        return true;
    }
  }
  if (auto get = std::dynamic_pointer_cast<KSGETSessionDataTaskOperation>(operation)) {
    switch (get->operationType()) {
      case KSApiOperationTypeSyncBeaconWithIdentifier: {
        auto beacon = cachedBeaconWithIdentifier(get->beaconIdentifierString().value_or(""), get->beaconIdentifierType());
        return !beacon || beacon->syncStatus() != KSSyncStatusSynced;
      }
      case KSApiOperationTypeSyncSiteWithSiteID: {
        if (!sites) return false;
        auto site = sites->cachedSiteWithSiteID(get->siteID().value_or(""));
        if (!site) return false;
        return sites->hasCacheExpiredForSiteWithID(site->siteID().value_or(""));
      }
      default:
        return true;
    }
  }
  return false;
}

void KSApiOperationManager::operationDidFinish(const std::shared_ptr<KSOperation>& operation) {
  auto post = std::dynamic_pointer_cast<KSPOSTSessionDataTaskOperation>(operation);
  if (!post) return;
  const std::int32_t type = post->operationType();
  if (type != KSApiOperationTypePostBeaconVisits && type != KSApiOperationTypePostEvents) return;
  bool next = post->succeeded();
  {
    // The batch ended, whatever became of it: its records (if kept) are pending like any.
    Pending& pending = pendingFor(type);
    std::lock_guard lock(pending.lock);
    pending.sending = 0;
    // A failed batch the cloud took or that was dropped lets the next one go now. One it
    // kept waits: for the hold's end, or the network's return.
    if (pending.nextAfterFailure == post.get()) next = true;
    pending.nextAfterFailure = nullptr;
  }
  if (next) queueNextPost(type);
}

// --- results --------------------------------------------------------------------------------

void KSApiOperationManager::operationDidLoadJSON(const std::shared_ptr<KSApiOperation>& operation,
                                                 const platform::Value& json) {
  if (!operation) return;
  const std::int32_t type = operation->operationType();
  // A reply without the record's object is no answer: the cache stays as it was and the sync
  // is due again once the hold ends.
  if ((type == KSApiOperationTypeSyncBeaconWithIdentifier && !json["beacon"].dict()) ||
      (type == KSApiOperationTypeSyncSiteWithSiteID && !json["site"].dict())) {
    platform::Log::warning(kLog, "a sync reply holds no record object: handled as no answer");
    operationDidFailWithError(operation, unreadableReply("record object"));
    return;
  }
  callSucceeded();
  platform::Error error;
  if (type == KSApiOperationTypeSyncBeaconWithIdentifier) {
    auto beacon = KSBeacon::initWithDictionary(json["beacon"], &error);
    auto hub = find(ports_.beaconCache);
    if (!beacon) {
      platform::Log::warning(kLog, "a synced beacon does not import: {}", error.localizedDescription);
      return;
    }
    if (!hub) return;
    KSBeaconSyncResult result;
    result.httpStatusCode = 200;
    result.beacons = {beacon};
    hub->cacheBeaconsFromSyncResult(result);
  } else if (type == KSApiOperationTypeSyncSiteWithSiteID) {
    auto site = KSSite::initWithDictionary(json["site"], &error);
    auto sites = find(ports_.siteCache);
    if (!site) {
      platform::Log::warning(kLog, "a synced site does not import: {}", error.localizedDescription);
      return;
    }
    if (!sites) return;
    KSSiteSyncResult result;
    result.httpStatusCode = 200;
    result.sites = {site};
    sites->cacheSitesFromSyncResult(result);
  }
}

void KSApiOperationManager::operationPaginatorDidLoadJSON(const std::shared_ptr<KSPaginatorOperation>& operation,
                                                          const std::shared_ptr<KSPaginator>& paginator,
                                                          const platform::Value& items) {
  if (!operation || !paginator) return;
  // Only the last page of a walk that reached the list's end closes a sync: a walk cut short
  // (cancelled, stopped by the record bound or by an empty page before the last) leaves the
  // sync due and revokes nothing it did not reach.
  const bool lastPage = !paginator->walkContinues() && paginator->walkComplete();
  // A page without its list (an object, a bare array or a list under no key) is no answer, not
  // an empty page: the walk stops, the caches keep what they hold and the hold applies.
  if (!items.array()) {
    platform::Log::warning(kLog, "a page of a sync holds no list: handled as no answer");
    operationDidFailWithError(operation, unreadableReply("list"));
    return;
  }
  // A walk succeeds as a whole: pages answered before one that fails do not end a run of
  // failures, or a cloud that fails late in its list would be walked from the start every 10 s.
  if (lastPage) callSucceeded();
  const std::int32_t type = operation->operationType();
  switch (type) {
    case KSApiOperationTypeSyncAllBeaconsForApp:
    case KSApiOperationTypeSyncBeaconsInSiteWithSiteID:
    case KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier: {
      auto beacons = recordsOfPage<KSBeacon>(items, "beacon");
      if (!beacons) return;
      KSBeaconSyncResult result;
      result.httpStatusCode = 200;
      result.modifiedAfter = operation->modifiedAfter();
      if (type == KSApiOperationTypeSyncAllBeaconsForApp) result.includeLatestForApp = lastPage;
      if (type == KSApiOperationTypeSyncBeaconsInSiteWithSiteID && lastPage) result.siteID = operation->siteID();
      if (type == KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier && lastPage && items.size() >= 2 &&
          !beacons->empty()) {
        result.siteID = beacons->front()->siteID();
      }
      result.beacons = std::move(*beacons);
      if (auto hub = find(ports_.beaconCache)) hub->cacheBeaconsFromSyncResult(result);
      break;
    }
    case KSApiOperationTypeSyncSitesNearbyLocation:
    case KSApiOperationTypeSyncAllSitesForApp: {
      auto sites = recordsOfPage<KSSite>(items, "site");
      if (!sites) return;
      KSSiteSyncResult result;
      result.httpStatusCode = 200;
      if (type == KSApiOperationTypeSyncAllSitesForApp) {
        result.includeLatestForApp = lastPage;
        result.modifiedAfter = operation->modifiedAfter();
      }
      result.sites = std::move(*sites);
      if (auto cache = find(ports_.siteCache)) cache->cacheSitesFromSyncResult(result);
      if (type == KSApiOperationTypeSyncSitesNearbyLocation) {
        std::lock_guard lock(locationMutex_);
        lastNearbySitesLocation_ = operation->location();
      }
      break;
    }
    case KSApiOperationTypeSyncBeaconRegionsWithAppToken: {
      auto regions = recordsOfPage<KSBeaconRegion>(items, "beacon region");
      if (!regions) return;
      KSBeaconRegionSyncResult result;
      result.httpStatusCode = 200;
      result.beaconRegions = std::move(*regions);
      if (auto cache = find(ports_.regionCache)) cache->cacheBeaconRegionsFromSyncResult(result);
      break;
    }
    default:
      break;
  }
}

// --- failures -------------------------------------------------------------------------------

void KSApiOperationManager::operationDidFailWithError(const std::shared_ptr<KSApiOperation>& operation,
                                                      const platform::Error& error) {
  if (!operation) return;
  const std::int32_t type = operation->operationType();
  const bool post = type == KSApiOperationTypePostBeaconVisits || type == KSApiOperationTypePostEvents;
  // A 2xx reply that failed is one that did not read (too large, not JSON, not the shape asked
  // for): a post's batch was taken, but a sync learnt nothing, which it hears as a failure
  // without an answer. Passed on as a 200, it would close the sync as one that found nothing.
  auto status = statusOf(error);
  if (!post && status && *status >= 200 && *status < 300) status.reset();
  switch (type) {
    case KSApiOperationTypeSyncBeaconsNearbyBeaconWithIdentifier:
    case KSApiOperationTypeSyncBeaconWithIdentifier:
    case KSApiOperationTypeSyncBeaconsInSiteWithSiteID: {
      KSBeaconSyncResult result;
      result.httpStatusCode = status;
      if (type == KSApiOperationTypeSyncBeaconsInSiteWithSiteID) {
        result.siteID = operation->siteID();
      } else {
        result.beaconIdentifierType = operation->beaconIdentifierType();
        result.beaconIdentifierString = operation->beaconIdentifierString();
      }
      if (auto hub = find(ports_.beaconCache)) hub->cacheBeaconsFromSyncResult(result);
      break;
    }
    case KSApiOperationTypeSyncSiteWithSiteID: {
      KSSiteSyncResult result;
      result.httpStatusCode = status;
      result.siteID = operation->siteID();
      if (auto sites = find(ports_.siteCache)) sites->cacheSitesFromSyncResult(result);
      break;
    }
    case KSApiOperationTypePostBeaconVisits:
    case KSApiOperationTypePostEvents: {
      if (auto post = std::dynamic_pointer_cast<KSPOSTSessionDataTaskOperation>(operation)) postFailed(post, status);
      break;
    }
    default:
      break;
  }

  if (status == 401) {
    platform::Log::warning(kLog, "the cloud API refused the app token (401): stopping");
    if (auto sdk = find(ports_.sdk)) sdk->stopRunning();
    cancelAllOperations();
    return;
  }
  if ((status && (*status == 429 || *status >= 500)) || (!status && networkIsReachable())) {
    setRetryAfterFromError(error);
  }
}

namespace {

// The decimal number a text begins with (after blanks): digits with an optional fraction and
// exponent, no sign, no hexadecimal, no "inf" or "nan". 0 when the text begins otherwise (an
// HTTP date); a number too large for a double is infinity.
double leadingDecimalNumber(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0;
  text.remove_prefix(start);
  const bool digitFirst = text[0] >= '0' && text[0] <= '9';
  const bool pointFirst = text.size() > 1 && text[0] == '.' && text[1] >= '0' && text[1] <= '9';
  if (!digitFirst && !pointFirst) return 0;
  double value = 0;
  const auto [end, ec] = platform::readDecimalNumber(text.data(), text.data() + text.size(), value);
  return end == text.data() ? 0.0 : value;
}

}  // namespace

void KSApiOperationManager::callSucceeded() {
  std::lock_guard lock(retryMutex_);
  backoffSeconds_ = 0;
}

void KSApiOperationManager::setRetryAfterFromError(const platform::Error& error) {
  // The server's delay is the header's text; the client puts a number in its place when the
  // answer had none (or there was no answer), which is no delay of the server's.
  double given = 0;
  auto it = error.userInfo.find(KSNetworkingTaskResponseRetryAfterKey);
  if (it != error.userInfo.end()) {
    if (const std::string* text = it->second.string()) given = leadingDecimalNumber(*text);
  }
  const auto& clock = client_->scheduler()->clock();
  const platform::Date wall = clock->now();
  const platform::Uptime up = clock->uptimeNow();
  const auto stored = defaults_ ? defaults_->apiRetryAfter() : std::nullopt;
  double delay = 0;
  {
    std::lock_guard lock(retryMutex_);
    if (given > 0) {
      delay = std::min(given, kLongestRetryAfterInSeconds);
    } else {
      // A cloud that keeps failing is asked less and less often: each failure in a row
      // doubles the hold, from 10 s up to the longest backoff. A call that was on its way
      // when the hold began fails within it, and takes the same step again. A retry time
      // cleared or replaced in the defaults since this process set its own starts over.
      const bool inARow = backoffSeconds_ > 0 && retryHold_ && stored == retryHold_->until;
      if (!inARow) {
        delay = KSApiRetryAfterDefaultTimeIntervalInSeconds;
      } else if (up > retryHold_->untilUptime) {
        delay = std::min(2 * backoffSeconds_, kLongestBackoffInSeconds);
      } else {
        delay = backoffSeconds_;
      }
      backoffSeconds_ = delay;
    }
    // The gate opens on uptime, `delay` from now, whatever the wall clock does meanwhile;
    // the date is what outlives the process.
    if (defaults_) retryHold_ = RetryHold{wall.addingTimeInterval(delay), up.adding(delay)};
  }
  const platform::Date until = wall.addingTimeInterval(delay);
  platform::Log::info(kLog, "cloud API throttled for {} s", delay);
  if (!defaults_) return;
  defaults_->setApiRetryAfter(until, delay);
  // The hold's end asks for the posts again (a failed batch waits for it), whether or not
  // anything else asks meanwhile.
  deferUntilHoldEnds("posts", [] {});
}

void KSApiOperationManager::networkReachabilityDidChange(int status) {
  reachabilityStatus_.store(status);
  if (!shouldRunOperations()) return;
  queueNextBeaconVisitRequestOperation();
  queueNextEventRequestOperation();
}

}  // namespace velmora::kestrine
