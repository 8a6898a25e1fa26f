/*
 * Handles entry identifiers as raw bytes at the offsets of StoreEntryId. The folder and message
 * builders write into a caller's buffer through PutHeader and Put32, while MakeStoreEntryId fills
 * the struct itself. The comparisons and the hash step over the 4 flag bytes of longer
 * identifiers, but only IsSameStoreObject also masks the type byte. There is no shared state.
 * Functions that take a size test it before they read, and the fixed-size ones rely on the caller
 * for 36 bytes.
 */
#include "mapi/values/store_entry_id.h"

#include <cstring>

#include "lib/base/codec/crc32.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

constexpr std::size_t kOneOffHeaderSize = 24;

// Shifting makes the bytes little-endian whatever the host's order, and `at` needs no alignment:
// 345 is 0x159 and becomes 59 01 00 00.
void Put32(BYTE* at, ULONG value) {
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
    at[2] = static_cast<BYTE>(value >> 16);
    at[3] = static_cast<BYTE>(value >> 24);
}

// Leaves the flags and the attachment number as they are, so the builders zero them first.
void PutHeader(BYTE* out, BYTE type) {
    std::memcpy(out + offsetof(StoreEntryId, providerUid), &kStoreProviderUid, sizeof kStoreProviderUid);
    out[offsetof(StoreEntryId, version)] = kStoreEntryIdVersion;
    out[offsetof(StoreEntryId, type)] = type;
}

// The offset just past the 16-bit terminator of the text at `offset`, or 0 when there is none
// within `size`.
std::size_t SkipWideText(const BYTE* bytes, std::size_t size, std::size_t offset) {
    // Moves in whole 16-bit units, so the zero high byte of one character and a zero low byte of
    // the next are not taken for a terminator. An odd last byte is never read. A found terminator
    // gives at least 2, which leaves 0 free to mean failure.
    for (std::size_t k = offset; k + 1 < size; k += 2) {
        if (bytes[k] == 0 && bytes[k + 1] == 0) {
            return k + 2;
        }
    }
    return 0;
}

}  // namespace

bool IsStoreEntryIdSized(ULONG size, const void* bytes) {
    return size == kStoreEntryIdSize && bytes != nullptr;
}

StoreEntryId CopyStoreEntryId(const void* bytes) {
    StoreEntryId entry{};
    std::memcpy(&entry, bytes, kStoreEntryIdSize);
    return entry;
}

int IsValidEntryId(ULONG size, const void* entryId) {
    // The type byte at offset 21 is the last one read, so 22 bytes are enough.
    if (entryId == nullptr || size <= offsetof(StoreEntryId, type)) {
        return 0;
    }
    const auto* bytes = static_cast<const BYTE*>(entryId);
    if (bytes[offsetof(StoreEntryId, version)] != kStoreEntryIdVersion) {
        return 0;
    }
    // The mask drops the flag bits: 0x45, an associated message, is judged as 5.
    switch (bytes[offsetof(StoreEntryId, type)] & kEntryIdTypeMask) {
        case MAPI_STORE:
        case MAPI_FOLDER:
        case MAPI_ABCONT:
        case MAPI_MESSAGE:
        case MAPI_MAILUSER:
        case MAPI_ATTACH:
        case MAPI_DISTLIST:
        case 13:
            return 1;
        default:
            return 0;
    }
}

// The object number comes before the folder, the reverse of MakeMessageEntryId: its (7, 12, 345)
// is (7, 345, 12) here.
StoreEntryId MakeStoreEntryId(const MAPIUID& provider, BYTE type, ULONG owner, ULONG number, ULONG folder) {
    StoreEntryId entryId{};
    entryId.providerUid = provider;
    entryId.version = kStoreEntryIdVersion;
    entryId.type = type;
    entryId.owner = owner;
    entryId.objectNumber = number;
    entryId.folderNumber = folder;
    return entryId;
}

void MakeFolderEntryId(ULONG owner, ULONG folder, BYTE out[kStoreEntryIdSize]) {
    std::memset(out, 0, kStoreEntryIdSize);
    PutHeader(out, MAPI_FOLDER);
    Put32(out + offsetof(StoreEntryId, owner), owner);
    Put32(out + offsetof(StoreEntryId, objectNumber), folder);
}

void MakeMessageEntryId(ULONG owner, ULONG folder, ULONG uid, BYTE out[kStoreEntryIdSize]) {
    // Clearing stops at byte 32, since the last Put32 writes the remaining four.
    std::memset(out, 0, offsetof(StoreEntryId, folderNumber));
    PutHeader(out, MAPI_MESSAGE);
    Put32(out + offsetof(StoreEntryId, owner), owner);
    Put32(out + offsetof(StoreEntryId, objectNumber), uid);
    Put32(out + offsetof(StoreEntryId, folderNumber), folder);
}

