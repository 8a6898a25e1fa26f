// The value decoder against hostile bytes: a table of encodings that must be refused, and of
// encodings that must decode to given values.
#include "platform/mapi/localstore/value_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace mapi::localstore {
namespace {

// Takes ints so that a braced list can mix character literals with values such as 0xFF, which
// would be a narrowing error in a list of signed chars. The cast keeps the low eight bits of each.
std::vector<BYTE> B(std::initializer_list<int> bytes) {
    std::vector<BYTE> out;
    for (int b : bytes) {
        out.push_back(static_cast<BYTE>(b));
    }
    return out;
}

// Each row is put to CheckEncoding and to DecodeValue, so the two must agree on what is refused.
TEST(ValueCodecTest, MalformedEncodingsAreCorruptData) {
    // The multi-valued rows start with a little-endian count. In "count past the end" the count 3
    // asks for 12 bytes of PT_LONG elements and 4 follow; in "length past the end" one element
    // claims 5 bytes and 2 follow.
    struct Case {
        const char* what;
        ULONG type;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"short too short", PT_I2, B({1})},
        {"long too long", PT_LONG, B({1, 2, 3, 4, 5})},
        {"boolean 2", PT_BOOLEAN, B({2, 0})},
        {"boolean high byte", PT_BOOLEAN, B({1, 1})},
        {"guid 15 bytes", PT_CLSID, std::vector<BYTE>(15)},
        {"NUL inside 8-bit text", PT_STRING8, B({'a', 0, 'b'})},
        {"odd UTF-16", PT_UNICODE, B({'a', 0, 'b'})},
        {"NUL unit inside UTF-16", PT_UNICODE, B({'a', 0, 0, 0})},
        {"no count", PT_MV_LONG, B({1, 0})},
        {"count past the end", PT_MV_LONG, B({3, 0, 0, 0, 1, 0, 0, 0})},
        {"bytes after the elements", PT_MV_I2, B({1, 0, 0, 0, 1, 0, 9})},
        {"huge count", PT_MV_BINARY, B({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
        {"length past the end", PT_MV_BINARY, B({1, 0, 0, 0, 5, 0, 0, 0, 1, 2})},
        {"length wraps", PT_MV_STRING8, B({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
        {"MV boolean 7", MV_FLAG | PT_BOOLEAN, B({1, 0, 0, 0, 7, 0})},
        {"unknown type", 0x0099, B({})},
        {"object", PT_OBJECT, B({})},
        {"error", PT_ERROR, B({0, 0, 0, 0})},
        {"MV instance", PT_MV_LONG | MV_INSTANCE, B({0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckEncoding(c.type, c.bytes), MAPI_E_CORRUPT_DATA);
        void* parent = nullptr;
        // The 8 bytes are never used as data; the block is a root for whatever the decoder chains,
        // and freeing it reclaims anything allocated before the refusal.
        ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
        SPropValue value{};
        // A marker that differs from every tag passed below, so a decoder that set the tag before
        // it had checked the bytes would be caught.
        value.ulPropTag = 0x12345678;
        EXPECT_EQ(DecodeValue(PROP_TAG(c.type, 0x6800), c.bytes, parent, value), MAPI_E_CORRUPT_DATA);
        EXPECT_EQ(value.ulPropTag, 0x12345678u) << "the output changed on failure";
        MAPIFreeBuffer(parent);
    }
}

TEST(ValueCodecTest, EncodingsAreTheDocumentedBytes) {
    struct Case {
        const char* what;
        SPropValue value;
        std::vector<BYTE> bytes;
    };
    // These arrays are static so that the lambdas below can name them without a capture, and so
    // that the pointers stored in the values stay valid.
    static WCHAR wide[] = u"h\u00E9";
    static char narrow[] = "ab";
    static LONG longs[] = {1, -1};
    static LPWSTR texts[] = {wide, wide};
    static BYTE bin[] = {9, 8};
    // The second element pairs length 0 with a null pointer: it encodes as four zero bytes and
    // nothing more, and is no error.
    static SBinary bins[] = {{2, bin}, {0, nullptr}};
    auto make = [](ULONG type, auto set) {
        SPropValue v{};
        v.ulPropTag = PROP_TAG(type, 0x6800);
        set(v.Value);
        return v;
    };
    // Text is stored without its terminator, and its length counts bytes, not characters: the two
    // units of `wide` give 4. A boolean is normalised, so 5 becomes 1, 0.
    Case cases[] = {
        {"short", make(PT_I2, [](PV& v) { v.i = -2; }), B({0xFE, 0xFF})},
        {"boolean", make(PT_BOOLEAN, [](PV& v) { v.b = 5; }), B({1, 0})},
        {"time", make(PT_SYSTIME, [](PV& v) { v.ft = {0x04030201, 0x08070605}; }), B({1, 2, 3, 4, 5, 6, 7, 8})},
        {"8-bit text", make(PT_STRING8, [](PV& v) { v.lpszA = narrow; }), B({'a', 'b'})},
        {"UTF-16", make(PT_UNICODE, [](PV& v) { v.lpszW = wide; }), B({'h', 0, 0xE9, 0})},
        {"MV long", make(PT_MV_LONG, [](PV& v) { v.MVl = {2, longs}; }), B({2, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"MV UTF-16", make(PT_MV_UNICODE, [](PV& v) { v.MVszW = {2, texts}; }),
         B({2, 0, 0, 0, 4, 0, 0, 0, 'h', 0, 0xE9, 0, 4, 0, 0, 0, 'h', 0, 0xE9, 0})},
        {"MV binary", make(PT_MV_BINARY, [](PV& v) { v.MVbin = {2, bins}; }),
         B({2, 0, 0, 0, 2, 0, 0, 0, 9, 8, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> out;
        ASSERT_EQ(EncodeValue(c.value, out), S_OK);
        EXPECT_EQ(out, c.bytes);
        void* parent = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
        // The values hold pointers and cannot be compared directly, so the decoded one is encoded
        // again and the bytes are compared.
        SPropValue back{};
        ASSERT_EQ(DecodeValue(c.value.ulPropTag, out, parent, back), S_OK);
        std::vector<BYTE> again;
        ASSERT_EQ(EncodeValue(back, again), S_OK);
        EXPECT_EQ(again, c.bytes);
        // Freed only after the second encoding, because `back` may point into blocks chained to
        // `parent`.
        MAPIFreeBuffer(parent);
    }
}

}  // namespace
}  // namespace mapi::localstore
