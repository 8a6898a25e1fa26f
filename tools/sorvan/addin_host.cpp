/*
 * Runs an add-in library inside a simulated Outlook host, plays the user for its dialogs and
 * reports what was seen. RunAddinInHost registers the library, builds the host with the store's
 * folders, loads the add-in, calls the caller's callbacks, pumps messages and takes it all down
 * again. The command functions need a loaded add-in, so they belong in those callbacks. Those that
 * drive a dialog run the command on the calling UI thread, where the dialog is modal, while a
 * second thread finds the dialog and works its controls. An atomic flag ends that thread's wait,
 * and its results are read only after the join.
 */
#include "tools/sorvan/addin_host.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "mapi/accountinfo/account_info_dlg.h"
#include "mapi/accountinfo/detail_dialogs.h"
#include "mapi/addin/calendar_conflict_dialog.h"
#include "mapi/addin/calendar_options_check.h"
#include "mapi/addin/quota_dialog.h"
#include "mapi/common/calendar/global_object_id.h"
#include "platform/com/com_runtime.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/ui/shell.h"
#include "platform/ui/testing/user.h"
#include "platform/ui/window.h"
#include "platform/win32/loader.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/command_log.h"

namespace sorvan::cli {

namespace {

// These numbers have to agree with the add-in's own menu commands, dialog templates and controls.
// Nothing here checks them at build time: a command that does not match is seen as not offered,
// and a template that does not match as a dialog that never came.
constexpr UINT kCommandQuota = 32780;
constexpr UINT kCommandResync = 32990;
constexpr int kChangePasswordTemplate = 193;
constexpr int kCurrentPasswordField = 1149;
constexpr int kNewPasswordField = 1199;
constexpr int kConfirmPasswordField = 1218;
constexpr UINT kCommandNotifications = 32781;
constexpr int kNotificationsTemplate = 216;
constexpr int kMasterBox = 1111;
// Ties a check box of the notifications dialog to its bit in the reported mask.
struct CategoryBox {
    int control;
    unsigned bit;
};
// The order is that of the `wanted` array in RunNotificationsCommand: sync, password, connection,
// quota. Both are walked with the same index, so they must change together. Sync and quota alone
// give 1 + 8 = 9.
constexpr CategoryBox kCategoryBoxes[] = {{1112, 1}, {1113, 2}, {1114, 4}, {1120, 8}};

using Install = HRESULT(BOOL, LPCWSTR);

// Opens the entry and asks it for its folder interface. The caller owns the reference returned and
// must release it; null stands for every kind of failure.
IMAPIFolder* OpenFolder(IMsgStore* store, ULONG size, const BYTE* entryId) {
    ULONG type = 0;
    IUnknown* opened = nullptr;
    if (FAILED(store->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId)), nullptr, 0,
                                &type, &opened)) ||
        opened == nullptr) {
        return nullptr;
    }
    IMAPIFolder* folder = nullptr;
    if (FAILED(opened->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&folder)))) {
        // Makes sure that a failed query gives null, whatever was left in the pointer.
        folder = nullptr;
    }
    // The folder interface holds a reference of its own, so this first one is dropped whether or
    // not the query succeeded.
    opened->Release();
    return folder;
}

// Bounds of the walk. The first level below the top is depth 1, so at most eight levels are
// listed. The walk adds nothing once 1000 paths are held; the special folders that FolderPaths
// adds afterwards are not counted against that.
constexpr int kFolderDepthLimit = 8;
constexpr std::size_t kFolderCountLimit = 1000;

// A walk of the store's folder tree: each folder taken once by its entry ID, so that a folder the
// server lists below one of its own descendants (the store's hidden tree holds the IPM subtree)
// ends the branch instead of repeating the tree down to the depth limit.
struct FolderWalk {
    // Borrowed from the caller of FolderPaths; the walk neither adds nor releases a reference.
    IMsgStore* store;
    // Entry IDs in hexadecimal of the folders already taken, the top folder included from the
    // start.
    std::set<std::u16string> seen;
    // The result list, owned by FolderPaths and filled in the order of the walk.
    std::vector<std::pair<std::string, std::u16string>>* paths;
};

// Adds the subfolders of `folder` below `prefix`, depth first.
void AddSubfolders(FolderWalk& walk, IMAPIFolder* folder, const std::string& prefix, int depth) {
    IMAPITable* table = nullptr;
    // The depth is tested first, so no table is opened for a folder below the limit.
    if (depth > kFolderDepthLimit || FAILED(folder->GetHierarchyTable(MAPI_UNICODE, &table)) ||
        table == nullptr) {
        return;
    }
    // The order of the tags fixes the order in each row: the name is value 0 and the entry ID
    // value 1.
    SizedSPropTagArray<2> columns{2, {PR_DISPLAY_NAME_W, PR_ENTRYID}};
    // Names and IDs are copied out first, so that rows and table are released before the
    // recursion. Otherwise each level of the walk would keep its table open.
    std::vector<std::pair<std::string, std::vector<BYTE>>> children;
    if (SUCCEEDED(table->SetColumns(columns.AsTagArray(), 0))) {
        for (;;) {
            LPSRowSet rows = nullptr;
            // Rows come in batches of up to 50, and an empty batch marks the end. Even an empty
            // row set is allocated memory and has to be freed.
            if (FAILED(table->QueryRows(50, 0, &rows)) || rows == nullptr || rows->cRows == 0) {
                if (rows != nullptr) {
                    FreeProws(rows);
                }
                break;
            }
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SPropValue* values = rows->aRow[r].lpProps;
                // A property that a row lacks comes back under an error tag in the same place, so
                // the tags are compared before the values are read as a string and as bytes.
                if (rows->aRow[r].cValues >= 2 && values[0].ulPropTag == PR_DISPLAY_NAME_W &&
                    values[1].ulPropTag == PR_ENTRYID) {
                    children.emplace_back(
                        win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(values[0].Value.lpszW)),
                        std::vector<BYTE>(values[1].Value.bin.lpb,
                                          values[1].Value.bin.lpb + values[1].Value.bin.cb));
                }
            }
            FreeProws(rows);
        }
    }
    table->Release();
    for (const auto& [name, entryId] : children) {
        // Tested for each child, so the limit also stops the loops of the levels above once a
        // deeper call has reached it.
        if (walk.paths->size() >= kFolderCountLimit) {
            return;
        }
        std::u16string hex = BytesToHexW(entryId.data(), entryId.size());
        // A folder met before is neither listed again nor entered. The set takes a copy of the
        // text, which is why the original can still be moved into the result below.
        if (!walk.seen.insert(hex).second) {
            continue;
        }
        // A first-level folder has no prefix and keeps its bare name: "Projects", then
        // "Projects/Alpha" below it.
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        walk.paths->emplace_back(path, std::move(hex));
        // The path is already recorded, so a folder that cannot be opened is still listed and only
        // its subfolders are missing.
        if (IMAPIFolder* child = OpenFolder(walk.store, static_cast<ULONG>(entryId.size()), entryId.data())) {
            AddSubfolders(walk, child, path, depth + 1);
            child->Release();
        }
    }
}

