/*
 * Fills a PropValueList with small hand-made values, reads them back through lookups, copies,
 * arrays and streams, and compares the results. The builder functions return values that borrow
 * their data, so the caller's text or bytes must outlive them. The fixture installs the MAPI
 * allocators and compares live block counts before and after a test, so a test must release what
 * it was handed: HeapFreeBlock for arrays from GetAll and GetTags, MAPIFreeBuffer for parents and
 * converted strings. The last test runs random operations beside a plain vector that predicts
 * order, values and flags.
 */
#include "mapi/values/prop_value_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using Bytes = std::vector<BYTE>;

SPropValue Long(ULONG tag, LONG number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = number;
    return value;
}

// The value points at the caller's text. The const_cast is there because the MAPI union holds a
// non-const pointer.
SPropValue Text(ULONG tag, const char* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszA = const_cast<char*>(text);
    return value;
}

SPropValue Wide(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<char16_t*>(text);
    return value;
}

// Borrows the vector's buffer, so the vector must stay alive and keep its size while the value is
// in use. A temporary would leave lpb dangling.
SPropValue Binary(ULONG tag, const Bytes& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return value;
}

// Asks for the size first, then writes into a buffer of exactly that size. Pass valid values only:
// SerializedSize gives -1 for an invalid one, and the cast would turn that into an enormous
// length.
Bytes Serialized(const SPropValue& value, bool withTag) {
    Bytes out(static_cast<std::size_t>(PropValue::SerializedSize(&value, withTag)));
    PropValue::Serialize(&value, out.data(), static_cast<ULONG>(out.size()), withTag);
    return out;
}

// Copies the tags into a vector and frees the array at once, so callers can compare lists without
// owning anything. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
// returns a value.
std::vector<ULONG> Tags(const PropValueList& list) {
    SPropTagArray* tags = nullptr;
    EXPECT_EQ(list.GetTags(&tags), S_OK);
    std::vector<ULONG> out(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    HeapFreeBlock(&tags);
    return out;
}

// MAPI memory and the private heap are both back where they were after every test.
class PropValueListTest : public ::testing::Test {
protected:
    // The counts are taken after the allocators are in place and serve as baselines, so blocks
    // that were alive before the test do not matter.
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        mapiBlocks_ = mapi::test::LiveBlockCount();
        heapBlocks_ = testing::PrivateHeapLiveBlocks();
    }
    // list_ is destroyed after TearDown, so whatever it still holds from either allocator at this
    // point would show up as a difference.
    void TearDown() override {
        EXPECT_EQ(mapi::test::LiveBlockCount(), mapiBlocks_);
        EXPECT_EQ(testing::PrivateHeapLiveBlocks(), heapBlocks_);
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    // gtest builds a new fixture object for each test, so every test starts with an empty list.
    PropValueList list_;

private:
    std::int64_t mapiBlocks_ = 0;
    std::int64_t heapBlocks_ = 0;
};

TEST_F(PropValueListTest, StoresValuesByIdentifierInInsertionOrder) {
    const SPropValue flags = Long(PR_MESSAGE_FLAGS, 5);
    const SPropValue subject = Text(PR_SUBJECT_A, "hello");
    EXPECT_EQ(list_.Set(&flags, 0), 0);
    EXPECT_EQ(list_.Set(&subject, kPropChanged), 0);
    EXPECT_EQ(list_.Count(), 2);
    // GetTags reports the entries in the order they were stored, with their full stored tags.
    EXPECT_EQ(Tags(list_), (std::vector<ULONG>{PR_MESSAGE_FLAGS, PR_SUBJECT_A}));

    const SPropValue* value = nullptr;
    ASSERT_EQ(list_.Lookup(PR_SUBJECT_W, &value), 0);  // by identifier, whatever the type
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value->Value.lpszA, "hello");
    EXPECT_EQ(list_.GetFlags(PR_SUBJECT_A), kPropChanged);
    // Contains matches by identifier too, and hands back the tag as stored. That is how a caller
    // who asked with the Unicode tag learns that the text is narrow.
    ULONG stored = 0;
    EXPECT_TRUE(list_.Contains(PR_SUBJECT_W, &stored));
    EXPECT_EQ(stored, PR_SUBJECT_A);
    EXPECT_EQ(list_.Lookup(PR_BODY_A, &value), -1);

    // Starts at 1 so that the 0 expected below proves GetAt wrote the flags.
    ULONG entryFlags = 1;
    EXPECT_EQ(list_.GetAt(0, &entryFlags)->Value.l, 5);
    EXPECT_EQ(entryFlags, 0u);
    EXPECT_EQ(list_.TagAt(1, &entryFlags), PR_SUBJECT_A);
    EXPECT_EQ(entryFlags, kPropChanged);
    // With two entries the valid indexes are 0 and 1. Outside that range GetAt gives null and
    // TagAt gives 0, and a null flags pointer is accepted.
    EXPECT_EQ(list_.GetAt(2, nullptr), nullptr);
    EXPECT_EQ(list_.TagAt(-1, nullptr), 0u);

    // The stored form is the serialised form without the tag.
    const PropValueList::Entry* entry = list_.RawEntry(PR_SUBJECT_A);
    ASSERT_NE(entry, nullptr);
    // For "hello" this is 14 bytes: 4 for the CRC, 4 for the length and 6 for the text with its
    // terminator.
    EXPECT_EQ(entry->bytes, Serialized(subject, false));
    EXPECT_FALSE(entry->withTag);
}

