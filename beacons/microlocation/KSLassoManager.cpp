/*
 * Tracks which lasso-carrying beacon the device is nearest and runs one redemption exchange with
 * it at a time. The event manager's in-range trigger calls eventManagerTriggeredEvent, which
 * records the entered lasso, leaves any other lasso, and adds a tap trigger bounded by the lasso's
 * redemption radius. A tap firing runs redeem, which asks the delegate for a packet and sends it
 * through the hub or the beacon, with results posted to the main queue. Lassos are left when an
 * owned micro-location manager reports a visit end, or, where no visit can end them, by a
 * re-arming silence check. Keys, lassos, timestamps and the timer share one recursive mutex, while
 * the redeeming_ claim is atomic.
 */
#include "beacons/microlocation/KSLassoManager.h"

#include <limits>

#include "beacons/foundation/KSGCDTimer.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSEventFilter.h"
#include "beacons/microlocation/KSLassoPacket.h"
#include "beacons/microlocation/KSMicroLocation.h"
#include "beacons/microlocation/KSMicroLocationManager.h"
#include "beacons/microlocation/KSVisitTracker.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/ranging/KSBeaconOperationFactory.h"
#include "platform/core/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {

namespace {

// The key a lasso is kept under: its beacon's serial number, which visits and the cloud know
// it by; a beacon without one (loaded by the host, say) by its id, else its cache identifier.
std::string lassoKeyOf(const KSBeacon& beacon) {
  // Serial first: a beacon with serial "SN-1" is kept as "SN-1"; with no serial but id "abc", as
  // "beaconID:abc". The prefixes mark which identity a key came from.
  if (auto serial = beacon.serialNumber(); serial && !serial->empty()) return *serial;
  if (auto id = beacon.beaconID(); id && !id->empty()) return "beaconID:" + *id;
  // A beacon with none of the three identities gets the bare prefix as its key.
  return "cacheIdentifier:" + beacon.cacheIdentifier().value_or("");
}

}  // namespace

// Hands the private micro-location manager's visit ends to the lasso manager. The
// micro-location manager holds its delegate weakly and the lasso manager owns both, so the
// listener holds the lasso manager weakly too: nothing here keeps the lasso manager alive.
class KSLassoManager::MicroLocationListener final : public KSMicroLocationManagerDelegate {
 public:
  explicit MicroLocationListener(std::weak_ptr<KSLassoManager> manager) : manager_(std::move(manager)) {}
  void microLocationManagerDidEndVisitForBeaconsWithSerialNumbers(KSMicroLocationManager*,
                                                                  SerialNumbers serialNumbers) override {
    // Once the lasso manager is gone, lock fails and the visit end is dropped.
    if (auto manager = manager_.lock()) manager->microLocationManagerDidEndVisitForBeaconsWithSerialNumbers(serialNumbers);
  }

 private:
  std::weak_ptr<KSLassoManager> manager_;
};

// Token is private, so only create (through make_shared) can build the manager, even though the
// constructor is public.
KSLassoManager::KSLassoManager(Token, Ports ports) : ports_(std::move(ports)) {}

std::shared_ptr<KSLassoManager> KSLassoManager::sharedManager() {
  auto provider = KSInstanceProvider::sharedProvider();
  // The provider builds the manager once under kSingletonName. The maker passes only the provider,
  // so create fills the scheduler and tracker from the registry.
  return provider->singleton<KSLassoManager>(std::string(kSingletonName), [](KSInstanceProvider& p) {
    Ports ports;
    ports.provider = &p;
    return create(std::move(ports));
  });
}

