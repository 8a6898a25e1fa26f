/*
 * Drives a NamedPropCache against a scripted FakeBackEnd, checking both the tags or names it
 * returns and how many requests reach the back end. NumberingServer supplies scripted replies to
 * identifier requests and records what was asked. The fixture loads the well-known names before
 * each test, so a test starts with a filled table and its call counts at zero. A reply has to be
 * scripted before the call that will use it. The last test swaps in its own replies and two
 * threads to check lock order.
 */
#include "mapi/common/backend/named_prop_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace sorvan {
namespace {

constexpr GUID kSet = MakeOleGuid(0x00062008);
constexpr ULONG kSignature = 0x11223344;

// Lets unique_ptr give its reference back through Release() instead of deleting the object.
struct FakeDeleter {
    void operator()(FakeBackEnd* fake) const { fake->Release(); }
};

// A server that numbers names from 0x8100 in the order it first hears of them (kept per name),
// answers with `mapping` as its first number, and knows the names it numbered.
class NumberingServer {
public:
    explicit NumberingServer(FakeBackEnd* fake) : fake_(fake) {}

    // Queues `times` replies, each good for one request. The closures keep a raw `this`, so the
    // server object has to live as long as the fake may still run them.
    void AnswerIds(int times, ULONG mapping = kSignature) {
        for (int i = 0; i < times; ++i) {
            fake_->ScriptGetNamedPropIds([this, mapping](ULONG count, const ULONG* positions,
                                                         const MAPINAMEID* const* names, SPropTagArray* tags,
                                                         ULONG* sent, ULONG) {
                // The caller's signature is read here, before the same variable is overwritten
                // with `mapping` below.
                sentMappings.push_back(*sent);
                counts.push_back(count);
                // `count` is the length of `positions`, not of `names`. Both `names` and `tags`
                // are indexed through positions[k], so a request for the second of two names has
                // count 1 and positions {1}, and the first tag stays untouched.
                for (ULONG k = 0; k < count; ++k) {
                    const std::string key = Key(*names[positions[k]]);
                    // Being present in `zero` is what counts, not the stored value. The check
                    // comes before the numbering, so it also overrides a name numbered earlier,
                    // and a refused name uses up no number.
                    if (zero.count(key) != 0) {
                        tags->aulPropTag[positions[k]] = 0;
                        continue;
                    }
                    // The size is taken before the insertion, and emplace leaves an existing entry
                    // alone, so a repeated name keeps its number. After the fixture's 109
                    // well-known names the next new one gets 0x8100 + 109 = 0x816D.
                    auto [it, added] = ids.emplace(key, 0x8100 + static_cast<ULONG>(ids.size()));
                    tags->aulPropTag[positions[k]] = PROP_TAG(0, it->second);
                }
                *sent = mapping;
                return S_OK;
            });
        }
    }

    // Builds the key from the raw GUID bytes, a kind letter and the value. The letter keeps the
    // number 5 apart from the string "5" in the same set. The pointed-to GUID is compared by
    // content, so two copies of a set give one key.
    static std::string Key(const MAPINAMEID& name) {
        std::string key(reinterpret_cast<const char*>(name.lpguid), sizeof(GUID));
        if (name.ulKind == MNID_STRING) {
            const std::u16string text(reinterpret_cast<const char16_t*>(name.Kind.lpwstrName));
            key += "s" + std::string(text.begin(), text.end());
        } else {
            key += "n" + std::to_string(name.Kind.lID);
        }
        return key;
    }

