#include "platform/store/ObjectStore.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/core/Log.h"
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
// the lock is named after, so that every path to one file takes one lock. A link that
// points nowhere yet is followed to where SQLite would create the file.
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
    // SQLite falls back to reading a file it may not write; every write would then fail.
    if (sqlite3_db_readonly(db->getHandle(), "main") == 1) {
      why = "the store file cannot be written";
      db.reset();
      return Attempt::Replace;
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

// Takes the lock of the real file `real` names (its name with "-lock", beside it): one store
// owns a file at a time, in this process or any other, whatever path each reached it by. -1
// with `why` set when it cannot be had.
int takeLock(const std::filesystem::path& real, std::string& why) {
  const std::string path = real.string() + "-lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = fmt::format("cannot create the lock file {}: {}", path, std::strerror(errno));
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    why = err == EWOULDBLOCK ? std::string("the store file is in use by another store (in this process or another); "
                                           "it has one owner at a time")
                             : fmt::format("cannot lock {}: {}", path, std::strerror(err));
    return -1;
  }
  return fd;
}

}  // namespace

void removeStoreFiles(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(file.string() + suffix, ec);
  }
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
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);

  std::string why;
  std::filesystem::path real = realFile(file);
  int lock = takeLock(real, why);
  if (lock < 0) return failWith(why);
  const auto failUnlocking = [&](std::string message) {
    ::close(lock);
    return failWith(std::move(message));
  };

  std::unique_ptr<SQLite::Database> db;
  SchemaResult result = SchemaResult::Created;
  Attempt a = tryOpen(model, real, db, result, why);
  bool replaced = false;
  if (a == Attempt::Replace) {
    Log::warning(kLog, "replacing the store at {}: {}", file.string(), why);
    // What is replaced is the store's own place: a link there is removed, never the file it
    // points to, nor that file's journals.
    removeStoreFiles(file);
    replaced = true;
    if (std::filesystem::path now = realFile(file); now != real) {
      // The place is a new file now: its own lock is taken before the old one goes.
      const int newLock = takeLock(now, why);
      if (newLock < 0) return failUnlocking(why);
      ::close(lock);
      lock = newLock;
      real = std::move(now);
    }
    a = tryOpen(model, real, db, result, why);
  }
  if (a != Attempt::Ready) return failUnlocking(why);

  OpenOutcome outcome = replaced ? OpenOutcome::Recreated
                        : result == SchemaResult::Created ? OpenOutcome::Created
                        : result == SchemaResult::Migrated ? OpenOutcome::Migrated
                                                           : OpenOutcome::Opened;
  auto queue = scheduler->makeSerialQueue(std::move(queueLabel));
  return std::make_shared<ObjectStore>(Token{}, std::move(model), std::move(file), std::move(db), std::move(queue),
                                       outcome, lock);
}

ObjectStore::ObjectStore(Token, Model model, std::filesystem::path file, std::unique_ptr<SQLite::Database> db,
                         std::shared_ptr<dispatch::Queue> queue, OpenOutcome outcome, int lockFile)
    : model_(std::move(model)),
      file_(std::move(file)),
      db_(std::move(db)),
      queue_(std::move(queue)),
      outcome_(outcome),
      lockFile_(lockFile) {
  context_ = std::make_unique<StoreContext>(model_, *db_, [this] { return queue_->isCurrent(); });
}

ObjectStore::~ObjectStore() {
  // No work is queued or running any more (each item holds the store), so the connection
  // can be closed from here. Unsaved changes are rolled back.
  context_.reset();
  db_.reset();
  // The file is let go only once the connection is closed.
  if (lockFile_ >= 0) ::close(lockFile_);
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
  if (queue_->isCurrent()) {
    work(*context_);
    return;
  }
  // Work performed before this call runs before it: its batch, already queued, is closed.
  {
    std::lock_guard lock(batchMutex_);
    openBatch_ = nullptr;
  }
  queue_->sync([&] { work(*context_); });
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
