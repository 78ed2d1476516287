#include "platform/defaults/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/BoundedFileLock.h"
#include "platform/core/Log.h"
#include "platform/core/PrivateFiles.h"
#include "platform/core/Uuid.h"
#include "platform/defaults/BinaryPropertyList.h"

namespace velmora::platform {
namespace {

constexpr std::string_view kLog = "defaults";

// Temporary files are named "<file>.tmp-<pid>-<random>" so a stale one is recognised at open.
std::string temporaryPrefix(const std::filesystem::path& file) { return file.filename().string() + ".tmp-"; }

// Every process that writes the file takes an exclusive flock on "<file>.lock" for the
// whole read-merge-write, and keeps its temporary file only while it holds it: whoever
// holds the lock knows that no temporary file is in use. The lock file itself is never
// removed (a removed lock file would let two writers lock two different files).
std::string lockPathFor(const std::filesystem::path& file) { return file.string() + ".lock"; }

// The file a write lands in: the path itself, or the file a symbolic link there names
// (through a chain of links, each relative to its own folder), so that the rename replaces
// the target and leaves the link in place. A link naming nothing yet is written through:
// the target is created. Nullopt for a chain that loops or runs too long.
std::optional<std::filesystem::path> fileBehindLinks(const std::filesystem::path& file) {
  std::filesystem::path at = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return at;
    const std::filesystem::path named = std::filesystem::read_symlink(at, ec);
    if (ec) return std::nullopt;
    at = named.is_absolute() ? named : at.parent_path() / named;
  }
  return std::nullopt;
}

// An exclusive flock on the writers' lock file, held while the object lives.
class FileLock {
 public:
  // Tries once, without waiting.
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    int rc = 0;
    do {
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Takes a descriptor that holds the lock (or -1 and why not).
  FileLock(int fd, int error) : fd_(fd), error_(fd >= 0 ? 0 : error) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Another process held the lock all the time this one waited.
  bool busy() const { return fd_ < 0 && error_ == EWOULDBLOCK; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

enum class FileState { Missing, Read, Unreadable, NotAFile };

// Reads the defaults file's bytes. Unreadable (with the reason, phrased after the file's
// name) when it is there but cannot be read whole; NotAFile when something other than a
// regular file is at its path (a folder, a named pipe, a device), which is judged on the
// opened descriptor and never read: opening does not wait for a pipe's writer.
FileState readFileBytes(const std::filesystem::path& path, std::string& bytes, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return FileState::Missing;
    reason = std::string("could not be opened: ") + std::strerror(errno);
    return FileState::Unreadable;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    reason = "is not a regular file";
    return FileState::NotAFile;
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > defaults::BinaryPropertyList::kMaxFileBytes) {
    ::close(fd);
    reason = "is too large to read";
    return FileState::Unreadable;
  }
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) {
    reason = "could not be read";
    return FileState::Unreadable;
  }
  return FileState::Read;
}

// Decodes the file's bytes: Unreadable (with the reason) when they do not hold a dictionary.
FileState decodeFileBytes(const std::string& bytes, Dict& out, std::string& reason, std::vector<std::string>& skipped) {
  std::string why;
  auto dict = defaults::BinaryPropertyList::decode(bytes.data(), bytes.size(), &why, &skipped);
  if (!dict) {
    reason = "is unreadable (" + why + ")";
    return FileState::Unreadable;
  }
  out = std::move(*dict);
  return FileState::Read;
}

// Puts the values of the changed keys on top of a dictionary: a key `values` lacks is erased.
template <class Changes>
void applyChanges(Dict& dict, const Changes& changes, const Dict& values) {
  for (const auto& [key, change] : changes) {
    if (auto from = values.find(key); from != values.end()) {
      dict.insert_or_assign(key, from->second);
    } else if (auto it = dict.find(key); it != dict.end()) {
      dict.erase(it);
    }
  }
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::open(std::filesystem::path file) {
  std::shared_ptr<UserDefaults> d(new UserDefaults(std::move(file)));
  d->load();
  return d;
}

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) {}

void UserDefaults::setLockWait(std::chrono::milliseconds wait) {
  lockWaitMillis_.store(std::max<std::int64_t>(wait.count(), 0));
}

std::chrono::milliseconds UserDefaults::lockWait() const { return std::chrono::milliseconds(lockWaitMillis_.load()); }

UserDefaults::~UserDefaults() {
  bool dirty = false;
  {
    std::lock_guard lock(mutex_);
    dirty = !pending_.empty();
  }
  if (!dirty) return;
  // A failed last write is logged, never thrown: this may run among the statics at exit.
  try {
    synchronize();
  } catch (const std::exception& e) {
    Log::error(kLog, "cannot write {} on close: {}", path_.string(), e.what());
  } catch (...) {
    Log::error(kLog, "cannot write {} on close", path_.string());
  }
}

void UserDefaults::load() {
  if (path_.empty()) return;  // kept in memory only
  removeStaleTemporaries();
  Dict dict;
  std::string bytes;
  std::string reason;
  std::vector<std::string> skipped;
  FileState state = readFileBytes(path_, bytes, reason);
  if (state == FileState::Read) state = decodeFileBytes(bytes, dict, reason, skipped);
  switch (state) {
    case FileState::Missing:
      return;  // no file yet: empty defaults
    case FileState::Unreadable:
    case FileState::NotAFile:
      Log::warning(kLog, "{} {}; starting empty", path_.string(), reason);
      return;
    case FileState::Read:
      break;
  }
  for (const std::string& key : skipped) Log::warning(kLog, "{}: the value of \"{}\" cannot be read; left out", path_.string(), key);
  {
    std::lock_guard writing(writeMutex_);
    fileBytes_ = std::move(bytes);
    fileBytesKnown_ = true;
  }
  std::lock_guard lock(mutex_);
  values_ = std::move(dict);
  extent_ = defaults::BinaryPropertyList::extentOfEntries(values_);
}

void UserDefaults::removeStaleTemporaries() {
  std::error_code ec;
  // Writes, their temporary files and their lock are beside the file a link names.
  const std::filesystem::path file = fileBehindLinks(path_).value_or(path_);
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const std::string prefix = temporaryPrefix(file);
  std::vector<std::filesystem::path> found;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(it->path());
  }
  if (found.empty()) return;
  // A writer keeps its temporary file only while it holds the lock: with the lock taken
  // here, every temporary file is left over from a writer that died. When another process
  // holds it, one of them may be that process's write in flight: they wait for a later open.
  FileLock lock(lockPathFor(file));
  if (!lock.held()) {
    Log::debug(kLog, "{} is being written by another process; temporary files are left for a later open",
              path_.string());
    return;
  }
  for (const auto& p : found) {
    std::error_code rm;
    std::filesystem::remove(p, rm);
    Log::info(kLog, "removed the stale temporary file {}", p.string());
  }
}

Value UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? Value() : it->second;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.string()) return std::nullopt;
  return *it->second.string();
}

