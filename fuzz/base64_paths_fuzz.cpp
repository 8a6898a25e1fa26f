// The wide base64 encoder (each width this CPU runs) against the table path over arbitrary bytes:
// the first byte picks the offset into an aligned copy (so every alignment is reached) and the
// alphabet; the whole encoders, fed the same bytes in two pieces, must give the text of the table
// path with its line breaks and padding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/codec/base64.h"
#include "lib/base/codec/base64_paths.h"

namespace {

using namespace sorvan;

// The text Base64Encode gives, built from the table path: lines of 76 characters joined by CR LF,
// the last group padded.
std::string TableText(const unsigned char* data, std::size_t size, bool lineBreaks) {
    const std::size_t groups = size / 3;
    std::string digits(groups * 4, '\0');
    base64_paths::EncodeGroups(data, groups, Base64Alphabet::kStandard, digits.data(),
                               base64_paths::EncodeWidth::kTable);
    const std::size_t left = size - groups * 3;
    if (left > 0) {
        const unsigned char last[3] = {data[groups * 3], left > 1 ? data[groups * 3 + 1] : std::uint8_t{0},
                                       0};
        char tail[4];
        base64_paths::EncodeGroups(last, 1, Base64Alphabet::kStandard, tail,
                                   base64_paths::EncodeWidth::kTable);
        tail[3] = '=';
        if (left == 1) {
            tail[2] = '=';
        }
        digits.append(tail, 4);
    }
    if (!lineBreaks) {
        return digits;
    }
    std::string text;
    for (std::size_t at = 0; at < digits.size(); at += 76) {
        if (at > 0) {
            text += "\r\n";
        }
        text.append(digits, at, 76);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t control = input.Byte();
    const std::size_t offset = control % 32;
    const Base64Alphabet alphabet =
        (control & 0x20) != 0 ? Base64Alphabet::kUrlSafe : Base64Alphabet::kStandard;
    const std::size_t split = input.Word();
    const std::vector<std::uint8_t> bytes = input.Take(size);

    const fuzz::AlignedCopy aligned(bytes, offset);
    unsigned char* const copy = aligned.data();

    const std::size_t groups = bytes.size() / 3;
    std::string table(groups * 4, '\0');
    base64_paths::EncodeGroups(copy, groups, alphabet, table.data(), base64_paths::EncodeWidth::kTable);
    using base64_paths::EncodeWidth;
    if (base64_paths::BestEncode() >= EncodeWidth::kAvx2) {
        std::string wide(groups * 4, '\0');
        fuzz::Check(base64_paths::EncodeGroups(copy, groups, alphabet, wide.data(), EncodeWidth::kAvx2) ==
                    wide.data() + wide.size());
        fuzz::Check(wide == table);
    }
    if (bytes.empty()) {
        return 0;
    }

    const auto count = static_cast<std::int32_t>(bytes.size());
    for (const bool lineBreaks : {false, true}) {
        const std::string expected = TableText(copy, bytes.size(), lineBreaks);
        std::vector<char> whole(static_cast<std::size_t>(Base64EncodedLength(count)));
        auto length = static_cast<std::int32_t>(whole.size());
        fuzz::Check(Base64Encode(copy, count, whole.data(), &length, lineBreaks) == 0);
        fuzz::Check(std::string(whole.data(), static_cast<std::size_t>(length)) == expected);

        // In two pieces through the streaming encoder.
        Base64Encoder encoder(lineBreaks);
        const auto first = static_cast<std::int32_t>(split % (bytes.size() + 1));
        std::string pieces;
        for (const auto& [from, n] : {std::pair{0, first}, std::pair{first, count - first}}) {
            std::vector<char> out(static_cast<std::size_t>(encoder.UpdateLength(n)) + 1);
            auto written = static_cast<std::int32_t>(out.size());
            fuzz::Check(encoder.Update(copy + from, n, out.data(), &written) == 0);
            pieces.append(out.data(), static_cast<std::size_t>(written));
        }
        char last[8];
        std::int32_t lastLength = sizeof(last);
        fuzz::Check(encoder.Finish(last, &lastLength) == 0);
        pieces.append(last, static_cast<std::size_t>(lastLength));
        fuzz::Check(pieces == expected);
    }
    return 0;
}
