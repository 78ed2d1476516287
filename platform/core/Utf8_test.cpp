#include "platform/core/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::platform {
namespace {

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryIllFormedSequence) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},                 // é
      {"\xe2\x82\xac", true},                // €
      {"\xf0\x9f\x9a\x97", true},            // an emoji, four bytes
      {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF, the last code point
      {std::string("a\0b", 3), true},        // NUL is a character like any other here
      {"\xc3", false},                       // cut short
      {"\xc0\xaf", false},                   // overlong "/"
      {"\xe0\x80\xaf", false},               // overlong, three bytes
      {"\xed\xa0\x80", false},               // a surrogate
      {"\xf4\x90\x80\x80", false},           // past U+10FFFF
      {"\x80", false},                       // a lone continuation byte
      {"\xe2\x28\xa1", false},               // a bad continuation byte
      {"ok\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// Each ill-formed sequence becomes one U+FFFD, as a lossy decode does; the rest is kept.
TEST(Utf8, ALossyDecodeReplacesEachIllFormedSequenceAndKeepsTheRest) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x97", "caf\xc3\xa9 \xf0\x9f\x9a\x97"},  // well formed: unchanged
      {"caf\xe9", "caf" + r},                                     // Latin-1
      {"caf\xe9s", "caf" + r + "s"},
      {"car \xf0\x9f\x9a", "car " + r},                         // an emoji cut short: one
      {"\xf0\x9f\x9a!", r + "!"},
      {"\xed\xa0\x80", r + r + r},                              // an encoded surrogate
      {"\xc0\xaf", r + r},                                       // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},                     // past U+10FFFF
      {"\x80\xbf", r + r},                                       // stray continuation bytes
      {"\xe2\x28\xa1", r + "(" + r},
      {"\xe2\x82", r},
      {"ok\xff", "ok" + r},
      {std::string("a\0\xe9", 3), std::string("a\0", 2) + r},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(toValidUtf8(in), out);
    EXPECT_TRUE(isValidUtf8(toValidUtf8(in)));
  }
}

}  // namespace
}  // namespace velmora::platform
