#include "beacons/storage/KSLocalStorageManager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "beacons/foundation/KSConfigurator.h"
#include "beacons/foundation/KSInstanceProvider.h"
#include "beacons/model/KSBeacon.h"
#include "beacons/model/KSBeaconPendingRecords.h"
#include "beacons/model/KSBeaconRegion.h"
#include "beacons/model/KSBeaconRegionVisit.h"
#include "beacons/model/KSBeaconVisit.h"
#include "beacons/model/KSEvent.h"
#include "beacons/storage/KSEventSummary.h"
#include "beacons/storage/KSManagedBeacon.h"
#include "beacons/storage/KSManagedEventSummary.h"
#include "beacons/storage/KSManagedObject.h"
#include "beacons/storage/KSManagedObjectContextProvider.h"
#include "beacons/storage/KSManagedSite.h"
#include "beacons/storage/KSSyncStatusFilter.h"
#include "platform/app/Application.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Scheduler.h"

#undef major
#undef minor

namespace velmora::kestrine {

using platform::Date;
using platform::Dict;
using platform::Value;
using platform::store::FetchRequest;
using platform::store::ObjectID;
using platform::store::ObjectStore;
using platform::store::Predicate;
using platform::store::SortDescriptor;
using platform::store::StoreContext;
using StorePtr = std::shared_ptr<ObjectStore>;

namespace {

constexpr std::string_view kLog = "local-storage";

// Whether a value holds an object, at any depth. A record's number fields take any value, so
// a caller's own object may ride in the data read from its record: work holding one is
// released on the store's queue, never inside a later call of the caller's.
bool holdsObject(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Object:
      return true;
    case Value::Kind::Array:
      return std::ranges::any_of(*value.array(), holdsObject);
    case Value::Kind::Dict:
      return std::ranges::any_of(*value.dict(), [](const auto& entry) { return holdsObject(entry.second); });
    default:
      return false;
  }
}

// How the work writing these values is released: by later calls, unless they hold an object.
template <class Values, class ValueOf>
ObjectStore::Release releaseFor(const Values& values, ValueOf valueOf) {
  return std::ranges::any_of(values, [&](const auto& v) { return holdsObject(valueOf(v)); })
             ? ObjectStore::Release::OnQueue
             : ObjectStore::Release::ByLaterPerforms;
}

// The managers with an open store, saved once more when the process exits: the registry that
// owns them is left standing at exit, so no destructor would save what changed since the last
// save. Never destroyed, as the exit handler may run after other statics are gone. The handler
// is registered when the first store opens, after the scheduler its queue runs on was made, so
// that scheduler is still standing when the handler runs.
//
// The save at exit belongs to the process that made the manager: a process forked from it
// (a helper that does not exec, a daemon) exits without it. It has neither the threads of the
// store's queue to wait for nor the right to write through its parent's connection; the
// parent saves its own writes.
class ExitSaves {
 public:
  static ExitSaves& instance() {
    static auto* saves = new ExitSaves;
    return *saves;
  }

  void add(std::weak_ptr<KSLocalStorageManager> manager) {
    std::lock_guard lock(mutex_);
    if (!armed_) {
      armed_ = true;
      std::atexit([] { instance().saveAll(); });
    }
    std::erase_if(managers_, [](const auto& m) { return m.manager.expired(); });
    managers_.push_back({std::move(manager), ::getpid()});
  }

 private:
  void saveAll() {
    const pid_t self = ::getpid();
    std::vector<std::shared_ptr<KSLocalStorageManager>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& m : managers_) {
        if (m.process != self) continue;  // a forked process's copy of its parent's manager
        if (auto p = m.manager.lock()) live.push_back(std::move(p));
      }
    }
    for (const auto& manager : live) manager->saveAndWait();
  }

  struct Entry {
    std::weak_ptr<KSLocalStorageManager> manager;
    pid_t process;  // that made the manager
  };
  std::mutex mutex_;
  std::vector<Entry> managers_;
  bool armed_ = false;
};

// A fetch request; `offset` and `values` as the store takes them.
FetchRequest request(std::string_view entity, Predicate predicate, std::vector<SortDescriptor> sort = {},
                     bool values = true, std::int64_t offset = 0, std::int64_t limit = 0) {
  FetchRequest r;
  r.entity = std::string(entity);
  r.predicate = std::move(predicate);
  r.sort = std::move(sort);
  r.includesPropertyValues = values;
  r.offset = offset;
  r.limit = limit;
  return r;
}

// The first row (oldest insert) matching, or nullopt; a failed fetch counts as no row.
std::optional<ObjectID> firstRow(StoreContext& ctx, std::string_view entity, const Predicate& predicate) {
  platform::Error error;
  auto rows = ctx.fetch(request(entity, predicate, {}, false, 0, 1), &error);
  if (!rows) {
    platform::Log::error(kLog, "looking up a {} row failed: {}", entity, error.localizedDescription);
    return std::nullopt;
  }
  if (rows->empty()) return std::nullopt;
  return rows->front().id;
}

