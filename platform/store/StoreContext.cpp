#include "platform/store/StoreContext.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/core/Log.h"
#include "platform/store/StoreSchema.h"

namespace velmora::platform::store {

namespace {
constexpr std::string_view kLog = "store";

void bindAll(SQLite::Statement& st, const std::vector<SqlValue>& binds, int first = 1) {
  int i = first;
  for (const auto& b : binds) {
    if (const auto* n = std::get_if<std::int64_t>(&b)) {
      st.bind(i, static_cast<int64_t>(*n));
    } else if (const auto* d = std::get_if<double>(&b)) {
      st.bind(i, *d);
    } else if (const auto* s = std::get_if<std::string>(&b)) {
      st.bind(i, *s);
    } else {
      st.bind(i);
    }
    ++i;
  }
}

SqlValue readColumn(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(c.getInt64());
    case SQLITE_FLOAT: return c.getDouble();
    case SQLITE_TEXT: return c.getString();
    case SQLITE_BLOB: return c.getString();
    default: return std::monostate{};
  }
}

// Resets a cached statement when the scope ends, whatever happened, and lets go of its
// bound values.
struct ResetOnExit {
  SQLite::Statement& st;
  ~ResetOnExit() {
    st.tryReset();
    st.clearBindings();
  }
};

// Whether a failure says something about the place rather than the write: the disk, the
// locks, the memory. A write refused by the file for itself (a constraint, a value) fails
// whatever the place.
bool isFailureOfThePlace(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
    case SQLITE_ABORT: return true;
    default: return false;
  }
}

// Whether two names are the same text: the size first, then the bytes.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const Value& Row::empty() {
  static const Value& absent = *new Value();
  return absent;
}

// A Bloom filter of texts: four bits a text, picked by double hashing from one 64-bit hash,
// in a table of 16 bits for each of four times the texts the column held when it was built
// (16 KiB at least), so that about one lookup in four hundred of a text it never saw goes on
// to the query. Once it holds more than a text per 8 bits (writes fill it), or a rollback
// may have brought back texts it does not hold, it is gathered again from the table.
struct StoreContext::TextFilter {
  std::vector<std::uint64_t> words;
  std::size_t texts = 0;
  bool off = false;    // the column holds a value that is not a text: every lookup is queried
  bool stale = false;  // a rollback may have brought back texts it does not hold

  void clear(std::size_t expected) {
    words.assign(std::bit_ceil(std::max<std::size_t>(expected * 16, std::size_t{1} << 17)) / 64, 0);
    texts = 0;
  }
  template <class Each>
  void probe(std::string_view text, Each&& each) const {
    const std::uint64_t h = std::hash<std::string_view>{}(text);
    const std::uint64_t step = ((h * 0x9E3779B97F4A7C15ULL) >> 29) | 1;
    const std::uint64_t mask = words.size() * 64 - 1;
    for (std::uint64_t i = 0; i < 4; ++i) each((h + i * step) & mask);
  }
  void add(std::string_view text) {
    probe(text, [this](std::uint64_t bit) { words[bit / 64] |= std::uint64_t{1} << (bit % 64); });
    ++texts;
  }
  bool mayHold(std::string_view text) const {
    if (off) return true;
    bool all = true;
    probe(text, [&](std::uint64_t bit) { all = all && (words[bit / 64] >> (bit % 64) & 1) != 0; });
    return all;
  }
  // Whether it is to be gathered again from the table before its next use.
  bool outdated() const { return stale || (!off && texts * 8 > words.size() * 64); }
};

StoreContext::StoreContext(const Model& model, SQLite::Database& db, std::function<bool()> onQueue)
    : model_(model), db_(db), onQueue_(std::move(onQueue)) {}

StoreContext::~StoreContext() {
  statements_.clear();
  recentWrites_.fill(nullptr);
  writeStatements_.clear();
  lastLookup_ = nullptr;
  lookupStatements_.clear();
  textFilters_.clear();
  if (inTransaction_) {
    try {
      db_.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
  }
}

void StoreContext::noteDamage(const std::string& message) {
  if (damage_) return;
  const int code = sqlite3_errcode(db_.getHandle()) & 0xff;
  if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) return;
  damage_ = message;
  Log::error(kLog, "the store file is damaged: {}; its unit of work is kept for a new store", message);
}

bool StoreContext::fail(Error* error, storeerror::Code code, std::string message) {
  if (code == storeerror::kQuery) noteDamage(message);
  if (error != nullptr) *error = Error(std::string(storeerror::kDomain), code, std::move(message));
  // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back
  // on its own.
  if (code != storeerror::kWrongQueue) noteLostTransaction();
  return false;
}

void StoreContext::abandonUnit() {
  if (!inTransaction_) return;
  inTransaction_ = false;
  touched_.clear();
  markTextFiltersStale();
  if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
    try {
      db_.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
  }
}

void StoreContext::noteLostTransaction() {
  if (!inTransaction_ || sqlite3_get_autocommit(db_.getHandle()) == 0) return;
  inTransaction_ = false;
  touched_.clear();
  // What SQLite undid may bring back texts the lookups' filters no longer hold.
  markTextFiltersStale();
  // The unit's writes are not lost: they are applied again at the next use.
  reapplyPending_ = !kept_.empty();
}

void StoreContext::keepWrite(WriteStatement* statement, const Entity* entity, std::int64_t pk,
                             std::span<const FieldRef> fields) {
  const std::size_t first = keptValueCount_;
  keptBytes_ += sizeof(KeptWrite);
  for (const FieldRef& f : fields) {
    keptBytes_ += sizeof(Value);
    if (const std::string* text = f.value->string()) keptBytes_ += text->size();
    if (const auto* bytes = f.value->bytes()) keptBytes_ += bytes->size();
    if (keptValueCount_ < keptValues_.size()) {
      keptValues_[keptValueCount_] = *f.value;
    } else {
      keptValues_.push_back(*f.value);
    }
    ++keptValueCount_;
  }
  kept_.push_back({statement, entity, pk, first, fields.size()});
}

