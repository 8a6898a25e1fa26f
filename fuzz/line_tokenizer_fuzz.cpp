// The line tokenizer's two ways against each other on hostile input: over memory streams, which
// publish their bytes, lines are taken from the window with the kept lead bits of the wide search;
// over a string stream, which publishes nothing, every line goes through Peek and Consume with a
// fresh search. Both must hand out the same tokens, with the same delimiter flags and states, for
// every mode and run of limits; a terminated token ends in a zero byte; a writable block is back as
// it was afterwards. The delimiter search of 16 bytes a step and the wide one must also agree at
// every offset, with a byte-by-byte reading of the rule: the first delimiter to begin wins, a
// pair over a single byte beginning at the same place.
//
// Input: a mode byte (the five mode bits, strip and terminate), a seed for the limits, the data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/stream/delimiter_rule.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

// The tokens of `stream` for the limits drawn from `seed`, until the end has been seen twice: for
// each its state, whether it was null or delimited, its length and its bytes.
std::string Transcript(Stream* stream, std::uint32_t flags, bool terminate, std::uint32_t seed) {
    LineTokenizer tokenizer(stream, flags, terminate);
    std::string transcript;
    int ends = 0;
    for (int call = 0; ends < 2 && call < 20000; ++call) {
        seed = seed * 1103515245u + 12345u;
        const std::uint32_t draw = seed >> 16;
        const std::int32_t limit = draw % 4 == 0 ? 0 : static_cast<std::int32_t>(1 + draw % 300);
        std::int32_t count = limit;
        const char* data = tokenizer.NextToken(&count);
        transcript += std::to_string(tokenizer.ReadState());
        if (data == nullptr) {
            transcript += " null\n";
            break;
        }
        const bool delimited = tokenizer.HasDelimiter();
        if (terminate) {
            Check(data[count] == '\0');
        }
        transcript += (delimited ? " line " : " piece ") + std::to_string(count) + ' ';
        transcript.append(data, static_cast<std::size_t>(count));
        transcript += '\n';
        ends += count == 0 && !delimited;
    }
    return transcript;
}

// The rule read byte by byte: the offset past the first delimiter and its length, or -1 and 0.
std::pair<std::int32_t, std::int32_t> ModelFind(const char* data, std::int32_t size, std::uint32_t flags) {
    const bool pairs = (flags & (kLineEndCr | kLineEndLf | kLineEndCrLf | kLineEndLfCr)) != 0;
    for (std::int32_t i = 0; i < size; ++i) {
        const char b = data[i];
        const char next = i + 1 < size ? data[i + 1] : 'x';
        const bool pair = i + 1 < size && ((b == '\r' && next == '\n' && (flags & kLineEndCrLf) != 0) ||
                                           (b == '\n' && next == '\r' && (flags & kLineEndLfCr) != 0) ||
                                           (b == '\0' && next == '\0' && !pairs));
        if (pair) {
            return {i + 2, 2};
        }
        if ((b == '\r' && (flags & kLineEndCr) != 0) || (b == '\n' && (flags & kLineEndLf) != 0) ||
            (b == '\0' && (flags & kTokenNulIsText) == 0)) {
            return {i + 1, 1};
        }
    }
    return {-1, 0};
}

void CompareSearches(const std::string& text, std::uint32_t flags) {
    const DelimiterRule narrow(flags, DelimiterRule::ScanWidth::k16);
    const DelimiterRule wide(flags, DelimiterRule::ScanWidth::k32);
    DelimiterRule::LeadBits known;
    for (std::size_t offset = 0; offset <= text.size(); ++offset) {
        const auto size = static_cast<std::int32_t>(text.size() - offset);
        std::int32_t narrowLength = -1;
        std::int32_t wideLength = -1;
        std::int32_t knownLength = -1;
        const std::int32_t expected = narrow.Find(text.data() + offset, size, &narrowLength);
        Check(std::pair(expected, narrowLength) == ModelFind(text.data() + offset, size, flags));
        Check(wide.Find(text.data() + offset, size, &wideLength) == expected);
        Check(wideLength == narrowLength);
        // With the bits kept from the search before, as the tokenizer keeps them.
        Check(wide.Find(text.data() + offset, size, &knownLength, &known) == expected);
        Check(knownLength == narrowLength);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::uint8_t mode = input.Byte();
    const std::uint32_t flags = (mode & kTokenModeBits) | ((mode & 0x20) != 0 ? kTokenStripDelimiter : 0);
    const bool terminate = (mode & 0x40) != 0;
    const std::uint32_t seed = input.Word();
    const std::vector<std::uint8_t> bytes = input.Take(size);
    const std::string text(bytes.begin(), bytes.end());

    CompareSearches(text, flags & kTokenModeBits);

    StringStream strings;
    if (!text.empty()) {
        Check(strings.Write(text.data(), static_cast<std::int32_t>(text.size())) ==
              static_cast<std::int32_t>(text.size()));
    }
    strings.Seek(0, kSeekBegin);
    const std::string expected = Transcript(&strings, flags, terminate, seed);

    ReadOnlyMemoryStream readOnly(text.data(), static_cast<std::int64_t>(text.size()));
    Check(Transcript(&readOnly, flags, terminate, seed) == expected);

    std::string block = text;
    {
        MemoryStream writable(block.data(), static_cast<std::int64_t>(block.size()));
        Check(Transcript(&writable, flags, terminate, seed) == expected);
    }
    Check(block == text);
    return 0;
}
