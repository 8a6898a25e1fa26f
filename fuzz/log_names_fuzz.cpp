// The log service's readers of names anybody can write: day-folder names from a directory
// listing and the "dateOffset" file's text. Neither may read outside its input; a parsed day
// folder has three non-zero numbers and its whole name; a parsed offset stays inside the years the
// clock can carry and agrees with the C library's strtoll on the same text.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mapi/common/log/log_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const auto record = sorvan::ParseDayFolderName(text)) {
        if (record->day <= 0 || record->month <= 0 || record->year <= 0 || record->name != text) {
            std::abort();
        }
    }

    if (const auto offset = sorvan::ParseDateOffset(text)) {
        if (*offset > sorvan::kLatestLogSeconds || *offset < -sorvan::kLatestLogSeconds) {
            std::abort();
        }
        // The C library reads the same number from the text up to its first NUL.
        const std::string terminated(text.c_str());
        errno = 0;
        char* end = nullptr;
        const long long expected = std::strtoll(terminated.c_str(), &end, 0);
        if (terminated.size() == text.size() && (errno != 0 || expected != *offset)) {
            std::abort();
        }
    }
    return 0;
}
