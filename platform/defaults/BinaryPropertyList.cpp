#include "platform/defaults/BinaryPropertyList.h"

#include <locale.h>
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <functional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/core/Utf8.h"

namespace velmora::platform::defaults {
namespace {

// The property-list library writes and reads XML reals through the C library, whose numbers
// follow the process's locale ("1,5" in a decimal-comma one, and "1.5" then reads as 1 or
// not at all). Its XML calls run in the C locale, on the calling thread alone.
class CLocaleOnThisThread {
 public:
  CLocaleOnThisThread() {
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c) previous_ = ::uselocale(c);
  }
  ~CLocaleOnThisThread() {
    if (previous_) ::uselocale(previous_);
  }
  CLocaleOnThisThread(const CLocaleOnThisThread&) = delete;
  CLocaleOnThisThread& operator=(const CLocaleOnThisThread&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

constexpr std::int64_t kReferenceMicros = Date::kReferenceDateUnixSeconds * 1'000'000;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// ASCII without a NUL, the usual text: looked at eight bytes at a time.
bool plainAscii(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & kHigh) != 0 || ((w - kOnes) & ~w & kHigh) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == 0 || static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// Text the file can keep: well-formed UTF-8 without a NUL, which the library would cut at.
bool validUtf8(std::string_view s) {
  return plainAscii(s) || (s.find('\0') == std::string_view::npos && platform::isValidUtf8(s));
}

// Why a value cannot be stored at the given nesting level (0 for a top-level value).
std::optional<std::string> refusalAt(const Value& value, std::size_t level) {
  switch (value.kind()) {
    case Value::Kind::Absent:
    case Value::Kind::Null:
    case Value::Kind::Object:
      return fmt::format("a {} value cannot be stored", Value::kindName(value.kind()));
    case Value::Kind::UInt:
      if (*value.toUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::string("an unsigned integer above 2^63-1 cannot be stored");
      }
      return std::nullopt;
    case Value::Kind::String:
      if (!validUtf8(*value.string())) return std::string("text is not valid UTF-8 or holds a NUL");
      return std::nullopt;
    case Value::Kind::Date: {
      const std::int64_t micros = value.toDate()->unixMicros();
      // Overflow-safe: the reference offset is far from the int64 limits.
      if (micros < std::numeric_limits<std::int64_t>::min() + kReferenceMicros) {
        return std::string("the date is outside 1933-12-13 to 2069-01-19");
      }
      const std::int64_t ref = micros - kReferenceMicros;
      std::int64_t sec = ref / kMicrosPerSecond;
      if (ref % kMicrosPerSecond < 0) --sec;
      if (sec < std::numeric_limits<std::int32_t>::min() || sec > std::numeric_limits<std::int32_t>::max()) {
        return std::string("the date is outside 1933-12-13 to 2069-01-19");
      }
      // The library reads a date back as whole seconds truncated toward zero plus the
      // fraction's magnitude, so within the second before 2001 the sign is lost.
      if (sec == -1) return std::string("dates in the last second of 2000 cannot be stored");
      return std::nullopt;
    }
    case Value::Kind::Array:
    case Value::Kind::Dict: {
      if (level >= BinaryPropertyList::kMaxNesting) {
        return fmt::format("nesting deeper than {} levels cannot be stored", BinaryPropertyList::kMaxNesting);
      }
      if (const Array* a = value.array()) {
        for (const Value& v : *a) {
          if (auto why = refusalAt(v, level + 1)) return why;
        }
      } else {
        for (const auto& [k, v] : *value.dict()) {
          if (!validUtf8(k)) return std::string("a key is not valid UTF-8 or holds a NUL");
          if (auto why = refusalAt(v, level + 1)) return why;
        }
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The number of values a stored value unfolds to when read back, counted as the reader's
// structure check counts them (a container, each of its elements, and each dictionary key),
// and the bytes of text and data it holds; both stop counting once past the file's limits.
struct Tally {
  std::uint64_t values = 0;
  std::uint64_t payload = 0;
  bool within() const {
    return values <= BinaryPropertyList::kMaxExpandedValues && payload <= BinaryPropertyList::kMaxFileBytes;
  }
};

void addExtent(const Value& value, Tally& extent);

void addEntriesExtent(const Dict& dict, Tally& extent) {
  for (const auto& [k, v] : dict) {
    ++extent.values;
    extent.payload += k.size();
    addExtent(v, extent);
    if (!extent.within()) return;
  }
}

void addExtent(const Value& value, Tally& extent) {
  ++extent.values;
  if (!extent.within()) return;
  if (const std::string* s = value.string()) {
    extent.payload += s->size();
  } else if (const Bytes* b = value.bytes()) {
    extent.payload += b->size();
  } else if (const Array* a = value.array()) {
    for (const Value& v : *a) {
      addExtent(v, extent);
      if (!extent.within()) return;
    }
  } else if (const Dict* d = value.dict()) {
    addEntriesExtent(*d, extent);
  }
}

std::optional<std::string> extentRefusal(const Tally& extent) {
  if (extent.values > BinaryPropertyList::kMaxExpandedValues) {
    return fmt::format("more than {} values cannot be stored in one file", BinaryPropertyList::kMaxExpandedValues);
  }
  if (extent.payload > BinaryPropertyList::kMaxFileBytes) return std::string("the property list is too large");
  return std::nullopt;
}

// The whole extent of a value, without stopping at the limits: what a running total adds
// and takes away again.
void addWholeExtent(const Value& value, BinaryPropertyList::Extent& extent) {
  ++extent.values;
  if (const std::string* s = value.string()) {
    extent.bytes += s->size();
  } else if (const Bytes* b = value.bytes()) {
    extent.bytes += b->size();
  } else if (const Array* a = value.array()) {
    for (const Value& v : *a) addWholeExtent(v, extent);
  } else if (const Dict* d = value.dict()) {
    for (const auto& [k, v] : *d) {
      ++extent.values;
      extent.bytes += k.size();
      addWholeExtent(v, extent);
    }
  }
}

// refusalAt() and addWholeExtent() in one walk: why the value cannot be stored at the given
// level, or nullopt with its whole extent added to `extent`.
std::optional<std::string> refusalAndExtentAt(const Value& value, std::size_t level,
                                              BinaryPropertyList::Extent& extent) {
  ++extent.values;
  if (const Array* a = value.array()) {
    if (level >= BinaryPropertyList::kMaxNesting) return refusalAt(value, level);
    for (const Value& v : *a) {
      if (auto why = refusalAndExtentAt(v, level + 1, extent)) return why;
    }
    return std::nullopt;
  }
  if (const Dict* d = value.dict()) {
    if (level >= BinaryPropertyList::kMaxNesting) return refusalAt(value, level);
    for (const auto& [k, v] : *d) {
      if (!validUtf8(k)) return std::string("a key is not valid UTF-8 or holds a NUL");
      ++extent.values;
      extent.bytes += k.size();
      if (auto why = refusalAndExtentAt(v, level + 1, extent)) return why;
    }
    return std::nullopt;
  }
  if (auto why = refusalAt(value, level)) return why;
  if (const std::string* s = value.string()) {
    extent.bytes += s->size();
  } else if (const Bytes* b = value.bytes()) {
    extent.bytes += b->size();
  }
  return std::nullopt;
}

// Builds the node of a value that refusal() accepted.
plist_t toNode(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return plist_new_bool(*value.toBool() ? 1 : 0);
    case Value::Kind::Int:
      return plist_new_uint(static_cast<std::uint64_t>(*value.toInt64()));
    case Value::Kind::UInt:
      return plist_new_uint(*value.toUInt64());
    case Value::Kind::Double:
      return plist_new_real(*value.toDouble());
    case Value::Kind::String:
      return plist_new_string(value.string()->c_str());
    case Value::Kind::Bytes: {
      const Bytes& b = *value.bytes();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case Value::Kind::Date: {
      const std::int64_t ref = value.toDate()->unixMicros() - kReferenceMicros;
      std::int64_t sec = ref / kMicrosPerSecond;
      std::int64_t usec = ref % kMicrosPerSecond;
      if (usec < 0) {
        usec += kMicrosPerSecond;
        --sec;
      }
      return plist_new_date(static_cast<std::int32_t>(sec), static_cast<std::int32_t>(usec));
    }
    case Value::Kind::Array: {
      plist_t node = plist_new_array();
      for (const Value& v : *value.array()) plist_array_append_item(node, toNode(v));
      return node;
    }
    case Value::Kind::Dict: {
      plist_t node = plist_new_dict();
      for (const auto& [k, v] : *value.dict()) plist_dict_set_item(node, k.c_str(), toNode(v));
      return node;
    }
    default:
      return nullptr;  // not reached: refused before
  }
}

namespace writer {

enum class Kind : std::uint8_t { Bool, Int, Real, Date, Text, Key, Data, Array, Dict };
// One occurrence of a value, in preorder.
struct Item {
  std::uint64_t bits = 0;  // Bool, Int, Real (the double's bits), Date (likewise); Text, Key, Data: offset
                           // in the body; Array, Dict: first reference
  std::uint64_t hash = 0;  // scalars and text
  std::uint32_t size = 0;  // Text, Key, Data: bytes; Array: elements; Dict: entries
  std::uint32_t same = 0;  // the first occurrence equal to this one (itself when none is)
  Kind kind = Kind::Bool;
  bool ascii = false;  // Text, Key
};
// A slot of the table that finds equal occurrences.
struct Slot {
  std::uint32_t tag = 0;
  std::uint32_t item = 0;  // the item + 1; 0 for an empty slot
};

}  // namespace writer
}  // namespace

namespace {

// The writer's buffers.
struct WriterMemory {
  std::vector<writer::Item> items;
  std::vector<std::uint64_t> refs;   // each container's children, as items
  std::vector<std::uint64_t> stack;  // the children of the containers being walked
  std::string body;                  // text and data, in the order met
  std::vector<std::uint16_t> units;
  std::string out;
  std::vector<writer::Slot> table;
  std::vector<std::uint32_t> number;
  std::vector<std::uint64_t> offsets;
};

// Writes binary property lists in time and memory linear in the value. The bytes are those
// the property-list library's own writer (2.2) makes of the same value, so files and bodies
// read and compare as before:
// - objects are numbered in preorder from the root (a container, then its elements; a
//   dictionary's key, then its value, entry by entry) and written in that order;
// - a scalar equal to one written before (same kind and bits; text of the same kind, keys
//   and values being two kinds) is written once and referred to again; containers and data
//   are written each time;
// - integers take the fewest of 1, 2, 4 or 8 big-endian bytes (a negative one is its two's
//   complement, 8 bytes); a real that a float holds exactly (infinities included) takes 4
//   bytes, any other 8; a date is 8 bytes of seconds since 2001;
// - text is ASCII when every byte is, otherwise UTF-16 (big-endian, surrogate pairs);
// - references take as many bytes as the object count needs, offsets as many as the
//   offset table's position needs (1, 2, 3, 4 or 8 each), and the trailer names object 0 as
//   the root.
// The library finds each scalar seen before in a hash table of 4,096 buckets and each new
// dictionary key by walking the dictionary, which made its writer quadratic in the file.
//
// Three passes, each over memory laid out in the order it is read, so that a large file
// costs about what its bytes do: the walk lists every occurrence in preorder (text and data
// copied to one buffer as they are met, each value checked as refusal() checks it, the
// file's extent summed); equal scalars are then found in a hash table whose slots are
// fetched ahead of their use; and the objects are written from the list.
class BinaryWriter {
 public:
  using Memory = WriterMemory;
  using Kind = writer::Kind;
  using Item = writer::Item;
  using Slot = writer::Slot;

  BinaryWriter()
      : own_(std::make_unique<Memory>()),
        m_(*own_),
        items_(m_.items),
        refs_(m_.refs),
        stack_(m_.stack),
        body_(m_.body),
        units_(m_.units),
        out_(m_.out) {
    items_.clear();
    refs_.clear();
    stack_.clear();
    body_.clear();
    out_.clear();
  }

  // The bytes, or nullopt when a value cannot be stored or the file would pass its limits
  // (the callers name which).
  std::optional<std::string> write(const Value& root) {
    visit(root, 0);
    return finish();
  }
  std::optional<std::string> writeDict(const Dict& root) {
    items_.reserve(root.size() * 2 + 1);
    stack_.reserve(root.size() * 2);
    visitDict(root, 0, true);
    return finish();
  }

  // The bytes a reference or an offset of value `v` takes.
  static unsigned neededBytes(std::uint64_t v) {
    return v < (1ULL << 8) ? 1 : v < (1ULL << 16) ? 2 : v < (1ULL << 24) ? 3 : v < (1ULL << 32) ? 4 : 8;
  }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  }
  static bool dedupable(Kind kind) { return kind != Kind::Data && kind != Kind::Array && kind != Kind::Dict; }

  static double dateSeconds(const Date& date) {
    const std::int64_t ref = date.unixMicros() - kReferenceMicros;
    std::int64_t sec = ref / kMicrosPerSecond;
    std::int64_t usec = ref % kMicrosPerSecond;
    if (usec < 0) {
      usec += kMicrosPerSecond;
      --sec;
    }
    // As the library's date constructor computes it, from 32-bit seconds and microseconds.
    return static_cast<double>(static_cast<std::int32_t>(sec)) +
           static_cast<double>(static_cast<std::int32_t>(usec)) / 1000000;
  }

  // Counts one value (and `bytes` of its text or data) against the file's limits.
  bool count(std::uint64_t bytes) {
    ++tally_.values;
    tally_.payload += bytes;
    if (!tally_.within()) ok_ = false;
    return ok_;
  }

  std::uint64_t add(const Item& item) {
    items_.push_back(item);
    items_.back().same = static_cast<std::uint32_t>(items_.size() - 1);
    return items_.size() - 1;
  }
  std::uint64_t scalar(Kind kind, std::uint64_t bits) {
    Item item;
    item.kind = kind;
    item.bits = bits;
    item.hash = mix(bits ^ (static_cast<std::uint64_t>(kind) << 56) ^ static_cast<std::uint64_t>(kind));
    return add(item);
  }
  // Text the file can keep (as refusal() judges it), copied to the body; false when it cannot.
  bool text(Kind kind, std::string_view s, std::uint64_t& index) {
    if (!count(s.size())) return false;
    // ASCII without a NUL, the usual text, needs no further look.
    const bool ascii = plainAscii(s);
    if (!ascii && !validUtf8(s)) return ok_ = false;
    Item item;
    item.kind = kind;
    item.bits = body_.size();
    item.size = static_cast<std::uint32_t>(s.size());
    item.hash = mix(std::hash<std::string_view>()(s) + static_cast<std::uint64_t>(kind));
    item.ascii = ascii;
    body_.append(s);
    index = add(item);
    return true;
  }

  // Lists a value and all it holds; false when one cannot be stored.
  bool visit(const Value& value, std::size_t level) {
    std::uint64_t index = 0;
    return visit(value, level, index);
  }
  bool visit(const Value& value, std::size_t level, std::uint64_t& index) {
    switch (value.kind()) {
      case Value::Kind::String:
        return text(Kind::Text, *value.string(), index);
      case Value::Kind::Array: {
        if (level >= BinaryPropertyList::kMaxNesting || !count(0)) return ok_ = false;
        const Array& array = *value.array();
        Item item;
        item.kind = Kind::Array;
        item.size = static_cast<std::uint32_t>(array.size());
        index = add(item);
        const std::size_t mark = stack_.size();
        for (const Value& v : array) {
          std::uint64_t child = 0;
          if (!visit(v, level + 1, child)) return false;
          stack_.push_back(child);
        }
        items_[index].bits = refs_.size();
        refs_.insert(refs_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
        stack_.resize(mark);
        return true;
      }
      case Value::Kind::Dict:
        if (level >= BinaryPropertyList::kMaxNesting) return ok_ = false;
        return visitDict(*value.dict(), level, false, &index);
      case Value::Kind::Bytes: {
        const Bytes& b = *value.bytes();
        if (!count(b.size())) return false;
        Item item;
        item.kind = Kind::Data;
        item.bits = body_.size();
        item.size = static_cast<std::uint32_t>(b.size());
        body_.append(reinterpret_cast<const char*>(b.data()), b.size());
        index = add(item);
        return true;
      }
      default:
        break;
    }
    if (refusalAt(value, level) || !count(0)) return ok_ = false;
    switch (value.kind()) {
      case Value::Kind::Bool:
        index = scalar(Kind::Bool, *value.toBool() ? 1 : 0);
        return true;
      case Value::Kind::Int:
        index = scalar(Kind::Int, static_cast<std::uint64_t>(*value.toInt64()));
        return true;
      case Value::Kind::UInt:
        index = scalar(Kind::Int, *value.toUInt64());
        return true;
      case Value::Kind::Double: {
        const double d = *value.toDouble();
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        index = scalar(Kind::Real, bits);
        return true;
      }
      case Value::Kind::Date: {
        const double d = dateSeconds(*value.toDate());
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        index = scalar(Kind::Date, bits);
        return true;
      }
      default:
        return ok_ = false;  // not reached: refused above
    }
  }
  // A dictionary's values stand at `level` (the root's values at 0, as top-level values).
  bool visitDict(const Dict& dict, std::size_t level, bool root, std::uint64_t* at = nullptr) {
    if (!count(0)) return false;
    Item item;
    item.kind = Kind::Dict;
    item.size = static_cast<std::uint32_t>(dict.size());
    const std::uint64_t index = add(item);
    if (at) *at = index;
    const std::size_t mark = stack_.size();
    const std::size_t valueLevel = root ? level : level + 1;
    for (const auto& [k, v] : dict) {
      std::uint64_t key = 0, value = 0;
      if (!text(Kind::Key, k, key) || !visit(v, valueLevel, value)) return false;
      stack_.push_back(key);
      stack_.push_back(value);
    }
    // Its keys, then its values.
    items_[index].bits = refs_.size();
    for (std::size_t i = mark; i < stack_.size(); i += 2) refs_.push_back(stack_[i]);
    for (std::size_t i = mark + 1; i < stack_.size(); i += 2) refs_.push_back(stack_[i]);
    stack_.resize(mark);
    return true;
  }

  bool equal(const Item& a, const Item& b) const {
    if (a.kind != b.kind || a.hash != b.hash) return false;
    if (a.kind != Kind::Text && a.kind != Kind::Key) return a.bits == b.bits;
    return a.size == b.size && std::memcmp(body_.data() + a.bits, body_.data() + b.bits, a.size) == 0;
  }
  // Points each scalar and text at the first occurrence equal to it.
  void findEqual() {
    std::size_t size = 64;
    while (size < items_.size() * 2) size *= 2;
    std::vector<Slot>& table = m_.table;
    table.assign(size, Slot{});
    const std::size_t mask = size - 1;
    constexpr std::size_t kAhead = 16;  // slots fetched this many items before they are probed
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i + kAhead < items_.size() && dedupable(items_[i + kAhead].kind)) {
        __builtin_prefetch(&table[items_[i + kAhead].hash & mask], 1);
      }
      Item& item = items_[i];
      if (!dedupable(item.kind)) continue;
      const auto tag = static_cast<std::uint32_t>(item.hash >> 32);
      for (std::size_t s = item.hash & mask;; s = (s + 1) & mask) {
        Slot& slot = table[s];
        if (slot.item == 0) {
          slot = Slot{tag, static_cast<std::uint32_t>(i + 1)};
          break;
        }
        if (slot.tag == tag && equal(items_[slot.item - 1], item)) {
          item.same = slot.item - 1;
          break;
        }
      }
    }
  }

  void bigEndian(std::uint64_t v, unsigned bytes) {
    char buffer[8];
    for (unsigned i = 0; i < bytes; ++i) buffer[i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
    out_.append(buffer, bytes);
  }
  void integer(std::uint64_t v) {
    unsigned size = neededBytes(v);
    if (size == 3) size = 4;  // no 3-byte integers
    out_.push_back(static_cast<char>(0x10 | (size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0)));
    bigEndian(v, size);
  }
  // A marker with the count in its low nibble, or 0xF and the count as an integer after it.
  void marker(std::uint8_t kind, std::uint64_t count) {
    out_.push_back(static_cast<char>(kind | (count < 15 ? count : 0xF)));
    if (count >= 15) integer(count);
  }
  void real(std::uint64_t bits) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    // A float holds it exactly: an infinity, or a finite value within the float range that
    // converts back to itself (never NaN).
    const bool asFloat = std::isinf(d) || (std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max() &&
                                           static_cast<double>(static_cast<float>(d)) == d);
    if (asFloat) {
      const float f = static_cast<float>(d);
      std::uint32_t fbits = 0;
      std::memcpy(&fbits, &f, sizeof fbits);
      out_.push_back(static_cast<char>(0x22));
      bigEndian(fbits, 4);
    } else {
      out_.push_back(static_cast<char>(0x23));
      bigEndian(bits, 8);
    }
  }
  void textObject(std::string_view s, bool ascii) {
    if (ascii) {
      marker(0x50, s.size());
      out_.append(s);
      return;
    }
    // UTF-16, big-endian; the text was checked to be UTF-8.
    units_.clear();
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
    for (std::size_t i = 0; i < s.size();) {
      const std::uint32_t c0 = byte(i);
      if (c0 >= 0xF0 && i + 3 < s.size()) {
        const std::uint32_t w =
            ((((c0 & 7) << 18) + ((byte(i + 1) & 0x3F) << 12) + ((byte(i + 2) & 0x3F) << 6) + (byte(i + 3) & 0x3F)) &
             0x1FFFFF) -
            0x10000;
        units_.push_back(static_cast<std::uint16_t>(0xD800 + (w >> 10)));
        units_.push_back(static_cast<std::uint16_t>(0xDC00 + (w & 0x3FF)));
        i += 4;
      } else if (c0 >= 0xE0 && i + 2 < s.size()) {
        units_.push_back(static_cast<std::uint16_t>(((c0 & 15) << 12) + ((byte(i + 1) & 0x3F) << 6) + (byte(i + 2) & 0x3F)));
        i += 3;
      } else if (c0 >= 0xC0 && i + 1 < s.size()) {
        units_.push_back(static_cast<std::uint16_t>(((c0 & 0x1F) << 6) + (byte(i + 1) & 0x3F)));
        i += 2;
      } else if (c0 < 0x80) {
        units_.push_back(static_cast<std::uint16_t>(c0));
        i += 1;
      } else {
        break;  // not UTF-8: not reached, the text was checked
      }
    }
    marker(0x60, units_.size());
    for (std::uint16_t u : units_) bigEndian(u, 2);
  }

  std::optional<std::string> finish() {
    if (!ok_) return std::nullopt;
    findEqual();
    // Object numbers: an occurrence equal to an earlier one takes its number.
    std::vector<std::uint32_t>& number = m_.number;
    number.resize(items_.size());
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      number[i] = item.same == i ? static_cast<std::uint32_t>(count++) : number[item.same];
    }
    const unsigned refSize = neededBytes(count);
    std::vector<std::uint64_t>& offsets = m_.offsets;
    offsets.clear();
    offsets.reserve(count);
    // Room for the whole file at once: each object's marker, length and payload (text at two
    // bytes a character at most), the references, the offset table and the trailer.
    out_.reserve(8 + refs_.size() * refSize + count * (1 + 9 + 8) + body_.size() * 2 + 32);
    out_.append("bplist00");
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const Item& o = items_[i];
      if (o.same != i) continue;
      offsets.push_back(out_.size());
      switch (o.kind) {
        case Kind::Bool:
          out_.push_back(static_cast<char>(o.bits ? 0x09 : 0x08));
          break;
        case Kind::Int:
          integer(o.bits);
          break;
        case Kind::Real:
          real(o.bits);
          break;
        case Kind::Date:
          out_.push_back(static_cast<char>(0x33));
          bigEndian(o.bits, 8);
          break;
        case Kind::Text:
        case Kind::Key:
          textObject(std::string_view(body_.data() + o.bits, o.size), o.ascii);
          break;
        case Kind::Data:
          marker(0x40, o.size);
          out_.append(body_.data() + o.bits, o.size);
          break;
        case Kind::Array:
        case Kind::Dict: {
          marker(o.kind == Kind::Array ? 0xA0 : 0xD0, o.size);
          const std::size_t refs = o.kind == Kind::Array ? o.size : std::size_t{o.size} * 2;
          for (std::size_t r = 0; r < refs; ++r) bigEndian(number[refs_[o.bits + r]], refSize);
          break;
        }
      }
    }
    const std::uint64_t table = out_.size();
    const unsigned offsetSize = neededBytes(table);
    for (std::uint64_t offset : offsets) bigEndian(offset, offsetSize);
    out_.append(6, '\0');
    out_.push_back(static_cast<char>(offsetSize));
    out_.push_back(static_cast<char>(refSize));
    bigEndian(count, 8);
    bigEndian(0, 8);  // the root
    bigEndian(table, 8);
    return std::move(out_);
  }

  bool ok_ = true;
  Tally tally_;
  std::unique_ptr<Memory> own_;
  Memory& m_;
  std::vector<Item>& items_;
  std::vector<std::uint64_t>& refs_;
  std::vector<std::uint64_t>& stack_;
  std::string& body_;
  std::vector<std::uint16_t>& units_;
  std::string& out_;
};

// The seconds since 2001 that a date node holds, exactly as stored. The library's own getter
// converts them to 32-bit seconds unchecked (undefined for a date beyond 1901-2038 from
// 2001, or not finite), so the double is taken from the node's binary encoding, which
// holds it as it is: the object marker, then the big-endian double.
std::optional<double> rawDateSeconds(plist_t node) {
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &out, &length);
  if (!out) return std::nullopt;
  const std::string bytes(out, length);
  plist_to_bin_free(out);
  constexpr std::size_t kObject = 8;  // after "bplist00"
  if (bytes.size() < kObject + 9 || static_cast<std::uint8_t>(bytes[kObject]) != 0x33) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t i = 1; i <= 8; ++i) bits = (bits << 8) | static_cast<std::uint8_t>(bytes[kObject + i]);
  double seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  return seconds;
}

// The date a date node holds, to the microsecond toward 2001, when it is one that can be
// written back: a date read from outside is refused rather than kept in a form no file can
// hold (beyond the writable range, not finite, or in the last second of 2000).
std::optional<Date> dateOf(plist_t node) {
  const auto seconds = rawDateSeconds(node);
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  // Well outside the writable range, and far inside int64 microseconds.
  if (std::fabs(*seconds) > 4e9) return std::nullopt;
  const double whole = std::trunc(*seconds);
  const auto sec = static_cast<std::int64_t>(whole);
  const auto usec = static_cast<std::int64_t>(std::fabs(*seconds - whole) * 1e6);
  const std::int64_t ref = sec * kMicrosPerSecond + (*seconds < 0 ? -usec : usec);
  const Date date = Date::fromUnixMicros(kReferenceMicros + ref);
  if (refusalAt(Value(date), 0)) return std::nullopt;
  return date;
}

// Reads a node back. nullopt for kinds a Value does not hold (UID, a stray key node), and
// for dates that cannot be written back.
std::optional<Value> fromNode(plist_t node, std::size_t level) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* p = plist_get_string_ptr(node, &length);
      std::string s = p ? std::string(p, length) : std::string();
      if (!validUtf8(s)) return std::nullopt;
      return Value(std::move(s));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      Bytes b;
      if (p && length) b.assign(reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + length);
      return Value(std::move(b));
    }
    case PLIST_DATE: {
      auto date = dateOf(node);
      if (!date) return std::nullopt;
      return Value(*date);
    }
    case PLIST_ARRAY: {
      if (level >= BinaryPropertyList::kMaxNesting) return std::nullopt;
      Array out;
      out.reserve(plist_array_get_size(node));
      // Walked with an iterator: the library finds an item by index by walking the list
      // from its start, which made reading a long array take quadratic time.
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, it, &item);
        if (!item) break;
        auto v = fromNode(item, level + 1);
        if (!v) {
          std::free(it);
          return std::nullopt;
        }
        out.push_back(std::move(*v));
      }
      std::free(it);
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      if (level >= BinaryPropertyList::kMaxNesting) return std::nullopt;
      Dict out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::string k = key ? key : "";
        std::free(key);
        auto v = fromNode(item, level + 1);
        if (!v || !validUtf8(k)) {
          std::free(it);
          return std::nullopt;
        }
        out.insert_or_assign(std::move(k), std::move(*v));
      }
      std::free(it);
      return Value(std::move(out));
    }
    default:
      return std::nullopt;
  }
}

