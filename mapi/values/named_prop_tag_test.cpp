/*
 * Carries named property tags between two in-memory stores that number their names independently.
 * Names are first registered on the source, the tag is then mapped, and the result is compared
 * with the identifier the destination holds for the same name. Other cases make one store fail or
 * leave out a name and expect the tag back unchanged. The last test checks the in-memory store
 * itself, since the mapping cases rely on how it reports unknown names and identifiers.
 */
#include "mapi/values/named_prop_tag.h"

#include <gtest/gtest.h>

#include "mapi/values/provider_allocation.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

constexpr GUID kSet = {0x00062008, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kOtherSet = {0x00020329, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Both stores are released before the base class's TearDown, so that their own memory is not taken
// for a leak.
class NamedPropTagTest : public testing::MapiMemoryTest {
protected:
    void SetUp() override {
        MapiMemoryTest::SetUp();
        from_ = mapi::test::MemoryStore::Create();
        to_ = mapi::test::MemoryStore::Create();
    }
    void TearDown() override {
        from_->Release();
        to_->Release();
        MapiMemoryTest::TearDown();  // an answer's buffer not freed shows here
    }

    // The identifier `store` gives the name (made when absent).
    static ULONG IdOf(mapi::test::MemoryStore* store, MAPINAMEID name) {
        LPMAPINAMEID names[] = {&name};
        LPSPropTagArray tags = nullptr;
        EXPECT_EQ(store->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
        const ULONG id = PROP_ID(tags->aulPropTag[0]);
        MAPIFreeBuffer(tags);
        return id;
    }
    // The name points at `set` and does not copy it, so the set must outlive the name. The
    // file-level constants do.
    static MAPINAMEID ById(const GUID& set, LONG id) {
        MAPINAMEID name{const_cast<GUID*>(&set), MNID_ID, {}};
        name.Kind.lID = id;
        return name;
    }
    static MAPINAMEID ByText(const GUID& set, const char16_t* text) {
        MAPINAMEID name{const_cast<GUID*>(&set), MNID_STRING, {}};
        // The structure wants a non-const WCHAR pointer. The cast changes only the type, and the
        // text stays the caller's.
        name.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(text));
        return name;
    }

    mapi::test::MemoryStore* from_ = nullptr;
    mapi::test::MemoryStore* to_ = nullptr;
};

TEST_F(NamedPropTagTest, CarriesTheNameAndKeepsTheType) {
    const ULONG onSource = IdOf(from_, ById(kSet, 0x8503));
    // Fixes the identifier the destination hands out next, so that the expected tag can be written
    // as a number.
    to_->SetNextNamedId(0x8012);
    EXPECT_EQ(MapNamedPropTag(PROP_TAG(PT_STRING8, onSource), from_, to_), PROP_TAG(PT_STRING8, 0x8012));
    EXPECT_EQ(to_->IdsFromNamesCalls(), 1);
    // Known now: the same identifier again, whatever the type asked.
    EXPECT_EQ(MapNamedPropTag(PROP_TAG(PT_LONG, onSource), from_, to_), PROP_TAG(PT_LONG, 0x8012));
    // Asking the destination directly shows that the name itself was registered there, not just a
    // number returned.
    EXPECT_EQ(IdOf(to_, ById(kSet, 0x8503)), 0x8012u);

    // String names, and one name of another set that the destination holds already.
    const ULONG text = IdOf(from_, ByText(kOtherSet, u"Keywords"));
    const ULONG held = IdOf(to_, ByText(kOtherSet, u"Keywords"));
    // With equal identifiers an unmapped tag would pass the next check, so the two must differ
    // first.
    EXPECT_NE(text, held);
    EXPECT_EQ(MapNamedPropTag(PROP_TAG(PT_MV_UNICODE, text), from_, to_), PROP_TAG(PT_MV_UNICODE, held));
}

TEST_F(NamedPropTagTest, AnythingElseComesBackUnchanged) {
    // Registered on the source only. The destination has never seen this name, so mapping it needs
    // a new identifier there.
    const ULONG known = PROP_TAG(PT_LONG, IdOf(from_, ById(kSet, 0x8101)));
    struct Case {
        const char* name;
        ULONG tag;
        HRESULT sourceFailure;
        HRESULT destinationFailure;
    };
    const Case cases[] = {
        {"ordinary property", 0x0037001F, S_OK, S_OK},
        {"highest ordinary identifier", PROP_TAG(PT_LONG, 0x7FFF), S_OK, S_OK},
        {"identifier without a name", PROP_TAG(PT_LONG, 0x9000), S_OK, S_OK},
        {"source fails", known, MAPI_E_CALL_FAILED, S_OK},
        {"destination fails", known, S_OK, MAPI_E_NO_ACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for each case, so a failure from the case before does not
        // carry over.
        from_->FailNamedProps(c.sourceFailure);
        to_->FailNamedProps(c.destinationFailure);
        EXPECT_EQ(MapNamedPropTag(c.tag, from_, to_), c.tag);
    }
    // Failures are switched off, so the null object alone explains the unchanged tag in the next
    // two checks.
    from_->FailNamedProps(S_OK);
    to_->FailNamedProps(S_OK);
    EXPECT_EQ(MapNamedPropTag(known, nullptr, to_), known);
    EXPECT_EQ(MapNamedPropTag(known, from_, nullptr), known);
    // The three calls come from the 0x9000 case and the two failing-store cases. The two ordinary
    // identifiers and the two null objects return before the source is asked.
    EXPECT_EQ(from_->NamesFromIdsCalls(), 3) << "ordinary identifiers never reach the stores";

    // A destination that answers PT_ERROR for the name (here: out of identifiers) must not turn
    // the tag into PROP_TAG(PT_ERROR, 0).
    to_->SetNextNamedId(0xFFFF);
    EXPECT_EQ(MapNamedPropTag(known, from_, to_), known);
}

TEST_F(NamedPropTagTest, StoreAnswersNamesAndRefusesUnknownOnesWithoutCreate) {
    const ULONG id = IdOf(from_, ById(kSet, 7));
    // One identifier has a name and the other has none, so the answer is partly successful.
    SizedSPropTagArray<2> asked{2, {PROP_TAG(PT_LONG, id), PROP_TAG(PT_LONG, 0x9999)}};
    LPSPropTagArray tags = asked.AsTagArray();
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    ASSERT_EQ(from_->GetNamesFromIDs(&tags, nullptr, 0, &count, &names), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 2u);
    ASSERT_NE(names[0], nullptr);
    EXPECT_EQ(names[0]->ulKind, MNID_ID);
    EXPECT_EQ(names[0]->Kind.lID, 7);
    EXPECT_TRUE(IsEqualGUID(*names[0]->lpguid, kSet));
    // The unknown identifier still takes up a position, so names line up with the tags asked for.
    // This is the null entry that TryMapNamedPropTag has to check for.
    EXPECT_EQ(names[1], nullptr);
    MAPIFreeBuffer(names);

    MAPINAMEID unknown = ByText(kSet, u"absent");
    LPMAPINAMEID list[] = {&unknown};
    LPSPropTagArray ids = nullptr;
    // Without MAPI_CREATE the absent name is not registered. The call succeeds with a warning and
    // puts an error tag in its place.
    ASSERT_EQ(from_->GetIDsFromNames(1, list, 0, &ids), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(ids->aulPropTag[0], PROP_TAG(PT_ERROR, 0));
    MAPIFreeBuffer(ids);
}

}  // namespace
}  // namespace sorvan
