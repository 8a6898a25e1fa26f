/*
 * Runs the cores of CGenericProp and OpenObjectList against a scripted fake back end, so access
 * rights, text conversion, streams and look-ups are checked without a server. The fixture installs
 * the MAPI allocation routines, creates the fake and holds one object at a time. Before a save
 * that should reach the back end, a test scripts the fake's answer, then checks the result, the
 * object's state or the recorded calls. Written streams are read back through GetOneProp or
 * ReadValue, or found in the property list once a save has folded them. The last tests cover lock
 * order and reference counts, partly with racing threads.
 */
#include "mapi/common/object/generic_prop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/common/streams/stream_test_util.h"
#include "mapi/protocol/connection/stream_test_support.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/validate.h"

namespace sorvan {
namespace {

// The fake is reference counted and an object under test holds a reference of its own, so the
// fixture gives its share back with Release instead of deleting the fake.
struct FakeDeleter {
    void operator()(FakeBackEnd* fake) const { fake->Release(); }
};

// Owner 7 and folder 100 are fixed, so two identifiers differ just by `uid`: Message(42) made
// twice names the same message, Message(43) another one.
StoreEntryId Message(DWORD uid) {
    StoreEntryId id{};
    id.version = kStoreEntryIdVersion;
    id.type = 5;
    id.owner = 7;
    id.objectNumber = uid;
    id.folderNumber = 100;
    return id;
}

// The value borrows `text` and copies nothing, so the string must outlive it; the callers pass
// literals. The const is cast away because SPropValue has no const string member.
SPropValue Text(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
    return value;
}

class GenericPropTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The routines must be in place before a core runs, since the cores take the memory they
        // hand to callers from them.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        fake_.reset(FakeBackEnd::Create());
    }
    void TearDown() override {
        // The object goes before the fake because it keeps a plain pointer to its back end. The
        // allocation routines are removed last, when nothing is left that could still need them.
        object_.reset();
        fake_.reset();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    // Replaces the fixture's object, so a reference from an earlier call dangles as soon as the
    // next one returns. The object gets number 42 and the parent number 0, which the identifier
    // tests count on.
    CGenericProp& Make(ULONG access, std::unique_ptr<PropValueList> props = std::make_unique<PropValueList>()) {
        const StoreEntryId parent = Message(0);
        const StoreEntryId own = Message(42);
        object_ = std::make_unique<CGenericProp>(fake_.get(), &parent, &own, std::move(props), access);
        return *object_;
    }

    // Opens `tag` as a stream with `flags`; null on failure (the result in *result).
    IStream* Open(ULONG tag, ULONG flags, HRESULT* result = nullptr) {
        IUnknown* opened = nullptr;
        // The interface asked for is IID_IStream, which is what makes the cast of the returned
        // IUnknown below valid. The caller owns the reference and has to release it.
        const HRESULT hr = object_->OpenProperty(tag, &IID_IStream, 0, flags, &opened);
        if (result != nullptr) {
            *result = hr;
        }
        return static_cast<IStream*>(opened);
    }

    void Write(IStream* stream, const std::string& bytes) {
        ULONG written = 0;
        // A failed ASSERT leaves just this helper, not the test that called it; the test goes on
        // with the failure recorded.
        ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    }

    std::unique_ptr<FakeBackEnd, FakeDeleter> fake_;
    std::unique_ptr<CGenericProp> object_;
};

TEST(ComputedPropertyTest, ComputedTagsObjectTagsAndTheirNeighbours) {
    const ULONG computed[] = {
        0x0E000014, 0x0E02001F, 0x0E03001F, 0x0E04001F, 0x0E080003, 0x0E090102, 0x0E190014, 0x0E1B000B, 0x0E1C0003,
        0x0E200003, 0x0E210003, 0x0FF40003, 0x0FF50003, 0x0FF60102, 0x0FF70003, 0x0FF80102, 0x0FF90102, 0x0FFA0102,
        0x0FFB0102, 0x0FFE0003, 0x0FFF0102, 0x30000003, 0x340D0003, 0x34140102, 0x35DF0003, 0x35E00102, 0x35E20102,
        0x35E30102, 0x35E40102, 0x35E60102, 0x35E70102, 0x36010003, 0x36020003, 0x36030003, 0x360A000B, 0x36170003,
        0x36D00102, 0x36D10102, 0x36D20102, 0x36D30102, 0x36D40102, 0x36D70102, 0x36D81102};
    // The trace adds the tag in hex to a failure message, which would otherwise not tell which
    // round of the loop failed.
    for (const ULONG tag : computed) {
        SCOPED_TRACE(::testing::Message() << std::hex << tag);
        EXPECT_EQ(IsComputedProperty(tag), MAPI_E_COMPUTED);
    }
    // These six tags have the type 0x000D (PT_OBJECT) and are refused with a different code from
    // the computed ones. The same identifier with another type is ordinary: 0x0E12000D is refused,
    // 0x0E12001F below is not.
    for (const ULONG tag : {0x0E12000Du, 0x0E13000Du, 0x3415000Du, 0x360E000Du, 0x360F000Du, 0x3610000Du}) {
        SCOPED_TRACE(::testing::Message() << std::hex << tag);
        EXPECT_EQ(IsComputedProperty(tag), E_INVALIDARG);
    }
    // The whole tag counts: the narrow display properties, other types and neighbours are not.
    for (const ULONG tag : {0x0E02001Eu, 0x0E03001Eu, 0x0E04001Eu, 0x0E080014u, 0x0FFF0003u, 0x0037001Fu, 0x36D5000Bu,
                            0x36D80102u, 0x0E12001Fu, 0u, 0x00000001u}) {
        // The type takes part in the comparison down to its multi-value bit: 0x36D81102 is
        // computed, while 0x36D80102, which lacks just 0x1000, passes.
        SCOPED_TRACE(::testing::Message() << std::hex << tag);
        EXPECT_EQ(IsComputedProperty(tag), S_OK);
    }
}

TEST_F(GenericPropTest, SaveChangesNeedsModifyAccessAndNarrowsItAfterwards) {
    struct Case {
        ULONG access;
        ULONG flags;
        HRESULT first;
        ULONG accessAfter;
    };
    // Access 0x2 has no modify bit, so the first save is refused and the rights stay. From 0x3F,
    // read-only leaves 0x2, and it wins when both flags are given; with no flag the access drops
    // to 0.
    const Case cases[] = {
        {0x2, KEEP_OPEN_READWRITE, E_ACCESSDENIED, 0x2},
        {0x3F, KEEP_OPEN_READONLY, S_OK, 0x2},
        {0x3F, KEEP_OPEN_READWRITE, S_OK, 0x3F},
        {0x3F, KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE, S_OK, 0x2},
        {0x3F, 0, S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.access << " " << c.flags);
        CGenericProp& object = Make(c.access);
        // Cleared after Make, so that the reference the constructor takes on the fake does not
        // show among the calls of this case.
        fake_->ClearCalls();
        fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
        EXPECT_EQ(object.SaveChanges(c.flags), c.first);
        EXPECT_EQ(object.Access(), c.accessAfter);
        EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveProps), c.first == S_OK ? 1u : 0u);
        // A save that took the modify right away has to make the next one fail before it reaches
        // the back end, so no second answer is scripted.
        if (c.first == S_OK && (c.accessAfter & kAccessModify) == 0) {
            EXPECT_EQ(object.SaveChanges(c.flags), E_ACCESSDENIED);
        }
        // A refused save never takes its scripted answer. Left in the queue, it would be served to
        // the save of the next case, so it is used up here.
        while (fake_->PendingAnswers() != 0) {
            (void)fake_->SaveProps(nullptr, StoreEntryId{}, nullptr, nullptr);
        }
    }
}