// The narrow and the Unicode subject tag share one identifier and differ only in type, so the
// second store replaces the first. The order goes from subject, flags to flags, subject, and the
// count stays at 2.
TEST_F(PropValueListTest, StoringUnderAnIdentifierReplacesAndMovesToTheEnd) {
    const SPropValue subject = Text(PR_SUBJECT_A, "old");
    const SPropValue flags = Long(PR_MESSAGE_FLAGS, 1);
    const SPropValue wide = Wide(PR_SUBJECT_W, u"new");
    list_.Set(&subject, 0);
    list_.Set(&flags, 0);
    ASSERT_EQ(list_.Set(&wide, 0), 0);
    EXPECT_EQ(list_.Count(), 2);
    EXPECT_EQ(Tags(list_), (std::vector<ULONG>{PR_MESSAGE_FLAGS, PR_SUBJECT_W}));
    const SPropValue* value = nullptr;
    ASSERT_EQ(list_.Lookup(PR_SUBJECT_W, &value), 0);
    EXPECT_EQ(std::u16string(value->Value.lpszW), u"new");
}

TEST_F(PropValueListTest, RefusedValuesLeaveTheListAsItWas) {
    const SPropValue subject = Text(PR_SUBJECT_A, "kept");
    list_.Set(&subject, 0);
    SPropValue broken{};
    // Uses the subject's own identifier on purpose. If Set dropped the old entry before checking
    // the new value, "kept" would be gone.
    broken.ulPropTag = PROP_TAG(PT_BINARY, PROP_ID(PR_SUBJECT_A));
    broken.Value.bin = {3, nullptr};
    // An error value passes PropValue::IsValid, but the list does not take it as an entry.
    const SPropValue error = Long(PROP_TAG(PT_ERROR, 0x0037), MAPI_E_NOT_FOUND);
    // Set answers 1 for a refusal and 0 for a store.
    EXPECT_EQ(list_.Set(nullptr, 0), 1);
    EXPECT_EQ(list_.Set(&broken, 0), 1);
    EXPECT_EQ(list_.Set(&error, 0), 1);
    EXPECT_EQ(list_.Count(), 1);
    const SPropValue* value = nullptr;
    ASSERT_EQ(list_.Lookup(PR_SUBJECT_A, &value), 0);
    EXPECT_STREQ(value->Value.lpszA, "kept");
}

// SetFromBytes takes the tag separately from the bytes, so the bytes here are serialised without a
// tag. Unlike SetSerialized it decodes and checks them before storing.
TEST_F(PropValueListTest, SetFromBytesChecksWhatTheServerSent) {
    const SPropValue subject = Text(PR_SUBJECT_A, "abc");
    const Bytes good = Serialized(subject, false);
    EXPECT_EQ(list_.SetFromBytes(PR_SUBJECT_A, good.data(), static_cast<ULONG>(good.size()), 0), 0);
    EXPECT_EQ(list_.RawEntry(PR_SUBJECT_A)->bytes, good);

    // A PT_ERROR tag stores nothing and is no failure.
    EXPECT_EQ(list_.SetFromBytes(PROP_TAG(PT_ERROR, 0x1000), good.data(), 4, 0), 0);
    EXPECT_FALSE(list_.Contains(PROP_TAG(PT_ERROR, 0x1000), nullptr));

    // The first four bytes are the CRC, so this flips one bit of the checksum and leaves length
    // and text intact.
    Bytes badCrc = good;
    badCrc[0] ^= 1;
    EXPECT_EQ(list_.SetFromBytes(PR_BODY_A, badCrc.data(), static_cast<ULONG>(badCrc.size()), 0), 1);
    // Decodes, but to an invalid value: a binary array with an empty element.
    const Bytes emptyElement = {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0};
    // The CRC field FFFFFFFF is the right one for this array: the array checksum starts at that
    // value and an element of length 0 adds no bytes to it. The refusal therefore comes from the
    // validity check and not from the checksum.
    EXPECT_EQ(list_.SetFromBytes(PROP_TAG(PT_MV_BINARY, 0x6001), emptyElement.data(), 12, 0), 1);
    EXPECT_EQ(list_.Count(), 1);
}

