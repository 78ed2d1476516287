/*
 * Reads parking records out of parsed JSON and writes them back as JSON text. RecordDecoder reads
 * either a platform::Value tree or a platform::json::Document addressed by node index, and its
 * getters share one pattern: find the key, check its kind, and on a mismatch keep only the first
 * error while returning nullopt or a default. RecordEncoder either streams members straight into a
 * shared TextSink, opening its brace when built and closing it in finish(), or builds a Dict while
 * noting key order in a RecordKeyOrder that the ordered writeRecordText later follows. Child
 * decoders and encoders point at their parent and build their coding path from it when asked.
 */
#include "parking/service/RecordCodec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>

#include "platform/core/Json.h"
#include "platform/core/JsonKeyHash.h"

namespace velmora {

using platform::Value;

namespace {

using platform::json::Document;

// The JSON type name of a value, as decoding errors report it.
std::string_view foundName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "a null value";
    case Value::Kind::Bool: return "a bool";
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Double: return "a number";
    case Value::Kind::String: return "a string";
    case Value::Kind::Array: return "an array";
    case Value::Kind::Dict: return "a dictionary";
    default: return "an unsupported value";
  }
}

// Uses the same words as the Value overload above, so error messages read alike whichever way a
// decoder was built.
std::string_view foundName(Document::Kind kind) {
  switch (kind) {
    case Document::Kind::Null: return "a null value";
    case Document::Kind::Bool: return "a bool";
    case Document::Kind::Int:
    case Document::Kind::UInt:
    case Document::Kind::Double: return "a number";
    case Document::Kind::String: return "a string";
    case Document::Kind::Array: return "an array";
    case Document::Kind::Object: return "a dictionary";
  }
  return "an unsupported value";
}

// A double read as a signed 64-bit integer: one whose fraction is zero and that lies
// strictly inside the range (5.0 reads as 5). A double of exactly -2^63 is refused: it is
// also what the texts just below the range read as (-9223372036854775809,
// -9223372036854775808.5), which do not fit; the integer -2^63 itself arrives as an
// integer, not a double.
std::optional<std::int64_t> doubleAsInt64(double d) {
  // NaN fails every comparison and infinity fails the bound. Example: 5.5 fails the trunc test,
  // and 1e19 fails the upper bound.
  if (std::trunc(d) == d && d > -9223372036854775808.0 && d < 9223372036854775808.0) {
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A JSON number read as a signed 64-bit integer: integers that fit, and doubles as above.
std::optional<std::int64_t> asInt64(const Value& v) {
  // Whatever toInt64 accepts is taken as is; only a Double it refuses gets the rules of
  // doubleAsInt64.
  if (auto i = v.toInt64()) return i;
  if (v.kind() == Value::Kind::Double) return doubleAsInt64(*v.toDouble());
  return std::nullopt;
}

std::optional<std::int64_t> asInt64(const Document& d, Document::Index i) {
  switch (d.kind(i)) {
    case Document::Kind::Int: return d.int64(i);
    case Document::Kind::UInt:
      // An unsigned value above INT64_MAX, such as 9223372036854775808, has no signed form and is
      // refused.
      if (d.uint64(i) <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(d.uint64(i));
      return std::nullopt;
    case Document::Kind::Double: return doubleAsInt64(d.number(i));
    default: return std::nullopt;
  }
}

std::optional<double> asDouble(const Document& d, Document::Index i) {
  switch (d.kind(i)) {
    // Integers become the nearest double, so above 2^53 they may lose low digits: 9007199254740993
    // reads as 9007199254740992.
    case Document::Kind::Int: return static_cast<double>(d.int64(i));
    case Document::Kind::UInt: return static_cast<double>(d.uint64(i));
    case Document::Kind::Double: return d.number(i);
    default: return std::nullopt;
  }
}

bool isNumber(Document::Kind kind) {
  return kind == Document::Kind::Int || kind == Document::Kind::UInt || kind == Document::Kind::Double;
}

// The high bit of each byte of w that is a quote, a backslash, a control character or not
// ASCII (and maybe of bytes after such a one).
std::uint64_t specialBytes(std::uint64_t w) {
  // XOR with a repeated quote or backslash turns matching bytes into zero. (x - 0x01…) & ~x flags
  // a zero byte, and w minus 0x20 per byte flags bytes below 0x20. w itself flags bytes of 0x80
  // and up. A borrow can also flag the following byte, which only sends the text down the escaping
  // path.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w) &
         (kOnes * 0x80);
}

// Whether s is written as it is between quotes (as platform::json::isPlainString): eight
// bytes at a time, the last eight overlapping, as record keys and values are short.
bool plainText(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t special = 0;
    std::uint64_t w;
    // Example: n = 20 reads bytes 0–7 and 8–15 here, then 12–19 below; bytes read twice are only
    // ORed in again.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      special |= specialBytes(w);
    }
    std::memcpy(&w, p + n - 8, 8);
    return (special | specialBytes(w)) == 0;
  }
  if (n >= 4) {
    // The first four bytes and the last four (overlapping) as one word.
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    // Example: n = 5 tests bytes 0–3 and 1–4 as one word.
    return specialBytes(low | std::uint64_t{high} << 32) == 0;
  }
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    // c - 0x20 wraps to a large value for control bytes and reaches 0x60 for bytes of 0x80 and up,
    // so one comparison keeps 0x20 to 0x7F, the same bytes the word test accepts.
    bad |= static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\') | static_cast<unsigned>(c - 0x20u >= 0x60u);
  }
  return bad == 0;
}

