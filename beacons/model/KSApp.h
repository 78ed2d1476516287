#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "beacons/foundation/KSJSONRecord.h"
#include "beacons/model/KSGuardedFields.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/Uptime.h"

namespace velmora::kestrine {

class KSAppSdkOption;
class KSBeacon;
class KSPlatformType;
class KSSite;

// A registered application: its token authenticates the SDK against the cloud API, and it
// carries the server-side SDK options the SDK applies at start. Fields sit behind the
// record's lock.
class KSApp : public KSJSONRecord<KSApp> {
 public:
  using Options = std::vector<std::shared_ptr<KSAppSdkOption>>;

  static const KSJSONModelClass& jsonClass();

#define KS_APP_FIELD(Type, name, Setter)                      \
  Type name() const { return f_.get(&Fields::name); }         \
  void Setter(Type v) { f_.set(&Fields::name, std::move(v)); }
  KS_APP_FIELD(std::optional<std::string>, appID, setAppID)
  KS_APP_FIELD(std::optional<std::string>, teamID, setTeamID)
  KS_APP_FIELD(std::optional<std::string>, name, setName)
  KS_APP_FIELD(std::optional<std::string>, iTunesURL, setITunesURL)
  KS_APP_FIELD(std::optional<std::string>, packageName, setPackageName)
  KS_APP_FIELD(std::shared_ptr<KSPlatformType>, platformType, setPlatformType)
  KS_APP_FIELD(std::optional<std::string>, appIconURL, setAppIconURL)
  // Compared with a digest of the app token to restore a verified app without network.
  KS_APP_FIELD(std::optional<std::string>, verificationCode, setVerificationCode)
  // When the token was last verified, as stored and shown. Setting it (from a stored or
  // received record) leaves its age to the date alone; markVerified() also keeps the uptime.
  std::optional<platform::Date> verifiedAt() const { return f_.get(&Fields::verifiedAt); }
  void setVerifiedAt(std::optional<platform::Date> v);
  // Absent (not exported) until the server sends a list.
  KS_APP_FIELD(std::optional<Options>, appSdkOptions, setAppSdkOptions)
#undef KS_APP_FIELD

  // Each option's key to its value, in list order, a later key replacing an earlier one;
  // options without key or value are skipped.
  std::map<std::string, std::string> remoteOptions() const;
  // Records a verification done now: its date, and its uptime to measure its age on.
  void markVerified(platform::Date at, platform::Uptime atUptime);
  // False without verifiedAt; else whether the interval is strictly longer than the time
  // elapsed since the verification: on uptime when this process made it (a step of the
  // wall clock changes nothing), else by the date, where a verifiedAt in the future (the
  // wall clock went back since) counts as not verified within any interval.
  bool wasVerifiedWithinTimeInterval(double seconds) const;
  // Takes the other app's server fields (everything above).
  void copyApiPropertiesFromApp(const KSApp& other);

  using Beacons = std::vector<std::shared_ptr<KSBeacon>>;
  using Sites = std::vector<std::shared_ptr<KSSite>>;
  using Failure = std::function<void(const platform::Error&)>;

  // --- the app's beacons: the record keeps no list of its own, it answers from the ranging
  // hub's cache. Without a hub: no date, no beacons, expired.
  // The hub's last refresh of the app's beacons.
  std::optional<platform::Date> cachedBeaconsAt() const;
  // The hub's cached beacons for ranging, all of them.
  Beacons cachedBeacons() const;
  // Whether the hub holds a full sync of the app's beacons due.
  bool hasBeaconsCacheExpired() const;
  // With preferCached and a cache not expired, success gets cachedBeacons later on the main
  // queue, and nothing is asked. Otherwise every page of "beacons" is loaded and handed to
  // the hub's cache as it comes; after the last page success gets cachedBeacons, once. A
  // failed page goes to failure unchanged and ends the load.
  void getBeaconsWithSuccess(std::function<void(const Beacons&)> success, Failure failure, bool preferCached);

  // --- the app's sites, from the site manager's cache the same way. Without a site manager:
  // no date, no sites, expired.
  // The site manager's last refresh of all the app's sites.
  std::optional<platform::Date> cachedSitesAt() const;
  // The site manager's cached sites that are synced or restored.
  Sites cachedSites() const;
  bool hasSitesCacheExpired() const;
  // As getBeaconsWithSuccess, over "sites": the load asks only for what changed after the
  // latest modification date the site manager holds ("modifiedAfter"), when it holds one;
  // each page goes to the site manager's cache, and after the last one success gets
  // cachedSites, once.
  void getSitesWithSuccess(std::function<void(const Sites&)> success, Failure failure, bool preferCached);

 private:
  struct Fields {
    std::optional<std::string> appID, teamID, name, iTunesURL, packageName;
    std::shared_ptr<KSPlatformType> platformType;
    std::optional<std::string> appIconURL, verificationCode;
    std::optional<platform::Date> verifiedAt;
    std::optional<platform::Uptime> verifiedUptime;  // only for a verification made in this process
    std::optional<Options> appSdkOptions;
  };
  KSGuardedFields<Fields> f_;
};

}  // namespace velmora::kestrine
