// The outgoing properties over in-memory messages, and the represented sender read through the
// host's address book of one-off entries.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;

// The two halves differ, so swapping them would fail the time checks.
constexpr FILETIME kNow{0x89ABCDEF, 0x01DB1234};
// Both arrays must keep the order ExpectIdentity indexes: slots 0 to 2 are read as text, 3 and 4
// as binary.
constexpr ULONG kSenderSet[5] = {PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_SENDER_ADDRTYPE_W,
                                 PR_SENDER_ENTRYID, PR_SENDER_SEARCH_KEY};
constexpr ULONG kSentRepresentingSet[5] = {PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
                                           PR_SENT_REPRESENTING_ADDRTYPE_W, PR_SENT_REPRESENTING_ENTRYID,
                                           PR_SENT_REPRESENTING_SEARCH_KEY};

// Only casts, copies nothing: the text must outlive the property value that points to it.
LPWSTR Wide(const char16_t* text) {
    return reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
}

// The nineteen service values with the identity the outgoing properties take.
class ServiceValues {
public:
    // The values point into this object's own strings and vectors. A copied ServiceValues would
    // still point into the one it was copied from, so it is built in place and used there.
    ServiceValues(std::u16string name, std::u16string address)
        : name_(std::move(name)), address_(std::move(address)) {
        // Each slot starts as an error value under its own identifier, the way GetProps reports a
        // property it could not read. The four identity slots are then filled in.
        for (int i = 0; i < kServicePropCount; ++i) {
            values_[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[i]));
            values_[i].Value.err = MAPI_E_NOT_FOUND;
        }
        // The exact tag matters: SetOutgoingProps takes a slot only when its tag is the expected
        // one.
        values_[kUserDisplayName].ulPropTag = PR_USER_DISPLAY_NAME;
        values_[kUserDisplayName].Value.lpszW = Wide(name_.c_str());
        values_[kUserEmailAddress].ulPropTag = PR_USER_EMAIL_ADDRESS;
        values_[kUserEmailAddress].Value.lpszW = Wide(address_.c_str());
        values_[kSenderEntryId].ulPropTag = PR_SENDER_ENTRYID;
        values_[kSenderEntryId].Value.bin = {static_cast<ULONG>(entryId_.size()), entryId_.data()};
        values_[kSenderSearchKey].ulPropTag = PR_SENDER_SEARCH_KEY;
        values_[kSenderSearchKey].Value.bin = {static_cast<ULONG>(searchKey_.size()), searchKey_.data()};
    }
    SPropValue* Get() { return values_; }
    // Changes the tag alone. The old pointer stays in the value, so code that skipped the tag
    // check would still write it and fail the test.
    void Drop(int index) { values_[index].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[index])); }

    std::u16string name_;
    std::u16string address_;
    // Copied from named arrays: gcc 12 at -O3 takes the backing arrays of initializer lists in
    // a default member initializer for uninitialised (-Wmaybe-uninitialized), wrongly.
    static constexpr BYTE kEntryId[] = {0, 0, 0, 0, 1, 2, 3, 4, 5};
    static constexpr BYTE kSearchKey[] = {'S', 'M', 'T', 'P', ':', 'K', 0};
    // Filled before the constructor body runs, which is why the body can already take data() and
    // size().
    std::vector<BYTE> entryId_{std::begin(kEntryId), std::end(kEntryId)};
    std::vector<BYTE> searchKey_{std::begin(kSearchKey), std::end(kSearchKey)};

private:
    SPropValue values_[kServicePropCount] = {};
};

