#include "platform/core/Json.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/DecimalNumber.h"
#include "platform/core/JsonDocument.h"
#include "platform/core/Utf8.h"

namespace velmora::platform::json {
namespace {

Error parseError(std::string_view why) {
  return coding::readError(coding::kReadCorrupt, fmt::format("The given data was not valid JSON. {}", why));
}

// Where the plain bytes of a string that start at i end: the index of the first quote,
// backslash, control character or non-ASCII byte from i on, or rest.size() when there is
// none. Looks at sixteen bytes at a time where it can, then eight, then one.
[[gnu::always_inline]] inline std::size_t plainRun(std::string_view rest, std::size_t i) {
  const char* data = rest.data();
  const std::size_t size = rest.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (size - i >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Signed, a byte below 0x20 is a control character or (negative) a non-ASCII byte.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), _mm_cmplt_epi8(w, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  while (size - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t quote8 = w ^ (kOnes * '"');
    const std::uint64_t backslash8 = w ^ (kOnes * '\\');
    // The lowest flagged byte is exact (a borrow only runs upward, past a flagged byte).
    const std::uint64_t special = (((quote8 - kOnes) & ~quote8) | ((backslash8 - kOnes) & ~backslash8) |
                                   ((w - kOnes * 0x20) & ~w) | w) &
                                  kHighs;
    if (special != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(special)) / 8;
      }
      break;
    }
    i += 8;
  }
  while (i < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    ++i;
  }
  return i;
}

// Reads JSON text (RFC 8259) in one pass over the bytes and hands what it reads to a
// builder: no token buffer. Strict: whitespace is space, tab, CR and LF only; strings are
// checked to be UTF-8 and their \u escapes to pair surrogates; numbers follow the JSON
// grammar, and a number too large for a double is refused. An initial UTF-8 byte order mark
// is skipped. Containers nest iteratively, so a deep document costs no native stack, and
// nesting past kMaxDepth is refused.
//
// The builder takes: open(isArray), key(view, inText), string(view, inText), scalar(x) for
// the other kinds (bool, Null, std::int64_t, std::uint64_t, double), and close(count) with
// the number of elements or members the container held; the views last until the next call,
// and inText says that a view is of the text itself (the string held no escape). Each call
// also takes the builder's Cursor, what it changes at every value, which the reader keeps
// among its locals from begin() to end(cursor) so that it can stay in registers.
template <class Builder>
class Reader {
 public:
  Reader(std::string_view text, Builder& builder)
      : p_(text.data()), end_(text.data() + text.size()), begin_(text.data()), builder_(builder) {}

  bool document() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    p_ = skipSpace(p_);
    if (p_ == end_) return fail("unexpected end of input; expected '[' or '{'");
    if (*p_ != '{' && *p_ != '[') return fail("top-level value is not an object or an array");
    if (!parseContainers()) return false;
    p_ = skipSpace(p_);
    if (p_ != end_) return fail("trailing data");
    return true;
  }

  std::string failure;

 private:
  bool fail(std::string_view why) {
    if (failure.empty()) failure = fmt::format("{} at byte {}", why, p_ - begin_);
    return false;
  }

  [[gnu::noinline, gnu::cold]] bool failAt(const char* p, std::string_view why) {
    p_ = p;
    return fail(why);
  }

