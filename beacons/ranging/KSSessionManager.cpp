/*
 * Keeps the session list, newest first, and the current session. It begins, resumes, expires and
 * ends sessions in reaction to app lifecycle, scan and region events, and grants background
 * sessions a length out of a daily scan budget. Each changing method runs inside a
 * KSSessionManagerScope, and nested calls on one thread take lock_ again. post only queues a
 * notification name; the outermost scope sends the queued names after unlocking. Notification
 * observers and region callbacks hop onto a serial queue through async, so their work runs one job
 * at a time. Session dates are read through nowFor, on each session's own line of wall date and
 * uptime.
 */
#include "beacons/ranging/KSSessionManager.h"

#include <algorithm>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSConstants.h"
#include "beacons/foundation/KSDefinitionsInternal.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/foundation/KSMTDates.h"
#include "beacons/storage/KSUserDefaultsManager.h"
#include "platform/app/Application.h"
#include "platform/core/Clock.h"
#include "platform/dispatch/Scheduler.h"

namespace velmora::kestrine {

// Holds the manager's lock; the outermost scope posts what was queued once it unlocks.
class KSSessionManagerScope {
 public:
  explicit KSSessionManagerScope(KSSessionManager& m) : m_(m) {
    m_.lock_.lock();
    ++m_.depth_;
  }
  // Only the outermost scope takes the queued names, and it posts them after unlocking, so
  // observers that call back into the manager find it free. With no center the names are dropped.
  ~KSSessionManagerScope() {
    std::vector<std::string_view> posts;
    if (--m_.depth_ == 0) posts.swap(m_.pending_);
    m_.lock_.unlock();
    if (!m_.center_) return;
    for (auto name : posts) m_.center_->post(std::string(name), m_.shared_from_this());
  }
  KSSessionManagerScope(const KSSessionManagerScope&) = delete;
  KSSessionManagerScope& operator=(const KSSessionManagerScope&) = delete;

 private:
  KSSessionManager& m_;
};

std::shared_ptr<KSSessionManager> KSSessionManager::sharedManager() {
  return sharedManager(*KSInstanceProvider::sharedProvider());
}

std::shared_ptr<KSSessionManager> KSSessionManager::sharedManager(KSInstanceProvider& provider) {
  // Made by the registry's maker (the SDK's, a delegate of the location client), never by
  // one of its own that would leave it deaf to region events.
  return provider.singleton<KSSessionManager>(kSingletonName, nullptr);
}

void KSSessionManager::installMaker(KSInstanceProvider& provider) {
  provider.installMaker<KSSessionManager>(std::string(kSingletonName), [](KSInstanceProvider& p) { return create(p); });
}

// Subscribing happens after construction because weak_from_this is empty inside the constructor,
// and after loading, so no handler meets an unloaded list.
std::shared_ptr<KSSessionManager> KSSessionManager::create(KSInstanceProvider& provider) {
  std::shared_ptr<KSSessionManager> manager(new KSSessionManager(provider));
  {
    KSSessionManagerScope scope(*manager);
    manager->sessions_ = manager->defaults_ ? manager->defaults_->loadSessions() : std::vector<std::shared_ptr<KSSession>>{};
    manager->endAllSessions();
    // The list is stored here only when pruning removed a session.
    if (manager->removeSessionsEndedBeforeYesterday()) manager->storeSessions();
  }
  manager->subscribe();
  return manager;
}

KSSessionManager::KSSessionManager(KSInstanceProvider& provider) {
  const auto& platform = provider.platform();
  // Only the scheduler has a fallback; center_, configurator_ and defaults_ may be null, and each
  // use checks them.
  scheduler_ = platform.scheduler ? platform.scheduler : platform::dispatch::Scheduler::shared();
  center_ = platform.notificationCenter;
  app_ = platform.app;
  configurator_ = KSConfigurator::sharedConfigurator(provider);
  defaults_ = KSUserDefaultsManager::sharedManager(provider);
  serialQueue_ = scheduler_->makeSerialQueue("com.kestrine.sessionManager");
}

// Observer closures hold weak pointers, so one firing during destruction finds no manager and does
// nothing.
KSSessionManager::~KSSessionManager() {
  if (center_) {
    for (const auto& token : observers_) center_->removeObserver(token);
  }
}

platform::Date KSSessionManager::now() const { return scheduler_->clock()->now(); }

platform::Uptime KSSessionManager::uptimeNow() const { return scheduler_->clock()->uptimeNow(); }

platform::Date KSSessionManager::nowFor(const KSSession& session) const {
  return session.nowOnLine(now(), uptimeNow());
}

bool KSSessionManager::appInBackground() const { return KSDefinitionsInternal::isAppInBackground(app_.get()); }

double KSSessionManager::sessionLength() const {
  return configurator_ ? configurator_->backgroundSessionTimeIntervalInSeconds()
                       : KSBackgroundSessionTimeIntervalInSeconds;
}

// Names are kept as views until the outermost scope posts them, so each must outlive that; callers
// pass named constants.
void KSSessionManager::post(std::string_view name) { pending_.push_back(name); }

// The job holds only a weak pointer and does nothing once the manager is gone. It runs under a
// scope, so its posts go out when it finishes.
void KSSessionManager::async(std::function<void(KSSessionManager&)> work) {
  std::weak_ptr<KSSessionManager> weak = weak_from_this();
  serialQueue_->async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) {
      KSSessionManagerScope scope(*self);
      work(*self);
    }
  });
}

