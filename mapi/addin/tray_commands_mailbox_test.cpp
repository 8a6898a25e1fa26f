// The tray menu's commands in-process over a real store logon on the mailbox test server: the
// right click's menu answered by the scripted user, the quota (32780) asked of the server and
// shown, the notification settings (32781) edited and saved in the profile; without a server
// store the quota command says so. The add-in in the host stand-in over the same logon: the
// server's address lists applied (a table of lists on both sides), the host's change pushed, and
// the address-list job's rhythm on a cron clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/jobs/cron.h"
#include "mapi/accountinfo/account_info_dlg.h"
#include "mapi/addin/addin_connect.h"
#include "mapi/addin/addin_resources.h"
#include "mapi/addin/addin_test_support.h"
#include "mapi/addin/address_book_sync.h"
#include "mapi/addin/quota_dialog.h"
#include "mapi/addin/sorvan_tray_icon.h"
#include "mapi/addin/systray_dialog.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/profile/change_password_dialog.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/service_props.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

constexpr UINT kStopLoop = WM_APP + 3;
constexpr MAPIUID kServiceUid = {{0x51, 0x7A, 0x02, 0x99, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90,
                                  0xA0, 0xB0, 0xC0}};

class TrayCommandsMailboxTest : public testing::MailboxStoreLogonSuite<TrayCommandsMailboxTest> {
protected:
    // A logon of demo (profile filter 15, the registry in a folder of its own) and three of its
    // folders as the host names them (the hexadecimal of their entry IDs) and as the server's
    // address-list pairs do: the Outbox (a), Sent Items (b) and Deleted Items (c).
    struct ThreeFolders {
        win32::test::TemporaryDirectory directory;
        testing::LogonOutputs out;
        CMsgStoreWrapper* wrapper = nullptr;
        std::pair<ULONG, ULONG> a{};
        std::pair<ULONG, ULONG> b{};
        std::pair<ULONG, ULONG> c{};
        std::u16string aHex;
        std::u16string bHex;
        std::u16string cHex;
    };
    void LogOnWithThreeFolders(ThreeFolders* folders);

    // The service's section with its filter, and the provider's own section pointing to it.
    void WriteProfile(DWORD filter) {
        (void)mapi::host::CreateProfile("demo");
        SPropValue own{};
        own.ulPropTag = PR_SERVICE_UID;
        own.Value.bin.cb = sizeof kServiceUid;
        own.Value.bin.lpb = const_cast<BYTE*>(kServiceUid.ab);
        ASSERT_EQ(mapi::host::WriteSection("demo", pbGlobalProfileSectionGuid, 1, &own, nullptr), S_OK);
        SPropValue values[2]{};
        values[0].ulPropTag = PR_SYSTRAY_MESSAGE_FILTER;
        values[0].Value.l = static_cast<LONG>(filter);
        values[1].ulPropTag = PR_CACHE_LEVEL;
        values[1].Value.l = 1;
        ASSERT_EQ(mapi::host::WriteSection("demo", kServiceUid, 2, values, nullptr), S_OK);
    }
    DWORD StoredFilter() {
        std::vector<mapi::host::StoredProperty> stored;
        EXPECT_EQ(mapi::host::ReadSection("demo", kServiceUid, stored), S_OK);
        for (const auto& [tag, bytes] : stored) {
            if (tag == PR_SYSTRAY_MESSAGE_FILTER && bytes.size() == 4) {
                return static_cast<DWORD>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
            }
        }
        return 0xFFFFFFFF;
    }
};

