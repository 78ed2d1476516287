/*
 * Gives the app record its JSON mapping, its server SDK options as a key-to-value map, the
 * verification age check, and a copy of server fields from another app. Beacon and site lists are
 * not stored here. Queries read the ranging hub or the site manager through their shared ports.
 * Loads walk every page of the API list, hand each page to that cache, and answer from the cache
 * after the last page. A missing port reads as an empty list, no date, and an expired cache.
 */
#include "beacons/model/KSApp.h"

#include "beacons/model/KSAppSdkOption.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconHubPort.h"
#include "beacons/model/KSBeaconSyncResult.h"
#include "beacons/model/KSModelClock.h"
#include "beacons/model/KSModelServices.h"
#include "beacons/model/KSPlatformType.h"
#include "beacons/model/KSSite.h"
#include "beacons/model/KSSiteCachePort.h"

namespace velmora::kestrine {

const KSJSONModelClass& KSApp::jsonClass() {
  using A = KSApp;
  // Built once and kept for the process. The JSON key "id" maps onto appID, and any property may
  // be missing.
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<A>("KSApp", [](auto& c) {
    c.keyMapper({{"id", "appID"}});
    c.allOptional();
    c.text("appID", &A::appID, &A::setAppID);
    c.text("teamID", &A::teamID, &A::setTeamID);
    c.text("name", &A::name, &A::setName);
    c.text("iTunesURL", &A::iTunesURL, &A::setITunesURL);
    c.text("packageName", &A::packageName, &A::setPackageName);
    c.record("platformType", &A::platformType, &A::setPlatformType);
    c.text("appIconURL", &A::appIconURL, &A::setAppIconURL);
    c.text("verificationCode", &A::verificationCode, &A::setVerificationCode);
    c.date("verifiedAt", &A::verifiedAt, &A::setVerifiedAt);
    c.records("appSdkOptions", &A::appSdkOptions, &A::setAppSdkOptions);
  });
  return cls;
}

std::map<std::string, std::string> KSApp::remoteOptions() const {
  std::map<std::string, std::string> out;
  const auto options = appSdkOptions();
  if (!options) return out;
  for (const auto& option : *options) {
    // Null options and options without a key or value are skipped. With duplicate keys the later
    // option wins: [a=1, a=2] gives a=2.
    if (!option || !option->optionKey() || !option->optionValue()) continue;
    out[*option->optionKey()] = *option->optionValue();
  }
  return out;
}

void KSApp::setVerifiedAt(std::optional<platform::Date> v) {
  f_.update([&](Fields& f) {
    f.verifiedAt = v;
    // A date set from outside has no uptime, so its age is measured on the wall clock.
    f.verifiedUptime.reset();
  });
}

void KSApp::markVerified(platform::Date at, platform::Uptime atUptime) {
  f_.update([&](Fields& f) {
    f.verifiedAt = at;
    f.verifiedUptime = atUptime;
  });
}

bool KSApp::wasVerifiedWithinTimeInterval(double seconds) const {
  // A single snapshot, so the date and uptime come from the same moment.
  const Fields f = f_.snapshot();
  if (!f.verifiedAt) return false;
  const auto clock = KSModelClock::clock();
  // Example: verified at uptime 100 s, now 130 s, so elapsed is 30. An interval of 60 passes; one
  // of 30 fails, because the comparison is strict.
  const double elapsed = f.verifiedUptime ? clock->uptimeNow().secondsSince(*f.verifiedUptime)
                                          : clock->now().timeIntervalSince(*f.verifiedAt);
  // A negative elapsed time fails any interval. This happens when the wall clock stepped back past
  // verifiedAt.
  return elapsed >= 0 && seconds > elapsed;
}

void KSApp::copyApiPropertiesFromApp(const KSApp& other) {
  // Copying from itself returns at once.
  if (&other == this) return;
  setAppID(other.appID());
  setName(other.name());
  setTeamID(other.teamID());
  setITunesURL(other.iTunesURL());
  setPackageName(other.packageName());
  setPlatformType(other.platformType());
  setAppIconURL(other.appIconURL());
  setVerificationCode(other.verificationCode());
  {
    // Date and uptime are copied together in one update. Going through setVerifiedAt would drop
    // the other app's uptime.
    const Fields theirs = other.f_.snapshot();
    f_.update([&](Fields& f) {
      f.verifiedAt = theirs.verifiedAt;
      f.verifiedUptime = theirs.verifiedUptime;
    });
  }
  setAppSdkOptions(other.appSdkOptions());
}

// --- the app's beacons -----------------------------------------------------------------------

namespace {
// The app's lists as the hub and the site manager hold them at the moment of the call.
KSApp::Beacons appBeacons() {
  auto hub = KSBeaconHubPort::shared();
  // The empty predicate selects every beacon the hub caches for ranging.
  return hub ? hub->cachedBeaconsForRangingWithPredicate({}) : KSApp::Beacons{};
}
KSApp::Sites appSites() {
  auto sites = KSSiteCachePort::shared();
  return sites ? site_array::filteredSiteArrayUsingSyncedOrRestored(sites->allCachedSites(), true) : KSApp::Sites{};
}
}  // namespace

std::optional<platform::Date> KSApp::cachedBeaconsAt() const {
  auto hub = KSBeaconHubPort::shared();
  return hub ? hub->lastCacheRefreshForApp() : std::nullopt;
}

KSApp::Beacons KSApp::cachedBeacons() const { return appBeacons(); }

bool KSApp::hasBeaconsCacheExpired() const {
  auto hub = KSBeaconHubPort::shared();
  return hub ? hub->shouldCacheFullSyncForApp() : true;
}

void KSApp::getBeaconsWithSuccess(std::function<void(const Beacons&)> success, Failure failure, bool preferCached) {
  // With preferCached and a fresh cache, nothing is requested. Success is posted to the main queue
  // rather than called inline.
  if (preferCached && !hasBeaconsCacheExpired()) {
    // The list is read when the answer runs, as the cache then stands.
    if (success) model_services::postToMainQueue([success = std::move(success)] { success(appBeacons()); });
    return;
  }
  // A null client ends the call here; failure was handed to apiClientOrFail.
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  // The app keeps nothing of the load: its blocks need no reference to the record.
  client->loadAllPagesForPath(
      "beacons", platform::Value(platform::Dict{}),
      [success = std::move(success)](const platform::Array& items, bool hasNextPage) {
        // Each page is imported and cached as it arrives, so the hub fills in while later pages
        // load.
        KSBeaconSyncResult result;
        result.beacons = model_services::importPage<KSBeacon>(items, "beacon");
        // Only the walk's last page closes the app's full sync: an earlier page would revoke
        // the beacons of the pages still to come.
        result.includeLatestForApp = !hasNextPage;
        // Pages reach this callback only when their request succeeded, so the result is marked
        // 200.
        result.httpStatusCode = 200;
        // Without a hub the page is dropped, and the final success then receives an empty list.
        if (auto hub = KSBeaconHubPort::shared()) hub->cacheBeaconsFromSyncResult(result);
        // Success runs once, on the page that has no next page. A walk that stops early ends in
        // failure instead.
        if (!hasNextPage && success) success(appBeacons());
      },
      std::move(failure));
}

// --- the app's sites --------------------------------------------------------------------------

std::optional<platform::Date> KSApp::cachedSitesAt() const {
  auto sites = KSSiteCachePort::shared();
  return sites ? sites->lastCacheRefreshForAllSitesForApp() : std::nullopt;
}

KSApp::Sites KSApp::cachedSites() const { return appSites(); }

bool KSApp::hasSitesCacheExpired() const {
  auto sites = KSSiteCachePort::shared();
  return sites ? sites->hasCacheExpiredForSitesForApp() : true;
}

void KSApp::getSitesWithSuccess(std::function<void(const Sites&)> success, Failure failure, bool preferCached) {
  if (preferCached && !hasSitesCacheExpired()) {
    if (success) model_services::postToMainQueue([success = std::move(success)] { success(appSites()); });
    return;
  }
  auto client = model_services::apiClientOrFail(failure);
  if (!client) return;
  // Starts as an empty dictionary, so a first load with nothing cached asks for every site.
  platform::Value parameters = platform::Dict{};
  if (auto sites = KSSiteCachePort::shared()) {
    // With a latest modification date cached, only sites changed after it are requested; without
    // one, the whole list is.
    if (auto modifiedAfter = sites->latestCachedSiteModifiedAtForApp()) parameters.set("modifiedAfter", *modifiedAfter);
  }
  client->loadAllPagesForPath(
      "sites", std::move(parameters),
      [success = std::move(success)](const platform::Array& items, bool hasNextPage) {
        KSSiteSyncResult result;
        result.httpStatusCode = 200;
        result.sites = model_services::importPage<KSSite>(items, "site");
        // As with beacons: each page is cached on arrival, and success comes after the last page
        // with the filtered cached sites.
        if (auto sites = KSSiteCachePort::shared()) sites->cacheSitesFromSyncResult(result);
        if (!hasNextPage && success) success(appSites());
      },
      std::move(failure));
}

}  // namespace velmora::kestrine