void KSSessionManager::subscribe() {
  if (!center_) return;
  std::weak_ptr<KSSessionManager> weak = weak_from_this();
  auto on = [&](std::string_view name, std::function<void(KSSessionManager&, const platform::Notification&)> work) {
    observers_.push_back(center_->addObserver(std::string(name), nullptr, nullptr,
                                              [weak, work](const platform::Notification& n) {
                                                auto self = weak.lock();
                                                if (!self) return;
                                                // The notification is copied into the job, since the
                                                // work runs later on the serial queue.
                                                self->async([work, n](KSSessionManager& m) { work(m, n); });
                                              }));
  };
  auto resumeOrBegin = [](KSSessionManager& m, const platform::Notification&) { m.resumeOrBeginSession(); };
  on(platform::app::kDidFinishLaunchingNotification, resumeOrBegin);
  on(KSNotificationDidStartRunning, resumeOrBegin);
  on(platform::app::kDidEnterBackgroundNotification, [](KSSessionManager& m, const platform::Notification&) {
    m.updateCurrentSessionExpiry();
    m.endCurrentSessionIfExpired();
    m.storeSessions();
  });
  // A session that expired while inactive is ended first; the second check catches one whose
  // recomputed expiry is already due. A save is made only if no session begins, since beginSession
  // stores.
  on(platform::app::kDidBecomeActiveNotification, [](KSSessionManager& m, const platform::Notification&) {
    m.endCurrentSessionIfExpired();
    m.updateCurrentSessionExpiry();
    m.endCurrentSessionIfExpired();
    if (m.shouldBeginSession()) {
      m.beginSession();
    } else {
      m.storeSessions();
    }
  });
  on(platform::app::kWillTerminateNotification,
     [](KSSessionManager& m, const platform::Notification&) { m.endCurrentSession(); });
  on(KSScanManagerNotificationDidStartScan,
     [](KSSessionManager& m, const platform::Notification& n) { m.scanEvent(n, true); });
  on(KSScanManagerNotificationDidStopScan,
     [](KSSessionManager& m, const platform::Notification& n) { m.scanEvent(n, false); });
}

