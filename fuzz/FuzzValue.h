// Values built from fuzz bytes, for the round-trip targets: each reads its input as a
// recipe for one value (kinds, numbers, text and nesting all taken from the bytes) and
// checks that encoding then decoding gives the same value back.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/core/Value.h"

namespace velmora::fuzz {

struct ByteReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint64_t bits(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  // A length byte, then that many bytes (fewer when the input runs out).
  std::string text() {
    std::size_t n = byte();
    if (n == 0xFF) n = 256 * static_cast<std::size_t>(byte());  // longer runs, up to 64 KiB
    n = std::min(n, size - std::min(at, size));
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }
};

// Which kinds the codec under test keeps.
struct ValueKinds {
  bool null = false;
  bool bytes = false;
  bool dates = false;
  bool nonFiniteDoubles = false;
  // The most levels of arrays and dictionaries a value holds (a top-level container is one
  // level); where one more would start, a scalar stands instead.
  std::size_t maxDepth = 16;
};

// Text made valid UTF-8 without NUL: each byte that is not part of a well-formed sequence
// becomes a code point of its own (U+0080..U+00FF as two bytes), NUL becomes U+2400.
inline std::string validText(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Decode to reject overlong forms, surrogates and values past U+10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (c == 0) {
      out += "\xE2\x90\x80";
      i += 1;
    } else if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      i += 1;
    }
  }
  return out;
}

inline platform::Value valueFrom(ByteReader& r, const ValueKinds& kinds, std::size_t depth = 0) {
  using platform::Value;
  const std::uint8_t kind = r.byte();
  switch (kind % 10) {
    case 0: return (kind & 0x10) != 0;
    case 1: return static_cast<std::int64_t>(r.bits(kind & 0x10 ? 8 : 2));
    case 2: {
      // Unsigned integers up to the largest int64 (a larger one no codec here keeps).
      return r.bits(8) >> 1;
    }
    case 3: {
      const std::uint64_t bits = r.bits(8);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      if (!kinds.nonFiniteDoubles && !std::isfinite(d)) d = static_cast<double>(static_cast<std::int64_t>(bits));
      return d;
    }
    case 4: return validText(r.text());
    case 5: {
      if (!kinds.bytes) return validText(r.text());
      const std::string b = r.text();
      return platform::Bytes(b.begin(), b.end());
    }
    case 6: {
      if (!kinds.dates) return static_cast<std::int64_t>(r.bits(4));
      // 1933-12-14 .. 2069-01-18, to the microsecond, away from the second before 2001.
      constexpr std::int64_t kReference = 978'307'200'000'000;
      constexpr std::int64_t kSpan = 2'140'000'000'000'000;
      std::int64_t offset = static_cast<std::int64_t>(r.bits(8) % (2 * static_cast<std::uint64_t>(kSpan))) - kSpan;
      if (offset < 0 && offset > -1'000'000) offset -= 1'000'000;
      return platform::Date::fromUnixMicros(kReference + offset);
    }
    case 7: {
      if (depth >= kinds.maxDepth) return (kind & 0x10) != 0;
      platform::Array a;
      const std::size_t n = r.byte() % 24;
      for (std::size_t i = 0; i < n && !r.empty(); ++i) {
        // Equal elements are common (flags, repeated names): some arrays repeat a scalar.
        // Containers are not repeated, so a value stays about as large as its input.
        const Value* earlier = a.empty() ? nullptr : &a[r.byte() % a.size()];
        if ((kind & 0x20) != 0 && earlier && !earlier->array() && !earlier->dict()) {
          a.push_back(*earlier);
        } else {
          a.push_back(valueFrom(r, kinds, depth + 1));
        }
      }
      return Value(std::move(a));
    }
    case 8: {
      if (depth >= kinds.maxDepth) return (kind & 0x10) != 0;
      platform::Dict d;
      const std::size_t n = r.byte() % 16;
      for (std::size_t i = 0; i < n && !r.empty(); ++i) {
        std::string key = validText(r.text());
        d.insert_or_assign(std::move(key), valueFrom(r, kinds, depth + 1));
      }
      return Value(std::move(d));
    }
    default:
      if (kinds.null) return Value(platform::Null{});
      return (kind & 0x10) != 0;
  }
}

}  // namespace velmora::fuzz
