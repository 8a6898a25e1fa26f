// The branding texts and the version banner of the provider runtime.
//
// The branding library (tarnidRes32, a resource file beside the language libraries) gives the
// brand name (106), the product word (107), the store word (108), the about text (109) and the
// stem of default offline-store file names (142); the product title is "106 107" and the store
// title "106 108". Each is kept as UTF-16 and as UTF-8. The start-up loads them (every one must
// be present) and the shut-down frees them; they are read-only in between.
//
// The banner is "Sorvan Outlook Connector %u.%u.%u (build %u.%u)" of the five numbers of the
// product version ("8.2.0.1060.3"; at least three numbers, the others 0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/resource.h"

struct HWND__;
using HWND = HWND__*;

namespace sorvan {

enum class BrandingText : int {
    kBrandName = 0,   // 106
    kProductWord,     // 107
    kProductTitle,    // "%s %s" of 106 and 107
    kStoreWord,       // 108
    kStoreTitle,      // "%s %s" of 106 and 108
    kAboutText,       // 109
    kOfflineFileStem, // 142
};
inline constexpr int kBrandingTextCount = 7;

// Loads the seven texts from `library` in the order above; false (nothing kept) when one is
// missing or empty.
bool LoadBrandingTexts(HMODULE library);
void FreeBrandingTexts();
// The text, or "" while none is loaded.
std::u16string BrandingTextWide(BrandingText text);
std::string BrandingTextUtf8(BrandingText text);

// The branding icon (icon 0 of the branding library), kept by the start-up; null while none.
void SetBrandingIcon(HICON icon);
HICON BrandingIcon();
// Makes the branding icon the window's big and small icon (WM_SETICON).
void SetBrandingIcons(HWND window);
// The branding library itself (its numbered icons: the tray's), kept by the start-up; null while
// none.
void SetBrandingLibrary(HMODULE library);
HMODULE BrandingLibrary();

using VersionNumbers = std::array<std::uint32_t, 5>;
// "%u.%u.%u.%u.%u": nothing when fewer than three numbers lead the text.
std::optional<VersionNumbers> ParseProductVersion(std::string_view text);
// The banner, at most 254 characters.
std::string FormatVersionBanner(const VersionNumbers& numbers);

// The five numbers of the ProductVersion in the version block of the library file `path`
// (platform/win32/version.h): the block must hold exactly one (language, code page) pair and that
// pair's ProductVersion of at least three numbers. False with the last error: ERROR_NOT_ENOUGH_MEMORY
// for no block or one above 8192 bytes, ERROR_RESOURCE_DATA_NOT_FOUND for a missing value,
// ERROR_INVALID_DATA for fewer than three numbers.
bool ReadLibraryVersion(const std::string& path, VersionNumbers* numbers);

}  // namespace sorvan