// The first row whose attribute equals the value, through the store's kept lookup.
std::optional<ObjectID> firstRowWhere(StoreContext& ctx, std::string_view entity, std::string_view key,
                                      const Value& value) {
  platform::Error error;
  auto row = ctx.firstObjectID(entity, key, value, &error);
  if (!row && !error.domain.empty()) {
    platform::Log::error(kLog, "looking up a {} row failed: {}", entity, error.localizedDescription);
  }
  return row;
}

std::optional<ObjectID> insert(StoreContext& ctx, std::string_view entity, const Dict& values) {
  platform::Error error;
  auto row = ctx.insert(entity, values, &error);
  if (!row) platform::Log::error(kLog, "inserting a {} row failed: {}", entity, error.localizedDescription);
  return row;
}

std::optional<ObjectID> managedBeaconRegionFromBeaconRegion(StoreContext& ctx, const KSBeaconRegion& region) {
  Dict values;
  const auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) values.emplace(key, Value(*v));
  };
  text("beaconRegionID", region.beaconRegionID());
  text("name", region.name());
  text("identifier", region.identifier());
  text("proximityUUIDString", region.proximityUUIDString());
  if (auto major = region.major()) values.emplace("major", Value(static_cast<std::int64_t>(*major)));
  if (auto minor = region.minor()) values.emplace("minor", Value(static_cast<std::int64_t>(*minor)));
  text("teamID", region.teamID());
  return insert(ctx, KSBeaconRegionEntityName, values);
}

// A new beacon row for a beacon not stored yet, linked to its region's row (made when it is
// missing). No row is made for a beacon without its beacon ID, which the row requires.
void managedObjectFromBeacon(StoreContext& ctx, const KSManagedBeacon::Snapshot& beacon) {
  auto row = KSManagedBeacon::managedObjectFromBeacon(ctx, beacon);
  if (!row) return;
  const auto& region = beacon.beaconRegion;
  if (!region || !region->identifier()) return;
  auto regionRow = firstRowWhere(ctx, KSBeaconRegionEntityName, "identifier", Value(*region->identifier()));
  if (!regionRow) regionRow = managedBeaconRegionFromBeaconRegion(ctx, *region);
  if (regionRow) ctx.setRelated(*row, "beaconRegion", *regionRow);
}

// The event's fields as the row keeps them; the posted mark is not copied, so a new row is
// always unposted.
Dict eventRowValues(const KSEvent& event) {
  static constexpr std::string_view kKeys[] = {
      "eventID",     "eventIdentifier", "eventName", "sessionUUID", "customDeviceIdentifier", "siteID",
      "siteName",    "beaconID",        "beaconName", "categoryID", "categoryName",           "beganAt",
      "endedAt",     "rssi",            "accuracy",  "mapID",       "mapX",                   "mapY",
      "beganInBackground", "endedInBackground", "value1", "value2", "value3"};
  Dict values;
  for (std::string_view key : kKeys) {
    Value v = event.valueForKey(key);
    if (!v.isAbsent() && !v.isNull()) values.emplace(std::string(key), std::move(v));
  }
  return values;
}

void save(StoreContext& ctx) {
  platform::Error error;
  if (!ctx.save(&error)) platform::Log::error(kLog, "saving the store failed: {}", error.localizedDescription);
}

void removeAll(StoreContext& ctx, const std::vector<platform::store::Row>& rows) {
  for (const auto& row : rows) ctx.remove(row.id);
}

}  // namespace

// --- making -----------------------------------------------------------------------------------

std::shared_ptr<KSLocalStorageManager> KSLocalStorageManager::sharedManager() {
  return sharedManager(*KSInstanceProvider::sharedProvider());
}

namespace {
std::shared_ptr<KSLocalStorageManager> makeShared(KSInstanceProvider& registry) {
  const KSPlatformBundle& platform = registry.platform();
  KSLocalStorageManager::Environment env;
  auto app = platform.app ? platform.app : platform::app::Application::hostProcess();
  env.provider = std::make_shared<KSManagedObjectContextProvider>(app->documentsDirectory(), platform.scheduler);
  env.scheduler = platform.scheduler;
  env.notificationCenter = platform.notificationCenter;
  env.application = platform.app.get();
  env.storageEnabled = [weak = registry.weak_from_this()] {
    auto p = weak.lock();
    // Once the SDK this manager served is gone (work of it may still be finishing), nothing
    // more is stored: its options can no longer be read, and the host may have turned storage
    // off in them.
    if (!p) return false;
    if (!p->hasSingleton(KSConfigurator::kSingletonName)) return true;  // the option's default
    auto configurator = p->singleton<KSConfigurator>(KSConfigurator::kSingletonName, {});
    return !configurator || configurator->useLocalStorage();
  };
  auto manager = KSLocalStorageManager::create(std::move(env));
  KSLocalStoragePort::setSharedUnowned(manager);
  return manager;
}
}  // namespace

std::shared_ptr<KSLocalStorageManager> KSLocalStorageManager::sharedManager(KSInstanceProvider& provider) {
  return provider.singleton<KSLocalStorageManager>(kSingletonName, makeShared);
}

void KSLocalStorageManager::installMaker(KSInstanceProvider& provider) {
  provider.installMaker<KSLocalStorageManager>(std::string(kSingletonName), makeShared);
}

