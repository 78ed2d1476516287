#include "beacons/microlocation/KSEventManager.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <set>
#include <unordered_set>

#include "beacons/foundation/KSDefinitionsInternal.h"
#include "beacons/foundation/KSGCDTimer.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSEventManagerAdapters.h"
#include "beacons/microlocation/KSMicroLocation.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/ranging/KSBeaconManagerInternal.h"
#include "beacons/ranging/KSIdentityProvider.h"
#include "beacons/ranging/KestrineSDK.h"
#include "platform/app/Application.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/Uuid.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {

namespace {

// The registry's identity provider as the manager's identity source.
class RegistryIdentity : public KSEventIdentitySource {
 public:
  explicit RegistryIdentity(std::shared_ptr<KSIdentityProvider> provider) : provider_(std::move(provider)) {}
  std::optional<std::string> deviceIdentifier() override {
    if (!provider_) return std::nullopt;
    return provider_->deviceIdentifier();
  }
  std::optional<std::string> sessionIdentifier() override {
    if (!provider_) return std::nullopt;
    return provider_->sessionIdentifier();
  }

 private:
  std::shared_ptr<KSIdentityProvider> provider_;
};

constexpr double kSecondsPerDay = 86400.0;
constexpr int kStoredEventDays = 3;
constexpr std::uint64_t kStoredEventLimit = 2000;
constexpr double kSummarySaveSpacing = 60.0;
constexpr std::int64_t kSummarySaveEvery = 10;

}  // namespace

KSEventManager::KSEventManager(Ports ports) : ports_(std::move(ports)) {
  clock_ = ports_.scheduler ? ports_.scheduler->clock() : nullptr;
  if (!clock_) clock_ = std::make_shared<platform::SystemClock>();
  if (ports_.scheduler) queue_ = ports_.scheduler->mainQueue();
  resolvers_.push_back(std::make_shared<KSEventFilterResolver>());
  if (ports_.scheduler) backlogQueue_ = ports_.scheduler->makeSerialQueue("com.kestrine.eventManager.backlog");
}

std::shared_ptr<KSEventManager> KSEventManager::create(Ports ports, KSInstanceProvider* provider) {
  if (provider) {
    const auto& platform = provider->platform();
    if (!ports.scheduler) ports.scheduler = platform.scheduler;
    if (!ports.app) ports.app = platform.app;
    if (!ports.notificationCenter) ports.notificationCenter = platform.notificationCenter.get();
    if (!ports.hub) ports.hub = KSBeaconManagerInternal::sharedInternal(*provider);
    if (!ports.identity) ports.identity = std::make_shared<RegistryIdentity>(KSIdentityProvider::sharedIdentityProvider(*provider));
    // Every manager on a registry, the shared one or a component's own (the zone monitor's,
    // the lasso manager's), finds sites, keeps summaries and posts events there.
    if (!ports.sites || !ports.store || !ports.poster) {
      auto registry = KSEventRegistryPortsFor(*provider);
      if (!ports.sites) ports.sites = std::move(registry.sites);
      if (!ports.store) ports.store = std::move(registry.store);
      if (!ports.poster) ports.poster = std::move(registry.poster);
    }
  }
  if (!ports.scheduler) ports.scheduler = platform::dispatch::Scheduler::shared();
  auto manager = std::shared_ptr<KSEventManager>(new KSEventManager(std::move(ports)));
  if (manager->ports_.hub) manager->ports_.hub->addDelegate(manager);
  if (manager->ports_.poster && manager->backlogQueue_) {
    // Runs inside the poster, under its locks: it only queues the look at the backlog, and
    // never holds the manager (whose teardown hands events to the poster).
    std::weak_ptr<KSEventManager> weak = manager;
    auto queued = std::make_shared<std::atomic<bool>>(false);
    manager->ports_.poster->setEventsReleasedHandler([weak, queued, queue = manager->backlogQueue_] {
      if (queued->exchange(true)) return;
      queue->async([weak, queued] {
        queued->store(false);
        if (auto self = weak.lock()) self->loadBacklogPage();
      });
    });
  }
  return manager;
}

