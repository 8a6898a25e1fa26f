// The host application's object model as the add-in calls it: the application, its session
// (NameSpace), stores, folders, address lists, the explorer and the ribbon control, as vtable
// interfaces (the dual interfaces' direct half; IDispatch itself is only used for events and the
// ribbon's callbacks), and the add-in interfaces the host calls. Interface identifiers and
// DISPIDs are the host's. Every call answers an HRESULT; out pointers get a reference for the
// caller.
#pragma once

#include "platform/com/oleauto.h"

namespace outlook {

inline constexpr IID IID__Application = MakeOleGuid(0x00063001);
inline constexpr IID IID__NameSpace = MakeOleGuid(0x00063002);
inline constexpr IID IID__Explorer = MakeOleGuid(0x00063003);
inline constexpr IID IID_MAPIFolder = MakeOleGuid(0x00063006);
inline constexpr IID IID_AddressLists = MakeOleGuid(0x00063048);
inline constexpr IID IID_AddressList = MakeOleGuid(0x00063049);
inline constexpr IID IID__Store = MakeOleGuid(0x000630C7);
inline constexpr IID IID_Selection = MakeOleGuid(0x00063087);
inline constexpr IID IID__CommandBars = MakeOleGuid(0x000C0302);
inline constexpr IID IID_CommandBar = MakeOleGuid(0x000C0304);
inline constexpr IID IID_CommandBarControls = MakeOleGuid(0x000C0306);
inline constexpr IID IID_CommandBarControl = MakeOleGuid(0x000C0308);
inline constexpr IID IID_CommandBarPopup = MakeOleGuid(0x000C030A);
inline constexpr IID IID__CommandBarButton = MakeOleGuid(0x000C030E);
inline constexpr IID IID__MailItem = MakeOleGuid(0x00063034);
inline constexpr IID IID__MeetingItem = MakeOleGuid(0x00063062);
inline constexpr IID IID__TaskItem = MakeOleGuid(0x00063035);
inline constexpr IID IID_IRibbonControl = MakeOleGuid(0x000C0395);
inline constexpr IID IID_IRibbonExtensibility = MakeOleGuid(0x000C0396);
inline constexpr IID IID__IDTExtensibility2 = {
    0xB65AD801, 0xABAF, 0x11D0, {0xBB, 0x8B, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x44}};

// Event interfaces and the DISPIDs of the events the add-in takes.
inline constexpr IID DIID_ExplorerEvents_10 = MakeOleGuid(0x0006304F);
inline constexpr IID DIID_ApplicationEvents_11 = MakeOleGuid(0x0006304E);
inline constexpr IID DIID_NameSpaceEvents = MakeOleGuid(0x0006308C);
inline constexpr IID DIID__CommandBarsEvents = MakeOleGuid(0x000C0352);
inline constexpr IID DIID__CommandBarButtonEvents = MakeOleGuid(0x000C0351);
inline constexpr DISPID kDispidSelectionChange = 0xF007;
inline constexpr DISPID kDispidQuit = 0xF007;
inline constexpr DISPID kDispidOptionsPagesAdd = 0xF005;
inline constexpr DISPID kDispidFolderContextMenuDisplay = 0xFB42;
inline constexpr DISPID kDispidContextMenuClose = 0xFBA6;
inline constexpr DISPID kDispidCommandBarsUpdate = 1;
inline constexpr DISPID kDispidButtonClick = 1;

// Command-bar control types and protection.
inline constexpr LONG msoControlButton = 1;
inline constexpr LONG msoControlPopup = 10;
inline constexpr LONG msoBarNoProtection = 0;

// NameSpace.GetDefaultFolder's kinds.
inline constexpr LONG olFolderDeletedItems = 3;
inline constexpr LONG olFolderOutbox = 4;
inline constexpr LONG olFolderSentMail = 5;
inline constexpr LONG olFolderInbox = 6;
inline constexpr LONG olFolderCalendar = 9;
inline constexpr LONG olFolderContacts = 10;
inline constexpr LONG olFolderJournal = 11;
inline constexpr LONG olFolderNotes = 12;
inline constexpr LONG olFolderTasks = 13;
inline constexpr LONG olFolderDrafts = 16;
inline constexpr LONG olContactItem = 2;

struct _NameSpace;
struct _Explorer;
struct MAPIFolder;
struct AddressLists;
struct AddressList;
struct _Store;

struct _Application : public IDispatch {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Version(BSTR* version) = 0;
    virtual HRESULT get_Session(_NameSpace** session) = 0;
    virtual HRESULT GetNamespace(BSTR type, _NameSpace** session) = 0;
    // S_OK with null when no explorer window is open.
    virtual HRESULT ActiveExplorer(_Explorer** explorer) = 0;
    virtual HRESULT Quit() = 0;
};

struct _NameSpace : public IDispatch {
    virtual HRESULT GetStoreFromID(BSTR storeId, _Store** store) = 0;
    // storeId may be a missing argument.
    virtual HRESULT GetFolderFromID(BSTR entryId, VARIANT storeId, MAPIFolder** folder) = 0;
    virtual HRESULT GetDefaultFolder(LONG kind, MAPIFolder** folder) = 0;
    virtual HRESULT get_AddressLists(AddressLists** lists) = 0;
    // The host's own folder picker: S_OK with null when the user cancelled it.
    virtual HRESULT PickFolder(MAPIFolder** folder) = 0;
};

struct _Store : public IDispatch {
    virtual HRESULT get_MAPIOBJECT(IUnknown** object) = 0;
};

struct MAPIFolder : public IDispatch {
    virtual HRESULT get_EntryID(BSTR* entryId) = 0;
    virtual HRESULT get_StoreID(BSTR* storeId) = 0;
    virtual HRESULT get_DefaultItemType(LONG* kind) = 0;
    virtual HRESULT get_ShowAsOutlookAB(VARIANT_BOOL* shown) = 0;
    virtual HRESULT put_ShowAsOutlookAB(VARIANT_BOOL shown) = 0;
    // Two backslashes, the store's name, then each folder behind a backslash (as in
    // "\\\\Mailbox\\Inbox\\Sub" written with doubled backslashes).
    virtual HRESULT get_FolderPath(BSTR* path) = 0;
};

struct AddressLists : public IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;
    // index: VT_UI4 or VT_I4, from 1.
    virtual HRESULT Item(VARIANT index, AddressList** list) = 0;
};

