#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beacons/model/KSLocalStoragePort.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/ObjectStore.h"
#include "platform/store/Predicate.h"

namespace velmora::platform::dispatch {
class Scheduler;
class TimerSource;
}

namespace velmora::kestrine {

class KSInstanceProvider;
class KSManagedObjectContextProvider;
class KSBeaconRegion;
class KSBeaconRegionVisit;
class KSBeaconVisit;
class KSEvent;
class KSEventSummary;
class KSSite;

inline constexpr std::string_view KSLocalStorageFetchErrorDescription = "Unable to fetch entities from local storage";
inline constexpr std::string_view KSLocalStorageCountErrorDescription = "Unable to count entities from local storage";

// Whether the storage manager can write to its store, as `storageState()` reads it.
enum class KSLocalStorageStatus {
  Available = 0,    // the store is open
  SwitchedOff = 1,  // the configurator's option turns local storage off: writes do nothing
  Unavailable = 2,  // the store cannot be opened (the reason says why): writes are kept in memory
                    // (refused in a forked process)
};

struct KSLocalStorageState {
  KSLocalStorageStatus status = KSLocalStorageStatus::Available;
  // Why the store cannot be opened (domain "platform.store"); none unless Unavailable.
  std::optional<platform::Error> reason;
  std::size_t keptWrites = 0;       // writes waiting in memory for the store to open
  std::uint64_t droppedWrites = 0;  // writes dropped from memory over the manager's life
  // How many times the store file was found damaged or unusable (at open, or while the store
  // ran), set aside and made anew; and why the last time (empty when never).
  std::uint64_t replacedStores = 0;
  std::string lastReplacement;
  // A disk that stays full (or an I/O error, a lock held too long): whether the open store's
  // file failed to take the last save; the writes kept in memory for it meanwhile (each save
  // tries them all); and the writes refused over the manager's life because those kept were
  // at their bound (see StoreContext::kOutageWritesAtMost).
  bool fileFailing = false;
  std::size_t writesKeptForFile = 0;
  std::uint64_t refusedWrites = 0;
};

// Posted on the main queue, with the manager as the object, when the status changes (the
// first access that finds the store unavailable or storage switched off included). User
// info: the status's number under KSLocalStorageStatusKey and, while Unavailable, the
// reason's description under KSLocalStorageReasonKey.
inline constexpr std::string_view KSLocalStorageStatusDidChangeNotification =
    "KSLocalStorageStatusDidChangeNotification";
inline constexpr std::string_view KSLocalStorageStatusKey = "KSLocalStorageStatusKey";
inline constexpr std::string_view KSLocalStorageReasonKey = "KSLocalStorageReasonKey";
// Posted on the main queue, with the manager as the object, when the store file was found
// damaged or unusable and made anew: at the access that opened it so, or once the work that
// found the damage has run. User info: why, under KSLocalStorageReasonKey.
inline constexpr std::string_view KSLocalStorageDidReplaceStoreNotification =
    "KSLocalStorageDidReplaceStoreNotification";

// The one door to the SDK's store: upserts of beacons, sites, regions and event summaries,
// event inserts and post marks, key lookups, visit rows bound to visit records, generic
// fetches and counts, purges and saves.
//
// All store work runs on the store's one serial queue. "Async" operations queue their work
// and return; lookups and the visit-row operations wait for theirs. Writes stay in the open
// unit of work until the next save. A save that fails is logged: one that fails on the disk
// (full, an I/O error) keeps the unit's writes for the next save; one that finds rows it can
// never save (a required attribute empty) drops the writes to those rows and saves the rest. While local storage is switched off writes do nothing;
// while it is off or the store cannot be opened, lookups answer nothing, fetches succeed
// with no rows and counts with 0, at once on the caller's thread.
//
// Every access tries to open a store that is not open yet (another process may hold it, a
// folder may become writable). While it cannot be opened, writes (upserts, inserts, post
// marks, deletes and purges) are kept in memory, in order, up to kKeptWritesAtMost; past
// that the oldest kept write is dropped first, counted in `droppedWrites` and logged once
// for each time the store is found closed. The access that opens the store queues the
// kept writes ahead of its own work and saves them. No write is acknowledged before it is
// in the file: `saveAndWait()` answers false while writes are kept or the save failed.
//
// A write queued by the operations below (upserts, event inserts, post marks, deletes and
// purges) is in the file within kSaveAfterWriteSeconds (on uptime) of being queued, unless a
// save fails: the first such write after a save arms a save that long after it. Visit rows and
// what their records write through them wait for the next save.
//
// A store whose file cannot take a save (a full disk, say) keeps the unit's writes in memory,
// applied, so that lookups find them, and each save tries them all again: the saves a write
// arms then come further apart, twice as far after each failed one, up to
// kSaveAfterWriteSeconds * 2^kSaveBackoffSteps, and a save asked for meanwhile through
// saveContext() waits for the armed one (the lifecycle's saves and saveAndWait() still try at
// once); the writes kept for the file are bounded
// (StoreContext::kOutageWritesAtMost writes, kOutageBytesAtMost bytes). Past the bound a write
// is refused, logged and counted in `refusedWrites`, and the next `saveAndWait()` answers
// false. The first save the file takes writes every kept write once.
//
// A store file found damaged (a torn page, say), at open or by any work while the store
// runs, is set aside as "KestrineSDKModel.sqlite.damaged" and a new store made in its place,
// where the unsaved writes are saved (see ObjectStore); `storageState()` counts it and
// KSLocalStorageDidReplaceStoreNotification tells it. The status stays Available.
//
// The manager belongs to the process that made it. In a process forked from that one (a
// helper that does not exec, a daemon) its copy refuses every write and lookup: the status is
// Unavailable and says why, writes are neither kept nor acknowledged (`saveAndWait()` answers
// false), and no save runs when that process exits or the copy goes. The parent's unsaved
// and kept writes stay the parent's, saved by the parent once. A forked process that wants a
// store makes its own manager; the store file is its parent's as long as the parent owns it.
//
// "First" row of a key means the oldest insert. Lookups by key skip unauthorised rows (sync
// status 1) with a null-safe test: a row without a status is found. Thread-safe.
class KSLocalStorageManager : public KSLocalStoragePort, public std::enable_shared_from_this<KSLocalStorageManager> {
 public:
  static constexpr std::string_view kSingletonName = "KSLocalStorageManager";

