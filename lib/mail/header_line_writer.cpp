#include "lib/mail/header_line_writer.h"

#include <algorithm>

#include "lib/mail/header_chars.h"

namespace sorvan {

namespace {

// Appends separator and value with every line break turned into a fold or dropped (see the
// header). Returns the position in `out` where the value begins.
std::size_t AppendSafe(std::string_view separator, std::string_view value, std::string* out) {
    const std::size_t total = separator.size() + value.size();
    auto at = [&](std::size_t i) {
        return i < separator.size() ? separator[i] : value[i - separator.size()];
    };
    std::size_t valueStart = std::string::npos;
    std::size_t i = 0;
    while (i < total) {
        if (valueStart == std::string::npos && i >= separator.size()) {
            valueStart = out->size();
        }
        const char c = at(i);
        if (!IsLineBreakChar(c)) {
            out->push_back(c);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < total && IsLineBreakChar(at(end))) {
            ++end;
        }
        std::size_t next = end;
        while (next < total && IsHeaderBlank(at(next))) {
            ++next;
        }
        if (next == total) {
            // Breaks and blanks alone end the value: they would end the header block or leave
            // a line of blanks.
            break;
        }
        if (IsLineBreakChar(at(next))) {
            // Blanks between breaks would make a line of blanks alone, which RFC 5322 forbids and
            // readers take for the end of the header block: the whole run of breaks and blanks
            // becomes one fold, which keeps its blanks.
            std::string blanks;
            for (next = end; next < total && (IsLineBreakChar(at(next)) || IsHeaderBlank(at(next))); ++next) {
                if (IsHeaderBlank(at(next))) {
                    blanks.push_back(at(next));
                }
            }
            if (next == total) {
                break;
            }
            out->append("\r\n");
            out->append(blanks.empty() ? " " : blanks);
            i = next;
            continue;
        }
        const std::size_t run = end - i;
        const bool singleBreak = (run == 1 && c == '\n') || (run == 2 && c == '\r' && at(i + 1) == '\n');
        out->append(singleBreak && IsHeaderBlank(at(end)) ? "\r\n" : "\r\n ");
        i = end;
    }
    return valueStart == std::string::npos ? out->size() : valueStart;
}

// Cuts the line text[begin, end) as the header describes and appends it to `out`, nowhere
// before `firstCut`: a cut inside the name or the separator would leave a first line without
// its colon, which readers drop with the rest of the field.
void AppendFolded(const std::string& text, std::size_t begin, std::size_t end, std::size_t firstCut,
                  std::string* out) {
    // A cut must leave something other than blanks on both lines: a continuation line of blanks
    // alone is one some readers take for the empty line.
    std::size_t lastText = end;
    while (lastText > begin && IsHeaderBlank(text[lastText - 1])) {
        --lastText;
    }
    std::size_t s = begin;
    while (end - s > kHeaderFoldWidth) {
        std::size_t firstText = s + 1;
        while (firstText < end && IsHeaderBlank(text[firstText])) {
            ++firstText;
        }
        std::size_t cut = std::string::npos;
        std::size_t fallback = std::string::npos;
        // The last character of text is no blank, so nothing from there on is a cut.
        const std::size_t top = lastText > 0 ? std::min(s + kHeaderFoldWidth, lastText - 1) : 0;
        const std::size_t bottom = std::max(firstText + 1, firstCut);
        for (std::size_t i = top; i >= bottom && i > 0; --i) {
            const char c = text[i];
            if (c == '\t' || (c == ' ' && (text[i - 1] == ';' || text[i - 1] == ')'))) {
                cut = i;
                break;
            }
            if (c == ' ' && fallback == std::string::npos) {
                fallback = i;
            }
        }
        if (cut == std::string::npos) {
            cut = fallback;
        }
        if (cut == std::string::npos) {
            // Past the width: the first blank after the text.
            for (std::size_t i = std::max(s + kHeaderFoldWidth, bottom); i < lastText; ++i) {
                if (IsHeaderBlank(text[i])) {
                    cut = i;
                    break;
                }
            }
            if (cut == std::string::npos) {
                break;
            }
        }
        out->append(text, s, cut - s);
        out->append("\r\n");
        s = cut;
    }
    out->append(text, s, end - s);
}

}  // namespace

void ComposeHeaderField(std::string_view name, std::string_view separator, std::string_view value, bool fold,
                        std::string* out) {
    std::string text;
    text.reserve(name.size() + separator.size() + value.size() + 8);
    for (const char c : name) {
        // A name that began with a blank would make the field a continuation of the one before;
        // one that began with a vertical tab or form feed would be no field at all to a reader
        // (a field name is printable), so the field would be lost.
        if (!IsLineBreakChar(c) && !(text.empty() && IsHeaderSpace(c))) {
            text.push_back(c);
        }
    }
    const std::size_t valueStart = AppendSafe(separator, value, &text);
    if (!fold || text.size() <= kHeaderFoldWidth) {
        out->append(text);
        out->append("\r\n");
        return;
    }
    // Lines the value already breaks are folded one by one.
    std::size_t begin = 0;
    for (;;) {
        const std::size_t lineEnd = text.find("\r\n", begin);
        const std::size_t end = lineEnd == std::string::npos ? text.size() : lineEnd;
        AppendFolded(text, begin, end, std::max(valueStart, begin + 1), out);
        out->append("\r\n");
        if (lineEnd == std::string::npos) {
            break;
        }
        begin = lineEnd + 2;
    }
}

bool WriteText(Stream& stream, std::string_view text) {
    std::size_t offset = 0;
    // WriteFully takes 32-bit counts; a text may in theory be longer.
    while (offset < text.size()) {
        const auto chunk = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, 1u << 30));
        if (stream.WriteFully(text.data() + offset, chunk) != chunk) {
            return false;
        }
        offset += static_cast<std::size_t>(chunk);
    }
    return true;
}

std::int64_t WriteHeaderField(Stream& stream, std::string_view name, std::string_view separator,
                              std::string_view value, bool fold) {
    std::string text;
    ComposeHeaderField(name, separator, value, fold, &text);
    return WriteText(stream, text) ? static_cast<std::int64_t>(text.size()) : -1;
}

}  // namespace sorvan
