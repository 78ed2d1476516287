/*
 * Implements the team record: its JSON mapping, its cache-expiry checks, reads of its cached sites
 * and beacons from the shared ports, paged and single loads, and create, delete and invite calls.
 * Each load first tries the cache: with preferCached and a fresh stamp it answers on the main
 * queue. Otherwise it asks the API client, stores the results and a new stamp on the team, then
 * calls success. A successful create, delete or invite clears the stamp of the list it changed, so
 * the next preferCached call reloads. Reply handlers hold the team weakly, except the beacon load,
 * which keeps it alive until the load ends. The team_array helpers sort teams by name and filter
 * them by owner user name.
 */
#include "beacons/model/KSTeam.h"

#include <algorithm>

#include "beacons/model/KSAlert.h"
#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSApp.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconSyncResult.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/model/KSModelServices.h"
#include "beacons/model/KSPerson.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSSiteCachePort.h"
#include "beacons/model/KSTeamInvite.h"
#include "beacons/model/KSTeamRole.h"
#include "platform/core/Log.h"

namespace velmora::kestrine {

using platform::Value;

// Built on the first call and held in a function-local static, which C++ initializes once even
// when the first calls race.
const KSJSONModelClass& KSTeam::jsonClass() {
  using T = KSTeam;
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<T>("KSTeam", [](auto& c) {
    // The server's "id" key fills teamID.
    c.keyMapper({{"id", "teamID"}});
    c.allOptional();
    c.whitelist({"name", "teamID"});
    c.text("teamID", &T::teamID, &T::setTeamID);
    c.text("name", &T::name, &T::setName);
    c.record("owner", &T::owner, &T::setOwner);
    c.record("teamRole", &T::teamRole, &T::setTeamRole);
    c.scalar("siteCount", &T::siteCount, &T::setSiteCount);
    c.scalar("appCount", &T::appCount, &T::setAppCount);
    c.scalar("teammateCount", &T::teammateCount, &T::setTeammateCount);
    c.scalar("beaconCount", &T::beaconCount, &T::setBeaconCount);
    c.scalar("categoryCount", &T::categoryCount, &T::setCategoryCount);
    c.date("createdAt", &T::createdAt, &T::setCreatedAt);
    c.records("recentAlerts", &T::recentAlerts, &T::setRecentAlerts);
    c.records("beaconRegions", &T::beaconRegions, &T::setBeaconRegions);
  });
  return cls;
}

// Each check hands its stamp to the one shared expiry rule in model_services.
bool KSTeam::hasAppsCacheExpired() const { return model_services::hasCacheExpired(cachedAppsAtStamp()); }
bool KSTeam::hasTeammatesCacheExpired() const { return model_services::hasCacheExpired(cachedTeammatesAtStamp()); }
bool KSTeam::hasCategoriesCacheExpired() const { return model_services::hasCacheExpired(cachedCategoriesAtStamp()); }
bool KSTeam::hasBeaconsCacheExpired() const { return model_services::hasCacheExpired(cachedBeaconsAtStamp()); }
bool KSTeam::hasTeamInvitesCacheExpired() const { return model_services::hasCacheExpired(cachedTeamInvitesAtStamp()); }

// Beyond the stamp, the cache counts as expired when the recorded site count differs from what the
// shared site cache holds for this team, for example 3 recorded but only 2 found.
bool KSTeam::hasSitesCacheExpired() const {
  if (model_services::hasCacheExpired(cachedSitesAtStamp())) return true;
  return numberOfSitesCached() != cachedSites().size();
}

// Without a site cache port the list is empty. An absent teamID is matched as the empty string.
KSTeam::Sites KSTeam::cachedSites() const {
  auto sites = KSSiteCachePort::shared();
  if (!sites) return {};
  return site_array::filteredSiteArrayUsingTeamID(sites->allCachedSites(), teamID().value_or(std::string()));
}

// An empty id returns null without a scan; otherwise the first site with that id is returned.
std::shared_ptr<KSSite> KSTeam::cachedSiteWithSiteID(const std::string& siteID) const {
  if (siteID.empty()) return nullptr;
  for (const auto& site : cachedSites()) {
    if (site && site->siteID() == siteID) return site;
  }
  return nullptr;
}

// The team id is captured once, and beacons are kept when their teamID equals it. Two absent ids
// compare equal, so a team without an id matches beacons without one.
KSTeam::Beacons KSTeam::cachedBeacons() const {
  auto hub = KSBeaconHubPort::shared();
  if (!hub) return {};
  return hub->cachedBeaconsForRangingWithPredicate(
      [teamID = teamID()](const KSBeacon& beacon) { return beacon.teamID() == teamID; });
}

namespace {


// The reply's object under the key, imported as a record of class T.
template <class T>
std::shared_ptr<T> importReply(const Value& reply, std::string_view key, platform::Error& error) {
  // Reads the object under the key and imports it; on failure the error is written into the given
  // error.
  return T::initWithDictionary(reply[key], &error);
}

}  // namespace

// The cached path holds the team weakly, and a team released before the post runs answers an empty
// list. The load path appends each page to one shared collection. After every page it replaces the
// team's cache with the whole collection, restamps it, and calls success with the growing list:
// pages of 2 and 3 give calls with 2, then 5.
void KSTeam::getCategoriesWithSuccess(std::function<void(const Categories&)> success, Failure failure,
                                      bool preferCached) {
  if (preferCached && !hasCategoriesCacheExpired()) {
    if (success) {
      model_services::postToMainQueue([self = weak_from_this(), success = std::move(success)] {
        auto team = self.lock();
        success(team ? team->cachedCategories() : Categories{});
      });
    }
    return;
  }
  // Without an API client no request is made and the method returns here.
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  auto collected = std::make_shared<Categories>();
  client->loadAllPagesForPath(
      "categories", Value::makeDict({{"teamID", Value(teamID().value_or(std::string()))}}),
      [self = weak_from_this(), collected, success = std::move(success)](const platform::Array& items, bool) {
        auto page = model_services::importPage<KSCategory>(items, "category");
        collected->insert(collected->end(), page.begin(), page.end());
        if (auto team = self.lock()) {
          team->setCachedCategories(*collected);
          team->setCachedCategoriesAt(KSModelClock::now());
        }
        if (success) success(*collected);
      },
      std::move(failure));
}

// One GET of the team's invites. A reply that is not an array is treated as an empty list, which
// still replaces the cache and restamps it.
void KSTeam::getTeamInvitesWithSuccess(std::function<void(const TeamInvites&)> success, Failure failure,
                                       bool preferCached) {
  if (preferCached && !hasTeamInvitesCacheExpired()) {
    if (success) {
      model_services::postToMainQueue([self = weak_from_this(), success = std::move(success)] {
        auto team = self.lock();
        success(team ? team->cachedTeamInvites() : TeamInvites{});
      });
    }
    return;
  }
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  client->GET(
      "teams/" + teamID().value_or(std::string()) + "/teaminvites", Value(),
      [self = weak_from_this(), success = std::move(success)](const Value& reply) {
        const platform::Array* items = reply.array();
        auto invites = model_services::importPage<KSTeamInvite>(items ? *items : platform::Array{}, "team invite");
        if (auto team = self.lock()) {
          team->setCachedTeamInvites(invites);
          team->setCachedTeamInvitesAt(KSModelClock::now());
        }
        if (success) success(invites);
      },
      std::move(failure));
}

// Each page goes to the hub as a sync result with status 200 and no site id. Success then gets the
// hub's full list for this team, not only the new page.
void KSTeam::getBeaconsWithSuccess(std::function<void(const Beacons&)> success, Failure failure, bool preferCached) {
  if (preferCached && !hasBeaconsCacheExpired()) {
    if (success) {
      model_services::postToMainQueue([self = weak_from_this(), success = std::move(success)] {
        auto team = self.lock();
        success(team ? team->cachedBeacons() : Beacons{});
      });
    }
    return;
  }
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  // The load holds the team until it ends (its last page or its failure).
  client->loadAllPagesForPath(
      "teams/" + teamID().value_or(std::string()) + "/beacons", platform::Value(platform::Dict{}),
      [self = weak_from_this().lock(), success = std::move(success)](const platform::Array& items, bool) {
        KSBeaconSyncResult result;
        result.beacons = model_services::importPage<KSBeacon>(items, "beacon");
        result.httpStatusCode = 200;
        if (auto hub = KSBeaconHubPort::shared()) hub->cacheBeaconsFromSyncResult(result);
        if (self) {
          self->setNumberOfBeaconsCached(result.beacons.size());
          self->setCachedBeaconsAt(KSModelClock::now());
        }
        if (success) success(self ? self->cachedBeacons() : Beacons{});
      },
      std::move(failure));
}

// A null app returns with neither handler called. The caller's app is given this team's id before
// the post, so the caller sees that change.
void KSTeam::createApp(const std::shared_ptr<KSApp>& app, std::function<void(std::shared_ptr<KSApp>)> success,
                       Failure failure) {
  if (!app) return;
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  app->setTeamID(teamID());
  client->POST(
      "apps", Value(app->toDictionary()),
      [self = weak_from_this(), success = std::move(success), failure](const Value& reply) {
        platform::Error error;
        auto created = importReply<KSApp>(reply, "app", error);
        if (!created) {
          if (failure) failure(error);
          return;
        }
        // Clearing the apps stamp makes the next preferCached app load go to the server.
        if (auto team = self.lock()) team->setCachedAppsAt(std::nullopt);
        if (success) success(created);
      },
      failure);
}

// An app without an id is deleted at the bare "apps/" path. On success the apps stamp is cleared.
void KSTeam::deleteApp(const std::shared_ptr<KSApp>& app, std::function<void()> success, Failure failure) {
  if (!app) return;
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  client->DELETE(
      "apps/" + app->appID().value_or(std::string()), Value(),
      [self = weak_from_this(), success = std::move(success)](const Value&) {
        if (auto team = self.lock()) team->setCachedAppsAt(std::nullopt);
        if (success) success();
      },
      std::move(failure));
}

// Unlike apps, the category is posted wrapped under a "category" key.
void KSTeam::createCategory(const std::shared_ptr<KSCategory>& category,
                            std::function<void(std::shared_ptr<KSCategory>)> success, Failure failure) {
  if (!category) return;
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  category->setTeamID(teamID());
  client->POST(
      "categories", Value::makeDict({{"category", Value(category->toDictionary())}}),
      [self = weak_from_this(), success = std::move(success), failure](const Value& reply) {
        platform::Error error;
        auto created = importReply<KSCategory>(reply, "category", error);
        if (!created) {
          if (failure) failure(error);
          return;
        }
        if (auto team = self.lock()) team->setCachedCategoriesAt(std::nullopt);
        if (success) success(created);
      },
      failure);
}

// Same flow as deleteApp, clearing the category stamp.
void KSTeam::deleteCategory(const std::shared_ptr<KSCategory>& category, std::function<void()> success,
                            Failure failure) {
  if (!category) return;
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  client->DELETE(
      "categories/" + category->categoryID().value_or(std::string()), Value(),
      [self = weak_from_this(), success = std::move(success)](const Value&) {
        if (auto team = self.lock()) team->setCachedCategoriesAt(std::nullopt);
        if (success) success();
      },
      std::move(failure));
}

void KSTeam::sendTeamInvite(const std::shared_ptr<KSTeamInvite>& invite,
                            std::function<void(std::shared_ptr<KSTeamInvite>)> success, Failure failure) {
  if (!invite) return;
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  // The invite names this team (the caller's invite keeps it, as any nested record); the
  // call itself holds the team only weakly, so a team released before the reply is neither
  // kept alive by it nor touched.
  invite->setTeam(weak_from_this().lock());
  client->POST(
      "teaminvites", Value(invite->toDictionary()),
      [self = weak_from_this(), success = std::move(success), failure](const Value& reply) {
        platform::Error error;
        auto sent = importReply<KSTeamInvite>(reply, "teamInvite", error);
        if (!sent) {
          if (failure) failure(error);
          return;
        }
        // An accepted invite changes both the invite list and the teammate list, so both stamps
        // are cleared.
        if (auto team = self.lock()) {
          team->setCachedTeamInvitesAt(std::nullopt);
          team->setCachedTeammatesAt(std::nullopt);
        }
        if (success) success(sent);
      },
      failure);
}

namespace team_array {

// Takes the list by value and moves each pointer into a key pair, so each name is read once. Null
// teams get an absent key and sort first ascending, last descending. For example "b", none, "a"
// sorts to none, "a", "b", and teams with equal names keep their input order.
std::vector<std::shared_ptr<KSTeam>> sortedTeamArrayUsingNameAscending(std::vector<std::shared_ptr<KSTeam>> teams,
                                                                       bool ascending) {
  std::vector<std::pair<std::optional<std::string>, std::shared_ptr<KSTeam>>> keyed;
  keyed.reserve(teams.size());
  for (auto& team : teams) keyed.emplace_back(team ? team->name() : std::nullopt, std::move(team));
  // std::optional orders absent before any text, and texts by their bytes.
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : b.first < a.first;
  });
  std::vector<std::shared_ptr<KSTeam>> out;
  out.reserve(keyed.size());
  for (auto& [name, team] : keyed) out.push_back(std::move(team));
  return out;
}

// Null teams and teams whose owner or owner user name is absent are skipped; the name must match
// byte for byte.
std::vector<std::shared_ptr<KSTeam>> filteredTeamArrayUsingOwnerUsername(const std::vector<std::shared_ptr<KSTeam>>& teams,
                                                                         std::string_view userName) {
  std::vector<std::shared_ptr<KSTeam>> out;
  for (const auto& team : teams) {
    if (!team) continue;
    auto owner = team->owner();
    if (!owner) continue;
    auto name = owner->userName();
    if (name && *name == userName) out.push_back(team);
  }
  return out;
}

}  // namespace team_array

}  // namespace velmora::kestrine