std::shared_ptr<KSLocalStorageManager> KSLocalStorageManager::create(Environment environment) {
  auto manager = std::make_shared<KSLocalStorageManager>(Token{}, std::move(environment));
  manager->observeLifecycle();
  return manager;
}

KSLocalStorageManager::KSLocalStorageManager(Token, Environment environment)
    : env_(std::move(environment)), process_(::getpid()) {}

bool KSLocalStorageManager::inForkedProcess() const { return ::getpid() != process_; }

KSLocalStorageManager::~KSLocalStorageManager() {
  if (env_.notificationCenter) {
    for (const auto& token : observers_) env_.notificationCenter->removeObserver(token);
  }
  // A copy in a forked process has no save of its own to make, and no timer thread to cancel
  // its timer on; the store it holds stays the parent's (see ObjectStore).
  if (inForkedProcess()) return;
  if (saveTimer_) saveTimer_->cancel();
  // A host without an app lifecycle never goes to the background or terminates, so nothing else
  // would save what changed since the last save: the store would roll it back when it closes.
  if (!saveAndWait()) {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      platform::Log::error(kLog, "{} writes kept in memory are lost with the manager: the store could not be opened",
                           kept_.size());
    }
  }
}

void KSLocalStorageManager::observeLifecycle() {
  if (!env_.notificationCenter) return;
  for (std::string_view name : {platform::app::kDidEnterBackgroundNotification, platform::app::kWillTerminateNotification}) {
    const bool background = name == platform::app::kDidEnterBackgroundNotification;
    observers_.push_back(env_.notificationCenter->addObserver(
        std::string(name), env_.application, nullptr, [weak = weak_from_this(), background](const platform::Notification&) {
          auto self = weak.lock();
          if (!self) return;
          if (background) {
            self->applicationDidEnterBackground();
          } else {
            self->applicationWillTerminate();
          }
        }));
  }
}

// --- access -----------------------------------------------------------------------------------

bool KSLocalStorageManager::localStorageEnabled() const { return !env_.storageEnabled || env_.storageEnabled(); }

StorePtr KSLocalStorageManager::mainContext() {
  if (!localStorageEnabled()) {
    postStatus(KSLocalStorageStatus::SwitchedOff, std::nullopt);
    return nullptr;
  }
  return access();
}

KSLocalStorageState KSLocalStorageManager::storageState() {
  (void)mainContext();
  StorePtr store;
  KSLocalStorageState state;
  {
    std::lock_guard lock(mutex_);
    state.status = status_;
    state.reason = reason_;
    state.keptWrites = kept_.size();
    state.droppedWrites = dropped_;
    store = store_;
  }
  if (store) {
    state.replacedStores = store->replacements();
    state.lastReplacement = store->lastReplacement();
    store->performAndWait([&](StoreContext& ctx) {
      state.fileFailing = ctx.placeFailing();
      state.writesKeptForFile = ctx.placeFailing() ? ctx.keptWrites() : 0;
      state.refusedWrites = ctx.refusedWrites();
    });
  }
  return state;
}

void KSLocalStorageManager::noteSave(const StoreContext& ctx) {
  std::lock_guard lock(mutex_);
  failedSaves_ = ctx.placeFailing() ? std::min(failedSaves_ + 1, kSaveBackoffSteps) : 0;
}

void KSLocalStorageManager::armSave() {
  std::shared_ptr<platform::dispatch::TimerSource> timer;
  double after = kSaveAfterWriteSeconds;
  {
    std::lock_guard lock(mutex_);
    if (saveArmed_) return;
    saveArmed_ = true;
    timer = saveTimer_;
    // Each save that the file fails tries every write kept for it: while it fails, they come
    // further apart.
    after = kSaveAfterWriteSeconds * static_cast<double>(1 << failedSaves_);
  }
  if (timer) {
    timer->schedule(after, 0);
    return;
  }
  // The first write: the timer is made here, on the one thread the flag let in.
  auto scheduler = env_.scheduler ? env_.scheduler : platform::dispatch::Scheduler::shared();
  timer = scheduler->makeTimer(scheduler->globalQueue(), platform::dispatch::TimerClock::Monotonic);
  timer->setEventHandler([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      self->saveArmed_ = false;
    }
    self->saveNow();
  });
  timer->schedule(kSaveAfterWriteSeconds, 0);
  timer->resume();
  std::lock_guard lock(mutex_);
  saveTimer_ = std::move(timer);
}

void KSLocalStorageManager::queue(const StorePtr& store, StoreWork work, ObjectStore::Release release) {
  // The store is held weakly: queued work is kept by the store itself until it runs, and
  // work kept for later calls to release must not keep the store.
  store->perform(
      [weak = std::weak_ptr<ObjectStore>(store), work = std::move(work)](StoreContext& ctx) {
        if (auto store = weak.lock()) work(ctx, store);
      },
      release);
}

