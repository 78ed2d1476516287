#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace velmora::platform::json {

// A parsed JSON document kept flat, for readers that pick a few typed fields out of it
// (record decoders) and need no Value tree: one node per value and per object key, in text
// order, strings left in the text unless they hold escapes. Parsing accepts and refuses
// exactly what parse() does, with the same error texts, and numbers keep the same kinds.
//
// The document reads strings out of the text it was parsed from: the text must outlive it.
// Immutable once parsed; safe to read from several threads.
class Document {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

  using Index = std::uint32_t;

  Document() = default;
  Document(const Document&) = default;
  Document(Document&&) noexcept = default;
  Document& operator=(const Document&) = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document();

  // Parses text as parse() does; nullopt and *error filled on failure.
  static std::optional<Document> parse(std::string_view text, Error* error = nullptr);

  // The top-level object or array.
  static constexpr Index root() { return 0; }

  Kind kind(Index i) const { return nodes_[i].kind(); }
  bool boolean(Index i) const { return nodes_[i].scalar.b; }
  std::int64_t int64(Index i) const { return nodes_[i].scalar.i; }
  std::uint64_t uint64(Index i) const { return nodes_[i].scalar.u; }
  double number(Index i) const { return nodes_[i].scalar.d; }
  // A String node's text (an object key's too).
  std::string_view string(Index i) const { return stringOf(nodes_[i]); }

  // The node after i and all it holds: the next element of an array, or the next key of
  // an object after a value.
  Index next(Index i) const { return nodes_[i].end(); }
  // The first element of an array, or the first key of an object; equal to next(i) when
  // the container is empty.
  static Index first(Index container) { return container + 1; }
  // The number of elements of an array, or of members (key and value) of an object.
  std::uint32_t count(Index container) const { return nodes_[container].scalar.span.length; }

  // The value of key in the object at index object, or nullopt when it has none. When a key
  // appears twice the last one counts, as parse() keeps it. *hint, when given, is where the
  // search starts (it wraps around) and is left just after the member found, so that keys
  // read in the order they were written are found at once.
  std::optional<Index> member(Index object, std::string_view key, Index* hint = nullptr) const {
    const Index found = memberOrRoot(object, key, hint);
    if (found == root()) return std::nullopt;
    return found;
  }
  // The same as member(), with root() (never a member's value) for none.
  Index memberOrRoot(Index object, std::string_view key, Index* hint = nullptr) const {
    // Keys read in the order they were written are found at the hint at once; a hint
    // outside the object starts at its first key.
    if (hint) {
      const Index at = *hint > object ? *hint : first(object);
      if (at < nodes_[object].end() && isKey(at, key)) {
        *hint = nodes_[at + 1].end();
        return at + 1;
      }
    }
    return scanMembers(object, key, hint);
  }

  // The node and all it holds as a Value, as parse() would have made it.
  Value toValue(Index i) const;

 private:
  // Sixteen bytes: a head word with the kind, flags and end, then the value (a String's place
  // and length, a container's count). Left uninitialized when the array is made: the builder
  // fills every node it adds. The head is one integer, written at once (and no byte store
  // that the compiler must take as touching anything).
  struct Node {
    // Bits 0-7: the kind; 8-15: flags (kInText, kShadowed); 16-31: a String's offset bits
    // 32-47; 32-63: end.
    std::uint64_t head;
    union Scalar {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double d;
      struct Span {
        std::uint32_t offset;  // String: where its bytes start (low 32 bits)
        std::uint32_t length;  // String: bytes; Array/Object: nodes directly inside
      } span;
    } scalar;

    Kind kind() const { return static_cast<Kind>(static_cast<std::uint8_t>(head)); }
    std::uint32_t end() const { return static_cast<std::uint32_t>(head >> 32); }
    bool hasFlag(std::uint64_t flag) const { return (head & flag) != 0; }
    std::uint64_t offsetHigh() const { return (head >> 16) & 0xFFFFu; }
    static std::uint64_t makeHead(Kind kind, std::uint64_t flags, std::uint32_t end) {
      return static_cast<std::uint64_t>(kind) | flags | std::uint64_t{end} << 32;
    }
  };
  static constexpr std::uint64_t kInText = 1u << 8;    // a String's bytes are in the text, else in owned_
  static constexpr std::uint64_t kShadowed = 2u << 8;  // an object key that a later duplicate replaces

  // Makes the elements of a vector of nodes without writing them, so that the array can be
  // sized to its capacity before the builder fills it.
  template <class T>
  struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  using Nodes = std::vector<Node, UninitializedAllocator<Node>>;

  std::string_view stringOf(const Node& n) const {
    const std::uint64_t offset = n.scalar.span.offset | n.offsetHigh() << 32;
    return std::string_view((n.hasFlag(kInText) ? text_.data() : owned_.data()) + offset, n.scalar.span.length);
  }

  friend class DocumentBuilder;

  // Whether node i is an object key, not shadowed by a later one, that spells key.
  bool isKey(Index i, std::string_view key) const {
    const Node& n = nodes_[i];
    return n.scalar.span.length == key.size() && !n.hasFlag(kShadowed) &&
           sameBytes(stringOf(n).data(), key.data(), key.size());
  }
  // Whether the n bytes at a and b are the same: eight at a time (the last eight overlapping),
  // or four and four, without a call, as keys are short.
  static bool sameBytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (word(a + i) != word(b + i)) return false;
      }
      return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4) {
      // The first four bytes and the last four, overlapping.
      const auto half = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, sizeof w);
        return w;
      };
      return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  Index scanMembers(Index object, std::string_view key, Index* hint) const;

  std::string_view text_;
  std::string owned_;  // unescaped strings
  Nodes nodes_;
};

}  // namespace velmora::platform::json
