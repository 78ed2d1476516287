#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Date.h"
#include "platform/core/Error.h"
#include "platform/core/JsonDocument.h"
#include "platform/core/Value.h"

namespace velmora {

// How a reply decoder turns a JSON date value into a Date. Given the value (present, not
// null) and its coding path; returns the date, or nullopt with *error filled.
// Without a rule, dates are read as a JSON number of seconds since 2001-01-01T00:00:00Z,
// the same form requests are written in.
using DateRule = std::function<std::optional<platform::Date>(const platform::Value& value,
                                                             const std::string& codingPath,
                                                             platform::Error* error)>;

// Reads the fields of one parking record from a JSON object.
//
// Two styles of read:
//  - result style (`string`, `int64`, ... with a fallback, and the `optional...` reads):
//    a missing key or null gives the fallback (or nullopt);
//  - request style (`required...`): a missing key or null is an error.
// In both, a value of the wrong JSON type is an error. The first error is kept, reads go
// on returning fallbacks, and the record decoding as a whole fails (decodeRecord).
// Errors name the coding path, e.g. "lanes[1].laneBeacons[0].laneBeaconId".
class RecordDecoder {
 public:
  RecordDecoder(const platform::Value& object, std::string codingPath = {}, const DateRule* dates = nullptr);
  // Reads the object at index object of a parsed document (which must outlive the decoder).
  RecordDecoder(const platform::json::Document& document, platform::json::Document::Index object,
                const DateRule* dates = nullptr);
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  bool failed() const { return error_.has_value(); }
  const std::optional<platform::Error>& error() const { return error_; }
  // The path of the wrapped object from the top of the document ("lanes[1]").
  std::string codingPath() const;
  const DateRule* dateRule() const { return dates_; }

  std::string string(std::string_view key, std::string fallback = {});
  std::int64_t int64(std::string_view key, std::int64_t fallback);
  double number(std::string_view key, double fallback);
  bool boolean(std::string_view key, bool fallback = false);
  std::vector<std::string> strings(std::string_view key);

  std::optional<std::string> optionalString(std::string_view key);
  std::optional<std::int64_t> optionalInt64(std::string_view key);
  std::optional<double> optionalNumber(std::string_view key);
  std::optional<bool> optionalBoolean(std::string_view key);
  std::optional<platform::Date> optionalDate(std::string_view key);
  std::optional<std::vector<std::string>> optionalStrings(std::string_view key);

  std::string requiredString(std::string_view key);
  std::int64_t requiredInt64(std::string_view key);
  double requiredNumber(std::string_view key);
  bool requiredBoolean(std::string_view key);
  // A date read like optionalDate, required to be present and not null.
  platform::Date requiredDate(std::string_view key);

  // A nested record: R must offer `static R decode(RecordDecoder&)`. Missing or null
  // gives the fallback; a value that is not an object, or a failing field, is an error.
  template <class R>
  R record(std::string_view key, R fallback);
  template <class R>
  std::optional<R> optionalRecord(std::string_view key);
  // An array of records, read element by element; one failing element fails the record.
  template <class R>
  std::vector<R> records(std::string_view key);
  template <class R>
  std::optional<std::vector<R>> optionalRecords(std::string_view key);

  // Records an error at this decoder's path plus key (first error wins).
  void fail(platform::Error error);
  std::string pathFor(std::string_view key) const;
  std::string pathFor(std::string_view key, std::size_t index) const;

  // Whether the wrapped value is a JSON object; records a type error when it is not.
  bool expectObject();

 private:
  // A value of the wrapped object: a Value, or a node of the document.
  struct Item {
    const platform::Value* value = nullptr;
    platform::json::Document::Index node = 0;
  };

  // A nested record's decoder: its coding path (parent's path, key, index) is only spelled
  // out when an error needs it.
  RecordDecoder(const RecordDecoder& parent, Item object, std::string_view key, std::optional<std::size_t> index);

  // The value under key when present and not null; records type errors for the caller.
  std::optional<Item> present(std::string_view key);
  // The same in a document: the value's node, or 0 (never a member's) when absent or null.
  platform::json::Document::Index presentNode(std::string_view key);
  void typeMismatch(std::string_view key, std::string_view expected, Item found);
  void valueNotFound(std::string_view key, std::string_view expected);
  std::string_view foundName(Item item) const;
  bool isObject(Item item) const;
  // The elements of an array, or nullopt (and a type error) when the value is not one.
  std::optional<std::vector<Item>> elements(std::string_view key, Item item);
  std::optional<std::vector<std::string>> readStrings(std::string_view key, Item item);
  template <class R>
  std::optional<R> decodeNested(Item item, std::string_view key, std::optional<std::size_t> index);

