#include "platform/store/ObjectStore.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "platform/core/Log.h"
#include "platform/core/PrivateFiles.h"
#include "platform/store/StoreSchema.h"

namespace velmora::platform::store {

namespace {
constexpr std::string_view kLog = "store";

enum class Attempt { Ready, Replace, Unavailable };

// Whether a failure setting up the schema says something about the place rather than the
// file: the disk, the locks, the memory. Such a file is kept; any other failure (a statement
// the file's tables cannot take, a corrupt page) means the file is not this model's store.
bool isFaultOfThePlace(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
    case SQLITE_AUTH: return true;
    default: return false;
  }
}

// How long a statement waits for a lock another connection holds on the file before it
// fails. The store is the file's one owner, so only short-lived readers (a judging
// connection, a backup, a tool) ever hold one.
constexpr int kBusyTimeoutMs = 5000;

// The file a path names once symbolic links are followed, in its folder's real place: what
// the store opens and locks. A link that points nowhere yet is followed to where the file is
// then made.
std::filesystem::path realFile(const std::filesystem::path& file) {
  std::filesystem::path p = std::filesystem::absolute(file);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::weakly_canonical(p.parent_path(), ec);
    if (ec) parent = p.parent_path();
    p = parent / p.filename();
    if (!std::filesystem::is_symlink(p, ec)) return p;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : parent / target;
  }
  return p;
}

// Judges the file before anything is written to it, on a connection that cannot write: a
// file that holds another program's database is left exactly as it is (a store would switch
// it to write-ahead logging before it could read a line of it). Replace for a file that is
// no store; Ready when it may be opened for writing.
Attempt judge(const std::filesystem::path& file, std::string& why) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return Attempt::Ready;
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    db.setBusyTimeout(kBusyTimeoutMs);
    if (judgeFile(db) == FileJudgement::Foreign) {
      why = "the file holds another program's database";
      return Attempt::Replace;
    }
    // A torn page (a power cut mid-write on flash) leaves a file whose schema reads but whose
    // rows do not: every later write would fail. SQLite's quick check reads every page once,
    // on this connection, so the store's own starts with nothing cached from the file.
    const std::string check = db.execAndGet("PRAGMA quick_check(1)").getString();
    if (check != "ok") {
      why = fmt::format("the store file is damaged: {}", check);
      return Attempt::Replace;
    }
    return Attempt::Ready;
  } catch (const SQLite::Exception& e) {
    why = e.what();
    const int primary = e.getErrorCode() & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return Attempt::Replace;
    // A fault of the place (no -shm can be made in a read-only folder, say) is left to the
    // writing connection to find and name.
    return isFaultOfThePlace(e.getErrorCode()) ? Attempt::Ready : Attempt::Replace;
  } catch (const std::exception& e) {
    why = e.what();
    return Attempt::Unavailable;
  }
}

