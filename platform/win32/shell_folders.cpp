/*
 * Answers the two supported folder numbers with paths built from the environment. Both public
 * forms check the arguments, clear the buffer, let FolderPath pick the first usable source, check
 * the length, create the folder if asked and only then copy the path out. Inside, an empty string
 * means "no answer", which moves the search on to the next source or, at the end, becomes kFailed.
 */
#include "platform/win32/shell_folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/temp_path.h"
#include "platform/win32/utf.h"

namespace {

constexpr HRESULT kOk = 0;
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kFailed = static_cast<HRESULT>(0x80004005);

// An absolute value of the variable, or "".
std::string AbsoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string Home() {
    return AbsoluteEnvironment("HOME");
}

// The XDG_DOCUMENTS_DIR line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/..." or an absolute path.
std::string DocumentsFromUserDirs(const std::string& home) {
    std::string config = AbsoluteEnvironment("XDG_CONFIG_HOME");
    if (config.empty()) {
        if (home.empty()) {
            return {};
        }
        config = home + "/.config";
    }
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
    while (std::getline(file, line)) {
        // The length test keeps the opening quote from also counting as the closing one: for a
        // line that is just the key, the length computed below would wrap around.
        if (line.compare(0, kKey.size(), kKey) != 0 || line.size() < kKey.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        // With home "/h", "$HOME/Papiere" becomes "/h/Papiere".
        if (value.compare(0, 5, "$HOME") == 0 && !home.empty()) {
            value = home + value.substr(5);
        }
        // A value that is still not absolute does not end the search; a later line may supply one.
        if (!value.empty() && value[0] == '/') {
            return value;
        }
    }
    return {};
}

std::string FolderPath(int csidl) {
    const std::string home = Home();
    if (csidl == CSIDL_PERSONAL) {
        if (std::string set = AbsoluteEnvironment("XDG_DOCUMENTS_DIR"); !set.empty()) {
            return set;
        }
        if (std::string listed = DocumentsFromUserDirs(home); !listed.empty()) {
            return listed;
        }
        return home.empty() ? std::string() : home + "/Documents";
    }
    // Any number other than CSIDL_PERSONAL lands here, so callers must have refused unsupported
    // ones first.
    if (std::string set = AbsoluteEnvironment("XDG_DATA_HOME"); !set.empty()) {
        return set;
    }
    return home.empty() ? std::string() : home + "/.local/share";
}

bool MakeFolder(const std::string& path) {
    std::error_code failed;
    std::filesystem::create_directories(path, failed);
    if (failed) {
        return false;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
    const int csidl = folder & ~CSIDL_FLAG_CREATE;
    if (path == nullptr || (csidl != CSIDL_PERSONAL && csidl != CSIDL_LOCAL_APPDATA)) {
        return kInvalidArgument;
    }
    // Cleared only once the arguments are accepted: a refused folder number leaves the buffer
    // untouched, while later failures leave "".
    path[0] = u'\0';
    const std::string found = FolderPath(csidl);
    if (found.empty()) {
        return kFailed;
    }
    const std::u16string wide = win32::Utf8ToUtf16(found);
    // Checked before the folder is made, so a path that is too long creates nothing; >= keeps room
    // for the terminator.
    if (wide.size() >= MAX_PATH) {
        return kFailed;
    }
    if ((folder & CSIDL_FLAG_CREATE) != 0) {
        if (!MakeFolder(found)) {
            return kFailed;
        }
    }
    // copy writes no terminator, so it is added separately.
    wide.copy(path, wide.size());
    path[wide.size()] = u'\0';
    return kOk;
}

HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path) {
    const int csidl = folder & ~CSIDL_FLAG_CREATE;
    if (path == nullptr || (csidl != CSIDL_PERSONAL && csidl != CSIDL_LOCAL_APPDATA)) {
        return kInvalidArgument;
    }
    path[0] = '\0';
    const std::string found = FolderPath(csidl);
    // Counts UTF-8 bytes, so a path with accented letters can fail here and still fit the wide
    // form.
    if (found.empty() || found.size() >= MAX_PATH) {
        return kFailed;
    }
    if ((folder & CSIDL_FLAG_CREATE) != 0 && !MakeFolder(found)) {
        return kFailed;
    }
    found.copy(path, found.size());
    path[found.size()] = '\0';
    return kOk;
}
