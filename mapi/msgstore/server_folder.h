// CMAPIFolder: a folder of the server store, opened through the store's OpenEntry or
// OpenAllFolders or through another folder's OpenEntry. It keeps the folder's properties over
// CGenericProp, computes what MAPI expects of a folder, hands out views of its hierarchy and
// contents tables, opens and creates its messages, and keeps the other open instances of the same
// folder and its parent's hierarchy rows in step when its properties change. The read and
// follow-up marks and the dispatch's steps live in server_folder_flags.cpp.
//
// Messages (server_folder_content.cpp): CopyMessages copies on the server when the destination
// lies in the same store (the same back end), one command per source folder, else hands the copy
// to the support object. A copy whose answer was lost with the connection is looked for in the
// destination by Message-ID. The result says what happened: S_OK when everything was copied, the
// failure when nothing was, MAPI_W_PARTIAL_COMPLETION otherwise; a move deletes exactly the
// sources known copied. DeleteMessages expunges the list in one command (once more after a cut),
// then raises one fnevObjectDeleted per message and one fnevObjectModified for the folder and
// keeps counts and tables in step. SetMessageStatus returns the save's result.
//
// Folders (server_folder_hierarchy.cpp): CreateFolder, DeleteFolder (MAPI_E_HAS_FOLDERS /
// MAPI_E_HAS_MESSAGES unless the flags allow), EmptyFolder, and CopyFolder. A folder move into its
// own parent renames it; in cached mode a move is one server rename. Otherwise the copy takes the
// UIDs and subfolders a listing gave; a move lists again (up to four listings) and deletes its
// source only when a listing shows nothing new and no step failed, else it keeps the source and
// returns the failure or MAPI_W_PARTIAL_COMPLETION. A move that keeps its source whole removes
// its copy again (nothing is left twice), unless the copy may hold the only instance of a moved
// subfolder. A source deletion whose answer was lost is looked up in the parent's listing. The
// nested steps run the methods' bodies, so GetLastError gives the failing step's own code.
//
// Pushes of this client's own changes (a deleted message, a created or deleted subfolder) find
// the tables already changed and are neither counted nor told again (store_folder_events.cpp).
//
// The folder holds a reference on its store for as long as it lives, and is listed in the store's
// open objects under its own entry ID. Every view of its tables holds a reference on it.
//
// Tables: the contents tables are built in Unicode whatever the first caller asked (a narrow view
// converts with code page 20127); one hierarchy table data is kept per combination of
// CONVENIENT_DEPTH and the private kHierarchyWithoutPropSets asked, so that a later caller never
// gets a view shaped by an earlier caller's flags.
//
// Locks: the methods that reach the server take the back end's mutex first; the object's own
// lock guards the reference count and the property list.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/object/generic_prop.h"
#include "mapi/msgstore/held_reference.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

class CMsgStore;
class CTableData;
class CMTableData;
struct MessageSet;

// GetHierarchyTable's private flag: list the children without their stored property sets.
inline constexpr ULONG kHierarchyWithoutPropSets = 0x40000000;
// The folder-type word's bits besides PR_FOLDER_TYPE.
inline constexpr ULONG kFolderSearchStopped = 0x10000;
inline constexpr ULONG kFolderSearchIdle = 0x400000;
// SetReadFlags' private flag: change the tables, counts and open messages here, tell the server
// nothing (the server told us).
inline constexpr ULONG kReadFlagsLocalOnly = 0x1000000;

// A PR_INSTANCE_KEY value of two 32-bit numbers, little-endian: a message's UID and folder number
// (contents rows) or a folder's number and owner (hierarchy rows). Not copied: the value points
// into the object.
struct InstanceKeyValue {
    InstanceKeyValue(std::uint32_t first, std::uint32_t second) {
        std::memcpy(bytes, &first, 4);
        std::memcpy(bytes + 4, &second, 4);
        value.ulPropTag = PR_INSTANCE_KEY;
        value.Value.bin.cb = sizeof bytes;
        value.Value.bin.lpb = bytes;
    }
    InstanceKeyValue(const InstanceKeyValue&) = delete;
    InstanceKeyValue& operator=(const InstanceKeyValue&) = delete;

    BYTE bytes[8];
    SPropValue value{};
};

// The name a folder copied without a new name receives: "~Name (2)" becomes "Name" (the leading
// "~"s dropped, the name cut before the blank ahead of its first "("); a name that this would
// leave empty keeps what follows the "~"s, or stays whole when that is empty too.
std::u16string CleanCopiedFolderName(const std::u16string& name);