  struct Environment {
    std::shared_ptr<KSManagedObjectContextProvider> provider;  // opens the store file
    std::shared_ptr<platform::dispatch::Scheduler> scheduler;   // its main queue gets count answers
    std::function<bool()> storageEnabled;                       // read at every call; none: on
    std::shared_ptr<platform::NotificationCenter> notificationCenter;  // none: no lifecycle saves
    const void* application = nullptr;  // the sender of the lifecycle notifications saved on
  };

  // Made on the registry's platform: the store in the app's documents folder, the registry's
  // scheduler and notification centre, storage switched by the configurator's option. The
  // registry's manager is also the model's store port.
  static std::shared_ptr<KSLocalStorageManager> sharedManager();
  static std::shared_ptr<KSLocalStorageManager> sharedManager(KSInstanceProvider& provider);
  static void installMaker(KSInstanceProvider& provider);

  // Saves on the application's did-enter-background and will-terminate notifications.
  static std::shared_ptr<KSLocalStorageManager> create(Environment environment);
  ~KSLocalStorageManager() override;
  KSLocalStorageManager(const KSLocalStorageManager&) = delete;
  KSLocalStorageManager& operator=(const KSLocalStorageManager&) = delete;

  // Writes kept in memory while the store cannot be opened, at most.
  static constexpr std::size_t kKeptWritesAtMost = 4096;
  // A write queued is saved at most this long after (uptime), by a save armed by the first
  // write queued after the last one.
  static constexpr double kSaveAfterWriteSeconds = 2.0;
  // Doublings of that wait after saves that failed on the file, at most (256 s).
  static constexpr int kSaveBackoffSteps = 7;

  bool localStorageEnabled() const;
  // Saves what the store holds unsaved, after the work already queued for it, and waits;
  // first it opens the store when writes are kept for it. True when every write the manager
  // took is in the file; false while writes are kept in memory (the store cannot be opened)
  // or when the save failed (on the disk: its writes wait for the next save; for rows that
  // can never be saved: those were dropped, the rest saved), and when writes were refused
  // since the last call (the file could not be written and those kept for it were at their
  // bound). Writes made while storage is switched off are not taken. Also done when the
  // manager goes and when the process exits.
  bool saveAndWait();
  // The open store; nullptr while storage is off or the store cannot be opened (the next
  // call tries again).
  std::shared_ptr<platform::store::ObjectStore> mainContext();
  // The status, after an access (which tries to open the store when it is not open).
  KSLocalStorageState storageState();

