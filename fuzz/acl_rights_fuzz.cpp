// Access-list rights texts from the server or a user: any UTF-16 text goes through the splitter,
// the letter parser and the preset classifier, and every pair through the writer. Nothing may
// read past the text or write past the buffer (exact-size heap copies let the sanitizer see it),
// a failed split leaves the pair as it was, and a written pair splits back to itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "mapi/common/backend/acl_rights.h"

namespace {

using sorvan::RightsPair;
using sorvan::fuzz::Check;

void CheckWritten(const RightsPair& pair) {
    // Each capacity from one short of the longest text to the buffer's size, in a buffer of that
    // size exactly.
    for (std::int16_t capacity = 0; capacity <= sorvan::kRightsPairBufferSize; ++capacity) {
        auto buffer = std::make_unique<char16_t[]>(static_cast<std::size_t>(capacity) + 1);
        const bool ok = sorvan::FormatRightsPair(pair, buffer.get(), capacity);
        if (!ok) {
            continue;
        }
        const std::u16string text(buffer.get());
        Check(text.size() < static_cast<std::size_t>(capacity));
        RightsPair back{~0u, ~0u};
        Check(sorvan::SplitRightsPair(&back, text.c_str(), static_cast<std::int16_t>(text.size()), false));
        Check(back.granted == (pair.granted & sorvan::kRightsAll));
        Check(back.denied == (pair.denied & sorvan::kRightsAll));
    }
    Check(!sorvan::FormatRightsPair(pair, nullptr, sorvan::kRightsPairBufferSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes are the length the caller claims (negative ones included); the rest is
    // the text, terminated as a caller's wide text is, in a heap block of its own size.
    const auto length = static_cast<std::int16_t>(data[0] | (data[1] << 8));
    const std::u16string units = sorvan::fuzz::Utf16Pairs(data + 2, size - 2);
    auto text = std::make_unique<char16_t[]>(units.size() + 1);
    std::copy(units.begin(), units.end(), text.get());
    text[units.size()] = u'\0';

    const sorvan::RightsMask mask = sorvan::ParseRights(std::u16string_view(text.get(), units.size()));
    Check((mask & ~sorvan::kRightsAll) == 0);

    for (const bool grantedOnly : {false, true}) {
        const RightsPair old{0xDEAD0000, 0xBEEF0000};
        RightsPair pair = old;
        if (!sorvan::SplitRightsPair(&pair, text.get(), length, grantedOnly)) {
            Check(pair == old);
            continue;
        }
        Check((pair.granted & ~sorvan::kRightsAll) == 0 && (pair.denied & ~sorvan::kRightsAll) == 0);
        Check(!grantedOnly || pair.denied == 0);
        Check((pair.granted & ~mask) == 0 && (pair.denied & ~mask) == 0);
        CheckWritten(pair);
    }
    // The input's words as a pair of any bits.
    sorvan::fuzz::Input input(data, size);
    CheckWritten(RightsPair{input.Word(), input.Word()});
    return 0;
}
