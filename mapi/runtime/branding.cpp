/*
 * Holds the process-wide branding, which is seven texts built from a library's strings, an icon
 * handle and the library handle, and has helpers that parse, format and read product versions.
 * LoadBrandingTexts publishes the texts as one set, readers get copies, and FreeBrandingTexts goes
 * back to the unloaded state, in which a text reads as empty. The texts share one lock, while the
 * two handles are atomics of their own. ReadLibraryVersion takes the version string from a file's
 * version resource and hands it to ParseProductVersion.
 */
#include "mapi/runtime/branding.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ui/window.h"
#include "platform/win32/error.h"
#include "platform/win32/resource.h"
#include "platform/win32/version.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::size_t kTextChars = 4096;
constexpr std::size_t kBannerLimit = 254;

std::mutex g_lock;
std::array<std::u16string, kBrandingTextCount> g_texts;
bool g_loaded = false;
std::atomic<HICON> g_icon{nullptr};
std::atomic<HMODULE> g_library{nullptr};

// A missing string and an empty one look alike here, since LoadStringW gives 0 for both. A text
// beyond 4095 characters is cut to leave room for the terminator.
std::optional<std::u16string> Load(HMODULE library, UINT id) {
    char16_t buffer[kTextChars];
    const int length = LoadStringW(library, id, reinterpret_cast<LPWSTR>(buffer), static_cast<int>(kTextChars));
    if (length <= 0) {
        return std::nullopt;
    }
    return std::u16string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

bool LoadBrandingTexts(HMODULE library) {
    const auto brand = Load(library, 106);
    const auto product = Load(library, 107);
    const auto store = Load(library, 108);
    const auto about = Load(library, 109);
    const auto stem = Load(library, 142);
    // Nothing is stored unless all five strings load, so a failed load leaves the previous set in
    // place.
    if (!brand || !product || !store || !about || !stem) {
        return false;
    }
    std::lock_guard guard(g_lock);
    // BrandingText values index this array, so the order here must stay that of the enumeration.
    g_texts = {*brand, *product, *brand + u" " + *product, *store, *brand + u" " + *store, *about, *stem};
    g_loaded = true;
    return true;
}

void FreeBrandingTexts() {
    std::lock_guard guard(g_lock);
    g_texts = {};
    g_loaded = false;
}

std::u16string BrandingTextWide(BrandingText text) {
    std::lock_guard guard(g_lock);
    return g_loaded ? g_texts[static_cast<std::size_t>(text)] : std::u16string();
}

std::string BrandingTextUtf8(BrandingText text) {
    return win32::Utf16ToUtf8(BrandingTextWide(text));
}

// Keeps the handle only; nothing here destroys the icon.
void SetBrandingIcon(HICON icon) {
    g_icon.store(icon);
}

HICON BrandingIcon() {
    return g_icon.load();
}

// With no icon set this sends null, which takes the window's icons away.
void SetBrandingIcons(HWND window) {
    const auto icon = reinterpret_cast<LPARAM>(BrandingIcon());
    SendMessageW(window, WM_SETICON, ICON_BIG, icon);
    SendMessageW(window, WM_SETICON, ICON_SMALL, icon);
}

void SetBrandingLibrary(HMODULE library) {
    g_library.store(library);
}

HMODULE BrandingLibrary() {
    return g_library.load();
}

// Reads three to five numbers separated by dots; absent ones stay 0. "8.2.0.1060.3" gives all
// five, "8.2.0" gives 8, 2, 0, 0, 0, and "8.2" gives nothing.
std::optional<VersionNumbers> ParseProductVersion(std::string_view text) {
    VersionNumbers numbers{};
    std::size_t at = 0;
    int parsed = 0;
    for (; parsed < 5; ++parsed) {
        if (parsed > 0) {
            if (at >= text.size() || text[at] != '.') {
                break;
            }
            ++at;
        }
        std::uint64_t value = 0;
        const std::size_t start = at;
        // Ten digits at most, so the 64-bit value cannot overflow; 4294967296 is then caught by
        // the range check.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10) {
            value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
        }
        if (at == start || value > UINT32_MAX) {
            break;
        }
        numbers[static_cast<std::size_t>(parsed)] = static_cast<std::uint32_t>(value);
    }
    if (parsed < 3) {
        return std::nullopt;
    }
    return numbers;
}

std::string FormatVersionBanner(const VersionNumbers& numbers) {
    char banner[kBannerLimit + 1];
    // Five ten-digit numbers make 87 characters, well inside the buffer.
    std::snprintf(banner, sizeof banner, "Sorvan Outlook Connector %u.%u.%u (build %u.%u)", numbers[0], numbers[1],
                  numbers[2], numbers[3], numbers[4]);
    return banner;
}

}  // namespace sorvan

namespace sorvan {

// Writes to numbers only on success; on failure the reason is in the last error.
bool ReadLibraryVersion(const std::string& path, VersionNumbers* numbers) {
    constexpr DWORD kBlockLimit = 8192;
    const std::u16string name = win32::Utf8ToUtf16(path);
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), nullptr);
    if (size == 0 || size > kBlockLimit) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::vector<std::uint8_t> block(size);
    if (!GetFileVersionInfoW(name.c_str(), 0, size, block.data())) {
        return false;
    }
    LPVOID translation = nullptr;
    // For the translation this is a length in bytes, and a pair takes four, so 4 to 7 means
    // exactly one pair.
    UINT length = 0;
    // Only one (language, code page) pair says which strings are meant.
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translation, &length) || length < 4 ||
        length > 7) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    // Language first, then code page: 0x0409 and 0x04b0 lead to
    // \StringFileInfo\040904b0\ProductVersion.
    WORD pair[2];
    std::memcpy(pair, translation, sizeof pair);
    char query[64];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", pair[0], pair[1]);
    LPVOID text = nullptr;
    // For a string the length counts characters with the terminator: 1 is an empty text, and the
    // parser gets one character less.
    if (!VerQueryValueW(block.data(), win32::Utf8ToUtf16(query).c_str(), &text, &length) || length <= 1) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    const auto parsed =
        ParseProductVersion(win32::Utf16ToUtf8(std::u16string(static_cast<const char16_t*>(text), length - 1)));
    if (!parsed) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    *numbers = *parsed;
    return true;
}

}  // namespace sorvan