std::shared_ptr<KSLassoManager> KSLassoManager::create(Ports ports) {
  // Order matters: the provider's scheduler wins over the shared default, and the event manager
  // then inherits whichever was chosen, so both use one clock and one set of queues.
  if (ports.provider && !ports.scheduler) ports.scheduler = ports.provider->platform().scheduler;
  if (!ports.scheduler) ports.scheduler = platform::dispatch::Scheduler::shared();
  if (!ports.eventManager.scheduler) ports.eventManager.scheduler = ports.scheduler;
  // A tracker is taken from the registry only when it has a maker or an instance for one.
  // Otherwise visits stays empty.
  if (!ports.visits && ports.provider &&
      (ports.provider->hasMaker(KSVisitTracker::kSingletonName) ||
       ports.provider->hasSingleton(KSVisitTracker::kSingletonName))) {
    ports.visits = KSVisitTracker::sharedTracker(*ports.provider);
  }
  auto manager = std::make_shared<KSLassoManager>(Token{}, std::move(ports));
  // This wiring runs after make_shared, because shared_from_this works only once a shared_ptr owns
  // the object. Inside the constructor it would fail.
  manager->eventManager_ = KSEventManager::create(manager->ports_.eventManager, manager->ports_.provider);
  manager->eventManager_->setDelegate(std::static_pointer_cast<KSLassoManager>(manager->shared_from_this()));
  // Without a tracker there is no micro-location manager, so visitCanEnd is false for every lasso
  // and only the silence check leaves them.
  if (manager->ports_.visits) {
    // Only visit ends are listened to: no site manager and no notification centre.
    KSMicroLocationManager::Ports micro;
    micro.scheduler = manager->ports_.scheduler;
    micro.visitTracker = manager->ports_.visits;
    manager->microLocationManager_ = KSMicroLocationManager::create(std::move(micro));
    manager->microLocationListener_ = std::make_shared<MicroLocationListener>(manager);
    manager->microLocationManager_->setDelegate(manager->microLocationListener_);
    manager->microLocationManager_->startUpdatingMicroLocation();
  }
  return manager;
}

KSLassoManager::~KSLassoManager() {
  // Stops a pending silence check. Its block holds the manager weakly and could no longer reach
  // checkSilence anyway.
  if (silenceTimer_) silenceTimer_->invalidate();
}

std::shared_ptr<KSLassoManagerDelegate> KSLassoManager::delegate() const {
  std::lock_guard lock(mutex_);
  // Empty once the host releases its delegate; every caller checks for null before calling.
  return delegate_.lock();
}

void KSLassoManager::setDelegate(const std::shared_ptr<KSLassoManagerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

// --- keys and enabling -----------------------------------------------------------------------

void KSLassoManager::addLassoKeys(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  // Keys are map keys, so duplicates collapse and lassoKeys returns them sorted.
  for (const auto& key : keys) mutableLassoKeysDictionary_[key] = true;
  // While disabled, keys are only stored; setEnabled(true) registers the trigger later.
  if (enabled_) setupRegisterEventFilters();
}

void KSLassoManager::removeLassoKeys(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys) {
    mutableLassoKeysDictionary_.erase(key);
    // The trigger's predicate holds a copy of the key list, so it must be rebuilt for the removal
    // to take effect.
    setupRegisterEventFilters();
  }
}

std::vector<std::string> KSLassoManager::lassoKeys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, on] : mutableLassoKeysDictionary_) keys.push_back(key);
  return keys;
}

bool KSLassoManager::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void KSLassoManager::setEnabled(bool on) {
  std::lock_guard lock(mutex_);
  if (on) {
    // Registers only on a change from disabled to enabled with at least one key. Enabling with no
    // keys sets the flag, and a later addLassoKeys registers the trigger.
    if (!enabled_ && !mutableLassoKeysDictionary_.empty()) setupRegisterEventFilters();
  } else {
    // Entered lassos are forgotten without any didExitLasso call.
    mutableLassoDictionary_.clear();
    lastInRangeUptime_.clear();
    if (silenceTimer_) silenceTimer_->invalidate();
    silenceTimer_.reset();
    eventManager_->removeAllMonitoredEvents();
  }
  // Set last, so the check above still sees the previous value.
  enabled_ = on;
}

std::map<std::string, std::shared_ptr<KSLasso>> KSLassoManager::lassos() const {
  std::lock_guard lock(mutex_);
  return mutableLassoDictionary_;
}

// --- triggers --------------------------------------------------------------------------------

