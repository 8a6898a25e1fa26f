/*
 * Checks PropValue's byte format, its validity rules and its flat one-block records. A table of
 * golden cases, each with a type, a function that fills the union and the expected bytes in hex,
 * feeds the tests for writing, reading, DataSpan and FlatCopy. Values are written with
 * SerializedSize and Serialize, read with Deserialize, and compared by serialising them again,
 * since their pointers differ. Other tests cover malformed input, limits and random values, with
 * zlib as an independent check of the CRC. The flat tests go from DataSpan to FlatCopy and then to
 * FlatPropValue::Relocate.
 */
#include "mapi/values/prop_value.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

// Takes two digits per byte, so "785634" gives three bytes. A single digit left at the end is
// dropped.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
        out.push_back(static_cast<BYTE>(std::stoul(hex.substr(k, 2), nullptr, 16)));
    }
    return out;
}

// Gives an empty vector for a value the writer refuses, so callers that need bytes must check for
// that. Serialize answers with the value's tag on success, which is checked here for all users of
// the helper.
Bytes Serialized(const SPropValue& value, bool withTag) {
    const std::int32_t size = PropValue::SerializedSize(&value, withTag);
    if (size < 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(size));
    EXPECT_EQ(PropValue::Serialize(&value, out.data(), static_cast<ULONG>(out.size()), withTag),
              value.ulPropTag);
    return out;
}

