#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "beacons/model/KSSiteSyncResult.h"
#include "platform/core/Date.h"

namespace velmora::kestrine {

class KSSite;

// What the records ask of the site manager: its cache of sites and the app-wide dates of
// its site syncs. The site manager implements it and registers itself with
// setSharedUnowned when its registry makes it.
class KSSiteCachePort {
 public:
  using Sites = std::vector<std::shared_ptr<KSSite>>;

  virtual ~KSSiteCachePort() = default;

  virtual Sites allCachedSites() const = 0;
  // When the app's sites were last all refreshed; none before the first full refresh.
  virtual std::optional<platform::Date> lastCacheRefreshForAllSitesForApp() const = 0;
  // The latest modification date among the app's cached sites, for a sync of what changed.
  virtual std::optional<platform::Date> latestCachedSiteModifiedAtForApp() const = 0;
  virtual bool hasCacheExpiredForSitesForApp() = 0;
  // Merges one page of a site sync into the cache under the manager's own rules.
  virtual void cacheSitesFromSyncResult(const KSSiteSyncResult& result) = 0;

  static void setShared(std::shared_ptr<KSSiteCachePort> sites);
  // Registers one that its maker's registry owns: the port does not keep it alive, so it
  // goes (and shared() answers nullptr) once the host lets go of that registry.
  static void setSharedUnowned(std::weak_ptr<KSSiteCachePort> sites);
  static std::shared_ptr<KSSiteCachePort> shared();
};

}  // namespace velmora::kestrine
