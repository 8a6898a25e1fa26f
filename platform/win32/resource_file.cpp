/*
 * Turns the text of a resource file into a Table, one line at a time. The first line must equal
 * the header exactly; a later line is skipped as blank or comment, or passes through kind prefix,
 * number, escapes, UTF-8 check and insertion into the map of its kind. The first step that refuses
 * a line ends the parse through Fail, which empties the table, so a caller gets either the whole
 * file or nothing.
 */
#include "platform/win32/resource_file.h"

#include "platform/win32/text_lines.h"
#include "platform/win32/utf.h"

namespace win32::resources {
namespace {

// A number of 1 to 5 decimal digits up to 65535 at the front of `rest`, followed by one space;
// `rest` goes on after the space.
bool TakeNumber(std::string_view& rest, unsigned& number) {
    size_t digits = 0;
    number = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        // Tested before a sixth digit is taken, so number stays at or below 99999 and cannot
        // overflow; "000001" is refused here although its value is 1.
        if (digits == 5) {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(rest[digits] - '0');
        ++digits;
    }
    // 65536 has only five digits, so the range needs its own test. The space is required even
    // before an empty text: "110 " is accepted, "110" is not.
    if (digits == 0 || number > 0xFFFF || digits >= rest.size() || rest[digits] != ' ') {
        return false;
    }
    rest.remove_prefix(digits + 1);
    return true;
}

bool Unescape(std::string_view text, std::string& out) {
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            out += text[at];
            continue;
        }
        if (++at == text.size()) {
            return false;
        }
        switch (text[at]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        default: return false;
        }
    }
    return true;
}

bool Fail(size_t line, std::string_view reason, Table& table, std::string& error) {
    error = "line " + std::to_string(line) + ": " + std::string(reason);
    table = Table();
    return false;
}

}  // namespace

bool ParseResourceText(std::string_view text, Table& table, std::string& error) {
    table = Table();
    size_t lineNumber = 0;
    bool headerSeen = false;
    std::string_view line;
    while (TakeLine(text, line)) {
        ++lineNumber;
        if (!headerSeen) {
            if (line != kFileHeader) {
                return Fail(lineNumber, "not a resource file (no header)", table, error);
            }
            headerSeen = true;
            continue;
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const bool isString = line.substr(0, 7) == "string ";
        const bool isIcon = line.substr(0, 5) == "icon ";
        const bool isBitmap = line.substr(0, 7) == "bitmap ";
        if (!isString && !isIcon && !isBitmap) {
            return Fail(lineNumber, "neither a string, an icon nor a bitmap line", table, error);
        }
        line.remove_prefix(isIcon ? 5 : 7);
        unsigned number = 0;
        if (!TakeNumber(line, number)) {
            return Fail(lineNumber, "a number of 0 to 65535 and a space expected", table, error);
        }
        std::string value;
        if (!Unescape(line, value)) {
            return Fail(lineNumber, "an unknown escape", table, error);
        }
        // Malformed bytes do not survive the round trip through UTF-16 unchanged.
        if (Utf16ToUtf8(Utf8ToUtf16(value)) != value) {
            return Fail(lineNumber, "a text that is not UTF-8", table, error);
        }
        // emplace keeps an existing entry and reports false, which exposes a repeated number. The
        // kinds have separate maps, so icon 1 and bitmap 1 can coexist.
        const bool added = isString ? table.strings.emplace(number, Utf8ToUtf16(value)).second
                           : isIcon ? table.icons.emplace(number, value).second
                                    : table.bitmaps.emplace(number, value).second;
        if (!added) {
            return Fail(lineNumber, "a number given twice", table, error);
        }
    }
    if (!headerSeen) {
        return Fail(lineNumber, "not a resource file (no header)", table, error);
    }
    return true;
}

}  // namespace win32::resources
