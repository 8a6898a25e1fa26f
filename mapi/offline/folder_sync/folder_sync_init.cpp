// The folder object's opening of its two folders (Init) and their release between rounds.
#include <string>
#include <string_view>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The first-level server folders whose names are not synchronised (compared without case).
constexpr std::string_view kStandardFolderNames[] = {"INBOX", "Sent",    "Drafts", "Trash",    "Calendar",
                                                     "Tasks", "Journal", "Notes",  "Contacts", "Spam"};

// Opens a folder of `store` by its entry ID; anything but a folder is a failure.
HRESULT OpenFolder(IMsgStore* store, const std::vector<BYTE>& id, ULONG flags, IMAPIFolder** folder) {
    *folder = nullptr;
    // Init passes the job's stores without checking them, so a missing store becomes an ordinary
    // open failure here and takes the same fallback path as a folder that cannot be opened.
    if (store == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    ULONG type = 0;
    LPUNKNOWN unknown = nullptr;
    HRESULT hr = store->OpenEntry(static_cast<ULONG>(id.size()),
                                  reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags,
                                  &type, &unknown);
    // OpenEntry opens whatever object the ID names, so a message's ID can succeed with another
    // type. The reference must be dropped here, because the caller gets only a null folder and an
    // error code.
    if (SUCCEEDED(hr) && (unknown == nullptr || type != MAPI_FOLDER)) {
        if (unknown != nullptr) {
            unknown->Release();
        }
        return MAPI_E_INVALID_ENTRYID;
    }
    if (FAILED(hr)) {
        return hr;
    }
    *folder = static_cast<IMAPIFolder*>(unknown);
    // Success codes other than S_OK end up here as plain S_OK, which matters because Init compares
    // with S_OK exactly. The reference from OpenEntry now belongs to the caller.
    return S_OK;
}

// The object's display name in UTF-8; false when it has none.
bool DisplayNameOf(IMAPIProp* object, std::string* name) {
    LPSPropValue value = nullptr;
    if (HrGetOneProp(object, PR_DISPLAY_NAME_W, &value) != S_OK || value == nullptr) {
        MAPIFreeBuffer(value);
        return false;
    }
    *name = win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
    MAPIFreeBuffer(value);
    return true;
}

// A binary property as bytes; the HRESULT of the read.
HRESULT BinaryOf(IMAPIProp* object, ULONG tag, std::vector<BYTE>* bytes) {
    LPSPropValue value = nullptr;
    const HRESULT hr = HrGetOneProp(object, tag, &value);
    if (hr == S_OK && value != nullptr) {
        // The bytes are copied because lpb points into the property's own allocation, which is
        // freed below. On a failed read the caller's vector stays as it was.
        bytes->assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return hr;
}

}  // namespace

// Ends a round, and also serves as the cleanup for each failing exit of Init. While
// remoteContentsTable is set both folders stay open; otherwise the local one goes, and the remote
// one is kept unless a download failed.
void FolderSyncObject::CloseFoldersIfIdle() {
    DropReadAhead();  // a stop or a failure of the folder's step
    if (remoteContentsTable != nullptr) {
        return;  // the update from the server still reads through it
    }
    ReleaseHeld(localFolder);
    if (downloadError) {
        ReleaseHeld(remoteFolder);  // the next Init opens it from the server again
    }
}

// Opens the local folder, then the remote one, each with modify access first and read-only as the
// fallback. Returns 0 once both are open and -1 otherwise; a missing display name or an unanswered
// removability question is only logged.
int FolderSyncObject::Init(MsgStoreSyncJob* job) {
    const FormattedString4096 header("[FLEID=%08X; FREID=%08X] init(%p)", GetLocalShortId(),
                                     GetRemoteShortId(), static_cast<void*>(this));
    if (localEntryId_.empty() || remoteEntryId_.empty() || job == nullptr) {
        LogError("%s: unconfigured (fsoFlags=%s)", header.Text(), FlagsText().c_str());
        CloseFoldersIfIdle();
        return -1;
    }
    // A repeated call keeps the read-only flags and isIrremovableFolder from the earlier Init;
    // nothing is read again while both folders are held.
    if (localFolder != nullptr && remoteFolder != nullptr) {
        LogDebug("%s: already initialized (fsoFlags=%s)", header.Text(), FlagsText().c_str());
        return 0;
    }
    // The two are opened together: one left open alone is stale.
    ReleaseHeld(localFolder);
    ReleaseHeld(remoteFolder);
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepInit);

    HRESULT hr = OpenFolder(job->OfflineStore(), localEntryId_, MAPI_MODIFY, &localFolder);
    if (hr == S_OK) {
        localReadOnly = false;
        LogDebug("%s: local folder opened in read-write mode", header.Text());
    } else {
        // Any failure of the modify attempt leads to this retry, not just denied access.
        // OpenFolder left localFolder null, so nothing leaks, and the logged error is that of the
        // second attempt.
        hr = OpenFolder(job->OfflineStore(), localEntryId_, 0, &localFolder);
        if (hr != S_OK) {
            LogWarning("%s: unable to open local folder: %s (fsoFlags=%s)", header.Text(),
                       FormatResult(hr).Text(), FlagsText().c_str());
            CloseFoldersIfIdle();
            return -1;
        }
        localReadOnly = true;
        LogDebug("%s: local folder opened in read-only mode", header.Text());
    }
    std::string localName;
    if (DisplayNameOf(localFolder, &localName)) {
        LogInfo("%s: local folder name: %s", header.Text(), localName.c_str());
    } else {
        LogWarning("%s: unable to get local folder name", header.Text());
    }

    const char* from = "";
    // After a download error the cached folder is bypassed, so the folder really comes from the
    // server. Without an error, a cache miss falls through to the same server open.
    if (!downloadError && job->OpenCachedRemoteFolder(static_cast<ULONG>(remoteEntryId_.size()),
                                                      remoteEntryId_.data(), &remoteFolder)) {
        // The trailing space is part of the log format: "opened %sin" gives "opened from cache in
        // read-write mode" here and "opened in read-write mode" when the text is empty.
        from = "from cache ";
    } else if (OpenFolder(job->RemoteStore(), remoteEntryId_, MAPI_MODIFY, &remoteFolder) != S_OK) {
        ReleaseHeld(remoteFolder);
    }
    // A handle from the cache or from a modify open does not prove that writing is allowed, so
    // PR_ACCESS decides. An access value of 3 (modify and read) gives read-write; 2 (read alone)
    // gives read-only.
    if (remoteFolder != nullptr) {
        LPSPropValue access = nullptr;
        hr = HrGetOneProp(remoteFolder, PR_ACCESS, &access);
        if (hr == S_OK && access != nullptr && (access->Value.ul & MAPI_ACCESS_MODIFY) != 0) {
            remoteReadOnly = false;
            LogDebug("%s: remote folder opened %sin read-write mode", header.Text(), from);
        } else if (hr == S_OK && access != nullptr) {
            remoteReadOnly = true;
            LogDebug("%s: modify denied by remote access property; remote folder opened %sin read-only mode",
                     header.Text(), from);
        } else {
            // Unknown access counts as read-only, the cautious choice. If the read succeeded but
            // gave no value, hr holds no error, so the log line substitutes MAPI_E_NOT_FOUND.
            remoteReadOnly = true;
            LogDebug("%s: unable to get remote access property: %s; remote folder opened %sin read-only mode",
                     header.Text(), FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text(), from);
        }
        MAPIFreeBuffer(access);
    } else {
        // Reached when neither the cache nor a modify open gave a folder. PR_ACCESS is not
        // consulted on this path, since the open itself asked for no write access.
        hr = OpenFolder(job->RemoteStore(), remoteEntryId_, 0, &remoteFolder);
        if (hr != S_OK) {
            LogWarning("%s: unable to open remote folder: %s (fsoFlags=%s)", header.Text(),
                       FormatResult(hr).Text(), FlagsText().c_str());
            CloseFoldersIfIdle();
            return -1;
        }
        remoteReadOnly = true;
        LogDebug("%s: remote folder opened in read-only mode", header.Text());
    }
    std::string remoteName;
    const bool named = DisplayNameOf(remoteFolder, &remoteName);
    if (named) {
        LogInfo("%s: remote folder name: %s", header.Text(), remoteName.c_str());
    } else {
        LogWarning("%s: unable to get remote folder name", header.Text());
    }
    // The name goes as a pointer so that an unreadable name (null) stays distinct from one that
    // was read but is empty.
    return ClassifyRemovable(job, header.Text(), named ? &remoteName : nullptr);
}