// The folder paths of the store's message tree ("Inbox", "Projects/Alpha") with their entry IDs
// in hexadecimal, read through MAPI's store.
std::vector<std::pair<std::string, std::u16string>> FolderPaths(IMsgStore* store) {
    std::vector<std::pair<std::string, std::u16string>> paths;
    // Without a store there are no folders, and the caller gets an empty list.
    if (store == nullptr) {
        return paths;
    }
    LPSPropValue subtree = nullptr;
    if (FAILED(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtree)) || subtree == nullptr) {
        MAPIFreeBuffer(subtree);
        return paths;
    }
    if (IMAPIFolder* top = OpenFolder(store, subtree->Value.bin.cb, subtree->Value.bin.lpb)) {
        // The top folder's own ID goes into the seen set, so the walk does not take it again if it
        // turns up below itself.
        FolderWalk walk{store, {BytesToHexW(subtree->Value.bin.lpb, subtree->Value.bin.cb)}, &paths};
        AddSubfolders(walk, top, "", 1);
        top->Release();
    }
    MAPIFreeBuffer(subtree);
    // The store's special folders by their entry IDs, when the tree did not name them.
    auto add = [&](const std::string& name, ULONG size, const BYTE* bytes) {
        // The comparison is with the whole path, so "Archive/Inbox" does not stand in the way of
        // adding "Inbox". On a match the entry from the tree is kept.
        for (const auto& known : paths) {
            if (known.first == name) {
                return;
            }
        }
        paths.emplace_back(name, BytesToHexW(bytes, size));
    };
    ULONG inboxSize = 0;
    LPENTRYID inbox = nullptr;
    // A null message class asks for the default receive folder, which is where new mail arrives,
    // hence its name in the list.
    if (SUCCEEDED(store->GetReceiveFolder(nullptr, 0, &inboxSize, &inbox, nullptr)) && inbox != nullptr) {
        add("Inbox", inboxSize, reinterpret_cast<const BYTE*>(inbox));
    }
    MAPIFreeBuffer(inbox);
    const std::pair<const char*, ULONG> special[] = {{"Outbox", PR_IPM_OUTBOX_ENTRYID},
                                                     {"Deleted Items", PR_IPM_WASTEBASKET_ENTRYID},
                                                     {"Sent Items", PR_IPM_SENTMAIL_ENTRYID}};
    // A store lacking one of these properties just goes without that entry. The buffer is freed on
    // both paths.
    for (const auto& [name, tag] : special) {
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(store, tag, &value)) && value != nullptr) {
            add(name, value->Value.bin.cb, value->Value.bin.lpb);
        }
        MAPIFreeBuffer(value);
    }
    return paths;
}

// Puts one recorded call on one line and leaves out the parts that are empty. Message 0 for icon 1
// with the tip "Ready" gives: add id 1 tip "Ready". A call that failed gets a mark at the end.
std::string ShellCallText(const ui::test::ShellCall& call) {
    static constexpr const char* kMessages[] = {"add", "modify", "delete", "focus", "version"};
    // The texts stand in the order of the shell's message numbers 0 to 4; the test keeps a greater
    // number from reading past the array.
    std::string text = call.message < 5 ? kMessages[call.message] : "?";
    text += " id " + std::to_string(call.id);
    if (!call.tip.empty()) {
        text += " tip \"" + win32::Utf16ToUtf8(call.tip) + "\"";
    }
    if (!call.info.empty()) {
        text +=
            " balloon \"" + win32::Utf16ToUtf8(call.infoTitle) + ": " + win32::Utf16ToUtf8(call.info) + "\"";
    }
    if (!call.iconName.empty()) {
        text += " icon " + call.iconName;
    }
    return text + (call.result ? "" : " (failed)");
}

// Empties the message queue, sleeps 10 ms and repeats until the time is up. The queue is emptied
// at least once, even for 0 seconds. The clock is looked at only between rounds, so a modal dialog
// opened by a message can make the call last longer than asked.
void RunLoop(unsigned seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    MSG message;
    do {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
}

// The tray's icon, as the shell knows it; a null window when there is none.
ui::test::ShellIcon TrayIcon() {
    for (const auto& icon : ui::test::ShellIcons()) {
        // The icon is told by its id alone. Callers must test the window for null before they send
        // anything to it.
        if (icon.id == 1) {
            return icon;
        }
    }
    return {};
}

// The user's right click on the tray's icon, its menu answered with `command` by this program's
// menu policy (the menu is the add-in's, inside the library), on the icon window's (this) thread;
// returns once the chosen command's handler has returned (a modal dialog of it closed). False
// when the menu did not offer the command.
bool ChooseFromTrayMenu(const ui::test::ShellIcon& icon, UINT command) {
    bool offered = false;
    // The policy writes to a local variable through a reference, so it must be taken out again
    // before this function returns.
    ui::PopupMenuPolicy previous =
        ui::SetPopupMenuPolicy([command, &offered](const ui::PopupMenuRequest& request) {
            for (const ui::MenuItemInfo& item : request.items) {
                // One enabled entry with the command is enough; a grayed or disabled one does not
                // count. The command is returned to the menu in either case, and only this flag
                // tells the caller whether it was really on offer.
                offered =
                    offered || (item.command == command && (item.flags & (MF_GRAYED | MF_DISABLED)) == 0);
            }
            return command;
        });
    (void)SendMessageW(icon.window, icon.callbackMessage, icon.id, WM_RBUTTONDOWN);
    // Put back before the queue is emptied, so that a menu opened by the command's own handler is
    // not answered with this command again.
    ui::SetPopupMenuPolicy(std::move(previous));
    // The menu posted the command; its handler runs as the queue is emptied.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    return offered;
}

}  // namespace