StorePtr KSLocalStorageManager::access(KeptWrite* write) {
  StorePtr store;
  std::optional<platform::Error> reason;
  std::optional<std::string> replacedAtOpen;
  bool changed = false;
  if (inForkedProcess()) {
    // The manager, its store and the writes it keeps are the parent's: the parent writes them.
    // A forked process's writes are refused, not kept: no store of this process will take them.
    reason = platform::Error(std::string(platform::store::storeerror::kDomain), platform::store::storeerror::kOpen,
                             fmt::format("the store belongs to process {}, which made the storage manager; a process "
                                         "forked from it cannot use it",
                                         process_));
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      changed = noteStatus(KSLocalStorageStatus::Unavailable, reason);
    }
    if (changed) {
      platform::Log::error(kLog, "{}", reason->localizedDescription);
      announceStatus(KSLocalStorageStatus::Unavailable, reason);
    }
    return nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    if (!store_ && env_.provider) {
      platform::Error error;
      store_ = env_.provider->store(&error);
      if (store_) {
        store_->setReplacementHandler([weak = weak_from_this(), store = std::weak_ptr<ObjectStore>(store_)] {
          auto self = weak.lock();
          auto replaced = store.lock();
          if (self && replaced) self->announceReplacement(replaced->lastReplacement());
        });
        if (store_->replacements() != 0) replacedAtOpen = store_->lastReplacement();
        // The writes kept while the store could not be opened go first, then are saved.
        if (!kept_.empty()) {
          platform::Log::info(kLog, "writing the {} writes kept while the store could not be opened", kept_.size());
          for (KeptWrite& k : kept_) queue(store_, std::move(k.work), k.release);
          kept_.clear();
          store_->perform(saveChanges);
        }
        droppingLogged_ = false;
      } else {
        reason = std::move(error);
      }
    } else if (!store_) {
      reason = platform::Error(std::string(platform::store::storeerror::kDomain), platform::store::storeerror::kOpen,
                               "no store provider");
    }
    if (!store_ && write) {
      if (kept_.size() >= kKeptWritesAtMost) {
        kept_.pop_front();
        ++dropped_;
        if (!droppingLogged_) {
          droppingLogged_ = true;
          platform::Log::error(kLog, "the store cannot be opened and {} writes are kept in memory: the oldest are "
                               "dropped from now on ({} dropped so far)", kKeptWritesAtMost, dropped_);
        }
      }
      kept_.push_back(std::move(*write));
    }
    // Saved once more when the process exits: what the store holds unsaved, or the kept
    // writes at one more try.
    if ((store_ || !kept_.empty()) && !savesAtExit_) {
      savesAtExit_ = true;
      ExitSaves::instance().add(weak_from_this());
    }
    store = store_;
    // Noted under the lock that decided it, so the status always says what the last access found.
    changed = noteStatus(store ? KSLocalStorageStatus::Available : KSLocalStorageStatus::Unavailable, reason);
  }
  if (changed) announceStatus(store ? KSLocalStorageStatus::Available : KSLocalStorageStatus::Unavailable, reason);
  if (replacedAtOpen) announceReplacement(std::move(*replacedAtOpen));
  return store;
}

void KSLocalStorageManager::announceReplacement(std::string why) {
  if (!env_.notificationCenter) return;
  Dict info{{std::string(KSLocalStorageReasonKey), Value(std::move(why))}};
  auto scheduler = env_.scheduler ? env_.scheduler : platform::dispatch::Scheduler::shared();
  scheduler->mainQueue()->async([weak = weak_from_this(), center = env_.notificationCenter, info = std::move(info)] {
    if (auto self = weak.lock()) center->post(std::string(KSLocalStorageDidReplaceStoreNotification), self, info);
  });
}

bool KSLocalStorageManager::noteStatus(KSLocalStorageStatus status, const std::optional<platform::Error>& reason) {
  if (status_ == status && reason_ == reason) return false;
  status_ = status;
  reason_ = reason;
  return true;
}

void KSLocalStorageManager::postStatus(KSLocalStorageStatus status, const std::optional<platform::Error>& reason) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = noteStatus(status, reason);
  }
  if (changed) announceStatus(status, reason);
}

void KSLocalStorageManager::announceStatus(KSLocalStorageStatus status, const std::optional<platform::Error>& reason) {
  if (!env_.notificationCenter) return;
  Dict info{{std::string(KSLocalStorageStatusKey), Value(static_cast<std::int64_t>(status))}};
  if (reason) info.emplace(std::string(KSLocalStorageReasonKey), Value(reason->localizedDescription));
  auto scheduler = env_.scheduler ? env_.scheduler : platform::dispatch::Scheduler::shared();
  scheduler->mainQueue()->async([weak = weak_from_this(), center = env_.notificationCenter, info = std::move(info)] {
    if (auto self = weak.lock()) center->post(std::string(KSLocalStorageStatusDidChangeNotification), self, info);
  });
}

template <class Work>
bool KSLocalStorageManager::perform(Work work, ObjectStore::Release release) {
  if (!localStorageEnabled()) {
    postStatus(KSLocalStorageStatus::SwitchedOff, std::nullopt);
    return false;
  }
  KeptWrite write{StoreWork(std::move(work)), release};
  auto store = access(&write);
  if (!store) return false;  // kept
  queue(store, std::move(write.work), release);
  armSave();
  return true;
}