// Marks the folder irremovable if it is special on the local side, or if it lies directly under
// the server's IPM subtree and bears a standard name. Each path returns 0, so a failed lookup does
// not fail Init. The flag is only ever set here, never cleared.
int FolderSyncObject::ClassifyRemovable(MsgStoreSyncJob* job, const char* header,
                                        const std::string* remoteName) {
    if (job->specialFolders.Contains(EntryIdSide::kLocal, static_cast<ULONG>(localEntryId_.size()),
                                     localEntryId_.data())) {
        isIrremovableFolder = true;
        LogDebug("%s: initialization finished - irremovable folder (fsoFlags=%s)", header,
                 FlagsText().c_str());
        return 0;
    }
    std::vector<BYTE> subtree;
    // The remote store can be null even though remoteFolder is open, when that folder came from
    // the cache.
    HRESULT hr = job->RemoteStore() != nullptr
                     ? BinaryOf(job->RemoteStore(), PR_IPM_SUBTREE_ENTRYID, &subtree)
                     : MAPI_E_NOT_FOUND;
    if (hr != S_OK) {
        LogWarning("%s: initialization finished - unable to get remote IPMSubtree folder: %s (fsoFlags=%s)",
                   header, FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text(), FlagsText().c_str());
        return 0;
    }
    std::vector<BYTE> parent;
    hr = BinaryOf(remoteFolder, PR_PARENT_ENTRYID, &parent);
    if (hr != S_OK) {
        LogWarning("%s: initialization finished - unable to get remote folder parent: %s (fsoFlags=%s)",
                   header, FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text(), FlagsText().c_str());
        return 0;
    }
    // Nonzero means the IDs differ. A folder called "Trash" inside the inbox has the inbox as its
    // parent, not the subtree, so it leaves here and its name is never compared.
    if (CompareEntryIds(static_cast<ULONG>(parent.size()), parent.data(), static_cast<ULONG>(subtree.size()),
                        subtree.data()) != 0) {
        LogDebug("%s: initialization finished - not first level remote folder (fsoFlags=%s)", header,
                 FlagsText().c_str());
        return 0;
    }
    if (remoteName == nullptr) {
        LogDebug("%s: initialization finished - unable to get remote folder name: %s (fsoFlags=%s)", header,
                 FormatResult(MAPI_E_NOT_FOUND).Text(), FlagsText().c_str());
        return 0;
    }
    for (const std::string_view standard : kStandardFolderNames) {
        // Case is ignored but the whole name must match: "inbox" equals "INBOX", while "Sent
        // Items" does not equal "Sent".
        if (AsciiEqualIgnoreCase(*remoteName, standard)) {
            isIrremovableFolder = true;
            LogDebug("%s: initialization finished - irremovable first level remote folder (fsoFlags=%s)",
                     header, FlagsText().c_str());
            return 0;
        }
    }
    LogDebug("%s: initialization finished - not irremovable first level remote folder (fsoFlags=%s)", header,
             FlagsText().c_str());
    return 0;
}

}  // namespace sorvan
