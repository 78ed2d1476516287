/*
 * Turns filtered ranging passes into per-site zone events: entry, re-entry, dwell,
 * in-zone-after-time, ranged beacons and exit, plus per-site suspension and resumption. create
 * fills missing ports and then setUp registers with the site source, reads each synced site's
 * custom values into siteInfoForSiteID_, loads the stored global suspend and resume dates, watches
 * session notifications and starts the exit-check timer. startMonitoringZones installs a trigger
 * whose filter keeps beacons carrying a zone key, and each triggered event reaches
 * handleRangingPass, which updates zone entries under mutex_. Every delegate call is queued
 * through tell onto queue_. Methods take mutex_ again while already holding it (setUp to
 * startTimer to cancelTimer), so it is re-entered on one thread.
 */
#include "beacons/microlocation/KSZoneMonitor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include "beacons/bluetooth/KSCentralManagerClientPorts.h"
#include "beacons/foundation/KSGCDTimer.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSMTDates.h"
#include "beacons/foundation/KSOptionValue.h"
#include "beacons/microlocation/KSEventFilter.h"
#include "beacons/microlocation/KSMicroLocation.h"
#include "beacons/microlocation/KSSiteManagerInternal.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSCustomValue.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSZone.h"
#include "beacons/ranging/KSSessionManager.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/text/CaseText.h"

namespace velmora::kestrine {

namespace {

// Key parts, after folding and splitting at '_', that mark a zone setting; the part just before
// names the zone, so "Lobby_DwellTime" becomes parts {"lobby","dwelltime"} and sets the dwell time
// of zone "lobby".
constexpr std::string_view kDwellTimePart = "dwelltime";
constexpr std::string_view kInZoneAfterTimeRangePart = "inzoneaftertimerange";

// The internal site manager as the monitor's site source.
class SiteManagerSource : public KSZoneSiteSource {
 public:
  explicit SiteManagerSource(std::shared_ptr<KSSiteManagerInternal> manager) : manager_(std::move(manager)) {}
  // Without a manager every query answers empty or null, and delegates are neither added nor
  // removed.
  Sites allCachedSites() override { return manager_ ? manager_->allCachedSites() : Sites(); }
  std::shared_ptr<KSSite> cachedSiteWithSiteID(const std::string& siteID) override {
    return manager_ ? manager_->cachedSiteWithSiteID(siteID) : nullptr;
  }
  // The monitor is registered as its own class: the site manager's multicast reads from the
  // class which messages a subscriber handles, and a subscriber registered as the bare
  // protocol counts as handling none (the monitor would hear no site entry, exit or sync).
  void addDelegate(std::shared_ptr<KSSiteManagerInternalDelegate> delegate) override {
    if (!manager_) return;
    if (auto monitor = std::dynamic_pointer_cast<KSZoneMonitor>(delegate)) {
      manager_->addDelegate(monitor);
    } else {
      manager_->addDelegate(std::move(delegate));
    }
  }
  // Removal goes by address, which lets the destructor pass its raw this.
  void removeDelegate(const KSSiteManagerInternalDelegate* delegate) override {
    if (manager_) manager_->removeDelegate(delegate);
  }