void StoreContext::clearKept() {
  kept_.clear();
  keptBytes_ = 0;
  // The slots keep their buffers for the next unit, but not a large text or blob's: one
  // large write does not hold its memory for good.
  constexpr std::size_t kSlotKeep = 4096;
  for (std::size_t i = 0; i < keptValueCount_; ++i) {
    Value& v = keptValues_[i];
    const auto* text = v.string();
    const auto* bytes = v.bytes();
    if ((text && text->capacity() > kSlotKeep) || (bytes && bytes->capacity() > kSlotKeep)) v = Value();
  }
  keptValueCount_ = 0;
  // A unit far larger than usual does not keep its memory for good.
  constexpr std::size_t kArenaKeep = 1 << 16;
  if (keptValues_.size() > kArenaKeep) {
    keptValues_.resize(kArenaKeep);
    keptValues_.shrink_to_fit();
  }
  if (kept_.capacity() > kArenaKeep) kept_.shrink_to_fit();
}

bool StoreContext::reapply(const std::set<RowKey>* skip, std::string* dropped, Error* error) {
  // The kept writes are taken out while they are applied again (each applied write is kept
  // anew), and put back as they were when the place fails again.
  ++reapplyRuns_;
  std::vector<KeptWrite> writes;
  writes.swap(kept_);
  std::vector<Value> values;
  values.swap(keptValues_);
  const std::size_t valueCount = std::exchange(keptValueCount_, 0);
  const std::size_t bytes = std::exchange(keptBytes_, 0);
  reapplyPending_ = false;
  reapplying_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reapplying_};
  std::vector<FieldRef> fields;
  for (const KeptWrite& w : writes) {
    if (skip != nullptr && skip->count({w.entity, w.pk}) != 0) continue;
    ++reappliedWrites_;
    Error failure;
    bool ok = false;
    if (w.statement == nullptr) {
      ok = deleteRow(ObjectID{w.entity, w.pk}, &failure);
    } else {
      fields.clear();
      for (std::size_t i = 0; i < w.count; ++i) fields.push_back({w.statement->keys[i], &values[w.first + i]});
      if (!w.statement->updating) reapplyID_ = w.pk;
      ok = writeRow(*w.statement, w.statement->updating ? std::optional<std::int64_t>(w.pk) : std::nullopt, fields,
                    &failure);
      reapplyID_.reset();
    }
    if (ok) continue;
    // Without the rows a save could not take, a write may no longer fit (a link to such a
    // row): it goes with them.
    if (skip != nullptr && inTransaction_ && (sqlite3_errcode(db_.getHandle()) & 0xff) == SQLITE_CONSTRAINT) {
      if (dropped != nullptr) {
        *dropped += fmt::format("{}{} row {}: {}", dropped->empty() ? "" : "; ", w.entity->name, w.pk,
                                failure.localizedDescription);
      }
      continue;
    }
    // The place failed again: every write is kept for the next use.
    abandonUnit();
    kept_ = std::move(writes);
    keptValues_ = std::move(values);
    keptValueCount_ = valueCount;
    keptBytes_ = bytes;
    reapplyPending_ = true;
    // Until a save tries again, later writes join the kept ones without touching the file:
    // trying them all again per write would cost the whole unit each time.
    holdWrites_ = true;
    notePlaceFailing();
    if (error != nullptr) *error = std::move(failure);
    return false;
  }
  holdWrites_ = false;
  return true;
}

void StoreContext::notePlaceFailing() {
  if (placeFailing_) return;
  placeFailing_ = true;
  refusingLogged_ = false;
  // SQLite would write pages of a large unit to the file before its commit and drop the
  // unit when that fails: while the place fails, the unit's pages stay in memory until the
  // commit (the outage's bound keeps them few), so that it stays applied, and visible,
  // between the saves that try it.
  try {
    db_.exec("PRAGMA cache_spill = 0");
  } catch (const std::exception&) {
  }
}

void StoreContext::notePlaceWorks() {
  holdWrites_ = false;
  if (!placeFailing_) return;
  placeFailing_ = false;
  try {
    db_.exec("PRAGMA cache_spill = 1");
  } catch (const std::exception&) {
  }
}

void StoreContext::catchUp() {
  if (!reapplyPending_ || holdWrites_ || inTransaction_ || reapplying_ || damage_) return;
  Error ignored;
  if (!begin(&ignored) && isFailureOfThePlace(sqlite3_errcode(db_.getHandle()))) {
    notePlaceFailing();
    holdWrites_ = true;
  }
}

bool StoreContext::overOutageBound() const {
  return placeFailing_ && (kept_.size() >= kOutageWritesAtMost || keptBytes_ >= kOutageBytesAtMost);
}

bool StoreContext::refuse(Error* error, const Entity& entity) {
  ++refusedWrites_;
  const std::string message = fmt::format(
      "a write to {} is refused: the store cannot write its file and already keeps {} writes ({} bytes) for it, "
      "its bound",
      entity.name, kept_.size(), keptBytes_);
  if (!refusingLogged_) {
    refusingLogged_ = true;
    Log::error(kLog, "{}; every further write is refused until a save gets the kept ones into the file", message);
  }
  if (error != nullptr) *error = Error(std::string(storeerror::kDomain), storeerror::kRefused, message);
  return false;
}

bool StoreContext::holdWrite(WriteStatement* statement, const Entity& entity, std::optional<std::int64_t> updating,
                             std::span<const FieldRef> fields, Error* error, std::int64_t* inserted) {
  std::int64_t pk = 0;
  if (updating) {
    pk = *updating;
  } else if (!nextRowID(entity, pk, error)) {
    return false;
  }
  if (inserted != nullptr) *inserted = pk;
  keepWrite(statement, &entity, pk, fields);
  reapplyPending_ = true;
  return true;
}

bool StoreContext::keepAfterPlaceFailure(const Error& failure) {
  if (reapplying_ || damage_ || !isFailureOfThePlace(sqlite3_errcode(db_.getHandle()))) return false;
  // Only the statement may have been rolled back: the whole unit is then begun again, so
  // that this write goes into the file with the others, in order.
  abandonUnit();
  notePlaceFailing();
  Log::error(kLog, "a write could not reach the store file; it is kept for the next save: {}",
             failure.localizedDescription);
  return true;
}

void StoreContext::markTextFiltersStale() {
  for (auto& [attribute, filter] : textFilters_) filter->stale = true;
}