// The wait used by the scripted users, with the common time limit filled in. They take null to
// mean that no dialog came, and then leave without touching their results.
HWND WaitForDialogUntil(int templateId, const std::atomic<bool>& done) {
    return ui::test::WaitForDialogUntil(templateId, done, kDialogWait);
}

// Returns true once the dialog has closed. If a new message box appears while it stays open, its
// text goes to `box`, the dialog is cancelled and the result is false. When the time runs out the
// result is false as well, but `box` is left unchanged.
bool PressOkUntilClosed(HWND dialog, std::string* box) {
    // Read before the button is pressed, because a box raised by the press can only be told by the
    // change.
    const std::string boxBefore = LastMessageBox();
    (void)ui::test::PressButton(dialog, IDOK);
    const auto end = std::chrono::steady_clock::now() + kDialogWait;
    while (std::chrono::steady_clock::now() < end) {
        // The window is looked at before the box, so a message seen once the dialog is already
        // gone is not taken for a refusal. This short wait also paces the loop.
        if (ui::test::WaitForWindowGone(dialog, std::chrono::milliseconds(20))) {
            return true;
        }
        if (LastMessageBox() != boxBefore) {
            // A refusal: the box was answered, the dialog stays open; the user gives up.
            *box = LastMessageBox();
            (void)ui::test::PressButton(dialog, IDCANCEL);
            return false;
        }
    }
    return false;
}

namespace {

// What an installation of the host keeps that this machine may lack, made when missing: the
// machine's zone list (time_zones.reg beside this program, made by tools/time_zones) and each of
// the host's calendar options a fresh installation of `version` has (Sunday first, Monday to
// Friday, 08:00 to 17:00), so that the add-in's calendar check has both sides to compare.
void PrepareHostMachine(const std::u16string& version) {
    HKEY key = nullptr;
    // A key that can be opened counts as a list already in place, and nothing is imported over it.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTimeZonesKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
    } else {
        std::error_code failed;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
        std::ifstream file(self.parent_path() / "time_zones.reg", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // If the link could not be read, the path is empty and the file name was looked up in the
        // working directory. The test of `failed` keeps such a file from being imported. A failure
        // is only printed, and the run goes on without the list.
        if (failed || text.empty() || win32::ImportRegistryText(text) != ERROR_SUCCESS) {
            std::fprintf(stderr, "sorvan: the machine's zone list was not imported\n");
        }
    }
    // Takes the text before the first dot: "16.0.4266" gives "16" and so the key part "16.0". A
    // version without a dot is used whole.
    const std::string major = win32::Utf16ToUtf8(version.substr(0, version.find(u'.')));
    const std::string options = "Software\\Microsoft\\Office\\" + major + ".0\\Outlook\\Options\\Calendar";
    // The key may be there already without the options (the free/busy provider keeps a subkey).
    if (RegCreateKeyExA(HKEY_CURRENT_USER, options.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    constexpr std::pair<const char*, DWORD> kFreshOptions[] = {
        {"FirstDOW", 0}, {"WorkDay", 0x3E << 1}, {"CalDefStart", 480}, {"CalDefEnd", 1020}};
    // The two times are minutes after midnight: 480 / 60 is 8 and 1020 / 60 is 17. The working
    // days come to 0x3E << 1 = 0x7C, five neighbouring bits for the five days.
    for (const auto& [name, value] : kFreshOptions) {
        // Only an option that is missing is written. One that exists keeps its value, and so does
        // one whose query fails for another reason.
        if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_FILE_NOT_FOUND) {
            (void)RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value);
        }
    }
    RegCloseKey(key);
}

// The scripted user of the calendar options conflict dialog: its rows read, then the answer
// `choice` asks for when its button is enabled (otherwise Cancel). Returns the answer given.
std::string AnswerCalendarConflict(HWND dialog, const std::string& choice,
                                   std::vector<std::vector<std::string>>* rows) {
    const HWND list = GetDlgItem(dialog, CCalOptionsConflict::kList);
    // The dialog is read as four rows of three columns, whatever the choice, so the report has the
    // rows even when the answer is to cancel.
    for (int row = 0; row < 4; ++row) {
        std::vector<std::string> cells;
        for (int column = 0; column < 3; ++column) {
            // Cleared for each cell, so that a cell for which the list writes nothing is reported
            // as empty and not with the text of the one before.
            char16_t text[256] = {};
            LVITEMW item{};
            item.iSubItem = column;
            item.pszText = text;
            item.cchTextMax = 256;
            (void)SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                               reinterpret_cast<LPARAM>(&item));
            cells.push_back(win32::Utf16ToUtf8(text));
        }
        rows->push_back(std::move(cells));
    }
    // Zero stands for no button, so an unknown choice ends in Cancel just as an empty one does.
    const int button = choice == "keep-outlook"  ? CCalOptionsConflict::kKeepOutlook
                       : choice == "take-server" ? CCalOptionsConflict::kTakeServer
                                                 : 0;
    if (button != 0 && ui::test::IsControlEnabled(dialog, button) &&
        ui::test::IsControlEnabled(dialog, IDOK)) {
        (void)ui::test::PressButton(dialog, button);
        // The dialog handles the click on its own thread. OK is pressed only after the button is
        // seen checked, or it could confirm the former choice; the wait is limited to two seconds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!ui::test::IsChecked(dialog, button) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The choice is returned only if the dialog really closed on OK. If one of the steps
        // fails, control falls through to Cancel, and that is what gets reported.
        if (ui::test::IsChecked(dialog, button) && ui::test::PressButton(dialog, IDOK) &&
            ui::test::WaitForWindowGone(dialog, kDialogWait)) {
            return choice;
        }
    }
    (void)ui::test::PressButton(dialog, IDCANCEL);
    (void)ui::test::WaitForWindowGone(dialog, kDialogWait);
    return "cancel";
}

}  // namespace