bool KSLocalStorageManager::performAndWait(const std::function<void(StoreContext&, const StorePtr&)>& work) {
  auto store = mainContext();
  if (!store) return false;
  store->performAndWait([&](StoreContext& ctx) { work(ctx, store); });
  return true;
}

platform::Error KSLocalStorageManager::errorWithDescription(std::string_view description) {
  return platform::Error(std::string(KSLocalStorageManagerErrorDomain), -1, std::string(description));
}

void KSLocalStorageManager::handleContextError(const platform::Error& error) {
  // The store drops only what it can never save; after a failure of the disk the unit's
  // writes stay unsaved for the next save.
  platform::Log::error(kLog, "saving the store failed: {}", error.localizedDescription);
}

Predicate KSLocalStorageManager::predicateFrom(const std::optional<KSStorePredicate>& predicate) {
  if (!predicate) return {};
  std::vector<Predicate> parts;
  for (const auto& c : predicate->conditions) {
    parts.push_back(Predicate::compare(c.key, static_cast<Predicate::Op>(c.op), c.value));
  }
  return Predicate::allOf(std::move(parts));
}

std::vector<SortDescriptor> KSLocalStorageManager::sortFrom(
    const std::optional<std::vector<KSSortDescriptor>>& sortDescriptors) {
  std::vector<SortDescriptor> out;
  for (const auto& s : sortDescriptors.value_or(std::vector<KSSortDescriptor>{})) out.push_back({s.key, s.ascending});
  return out;
}

// --- upserts ----------------------------------------------------------------------------------

void KSLocalStorageManager::storeBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  if (!platform::precondition(beacon != nullptr, "beacon")) return;
  // What is stored is read here, at the call, in one read of the record (its serial number
  // with the rest): the caller keeps its record and may change it before the store's queue
  // gets to the write.
  auto snapshot = KSManagedBeacon::snapshotOf(*beacon);
  if (!snapshot.serialNumber) return;
  const auto release = releaseFor(snapshot.fields, [](const platform::store::Field& f) -> const Value& { return f.value; });
  perform(
      [snapshot = std::move(snapshot)](StoreContext& ctx, const StorePtr&) {
        if (auto row = firstRowWhere(ctx, KSBeaconEntityName, "serialNumber", Value(*snapshot.serialNumber))) {
          KSManagedBeacon::setValuesWithBeacon(ctx, *row, snapshot);
        } else {
          managedObjectFromBeacon(ctx, snapshot);
        }
      },
      release);
}

void KSLocalStorageManager::storeSite(const std::shared_ptr<KSSite>& site) {
  if (!site) return;
  // What is stored is read here, at the call: the caller keeps its site and may change it
  // before the store's queue gets to the write. The copy carries its own custom values,
  // address and maps.
  auto snapshot = site->copy();
  const auto siteID = snapshot->siteID();
  if (!siteID || siteID->empty()) return;
  perform(
      [site = std::move(snapshot), siteID = *siteID](StoreContext& ctx, const StorePtr&) {
        if (auto row = firstRowWhere(ctx, KSSiteEntityName, "siteID", Value(siteID))) {
          KSManagedSite::setValuesWithSite(ctx, *row, *site);
        } else {
          KSManagedSite::managedObjectFromSite(ctx, *site);
        }
      },
      ObjectStore::Release::OnQueue);
}

void KSLocalStorageManager::storeBeaconRegion(const std::shared_ptr<KSBeaconRegion>& region) {
  if (!region || !region->identifier()) return;
  // A copy is the region at the call; it belongs to no team, so the row's team is taken over.
  auto snapshot = region->copy();
  snapshot->setTeamID(region->teamID());
  perform([region = std::move(snapshot)](StoreContext& ctx, const StorePtr&) {
    if (!firstRowWhere(ctx, KSBeaconRegionEntityName, "identifier", Value(*region->identifier()))) {
      managedBeaconRegionFromBeaconRegion(ctx, *region);
    }
  });
}

void KSLocalStorageManager::storeEventSummary(const std::shared_ptr<KSEventSummary>& summary) {
  if (!summary) return;
  perform([summary = summary->copy()](StoreContext& ctx, const StorePtr&) {
    const auto& identifier = summary->eventIdentifier();
    std::optional<ObjectID> row;
    if (identifier) row = firstRowWhere(ctx, KSEventSummaryEntityName, "eventIdentifier", Value(*identifier));
    if (!row && identifier && !identifier->empty()) {
      row = insert(ctx, KSEventSummaryEntityName, Dict{{"eventIdentifier", Value(*identifier)}});
    }
    if (row) KSManagedEventSummary::setValuesWithEventSummary(ctx, *row, *summary);
  });
}

void KSLocalStorageManager::storeEvent(const std::shared_ptr<KSEvent>& event) {
  if (!event || !event->eventID()) return;
  // Read at the call, as for beacons: the caller's event has no lock and may change after.
  auto values = eventRowValues(*event);
  const auto release = releaseFor(values, [](const auto& entry) -> const Value& { return entry.second; });
  perform([values = std::move(values)](StoreContext& ctx, const StorePtr&) { insert(ctx, KSEventEntityName, values); },
          release);
}

