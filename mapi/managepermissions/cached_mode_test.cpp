// The permissions' folder operations on a cached profile: a cached store wrapper over a real local
// store file whose folders the wrapper hands out as the local store made them. The server ids of a
// host folder come from the profile's map or the local folder's remote entry ID; a set of the
// access list makes the synchroniser read the folder again (sync key dropped, offline copy
// compacted, content change announced), as the synchroniser's recorder sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/managepermissions/folder_operations.h"
#include "mapi/managepermissions/folder_permissions.h"
#include "mapi/managepermissions/folder_properties.h"
#include "mapi/managepermissions/testing/host_folder.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/store_entry_id.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;
using testing::RecordingSync;

// Writes two upper-case digits for each byte, high half first, so 0x2A becomes "2A". The host
// folder in these tests takes its entry ID as such text.
std::u16string Hex(const Bytes& bytes) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    for (const BYTE byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// The vector gets its full size first, because MakeFolderEntryId writes straight into its storage.
Bytes ServerFolderId(ULONG owner, ULONG folder) {
    Bytes id(kStoreEntryIdSize);
    MakeFolderEntryId(owner, folder, id.data());
    return id;
}

// Adds two things to the cached profile: a recorder in the synchroniser's place, and an answer for
// message boxes, which nobody is there to click.
class CachedModeTest : public test::CachedWrapperFixture {
protected:
    void SetUp() override {
        CachedWrapperFixture::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before the profile context is used.
        if (HasFatalFailure()) {
            return;
        }
        context_.SetSynchroniser(sync_);
        previous_ = ui::SetMessageBoxPolicy([](const ui::MessageBoxRequest&) { return IDOK; });
    }
    void TearDown() override {
        ui::SetMessageBoxPolicy(previous_);
        CachedWrapperFixture::TearDown();
    }
    // Returns the ID as a copy, since the property's memory is freed before returning. A failed
    // read gives an empty vector.
    static Bytes EntryIdOf(IMAPIProp* object) {
        LPSPropValue value = nullptr;
        Bytes bytes;
        if (SUCCEEDED(HrGetOneProp(object, PR_ENTRYID, &value))) {
            bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        }
        MAPIFreeBuffer(value);
        return bytes;
    }
    // A folder beside the Inbox (with PR_REMOTE_OBJECT_ENTRYID when `remote` is given): its local
    // entry ID.
    Bytes LocalFolder(const char16_t* name, const Bytes& remote) {
        LPMAPIFOLDER made = nullptr;
        EXPECT_EQ(inbox_->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name)),
                                       nullptr, nullptr, MAPI_UNICODE, &made),
                  S_OK);
        // The expectation above records a failure but does not stop the test, so the null folder
        // has to be caught here. The caller then gets an empty ID.
        if (made == nullptr) {
            return {};
        }
        if (!remote.empty()) {
            SPropValue value{};
            value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            // The property value only points at the bytes of `remote`, which stay alive until the
            // set is done. The cast is needed because the field's pointer is not const.
            value.Value.bin = {static_cast<ULONG>(remote.size()), const_cast<BYTE*>(remote.data())};
            EXPECT_EQ(HrSetOneProp(made, &value), S_OK);
            EXPECT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        const Bytes id = EntryIdOf(made);
        made->Release();
        return id;
    }

    std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
    ui::MessageBoxPolicy previous_;
};

