#include "lib/base/stream/folded_line_tokenizer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "lib/base/text/char_classes_internal.h"
#include "platform/win32/error.h"

namespace sorvan {

FoldedLineTokenizer::FoldedLineTokenizer(Stream* stream, std::uint32_t flags, bool nulTerminate)
    : BufferedTokenizer(WithTermination(flags, nulTerminate), 0), lineStart_(true) {
    ownReader_ = NewBufferedReader();
    UseReader(ownReader_);
    ownReader_->SetStream(stream);
}

FoldedLineTokenizer::FoldedLineTokenizer() : BufferedTokenizer(kAllTokenFlags, -1), lineStart_(false) {
    ownReader_ = NewBufferedReader();
    UseReader(ownReader_);
}

void* FoldedLineTokenizer::CastTo(ClassIdentifier id) {
    return CastAmong<FoldedLineTokenizer, BufferedTokenizer, Tokenizer, ComposableStream, BufferedReader>(
        this, id);
}

void FoldedLineTokenizer::RestartScan() {
    // The folds were found by the scan: a scan that starts over finds them again.
    scanOffset_ = 0;
    folds_.clear();
}

void FoldedLineTokenizer::ForgetLine() {
    BufferedTokenizer::ForgetLine();
    lineStart_ = false;
}

void FoldedLineTokenizer::BeforeWrite() {
    ForgetLine();
}

void FoldedLineTokenizer::BeforeReposition() {
    tokens_.PutBack();
    RestartScan();
}

char* FoldedLineTokenizer::NextToken(std::int32_t* count) {
    tokens_.PutBack();
    const std::int32_t limit = LimitFor(*count, BufferLimit());
    std::int32_t n = ownReader_->ReadAvailable();
    if (n < scanOffset_) {
        RestartScan();
    }
    if (n < 1 || n > limit) {
        n = limit;
    }
    delimiterLength_ = 0;
    char* data = ownReader_->Peek(&n);
    if (data == nullptr) {
        return Fail(count);
    }
    std::int32_t seen = scanOffset_;
    std::int32_t endDelimiter = 0;
    for (;;) {
        if (n < scanOffset_) {
            RestartScan();
            seen = 0;
        }
        if (n == seen) {
            return TakeUndelimited(data, n, limit, endDelimiter, count);
        }
        endDelimiter = 0;
        for (;;) {
            std::int32_t length;
            const std::int32_t found = rule_.Find(data + scanOffset_, n - scanOffset_, &length);
            if (found < 0) {
                break;
            }
            const std::int32_t end = scanOffset_ + found;
            if (end == n) {
                // Whether it ends the line depends on the byte after it.
                endDelimiter = length;
                break;
            }
            const std::int32_t start = end - length;
            if (!IsBlank(data[end]) || (start == 0 && lineStart_)) {
                delimiterLength_ = length;
                return Finish(data, end, true, count);
            }
            folds_.push_back(start);
            scanOffset_ = end;
        }
        // The last two bytes are scanned again with what follows: a pair, or a delimiter waiting
        // for the byte after it.
        scanOffset_ = std::max(scanOffset_, n - 2);
        seen = n;
        // Bytes the reader already holds are looked at before a read that may wait.
        std::int32_t more = ownReader_->ReadAvailable();
        more = more > n ? std::min(more, limit) : limit;
        data = ownReader_->Peek(&more);
        if (data == nullptr) {
            return Fail(count);
        }
        n = more;
    }
}

char* FoldedLineTokenizer::TakeUndelimited(char* data, std::int32_t n, std::int32_t limit,
                                           std::int32_t endDelimiter, std::int32_t* count) {
    if (n < limit) {
        const StreamState state = ownReader_->ReadState();
        if (state == kStreamTimedOut) {
            // Nothing is consumed; the scan and the folds found so far are kept for the next call,
            // and so is whether the line began at the read position.
            delimiterLength_ = -1;
            *count = n;
            if (!Terminates()) {
                return data;
            }
            char* copy = tokens_.Copy(data, n);
            return copy != nullptr ? copy : Fail(count);
        }
        // A failed reader with nothing left to give is a failure, not an empty last line.
        if (n == 0 && state == kStreamError) {
            RestartScan();
            return Fail(count);
        }
        // The rest of the data is the last line; a delimiter at its very end still counts.
        delimiterLength_ = endDelimiter > 0 ? endDelimiter : -1;
        return Finish(data, n, true, count);
    }
    // The line is longer than the limit. A delimiter at the very end stays for the next piece,
    // which learns from the byte after it whether it was a fold; so does a byte that may begin a
    // pair.
    std::int32_t piece = n;
    if (endDelimiter > 0 && n > endDelimiter) {
        piece = n - endDelimiter;
    } else if (n > 1 && rule_.BeginsPair(data[n - 1])) {
        --piece;
    }
    delimiterLength_ = -1;
    return Finish(data, piece, false, count);
}

char* FoldedLineTokenizer::Finish(char* data, std::int32_t length, bool complete, std::int32_t* count) {
    if (rawLengthReset_) {
        rawLength_ = 0;
        rawLengthReset_ = false;
    }
    // Held at the largest count: a line of 2 GiB and more would overflow the sum.
    rawLength_ = length > INT32_MAX - rawLength_ ? INT32_MAX : rawLength_ + length;
    if (delimiterLength_ > 0) {
        // The next token starts a new logical line.
        rawLengthReset_ = true;
    }
    const bool strip = Strips() && delimiterLength_ > 0;
    const std::int32_t lineEnd = strip ? length - delimiterLength_ : length;
    const bool unfold = !folds_.empty() && (flags_ & kTokenUnfoldBits) != 0;
    const bool inPlace = strip && tokens_.TerminatesInPlace();
    char* token;
    if (unfold) {
        std::int32_t unfolded = 0;
        char* assembled = Unfold(data, lineEnd, &unfolded);
        token = assembled != nullptr ? Take(data, length, 0, false, count) : nullptr;
        if (token != nullptr) {
            token = assembled;
            *count = unfolded;
        }
    } else {
        token = Take(data, length, lineEnd, Terminates() && !inPlace, count);
        if (token != nullptr && Terminates() && inPlace) {
            tokens_.TerminateInPlace(token, lineEnd, token + length);
        }
    }
    scanOffset_ = 0;
    folds_.clear();
    if (token == nullptr) {
        if (GetLastError() != ERROR_NOT_ENOUGH_MEMORY) {
            SetLastError(ERROR_INVALID_FUNCTION);
        }
        return Fail(count);
    }
    if (!complete) {
        delimiterLength_ = -1;
    }
    lineStart_ = delimiterLength_ > 0;
    return token;
}

char* FoldedLineTokenizer::Unfold(const char* data, std::int32_t end, std::int32_t* length) {
    char* out = tokens_.Room(end);
    if (out == nullptr) {
        return nullptr;
    }
    const bool dropBlank = (flags_ & kTokenUnfoldBits) == kTokenUnfoldBits;
    std::int32_t kept = std::min(folds_.front(), end);
    std::memcpy(out, data, static_cast<std::size_t>(kept));
    for (std::size_t i = 0; i < folds_.size(); ++i) {
        std::int32_t from = folds_[i];
        const std::int32_t to = i + 1 < folds_.size() ? folds_[i + 1] : end;
        if (from >= to) {
            continue;
        }
        // The line break runs up to the blank that made it a fold.
        while (from < to && !IsBlank(data[from])) {
            ++from;
        }
        if (dropBlank && from < to) {
            ++from;
        }
        std::memcpy(out + kept, data + from, static_cast<std::size_t>(to - from));
        kept += to - from;
    }
    out[kept] = '\0';
    *length = kept;
    return out;
}

int FoldedLineTokenizer::Reset(Stream* stream, std::uint32_t flags, bool nulTerminate) {
    tokens_.PutBack();
    const int result = ownReader_->SetStream(stream);
    RestartScan();
    SetTokenFlags(WithTermination(flags, nulTerminate));
    return result;
}

void FoldedLineTokenizer::SetUnfoldMode(std::uint32_t mode) {
    SetTokenFlags((flags_ & ~kTokenUnfoldBits) | mode);
}

}  // namespace sorvan
