#include "lib/base/codec/rtf_tokenizer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/base/text/text_checks.h"

namespace sorvan {

namespace {

bool IsWordLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsParameterDigit(char c) {
    return c >= '0' && c <= '9';
}

bool EndsTextRun(char c) {
    return c == '\\' || c == '{' || c == '}' || c == '\r' || c == '\n';
}

constexpr std::string_view kNonTextDestinations[] = {
    "fonttbl",           "colortbl", "stylesheet", "info",    "pict",      "listtable",
    "listoverridetable", "revtbl",   "rsidtbl",    "filetbl", "themedata", "latentstyles",
    "datastore",         "xmlnstbl", "generator",  "objdata", "objclass",  "objname",
};

}  // namespace

bool IsNonTextDestination(std::string_view word) {
    return std::find(std::begin(kNonTextDestinations), std::end(kNonTextDestinations), word) !=
           std::end(kNonTextDestinations);
}

RtfHeader ReadRtfHeader(std::string_view rtf) {
    RtfHeader header;
    RtfTokenizer tokens(rtf);
    if (tokens.Next().kind != RtfToken::Kind::kGroupStart || !tokens.Next().IsWord("rtf")) {
        return header;
    }
    header.isRtf = true;
    for (RtfToken token = tokens.Next(); token.kind == RtfToken::Kind::kWord; token = tokens.Next()) {
        if (token.IsWord("fromhtml") && (!token.hasParameter || token.parameter != 0)) {
            header.fromHtml = true;
        } else if (token.IsWord("fromtext")) {
            header.fromText = true;
        } else if (token.IsWord("ansicpg") && token.hasParameter && token.parameter > 0) {
            header.codePage = token.parameter;
        } else if (token.IsWord("deff") && token.hasParameter) {
            header.defaultFont = token.parameter;
        }
    }
    return header;
}

RtfToken RtfTokenizer::Next() {
    RtfToken token;
    while (position_ < rtf_.size()) {
        const char c = rtf_[position_];
        if (c == '\r' || c == '\n') {
            ++position_;
            continue;
        }
        if (c == '{' || c == '}') {
            ++position_;
            token.kind = c == '{' ? RtfToken::Kind::kGroupStart : RtfToken::Kind::kGroupEnd;
            return token;
        }
        if (c == '\\') {
            return ReadControl();
        }
        const std::size_t start = position_;
        while (position_ < rtf_.size() && !EndsTextRun(rtf_[position_])) {
            ++position_;
        }
        token.kind = RtfToken::Kind::kText;
        token.text = rtf_.substr(start, position_ - start);
        return token;
    }
    return token;
}

RtfToken RtfTokenizer::ReadControl() {
    RtfToken token;
    ++position_;
    if (position_ >= rtf_.size()) {
        token.kind = RtfToken::Kind::kSymbol;
        return token;
    }
    const char next = rtf_[position_];
    if (IsWordLetter(next)) {
        return ReadWord();
    }
    ++position_;
    if (next != '\'') {
        token.kind = RtfToken::Kind::kSymbol;
        token.symbol = next;
        return token;
    }
    unsigned value = 0;
    for (int digit = 0; digit < 2 && position_ < rtf_.size(); ++digit) {
        const std::uint8_t nibble = HexDigitValue(rtf_[position_++]);
        value = value * 16 + (nibble > 15 ? 0 : nibble);
    }
    token.kind = RtfToken::Kind::kHexByte;
    token.byte = static_cast<std::uint8_t>(value);
    return token;
}

RtfToken RtfTokenizer::ReadWord() {
    RtfToken token;
    token.kind = RtfToken::Kind::kWord;
    const std::size_t start = position_;
    while (position_ < rtf_.size() && IsWordLetter(rtf_[position_])) {
        ++position_;
    }
    token.text = rtf_.substr(start, position_ - start);
    const bool negative =
        position_ + 1 < rtf_.size() && rtf_[position_] == '-' && IsParameterDigit(rtf_[position_ + 1]);
    if (negative) {
        ++position_;
    }
    // Every digit is consumed; the value saturates, so a long run of digits cannot overflow.
    std::int64_t value = 0;
    while (position_ < rtf_.size() && IsParameterDigit(rtf_[position_])) {
        token.hasParameter = true;
        value = std::min<std::int64_t>(value * 10 + (rtf_[position_] - '0'), std::int64_t{1} << 32);
        ++position_;
    }
    if (token.hasParameter) {
        value = negative ? -value : value;
        token.parameter = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }
    if (position_ < rtf_.size() && rtf_[position_] == ' ') {
        ++position_;
    }
    if (token.text == "bin" && token.parameter > 0) {
        // The data may hold any byte, braces and backslashes included: it is taken by count.
        const std::size_t count =
            std::min(static_cast<std::size_t>(token.parameter), rtf_.size() - position_);
        token.kind = RtfToken::Kind::kBinary;
        token.text = rtf_.substr(position_, count);
        position_ += count;
    }
    return token;
}

}  // namespace sorvan
