#include "mapi/common/backend/tree_validity_reply.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/protocol/reply/reply_frame.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

bool IsItemSeparator(char c) {
    return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n';
}

// Hands out the reply's lines; every failure is noted in the frame and ends the reading.
class ReplyLines {
public:
    explicit ReplyLines(ReplyFrame* frame) : frame_(frame) {}

    // The next whole line into *line (without its CR LF); for an untagged line the text after
    // each literal it announces follows the announcement, the literal's data left out. False,
    // with the reason noted, when there is none.
    bool Next(std::string* line) {
        line->clear();
        for (;;) {
            std::size_t end = std::string::npos;
            std::size_t scanFrom = position_;
            while ((end = buffer_.find("\r\n", scanFrom)) == std::string::npos) {
                const std::size_t pending = buffer_.size() - position_;
                if (line->size() + pending > kTreeValidityLineLimit) {
                    frame_->Note(MAPI_E_CORRUPT_DATA);
                    return false;
                }
                if (!Fill()) {
                    return false;
                }
                // Bytes already looked at are not scanned again (but for a CR that may end them),
                // so a line that trickles in a byte at a time costs no more than one that does not.
                scanFrom = position_ + (pending > 0 ? pending - 1 : 0);
            }
            if (line->size() + end - position_ > kTreeValidityLineLimit) {
                frame_->Note(MAPI_E_CORRUPT_DATA);
                return false;
            }
            const std::size_t start = line->size();
            line->append(buffer_, position_, end - position_);
            position_ = end + 2;
            if (!MayCarryLiterals(*line)) {
                return true;
            }
            // The last bytes of this piece with its CR LF: where a literal is announced.
            const std::size_t from = std::max(start, line->size() - std::min(line->size(), kLineTailSize));
            const std::uint64_t announced = AnnouncedLiteral(line->substr(from) + "\r\n");
            if (announced == kNoLiteral) {
                return true;
            }
            if (announced > kTreeValidityLineLimit) {
                frame_->Note(MAPI_E_CORRUPT_DATA);
                return false;
            }
            taken_ = 0;
            if (!frame_->ReadLiteral([this](char* out, std::size_t max) { return TakeBuffered(out, max); },
                                     static_cast<std::uint32_t>(announced), 0, nullptr)) {
                return false;
            }
            // What the literal read past the buffer counts towards the reply's limit too.
            read_ += static_cast<std::size_t>(announced) - taken_;
            // The line goes on after the literal; the announcement stays as its separator.
            line->append("\r\n");
        }
    }

private:
    bool Fill() {
        if (position_ > 0) {
            buffer_.erase(0, position_);
            position_ = 0;
        }
        if (read_ >= kTreeValidityReplyLimit) {
            frame_->Note(MAPI_E_CORRUPT_DATA);
            return false;
        }
        char piece[kReplyReadPiece];
        const int count = frame_->ReadInput(piece, static_cast<int>(sizeof piece));
        if (count <= 0) {
            // ReadInput noted a failed read; an input that ends is a reply cut short.
            frame_->Note(MAPI_E_NETWORK_ERROR);
            return false;
        }
        read_ += static_cast<std::size_t>(count);
        buffer_.append(piece, static_cast<std::size_t>(count));
        return true;
    }

    std::size_t TakeBuffered(char* out, std::size_t max) {
        const std::size_t count = std::min(max, buffer_.size() - position_);
        std::memcpy(out, buffer_.data() + position_, count);
        position_ += count;
        taken_ += count;
        return count;
    }

    ReplyFrame* frame_;
    std::string buffer_;
    std::size_t position_ = 0;
    // Bytes read from the input, and those a literal took out of the buffer.
    std::size_t read_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace

bool FindTreeValidity(std::string_view line, std::uint32_t* validity) {
    constexpr std::string_view kItem = "TREEVALIDITY";
    bool quoted = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        if (quoted) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (IsItemSeparator(c)) {
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && !IsItemSeparator(line[end]) && line[end] != '"') {
            ++end;
        }
        const bool afterSeparator = at > 0 && (line[at - 1] == ' ' || line[at - 1] == '(');
        if (afterSeparator && AsciiEqualIgnoreCase(line.substr(at, end - at), kItem) && end < line.size() &&
            line[end] == ' ') {
            std::size_t digits = end + 1;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
                ++digits;
            }
            const bool ended = digits == line.size() || line[digits] == ' ' || line[digits] == ')' ||
                               line[digits] == '\r' || line[digits] == '\n';
            std::uint32_t value = 0;
            if (ended && ParseReplyNumber(line.substr(end + 1, digits - end - 1), &value)) {
                *validity = value;
                return true;
            }
        }
        at = end - 1;
    }
    return false;
}

HRESULT ReadTreeValidityReply(Stream* input, const char* tag, CProtocolStub* stub, std::uint32_t* validity) {
    ReplyFrame frame(input, tag);
    ReplyLines lines(&frame);
    std::string line;
    bool found = false;
    std::uint32_t value = 0;
    try {
        while (lines.Next(&line)) {
            if (frame.IsOwnTag(line)) {
                if (!frame.IsCompletionLine(line)) {
                    frame.Note(MAPI_E_CORRUPT_DATA);
                    break;
                }
                frame.MarkComplete();
                const bool ok =
                    AsciiStartsWithIgnoreCase(std::string_view(line).substr(line.find(' ') + 1), "OK");
                frame.Note(!ok ? E_FAIL : found ? S_OK : MAPI_E_NOT_FOUND);
                break;
            }
            if (line.size() < 2 || line[0] != '*' || line[1] != ' ') {
                // Another command's completion or a continuation request: out of step.
                frame.Note(MAPI_E_CORRUPT_DATA);
                break;
            }
            if (IsByeLine(line)) {
                frame.Note(MAPI_E_NETWORK_ERROR);
                break;
            }
            if (!found) {
                found = FindTreeValidity(line, &value);
            }
        }
    } catch (const std::bad_alloc&) {
        frame.Note(E_OUTOFMEMORY);
    }
    const HRESULT result = FinishReply(frame, stub);
    if (result == S_OK) {
        *validity = value;
    }
    return result;
}

}  // namespace sorvan