    // Its size yields the next number, so removing an entry would hand out a number twice.
    std::map<std::string, ULONG> ids;
    std::map<std::string, int> zero;  // names the server answers with 0
    // The signature each request carried. SetUp does not clear it, so the first entry belongs to
    // the fixture's load and tests look at back().
    std::vector<ULONG> sentMappings;
    // How many names each request asked for; SetUp empties it after its own load.
    std::vector<ULONG> counts;

private:
    FakeBackEnd* fake_;
};

// The result borrows `set`, which must outlive it. The default is a constant with static storage,
// and the const_cast is needed because MAPINAMEID holds a non-const pointer.
MAPINAMEID Numbered(LONG number, const GUID* set = &kSet) {
    MAPINAMEID name{};
    name.lpguid = const_cast<GUID*>(set);
    name.ulKind = MNID_ID;
    name.Kind.lID = number;
    return name;
}

// Keeps the pointer to `text` without copying, so callers pass literals.
MAPINAMEID Named(const char16_t* text, const GUID* set = &kSet) {
    MAPINAMEID name{};
    name.lpguid = const_cast<GUID*>(set);
    name.ulKind = MNID_STRING;
    name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
    return name;
}

class NamedPropCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        fake_.reset(FakeBackEnd::Create());
        cache_ = std::make_unique<NamedPropCache>(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, fake_.get());
        server_ = std::make_unique<NumberingServer>(fake_.get());
        // Load sends one request, so one reply is queued first. The clearing afterwards makes the
        // counts in the tests cover their own requests alone.
        server_->AnswerIds(1);
        ASSERT_EQ(cache_->Load(kSignature), S_OK);
        fake_->ClearCalls();
        server_->counts.clear();
    }
    void TearDown() override {
        // The cache was given the raw back end pointer and the allocators, so it goes first, then
        // the fake, and the installed allocators are withdrawn last. `server_` is still alive when
        // the fake, whose queued replies point at it, is released.
        cache_.reset();
        fake_.reset();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    // GetPropIds of `names`; the tags, or empty on a null array.
    std::vector<ULONG> Ids(std::vector<MAPINAMEID> names, ULONG flags, HRESULT expected, ULONG signature = kSignature) {
        // Holds pointers into `names`, which is this function's own copy and does not grow while
        // they are in use.
        std::vector<MAPINAMEID*> list;
        for (MAPINAMEID& name : names) {
            list.push_back(&name);
        }
        SPropTagArray* tags = nullptr;
        EXPECT_EQ(cache_->GetPropIds(static_cast<ULONG>(list.size()), list.data(), flags, signature, &tags), expected);
        std::vector<ULONG> out;
        // Tested independently of the result code, because a warning or a failure can still come
        // with an array. This function owns that array and frees it.
        if (tags != nullptr) {
            out.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
            MAPIFreeBuffer(tags);
        }
        return out;
    }

    std::unique_ptr<FakeBackEnd, FakeDeleter> fake_;
    std::unique_ptr<NamedPropCache> cache_;
    std::unique_ptr<NumberingServer> server_;
};

TEST_F(NamedPropCacheTest, LoadAsksForAllWellKnownNamesEveryTime) {
    ASSERT_EQ(cache_->WellKnownTags()->cValues, 109u);
    const ULONG* known = cache_->WellKnownTags()->aulPropTag;
    EXPECT_EQ(known[0], PROP_TAG(0, 0x8100));
    EXPECT_EQ(known[108], PROP_TAG(0, 0x8100 + 108));
    // The records in their order: entry 101 is the one string name.
    const MAPINAMEID* names = WellKnownNames();
    EXPECT_EQ(names[0].Kind.lID, 0x8506);
    EXPECT_EQ(*names[15].lpguid, MakeOleGuid(0x00062002));
    EXPECT_EQ(names[43].Kind.lID, 0x001A);
    EXPECT_EQ(names[101].ulKind, MNID_STRING);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(names[101].Kind.lpwstrName)), u"Keywords");
    EXPECT_EQ(*names[101].lpguid, PS_PUBLIC_STRINGS);
    EXPECT_EQ(names[107].Kind.lID, 0x802E);
    EXPECT_EQ(names[108].Kind.lID, 0x8B00);

    // The table already holds these names from SetUp, yet the second Load must ask for all 109
    // again.
    server_->AnswerIds(1);
    EXPECT_EQ(cache_->Load(kSignature), S_OK);
    EXPECT_EQ(server_->counts, (std::vector<ULONG>{109}));
    // Served by the table afterwards.
    EXPECT_EQ(Ids({Numbered(0x8506)}, 0, S_OK), (std::vector<ULONG>{PROP_TAG(0, 0x8100)}));
    // The one request is the second Load's; the look-up just above added none.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 1u);
}