struct AddressList : public IDispatch {
    // S_OK with null for a list that is not a contact folder.
    virtual HRESULT GetContactsFolder(MAPIFolder** folder) = 0;
};

struct Selection;
struct _CommandBars;
struct CommandBar;
struct CommandBarControls;

struct _Explorer : public IDispatch {
    virtual HRESULT get_CurrentFolder(MAPIFolder** folder) = 0;
    virtual HRESULT get_Selection(Selection** selection) = 0;
    virtual HRESULT get_CommandBars(_CommandBars** bars) = 0;
};

// The command bars of the hosts without a ribbon (levels 0 and 1): the explorer's bars, a bar
// (the menu bar, a context menu), its controls, a control, a popup (a control with controls of
// its own) and a button (whose clicks are events).
struct _CommandBars : public IDispatch {
    virtual HRESULT get_ActiveMenuBar(CommandBar** bar) = 0;
};
struct CommandBar : public IDispatch {
    virtual HRESULT get_Controls(CommandBarControls** controls) = 0;
    virtual HRESULT get_Protection(LONG* protection) = 0;
    virtual HRESULT put_Protection(LONG protection) = 0;
};
struct CommandBarControl : public IDispatch {
    virtual HRESULT get_Caption(BSTR* caption) = 0;
    virtual HRESULT put_Caption(BSTR caption) = 0;
    virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
    virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0;
    virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;
};
struct CommandBarPopup : public CommandBarControl {
    virtual HRESULT get_Controls(CommandBarControls** controls) = 0;
};
struct _CommandBarButton : public CommandBarControl {};
struct CommandBarControls : public IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;
    // index: VT_I4, from 1.
    virtual HRESULT Item(VARIANT index, CommandBarControl** control) = 0;
    // A missing argument is VT_ERROR with DISP_E_PARAMNOTFOUND; before: VT_I4 from 1 (missing:
    // at the end); temporary: VT_BOOL.
    virtual HRESULT Add(VARIANT type, VARIANT id, VARIANT parameter, VARIANT before, VARIANT temporary,
                        CommandBarControl** control) = 0;
};

// The items selected in the explorer.
struct Selection : public IDispatch {
    virtual HRESULT get_Count(LONG* count) = 0;
    // index: VT_I4, from 1. The item as IDispatch: query it for its kind (_MailItem, ...).
    virtual HRESULT Item(VARIANT index, IDispatch** item) = 0;
};

// A received mail and a meeting request: the two kinds a filter can be made from.
struct _MailItem : public IDispatch {
    virtual HRESULT get_Subject(BSTR* subject) = 0;
    virtual HRESULT get_SenderEmailAddress(BSTR* address) = 0;
};
struct _MeetingItem : public IDispatch {
    virtual HRESULT get_Subject(BSTR* subject) = 0;
    virtual HRESULT get_SenderEmailAddress(BSTR* address) = 0;
};
struct _TaskItem : public IDispatch {
    virtual HRESULT get_Subject(BSTR* subject) = 0;
};

struct IRibbonControl : public IDispatch {
    virtual HRESULT get_Id(BSTR* id) = 0;
    // The folder or item the control was shown for (a MAPIFolder for the folder menu).
    virtual HRESULT get_Context(IDispatch** context) = 0;
    virtual HRESULT get_Tag(BSTR* tag) = 0;
};

// What the host calls on an add-in. The custom arrays are not used here (null).
struct _IDTExtensibility2 : public IDispatch {
    virtual HRESULT OnConnection(IDispatch* application, LONG connectMode, IDispatch* addInInst, void* custom) = 0;
    virtual HRESULT OnDisconnection(LONG removeMode, void* custom) = 0;
    virtual HRESULT OnAddInsUpdate(void* custom) = 0;
    virtual HRESULT OnStartupComplete(void* custom) = 0;
    virtual HRESULT OnBeginShutdown(void* custom) = 0;
};

struct IRibbonExtensibility : public IDispatch {
    virtual HRESULT GetCustomUI(BSTR ribbonId, BSTR* xml) = 0;
};

}  // namespace outlook
