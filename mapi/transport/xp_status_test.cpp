/*
 * Tests CXPMAPIStatus, the transport's MAPI status object, against a fake logon and a fake profile
 * section. The fixture installs the MAPI allocators and makes the logon with one reference; Open
 * hands it to CXPMAPIStatus::Create, and the tests then change the logon's status word or service
 * values and read the outcome back through the object's methods. Ownership goes by reference
 * count: the fixture holds one reference on the logon and one on the status object. Property
 * buffers returned to a test belong to it and are freed with MAPIFreeBuffer.
 */
#include "mapi/transport/xp_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/prop_object.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// Property id 0x3001 in the high word, type 0x001E (PT_STRING8) in the low one: a narrow string
// tag, which the status object is expected to refuse.
constexpr ULONG PR_DISPLAY_NAME_A = 0x3001001E;

// A logon as the status object sees it: a counted object with a status word and service values.
class FakeLogon final : public XPStatusSource {
public:
    // The binary values point into entryId_ and searchKey_ rather than copying them. Both vectors
    // are filled by their initialisers before this body runs and must not be resized later, or lpb
    // would be left pointing at freed memory.
    explicit FakeLogon(bool* destroyed) : destroyed_(destroyed) {
        service_.Text(kUserDisplayName, u"Ann Example");
        // Keeps the slot's property id but sets the type to PT_BINARY, since Value.bin is the
        // union member filled in next.
        service_.values[kSenderEntryId].ulPropTag = PROP_TAG(PT_BINARY, PROP_ID(kServicePropTags[kSenderEntryId]));
        service_.values[kSenderEntryId].Value.bin = {static_cast<ULONG>(entryId_.size()), entryId_.data()};
        service_.values[kSenderSearchKey].ulPropTag =
            PROP_TAG(PT_BINARY, PROP_ID(kServicePropTags[kSenderSearchKey]));
        service_.values[kSenderSearchKey].Value.bin = {static_cast<ULONG>(searchKey_.size()), searchKey_.data()};
    }

    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // Kept in a local because refs_ is gone once the object deletes itself; the destroyed flag
        // is set before the delete for the same reason, as its pointer is a member.
        const ULONG left = --refs_;
        if (left == 0) {
            *destroyed_ = true;
            delete this;
        }
        return left;
    }

    XPStatusWord& StatusWord() override { return word_; }
    // Null stands for a logon that has no service values; after DropServiceProps it stays that
    // way.
    const SPropValue* ServiceProps() override { return withService_ ? service_.values : nullptr; }
    void UpdateStatus() override { ++updates_; }

    void DropServiceProps() { withService_ = false; }
    int Updates() const { return updates_; }

    std::vector<BYTE> entryId_{0, 0, 0, 0, 1, 2, 3, 4};
    std::vector<BYTE> searchKey_{'S', 'M', 'T', 'P', ':', 'A'};

private:
    // Private, so a logon can end only through Release; a stack object or a plain delete in a test
    // would not compile.
    ~FakeLogon() = default;

    bool* destroyed_;
    std::atomic<ULONG> refs_{1};
    XPStatusWord word_;
    testing::ProfileServiceValues service_;
    bool withService_ = true;
    int updates_ = 0;
};

// A profile section holding PR_RESOURCE_FLAGS or not, or failing its reads.
class FakeSection final : public mapi::host::PropObject<IProfSect, IID_IProfSect> {
public:
    enum class Kind { kFlags, kEmpty, kFailing };
    FakeSection(Kind kind, ULONG flags) : kind_(kind), flags_(flags) {}

    // Answers for the first tag only, so the array must hold at least one. On success the caller
    // owns the one-value buffer; on failure count and values are left untouched.
    HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) override {
        if (kind_ == Kind::kFailing) {
            return MAPI_E_CALL_FAILED;
        }
        void* block = nullptr;
        if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), &block))) {
            return E_OUTOFMEMORY;
        }
        auto* value = static_cast<LPSPropValue>(block);
        *value = SPropValue{};
        value->ulPropTag = tags->aulPropTag[0];
        value->Value.ul = flags_;
        // Value is a union, so the error code replaces the flags stored above. The tag keeps its
        // id and becomes PT_ERROR, and the call returns a warning that FAILED does not catch: a
        // reader has to look at the tag's type.
        if (kind_ == Kind::kEmpty) {
            value->ulPropTag = CHANGE_PROP_TYPE(value->ulPropTag, PT_ERROR);
            value->Value.err = MAPI_E_NOT_FOUND;
        }
        *count = 1;
        *values = value;
        return kind_ == Kind::kEmpty ? MAPI_W_ERRORS_RETURNED : S_OK;
    }

