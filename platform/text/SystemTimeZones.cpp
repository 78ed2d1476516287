#include "platform/text/SystemTimeZones.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/basictz.h>
#include <unicode/dtrule.h>
#include <unicode/rbtz.h>
#include <unicode/simpletz.h>
#include <unicode/tzrule.h>
#include <unicode/unistr.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/core/Log.h"

namespace velmora::platform::text {

namespace {

constexpr std::string_view kLogCategory = "time-zone";
constexpr double kMillisPerSecond = 1000.0;
// Transitions further out than about 31,700 years either way lie beyond any date this code
// handles. Files put one at -2^59 s to mark "since the beginning": its type is the zone's
// first; one beyond the far end is a broken file.
constexpr std::int64_t kFarSeconds = 1'000'000'000'000;
// Years whose changes a footer rule gives as single transitions before its yearly rules start.
constexpr std::int64_t kFooterYearsListed = 2;
// The last year listed for a rule that the calendar library cannot hold as a yearly rule.
constexpr std::int64_t kLastListedYear = 2400;

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool fail(std::string* why, std::string_view reason) {
  if (why) *why = reason;
  return false;
}

// An offset split into the calendar library's raw offset and daylight saving, in milliseconds.
struct Split {
  std::int32_t raw = 0;
  std::int32_t dst = 0;
};

// Splits a daylight-saving offset against the standard offset in force near it. A "saving"
// that is not positive (a zone whose winter time is its daylight time) is kept as a plain
// offset: only the sum is what the wall clock reads.
Split splitOffset(std::int32_t utcOffset, bool isDst, std::optional<std::int32_t> standard) {
  if (!isDst) return {utcOffset * 1000, 0};
  const std::int32_t save = standard ? utcOffset - *standard : 3600;
  if (save <= 0 || save > 86400) return {utcOffset * 1000, 0};
  return {(utcOffset - save) * 1000, save * 1000};
}

// The calendar library's rule for a day of a POSIX rule, or nullopt when it has no such form.
std::optional<icu::DateTimeRule> dateTimeRule(const PosixTimeZoneRule::Day& day) {
  using Kind = PosixTimeZoneRule::Day::Kind;
  const std::int32_t millis = day.time * 1000;
  switch (day.kind) {
    case Kind::MonthWeekDay:
      return icu::DateTimeRule(day.month - 1, day.week == 5 ? -1 : day.week, day.weekday + 1, millis,
                               icu::DateTimeRule::WALL_TIME);
    case Kind::JulianNoLeap:
    case Kind::ZeroBased: {
      // A fixed date: any Julian day, and a zero-based one before 29 February.
      if (day.kind == Kind::ZeroBased && day.day >= 59) return std::nullopt;
      const std::int64_t dayOfYear = day.kind == Kind::JulianNoLeap ? day.day - 1 : day.day;
      // In a year without 29 February (1970), day n of the year.
      const std::int64_t days = PosixTimeZoneRule::daysFromCivil(1970, 1, 1) + dayOfYear;
      int month = 1;
      while (month < 12 && PosixTimeZoneRule::daysFromCivil(1970, month + 1, 1) <= days) ++month;
      const auto dom = static_cast<int32_t>(days - PosixTimeZoneRule::daysFromCivil(1970, month, 1) + 1);
      return icu::DateTimeRule(month - 1, dom, millis, icu::DateTimeRule::WALL_TIME);
    }
  }
  return std::nullopt;
}

// Collects transitions by the rule they lead to, then makes the calendar library's zone.
class ZoneBuilder {
 public:
  ZoneBuilder(std::string_view identifier, const std::string& name, Split initial)
      : zone_(std::make_unique<icu::RuleBasedTimeZone>(
            fromUtf8(identifier), new icu::InitialTimeZoneRule(fromUtf8(name), initial.raw, initial.dst))) {}

  // A transition at `seconds` to the rule with this name and split.
  void add(std::int64_t seconds, const std::string& name, Split split) {
    auto& times = times_[Key{name, split.raw, split.dst}];
    times.push_back(static_cast<UDate>(seconds) * kMillisPerSecond);
  }

