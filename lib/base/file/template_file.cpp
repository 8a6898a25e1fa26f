/*
 * Builds the path of a template from a language and a file name, checks both parts, and opens the
 * file for reading. The checks come before any path is joined, so a refused name never reaches the
 * file system. The base directory comes from a process-wide callback that is asked anew on each
 * open, and failures are reported through the thread's last error.
 */
#include "lib/base/file/template_file.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "lib/base/core/thread_texts.h"
#include "lib/base/text/ascii_case.h"
#include "platform/win32/error.h"
#include "platform/win32/path.h"

namespace sorvan {

namespace {

std::atomic<DirectoryCallback> templateDirectory{nullptr};

// A path component that cannot leave its directory: not empty, no separator, not "." or "..".
bool IsPlainComponent(const char* text) {
    return text[0] != '\0' && std::strpbrk(text, "/\\") == nullptr && std::strcmp(text, ".") != 0 &&
           std::strcmp(text, "..") != 0;
}

}  // namespace

const char* JoinWithDirectory(DirectoryCallback callback, const char* name) {
    return JoinPath(callback != nullptr ? callback() : nullptr, name);
}

DirectoryCallback SetTemplateDirectoryCallback(DirectoryCallback callback) {
    return templateDirectory.exchange(callback);
}

File* OpenTemplate(const char* name, const char* language) {
    if (name == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    if (!IsPlainComponent(name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    char lowered[32];
    const char* chosen = language != nullptr ? language : "default";
    // At most 31 characters pass, which leaves room for the terminator in the 32 bytes.
    const std::size_t languageLength = std::strlen(chosen);
    if (languageLength >= sizeof lowered) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    // Runs up to and including languageLength so that the terminator is copied as well.
    for (std::size_t k = 0; k <= languageLength; ++k) {
        lowered[k] = AsciiLower(chosen[k]);
    }
    // The name alone was checked before; a language of ".." or with a separator would reach
    // outside the templates just the same.
    if (!IsPlainComponent(lowered)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    char relative[261];
    const int written = std::snprintf(relative, sizeof relative, "templates%c%s%c%s", kPathSeparator, lowered,
                                      kPathSeparator, name);
    // snprintf returns the length the whole text needs, so 261 or more means it was cut; 260
    // characters still fit.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof relative) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    const char* path = JoinWithDirectory(templateDirectory.load(), relative);
    if (path == nullptr) {
        return nullptr;
    }
    auto* file = new File(path);
    if (file->Open(GENERIC_READ, OPEN_EXISTING) != 0) {
        // Kept across the release, which may change the thread's last error.
        const DWORD error = GetLastError();
        ReleaseStream(file);
        SetLastError(error);
        return nullptr;
    }
    return file;
}

}  // namespace sorvan
