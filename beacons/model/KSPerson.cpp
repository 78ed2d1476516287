/*
 * Implements the signed-in person's record: the JSON mapping of the profile, a team cache keyed by
 * team id, permission tests drawn from the roles of the cached teams, and the team-invite fetch.
 * Every permission test reads allCachedTeams, so it sees only teams stored through cacheTeam or
 * cacheTeamsFromArray; with an empty cache each test answers false. The invite fetch either
 * answers from the cache or issues one GET through the registered API client, and it writes the
 * cache and its stamp only while the person is still alive.
 */
#include "beacons/model/KSPerson.h"

#include "beacons/model/KSApiClientPort.h"
#include "beacons/model/KSApp.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/model/KSModelServices.h"
#include "beacons/model/KSTeam.h"
#include "beacons/model/KSTeamInvite.h"
#include "beacons/model/KSTeamRole.h"
#include "platform/core/Log.h"

namespace velmora::kestrine {

const KSJSONModelClass& KSPerson::jsonClass() {
  using P = KSPerson;
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<P>("KSPerson", [](auto& c) {
    // JSON "id" fills personID; allOptional lets a dictionary that lacks any of these keys still
    // import.
    c.keyMapper({{"id", "personID"}});
    c.allOptional();
    c.text("personID", &P::personID, &P::setPersonID);
    c.text("userName", &P::userName, &P::setUserName);
    c.text("email", &P::email, &P::setEmail);
    c.text("firstName", &P::firstName, &P::setFirstName);
    c.text("lastName", &P::lastName, &P::setLastName);
    c.date("createdAt", &P::createdAt, &P::setCreatedAt);
    c.scalar("teamCount", &P::teamCount, &P::setTeamCount);
  });
  return cls;
}

std::string KSPerson::name() const {
  std::string out;
  // For example, "Ada" with no last name gives "Ada"; an empty first name with "Lee" gives "Lee";
  // "Ada" and "Lee" give "Ada Lee".
  for (const auto& part : {firstName(), lastName()}) {
    if (!part || part->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *part;
  }
  return out;
}

bool KSPerson::hasTeamsCacheExpired() const { return model_services::hasCacheExpired(cachedTeamsAtStamp()); }
bool KSPerson::hasTeamInvitesCacheExpired() const { return model_services::hasCacheExpired(cachedTeamInvitesAtStamp()); }

void KSPerson::cacheTeam(const std::shared_ptr<KSTeam>& team) {
  if (!team) return;
  auto id = team->teamID();
  // The id is the dictionary key, so a team whose id is absent or empty is not cached.
  if (!id || id->empty()) return;
  teamForKey_.setObject(team, *id);
}

void KSPerson::cacheTeamsFromArray(const std::optional<Teams>& teams) {
  if (!teams) return;
  for (const auto& team : *teams) cacheTeam(team);
}

void KSPerson::removeCachedTeam(const std::shared_ptr<KSTeam>& team) {
  if (!team) return;
  // A team with no id is ignored, and removal is by id, so any cached team with that id goes, even
  // a different object.
  if (auto id = team->teamID()) teamForKey_.removeObjectForKey(*id);
}

KSPerson::Teams KSPerson::allCachedTeams() const {
  return team_array::sortedTeamArrayUsingNameAscending(teamForKey_.allValues(), true);
}

std::shared_ptr<KSTeam> KSPerson::cachedTeamWithTeamID(const std::optional<std::string>& teamID) const {
  if (!teamID || teamID->empty()) return nullptr;
  // A missing entry becomes nullptr.
  return teamForKey_.objectForKey(*teamID).value_or(nullptr);
}

std::optional<KSPerson::Teams> KSPerson::cachedTeamsWithOwner(const std::shared_ptr<KSPerson>& owner) const {
  if (!owner) return std::nullopt;
  auto userName = owner->userName();
  // An owner without a user name gives an empty list, not nullopt, so nullopt means only that no
  // owner was given.
  if (!userName) return Teams{};
  return team_array::sortedTeamArrayUsingNameAscending(
      team_array::filteredTeamArrayUsingOwnerUsername(teamForKey_.allValues(), *userName), true);
}

namespace {

// Whether a cached team of that id has a role passing the test.
template <class F>
bool anyTeamRole(const KSPerson::Teams& teams, std::string_view teamID, F test) {
  for (const auto& team : teams) {
    auto id = team->teamID();
    if (!id || *id != teamID) continue;
    // A matching team with no role does not count.
    if (auto role = team->teamRole(); role && test(role->teamRoleID())) return true;
  }
  return false;
}

}  // namespace

bool KSPerson::isOwnerOfTeamWithTeamID(std::string_view teamID) const {
  // Only the owner role passes.
  return anyTeamRole(allCachedTeams(), teamID, [](std::int64_t id) { return id == KSTeamRole::kOwner; });
}

bool KSPerson::isContributorToTeamWithTeamID(std::string_view teamID) const {
  // Any role id other than kConsumer passes.
  return anyTeamRole(allCachedTeams(), teamID, [](std::int64_t id) { return id != KSTeamRole::kConsumer; });
}

bool KSPerson::isInTeamWithTeamID(std::string_view teamID) const {
  // Membership is only presence in the cache, whatever the role.
  return cachedTeamWithTeamID(std::string(teamID)) != nullptr;
}

bool KSPerson::canEditTeamWithTeamID(const std::optional<std::string>& teamID) const {
  if (!teamID || teamID->empty()) return false;
  // Each test rebuilds the sorted cache, so this may sort it twice.
  return isContributorToTeamWithTeamID(*teamID) || isOwnerOfTeamWithTeamID(*teamID);
}

bool KSPerson::canEditTeam(const std::shared_ptr<KSTeam>& team) const {
  return team && canEditTeamWithTeamID(team->teamID());
}

bool KSPerson::canDeleteTeam(const std::shared_ptr<KSTeam>& team) const {
  if (!team) return false;
  auto id = team->teamID();
  return id && isOwnerOfTeamWithTeamID(*id);
}

bool KSPerson::canDeleteApp(const std::shared_ptr<KSApp>& app) const {
  if (!app) return false;
  auto id = app->teamID();
  // The app's team id decides, and an empty id is refused before the owner test.
  return id && !id->empty() && isOwnerOfTeamWithTeamID(*id);
}

void KSPerson::getTeamInvitesWithSuccess(std::function<void(const TeamInvites&)> success,
                                         std::function<void(const platform::Error&)> failure, bool preferCached) {
  // Even a fresh cache is answered asynchronously on the main queue; if the person is gone by
  // then, success gets an empty list.
  if (preferCached && !hasTeamInvitesCacheExpired()) {
    if (success) {
      model_services::postToMainQueue([self = weak_from_this(), success = std::move(success)] {
        auto person = self.lock();
        success(person ? person->cachedTeamInvites() : TeamInvites{});
      });
    }
    return;
  }
  auto client = model_services::apiClientOrFail(failure);
  // The failure has already been scheduled by apiClientOrFail.
  if (!client) return;
  client->GET(
      "teaminvites", platform::Value(),
      [self = weak_from_this(), success = std::move(success)](const platform::Value& reply) {
        // A reply without a "teamInvites" array counts as an empty page, so the cache becomes
        // empty and is stamped fresh.
        const platform::Array* items = reply["teamInvites"].array();
        auto invites = model_services::importPage<KSTeamInvite>(items ? *items : platform::Array{}, "team invite");
        // If the person is gone, success still gets the invites, but nothing is cached.
        if (auto person = self.lock()) {
          person->setCachedTeamInvites(invites);
          person->setCachedTeamInvitesAt(KSModelClock::now());
        }
        if (success) success(invites);
      },
      std::move(failure));
}

}  // namespace velmora::kestrine
