// A stand-in for the host application, as far as the add-in calls it: the application with its
// name and version, the session that answers the provider's store (the MAPI session's store
// object), folders by hexadecimal entry ID whose item type and address-book flag live in the
// registry file, the address lists those flags make, the explorer and its current folder, the
// ribbon's control; events fired through connection points with the host's DISPIDs; add-ins
// loaded as the host loads them (the Addins key, LoadBehavior 3, the ProgID's class made with
// CoCreateInstance). Any call can be made to fail.
//
// Folders live under HKEY_CURRENT_USER\Software\Sorvan\Outlook stand-in\Folders\<HEX>, values
// DefaultItemType and ShowAsOutlookAB (DWORD); the key's value DefaultContacts names the default
// contacts folder. The other default folders (and contacts when the key names none) are found in
// the session's store as the host finds them: the Inbox as the receive folder, the calendar and
// its kin by the entry IDs the Inbox (else the root folder, else the store) carries.
//
// Threading: the host's UI thread only (the thread that made it), as the host's objects.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/connection_point.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/outlook/outlook.h"

namespace outlook {

inline constexpr char kStandInFoldersKey[] = "Software\\Sorvan\\Outlook stand-in\\Folders";

struct StandInOptions {
    std::u16string name = u"Outlook";
    std::u16string version = u"16.0.0.0";
    bool explorer = true;
    // What GetStoreFromID's store answers as MAPIOBJECT (counted; null: no store is found).
    IMsgStore* store = nullptr;
};

class StandInApplication;

// The folder the host's folder picker answers: its EntryID text (may be empty) and its path as the
// host shows it.
struct StandInPickedFolder {
    std::u16string entryIdHex;
    std::u16string path;
};

// An item of the explorer's selection.
struct StandInItem {
    enum class Kind { kMail, kMeeting, kTask };
    Kind kind = Kind::kMail;
    std::u16string subject;
    std::u16string sender;
};

class StandIn {
public:
    explicit StandIn(StandInOptions options);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    _Application* Application();

    // ---- Folders (in the registry file).
    static void AddFolder(const std::u16string& entryIdHex, LONG defaultItemType, bool shownAsAddressBook);
    static void SetDefaultContacts(const std::u16string& entryIdHex);
    static bool ShownAsAddressBook(const std::u16string& entryIdHex);
    void SetCurrentFolder(const std::u16string& entryIdHex);
    // What the folder picker answers from now on; none (the default): the user cancels it.
    void AnswerFolderPicker(std::optional<StandInPickedFolder> folder);
    std::optional<StandInPickedFolder> PickerAnswer() const;
    // The explorer's selection ("Selection.Count" and "Selection.Item" can be made to fail).
    void SetSelection(std::vector<StandInItem> items);

    // ---- Failures: the named call ("Application.Quit", "Folder.DefaultItemType", ...) answers
    // `hr` from now on (S_OK: as normal again).
    void FailCall(const std::string& call, HRESULT hr);
    HRESULT Failure(const std::string& call) const;

    // ---- Add-ins. Each one's CLSID, then OnConnection and OnStartupComplete; the loaded count.
    int LoadAddins();
    // OnBeginShutdown and OnDisconnection of every loaded add-in, then released.
    void UnloadAddins();
    // The first loaded add-in (not counted), null when none.
    IUnknown* Addin() const;
    HRESULT LastConnectionResult() const { return lastConnection_; }

    // ---- Events and commands.
    HRESULT SelectionChange();
    HRESULT OpenFolderProperties(const std::u16string& entryIdHex);
    // The ribbon's callback `name` of the first add-in, with a control whose context is the folder
    // (none: no context): GetIDsOfNames, then Invoke. `addin`: another add-in object than the
    // loaded ones.
    HRESULT InvokeRibbon(const std::u16string& name, const std::u16string& folderHex, IUnknown* addin = nullptr);
    // The first add-in's ribbon document for `ribbonId` (IRibbonExtensibility::GetCustomUI):
    // its result; `xml` gets the text, `given` whether one came.
    HRESULT GetCustomUI(const std::u16string& ribbonId, std::u16string* xml, bool* given,
                        IUnknown* addin = nullptr);
    // (`addin`: another add-in object than the loaded ones, as InvokeRibbon.)
    // A visibility callback `name` of the first add-in (control, out VARIANT_BOOL by reference):
    // its result and the answer.
    HRESULT RibbonVisible(const std::u16string& name, bool* visible, IUnknown* addin = nullptr);
    // GetImage of the first add-in: its result and whether a picture came.
    HRESULT RibbonImage(const std::u16string& imageName, bool* picture, IUnknown* addin = nullptr);
    bool QuitCalled() const;

    // ---- Command bars (the explorer's menu bar and the folder context menu).
    // CommandBars' OnUpdate.
    HRESULT CommandBarsUpdate();
    // The menu bar's controls, one line each: the caption, in brackets when hidden; a popup's
    // controls follow it indented by two spaces.
    std::vector<std::string> MenuBarControls() const;
    // A click on the menu bar's button of that caption (E_INVALIDARG when there is none): its
    // sinks' answer.
    HRESULT ClickMenuButton(const std::u16string& caption);
    // The folder context menu for the folder: a new menu of the host's own items (protected), then
    // the application's FolderContextMenuDisplay; its controls, protection and clicks after it.
    HRESULT FolderContextMenuDisplay(const std::u16string& folderHex);
    std::vector<std::string> ContextMenuControls() const;
    LONG ContextMenuProtection() const;
    HRESULT ClickContextMenuButton(const std::u16string& caption);
    // Sinks connected to the button of that caption (menu bar, then context menu), and to the
    // command bars.
    std::size_t ButtonSinks(const std::u16string& caption) const;
    std::size_t CommandBarsSinks() const;
    // Sinks connected to each source.
    std::size_t ApplicationSinks() const;
    std::size_t ExplorerSinks() const;
    std::size_t NameSpaceSinks() const;

    // The calls made, in order ("Folder.ShowAsOutlookAB=-1 <hex>" and the like), for reports.
    std::vector<std::string> Calls() const;
    void Record(const std::string& call);

private:
    HRESULT ClickButton(_CommandBarButton* button);

    StandInApplication* application_;
    CommandBar* contextMenu_ = nullptr;
    mutable std::mutex lock_;
    std::map<std::string, HRESULT> failures_;
    std::vector<std::string> calls_;
    std::vector<IUnknown*> addins_;
    std::optional<StandInPickedFolder> picked_;
    HRESULT lastConnection_ = S_OK;
};

}  // namespace outlook
