/*
 * Fills the sync job's map of default folders by finding a folder's entry ID in the offline store
 * and that of its counterpart in the server store. UpdateSpecialIdsMappings first runs
 * MapByServerNames, which matches rows of the server's top-level folder table to a fixed list of
 * names; when that returns false, MapByProperties starts the map again from stored entry IDs and
 * folder names. Both ways copy IDs out of MAPI memory into Bytes and pass them through Map to
 * MapSpecialIds, which adds them to job.specialFolders. An earlier pair wins a collision, so the
 * order in which pairs are added matters.
 */
#include "mapi/offline/store_sync/special_folder_mapping.h"

#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/offline/store_sync/special_folder_tags.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

using Bytes = std::vector<BYTE>;

constexpr const char* kLog = "UpdateSpecialIdsMappings";
using special_folders::kMinSpamIdSize;
using special_folders::kReceiveTags;
using special_folders::kSpamIndex;
using special_folders::kStoreRootNames;
using special_folders::kStoreRootTags;
using special_folders::ReadTags;

// Copies the bytes, so the result outlives the MAPI buffer that `bin` points into. A null pointer
// gives an empty vector, whatever cb says.
Bytes ToBytes(const SBinary& bin) {
    return bin.lpb != nullptr ? Bytes(bin.lpb, bin.lpb + bin.cb) : Bytes{};
}

Bytes ToBytes(const HeldEntryId& held) {
    return held.Data() != nullptr ? Bytes(held.Data(), held.Data() + held.Size()) : Bytes{};
}

// One binary property of `object` (an error value or another type: MAPI_E_NOT_FOUND).
HRESULT ReadId(LPMAPIPROP object, ULONG tag, Bytes* id) {
    MapiPropPtr value;
    HRESULT hr = value.GetOneProp(tag, object);
    if (FAILED(hr)) {
        return hr;
    }
    // A MAPI read can succeed and still return an error value in place of a property the object
    // lacks; its tag then has the type PT_ERROR. Without this comparison of the whole tag, the
    // error code in the union would be read as a binary length and pointer.
    if (value.At(0).ulPropTag != tag) {
        return MAPI_E_NOT_FOUND;
    }
    *id = ToBytes(value.At(0).Value.bin);
    return S_OK;
}

// A null message class asks for the store's default receive folder, which the callers treat as the
// Inbox. *id is written only on success, so a caller that starts with an empty vector can test
// empty() later instead of keeping the HRESULT, as MapByProperties does.
HRESULT ReadReceiveFolder(LPMDB store, Bytes* id) {
    ULONG size = 0;
    LPENTRYID entryId = nullptr;
    const HRESULT hr = store->GetReceiveFolder(nullptr, 0, &size, &entryId, nullptr);
    if (SUCCEEDED(hr)) {
        if (entryId == nullptr || size == 0) {
            MAPIFreeBuffer(entryId);
            return MAPI_E_NOT_FOUND;
        }
        const auto* bytes = reinterpret_cast<const BYTE*>(entryId);
        id->assign(bytes, bytes + size);
    }
    MAPIFreeBuffer(entryId);
    return hr;
}

// The spam folder's entry ID, taken from its slot in PR_ADDITIONAL_REN_ENTRYIDS; a value there
// that cannot be used is logged.
bool SpamId(const SPropValue& value, Bytes* id) {
    // The slot index is 4, so the property needs at least five values: with cValues of 4 the last
    // index is 3 and the folder counts as not set. The test has to come before lpbin is indexed.
    if (value.Value.MVbin.cValues <= kSpamIndex || value.Value.MVbin.lpbin == nullptr) {
        LogWarning("%s: Spam folder entry id not set", kLog);
        return false;
    }
    const SBinary& bin = value.Value.MVbin.lpbin[kSpamIndex];
    // The slot can exist and still hold an empty or short value; 19 bytes are refused, 20 are
    // accepted.
    if (bin.cb < kMinSpamIdSize || bin.lpb == nullptr) {
        LogError("%s: invalid entry id for local Spam folder", kLog);
        return false;
    }
    *id = ToBytes(bin);
    return true;
}

