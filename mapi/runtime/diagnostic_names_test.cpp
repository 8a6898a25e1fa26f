/*
 * Exercises the identifier names, the store kind names and the hexadecimal dump with tables of
 * inputs and expected texts. Identifiers come partly from the platform's constants and partly from
 * literals, so the name table is checked against a second source. The dump is run in buffers
 * larger than the size it is told, which shows where it stops writing.
 */
#include "mapi/runtime/diagnostic_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {
namespace {

// Reads sixteen bytes as they lie in memory. On a little-endian machine the bytes 81 2B 1F A4
// become the first field 0xA41F2B81, while the last eight keep their order. Copying avoids reading
// a byte array through a GUID pointer.
GUID FromMemory(const BYTE (&bytes)[16]) {
    GUID id{};
    std::memcpy(&id, bytes, sizeof id);
    return id;
}

TEST(DiagnosticNamesTest, InterfaceIds) {
    struct Case {
        GUID id;
        const char* name;
    };
    // The last row differs from IID_IMAPIProp only in its final byte (0x47 for 0x46), so a
    // comparison of the first field alone would fail it.
    const Case cases[] = {
        {IID_IMessage, "IID_IMessage"},
        {IID_IMAPISession, "IID_IMAPISession"},
        {IID_IMSLogon, "IID_IMSLogon"},
        {IID_IProviderAdmin, "IID_IProviderAdmin"},
        {IID_IMAPISup, "IID_IMAPISup"},
        {PS_MAPI, "PS_MAPI"},
        {PS_PUBLIC_STRINGS, "PS_PUBLIC_STRINGS"},
        // The platform's constants in memory order, read as GUIDs.
        {FromMemory(MAPI_ONE_OFF_UID.ab), "MAPI_ONE_OFF_UID"},
        {FromMemory(kStoreProviderUid.ab), "SORVAN_UID_PROVIDER"},
        {{0xECC13121, 0x18B8, 0x4C6A, {0x83, 0x36, 0x7C, 0xF9, 0x90, 0x3F, 0x00, 0xA9}}, "IID_SORVAN_IMSLogon"},
        {{0x2C515999, 0xCD12, 0x4A7E, {0xBA, 0xD8, 0xE2, 0x96, 0x26, 0x1A, 0xB2, 0x3E}}, "IID_SORVAN_IMAPIFolder"},
        {{0x00062008, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_Common"},
        {{0x10BBA138, 0xE505, 0x1A10, {0xA1, 0xBB, 0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2}}, "PST_PROVIDER"},
        {IID_IUnknown, "UNKNOWN"},
        {IID_IStream, "UNKNOWN"},
        {{0x00020303, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x47}}, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(InterfaceIdName(&c.id), c.name);
    }
    EXPECT_STREQ(InterfaceIdName(nullptr), "NULL");
}

TEST(DiagnosticNamesTest, StoreKinds) {
    struct Case {
        std::uint32_t kind;
        const char* name;
    };
    // 0x201 and 0x301 carry a bit that belongs to no kind; they must come out as unknown even
    // though their low digit is 1.
    const Case cases[] = {
        {1, "VynStore"},         {2, "OfflineStore"},     {3, "WrapperStore"},   {0, "UnknownStore"},
        {4, "UnknownStore"},     {0x101, "VynSpooler"},   {0x102, "OfflineSpooler"},
        {0x103, "WrapperSpooler"}, {0x100, "UnknownSpooler"}, {0x104, "UnknownSpooler"},
        {0x301, "UnknownSpooler"}, {0x201, "UnknownStore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(SpoolerKindName(c.kind), c.name);
    }
}

TEST(DiagnosticNamesTest, HexDump) {
    struct Case {
        std::vector<unsigned char> bytes;
        int size;
        const char* text;
    };
    const Case cases[] = {
        {{0x01, 0xAB}, 16, "01 AB"},
        {{0x01, 0xAB}, 7, "01 AB"},  // the last byte needs 4: two digits, blank, terminator
        {{0x01, 0xAB}, 6, "01 "},
        {{0x01, 0xAB}, 5, "01 "},
        {{0x01}, 4, "01"},
        {{0x01}, 3, ""},
        {{0x00, 0xFF, 0x10}, 64, "00 FF 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Eight extra bytes follow the stated size, all filled with 'x', so a write past the limit
        // shows up below.
        std::vector<char> buffer(static_cast<std::size_t>(c.size) + 8, 'x');
        const char* out = HexDump(static_cast<int>(c.bytes.size()), c.bytes.data(), buffer.data(), c.size);
        // With a positive count and size the result has to be the caller's own buffer, even when
        // no byte fitted.
        EXPECT_EQ(out, buffer.data());
        EXPECT_STREQ(out, c.text);
        // Nothing past the given size is touched.
        for (std::size_t i = static_cast<std::size_t>(c.size); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 'x');
        }
    }
    // Seven marks and a terminator: a call that is refused must leave them as they are, without so
    // much as a terminator at the front.
    char untouched[8] = "xxxxxxx";
    const unsigned char one = 1;
    EXPECT_STREQ(HexDump(0, &one, untouched, 8), "");
    EXPECT_STREQ(HexDump(1, &one, untouched, 0), "");
    EXPECT_STREQ(HexDump(1, &one, untouched, -3), "");
    EXPECT_STREQ(untouched, "xxxxxxx");
}

}  // namespace
}  // namespace sorvan