  const platform::Value* object_ = nullptr;
  const platform::json::Document* document_ = nullptr;
  platform::json::Document::Index node_ = 0;
  platform::json::Document::Index hint_ = 0;  // where the next key is looked for first
  std::string path_;
  const RecordDecoder* parent_ = nullptr;
  std::string_view key_;
  std::optional<std::size_t> index_;
  const DateRule* dates_;
  std::optional<platform::Error> error_;
};

// The order in which a record's keys were written, with the order of what each key holds:
// a nested record's own keys, or for a list of records each element's. JSON text of a
// record keeps it (encodeRecordJSON), so a body reads in the record's declared order.
struct RecordKeyOrder {
  struct Key;
  std::vector<Key> keys;
  std::vector<RecordKeyOrder> elements;
};
struct RecordKeyOrder::Key {
  std::string name;
  RecordKeyOrder value;
};

// Writes the fields of one parking record into a JSON object. Optional fields are written
// only when present (null is never written); a non-finite Double is an encoding error.
//
// Two forms: an encoder made with no arguments builds a Value (take()) and notes the order
// of its keys (takeKeyOrder()); one made on a TextSink writes the record's JSON text straight
// into the sink's buffer, member by member in the order they are put, with no Value between.
class RecordEncoder {
 public:
  // The buffer a text encoder writes into, with what it needs to know while writing.
  struct TextSink {
    std::string text;
    // The spans of the keys written so far in the objects still open, to notice a key put
    // twice (which a Value keeps once, at its first place, with the last value).
    std::vector<std::pair<std::size_t, std::size_t>> keys;
    // The first text that could not be written (a string that is not UTF-8), as the JSON
    // writer words it.
    std::optional<std::string> textError;
    bool duplicateKey = false;
  };

  RecordEncoder() : object_(platform::Dict{}) {}
  explicit RecordEncoder(std::string codingPath) : object_(platform::Dict{}), path_(std::move(codingPath)) {}
  // A text encoder: opens the record's object in sink.text; finish() closes it.
  explicit RecordEncoder(TextSink& sink);
  RecordEncoder(const RecordEncoder&) = delete;
  RecordEncoder& operator=(const RecordEncoder&) = delete;

  void put(std::string_view key, const std::string& value);
  void put(std::string_view key, const char* value) { put(key, std::string(value)); }
  void put(std::string_view key, std::int64_t value);
  void put(std::string_view key, double value);
  void put(std::string_view key, bool value);
  // A JSON number: seconds since 2001-01-01T00:00:00Z, with fraction.
  void put(std::string_view key, platform::Date value);
  void put(std::string_view key, const std::vector<std::string>& values);
  template <class T>
  void put(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
  }
  // Nested records: R must offer `void encode(RecordEncoder&) const`.
  template <class R>
    requires requires(const R& r, RecordEncoder& e) { r.encode(e); }
  void put(std::string_view key, const R& record);
  template <class R>
    requires requires(const R& r, RecordEncoder& e) { r.encode(e); }
  void put(std::string_view key, const std::vector<R>& records);

  bool failed() const { return error_.has_value(); }
  const std::optional<platform::Error>& error() const { return error_; }
  // The object written so far (a Value encoder).
  platform::Value take() { return std::move(object_); }
  // The order its keys were first written in (a Value encoder).
  RecordKeyOrder takeKeyOrder() { return std::move(order_); }
  // Closes the object of a text encoder.
  void finish();

 private:
  // A nested record's encoder: its coding path (parent's path, key, index) is only spelled
  // out when an error needs it, so encoding a large record builds no path text. It writes
  // text when its parent does.
  RecordEncoder(const RecordEncoder* parent, std::string_view key, std::optional<std::size_t> index);
  std::string codingPath() const;
  std::string pathFor(std::string_view key) const;
  template <class R>
  platform::Value encodeNested(std::string_view key, std::optional<std::size_t> index, const R& record,
                               RecordKeyOrder& order);
  // Writes a nested record's object into the sink.
  template <class R>
  void encodeNestedText(std::string_view key, std::optional<std::size_t> index, const R& record);
  // The order entry of a key, added at the end when the key is new.
  RecordKeyOrder& noteKey(std::string_view key);
  // Text form: writes the separator, the key and its colon.
  void beginMember(std::string_view key);
  // The same for a key that needs no escapes, into buffer; returns where the value goes.
  char* openPlainMember(char* buffer, std::string_view key);
  // Appends a member put together by openPlainMember and the value written after it.
  void appendPlainMember(const char* buffer, const char* end, std::string_view key);
  // Notes the key just written at start (length bytes, quotes included) and whether this
  // object had it already.
  void noteWrittenKey(std::string_view key, std::size_t start, std::size_t length);
  void noteTextError(std::string why);
  void adoptChildError(RecordEncoder& child);

