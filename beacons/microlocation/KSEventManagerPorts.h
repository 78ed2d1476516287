#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beacons/storage/KSEventSummary.h"
#include "beacons/model/KSBeaconPendingRecords.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"

namespace velmora::kestrine {

class KSEvent;

// Where the event manager finds the cached site of a beacon (the site manager).
class KSEventSiteSource {
 public:
  virtual ~KSEventSiteSource() = default;
  virtual std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& siteID) = 0;
};

// What the event manager keeps in the local store: trigger summaries and logged events.
class KSEventStore {
 public:
  using Events = std::vector<std::shared_ptr<KSEvent>>;
  virtual ~KSEventStore() = default;
  virtual bool localStorageEnabled() = 0;
  // The stored summary of a trigger, read before this returns; none when there is none.
  virtual std::shared_ptr<KSEventSummary> eventSummaryForIdentifier(const std::string& eventIdentifier) = 0;
  // Written asynchronously, keyed by the summary's eventIdentifier.
  virtual void storeEventSummary(const KSEventSummary& summary) = 0;
  // Written asynchronously; an event without eventID is not kept.
  virtual void storeEvent(const std::shared_ptr<KSEvent>& event) = 0;
  // Deletes the events begun before the date, then all but the newest `limit`.
  virtual void deleteEventsThatBeganBeforeDate(platform::Date date, std::uint64_t limit) = 0;
  // The stored events never posted (no lastPostedAt), oldest beganAt first.
  virtual void fetchUnpostedEvents(std::function<void(Events)> success,
                                   std::function<void(platform::Error)> failure) = 0;

  // One page of the stored events never posted: at most `limit`, those stored after the
  // position `after` (0: from the first), in the order they were stored. `next` is where the
  // next page starts; `full` says the page held `limit` rows, so more may follow.
  struct UnpostedPage {
    Events events;
    std::int64_t next = 0;
    bool full = false;
  };
  // This default answers every unposted event in one page (a store that keeps no row order
  // cannot page without skipping rows posted meanwhile); a store that keeps row ids pages on
  // them, so a page costs its own rows only.
  virtual void fetchUnpostedEventsPage(std::int64_t /*after*/, std::size_t /*limit*/,
                                       std::function<void(UnpostedPage)> success,
                                       std::function<void(platform::Error)> failure) {
    fetchUnpostedEvents(
        [success = std::move(success)](Events all) {
          UnpostedPage page;
          page.events = std::move(all);
          if (success) success(std::move(page));
        },
        std::move(failure));
  }
};

// Queues events for posting to the beacon cloud in batches (the API operation manager).
class KSEventPoster {
 public:
  virtual ~KSEventPoster() = default;
  virtual void postEvent(const std::shared_ptr<KSEvent>& event) = 0;
  // An event logged with priority 1: it goes ahead of the events held and not yet being
  // sent (after the priority ones handed over before), and is never let go of at the bound.
  virtual void postPriorityEvent(const std::shared_ptr<KSEvent>& event) { postEvent(event); }
  // Lets go, unposted, of the oldest event of priority 0 held and not yet being sent, so that
  // a priority event can take its place within the bound; its stored row stays unposted.
  // Answers its event ID, or none when none could go.
  virtual std::optional<std::string> letGoOfOldestEvent() { return std::nullopt; }
  // Whether an event handed over now would be taken. While it would not (the SDK has not
  // made its cloud poster yet), the manager keeps its events waiting.
  virtual bool canPostEvents() { return true; }
  // The events handed over and not yet let go of (posted, or refused for good).
  virtual std::size_t pendingEventCount() { return 0; }
  // Called, on any thread and possibly while the poster holds its own locks, each time the
  // poster lets go of events handed to it. It must not call the poster back on that thread.
  virtual void setEventsReleasedHandler(std::function<void()> /*handler*/) {}
};

// The device and session identifiers put into logged events.
class KSEventIdentitySource {
 public:
  virtual ~KSEventIdentitySource() = default;
  virtual std::optional<std::string> deviceIdentifier() = 0;
  virtual std::optional<std::string> sessionIdentifier() = 0;
};

}  // namespace velmora::kestrine
