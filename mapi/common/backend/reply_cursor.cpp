/*
 * Steps a position through a server reply held as a string view, matching words, numbers, strings
 * and whole lines. String builds on Take and Number, and AString hands quoted strings and literals
 * to String. A step that fails leaves the position where it was, so a reader may try one form and
 * then another. The position never passes the end of the text, which substr and the size
 * subtractions depend on.
 */
#include "mapi/common/backend/reply_cursor.h"

#include "mapi/protocol/connection/protocol_stub.h"

namespace sorvan {

namespace {

bool IsAtomByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '"' && c != '%' && c != '(' && c != ')' && c != '*' &&
           c != '\\' && c != '{';
}

}  // namespace

bool ReplyCursor::Take(std::string_view word) {
    if (!LooksAt(word)) {
        return false;
    }
    at_ += word.size();
    return true;
}

bool ReplyCursor::AtDigit() const {
    return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9';
}

bool ReplyCursor::Number(std::uint32_t* value) {
    std::uint64_t number = 0;
    std::size_t digits = 0;
    std::size_t at = at_;
    // Works on a copy of the position, so a refused number takes nothing and leaves *value alone.
    // Testing after each digit keeps the 64-bit sum from overflowing: 4294967295 passes,
    // 4294967296 fails, and so does an eleventh digit, even behind leading zeros.
    while (at < text_.size() && text_[at] >= '0' && text_[at] <= '9') {
        number = number * 10 + static_cast<unsigned>(text_[at] - '0');
        ++at;
        if (++digits > 10 || number > 0xFFFFFFFFull) {
            return false;
        }
    }
    if (digits == 0) {
        return false;
    }
    *value = static_cast<std::uint32_t>(number);
    at_ = at;
    return true;
}

bool ReplyCursor::String(std::size_t limit, std::string* bytes) {
    bytes->clear();
    const std::size_t start = at_;
    if (Take("\"")) {
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            if (c == '\r' || c == '\n') {
                break;
            }
            if (c == '\\') {
                if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\\')) {
                    break;
                }
                // The escaped byte is taken here, so an escaped quote never reaches the test for
                // the closing one.
                c = text_[at_++];
            }
            if (bytes->size() >= limit) {
                break;
            }
            bytes->push_back(c);
        }
        at_ = start;
        return false;
    }
    std::uint32_t size = 0;
    if (!Take("{") || !Number(&size) || !(Take("}\r\n") || Take("+}\r\n")) || size > limit ||
        text_.size() - at_ < size) {
        at_ = start;
        return false;
    }
    bytes->assign(text_.substr(at_, size));
    at_ += size;
    return true;
}

bool ReplyCursor::AString(std::size_t limit, std::string* bytes) {
    if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '{')) {
        return String(limit, bytes);
    }
    std::size_t end = at_;
    while (end < text_.size() && IsAtomByte(text_[end])) {
        ++end;
    }
    // An empty atom is refused; an empty value has to come as a quoted string or a literal.
    if (end == at_ || end - at_ > limit) {
        return false;
    }
    bytes->assign(text_.substr(at_, end - at_));
    at_ = end;
    return true;
}

bool ReplyCursor::RestOfLine(std::string_view* rest) {
    const std::size_t end = text_.find("\r\n", at_);
    if (end == std::string_view::npos) {
        return false;
    }
    *rest = text_.substr(at_, end - at_);
    at_ = end + 2;
    return true;
}

bool ReplyCursor::Line(std::string* text) {
    const std::size_t start = at_;
    std::string kept;
    for (;;) {
        const std::size_t end = text_.find("\r\n", at_);
        if (end == std::string_view::npos) {
            at_ = start;
            return false;
        }
        const std::string_view line = text_.substr(start, end + 2 - start);
        const std::string_view piece = text_.substr(at_, end + 2 - at_);
        at_ = end + 2;
        const std::string_view tail =
            piece.substr(piece.size() > kLineTailSize ? piece.size() - kLineTailSize : 0);
        // Whether literals count is decided on the whole line from its start, while the
        // announcement is sought only in the last bytes of the current piece.
        const std::uint64_t announced = MayCarryLiterals(line) ? AnnouncedLiteral(tail) : kNoLiteral;
        if (text != nullptr) {
            kept.append(announced == kNoLiteral ? piece.substr(0, piece.size() - 2) : piece);
        }
        if (announced == kNoLiteral) {
            if (text != nullptr) {
                text->swap(kept);
            }
            return true;
        }
        // Compared in 64 bits before the cast, so a huge announcement cannot be narrowed into a
        // small one.
        if (announced > text_.size() - at_) {
            at_ = start;
            return false;
        }
        at_ += static_cast<std::size_t>(announced);
    }
}

}  // namespace sorvan