// Puts the tag in front in the machine's byte order, little-endian on Windows, which is also how
// the format stores it.
Bytes WithTag(ULONG tag, const Bytes& body) {
    Bytes out(4);
    std::memcpy(out.data(), &tag, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Data the values below point at.
char kAbc[] = "abc";
// An empty string still has an address and a terminator, which makes it valid where a null pointer
// is not.
char16_t kEmptyWide[] = u"";
char16_t kHe[] = u"H\u00E9";
BYTE kThree[] = {1, 2, 3};
GUID kGuid1 = {0x8ED55316, 0xD14C, 0x684B, {0xAE, 0x4A, 0xB6, 0x34, 0x28, 0xD8, 0x31, 0xEB}};
short kShorts[] = {1, -1};
LONG kLongs[] = {1, 2, 3};
float kFloats[] = {0.5f};
double kDoubles[] = {1.0, 2.0};
CURRENCY kCurrencies[] = {{.int64 = 5}};
double kAppTimes[] = {1.25};
LARGE_INTEGER kI8s[] = {{.QuadPart = -5}};
FILETIME kTimes[] = {{0x89ABCDEF, 0x01D90000}};
// The fields of the second GUID are chosen so that its stored bytes run 00, 01, 02 up to 0F. A
// mistake in byte order would be visible at once.
GUID kGuids[2] = {kGuid1, {0x03020100, 0x0504, 0x0706, {8, 9, 10, 11, 12, 13, 14, 15}}};
char kA[] = "a";
char kB[] = "b";
LPSTR kAB[] = {kA, kB};
char16_t kX[] = u"x";
LPWSTR kWides[] = {kX, kEmptyWide};
BYTE kOneTwo[] = {1, 2};
BYTE kThreeOnly[] = {3};
// The two binaries differ in size, so the golden bytes show that elements follow one another
// without padding.
SBinary kBinaries[] = {{2, kOneTwo}, {1, kThreeOnly}};

// One golden case. Its fill function sets the union member that belongs to the type, and the data
// it points at has static lifetime.
struct Case {
    const char* name;
    ULONG type;
    std::function<void(PV&)> fill;
    // Written with Python's struct and zlib.crc32, independently of this code.
    const char* golden;
};

// DataSpanGivesTheOutOfLineData picks cases by index, so a new case belongs at the end: inserting
// one in the middle would shift the numbers used there.
const std::vector<Case>& GoldenCases() {
    // Numbers are stored little-endian at their own width. A string or binary is CRC, length,
    // data: "abc" is 50685DA7, 04000000, 61626300, with the terminator counted. Arrays of
    // fixed-size elements are a count and the elements, without a CRC. Arrays of strings or
    // binaries are CRC, count, then a length and the data for each element.
    static const std::vector<Case> cases = {
        {"PT_I2", PT_I2, [](PV& v) { v.i = -2; }, "FEFF"},
        {"PT_LONG", PT_LONG, [](PV& v) { v.ul = 0x12345678; }, "78563412"},
        {"PT_R4", PT_R4, [](PV& v) { v.flt = 1.5f; }, "0000C03F"},
        {"PT_DOUBLE", PT_DOUBLE, [](PV& v) { v.dbl = -2.25; }, "00000000000002C0"},
        {"PT_CURRENCY", PT_CURRENCY, [](PV& v) { v.cur.int64 = 123456789012; }, "141A99BE1C000000"},
        {"PT_APPTIME", PT_APPTIME, [](PV& v) { v.at = 45000.5; }, "0000000010F9E540"},
        {"PT_ERROR", PT_ERROR, [](PV& v) { v.err = MAPI_E_NOT_FOUND; }, "0F010480"},
        {"PT_BOOLEAN", PT_BOOLEAN, [](PV& v) { v.b = 1; }, "0100"},
        {"PT_I8", PT_I8, [](PV& v) { v.li.QuadPart = 0x0102030405060708; }, "0807060504030201"},
        {"PT_SYSTIME", PT_SYSTIME,
         [](PV& v) {
             // The low half comes first, so these two numbers appear as EFCDAB89 and 0000D901.
             v.ft = {0x89ABCDEF, 0x01D90000};
         },
         "EFCDAB890000D901"},
        {"PT_CLSID", PT_CLSID, [](PV& v) { v.lpguid = &kGuid1; }, "1653D58E4CD14B68AE4AB63428D831EB"},
        {"PT_STRING8", PT_STRING8, [](PV& v) { v.lpszA = kAbc; }, "50685DA70400000061626300"},
        {"PT_UNICODE empty", PT_UNICODE, [](PV& v) { v.lpszW = kEmptyWide; }, "FF12D941020000000000"},
        {"PT_UNICODE", PT_UNICODE, [](PV& v) { v.lpszW = kHe; }, "1027BEF9060000004800E9000000"},
        {"PT_BINARY", PT_BINARY,
         [](PV& v) {
             v.bin = {3, kThree};
         },
         "1D80BC5503000000010203"},
        {"PT_BINARY empty", PT_BINARY,
         [](PV& v) {
             // A binary of size 0 needs no pointer. It still takes eight bytes, a CRC of 0 and a
             // length of 0.
             v.bin = {0, nullptr};
         },
         "0000000000000000"},
        {"PT_MV_I2", PT_MV_I2,
         [](PV& v) {
             // A count of 2 and two shorts make 4 + 2 * 2 = 8 bytes, with -1 stored as FFFF.
             v.MVi = {2, kShorts};
         },
         "020000000100FFFF"},
        {"PT_MV_LONG", PT_MV_LONG,
         [](PV& v) {
             v.MVl = {3, kLongs};
         },
         "03000000010000000200000003000000"},
        {"PT_MV_R4", PT_MV_R4,
         [](PV& v) {
             v.MVflt = {1, kFloats};
         },
         "010000000000003F"},
        {"PT_MV_DOUBLE", PT_MV_DOUBLE,
         [](PV& v) {
             v.MVdbl = {2, kDoubles};
         },
         "02000000000000000000F03F0000000000000040"},
        {"PT_MV_CURRENCY", PT_MV_CURRENCY,
         [](PV& v) {
             v.MVcur = {1, kCurrencies};
         },
         "010000000500000000000000"},
        {"PT_MV_APPTIME", PT_MV_APPTIME,
         [](PV& v) {
             v.MVat = {1, kAppTimes};
         },
         "01000000000000000000F43F"},
        {"PT_MV_I8", PT_MV_I8,
         [](PV& v) {
             v.MVli = {1, kI8s};
         },
         "01000000FBFFFFFFFFFFFFFF"},
        {"PT_MV_SYSTIME", PT_MV_SYSTIME,
         [](PV& v) {
             v.MVft = {1, kTimes};
         },
         "01000000EFCDAB890000D901"},
        {"PT_MV_CLSID", PT_MV_CLSID,
         [](PV& v) {
             v.MVguid = {2, kGuids};
         },
         "020000001653D58E4CD14B68AE4AB63428D831EB000102030405060708090A0B0C0D0E0F"},
        {"PT_MV_STRING8", PT_MV_STRING8,
         [](PV& v) {
             // 8 bytes of CRC and count plus two elements of 4 + 2 bytes make 20. The checksum
             // covers 61 00 62 00, the element data without the lengths.
             v.MVszA = {2, kAB};
         },
         "BC66AE2B02000000020000006100020000006200"},
        {"PT_MV_STRING8 empty", PT_MV_STRING8,
         [](PV& v) {
             // The count is 0 but the array pointer is not null, as a valid empty array requires.
             // With no data to cover, the checksum stays at its starting value FFFFFFFF.
             v.MVszA = {0, kAB};
         },
         "FFFFFFFF00000000"},
        {"PT_MV_UNICODE", PT_MV_UNICODE,
         [](PV& v) {
             // The second element is an empty string, which is stored as its terminator alone,
             // with a length of 2.
             v.MVszW = {2, kWides};
         },
         "53708E18020000000400000078000000020000000000"},
        {"PT_MV_BINARY", PT_MV_BINARY,
         [](PV& v) {
             // 8 bytes of header, then 4 + 2 and 4 + 1 bytes, 19 in all.
             v.MVbin = {2, kBinaries};
         },
         "F0A60255020000000200000001020100000003"},
        {"placeholder", PT_PLACEHOLDER,
         [](PV& v) {
             // A placeholder is written like any 64-bit number. Type 0x0102 and kind 8 pack to
             // 0x00080102, whose bytes start 02 01 08.
             v.li.QuadPart = static_cast<LONGLONG>(MakePlaceholder(PT_BINARY, kPlaceholderServerStream, 0));
         },
         "0201080000000000"},
    };
    return cases;
}

// The value points at the static data above, so it may be copied and used after the case is gone.
SPropValue MakeValue(const Case& c) {
    SPropValue value{};
    value.ulPropTag = PROP_TAG(c.type, 0x6001);
    c.fill(value.Value);
    return value;
}

TEST(PropValueTest, EveryTypeWritesItsGoldenBytesAndReadsThemBack) {
    for (const Case& c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        const SPropValue value = MakeValue(c);
        const Bytes golden = FromHex(c.golden);
        ASSERT_TRUE(PropValue::IsValid(&value));
        EXPECT_EQ(PropValue::SerializedSize(&value, false), static_cast<std::int32_t>(golden.size()));
        EXPECT_EQ(Serialized(value, false), golden);
        // With the tag: 4 bytes more, the tag first, everything else (CRC included) after it.
        EXPECT_EQ(PropValue::SerializedSize(&value, true), static_cast<std::int32_t>(golden.size() + 4));
        EXPECT_EQ(Serialized(value, true), WithTag(value.ulPropTag, golden));

        // Bytes without a tag do not tell their type, so Deserialize takes it from the tag the
        // PropValue already has.
        PropValue read(value.ulPropTag);
        ASSERT_EQ(PropValue::Deserialize(golden.data(), static_cast<ULONG>(golden.size()), &read, false), 0);
        EXPECT_EQ(read.ulPropTag, value.ulPropTag);
        EXPECT_EQ(read.dwAlignPad, 0u);
        // Writing the value again compares its contents. Comparing the structures would fail on
        // pointers, as the data read now lives elsewhere.
        EXPECT_EQ(Serialized(read, false), golden);

        const Bytes tagged = WithTag(value.ulPropTag, golden);
        // No tag is set here: with true as the last argument Deserialize reads it from the first
        // four bytes.
        PropValue readTagged;
        ASSERT_EQ(PropValue::Deserialize(tagged.data(), static_cast<ULONG>(tagged.size()), &readTagged, true),
                  0);
        EXPECT_EQ(readTagged.ulPropTag, value.ulPropTag);
        EXPECT_EQ(Serialized(readTagged, true), tagged);
    }
}

TEST(PropValueTest, ReadValuesHaveTheirDataInPlace) {
    const Bytes empty = FromHex("0000000000000000");
    PropValue binary(PROP_TAG(PT_BINARY, 1));
    ASSERT_EQ(PropValue::Deserialize(empty.data(), 8, &binary, false), 0);
    EXPECT_EQ(binary.Value.bin.cb, 0u);
    // An empty binary comes back with a null pointer, so code that reads lpb must look at cb
    // first.
    EXPECT_EQ(binary.Value.bin.lpb, nullptr);
    EXPECT_TRUE(PropValue::IsValid(&binary));

    const Bytes strings = FromHex("BC66AE2B02000000020000006100020000006200");
    PropValue mv(PROP_TAG(PT_MV_STRING8, 1));
    ASSERT_EQ(PropValue::Deserialize(strings.data(), static_cast<ULONG>(strings.size()), &mv, false), 0);
    ASSERT_EQ(mv.Value.MVszA.cValues, 2u);
    // Each element keeps its terminator from the bytes, so the strings can be used directly.
    EXPECT_STREQ(mv.Value.MVszA.lppszA[0], "a");
    EXPECT_STREQ(mv.Value.MVszA.lppszA[1], "b");

    // An empty array is still an array: the value stays valid.
    const Bytes none = FromHex("00000000");
    PropValue longs(PROP_TAG(PT_MV_LONG, 1));
    ASSERT_EQ(PropValue::Deserialize(none.data(), 4, &longs, false), 0);
    EXPECT_EQ(longs.Value.MVl.cValues, 0u);
    // Validity asks for a non-null array pointer even at a count of 0, so the reader has to supply
    // an address although there are no elements.
    EXPECT_TRUE(PropValue::IsValid(&longs));
}

TEST(PropValueTest, ValidityFollowsTheTypeRules) {
    char text[] = "t";
    // The second element is null. The same array serves two cases: with a count of 2 it is
    // invalid, and with a count of 0 its elements do not count.
    LPSTR withNull[] = {text, nullptr};
    BYTE byte = 1;
    // A binary of size 0 is valid alone but makes an array invalid when it is an element.
    SBinary withEmpty[] = {{1, &byte}, {0, nullptr}};
    struct Validity {
        const char* name;
        ULONG type;
        std::function<void(PV&)> fill;
        bool valid;
    };
    const Validity cases[] = {
        {"number", PT_LONG, [](PV&) {}, true},
        {"placeholder", PT_PLACEHOLDER, [](PV&) {}, true},
        {"error", PT_ERROR, [](PV&) {}, true},
        {"null string", PT_STRING8, [](PV& v) { v.lpszA = nullptr; }, false},
        {"null guid", PT_CLSID, [](PV& v) { v.lpguid = nullptr; }, false},
        {"empty binary", PT_BINARY,
         [](PV& v) {
             v.bin = {0, nullptr};
         },
         true},
        {"binary of 3 without data", PT_BINARY,
         [](PV& v) {
             v.bin = {3, nullptr};
         },
         false},
        {"null long array", PT_MV_LONG,
         [](PV& v) {
             // Here a count of 0 does not excuse the null pointer, unlike for the empty binary
             // above.
             v.MVl = {0, nullptr};
         },
         false},
        {"string array with a null", PT_MV_STRING8,
         [&](PV& v) {
             v.MVszA = {2, withNull};
         },
         false},
        {"empty string array", PT_MV_STRING8,
         [&](PV& v) {
             v.MVszA = {0, withNull};
         },
         true},
        {"binary array with an empty one", PT_MV_BINARY,
         [&](PV& v) {
             v.MVbin = {2, withEmpty};
         },
         false},
        {"unspecified", PT_UNSPECIFIED, [](PV&) {}, false},
        {"null", PT_NULL, [](PV&) {}, false},
        {"object", PT_OBJECT, [](PV&) {}, false},
        {"multi-value instance", PT_MV_LONG | MV_INSTANCE, [](PV&) {}, false},
    };
    for (const Validity& c : cases) {
        SCOPED_TRACE(c.name);
        SPropValue value{};
        value.ulPropTag = PROP_TAG(c.type, 2);
        c.fill(value.Value);
        EXPECT_EQ(PropValue::IsValid(&value), c.valid);
        // IfValid gives back the pointer it was passed, or null, so a caller can check and use a
        // value in one step.
        EXPECT_EQ(PropValue::IfValid(&value), c.valid ? &value : nullptr);
        if (!c.valid) {
            EXPECT_EQ(PropValue::SerializedSize(&value, false), -1);
            // Large enough for these cases, so the 0 from Serialize reports the invalid value and
            // not a lack of room.
            BYTE buffer[64];
            EXPECT_EQ(PropValue::Serialize(&value, buffer, sizeof buffer, false), 0u);
        }
    }
    EXPECT_FALSE(PropValue::IsValid(nullptr));
}

TEST(PropValueTest, SerializeNeedsRoomAndAcceptsANullBuffer) {
    SPropValue value{};
    value.ulPropTag = PROP_TAG(PT_STRING8, 3);
    value.Value.lpszA = kAbc;
    // Exactly the size of "abc" without a tag: 4 for the CRC, 4 for the length, 3 characters and
    // the terminator.
    BYTE buffer[12];
    // With a null buffer nothing is written and no room is needed, yet the call still reports the
    // tag of a valid value.
    EXPECT_EQ(PropValue::Serialize(&value, nullptr, 0, false), value.ulPropTag);
    // One byte short gives 0, so a caller can tell that the buffer does not hold a value.
    EXPECT_EQ(PropValue::Serialize(&value, buffer, 11, false), 0u);
    EXPECT_EQ(PropValue::Serialize(&value, buffer, 12, false), value.ulPropTag);
}

// Bytes the peer may send: every one of them is refused, and nothing stays allocated (the
// sanitizer's leak check sees to that).
TEST(PropValueTest, RefusesMalformedBytes) {
    struct Bad {
        const char* name;
        ULONG type;
        std::string hex;
    };
    // Where possible a row has a single fault: C2412435 is the correct CRC of "abc", so that row
    // fails for its missing terminator alone. The large counts test the size arithmetic, for 2^26
    // GUIDs of 16 bytes come to 2^30 bytes and FFFFFFFF elements of 8 bytes overflow 32 bits. An
    // empty narrow string fails because even "" has one byte, the terminator.
    const Bad cases[] = {
        {"short number", PT_LONG, "785634"},
        {"short GUID", PT_CLSID, "1653D58E4CD14B68AE4AB63428D831"},
        {"string without its length", PT_STRING8, "50685DA7"},
        {"string data cut", PT_STRING8, "50685DA704000000616263"},
        {"string with a bad CRC", PT_STRING8, "51685DA70400000061626300"},
        {"string without its terminator", PT_STRING8,
         "C2412435030000006162"
         "63"},
        {"empty narrow string", PT_STRING8, "0000000000000000"},
        {"odd Unicode string", PT_UNICODE, "E53E198E03000000410000"},
        {"Unicode string without its terminator", PT_UNICODE, "BB6CBBA8020000004100"},
        {"length at the limit", PT_BINARY, "0000000000000040"},
        {"binary with a bad CRC", PT_BINARY, "1D80BC5603000000010203"},
        {"array count beyond the bytes", PT_MV_LONG, "0300000001000000020000000300"},
        {"huge array count", PT_MV_I8, "FFFFFFFF0102"},
        {"GUID array of 2^26 elements", PT_MV_CLSID, "00000004"},
        {"string array cut", PT_MV_STRING8, "BC66AE2B020000000200000061000200"},
        {"string array with a bad CRC", PT_MV_STRING8, "BC66AE2C02000000020000006100020000006200"},
        {"string array element without terminator", PT_MV_STRING8, "31AE4AC5010000000100000061"},
        {"Unicode array element of odd length", PT_MV_UNICODE, "17C61DA5010000000300000078000000"},
        {"binary array claiming more elements than bytes", PT_MV_BINARY, "FFFFFFFF00100000"},
        {"4097 elements", PT_MV_BINARY, "FFFFFFFF01100000"},
        {"unsupported type", PT_OBJECT, "00000000"},
        {"the error type is read, the null type is not", PT_NULL, "00000000"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = FromHex(c.hex);
        PropValue value(PROP_TAG(c.type, 4));
        EXPECT_EQ(PropValue::Deserialize(bytes.data(), static_cast<ULONG>(bytes.size()), &value, false), -1);
        // A failed read clears the tag, so the value left behind has no type and cannot pass for a
        // valid one.
        EXPECT_EQ(value.ulPropTag, 0u);
    }
    PropValue value(PT_LONG);
    const BYTE one = 0;
    EXPECT_EQ(PropValue::Deserialize(nullptr, 4, &value, false), -1);
    // The failed call before this one has set the tag to 0. Restoring it makes sure that the next
    // refusal is about the size and not about the type.
    value.ulPropTag = PT_LONG;
    EXPECT_EQ(PropValue::Deserialize(&one, 0, &value, false), -1);
    // One byte is too short for the four-byte tag that is expected first.
    EXPECT_EQ(PropValue::Deserialize(&one, 1, &value, true), -1);
}

// The element limit: 4096 elements are read, 4097 refused; the writer refuses what the reader
// would refuse, so a stored value can always be read back.
TEST(PropValueTest, ElementLimitIsTheSameForReaderAndWriter) {
    std::vector<BYTE> byte(4097, 7);
    std::vector<SBinary> elements(4097);
    for (std::size_t k = 0; k < elements.size(); ++k) {
        // The elements point into the byte vector, which must not grow after this loop.
        elements[k] = {1, &byte[k]};
    }
    SPropValue value{};
    value.ulPropTag = PROP_TAG(PT_MV_BINARY, 5);
    value.Value.MVbin = {4096, elements.data()};
    const Bytes bytes = Serialized(value, false);
    // 8 bytes of CRC and count, then 4 bytes of length and 1 byte of data for each element: 20488
    // bytes.
    ASSERT_EQ(bytes.size(), 8u + 4096 * 5);
    PropValue read(value.ulPropTag);
    EXPECT_EQ(PropValue::Deserialize(bytes.data(), static_cast<ULONG>(bytes.size()), &read, false), 0);

    // The array does have 4097 elements, so the refusal is about the limit alone.
    value.Value.MVbin.cValues = 4097;
    EXPECT_EQ(PropValue::SerializedSize(&value, false), -1);
    Bytes tooMany = bytes;
    const ULONG count = 4097;
    // The count stands at offset 4, after the CRC.
    std::memcpy(tooMany.data() + 4, &count, 4);
    // Length 1 and the byte 7 form one more whole element, so the bytes are long enough for the
    // count of 4097.
    tooMany.insert(tooMany.end(), {1, 0, 0, 0, 7});
    PropValue refused(value.ulPropTag);
    EXPECT_EQ(PropValue::Deserialize(tooMany.data(), static_cast<ULONG>(tooMany.size()), &refused, false),
              -1);
}

TEST(PropValueTest, ReadingAnEmptyBinaryElementGivesAnInvalidValue) {
    // One element of length 0: it reads, but the value is not valid and will not be stored.
    const Bytes bytes = FromHex("FFFFFFFF0100000000000000");
    PropValue value(PROP_TAG(PT_MV_BINARY, 6));
    ASSERT_EQ(PropValue::Deserialize(bytes.data(), static_cast<ULONG>(bytes.size()), &value, false), 0);
    // A result of 0 from Deserialize means that the bytes were well formed, not that the value is
    // valid. Code that stores what it has read must call IsValid as well.
    EXPECT_FALSE(PropValue::IsValid(&value));
}

// Random values of every type through the writer and reader, the CRC fields checked against
// zlib and every truncation refused.
TEST(PropValueTest, RandomValuesRoundTripAndTheirCrcsMatchZlib) {
    // Fixed and printed on failure, with round and type added below, so a failing value can be
    // built again.
    const std::uint32_t seed = 20240917;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const ULONG types[] = {PT_STRING8, PT_UNICODE, PT_BINARY, PT_MV_STRING8, PT_MV_UNICODE, PT_MV_BINARY,
                           PT_MV_I2,   PT_MV_LONG, PT_MV_I8,  PT_MV_CLSID,   PT_I8,         PT_CLSID};
    for (int round = 0; round < 400; ++round) {
        const ULONG type = types[rng() % std::size(types)];
        SCOPED_TRACE(::testing::Message() << "round " << round << " type " << type);
        // Build the bytes of random elements and the value over them.
        const std::size_t count = (type & MV_FLAG) != 0 ? rng() % 6 : 1;
        std::vector<std::string> narrow(count);
        std::vector<std::u16string> wide(count);
        std::vector<Bytes> blobs(count);
        std::vector<LPSTR> narrowPointers(count);
        std::vector<LPWSTR> widePointers(count);
        std::vector<SBinary> bins(count);
        // Raw bytes for the types without strings or binaries. 16 per element is enough for a
        // GUID, the largest of them, and the extra 16 keep the pointer non-null when the count is
        // 0.
        std::vector<BYTE> inline_(count * 16 + 16);
        for (BYTE& b : inline_) {
            b = static_cast<BYTE>(rng());
        }
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t length = rng() % 40;
            for (std::size_t n = 0; n < length; ++n) {
                // Characters start at 1, because a zero inside the text would end the string early
                // and shorten what is written. Binaries may contain zeros.
                narrow[k].push_back(static_cast<char>(1 + rng() % 255));
                wide[k].push_back(static_cast<char16_t>(1 + rng() % 0xFFFE));
                blobs[k].push_back(static_cast<BYTE>(rng()));
            }
            // Adds one byte in any case: with length 0 the binary would be empty, and an array
            // with an empty element is invalid.
            blobs[k].push_back(static_cast<BYTE>(rng()));
            // Pointers are taken after the loop that fills the strings, as push_back may move
            // their buffers.
            narrowPointers[k] = narrow[k].data();
            widePointers[k] = wide[k].data();
            bins[k] = {static_cast<ULONG>(blobs[k].size()), blobs[k].data()};
        }
        // An empty array still needs an address to be a valid value.
        static LPSTR noStrings[1];
        // An empty vector may return null from data(), so each pointer array gets one entry that
        // the count of 0 keeps from being read.
        if (count == 0) {
            narrowPointers.assign(noStrings, noStrings + 1);
            widePointers.assign(1, nullptr);
            bins.assign(1, SBinary{});
        }
        SPropValue value{};
        value.ulPropTag = PROP_TAG(type, 0x4000 + round);
        switch (type) {
            case PT_STRING8:
                value.Value.lpszA = narrowPointers[0];
                break;
            case PT_UNICODE:
                value.Value.lpszW = widePointers[0];
                break;
            case PT_BINARY:
                value.Value.bin = bins[0];
                break;
            case PT_MV_STRING8:
                value.Value.MVszA = {static_cast<ULONG>(count), narrowPointers.data()};
                break;
            case PT_MV_UNICODE:
                value.Value.MVszW = {static_cast<ULONG>(count), widePointers.data()};
                break;
            case PT_MV_BINARY:
                value.Value.MVbin = {static_cast<ULONG>(count), bins.data()};
                break;
            case PT_CLSID:
                value.Value.lpguid = reinterpret_cast<LPGUID>(inline_.data());
                break;
            case PT_I8:
                std::memcpy(&value.Value.li, inline_.data(), 8);
                break;
            default:
                // Serves the arrays of shorts, longs, 64-bit numbers and GUIDs alike. It relies on
                // the array members of the union all having the same layout, a count followed by a
                // pointer.
                value.Value.MVl = {static_cast<ULONG>(count), reinterpret_cast<LONG*>(inline_.data())};
                break;
        }
        const Bytes bytes = Serialized(value, false);
        // An empty result would mean that the writer refused the value, so this also proves that
        // the generated values are valid.
        ASSERT_FALSE(bytes.empty());

        // The CRC field against zlib.
        if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY) {
            // The first 8 bytes are CRC and length, and the checksum covers what follows them.
            const std::size_t n = bytes.size() - 8;
            const auto expected =
                static_cast<std::uint32_t>(crc32(0, bytes.data() + 8, static_cast<uInt>(n)));
            std::uint32_t field = 0;
            std::memcpy(&field, bytes.data(), 4);
            EXPECT_EQ(field, expected);
        } else if (type == PT_MV_STRING8 || type == PT_MV_UNICODE || type == PT_MV_BINARY) {
            // Arrays start from FFFFFFFF where single values start from 0. The running CRC is then
            // carried from element to element.
            uLong expected = 0xFFFFFFFF;
            std::size_t at = 8;
            for (std::size_t k = 0; k < count; ++k) {
                std::uint32_t n = 0;
                std::memcpy(&n, bytes.data() + at, 4);
                // Only the element's data goes into the checksum. Its four length bytes are
                // skipped, here and in the step to the next element.
                expected = crc32(expected, bytes.data() + at + 4, n);
                at += 4 + n;
            }
            std::uint32_t field = 0;
            std::memcpy(&field, bytes.data(), 4);
            EXPECT_EQ(field, static_cast<std::uint32_t>(expected));
        }

        PropValue read(value.ulPropTag);
        ASSERT_EQ(PropValue::Deserialize(bytes.data(), static_cast<ULONG>(bytes.size()), &read, false), 0);
        EXPECT_EQ(Serialized(read, false), bytes);
        // Every truncation is refused.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            PropValue partial(value.ulPropTag);
            ASSERT_EQ(PropValue::Deserialize(bytes.data(), static_cast<ULONG>(cut), &partial, false), -1)
                << cut;
        }
    }
}

