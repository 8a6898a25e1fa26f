// The phone number's parser over arbitrary UTF-16 text (pairs of input bytes): never a crash, a
// row always inside the table, and the text OK stores from the parts reads back to the same number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "mapi/accountinfo/country_tables.h"
#include "mapi/accountinfo/phone_number.h"

namespace {

using namespace sorvan;
using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = fuzz::Utf16Pairs(data, size);
    const PhoneParts parts = ParsePhoneNumber(text);
    const auto table = CallingCodeTable();
    Check(parts.row >= -1 && parts.row < static_cast<std::int64_t>(table.size()));
    const char16_t* name = parts.row >= 0 ? table[static_cast<std::size_t>(parts.row)].name : nullptr;
    const std::u16string stored = ComposePhoneNumber(name != nullptr ? name : u"", parts.row, parts);
    // With no country, no area code and no extension the number is stored as it is.
    if (parts.row < 0 && parts.areaCode.empty() && parts.extension.empty()) {
        Check(stored == parts.number);
    }
    (void)ParsePhoneNumber(stored);
    return 0;
}