TEST_F(NamedPropCacheTest, LoadWithUnresolvedNamesWarnsAndMarksThem) {
    // Entry 101 was numbered during SetUp, so this also shows that a later Load overwrites a good
    // tag with PT_ERROR.
    server_->zero[NumberingServer::Key(WellKnownNames()[101])] = 1;
    server_->AnswerIds(1);
    EXPECT_EQ(cache_->Load(kSignature), MAPI_W_ERRORS_RETURNED);
    const ULONG* known = cache_->WellKnownTags()->aulPropTag;
    EXPECT_EQ(known[101], PT_ERROR);
    EXPECT_NE(known[100], PT_ERROR);
}

TEST_F(NamedPropCacheTest, SecondLookUpIsServedFromTheTable) {
    // Two replies serve three look-ups, since the middle one must not reach the server.
    server_->AnswerIds(2);
    const std::vector<ULONG> first = Ids({Named(u"X-Color"), Numbered(0x9000)}, MAPI_CREATE, S_OK);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 1u);
    // Asked in reverse order and without MAPI_CREATE: the tags follow the order of the request,
    // and a known name needs no create flag.
    EXPECT_EQ(Ids({Numbered(0x9000), Named(u"X-Color")}, 0, S_OK), (std::vector<ULONG>{first[1], first[0]}));
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 1u);
    // Only the missing one is asked for, at its own position.
    Ids({Named(u"X-Color"), Named(u"X-Size")}, MAPI_CREATE, S_OK);
    EXPECT_EQ(server_->counts, (std::vector<ULONG>{2, 1}));
}

TEST_F(NamedPropCacheTest, ANameOfAnotherSignatureIsNotFound) {
    server_->AnswerIds(1);
    Ids({Named(u"X-Color")}, MAPI_CREATE, S_OK);
    // Scripting a failure makes the request visible: had the cache used the row stored under
    // kSignature, the result would have been S_OK.
    fake_->ScriptResult(BackEndOp::kGetNamedPropIds, SORVAN_E_FAILED_VYNGETID);
    EXPECT_EQ(Ids({Named(u"X-Color")}, 0, SORVAN_E_FAILED_VYNGETID, 0x55667788), (std::vector<ULONG>{PT_ERROR}));
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 2u);
}

