/*
 * Keeps HTTP replies in two tiers: a memory tier built from an LRU list (`entries_`), a key index
 * (`index_`) and a URL-to-key multimap (`byURL_`), and an optional `URLDiskCache` it delegates to.
 * `storeReply` builds a key from the request, works out a lifetime from the reply's headers, and
 * puts the reply in memory (timed on uptime) and on disk (timed on wall-clock dates).
 * `cachedReply` looks in memory first; on a miss or a stale entry it asks the disk, and brings a
 * fresh disk reply back into memory. Writes reach replies through URLs normalised by libcurl.
 * Every change to the three memory structures happens under `mutex_`, while the disk calls are
 * made outside it.
 */
#include "platform/net/URLCache.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <limits>

#include <curl/curl.h>

#include "platform/net/URLDiskCache.h"

namespace velmora::platform::net {
namespace {

// Only ASCII A–Z change; every other byte, UTF-8 included, is copied as is.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only spaces and tabs are stripped, the whitespace HTTP allows around header values.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated directives of every header of that name, lower-cased, as
// (name, value) with quotes around the value removed.
std::vector<std::pair<std::string, std::string>> directives(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  // `name` must be passed in lower case, because header names are compared after lowering. Keys
  // are lowered but values keep their case: "public, MAX-AGE=\"90\"" gives ("public", "") and
  // ("max-age", "90"). Empty items between commas are skipped.
  for (const auto& [headerName, value] : headers) {
    if (lower(headerName) != name) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (item.empty()) continue;
      const auto eq = item.find('=');
      std::string key = lower(trim(item.substr(0, eq)));
      std::string_view arg = eq == std::string_view::npos ? std::string_view{} : trim(item.substr(eq + 1));
      // Quotes are removed only when they stand at both ends.
      if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
      out.emplace_back(std::move(key), std::string(arg));
    }
  }
  return out;
}

bool has(const std::vector<std::pair<std::string, std::string>>& list, std::string_view key) {
  return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d.first == key; });
}

// `from_chars` rejects a leading '+' or a space, and a value out of range sets `ec`, so all of
// these give nullopt, as do trailing text and negatives.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond the range (a garbled or hostile header) is as unreadable as letters.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// A delta-seconds value (max-age, Age): digits only. One too large to hold counts as
// 2^31 seconds, as HTTP caching asks, which is past the longest lifetime kept; anything
// else (letters, a sign, nothing) cannot be read.
std::optional<std::int64_t> deltaSeconds(std::string_view text) {
  // Because the digit check runs first, a nullopt from `number` below can only mean overflow.
  // "99999999999999999999999" therefore becomes 2147483648 rather than unreadable.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  constexpr std::int64_t kGreatest = std::int64_t{1} << 31;
  return std::min(number(text).value_or(kGreatest), kGreatest);
}

// Request directives are checked only for being present, so "no-cache=foo" also refuses the cache.
bool requestRefusesCache(const URLRequest& request) {
  const auto control = directives(request.headers, "cache-control");
  if (has(control, "no-cache") || has(control, "no-store")) return true;
  const auto pragma = directives(request.headers, "pragma");
  return has(pragma, "no-cache");
}

// Days from 1970-01-01 to the given civil date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A URL as compared: parsed by libcurl, resolved against `base` when given, and written back
// with its scheme and host in lower case, without a default port, user information or
// fragment; nullopt when it cannot be parsed.
struct ParsedURL {
  std::string text;
  std::string origin;  // scheme "://" host ":" port, lower case, the default port written
};