KSEventManager::~KSEventManager() {
  for (const auto& token : observers_) center().removeObserver(token);
  // Leave the hub first, so no pass starts on a manager being torn down; a pass already
  // queued finds the manager gone. Then hand every waiting event over.
  if (ports_.hub) ports_.hub->removeDelegate(this);
  if (ports_.poster) ports_.poster->setEventsReleasedHandler({});
  std::vector<std::shared_ptr<KSEvent>> waiting;
  std::size_t priority = 0;
  {
    std::lock_guard lock(mutex_);
    waiting.assign(loggedEvents_.begin(), loggedEvents_.end());
    priority = priorityWaiting_;
    loggedEvents_.clear();
    priorityWaiting_ = 0;
  }
  try {
    postEvents(std::move(waiting), priority);
  } catch (const std::exception& e) {
    platform::Log::error("KSEventManager", "the waiting events were dropped: {}", e.what());
  } catch (...) {
    platform::Log::error("KSEventManager", "the waiting events were dropped");
  }
}

std::shared_ptr<KSEventManager> KSEventManager::sharedManager() {
  return sharedManager(*KSInstanceProvider::sharedProvider());
}

std::shared_ptr<KSEventManager> KSEventManager::sharedManager(KSInstanceProvider& provider) {
  return provider.singleton<KSEventManager>(kSingletonName, [](KSInstanceProvider& p) {
    auto manager = create({}, &p);
    manager->registerForApplicationStateTransitionNotifications();
    return manager;
  });
}

void KSEventManager::installMaker(KSInstanceProvider& provider, Ports ports) {
  provider.installMaker<KSEventManager>(std::string(kSingletonName), [ports](KSInstanceProvider& p) {
    auto manager = create(ports, &p);
    manager->registerForApplicationStateTransitionNotifications();
    return manager;
  });
}

platform::NotificationCenter& KSEventManager::center() const {
  return ports_.notificationCenter ? *ports_.notificationCenter : platform::NotificationCenter::defaultCenter();
}

// --- accessors -------------------------------------------------------------------------

std::shared_ptr<KSEventManagerDelegate> KSEventManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}
void KSEventManager::setDelegate(const std::shared_ptr<KSEventManagerDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}
std::shared_ptr<platform::dispatch::Queue> KSEventManager::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}
void KSEventManager::setQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
  std::lock_guard lock(mutex_);
  if (queue) queue_ = std::move(queue);
}
std::optional<std::string> KSEventManager::defaultCustomDeviceIdentifier() const {
  std::lock_guard lock(mutex_);
  return defaultCustomDeviceIdentifier_;
}
void KSEventManager::setDefaultCustomDeviceIdentifier(std::optional<std::string> v) {
  std::lock_guard lock(mutex_);
  defaultCustomDeviceIdentifier_ = std::move(v);
}
std::vector<std::shared_ptr<KSEventFilterResolving>> KSEventManager::eventFilterResolvers() const {
  std::lock_guard lock(mutex_);
  return resolvers_;
}

// --- monitoring ------------------------------------------------------------------------

void KSEventManager::monitorEventWithTrigger(const std::shared_ptr<KSTrigger>& trigger, bool restoreTriggeredCount,
                                             KSEventMonitor::Handler handler) {
  if (!trigger) return;
  const std::string identifier = trigger->eventIdentifier();
  std::shared_ptr<KSEventSummary> summary;
  if (restoreTriggeredCount) {
    {
      std::lock_guard lock(mutex_);
      auto it = monitors_.find(identifier);
      if (it != monitors_.end()) summary = it->second->eventSummary()->copy();
    }
    if (!summary && ports_.store && ports_.store->localStorageEnabled()) {
      summary = ports_.store->eventSummaryForIdentifier(identifier);
    }
  }
  if (!summary) {
    summary = std::make_shared<KSEventSummary>();
    summary->setEventIdentifier(identifier);
    summary->setEventName(trigger->eventName());
  }
  summary->setEventName(trigger->eventName());
  auto monitor = std::make_shared<KSEventMonitor>(trigger, std::move(handler), std::move(summary), clock_, ports_.app);

  std::shared_ptr<KSEventSummary> replaced;
  {
    std::lock_guard lock(mutex_);
    auto it = monitors_.find(identifier);
    if (it != monitors_.end()) replaced = it->second->eventSummary()->copy();
    monitors_[identifier] = std::move(monitor);
  }
  if (replaced) saveEventSummary(*replaced);
}

void KSEventManager::removeMonitoredEvent(const std::string& eventIdentifier) {
  std::shared_ptr<KSEventSummary> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = monitors_.find(eventIdentifier);
    if (it == monitors_.end()) return;
    removed = it->second->eventSummary()->copy();
    monitors_.erase(it);
  }
  saveEventSummary(*removed);
}

