#include "platform/net/URLDiskCache.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/PrivateFiles.h"
#include "platform/crypto/Digest.h"

namespace velmora::platform::net {
namespace {

constexpr std::string_view kLog = "url-cache";
constexpr const char* kFileName = "Cache.db";
// A reply stored up to this long after a "now" may have come from another process since that
// now was read; stored later than that, it was stored before the wall clock went back.
constexpr std::int64_t kStoredAheadMicros = 60 * 1000 * 1000;

// The name a reply is filed under: the key itself stays off the disk.
std::string fileKey(const std::string& key) {
  return crypto::lowercaseHex(crypto::digest(crypto::DigestAlgorithm::SHA256, key));
}

// Header lines as "name:value", one a line; neither part can hold a line break.
std::string encodeHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decodeHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return out;
}

std::size_t costOf(const HTTPURLResponse& response, const std::string& body) {
  std::size_t cost = body.size() + response.url.size() + 64;  // the row's own fields
  for (const auto& [name, value] : response.headers) cost += name.size() + value.size() + 2;
  return cost;
}

// Whether a failure says the file is not a usable cache (rather than that the disk or the
// locks failed this once).
bool isDamage(const SQLite::Exception& e) {
  switch (e.getErrorCode() & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:     // a table of another layout
    case SQLITE_MISMATCH:
    case SQLITE_SCHEMA:
    case SQLITE_FORMAT: return true;
    default: return false;
  }
}

// Switching a new file to write-ahead logging takes the file for itself, and SQLite answers
// "database is locked" at once, without its busy wait, when another process is switching or
// setting up the same new file. Such a clash lasts as long as the other's set-up, so it is
// tried again for up to about two seconds, each process at its own pace.
void switchToWal(SQLite::Database& db) {
  const int pace = 5 + static_cast<int>(::getpid() % 7);
  for (int waited = 0;;) {
    try {
      db.execAndGet("PRAGMA journal_mode = WAL");
      return;
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || waited >= 2000) throw;
    }
    ::sqlite3_sleep(pace);
    waited += pace;
  }
}

void removeFiles(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(file.string() + suffix, ec);
  }
}

}  // namespace

URLDiskCache::URLDiskCache(std::filesystem::path directory, std::size_t capacity, std::shared_ptr<Clock> clock)
    : directory_(std::move(directory)),
      file_(directory_ / kFileName),
      capacity_(capacity),
      clock_(clock ? std::move(clock) : Clock::system()) {
  std::lock_guard lock(mutex_);
  if (!setUpLocked()) retryAt_ = clock_->uptime() + retryDelay_;
}

bool URLDiskCache::setUpLocked() {
  std::error_code ec;
  createPrivateDirectories(directory_, ec);
  if (ec) {
    Log::warning(kLog, "no disk cache for now: cannot create {}: {}", directory_.string(), ec.message());
    return false;
  }
  // Two processes setting up the same new file at once can find each other's lock in a way
  // SQLite does not wait out (both asking to write at once); a second attempt then finds
  // the file made.
  Open open = Open::Unavailable;
  for (int attempt = 0; attempt < 3 && open == Open::Unavailable; ++attempt) open = openLocked();
  if (open == Open::Damaged) replaceLocked("the file is not a URL cache");
  return db_ != nullptr;
}

bool URLDiskCache::readyLocked() {
  if (db_) return true;
  const auto now = clock_->uptime();
  if (now < retryAt_) return false;
  if (setUpLocked()) {
    retryDelay_ = std::chrono::seconds(1);
    return true;
  }
  retryAt_ = now + retryDelay_;
  retryDelay_ = std::min<std::chrono::microseconds>(retryDelay_ * 2, std::chrono::minutes(5));
  return false;
}

bool URLDiskCache::isAvailable() const {
  std::lock_guard lock(mutex_);
  return db_ != nullptr;
}

URLDiskCache::~URLDiskCache() = default;

