// The converters between plain text and RTF that go with the compressed RTF codec.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/codec/rtf_tokenizer.h"
#include "lib/base/text/text_checks.h"
#include "lib/base/thread/object_pool.h"

namespace sorvan {

namespace {

// Ends with a space, so that a leading digit or blank of the text stays text instead of joining
// the last control word.
constexpr char kPrologue[] =
    "{\\rtf1\\ansi \\deff0{\\fonttbl{\\f0\\fnil\\fcharset0\\fprq0 Tahoma;}{\\f1\\froman\\fcharset2\\fprq2 "
    "Symbol;}{\\f2\\fswiss\\fcharset204\\fprq2  "
    ";}}{\\colortbl;\\red0\\green0\\blue0;\\red128\\green128\\blue128;"
    "\\red192\\green192\\blue192;\\red255\\green255\\blue255;\\red255\\green0\\blue0;\\red0\\green255\\blue0;"
    "\\red0\\green0\\blue255;\\red0\\green255\\blue255;\\red255\\green0\\blue255;\\red255\\green255\\blue0;"
    "\\red128\\green0\\blue0;\\red0\\green128\\blue0;\\red0\\green0\\blue128;\\red0\\green128\\blue128;"
    "\\red128\\green0\\blue128;\\red128\\green128\\blue0;}\r\n\\f0 \\fs16 \\f0 ";
constexpr std::int32_t kPrologueSize = sizeof kPrologue - 1;
static_assert(kPrologueSize == 517);

// The longest form of one text byte: "\page "; of one UTF-16 unit: "\u-32768?".
constexpr std::int64_t kWorstPerByte = 6;
constexpr std::int64_t kWorstPerUnit = 9;

class TextOut {
public:
    TextOut(char* buffer, std::int32_t capacity) : buffer_(buffer), capacity_(capacity) {}
    // False when the byte and the terminator do not fit.
    bool Put(char c) {
        if (length_ + 1 >= capacity_) {
            return false;
        }
        buffer_[length_++] = c;
        return true;
    }
    std::int32_t Length() const { return length_; }

private:
    char* buffer_;
    std::int32_t capacity_;
    std::int32_t length_ = 0;
};

}  // namespace

namespace {

// Appends the RTF of one text unit; the byte form writes bytes outside 0x20..0x7F as \'hh, the
// UTF-16 form writes U+00A0..U+00FF that way too (the document is \ansi, code page 1252, which
// agrees with Latin-1 there) and every other unit past 0x7F as \uN? (N signed, as RTF counts).
void AppendUnit(char* rtf, std::int64_t& out, unsigned c) {
    const auto append = [&](std::string_view piece) {
        std::memcpy(rtf + out, piece.data(), piece.size());
        out += static_cast<std::int64_t>(piece.size());
    };
    if (c == '\t') {
        append("\\tab ");
    } else if (c == '\f') {
        append("\\page ");
    } else if (c == '\\' || c == '{' || c == '}') {
        rtf[out++] = '\\';
        rtf[out++] = static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7F) {
        rtf[out++] = static_cast<char>(c);
    } else if (c <= 0x1F || (c >= 0xA0 && c <= 0xFF)) {
        const char escape[] = {'\\', '\'', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 15]};
        append(std::string_view(escape, 4));
    } else {
        char escape[16];
        const int length =
            std::snprintf(escape, sizeof escape, "\\u%d?", static_cast<int>(static_cast<std::int16_t>(c)));
        append(std::string_view(escape, static_cast<std::size_t>(length)));
    }
}

template <typename Unit>
int TextUnitsToRtf(char** output, std::int32_t* outputLength, const Unit* text, std::uint32_t length,
                   std::int64_t worstPerUnit) {
    if (output == nullptr || outputLength == nullptr || text == nullptr || length == 0) {
        return -1;
    }
    // Every unit at its longest, the closing brace and the terminator.
    const std::int64_t worst = kPrologueSize + worstPerUnit * length + 2;
    if (worst > std::numeric_limits<std::int32_t>::max()) {
        return -1;
    }
    auto* rtf = static_cast<char*>(MemAlloc(static_cast<std::int32_t>(worst)));
    if (rtf == nullptr) {
        return -1;
    }
    std::memcpy(rtf, kPrologue, kPrologueSize);
    std::int64_t out = kPrologueSize;
    for (std::uint32_t k = 0; k < length; ++k) {
        const auto c = static_cast<unsigned>(static_cast<std::make_unsigned_t<Unit>>(text[k]));
        if (c == '\r' && k + 1 < length && text[k + 1] == '\n') {
            std::memcpy(rtf + out, "\n\\par ", 6);
            out += 6;
            ++k;
        } else if (sizeof(Unit) == 1 && c >= 0x80) {
            const char escape[] = {'\\', '\'', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 15]};
            std::memcpy(rtf + out, escape, 4);
            out += 4;
        } else {
            AppendUnit(rtf, out, c);
        }
    }
    rtf[out++] = '}';
    rtf[out] = 0;
    *output = rtf;
    *outputLength = static_cast<std::int32_t>(out);
    return 0;
}

}  // namespace