void KSEventManager::removeAllMonitoredEvents() {
  for (const auto& identifier : allMonitoredEventIdentifiers()) removeMonitoredEvent(identifier);
}

std::vector<std::string> KSEventManager::allMonitoredEventIdentifiers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(monitors_.size());
  for (const auto& [id, monitor] : monitors_) ids.push_back(id);
  return ids;
}

void KSEventManager::saveEventSummary(const KSEventSummary& summary) {
  if (ports_.store) ports_.store->storeEventSummary(summary);
}

// --- the hub's passes ------------------------------------------------------------------

void KSEventManager::beaconManagerInternalDidRangeKestrineBeacons(Hub, Beacons beacons) {
  std::vector<std::pair<std::string, std::shared_ptr<KSEventMonitor>>> snapshot;
  std::shared_ptr<KSEventManagerDelegate> delegate;
  std::shared_ptr<platform::dispatch::Queue> delegateQueue;
  {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return;
    snapshot.assign(monitors_.begin(), monitors_.end());
  }

  // The sites of the pass's beacons, each looked up once.
  std::map<std::string, std::shared_ptr<KSSite>> siteForSiteID;
  if (ports_.sites) {
    for (const auto& id : siteIDsOfPass(beacons)) {
      if (auto site = ports_.sites->cachedSiteWithSiteID(id)) siteForSiteID[id] = site->copy();
    }
  }
  std::vector<std::shared_ptr<KSSite>> sites;
  sites.reserve(siteForSiteID.size());
  for (const auto& [id, site] : siteForSiteID) sites.push_back(site);
  // One map of the sites by their own ids for all the monitors of the pass.
  const auto siteMap = std::make_shared<const KSEventFilterContext::SiteMap>(KSEventMonitor::siteMapOf(sites));

  auto self = shared_from_this();
  for (const auto& [identifier, monitor] : snapshot) {
    std::shared_ptr<KSTriggeredEvent> result;
    std::shared_ptr<KSEventSummary> toSave;
    {
      std::lock_guard lock(mutex_);
      auto it = monitors_.find(identifier);
      if (it == monitors_.end() || it->second != monitor) continue;  // removed or replaced meanwhile
      const auto previous = monitor->lastTriggeredUptime();
      result = monitor->triggerEventWithRangedBeaconsInSiteMap(beacons, siteMap);
      if (result->triggerState == 2) {
        toSave = monitor->eventSummary()->copy();
        monitors_.erase(it);
      } else if (result->triggerState == 1) {
        auto& summary = *monitor->eventSummary();
        summary.setFirstTriggeredAt(result->firstTriggeredAt);
        summary.setLastTriggeredAt(result->lastTriggeredAt);
        summary.setTriggeredCount(result->triggeredCount);
        const auto last = monitor->lastTriggeredUptime();
        const bool recent = previous && last && last->secondsSince(*previous) <= kSummarySaveSpacing;
        if (!(recent && summary.triggeredCount() % kSummarySaveEvery != 0)) toSave = summary.copy();
      }
      delegate = delegate_.lock();
      delegateQueue = queue_;
    }
    if (result->triggerState == 2) {
      saveEventSummary(*toSave);
      continue;
    }
    if (result->triggerState != 1) continue;

    // The fired event names the device and the app session it fired in, as a logged event
    // does; a value a filter of the host's already set stays.
    if (result->event && ports_.identity) {
      if (!result->event->deviceUUID()) result->event->setDeviceUUID(ports_.identity->deviceIdentifier());
      if (!result->event->sessionUUID()) result->event->setSessionUUID(ports_.identity->sessionIdentifier());
    }
    if (const auto& handler = monitor->eventHandler()) handler(result);
    if (delegate && delegateQueue) {
      // The queued call holds the delegate weakly, as the manager does: a delegate the host
      // let go of before the call runs hears nothing.
      std::weak_ptr<KSEventManagerDelegate> weakDelegate = delegate;
      delegateQueue->async([weakDelegate, self, result] {
        if (auto d = weakDelegate.lock()) d->eventManagerTriggeredEvent(self, result);
      });
    }
    if (toSave) saveEventSummary(*toSave);
    platform::Dict info;
    info[std::string(KSEventManagerTriggeredEventItem)] =
        platform::Value(std::shared_ptr<platform::Object>(std::make_shared<KSTriggeredEventItem>(result)));
    center().post(std::string(KSEventManagerTriggeredEvent), self, std::move(info));
  }
}