URLDiskCache::Open URLDiskCache::openLocked() {
  db_.reset();
  // A named pipe (or anything but a regular file) where the file or its logs belong would
  // hold the open for ever, or fail it: it is left as it is, and the cache keeps nothing.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = file_.string() + suffix;
    if (std::string kind = nonRegularFileKind(path); !kind.empty()) {
      Log::warning(kLog, "no disk cache for now: {} is {}, not a cache file", path, kind);
      return Open::Unavailable;
    }
  }
  // Made owner-only before SQLite makes it (it would follow the umask); its logs take its
  // mode. A file an older version left readable by others is made owner-only.
  if (const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) keepToOwner(file_.string() + suffix);
  try {
    auto db = std::make_unique<SQLite::Database>(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->setBusyTimeout(2000);
    switchToWal(*db);
    db->exec("PRAGMA synchronous = NORMAL");
    db->exec(
        "CREATE TABLE IF NOT EXISTS replies ("
        " key TEXT PRIMARY KEY NOT NULL, url TEXT NOT NULL, status INTEGER NOT NULL, headers TEXT NOT NULL,"
        " body BLOB NOT NULL, expires INTEGER NOT NULL, cost INTEGER NOT NULL, used INTEGER NOT NULL,"
        " stored INTEGER NOT NULL)");
    // A file from before replies carried the time they were stored: its replies get a time
    // beyond every date, and so count as stale.
    if (!db->execAndGet("SELECT count(*) FROM pragma_table_info('replies') WHERE name = 'stored'").getInt64()) {
      db->exec("ALTER TABLE replies ADD COLUMN stored INTEGER NOT NULL DEFAULT 9223372036854775807");
    }
    // Reads every column, so a table of another layout fails here rather than later.
    db->execAndGet("SELECT count(key), count(url), count(status), count(headers), count(body), count(expires),"
                   " count(cost), coalesce(max(used), 0), count(stored) FROM replies");
    const std::string check = db->execAndGet("PRAGMA quick_check").getString();
    if (check != "ok") {
      Log::warning(kLog, "the disk cache {} fails its check: {}", file_.string(), check);
      return Open::Damaged;
    }
    nextUse_ = db->execAndGet("SELECT coalesce(max(used), 0) FROM replies").getInt64() + 1;
    db_ = std::move(db);
    return Open::Ready;
  } catch (const SQLite::Exception& e) {
    Log::warning(kLog, "cannot open the disk cache {}: {}", file_.string(), e.what());
    return isDamage(e) ? Open::Damaged : Open::Unavailable;
  }
}

void URLDiskCache::replaceLocked(const char* why) {
  Log::warning(kLog, "replacing the disk cache {}: {}", file_.string(), why);
  db_.reset();
  removeFiles(file_);
  if (openLocked() != Open::Ready) Log::warning(kLog, "no disk cache at {}", file_.string());
}

template <class Work>
void URLDiskCache::guardedLocked(const char* what, Work&& work) {
  if (!readyLocked()) return;
  try {
    work(*db_);
  } catch (const SQLite::Exception& e) {
    if (isDamage(e)) {
      replaceLocked(e.what());
    } else {
      Log::warning(kLog, "the disk cache could not {}: {}", what, e.what());
    }
  }
}

std::optional<URLDiskCache::Stored> URLDiskCache::load(const std::string& key, Date now) {
  const std::string name = fileKey(key);
  std::lock_guard lock(mutex_);
  std::optional<Stored> out;
  guardedLocked("read a reply", [&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT url, status, headers, body, expires, stored FROM replies WHERE key = ?");
    query.bind(1, name);
    if (!query.executeStep()) return;
    const Date expires = Date::fromUnixMicros(query.getColumn(4).getInt64());
    const Date storedAt = Date::fromUnixMicros(query.getColumn(5).getInt64());
    // Stored after now: not served. Dropped only when past its time, or stored well after now
    // (another process may have stored it since `now` was read).
    if (storedAt.unixMicros() > now.unixMicros() && storedAt.microsecondsSince(now) <= kStoredAheadMicros &&
        expires.unixMicros() > now.unixMicros()) {
      return;
    }
    if (expires.unixMicros() <= now.unixMicros() || storedAt.unixMicros() > now.unixMicros()) {
      SQLite::Statement drop(db, "DELETE FROM replies WHERE key = ?");
      drop.bind(1, name);
      query.reset();
      drop.exec();
      return;
    }
    Stored stored;
    stored.response.url = query.getColumn(0).getString();
    stored.response.statusCode = query.getColumn(1).getInt();
    stored.response.headers = decodeHeaders(query.getColumn(2).getString());
    const SQLite::Column body = query.getColumn(3);
    if (body.getBytes() > 0) {
      stored.body.assign(static_cast<const char*>(body.getBlob()), static_cast<std::size_t>(body.getBytes()));
    }
    stored.stored = storedAt;
    stored.expires = expires;
    query.reset();
    SQLite::Statement touch(db, "UPDATE replies SET used = ? WHERE key = ?");
    touch.bind(1, nextUse_++);
    touch.bind(2, name);
    touch.exec();
    out = std::move(stored);
  });
  return out;
}