// The frame is needed here: it records the server's code as the object's last error and gives the
// caller MAPI_E_EXTENDED_ERROR, which is the client's cue to ask for the details. Calling the core
// directly would skip both steps.
TEST_F(GenericPropTest, ServerRefusalOfASaveIsExplainedByGetLastError) {
    CGenericProp& object = Make(0x3F);
    fake_->ScriptResult(BackEndOp::kSaveProps, SORVAN_E_FAILED_VYNSETMSG);
    const HRESULT result =
        RunMapiMethod(object.Generic(), "Test::SaveChanges", kProfileMsgSaveChanges, MethodLock::kObject,
                      [] { return HrValidateParameters(IMAPIProp_SaveChanges, 0u); },
                      [&] { return object.SaveChanges(0); });
    EXPECT_EQ(result, MAPI_E_EXTENDED_ERROR);
    MAPIERROR* error = nullptr;
    ASSERT_EQ(BuildMapiError(object.Generic(), MAPI_E_EXTENDED_ERROR, 0, &error), S_OK);
    EXPECT_EQ(error->ulLowLevelError, 0x80041008u);
    EXPECT_STREQ(error->lpszError, LoadLanguageString(8031));
    MAPIFreeBuffer(error);
    // E_FAIL is not what the method returned, so there is no stored error to explain and the
    // answer is MAPI_E_NOT_FOUND.
    EXPECT_EQ(BuildMapiError(object.Generic(), E_FAIL, 0, &error), MAPI_E_NOT_FOUND);
    EXPECT_EQ(object.Access(), 0x3Fu);  // a refused save keeps the access
}

TEST_F(GenericPropTest, UnspecifiedTypeTakesTheStoredTagNarrowUnlessUnicode) {
    CGenericProp& object = Make(0x3F);
    ASSERT_EQ(object.SetOneProp(Text(PR_SUBJECT_W, u"Hi"), false), S_OK);
    SizedSPropTagArray<1> computed = {1, {PR_ENTRYID}};
    // 0x00370000 is the subject's identifier with type 0 (PT_UNSPECIFIED), which leaves the choice
    // of type to the object.
    SizedSPropTagArray<2> asked = {2, {0x00370000, PR_ENTRYID}};
    for (const ULONG flags : {0u, MAPI_UNICODE}) {
        ULONG count = 0;
        SPropValue* values = nullptr;
        ASSERT_EQ(object.GetProps(asked.AsTagArray(), flags, &count, &values, *computed.AsTagArray()), S_OK);
        ASSERT_EQ(count, 2u);
        // The stored tag is 0x0037001F. Without MAPI_UNICODE the answer becomes 0x0037001E, and
        // the text has to be narrowed to match when it is fetched.
        EXPECT_EQ(values[0].ulPropTag, flags == 0 ? PR_SUBJECT_A : PR_SUBJECT_W);
        EXPECT_EQ(values[1].ulPropTag, PR_ENTRYID);
        // GetProps fills in just the tags; the value comes from this second call. With `values` as
        // the parent the text is chained to the array, so one MAPIFreeBuffer below frees both.
        ASSERT_EQ(object.GetOneProp(&values[0], values), S_OK);
        if (flags == 0) {
            EXPECT_STREQ(values[0].Value.lpszA, "Hi");
        } else {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(values[0].Value.lpszW)), u"Hi");
        }
        MAPIFreeBuffer(values);
    }
    // All: the computed tags, then the stored ones.
    ULONG count = 0;
    SPropValue* values = nullptr;
    // A null tag array asks for everything. Flags of 0 do not narrow the subject this time: the
    // stored tag is reported as it is, and the narrowing above applies to a tag asked for without
    // a type.
    ASSERT_EQ(object.GetProps(nullptr, 0, &count, &values, *computed.AsTagArray()), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(values[0].ulPropTag, PR_ENTRYID);
    EXPECT_EQ(values[1].ulPropTag, PR_SUBJECT_W);
    MAPIFreeBuffer(values);
    // A new object leaves the last computed tag out.
    object.SetState(kStateNew);
    SPropTagArray* tags = nullptr;
    // The computed array has a single tag, which is therefore also the last one. With kStateNew it
    // drops out and the stored subject alone remains, so the count is 1.
    ASSERT_EQ(object.GetPropList(*computed.AsTagArray(), &tags), S_OK);
    ASSERT_EQ(tags->cValues, 1u);
    MAPIFreeBuffer(tags);
}