// Copies the n bytes at from to to without a call, as keys and the values written with them
// are short: eight bytes at a time, the last eight overlapping; below eight, four and four.
[[gnu::always_inline]] inline void copyShort(char* to, const char* from, std::size_t n) {
  // The overlapping tail rewrites bytes that were just copied, with the same values. Example: n =
  // 12 copies bytes 0–7, then 4–11.
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, from + i, 8);
      std::memcpy(to + i, &w, 8);
    }
    std::memcpy(&w, from + n - 8, 8);
    std::memcpy(to + n - 8, &w, 8);
  } else if (n >= 4) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, from, 4);
    std::memcpy(&high, from + n - 4, 4);
    std::memcpy(to, &low, 4);
    std::memcpy(to + n - 4, &high, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// A member is put together in a buffer on the stack and appended in one go when its key
// and value fit.
constexpr std::size_t kMemberBuffer = 128;
// Room kept on the fast paths for a number's text; the slow path for a double uses a buffer of the
// same 40 bytes.
constexpr std::size_t kMaxNumberText = 40;

std::string joinPath(const std::string& base, std::string_view key) {
  // A root decoder built from a Document has an empty path, so its members are named by the bare
  // key ("lane", not ".lane").
  if (base.empty()) return std::string(key);
  return base + "." + std::string(key);
}

}  // namespace

RecordDecoder::RecordDecoder(const Value& object, std::string codingPath, const DateRule* dates)
    : object_(&object), path_(std::move(codingPath)), dates_(dates) {}

RecordDecoder::RecordDecoder(const Document& document, Document::Index object, const DateRule* dates)
    : document_(&document), node_(object), dates_(dates) {}

// Takes both the value pointer and the node from the Item, so the child reads in whichever mode
// its parent does.
RecordDecoder::RecordDecoder(const RecordDecoder& parent, Item object, std::string_view key,
                             std::optional<std::size_t> index)
    : object_(object.value),
      document_(parent.document_),
      node_(object.node),
      parent_(&parent),
      key_(key),
      index_(index),
      dates_(parent.dates_) {}

std::string RecordDecoder::codingPath() const {
  // The path is rebuilt on each call. Example: a root at "status" has a child under "lanes" with
  // index 2, giving "status.lanes[2]", and that child's member "exit" is "status.lanes[2].exit".
  if (!parent_) return path_;
  std::string path = parent_->pathFor(key_);
  if (index_) path += fmt::format("[{}]", *index_);
  return path;
}

std::string_view RecordDecoder::foundName(Item item) const {
  return document_ ? velmora::foundName(document_->kind(item.node)) : velmora::foundName(*item.value);
}

bool RecordDecoder::isObject(Item item) const {
  return document_ ? document_->kind(item.node) == Document::Kind::Object : item.value->dict() != nullptr;
}

