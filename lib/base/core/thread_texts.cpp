/*
 * Keeps each thread's name and joined paths in text buffers that belong to the calling thread, so
 * a call in one thread leaves the texts of others alone. A thread whose record exists writes
 * there, other threads write to a thread-local fallback, and the name functions and JoinPath look
 * the buffers up anew on each call.
 */
#include "lib/base/core/thread_texts.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/win32/path.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"

namespace sorvan {

namespace {

thread_local ThreadTexts t_fallbackTexts;

}  // namespace

ThreadTexts& CurrentThreadTexts() {
    ThreadTexts* record = detail::RecordTexts();
    return record != nullptr ? *record : t_fallbackTexts;
}

void SetCurrentThreadName(const char* name) {
    // The size passed is 63 with the terminator, so 62 characters remain; the "%s" keeps percent
    // signs in a name literal.
    std::snprintf(CurrentThreadTexts().name, kThreadNameSize - 1, "%s", name != nullptr ? name : "");
    SetThreadSystemName(GetCurrentThreadId(), CurrentThreadTexts().name);
}

const char* CurrentThreadName() {
    return CurrentThreadTexts().name;
}

bool IsAbsolutePath(const char* path) {
    if (path == nullptr) {
        return true;
    }
    if (path[0] == '/') {
        return true;
    }
    return std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':';
}

const char* JoinPath(const char* directory, const char* fileName) {
    if (fileName == nullptr) {
        return directory;
    }
    if (directory == nullptr || directory[0] == '\0' || IsAbsolutePath(fileName)) {
        return fileName;
    }
    char* buffer = CurrentThreadTexts().pathBuffer;
    constexpr int kMaxPath = kPathBufferSize - 2;  // 1023 characters
    const int length = std::snprintf(buffer, kMaxPath + 1, "%s%c%s", directory, kPathSeparator, fileName);
    // snprintf returns the untruncated length, so 1000 + 1 + 23 = 1024 is refused.
    if (length < 0 || length > kMaxPath) {
        buffer[0] = '\0';
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    return buffer;
}

}  // namespace sorvan