// A NUL would cut the text short at `c_str()`, so such text is refused. The base is set first so
// that relative text resolves against it. `CURLU_NON_SUPPORT_SCHEME` lets schemes libcurl cannot
// fetch still be parsed.
std::optional<ParsedURL> parseURL(const std::string& text, const std::string* base = nullptr) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<ParsedURL> out;
  const auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    // Frees `value` even on failure, since curl may have set it.
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) {
      curl_free(value);
      return std::nullopt;
    }
    std::string result(value);
    curl_free(value);
    return result;
  };
  constexpr unsigned kParse = CURLU_NON_SUPPORT_SCHEME;
  const bool parsed = (!base || curl_url_set(url, CURLUPART_URL, base->c_str(), kParse) == CURLUE_OK) &&
                      curl_url_set(url, CURLUPART_URL, text.c_str(), kParse) == CURLUE_OK &&
                      curl_url_set(url, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK;
  if (parsed) {
    const auto scheme = get(CURLUPART_SCHEME, 0);
    const auto host = get(CURLUPART_HOST, 0);
    const auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto written = get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);  // none when the default
    const auto path = get(CURLUPART_PATH, 0);
    const auto query = get(CURLUPART_QUERY, 0);
    if (scheme && host && path) {
      const std::string authority = lower(*scheme) + "://" + lower(*host);
      out = ParsedURL{authority + (written ? ":" + *written : "") + *path + (query ? "?" + *query : ""),
                      authority + ":" + port.value_or("")};
    }
  }
  curl_url_cleanup(url);
  return out;
}

}  // namespace

// The comparison is exact and case-sensitive, so "get" counts as unsafe.
bool URLCache::isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

void URLCache::invalidateAfterUnsafeRequest(const URLRequest& request, const HTTPURLResponse& response) {
  // Only 2xx and 3xx statuses invalidate; client errors, server errors and 1xx leave the cache
  // untouched.
  if (isSafeMethod(request.method) || response.statusCode < 200 || response.statusCode >= 400) return;
  const auto target = parseURL(request.url);
  if (!target) return;
  std::vector<std::string> urls{target->text};
  // Memory entries are filed under both the raw request URL and its parsed form, so both are
  // searched when they differ.
  if (request.url != target->text) urls.push_back(request.url);
  for (const char* name : {"Location", "Content-Location"}) {
    const auto value = response.headerValue(name);
    if (!value) continue;
    const auto named = parseURL(std::string(trim(*value)), &target->text);
    if (named && named->origin == target->origin) urls.push_back(named->text);
  }
  for (const auto& url : urls) removeRepliesForURL(url);
  if (disk_) disk_->removeRepliesFromURLs(urls);
}

// Keys are copied out before evicting, because `evictLocked` erases from `byURL_` and would
// invalidate the range being walked.
void URLCache::removeRepliesForURL(const std::string& url) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    const auto [first, last] = byURL_.equal_range(url);
    for (auto it = first; it != last; ++it) keys.push_back(it->second);
    for (const auto& key : keys) evictLocked(key);
  }
  // A reply on disk under a key the memory no longer holds is found by its own URL (the
  // caller's removeRepliesFromURLs); one the memory knew is found by its key as well.
  if (disk_) {
    // The part of a key before its first '\n' is the request URL, which the disk also files
    // replies under.
    for (const auto& key : keys) disk_->remove(key, key.substr(0, key.find('\n')));
  }
}

URLCache::URLCache(std::size_t memoryCapacity, std::shared_ptr<Clock> clock)
    : capacity_(memoryCapacity), clock_(clock ? std::move(clock) : Clock::system()) {}

URLCache::URLCache(std::size_t memoryCapacity, std::size_t diskCapacity, std::filesystem::path diskDirectory,
                   std::shared_ptr<Clock> clock)
    : capacity_(memoryCapacity),
      clock_(clock ? std::move(clock) : Clock::system()),
      disk_(diskCapacity > 0 ? std::make_unique<URLDiskCache>(std::move(diskDirectory), diskCapacity, clock_) : nullptr) {
  // Stale replies on disk are dropped once, when the cache is built.
  if (disk_) disk_->removeExpired(clock_->now());
}

URLCache::~URLCache() = default;

std::optional<std::filesystem::path> URLCache::defaultDiskDirectory() {
  std::filesystem::path base;
  // Only absolute paths are accepted; a relative value falls through to `HOME`.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / "velmora" / "URLCache";
}

std::size_t URLCache::diskCapacity() const { return disk_ ? disk_->capacity() : 0; }

std::size_t URLCache::currentDiskUsage() const { return disk_ ? disk_->currentUsage() : 0; }

