#include "beacons/http/KSNetworkReachabilityManager.h"

#include <mutex>

#include "platform/dispatch/Scheduler.h"
#include "platform/net/Reachability.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::kestrine {

namespace net = platform::net;

std::string KSStringFromNetworkReachabilityStatus(int status) {
  switch (status) {
    case KSNetworkReachabilityStatusNotReachable:
      return "Not Reachable";
    case KSNetworkReachabilityStatusReachableViaWWAN:
      return "Reachable via WWAN";
    case KSNetworkReachabilityStatusReachableViaWiFi:
      return "Reachable via WiFi";
    default:
      return "Unknown";
  }
}

namespace {

// The shared manager's slot. Made once and never destroyed: a call at any moment of the exit
// finds it whole.
struct SharedSlot {
  std::mutex mutex;
  std::weak_ptr<KSNetworkReachabilityManager> current;   // what sharedManager() hands out
  std::shared_ptr<KSNetworkReachabilityManager> kept;     // current, once the host used it
  std::shared_ptr<net::ReachabilityBackend> backend;      // null: the host's interfaces
  std::weak_ptr<net::ReachabilityBackend> currentBackend;  // the one current was made on
  bool exiting = false;
};

SharedSlot& sharedSlot() {
  static SharedSlot& slot = *new SharedSlot();
  return slot;
}

bool sameBackend(const std::weak_ptr<net::ReachabilityBackend>& a, const std::shared_ptr<net::ReachabilityBackend>& b) {
  return !a.expired() && !a.owner_before(b) && !b.owner_before(a);
}

// Stops the kept manager's monitoring when the process exits (its watcher may run a thread)
// and keeps anything from being kept afterwards. The manager stays in the slot.
struct StopKeptAtExit {
  ~StopKeptAtExit() {
    std::shared_ptr<KSNetworkReachabilityManager> kept;
    {
      std::lock_guard lock(sharedSlot().mutex);
      sharedSlot().exiting = true;
      kept = sharedSlot().kept;
    }
    if (kept) kept->stopMonitoring();
  }
};

}  // namespace

std::shared_ptr<KSNetworkReachabilityManager> KSNetworkReachabilityManager::sharedManager() {
  // Only the host's interfaces, the shared scheduler and the default centre: the whole
  // system bundle would also open the user defaults and the Bluetooth service's bus.
  SharedSlot& slot = sharedSlot();
  auto scheduler = platform::dispatch::Scheduler::shared();
  std::shared_ptr<KSNetworkReachabilityManager> previous;
  std::shared_ptr<KSNetworkReachabilityManager> made;
  bool handOverMonitoring = false;
  {
    std::lock_guard lock(slot.mutex);
    auto backend = slot.backend ? slot.backend : net::ReachabilityBackend::hostInterfaces();
    auto current = slot.current.lock();
    if (current && current->scheduler_ == scheduler && sameBackend(slot.currentBackend, backend)) return current;
    made = initWithReachability(backend->forInternet(), scheduler,
                                std::shared_ptr<platform::NotificationCenter>(
                                    std::shared_ptr<void>(), &platform::NotificationCenter::defaultCenter()));
    if (!made) return current;
    made->shared_ = true;
    slot.current = made;
    slot.currentBackend = backend;
    if (current && slot.kept == current) {
      previous = std::move(current);
      slot.kept = nullptr;
      std::scoped_lock locks(previous->mutex_, made->mutex_);
      if (previous->monitoring_ || previous->block_) {
        // The host started the one before, or gave it a block: the new one carries on for it.
        slot.kept = made;
        handOverMonitoring = previous->monitoring_;
        made->block_ = previous->block_;
        made->status_ = previous->status_;
      }
    }
  }
  if (handOverMonitoring) {
    previous->stopMonitoring();
    made->startMonitoring();
  }
  return made;
}

void KSNetworkReachabilityManager::setSharedBackend(std::shared_ptr<net::ReachabilityBackend> backend) {
  std::shared_ptr<net::ReachabilityBackend> old;
  std::lock_guard lock(sharedSlot().mutex);
  old = std::move(sharedSlot().backend);
  sharedSlot().backend = std::move(backend);
}

void KSNetworkReachabilityManager::keepIfShared() {
  if (!shared_) return;
  static StopKeptAtExit stopAtExit;  // registered before anything is kept
  auto self = shared_from_this();
  std::lock_guard lock(sharedSlot().mutex);
  SharedSlot& slot = sharedSlot();
  if (slot.exiting || slot.current.lock() != self) return;
  slot.kept = std::move(self);
}

std::shared_ptr<KSNetworkReachabilityManager> KSNetworkReachabilityManager::manager(const KSPlatformBundle& bundle) {
  if (!bundle.reachability) return nullptr;
  return initWithReachability(bundle.reachability->forInternet(), bundle.scheduler, bundle.notificationCenter);
}

std::shared_ptr<KSNetworkReachabilityManager> KSNetworkReachabilityManager::managerForDomain(
    const KSPlatformBundle& bundle, std::string domain) {
  if (!bundle.reachability) return nullptr;
  return initWithReachability(bundle.reachability->forHost(std::move(domain)), bundle.scheduler,
                              bundle.notificationCenter);
}

std::shared_ptr<KSNetworkReachabilityManager> KSNetworkReachabilityManager::managerForAddress(
    const KSPlatformBundle& bundle, std::string address) {
  if (!bundle.reachability) return nullptr;
  return initWithReachability(bundle.reachability->forAddress(std::move(address)), bundle.scheduler,
                              bundle.notificationCenter);
}

