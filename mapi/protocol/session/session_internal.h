// What the session's command sources share: the limit of a command of fixed shape, and the
// result of a reply item cut to its buffer.
#pragma once

#include <cstdint>

#include "platform/mapi/com.h"
#include "platform/win32/error.h"

namespace sorvan {

// The limit SendBuilt gives a command of fixed shape: longer ones (1,024 bytes and up) are refused.
inline constexpr std::uint32_t kCommandLimit = 1024;
// An item of a reply was cut to its buffer.
inline constexpr HRESULT kItemCut = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

}  // namespace sorvan