void KSLocalStorageManager::updateEvent(const std::string& eventID, Date postedAt) {
  perform([eventID, postedAt](StoreContext& ctx, const StorePtr&) {
    if (auto row = firstRowWhere(ctx, KSEventEntityName, "eventID", Value(eventID))) {
      ctx.setValue(*row, "lastPostedAt", Value(postedAt));
    }
  });
}

// --- lookups ----------------------------------------------------------------------------------

std::shared_ptr<KSEventSummary> KSLocalStorageManager::eventSummaryForIdentifier(const std::string& eventIdentifier) {
  std::shared_ptr<KSEventSummary> out;
  performAndWait([&](StoreContext& ctx, const StorePtr&) {
    if (auto row = firstRowWhere(ctx, KSEventSummaryEntityName, "eventIdentifier", Value(eventIdentifier))) {
      out = KSManagedEventSummary::toEventSummary(ctx, *row);
    }
  });
  return out;
}

std::shared_ptr<KSBeacon> KSLocalStorageManager::fetchBeacon(std::string_view key, const std::string& value) {
  std::shared_ptr<KSBeacon> out;
  performAndWait([&](StoreContext& ctx, const StorePtr&) {
    const Predicate p = SyncStatusFilter::withoutSyncStatus(Predicate::eq(std::string(key), value), KSSyncStatusUnauthorized);
    if (auto row = firstRow(ctx, KSBeaconEntityName, p)) out = KSManagedBeacon::toBeacon(ctx, *row);
  });
  return out;
}

std::shared_ptr<KSBeacon> KSLocalStorageManager::fetchBeaconForIBeaconKey(const std::string& iBeaconKey) {
  return fetchBeacon("iBeaconKey", iBeaconKey);
}
std::shared_ptr<KSBeacon> KSLocalStorageManager::fetchBeaconForBluetoothAddress(const std::string& address) {
  return fetchBeacon("bluetoothAddress", address);
}
std::shared_ptr<KSBeacon> KSLocalStorageManager::fetchBeaconForEddystoneUIDString(const std::string& uid) {
  return fetchBeacon("eddystoneUIDString", uid);
}
std::shared_ptr<KSBeacon> KSLocalStorageManager::fetchBeaconForSerialNumber(const std::string& serialNumber) {
  return fetchBeacon("serialNumber", serialNumber);
}

std::shared_ptr<KSSite> KSLocalStorageManager::fetchSiteForSiteID(const std::string& siteID) {
  std::shared_ptr<KSSite> out;
  performAndWait([&](StoreContext& ctx, const StorePtr&) {
    const Predicate p = SyncStatusFilter::withoutSyncStatus(Predicate::eq("siteID", siteID), KSSyncStatusUnauthorized);
    if (auto row = firstRow(ctx, KSSiteEntityName, p)) out = KSManagedSite::toSite(ctx, *row);
  });
  return out;
}

// --- visit rows -------------------------------------------------------------------------------

std::shared_ptr<KSBeaconVisit> KSLocalStorageManager::managedBeaconVisitForSerialNumber(const std::string& serialNumber) {
  if (!platform::precondition(!serialNumber.empty(), "serialNumber.length > 0")) return nullptr;
  std::shared_ptr<KSStoredRow> handle;
  const bool on = performAndWait([&](StoreContext& ctx, const StorePtr& store) {
    auto beacon = firstRowWhere(ctx, KSBeaconEntityName, "serialNumber", Value(serialNumber));
    if (!beacon) return;
    if (auto row = insert(ctx, KSBeaconVisitEntityName, Dict{{"beacon", Value(beacon->pk)}})) {
      handle = KSManagedObject::make(store, *row);
    }
  });
  if (!on) return nullptr;
  // Binding reads the row on the store's queue; it is done here, outside the wait above.
  return handle ? KSBeaconVisit::initWithManagedBeaconVisit(handle) : std::make_shared<KSBeaconVisit>();
}

std::shared_ptr<KSBeaconRegionVisit> KSLocalStorageManager::managedBeaconRegionVisitForIdentifier(
    const std::string& identifier) {
  if (!platform::precondition(!identifier.empty(), "identifier.length > 0")) return nullptr;
  std::shared_ptr<KSStoredRow> handle;
  performAndWait([&](StoreContext& ctx, const StorePtr& store) {
    auto region = firstRowWhere(ctx, KSBeaconRegionEntityName, "identifier", Value(identifier));
    if (!region) return;
    if (auto row = insert(ctx, KSBeaconRegionVisitEntityName, Dict{{"beaconRegion", Value(region->pk)}})) {
      handle = KSManagedObject::make(store, *row);
    }
  });
  return handle ? KSBeaconRegionVisit::initWithManagedBeaconRegionVisit(handle) : nullptr;
}

// --- generic fetch and count ------------------------------------------------------------------

void KSLocalStorageManager::fetchRecordsForEntitiesNamed(const std::string& entity,
                                                         const std::optional<KSStorePredicate>& predicate,
                                                         const std::optional<std::vector<KSSortDescriptor>>& sort,
                                                         RowsHandler success, FailureHandler failure) {
  fetchRecordsForEntitiesNamed(entity, predicateFrom(predicate), sortFrom(sort), std::move(success), std::move(failure));
}