TEST(PropValueTest, DataSpanGivesTheOutOfLineData) {
    struct Span {
        const char* name;
        std::size_t golden;  // index into the golden cases
        HRESULT result;
        // The bytes a flat record needs beyond the value itself. For arrays of strings or binaries
        // that is the element table plus the packed data: two 8-byte pointers and 4 bytes of text,
        // or two 16-byte SBinary structures and 3 bytes.
        ULONG size;
    };
    const Span cases[] = {
        {"number", 1, S_OK, 0},
        {"error", 6, MAPI_W_ERRORS_RETURNED, 0},
        {"GUID", 10, S_OK, 16},
        {"narrow", 11, S_OK, 4},
        {"Unicode", 13, S_OK, 6},
        {"binary", 14, S_OK, 3},
        {"empty binary", 15, S_OK, 0},
        {"shorts", 16, S_OK, 4},
        {"GUIDs", 24, S_OK, 32},
        {"strings", 25, S_OK, 16 + 4},
        {"Unicode strings", 27, S_OK, 16 + 6},
        {"binaries", 28, S_OK, 32 + 3},
        {"placeholder", 29, S_OK, 0},
    };
    for (const Span& c : cases) {
        SCOPED_TRACE(c.name);
        const SPropValue value = MakeValue(GoldenCases()[c.golden]);
        // Both outputs start with values other than the expected ones, so a size of 0 and a null
        // pointer prove that DataSpan wrote them.
        ULONG size = 99;
        const void* data = &size;
        // An error value gives MAPI_W_ERRORS_RETURNED, a warning that SUCCEEDED accepts. Callers
        // that must tell it apart have to compare with S_OK.
        EXPECT_EQ(PropValue::DataSpan(&value, &size, &data), c.result);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(data == nullptr, c.size == 0);
    }
    SPropValue object{};
    object.ulPropTag = PROP_TAG(PT_OBJECT, 1);
    ULONG size = 5;
    const void* data = nullptr;
    // An object type is not a valid value, yet DataSpan succeeds with size 0. It measures data and
    // does not replace IsValid.
    EXPECT_EQ(PropValue::DataSpan(&object, &size, &data), S_OK);
    EXPECT_EQ(size, 0u);
}

