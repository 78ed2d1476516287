#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/net/HTTPURLResponse.h"

namespace SQLite {
class Database;
class Statement;
}

namespace velmora::platform::net {

// The disk tier of a URL cache: replies kept in one SQLite file ("Cache.db") in a folder of
// their own, so they outlive the process. The cache key (the request's URL and headers,
// credentials included, and a token a URL may carry) never reaches the disk, nor does
// anything from which it can be read: each reply is filed under digests of its key and URL, and its
// URL, headers and body are encrypted and authenticated under keys made from the cache key,
// so only a request that could fetch the reply again reads it back (and a reply that does
// not check out is dropped); the URL it came from is kept as a digest too, for a write to
// that URL to find it. Deleted rows are overwritten where their pages are written anyway (a
// page freed whole keeps sealed bytes until it is used again). A file an earlier version wrote, which
// held URLs and headers in clear, loses those replies when opened, and nothing of them is
// left in the file or its log. The file holds at most `capacity` bytes of replies, counted as their bodies,
// URLs and headers: past that the replies go oldest first, by a clock kept in the file (the
// one least recently stored, unless it was read in the clock's round before or this one: then
// it is passed over), and a reply larger than a twentieth of the capacity is not kept. A file that is not such a cache (another
// program's, a torn or corrupt one) is removed and made afresh, also when the damage only
// shows while it is in use. Several processes may share the folder: the file is opened with
// a busy timeout of two seconds. When the folder or the file cannot be used (another process
// holds it locked while creating it, the folder cannot be made), the tier keeps nothing for
// now and tries again at a later use: one second after the failure, then after twice as
// long each time it fails again, at most every five minutes (by the clock's uptime).
// Every statement finds its rows by an index (the name, the order of storing), and the sum of the sizes is kept in the file, by triggers in step with every
// write, so no store, eviction or invalidation reads the whole file. A reply is filed under a
// name of two halves: four bytes of the digest of the URL its request named, four of its
// key's digest (the rest checked on a read), so a write to a URL finds that URL's replies in
// the one index of names. Two keys of one URL that share those four bytes share one place (a
// read under the other is a miss, a store replaces the other's reply); a write to a URL also
// drops the replies of URLs whose digests begin with the same four bytes. A reply whose own
// URL differs from the one its request named is listed under its own URL as well. The replies
// the releases before kept sealed are dropped at the first open (15-30 ms for a full
// 100 MiB file), and their tables made again, empty, for a process of such a release.
// Thread-safe; every call works on the file at once, on the calling thread.
class URLDiskCache {
 public:
  struct Stored {
    HTTPURLResponse response;
    std::string body;
    Date stored;
    Date expires;
  };

  URLDiskCache(std::filesystem::path directory, std::size_t capacity, std::shared_ptr<Clock> clock = Clock::system());
  ~URLDiskCache();
  URLDiskCache(const URLDiskCache&) = delete;
  URLDiskCache& operator=(const URLDiskCache&) = delete;

  // The reply filed under `key` while it is fresh at `now`: stored at or before `now` and
  // expiring after it. One stored after `now` counts as stale (the wall clock went back
  // since, by an unknown length). One past its time is removed, and so is one stored more
  // than a minute after `now` (less may be another process's reply stored since `now`).
  // `url` is the URL of the request the key stands for: a write to it drops the reply.
  std::optional<Stored> load(const std::string& key, const std::string& url, Date now);
  // Files the reply (replacing what was under the key), then trims the file to capacity. A
  // write to `url` or to the reply's own URL drops it.
  void store(const std::string& key, const std::string& url, const HTTPURLResponse& response,
             const std::string& body, Date stored, Date expires);
  void remove(const std::string& key, const std::string& url);
  // Drops every reply fetched from one of these URLs (named by its request, or its own).
  void removeRepliesFromURLs(const std::vector<std::string>& urls);
  void removeAll();
  // Drops every reply past its time at `now`, or stored more than a minute after it.
  void removeExpired(Date now);

  std::size_t capacity() const { return capacity_; }
  std::size_t currentUsage() const;
  // The cache file; it exists once the tier could be set up.
  const std::filesystem::path& file() const { return file_; }
  // Whether the file is open and in use now.
  bool isAvailable() const;
  // Every statement the tier runs on the rows of its file (with "?" for each value), for the
  // checks of how each finds its rows.
  static std::vector<std::string_view> statements();

 private:
  enum class Open { Ready, Damaged, Unavailable };
  Open openLocked();
  // Makes the folder and opens the file; true when it is ready.
  bool setUpLocked();
  // Whether the file is open, setting it up again first when a failed attempt is old enough.
  bool readyLocked();
  // Closes the file, removes it and opens a fresh one.
  void replaceLocked(const char* why);
  // Runs `work` on the open file; a failure that says the file is damaged replaces it.
  template <class Work>
  void guardedLocked(const char* what, Work&& work);
  // Evicts replies, by the clock, until `incoming` more bytes fit within the capacity.
  void trimLocked(std::int64_t incoming);
  // The statement for `sql` (one of the file's statements), prepared once per open file,
  // reset and with no values bound.
  SQLite::Statement& preparedLocked(const char* sql);
  // The sum of the costs of the rows, as the file keeps it.
  std::int64_t usageLocked();

  const std::filesystem::path directory_;
  const std::filesystem::path file_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> prepared_;  // on db_; go before it
  const std::shared_ptr<Clock> clock_;
  std::chrono::microseconds retryAt_{0};
  std::chrono::microseconds retryDelay_{std::chrono::seconds(1)};
};

}  // namespace velmora::platform::net