TEST_F(NamedPropCacheTest, IdentifierZeroLeavesPtErrorAndWarns) {
    server_->zero[NumberingServer::Key(Named(u"X-Refused"))] = 1;
    server_->AnswerIds(1);
    const std::vector<ULONG> tags = Ids({Named(u"X-Ok"), Named(u"X-Refused")}, MAPI_CREATE, MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(tags.size(), 2u);
    // A resolved tag has type 0 and carries just the identifier, whereas an unresolved one is the
    // bare PT_ERROR with identifier 0.
    EXPECT_EQ(PROP_TYPE(tags[0]), 0u);
    EXPECT_EQ(tags[1], PT_ERROR);
}

TEST_F(NamedPropCacheTest, ServerReplacesTheSignatureInUse) {
    // The reply carries a signature other than the one sent. The request must still go out with
    // the old one, and the cache takes over the new one from the reply.
    server_->AnswerIds(1, 0xABCD0001);
    Ids({Named(u"X-Color")}, MAPI_CREATE, S_OK);
    EXPECT_EQ(server_->sentMappings.back(), kSignature);
    EXPECT_EQ(cache_->Signature(), 0xABCD0001u);
    // The row went in under the new signature.
    EXPECT_EQ(Ids({Named(u"X-Color")}, 0, S_OK, 0xABCD0001).size(), 1u);
    // Still one request, so the look-up under 0xABCD0001 was answered by the row just stored.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 1u);
}

TEST_F(NamedPropCacheTest, WithoutABackEndMissingNamesAreNotSupported) {
    NamedPropCache alone(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr);
    EXPECT_EQ(alone.Load(kSignature), MAPI_E_NO_SUPPORT);
    MAPINAMEID name = Named(u"X-A");
    MAPINAMEID* list[] = {&name};
    SPropTagArray* tags = nullptr;
    EXPECT_EQ(alone.GetPropIds(1, list, 0, kSignature, &tags), MAPI_E_NO_SUPPORT);
    // The array is handed out despite the failure code, so the caller must free it even then.
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ(tags->aulPropTag[0], PT_ERROR);
    MAPIFreeBuffer(tags);
}

TEST_F(NamedPropCacheTest, GetPropIdBeforeLoadIsNotInitialized) {
    NamedPropCache fresh(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr);
    ULONG id = 0;
    EXPECT_EQ(fresh.GetPropId(kSignature, kSet, nullptr, 5, MNID_ID, &id, 0), MAPI_E_NOT_INITIALIZED);
}

TEST_F(NamedPropCacheTest, LocalIdentifiersRunFromF000ToFFFE) {
    ULONG id = 0;
    // Runs 0xFFFF - 0xF000 = 4095 times, giving 0xF000 up to 0xFFFE; 0xFFFF is not handed out.
    // ASSERT ends the test at the first wrong value instead of reporting thousands.
    for (ULONG n = 0; n < 0xFFFF - 0xF000; ++n) {
        ASSERT_EQ(cache_->GetPropId(kSignature, kSet, nullptr, 0x10000 + n, MNID_ID, &id,
                                    kNamedInsert | kNamedAssignLocal),
                  S_OK);
        ASSERT_EQ(id, 0xF000 + n);
    }
    EXPECT_EQ(id, 0xFFFEu);
    // A 4096th new name finds the range used up and must fail rather than wrap round or reuse an
    // identifier.
    EXPECT_EQ(cache_->GetPropId(kSignature, kSet, nullptr, 0x20000, MNID_ID, &id, kNamedInsert | kNamedAssignLocal),
              MAPI_E_NOT_ENOUGH_RESOURCES);
    // An existing name is still found.
    EXPECT_EQ(cache_->GetPropId(kSignature, kSet, nullptr, 0x10005, MNID_ID, &id, kNamedInsert | kNamedAssignLocal),
              S_OK);
    // Name 0x10005 was inserted at n = 5, hence 0xF000 + 5. The search for an existing row comes
    // before any assignment, so a full range does no harm here.
    EXPECT_EQ(id, 0xF005u);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 0u);
}

TEST_F(NamedPropCacheTest, GetPropIdFlags) {
    // With kNamedInsert alone `id` is an input, the identifier to store. The miss on the next line
    // must therefore leave it at 0x8888, or the insertion would store something else.
    ULONG id = 0x8888;
    EXPECT_EQ(cache_->GetPropId(kSignature, kSet, u"X-New", 0, MNID_STRING, &id, 0), MAPI_E_NOT_FOUND);
    EXPECT_EQ(cache_->GetPropId(kSignature, kSet, u"X-New", 0, MNID_STRING, &id, kNamedInsert), S_OK);
    ULONG found = 0;
    EXPECT_EQ(cache_->GetPropId(kSignature, kSet, u"X-New", 0, MNID_STRING, &found, 0), S_OK);
    EXPECT_EQ(found, 0x8888u);
    // Another property set is another name.
    const GUID other = MakeOleGuid(0x00062004);
    EXPECT_EQ(cache_->GetPropId(kSignature, other, u"X-New", 0, MNID_STRING, &found, 0), MAPI_E_NOT_FOUND);
}