// A flat record holds the value and its data in one block; no byte of it is left as the block
// held it, and the pointers point into it.
TEST(PropValueTest, FlatCopyWritesEveryByteAndRelocates) {
    for (const Case& c : GoldenCases()) {
        if (c.type == PT_ERROR) {
            // DataSpan does not return S_OK for an error value, so the assertion below would stop
            // the test.
            continue;
        }
        SCOPED_TRACE(c.name);
        const SPropValue value = MakeValue(c);
        ULONG dataSize = 0;
        const void* data = nullptr;
        ASSERT_EQ(PropValue::DataSpan(&value, &dataSize, &data), S_OK);
        // The filler 0xCD makes a byte that was not written visible, and the 8 bytes at the end
        // show a write beyond the record.
        std::vector<BYTE> block(kFlatHeaderSize + dataSize + 8, 0xCD);
        PropValue::FlatCopy(&value, dataSize, data, block.data());
        auto* record = reinterpret_cast<FlatPropValue*>(block.data());
        // The total counts the header as well as the data, which is what Relocate later checks
        // against.
        EXPECT_EQ(record->totalSize, kFlatHeaderSize + dataSize);
        EXPECT_EQ(record->ulPropTag, value.ulPropTag);
        EXPECT_EQ(record->dwAlignPad, 0u);
        EXPECT_EQ(record->reserved, 0u);
        // Past the record nothing was touched.
        EXPECT_EQ(block[kFlatHeaderSize + dataSize], 0xCD);

        // Serialising the record's value gives the value's bytes: the data arrived.
        SPropValue view{};
        // A flat record is a structure of its own, so tag and union are copied into an ordinary
        // value that the writer accepts.
        view.ulPropTag = record->ulPropTag;
        view.Value = record->Value;
        EXPECT_EQ(Serialized(view, false), FromHex(c.golden));

        // Bytes of the union the type does not use are zero.
        BYTE unionBytes[16];
        std::memcpy(unionBytes, &record->Value, 16);
        // Binaries and arrays keep a count in bytes 0 to 3 of the union and a pointer in bytes 8
        // to 15. Bytes 4 to 7 are padding, which has to be cleared because the record may be
        // stored.
        const bool pointerInSecondHalf = c.type == PT_BINARY || (c.type & MV_FLAG) != 0;
        if (pointerInSecondHalf) {
            EXPECT_EQ(std::memcmp(unionBytes + 4, "\0\0\0\0", 4), 0);
        } else {
            // The remaining types use at most the first 8 bytes, so the second half must be zero.
            EXPECT_EQ(std::memcmp(unionBytes + 8, "\0\0\0\0\0\0\0\0", 8), 0);
        }
        // Every pointer lies inside the block.
        const BYTE* first = block.data();
        // The end itself is accepted below, since the pointer of an array without elements may
        // stand right behind the data.
        const BYTE* end = first + kFlatHeaderSize + dataSize;
        auto inside = [&](const void* p) {
            return p == nullptr ||
                   (static_cast<const BYTE*>(p) >= first && static_cast<const BYTE*>(p) <= end);
        };
        const bool pointerInFirstHalf = c.type == PT_STRING8 || c.type == PT_UNICODE || c.type == PT_CLSID;
        // lpszA stands for the Unicode and GUID pointers too, since all three occupy the same
        // first 8 bytes.
        EXPECT_TRUE(!pointerInFirstHalf || inside(record->Value.lpszA));
        EXPECT_TRUE(!pointerInSecondHalf || inside(record->Value.bin.lpb));
    }
}