void KSLassoManager::setupRegisterEventFilters() {
  // The mutex is recursive, so addLassoKeys and setEnabled can call this while holding it.
  std::lock_guard lock(mutex_);
  const std::string identifier(KSLassoTriggerInRangeIdentifier);
  // Removes the previous in-range trigger so only one is monitored under this identifier.
  eventManager_->removeMonitoredEvent(identifier);
  std::vector<std::string> keys;
  for (const auto& [key, on] : mutableLassoKeysDictionary_) keys.push_back(key);
  // Each beacon once, however many of the keys it carries: a beacon passed twice would
  // feed the smoothing two samples a pass.
  auto byKeys = KSEventFilter::filterByPredicate([keys](const KSBeacon& beacon) {
    // A beacon with no custom values never passes. One with any listed key passes once, however
    // many keys it carries.
    auto values = beacon.customValueForKey();
    if (!values) return false;
    for (const auto& key : keys) {
      if (values->count(key)) return true;
    }
    return false;
  });
  // Filters run in order: keys, then accuracy smoothed over kSmoothingInterval, then the single
  // closest beacon. This is why one lasso is entered at a time.
  auto trigger = KSTrigger::initWithIdentifier(
      identifier, {byKeys, KSEventFilter::filterApplySmoothedAccuracyOverTimeInterval(kSmoothingInterval),
                   KSEventFilter::filterByClosestBeacon()});
  // The maximum repeat count keeps the trigger firing on every qualifying pass.
  trigger->setRepeatCount(std::numeric_limits<std::int64_t>::max());
  eventManager_->monitorEventWithTrigger(trigger);
}

void KSLassoManager::setupRedemptionEventFilterForLasso(const std::shared_ptr<KSLasso>& lasso) {
  // The lasso's own beacon, by the key the lasso is kept under: its serial number when it has
  // one, else its identity in the cache.
  const auto key = lassoKeyOf(*lasso->beacon());
  auto trigger = KSTrigger::initWithIdentifier(
      std::string(KSLassoTriggerTapIdentifier),
      {KSEventFilter::filterByAccuracyRange(0.0, lasso->redemptionRadius()),
       KSEventFilter::filterByPredicate([key](const KSBeacon& beacon) { return lassoKeyOf(beacon) == key; })});
  trigger->setRepeatCount(std::numeric_limits<std::int64_t>::max());
  eventManager_->monitorEventWithTrigger(trigger);
}

// --- firings ---------------------------------------------------------------------------------

void KSLassoManager::eventManagerTriggeredEvent(const std::shared_ptr<KSEventManager>&,
                                                const std::shared_ptr<KSTriggeredEvent>& event) {
  // Firings while disabled, and events with no payload, are ignored.
  if (!enabled() || !event || !event->event) return;
  auto location = std::dynamic_pointer_cast<KSMicroLocation>(event->filteredMicroLocation);
  if (!location) return;
  const auto beacons = location->beacons();
  // Only the front beacon of the filtered location is used.
  if (beacons.empty() || !beacons.front()) return;
  // A new KSLasso is built on every firing; only one that enters is stored.
  auto lasso = KSLasso::initWithBeacon(beacons.front());
  const auto identifier = event->event->eventIdentifier().value_or("");

  if (identifier == KSLassoTriggerInRangeIdentifier) {
    std::vector<std::shared_ptr<KSLasso>> exited;
    bool entered = false;
    {
      std::lock_guard lock(mutex_);
      const std::string key = lassoKeyOf(*lasso->beacon());
      // A new key means a lasso change. For example, with SN-1 stored and SN-2 firing, SN-1 is
      // taken out and SN-2 stored, and the delegate hears exit SN-1 before enter SN-2.
      if (!mutableLassoDictionary_.count(key)) {
        std::vector<std::string> all;
        for (const auto& [stored, old] : mutableLassoDictionary_) all.push_back(stored);
        exited = takeLassosForSerialNumbers(all);
        mutableLassoDictionary_[key] = lasso;
        entered = true;
        setupRedemptionEventFilterForLasso(lasso);
      }
      // Refreshed on every firing, including repeats of an entered lasso; checkSilence measures
      // silence from this time.
      lastInRangeUptime_[key] = ports_.scheduler->clock()->uptimeNow();
      // Only lassos no visit can end need the silence check.
      if (!visitCanEnd(*lasso)) armSilenceCheck();
    }
    auto delegate = this->delegate();
    if (!delegate) return;
    // Delegate order is exits, then enter, then range; a repeat firing gives range alone.
    for (const auto& old : exited) delegate->didExitLasso(old);
    if (entered) delegate->didEnterLasso(lasso);
    delegate->didRangeLasso(lasso);
  } else if (identifier == KSLassoTriggerTapIdentifier) {
    bool idle = false;
    // Succeeds only when no redemption is in flight, and sets the claim atomically. A tap during a
    // redemption returns here and sends nothing.
    if (!redeeming_.compare_exchange_strong(idle, true)) return;
    // redeem must clear redeeming_ on every path, or later taps are ignored for good.
    redeem(lasso);
  }
}