bool RecordDecoder::expectObject() {
  const Item self{object_, node_};
  // A caller checks this before reading members; the error names what was found, at this decoder's
  // own path.
  if (isObject(self)) return true;
  fail(platform::coding::readError(
      platform::coding::kReadCorrupt,
      fmt::format("Expected to decode Dictionary but found {} instead.", foundName(self)), codingPath()));
  return false;
}

void RecordDecoder::fail(platform::Error error) {
  // Only the first failure is kept, and later ones, often caused by it, are dropped, so error_
  // shows where reading first went wrong.
  if (!error_) error_ = std::move(error);
}

std::string RecordDecoder::pathFor(std::string_view key) const { return joinPath(codingPath(), key); }

std::string RecordDecoder::pathFor(std::string_view key, std::size_t index) const {
  return fmt::format("{}[{}]", pathFor(key), index);
}

std::optional<RecordDecoder::Item> RecordDecoder::present(std::string_view key) {
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return std::nullopt;
    return Item{nullptr, found};
  }
  // JSON null counts as missing too: an optional field sent as null reads as nullopt, and a
  // required one reports that no value was found.
  const Value& v = (*object_)[key];
  if (v.isAbsent() || v.isNull()) return std::nullopt;
  return Item{&v, 0};
}

// A value of the wrong kind is a corrupt-data error, while a missing one (valueNotFound) is a
// value-not-found error.
void RecordDecoder::typeMismatch(std::string_view key, std::string_view expected, Item found) {
  fail(platform::coding::readError(
      platform::coding::kReadCorrupt,
      fmt::format("Expected to decode {} but found {} instead.", expected, foundName(found)), pathFor(key)));
}

void RecordDecoder::valueNotFound(std::string_view key, std::string_view expected) {
  fail(platform::coding::readError(
      platform::coding::kValueNotFound,
      fmt::format("No value associated with key \"{}\"; expected {}.", key, expected), pathFor(key)));
}

std::optional<std::string> RecordDecoder::optionalString(std::string_view key) {
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return std::nullopt;
    if (document_->kind(found) == Document::Kind::String) return std::string(document_->string(found));
    typeMismatch(key, "String", Item{nullptr, found});
    return std::nullopt;
  }
  const auto v = present(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->value->string()) return *s;
  typeMismatch(key, "String", *v);
  return std::nullopt;
}

std::optional<std::int64_t> RecordDecoder::optionalInt64(std::string_view key) {
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return std::nullopt;
    // Examples: 7 and 7.0 read as 7. 7.5 and 1e20 are numbers that fail asInt64, so they report
    // "does not fit in Int64". The string "7" is a type mismatch expecting Int64.
    if (document_->kind(found) == Document::Kind::Int) return document_->int64(found);
    if (const auto i = asInt64(*document_, found)) return i;
    if (isNumber(document_->kind(found))) {
      fail(platform::coding::readError(platform::coding::kReadCorrupt,
                                       fmt::format("Parsed JSON number does not fit in Int64."), pathFor(key)));
    } else {
      typeMismatch(key, "Int64", Item{nullptr, found});
    }
    return std::nullopt;
  }
  const auto v = present(key);
  if (!v) return std::nullopt;
  const auto i = document_ ? asInt64(*document_, v->node) : asInt64(*v->value);
  if (i) return i;
  if (document_ ? isNumber(document_->kind(v->node)) : v->value->isNumber()) {
    fail(platform::coding::readError(
        platform::coding::kReadCorrupt,
        fmt::format("Parsed JSON number does not fit in Int64."), pathFor(key)));
  } else {
    typeMismatch(key, "Int64", *v);
  }
  return std::nullopt;
}

std::optional<double> RecordDecoder::optionalNumber(std::string_view key) {
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return std::nullopt;
    // Any numeric kind is accepted, integers converted as in asDouble.
    if (const auto d = asDouble(*document_, found)) return d;
    typeMismatch(key, "Double", Item{nullptr, found});
    return std::nullopt;
  }
  const auto v = present(key);
  if (!v) return std::nullopt;
  if (auto d = document_ ? asDouble(*document_, v->node) : v->value->toDouble()) return d;
  typeMismatch(key, "Double", *v);
  return std::nullopt;
}

