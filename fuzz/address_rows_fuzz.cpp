// The sort-arrow list's comparison over hostile row texts and kinds: nulls, any 16-bit units,
// numbers past 32 bits. Properties: a kind above 5 (or below 0) compares equal; a comparison
// turned round is negated; descending kinds are the ascending ones negated; text kinds agree with
// comparing the texts as unsigned units; number kinds agree with a saturating reading.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_input.h"
#include "mapi/managepermissions/ah_list_ctrl.h"

using sorvan::fuzz::Check;

namespace {

// A text of the input: null when its first byte says so, else up to 24 units.
bool ReadText(sorvan::fuzz::Input& in, std::u16string* text) {
    const std::uint8_t head = in.Byte();
    if ((head & 7) == 0) {
        return false;
    }
    const std::size_t length = head >> 3;
    text->clear();
    for (std::size_t i = 0; i < length && !in.Empty(); ++i) {
        const std::uint8_t low = in.Byte();
        // Mostly digits, signs and blanks, so the number kinds see numbers.
        static constexpr char16_t kCommon[] = u"0123456789-+ \t";
        text->push_back((low & 0x80) != 0 ? static_cast<char16_t>(low | (in.Byte() << 8))
                                          : kCommon[low % (sizeof kCommon / sizeof kCommon[0] - 1)]);
    }
    return true;
}

std::int64_t Reference(const std::u16string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = std::min<std::int64_t>(value * 10 + (text[i] - u'0'), std::int64_t{1} << 40);
    }
    value = negative ? -value : value;
    return std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

int Sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    fuzz::Input in(data, size);
    const auto kind = static_cast<LPARAM>(static_cast<std::int8_t>(in.Byte()));
    std::u16string texts[4];
    const bool present[4] = {ReadText(in, &texts[0]), ReadText(in, &texts[1]), ReadText(in, &texts[2]),
                             ReadText(in, &texts[3])};
    // A text is cut at its first zero unit, as the row block's copy reads it.
    for (std::u16string& text : texts) {
        text = text.substr(0, text.find(u'\0'));
    }
    AddressRow first{0, present[0] ? texts[0].c_str() : nullptr, present[1] ? texts[1].c_str() : nullptr};
    AddressRow second{0, present[2] ? texts[2].c_str() : nullptr, present[3] ? texts[3].c_str() : nullptr};
    const auto a = reinterpret_cast<LPARAM>(&first);
    const auto b = reinterpret_cast<LPARAM>(&second);
    const int result = CompareAddressRows(a, b, kind);
    Check(result >= -1 && result <= 1);
    Check(CompareAddressRows(b, a, kind) == -result);
    if (kind < 0 || kind > 5) {
        Check(result == 0);
        return 0;
    }
    Check(CompareAddressRows(a, b, kind < 3 ? kind + 3 : kind - 3) == -result);
    const LPARAM ascending = kind % 3;
    const bool nameKey = ascending != 2;
    const bool firstPresent = nameKey ? present[0] : present[1];
    const bool secondPresent = nameKey ? present[2] : present[3];
    if (!firstPresent || !secondPresent) {
        Check(result == 0);
        return 0;
    }
    const std::u16string& x = nameKey ? texts[0] : texts[1];
    const std::u16string& y = nameKey ? texts[2] : texts[3];
    int expected = 0;
    if (ascending == 0) {
        const std::int64_t p = Reference(x);
        const std::int64_t q = Reference(y);
        Check(WideTextToLong(x.c_str()) == p);
        expected = p < q ? -1 : (p > q ? 1 : 0);
    } else {
        expected = Sign(x.compare(y));  // char16_t compares as unsigned units
    }
    Check(result == (kind >= 3 ? -expected : expected));
    return 0;
}
