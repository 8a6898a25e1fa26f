/*
 * Converts on demand: Read first pays out what an earlier scan left in pending_, then points
 * destination_ and room_ at the rest of the caller's buffer and runs the scanner. The scanner
 * calls back into LexerInput for source bytes and into WriteText for converted text, and stops
 * when WriteText answers 1 for a full buffer. A failure met during the scan is only recorded; Read
 * reports it from a call that has no text to deliver.
 */
#include "lib/mail/html/html2text_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/base/scan/scanner_error.h"
#include "platform/win32/error.h"

namespace sorvan {

Html2TextStream::Html2TextStream(Stream* source) : source_(AddStreamRef(source)) {}

Html2TextStream::~Html2TextStream() = default;

void* Html2TextStream::CastTo(ClassIdentifier id) {
    return CastAmong<Html2TextStream, ComposableStream>(this, id);
}

std::int32_t Html2TextStream::Write(const void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

std::int32_t Html2TextStream::Read(void* buffer, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    if (buffer == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    auto* out = static_cast<char*>(buffer);
    std::int32_t copied = 0;
    if (pendingOffset_ < pending_.size()) {
        const std::size_t owed = pending_.size() - pendingOffset_;
        copied = static_cast<std::int32_t>(std::min<std::size_t>(owed, static_cast<std::size_t>(count)));
        std::memcpy(out, pending_.data() + pendingOffset_, static_cast<std::size_t>(copied));
        pendingOffset_ += static_cast<std::size_t>(copied);
        // Going on to the scanner here could lose text, since a WriteText that overflows replaces
        // pending_. With 10 bytes owed and a count of 4, the reads give 4, then 4, then 2 followed
        // by fresh text.
        if (copied == count) {
            readState_ = kStreamOk;
            return count;
        }
    }
    destination_ = out + copied;
    room_ = count - copied;
    produced_ = copied;
    if (!scannerDone_) {
        Scan();
    }
    destination_ = nullptr;
    if (produced_ > 0) {
        readState_ = kStreamOk;
        return produced_;
    }
    if (failed_) {
        readState_ = kStreamError;
        SetLastError(failure_);
        return -1;
    }
    readState_ = kStreamEnd;
    return 0;
}

void Html2TextStream::Scan() {
    full_ = false;
    try {
        yylex();
    } catch (const ScannerError&) {
        scannerDone_ = true;
        failed_ = true;
        failure_ = ERROR_INVALID_DATA;
        return;
    } catch (const std::bad_alloc&) {
        scannerDone_ = true;
        failed_ = true;
        failure_ = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    if (!full_) {
        // The scanner returns without a full buffer only at the end of its input, which a failing
        // source also looks like.
        scannerDone_ = true;
        // LexerInput has already stored the cause in failure_ when the last source read was
        // negative.
        failed_ = sourceResult_ < 0;
    }
}

int Html2TextStream::WriteText(const char* bytes, int length) {
    if (length <= 0) {
        return 0;
    }
    // With 5 bytes of room and 8 to write, 5 go out and 3 wait in pending_. An exact fit also
    // counts as full, so the scan does not go on with no room left.
    const std::int32_t fits = std::min(length, room_);
    std::memcpy(destination_, bytes, static_cast<std::size_t>(fits));
    destination_ += fits;
    room_ -= fits;
    produced_ += fits;
    if (fits < length) {
        pending_.assign(bytes + fits, static_cast<std::size_t>(length - fits));
        pendingOffset_ = 0;
    }
    if (room_ > 0) {
        return 0;
    }
    full_ = true;
    return 1;
}

int Html2TextStream::LexerInput(char* buffer, int size) {
    // An answer of 0 is the end of input to the scanner, and a source that failed is not read
    // again.
    if (failed_ || scannerDone_) {
        return 0;
    }
    sourceResult_ = source_ ? source_->Read(buffer, size) : -1;
    if (sourceResult_ < 0) {
        failed_ = true;
        failure_ = source_ ? GetLastError() : ERROR_INVALID_FUNCTION;
        return 0;
    }
    return sourceResult_;
}

}  // namespace sorvan
