#pragma once

#include <charconv>

namespace velmora::platform {

// Reads the decimal number at the start of [first, last) as std::from_chars reads a double
// in the general format (an optional '-', digits with an optional fraction and exponent; no
// '+', no hexadecimal, no "inf" or "nan"): the same in every locale, unlike strtod. A number
// beyond the range of double also sets value, to what it rounds to: ±infinity above the
// largest double, ±0 below the smallest one; ec is then result_out_of_range, so that a
// reader can refuse it. ptr is past the number, or first when none begins there (ec is then
// invalid_argument and value is left alone).
std::from_chars_result readDecimalNumber(const char* first, const char* last, double& value);

}  // namespace velmora::platform
