#include "mapi/protocol/session/imap_text.h"

#include "mapi/protocol/command/command_buffer.h"

namespace sorvan {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::size_t ReadReplyNumber(std::string_view text, std::uint32_t* value) {
    std::uint64_t number = 0;
    std::size_t length = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(text[length] - '0');
        if (number > 0xFFFFFFFFull) {
            return 0;
        }
        ++length;
    }
    if (length > 0) {
        *value = static_cast<std::uint32_t>(number);
    }
    return length;
}

int ScanReplyNumbers(std::string_view text, std::string_view pattern, std::span<std::uint32_t> numbers) {
    int read = 0;
    std::size_t at = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char expected = pattern[p];
        if (expected == '%' && p + 1 < pattern.size() && pattern[p + 1] == 'u') {
            ++p;
            if (static_cast<std::size_t>(read) >= numbers.size()) {
                return read;
            }
            while (at < text.size() && IsBlank(text[at])) {
                ++at;
            }
            std::uint32_t value = 0;
            const std::size_t length = ReadReplyNumber(text.substr(at), &value);
            if (length == 0) {
                return read;
            }
            numbers[static_cast<std::size_t>(read++)] = value;
            at += length;
        } else if (IsBlank(expected)) {
            while (at < text.size() && IsBlank(text[at])) {
                ++at;
            }
        } else {
            if (at >= text.size() || text[at] != expected) {
                return read;
            }
            ++at;
        }
    }
    return read;
}

bool AppendQuotedString(std::string* out, std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return false;
    }
    *out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            *out += '\\';
        }
        *out += c;
    }
    *out += '"';
    return true;
}

bool IsImapAtom(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' ||
            c == '\\' || c == '{') {
            return false;
        }
    }
    return true;
}

void AppendArgument(CommandBuffer* command, std::string_view text) {
    if (IsImapAtom(text)) {
        command->AppendBytes(ByteSpan(text));
    } else {
        command->AppendAString(ByteSpan(text));
    }
}

}  // namespace sorvan