// S_FALSE (logged by SpamId) when the property is there but holds no usable ID.
HRESULT ReadSpamId(LPMAPIPROP inbox, Bytes* id) {
    MapiPropPtr value;
    HRESULT hr = value.GetOneProp(PR_ADDITIONAL_REN_ENTRYIDS, inbox);
    if (FAILED(hr)) {
        return hr;
    }
    if (value.At(0).ulPropTag != PR_ADDITIONAL_REN_ENTRYIDS) {
        return MAPI_E_NOT_FOUND;
    }
    // S_FALSE passes a FAILED test, so a caller has to compare for it explicitly. MapByServerNames
    // does so and skips the folder, where it would otherwise map an empty local ID.
    return SpamId(value.At(0), id) ? S_OK : S_FALSE;
}

void Map(MsgStoreSyncJob& job, const Bytes& local, const Bytes& remote, const char* name) {
    MapSpecialIds(job, static_cast<ULONG>(local.size()), local.data(), static_cast<ULONG>(remote.size()),
                  remote.data(), name);
}

// Widens byte by byte without decoding a code page, which is enough for the ASCII folder names
// passed here. The step through unsigned char keeps a byte such as 0xE9 at U+00E9; a signed char
// would be sign-extended to 0xFFE9.
std::u16string Wide(const char* name) {
    std::u16string wide;
    for (const char* p = name; *p != '\0'; ++p) {
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    }
    return wide;
}

// Opens the child only to copy its entry ID. On failure *id is untouched, which lets
// MapByProperties and OpenRemoteSpam try a second name with the same vector.
HRESULT OpenChild(MapiFolderPtr& parent, const char* name, Bytes* id) {
    MapiFolderPtr child;
    const std::u16string wide = Wide(name);
    const HRESULT hr = child.OpenChildByName(parent.Get(), reinterpret_cast<const WCHAR*>(wide.c_str()), 0);
    if (SUCCEEDED(hr)) {
        *id = ToBytes(child.EntryId());
    }
    return hr;
}

// ---- Pairing by the server listing: a server folder is the top-level row with its name.

// Where the offline side of a pair comes from.
enum class LocalSource {
    kReceiveFolder,  // where the store delivers mail by default
    kStore,          // an entry ID the store object keeps
    kInbox,          // an entry ID the Inbox keeps
    kInboxSpam,      // PR_ADDITIONAL_REN_ENTRYIDS of the Inbox, fifth value
};

// One folder to pair through the server listing. serverTag is read only when serverName is null.
// localTag counts only for kStore and kInbox; the other two sources need no tag, so their rows
// carry 0.
struct NamedFolder {
    const char* name;        // in logs
    const char* serverName;  // what the server calls it; null: found through serverTag on the server store
    ULONG serverTag;
    LocalSource local;
    ULONG localTag;
};

constexpr NamedFolder kNamedFolders[] = {
    {"Inbox", "INBOX", 0, LocalSource::kReceiveFolder, 0},
    {"Sent", "Sent", 0, LocalSource::kStore, PR_IPM_SENTMAIL_ENTRYID},
    {"Drafts", "Drafts", 0, LocalSource::kInbox, PR_IPM_DRAFTS_ENTRYID},
    {"Trash", "Trash", 0, LocalSource::kStore, PR_IPM_WASTEBASKET_ENTRYID},
    {"Calendar", "Calendar", 0, LocalSource::kInbox, PR_IPM_APPOINTMENT_ENTRYID},
    {"Tasks", "Tasks", 0, LocalSource::kInbox, PR_IPM_TASK_ENTRYID},
    {"Journal", "Journal", 0, LocalSource::kInbox, PR_IPM_JOURNAL_ENTRYID},
    {"Notes", "Notes", 0, LocalSource::kInbox, PR_IPM_NOTE_ENTRYID},
    {"Contacts", "Contacts", 0, LocalSource::kInbox, PR_IPM_CONTACT_ENTRYID},
    {"Spam", "Spam", 0, LocalSource::kInboxSpam, 0},
    {"Outbox", nullptr, PR_IPM_OUTBOX_ENTRYID, LocalSource::kStore, PR_IPM_OUTBOX_ENTRYID},
    {"SearchRoot", nullptr, PR_FINDER_ENTRYID, LocalSource::kStore, PR_FINDER_ENTRYID},
};

