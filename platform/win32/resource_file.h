// Resource libraries of our own form: a text file in place of a library's string table and icons.
//
//     sorvan-resources 1
//     # a comment
//     string 106 Sorvan
//     string 109 First line\nsecond line
//     icon 0 brand
//     bitmap 300 arrow
//
// A string line carries its number (0 to 65535) and its text, the rest of the line in UTF-8,
// with the escapes \n, \r, \t and \\; an icon or a bitmap line its number (0 to 65535) and a name. Lines end
// in LF or CR LF; a number given twice, an unknown line or escape, or a text that is not UTF-8
// refuses the file with the line and the reason.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace win32::resources {

inline constexpr std::string_view kFileHeader = "sorvan-resources 1";

struct Table {
    std::map<unsigned, std::u16string> strings;
    std::map<unsigned, std::string> icons;
    std::map<unsigned, std::string> bitmaps;
};

// False with `error` "line N: reason" (and `table` emptied) when the text is not of that form.
bool ParseResourceText(std::string_view text, Table& table, std::string& error);

}  // namespace win32::resources
