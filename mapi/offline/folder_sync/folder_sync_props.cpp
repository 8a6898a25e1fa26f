// The properties step of a folder pair (SyncProps): the folder's own sync properties, the folder
// properties and search criteria changed offline, the read-state changes made offline through the
// folder, and the folder's name, which follows the server's. A rename made offline is never
// overwritten by the server's name: while it waits in the folder's offline records (stored or in
// an open wrapper), or when the upload of those records failed, the name is left alone.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

// Named rather than anonymous: the sources of a library are compiled in batches.
namespace folder_props {

using Bytes = std::vector<BYTE>;

// The longest server name the renaming scheme starts from, in UTF-16 units.
constexpr std::size_t kMangleBaseLimit = 4096;
// Bounds the names tried in MangleNames: the suffix runs from the starting number over twenty
// values, so a start of 1 ends at "_20" and a start of 99 ends at "_118".
constexpr int kMangleAttempts = 20;

// Used for log lines and their prefixes. Identity is decided by CompareEntryIds on the full IDs,
// since two different IDs can share a 32-bit hash.
std::uint32_t ShortId(const SBinary& id) {
    return HashEntryId(id.cb, id.lpb);
}

// The log formats take narrow strings through %s, so names are turned into UTF-8 before they are
// printed.
std::string Narrow(const std::u16string& text) {
    return win32::Utf16ToUtf8(text);
}

// Compares property IDs and leaves the type half of the tag out, so the 8-bit and the Unicode form
// of a name tag both match PR_DISPLAY_NAME_W. A null list counts as holding nothing.
bool HasTagId(const SPropTagArray* tags, ULONG tag) {
    if (tags == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < tags->cValues; ++i) {
        if (PROP_ID(tags->aulPropTag[i]) == PROP_ID(tag)) {
            return true;
        }
    }
    return false;
}

// For logging: -1 tells a missing list apart from a list that is there but empty, which gives 0.
int TagCount(const SPropTagArray* tags) {
    return tags == nullptr ? -1 : static_cast<int>(tags->cValues);
}

// The object's PR_DISPLAY_NAME_W; the read's failure (MAPI_E_NOT_FOUND when it has none).
HRESULT ReadName(IMAPIProp* object, std::u16string* name) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, PR_DISPLAY_NAME_W, &value);
    // A success code other than S_OK, a null value or a value under another tag becomes
    // MAPI_E_NOT_FOUND. Callers test with FAILED(), so without this they would go on with a name
    // that was not read.
    if (SUCCEEDED(hr) && (hr != S_OK || value == nullptr || value->ulPropTag != PR_DISPLAY_NAME_W)) {
        hr = MAPI_E_NOT_FOUND;
    }
    // The text is copied out before the MAPI buffer that holds it is freed. On failure the
    // caller's string stays as it was.
    if (hr == S_OK) {
        *name = reinterpret_cast<const char16_t*>(value->Value.lpszW);
    }
    MAPIFreeBuffer(value);
    return hr;
}

// Sets the name without saving it: the callers follow a successful write with SaveChanges. The
// cast drops const because SPropValue has no const string member; the value borrows the caller's
// text for the length of the call.
HRESULT WriteName(IMAPIProp* object, const std::u16string& name) {
    SPropValue value{};
    value.ulPropTag = PR_DISPLAY_NAME_W;
    value.Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(name.c_str()));
    return HrSetOneProp(object, &value);
}

// A little-endian 32-bit word of a read-flag record's header.
ULONG HeaderWord(const BYTE* bytes, int index) {
    // The index counts words, not bytes: index 1 starts at byte 4 and index 2 at byte 8. The
    // caller must know that the record is long enough to hold the word.
    const BYTE* at = bytes + static_cast<std::ptrdiff_t>(index) * 4;
    // Put together byte by byte, so the record needs no alignment. Bytes 2C 01 00 00 give 0x2C +
    // (0x01 << 8) = 300.
    return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
           static_cast<ULONG>(at[3]) << 24;
}

// The renaming scheme of a name clash: the server name's base and the first suffix. A name ending
// in "_<n>" (the text after its first underscore a decimal number from 1 to 99) goes on from n;
// any other name gets "_1" and on.
void MangledNameStart(const std::u16string& serverName, std::u16string* base, int* firstSuffix) {
    *base = serverName.substr(0, kMangleBaseLimit);
    *firstSuffix = 1;
    // A quick test over the whole base: without an underscore directly before a digit there is no
    // number to go on from. The bound i + 1 < size() also covers an empty name and a name ending
    // in an underscore.
    bool digitAfterUnderscore = false;
    for (std::size_t i = 0; i + 1 < base->size(); ++i) {
        if ((*base)[i] == u'_' && (*base)[i + 1] >= u'0' && (*base)[i + 1] <= u'9') {
            digitAfterUnderscore = true;
            break;
        }
    }
    if (!digitAfterUnderscore) {
        return;
    }
    // The search starts again from the first underscore, which need not be the one found above.
    // For "a_b_3" the loop stops at "_3", but the tail taken here is "b_3"; its "b" is no digit,
    // so the whole name stays the base and the first candidate is "a_b_3_1".
    const std::size_t underscore = base->find(u'_');
    const std::u16string tail = base->substr(underscore + 1);
    // Nine digits are at most 999999999, which fits a 32-bit long, so the sum below cannot
    // overflow.
    if (tail.empty() || tail.size() > 9) {
        return;
    }
    long number = 0;
    for (const char16_t c : tail) {
        if (c < u'0' || c > u'9') {
            return;
        }
        number = number * 10 + (c - u'0');
    }
    // Zero and numbers above 99 are treated as part of the name itself: "Report_2024" keeps its
    // full text as the base and goes on to "Report_2024_1".
    if (number < 1 || number > 99) {
        return;
    }
    // Cuts the underscore and the number off, as the caller adds both again. "Projects_7" becomes
    // base "Projects" with first suffix 7, so the first candidate reads "Projects_7" and the next
    // "Projects_8".
    base->resize(underscore);
    *firstSuffix = static_cast<int>(number);
}