// The tray's thread: the icon added and shown, the store set, its messages run until kStopLoop.
class TrayThread {
public:
    explicit TrayThread(CMsgStoreWrapper* store) {
        thread_ = std::thread([this, store] {
            CSorvanTrayIcon tray(CSorvanTrayIcon::Environment{});
            tray.AddIcon(reinterpret_cast<HICON>(0x10), 1, u"Sorvan Connector");
            tray.ShowIcon(1);
            tray.SetStore(store);
            tray_ = &tray;
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0)) {
                if (message.message == kStopLoop) {
                    break;
                }
                DispatchMessageW(&message);
            }
            tray_ = nullptr;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (tray_.load() == nullptr && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~TrayThread() {
        if (tray_.load() != nullptr) {
            PostMessageW(tray_.load()->Window(), kStopLoop, 0, 0);
        }
        thread_.join();
    }
    CSorvanTrayIcon* Tray() { return tray_.load(); }
    // A right click on the icon; the menu's choice is the policy's.
    void RightClick() { PostMessageW(Tray()->Window(), kTrayCallbackMessage, 1, WM_RBUTTONDOWN); }

private:
    std::atomic<CSorvanTrayIcon*> tray_{nullptr};
    std::thread thread_;
};

// The menu's answer for the scope, and the items it was shown.
class MenuAnswer {
public:
    explicit MenuAnswer(UINT command) {
        previous_ = ui::SetPopupMenuPolicy([this, command](const ui::PopupMenuRequest& request) {
            for (const auto& item : request.items) {
                if (item.command != 0) {
                    seen.push_back(item.command);
                }
            }
            flags = request.flags;
            return command;
        });
    }
    ~MenuAnswer() { ui::SetPopupMenuPolicy(previous_); }
    std::vector<UINT> seen;
    UINT flags = 0;

private:
    ui::PopupMenuPolicy previous_;
};

TEST_F(TrayCommandsMailboxTest, QuotaAndNotificationSettingsFromTheTrayMenu) {
    ASSERT_NO_FATAL_FAILURE(WriteProfile(6));
    testing::LogonOutputs out;
    Logon(out, "demo");
    ASSERT_EQ(out.hr, S_OK);
    auto* wrapper = dynamic_cast<CMsgStoreWrapper*>(out.store);
    ASSERT_NE(wrapper, nullptr);
    {
        TrayThread ui(wrapper);
        ASSERT_NE(ui.Tray(), nullptr);
        EXPECT_EQ(ui.Tray()->MessageFilter(), 6u) << "read from the profile by SetStore";

        {
            MenuAnswer answer(kCommandQuota);
            ui.RightClick();
            HWND dialog = ui::test::WaitForDialog(CUsedQuotaDlg::IDD, 20s);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(answer.seen, (std::vector<UINT>{kCommandQuota, kCommandNotifications, kCommandResync,
                                                      kCommandAbout}));
            EXPECT_EQ(answer.flags & TPM_RIGHTBUTTON, TPM_RIGHTBUTTON);
            std::u16string text;
            ASSERT_TRUE(ui::test::ReadText(dialog, CUsedQuotaDlg::kQuotaText, &text));
            // The server's default limit, 1048576 KiB.
            EXPECT_NE(text.find(u"1.00 GB"), std::u16string::npos) << win32::Utf16ToUtf8(text);
            EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
            EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, 10s));
        }
        {
            MenuAnswer answer(kCommandNotifications);
            ui.RightClick();
            HWND dialog = ui::test::WaitForDialog(CSystryDlg::IDD, 20s);
            ASSERT_NE(dialog, nullptr);
            EXPECT_TRUE(ui::test::IsChecked(dialog, CSystryDlg::kMasterBox));
            EXPECT_FALSE(ui::test::IsChecked(dialog, CSystryDlg::kSyncBox));
            EXPECT_TRUE(ui::test::IsChecked(dialog, CSystryDlg::kPasswordBox));
            EXPECT_TRUE(ui::test::IsChecked(dialog, CSystryDlg::kConnectionBox));
            EXPECT_FALSE(ui::test::IsChecked(dialog, CSystryDlg::kQuotaBox));
            EXPECT_TRUE(ui::test::PressButton(dialog, CSystryDlg::kConnectionBox));
            EXPECT_TRUE(ui::test::PressButton(dialog, CSystryDlg::kQuotaBox));
            EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
            EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, 10s));
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The filter changes first, then the profile is written.
        while (StoredFilter() != 10u && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(ui.Tray()->MessageFilter(), 10u);
        EXPECT_EQ(StoredFilter(), 10u) << "saved in the service's section";
    }
}

TEST_F(TrayCommandsMailboxTest, WithoutAServerStoreTheQuotaCommandSaysSo) {
    std::vector<ui::MessageBoxRequest> boxes;
    std::mutex boxesLock;
    ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& box) {
        std::lock_guard guard(boxesLock);
        boxes.push_back(box);
        return IDOK;
    });
    {
        TrayThread ui(nullptr);
        ASSERT_NE(ui.Tray(), nullptr);
        EXPECT_EQ(ui.Tray()->MessageFilter(), 0u) << "no store: no category allowed";
        MenuAnswer answer(kCommandQuota);
        ui.RightClick();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::lock_guard guard(boxesLock);
            if (!boxes.empty()) {
                break;
            }
        }
    }
    ui::SetMessageBoxPolicy(previous);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(win32::Utf16ToUtf8(boxes[0].text),
              "The mailbox quota needs a connection to the mail server, and there is none now.");
    EXPECT_EQ(boxes[0].type & MB_ICONMASK, MB_ICONERROR);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
}