// One try at opening the file with the model's schema.
Attempt tryOpen(const Model& model, const std::filesystem::path& file, std::unique_ptr<SQLite::Database>& db,
                SchemaResult& result, std::string& why) {
  if (Attempt a = judge(file, why); a != Attempt::Ready) return a;
  try {
    // The connection is used by one thread at a time: here while it is set up, then only by
    // the items of the store's serial queue, one after another (the context refuses any other
    // caller), and it is closed once no work is left. SQLite's per-connection lock, taken and
    // released by every call into it, would guard nothing, so the connection goes without it.
    db = std::make_unique<SQLite::Database>(file.string(),
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    db->setBusyTimeout(kBusyTimeoutMs);
    // SQLite falls back to reading a file it may not write (a read-only mount, say); every
    // write would then fail. The file is kept: its rows are the user's.
    if (sqlite3_db_readonly(db->getHandle(), "main") == 1) {
      why = "the store file cannot be written; it is kept as it is";
      db.reset();
      return Attempt::Unavailable;
    }
    // Judged again when the read-only judge could not read the file (a journal left to roll
    // back, say): reading here writes nothing but SQLite's own recovery of that journal.
    if (judgeFile(*db) == FileJudgement::Foreign) {
      why = "the file holds another program's database";
      db.reset();
      return Attempt::Replace;
    }
    // Journal mode and foreign keys cannot change inside a transaction, and must be set
    // before anything else writes to the file.
    const std::string mode = db->execAndGet("PRAGMA journal_mode = WAL").getString();
    if (mode != "wal") {
      why = fmt::format("the store cannot use write-ahead logging (journal mode {})", mode);
      db.reset();
      return Attempt::Unavailable;
    }
    db->exec("PRAGMA foreign_keys = ON");
    db->exec("PRAGMA synchronous = NORMAL");
  } catch (const SQLite::Exception& e) {
    why = e.what();
    db.reset();
    const int primary = e.getErrorCode() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? Attempt::Replace : Attempt::Unavailable;
  } catch (const std::exception& e) {
    why = e.what();
    db.reset();
    return Attempt::Unavailable;
  }
  try {
    result = prepareSchema(*db, model);
    if (result == SchemaResult::Incompatible) {
      why = "the file holds a schema this model cannot open";
      db.reset();
      return Attempt::Replace;
    }
    return Attempt::Ready;
  } catch (const SQLite::Exception& e) {
    // A metadata table of another layout, a migration whose statements the file's tables
    // refuse, a page that does not read: the file is not a store this model can take.
    why = fmt::format("the file's schema cannot be opened or migrated: {}", e.what());
    db.reset();
    return isFaultOfThePlace(e.getErrorCode()) ? Attempt::Unavailable : Attempt::Replace;
  } catch (const std::exception& e) {
    why = e.what();
    db.reset();
    return Attempt::Unavailable;
  }
}

// The owner's lock is an flock() on the store file itself, so it follows the file's identity
// (its device and inode) whatever path, link or hard link reached it. SQLite's own locks on
// the file are POSIX record locks, which flock() leaves alone; but closing any descriptor of
// the file drops every POSIX lock this process holds on it, SQLite's included. So a
// descriptor of a file a store of this process owns is never closed while that store is
// open: the files owned here are kept by identity, an opener finds them there without
// opening anything, and a descriptor opened all the same (the file changed between a look
// and the open) is parked until the owner lets go.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator<(const FileIdentity& a, const FileIdentity& b) {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  }
};

struct OwnedFiles {
  std::mutex mutex;
  std::map<FileIdentity, std::vector<int>> owned;  // the owner's descriptor first, then parked ones

  static OwnedFiles& instance() {
    // Never destroyed: a store may close during static destruction.
    static auto* files = new OwnedFiles;
    return *files;
  }
};

}  // namespace

// The owner's two locks: an flock() on the store file itself and one on the earlier
// release's "-lock" file beside it.
struct StoreLock {
  int file = -1;
  int side = -1;
  bool held() const { return file >= 0; }
};

namespace {

constexpr std::string_view kInUse =
    "the store file is in use by another store (in this process or another); it has one owner at a time";

// What makes a place no store file of this user's: a file of another kind (a named pipe would
// hold every open for ever), another user's file, or one its mode keeps from being written
// (the mode is heeded also by a user whom it does not bind). Empty when the file may be used.
std::string refusal(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return fmt::format("{} is {}, not a store file; it is left as it is", path, platform::nonRegularFileKind(path));
  }
  if (st.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to another user (uid {}); it is left as it is", path, st.st_uid);
  }
  if ((st.st_mode & S_IWUSR) == 0) {
    return fmt::format("the store file cannot be written (mode {:04o}); it is kept as it is", st.st_mode & 07777);
  }
  return {};
}

// The lock file an earlier release took as the owner's lock: "<store file>-lock" beside the
// file its path resolves to, locked exclusively with flock() for the store's life. A process
// of that release may still meet a store of this one on a device (one that runs while the
// other is updated, or after a rollback), so both locks are taken: each release then finds
// the file in use while the other owns it. The lock file is never removed (a removed lock
// file would let two owners lock two different files).
std::string sideLockPath(const std::filesystem::path& real) { return real.string() + "-lock"; }

// Takes the earlier release's lock file of the store file `real`, made owner-only when it is
// not there. -1 with `why` set when another holds it or it cannot be used.
int takeSideLock(const std::filesystem::path& real, std::string& why) {
  const std::string path = sideLockPath(real);
  // Opened without waiting: a named pipe put at its path would otherwise hold the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = fmt::format("cannot open or create the lock file {}: {}", path, std::strerror(errno));
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = fmt::format("{} is not a regular file, so the store cannot be locked; it is left as it is", path);
    return -1;
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    why = err == EWOULDBLOCK ? std::string(kInUse) : fmt::format("cannot lock {}: {}", path, std::strerror(err));
    return -1;
  }
  platform::keepToOwner(path);
  return fd;
}

