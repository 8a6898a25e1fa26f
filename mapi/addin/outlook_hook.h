// OutlookHook: the add-in's per-connection object. It holds the host's objects the add-in works
// with, the version level, the store wrapper and the address-list flags, and hears the host's
// events through sixteen sinks (1-16, each one IDispatch connected to one source). Created by
// CConnect at connection, destroyed at disconnection.
//
// Threading: every handler runs on the host's UI thread (events and UI actions alike), one at a
// time; a COM error raised inside one is caught at its Invoke, logged and answered as its HRESULT.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/com/oleauto.h"
#include "platform/outlook/outlook.h"

namespace sorvan {

class CMsgStoreWrapper;
class HookSink;
class SSFiltersDlg;
namespace WMFilters {
class Filter;
}

// The new-filter command's last step in place of the filter wizard's conditions page (tests):
// called with the filters dialog, made but not shown, and the new filter; answers the page's
// result. Null puts back the page.
using FilterConditionsPage = std::function<std::intptr_t(SSFiltersDlg* filters, WMFilters::Filter* filter)>;
void SetFilterConditionsPage(FilterConditionsPage page);

// The subject and sender a new filter is made from: the one selected item's, when it is a mail or
// a meeting request; both empty otherwise. The error of reading the selection's count is raised
// (a COM error); the other reading errors end with both empty.
struct FilterSource {
    std::u16string subject;
    std::u16string sender;
};
FilterSource SelectedFilterSource(outlook::_Application* application);
// Adds one temporary control of `type` captioned `caption`, enabled and visible, before position
// `before` (from 1; -1: at the end) of `controls`: the control with a reference, in `*control`.
HRESULT AddCommandBarControl(outlook::CommandBarControls* controls, LONG type, const std::u16string& caption,
                             LONG before, outlook::CommandBarControl** control);
// The filter "New Filter" (all of its tests) with a Subject test when the subject is not empty
// and a From test when the sender is not empty, both ":contains" their text.
void FillNewFilter(const FilterSource& source, WMFilters::Filter* filter);

inline constexpr DWORD kSinkNotConnected = 0xFEFEFEFE;
inline constexpr int kSinkCount = 16;

// The host's version levels.
enum OutlookLevel : int {
    kLevel2003 = 0,
    kLevel2007 = 1,
    kLevel2010 = 2,
    kLevel2013 = 3,
    kLevel2016 = 4,
    kLevelUnsupported = 5
};

// The command handlers of the ribbon, the buttons and the folder menu.
enum class AddinCommand {
    kOpenOtherUsers,
    kCloseOtherUsers,
    kManageGlobalPermissions,
    kServerSideRules,
    kEditAccountInformation,
    kChangePassword,
    kAbout,
    kFolderProperties,
    kNewMailFilter,
    kServerRulesEditor,  // the add-in's own member only
};
const char* AddinCommandName(AddinCommand command);

class OutlookHook {
public:
    OutlookHook();
    ~OutlookHook();
    OutlookHook(const OutlookHook&) = delete;
    OutlookHook& operator=(const OutlookHook&) = delete;

    int Level() const { return level_; }
    void SetLevel(int level) { level_ = level; }

    // Connects sink `number` (1-16) to `source`: S_FALSE for a null source or a number outside
    // 1-16; a COM error E_FAIL when that sink is connected already; else the connection's result.
    HRESULT Advise(int number, IUnknown* source);
    // Disconnects sink `number` from `source` (nothing for a null source or a sink not connected).
    void Unadvise(int number, IUnknown* source);
    DWORD Cookie(int number) const;
    // How many sinks are connected.
    int ConnectedSinks() const;

    // The objects (references kept by the hook).
    void SetApplication(outlook::_Application* application);
    void SetNameSpace(outlook::_NameSpace* session);
    void SetExplorer(outlook::_Explorer* explorer);
    outlook::_Application* Application() const { return application_; }
    outlook::_NameSpace* NameSpace() const { return nameSpace_; }
    outlook::_Explorer* Explorer() const { return explorer_; }
    // Takes over the caller's reference.
    void SetStore(CMsgStoreWrapper* store);
    CMsgStoreWrapper* Store() const { return store_; }
    bool HasServerConnection() const;
    void SetOnlineCache(bool online) { onlineCache_ = online; }

