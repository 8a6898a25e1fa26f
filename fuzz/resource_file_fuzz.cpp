// Resource files from hostile input: the reader accepts or refuses without reading past its
// input; a refused file leaves no strings or icons behind, an accepted one only numbers up to
// 65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/resource_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    win32::resources::Table table;
    std::string error;
    const bool read = win32::resources::ParseResourceText(text, table, error);
    if (!read && (error.empty() || !table.strings.empty() || !table.icons.empty())) {
        std::abort();
    }
    if (read && ((!table.strings.empty() && table.strings.rbegin()->first > 0xFFFF) ||
                 (!table.icons.empty() && table.icons.rbegin()->first > 0xFFFF))) {
        std::abort();
    }
    return 0;
}