// The entry ID of the row whose PR_DISPLAY_NAME_A is `serverName` (columns PR_ENTRYID,
// PR_DISPLAY_NAME_A); false, logged, when there is none.
bool FindRemoteRow(LPMAPITABLE table, const NamedFolder& folder, Bytes* id) {
    // `wanted` has to live until FindRow returns, as the restriction only points to it. The
    // const_cast is there because SPropValue has no const string member.
    SPropValue wanted{};
    wanted.ulPropTag = PR_DISPLAY_NAME_A;
    wanted.Value.lpszA = const_cast<LPSTR>(folder.serverName);
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty.relop = RELOP_EQ;
    restriction.res.resProperty.ulPropTag = PR_DISPLAY_NAME_A;
    restriction.res.resProperty.lpProp = &wanted;
    // The search starts at the beginning and not at the cursor, which an earlier folder may have
    // left further down the table. A hit puts the cursor on the found row, so asking QueryRows for
    // one row then returns that row.
    HRESULT hr = table->FindRow(&restriction, BOOKMARK_BEGINNING, 0);
    if (FAILED(hr)) {
        LogWarning("%s: unable to find remote %s folder: %s", kLog, folder.name, FormatResult(hr).Text());
        return false;
    }
    LPSRowSet rows = nullptr;
    hr = table->QueryRows(1, 0, &rows);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get remote %s folder: %s", kLog, folder.name, FormatResult(hr).Text());
        return false;
    }
    // Two columns were set with the entry ID first, so a proper row has exactly two values and
    // PR_ENTRYID at index 0. An error value there has another tag and makes the row invalid.
    const bool valid = rows != nullptr && rows->cRows == 1 && rows->aRow[0].cValues == 2 &&
                       rows->aRow[0].lpProps != nullptr && rows->aRow[0].lpProps[0].ulPropTag == PR_ENTRYID;
    if (valid) {
        *id = ToBytes(rows->aRow[0].lpProps[0].Value.bin);
    } else {
        LogError("%s: invalid row received searching for remote %s folder", kLog, folder.name);
    }
    FreeProws(rows);
    return valid;
}

// False when the server's side cannot be listed (the caller then pairs by properties and names).
bool MapByServerNames(MsgStoreSyncJob& job) {
    LPMDB local = job.OfflineStore();
    LPMDB remote = job.RemoteStore();
    MapiFolderPtr remoteRoot;
    HRESULT hr = remoteRoot.OpenIPMSubtree(remote, 0);
    if (FAILED(hr)) {
        LogWarning("%s: no remote root: %s", kLog, FormatResult(hr).Text());
        return false;
    }
    MapiFolderPtr localRoot;
    hr = localRoot.OpenIPMSubtree(local, 0);
    if (FAILED(hr)) {
        LogError("%s: no local root: %s", kLog, FormatResult(hr).Text());
        return false;
    }
    // The root pair goes in before the table is read. If a later step returns false,
    // MapByProperties clears it and adds the root again, unless it cannot read the stores' root
    // tags; then this pair remains.
    Map(job, ToBytes(localRoot.EntryId()), ToBytes(remoteRoot.EntryId()), "Root");

    LPMAPITABLE table = nullptr;
    hr = remoteRoot.Get()->GetHierarchyTable(0, &table);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get remote hierarchy table: %s", kLog, FormatResult(hr).Text());
        return false;
    }
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
    hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
    if (FAILED(hr)) {
        LogError("%s: unable to set remote hierarchy table columns: %s", kLog, FormatResult(hr).Text());
        table->Release();
        return false;
    }

    Bytes localInboxId;
    MapiFolderPtr localInbox;
    hr = ReadReceiveFolder(local, &localInboxId);
    if (FAILED(hr)) {
        LogError("%s: unable to get local receive folder: %s", kLog, FormatResult(hr).Text());
    } else if (hr = localInbox.OpenFromStore(local, static_cast<ULONG>(localInboxId.size()),
                                             reinterpret_cast<LPENTRYID>(localInboxId.data()), 0);
               FAILED(hr)) {
        LogError("%s: unable to open local receive folder: %s", kLog, FormatResult(hr).Text());
    }
    const bool inboxOpen = localInbox.Get() != nullptr;

    for (const NamedFolder& folder : kNamedFolders) {
        // Without the local Inbox, its own row and those that read properties from it are skipped
        // without another log line, the cause being logged above. Sent, Trash, Outbox and
        // SearchRoot take their local IDs from the store object and can still be paired.
        if ((folder.local == LocalSource::kReceiveFolder && localInboxId.empty()) ||
            ((folder.local == LocalSource::kInbox || folder.local == LocalSource::kInboxSpam) &&
             !inboxOpen)) {
            continue;
        }
        Bytes remoteId;
        if (folder.serverName != nullptr) {
            if (!FindRemoteRow(table, folder, &remoteId)) {
                continue;
            }
        } else if (hr = ReadId(remote, folder.serverTag, &remoteId); FAILED(hr)) {
            LogWarning("%s: unable to find remote %s folder: %s", kLog, folder.name, FormatResult(hr).Text());
            continue;
        }
        Bytes localId;
        switch (folder.local) {
            case LocalSource::kReceiveFolder:
                localId = localInboxId;
                // Set because hr may still hold the result of an earlier call, and the test after
                // the switch would act on it.
                hr = S_OK;
                break;
            case LocalSource::kStore:
                hr = ReadId(local, folder.localTag, &localId);
                break;
            case LocalSource::kInbox:
                hr = ReadId(localInbox.Get(), folder.localTag, &localId);
                break;
            case LocalSource::kInboxSpam:
                hr = ReadSpamId(localInbox.Get(), &localId);
                if (hr == S_FALSE) {
                    continue;
                }
                break;
        }
        if (FAILED(hr)) {
            LogWarning("%s: unable to find local %s folder: %s", kLog, folder.name, FormatResult(hr).Text());
            continue;
        }
        Map(job, localId, remoteId, folder.name);
    }
    // The `continue` paths stay inside the loop, so this one Release covers them. True means that
    // the listing was usable, not that every folder was paired; a folder missed here is not tried
    // again through properties.
    table->Release();
    return true;
}

