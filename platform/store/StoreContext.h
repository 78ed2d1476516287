#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreModel.h"
#include "platform/store/StoreSql.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace velmora::platform::store {

// Errors of the object store.
namespace storeerror {
inline constexpr std::string_view kDomain = "platform.store";
enum Code : std::int64_t {
  kOpen = 1,        // the file could not be opened or its schema set up
  kQuery = 2,       // a statement failed, or a predicate or key did not resolve
  kValidation = 3,  // a save found a required attribute empty, or a value did not fit
  kWrongQueue = 4,  // the connection was used off its queue
  kDamaged = 5,     // the store file is damaged (a page that does not read as SQLite wrote it)
  kRefused = 6,     // the file cannot be written and the writes kept for it are at their bound
};
}  // namespace storeerror

// The identity of one stored row: its entity and its row id. Row ids grow with every
// insert, so ordering by them is insertion order, and an id is never handed out twice, not
// after its row was deleted nor after the insert was rolled back: an identity kept after
// its row went names no row, never another one.
struct ObjectID {
  const Entity* entity = nullptr;
  std::int64_t pk = 0;

  bool valid() const { return entity != nullptr; }
  friend bool operator==(const ObjectID& a, const ObjectID& b) { return a.entity == b.entity && a.pk == b.pk; }
  friend bool operator<(const ObjectID& a, const ObjectID& b) {
    return a.entity != b.entity ? std::less<const Entity*>()(a.entity, b.entity) : a.pk < b.pk;
  }
};

// A fetched row: its identity and, unless the fetch skipped them, its attribute values by
// name (an empty attribute is absent) and each to-one relationship's row id by name.
struct Row {
  ObjectID id;
  Dict values;

  const Value& operator[](std::string_view key) const { return values.count(key) ? values.find(key)->second : empty(); }

 private:
  static const Value& empty();
};

// One value written under an attribute or to-one relationship name: the light form of a
// Dict entry for writes. The key is a view (names live in the model or in literals), and a
// list of fields keeps the order given and makes no nodes. Each key may appear once.
struct Field {
  std::string_view key;
  Value value;
};

struct FetchRequest {
  std::string entity;
  Predicate predicate;
  std::vector<SortDescriptor> sort;  // always ends on insertion order
  std::int64_t offset = 0;
  std::int64_t limit = 0;  // 0: no limit
  bool includesPropertyValues = true;
};

// The unit of work on the store's one connection. Every write runs at once inside a
// transaction the first write opens, so fetches and counts see unsaved changes; save()
// checks the required attributes of the rows written since the last save and commits.
// Deletes follow the relationships' rules through the foreign keys.
//
// A save that fails is logged, and drops only what can never be saved: when rows lack a
// required attribute, the unit's writes to those rows (and writes that then no longer fit,
// such as a link to such a row) are dropped, the rest is saved, and the save answers false.
// A save that fails on the place (a full disk, an I/O error, a lock held too long) drops
// nothing: the unit's writes stay unsaved, visible to fetches, and the next save tries them
// again. SQLite rolls its transaction back on such failures, so the context keeps the unit's
// writes until they are saved and applies them again, each row under its own id, in a new
// transaction (at once, or at the next use of the context when the place still fails). A
// write whose own statement fails on the place is kept the same way (it answers true); one
// the file refuses for itself (a constraint) fails. Past the bound of what is kept for a
// failing file (see kOutageWritesAtMost) writes are refused.
//
// The context belongs to the store's queue: every call made off it is reported as a
// programming error and refused (it fails as a query would).
class StoreContext {
 public:
  StoreContext(const Model& model, SQLite::Database& db, std::function<bool()> onQueue);
  ~StoreContext();
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  const Model& model() const { return model_; }