bool StoreContext::checkQueue(Error* error) {
  if (!onQueue_ || onQueue_()) return true;
  reportProgrammingError("the store's connection was used off its queue");
  return fail(error, storeerror::kWrongQueue, "the store's connection was used off its queue");
}

SQLite::Statement& StoreContext::statement(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db_, sql)).first;
  }
  return *it->second;
}

bool StoreContext::begin(Error* error) {
  if (inTransaction_) return true;
  try {
    db_.exec("BEGIN IMMEDIATE");
    inTransaction_ = true;
  } catch (const std::exception& e) {
    return fail(error, storeerror::kQuery, fmt::format("could not begin a unit of work: {}", e.what()));
  }
  // The writes of a unit whose transaction SQLite dropped come first.
  return !reapplyPending_ || reapply(nullptr, nullptr, error);
}

std::optional<ObjectID> StoreContext::objectID(std::string_view entity, std::int64_t pk) const {
  const Entity* e = model_.entity(entity);
  if (e == nullptr) return std::nullopt;
  return ObjectID{e, pk};
}

namespace {

// Binds one written value at `index`, converted for its column (an attribute, or a to-one
// relationship when `attribute` is null). Texts are bound without a copy: the caller's
// values outlive the statement's run, and the statement lets go of them when it ends.
bool bindWrite(SQLite::Statement& st, int index, const Attribute* a, std::string_view key, const Value& v,
               std::string& why) {
  if (a != nullptr) {
    if (const std::string* text = v.string(); text != nullptr && a->type == AttributeType::String) {
      st.bindNoCopy(index, *text);
      return true;
    }
    SqlValue sv;
    if (!toSqlValue(*a, v, true, sv, why)) return false;
    if (const auto* n = std::get_if<std::int64_t>(&sv)) {
      st.bind(index, static_cast<int64_t>(*n));
    } else if (const auto* d = std::get_if<double>(&sv)) {
      st.bind(index, *d);
    } else {
      st.bind(index);
    }
    return true;
  }
  if (auto id = v.toInt64()) {
    st.bind(index, static_cast<int64_t>(*id));
    return true;
  }
  if (v.isAbsent() || v.isNull()) {
    st.bind(index);
    return true;
  }
  why = fmt::format("relationship '{}' takes a row id", key);
  return false;
}

}  // namespace

StoreContext::WriteStatement* StoreContext::writeStatement(std::string_view entityName, const Entity* entity,
                                                           bool updating, std::span<const FieldRef> fields,
                                                           Error* error) {
  // Statements are kept per entity and sequence of written keys; the text is made, and the
  // keys resolved against the model, only once. The few shapes used last are tried first: a
  // sync writes the same three or four shapes over and over.
  const auto sameShape = [&](const WriteStatement& ws) {
    if (ws.updating != updating || ws.keys.size() != fields.size() || !sameName(ws.entity->name, entityName)) {
      return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!sameName(ws.keys[i], fields[i].key)) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < recentWrites_.size() && recentWrites_[i] != nullptr; ++i) {
    WriteStatement* ws = recentWrites_[i];
    if (sameShape(*ws)) {
      std::rotate(recentWrites_.begin(), recentWrites_.begin() + static_cast<std::ptrdiff_t>(i),
                  recentWrites_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return ws;
    }
  }
  const auto remember = [&](WriteStatement* ws) {
    std::rotate(recentWrites_.begin(), recentWrites_.end() - 1, recentWrites_.end());
    recentWrites_.front() = ws;
    return ws;
  };
  std::string& cacheKey = keyBuffer_;
  cacheKey.assign(updating ? "U:" : "I:");
  cacheKey += entityName;
  for (const FieldRef& f : fields) {
    cacheKey += '\x1f';
    cacheKey += f.key;
  }
  if (auto it = writeStatements_.find(cacheKey); it != writeStatements_.end()) return remember(&it->second);

  if (entity == nullptr) entity = model_.entity(entityName);
  if (entity == nullptr) {
    fail(error, storeerror::kQuery, fmt::format("no entity '{}'", entityName));
    return nullptr;
  }
  WriteStatement ws;
  ws.entity = entity;
  ws.updating = updating;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view key = fields[i].key;
    const Attribute* a = entity->attribute(key);
    const Relationship* r = entity->relationship(key);
    if (a == nullptr && (r == nullptr || r->toMany)) {
      fail(error, storeerror::kQuery, fmt::format("{} has no attribute or to-one relationship '{}'", entity->name, key));
      return nullptr;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].key == key) {
        fail(error, storeerror::kQuery, fmt::format("'{}' is written twice to one {} row", key, entity->name));
        return nullptr;
      }
    }
    ws.columns.push_back(a);
    ws.keys.emplace_back(key);
  }
  for (const auto& a : entity->attributes) {
    if (!a.optional) ++ws.requiredInEntity;
  }
  std::string sql;
  if (updating) {
    std::string sets;
    for (const FieldRef& f : fields) sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", quoteIdentifier(f.key));
    sql = fmt::format("UPDATE {} SET {} WHERE id = ?", quoteIdentifier(entity->name), sets);
  } else {
    // The row id is the store's to hand out (see nextRowID), bound after the values.
    std::string cols, marks;
    for (const FieldRef& f : fields) {
      cols += quoteIdentifier(f.key) + ", ";
      marks += "?, ";
    }
    sql = fmt::format("INSERT INTO {} ({}id) VALUES ({}?)", quoteIdentifier(entity->name), cols, marks);
  }
  try {
    ws.statement = std::make_unique<SQLite::Statement>(db_, sql);
  } catch (const std::exception& e) {
    fail(error, storeerror::kQuery, fmt::format("writing {} failed: {}", entity->name, e.what()));
    return nullptr;
  }
  return remember(&writeStatements_.emplace(cacheKey, std::move(ws)).first->second);
}

