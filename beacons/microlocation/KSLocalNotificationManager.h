#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "beacons/microlocation/KSLocalNotification.h"
#include "beacons/ranging/KSSiteManagerInternalDelegate.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/notify/NotificationCenter.h"

namespace velmora::platform::app {
class Application;
}

namespace velmora::kestrine {

class KSBeacon;
class KSInstanceProvider;
class KSSite;
class KSSiteManagerInternal;

inline constexpr std::string_view KSLocalNotificationManagerDidChangeLocalNotifications =
    "KSLocalNotificationManagerDidChangeLocalNotifications";
inline constexpr std::string_view KSLocalNotificationManagerDidPresentLocalNotification =
    "KSLocalNotificationManagerDidPresentLocalNotification";
inline constexpr std::string_view KSLocalNotificationManagerLocalNotificationItem =
    "KSLocalNotificationManagerLocalNotificationItem";

// Keeps the host's scheduled local notifications and presents, on each ranging pass of a
// site, the first one whose site, categories, proximity and date match, then drops it: each
// fires at most once, and at most one is presented per pass.
//
// A match is taken out of the list under the list's lock before it is presented, so one
// cancelled meanwhile is never shown and none is shown twice. Notifications are posted with
// no lock held.
class KSLocalNotificationManager : public KSSiteManagerInternalDelegate,
                                   public std::enable_shared_from_this<KSLocalNotificationManager> {
 public:
  static constexpr std::string_view kSingletonName = "KSLocalNotificationManager";
  using Notifications = std::vector<std::shared_ptr<KSLocalNotification>>;

  struct Ports {
    std::shared_ptr<platform::dispatch::Scheduler> scheduler;  // none: the shared one
    std::shared_ptr<platform::NotificationCenter> center;      // none: no notifications
    std::shared_ptr<platform::app::Application> app;            // where notifications are presented
    std::shared_ptr<KSSiteManagerInternal> siteManager;         // subscribed to on creation
    std::shared_ptr<const platform::Clock> clock;               // none: the scheduler's
  };

  // The registry's manager, made over the registry's app and site manager (the shared
  // registry's without an argument).
  static std::shared_ptr<KSLocalNotificationManager> sharedManager();
  static std::shared_ptr<KSLocalNotificationManager> sharedManager(KSInstanceProvider& provider);
  static void installMaker(KSInstanceProvider& provider);
  static std::shared_ptr<KSLocalNotificationManager> create(Ports ports);
  ~KSLocalNotificationManager() override;

  // Sets fireAfter to now when missing and appends (no duplicate check: a description scheduled
  // twice is listed twice, but it is still presented at most once).
  void scheduleLocalNotification(const std::shared_ptr<KSLocalNotification>& notification);
  // Removes every copy of the description; posts the change only when it was scheduled.
  void cancelLocalNotification(const std::shared_ptr<KSLocalNotification>& notification);
  // Posts the change once, only when something was scheduled.
  void cancelAllLocalNotifications();
  Notifications scheduledLocalNotifications() const;

  std::shared_ptr<KSLocalNotification> findFirstLocalNotificationForBeacons(
      const std::vector<std::shared_ptr<KSBeacon>>& beacons, const std::shared_ptr<KSSite>& site) const;

  void siteManagerInternalDidRangeBeaconsInSite(SiteBeacons beacons, std::shared_ptr<KSSite> site) override;

 private:
  struct Token {};

 public:
  KSLocalNotificationManager(Token, Ports ports);

 private:
  friend class KSLocalNotification;
  // The description's site changed: each of its entries is filed again under the site it
  // names now.
  void refile(const KSLocalNotification& notification);
  void postChange();
  // Removes every copy of the description; true when it was scheduled.
  bool take(const std::shared_ptr<KSLocalNotification>& notification);
  static bool matches(const KSLocalNotification& n, const std::vector<std::shared_ptr<KSBeacon>>& beacons);

  // The descriptions that may fire in a site with that id and name, in scheduling order: those
  // of the site's id, of its name and of any site (copied out under the lock).
  Notifications candidatesFor(const std::optional<std::string>& siteID,
                              const std::optional<std::string>& siteName) const;
  void indexLocked(std::uint64_t seq, const KSLocalNotification& notification);
  void unindexLocked(std::uint64_t seq);

  const Ports ports_;
  std::shared_ptr<platform::dispatch::Scheduler> scheduler_;
  std::shared_ptr<const platform::Clock> clock_;
  mutable std::mutex mutex_;
  // The scheduled descriptions by scheduling number, so in scheduling order; a description
  // scheduled twice is there twice.
  std::map<std::uint64_t, std::shared_ptr<KSLocalNotification>> notifications_;
  std::uint64_t nextSeq_ = 0;
  // Where each may fire, as its site says: by the site's id, by its name, or in any site
  // (filed when scheduled, and again whenever the description's site is set). A ranged site
  // reads only its own entries; every entry is checked against the description's site again
  // before it is presented.
  std::unordered_map<std::string, std::set<std::uint64_t>> bySiteID_;
  std::unordered_map<std::string, std::set<std::uint64_t>> bySiteName_;
  std::set<std::uint64_t> anySite_;
  // The keys each entry was filed under, to take it out of the indexes again.
  struct Placed {
    std::optional<std::string> siteID;
    std::optional<std::string> siteName;
  };
  std::unordered_map<std::uint64_t, Placed> placed_;
  // The scheduling numbers of each description, to take every copy out of the indexes.
  std::unordered_map<const KSLocalNotification*, std::vector<std::uint64_t>> seqsOf_;
  // The scheduling time stamped on each description scheduled without a fireAfter: such a
  // one is due at once, whatever the clock is set to later (while its fireAfter stays the
  // stamp).
  std::map<std::shared_ptr<KSLocalNotification>, platform::Date> stampedFireAfter_;
};

}  // namespace velmora::kestrine
