/*
 * Defines a site record read from and written to JSON, whose fields live in a guarded field set
 * f_, read through get or snapshot and changed through update. Setting a created date marks the
 * site synced, and custom values are held both as a list and as a key-to-value map built before
 * the update. Beacons and categories come from the shared beacon hub: a fetch walks every page of
 * the site's beacon path, hands each page to the hub, stamps cachedBeaconsAt and rebuilds the
 * site's distinct categories. copy rebuilds a site from one snapshot, and site_array sorts,
 * filters and searches site lists.
 */
#include "beacons/model/KSSite.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconSyncResult.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/model/KSModelServices.h"

namespace velmora::kestrine {

using platform::Value;

const KSJSONModelClass& KSSite::jsonClass() {
  using S = KSSite;
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<S>("KSSite", [](auto& c) {
    // The JSON "id" key is read into siteID.
    c.keyMapper({{"id", "siteID"}});
    c.allOptional();
    c.whitelist({"teamID", "beaconCount", "siteAccessType", "siteID", "name", "notes", "address", "maps", "customValues"});
    c.records("customValues", &S::customValues, &S::setCustomValues);
    c.text("siteID", &S::siteID, &S::setSiteID);
    c.text("name", &S::name, &S::setName);
    c.record("siteAccessType", &S::siteAccessType, &S::setSiteAccessType);
    c.record("address", &S::address, &S::setAddress);
    c.records("maps", &S::maps, &S::setMaps);
    c.text("teamID", &S::teamID, &S::setTeamID);
    c.text("notes", &S::notes, &S::setNotes);
    c.scalar("beaconCount", &S::beaconCount, &S::setBeaconCount);
    c.date("createdAt", &S::createdAt, &S::setCreatedAt);
    c.date("modifiedAt", &S::modifiedAt, &S::setModifiedAt);
  });
  return cls;
}

std::optional<platform::Date> KSSite::createdAt() const { return f_.get(&Fields::createdAt); }

void KSSite::setCreatedAt(std::optional<platform::Date> v) {
  // The clock is read before update, so that call runs outside it.
  const platform::Date now = KSModelClock::now();
  f_.update([&](Fields& f) {
    f.createdAt = v;
    // A created date stamps syncedAt with now and sets syncStatus 2, which isSyncedOrRestored
    // accepts; clearing the date leaves both as they were.
    if (v) {
      f.syncedAt = now;
      f.syncStatus = 2;
    }
  });
}

std::optional<KSSite::CustomValues> KSSite::customValues() const { return f_.get(&Fields::customValues); }

void KSSite::setCustomValues(std::optional<CustomValues> v) {
  std::optional<CustomValueMap> map;
  // An empty list yields no map at all. Pairs without a key or value are skipped, and for a
  // repeated key the later value wins.
  if (v && !v->empty()) {
    map.emplace();
    for (const auto& pair : *v) {
      if (!pair || !pair->key() || !pair->value()) continue;
      (*map)[*pair->key()] = *pair->value();
    }
  }
  // The old list and map leave through the swap, after the lock.
  f_.update([&](Fields& f) {
    std::swap(f.customValues, v);
    std::swap(f.customValueForKey, map);
  });
}

std::optional<KSSite::CustomValueMap> KSSite::customValueForKey() const { return f_.get(&Fields::customValueForKey); }

bool KSSite::isSyncedOrRestored() const {
  const std::int64_t status = syncStatus();
  // Only statuses 2 and 3 count as synced or restored.
  return status == 2 || status == 3;
}

std::optional<platform::location::Location> KSSite::location() const {
  auto at = address();
  return at ? at->location() : std::nullopt;
}

std::string KSSite::description() const { return name().value_or(std::string()); }

// --- beacon and category caches --------------------------------------------------------------

KSSite::Beacons KSSite::cachedBeacons() const {
  auto hub = KSBeaconHubPort::shared();
  auto id = siteID();
  // A site without an id owns no beacons (rather than every beacon without a site).
  if (!hub || !id) return {};
  // The hub's cache of beacons for ranging is filtered to beacons whose siteID equals this site's.
  return hub->cachedBeaconsForRangingWithPredicate([id = *id](const KSBeacon& beacon) { return beacon.siteID() == id; });
}

bool KSSite::hasBeaconsCacheExpired() const {
  // Any cachedBeaconsAt stamp answers "not expired" outright. Without one, a missing hub or a site
  // the hub cannot refresh counts as expired; otherwise the hub decides. A missing siteID is asked
  // about as an empty string.
  if (cachedBeaconsAt()) return false;
  auto hub = KSBeaconHubPort::shared();
  if (!hub) return true;
  const std::string id = siteID().value_or(std::string());
  if (!hub->canCacheRefreshForSiteID(id)) return true;
  return hub->shouldCacheRefreshForSiteID(id);
}

void KSSite::getBeaconsWithSuccess(std::function<void(const Beacons&)> success, Failure failure, bool preferCached) {
  // self keeps the site alive until the posted or network callbacks have run.
  auto self = shared_from_this();
  if (preferCached && !hasBeaconsCacheExpired()) {
    if (success) {
      // The cached answer is posted to the main queue, so success runs after this call returns,
      // not inside it.
      model_services::postToMainQueue([self, success = std::move(success)] { success(self->cachedBeacons()); });
    }
    return;
  }
  auto client = model_services::apiClientOrFail(failure);
  // Without a client the call ends here; apiClientOrFail is the one handed failure.
  if (!client) return;
  const std::string path =
      "teams/" + teamID().value_or(std::string()) + "/sites/" + siteID().value_or(std::string()) + "/beacons";
  client->loadAllPagesForPath(
      path, Value(platform::Dict{}),
      [self, success = std::move(success)](const platform::Array& items, bool hasNextPage) {
        KSBeaconSyncResult result;
        result.beacons = model_services::importPage<KSBeacon>(items, "beacon");
        // The site's ID makes the result the site's whole list: only on the walk's last page.
        if (!hasNextPage) result.siteID = self->siteID();
        result.httpStatusCode = 200;
        if (auto hub = KSBeaconHubPort::shared()) hub->cacheBeaconsFromSyncResult(result);
        self->setCachedBeaconsAt(KSModelClock::now());
        self->cacheSiteCategoriesFromCachedBeacons();
        if (success) success(self->cachedBeacons());
      },
      std::move(failure));
}

// Categories share the beacon cache's expiry, since they are derived from the cached beacons.
bool KSSite::hasCategoriesCacheExpired() const { return hasBeaconsCacheExpired(); }

std::optional<KSSite::Categories> KSSite::cachedCategories() {
  if (hasCategoriesCacheExpired()) return std::nullopt;
  // Stored categories win; otherwise they are built from the cached beacons, stored, and read
  // back.
  if (auto stored = f_.get(&Fields::cachedCategories)) return stored;
  cacheSiteCategoriesFromCachedBeacons();
  return f_.get(&Fields::cachedCategories);
}

void KSSite::setCachedCategories(std::optional<Categories> v) { f_.set(&Fields::cachedCategories, std::move(v)); }

void KSSite::getCategoriesWithSuccess(std::function<void(const Categories&)> success, Failure failure,
                                      bool preferCached) {
  auto self = shared_from_this();
  if (preferCached && !hasCategoriesCacheExpired()) {
    if (success) {
      model_services::postToMainQueue(
          [self, success = std::move(success)] { success(self->cachedCategories().value_or(Categories{})); });
    }
    return;
  }
  std::function<void(const Beacons&)> onBeacons;
  if (success) {
    // The beacon list is ignored; categories are read after the beacon fetch has rebuilt them.
    // Without success, onBeacons stays empty.
    onBeacons = [self, success = std::move(success)](const Beacons&) {
      success(self->cachedCategories().value_or(Categories{}));
    };
  }
  getBeaconsWithSuccess(std::move(onBeacons), std::move(failure), preferCached);
}

void KSSite::cacheSiteCategoriesFromCachedBeacons() {
  Categories distinct;
  std::map<std::string, std::size_t> placeOfID;
  for (const auto& beacon : cachedBeacons()) {
    if (!beacon) continue;
    for (const auto& category : beacon->categories().value_or(std::vector<std::shared_ptr<KSCategory>>{})) {
      if (!category) continue;
      auto id = category->categoryID();
      if (!id) continue;
      // Categories are deduplicated by ID, keeping the first position and the last object: A, B,
      // then A2 with A's ID gives [A2, B]. Categories without an ID are dropped.
      auto [it, added] = placeOfID.emplace(*id, distinct.size());
      if (added) {
        distinct.push_back(category);
      } else {
        distinct[it->second] = category;
      }
    }
  }
  std::optional<Categories> fresh(std::move(distinct));
  const platform::Date now = KSModelClock::now();
  f_.update([&](Fields& f) {
    // The old list leaves through the swap and is destroyed on return, outside the update. The
    // stamp is set even when no category was found.
    std::swap(f.cachedCategories, fresh);
    f.cachedCategoriesAt = now;
  });
}

// --- copy ------------------------------------------------------------------------------------

std::shared_ptr<KSSite> KSSite::copy() const {
  // One snapshot means every copied field comes from the same state of f_.
  const Fields source = f_.snapshot();
  auto site = std::make_shared<KSSite>();
  site->setSiteID(source.siteID);
  site->setName(source.name);
  site->setNotes(source.notes);
  site->setAddress(source.address ? source.address->copy() : nullptr);
  site->setSiteAccessType(source.siteAccessType ? source.siteAccessType->copy() : nullptr);
  // Nested records are copied with their own copy(), and null entries stay null; a missing list
  // stays missing rather than becoming empty.
  if (source.customValues) {
    CustomValues values;
    values.reserve(source.customValues->size());
    for (const auto& v : *source.customValues) values.push_back(v ? v->copy() : nullptr);
    site->setCustomValues(std::move(values));
  }
  if (source.maps) {
    Maps maps;
    maps.reserve(source.maps->size());
    for (const auto& m : *source.maps) maps.push_back(m ? m->copy() : nullptr);
    site->setMaps(std::move(maps));
  }
  site->setCreatedAt(source.createdAt);
  site->setModifiedAt(source.modifiedAt);
  site->setBeaconCount(source.beaconCount);
  site->setTeamID(source.teamID);
  // cachedBeaconsAt and the cached categories are not carried over, so the copy's beacon cache
  // counts as unstamped.
  site->setCachedAt(source.cachedAt);
  // After createdAt, whose side effect would mark any dated copy synced: a copy of an
  // unauthorised or expired site must stay one.
  site->setSyncedAt(source.syncedAt);
  site->setSyncStatus(source.syncStatus);
  return site;
}

// --- site lists ------------------------------------------------------------------------------

namespace site_array {

namespace {

using OptText = std::optional<std::string>;

// Byte-wise order of optional texts, a missing one first.
int compareTexts(const OptText& a, const OptText& b) {
  // A missing text sorts before any present one; two missing texts compare equal.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  const int c = a->compare(*b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A null site, a site without an address, or a coordinate that does not convert is measured from
// latitude 0, longitude 0.
double distanceOrigin(const std::shared_ptr<KSSite>& site, const platform::location::Location& from) {
  platform::location::Location at;
  at.latitude = 0;
  at.longitude = 0;
  if (auto address = site ? site->address() : nullptr) {
    at.latitude = address->latitude().toDouble().value_or(0);
    at.longitude = address->longitude().toDouble().value_or(0);
  }
  return at.distanceFromLocation(from);
}

template <class Keep>
Sites filtered(const Sites& sites, Keep keep) {
  Sites out;
  for (const auto& site : sites) {
    if (site && keep(*site)) out.push_back(site);
  }
  return out;
}

}  // namespace

Sites sortedSiteArrayUsingLocation(const Sites& sites, const platform::location::Location& location, bool ascending) {
  std::vector<std::pair<double, std::shared_ptr<KSSite>>> keyed;
  keyed.reserve(sites.size());
  // Each distance is computed once, not on every comparison.
  for (const auto& site : sites) keyed.emplace_back(distanceOrigin(site, location), site);
  // The stable sort keeps input order among equal distances in both directions.
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : b.first < a.first;
  });
  Sites out;
  out.reserve(keyed.size());
  for (auto& [distance, site] : keyed) out.push_back(std::move(site));
  return out;
}

Sites sortedSiteArrayUsingStateAbbrevAndCityNameAndSiteNameAscending(const Sites& sites, bool ascending) {
  using Key = std::tuple<OptText, OptText, OptText>;
  std::vector<std::pair<Key, std::shared_ptr<KSSite>>> keyed;
  keyed.reserve(sites.size());
  for (const auto& site : sites) {
    auto address = site ? site->address() : nullptr;
    keyed.emplace_back(Key{address ? address->stateAbbrev() : std::nullopt, address ? address->cityName() : std::nullopt,
                           site ? site->name() : std::nullopt},
                       site);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    int c = compareTexts(std::get<0>(a.first), std::get<0>(b.first));
    if (c == 0) c = compareTexts(std::get<1>(a.first), std::get<1>(b.first));
    if (c == 0) c = compareTexts(std::get<2>(a.first), std::get<2>(b.first));
    return ascending ? c < 0 : c > 0;
  });
  Sites out;
  out.reserve(keyed.size());
  for (auto& [key, site] : keyed) out.push_back(std::move(site));
  return out;
}