// Checks the structure of binary property-list bytes before the library parses them: the
// trailer and offset table lie inside the file, every container's references name real
// objects, no container contains itself, nesting stays within bounds and the expanded
// value count stays within kMaxExpandedValues. References may be shared (a writer stores
// each distinct scalar once, so an array of twenty equal flags holds twenty references to
// one object): that is valid, but the library parses containers recursively and unfolds
// shared references, so without the bounds a hostile file could exhaust the stack or the
// memory.
class StructureCheck {
 public:
  StructureCheck(const std::uint8_t* data, std::size_t size) : d_(data), n_(size) {}

  std::optional<std::string> run() {
    if (n_ < 8 + 32) return std::string("the file is too short");
    if (std::memcmp(d_, "bplist00", 8) != 0) return std::string("the file is not a binary property list");
    const std::uint8_t* t = d_ + n_ - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    count_ = be(t + 8, 8);
    const std::uint64_t top = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return std::string("bad trailer sizes");
    if (count_ == 0 || top >= count_) return std::string("bad object count");
    const std::uint64_t tableEnd = n_ - 32;
    if (tableOffset_ < 8 || tableOffset_ > tableEnd) return std::string("bad offset table");
    if (count_ > (tableEnd - tableOffset_) / offsetSize_) return std::string("the offset table is cut");
    state_.assign(count_, 0);
    size_.assign(count_, 0);
    std::uint64_t expanded = 0;
    if (auto why = visit(top, 0, expanded)) return why;
    return std::nullopt;
  }