// The hexadecimal of a store's folder entry ID property, and its (owner, folder) pair.
std::u16string FolderHex(IMsgStore* store, ULONG tag, std::pair<ULONG, ULONG>* pair) {
    LPSPropValue value = nullptr;
    std::u16string hex;
    if (SUCCEEDED(HrGetOneProp(store, tag, &value)) && value != nullptr && value->Value.bin.cb == 36) {
        hex = BytesToHexW(value->Value.bin.lpb, value->Value.bin.cb);
        std::memcpy(&pair->first, value->Value.bin.lpb + 24, 4);
        std::memcpy(&pair->second, value->Value.bin.lpb + 28, 4);
    }
    MAPIFreeBuffer(value);
    return hex;
}

void TrayCommandsMailboxTest::LogOnWithThreeFolders(ThreeFolders* folders) {
    ASSERT_NO_FATAL_FAILURE(WriteProfile(15));
    win32::SetRegistryFile(folders->directory / "registry.reg");
    Logon(folders->out, "demo");
    ASSERT_EQ(folders->out.hr, S_OK);
    folders->wrapper = dynamic_cast<CMsgStoreWrapper*>(folders->out.store);
    ASSERT_NE(folders->wrapper, nullptr);
    folders->aHex = FolderHex(folders->wrapper, PR_IPM_OUTBOX_ENTRYID, &folders->a);
    folders->bHex = FolderHex(folders->wrapper, PR_IPM_SENTMAIL_ENTRYID, &folders->b);
    folders->cHex = FolderHex(folders->wrapper, PR_IPM_WASTEBASKET_ENTRYID, &folders->c);
    ASSERT_FALSE(folders->aHex.empty() || folders->bHex.empty() || folders->cHex.empty());
}

void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

// The add-in over a real logon: 10 s after the connection its job asks for the pull, which
// applies the server's list (VYNGETABCONTAINERS) to the host's address lists and ends the job; a
// contacts folder's properties then arm the push, and the user's change to the host's lists
// reaches the server at the next selection (VYNSETABCONTAINERS).
TEST_F(TrayCommandsMailboxTest, TheServersAddressListsAreAppliedAndTheHostsChangePushed) {
    ThreeFolders folders;
    ASSERT_NO_FATAL_FAILURE(LogOnWithThreeFolders(&folders));
    CMsgStoreWrapper* wrapper = folders.wrapper;
    const std::pair<ULONG, ULONG>& outbox = folders.a;
    const std::pair<ULONG, ULONG>& sent = folders.b;
    const std::pair<ULONG, ULONG>& deleted = folders.c;
    const std::u16string& outboxHex = folders.aHex;
    const std::u16string& sentHex = folders.bHex;
    const std::u16string& deletedHex = folders.cHex;
    {
        IMsgStore* remote = wrapper->Context()->GetRemoteBackEnd(false);
        auto* server = dynamic_cast<CMsgStore*>(remote);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(server->BackEnd()->SetABContainers({outbox, sent}), S_OK);
        remote->Release();
    }
    // The host's lists: only Deleted Items shown, every folder taken for a contacts folder.
    outlook::StandIn::AddFolder(outboxHex, outlook::olContactItem, false);
    outlook::StandIn::AddFolder(sentHex, outlook::olContactItem, false);
    outlook::StandIn::AddFolder(deletedHex, outlook::olContactItem, true);
    outlook::StandIn::SetDefaultContacts(deletedHex);

    std::atomic<std::int64_t> clockMs{1700000000000};
    Cron cron(5);
    cron.SetClock([&] { return clockMs.load(); });
    CronTimings timings;
    timings.busyRecheckMs = 5;
    timings.maxSleepMs = 20;
    cron.SetTimings(timings);
    ASSERT_EQ(cron.Start(2), 0);
    CConnect::SetCron(&cron);
    {
        outlook::StandInOptions options;
        options.store = wrapper;
        outlook::StandIn host(options);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(AddinClassTable().GetClassObject(CLSID_Connect, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        outlook::_IDTExtensibility2* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, outlook::IID__IDTExtensibility2, reinterpret_cast<void**>(&object)),
                  S_OK);
        factory->Release();
        auto* addin = static_cast<CConnect*>(object);
        ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
        ASSERT_NE(addin->JobId(), kNoJob);
        const std::size_t getsBefore = CommandLogCount("VYNGETABCONTAINERS");
        clockMs += 10'000;
        cron.WakeScheduler();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (addin->JobId() != kNoJob && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            Pump();
        }
        EXPECT_EQ(addin->JobId(), kNoJob) << "the pull succeeded: the job is cancelled";
        EXPECT_FALSE(addin->Hook()->PullPending());
        EXPECT_GT(CommandLogCount("VYNGETABCONTAINERS"), getsBefore);
        EXPECT_TRUE(outlook::StandIn::ShownAsAddressBook(outboxHex));
        EXPECT_TRUE(outlook::StandIn::ShownAsAddressBook(sentHex));
        EXPECT_FALSE(outlook::StandIn::ShownAsAddressBook(deletedHex)) << "not in the server's list";

        // The user opens a contacts folder's properties and shows Deleted Items as an address book.
        EXPECT_EQ(host.OpenFolderProperties(deletedHex), S_OK);
        EXPECT_TRUE(addin->Hook()->PushPending());
        outlook::StandIn::AddFolder(deletedHex, outlook::olContactItem, true);
        const std::size_t setsBefore = CommandLogCount("VYNSETABCONTAINERS");
        EXPECT_EQ(host.SelectionChange(), S_OK);
        EXPECT_FALSE(addin->Hook()->PushPending());
        EXPECT_EQ(CommandLogCount("VYNSETABCONTAINERS"), setsBefore + 1);
        {
            IMsgStore* remote = wrapper->Context()->GetRemoteBackEnd(false);
            auto* server = dynamic_cast<CMsgStore*>(remote);
            ASSERT_NE(server, nullptr);
            FolderPairs now;
            ASSERT_EQ(server->BackEnd()->GetABContainers(&now), S_OK);
            EXPECT_TRUE(SameFolderPairs(now, {outbox, sent, deleted}));
            remote->Release();
        }
        EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
        addin->Release();
    }
    CConnect::SetCron(nullptr);
    cron.Stop();
    win32::SetRegistryFile("");
}