  platform::Value object_;
  RecordKeyOrder order_;
  std::string path_;
  const RecordEncoder* parent_ = nullptr;
  std::string_view key_;
  std::optional<std::size_t> index_;
  std::optional<platform::Error> error_;
  TextSink* sink_ = nullptr;
  std::size_t keysBegin_ = 0;  // this object's first entry in sink_->keys
  std::uint64_t keyBits_ = 0;  // a filter of the keys this object has written
  bool first_ = true;          // no member written yet
};

// Decodes a whole record from a JSON value (the value must be an object).
template <class R>
std::optional<R> decodeRecord(const platform::Value& json, platform::Error* error = nullptr,
                              const DateRule* dates = nullptr) {
  RecordDecoder d(json, {}, dates);
  if (d.expectObject()) {
    R r = R::decode(d);
    if (!d.failed()) return r;
  }
  if (error) *error = *d.error();
  return std::nullopt;
}

// Decodes a whole record from JSON text (a reply body).
template <class R>
std::optional<R> decodeRecordJSON(std::string_view text, platform::Error* error = nullptr,
                                  const DateRule* dates = nullptr);

// Encodes a record to a JSON object value, or nullopt with *error filled.
template <class R>
std::optional<platform::Value> encodeRecord(const R& record, platform::Error* error = nullptr) {
  RecordEncoder e;
  record.encode(e);
  if (e.failed()) {
    if (error) *error = *e.error();
    return std::nullopt;
  }
  return e.take();
}

// Encodes a record to JSON text (a request body), keys in the order the record writes them.
template <class R>
std::optional<std::string> encodeRecordJSON(const R& record, platform::Error* error = nullptr);

// ---- template definitions ----

std::optional<platform::Value> parseRecordText(std::string_view text, platform::Error* error);
// Compact JSON text; objects' keys sorted, or in the given order (keys it does not name
// follow, sorted).
std::optional<std::string> writeRecordText(const platform::Value& value, platform::Error* error);
std::optional<std::string> writeRecordText(const platform::Value& value, const RecordKeyOrder& order,
                                           platform::Error* error);

template <class R>
std::optional<R> decodeRecordJSON(std::string_view text, platform::Error* error, const DateRule* dates) {
  // Fields are read straight out of the parsed document; no Value tree is built.
  auto document = platform::json::Document::parse(text, error);
  if (!document) return std::nullopt;
  RecordDecoder d(*document, platform::json::Document::root(), dates);
  if (d.expectObject()) {
    R r = R::decode(d);
    if (!d.failed()) return r;
  }
  if (error) *error = *d.error();
  return std::nullopt;
}

template <class R>
std::optional<std::string> encodeRecordJSON(const R& record, platform::Error* error) {
  {
    RecordEncoder::TextSink sink;
    sink.text.reserve(1024);
    RecordEncoder e(sink);
    record.encode(e);
    e.finish();
    if (e.failed()) {
      if (error) *error = *e.error();
      return std::nullopt;
    }
    if (!sink.duplicateKey) {
      if (sink.textError) {
        if (error) *error = platform::coding::writeError(*sink.textError);
        return std::nullopt;
      }
      return std::move(sink.text);
    }
  }
  // A record that puts a key twice keeps it once, where it was first put, with the last
  // value: the Value form does that bookkeeping.
  RecordEncoder e;
  record.encode(e);
  if (e.failed()) {
    if (error) *error = *e.error();
    return std::nullopt;
  }
  const platform::Value value = e.take();
  return writeRecordText(value, e.takeKeyOrder(), error);
}

// The reads of the usual kinds are inline, so that a record's decode reads each field
// without a call: the key is looked for where the last one was found, and the value's kind
// is the one asked for. Any other kind takes the optional read again, which finds the key
// at once and reports what it must.
inline platform::json::Document::Index RecordDecoder::presentNode(std::string_view key) {
  using Document = platform::json::Document;
  if (document_->kind(node_) != Document::Kind::Object) return 0;
  const Document::Index found = document_->memberOrRoot(node_, key, &hint_);
  if (found == Document::root() || document_->kind(found) == Document::Kind::Null) return 0;
  return found;
}

inline std::string RecordDecoder::string(std::string_view key, std::string fallback) {
  using Document = platform::json::Document;
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found != 0 && document_->kind(found) == Document::Kind::String) return std::string(document_->string(found));
    if (found != 0) typeMismatch(key, "String", Item{nullptr, found});
    return fallback;
  }
  auto v = optionalString(key);
  return v ? std::move(*v) : std::move(fallback);
}