std::vector<std::string> KSEventManager::siteIDsOfPass(const Beacons& beacons) {
  std::lock_guard lock(placesMutex_);
  bool same = places_.size() == beacons.size();
  places_.resize(beacons.size());
  for (std::size_t i = 0; i < beacons.size(); ++i) {
    PlacedSiteID& place = places_[i];
    if (!beacons[i]) {
      place = {};
      same = false;
      continue;
    }
    // The stamp is read first: a write after it only makes the next pass read again.
    const auto stamp = beacons[i]->changeStamp();
    if (place.stamp == stamp) continue;
    place = {stamp, beacons[i]->siteID()};
    same = false;
  }
  if (!same) {
    siteIDsOfPlaces_.clear();
    std::unordered_set<std::string_view> seen;
    for (const auto& place : places_) {
      if (place.siteID && !place.siteID->empty() && seen.insert(*place.siteID).second) {
        siteIDsOfPlaces_.push_back(*place.siteID);
      }
    }
  }
  return siteIDsOfPlaces_;
}

// --- logged events ---------------------------------------------------------------------

void KSEventManager::logEvent(const std::shared_ptr<KSEvent>& event, std::int32_t priority) {
  if (!event) return;
  if (ports_.identity) {
    event->setDeviceUUID(ports_.identity->deviceIdentifier());
    event->setSessionUUID(ports_.identity->sessionIdentifier());
  }
  if (!event->customDeviceIdentifier()) event->setCustomDeviceIdentifier(defaultCustomDeviceIdentifier());
  // Whether events let go past the bound can be loaded again from the store.
  const bool storeOn = ports_.store && ports_.store->localStorageEnabled();
  if (ports_.store) ports_.store->storeEvent(event);

  const bool ready = posterReady();
  std::size_t held = ready ? posterPendingCount() : 0;
  // At the bound, with no event of priority 0 waiting here to make room, a priority event
  // takes the place of the oldest one the poster holds: that one stays unposted in the store
  // and comes back with the backlog.
  std::optional<std::string> letGo;
  if (priority == 1 && storeOn && held > 0 && ports_.poster) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      full = priorityWaiting_ == loggedEvents_.size() && loggedEvents_.size() + 1 + held > kMaximumWaitingEvents;
    }
    if (full && (letGo = ports_.poster->letGoOfOldestEvent())) --held;
  }
  std::vector<std::shared_ptr<KSEvent>> toPost;
  std::size_t toPostPriority = 0;
  {
    std::lock_guard lock(mutex_);
    if (letGo) {
      // No longer handed over: the backlog's pages load it again.
      std::erase_if(handedOver_, [&](const HandedOverEvent& e) { return e.eventID == *letGo; });
      noteBacklogLocked();
    }
    if (priority == 1) {
      loggedEvents_.push_front(event);
      ++priorityWaiting_;
    } else {
      loggedEvents_.push_back(event);
    }
    // The events waiting here and those the poster holds stay within the bound, whether the
    // poster cannot take any yet or the cloud does not take them: past it the oldest go, and
    // a stored one is loaded again from the store once the cloud takes events.
    if (trimWaitingLocked(kMaximumWaitingEvents - std::min(held, kMaximumWaitingEvents)) && storeOn) {
      noteBacklogLocked();
    }
    const double spacing = priority == 1 ? kPriorityPostSpacing : kPostSpacing;
    const auto now = clock_->uptimeNow();
    if (ready && (!lastPostedEvents_ || now.secondsSince(*lastPostedEvents_) > spacing)) {
      toPost = takeLoggedEventsLocked(toPostPriority);
      lastPostedEvents_ = now;
    }
  }
  postEvents(std::move(toPost), toPostPriority);
}

void KSEventManager::logEventWithIdentifier(const std::string& identifier, std::optional<std::string> value1,
                                            std::optional<std::string> value2, std::optional<std::string> value3) {
  auto event = std::make_shared<KSEvent>();
  event->setEventID(platform::Uuid::random().string());
  event->setEventIdentifier(identifier);
  event->setEventName(identifier);
  event->setValue1(std::move(value1));
  event->setValue2(std::move(value2));
  event->setValue3(std::move(value3));
  const auto now = clock_->now();
  event->setBeganAt(now);
  event->setEndedAt(now);
  const bool background = KSDefinitionsInternal::isAppInBackground(ports_.app.get());
  event->setBeganInBackground(background);
  event->setEndedInBackground(background);
  logEvent(event, 0);
}

bool KSEventManager::posterReady() const { return !ports_.poster || ports_.poster->canPostEvents(); }