void KSLocalStorageManager::countRecordsForEntitiesNamed(const std::string& entity,
                                                         const std::optional<KSStorePredicate>& predicate,
                                                         CountHandler success, FailureHandler failure) {
  countRecordsForEntitiesNamed(entity, predicateFrom(predicate), std::move(success), std::move(failure));
}

void KSLocalStorageManager::fetchRowsForEntitiesNamed(const std::string& entity, const Predicate& predicate,
                                                      const std::vector<SortDescriptor>& sort,
                                                      StoreRowsHandler success, FailureHandler failure) {
  auto store = mainContext();
  if (!store) {
    if (success) success({});
    return;
  }
  store->perform([entity, predicate, sort, success = std::move(success), failure = std::move(failure)](StoreContext& ctx) {
    platform::Error error;
    auto rows = ctx.fetch(request(entity, predicate, sort), &error);
    if (!rows) {
      platform::Log::error(kLog, "fetching {} rows failed: {}", entity, error.localizedDescription);
      if (failure) failure(errorWithDescription(KSLocalStorageFetchErrorDescription));
      return;
    }
    if (success) success(std::move(*rows));
  });
}

void KSLocalStorageManager::fetchRowPageForEntitiesNamed(const std::string& entity, const Predicate& predicate,
                                                         std::int64_t afterRowID, std::int64_t limit,
                                                         StoreRowsHandler success, FailureHandler failure) {
  auto store = mainContext();
  if (!store) {
    if (success) success({});
    return;
  }
  // Keyed on the row id, each page is a range of the table's own order: a page costs its
  // rows, however many pages came before it.
  const Predicate paged = predicate && Predicate::gt("id", Value(afterRowID));
  store->perform([entity, paged, limit, success = std::move(success), failure = std::move(failure)](StoreContext& ctx) {
    platform::Error error;
    auto rows = ctx.fetch(request(entity, paged, {}, true, 0, std::max<std::int64_t>(1, limit)), &error);
    if (!rows) {
      platform::Log::error(kLog, "fetching a page of {} rows failed: {}", entity, error.localizedDescription);
      if (failure) failure(errorWithDescription(KSLocalStorageFetchErrorDescription));
      return;
    }
    if (success) success(std::move(*rows));
  });
}

void KSLocalStorageManager::fetchRecordsForEntitiesNamed(const std::string& entity, const Predicate& predicate,
                                                         const std::vector<SortDescriptor>& sort, RowsHandler success,
                                                         FailureHandler failure) {
  auto store = mainContext();
  if (!store) {
    if (success) success({});
    return;
  }
  store->perform([entity, predicate, sort, success = std::move(success), failure = std::move(failure),
                  weakStore = std::weak_ptr<ObjectStore>(store)](StoreContext& ctx) {
    auto store = weakStore.lock();
    platform::Error error;
    auto rows = ctx.fetch(request(entity, predicate, sort, false), &error);
    if (!rows) {
      platform::Log::error(kLog, "fetching {} rows failed: {}", entity, error.localizedDescription);
      if (failure) failure(errorWithDescription(KSLocalStorageFetchErrorDescription));
      return;
    }
    Rows handles;
    handles.reserve(rows->size());
    for (const auto& row : *rows) handles.push_back(KSManagedObject::make(store, row.id));
    if (success) success(std::move(handles));
  });
}

void KSLocalStorageManager::countRecordsForEntitiesNamed(const std::string& entity, const Predicate& predicate,
                                                         CountHandler success, FailureHandler failure) {
  auto scheduler = env_.scheduler ? env_.scheduler : platform::dispatch::Scheduler::shared();
  auto store = mainContext();
  if (!store) {
    if (success) success(0);
    return;
  }
  store->perform([entity, predicate, scheduler, success = std::move(success), failure = std::move(failure)](
                     StoreContext& ctx) {
    platform::Error error;
    auto count = ctx.count(entity, predicate, &error);
    if (!count) platform::Log::error(kLog, "counting {} rows failed: {}", entity, error.localizedDescription);
    scheduler->mainQueue()->async([count, success, failure] {
      if (!count) {
        if (failure) failure(errorWithDescription(KSLocalStorageCountErrorDescription));
      } else if (success) {
        success(static_cast<std::uint64_t>(*count));
      }
    });
  });
}

// --- deletes and purges -----------------------------------------------------------------------

void KSLocalStorageManager::deleteManagedBeacon(const std::shared_ptr<KSBeacon>& beacon) {
  if (!beacon) return;
  perform([beaconID = beacon->beaconID()](StoreContext& ctx, const StorePtr&) {
    if (beaconID) {
      if (auto rows = ctx.fetch(request(KSBeaconEntityName, Predicate::eq("beaconID", *beaconID), {}, false))) {
        removeAll(ctx, *rows);
      }
    }
    save(ctx);
  });
}