TEST_F(GenericPropTest, FailedAllocationOfGetPropsGivesNoValues) {
    CGenericProp& object = Make(0x3F);
    const SizedSPropTagArray<1> computed = {1, {PR_ENTRYID}};
    // The count of 7 and the pointer value 1 are marks that are never dereferenced. They prove
    // that the core resets both outputs on failure, so a caller who frees `values` without looking
    // at the result does no harm.
    ULONG count = 7;
    SPropValue* values = reinterpret_cast<SPropValue*>(1);
    mapi::test::ScopedAllocationFailure failing(1);
    EXPECT_EQ(object.GetProps(nullptr, 0, &count, &values, *reinterpret_cast<const SPropTagArray*>(&computed)),
              MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(values, nullptr);
}

TEST_F(GenericPropTest, SetPropsRefusesComputedTagsAndStoresNarrowTextAsUnicode) {
    CGenericProp& object = Make(0x3F);
    // The entry has a tag and no value, which is enough: a computed tag is refused by its tag when
    // `force` is false.
    SPropValue entry{};
    entry.ulPropTag = PR_ENTRYID;
    EXPECT_EQ(object.SetOneProp(entry, false), MAPI_E_COMPUTED);
    SPropValue narrow{};
    narrow.ulPropTag = PR_SUBJECT_A;
    narrow.Value.lpszA = const_cast<char*>("plain");
    ASSERT_EQ(object.SetOneProp(narrow, false), S_OK);
    ULONG stored = 0;
    // The entry went in as 0x0037001E and is found as 0x0037001F, so later readers of the list
    // meet one form of the text.
    ASSERT_TRUE(object.Props()->Contains(PR_SUBJECT_W, &stored));
    EXPECT_EQ(stored, PR_SUBJECT_W);
    // The changed flag is what NeedsContentUpload looks for later; a value set without it would
    // count as already stored.
    EXPECT_EQ(object.Props()->GetFlags(PR_SUBJECT_W), kPropChanged);
}

TEST_F(GenericPropTest, DeletePropsReportsComputedTagsAndMarksTheRest) {
    CGenericProp& object = Make(0x3F);
    ASSERT_EQ(object.SetOneProp(Text(PR_SUBJECT_W, u"Hi"), false), S_OK);
    // One tag of each kind: computed, stored, and neither. Just the first becomes a problem, with
    // its index in this array; deleting the absent 0x00000001 passes silently.
    SizedSPropTagArray<3> tags = {3, {PR_ENTRYID, PR_SUBJECT_W, 0x00000001}};
    SPropProblemArray* problems = nullptr;
    ASSERT_EQ(object.DeleteProps(tags.AsTagArray(), &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_ENTRYID);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    MAPIFreeBuffer(problems);
    // The entry stays in the list as a deletion mark instead of vanishing, so that a save can
    // still see it; MarkClean drops it afterwards.
    EXPECT_EQ(object.Props()->GetFlags(PR_SUBJECT_W), kPropDeleted);
}

TEST_F(GenericPropTest, PlaceholderOfAServerStreamIsNotLoaded) {
    CGenericProp& object = Make(0x3F);
    ASSERT_EQ(object.Props()->SetPlaceholder(PR_BODY_W, 3, kPlaceholderServerStream, 0), 0);
    SPropValue value{};
    value.ulPropTag = PR_BODY_W;
    // In MAPI this code on a property tells the client that the value is too large for GetProps
    // and should be opened as a stream. It does not mean that memory ran out.
    EXPECT_EQ(object.GetOneProp(&value, nullptr), MAPI_E_NOT_ENOUGH_MEMORY);
    // The tag keeps the identifier 0x1000 and takes the type PT_ERROR, so a caller must look at
    // the returned tag before it reads the value.
    EXPECT_EQ(value.ulPropTag, PROP_TAG(PT_ERROR, 0x1000));
    // The one call is the reference taken by the constructor. A load from the server would have
    // added another entry.
    EXPECT_EQ(fake_->Calls(), (std::vector<BackEndOp>{BackEndOp::kAddRef}));  // no round trip
}

TEST_F(GenericPropTest, TooManyNamesOrTagsAreTooBig) {
    CGenericProp& object = Make(0x3F);
    // One more than kNamedPropCallLimit (512). The vector must not grow after the loop below,
    // because `list` points at its elements.
    std::vector<MAPINAMEID> names(513);
    std::vector<MAPINAMEID*> list;
    for (MAPINAMEID& name : names) {
        list.push_back(&name);
    }
    SPropTagArray* tags = nullptr;
    EXPECT_EQ(object.GetIDsFromNames(513, list.data(), 0, &tags), MAPI_E_TOO_BIG);
    // Laid out by hand as an SPropTagArray, the count first and 513 tags behind it, because the
    // sized template wants its length at compile time. The tag's identifier 0x8001 lies in the
    // named range, which begins at 0x8000.
    std::vector<ULONG> many(1 + 513, 0x80010003);
    many[0] = 513;
    auto* asked = reinterpret_cast<SPropTagArray*>(many.data());
    ULONG count = 0;
    MAPINAMEID** out = nullptr;
    EXPECT_EQ(object.GetNamesFromIDs(&asked, nullptr, 0, &count, &out), MAPI_E_TOO_BIG);
}

TEST_F(GenericPropTest, ContentUploadDependsOnTheChangedPropertyAndTheClass) {
    struct Case {
        const char16_t* messageClass;  // null: none
        ULONG changed;
        bool expected;
    };
    // The lower-case class shows that case is ignored: compared exactly, "ipm.note" would not be a
    // note and the given name would count, as it does with no class at all. The contact rows
    // include close neighbours, 0x3A5E out and 0x3A5F in, to pin the edge of that set.
    const Case cases[] = {
        {u"IPM.Note", PR_SUBJECT_W, true},
        {u"IPM.Contact", PR_SUBJECT_W, true},
        {u"ipm.note", 0x3A06001F, false},  // PR_GIVEN_NAME: contacts only
        {u"IPM.Contact", 0x3A06001F, true},
        {nullptr, 0x3A06001F, true},  // no class: not a note
        {u"IPM.Note", 0x00600040, false},  // PR_START_DATE: calendar only
        {u"IPM.Appointment", 0x00600040, true},
        {u"IPM.Appointment", 0x10090102, true},
        {u"IPM.Note", 0x1000001F, true},
        {u"IPM.Note", 0x3FDE0003, true},
        {u"IPM.Appointment", 0x0E070003, false},  // PR_MESSAGE_FLAGS: in no set
        {u"IPM.Contact", 0x3A640003, false},
        {u"IPM.Contact", 0x3A5E001F, false},
        {u"IPM.Contact", 0x3A5F001F, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.changed);
        auto props = std::make_unique<PropValueList>();
        if (c.messageClass != nullptr) {
            const SPropValue cls = Text(PR_MESSAGE_CLASS_W, c.messageClass);
            // Stored with flags 0, so the class itself is not a change and the property under test
            // is the sole reason for an upload.
            ASSERT_EQ(props->Set(&cls, 0), 0);
        }
        SPropValue value{};
        value.ulPropTag = c.changed;
        if (PROP_TYPE(c.changed) == PT_UNICODE) {
            value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"x"));
        } else if (PROP_TYPE(c.changed) == PT_BINARY) {
            // Static, so the address put into the value stays valid after this block ends, when
            // Set reads it.
            static BYTE byte = 1;
            value.Value.bin.cb = 1;
            value.Value.bin.lpb = &byte;
        }
        ASSERT_EQ(props->Set(&value, kPropChanged), 0);
        CGenericProp& object = Make(0x3F, std::move(props));
        EXPECT_EQ(object.NeedsContentUpload(), c.expected);
    }
    CGenericProp& changed = Make(0x3F);
    EXPECT_FALSE(changed.NeedsContentUpload());
    // The state bit alone is enough: this object has no changed property, and the same call
    // answered false just before.
    changed.SetState(kStateContentChanged);
    EXPECT_TRUE(changed.NeedsContentUpload());
}

