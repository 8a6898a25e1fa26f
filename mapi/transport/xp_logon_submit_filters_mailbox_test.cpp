// Server-side filters end to end on the mailbox test server, which runs an account's script on
// each delivery through Pigeonhole's sieve-test: alice's filter set, written by the filter
// library's writer, goes up through the server back end's SetRules; bob submits a message to
// her through the transport's logon; alice's back end then finds it in the folder the filter
// names, and not in her Inbox. A message the filter does not match stays in the Inbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/filters/filter_set.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/transport/xp_logon.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/memory_stream.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;

constexpr ULONG kResponsibility = 0x0E0F000B;
constexpr BYTE kEntryId[5] = {1, 2, 3, 4, 5};

// Alice's set: a subject holding "alpha" is filed into /Projects/Alpha.
std::string AlphaScript() {
    auto set = WMFilters::FilterSet::Create();
    auto filter = std::make_unique<WMFilters::Filter>(4);
    filter->SetName("Alpha");
    filter->SetMode(WMFilters::kModeAnyOf);
    EXPECT_EQ(filter->AddCondition(WMFilters::kFieldSubject, WMFilters::kDirectiveHeader,
                                   WMFilters::NotAndOperator(0, WMFilters::kOperatorContains), "alpha"),
              0);
    EXPECT_EQ(filter->AddAction(WMFilters::kActionFileInto, "/Projects/Alpha", false), 0);
    EXPECT_EQ(set->AddFilter(filter, false), 0);
    StringStream stream;
    EXPECT_EQ(set->Write(&stream), 0);
    return std::string(stream.Text());
}

// The "message_id" values of the control port's "filtered" answer, in order.
std::vector<std::string> MessageIds(const std::string& answer) {
    const std::string key = "\"message_id\": \"";
    std::vector<std::string> ids;
    for (std::size_t at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        const std::size_t end = answer.find('"', start);
        if (end == std::string::npos) {
            break;
        }
        ids.push_back(answer.substr(start, end - start));
    }
    return ids;
}

