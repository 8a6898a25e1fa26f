/*
 * Reads numbers, quota figures and capability names out of server replies, and writes text and
 * UIDs into commands so that each argument keeps its bounds. The functions share no state: they
 * work on views of the caller's text and signal failure through their return value.
 * ReadReplyNumber is the base of the reading side, used by the pattern scan, by the length of a
 * literal and by the quota figures. A quota reply goes through two stages, first the root name and
 * then the resource list, and the caller's numbers change only once both have been read.
 */
#include "mapi/protocol/session/imap_text.h"

#include <algorithm>
#include <string>

#include "lib/base/text/ascii_case.h"
#include "lib/base/text/string_utils.h"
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
        // Checking after each digit keeps the running value within 32 bits before the next
        // multiplication, so the 64-bit product cannot wrap however many digits follow.
        // "4294967296" fails at its tenth digit.
        if (number > 0xFFFFFFFFull) {
            return 0;
        }
        ++length;
    }
    // Without a digit *value keeps what the caller put there, so the returned length is the only
    // sign of success.
    if (length > 0) {
        *value = static_cast<std::uint32_t>(number);
    }
    return length;
}

int ScanReplyNumbers(std::string_view text, std::string_view pattern, std::span<std::uint32_t> numbers,
                     std::size_t* matched) {
    // Set before scanning so that every early return below already reports an incomplete match.
    if (matched != nullptr) {
        *matched = std::string_view::npos;
    }
    int read = 0;
    std::size_t at = 0;
    // Numbers stored before a mismatch stay stored: "8.1" against "%u.%u.%u" writes 8 and 1, fails
    // at the second '.', and returns 2.
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char expected = pattern[p];
        // A '%' without a following 'u' falls through to the last branch and matches itself.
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
            // No blank at all passes too, so "* USERIDS 12" against "* USERID %u" fails only at
            // the 'S', where a digit is needed.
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
    if (matched != nullptr) {
        *matched = at;
    }
    return read;
}

bool AppendQuotedString(std::string* out, std::string_view text) {
    // The explicit length 3 keeps the NUL in the search set; built from a plain C string, the view
    // would end before it. Testing the whole text first leaves `out` unchanged on failure.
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
        // As unsigned values, bytes from 0x80 up meet the upper bound below, so UTF-8 text is not
        // an atom.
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
        // Empty text also comes here and is sent as "", since writing nothing would drop the
        // argument.
        command->AppendAString(ByteSpan(text));
    }
}

bool IsFetchSectionText(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it
        // is unsigned they fail the upper one. Empty text passes.
        if (c < 0x20 || c > 0x7E || c == '[' || c == ']') {
            return false;
        }
    }
    return true;
}

// Order and duplicates go out exactly as given, unlike AppendUidSet, which relies on sorted input.
void AppendUidList(CommandBuffer* command, std::span<const std::uint32_t> uids) {
    for (std::size_t k = 0; k < uids.size(); ++k) {
        if (k > 0) {
            command->AppendChar(',');
        }
        command->AppendNumber(uids[k]);
    }
}

void AppendUidSet(CommandBuffer* command, std::span<const std::uint32_t> sorted) {
    for (std::size_t k = 0; k < sorted.size();) {
        std::size_t last = k;
        // The test against 0xFFFFFFFF stops the + 1 from wrapping to 0. For 1,2,3,5 the run
        // starting at index 0 ends at index 2 and is written as "1:3"; the next pass starts at 5.
        while (last + 1 < sorted.size() && sorted[last] != 0xFFFFFFFFu && sorted[last + 1] == sorted[last] + 1) {
            ++last;
        }
        if (k > 0) {
            command->AppendChar(',');
        }
        command->AppendNumber(sorted[k]);
        if (last > k) {
            command->AppendChar(':').AppendNumber(sorted[last]);
        }
        k = last + 1;
    }
}

