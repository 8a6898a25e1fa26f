/*
 * Decodes hexadecimal text into bytes, two digits to a byte, and leaves the output empty whenever
 * it returns false.
 */
#include "mapi/managepermissions/com_calls.h"

#include "lib/base/text/text_checks.h"

namespace sorvan {

bool HexTextToBytes(const std::u16string& text, std::size_t limit, std::vector<unsigned char>* bytes) {
    auto value = [](char16_t c) {
        // Larger units are refused before the narrowing cast, which could make them look like
        // digits: 0x0141 would become 0x41, the letter A.
        return c < 0x80 && IsHexDigit(static_cast<char>(c)) ? int{HexDigitValue(static_cast<char>(c))} : -1;
    };
    bytes->clear();
    if (text.size() % 2 != 0 || text.size() / 2 > limit) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) {
            bytes->clear();
            return false;
        }
        bytes->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

}  // namespace sorvan
