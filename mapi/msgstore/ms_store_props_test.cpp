// The store's properties over the fake back end: the computed list, the display name in both
// forms, the store object's own address, what SetProps refuses or ignores, a failing save, and the
// receive-folder settings' interface check.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/folder_name_utf7.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::kIpmSubtree;
using testing::StoreObject;

// Repeated here because the store's own constants sit in an unnamed namespace and cannot be
// reached; a change there must be made here too.
constexpr ULONG kMsgStoreObject = 0x66140014;
constexpr ULONG kReceiveFolderSettings = 0x3615000D;
constexpr ULONG kStoreOffline = 0x6632000B;
constexpr ULONG kValidFolderMask = 0x35DF0003;
constexpr ULONG kStoreState = 0x340E0003;

class StorePropsTest : public testing::StoreSuite {
protected:
    // One value of the store; the array is freed by the caller through `values`.
    static SPropValue* GetOne(CMsgStore* store, ULONG tag, HRESULT* result, SPropValue** values) {
        // SizedSPropTagArray has the layout of SPropTagArray with room for a fixed number of tags,
        // which is what makes the cast below work.
        SizedSPropTagArray<1> tags = {1, {tag}};
        ULONG count = 0;
        *result = store->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, values);
        // Null unless exactly one value came back. A warning counts as success, so a test that
        // needs a clean read also checks the result or the returned tag.
        return SUCCEEDED(*result) && count == 1 ? &(*values)[0] : nullptr;
    }
};

TEST_F(StorePropsTest, AllPropertiesListEveryComputedTagOnce) {
    CMsgStore* store = MakeStore();
    ULONG count = 0;
    SPropValue* values = nullptr;
    // A null tag array asks for all properties, stored and computed.
    const HRESULT result = store->GetProps(nullptr, MAPI_UNICODE, &count, &values);
    // The warning is accepted because a single property may come back as an error without spoiling
    // the listing.
    ASSERT_TRUE(result == S_OK || result == MAPI_W_ERRORS_RETURNED) << std::hex << result;
    std::set<ULONG> ids;
    for (ULONG k = 0; k < count; ++k) {
        // Compares IDs rather than tags, so a property listed once as narrow and once as wide text
        // also counts as a duplicate.
        EXPECT_TRUE(ids.insert(PROP_ID(values[k].ulPropTag)).second) << std::hex << values[k].ulPropTag;
    }
    // A lower bound, because stored properties may add to the 32 computed ones.
    EXPECT_GE(count, 32u);
    for (ULONG tag : {PR_STORE_ENTRYID, PR_IPM_SUBTREE_ENTRYID, PR_DISPLAY_NAME_W, ULONG{0x66190102},
                      ULONG{0x3417001F}}) {
        EXPECT_EQ(ids.count(PROP_ID(tag)), 1u) << std::hex << tag;
    }
    MAPIFreeBuffer(values);

    SPropTagArray* list = nullptr;
    ASSERT_EQ(store->GetPropList(0, &list), S_OK);
    EXPECT_GE(list->cValues, 32u);
    MAPIFreeBuffer(list);
}

