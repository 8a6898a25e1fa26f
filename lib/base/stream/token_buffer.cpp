/*
 * Provides zero-terminated tokens, either by writing the terminator into the reader's own buffer
 * or by building a copy. Attach picks the rule for undoing such a cut from the kind of reader,
 * TerminateInPlace remembers the overwritten byte, and Restore puts it back where that rule
 * allows.
 */
#include "lib/base/stream/token_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/memory_stream.h"
#include "platform/win32/error.h"

namespace sorvan {

void TokenBuffer::Attach(BufferedReader* reader) {
    // Comes first because Restore judges the old cut by reader_ and inPlace_, which are replaced
    // next.
    PutBack();
    reader_ = reader;
    if (CastTo<MemoryStream>(reader) != nullptr) {
        inPlace_ = InPlace::kFixedBlock;
    } else if (CastTo<BufferedReaderImpl>(reader) != nullptr) {
        inPlace_ = InPlace::kWhileUnmoved;
    } else {
        inPlace_ = InPlace::kNever;
    }
}

void TokenBuffer::Restore() {
    bool restore = inPlace_ == InPlace::kFixedBlock;
    // A BufferedReaderImpl publishes its read position.
    if (inPlace_ == InPlace::kWhileUnmoved && reader_ != nullptr) {
        restore = reader_->WindowData() == cutReadPosition_;
    }
    if (restore) {
        *cutAt_ = cutSaved_;
    }
    cutAt_ = nullptr;
}

char* TokenBuffer::Room(std::int32_t length) {
    // Equal is too small as well, since the terminator needs a byte: length 16 gives (16 | 15) + 1
    // = 32. The old contents are not carried over.
    if (length >= capacity_) {
        // Grown in steps of 16 bytes, computed in 64 bits so that a token near 2 GiB cannot wrap.
        const std::int64_t capacity = (static_cast<std::int64_t>(length) | 15) + 1;
        copy_.reset(new (std::nothrow) char[static_cast<std::size_t>(capacity)]);
        if (!copy_) {
            capacity_ = 0;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        capacity_ = static_cast<std::int32_t>(
            std::min<std::int64_t>(capacity, std::numeric_limits<std::int32_t>::max()));
    }
    return copy_.get();
}

char* TokenBuffer::CopyGrowing(const char* data, std::int32_t length) {
    char* room = Room(length);
    if (room == nullptr) {
        return nullptr;
    }
    if (length > 0) {
        std::memcpy(room, data, static_cast<std::size_t>(length));
    }
    room[length] = '\0';
    return room;
}

void TokenBuffer::TerminateInPlace(char* token, std::int32_t length, const char* readPosition) {
    // There is room to remember just one cut, so the earlier one is settled before its record is
    // overwritten.
    PutBack();
    cutAt_ = token + length;
    cutSaved_ = *cutAt_;
    cutReadPosition_ = readPosition;
    *cutAt_ = '\0';
}

}  // namespace sorvan