  [[gnu::always_inline]] const char* skipSpace(const char* p) const { return skipSpace(p, end_); }
  [[gnu::always_inline]] static const char* skipSpace(const char* p, const char* end) {
    // Compact text has no space at all: one test says so.
    while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      ++p;
    }
    return p;
  }

  bool isArrayAt(int depth) const { return (arrays_[depth >> 6] >> (depth & 63)) & 1u; }

  // Reads the top container at *p_ ('{' or '[') and all it holds, in one loop: the position
  // in the text and the innermost container's kind and count stay in locals, and each place
  // in the grammar (a member, an element, what follows a value) has a label of its own, so
  // that each byte is looked at for what may stand there and no more.
  bool parseContainers() {
    typename Builder::Cursor c = builder_.begin();
    const bool ok = parseContainers(c);
    builder_.end(c);
    return ok;
  }

  bool parseContainers(typename Builder::Cursor& c) {
    const char* p = p_;
    const char* const end = end_;
    int depth = 0;            // containers open
    std::uint32_t count = 0;  // elements or members of the innermost open container so far
    bool isArray = false;     // whether the innermost open container is an array
  openContainer:              // at '{' or '['
    if (depth >= kMaxDepth) return failAt(p, "nesting too deep");
    isArray = *p++ == '[';
    {
      const auto bit = std::uint64_t{1} << (depth & 63);
      if (isArray) {
        arrays_[depth >> 6] |= bit;
      } else {
        arrays_[depth >> 6] &= ~bit;
      }
    }
    counts_[depth++] = count;
    count = 0;
    builder_.open(c, isArray);
    p = skipSpace(p, end);
    if (p == end) return failAt(p, "unexpected end of input");
    if (*p == (isArray ? ']' : '}')) {
      ++p;
      goto closeContainer;
    }
    if (isArray) goto element;
  member:
    ++count;
    p = skipSpace(p, end);
    if (p == end || *p != '"') return failAt(p, "expected a string key");
    p = key(c, p, end);
    if (p == nullptr) return false;
    // Compact text has the colon right after the key.
    if (p == end || *p != ':') {
      p = skipSpace(p, end);
      if (p == end || *p != ':') return failAt(p, "expected ':'");
    }
    ++p;
    goto value;
  element:
    ++count;
  value:
    p = skipSpace(p, end);
    if (p == end) return failAt(p, "unexpected end of input; expected a value");
    switch (*p) {
      case '{':
      case '[': goto openContainer;
      case '"': p = stringValue(c, p, end); break;
      case 't':
        p = literal(p, "true");
        if (p != nullptr) builder_.scalar(c, true);
        break;
      case 'f':
        p = literal(p, "false");
        if (p != nullptr) builder_.scalar(c, false);
        break;
      case 'n':
        p = literal(p, "null");
        if (p != nullptr) builder_.scalar(c, platform::null);
        break;
      default: p = number(c, p, end);
    }
    if (p == nullptr) return false;
  afterValue:
    p = skipSpace(p, end);
    if (p == end) return failAt(p, "unexpected end of input");
    if (isArray) {
      if (*p == ',') {
        ++p;
        goto element;
      }
      if (*p == ']') {
        ++p;
        goto closeContainer;
      }
      return failAt(p, "expected ',' or ']'");
    }
    if (*p == ',') {
      ++p;
      goto member;
    }
    if (*p == '}') {
      ++p;
      goto closeContainer;
    }
    return failAt(p, "expected ',' or '}'");
  closeContainer:
    --depth;
    builder_.close(c, count);
    if (depth == 0) {
      p_ = p;
      return true;
    }
    count = counts_[depth];
    isArray = isArrayAt(depth - 1);
    goto afterValue;
  }

  // The word at p (true, false or null): the position after it, or nullptr after a failure.
  const char* literal(const char* p, std::string_view word) {
    if (static_cast<std::size_t>(end_ - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0) {
      return p + word.size();
    }
    failAt(p, "invalid literal");
    return nullptr;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // The number at p: the position after it, or nullptr after a failure.
  const char* number(typename Builder::Cursor& c, const char* p, const char* const end) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end || !digit(*p)) return failAt(p, "invalid number or value"), nullptr;
    // The integer part's value as it is scanned, while it surely fits (18 digits).
    std::uint64_t magnitude = 0;
    const char* digits = p;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end && digit(*p)) magnitude = magnitude * 10 + static_cast<unsigned>(*p++ - '0');
    }
    bool integral = true;
    if (p != end && *p == '.') {
      integral = false;
      ++p;
      if (p == end || !digit(*p)) return failAt(p, "invalid number: expected a digit after '.'"), nullptr;
      while (p != end && digit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !digit(*p)) return failAt(p, "invalid number: expected a digit in the exponent"), nullptr;
      while (p != end && digit(*p)) ++p;
    }
    if (integral && p - digits <= 18) {
      const auto n = static_cast<std::int64_t>(magnitude);
      builder_.scalar(c, negative ? -n : n);
      return p;
    }
    if (integral) {
      // Integers keep their kind: Int when they fit in int64, else UInt when they fit in
      // uint64; larger ones become doubles.
      if (negative) {
        std::int64_t n = 0;
        const auto r = std::from_chars(start, p, n);
        if (r.ec == std::errc() && r.ptr == p) {
          builder_.scalar(c, n);
          return p;
        }
      } else {
        std::uint64_t n = 0;
        const auto r = std::from_chars(start, p, n);
        if (r.ec == std::errc() && r.ptr == p) {
          if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
            builder_.scalar(c, static_cast<std::int64_t>(n));
          } else {
            builder_.scalar(c, n);
          }
          return p;
        }
      }
    }
    double d = 0;
    const auto r = readDecimalNumber(start, p, d);
    if (r.ptr != p) return failAt(p, "invalid number"), nullptr;
    // Below the smallest double a number reads as a zero of its sign; beyond the largest
    // one it is refused. Either way the same in every locale.
    if (r.ec == std::errc::result_out_of_range && std::isinf(d)) return failAt(p, "number overflow"), nullptr;
    builder_.scalar(c, d);
    return p;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexDigit(p_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The closing quote of the string whose opening quote is at p, when the string is plain
  // (no escape, control character or non-ASCII byte) and its end is found by whole
  // sixteen-byte looks inside the text; else nullptr, and the string is read byte by byte.
  [[gnu::always_inline]] static const char* plainClose(const char* p, const char* end) {
#if defined(__SSE2__)
    const char* s = p + 1;
    while (end - s >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        s += __builtin_ctz(mask);
        return *s == '"' ? s : nullptr;
      }
      s += 16;
    }
#else
    (void)p;
    (void)end;
#endif
    return nullptr;
  }

  // The key at p (a quote): handed to the builder; the position after it, or nullptr after a
  // failure.
  [[gnu::always_inline]] const char* key(typename Builder::Cursor& c, const char* p, const char* end) {
    if (const char* close = plainClose(p, end)) {
      builder_.key(c, std::string_view(p + 1, static_cast<std::size_t>(close - p - 1)), true);
      return close + 1;
    }
    p_ = p;
    std::string_view k;
    bool inText = true;
    if (!string(k, inText)) return nullptr;
    builder_.key(c, k, inText);
    return p_;
  }

  // The same for a string value.
  [[gnu::always_inline]] const char* stringValue(typename Builder::Cursor& c, const char* p, const char* end) {
    if (const char* close = plainClose(p, end)) {
      builder_.string(c, std::string_view(p + 1, static_cast<std::size_t>(close - p - 1)), true);
      return close + 1;
    }
    p_ = p;
    std::string_view s;
    bool inText = true;
    if (!string(s, inText)) return nullptr;
    builder_.string(c, s, inText);
    return p_;
  }

  // Reads a string at *p_ == '"'. Without escapes, out is the bytes in the text; else the
  // string is unescaped into a buffer of the reader's, which the next string reuses, and
  // inText is set false.
  [[gnu::noinline]] bool string(std::string_view& out, bool& inText) {
    ++p_;
    std::string& unescaped = scratch_;
    bool escaped = false;
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    std::size_t i = 0;
    std::size_t run = 0;
    while (i < rest.size()) {
      i = plainRun(rest, i);
      if (i == rest.size()) break;
      const auto c = static_cast<unsigned char>(rest[i]);
      if (c == '"') {
        if (!escaped) {
          out = std::string_view(rest.data(), i);
        } else {
          unescaped.append(rest.data() + run, i - run);
          out = unescaped;
          inText = false;
        }
        p_ = rest.data() + i + 1;
        return true;
      }
      if (c < 0x20) {
        p_ = rest.data() + i;
        fail("control character in a string must be escaped");
        return false;
      }
      if (c >= 0x80) {
        const std::size_t length = utf8SequenceLength(rest, i);
        if (length == 0) {
          p_ = rest.data() + i;
          fail("invalid UTF-8 in a string");
          return false;
        }
        i += length;
        continue;
      }
      if (c != '\\') {
        ++i;
        continue;
      }
      if (!escaped) {
        escaped = true;
        unescaped.clear();
      }
      unescaped.append(rest.data() + run, i - run);
      if (i + 1 >= rest.size()) break;
      const char e = rest[i + 1];
      i += 2;
      switch (e) {
        case '"': unescaped += '"'; break;
        case '\\': unescaped += '\\'; break;
        case '/': unescaped += '/'; break;
        case 'b': unescaped += '\b'; break;
        case 'f': unescaped += '\f'; break;
        case 'n': unescaped += '\n'; break;
        case 'r': unescaped += '\r'; break;
        case 't': unescaped += '\t'; break;
        case 'u': {
          p_ = rest.data() + i;
          const int high = hex4();
          if (high < 0) {
            fail("'\\u' must be followed by 4 hex digits");
            return false;
          }
          std::uint32_t cp = static_cast<std::uint32_t>(high);
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("a low surrogate without a high one");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              fail("a high surrogate must be followed by a low one");
              return false;
            }
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
              fail("a high surrogate must be followed by a low one");
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          }
          appendUtf8(unescaped, cp);
          i = static_cast<std::size_t>(p_ - rest.data());
          break;
        }
        default:
          p_ = rest.data() + i - 1;
          fail("invalid escape in a string");
          return false;
      }
      run = i;
    }
    p_ = end_;
    fail("unexpected end of input in a string");
    return false;
  }

  const char* p_;
  const char* end_;
  const char* begin_;
  Builder& builder_;
  // The open containers, outermost first: whether each is an array (one bit each), and the
  // count of each one that holds another, kept while that one is read.
  std::uint64_t arrays_[(kMaxDepth + 63) / 64] = {};
  std::uint32_t counts_[kMaxDepth];
  std::string scratch_;
};

