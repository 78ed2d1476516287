/*
 * Connects the event manager's ports to the SDK's local store, API operation manager and site
 * manager. Each adapter holds a getter that it calls again on every use, and it returns an empty
 * result or does nothing when the getter yields null. The poster wraps each event in a postable
 * whose destruction runs the released handler, which tells the event manager it may hand over
 * more. KSEventRegistryPortsFor builds the three adapters from a weak registry pointer.
 */
#include "beacons/microlocation/KSEventManagerAdapters.h"

#include <utility>

#include "beacons/api/KSApiOperation.h"
#include "beacons/api/KSApiOperationManager.h"
#include "beacons/api/KSApiOperationPorts.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSEventManager.h"
#include "beacons/microlocation/KSSiteManagerInternal.h"
#include "beacons/model/KSEvent.h"
#include "beacons/model/KSSite.h"
#include "beacons/storage/KSLocalStorageManager.h"

namespace velmora::kestrine {

using platform::Value;
using platform::store::Predicate;

// --- the store

KSEventStorageAdapter::KSEventStorageAdapter(StorageGetter storage) : storage_(std::move(storage)) {}

// The getter always returns this one manager, which may be null; localStorageEnabled is then
// false.
KSEventStorageAdapter::KSEventStorageAdapter(std::shared_ptr<KSLocalStorageManager> storage)
    : storage_([storage = std::move(storage)] { return storage; }) {}

bool KSEventStorageAdapter::localStorageEnabled() {
  auto s = storage_();
  return s && s->localStorageEnabled();
}

std::shared_ptr<KSEventSummary> KSEventStorageAdapter::eventSummaryForIdentifier(const std::string& eventIdentifier) {
  auto s = storage_();
  return s ? s->eventSummaryForIdentifier(eventIdentifier) : nullptr;
}

void KSEventStorageAdapter::storeEventSummary(const KSEventSummary& summary) {
  if (auto s = storage_()) s->storeEventSummary(summary.copy());
}

void KSEventStorageAdapter::storeEvent(const std::shared_ptr<KSEvent>& event) {
  if (auto s = storage_()) s->storeEvent(event);
}

void KSEventStorageAdapter::deleteEventsThatBeganBeforeDate(platform::Date date, std::uint64_t limit) {
  if (auto s = storage_()) s->deleteManagedEventsFromObjectGraphThatBeganBeforeDate(date, limit);
}

// Unposted means lastPostedAt equals an empty Value; the rows come sorted on beganAt. Without a
// store, success gets an empty list rather than a failure.
void KSEventStorageAdapter::fetchUnpostedEvents(std::function<void(Events)> success,
                                                std::function<void(platform::Error)> failure) {
  auto s = storage_();
  if (!s) {
    if (success) success({});
    return;
  }
  s->fetchRecordsForEntitiesNamed(
      std::string(KSEventEntityName), Predicate::eq("lastPostedAt", Value()), {{"beganAt", true}},
      [success = std::move(success)](KSLocalStoragePort::Rows rows) {
        Events events;
        events.reserve(rows.size());
        for (const auto& row : rows) {
          // Null rows and rows that toEvent cannot turn into an event are skipped, so the list can
          // be shorter than the rows.
          if (!row) continue;
          if (auto event = row->toEvent()) events.push_back(std::move(event));
        }
        if (success) success(std::move(events));
      },
      [failure = std::move(failure)](platform::Error error) {
        if (failure) failure(std::move(error));
      });
}

void KSEventStorageAdapter::fetchUnpostedEventsPage(std::int64_t after, std::size_t limit,
                                                    std::function<void(UnpostedPage)> success,
                                                    std::function<void(platform::Error)> failure) {
  auto s = storage_();
  if (!s) {
    if (success) success({});
    return;
  }
  s->fetchRowPageForEntitiesNamed(
      std::string(KSEventEntityName), Predicate::eq("lastPostedAt", Value()), after,
      static_cast<std::int64_t>(limit),
      [after, limit, success = std::move(success)](std::vector<platform::store::Row> rows) {
        UnpostedPage page;
        // The cursor is the last row's primary key, or `after` unchanged when no row came, so the
        // next call resumes past it. Example: after 0, limit 1000, rows with keys 5 to 1004 give
        // next 1004 and full true; 300 rows give full false.
        page.next = rows.empty() ? after : rows.back().id.pk;
        // A full page means more rows may remain; a short page means the backlog ended at this
        // query.
        page.full = rows.size() >= limit;
        page.events.reserve(rows.size());
        for (const auto& row : rows) page.events.push_back(KSEvent::fromStoredValues(row.values));
        if (success) success(std::move(page));
      },
      [failure = std::move(failure)](platform::Error error) {
        if (failure) failure(std::move(error));
      });
}

// --- the cloud poster

namespace {

// An event as the operation manager posts it: its exported form, and the ID of its stored
// row, which the operation manager marks posted once the batch went through.
class EventPostable final : public KSApiPostable {
 public:
  EventPostable(std::shared_ptr<KSEvent> event, std::weak_ptr<KSEventOperationPoster::Released> released,
                bool priority = false)
      : event_(std::move(event)), released_(std::move(released)), priority_(priority) {}
  // The handler is copied under the lock and called after it is released, so the handler may
  // replace itself or take other locks. When the poster is gone the weak pointer fails and nothing
  // runs.
  ~EventPostable() override {
    // The operation manager let go of it: the event manager may hand over more.
    auto released = released_.lock();
    if (!released) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(released->mutex);
      handler = released->handler;
    }
    if (handler) handler();
  }
  Value toDictionary() const override { return Value(event_->toDictionary()); }
  std::optional<std::string> eventID() const override { return event_->eventID(); }
  // Marks events sent through postPriorityEvent, so the operation manager can treat them as
  // priority.
  bool isPriority() const override { return priority_; }