  // --- upserts and inserts (async)
  // Upserts by serial number, whatever the stored row's sync status; a beacon without a
  // serial number stores nothing, and one without a beacon ID makes no new row.
  void storeBeacon(const std::shared_ptr<KSBeacon>& beacon) override;
  void storeSite(const std::shared_ptr<KSSite>& site);
  // Inserts a region row when none has the identifier; an existing row is left unchanged.
  void storeBeaconRegion(const std::shared_ptr<KSBeaconRegion>& region);
  void storeEventSummary(const std::shared_ptr<KSEventSummary>& summary);
  // Always a new row (unposted); storing one event twice makes two rows.
  void storeEvent(const std::shared_ptr<KSEvent>& event);
  // Marks the first row of that event ID posted at the date.
  void updateEvent(const std::string& eventID, platform::Date postedAt);

  // --- lookups (wait)
  std::shared_ptr<KSEventSummary> eventSummaryForIdentifier(const std::string& eventIdentifier);
  std::shared_ptr<KSBeacon> fetchBeaconForIBeaconKey(const std::string& iBeaconKey) override;
  std::shared_ptr<KSBeacon> fetchBeaconForBluetoothAddress(const std::string& address) override;
  std::shared_ptr<KSBeacon> fetchBeaconForEddystoneUIDString(const std::string& uid) override;
  std::shared_ptr<KSBeacon> fetchBeaconForSerialNumber(const std::string& serialNumber);
  std::shared_ptr<KSSite> fetchSiteForSiteID(const std::string& siteID);

  // --- visit rows (wait). A new visit row linked to the first beacon row of the serial
  // number, and a visit bound to it; without such a row a plain visit bound to nothing.
  // nullptr with storage off or an empty serial number.
  std::shared_ptr<KSBeaconVisit> managedBeaconVisitForSerialNumber(const std::string& serialNumber);
  // A new region-visit row linked to the first region row of the identifier, and a region
  // visit bound to it; nullptr when there is no such region row.
  std::shared_ptr<KSBeaconRegionVisit> managedBeaconRegionVisitForIdentifier(const std::string& identifier);

  // --- generic fetch and count
  using StoreRowsHandler = std::function<void(std::vector<platform::store::Row>)>;
  void fetchRecordsForEntitiesNamed(const std::string& entity, const std::optional<KSStorePredicate>& predicate,
                                    const std::optional<std::vector<KSSortDescriptor>>& sortDescriptors,
                                    RowsHandler success, FailureHandler failure) override;
  void countRecordsForEntitiesNamed(const std::string& entity, const std::optional<KSStorePredicate>& predicate,
                                    CountHandler success, FailureHandler failure) override;
  // The same over the store's own predicates. Rows come as handles (`fetchRecords...`) or as
  // the values read (`fetchRows...`), on the store's queue.
  void fetchRecordsForEntitiesNamed(const std::string& entity, const platform::store::Predicate& predicate,
                                    const std::vector<platform::store::SortDescriptor>& sortDescriptors,
                                    RowsHandler success, FailureHandler failure);
  void fetchRowsForEntitiesNamed(const std::string& entity, const platform::store::Predicate& predicate,
                                 const std::vector<platform::store::SortDescriptor>& sortDescriptors,
                                 StoreRowsHandler success, FailureHandler failure);
  void countRecordsForEntitiesNamed(const std::string& entity, const platform::store::Predicate& predicate,
                                    CountHandler success, FailureHandler failure);
  // One page of rows with their values, in insertion order: at most `limit` rows matching the
  // predicate whose row id is greater than `afterRowID`, read by one query on the store's
  // queue; the next page starts after the last row's id. Success and failure run there.
  void fetchRowPageForEntitiesNamed(const std::string& entity, const platform::store::Predicate& predicate,
                                    std::int64_t afterRowID, std::int64_t limit, StoreRowsHandler success,
                                    FailureHandler failure);

  // --- deletes and purges (async, each ends with a save)
  // Deletes every beacon row with the beacon's ID, with what cascades from them.
  void deleteManagedBeacon(const std::shared_ptr<KSBeacon>& beacon);
  // Deletes the posted, ended visits that began before the date, then all but the `limit`
  // newest of those posted strictly after they ended.
  void deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(platform::Date date, std::int64_t limit);
  // Deletes the ended region visits that began before the date, then all but the `limit`
  // newest ended ones. A region visit still open is kept.
  void deleteManagedBeaconRegionVisitsFromObjectGraphThatBeganBeforeDate(platform::Date date, std::int64_t limit);
  // Deletes the ended, posted events that began before the date; then, when more than
  // `limit` events are stored in all, all but the `limit` newest ended, posted ones.
  void deleteManagedEventsFromObjectGraphThatBeganBeforeDate(platform::Date date, std::uint64_t limit);