 private:
  static std::uint64_t be(const std::uint8_t* p, std::size_t len) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | p[i];
    return v;
  }

  // Whether the object is text the library can hand back as a key: ASCII or UTF-16 text
  // inside the file without a NUL character (the library asserts on both).
  bool isKeyText(std::uint64_t index) const {
    const std::uint64_t offset = be(d_ + tableOffset_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= tableOffset_) return false;
    const unsigned type = d_[offset] >> 4;
    if (type != 0x5 && type != 0x6) return false;
    std::uint64_t pos = offset + 1;
    std::uint64_t units = d_[offset] & 0x0F;
    if (units == 0x0F) {
      if (pos >= tableOffset_) return false;
      const std::uint8_t intMarker = d_[pos];
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
      const std::uint64_t len = std::uint64_t{1} << (intMarker & 0x0F);
      if (pos + 1 + len > tableOffset_) return false;
      units = be(d_ + pos + 1, len);
      pos += 1 + len;
    }
    const std::uint64_t unitSize = type == 0x6 ? 2 : 1;
    if (units > (tableOffset_ - pos) / unitSize) return false;
    for (std::uint64_t i = 0; i < units; ++i) {
      if (unitSize == 1 ? d_[pos + i] == 0 : (d_[pos + 2 * i] == 0 && d_[pos + 2 * i + 1] == 0)) return false;
    }
    return true;
  }

  // Visits one object at nesting `level`; sets `expanded` to the number of values it
  // unfolds to.
  std::optional<std::string> visit(std::uint64_t index, std::size_t level, std::uint64_t& expanded) {
    if (state_[index] == 2) {
      expanded = size_[index];
      return std::nullopt;
    }
    if (state_[index] == 1) return std::string("a container holds itself");
    const std::uint64_t offset = be(d_ + tableOffset_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= tableOffset_) return std::string("an object lies outside the file");
    const std::uint8_t marker = d_[offset];
    const unsigned type = marker >> 4;
    if (type != 0xA && type != 0xC && type != 0xD) {
      state_[index] = 2;
      size_[index] = expanded = 1;
      return std::nullopt;
    }
    // Root dictionary plus kMaxNesting levels below it.
    if (level > BinaryPropertyList::kMaxNesting) {
      return fmt::format("nesting deeper than {} levels", BinaryPropertyList::kMaxNesting);
    }
    std::uint64_t pos = offset + 1;
    std::uint64_t items = marker & 0x0F;
    if (items == 0x0F) {
      if (pos >= tableOffset_) return std::string("a container's length is cut");
      const std::uint8_t intMarker = d_[pos];
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return std::string("a container's length is malformed");
      const std::uint64_t len = std::uint64_t{1} << (intMarker & 0x0F);
      if (pos + 1 + len > tableOffset_) return std::string("a container's length is cut");
      items = be(d_ + pos + 1, len);
      pos += 1 + len;
    }
    const std::uint64_t refs = type == 0xD ? items * 2 : items;
    if (refs > (tableOffset_ - pos) / refSize_) return std::string("a container is cut");
    state_[index] = 1;
    std::uint64_t total = 1;
    for (std::uint64_t i = 0; i < refs; ++i) {
      const std::uint64_t child = be(d_ + pos + i * refSize_, refSize_);
      if (child >= count_) return std::string("a reference names no object");
      // The library asserts (aborts) on a dictionary key that is not text or holds a NUL.
      if (type == 0xD && i < items && !isKeyText(child)) return std::string("a dictionary key is not text");
      std::uint64_t childSize = 0;
      if (auto why = visit(child, level + 1, childSize)) return why;
      total += childSize;
      if (total > BinaryPropertyList::kMaxExpandedValues) return std::string("the file expands to too many values");
    }
    state_[index] = 2;
    size_[index] = expanded = total;
    return std::nullopt;
  }

  const std::uint8_t* d_;
  std::size_t n_;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::vector<std::uint8_t> state_;  // 0 unvisited, 1 being visited, 2 done
  std::vector<std::uint64_t> size_;
};

