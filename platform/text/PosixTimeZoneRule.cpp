/*
 * Parses POSIX TZ rule texts and finds the instants at which their daylight-saving changes fall.
 * Scanner walks the text from left to right; each reader consumes only what it matches and returns
 * nullopt otherwise, and parse calls them in the order of the POSIX form. daysFromCivil, yearOfDay
 * and Day::dayInYear count proleptic Gregorian days from 1970-01-01, and daylightStartIn and
 * daylightEndIn add each change's local time and take off the offset in force before it, giving
 * UTC seconds.
 */
#include "platform/text/PosixTimeZoneRule.h"

namespace velmora::platform::text {

namespace {

// ASCII only, whatever the process's locale says of other bytes.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  // At the end peek gives '\0', which is no letter, digit or sign, so the loops stop there without
  // checking bounds.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  // Nothing is consumed on a mismatch, so the caller can try another form at the same place.
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // An abbreviation: three or more letters, or <...> of letters, digits, '+' and '-'.
  std::optional<std::string> abbreviation() {
    std::string out;
    if (accept('<')) {
      while (!atEnd() && peek() != '>') {
        const char c = peek();
        if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-') return std::nullopt;
        out.push_back(c);
        ++pos_;
      }
      if (!accept('>')) return std::nullopt;
    } else {
      while (isLetter(peek())) out.push_back(text_[pos_++]);
    }
    // Both forms need three characters: "<-03>" gives "-03", while "EST" in angle brackets or not
    // is also accepted.
    if (out.size() < 3) return std::nullopt;
    return out;
  }

  // A number of at most `digits` digits no greater than maxValue.
  std::optional<int> number(int digits, int maxValue) {
    int value = 0;
    int count = 0;
    while (count < digits && isDigit(peek())) {
      value = value * 10 + (text_[pos_++] - '0');
      ++count;
    }
    // A digit left over fails the whole number instead of starting the next field: number(2, 59)
    // on "123" reads 12, sees 3 and refuses.
    if (count == 0 || value > maxValue || isDigit(peek())) return std::nullopt;
    return value;
  }

  // [+-]h[h[h]][:mm[:ss]] as seconds, hours up to maxHours.
  std::optional<std::int32_t> hms(int maxHours) {
    int sign = 1;
    if (accept('-')) {
      sign = -1;
    } else {
      accept('+');
    }
    // "5:30" gives 5 * 3600 + 30 * 60 = 19800; "-1" gives -3600.
    const auto h = number(3, maxHours);
    if (!h) return std::nullopt;
    std::int32_t seconds = *h * 3600;
    if (accept(':')) {
      const auto m = number(2, 59);
      if (!m) return std::nullopt;
      seconds += *m * 60;
      if (accept(':')) {
        const auto s = number(2, 59);
        if (!s) return std::nullopt;
        seconds += *s;
      }
    }
    return sign * seconds;
  }

