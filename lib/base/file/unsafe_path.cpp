/*
 * Judges a path by its text alone, without asking the file system.
 */
#include "lib/base/file/unsafe_path.h"

#include <cstring>

#include "lib/base/text/char_classes_internal.h"
#include "platform/win32/path.h"

namespace sorvan {

bool IsUnsafePath(const char* path) {
    if (path == nullptr) {
        return false;
    }
    if (std::strlen(path) < 3) {
        return true;
    }
    const bool anchored = (IsAsciiLetter(path[0]) && path[1] == ':') || path[0] == kPathSeparator;
    if (!anchored) {
        return true;
    }
    // Moves on by one character so that overlapping dots count: in "...\x" the first pair is
    // followed by '.', the second by '\'.
    for (const char* dots = std::strstr(path, ".."); dots != nullptr; dots = std::strstr(dots + 1, "..")) {
        const char after = dots[2];
        if (after == '\0' || after == '/' || after == '\\') {
            return true;
        }
    }
    return false;
}

}  // namespace sorvan
