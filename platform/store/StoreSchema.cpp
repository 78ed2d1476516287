/*
 * Creates, checks and migrates the SQLite schema of a store model, and classifies a file before it
 * is opened as a store. prepareSchema builds every table plus a metadata table in a file with no
 * tables. In a file that has tables, it compares the stored model hash and description with the
 * model; on a match it checks the tables still hold every needed column. On a mismatch it parses
 * the stored description back into the older Model, checks isAdditiveChange, and adds missing
 * tables, columns and indexes in one transaction. After creation or migration, the metadata rows
 * are rewritten so the next open compares against the new model.
 */
#include "platform/store/StoreSchema.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "platform/store/StoreSql.h"

namespace velmora::platform::store {

namespace {

// Inverse of attributeTypeName over the listed types, found by linear search; an unknown name
// gives nullopt, which makes modelFromDescription reject the whole text.
std::optional<AttributeType> typeFromName(std::string_view name) {
  for (auto t : {AttributeType::Int16, AttributeType::UInt16, AttributeType::Int32, AttributeType::Int64,
                 AttributeType::Decimal, AttributeType::Double, AttributeType::Float, AttributeType::String,
                 AttributeType::Boolean, AttributeType::Date}) {
    if (attributeTypeName(t) == name) return t;
  }
  return std::nullopt;
}

// The ON DELETE action of a to-one column: the delete rule of its to-many inverse.
bool cascades(const Model& model, const Relationship& toOne) {
  const Entity* dest = model.entity(toOne.destination);
  const Relationship* inv = dest != nullptr ? dest->relationship(toOne.inverse) : nullptr;
  // A missing destination or inverse counts as not cascading, the same choice foreignKeyColumn
  // makes when it writes the column.
  return inv != nullptr && inv->deleteRule == DeleteRule::Cascade;
}

// Every field takes part, so making an existing attribute optional or required, or indexing or
// unindexing it, is not an additive change.
bool sameAttribute(const Attribute& a, const Attribute& b) {
  return a.name == b.name && a.type == b.type && a.optional == b.optional && a.indexed == b.indexed;
}

// INSERT OR REPLACE on the key primary key overwrites the model_hash and model rows instead of
// adding duplicates, so a migration can call this again on an existing table.
void writeMetadata(SQLite::Database& db, const Model& model) {
  db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (key TEXT PRIMARY KEY, value TEXT)", kMetadataTable));
  SQLite::Statement st(db, fmt::format("INSERT OR REPLACE INTO {} (key, value) VALUES (?, ?)", kMetadataTable));
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"model_hash", model.hash()},
                             std::pair<std::string, std::string>{"model", model.description()}}) {
    st.bind(1, k);
    st.bind(2, v);
    st.exec();
    // Resetting lets the one prepared statement be rebound for the next pair.
    st.reset();
  }
}

std::vector<std::string> columnNames(SQLite::Database& db, std::string_view table) {
  std::vector<std::string> out;
  SQLite::Statement st(db, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, std::string(table));
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

// Only requires every wanted name to be present; extra columns in the file and a different order
// are accepted.
bool hasColumns(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted) {
    if (std::find(have.begin(), have.end(), w) == have.end()) return false;
  }
  return true;
}

// Whether every entity's table is there with every column the model writes. A file whose
// metadata names this model but whose tables say otherwise cannot be used.
bool tablesMatch(SQLite::Database& db, const Model& model) {
  for (const Entity& e : model.entities()) {
    // Every table is expected to have the id column, plus one column per attribute and per to-one
    // relationship; to-many relationships have no column.
    std::vector<std::string> wanted{"id"};
    for (const auto& a : e.attributes) wanted.push_back(a.name);
    for (const Relationship* r : toOneColumns(e)) wanted.push_back(r->name);
    if (!hasColumns(columnNames(db, e.name), wanted)) return false;
  }
  return true;
}

}  // namespace

// Reads one item per line: "entity Name", then "attr name type [required] [indexed]" or "rel name
// many destination cascade inverse" lines that belong to the last entity. Blank lines are skipped;
// an unknown first word, or an attr or rel line before any entity, rejects the text.
std::optional<Model> modelFromDescription(const std::string& text) {
  std::vector<Entity> entities;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "entity") {
      Entity e;
      words >> e.name;
      entities.push_back(std::move(e));
    } else if (kind == "attr" && !entities.empty()) {
      Attribute a;
      std::string type, flag;
      words >> a.name >> type;
      auto t = typeFromName(type);
      if (!t) return std::nullopt;
      a.type = *t;
      while (words >> flag) {
        if (flag == "required") a.optional = false;
        if (flag == "indexed") a.indexed = true;
      }
      entities.back().attributes.push_back(std::move(a));
    } else if (kind == "rel" && !entities.empty()) {
      Relationship r;
      std::string many, rule;
      words >> r.name >> many >> r.destination >> rule >> r.inverse;
      r.toMany = many == "many";
      // Any word other than "many" makes a to-one relationship, and any rule other than "cascade"
      // means Nullify.
      r.deleteRule = rule == "cascade" ? DeleteRule::Cascade : DeleteRule::Nullify;
      entities.back().relationships.push_back(std::move(r));
    } else if (!kind.empty()) {
      return std::nullopt;
    }
  }
  Model m(std::move(entities));
  // The parsed model must also pass the model's own validation, or the description counts as
  // unreadable.
  if (!m.validate().empty()) return std::nullopt;
  return m;
}

