/*
 * Pins the identifier layout to literal bytes, then uses built identifiers to exercise the
 * validity check, the sameness check and the hash, often by altering one byte at a time. Range
 * cuts out the bytes to compare, and OneOff assembles input for the address reader. Truncated
 * inputs are copied to the heap, where a read past the end can be detected. The two ordering
 * functions are not called here.
 */
#include "mapi/values/store_entry_id.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

// Half-open: Range(id, 20, 22) is the version and type bytes.
Bytes Range(const BYTE* id, std::size_t from, std::size_t to) {
    return Bytes(id + from, id + to);
}

TEST(StoreEntryIdTest, MessageIdentifierLayout) {
    BYTE id[kStoreEntryIdSize];
    // The filler shows up any byte the builder leaves unwritten, which might otherwise happen to
    // be zero.
    std::memset(id, 0xEE, sizeof id);
    // The arguments are owner, folder, UID, but the UID is stored before the folder: 345 at byte
    // 28 and 12 at byte 32.
    MakeMessageEntryId(7, 12, 345, id);
    EXPECT_EQ(Range(id, 0, 4), Bytes(4, 0));
    EXPECT_EQ(Range(id, 4, 20), Bytes({0x16, 0x53, 0xD5, 0x8E, 0x4C, 0xD1, 0x4B, 0x68, 0xAE, 0x4A, 0xB6, 0x34,
                                       0x28, 0xD8, 0x31, 0xEB}));
    EXPECT_EQ(Range(id, 20, 22), Bytes({0x02, 0x05}));
    EXPECT_EQ(Range(id, 22, 24), Bytes({0, 0}));
    EXPECT_EQ(Range(id, 24, 28), Bytes({0x07, 0, 0, 0}));
    EXPECT_EQ(Range(id, 28, 32), Bytes({0x59, 0x01, 0, 0}));
    EXPECT_EQ(Range(id, 32, 36), Bytes({0x0C, 0, 0, 0}));

    // The hash is the CRC-32 of bytes 4-35; zlib agrees.
    EXPECT_EQ(HashEntryId(kStoreEntryIdSize, id), 0xF0E30C43u);
    EXPECT_EQ(HashEntryId(kStoreEntryIdSize, id), static_cast<std::uint32_t>(crc32(0, id + 4, 32)));

    // The struct's numbers are in host order, so these expectations hold on a little-endian
    // machine.
    StoreEntryId view;
    std::memcpy(&view, id, sizeof view);
    EXPECT_EQ(view.owner, 7u);
    EXPECT_EQ(view.objectNumber, 345u);
    EXPECT_EQ(view.folderNumber, 12u);
}

TEST(StoreEntryIdTest, FolderIdentifierLayout) {
    BYTE id[kStoreEntryIdSize];
    std::memset(id, 0xEE, sizeof id);
    MakeFolderEntryId(3, 99, id);
    EXPECT_EQ(id[21], MAPI_FOLDER);
    EXPECT_EQ(Range(id, 24, 28), Bytes({3, 0, 0, 0}));
    EXPECT_EQ(Range(id, 28, 32), Bytes({99, 0, 0, 0}));
    // The buffer held 0xEE, so these zeros come from the builder.
    EXPECT_EQ(Range(id, 32, 36), Bytes(4, 0));
    EXPECT_EQ(IsValidEntryId(kStoreEntryIdSize, id), 1);
}

// The general builder agrees byte for byte with the folder and message builders, and keeps the
// type byte's flags.
TEST(StoreEntryIdTest, GeneralBuilderMatchesTheFolderAndMessageLayouts) {
    BYTE folder[kStoreEntryIdSize];
    MakeFolderEntryId(3, 99, folder);
    StoreEntryId built = MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, 3, 99, 0);
    // The fields add up to 36 bytes without padding, so memcmp compares nothing but fields.
    EXPECT_EQ(std::memcmp(&built, folder, kStoreEntryIdSize), 0);
    BYTE message[kStoreEntryIdSize];
    MakeMessageEntryId(7, 12, 345, message);
    built = MakeStoreEntryId(kStoreProviderUid, MAPI_MESSAGE, 7, 345, 12);
    EXPECT_EQ(std::memcmp(&built, message, kStoreEntryIdSize), 0);
    // A UID other than the store's shows that the builder takes the provider from its argument.
    MAPIUID other{};
    other.ab[0] = 0x5A;
    built = MakeStoreEntryId(other, MAPI_MESSAGE | kEntryIdAssociated, 1, 2, 3);
    const auto* bytes = reinterpret_cast<const BYTE*>(&built);
    EXPECT_EQ(Range(bytes, 0, 4), Bytes(4, 0));
    EXPECT_EQ(bytes[4], 0x5A);
    EXPECT_EQ(Range(bytes, 20, 24), Bytes({0x02, 0x45, 0, 0}));
}

TEST(StoreEntryIdTest, ValidityLooksAtVersionAndObjectType) {
    struct Case {
        BYTE version;
        BYTE type;
        int valid;
    };
    // 0x45 passes because only its low four bits are tested. The last three rows pair good types
    // with wrong versions, so neither byte is enough alone.
    const Case cases[] = {
        {2, 0x01, 1}, {2, 0x03, 1}, {2, 0x04, 1}, {2, 0x05, 1}, {2, 0x45, 1}, {2, 0x06, 1},
        {2, 0x07, 1}, {2, 0x08, 1}, {2, 0x0D, 1}, {2, 0x00, 0}, {2, 0x02, 0}, {2, 0x09, 0},
        {2, 0x0C, 0}, {2, 0x0F, 0}, {1, 0x05, 0}, {3, 0x03, 0}, {0, 0x01, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.version} << "/" << int{c.type});
        // The provider UID stays zero, so the valid rows also show that it is not examined.
        BYTE id[kStoreEntryIdSize] = {};
        id[20] = c.version;
        id[21] = c.type;
        EXPECT_EQ(IsValidEntryId(kStoreEntryIdSize, id), c.valid);
    }
}

