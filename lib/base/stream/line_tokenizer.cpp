#include "lib/base/stream/line_tokenizer.h"

#include <algorithm>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The buffer put in front of a stream that is not a BufferedReader.
constexpr std::int32_t kReaderSize = 4096;

}  // namespace

LineTokenizer::LineTokenizer(Stream* stream, std::uint32_t flags, bool nulTerminate)
    : BufferedTokenizer(WithTermination(flags, nulTerminate), 0) {
    BufferedReader* reader = GetBufferedReader(stream, kReaderSize);
    UseReader(reader, reader != sorvan::CastTo<BufferedReader>(stream));
}

LineTokenizer::LineTokenizer() : BufferedTokenizer(kAllTokenFlags, -1) {
    UseReader(NewBufferedReader(), true);
}

void* LineTokenizer::CastTo(ClassIdentifier id) {
    return CastAmong<LineTokenizer, BufferedTokenizer, Tokenizer, ComposableStream, BufferedReader>(this, id);
}

void LineTokenizer::UseReader(BufferedReader* reader, bool own) {
    BufferedTokenizer::UseReader(reader);
    ownReader_ = own && reader != nullptr;
    known_.base = nullptr;
}

// Inlined into NextToken: for short lines the calls would cost as much as the scan.
__attribute__((always_inline)) inline char* LineTokenizer::TakeFromWindow(BufferedReader& reader,
                                                                          std::int32_t asked,
                                                                          std::int32_t* count,
                                                                          bool* searched) {
    *searched = false;
    const std::int32_t n = reader.WindowSize();
    if (n <= scanOffset_) {
        return nullptr;
    }
    char* data = reader.WindowData();
    if (data != knownNext_ || reader.WindowGeneration() != knownGeneration_) {
        known_.base = nullptr;
    }
    std::int32_t length;
    const std::int32_t found = rule_.Find(data + scanOffset_, n - scanOffset_, &length, &known_);
    if (found < 0) {
        // As after the general way's own scan: only the last byte, which may begin a pair, is
        // looked at again.
        scanOffset_ = n - 1;
        *searched = true;
        return nullptr;
    }
    const std::int32_t end = scanOffset_ + found;
    // A piece cut at the limit, and a lone byte at the end that may begin a pair with a byte the
    // reader holds beyond its window, take the general way.
    if ((asked > 0 && end > asked) || (end == n && length == 1 && rule_.BeginsPair(data[end - 1]))) {
        return nullptr;
    }
    const std::int32_t tokenLength = Strips() ? end - length : end;
    char* token = data;
    if (Terminates()) {
        token = TerminateFromWindow(data, end, tokenLength);
        if (token == nullptr) {
            return nullptr;
        }
    }
    reader.TakeFromWindow(end);
    scanOffset_ = 0;
    delimiterLength_ = length;
    knownNext_ = data + end;
    knownGeneration_ = reader.WindowGeneration();
    *count = tokenLength;
    return token;
}

// Out of line: the short lines' way through NextToken stays as lean as before.
__attribute__((noinline)) char* LineTokenizer::RefillWindow(BufferedReader& reader, std::int32_t asked,
                                                            std::int32_t* count, bool* done) {
    *done = true;
    bool searched = true;
    while (searched) {
        const std::int32_t n = reader.WindowSize();
        const std::int32_t bufferSize = BufferLimit();
        if (n >= bufferSize) {
            break;
        }
        std::int32_t more = bufferSize;
        char* data = reader.Peek(&more);
        if (data == nullptr) {
            return Fail(count);
        }
        if (more <= n) {
            // Nothing arrived (end of data, failure, time-out): handed out as the general way
            // would, without asking the source a second time.
            if (more == n && data == reader.WindowData()) {
                delimiterLength_ = 0;
                return TakeUndelimited(data, n, LimitFor(asked, bufferSize), count);
            }
            break;
        }
        if (char* token = TakeFromWindow(reader, asked, count, &searched)) {
            return token;
        }
    }
    *done = false;
    return nullptr;
}

char* LineTokenizer::TerminateFromWindow(char* data, std::int32_t end, std::int32_t tokenLength) {
    // A stripped token ends where its delimiter began: the zero goes there, in the reader's
    // memory where it may, and is put back before the next operation.
    if (Strips() && tokens_.TerminatesInPlace()) {
        tokens_.TerminateInPlace(data, tokenLength, data + end);
        return data;
    }
    return tokens_.Copy(data, tokenLength);
}

