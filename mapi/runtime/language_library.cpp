/*
 * Picks a language resource library from registry settings, loads it on demand and returns its
 * numbered texts, falling back to English where a translation would read other printf arguments.
 * ChooseLanguageLibrary keeps no state; GetLanguageDllPath remembers and records its result,
 * LanguageLibrary loads that file, and LoadLanguageText reads from it and compares. The remembered
 * path and both module handles sit in one LanguageState behind a plain std::mutex. That mutex is
 * not recursive, so a function that takes it must be called while the caller does not hold it.
 */
#include "mapi/runtime/language_library.h"

#include <array>
#include <cstring>
#include <mutex>

#include "platform/win32/registry.h"
#include "platform/win32/resource.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Both lookups return the first matching row, so order matters if a new tag is a prefix of another
// one. The ids are the numbers Office stores: 0x40C is the 1036 found in UILanguage or as a value
// name under InstalledUIs.
constexpr LanguageRow kLanguages[] = {
    {"tarnid32_enu", "en", 0x409},    {"tarnid32_fra", "fr", 0x40C},    {"tarnid32_rus", "ru", 0x419},
    {"tarnid32_ind", "id", 0x421},    {"tarnid32_ita", "it", 0x410},    {"tarnid32_por", "pt", 0x416},
    {"tarnid32_zht", "zh-cn", 0x804}, {"tarnid32_deu", "de", 0x407},    {"tarnid32_pol", "pl", 0x415},
    {"tarnid32_ara", "ar", 0x401},    {"tarnid32_chi", "zh-hk", 0xC04}, {"tarnid32_cze", "cs", 0x405},
    {"tarnid32_dan", "da", 0x406},    {"tarnid32_jap", "ja", 0x411},    {"tarnid32_sam", "no", 0x414},
    {"tarnid32_tur", "tr", 0x41F},    {"tarnid32_vie", "vi", 0x42A},
};

constexpr const char16_t* kProductKey = u"SOFTWARE\\Sorvan Raruderiz\\Tarnid";
// Searched from newest to oldest, and the first version whose key opens ends the search, so the
// order decides which Office wins.
constexpr std::array<const char16_t*, 5> kOfficeVersions = {u"16.0", u"15.0", u"14.0", u"12.0", u"11.0"};
constexpr std::size_t kInstallPathChars = 259;
constexpr std::size_t kTagChars = 63;
constexpr std::size_t kValueNameChars = 511;
// Room for seven characters and a terminator. Only the leading "On" is looked at, and longer data
// makes the enumeration call fail, which skips the value.
constexpr std::size_t kValueDataBytes = 16;
constexpr std::size_t kMaxTextChars = 4096;

// A registry key opened for reading or setting, closed when the scope ends.
class Key {
public:
    bool Open(HKEY root, const std::u16string& path, REGSAM access) {
        return RegOpenKeyExW(root, path.c_str(), 0, access, key_.Receive()) == ERROR_SUCCESS;
    }
    // The native view, else the 32-bit one.
    bool OpenEitherView(HKEY root, const std::u16string& path, REGSAM access) {
        // Any failure in the native view leads to the second attempt, not just a missing key: a
        // refused access right does too.
        return Open(root, path, access) || Open(root, path, access | KEY_WOW64_32KEY);
    }
    HKEY get() const { return key_.Get(); }

private:
    win32::RegistryKey key_;
};

