/*
 * Answers each transfer without looking at the buffer or the count: the last error is set first
 * and -1 returned, so even a request for zero bytes fails.
 */
#include "mapi/protocol/connection/error_stream.h"

#include "platform/win32/error.h"

namespace sorvan {

void* ErrorStream::CastTo(ClassIdentifier id) {
    return CastAmong<ErrorStream>(this, id);
}

std::int32_t ErrorStream::Read(void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

std::int32_t ErrorStream::Write(const void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

StreamState ErrorStream::ReadState() {
    return kStreamError;
}

StreamState ErrorStream::WriteState() {
    return kStreamError;
}

}  // namespace sorvan