void KSSessionManager::scanEvent(const platform::Notification& n, bool started) {
  if (!currentSession_) return;
  const platform::Date wall = now();
  const platform::Date at = nowFor(*currentSession_);
  platform::Date occurred = at;
  if (auto it = n.userInfo.find(KSScanManagerNotificationOccurredAtItem); it != n.userInfo.end()) {
    // A wall date: the session takes it as that long before its own now (never after it), so
    // a step of the clock between the scan and this handler moves nothing.
    if (auto date = it->second.toDate()) {
      // With the wall clock at 12:00:10 and a reported date of 12:00:04, occurred is six seconds
      // before the session's now. A reported date after the wall clock gives the session's now
      // itself.
      occurred = at.addingTimeInterval(-std::max(0.0, wall.timeIntervalSince(*date)));
    }
  }
  if (started) {
    currentSession_->scanManagerStartedScanAt(occurred, appInBackground());
  } else {
    currentSession_->scanManagerStoppedScanAt(occurred, at);
  }
  // A start or stop may carry the session past its expiry.
  endCurrentSessionIfExpired();
}

// --- queries

bool KSSessionManager::isCurrentlyInSession() const {
  std::lock_guard guard(lock_);
  return currentSession_ != nullptr;
}

std::optional<platform::Date> KSSessionManager::currentSessionBeganAt() const {
  std::lock_guard guard(lock_);
  return currentSession_ ? currentSession_->fromDate() : std::nullopt;
}

std::optional<std::string> KSSessionManager::currentSessionIdentifier() {
  std::lock_guard guard(lock_);
  return currentSession_ ? currentSession_->identifier() : std::nullopt;
}

std::shared_ptr<KSSession> KSSessionManager::currentSession() const {
  std::lock_guard guard(lock_);
  return currentSession_;
}

std::vector<std::shared_ptr<KSSession>> KSSessionManager::sessions() const {
  std::lock_guard guard(lock_);
  return sessions_;
}

// --- the budget

std::optional<platform::Date> KSSessionManager::whenShouldNextBackgroundSessionExpireWithIgnoreSessionFrequency(
    bool ignore) {
  std::lock_guard guard(lock_);
  const platform::Date at = now();
  const auto length = nextBackgroundSessionLength(ignore, at);
  if (!length) return std::nullopt;
  return at.addingTimeInterval(*length);
}

std::optional<double> KSSessionManager::nextBackgroundSessionLength(bool ignore, platform::Date at) {
  std::lock_guard guard(lock_);
  const platform::Uptime up = uptimeNow();
  double used = 0;
  bool scanned = false;
  // How long ago the latest background scan stopped, each session measuring on its own line.
  // A stop that lies after now (only a session from storage, the wall clock gone back since)
  // is of unknown age and holds nothing off.
  std::optional<double> sinceLast;
  for (const auto& session : sessions_) {
    if (!session->hasScannedInBackground()) continue;
    // Today on the session's own line: a session of this run books what it scanned whatever
    // the wall clock did since; one from storage books nothing after now (time of unknown age).
    used += session->backgroundScanTimeIntervalToday(session->nowOnLine(at, up));
    auto since = session->secondsSinceLastBackgroundScanStopped(at, up);
    // A session with no recorded stop adds to used but does not mark scanned.
    if (!since) continue;
    scanned = true;
    if (*since >= 0 && (!sinceLast || *since < *sinceLast)) sinceLast = since;
  }
  const double length = std::max(sessionLength(), KSMinimumBackgroundSessionTimeIntervalInSeconds);
  // With no configurator the budget is 60 minutes, 3,600 seconds.
  const double budget =
      static_cast<double>(configurator_ ? configurator_->maximumDailyBackgroundUsageInMinutes() : 60) * 60.0;
  // A budget of nothing grants nothing, whatever was recorded.
  if (budget <= 0) return std::nullopt;
  // If no stop is recorded anywhere, the full length is granted before the used time is weighed.
  if (!scanned) return length;
  if (used > budget) return std::nullopt;
  if (!ignore && sinceLast && *sinceLast < KSMinimumTimeIntervalBetweenBackgroundSessionsInSeconds) {
    return std::nullopt;
  }
  const double remaining = budget - used;
  if (remaining > length) return length;
  // The budget resets at the calendar's midnight: a date.
  const double untilTomorrow = mt::startOfNext(at, mt::Unit::Day).timeIntervalSince(at);
  // With a budget of 3,600, used 3,300 and a length of 600, remaining is 300. If midnight is 200
  // seconds away, the full 600 is granted because the budget resets first. Otherwise the result is
  // the larger of 300 and the minimum.
  if (remaining > untilTomorrow && length > untilTomorrow) return length;
  return std::max(remaining, KSMinimumBackgroundSessionTimeIntervalInSeconds);
}

