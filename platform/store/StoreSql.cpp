/*
 * Translates the store model into SQLite text: table and index DDL, value conversion in both
 * directions, and WHERE and ORDER BY fragments built from predicates and sort descriptors. Each
 * attribute maps to a column of its own name and type name, and each to-one relationship to an
 * INTEGER column holding the destination's id. To-many relationships have no column; they are
 * reached through the inverse column on the member table. PathCompiler turns key paths into column
 * references or nested scalar subqueries, with aliases taken from a counter shared by one compile
 * call. Predicate values go into SqlFragment binds as ? parameters in the order their placeholders
 * appear in the text.
 */
#include "platform/store/StoreSql.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velmora::platform::store {

// Doubles each embedded quote inside the surrounding quotes, so a"b becomes "a""b", and a name can
// never end the quoted identifier early.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

bool isIntegerType(AttributeType t) {
  return t == AttributeType::Int16 || t == AttributeType::UInt16 || t == AttributeType::Int32 ||
         t == AttributeType::Int64;
}
bool isRealType(AttributeType t) {
  return t == AttributeType::Decimal || t == AttributeType::Double || t == AttributeType::Float;
}

// A Float attribute stores the value narrowed to float precision, e.g. 0.1 is stored as about
// 0.100000001490116, so what is written equals what a float attribute can hold.
double roundForType(AttributeType t, double d) {
  return t == AttributeType::Float ? static_cast<double>(static_cast<float>(d)) : d;
}

}  // namespace

// Absent and null values become SQL NULL for every type; whether the attribute is optional is not
// checked here. strictWrite is false when comparison operands are converted (compileNode), which
// allows the looser cases below.
bool toSqlValue(const Attribute& a, const Value& v, bool strictWrite, SqlValue& out, std::string& error) {
  if (v.isAbsent() || v.isNull()) {
    out = std::monostate{};
    return true;
  }
  const auto fail = [&] {
    error = fmt::format("a {} value does not fit attribute '{}' ({})", Value::kindName(v.kind()), a.name,
                        attributeTypeName(a.type));
    return false;
  };
  switch (a.type) {
    case AttributeType::String:
      if (const std::string* s = v.string()) {
        out = *s;
        return true;
      }
      return fail();
    case AttributeType::Date:
      if (auto d = v.toDate()) {
        // Dates are stored as integer microseconds since the Unix epoch.
        out = d->unixMicros();
        return true;
      }
      return fail();
    case AttributeType::Boolean:
      if (auto b = v.toBool()) {
        // Booleans are stored as 0 or 1. An integer value is also accepted, with any nonzero value
        // stored as 1, e.g. 5 becomes 1.
        out = std::int64_t{*b ? 1 : 0};
        return true;
      }
      if (auto i = v.toInt64()) {
        out = std::int64_t{*i != 0 ? 1 : 0};
        return true;
      }
      return fail();
    default:
      break;
  }
  if (isIntegerType(a.type)) {
    if (auto i = v.toInt64()) {
      out = *i;
      return true;
    }
    // Outside strict writes, an integer attribute may be compared with a non-integral number, e.g.
    // age < 2.5, and the double is bound as it is.
    if (!strictWrite) {
      if (auto d = v.toDouble()) {
        out = *d;
        return true;
      }
    }
    return fail();
  }
  if (isRealType(a.type)) {
    // A Bool value is refused for real attributes before any numeric conversion is tried.
    if (v.kind() == Value::Kind::Bool) return fail();
    if (auto d = v.toDouble()) {
      // Strict writes refuse NaN and infinities.
      if (strictWrite && !std::isfinite(*d)) return fail();
      out = roundForType(a.type, *d);
      return true;
    }
    return fail();
  }
  return fail();
}

