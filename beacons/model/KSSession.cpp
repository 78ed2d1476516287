/*
 * Keeps an app session's dates: its own start and end, an optional expiry, and a newest-first list
 * of background scanning ranges. The scan manager's callbacks drive it. A background start opens a
 * new range unless a background range is already being extended. Each stop stretches that range to
 * an estimated stop, and a foreground start only records the state, so the next background start
 * opens a fresh range. end closes the session range and any open scan range at an estimated stop
 * that never precedes its start, then drops the current range.
 */
#include "beacons/model/KSSession.h"

#include <algorithm>

#include "beacons/foundation/KSMTDates.h"
#include "platform/core/Uuid.h"

namespace velmora::kestrine {

const KSJSONModelClass& KSSession::jsonClass() {
  using S = KSSession;
  // The class is built once, on first use, and never destroyed; the whitelist names the seven
  // stored keys, so the current range, app state and anchor are never written.
  static const KSJSONModelClass& cls = KSJSONModelClass::defineImmortal<S>("KSSession", [](auto& c) {
    c.allOptional();
    c.whitelist({"identifier", "dateRange", "expiresAt", "backgroundScanDateRanges", "startedScanningAt",
                 "lastScanStartedAt", "lastScanStoppedAt"});
    c.text("identifier", &S::identifier, &S::setIdentifier);
    c.record("dateRange", &S::dateRange, &S::setDateRange);
    c.date("expiresAt", &S::expiresAt, &S::setExpiresAt);
    c.records("backgroundScanDateRanges", &S::backgroundScanDateRanges, &S::setBackgroundScanDateRanges);
    c.date("startedScanningAt", &S::startedScanningAt, &S::setStartedScanningAt);
    c.date("lastScanStartedAt", &S::lastScanStartedAt, &S::setLastScanStartedAt);
    c.date("lastScanStoppedAt", &S::lastScanStoppedAt, &S::setLastScanStoppedAt);
  });
  return cls;
}

std::shared_ptr<KSSession> KSSession::sessionBeganAt(platform::Date from, std::optional<platform::Date> expiresAt) {
  auto session = std::make_shared<KSSession>();
  // The identifier is "ks:" followed by the string form of a random UUID.
  session->identifier_ = "ks:" + platform::Uuid::random().string();
  // The session range starts open, with only its from date set, so hasEnded stays false until end
  // gives it a through date.
  session->dateRange_ = std::make_shared<KSDateRange>();
  session->dateRange_->setFromDate(from);
  session->expiresAt_ = expiresAt;
  return session;
}

std::optional<platform::Date> KSSession::fromDate() const {
  return dateRange_ ? dateRange_->fromDate() : std::nullopt;
}

std::optional<platform::Date> KSSession::throughDate() const {
  return dateRange_ ? dateRange_->throughDate() : std::nullopt;
}

// The comparison is strict: at exactly expiresAt the session is not yet expired.
bool KSSession::isExpired(platform::Date now) const { return expiresAt_ && now > *expiresAt_; }
bool KSSession::hasEnded() const { return throughDate().has_value(); }

bool KSSession::endedToday(platform::Date now) const {
  auto through = throughDate();
  // Any end at or after the start of the current calendar day counts, including an end later than
  // now.
  return through && *through >= mt::startOfCurrent(now, mt::Unit::Day);
}

bool KSSession::endedBeforeYesterday(platform::Date now) const {
  auto through = throughDate();
  // An end after now (stamped on a clock that ran ahead, corrected since) is of unknown age:
  // the session goes as an old one does, or it would be kept for as long as the clock was off.
  return through && (*through < mt::startOfPrevious(now, mt::Unit::Day) || *through > now);
}

bool KSSession::endedAfterDate(platform::Date date) const {
  auto through = throughDate();
  // The comparison is strict: an end equal to `date` does not count.
  return through && *through > date;
}

platform::Date KSSession::lastOrCurrentScanStoppedAtWithFromDate(platform::Date from, platform::Date now) const {
  // Example: from t0, last scan started t0+90, now t0+100: estimated t0+93 lies before now and not
  // before from, so t0+93. Started t0+99: t0+102 is not before now, so now (t0+100).
  if (!lastScanStartedAt_ || now < from) return from;
  const platform::Date estimated = lastScanStartedAt_->addingTimeInterval(KSSessionScanOnTimeIntervalInSeconds);
  return estimated < now && estimated >= from ? estimated : now;
}

void KSSession::scanManagerStartedScanAt(platform::Date at, bool inBackground) {
  // Only the first scan sets startedScanningAt; later starts move lastScanStartedAt alone.
  if (!startedScanningAt_) startedScanningAt_ = at;
  lastScanStartedAt_ = at;
  // A foreground start leaves the ranges alone; because the state is no longer Background, the
  // next background start opens a new range.
  if (!inBackground) {
    appState_ = AppState::Foreground;
    return;
  }
  // A background start continues the current range only when the previous scan was also background
  // and a range is still current; end clears current_, so a start after end always opens a new
  // range.
  const bool continuing = appState_ == AppState::Background && current_;
  appState_ = AppState::Background;
  if (!continuing) startTrackingBackgroundScanStartedAt(at);
}

void KSSession::startTrackingBackgroundScanStartedAt(platform::Date at) {
  auto range = std::make_shared<KSDateRange>();
  range->setFromDate(at);
  // Inserting at the front keeps ranges_ newest first, which lastBackgroundScanStoppedAt relies
  // on.
  ranges_.insert(ranges_.begin(), range);
  current_ = range;
}

void KSSession::scanManagerStoppedScanAt(platform::Date at, platform::Date now) {
  // A stop before any start is ignored and leaves lastScanStoppedAt empty.
  if (!startedScanningAt_) return;
  lastScanStoppedAt_ = lastOrCurrentScanStoppedAtWithFromDate(at, now);
  // Only a range still being extended by background scans gets a new end; after a foreground start
  // the range keeps the end from its last background stop.
  if (appState_ == AppState::Background && current_ && current_->fromDate()) {
    current_->setThroughDate(lastOrCurrentScanStoppedAtWithFromDate(*current_->fromDate(), now));
  }
}

void KSSession::end(platform::Date now) {
  if (!dateRange_) dateRange_ = std::make_shared<KSDateRange>();
  // A session read back without a start uses now as its start, so it ends at now.
  const platform::Date from = dateRange_->fromDate().value_or(now);
  dateRange_->setThroughDate(lastOrCurrentScanStoppedAtWithFromDate(from, now));
  // An open current range is closed; one that a stop already ended keeps that end.
  if (current_ && !current_->throughDate() && current_->fromDate()) {
    current_->setThroughDate(lastOrCurrentScanStoppedAtWithFromDate(*current_->fromDate(), now));
  }
  current_.reset();
}

double KSSession::backgroundScanTimeIntervalSinceDate(platform::Date since, platform::Date now) const {
  double total = 0;
  for (const auto& range : ranges_) {
    if (!range || !range->fromDate()) continue;
    // Clipping example: a range 23:50 to 00:10, since midnight, now 12:00 gives from 00:00 and
    // through 00:10, so 600 s. An open range takes through = from and books 0.
    const platform::Date from = std::max(*range->fromDate(), since);
    // Time after now was booked on a clock that ran ahead: of unknown age, it counts for no
    // day's budget. A range stored ending before it began (by an older version, across a
    // step of the clock) books nothing rather than taking time back.
    const platform::Date through = std::min(range->throughDate().value_or(from), now);
    total += std::max(0.0, through.timeIntervalSince(from));
  }
  return total;
}

double KSSession::backgroundScanTimeIntervalToday(platform::Date now) const {
  return backgroundScanTimeIntervalSinceDate(mt::startOfCurrent(now, mt::Unit::Day), now);
}

platform::Date KSSession::nowOnLine(platform::Date wall, platform::Uptime uptime) const {
  // An unanchored session reads the wall clock unchanged.
  if (!anchor_) return wall;
  // Example: anchored at date D at uptime 100 s, now at uptime 160 s gives D+60 s, whatever the
  // wall clock shows.
  return anchor_->date.addingTimeInterval(uptime.secondsSince(anchor_->uptime));
}

std::optional<double> KSSession::secondsSinceLastBackgroundScanStopped(platform::Date wall,
                                                                       platform::Uptime uptime) const {
  const auto stopped = lastBackgroundScanStoppedAt();
  if (!stopped) return std::nullopt;
  return nowOnLine(wall, uptime).timeIntervalSince(*stopped);
}

std::optional<platform::Date> KSSession::lastBackgroundScanStoppedAt() const {
  // The front range is the newest, since ranges are inserted there; its end is empty while it is
  // still open.
  if (ranges_.empty() || !ranges_.front()) return std::nullopt;
  return ranges_.front()->throughDate();
}

}  // namespace velmora::kestrine
