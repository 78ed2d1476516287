#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// A 128-bit UUID. Its one text form is canonical UPPER-case 8-4-4-4-12
// ("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"): beacon identities are compared as text, so
// every UUID string the SDK produces goes through string().
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's cryptographic random source.
  static Uuid random();
  // Reads the 8-4-4-4-12 form in either case; anything else is nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  // Canonical upper-case form of a UUID text, or nullopt when it is not one.
  static std::optional<std::string> canonical(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string string() const;
  bool isNil() const;

  friend constexpr bool operator==(const Uuid& a, const Uuid& b) { return a.bytes_ == b.bytes_; }
  // Byte by byte, as the text form sorts; two 64-bit words read big-endian give that order
  // without a byte loop (ordered maps keyed by Uuid compare on every lookup).
  friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    if (const auto h = a.high() <=> b.high(); h != 0) return h;
    return a.low() <=> b.low();
  }

  // The 8 bytes at `p` as a big-endian word: one load (and a byte swap on little-endian
  // machines) at run time.
  static constexpr std::uint64_t bigEndianWord(const std::uint8_t* p) {
    if (!std::is_constant_evaluated()) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      return w;
    }
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | p[i];
    return w;
  }

 private:
  constexpr std::uint64_t high() const { return bigEndianWord(bytes_.data()); }
  constexpr std::uint64_t low() const { return bigEndianWord(bytes_.data() + 8); }

  Bytes bytes_{};
};

// For unordered containers keyed by Uuid: the bytes are random enough that folding the two
// words is a good hash.
struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept {
    const std::uint64_t h = Uuid::bigEndianWord(u.bytes().data());
    const std::uint64_t l = Uuid::bigEndianWord(u.bytes().data() + 8);
    return static_cast<std::size_t>((h ^ (l * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL >> 7 ^ l);
  }
};

}  // namespace velmora::platform