// The calendar set holds the identifiers the cache resolved for the well-known names, except
// "Keywords"; the object's own named tags come back for GetIDsFromNames without names.
TEST_F(GenericPropTest, WellKnownNamedPropertiesCountForCalendarMessagesOnly) {
    // Stands in for the server: the name at position p gets the identifier 0x8100 + p and no type.
    // The tests can then work out a tag from a position, for example 0x816C for position 108.
    fake_->ScriptGetNamedPropIds([](ULONG count, const ULONG* positions, const MAPINAMEID* const*, SPropTagArray* tags,
                                    ULONG* mapping, ULONG) {
        for (ULONG k = 0; k < count; ++k) {
            tags->aulPropTag[positions[k]] = PROP_TAG(0, 0x8100 + positions[k]);
        }
        *mapping = 1;
        return S_OK;
    });
    NamedPropCache cache(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, fake_.get());
    ASSERT_EQ(cache.Load(1), S_OK);
    struct Case {
        const char16_t* messageClass;
        ULONG id;
        bool expected;
    };
    // Positions 0 to 108 hold the well-known names, so 0x8100 + 109 is the first identifier past
    // them. The note row shows that even a well-known name does not count outside the calendar
    // classes.
    const Case cases[] = {
        {u"IPM.Appointment", 0x8100, true},
        {u"IPM.Appointment", 0x8100 + 108, true},
        {u"IPM.Appointment", 0x8100 + 101, false},  // "Keywords"
        {u"IPM.Note", 0x8100, false},
        {u"IPM.Appointment", 0x8100 + 109, false},  // no well-known name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.id);
        auto props = std::make_unique<PropValueList>();
        const SPropValue cls = Text(PR_MESSAGE_CLASS_W, c.messageClass);
        ASSERT_EQ(props->Set(&cls, 0), 0);
        SPropValue named{};
        named.ulPropTag = PROP_TAG(PT_LONG, c.id);
        named.Value.l = 1;
        ASSERT_EQ(props->Set(&named, kPropChanged), 0);
        CGenericProp& object = Make(0x3F, std::move(props));
        // The object keeps a plain pointer to the cache, which must therefore outlive it.
        object.SetNamedProps(&cache);
        EXPECT_EQ(object.NeedsContentUpload(), c.expected);
        SPropTagArray* tags = nullptr;
        // With no names given, the object lists its own named tags. The message class is left out,
        // as its identifier is below 0x8000, and the type PT_LONG is stripped from the one that
        // remains.
        ASSERT_EQ(object.GetIDsFromNames(0, nullptr, 0, &tags), S_OK);
        ASSERT_EQ(tags->cValues, 1u);
        const ULONG* namedTags = tags->aulPropTag;
        EXPECT_EQ(namedTags[0], PROP_TAG(0, c.id));
        MAPIFreeBuffer(tags);
        // The cache is a local of this test and would be gone before TearDown runs, so the object
        // that points at it is destroyed first.
        object_.reset();
    }
}

TEST_F(GenericPropTest, RealLocationsOfAMessageFromAnotherMailbox) {
    auto props = std::make_unique<PropValueList>();
    // The three stored numbers give the real place: 0x32F8 is the owner in both real identifiers,
    // 0x32F7 the parent's number and 0x32F6 the message's own. The identifier the object was
    // opened with keeps its number 42.
    for (const auto& [tag, number] : {std::pair{0x32F80003u, 9}, {0x32F70003u, 55}, {0x32F60003u, 1234}}) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.l = number;
        ASSERT_EQ(props->Set(&value, 0), 0);
    }
    CGenericProp& object = Make(0x3F, std::move(props));
    EXPECT_EQ(object.EntryId().objectNumber, 42u);
    EXPECT_EQ(object.RealParentLocation().owner, 9u);
    EXPECT_EQ(object.RealParentLocation().objectNumber, 55u);
    EXPECT_EQ(object.RealLocation().owner, 9u);
    EXPECT_EQ(object.RealLocation().objectNumber, 1234u);
}

// A message just stored takes the server's UID; a real place elsewhere (another mailbox's
// message) keeps its own number.
TEST_F(GenericPropTest, TheStoredUidReplacesTheOwnNumberOnly) {
    // With none of the stored location numbers, the real place is the object's own identifier, so
    // both take 501.
    CGenericProp& own = Make(0x3F);
    own.SetObjectNumber(501);
    EXPECT_EQ(own.EntryId().objectNumber, 501u);
    EXPECT_EQ(own.RealLocation().objectNumber, 501u);

    auto props = std::make_unique<PropValueList>();
    SPropValue value{};
    value.ulPropTag = 0x32F60003;
    value.Value.l = 1234;
    ASSERT_EQ(props->Set(&value, 0), 0);
    // This Make destroys the object behind `own`. Here the real number 1234 differs from the own
    // number 42, which marks the message as lying elsewhere, and so 502 reaches the own identifier
    // alone.
    CGenericProp& elsewhere = Make(0x3F, std::move(props));
    elsewhere.SetObjectNumber(502);
    EXPECT_EQ(elsewhere.EntryId().objectNumber, 502u);
    EXPECT_EQ(elsewhere.RealLocation().objectNumber, 1234u);
}