// Takes the owner's locks of the file `real` names, making the file (owner-only) when there is
// none: one store owns a file at a time, in this process or any other, of this release or the
// earlier one. Both descriptors -1 with `why` set when they cannot be had, or when the file is
// not one a store may use. A side lock already held for the same path (`heldSide`) is kept
// instead of being taken again; it is not closed on failure.
StoreLock takeLock(const std::filesystem::path& real, std::string& why, int heldSide = -1) {
  const std::string path = real.string();
  OwnedFiles& files = OwnedFiles::instance();
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat before{};
    if (::stat(path.c_str(), &before) == 0) {
      // Judged before it is opened: opening a named pipe would wait for a writer.
      if (std::string no = refusal(path, before); !no.empty()) {
        why = std::move(no);
        return {};
      }
      std::lock_guard lock(files.mutex);
      if (files.owned.count({before.st_dev, before.st_ino}) != 0) {
        why = kInUse;
        return {};
      }
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
      why = fmt::format("cannot open or create the store file {}: {}", path, std::strerror(errno));
      return {};
    }
    struct stat st{};
    ::fstat(fd, &st);
    std::lock_guard lock(files.mutex);
    auto owned = files.owned.find({st.st_dev, st.st_ino});
    if (owned != files.owned.end()) {
      owned->second.push_back(fd);  // closed when the owner lets go
      why = kInUse;
      return {};
    }
    // Not a file any store here has open, so closing the descriptor takes no lock from one.
    if (std::string no = refusal(path, st); !no.empty()) {
      ::close(fd);
      why = std::move(no);
      return {};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      why = err == EWOULDBLOCK ? std::string(kInUse) : fmt::format("cannot lock {}: {}", path, std::strerror(err));
      return {};
    }
    // The lock counts only while the path still names the file locked: one replaced
    // meanwhile (by its owner starting it afresh, say) is looked at again.
    struct stat now{};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      // Then the earlier release's lock, so that neither release's store opens the file while
      // the other owns it. The file's descriptor is no store's here, so closing it is safe.
      const int side = heldSide >= 0 ? heldSide : takeSideLock(real, why);
      if (side < 0) {
        ::close(fd);
        return {};
      }
      files.owned[{st.st_dev, st.st_ino}].push_back(fd);
      return {fd, side};
    }
    ::close(fd);
  }
  why = fmt::format("the store file {} keeps being replaced by another process", path);
  return {};
}

// Lets the file go: its descriptors, the owner's and any parked ones, are closed, and the
// earlier release's lock file unless `keepSide`. Only once the store's connection to the file
// is closed.
void releaseFileLock(int fd);
void releaseLock(const StoreLock& lock, bool keepSide = false) {
  releaseFileLock(lock.file);
  if (!keepSide && lock.side >= 0) ::close(lock.side);
}

void releaseFileLock(int fd) {
  if (fd < 0) return;
  OwnedFiles& files = OwnedFiles::instance();
  struct stat st{};
  ::fstat(fd, &st);
  std::lock_guard lock(files.mutex);
  auto it = files.owned.find({st.st_dev, st.st_ino});
  if (it == files.owned.end() || it->second.empty() || it->second.front() != fd) {
    ::close(fd);
    return;
  }
  for (int each : it->second) ::close(each);
  files.owned.erase(it);
}

// The store's companion files: SQLite makes its log files with the store file's mode, and an
// older version made them readable by all. One of another kind would hang or fail SQLite.
bool companionsUsable(const std::filesystem::path& real, std::string& why) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string path = real.string() + suffix;
    if (std::string kind = platform::nonRegularFileKind(path); !kind.empty()) {
      why = fmt::format("{} is {}, not a store's companion file; it is left as it is", path, kind);
      return false;
    }
    platform::keepToOwner(path);
  }
  return true;
}

}  // namespace

std::unique_ptr<StoreFileHold> StoreFileHold::take(const std::filesystem::path& file, std::string& why) {
  std::filesystem::path real = realFile(file);
  const StoreLock lock = takeLock(real, why);
  if (!lock.held()) return nullptr;
  return std::unique_ptr<StoreFileHold>(new StoreFileHold(std::move(real), lock.file, lock.side));
}

StoreFileHold::~StoreFileHold() { releaseLock(StoreLock{file_, side_}); }