// One run of the step over an initialised folder pair. Logs under `prefix`, which grows the
// server parent and the start key once they are known.
class PropsRun {
public:
    // The folder must be initialised before this runs, since its IDs are read here. They are
    // copied into the run's own buffers; an ID whose getter does not return 0 stays empty. Without
    // a context the start key stays 0.
    PropsRun(FolderSyncObject& folder, SyncEngine* engine, MsgStoreSyncJob* job, ProfileContext* context)
        : folder_(folder), engine_(engine), job_(job), context_(context) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (folder.GetLocalEntryId(&size, &id) == 0) {
            localId_.assign(id, id + size);
        }
        if (folder.GetRemoteEntryId(&size, &id) == 0) {
            remoteId_.assign(id, id + size);
        }
        // The short form of the prefix, for messages logged before CheckSyncProperties has read
        // the server parent.
        prefix_.Format("[FLEID=%08X; FREID=%08X] FolderSyncObjSyncProps(%p)", folder.GetLocalShortId(),
                       folder.GetRemoteShortId(), static_cast<void*>(&folder));
        if (context != nullptr) {
            startKey_ = context->Synchroniser()->SessionKey();
        }
    }

    const char* Prefix() const { return prefix_.Text(); }

    // Step 2. False when the server folder's sync properties cannot be read.
    bool CheckSyncProperties();
    // Step 3: kSyncFinished, or kSyncError when a copy failed (the records given back) or the
    // wrappers' records could not be taken.
    int SyncOfflineChanges();
    // Step 4.
    void SyncName();
    // Whether the display name waits among the folder's offline records: stored on the folder or
    // held by one of its open wrappers.
    bool NamePendingOffline();

private:
    // The step's part under the entry-ID lock, with W0 and the other wrappers.
    int SyncOfflineChangesOf(GenericWrapper* first, const std::vector<WrapperRef>& open);
    // Step 3.4 and 3.5; sets changed_.
    int CopyModifiedProps(GenericWrapper* first, LPSPropTagArray tags, ULONG actions);
    // Takes the place of CopyModifiedProps when either full-sync bit is set among the actions. It
    // copies the folder's properties as a whole instead of by the tag list, and consults the list
    // just for the display name and for giving the records back.
    int CopyWholeFolder(GenericWrapper* first, LPSPropTagArray tags, ULONG actions);
    // Step 3.6; sets changed_ when the list was sent whole.
    void SyncReadFlags();
    // Takes the list being sent, moving the pending one into its place when there is none. False
    // when nothing is to be sent this time.
    bool TakeActiveReadFlags(std::vector<Bytes>* entries);
    // Sends one batch; false on failure (logged).
    bool SendBatch(std::vector<Bytes>& batch, ULONG flags);
    // Called by SyncName when the local folder refuses the server's name: looks for a suffixed
    // name that both folders accept.
    void MangleNames(const std::u16string& localName, const std::u16string& remoteName);
    // The result is dropped, so a failed local save does not alter the outcome of the step. The
    // folder stays open for writing because later parts of the run go on using it.
    void SaveLocal() { (void)folder_.localFolder->SaveChanges(KEEP_OPEN_READWRITE); }

    // The folder must outlive the run, which works on its open local and remote folder objects and
    // on its ID map throughout.
    FolderSyncObject& folder_;
    SyncEngine* engine_;
    MsgStoreSyncJob* job_;
    // May be null. Then there is no entry-ID lock, no open wrapper to ask, a start key of 0, and
    // the server folder is recorded as not owned.
    ProfileContext* context_;
    Bytes localId_;
    Bytes remoteId_;
    // The synchroniser's session key, read once when the run is built. CheckSyncProperties
    // compares it with the key stored on the local folder and writes it there on a mismatch.
    std::uint32_t startKey_ = 0;
    // Hash of the server parent's ID, used in log prefixes. It is 0 until CheckSyncProperties has
    // read the parent.
    std::uint32_t parentShort_ = 0;
    // Set once a copy or the sending of the read flags has gone through. SyncOfflineChangesOf then
    // has the wrappers' remaining records merged and saved; while it is false that save is left
    // out.
    bool changed_ = false;
    FormattedString4096 prefix_;
};