// ---- Property streams

TEST_F(GenericPropTest, OpenPropertyRefusals) {
    CGenericProp& object = Make(0x3F);
    IUnknown* opened = nullptr;
    // Each refusal has its own code: an absent property is not found, IID_IMessage is not
    // supported by this core, an unrelated interface is E_NOINTERFACE, and MAPI_CREATE without
    // MAPI_MODIFY or a missing interface is an invalid argument.
    EXPECT_EQ(object.OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &opened), MAPI_E_NOT_FOUND);
    EXPECT_EQ(object.OpenProperty(PR_BODY_W, &IID_IMessage, 0, 0, &opened), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(object.OpenProperty(PR_BODY_W, &IID_IMAPITable, 0, 0, &opened), E_NOINTERFACE);
    EXPECT_EQ(object.OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_CREATE, &opened), E_INVALIDARG);
    EXPECT_EQ(object.OpenProperty(PR_BODY_W, nullptr, 0, 0, &opened), E_INVALIDARG);
    // Recorded as the last error through the frame.
    const HRESULT result = RunMapiMethod(object.Generic(), "Test::OpenProperty", kProfileMsgOpenProperty,
                                         MethodLock::kObject, [] { return S_OK; },
                                         [&] { return object.OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, &opened); });
    EXPECT_EQ(result, MAPI_E_NOT_FOUND);
    EXPECT_EQ(object.Generic().LastError(), MAPI_E_NOT_FOUND);
    CGenericProp& readOnly = Make(0x2);
    // The body does not exist here either, yet the answer is E_ACCESSDENIED: the right to modify
    // is checked before the property is looked up.
    EXPECT_EQ(readOnly.OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, &opened), E_ACCESSDENIED);
}

TEST_F(GenericPropTest, WrittenBodyIsReadBackAndFoldedAtTheSaveOnceReleased) {
    CGenericProp& object = Make(0x3F);
    ASSERT_EQ(object.SetOneProp(Text(PR_BODY_W, u"old"), false), S_OK);
    IStream* stream = Open(PR_BODY_W, MAPI_MODIFY);
    ASSERT_NE(stream, nullptr);
    // Opened without MAPI_CREATE, the stream begins with the old value, so it is cut to nothing
    // before the new text goes in.
    ASSERT_EQ(stream->SetSize(ULARGE_INTEGER{}), S_OK);
    const std::u16string text(50, u'x');  // 100 bytes
    Write(stream, std::string(reinterpret_cast<const char*>(text.data()), 100));
    // GetProps sees the stream's contents.
    SPropValue value{};
    value.ulPropTag = PR_BODY_W;
    // The stream is still open and nothing was saved, so the text can come from nowhere but the
    // stream. With a null parent the string is an allocation of its own and is freed by itself.
    ASSERT_EQ(object.GetOneProp(&value, nullptr), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.Value.lpszW)), text);
    MAPIFreeBuffer(value.Value.lpszW);
    // Held by the client: not folded.
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    // The save succeeds but leaves the stream alone, because the client could still write to it;
    // folding would cut that client off from the property.
    ASSERT_EQ(object.SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(object.Streams()->Count(), 1u);
    stream->Release();
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    // Now the list holds the last reference, so the 100 bytes move into the property list and the
    // stream entry goes.
    ASSERT_EQ(object.SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(object.Streams()->Count(), 0u);
    const SPropValue* folded = object.Props()->GetEntry(PR_BODY_W, nullptr);
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(folded->ulPropTag, PR_BODY_W);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(folded->Value.lpszW)), text);
}

