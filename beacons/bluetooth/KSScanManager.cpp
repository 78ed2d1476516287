/*
 * Runs the scan duty cycle for one central client. Site and session notifications, connection
 * events and app state changes all end in updateScanState, which derives a numbered state and
 * stops or starts the client's scan when that state changes. When told a scan started or stopped,
 * the manager records the time and a scan ID, posts a notification, and arms or cancels a one-shot
 * timer. The timer runs for the on-time while scanning and for a state-dependent pause otherwise.
 * On firing, timerFired stops a running scan and re-arms, or asks for a new scan. lock_ guards all
 * mutable fields and is recursive because these methods call one another while holding it.
 */
#include "beacons/bluetooth/KSScanManager.h"

#include <cmath>

#include "beacons/bluetooth/KSCentralManagerClient.h"
#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSDefinitionsInternal.h"
#include "beacons/foundation/KSGCDTimer.h"
#include "platform/app/Application.h"
#include "platform/core/Clock.h"
#include "platform/core/Uuid.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {

namespace {
constexpr std::string_view kTimerName = "com.kestrine.scanManagerTimer";
}

// Built in two steps because subscribe needs weak_from_this, which is empty until a shared_ptr
// owns the object; the private constructor leaves this as the only way to make a manager.
std::shared_ptr<KSScanManager> KSScanManager::initWithCentralManagerClient(std::weak_ptr<KSCentralManagerClient> client,
                                                                           Environment environment) {
  std::shared_ptr<KSScanManager> manager(new KSScanManager(std::move(client), std::move(environment)));
  manager->subscribe();
  return manager;
}

KSScanManager::KSScanManager(std::weak_ptr<KSCentralManagerClient> client, Environment environment)
    : client_(std::move(client)), env_(std::move(environment)) {
  // A session already running counts as just begun. The state is set directly to 4 or 1 without
  // calling updateScanState, so nothing is started or stopped on the client here.
  if (env_.session && env_.session->isSessionRunning()) {
    whenNotifiedSessionResumedOrBegan_ = uptimeNow();
    scanState_ = isAppInBackground() ? 4 : 1;
  }
}

KSScanManager::~KSScanManager() {
  for (const auto& token : observers_) env_.center->removeObserver(token);
  std::lock_guard guard(lock_);
  if (scanningTimer_) scanningTimer_->invalidate();
}

void KSScanManager::subscribe() {
  if (!env_.center) return;
  std::weak_ptr<KSScanManager> weak = weak_from_this();
  // Each handler holds only a weak reference, so a notification that arrives after the manager is
  // gone is dropped.
  auto on = [&](std::string_view name, std::function<void(KSScanManager&, const platform::Notification&)> handler) {
    observers_.push_back(env_.center->addObserver(std::string(name), nullptr, nullptr,
                                                  [weak, handler](const platform::Notification& n) {
                                                    if (auto self = weak.lock()) handler(*self, n);
                                                  }));
  };
  auto siteID = [](const platform::Notification& n) -> std::optional<std::string> {
    auto it = n.userInfo.find(KSSiteManagerNotificationSiteIDItem);
    if (it == n.userInfo.end() || it->second.string() == nullptr) return std::nullopt;
    return *it->second.string();
  };
  on(KSSiteManagerNotificationDidEnterSite, [siteID](KSScanManager& self, const platform::Notification& n) {
    std::lock_guard guard(self.lock_);
    if (auto id = siteID(n)) self.enteredAtForSiteID_[*id] = self.now();
    self.updateScanState();
  });
  on(KSSiteManagerNotificationDidExitSite, [siteID](KSScanManager& self, const platform::Notification& n) {
    std::lock_guard guard(self.lock_);
    if (auto id = siteID(n)) self.enteredAtForSiteID_.erase(*id);
    self.updateScanState();
  });
  // Begin and resume both restart the session age at the current uptime, so the eager states 1 and
  // 4 last their full interval again.
  auto began = [](KSScanManager& self, const platform::Notification&) {
    std::lock_guard guard(self.lock_);
    self.whenNotifiedSessionResumedOrBegan_ = self.uptimeNow();
    self.updateScanState();
  };
  on(KSSessionManagerNotificationDidBeginSession, began);
  on(KSSessionManagerNotificationDidResumeSession, began);
  on(KSSessionManagerNotificationDidEndSession, [](KSScanManager& self, const platform::Notification&) {
    std::lock_guard guard(self.lock_);
    self.whenNotifiedSessionResumedOrBegan_.reset();
    self.updateScanState();
  });
}