  bool addYearly(const PosixTimeZoneRule& rule, std::int64_t firstYear, Split standard, Split daylight,
                 std::string* why) {
    const auto start = dateTimeRule(rule.daylight->start);
    const auto end = dateTimeRule(rule.daylight->end);
    if (!start || !end) return fail(why, "footer rule has no yearly form");
    UErrorCode status = U_ZERO_ERROR;
    const auto year = static_cast<int32_t>(firstYear);
    zone_->addTransitionRule(new icu::AnnualTimeZoneRule(fromUtf8(rule.daylight->abbreviation), daylight.raw,
                                                         daylight.dst, *start, year,
                                                         icu::AnnualTimeZoneRule::MAX_YEAR),
                             status);
    zone_->addTransitionRule(new icu::AnnualTimeZoneRule(fromUtf8(rule.standardAbbreviation), standard.raw,
                                                         standard.dst, *end, year,
                                                         icu::AnnualTimeZoneRule::MAX_YEAR),
                             status);
    return U_SUCCESS(status) || fail(why, "yearly rules refused");
  }

  std::unique_ptr<icu::TimeZone> finish(std::string* why) {
    UErrorCode status = U_ZERO_ERROR;
    for (auto& [key, times] : times_) {
      zone_->addTransitionRule(new icu::TimeArrayTimeZoneRule(fromUtf8(key.name), key.raw, key.dst, times.data(),
                                                              static_cast<int32_t>(times.size()),
                                                              icu::DateTimeRule::UTC_TIME),
                               status);
    }
    zone_->complete(status);
    if (U_FAILURE(status)) {
      fail(why, "the calendar library refused the rules");
      return nullptr;
    }
    return std::move(zone_);
  }