std::optional<bool> UserDefaults::boolForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : it->second.toBool();
}

std::optional<std::int64_t> UserDefaults::integerForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : it->second.toInt64();
}

std::optional<double> UserDefaults::doubleForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : it->second.toDouble();
}

std::optional<Date> UserDefaults::dateForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : it->second.toDate();
}

std::optional<Bytes> UserDefaults::dataForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.bytes()) return std::nullopt;
  return *it->second.bytes();
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.array()) return std::nullopt;
  return *it->second.array();
}

std::optional<Dict> UserDefaults::dictionaryForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.dict()) return std::nullopt;
  return *it->second.dict();
}

Dict UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  return values_;
}

bool UserDefaults::setObject(std::string_view key, Value value) {
  if (value.isAbsent()) {
    removeObjectForKey(key);
    return true;
  }
  defaults::BinaryPropertyList::Extent added;
  if (auto why = defaults::BinaryPropertyList::refusal(key, value, added)) {
    Log::warning(kLog, "refused to store \"{}\": {}", key, *why);
    return false;
  }
  Value replaced;  // freed once the lock is let go
  std::lock_guard lock(mutex_);
  // Each value may fit while all of them together do not: such a value would be kept here
  // and never written. The running total of the values held says so without walking them.
  auto total = extent_;
  auto it = values_.find(key);
  if (it != values_.end()) total -= defaults::BinaryPropertyList::extentOfEntry(key, it->second);
  total += added;
  if (auto why = defaults::BinaryPropertyList::refusalOfTotal(total)) {
    Log::warning(kLog, "refused to store \"{}\": {}", key, *why);
    return false;
  }
  if (it != values_.end()) {
    replaced = std::exchange(it->second, std::move(value));
  } else {
    values_.emplace(std::string(key), std::move(value));
  }
  extent_ = total;
  pending_.insert_or_assign(std::string(key), Pending{++changes_});
  return true;
}

void UserDefaults::removeObjectForKey(std::string_view key) {
  Value removed;  // freed once the lock is let go
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return;
  extent_ -= defaults::BinaryPropertyList::extentOfEntry(key, it->second);
  removed = std::move(it->second);
  values_.erase(it);
  pending_.insert_or_assign(std::string(key), Pending{++changes_});
}