// Deepest nesting of <array> and <dict> elements in XML property-list text, skipping
// comments, CDATA sections, processing instructions and declarations (whose text could
// otherwise hide closing tags). Stops counting once `limit` is passed.
std::size_t xmlNesting(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  const auto skipPast = [&](std::string_view end) {
    const std::size_t at = text.find(end, i);
    i = at == std::string_view::npos ? text.size() : at + end.size();
  };
  while (i < text.size() && deepest <= limit) {
    const std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt + 1;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("!--")) {
      skipPast("-->");
    } else if (rest.starts_with("![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("?") || rest.starts_with("!")) {
      skipPast(">");
    } else {
      const bool closing = rest.starts_with("/");
      const std::string_view name = closing ? rest.substr(1) : rest;
      const bool container = name.starts_with("array") || name.starts_with("dict");
      const std::size_t gt = text.find('>', i);
      const bool selfClosing = gt != std::string_view::npos && gt > i && text[gt - 1] == '/';
      if (container && !selfClosing) {
        if (closing) {
          if (depth > 0) --depth;
        } else {
          deepest = std::max(deepest, ++depth);
        }
      }
      i = gt == std::string_view::npos ? text.size() : gt + 1;
    }
  }
  return deepest;
}

}  // namespace

std::optional<std::string> BinaryPropertyList::encodeValue(const Value& value, Format format, std::string* why) {
  Tally extent;
  addExtent(value, extent);
  if (auto r = refusalAt(value, 0); r || (r = extentRefusal(extent))) {
    if (why) *why = *r;
    return std::nullopt;
  }
  std::string bytes;
  if (format == Format::Binary) {
    auto written = BinaryWriter().write(value);
    if (!written) {  // not reached: judged above
      if (why) *why = "the property list could not be written";
      return std::nullopt;
    }
    bytes = std::move(*written);
  } else {
    PlistPtr root(toNode(value));
    char* out = nullptr;
    std::uint32_t length = 0;
    {
      const CLocaleOnThisThread numbers;
      plist_to_xml(root.get(), &out, &length);
    }
    if (!out) {
      if (why) *why = "the property list could not be written";
      return std::nullopt;
    }
    bytes.assign(out, length);
    plist_to_xml_free(out);
  }
  if (bytes.size() > kMaxFileBytes) {
    if (why) *why = "the property list is too large";
    return std::nullopt;
  }
  return bytes;
}

