#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/BoundedFileLock.h"
#include "platform/core/Value.h"
#include "platform/defaults/BinaryPropertyList.h"

namespace velmora::platform {

// The app's user defaults: a dictionary of small values kept in one binary property-list
// file.
//
// Values change in memory at once; synchronize() writes them to a temporary file beside
// the real one, flushes it to disk and renames it over the real one, so a crash leaves
// either the old file or the new one, never a mixture. The file is read when the defaults
// are opened (a corrupt, empty or cut file opens empty, logged) and again by each
// synchronize() that has something to write.
//
// Several processes (or several objects in one process) may keep defaults in the same
// file. A write holds an exclusive advisory lock (flock) on "<file>.lock" beside it, reads
// the file as it is now and puts this object's changes since its last write on top (its
// own changes win, removals included), so a key another writer set or removed is kept as
// that writer left it; after a write, the values read here are the merged ones. The file's
// bytes are decoded again only when they differ from those this object last read or wrote
// (it keeps a copy of them): a write costs one read and one encoding of the file, and when
// the file holds what this object last wrote and the changes only give keys already there new
// scalar values, not even that encoding: those values are replaced in the bytes it keeps (the
// very bytes a whole encoding would make; see BinaryPropertyList::Rewriter). A writer
// stopped while it holds the lock makes the others' synchronize() wait for it, for at most
// lockWait() (kDefaultLockWait unless set): then synchronize() answers false and the
// changes stay pending for the next one. A lock file that cannot be opened (a folder at its
// path, another user's file) counts as a lock held elsewhere: nothing is written without it,
// synchronize() answers false, and a later one writes the changes once the lock can be had. Something other than a regular file at the path
// (a folder, a named pipe) is never read nor replaced: the defaults open empty and
// synchronize() answers false. Temporary
// files ("<file>.tmp-*") exist only while their writer holds the lock: opening removes
// them only when it can take the lock, so another process's write in flight is never
// touched, and those a crash left behind go at a later open.
//
// What can be stored is what BinaryPropertyList keeps; setObject refuses the rest. Typed
// reads answer nullopt for a missing key and for a value of another kind. Thread-safe.
class UserDefaults {
 public:
  // Opens the defaults kept in `file` (which need not exist yet). An empty path keeps them in
  // memory only: they start empty and synchronize() answers false (logged once).
  static std::shared_ptr<UserDefaults> open(std::filesystem::path file);

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;
  // Writes changes not yet synchronised.
  ~UserDefaults();

  const std::filesystem::path& path() const { return path_; }

  Value objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<bool> boolForKey(std::string_view key) const;
  // An integer (a stored UInt that fits included); a double does not count.
  std::optional<std::int64_t> integerForKey(std::string_view key) const;
  // Any number, an integer converted to the nearest double.
  std::optional<double> doubleForKey(std::string_view key) const;
  std::optional<Date> dateForKey(std::string_view key) const;
  std::optional<Bytes> dataForKey(std::string_view key) const;
  std::optional<Array> arrayForKey(std::string_view key) const;
  std::optional<Dict> dictionaryForKey(std::string_view key) const;
  Dict dictionaryRepresentation() const;

  // Sets the value under key; an Absent value removes the key. A value the file cannot
  // keep is refused: logged, nothing changes, and the answer is false.
  bool setObject(std::string_view key, Value value);
  void removeObjectForKey(std::string_view key);

  // Writes this object's changes since its last write, merged with the file as it is now
  // (see above). True at once when there are none. False (logged) when the file could not
  // be written, the writers' lock could not be opened, or another process held it for longer
  // than lockWait(); the changes stay in memory for the next try.
  bool synchronize();

  // How long synchronize() (and the write on destruction) waits for another writer.
  static constexpr std::chrono::milliseconds kDefaultLockWait{2000};
  void setLockWait(std::chrono::milliseconds wait);
  std::chrono::milliseconds lockWait() const;

 private:
  explicit UserDefaults(std::filesystem::path file);
  void load();
  void removeStaleTemporaries();
  bool writeFile(const std::string& bytes);
  // A descriptor holding the writers' lock, waiting at most lockWait() for it; else -1 and
  // why (EWOULDBLOCK: another process held it all along). Called under writeMutex_.
  int lockForWriting(int& error);

  // A change not yet written: which change made it. The new value is the one values_ holds
  // under the key (none for a removal).
  struct Pending {
    std::uint64_t change = 0;
  };

  const std::filesystem::path path_;
  std::mutex writeMutex_;  // one file write at a time, in the order the snapshots were taken
  mutable std::mutex mutex_;
  Dict values_;
  defaults::BinaryPropertyList::Extent extent_;  // what values_ weighs against the file's limits
  std::map<std::string, Pending, std::less<>> pending_;  // by key, the changes the file lacks
  std::uint64_t changes_ = 0;                             // bumped by every change
  std::atomic<std::int64_t> lockWaitMillis_{kDefaultLockWait.count()};
  std::atomic<bool> memoryOnlyReported_{false};
  BoundedFileLock::Carry lockWaiting_;  // a wait for the lock a call gave up on; under writeMutex_
  // The file's bytes as this object last read or wrote them (under writeMutex_), when
  // fileBytesKnown_: while the file still holds exactly these, values_ is what they decode to
  // with pending_ on top, so a write need not decode them again.
  std::string fileBytes_;
  bool fileBytesKnown_ = false;
  // fileBytes_ are what the writer made of the values written (this object wrote them, and
  // did not only read them): a write of new values for keys already there may then replace
  // those values in them through rewriter_, whose index follows fileBytes_ (built at the
  // first such write; about 2.3 MB at 100,000 keys beside the 5.7 MB of bytes kept).
  bool fileBytesEncoded_ = false;
  defaults::BinaryPropertyList::Rewriter rewriter_;
};

}  // namespace velmora::platform
