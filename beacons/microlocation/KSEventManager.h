#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "beacons/microlocation/KSEventFilterResolver.h"
#include "beacons/microlocation/KSEventManagerPorts.h"
#include "beacons/microlocation/KSEventMonitor.h"
#include "beacons/microlocation/KSTrigger.h"
#include "beacons/ranging/KSBeaconManagerInternalDelegate.h"
#include "platform/core/Date.h"
#include "platform/core/Uptime.h"
#include "platform/core/Value.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::platform {
class Clock;
namespace app {
class Application;
}
namespace dispatch {
class Queue;
class Scheduler;
}  // namespace dispatch
}  // namespace velmora::platform

namespace velmora::kestrine {

class KSBeaconManagerInternal;
class KSEventManager;
class KSGCDTimer;
class KSInstanceProvider;

inline constexpr std::string_view KSEventManagerTriggeredEvent = "KSEventManagerTriggeredEvent";
inline constexpr std::string_view KSEventManagerTriggeredEventItem = "KSEventManagerTriggeredEventItem";

class KSEventManagerDelegate {
 public:
  virtual ~KSEventManagerDelegate() = default;
  virtual void eventManagerTriggeredEvent(const std::shared_ptr<KSEventManager>& /*manager*/,
                                          const std::shared_ptr<KSTriggeredEvent>& /*event*/) {}
};

// The triggered event as it travels in a notification's user info.
struct KSTriggeredEventItem : platform::Object {
  explicit KSTriggeredEventItem(std::shared_ptr<KSTriggeredEvent> e) : event(std::move(e)) {}
  std::shared_ptr<KSTriggeredEvent> event;
};

// Watches the hub's ranging passes for the triggers it monitors and reports each firing to
// the trigger's handler, its delegate and the notification centre, keeping each trigger's
// summary in the local store. It also collects the analytics events the host logs and hands
// them for posting, spaced at least a minute apart (ten seconds for priority 1). At launch
// the stored events never posted are posted again, except those this manager has already
// handed over (their rows are marked only once the cloud has taken them). On a host that
// never posts the application's launch, the SDK's start is the launch; either way the
// launch's work runs once per run, at the first of the two that finds the store on. While
// the SDK's cloud poster is not made yet, logged events wait here rather than being dropped.
// What waits here and what the poster holds stay within kMaximumWaitingEvents together:
// past it a stored event stays in the store only, and the unposted events (a launch's, and
// those let go past the bound) come back from the store a page at a time, one query a page,
// as the cloud takes what was handed over before. A backlog of any size costs one page.
// From then on the stored events are purged again every kRetentionInterval of uptime while
// the manager lives: the posted ones begun more than three days ago, and the oldest posted
// ones beyond 2,000 rows.
//
// Thread-safety: the monitors, the logged events and the moment of the last post sit under one lock.
// A pass evaluates a snapshot of the monitors under that lock; handlers, the delegate, the
// notification, the store, the poster and the site source are always called with no lock
// held. A monitor removed or replaced after a pass took its snapshot fires nothing in it.
//
// Queues and lifetime: a trigger's handler runs on the hub's work queue, in the pass; the
// delegate's eventManagerTriggeredEvent runs on the manager's queue (the main queue unless
// setQueue gave another). The delegate is held weakly.
class KSEventManager : public KSBeaconManagerInternalDelegate, public std::enable_shared_from_this<KSEventManager> {
 public:
  static constexpr std::string_view kSingletonName = "KSEventManager";
  static constexpr double kPostSpacing = 60.0;
  static constexpr double kPriorityPostSpacing = 10.0;

  struct Ports {
    std::shared_ptr<KSBeaconManagerInternal> hub;
    std::shared_ptr<KSEventSiteSource> sites;
    std::shared_ptr<KSEventIdentitySource> identity;
    std::shared_ptr<KSEventStore> store;
    std::shared_ptr<KSEventPoster> poster;
    std::shared_ptr<platform::app::Application> app;
    std::shared_ptr<platform::dispatch::Scheduler> scheduler;
    // null: the default centre.
    platform::NotificationCenter* notificationCenter = nullptr;
  };