  // Inserts a row with the given values (attributes by name, to-one relationships by the
  // related row id); nullopt with *error when a key or value does not fit, or when the file
  // fails and the writes kept for it are at their bound (kRefused).
  std::optional<ObjectID> insert(std::string_view entity, const Dict& values = {}, Error* error = nullptr);
  // The same from a list of fields, in their order.
  std::optional<ObjectID> insertRow(std::string_view entity, std::span<const Field> fields, Error* error = nullptr);
  // The same, leaving out the fields whose value is null or absent: a new row's columns start
  // empty, so binding them is wasted work.
  std::optional<ObjectID> insertNonEmptyRow(std::string_view entity, std::span<const Field> fields,
                                            Error* error = nullptr);
  // Sets the given keys of a row; an absent or null value clears the key.
  bool update(ObjectID row, const Dict& values, Error* error = nullptr);
  bool updateRow(ObjectID row, std::span<const Field> fields, Error* error = nullptr);
  bool setValue(ObjectID row, std::string_view key, const Value& value, Error* error = nullptr);
  // Links `child` through its to-one relationship to `parent`, or unlinks it (nullopt).
  bool setRelated(ObjectID child, std::string_view toOne, std::optional<ObjectID> parent, Error* error = nullptr);
  bool remove(ObjectID row, Error* error = nullptr);

  bool exists(ObjectID row);
  // A row's values, or nullopt when it is gone.
  std::optional<Dict> values(ObjectID row, Error* error = nullptr);
  Value value(ObjectID row, std::string_view key);
  std::optional<ObjectID> relatedOne(ObjectID row, std::string_view toOne);
  // The rows on a to-many relationship, in insertion order.
  std::vector<ObjectID> relatedMany(ObjectID row, std::string_view toMany);
  // The identity of row `pk` of an entity (no lookup).
  std::optional<ObjectID> objectID(std::string_view entity, std::int64_t pk) const;

  std::optional<std::vector<Row>> fetch(const FetchRequest& request, Error* error = nullptr);
  std::optional<std::int64_t> count(std::string_view entity, const Predicate& predicate, Error* error = nullptr);
  // The oldest row whose attribute `key` equals `value` (nil: is empty), as a fetch of
  // `key == value` with limit 1 would find it, through one statement kept per entity and key:
  // the lookup an upsert makes before every write.
  std::optional<ObjectID> firstObjectID(std::string_view entity, std::string_view key, const Value& value,
                                        Error* error = nullptr);

  bool hasChanges() const { return inTransaction_ || reapplyPending_; }

  // A disk that stays full. While the file cannot be written (full, an I/O error, a lock held
  // too long) every write is kept, in memory, for the next save, and each save tries them
  // all; so the writes kept for the file are bounded: past kOutageWritesAtMost writes or
  // kOutageBytesAtMost bytes of values, a write is refused (kRefused, logged), never taken,
  // until a save gets the kept ones into the file.
  static constexpr std::size_t kOutageWritesAtMost = 50'000;
  static constexpr std::size_t kOutageBytesAtMost = std::size_t{16} << 20;
  // Whether the last attempt to write the unit to the file failed on the place.
  bool placeFailing() const { return placeFailing_; }
  // Writes kept for the file, and the bytes of their values.
  std::size_t keptWrites() const { return kept_.size(); }
  std::size_t keptBytes() const { return keptBytes_; }
  // Writes refused over the context's life.
  std::uint64_t refusedWrites() const { return refusedWrites_; }
  // Kept writes applied again over the context's life (each time SQLite dropped their unit,
  // or a save dropped rows it could not save): while the file fails, this grows with the
  // saves that try the unit, not with the writes made between them.
  std::uint64_t reappliedWrites() const { return reappliedWrites_; }
  // Commits the unit of work. True also when there was nothing to save.
  bool save(Error* error = nullptr);
  // Drops the unit of work's unsaved writes.
  void rollback();

  // Damage. A statement that finds the file damaged (SQLite's "database disk image is
  // malformed", or a page that is no database's) marks the context damaged: from then on a
  // write is taken into the unit of work whether or not the file took it, and save() answers
  // false (kDamaged) without committing, so that every write of the unit can be carried to
  // the store made in the damaged one's place (see ObjectStore).
  bool damaged() const { return damage_.has_value(); }
  // What found the damage; empty unless damaged.
  std::string damage() const { return damage_.value_or(std::string()); }
  // Marks the context damaged: its connection is no store's file (a stand-in while none can
  // be had).
  void markDamaged(std::string why) { damage_ = std::move(why); }
  // The unit of work's writes, in order, as another context on another file takes them.
  struct UnsavedWrite {
    const Entity* entity = nullptr;
    std::int64_t pk = 0;
    bool remove = false;
    bool updating = false;
    std::vector<std::string> keys;
    std::vector<Value> values;
  };
  struct Unsaved {
    std::vector<UnsavedWrite> writes;
    // The last row id handed out per entity: a new store goes on from there, so that a
    // row's identity kept from the old one never names another row.
    std::vector<std::pair<const Entity*, std::int64_t>> lastRowIDs;
  };
  // Takes the unit of work's writes out (the context then holds none).
  Unsaved takeUnsaved();
  // Applies writes taken from another context of the same model into this unit of work. A
  // write that no longer fits (a link to a row this file lacks) is applied without its links,
  // else left out, and named in `dropped`. False when the file fails.
  bool applyUnsaved(const Unsaved& unsaved, std::string* dropped, Error* error = nullptr);