void KSLassoManager::redeem(const std::shared_ptr<KSLasso>& lasso) {
  auto self = shared_from_this();
  auto delegate = this->delegate();
  // Early refusals release the claim at once, before any packet exists.
  if (!delegate) {
    redeeming_ = false;
    return;
  }
  if (!delegate->shouldBeginRedemptionRequestForLasso(self, lasso)) {
    redeeming_ = false;
    return;
  }
  platform::Bytes request;
  std::optional<platform::Dict> requestDictionary;
  // The app's own bytes win; the dictionary is asked for only when there are none.
  // requestDictionary is the parse of what is sent and is empty when the bytes do not parse; they
  // are still sent.
  if (auto bytes = delegate->lassoManagerDataRequestForLasso(self, lasso)) {
    request = std::move(*bytes);
    requestDictionary = KSKLassoParseData(request);
  } else if (auto dictionary = delegate->lassoManagerDictionaryForLasso(self, lasso)) {
    platform::Error refused;
    // The packet is built with the scheduler clock's current time; a refusal fills refused.
    auto built = KSKLassoPacketData(*dictionary, ports_.scheduler->clock()->now(), &refused);
    // failRedemption clears the claim only later, on the main queue, so isRedeeming stays true
    // until then.
    if (!built) return failRedemption(std::nullopt, lasso, std::move(refused));
    request = std::move(*built);
    requestDictionary = KSKLassoParseData(request);
  } else {
    return failRedemption(std::nullopt, lasso,
                          platform::Error(std::string(KSLassoManagerErrorDomain), -1,
                                          "The delegate gave neither a data request nor a dictionary for the lasso"));
  }

  // The beacon's answer holds the manager weakly: a host that has let go of it hears nothing.
  auto main = ports_.scheduler->mainQueue();
  std::weak_ptr<KSLassoManager> weak = self;
  // Each result posts to the main queue and clears redeeming_ only after the delegate call, so the
  // delegate still sees isRedeeming true.
  auto success = [weak, main, requestDictionary, lasso](platform::Value reply) {
    main->async([weak, requestDictionary, lasso, reply = std::move(reply)] {
      auto self = weak.lock();
      // If the manager is gone, nothing is reported and the flag is left untouched.
      if (!self) return;
      const platform::Bytes* bytes = reply.bytes();
      // A reply that carries no bytes, or bytes that do not parse, is reported as a failure.
      auto response = bytes ? KSKLassoParseData(*bytes) : std::nullopt;
      if (!response) {
        auto delegate = self->delegate();
        if (delegate) {
          delegate->lassoManagerDidFailToRedeemDictionaryForLassoError(
              self, requestDictionary, lasso,
              platform::Error(std::string(KSLassoManagerErrorDomain), -1, "The beacon's reply is not a lasso packet"));
        }
      } else if (auto delegate = self->delegate()) {
        delegate->lassoManagerDidRedeemDictionaryForLassoResponse(self, requestDictionary, lasso, *response);
      }
      self->redeeming_ = false;
    });
  };
  auto failure = [weak, main, requestDictionary, lasso](platform::Error error) {
    main->async([weak, requestDictionary, lasso, error = std::move(error)] {
      auto self = weak.lock();
      if (!self) return;
      auto delegate = self->delegate();
      if (delegate) {
        delegate->lassoManagerDidFailToRedeemDictionaryForLassoError(self, requestDictionary, lasso, error);
      }
      self->redeeming_ = false;
    });
  };
  auto status = [](platform::Value) {};
  // The hub's path is preferred; without a hub, the beacon's own data-request path is used.
  if (ports_.hub) {
    ports_.hub->sendDataRequest(request, lasso->beacon(), KSBeaconEndpointSerial, success, status, failure);
  } else {
    lasso->beacon()->sendDataRequest(request, KSBeaconEndpointSerial, success, status, failure);
  }
}

