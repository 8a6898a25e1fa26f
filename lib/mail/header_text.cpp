/*
 * Trims, joins and strips zero-terminated header texts. Trimming works in the caller's buffer,
 * while joining and stripping build a std::string first and hand out an owned, zero-terminated
 * copy of it. No state is kept between calls.
 */
#include "lib/mail/header_text.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace sorvan {

namespace {

// Counts the texts after `first`, so a result is made of at most eleven.
constexpr int kMostJoined = 10;

std::unique_ptr<char[]> CopyOf(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

// The length is tested before the byte in front of it is read, so a text of blanks only ends up
// empty. CR and LF are not blanks here and stop the trimming.
void TrimTrailingBlanks(char* text) {
    if (text == nullptr) {
        return;
    }
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) {
        --length;
    }
    text[length] = '\0';
}

// With fewer than ten further texts the closing null is required, or va_arg reads past the
// arguments. It must be passed as a pointer, such as nullptr, not as a plain 0.
int JoinStrings(std::unique_ptr<char[]>* result, const char* first, ...) {
    std::string joined = first != nullptr ? first : "";
    va_list more;
    va_start(more, first);
    for (int i = 0; i < kMostJoined; ++i) {
        const char* next = va_arg(more, const char*);
        if (next == nullptr) {
            break;
        }
        joined += next;
    }
    va_end(more);
    *result = CopyOf(joined);
    return 0;
}

// One pass with a nesting depth: bytes are copied only at depth 0, so an unclosed comment swallows
// the rest and "a (open" gives "a ".
std::unique_ptr<char[]> StripHeaderComments(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    std::string out;
    out.reserve(std::strlen(text));
    int depth = 0;
    bool inQuotes = false;
    bool escaped = false;
    bool previousBlank = false;
    auto copy = [&](char c) {
        out.push_back(c);
        previousBlank = c == ' ' || c == '\t';
    };
    for (const char* at = text; *at != '\0'; ++at) {
        const char c = *at;
        switch (c) {
            case '\\':
                if (depth == 0) {
                    copy(c);
                }
                // Toggling lets a second backslash cancel the first. The `continue` skips the
                // reset below the switch, which would otherwise clear the flag before the next
                // byte sees it.
                escaped = !escaped;
                continue;
            case ' ':
            case '\t':
                if (depth == 0) {
                    if (escaped || inQuotes || !previousBlank) {
                        copy(c);
                    }
                    // Blanks inside a comment leave this flag alone. In "a (note) b" the blank
                    // before the comment therefore still counts, and the one after it is dropped:
                    // "a b".
                    previousBlank = true;
                }
                continue;
            case '(':
                if (!escaped && !inQuotes) {
                    ++depth;
                }
                if (depth == 0) {
                    copy(c);
                }
                break;
            case ')':
                if (depth == 0) {
                    copy(c);
                } else if (!escaped) {
                    --depth;
                }
                break;
            case '"':
                if (depth == 0) {
                    copy(c);
                    // Quotes inside a comment never get here, so they cannot hide its closing
                    // parenthesis.
                    if (!escaped) {
                        inQuotes = !inQuotes;
                    }
                }
                break;
            case '\r':
            case '\n':
                // Line breaks do not open or close a quoted string: a quote folded with a lone
                // LF would otherwise keep every later comment.
                if (depth == 0) {
                    copy(c);
                }
                break;
            default:
                if (depth == 0) {
                    copy(c);
                }
                break;
        }
        escaped = false;
    }
    return CopyOf(out);
}

}  // namespace sorvan