char* LineTokenizer::NextToken(std::int32_t* count) {
    tokens_.PutBack();
    BufferedReader* reader = Reader();
    if (reader == nullptr) {
        Unsupported();
        return Fail(count);
    }
    const std::int32_t asked = *count;
    bool searched = false;
    if (char* token = TakeFromWindow(*reader, asked, count, &searched)) {
        return token;
    }
    if (searched) {
        bool done = false;
        char* token = RefillWindow(*reader, asked, count, &done);
        if (done) {
            return token;
        }
    }
    // The reader's buffer size is asked for only when no delimiter turns up at once: a delimited
    // line never runs past the buffer, so the caller's limit alone can cut it.
    std::int32_t bufferSize = 0;
    const auto bufferLimit = [&] {
        if (bufferSize == 0) {
            bufferSize = BufferLimit();
        }
        return bufferSize;
    };
    delimiterLength_ = 0;
    // The bytes a reader publishes are what ReadAvailable and Peek would give: a line that lies
    // whole among them costs no call.
    std::int32_t n = reader->WindowSize();
    char* data = reader->WindowData();
    const bool inWindow = n > 0;
    if (!inWindow) {
        n = reader->ReadAvailable();
    }
    if (n < scanOffset_) {
        scanOffset_ = 0;
    }
    if (!inWindow) {
        if (n < 1) {
            n = bufferLimit();
        }
        data = reader->Peek(&n);
        if (data == nullptr) {
            return Fail(count);
        }
    }
    std::int32_t seen = scanOffset_;
    for (;;) {
        if (n < scanOffset_) {
            scanOffset_ = 0;
            seen = 0;
        }
        if (n == seen) {
            return TakeUndelimited(data, n, LimitFor(asked, bufferLimit()), count);
        }
        std::int32_t length;
        const std::int32_t found = rule_.Find(data + scanOffset_, n - scanOffset_, &length);
        if (found >= 0) {
            const std::int32_t end = scanOffset_ + found;
            // A lone byte at the end of what was looked at may begin a pair whose second byte the
            // reader already holds (a source's estimate of what is available can fall short of
            // what its read brought in): taken alone, it would split the pair into two tokens.
            if (end == n && length == 1 && rule_.BeginsPair(data[end - 1])) {
                std::int32_t buffered = reader->ReadAvailable();
                if (buffered > n) {
                    data = reader->Peek(&buffered);
                    if (data == nullptr) {
                        return Fail(count);
                    }
                    if (buffered > n) {
                        scanOffset_ = end - 1;
                        seen = n;
                        n = buffered;
                        continue;
                    }
                }
            }
            return TakeDelimited(data, end, length, asked < 1 ? n : asked, count);
        }
        // The last byte may begin a pair: it is scanned again with the bytes that follow.
        seen = n;
        scanOffset_ = n - 1;
        // Bytes the reader already holds are looked at before a read that may wait.
        std::int32_t more = reader->ReadAvailable();
        if (more <= n) {
            more = bufferLimit();
        }
        data = reader->Peek(&more);
        if (data == nullptr) {
            return Fail(count);
        }
        n = more;
    }
}

void LineTokenizer::RestartScan() {
    BufferedTokenizer::RestartScan();
    known_.base = nullptr;
}

char* LineTokenizer::TakeDelimited(char* data, std::int32_t end, std::int32_t length, std::int32_t limit,
                                   std::int32_t* count) {
    const std::int32_t start = end - length;
    // A delimiter at the read position is taken whole even when it is longer than the limit (a
    // limit of 1 before CR LF): cutting before it would hand out empty pieces for ever.
    if (end > limit && start > 0) {
        const std::int32_t piece = std::min(start, limit);
        // A piece is terminated in a copy, never in the reader's buffer, where the zero would
        // stand in the bytes still to be read.
        char* token = Take(data, piece, piece, Terminates(), count);
        if (token != nullptr) {
            // The next call starts at the delimiter.
            scanOffset_ = start - piece;
        }
        return token;
    }
    const std::int32_t tokenLength = Strips() ? start : end;
    const bool inPlace = Strips() && tokens_.TerminatesInPlace();
    scanOffset_ = 0;
    char* token = Take(data, end, tokenLength, Terminates() && !inPlace, count);
    if (token == nullptr) {
        return nullptr;
    }
    delimiterLength_ = length;
    if (Terminates() && inPlace) {
        tokens_.TerminateInPlace(token, start, token + end);
    }
    return token;
}

char* LineTokenizer::TakeUndelimited(char* data, std::int32_t n, std::int32_t limit, std::int32_t* count) {
    if (n < limit) {
        delimiterLength_ = -1;
        const StreamState state = Reader()->ReadState();
        if (state == kStreamTimedOut) {
            // Nothing is consumed and the scan resumes where it stopped: the next call hands out
            // the same bytes with what has arrived since.
            *count = n;
            if (!Terminates()) {
                return data;
            }
            char* copy = tokens_.Copy(data, n);
            return copy != nullptr ? copy : Fail(count);
        }
        // A failed reader with nothing left to give is a failure, not an empty last line.
        if (n == 0 && state == kStreamError) {
            return Fail(count);
        }
        scanOffset_ = 0;
        return Take(data, n, n, Terminates(), count);
    }
    // The line is at least as long as the limit. A CR or LF at the cut may begin a pair whose
    // second byte follows: it goes with the next piece.
    std::int32_t piece = limit;
    const char last = data[piece - 1];
    if (piece > 1 && (last == '\r' || last == '\n')) {
        --piece;
    }
    char* token = Take(data, piece, piece, Terminates(), count);
    if (token != nullptr) {
        // No delimiter begins before the last of the n bytes: only that one is scanned again.
        scanOffset_ = std::max(0, n - 1 - piece);
    }
    return token;
}

void LineTokenizer::SetFlags(std::uint32_t flags, bool nulTerminate) {
    SetTokenFlags(WithTermination(flags, nulTerminate));
    RestartScan();
    delimiterLength_ = 0;
}

int LineTokenizer::SetStream(Stream* stream) {
    tokens_.PutBack();
    delimiterLength_ = 0;
    RestartScan();
    BufferedReader* reader = sorvan::CastTo<BufferedReader>(stream);
    if (reader == static_cast<BufferedReader*>(this)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (stream == nullptr) {
        UseReader(nullptr, false);
        return 0;
    }
    if (reader != nullptr) {
        AddStreamRef(reader);
        UseReader(reader, false);
        return 0;
    }
    // Only a reader the tokenizer made itself gets a new source: giving one to a reader the caller
    // shares would change what the caller reads.
    if (ownReader_) {
        auto* composable = sorvan::CastTo<ComposableStream>(Reader());
        if (composable != nullptr && composable->SetStream(stream) == 0) {
            return 0;
        }
    }
    UseReader(GetBufferedReader(stream, kReaderSize), true);
    return 0;
}

}  // namespace sorvan