// SetSerialized keeps the bytes without decoding them. Its result is the number of entries after
// the store, here 1, 2 and 3, or -1 when it refuses.
TEST_F(PropValueListTest, SerializedBytesAreStoredAsTheyCome) {
    const SPropValue flags = Long(PR_MESSAGE_FLAGS, 9);
    const Bytes tagged = Serialized(flags, true);
    // A tag argument of 0 means that the bytes begin with their own tag. These are 8 bytes: 4 for
    // the tag and 4 for the number.
    EXPECT_EQ(list_.SetSerialized(0, tagged.data(), static_cast<ULONG>(tagged.size()), nullptr), 1);
    const PropValueList::Entry* entry = list_.RawEntry(PR_MESSAGE_FLAGS);
    ASSERT_NE(entry, nullptr);
    // The entry remembers that its bytes carry a tag, because a reader must skip those four bytes
    // to reach the value.
    EXPECT_TRUE(entry->withTag);
    EXPECT_EQ(entry->tag, PR_MESSAGE_FLAGS);
    const SPropValue* value = nullptr;
    ASSERT_EQ(list_.Lookup(PR_MESSAGE_FLAGS, &value), 0);
    EXPECT_EQ(value->Value.l, 9);

    // Flags go in by pointer here, unlike in Set. The calls that have none to give pass null.
    const ULONG changed = kPropChanged;
    const Bytes body = Serialized(Long(PR_IMPORTANCE, 2), false);
    EXPECT_EQ(list_.SetSerialized(PR_IMPORTANCE, body.data(), static_cast<ULONG>(body.size()), &changed), 2);
    EXPECT_EQ(list_.GetFlags(PR_IMPORTANCE), kPropChanged);

    // Three bytes cannot hold a four-byte tag, so the identifier to store under is unknown.
    EXPECT_EQ(list_.SetSerialized(0, tagged.data(), 3, nullptr), -1);
    EXPECT_EQ(list_.SetSerialized(PROP_TAG(PT_ERROR, 0x1000), body.data(), 4, nullptr), -1);
    // An error type is refused wherever it stands, in the tag argument as above or in the first
    // four bytes as here.
    const Bytes errorTagged = Serialized(Long(PROP_TAG(PT_ERROR, 0x1000), 1), true);
    EXPECT_EQ(list_.SetSerialized(0, errorTagged.data(), 8, nullptr), -1);

    // Unchecked bytes fail only when read.
    const BYTE junk[] = {1, 2, 3};
    EXPECT_EQ(list_.SetSerialized(PR_SUBJECT_A, junk, 3, nullptr), 3);
    // The result is -1, the same as for an absent identifier, so Lookup alone does not tell
    // damaged bytes from a missing entry.
    EXPECT_EQ(list_.Lookup(PR_SUBJECT_A, &value), -1);
}

// A placeholder is found under the property's identifier, but its tag has the type PT_PLACEHOLDER.
// The real type moves into the 64-bit value: PT_UNICODE, the server stream kind and number 3 pack
// to 0x000000030008001F.
TEST_F(PropValueListTest, PlaceholdersKeepTypeKindAndNumber) {
    EXPECT_EQ(list_.SetPlaceholder(PR_BODY_W, 3, kPlaceholderServerStream, 0), 0);
    const SPropValue* value = nullptr;
    ASSERT_EQ(list_.Lookup(PR_BODY_W, &value), 0);
    EXPECT_EQ(value->ulPropTag, PROP_TAG(PT_PLACEHOLDER, PROP_ID(PR_BODY_W)));
    const auto quad = static_cast<ULONGLONG>(value->Value.li.QuadPart);
    EXPECT_EQ(PlaceholderRealType(quad), PT_UNICODE);
    EXPECT_EQ(PlaceholderKind(quad), kPlaceholderServerStream);
    EXPECT_EQ(PlaceholderNumber(quad), 3u);

    // Asked for as a placeholder it comes as stored, parent or not.
    SPropValue out{};
    void* parent = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    // Starts at 1 to show that GetValue resets it. A placeholder is a plain number, so nothing has
    // to be allocated even with a parent.
    int allocated = 1;
    EXPECT_EQ(list_.GetValue(PROP_TAG(PT_PLACEHOLDER, PROP_ID(PR_BODY_W)), &out, true, parent, &allocated),
              S_OK);
    EXPECT_EQ(out.Value.li.QuadPart, value->Value.li.QuadPart);
    EXPECT_EQ(allocated, 0);
    // Asked for as its real type with the type checked: not there.
    EXPECT_EQ(list_.GetValue(PR_BODY_W, &out, true, parent, &allocated), MAPI_E_NOT_FOUND);
    // On failure the output becomes an error value that keeps the identifier asked for, the form
    // in which MAPI reports a missing property inside an array.
    EXPECT_EQ(out.ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_BODY_W)));
    MAPIFreeBuffer(parent);
}

