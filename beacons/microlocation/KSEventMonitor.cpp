/*
 * Evaluates one trigger against each ranging pass and records when it fires. A pass first checks
 * the trigger's repeat count, expiry and start date. It then keeps the filter context while the
 * previous evaluation stayed quiet, or builds a fresh one, and lets every filter narrow the beacon
 * list in turn. A non-empty result fires. Firing advances the shared summary and the uptime of the
 * last firing, then returns a copy of the context's event completed from the first remaining
 * beacon, plus a snapshot whose per-beacon reads are cached in placed_ between firings.
 */
#include "beacons/microlocation/KSEventMonitor.h"

#include <unordered_set>

#include "beacons/foundation/KSDefinitionsInternal.h"
#include "beacons/microlocation/KSMicroLocation.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSMapPoint.h"
#include "beacons/model/KSPoint.h"
#include "platform/core/Clock.h"
#include "platform/core/Uuid.h"

namespace velmora::kestrine {

// A null summary becomes an empty one, so summary_ is never null for the other methods.
KSEventMonitor::KSEventMonitor(std::shared_ptr<KSTrigger> trigger, Handler handler,
                               std::shared_ptr<KSEventSummary> summary, std::shared_ptr<const platform::Clock> clock,
                               std::shared_ptr<platform::app::Application> app)
    : trigger_(std::move(trigger)),
      handler_(std::move(handler)),
      summary_(summary ? std::move(summary) : std::make_shared<KSEventSummary>()),
      clock_(std::move(clock)),
      app_(std::move(app)) {
  if (!clock_) clock_ = std::make_shared<platform::SystemClock>();
  // This must run after clock_ has been defaulted, because uptimeOfSummary dereferences it. A
  // restored summary with a lastTriggeredAt starts the monitor with that firing's uptime rather
  // than none.
  lastTriggeredUptime_ = uptimeOfSummary();
}

void KSEventMonitor::setEventSummary(std::shared_ptr<KSEventSummary> v) {
  // The uptime is recomputed because lastTriggeredUptime_ must describe the summary now held, not
  // the one it replaced.
  summary_ = v ? std::move(v) : std::make_shared<KSEventSummary>();
  lastTriggeredUptime_ = uptimeOfSummary();
}

std::optional<platform::Uptime> KSEventMonitor::uptimeOfSummary() const {
  const auto last = summary_->lastTriggeredAt();
  if (!last) return std::nullopt;
  return clock_->uptimeOfStoredDate(*last);
}

// Null sites and sites without an id are left out. When two sites share an id, the later one in
// the list replaces the earlier, since assignment through operator[] overwrites.
KSEventFilterContext::SiteMap KSEventMonitor::siteMapOf(const Sites& sites) {
  KSEventFilterContext::SiteMap map;
  for (const auto& site : sites) {
    if (!site) continue;
    if (auto id = site->siteID()) map[*id] = site;
  }
  return map;
}

std::shared_ptr<KSEventFilterContext> KSEventMonitor::createEventContextWithRangedBeacons(const Beacons& beacons,
                                                                                         const Sites& sites) const {
  return createEventContextWithRangedBeacons(beacons,
                                             std::make_shared<const KSEventFilterContext::SiteMap>(siteMapOf(sites)));
}

// Each context gets a new random event id and the summary's totals as they stand when the context
// is made.
std::shared_ptr<KSEventFilterContext> KSEventMonitor::createEventContextWithRangedBeacons(
    const Beacons& beacons, const std::shared_ptr<const KSEventFilterContext::SiteMap>& siteMap) const {
  auto context = std::make_shared<KSEventFilterContext>();
  auto event = std::make_shared<KSEvent>();
  event->setEventID(platform::Uuid::random().string());
  event->setEventIdentifier(trigger_->eventIdentifier());
  event->setEventName(trigger_->eventName());
  context->setEvent(event);
  context->setFirstTriggeredAt(summary_->firstTriggeredAt());
  context->setLastTriggeredAt(summary_->lastTriggeredAt());
  context->setLastTriggeredUptime(lastTriggeredUptime_);
  context->setTriggeredCount(summary_->triggeredCount());
  context->setBeaconsToFilter(beacons);
  context->setSharedSiteForSiteID(siteMap);
  return context;
}

std::shared_ptr<KSTriggeredEvent> KSEventMonitor::triggerEventWithRangedBeacons(const Beacons& beacons,
                                                                               const Sites& sites) {
  return triggerEventWithRangedBeaconsInSiteMap(beacons,
                                                std::make_shared<const KSEventFilterContext::SiteMap>(siteMapOf(sites)));
}

std::shared_ptr<KSTriggeredEvent> KSEventMonitor::triggerEventWithRangedBeaconsInSiteMap(
    const Beacons& beacons, const std::shared_ptr<const KSEventFilterContext::SiteMap>& siteMap) {
  auto result = std::make_shared<KSTriggeredEvent>();
  const platform::Date now = clock_->now();
  const platform::Uptime uptime = clock_->uptimeNow();

  // This check comes first, so a used-up trigger runs no filters. With repeatCount 2 the count is
  // 0, 1 and 2 on three firing passes; the fourth sees 3 > 2 and returns state 2.
  if (summary_->triggeredCount() > trigger_->repeatCount()) {
    result->triggerState = 2;
    return result;
  }
  if (auto expires = trigger_->expiresAt(); expires && *expires < now) {
    result->triggerState = 2;
    return result;
  }
  // Before validFrom the result is returned untouched and no context is built, so
  // currentFilterContext stays null until the trigger is live.
  if (auto from = trigger_->validFrom(); from && *from > now) return result;

  // A context left at state 0 is kept with its event and event id, so a firing several quiet
  // passes later carries the id made right after the previous firing. Any other state starts a
  // fresh context.
  if (context_ && context_->triggerState() == 0) {
    context_->setBeaconsToFilter(beacons);
    context_->setSharedSiteForSiteID(siteMap);
  } else {
    context_ = createEventContextWithRangedBeacons(beacons, siteMap);
  }
  context_->setNow(now);
  context_->setUptime(uptime);

  // Filters run in the trigger's order, each replacing the list with its output. Once the list is
  // empty, only filters that ask to run on no beacons are called, and they get an explicitly empty
  // list; an exit filter can then return a beacon that has just gone.
  for (const auto& filter : trigger_->allFilters()) {
    if (!filter) continue;
    if (!context_->hasBeaconsRemaining()) {
      if (!filter->shouldApplyFilterWhenNoBeaconsRemaining()) continue;
      context_->setBeaconsToFilter(Beacons{});
    }
    context_->setBeaconsToFilter(filter->filterBeaconsForEvent(*context_));
  }

  // Filters may set the state themselves. Only a context they left at 0 is promoted to firing, and
  // only when some beacon survived.
  if (context_->triggerState() == 0 && context_->hasBeaconsRemaining()) context_->setTriggerState(1);
  if (context_->triggerState() != 1) return result;

  // The pass fired. The last date and the count advance, the first date is set only once, and
  // lastTriggeredUptime_ takes this pass's uptime so the next pass measures from it.
  summary_->setLastTriggeredAt(now);
  lastTriggeredUptime_ = uptime;
  if (!summary_->firstTriggeredAt()) summary_->setFirstTriggeredAt(now);
  summary_->setTriggeredCount(summary_->triggeredCount() + 1);

  result->triggerState = 1;
  result->firstTriggeredAt = summary_->firstTriggeredAt();
  result->lastTriggeredAt = summary_->lastTriggeredAt();
  result->triggeredCount = summary_->triggeredCount();
  result->filteredMicroLocation = microLocationOfContext();
  // Completing the copy leaves the context's own event with only what filters wrote.
  result->event = context_->event() ? context_->event()->copy() : nullptr;
  populateEmptyPropertiesForEvent(result->event, context_);
  return result;
}

namespace {

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }
bool isEmpty(const platform::Value& value) { return value.isAbsent() || value.isNull(); }

}  // namespace

