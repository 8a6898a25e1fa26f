/*
 * Turns written bytes into base64 text through one stateful encoder. Write copies input into a
 * fixed block and calls Flush when the block is full; Flush encodes the block and hands the text
 * to Send, and Finish runs Flush before it closes the encoder's last group. Flush calls
 * SendPending before it encodes, so a failure there leaves the block untouched for the next
 * attempt.
 */
#include "lib/base/codec/base64_writer.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/error.h"

namespace sorvan {

Base64Writer::Base64Writer(Stream* output, bool lineBreaks)
    : EncodingWriter(output), encoder_(lineBreaks), lineBreaks_(lineBreaks) {}

Base64Writer::~Base64Writer() {
    Finish();
}

void* Base64Writer::CastTo(ClassIdentifier id) {
    return CastAmong<Base64Writer, ComposableStream>(this, id);
}

std::int32_t Base64Writer::Write(const void* data, std::int32_t count) {
    if (!CanWrite(data, count)) {
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::int32_t taken = 0;
    while (true) {
        // A block left full by a failed flush goes out before anything more is taken.
        if (fill_ == kBlockSize) {
            if (Flush() != 0) {
                return taken > 0 ? taken : -1;
            }
            continue;
        }
        const std::int32_t room = kBlockSize - fill_;
        const std::int32_t part = std::min(room, count - taken);
        // Tested after the full-block check: 5700 bytes are copied in one pass, flushed in the
        // next, and the loop ends in the third.
        if (part == 0) {
            break;
        }
        std::memcpy(block_ + fill_, bytes + taken, static_cast<std::size_t>(part));
        fill_ += part;
        taken += part;
    }
    return taken;
}

int Base64Writer::Flush() {
    if (SendPending() != 0) {
        return -1;
    }
    if (fill_ == 0) {
        return 0;
    }
    const std::int32_t needed = encoder_.UpdateLength(fill_);
    text_.resize(static_cast<std::size_t>(needed));
    std::int32_t length = needed;
    if (encoder_.Update(block_, fill_, text_.data(), &length) != 0) {
        return -1;
    }
    // The encoder has consumed these bytes, so the block is emptied even if Send fails; encoding
    // them again would duplicate text.
    fill_ = 0;
    textStarted_ = textStarted_ || length > 0;
    return Send(text_.data(), static_cast<std::size_t>(length));
}

int Base64Writer::Finish() {
    if (Flush() != 0) {
        return -1;
    }
    // The last group, and the line end that closes the last line.
    char last[16];
    std::int32_t length = static_cast<std::int32_t>(sizeof last);
    if (encoder_.Finish(last, &length) != 0) {
        return -1;
    }
    // A short text may first appear here: "AB" gives nothing in Flush and "QUI=" now, while empty
    // input gets no line end.
    if (lineBreaks_ && (textStarted_ || length > 0)) {
        last[length++] = '\r';
        last[length++] = '\n';
    }
    textStarted_ = false;
    return Send(last, static_cast<std::size_t>(length));
}

}  // namespace sorvan