// Reads the server folder's parent and access, compares them, the server ID and the session key
// with what the local folder has stored, and rewrites the whole set on the first difference. A
// failure to write locally is logged and does not stop the step; a failure to read the server
// folder does.
bool PropsRun::CheckSyncProperties() {
    folder_.contentCountRequested = true;
    SizedSPropTagArray<2> remoteTags = {2, {PR_PARENT_ENTRYID, PR_ACCESS}};
    ULONG count = 0;
    LPSPropValue remote = nullptr;
    HRESULT hr = folder_.remoteFolder->GetProps(remoteTags.AsTagArray(), 0, &count, &remote);
    // GetProps can succeed with a warning and put an error value in a property's place, so each
    // tag is checked before its union member is read.
    if (SUCCEEDED(hr) && (remote == nullptr || count != 2 || remote[0].ulPropTag != PR_PARENT_ENTRYID ||
                          remote[1].ulPropTag != PR_ACCESS)) {
        hr = MAPI_E_NOT_FOUND;
    }
    if (FAILED(hr)) {
        LogWarning("%s: unable to get remote folder sync properties: %s (fsoFlags=%s)", Prefix(),
                   FormatResult(hr).Text(), folder_.FlagsText().c_str());
        MAPIFreeBuffer(remote);
        return false;
    }
    // This points into the buffer of `remote`. It is compared and written below, so that buffer is
    // freed at the very end and not here.
    const SBinary parent = remote[0].Value.bin;
    const ULONG access = remote[1].Value.ul;
    parentShort_ = ShortId(parent);
    prefix_.Format("[FLEID=%08X; FREID=%08X; PFREID=%08X] FolderSyncObjSyncProps(%p, syncKey=%08X)",
                   folder_.GetLocalShortId(), folder_.GetRemoteShortId(), parentShort_,
                   static_cast<void*>(&folder_), startKey_);

    // The indexes used on `local` below follow this order: 0 is the object's ID, 1 the parent's
    // ID, 2 the access, 3 the sync key.
    SizedSPropTagArray<4> localTags = {
        4, {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_PARENT_ENTRYID, PR_REMOTE_OBJECT_ACCESS, PR_PROP_SYNC_KEY}};
    LPSPropValue local = nullptr;
    hr = folder_.localFolder->GetProps(localTags.AsTagArray(), 0, &count, &local);
    bool write = true;
    bool idsWrong = false;
    // Any result but S_OK counts as not set, including the warning that some of the four could not
    // be read. The branches after this one can then use the values without checking their tags.
    if (hr != S_OK || local == nullptr || count != 4) {
        LogDebug("%s: sync properties not set on the local folder: %s", Prefix(),
                 FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        idsWrong = true;
    } else if (CompareEntryIds(local[0].Value.bin.cb, local[0].Value.bin.lpb,
                               static_cast<ULONG>(remoteId_.size()), remoteId_.data()) != 0) {
        LogDebug("%s: invalid remote object entry id: %08X", Prefix(), ShortId(local[0].Value.bin));
        idsWrong = true;
    } else if (CompareEntryIds(local[1].Value.bin.cb, local[1].Value.bin.lpb, parent.cb, parent.lpb) != 0) {
        LogDebug("%s: invalid remote object parent entry id: %08X", Prefix(), ShortId(local[1].Value.bin));
        // The IDs are tested before the key and the access because a wrong ID has a further
        // effect: it also drops the folder's sync key below. A mismatch of just the key or the
        // access rewrites the values and leaves that key in place.
        idsWrong = true;
    } else if (local[3].Value.ul != startKey_) {
        LogDebug("%s: mismatching sync key: %08X", Prefix(), static_cast<unsigned>(local[3].Value.ul));
    } else if (local[2].Value.ul != access) {
        LogDebug("%s: mismatching access: local=%u vs remote=%u", Prefix(),
                 static_cast<unsigned>(local[2].Value.ul), static_cast<unsigned>(access));
    } else {
        write = false;
    }
    MAPIFreeBuffer(local);
    if (write) {
        // One more value than was compared: PR_OWNED_REMOTE_OBJECT is worked out from the server
        // ID, so it is refreshed whenever the set is written but does not cause a write by itself.
        SPropValue values[5]{};
        values[0].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
        values[0].Value.bin = {static_cast<ULONG>(remoteId_.size()), remoteId_.data()};
        values[1].ulPropTag = PR_REMOTE_PARENT_ENTRYID;
        values[1].Value.bin = parent;
        values[2].ulPropTag = PR_OWNED_REMOTE_OBJECT;
        values[2].Value.b =
            context_ != nullptr &&
            context_->IsOwnStoreEntryId(static_cast<ULONG>(remoteId_.size()), remoteId_.data());
        values[3].ulPropTag = PR_REMOTE_OBJECT_ACCESS;
        values[3].Value.ul = access;
        values[4].ulPropTag = PR_PROP_SYNC_KEY;
        values[4].Value.ul = startKey_;
        hr = folder_.localFolder->SetProps(5, values, nullptr);
        if (FAILED(hr)) {
            LogError("%s: unable to set sync properties on local folder: %s", Prefix(),
                     FormatResult(hr).Text());
        } else {
            LogInfo("%s: local folder sync properties updated", Prefix());
        }
        if (idsWrong) {
            // The next initial update of the folder starts over from a local key of zero.
            SizedSPropTagArray<1> key = {1, {PR_FOLDER_SYNC_KEY}};
            hr = folder_.localFolder->DeleteProps(key.AsTagArray(), nullptr);
            if (FAILED(hr)) {
                LogError("%s: unable to delete local folder sync key: %s", Prefix(), FormatResult(hr).Text());
            }
        }
        // One save covers both the new values and the deleted key.
        SaveLocal();
    }
    MAPIFreeBuffer(remote);
    return true;
}

// Holds the entry-ID lock from before the open wrappers are listed until their records have been
// taken, copied and saved. Sending the read flags falls inside the lock as well, and so does a
// first content scan that this has to wait for.
int PropsRun::SyncOfflineChanges() {
    const ULONG size = static_cast<ULONG>(localId_.size());
    std::vector<WrapperRef> open;
    if (context_ != nullptr) {
        context_->LockEntryId(size, localId_.data());
        context_->GetOpenObjects(size, localId_.data(), &open);
    }
    int result = kSyncFinished;
    {
        // Without an open wrapper the records are read and written through one of our own, which
        // writes what changed when it goes.
        std::optional<GenericFolderWrapper> own;
        // `first` points either into `own` or at the first open wrapper, so both have to outlive
        // the call below. Our own wrapper goes at the end of this block, which keeps its final
        // write under the lock.
        GenericWrapper* first =
            open.empty() ? &own.emplace(folder_.localFolder, localId_) : open.front().Get();
        result = SyncOfflineChangesOf(first, open);
    }
    // The wrapper references are given up while the lock is still held.
    open.clear();
    if (context_ != nullptr) {
        context_->UnlockEntryId(size, localId_.data());
    }
    return result;
}

// Gathers the records of all wrappers in `first`, takes them from there in one go, copies what
// they name, then sends the read flags. What could not be copied is put back into `first` by the
// copy methods.
int PropsRun::SyncOfflineChangesOf(GenericWrapper* first, const std::vector<WrapperRef>& open) {
    // Runs from the last wrapper down to number 1; number 0 is `first` itself. With three open
    // wrappers it visits 2 and then 1. With one wrapper, or with our own and an empty list, it
    // does nothing.
    for (std::size_t i = open.size(); i > 1; --i) {
        GenericWrapper* other = open[i - 1].Get();
        LPSPropTagArray tags = nullptr;
        ULONG actions = 0;
        const HRESULT hr = other->TakeModifiedProps(&tags, &actions, true, true);
        if (FAILED(hr)) {
            LogError("%s: unable to get wrapper #%d actions and modProps: %s", Prefix(),
                     static_cast<int>(i - 1), FormatResult(hr).Text());
            // One wrapper that cannot hand over its records does not hold up the others; its
            // changes are just not part of this run.
            continue;
        }
        LogDebug("%s: wrapper #%d actions=%08X; modProps=%d", Prefix(), static_cast<int>(i - 1),
                 static_cast<unsigned>(actions), TagCount(tags));
        // This has to come before the take from `first` below, which then returns the changes of
        // all wrappers together and lets one copy serve them.
        first->AddOfflineActions(actions);
        if (tags != nullptr) {
            first->AddModifiedPropTags(tags);
        }
        MAPIFreeBuffer(tags);
    }
    LPSPropTagArray tags = nullptr;
    ULONG actions = 0;
    const HRESULT hr = first->TakeModifiedProps(&tags, &actions, true, false);
    if (FAILED(hr)) {
        LogError("%s: unable to get wrapper actions and modProps: %s; SyncError returned (fsoFlags=%s)",
                 Prefix(), FormatResult(hr).Text(), folder_.FlagsText().c_str());
        // Nothing was taken from `first`, so there is nothing to copy or give back. The read flags
        // are not sent in this run either.
        return kSyncError;
    }
    LogDebug("%s: wrapper actions=%08X; modProps=%d", Prefix(), static_cast<unsigned>(actions),
             TagCount(tags));
    constexpr ULONG kWholeFolder =
        GenericWrapper::FOLDER_FULL_SYNC_UPLOAD | GenericWrapper::FOLDER_FULL_SYNC_DOWNLOAD;
    // One full-sync bit is enough for the whole-folder copy. It decides on the direction itself,
    // as the server folder may be read-only.
    const int result = (actions & kWholeFolder) == 0 ? CopyModifiedProps(first, tags, actions)
                                                     : CopyWholeFolder(first, tags, actions);
    MAPIFreeBuffer(tags);

    // Runs whatever the copy returned, since the read flags have their own stored lists. Their
    // failure is logged and does not change the result.
    SyncReadFlags();

    if (changed_) {
        std::vector<GenericWrapper*> wrappers;
        for (const WrapperRef& ref : open) {
            wrappers.push_back(ref.Get());
        }
        // A failure here is logged and leaves the result alone, because the copy itself has
        // already been done.
        if (const HRESULT saved = first->MergeAndSaveModProps(wrappers, true); FAILED(saved)) {
            LogError("%s: unable to save wrapper actions and modProps: %s", Prefix(),
                     FormatResult(saved).Text());
        }
    }
    return result;
}

// Handles the tag list and the search criteria apart from each other and gives back just the part
// that failed. If the properties go up but the criteria fail, SEARCH_CRITERIA_CHANGED alone
// returns to the wrapper, the result is kSyncError, and changed_ is still set for the part that
// succeeded.
int PropsRun::CopyModifiedProps(GenericWrapper* first, LPSPropTagArray tags, ULONG actions) {
    int result = kSyncFinished;
    const bool removable = folder_.IsRemovable();
    const char* andName = removable ? " and name" : "";
    if (tags != nullptr && tags->cValues != 0) {
        // For a removable folder the list without the display name is used, so an offline rename
        // among the tags travels with the other properties. For other folders the name stays
        // excluded.
        const SPropTagArray* exclude =
            removable ? FolderSyncExcludeTags().ArrayWithoutDisplayName() : FolderSyncExcludeTags().Array();
        const unsigned n = static_cast<unsigned>(tags->cValues);
        HRESULT hr = S_OK;
        if (folder_.remoteReadOnly) {
            VynToOfflineTransformer transformer(context_, true);
            // With a read-only server folder the offline changes cannot go up, so the same tags
            // are copied the other way and the server's values replace the local ones.
            hr = sorvan::SyncProps(folder_.remoteFolder, folder_.localFolder, &transformer, exclude, tags,
                                   false, false, true);
            if (FAILED(hr)) {
                LogWarning("%s: unable to download folder %u modified properties%s: %s", Prefix(), n, andName,
                           FormatResult(hr).Text());
            } else {
                LogInfo("%s: folder %u modified properties%s downloaded", Prefix(), n, andName);
            }
            SaveLocal();
        } else {
            OfflineToVynTransformer transformer(context_, true);
            hr = sorvan::SyncProps(folder_.localFolder, folder_.remoteFolder, &transformer, exclude, tags,
                                   false, false, false);
            // The upload counts as done after the save, not after the copy. A failed save
            // therefore also gives the tags back.
            if (SUCCEEDED(hr)) {
                hr = folder_.remoteFolder->SaveChanges(KEEP_OPEN_READWRITE);
            }
            if (FAILED(hr)) {
                LogWarning("%s: unable to upload folder %u modified properties%s: %s", Prefix(), n, andName,
                           FormatResult(hr).Text());
            } else {
                LogInfo("%s: folder %u modified properties%s uploaded", Prefix(), n, andName);
            }
        }
        if (FAILED(hr)) {
            // Puts the tags back among the wrapper's records so that a later run can try them
            // again. The kSyncError set next also makes SyncProps leave the folder name alone, as
            // a rename may be among these tags.
            first->AddModifiedPropTags(tags);
            result = kSyncError;
        } else {
            changed_ = true;
        }
    }
    if ((actions & GenericWrapper::SEARCH_CRITERIA_CHANGED) != 0) {
        HRESULT hr = S_OK;
        if (folder_.remoteReadOnly) {
            // Same direction rule as for the properties: a read-only server folder overrides the
            // criteria changed offline.
            hr = DownloadSearchCriteria(context_, folder_.remoteFolder, folder_.localFolder);
            if (FAILED(hr)) {
                LogWarning("%s: unable to download changed search criteria: %s", Prefix(),
                           FormatResult(hr).Text());
            } else {
                LogInfo("%s: changed search criteria downloaded", Prefix());
            }
        } else {
            hr = UploadSearchCriteria(context_, folder_.remoteFolder, folder_.localFolder);
            if (FAILED(hr)) {
                LogWarning("%s: unable to upload changed search criteria: %s", Prefix(),
                           FormatResult(hr).Text());
            } else {
                LogInfo("%s: changed search criteria uploaded", Prefix());
            }
        }
        if (FAILED(hr)) {
            first->AddOfflineActions(GenericWrapper::SEARCH_CRITERIA_CHANGED);
            result = kSyncError;
        } else {
            changed_ = true;
        }
    }
    return result;
}

int PropsRun::CopyWholeFolder(GenericWrapper* first, LPSPropTagArray tags, ULONG actions) {
    // Search criteria are copied for search folders alone. If the folder type cannot be read, the
    // folder is handled as an ordinary one.
    bool search = false;
    LPSPropValue type = nullptr;
    if (HrGetOneProp(folder_.localFolder, PR_FOLDER_TYPE, &type) == S_OK && type != nullptr) {
        search = type->Value.ul == FOLDER_SEARCH;
    }
    MAPIFreeBuffer(type);
    HRESULT hr = S_OK;
    // Download wins in two cases: when the server folder is read-only, even if an upload was asked
    // for, and when both full-sync bits are set.
    if (folder_.remoteReadOnly || (actions & GenericWrapper::FOLDER_FULL_SYNC_DOWNLOAD) != 0) {
        VynToOfflineTransformer transformer(context_, true);
        hr = SyncFolderProps(folder_.remoteFolder, folder_.localFolder, &transformer, false, true);
        if (FAILED(hr)) {
            LogWarning("%s: unable to download folder properties: %s", Prefix(), FormatResult(hr).Text());
        } else {
            LogInfo("%s: folder properties downloaded", Prefix());
        }
        SaveLocal();
        if (search) {
            hr = DownloadSearchCriteria(context_, folder_.remoteFolder, folder_.localFolder);
            if (FAILED(hr)) {
                LogWarning("%s: unable to download search criteria: %s", Prefix(), FormatResult(hr).Text());
            } else {
                LogInfo("%s: search criteria downloaded", Prefix());
            }
        }
    } else {
        // A rename made offline goes up with the rest: the whole-folder copy leaves the name out.
        const bool withName = folder_.IsRemovable() && HasTagId(tags, PR_DISPLAY_NAME_W);
        OfflineToVynTransformer transformer(context_, true);
        hr = SyncFolderProps(folder_.localFolder, folder_.remoteFolder, &transformer, withName, false);
        if (SUCCEEDED(hr)) {
            // The server folder is saved before the search criteria are sent.
            hr = folder_.remoteFolder->SaveChanges(KEEP_OPEN_READWRITE);
        }
        if (FAILED(hr)) {
            LogWarning("%s: unable to upload folder properties: %s", Prefix(), FormatResult(hr).Text());
        } else {
            LogInfo("%s: folder properties uploaded", Prefix());
        }
        if (search) {
            hr = UploadSearchCriteria(context_, folder_.remoteFolder, folder_.localFolder);
            if (FAILED(hr)) {
                LogWarning("%s: unable to upload search criteria: %s", Prefix(), FormatResult(hr).Text());
            } else {
                LogInfo("%s: search criteria uploaded", Prefix());
            }
        }
    }
    if (FAILED(hr)) {
        // The tags go back too: a rename among them must not be lost to the next name step.
        first->AddOfflineActions(actions);
        if (tags != nullptr) {
            first->AddModifiedPropTags(tags);
        }
        return kSyncError;
    }
    changed_ = true;
    return kSyncFinished;
}

// Two lists are kept on the local folder. The active one is being sent and stays until the sending
// has succeeded; the pending one collects changes meanwhile. An active list left by an earlier run
// is returned first, and the pending one then waits for a later run.
bool PropsRun::TakeActiveReadFlags(std::vector<Bytes>* entries) {
    IMAPIFolder* local = folder_.localFolder;
    // Copies the records out of the MAPI buffer, so the caller's list stays valid after the buffer
    // is freed.
    const auto copyValues = [entries](const SPropValue& value) {
        for (ULONG i = 0; i < value.Value.MVbin.cValues; ++i) {
            const SBinary& bin = value.Value.MVbin.lpbin[i];
            entries->emplace_back(bin.lpb, bin.lpb + bin.cb);
        }
    };
    LPSPropValue active = nullptr;
    if (HrGetOneProp(local, PR_FOLDER_LAST_READ_FLAGS, &active) == S_OK && active != nullptr) {
        copyValues(*active);
        MAPIFreeBuffer(active);
        return true;
    }
    MAPIFreeBuffer(active);
    // Guards the pending list from its reading to its deletion. A change added between the two
    // would otherwise be deleted without ever reaching the active list. The guard is held until
    // the method returns.
    MonitorGuard guard(&PendingReadFlagsLock());
    LPSPropValue pending = nullptr;
    if (HrGetOneProp(local, PR_FOLDER_PENDING_LAST_READ_FLAGS, &pending) != S_OK || pending == nullptr) {
        MAPIFreeBuffer(pending);
        return false;
    }
    const unsigned changes = static_cast<unsigned>(pending->Value.MVbin.cValues);
    // A shallow copy with another tag: the records still belong to `pending`, which therefore must
    // not be freed before they are written and copied out.
    SPropValue moved = *pending;
    moved.ulPropTag = PR_FOLDER_LAST_READ_FLAGS;
    HRESULT hr = HrSetOneProp(local, &moved);
    if (SUCCEEDED(hr)) {
        // The active list is saved before the pending one is deleted. If the run ends between the
        // two steps, the changes stand in both lists and may be sent twice, but none is lost.
        hr = local->SaveChanges(KEEP_OPEN_READWRITE);
    }
    if (FAILED(hr)) {
        // The pending list stays as it is: nothing of it is lost, and nothing is sent this time.
        LogError("%s: unable to move pendingLastReadFlags (%u changes) to active list: %s", Prefix(), changes,
                 FormatResult(hr).Text());
        MAPIFreeBuffer(pending);
        return false;
    }
    SizedSPropTagArray<1> pendingTag = {1, {PR_FOLDER_PENDING_LAST_READ_FLAGS}};
    hr = local->DeleteProps(pendingTag.AsTagArray(), nullptr);
    if (SUCCEEDED(hr)) {
        hr = local->SaveChanges(KEEP_OPEN_READWRITE);
    }
    // A failed delete is logged and the list is still sent now, since the active copy has already
    // been saved.
    if (FAILED(hr)) {
        LogWarning("%s: cannot delete pendingLastReadFlags (%u changes) copied to active list", Prefix(),
                   changes);
    } else {
        LogDebug("%s: pendingLastReadFlags (%u changes) moved to active list", Prefix(), changes);
    }
    copyValues(*pending);
    MAPIFreeBuffer(pending);
    return true;
}

// Marks the collected server messages with one call. SetReadFlags takes a single flags value for
// the whole list, which is why the caller keeps one batch per run of equal flags. The batch is
// emptied on success and on failure alike.
bool PropsRun::SendBatch(std::vector<Bytes>& batch, ULONG flags) {
    std::vector<SBinary> ids;
    ids.reserve(batch.size());
    for (Bytes& id : batch) {
        // The entry borrows the bytes of the batch, so the batch may not be changed or cleared
        // until SetReadFlags has returned.
        ids.push_back({static_cast<ULONG>(id.size()), id.data()});
    }
    ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
    const HRESULT hr = folder_.remoteFolder->SetReadFlags(&list, 0, nullptr, flags);
    // Taken before the batch is cleared, for the log lines below.
    const unsigned count = static_cast<unsigned>(batch.size());
    batch.clear();
    if (FAILED(hr)) {
        LogWarning("%s: unable to set remote read flags to %u for %u remote messages: %s", Prefix(),
                   static_cast<unsigned>(flags), count, FormatResult(hr).Text());
        return false;
    }
    LogDebug("%s: remote read flags set to %u for %u remote messages", Prefix(), static_cast<unsigned>(flags),
             count);
    return true;
}

// Turns the recorded local message IDs into server IDs through the folder's ID map and sends them
// in batches. The active list is deleted once everything has been sent; if a send or a lookup
// fails, the list stays and is sent again from its start, including batches that had already gone
// through.
void PropsRun::SyncReadFlags() {
    std::vector<Bytes> entries;
    if (!TakeActiveReadFlags(&entries) || entries.empty()) {
        return;
    }
    LogDebug("%s: synchronize %u read flags", Prefix(), static_cast<unsigned>(entries.size()));
    if (folder_.syncType == kFolderSyncNotScanned) {
        // The map from local to server IDs is built by the first scan of the folder.
        LogDebug("%s: wait local folder is scan", Prefix());
        // The scan advances inside the call, so the empty body is all that is needed: it is called
        // again until it reports that the scan has ended.
        while (!folder_.StartContentSync(job_)) {
        }
        folder_.SignalNoPendingCopy(engine_);
        if (folder_.syncType == kFolderSyncNotScanned) {
            // A failed scan maps nothing: the list waits for a scan that does.
            LogWarning("%s: local folder scan failed; read flags kept", Prefix());
            return;
        }
    }
    // Neighbouring records with equal flags share a batch, and the order of the list is kept.
    // Flags of 0, 0, 4, 0 give three calls: records 1 and 2, then 3, then 4. Sorting by flags
    // would save a call but could leave a message that was changed twice in its earlier state.
    std::vector<Bytes> batch;
    ULONG batchFlags = 0;
    bool sent = true;
    bool stopped = false;
    for (std::size_t i = 0; i < entries.size() && !stopped; ++i) {
        const Bytes& entry = entries[i];
        const ULONG size = static_cast<ULONG>(entry.size());
        const unsigned index = static_cast<unsigned>(i);
        ReadFlagRecord record;
        std::uint64_t needed = 0;
        // Checks a record before its IDs are read. A malformed one is logged and passed over, as
        // sending it again could not succeed; it does not keep the rest of the list from being
        // sent or deleted.
        switch (ReadReadFlagRecord(size, entry.data(), &record, &needed)) {
            case ReadFlagRecordFault::kNone:
                break;
            case ReadFlagRecordFault::kShort:
                LogError("%s: invalid FolderReadFlags entry #%u - size=%u", Prefix(), index,
                         static_cast<unsigned>(size));
                continue;
            case ReadFlagRecordFault::kTooLarge:
                LogError("%s: invalid FolderReadFlags entry #%u - cValues=%u, entryIdSize=%u", Prefix(),
                         index, static_cast<unsigned>(HeaderWord(entry.data(), 1)),
                         static_cast<unsigned>(HeaderWord(entry.data(), 2)));
                continue;
            case ReadFlagRecordFault::kTruncated:
                LogError("%s: invalid FolderReadFlags entry #%u - size=%u, neededSize=%llu", Prefix(), index,
                         static_cast<unsigned>(size), static_cast<unsigned long long>(needed));
                continue;
        }
        // A change of flags closes the current batch. At the first record the batch is empty, so
        // nothing is sent and the record's flags are simply taken over.
        if (!batch.empty() && record.flags != batchFlags && !SendBatch(batch, batchFlags)) {
            sent = false;
            break;
        }
        batchFlags = record.flags;
        for (ULONG k = 0; k < record.count; ++k) {
            const BYTE* localMessage = record.IdAt(k);
            const std::uint32_t mleid = HashEntryId(record.idSize, localMessage);
            FormattedString4096 messagePrefix(
                "[FLEID=%08X; FREID=%08X; PFREID=%08X; MLEID=%08X] FolderSyncObjSyncProps(%p, syncKey=%08X)",
                folder_.GetLocalShortId(), folder_.GetRemoteShortId(), parentShort_, mleid,
                static_cast<void*>(&folder_), startKey_);
            ULONG remoteSize = 0;
            BYTE* remote = nullptr;
            const HRESULT hr =
                folder_.eidMap.Lookup(EntryIdSide::kLocal, record.idSize, localMessage, &remoteSize, &remote);
            // A message without a counterpart in the map is skipped, and the list can still be
            // completed and deleted without it.
            if (hr == MAPI_E_NOT_FOUND) {
                LogDebug("%s: unable to get remote message entry id: %s", messagePrefix.Text(),
                         FormatResult(hr).Text());
                continue;
            }
            // Any other failure says nothing about whether the message has a counterpart, so the
            // run stops and the list is kept. A null ID with a success code is reported as lack of
            // memory.
            if (FAILED(hr) || remote == nullptr) {
                LogError("%s: unable to add entry to remoteEntryIds: %s", messagePrefix.Text(),
                         FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_ENOUGH_MEMORY).Text());
                MAPIFreeBuffer(remote);
                // The break leaves the loop over this record's IDs; the flag ends the outer loop
                // and also keeps the unfinished batch from being sent.
                stopped = true;
                break;
            }
            // The batch keeps its own copy, because the looked-up ID is freed at the end of this
            // pass.
            batch.emplace_back(remote, remote + remoteSize);
            messagePrefix.Format(
                "[FLEID=%08X; FREID=%08X; PFREID=%08X; MLEID=%08X; MREID=%08X] FolderSyncObjSyncProps(%p, "
                "syncKey=%08X)",
                folder_.GetLocalShortId(), folder_.GetRemoteShortId(), parentShort_, mleid,
                HashEntryId(remoteSize, remote), static_cast<void*>(&folder_), startKey_);
            LogDebug("%s: added to remoteEntryIds", messagePrefix.Text());
            MAPIFreeBuffer(remote);
        }
    }
    // The loop sends a batch when the flags change, so the last one is still waiting here. It is
    // empty if none of the messages since the last send had a counterpart.
    if (sent && !stopped && !batch.empty()) {
        sent = SendBatch(batch, batchFlags);
    }
    if (!sent || stopped) {
        return;  // the whole list is sent again at the next property sync
    }
    // Reached when no send or lookup has failed. Deleting the list any earlier would lose the
    // changes that were not yet sent.
    SizedSPropTagArray<1> activeTag = {1, {PR_FOLDER_LAST_READ_FLAGS}};
    HRESULT hr = folder_.localFolder->DeleteProps(activeTag.AsTagArray(), nullptr);
    if (SUCCEEDED(hr)) {
        hr = folder_.localFolder->SaveChanges(KEEP_OPEN_READWRITE);
    }
    if (FAILED(hr)) {
        LogError("%s: folder read flags synchronized; unable to delete folder read flags sync property: %s",
                 Prefix(), FormatResult(hr).Text());
        // The list remains on the folder, so the same read states are sent again by a later run.
        return;
    }
    LogInfo("%s: folder read flags synchronized", Prefix());
    changed_ = true;
}