void KSEventMonitor::populateEmptyPropertiesForEvent(const std::shared_ptr<KSEvent>& event,
                                                     const std::shared_ptr<KSEventFilterContext>& context) const {
  if (!event || !context || !context->hasBeaconsRemaining()) return;
  const auto& b = context->beaconsToFilter()->front();
  if (!b) return;
  // A field is filled only when absent, null or an empty string, so a value a filter set, such as
  // a host's own site id, wins over the beacon's.
  if (isEmpty(event->siteID())) event->setSiteID(b->siteID());
  if (isEmpty(event->siteName())) event->setSiteName(b->siteName());
  if (isEmpty(event->beaconID())) event->setBeaconID(b->beaconID());
  if (isEmpty(event->beaconName())) event->setBeaconName(b->name());
  // The category id and name come from the beacon's first category. The name is filled only
  // together with the id, so an event that already has a category id keeps its name as it is.
  if (isEmpty(event->categoryID())) {
    auto categories = b->categories();
    if (categories && !categories->empty() && categories->front()) {
      const auto& category = categories->front();
      event->setCategoryID(category->categoryID());
      if (isEmpty(event->categoryName())) event->setCategoryName(category->name());
    }
  }
  if (isEmpty(event->rssi())) event->setRssi(b->rssi());
  if (isEmpty(event->accuracy())) event->setAccuracy(platform::Value(b->accuracy()));
  if (!event->beganAt()) event->setBeganAt(clock_->now());
  if (!event->endedAt()) event->setEndedAt(event->beganAt());
  if (auto mapPoint = b->mapPoint()) {
    if (isEmpty(event->mapID())) event->setMapID(mapPoint->mapID());
    if (auto point = mapPoint->point()) {
      if (isEmpty(event->mapX())) event->setMapX(platform::Value(static_cast<float>(point->x())));
      if (isEmpty(event->mapY())) event->setMapY(platform::Value(static_cast<float>(point->y())));
    }
  }
  const bool background = KSDefinitionsInternal::isAppInBackground(app_.get());
  if (!event->beganInBackground()) event->setBeganInBackground(background);
  if (!event->endedInBackground()) event->setEndedInBackground(background);
}