class OutgoingPropsTest : public ::testing::Test {
protected:
    // OutgoingPropsTest runs each test on a fresh message in a fresh store. TearDown undoes the
    // steps in reverse: the store goes while the allocators are still installed. message_ is not
    // released separately and must not be used after that.
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        store_ = MemoryStore::Create(kStoreEntryIdBytes);
        message_ = store_->AddMessage(store_->IpmSubtree());
    }
    void TearDown() override {
        store_->Release();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    // Looks into the message's property set directly instead of calling GetProps, so it still
    // works after FailGetProps. The marker "<absent>" keeps a missing property apart from an empty
    // text.
    std::u16string Text(ULONG tag) {
        const SPropValue* value = message_->Props().Find(tag);
        return value == nullptr ? u"<absent>" : std::u16string(win32::WideView(value->Value.lpszW));
    }
    // A missing property and a zero-length one both give an empty vector; Has tells them apart.
    std::vector<BYTE> Binary(ULONG tag) {
        const SPropValue* value = message_->Props().Find(tag);
        return value == nullptr
                   ? std::vector<BYTE>{}
                   : std::vector<BYTE>(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    bool Has(ULONG tag) { return message_->Props().Find(tag) != nullptr; }
    // ASSERT_EQ returns from this helper only, so after a failure the calling test still runs on.
    void Set(const SPropValue& value) { ASSERT_EQ(message_->Props().Set(value), S_OK); }
    // The user's identity in the five values of a set: name, address, type, entry ID, search key.
    void ExpectIdentity(const ULONG (&set)[5]) {
        // The name and address must match those service_ is built with. "SMTP" is not among the
        // service values; SetOutgoingProps writes it itself.
        EXPECT_EQ(Text(set[0]), u"Alice Example");
        EXPECT_EQ(Text(set[1]), u"alice@example.org");
        EXPECT_EQ(Text(set[2]), u"SMTP");
        EXPECT_EQ(Binary(set[3]), service_.entryId_);
        EXPECT_EQ(Binary(set[4]), service_.searchKey_);
    }
    // The message is sent on behalf of the person of `entryId`.
    void SetRepresented(ULONG size, BYTE* entryId) {
        // The presence of this tag is what switches the user's identity to the sender set. The
        // bytes of the entry ID are opened only when a support object is passed as well.
        SPropValue represented{};
        represented.ulPropTag = PR_SENT_REPRESENTING_ENTRYID;
        represented.Value.bin = {size, entryId};
        Set(represented);
    }

    static constexpr ULONG kStoreEntryIdBytes = 36;
    MemoryStore* store_ = nullptr;
    MemoryMessage* message_ = nullptr;
    ServiceValues service_{u"Alice Example", u"alice@example.org"};
};

TEST_F(OutgoingPropsTest, OwnMessageGetsTheIdentityAsSentRepresentingAndTheTimes) {
    // The message names no represented person, so the missing support object makes no difference
    // here.
    XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), nullptr);
    ExpectIdentity(kSentRepresentingSet);
    // The identity goes into one set or the other, never both.
    for (ULONG tag : kSenderSet) {
        EXPECT_FALSE(Has(tag)) << std::hex << tag;
    }
    for (ULONG tag : {PR_MESSAGE_DELIVERY_TIME, PR_PROVIDER_SUBMIT_TIME}) {
        const SPropValue* time = message_->Props().Find(tag);
        ASSERT_NE(time, nullptr);
        EXPECT_EQ(time->Value.ft.dwLowDateTime, kNow.dwLowDateTime);
        EXPECT_EQ(time->Value.ft.dwHighDateTime, kNow.dwHighDateTime);
    }
    const std::u16string id = Text(PR_INTERNET_MESSAGE_ID_W);
    EXPECT_EQ(id.front(), u'<');
    EXPECT_TRUE(id.ends_with(u"@example.org>")) << win32::Utf16ToUtf8(id);
    // The properties are only set; saving the message is left to the caller.
    EXPECT_EQ(message_->SaveCount(), 0);
}

// Every submission of an unsent message carries one identifier (the store's SubmitMessage gives
// it, the transport's keeps it, a check before a second submission looks for it); a message
// without the unsent flag (a copy of one sent, sent again) gets a new one each time.
TEST_F(OutgoingPropsTest, AnUnsentMessageKeepsItsMessageIdOthersGetANewOne) {
    struct Case {
        const char* name;
        // Without a value the property is removed from the message, which must count as not
        // unsent.
        std::optional<ULONG> flags;
        bool kept;
    };
    // The read flag is in both a kept and a renewed case, so only the unsent bit can make the
    // difference.
    const Case cases[] = {
        {"unsent", MSGFLAG_UNSENT | MSGFLAG_READ, true},
        {"sent before", MSGFLAG_READ, false},
        {"no flags", std::nullopt, false},
    };
    // The cases share one message, so from the second on an identifier is already there before the
    // first call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.flags.has_value()) {
            SPropValue flags{};
            flags.ulPropTag = PR_MESSAGE_FLAGS;
            flags.Value.l = static_cast<LONG>(*c.flags);
            ASSERT_EQ(HrSetOneProp(message_, &flags), S_OK);
        } else {
            // The case before left flags on the message, so they have to be deleted, not just left
            // unset.
            SizedSPropTagArray<1> gone{1, {PR_MESSAGE_FLAGS}};
            ASSERT_TRUE(SUCCEEDED(message_->DeleteProps(gone.AsTagArray(), nullptr)));
        }
        XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), nullptr);
        const std::u16string first = Text(PR_INTERNET_MESSAGE_ID_W);
        ASSERT_FALSE(first.empty());
        // The second call stands for a second submission: for an unsent message it must find and
        // keep the identifier the first call wrote.
        XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), nullptr);
        EXPECT_EQ(Text(PR_INTERNET_MESSAGE_ID_W) == first, c.kept) << win32::Utf16ToUtf8(first);
    }
}

