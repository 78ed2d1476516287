#include "platform/text/CaseText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/core/AsciiText.h"

namespace velmora::platform::text {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Two ASCII texts fold by ASCII rules alone, and most keys and type names are ASCII. A
  // non-ASCII text may still fold onto an ASCII one (the Kelvin sign onto "k"), so only
  // when both are ASCII is the short road taken.
  const auto ascii = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(a) && ascii(b)) return equalsIgnoringAsciiCase(a, b);
  icu::UnicodeString x = fromUtf8(a);
  icu::UnicodeString y = fromUtf8(b);
  // Full folding changes lengths ("ß" -> "ss"), so fold both and compare.
  x.foldCase(U_FOLD_CASE_DEFAULT);
  y.foldCase(U_FOLD_CASE_DEFAULT);
  return x == y;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = fromUtf8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace velmora::platform::text