// Reverses toSqlValue and tolerates storage-class mismatches: an integer read into a real
// attribute is widened, and an integer read into a String attribute becomes its decimal text.
Value fromSqlValue(AttributeType type, const SqlValue& sv) {
  if (std::holds_alternative<std::monostate>(sv)) return Value();
  if (const auto* i = std::get_if<std::int64_t>(&sv)) {
    switch (type) {
      case AttributeType::Boolean: return Value(*i != 0);
      case AttributeType::Date: return Value(Date::fromUnixMicros(*i));
      case AttributeType::Decimal:
      case AttributeType::Double:
      case AttributeType::Float: return Value(static_cast<double>(*i));
      case AttributeType::String: return Value(std::to_string(*i));
      default: return Value(*i);
    }
  }
  if (const auto* d = std::get_if<double>(&sv)) {
    if (isIntegerType(type) || type == AttributeType::Date || type == AttributeType::Boolean) {
      // Not written by this store; take the integral part rather than fail.
      if (!std::isfinite(*d) || *d <= -9223372036854775808.0 || *d >= 9223372036854775808.0) return Value();
      std::int64_t i = static_cast<std::int64_t>(*d);
      if (type == AttributeType::Boolean) return Value(i != 0);
      if (type == AttributeType::Date) return Value(Date::fromUnixMicros(i));
      return Value(i);
    }
    // fmt's default formatting of a double gives its shortest round-trip text.
    if (type == AttributeType::String) return Value(fmt::format("{}", *d));
    return Value(*d);
  }
  const auto& s = std::get<std::string>(sv);
  if (type == AttributeType::String) return Value(s);
  // Text in any non-String column reads as an empty Value.
  return Value();
}

// Pointers into entity.relationships, kept in declaration order; that order fixes the order of the
// foreign-key columns in createTableStatements.
std::vector<const Relationship*> toOneColumns(const Entity& entity) {
  std::vector<const Relationship*> out;
  for (const auto& r : entity.relationships) {
    if (!r.toMany) out.push_back(&r);
  }
  return out;
}

namespace {

// Resolves a key path to a scalar SQL expression. `attribute` receives the attribute at
// its end, or null when it ends on a to-one relationship (whose value is the row id).
struct PathCompiler {
  const Model& model;
  // Shared with the caller so that every subquery alias across one compiled fragment is distinct.
  int& aliasCounter;
  std::string& error;