// Wall-clock time, used for the reported scan and site times. Session age uses uptimeNow instead,
// so stepping the wall clock does not move state transitions.
platform::Date KSScanManager::now() const {
  auto scheduler = env_.scheduler ? env_.scheduler : platform::dispatch::Scheduler::shared();
  return scheduler->clock()->now();
}

platform::Uptime KSScanManager::uptimeNow() const {
  auto scheduler = env_.scheduler ? env_.scheduler : platform::dispatch::Scheduler::shared();
  return scheduler->clock()->uptimeNow();
}

bool KSScanManager::isAppInBackground() const { return KSDefinitionsInternal::isAppInBackground(env_.app.get()); }

bool KSScanManager::useEnergySaverScanStrategy() const {
  return env_.configurator ? env_.configurator->useEnergySaverScanStrategy() : true;
}

bool KSScanManager::scanInBackground() const {
  return env_.configurator ? env_.configurator->scanInBackground() : true;
}

// The state rule gives 7 while any peripheral connection is open, even without a session, and 0
// with no session. Otherwise it gives 1 (foreground) or 4 (background) while the session is
// younger than the matching remain-in-app interval, then 3 or 6 inside a site and 2 or 5 outside.
// For example, a foreground session past its interval with no site gives 2.
void KSScanManager::updateScanState() {
  std::lock_guard guard(lock_);
  const bool background = isAppInBackground();
  const long old = scanState_;
  long state = 0;
  if (!connectedForPeripheral_.empty()) {
    state = 7;
  } else if (whenNotifiedSessionResumedOrBegan_) {
    // Age is read only when this method runs, so an age-based change happens at the next event or
    // timer arming rather than exactly at the boundary.
    const double age = uptimeNow().secondsSince(*whenNotifiedSessionResumedOrBegan_);
    if (background) {
      state = KSRemainInAppInBackgroundScanStateTimeIntervalInSeconds > age ? 4 : (isDeviceInsideOfSite() ? 6 : 5);
    } else {
      state = KSRemainInAppInForegroundScanStateTimeIntervalInSeconds > age ? 1 : (isDeviceInsideOfSite() ? 3 : 2);
    }
  }
  if (state == old) return;
  scanState_ = state;
  auto client = client_.lock();
  if (!client) return;
  // States 0 and 7 stop the scan, as do the background states 4 to 6 when background scanning is
  // off. Any other change starts a scan only if none is running, so this path never issues a
  // second start.
  if (state == 0 || state == 7 || (state >= 4 && state <= 6 && !scanInBackground())) {
    client->stopScan();
  } else if (!client->isScanningEnabled() && client->shouldScanForPeripherals()) {
    client->scanForPeripherals();
  }
}

double KSScanManager::scanOffTimeIntervalInSeconds() const {
  // With the energy saver off, every state pauses for the short interval. With it on, states 2 and
  // 6 take the medium pause, 5 the long one, and the rest the short one.
  if (!useEnergySaverScanStrategy()) return KSShortScanOffTimeIntervalInSeconds;
  switch (scanState()) {
    case 2:
    case 6:
      return KSMediumScanOffTimeIntervalInSeconds;
    case 5:
      return KSLongScanOffTimeIntervalInSeconds;
    default:
      return KSShortScanOffTimeIntervalInSeconds;
  }
}

double KSScanManager::scanTimeIntervalInSeconds() const {
  auto client = client_.lock();
  return client && client->isScanningEnabled() ? scanOnTimeIntervalInSeconds() : scanOffTimeIntervalInSeconds();
}

bool KSScanManager::isDeviceInsideOfSite() const {
  std::lock_guard guard(lock_);
  return !enteredAtForSiteID_.empty();
}

bool KSScanManager::isDeviceConnectedToPeripheral() const {
  std::lock_guard guard(lock_);
  return !connectedForPeripheral_.empty();
}

long KSScanManager::scanState() const {
  std::lock_guard guard(lock_);
  return scanState_;
}

std::string KSScanManager::scanID() const {
  std::lock_guard guard(lock_);
  return scanID_;
}

std::shared_ptr<const std::string> KSScanManager::sharedScanID() const {
  std::lock_guard guard(lock_);
  return sharedScanID_;
}

std::optional<platform::Date> KSScanManager::startedScanAt() const {
  std::lock_guard guard(lock_);
  return startedScanAt_;
}

std::optional<platform::Date> KSScanManager::stoppedScanAt() const {
  std::lock_guard guard(lock_);
  return stoppedScanAt_;
}

bool KSScanManager::isTimerArmed() const {
  std::lock_guard guard(lock_);
  return scanningTimer_ && scanningTimer_->isValid();
}