 private:
  struct Key {
    std::string name;
    std::int32_t raw;
    std::int32_t dst;
    bool operator<(const Key& o) const { return std::tie(name, raw, dst) < std::tie(o.name, o.raw, o.dst); }
  };
  std::unique_ptr<icu::RuleBasedTimeZone> zone_;
  std::map<Key, std::vector<UDate>> times_;
};

// The two offsets of a POSIX rule as splits: daylight saving is the part above the lower one.
std::pair<Split, Split> splitsOf(const PosixTimeZoneRule& rule) {
  const std::int32_t s = rule.standardOffset * 1000;
  const std::int32_t d = rule.daylight->utcOffset * 1000;
  if (d >= s) return {Split{s, 0}, Split{s, d - s}};
  return {Split{d, s - d}, Split{d, 0}};
}

// Whether each change of the rule falls, in UTC, at least a day inside the year whose rule
// gives it, over a whole 400-year cycle of the calendar. The calendar library's yearly rules
// take the year of a change from its UTC instant: a change that crosses New Year (a start at
// 02:45 on 1 January east of Greenwich, a time past 24:00 on 31 December) would be found in
// the wrong year, and its transitions would stop moving forward.
bool keepsToItsYear(const PosixTimeZoneRule& rule, std::int64_t firstYear) {
  for (std::int64_t year = firstYear; year < firstYear + 400; ++year) {
    const std::int64_t from = PosixTimeZoneRule::daysFromCivil(year, 1, 1) * 86400 + 86400;
    const std::int64_t until = PosixTimeZoneRule::daysFromCivil(year + 1, 1, 1) * 86400 - 86400;
    for (const std::int64_t at : {rule.daylightStartIn(year), rule.daylightEndIn(year)}) {
      if (at < from || at >= until) return false;
    }
  }
  return true;
}

// Whether daylight-saving time never ends: each year's end falls at or after the next year's
// start (as "EST5EDT,0/0,J365/25" writes a zone on daylight time all year). Listed singly, the
// end of one year and the start of the next would be two changes at one instant.
bool daylightAllYear(const PosixTimeZoneRule& rule, std::int64_t firstYear) {
  for (std::int64_t year = firstYear; year < firstYear + 400; ++year) {
    const std::int64_t start = rule.daylightStartIn(year);
    const std::int64_t end = rule.daylightEndIn(year);
    if (end <= start || end < rule.daylightStartIn(year + 1)) return false;
  }
  return true;
}

// Adds the footer's changes after `after` (Unix seconds): each one of the year of `after` and
// the next singly, the rest as yearly rules (or singly up to kLastListedYear, for a day the
// yearly rules cannot say).
bool addFooter(ZoneBuilder& builder, const PosixTimeZoneRule& rule, std::optional<std::int64_t> after,
               std::string* why) {
  const auto [standard, daylight] = splitsOf(rule);
  const std::int64_t firstYear = after ? PosixTimeZoneRule::yearOfDay(floorDiv(*after, 86400)) : 1900;
  if (daylightAllYear(rule, firstYear)) {
    // One change, into daylight time for good: at the rule's first start, or just after the
    // file's last transition when the rule already holds there.
    const std::int64_t start = rule.daylightStartIn(firstYear);
    builder.add(!after || start > *after ? start : *after + 1, rule.daylight->abbreviation, daylight);
    return true;
  }
  const bool yearly =
      dateTimeRule(rule.daylight->start) && dateTimeRule(rule.daylight->end) && keepsToItsYear(rule, firstYear);
  const std::int64_t listedUntil = yearly ? firstYear + kFooterYearsListed : kLastListedYear + 1;
  if (after) {
    for (std::int64_t year = firstYear; year < listedUntil; ++year) {
      const std::int64_t start = rule.daylightStartIn(year);
      const std::int64_t end = rule.daylightEndIn(year);
      if (start > *after) builder.add(start, rule.daylight->abbreviation, daylight);
      if (end > *after) builder.add(end, rule.standardAbbreviation, standard);
    }
  } else if (!yearly) {
    for (std::int64_t year = firstYear; year < listedUntil; ++year) {
      builder.add(rule.daylightStartIn(year), rule.daylight->abbreviation, daylight);
      builder.add(rule.daylightEndIn(year), rule.standardAbbreviation, standard);
    }
  }
  if (!yearly) return true;
  return builder.addYearly(rule, after ? listedUntil : firstYear, standard, daylight, why);
}

}  // namespace

std::unique_ptr<icu::TimeZone> SystemTimeZones::build(const TzifFile& file, std::string_view identifier,
                                                      std::string* why) {
  if (file.types.empty()) {
    fail(why, "no local time types");
    return nullptr;
  }
  // Transitions at the beginning of time fold into the first type.
  std::size_t first = 0;
  std::uint8_t initialType = 0;
  while (first < file.transitions.size() && file.transitions[first].at < -kFarSeconds) {
    initialType = file.transitions[first].type;
    ++first;
  }
  if (!file.transitions.empty() && file.transitions.back().at > kFarSeconds) {
    fail(why, "transition beyond the date range");
    return nullptr;
  }
  std::optional<PosixTimeZoneRule> footer;
  if (!file.footer.empty()) {
    footer = PosixTimeZoneRule::parse(file.footer);
    if (!footer) {
      fail(why, "footer is not a POSIX zone rule");
      return nullptr;
    }
  }
  // Each type's standard offset: that of the nearest standard type before a change to it, else
  // after, else the footer's.
  const auto& types = file.types;
  std::vector<std::optional<std::int32_t>> standardOf(types.size());
  for (std::size_t i = first; i < file.transitions.size(); ++i) {
    const std::uint8_t t = file.transitions[i].type;
    if (!types[t].isDst || standardOf[t]) continue;
    for (std::size_t j = i; j-- > first && !standardOf[t];) {
      const auto& before = types[file.transitions[j].type];
      if (!before.isDst) standardOf[t] = before.utcOffset;
    }
    for (std::size_t j = i + 1; j < file.transitions.size() && !standardOf[t]; ++j) {
      const auto& later = types[file.transitions[j].type];
      if (!later.isDst) standardOf[t] = later.utcOffset;
    }
  }
  for (std::size_t t = 0; t < types.size(); ++t) {
    if (types[t].isDst && !standardOf[t] && footer) standardOf[t] = footer->standardOffset;
  }
  auto split = [&](std::uint8_t t) { return splitOffset(types[t].utcOffset, types[t].isDst, standardOf[t]); };

  ZoneBuilder builder(identifier, types[initialType].abbreviation, split(initialType));
  // A file that counts leap seconds gives its changes on that count: Dates are Unix time.
  std::optional<std::int64_t> previous;
  for (std::size_t i = first; i < file.transitions.size(); ++i) {
    const std::uint8_t t = file.transitions[i].type;
    const std::int64_t at = file.unixTimeOf(file.transitions[i].at);
    if (previous && at <= *previous) {
      fail(why, "transition times not ascending once leap seconds are taken out");
      return nullptr;
    }
    previous = at;
    builder.add(at, types[t].abbreviation, split(t));
  }
  if (footer && footer->daylight) {
    std::optional<std::int64_t> last;
    if (first < file.transitions.size()) last = file.unixTimeOf(file.transitions.back().at);
    // Without a transition the type before all of them must give way to the rule.
    if (!last) last = std::int64_t{-2208988800};  // 1900-01-01
    if (!addFooter(builder, *footer, last, why)) return nullptr;
  }
  return builder.finish(why);
}

std::unique_ptr<icu::TimeZone> SystemTimeZones::build(const PosixTimeZoneRule& rule, std::string_view identifier,
                                                      std::string* why) {
  if (!rule.daylight) {
    return std::make_unique<icu::SimpleTimeZone>(rule.standardOffset * 1000, fromUtf8(identifier));
  }
  const auto [standard, daylight] = splitsOf(rule);
  ZoneBuilder builder(identifier, rule.standardAbbreviation, standard);
  if (!addFooter(builder, rule, std::nullopt, why)) return nullptr;
  return builder.finish(why);
}

namespace {

// What tells one version of a file from another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanos = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct CachedZone {
  FileIdentity identity;
  std::shared_ptr<const TimeZone::Impl> zone;  // null: the file was refused
};

// Zone files read so far, by path and identifier, and zones of POSIX rules by their text. A
// process names few zones; past kCacheLimit the caches start over rather than grow.
struct Caches {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, CachedZone> files;
  std::map<std::string, std::shared_ptr<const TimeZone::Impl>, std::less<>> rules;
  // Zones of the calendar library's data, for names the system has no usable file for.
  std::map<std::string, std::shared_ptr<const TimeZone::Impl>, std::less<>> library;
  std::string localTimePath = "/etc/localtime";
};
constexpr std::size_t kCacheLimit = 1024;

Caches& caches() {
  static Caches& c = *new Caches();
  return c;
}

// The zone of the file at path, read again only when the file has changed. Null when there
// is no regular file there or it is refused.
std::shared_ptr<const TimeZone::Impl> loadFile(const std::string& path, const std::string& identifier) {
  Caches& c = caches();
  const auto key = std::make_pair(path, identifier);
  // The zone is asked for at every date read or written: a file unchanged since it was read
  // costs one stat.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.files.find(key); it != c.files.end() && it->second.identity == identityOf(st)) {
      return it->second.zone;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // What is read is the file opened, whatever stood at the path a moment ago.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const FileIdentity identity = identityOf(st);
  std::string why;
  std::unique_ptr<icu::TimeZone> zone;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > TzifFile::kMaxFileBytes) {
    why = "file too large";
  } else {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (const auto file = TzifFile::parse(bytes, &why)) zone = SystemTimeZones::build(*file, identifier, &why);
  }
  auto impl = zone ? TimeZone::Impl::adopt(std::move(zone), identifier) : nullptr;
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.files.find(key); it != c.files.end() && it->second.identity == identity) {
      return it->second.zone;  // another thread read it meanwhile; keep one copy
    }
    if (c.files.size() >= kCacheLimit) c.files.clear();
    c.files[key] = CachedZone{identity, impl};
  }
  if (!impl) {
    Log::warning(kLogCategory, "zone file {} refused ({}); the calendar library's data stands in for it", path,
                 why);
  }
  return impl;
}