bool StoreFileHold::foldLog(std::string& why) {
  if (!companionsUsable(real_, why)) return false;
  try {
    // Closing the only connection to a file in write-ahead mode checkpoints the whole log
    // into the file and removes the log and its index.
    SQLite::Database db(real_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    db.setBusyTimeout(kBusyTimeoutMs);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
  return true;
}

void removeStoreFiles(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(file.string() + suffix, ec);
  }
}

std::filesystem::path setAsidePath(const std::filesystem::path& file) { return file.string() + ".damaged"; }

std::filesystem::path setStoreFilesAside(const std::filesystem::path& file) {
  const std::filesystem::path aside = setAsidePath(file);
  removeStoreFiles(aside);
  std::error_code ec;
  if (!std::filesystem::is_symlink(file, ec) && !std::filesystem::exists(file, ec)) {
    removeStoreFiles(file);
    return {};
  }
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    Log::error(kLog, "cannot set the store file {} aside ({}); it is deleted", file.string(), ec.message());
    removeStoreFiles(file);
    return {};
  }
  for (const char* suffix : {"-wal", "-journal"}) {
    std::error_code moved;
    std::filesystem::rename(file.string() + suffix, aside.string() + suffix, moved);
  }
  removeStoreFiles(file);  // the -shm, and a companion that could not be moved
  return aside;
}

std::shared_ptr<ObjectStore> ObjectStore::open(Model model, std::filesystem::path file,
                                               std::shared_ptr<dispatch::Scheduler> scheduler, Error* error,
                                               std::string queueLabel) {
  const auto failWith = [&](std::string message) -> std::shared_ptr<ObjectStore> {
    // A caller that asks for the error says what to do with it (and may try again often).
    if (error == nullptr) {
      Log::error(kLog, "cannot open the store at {}: {}", file.string(), message);
    } else {
      *error = Error(std::string(storeerror::kDomain), storeerror::kOpen, std::move(message));
    }
    return nullptr;
  };
  if (std::string fault = model.validate(); !fault.empty()) return failWith("unsound model: " + fault);
  if (!scheduler) scheduler = dispatch::Scheduler::shared();
  std::error_code ec;
  // A folder that cannot be made is named by the open that follows.
  if (file.has_parent_path()) platform::createPrivateDirectories(file.parent_path(), ec);

  std::string why;
  std::filesystem::path real = realFile(file);
  StoreLock lock = takeLock(real, why);
  if (!lock.held()) return failWith(why);
  const auto failUnlocking = [&](std::string message) {
    releaseLock(lock);
    return failWith(std::move(message));
  };
  platform::keepToOwner(real);
  if (!companionsUsable(real, why)) return failUnlocking(why);

  std::unique_ptr<SQLite::Database> db;
  SchemaResult result = SchemaResult::Created;
  Attempt a = tryOpen(model, real, db, result, why);
  bool replaced = false;
  std::string replacedBecause;
  if (a == Attempt::Replace) {
    // What is replaced is the store's own place: a link there is moved aside, never the file
    // it points to, nor that file's journals.
    const std::filesystem::path aside = setStoreFilesAside(file);
    replacedBecause = aside.empty() ? why : fmt::format("{}; it was set aside as {}", why, aside.string());
    Log::warning(kLog, "replacing the store at {}: {}", file.string(), replacedBecause);
    replaced = true;
    // The place holds a new file now (made here, owner-only): its own lock is taken before
    // the old one goes.
    std::filesystem::path now = realFile(file);
    // The earlier release's lock file is named after the real path: one already held for the
    // same path is kept, not taken twice.
    const bool samePlace = sideLockPath(now) == sideLockPath(real);
    const StoreLock newLock = takeLock(now, why, samePlace ? lock.side : -1);
    if (!newLock.held()) return failUnlocking(why);
    releaseLock(lock, samePlace);
    lock = newLock;
    real = std::move(now);
    a = tryOpen(model, real, db, result, why);
  }
  if (a != Attempt::Ready) return failUnlocking(why);

  OpenOutcome outcome = replaced ? OpenOutcome::Recreated
                        : result == SchemaResult::Created ? OpenOutcome::Created
                        : result == SchemaResult::Migrated ? OpenOutcome::Migrated
                                                           : OpenOutcome::Opened;
  auto queue = scheduler->makeSerialQueue(std::move(queueLabel));
  return std::make_shared<ObjectStore>(Token{}, std::move(model), std::move(file), std::move(db), std::move(queue),
                                       outcome, lock.file, lock.side, std::move(replacedBecause));
}