std::optional<bool> RecordDecoder::optionalBoolean(std::string_view key) {
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return std::nullopt;
    if (document_->kind(found) == Document::Kind::Bool) return document_->boolean(found);
    typeMismatch(key, "Bool", Item{nullptr, found});
    return std::nullopt;
  }
  const auto v = present(key);
  if (!v) return std::nullopt;
  if (document_) {
    if (document_->kind(v->node) == Document::Kind::Bool) return document_->boolean(v->node);
  } else if (auto b = v->value->toBool()) {
    return b;
  }
  typeMismatch(key, "Bool", *v);
  return std::nullopt;
}

std::optional<platform::Date> RecordDecoder::optionalDate(std::string_view key) {
  const auto v = present(key);
  if (!v) return std::nullopt;
  // With a date rule set, a date is whatever that rule reads. A Document node is first turned into
  // a Value, because the rule takes one, and the rule's error is kept if it is the first.
  if (dates_ && *dates_) {
    platform::Error error;
    std::optional<platform::Date> d;
    if (document_) {
      d = (*dates_)(document_->toValue(v->node), pathFor(key), &error);
    } else {
      d = (*dates_)(*v->value, pathFor(key), &error);
    }
    if (d) return d;
    fail(std::move(error));
    return std::nullopt;
  }
  // Without a rule, a date is a number of seconds since the reference date, which is what
  // RecordEncoder::put(Date) writes.
  if (auto seconds = document_ ? asDouble(*document_, v->node) : v->value->toDouble()) {
    return platform::Date::fromReferenceSeconds(*seconds);
  }
  typeMismatch(key, "Double", *v);
  return std::nullopt;
}

std::optional<std::vector<RecordDecoder::Item>> RecordDecoder::elements(std::string_view key, Item item) {
  std::vector<Item> out;
  if (document_) {
    if (document_->kind(item.node) != Document::Kind::Array) {
      typeMismatch(key, "Array", item);
      return std::nullopt;
    }
    out.reserve(document_->count(item.node));
    // An array's elements are the nodes from first(item.node) up to, but not including,
    // next(item.node), and next(e) steps from one element to the one after it.
    const Document::Index end = document_->next(item.node);
    for (Document::Index e = Document::first(item.node); e < end; e = document_->next(e)) out.push_back(Item{nullptr, e});
    return out;
  }
  const platform::Array* a = item.value->array();
  if (!a) {
    typeMismatch(key, "Array", item);
    return std::nullopt;
  }
  out.reserve(a->size());
  for (const Value& e : *a) out.push_back(Item{&e, 0});
  return out;
}