bool StoreContext::writeRow(WriteStatement& ws, std::optional<std::int64_t> updating, std::span<const FieldRef> fields,
                            Error* error, std::int64_t* inserted) {
  SQLite::Statement& st = *ws.statement;
  // Texts are bound without a copy: the statement lets go of its bindings whatever way this
  // ends, so it never holds a buffer past the run it was bound for.
  ResetOnExit reset{st};
  std::string why;
  std::size_t requiredSet = 0;
  bool requiredCleared = false;
  const auto bindFields = [&] {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!bindWrite(st, static_cast<int>(i) + 1, ws.columns[i], fields[i].key, *fields[i].value, why)) return false;
    }
    return true;
  };
  // Bound once before the unit is begun, so that a value that does not fit is refused
  // without touching the file.
  if (!bindFields()) return fail(error, storeerror::kValidation, why);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Attribute* column = ws.columns[i];
    const Value& v = *fields[i].value;
    if (column != nullptr && !column->optional) {
      if (v.isAbsent() || v.isNull()) {
        requiredCleared = true;
      } else {
        ++requiredSet;
      }
    }
  }
  if (!reapplying_) {
    // While the place fails, the unit kept for it has a bound: past it a write is refused.
    if (overOutageBound()) return refuse(error, *ws.entity);
    // The kept writes could not be applied again: this one joins them until a save tries.
    if (holdWrites_ && !damage_) return holdWrite(&ws, *ws.entity, updating, fields, error, inserted);
  }
  // On a damaged file a write is taken into the unit all the same, for the new store.
  const std::uint64_t reapplied = reapplyRuns_;
  Error beginFailure;
  const bool begun = begin(&beginFailure);
  if (!begun && !damage_) {
    // The place fails (the disk, a lock): the write is kept for the next save.
    if (!reapplying_ && isFailureOfThePlace(sqlite3_errcode(db_.getHandle()))) {
      notePlaceFailing();
      holdWrites_ = true;
      return holdWrite(&ws, *ws.entity, updating, fields, error, inserted);
    }
    if (error != nullptr) *error = std::move(beginFailure);
    return false;
  }
  // Beginning applied the kept writes of a unit SQLite had dropped, through this same
  // statement perhaps: they left it bound to their values (and cleared it). This write's
  // own are bound again.
  if (reapplyRuns_ != reapplied && !bindFields()) return fail(error, storeerror::kValidation, why);
  if (begun) noteTexts(ws, fields);
  std::int64_t pk = 0;
  if (updating) {
    pk = *updating;
  } else if (reapplyID_) {
    pk = *reapplyID_;  // applied again under the id it was given
    unsavedRowIDs_.insert(ws.entity);
  } else if (!nextRowID(*ws.entity, pk, error)) {
    if (!damage_) return false;
    pk = ++lastRowIDs_[ws.entity];
    unsavedRowIDs_.insert(ws.entity);
  }
  bool ran = begun && !damage_;
  if (ran) {
    st.bind(static_cast<int>(fields.size()) + 1, static_cast<int64_t>(pk));
    try {
      st.exec();
    } catch (const std::exception& e) {
      Error failure;
      fail(&failure, storeerror::kQuery, fmt::format("writing {} failed: {}", ws.entity->name, e.what()));
      // A write that failed on the place (SQLite may have dropped the unit with it) is kept
      // with the unit, for the next save; one the file refused for itself is refused here.
      if (!damage_ && !keepAfterPlaceFailure(failure)) {
        if (error != nullptr) *error = std::move(failure);
        return false;
      }
      ran = false;
      if (!damage_) reapplyPending_ = true;
    }
  }
  if (inserted != nullptr) *inserted = pk;
  // A new row that got every required attribute, or an update that cleared none, cannot be
  // what makes the save fail; only the rows that may lack one are checked when saving (a
  // write that did not run is checked once it is applied again).
  const bool mayLackRequired = updating ? requiredCleared : requiredCleared || requiredSet < ws.requiredInEntity;
  if (mayLackRequired && (ran || damage_)) {
    touched_[ws.entity].push_back(pk);
  }
  keepWrite(&ws, ws.entity, pk, fields);
  return true;
}

namespace {
std::string rowIDMarkKey(const Entity& entity) { return "last_row_id:" + entity.name; }
}  // namespace

bool StoreContext::nextRowID(const Entity& entity, std::int64_t& pk, Error* error) {
  auto it = lastRowIDs_.find(&entity);
  if (it == lastRowIDs_.end()) {
    // The highest id the table holds or ever handed out (kept in the metadata by the saves):
    // a row deleted, or an insert rolled back, leaves its id behind for good.
    try {
      std::int64_t last = 0;
      SQLite::Statement top(db_, fmt::format("SELECT max(id) FROM {}", quoteIdentifier(entity.name)));
      if (top.executeStep() && !top.getColumn(0).isNull()) last = top.getColumn(0).getInt64();
      SQLite::Statement mark(db_, fmt::format("SELECT value FROM {} WHERE key = ?", kMetadataTable));
      mark.bind(1, rowIDMarkKey(entity));
      if (mark.executeStep()) last = std::max<std::int64_t>(last, mark.getColumn(0).getInt64());
      it = lastRowIDs_.emplace(&entity, last).first;
    } catch (const std::exception& e) {
      return fail(error, storeerror::kQuery, fmt::format("reading the row ids of {} failed: {}", entity.name, e.what()));
    }
  }
  pk = ++it->second;
  unsavedRowIDs_.insert(&entity);
  return true;
}

std::span<const StoreContext::FieldRef> StoreContext::refs(const Dict& values) {
  fieldRefs_.clear();
  for (const auto& [key, v] : values) fieldRefs_.push_back({key, &v});
  return fieldRefs_;
}

std::span<const StoreContext::FieldRef> StoreContext::refs(std::span<const Field> fields, bool skipEmpty) {
  fieldRefs_.clear();
  for (const Field& f : fields) {
    if (!skipEmpty || !(f.value.isNull() || f.value.isAbsent())) fieldRefs_.push_back({f.key, &f.value});
  }
  return fieldRefs_;
}

std::optional<ObjectID> StoreContext::insertRefs(std::string_view entityName, std::span<const FieldRef> fields,
                                                 Error* error) {
  if (!checkQueue(error)) return std::nullopt;
  WriteStatement* ws = writeStatement(entityName, nullptr, false, fields, error);
  std::int64_t pk = 0;
  if (ws == nullptr || !writeRow(*ws, std::nullopt, fields, error, &pk)) return std::nullopt;
  return ObjectID{ws->entity, pk};
}