TEST_F(OutgoingPropsTest, OnBehalfWithoutSupportPutsTheIdentityIntoTheSenderSet) {
    BYTE someone[] = {0, 0, 0, 0, 9, 9, 9};
    SetRepresented(sizeof someone, someone);
    // With a null support object the address book step is skipped, yet the entry ID alone still
    // sends the identity to the sender set.
    XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), nullptr);
    ExpectIdentity(kSenderSet);
    // The represented person stays as the message named them.
    EXPECT_EQ(Binary(PR_SENT_REPRESENTING_ENTRYID), std::vector<BYTE>(someone, someone + sizeof someone));
    // Only the address book step could have written this name.
    EXPECT_FALSE(Has(PR_SENT_REPRESENTING_NAME_W));
}

TEST_F(OutgoingPropsTest, OnBehalfWithSupportNamesTheRepresentedPersonFromTheAddressBook) {
    mapi::host::MapiHost host;
    const MAPIUID section{{1, 2, 3}};
    mapi::host::CSupport* support = host.NewSupport(mapi::host::SupportKind::kTransport, "demo", section, 0);
    ULONG size = 0;
    LPENTRYID oneOff = nullptr;
    // A one-off entry ID holds the name, address type and address itself, so the address book can
    // open it without a directory entry.
    ASSERT_EQ(mapi::host::BuildOneOffEntryId(u"Boss Person", u"SMTP", u"boss@example.org", &size, &oneOff),
              S_OK);
    SetRepresented(size, reinterpret_cast<LPBYTE>(oneOff));

    // Two SetProps calls follow: first the represented person's name, address and type, then the
    // user's identity. The second uses the sender tags, so it does not overwrite what the first
    // wrote.
    XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), support);
    EXPECT_EQ(Text(PR_SENT_REPRESENTING_NAME_W), u"Boss Person");
    EXPECT_EQ(Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W), u"boss@example.org");
    EXPECT_EQ(Text(PR_SENT_REPRESENTING_ADDRTYPE_W), u"SMTP");
    EXPECT_EQ(Text(PR_SENDER_EMAIL_ADDRESS_W), u"alice@example.org");
    EXPECT_TRUE(support->Called("OpenAddressBook"));
    // The entry ID is a MAPI allocation owned by the test, kept until the checks are done.
    MAPIFreeBuffer(oneOff);
    support->Release();
}

TEST_F(OutgoingPropsTest, OnBehalfOfAnEntryTheBookCannotOpenStillSetsTheSender) {
    mapi::host::MapiHost host;
    const MAPIUID section{{4, 5, 6}};
    mapi::host::CSupport* support = host.NewSupport(mapi::host::SupportKind::kTransport, "demo", section, 0);
    // Not a one-off entry, so opening it fails. That failure is logged and ends only the
    // represented person's step; the rest of the properties must still be set.
    BYTE unknown[] = {0, 0, 0, 0, 7, 7, 7, 7};
    SetRepresented(sizeof unknown, unknown);
    XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), support);
    EXPECT_FALSE(Has(PR_SENT_REPRESENTING_NAME_W));
    EXPECT_EQ(Text(PR_SENDER_NAME_W), u"Alice Example");
    support->Release();
}

// The check is "greater than 1": with 0 or 1 the properties are written, with 2 or 7 the call
// returns before setting anything.
TEST_F(OutgoingPropsTest, OfflineSubmitAboveOneMeansTheWorkIsDone) {
    struct Case {
        LONG offlineSubmit;
        bool written;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{7, false}}) {
        SCOPED_TRACE(c.offlineSubmit);
        // Each case needs a new message, or the properties written for 0 and 1 would still be
        // found for 2 and 7. The last SetUp is matched by the TearDown the framework runs after
        // the test.
        TearDown();
        SetUp();
        SPropValue offline{};
        offline.ulPropTag = PR_OFFLINE_SUBMIT;
        offline.Value.l = c.offlineSubmit;
        Set(offline);
        XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), nullptr);
        EXPECT_EQ(Has(PR_PROVIDER_SUBMIT_TIME), c.written);
        EXPECT_EQ(Has(PR_SENT_REPRESENTING_NAME_W), c.written);
    }
}

TEST_F(OutgoingPropsTest, UnreadablePropertiesCountAsNone) {
    SPropValue offline{};
    offline.ulPropTag = PR_OFFLINE_SUBMIT;
    // If it could be read, this value would stop the call early. As GetProps fails, it goes unseen
    // and the properties are written.
    offline.Value.l = 2;
    Set(offline);
    message_->FailGetProps(MAPI_E_CALL_FAILED);
    XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), nullptr);
    EXPECT_EQ(Text(PR_SENT_REPRESENTING_NAME_W), u"Alice Example");
    EXPECT_TRUE(Has(PR_INTERNET_MESSAGE_ID_W));
}