void URLDiskCache::store(const std::string& key, const HTTPURLResponse& response, const std::string& body,
                         Date stored, Date expires) {
  const std::string name = fileKey(key);
  const std::size_t cost = costOf(response, body);
  std::lock_guard lock(mutex_);
  guardedLocked("keep a reply", [&](SQLite::Database& db) {
    if (cost > capacity_ / 20) {
      SQLite::Statement drop(db, "DELETE FROM replies WHERE key = ?");
      drop.bind(1, name);
      drop.exec();
      return;
    }
    SQLite::Statement insert(db,
                             "INSERT OR REPLACE INTO replies (key, url, status, headers, body, expires, cost, used,"
                             " stored) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, name);
    insert.bind(2, response.url);
    insert.bind(3, response.statusCode);
    insert.bind(4, encodeHeaders(response.headers));
    insert.bind(5, body.data(), static_cast<int>(body.size()));
    insert.bind(6, static_cast<std::int64_t>(expires.unixMicros()));
    insert.bind(7, static_cast<std::int64_t>(cost));
    insert.bind(8, nextUse_++);
    insert.bind(9, static_cast<std::int64_t>(stored.unixMicros()));
    insert.exec();
    trimLocked();
  });
}

void URLDiskCache::trimLocked() {
  SQLite::Statement total(*db_, "SELECT coalesce(sum(cost), 0) FROM replies");
  std::int64_t usage = total.executeStep() ? total.getColumn(0).getInt64() : 0;
  while (usage > static_cast<std::int64_t>(capacity_)) {
    SQLite::Statement oldest(*db_, "SELECT key, cost FROM replies ORDER BY used ASC LIMIT 1");
    if (!oldest.executeStep()) break;
    const std::string name = oldest.getColumn(0).getString();
    usage -= oldest.getColumn(1).getInt64();
    oldest.reset();
    SQLite::Statement drop(*db_, "DELETE FROM replies WHERE key = ?");
    drop.bind(1, name);
    drop.exec();
  }
}

void URLDiskCache::remove(const std::string& key) {
  const std::string name = fileKey(key);
  std::lock_guard lock(mutex_);
  guardedLocked("remove a reply", [&](SQLite::Database& db) {
    SQLite::Statement drop(db, "DELETE FROM replies WHERE key = ?");
    drop.bind(1, name);
    drop.exec();
  });
}

void URLDiskCache::removeRepliesFromURLs(const std::vector<std::string>& urls) {
  std::lock_guard lock(mutex_);
  guardedLocked("remove replies of a URL", [&](SQLite::Database& db) {
    SQLite::Statement drop(db, "DELETE FROM replies WHERE url = ?");
    for (const auto& url : urls) {
      drop.bind(1, url);
      drop.exec();
      drop.reset();
    }
  });
}

void URLDiskCache::removeAll() {
  std::lock_guard lock(mutex_);
  guardedLocked("empty itself", [](SQLite::Database& db) { db.exec("DELETE FROM replies"); });
}

void URLDiskCache::removeExpired(Date now) {
  std::lock_guard lock(mutex_);
  guardedLocked("drop stale replies", [&](SQLite::Database& db) {
    SQLite::Statement drop(db, "DELETE FROM replies WHERE expires <= ? OR stored > ?");
    drop.bind(1, static_cast<std::int64_t>(now.unixMicros()));
    drop.bind(2, static_cast<std::int64_t>(now.addingMicroseconds(kStoredAheadMicros).unixMicros()));
    drop.exec();
  });
}

std::size_t URLDiskCache::currentUsage() const {
  std::lock_guard lock(mutex_);
  if (!db_) return 0;
  try {
    return static_cast<std::size_t>(db_->execAndGet("SELECT coalesce(sum(cost), 0) FROM replies").getInt64());
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

}  // namespace velmora::platform::net