std::shared_ptr<KSNetworkReachabilityManager> KSNetworkReachabilityManager::initWithReachability(
    std::shared_ptr<net::Reachability> reachability, std::shared_ptr<platform::dispatch::Scheduler> scheduler,
    std::shared_ptr<platform::NotificationCenter> notificationCenter) {
  if (!reachability || !scheduler) return nullptr;
  return std::shared_ptr<KSNetworkReachabilityManager>(new KSNetworkReachabilityManager(
      std::move(reachability), std::move(scheduler), std::move(notificationCenter)));
}

KSNetworkReachabilityManager::KSNetworkReachabilityManager(
    std::shared_ptr<net::Reachability> reachability, std::shared_ptr<platform::dispatch::Scheduler> scheduler,
    std::shared_ptr<platform::NotificationCenter> notificationCenter)
    : reachability_(std::move(reachability)),
      scheduler_(std::move(scheduler)),
      notificationCenter_(std::move(notificationCenter)) {}

KSNetworkReachabilityManager::~KSNetworkReachabilityManager() { stopMonitoring(); }

int KSNetworkReachabilityManager::statusForFlags(std::uint32_t flags) {
  if ((flags & net::kReachabilityReachable) == 0) return KSNetworkReachabilityStatusNotReachable;
  const bool needsConnection = (flags & net::kReachabilityConnectionRequired) != 0;
  const bool connectsByItself =
      (flags & (net::kReachabilityConnectionOnTraffic | net::kReachabilityConnectionOnDemand)) != 0 &&
      (flags & net::kReachabilityInterventionRequired) == 0;
  if (needsConnection && !connectsByItself) return KSNetworkReachabilityStatusNotReachable;
  return (flags & net::kReachabilityIsWWAN) != 0 ? KSNetworkReachabilityStatusReachableViaWWAN
                                                 : KSNetworkReachabilityStatusReachableViaWiFi;
}

int KSNetworkReachabilityManager::networkReachabilityStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool KSNetworkReachabilityManager::isReachable() const {
  const int s = networkReachabilityStatus();
  return s == KSNetworkReachabilityStatusReachableViaWWAN || s == KSNetworkReachabilityStatusReachableViaWiFi;
}

bool KSNetworkReachabilityManager::isReachableViaWWAN() const {
  return networkReachabilityStatus() == KSNetworkReachabilityStatusReachableViaWWAN;
}

bool KSNetworkReachabilityManager::isReachableViaWiFi() const {
  return networkReachabilityStatus() == KSNetworkReachabilityStatusReachableViaWiFi;
}

std::string KSNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const {
  return KSStringFromNetworkReachabilityStatus(networkReachabilityStatus());
}

void KSNetworkReachabilityManager::setReachabilityStatusChangeBlock(StatusBlock block) {
  const bool given = static_cast<bool>(block);
  {
    std::lock_guard lock(mutex_);
    block_ = std::move(block);
  }
  if (given) keepIfShared();
}

void KSNetworkReachabilityManager::startMonitoring() {
  // Starts and stops from several threads take turns: the target watches exactly when the
  // last of them to run was a start.
  std::lock_guard control(controlMutex_);
  stopMonitoringLocked();
  keepIfShared();
  // The platform's present answer, when it has one, is the status from now on: whoever asks
  // right after the start (the SDK's own start report among them) reads a known status. The
  // block and the notification come with the deliveries below, as for every status.
  const auto now = reachability_->flags();
  {
    std::lock_guard lock(mutex_);
    monitoring_ = true;
    if (now) status_ = statusForFlags(*now);
  }
  std::weak_ptr<KSNetworkReachabilityManager> weak = weak_from_this();
  auto scheduler = scheduler_;
  // The target's reports already come on the main queue; each is still handed on with an
  // async hop so that a report and the initial read are delivered the same way.
  reachability_->startNotifier(scheduler_->mainQueue(),
                               [weak, scheduler](std::uint32_t flags) { deliver(weak, scheduler, flags); });
  auto reachability = reachability_;
  scheduler_->globalQueue(platform::dispatch::QoS::Background)->async([weak, scheduler, reachability] {
    if (auto flags = reachability->flags()) deliver(weak, scheduler, *flags);
  });
}

void KSNetworkReachabilityManager::stopMonitoring() {
  std::lock_guard control(controlMutex_);
  stopMonitoringLocked();
}

void KSNetworkReachabilityManager::stopMonitoringLocked() {
  {
    std::lock_guard lock(mutex_);
    monitoring_ = false;
  }
  reachability_->stopNotifier();
}

void KSNetworkReachabilityManager::deliver(const std::weak_ptr<KSNetworkReachabilityManager>& weak,
                                             const std::shared_ptr<platform::dispatch::Scheduler>& scheduler,
                                             std::uint32_t flags) {
  const int status = statusForFlags(flags);
  scheduler->mainQueue()->async([weak, status] {
    if (auto self = weak.lock()) self->apply(status);
  });
}

void KSNetworkReachabilityManager::apply(int status) {
  StatusBlock block;
  {
    std::lock_guard lock(mutex_);
    status_ = status;
    block = block_;
  }
  if (block) block(status);
  if (notificationCenter_) {
    platform::Dict userInfo;
    userInfo.emplace(std::string(KSNetworkingReachabilityNotificationStatusItem),
                     platform::Value(static_cast<std::int64_t>(status)));
    notificationCenter_->post(std::string(KSNetworkingReachabilityDidChangeNotification), nullptr,
                              std::move(userInfo));
  }
}

}  // namespace velmora::kestrine