std::optional<Value> BinaryPropertyList::decodeValue(const char* data, std::size_t size, std::string* why) {
  const auto fail = [&](std::string reason) -> std::optional<Value> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (size == 0) return fail("the property list is empty");
  if (size > kMaxFileBytes) return fail("the property list is too large");
  plist_t raw = nullptr;
  if (size >= 8 && std::memcmp(data, "bplist00", 8) == 0) {
    if (auto bad = StructureCheck(reinterpret_cast<const std::uint8_t*>(data), size).run()) return fail(*bad);
    plist_from_bin(data, static_cast<std::uint32_t>(size), &raw);
  } else {
    const std::string_view text(data, size);
    if (text.find('\0') != std::string_view::npos) return fail("the property list is not text");
    // The root container is level 0, as in a defaults file.
    if (xmlNesting(text, kMaxNesting + 1) > kMaxNesting + 1) {
      return fail(fmt::format("nesting deeper than {} levels", kMaxNesting));
    }
    const CLocaleOnThisThread numbers;
    plist_from_xml(data, static_cast<std::uint32_t>(size), &raw);
  }
  PlistPtr root(raw);
  if (!root) return fail("the property list is corrupt");
  auto value = fromNode(root.get(), 0);
  if (!value) return fail("the property list holds a value that cannot be read");
  return value;
}