TEST_F(GenericPropTest, StreamsUpTo2047BytesAreFolded) {
    // The sizes sit on both sides of the limit: 2047 bytes are folded, 2048 stay a stream.
    for (const std::size_t size : {1u, 2047u, 2048u, 5000u}) {
        SCOPED_TRACE(size);
        CGenericProp& object = Make(0x3F);
        IStream* stream = Open(PR_ATTACH_DATA_BIN, MAPI_MODIFY | MAPI_CREATE);
        ASSERT_NE(stream, nullptr);
        Write(stream, std::string(size, 'd'));
        // Released before the save, since a stream the client holds is not folded whatever its
        // size.
        stream->Release();
        fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
        ASSERT_EQ(object.SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        const bool folded = size <= 2047;
        EXPECT_EQ(object.Streams()->Count(), folded ? 0u : 1u);
        const SPropValue* value = object.Props()->GetEntry(PR_ATTACH_DATA_BIN, nullptr);
        ASSERT_NE(value, nullptr);
        if (folded) {
            ASSERT_EQ(value->ulPropTag, PR_ATTACH_DATA_BIN);
            EXPECT_EQ(value->Value.bin.cb, size);
        } else {
            // The bytes stay in the stream, and the property list keeps a placeholder under the
            // same identifier, so the property still counts as present.
            EXPECT_EQ(PROP_TYPE(value->ulPropTag), PT_PLACEHOLDER);
        }
    }
}

TEST_F(GenericPropTest, SecondWriteOpenIsRefusedAndAReaderGetsItsOwnPosition) {
    Make(0x3F);
    IStream* writer = Open(PR_BODY_A, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(writer, nullptr);
    Write(writer, "abc");
    HRESULT result = S_OK;
    // One writer at a time: a second open with MAPI_MODIFY fails while the first is held, but a
    // reader is let in.
    EXPECT_EQ(Open(PR_BODY_A, MAPI_MODIFY, &result), nullptr);
    EXPECT_EQ(result, E_ACCESSDENIED);
    IStream* reader = Open(PR_BODY_A, 0, &result);
    ASSERT_EQ(result, S_OK);
    ASSERT_NE(reader, nullptr);
    char got[2] = {};
    ULONG read = 0;
    ASSERT_EQ(reader->Read(got, 2, &read), S_OK);
    EXPECT_EQ(std::string(got, read), "ab");
    // The writer goes on where it was, not where the reader stopped.
    Write(writer, "def");
    // The writer stood at 3 and the reader at 2. Had they shared a position, "def" would have
    // landed at 2 and given "abdef".
    EXPECT_EQ(test::ReadAll(writer), "abcdef");
    char rest[8] = {};
    // The reader continues from 2 and sees what was written after it was opened: both share the
    // bytes and not the position.
    ASSERT_EQ(reader->Read(rest, sizeof(rest), &read), S_OK);
    EXPECT_EQ(std::string(rest, read), "cdef");
    EXPECT_EQ(reader->Write("z", 1, &read), STG_E_ACCESSDENIED);
    reader->Release();
    writer->Release();
}

TEST_F(GenericPropTest, ReadValueRefusesStreamsAtTheLimit) {
    CGenericProp& object = Make(0x3F);
    IStream* stream = Open(PR_ATTACH_DATA_BIN, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(stream, nullptr);
    // 300 KB is 307200 bytes: above kValueLimit (262144), so two reads fail, and below 0x100000
    // (1048576), so the read with the larger limit succeeds.
    Write(stream, std::string(300 * 1024, 'z'));
    SPropValue value{};
    value.ulPropTag = PR_ATTACH_DATA_BIN;
    EXPECT_EQ(object.Streams()->ReadValue(PR_ATTACH_DATA_BIN, &value, nullptr, kValueLimit), MAPI_E_NOT_ENOUGH_MEMORY);
    // The tag is set again because a failed read can leave an error tag in the value, and the tag
    // says which property is asked for.
    value.ulPropTag = PR_ATTACH_DATA_BIN;
    EXPECT_EQ(object.GetOneProp(&value, nullptr), MAPI_E_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(object.Streams()->ReadValue(PR_ATTACH_DATA_BIN, &value, nullptr, 0x100000), S_OK);
    EXPECT_EQ(value.Value.bin.cb, 300u * 1024);
    MAPIFreeBuffer(value.Value.bin.lpb);
    // An empty binary has no value.
    IStream* empty = Open(0x37020102, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(object.Streams()->ReadValue(0x37020102, &value, nullptr, kValueLimit), MAPI_E_NOT_FOUND);
    empty->Release();
    stream->Release();
}

TEST_F(GenericPropTest, NarrowAndUnicodeFormsReadEachOther) {
    CGenericProp& object = Make(0x3F);
    IStream* wide = Open(PR_BODY_W, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(wide, nullptr);
    const std::u16string text = u"hello";
    // Ten bytes without a terminator, as clients write them. Reading the stream as a value has to
    // add one, or the string comparisons would run past the end.
    Write(wide, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
    SPropValue value{};
    value.ulPropTag = PR_BODY_A;
    ASSERT_EQ(object.GetOneProp(&value, nullptr), S_OK);
    EXPECT_EQ(value.ulPropTag, PR_BODY_A);
    EXPECT_STREQ(value.Value.lpszA, "hello");
    MAPIFreeBuffer(value.Value.lpszA);
    wide->Release();

    IStream* narrow = Open(PR_SUBJECT_A, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(narrow, nullptr);
    Write(narrow, "subject");
    value.ulPropTag = PR_SUBJECT_W;
    ASSERT_EQ(object.GetOneProp(&value, nullptr), S_OK);
    EXPECT_EQ(value.ulPropTag, PR_SUBJECT_W);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.Value.lpszW)), u"subject");
    MAPIFreeBuffer(value.Value.lpszW);
    narrow->Release();
    // A narrow stream opened on a Unicode value holds the narrow text.
    ASSERT_EQ(object.SetOneProp(Text(0x0E1D001F, u"topic"), false), S_OK);
    IStream* asNarrow = Open(0x0E1D001E, 0);
    ASSERT_NE(asNarrow, nullptr);
    // Six bytes for five letters: a stream made from a stored string includes the terminator.
    EXPECT_EQ(test::ReadAll(asNarrow), std::string("topic", 6));
    asNarrow->Release();
}

// A Unicode stream of an odd byte count: its stray last byte is no unit and goes, and the value
// ends in a whole terminator inside its buffer, read as a value or folded before a save.
TEST_F(GenericPropTest, AUnicodeStreamOfAnOddByteCountEndsInAWholeUnit) {
    CGenericProp& object = Make(0x3F);
    IStream* wide = Open(PR_BODY_W, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(wide, nullptr);
    // The length 5 is given because the literal contains zero bytes. It makes two whole units, "h"
    // and "i", and the stray "x".
    Write(wide, std::string("h\0i\0x", 5));
    for (const ULONG tag : {PR_BODY_W, PR_BODY_A}) {
        SPropValue value{};
        value.ulPropTag = tag;
        ASSERT_EQ(object.Streams()->ReadValue(PR_BODY_W, &value, nullptr, kValueLimit), S_OK);
        ASSERT_EQ(value.ulPropTag, tag);
        if (tag == PR_BODY_W) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.Value.lpszW)), u"hi");
        } else {
            EXPECT_STREQ(value.Value.lpszA, "hi");
        }
        // Both forms may be freed through this member, since lpszA and lpszW share the same place
        // in the union.
        MAPIFreeBuffer(value.Value.lpszW);
    }
    wide->Release();
    fake_->ScriptResult(BackEndOp::kSaveProps, S_OK);
    // The client's reference is gone, so this save folds the stream, and the folding must drop the
    // stray byte just as the read did.
    ASSERT_EQ(object.SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const SPropValue* folded = object.Props()->GetEntry(PR_BODY_W, nullptr);
    ASSERT_NE(folded, nullptr);
    ASSERT_EQ(folded->ulPropTag, PR_BODY_W);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(folded->Value.lpszW)), u"hi");
}

TEST_F(GenericPropTest, StorageOpenedForWritingIsListedAndHoldsACompoundFile) {
    CGenericProp& object = Make(0x3F);
    IUnknown* opened = nullptr;
    ASSERT_EQ(object.OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, MAPI_MODIFY | MAPI_CREATE, &opened), S_OK);
    auto* storage = static_cast<IStorage*>(opened);
    IStream* inner = nullptr;
    ASSERT_EQ(storage->CreateStream(reinterpret_cast<const OLECHAR*>(u"Contents"), STGM_READWRITE, 0, 0, &inner),
              S_OK);
    inner->Release();
    // Committed first, so that the new stream is written into the underlying bytes before they are
    // read below.
    ASSERT_EQ(storage->Commit(0), S_OK);
    IVynStorage* vyn = nullptr;
    ASSERT_EQ(storage->QueryInterface(IID_IVynStorage, reinterpret_cast<void**>(&vyn)), S_OK);
    const std::string file = test::ReadAll(vyn->GetStream());
    // A compound file starts with a 512-byte header whose first four bytes are D0 CF 11 E0.
    ASSERT_GE(file.size(), 512u);
    EXPECT_EQ(file.substr(0, 4), "\xD0\xCF\x11\xE0");
    vyn->Release();
    EXPECT_EQ(object.Streams()->Count(), 1u);
    // Referenced by the client: no second open at all.
    IUnknown* second = nullptr;
    EXPECT_EQ(object.OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, MAPI_MODIFY, &second), E_ACCESSDENIED);
    storage->Release();
    SPropValue value{};
    value.ulPropTag = PR_ATTACH_DATA_OBJ;
    // A storage is not handed out as a value even when no client holds it. The caller gets the
    // same code as for a stream that is too large, and has to open the property.
    EXPECT_EQ(object.Streams()->ReadValue(PR_ATTACH_DATA_OBJ, &value, nullptr, kValueLimit), MAPI_E_NOT_ENOUGH_MEMORY);
}