// A short identifier is refused without reading past its end (the sanitizer watches the heap
// copy, which holds exactly the bytes given).
TEST(StoreEntryIdTest, ShortIdentifiersAreRefusedWithinTheirBytes) {
    BYTE full[kStoreEntryIdSize];
    MakeMessageEntryId(1, 2, 3, full);
    for (ULONG size = 0; size <= kStoreEntryIdSize; ++size) {
        auto* copy = new BYTE[size == 0 ? 1 : size];
        std::memcpy(copy, full, size);
        // Byte 21 is the last one needed, which makes 22 the smallest accepted size.
        EXPECT_EQ(IsValidEntryId(size, copy), size >= 22 ? 1 : 0) << size;
        delete[] copy;
    }
    EXPECT_EQ(IsValidEntryId(kStoreEntryIdSize, nullptr), 0);
}

TEST(StoreEntryIdTest, SameObjectIgnoresFlagsAndTheAssociatedBit) {
    BYTE first[kStoreEntryIdSize];
    BYTE second[kStoreEntryIdSize];
    MakeMessageEntryId(7, 12, 345, first);
    MakeMessageEntryId(7, 12, 345, second);
    second[0] = 0xFF;
    second[21] |= kEntryIdAssociated;
    EXPECT_TRUE(IsSameStoreObject(first, second));
    // The hash covers the type byte whole, so the associated bit changes it although the object
    // counts as the same.
    EXPECT_EQ(HashEntryId(kStoreEntryIdSize, second) == HashEntryId(kStoreEntryIdSize, first), false);
    for (std::size_t k = 4; k < kStoreEntryIdSize; ++k) {
        // Flipping 0x10 in the type byte would touch only a flag bit, which IsSameStoreObject
        // masks away.
        if (k == 21) {
            continue;
        }
        BYTE changed[kStoreEntryIdSize];
        std::memcpy(changed, first, sizeof changed);
        changed[k] ^= 0x10;
        EXPECT_FALSE(IsSameStoreObject(first, changed)) << k;
        // A CRC-32 changes with any single flipped bit, so this cannot fail by chance collision.
        EXPECT_NE(HashEntryId(kStoreEntryIdSize, changed), HashEntryId(kStoreEntryIdSize, first)) << k;
    }
    BYTE flagsOnly[kStoreEntryIdSize];
    std::memcpy(flagsOnly, first, sizeof flagsOnly);
    flagsOnly[2] = 0x7F;
    EXPECT_EQ(HashEntryId(kStoreEntryIdSize, flagsOnly), HashEntryId(kStoreEntryIdSize, first));
    EXPECT_EQ(HashEntryId(4, first), 0u);
    EXPECT_EQ(HashEntryId(0, nullptr), 0u);
}

// Lays out 4 flag bytes, the UID and two 16-bit words, then the three texts in the order the
// reader walks them, low byte first and each with its terminator.
Bytes OneOff(const std::u16string& name, const std::u16string& type, const std::u16string& address) {
    Bytes id(4, 0);
    id.insert(id.end(), MAPI_ONE_OFF_UID.ab, MAPI_ONE_OFF_UID.ab + 16);
    // The reader steps over these four bytes without looking at them; they only bring the header
    // to 24.
    id.insert(id.end(), {0, 0, 0x01, 0x80});
    for (const std::u16string* text : {&name, &type, &address}) {
        for (char16_t c : *text) {
            id.push_back(static_cast<BYTE>(c));
            id.push_back(static_cast<BYTE>(c >> 8));
        }
        id.insert(id.end(), {0, 0});
    }
    return id;
}

TEST(StoreEntryIdTest, OneOffAddressIsFoundWithinTheIdentifier) {
    const Bytes id = OneOff(u"Ann", u"SMTP", u"ann@example.org");
    const WCHAR* address = OneOffEntryIdAddress(static_cast<ULONG>(id.size()), id.data());
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(std::u16string(address), u"ann@example.org");
    // The result points into the identifier itself: 8 bytes for "Ann" and 10 for "SMTP",
    // terminators included, put the address at offset 42.
    EXPECT_EQ(reinterpret_cast<const BYTE*>(address), id.data() + 24 + 8 + 10);

    // Three bare terminators make 30 bytes. The result points at the last one, offset 28: an empty
    // address is found, not refused.
    const Bytes empty = OneOff(u"", u"", u"");
    EXPECT_NE(OneOffEntryIdAddress(static_cast<ULONG>(empty.size()), empty.data()), nullptr);

    // Every cut that loses a terminator, a header or the UID is refused, inside its own bytes.
    for (std::size_t size = 0; size < id.size(); ++size) {
        Bytes cut(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(size));
        cut.shrink_to_fit();
        EXPECT_EQ(OneOffEntryIdAddress(static_cast<ULONG>(cut.size()), cut.data()), nullptr) << size;
    }
    Bytes foreign = id;
    // One changed bit in the first UID byte makes it another provider's identifier.
    foreign[4] ^= 1;
    EXPECT_EQ(OneOffEntryIdAddress(static_cast<ULONG>(foreign.size()), foreign.data()), nullptr);
    EXPECT_EQ(OneOffEntryIdAddress(100, nullptr), nullptr);
}

}  // namespace
}  // namespace sorvan