// A cron on a clock the test moves, as the add-in's.
class AddinTestCron {
public:
    AddinTestCron() {
        cron_.SetClock([this] { return clockMs_.load(); });
        CronTimings timings;
        timings.busyRecheckMs = 5;
        timings.maxSleepMs = 20;
        cron_.SetTimings(timings);
        started_ = cron_.Start(2) == 0;
        CConnect::SetCron(&cron_);
    }
    ~AddinTestCron() {
        CConnect::SetCron(nullptr);
        cron_.Stop();
    }
    bool Started() const { return started_; }
    void Advance(int seconds) {
        clockMs_ += static_cast<std::int64_t>(seconds) * 1000;
        cron_.WakeScheduler();
    }

private:
    std::atomic<std::int64_t> clockMs_{1700000000000};
    Cron cron_{5};
    bool started_ = false;
};

// A new add-in object through the class table, as the host makes it.
CConnect* MakeAddin() {
    IClassFactory* factory = nullptr;
    if (AddinClassTable().GetClassObject(CLSID_Connect, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
        return nullptr;
    }
    outlook::_IDTExtensibility2* object = nullptr;
    const HRESULT hr =
        factory->CreateInstance(nullptr, outlook::IID__IDTExtensibility2, reinterpret_cast<void**>(&object));
    factory->Release();
    return SUCCEEDED(hr) ? static_cast<CConnect*>(object) : nullptr;
}

// Waits (bounded) for `condition`, running the calling thread's messages meanwhile.
template <class Condition>
bool PumpUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
        Pump();
    }
    return true;
}

// Long enough for the cron's scheduler (which sleeps at most 20 ms) to have looked at a moved clock.
void Settle() {
    std::this_thread::sleep_for(100ms);
    Pump();
}

// The server's list replaced through the store's back end.
void SetServerList(CMsgStoreWrapper* wrapper, const FolderPairs& pairs) {
    IMsgStore* remote = wrapper->Context()->GetRemoteBackEnd(false);
    auto* server = dynamic_cast<CMsgStore*>(remote);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->BackEnd()->SetABContainers(pairs), S_OK);
    remote->Release();
}

// Command log lines of `command` answered with `status`.
std::size_t CountAnswered(const std::string& log, const std::string& command, const std::string& status) {
    std::size_t count = 0;
    std::size_t begin = 0;
    while (begin < log.size()) {
        std::size_t end = log.find('\n', begin);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string_view line(log.data() + begin, end - begin);
        count += line.find("\"command\": \"" + command + "\"") != std::string_view::npos &&
                         line.find("\"status\": \"" + status + "\"") != std::string_view::npos
                     ? 1
                     : 0;
        begin = end + 1;
    }
    return count;
}

