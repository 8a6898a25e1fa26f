/*
 * Builds, converts and compares the 36-byte identifiers of address book objects, and writes and
 * reads one-off identifiers. The conversions between the address book's form and the store's
 * change only the provider UID and the type byte, so the numbers that name the server object
 * survive both ways. The one-off code works in UTF-16 inside and widens 8-bit text as it comes in.
 * No state is kept between calls.
 */
#include "mapi/addressbook/ab_entry_id.h"

#include <cstring>

#include "mapi/values/common_text.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {

namespace {

// What stands before the first string: 4 bytes of flags, the 16-byte UID, a 16-bit version and the
// 16-bit flags at offset 22, so 4 + 16 + 2 + 2 = 24.
constexpr ULONG kOneOffHeaderSize = 24;
constexpr char16_t kSmtp[] = u"SMTP";

// An 8-bit ANSI text as UTF-16; false when it cannot be converted.
bool Widen(const char* text, std::u16string* out) {
    SPropValue value{};
    value.ulPropTag = PT_STRING8;
    value.Value.lpszA = const_cast<char*>(text);
    return SUCCEEDED(StringValueToWide(value, out));
}

}  // namespace

StoreEntryId MakeABEntryId(ULONG owner, ULONG numberAt32, ULONG numberAt28, BYTE type) {
    return MakeStoreEntryId(kABProviderUid, type, owner, numberAt28, numberAt32);
}

// Types 6 and 8 both become message 5, so the difference is lost here; StoreToABEntryId needs its
// `messageType` to bring an 8 back.
StoreEntryId ABToStoreEntryId(const StoreEntryId& abId) {
    StoreEntryId id = abId;
    id.providerUid = kStoreProviderUid;
    id.type = abId.type == kABContainerType ? MAPI_FOLDER : MAPI_MESSAGE;
    return id;
}

StoreEntryId StoreToABEntryId(const StoreEntryId& storeId, BYTE messageType) {
    StoreEntryId id = storeId;
    id.providerUid = kABProviderUid;
    id.type = storeId.type == MAPI_FOLDER ? kABContainerType : messageType;
    return id;
}

// Owner 7, folder number 0 and object number 12 give "7l_0l_12l". The text is plain ASCII, so
// widening it character by character is exact.
std::u16string ContainerKey(const StoreEntryId& abId) {
    const std::string text = std::to_string(abId.owner) + "l_" + std::to_string(abId.folderNumber) + "l_" +
                             std::to_string(abId.objectNumber) + "l";
    return std::u16string(text.begin(), text.end());
}

bool SameABEntry(const BYTE first[kStoreEntryIdSize], const BYTE second[kStoreEntryIdSize]) {
    // The four flag bytes at the start are left out. Type bytes 0x06 and 0x16 count as equal, 0x06
    // and 0x08 do not.
    return std::memcmp(first + 4, second + 4, 17) == 0 && (first[21] & 0x0F) == (second[21] & 0x0F) &&
           std::memcmp(first + 22, second + 22, kStoreEntryIdSize - 22) == 0;
}

int BuildOneOffEntryId(const void* displayName, const void* address, bool wide, BYTE** buffer, ULONG* size) {
    if (buffer == nullptr || size == nullptr || displayName == nullptr || address == nullptr) {
        return 1;
    }
    std::u16string name;
    std::u16string mail;
    if (wide) {
        name = static_cast<const char16_t*>(displayName);
        mail = static_cast<const char16_t*>(address);
    } else if (!Widen(static_cast<const char*>(displayName), &name) ||
               !Widen(static_cast<const char*>(address), &mail)) {
        return 1;
    }
    // The size the identifier needs (the call only measures without a buffer).
    ULONG total = 0;
    // Without a buffer the expected answer is E_OUTOFMEMORY, with the needed size in `total`;
    // anything else is a failure. A 3-character name and a 5-character address take 30 + 2 x (3 +
    // 4 + 5) = 54 bytes.
    if (CreateOneOffEntryId(name.c_str(), kSmtp, mail.c_str(), &total, nullptr) != E_OUTOFMEMORY) {
        return 1;
    }
    BYTE* out = nullptr;
    if (*size != 0) {
        if (*buffer == nullptr || *size < total) {
            return 1;
        }
        out = *buffer;
    } else {
        void* block = nullptr;
        if (FAILED(MAPIAllocateBuffer(total, &block)) || block == nullptr) {
            return 1;
        }
        out = static_cast<BYTE*>(block);
        *buffer = out;
    }
    ULONG room = total;
    if (FAILED(CreateOneOffEntryId(name.c_str(), kSmtp, mail.c_str(), &room, out))) {
        return 1;
    }
    *size = total;
    return 0;
}

// The strings are stored as they are read, so after a false return `fields` may already hold the
// earlier ones.
bool ParseOneOffEntryId(ULONG size, const void* entryId, OneOffFields* fields) {
    if (entryId == nullptr || fields == nullptr || size <= kOneOffHeaderSize) {
        return false;
    }
    const auto* bytes = static_cast<const BYTE*>(entryId);
    WORD flags = 0;
    std::memcpy(&flags, bytes + 22, sizeof flags);
    const bool wide = (flags & MAPI_ONE_OFF_UNICODE) != 0;
    if (wide && size % 2 != 0) {
        return false;
    }
    std::u16string* targets[] = {&fields->displayName, &fields->addressType, &fields->address};
    std::size_t at = kOneOffHeaderSize;
    for (std::u16string* target : targets) {
        if (wide) {
            // Every character, the terminator included, lies inside the identifier.
            std::u16string text;
            for (;;) {
                if (at + 2 > size) {
                    return false;
                }
                char16_t c = 0;
                std::memcpy(&c, bytes + at, sizeof c);
                at += 2;
                if (c == u'\0') {
                    break;
                }
                text.push_back(c);
            }
            *target = std::move(text);
        } else {
            // `at` is below `size` here, by the first check for the first string and by the check
            // at the loop's end for the others, so `size - at` cannot wrap.
            const void* end = std::memchr(bytes + at, 0, size - at);
            if (end == nullptr) {
                return false;
            }
            const std::size_t length = static_cast<const BYTE*>(end) - (bytes + at);
            const std::string text(reinterpret_cast<const char*>(bytes + at), length);
            if (text.empty()) {
                target->clear();
            } else if (!Widen(text.c_str(), target)) {
                return false;
            }
            at += length + 1;
        }
        // Only the address may end exactly at the end. In 35 bytes of 8-bit text with a
        // 1-character name, "SMTP" and a 3-character address, the strings start at 24, 26 and 31
        // and the last one ends at 35.
        if (target != &fields->address && at >= size) {
            // The next string starts at or beyond the end.
            return false;
        }
    }
    return true;
}

}  // namespace sorvan