AddinRunReport RunAddinInHost(mapi::host::MapiSession& session, const std::string& libraryPath,
                              const AddinRunRequest& request, const std::function<void()>& whileConnected) {
    AddinRunReport report;
    HMODULE library = LoadLibraryA(libraryPath.c_str());  // loaded already by MAPI: one more use
    auto* install =
        library != nullptr ? win32::ProcAs<Install>(GetProcAddress(library, "DllInstall")) : nullptr;
    // Registration comes first, since the host could not load an add-in that is not registered. If
    // it fails, the use of the library taken above is given back and the report says that nothing
    // was registered.
    if (install == nullptr || FAILED(install(TRUE, u"user"))) {
        if (library != nullptr) {
            FreeLibrary(library);
        }
        return report;
    }
    report.registered = true;
    PrepareHostMachine(request.version);
    // The record is shared by the process, so it is emptied here to leave only the calls of this
    // run in the report.
    ui::test::ClearShellCalls();
    {
        // The host lives only inside this block. It is gone before the shell calls are collected
        // and before the library is unregistered and released, so no object of the host outlives
        // the add-in's code.
        outlook::StandInOptions options;
        options.version = request.version;
        options.explorer = request.explorer;
        options.store = session.Store();
        auto host = std::make_unique<outlook::StandIn>(options);
        // Read once and used for the host's folders, the selection and the callback's folder, so
        // that all three go by the same paths and IDs.
        const auto folders = FolderPaths(session.Store());
        for (const auto& [path, hex] : folders) {
            // Looks for the word anywhere in the path, so "Contacts/Friends" also becomes a
            // contacts folder. Only the path that is exactly "Contacts" becomes the default one
            // further down.
            const bool contacts = path.find("Contacts") != std::string::npos;
            // A folder already shown as an address book is not added anew, which leaves its
            // setting as it stands.
            if (!outlook::StandIn::ShownAsAddressBook(hex)) {
                outlook::StandIn::AddFolder(hex, contacts ? outlook::olContactItem : 0, false);
            }
            if (path == "Contacts") {
                outlook::StandIn::SetDefaultContacts(hex);
            }
        }
        // Loaded after the folders are in place, so that the add-in finds them as soon as it
        // connects.
        report.loaded = host->LoadAddins();
        report.connection = host->LastConnectionResult();
        // Counted while the add-in is connected. The same sum is taken after unloading, and the
        // two together show whether the add-in let go of its event connections.
        report.sinks = host->ApplicationSinks() + host->ExplorerSinks() + host->NameSpaceSinks();
        for (const std::string& path : request.select) {
            bool found = false;
            for (const auto& [known, hex] : folders) {
                if (known == path) {
                    // The folder is changed before the event is raised, so a handler that asks for
                    // the current folder gets the new one. With several paths the last one known
                    // stays selected.
                    host->SetCurrentFolder(hex);
                    (void)host->SelectionChange();
                    found = true;
                }
            }
            if (!found) {
                // A path that is not known is noted in the report and the run goes on.
                report.unknownFolders.push_back(path);
            }
        }
        // The add-in's calendar check shows its dialog on this thread at most once, when it comes
        // due: in the loop below, or over a command's own dialog while that runs (a command that
        // outlasts the check's delay, on a loaded machine). The user answers it whenever it shows.
        std::atomic<bool> done{false};
        std::thread calendarUser([&] {
            // Each wait has its own time limit, while the dialog may come much later, so the wait
            // is repeated until the main thread says that the run is over.
            while (!done) {
                if (const HWND dialog = ui::test::WaitForDialogUntil(
                        static_cast<int>(CCalOptionsConflict::IDD), done, kDialogWait)) {
                    // Written from this thread without a lock; the main thread leaves both fields
                    // alone until it has joined it.
                    report.calendarAnswer =
                        AnswerCalendarConflict(dialog, request.calendar, &report.calendarRows);
                    return;
                }
            }
        });
        // The callbacks run on this thread one after another, with the add-in connected and the
        // calendar's user already waiting. A dialog opened by one of them is modal here.
        if (whileConnected) {
            whileConnected();
        }
        if (request.withHost) {
            request.withHost(*host);
        }
        if (request.withFolder) {
            std::u16string folderHex;
            for (const auto& [known, hex] : folders) {
                // A folder that is not known leaves the text empty, and the callback is called all
                // the same.
                if (known == request.folder) {
                    folderHex = hex;
                }
            }
            request.withFolder(*host, folderHex);
        }
        RunLoop(request.seconds);
        // Must be set before the join: without it the other thread would go on waiting for a
        // dialog that nobody opens any more.
        done = true;
        calendarUser.join();
        if (IUnknown* addin = host->Addin()) {
            IDispatch* dispatch = nullptr;
            // The add-in's own report is optional. If it has no such interface or method, or
            // answers with something other than a string, the field stays empty and the run is not
            // affected.
            if (SUCCEEDED(addin->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
                std::u16string name = u"SorvanReport";
                LPOLESTR names[] = {name.data()};
                DISPID id = 0;
                VARIANT result;
                VariantInit(&result);
                DISPPARAMS none{nullptr, nullptr, 0, 0};
                if (SUCCEEDED(dispatch->GetIDsOfNames(IID{}, names, 1, 0, &id)) &&
                    SUCCEEDED(
                        dispatch->Invoke(id, IID{}, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr)) &&
                    result.vt == VT_BSTR && result.bstrVal != nullptr) {
                    // Copied before the variant is cleared, since clearing frees the string.
                    report.addin = win32::Utf16ToUtf8(result.bstrVal);
                }
                (void)VariantClear(&result);
                dispatch->Release();
            }
        }
        (void)host->Application()->Quit();
        report.quit = host->QuitCalled();
        host->UnloadAddins();
        // Must follow the unloading, for only then should the add-in have given up its
        // connections.
        report.sinksLeft = host->ApplicationSinks() + host->ExplorerSinks() + host->NameSpaceSinks();
        for (const std::string& call : host->Calls()) {
            // True only when the call's text begins with these words: the search may match at
            // position 0 and nowhere else.
            if (call.rfind("Folder.ShowAsOutlookAB", 0) == 0) {
                report.addressLists.push_back(call);
            }
        }
    }
    // Read after the host is gone, so that what the add-in does to its icon on the way out is
    // included.
    for (const auto& call : ui::test::ShellCalls()) {
        report.shellCalls.push_back(ShellCallText(call));
    }
    (void)install(FALSE, u"user");
    // Comes after the call that unregisters, because `install` points into the library.
    FreeLibrary(library);
    return report;
}

// Must be called on the thread of the tray's window, while the icon is shown; without an icon the
// outcome stays empty. The user thread reads the text and the numbers from the dialog and closes
// it, which lets the command return.
QuotaOutcome RunQuotaCommand() {
    QuotaOutcome outcome;
    const ui::test::ShellIcon tray = TrayIcon();
    if (tray.window == nullptr) {
        return outcome;
    }
    const std::string boxBefore = LastMessageBox();
    // Written by the user thread and read here only after the join.
    std::u16string text;
    bool shown = false;
    std::atomic<bool> done{false};
    std::thread user([&] {
        const HWND dialog = WaitForDialogUntil(static_cast<int>(CUsedQuotaDlg::IDD), done);
        if (dialog == nullptr) {
            return;
        }
        // Reading the text is what counts as the dialog having been shown, so a dialog whose text
        // cannot be read is reported as missing.
        shown = ui::test::ReadText(dialog, CUsedQuotaDlg::kQuotaText, &text);
        // The numbers the dialog keeps with its window, set before it showed.
        const std::pair<const char16_t*, std::uint32_t*> kept[] = {
            {CUsedQuotaDlg::kStorageUsedProperty, &outcome.storageUsed},
            {CUsedQuotaDlg::kStorageLimitProperty, &outcome.storageLimit},
            {CUsedQuotaDlg::kMessagesUsedProperty, &outcome.messagesUsed},
            {CUsedQuotaDlg::kMessageLimitProperty, &outcome.messageLimit},
            {CUsedQuotaDlg::kPercentProperty, &outcome.percent}};
        // A window property holds a handle-sized value. The numbers are stored in place of a
        // handle, so they are cast back through an integer and cut to 32 bits.
        for (const auto& [name, value] : kept) {
            *value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(GetPropW(dialog, name)));
        }
        (void)ui::test::PressButton(dialog, IDOK);
    });
    // The command chosen from the icon's menu on the tray window's (this) thread: the dialog is
    // modal here.
    const bool offered = ChooseFromTrayMenu(tray, kCommandQuota);
    done = true;  // no dialog came (a box told why): the user stops waiting for one
    user.join();
    outcome.dialog = shown;
    outcome.text = win32::Utf16ToUtf8(text);
    const std::string box = LastMessageBox();
    // A box from the add-in says more than the missing menu entry, so it goes first. The message
    // of this program is used only when no new box was seen.
    if (box != boxBefore) {
        outcome.box = box;
    } else if (!offered) {
        outcome.box = "the tray's menu did not offer the quota command";
    }
    return outcome;
}