 private:
  std::shared_ptr<KSSiteManagerInternal> manager_;
};

// Lower case by the root locale; plain ASCII (the usual key) without a trip through ICU,
// where the root rules map exactly A-Z to a-z.
std::string folded(std::string_view text) {
  bool ascii = true;
  // A single byte of 0x80 or above sends the whole text through the locale-aware lowercasing path.
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (!ascii) return platform::text::lowercased(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// folded(text) written into out, reusing its storage.
void foldInto(std::string_view text, std::string& out) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (!ascii) {
    out = platform::text::lowercased(text);
    return;
  }
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Empty parts are kept: split("a__b", '_') gives {"a", "", "b"}, a trailing separator adds a final
// "", and an empty text gives {""}.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The leading POSIX float of a text; 0 for none, for NaN and for a number below the float
// range. A time above it ("1e40") is longer than any wait: it stands as the largest float,
// which no uptime reaches and which dates treat as the distant future.
float leadingFloat(const std::string& text) {
  const float v = option::floatValue(platform::Value(text)).value_or(0.0f);
  // Negative infinity and NaN fall through to 0 on the next line, because they are not finite.
  if (v == std::numeric_limits<float>::infinity()) return std::numeric_limits<float>::max();
  return std::isfinite(v) ? v : 0.0f;
}

std::int64_t leadingInteger(const std::string& text) {
  // A text with no leading integer reads as 0.
  return option::integerValue(platform::Value(text)).value_or(0);
}

// Absolute difference taken in unsigned arithmetic, so even the two int64 extremes cannot
// overflow; distance(60, 10) and distance(10, 60) are both 50.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// What is worked out from one beacon's categories, kept from pass to pass while no custom
// value, category pair list or beacon category list has changed anywhere
// (KSCategoryChangeCount). An entry holds its beacon weakly: while the beacon lives no other
// one has its address, and one found gone is worked out afresh. Entries of beacons not seen
// in a pass are let go once they outnumber the ones seen.
template <class V>
struct BeaconMemo {
  // changes is the category change count the value was computed under; seen is the number of the
  // last pass that asked for this beacon.
  struct Entry {
    std::weak_ptr<KSBeacon> beacon;
    std::uint64_t changes = 0;
    std::uint64_t seen = 0;
    V value{};
  };
  // Keyed by raw address. The weak pointer in each entry detects a freed beacon whose address has
  // been reused, and such an entry is recomputed.
  std::unordered_map<const KSBeacon*, Entry> entries;
  std::uint64_t passes = 0;
  std::size_t seenThisPass = 0;
  // What the values were worked out for (the zone keys), held so that its address names
  // nothing else while the values are kept.
  std::shared_ptr<const void> tag;

  // The changes count is read before the pass, so that a change during it is seen next time.
  void beginPass(const std::shared_ptr<const void>& forTag) {
    // Values depend on the tag's key set, so a different set throws every entry away.
    if (forTag != tag) {
      entries.clear();
      tag = forTag;
    }
    ++passes;
    seenThisPass = 0;
  }
  template <class Compute>
  const V& get(const std::shared_ptr<KSBeacon>& beacon, std::uint64_t changes, Compute compute) {
    // A new entry is default-built and always computed. An existing one keeps its value storage,
    // which compute overwrites in place.
    auto [it, fresh] = entries.try_emplace(beacon.get());
    Entry& e = it->second;
    // Recompute when the entry is new, when any category changed since it was computed, or when
    // its beacon has died.
    if (fresh || e.changes != changes || e.beacon.expired()) {
      e.beacon = beacon;
      e.changes = changes;
      compute(*beacon, e.value);
    }
    // Counts each distinct beacon once per pass, however many times get is called for it.
    if (e.seen != passes) {
      e.seen = passes;
      ++seenThisPass;
    }
    return e.value;
  }
  void endPass() {
    static constexpr std::size_t kMinimumSweepSize = 64;
    // Sweep only when entries exceed 64 plus twice the beacons seen. With 10 beacons seen, that
    // means above 84 entries, and then every entry not seen this pass is dropped.
    if (entries.size() <= kMinimumSweepSize + 2 * seenThisPass) return;
    std::erase_if(entries, [&](const auto& entry) { return entry.second.seen != passes; });
  }
};

// A beacon's custom values whose key is a zone key, as (key as spelled, zone id), in category
// and pair order.
using ZoneValues = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The monitor's memo of each beacon's zone values. Its tag is the key set of the running trigger,
// so restarting with new keys starts it empty.
struct KSZoneMonitor::ZoneMemo : BeaconMemo<ZoneValues> {};

// --- creation ----------------------------------------------------------------------------

KSZoneMonitor::KSZoneMonitor(Token, Ports ports) : ports_(std::move(ports)), zoneMemo_(std::make_shared<ZoneMemo>()) {}

std::shared_ptr<KSZoneMonitor> KSZoneMonitor::create(Ports ports) {
  // Without its scheduler, centre, sites and session, the monitor is the host app's and finds
  // everything not given in the registry. Given those, the registry stays out of it (no
  // stored dates without defaults).
  const bool complete = ports.scheduler && ports.center && ports.sites && ports.isCurrentlyInSession;
  // The shared registry is fetched only when some port is missing; a complete set leaves provider
  // null.
  std::shared_ptr<KSInstanceProvider> provider = complete ? nullptr : KSInstanceProvider::sharedProvider();
  if (provider) {
    const auto& platform = provider->platform();
    if (!ports.scheduler) ports.scheduler = platform.scheduler;
    if (!ports.center) ports.center = platform.notificationCenter;
    if (!ports.sites) ports.sites = std::make_shared<SiteManagerSource>(KSSiteManagerInternal::sharedInternal(*provider));
    if (!ports.isCurrentlyInSession) {
      ports.isCurrentlyInSession = [] {
        auto sessions = KSSessionManager::sharedManager();
        return sessions && sessions->isCurrentlyInSession();
      };
    }
    if (!ports.defaults) ports.defaults = KSUserDefaultsManager::sharedManager(*provider);
  }
  // A scheduler is needed in all cases; the shared one is the last resort.
  if (!ports.scheduler) ports.scheduler = platform::dispatch::Scheduler::shared();
  if (!ports.eventManager.scheduler) ports.eventManager.scheduler = ports.scheduler;
  auto monitor = std::make_shared<KSZoneMonitor>(Token{}, std::move(ports));
  // Built after construction so the event manager takes the monitor's own ports; the provider may
  // be null here.
  monitor->eventManager_ = KSEventManager::create(monitor->ports_.eventManager, provider.get());
  monitor->setUp();
  return monitor;
}

// Needs shared_from_this, so it runs only after make_shared in create.
void KSZoneMonitor::setUp() {
  queue_ = ports_.scheduler->mainQueue();
  if (ports_.sites) {
    ports_.sites->addDelegate(shared_from_this());
    // Sites already cached are configured now; later syncs arrive through the site manager's
    // delegate calls.
    configureWithSites(ports_.sites->allCachedSites());
  }
  if (ports_.defaults) {
    // After the first configuration: records made during creation start unsuspended.
    auto suspended = ports_.defaults->loadSuspendedZoneMonitoringAt();
    auto resumed = ports_.defaults->loadResumedZoneMonitoringAt();
    std::lock_guard lock(mutex_);
    suspendedZoneMonitoringAt_ = suspended;
    resumedZoneMonitoringAt_ = resumed;
    // Each stored date is anchored to uptime so later comparisons ignore wall-clock changes; a
    // date after now gives no uptime.
    suspendedZoneMonitoringUptime_ = uptimeOfStoredDate(suspended);
    resumedZoneMonitoringUptime_ = uptimeOfStoredDate(resumed);
  }
  if (ports_.center) {
    std::weak_ptr<KSZoneMonitor> weak = shared_from_this();
    // Both begin and resume of a session lead to sessionDidBegin. The weak capture makes a
    // notification arriving after destruction do nothing.
    auto begin = [weak](const platform::Notification&) {
      if (auto self = weak.lock()) self->sessionDidBegin();
    };
    observers_.push_back(ports_.center->addObserver(std::string(KSSessionManagerNotificationDidBeginSession), nullptr,
                                                    nullptr, begin));
    observers_.push_back(ports_.center->addObserver(std::string(KSSessionManagerNotificationDidResumeSession), nullptr,
                                                    nullptr, begin));
    observers_.push_back(ports_.center->addObserver(std::string(KSSessionManagerNotificationDidEndSession), nullptr,
                                                    nullptr, [weak](const platform::Notification&) {
                                                      if (auto self = weak.lock()) self->sessionDidEnd();
                                                    }));
  }
  std::lock_guard lock(mutex_);
  // Read once here; from then on only the session notifications change it. startTimer starts
  // nothing while it is false.
  currentlyInSession_ = ports_.isCurrentlyInSession && ports_.isCurrentlyInSession();
  startTimer();
}

KSZoneMonitor::~KSZoneMonitor() {
  if (ports_.center) {
    for (const auto& token : observers_) ports_.center->removeObserver(token);
  }
  // Unregistered by raw pointer because no shared pointer to this exists during destruction.
  if (ports_.sites) ports_.sites->removeDelegate(this);
  std::lock_guard lock(mutex_);
  cancelTimer();
}

platform::Date KSZoneMonitor::now() const { return ports_.scheduler->clock()->now(); }
platform::Uptime KSZoneMonitor::uptimeNow() const { return ports_.scheduler->clock()->uptimeNow(); }

std::optional<platform::Uptime> KSZoneMonitor::uptimeOfStoredDate(const std::optional<platform::Date>& date) const {
  if (!date) return std::nullopt;
  const auto at = platform::Clock::uptimeOfStoredDate(*date, now(), uptimeNow());
  // Compared against distantPast, which platform::Clock::uptimeOfStoredDate returns for a date
  // after now.
  if (at == platform::Uptime::distantPast()) return std::nullopt;  // after now: no stamp to hold to
  return at;
}

// --- accessors ---------------------------------------------------------------------------

std::shared_ptr<KSZoneMonitorDelegate> KSZoneMonitor::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}
void KSZoneMonitor::setDelegate(const std::shared_ptr<KSZoneMonitorDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}
std::shared_ptr<platform::dispatch::Queue> KSZoneMonitor::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}
void KSZoneMonitor::setQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
  std::lock_guard lock(mutex_);
  // A null queue puts delivery back on the scheduler's main queue.
  queue_ = queue ? std::move(queue) : ports_.scheduler->mainQueue();
}
std::vector<std::string> KSZoneMonitor::zoneIdentifierKeys() const {
  std::lock_guard lock(mutex_);
  return zoneIdentifierKeys_;
}
// Keys are captured and folded when startMonitoringZones runs, so a change here takes effect only
// after stopping and starting again.
void KSZoneMonitor::setZoneIdentifierKeys(std::vector<std::string> keys) {
  std::lock_guard lock(mutex_);
  zoneIdentifierKeys_ = std::move(keys);
}
bool KSZoneMonitor::isZoneMonitoringEnabled() const {
  std::lock_guard lock(mutex_);
  return zoneMonitoringEnabled_;
}
std::optional<platform::Date> KSZoneMonitor::suspendedZoneMonitoringAt() const {
  std::lock_guard lock(mutex_);
  return suspendedZoneMonitoringAt_;
}
std::optional<platform::Date> KSZoneMonitor::resumedZoneMonitoringAt() const {
  std::lock_guard lock(mutex_);
  return resumedZoneMonitoringAt_;
}

template <class M, class... A>
void KSZoneMonitor::tell(M method, A... args) {
  // Reads delegate_ and queue_ without locking; every call site in this file already holds mutex_.
  // With no delegate or queue the event is dropped, not queued.
  if (delegate_.expired() || !queue_) return;
  // The queued call holds the monitor weakly: a host that lets go of it, even from inside an
  // earlier call of the same pass, hears nothing more from it.
  queue_->async([weakSelf = weak_from_this(), method, ... args = std::move(args)] {
    auto self = weakSelf.lock();
    if (!self) return;
    // The delegate is looked up again when the block runs, so a delegate replaced in the meantime
    // gets the call, and a released one gets nothing.
    auto delegate = self->delegate();
    if (delegate) std::invoke(method, *delegate, self, args...);
  });
}

std::shared_ptr<KSSite> KSZoneMonitor::cachedSite(const std::string& siteID) const {
  // An empty site id or no site source yields null without asking.
  if (siteID.empty() || !ports_.sites) return nullptr;
  return ports_.sites->cachedSiteWithSiteID(siteID);
}

// --- configuration -------------------------------------------------------------------------

KSZoneSiteConfiguration KSZoneMonitor::configurationFromCustomValues(
    const std::vector<std::shared_ptr<KSCustomValue>>& values) {
  KSZoneSiteConfiguration out;
  for (const auto& customValue : values) {
    // Values without a key are skipped; a missing value reads as "".
    if (!customValue || !customValue->key()) continue;
    const std::string& key = *customValue->key();
    const std::string value = customValue->value().value_or("");
    const auto parts = split(folded(key), '_');
    // A key with no '_' can only be the suspension key below.
    if (parts.size() >= 2) {
      auto at = std::find(parts.begin(), parts.end(), kDwellTimePart);
      if (at != parts.end()) {
        // A setting part in first place has no zone before it and is ignored, but it still cannot
        // count as the suspension key.
        if (at != parts.begin()) out.dwellTimeForZone[*(at - 1)] = leadingFloat(value);
        continue;
      }
      at = std::find(parts.begin(), parts.end(), kInZoneAfterTimeRangePart);
      if (at != parts.end()) {
        if (at != parts.begin()) {
          // The value must be exactly two comma-separated integers: "10,60" gives {10, 50}, a
          // window from 10 s to 60 s after entry; any other count of pieces is ignored.
          const auto pieces = split(value, ',');
          if (pieces.size() == 2) {
            const std::int64_t a = leadingInteger(pieces[0]);
            const std::int64_t b = leadingInteger(pieces[1]);
            out.inZoneAfterTimeForZone[*(at - 1)] = KSZoneTimeRange{a, distance(b, a)};
          }
        }
        continue;
      }
    }
    // Compared as spelled, not folded, so the suspension key is case-sensitive.
    if (key == KSZoneMonitorSuspensionTimeKey) out.suspensionTime = leadingFloat(value);
  }
  return out;
}

void KSZoneMonitor::configureWithSites(const std::vector<std::shared_ptr<KSSite>>& sites) {
  const auto at = now();
  std::lock_guard lock(mutex_);
  for (const auto& site : sites) {
    // Sites that are not synced or restored, or that have no id, are left out.
    if (!site || !site->isSyncedOrRestored()) continue;
    const auto siteID = site->siteID();
    if (!siteID) continue;
    const auto config = configurationFromCustomValues(site->customValues().value_or(KSSite::CustomValues()));
    auto& info = siteInfoForSiteID_[*siteID];
    // Settings are merged: a zone that disappears from the custom values keeps its earlier dwell
    // time and window.
    for (const auto& [zone, dwell] : config.dwellTimeForZone) info.dwellTimeForZoneIdentifier[zone] = dwell;
    for (const auto& [zone, window] : config.inZoneAfterTimeForZone) info.inZoneAfterTimeForZoneIdentifier[zone] = window;
    // Without a suspension time, any existing suspension record is dropped, and with it any
    // suspended state.
    if (config.suspensionTime) {
      configureSuspensionTime(info, *config.suspensionTime, at);
    } else {
      info.suspensionInfo.reset();
    }
  }
}

std::optional<float> KSZoneMonitor::dwellTimeForZone(const std::string& siteID, const std::string& zone) const {
  std::lock_guard lock(mutex_);
  auto site = siteInfoForSiteID_.find(siteID);
  if (site == siteInfoForSiteID_.end()) return std::nullopt;
  auto it = site->second.dwellTimeForZoneIdentifier.find(zone);
  if (it == site->second.dwellTimeForZoneIdentifier.end()) return std::nullopt;
  return it->second;
}

std::optional<KSZoneTimeRange> KSZoneMonitor::inZoneAfterTimeRangeForZone(const std::string& siteID,
                                                                          const std::string& zone) const {
  std::lock_guard lock(mutex_);
  auto site = siteInfoForSiteID_.find(siteID);
  if (site == siteInfoForSiteID_.end()) return std::nullopt;
  auto it = site->second.inZoneAfterTimeForZoneIdentifier.find(zone);
  if (it == site->second.inZoneAfterTimeForZoneIdentifier.end()) return std::nullopt;
  return it->second;
}

// A zone exists only from the first pass that ranges it until sessionDidEnd clears the site's
// zones.
std::shared_ptr<KSZone> KSZoneMonitor::zoneForIdentifier(const std::string& siteID, const std::string& zone) const {
  std::lock_guard lock(mutex_);
  auto site = siteInfoForSiteID_.find(siteID);
  if (site == siteInfoForSiteID_.end()) return nullptr;
  auto it = site->second.zoneInfoForZoneIdentifier.find(zone);
  return it == site->second.zoneInfoForZoneIdentifier.end() ? nullptr : it->second.zone;
}

// --- monitoring ----------------------------------------------------------------------------

void KSZoneMonitor::startMonitoringZones() {
  std::lock_guard lock(mutex_);
  // A second start is a no-op, so new keys need stop first.
  if (zoneMonitoringEnabled_) return;
  zoneMonitoringEnabled_ = true;
  const std::string identifier(KSZoneMonitorTriggerIdentifier);
  // Drops any earlier trigger with the same identifier before installing the new one.
  eventManager_->removeMonitoredEvent(identifier);

  // The keys in lower case, once for the trigger's life; the filter and the pass both
  // match category keys against them ignoring case.
  auto keys = std::make_shared<const std::set<std::string>>([this] {
    std::set<std::string> out;
    for (const auto& key : zoneIdentifierKeys_) out.insert(folded(key));
    return out;
  }());
  // The beacons with a category that has a pair of a zone key and a value, in their order; what
  // each beacon's categories answer is kept from pass to pass while they stay unchanged.
  struct FilterMemo : BeaconMemo<bool> {
    std::mutex mutex;
  };
  auto memo = std::make_shared<FilterMemo>();
  auto filter = std::make_shared<KSEventFilter>(
      [keys, memo](KSEventFilterContext& context, platform::Value&) -> std::optional<KSEventFilter::Beacons> {
        KSEventFilter::Beacons out;
        if (!context.beaconsToFilter()) return out;
        const auto& beacons = *context.beaconsToFilter();
        out.reserve(beacons.size());
        // Read before the memo lock and before the pass, so a change made during the pass forces
        // recomputation on the next one.
        const auto changes = KSCategoryChangeCount();
        std::lock_guard lock(memo->mutex);
        memo->beginPass(keys);
        for (const auto& beacon : beacons) {
          if (!beacon) continue;
          const bool inZone = memo->get(beacon, changes, [&keys](const KSBeacon& b, bool& answer) {
            answer = KSEventFilter::beaconHasCategoryMatchingPredicate(b, [&keys](const KSCategory& category) {
              // A category matches when any of its custom value keys, folded, is one of the zone
              // keys.
              return category.hasCustomValueKey([&keys](const std::string& key) { return keys->count(folded(key)) > 0; });
            });
          });
          if (inZone) out.push_back(beacon);
        }
        memo->endPass();
        return out;
      });
  auto trigger = KSTrigger::initWithIdentifier(identifier, {filter});
  // The largest repeat count, so the trigger keeps firing for every pass.
  trigger->setRepeatCount(std::numeric_limits<std::int64_t>::max());
  std::weak_ptr<KSZoneMonitor> weak = shared_from_this();
  // The pass gets the same key set the filter used, so both agree on which values name a zone.
  eventManager_->monitorEventWithTrigger(trigger, [weak, keys](const std::shared_ptr<KSTriggeredEvent>& event) {
    if (auto self = weak.lock()) self->handleRangingPass(event, keys);
  });
}

void KSZoneMonitor::stopMonitoringZones() {
  std::lock_guard lock(mutex_);
  // Removes every event this event manager monitors. Zones already entered are not exited here;
  // the exit timer exits them once their beacons stay silent.
  zoneMonitoringEnabled_ = false;
  eventManager_->removeAllMonitoredEvents();
}

void KSZoneMonitor::handleRangingPass(const std::shared_ptr<KSTriggeredEvent>& event,
                                      const std::shared_ptr<const std::set<std::string>>& keys) {
  // Passes outside a session are ignored entirely.
  if (!currentlyInSession_.load() || !event || !keys) return;
  const std::set<std::string>& foldedKeys = *keys;
  // Only a KSMicroLocation carries the beacons a pass works on.
  auto location = std::dynamic_pointer_cast<KSMicroLocation>(event->filteredMicroLocation);
  if (!location) return;
  const auto at = now();
  const auto uptime = uptimeNow();

  // A beacon reaches a zone once per matching custom value. The beacons are taken one after
  // the other, so while the list holds each beacon once, a beacon already in a zone's list is
  // the last one there; searching the whole list made the pass quadratic in the beacons of a
  // zone. Only a list that names a beacon twice needs the search.
  const auto passBeacons = location->beacons();
  bool repeats = false;
  {
    // Addresses are sorted so any beacon listed twice sits next to its twin.
    std::vector<const KSBeacon*> order;
    order.reserve(passBeacons.size());
    for (const auto& beacon : passBeacons) order.push_back(beacon.get());
    std::sort(order.begin(), order.end());
    repeats = std::adjacent_find(order.begin(), order.end()) != order.end();
  }

  std::lock_guard lock(mutex_);
  // The pass number marks the per-entry state (configPass, rangedPass) that is filled once per
  // pass.
  const std::uint64_t pass = ++rangingPasses_;

  // Each site is looked up once a pass. A site without a suspension record stays without one
  // for the whole pass (only configuration makes one), so its beacons skip the suspension
  // checks, which answer no for it.
  struct SiteOfPass {
    std::shared_ptr<KSSite> site;
    bool looked = false;
    bool usable = false;
    // True only for a non-empty site id whose info already has a suspension record.
    bool suspends = false;
    // Points at the key inside siteInfoForSiteID_; the final sort compares site ids through it.
    const std::string* key = nullptr;  // the site's key in siteInfoForSiteID_
    SiteInfo* info = nullptr;
  };
  std::unordered_map<std::string, SiteOfPass> sitesOfPass;
  // A zone's beacons of this pass, in the order they were ranged and each once; reported in
  // the order of the site ids, then of the zone ids.
  struct Ranged {
    // Both ids point at map keys, so sorting never copies strings.
    const std::string* siteID;
    const std::string* zoneID;
    std::shared_ptr<KSZone> zone;
    KSZoneMonitorDelegate::Beacons beacons;
  };
  std::vector<Ranged> ranged;
  std::string foldedKey;
  const auto changes = KSCategoryChangeCount();
  zoneMemo_->beginPass(keys);
  // Writes the beacon's matching (key as spelled, folded value) pairs into values, reusing its
  // elements through used and trimming the rest. A custom value "Zone" = "Lobby", with "zone"
  // among the keys, yields ("Zone", "lobby"); a missing value yields zone id "".
  auto zoneValues = [&](const KSBeacon& b, ZoneValues& values) {
    std::size_t used = 0;
    for (const auto& category : b.categories().value_or(std::vector<std::shared_ptr<KSCategory>>())) {
      if (!category) continue;
      category->forEachCustomValue([&](const std::shared_ptr<KSCustomValue>& customValue) {
        if (!customValue || !customValue->key()) return;
        foldInto(*customValue->key(), foldedKey);
        if (!foldedKeys.count(foldedKey)) return;
        if (used == values.size()) values.emplace_back();
        auto& [key, zoneID] = values[used++];
        key = *customValue->key();
        const auto& value = customValue->value();
        foldInto(value ? std::string_view(*value) : std::string_view(), zoneID);
      });
    }
    values.resize(used);
  };

  for (const auto& beacon : passBeacons) {
    if (!beacon) continue;
    // Beacons without a site share the id "", which never suspends and finds no cached site, so
    // they are skipped.
    std::string siteID = beacon->siteID().value_or("");
    auto [siteAt, firstOfSite] = sitesOfPass.try_emplace(siteID);
    SiteOfPass& s = siteAt->second;
    if (firstOfSite) {
      auto it = siteInfoForSiteID_.find(siteID);
      s.suspends = !siteID.empty() && it != siteInfoForSiteID_.end() && it->second.suspensionInfo.has_value();
    }
    // A suspended site's beacons are skipped; passing true lets a suspension whose resume time has
    // passed end here.
    if (s.suspends && isZoneMonitoringSuspendedInSiteID(siteID, true)) continue;
    if (!s.looked) {
      s.looked = true;
      // The site is fetched and checked at most once per pass.
      s.site = cachedSite(siteID);
      s.usable = s.site && s.site->isSyncedOrRestored();
    }
    if (!s.usable) continue;
    // Once a suspension is due it starts on this beacon, and later beacons of the site are stopped
    // at the check above.
    if (s.suspends && shouldSuspendZoneMonitoringInSiteID(siteID)) {
      suspendZoneMonitoringInSiteID(siteID);
      continue;
    }
    if (!s.info) {
      // The site's info is created on its first usable beacon.
      auto it = siteInfoForSiteID_.try_emplace(siteID).first;
      s.key = &it->first;
      s.info = &it->second;
    }
    const auto& site = s.site;
    auto& info = *s.info;
    for (const auto& [zoneKey, zoneID] : zoneMemo_->get(beacon, changes, zoneValues)) {
      auto found = info.zoneInfoForZoneIdentifier.find(zoneID);
      const bool isNew = found == info.zoneInfoForZoneIdentifier.end();
      if (isNew) {
        // A zone id seen for the first time in this site and session starts a zone: entry and last
        // entry are both now.
        auto zone = std::make_shared<KSZone>();
        zone->setSite(site);
        zone->setIdentifier(zoneID);
        zone->setEnteredZoneAt(at);
        ZoneEntry fresh;
        fresh.zoneIdentifierKey = zoneKey;
        fresh.zone = zone;
        fresh.enteredUptime = uptime;
        fresh.lastEnteredUptime = uptime;
        found = info.zoneInfoForZoneIdentifier.emplace(zoneID, std::move(fresh)).first;
      }
      ZoneEntry& entry = found->second;
      const auto& zone = entry.zone;
      // The site's timing changes only by configuration, never during a pass.
      if (entry.configPass != pass) {
        entry.configPass = pass;
        auto d = info.dwellTimeForZoneIdentifier.find(zoneID);
        entry.dwell = d != info.dwellTimeForZoneIdentifier.end() ? std::optional<float>(d->second) : std::nullopt;
        auto w = info.inZoneAfterTimeForZoneIdentifier.find(zoneID);
        entry.window = w != info.inZoneAfterTimeForZoneIdentifier.end() ? w->second : KSZoneTimeRange{};
      }

      // State 1 is in zone and 2 is exited. A new zone, or one not in state 1, is entered again
      // and its entry count goes up.
      if (isNew || zone->zoneState() != 1) {
        zone->setZoneState(1);
        zone->setEntryCount(zone->entryCount() + 1);
        if (isNew) {
          tell(&KSZoneMonitorDelegate::zoneMonitorDidEnterZone, zone);
        } else {
          zone->setReenteredZoneAt(at);
          // Dwell counts from the last entry, while the window keeps counting from the first.
          entry.lastEnteredUptime = uptime;
          tell(&KSZoneMonitorDelegate::zoneMonitorDidReEnterZone, zone);
        }
        // Entering can make a suspension due, checked again right after the event.
        if (s.suspends && shouldSuspendZoneMonitoringInSiteID(siteID)) suspendZoneMonitoringInSiteID(siteID);
      } else {
        // Dwell fires once per entry. exitZone clears dwellStatus, so with a dwell of 30 it fires
        // on the first pass more than 30 s after each entry.
        if (entry.dwellStatus == 0 && entry.dwell) {
          const float dwell = *entry.dwell;
          if (static_cast<double>(dwell) < uptime.secondsSince(entry.lastEnteredUptime)) {
            tell(&KSZoneMonitorDelegate::zoneMonitorDidDwellInZoneForTimeInterval, zone, static_cast<double>(dwell));
            entry.dwellStatus = 1;
          }
        }
        // windowStatus is reset nowhere in this file, so the window fires at most once for a zone
        // entry's life in the session.
        if (entry.windowStatus == 0) {
          const KSZoneTimeRange window = entry.window;
          if (window.length != 0) {
            const double elapsed = uptime.secondsSince(entry.enteredUptime);
            const long double from = static_cast<long double>(window.location);
            const long double to = from + static_cast<long double>(window.length);
            // Bounds are exclusive: window {10, 50} fires only while 10 < elapsed < 60. long
            // double keeps location plus length exact for large values.
            if (elapsed > from && elapsed < to) {
              tell(&KSZoneMonitorDelegate::zoneMonitorInZoneAfterTimeForRange, zone, elapsed, window);
              entry.windowStatus = 1;
            }
          }
        }
      }
      zone->setLastRangedBeaconsInZoneAt(at);
      // The exit timer measures silence from this uptime.
      entry.lastRangedUptime = uptime;
      // The first beacon of a zone in this pass claims the zone's slot in ranged.
      if (entry.rangedPass != pass) {
        entry.rangedPass = pass;
        entry.rangedSlot = ranged.size();
        ranged.push_back(Ranged{s.key, &found->first, zone, {}});
      }
      auto& inZone = ranged[entry.rangedSlot].beacons;
      const bool listed = repeats ? std::find(inZone.begin(), inZone.end(), beacon) != inZone.end()
                                  : !inZone.empty() && inZone.back() == beacon;
      if (!listed) inZone.push_back(beacon);
    }
  }
  zoneMemo_->endPass();
  // Each zone holds one slot per pass, so the (site, zone) pairs are unique and the order is fully
  // decided.
  std::sort(ranged.begin(), ranged.end(), [](const Ranged& a, const Ranged& b) {
    if (const int bySite = a.siteID->compare(*b.siteID); bySite != 0) return bySite < 0;
    return *a.zoneID < *b.zoneID;
  });
  // Beacon lists are moved into the queued calls; ranged is not read after this.
  for (auto& r : ranged) tell(&KSZoneMonitorDelegate::zoneMonitorDidRangeBeaconsInZone, std::move(r.beacons), r.zone);
}

// --- exits and the timer ---------------------------------------------------------------------

void KSZoneMonitor::exitZone(ZoneEntry& entry) {
  const auto& zone = entry.zone;
  // Only a zone in state 1 exits, so repeated exits send one event.
  if (!zone || zone->zoneState() != 1) return;
  zone->setZoneState(2);
  zone->setExitedZoneAt(now());
  entry.dwellStatus = 0;
  tell(&KSZoneMonitorDelegate::zoneMonitorDidExitZone, zone);
}

void KSZoneMonitor::checkForZoneExits() {
  // Uptime is read before locking; silence is measured against it.
  const auto at = uptimeNow();
  std::lock_guard lock(mutex_);
  for (auto& [siteID, info] : siteInfoForSiteID_) {
    for (auto& [zoneID, entry] : info.zoneInfoForZoneIdentifier) {
      if (!entry.zone || entry.zone->zoneState() != 1) continue;
      // Exited entries stay in the map, so a later sighting counts as a re-entry, not a new zone.
      if (at.secondsSince(entry.lastRangedUptime) > kExitAfterSilence) exitZone(entry);
    }
  }
}

void KSZoneMonitor::startTimer() {
  std::lock_guard lock(mutex_);
  // Cancelling first keeps at most one timer. Each check schedules the next one-shot, and the
  // chain stops when the session ends or the monitor dies.
  cancelTimer();
  if (!currentlyInSession_.load()) return;
  timer_ = KSGCDTimer::initWithDispatchQueue(ports_.scheduler->globalQueue(), KSGCDTimerDefaultLeeway,
                                             std::string("com.kestrine.zoneMonitor.exitCheck"), ports_.scheduler);
  std::weak_ptr<KSZoneMonitor> weak = weak_from_this();
  timer_->scheduleBlock(
      [weak] {
        if (auto self = weak.lock()) {
          self->checkForZoneExits();
          self->startTimer();
        }
      },
      kExitCheckInterval);
}

void KSZoneMonitor::cancelTimer() {
  std::lock_guard lock(mutex_);
  if (timer_) timer_->invalidate();
  timer_.reset();
}

// --- sessions --------------------------------------------------------------------------------

void KSZoneMonitor::sessionDidBegin() {
  std::lock_guard lock(mutex_);
  // Only the move from out of session to in session starts the timer, so a resume during a session
  // does not reschedule it.
  const bool wasInSession = currentlyInSession_.exchange(true);
  if (!wasInSession) startTimer();
}

void KSZoneMonitor::sessionDidEnd() {
  std::lock_guard lock(mutex_);
  currentlyInSession_ = false;
  cancelTimer();
  for (auto& [siteID, info] : siteInfoForSiteID_) {
    // Every zone in state 1 exits and then every zone is forgotten, so the next session's first
    // sighting is a fresh entry. Site settings and suspension records are kept.
    for (auto& [zoneID, entry] : info.zoneInfoForZoneIdentifier) exitZone(entry);
    info.zoneInfoForZoneIdentifier.clear();
  }
}

// --- the site manager ----------------------------------------------------------------------

void KSZoneMonitor::siteManagerInternalDidEnterSite(std::shared_ptr<KSSite> site) {
  std::lock_guard lock(mutex_);
  tell(&KSZoneMonitorDelegate::zoneMonitorDidEnterSite, site);
}

void KSZoneMonitor::siteManagerInternalDidExitSite(std::shared_ptr<KSSite> site) {
  std::lock_guard lock(mutex_);
  tell(&KSZoneMonitorDelegate::zoneMonitorDidExitSite, site);
}

// --- suspension ------------------------------------------------------------------------------

platform::Dict KSZoneSuspensionRecord::dictionary() const {
  platform::Dict out;
  // Resume and suspend dates appear only when set.
  out.emplace(std::string(KSSuspensionInfoSuspensionTimeKey), platform::Value(static_cast<double>(suspensionTime)));
  out.emplace(std::string(KSSuspensionInfoIsSuspendedKey), platform::Value(isSuspended));
  if (resumeAfter) out.emplace(std::string(KSSuspensionInfoResumeAfterKey), platform::Value(*resumeAfter));
  if (suspendAfter) out.emplace(std::string(KSSuspensionInfoSuspendAfterKey), platform::Value(*suspendAfter));
  return out;
}

void KSZoneMonitor::configureSuspensionTime(SiteInfo& info, float suspensionTime, platform::Date) {
  // An existing record only takes the new time; its state and dates stay as they are.
  if (info.suspensionInfo) {
    info.suspensionInfo->suspensionTime = suspensionTime;
    return;
  }
  // The site's first suspension record (KSSiteInfoSuspensionInfoKey): its time
  // (KSSuspensionInfoSuspensionTimeKey) and whether it is suspended
  // (KSSuspensionInfoIsSuspendedKey, KSSuspensionInfoResumeAfterKey).
  KSZoneSuspensionRecord record;
  record.suspensionTime = suspensionTime;
  // A global suspension younger than t goes on in a site first seen now.
  const double t = static_cast<double>(suspensionTime);
  const auto uptime = uptimeNow();
  // Example: global suspension at uptime 100, t = 300, now 250. Since 100 > -50 the site starts
  // suspended, with resume at uptime 400 and a resume date 150 s from now.
  if (suspendedZoneMonitoringUptime_ && *suspendedZoneMonitoringUptime_ > uptime.adding(-t)) {
    record.isSuspended = true;
    record.resumeAfterUptime = suspendedZoneMonitoringUptime_->adding(t);
    record.resumeAfter = now().addingTimeInterval(record.resumeAfterUptime->secondsSince(uptime));
  }
  info.suspensionInfo = record;
}

std::optional<KSZoneSuspensionRecord> KSZoneMonitor::suspensionRecordForSiteID(const std::string& siteID) const {
  std::lock_guard lock(mutex_);
  auto it = siteInfoForSiteID_.find(siteID);
  if (it == siteInfoForSiteID_.end()) return std::nullopt;
  return it->second.suspensionInfo;
}

bool KSZoneMonitor::isZoneMonitoringSuspendedInSiteID(const std::string& siteID, bool resumeIfNeeded) {
  // The site without an id is never suspended.
  if (siteID.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = siteInfoForSiteID_.find(siteID);
  if (it == siteInfoForSiteID_.end() || !it->second.suspensionInfo) return false;
  const auto& record = *it->second.suspensionInfo;
  if (record.isSuspended && resumeIfNeeded) {
    // Still before its resume uptime, the site stays suspended. Otherwise, including a suspension
    // with no resume uptime, it resumes with no next suspension scheduled.
    if (record.resumeAfterUptime && !(uptimeNow() > *record.resumeAfterUptime)) return true;
    resumeZoneMonitoringInSiteID(siteID, false);
    return false;
  }
  return record.isSuspended;
}

bool KSZoneMonitor::shouldSuspendZoneMonitoringInSiteID(const std::string& siteID) {
  std::lock_guard lock(mutex_);
  auto it = siteInfoForSiteID_.find(siteID);
  if (it == siteInfoForSiteID_.end() || !it->second.suspensionInfo) return false;
  const auto& record = *it->second.suspensionInfo;
  if (record.isSuspended) return false;  // KSSuspensionInfoIsSuspendedKey
  const auto at = uptimeNow();
  const double t = static_cast<double>(record.suspensionTime);
  // A global resume less than t seconds ago holds off suspension; resumed at uptime 1000 with t =
  // 300, nothing is suspended before 1300.
  if (resumedZoneMonitoringUptime_ && *resumedZoneMonitoringUptime_ > at.adding(-t)) return false;
  if (record.suspendAfterUptime) return at > *record.suspendAfterUptime;  // KSSuspensionInfoSuspendAfterKey
  // A record with no scheduled suspension is due at once, so a configured site is suspended on its
  // first usable pass unless a recent global resume holds it off.
  return true;
}

void KSZoneMonitor::suspendZoneMonitoringInSiteID(const std::string& siteID) {
  std::lock_guard lock(mutex_);
  auto it = siteInfoForSiteID_.find(siteID);
  if (it == siteInfoForSiteID_.end() || !it->second.suspensionInfo) return;
  auto& info = it->second;
  auto& record = *info.suspensionInfo;
  const auto resumeAt = now().addingTimeInterval(static_cast<double>(record.suspensionTime));
  const auto resumeAtUptime = uptimeNow().adding(static_cast<double>(record.suspensionTime));
  // An already suspended site only moves its resume time t seconds past now.
  if (record.isSuspended) {
    record.resumeAfter = resumeAt;
    record.resumeAfterUptime = resumeAtUptime;
    return;
  }
  auto site = cachedSite(siteID);
  const auto name = site ? site->name() : std::nullopt;
  platform::Log::info("zones", "KestrineSDK - Suspending zone montioring in site {} will resume after {}",
                      name.value_or("(null)"), mt::stringValue(resumeAt));
  tell(&KSZoneMonitorDelegate::zoneMonitorWillSuspendMonitoringInSiteUntilDate, site, resumeAt);
  record.isSuspended = true;
  record.resumeAfter = resumeAt;
  record.resumeAfterUptime = resumeAtUptime;
  record.suspendAfter.reset();
  record.suspendAfterUptime.reset();
  // Suspending exits every in-zone zone of the site.
  for (auto& [zoneID, entry] : info.zoneInfoForZoneIdentifier) exitZone(entry);
}

void KSZoneMonitor::resumeZoneMonitoringInSiteID(const std::string& siteID, bool scheduleNextSuspension) {
  std::lock_guard lock(mutex_);
  auto it = siteInfoForSiteID_.find(siteID);
  if (it == siteInfoForSiteID_.end() || !it->second.suspensionInfo || !it->second.suspensionInfo->isSuspended) return;
  auto& record = *it->second.suspensionInfo;
  tell(&KSZoneMonitorDelegate::zoneMonitorWillResumeMonitoringInSite, cachedSite(siteID));
  // Scheduled, the site suspends again t seconds from now. Unscheduled, the cleared suspend time
  // makes the next check answer yes unless a global resume is recent.
  if (scheduleNextSuspension) {
    record.suspendAfter = now().addingTimeInterval(static_cast<double>(record.suspensionTime));
    record.suspendAfterUptime = uptimeNow().adding(static_cast<double>(record.suspensionTime));
  } else {
    record.suspendAfter.reset();
    record.suspendAfterUptime.reset();
  }
  record.resumeAfter.reset();
  record.resumeAfterUptime.reset();
  record.isSuspended = false;
}

void KSZoneMonitor::suspendMonitoringZonesInAllSites() {
  std::optional<platform::Date> suspended, resumed;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    // Sites without a suspension record are left as they are by suspendZoneMonitoringInSiteID.
    for (const auto& [id, info] : siteInfoForSiteID_) ids.push_back(id);
    for (const auto& id : ids) suspendZoneMonitoringInSiteID(id);
    resumedZoneMonitoringAt_.reset();
    resumedZoneMonitoringUptime_.reset();
    suspendedZoneMonitoringAt_ = now();
    suspendedZoneMonitoringUptime_ = uptimeNow();
    suspended = suspendedZoneMonitoringAt_;
    resumed = resumedZoneMonitoringAt_;
  }
  // Dates are stored after the lock is released.
  storeDates(suspended, resumed);
}

void KSZoneMonitor::resumeMonitoringZonesInAllSites() {
  std::optional<platform::Date> suspended, resumed;
  {
    std::lock_guard lock(mutex_);
    suspendedZoneMonitoringAt_.reset();
    suspendedZoneMonitoringUptime_.reset();
    // Set before the loop, so a site resumed here also counts the fresh global resume.
    resumedZoneMonitoringAt_ = now();
    resumedZoneMonitoringUptime_ = uptimeNow();
    std::vector<std::string> ids;
    for (const auto& [id, info] : siteInfoForSiteID_) ids.push_back(id);
    for (const auto& id : ids) {
      // Each suspended site resumes and is scheduled to suspend again after its own suspension
      // time.
      if (isZoneMonitoringSuspendedInSiteID(id, false)) resumeZoneMonitoringInSiteID(id, true);
    }
    suspended = suspendedZoneMonitoringAt_;
    resumed = resumedZoneMonitoringAt_;
  }
  storeDates(suspended, resumed);
}

void KSZoneMonitor::storeDates(std::optional<platform::Date> suspended, std::optional<platform::Date> resumed) {
  // Without a defaults store the dates live only in memory and are gone on the next creation.
  if (!ports_.defaults) return;
  ports_.defaults->storeSuspendedZoneMonitoringAt(suspended);
  ports_.defaults->storeResumedZoneMonitoringAt(resumed);
}

}  // namespace velmora::kestrine
