// Registry files from hostile input: the reader accepts or refuses without reading past its
// input, and whatever it accepts, written back and read again, is the same tree, written the
// same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/registry_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    win32::registry::Tree tree;
    std::string error;
    if (!win32::registry::ParseRegistryText(text, tree, error)) {
        if (error.empty() || !tree.Keys().empty()) {
            std::abort();
        }
        return 0;
    }
    const std::string written = win32::registry::WriteRegistryText(tree);
    win32::registry::Tree again;
    if (!win32::registry::ParseRegistryText(written, again, error) ||
        win32::registry::WriteRegistryText(again) != written) {
        std::abort();
    }
    return 0;
}