// Opens the dialog from the tray's menu, applies the settings given and returns the boxes as a
// mask. When no setting is given the dialog is only read and then cancelled, so nothing changes.
NotificationsOutcome RunNotificationsCommand(const NotificationSettings& settings) {
    NotificationsOutcome outcome;
    const ui::test::ShellIcon tray = TrayIcon();
    if (tray.window == nullptr) {
        return outcome;
    }
    bool shown = false;
    unsigned mask = 0;
    std::atomic<bool> done{false};
    std::thread user([&] {
        const HWND dialog = WaitForDialogUntil(kNotificationsTemplate, done);
        if (dialog == nullptr) {
            return;
        }
        shown = true;
        // One click at a time, each seen to take effect (the dialog's thread handles them in turn;
        // the master box's handler sets the others as it does).
        auto set = [&](int control, bool on) {
            // A press toggles the box, so one that is already as wanted must be left alone.
            if (ui::test::IsChecked(dialog, control) == on) {
                return;
            }
            (void)ui::test::PressButton(dialog, control);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (ui::test::IsChecked(dialog, control) != on && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The master box can show its new state before its handler has set the other boxes.
            // This pause lets that finish, so that the next step does not work on boxes about to
            // change.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        auto read = [&] {
            unsigned shownMask = 0;
            // With the master box off the mask is 0, whatever the category boxes show.
            if (ui::test::IsChecked(dialog, kMasterBox)) {
                for (const CategoryBox& box : kCategoryBoxes) {
                    shownMask |= ui::test::IsChecked(dialog, box.control) ? box.bit : 0;
                }
            }
            return shownMask;
        };
        if (settings.Any()) {
            // The master box goes on first because its handler sets the category boxes and would
            // overwrite choices made earlier. It is needed only when some category is to be on,
            // and is skipped when everything is to be turned off.
            if (!settings.off && (settings.sync.value_or(false) || settings.password.value_or(false) ||
                                  settings.connection.value_or(false) || settings.quota.value_or(false))) {
                set(kMasterBox, true);
            }
            const std::optional<bool> wanted[] = {settings.sync, settings.password, settings.connection,
                                                  settings.quota};
            for (std::size_t i = 0; i < 4; ++i) {
                // A category that was not mentioned keeps the state the dialog gives it; false is
                // a real choice and clears the box.
                if (wanted[i].has_value()) {
                    set(kCategoryBoxes[i].control, *wanted[i]);
                }
            }
            // Turning everything off comes last, so it prevails over the categories set above.
            if (settings.off) {
                set(kMasterBox, false);
            }
        }
        // Read while the dialog is still there, before the button closes it. It is the state being
        // confirmed, not a value read back later.
        mask = read();
        (void)ui::test::PressButton(dialog, settings.Any() ? IDOK : IDCANCEL);
    });
    (void)ChooseFromTrayMenu(tray, kCommandNotifications);
    done = true;
    user.join();
    outcome.dialog = shown;
    outcome.mask = mask;
    return outcome;
}

namespace {

// The dialog's fields by their names, as read from its controls.
constexpr std::pair<const char*, int> kAccountFields[] = {
    {"name", kInfoFullName},
    {"email", kInfoEmail},
    {"nickname", kInfoNickname},
    {"company", kInfoCompany},
    {"job_title", kInfoJobTitle},
    {"note", kInfoNote},
    {"mobile", kInfoMobile},
    {"home_phone", kInfoHome},
    {"work_phone", kInfoWork},
    {"home_address", kInfoHomeAddress},
    {"work_address", kInfoWorkAddress},
};

// The name dialog as it opens, its boxes typed, then OK; false when it did not open.
bool ConfirmNameDialog(const AccountEdit* edit) {
    // Waits with the time limit alone, as the button press or the focus change just before is what
    // brings this dialog.
    const HWND names = ui::test::WaitForDialog(static_cast<int>(kFullNameTemplate), kDialogWait);
    if (names == nullptr) {
        return false;
    }
    // Without an edit the split that the dialog proposes is confirmed as it stands.
    if (edit != nullptr) {
        const std::pair<const std::optional<std::string>*, int> parts[] = {{&edit->title, kNameTitle},
                                                                           {&edit->first, kNameFirst},
                                                                           {&edit->middle, kNameMiddle},
                                                                           {&edit->last, kNameLast},
                                                                           {&edit->suffix, kNameSuffix}};
        for (const auto& [value, control] : parts) {
            // An absent part keeps what the dialog shows, while a part given as empty text is
            // still typed and so empties the box.
            if (value->has_value()) {
                (void)ui::test::TypeText(names, control, win32::Utf8ToUtf16(**value));
            }
        }
    }
    (void)ui::test::PressButton(names, IDOK);
    return ui::test::WaitForWindowGone(names, kDialogWait);
}

// Waits for the sub-dialog `templateId` and presses its OK; false when it did not open or close.
bool ConfirmSubDialog(UINT templateId) {
    // The limit matters here too: a number or address that opens no dialog costs one wait, and the
    // caller then goes on with the next field.
    const HWND window = ui::test::WaitForDialog(static_cast<int>(templateId), kDialogWait);
    if (window == nullptr) {
        return false;
    }
    (void)ui::test::PressButton(window, IDOK);
    return ui::test::WaitForWindowGone(window, kDialogWait);
}

// Lines as the address box holds them: CR LF between them. The lines come apart at a line feed
// or at the two characters \n as a shell passes them.
std::u16string AddressBoxText(const std::string& given) {
    std::string text;
    for (std::size_t i = 0; i < given.size(); ++i) {
        // Both forms end a line: the bytes "A\nB" and the shell's A, backslash, n, B each give A,
        // CR LF, B. The length is tested before the next character is read, so a backslash at the
        // very end is kept as text.
        if (given[i] == '\n' || (given[i] == '\\' && i + 1 < given.size() && given[i + 1] == 'n')) {
            text += "\r\n";
            // Skips the letter n of the two-character form; a real line feed takes only one place.
            i += given[i] == '\\' ? 1 : 0;
        } else if (given[i] != '\r') {
            // A carriage return is dropped, because the line feed after it already brings its own.
            // Text that has CR LF endings thus keeps single ones.
            text += given[i];
        }
    }
    return win32::Utf8ToUtf16(text);
}

// The phone numbers, addresses and details as a person gives them: each number typed into its
// box and confirmed in the phone number dialog, which parses it and composes it again; each
// address typed into its box, which the address dialog splits when the box is left; the details
// in their dialogs.
void EditThroughSubDialogs(HWND dialog, const AccountEdit& edit) {
    // Each number goes with its box and with the button that opens the phone number dialog for
    // that box.
    const struct {
        const std::optional<std::string>* value;
        int box, button;
    } phones[] = {{&edit.mobile, kInfoMobile, kInfoMobileButton},
                  {&edit.homePhone, kInfoHome, kInfoHomeButton},
                  {&edit.workPhone, kInfoWork, kInfoWorkButton}};
    for (const auto& phone : phones) {
        if (phone.value->has_value()) {
            (void)ui::test::TypeText(dialog, phone.box, win32::Utf8ToUtf16(**phone.value));
            (void)ui::test::PressButton(dialog, phone.button);
            (void)ConfirmSubDialog(kPhoneNumberTemplate);
        }
    }
    const std::pair<const std::optional<std::string>*, int> addresses[] = {
        {&edit.homeAddress, kInfoHomeAddress}, {&edit.workAddress, kInfoWorkAddress}};
    for (const auto& [value, box] : addresses) {
        // Only the addresses given are touched. Leaving the box is what opens the address dialog,
        // so the text has to be complete by then.
        if (value->has_value()) {
            (void)ui::test::TypeText(dialog, box, AddressBoxText(**value));
            (void)ui::test::LeaveField(dialog, box);
            (void)ConfirmSubDialog(kAddressTemplate);
        }
    }
    // The dialog is opened only when it has something to change. A birthday to be removed counts
    // as a change as well.
    if (!edit.personal.empty() || edit.birthday || edit.noBirthday) {
        (void)ui::test::PressButton(dialog, kInfoPersonalButton);
        const HWND details = ui::test::WaitForDialog(static_cast<int>(kPersonalDetailsTemplate), kDialogWait);
        if (details != nullptr) {
            // The index is a place in kDetailBoxes, shared by both details dialogs, so it must be
            // below the size of that table.
            for (const auto& [index, value] : edit.personal) {
                (void)ui::test::TypeText(details, kDetailBoxes[index], win32::Utf8ToUtf16(value));
            }
            // The picker's message needs a structure even when it is told that there is no date;
            // it gets an empty one then. If both a birthday and its removal are asked for, the
            // birthday prevails.
            SYSTEMTIME date = edit.birthday.value_or(SYSTEMTIME{});
            if (edit.birthday || edit.noBirthday) {
                (void)SendMessageW(GetDlgItem(details, kPersonalBirthdayPicker), DTM_SETSYSTEMTIME,
                                   edit.birthday ? GDT_VALID : GDT_NONE, reinterpret_cast<LPARAM>(&date));
            }
            (void)ui::test::PressButton(details, IDOK);
            (void)ui::test::WaitForWindowGone(details, kDialogWait);
        }
    }
    // The fax stands apart from the other business details because it has to pass through the
    // phone number dialog, like the numbers above.
    if (!edit.business.empty() || edit.fax) {
        (void)ui::test::PressButton(dialog, kInfoBusinessButton);
        const HWND details = ui::test::WaitForDialog(static_cast<int>(kBusinessDetailsTemplate), kDialogWait);
        if (details != nullptr) {
            for (const auto& [index, value] : edit.business) {
                (void)ui::test::TypeText(details, kDetailBoxes[index], win32::Utf8ToUtf16(value));
            }
            if (edit.fax) {
                (void)ui::test::TypeText(details, kDetailBoxes[kBusinessFax], win32::Utf8ToUtf16(*edit.fax));
                (void)ui::test::PressButton(details, kBusinessFaxButton);
                (void)ConfirmSubDialog(kPhoneNumberTemplate);
            }
            (void)ui::test::PressButton(details, IDOK);
            (void)ui::test::WaitForWindowGone(details, kDialogWait);
        }
    }
}

// The details as their dialogs show them (the birthday as the picker's local date, "" for none),
// each dialog then cancelled.
void ReadDetails(HWND dialog, AccountOutcome* outcome) {
    // Both lists of names follow the order of kDetailBoxes: the two dialogs share their control
    // numbers, and index i names the same box differently in each. A box added to that table needs
    // a name in both lists.
    static constexpr const char* kPersonalNames[] = {
        "im0", "im1", "im2", "im3", "im4", "im5", "spouse", "personal_email", "personal_voip"};
    static constexpr const char* kBusinessNames[] = {"web_page",      "business_email", "fax",
                                                     "business_voip", "department",     "office",
                                                     "role",          "manager",        "agent"};
    // The dialogs are opened one after the other, as each is modal. If the personal one does not
    // open, the function returns and the business fields are missing from the report too.
    for (const bool personal : {true, false}) {
        (void)ui::test::PressButton(dialog, personal ? kInfoPersonalButton : kInfoBusinessButton);
        const HWND details = ui::test::WaitForDialog(
            static_cast<int>(personal ? kPersonalDetailsTemplate : kBusinessDetailsTemplate), kDialogWait);
        if (details == nullptr) {
            return;
        }
        for (std::size_t i = 0; i < std::size(kDetailBoxes); ++i) {
            std::u16string text;
            (void)ui::test::ReadText(details, kDetailBoxes[i], &text);
            outcome->fields.emplace_back(personal ? kPersonalNames[i] : kBusinessNames[i],
                                         win32::Utf16ToUtf8(text));
        }
        if (personal) {
            SYSTEMTIME date{};
            char text[32] = "";
            // The date is used only when the picker says that it holds one. The text then has the
            // form 1980-05-07, and otherwise it stays empty, but the field is reported in both
            // cases.
            if (SendMessageW(GetDlgItem(details, kPersonalBirthdayPicker), DTM_GETSYSTEMTIME, 0,
                             reinterpret_cast<LPARAM>(&date)) == static_cast<LRESULT>(GDT_VALID)) {
                std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.wYear, date.wMonth, date.wDay);
            }
            outcome->fields.emplace_back("birthday", text);
        }
        (void)ui::test::PressButton(details, IDCANCEL);
        (void)ui::test::WaitForWindowGone(details, kDialogWait);
    }
}

// Runs on the user thread with the dialog open. It reads all the fields first and only then types,
// so the outcome shows the values from before the edit. Each path ends by pressing a button, since
// the UI thread is held until the dialog closes.
void ActOnAccountDialog(HWND dialog, const AccountEdit* edit, bool details, AccountOutcome* outcome) {
    for (const auto& [name, control] : kAccountFields) {
        std::u16string text;
        (void)ui::test::ReadText(dialog, control, &text);
        outcome->fields.emplace_back(name, win32::Utf16ToUtf8(text));
    }
    // The name box speaks for the whole dialog: if it is disabled, the account cannot be edited
    // and the edit is not tried.
    outcome->readOnly = !ui::test::IsControlEnabled(dialog, kInfoFullName);
    std::string photo;
    // The dialog fills a string of this thread through the pointer. That works because both are in
    // one process and the call returns only after the message was handled. Zero means that there
    // is no photo.
    if (SendMessageW(dialog, kAccountPhotoBytesMessage, 0, reinterpret_cast<LPARAM>(&photo)) != 0) {
        outcome->photo = std::move(photo);
    }
    // The details are read only when nothing is to be edited, because reading opens and cancels
    // both of their dialogs.
    if (edit == nullptr && details) {
        ReadDetails(dialog, outcome);
    }
    if (edit == nullptr || outcome->readOnly) {
        (void)ui::test::PressButton(dialog, IDCANCEL);
        return;
    }
    // The whole name goes before its parts. The dialog splits the name first, and the parts given
    // one by one then replace the split where both are present.
    if (edit->name) {
        // Typed into the box and the box left: the name dialog proposes its split, which is taken.
        (void)ui::test::TypeText(dialog, kInfoFullName, win32::Utf8ToUtf16(*edit->name));
        (void)ui::test::LeaveField(dialog, kInfoFullName);
        (void)ConfirmNameDialog(nullptr);
    }
    if (edit->title || edit->first || edit->middle || edit->last || edit->suffix) {
        (void)ui::test::PressButton(dialog, kInfoNameButton);
        (void)ConfirmNameDialog(edit);
    }
    const std::pair<const std::optional<std::string>*, int> single[] = {{&edit->email, kInfoEmail},
                                                                        {&edit->nickname, kInfoNickname},
                                                                        {&edit->company, kInfoCompany},
                                                                        {&edit->jobTitle, kInfoJobTitle},
                                                                        {&edit->note, kInfoNote}};
    // These boxes open no further dialog, so typing is all they need. An absent value leaves the
    // box alone.
    for (const auto& [value, control] : single) {
        if (value->has_value()) {
            (void)ui::test::TypeText(dialog, control, win32::Utf8ToUtf16(**value));
        }
    }
    EditThroughSubDialogs(dialog, *edit);
    // The photo as a person changes it: a click on it opens the file dialog (answered with the
    // file by RunAccountCommand's policy), its context menu removes it.
    const HWND photoBox = GetDlgItem(dialog, kInfoPhoto);
    // Posted and not sent, so that this thread does not wait for the handler, which opens a dialog
    // of its own.
    if (edit->photo) {
        (void)PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(kInfoPhoto, STN_CLICKED),
                           reinterpret_cast<LPARAM>(photoBox));
    }
    // Posted after the click, so the menu comes second when both are asked for.
    if (edit->noPhoto) {
        (void)PostMessageW(dialog, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(photoBox), MAKELPARAM(0, 0));
    }
    // Stored means that the dialog closed on OK. After a refusal the dialog has been cancelled,
    // and the reason is in the box text.
    outcome->stored = PressOkUntilClosed(dialog, &outcome->box);
}

}  // namespace