bool StoreContext::updateRefs(ObjectID row, std::span<const FieldRef> fields, Error* error) {
  if (!checkQueue(error)) return false;
  if (!row.valid()) return fail(error, storeerror::kQuery, "no such row");
  if (fields.empty()) return true;
  WriteStatement* ws = writeStatement(row.entity->name, row.entity, true, fields, error);
  return ws != nullptr && writeRow(*ws, row.pk, fields, error);
}

std::optional<ObjectID> StoreContext::insert(std::string_view entity, const Dict& values, Error* error) {
  return insertRefs(entity, refs(values), error);
}

std::optional<ObjectID> StoreContext::insertRow(std::string_view entity, std::span<const Field> fields, Error* error) {
  return insertRefs(entity, refs(fields), error);
}

std::optional<ObjectID> StoreContext::insertNonEmptyRow(std::string_view entity, std::span<const Field> fields,
                                                        Error* error) {
  return insertRefs(entity, refs(fields, true), error);
}

bool StoreContext::update(ObjectID row, const Dict& values, Error* error) { return updateRefs(row, refs(values), error); }

bool StoreContext::updateRow(ObjectID row, std::span<const Field> fields, Error* error) {
  return updateRefs(row, refs(fields), error);
}

bool StoreContext::setValue(ObjectID row, std::string_view key, const Value& value, Error* error) {
  Dict d;
  d.emplace(std::string(key), value.isAbsent() ? Value(null) : value);
  return update(row, d, error);
}

bool StoreContext::setRelated(ObjectID child, std::string_view toOne, std::optional<ObjectID> parent, Error* error) {
  if (!child.valid()) return fail(error, storeerror::kQuery, "no such row");
  const Relationship* r = child.entity->relationship(toOne);
  if (r == nullptr || r->toMany) {
    return fail(error, storeerror::kQuery, fmt::format("{} has no to-one relationship '{}'", child.entity->name, toOne));
  }
  if (parent && (!parent->valid() || parent->entity->name != r->destination)) {
    return fail(error, storeerror::kQuery, fmt::format("'{}' leads to {}", toOne, r->destination));
  }
  return setValue(child, toOne, parent ? Value(parent->pk) : Value(null), error);
}

bool StoreContext::remove(ObjectID row, Error* error) {
  if (!checkQueue(error)) return false;
  if (!row.valid()) return fail(error, storeerror::kQuery, "no such row");
  return deleteRow(row, error);
}

bool StoreContext::deleteRow(ObjectID row, Error* error) {
  if (!reapplying_) {
    if (overOutageBound()) return refuse(error, *row.entity);
    if (holdWrites_ && !damage_) return holdWrite(nullptr, *row.entity, row.pk, {}, error, nullptr);
  }
  // On a damaged file a delete is taken into the unit all the same, for the new store.
  Error beginFailure;
  if (!begin(&beginFailure) && !damage_) {
    if (!reapplying_ && isFailureOfThePlace(sqlite3_errcode(db_.getHandle()))) {
      notePlaceFailing();
      holdWrites_ = true;
      return holdWrite(nullptr, *row.entity, row.pk, {}, error, nullptr);
    }
    if (error != nullptr) *error = std::move(beginFailure);
    return false;
  }
  if (!damage_) {
    try {
      SQLite::Statement& st = statement(fmt::format("DELETE FROM {} WHERE id = ?", quoteIdentifier(row.entity->name)));
      ResetOnExit reset{st};
      st.bind(1, static_cast<int64_t>(row.pk));
      st.exec();
    } catch (const std::exception& e) {
      Error failure;
      fail(&failure, storeerror::kQuery, fmt::format("delete from {} failed: {}", row.entity->name, e.what()));
      if (!damage_ && !keepAfterPlaceFailure(failure)) {
        if (error != nullptr) *error = std::move(failure);
        return false;
      }
      if (!damage_) reapplyPending_ = true;
    }
  }
  keepWrite(nullptr, row.entity, row.pk, {});
  return true;
}

bool StoreContext::exists(ObjectID row) {
  if (!row.valid() || !checkQueue(nullptr)) return false;
  catchUp();
  try {
    SQLite::Statement& st = statement(fmt::format("SELECT 1 FROM {} WHERE id = ?", quoteIdentifier(row.entity->name)));
    ResetOnExit reset{st};
    st.bind(1, static_cast<int64_t>(row.pk));
    return st.executeStep();
  } catch (const std::exception&) {
    return false;
  }
}

namespace {
std::string selectList(const Entity& e, std::string_view alias) {
  std::string out = fmt::format("{}.id", alias);
  for (const auto& a : e.attributes) out += fmt::format(", {}.{}", alias, quoteIdentifier(a.name));
  for (const Relationship* r : toOneColumns(e)) out += fmt::format(", {}.{}", alias, quoteIdentifier(r->name));
  return out;
}

Dict readValues(const Entity& e, SQLite::Statement& st) {
  Dict d;
  int col = 1;
  for (const auto& a : e.attributes) {
    Value v = fromSqlValue(a.type, readColumn(st.getColumn(col++)));
    if (!v.isAbsent()) d.emplace(a.name, std::move(v));
  }
  for (const Relationship* r : toOneColumns(e)) {
    const SQLite::Column c = st.getColumn(col++);
    if (!c.isNull()) d.emplace(r->name, Value(static_cast<std::int64_t>(c.getInt64())));
  }
  return d;
}
}  // namespace

std::optional<Dict> StoreContext::values(ObjectID row, Error* error) {
  if (!checkQueue(error)) return std::nullopt;
  if (!row.valid()) return std::nullopt;
  catchUp();
  try {
    SQLite::Statement& st = statement(
        fmt::format("SELECT {} FROM {} t WHERE t.id = ?", selectList(*row.entity, "t"), quoteIdentifier(row.entity->name)));
    ResetOnExit reset{st};
    st.bind(1, static_cast<int64_t>(row.pk));
    if (!st.executeStep()) return std::nullopt;
    return readValues(*row.entity, st);
  } catch (const std::exception& e) {
    fail(error, storeerror::kQuery, e.what());
    return std::nullopt;
  }
}

Value StoreContext::value(ObjectID row, std::string_view key) {
  auto v = values(row);
  if (!v) return Value();
  auto it = v->find(key);
  return it == v->end() ? Value() : it->second;
}

