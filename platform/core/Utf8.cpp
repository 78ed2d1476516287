#include "platform/core/Utf8.h"

namespace velmora::platform {

namespace {

// What a lead byte of two to four bytes asks of the bytes after it: how many make the
// sequence, and the range the first of them must fall in (the others are 0x80-0xBF). A byte
// that leads no such sequence (ASCII, a continuation byte, 0xC0, 0xC1, 0xF5-0xFF) has length 0.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead leadOf(unsigned char lead) {
  Lead out;
  if (lead >= 0xC2 && lead <= 0xDF) {
    out.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    out.length = 3;
    if (lead == 0xE0) out.low = 0xA0;
    if (lead == 0xED) out.high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    out.length = 4;
    if (lead == 0xF0) out.low = 0x90;
    if (lead == 0xF4) out.high = 0x8F;
  }
  return out;
}

// Whether text[i + n], the n-th byte after a lead, may follow it.
bool follows(const Lead& lead, std::size_t n, unsigned char b) {
  return n == 1 ? b >= lead.low && b <= lead.high : b >= 0x80 && b <= 0xBF;
}

// The bytes from text[i] that begin a well-formed sequence without completing it (at least 1:
// a byte that begins none stands alone).
std::size_t illFormedLength(std::string_view text, std::size_t i) {
  const Lead lead = leadOf(static_cast<unsigned char>(text[i]));
  if (lead.length == 0) return 1;
  std::size_t n = 1;
  while (n < lead.length && i + n < text.size() && follows(lead, n, static_cast<unsigned char>(text[i + n]))) ++n;
  return n;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto first = static_cast<unsigned char>(text[i]);
  if (first < 0x80) return 1;
  const Lead lead = leadOf(first);
  if (lead.length == 0 || i + lead.length > text.size()) return 0;
  for (std::size_t n = 1; n < lead.length; ++n) {
    if (!follows(lead, n, static_cast<unsigned char>(text[i + n]))) return 0;
  }
  return lead.length;
}

std::string toValidUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    i += illFormedLength(text, i);
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace velmora::platform