void KSSessionManager::setCurrentSessionExpiresIn(double length) {
  // Needs a current session; its only caller checks for one.
  currentSession_->setExpiresAt(nowFor(*currentSession_).addingTimeInterval(length));
}

double KSSessionManager::backgroundScanTimeIntervalToday() {
  std::lock_guard guard(lock_);
  const platform::Date at = now();
  const platform::Uptime up = uptimeNow();
  double used = 0;
  // Each session measures today up to its own now.
  for (const auto& session : sessions_) used += session->backgroundScanTimeIntervalToday(session->nowOnLine(at, up));
  return used;
}

// --- changes

std::shared_ptr<KSSession> KSSessionManager::beginSession() {
  KSSessionManagerScope scope(*this);
  if (currentSession_) return nullptr;
  const platform::Date at = now();
  std::optional<platform::Date> expiry;
  // Foreground sessions get no expiry. The frequency rule is ignored here because
  // shouldBeginSession weighs it.
  if (appInBackground()) {
    const auto length = nextBackgroundSessionLength(true, at);
    if (!length) return nullptr;
    expiry = at.addingTimeInterval(*length);
  }
  // Old sessions go at every begin too, so a process that runs for weeks keeps a short list.
  removeSessionsEndedBeforeYesterday();
  // Beyond the cap, the oldest ended sessions that never scanned in the background go: they
  // count nothing against the background budget. The others are bounded by the budget.
  for (auto it = sessions_.end(); sessions_.size() >= kMaximumSessions && it != sessions_.begin();) {
    --it;
    if ((*it)->hasEnded() && !(*it)->hasScannedInBackground()) it = sessions_.erase(it);
  }
  auto session = KSSession::sessionBeganAt(at, expiry);
  session->anchorAt(at, uptimeNow());
  currentSession_ = session;
  // Newest first: resumeSession and endAllSessions treat the front as the latest session.
  sessions_.insert(sessions_.begin(), session);
  storeSessions();
  post(KSSessionManagerNotificationDidBeginSession);
  return session;
}

void KSSessionManager::resumeSession() {
  KSSessionManagerScope scope(*this);
  if (currentSession_ || sessions_.empty()) return;
  const auto& newest = sessions_.front();
  // Only the newest session is resumed, and only while it is neither ended nor expired on its own
  // line.
  if (newest->hasEnded() || newest->isExpired(nowFor(*newest))) return;
  // A session from storage takes up its own line from now on.
  if (!newest->isAnchored()) newest->anchorAt(now(), uptimeNow());
  currentSession_ = newest;
  post(KSSessionManagerNotificationDidResumeSession);
  // The expiry is recomputed for the current app state, so a background resume gets a budgeted
  // length.
  updateCurrentSessionExpiry();
}

void KSSessionManager::resumeOrBeginSession() {
  KSSessionManagerScope scope(*this);
  resumeSession();
  // A resumed session whose recomputed expiry is already due ends here, so shouldBeginSession can
  // start a fresh one.
  endCurrentSessionIfExpired();
  if (shouldBeginSession()) beginSession();
}

void KSSessionManager::endCurrentSession() {
  KSSessionManagerScope scope(*this);
  if (!currentSession_) return;
  // The session ends at its own now; it is stored before the end is posted.
  currentSession_->end(nowFor(*currentSession_));
  currentSession_.reset();
  storeSessions();
  post(KSSessionManagerNotificationDidEndSession);
}

