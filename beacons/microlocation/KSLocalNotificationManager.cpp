/*
 * Keeps scheduled descriptions in notifications_, keyed by an increasing sequence number, and
 * indexes each entry by site id, site name or any site. placed_ remembers the keys each entry was
 * filed under, and seqsOf_ lists every entry of a description. Scheduling stamps a missing
 * fireAfter, registers the manager as a watcher of the site and files the entry. Each ranging
 * callback gathers candidates from the indexes, checks each one's site, date, categories and
 * proximity again, then takes out the first match under mutex_ before presenting it and posting
 * with no lock held.
 */
#include "beacons/microlocation/KSLocalNotificationManager.h"

#include <algorithm>
#include <utility>

#include "beacons/foundation/KSEnumUtilities.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/microlocation/KSSiteManagerInternal.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSSite.h"
#include "platform/app/Application.h"

namespace velmora::kestrine {

namespace {

bool categoryMatches(const KSCategory& wanted, const KSCategory& seen) {
  // With a wanted id only ids are compared, so a wanted category with no id and the name "Hall"
  // matches any seen "Hall", whatever its id.
  if (auto id = wanted.categoryID()) return seen.categoryID() == id;
  return wanted.name() == seen.name();
}

}  // namespace

std::shared_ptr<KSLocalNotificationManager> KSLocalNotificationManager::sharedManager() {
  return sharedManager(*KSInstanceProvider::sharedProvider());
}

std::shared_ptr<KSLocalNotificationManager> KSLocalNotificationManager::sharedManager(KSInstanceProvider& provider) {
  return provider.singleton<KSLocalNotificationManager>(kSingletonName, {});
}

void KSLocalNotificationManager::installMaker(KSInstanceProvider& provider) {
  provider.installMaker<KSLocalNotificationManager>(std::string(kSingletonName), [](KSInstanceProvider& p) {
    Ports ports;
    ports.scheduler = p.platform().scheduler;
    ports.center = p.platform().notificationCenter;
    ports.app = p.platform().app;
    ports.siteManager = KSSiteManagerInternal::sharedInternal(p);
    return create(std::move(ports));
  });
}

std::shared_ptr<KSLocalNotificationManager> KSLocalNotificationManager::create(Ports ports) {
  auto manager = std::make_shared<KSLocalNotificationManager>(Token{}, std::move(ports));
  // Registered here rather than in the constructor, because the delegate is the shared pointer,
  // which exists only after make_shared returns.
  if (manager->ports_.siteManager) manager->ports_.siteManager->addDelegate(manager);
  return manager;
}

KSLocalNotificationManager::KSLocalNotificationManager(Token, Ports ports) : ports_(std::move(ports)) {
  // Missing scheduler and clock fall back to the shared scheduler and its clock.
  scheduler_ = ports_.scheduler ? ports_.scheduler : platform::dispatch::Scheduler::shared();
  clock_ = ports_.clock ? ports_.clock : scheduler_->clock();
}

KSLocalNotificationManager::~KSLocalNotificationManager() {
  if (ports_.siteManager) ports_.siteManager->removeDelegate(static_cast<KSSiteManagerInternalDelegate*>(this));
}

void KSLocalNotificationManager::postChange() {
  if (ports_.center) {
    ports_.center->post(std::string(KSLocalNotificationManagerDidChangeLocalNotifications), shared_from_this());
  }
}

void KSLocalNotificationManager::scheduleLocalNotification(const std::shared_ptr<KSLocalNotification>& notification) {
  if (!notification) return;
  std::optional<platform::Date> stamped;
  // Only a missing date is stamped; a date the host set is left as it is.
  if (!notification->fireAfter()) {
    stamped = clock_->now();
    notification->setFireAfter(*stamped);
  }
  // Watched before it is filed: a site set from now on is filed again after this filing.
  notification->watchSite(weak_from_this());
  {
    std::lock_guard lock(mutex_);
    // Numbers only grow, so the ordered map lists entries in scheduling order.
    const std::uint64_t seq = nextSeq_++;
    notifications_.emplace(seq, notification);
    indexLocked(seq, *notification);
    seqsOf_[notification.get()].push_back(seq);
    // The stamp is recorded only when this call set fireAfter.
    if (stamped) stampedFireAfter_[notification] = *stamped;
  }
  postChange();
}

void KSLocalNotificationManager::indexLocked(std::uint64_t seq, const KSLocalNotification& notification) {
  auto in = notification.fireInSiteKey();
  if (!in) {
    anySite_.insert(seq);
    return;
  }
  // A site with both an id and a name is filed under both, and candidatesFor removes the
  // duplicate.
  Placed placed{std::move(in->siteID), std::move(in->name)};
  if (placed.siteID) bySiteID_[*placed.siteID].insert(seq);
  if (placed.siteName) bySiteName_[*placed.siteName].insert(seq);
  placed_.emplace(seq, std::move(placed));
}

void KSLocalNotificationManager::unindexLocked(std::uint64_t seq) {
  const auto unindex = [](auto& index, const std::optional<std::string>& key, std::uint64_t seq) {
    if (!key) return;
    if (auto entry = index.find(*key); entry != index.end()) {
      entry->second.erase(seq);
      // Empty sets are erased, so the maps keep no dead keys.
      if (entry->second.empty()) index.erase(entry);
    }
  };
  if (auto it = placed_.find(seq); it != placed_.end()) {
    unindex(bySiteID_, it->second.siteID, seq);
    unindex(bySiteName_, it->second.siteName, seq);
    placed_.erase(it);
  }
  // Erasing from anySite_ is harmless for entries filed under a site.
  anySite_.erase(seq);
}

void KSLocalNotificationManager::refile(const KSLocalNotification& notification) {
  std::lock_guard lock(mutex_);
  auto seqs = seqsOf_.find(&notification);
  // A description that is no longer scheduled is not filed again.
  if (seqs == seqsOf_.end()) return;
  for (const std::uint64_t seq : seqs->second) {
    unindexLocked(seq);
    indexLocked(seq, notification);
  }
}

bool KSLocalNotificationManager::take(const std::shared_ptr<KSLocalNotification>& notification) {
  // A description scheduled twice is still one description: taking it out takes every copy, so a
  // cancel leaves none behind and a presentation cannot come round a second time.
  std::lock_guard lock(mutex_);
  // The stamp is erased even when the description is not listed.
  stampedFireAfter_.erase(notification);
  auto seqs = seqsOf_.find(notification.get());
  if (seqs == seqsOf_.end()) return false;
  for (const std::uint64_t seq : seqs->second) {
    unindexLocked(seq);
    notifications_.erase(seq);
  }
  seqsOf_.erase(seqs);
  return true;
}

void KSLocalNotificationManager::cancelLocalNotification(const std::shared_ptr<KSLocalNotification>& notification) {
  if (notification && take(notification)) postChange();
}

void KSLocalNotificationManager::cancelAllLocalNotifications() {
  Notifications dropped;
  {
    std::lock_guard lock(mutex_);
    // Descriptions are moved out, so the last references are released after the lock; a non-empty
    // result also shows that something was scheduled.
    for (auto& [seq, n] : notifications_) dropped.push_back(std::move(n));
    notifications_.clear();
    bySiteID_.clear();
    bySiteName_.clear();
    anySite_.clear();
    placed_.clear();
    seqsOf_.clear();
    stampedFireAfter_.clear();
  }
  if (!dropped.empty()) postChange();
}

KSLocalNotificationManager::Notifications KSLocalNotificationManager::scheduledLocalNotifications() const {
  std::lock_guard lock(mutex_);
  Notifications out;
  out.reserve(notifications_.size());
  for (const auto& [seq, n] : notifications_) out.push_back(n);
  return out;
}

KSLocalNotificationManager::Notifications KSLocalNotificationManager::candidatesFor(
    const std::optional<std::string>& siteID, const std::optional<std::string>& siteName) const {
  std::vector<std::uint64_t> seqs;
  std::lock_guard lock(mutex_);
  const auto add = [&](const auto& index, const std::optional<std::string>& key) {
    if (!key) return;
    if (auto it = index.find(*key); it != index.end()) seqs.insert(seqs.end(), it->second.begin(), it->second.end());
  };
  add(bySiteID_, siteID);
  add(bySiteName_, siteName);
  seqs.insert(seqs.end(), anySite_.begin(), anySite_.end());
  std::sort(seqs.begin(), seqs.end());
  // An entry filed under both the id and the name appears twice, so the list is sorted and
  // deduplicated. For example [3,3,1] becomes [1,3], which restores scheduling order.
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  Notifications out;
  out.reserve(seqs.size());
  for (const std::uint64_t seq : seqs) {
    if (auto it = notifications_.find(seq); it != notifications_.end()) out.push_back(it->second);
  }
  return out;
}

bool KSLocalNotificationManager::matches(const KSLocalNotification& n,
                                         const std::vector<std::shared_ptr<KSBeacon>>& beacons) {
  const auto wanted = n.fireInCategories();
  // A description with no categories never fires.
  if (wanted.empty()) return false;
  const auto bound = n.fireInProximity();
  for (const auto& beacon : beacons) {
    if (!beacon) continue;
    const auto categories = beacon->categories();
    if (!categories || categories->empty()) continue;
    // The beacon's proximity is checked against the description's fireInProximity through
    // KSEnumUtilities.
    if (!KSEnumUtilities::isProximityInsideOfProximity(beacon->proximity(), bound)) continue;
    for (const auto& seen : *categories) {
      if (!seen) continue;
      for (const auto& w : wanted) {
        // The first pair of a wanted and a seen category that match decides the result.
        if (w && categoryMatches(*w, *seen)) return true;
      }
    }
  }
  return false;
}

std::shared_ptr<KSLocalNotification> KSLocalNotificationManager::findFirstLocalNotificationForBeacons(
    const std::vector<std::shared_ptr<KSBeacon>>& beacons, const std::shared_ptr<KSSite>& site) const {
  if (beacons.empty() || !site) return nullptr;
  const auto siteID = site->siteID();
  const auto siteName = site->name();
  // Only this site's descriptions and those of any site: the cost follows the site heard,
  // not every description scheduled.
  const Notifications scheduled = candidatesFor(siteID, siteName);
  if (scheduled.empty()) return nullptr;
  // The time is read once, so every candidate in a pass is judged against the same time.
  const auto now = clock_->now();
  for (const auto& n : scheduled) {
    const auto in = n->fireInSiteKey();
    // The site is checked again because a site set meanwhile may leave the entry filed under an
    // old key until refile runs.
    const bool siteOK = !in || (in->siteID && in->siteID == siteID) || (in->name && in->name == siteName);
    const auto after = n->fireAfter();
    std::optional<platform::Date> stampedAt;
    {
      // The lock is taken for each candidate because candidatesFor released it before returning.
      std::lock_guard lock(mutex_);
      if (auto stamp = stampedFireAfter_.find(n); stamp != stampedFireAfter_.end()) stampedAt = stamp->second;
    }
    // A stamped description is due at once even if the clock is set back. If the stamp is T and
    // the clock now reads before T, it still fires. A fireAfter the host changes no longer equals
    // the stamp, so that date is honoured.
    const bool dueAtOnce = stampedAt && after == *stampedAt;
    if (!siteOK || (!dueAtOnce && after && *after > now)) continue;
    if (matches(*n, beacons)) return n;
  }
  return nullptr;
}

void KSLocalNotificationManager::siteManagerInternalDidRangeBeaconsInSite(SiteBeacons beacons,
                                                                           std::shared_ptr<KSSite> site) {
  auto match = findFirstLocalNotificationForBeacons(beacons, site);
  // Taking the match out first means a cancel that won the race is respected and no other
  // pass can present it again.
  if (!match || !take(match)) return;
  platform::app::LocalNotification shown;
  shown.alertBody = match->alertBody();
  shown.alertAction = match->alertAction();
  shown.alertLaunchImage = match->alertLaunchImage();
  shown.soundName = match->soundName();
  shown.userInfo = match->userInfo();
  if (ports_.app) {
    // The badge is the app's current number plus one.
    if (match->incrementBadgeNumber()) shown.applicationIconBadgeNumber = ports_.app->applicationIconBadgeNumber() + 1;
    shown.category = match->category();
    ports_.app->presentLocalNotificationNow(shown);
  }
  if (ports_.center) {
    // The presented description travels in the user info under the item key.
    platform::Dict info{{std::string(KSLocalNotificationManagerLocalNotificationItem),
                         platform::Value(std::static_pointer_cast<platform::Object>(match))}};
    ports_.center->post(std::string(KSLocalNotificationManagerDidPresentLocalNotification), shared_from_this(),
                        std::move(info));
  }
  // The list changed because the match was taken out.
  postChange();
}

}  // namespace velmora::kestrine
