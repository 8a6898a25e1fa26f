/*
 * Pins the MAPI definitions to the binary forms that stored data and other components expect. The
 * checks cover member offsets and allocation sizes, the clearing of whole unions by `{}`, tag and
 * error code values, the byte order of interface identifiers, and the end of life of a reference
 * count. The tests share no state; the clearing test runs one template helper over several types.
 */
#include "platform/mapi/mapi_types.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace {

// The value union's members sit where stored records expect them: counts and numbers first,
// the data pointer of a binary or an array in the second half.
TEST(MapiTypesTest, ValueUnionPlacesCountsAndPointersLikeThePlatform) {
    EXPECT_EQ(offsetof(PV, bin.cb), 0u);
    EXPECT_EQ(offsetof(PV, bin.lpb), 8u);
    EXPECT_EQ(offsetof(PV, MVszW.lppszW), 8u);
    EXPECT_EQ(offsetof(PV, MVbin.lpbin), 8u);
    EXPECT_EQ(offsetof(PV, MVguid.lpguid), 8u);
    EXPECT_EQ(offsetof(SPropValue, dwAlignPad), 4u);
    // The union starts at 8 and lpProp lies 8 bytes into its member, giving 16; in the comment
    // restriction a second pointer comes first, giving 24.
    EXPECT_EQ(offsetof(SRestriction, res.resProperty.lpProp), 16u);
    EXPECT_EQ(offsetof(SRestriction, res.resComment.lpProp), 24u);
    EXPECT_EQ(offsetof(MAPIERROR, lpszComponent), 16u);
    EXPECT_EQ(offsetof(MAPIERROR, ulContext), 28u);
    EXPECT_EQ(CbNewSPropTagArray(3), 16u);
    EXPECT_EQ(CbNewSRowSet(2), 40u);
}

// `{}` must clear every byte of a value, restriction, name and notification: stored forms are
// written from them, and flat copies must not carry what the memory held before.
template <typename T>
bool ClearedByEmptyInitialiser() {
    // Raw bytes aligned for T, so that the object can be built in memory whose earlier content is
    // known.
    alignas(T) unsigned char storage[sizeof(T)];
    // Filling with ones makes any byte that the initialiser skips show up as non-zero.
    std::memset(storage, 0xFF, sizeof storage);
    new (storage) T{};
    for (unsigned char byte : storage) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

TEST(MapiTypesTest, EmptyInitialiserClearsWholeUnions) {
    EXPECT_TRUE(ClearedByEmptyInitialiser<PV>());
    EXPECT_TRUE(ClearedByEmptyInitialiser<SPropValue>());
    EXPECT_TRUE(ClearedByEmptyInitialiser<SRestriction>());
    EXPECT_TRUE(ClearedByEmptyInitialiser<MAPINAMEID>());
    EXPECT_TRUE(ClearedByEmptyInitialiser<NOTIFICATION>());
}

TEST(MapiTypesTest, TagsAndCodesHaveThePlatformValues) {
    EXPECT_EQ(PROP_TAG(PT_UNICODE, 0x0037), PR_SUBJECT_W);
    EXPECT_EQ(CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_STRING8), PR_SUBJECT_A);
    EXPECT_EQ(PROP_ID(PR_ENTRYID), 0x0FFFu);
    EXPECT_EQ(PROP_TYPE(PR_ENTRYID), PT_BINARY);
    EXPECT_EQ(static_cast<ULONG>(MAPI_E_NOT_ENOUGH_MEMORY), 0x8007000Eu);
    EXPECT_EQ(static_cast<ULONG>(MAPI_E_TOO_COMPLEX), 0x80040117u);
    EXPECT_EQ(static_cast<ULONG>(MAPI_E_INVALID_ENTRYID), 0x80040107u);
    EXPECT_EQ(static_cast<ULONG>(MAPI_E_BAD_VALUE), 0x80040301u);
    EXPECT_EQ(static_cast<ULONG>(MAPI_E_EXTENDED_ERROR), 0x80040119u);
    // 1232 is 0x4D0; the failure bit and the Win32 facility 7 add 0x80070000.
    EXPECT_EQ(static_cast<ULONG>(HRESULT_FROM_WIN32(1232)), 0x800704D0u);
    EXPECT_TRUE(FAILED(MAPI_E_NOT_FOUND));
    EXPECT_TRUE(SUCCEEDED(MAPI_W_ERRORS_RETURNED));
}

TEST(MapiTypesTest, InterfaceIdentifiersHaveTheirMemoryOrder) {
    // The leading 32-bit field 0x00020307 is stored little-endian, hence 07 03 02 00, while the
    // last eight bytes keep their written order.
    const BYTE message[16] = {0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    EXPECT_EQ(std::memcmp(&IID_IMessage, message, 16), 0);
    EXPECT_TRUE(IsEqualGUID(IID_IMAPIFolder, MakeOleGuid(0x0002030C)));
    EXPECT_FALSE(IsEqualGUID(IID_IMAPIFolder, IID_IMessage));
}

TEST(MapiTypesTest, ReferenceCountNeverRevivesFromZero) {
    mapi::RefCount count;
    // A new count already stands at one for its creator, so the first AddRef gives 2.
    EXPECT_EQ(count.AddRef(), 2u);
    EXPECT_EQ(count.Release(), 1u);
    EXPECT_EQ(count.Release(), 0u);
    // Once at zero the count stays there: AddRef does not raise it and Release does not wrap below
    // it.
    EXPECT_EQ(count.AddRef(), 0u);
    EXPECT_EQ(count.Count(), 0u);
    EXPECT_EQ(count.Release(), 0u);
}

}  // namespace