void KSLassoManager::failRedemption(const std::optional<platform::Dict>& request, const std::shared_ptr<KSLasso>& lasso,
                                    platform::Error error) {
  ports_.scheduler->mainQueue()->async([weak = weak_from_this(), request, lasso, error = std::move(error)] {
    auto self = weak.lock();
    if (!self) return;
    auto delegate = self->delegate();
    if (delegate) {
      delegate->lassoManagerDidFailToRedeemDictionaryForLassoError(self, request, lasso, error);
    }
    self->redeeming_ = false;
  });
}

// --- leaving ---------------------------------------------------------------------------------

std::vector<std::shared_ptr<KSLasso>> KSLassoManager::takeLassosForSerialNumbers(
    const std::vector<std::string>& serialNumbers) {
  // Re-locks the recursive mutex that eventManagerTriggeredEvent and checkSilence already hold.
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<KSLasso>> taken;
  for (const auto& serial : serialNumbers) {
    for (auto it = mutableLassoDictionary_.begin(); it != mutableLassoDictionary_.end();) {
      // Matches either the stored key or the beacon's serial number. Given {"SN-9", "SN-1"}, only
      // the SN-1 lasso is taken, and unknown names are ignored.
      if (it->first == serial || it->second->beacon()->serialNumber() == serial) {
        taken.push_back(it->second);
        // The timestamp goes with the lasso, so a later entry starts a fresh silence period.
        lastInRangeUptime_.erase(it->first);
        it = mutableLassoDictionary_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return taken;
}

void KSLassoManager::exitLassoForSerialNumbers(const std::vector<std::string>& serialNumbers) {
  // Takes the lassos under the lock, then calls the delegate with the lock released.
  const auto exited = takeLassosForSerialNumbers(serialNumbers);
  auto delegate = this->delegate();
  if (!delegate) return;
  for (const auto& lasso : exited) delegate->didExitLasso(lasso);
}

bool KSLassoManager::visitCanEnd(const KSLasso& lasso) const {
  const auto serial = lasso.beacon() ? lasso.beacon()->serialNumber() : std::nullopt;
  // Requires all four: a non-empty serial, an owned micro-location manager, a tracker, and
  // tracking enabled. If any is missing, exits rely on silence.
  return serial && !serial->empty() && microLocationManager_ && ports_.visits &&
         ports_.visits->isBeaconVisitTrackingEnabled();
}

void KSLassoManager::armSilenceCheck() {
  std::lock_guard lock(mutex_);
  // One check at a time: a still-valid pending timer is left as it is.
  if (silenceTimer_ && silenceTimer_->isValid()) return;
  // The timer runs on the event manager's queue, so exits after silence are reported there.
  silenceTimer_ = KSGCDTimer::initWithDispatchQueue(eventManager_->queue(), KSGCDTimerDefaultLeeway,
                                                    std::string("com.kestrine.lassoManager.silenceCheck"),
                                                    ports_.scheduler);
  silenceTimer_->scheduleBlock(
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkSilence();
      },
      1.0);
}

void KSLassoManager::checkSilence() {
  std::vector<std::shared_ptr<KSLasso>> exited;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared first so the re-arm below creates a new timer instead of finding this one.
    silenceTimer_.reset();
    const auto at = ports_.scheduler->clock()->uptimeNow();
    std::vector<std::string> silent;
    for (const auto& [key, lasso] : mutableLassoDictionary_) {
      if (visitCanEnd(*lasso)) continue;
      auto last = lastInRangeUptime_.find(key);
      // Last seen at uptime 100, a check at 111 gives 11 s, more than 10, so the lasso exits. A
      // check at 109 keeps it and re-arms. A lasso with no timestamp exits.
      if (last == lastInRangeUptime_.end() || at.secondsSince(last->second) > kExitAfterSilence) {
        silent.push_back(key);
      } else {
        more = true;
      }
    }
    exited = takeLassosForSerialNumbers(silent);
    // Re-arms only while some lasso is still within its silence window and the manager is enabled.
    if (more && enabled_) armSilenceCheck();
  }
  auto delegate = this->delegate();
  if (!delegate) return;
  for (const auto& lasso : exited) delegate->didExitLasso(lasso);
}

void KSLassoManager::microLocationManagerDidEndVisitForBeaconsWithSerialNumbers(
    const std::vector<std::string>& serialNumbers) {
  // Also called directly by hosts and tests that have no tracker.
  exitLassoForSerialNumbers(serialNumbers);
}

}  // namespace velmora::kestrine
