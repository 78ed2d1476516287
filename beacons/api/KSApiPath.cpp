/*
 * Builds request paths by putting values into "%@" placeholders, each value percent-escaped so it
 * stays one segment. KSApiPath scans only the part before the first "?" and hands each value to
 * KSApiEscapePathSegment, which uses staysInSegment to choose which bytes pass through unchanged.
 */
#include "beacons/api/KSApiPath.h"

#include <array>

namespace velmora::kestrine {

namespace {

// The byte is tested unsigned, so every byte of 0x80 and above falls to default and is escaped.
bool staysInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string KSApiEscapePathSegment(std::string_view segment) {
  // "." and ".." would be read as "this folder" and "the parent folder" when the URL is
  // resolved: their dots are escaped so the value stays a segment of its own.
  if (segment == "." || segment == "..") return segment.size() == 1 ? "%2E" : "%2E%2E";
  // Upper-case digits: a space (0x20) becomes "%20", and a byte 0xE9 splits into 14 and 9, giving
  // "%E9".
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    // The cast keeps c >> 4 within 0 to 15 for high bytes, which as a signed char would index hex
    // with a negative value.
    auto c = static_cast<unsigned char>(ch);
    if (staysInSegment(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string KSApiPath(std::string_view pathTemplate, std::initializer_list<std::string_view> values) {
  const auto query = pathTemplate.find('?');
  std::string_view path = pathTemplate.substr(0, query);
  std::string out;
  auto next = values.begin();
  std::size_t i = 0;
  while (i < path.size()) {
    // Near the end compare sees one character, so a trailing lone "%" is copied; once values run
    // out every further "%@" is copied literally. For example, "/beacons/%@/logs" with "a b" gives
    // "/beacons/a%20b/logs".
    if (path.compare(i, 2, "%@") == 0 && next != values.end()) {
      out += KSApiEscapePathSegment(*next++);
      i += 2;
    } else {
      out.push_back(path[i++]);
    }
  }
  if (query != std::string_view::npos) out += pathTemplate.substr(query);
  return out;
}

}  // namespace velmora::kestrine
