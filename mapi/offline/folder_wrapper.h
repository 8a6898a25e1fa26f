// CMAPIFolderWrapper: the IMAPIFolder the wrapper store hands out in cached mode for every folder
// opened through it. It wraps one folder of the local store (the offline folder) and, opened
// lazily on first need, the matching folder of the server store (the remote folder).
//
// Reads are served by the offline folder; changes go to it, are recorded in the offline records
// of the GenericWrapper base and reported to the profile's synchroniser, which repeats them on
// the server later. The server is reached directly only where the local store cannot stand in:
// the access rights of folders of other users, search folders made in a folder with a server
// counterpart, copies of synchronised folders, and other users' folders deleted.
//
// Every method runs in one frame (see kSlots in folder_wrapper.cpp): the last-error source reset,
// the profile's synchroniser lock held shared and the context's wrapper-call bracket where the
// slot says so, and, for a folder of another user, the slot's access mask checked against the
// rights the wrapper holds (the default rights offline: read and associated contents).
//
// ReleaseOffline (the local store is about to close) lets go of the wrapper's own reference to
// the offline folder only; the wrapper is detached and every later call but the IUnknown ones
// answers MAPI_E_INVALID_OBJECT. References that tables and other objects hold are theirs.
//
// Threading: any thread may call any method. The remote folder, its open attempt and the access
// mask change under the wrapper's remote mutex; the count is atomic; the offline folder is fixed
// from construction until ReleaseOffline, which runs while the profile holds its synchroniser
// lock exclusively (no method runs then).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CMsgStoreWrapper;
class ProfileContext;

// A folder deeper than this below the root's children is never made.
inline constexpr ULONG kFolderWrapperMaxDepth = 16;
// SaveContentsSort keeps at most this many keys.
inline constexpr ULONG kFolderWrapperMaxSortKeys = 1024;
// The pause after search criteria were set (the local search starts meanwhile).
inline constexpr DWORD kSearchCriteriaPauseMs = 1000;

// The access a folder gets when nothing better is known.
inline constexpr ULONG kOwnedFolderAccess = 0x3F;
inline constexpr ULONG kSharedFolderAccess = MAPI_ACCESS_READ | MAPI_ACCESS_CREATE_ASSOCIATED;

class CMAPIFolderWrapper final : public IMAPIFolder, public GenericWrapper {
public:
    // The method slots of IMAPIFolder, in order.
    enum Slot : int {
        kQueryInterface,
        kAddRef,
        kRelease,
        kGetLastError,
        kSaveChanges,
        kGetProps,
        kGetPropList,
        kOpenProperty,
        kSetProps,
        kDeleteProps,
        kCopyTo,
        kCopyProps,
        kGetNamesFromIDs,
        kGetIDsFromNames,
        kGetContentsTable,
        kGetHierarchyTable,
        kOpenEntry,
        kSetSearchCriteria,
        kGetSearchCriteria,
        kCreateMessage,
        kCopyMessages,
        kDeleteMessages,
        kCreateFolder,
        kCopyFolder,
        kDeleteFolder,
        kSetReadFlags,
        kGetMessageStatus,
        kSetMessageStatus,
        kSaveContentsSort,
        kEmptyFolder,
        kSlotCount,
    };
    // What a slot's frame takes: the synchroniser lock, the call bracket, and the access mask a
    // folder of another user must hold for it (0: none; slots whose mask depends on the flags
    // give the largest).
    struct SlotFrame {
        const char* name;
        bool lock;
        bool bracket;
        ULONG access;
    };
    static const SlotFrame& FrameOf(Slot slot);

    // Called inside every framed method once its lock and bracket are held (tests observe the
    // frame through it); null: none. Set before wrappers are used.
    using FrameObserver = void (*)(Slot slot, ProfileContext* context);
    static void SetFrameObserver(FrameObserver observer);

    // A wrapper over `offline` (a reference taken) made by `owner` (counted). Null when out of
    // memory. One reference, the caller's.
    static CMAPIFolderWrapper* Create(LPMAPIFOLDER offline, CMsgStoreWrapper* owner);