TEST_F(NamedPropCacheTest, ARowWithTheSameIdentifierReplacesTheEarlierOne) {
    ULONG id = 0x9100;
    ASSERT_EQ(cache_->GetPropId(kSignature, kSet, u"X-First", 0, MNID_STRING, &id, kNamedInsert), S_OK);
    // Another signature's name under the same identifier: the table keeps one row per identifier.
    ASSERT_EQ(cache_->GetPropId(0x99, kSet, u"X-Second", 0, MNID_STRING, &id, kNamedInsert), S_OK);
    ULONG found = 0;
    // The first row is gone although the two names have different signatures, so identifiers are
    // unique across the whole table and not per signature.
    EXPECT_EQ(cache_->GetPropId(kSignature, kSet, u"X-First", 0, MNID_STRING, &found, 0), MAPI_E_NOT_FOUND);
    EXPECT_EQ(cache_->GetPropId(0x99, kSet, u"X-Second", 0, MNID_STRING, &found, 0), S_OK);
    EXPECT_EQ(found, 0x9100u);
    // Names are exact: another case is another name.
    EXPECT_EQ(cache_->GetPropId(0x99, kSet, u"x-second", 0, MNID_STRING, &found, 0), MAPI_E_NOT_FOUND);
}

TEST_F(NamedPropCacheTest, NamesFromTheTableThenFromTheServer) {
    server_->AnswerIds(1);
    const std::vector<ULONG> ids = Ids({Named(u"X-Color"), Numbered(0x9001)}, MAPI_CREATE, S_OK);
    ULONG unknownA = PROP_TAG(PT_LONG, 0x8F00);
    ULONG unknownB = PROP_TAG(PT_LONG, 0x8F01);
    // Known and unknown tags alternate, so the request must carry positions 1 and 3. The tags in
    // `ids` have type 0, so OR-ing a type in completes them: 0x816D0000 becomes 0x816D001F.
    SizedSPropTagArray<4> tags = {4, {ids[0] | PT_UNICODE, unknownA, ids[1] | PT_LONG, unknownB}};
    fake_->ScriptGetNamesFromPropIds([](ULONG count, const ULONG* positions, const ULONG* asked, ULONG, const GUID*,
                                        ULONG, ULONG, MAPINAMEID** results) {
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(positions[0], 1u);
        EXPECT_EQ(positions[1], 3u);
        // The server names only the first one.
        void* record = nullptr;
        // Allocated as a part of `results`, so the single MAPIFreeBuffer of the array below frees
        // this record too.
        EXPECT_EQ(MAPIAllocateMore(sizeof(MAPINAMEID), results, &record), S_OK);
        *static_cast<MAPINAMEID*>(record) = Numbered(0x7777);
        results[positions[0]] = static_cast<MAPINAMEID*>(record);
        return S_OK;
    });
    ULONG count = 0;
    MAPINAMEID** names = nullptr;
    EXPECT_EQ(cache_->GetNames(tags.AsTagArray(), nullptr, 0, kSignature, &count, &names), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 4u);
    ASSERT_NE(names[0], nullptr);
    EXPECT_EQ(names[0]->ulKind, MNID_STRING);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(names[0]->Kind.lpwstrName)), u"X-Color");
    ASSERT_NE(names[1], nullptr);
    EXPECT_EQ(names[1]->Kind.lID, 0x7777);
    ASSERT_NE(names[2], nullptr);
    EXPECT_EQ(names[2]->Kind.lID, 0x9001);
    EXPECT_EQ(*names[2]->lpguid, kSet);
    EXPECT_EQ(names[3], nullptr);
    // The tag that stayed unnamed keeps its identifier and has its type changed to PT_ERROR in the
    // caller's own array; the one the server named keeps PT_LONG.
    EXPECT_EQ(tags.aulPropTag[3], PROP_TAG(PT_ERROR, 0x8F01));
    EXPECT_EQ(tags.aulPropTag[1], unknownA);
    MAPIFreeBuffer(names);
    // The server's answer went into the table.
    SizedSPropTagArray<1> again = {1, {unknownA}};
    // This time a property set is passed. The stored row belongs to kSet, so it matches and no
    // second request goes out.
    EXPECT_EQ(cache_->GetNames(again.AsTagArray(), &kSet, 0, kSignature, &count, &names), S_OK);
    EXPECT_EQ(names[0]->Kind.lID, 0x7777);
    MAPIFreeBuffer(names);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamesFromPropIds), 1u);
}

