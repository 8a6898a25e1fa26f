#include "lib/base/codec/qp_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/base/codec/codec_internal.h"
#include "lib/base/thread/object_pool.h"
#include "platform/win32/error.h"

namespace sorvan {

QPWriter::QPWriter(Stream* output) : EncodingWriter(output) {
    encoder_.Start(kQPStandard);
}

QPWriter::~QPWriter() {
    Finish();
}

void* QPWriter::CastTo(ClassIdentifier id) {
    return CastAmong<QPWriter, ComposableStream>(this, id);
}

std::int32_t QPWriter::FillBlock(const unsigned char* data, std::int32_t count) {
    std::int32_t taken = std::min(kBlockFill - fill_, count);
    std::memcpy(block_ + fill_, data, static_cast<std::size_t>(taken));
    fill_ += taken;
    // A CR LF pair is never cut, so it is encoded as one line break.
    const auto next = [&](unsigned char c) { return taken < count && data[taken] == c; };
    if (fill_ > 0 && block_[fill_ - 1] == '\r' && next('\n')) {
        block_[fill_++] = data[taken++];
    } else if (next('\n')) {
        block_[fill_++] = data[taken++];
    } else if (next('\r')) {
        block_[fill_++] = data[taken++];
        if (next('\n')) {
            block_[fill_++] = data[taken++];
        }
    }
    return taken;
}

std::int32_t QPWriter::Write(const void* data, std::int32_t count) {
    if (!CanWrite(data, count)) {
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::int32_t taken = 0;
    while (true) {
        // A block left full by a failed flush goes out before anything more is taken.
        if (fill_ >= kBlockFill) {
            if (Flush() != 0) {
                return taken > 0 ? taken : -1;
            }
            continue;
        }
        if (count - taken < kBlockFill - fill_) {
            break;
        }
        taken += FillBlock(bytes + taken, count - taken);
    }
    std::memcpy(block_ + fill_, bytes + taken, static_cast<std::size_t>(count - taken));
    fill_ += count - taken;
    return count;
}

int QPWriter::Flush() {
    if (SendPending() != 0) {
        return -1;
    }
    if (fill_ == 0) {
        return 0;
    }
    // A failed encoding may have moved the encoder's column and held bytes; the block is
    // encoded again from the same state on the next try.
    const QPEncoder before = encoder_;
    char* text = nullptr;
    std::int32_t length = 0;
    if (encoder_.EncodeBlock(block_, fill_, false, &text, &length) != 0) {
        encoder_ = before;
        return -1;
    }
    const std::unique_ptr<char, MemFreeDeleter> owned(text);
    fill_ = 0;
    return Send(text, static_cast<std::size_t>(length));
}

int QPWriter::Finish() {
    if (Flush() != 0) {
        return -1;
    }
    const QPEncoder before = encoder_;
    char* text = nullptr;
    std::int32_t length = 0;
    if (encoder_.EncodeBlock(nullptr, 0, true, &text, &length) != 0) {
        encoder_ = before;
        return -1;
    }
    const std::unique_ptr<char, MemFreeDeleter> owned(text);
    return Send(text, static_cast<std::size_t>(length));
}

}  // namespace sorvan