std::optional<std::string> BinaryPropertyList::refusal(std::string_view key, const Value& value) {
  if (!validUtf8(key)) return std::string("the key is not valid UTF-8 or holds a NUL");
  if (auto r = refusalAt(value, 0)) return r;
  // The file's root dictionary and the key come on top of the value itself.
  Tally extent{2, key.size()};
  addExtent(value, extent);
  return extentRefusal(extent);
}

std::optional<std::string> BinaryPropertyList::refusal(std::string_view key, const Value& value, Extent& entry) {
  if (!validUtf8(key)) return std::string("the key is not valid UTF-8 or holds a NUL");
  Extent extent{1, key.size()};
  if (auto r = refusalAndExtentAt(value, 0, extent)) return r;
  // The file's root dictionary comes on top of the entry.
  if (auto r = refusalOfTotal(extent)) return r;
  entry = extent;
  return std::nullopt;
}

std::optional<std::string> BinaryPropertyList::refusalOfFile(const Dict& dict) {
  Tally extent{1, 0};  // the root dictionary
  addEntriesExtent(dict, extent);
  return extentRefusal(extent);
}

BinaryPropertyList::Extent BinaryPropertyList::extentOfEntry(std::string_view key, const Value& value) {
  Extent extent{1, key.size()};
  addWholeExtent(value, extent);
  return extent;
}

BinaryPropertyList::Extent BinaryPropertyList::extentOfEntries(const Dict& dict) {
  Extent extent;
  for (const auto& [k, v] : dict) extent += extentOfEntry(k, v);
  return extent;
}

std::optional<std::string> BinaryPropertyList::refusalOfTotal(const Extent& entries) {
  return extentRefusal(Tally{entries.values + 1, entries.bytes});  // and the root
}

std::optional<std::string> BinaryPropertyList::encode(const Dict& dict, std::string* why) {
  // The writer checks every value and sums the file's extent as it goes; only when it stops
  // is the dictionary walked again, to name the first value that cannot be stored, or the
  // value that alone would not fit, if one would not.
  if (auto out = BinaryWriter().writeDict(dict)) {
    if (out->size() > kMaxFileBytes) {
      if (why) *why = "the property list is too large";
      return std::nullopt;
    }
    return out;
  }
  Tally file{1, 0};  // the root dictionary
  for (const auto& [k, v] : dict) {
    std::optional<std::string> r;
    if (!validUtf8(k)) r = std::string("the key is not valid UTF-8 or holds a NUL");
    if (!r) r = refusalAt(v, 0);
    if (r) {
      if (why) *why = fmt::format("{}: {}", k, *r);
      return std::nullopt;
    }
    if (file.within()) {
      ++file.values;
      file.payload += k.size();
      addExtent(v, file);
    }
  }
  for (const auto& [k, v] : dict) {
    if (auto r = refusal(k, v)) {
      if (why) *why = fmt::format("{}: {}", k, *r);
      return std::nullopt;
    }
  }
  if (why) *why = extentRefusal(file).value_or("the property list could not be written");
  return std::nullopt;
}

std::optional<Dict> BinaryPropertyList::decode(const char* data, std::size_t size, std::string* why,
                                               std::vector<std::string>* skipped) {
  const auto fail = [&](std::string reason) -> std::optional<Dict> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (size == 0) return fail("the file is empty");
  if (size > kMaxFileBytes) return fail("the file is too large");
  if (auto bad = StructureCheck(reinterpret_cast<const std::uint8_t*>(data), size).run()) return fail(*bad);
  plist_t raw = nullptr;
  plist_from_bin(data, static_cast<std::uint32_t>(size), &raw);
  PlistPtr root(raw);
  if (!root) return fail("the property list is corrupt");
  if (plist_get_node_type(root.get()) != PLIST_DICT) return fail("the root is not a dictionary");

  Dict out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(root.get(), it, &key, &item);
    if (!item) {
      std::free(key);
      break;
    }
    std::string k = key ? key : "";
    std::free(key);
    std::optional<Value> v = validUtf8(k) ? fromNode(item, 0) : std::nullopt;
    if (v) {
      out.insert_or_assign(std::move(k), std::move(*v));
    } else if (skipped) {
      skipped->push_back(std::move(k));
    }
  }
  std::free(it);
  return out;
}

}  // namespace velmora::platform::defaults

namespace velmora::platform::defaults {
namespace {

// The parts of a binary property list that the rewriter reads: the trailer, the offset table
// and the objects' headers. Every read is bounded by the bytes.
struct Layout {
  const unsigned char* p = nullptr;
  std::uint64_t size = 0;
  unsigned offsetSize = 0;
  unsigned refSize = 0;
  std::uint64_t count = 0;
  std::uint64_t table = 0;

  static constexpr std::uint64_t kTrailer = 32;

  static std::uint64_t be(const unsigned char* at, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | at[i];
    return v;
  }
  static bool validWidth(unsigned w) { return w == 1 || w == 2 || w == 3 || w == 4 || w == 8; }