// Reads each property in a call of its own and compares it by type: bytes for binary, the boolean
// member for booleans and the long for the rest. The unused one of number and bytes stays at its
// default.
TEST_F(StorePropsTest, ComputedValuesFollowTheSessionAndTheStore) {
    CMsgStore* store = MakeStore();
    struct Case {
        const char* name;
        ULONG tag;
        LONG number;
        std::vector<BYTE> bytes;
    };
    const StoreEntryId subtree = StoreObject(3, kIpmSubtree);
    const auto* subtreeBytes = reinterpret_cast<const BYTE*>(&subtree);
    const Case cases[] = {
        {"support mask", PR_STORE_SUPPORT_MASK, 0x53BFD, {}},
        {"valid folders", kValidFolderMask, 255, {}},
        {"state", kStoreState, 0x01000000, {}},
        {"object type", PR_OBJECT_TYPE, MAPI_STORE, {}},
        {"access", PR_ACCESS, 0x3F, {}},
        {"access level", PR_ACCESS_LEVEL, MAPI_ACCESS_MODIFY, {}},
        {"receive folder settings", kReceiveFolderSettings, 0, {}},
        {"offline", kStoreOffline, FALSE, {}},
        {"entry ID", PR_ENTRYID, 0, kWrapped},
        {"store entry ID", PR_STORE_ENTRYID, 0, kWrapped},
        {"IPM subtree", PR_IPM_SUBTREE_ENTRYID, 0, std::vector<BYTE>(subtreeBytes, subtreeBytes + 36)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HRESULT result = S_OK;
        SPropValue* values = nullptr;
        const SPropValue* value = GetOne(store, c.tag, &result, &values);
        ASSERT_EQ(result, S_OK);
        ASSERT_NE(value, nullptr);
        // A property that failed would carry the error type in its tag, so this has to hold before
        // the value is read.
        EXPECT_EQ(value->ulPropTag, c.tag);
        if (PROP_TYPE(c.tag) == PT_BINARY) {
            EXPECT_EQ(std::vector<BYTE>(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb),
                      c.bytes);
        } else if (PROP_TYPE(c.tag) == PT_BOOLEAN) {
            EXPECT_EQ(value->Value.b, c.number);
        } else {
            EXPECT_EQ(value->Value.l, c.number);
        }
        MAPIFreeBuffer(values);
    }
}

// Reads the name in both forms, decodes the narrow one and expects the wide one back whole, so a
// narrow text cut short fails the test.
TEST_F(StorePropsTest, TheNarrowDisplayNameIsTheWholeModifiedUtf7OfTheWideOne) {
    struct Case {
        const char* name;
        std::u16string account;
    };
    std::u16string mixed;
    // Each umlaut stands between ASCII letters and needs a shift sequence of its own. The pair of
    // a and U+00FC becomes a&APw-, six bytes for two characters, so these 80 characters take 240
    // bytes. The 30 ideographs of the case before share one sequence and take 82.
    for (int k = 0; k < 40; ++k) {
        mixed += u"a\u00FC";
    }
    const Case cases[] = {
        {"ASCII", u"alice"},
        {"umlauts", u"J\u00FCrgen M\u00FCller"},
        {"only non-ASCII", std::u16string(30, u'\u4E2D')},
        {"alternating, the longest encoding", mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMsgStore* store = MakeStore(false, u"mail.example.com", c.account);
        HRESULT result = S_OK;
        SPropValue* wideValues = nullptr;
        const SPropValue* wide = GetOne(store, PR_DISPLAY_NAME_W, &result, &wideValues);
        ASSERT_NE(wide, nullptr);
        const std::u16string expected(reinterpret_cast<const char16_t*>(wide->Value.lpszW));
        // Looks for the account inside the name, because the format puts the brand into it as
        // well.
        EXPECT_NE(expected.find(c.account), std::u16string::npos);
        SPropValue* narrowValues = nullptr;
        const SPropValue* narrow = GetOne(store, PR_DISPLAY_NAME_A, &result, &narrowValues);
        ASSERT_NE(narrow, nullptr);
        ASSERT_EQ(narrow->ulPropTag, PR_DISPLAY_NAME_A);
        // One more than the text for the terminator; a decoded name longer than the wide one would
        // not fit.
        std::vector<WCHAR> decoded(expected.size() + 1);
        ASSERT_EQ(DecodeModifiedUtf7(narrow->Value.lpszA, decoded.data(), static_cast<int>(decoded.size())),
                  S_OK);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(decoded.data())), expected);
        MAPIFreeBuffer(wideValues);
        MAPIFreeBuffer(narrowValues);
    }
}

// With an empty account no user text is left, so the name must be the product title alone, without
// the format.
TEST_F(StorePropsTest, WithoutAnyNameTheDisplayNameIsTheProductCaption) {
    CMsgStore* store = MakeStore(false, u"mail.example.com", u"");
    HRESULT result = S_OK;
    SPropValue* values = nullptr;
    const SPropValue* value = GetOne(store, PR_DISPLAY_NAME_W, &result, &values);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value->Value.lpszW)),
              win32::Utf8ToUtf16(ProductTitle()));
    MAPIFreeBuffer(values);
}