// Builds the Value tree of a document.
class ValueBuilder {
 public:
  struct Cursor {};
  Cursor begin() { return {}; }
  void end(Cursor&) {}

  void open(Cursor&, bool isArray) { stack_.push_back(Frame{isArray ? Value(Array{}) : Value(Dict{}), {}, isArray}); }
  void key(Cursor&, std::string_view k, bool) { stack_.back().key.assign(k); }
  void string(Cursor&, std::string_view s, bool) { add(Value(std::string(s))); }
  template <class T>
  void scalar(Cursor&, T v) {
    add(Value(v));
  }
  void close(Cursor&, std::uint32_t) {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    if (stack_.empty()) {
      root = std::move(done);
    } else {
      add(std::move(done));
    }
  }

  Value root;

 private:
  struct Frame {
    Value value;
    std::string key;
    bool isArray;
  };

  void add(Value v) {
    Frame& top = stack_.back();
    if (top.isArray) {
      top.value.array()->push_back(std::move(v));
    } else {
      // Duplicate keys: the last one wins, as in most readers.
      top.value.dict()->insert_or_assign(std::move(top.key), std::move(v));
    }
  }

  std::vector<Frame> stack_;
};

}  // namespace

namespace {

// Which of 256 bits stands for a key in the filter of the keys an object has had so far: from
// its length and its first and last four bytes (the same for the same key, however it was
// written).
inline std::uint32_t keySlot(std::string_view k) {
  const std::size_t n = k.size();
  std::uint64_t x = 0;
  if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, k.data(), 4);
    std::memcpy(&tail, k.data() + n - 4, 4);
    x = head | std::uint64_t{tail} << 32;
  } else {
    for (std::size_t i = 0; i < n; ++i) x = x << 8 | static_cast<unsigned char>(k[i]);
  }
  return static_cast<std::uint32_t>(((x ^ n) * 0x9E3779B97F4A7C15u) >> 56);
}

}  // namespace