    bool PullPending() const { return pull_; }
    bool PushPending() const { return push_; }
    void SetPush() { push_ = true; }

    // ---- Event handlers (UI thread). COM errors of the host's calls are raised.
    void OnSelectionChange();
    void OnOptionsPagesAdd(IDispatch* pages, IDispatch* folder);
    void OnContextMenuClose(IDispatch* menu);
    void OnQuit();
    void RunCommand(AddinCommand command, IDispatch* control);
    // The account information editor over a session of its own made from the profile's account;
    // nothing without a connected back end.
    void CmdEditAccountInformation();
    // The filters dialog over the connected account; nothing without a connection.
    void CmdServerSideRules();
    void CmdServerRulesEditor();
    // Other users' folders: the picker's user subscribed, or the shared root's list closed.
    void CmdOpenOtherUsers();
    void CmdCloseOtherUsers();
    // The whole mailbox's access list and public free/busy (the global permissions dialog).
    void CmdManageGlobalPermissions();
    // The folder properties of the folder the control (levels 2-4) or the folder menu (0, 1) was
    // shown for: nothing for a folder of another store.
    void CmdFolderProperties(IDispatch* control);
    // The about box.
    void CmdAbout();
    // The password change: the dialog over the profile's password, the server's change, the new
    // password stored in the profile; each failure told in its box.
    void CmdChangePassword();
    // A server filter made from the one selected mail or meeting request, opened in the filter
    // wizard's conditions page.
    void CmdNewMailFilter();
    // ---- Command bars (levels 0 and 1): the product's popup with its seven buttons in the
    // explorer's fifth menu (sinks 5-11), kept visible by the connection (sink 1), and up to three
    // items in the folder context menu each time it opens (sinks 12-14).
    // S_OK, or the first failing call's or sink connection's result; a button that cannot be made
    // ends the building (the later ones missing) without one.
    HRESULT BuildCommandBars();
    void OnCommandBarsUpdate();
    void OnFolderContextMenuDisplay(IDispatch* menu, IDispatch* folder);
    // Disconnects the bars', the buttons' and the folder items' sinks and lets them go.
    void ReleaseCommandBars();
    outlook::_CommandBars* CommandBars() const { return commandBars_; }
    // An event of sink `number`; what the sink's Invoke calls.
    HRESULT OnEvent(int number, DISPID member, DISPPARAMS* params);

    // The address-list driver: 0 when nothing is pending or a pull or push just succeeded, -1
    // while work is pending.
    int SyncAddressBookFolders();
    // The folder shown in the explorer handed to the profile context (cached mode, connected).
    void RefreshCurrentSelectedFolder();
    // The application with a reference for the caller, on the live add-in's UI thread only.
    outlook::_Application* GetApplicationOnUIThread();

    // What the handlers did, for the program's report.
    struct Counters {
        std::atomic<int> selectionChanges{0};
        std::atomic<int> commands{0};
        std::atomic<int> pulls{0};
        std::atomic<int> pushes{0};
        std::atomic<int> selectedFolders{0};
    };
    Counters& Count() { return counters_; }

private:
    std::array<HookSink*, kSinkCount> sinks_{};
    std::array<DWORD, kSinkCount> cookies_{};
    int level_ = kLevelUnsupported;
    outlook::_Application* application_ = nullptr;
    outlook::_NameSpace* nameSpace_ = nullptr;
    outlook::_Explorer* explorer_ = nullptr;
    CMsgStoreWrapper* store_ = nullptr;
    IDispatch* contextFolder_ = nullptr;
    ULONG contextOwnerId_ = 0;
    ULONG contextFolderId_ = 0;
    outlook::_CommandBars* commandBars_ = nullptr;
    std::array<outlook::_CommandBarButton*, 7> buttons_{};
    std::array<outlook::_CommandBarButton*, 3> folderItems_{};
    bool onlineCache_ = false;
    bool pull_ = true;
    bool push_ = false;
    Counters counters_;
};

// The event interface of each sink (1-16).
const IID& SinkInterface(int number);

}  // namespace sorvan
