#include "lib/base/text/string_utils.h"

#include <cstring>
#include <utility>

#include "lib/base/text/ascii_case.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

bool IsSpaceOrLineEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char* CopyOf(const char* text, std::size_t length) {
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

char* StrDupNew(const char* text) {
    return text == nullptr ? nullptr : CopyOf(text, std::strlen(text));
}

char* StrNDup(const char* text, std::size_t n) {
    return text == nullptr ? nullptr : CopyOf(text, strnlen(text, n));
}

void ToLowerInPlace(std::string& text) {
    AsciiLowerInPlace(text.data(), text.size());
}

void ToUpperInPlace(std::string& text) {
    AsciiUpperInPlace(text.data(), text.size());
}

void WildcardToRegex(std::string& text) {
    std::string regex;
    regex.reserve(text.size() + 8);
    regex += '^';
    char previous = '\0';
    for (const char c : text) {
        if (c == '.') {
            regex += "\\.";
        } else if (c == '*') {
            // "**" matches what "*" does; as ".*.*" each further star multiplies the engine's
            // backtracking until a long name hits its match limit and fails instead of answering.
            if (previous != '*') {
                regex += ".*";
            }
        } else {
            regex += c;
        }
        previous = c;
    }
    regex += '$';
    text = std::move(regex);
}

char* Trim(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    while (IsSpaceOrLineEnd(*text)) {
        ++text;
    }
    std::size_t length = std::strlen(text);
    while (length > 0 && IsSpaceOrLineEnd(text[length - 1])) {
        --length;
    }
    text[length] = '\0';
    return text;
}

char* FirstToken(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    while (IsSpaceOrLineEnd(*text)) {
        ++text;
    }
    char* end = text;
    while (*end != '\0' && !IsSpaceOrLineEnd(*end)) {
        ++end;
    }
    *end = '\0';
    return text;
}

int QuoteEscape(const char* source, char* destination, std::size_t* size) {
    if (source == nullptr || destination == nullptr || size == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (*size == 0) {
        // Not even room for the terminator.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    // An escape pair may start at the last position below the limit; the limit keeps it and
    // the terminator inside the buffer.
    const std::size_t limit = *size > 3 ? *size - 3 : 0;
    std::size_t written = 0;
    while (*source != '\0' && written < limit) {
        if (*source == '\\' || *source == '"') {
            destination[written++] = '\\';
        }
        destination[written++] = *source++;
    }
    destination[written] = '\0';
    if (*source != '\0') {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    *size = written;
    return 0;
}

int Unquote(char* text) {
    if (text == nullptr || text[0] != '"') {
        return 1;
    }
    const std::size_t length = std::strlen(text);
    if (length < 2) {
        // Taking two characters from one would reach before the text.
        text[0] = '\0';
        return 0;
    }
    std::memmove(text, text + 1, length - 2);
    text[length - 2] = '\0';
    return 0;
}

void SplitTokens(const std::string& text, std::vector<std::string>& tokens, const char* delimiters) {
    const char* set = delimiters != nullptr ? delimiters : "";
    // The set as a string so that a zero byte in the text is never taken for a delimiter.
    const std::string delimiterSet(set);
    std::size_t start = text.find_first_not_of(delimiterSet);
    while (start != std::string::npos) {
        const std::size_t end = text.find_first_of(delimiterSet, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiterSet, end);
    }
}

bool SplitAddress(char* address, char** localPart, char** domain) {
    char* at = address != nullptr ? std::strrchr(address, '@') : nullptr;
    if (address == nullptr || at == address) {
        *localPart = nullptr;
        *domain = nullptr;
        return false;
    }
    *localPart = address;
    *domain = nullptr;
    if (at != nullptr && at[-1] != '\\') {
        *at = '\0';
        *domain = at + 1;
    }
    return true;
}

}  // namespace sorvan
