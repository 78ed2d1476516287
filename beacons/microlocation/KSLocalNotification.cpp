/*
 * Stores the site and categories of a notification description, copying records on set and the
 * site again on read, so callers never share the stored site. Setting the site gathers the live
 * managers registered through watchSite under watchersMutex_, then calls refile on each after that
 * lock is released, so no manager lock is taken while it is held.
 */
#include "beacons/microlocation/KSLocalNotification.h"

#include "beacons/microlocation/KSLocalNotificationManager.h"
#include "beacons/model/KSCategory.h"
#include "beacons/model/KSSite.h"

namespace velmora::kestrine {

std::shared_ptr<KSSite> KSLocalNotification::fireInSite() const {
  const auto site = f_.get(&Fields::fireInSite);
  return site ? site->copy() : nullptr;
}

std::optional<KSLocalNotification::SiteKey> KSLocalNotification::fireInSiteKey() const {
  const auto site = f_.get(&Fields::fireInSite);
  if (!site) return std::nullopt;
  return SiteKey{site->siteID(), site->name()};
}

void KSLocalNotification::setFireInSite(const std::shared_ptr<KSSite>& site) {
  // The field changes before any manager refiles, so a ranging pass in between may see the new
  // site under an old index entry.
  f_.set(&Fields::fireInSite, site ? site->copy() : nullptr);
  std::vector<std::shared_ptr<KSLocalNotificationManager>> managers;
  {
    std::lock_guard lock(watchersMutex_);
    for (const auto& w : watchers_) {
      if (auto m = w.lock()) managers.push_back(std::move(m));
    }
  }
  for (const auto& m : managers) m->refile(*this);
}

void KSLocalNotification::watchSite(const std::weak_ptr<KSLocalNotificationManager>& manager) {
  std::lock_guard lock(watchersMutex_);
  // Dead managers are dropped here, so the list cannot grow with expired entries.
  std::erase_if(watchers_, [](const auto& w) { return w.expired(); });
  for (const auto& w : watchers_) {
    // Neither owner_before order holding means the same owner, so a manager watched twice is kept
    // once.
    if (!w.owner_before(manager) && !manager.owner_before(w)) return;
  }
  watchers_.push_back(manager);
}

void KSLocalNotification::setFireInCategories(const Categories& categories) {
  Categories copies;
  copies.reserve(categories.size());
  for (const auto& c : categories) {
    // Null categories are dropped rather than copied.
    if (c) copies.push_back(c->copy());
  }
  f_.set(&Fields::fireInCategories, std::move(copies));
}

}  // namespace velmora::kestrine