TEST_F(NamedPropCacheTest, FailedNameRequestMarksEveryMissingTag) {
    // The request as a whole fails, so both tags must turn to PT_ERROR, each keeping its
    // identifier: 0x0037001F becomes 0x0037000A.
    fake_->ScriptResult(BackEndOp::kGetNamesFromPropIds, SORVAN_E_FAILED_VYNGETNAME);
    // A standard tag without a property set is looked up like any other.
    SizedSPropTagArray<2> tags = {2, {PROP_TAG(PT_LONG, 0x8F00), 0x0037001F}};
    ULONG count = 0;
    MAPINAMEID** names = nullptr;
    EXPECT_EQ(cache_->GetNames(tags.AsTagArray(), nullptr, 0, kSignature, &count, &names), SORVAN_E_FAILED_VYNGETNAME);
    EXPECT_EQ(tags.aulPropTag[0], PROP_TAG(PT_ERROR, 0x8F00));
    EXPECT_EQ(tags.aulPropTag[1], PROP_TAG(PT_ERROR, 0x0037));
    MAPIFreeBuffer(names);
}

TEST_F(NamedPropCacheTest, NamedTagsAndMapiNames) {
    // Identifiers from 0x8000 up are named ones, so 0x8001 and 0xF002 go to NamedTagsOf and 0x0037
    // and 0x1000 to MapiNamesOf.
    SizedSPropTagArray<4> tags = {4, {0x0037001F, 0x80010003, 0x1000001F, 0xF0020102}};
    SPropTagArray* named = nullptr;
    ASSERT_EQ(cache_->NamedTagsOf(tags.AsTagArray(), &named), S_OK);
    ASSERT_EQ(named->cValues, 2u);
    const ULONG* namedTags = named->aulPropTag;
    // The property type is stripped: 0x80010003 comes back as 0x80010000.
    EXPECT_EQ(namedTags[0], 0x80010000u);
    EXPECT_EQ(namedTags[1], 0xF0020000u);
    MAPIFreeBuffer(named);
    SizedSPropTagArray<1> none = {1, {0x0037001F}};
    // Having no named tag is a success with an empty array, which still has to be freed.
    ASSERT_EQ(cache_->NamedTagsOf(none.AsTagArray(), &named), S_OK);
    EXPECT_EQ(named->cValues, 0u);
    MAPIFreeBuffer(named);

    SPropTagArray* standard = nullptr;
    MAPINAMEID** names = nullptr;
    ULONG count = 0;
    // The standard tags keep their types, and names[i] describes standard[i] as a number in
    // PS_MAPI. The two arrays are separate allocations, each freed by itself.
    ASSERT_EQ(cache_->MapiNamesOf(tags.AsTagArray(), &standard, &names, &count), S_OK);
    ASSERT_EQ(count, 2u);
    const ULONG* standardTags = standard->aulPropTag;
    EXPECT_EQ(standardTags[0], 0x0037001Fu);
    EXPECT_EQ(standardTags[1], 0x1000001Fu);
    EXPECT_EQ(*names[0]->lpguid, PS_MAPI);
    EXPECT_EQ(names[0]->ulKind, MNID_ID);
    EXPECT_EQ(names[0]->Kind.lID, 0x0037);
    EXPECT_EQ(names[1]->Kind.lID, 0x1000);
    MAPIFreeBuffer(standard);
    MAPIFreeBuffer(names);
}