// Builds a Document's flat nodes: each container's node is followed by what it holds, an
// object's as key and value nodes in turn; a container learns where it ends when it closes.
// The node array comes sized to its capacity, unwritten; nodes are written in place from its
// start, and end() cuts it to the nodes written.
class DocumentBuilder {
 public:
  using Kind = Document::Kind;
  using Index = Document::Index;
  using Node = Document::Node;

 private:
  struct Open {
    Index at;
    std::uint64_t keyBits[4];  // a cheap filter of the keys seen, to look for duplicates rarely
  };

 public:
  // Where the next node goes, and the innermost open container.
  struct Cursor {
    Node* base;   // the array's first node
    Node* next;   // where the next node goes
    Node* limit;  // the end of the array's room
    Open* top;    // the innermost open container (the open stack's first entry when none)
  };

  explicit DocumentBuilder(Document& document) : d_(document), text_(document.text_.data()) {}

  // Reads the document's text straight into its nodes when it is of the usual kind: no byte
  // order mark, no escape or control character in a string, nesting no deeper than
  // kQuickDepth, and valid. Makes the very nodes the reader and builder above make; false
  // (and some nodes written) for anything else, which the full reader then reads from the
  // start and refuses with its error text where it must. One function, all its state in
  // locals, so that the hot paths keep it in registers.
  static bool parseQuick(Document& d);


  Cursor begin() {
    Node* base = d_.nodes_.data();
    return Cursor{base, base, base + d_.nodes_.size(), open_};
  }

  // Cuts the node array to the nodes written.
  void end(Cursor& c) { d_.nodes_.resize(static_cast<std::size_t>(c.next - c.base)); }

  void open(Cursor& c, bool isArray) {
    const Index at = indexOf(c, c.next);
    add(c).head = Node::makeHead(isArray ? Kind::Array : Kind::Object, 0, 0);
    if (c.top + 1 == open_ + openCapacity_) c.top = growOpen(c.top);
    ++c.top;
    c.top->at = at;
    if (!isArray) std::memset(c.top->keyBits, 0, sizeof c.top->keyBits);
  }

  void key(Cursor& c, std::string_view k, bool inText) {
    const Index at = indexOf(c, c.next);
    addString(c, k, inText);
    // A key seen before in the same object: the earlier one no longer counts. One bit of 256
    // per key: with the few keys of a record, two different keys rarely share one, so the
    // scan rarely runs.
    const std::uint32_t slot = keySlot(k);
    std::uint64_t& word = c.top->keyBits[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63u);
    if ((word & bit) != 0) [[unlikely]] shadowEarlier(d_, c.base, c.top->at, at, k);
    word |= bit;
  }

  void string(Cursor& c, std::string_view s, bool inText) { addString(c, s, inText); }

  void scalar(Cursor& c, Null) { scalarNode(c, Kind::Null); }
  void scalar(Cursor& c, bool b) { scalarNode(c, Kind::Bool).scalar.b = b; }
  void scalar(Cursor& c, std::int64_t i) { scalarNode(c, Kind::Int).scalar.i = i; }
  void scalar(Cursor& c, std::uint64_t u) { scalarNode(c, Kind::UInt).scalar.u = u; }
  void scalar(Cursor& c, double d) { scalarNode(c, Kind::Double).scalar.d = d; }

  void close(Cursor& c, std::uint32_t count) {
    Node& n = c.base[c.top->at];
    --c.top;
    n.head = Node::makeHead(n.kind(), 0, indexOf(c, c.next));
    n.scalar.span.length = count;
  }

 private:
  static Index indexOf(const Cursor& c, const Node* n) { return static_cast<Index>(n - c.base); }

  // The next node, to be filled in.
  Node& add(Cursor& c) {
    if (c.next == c.limit) [[unlikely]] c = grow(c);
    return *c.next++;
  }

  Node& scalarNode(Cursor& c, Kind kind) {
    Node& n = add(c);
    n.head = Node::makeHead(kind, 0, indexOf(c, c.next));
    return n;
  }

  void addString(Cursor& c, std::string_view s, bool inText) {
    Node& n = add(c);
    std::uint64_t offset = 0;
    if (inText) [[likely]] {
      offset = static_cast<std::uint64_t>(s.data() - text_);
    } else {
      offset = d_.owned_.size();
      d_.owned_.append(s);
    }
    n.head = Node::makeHead(Kind::String, (inText ? Document::kInText : 0) | (offset >> 32 & 0xFFFFu) << 16,
                            indexOf(c, c.next));
    n.scalar.span.offset = static_cast<std::uint32_t>(offset);
    n.scalar.span.length = static_cast<std::uint32_t>(s.size());
  }

  // More room for nodes: the cursor's nodes move. Takes and gives the cursor by value so that
  // the reader's copy stays a local of its own.
  [[gnu::noinline]] Cursor grow(Cursor c) {
    const auto used = static_cast<std::size_t>(c.next - c.base);
    d_.nodes_.resize(d_.nodes_.size() * 2 + 16);
    c.base = d_.nodes_.data();
    c.next = c.base + used;
    c.limit = c.base + d_.nodes_.size();
    return c;
  }

