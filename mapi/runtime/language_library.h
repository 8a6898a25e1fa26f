// The language resource library: which one this process uses, and the numbered texts read from
// it.
//
// One library per language, named tarnid32_ and a three-letter code, in the "lang" folder under
// the product's installation folder (the registry's HKEY_LOCAL_MACHINE
// "SOFTWARE\Sorvan Raruderiz\Tarnid" "InstallPath"); here each is a resource file of our own form
// (platform/win32/resource_file.h). The choice follows Office's user-interface language (the
// user's LanguageResources keys of versions 16.0 down to 11.0, then the machine's InstalledUIs),
// is made once per process and recorded as "LanguageDll".
//
// Texts serve as formats: a translated text whose printf conversions differ from the English
// text's (a surplus "%s" would read an argument that is not there) is replaced by the English
// one. Thread-safe: the choice and the library handle are set once, under a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32/loader.h"

namespace sorvan {

struct LanguageRow {
    const char* library;  // file name in the "lang" folder
    const char* tag;      // Office's language tag, compared as a prefix
    std::uint16_t languageId;
};

// The 17 languages, in the order they are searched.
std::span<const LanguageRow> LanguageTable();
inline constexpr const char* kEnglishLibrary = "tarnid32_enu";
inline constexpr const char* kBrandingLibrary = "tarnidRes32";

// "InstallPath" (at most 259 characters), or "" when the key or the value is missing.
std::string GetInstallPath();

struct LanguageChoice {
    std::string library;  // the row's file name, or the English one in the fallbacks
    std::string path;     // "<InstallPath>/lang/<library>", or the bare English name
};
// The choice as the registry holds it now (no state; GetLanguageDllPath makes it once).
LanguageChoice ChooseLanguageLibrary();

// The chosen path; on the first call chooses and records it (writes "LanguageDll").
std::string GetLanguageDllPath();
// Keeps `path` for the process and writes `library` as "LanguageDll" (native view, else the
// 32-bit view; a failure to write is ignored).
void RecordLanguageDll(const std::string& library, const std::string& path);

// The language library's handle, loaded on first use: the chosen path, else the English
// library by name; null when neither loads. FreeLanguageLibrary (the global shut-down) frees it;
// a later text loads it again.
HMODULE LanguageLibrary();
void FreeLanguageLibrary();

// Text `id` of the language library, checked against the English text as described above;
// nothing when missing or empty (never a stale text).
std::optional<std::u16string> LoadLanguageText(std::uint32_t id);
// The same in UTF-8.
std::optional<std::string> LoadLanguageTextUtf8(std::uint32_t id);

// The printf conversions of `format` in order, each as its flags-free form ("d", "ls", "I64u",
// "*d" for a star width), "%%" left out. Two texts fit each other when these are equal.
std::string FormatConversions(std::u16string_view format);

namespace testing {
// Forgets the choice and frees the library, so a test can choose again from another registry.
void ResetLanguageChoice();
}  // namespace testing

}  // namespace sorvan
