#include "platform/core/Json.h"
#include "platform/core/JsonKeyHash.h"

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
// The builder takes: open(isArray), key(view), string(view), scalar(x) for the other kinds
// (bool, Null, std::int64_t, std::uint64_t, double), and close(count) with the number of
// elements or members the container held; the views last until the next call.
template <class Builder>
class Reader {
 public:
  Reader(std::string_view text, Builder& builder)
      : p_(text.data()), end_(text.data() + text.size()), begin_(text.data()), builder_(builder) {}

  bool document() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    skipSpace();
    if (p_ == end_) return fail("unexpected end of input; expected '[' or '{'");
    if (*p_ != '{' && *p_ != '[') return fail("top-level value is not an object or an array");
    if (!parseContainers()) return false;
    skipSpace();
    if (p_ != end_) return fail("trailing data");
    return true;
  }

  std::string failure;

 private:
  bool fail(std::string_view why) {
    if (failure.empty()) failure = fmt::format("{} at byte {}", why, p_ - begin_);
    return false;
  }

  template <class T>
  bool emit(T value) {
    builder_.scalar(value);
    return true;
  }

  void skipSpace() {
    // Compact text has no space at all: one test says so.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  // Opens a container at *p_ ('{' or '['); false when too deep.
  bool open() {
    if (depth_ >= kMaxDepth) return fail("nesting too deep");
    const bool isArray = *p_++ == '[';
    const auto bit = std::uint64_t{1} << (depth_ & 63);
    if (isArray) {
      arrays_[depth_ >> 6] |= bit;
    } else {
      arrays_[depth_ >> 6] &= ~bit;
    }
    counts_[depth_] = 0;
    ++depth_;
    builder_.open(isArray);
    return true;
  }

  bool innermostIsArray() const {
    const int top = depth_ - 1;
    return (arrays_[top >> 6] >> (top & 63)) & 1u;
  }

  // Reads a key and its colon; false on error.
  bool key() {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return fail("expected a string key");
    std::string_view k;
    if (!shortString(k)) return false;
    builder_.key(k);
    // Compact text has the colon right after the key.
    if (p_ == end_ || *p_ != ':') {
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    }
    ++p_;
    return true;
  }

  bool parseContainers() {
    if (!open()) return false;
    // After an open: the container may close at once, else a member follows.
    bool first = true;
    bool isArray = innermostIsArray();  // whether the innermost open container is an array
    for (;;) {
      skipSpace();
      if (p_ == end_) return fail("unexpected end of input");
      const char closer = isArray ? ']' : '}';
      if (*p_ == closer && first) {
        ++p_;
      } else {
        if (!first) {
          if (*p_ == closer) {
            ++p_;
          } else if (*p_ == ',') {
            ++p_;
          } else {
            return fail(isArray ? "expected ',' or ']'" : "expected ',' or '}'");
          }
        }
        if (first || p_[-1] == ',') {
          ++counts_[depth_ - 1];
          if (!isArray && !key()) return false;
          skipSpace();
          if (p_ == end_) return fail("unexpected end of input; expected a value");
          if (*p_ == '{' || *p_ == '[') {
            isArray = *p_ == '[';
            if (!open()) return false;
            first = true;
            continue;
          }
          if (*p_ == '"') {
            std::string_view text;
            if (!shortString(text)) return false;
            builder_.string(text);
          } else {
            if (!scalar()) return false;
          }
          first = false;
          continue;
        }
      }
      // The top container closed.
      --depth_;
      builder_.close(counts_[depth_]);
      if (depth_ == 0) return true;
      isArray = innermostIsArray();
      first = false;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    fail("invalid literal");
    return false;
  }

  // true, false, null or a number.
  bool scalar() {
    switch (*p_) {
      case 't': return literal("true") && (builder_.scalar(true), true);
      case 'f': return literal("false") && (builder_.scalar(false), true);
      case 'n': return literal("null") && (builder_.scalar(platform::null), true);
      default: return number();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return fail("invalid number or value");
    // The integer part's value as it is scanned, while it surely fits (18 digits).
    std::uint64_t magnitude = 0;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) magnitude = magnitude * 10 + static_cast<unsigned>(*p_++ - '0');
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number: expected a digit after '.'");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number: expected a digit in the exponent");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integral && p_ - digits <= 18) {
      const auto n = static_cast<std::int64_t>(magnitude);
      return emit(negative ? -n : n);
    }
    if (integral) {
      // Integers keep their kind: Int when they fit in int64, else UInt when they fit in
      // uint64; larger ones become doubles.
      if (negative) {
        std::int64_t n = 0;
        const auto r = std::from_chars(start, p_, n);
        if (r.ec == std::errc() && r.ptr == p_) return emit(n);
      } else {
        std::uint64_t n = 0;
        const auto r = std::from_chars(start, p_, n);
        if (r.ec == std::errc() && r.ptr == p_) {
          if (n <= static_cast<std::uint64_t>(INT64_MAX)) return emit(static_cast<std::int64_t>(n));
          return emit(n);
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ptr != p_) return fail("invalid number");
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest double (zero or a subnormal), as strtod gives it;
      // overflow is refused.
      if (!std::isfinite(std::strtod(std::string(start, p_).c_str(), nullptr))) return fail("number overflow");
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
    }
    return emit(d);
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

  // Reads a string at *p_ == '"' as string() does, shorter ones (most keys) at once: when
  // the first byte of the sixteen after the quote that needs a look is the closing quote.
  [[gnu::always_inline]] bool shortString(std::string_view& out) {
#if defined(__SSE2__)
    if (end_ - p_ > 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 1));
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
          _mm_cmplt_epi8(w, _mm_set1_epi8(0x20)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) {
        const auto length = static_cast<std::size_t>(__builtin_ctz(mask));
        if (p_[1 + length] == '"') {
          out = std::string_view(p_ + 1, length);
          p_ += length + 2;
          return true;
        }
      }
    }
#endif
    return string(out);
  }

  // Reads a string at *p_ == '"'. Without escapes, out is the bytes in the text; else the
  // string is unescaped into a buffer of the reader's, which the next string reuses.
  bool string(std::string_view& out) {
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
  // The open containers, outermost first: whether each is an array (one bit each), and how
  // many elements or members it has so far.
  int depth_ = 0;
  std::uint64_t arrays_[(kMaxDepth + 63) / 64] = {};
  std::uint32_t counts_[kMaxDepth];
  std::string scratch_;
};