TEST_F(PropValueListTest, MarkedEntriesAreInvisibleToReadersUntilPurged) {
    const SPropValue subject = Text(PR_SUBJECT_A, "gone");
    const SPropValue flags = Long(PR_MESSAGE_FLAGS, 1);
    list_.Set(&subject, kPropChanged);
    list_.Set(&flags, 0);
    EXPECT_EQ(list_.Delete(PR_SUBJECT_A, nullptr, kDeleteMark), 0);
    // Marking replaces the flags and does not add to them: kPropChanged, set when the value was
    // stored, is gone.
    EXPECT_EQ(list_.GetFlags(PR_SUBJECT_A), kPropDeleted);
    SPropValue out{};
    int allocated = 0;
    EXPECT_EQ(list_.GetValue(PR_SUBJECT_A, &out, false, nullptr, &allocated), MAPI_E_NOT_FOUND);
    EXPECT_EQ(out.ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SUBJECT_A)));
    EXPECT_EQ(out.Value.err, MAPI_E_NOT_FOUND);
    // The marked entry still takes its place in Count and GetTags, while GetValue treats it as
    // absent. Code that walks the list by index must look at the flags itself.
    EXPECT_EQ(list_.Count(), 2);
    EXPECT_EQ(Tags(list_).size(), 2u);

    // PurgeDeleted is the step that really removes marked entries. The others keep their order.
    list_.PurgeDeleted();
    EXPECT_EQ(list_.Count(), 1);
    EXPECT_EQ(Tags(list_), std::vector<ULONG>{PR_MESSAGE_FLAGS});

    // Storing under a marked identifier replaces the entry and its flags.
    list_.Delete(PR_MESSAGE_FLAGS, nullptr, kDeleteMark);
    list_.Set(&flags, kPropChanged);
    EXPECT_EQ(list_.GetFlags(PR_MESSAGE_FLAGS), kPropChanged);
    // ClearFlags touches the flags and leaves the values in the list.
    list_.ClearFlags();
    EXPECT_EQ(list_.GetFlags(PR_MESSAGE_FLAGS), 0u);
}

// Delete with kDeleteRemove frees the entry, so only a value held entirely inside the SPropValue
// can be handed back. A number qualifies, a string does not.
TEST_F(PropValueListTest, RemovalHandsBackOnlyValuesItCanStillUse) {
    const SPropValue flags = Long(PR_MESSAGE_FLAGS, 42);
    const SPropValue subject = Text(PR_SUBJECT_A, "freed with its entry");
    list_.Set(&flags, 0);
    list_.Set(&subject, 0);

    SPropValue out{};
    EXPECT_EQ(list_.Delete(PR_MESSAGE_FLAGS, &out, kDeleteRemove), 0);
    EXPECT_EQ(out.ulPropTag, PR_MESSAGE_FLAGS);
    EXPECT_EQ(out.Value.l, 42);
    EXPECT_FALSE(list_.Contains(PR_MESSAGE_FLAGS, nullptr));
    EXPECT_EQ(Tags(list_), std::vector<ULONG>{PR_SUBJECT_A});

    // A string's data goes with the entry: no pointer to it comes out.
    EXPECT_EQ(list_.Delete(PR_SUBJECT_A, &out, kDeleteRemove), 0);
    // The string was removed all the same. MAPI_E_NO_SUPPORT says only that its value could not be
    // returned, which the count of 0 below confirms.
    EXPECT_EQ(out.ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SUBJECT_A)));
    EXPECT_EQ(out.Value.err, MAPI_E_NO_SUPPORT);
    EXPECT_EQ(list_.Count(), 0);

    // Deleting an identifier that is not there also returns 0, so the error in the output is the
    // only sign of it.
    EXPECT_EQ(list_.Delete(PR_BODY_A, &out, kDeleteRemove), 0);
    EXPECT_EQ(out.Value.err, MAPI_E_NOT_FOUND);
}