TEST(PropValueTest, FlatCopyKeepsNullStringElementsNull) {
    char one[] = "one";
    char three[] = "three";
    LPSTR elements[] = {one, nullptr, three};
    SPropValue value{};
    value.ulPropTag = PROP_TAG(PT_MV_STRING8, 7);
    value.Value.MVszA = {3, elements};
    ULONG dataSize = 0;
    const void* data = nullptr;
    // IsValid refuses a string array with a null element, but DataSpan and FlatCopy handle one.
    ASSERT_EQ(PropValue::DataSpan(&value, &dataSize, &data), S_OK);
    // Three pointers of 8 bytes, then "one" and "three" with their terminators. The null element
    // takes a pointer slot and no text.
    EXPECT_EQ(dataSize, 24u + 4 + 6);
    std::vector<BYTE> block(kFlatHeaderSize + dataSize, 0xEE);
    PropValue::FlatCopy(&value, dataSize, data, block.data());
    auto* record = reinterpret_cast<FlatPropValue*>(block.data());
    EXPECT_STREQ(record->Value.MVszA.lppszA[0], "one");
    EXPECT_EQ(record->Value.MVszA.lppszA[1], nullptr);
    EXPECT_STREQ(record->Value.MVszA.lppszA[2], "three");

    // Stored and read back elsewhere: the pointers are recomputed from the packed data.
    std::vector<BYTE> moved = block;
    // The copied block still has pointers into the first one. Until Relocate has run they must not
    // be followed.
    auto* copy = reinterpret_cast<FlatPropValue*>(moved.data());
    ASSERT_TRUE(FlatPropValue::Relocate(copy, moved.data() + kFlatHeaderSize));
    // The first string begins right after the 24 bytes of pointers. The others follow in order, so
    // each position comes from the lengths before it and not from the old addresses.
    EXPECT_EQ(reinterpret_cast<BYTE*>(copy->Value.MVszA.lppszA[0]), moved.data() + kFlatHeaderSize + 24);
    EXPECT_STREQ(copy->Value.MVszA.lppszA[2], "three");
    // A null slot stays null when pointers are recomputed, so the slot's old content decides
    // whether an element has text.
    EXPECT_EQ(copy->Value.MVszA.lppszA[1], nullptr);
}