// Looks at the stored records first and asks the open wrappers if those do not name the display
// name. SyncProps calls this after SyncOfflineChanges has given up its lock, or without that step
// on a first property sync, so a rename recorded in the meantime is still seen.
bool PropsRun::NamePendingOffline() {
    const ULONG size = static_cast<ULONG>(localId_.size());
    bool pending = false;
    LPSPropValue stored = nullptr;
    if (HrGetOneProp(folder_.localFolder, PR_OFFLINE_MODIFIED_PROPERTIES, &stored) == S_OK &&
        stored != nullptr) {
        for (ULONG i = 0; i < stored->Value.MVl.cValues && !pending; ++i) {
            // The tags are stored as signed longs. Just the property ID is compared, as in
            // HasTagId.
            pending = PROP_ID(static_cast<ULONG>(stored->Value.MVl.lpl[i])) == PROP_ID(PR_DISPLAY_NAME_W);
        }
    }
    MAPIFreeBuffer(stored);
    // A rename found in the stored records settles the answer, and without a context there are no
    // open wrappers to ask.
    if (pending || context_ == nullptr) {
        return pending;
    }
    context_->LockEntryId(size, localId_.data());
    {
        // Declared in an inner block so that the wrapper references are gone before the entry-ID
        // lock is released.
        std::vector<WrapperRef> open;
        context_->GetOpenObjects(size, localId_.data(), &open);
        for (const WrapperRef& ref : open) {
            LPSPropTagArray tags = nullptr;
            ULONG actions = 0;
            if (SUCCEEDED(ref->TakeModifiedProps(&tags, &actions, false, false))) {
                // An earlier hit is kept while the remaining wrappers are visited. A wrapper that
                // fails to report its tags does not count as holding a rename.
                pending = pending || HasTagId(tags, PR_DISPLAY_NAME_W);
            }
            MAPIFreeBuffer(tags);
        }
    }
    context_->UnlockEntryId(size, localId_.data());
    return pending;
}