std::size_t KSEventManager::posterPendingCount() const { return ports_.poster ? ports_.poster->pendingEventCount() : 0; }

void KSEventManager::postAllEvents() {
  // Handed over to a poster that cannot take them yet, they would be lost for this run.
  if (!posterReady()) return;
  std::vector<std::shared_ptr<KSEvent>> toPost;
  std::size_t priority = 0;
  {
    std::lock_guard lock(mutex_);
    if (!loggedEvents_.empty()) {
      toPost = takeLoggedEventsLocked(priority);
      lastPostedEvents_ = clock_->uptimeNow();
    }
  }
  postEvents(std::move(toPost), priority);
  loadBacklogPage();
}

bool KSEventManager::trimWaitingLocked(std::size_t limit) {
  bool trimmed = false;
  while (loggedEvents_.size() > limit) {
    trimmed = true;
    if (loggedEvents_.size() > priorityWaiting_) {
      // The oldest of priority 0 stands right after the priority-1 ones.
      loggedEvents_.erase(loggedEvents_.begin() + static_cast<std::ptrdiff_t>(priorityWaiting_));
    } else {
      // Only priority-1 events wait: the oldest of them is the last.
      loggedEvents_.pop_back();
      --priorityWaiting_;
    }
  }
  return trimmed;
}

void KSEventManager::noteBacklogLocked() {
  backlog_ = true;
  // What went may stand anywhere in the store: the next page starts from the first row.
  backlogAfter_ = 0;
  ++backlogEpoch_;
}

std::vector<std::shared_ptr<KSEvent>> KSEventManager::takeLoggedEventsLocked(std::size_t& priority) {
  std::vector<std::shared_ptr<KSEvent>> taken(std::make_move_iterator(loggedEvents_.begin()),
                                               std::make_move_iterator(loggedEvents_.end()));
  priority = priorityWaiting_;
  loggedEvents_.clear();
  priorityWaiting_ = 0;
  const auto now = clock_->uptimeNow();
  for (const auto& event : taken) {
    if (event && event->eventID()) handedOver_.push_back({*event->eventID(), event, now});
  }
  forgetPostedEventsLocked(now);
  return taken;
}

void KSEventManager::forgetPostedEventsLocked(platform::Uptime now) {
  auto posted = [&](const HandedOverEvent& e) {
    return e.event.expired() && now.secondsSince(e.at) > kHandedOverRetention;
  };
  while (!handedOver_.empty() && posted(handedOver_.front())) handedOver_.pop_front();
  // Ones still held by the poster (the cloud failing) may keep older ones ahead of them.
  if (handedOver_.size() >= std::max<std::size_t>(64, 2 * handedOverSweptSize_)) {
    std::erase_if(handedOver_, posted);
    handedOverSweptSize_ = handedOver_.size();
  }
  while (handedOver_.size() > kMaximumHandedOverEvents) handedOver_.pop_front();
}

std::size_t KSEventManager::handedOverEventCount() const {
  std::lock_guard lock(mutex_);
  return handedOver_.size();
}

void KSEventManager::postEvents(std::vector<std::shared_ptr<KSEvent>> events, std::size_t priority) {
  if (!ports_.poster) return;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i < priority) {
      ports_.poster->postPriorityEvent(events[i]);
    } else {
      ports_.poster->postEvent(events[i]);
    }
  }
}

void KSEventManager::postUnPostedEventsFromLocalStore() {
  if (!ports_.store) return;
  {
    std::lock_guard lock(mutex_);
    noteBacklogLocked();
  }
  loadBacklogPage();
}

std::size_t KSEventManager::waitingEventCount() const {
  std::lock_guard lock(mutex_);
  return loggedEvents_.size();
}

bool KSEventManager::backlogPending() const {
  std::lock_guard lock(mutex_);
  return backlog_;
}