  std::optional<PosixTimeZoneRule::Day> day() {
    PosixTimeZoneRule::Day d;
    using Kind = PosixTimeZoneRule::Day::Kind;
    if (accept('M')) {
      const auto m = number(2, 12);
      // number() caps the month at 12; the check refuses 0.
      if (!m || *m < 1 || !accept('.')) return std::nullopt;
      const auto w = number(1, 5);
      if (!w || *w < 1 || !accept('.')) return std::nullopt;
      const auto wd = number(1, 6);
      if (!wd) return std::nullopt;
      d.kind = Kind::MonthWeekDay;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else if (accept('J')) {
      // Julian days run 1 to 365, while the zero-based form below takes 0 to 365.
      const auto n = number(3, 365);
      if (!n || *n < 1) return std::nullopt;
      d.kind = Kind::JulianNoLeap;
      d.day = *n;
    } else {
      const auto n = number(3, 365);
      if (!n) return std::nullopt;
      d.kind = Kind::ZeroBased;
      d.day = *n;
    }
    if (accept('/')) {
      // A change time may be negative or run past midnight, up to 167 hours either way.
      const auto t = hms(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Rounds toward negative infinity: floorDiv(-1, 400) is -1 where plain division gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

bool PosixTimeZoneRule::isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t PosixTimeZoneRule::daysFromCivil(std::int64_t y, int m, int d) {
  // Counting years from 1 March puts 29 February at the end of the year, so doy needs no leap-year
  // test. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t PosixTimeZoneRule::yearOfDay(std::int64_t days) {
  // 146097 days per 400 years gives an estimate; the two loops correct it to the year that holds
  // `days`.
  std::int64_t y = floorDiv(days * 400, 146097) + 1970;
  while (daysFromCivil(y, 1, 1) > days) --y;
  while (daysFromCivil(y + 1, 1, 1) <= days) ++y;
  return y;
}

std::int64_t PosixTimeZoneRule::Day::dayInYear(std::int64_t year) const {
  const std::int64_t jan1 = daysFromCivil(year, 1, 1);
  switch (kind) {
    // J60 is always 1 March: in a leap year the extra 1 steps over 29 February.
    case Kind::JulianNoLeap: return jan1 + day - 1 + (isLeapYear(year) && day >= 60 ? 1 : 0);
    case Kind::ZeroBased: return jan1 + day;
    case Kind::MonthWeekDay: break;
  }
  const std::int64_t first = daysFromCivil(year, month, 1);
  // 1970-01-01 was a Thursday (weekday 4).
  const std::int64_t firstWeekday = ((first + 4) % 7 + 7) % 7;
  std::int64_t d = first + (weekday - firstWeekday + 7) % 7 + 7 * (week - 1);
  const std::int64_t nextMonth = month == 12 ? daysFromCivil(year + 1, 1, 1) : daysFromCivil(year, month + 1, 1);
  while (d >= nextMonth) d -= 7;
  return d;
}

std::optional<PosixTimeZoneRule> PosixTimeZoneRule::parse(std::string_view text) {
  Scanner in(text);
  PosixTimeZoneRule rule;
  const auto standard = in.abbreviation();
  if (!standard) return std::nullopt;
  rule.standardAbbreviation = *standard;
  const auto offset = in.hms(24);
  if (!offset) return std::nullopt;
  // "CET-1" reads -3600, which gives +3600 east.
  rule.standardOffset = -*offset;  // POSIX counts hours west of Greenwich
  if (in.atEnd()) return rule;
  Daylight dst;
  const auto name = in.abbreviation();
  if (!name) return std::nullopt;
  dst.abbreviation = *name;
  dst.utcOffset = rule.standardOffset + 3600;
  // An explicit daylight offset stands before the dates, or at the end of the text.
  if (in.peek() != ',' && !in.atEnd()) {
    const auto o = in.hms(24);
    if (!o) return std::nullopt;
    dst.utcOffset = -*o;
  }
  if (in.accept(',')) {
    const auto start = in.day();
    if (!start || !in.accept(',')) return std::nullopt;
    const auto end = in.day();
    if (!end) return std::nullopt;
    dst.start = *start;
    dst.end = *end;
  } else {
    // No dates given: the rule most zone databases assume, second Sunday of March to first
    // Sunday of November at 02:00.
    dst.start = Day{Day::Kind::MonthWeekDay, 3, 2, 0, 0, 7200};
    dst.end = Day{Day::Kind::MonthWeekDay, 11, 1, 0, 0, 7200};
  }
  // Trailing text refuses the whole rule.
  if (!in.atEnd()) return std::nullopt;
  rule.daylight = std::move(dst);
  return rule;
}

std::int64_t PosixTimeZoneRule::daylightStartIn(std::int64_t year) const {
  // Needs `daylight` set. The start time is read in standard time: for CET-1CEST,M3.5.0 the change
  // at 02:00 local is 01:00 UTC.
  return daylight->start.dayInYear(year) * 86400 + daylight->start.time - standardOffset;
}

std::int64_t PosixTimeZoneRule::daylightEndIn(std::int64_t year) const {
  // The end time is read in daylight time: M10.5.0/3 at 03:00 CEST (+7200) is 01:00 UTC.
  return daylight->end.dayInYear(year) * 86400 + daylight->end.time - daylight->utcOffset;
}

}  // namespace velmora::platform::text
