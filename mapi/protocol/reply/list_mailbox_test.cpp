// The folder listing, sharing and account commands against the stateful mailbox test server, read
// by the client's own readers: alice makes a calendar and gives bob rights on it; bob's
// subscriptions are refused as "Invalid user" or "Invalid share" or taken, and his listing then
// holds the shared calendar under its decorated name; the calendar options and the public
// free/busy setting come back as they were stored; a filter script is stored and a run over a
// folder answers its progress; the vCard and the password are changed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "mapi/protocol/reply/list_parser.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/values/prop_value_list.h"

namespace sorvan {
namespace {

constexpr std::uint32_t kAlice = 101;
constexpr std::uint32_t kBob = 102;
constexpr std::uint32_t kContainer = 1;
constexpr std::uint32_t kPublicOwner = 3;
constexpr std::uint32_t kRootFolder = 77;  // any number: the own root is sent as "()"

StoreEntryId Folder(std::uint32_t owner, std::uint32_t number) {
    StoreEntryId folder{};
    folder.type = 3;
    folder.owner = owner;
    folder.objectNumber = number;
    return folder;
}

// What the callback saw of each folder: ids and access bits, by display name.
struct Seen {
    std::uint32_t owner = 0;
    std::uint32_t folder = 0;
    std::int32_t access = 0;
    bool operator==(const Seen&) const = default;
};

class Recorder : public CListParserCallback {
public:
    Recorder() {
        for (SPropValue& value : row_) {
            value.ulPropTag = PROP_TAG(PT_LONG, 0x6700);
        }
    }
    void BeginFolder(ULONG* flagsBase, SPropValue** row, PropValueList** list) override {
        *flagsBase = 0x80000000u;  // Unicode names
        *row = row_;
        *list = &list_;
    }
    void EndFolder(std::uint32_t owner, std::uint32_t folder) override {
        folders[reinterpret_cast<const char16_t*>(row_[5].Value.lpszW)] = {owner, folder, row_[7].Value.l};
    }
    std::map<std::u16string, Seen> folders;

private:
    SPropValue row_[kListFolderRowCount] = {};
    PropValueList list_;
};

class ListMailboxTest : public testing::MailboxSuite<ListMailboxTest> {
protected:
    // A logged-on session over TLS of `user`, whose context knows its own ids.
    std::unique_ptr<CImapStub> Session(ProfileContext* context, const std::u16string& user,
                                       const std::u16string& password, std::uint32_t id) {
        context->SetConnectionSettings(TlsSettings(context, kAuthLogin, user, password));
        context->SetIdentifier(ProfileId::kUser, id);
        context->SetIdentifier(ProfileId::kContainer, kContainer);
        context->SetIdentifier(ProfileId::kPublicOwner, kPublicOwner);
        context->SetRootFolderId(kRootFolder);
        auto stub = std::make_unique<CImapStub>(context);
        EXPECT_EQ(stub->Relogon(), S_OK);
        return stub;
    }

    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(ListMailboxTest, SharedFoldersSubscriptionsAndAccountSettingsAsTheClientReadsThem) {
    ProfileContext aliceContext;
    auto alice = Session(&aliceContext, u"alice", u"alicepw", kAlice);
    std::uint32_t calendar = 0;
    ASSERT_EQ(alice->CreateFolder(Folder(kAlice, kRootFolder), "Team Calendar", 1, &calendar), S_OK);
    std::uint32_t again = 0;
    EXPECT_EQ(alice->CreateFolder(Folder(kAlice, kRootFolder), "Team Calendar", 1, &again), MAPI_E_COLLISION);
    EXPECT_EQ(again, calendar);
    ASSERT_EQ(alice->SetFolderType(Folder(kAlice, calendar), "EVENTS"), S_OK);
    ASSERT_EQ(alice->SetAcl(Folder(kAlice, calendar), false, "bob", "lr"), S_OK);
    EXPECT_EQ(alice->ReceiveResponse(nullptr, 0), S_OK);

    ProfileContext bobContext;
    auto bob = Session(&bobContext, u"bob", u"bob secret", kBob);
    struct Case {
        const char* user;
        const char* folder;
        HRESULT result;
    };
    const Case cases[] = {
        {"nobody", "Team Calendar", SORVAN_E_SUBSCRIBE_INVALID_USER},
        {"alice", "INBOX", SORVAN_E_SUBSCRIBE_INVALID_SHARE},  // no right on it
        {"alice", "Nothing", SORVAN_E_SUBSCRIBE_INVALID_SHARE},
        {"alice", "Team Calendar", S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.folder);
        ASSERT_EQ(bob->Subscribe(c.user, c.folder), S_OK);
        bob->SetResponseMode(CImapStub::kResponseModeSubscribe);
        EXPECT_EQ(bob->ReceiveResponse(nullptr, 0), c.result);
        bob->SetResponseMode(CImapStub::kResponseModeCommand);
    }

    // The ids below bob's top container, alice's calendar among them: without its type (not
    // asked for) it keeps its plain name.
    ASSERT_EQ(bob->ListFolderIds(Folder(kBob, kContainer)), S_OK);
    ListFolderIdMap ids;
    {
        CListParser parser(bob->CurrentStream(), bob->Tag(), &bobContext, bob.get());
        EXPECT_EQ(parser.ParseFolderIds(&ids), S_OK);
    }
    EXPECT_EQ(ids[u"Team Calendar"], (ListFolderIds{kAlice, calendar}));
    EXPECT_EQ(ids[u"INBOX"].owner, kBob);

    // With the status items the typed folder of another owner gets its owner's name, and bob's
    // rights (l and r) become the access bits.
    ASSERT_EQ(bob->ListFolders(Folder(kBob, kRootFolder), CImapStub::kListNoProperties), S_OK);
    Recorder recorder;
    {
        CListParser parser(bob->CurrentStream(), bob->Tag(), &bobContext, bob.get());
        EXPECT_EQ(parser.ParseWithCallback(&recorder), S_OK);
    }
    ASSERT_EQ(recorder.folders.count(u"~Team Calendar (alice)"), 1u);
    EXPECT_EQ(recorder.folders[u"~Team Calendar (alice)"], (Seen{kAlice, calendar, 2}));
    EXPECT_EQ(recorder.folders[u"INBOX"], (Seen{kBob, 2, 0x3F}));
    // The public owner's folders: an untyped one keeps its plain name.
    ASSERT_EQ(bob->ListFolderIds(Folder(kPublicOwner, kContainer)), S_OK);
    ListFolderIdMap publicIds;
    {
        CListParser parser(bob->CurrentStream(), bob->Tag(), &bobContext, bob.get());
        EXPECT_EQ(parser.ParseFolderIds(&publicIds), S_OK);
    }
    EXPECT_EQ(publicIds.count(u"Domain Contacts"), 1u);  // untyped: not decorated

    CalendarOptions stored;
    stored.numbers[0] = 480;
    stored.numbers[1] = -60;
    stored.numbers[2] = 2;
    stored.numbers[3] = 1;
    stored.first = "Europe/Berlin";
    stored.second = "work";
    EXPECT_EQ(bob->SetCalendarOptions(stored), S_OK);
    CalendarOptions read;
    EXPECT_EQ(bob->GetCalendarOptions(&read), S_OK);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(read.numbers[k], stored.numbers[k]) << k;
    }
    EXPECT_EQ(read.first.rfind("\"Europe/Berlin\"", 0), 0u) << read.first;

