/*
 * Drives a property object made by CreateIProp purely through its interface and compares the
 * results with exact tags, codes and access masks. A fixture creates one object per test and takes
 * a count of live allocator blocks around it, so a test that forgets to free a returned array
 * fails in teardown even when its own checks pass. Most tests first load the same three values and
 * then read the tag list back, because that list shows both what is held and in which order. One
 * test makes successive allocations fail to show that a failed call leaves the old contents in
 * place.
 */
#include "platform/mapi/prop_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace {

using mapi::test::LiveBlockCount;

// A tag carries the identifier in its high 16 bits and the type in the low 16: 0x66000003 is
// identifier 0x6600 with type 0x0003, PT_LONG.
constexpr ULONG kLong = 0x66000003;
constexpr ULONG kBinary = 0x66010102;
// Type 0x101E is the multi-value flag 0x1000 added to 0x001E, the 8-bit string type, so the value
// lies in MVszA and not in lpszA.
constexpr ULONG kStrings = 0x6602101E;

// Owns the object under test; a test that creates a second object must release it itself before it
// ends, or the block count in TearDown will not match.
class PropDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the object exists, so the object's own blocks have to be gone again by
        // teardown as well.
        before_ = LiveBlockCount();
        ASSERT_EQ(CreateIProp(&IID_IMAPIPropData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                              &data_),
                  S_OK);
    }
    void TearDown() override {
        // The pointer is still null when creation failed in SetUp, since TearDown also runs after
        // a fatal failure there.
        if (data_ != nullptr) {
            data_->Release();
        }
        // Must come after the release: while the object lives, its blocks and those of its values
        // would still be counted.
        EXPECT_EQ(LiveBlockCount(), before_);
    }

    // The tags GetPropList answers, in its order.
    std::vector<ULONG> PropList() {
        LPSPropTagArray tags = nullptr;
        EXPECT_EQ(data_->GetPropList(0, &tags), S_OK);
        // The tags are copied out by the pointer range [aulPropTag, aulPropTag + cValues) before
        // the block is freed, so callers can compare lists without owning anything.
        std::vector<ULONG> list(tags->aulPropTag, tags->aulPropTag + tags->cValues);
        MAPIFreeBuffer(tags);
        return list;
    }

    // Three values of different shapes: text, a binary, a multi-valued text.
    void SetThree() {
        // Writable arrays are used because the value union takes non-const pointers, to which a
        // string literal does not convert.
        static char subject[] = "hello";
        static BYTE bytes[] = {0, 1, 2};
        static char first[] = "a";
        // An empty string inside the multi-value shows that a zero-length element survives the
        // copy and still counts as an element.
        static char second[] = "";
        static LPSTR strings[] = {first, second};
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = subject;
        values[1].ulPropTag = kBinary;
        // The data begins with a zero byte, so a copy that stopped at a terminator instead of
        // using cb would lose all three bytes.
        values[1].Value.bin = {3, bytes};
        values[2].ulPropTag = kStrings;
        values[2].Value.MVszA = {2, strings};
        ASSERT_EQ(data_->SetProps(3, values, nullptr), S_OK);
    }

    LPPROPDATA data_ = nullptr;

private:
    std::int64_t before_ = 0;
};