    // ---- IUnknown
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IMAPIProp
    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) override;
    [[nodiscard]] HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray lpPropTagArray,
                                      LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                 ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                 LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                    LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                    ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) override;

    // ---- IMAPIContainer
    [[nodiscard]] HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                            ULONG ulSearchFlags) override;
    [[nodiscard]] HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                            LPENTRYLIST* lppContainerList, ULONG* lpulSearchState) override;

    // ---- IMAPIFolder. CreateMessage hands out a CMessageWrapper over the new offline message;
    // copies, moves, deletions and emptying work on the offline folder and record the server
    // copies of what this folder loses (before it goes); server-only entries go to the server
    // folder; read flags are recorded for the synchroniser (folder_wrapper_messages.cpp).
    [[nodiscard]] HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) override;
    [[nodiscard]] HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                                       ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                       ULONG ulFlags) override;
    [[nodiscard]] HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                         LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    [[nodiscard]] HRESULT CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                                       LPCIID lpInterface, ULONG ulFlags, IMAPIFolder** lppFolder) override;
    [[nodiscard]] HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                     LPVOID lpDestFolder, LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam,
                                     LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    [[nodiscard]] HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                                       LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
    [[nodiscard]] HRESULT SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                       ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                           ULONG* lpulMessageStatus) override;
    [[nodiscard]] HRESULT SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus,
                                           ULONG ulNewStatusMask, ULONG* lpulOldStatus) override;
    [[nodiscard]] HRESULT SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
    [[nodiscard]] HRESULT EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;

    // ---- GenericWrapper
    HRESULT GoOffline() override;
    HRESULT GoOnline() override;
    HRESULT ReleaseOffline() override;
    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(entryId_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return entryId_.empty() ? nullptr : entryId_.data(); }
    void Dump(Stream& stream) override;

    // ---- For the other wrappers and tests
    // Opens the remote folder when that may still be tried; never fails itself.
    void OpenRemoteFolder(const char* prefix);
    // True for an owned folder; else whether the rights held (after OpenRemoteFolder) hold
    // every bit of `mask`.
    bool HasAccess(ULONG mask, const char* prefix);
    ULONG AllowedAccess();
    bool OwnedFolder() const { return owned_; }
    bool Detached() const { return detached_.load(std::memory_order_acquire); }
    // The status of the remote folder's holder (MAPI_E_UNCONFIGURED while none was tried).
    HRESULT RemoteStatus();
    // The offline folder (no reference; null once detached).
    LPMAPIFOLDER Offline() const { return offline_.Get(); }
    CMsgStoreWrapper* Owner() const { return owner_; }
    std::uint32_t Fleid() const { return fleid_; }
    std::uint32_t Freid() const { return freid_.load(std::memory_order_acquire); }

private:
    CMAPIFolderWrapper(LPMAPIFOLDER offline, CMsgStoreWrapper* owner);
    ~CMAPIFolderWrapper() override;
    void Construct();

    class Frame;
    ProfileContext* Context() const;
    // The server store of the owner's side with a reference, or null.
    IMsgStore* RemoteStore() const;
    ULONG DefaultAccess() const { return owned_ ? kOwnedFolderAccess : kSharedFolderAccess; }
    // The remote folder with a reference (null when not held).
    LPMAPIFOLDER RemoteFolder();
    // The remote folder's server entry ID (empty when not known).
    std::vector<BYTE> RemoteEntryId();
    void ReportChanged(int kind, ULONG size, const BYTE* entryId);

    // The message operations' steps (folder_wrapper_messages.cpp).
    // The caller's entry IDs sorted: local messages (a server entry ID the context maps counts as
    // its local message) and server entry IDs without a local copy (in the server's form).
    [[nodiscard]] HRESULT SortMessages(const char* prefix, LPENTRYLIST list,
                                       std::vector<std::vector<BYTE>>* offline,
                                       std::vector<std::vector<BYTE>>* remoteOnly);
    // Adds the server entry IDs to this folder's removed-entries record (the record of the wrapper
    // open last on the folder) and saves it; *added gets those the record did not hold before.
    // On failure nothing stays added.
    [[nodiscard]] HRESULT RecordRemoved(const std::vector<std::vector<BYTE>>& ids,
                                        std::vector<std::vector<BYTE>>* added);
    // Takes the IDs out of the record again and saves it (failures logged under `prefix`).
    void UnrecordRemoved(const char* prefix, const std::vector<std::vector<BYTE>>& ids);
    // After a failed local step: the records among `added` of the local messages still here
    // (localIds[i] has the server copy remoteIds[i]) are taken out; the others stay.
    void UnrecordStillPresent(const char* prefix, const std::vector<std::vector<BYTE>>& localIds,
                              const std::vector<std::vector<BYTE>>& remoteIds,
                              const std::vector<std::vector<BYTE>>& added);
    // Each local message reported deleted from this folder.
    void ReportRemovedMessages(const std::vector<std::vector<BYTE>>& offlineIds);
    // Every message of the offline folder, in table order. S_FALSE when the contents table could
    // not be read (logged).
    HRESULT ListAllMessages(const char* prefix, std::vector<std::vector<BYTE>>* ids);
    // The read-state change recorded on each listed local message (its PR_LAST_READ_FLAGS and
    // MESSAGE_READ_FLAGS_SYNC), where the folder's record could not take it. The first failure.
    HRESULT RecordReadFlagsPerMessage(const char* prefix, LPENTRYLIST list, ULONG flags);

    // The folder operations' steps (folder_wrapper_folders.cpp).
    HRESULT CreateSearchFolderOnServer(const char* prefix, ULONG type, LPTSTR name, LPTSTR comment,
                                       LPCIID iid, ULONG flags, LPMAPIFOLDER* created);

    CMsgStoreWrapper* owner_;  // counted
    MapiFolderPtr offline_;
    std::vector<BYTE> entryId_;
    std::uint32_t fleid_ = 0xFFFFFFFF;
    std::atomic<std::uint32_t> freid_{0xFFFFFFFF};
    bool owned_ = true;
    std::atomic<bool> detached_{false};
    std::mutex remoteMutex_;
    MapiFolderPtr remote_;
    std::vector<BYTE> remoteId_;
    ULONG allowedAccess_ = 0;
    bool canOpenRemote_ = false;
    bool registered_ = false;
};

}  // namespace sorvan
