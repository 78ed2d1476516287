#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/store/StoreContext.h"
#include "platform/store/StoreModel.h"

namespace SQLite {
class Database;
}

namespace velmora::platform::store {

// How opening went.
enum class OpenOutcome {
  Created,    // no store was there: an empty one was made
  Opened,     // the file held this model's schema
  Migrated,   // the file held an older model that this one only adds to; rows kept
  Recreated,  // the file was no database, was damaged, or held a schema this model cannot
              // take (not even by migration): it was set aside (see setStoreFilesAside) and
              // an empty store made
};

// An object store on one SQLite file: the model's schema, one connection in WAL mode with
// foreign keys on, and one private serial queue that owns the connection. A store is the
// file's only owner: it holds a lock on the file itself (an flock(), which SQLite's own
// record locks leave alone) for its life, so whatever path, symbolic link or hard link it
// was opened by, a second store on the same file, in this process or another, fails to open
// with a clear error rather than losing its writes to the first one's open unit of work. It
// also holds the lock an earlier release took instead, an flock() on "<file>-lock" beside
// the file its path resolves to, so a process of that release and one of this release never
// own the file at once.
// The store file is made owner-only (0600, and SQLite gives its -wal and -shm files the
// same mode), in folders made owner-only (0700); a file an older version left readable by
// others is made owner-only when opened. All work runs
// on that queue through perform (async) or performAndWait (blocks; runs at once when the
// caller is already on the queue, so it nests), in the order submitted.
//
// A store belongs to the process that opened it. A process forked from that one (a helper
// that does not exec, a daemon) has a copy of it, but not its queue's thread, nor the locks
// SQLite holds for the connection: in such a process the store runs no work (perform drops
// it, performAndWait returns at once without running it; each logged once) and, when it
// goes, leaves the connection as it is, neither rolled back nor closed, and the file's owner
// locks held for the parent.
//
// Work performed while earlier performed work is still waiting joins it in one queue item
// (one hop for a run of writes, not one per write); a performAndWait from off the queue
// closes that batch, so what is performed after it runs after it.
class ObjectStore : public std::enable_shared_from_this<ObjectStore> {
 public:
  // Opens or creates the store at `file`, making the folder when it is missing. A file that
  // is no database, that is damaged (SQLite's quick check, run on a connection of its own
  // before the store's connection reads a page), or whose schema this model can neither open
  // nor migrate in place (a migration that fails included), is set aside with its sidecars
  // and an empty store made in its place.
  //
  // Damage found while the store runs is handled the same way: a statement that finds the
  // file damaged marks the unit of work (see StoreContext); once the work that found it has
  // run, on the store's queue, the file is set aside, a new store made at its path, and the
  // unit's writes applied there and saved. Rows the damaged file had saved stay in the copy
  // set aside. Should no store be had at the path then, the unit is kept in memory (saves
  // answer false) and a store is tried again after each later work.
  // Nullptr with *error when no store can be had at that place (a folder that cannot be
  // written, a file another store owns, a file that cannot be written or whose mode says it
  // may not be, another user's file, a named pipe or any other file that is not a regular
  // one, at the store's path or a sidecar's); nothing is deleted or changed for faults of
  // that kind, and nothing is opened that could block.
  // The failure is logged when no `error` is asked for.
  //
  // The file is judged before anything is written to it, on a connection that cannot write:
  // a file holding another program's database is never changed. Replacing a file that is a
  // symbolic link removes the link and makes the store in its place; the file it pointed to
  // keeps its bytes. The connection waits up to 5 s for a lock another connection holds.
  static std::shared_ptr<ObjectStore> open(Model model, std::filesystem::path file,
                                           std::shared_ptr<dispatch::Scheduler> scheduler, Error* error = nullptr,
                                           std::string queueLabel = "platform.store");
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Where performed work, and what it captured, is released once it has run.
  enum class Release {
    // On the store's queue, as soon as it has run.
    OnQueue,
    // By later perform calls, on their callers' threads: each call releases a few of the
    // works that have run (16 at most), so a thread that goes on performing work frees what
    // it allocated a little at a time while the queue goes on writing, where the queue freeing
    // it would spend its own time on it and contend with that thread for its allocator's lock
    // on every block. At most 1,024 are kept: the queue releases what is beyond that, and what
    // is kept when the store goes is released with it. For work whose captures are data the
    // performing thread made for it, that no one else holds, and that do not hold the store.
    ByLaterPerforms,
  };
  void perform(std::function<void(StoreContext&)> work, Release release = Release::OnQueue);
  void performAndWait(const std::function<void(StoreContext&)>& work);
  bool isCurrent() const { return queue_->isCurrent(); }
  // False in a process forked from the one that opened the store.
  bool ownedByThisProcess() const;