  // Marks the keys before key in the object at index object that spell k as shadowed.
  [[gnu::noinline]] static void shadowEarlier(const Document& d, Node* nodes, Index object, Index key,
                                              std::string_view k) {
    for (Index i = Document::first(object); i < key; i = nodes[i + 1].end()) {
      Node& n = nodes[i];
      if (!n.hasFlag(Document::kShadowed) && d.stringOf(n) == k) n.head |= Document::kShadowed;
    }
  }

  // Deeper documents move the open containers to the heap; returns where top is now.
  [[gnu::noinline]] Open* growOpen(Open* top) {
    const auto at = static_cast<std::size_t>(top - open_);
    std::vector<Open> more(openCapacity_ * 2);
    std::copy(open_, open_ + openCapacity_, more.begin());
    spilled_ = std::move(more);
    open_ = spilled_.data();
    openCapacity_ = spilled_.size();
    return open_ + at;
  }

  Document& d_;
  const char* text_;
  // The open containers, outermost first from the second entry on (the first stands for
  // none): on the stack while they are few.
  Open shallow_[33];
  Open* open_ = shallow_;
  std::size_t openCapacity_ = 33;
  std::vector<Open> spilled_;
};

namespace {

bool isJsonSpace(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\n' || c == '\r' || c == '\t');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The closing quote of the string whose opening quote is at p, when the string holds no
// escape or control character and is valid UTF-8; else nullptr.
[[gnu::always_inline]] inline const char* quickStringClose(const char* p, const char* end) {
  const char* s = p + 1;
  for (;;) {
#if defined(__SSE2__)
    if (end - s >= 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      // Signed, a byte below 0x20 is a control character or (negative) a non-ASCII byte.
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask == 0) {
        s += 16;
        continue;
      }
      s += __builtin_ctz(mask);
    } else
#endif
    {
      while (s != end && *s != '"' && *s != '\\' && static_cast<unsigned char>(*s) >= 0x20 &&
             static_cast<unsigned char>(*s) < 0x80) {
        ++s;
      }
      if (s == end) return nullptr;
    }
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') return s;
    if (c < 0x80) return nullptr;  // an escape or a control character
    const std::size_t length = utf8SequenceLength(std::string_view(s, static_cast<std::size_t>(end - s)), 0);
    if (length == 0) return nullptr;
    s += length;
  }
}

// A number that is not a short integer, read as the reader reads it (from start to p); false
// for one the reader must refuse or read as out of range.
[[gnu::noinline]] bool quickLongNumber(const char* start, const char* p, bool integral, bool negative,
                                       Document::Kind& kind, std::uint64_t& bits) {
  if (integral) {
    if (negative) {
      std::int64_t n = 0;
      const auto r = std::from_chars(start, p, n);
      if (r.ec == std::errc() && r.ptr == p) {
        kind = Document::Kind::Int;
        bits = static_cast<std::uint64_t>(n);
        return true;
      }
    } else {
      std::uint64_t n = 0;
      const auto r = std::from_chars(start, p, n);
      if (r.ec == std::errc() && r.ptr == p) {
        kind = n <= static_cast<std::uint64_t>(INT64_MAX) ? Document::Kind::Int : Document::Kind::UInt;
        bits = n;
        return true;
      }
    }
  }
  double d = 0;
  const auto r = std::from_chars(start, p, d);
  if (r.ptr != p || r.ec != std::errc()) return false;
  kind = Document::Kind::Double;
  std::memcpy(&bits, &d, sizeof bits);
  return true;
}

}  // namespace