inline std::int64_t RecordDecoder::int64(std::string_view key, std::int64_t fallback) {
  using Document = platform::json::Document;
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return fallback;
    if (document_->kind(found) == Document::Kind::Int) return document_->int64(found);
  }
  return optionalInt64(key).value_or(fallback);
}

inline double RecordDecoder::number(std::string_view key, double fallback) {
  using Document = platform::json::Document;
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return fallback;
    if (document_->kind(found) == Document::Kind::Double) return document_->number(found);
  }
  return optionalNumber(key).value_or(fallback);
}

inline bool RecordDecoder::boolean(std::string_view key, bool fallback) {
  using Document = platform::json::Document;
  if (document_) {
    const Document::Index found = presentNode(key);
    if (found == 0) return fallback;
    if (document_->kind(found) == Document::Kind::Bool) return document_->boolean(found);
  }
  return optionalBoolean(key).value_or(fallback);
}

template <class R>
std::optional<R> RecordDecoder::decodeNested(Item item, std::string_view key, std::optional<std::size_t> index) {
  RecordDecoder child(*this, item, key, index);
  if (child.expectObject()) {
    R r = R::decode(child);
    if (!child.failed()) return r;
  }
  fail(*child.error());
  return std::nullopt;
}

template <class R>
R RecordDecoder::record(std::string_view key, R fallback) {
  const auto v = present(key);
  if (!v) return fallback;
  if (auto r = decodeNested<R>(*v, key, std::nullopt)) return std::move(*r);
  return fallback;
}

template <class R>
std::optional<R> RecordDecoder::optionalRecord(std::string_view key) {
  const auto v = present(key);
  if (!v) return std::nullopt;
  return decodeNested<R>(*v, key, std::nullopt);
}

template <class R>
std::optional<std::vector<R>> RecordDecoder::optionalRecords(std::string_view key) {
  const auto v = present(key);
  if (!v) return std::nullopt;
  if (document_) {
    // Elements are read straight off the document's nodes.
    using Document = platform::json::Document;
    if (document_->kind(v->node) != Document::Kind::Array) {
      typeMismatch(key, "Array", *v);
      return std::nullopt;
    }
    std::vector<R> out;
    out.reserve(document_->count(v->node));
    const Document::Index end = document_->next(v->node);
    std::size_t i = 0;
    for (Document::Index e = Document::first(v->node); e < end; e = document_->next(e), ++i) {
      RecordDecoder child(*this, Item{nullptr, e}, key, i);
      if (!child.expectObject()) {
        fail(*child.error());
        return std::nullopt;
      }
      out.push_back(R::decode(child));
      if (child.failed()) {
        fail(*child.error());
        return std::nullopt;
      }
    }
    return out;
  }
  const auto items = elements(key, *v);
  if (!items) return std::nullopt;
  std::vector<R> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto r = decodeNested<R>((*items)[i], key, i);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

template <class R>
std::vector<R> RecordDecoder::records(std::string_view key) {
  auto r = optionalRecords<R>(key);
  return r ? std::move(*r) : std::vector<R>{};
}

template <class R>
  requires requires(const R& r, RecordEncoder& e) { r.encode(e); }
void RecordEncoder::put(std::string_view key, const R& record) {
  if (sink_) {
    beginMember(key);
    encodeNestedText(key, std::nullopt, record);
    return;
  }
  RecordKeyOrder order;
  object_.set(key, encodeNested(key, std::nullopt, record, order));
  noteKey(key) = std::move(order);
}

template <class R>
platform::Value RecordEncoder::encodeNested(std::string_view key, std::optional<std::size_t> index, const R& record,
                                            RecordKeyOrder& order) {
  RecordEncoder child(this, key, index);
  record.encode(child);
  adoptChildError(child);
  order = child.takeKeyOrder();
  return child.take();
}

template <class R>
void RecordEncoder::encodeNestedText(std::string_view key, std::optional<std::size_t> index, const R& record) {
  RecordEncoder child(this, key, index);
  record.encode(child);
  child.finish();
  adoptChildError(child);
}

template <class R>
  requires requires(const R& r, RecordEncoder& e) { r.encode(e); }
void RecordEncoder::put(std::string_view key, const std::vector<R>& records) {
  if (sink_) {
    beginMember(key);
    sink_->text += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i > 0) sink_->text += ',';
      encodeNestedText(key, i, records[i]);
    }
    sink_->text += ']';
    return;
  }
  platform::Array list;
  RecordKeyOrder order;
  list.reserve(records.size());
  order.elements.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) list.push_back(encodeNested(key, i, records[i], order.elements[i]));
  object_.set(key, platform::Value(std::move(list)));
  noteKey(key) = std::move(order);
}

}  // namespace velmora