  // Returns false with error set when a step does not resolve. On success expr holds an SQL
  // expression that yields one value for the row named by alias.
  bool scalar(const Entity& entity, std::string_view alias, std::string_view path, std::string& expr,
              const Attribute*& attribute) {
    attribute = nullptr;
    const Entity* current = &entity;
    std::string idExpr;  // expression yielding the current row's id, for steps after the first
    std::string_view rest = path;
    bool first = true;
    while (true) {
      auto dot = rest.find('.');
      std::string_view step = rest.substr(0, dot);
      bool last = dot == std::string_view::npos;
      std::string column;
      // id is accepted only as the whole path, never as a later step.
      if (first && last && step == "id") {
        // The row's own id (no attribute may take that name): insertion order, and the key a
        // page of rows resumes after.
        expr = fmt::format("{}.id", alias);
        return true;
      }
      // An attribute is accepted only as the last step; a to-one relationship may appear at any
      // step, and its column holds the destination row's id.
      if (const Attribute* a = current->attribute(step); a != nullptr && last) {
        attribute = a;
        column = quoteIdentifier(a->name);
      } else if (const Relationship* r = current->relationship(step); r != nullptr && !r->toMany) {
        column = quoteIdentifier(r->name);
      } else {
        error = fmt::format("key path '{}' does not resolve on {}", path, entity.name);
        return false;
      }
      std::string here;
      if (first) {
        here = fmt::format("{}.{}", alias, column);
      } else {
        std::string a = fmt::format("k{}", aliasCounter++);
        // Example: for path owner.name with alias t, the first step gives t."owner", and the
        // second gives (SELECT k0."name" FROM "<destination>" k0 WHERE k0.id = t."owner").
        here = fmt::format("(SELECT {0}.{1} FROM {2} {0} WHERE {0}.id = {3})", a, column,
                           quoteIdentifier(current->name), idExpr);
      }
      if (last) {
        expr = here;
        return true;
      }
      // A step that reaches here and is not last named a to-one relationship, because an attribute
      // is accepted only as the last step.
      const Relationship* r = current->relationship(step);
      current = model.entity(r->destination);
      idExpr = here;
      first = false;
      rest = rest.substr(dot + 1);
    }
  }
};

// Equality uses IS and IS NOT so that NULL compares as a value: a nil operand matches rows whose
// column is NULL, where = would yield NULL for every row.
std::string_view opText(Predicate::Op op) {
  switch (op) {
    case Predicate::Op::Equal: return "IS";
    case Predicate::Op::NotEqual: return "IS NOT";
    case Predicate::Op::Less: return "<";
    case Predicate::Op::LessOrEqual: return "<=";
    case Predicate::Op::Greater: return ">";
    case Predicate::Op::GreaterOrEqual: return ">=";
  }
  return "IS";
}

bool compileNode(const Model& model, const Entity& entity, const Predicate& p, std::string_view alias,
                 SqlFragment& out, std::string& error, int& aliasCounter) {
  const Predicate::Node* n = p.node();
  // A predicate with no node matches every row.
  if (n == nullptr) {
    out.text += "1";
    return true;
  }
  PathCompiler paths{model, aliasCounter, error};
  switch (n->kind) {
    case Predicate::Kind::False: out.text += "0"; return true;
    case Predicate::Kind::Compare: {
      std::string lhs;
      const Attribute* attribute = nullptr;
      if (!paths.scalar(entity, alias, n->keyPath, lhs, attribute)) return false;
      SqlValue sv;
      if (attribute != nullptr) {
        if (!toSqlValue(*attribute, n->value, false, sv, error)) return false;
      } else if (auto id = n->value.toInt64()) {
        sv = *id;  // a to-one relationship compared with a row id
      } else if (!n->value.isAbsent() && !n->value.isNull()) {
        error = fmt::format("relationship '{}' compares only with nil or a row id", n->keyPath);
        return false;
      }
      const bool isNull = std::holds_alternative<std::monostate>(sv);
      if (isNull && n->op != Predicate::Op::Equal && n->op != Predicate::Op::NotEqual) {
        out.text += "0";  // an ordering against nil holds for no row
        return true;
      }
      out.text += fmt::format("({} {} ?)", lhs, opText(n->op));
      out.binds.push_back(std::move(sv));
      return true;
    }
    case Predicate::Kind::CompareKeyPaths: {
      std::string lhs, rhs;
      const Attribute* a1 = nullptr;
      const Attribute* a2 = nullptr;
      if (!paths.scalar(entity, alias, n->keyPath, lhs, a1)) return false;
      if (!paths.scalar(entity, alias, n->otherKeyPath, rhs, a2)) return false;
      // Both sides are SQL expressions, so nothing is bound.
      out.text += fmt::format("({} {} {})", lhs, opText(n->op), rhs);
      return true;
    }
    case Predicate::Kind::AnyMember: {
      // Walk the to-one steps, then the final to-many step.
      std::string_view path = n->keyPath;
      // Example: for dept.employees, head dept resolves to the id expression of the department
      // row. The owner becomes its destination entity, and employees must be a to-many
      // relationship of that entity.
      auto dot = path.rfind('.');
      std::string_view head = dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
      std::string_view step = dot == std::string_view::npos ? path : path.substr(dot + 1);
      const Entity* owner = &entity;
      std::string ownerId = fmt::format("{}.id", alias);
      if (!head.empty()) {
        const Attribute* a = nullptr;
        if (!paths.scalar(entity, alias, head, ownerId, a)) return false;
        // The head must end on a to-one relationship so that ownerId is a row id and not an
        // attribute value.
        if (a != nullptr) {
          error = fmt::format("key path '{}' does not lead to a relationship", n->keyPath);
          return false;
        }
        // Follow the to-one steps to find the owner entity.
        std::string_view rest = head;
        while (!rest.empty()) {
          auto d = rest.find('.');
          // Each step here is a to-one relationship, because scalar has already resolved this same
          // head.
          const Relationship* r = owner->relationship(rest.substr(0, d));
          owner = model.entity(r->destination);
          rest = d == std::string_view::npos ? std::string_view() : rest.substr(d + 1);
        }
      }
      const Relationship* many = owner->relationship(step);
      if (many == nullptr || !many->toMany) {
        error = fmt::format("key path '{}' does not end on a to-many relationship", n->keyPath);
        return false;
      }
      const Entity* member = model.entity(many->destination);
      std::string a = fmt::format("m{}", aliasCounter++);
      // A member row belongs to the owner when its inverse foreign-key column holds the owner's
      // id. The child predicate is compiled against the member entity under the new alias.
      out.text += fmt::format("EXISTS (SELECT 1 FROM {0} {1} WHERE {1}.{2} = {3} AND ", quoteIdentifier(member->name), a,
                              quoteIdentifier(many->inverse), ownerId);
      if (!compileNode(model, *member, n->children.front(), a, out, error, aliasCounter)) return false;
      out.text += ")";
      return true;
    }
    case Predicate::Kind::And:
    case Predicate::Kind::Or: {
      out.text += "(";
      for (std::size_t i = 0; i < n->children.size(); ++i) {
        // Children are joined with AND or OR inside one pair of parentheses, so the fragment nests
        // safely within enclosing expressions.
        if (i > 0) out.text += n->kind == Predicate::Kind::And ? " AND " : " OR ";
        if (!compileNode(model, entity, n->children[i], alias, out, error, aliasCounter)) return false;
      }
      out.text += ")";
      return true;
    }
    case Predicate::Kind::Not: {
      // NOT over a comparison with an empty side must hold (nothing is not "< 5" but is not
      // ">= 5" either), so the inner result counts as false when it is unknown.
      out.text += "NOT coalesce(";
      if (!compileNode(model, entity, n->children.front(), alias, out, error, aliasCounter)) return false;
      out.text += ", 0)";
      return true;
    }
  }
  return false;
}

}  // namespace