bool UserDefaults::synchronize() {
  // One write at a time in this object; writeMutex_ also keeps a later snapshot of this
  // process's changes from landing before an earlier one.
  std::lock_guard writing(writeMutex_);
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return true;
  }
  if (path_.empty()) {
    if (!memoryOnlyReported_.exchange(true)) {
      Log::error(kLog, "there is no file to keep the user defaults in; changes are kept in memory only");
    }
    return false;
  }

  // Other processes (or other objects on the same file) may have written since this one
  // read it: under the file lock, what is on disk now is the base, and this process's own
  // changes (removals included) go on top of it.
  std::error_code ec;
  if (path_.has_parent_path()) createPrivateDirectories(path_.parent_path(), ec);
  int lockError = 0;
  const int lockFd = lockForWriting(lockError);
  FileLock fileLock(lockFd, lockError);
  if (fileLock.busy()) {
    Log::warning(kLog, "{} is being written by another process for longer than {} ms; the changes stay pending",
                 path_.string(), lockWait().count());
    return false;
  }
  if (!fileLock.held()) {
    // A lock that cannot be taken is treated as a busy one: a write without it could lose
    // another process's acknowledged write, or have this one lost.
    Log::warning(kLog, "cannot lock {}: {}; the changes stay pending", lockPathFor(path_),
                 std::strerror(fileLock.error()));
    return false;
  }
  std::string onDisk;
  std::string reason;
  FileState state = readFileBytes(path_, onDisk, reason);
  if (state == FileState::NotAFile) {
    // Not ours to replace: whatever put it there may still use it.
    Log::error(kLog, "cannot write {}: it {}; it is left as it is and the changes stay pending", path_.string(),
               reason);
    return false;
  }

  std::map<std::string, Pending, std::less<>> changes;
  std::string why;
  std::optional<std::string> bytes;
  std::optional<Dict> merged;  // the values written, when they are not values_ itself
  bool rewritten = false;      // the bytes are fileBytes_ with values replaced in place
  if (state == FileState::Read && fileBytesKnown_ && onDisk == fileBytes_) {
    // The file holds exactly what this object last read or wrote, which values_ holds with
    // the pending changes on top: values_ is the merge. Encoded under mutex_, so the changes
    // written are exactly those pending now.
    std::lock_guard lock(mutex_);
    changes = pending_;
    if (fileBytesEncoded_) {
      // Bytes the writer made: when the changes only give keys already there new values, the
      // objects of those values are replaced in the bytes rather than all encoded again.
      std::vector<defaults::BinaryPropertyList::Rewriter::Change> edits;
      edits.reserve(changes.size());
      for (const auto& [key, change] : changes) {
        auto it = values_.find(key);
        edits.push_back({key, it == values_.end() ? nullptr : &it->second});
      }
      bytes = rewriter_.rewrite(fileBytes_, edits);
      rewritten = bytes.has_value();
    }
    if (!bytes) bytes = defaults::BinaryPropertyList::encode(values_, &why);
  } else {
    Dict base;
    std::vector<std::string> skipped;
    if (state == FileState::Read) state = decodeFileBytes(onDisk, base, reason, skipped);
    std::lock_guard lock(mutex_);
    changes = pending_;
    // Nothing on disk to merge with when the file is unreadable: this process's own view is
    // written whole.
    if (state == FileState::Unreadable) {
      base = values_;
    } else {
      applyChanges(base, changes, values_);
    }
    merged = std::move(base);
  }
  if (merged) bytes = defaults::BinaryPropertyList::encode(*merged, &why);
  if (!bytes) {
    Log::error(kLog, "cannot write {}: {}", path_.string(), why);
    return false;
  }
  if (!writeFile(*bytes)) return false;
  fileBytes_ = std::move(*bytes);
  fileBytesKnown_ = true;
  fileBytesEncoded_ = true;
  if (rewritten) {
    rewriter_.accept();
  } else {
    rewriter_.reset();
  }

  Dict held;  // the values replaced by the merge, freed once the lock is let go
  std::lock_guard lock(mutex_);
  // Changes made while the file was written stay pending and stay in the values read.
  for (const auto& [key, change] : changes) {
    auto it = pending_.find(key);
    if (it != pending_.end() && it->second.change == change.change) pending_.erase(it);
  }
  if (merged) {
    // The changes still pending keep the values they were given here.
    held = std::exchange(values_, std::move(*merged));
    applyChanges(values_, pending_, held);
    extent_ = defaults::BinaryPropertyList::extentOfEntries(values_);
  }
  return true;
}

int UserDefaults::lockForWriting(int& error) {
  return BoundedFileLock::lockExclusive(
      [&] {
        const std::string lockPath = lockPathFor(fileBehindLinks(path_).value_or(path_));
        return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
      },
      lockWait(), error, &lockWaiting_);
}

bool UserDefaults::writeFile(const std::string& bytes) {
  std::error_code ec;
  const auto target = fileBehindLinks(path_);
  if (!target) {
    Log::error(kLog, "cannot write {}: its symbolic links loop or run too long", path_.string());
    return false;
  }
  const std::filesystem::path dir = target->has_parent_path() ? target->parent_path() : std::filesystem::path(".");
  createPrivateDirectories(dir, ec);
  std::string temp =
      (dir / (temporaryPrefix(*target) + std::to_string(::getpid()) + "-" + Uuid::random().string())).string();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log::error(kLog, "cannot create {}: {}", temp, std::strerror(errno));
    return false;
  }
  const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target->c_str()) != 0) {
    Log::error(kLog, "cannot write {}: {}", path_.string(), std::strerror(ok ? errno : savedErrno));
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace velmora::platform