// A REG_SZ of at most `maxChars` characters; nothing when missing, of another type or longer.
std::optional<std::u16string> ReadString(HKEY key, const char16_t* name, std::size_t maxChars) {
    DWORD type = 0;
    // The extra unit leaves room for the stored terminator. With maxChars 259 the buffer is 260
    // units or 520 bytes, and a longer value fails the query instead of being cut.
    std::u16string value(maxChars + 1, u'\0');
    DWORD size = static_cast<DWORD>(value.size() * sizeof(char16_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(char16_t));
    // The returned size counts the terminator when one was stored, and the registry does not
    // guarantee one. Cutting at the first NUL handles both, and also drops what follows an
    // embedded NUL.
    if (const std::size_t end = value.find(u'\0'); end != std::u16string::npos) {
        value.resize(end);
    }
    return value;
}

std::optional<DWORD> ReadDword(HKEY key, const char16_t* name) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

const LanguageRow* RowById(DWORD languageId) {
    for (const LanguageRow& row : kLanguages) {
        if (row.languageId == languageId) {
            return &row;
        }
    }
    return nullptr;
}

// The row's tag must be a prefix of the given one, so "pt-br" finds "pt". Chinese rows carry a
// region, so "zh-tw" matches neither "zh-cn" nor "zh-hk" and yields null, as does an empty tag.
const LanguageRow* RowByTag(const std::string& tag) {
    for (const LanguageRow& row : kLanguages) {
        if (tag.rfind(row.tag, 0) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// The path is the bare name, without a folder. LanguageLibrary therefore tries the name first, and
// LoadEnglish looks in the installation folder if that fails.
LanguageChoice English() {
    return {kEnglishLibrary, kEnglishLibrary};
}

// `folder` must already end in "/lang/" or be empty; when empty, the path is just the library
// name.
LanguageChoice InFolder(const std::string& folder, const LanguageRow& row) {
    return {row.library, folder + row.library};
}

// The first InstalledUIs value whose data begins with "On" and whose name is a row's language.
std::optional<LanguageChoice> FromInstalledLanguages(const std::string& folder) {
    for (const char16_t* version : kOfficeVersions) {
        Key key;
        const std::u16string path =
            u"SOFTWARE\\Microsoft\\Office\\" + std::u16string(version) + u"\\Common\\LanguageResources\\InstalledUIs";
        if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ)) {
            continue;
        }
        for (DWORD index = 0;; ++index) {
            char16_t name[kValueNameChars + 1] = {};
            // Set again on each round because the call overwrites it: on entry it counts the
            // terminator, on return it does not. The same holds for `size`.
            DWORD nameChars = kValueNameChars + 1;
            BYTE data[kValueDataBytes] = {};
            DWORD size = sizeof data;
            DWORD type = 0;
            const LSTATUS status = RegEnumValueW(key.get(), index, name, &nameChars, nullptr, &type, data, &size);
            if (status == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (status != ERROR_SUCCESS || type != REG_SZ || size < 4) {
                continue;  // too long a name or data, or not a text: not an installed language
            }
            // The size check above guarantees four bytes, enough for two UTF-16 units. Copying
            // them out avoids reading the byte buffer through a char16_t pointer.
            char16_t first[2];
            std::memcpy(first, data, sizeof first);
            if (first[0] != u'O' || first[1] != u'n') {
                continue;
            }
            DWORD languageId = 0;
            // Value names are decimal language ids: "1031" becomes 0x407 and finds tarnid32_deu,
            // while "x1036" is rejected at its first character. Nine digits at most keep the sum
            // below 2^32, so it cannot wrap round to a listed id.
            bool number = nameChars > 0 && nameChars <= 9;
            for (DWORD i = 0; number && i < nameChars; ++i) {
                number = name[i] >= u'0' && name[i] <= u'9';
                languageId = languageId * 10 + static_cast<DWORD>(name[i] - u'0');
            }
            if (const LanguageRow* row = number ? RowById(languageId) : nullptr) {
                return InFolder(folder, *row);
            }
        }
        return std::nullopt;  // the first key that opens decides
    }
    return std::nullopt;
}

// Process-wide state; `lock` guards the other fields. `path` has meaning only while `chosen` is
// set. `english` is a second handle used for comparing, and it stays null while `library` is
// itself the English one.
struct LanguageState {
    std::mutex lock;
    bool chosen = false;
    std::string path;
    HMODULE library = nullptr;
    HMODULE english = nullptr;
    bool englishIsLibrary = false;
};

LanguageState& State() {
    static LanguageState state;
    return state;
}

// Loaded as a data file, since only string resources are read from it.
HMODULE LoadResourceFile(const std::string& path) {
    return LoadLibraryExW(win32::Utf8ToUtf16(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

// The English library: under the installation folder, else by name.
HMODULE LoadEnglish() {
    // Callers may hold the state lock here, because GetInstallPath reads the registry and does not
    // touch LanguageState.
    const std::string install = GetInstallPath();
    if (!install.empty()) {
        if (HMODULE english = LoadResourceFile(install + "/lang/" + kEnglishLibrary)) {
            return english;
        }
    }
    return LoadResourceFile(kEnglishLibrary);
}

std::optional<std::u16string> ReadText(HMODULE library, std::uint32_t id) {
    // String ids are 16 bits wide, so a larger one is refused before the cast could turn it into
    // something else.
    if (library == nullptr || id > 0xFFFF) {
        return std::nullopt;
    }
    const char16_t* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource itself and returns its
    // length. That text need not be terminated, hence the copy by length, which also stays valid
    // after the library is freed.
    const int length = LoadStringW(library, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) {
        return std::nullopt;
    }
    return std::u16string(text, std::min<std::size_t>(static_cast<std::size_t>(length), kMaxTextChars));
}

}  // namespace

std::span<const LanguageRow> LanguageTable() {
    return kLanguages;
}

std::string GetInstallPath() {
    Key key;
    if (!key.OpenEitherView(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ)) {
        return {};
    }
    const auto value = ReadString(key.get(), u"InstallPath", kInstallPathChars);
    return value ? win32::Utf16ToUtf8(*value) : std::string();
}

LanguageChoice ChooseLanguageLibrary() {
    std::string folder;
    {
        // Read here instead of through GetInstallPath because two cases must differ. Without the
        // product key the folder stays empty and the language search goes on with bare names; with
        // the key but no InstallPath the answer is English at once.
        Key product;
        if (product.OpenEitherView(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ)) {
            const auto install = ReadString(product.get(), u"InstallPath", kInstallPathChars);
            if (!install) {
                return English();
            }
            folder = win32::Utf16ToUtf8(*install) + "/lang/";
        }
    }
    for (const char16_t* version : kOfficeVersions) {
        Key key;
        const std::u16string path =
            u"Software\\Microsoft\\Office\\" + std::u16string(version) + u"\\Common\\LanguageResources";
        if (!key.Open(HKEY_CURRENT_USER, path, KEY_READ)) {
            continue;
        }
        // Set when the user's key holds a language that has no row. Such a user gets English, and
        // the machine's installed languages are not consulted: UILanguage 1053 without a tag gives
        // tarnid32_enu even if 1031 is installed.
        bool seen = false;
        if (const auto languageId = ReadDword(key.get(), u"UILanguage")) {
            if (const LanguageRow* row = RowById(*languageId)) {
                return InFolder(folder, *row);
            }
            seen = true;
        }
        if (const auto tag = ReadString(key.get(), u"UILanguageTag", kTagChars)) {
            if (const LanguageRow* row = RowByTag(win32::Utf16ToUtf8(*tag))) {
                return InFolder(folder, *row);
            }
            seen = true;
        }
        if (seen) {
            return English();
        }
        break;  // the first key that opens decides; with neither value, the installed languages
    }
    return FromInstalledLanguages(folder).value_or(English());
}

// Replaces an earlier choice without checking for one. A library that is already loaded stays in
// use until FreeLanguageLibrary, because the handle is not touched here.
void RecordLanguageDll(const std::string& library, const std::string& path) {
    {
        LanguageState& state = State();
        std::lock_guard guard(state.lock);
        state.path = path;
        state.chosen = true;
    }
    Key key;
    // The key is opened, not created, so without a product key the choice lives only in the
    // process. The write happens after the lock is released.
    if (key.OpenEitherView(HKEY_LOCAL_MACHINE, kProductKey, KEY_SET_VALUE)) {
        const std::u16string value = win32::Utf8ToUtf16(library);
        (void)RegSetValueExW(key.get(), u"LanguageDll", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    }
}

std::string GetLanguageDllPath() {
    LanguageState& state = State();
    {
        std::lock_guard guard(state.lock);
        if (state.chosen) {
            return state.path;
        }
    }
    // Chosen outside the lock (the registry has its own); the first record wins.
    const LanguageChoice choice = ChooseLanguageLibrary();
    {
        std::lock_guard guard(state.lock);
        if (state.chosen) {
            return state.path;
        }
    }
    // Must stay outside the guarded blocks, since RecordLanguageDll takes the same lock.
    RecordLanguageDll(choice.library, choice.path);
    return choice.path;
}

HMODULE LanguageLibrary() {
    // Fetched before locking, because GetLanguageDllPath locks too.
    const std::string path = GetLanguageDllPath();
    LanguageState& state = State();
    std::lock_guard guard(state.lock);
    if (state.library == nullptr) {
        state.library = LoadResourceFile(path);
        state.englishIsLibrary = false;
        if (state.library == nullptr) {
            // If English does not load either, the handle stays null and the next call tries both
            // again.
            state.library = LoadEnglish();
            state.englishIsLibrary = true;
        }
    }
    return state.library;
}

// Keeps the path and the choice, so a later load opens the same file without reading the language
// settings again.
void FreeLanguageLibrary() {
    LanguageState& state = State();
    std::lock_guard guard(state.lock);
    if (state.library != nullptr) {
        FreeLibrary(state.library);
        state.library = nullptr;
    }
    if (state.english != nullptr) {
        FreeLibrary(state.english);
        state.english = nullptr;
    }
}

std::optional<std::u16string> LoadLanguageText(std::uint32_t id) {
    HMODULE library = LanguageLibrary();
    auto text = ReadText(library, id);
    // A text the translation lacks is not taken from the English library: the caller gets nothing.
    if (!text) {
        return std::nullopt;
    }
    HMODULE english = nullptr;
    {
        LanguageState& state = State();
        std::lock_guard guard(state.lock);
        // Matches the bare name and a path ending in it, such as
        // "<InstallPath>/lang/tarnid32_enu". There is then nothing to compare with, and no second
        // handle is opened.
        if (state.englishIsLibrary || state.path == kEnglishLibrary ||
            (state.path.size() >= std::strlen(kEnglishLibrary) &&
             state.path.compare(state.path.size() - std::strlen(kEnglishLibrary), std::string::npos,
                                kEnglishLibrary) == 0)) {
            return text;  // the English library itself
        }
        if (state.english == nullptr) {
            state.english = LoadEnglish();
        }
        english = state.english;
    }
    const auto reference = ReadText(english, id);
    // Compared as whole strings, so order counts: "%2$d %1$s" gives "2$d;1$s;", which differs from
    // "1$s;2$d;" and selects the English text.
    const std::string conversions = FormatConversions(*text);
    if (reference) {
        // A translation that would read other arguments than the English text is not used.
        return FormatConversions(*reference) == conversions ? text : reference;
    }
    // Without an English text to compare with, only a text that reads no argument is safe.
    return conversions.empty() ? text : std::nullopt;
}

std::optional<std::string> LoadLanguageTextUtf8(std::uint32_t id) {
    const auto text = LoadLanguageText(id);
    if (!text) {
        return std::nullopt;
    }
    return win32::Utf16ToUtf8(*text);
}

// Walks the format once, and each conversion adds one entry ending in ";". Flags and literal
// widths are dropped because they read no argument: "%-5d|%05.2f|%+ld" gives "d;f;ld;". Every step
// checks the end first, so `i` does not pass format.size() inside a conversion.
std::string FormatConversions(std::u16string_view format) {
    std::string conversions;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            continue;
        }
        ++i;
        if (i < format.size() && format[i] == u'%') {
            continue;
        }
        std::string spec;
        // A position ("1$").
        std::size_t digits = i;
        while (digits < format.size() && format[digits] >= u'0' && format[digits] <= u'9') {
            ++digits;
        }
        // The digits count as a position only when "$" follows. In "%05.2f" none does, so `i`
        // stays put and the same digits are read again as flag and width.
        if (digits > i && digits < format.size() && format[digits] == u'$') {
            for (; i <= digits; ++i) {
                spec += static_cast<char>(format[i]);
            }
        }
        while (i < format.size() && std::u16string_view(u"-+ #0'").find(format[i]) != std::u16string_view::npos) {
            ++i;
        }
        // A star is kept because it consumes an argument of its own: "%*d" gives "*d".
        if (i < format.size() && format[i] == u'*') {
            spec += '*';
            ++i;
        }
        while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
            ++i;
        }
        if (i < format.size() && format[i] == u'.') {
            ++i;
            if (i < format.size() && format[i] == u'*') {
                spec += ".*";
                ++i;
            }
            while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
                ++i;
            }
        }
        // Longer prefixes come before their own beginnings, or "%I64u" would match "I" and take
        // "6" as its conversion.
        static constexpr std::u16string_view kLengths[] = {u"I64", u"I32", u"hh", u"ll", u"h", u"l",
                                                           u"L",   u"q",   u"j",  u"z",  u"t", u"I", u"w"};
        for (const std::u16string_view length : kLengths) {
            if (format.substr(i, length.size()) == length) {
                for (const char16_t unit : length) {
                    spec += static_cast<char>(unit);
                }
                i += length.size();
                break;
            }
        }
        // The format ends inside a conversion. The "!" marks that, so "cut %l" gives "l!;" and
        // does not equal a complete "%l" conversion.
        if (i >= format.size()) {
            conversions += spec + "!;";
            break;
        }
        const char16_t conversion = format[i];
        spec += conversion < 0x80 ? static_cast<char>(conversion) : '?';
        conversions += spec + ";";
    }
    return conversions;
}

namespace testing {

void ResetLanguageChoice() {
    // Called before locking, as it takes the lock itself. The "LanguageDll" value already written
    // to the registry is left alone.
    FreeLanguageLibrary();
    LanguageState& state = State();
    std::lock_guard guard(state.lock);
    state.chosen = false;
    state.path.clear();
    state.englishIsLibrary = false;
}

}  // namespace testing

}  // namespace sorvan