std::optional<std::vector<std::string>> RecordDecoder::readStrings(std::string_view key, Item item) {
  const auto items = elements(key, item);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Item e = (*items)[i];
    if (document_ && document_->kind(e.node) == Document::Kind::String) {
      out.emplace_back(document_->string(e.node));
    } else if (const std::string* s = document_ ? nullptr : e.value->string()) {
      out.push_back(*s);
    } else {
      // The first element that is not text fails the whole list at an indexed path such as
      // "lanes.2" written as "lanes[2]", and nothing from the list is returned.
      fail(platform::coding::readError(
          platform::coding::kReadCorrupt,
          fmt::format("Expected to decode String but found {} instead.", foundName(e)), pathFor(key, i)));
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> RecordDecoder::optionalStrings(std::string_view key) {
  const auto v = present(key);
  if (!v) return std::nullopt;
  return readStrings(key, *v);
}

std::vector<std::string> RecordDecoder::strings(std::string_view key) {
  auto v = optionalStrings(key);
  // A missing key and a failed read both give an empty list; only the recorded error tells them
  // apart.
  return v ? std::move(*v) : std::vector<std::string>{};
}

std::string RecordDecoder::requiredString(std::string_view key) {
  // Presence is checked first, so a missing field reports value-not-found instead of a type
  // mismatch; the plain getter then reads the value that is there.
  if (!present(key)) {
    valueNotFound(key, "String");
    return {};
  }
  return string(key);
}

std::int64_t RecordDecoder::requiredInt64(std::string_view key) {
  if (!present(key)) {
    valueNotFound(key, "Int64");
    return 0;
  }
  return int64(key, 0);
}

double RecordDecoder::requiredNumber(std::string_view key) {
  if (!present(key)) {
    valueNotFound(key, "Double");
    return 0;
  }
  return number(key, 0);
}

bool RecordDecoder::requiredBoolean(std::string_view key) {
  if (!present(key)) {
    valueNotFound(key, "Bool");
    return false;
  }
  return boolean(key);
}

platform::Date RecordDecoder::requiredDate(std::string_view key) {
  if (!present(key)) {
    valueNotFound(key, "Date");
    return {};
  }
  // An unreadable date gives a default Date, with the error recorded by optionalDate.
  return optionalDate(key).value_or(platform::Date());
}

// keysBegin_ marks where this object's written keys start in the sink's shared list, which nested
// objects also append to.
RecordEncoder::RecordEncoder(TextSink& sink) : sink_(&sink), keysBegin_(sink.keys.size()) { sink.text += '{'; }

RecordEncoder::RecordEncoder(const RecordEncoder* parent, std::string_view key, std::optional<std::size_t> index)
    : parent_(parent), key_(key), index_(index), sink_(parent->sink_) {
  // A child shares its parent's sink and opens its own brace; without a sink it builds a Dict
  // value instead.
  if (sink_) {
    keysBegin_ = sink_->keys.size();
    sink_->text += '{';
  } else {
    object_ = Value(platform::Dict{});
  }
}

void RecordEncoder::finish() {
  if (!sink_) return;
  sink_->text += '}';
  // Dropping this object's keys matters: the parent later scans every key from its own keysBegin_
  // on, and would otherwise match a child's key and flag a false duplicate. finish() must run
  // before the parent writes its next member, or the brace lands in the wrong place.
  sink_->keys.resize(keysBegin_);
}

void RecordEncoder::adoptChildError(RecordEncoder& child) {
  // The first error wins, so an error the parent already has is kept over the child's.
  if (child.error_ && !error_) error_ = std::move(child.error_);
}

void RecordEncoder::noteTextError(std::string why) {
  // Text errors are kept once for the whole sink, the first only; writing goes on after one.
  if (!sink_->textError) sink_->textError = std::move(why);
}

inline char* RecordEncoder::openPlainMember(char* buffer, std::string_view key) {
  char* p = buffer;
  // Writes an optional comma, the quoted key and a colon; callers have checked that the key needs
  // no escaping and that the buffer has room.
  if (!first_) *p++ = ',';
  *p++ = '"';
  copyShort(p, key.data(), key.size());
  p += key.size();
  *p++ = '"';
  *p++ = ':';
  return p;
}

inline void RecordEncoder::appendPlainMember(const char* buffer, const char* end, std::string_view key) {
  std::string& out = sink_->text;
  // start skips the comma, so the recorded span is the quoted key, with a length of the key plus
  // two quotes. That matches what beginMember records for the same key.
  const std::size_t start = out.size() + (first_ ? 0 : 1);
  first_ = false;
  out.append(buffer, end);
  noteWrittenKey(key, start, key.size() + 2);
}

void RecordEncoder::beginMember(std::string_view key) {
  std::string& out = sink_->text;
  if (!first_) out += ',';
  first_ = false;
  const std::size_t start = out.size();
  std::string why;
  // appendString escapes the key; a failure is noted and writing continues, leaving the reason in
  // the sink's textError.
  if (!platform::json::appendString(out, key, why)) noteTextError(std::move(why));
  const std::size_t length = out.size() - start;
  out += ':';
  noteWrittenKey(key, start, length);
}

inline void RecordEncoder::noteWrittenKey(std::string_view key, std::size_t start, std::size_t length) {
  const std::string& out = sink_->text;
  // Keys compare by their written text: equal keys are written the same. A filter of the
  // keys written so far (one bit of 64 each, from the key's length and four of its bytes)
  // leaves the comparisons to the rare key whose bit is taken.
  const std::uint64_t bit = std::uint64_t{1} << (platform::json::keyHash(key) >> 26);
  // Example: a second "id" in one object lands on the same bit as the first, so the scan finds an
  // equal span and sets duplicateKey. A different key that happens to share the bit is scanned and
  // found unequal. duplicateKey is only ever set here, never cleared.
  if (keyBits_ & bit) {
    for (std::size_t k = keysBegin_; k < sink_->keys.size(); ++k) {
      const auto [at, n] = sink_->keys[k];
      if (n == length && out.compare(at, n, out, start, length) == 0) sink_->duplicateKey = true;
    }
  }
  keyBits_ |= bit;
  sink_->keys.emplace_back(start, length);
}

std::string RecordEncoder::codingPath() const {
  if (!parent_) return path_;
  std::string path = parent_->pathFor(key_);
  if (index_) path += fmt::format("[{}]", *index_);
  return path;
}

std::string RecordEncoder::pathFor(std::string_view key) const { return joinPath(codingPath(), key); }

// Keys are kept in first-seen order, and a key put twice keeps its first place. The returned entry
// is where the order of a nested object or list under that key is kept.
RecordKeyOrder& RecordEncoder::noteKey(std::string_view key) {
  for (auto& k : order_.keys) {
    if (k.name == key) return k.value;
  }
  order_.keys.push_back({std::string(key), {}});
  return order_.keys.back().value;
}

void RecordEncoder::put(std::string_view key, const std::string& value) {
  if (sink_) {
    // The 6 covers the comma, the key's two quotes, the colon and the value's two quotes. Example:
    // a 10-byte key with a 100-byte value needs 116 bytes and fits, while a 113-byte value takes
    // the escaping path.
    if (key.size() + value.size() + 6 <= kMemberBuffer && plainText(key) && plainText(value)) {
      char buffer[kMemberBuffer];
      char* p = openPlainMember(buffer, key);
      *p++ = '"';
      copyShort(p, value.data(), value.size());
      p += value.size();
      *p++ = '"';
      appendPlainMember(buffer, p, key);
      return;
    }
    beginMember(key);
    std::string why;
    if (!platform::json::appendString(sink_->text, value, why)) noteTextError(std::move(why));
    return;
  }
  object_.set(key, Value(value));
  noteKey(key);
}

void RecordEncoder::put(std::string_view key, std::int64_t value) {
  if (sink_) {
    // The 4 covers the comma, the key's two quotes and the colon, with kMaxNumberText left for the
    // digits.
    if (key.size() + kMaxNumberText + 4 <= kMemberBuffer && plainText(key)) {
      char buffer[kMemberBuffer];
      char* p = openPlainMember(buffer, key);
      appendPlainMember(buffer, std::to_chars(p, buffer + sizeof buffer, value).ptr, key);
      return;
    }
    beginMember(key);
    // 24 bytes hold any int64; "-9223372036854775808" is 20 characters.
    char buffer[24];
    sink_->text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    return;
  }
  object_.set(key, Value(value));
  noteKey(key);
}

void RecordEncoder::put(std::string_view key, double value) {
  // NaN and infinities have no JSON form, so the member is left out and the first such failure
  // becomes this encoder's error, e.g. "Unable to encode Double.nan directly in JSON." at the
  // key's path.
  if (!std::isfinite(value)) {
    if (!error_) {
      error_ = platform::coding::writeError(
          fmt::format("Unable to encode Double.{} directly in JSON.",
                      std::isnan(value) ? "nan" : (value > 0 ? "infinity" : "-infinity")),
          pathFor(key));
    }
    return;
  }
  if (sink_) {
    // Finite here, so formatDouble writes what appendDouble would.
    if (key.size() + kMaxNumberText + 4 <= kMemberBuffer && plainText(key)) {
      char buffer[kMemberBuffer];
      char* p = openPlainMember(buffer, key);
      appendPlainMember(buffer, p + platform::json::formatDouble(value, p), key);
      return;
    }
    beginMember(key);
    char buffer[40];
    sink_->text.append(buffer, platform::json::formatDouble(value, buffer));
    return;
  }
  object_.set(key, Value(value));
  noteKey(key);
}

void RecordEncoder::put(std::string_view key, bool value) {
  if (sink_) {
    // The 10 covers the comma, two quotes and colon (4) plus "false" (5).
    if (key.size() + 10 <= kMemberBuffer && plainText(key)) {
      char buffer[kMemberBuffer];
      char* p = openPlainMember(buffer, key);
      const std::string_view word = value ? "true" : "false";
      std::memcpy(p, word.data(), word.size());
      appendPlainMember(buffer, p + word.size(), key);
      return;
    }
    beginMember(key);
    sink_->text += value ? "true" : "false";
    return;
  }
  object_.set(key, Value(value));
  noteKey(key);
}

void RecordEncoder::put(std::string_view key, platform::Date value) {
  // Written as seconds since the reference date, which optionalDate reads back when no date rule
  // is set; a non-finite value fails as for any double.
  put(key, value.timeIntervalSinceReferenceDate());
}

void RecordEncoder::put(std::string_view key, const std::vector<std::string>& values) {
  if (sink_) {
    // Lists always take the escaping path, one appendString per element.
    beginMember(key);
    std::string& out = sink_->text;
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      std::string why;
      if (!platform::json::appendString(out, values[i], why)) noteTextError(std::move(why));
    }
    out += ']';
    return;
  }
  platform::Array list;
  list.reserve(values.size());
  for (const auto& s : values) list.emplace_back(s);
  object_.set(key, Value(std::move(list)));
  noteKey(key);
}

std::optional<Value> parseRecordText(std::string_view text, platform::Error* error) {
  return platform::json::parse(text, error);
}

std::optional<std::string> writeRecordText(const Value& value, platform::Error* error) {
  return platform::json::write(value, error);
}

namespace {

// Appends the value's JSON text, objects' keys in the order given (then any others, sorted);
// what has no order of its own (text, numbers, lists of text) is written as usual.
bool writeOrdered(const Value& value, const RecordKeyOrder* order, std::string& out, platform::Error* error) {
  const auto append = [&](const Value& v) {
    auto text = platform::json::write(v, error);
    if (!text) return false;
    out += *text;
    return true;
  };
  if (const platform::Dict* dict = value.dict(); dict && order) {
    out += '{';
    bool first = true;
    const auto member = [&](const std::string& key, const Value& v, const RecordKeyOrder* inner) {
      // An absent value is left out entirely, comma included, so the next member does not follow a
      // stray separator.
      if (v.isAbsent()) return true;
      if (!first) out += ',';
      first = false;
      if (!append(Value(key))) return false;
      out += ':';
      return writeOrdered(v, inner, out, error);
    };
    // Ordered keys missing from the dict are skipped; the remaining members follow in the dict's
    // own iteration order.
    for (const auto& key : order->keys) {
      auto it = dict->find(key.name);
      if (it != dict->end() && !member(key.name, it->second, &key.value)) return false;
    }
    for (const auto& entry : *dict) {
      const auto& name = entry.first;
      const bool ordered = std::any_of(order->keys.begin(), order->keys.end(),
                                       [&](const RecordKeyOrder::Key& k) { return k.name == name; });
      if (!ordered && !member(name, entry.second, nullptr)) return false;
    }
    out += '}';
    return true;
  }
  // Arrays are walked only when order holds element orders, and element i uses elements[i].
  // Example: with two element orders and four elements, the last two are written plainly.
  if (const platform::Array* array = value.array(); array && order && !order->elements.empty()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ',';
      if (!writeOrdered((*array)[i], i < order->elements.size() ? &order->elements[i] : nullptr, out, error)) {
        return false;
      }
    }
    out += ']';
    return true;
  }
  // Scalars, and objects or arrays without an order, go to platform::json::write, and its failure
  // stops the whole write with error filled.
  return append(value);
}

}  // namespace

std::optional<std::string> writeRecordText(const Value& value, const RecordKeyOrder& order, platform::Error* error) {
  std::string out;
  out.reserve(256);
  // On any failure the partly written text is discarded and nullopt returned.
  if (!writeOrdered(value, &order, out, error)) return std::nullopt;
  return out;
}

}  // namespace velmora