// What happened to a message, for CMAPIFolder::UpdateContents.
enum class ContentChange : ULONG {
    kRowChanged = 0,  // the message's row is rewritten
    kNowUnread = 1,
    kNowRead = 2,
    kAdded = 3,
    kRemoved = 4,
};

class CMAPIFolder final : public IMAPIFolder, public CGenericProp {
public:
    // Count 1. Takes a reference on `store` and takes over `props`; `access` is what the server
    // granted.
    CMAPIFolder(CMsgStore* store, const StoreEntryId& parent, const StoreEntryId& entryId,
                std::unique_ptr<PropValueList> props, ULONG access, NamedPropCache* names);
    CMAPIFolder(const CMAPIFolder&) = delete;
    CMAPIFolder& operator=(const CMAPIFolder&) = delete;

    // IID_IUnknown, IID_IMAPIProp, IID_IMAPIContainer, IID_IMAPIFolder and the provider's own
    // two; E_INVALIDARG without an output.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) override;
    [[nodiscard]] HRESULT GetPropList(ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) override;
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID,
                                 ULONG, LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                    LPSPropProblemArray*) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) override;
    [[nodiscard]] HRESULT GetContentsTable(ULONG, LPMAPITABLE*) override;
    [[nodiscard]] HRESULT GetHierarchyTable(ULONG, LPMAPITABLE*) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override;
    [[nodiscard]] HRESULT SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override;
    [[nodiscard]] HRESULT GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) override;
    [[nodiscard]] HRESULT CreateMessage(LPCIID, ULONG, LPMESSAGE*) override;
    [[nodiscard]] HRESULT CopyMessages(LPENTRYLIST, LPCIID, LPVOID, ULONG_PTR, LPMAPIPROGRESS,
                                       ULONG) override;
    [[nodiscard]] HRESULT DeleteMessages(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT CreateFolder(ULONG, LPTSTR, LPTSTR, LPCIID, ULONG, IMAPIFolder**) override;
    [[nodiscard]] HRESULT CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG_PTR, LPMAPIPROGRESS,
                                     ULONG) override;
    [[nodiscard]] HRESULT DeleteFolder(ULONG, LPENTRYID, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT SetReadFlags(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override;
    [[nodiscard]] HRESULT GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) override;
    [[nodiscard]] HRESULT SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) override;
    [[nodiscard]] HRESULT SaveContentsSort(LPSSortOrderSet, ULONG) override;
    [[nodiscard]] HRESULT EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG) override;

    // ---- The provider's own folder operations
    MAPIUID GetProviderUid() const { return kStoreProviderUid; }
    StoreEntryId GetEntryId() const { return EntryId(); }
    // S_OK when this folder lies below `ancestor` (only its ancestors are compared), S_FALSE when
    // the chain reaches the root first; a parent that cannot be opened gives that failure, and a
    // chain longer than kFolderDepthLimit (parents leading round in a circle) MAPI_E_FOLDER_CYCLE.
    [[nodiscard]] HRESULT IsDescendantOf(const StoreEntryId& ancestor);
    [[nodiscard]] HRESULT LiesBelow(const StoreEntryId& ancestor, OpenObjectList* list) override;

    // ---- For the rest of the store
    // Under the back end's mutex: the counts in the property list move by `change` (a count the
    // list does not hold stays absent), the concerned table's row is added, rewritten or deleted
    // when that table exists (kinds kAdded and kRowChanged fetch the message's properties when
    // `props` is null), and unless `nested` every other open instance of this folder gets the same
    // call. The first failure of a row update is returned after the twins were told.
    [[nodiscard]] HRESULT UpdateContents(ContentChange change, bool associated, bool unread,
                                         const StoreEntryId& message, PropValueList* props, bool nested);
    // Sets (flags 0x4: PR_FLAG_STATUS gains "flagged") or clears the follow-up state of each open
    // instance of the listed messages that holds one; the change is held, not saved. An entry of
    // the wrong size ends the list (MAPI_E_INVALID_ENTRYID); E_INVALIDARG without a list.
    [[nodiscard]] HRESULT SetFlagStatus(LPENTRYLIST messages, ULONG flags);
    // The subfolder's row (PR_INSTANCE_KEY: folder number, owner) out of every hierarchy table data.
    void RemoveSubfolderRow(const StoreEntryId& folder);
    // Whether a hierarchy table data lists the subfolder; *tables: whether there is any (without
    // one nothing is known).
    bool HasSubfolderRow(const StoreEntryId& folder, bool* tables);
    // PR_SUBFOLDERS set and the new subfolder's row, built from `props`, added to every hierarchy
    // table data; the first failure of a row.
    [[nodiscard]] HRESULT AddSubfolderRow(const StoreEntryId& folder, const PropValueList& props);
    // Every hierarchy table data made again from the server: its views get one TABLE_RELOAD, then
    // the rows as added (folders made or removed while the store was not told are then right).
    // The old rows stay when the server's list fails; the failure is returned.
    [[nodiscard]] HRESULT ReloadHierarchyTables();
    // PR_MESSAGE_FLAGS and PR_MESSAGE_CLASS (US-ASCII) of the message's contents row; false when
    // there is no contents table data, no such row or a value is missing. A null `messageClass`
    // asks for the flags alone.
    bool NewMailDetails(const StoreEntryId& message, ULONG* flags, std::string* messageClass);
    // True when the contents table data is loaded and no longer lists `message` (this client
    // removed it); false without table data, when nothing is known.
    bool ListedAsGone(const StoreEntryId& message);
    // A search folder the server reported complete is idle again, as before its criteria were set.
    void MarkSearchComplete();
    // Rewrites this folder's row in the hierarchy tables of every open instance of its parent.
    void UpdateParentHierarchyRows();
    // Copies this folder's properties into every other open instance of it.
    void PropagatePropsToTwins();
    // The callback every view of this folder's tables is handed: one view fewer, one reference fewer.
    static void OnViewReleased(ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE view);

    CMsgStore* Store() const { return store_; }
    ULONG FolderType() const { return typeWord_ & 0xFFFF; }
    ULONG TypeWord() const { return typeWord_; }
    bool IsSearchFolder() const { return (typeWord_ & FOLDER_SEARCH) != 0; }
    // Views handed out and not yet released: hierarchy, contents, associated contents.
    ULONG HierarchyViews() const { return hierarchyViews_; }
    ULONG ContentsViews() const { return contentsViews_; }
    ULONG AssociatedViews() const { return associatedViews_; }
    CMTableData* ContentsTableData() const { return contents_; }
    CTableData* AssociatedTableData() const { return associated_; }
    // The hierarchy table data made for these flags (CONVENIENT_DEPTH, kHierarchyWithoutPropSets);
    // null before the first such request.
    CTableData* HierarchyTableData(ULONG flags) const { return hierarchy_[HierarchySlot(flags)]; }

