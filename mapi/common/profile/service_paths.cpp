/*
 * Turns account, profile and folder text into file-system names and paths by plain string work.
 * Unwanted characters are either dropped (SanitiseProfileName) or replaced one for one
 * (SanitiseNamePart). DefaultPstPath extends what DefaultPstFolder returns and sanitises nothing
 * itself, so name parts must go through SanitiseNamePart first. UserPstFolders alone asks the
 * system; the other functions work from their arguments.
 */
#include "mapi/common/profile/service_paths.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "platform/mapi/com.h"
#include "platform/win32/loader.h"
#include "platform/win32/path.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr char16_t kSeparator = static_cast<char16_t>(kPathSeparator);

bool Reserved(char16_t c, NamePartKind kind) {
    if (c < 0x20) {
        return true;
    }
    switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'/': case u'\\': case u'|': case u'?': case u'*':
        return true;
    case u'@': case u'.':
        return kind == NamePartKind::kDiscovered;
    default:
        return false;
    }
}

}  // namespace

std::u16string SanitiseProfileName(std::u16string_view name) {
    std::u16string kept;
    // U16_NEXT indexes with int32_t, so the length is capped; anything beyond INT32_MAX units is
    // left out of the result.
    const int32_t length = static_cast<int32_t>(name.size() > INT32_MAX ? INT32_MAX : name.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i on by one unit, or by two for a surrogate pair, which is why the loop header has
        // no increment.
        U16_NEXT(name.data(), i, length, c);
        if (U_IS_SURROGATE(c)) {
            continue;
        }
        if (c == u'-' || c == u'.' || c == u'_' || u_isalpha(c) || u_isdigit(c)) {
            // Copies the source units rather than c, so a pair such as U+1D400 is kept as its two
            // units.
            kept.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return kept;
}

std::u16string SanitiseNamePart(std::u16string_view part, NamePartKind kind) {
    std::u16string out(part);
    for (char16_t& c : out) {
        if (Reserved(c, kind)) {
            c = u'_';
        }
    }
    return out;
}

std::u16string DefaultPstFolder(std::u16string_view folder) {
    std::u16string path(folder);
    // back() needs a non-empty string, hence the test order. An empty folder gives a path that
    // starts with the separator.
    if (path.empty() || path.back() != kSeparator) {
        path += kSeparator;
    }
    path += u"Microsoft";
    path += kSeparator;
    path += u"Outlook";
    return path;
}

std::u16string DefaultPstPath(std::u16string_view folder, std::u16string_view stem,
                              std::initializer_list<std::u16string_view> parts) {
    std::u16string path = DefaultPstFolder(folder);
    path += kSeparator;
    path += stem;
    for (std::u16string_view part : parts) {
        if (!part.empty()) {
            path += u'-';
            path += part;
        }
    }
    path += u".pst";
    return path;
}

PstFolders UserPstFolders(std::u16string stem) {
    PstFolders folders;
    WCHAR path[MAX_PATH];
    // Only S_OK counts: S_FALSE is a success code too, but leaves the field empty. The text is
    // copied into the field before the second call reuses the buffer.
    if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK) {
        folders.documents = win32::WideView(path);
    }
    if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK) {
        folders.localAppData = win32::WideView(path);
    }
    folders.stem = std::move(stem);
    return folders;
}

std::string AutodiscoveryLibraryPath(std::string_view installPath) {
    if (installPath.empty()) {
        return {};
    }
    std::string path(installPath);
    if (path.back() != kPathSeparator) {
        path += kPathSeparator;
    }
    return path + win32::kLibraryPrefix + "zadHelper32" + win32::kLibrarySuffix;
}

}  // namespace sorvan