TEST_F(GenericPropTest, HeldEntriesAreReusedAndCreateEmptiesThem) {
    CGenericProp& object = Make(0x3F);
    IStream* stream = Open(PR_BODY_A, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(stream, nullptr);
    Write(stream, std::string(3000, 'q'));
    stream->Release();
    // Reopened for reading: the listed stream itself, from its start.
    IStream* again = Open(PR_BODY_A, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(test::ReadAll(again), std::string(3000, 'q'));
    again->Release();
    EXPECT_EQ(object.Streams()->Count(), 1u);
    // The property list keeps reporting it, with its real type.
    const SizedSPropTagArray<1> computed = {1, {PR_ENTRYID}};
    SPropTagArray* list = nullptr;
    ASSERT_EQ(object.GetPropList(*reinterpret_cast<const SPropTagArray*>(&computed), &list), S_OK);
    // One computed tag and the body. The property list holds the body as a placeholder by now, so
    // the type has to come from the stream entry.
    ASSERT_EQ(list->cValues, 2u);
    const ULONG* listed = list->aulPropTag;
    EXPECT_EQ(listed[1], PR_BODY_A);
    MAPIFreeBuffer(list);
    // MAPI_CREATE over the placeholder: the same entry, emptied, marked changed.
    IStream* created = Open(PR_BODY_A, MAPI_MODIFY | MAPI_CREATE);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(test::SizeOf(created), 0u);
    created->Release();
    EXPECT_EQ(object.Streams()->Count(), 1u);
    ASSERT_NE(object.Streams()->Find(PR_BODY_A), nullptr);
    EXPECT_NE(object.Streams()->Find(PR_BODY_A)->flags & kStreamEntryChanged, 0u);
    // A storage entry no one else holds is handed out again.
    IUnknown* first = nullptr;
    ASSERT_EQ(object.OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, MAPI_MODIFY | MAPI_CREATE, &first), S_OK);
    first->Release();
    IUnknown* second = nullptr;
    ASSERT_EQ(object.OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, MAPI_MODIFY, &second), S_OK);
    // `first` was released and is compared by address alone; the list's own reference kept the
    // storage alive in between.
    EXPECT_EQ(second, first);
    second->Release();
    // A stream placeholder is not a storage, nor the other way round.
    EXPECT_EQ(object.OpenProperty(PR_BODY_A, &IID_IStorage, 0, MAPI_MODIFY, &second), E_NOINTERFACE);
    EXPECT_EQ(Open(PROP_TAG(PT_OBJECT, 0x3701), 0), nullptr);
}

// A placeholder no stream holds is loaded by the object with the limit of its property.
class LoadingProp : public CGenericProp {
public:
    using CGenericProp::CGenericProp;
    // Stands in for a subclass that fetches values from the server. It notes the limit and the tag
    // before it fills the value, so a test can check what GetOneProp passed down; the sizes 6 and
    // 3 are "ab" with its terminator in either width.
    HRESULT LoadPropertyValue(ULONG limit, void* parent, SPropValue* value) override {
        limits.push_back(limit);
        tags.push_back(value->ulPropTag);
        if (PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
            return FillPropValue(S_OK, 6, u"ab", value, parent);
        }
        return FillPropValue(S_OK, 3, "ab", value, parent);
    }
    std::vector<ULONG> limits;
    std::vector<ULONG> tags;
};

TEST_F(GenericPropTest, PlaceholdersWithoutAStreamAreLoadedWithTheirLimit) {
    struct Case {
        ULONG tag;
        ULONG limit;
    };
    // The tags with 0x100000 get kBodyValueLimit, whatever type the identifier is asked with, as
    // the three forms of 0x1013 show. The subject and the attachment data get the ordinary
    // kValueLimit.
    const Case cases[] = {
        {PR_BODY_A, 0x100000},         {PR_BODY_W, 0x100000}, {0x10090102, 0x100000}, {0x1013001E, 0x100000},
        {0x1013001F, 0x100000},        {0x10130102, 0x100000}, {0x66051102, 0x100000},
        {PR_SUBJECT_A, 0x40000},       {PR_ATTACH_DATA_BIN, 0x40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.tag);
        auto props = std::make_unique<PropValueList>();
        // On demand, unlike the server-stream placeholder tested earlier, which is refused without
        // a load.
        ASSERT_EQ(props->SetPlaceholder(c.tag, 5, kPlaceholderOnDemand, 0), 0);
        const StoreEntryId own = Message(1);
        LoadingProp object(fake_.get(), nullptr, &own, std::move(props), 0x3F);
        SPropValue value{};
        value.ulPropTag = c.tag;
        ASSERT_EQ(object.GetOneProp(&value, nullptr), S_OK);
        EXPECT_EQ(value.ulPropTag, c.tag);
        ASSERT_EQ(object.limits.size(), 1u);
        EXPECT_EQ(object.limits[0], c.limit);
        EXPECT_EQ(object.tags[0], c.tag);
        // A binary has its count before the pointer, so the pointer lies elsewhere in the union
        // than a string's; freeing lpszA for a binary would pass the count as an address.
        if (PROP_TYPE(c.tag) == PT_BINARY || PROP_TYPE(c.tag) == PT_MV_BINARY) {
            MAPIFreeBuffer(value.Value.bin.lpb);
        } else {
            MAPIFreeBuffer(value.Value.lpszA);
        }
    }
}