  // Subscribes to the hub's passes. With a registry, the missing ports come from it (the hub,
  // the app, the scheduler, the identity provider, the site manager, the local store and the
  // API operation manager). Without one, a manager without a store keeps no summaries or
  // events, and without a poster logged events are dropped when posted.
  static std::shared_ptr<KSEventManager> create(Ports ports, KSInstanceProvider* provider = nullptr);
  ~KSEventManager() override;

  // The registry's manager, observing the application's launch and activation.
  static std::shared_ptr<KSEventManager> sharedManager();
  static std::shared_ptr<KSEventManager> sharedManager(KSInstanceProvider& provider);
  static void installMaker(KSInstanceProvider& provider, Ports ports);

  // --- delegate
  // Held weakly.
  void setDelegate(const std::shared_ptr<KSEventManagerDelegate>& delegate);
  std::shared_ptr<KSEventManagerDelegate> delegate() const;
  std::shared_ptr<platform::dispatch::Queue> queue() const;
  void setQueue(std::shared_ptr<platform::dispatch::Queue> queue);
  std::optional<std::string> defaultCustomDeviceIdentifier() const;
  void setDefaultCustomDeviceIdentifier(std::optional<std::string> v);
  std::vector<std::shared_ptr<KSEventFilterResolving>> eventFilterResolvers() const;

  // --- monitoring
  void monitorEventWithTrigger(const std::shared_ptr<KSTrigger>& trigger, bool restoreTriggeredCount = false,
                               KSEventMonitor::Handler handler = {});
  // The same without restoring; any callable taking the triggered event is a handler.
  template <class F>
    requires std::is_invocable_v<F&, const std::shared_ptr<KSTriggeredEvent>&>
  void monitorEventWithTrigger(const std::shared_ptr<KSTrigger>& trigger, F&& handler) {
    monitorEventWithTrigger(trigger, false, KSEventMonitor::Handler(std::forward<F>(handler)));
  }
  void removeMonitoredEvent(const std::string& eventIdentifier);
  void removeAllMonitoredEvents();
  std::vector<std::string> allMonitoredEventIdentifiers() const;
  void saveEventSummary(const KSEventSummary& summary);

  // --- logged events
  void logEvent(const std::shared_ptr<KSEvent>& event, std::int32_t priority);
  // Builds an event of that identifier and values and logs it with priority 0.
  void logEventWithIdentifier(const std::string& identifier, std::optional<std::string> value1,
                              std::optional<std::string> value2, std::optional<std::string> value3);
  void postAllEvents();
  void postUnPostedEventsFromLocalStore();
  void registerForApplicationStateTransitionNotifications();
  void applicationDidBecomeActive();
  void applicationDidFinishLaunching();
  // The SDK's start: the launch's work when no launch did it in this run, else the waiting
  // events are posted.
  void sdkDidStartRunning();
  // Deletes the stored events past their retention (see above).
  void purgeStoredEvents();
  static constexpr double kRetentionInterval = 3600.0;
  // Logged events kept waiting while the poster cannot take them. Past it the oldest go: the
  // oldest of priority 0 first, of priority 1 only when no other waits; a priority-1 event
  // logged at the bound is kept and still goes first. When none of priority 0 waits here but
  // the poster holds some, the poster lets go of its oldest one not being sent instead (it
  // stays unposted in the store, and comes back with the backlog), and the priority event
  // goes ahead of what the poster holds.
  static constexpr std::size_t kMaximumWaitingEvents = 10000;

  // Events handed over for posting that an unposted-events fetch still skips.
  static constexpr double kHandedOverRetention = 600.0;
  // The events of the backlog loaded from the store at a time. A page is loaded when fewer
  // than this wait here and in the poster together.
  static constexpr std::size_t kBacklogPageSize = 1000;
  // Whether stored unposted events remain to be loaded.
  bool backlogPending() const;
  // The logged events waiting here to be handed over.
  std::size_t waitingEventCount() const;
  static constexpr std::size_t kMaximumHandedOverEvents = 10000;
  std::size_t handedOverEventCount() const;