void KSSessionManager::endCurrentSessionIfExpired() {
  KSSessionManagerScope scope(*this);
  // Checking hasEnded keeps an already ended session from being ended again and posted twice.
  if (currentSession_ && !currentSession_->hasEnded() && currentSession_->isExpired(nowFor(*currentSession_))) {
    endCurrentSession();
  }
}

void KSSessionManager::endAllSessions() {
  KSSessionManagerScope scope(*this);
  // An index, because only position 0, the newest session, may stay open. With a length of 300,
  // one begun 100 seconds ago stays, and one begun 400 seconds ago is closed.
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    auto& session = sessions_[i];
    if (session->hasEnded()) continue;
    const platform::Date at = nowFor(*session);
    const auto from = session->fromDate();
    // A session that began after now (one from storage, the wall clock gone back since) is
    // of unknown age: it is closed, not resumed.
    if (i == 0 && !session->isExpired(at) && from && *from > at.addingTimeInterval(-sessionLength()) &&
        *from <= at) {
      continue;
    }
    std::optional<platform::Date> through = from;
    // Each other open session is closed through the later of its begin and its last scan stop, or
    // through its now when it has neither.
    if (auto stopped = session->lastScanStoppedAt(); stopped && (!through || *stopped > *through)) through = stopped;
    if (!session->dateRange()) session->setDateRange(std::make_shared<KSDateRange>());
    session->dateRange()->setThroughDate(through.value_or(at));
  }
}

bool KSSessionManager::removeSessionsEndedBeforeYesterday() {
  KSSessionManagerScope scope(*this);
  const platform::Date at = now();
  const auto removed = std::erase_if(sessions_, [&](const auto& s) { return s->endedBeforeYesterday(at); });
  return removed > 0;
}

bool KSSessionManager::shouldBeginSession() {
  KSSessionManagerScope scope(*this);
  if (currentSession_) return false;
  // In the foreground a session always begins when none is current. In the background it needs
  // scanning allowed (allowed with no configurator) and a length granted with the frequency rule
  // kept.
  if (!appInBackground()) return true;
  if (configurator_ && !configurator_->scanInBackground()) return false;
  return whenShouldNextBackgroundSessionExpireWithIgnoreSessionFrequency(false).has_value();
}

void KSSessionManager::updateCurrentSessionExpiry() {
  KSSessionManagerScope scope(*this);
  if (!currentSession_ || currentSession_->isExpired(nowFor(*currentSession_)) || currentSession_->hasEnded()) return;
  if (appInBackground()) {
    // When no length is granted, the expiry becomes the session's own now.
    setCurrentSessionExpiresIn(nextBackgroundSessionLength(true, now()).value_or(0.0));
  } else {
    currentSession_->setExpiresAt(std::nullopt);
  }
}

void KSSessionManager::storeSessions() {
  KSSessionManagerScope scope(*this);
  if (defaults_) defaults_->storeSessions(sessions_);
}

// --- region events

void KSSessionManager::regionEvent() {
  // Each region callback ignores its arguments and queues this same job, which runs on the serial
  // queue under a scope.
  async([](KSSessionManager& m) {
    m.endCurrentSessionIfExpired();
    if (m.shouldBeginSession()) m.beginSession();
  });
}

void KSSessionManager::locationManagerClientDidEnterBeaconRegion(KSLocationManagerClient*,
                                                                 const std::shared_ptr<KSBeaconRegion>&) {
  regionEvent();
}

void KSSessionManager::locationManagerClientDidDetermineStateForBeaconRegion(KSLocationManagerClient*, long,
                                                                             const std::shared_ptr<KSBeaconRegion>&) {
  regionEvent();
}

void KSSessionManager::locationManagerClientDidRangeBeaconsInBeaconRegion(
    KSLocationManagerClient*, const std::vector<platform::location::Beacon>&, const std::shared_ptr<KSBeaconRegion>&) {
  regionEvent();
}

}  // namespace velmora::kestrine