// The pull over the server's list, as a table: the host's lists after the first run of the job,
// and whether any list was touched. A list that holds one folder twice is not the same as one
// with two folders (both ways round); an empty server list or the same folders in another order
// change nothing. Every pull succeeds, so the job goes after it.
TEST_F(TrayCommandsMailboxTest, TheServersListAppliedToTheHostsAddressListsAsATableOfCases) {
    ThreeFolders folders;
    ASSERT_NO_FATAL_FAILURE(LogOnWithThreeFolders(&folders));
    CMsgStoreWrapper* wrapper = folders.wrapper;
    const std::pair<ULONG, ULONG>& a = folders.a;
    const std::pair<ULONG, ULONG>& b = folders.b;
    const std::u16string& aHex = folders.aHex;
    const std::u16string& bHex = folders.bHex;
    const std::u16string& cHex = folders.cHex;
    // The same folder as `a` by another entry ID text: 73 characters, the last a terminator.
    const std::u16string aTwinHex = aHex + u"0";

    struct Case {
        const char* name;
        FolderPairs server;
        std::vector<std::u16string> shownBefore;
        std::vector<std::u16string> shownAfter;
        bool touched;
    };
    const Case cases[] = {
        {"empty server list", {}, {aHex}, {aHex}, false},
        {"the same folders in another order", {b, a}, {aHex, bHex}, {aHex, bHex}, false},
        {"the host's lists hold one folder twice", {a, b}, {aHex, aTwinHex}, {aHex, bHex}, true},
        {"the server's list holds one folder twice", {a, a}, {aHex, bHex}, {aHex}, true},
        {"different folders", {a, b}, {aHex, cHex}, {aHex, bHex}, true},
    };
    AddinTestCron cron;
    ASSERT_TRUE(cron.Started());
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const auto shown = [](const std::vector<std::u16string>& list, const std::u16string& hex) {
            return std::find(list.begin(), list.end(), hex) != list.end();
        };
        for (const std::u16string& hex : {aHex, bHex, cHex, aTwinHex}) {
            outlook::StandIn::AddFolder(hex, outlook::olContactItem, shown(each.shownBefore, hex));
        }
        outlook::StandIn::SetDefaultContacts(cHex);
        ASSERT_NO_FATAL_FAILURE(SetServerList(wrapper, each.server));

        outlook::StandInOptions options;
        options.store = wrapper;
        outlook::StandIn host(options);
        CConnect* addin = MakeAddin();
        ASSERT_NE(addin, nullptr);
        ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
        ASSERT_NE(addin->JobId(), kNoJob);
        const std::size_t gets = CountAnswered(CommandLog(), "VYNGETABCONTAINERS", "OK");
        cron.Advance(10);
        EXPECT_TRUE(PumpUntil([&] { return addin->JobId() == kNoJob; })) << "the pull succeeded: the job goes";
        EXPECT_EQ(addin->ActionRuns(0), 1);
        EXPECT_FALSE(addin->Hook()->PullPending());
        EXPECT_EQ(CountAnswered(CommandLog(), "VYNGETABCONTAINERS", "OK"), gets + 1);
        for (const std::u16string& hex : {aHex, bHex, cHex, aTwinHex}) {
            EXPECT_EQ(outlook::StandIn::ShownAsAddressBook(hex), shown(each.shownAfter, hex))
                << win32::Utf16ToUtf8(hex);
        }
        const auto calls = host.Calls();
        const bool touched = std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
            return call.starts_with("Folder.ShowAsOutlookAB");
        });
        EXPECT_EQ(touched, each.touched);
        EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
        addin->Release();
    }
    win32::SetRegistryFile("");
}

// Debug lines of the job's undelivered requests.
std::atomic<int> g_undelivered{0};
void CountUndelivered(const char* format, va_list) {
    if (std::strstr(format, "address-list request was not delivered") != nullptr) {
        ++g_undelivered;
    }
}