// Compares bytes 4-20, the masked type, then bytes 22-35. Identifiers that are the same here can
// still hash differently and be unequal in CompareStoreEntryIds, which both use the whole type
// byte.
bool IsSameStoreObject(const BYTE first[kStoreEntryIdSize], const BYTE second[kStoreEntryIdSize]) {
    constexpr std::size_t type = offsetof(StoreEntryId, type);
    return std::memcmp(first + 4, second + 4, type - 4) == 0 &&
           (first[type] & kEntryIdTypeMask) == (second[type] & kEntryIdTypeMask) &&
           std::memcmp(first + type + 1, second + type + 1, kStoreEntryIdSize - type - 1) == 0;
}

const WCHAR* OneOffEntryIdAddress(ULONG size, const void* entryId) {
    if (entryId == nullptr || size < kOneOffHeaderSize) {
        return nullptr;
    }
    const auto* bytes = static_cast<const BYTE*>(entryId);
    if (std::memcmp(bytes + 4, &MAPI_ONE_OFF_UID, sizeof MAPI_ONE_OFF_UID) != 0) {
        return nullptr;
    }
    // For "Ann" and "SMTP" the offset goes from 24 to 32 to 42, each text taking two bytes a
    // character and two for its terminator.
    std::size_t offset = kOneOffHeaderSize;
    // Display name, then address type.
    for (int skip = 0; skip < 2; ++skip) {
        offset = SkipWideText(bytes, size, offset);
        if (offset == 0) {
            return nullptr;
        }
    }
    // The caller gets a pointer without a length, so the address must end within the identifier
    // too.
    if (SkipWideText(bytes, size, offset) == 0) {
        return nullptr;
    }
    return reinterpret_cast<const WCHAR*>(bytes + offset);
}

namespace {

ULONG Read32(const BYTE* at) {
    return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
           static_cast<ULONG>(at[3]) << 24;
}

template <typename T>
int CompareNumbers(T first, T second) {
    // Compares instead of subtracting, because an unsigned difference wraps: 1 - 2 would come out
    // as a huge positive number.
    return first < second ? -1 : (first > second ? 1 : 0);
}

}  // namespace

int CompareEntryIds(ULONG size1, const void* entryId1, ULONG size2, const void* entryId2) {
    if (size1 != size2) {
        return size1 < size2 ? -1 : 1;
    }
    if (size1 == 0) {
        return 0;
    }
    const ULONG skip = size1 > 4 ? 4 : 0;
    return std::memcmp(static_cast<const BYTE*>(entryId1) + skip, static_cast<const BYTE*>(entryId2) + skip,
                       size1 - skip);
}

int CompareStoreEntryIds(ULONG size1, const void* entryId1, ULONG size2, const void* entryId2) {
    if (size1 != size2) {
        return size1 < size2 ? -1 : 1;
    }
    if (size1 <= 4) {
        return 0;
    }
    const auto* first = static_cast<const BYTE*>(entryId1);
    const auto* second = static_cast<const BYTE*>(entryId2);
    if (size1 != kStoreEntryIdSize) {
        return std::memcmp(first + 4, second + 4, size1 - 4);
    }
    if (const int uid = std::memcmp(first + 4, second + 4, sizeof(MAPIUID)); uid != 0) {
        return uid;
    }
    // Owner, folder of a message, type, folder number or UID, attachment number, version.
    constexpr std::size_t kWordFields[] = {24, 32};
    // The words are little-endian, so memcmp would put 256 (00 01 00 00) before 1 (01 00 00 00).
    // They are compared as numbers instead.
    for (const std::size_t at : kWordFields) {
        if (const int c = CompareNumbers(Read32(first + at), Read32(second + at)); c != 0) {
            return c;
        }
    }
    // The flags take part here, which puts 0x05 before 0x45.
    if (const int c = CompareNumbers(first[21], second[21]); c != 0) {
        return c;
    }
    if (const int c = CompareNumbers(Read32(first + 28), Read32(second + 28)); c != 0) {
        return c;
    }
    const auto attachment = [](const BYTE* at) { return static_cast<unsigned>(at[22] | at[23] << 8); };
    if (const int c = CompareNumbers(attachment(first), attachment(second)); c != 0) {
        return c;
    }
    return CompareNumbers(first[20], second[20]);
}

std::uint32_t HashEntryId(ULONG size, const void* entryId) {
    if (entryId == nullptr || size <= 4) {
        return 0;
    }
    const auto* bytes = static_cast<const BYTE*>(entryId) + 4;
    std::size_t left = size - 4;
    std::uint32_t crc = 0;
    // The CRC routine takes 31-bit lengths.
    while (left != 0) {
        // Pieces of at most 2^30 bytes fit the signed length. Each call receives the CRC so far; a
        // 36-byte identifier needs one call of 32 bytes.
        const std::size_t piece = left < 0x40000000 ? left : 0x40000000;
        crc = Crc32Update(bytes, static_cast<std::int32_t>(piece), crc, kCrc32Mask);
        bytes += piece;
        left -= piece;
    }
    return crc;
}

}  // namespace sorvan