 private:
  struct TextFilter;
  bool checkQueue(Error* error);
  bool begin(Error* error);
  SQLite::Statement& statement(const std::string& sql);
  struct FieldRef {
    std::string_view key;
    const Value* value;
  };
  struct WriteStatement {
    std::unique_ptr<SQLite::Statement> statement;
    const Entity* entity = nullptr;
    bool updating = false;
    std::vector<std::string> keys;
    std::vector<const Attribute*> columns;  // per bound key; null for a to-one relationship
    std::size_t requiredInEntity = 0;       // required attributes of the entity
    // The bound keys whose texts a filter is fed (see TextFilter), as of textFiltersVersion_
    // `filtersSeen`.
    std::vector<std::pair<std::size_t, TextFilter*>> filtered;
    std::uint64_t filtersSeen = 0;
  };
  std::span<const FieldRef> refs(const Dict& values);
  std::span<const FieldRef> refs(std::span<const Field> fields, bool skipEmpty = false);
  std::optional<ObjectID> insertRefs(std::string_view entity, std::span<const FieldRef> fields, Error* error);
  bool updateRefs(ObjectID row, std::span<const FieldRef> fields, Error* error);
  // The kept statement for writing these keys (`entity` may be null for an insert: it is
  // then found by name when the statement is first made).
  WriteStatement* writeStatement(std::string_view entityName, const Entity* entity, bool updating,
                                 std::span<const FieldRef> fields, Error* error);
  bool writeRow(WriteStatement& statement, std::optional<std::int64_t> updating, std::span<const FieldRef> fields,
                Error* error, std::int64_t* inserted = nullptr);
  // The id of a new row of the entity: one above any it ever handed out, never one again.
  bool nextRowID(const Entity& entity, std::int64_t& pk, Error* error);
  bool fail(Error* error, storeerror::Code code, std::string message);
  bool deleteRow(ObjectID row, Error* error);
  // Whether SQLite has dropped the open transaction on its own (after a failure on the disk):
  // the unit's writes are then applied again at the next use.
  void noteLostTransaction();
  // Ends the open unit without saving it (rolling back what SQLite still holds of it); its
  // writes stay kept for the next use.
  void abandonUnit();
  // Applies the unit's kept writes again in the open transaction, leaving out those to the
  // rows in `skip` and, when `skip` is given, those that no longer fit (named in `dropped`).
  // False when the place fails again: the writes stay kept for the next use.
  using RowKey = std::pair<const Entity*, std::int64_t>;
  bool reapply(const std::set<RowKey>* skip, std::string* dropped, Error* error);