private:
    class Contents;

    ~CMAPIFolder() override;
    // The answer of a method that is not built yet, kept as the last error.
    HRESULT NotYet();
    static std::size_t HierarchySlot(ULONG flags);
    // Every other open instance of `entryId` (a folder's), each with a reference the caller drops.
    std::vector<CMAPIFolder*> OpenInstances(const StoreEntryId& entryId, const CMAPIFolder* except);
    HRESULT ComputeValue(SPropValue* value, void* parent, ULONG flags);
    HRESULT SetPropsLocked(ULONG count, LPSPropValue values, LPSPropProblemArray* problems, bool* changed);
    void AfterChange();
    // Tells the subscribers of `key` that folder `folder` (below `parent`) met `eventType`.
    HRESULT RaiseFolderEvent(ULONG eventType, StoreEntryId folder, StoreEntryId parent,
                             const StoreEntryId& key);
    // One up or down (not below 0) of a count the list holds; nothing while the store applies a
    // server change its folder counts hold already (CMsgStore::CountsFromServer).
    void AdjustCount(ULONG tag, bool raise);
    // SetReadFlags' two paths; `changed` is set when a row, count or message changed.
    HRESULT SetReadFlagsLocally(LPENTRYLIST messages, ULONG flags, bool* changed);
    HRESULT SetReadFlagsByMessage(LPENTRYLIST messages, ULONG flags, bool* changed);
    // The local change of the read state of `uids` (the whole folder's with `wholeFolder`): open
    // instances told, loaded rows changed, counts moved. The UID of a message with neither (or
    // whose row holds no flags) is appended to `unlisted` when it is given, for the caller to ask
    // the server whether it was unread; without it such a message changes nothing.
    HRESULT ApplyReadStateLocally(const std::vector<std::uint32_t>& uids, bool wholeFolder, ULONG flags,
                                  std::vector<std::uint32_t>* unlisted, bool* changed);
    // server_folder_content.cpp: the same-provider copy of CopyMessages (and the move's deletion);
    // whether the open contents table shows `message` unread; after a copy whose answer was lost,
    // the entries of `group` found in `target` by their Message-ID, appended to *copied.
    // The destination of a copy as a folder of this store (a reference held in *held), or null for
    // another store of this provider (*provider true) or another provider (*provider false).
    CMAPIFolder* SameStoreFolder(LPVOID destination, HeldReference<IMAPIFolder>* held, bool* provider);
    HRESULT CopyToOwnFolder(const ENTRYLIST& list, const StoreEntryId& target, ULONG_PTR uiParam,
                            LPMAPIPROGRESS progress, ULONG flags);
    HRESULT DeleteListedMessages(const ENTRYLIST& list, ULONG_PTR uiParam, LPMAPIPROGRESS progress,
                                 ULONG flags);
    bool ShowsUnread(const StoreEntryId& message);
    void FindCopiesByMessageId(const std::vector<SBinary>& group, const StoreEntryId& target,
                               std::vector<SBinary>* copied);
    // server_folder_hierarchy.cpp: a created subfolder's notifications and rows; PR_SUBFOLDERS
    // read again after a deletion; the deletion or emptying of `target` (a subfolder, or this
    // folder) with its checks and the notifications of what died; the protected public folders;
    // the same-store CopyFolder, its property copy, and the copy of this (source) folder's
    // messages and subfolders into `copy`, listing again before a move may delete.
    HRESULT CreateSubfolder(ULONG folderType, LPTSTR name, LPTSTR comment, LPCIID iface, ULONG flags,
                            IMAPIFolder** made);
    HRESULT RemoveSubfolder(const StoreEntryId& target, ULONG_PTR uiParam, LPMAPIPROGRESS progress,
                            ULONG flags);
    void AnnounceNewSubfolder(const CMAPIFolder& folder, PropValueList& props, ULONG folderType);
    void RefreshSubfolderFlag();
    HRESULT DeleteFolderContents(const StoreEntryId& parent, const StoreEntryId& target, ULONG_PTR uiParam,
                                 LPMAPIPROGRESS progress, ULONG flags);
    void RaiseDeadObjects(const MessageSet& set, const StoreEntryId& target);
    bool IsProtectedPublicFolder(const StoreEntryId& folder) const;
    // *copyHoldsSole: the copy may hold the only instance of something (a subfolder moved, a
    // source perhaps deleted), so that it must not be removed. A move that fails otherwise removes
    // its copy again, leaving the source as it was and nothing twice.
    HRESULT CopyOwnFolder(const StoreEntryId& source, CMAPIFolder& destination,
                          const std::optional<std::u16string>& newName, LPCIID iface, ULONG_PTR uiParam,
                          LPMAPIPROGRESS progress, ULONG flags, bool* copyHoldsSole);
    static bool SourceKeptAfter(HRESULT result);
    // S_OK when `destination` lies below `source`, S_FALSE when its parents reach the mailbox's
    // top folder (or a root) first; a parent that cannot be opened gives that failure.
    HRESULT DestinationBelow(CMAPIFolder& destination, const StoreEntryId& source);
    static void CopyFolderProps(CMAPIFolder& source, CMAPIFolder& copy);
    HRESULT CopyFolderContents(CMAPIFolder& copy, LPCIID iface, ULONG_PTR uiParam, LPMAPIPROGRESS progress,
                               ULONG flags, bool* copyHoldsSole);
    // This folder's subfolders as the server lists them now, keyed "owner:number".
    HRESULT ListSubfolders(std::map<std::string, StoreEntryId>* children);
    HRESULT CopyListedMessages(std::vector<StoreEntryId>& messages, const StoreEntryId& target, ULONG flags,
                               std::set<ULONG>* copied);
    HRESULT UpdateTableRowOf(ContentChange change, bool associated, const StoreEntryId& message,
                             PropValueList* props, PropValueList** fetched);

    CMsgStore* store_;
    std::unique_ptr<Contents> contentsFolder_;
    ULONG typeWord_ = FOLDER_GENERIC;
    ULONG hierarchyViews_ = 0;
    ULONG contentsViews_ = 0;
    ULONG associatedViews_ = 0;
    std::array<CTableData*, 4> hierarchy_{};
    CMTableData* contents_ = nullptr;
    CTableData* associated_ = nullptr;
    // The associated messages' table of a server back end (which makes no associated table itself).
    CMTableData* associatedContents_ = nullptr;
    // The row buffer UpdateTableRow reuses between calls.
    SPropValue* rowBuffer_ = nullptr;
    ULONG rowCapacity_ = 0;
};

}  // namespace sorvan
