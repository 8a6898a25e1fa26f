// Compressed RTF blocks and RTF documents from messages: decoding any block stays inside its
// buffers and gives exactly the raw size or a refusal, the text of any RTF fits a buffer of the
// RTF's size, and the input itself comes back through compression and through TextToRtf and
// RtfToText; read as UTF-16 text, every unit comes back as one character of the RTF's text
// (Latin-1 letters as themselves, the rest as the "?" that stands for them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/thread/object_pool.h"

namespace {

using namespace sorvan;
using fuzz::Check;

void ReadBlock(const char* data, std::int32_t size) {
    CompressedRtf reader(data, size, false);
    Check(reader.IsValid() == CompressedRtf::IsCompressedRtf(data, size));
    const std::int32_t rtfSize = reader.GetRtfSize();
    if (rtfSize == 0 || rtfSize > (8 << 20)) {
        return;
    }
    std::vector<char> rtf(static_cast<std::size_t>(rtfSize));
    if (reader.GetRtf(rtf.data(), &rtfSize) != 0) {
        return;
    }
    Check(rtf.back() == 0);
    std::vector<char> text(static_cast<std::size_t>(rtfSize));
    Check(reader.GetText(text.data(), &rtfSize) == 0);
}

void RoundTrips(const char* data, std::uint32_t size) {
    char* block = nullptr;
    std::int32_t blockLength = 0;
    Check(CompressRtf(&block, &blockLength, data, size, false) == 0);
    std::vector<char> back(size + 1);
    Check(CompressedRtf::Decompress(block, blockLength, back.data(), static_cast<std::int32_t>(back.size())));
    Check(std::memcmp(back.data(), data, size) == 0 && back[size] == 0);
    MemFree(block);

    char* rtf = nullptr;
    std::int32_t rtfLength = 0;
    if (size == 0) {
        return;
    }
    Check(TextToRtf(&rtf, &rtfLength, data, size) == 0);
    std::vector<char> text(size + 1);
    std::int32_t textSize = static_cast<std::int32_t>(text.size());
    Check(RtfToText(text.data(), &textSize, rtf, static_cast<std::uint32_t>(rtfLength)) == 0);
    Check(textSize == static_cast<std::int32_t>(size) + 1 && std::memcmp(text.data(), data, size) == 0);
    MemFree(rtf);
}

void Utf16RoundTrip(const char* data, std::uint32_t size) {
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    if (units.empty()) {
        return;
    }
    char* rtf = nullptr;
    std::int32_t rtfLength = 0;
    Check(TextToRtf(&rtf, &rtfLength, units.data(), static_cast<std::uint32_t>(units.size())) == 0);
    std::string expected;
    for (const char16_t unit : units) {
        expected += unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF) ? static_cast<char>(unit) : '?';
    }
    std::vector<char> text(static_cast<std::size_t>(rtfLength) + 1);
    std::int32_t textSize = static_cast<std::int32_t>(text.size());
    Check(RtfToText(text.data(), &textSize, rtf, static_cast<std::uint32_t>(rtfLength)) == 0);
    Check(std::string(text.data(), static_cast<std::size_t>(textSize) - 1) == expected);
    MemFree(rtf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1U << 16)) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const char*>(data);
    const auto length = static_cast<std::int32_t>(size);
    ReadBlock(bytes, length);
    // Every byte of RTF gives at most one byte of text.
    if (size > 0) {
        std::vector<char> text(size + 1);
        std::int32_t textSize = length + 1;
        Check(RtfToText(text.data(), &textSize, bytes, static_cast<std::uint32_t>(size)) == 0);
    }
    RoundTrips(bytes, static_cast<std::uint32_t>(size));
    Utf16RoundTrip(bytes, static_cast<std::uint32_t>(size));
    return 0;
}