// Gives the local folder the server's name. SyncProps calls it after ruling out an offline rename
// still to be uploaded; called without that check, it would overwrite the rename.
void PropsRun::SyncName() {
    std::u16string localName;
    std::u16string remoteName;
    HRESULT hr = ReadName(folder_.localFolder, &localName);
    if (FAILED(hr)) {
        LogError("%s: unable to get local folder name: %s", Prefix(), FormatResult(hr).Text());
        return;
    }
    hr = ReadName(folder_.remoteFolder, &remoteName);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get remote folder name: %s", Prefix(), FormatResult(hr).Text());
        return;
    }
    // An exact comparison: names that differ just in case count as different and the server's
    // spelling is taken over.
    if (localName == remoteName) {
        LogDebug("%s: folder names synchronized: %s", Prefix(), Narrow(localName).c_str());
        return;
    }
    // The local store may refuse the name, for instance when a sibling folder already has it. That
    // case goes on to the mangled names below.
    hr = WriteName(folder_.localFolder, remoteName);
    if (SUCCEEDED(hr)) {
        SaveLocal();
        LogDebug("%s: local folder name changed from %s to %s", Prefix(), Narrow(localName).c_str(),
                 Narrow(remoteName).c_str());
        return;
    }
    // Mangling has to rename the server folder too, which is not possible here, so the local
    // folder keeps its old name.
    if (folder_.remoteReadOnly) {
        LogWarning("%s: unable to change local folder name from %s to %s: %s; remote read-only", Prefix(),
                   Narrow(localName).c_str(), Narrow(remoteName).c_str(), FormatResult(hr).Text());
        return;
    }
    LogWarning(
        "%s: unable to change local folder name from %s to %s: %s; try mangling local and remote folders "
        "name",
        Prefix(), Narrow(localName).c_str(), Narrow(remoteName).c_str(), FormatResult(hr).Text());
    MangleNames(localName, remoteName);
}