// ---- Pairing without the listing: the entry IDs the stores keep, else the client's folder names.

struct ByName {
    const char* name;
    ULONG tag;  // 0: by name only
    // Second name to try, on the server only, when `name` does not open there; null when there is
    // none.
    const char* alternate;
};

constexpr ByName kByName[] = {
    {"Calendar", PR_IPM_APPOINTMENT_ENTRYID, nullptr},
    {"Contacts", PR_IPM_CONTACT_ENTRYID, nullptr},
    {"Drafts", PR_IPM_DRAFTS_ENTRYID, nullptr},
    {"Journal", PR_IPM_JOURNAL_ENTRYID, nullptr},
    {"Notes", PR_IPM_NOTE_ENTRYID, nullptr},
    {"Tasks", PR_IPM_TASK_ENTRYID, nullptr},
    {"RSS Feeds", 0, nullptr},
    {"Sent Items", 0, "Sent"},
};

// The value of `tag` among receive-folder values read (null when not read or missing).
const SPropValue* Carried(MapiPropPtr& values, bool read, ULONG tag) {
    // The returned pointer leads into `values` and lasts only as long as they do. Matching the
    // whole tag passes over error values: a missing PR_IPM_NOTE_ENTRYID comes back with type
    // PT_ERROR, matches nothing and sends the caller to the folder name.
    if (!read) {
        return nullptr;
    }
    for (ULONG i = 0; i < values.Count(); ++i) {
        if (values.At(i).ulPropTag == tag) {
            return &values.At(i);
        }
    }
    return nullptr;
}

// The server's junk folder: "Junk E-mail" if there is one, else "Spam"; a warning when neither opens.
bool OpenRemoteSpam(MapiFolderPtr& remoteRoot, Bytes* id) {
    if (SUCCEEDED(OpenChild(remoteRoot, "Junk E-mail", id))) {
        return true;
    }
    const HRESULT hr = OpenChild(remoteRoot, "Spam", id);
    if (FAILED(hr)) {
        LogWarning("%s: unable to open remote Spam folder: %s", kLog, FormatResult(hr).Text());
        return false;
    }
    return true;
}