// Each start gets a fresh random scan ID, which the next stoppedScan reports again.
void KSScanManager::startedScanForPeripherals() {
  platform::Dict info;
  {
    std::lock_guard guard(lock_);
    startedScanAt_ = now();
    scanID_ = platform::Uuid::random().string();
    sharedScanID_ = std::make_shared<const std::string>(scanID_);
    startScanMonitor();
    info[std::string(KSScanManagerNotificationScanIDItem)] = scanID_;
    info[std::string(KSScanManagerNotificationOccurredAtItem)] = *startedScanAt_;
  }
  if (env_.center) env_.center->post(std::string(KSScanManagerNotificationDidStartScan), shared_from_this(), info);
}

void KSScanManager::stoppedScan() {
  platform::Dict info;
  {
    std::lock_guard guard(lock_);
    stoppedScanAt_ = now();
    cancelScanMonitor();
    // Before any scan has started there is no ID, so the stop posts nothing, though its time is
    // still recorded and the timer cancelled.
    if (scanID_.empty()) return;
    info[std::string(KSScanManagerNotificationScanIDItem)] = scanID_;
    info[std::string(KSScanManagerNotificationOccurredAtItem)] = *stoppedScanAt_;
  }
  if (env_.center) env_.center->post(std::string(KSScanManagerNotificationDidStopScan), shared_from_this(), info);
}

void KSScanManager::startScanMonitor() {
  std::lock_guard guard(lock_);
  cancelScanMonitor();
  // Re-evaluating the state before picking the interval is what moves age-based states on. The
  // change can itself start or stop the scan, and the interval then reflects the result.
  updateScanState();
  const double interval = scanTimeIntervalInSeconds();
  auto scheduler = env_.scheduler ? env_.scheduler : platform::dispatch::Scheduler::shared();
  auto timer = KSGCDTimer::initWithDispatchQueue(scheduler->globalQueue(), KSGCDTimerDefaultLeeway,
                                                 std::string(kTimerName), scheduler);
  std::weak_ptr<KSScanManager> weak = weak_from_this();
  std::weak_ptr<KSGCDTimer> weakTimer = timer;
  if (scanningTimer_) scanningTimer_->invalidate();
  scanningTimer_ = timer;
  timer->scheduleBlock(
      [weak, weakTimer] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->lock_);
        // A timer replaced or cancelled while this block waited for the lock does nothing.
        if (self->scanningTimer_ != weakTimer.lock()) return;
        // Cleared before timerFired so that, when timerFired does not re-arm, no timer stays
        // recorded and isTimerArmed reports false.
        self->scanningTimer_.reset();
        self->timerFired();
      },
      interval);
}

void KSScanManager::cancelScanMonitor() {
  std::lock_guard guard(lock_);
  if (scanningTimer_) {
    scanningTimer_->invalidate();
    scanningTimer_.reset();
  }
}

void KSScanManager::timerFired() {
  auto client = client_.lock();
  if (!client) return;
  const long state = scanState_;
  if (state == 7) return;
  if (state == 0) {
    if (client->isScanningEnabled()) client->stopScan();
    return;
  }
  // A running scan has had its on-time, so it is stopped and the timer re-armed; the new interval
  // is the pause if the client no longer reports scanning. When the client is not scanning and
  // declines a new scan, nothing is re-armed until another event.
  if (client->isScanningEnabled()) {
    client->stopScan();
    startScanMonitor();
  } else if (client->shouldScanForPeripherals()) {
    client->scanForPeripherals();
  }
}

void KSScanManager::centralManagerUpdatedState(platform::bluetooth::CentralState state) {
  auto client = client_.lock();
  if (!client) return;
  std::lock_guard guard(lock_);
  if (state == platform::bluetooth::CentralState::PoweredOn) {
    if (client->shouldScanForPeripherals()) client->scanForPeripherals();
  } else {
    client->stopScan();
  }
}

void KSScanManager::connectingToPeripheral(const std::string& uuid) {
  std::lock_guard guard(lock_);
  // Keyed by peripheral UUID, so repeated connects for one peripheral are undone by a single
  // disconnect.
  connectedForPeripheral_[uuid] = true;
  updateScanState();
}

void KSScanManager::disconnectedFromPeripheral(const std::string& uuid) {
  std::lock_guard guard(lock_);
  connectedForPeripheral_.erase(uuid);
  updateScanState();
}

void KSScanManager::applicationDidEnterBackground() { updateScanState(); }
void KSScanManager::applicationDidBecomeActive() { updateScanState(); }

}  // namespace velmora::kestrine
