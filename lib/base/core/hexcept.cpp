/*
 * Carries an error code and looks its message up each time what() is called, so the object itself
 * holds no text.
 */
#include "lib/base/core/hexcept.h"

#include "lib/base/core/errors.h"
#include "platform/win32/error.h"

namespace sorvan {

hexcept::hexcept(std::int32_t errorCode) : code(errorCode) {
    SetLastError(static_cast<DWORD>(errorCode));
}

hexcept::hexcept() : code(static_cast<std::int32_t>(GetLastError())) {}

const char* hexcept::what() const noexcept {
    return GetErrorText(static_cast<std::uint32_t>(code));
}

}  // namespace sorvan