bool DocumentBuilder::parseQuick(Document& d) {
  constexpr int kQuickDepth = 32;
  struct Level {
    Index at;             // the container's node
    std::uint32_t count;  // elements or members so far, while a container inside is read
    bool isArray;
    std::uint64_t keyBits[4];
  };
  Level levels[kQuickDepth + 1];  // from the second on; the first stands for none
  const char* const begin = d.text_.data();
  const char* const end = begin + d.text_.size();
  const char* p = begin;
  Node* base = d.nodes_.data();
  Node* next = base;
  Node* limit = base + d.nodes_.size();
  Level* top = levels;
  std::uint32_t count = 0;
  bool isArray = false;

  const auto skipSpace = [&]() __attribute__((always_inline)) {
    while (p != end && isJsonSpace(*p)) ++p;
  };
  const auto add = [&]() __attribute__((always_inline)) -> Node& {
    if (next == limit) [[unlikely]] {
      const auto used = static_cast<std::size_t>(next - base);
      d.nodes_.resize(d.nodes_.size() * 2 + 16);
      base = d.nodes_.data();
      next = base + used;
      limit = base + d.nodes_.size();
    }
    return *next++;
  };
  const auto indexOf = [&](const Node* n) __attribute__((always_inline)) { return static_cast<Index>(n - base); };
  const auto addString = [&](const char* from, const char* to) __attribute__((always_inline)) -> Node& {
    Node& n = add();
    n.head = Node::makeHead(Kind::String, Document::kInText, indexOf(next));
    n.scalar.span.offset = static_cast<std::uint32_t>(from - begin);
    n.scalar.span.length = static_cast<std::uint32_t>(to - from);
    return n;
  };
  const auto addScalar = [&](Kind kind) __attribute__((always_inline)) -> Node& {
    Node& n = add();
    n.head = Node::makeHead(kind, 0, indexOf(next));
    return n;
  };

  // Maybe a byte order mark; or text too long for a string's place to fit in 32 bits.
  if ((p != end && *p == '\xEF') || d.text_.size() > UINT32_MAX) return false;
  skipSpace();
  if (p == end || (*p != '{' && *p != '[')) return false;
openContainer:  // at '{' or '['
  if (top == levels + kQuickDepth) return false;
  isArray = *p++ == '[';
  top->count = count;
  ++top;
  top->at = indexOf(next);
  top->isArray = isArray;
  add().head = Node::makeHead(isArray ? Kind::Array : Kind::Object, 0, 0);
  if (!isArray) std::memset(top->keyBits, 0, sizeof top->keyBits);
  count = 0;
  skipSpace();
  if (p == end) return false;
  if (*p == (isArray ? ']' : '}')) {
    ++p;
    goto closeContainer;
  }
  if (isArray) goto element;
member:
  ++count;
  // Compact text has the key right there.
  if (p == end || *p != '"') [[unlikely]] {
    skipSpace();
    if (p == end || *p != '"') return false;
  }
  {
    const char* close = quickStringClose(p, end);
    if (close == nullptr) return false;
    const Index at = indexOf(next);
    addString(p + 1, close);
    const std::string_view k(p + 1, static_cast<std::size_t>(close - p - 1));
    const std::uint32_t slot = keySlot(k);
    std::uint64_t& word = top->keyBits[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63u);
    if ((word & bit) != 0) [[unlikely]] shadowEarlier(d, base, top->at, at, k);
    word |= bit;
    p = close + 1;
  }
  if (p == end || *p != ':') {
    skipSpace();
    if (p == end || *p != ':') return false;
  }
  ++p;
  goto value;
element:
  ++count;
value:
  if (p == end) return false;
  if (isJsonSpace(*p)) [[unlikely]] {
    skipSpace();
    if (p == end) return false;
  }
  switch (*p) {
    case '{':
    case '[': goto openContainer;
    case '"': {
      const char* close = quickStringClose(p, end);
      if (close == nullptr) return false;
      addString(p + 1, close);
      p = close + 1;
      break;
    }
    case 't':
      if (end - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
      addScalar(Kind::Bool).scalar.b = true;
      p += 4;
      break;
    case 'f':
      if (end - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
      addScalar(Kind::Bool).scalar.b = false;
      p += 5;
      break;
    case 'n':
      if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
      addScalar(Kind::Null);
      p += 4;
      break;
    default: {
      const char* start = p;
      const bool negative = *p == '-';
      if (negative) ++p;
      if (p == end || !isDigit(*p)) return false;
      std::uint64_t magnitude = 0;
      const char* digits = p;
      if (*p == '0') {
        ++p;
      } else {
        while (p != end && isDigit(*p)) magnitude = magnitude * 10 + static_cast<unsigned>(*p++ - '0');
      }
      bool integral = true;
      if (p != end && *p == '.') {
        integral = false;
        ++p;
        if (p == end || !isDigit(*p)) return false;
        while (p != end && isDigit(*p)) ++p;
      }
      if (p != end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        if (p != end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !isDigit(*p)) return false;
        while (p != end && isDigit(*p)) ++p;
      }
      if (integral && p - digits <= 18) {
        const auto n = static_cast<std::int64_t>(magnitude);
        addScalar(Kind::Int).scalar.i = negative ? -n : n;
      } else {
        Kind kind = Kind::Double;
        std::uint64_t bits = 0;
        if (!quickLongNumber(start, p, integral, negative, kind, bits)) return false;
        addScalar(kind).scalar.u = bits;
      }
    }
  }
afterValue:
  if (p == end) return false;
  if (isJsonSpace(*p)) [[unlikely]] {
    skipSpace();
    if (p == end) return false;
  }
  if (*p == ',') {
    ++p;
    if (isArray) goto element;
    goto member;
  }
  if (*p != (isArray ? ']' : '}')) return false;
  ++p;
closeContainer: {
  Node& n = base[top->at];
  n.head = Node::makeHead(isArray ? Kind::Array : Kind::Object, 0, indexOf(next));
  n.scalar.span.length = count;
}
  --top;
  if (top != levels) {
    count = top->count;
    isArray = top->isArray;
    goto afterValue;
  }
  skipSpace();
  if (p != end) return false;
  d.nodes_.resize(static_cast<std::size_t>(next - base));
  return true;
}

namespace {

// The node array of the last document a thread let go of, for the next one the thread parses:
// record decoders parse one reply after another, and a fresh array each time costs more than
// the parse of a small reply. Kept while it is no larger than kSpareNodesBytes.
template <class Nodes>
struct SpareNodes {
  static constexpr std::size_t kSpareNodesBytes = 64 * 1024;
  Nodes nodes;
  ~SpareNodes() { gone = true; }
  // Set once the thread's spare has been destroyed (the thread is ending): a document let
  // go of after that frees its array as usual. A plain flag, valid to the thread's end.
  static thread_local bool gone;
};
template <class Nodes>
thread_local bool SpareNodes<Nodes>::gone = false;

template <class Nodes>
SpareNodes<Nodes>& spareNodes() {
  static thread_local SpareNodes<Nodes> spare;
  return spare;
}

}  // namespace

Document::~Document() {
  if (nodes_.capacity() == 0 || nodes_.capacity() * sizeof(Node) > SpareNodes<Nodes>::kSpareNodesBytes ||
      SpareNodes<Nodes>::gone) {
    return;
  }
  SpareNodes<Nodes>& spare = spareNodes<Nodes>();
  if (spare.nodes.capacity() < nodes_.capacity()) {
    nodes_.clear();
    spare.nodes.swap(nodes_);
  }
}

std::optional<Document> Document::parse(std::string_view text, Error* error) {
  Document d;
  d.text_ = text;
  if (!SpareNodes<Nodes>::gone) {
    SpareNodes<Nodes>& spare = spareNodes<Nodes>();
    if (spare.nodes.capacity() != 0) d.nodes_.swap(spare.nodes);
  }
  // The builder writes the nodes in place: the array is sized to all it can hold (writing
  // nothing), or to a first guess.
  d.nodes_.resize(std::max(d.nodes_.capacity(), text.size() / 6 + 16));
  if (DocumentBuilder::parseQuick(d)) return d;
  // What the quick reading leaves: escapes, deep nesting, a byte order mark, and every error.
  DocumentBuilder builder(d);
  Reader<DocumentBuilder> reader(text, builder);
  if (reader.document()) return d;
  if (error) *error = parseError(reader.failure);
  return std::nullopt;
}

Document::Index Document::scanMembers(Index object, std::string_view key, Index* hint) const {
  const Index begin = first(object);
  const Index end = nodes_[object].end();
  const Index start = hint && *hint > begin && *hint < end ? *hint : begin;
  const auto scan = [&](Index from, Index to) -> Index {
    for (Index i = from; i < to; i = nodes_[i + 1].end()) {
      if (isKey(i, key)) {
        if (hint) *hint = nodes_[i + 1].end();
        return i + 1;
      }
    }
    return root();
  };
  if (const Index found = scan(start, end); found != root()) return found;
  if (start != begin) return scan(begin, start);
  return root();
}

Value Document::toValue(Index i) const {
  const Node& n = nodes_[i];
  switch (n.kind()) {
    case Kind::Null: return Value(platform::null);
    case Kind::Bool: return Value(n.scalar.b);
    case Kind::Int: return Value(n.scalar.i);
    case Kind::UInt: return Value(n.scalar.u);
    case Kind::Double: return Value(n.scalar.d);
    case Kind::String: return Value(std::string(string(i)));
    case Kind::Array: {
      Array a;
      a.reserve(n.scalar.span.length);
      for (Index e = first(i); e < n.end(); e = nodes_[e].end()) a.push_back(toValue(e));
      return Value(std::move(a));
    }
    case Kind::Object: {
      Dict d;
      for (Index k = first(i); k < n.end(); k = nodes_[k + 1].end()) d.insert_or_assign(std::string(string(k)), toValue(k + 1));
      return Value(std::move(d));
    }
  }
  return Value();
}

namespace {

// Writes a finite double in the shortest form that reads back to the same bits (std::to_chars
// picks the shortest digits, and of those the closest), laid out so that it always reads back
// as a double: "2.0", "0.001", "1e-05", "1.5e+300", "123456789012345.0", "-0.0". Plain
// notation is used while the decimal point falls within 15 digits of the first one and no
// more than 4 zeros follow the point; an exponent has a sign and at least two digits.
// Returns the length written into out (at most 32 bytes).
std::size_t formatDoubleLaidOut(double d, char* out) {
  char* p = out;
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  // Shortest digits in scientific form: "d.ddde+XX" or "de-XX".
  char sci[32];
  const auto result = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  char digits[20];
  int length = 0;
  const char* c = sci;
  for (; c != result.ptr && *c != 'e'; ++c) {
    if (*c != '.') digits[length++] = *c;
  }
  int exponent = 0;
  std::from_chars(c + 1 + (c[1] == '+' ? 1 : 0), result.ptr, exponent);
  // The value is 0.digits times 10 to the power n.
  const int n = exponent + 1;
  constexpr int kMaxPlain = 15;
  constexpr int kMinPlain = -4;
  if (length <= n && n <= kMaxPlain) {
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
    std::memset(p, '0', static_cast<std::size_t>(n - length));
    p += n - length;
    *p++ = '.';
    *p++ = '0';
  } else if (0 < n && n <= kMaxPlain) {
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    *p++ = '.';
    std::memcpy(p, digits + n, static_cast<std::size_t>(length - n));
    p += length - n;
  } else if (kMinPlain < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-n));
    p += -n;
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(length - 1));
      p += length - 1;
    }
    *p++ = 'e';
    int e = n - 1;
    *p++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, e).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// Appends s as a JSON string: runs of bytes that need no escape are copied in one go; only