void KSLocalStorageManager::deleteManagedBeaconVisitsFromObjectGraphThatBeganBeforeDate(Date date, std::int64_t limit) {
  perform([date, limit](StoreContext& ctx, const StorePtr&) {
    const std::string entity(KSBeaconVisitEntityName);
    const Predicate old = Predicate::lt("beganAt", date) && Predicate::ne("endedAt", Value()) &&
                          Predicate::ne("lastPostedAt", Value()) &&
                          Predicate::compareKeyPaths("lastPostedAt", Predicate::Op::GreaterOrEqual, "endedAt");
    if (auto rows = ctx.fetch(request(entity, old))) removeAll(ctx, *rows);
    const Predicate posted = Predicate::ne("endedAt", Value()) && Predicate::ne("lastPostedAt", Value()) &&
                             Predicate::compareKeyPaths("lastPostedAt", Predicate::Op::Greater, "endedAt");
    if (auto count = ctx.count(entity, posted); count && *count > limit) {
      if (auto rows = ctx.fetch(request(entity, posted, {{"beganAt", false}}, false, limit))) {
        removeAll(ctx, *rows);
      }
    }
    save(ctx);
  });
}

void KSLocalStorageManager::deleteManagedBeaconRegionVisitsFromObjectGraphThatBeganBeforeDate(Date date,
                                                                                          std::int64_t limit) {
  perform([date, limit](StoreContext& ctx, const StorePtr&) {
    const std::string entity(KSBeaconRegionVisitEntityName);
    const Predicate ended = Predicate::ne("endedAt", Value());
    if (auto rows = ctx.fetch(request(entity, Predicate::lt("beganAt", date) && ended, {}, false))) {
      removeAll(ctx, *rows);
    }
    if (auto count = ctx.count(entity, ended); count && *count > limit) {
      if (auto rows = ctx.fetch(request(entity, ended, {{"beganAt", false}}, false, limit))) removeAll(ctx, *rows);
    }
    save(ctx);
  });
}

void KSLocalStorageManager::deleteManagedEventsFromObjectGraphThatBeganBeforeDate(Date date, std::uint64_t limit) {
  perform([date, limit](StoreContext& ctx, const StorePtr&) {
    const std::string entity(KSEventEntityName);
    const Predicate endedAndPosted = Predicate::ne("endedAt", Value()) && Predicate::ne("lastPostedAt", Value());
    if (auto rows = ctx.fetch(request(entity, Predicate::lt("beganAt", date) && endedAndPosted, {}, false))) {
      removeAll(ctx, *rows);
    }
    if (auto count = ctx.count(entity, {}); count && static_cast<std::uint64_t>(*count) > limit) {
      if (auto rows = ctx.fetch(request(entity, endedAndPosted, {{"beganAt", false}}, false, static_cast<std::int64_t>(limit)))) {
        removeAll(ctx, *rows);
      }
    }
    save(ctx);
  });
}

void KSLocalStorageManager::saveChanges(StoreContext& ctx) {
  if (!ctx.hasChanges()) return;
  platform::Error error;
  if (!ctx.save(&error)) handleContextError(error);
}

bool KSLocalStorageManager::saveAndWait() {
  // A forked process's copy: what it holds is its parent's to save (see access()).
  if (inForkedProcess()) {
    (void)access();
    return false;
  }
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    kept = !kept_.empty();
  }
  // Kept writes get one more try at the store (while storage is on).
  if (kept && localStorageEnabled()) (void)access();
  StorePtr store;
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) return false;
    store = store_;
  }
  if (!store) return true;  // nothing was taken
  // After the work already queued for the store.
  bool saved = true;
  const auto save = [&saved, this](StoreContext& ctx) {
    if (ctx.hasChanges()) {
      platform::Error error;
      saved = ctx.save(&error);
      if (!saved) handleContextError(error);
      noteSave(ctx);
    }
    // A write refused since the last answer is not in the file, nor will it be.
    if (ctx.refusedWrites() != refusedAnswered_) {
      platform::Log::error(kLog, "{} writes were refused since the last save: the store's file could not take them",
                           ctx.refusedWrites() - refusedAnswered_);
      refusedAnswered_ = ctx.refusedWrites();
      saved = false;
    }
  };
  const std::uint64_t replacements = store->replacements();
  store->performAndWait(save);
  // A save that found the file damaged: the store was made anew and the unit saved there;
  // whatever that left unsaved is saved (or found failing) now.
  if (!saved && store->replacements() != replacements) {
    saved = true;
    store->performAndWait(save);
  }
  return saved;
}

void KSLocalStorageManager::saveContext() {
  // While the file fails, each save tries the whole kept unit again (SQLite drops it with the
  // failed commit): a save asked for as work goes on (a visit's start or end, a sync) waits
  // for the armed one, which backs off, instead of trying at once each time.
  bool failing = false;
  {
    std::lock_guard lock(mutex_);
    failing = failedSaves_ > 0;
  }
  if (failing) {
    armSave();
    return;
  }
  saveNow();
}

void KSLocalStorageManager::saveNow() {
  auto store = mainContext();
  if (!store) return;
  // A manager going away saves for itself.
  store->perform([weak = weak_from_this()](StoreContext& ctx) {
    if (auto self = weak.lock()) {
      saveChanges(ctx);
      self->noteSave(ctx);
    }
  });
}

}  // namespace velmora::kestrine