// Records read from storage are checked against their own size before any pointer is made.
TEST(PropValueTest, RelocateRefusesRecordsWhoseDataDoesNotFit) {
    struct Broken {
        const char* name;
        ULONG tag;
        ULONG totalSize;
        ULONG count;
        std::vector<BYTE> data;
    };
    // The header is 32 bytes, so a total of 35 leaves 3 bytes of data. In the count cases the
    // table needs more than there is: 3 longs take 12 bytes and 2 pointers take 16, against the 8
    // present. A total of 16 is smaller than the header, and subtracting without a check would
    // wrap around.
    const Broken cases[] = {
        {"string without terminator", PROP_TAG(PT_STRING8, 1), 35, 0, {'a', 'b', 'c'}},
        {"Unicode without terminator", PROP_TAG(PT_UNICODE, 1), 36, 0, {'a', 0, 'b', 0}},
        {"short GUID", PROP_TAG(PT_CLSID, 1), 40, 0, std::vector<BYTE>(8)},
        {"binary longer than the data", PROP_TAG(PT_BINARY, 1), 34, 3, {1, 2}},
        {"array longer than the data", PROP_TAG(PT_MV_LONG, 1), 40, 3, std::vector<BYTE>(8)},
        {"pointer array longer than the data", PROP_TAG(PT_MV_STRING8, 1), 40, 2, std::vector<BYTE>(8)},
        {"size below the header", PROP_TAG(PT_BINARY, 1), 16, 0, {}},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        // The 16 zero bytes after the data are a trap: a search for a terminator that ignored
        // totalSize would find one there and accept the record.
        std::vector<BYTE> block(kFlatHeaderSize + c.data.size() + 16, 0);
        auto* record = reinterpret_cast<FlatPropValue*>(block.data());
        record->totalSize = c.totalSize;
        record->ulPropTag = c.tag;
        // The count of every array type and the size of a binary share this place in the union, so
        // one assignment serves all cases.
        record->Value.MVl.cValues = c.count;
        std::copy(c.data.begin(), c.data.end(), block.begin() + kFlatHeaderSize);
        EXPECT_FALSE(FlatPropValue::Relocate(record, block.data() + kFlatHeaderSize));
    }

    // A stored string array whose second element runs past the record.
    std::vector<BYTE> block(kFlatHeaderSize + 16 + 3, 0);
    auto* record = reinterpret_cast<FlatPropValue*>(block.data());
    record->totalSize = static_cast<ULONG>(block.size());
    record->ulPropTag = PROP_TAG(PT_MV_STRING8, 1);
    record->Value.MVszA.cValues = 2;
    // Any value other than 0 marks an element as present. The number is not used as an address.
    const std::uint64_t present = 1;
    std::memcpy(block.data() + kFlatHeaderSize, &present, 8);
    std::memcpy(block.data() + kFlatHeaderSize + 8, &present, 8);
    // "ab" with its terminator fills the last three bytes, so the first string fits exactly and
    // the second would begin at the end of the record.
    std::memcpy(block.data() + kFlatHeaderSize + 16, "ab", 3);
    EXPECT_FALSE(FlatPropValue::Relocate(record, block.data() + kFlatHeaderSize));
}