std::shared_ptr<KSMicroLocation> KSEventMonitor::microLocationFromEventFilterContext(
    const KSEventFilterContext& context) {
  // A heap list that is never freed stands in when the context has no beacon list, so the
  // reference stays valid even during static destruction.
  static const Beacons& none = *new Beacons();
  const Beacons& beacons = context.beaconsToFilter() ? *context.beaconsToFilter() : none;
  const auto& siteMap = context.siteForSiteID();
  Sites sites;
  // Each entry of the map is taken once; once all are, the other beacons add no site.
  std::unordered_set<const KSEventFilterContext::SiteMap::value_type*> taken;
  // Sites come out in the order of their beacons. With beacon site ids s1, s2, s1 and a map
  // holding s1 and s2, the result is s1 then s2, and the loop stops at the second beacon.
  if (!siteMap.empty()) {
    for (const auto& beacon : beacons) {
      if (!beacon) continue;
      auto id = beacon->siteID();
      if (!id) continue;
      auto it = siteMap.find(*id);
      if (it == siteMap.end()) continue;
      if (!taken.insert(&*it).second) continue;
      sites.push_back(it->second);
      if (sites.size() == siteMap.size()) break;
    }
  }
  return KSMicroLocation::initWithSites(sites, beacons);
}

std::shared_ptr<KSMicroLocation> KSEventMonitor::microLocationOfContext() {
  static const Beacons& none = *new Beacons();
  const Beacons& beacons = context_->beaconsToFilter() ? *context_->beaconsToFilter() : none;
  const auto& siteMap = context_->siteForSiteID();
  // placed_ only grows and is sized before the loop. groupKeys and looked hold string_views into
  // its strings, which a resize inside the loop would invalidate.
  if (placed_.size() < beacons.size()) placed_.resize(beacons.size());
  std::vector<std::string_view> groupKeys(beacons.size());
  Sites sites;
  // Each site id is looked up once: the map's entries are taken in the order their ids first
  // come. Once all are, the other beacons add no site.
  std::unordered_set<std::string_view> looked;
  bool allTaken = siteMap.empty();
  for (std::size_t i = 0; i < beacons.size(); ++i) {
    const auto& beacon = beacons[i];
    if (!beacon) continue;
    PlacedBeacon& placed = placed_[i];
    // The stamp is read first: a write after it only makes the next pass read again.
    const auto stamp = beacon->changeStamp();
    if (placed.stamp != stamp) {
      placed.stamp = stamp;
      placed.hasSite = beacon->site() != nullptr;
      placed.siteID = beacon->siteID();
      if (!placed.hasSite) placed.groupKey.clear();
    }
    if (placed.hasSite) {
      // As the snapshot groups them: by the id of the beacon's site record.
      std::optional<std::string> key;
      if (auto site = beacon->site()) key = site->siteID();
      placed.groupKey = key.value_or(std::string());
    }
    groupKeys[i] = placed.groupKey;
    // A null beacon keeps an empty group key. A site id already looked up, or missing from the
    // map, adds nothing, and allTaken ends the lookups once every map entry is in sites.
    if (allTaken || !placed.siteID || !looked.insert(*placed.siteID).second) continue;
    auto it = siteMap.find(*placed.siteID);
    if (it == siteMap.end()) continue;
    sites.push_back(it->second);
    allTaken = sites.size() == siteMap.size();
  }
  return std::make_shared<KSMicroLocation>(sites, beacons, groupKeys);
}

// The result keeps its default state and an event carrying only the trigger's identifier.
std::shared_ptr<KSTriggeredEvent> KSEventMonitor::createDefaultTriggeredEvent() const {
  auto result = std::make_shared<KSTriggeredEvent>();
  result->event = std::make_shared<KSEvent>();
  result->event->setEventIdentifier(trigger_->eventIdentifier());
  return result;
}

}  // namespace velmora::kestrine
