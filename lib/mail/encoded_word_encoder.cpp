#include "lib/mail/encoded_word_encoder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/text/text_checks.h"

namespace sorvan {

namespace {

constexpr std::string_view kWordStart = "=?utf-8?Q?";
constexpr std::string_view kWordEnd = "?=";
constexpr std::size_t kPayloadLimit = kEncodedWordLimit - kWordStart.size() - kWordEnd.size();

bool NeedsEncoding(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || c == '\r' || c == '\n') {
            return true;
        }
    }
    // Text that reads as an encoded word would be decoded by every reader: "=?" followed
    // somewhere by "?=" is encoded, so that it comes back as it was written.
    const std::size_t open = text.find("=?");
    return open != std::string_view::npos && text.find("?=", open + 2) != std::string_view::npos;
}

// The characters RFC 2047 lets a "Q" word carry as they are wherever it stands (section 5(3)).
bool IsWordLiteral(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

// The length of the UTF-8 sequence at `at`: a lead byte with its continuation bytes, or 1 for a
// byte that begins no complete sequence (it is encoded alone).
std::size_t CharacterLength(std::string_view text, std::size_t at) {
    const std::size_t length = std::max<std::size_t>(
        1, static_cast<std::size_t>(Utf8SequenceLength(static_cast<unsigned char>(text[at]))));
    if (at + length > text.size()) {
        return 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return length;
}

void AppendEncoded(std::string_view character, std::string* out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : character) {
        if (IsWordLiteral(c)) {
            out->push_back(c);
        } else if (c == ' ') {
            out->push_back('_');
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out->push_back('=');
            out->push_back(kHex[byte >> 4]);
            out->push_back(kHex[byte & 15]);
        }
    }
}

std::unique_ptr<char[]> CopyOf(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    if (!text.empty()) {
        std::memcpy(copy.get(), text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace

std::unique_ptr<char[]> MimeEncodeHeader(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::string_view input(text);
    if (!NeedsEncoding(input)) {
        return CopyOf(input);
    }
    std::string out;
    std::string payload;
    std::string character;
    auto closeWord = [&] {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.append(kWordStart);
        out.append(payload);
        out.append(kWordEnd);
        payload.clear();
    };
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t length = CharacterLength(input, at);
        character.clear();
        AppendEncoded(input.substr(at, length), &character);
        if (!payload.empty() && payload.size() + character.size() > kPayloadLimit) {
            closeWord();
        }
        payload.append(character);
        at += length;
    }
    closeWord();
    return CopyOf(out);
}

}  // namespace sorvan