    std::uint32_t published = 7;
    EXPECT_EQ(bob->GetPublicFreeBusy(&published), S_OK);
    EXPECT_EQ(published, 0u);
    EXPECT_EQ(bob->SetPublicFreeBusy(true), S_OK);
    EXPECT_EQ(bob->GetPublicFreeBusy(&published), S_OK);
    EXPECT_EQ(published, 1u);

    // The filter script goes up after the continuation; a run over a folder whose name needs
    // modified UTF-7 comes back with that folder and the counts.
    const std::string script =
        "require [\"fileinto\"];\r\n##Filter id=3 name=\"Lists\" enabled=1\r\nif true {\r\n\tstop;\r\n}\r\n";
    std::uint32_t deleted = 0;
    ASSERT_EQ(bob->CreateFolder(Folder(kBob, kRootFolder), "Gel&APY-scht", 1, &deleted), S_OK);
    ASSERT_EQ(bob->SetRules(static_cast<std::uint32_t>(script.size())), S_OK);
    ASSERT_EQ(bob->SendData(script.data(), static_cast<std::int32_t>(script.size())), S_OK);
    ASSERT_EQ(bob->SendData("\r\n", 2), S_OK);
    EXPECT_EQ(bob->ReceiveResponse(nullptr, 0), S_OK);
    FilterProgress progress;
    EXPECT_EQ(bob->RunFilter(u"Gel\u00f6scht", 3, &progress), S_OK);
    EXPECT_EQ(progress.status, "finished");
    EXPECT_EQ(progress.folder, u"Gel\u00f6scht");
    EXPECT_EQ(progress.count, 0u);
    EXPECT_EQ(progress.total, 0u);
    FilterProgress untouched;
    EXPECT_EQ(bob->RunFilter(u"Gel\u00f6scht", 4, &untouched), E_FAIL);  // no filter 4
    EXPECT_TRUE(untouched.status.empty());

    // The account's vCard is stored when it is one; the password changes for the next logon.
    EXPECT_EQ(bob->SetAccountInfo("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob\r\nEND:VCARD\r\n"), S_OK);
    EXPECT_EQ(bob->SetAccountInfo("no card"), E_FAIL);
    EXPECT_EQ(bob->SetPassword(u"wrong", u"neues pw"), E_FAIL);
    EXPECT_EQ(bob->SetPassword(u"bob secret", u"neues pw"), S_OK);
    ProfileContext laterContext;
    auto later = Session(&laterContext, u"bob", u"neues pw", kBob);
    EXPECT_TRUE(later->IsLoggedOn());
    EXPECT_EQ(later->DoLogout(), S_OK);

    EXPECT_EQ(bob->DoLogout(), S_OK);
    EXPECT_EQ(alice->DoLogout(), S_OK);
}

}  // namespace
}  // namespace sorvan