// quote, backslash and control characters are escaped, non-ASCII text is left as UTF-8.
bool writeString(std::string& out, std::string_view s, std::string& why) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (plainRun(s, 0) == s.size()) {
    // Nothing to escape or check: the text between quotes, in one go.
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return true;
  }
  out += '"';
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    i = plainRun(s, i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(s, i);
      if (length == 0) {
        why = fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", i, c);
        return false;
      }
      i += length;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

}  // namespace

std::size_t formatDouble(double d, char* out) {
  // JSON has no text for NaN or an infinity; callers refuse them first, but a slip must not
  // read or write outside what is documented.
  if (!std::isfinite(d)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // Between 1e-4 and 1e15 the layout above is plain notation with the shortest digits: what
  // std::to_chars writes when it picks plain notation, with ".0" added to an integer.
  const double magnitude = std::fabs(d);
  if (magnitude >= 1e-4 && magnitude < 1e15) {
    // A whole number of sixteenths (times and distances often are) has an exact decimal form
    // of at most four fraction digits. With 15 significant digits or fewer it is the shortest
    // form that reads back (two different decimals of 15 digits never read as the same
    // double), so it is written straight, without the search for the shortest digits.
    const double sixteenths = magnitude * 16.0;
    const auto m = static_cast<std::uint64_t>(sixteenths);
    if (static_cast<double>(m) == sixteenths) {
      const std::uint64_t whole = m >> 4;
      char* p = out;
      if (d < 0) *p++ = '-';
      p = std::to_chars(p, p + 24, whole).ptr;
      *p++ = '.';
      if (const auto fraction = static_cast<unsigned>(m & 15u); fraction == 0) {
        *p++ = '0';
        return static_cast<std::size_t>(p - out);
      } else {
        // fraction/16 = fraction * 625 / 10000: four digits, trailing zeros dropped.
        unsigned digits = fraction * 625u;
        int length = 4;
        while (digits % 10 == 0) {
          digits /= 10;
          --length;
        }
        const int wholeDigits = whole == 0 ? 0 : static_cast<int>(p - out) - 1 - (d < 0 ? 1 : 0);
        if (wholeDigits + length <= 15) {
          for (int k = length - 1; k >= 0; --k) {
            p[k] = static_cast<char>('0' + digits % 10);
            digits /= 10;
          }
          return static_cast<std::size_t>(p + length - out);
        }
      }
    }
    const auto result = std::to_chars(out, out + 32, d);
    const auto length = static_cast<std::size_t>(result.ptr - out);
    if (result.ec == std::errc() && std::memchr(out, 'e', length) == nullptr) {
      if (std::memchr(out, '.', length) != nullptr) return length;
      std::memcpy(out + length, ".0", 2);
      return length + 2;
    }
  }
  return formatDoubleLaidOut(d, out);
}

bool isPlainString(std::string_view s) { return plainRun(s, 0) == s.size(); }

namespace {

template <class Integer>
void writeInteger(std::string& out, Integer n) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

bool writeDouble(std::string& out, double d, std::string& why) {
  if (!std::isfinite(d)) {
    why = fmt::format("Invalid number value ({}) in JSON write", d);
    return false;
  }
  char buffer[40];
  const std::size_t length = formatDouble(d, buffer);
  out.append(buffer, length);
  return true;
}

// Writes a Value as compact JSON text straight into one string: object keys in their sorted
// order, and doubles always with a fraction or exponent so that they read back as doubles.
class Writer {
 public:
  std::string out;
  std::string why;

  bool value(const Value& v, int depth) {
    if (depth > kMaxDepth) {
      why = "nesting too deep";
      return false;
    }
    switch (v.kind()) {
      case Value::Kind::Null: out += "null"; return true;
      case Value::Kind::Bool: out += *v.toBool() ? "true" : "false"; return true;
      case Value::Kind::Int: writeInteger(out, *v.toInt64()); return true;
      case Value::Kind::UInt: writeInteger(out, *v.toUInt64()); return true;
      case Value::Kind::Double: return writeDouble(out, *v.toDouble(), why);
      case Value::Kind::String: return writeString(out, *v.string(), why);
      case Value::Kind::Array: {
        out += '[';
        bool first = true;
        for (const Value& e : *v.array()) {
          if (e.isAbsent()) {
            why = "an array holds an absent value";
            return false;
          }
          if (!first) out += ',';
          first = false;
          if (!value(e, depth + 1)) return false;
        }
        out += ']';
        return true;
      }
      case Value::Kind::Dict: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : *v.dict()) {
          if (e.isAbsent()) continue;
          if (!first) out += ',';
          first = false;
          if (!writeString(out, k, why)) return false;
          out += ':';
          if (!value(e, depth + 1)) return false;
        }
        out += '}';
        return true;
      }
      case Value::Kind::Absent:
      case Value::Kind::Bytes:
      case Value::Kind::Date:
      case Value::Kind::Object:
        why = fmt::format("Invalid type in JSON write ({})", Value::kindName(v.kind()));
        return false;
    }
    return false;
  }
};

}  // namespace

std::optional<Value> parse(std::string_view text, Error* error) {
  ValueBuilder builder;
  Reader<ValueBuilder> reader(text, builder);
  if (reader.document()) return std::move(builder.root);
  if (error) *error = parseError(reader.failure);
  return std::nullopt;
}

std::optional<std::string> write(const Value& value, Error* error) {
  Writer writer;
  writer.out.reserve(256);
  if (writer.value(value, 0)) return std::move(writer.out);
  if (error) *error = coding::writeError(writer.why);
  return std::nullopt;
}

bool appendValue(std::string& out, const Value& value, std::string& why) {
  Writer writer;
  writer.out = std::move(out);
  const bool ok = writer.value(value, 0);
  out = std::move(writer.out);
  if (!ok) why = std::move(writer.why);
  return ok;
}

bool appendString(std::string& out, std::string_view s, std::string& why) { return writeString(out, s, why); }

void appendInteger(std::string& out, std::int64_t n) { writeInteger(out, n); }

bool appendDouble(std::string& out, double d, std::string& why) { return writeDouble(out, d, why); }

}  // namespace velmora::platform::json