// An identifier that names a file under the zone folder and nothing outside it.
bool isZoneName(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '/' || id.back() == '/') return false;
  if (id.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= id.size()) {
    const std::size_t end = std::min(id.find('/', start), id.size());
    const std::string_view part = id.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The zone name a path to a zone file stands for: what follows "zoneinfo/", else the path.
std::string nameOfPath(std::string_view path) {
  constexpr std::string_view kFolder = "zoneinfo/";
  if (const auto at = path.rfind(kFolder); at != std::string_view::npos) {
    const auto name = path.substr(at + kFolder.size());
    // posix/ and right/ hold the same zones under other folders (right/ counting leap seconds).
    if (name.starts_with("posix/")) return std::string(name.substr(6));
    if (name.starts_with("right/")) return std::string(name.substr(6));
    if (!name.empty()) return std::string(name);
  }
  return std::string(path);
}

// The calendar library's zone of that name, made once per name (null: it knows none).
std::shared_ptr<const TimeZone::Impl> icuZone(std::string_view identifier) {
  Caches& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.library.find(identifier); it != c.library.end()) return it->second;
  }
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(fromUtf8(identifier)));
  std::shared_ptr<const TimeZone::Impl> impl;
  if (zone && *zone != icu::TimeZone::getUnknown()) {
    impl = TimeZone::Impl::adopt(std::move(zone), std::string(identifier));
  }
  std::lock_guard lock(c.mutex);
  if (c.library.size() >= kCacheLimit) c.library.clear();
  return c.library.emplace(std::string(identifier), impl).first->second;
}