// Opens the account editor through the ribbon and returns what the user thread read or changed.
// Without an edit the dialog is only read. The policies for files and menus are in place before
// the command starts and are put back after the join, so they cover the whole life of the dialog.
AccountOutcome RunAccountCommand(outlook::StandIn& host, const AccountEdit* edit, bool details) {
    AccountOutcome outcome;
    const std::string boxBefore = LastMessageBox();
    std::atomic<bool> done{false};
    std::thread user([&] {
        const HWND dialog = WaitForDialogUntil(static_cast<int>(kAccountInfoTemplate), done);
        if (dialog == nullptr) {
            return;
        }
        outcome.dialog = true;
        ActOnAccountDialog(dialog, edit, details, &outcome);
    });
    // Empty unless the edit names a photo; the file dialog is then answered as though no file had
    // been picked.
    const std::optional<std::u16string> photoFile =
        edit != nullptr && edit->photo ? std::optional(win32::Utf8ToUtf16(*edit->photo)) : std::nullopt;
    // The policy refers to the local variable, which is fine only because the former policy is
    // back before this function returns.
    ui::FileDialogPolicy files =
        ui::SetFileDialogPolicy([&photoFile](const ui::FileDialogRequest&) { return photoFile; });
    ui::PopupMenuPolicy menus = ui::SetPopupMenuPolicy([edit](const ui::PopupMenuRequest&) {
        // A menu that opens without a photo to remove gets 0, which chooses nothing.
        return edit != nullptr && edit->noPhoto ? static_cast<UINT>(kPictureRemove) : 0u;
    });
    // The ribbon's button on this (the UI) thread: the editor is modal here.
    (void)host.InvokeRibbon(u"OnEditAccountInformationRbn", u"", host.Addin());
    done = true;
    user.join();
    ui::SetFileDialogPolicy(std::move(files));
    ui::SetPopupMenuPolicy(std::move(menus));
    // A refusal noted by the user thread is kept. This covers a box that came without the dialog,
    // for example when the command ended before opening it.
    if (outcome.box.empty() && LastMessageBox() != boxBefore) {
        outcome.box = LastMessageBox();
    }
    return outcome;
}