TEST_F(StorePropsTest, TheStoreObjectTagAddsOneReference) {
    CMsgStore* store = MakeStore();
    store->AddRef();
    // Release returns the remaining count, so an AddRef and Release pair reads it without changing
    // it.
    const ULONG before = store->Release();
    HRESULT result = S_OK;
    SPropValue* values = nullptr;
    const SPropValue* value = GetOne(store, kMsgStoreObject, &result, &values);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(reinterpret_cast<CMsgStore*>(static_cast<std::uintptr_t>(value->Value.li.QuadPart)), store);
    store->AddRef();
    // Exactly one more than before: the reference that came with the value.
    EXPECT_EQ(store->Release(), before + 1);
    // Gives back the reference received through the property, which freeing the array below would
    // not do.
    store->Release();
    MAPIFreeBuffer(values);
}

// Sends one property that is refused and one that is ignored. The call succeeds, and only the
// refused one appears among the problems.
TEST_F(StorePropsTest, SetPropsRefusesSpecialFoldersAndIgnoresTheDisplayName) {
    CMsgStore* store = MakeStore();
    StoreEntryId other = StoreObject(3, 999);
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_IPM_SUBTREE_ENTRYID;
    values[0].Value.bin.cb = kStoreEntryIdSize;
    values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&other);
    values[1].ulPropTag = PR_DISPLAY_NAME_W;
    values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Mine"));
    // SetProps saves even when it has stored nothing, so the save needs an answer here too.
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(store->SetProps(2, values, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    // The index is the position in the caller's array, here the subtree entry ID; the display name
    // at index 1 is passed over without a problem.
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    MAPIFreeBuffer(problems);
    // The store may have no property table at all, as nothing was stored; that proves the point as
    // well as a table without the name.
    EXPECT_EQ(store->Props() == nullptr ? nullptr : store->Props()->GetEntry(PR_DISPLAY_NAME_W, nullptr),
              nullptr);
}

TEST_F(StorePropsTest, AFailingSaveIsReturnedAndTheValueStaysChanged) {
    CMsgStore* store = MakeStore();
    SPropValue comment{};
    comment.ulPropTag = PR_COMMENT_W;
    comment.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"note"));
    fake_->ScriptResult(BackEndOp::kSaveProps, MAPI_E_NETWORK_ERROR);
    // No problem array is passed, so the return code is the only way the failure can show.
    EXPECT_EQ(store->SetProps(1, &comment, nullptr), MAPI_E_NETWORK_ERROR);
    ASSERT_NE(store->Props(), nullptr);
    // Still marked as changed, the value is known not to have reached the server.
    EXPECT_NE(store->Props()->GetFlags(PR_COMMENT_W) & kPropChanged, 0u);

    // Scripted again for the save inside DeleteProps, which must report its failure in the same
    // way.
    fake_->ScriptResult(BackEndOp::kSaveProps, MAPI_E_NETWORK_ERROR);
    SizedSPropTagArray<1> tags = {1, {PR_COMMENT_W}};
    EXPECT_EQ(store->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), MAPI_E_NETWORK_ERROR);
}

TEST_F(StorePropsTest, TheReceiveFolderSettingsOpenOnlyAsATable) {
    CMsgStore* store = MakeStore();
    LPUNKNOWN object = nullptr;
    // An interface the table does not offer is refused by OpenProperty itself.
    EXPECT_EQ(store->OpenProperty(kReceiveFolderSettings, &IID_IMAPIFolder, 0, 0, &object), E_NOINTERFACE);
    // Asked properly, the receive-folder table; here the back end cannot build it, and its
    // failure is the answer.
    EXPECT_EQ(store->OpenProperty(kReceiveFolderSettings, &IID_IMAPITable, 0, 0, &object), MAPI_E_NO_SUPPORT);
    // Neither failed call may leave a pointer behind that a caller would then try to release.
    EXPECT_EQ(object, nullptr);
}

}  // namespace
}  // namespace sorvan