// The job's rhythm over the server: while the host's UI thread takes its requests and the pull
// keeps failing (the server refuses VYNGETABCONTAINERS), it runs every 30 s; once the UI thread
// is gone and requests cannot be posted, every 10 s; the disconnection takes it off the cron.
TEST_F(TrayCommandsMailboxTest, TheAddressListJobReArmsThirtySecondsAfterADeliveredRequestTenAfterAnUndeliveredOne) {
    ThreeFolders folders;
    ASSERT_NO_FATAL_FAILURE(LogOnWithThreeFolders(&folders));
    CMsgStoreWrapper* wrapper = folders.wrapper;
    const std::pair<ULONG, ULONG>& a = folders.a;
    const std::pair<ULONG, ULONG>& b = folders.b;
    const std::u16string& aHex = folders.aHex;
    const std::u16string& bHex = folders.bHex;
    const std::u16string& cHex = folders.cHex;
    ASSERT_NO_FATAL_FAILURE(SetServerList(wrapper, {a, b}));
    outlook::StandIn::AddFolder(aHex, outlook::olContactItem, false);
    outlook::StandIn::AddFolder(bHex, outlook::olContactItem, false);
    outlook::StandIn::AddFolder(cHex, outlook::olContactItem, true);
    outlook::StandIn::SetDefaultContacts(cHex);
    ASSERT_NE(peer_->Control(R"({"op": "fault", "kind": "refuse", "command": "VYNGETABCONTAINERS", )"
                             R"("user": "alice", "count": 2, "status": "NO", "text": "not now"})")
                  .find("\"ok\": true"),
              std::string::npos);
    const LevelWriter previousDebug = SetLevelWriter(kLogDebug, &CountUndelivered);
    g_undelivered = 0;
    {
        AddinTestCron cron;
        ASSERT_TRUE(cron.Started());
        outlook::StandInOptions options;
        options.store = wrapper;
        outlook::StandIn host(options);
        CConnect* addin = MakeAddin();
        ASSERT_NE(addin, nullptr);
        // The host's UI thread: connects the add-in, then runs its messages (the add-in's hook
        // among them) until told to stop, and ends without a disconnection.
        std::atomic<DWORD> uiThread{0};
        std::atomic<bool> done{false};
        std::atomic<HRESULT> connected{E_FAIL};
        std::thread ui([&] {
            uiThread = GetCurrentThreadId();
            connected = addin->OnConnection(host.Application(), 0, nullptr, nullptr);
            done = true;
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != kStopLoop) {
                DispatchMessageW(&message);
            }
        });
        const auto refused = [&] { return CountAnswered(CommandLog(), "VYNGETABCONTAINERS", "NO"); };
        const std::size_t refusedBefore = refused();
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
        EXPECT_EQ(connected.load(), S_OK);
        EXPECT_NE(addin->JobId(), kNoJob);

        cron.Advance(10);
        EXPECT_TRUE(PumpUntil([&] { return refused() == refusedBefore + 1; })) << "the first run, 10 s in";
        EXPECT_EQ(addin->ActionRuns(0), 1);
        cron.Advance(29);
        Settle();
        EXPECT_EQ(addin->ActionRuns(0), 1) << "delivered: not again before 30 s";
        cron.Advance(1);
        EXPECT_TRUE(PumpUntil([&] { return refused() == refusedBefore + 2; })) << "again 30 s later";
        EXPECT_EQ(addin->ActionRuns(0), 2);
        EXPECT_TRUE(addin->Hook()->PullPending()) << "the refused pull stays pending";
        EXPECT_NE(addin->JobId(), kNoJob);
        EXPECT_TRUE(outlook::StandIn::ShownAsAddressBook(cHex)) << "nothing applied";

        // The UI thread ends: its requests can no longer be posted.
        EXPECT_TRUE(PostThreadMessageW(uiThread.load(), kStopLoop, 0, 0));
        ui.join();
        EXPECT_EQ(g_undelivered.load(), 0);
        cron.Advance(29);
        Settle();
        EXPECT_EQ(g_undelivered.load(), 0) << "delivered last time: not again before 30 s";
        cron.Advance(1);
        EXPECT_TRUE(PumpUntil([&] { return g_undelivered.load() == 1; }));
        cron.Advance(9);
        Settle();
        EXPECT_EQ(g_undelivered.load(), 1) << "undelivered: not again before 10 s";
        cron.Advance(1);
        EXPECT_TRUE(PumpUntil([&] { return g_undelivered.load() == 2; })) << "again 10 s later";
        EXPECT_EQ(addin->ActionRuns(0), 2);
        EXPECT_EQ(refused(), refusedBefore + 2) << "no request reached the server meanwhile";

        EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
        EXPECT_EQ(addin->JobId(), kNoJob);
        cron.Advance(60);
        Settle();
        EXPECT_EQ(g_undelivered.load(), 2) << "off the cron with the disconnection";
        addin->Release();
    }
    SetLevelWriter(kLogDebug, previousDebug);
    (void)peer_->Control(R"({"op": "clear_faults"})");
    win32::SetRegistryFile("");
}

