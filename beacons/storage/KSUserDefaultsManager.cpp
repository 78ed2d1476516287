/*
 * Keeps the SDK's small persistent values in a platform user-defaults store and writes the file at
 * every store. Plain strings and dates go through four private helpers; each checks for a null
 * `defaults_`, and each store writes an empty Value when given nothing. Sessions and beacon
 * regions are stored as arrays of dictionaries, and a load decodes each array as a whole. A region
 * store reuses the dictionary it exported earlier for each unchanged region, under `exportMutex_`.
 * The retry-after date and its length are cached under `retryMutex_` and then served from memory.
 */
#include "beacons/storage/KSUserDefaultsManager.h"

#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSApp.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSSession.h"
#include "platform/core/Log.h"
#include "platform/defaults/UserDefaults.h"

namespace velmora::kestrine {
namespace {

// Tag passed to every warning logged here.
constexpr std::string_view kLog = "user-defaults";

// Whether two regions hold the same values in every field their exported form carries.
bool sameFields(const KSBeaconRegion& a, const KSBeaconRegion& b) {
  // The region store re-exports a region only when this comparison finds a difference, so a field
  // that `toDictionary` writes but this check leaves out would keep an in-place change of it from
  // reaching the file; major and minor are parenthesized so a function-like macro of that name is
  // not expanded.
  return a.beaconRegionID() == b.beaconRegionID() && a.name() == b.name() && a.identifier() == b.identifier() &&
         a.proximityUUIDString() == b.proximityUUIDString() && (a.major)() == (b.major)() &&
         (a.minor)() == (b.minor)() && a.teamID() == b.teamID() && a.cachedAt() == b.cachedAt() &&
         a.isAppManaged() == b.isAppManaged() && a.keepAliveProximityUUIDString() == b.keepAliveProximityUUIDString() &&
         a.keepAliveMajor() == b.keepAliveMajor() && a.keepAliveMinor() == b.keepAliveMinor() &&
         a.namespaceID() == b.namespaceID();
}

// Maker handed to the registry; the manager runs on the provider's platform defaults, which may be
// null.
std::shared_ptr<KSUserDefaultsManager> make(KSInstanceProvider& provider) {
  return std::make_shared<KSUserDefaultsManager>(provider.platform().defaults);
}

}  // namespace

std::shared_ptr<KSUserDefaultsManager> KSUserDefaultsManager::sharedManager() {
  // Dereferences the shared provider, so one must be set before this is called.
  return sharedManager(*KSInstanceProvider::sharedProvider());
}

std::shared_ptr<KSUserDefaultsManager> KSUserDefaultsManager::sharedManager(KSInstanceProvider& provider) {
  // The test shows that repeated calls return one and the same instance, made with `make` on first
  // request.
  return provider.singleton<KSUserDefaultsManager>(kSingletonName, make);
}

void KSUserDefaultsManager::installMaker(KSInstanceProvider& provider) {
  provider.installMaker<KSUserDefaultsManager>(std::string(kSingletonName), make);
}

KSUserDefaultsManager::KSUserDefaultsManager(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<std::string> KSUserDefaultsManager::loadString(std::string_view key) const {
  // A value of another kind under the key comes back as nullopt, as does a manager without
  // defaults.
  return defaults_ ? defaults_->stringForKey(key) : std::nullopt;
}

std::optional<platform::Date> KSUserDefaultsManager::loadDate(std::string_view key) const {
  return defaults_ ? defaults_->dateForKey(key) : std::nullopt;
}

void KSUserDefaultsManager::storeString(std::string_view key, const std::optional<std::string>& value) {
  if (!defaults_) {
    platform::Log::warning(kLog, "no user defaults; \"{}\" is not stored", key);
    return;
  }
  // nullopt writes an empty Value, which the restart test shows removes the key from the file.
  defaults_->setObject(key, value ? platform::Value(*value) : platform::Value());
  // Flushing here is what lets a manager reopened on the same file see the value with no separate
  // flush call.
  defaults_->synchronize();
}

void KSUserDefaultsManager::storeDate(std::string_view key, std::optional<platform::Date> value) {
  if (!defaults_) {
    platform::Log::warning(kLog, "no user defaults; \"{}\" is not stored", key);
    return;
  }
  defaults_->setObject(key, value ? platform::Value(*value) : platform::Value());
  defaults_->synchronize();
}

std::optional<std::string> KSUserDefaultsManager::loadKestrineIdentifier() const {
  auto id = loadString(KSUserDefaultsKestrineIdentifierKey);
  // An empty stored string is reported as no identifier rather than returned.
  if (id && id->empty()) return std::nullopt;
  return id;
}

void KSUserDefaultsManager::storeKestrineIdentifier(const std::optional<std::string>& identifier) {
  storeString(KSUserDefaultsKestrineIdentifierKey, identifier);
}

std::vector<std::shared_ptr<KSSession>> KSUserDefaultsManager::loadSessions() const {
  if (!defaults_) return {};
  auto stored = defaults_->arrayForKey(KSUserDefaultsSessionsKey);
  // A missing or empty list returns early, without decoding and without a warning.
  if (!stored || stored->empty()) return {};
  platform::Error error;
  // Decoding is all or nothing: one element that does not decode fails the list, and no session is
  // returned.
  auto sessions = KSSession::arrayOfModelsFromDictionaries(platform::Value(*stored), &error);
  if (!sessions) {
    platform::Log::warning(kLog, "stored sessions do not decode ({}); starting with none", error.localizedDescription);
    return {};
  }
  return *sessions;
}

std::shared_ptr<KSApp> KSUserDefaultsManager::loadCachedApp() const {
  if (!defaults_) return nullptr;
  platform::Value stored = defaults_->objectForKey(KSUserDefaultsSDKRemoteConfigurationsKey);
  // Anything other than a dictionary under the key loads as null and is not logged.
  if (!stored.dict()) return nullptr;
  platform::Error error;
  auto app = KSApp::initWithDictionary(stored, &error);
  // Import failure still returns the null result, after the warning.
  if (!app) platform::Log::warning(kLog, "stored app does not import ({})", error.localizedDescription);
  return app;
}

void KSUserDefaultsManager::storeApp(const std::shared_ptr<KSApp>& app) {
  if (!defaults_) {
    platform::Log::warning(kLog, "no user defaults; \"{}\" is not stored", KSUserDefaultsSDKRemoteConfigurationsKey);
    return;
  }
  if (!app) {
    // A null app clears the key; the result of this write is not checked.
    defaults_->setObject(KSUserDefaultsSDKRemoteConfigurationsKey, platform::Value());
  } else if (!defaults_->setObject(KSUserDefaultsSDKRemoteConfigurationsKey, app->toDictionary())) {
    platform::Log::warning(kLog, "the app record cannot be stored");
  }
  defaults_->synchronize();
}

void KSUserDefaultsManager::storeSessions(const std::vector<std::shared_ptr<KSSession>>& sessions) {
  if (!defaults_) {
    platform::Log::warning(kLog, "no user defaults; \"{}\" is not stored", KSUserDefaultsSessionsKey);
    return;
  }
  platform::Array array;
  array.reserve(sessions.size());
  for (const auto& session : sessions) {
    // Null entries are skipped, so the stored list can be shorter than the input.
    if (session) array.push_back(session->toDictionary());
  }
  defaults_->setObject(KSUserDefaultsSessionsKey, platform::Value(std::move(array)));
  defaults_->synchronize();
}

std::map<std::string, std::shared_ptr<KSBeaconRegion>> KSUserDefaultsManager::loadBeaconRegionForRegionIdentifier()
    const {
  std::map<std::string, std::shared_ptr<KSBeaconRegion>> out;
  if (!defaults_) return out;
  auto stored = defaults_->arrayForKey(KSUserDefaultsBeaconRegionsKey);
  if (!stored || stored->empty()) return out;
  platform::Error error;
  auto regions = KSBeaconRegion::arrayOfModelsFromDictionaries(platform::Value(*stored), &error);
  if (!regions) {
    platform::Log::warning(kLog, "stored beacon regions do not decode ({}); starting with none",
                           error.localizedDescription);
    return out;
  }
  for (auto& region : *regions) {
    // Records without an identifier are dropped; `insert_or_assign` lets a later record replace an
    // earlier one with the same identifier.
    if (region && region->identifier()) out.insert_or_assign(*region->identifier(), std::move(region));
  }
  return out;
}

void KSUserDefaultsManager::storeBeaconRegionForRegionIdentifier(
    const std::map<std::string, std::shared_ptr<KSBeaconRegion>>& regions) {
  if (!defaults_) {
    platform::Log::warning(kLog, "no user defaults; \"{}\" is not stored", KSUserDefaultsBeaconRegionsKey);
    return;
  }
  platform::Array array;
  array.reserve(regions.size());
  {
    // The lock covers only the export cache and its zone; the defaults write after the block runs
    // unlocked.
    std::lock_guard lock(exportMutex_);
    auto zone = platform::text::TimeZone::current();
    // The first store, or a change of the current zone, empties the cache, so every region is
    // exported again with its dates in the new zone.
    if (!exportZone_ || !(*exportZone_ == zone)) {
      exportedRegions_.clear();
      exportZone_ = std::move(zone);
    }
    // Both maps in identifier order: one walk keeps, replaces, adds and drops entries.
    auto it = exportedRegions_.begin();
    // Example: cache holds a, r, z and the input holds a, z. At a the entry is kept; at z the loop
    // erases r first, then reuses z.
    for (const auto& [identifier, region] : regions) {
      // A null region is skipped without advancing `it`, so its old entry is erased by the next
      // identifier's walk or by the final erase.
      if (!region) continue;
      while (it != exportedRegions_.end() && it->first < identifier) it = exportedRegions_.erase(it);
      if (it == exportedRegions_.end() || it->first != identifier) {
        // The hint is the first entry not less than the identifier, which keeps the map in order
        // and leaves `it` on the new entry.
        it = exportedRegions_.emplace_hint(it, identifier, ExportedRegion{});
      }
      ExportedRegion& entry = it->second;
      if (!entry.fields || !sameFields(*entry.fields, *region)) {
        // The copy is detached from the caller's region, so a later in-place edit of that region
        // shows up as a difference in `sameFields`; the team ID is then set on the copy
        // explicitly.
        entry.fields = region->copy();
        entry.fields->setTeamID(region->teamID());
        entry.exported = platform::Value(region->toDictionary());
      }
      // The cached Value is pushed, so an unchanged region's exported form is the one from the
      // earlier store, and the list follows identifier order.
      array.push_back(entry.exported);
      ++it;
    }
    // Entries whose identifiers sort after the last input region are no longer present and are
    // dropped.
    exportedRegions_.erase(it, exportedRegions_.end());
  }
  defaults_->setObject(KSUserDefaultsBeaconRegionsKey, platform::Value(std::move(array)));
  defaults_->synchronize();
}

std::optional<std::string> KSUserDefaultsManager::loadDeviceIdentifier() const {
  return loadString(KSUserDefaultsDeviceIdentifierKey);
}

void KSUserDefaultsManager::storeDeviceIdentifier(const std::optional<std::string>& identifier) {
  storeString(KSUserDefaultsDeviceIdentifierKey, identifier);
}

std::optional<platform::Date> KSUserDefaultsManager::loadResumedZoneMonitoringAt() const {
  return loadDate(KSUserDefaultsResumedZoneMonitoringAtKey);
}

void KSUserDefaultsManager::storeResumedZoneMonitoringAt(std::optional<platform::Date> date) {
  storeDate(KSUserDefaultsResumedZoneMonitoringAtKey, date);
}

std::optional<platform::Date> KSUserDefaultsManager::loadSuspendedZoneMonitoringAt() const {
  return loadDate(KSUserDefaultsSuspendedZoneMonitoringAtKey);
}

void KSUserDefaultsManager::storeSuspendedZoneMonitoringAt(std::optional<platform::Date> date) {
  storeDate(KSUserDefaultsSuspendedZoneMonitoringAtKey, date);
}

std::optional<platform::Date> KSUserDefaultsManager::apiRetryAfter() {
  std::lock_guard lock(retryMutex_);
  // Only a found date sticks: while the key is absent or holds another kind, every call reads the
  // defaults again.
  if (!apiRetryAfter_) apiRetryAfter_ = loadDate(KSUserDefaultsAPIRetryAfterKey);
  return apiRetryAfter_;
}

std::optional<double> KSUserDefaultsManager::apiRetryAfterLength() {
  std::lock_guard lock(retryMutex_);
  // The outer optional records that the key was read, and the inner one holds the value, so an
  // absent length is also cached. A negative or non-numeric length loads as none.
  if (!apiRetryAfterLength_) {
    std::optional<double> length;
    if (defaults_) {
      const auto value = defaults_->objectForKey(KSUserDefaultsAPIRetryAfterLengthKey);
      if (auto number = value.toDouble(); number && *number >= 0) length = number;
    }
    apiRetryAfterLength_ = length;
  }
  return *apiRetryAfterLength_;
}

void KSUserDefaultsManager::setApiRetryAfter(std::optional<platform::Date> date, std::optional<double> length) {
  std::lock_guard lock(retryMutex_);
  apiRetryAfter_ = date;
  // A length is kept only together with a date; clearing the date clears the length.
  apiRetryAfterLength_ = date ? length : std::nullopt;
  if (defaults_) {
    // Both go to the file in the one write of storeDate.
    defaults_->setObject(KSUserDefaultsAPIRetryAfterLengthKey,
                         date && length ? platform::Value(*length) : platform::Value());
  }
  // `storeDate` runs while `retryMutex_` is still held, so the cache and the file change in one
  // step. `storeDate` never takes `retryMutex_` itself.
  storeDate(KSUserDefaultsAPIRetryAfterKey, date);
}

}  // namespace velmora::kestrine