std::optional<ObjectID> StoreContext::relatedOne(ObjectID row, std::string_view toOne) {
  if (!row.valid()) return std::nullopt;
  const Relationship* r = row.entity->relationship(toOne);
  if (r == nullptr || r->toMany) return std::nullopt;
  auto id = value(row, toOne).toInt64();
  if (!id) return std::nullopt;
  return objectID(r->destination, *id);
}

std::vector<ObjectID> StoreContext::relatedMany(ObjectID row, std::string_view toMany) {
  std::vector<ObjectID> out;
  if (!row.valid() || !checkQueue(nullptr)) return out;
  const Relationship* r = row.entity->relationship(toMany);
  if (r == nullptr || !r->toMany) return out;
  catchUp();
  const Entity* dest = model_.entity(r->destination);
  try {
    SQLite::Statement& st = statement(fmt::format("SELECT id FROM {} WHERE {} = ? ORDER BY id",
                                                  quoteIdentifier(dest->name), quoteIdentifier(r->inverse)));
    ResetOnExit reset{st};
    st.bind(1, static_cast<int64_t>(row.pk));
    while (st.executeStep()) out.push_back({dest, st.getColumn(0).getInt64()});
  } catch (const std::exception& e) {
    Log::error(kLog, "reading {}.{} failed: {}", row.entity->name, toMany, e.what());
  }
  return out;
}