TEST_F(OutgoingPropsTest, ServiceValuesThatAreMissingAreNotWritten) {
    // The entry ID and the name are dropped while the address and the search key stay, which shows
    // that each value is judged by itself: a missing one is left out, not written empty.
    service_.Drop(kSenderEntryId);
    service_.Drop(kUserDisplayName);
    XPLogon::SetOutgoingProps(message_, kNow, service_.Get(), nullptr);
    EXPECT_FALSE(Has(PR_SENT_REPRESENTING_ENTRYID));
    EXPECT_FALSE(Has(PR_SENT_REPRESENTING_NAME_W));
    EXPECT_EQ(Text(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W), u"alice@example.org");
    EXPECT_EQ(Binary(PR_SENT_REPRESENTING_SEARCH_KEY), service_.searchKey_);
}

TEST_F(OutgoingPropsTest, MessageIdDomainComesFromTheLastAtOfAnAsciiAddress) {
    // An address without '@' gives no domain, so the identifier ends in the default one. Reading
    // it from a real result keeps the test independent of the machine it runs on.
    const std::string hostDomain = [&] {
        ServiceValues noAt(u"N", u"nobody");
        XPLogon::SetOutgoingProps(message_, kNow, noAt.Get(), nullptr);
        const std::string id = win32::Utf16ToUtf8(Text(PR_INTERNET_MESSAGE_ID_W));
        // Keeps the '@' and the closing '>', the same form as the expected domains below.
        return id.substr(id.find('@'));
    }();
    EXPECT_FALSE(hostDomain.empty());
    struct Case {
        std::u16string address;
        std::string domain;  // "" for the host's
    };
    const Case cases[] = {
        {u"alice@example.org", "@example.org>"},
        {u"a@b@c.example", "@c.example>"},
        {u"\"odd\"@sub.example.net", "@sub.example.net>"},
        {u"nobody", ""},
        {u"j\u00F6rg@example.de", ""},  // '?' in place of the o would be another address
        {u"x@" + std::u16string(1100, u'a'), ""},
        {u"", ""},
    };
    for (const Case& c : cases) {
        // Shortened so that the long address does not flood a failure message.
        SCOPED_TRACE(win32::Utf16ToUtf8(c.address).substr(0, 40));
        ServiceValues values(u"N", c.address);
        // Using one message for all cases relies on it not being flagged unsent; otherwise the
        // first identifier would be kept and each later domain would be wrong.
        XPLogon::SetOutgoingProps(message_, kNow, values.Get(), nullptr);
        const std::string id = win32::Utf16ToUtf8(Text(PR_INTERNET_MESSAGE_ID_W));
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(id.front(), '<');
        EXPECT_EQ(id.substr(id.find('@')), c.domain.empty() ? hostDomain : c.domain);
    }
}

TEST(XPLogonPrefixTest, EntryIdKindAndFlags) {
    // The length alone decides the label: 36 bytes give MREID, 20 give MLEID. The contents only
    // feed the hash.
    BYTE server[36] = {0, 0, 0, 0, 1};
    BYTE local[20] = {0, 0, 0, 0, 1};
    SPropValue serverId{};
    serverId.ulPropTag = PR_ENTRYID;
    serverId.Value.bin = {sizeof server, server};
    SPropValue localId{};
    localId.ulPropTag = PR_ENTRYID;
    localId.Value.bin = {sizeof local, local};
    SPropValue missing{};
    // The same identifier with an error type, so it differs from PR_ENTRYID and must print like no
    // entry ID at all.
    missing.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID));
    // Eight hexadecimal digits and the terminator. The expected hashes come from HashEntryId too,
    // so the test fixes the layout of the prefix, not the hash values.
    char serverHash[9];
    char localHash[9];
    std::snprintf(serverHash, sizeof serverHash, "%08X", HashEntryId(sizeof server, server));
    std::snprintf(localHash, sizeof localHash, "%08X", HashEntryId(sizeof local, local));
    struct Case {
        const SPropValue* entryId;
        std::optional<ULONG> flags;
        std::string expected;
    };
    // Covers no part, either part alone, and both. The brackets appear only when there is a part
    // to enclose, the comma only between two, and 0x12 is padded to 00000012.
    const Case cases[] = {
        {nullptr, std::nullopt, "Op"},
        {&missing, std::nullopt, "Op"},
        {nullptr, 0x80000000u, "Op(flags=80000000)"},
        {&serverId, std::nullopt, std::string("Op(MREID=") + serverHash + ")"},
        {&localId, 0x12u, std::string("Op(MLEID=") + localHash + ", flags=00000012)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(XPLogon::LogPrefix("Op", c.entryId, c.flags), c.expected);
    }
}

}  // namespace
}  // namespace sorvan
