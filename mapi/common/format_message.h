// Texts built from message formats of the platform's kind: "%n" inserts the n-th argument
// (1-99), "%n!spec!" formats it with a printf conversion of an unsigned integer ("08X", "u",
// "d", "x" with flags and width), "%%" is a percent sign and "%0" ends the text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace sorvan {

// Appends the formatted text to `out`. False, `out` unchanged, for an insert whose argument is
// missing or whose specification is not one of the integer conversions.
bool FormatMessageString(std::u16string* out, const char16_t* format,
                         std::initializer_list<std::uint32_t> arguments);

}  // namespace sorvan