// A thread holding the back end's mutex (a notification being applied) wants the object while the
// object saves. Had the save taken the object's lock before the back end's, the two would wait
// for each other for ever.
TEST_F(GenericPropTest, SaveAndAThreadHoldingTheBackEndDoNotDeadlock) {
    CGenericProp& object = Make(0x3F);
    fake_->ScriptSaveProps([this](StoreEntryId*, const StoreEntryId&, PropValueList*, PropStreamList*) {
        CBackEnd::ScopedLock lock(fake_.get());  // as the server back end's operations do
        return S_OK;
    });
    std::promise<void> applied;
    std::future<void> done = applied.get_future();
    // Declared out here though the notifier starts it, so that the test can join it at the end.
    std::thread saver;
    std::thread notifier([&] {
        CBackEnd::ScopedLock holding(fake_.get());
        saver = std::thread([&] { EXPECT_EQ(object.SaveChanges(KEEP_OPEN_READWRITE), S_OK); });
        // Waits until the save is blocked on the back end's mutex. Taking the object's lock
        // earlier could find the save not yet started, and the test would pass whatever the lock
        // order.
        while (fake_->LockWaiters() == 0) {
            std::this_thread::yield();
        }
        // With the right order the waiting save does not hold this lock yet, so it is granted at
        // once. Otherwise this thread would wait for the save, and the save for this thread.
        CGeneric::ScopedLock objectLock(object.Generic());
        applied.set_value();
    });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "the save and the thread holding the back end deadlocked\n");
        std::abort();  // the threads cannot be ended otherwise: a hang fails the test
    }
    // The notifier is joined first because it assigns `saver`; joining it makes that assignment
    // visible here.
    notifier.join();
    saver.join();
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSaveProps), 1u);
}

TEST_F(GenericPropTest, FrameOfAServerMethodTakesTheBackEndFirst) {
    CGenericProp& object = Make(0x3F);
    testing::RecordingProfiler recorder;
    const HRESULT result = RunMapiMethodWithBackEnd(
        object.Generic(), fake_.get(), "Test::GetIDsFromNames", kProfileMsgGetIdsFromNames, [] { return S_OK; },
        [&]() -> HRESULT {
            recorder.events.push_back("body " + std::to_string(fake_->LockWaiters()));
            return SORVAN_E_FAILED_VYNGETID;
        });
    // The caller sees the general code while the object keeps the specific one. MAPI_E_NOT_FOUND,
    // tested earlier, passes through the frame unchanged.
    EXPECT_EQ(result, MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(object.Generic().LastError(), SORVAN_E_FAILED_VYNGETID);
    // The two inner enter and leave pairs are closed before the body runs, and the outermost span
    // closes after it. The 0 in the body's entry is the number of threads waiting for the back
    // end.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"enter 57", "enter 8", "leave 0", "enter 8", "leave 0",
                                                         "body 0", "leave 0"}));
}

// ---- Open objects

TEST_F(GenericPropTest, LookUpsPassOverDyingObjects) {
    CGeneric storeLock;
    OpenObjectList list(&storeLock);
    CGenericProp& object = Make(0x3F);
    // The list adds no reference and keeps a pointer to the identifier, which here lives in the
    // object, so the object must be removed before it is destroyed.
    list.Add(&object, &object.EntryId());
    CGenericProp* found = list.FindByEntryId(Message(42));
    ASSERT_EQ(found, &object);
    // The look-up raised the count from 1 to 2; this gives that reference back and proves that
    // exactly one was added.
    EXPECT_EQ(object.Generic().ReleaseCount(), 1u);
    EXPECT_EQ(list.FindByEntryId(Message(43)), nullptr);
    // FindByIds ignores the flag bytes and the provider UID.
    StoreEntryId other = Message(42);
    other.flags[0] = 0xFF;
    other.providerUid.ab[0] = 0x99;
    EXPECT_EQ(list.FindByIds(other, 0, nullptr), &object);
    EXPECT_EQ(object.Generic().ReleaseCount(), 1u);
    // The object is the one node listed, so a search that starts after it finds nothing, although
    // it matches.
    EXPECT_EQ(list.FindByIds(other, 1, &object), nullptr);
    EXPECT_EQ(list.Next(0), &object);
    EXPECT_EQ(object.Generic().ReleaseCount(), 1u);
    EXPECT_EQ(list.Next(1), nullptr);
    // Its last reference going: no look-up returns it.
    EXPECT_EQ(object.Generic().ReleaseCount(), 0u);
    EXPECT_EQ(list.FindByEntryId(Message(42)), nullptr);
    EXPECT_EQ(list.Next(0), nullptr);
    list.Remove(&object, &object.EntryId());
}

TEST_F(GenericPropTest, FindByEntryIdRacingTheLastReleaseNeverReturnsADyingObject) {
    // The outcome of one round depends on timing, so many rounds give both orders a chance; the
    // checks hold for either.
    for (int round = 0; round < 200; ++round) {
        CGeneric storeLock;
        OpenObjectList list(&storeLock);
        CGenericProp& object = Make(0x3F);
        list.Add(&object, &object.EntryId());
        std::atomic<bool> dead{false};
        std::thread releaser([&] {
            if (object.Generic().ReleaseCount() == 0) {
                dead = true;
            }
        });
        CGenericProp* found = list.FindByEntryId(Message(42));
        // Joined before `dead` is read, since until then the final release may still be under way.
        releaser.join();
        if (found != nullptr) {
            // The look-up won: its reference kept the object alive.
            EXPECT_FALSE(dead.load());
            // When the look-up wins, the count goes from 1 to 2, the other thread takes it back to
            // 1, and this release is the last.
            EXPECT_EQ(object.Generic().ReleaseCount(), 0u);
        } else {
            // Null is right only if the other thread has really dropped the last reference;
            // missing a live object would be an error too.
            EXPECT_TRUE(dead.load());
        }
        list.Remove(&object, &object.EntryId());
    }
}

}  // namespace
}  // namespace sorvan
