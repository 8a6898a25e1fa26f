/*
 * Passes encoded text to an output stream and keeps whatever the output refuses. Send writes
 * directly while nothing is waiting; otherwise it queues the new text in pending_ and lets
 * SendPending write from sent_ on. Both go through WriteAll, whose count of accepted bytes decides
 * what remains.
 */
#include "lib/base/codec/encoding_writer.h"

#include <algorithm>
#include <limits>

#include "platform/win32/error.h"

namespace sorvan {

namespace {

// WriteFully takes a 32-bit count.
constexpr std::size_t kMaxWrite = std::numeric_limits<std::int32_t>::max();

// The bytes of `text` that the output took.
std::size_t WriteAll(Stream& output, const char* text, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const auto part = static_cast<std::int32_t>(std::min(length - done, kMaxWrite));
        const std::int32_t written = output.WriteFully(text + done, part);
        done += static_cast<std::size_t>(std::max(written, 0));
        // A short write ends the loop, and a negative result counts as no bytes taken.
        if (written < part) {
            break;
        }
    }
    return done;
}

}  // namespace

EncodingWriter::EncodingWriter(Stream* output) {
    output_.Assign(AddStreamRef(output));
}

EncodingWriter::~EncodingWriter() = default;

bool EncodingWriter::CanWrite(const void* data, std::int32_t count) {
    if (count < 0 || (data == nullptr && count > 0)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return false;
    }
    if (!output_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    return true;
}

int EncodingWriter::SendPending() {
    // Tested before the output, so a writer without one still succeeds when nothing waits.
    if (!HasPending()) {
        return 0;
    }
    if (!output_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    // If 4 of 10 waiting bytes are taken, sent_ becomes 4 and the next call resumes there.
    sent_ += WriteAll(*output_, pending_.data() + sent_, pending_.size() - sent_);
    if (HasPending()) {
        return -1;
    }
    pending_.clear();
    sent_ = 0;
    return 0;
}

int EncodingWriter::Send(const char* text, std::size_t length) {
    if (length == 0) {
        return SendPending();
    }
    if (HasPending()) {
        // Keeps the order: the new text goes out behind what is still waiting.
        pending_.append(text, length);
        // On -1 the new text is already queued, so sending it again would double it.
        return SendPending();
    }
    if (!output_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    const std::size_t done = WriteAll(*output_, text, length);
    if (done == length) {
        return 0;
    }
    // Keeps only the refused tail: with 6 of 10 bytes taken, the last 4 wait. sent_ restarts at 0
    // because it indexes this new string.
    pending_.assign(text + done, length - done);
    sent_ = 0;
    return -1;
}

std::int32_t EncodingWriter::Read(void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

StreamState EncodingWriter::ReadState() {
    return kStreamError;
}

StreamState EncodingWriter::WriteState() {
    return output_ ? output_->WriteState() : kStreamError;
}

std::int32_t EncodingWriter::GetWriteTimeout() {
    return output_ ? output_->GetWriteTimeout() : -1;
}

int EncodingWriter::SetWriteTimeout(std::int32_t milliseconds) {
    if (!output_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return output_->SetWriteTimeout(milliseconds);
}

Stream* EncodingWriter::GetStream() {
    return output_.Get();
}

}  // namespace sorvan