  // As the writer lays a file out: the header, the objects from byte 8, the offset table
  // right after them and the trailer right after it, object 0 the root.
  bool parse(const std::string& bytes) {
    p = reinterpret_cast<const unsigned char*>(bytes.data());
    size = bytes.size();
    if (size < 8 + kTrailer || std::memcmp(p, "bplist00", 8) != 0) return false;
    const unsigned char* t = p + size - kTrailer;
    offsetSize = t[6];
    refSize = t[7];
    count = be(t + 8, 8);
    table = be(t + 24, 8);
    if (!validWidth(offsetSize) || !validWidth(refSize) || be(t + 16, 8) != 0) return false;
    if (count == 0 || count > size || table < 8 || table > size - kTrailer) return false;
    return (size - kTrailer - table) == count * offsetSize;
  }
  std::uint64_t offset(std::uint64_t object) const { return be(p + table + object * offsetSize, offsetSize); }
  std::uint64_t end(std::uint64_t object) const { return object + 1 < count ? offset(object + 1) : table; }
  std::string_view object(std::uint64_t object) const {
    const std::uint64_t from = offset(object);
    return {reinterpret_cast<const char*>(p) + from, static_cast<std::size_t>(end(object) - from)};
  }
  // The count an object's marker carries (low nibble, or an integer after it) and where its
  // content starts; false when the object is cut.
  static bool header(std::string_view o, std::uint64_t& length, std::uint64_t& start) {
    if (o.empty()) return false;
    const auto m = static_cast<unsigned char>(o[0]);
    if ((m & 0xF) != 0xF) {
      length = m & 0xF;
      start = 1;
      return true;
    }
    if (o.size() < 2 || (static_cast<unsigned char>(o[1]) >> 4) != 1) return false;
    const unsigned n = 1u << (static_cast<unsigned char>(o[1]) & 0xF);
    if (n > 8 || o.size() < 2 + n) return false;
    length = be(reinterpret_cast<const unsigned char*>(o.data()) + 2, n);
    start = 2 + n;
    return true;
  }
};

// Scalars the writer stores once for every equal occurrence: booleans, integers, reals,
// dates and text. Data and containers are written at each occurrence.
bool sharedKind(std::string_view o) {
  const auto m = static_cast<unsigned char>(o[0]);
  switch (m >> 4) {
    case 0x0: return m == 0x08 || m == 0x09;
    case 0x1: case 0x2: case 0x3: case 0x5: case 0x6: return true;
    default: return false;
  }
}
bool scalarOrData(std::string_view o) { return sharedKind(o) || (static_cast<unsigned char>(o[0]) >> 4) == 0x4; }

std::uint32_t hashOf(std::string_view o) {
  const std::uint64_t h = std::hash<std::string_view>()(o);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// A key object's text as UTF-8: ASCII as it lies, UTF-16 converted into `scratch`.
std::optional<std::string_view> keyText(std::string_view o, std::string& scratch) {
  std::uint64_t length = 0, start = 0;
  if (!Layout::header(o, length, start)) return std::nullopt;
  const auto kind = static_cast<unsigned char>(o[0]) >> 4;
  if (kind == 0x5) {
    if (o.size() - start < length) return std::nullopt;
    return o.substr(start, length);
  }
  if (kind != 0x6 || (o.size() - start) / 2 < length) return std::nullopt;
  scratch.clear();
  const auto unit = [&](std::uint64_t i) {
    return static_cast<std::uint32_t>(Layout::be(reinterpret_cast<const unsigned char*>(o.data()) + start + 2 * i, 2));
  };
  for (std::uint64_t i = 0; i < length; ++i) {
    std::uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      scratch.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      scratch.push_back(static_cast<char>(0xC0 | (c >> 6)));
      scratch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      scratch.push_back(static_cast<char>(0xE0 | (c >> 12)));
      scratch.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      scratch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      scratch.push_back(static_cast<char>(0xF0 | (c >> 18)));
      scratch.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      scratch.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      scratch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return std::string_view(scratch);
}

// The one object the writer makes of a scalar or data value, or nullopt when it cannot be
// stored.
std::optional<std::string> objectOf(const Value& value) {
  auto whole = BinaryWriter().write(value);
  if (!whole || whole->size() < 8 + Layout::kTrailer) return std::nullopt;
  const unsigned offsetSize = static_cast<unsigned char>((*whole)[whole->size() - Layout::kTrailer + 6]);
  return whole->substr(8, whole->size() - Layout::kTrailer - offsetSize - 8);
}

}  // namespace

struct BinaryPropertyList::Rewriter::Index {
  static constexpr std::uint8_t kKey = 0x80;     // in uses: referred to as a dictionary key
  static constexpr std::uint8_t kValues = 0x03;  // in uses: references as a value, up to 3

  // Which bytes this indexes: their size and trailer, against being handed others.
  std::uint64_t size = 0;
  std::string trailer;
  bool usable = false;
  std::vector<std::uint8_t> uses;  // by object
  // The shared kinds' objects referred to as values, by the hash of their bytes (linear
  // probing, at most half full).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t object = 0;  // the object + 1; 0 when empty
  };
  std::vector<Slot> table;
  std::size_t mask = 0;

  // What the last rewrite changed, applied by accept().
  struct Update {
    std::uint32_t object = 0;
    std::optional<std::uint32_t> before, after;  // the hashes in the table, if in it
  };
  std::vector<Update> prepared;
  std::uint64_t preparedSize = 0;
  std::string preparedTrailer;
  bool hasPrepared = false;

  bool matches(const std::string& bytes) const {
    return size == bytes.size() && bytes.compare(bytes.size() - Layout::kTrailer, Layout::kTrailer, trailer) == 0;
  }

  void insert(std::uint32_t hash, std::uint32_t object) {
    std::size_t s = hash & mask;
    while (table[s].object != 0) s = (s + 1) & mask;
    table[s] = Slot{hash, object + 1};
  }
  void remove(std::uint32_t hash, std::uint32_t object) {
    std::size_t i = hash & mask;
    while (table[i].object != object + 1) {
      if (table[i].object == 0) return;
      i = (i + 1) & mask;
    }
    // Moves back each later entry of the run whose home does not lie between the hole and it.
    for (std::size_t j = (i + 1) & mask; table[j].object != 0; j = (j + 1) & mask) {
      const std::size_t home = table[j].hash & mask;
      const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!between) {
        table[i] = table[j];
        i = j;
      }
    }
    table[i] = Slot{};
  }
  // The object of the shared kinds, referred to as a value, whose bytes are `o`.
  std::optional<std::uint64_t> find(const Layout& file, std::string_view o, std::uint32_t hash) const {
    for (std::size_t s = hash & mask; table[s].object != 0; s = (s + 1) & mask) {
      if (table[s].hash == hash && file.object(table[s].object - 1) == o) return table[s].object - 1;
    }
    return std::nullopt;
  }