  // Saves the unit of work when it holds changes (async). While the file fails saves, the
  // save waits for the armed one, which backs off (a lifecycle save still tries at once).
  void saveContext() override;
  void applicationDidEnterBackground() { saveNow(); }
  void applicationWillTerminate() { saveNow(); }

  static platform::Error errorWithDescription(std::string_view description);
  static platform::store::Predicate predicateFrom(const std::optional<KSStorePredicate>& predicate);
  static std::vector<platform::store::SortDescriptor> sortFrom(
      const std::optional<std::vector<KSSortDescriptor>>& sortDescriptors);

 private:
  struct Token {};

 public:
  KSLocalStorageManager(Token, Environment environment);

 private:
  void observeLifecycle();
  // Runs `work(context, store)` on the store's queue (async) when storage is on. What `work`
  // captures is released by later calls, on their threads (ObjectStore::Release::
  // ByLaterPerforms), unless `release` says otherwise: by default it must be data made for
  // it at the call, that nothing else holds.
  template <class Work>
  bool perform(Work work,
               platform::store::ObjectStore::Release release = platform::store::ObjectStore::Release::ByLaterPerforms);
  // Runs `work` on the store's queue and waits; false when storage is off.
  bool performAndWait(
      const std::function<void(platform::store::StoreContext&, const std::shared_ptr<platform::store::ObjectStore>&)>& work);
  std::shared_ptr<KSBeacon> fetchBeacon(std::string_view key, const std::string& value);
  static void handleContextError(const platform::Error& error);
  // Saves what the store holds unsaved, on the store's queue.
  static void saveChanges(platform::store::StoreContext& ctx);

  using StoreWork =
      std::function<void(platform::store::StoreContext&, const std::shared_ptr<platform::store::ObjectStore>&)>;
  struct KeptWrite {
    StoreWork work;
    platform::store::ObjectStore::Release release;
  };
  // The open store, or nullptr; tries to open it when none is, queueing the kept writes on
  // it when that succeeds, and keeps `write` (when given) when it does not. Tells the host
  // when the status changed.
  std::shared_ptr<platform::store::ObjectStore> access(KeptWrite* write = nullptr);
  // Queues the work on the store, holding the store weakly.
  static void queue(const std::shared_ptr<platform::store::ObjectStore>& store, StoreWork work,
                    platform::store::ObjectStore::Release release);
  // Notes the status (under mutex_): true when it changed.
  bool noteStatus(KSLocalStorageStatus status, const std::optional<platform::Error>& reason);
  // Notes the status and tells the host when it changed.
  void postStatus(KSLocalStorageStatus status, const std::optional<platform::Error>& reason);
  // Posts the status notification on the main queue.
  void announceStatus(KSLocalStorageStatus status, const std::optional<platform::Error>& reason);
  // Posts the replacement notification on the main queue.
  void announceReplacement(std::string why);
  // Arms the save that follows a write, unless one is armed.
  void armSave();
  // Saves at once, after the work already queued (a lifecycle save, the armed one).
  void saveNow();
  // Notes how a save on the store's queue went: the saves armed after writes back off while
  // the file fails.
  void noteSave(const platform::store::StoreContext& ctx);

  // Whether this is a process forked from the one that made the manager.
  bool inForkedProcess() const;

  const Environment env_;
  const pid_t process_;  // that made the manager
  std::mutex mutex_;  // guards the fields below
  std::shared_ptr<platform::store::ObjectStore> store_;
  bool savesAtExit_ = false;  // registered for the save at exit
  std::deque<KeptWrite> kept_;
  std::uint64_t dropped_ = 0;
  bool droppingLogged_ = false;  // since the store was last found closed
  KSLocalStorageStatus status_ = KSLocalStorageStatus::Available;
  std::optional<platform::Error> reason_;
  std::vector<platform::NotificationCenter::ObserverToken> observers_;
  std::shared_ptr<platform::dispatch::TimerSource> saveTimer_;  // made at the first write
  bool saveArmed_ = false;
  int failedSaves_ = 0;  // in a row, on the file
  // The context's refused writes that saveAndWait() has answered for (on the store's queue).
  std::uint64_t refusedAnswered_ = 0;
};

}  // namespace velmora::kestrine