ObjectStore::ObjectStore(Token, Model model, std::filesystem::path file, std::unique_ptr<SQLite::Database> db,
                         std::shared_ptr<dispatch::Queue> queue, OpenOutcome outcome, int lockFile,
                         int sideLockFile, std::string replacedBecause)
    : model_(std::move(model)),
      opener_(::getpid()),
      file_(std::move(file)),
      db_(std::move(db)),
      queue_(std::move(queue)),
      outcome_(outcome),
      lockFile_(lockFile),
      sideLockFile_(sideLockFile) {
  context_ = std::make_unique<StoreContext>(model_, *db_, [this] { return queue_->isCurrent(); });
  if (outcome_ == OpenOutcome::Recreated) {
    replacements_ = 1;
    lastReplacement_ = std::move(replacedBecause);
  }
}

std::uint64_t ObjectStore::replacements() const {
  std::lock_guard lock(replacedMutex_);
  return replacements_;
}

std::string ObjectStore::lastReplacement() const {
  std::lock_guard lock(replacedMutex_);
  return lastReplacement_;
}

void ObjectStore::setReplacementHandler(std::function<void()> handler) {
  std::lock_guard lock(replacedMutex_);
  onReplaced_ = std::move(handler);
}

void ObjectStore::replaceIfDamaged() {
  if (!context_->damaged()) return;
  const StoreContext::Unsaved unsaved = context_->takeUnsaved();
  const std::string damage = context_->damage();
  context_.reset();
  db_.reset();
  std::string why;
  std::filesystem::path aside;
  if (!inMemory_) aside = setStoreFilesAside(file_);
  // The place holds no file now: the new one's lock is taken before the old one goes. The
  // earlier release's lock file, named after the same place, stays held throughout.
  const std::filesystem::path real = realFile(file_);
  const StoreLock lock = takeLock(real, why, sideLockFile_);
  SchemaResult result = SchemaResult::Created;
  Attempt a = Attempt::Unavailable;
  if (lock.held()) {
    a = tryOpen(model_, real, db_, result, why);
    if (a != Attempt::Ready) {
      db_.reset();
      releaseLock(lock, sideLockFile_ >= 0);
    }
  }
  if (a == Attempt::Ready) {
    releaseFileLock(lockFile_);
    lockFile_ = lock.file;
    sideLockFile_ = lock.side;
    inMemory_ = false;
  } else {
    // No store at the path for now: the unit waits in memory, on a connection of its own,
    // and a store is tried again after the next work.
    Log::error(kLog, "cannot make a new store at {} in place of the damaged one: {}; its unsaved writes are kept",
               file_.string(), why);
    releaseFileLock(lockFile_);
    lockFile_ = -1;
    inMemory_ = true;
    db_ = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                             SQLite::OPEN_NOMUTEX);
    prepareSchema(*db_, model_);
  }
  context_ = std::make_unique<StoreContext>(model_, *db_, [this] { return queue_->isCurrent(); });
  std::string dropped;
  Error failure;
  bool saved = context_->applyUnsaved(unsaved, &dropped, &failure);
  if (!dropped.empty()) Log::error(kLog, "writes that did not fit the new store: {}", dropped);
  if (inMemory_) {
    context_->markDamaged(why);
    return;
  }
  saved = saved && context_->save(&failure);
  if (!saved) Log::error(kLog, "the new store did not take the damaged one's unsaved writes: {}", failure.localizedDescription);
  std::function<void()> handler;
  {
    std::lock_guard lock2(replacedMutex_);
    ++replacements_;
    lastReplacement_ = aside.empty()
                           ? fmt::format("the store file was damaged ({}); a new store was made", damage)
                           : fmt::format("the store file was damaged ({}); it was set aside as {} and a new store made",
                                         damage, aside.string());
    Log::warning(kLog, "{}", lastReplacement_);
    handler = onReplaced_;
  }
  if (handler) handler();
}

bool ObjectStore::ownedByThisProcess() const { return ::getpid() == opener_; }

void ObjectStore::refuseInFork(const char* what) {
  if (refusedInFork_.exchange(true)) return;
  Log::error(kLog, "{} refused: the store at {} belongs to process {}, which opened it; a process forked from it "
             "cannot use it", what, file_.string(), opener_);
}

