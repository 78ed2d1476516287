#include "platform/net/URLDiskCache.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/PrivateFiles.h"
#include "platform/crypto/Aes.h"
#include "platform/crypto/Cmac.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/RandomBytes.h"

namespace velmora::platform::net {
namespace {

constexpr std::string_view kLog = "url-cache";
constexpr const char* kFileName = "Cache.db";
// A reply stored up to this long after a "now" may have come from another process since that
// now was read; stored later than that, it was stored before the wall clock went back.
constexpr std::int64_t kStoredAheadMicros = 60 * 1000 * 1000;

// The rows: one a reply, in the order they were stored (`seq`, so a store appends to the last
// page of the table), filed under a name (by a unique index) of two halves: the first four
// bytes of the digest of the URL the request named, then the first four of the digest of its
// key, the rest of the key's digest beside it (`name_rest`) to check on a read. So the replies
// fetched from one URL lie together in the name's index, where a write to that URL finds
// them, and a store writes one index of names, not two. Two keys of one URL whose digests
// share their first four bytes are one name: a read under the other key is a miss, and a
// store under either replaces the other's reply. A reply whose own URL is not the one the
// request named (a redirect) also keeps its own URL's digest (`own_url`, by an index of those
// rows only; NULL in the others). A write drops, besides its URL's replies, those of the URLs
// whose digests begin with the same four bytes.
//
// Eviction is a clock over the order of storing, kept in the file (sealed_entries_clock, so
// it goes on across restarts, is shared by the processes using the file and rolls back with
// a store that fails): a hand walks the rows by `seq`, one round after another, and a row read
// in the round before or this one (`used`, the round of its last read, at least the round
// less one) is passed over, while one not read since goes. A row is stored with `used` two
// rounds back (not read); a number past the round is not a read either (an order of use an
// earlier release still writes). Passing over writes nothing; a read writes its row's `used` at most
// once a round, in place (the number keeps its size). A store writes no index of use, which
// would be a third index on every store. A round ends at the row that was newest when it
// began: rows stored since wait for the next round, behind every older one. The first round
// of a file follows the largest `used` it held (an order of use, before), so such rows count
// as not read.
//
// The sum of the costs is the newest row's `added` (the costs of every row stored up to it,
// which the store writes with the row, on a page it writes anyway) less the `total` of the
// one row of sealed_entries_removed (the costs of every row removed since), so a store that
// removes nothing writes no page for the sum, and no trigger ever rewrites a row holding a
// reply. Triggers keep both right for every write, whoever makes it: this release, another
// process, a later release.
constexpr const char* kLayout =
    "CREATE TABLE IF NOT EXISTS sealed_entries ("
    " seq INTEGER PRIMARY KEY, name INTEGER NOT NULL, name_rest BLOB NOT NULL,"
    " status INTEGER NOT NULL, reply BLOB NOT NULL, expires INTEGER NOT NULL, cost INTEGER NOT NULL,"
    " used INTEGER NOT NULL, stored INTEGER NOT NULL, added INTEGER NOT NULL DEFAULT 0, own_url INTEGER);"
    "CREATE UNIQUE INDEX IF NOT EXISTS sealed_entries_by_name ON sealed_entries (name);"
    "DROP INDEX IF EXISTS sealed_entries_by_use;"
    "CREATE INDEX IF NOT EXISTS sealed_entries_by_own_url ON sealed_entries (own_url) WHERE own_url IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS sealed_entries_clock ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), hand INTEGER NOT NULL, round_end INTEGER NOT NULL,"
    " round INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO sealed_entries_clock (id, hand, round_end, round)"
    " SELECT 1, 0, 0, coalesce(max(used), 0) + 2 FROM sealed_entries;"
    // A file emptied numbers its rows from 1 again: its clock starts again with them.
    "CREATE TRIGGER IF NOT EXISTS sealed_entries_emptied AFTER DELETE ON sealed_entries"
    " WHEN NOT EXISTS (SELECT 1 FROM sealed_entries) BEGIN"
    " UPDATE sealed_entries_clock SET hand = 0, round_end = 0 WHERE id = 1; END;"
    "CREATE TABLE IF NOT EXISTS sealed_entries_removed ("
    " id INTEGER PRIMARY KEY CHECK (id = 1), total INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO sealed_entries_removed (id, total) VALUES (1, 0);"
    // A row stored without its `added` (by a writer that does not set it) gets it here.
    "CREATE TRIGGER IF NOT EXISTS sealed_entries_inserted AFTER INSERT ON sealed_entries"
    " WHEN NEW.added IS NOT NEW.cost + coalesce((SELECT added FROM sealed_entries WHERE seq < NEW.seq"
    " ORDER BY seq DESC LIMIT 1), 0) BEGIN"
    " UPDATE sealed_entries SET added = NEW.cost + coalesce((SELECT added FROM sealed_entries"
    " WHERE seq < NEW.seq ORDER BY seq DESC LIMIT 1), 0) WHERE seq = NEW.seq; END;"
    // A row removed counts as removed; when it was the newest, the row newest now holds less
    // `added` than it did, and the removed total loses the difference.
    "CREATE TRIGGER IF NOT EXISTS sealed_entries_deleted AFTER DELETE ON sealed_entries BEGIN"
    " UPDATE sealed_entries_removed SET total = total + OLD.cost - (CASE WHEN NOT EXISTS"
    " (SELECT 1 FROM sealed_entries WHERE seq > OLD.seq) THEN OLD.added - coalesce((SELECT added"
    " FROM sealed_entries WHERE seq < OLD.seq ORDER BY seq DESC LIMIT 1), 0) ELSE 0 END) WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS sealed_entries_cost_changed AFTER UPDATE OF cost ON sealed_entries BEGIN"
    " UPDATE sealed_entries_removed SET total = total + OLD.cost - NEW.cost WHERE id = 1; END;";

constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";

// The statements on rows. Each finds its rows by an index: the name, the reply's own URL, or
// the order of storing. (The sweep of stale replies when the file is opened
// reads every row, as the file's check just before it does.)
constexpr const char* kLoadRow =
    "SELECT seq, name_rest, status, reply, expires, stored, used,"
    " coalesce((SELECT round FROM sealed_entries_clock WHERE id = 1), 0) FROM sealed_entries WHERE name = ?";
constexpr const char* kDropRow = "DELETE FROM sealed_entries WHERE seq = ?";
constexpr const char* kDropName = "DELETE FROM sealed_entries WHERE name = ?";
constexpr const char* kDropKey = "DELETE FROM sealed_entries WHERE name = ? AND name_rest = ?";
constexpr const char* kMarkRead = "UPDATE sealed_entries SET used = ? WHERE seq = ?";
constexpr const char* kStoreRow =
    "INSERT INTO sealed_entries (name, name_rest, status, reply, expires, cost, used, stored, own_url, added)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, max(coalesce((SELECT round FROM sealed_entries_clock WHERE id = 1), 0) - 2, 0),"
    " ?7, ?8, ?6 + coalesce((SELECT added FROM sealed_entries"
    " WHERE seq = (SELECT max(seq) FROM sealed_entries)), 0))";
// The rows the clock's hand passes, from just after it to the end of its round.
constexpr const char* kHandsRows =
    "SELECT seq, cost, used FROM sealed_entries WHERE seq > ? AND seq <= ? ORDER BY seq";
constexpr const char* kLastRow = "SELECT coalesce(max(seq), 0) FROM sealed_entries";
constexpr const char* kClock = "SELECT hand, round_end, round FROM sealed_entries_clock WHERE id = 1";
constexpr const char* kMoveClock =
    "INSERT OR REPLACE INTO sealed_entries_clock (id, hand, round_end, round) VALUES (1, ?, ?, ?)";
constexpr const char* kDropRowsOfURL = "DELETE FROM sealed_entries WHERE name BETWEEN ? AND ?";
constexpr const char* kDropRowsOfOwnURL = "DELETE FROM sealed_entries WHERE own_url = ?";
constexpr const char* kDropStale = "DELETE FROM sealed_entries WHERE expires <= ? OR stored > ?";
constexpr const char* kUsage =
    "SELECT coalesce((SELECT added FROM sealed_entries WHERE seq = (SELECT max(seq) FROM sealed_entries)), 0)"
    " - total FROM sealed_entries_removed WHERE id = 1";
// What the triggers above look up per row.
constexpr const char* kAddedBefore = "SELECT added FROM sealed_entries WHERE seq < ? ORDER BY seq DESC LIMIT 1";
constexpr const char* kAnyAfter = "SELECT 1 FROM sealed_entries WHERE seq > ?";

// The first eight bytes of a digest as a number (big-endian, two's complement).
std::int64_t leadingNumber(const std::vector<std::uint8_t>& digest) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
  return static_cast<std::int64_t>(n);
}

// The digest by which a write to a URL finds the replies fetched from it: its first eight
// bytes, as a number.
std::int64_t urlName(const std::string& url) {
  return leadingNumber(crypto::digest(crypto::DigestAlgorithm::SHA256, "reply url\n" + url));
}

// The names of the replies fetched from the URL so named: those whose first half is the first
// half of its name.
std::pair<std::int64_t, std::int64_t> namesOfURL(std::int64_t url) {
  const auto first = static_cast<std::int64_t>(static_cast<std::uint64_t>(url) & 0xffffffff00000000ULL);
  return {first, first + 0xffffffffLL};
}

// A row of the file: what it is filed under, and the keys that seal what it holds. All of
// them come from the cache key (the request's URL and headers) and the URL, which never reach
// the disk: a reply, its URL and its headers can only be read back by a request that could
// fetch it again, and a token the URL or the headers carry is nowhere in the file.
struct RowKeys {
  std::int64_t url = 0;             // urlName() of the URL
  std::int64_t name = 0;            // four bytes of the URL's digest, four of the key's
  std::vector<std::uint8_t> rest;   // the other 28 bytes of the key's digest
  std::vector<std::uint8_t> cipherKey;
  std::vector<std::uint8_t> macKey;
};

RowKeys rowKeys(const std::string& key, const std::string& url) {
  RowKeys keys;
  const auto digest = crypto::digest(crypto::DigestAlgorithm::SHA256, key);
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 4; ++i) low = (low << 8) | digest[i];
  keys.url = urlName(url);
  keys.name = namesOfURL(keys.url).first | static_cast<std::int64_t>(low);
  keys.rest.assign(digest.begin() + 4, digest.end());
  const auto material = crypto::digest(crypto::DigestAlgorithm::SHA256, "reply sealing\n" + key);
  keys.cipherKey.assign(material.begin(), material.begin() + 16);
  keys.macKey.assign(material.begin() + 16, material.end());
  return keys;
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

void appendField(std::vector<std::uint8_t>& out, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

bool takeField(std::span<const std::uint8_t>& in, std::string& field) {
  if (in.size() < 4) return false;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | in[static_cast<std::size_t>(i)];
  if (in.size() - 4 < n) return false;
  field.assign(reinterpret_cast<const char*>(in.data() + 4), n);
  in = in.subspan(4 + n);
  return true;
}

// The reply's URL, headers and body, encrypted (AES-128-CBC, a fresh IV each time) and then
// authenticated (AES-CMAC over IV and ciphertext): IV, ciphertext, tag.
std::optional<std::vector<std::uint8_t>> seal(const RowKeys& keys, const HTTPURLResponse& response,
                                              const std::string& body) {
  std::vector<std::uint8_t> plain;
  plain.reserve(body.size() + response.url.size() + 256);
  appendField(plain, response.url);
  appendField(plain, encodeHeaders(response.headers));
  plain.insert(plain.end(), body.begin(), body.end());
  std::vector<std::uint8_t> sealed = crypto::randomBytes(crypto::kAesBlockSize);
  const auto cipher = crypto::aes128CbcEncrypt(keys.cipherKey, sealed, plain, crypto::AesPadding::PKCS7);
  if (!cipher) return std::nullopt;
  sealed.insert(sealed.end(), cipher->begin(), cipher->end());
  const auto tag = crypto::aesCmac(keys.macKey, sealed);
  if (!tag) return std::nullopt;
  sealed.insert(sealed.end(), tag->begin(), tag->end());
  return sealed;
}

// What seal() made, or nullopt when it does not check out under these keys.
bool unseal(const RowKeys& keys, std::span<const std::uint8_t> sealed, HTTPURLResponse& response, std::string& body) {
  if (sealed.size() < 2 * crypto::kAesBlockSize + crypto::kCmacLength) return false;
  const auto signedPart = sealed.first(sealed.size() - crypto::kCmacLength);
  const auto tag = crypto::aesCmac(keys.macKey, signedPart);
  if (!tag || !std::equal(tag->begin(), tag->end(), sealed.end() - crypto::kCmacLength)) return false;
  const auto plain = crypto::aes128CbcDecrypt(keys.cipherKey, signedPart.first(crypto::kAesBlockSize),
                                              signedPart.subspan(crypto::kAesBlockSize), crypto::AesPadding::PKCS7);
  if (!plain) return false;
  std::span<const std::uint8_t> in(*plain);
  std::string headers;
  if (!takeField(in, response.url) || !takeField(in, headers)) return false;
  response.headers = decodeHeaders(headers);
  body.assign(reinterpret_cast<const char*>(in.data()), in.size());
  return true;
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

// Earlier versions kept each reply's URL and headers in clear (table "replies"), tokens
// among them: the table goes, its pages are overwritten, and the log is folded into the file
// and emptied, so that nothing of it is left on the disk. An earlier version that opens the
// file again makes its table afresh; the next open here drops it again.
void dropRepliesKeptInClear(SQLite::Database& db) {
  if (!db.tableExists("replies")) return;
  Log::info(kLog, "dropping the replies an earlier version kept in clear in {}", db.getFilename());
  db.exec("DROP TABLE replies");
  try {
    db.exec("VACUUM");
  } catch (const SQLite::Exception& e) {
    // Another process reading the file holds the old pages for now; they were overwritten.
    Log::info(kLog, "the disk cache could not be compacted: {}", e.what());
  }
  db.execAndGet("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The layout the release before kept its sealed replies in: filed under their keys' digests as
// text, with the sum of their costs in a table of its own that its triggers keep.
constexpr const char* kLayoutOfTheReleaseBefore =
    "CREATE TABLE sealed_replies ("
    " key TEXT PRIMARY KEY NOT NULL, url TEXT NOT NULL, status INTEGER NOT NULL, reply BLOB NOT NULL,"
    " expires INTEGER NOT NULL, cost INTEGER NOT NULL, used INTEGER NOT NULL, stored INTEGER NOT NULL);"
    "CREATE INDEX sealed_replies_by_use ON sealed_replies (used);"
    "CREATE INDEX sealed_replies_by_url ON sealed_replies (url);"
    "CREATE TABLE sealed_usage (id INTEGER PRIMARY KEY CHECK (id = 1), total INTEGER NOT NULL);"
    "INSERT INTO sealed_usage (id, total) VALUES (1, 0);"
    "CREATE TRIGGER sealed_usage_replaced BEFORE INSERT ON sealed_replies BEGIN"
    " UPDATE sealed_usage SET total = total - coalesce((SELECT cost FROM sealed_replies WHERE key = NEW.key), 0)"
    " WHERE id = 1; END;"
    "CREATE TRIGGER sealed_usage_inserted AFTER INSERT ON sealed_replies BEGIN"
    " UPDATE sealed_usage SET total = total + NEW.cost WHERE id = 1; END;"
    "CREATE TRIGGER sealed_usage_deleted AFTER DELETE ON sealed_replies BEGIN"
    " UPDATE sealed_usage SET total = total - OLD.cost WHERE id = 1; END;"
    "CREATE TRIGGER sealed_usage_updated AFTER UPDATE OF cost ON sealed_replies BEGIN"
    " UPDATE sealed_usage SET total = total - OLD.cost + NEW.cost WHERE id = 1; END;";

// The sealed replies the release before kept are dropped, not copied: copying a full file's
// replies would hold the first open for seconds. Their tables go whole, so their pages are
// only put on the free list (a few pages written, whatever the size); those pages keep sealed
// bytes until they are used again, as any page freed whole does. The tables are made again,
// empty, in that release's layout: a process of it that still has the file open, or opens it
// again, goes on working on them (rather than finding its table gone, taking the file for
// damaged and replacing it), and what it keeps there, which this release neither reads nor
// counts, is dropped at the next open here.
void dropRowsOfTheReleaseBefore(SQLite::Database& db) {
  if (!db.tableExists("sealed_replies") && !db.tableExists("sealed_usage")) return;
  if (db.tableExists("sealed_replies") && db.tableExists("sealed_usage") &&
      db.execAndGet("SELECT NOT EXISTS (SELECT 1 FROM sealed_replies)").getInt() != 0) {
    return;
  }
  Log::info(kLog, "dropping the replies the release before kept in {}", db.getFilename());
  db.exec("DROP TABLE IF EXISTS sealed_replies; DROP TABLE IF EXISTS sealed_usage");
  db.exec(kLayoutOfTheReleaseBefore);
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
  prepared_.clear();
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
    // What an earlier version kept in clear is overwritten wherever it lies, free pages
    // included (dropRepliesKeptInClear); the sealed rows after it are overwritten where their
    // pages are written anyway: a page freed whole keeps sealed bytes, which only a request
    // that could fetch the reply again unseals, until it is used again. Zeroing every freed
    // page would double the writes of an eviction.
    db->exec("PRAGMA secure_delete = ON");
    dropRepliesKeptInClear(*db);
    db->exec("PRAGMA secure_delete = FAST");
    {
      SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
      dropRowsOfTheReleaseBefore(*db);
      // Each row: the digests of the cache key and of the reply's URL, and the reply sealed
      // under keys only the cache key gives (seal()).
      db->exec(kLayout);
      transaction.commit();
    }
    // Reads every column, so a table of another layout fails here rather than later.
    db->execAndGet("SELECT count(name), count(name_rest), count(status), count(reply), count(expires),"
                   " count(cost), coalesce(max(used), 0), count(stored), count(added), count(own_url)"
                   " FROM sealed_entries");
    db->execAndGet(kUsage);
    const std::string check = db->execAndGet("PRAGMA quick_check").getString();
    if (check != "ok") {
      Log::warning(kLog, "the disk cache {} fails its check: {}", file_.string(), check);
      return Open::Damaged;
    }
    db_ = std::move(db);
    return Open::Ready;
  } catch (const SQLite::Exception& e) {
    Log::warning(kLog, "cannot open the disk cache {}: {}", file_.string(), e.what());
    return isDamage(e) ? Open::Damaged : Open::Unavailable;
  }
}

void URLDiskCache::replaceLocked(const char* why) {
  Log::warning(kLog, "replacing the disk cache {}: {}", file_.string(), why);
  prepared_.clear();
  db_.reset();
  removeFiles(file_);
  if (openLocked() != Open::Ready) Log::warning(kLog, "no disk cache at {}", file_.string());
}

SQLite::Statement& URLDiskCache::preparedLocked(const char* sql) {
  auto& statement = prepared_[sql];
  if (!statement) {
    statement = std::make_unique<SQLite::Statement>(*db_, sql);
  } else {
    statement->reset();
    statement->clearBindings();
  }
  return *statement;
}

template <class Work>
void URLDiskCache::guardedLocked(const char* what, Work&& work) {
  if (!readyLocked()) return;
  try {
    work(*db_);
    // No statement keeps reading (and holding a snapshot of the file) past its call.
    for (auto& [sql, statement] : prepared_) statement->tryReset();
  } catch (const SQLite::Exception& e) {
    // (Resetting the statement that failed answers its failure again: not thrown twice.)
    for (auto& [sql, statement] : prepared_) statement->tryReset();
    if (isDamage(e)) {
      replaceLocked(e.what());
    } else {
      Log::warning(kLog, "the disk cache could not {}: {}", what, e.what());
    }
  }
}

std::optional<URLDiskCache::Stored> URLDiskCache::load(const std::string& key, const std::string& url, Date now) {
  const RowKeys keys = rowKeys(key, url);
  std::lock_guard lock(mutex_);
  std::optional<Stored> out;
  guardedLocked("read a reply", [&](SQLite::Database&) {
    SQLite::Statement& query = preparedLocked(kLoadRow);
    query.bind(1, keys.name);
    if (!query.executeStep()) return;
    // Another key's reply under the same name: a miss, and that reply stays.
    const SQLite::Column rest = query.getColumn(1);
    if (rest.getBytes() != static_cast<int>(keys.rest.size()) ||
        !std::equal(keys.rest.begin(), keys.rest.end(), static_cast<const std::uint8_t*>(rest.getBlob()))) {
      return;
    }
    const std::int64_t seq = query.getColumn(0).getInt64();
    const Date expires = Date::fromUnixMicros(query.getColumn(4).getInt64());
    const Date storedAt = Date::fromUnixMicros(query.getColumn(5).getInt64());
    // Stored after now: not served. Dropped only when past its time, or stored well after now
    // (another process may have stored it since `now` was read).
    if (storedAt.unixMicros() > now.unixMicros() && storedAt.microsecondsSince(now) <= kStoredAheadMicros &&
        expires.unixMicros() > now.unixMicros()) {
      return;
    }
    Stored stored;
    stored.response.statusCode = query.getColumn(2).getInt();
    const SQLite::Column sealed = query.getColumn(3);
    const std::span<const std::uint8_t> sealedBytes(static_cast<const std::uint8_t*>(sealed.getBlob()),
                                                    static_cast<std::size_t>(std::max(sealed.getBytes(), 0)));
    const bool stale = expires.unixMicros() <= now.unixMicros() || storedAt.unixMicros() > now.unixMicros();
    // A reply that does not unseal under its own key was damaged on the disk.
    if (stale || !unseal(keys, sealedBytes, stored.response, stored.body)) {
      if (!stale) Log::warning(kLog, "a reply in the disk cache {} does not check out; dropped", file_.string());
      query.reset();
      SQLite::Statement& drop = preparedLocked(kDropRow);
      drop.bind(1, seq);
      drop.exec();
      return;
    }
    stored.stored = storedAt;
    stored.expires = expires;
    const std::int64_t readIn = query.getColumn(6).getInt64();
    const std::int64_t round = query.getColumn(7).getInt64();
    query.reset();
    if (readIn != round) {
      SQLite::Statement& mark = preparedLocked(kMarkRead);
      mark.bind(1, round);
      mark.bind(2, seq);
      mark.exec();
    }
    out = std::move(stored);
  });
  return out;
}

void URLDiskCache::store(const std::string& key, const std::string& url, const HTTPURLResponse& response,
                         const std::string& body, Date stored, Date expires) {
  const RowKeys keys = rowKeys(key, url);
  const std::size_t cost = costOf(response, body);
  const auto sealed = cost > capacity_ / 20 ? std::nullopt : seal(keys, response, body);
  const std::int64_t ownURL = response.url == url ? keys.url : urlName(response.url);
  const bool redirected = ownURL != keys.url;
  std::lock_guard lock(mutex_);
  guardedLocked("keep a reply", [&](SQLite::Database& db) {
    if (!sealed) {  // too large to keep, or the crypto library failed
      SQLite::Statement& drop = preparedLocked(kDropKey);
      drop.bind(1, keys.name);
      drop.bind(2, keys.rest.data(), static_cast<int>(keys.rest.size()));
      drop.exec();
      return;
    }
    // The room for the reply and the reply are written together, once; the room is made
    // first, so that the reply takes the pages the replies it evicts leave. What was filed
    // under the name goes first (the triggers count it removed).
    // BEGIN and COMMIT are prepared once, as the other statements; a failure before the
    // commit rolls back.
    preparedLocked(kBegin).exec();
    struct RollBackUnlessCommitted {
      SQLite::Database& db;
      bool committed = false;
      ~RollBackUnlessCommitted() {
        if (committed) return;
        try {
          db.exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
          // Nothing was begun, or SQLite rolled back itself.
        }
      }
    } transaction{db};
    {
      SQLite::Statement& replaced = preparedLocked(kDropName);
      replaced.bind(1, keys.name);
      replaced.exec();
    }
    trimLocked(static_cast<std::int64_t>(cost));
    SQLite::Statement& insert = preparedLocked(kStoreRow);
    insert.bind(1, keys.name);
    insert.bind(2, keys.rest.data(), static_cast<int>(keys.rest.size()));
    insert.bind(3, response.statusCode);
    insert.bind(4, sealed->data(), static_cast<int>(sealed->size()));
    insert.bind(5, static_cast<std::int64_t>(expires.unixMicros()));
    insert.bind(6, static_cast<std::int64_t>(cost));
    insert.bind(7, static_cast<std::int64_t>(stored.unixMicros()));
    if (redirected) insert.bind(8, ownURL);  // else NULL
    insert.exec();
    preparedLocked(kCommit).exec();
    transaction.committed = true;
  });
}

std::int64_t URLDiskCache::usageLocked() {
  SQLite::Statement& usage = preparedLocked(kUsage);
  const std::int64_t total = usage.executeStep() ? usage.getColumn(0).getInt64() : 0;
  usage.reset();
  return total;
}

void URLDiskCache::trimLocked(std::int64_t incoming) {
  std::int64_t excess = usageLocked() + incoming - static_cast<std::int64_t>(capacity_);
  if (excess <= 0) return;
  // Once the file is full, a store makes room for a 64th of the capacity more than it
  // needs, so that the next stores make none: the evictions of many stores share their
  // writes of the same pages of the names' index.
  // (At most 1,024 rows more than it needs, so that a file of small replies does not hold a
  // store for the thousands of them a 64th may be.)
  const std::int64_t needed = excess;
  excess += static_cast<std::int64_t>(capacity_ / 64);
  constexpr std::size_t kMostEvictedForRoom = 1024;
  std::size_t evictedForRoom = 0;
  std::int64_t hand = 0, roundEnd = 0, round = 2;
  {
    SQLite::Statement& clock = preparedLocked(kClock);
    if (clock.executeStep()) {
      hand = clock.getColumn(0).getInt64();
      roundEnd = clock.getColumn(1).getInt64();
      round = clock.getColumn(2).getInt64();
    }
    clock.reset();
  }
  // Read rows are passed over up to half the capacity's worth a trim, and 32,768 of them:
  // past that the rows go as they come, so what one store reads of the file stays bounded
  // whatever was read.
  const auto passable = static_cast<std::int64_t>(capacity_ / 2);
  constexpr int kMostPassed = 32768;
  std::int64_t passed = 0, freed = 0;
  int passedRows = 0;
  const auto wanted = [&] {
    return freed < needed || (freed < excess && evictedForRoom < kMostEvictedForRoom);
  };
  for (int rounds = 0; wanted() && rounds < 3;) {
    if (hand >= roundEnd) {
      SQLite::Statement& last = preparedLocked(kLastRow);
      roundEnd = last.executeStep() ? last.getColumn(0).getInt64() : 0;
      last.reset();
      hand = 0;
      ++round;
      ++rounds;
      if (roundEnd == 0) break;  // nothing left to evict
    }
    std::vector<std::int64_t> evicted;
    {
      SQLite::Statement& rows = preparedLocked(kHandsRows);
      rows.bind(1, hand);
      rows.bind(2, roundEnd);
      bool more = false;
      while (wanted() && (more = rows.executeStep())) {
        hand = rows.getColumn(0).getInt64();
        const std::int64_t cost = rows.getColumn(1).getInt64();
        const std::int64_t readIn = rows.getColumn(2).getInt64();
        if (readIn >= round - 1 && readIn <= round && passed < passable && passedRows < kMostPassed) {
          passed += cost;
          ++passedRows;
        } else {
          evicted.push_back(hand);
          freed += cost;
          if (freed > needed) ++evictedForRoom;
        }
      }
      if (!more) hand = roundEnd;  // the round is over
      rows.reset();
    }
    for (const auto seq : evicted) {
      SQLite::Statement& drop = preparedLocked(kDropRow);
      drop.bind(1, seq);
      drop.exec();
    }
  }
  SQLite::Statement& move = preparedLocked(kMoveClock);
  move.bind(1, hand);
  move.bind(2, roundEnd);
  move.bind(3, round);
  move.exec();
}

void URLDiskCache::remove(const std::string& key, const std::string& url) {
  const RowKeys keys = rowKeys(key, url);
  std::lock_guard lock(mutex_);
  guardedLocked("remove a reply", [&](SQLite::Database&) {
    SQLite::Statement& drop = preparedLocked(kDropKey);
    drop.bind(1, keys.name);
    drop.bind(2, keys.rest.data(), static_cast<int>(keys.rest.size()));
    drop.exec();
  });
}

void URLDiskCache::removeRepliesFromURLs(const std::vector<std::string>& urls) {
  std::lock_guard lock(mutex_);
  guardedLocked("remove replies of a URL", [&](SQLite::Database&) {
    for (const auto& url : urls) {
      const std::int64_t name = urlName(url);
      const auto [first, last] = namesOfURL(name);
      SQLite::Statement& drop = preparedLocked(kDropRowsOfURL);
      drop.bind(1, first);
      drop.bind(2, last);
      drop.exec();
      SQLite::Statement& dropOther = preparedLocked(kDropRowsOfOwnURL);
      dropOther.bind(1, name);
      dropOther.exec();
    }
  });
}

void URLDiskCache::removeAll() {
  std::lock_guard lock(mutex_);
  guardedLocked("empty itself", [](SQLite::Database& db) { db.exec("DELETE FROM sealed_entries"); });
}

void URLDiskCache::removeExpired(Date now) {
  std::lock_guard lock(mutex_);
  guardedLocked("drop stale replies", [&](SQLite::Database& db) {
    SQLite::Statement drop(db, kDropStale);
    drop.bind(1, static_cast<std::int64_t>(now.unixMicros()));
    drop.bind(2, static_cast<std::int64_t>(now.addingMicroseconds(kStoredAheadMicros).unixMicros()));
    drop.exec();
  });
}

std::size_t URLDiskCache::currentUsage() const {
  std::lock_guard lock(mutex_);
  if (!db_) return 0;
  try {
    SQLite::Statement usage(*db_, kUsage);
    return static_cast<std::size_t>(std::max<std::int64_t>(usage.executeStep() ? usage.getColumn(0).getInt64() : 0, 0));
  } catch (const SQLite::Exception&) {
    return 0;
  }
}

std::vector<std::string_view> URLDiskCache::statements() {
  return {kLoadRow,       kDropRow,          kDropName, kDropKey, kMarkRead,    kStoreRow, kHandsRows, kLastRow,
          kClock,         kMoveClock,        kDropRowsOfURL,      kDropRowsOfOwnURL,        kUsage,    kAddedBefore,
          kAnyAfter};
}

}  // namespace velmora::platform::net