private:
    Kind kind_;
    ULONG flags_;
};

// Owns one GetProps result. The buffer is freed at the end of the scope, also when a failed ASSERT
// leaves the test early; declared inside a loop, it frees each round's buffer before the next.
struct MapiValues {
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ~MapiValues() { MAPIFreeBuffer(values); }
};

// Copies up to the terminating null, so the result outlives the MAPI buffer. The cast makes it
// comparable with u"" literals; the value must hold a non-null wide string.
std::u16string Wide(const SPropValue& value) {
    return std::u16string(reinterpret_cast<const char16_t*>(value.Value.lpszW));
}

std::vector<BYTE> Bytes(const SPropValue& value) {
    return std::vector<BYTE>(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
}

class XPStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        logon_ = new FakeLogon(&logonDestroyed_);
    }
    // The status object goes first because it may hold the last reference on the logon. The flag
    // is read only after that, so a test that has already given up the fixture's logon reference
    // does not cause a second Release.
    void TearDown() override {
        if (status_ != nullptr) {
            status_->Release();
        }
        if (!logonDestroyed_) {
            logon_->Release();
        }
    }
    // Keeps the object in status_ for TearDown to release. Call it once per test: a second call
    // would overwrite the pointer without releasing the first object.
    CXPMAPIStatus* Open(LPPROFSECT section = nullptr) {
        status_ = CXPMAPIStatus::Create(logon_, section);
        return status_;
    }

    bool logonDestroyed_ = false;
    FakeLogon* logon_ = nullptr;
    CXPMAPIStatus* status_ = nullptr;
};

// Initialize(0) turns on STATUS_AVAILABLE and both enabled bits, the state for which
// StatusStringId gives 7001. Without a section, the resource flags are the primary identity alone.
TEST_F(XPStatusTest, WithoutTagsTheTwelveValuesInTheListsOrder) {
    (void)logon_->StatusWord().Initialize(0);
    CXPMAPIStatus* status = Open();
    ASSERT_NE(status, nullptr);
    MapiValues got;
    ASSERT_EQ(status->GetProps(nullptr, MAPI_UNICODE, &got.count, &got.values), S_OK);
    // Asserted, not merely expected, because the checks below index the array up to 11.
    ASSERT_EQ(got.count, CXPMAPIStatus::kTagCount);
    for (ULONG i = 0; i < got.count; ++i) {
        EXPECT_EQ(got.values[i].ulPropTag, CXPMAPIStatus::kTags[i]) << i;
    }
    EXPECT_EQ(got.values[0].Value.ul, MAPI_STATUS);
    EXPECT_EQ(got.values[1].Value.ul, STATUS_AVAILABLE | XPStatusWord::kEnabledBits);
    EXPECT_EQ(Wide(got.values[2]), u"Sorvan Outlook Transport");
    EXPECT_EQ(Wide(got.values[3]), u"TARNID.DLL");
    // Only the flush is offered: no settings dialog, no password change.
    EXPECT_EQ(got.values[4].Value.ul, STATUS_FLUSH_QUEUES);
    EXPECT_EQ(got.values[5].Value.ul, STATUS_PRIMARY_IDENTITY);
    EXPECT_EQ(got.values[6].Value.ul, MAPI_TRANSPORT_PROVIDER);
    EXPECT_EQ(Wide(got.values[7]), u"Ready to send and receive");
    EXPECT_EQ(Wide(got.values[8]), u"Sorvan Outlook Transport");
    EXPECT_EQ(Wide(got.values[9]), u"Ann Example");
    EXPECT_EQ(Bytes(got.values[10]), logon_->entryId_);
    EXPECT_EQ(Bytes(got.values[11]), logon_->searchKey_);
}