bool isAdditiveChange(const Model& older, const Model& newer) {
  for (const Entity& oe : older.entities()) {
    const Entity* ne = newer.entity(oe.name);
    if (ne == nullptr) return false;
    for (const Attribute& na : ne->attributes) {
      const Attribute* oa = oe.attribute(na.name);
      // A new attribute must be optional, since rows already in the table get NULL in the added
      // column. An attribute that already existed must be unchanged.
      if (oa == nullptr ? !na.optional : !sameAttribute(*oa, na)) return false;
    }
    for (const Attribute& oa : oe.attributes) {
      // Dropping an attribute is not additive. Entities that exist only in newer are accepted,
      // because prepareSchema creates their tables.
      if (ne->attribute(oa.name) == nullptr) return false;
    }
    // Existing foreign-key columns stay as they are; new ones (to a new entity, say) are
    // added empty.
    for (const Relationship* oc : toOneColumns(oe)) {
      const Relationship* nc = ne->relationship(oc->name);
      // The ON DELETE action is part of the existing column's definition, which migration never
      // rewrites, so the delete rule the inverse implies must stay the same.
      if (nc == nullptr || nc->toMany || nc->destination != oc->destination ||
          cascades(older, *oc) != cascades(newer, *nc)) {
        return false;
      }
    }
  }
  return true;
}

namespace {

bool hasTables(SQLite::Database& db) {
  // Any table not reserved by SQLite counts, so a file holding only another program's tables is
  // not empty.
  SQLite::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' LIMIT 1");
  return st.executeStep();
}

// The model hash and description a store file keeps; nullopt when the file keeps none in the
// layout a store writes (it was made by something else).
std::optional<std::pair<std::string, std::string>> readMetadata(SQLite::Database& db) {
  if (!db.tableExists(std::string(kMetadataTable))) return std::nullopt;
  // A metadata table of another layout was made by something else.
  if (!hasColumns(columnNames(db, kMetadataTable), {"key", "value"})) return std::nullopt;
  std::string hash, description;
  SQLite::Statement st(db, fmt::format("SELECT key, value FROM {}", kMetadataTable));
  while (st.executeStep()) {
    const std::string key = st.getColumn(0).getString();
    if (key == "model_hash") hash = st.getColumn(1).getString();
    if (key == "model") description = st.getColumn(1).getString();
  }
  // A missing key leaves its string empty rather than failing.
  return std::pair{std::move(hash), std::move(description)};
}

}  // namespace

FileJudgement judgeFile(SQLite::Database& db) {
  if (!hasTables(db)) return FileJudgement::Empty;
  auto metadata = readMetadata(db);
  // A store whose description parses counts as AStore even when it describes a different model;
  // the hash is not compared here.
  if (!metadata || !modelFromDescription(metadata->second)) return FileJudgement::Foreign;
  return FileJudgement::AStore;
}

SchemaResult prepareSchema(SQLite::Database& db, const Model& model) {
  if (!hasTables(db)) {
    // If a create throws, the SQLite::Transaction destructor rolls back, so the file keeps no
    // partial schema.
    SQLite::Transaction tx(db);
    for (const Entity& e : model.entities()) {
      for (const auto& sql : createTableStatements(model, e)) db.exec(sql);
    }
    writeMetadata(db, model);
    tx.commit();
    return SchemaResult::Created;
  }
  auto metadata = readMetadata(db);
  if (!metadata) return SchemaResult::Incompatible;
  const auto& [hash, description] = *metadata;
  // Hash and description must both match. tablesMatch then catches a file whose tables were
  // altered behind the metadata.
  if (hash == model.hash() && description == model.description()) {
    return tablesMatch(db, model) ? SchemaResult::Current : SchemaResult::Incompatible;
  }
  auto older = modelFromDescription(description);
  if (!older || !isAdditiveChange(*older, model)) return SchemaResult::Incompatible;
  SQLite::Transaction tx(db);
  for (const Entity& ne : model.entities()) {
    const Entity* oe = older->entity(ne.name);
    if (oe == nullptr) {
      // An entity the older model lacked gets its full table and indexes.
      for (const auto& sql : createTableStatements(model, ne)) db.exec(sql);
      continue;
    }
    for (const Attribute& na : ne.attributes) {
      if (oe->attribute(na.name) != nullptr) continue;
      // Added columns have no NOT NULL, so existing rows read as absent for them, which
      // isAdditiveChange allows only for optional attributes.
      db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", quoteIdentifier(ne.name), columnDefinition(na)));
      if (na.indexed) db.exec(indexStatement(ne, na.name));
    }
    for (const Relationship* nc : toOneColumns(ne)) {
      if (oe->relationship(nc->name) != nullptr) continue;
      db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", quoteIdentifier(ne.name), foreignKeyColumn(model, *nc)));
      // Every new to-one column is indexed, as createTableStatements does for a fresh table.
      db.exec(indexStatement(ne, nc->name));
    }
  }
  // The migrated tables must be what the model writes; otherwise nothing is committed.
  if (!tablesMatch(db, model)) return SchemaResult::Incompatible;
  writeMetadata(db, model);
  tx.commit();
  return SchemaResult::Migrated;
}

}  // namespace velmora::platform::store