  // --- the hub's passes
  void beaconManagerInternalDidRangeKestrineBeacons(Hub hub, Beacons beacons) override;

 private:
  explicit KSEventManager(Ports ports);
  // Hands the events over in order, the first `priority` of them as priority events.
  void postEvents(std::vector<std::shared_ptr<KSEvent>> events, std::size_t priority = 0);
  // Takes the waiting events for posting, the priority-1 ones first, and sets `priority` to
  // their number; under the lock.
  std::vector<std::shared_ptr<KSEvent>> takeLoggedEventsLocked(std::size_t& priority);
  platform::NotificationCenter& center() const;
  bool posterReady() const;
  // The purge, the unposted events' reload and the retention timer, once per run.
  void launch();

  Ports ports_;
  std::shared_ptr<const platform::Clock> clock_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<KSEventMonitor>> monitors_;
  // The waiting events in posting order: the priority-1 ones first (the newest at the front),
  // then the others, oldest first.
  std::deque<std::shared_ptr<KSEvent>> loggedEvents_;
  std::size_t priorityWaiting_ = 0;  // the priority-1 events at the front of loggedEvents_
  // Lets the oldest waiting events go until at most `limit` wait (see kMaximumWaitingEvents);
  // true when one went.
  bool trimWaitingLocked(std::size_t limit);
  // Stored events unposted that are neither waiting here nor handed over: the backlog, loaded
  // a page at a time (one query each, in the order stored) as the poster lets go of what it
  // was handed. Its pages resume after backlogAfter_; a change of backlogEpoch_ (events let
  // go past the bound, a launch) starts them again from the first row.
  void noteBacklogLocked();
  void loadBacklogPage();
  std::size_t posterPendingCount() const;
  bool backlog_ = false;         // under mutex_
  bool backlogLoading_ = false;  // under mutex_
  std::int64_t backlogAfter_ = 0;
  std::uint64_t backlogEpoch_ = 0;
  std::shared_ptr<platform::dispatch::Queue> backlogQueue_;
  // When events were last handed over for posting, on uptime: the spacing between posts is
  // measured on it.
  std::optional<platform::Uptime> lastPostedEvents_;
  // The events handed over for posting by this manager, oldest first. Their rows stay
  // unposted until the cloud has taken them, so the unposted-events fetch skips them. One is
  // forgotten once the poster has let it go (taken by the cloud) and it was handed over more
  // than kHandedOverRetention ago; at most kMaximumHandedOverEvents are kept.
  struct HandedOverEvent {
    std::string eventID;
    std::weak_ptr<KSEvent> event;
    platform::Uptime at;
  };
  void forgetPostedEventsLocked(platform::Uptime now);
  std::deque<HandedOverEvent> handedOver_;
  std::size_t handedOverSweptSize_ = 0;
  std::weak_ptr<KSEventManagerDelegate> delegate_;
  std::shared_ptr<platform::dispatch::Queue> queue_;
  std::optional<std::string> defaultCustomDeviceIdentifier_;
  std::vector<std::shared_ptr<KSEventFilterResolving>> resolvers_;
  std::vector<platform::NotificationCenter::ObserverToken> observers_;
  bool launched_ = false;  // under mutex_
  std::shared_ptr<KSGCDTimer> retentionTimer_;  // under mutex_

  // The site ids of a pass's beacons, each once, in the order they first come. What the last
  // pass read of each beacon is kept by the beacon's place in the list: a beacon whose stamp
  // has not moved has the same site id, and when none has moved the ids are last pass's.
  std::vector<std::string> siteIDsOfPass(const Beacons& beacons);
  struct PlacedSiteID {
    KSBeacon::ChangeStamp stamp;  // never a record's: record numbers start at 1
    std::optional<std::string> siteID;
  };
  std::mutex placesMutex_;  // guards the two below; only beacons' own locks are taken under it
  std::vector<PlacedSiteID> places_;
  std::vector<std::string> siteIDsOfPlaces_;
};

}  // namespace velmora::kestrine