// A tag is matched with its type, not by id alone: the wide status string is served elsewhere in
// these tests, while the narrow one comes back as PT_ERROR under the same id. PR_NULL is returned
// as it is and does not turn the result into a warning.
TEST_F(XPStatusTest, UnknownTagsAreNotFoundAndMarkTheResult) {
    struct Case {
        const char* name;
        std::vector<ULONG> tags;
        HRESULT result;
        std::vector<ULONG> gotTags;
    };
    const Case cases[] = {
        {"narrow display name", {PR_DISPLAY_NAME_A}, MAPI_W_ERRORS_RETURNED, {PROP_TAG(PT_ERROR, 0x3001)}},
        {"narrow status string beside a known tag",
         {PR_STATUS_CODE, PR_STATUS_STRING_A},
         MAPI_W_ERRORS_RETURNED,
         {PR_STATUS_CODE, PROP_TAG(PT_ERROR, 0x3E08)}},
        {"the null tag", {PR_NULL, PR_RESOURCE_TYPE}, S_OK, {PR_NULL, PR_RESOURCE_TYPE}},
        {"a tag of the store", {PR_ENTRYID}, MAPI_W_ERRORS_RETURNED, {PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID))}},
        {"no tags at all", {}, S_OK, {}},
    };
    CXPMAPIStatus* status = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lays out an SPropTagArray by hand as the count followed by the tags: two tags give {2,
        // tag, tag}. The extra element also keeps data() non-null for the empty case, which asks
        // for nothing, whereas a null array asks for the whole list.
        std::vector<ULONG> raw(c.tags.size() + 1);
        raw[0] = static_cast<ULONG>(c.tags.size());
        std::copy(c.tags.begin(), c.tags.end(), raw.begin() + 1);
        MapiValues got;
        EXPECT_EQ(status->GetProps(reinterpret_cast<LPSPropTagArray>(raw.data()), 0, &got.count, &got.values),
                  c.result);
        ASSERT_EQ(got.count, c.gotTags.size());
        for (ULONG i = 0; i < got.count; ++i) {
            EXPECT_EQ(got.values[i].ulPropTag, c.gotTags[i]);
            if (PROP_TYPE(got.values[i].ulPropTag) == PT_ERROR) {
                EXPECT_EQ(got.values[i].Value.err, MAPI_E_NOT_FOUND);
            }
        }
    }
}

TEST_F(XPStatusTest, IdentityWithoutServiceValuesIsNotFound) {
    logon_->DropServiceProps();
    CXPMAPIStatus* status = Open();
    SizedSPropTagArray<3> tags{3, {PR_IDENTITY_DISPLAY_W, PR_IDENTITY_ENTRYID, PR_IDENTITY_SEARCH_KEY}};
    MapiValues got;
    EXPECT_EQ(status->GetProps(tags.AsTagArray(), 0, &got.count, &got.values), MAPI_W_ERRORS_RETURNED);
    // Each requested tag keeps its slot even though none has a value, so a caller can go on
    // indexing by its own order.
    ASSERT_EQ(got.count, 3u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(PROP_TYPE(got.values[i].ulPropTag), PT_ERROR);
    }
}