ObjectStore::~ObjectStore() {
  if (!ownedByThisProcess()) {
    // A copy in a forked process: closing it would roll back, through the parent's
    // connection, the unit the parent is still writing, and letting the file go would take
    // the parent's owner lock from it. The copy is left as it is for the process's life.
    (void)context_.release();
    (void)db_.release();
    return;
  }
  // No work is queued or running any more (each item holds the store), so the connection
  // can be closed from here. Unsaved changes are rolled back.
  context_.reset();
  db_.reset();
  // The file is let go only once the connection is closed.
  releaseLock(StoreLock{lockFile_, sideLockFile_});
}

// The queue item of one batch. Copies of the item share it; when the last goes without the
// item having run, the queue dropped it and the batch's work goes with it.
struct ObjectStore::BatchItem {
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<Batch> batch;
  bool ran = false;

  ~BatchItem() {
    if (!ran) store->drop(*batch);
  }
};

// Work performed with Release::ByLaterPerforms is kept, once run, for later perform calls to
// release, a few per call; past the bound, the queue releases it.
namespace {
constexpr std::size_t kRanKeptAtMost = 1024;
constexpr std::size_t kReleasedPerPerform = 16;
}  // namespace

void ObjectStore::perform(Work work, Release release) {
  if (!ownedByThisProcess()) {
    refuseInFork("work");
    return;
  }
  // Declared before the lock: should the queue drop the item at once (it is shutting down),
  // this last reference lets it go, and its work with it, after the lock is released.
  std::shared_ptr<BatchItem> item;
  // Work that has run, released here after the lock.
  std::optional<std::array<Performed, kReleasedPerPerform>> ran;
  std::lock_guard lock(batchMutex_);
  if (!ran_.empty()) {
    const std::size_t taken = std::min(ran_.size(), kReleasedPerPerform);
    std::move(ran_.end() - static_cast<std::ptrdiff_t>(taken), ran_.end(), ran.emplace().begin());
    ran_.resize(ran_.size() - taken);
  }
  if (openBatch_) {
    openBatch_->works.push_back({std::move(work), release});
    return;
  }
  // A new batch is queued before anyone can see it, so batches are queued in the order they
  // were opened, and a wait that closes one always finds it queued.
  openBatch_ = std::make_shared<Batch>();
  openBatch_->works.push_back({std::move(work), release});
  item = std::make_shared<BatchItem>();
  item->store = shared_from_this();
  item->batch = openBatch_;
  queue_->async([item] {
    item->ran = true;
    item->store->run(*item->batch);
  });
}

void ObjectStore::performAndWait(const std::function<void(StoreContext&)>& work) {
  // In a forked process the queue's thread is not there to wait for, and the connection is
  // the parent's.
  if (!ownedByThisProcess()) {
    refuseInFork("waiting work");
    return;
  }
  if (queue_->isCurrent()) {
    work(*context_);
    return;
  }
  // Work performed before this call runs before it: its batch, already queued, is closed.
  {
    std::lock_guard lock(batchMutex_);
    openBatch_ = nullptr;
  }
  queue_->sync([&] {
    work(*context_);
    replaceIfDamaged();
  });
}

void ObjectStore::run(Batch& batch) {
  std::vector<Performed> works;
  for (;;) {
    // Work this thread releases, after the lock (declared before it): what is beyond the
    // bound of the work kept for perform calls.
    std::vector<Performed> release;
    {
      std::lock_guard lock(batchMutex_);
      for (Performed& p : works) {
        if (!p.work) continue;  // released as it ran
        if (ran_.size() < kRanKeptAtMost) {
          ran_.push_back(std::move(p));
        } else {
          release.push_back(std::move(p));
        }
      }
      works.clear();
      if (batch.works.empty()) {
        if (openBatch_.get() == &batch) openBatch_ = nullptr;
        return;
      }
      works.swap(batch.works);
    }
    release.clear();
    for (Performed& p : works) {
      p.work(*context_);
      if (p.release == Release::OnQueue) p.work = nullptr;  // its captures go now
      replaceIfDamaged();
    }
  }
}

void ObjectStore::drop(Batch& batch) {
  std::vector<Performed> works;
  {
    std::lock_guard lock(batchMutex_);
    if (openBatch_.get() == &batch) openBatch_ = nullptr;
    works.swap(batch.works);
  }
  // The work's captures die outside the lock.
}

}  // namespace velmora::platform::store
