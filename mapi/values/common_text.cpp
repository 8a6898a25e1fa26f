/*
 * Provides small helpers for text, identifiers and the temporary folder. The text helpers work on
 * NUL-terminated strings and keep no state between calls. CreateOneOffEntryId reports the size it
 * needs, so a caller can ask first and fill a buffer on a second call. GetLongTempFileName builds
 * on GetLongTempPath, which copies what GetTempDirectory left in a buffer of the calling thread;
 * the next call on that thread overwrites it.
 */
#include "mapi/values/common_text.h"

#include <cstring>

#include "lib/base/codec/quoted_printable.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "mapi/values/provider_allocation.h"
#include "platform/win32/process.h"
#include "platform/win32/temp_path.h"

namespace sorvan {

namespace {

constexpr BYTE kOneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                      0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
// Four zero bytes, the 16 provider bytes, two more zero bytes and two flag bytes; the texts start
// here.
constexpr std::size_t kOneOffHeader = 24;

std::size_t Length(const WCHAR* text) {
    std::size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

bool IsSeparator(WCHAR c) {
    return c == u' ' || c == u'\t' || c == u',' || c == u';';
}

}  // namespace

int BytesToHex(const void* bytes, std::size_t count, char* out, std::size_t* capacity) {
    // A capacity of 0 wraps in the subtraction and passes the first comparison, so it needs its
    // own test. A capacity of 8 admits (8 - 1) / 2 = 3 bytes: six digits and the NUL.
    if (bytes == nullptr || out == nullptr || capacity == nullptr || count > (*capacity - 1) / 2 ||
        *capacity == 0) {
        return -1;
    }
    const auto* in = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = kUpperHexDigits[in[i] >> 4];
        out[2 * i + 1] = kUpperHexDigits[in[i] & 15];
    }
    out[2 * count] = 0;
    *capacity = 2 * count;
    return 0;
}

int QPEncodeBuffer(const void* bytes, std::int32_t length, char** out, std::int32_t* outLength, bool strict,
                   bool binary, bool header) {
    QPEncoder encoder;
    return encoder.Encode(bytes, length, out, outLength,
                          (strict ? kQPStrict : 0u) | (binary ? kQPBinary : 0u) | (header ? kQPHeader : 0u));
}

char* HeapStrDup(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t size = std::strlen(text) + 1;
    void* copy = nullptr;
    if (FAILED(HeapAllocBlock(size, &copy))) {
        return nullptr;
    }
    std::memcpy(copy, text, size);
    return static_cast<char*>(copy);
}

int StartsWith(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr || *text == 0 || *prefix == 0) {
        return 0;
    }
    // A text shorter than the prefix differs at its NUL, where strncmp stops, so nothing past its
    // end is read.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

std::u16string TrimSeparators(const WCHAR* text) {
    if (text == nullptr) {
        return {};
    }
    std::size_t begin = 0;
    std::size_t end = Length(text);
    while (begin < end && IsSeparator(text[begin])) {
        ++begin;
    }
    // Stopping at begin leaves an empty range when the text holds separators only.
    while (end > begin && IsSeparator(text[end - 1])) {
        --end;
    }
    return std::u16string(text + begin, end - begin);
}

int IsAllDigits(const WCHAR* text) {
    if (text == nullptr || *text == 0) {
        return 0;
    }
    for (const WCHAR* p = text; *p != 0; ++p) {
        if (*p < u'0' || *p > u'9') {
            return 0;
        }
    }
    return 1;
}

bool SplitString(const WCHAR* text, const WCHAR* separators, std::vector<std::u16string>* pieces) {
    pieces->clear();
    if (separators == nullptr || text == nullptr || *text == 0) {
        return false;
    }
    const std::u16string_view set(separators);
    std::u16string piece;
    for (const WCHAR* p = text;; ++p) {
        // The terminator counts as a separator, so the last piece is stored before the loop ends.
        // Empty pieces are dropped, and a text of separators alone gives true with no pieces.
        if (*p == 0 || set.find(*p) != std::u16string_view::npos) {
            if (!piece.empty()) {
                pieces->push_back(piece);
                piece.clear();
            }
            if (*p == 0) {
                break;
            }
        } else {
            piece.push_back(*p);
        }
    }
    return true;
}

[[nodiscard]] HRESULT CreateOneOffEntryId(const WCHAR* displayName, const WCHAR* addressType,
                                          const WCHAR* address, ULONG* size, BYTE* entryId) {
    if (displayName == nullptr || addressType == nullptr || address == nullptr || size == nullptr) {
        return E_INVALIDARG;
    }
    const WCHAR* texts[3] = {displayName, addressType, address};
    std::size_t needed = kOneOffHeader;
    for (const WCHAR* text : texts) {
        needed += 2 * (Length(text) + 1);
    }
    if (needed > 0xFFFFFFFF) {
        return E_INVALIDARG;
    }
    // The caller's size is saved before *size is overwritten with the needed one, which is
    // reported on success and on E_OUTOFMEMORY alike.
    const ULONG given = *size;
    *size = static_cast<ULONG>(needed);
    if (given < needed || entryId == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Clears the first four bytes and bytes 20 and 21, which nothing below sets.
    std::memset(entryId, 0, kOneOffHeader);
    std::memcpy(entryId + 4, kOneOffProvider, sizeof kOneOffProvider);
    // MAPI_ONE_OFF_UNICODE | MAPI_ONE_OFF_NO_RICH_INFO, little-endian.
    entryId[22] = 0x01;
    entryId[23] = 0x80;
    std::size_t at = kOneOffHeader;
    for (const WCHAR* text : texts) {
        for (std::size_t i = 0;; ++i) {
            entryId[at++] = static_cast<BYTE>(text[i] & 0xFF);
            entryId[at++] = static_cast<BYTE>(text[i] >> 8);
            if (text[i] == 0) {
                break;
            }
        }
    }
    return S_OK;
}

bool IsHostExplorer() {
    char image[1025] = {};
    // One byte less than the array is offered, so the zero at its end stays. A failed call gives
    // length 0, which the length test below turns into false.
    const DWORD length = GetProcessImageFileNameA(GetCurrentProcess(), image, 1024);
    constexpr char kName[] = "explorer.exe";
    constexpr std::size_t kNameLength = sizeof kName - 1;
    if (length <= kNameLength) {
        return false;
    }
    return AsciiEndsWithIgnoreCase(std::string_view(image, length), kName);
}

const char* GetTempDirectory() {
    // The returned pointer stays usable after the call, but only until this thread calls again or
    // ends.
    thread_local char folder[MAX_PATH];
    char path[MAX_PATH] = {};
    folder[0] = 0;
    const DWORD length = GetTempPathA(MAX_PATH, path);
    if (length == 0 || length >= MAX_PATH) {
        return folder;
    }
    // If the long form cannot be had or does not fit, the path as first read is used, its NUL
    // included.
    const DWORD longLength = GetLongPathNameA(path, folder, MAX_PATH);
    if (longLength == 0 || longLength >= MAX_PATH) {
        std::memcpy(folder, path, length + 1);
    }
    return folder;
}

DWORD GetLongTempPath(DWORD length, char* buffer) {
    const char* folder = GetTempDirectory();
    const auto size = static_cast<DWORD>(std::strlen(folder));
    if (size == 0) {
        return 0;
    }
    // A folder of 5 characters needs 6 bytes: a length of 5 returns 6, a length of 6 copies and
    // returns 5.
    if (buffer == nullptr || size >= length) {
        return size + 1;
    }
    std::memcpy(buffer, folder, size + 1);
    return size;
}

int GetLongTempFileName(char* name) {
    if (name == nullptr) {
        return 0;
    }
    name[0] = 0;
    char folder[MAX_PATH] = {};
    const DWORD length = GetLongTempPath(MAX_PATH, folder);
    if (length == 0 || length >= MAX_PATH) {
        return 0;
    }
    // The 0 asks the system to choose the number and to create the file, which reserves the name.
    if (GetTempFileNameA(folder, "TMP", 0, name) == 0) {
        name[0] = 0;
        return 0;
    }
    return 1;
}

}  // namespace sorvan