// Tries numbered names until one is accepted by the local folder and then by the server folder.
// For "Projects" the candidates are "Projects_1" to "Projects_20"; for "Projects_5" they are
// "Projects_5" to "Projects_24".
void PropsRun::MangleNames(const std::u16string& localName, const std::u16string& remoteName) {
    std::u16string base;
    int first = 1;
    MangledNameStart(remoteName, &base, &first);
    // Follows the local folder's name from one attempt to the next for the log lines, since an
    // attempt that fails on the server has already renamed the local folder.
    std::u16string current = localName;
    for (int attempt = 0; attempt < kMangleAttempts; ++attempt) {
        const std::string suffix = std::to_string(first + attempt);
        // The decimal digits are ASCII, so widening them one character at a time gives valid
        // UTF-16.
        const std::u16string mangled = base + u"_" + std::u16string(suffix.begin(), suffix.end());
        HRESULT hr = WriteName(folder_.localFolder, mangled);
        if (FAILED(hr)) {
            LogWarning("%s: unable to change local folder name from %s to mangled name %s: %s", Prefix(),
                       Narrow(current).c_str(), Narrow(mangled).c_str(), FormatResult(hr).Text());
            // The local folder is tried first: a name it refuses is never offered to the server
            // folder.
            continue;
        }
        SaveLocal();
        const std::u16string before = current;
        current = mangled;
        hr = WriteName(folder_.remoteFolder, mangled);
        if (SUCCEEDED(hr)) {
            // The server rename counts once it is saved. Otherwise the loop goes on to the next
            // number with the local folder already under this one; after the last attempt it keeps
            // the last mangled name it accepted.
            hr = folder_.remoteFolder->SaveChanges(KEEP_OPEN_READWRITE);
        }
        if (SUCCEEDED(hr)) {
            LogWarning("%s: local and remote folder names changed from %s / %s to mangled name %s", Prefix(),
                       Narrow(before).c_str(), Narrow(remoteName).c_str(), Narrow(mangled).c_str());
            return;
        }
        LogWarning(
            "%s: local folder name changed from %s to mangled name %s; unable to change remote folder name "
            "from %s: %s",
            Prefix(), Narrow(before).c_str(), Narrow(mangled).c_str(), Narrow(remoteName).c_str(),
            FormatResult(hr).Text());
    }
}

}  // namespace folder_props