// Asks the add-in for its ribbon description and the state of its buttons. No dialog is involved,
// so it needs neither a user thread nor a policy.
RibbonOutcome RunRibbonQuery(outlook::StandIn& host, const std::u16string& ribbonId) {
    RibbonOutcome outcome;
    std::u16string xml;
    outcome.result = host.GetCustomUI(ribbonId, &xml, &outcome.given);
    outcome.xml = win32::Utf16ToUtf8(xml);
    for (const char16_t* name : {u"GetIsConnected", u"GetIsMACLEnabled", u"GetIsAllowedToChangePassword",
                                 u"GetIsFolderPropertiesEnabled"}) {
        // Starts as false for each name, so a question that writes no answer is listed as not
        // visible.
        bool visible = false;
        (void)host.RibbonVisible(name, &visible);
        outcome.visible.emplace_back(win32::Utf16ToUtf8(name), visible);
    }
    return outcome;
}

// Types the passwords into the add-in's dialog from the user thread while the command runs here.
// The outcome tells whether the dialog came and which box, if any, was shown; an empty box text
// means that no new one was seen.
PasswordChange RunPasswordCommand(outlook::StandIn& host, const std::string& current,
                                  const std::string& newPassword) {
    PasswordChange outcome;
    const std::string boxBefore = LastMessageBox();
    std::atomic<bool> done{false};
    std::thread user([&] {
        const HWND dialog = WaitForDialogUntil(kChangePasswordTemplate, done);
        if (dialog == nullptr) {
            return;
        }
        outcome.dialog = true;
        // The same text goes into the new and the confirmation field, so the dialog has no
        // mismatch to complain about.
        const std::u16string newText = win32::Utf8ToUtf16(newPassword);
        (void)ui::test::TypeText(dialog, kCurrentPasswordField, win32::Utf8ToUtf16(current));
        (void)ui::test::TypeText(dialog, kNewPasswordField, newText);
        (void)ui::test::TypeText(dialog, kConfirmPasswordField, newText);
        std::string refusal;
        // When only the time ran out the refusal is empty, and the check after the join can still
        // pick up a later box.
        if (!PressOkUntilClosed(dialog, &refusal)) {
            outcome.box = refusal;
        }
    });
    // The command on this (the host's UI) thread: its dialog and boxes are modal here.
    (void)host.InvokeRibbon(u"OnChangePasswordRbn", u"", host.Addin());
    done = true;
    user.join();
    // Also picks up a box shown after the dialog closed, such as a result reported by the command
    // itself.
    if (outcome.box.empty() && LastMessageBox() != boxBefore) {
        outcome.box = LastMessageBox();
    }
    return outcome;
}