TEST(PropValueTest, PlaceholderPacksTypeKindAndNumber) {
    const ULONGLONG placeholder = MakePlaceholder(PT_OBJECT, kPlaceholderEmbeddedMessage, 7);
    // From the low end: 16 bits of real type, 000D for PT_OBJECT, then the kind, 4, and the number
    // 7 in the upper 32 bits.
    EXPECT_EQ(placeholder, 0x000000070004000DULL);
    EXPECT_EQ(PlaceholderRealType(placeholder), PT_OBJECT);
    EXPECT_EQ(PlaceholderKind(placeholder), kPlaceholderEmbeddedMessage);
    EXPECT_EQ(PlaceholderNumber(placeholder), 7u);
}

TEST(PropValueTest, MoveHandsTheDataOver) {
    const Bytes bytes = FromHex("50685DA70400000061626300");
    PropValue first(PROP_TAG(PT_STRING8, 1));
    ASSERT_EQ(PropValue::Deserialize(bytes.data(), static_cast<ULONG>(bytes.size()), &first, false), 0);
    PropValue second(std::move(first));
    EXPECT_STREQ(second.Value.lpszA, "abc");
    // The source gives up its pointer, so the text has one owner and is released once. Reading the
    // moved-from object is intended here.
    EXPECT_EQ(first.Value.lpszA, nullptr);
    PropValue third;
    // Assignment hands the data over in the same way as construction.
    third = std::move(second);
    EXPECT_STREQ(third.Value.lpszA, "abc");
}

}  // namespace
}  // namespace sorvan
