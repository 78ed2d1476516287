#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

// Length of the UTF-8 sequence starting at text[i] (i < text.size()), or 0 when it is not
// well formed: overlong forms, surrogates and code points past U+10FFFF are refused.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// Whether all of the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD, as a lossy decode does: one
// replacement for each longest start of a well-formed sequence that is cut off (a cut
// four-byte character is one), and one for each other byte that begins none (a stray
// continuation byte, 0xC0, 0xFF, or each byte of an encoded surrogate). Well-formed text
// comes back unchanged.
std::string toValidUtf8(std::string_view text);

}  // namespace velmora::platform
