#include "lib/base/file/unsafe_path.h"

#include <cstring>

#include "platform/win32/path.h"

namespace sorvan {

namespace {

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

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
    for (const char* dots = std::strstr(path, ".."); dots != nullptr; dots = std::strstr(dots + 1, "..")) {
        const char after = dots[2];
        if (after == '\0' || after == '/' || after == '\\') {
            return true;
        }
    }
    return false;
}

}  // namespace sorvan