  const Model& model_;
  SQLite::Database& db_;
  std::function<bool()> onQueue_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
  std::unordered_map<std::string, WriteStatement> writeStatements_;
  std::array<WriteStatement*, 4> recentWrites_{};  // into writeStatements_, last used first
  std::string keyBuffer_;
  std::vector<FieldRef> fieldRefs_;
  struct LookupStatement {
    std::unique_ptr<SQLite::Statement> statement;
    const Entity* entity = nullptr;
    const Attribute* attribute = nullptr;
    TextFilter* texts = nullptr;  // for a string attribute, once its first lookup is made
  };
  // The kept lookup of an entity's key, made when first asked for; nullptr (with *error) when
  // the key is no attribute of the entity or the statement cannot be made.
  LookupStatement* findLookup(std::string_view entityName, std::string_view key, Error* error);
  std::unordered_map<std::string, LookupStatement> lookupStatements_;
  LookupStatement* lastLookup_ = nullptr;  // into lookupStatements_, the one used last
  // The texts the rows may hold under a string attribute that lookups are made by, so that
  // a lookup of a text no row holds is answered without a query (an upsert of a new row
  // makes one for every write): a Bloom filter built from the table at the attribute's first
  // lookup and fed every text written to the attribute since. Deletes, updates and rollbacks
  // leave texts in it, so it may let a lookup through for a text no row holds (the query
  // then answers), never turn one away for a text a row holds; after a rollback, which may
  // bring back texts it did not see, it is gathered again.
  TextFilter& textFilter(const Entity& entity, const Attribute& attribute);
  void rebuild(TextFilter& filter, const Entity& entity, const Attribute& attribute);
  void noteTexts(WriteStatement& statement, std::span<const FieldRef> fields);
  void markTextFiltersStale();
  std::unordered_map<const Attribute*, std::unique_ptr<TextFilter>> textFilters_;
  std::uint64_t textFiltersVersion_ = 0;  // moves on when a filter is added
  bool inTransaction_ = false;
  std::optional<std::string> damage_;  // what found the file damaged
  // Whether the last statement's failure says the file is damaged; marks the context so.
  void noteDamage(const std::string& message);
  // The unit of work's writes since the last save, in order: what is applied again when
  // SQLite drops the transaction, or when a save drops the writes to rows it cannot save.
  // The values live in one arena whose slots are reused from unit to unit: a slot is
  // assigned over (a text keeps its buffer), so keeping a write costs no allocation once the
  // arena has grown to the size of a unit.
  struct KeptWrite {
    WriteStatement* statement = nullptr;  // none: a delete
    const Entity* entity = nullptr;
    std::int64_t pk = 0;
    std::size_t first = 0;  // into keptValues_, in the statement's key order
    std::size_t count = 0;
  };
  std::vector<KeptWrite> kept_;
  std::vector<Value> keptValues_;  // slots [0, keptValueCount_) hold the kept writes' values
  std::size_t keptValueCount_ = 0;
  void keepWrite(WriteStatement* statement, const Entity* entity, std::int64_t pk, std::span<const FieldRef> fields);
  // Forgets the kept writes (after a save, a rollback); a grown arena is let go of when it is
  // far larger than units need.
  void clearKept();
  bool reapplyPending_ = false;          // the kept writes are not in the file's transaction
  bool reapplying_ = false;              // the kept writes are being applied again
  // The kept writes could not be applied again on the place: until a save tries, writes are
  // kept without running.
  bool holdWrites_ = false;
  bool placeFailing_ = false;    // see placeFailing()
  bool refusingLogged_ = false;  // a refusal was logged in this outage
  std::size_t keptBytes_ = 0;
  std::uint64_t refusedWrites_ = 0;
  void notePlaceFailing();
  void notePlaceWorks();
  bool overOutageBound() const;
  // Before a read: the kept writes of a unit SQLite dropped are applied again, so that the
  // read sees them (unless they could not be, until the next save).
  void catchUp();
  bool refuse(Error* error, const Entity& entity);
  // Keeps a write without running it (the unit is applied again, with it, at the next save).
  bool holdWrite(WriteStatement* statement, const Entity& entity, std::optional<std::int64_t> updating,
                 std::span<const FieldRef> fields, Error* error, std::int64_t* inserted);
  // After a write's statement failed: true when it failed on the place, the unit then to be
  // applied again with the write; false when the write itself is refused.
  bool keepAfterPlaceFailure(const Error& failure);
  std::uint64_t reapplyRuns_ = 0;        // moves on each time the kept writes are applied again
  std::uint64_t reappliedWrites_ = 0;    // see reappliedWrites()
  std::optional<std::int64_t> reapplyID_;  // the id an insert being applied again takes
  // Rows written since the last save that may lack a required attribute, per entity, to
  // validate at the save.
  std::map<const Entity*, std::vector<std::int64_t>> touched_;
  // The last row id handed out per entity (kept through rollbacks), and the entities whose
  // last id the next save writes to the metadata.
  std::unordered_map<const Entity*, std::int64_t> lastRowIDs_;
  std::set<const Entity*> unsavedRowIDs_;
};

}  // namespace velmora::platform::store