int TextToRtf(char** output, std::int32_t* outputLength, const char* text, std::uint32_t length) {
    return TextUnitsToRtf(output, outputLength, text, length, kWorstPerByte);
}

int TextToRtf(char** output, std::int32_t* outputLength, const char16_t* text, std::uint32_t length) {
    return TextUnitsToRtf(output, outputLength, text, length, kWorstPerUnit);
}

int RtfToText(char* output, std::int32_t* size, const char* rtf, std::uint32_t length) {
    if (output == nullptr || size == nullptr || *size <= 0 || rtf == nullptr || length == 0) {
        return -1;
    }
    std::memset(output, 0, static_cast<std::size_t>(*size));
    TextOut text(output, *size);
    // Group depth, and the depth of the group being skipped (0: none).
    std::int64_t depth = 0;
    std::int64_t skipping = 0;
    bool fits = true;
    const auto put = [&](char c) {
        if (skipping == 0 && fits) {
            fits = text.Put(c);
        }
    };
    RtfTokenizer tokens(std::string_view(rtf, length));
    for (RtfToken token = tokens.Next(); token.kind != RtfToken::Kind::kEnd && fits; token = tokens.Next()) {
        switch (token.kind) {
            case RtfToken::Kind::kGroupStart:
                ++depth;
                break;
            case RtfToken::Kind::kGroupEnd:
                if (skipping != 0 && depth <= skipping) {
                    skipping = 0;
                }
                depth = std::max<std::int64_t>(depth - 1, 0);
                break;
            case RtfToken::Kind::kText:
                for (const char c : token.text) {
                    put(c);
                }
                break;
            case RtfToken::Kind::kHexByte:
                put(static_cast<char>(token.byte));
                break;
            case RtfToken::Kind::kSymbol:
                if (token.symbol == '*') {
                    skipping = skipping == 0 ? std::max<std::int64_t>(depth, 1) : skipping;
                } else if (token.symbol == '\\' || token.symbol == '{' || token.symbol == '}') {
                    put(token.symbol);
                }
                break;
            case RtfToken::Kind::kWord:
                if (skipping != 0) {
                    break;
                }
                if (IsNonTextDestination(token.text)) {
                    skipping = std::max<std::int64_t>(depth, 1);
                } else if (token.text == "par" || token.text == "line") {
                    put('\r');
                    put('\n');
                } else if (token.text == "tab") {
                    put('\t');
                } else if (token.text == "page") {
                    put('\f');
                }
                break;
            case RtfToken::Kind::kBinary:
            case RtfToken::Kind::kEnd:
                break;
        }
    }
    if (!fits) {
        std::memset(output, 0, static_cast<std::size_t>(*size));
        return -1;
    }
    *size = text.Length() + 1;
    return 0;
}

}  // namespace sorvan