TEST_F(NamedPropCacheTest, ReaderInterfaceAsksTheServerOnceWithTheSignatureInUse) {
    // Calls go through the base interface, which takes no signature, so the cache has to supply
    // its current one.
    NamedPropLookup& lookup = *cache_;
    server_->AnswerIds(1);
    std::uint16_t id = 0;
    ASSERT_EQ(lookup.GetPropId(kPsInternetHeaders, reinterpret_cast<const WCHAR*>(u"x-mailer"), true, &id), S_OK);
    std::uint16_t again = 0;
    ASSERT_EQ(lookup.GetPropId(kPsInternetHeaders, reinterpret_cast<const WCHAR*>(u"x-mailer"), false, &again), S_OK);
    EXPECT_EQ(again, id);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 1u);
    EXPECT_EQ(server_->sentMappings.back(), kSignature);
    // The back end's error code must reach the reader unchanged.
    fake_->ScriptResult(BackEndOp::kGetNamedPropIds, SORVAN_E_FAILED_VYNGETID);
    EXPECT_EQ(lookup.GetPropId(kPsInternetHeaders, reinterpret_cast<const WCHAR*>(u"x-other"), true, &again),
              SORVAN_E_FAILED_VYNGETID);
}

// A reply reader holds the back end's mutex and asks the cache, while another thread asks the cache
// for a name the server must give. Were the cache's lock held across the back end's request (the
// other thread's), the two would wait for each other for ever.
TEST_F(NamedPropCacheTest, ReaderUnderTheBackEndsMutexAndARequestingThreadDoNotDeadlock) {
    // Each answer takes the mutex, as the server back end's requests do.
    for (int i = 0; i < 2; ++i) {
        fake_->ScriptGetNamedPropIds([this](ULONG count, const ULONG* positions, const MAPINAMEID* const*,
                                            SPropTagArray* tags, ULONG* mapping, ULONG) {
            // The reader's own request comes here while `reading` is held, so the mutex must admit
            // its owner a second time.
            CBackEnd::ScopedLock lock(fake_.get());
            // Starts above the well-known range, which ends at 0x816C, so that these rows replace
            // none of the loaded ones.
            static std::atomic<ULONG> next{0x8400};
            for (ULONG k = 0; k < count; ++k) {
                tags->aulPropTag[positions[k]] = PROP_TAG(0, next++);
            }
            *mapping = kSignature;
            return S_OK;
        });
    }
    // A thread's join has no time limit; waiting on the future does, which lets a hang be
    // reported.
    std::promise<void> readerDone;
    std::future<void> readerFinished = readerDone.get_future();
    std::thread requester;
    std::thread reader([&] {
        CBackEnd::ScopedLock reading(fake_.get());  // a FETCH reply being read
        // Started only once the mutex is held, so this thread is bound to block inside its
        // scripted reply, in the middle of a request.
        requester = std::thread([&] { Ids({Named(u"X-Requested")}, MAPI_CREATE, S_OK); });
        // The requester now waits for the back end's mutex (holding the cache's, under the old order).
        while (fake_->LockWaiters() == 0) {
            std::this_thread::yield();
        }
        std::uint16_t id = 0;
        NamedPropLookup& lookup = *cache_;
        EXPECT_EQ(lookup.GetPropId(kPsInternetHeaders, reinterpret_cast<const WCHAR*>(u"x-in-reply"), true, &id),
                  S_OK);
        // Signalled while `reading` is still held; the mutex is released when the lambda ends, and
        // the requester goes on from there.
        readerDone.set_value();
    });
    if (readerFinished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "the reader and the requesting thread deadlocked\n");
        std::abort();  // the threads cannot be ended otherwise: a hang fails the test
    }
    // The reader is joined first because it assigns `requester`; after this join the assignment is
    // complete and visible here.
    reader.join();
    requester.join();
    // One request from each thread, for two different names.
    EXPECT_EQ(fake_->CallCount(BackEndOp::kGetNamedPropIds), 2u);
}

}  // namespace
}  // namespace sorvan