TEST_F(TrayCommandsMailboxTest, TheAccountInformationCommandOpensTheEditorOverASessionOfItsOwn) {
    ThreeFolders folders;
    ASSERT_NO_FATAL_FAILURE(LogOnWithThreeFolders(&folders));
    AddinTestCron cron;
    ASSERT_TRUE(cron.Started());
    outlook::StandInOptions options;
    options.store = folders.wrapper;
    outlook::StandIn host(options);
    CConnect* addin = MakeAddin();
    ASSERT_NE(addin, nullptr);
    ASSERT_EQ(addin->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
    const std::size_t fetches = CommandLogCount("VYNGETACCOUNTINFO");
    const std::size_t logouts = CommandLogCount("LOGOUT");
    bool shown = false;
    std::thread person([&] {
        HWND dialog = ui::test::WaitForDialog(kAccountInfoTemplate, 20s);
        shown = dialog != nullptr;
        if (dialog != nullptr) {
            EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
        }
    });
    IUnknown* object = static_cast<outlook::_IDTExtensibility2*>(addin);
    EXPECT_EQ(host.InvokeRibbon(u"OnEditAccountInformationRbn", u"", object), S_OK);
    person.join();
    EXPECT_TRUE(shown);
    EXPECT_EQ(CommandLogCount("VYNGETACCOUNTINFO"), fetches + 1);
    EXPECT_EQ(CommandLogCount("VYNSETACCOUNTINFO"), 0u) << "cancelled: nothing stored";
    EXPECT_EQ(CommandLogCount("LOGOUT"), logouts + 1) << "the editor's own session ends with it";
    EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    addin->Release();
}

// The ribbon's change-password command over a real logon, through the add-in in the host
// stand-in: the account not allowed to change it (the server's password state), the server
// refusing, accepting (the profile then holds the new password), and accepting while the
// profile's section has gone (the server has the new password all the same).
TEST_F(TrayCommandsMailboxTest, ThePasswordCommandTellsEachOutcomeInItsBox) {
    // alice's password is the suite's: put back whatever happens here.
    struct Restore {
        testing::MailboxPeer* peer;
        ~Restore() {
            (void)peer->Control(
                R"({"op": "set_user", "user": "alice", "password": "alicepw", "passwd_status": 0})");
        }
    } restore{peer_.get()};
    AddinTestCron cron;
    ASSERT_TRUE(cron.Started());
    ASSERT_NO_FATAL_FAILURE(WriteProfile(15));
    std::vector<std::u16string> boxes;
    std::mutex boxesLock;
    ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& box) {
        std::lock_guard guard(boxesLock);
        boxes.push_back(box.text);
        return IDOK;
    });
    const auto takeBoxes = [&] {
        std::lock_guard guard(boxesLock);
        std::vector<std::u16string> taken;
        taken.swap(boxes);
        return taken;
    };
    const auto text = [](std::uint32_t id) { return WithProductName(AddinText(id)); };
    // Runs the command with the dialog answered (current, new, new) by the scripted user; whether
    // the dialog showed. `whileOpen` runs while it is open.
    const auto change = [](outlook::StandIn& host, IUnknown* addin, const std::u16string& current,
                           const std::u16string& newPassword, const std::function<void()>& whileOpen = {}) {
        std::atomic<bool> shown{false};
        std::thread user([&] {
            HWND dialog = ui::test::WaitForDialog(static_cast<int>(kChangePasswordTemplate), 20s);
            if (dialog == nullptr) {
                return;
            }
            shown = true;
            if (whileOpen) {
                whileOpen();
            }
            EXPECT_TRUE(ui::test::TypeText(dialog, kCurrentPasswordField, current));
            EXPECT_TRUE(ui::test::TypeText(dialog, kNewPasswordField, newPassword));
            EXPECT_TRUE(ui::test::TypeText(dialog, kConfirmPasswordField, newPassword));
            EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        });
        EXPECT_EQ(host.InvokeRibbon(u"OnChangePasswordRbn", u"", addin), S_OK);
        user.join();
        return shown.load();
    };
    const auto connect = [](outlook::StandIn& host) -> outlook::_IDTExtensibility2* {
        CConnect* made = test::MakeAddinObject();
        EXPECT_NE(made, nullptr);
        if (made != nullptr) {
            EXPECT_EQ(made->OnConnection(host.Application(), 0, nullptr, nullptr), S_OK);
        }
        return made;
    };
    const auto profilePassword = [] {
        std::vector<mapi::host::StoredProperty> stored;
        EXPECT_EQ(mapi::host::ReadSection("demo", kServiceUid, stored), S_OK);
        for (const auto& [tag, bytes] : stored) {
            if (tag == PR_USER_PASSWORD && bytes.size() % 2 == 0) {
                // UTF-16 and its NUL.
                std::u16string text;
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                    text.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
                }
                while (!text.empty() && text.back() == u'\0') {
                    text.pop_back();
                }
                return win32::Utf16ToUtf8(text);
            }
        }
        return std::string();
    };

    testing::LogonOutputs out;
    Logon(out, "demo");
    ASSERT_EQ(out.hr, S_OK);
    outlook::StandInOptions options;
    options.store = out.store;
    outlook::StandIn host(options);
    outlook::_IDTExtensibility2* addin = connect(host);

    // Refused: the server's password is no longer the profile's.
    ASSERT_NE(peer_->Control(R"({"op": "set_user", "user": "alice", "password": "elsewhere"})")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(change(host, addin, u"alicepw", u"first new"));
    EXPECT_EQ(takeBoxes(), std::vector<std::u16string>{text(15029)});
    EXPECT_EQ(profilePassword(), "") << "nothing stored";
    ASSERT_NE(
        peer_->Control(R"({"op": "set_user", "user": "alice", "password": "alicepw"})").find("\"ok\": true"),
        std::string::npos);

    // Accepted: the profile keeps the new password.
    EXPECT_TRUE(change(host, addin, u"alicepw", u"first new"));
    EXPECT_EQ(takeBoxes(), std::vector<std::u16string>{text(15028)});
    EXPECT_EQ(profilePassword(), "first new");

    // Accepted while the provider's section lost its way to the service's: 15027, the server has
    // the new password (changing it back from there succeeds).
    EXPECT_TRUE(change(host, addin, u"first new", u"second new", [] {
        EXPECT_EQ(mapi::host::DeleteSectionProperties("demo", pbGlobalProfileSectionGuid, {PR_SERVICE_UID}),
                  S_OK);
    }));
    EXPECT_EQ(takeBoxes(), std::vector<std::u16string>{text(15027)});
    EXPECT_EQ(profilePassword(), "first new") << "the profile could not take it";
    {
        IMsgStore* remote = dynamic_cast<CMsgStoreWrapper*>(out.store)->Context()->GetRemoteBackEnd(false);
        auto* server = dynamic_cast<CMsgStore*>(remote);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->BackEnd()->SetPassword(u"second new", u"alicepw"), S_OK);
        remote->Release();
    }
    EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
    addin->Release();

    // The server's password state says no (seen by the logon of a profile not logged on before):
    // only 15030, no dialog.
    ASSERT_NE(
        peer_->Control(R"({"op": "set_user", "user": "alice", "passwd_status": 4})").find("\"ok\": true"),
        std::string::npos);
    {
        testing::LogonOutputs locked;
        Logon(locked, "locked");
        ASSERT_EQ(locked.hr, S_OK);
        outlook::StandInOptions lockedOptions;
        lockedOptions.store = locked.store;
        outlook::StandIn host(lockedOptions);
        outlook::_IDTExtensibility2* lockedAddin = connect(host);
        // A dialog would be a fault: the user cancels one should it show.
        std::atomic<bool> done{false};
        std::atomic<bool> shown{false};
        std::thread user([&] {
            if (HWND dialog =
                    ui::test::WaitForDialogUntil(static_cast<int>(kChangePasswordTemplate), done, 20s)) {
                shown = true;
                (void)ui::test::PressButton(dialog, IDCANCEL);
            }
        });
        EXPECT_EQ(host.InvokeRibbon(u"OnChangePasswordRbn", u"", lockedAddin), S_OK);
        done = true;
        user.join();
        EXPECT_FALSE(shown.load());
        EXPECT_EQ(takeBoxes(), std::vector<std::u16string>{AddinText(15030)});
        addin = lockedAddin;
        EXPECT_EQ(addin->OnDisconnection(0, nullptr), S_OK);
        addin->Release();
    }
    ui::SetMessageBoxPolicy(previous);
}

}  // namespace
}  // namespace sorvan