Sites filteredSiteArrayUsingLocation(const Sites& sites, const platform::location::Location& location, double distance) {
  // Null sites and sites without a location are dropped; a site exactly `distance` away is kept.
  return filtered(sites, [&](const KSSite& site) {
    auto at = site.location();
    return at && at->distanceFromLocation(location) <= distance;
  });
}

Sites filteredSiteArrayUsingTeamID(const Sites& sites, std::string_view teamID) {
  // A site without a teamID never matches, since an empty optional never equals a string.
  return filtered(sites, [&](const KSSite& site) { return site.teamID() == teamID; });
}

Sites filteredSiteArrayUsingSyncedOrRestored(const Sites& sites, bool syncedOrRestored) {
  // Null sites are dropped here as in every filter.
  return filtered(sites, [&](const KSSite& site) { return site.isSyncedOrRestored() == syncedOrRestored; });
}

std::shared_ptr<KSSite> siteWithSiteID(const Sites& sites, const std::optional<std::string>& siteID) {
  // A missing siteID matches nothing, even sites that lack one; otherwise the first site in list
  // order with that ID is returned.
  if (!siteID) return nullptr;
  for (const auto& site : sites) {
    if (site && site->siteID() == siteID) return site;
  }
  return nullptr;
}

}  // namespace site_array

}  // namespace velmora::kestrine