std::shared_ptr<const TimeZone::Impl> utc() {
  if (auto zone = SystemTimeZones::named("UTC")) return zone;
  static const auto& fallback = *new std::shared_ptr<const TimeZone::Impl>(
      TimeZone::Impl::adopt(std::unique_ptr<icu::TimeZone>(icu::TimeZone::getGMT()->clone()), "UTC"));
  return fallback;
}

// The zone of a POSIX rule, made once per text.
std::shared_ptr<const TimeZone::Impl> ruleZone(const std::string& text) {
  Caches& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.rules.find(text); it != c.rules.end()) return it->second;
  }
  std::shared_ptr<const TimeZone::Impl> impl;
  if (const auto rule = PosixTimeZoneRule::parse(text)) {
    std::string why;
    if (auto zone = SystemTimeZones::build(*rule, text, &why)) {
      impl = TimeZone::Impl::adopt(std::move(zone), text);
    } else {
      Log::warning(kLogCategory, "zone rule \"{}\" refused ({})", text, why);
    }
  }
  std::lock_guard lock(c.mutex);
  if (c.rules.size() >= kCacheLimit) c.rules.clear();
  return c.rules.emplace(text, impl).first->second;
}

// The zone TZ names, as the C library reads it: a file first, then a rule; UTC otherwise.
std::shared_ptr<const TimeZone::Impl> zoneOfTz(std::string_view tz) {
  if (tz.empty()) return utc();
  const std::string_view value = tz.front() == ':' ? tz.substr(1) : tz;
  if (value.starts_with('/')) {
    if (auto zone = loadFile(std::string(value), nameOfPath(value))) return zone;
    if (auto zone = icuZone(nameOfPath(value))) return zone;
    return utc();
  }
  if (auto zone = SystemTimeZones::named(value)) return zone;
  if (tz.front() != ':') {
    if (auto zone = ruleZone(std::string(value))) return zone;
  }
  if (isZoneName(value)) {
    if (auto zone = icuZone(nameOfPath("zoneinfo/" + std::string(value)))) return zone;
  }
  return utc();
}

}  // namespace

std::string SystemTimeZones::directory() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? std::string(dir) : std::string("/usr/share/zoneinfo");
}

std::shared_ptr<const TimeZone::Impl> SystemTimeZones::named(std::string_view identifier) {
  if (!isZoneName(identifier)) return nullptr;
  return loadFile(directory() + "/" + std::string(identifier), std::string(identifier));
}

std::shared_ptr<const TimeZone::Impl> SystemTimeZones::current() {
  if (const char* tz = std::getenv("TZ")) return zoneOfTz(tz);
  std::string path;
  {
    Caches& c = caches();
    std::lock_guard lock(c.mutex);
    path = c.localTimePath;
  }
  // A link into the zone folder names the zone; a copied file has no name of its own.
  std::string name = "localtime";
  std::array<char, PATH_MAX> target;
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n > 0) name = nameOfPath(std::string_view(target.data(), static_cast<std::size_t>(n)));
  if (auto zone = loadFile(path, name)) return zone;
  if (isZoneName(name)) {
    if (auto zone = icuZone(name)) return zone;
  }
  return utc();
}

void SystemTimeZones::setLocalTimePath(std::string path) {
  Caches& c = caches();
  std::lock_guard lock(c.mutex);
  c.localTimePath = path.empty() ? "/etc/localtime" : std::move(path);
}

}  // namespace velmora::platform::text