TEST_F(PropDataTest, ValuesAreDeepCopiesAnsweredPerTag) {
    SetThree();
    EXPECT_EQ(PropList(), (std::vector<ULONG>{PR_SUBJECT_A, kBinary, kStrings}));

    // Pairs the tag requested with the tag expected back; a failed lookup keeps the requested
    // identifier and has its type replaced by PT_ERROR.
    struct Case {
        ULONG asked;
        ULONG answered;
    };
    const Case cases[] = {
        {PR_SUBJECT_A, PR_SUBJECT_A},
        {CHANGE_PROP_TYPE(PR_SUBJECT_A, PT_UNSPECIFIED), PR_SUBJECT_A},
        {PR_SUBJECT_W, CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_ERROR)},  // no conversion between widths
        {kLong, CHANGE_PROP_TYPE(kLong, PT_ERROR)},                // never set
        {kStrings, kStrings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        SPropTagArray asked{1, {c.asked}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        const HRESULT hr = data_->GetProps(&asked, 0, &count, &values);
        // The expected result follows from the expected tag: a PT_ERROR slot turns the call into a
        // warning, not a failure, so the array is still returned and must be freed.
        EXPECT_EQ(hr, PROP_TYPE(c.answered) == PT_ERROR ? MAPI_W_ERRORS_RETURNED : S_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(values[0].ulPropTag, c.answered);
        if (PROP_TYPE(c.answered) == PT_ERROR) {
            EXPECT_EQ(values[0].Value.err, MAPI_E_NOT_FOUND);
        }
        MAPIFreeBuffer(values);
    }

    // All values, with their data, in one block of the caller's.
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ASSERT_EQ(data_->GetProps(nullptr, 0, &count, &values), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(values[0].Value.lpszA, "hello");
    // Both strings are built with explicit lengths, since the leading zero byte would otherwise
    // make them compare as empty.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(values[1].Value.bin.lpb), values[1].Value.bin.cb),
              std::string("\0\1\2", 3));
    ASSERT_EQ(values[2].Value.MVszA.cValues, 2u);
    EXPECT_STREQ(values[2].Value.MVszA.lppszA[0], "a");
    EXPECT_STREQ(values[2].Value.MVszA.lppszA[1], "");
    MAPIFreeBuffer(values);

    // The same identifier with another type replaces the value and keeps its place.
    SPropValue wide{};
    wide.ulPropTag = PR_SUBJECT_W;
    wide.Value.lpszW = const_cast<char16_t*>(u"wide");
    // PR_SUBJECT_A and PR_SUBJECT_W differ only in type, so this replaces slot 0 and does not
    // append a fourth property.
    ASSERT_EQ(data_->SetProps(1, &wide, nullptr), S_OK);
    EXPECT_EQ(PropList(), (std::vector<ULONG>{PR_SUBJECT_W, kBinary, kStrings}));

    // An empty object answers an empty array.
    LPPROPDATA empty = nullptr;
    ASSERT_EQ(CreateIProp(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, &empty), S_OK);
    // A null tag array asks for everything held. With nothing held the result is S_OK and not a
    // warning, because no requested tag went missing.
    ASSERT_EQ(empty->GetProps(nullptr, 0, &count, &values), S_OK);
    EXPECT_EQ(count, 0u);
    MAPIFreeBuffer(values);
    empty->Release();
}

TEST_F(PropDataTest, SetPropsReportsEachRefusedValueAndSetsTheRest) {
    SetThree();
    SPropTagArray lockedTag{1, {kBinary}};
    ULONG readOnly = IPROP_READONLY | IPROP_CLEAN;
    ASSERT_EQ(data_->HrSetPropAccess(&lockedTag, &readOnly), S_OK);

    // The five refused values come first and the good one last, so problem i must refer to value
    // i, and setting the last shows that earlier refusals do not stop the call.
    SPropValue values[6] = {};
    values[0].ulPropTag = CHANGE_PROP_TYPE(kLong, PT_ERROR);
    values[1].ulPropTag = CHANGE_PROP_TYPE(kLong, PT_OBJECT);
    values[2].ulPropTag = CHANGE_PROP_TYPE(0, PT_LONG);  // identifier 0
    values[3].ulPropTag = PR_BODY_A;                       // text pointer missing
    values[3].Value.lpszA = nullptr;
    values[4].ulPropTag = kBinary;  // read-only
    values[4].Value.bin = {0, nullptr};
    values[5].ulPropTag = kLong;
    values[5].Value.l = 42;
    LPSPropProblemArray problems = nullptr;
    // Refusals leave the result at S_OK; a caller that ignores the problem array would not notice
    // them.
    ASSERT_EQ(data_->SetProps(6, values, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    const SCODE expected[] = {MAPI_E_INVALID_TYPE, MAPI_E_INVALID_TYPE, MAPI_E_INVALID_TYPE,
                              MAPI_E_INVALID_PARAMETER, MAPI_E_NO_ACCESS};
    ASSERT_EQ(problems->cProblem, 5u);
    for (ULONG i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(problems->aProblem[i].ulIndex, i);
        EXPECT_EQ(problems->aProblem[i].ulPropTag, values[i].ulPropTag);
        EXPECT_EQ(problems->aProblem[i].scode, expected[i]);
    }
    MAPIFreeBuffer(problems);
    EXPECT_EQ(PropList(), (std::vector<ULONG>{PR_SUBJECT_A, kBinary, kStrings, kLong}));

    // Access as set: the new value is dirty and writable, the locked one stays as it was.
    LPSPropTagArray tags = nullptr;
    ULONG* access = nullptr;
    ASSERT_EQ(data_->HrGetPropAccess(&tags, &access), S_OK);
    ASSERT_EQ(tags->cValues, 4u);
    // The arrays run in parallel in property order: index 1 is kBinary, whose access the refused
    // write must leave unchanged, and index 3 is the newly added kLong.
    EXPECT_EQ(access[1], IPROP_READONLY | IPROP_CLEAN);
    EXPECT_EQ(access[3], IPROP_READWRITE | IPROP_DIRTY);
    MAPIFreeBuffer(tags);
    MAPIFreeBuffer(access);

    // DeleteProps: absent and read-only properties are problems, the others go.
    SizedSPropTagArray<3> doomed{3, {PR_SUBJECT_A, kBinary, PR_BODY_A}};
    ASSERT_EQ(data_->DeleteProps(doomed.AsTagArray(), &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    // Of the three tags only PR_SUBJECT_A goes; kBinary is read-only and PR_BODY_A was refused
    // earlier, so it was never held.
    ASSERT_EQ(problems->cProblem, 2u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NO_ACCESS);
    EXPECT_EQ(problems->aProblem[1].scode, MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(problems);
    EXPECT_EQ(PropList(), (std::vector<ULONG>{kBinary, kStrings, kLong}));
}

TEST_F(PropDataTest, AccessFlagsAreCheckedAndAReadOnlyObjectRefusesChanges) {
    struct Case {
        ULONG objectAccess;
        HRESULT expected;
    };
    const Case objectCases[] = {
        {IPROP_READONLY, S_OK}, {IPROP_READWRITE, S_OK}, {0, MAPI_E_INVALID_PARAMETER},
        {IPROP_READONLY | IPROP_READWRITE, MAPI_E_INVALID_PARAMETER}, {IPROP_DIRTY, MAPI_E_INVALID_PARAMETER}};
    for (const Case& c : objectCases) {
        SCOPED_TRACE(c.objectAccess);
        EXPECT_EQ(data_->HrSetObjAccess(c.objectAccess), c.expected);
    }

    SetThree();
    SPropTagArray one{1, {PR_SUBJECT_A}};
    // In turn these lack the clean or dirty half, lack the read or write half, carry both clean
    // and dirty, and carry an unknown bit 0x100 beside a valid pair.
    const ULONG badPropAccess[] = {IPROP_READONLY, IPROP_CLEAN, IPROP_READONLY | IPROP_CLEAN | IPROP_DIRTY,
                                   IPROP_READWRITE | IPROP_DIRTY | 0x100};
    for (ULONG access : badPropAccess) {
        SCOPED_TRACE(access);
        EXPECT_EQ(data_->HrSetPropAccess(&one, &access), MAPI_E_INVALID_PARAMETER);
    }

    ASSERT_EQ(data_->HrSetObjAccess(IPROP_READONLY), S_OK);
    SPropValue value{};
    value.ulPropTag = kLong;
    EXPECT_EQ(data_->SetProps(1, &value, nullptr), MAPI_E_NO_ACCESS);
    EXPECT_EQ(data_->DeleteProps(&one, nullptr), MAPI_E_NO_ACCESS);
    EXPECT_EQ(PropList(), (std::vector<ULONG>{PR_SUBJECT_A, kBinary, kStrings}));
    ASSERT_EQ(data_->HrSetObjAccess(IPROP_READWRITE), S_OK);
    // The same value that was refused is accepted once the object is writable again, so the
    // refusal came from the access and not from the value.
    EXPECT_EQ(data_->SetProps(1, &value, nullptr), S_OK);
}

TEST_F(PropDataTest, RunningOutOfMemoryChangesNothing) {
    SetThree();
    static char text[] = "replacement";
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = text;
    values[1].ulPropTag = kLong;
    values[1].Value.l = 5;
    // Each allocation of the call fails in turn; the call either fails whole or succeeds whole.
    for (std::int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        HRESULT hr = S_OK;
        LPSPropProblemArray problems = nullptr;
        {
            // The scope confines the injected failure to SetProps; PropList below allocates too
            // and would otherwise be hit by it.
            mapi::test::ScopedAllocationFailure failure(n);
            hr = data_->SetProps(2, values, &problems);
        }
        // Success means n has passed the number of allocations the call makes, so every failure
        // point has been tried and the loop can end.
        if (hr == S_OK) {
            EXPECT_EQ(PropList(), (std::vector<ULONG>{PR_SUBJECT_A, kBinary, kStrings, kLong}));
            break;
        }
        ASSERT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(problems, nullptr);
        EXPECT_EQ(PropList(), (std::vector<ULONG>{PR_SUBJECT_A, kBinary, kStrings}));
        // Bounds the loop: if the call kept failing for a reason other than the injected one, the
        // test would stop at n = 20 instead of running forever.
        ASSERT_LT(n, 20);
    }
    LPSPropValue subject = nullptr;
    SPropTagArray one{1, {PR_SUBJECT_A}};
    ULONG count = 0;
    ASSERT_EQ(data_->GetProps(&one, 0, &count, &subject), S_OK);
    EXPECT_STREQ(subject->Value.lpszA, "replacement");
    MAPIFreeBuffer(subject);
}

TEST_F(PropDataTest, CopyToAndCopyPropsHonourExclusionsNoReplaceAndMove) {
    SetThree();
    LPPROPDATA target = nullptr;
    ASSERT_EQ(CreateIProp(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, &target), S_OK);
    static char held[] = "kept";
    SPropValue existing{};
    existing.ulPropTag = PR_SUBJECT_A;
    existing.Value.lpszA = held;
    ASSERT_EQ(target->SetProps(1, &existing, nullptr), S_OK);

    SPropTagArray exclude{1, {kStrings}};
    // Three properties meet three fates: the subject is already in the target and stays, kBinary
    // is copied, and kStrings is excluded.
    ASSERT_EQ(data_->CopyTo(0, nullptr, &exclude, 0, nullptr, &IID_IMAPIProp, target, MAPI_NOREPLACE, nullptr), S_OK);
    SizedSPropTagArray<3> all{3, {PR_SUBJECT_A, kBinary, kStrings}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(target->GetProps(all.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    EXPECT_STREQ(values[0].Value.lpszA, "kept");
    EXPECT_EQ(values[1].ulPropTag, kBinary);
    EXPECT_EQ(PROP_TYPE(values[2].ulPropTag), PT_ERROR);
    MAPIFreeBuffer(values);

    // A move takes the properties from here; one this object lacks is not copied.
    SizedSPropTagArray<2> moved{2, {kStrings, kLong}};
    ASSERT_EQ(data_->CopyProps(moved.AsTagArray(), 0, nullptr, &IID_IMAPIProp, target, MAPI_MOVE, nullptr), S_OK);
    EXPECT_EQ(PropList(), (std::vector<ULONG>{PR_SUBJECT_A, kBinary}));
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(target->GetPropList(0, &tags), S_OK);
    // The target now holds its own subject, kBinary from the first copy and kStrings from the
    // move; kLong was absent here and adds nothing.
    EXPECT_EQ(tags->cValues, 3u);
    MAPIFreeBuffer(tags);
    target->Release();
}

TEST_F(PropDataTest, CreationAndInterfaces) {
    LPPROPDATA made = nullptr;
    EXPECT_EQ(CreateIProp(&IID_IMAPITable, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr, &made),
              MAPI_E_INTERFACE_NOT_SUPPORTED);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(CreateIProp(nullptr, nullptr, MAPIAllocateMore, MAPIFreeBuffer, nullptr, &made),
              MAPI_E_INVALID_PARAMETER);

    for (const IID* iid : {&IID_IUnknown, &IID_IMAPIProp, &IID_IMAPIPropData}) {
        void* object = nullptr;
        ASSERT_EQ(data_->QueryInterface(*iid, &object), S_OK);
        // A successful QueryInterface adds a reference, which must be dropped here or the object
        // would outlive TearDown's single release.
        static_cast<IUnknown*>(object)->Release();
    }
    void* object = nullptr;
    EXPECT_EQ(data_->QueryInterface(IID_IMessage, &object), E_NOINTERFACE);

    LPUNKNOWN unknown = nullptr;
    EXPECT_EQ(data_->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, &unknown), MAPI_E_NO_SUPPORT);
    LPMAPIERROR error = nullptr;
    EXPECT_EQ(data_->GetLastError(MAPI_E_NO_ACCESS, 0, &error), S_OK);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(data_->SaveChanges(0), S_OK);
}

}  // namespace
