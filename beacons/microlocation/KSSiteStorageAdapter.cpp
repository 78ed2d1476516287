/*
 * Implements the site and visit store ports by forwarding each call to a storage manager obtained
 * from a getter that runs on every call. When the getter yields no manager, writes do nothing,
 * lookups return null and fetches hand their handler an empty result. The visit fetches build
 * predicates over beganAt, endedAt, lastRangedAt and lastPostedAt. The whole-list fetches share
 * fetchVisits, which turns stored records into visits. The paged fetch reads raw rows and binds
 * each visit to its row through the main context.
 */
#include "beacons/microlocation/KSSiteStorageAdapter.h"

#include <utility>

#include "beacons/model/KSBeaconRegionVisit.h"
#include "beacons/model/KSBeaconVisit.h"
#include "beacons/model/KSSite.h"
#include "beacons/storage/KSLocalStorageManager.h"
#include "beacons/storage/KSManagedObject.h"
#include "platform/store/ObjectStore.h"

namespace velmora::kestrine {

using platform::Value;
using platform::store::Predicate;
using platform::store::SortDescriptor;

// The getter runs anew on every operation, so it may return null at first and a manager later
// without the adapter being rebuilt.
KSSiteStorageAdapter::KSSiteStorageAdapter(StorageGetter storage) : storage_(std::move(storage)) {}

// Wraps a fixed manager in a getter that always returns it; a null manager here makes every call a
// no-op for the adapter's whole life.
KSSiteStorageAdapter::KSSiteStorageAdapter(std::shared_ptr<KSLocalStorageManager> storage)
    : storage_([storage = std::move(storage)] { return storage; }) {}

void KSSiteStorageAdapter::storeSite(const std::shared_ptr<KSSite>& site) {
  if (auto s = storage_()) s->storeSite(site);
}

// Returns null both when no manager exists and when the manager finds no site.
std::shared_ptr<KSSite> KSSiteStorageAdapter::fetchSiteForSiteID(const std::string& siteID) {
  auto s = storage_();
  return s ? s->fetchSiteForSiteID(siteID) : nullptr;
}

std::shared_ptr<KSBeaconVisit> KSSiteStorageAdapter::managedBeaconVisitForSerialNumber(const std::string& serialNumber) {
  auto s = storage_();
  return s ? s->managedBeaconVisitForSerialNumber(serialNumber) : nullptr;
}

std::shared_ptr<KSBeaconRegionVisit> KSSiteStorageAdapter::managedBeaconRegionVisitForIdentifier(
    const std::string& identifier) {
  auto s = storage_();
  return s ? s->managedBeaconRegionVisitForIdentifier(identifier) : nullptr;
}

// The date and limit are passed on unchanged; with no manager nothing is deleted.
void KSSiteStorageAdapter::deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(platform::Date date,
                                                                                      std::int64_t limit) {
  if (auto s = storage_()) s->deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(date, limit);
}

void KSSiteStorageAdapter::deleteManagedBeaconRegionVisitsFromObjectGraphThatBeganBeforeDate(platform::Date date,
                                                                                            std::int64_t limit) {
  if (auto s = storage_()) s->deleteManagedBeaconRegionVisitsFromObjectGraphThatBeganBeforeDate(date, limit);
}

// Matches visits still open (endedAt null) or ended ones ranged after the date, sorted on
// lastRangedAt. With rangedAfter = 100, an open visit, or an ended one last ranged at 150, is
// returned; an ended one last ranged at 90 is not.
void KSSiteStorageAdapter::fetchUnEndedAndResumableBeaconVisits(platform::Date rangedAfter, VisitsHandler handler) {
  const Predicate open = Predicate::eq("endedAt", Value());
  const Predicate resumable = Predicate::gt("lastRangedAt", Value(rangedAfter)) && Predicate::ne("endedAt", Value());
  fetchVisits(open || resumable, {{"lastRangedAt", true}}, std::move(handler));
}

namespace {

// A visit qualifies if it ended, began after the date and was never posted, or if it ended after
// its last post whatever its start. With endedAt 500 and lastPostedAt 400 it is returned; with
// endedAt 400 and lastPostedAt 500 it is not.
Predicate unPostedVisits(platform::Date begunAfter) {
  const Predicate neverPosted = Predicate::gt("beganAt", Value(begunAfter)) && Predicate::ne("endedAt", Value()) &&
                                Predicate::eq("lastPostedAt", Value());
  // A row never posted has no lastPostedAt, and the comparison leaves it out here.
  const Predicate endedSincePost = Predicate::compareKeyPaths("endedAt", Predicate::Op::Greater, "lastPostedAt");
  return neverPosted || endedSincePost;
}

}  // namespace

// No sort descriptors, so the order is whatever the store returns.
void KSSiteStorageAdapter::fetchUnPostedBeaconVisits(platform::Date begunAfter, VisitsHandler handler) {
  fetchVisits(unPostedVisits(begunAfter), {}, std::move(handler));
}

// Pages by primary key: rows come after the key `after`, at most `limit` of them.
void KSSiteStorageAdapter::fetchUnPostedBeaconVisitsPage(platform::Date begunAfter, std::int64_t after,
                                                         std::size_t limit, std::function<void(VisitsPage)> handler) {
  auto s = storage_();
  // Without a main context there is nothing to bind visits to, so the handler gets an empty page.
  auto store = s ? s->mainContext() : nullptr;
  if (!store) {
    if (handler) handler({});
    return;
  }
  // One query reads the page's rows with their values; each visit is bound to its row.
  s->fetchRowPageForEntitiesNamed(
      std::string(KSBeaconVisitEntityName), unPostedVisits(begunAfter), after, static_cast<std::int64_t>(limit),
      [after, limit, handler, weakStore = std::weak_ptr<platform::store::ObjectStore>(store)](
          std::vector<platform::store::Row> rows) {
        // If the context went away before the rows arrived, the page still carries next and full
        // but no visits.
        auto store = weakStore.lock();
        VisitsPage page;
        // An empty page keeps the caller's key. For example, with after = 0 and limit = 50, fifty
        // rows ending at pk 61 give next = 61 and full = true, while twelve rows give full =
        // false.
        page.next = rows.empty() ? after : rows.back().id.pk;
        page.full = rows.size() >= limit;
        if (store) {
          page.visits.reserve(rows.size());
          for (const auto& row : rows) {
            page.visits.push_back(KSBeaconVisit::initWithStoredValues(KSManagedObject::make(store, row.id), row.values));
          }
        }
        if (handler) handler(std::move(page));
      },
      [handler](platform::Error) {
        // A failed fetch hands over nothing.
        if (handler) handler({});
      });
}

void KSSiteStorageAdapter::fetchVisits(const Predicate& predicate, std::vector<SortDescriptor> sort,
                                       VisitsHandler handler) {
  auto s = storage_();
  if (!s) {
    if (handler) handler({});
    return;
  }
  // A failed fetch hands over nothing: the reload and the post have nothing to do then.
  s->fetchRecordsForEntitiesNamed(
      std::string(KSBeaconVisitEntityName), predicate, sort,
      [handler](KSLocalStoragePort::Rows rows) {
        Visits visits;
        visits.reserve(rows.size());
        for (const auto& row : rows) {
          // Null records are skipped, and records that do not convert to a visit are dropped, so
          // the list can be shorter than the rows.
          if (!row) continue;
          if (auto visit = row->toBeaconVisit()) visits.push_back(std::move(visit));
        }
        if (handler) handler(std::move(visits));
      },
      nullptr);
}

// With no manager nothing is saved.
void KSSiteStorageAdapter::saveContext() {
  if (auto s = storage_()) s->saveContext();
}

}  // namespace velmora::kestrine
