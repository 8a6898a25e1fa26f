// Internal to mapi_common's profile sources: what several of them share.
#pragma once

#include <cstdint>
#include <string>

#include "mapi/common/profile/service_entry.h"
#include "platform/win32/utf.h"

namespace sorvan {

// A text of the service's string table as UTF-16.
inline std::u16string ServiceTextUtf16(std::uint32_t id) {
    return win32::Utf8ToUtf16(ServiceText(id));
}

}  // namespace sorvan
