#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

namespace velmora::platform::defaults {

// Encodes and decodes the one dictionary a user-defaults file holds, as a binary property
// list.
//
// A property list keeps fewer kinds than Value, and the format's library keeps fewer still:
// - integers are stored unsigned: a negative Int is written as its two's complement and
//   every stored integer reads back as an Int, so a UInt above 2^63-1 is refused;
// - a date is kept as a double of seconds since 2001 and passed through 32-bit seconds
//   and microseconds, so only 1933-12-13 to 2069-01-19 can be stored, a date may read back
//   one microsecond off (toward 2001), and the last second of 2000 is refused (the
//   library loses its sign);
// - text must be valid UTF-8 without NUL characters;
// - Null, Absent and Object values cannot be stored;
// - a value may hold at most kMaxNesting levels of arrays and dictionaries;
// - a file holds at most kMaxExpandedValues values (each container, element and dictionary
//   key counts) and kMaxFileBytes of text and data: what the writer accepts, the reader
//   reads back.
class BinaryPropertyList {
 public:
  static constexpr std::size_t kMaxNesting = 64;
  // Largest file read or written; larger ones are refused rather than loaded.
  static constexpr std::size_t kMaxFileBytes = 64u << 20;
  // Most values (containers, scalars and dictionary keys) that one file may expand to.
  // References may be shared in the format (a writer stores equal scalars once), which the
  // reader accepts; without this bound a small file could unfold into billions of values.
  static constexpr std::size_t kMaxExpandedValues = 1u << 18;

  // Why a value cannot be stored under a key, or nullopt when it can.
  static std::optional<std::string> refusal(std::string_view key, const Value& value);
  // Why a file holding the whole dictionary cannot be written although each value could
  // (together they pass the limits above), or nullopt when it can.
  static std::optional<std::string> refusalOfFile(const Dict& dict);

  // What entries weigh against the file's limits: the values they unfold to (each key
  // counted) and the bytes of text and data they hold. Kept as a running total, it judges a
  // file one entry at a time: a file holding the entries of `total` can be written when
  // refusalOfTotal(total) is nullopt, which is what refusalOfFile answers for the same
  // entries.
  struct Extent {
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
    Extent& operator+=(const Extent& other) {
      values += other.values;
      bytes += other.bytes;
      return *this;
    }
    Extent& operator-=(const Extent& other) {
      values -= other.values;
      bytes -= other.bytes;
      return *this;
    }
  };
  // One entry's weight, counted whole.
  static Extent extentOfEntry(std::string_view key, const Value& value);
  // A whole dictionary's entries, counted whole (the root itself not included).
  static Extent extentOfEntries(const Dict& dict);
  static std::optional<std::string> refusalOfTotal(const Extent& entries);
  // refusal(key, value) and, when it is nullopt, extentOfEntry(key, value) in `entry`, from one
  // walk of the value (`entry` is left as it was on a refusal).
  static std::optional<std::string> refusal(std::string_view key, const Value& value, Extent& entry);

  // The file bytes of a dictionary, or nullopt (with the reason in *why) when one of its
  // values cannot be stored.
  static std::optional<std::string> encode(const Dict& dict, std::string* why = nullptr);

  // Makes the bytes encode() would make of a dictionary whose top-level values changed, from
  // the bytes encode() made of it before, without encoding it whole: each changed value's
  // object is replaced where it lies, the objects after it move and their offsets with them.
  // It answers only with those very bytes; whenever it could not be sure of them it answers
  // nullopt and the caller encodes whole: a key added or removed, a container before or after
  // the change, a value the writer stores once for several references (the old value shared,
  // or the new one equal to another value of the file), or an offset width that would change.
  //
  // To find a key's value and values equal to a new one it keeps an index of the bytes, built
  // on first use (one pass over the file): a byte per object and a hash table of the file's
  // scalar values, 8 bytes a slot at two to four slots a value (about 2.3 MB at 100,000 keys;
  // at most 4.3 MB, as a file holds at most kMaxExpandedValues values). Not thread-safe.
  class Rewriter {
   public:
    Rewriter();
    ~Rewriter();
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;

    // One change: the new value under a top-level key, or nullptr when the key was removed.
    struct Change {
      std::string_view key;
      const Value* value = nullptr;
    };

    // `bytes` must be what encode() made of a dictionary. The index kept is that of the bytes
    // last given to or accepted from this object; other bytes are indexed anew (reset() when
    // bytes change to others of the same size and trailer). The new bytes, or nullopt.
    std::optional<std::string> rewrite(const std::string& bytes, const std::vector<Change>& changes);
    // The bytes the last rewrite() answered are now the file's: the index follows them.
    void accept();
    // Drops the index (and its memory).
    void reset();
    // The memory the index holds.
    std::size_t memoryBytes() const;

   private:
    struct Index;
    std::unique_ptr<Index> index_;
  };

  // The dictionary a file holds. A corrupt, cut or empty file, or one whose root is not a
  // dictionary, gives nullopt with the reason in *why. Entries whose value cannot be read
  // back as a Value (too deeply nested, an unsupported kind, a date that could not be
  // written back) are left out and named in *skipped.
  static std::optional<Dict> decode(const char* data, std::size_t size, std::string* why = nullptr,
                                    std::vector<std::string>* skipped = nullptr);

  // Property lists of any root kind, in either of the format's two encodings, for the HTTP
  // layer's property-list bodies. The same limits apply as to a defaults file; besides, the
  // XML encoding writes a date as text of whole seconds, so a date read back from XML has
  // lost its fraction of a second (cut toward 2001).
  enum class Format { Xml = 100, Binary = 200 };

  // The bytes of a value in the given encoding, or nullopt (reason in *why) when the value
  // or one it holds cannot be stored.
  static std::optional<std::string> encodeValue(const Value& value, Format format, std::string* why = nullptr);

  // The value that binary or XML property-list bytes hold. Corrupt or cut input, nesting
  // beyond kMaxNesting, kinds a Value cannot hold and values that could not be written back
  // (a date outside the range above, or not finite) give nullopt with the reason in *why:
  // whatever this reads, encodeValue can write.
  static std::optional<Value> decodeValue(const char* data, std::size_t size, std::string* why = nullptr);
};

}  // namespace velmora::platform::defaults
