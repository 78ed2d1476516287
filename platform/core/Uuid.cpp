/*
 * Makes, reads and writes 16-byte UUIDs. random() fills the bytes from the crypto source and then
 * stamps the version and variant bits. parse() reads the dashed hex form into bytes, and string()
 * writes the bytes back in upper case, so canonical() is just parse followed by string.
 */
#include "platform/core/Uuid.h"

#include "platform/crypto/RandomBytes.h"

namespace velmora::platform {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::random() {
  Bytes b{};
  crypto::fillRandom(b);  // throws when the system random source fails
  // Keeps the low nibble and sets the high nibble to 4, so text position 14 reads '4'.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so text position 19 is 8, 9, A or B.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes b{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Dashes sit at offsets 8, 13, 18 and 23. With the length fixed at 36, the pairs stay aligned:
    // exactly 16 pairs are read, out never passes 15, and i + 1 stays in range.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::optional<std::string> Uuid::canonical(std::string_view text) {
  if (auto u = parse(text)) return u->string();
  return std::nullopt;
}

std::string Uuid::string() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Written in place into a string of the final length: no per-character growth checks.
  std::string s(36, '-');
  char* out = s.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // the dash already there
    *out++ = kHex[bytes_[i] >> 4];
    *out++ = kHex[bytes_[i] & 0x0F];
  }
  return s;
}

bool Uuid::isNil() const {
  for (auto v : bytes_) {
    if (v != 0) return false;
  }
  return true;
}

}  // namespace velmora::platform