using folder_props::PropsRun;

// Runs the properties step and, where the folder has not been scanned yet, the content scan after
// it. The caller calls again while the answer is kSyncInProgress; such a call finds the contents
// table open and goes on with the scan without repeating the properties. On the other answers
// CloseFoldersIfIdle is called before returning.
int FolderSyncObject::SyncProps(SyncEngine* engine, SyncQueue* /*queue*/, SyncQueue* /*errorQueue*/) {
    MsgStoreSyncJob* job = engine != nullptr ? engine->Job() : nullptr;
    FormattedString4096 prefix("[FLEID=%08X; FREID=%08X] FolderSyncObjSyncProps(%p)", GetLocalShortId(),
                               GetRemoteShortId(), static_cast<void*>(this));
    // A null engine ends here as well, because it yields a null job.
    if (job == nullptr) {
        LogInfo("%s: no sync job; SyncDestroy returned (fsoFlags=%s)", prefix.Text(), FlagsText().c_str());
        CloseFoldersIfIdle();
        return kSyncDestroy;
    }
    // Lives to the end of the method, so the time of this step includes a scan started or
    // continued by it.
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepFolderProps);
    if (Init(job) != 0) {
        LogWarning("%s: initialize failed; SyncDestroy returned (fsoFlags=%s)", prefix.Text(),
                   FlagsText().c_str());
        CloseFoldersIfIdle();
        return kSyncDestroy;
    }
    // Continues or starts the first content scan; the answer once it has ended.
    const auto scan = [&](const char* header, const char* what, int finished) -> int {
        // An unfinished scan returns with the folders left open, because the next call continues
        // on them. They are closed in the branch below, once the scan has ended.
        if (!StartContentSync(job)) {
            LogInfo("%s: %scontent sync started; SyncInProgress returned (fsoFlags=%s)", header, what,
                    FlagsText().c_str());
            return kSyncInProgress;
        }
        SignalNoPendingCopy(engine);
        LogInfo("%s: %scontent sync finished; %s returned (fsoFlags=%s)", header, what,
                SyncResultName(finished), FlagsText().c_str());
        CloseFoldersIfIdle();
        return finished;
    };
    // Nothing can be written to a read-only local folder, so the properties, the read flags and
    // the name are all left out and just the first scan is done.
    if (localReadOnly) {
        if (syncType == kFolderSyncNotScanned) {
            return scan(prefix.Text(), "local folder read-only; ", kSyncFinished);
        }
        LogInfo(
            "%s: local folder read-only; content sync already finished; SyncFinished returned (fsoFlags=%s)",
            prefix.Text(), FlagsText().c_str());
        CloseFoldersIfIdle();
        return kSyncFinished;
    }
    // A scan begun by an earlier call is still going on. It is started below only when the
    // properties step ended in kSyncFinished, so that is the right answer when it ends.
    if (localContentsTable != nullptr) {
        return scan(prefix.Text(), "", kSyncFinished);
    }

    // Built after Init, since the constructor reads the folder's entry IDs.
    PropsRun run(*this, engine, job, JobContext(job));
    if (!run.CheckSyncProperties()) {
        CloseFoldersIfIdle();
        return kSyncError;
    }
    int result = kSyncFinished;
    // On the first property sync the offline records are not uploaded. The name step below still
    // runs and still respects a rename waiting in them.
    if (!firstPropertySync) {
        result = run.SyncOfflineChanges();
    }
    // The order matters: an offline rename is uploaded first, then the names are compared. After a
    // failed upload the name is kept without asking further, as the server still has the old name
    // and would overwrite the new one.
    if (IsRemovable()) {
        if (result == kSyncError) {
            LogInfo("%s: offline changes not uploaded; folder name kept", run.Prefix());
        } else if (run.NamePendingOffline()) {
            LogInfo("%s: folder name changed offline; folder name kept", run.Prefix());
        } else {
            run.SyncName();
        }
    }

    // No scan follows a first property sync or a failure, nor when the folder is already scanned.
    // The last can have become true during this very call, since sending the read flags may have
    // waited for the scan.
    if (firstPropertySync || result == kSyncError || result == kSyncDestroy ||
        syncType != kFolderSyncNotScanned) {
        LogInfo("%s: %s returned (fsoFlags=%s)", run.Prefix(), SyncResultName(result), FlagsText().c_str());
    } else {
        result = scan(run.Prefix(), "", result);
    }
    if (result != kSyncInProgress) {
        // The local store's folder objects keep the values read at their opening: the next step
        // opens the folder again, to see the records the client's wrappers wrote meanwhile.
        CloseFoldersIfIdle();
    }
    return result;
}

}  // namespace sorvan