TEST_F(PropValueListTest, GetValueWithoutParentPointsIntoTheList) {
    const SPropValue subject = Text(PR_SUBJECT_A, "shared");
    list_.Set(&subject, 0);
    SPropValue out{};
    // The 1 permits an allocation. None is needed for a value of the right type, so it comes back
    // as 0 and the caller has nothing to free.
    int allocated = 1;
    ASSERT_EQ(list_.GetValue(PR_SUBJECT_A, &out, true, nullptr, &allocated), S_OK);
    EXPECT_EQ(allocated, 0);
    const SPropValue* stored = nullptr;
    list_.Lookup(PR_SUBJECT_A, &stored);
    // Same address, so the text is shared with the list and may be used only as long as the entry
    // is neither replaced nor removed.
    EXPECT_EQ(out.Value.lpszA, stored->Value.lpszA);

    // Without the type check another type is returned as it is; with it, it is not found.
    EXPECT_EQ(list_.GetValue(PROP_TAG(PT_LONG, PROP_ID(PR_SUBJECT_A)), &out, false, nullptr, &allocated),
              S_OK);
    // The output tag tells the true type. A caller that skips the type check must read the union
    // by this tag and not by the one it asked with.
    EXPECT_EQ(out.ulPropTag, PR_SUBJECT_A);
    EXPECT_EQ(list_.GetValue(PROP_TAG(PT_LONG, PROP_ID(PR_SUBJECT_A)), &out, true, nullptr, &allocated),
              MAPI_E_NOT_FOUND);
}

TEST_F(PropValueListTest, GetValueWithParentCopiesIntoItsChain) {
    BYTE data[] = {1, 2, 3, 4};
    const Bytes bytes(data, data + 4);
    const SPropValue entryId = Binary(PR_ENTRYID, bytes);
    list_.Set(&entryId, 0);
    void* parent = nullptr;
    // The output value lives in the parent block itself, as in an array that GetProps returns, and
    // its data is chained to that block.
    ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), &parent), S_OK);
    auto* out = static_cast<SPropValue*>(parent);
    int allocated = 0;
    ASSERT_EQ(list_.GetValue(PR_ENTRYID, out, true, parent, &allocated), S_OK);
    EXPECT_EQ(allocated, 1);
    const SPropValue* stored = nullptr;
    list_.Lookup(PR_ENTRYID, &stored);
    // With a parent the bytes are copied, so the result no longer depends on the entry.
    EXPECT_NE(out->Value.bin.lpb, stored->Value.bin.lpb);
    EXPECT_EQ(std::memcmp(out->Value.bin.lpb, data, 4), 0);
    // One call frees the parent and the copy chained to it. Freeing lpb separately would be wrong,
    // and the block count in TearDown shows that nothing is left.
    MAPIFreeBuffer(parent);
}

TEST_F(PropValueListTest, UnicodeAskedForAsNarrowIsConverted) {
    const SPropValue subject = Wide(PR_SUBJECT_W, u"caf\u00E9");
    list_.Set(&subject, 0);
    // Arrays and not literals, because the element type LPWSTR points at non-const characters.
    char16_t one[] = u"x";
    char16_t two[] = u"\u00FCber";
    LPWSTR elements[] = {one, two};
    SPropValue many{};
    many.ulPropTag = PROP_TAG(PT_MV_UNICODE, 0x6010);
    many.Value.MVszW = {2, elements};
    list_.Set(&many, 0);

    // Into a parent's chain.
    void* parent = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    SPropValue out{};
    int allocated = 0;
    // The type check is on, yet a Unicode entry satisfies a request for its narrow type: GetValue
    // converts it and changes the tag to match.
    ASSERT_EQ(list_.GetValue(PR_SUBJECT_A, &out, true, parent, &allocated), S_OK);
    EXPECT_EQ(out.ulPropTag, PR_SUBJECT_A);
    // U+00E9 has no counterpart in the conversion and becomes one question mark, so the character
    // count stays at four.
    EXPECT_STREQ(out.Value.lpszA, "caf?");
    EXPECT_EQ(allocated, 1);
    // Arrays are converted element by element. The pointer array and the strings all belong to the
    // parent's chain and go with it.
    ASSERT_EQ(list_.GetValue(PROP_TAG(PT_MV_STRING8, 0x6010), &out, true, parent, &allocated), S_OK);
    ASSERT_EQ(out.Value.MVszA.cValues, 2u);
    EXPECT_STREQ(out.Value.MVszA.lppszA[1], "?ber");
    MAPIFreeBuffer(parent);

    // Without a parent, only when the caller allows it: the value is then a root of its own.
    allocated = 1;
    ASSERT_EQ(list_.GetValue(PR_SUBJECT_A, &out, true, nullptr, &allocated), S_OK);
    // A 1 on return means that the string is a block of its own, which the caller must free.
    EXPECT_EQ(allocated, 1);
    EXPECT_STREQ(out.Value.lpszA, "caf?");
    MAPIFreeBuffer(out.Value.lpszA);
    allocated = 0;
    ASSERT_EQ(list_.GetValue(PR_SUBJECT_A, &out, true, nullptr, &allocated), S_OK);
    // With allocated at 0 and no parent there is nowhere to put a converted string, so the call
    // succeeds with the Unicode original. The caller must check the returned tag before it reads
    // lpszA or lpszW.
    EXPECT_EQ(out.ulPropTag, PR_SUBJECT_W);
    EXPECT_EQ(allocated, 0);
}