// The stored flags are combined with OR, so a section that already has the primary bit gives the
// same value. A missing value or a failing section counts as zero flags, and the caller still gets
// S_OK.
TEST_F(XPStatusTest, ResourceFlagsAddThePrimaryIdentityToTheSections) {
    struct Case {
        const char* name;
        bool withSection;
        FakeSection::Kind kind;
        ULONG stored;
        ULONG expected;
    };
    // In the empty case the value holds an error code where the flags would be, so code that read
    // Value.ul without checking the type would miss the expected result. The failing section never
    // hands out its 0x77.
    const Case cases[] = {
        {"no section", false, FakeSection::Kind::kFlags, 0, STATUS_PRIMARY_IDENTITY},
        {"flags in the section", true, FakeSection::Kind::kFlags, STATUS_DEFAULT_STORE,
         STATUS_DEFAULT_STORE | STATUS_PRIMARY_IDENTITY},
        {"already primary", true, FakeSection::Kind::kFlags, STATUS_PRIMARY_IDENTITY, STATUS_PRIMARY_IDENTITY},
        {"section without the value", true, FakeSection::Kind::kEmpty, 0x77, STATUS_PRIMARY_IDENTITY},
        {"section failing", true, FakeSection::Kind::kFailing, 0x77, STATUS_PRIMARY_IDENTITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSection* section = c.withSection ? new FakeSection(c.kind, c.stored) : nullptr;
        // Created directly instead of through Open, because each case needs its own object and
        // releases it at the end of the round.
        CXPMAPIStatus* status = CXPMAPIStatus::Create(logon_, section);
        if (section != nullptr) {
            section->Release();  // the status object holds its own reference
        }
        SizedSPropTagArray<1> tags{1, {PR_RESOURCE_FLAGS}};
        MapiValues got;
        EXPECT_EQ(status->GetProps(tags.AsTagArray(), 0, &got.count, &got.values), S_OK);
        ASSERT_EQ(got.count, 1u);
        EXPECT_EQ(got.values[0].Value.ul, c.expected);
        status->Release();
    }
}

// One status object serves all the cases while the word changes underneath it, so code and string
// must be read from the logon at each GetProps, not remembered from creation.
TEST_F(XPStatusTest, StatusCodeAndStringFollowTheLogonsWord) {
    CXPMAPIStatus* status = Open();
    struct Case {
        ULONG word;
        std::u16string text;
    };
    // StatusStringId gives 7000, 7004 and 7002 for these words. In the last two STATUS_AVAILABLE
    // is set as well, and the more specific state wins.
    const Case cases[] = {
        {STATUS_AVAILABLE, u"Available"},
        {STATUS_AVAILABLE | STATUS_OUTBOUND_ACTIVE, u"Sending messages"},
        {STATUS_AVAILABLE | STATUS_OFFLINE, u"Offline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.word);
        (void)logon_->StatusWord().RemoveBits(0xFFFFFFFF);
        (void)logon_->StatusWord().AddBits(c.word);
        SizedSPropTagArray<2> tags{2, {PR_STATUS_CODE, PR_STATUS_STRING_W}};
        MapiValues got;
        ASSERT_EQ(status->GetProps(tags.AsTagArray(), 0, &got.count, &got.values), S_OK);
        EXPECT_EQ(got.values[0].Value.ul, c.word);
        EXPECT_EQ(Wide(got.values[1]), c.text);
    }
}

// Here a download flush adds STATUS_INBOUND_FLUSH, whereas XPStatusWord::Flush leaves the word
// alone for FLUSH_DOWNLOAD. Both directions in one call make one row update, and flags without
// either direction succeed but change nothing.
TEST_F(XPStatusTest, FlushQueuesAddsTheFlushBitsAndUpdatesTheRow) {
    struct Case {
        ULONG flags;
        ULONG added;
        int updates;
    };
    const Case cases[] = {
        {FLUSH_DOWNLOAD, STATUS_INBOUND_FLUSH, 1},
        {FLUSH_UPLOAD, STATUS_OUTBOUND_FLUSH, 1},
        {FLUSH_DOWNLOAD | FLUSH_UPLOAD, STATUS_INBOUND_FLUSH | STATUS_OUTBOUND_FLUSH, 1},
        {0, 0, 0},
        {0x1 | 0x8, 0, 0},
    };
    CXPMAPIStatus* status = Open();
    // A running total, since the fake's counter is never reset: it goes 1, 2, 3 and stays at 3 for
    // the last two cases.
    int updates = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags);
        (void)logon_->StatusWord().RemoveBits(0xFFFFFFFF);
        (void)logon_->StatusWord().AddBits(STATUS_AVAILABLE);
        EXPECT_EQ(status->FlushQueues(0, 0, nullptr, c.flags), S_OK);
        EXPECT_EQ(logon_->StatusWord().Word(), STATUS_AVAILABLE | c.added);
        updates += c.updates;
        EXPECT_EQ(logon_->Updates(), updates);
    }
}