 private:
  std::shared_ptr<KSEvent> event_;
  std::weak_ptr<KSEventOperationPoster::Released> released_;
  bool priority_ = false;
};

}  // namespace

KSEventOperationPoster::KSEventOperationPoster(ManagerGetter manager) : manager_(std::move(manager)) {}

void KSEventOperationPoster::postEvent(const std::shared_ptr<KSEvent>& event) {
  if (!event) return;
  if (auto m = manager_()) m->postEvent(std::make_shared<EventPostable>(event, released_));
}

void KSEventOperationPoster::postPriorityEvent(const std::shared_ptr<KSEvent>& event) {
  if (!event) return;
  if (auto m = manager_()) m->postEvent(std::make_shared<EventPostable>(event, released_, true));
}

// Returns the dropped event's ID so the event manager can treat its row as unposted again; nullopt
// when there is no operation manager or nothing was let go.
std::optional<std::string> KSEventOperationPoster::letGoOfOldestEvent() {
  auto m = manager_();
  if (!m) return std::nullopt;
  // Dropped here, with no lock of the operation manager held.
  auto event = m->letGoOfOldestEvent();
  return event ? event->eventID() : std::nullopt;
}

// Ready only once the registry has made the operation manager. madeOnly never makes it, so until
// then the event manager keeps logged events waiting.
bool KSEventOperationPoster::canPostEvents() { return manager_() != nullptr; }

// Zero when the operation manager is not made, which lets the event manager load backlog pages as
// if nothing were held.
std::size_t KSEventOperationPoster::pendingEventCount() {
  auto m = manager_();
  return m ? m->pendingEventCount() : 0;
}

void KSEventOperationPoster::setEventsReleasedHandler(std::function<void()> handler) {
  std::lock_guard lock(released_->mutex);
  released_->handler = std::move(handler);
}

// --- the site source

KSEventSiteManagerSource::KSEventSiteManagerSource(SitesGetter sites) : sites_(std::move(sites)) {}

std::shared_ptr<KSSite> KSEventSiteManagerSource::cachedSiteWithSiteID(const std::string& siteID) {
  auto sites = sites_();
  return sites ? sites->cachedSiteWithSiteID(siteID) : nullptr;
}

// --- the registry's manager

namespace {

// The singleton when the registry has made it; asking never makes one.
template <class T>
std::shared_ptr<T> madeOnly(const std::weak_ptr<KSInstanceProvider>& weak, std::string_view name) {
  auto p = weak.lock();
  // Checking hasSingleton first ensures singleton<T> is asked only for an instance that already
  // exists.
  if (!p || !p->hasSingleton(name)) return nullptr;
  return p->singleton<T>(name, nullptr);
}

}  // namespace

KSEventRegistryPorts KSEventRegistryPortsFor(KSInstanceProvider& provider) {
  // Weak, so the adapters the event manager holds do not keep the registry alive; once it is gone
  // every getter yields null.
  std::weak_ptr<KSInstanceProvider> weak = provider.weak_from_this();
  KSEventRegistryPorts ports;
  ports.store = std::make_shared<KSEventStorageAdapter>([weak]() -> std::shared_ptr<KSLocalStorageManager> {
    auto p = weak.lock();
    // Unlike the poster and the sites, the store is asked for through sharedManager and not
    // through madeOnly.
    return p ? KSLocalStorageManager::sharedManager(*p) : nullptr;
  });
  ports.poster = std::make_shared<KSEventOperationPoster>([weak] {
    return madeOnly<KSApiOperationManager>(weak, KSApiOperationManager::kSingletonName);
  });
  ports.sites = std::make_shared<KSEventSiteManagerSource>([weak]() -> std::shared_ptr<KSApiSiteCachePort> {
    return madeOnly<KSSiteManagerInternal>(weak, KSSiteManagerInternal::kSingletonName);
  });
  return ports;
}

void installEventManagerMaker(KSInstanceProvider& provider) {
  // A second call, or a registry that already has a maker or a manager, leaves things as they are.
  if (provider.hasMaker(KSEventManager::kSingletonName) || provider.hasSingleton(KSEventManager::kSingletonName)) return;
  // The registry fills every port at creation.
  KSEventManager::installMaker(provider, {});
}

}  // namespace velmora::kestrine