std::optional<std::vector<Row>> StoreContext::fetch(const FetchRequest& request, Error* error) {
  if (!checkQueue(error)) return std::nullopt;
  catchUp();
  const Entity* entity = model_.entity(request.entity);
  if (entity == nullptr) {
    fail(error, storeerror::kQuery, fmt::format("no entity '{}'", request.entity));
    return std::nullopt;
  }
  SqlFragment where;
  std::string order;
  std::string why;
  if (!compilePredicate(model_, *entity, request.predicate, "t", where, why) ||
      !compileOrder(model_, *entity, request.sort, "t", order, why)) {
    fail(error, storeerror::kQuery, why);
    return std::nullopt;
  }
  std::string sql = fmt::format("SELECT {} FROM {} t WHERE {} ORDER BY {}",
                                request.includesPropertyValues ? selectList(*entity, "t") : std::string("t.id"),
                                quoteIdentifier(entity->name), where.text, order);
  if (request.limit > 0 || request.offset > 0) {
    sql += fmt::format(" LIMIT {} OFFSET {}", request.limit > 0 ? request.limit : -1, std::max<std::int64_t>(0, request.offset));
  }
  std::vector<Row> rows;
  try {
    SQLite::Statement& st = statement(sql);
    ResetOnExit reset{st};
    bindAll(st, where.binds);
    while (st.executeStep()) {
      Row row;
      row.id = {entity, st.getColumn(0).getInt64()};
      if (request.includesPropertyValues) row.values = readValues(*entity, st);
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    fail(error, storeerror::kQuery, fmt::format("fetch of {} failed: {}", entity->name, e.what()));
    return std::nullopt;
  }
  return rows;
}

std::optional<std::int64_t> StoreContext::count(std::string_view entityName, const Predicate& predicate, Error* error) {
  if (!checkQueue(error)) return std::nullopt;
  catchUp();
  const Entity* entity = model_.entity(entityName);
  if (entity == nullptr) {
    fail(error, storeerror::kQuery, fmt::format("no entity '{}'", entityName));
    return std::nullopt;
  }
  SqlFragment where;
  std::string why;
  if (!compilePredicate(model_, *entity, predicate, "t", where, why)) {
    fail(error, storeerror::kQuery, why);
    return std::nullopt;
  }
  try {
    SQLite::Statement& st =
        statement(fmt::format("SELECT count(*) FROM {} t WHERE {}", quoteIdentifier(entity->name), where.text));
    ResetOnExit reset{st};
    bindAll(st, where.binds);
    st.executeStep();
    return st.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    fail(error, storeerror::kQuery, fmt::format("count of {} failed: {}", entity->name, e.what()));
    return std::nullopt;
  }
}

void StoreContext::noteTexts(WriteStatement& ws, std::span<const FieldRef> fields) {
  if (textFilters_.empty()) return;
  if (ws.filtersSeen != textFiltersVersion_) {
    ws.filtered.clear();
    for (std::size_t i = 0; i < ws.columns.size(); ++i) {
      if (auto it = textFilters_.find(ws.columns[i]); it != textFilters_.end()) ws.filtered.emplace_back(i, it->second.get());
    }
    ws.filtersSeen = textFiltersVersion_;
  }
  for (const auto& [i, filter] : ws.filtered) {
    const Value& v = *fields[i].value;
    if (const std::string* text = v.string()) {
      filter->add(*text);
    } else if (!v.isAbsent() && !v.isNull()) {
      filter->off = true;
    }
  }
}

StoreContext::TextFilter& StoreContext::textFilter(const Entity& entity, const Attribute& attribute) {
  auto& filter = textFilters_[&attribute];
  if (!filter) {
    filter = std::make_unique<TextFilter>();
    ++textFiltersVersion_;
    rebuild(*filter, entity, attribute);
  } else if (filter->outdated()) {
    rebuild(*filter, entity, attribute);
  }
  return *filter;
}

void StoreContext::rebuild(TextFilter& filter, const Entity& entity, const Attribute& attribute) {
  filter.off = false;
  filter.stale = false;
  try {
    const std::string table = quoteIdentifier(entity.name);
    const std::string column = quoteIdentifier(attribute.name);
    SQLite::Statement count(db_, fmt::format("SELECT count(*) FROM {} WHERE {} IS NOT NULL", table, column));
    count.executeStep();
    filter.clear(static_cast<std::size_t>(std::max<std::int64_t>(count.getColumn(0).getInt64(), 0)) * 4);
    SQLite::Statement texts(db_, fmt::format("SELECT {0} FROM {1} WHERE {0} IS NOT NULL", column, table));
    while (texts.executeStep()) {
      const SQLite::Column c = texts.getColumn(0);
      if (c.getType() != SQLITE_TEXT) {
        filter.off = true;
        return;
      }
      filter.add(std::string_view(c.getText(), static_cast<std::size_t>(c.getBytes())));
    }
  } catch (const std::exception& e) {
    Log::error(kLog, "reading the {} of {} for its lookups failed, each is queried: {}", attribute.name, entity.name,
               e.what());
    filter.off = true;
  }
}

std::optional<ObjectID> StoreContext::firstObjectID(std::string_view entityName, std::string_view key,
                                                    const Value& value, Error* error) {
  if (!checkQueue(error)) return std::nullopt;
  catchUp();
  // An upsert run looks up one entity by one key over and over: the last lookup is tried
  // before the kept ones are searched.
  LookupStatement* lookup = lastLookup_;
  if (lookup == nullptr || !sameName(lookup->attribute->name, key) || !sameName(lookup->entity->name, entityName)) {
    lookup = findLookup(entityName, key, error);
    if (lookup == nullptr) return std::nullopt;
    lastLookup_ = lookup;
  }
  SQLite::Statement& st = *lookup->statement;
  // The text is bound without a copy: the binding goes when the lookup ends.
  ResetOnExit reset{st};
  try {
    if (const std::string* text = value.string(); text != nullptr && lookup->attribute->type == AttributeType::String) {
      if (lookup->texts == nullptr || lookup->texts->outdated()) {
        lookup->texts = &textFilter(*lookup->entity, *lookup->attribute);
      }
      if (!lookup->texts->mayHold(*text)) return std::nullopt;
      st.bindNoCopy(1, *text);
    } else {
      SqlValue sv;
      std::string why;
      if (!toSqlValue(*lookup->attribute, value, false, sv, why)) {
        fail(error, storeerror::kQuery, why);
        return std::nullopt;
      }
      bindAll(st, {sv});
    }
    if (!st.executeStep()) return std::nullopt;
    return ObjectID{lookup->entity, st.getColumn(0).getInt64()};
  } catch (const std::exception& e) {
    fail(error, storeerror::kQuery, fmt::format("lookup in {} failed: {}", entityName, e.what()));
    return std::nullopt;
  }
}

StoreContext::LookupStatement* StoreContext::findLookup(std::string_view entityName, std::string_view key,
                                                        Error* error) {
  std::string& cacheKey = keyBuffer_;
  cacheKey.assign(entityName);
  cacheKey += '\x1f';
  cacheKey += key;
  auto it = lookupStatements_.find(cacheKey);
  if (it == lookupStatements_.end()) {
    const Entity* entity = model_.entity(entityName);
    const Attribute* attribute = entity != nullptr ? entity->attribute(key) : nullptr;
    if (attribute == nullptr) {
      fail(error, storeerror::kQuery, fmt::format("{} has no attribute '{}'", entityName, key));
      return nullptr;
    }
    LookupStatement lookup{nullptr, entity, attribute};
    try {
      lookup.statement = std::make_unique<SQLite::Statement>(
          db_, fmt::format("SELECT id FROM {} WHERE {} IS ? ORDER BY id LIMIT 1", quoteIdentifier(entity->name),
                           quoteIdentifier(attribute->name)));
    } catch (const std::exception& e) {
      fail(error, storeerror::kQuery, fmt::format("lookup in {} failed: {}", entityName, e.what()));
      return nullptr;
    }
    it = lookupStatements_.emplace(cacheKey, std::move(lookup)).first;
  }
  return &it->second;
}

bool StoreContext::save(Error* error) {
  if (!checkQueue(error)) return false;
  if (damage_) {
    // Nothing is committed to a damaged file: the unit goes to the store made in its place.
    if (error != nullptr) {
      *error = Error(std::string(storeerror::kDomain), storeerror::kDamaged,
                     fmt::format("the store file is damaged: {}", *damage_));
    }
    return false;
  }
  if (!inTransaction_ && !reapplyPending_) return true;
  // A unit whose transaction SQLite dropped is applied again first.
  if (!begin(error)) {
    if (isFailureOfThePlace(sqlite3_errcode(db_.getHandle()))) notePlaceFailing();
    Log::error(kLog, "save failed, its unit of work is kept for the next save: {}",
               error != nullptr ? error->localizedDescription : std::string("the store cannot be written"));
    return false;
  }
  std::string invalid;  // the rows that could not be saved, when there were any
  std::string problem;
  try {
    // One range scan per entity over the rows this unit of work wrote that may lack a
    // required attribute. A row in the range that is not among them was valid when it was
    // committed or written, so only those rows count.
    std::set<RowKey> failing;
    for (auto& [entity, ids] : touched_) {
      if (ids.empty()) continue;
      std::sort(ids.begin(), ids.end());
      std::string missing;
      for (const auto& a : entity->attributes) {
        if (!a.optional) missing += fmt::format("{}{} IS NULL", missing.empty() ? "" : " OR ", quoteIdentifier(a.name));
      }
      SQLite::Statement& st = statement(
          fmt::format("SELECT id FROM {} WHERE id BETWEEN ? AND ? AND ({})", quoteIdentifier(entity->name), missing));
      ResetOnExit reset{st};
      st.bind(1, static_cast<int64_t>(ids.front()));
      st.bind(2, static_cast<int64_t>(ids.back()));
      while (st.executeStep()) {
        const std::int64_t id = st.getColumn(0).getInt64();
        if (!std::binary_search(ids.begin(), ids.end(), id)) continue;
        if (failing.empty()) invalid = fmt::format("a {} row lacks a required attribute", entity->name);
        failing.insert({entity, id});
      }
    }
    if (!failing.empty()) {
      // What can never be saved is dropped, and only that: the unit starts again without
      // the writes to those rows.
      invalid += fmt::format(" ({} row{} dropped with {} writes)", failing.size(), failing.size() == 1 ? "" : "s",
                             failing.size() == 1 ? "its" : "their");
      db_.exec("ROLLBACK");
      inTransaction_ = false;
      touched_.clear();
      markTextFiltersStale();
      reapplyPending_ = true;  // until the rest is in the new transaction
      db_.exec("BEGIN IMMEDIATE");
      inTransaction_ = true;
      std::string dropped;
      Error failure;
      if (!reapply(&failing, &dropped, &failure)) throw std::runtime_error(failure.localizedDescription);
      if (!dropped.empty()) invalid += "; writes that no longer fit without them were dropped too: " + dropped;
    }
    // The ids handed out go into the metadata with the rows, so that no later insert, in
    // this run or another, takes one again.
    if (!unsavedRowIDs_.empty()) {
      SQLite::Statement& mark =
          statement(fmt::format("INSERT OR REPLACE INTO {} (key, value) VALUES (?, ?)", kMetadataTable));
      for (const Entity* e : unsavedRowIDs_) {
        ResetOnExit reset{mark};
        mark.bind(1, rowIDMarkKey(*e));
        mark.bind(2, static_cast<int64_t>(lastRowIDs_[e]));
        mark.exec();
      }
    }
    db_.exec("COMMIT");
    unsavedRowIDs_.clear();
    inTransaction_ = false;
    touched_.clear();
    if (placeFailing_) Log::info(kLog, "the store file takes writes again: the {} writes kept for it are saved", kept_.size());
    clearKept();
    notePlaceWorks();
    if (invalid.empty()) return true;
    Log::error(kLog, "save dropped what it could not save and saved the rest: {}", invalid);
    return fail(error, storeerror::kValidation, invalid);
  } catch (const std::exception& e) {
    problem = fmt::format("commit failed: {}", e.what());
  }
  // The place failed (a full disk, an I/O error, a lock held too long): nothing is dropped.
  // SQLite may have dropped the transaction; the unit is then applied again at once, so that
  // fetches see it, or at the next use when the place still fails.
  noteLostTransaction();
  if (isFailureOfThePlace(sqlite3_errcode(db_.getHandle())) || !inTransaction_) notePlaceFailing();
  if (!inTransaction_ && reapplyPending_) {
    Error ignored;
    begin(&ignored);
  }
  Log::error(kLog, "save failed, its unit of work is kept for the next save: {}", problem);
  return fail(error, invalid.empty() ? storeerror::kQuery : storeerror::kValidation, problem);
}

StoreContext::Unsaved StoreContext::takeUnsaved() {
  Unsaved out;
  out.writes.reserve(kept_.size());
  for (const KeptWrite& w : kept_) {
    UnsavedWrite u;
    u.entity = w.entity;
    u.pk = w.pk;
    u.remove = w.statement == nullptr;
    u.updating = w.statement != nullptr && w.statement->updating;
    for (std::size_t i = 0; i < w.count; ++i) {
      u.keys.push_back(w.statement->keys[i]);
      u.values.push_back(keptValues_[w.first + i]);
    }
    out.writes.push_back(std::move(u));
  }
  // The ids of entities this unit handed none of, as far as the file still tells them: a
  // row's identity kept from here must not name a row of the new store.
  for (const Entity& entity : model_.entities()) {
    if (lastRowIDs_.count(&entity) != 0) continue;
    try {
      std::int64_t last = 0;
      SQLite::Statement top(db_, fmt::format("SELECT max(id) FROM {}", quoteIdentifier(entity.name)));
      if (top.executeStep() && !top.getColumn(0).isNull()) last = top.getColumn(0).getInt64();
      SQLite::Statement mark(db_, fmt::format("SELECT value FROM {} WHERE key = ?", kMetadataTable));
      mark.bind(1, rowIDMarkKey(entity));
      if (mark.executeStep()) last = std::max<std::int64_t>(last, mark.getColumn(0).getInt64());
      if (last > 0) lastRowIDs_.emplace(&entity, last);
    } catch (const std::exception&) {
      // A page that does not read: that entity's new ids start from the new file's.
    }
  }
  for (const auto& [entity, last] : lastRowIDs_) out.lastRowIDs.emplace_back(entity, last);
  clearKept();
  touched_.clear();
  reapplyPending_ = false;
  return out;
}

bool StoreContext::applyUnsaved(const Unsaved& unsaved, std::string* dropped, Error* error) {
  if (!checkQueue(error)) return false;
  for (const auto& [entity, last] : unsaved.lastRowIDs) {
    std::int64_t& mine = lastRowIDs_[entity];
    mine = std::max(mine, last);
    unsavedRowIDs_.insert(entity);
  }
  const auto note = [&](const UnsavedWrite& w, const std::string& why) {
    if (dropped != nullptr) {
      *dropped += fmt::format("{}{} row {}: {}", dropped->empty() ? "" : "; ", w.entity->name, w.pk, why);
    }
  };
  std::vector<FieldRef> fields;
  for (const UnsavedWrite& w : unsaved.writes) {
    // Applied whole, else without its links (a row this file lacks), else left out.
    const bool linked = std::any_of(w.keys.begin(), w.keys.end(),
                                    [&](const std::string& key) { return w.entity->attribute(key) == nullptr; });
    for (const bool withLinks : {true, false}) {
      fields.clear();
      for (std::size_t i = 0; i < w.keys.size(); ++i) {
        const bool link = w.entity->attribute(w.keys[i]) == nullptr;
        if (withLinks || !link) fields.push_back({w.keys[i], &w.values[i]});
      }
      Error failure;
      bool ok = false;
      if (w.remove) {
        ok = remove(ObjectID{w.entity, w.pk}, &failure);
      } else if (w.updating) {
        ok = updateRefs(ObjectID{w.entity, w.pk}, fields, &failure);
      } else {
        reapplyID_ = w.pk;
        ok = insertRefs(w.entity->name, fields, &failure).has_value();
        reapplyID_.reset();
      }
      if (ok) {
        if (!withLinks) note(w, "applied without its links");
        break;
      }
      if ((sqlite3_errcode(db_.getHandle()) & 0xff) != SQLITE_CONSTRAINT || w.remove) {
        if (error != nullptr) *error = std::move(failure);
        return false;
      }
      if (!withLinks || !linked) {
        note(w, failure.localizedDescription);
        break;
      }
    }
  }
  return true;
}

void StoreContext::rollback() {
  if (!checkQueue(nullptr)) return;
  touched_.clear();
  clearKept();
  reapplyPending_ = false;
  if (!inTransaction_) return;
  inTransaction_ = false;
  // What the rollback undoes may bring back texts that the lookups' filters, when gathered
  // inside the transaction, did not see.
  markTextFiltersStale();
  // A commit that failed on I/O may have rolled the transaction back already.
  if (sqlite3_get_autocommit(db_.getHandle()) != 0) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const std::exception& e) {
    Log::error(kLog, "rollback failed: {}", e.what());
  }
}

}  // namespace velmora::platform::store