// Every separator is checked at a fixed offset, so any other length or layout fails. The weekday
// is checked only for being a weekday, not against the date. A day up to 31 is accepted for any
// month, and a second of 60 is allowed.
std::optional<Date> URLCache::parseHTTPDate(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || t.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::find(kDays.begin(), kDays.end(), t.substr(0, 3)) == kDays.end()) return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), t.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  // The digit check keeps a sign or a space out of each field.
  const auto field = [&](std::size_t at, std::size_t length) -> std::optional<std::int64_t> {
    const auto text = t.substr(at, length);
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return number(text);
  };
  const auto day = field(5, 2), year = field(12, 4), hour = field(17, 2), minute = field(20, 2),
             second = field(23, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto m = static_cast<unsigned>(month - kMonths.begin() + 1);
  const std::int64_t days = daysFromCivil(*year, m, static_cast<unsigned>(*day));
  // For "Sun, 06 Nov 1994 08:49:37 GMT" this gives 9075 days * 86400 + 31777 = 784111777.
  return Date::fromUnixSeconds(static_cast<double>(days * 86400 + *hour * 3600 + *minute * 60 + *second));
}

// Checks run in this order: a ban (no-store, no-cache, Vary: *), then the first max-age, then
// Expires minus Date. Age is subtracted from whichever applies. For example, max-age=60 with Age:
// 20 gives 40; with Age: 60 the result is 0, and any result at or below 0 means not storable.
std::optional<double> URLCache::freshnessLifetime(const HTTPURLResponse& response, Date now) {
  const auto control = directives(response.headers, "cache-control");
  if (has(control, "no-store") || has(control, "no-cache")) return std::nullopt;
  for (const auto& [name, value] : directives(response.headers, "vary")) {
    if (name == "*") return std::nullopt;
  }
  std::optional<double> lifetime;
  for (const auto& [name, value] : control) {
    if (name != "max-age") continue;
    const auto seconds = deltaSeconds(value);
    if (!seconds) return std::nullopt;  // a max-age that cannot be read marks the reply stale
    // The lifetime is capped at ten years (315360000 s), so an overflowed 2^31 is cut to that cap
    // too.
    lifetime = static_cast<double>(std::min<std::int64_t>(*seconds, 10LL * 365 * 86400));
    break;
  }
  if (!lifetime) {
    const auto expires = response.headerValue("Expires");
    if (!expires) return std::nullopt;
    const auto expiresAt = parseHTTPDate(trim(*expires));
    if (!expiresAt) return std::nullopt;  // an invalid Expires means already expired
    const auto dateHeader = response.headerValue("Date");
    const auto served = dateHeader ? parseHTTPDate(trim(*dateHeader)) : std::nullopt;
    // A missing or unreadable Date counts from `now`.
    lifetime = expiresAt->timeIntervalSince(served.value_or(now));
  }
  if (const auto age = response.headerValue("Age")) {
    // An unreadable Age is ignored; one beyond every number is older than any lifetime.
    if (const auto seconds = deltaSeconds(trim(*age))) *lifetime -= static_cast<double>(*seconds);
  }
  if (*lifetime <= 0) return std::nullopt;
  return lifetime;
}

std::optional<std::string> URLCache::keyFor(const URLRequest& request) {
  if (request.method != "GET" || requestRefusesCache(request)) return std::nullopt;
  std::vector<std::string> headers;
  for (const auto& [name, value] : request.headers) headers.push_back(lower(name) + ":" + value);
  std::sort(headers.begin(), headers.end());
  std::string key = request.url;
  for (const auto& h : headers) {
    key += '\n';
    key += h;
  }
  return key;
}

// Freshness is strict (`>`), so a 60 s reply is stale at exactly 60 s of uptime. `splice` moves
// the hit to the front without invalidating the iterator that `index_` holds.
std::optional<URLSessionReply> URLCache::cachedReply(const URLRequest& request) {
  const auto key = keyFor(request);
  if (!key) return std::nullopt;
  const Uptime up = clock_->uptimeNow();
  {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(*key);
    if (found != index_.end()) {
      if (found->second->freshUntil > up) {
        entries_.splice(entries_.begin(), entries_, found->second);
        return URLSessionReply{found->second->body, found->second->response, std::nullopt};
      }
      // A stale memory entry is dropped, and the disk is still asked, because another process may
      // have stored a newer reply there.
      evictLocked(*key);
    }
  }
  if (!disk_) return std::nullopt;
  const Date now = clock_->now();
  auto stored = disk_->load(*key, request.url, now);
  if (!stored) return std::nullopt;
  // Stored at or before now: what is left of its lifetime is at most the lifetime.
  keepInMemory(*key, stored->response, stored->body, up.adding(stored->expires.timeIntervalSince(now)));
  return URLSessionReply{std::move(stored->body), std::move(stored->response), std::nullopt};
}