TEST_F(XPStatusTest, ReadOnlyEverythingElseRefused) {
    CXPMAPIStatus* status = Open();
    LPMAPIERROR error = nullptr;
    LPUNKNOWN unknown = nullptr;
    LPSPropProblemArray problems = nullptr;
    LPSPropTagArray tagOut = nullptr;
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    // The calls run in the order written, so the index in a failure message names the call: 0 is
    // GetLastError, 8 is ValidateState. Many arguments are null, so the refusal has to come before
    // they are used.
    const HRESULT results[] = {
        status->GetLastError(E_FAIL, 0, &error),
        status->OpenProperty(PR_STATUS_CODE, &IID_IUnknown, 0, 0, &unknown),
        status->SetProps(0, nullptr, &problems),
        status->DeleteProps(nullptr, &problems),
        status->CopyTo(0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &problems),
        status->CopyProps(nullptr, 0, nullptr, nullptr, nullptr, 0, &problems),
        status->GetNamesFromIDs(&tagOut, nullptr, 0, &count, &names),
        status->GetIDsFromNames(0, nullptr, 0, &tagOut),
        status->ValidateState(0, 0),
        status->SettingsDialog(0, 0),
        status->ChangePassword(nullptr, nullptr, 0),
    };
    for (std::size_t i = 0; i < std::size(results); ++i) {
        EXPECT_EQ(results[i], MAPI_E_NO_SUPPORT) << "call " << i;
    }
    // The exception among the writing calls: it reports success, although SetProps and DeleteProps
    // are refused.
    EXPECT_EQ(status->SaveChanges(0), S_OK);
}

TEST_F(XPStatusTest, GetPropListCopiesTheTagList) {
    CXPMAPIStatus* status = Open();
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(status->GetPropList(0, &tags), S_OK);
    // Checked before the memcmp, which would read past the end of a shorter list. The comparison
    // covers order as well as content.
    ASSERT_EQ(tags->cValues, CXPMAPIStatus::kTagCount);
    EXPECT_EQ(std::memcmp(tags->aulPropTag, CXPMAPIStatus::kTags, sizeof(CXPMAPIStatus::kTags)), 0);
    MAPIFreeBuffer(tags);
}

TEST_F(XPStatusTest, QueryInterfaceAnswersStatusPropAndUnknown) {
    CXPMAPIStatus* status = Open();
    struct Case {
        const IID* iid;
        HRESULT result;
    };
    const Case cases[] = {
        {&IID_IMAPIStatus, S_OK}, {&IID_IMAPIProp, S_OK}, {&IID_IUnknown, S_OK},
        {&IID_IProfSect, E_NOINTERFACE}, {&IID_IXPLogon, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // A value that is neither null nor a real object, so a refusal that forgets to clear the
        // pointer is told apart from one that does.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(status->QueryInterface(*c.iid, &object), c.result);
        if (c.result == S_OK) {
            // The accepted ids all lead to the same pointer. Each success adds a reference, which
            // the Release below gives back so that TearDown's is the last.
            EXPECT_EQ(object, static_cast<IMAPIStatus*>(status));
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
}

TEST_F(XPStatusTest, HoldsItsLogonUntilTheLastRelease) {
    (void)logon_->StatusWord().AddBits(STATUS_AVAILABLE);
    CXPMAPIStatus* status = Open();
    // The spooler lets go of the logon; a caller still holds the status object.
    logon_->Release();
    // Has to stop the test on failure: the reads below go through the logon, which would already
    // be deleted.
    ASSERT_FALSE(logonDestroyed_);
    SizedSPropTagArray<2> tags{2, {PR_STATUS_CODE, PR_IDENTITY_DISPLAY_W}};
    MapiValues got;
    ASSERT_EQ(status->GetProps(tags.AsTagArray(), 0, &got.count, &got.values), S_OK);
    EXPECT_EQ(got.values[0].Value.ul, STATUS_AVAILABLE);
    EXPECT_EQ(Wide(got.values[1]), u"Ann Example");
    status->Release();
    // Keeps TearDown from releasing the object again. The logon needs no such step, because its
    // destroyed flag is now set.
    status_ = nullptr;
    EXPECT_TRUE(logonDestroyed_);
}

}  // namespace
}  // namespace sorvan
