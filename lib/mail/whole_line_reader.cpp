/*
 * Turns a tokenizer's tokens into whole lines, one per successful call of Next. A line that comes
 * with its delimiter at once is returned as a view of the tokenizer's own data, without a copy.
 * Otherwise the pieces gather in assembled_ until a delimiter or an empty token ends the line.
 */
#include "lib/mail/whole_line_reader.h"

#include "platform/win32/error.h"

namespace sorvan {

bool WholeLineReader::Usable() {
    switch (tokenizer_.ReadState()) {
        case kStreamTimedOut:
            SetLastError(ERROR_TIMEOUT);
            return false;
        case kStreamError:
            return false;
        case kStreamOk:
        case kStreamEnd:
            break;
    }
    return true;
}

WholeLineReader::Kind WholeLineReader::Next(std::string_view* line, bool* delimited) {
    std::int32_t count = limit_;
    const char* data = tokenizer_.NextToken(&count);
    if (data == nullptr) {
        return Kind::kFailed;
    }
    if (tokenizer_.HasDelimiter()) {
        *line = std::string_view(data, static_cast<std::size_t>(count));
        *delimited = true;
        return Kind::kLine;
    }
    if (!Usable()) {
        return Kind::kFailed;
    }
    if (count == 0) {
        return Kind::kEnd;
    }
    // The last line of the data, or the first piece of a longer one.
    assembled_.assign(data, static_cast<std::size_t>(count));
    bool tooLong = false;
    *delimited = false;
    for (;;) {
        count = limit_;
        data = tokenizer_.NextToken(&count);
        if (data == nullptr) {
            return Kind::kFailed;
        }
        const bool ended = tokenizer_.HasDelimiter();
        if (!ended) {
            // An empty token means the end of the data only once a timeout and a stream error are
            // ruled out.
            if (!Usable()) {
                return Kind::kFailed;
            }
            if (count == 0) {
                break;
            }
        }
        // With a limit of 10, pieces of 10 and 3 bytes make 13, so the text shrinks to its first
        // byte. Reading goes on to the line end, so the next call starts on a new line.
        if (!tooLong &&
            assembled_.size() + static_cast<std::size_t>(count) > static_cast<std::size_t>(limit_)) {
            tooLong = true;
            assembled_.resize(1);
        }
        if (!tooLong) {
            assembled_.append(data, static_cast<std::size_t>(count));
        }
        if (ended) {
            *delimited = true;
            break;
        }
    }
    *line = assembled_;
    return tooLong ? Kind::kTooLong : Kind::kLine;
}

}  // namespace sorvan