TEST_F(CachedModeTest, ServerIdsOfALocalFolderFromTheMapOrItsRemoteEntryId) {
    const Bytes inbox = EntryIdOf(inbox_);
    const Bytes inboxServer = ServerFolderId(7, 42);
    // Gives the Inbox its server ID through the profile's map. The Shared folder below carries its
    // server ID only as its own property, so the two sources are tested apart.
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(inbox.size()), inbox.data(), kStoreEntryIdSize,
                                    inboxServer.data(), true),
              S_OK);
    const Bytes shared = LocalFolder(u"Shared", ServerFolderId(99, 40));
    const Bytes offline = LocalFolder(u"Made offline", {});
    const Bytes shortRemote = LocalFolder(u"Short remote", Bytes(20, 1));
    struct Case {
        const char* what;
        Bytes local;
        int result;
        ULONG owner, folder;
    };
    // Result 0 means that the ids were found, and only then are the outputs compared. The folder
    // with no remote ID and the one with twenty bytes that form no server entry ID both give 1.
    const Case cases[] = {
        {"mapped by the profile", inbox, 0, 7, 42},
        {"its remote entry ID", shared, 0, 99, 40},
        {"made offline, never synchronised", offline, 1, 0, 0},
        {"a remote entry ID that is no server entry ID", shortRemote, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComHeld<testing::HostFolder> folder(new testing::HostFolder(Hex(c.local)));
        ULONG owner = 0;
        ULONG id = 0;
        BYTE buffer[kStoreEntryIdSize] = {};
        // Goes in as the buffer's capacity and comes back as the length written, which the
        // comparison below uses as the end of the ID.
        ULONG size = sizeof buffer;
        ASSERT_EQ(GetServerFolderIds(wrapper_, folder.Get(), &owner, &id, buffer, &size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(owner, c.owner);
            EXPECT_EQ(id, c.folder);
            EXPECT_EQ(Bytes(buffer, buffer + size), ServerFolderId(c.owner, c.folder));
        }
    }
}

// The page's OK over the back end's fake, its step after each set the wrapper's: the Inbox (its
// server entry ID mapped) loses its sync key, is compacted by the synchroniser and announced.
TEST_F(CachedModeTest, AnAppliedSetMakesTheSynchroniserReadTheFolderAgain) {
    const Bytes inbox = EntryIdOf(inbox_);
    const Bytes server = ServerFolderId(7, 42);
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(inbox.size()), inbox.data(), kStoreEntryIdSize,
                                    server.data(), true),
              S_OK);
    // The key has to be stored and saved before the set. Without it, finding no key at the end
    // would prove nothing.
    SPropValue key{};
    key.ulPropTag = PR_FOLDER_SYNC_KEY;
    key.Value.li.QuadPart = 1234;
    ASSERT_EQ(HrSetOneProp(inbox_, &key), S_OK);
    ASSERT_EQ(inbox_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    FakeBackEnd* fake = FakeBackEnd::Create();
    // Each scripted answer serves one call, so the list can be loaded twice here, with the same
    // single entry both times.
    for (int load = 0; load < 2; ++load) {
        fake->ScriptGetAcl([](const StoreEntryId&, ULONG* flag, const char16_t*, AclMap* acl) {
            *flag = 0;
            *acl = AclMap{{"bob", "lr \"\""}};
            return S_OK;
        });
    }
    fake->ScriptSetAcl([](const StoreEntryId&, ULONG, const char16_t*, const char16_t*) { return S_OK; });
    // DoModal does not return until the dialog closes, so it runs on a thread of its own while
    // this one presses the buttons. The lambda captures by reference, which holds because
    // run.get() is reached before those locals go.
    auto run = std::async(std::launch::async, [&] {
        auto page = std::make_unique<CFolderPermissions>(static_cast<CBackEnd*>(fake),
                                                         CFolderPermissions::Ids{7, 42, 7, 50}, nullptr);
        // Takes the place of the dialog that would ask for new rights: it saves a fixed pair for
        // the chosen entry at once. That leaves a pending change for OK to send.
        page->SetEntryEditor(
            [](const std::u16string& identifier, AclEntries* entries, PendingAclChanges* pending) {
                (void)SaveAclEntry(identifier, RightsPair{0x0013, 0}, entries, pending);
            });
        // Runs the step under test after the set, with the Inbox's server entry ID.
        page->SetAfterSet([&] { ReadFolderContentAgain(wrapper_, server); });
        CFolderPropertiesDlg dialog(std::move(page), nullptr);
        return dialog.DoModal();
    });
    const HWND page = ui::test::WaitForDialog(CFolderPermissions::IDD, 10s);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(ui::ClickListItem(GetDlgItem(page, CFolderPermissions::kList), 0, 0));
    ASSERT_TRUE(ui::test::PressButton(page, CFolderPermissions::kEdit));
    // The page sits inside a properties dialog, and that outer dialog's OK is what applies the
    // pending change.
    const HWND dialog = ui::test::WaitForDialog(CFolderPropertiesDlg::IDD, 10s);
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    // Waits for the dialog's thread to end. Only after this is the fake released and the recorder
    // read.
    EXPECT_EQ(run.get(), IDOK);
    fake->Release();

    Bytes reopen = inbox;
    // The folder is opened again so that the check reads what was stored and not what inbox_ may
    // still hold. The ID is copied first because `inbox` is const.
    LPMAPIFOLDER again = OpenFolder(reopen);
    ASSERT_NE(again, nullptr);
    LPSPropValue left = nullptr;
    EXPECT_EQ(HrGetOneProp(again, PR_FOLDER_SYNC_KEY, &left), MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(left);
    again->Release();
    // One set must lead to one compaction. It names the folder by its local entry ID, while the
    // announcement below names it by the server's.
    ASSERT_EQ(sync_->Compacted().size(), 1u);
    EXPECT_EQ(sync_->Compacted()[0].folder, inbox);
    const std::vector<RecordingSync::Call> calls = sync_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, RecordingSync::Method::kRemoteObjChanged);
    EXPECT_EQ(calls[0].kind, OfflineChange::kContentModified);
    EXPECT_EQ(calls[0].entryId, server);
}

}  // namespace
}  // namespace sorvan
