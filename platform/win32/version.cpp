#include "platform/win32/version.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/resource.h"
#include "platform/win32/utf.h"

namespace {

constexpr std::size_t kBlockTextLimit = 4096;
constexpr std::size_t kReadChunk = 1 << 16;
constexpr std::uint64_t kScanLimit = std::uint64_t{1} << 30;  // files larger than 1 GiB: not searched past
constexpr char kMagic[4] = {'S', 'V', 'B', '1'};

// The marker, built at run time so that this reader's own code holds no copy of it that the
// search of a library (which contains this code) could find before the block.
std::string Marker() {
    std::string marker = "\x02tpswbo.wfstjpo.cmpdl\x02";  // each byte one above the marker's
    for (char& c : marker) {
        c = static_cast<char>(c - 1);
    }
    static_assert(sizeof SORVAN_VERSION_BLOCK_MARKER == 23);
    return marker;
}

struct Parsed {
    std::vector<std::uint32_t> translations;  // language in the low word, code page in the high
    std::vector<std::pair<std::u16string, std::u16string>> strings;  // "040904b0\ProductVersion", value
};

bool HexWord(std::string_view text, std::uint16_t* value) {
    if (text.size() != 4) {
        return false;
    }
    std::uint32_t result = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            return false;
        }
        result = result * 16 + static_cast<std::uint32_t>(digit);
    }
    *value = static_cast<std::uint16_t>(result);
    return true;
}

std::u16string Lower(std::u16string text) {
    for (char16_t& unit : text) {
        if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        }
    }
    return text;
}

bool ParseBlockText(std::string_view text, Parsed* parsed) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) {
            continue;
        }
        if (line.rfind("translation ", 0) == 0 && line.size() == 21 && line[16] == ' ') {
            std::uint16_t language = 0;
            std::uint16_t codePage = 0;
            if (!HexWord(line.substr(12, 4), &language) || !HexWord(line.substr(17, 4), &codePage)) {
                return false;
            }
            parsed->translations.push_back(language | (std::uint32_t{codePage} << 16));
            continue;
        }
        if (line.rfind("string ", 0) == 0 && line.size() > 16 && line[15] == ' ') {
            std::uint16_t high = 0;
            std::uint16_t low = 0;
            if (!HexWord(line.substr(7, 4), &high) || !HexWord(line.substr(11, 4), &low)) {
                return false;
            }
            const std::string_view rest = line.substr(16);
            const std::size_t space = rest.find(' ');
            if (space == 0 || space == std::string_view::npos) {
                return false;
            }
            const std::u16string key = Lower(win32::Utf8ToUtf16(std::string(line.substr(7, 8)))) + u"\\" +
                                       win32::Utf8ToUtf16(std::string(rest.substr(0, space)));
            parsed->strings.emplace_back(key, win32::Utf8ToUtf16(std::string(rest.substr(space + 1))));
            continue;
        }
        return false;
    }
    return true;
}

// Where `marker` first starts in `window`, or npos. memmem, not std::string::find: the marker's
// first byte is common in a library's code and data, and find's memchr and memcmp for each such
// byte made this search, over the eleven megabytes before a sanitized library's block, a sixth of
// the library's load.
std::size_t FindMarker(const std::string& window, const std::string& marker) {
    const void* at = ::memmem(window.data(), window.size(), marker.data(), marker.size());
    return at == nullptr ? std::string::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - window.data());
}

