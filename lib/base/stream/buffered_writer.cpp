/*
 * Supplies the defaults for writers that are filled in place. Buffer queries, resizing and reads
 * fail, while Write is built on the Reserve and Commit of the derived class, so a writer with
 * those two gets a working copy-in path.
 */
#include "lib/base/stream/buffered_writer.h"

#include <cstring>

#include "platform/win32/error.h"

namespace sorvan {

void* BufferedWriter::CastTo(ClassIdentifier id) {
    return CastAmong<BufferedWriter>(this, id);
}

std::int32_t BufferedWriter::GetBufferSize() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int BufferedWriter::SetBufferSize(std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

char* BufferedWriter::GetBuffer(std::int32_t* size) {
    *size = 0;
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
}

std::int32_t BufferedWriter::Read(void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

std::int32_t BufferedWriter::Write(const void* data, std::int32_t count) {
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    char* room = Reserve(&count);
    if (room == nullptr) {
        return -1;
    }
    // Reserve may have lowered count: asked for 100 with room for 60, Write copies 60 and the
    // caller must send the rest.
    if (count <= 0) {
        return WriteState() == kStreamEnd ? 0 : -1;
    }
    std::memcpy(room, data, static_cast<std::size_t>(count));
    return Commit(count);
}

StreamState BufferedWriter::ReadState() {
    return kStreamError;
}

BufferedWriter* AsBufferedWriter(ACastable* object) {
    return CastTo<BufferedWriter>(object);
}

}  // namespace sorvan