// The alias counter starts at zero for each call; the text and binds are appended to whatever out
// already holds.
bool compilePredicate(const Model& model, const Entity& entity, const Predicate& predicate, std::string_view alias,
                      SqlFragment& out, std::string& error) {
  int counter = 0;
  return compileNode(model, entity, predicate, alias, out, error, counter);
}

bool compileOrder(const Model& model, const Entity& entity, const std::vector<SortDescriptor>& sort,
                  std::string_view alias, std::string& out, std::string& error) {
  int counter = 0;
  PathCompiler paths{model, counter, error};
  for (const auto& s : sort) {
    std::string expr;
    const Attribute* a = nullptr;
    if (!paths.scalar(entity, alias, s.keyPath, expr, a)) return false;
    out += fmt::format("{} {}, ", expr, s.ascending ? "ASC" : "DESC");
  }
  // The id column is always the last key, so rows that tie on every descriptor still come back in
  // one fixed order, which paging relies on.
  out += fmt::format("{}.id ASC", alias);
  return true;
}

// The column is declared with the attribute's type name and no NOT NULL, so a required attribute
// is not enforced by SQLite.
std::string columnDefinition(const Attribute& a) {
  return fmt::format("{} {}", quoteIdentifier(a.name), attributeTypeName(a.type));
}

std::string foreignKeyColumn(const Model& model, const Relationship& toOne) {
  const Entity* dest = model.entity(toOne.destination);
  const Relationship* inv = dest != nullptr ? dest->relationship(toOne.inverse) : nullptr;
  // A cascading inverse makes deleting the destination row delete the rows that point to it; in
  // every other case, including a missing inverse, the column is set to NULL.
  const bool cascade = inv != nullptr && inv->deleteRule == DeleteRule::Cascade;
  return fmt::format("{} INTEGER REFERENCES {}(id) ON DELETE {}", quoteIdentifier(toOne.name),
                     quoteIdentifier(toOne.destination), cascade ? "CASCADE" : "SET NULL");
}

std::string indexStatement(const Entity& entity, std::string_view column) {
  // The index is named entity_column, e.g. Person_age, and IF NOT EXISTS lets the statement run
  // again without error.
  return fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", quoteIdentifier(entity.name + "_" + std::string(column)),
                     quoteIdentifier(entity.name), quoteIdentifier(column));
}

std::vector<std::string> createTableStatements(const Model& model, const Entity& entity) {
  std::string cols = "id INTEGER PRIMARY KEY";
  for (const auto& a : entity.attributes) cols += ", " + columnDefinition(a);
  for (const Relationship* r : toOneColumns(entity)) {
    cols += ", " + foreignKeyColumn(model, *r);
  }
  // The CREATE TABLE statement comes first because the index statements that follow need the
  // table. Indexes are added for indexed attributes and for every to-one column.
  std::vector<std::string> out{fmt::format("CREATE TABLE {} ({})", quoteIdentifier(entity.name), cols)};
  for (const auto& a : entity.attributes) {
    if (a.indexed) out.push_back(indexStatement(entity, a.name));
  }
  for (const Relationship* r : toOneColumns(entity)) out.push_back(indexStatement(entity, r->name));
  return out;
}

}  // namespace velmora::platform::store