void KSEventManager::loadBacklogPage() {
  if (!ports_.store || !ports_.poster || !posterReady()) return;
  const std::size_t held = posterPendingCount();
  std::int64_t after = 0;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    // One page at a time, and only once the cloud has taken what was handed over before.
    if (!backlog_ || backlogLoading_ || held + loggedEvents_.size() >= kBacklogPageSize) return;
    backlogLoading_ = true;
    after = backlogAfter_;
    epoch = backlogEpoch_;
  }
  std::weak_ptr<KSEventManager> weak = weak_from_this();
  auto done = [weak](bool again) {
    auto self = weak.lock();
    if (!self) return;
    if (again) {
      self->postAllEvents();  // hands the page over, then asks for the next when there is room
    }
  };
  ports_.store->fetchUnpostedEventsPage(
      after, kBacklogPageSize,
      [weak, epoch, done](KSEventStore::UnpostedPage page) {
        auto self = weak.lock();
        if (!self) return;
        // The store keeps no device identifier: a reloaded event gets this device's again.
        std::optional<std::string> device;
        if (self->ports_.identity) device = self->ports_.identity->deviceIdentifier();
        bool added = false;
        {
          std::lock_guard lock(self->mutex_);
          self->backlogLoading_ = false;
          // An event still waiting here, or already handed over for posting and not yet
          // marked posted in the store, would otherwise go out twice.
          self->forgetPostedEventsLocked(self->clock_->uptimeNow());
          std::unordered_set<std::string> seen;
          seen.reserve(self->handedOver_.size() + self->loggedEvents_.size());
          for (const auto& e : self->handedOver_) seen.insert(e.eventID);
          for (const auto& e : self->loggedEvents_) {
            if (e && e->eventID()) seen.insert(*e->eventID());
          }
          for (auto& event : page.events) {
            if (!event) continue;
            if (event->eventID() && !seen.insert(*event->eventID()).second) continue;
            if (!event->deviceUUID()) event->setDeviceUUID(device);
            self->loggedEvents_.push_back(std::move(event));
            added = true;
          }
          if (self->backlogEpoch_ == epoch) {
            self->backlogAfter_ = page.next;
            // Caught up: every unposted row is here or handed over.
            if (!page.full) self->backlog_ = false;
          }
        }
        done(added || page.full);
      },
      [weak](platform::Error) {
        // Tried again at the next hand-over.
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex_);
          self->backlogLoading_ = false;
        }
      });
}

void KSEventManager::registerForApplicationStateTransitionNotifications() {
  std::weak_ptr<KSEventManager> weak = weak_from_this();
  auto& nc = center();
  const void* appObject = ports_.app.get();
  observers_.push_back(nc.addObserver(std::string(platform::app::kDidBecomeActiveNotification), appObject, nullptr,
                                      [weak](const platform::Notification&) {
                                        if (auto self = weak.lock()) self->applicationDidBecomeActive();
                                      }));
  observers_.push_back(nc.addObserver(std::string(platform::app::kDidFinishLaunchingNotification), nullptr, nullptr,
                                      [weak](const platform::Notification&) {
                                        if (auto self = weak.lock()) self->applicationDidFinishLaunching();
                                      }));
  // A host without an app lifecycle never posts the launch: the SDK's start stands for it.
  observers_.push_back(nc.addObserver(std::string(KSNotificationDidStartRunning), nullptr, nullptr,
                                      [weak](const platform::Notification&) {
                                        if (auto self = weak.lock()) self->sdkDidStartRunning();
                                      }));
}

void KSEventManager::applicationDidBecomeActive() { postAllEvents(); }

void KSEventManager::applicationDidFinishLaunching() { launch(); }

void KSEventManager::sdkDidStartRunning() { launch(); }

void KSEventManager::launch() {
  const bool storeOn = ports_.store && ports_.store->localStorageEnabled();
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    again = launched_;
    // A launch that found the store off read nothing: the next launch or start reads it.
    if (storeOn) launched_ = true;
  }
  if (again) {
    // What the first reload found may still wait for the poster.
    postAllEvents();
    return;
  }
  purgeStoredEvents();
  postUnPostedEventsFromLocalStore();
  if (!storeOn) return;
  std::lock_guard lock(mutex_);
  if (retentionTimer_ || !ports_.scheduler) return;
  // Every interval of uptime, for a process that runs for weeks without another launch.
  retentionTimer_ = KSGCDTimer::initWithDispatchQueue(ports_.scheduler->mainQueue(), KSGCDTimerDefaultLeeway,
                                                      std::string("com.kestrine.eventManager.retention"),
                                                      ports_.scheduler);
  std::weak_ptr<KSEventManager> weak = weak_from_this();
  retentionTimer_->scheduleBlock(
      [weak] {
        if (auto self = weak.lock()) self->purgeStoredEvents();
      },
      kRetentionInterval, true);
}

void KSEventManager::purgeStoredEvents() {
  if (!ports_.store) return;
  ports_.store->deleteEventsThatBeganBeforeDate(clock_->now().addingTimeInterval(-kStoredEventDays * kSecondsPerDay),
                                                kStoredEventLimit);
}

}  // namespace velmora::kestrine
