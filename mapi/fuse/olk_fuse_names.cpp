/*
 * Builds the directory names of folders and messages, and the text for a search state. Each
 * directory name is a prefix, an optional display name and a number suffix derived from the entry
 * identifier, joined by one routine that cuts the display name first, so that the numbers survive.
 * The functions keep no state: the same identifier and display name give the same name for the
 * same buffer size. Results go into the caller's buffer, which is also returned.
 */
#include "mapi/fuse/olk_fuse_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/fuse/entry.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// Reads byte by byte, so `bytes` needs no alignment, but four bytes must be readable: 78 56 34 12
// gives 0x12345678.
std::uint32_t ReadLittle32(const BYTE* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// "_%08X_%08X" or "_%08X" for the identifier.
std::string NumberSuffix(ULONG size, const BYTE* entryId) {
    const std::uint32_t hash = entryId != nullptr ? HashEntryId(size, entryId) : 0u;
    char text[32];
    // A 36-byte identifier has its number at bytes 28 to 31, not at its end. Other sizes from 8 up
    // use the last four bytes, so 24 bytes are read at offset 20.
    if (entryId != nullptr && size == 36) {
        std::snprintf(text, sizeof text, "_%08X_%08X", ReadLittle32(entryId + 28), hash);
    } else if (entryId != nullptr && size >= 8) {
        std::snprintf(text, sizeof text, "_%08X_%08X", ReadLittle32(entryId + size - 4), hash);
    } else {
        std::snprintf(text, sizeof text, "_%08X", hash);
    }
    return text;
}

// prefix + text + suffix, the text cut so the whole fits the name limit and the buffer; the
// entry-name rule applied. A buffer too small for prefix and suffix gets what fits of them.
char* ComposeName(const char* prefix, const std::string& text, const std::string& suffix, char* buffer,
                  std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return buffer;
    }
    const std::size_t limit = std::min(capacity - 1, Rido::kMaxNameBytes);
    const std::size_t fixed = std::strlen(prefix) + suffix.size();
    // With a 256-byte buffer the limit is 255. "FLD_" and an 18-byte suffix take 22 of it, which
    // leaves 233 bytes for the display name.
    const std::size_t room = limit > fixed ? limit - fixed : 0;
    std::string name = prefix;
    name.append(text, 0, std::min(room, text.size()));
    name += suffix;
    Rido::MakeEntryName(name);
    // Cuts from the end when prefix and suffix alone exceed the limit, or the entry-name rule made
    // the name longer.
    if (name.size() > limit) {
        name.resize(limit);
    }
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    return buffer;
}

}  // namespace

char* FormatFolderDirName(ULONG size, const BYTE* entryId, const char* displayName, char* buffer,
                          std::size_t capacity) {
    const std::string text = displayName != nullptr ? std::string(displayName) : std::string();
    return ComposeName(displayName != nullptr ? "FLD_" : "FLDUnknown", text, NumberSuffix(size, entryId),
                       buffer, capacity);
}

char* OlkFuseFolderDirName(ULONG size, const BYTE* entryId, LPMAPIFOLDER folder, char* buffer,
                           std::size_t capacity) {
    MapiPropPtr name;
    const char* displayName = nullptr;
    // displayName points into `name`, which therefore has to live until the directory name is
    // formatted.
    if (folder != nullptr && SUCCEEDED(name.GetOneProp(PR_DISPLAY_NAME_A, folder)) && name.Count() == 1 &&
        name.Values()[0].ulPropTag == PR_DISPLAY_NAME_A && name.Values()[0].Value.lpszA != nullptr) {
        displayName = name.Values()[0].Value.lpszA;
    }
    return FormatFolderDirName(size, entryId, displayName, buffer, capacity);
}

char* OlkFuseMessageDirName(ULONG size, const BYTE* entryId, bool associated, char* buffer,
                            std::size_t capacity) {
    return ComposeName(associated ? "AMSG" : "MSG", std::string(), NumberSuffix(size, entryId), buffer,
                       capacity);
}

char* SearchStateText(ULONG state, char* buffer) {
    std::string text;
    static constexpr struct {
        ULONG bit;
        const char* name;
    } kNames[] = {{0x8, "SEARCH_FOREGROUND"},
                  {0x2, "SEARCH_REBUILD"},
                  {0x4, "SEARCH_RECURSIVE"},
                  {0x1, "SEARCH_RUNNING"}};
    // The table's order, not the bit order, is the order of the text: 0x5 gives "SEARCH_RECURSIVE
    // SEARCH_RUNNING". The space after each name separates it from UNKNOWN, as in "SEARCH_REBUILD
    // UNKNOWN" for 0x12, and is taken off when nothing follows.
    for (const auto& entry : kNames) {
        if ((state & entry.bit) != 0) {
            text += entry.name;
            text += ' ';
        }
    }
    if ((state & ~0xFu) != 0) {
        text += "UNKNOWN";
    } else if (!text.empty()) {
        text.pop_back();
    }
    std::snprintf(buffer, kSearchStateTextSize, "%s", text.c_str());
    return buffer;
}

}  // namespace sorvan