// The block's text from the file: the first marker's, up to its NUL (at most 4096 bytes).
bool ReadBlockText(LPCWSTR fileName, std::string* text) {
    if (fileName == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::ifstream in(win32::Utf16ToUtf8(win32::WideView(fileName)), std::ios::binary);
    if (!in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::string marker = Marker();
    std::string window;
    std::uint64_t scanned = 0;
    std::vector<char> chunk(kReadChunk);
    while (scanned < kScanLimit) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            break;
        }
        scanned += static_cast<std::uint64_t>(got);
        window.append(chunk.data(), static_cast<std::size_t>(got));
        const std::size_t found = FindMarker(window, marker);
        if (found != std::string::npos) {
            // Enough bytes after the marker for the whole text.
            while (window.size() - found - marker.size() < kBlockTextLimit + 1 && in) {
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                window.append(chunk.data(),
                              static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
            }
            const std::string_view after = std::string_view(window).substr(found + marker.size());
            const std::size_t end = after.substr(0, kBlockTextLimit + 1).find('\0');
            if (end == std::string_view::npos) {
                break;  // no end within the limit: not a block
            }
            *text = std::string(after.substr(0, end));
            return true;
        }
        // Keep the tail that could hold the start of a marker cut by the chunk.
        if (window.size() > marker.size()) {
            window.erase(0, window.size() - marker.size());
        }
    }
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
}

// The platform-like block: magic, the translations, then each string as key and value, UTF-16
// units with terminators, every count a 32-bit number.
std::vector<std::uint8_t> BuildBlock(const Parsed& parsed) {
    std::vector<std::uint8_t> block(kMagic, kMagic + sizeof kMagic);
    auto put32 = [&block](std::uint32_t value) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
        block.insert(block.end(), bytes, bytes + 4);
    };
    auto putText = [&block, &put32](const std::u16string& text) {
        put32(static_cast<std::uint32_t>(text.size() + 1));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.c_str());
        block.insert(block.end(), bytes, bytes + (text.size() + 1) * sizeof(char16_t));
    };
    put32(static_cast<std::uint32_t>(parsed.translations.size()));
    for (const std::uint32_t translation : parsed.translations) {
        put32(translation);
    }
    put32(static_cast<std::uint32_t>(parsed.strings.size()));
    for (const auto& [key, value] : parsed.strings) {
        putText(key);
        putText(value);
    }
    return block;
}

bool LoadBlock(LPCWSTR fileName, std::vector<std::uint8_t>* block) {
    std::string text;
    if (!ReadBlockText(fileName, &text)) {
        return false;
    }
    Parsed parsed;
    if (!ParseBlockText(text, &parsed)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    *block = BuildBlock(parsed);
    return true;
}

std::uint32_t Read32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, DWORD* handle) {
    if (handle != nullptr) {
        *handle = 0;
    }
    std::vector<std::uint8_t> block;
    if (!LoadBlock(fileName, &block)) {
        return 0;
    }
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID data) {
    std::vector<std::uint8_t> block;
    if (data == nullptr || !LoadBlock(fileName, &block)) {
        if (data == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return FALSE;
    }
    if (size < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
        return FALSE;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return FALSE;
    }
    const std::u16string query(win32::WideView(subBlock));
    const std::uint8_t* at = bytes + sizeof kMagic;
    const std::uint32_t translations = Read32(at);
    at += 4;
    if (Lower(query) == u"\\varfileinfo\\translation") {
        *buffer = const_cast<std::uint8_t*>(at);
        *length = translations * 4;
        return translations != 0 ? TRUE : FALSE;
    }
    at += std::size_t{translations} * 4;
    const std::u16string prefix = u"\\StringFileInfo\\";
    if (query.size() <= prefix.size() || Lower(query.substr(0, prefix.size())) != Lower(prefix)) {
        return FALSE;
    }
    // The language and code page in any case; the name as written.
    std::u16string wanted = query.substr(prefix.size());
    wanted = Lower(wanted.substr(0, 8)) + wanted.substr(std::min<std::size_t>(8, wanted.size()));
    const std::uint32_t strings = Read32(at);
    at += 4;
    for (std::uint32_t i = 0; i < strings; ++i) {
        const std::uint32_t keyUnits = Read32(at);
        const auto* key = reinterpret_cast<const char16_t*>(at + 4);
        at += 4 + std::size_t{keyUnits} * sizeof(char16_t);
        const std::uint32_t valueUnits = Read32(at);
        const std::uint8_t* value = at + 4;
        at += 4 + std::size_t{valueUnits} * sizeof(char16_t);
        if (std::u16string_view(key, keyUnits - 1) == wanted) {
            *buffer = const_cast<std::uint8_t*>(value);
            *length = valueUnits;
            return TRUE;
        }
    }
    return FALSE;
}