namespace {

// The astring at `text[*at]` (atom, quoted string with escapes, or literal "{n}" CR LF and n
// bytes); false when there is none.
bool ReadAString(std::string_view text, std::size_t* at, std::string* value) {
    value->clear();
    std::size_t k = *at;
    if (k >= text.size()) {
        return false;
    }
    // Only the closing quote counts as success, so "" yields true with an empty value, while an
    // empty atom is refused at the end.
    if (text[k] == '"') {
        for (++k; k < text.size(); ++k) {
            if (text[k] == '"') {
                *at = k + 1;
                return true;
            }
            // The byte after a backslash is taken as it is, so an escaped quote does not end the
            // string.
            if (text[k] == '\\' && k + 1 < text.size()) {
                ++k;
            } else if (text[k] == '\r' || text[k] == '\n') {
                return false;
            }
            *value += text[k];
        }
        return false;
    }
    if (text[k] == '{') {
        std::uint32_t length = 0;
        const std::size_t digits = ReadReplyNumber(text.substr(k + 1), &length);
        k += 1 + digits;
        // The order matters: once "}\r\n" is found at k, k + 3 lies within the text and the
        // subtraction cannot wrap. A length of 40 with 17 bytes left is refused.
        if (digits == 0 || text.substr(k, 3) != "}\r\n" || length > text.size() - (k + 3)) {
            return false;
        }
        k += 3;
        value->assign(text.substr(k, length));
        *at = k + length;
        return true;
    }
    // Stopping at CR keeps the name within its line when no list follows it.
    while (k < text.size() && text[k] != ' ' && text[k] != '(' && text[k] != '\r') {
        *value += text[k++];
    }
    *at = k;
    return !value->empty();
}

// The resource list between the parentheses of a QUOTA line: triples of a name, the usage and the
// limit, separated by blanks. False for a list not of that shape (a number must be digits up to
// the next blank: "2x" is none); otherwise the triples of STORAGE and MESSAGE (any letter case)
// go to `found` and `named` says which were there.
bool ReadQuotaResources(std::string_view list, std::uint32_t (&found)[4], int* named) {
    *named = 0;
    // Each call takes one word off the front of `list`; an empty result means that only blanks, or
    // nothing, were left.
    const auto word = [&list]() {
        while (list.starts_with(' ')) {
            list.remove_prefix(1);
        }
        const std::size_t blank = std::min(list.find(' '), list.size());
        const std::string_view taken = list.substr(0, blank);
        list.remove_prefix(blank);
        return taken;
    };
    for (;;) {
        const std::string_view name = word();
        if (name.empty()) {
            return true;
        }
        std::uint32_t pair[2] = {};
        for (std::uint32_t& value : pair) {
            const std::string_view number = word();
            // Comparing the length read with the whole word is what refuses "2x", where only one
            // of two characters is a digit.
            if (number.empty() || ReadReplyNumber(number, &value) != number.size()) {
                return false;
            }
        }
        // The two numbers are consumed before the name is looked at, so an unknown resource is
        // skipped without shifting the triples after it. A resource listed twice keeps its last
        // pair.
        std::string resource(name);
        ToUpperInPlace(resource);
        if (resource == "STORAGE") {
            found[0] = pair[0];
            found[1] = pair[1];
            *named |= kQuotaStorage;
        } else if (resource == "MESSAGE") {
            found[2] = pair[0];
            found[3] = pair[1];
            *named |= kQuotaMessages;
        }
    }
}

}  // namespace

int ReadQuotaReply(std::string_view response, std::string_view root, std::span<std::uint32_t, 4> numbers) {
    constexpr std::string_view kHead = "* QUOTA ";
    for (std::size_t line = 0; line < response.size();) {
        const std::size_t next = response.find("\r\n", line);
        std::size_t at = line + kHead.size();
        std::string name;
        // The head is compared first, so `at` is within the response when ReadAString starts there
        // and moves it past the name.
        if (response.substr(line, kHead.size()) == kHead && ReadAString(response, &at, &name) && name == root) {
            // The first line of the root decides, whatever it holds.
            if (response.substr(at, 2) != " (") {
                return 0;
            }
            at += 2;
            const std::size_t close = response.find(')', at);
            const std::size_t end = response.find("\r\n", at);
            std::uint32_t found[4] = {};
            int named = 0;
            // A ')' beyond the line end belongs to a later line. Without a CRLF `end` is npos,
            // which no position exceeds, so an unterminated last line is still accepted.
            if (close == std::string_view::npos || close > end ||
                !ReadQuotaResources(response.substr(at, close - at), found, &named)) {
                return 0;
            }
            // Values are copied from `found` only now, so a list that breaks off halfway leaves
            // the caller's numbers alone.
            if ((named & kQuotaStorage) != 0) {
                numbers[0] = found[0];
                numbers[1] = found[1];
            }
            if ((named & kQuotaMessages) != 0) {
                numbers[2] = found[2];
                numbers[3] = found[3];
            }
            return named;
        }
        if (next == std::string_view::npos) {
            break;
        }
        line = next + 2;
    }
    return 0;
}

bool NamesCapability(std::string_view response, std::string_view capability) {
    constexpr std::string_view kHead = "* CAPABILITY ";
    while (!response.empty()) {
        const std::size_t end = response.find('\n');
        std::string_view line = response.substr(0, end);
        response.remove_prefix(end == std::string_view::npos ? response.size() : end + 1);
        // Lines are split at LF, so the CR has to go or the last token would never compare equal.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.size() < kHead.size() || !AsciiEqualIgnoreCase(line.substr(0, kHead.size()), kHead)) {
            continue;
        }
        line.remove_prefix(kHead.size());
        // Whole tokens are compared, so a capability that is merely the start of a longer token
        // does not match. Two blanks in a row just give an empty token.
        while (!line.empty()) {
            const std::size_t blank = line.find(' ');
            const std::string_view token = line.substr(0, blank);
            if (AsciiEqualIgnoreCase(token, capability)) {
                return true;
            }
            line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
        }
    }
    return false;
}

}  // namespace sorvan