  // One pass over the file. Unusable when it is not laid out as the writer lays one out.
  void build(const Layout& file, const std::string& bytes) {
    size = bytes.size();
    trailer = bytes.substr(bytes.size() - Layout::kTrailer);
    usable = false;
    uses.assign(file.count, 0);
    table.clear();
    if (file.offset(0) != 8) return;
    for (std::uint64_t i = 0; i < file.count; ++i) {
      if (file.end(i) <= file.offset(i)) return;  // out of order, or an empty object
    }
    if ((file.p[8] >> 4) != 0xD) return;  // the root, a dictionary
    std::uint64_t scalars = 0;
    for (std::uint64_t i = 0; i < file.count; ++i) {
      const std::string_view o = file.object(i);
      const auto kind = static_cast<unsigned char>(o[0]) >> 4;
      if (kind != 0xA && kind != 0xD) continue;
      std::uint64_t length = 0, start = 0;
      // Each reference takes a byte at least (an array may repeat one: count is no bound).
      if (!Layout::header(o, length, start) || length > o.size()) return;
      const std::uint64_t refs = kind == 0xA ? length : 2 * length;
      if ((o.size() - start) / file.refSize < refs) return;
      for (std::uint64_t r = 0; r < refs; ++r) {
        const std::uint64_t to = Layout::be(file.p + file.offset(i) + start + r * file.refSize, file.refSize);
        if (to >= file.count || to == 0) return;
        std::uint8_t& u = uses[to];
        if (kind == 0xD && r < length) {
          u |= kKey;
        } else if ((u & kValues) < kValues) {
          if ((u & kValues) == 0 && scalarOrData(file.object(to))) ++scalars;
          ++u;
        }
      }
    }
    std::size_t slots = 16;
    while (slots < 2 * scalars) slots *= 2;
    table.assign(slots, Slot{});
    mask = slots - 1;
    for (std::uint64_t i = 0; i < file.count; ++i) {
      if ((uses[i] & kKey) && (uses[i] & kValues)) return;  // a key's object used as a value too
      if (!(uses[i] & kValues)) continue;
      const std::string_view o = file.object(i);
      if (!sharedKind(o)) continue;
      const std::uint32_t hash = hashOf(o);
      if (find(file, o, hash)) return;  // equal values written twice: not the writer's file
      insert(hash, static_cast<std::uint32_t>(i));
    }
    usable = true;
  }
};

BinaryPropertyList::Rewriter::Rewriter() = default;
BinaryPropertyList::Rewriter::~Rewriter() = default;

void BinaryPropertyList::Rewriter::reset() { index_.reset(); }

std::size_t BinaryPropertyList::Rewriter::memoryBytes() const {
  if (!index_) return 0;
  return sizeof(Index) + index_->uses.capacity() + index_->table.capacity() * sizeof(Index::Slot) +
         index_->prepared.capacity() * sizeof(Index::Update);
}

void BinaryPropertyList::Rewriter::accept() {
  if (!index_ || !index_->hasPrepared) return;
  Index& index = *index_;
  for (const auto& u : index.prepared) {
    if (u.before) index.remove(*u.before, u.object);
  }
  for (const auto& u : index.prepared) {
    if (u.after) index.insert(*u.after, u.object);
  }
  index.size = index.preparedSize;
  index.trailer = std::move(index.preparedTrailer);
  index.prepared.clear();
  index.hasPrepared = false;
}

std::optional<std::string> BinaryPropertyList::Rewriter::rewrite(const std::string& bytes,
                                                                 const std::vector<Change>& changes) {
  // A container given as a new value is never replaced in place: said before the bytes are
  // parsed or indexed.
  for (const Change& change : changes) {
    if (change.value && (change.value->array() || change.value->dict())) return std::nullopt;
  }
  Layout file;
  if (!file.parse(bytes)) return std::nullopt;
  if (!index_ || !index_->matches(bytes)) {
    index_ = std::make_unique<Index>();
    index_->build(file, bytes);
  }
  Index& index = *index_;
  index.prepared.clear();
  index.hasPrepared = false;
  if (!index.usable) return std::nullopt;

  // The root's keys, in the order of the dictionary they were written from.
  std::uint64_t entries = 0, start = 0;
  if (!Layout::header(file.object(0), entries, start)) return std::nullopt;
  const std::uint64_t refs = file.offset(0) + start;
  const auto ref = [&](std::uint64_t i) { return Layout::be(file.p + refs + i * file.refSize, file.refSize); };
  std::string scratch;

  struct Replacement {
    std::uint64_t object = 0;
    std::string bytes;
    bool shared = false;  // of a kind the writer stores once
  };
  std::vector<Replacement> replacements;
  replacements.reserve(changes.size());
  for (const Change& change : changes) {
    std::uint64_t lo = 0, hi = entries;
    bool found = false;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      const auto text = keyText(file.object(ref(mid)), scratch);
      if (!text) return std::nullopt;
      const int order = text->compare(change.key);
      if (order == 0) {
        lo = mid;
        found = true;
        break;
      }
      if (order < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (!found) {
      if (!change.value) continue;  // set and removed again since the last write
      return std::nullopt;          // a key added
    }
    if (!change.value) return std::nullopt;  // a key removed
    const std::uint64_t object = ref(entries + lo);
    // The old value one object referred to once (the new one is no container: said above).
    if (index.uses[object] != 1 || !scalarOrData(file.object(object))) return std::nullopt;
    auto encoded = objectOf(*change.value);
    if (!encoded) return std::nullopt;
    const bool shared = sharedKind(*encoded);
    replacements.push_back(Replacement{object, std::move(*encoded), shared});
  }
  if (replacements.empty()) return bytes;
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.object < b.object; });
  const auto replaced = [&](std::uint64_t object) {
    return std::binary_search(replacements.begin(), replacements.end(), Replacement{object, {}, false},
                              [](const Replacement& a, const Replacement& b) { return a.object < b.object; });
  };
  // A new value equal to one the file keeps (and keeps still), or to another new one, would
  // be written once by the writer.
  std::unordered_set<std::string_view> fresh;
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const Replacement& r = replacements[i];
    if (i > 0 && replacements[i - 1].object == r.object) return std::nullopt;
    if (!r.shared) continue;
    if (auto equal = index.find(file, r.bytes, hashOf(r.bytes)); equal && !replaced(*equal)) return std::nullopt;
    if (!fresh.insert(r.bytes).second) return std::nullopt;
  }

  std::int64_t shift = 0;
  for (const Replacement& r : replacements) {
    shift += static_cast<std::int64_t>(r.bytes.size()) - static_cast<std::int64_t>(file.object(r.object).size());
  }
  const std::uint64_t table = file.table + static_cast<std::uint64_t>(shift);
  if (BinaryWriter::neededBytes(table) != file.offsetSize) return std::nullopt;
  const std::uint64_t size = file.size + static_cast<std::uint64_t>(shift);
  if (size > kMaxFileBytes) return std::nullopt;

  std::string out;
  out.reserve(size);
  const char* raw = bytes.data();
  std::uint64_t copied = 0;
  for (const Replacement& r : replacements) {
    const std::uint64_t from = file.offset(r.object);
    out.append(raw + copied, from - copied);
    out.append(r.bytes);
    copied = file.end(r.object);
  }
  out.append(raw + copied, file.table - copied);
  // The offsets up to the first replaced object stay; each later one moves by the lengths
  // changed before it.
  const std::uint64_t first = replacements.front().object;
  out.append(raw + file.table, (first + 1) * file.offsetSize);
  std::int64_t moved = 0;
  std::size_t next = 0;
  char buffer[8];
  for (std::uint64_t i = first + 1; i < file.count; ++i) {
    while (next < replacements.size() && replacements[next].object < i) {
      const Replacement& r = replacements[next++];
      moved += static_cast<std::int64_t>(r.bytes.size()) - static_cast<std::int64_t>(file.object(r.object).size());
    }
    const std::uint64_t offset = file.offset(i) + static_cast<std::uint64_t>(moved);
    for (unsigned b = 0; b < file.offsetSize; ++b) {
      buffer[b] = static_cast<char>((offset >> (8 * (file.offsetSize - 1 - b))) & 0xff);
    }
    out.append(buffer, file.offsetSize);
  }
  out.append(raw + file.size - Layout::kTrailer, Layout::kTrailer - 8);
  for (unsigned b = 0; b < 8; ++b) buffer[b] = static_cast<char>((table >> (8 * (7 - b))) & 0xff);
  out.append(buffer, 8);

  for (const Replacement& r : replacements) {
    const std::string_view before = file.object(r.object);
    Index::Update u;
    u.object = static_cast<std::uint32_t>(r.object);
    if (sharedKind(before)) u.before = hashOf(before);
    if (r.shared) u.after = hashOf(r.bytes);
    index.prepared.push_back(u);
  }
  index.preparedSize = out.size();
  index.preparedTrailer = out.substr(out.size() - Layout::kTrailer);
  index.hasPrepared = true;
  return out;
}

}  // namespace velmora::platform::defaults
