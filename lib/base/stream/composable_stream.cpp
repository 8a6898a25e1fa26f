/*
 * Lets a filter leave out either operation; callers then get -1 plus a last-error code.
 */
#include "lib/base/stream/composable_stream.h"

#include "platform/win32/error.h"

namespace sorvan {

// Fails without touching the argument, so no reference is taken on it.
int ComposableStream::SetStream(Stream*) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int ComposableStream::Discard() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

}  // namespace sorvan