// Chooses the resync command from the tray's menu and answers its question with the flag given.
// There is no dialog to work on, so a message box policy on this thread takes the place of the
// user thread.
ResyncOutcome RunResyncCommand(bool yes) {
    ResyncOutcome outcome;
    const ui::test::ShellIcon tray = TrayIcon();
    if (tray.window == nullptr) {
        return outcome;
    }
    // The question is the one box with OK and Cancel; every box is noted as the program notes it.
    ui::MessageBoxPolicy previous;
    // The lambda holds `previous` by reference, and the assignment has filled it before the
    // command below can raise a box.
    previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& box) {
        outcome.boxes.push_back(win32::Utf16ToUtf8(box.text));
        // The former policy is called for every box, the question included, so that its own record
        // stays complete. Its answer to the question is then not used.
        const int answer = previous ? previous(box) : ui::DefaultButton(box.type);
        // The low four bits of the type hold the set of buttons; the mask takes off the icon and
        // the default button. A box of type 0x21, OK and Cancel with a question icon, gives 1,
        // which is MB_OKCANCEL.
        return (box.type & 0xF) == MB_OKCANCEL ? (yes ? IDOK : IDCANCEL) : answer;
    });
    // The handler has finished by the time this returns, so the list of boxes is complete and the
    // policy can be put back.
    outcome.offered = ChooseFromTrayMenu(tray, kCommandResync);
    ui::SetMessageBoxPolicy(std::move(previous));
    return outcome;
}

}  // namespace sorvan::cli
