#include "mapi/protocol/connection/imap_literal_stream.h"

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"

namespace sorvan {

namespace {

// A length that makes the chunk unusable: -1 would mean "to the end of the source".
constexpr std::int64_t kUnusableLength = -2;

}  // namespace

IMAPLiteralStream::IMAPLiteralStream(std::int64_t length, Stream* source, std::int32_t trailingLines)
    : ChunkerStream(length < 0 ? kUnusableLength : length, source), trailingLines_(trailingLines) {}

IMAPLiteralStream::~IMAPLiteralStream() {
    Finish();
}

void* IMAPLiteralStream::CastTo(ClassIdentifier id) {
    return CastAmong<IMAPLiteralStream, ChunkerStream, ComposableStream>(this, id);
}

bool IMAPLiteralStream::Finish() {
    if (finished_) {
        return result_;
    }
    finished_ = true;
    char piece[kPieceSize];
    while (Read(piece, kPieceSize) > 0) {
    }
    // A source that ends early leaves the literal short: its end is then the source's, and only
    // the position tells that bytes are missing. After a failed literal the trailing lines are not
    // read: on a broken connection each would wait out another time-out.
    if (ReadState() != kStreamEnd || Position() < Size()) {
        return result_ = false;
    }
    Stream* source = GetStream();
    if (trailingLines_ > 0) {
        result_ = ReadTrailingLines();
    } else {
        result_ = source->ReadAvailable() <= 0;
    }
    return result_;
}

bool IMAPLiteralStream::ReadTrailingLines() {
    LineTokenizer lines(GetStream(), std::uint32_t{kLineEndCrLf} | kTokenNulIsText, true);
    for (std::int32_t i = 0; i < trailingLines_; ++i) {
        std::int32_t count = kPieceSize;
        if (lines.NextToken(&count) == nullptr || count == 0 || !lines.HasDelimiter()) {
            return false;
        }
    }
    return lines.ReadAvailable() <= 0;
}

}  // namespace sorvan