TEST_F(PropValueListTest, GetValueFailuresBecomeErrorValues) {
    testing::ScopedLogCapture log;
    const SPropValue subject = Wide(PR_SUBJECT_W, u"text");
    list_.Set(&subject, 0);
    void* parent = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(8, &parent), S_OK);
    SPropValue out{};
    int allocated = 0;
    {
        // Makes the first MAPI allocation inside this scope fail. The parent was allocated before
        // it, so the failure hits GetValue's own request.
        mapi::test::ScopedAllocationFailure failure(1);
        EXPECT_EQ(list_.GetValue(PR_SUBJECT_A, &out, true, parent, &allocated), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    EXPECT_EQ(out.ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SUBJECT_A)));
    EXPECT_EQ(out.Value.err, MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(allocated, 0);

    // Without a parent a failed conversion leaves nothing behind.
    for (int n = 1; n <= 3; ++n) {
        const SPropValue two = Wide(PROP_TAG(PT_UNICODE, 0x6011), u"two");
        list_.Set(&two, 0);
        // Created after Set, so that counting begins with GetValue. As n grows the failure falls
        // on a later allocation, or on none, in which case the conversion succeeds.
        mapi::test::ScopedAllocationFailure failure(n);
        allocated = 1;
        const HRESULT hr = list_.GetValue(PROP_TAG(PT_STRING8, 0x6011), &out, true, nullptr, &allocated);
        if (FAILED(hr)) {
            EXPECT_EQ(allocated, 0) << n;
        }
        // A conversion that succeeded hands over a block, and it has to be freed for the count in
        // TearDown to match.
        if (allocated == 1) {
            MAPIFreeBuffer(out.Value.lpszA);
        }
    }

    InstallMapiAllocators(nullptr, nullptr, nullptr);
    // No conversion is needed here, but copying into the parent's chain needs an allocator, and
    // none is installed.
    EXPECT_EQ(list_.GetValue(PR_SUBJECT_W, &out, true, parent, &allocated), MAPI_E_NO_SUPPORT);
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    MAPIFreeBuffer(parent);
}

// GetAll succeeds even if single entries cannot be given: such a slot holds an error value, so
// index k of the array stays index k of the list.
TEST_F(PropValueListTest, GetAllGivesEverySlotAValue) {
    const SPropValue flags = Long(PR_MESSAGE_FLAGS, 7);
    list_.Set(&flags, 0);
    list_.SetPlaceholder(PR_BODY_W, 0, kPlaceholderServerStream, 0);
    const BYTE junk[] = {9};
    list_.SetSerialized(PR_SUBJECT_A, junk, 1, nullptr);

    SPropValue* values = nullptr;
    ULONG capacity = 0;
    ASSERT_EQ(list_.GetAll(&values, &capacity), S_OK);
    ASSERT_EQ(capacity, 3u);
    EXPECT_EQ(values[0].ulPropTag, PR_MESSAGE_FLAGS);
    EXPECT_EQ(values[0].Value.l, 7);
    EXPECT_EQ(values[1].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_BODY_W)));
    // In MAPI this code in a property array tells the caller to open the property as a stream,
    // which fits a value the list knows only by its placeholder.
    EXPECT_EQ(values[1].Value.err, MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(values[2].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_SUBJECT_A)));
    EXPECT_EQ(values[2].Value.err, MAPI_E_CORRUPT_DATA);
    HeapFreeBlock(&values);

    // Room for the caller's own values: zero-filled.
    capacity = 5;
    ASSERT_EQ(list_.GetAll(&values, &capacity), S_OK);
    EXPECT_EQ(capacity, 5u);
    // Slots 0 to 2 belong to the entries, and slots 3 and 4 are free for the caller.
    EXPECT_EQ(values[3].ulPropTag, 0u);
    EXPECT_EQ(values[4].Value.li.QuadPart, 0);
    HeapFreeBlock(&values);

    capacity = 1;  // too few: as many as there are entries
    ASSERT_EQ(list_.GetAll(&values, &capacity), S_OK);
    EXPECT_EQ(capacity, 3u);
    HeapFreeBlock(&values);

    // Makes the next private heap allocation fail. The output pointer must then be null, so that a
    // caller's clean-up does not free something stale.
    testing::FailNthHeapAllocation(1);
    EXPECT_EQ(list_.GetAll(&values, &capacity), E_OUTOFMEMORY);
    EXPECT_EQ(values, nullptr);
    testing::FailNthHeapAllocation(1);
    SPropTagArray* tags = nullptr;
    // The same failure is reported as E_FAIL by GetTags and as E_OUTOFMEMORY by GetAll.
    EXPECT_EQ(list_.GetTags(&tags), E_FAIL);
    EXPECT_EQ(tags, nullptr);

    PropValueList empty;
    capacity = 4;
    ASSERT_EQ(empty.GetAll(&values, &capacity), S_OK);
    // An empty list gives no array at all, although four slots were asked for, and the capacity
    // drops to 0. A caller that wants to add its own values must check the capacity first.
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(capacity, 0u);
}