void URLCache::storeReply(const URLRequest& request, const HTTPURLResponse& response, const std::string& body) {
  // Only 200 replies are kept; the lifetime rules below decide the rest.
  if (response.statusCode != 200) return;
  const auto key = keyFor(request);
  if (!key) return;
  const Date now = clock_->now();
  const auto lifetime = freshnessLifetime(response, now);
  if (!lifetime) return;
  // Memory expiry runs on uptime, while the disk keeps wall-clock store and expiry dates.
  keepInMemory(*key, response, body, clock_->uptimeNow().adding(*lifetime));
  if (disk_) disk_->store(*key, request.url, response, body, now, now.addingTimeInterval(*lifetime));
}

// Cost counts the key, body, reply URL and header bytes. A reply costing more than a twentieth of
// capacity is not kept: with 20000 that limit is 1000, so a 1001-byte body is refused.
void URLCache::keepInMemory(const std::string& key, const HTTPURLResponse& response, const std::string& body,
                            Uptime freshUntil) {
  std::size_t cost = key.size() + body.size() + response.url.size();
  for (const auto& [name, value] : response.headers) cost += name.size() + value.size();
  // A key is the request's URL, then its headers, one a line; a write to any of these URLs
  // drops the reply.
  std::vector<std::string> urls{key.substr(0, key.find('\n'))};
  // The URL list is only built for a reply that will actually be kept.
  if (cost <= capacity_ / 20) {
    if (const auto parsed = parseURL(urls.front()); parsed && parsed->text != urls.front()) urls.push_back(parsed->text);
    if (std::find(urls.begin(), urls.end(), response.url) == urls.end()) urls.push_back(response.url);
  }
  std::lock_guard lock(mutex_);
  // Runs even when the new reply is too large, so an older reply under this key is dropped rather
  // than left to be served.
  evictLocked(key);
  if (cost > capacity_ / 20) return;
  for (const auto& u : urls) byURL_.emplace(u, key);
  entries_.push_front(Entry{key, response, body, freshUntil, cost, std::move(urls)});
  index_[key] = entries_.begin();
  usage_ += cost;
  while (usage_ > capacity_ && !entries_.empty()) evictLocked(entries_.back().key);
}

void URLCache::removeCachedReply(const URLRequest& request) {
  const auto key = keyFor(request);
  if (!key) return;
  {
    std::lock_guard lock(mutex_);
    evictLocked(*key);
  }
  if (disk_) disk_->remove(*key, request.url);
}

// With memory 20000 and disk 1000000 this gives 50000.
std::size_t URLCache::largestKeptBody() const { return std::max(capacity_, diskCapacity()) / 20; }

// Memory is cleared under the lock before the disk is emptied outside it.
void URLCache::removeAllCachedResponses() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
    byURL_.clear();
    usage_ = 0;
  }
  if (disk_) disk_->removeAll();
}

std::size_t URLCache::currentMemoryUsage() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

// The caller must hold `mutex_`, and an unknown key is a no-op. From each URL's bucket, only the
// one mapping to this key is erased, because several keys (one per header set) share a URL. The
// list node is erased before `index_`, since `found` holds its iterator.
void URLCache::evictLocked(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  usage_ -= found->second->cost;
  for (const auto& url : found->second->urls) {
    const auto [first, last] = byURL_.equal_range(url);
    for (auto it = first; it != last; ++it) {
      if (it->second == key) {
        byURL_.erase(it);
        break;
      }
    }
  }
  entries_.erase(found->second);
  index_.erase(found);
}

}  // namespace velmora::platform::net
