#include "lib/base/archive/btree_array_io.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>

#include "lib/base/stream/buffered_writer.h"
#include "lib/base/stream/buffered_writer_impl.h"
#include "lib/base/stream/stream_ptr.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int32_t kWriteBufferSize = 4096;

// Whether a count may be taken, with the last error set when not.
bool AcceptsCount(std::uint32_t count, std::int32_t elementSize) {
    if (count > kMaxSavedElements) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (SavedSize(count, elementSize) < 0) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return false;
    }
    return true;
}

// A short transfer at the end of the data leaves no error of its own; say what happened.
std::int32_t FailShort(StreamState state, DWORD endError) {
    if (state == kStreamEnd) {
        SetLastError(endError);
    }
    return -1;
}

}  // namespace

std::int64_t SavedSize(std::uint32_t count, std::int32_t elementSize) {
    if (elementSize < 0) {
        return -1;
    }
    // At most 2^32 x 2^31: 64 bits hold it.
    const std::int64_t size = 4 + static_cast<std::int64_t>(count) * elementSize;
    return size > std::numeric_limits<std::int32_t>::max() ? -1 : size;
}

std::int32_t Save(const BTreeArray& array, Stream* stream) {
    if (stream == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    const std::int32_t count = array.Count();
    const std::int32_t elementSize = array.ElementSize();
    if (!AcceptsCount(static_cast<std::uint32_t>(count), elementSize)) {
        return -1;
    }
    BasicStreamPtr<BufferedWriter> writer;
    try {
        writer.Assign(GetBufferedWriter(stream, kWriteBufferSize));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    // The writer flushes what it still holds when it is released, which may set the last error
    // again: it goes before the cause is stated.
    auto fail = [&writer] {
        const StreamState state = writer->WriteState();
        const DWORD error = GetLastError();
        writer.Assign(nullptr);
        SetLastError(error);
        return FailShort(state, ERROR_HANDLE_DISK_FULL);
    };
    const auto unsignedCount = static_cast<std::uint32_t>(count);
    const unsigned char header[4] = {
        static_cast<unsigned char>(unsignedCount),
        static_cast<unsigned char>(unsignedCount >> 8),
        static_cast<unsigned char>(unsignedCount >> 16),
        static_cast<unsigned char>(unsignedCount >> 24),
    };
    if (writer->WriteFully(header, 4) < 4) {
        return fail();
    }
    // A leaf holds its elements side by side: one write per run of a leaf.
    for (std::int32_t position = 0; position < count;) {
        std::int32_t offset = position;
        const BTreeNode* leaf = array.LeafAt(&offset);
        const std::int32_t run = leaf->count - offset;
        const std::byte* bytes =
            leaf->slots + static_cast<std::size_t>(offset) * static_cast<std::size_t>(elementSize);
        // The form size fits 32 bits, and so does any run of it.
        const auto length = static_cast<std::int32_t>(static_cast<std::int64_t>(run) * elementSize);
        if (writer->WriteFully(bytes, length) < length) {
            return fail();
        }
        position += run;
    }
    if (writer->Flush() != 0) {
        return fail();
    }
    return static_cast<std::int32_t>(SavedSize(unsignedCount, elementSize));
}

std::int32_t Load(BTreeArray& array, Stream* stream) {
    if (stream == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    unsigned char header[4];
    if (stream->ReadFully(header, 4) < 4) {
        return FailShort(stream->ReadState(), ERROR_HANDLE_EOF);
    }
    const std::uint32_t count = header[0] | (static_cast<std::uint32_t>(header[1]) << 8) |
                                (static_cast<std::uint32_t>(header[2]) << 16) |
                                (static_cast<std::uint32_t>(header[3]) << 24);
    const std::int32_t elementSize = array.ElementSize();
    // The count comes from outside: it is checked before anything is taken for it.
    if (!AcceptsCount(count, elementSize)) {
        return -1;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        void* slot;
        try {
            slot = array.Append();
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        if (stream->ReadFully(slot, elementSize) < elementSize) {
            const StreamState state = stream->ReadState();
            const DWORD error = GetLastError();
            std::int32_t last = array.Count() - 1;
            BTreeNode* leaf = array.LeafAt(&last);
            array.EraseAt(leaf, last);
            SetLastError(error);
            return FailShort(state, ERROR_HANDLE_EOF);
        }
    }
    return static_cast<std::int32_t>(SavedSize(count, elementSize));
}

}  // namespace sorvan
