#include "mapi/common/backend/append_uid.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "lib/base/text/ascii_case.h"

namespace sorvan {

namespace {

// A decimal number below 2^32 at the start of *text, taken off it.
bool TakeNumber(std::string_view* text, std::uint32_t* value) {
    std::uint64_t number = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (error != std::errc() || stop == begin || number > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    text->remove_prefix(static_cast<std::size_t>(stop - begin));
    *value = static_cast<std::uint32_t>(number);
    return true;
}

// The completion line: the last line that starts with the tag and a blank.
std::string_view CompletionLine(std::string_view reply, std::string_view tag) {
    std::size_t start = 0;
    std::string_view found;
    while (start < reply.size()) {
        std::size_t end = reply.find("\r\n", start);
        end = end == std::string_view::npos ? reply.size() : end;
        const std::string_view line = reply.substr(start, end - start);
        if (line.size() > tag.size() && line.starts_with(tag) && line[tag.size()] == ' ') {
            found = line;
        }
        start = end + 2;
    }
    return found;
}

}  // namespace

bool ReadAppendUid(std::string_view reply, std::string_view tag, ULONG* uid) {
    if (tag.empty() || uid == nullptr) {
        return false;
    }
    std::string_view line = CompletionLine(reply, tag);
    if (line.empty()) {
        return false;
    }
    line.remove_prefix(tag.size() + 1);
    constexpr std::string_view kHead = "OK [APPENDUID ";
    // The status word and the response code in any letter case.
    if (!AsciiStartsWithIgnoreCase(line, kHead)) {
        return false;
    }
    line.remove_prefix(kHead.size());
    std::uint32_t validity = 0;
    std::uint32_t number = 0;
    if (!TakeNumber(&line, &validity) || !line.starts_with(' ')) {
        return false;
    }
    line.remove_prefix(1);
    if (!TakeNumber(&line, &number) || !line.starts_with(']') || number == 0) {
        return false;
    }
    *uid = number;
    return true;
}

}  // namespace sorvan