  const Model& model() const { return model_; }
  const std::filesystem::path& file() const { return file_; }
  OpenOutcome outcome() const { return outcome_; }
  // How many times the store's file was set aside and made anew, at open included, and why
  // the last time. Any thread.
  std::uint64_t replacements() const;
  std::string lastReplacement() const;
  // Called on the store's queue after the store was made anew while it ran (not at open).
  void setReplacementHandler(std::function<void()> handler);

 private:
  struct Token {};

 public:
  ObjectStore(Token, Model model, std::filesystem::path file, std::unique_ptr<SQLite::Database> db,
              std::shared_ptr<dispatch::Queue> queue, OpenOutcome outcome, int lockFile, int sideLockFile,
              std::string replacedBecause);

 private:
  using Work = std::function<void(StoreContext&)>;
  struct Performed {
    Work work;
    Release release = Release::OnQueue;
  };
  // Performed work waiting for its queue item, in order.
  struct Batch {
    std::vector<Performed> works;  // under batchMutex_
  };
  struct BatchItem;
  // Runs the batch's work until none is left, then closes the batch if it is still open.
  void run(Batch& batch);
  // The batch's item was dropped unrun (its queue shut down): so is its work.
  void drop(Batch& batch);
  // After a work on the queue: a damaged file is set aside and the store made anew.
  void replaceIfDamaged();

  // Logs, once, that work was refused in a forked process.
  void refuseInFork(const char* what);

  const Model model_;
  const pid_t opener_;  // the process that opened the store
  std::atomic<bool> refusedInFork_{false};
  const std::filesystem::path file_;
  std::unique_ptr<SQLite::Database> db_;
  std::shared_ptr<dispatch::Queue> queue_;
  OpenOutcome outcome_;
  int lockFile_;      // held locked for the store's life (the file's in place of a damaged one)
  int sideLockFile_;  // the earlier release's lock file, held locked likewise
  std::unique_ptr<StoreContext> context_;
  bool inMemory_ = false;  // no store could be had in a damaged one's place: the unit waits
  mutable std::mutex replacedMutex_;
  std::uint64_t replacements_ = 0;  // under replacedMutex_
  std::string lastReplacement_;     // under replacedMutex_
  std::function<void()> onReplaced_;  // under replacedMutex_
  std::mutex batchMutex_;
  std::shared_ptr<Batch> openBatch_;  // the batch new work joins; none while none waits
  // Work performed with Release::ByLaterPerforms that has run, kept (under batchMutex_) for
  // later perform calls to release.
  std::vector<Performed> ran_;
};

// A store file held out of every store's use, this release's and the earlier one's (both
// owner locks, as ObjectStore takes them), so that it can be moved: what a store would write
// meanwhile would be lost with the old place. Let go when destroyed.
class StoreFileHold {
 public:
  // Nullptr with `why` while a store owns the file, or when it cannot be used.
  static std::unique_ptr<StoreFileHold> take(const std::filesystem::path& file, std::string& why);
  ~StoreFileHold();
  StoreFileHold(const StoreFileHold&) = delete;
  StoreFileHold& operator=(const StoreFileHold&) = delete;

  // Folds the file's write-ahead log into it, so that the file alone holds every committed
  // row and its -wal and -shm are gone. False with `why` when the file cannot be opened as a
  // database; it is then left as it is.
  bool foldLog(std::string& why);

 private:
  StoreFileHold(std::filesystem::path real, int file, int side) : real_(std::move(real)), file_(file), side_(side) {}
  const std::filesystem::path real_;
  const int file_;
  const int side_;
};

// Deletes a store file and its -wal, -shm and -journal companions; missing ones are fine. A
// file that is a symbolic link is removed as a link: the file it points to stays.
void removeStoreFiles(const std::filesystem::path& file);

// The name a store file is set aside under: "<file>.damaged", its -wal and -journal beside it
// as "<file>.damaged-wal" and "<file>.damaged-journal" (so SQLite reads the copy with them).
std::filesystem::path setAsidePath(const std::filesystem::path& file);
// Sets a store file aside under setAsidePath(file), with its -wal and -journal; its -shm
// goes. One copy is kept: an older one set aside before is deleted first. A file that is a
// symbolic link is moved as a link. A file that cannot be moved is deleted. Answers where
// the file went (empty when it was deleted or there was none).
std::filesystem::path setStoreFilesAside(const std::filesystem::path& file);

}  // namespace velmora::platform::store