TEST_F(PropValueListTest, CopyValueToStreamWritesStringsAndBinaries) {
    const SPropValue body = Wide(PR_BODY_W, u"na\u00EFve");
    const Bytes markup = {'<', 'p', '>'};
    const SPropValue html = Binary(PR_HTML, markup);
    const SPropValue flags = Long(PR_MESSAGE_FLAGS, 1);
    list_.Set(&body, 0);
    list_.Set(&html, 0);
    list_.Set(&flags, 0);

    struct Case {
        ULONG tag;
        HRESULT result;
        std::string content;
    };
    // Strings are written with their terminator: "na?ve" takes 6 bytes, and the Unicode form takes
    // 6 units of 2 bytes, 12 in all. The explicit lengths keep the zero bytes that a plain literal
    // would end at. A stored string asked for as binary is not found, and a number has no data to
    // stream.
    const Case cases[] = {
        {PR_HTML, S_OK, "<p>"},
        {PR_BODY_A, S_OK, std::string("na?ve", 6)},
        {PR_BODY_W, S_OK, std::string("n\0a\0\xEF\0v\0e\0\0\0", 12)},
        {PR_SUBJECT_A, MAPI_E_NOT_FOUND, ""},
        {PROP_TAG(PT_BINARY, PROP_ID(PR_BODY_W)), MAPI_E_NOT_FOUND, ""},
        {PR_MESSAGE_FLAGS, MAPI_E_NO_SUPPORT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        mapi::test::MemoryStream* stream = mapi::test::MemoryStream::Create();
        EXPECT_EQ(list_.CopyValueToStream(c.tag, stream), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(std::string(stream->Data().begin(), stream->Data().end()), c.content);
            // The stream is rewound after writing, so the receiver can read from the start without
            // seeking.
            EXPECT_EQ(stream->Position(), 0u);
        }
        stream->Release();
    }

    mapi::test::MemoryStream* refusing = mapi::test::MemoryStream::Create();
    refusing->FailWrites(true);
    // A write failure of the stream is passed on to the caller.
    EXPECT_EQ(list_.CopyValueToStream(PR_HTML, refusing), E_FAIL);
    refusing->Release();

    // Streams follow the same rule as GetValue: a marked entry is not found.
    list_.Delete(PR_HTML, nullptr, kDeleteMark);
    mapi::test::MemoryStream* stream = mapi::test::MemoryStream::Create();
    EXPECT_EQ(list_.CopyValueToStream(PR_HTML, stream), MAPI_E_NOT_FOUND);
    stream->Release();
}

TEST_F(PropValueListTest, CopyToCopiesBytesWithoutFlags) {
    const SPropValue subject = Text(PR_SUBJECT_A, "copied");
    list_.Set(&subject, kPropChanged);
    const Bytes tagged = Serialized(Long(PR_MESSAGE_FLAGS, 3), true);
    list_.SetSerialized(0, tagged.data(), static_cast<ULONG>(tagged.size()), nullptr);

    PropValueList target;
    // An old entry in the target, there to show that CopyTo replaces the contents and does not
    // merge.
    const SPropValue stale = Long(PR_IMPORTANCE, 1);
    target.Set(&stale, 0);
    EXPECT_EQ(list_.CopyTo(&target), 0);
    EXPECT_EQ(Tags(target), (std::vector<ULONG>{PR_SUBJECT_A, PR_MESSAGE_FLAGS}));
    EXPECT_EQ(target.GetFlags(PR_SUBJECT_A), 0u);
    const SPropValue* value = nullptr;
    ASSERT_EQ(target.Lookup(PR_MESSAGE_FLAGS, &value), 0);
    // The entry stored with its tag still decodes after the copy, so the form of the bytes has to
    // travel with them.
    EXPECT_EQ(value->Value.l, 3);
    EXPECT_EQ(list_.CopyTo(nullptr), 1);
    // Copying a list onto itself must not clear it first. Both entries are still there afterwards.
    EXPECT_EQ(list_.CopyTo(&list_), 0);
    EXPECT_EQ(list_.Count(), 2);
}

// Random stores, removals and marks against a model of the list: an ordered vector of
// (tag, number) pairs.
TEST_F(PropValueListTest, MatchesAModelUnderRandomOperations) {
    // A fixed seed, also printed on failure, makes a failing run repeatable.
    const std::uint32_t seed = 77031;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    struct ModelEntry {
        ULONG tag;
        LONG number;
        ULONG flags;
    };
    std::vector<ModelEntry> model;
    // Holds the model by reference and searches by identifier, which is unique in the model
    // because a store erases the old pair first.
    auto find = [&model](ULONG id) {
        return std::find_if(model.begin(), model.end(),
                            [id](const ModelEntry& e) { return PROP_ID(e.tag) == id; });
    };
    for (int step = 0; step < 3000; ++step) {
        // Only 150 identifiers, 0x6000 to 0x6095, over 3000 steps, so replacing and removing
        // existing entries happens often.
        const ULONG id = 0x6000 + rng() % 150;
        // Out of ten draws on average six store, two remove, one marks and one purges.
        const int operation = static_cast<int>(rng() % 10);
        if (operation < 6) {
            // Switching between two types under one identifier makes some replacements change the
            // tag as well.
            const ULONG type = rng() % 2 == 0 ? PT_LONG : PT_I8;
            SPropValue value{};
            value.ulPropTag = PROP_TAG(type, id);
            // Clears all eight bytes, since a PT_I8 value is stored whole while the next line sets
            // just four of them.
            value.Value.li.QuadPart = 0;
            value.Value.l = static_cast<LONG>(rng());
            const ULONG flags = rng() % 2 == 0 ? 0 : kPropChanged;
            ASSERT_EQ(list_.Set(&value, flags), 0);
            if (auto it = find(id); it != model.end()) {
                // Erasing here and appending below is the model's form of moving a replaced entry
                // to the end.
                model.erase(it);
            }
            model.push_back({value.ulPropTag, value.Value.l, flags});
        } else if (operation < 8) {
            // The type is left unspecified because Delete goes by the identifier. The identifier
            // may be absent, and then neither side changes.
            list_.Delete(PROP_TAG(PT_UNSPECIFIED, id), nullptr, kDeleteRemove);
            if (auto it = find(id); it != model.end()) {
                model.erase(it);
            }
        } else if (operation < 9) {
            list_.Delete(PROP_TAG(PT_UNSPECIFIED, id), nullptr, kDeleteMark);
            if (auto it = find(id); it != model.end()) {
                // A marked pair keeps its place and number and has its flags overwritten, as in
                // the list.
                it->flags = kPropDeleted;
            }
        } else {
            list_.PurgeDeleted();
            std::erase_if(model, [](const ModelEntry& e) { return (e.flags & kPropDeleted) != 0; });
        }
        // Checked after each step, so a difference is caught at the operation that caused it.
        // Marked entries are included in both numbers.
        ASSERT_EQ(list_.Count(), static_cast<std::int32_t>(model.size())) << "step " << step;
    }
    ASSERT_EQ(Tags(list_).size(), model.size());
    // Compares tag, flags and number position by position, which also proves the order. Marked
    // entries left over from the last steps can be read by index like the rest.
    for (std::size_t k = 0; k < model.size(); ++k) {
        ULONG flags = 0;
        EXPECT_EQ(list_.TagAt(static_cast<std::int32_t>(k), &flags), model[k].tag) << k;
        EXPECT_EQ(flags, model[k].flags) << k;
        const SPropValue* value = list_.GetAt(static_cast<std::int32_t>(k), nullptr);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->Value.l, model[k].number) << k;
    }
}

}  // namespace
}  // namespace sorvan
