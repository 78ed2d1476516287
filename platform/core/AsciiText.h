#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// Character classes and case of ASCII only, the same in every locale. The C library's
// isalpha, toupper and the like follow the process's locale: in a Turkish one 'i' upper-cases
// to a byte that is not 'I', and in a single-byte locale bytes above 127 count as letters.
// Protocol texts (keys, header names, hex digits, tokens) take these instead.
constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiAlpha(char c) { return isAsciiUpper(c) || isAsciiLower(c); }
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
constexpr bool isAsciiHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char toAsciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toAsciiUpper(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toAsciiLower(c);
  return out;
}
inline std::string asciiUppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toAsciiUpper(c);
  return out;
}

// Case-insensitive equality over ASCII letters only, as protocol tokens (header names, URL
// schemes) compare; other bytes must match exactly, whatever the locale.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toAsciiLower(a[i]) != toAsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace velmora::platform