// Builds the Value tree of a document.
class ValueBuilder {
 public:
  void open(bool isArray) { stack_.push_back(Frame{isArray ? Value(Array{}) : Value(Dict{}), {}, isArray}); }
  void key(std::string_view k) { stack_.back().key.assign(k); }
  void string(std::string_view s) { add(Value(std::string(s))); }
  template <class T>
  void scalar(T v) {
    add(Value(v));
  }
  void close(std::uint32_t) {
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

// Builds a Document's flat nodes: each container's node is followed by what it holds, an
// object's as key and value nodes in turn; a container learns where it ends when it closes.
class DocumentBuilder {
 public:
  using Kind = Document::Kind;
  using Index = Document::Index;

  explicit DocumentBuilder(Document& document) : d_(document) {}

  void open(bool isArray) {
    const Index at = push(isArray ? Kind::Array : Kind::Object);
    if (static_cast<std::size_t>(depth_) == openCapacity_) growOpen();
    open_[static_cast<std::size_t>(depth_++)] = Open{at, {}};
  }

  void key(std::string_view k) {
    const Index at = pushString(k);
    d_.nodes_[at].end = at + 1;
    shadowEarlier(open_[static_cast<std::size_t>(depth_ - 1)], at, k);
  }

  void string(std::string_view s) {
    const Index at = pushString(s);
    d_.nodes_[at].end = at + 1;
  }

  void scalar(Null) { node(Kind::Null); }
  void scalar(bool b) { node(Kind::Bool).scalar.b = b; }
  void scalar(std::int64_t i) { node(Kind::Int).scalar.i = i; }
  void scalar(std::uint64_t u) { node(Kind::UInt).scalar.u = u; }
  void scalar(double d) { node(Kind::Double).scalar.d = d; }

  void close(std::uint32_t count) {
    Document::Node& n = d_.nodes_[open_[static_cast<std::size_t>(--depth_)].at];
    n.end = static_cast<Index>(d_.nodes_.size());
    n.length = count;
  }

 private:
  struct Open {
    Index at;
    std::uint64_t keyBits[4];  // a cheap filter of the keys seen, to look for duplicates rarely
  };

  // A scalar's node, filled in place: a node built aside and copied in costs a stalled wide
  // load.
  Document::Node& node(Kind kind) {
    const auto end = static_cast<Index>(d_.nodes_.size() + 1);
    Document::Node& n = d_.nodes_.emplace_back();
    n.kind = kind;
    n.end = end;
    return n;
  }

  Index push(Kind kind) {
    d_.nodes_.emplace_back().kind = kind;
    return static_cast<Index>(d_.nodes_.size() - 1);
  }

  Index pushString(std::string_view s) {
    const Index at = push(Kind::String);
    Document::Node& n = d_.nodes_[at];
    n.length = static_cast<std::uint32_t>(s.size());
    const char* text = d_.text_.data();
    if (s.data() >= text && s.data() + s.size() <= text + d_.text_.size()) {
      n.scalar.offset = static_cast<std::uint64_t>(s.data() - text);
    } else {
      n.inText = false;
      n.scalar.offset = d_.owned_.size();
      d_.owned_.append(s);
    }
    return at;
  }

  // A key seen before in the same object: the earlier one no longer counts.
  void shadowEarlier(Open& top, Index key, std::string_view k) {
    // One bit of 256 per key, from its length and four of its bytes: with the few keys of
    // a record, two different keys rarely share one, so the scan below rarely runs.
    const std::uint32_t slot = keyHash(k) >> 24;
    std::uint64_t& word = top.keyBits[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63u);
    if (word & bit) {
      for (Index i = Document::first(top.at); i < key; i = d_.nodes_[i + 1].end) {
        if (!d_.nodes_[i].shadowed && d_.string(i) == k) d_.nodes_[i].shadowed = true;
      }
    }
    word |= bit;
  }

  // Deeper documents move the open containers to the heap.
  void growOpen() {
    std::vector<Open> more(openCapacity_ * 2);
    std::copy(open_, open_ + openCapacity_, more.begin());
    spilled_ = std::move(more);
    open_ = spilled_.data();
    openCapacity_ = spilled_.size();
  }

  Document& d_;
  int depth_ = 0;
  // The open containers, outermost first: on the stack while they are few.
  Open shallow_[32];
  Open* open_ = shallow_;
  std::size_t openCapacity_ = 32;
  std::vector<Open> spilled_;
};

namespace {

// The node array of the last document a thread let go of, for the next one the thread parses:
// record decoders parse one reply after another, and a fresh array each time costs more than
// the parse of a small reply. Kept while it is no larger than kSpareNodesBytes.
template <class Node>
struct SpareNodes {
  static constexpr std::size_t kSpareNodesBytes = 64 * 1024;
  std::vector<Node> nodes;
  ~SpareNodes() { gone = true; }
  // Set once the thread's spare has been destroyed (the thread is ending): a document let
  // go of after that frees its array as usual. A plain flag, valid to the thread's end.
  static thread_local bool gone;
};
template <class Node>
thread_local bool SpareNodes<Node>::gone = false;

template <class Node>
SpareNodes<Node>& spareNodes() {
  static thread_local SpareNodes<Node> spare;
  return spare;
}

}  // namespace

Document::~Document() {
  if (nodes_.capacity() == 0 || nodes_.capacity() * sizeof(Node) > SpareNodes<Node>::kSpareNodesBytes ||
      SpareNodes<Node>::gone) {
    return;
  }
  SpareNodes<Node>& spare = spareNodes<Node>();
  if (spare.nodes.capacity() < nodes_.capacity()) {
    nodes_.clear();
    spare.nodes.swap(nodes_);
  }
}

std::optional<Document> Document::parse(std::string_view text, Error* error) {
  Document d;
  d.text_ = text;
  if (!SpareNodes<Node>::gone) {
    SpareNodes<Node>& spare = spareNodes<Node>();
    if (spare.nodes.capacity() != 0) d.nodes_.swap(spare.nodes);
  }
  d.nodes_.reserve(text.size() / 6 + 16);
  DocumentBuilder builder(d);
  Reader<DocumentBuilder> reader(text, builder);
  if (reader.document()) return d;
  if (error) *error = parseError(reader.failure);
  return std::nullopt;
}

Document::Index Document::scanMembers(Index object, std::string_view key, Index* hint) const {
  const Index begin = first(object);
  const Index end = nodes_[object].end;
  const Index start = hint && *hint > begin && *hint < end ? *hint : begin;
  const auto scan = [&](Index from, Index to) -> Index {
    for (Index i = from; i < to; i = nodes_[i + 1].end) {
      if (isKey(i, key)) {
        if (hint) *hint = nodes_[i + 1].end;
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
  switch (n.kind) {
    case Kind::Null: return Value(platform::null);
    case Kind::Bool: return Value(n.scalar.b);
    case Kind::Int: return Value(n.scalar.i);
    case Kind::UInt: return Value(n.scalar.u);
    case Kind::Double: return Value(n.scalar.d);
    case Kind::String: return Value(std::string(string(i)));
    case Kind::Array: {
      Array a;
      a.reserve(n.length);
      for (Index e = first(i); e < n.end; e = nodes_[e].end) a.push_back(toValue(e));
      return Value(std::move(a));
    }
    case Kind::Object: {
      Dict d;
      for (Index k = first(i); k < n.end; k = nodes_[k + 1].end) d.insert_or_assign(std::string(string(k)), toValue(k + 1));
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
