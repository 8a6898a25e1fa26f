#include "lib/mail/vcard/vcard_unfolder.h"

#include <algorithm>

#include "lib/base/stream/stream.h"

namespace sorvan {

namespace {

// Raw bytes asked of the source at a time, as the scanner asks for its buffer.
constexpr std::int32_t kChunk = 8192;

bool IsLineBreak(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

VCardUnfolder::VCardUnfolder(const char* text, std::int32_t length) : text_(text), length_(length) {
    failed_ = text == nullptr || length < 0 || length > kMaxInput;
}

VCardUnfolder::VCardUnfolder(Stream* stream) : stream_(stream) {
    failed_ = stream == nullptr;
}

int VCardUnfolder::Fill() {
    // A fold is CR LF and a blank at the most: three bytes decide it.
    while (!ended_ && pending_.size() - at_ < 3) {
        pending_.erase(0, at_);
        at_ = 0;
        std::int32_t count = 0;
        if (text_ != nullptr) {
            count = static_cast<std::int32_t>(std::min<std::int64_t>(kChunk, length_ - taken_));
            pending_.append(text_ + taken_, static_cast<std::size_t>(count));
        } else {
            char chunk[kChunk];
            count = stream_->Read(chunk, kChunk);
            if (count < 0) {
                // A broken stream must not pass for the end of a shorter card.
                return -1;
            }
            pending_.append(chunk, static_cast<std::size_t>(count));
        }
        if (count == 0) {
            ended_ = true;
        }
        taken_ += count;
        if (taken_ > kMaxInput) {
            return -1;
        }
    }
    return 0;
}

std::int32_t VCardUnfolder::Read(char* buffer, std::int32_t size) {
    if (failed_) {
        return -1;
    }
    std::int32_t out = 0;
    while (out < size) {
        if (pending_.size() - at_ < 3 && Fill() != 0) {
            failed_ = true;
            return -1;
        }
        if (at_ == pending_.size()) {
            break;
        }
        const char c = pending_[at_];
        if (IsLineBreak(c)) {
            std::size_t next = at_ + 1;
            if (c == '\r' && next < pending_.size() && pending_[next] == '\n') {
                ++next;
            }
            if (next < pending_.size() && (pending_[next] == ' ' || pending_[next] == '\t')) {
                at_ = next + 1;
                continue;
            }
        }
        buffer[out++] = c;
        ++at_;
    }
    return out;
}

}  // namespace sorvan