// Reads kReceiveTags from the Inbox `id` of `store`; absent tags are fine. False (and a log line:
// an error for the local store, a warning for the server) without an Inbox or when it cannot be
// opened or read.
bool ReadInboxTags(LPMDB store, const Bytes& id, bool isLocal, MapiPropPtr* values) {
    if (id.empty()) {
        return false;
    }
    const char* side = isLocal ? "local" : "remote";
    MapiFolderPtr inbox;
    HRESULT hr = inbox.OpenFromStore(store, static_cast<ULONG>(id.size()),
                                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), 0);
    if (FAILED(hr)) {
        LogHookPrint(isLocal ? kLogError : kLogWarning, "%s: unable to open %s receive folder: %s", kLog,
                     side, FormatResult(hr).Text());
        return false;
    }
    // Not strict, so an Inbox that lacks some of the tags still succeeds; Carried and the spam
    // step then look at the tags one by one.
    if (hr = ReadTags(inbox.Get(), kReceiveTags, false, values); FAILED(hr)) {
        LogWarning("%s: unable to get %s special folders entry ids: %s", kLog, side, FormatResult(hr).Text());
        return false;
    }
    return true;
}

// Works in stages: the store-level IDs, the Inbox, Spam, then the rows of kByName. The first two
// reads are required; after them a failure costs only the folders that depend on it.
void MapByProperties(MsgStoreSyncJob& job) {
    LPMDB local = job.OfflineStore();
    LPMDB remote = job.RemoteStore();
    MapiPropPtr remoteRoots;
    HRESULT hr = ReadTags(remote, kStoreRootTags, true, &remoteRoots);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get remote special folders ids: %s", kLog, FormatResult(hr).Text());
        return;
    }
    MapiPropPtr localRoots;
    hr = ReadTags(local, kStoreRootTags, true, &localRoots);
    if (FAILED(hr)) {
        LogError("%s: unable to get local special folders ids: %s", kLog, FormatResult(hr).Text());
        return;
    }
    // Cleared only once both stores have answered, so a failed read leaves the map as it was. This
    // also drops a pair that MapByServerNames added before it gave up, which would otherwise win
    // over the ones found here.
    job.specialFolders.Clear();
    // Both reads asked for the tags in the order of kStoreRootTags, and MAPI answers in the order
    // asked, so index i is the same folder in both results and in kStoreRootNames.
    for (ULONG i = 0; i < std::size(kStoreRootTags); ++i) {
        if (remoteRoots.At(i).ulPropTag != kStoreRootTags[i]) {
            LogError("%s: invalid propTag for remote special folder %s", kLog, kStoreRootNames[i]);
            continue;
        }
        if (localRoots.At(i).ulPropTag != kStoreRootTags[i]) {
            LogError("%s: invalid propTag for local special folder %s", kLog, kStoreRootNames[i]);
            continue;
        }
        Map(job, ToBytes(localRoots.At(i).Value.bin), ToBytes(remoteRoots.At(i).Value.bin),
            kStoreRootNames[i]);
    }

    Bytes remoteInboxId;
    Bytes localInboxId;
    if (hr = ReadReceiveFolder(remote, &remoteInboxId); FAILED(hr)) {
        LogWarning("%s: unable to get remote receive folder: %s", kLog, FormatResult(hr).Text());
    }
    if (hr = ReadReceiveFolder(local, &localInboxId); FAILED(hr)) {
        LogError("%s: unable to get local receive folder: %s", kLog, FormatResult(hr).Text());
    }
    if (!remoteInboxId.empty() && !localInboxId.empty()) {
        Map(job, localInboxId, remoteInboxId, "Inbox");
    }

    MapiPropPtr remoteInboxTags;
    const bool remoteTagsRead = ReadInboxTags(remote, remoteInboxId, false, &remoteInboxTags);
    MapiPropPtr localInboxTags;
    const bool localTagsRead = ReadInboxTags(local, localInboxId, true, &localInboxTags);

    MapiFolderPtr remoteRoot;
    if (hr = remoteRoot.OpenIPMSubtree(remote, 0); FAILED(hr)) {
        LogWarning("%s: unable to open remote root folder: %s", kLog, FormatResult(hr).Text());
    }
    MapiFolderPtr localRoot;
    if (hr = localRoot.OpenIPMSubtree(local, 0); FAILED(hr)) {
        LogError("%s: unable to open local root folder: %s", kLog, FormatResult(hr).Text());
    }
    const bool remoteRootOpen = remoteRoot.Get() != nullptr;
    const bool localRootOpen = localRoot.Get() != nullptr;

    // Spam: by the offline Inbox's property when it carries a usable one, else by name.
    bool spamByName = !localTagsRead;
    if (localTagsRead) {
        // PR_ADDITIONAL_REN_ENTRYIDS is the first entry of kReceiveTags, hence index 0; the order
        // of that list is relied on here.
        const SPropValue& first = localInboxTags.At(0);
        Bytes localSpam;
        if (first.ulPropTag != PR_ADDITIONAL_REN_ENTRYIDS) {
            LogWarning("%s: Spam folder entry id property not found", kLog);
            spamByName = true;
        } else if (!SpamId(first, &localSpam)) {
            spamByName = true;
        } else if (Bytes remoteSpam; remoteRootOpen && OpenRemoteSpam(remoteRoot, &remoteSpam)) {
            Map(job, localSpam, remoteSpam, "Spam");
        }
    }
    // Reached when the Inbox tags could not be read or hold no usable spam ID. A usable ID whose
    // server folder did not open does not lead here, as this way would only try the same two
    // server names again.
    if (spamByName && remoteRootOpen && localRootOpen) {
        Bytes localSpam;
        Bytes remoteSpam;
        if (hr = OpenChild(localRoot, "Junk E-mail", &localSpam); FAILED(hr)) {
            LogWarning("%s: unable to open local Spam folder: %s", kLog, FormatResult(hr).Text());
        } else if (OpenRemoteSpam(remoteRoot, &remoteSpam)) {
            Map(job, localSpam, remoteSpam, "Spam");
        }
    }

    for (const ByName& folder : kByName) {
        Bytes localId;
        // The two sides choose separately: an entry ID from the Inbox's tags if it is there, else
        // a folder opened by name. Calendar can thus be paired from a local property and a server
        // folder named "Calendar".
        if (const SPropValue* value =
                folder.tag != 0 ? Carried(localInboxTags, localTagsRead, folder.tag) : nullptr;
            value != nullptr) {
            localId = ToBytes(value->Value.bin);
        } else if (!localRootOpen) {
            continue;
        } else if (hr = OpenChild(localRoot, folder.name, &localId); FAILED(hr)) {
            LogWarning("%s: unable to open local special folder %s: %s", kLog, folder.name,
                       FormatResult(hr).Text());
            continue;
        }
        Bytes remoteId;
        if (const SPropValue* value =
                folder.tag != 0 ? Carried(remoteInboxTags, remoteTagsRead, folder.tag) : nullptr;
            value != nullptr) {
            remoteId = ToBytes(value->Value.bin);
        } else if (!remoteRootOpen) {
            continue;
        } else if (hr = OpenChild(remoteRoot, folder.name, &remoteId); FAILED(hr)) {
            LogWarning("%s: unable to open remote special folder %s: %s", kLog, folder.name,
                       FormatResult(hr).Text());
            if (folder.alternate == nullptr) {
                continue;
            }
            if (hr = OpenChild(remoteRoot, folder.alternate, &remoteId); FAILED(hr)) {
                LogWarning("%s: unable to open alternate remote special folder %s: %s", kLog,
                           folder.alternate, FormatResult(hr).Text());
                continue;
            }
        }
        Map(job, localId, remoteId, folder.name);
    }
}

}  // namespace

void MapSpecialIds(MsgStoreSyncJob& job, ULONG localSize, const BYTE* local, ULONG remoteSize,
                   const BYTE* remote, const char* name) {
    LogDebug("%s: %s (FLEID=%08X, FREID=%08X)", kLog, name, HashEntryId(localSize, local),
             HashEntryId(remoteSize, remote));
    // A collision keeps the older pair.
    (void)job.specialFolders.Add(localSize, local, remoteSize, remote, false);
}

void UpdateSpecialIdsMappings(MsgStoreSyncJob& job) {
    if (job.OfflineStore() == nullptr || job.RemoteStore() == nullptr) {
        LogWarning("%s: no stores", kLog);
        return;
    }
    if (!MapByServerNames(job)) {
        MapByProperties(job);
    }
}

}  // namespace sorvan