class SubmitFiltersMailboxTest : public testing::MailboxSuite<SubmitFiltersMailboxTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        ASSERT_NE(peer_->Control(R"({"op": "create_folder", "user": "alice", "path": "Projects/Alpha"})")
                      .find("\"ok\": true"),
                  std::string::npos);
        ConnectionSettings settings = testing::MailboxPeerSettings(&aliceContext_, *peer_);
        SBinary entryId{static_cast<ULONG>(sizeof kEntryId), const_cast<BYTE*>(kEntryId)};
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, entryId, &unknown), S_OK);
        alice_ = static_cast<CServerBackEnd*>(unknown);
        support_ = host_.NewSupport(SupportKind::kTransport, "demo", pbGlobalProfileSectionGuid,
                                    MAPI_TRANSPORT_PROVIDER);
        store_ = MemoryStore::Create();
    }

    void TearDown() override {
        if (logon_ != nullptr) {
            logon_->Release();
        }
        if (store_ != nullptr) {
            store_->Release();
        }
        if (support_ != nullptr) {
            support_->Release();
        }
        if (alice_ != nullptr) {
            EXPECT_EQ(alice_->Logout(), S_OK);
            alice_->Release();
        }
    }

    void Text(MemoryMessage* message, ULONG tag, const std::u16string& text) {
        texts_.push_back(text);
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(texts_.back().c_str()));
        ASSERT_EQ(message->Props().Set(value), S_OK);
    }

    // Bob's message to alice, submitted as the spooler has the transport do it.
    void Submit(const std::u16string& subject, const std::u16string& messageId) {
        if (logon_ == nullptr) {
            transportContext_.SetConnectionSettings(TlsSettings(&transportContext_, kAuthLogin, u"bob", u"bob secret"));
            testing::ProfileServiceValues values;
            values.LocalAccount(peer_->ImapsPort(), true, u"bob@localhost");
            logon_ = CXPLogon::Create(support_, values.Copy(), {}, &transportContext_);
            ASSERT_NE(logon_, nullptr);
            (void)logon_->StatusWord().Initialize(0);
        }
        MemoryMessage* message = store_->AddMessage(store_->IpmSubtree());
        message->NumberRecipientRows(true);
        Text(message, PR_MESSAGE_CLASS_W, u"IPM.Note");
        Text(message, PR_SUBJECT_W, subject);
        Text(message, PR_BODY_W, u"The figures are attached.");
        Text(message, PR_INTERNET_MESSAGE_ID_W, messageId);
        SPropValue recipient[4]{};
        recipient[0].ulPropTag = PR_RECIPIENT_TYPE;
        recipient[0].Value.ul = MAPI_TO;
        recipient[1].ulPropTag = PR_EMAIL_ADDRESS_W;
        recipient[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"alice@localhost"));
        recipient[2].ulPropTag = PR_ADDRTYPE_W;
        recipient[2].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"SMTP"));
        recipient[3].ulPropTag = kResponsibility;
        recipient[3].Value.b = FALSE;
        message->AddRecipient(recipient, 4);
        ULONG_PTR reference = 0;
        ULONG_PTR returned = 0;
        ASSERT_EQ(logon_->SubmitMessage(0, message, &reference, &returned), S_OK);
    }

    // The folder `name` below `parent` (alice's top container when null).
    StoreEntryId Child(const StoreEntryId* parent, const std::string& name) {
        StoreEntryId container{};
        container.type = 3;
        container.owner = aliceContext_.Identifier(ProfileId::kUser);
        container.objectNumber = aliceContext_.Identifier(ProfileId::kContainer);
        FolderIdMap children;
        EXPECT_EQ(alice_->ListFolderIds(parent != nullptr ? *parent : container, &children, false), S_OK);
        const auto found = children.find(name);
        EXPECT_NE(found, children.end()) << name;
        return found != children.end() ? found->second : StoreEntryId{};
    }

    // Whether alice's back end finds the message in the folder.
    bool Holds(const StoreEntryId& folder, const char* messageId) {
        ULONG uid = 0;
        const HRESULT result = alice_->FindMessageById(folder, messageId, &uid);
        EXPECT_TRUE(result == S_OK || result == MAPI_E_NOT_FOUND) << std::hex << result;
        return result == S_OK && uid != 0;
    }

    ProfileContext aliceContext_;
    ProfileContext transportContext_;
    CServerBackEnd* alice_ = nullptr;
    MapiHost host_;
    CSupport* support_ = nullptr;
    MemoryStore* store_ = nullptr;
    std::vector<std::u16string> texts_;
    CXPLogon* logon_ = nullptr;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(SubmitFiltersMailboxTest, BobsMessageIsFiledWhereAlicesFilterSays) {
    IStream* script = ::mapi::test::MemoryStreamOf(AlphaScript());
    ASSERT_EQ(alice_->SetRules(script), S_OK);
    script->Release();

    Submit(u"The alpha figures", u"<filtered.alpha@localhost>");
    Submit(u"Lunch on Friday", u"<filtered.lunch@localhost>");

    // The transport gives each message a Message-ID of its own: the server's record of the
    // filtered deliveries names them, in the order submitted.
    const std::string filtered = peer_->Control(R"({"op": "filtered"})");
    const std::vector<std::string> ids = MessageIds(filtered);
    ASSERT_EQ(ids.size(), 2u) << filtered;
    const StoreEntryId inbox = Child(nullptr, "INBOX");
    const StoreEntryId projects = Child(nullptr, "Projects");
    const StoreEntryId alpha = Child(&projects, "Alpha");
    EXPECT_TRUE(Holds(alpha, ids[0].c_str()));
    EXPECT_FALSE(Holds(inbox, ids[0].c_str()));
    EXPECT_TRUE(Holds(inbox, ids[1].c_str()));
    EXPECT_FALSE(Holds(alpha, ids[1].c_str()));
}

}  // namespace
}  // namespace sorvan
