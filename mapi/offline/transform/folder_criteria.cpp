/*
 * Carries a search folder's criteria between its local copy and its server copy in both
 * directions, copies folder properties, and compacts a local folder by deleting messages the
 * server already holds. Upload and download follow one path: read the criteria from one side, copy
 * restriction and container list through a transformer, set them on the other side, then free the
 * MAPI buffers. Helpers above them unwrap, measure and re-tag restriction trees, and turn a
 * reported search state into flags for the next call. No state is kept between calls; what lasts
 * is in the two folders.
 */
#include "mapi/offline/transform/folder_criteria.h"

#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/format.h"
#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/protocol/runtime/addin_services.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/stored_restriction.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The ID that takes the place of the message flags ID in a wrapped tag. The pair of mapping
// functions below swaps the two IDs and keeps the type half, so a PT_LONG tag becomes 0x32D80003
// and comes back as PT_LONG.
constexpr ULONG kWrappedFlagsId = 0x32D8;
constexpr std::uint32_t kTextCompactTitle = 15210;
constexpr std::uint32_t kTextCompactFailed = 15211;
constexpr std::uint32_t kTextCompactDone = 15212;
// The three progress texts take different arguments: the first the rows seen, the other two the
// rows seen and the table's row count. CompactFolder picks one by whether the count is known and
// exact, so arguments and text must be changed together.
constexpr std::uint32_t kTextCompactSeen = 15213;
constexpr std::uint32_t kTextCompactSeenOf = 15214;
constexpr std::uint32_t kTextCompactSeenOfAbout = 15215;
constexpr std::uint32_t kTextCompactProgressTitle = 15216;
constexpr int kCompactBatch = 100;

// A language text with its arguments filled in (an empty text when it is missing).
template <typename... Args>
std::string Filled(std::uint32_t id, Args... args) {
    const char* format = LoadLanguageString(id);
    return format == nullptr ? std::string() : format_internal::FormatToString(format, args...);
}

// Matches exactly one shape: a property comparison with RELOP_EQ on the owned tag whose value is
// true. The checks run in this order because the resProperty fields mean nothing for another node
// type, and lpProp must be non-null before its value is read.
bool IsOwnedEqualsTrue(const SRestriction& r) {
    return r.rt == RES_PROPERTY && r.res.resProperty.relop == RELOP_EQ &&
           r.res.resProperty.ulPropTag == PR_OWNED_REMOTE_OBJECT && r.res.resProperty.lpProp != nullptr &&
           r.res.resProperty.lpProp->Value.b != 0;
}

// Walks the tree and rewrites tags where they stand, without allocating. Past
// kRestrictionDepthLimit it returns silently, so nodes deeper than that keep their wrapped tags;
// the limit bounds the recursion on the stack.
void UnmapFlags(SRestriction* r, ULONG depth) {
    if (r == nullptr || depth > kRestrictionDepthLimit) {
        return;
    }
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            // AND and OR nodes have the same layout, a count and an array, so resAnd reads both.
            for (ULONG k = 0; k < r->res.resAnd.cRes; ++k) {
                UnmapFlags(&r->res.resAnd.lpRes[k], depth + 1);
            }
            break;
        case RES_NOT:
            UnmapFlags(r->res.resNot.lpRes, depth + 1);
            break;
        case RES_SUBRESTRICTION:
            UnmapFlags(r->res.resSub.lpRes, depth + 1);
            break;
        default:
            // The callback returns a tag with another ID unchanged, so nodes that do not mention
            // the wrapped flags come out as they went in.
            RewriteNodeTags(r, [](ULONG tag) {
                (void)UnmapMessageFlagsTag(&tag);
                return tag;
            });
            break;
    }
}

// Counts nodes along a path, the root being the first. An AND over one property test is two
// levels: with a limit of 1 the child is reached with nothing left and the answer is true, with a
// limit of 2 it is false. The walk stops at the limit, so even a hugely deep tree costs no more
// stack than the limit allows.
bool DeeperThan(const SRestriction* r, ULONG levelsLeft) {
    // Tested before the levels run out, so a missing child does not count as a level: an empty
    // tree is not deeper than 0.
    if (r == nullptr) {
        return false;
    }
    if (levelsLeft == 0) {
        return true;
    }
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            for (ULONG k = 0; k < r->res.resAnd.cRes; ++k) {
                if (DeeperThan(&r->res.resAnd.lpRes[k], levelsLeft - 1)) {
                    return true;
                }
            }
            return false;
        case RES_NOT:
            return DeeperThan(r->res.resNot.lpRes, levelsLeft - 1);
        case RES_SUBRESTRICTION:
            return DeeperThan(r->res.resSub.lpRes, levelsLeft - 1);
        case RES_COMMENT:
            return DeeperThan(r->res.resComment.lpRes, levelsLeft - 1);
        case RES_COUNT:
            return DeeperThan(r->res.resCount.lpRes, levelsLeft - 1);
        default:
            return false;
    }
}

// Turns the state GetSearchCriteria reports into the flags SetSearchCriteria takes. The result has
// one scope flag and one action flag: a running recursive search gives RECURSIVE_SEARCH |
// RESTART_SEARCH when restarting is allowed and RECURSIVE_SEARCH | STOP_SEARCH when it is not. A
// search that is not running gets STOP_SEARCH either way.
ULONG SearchFlagsOf(ULONG state, bool restartWhenRunning) {
    ULONG flags = (state & SEARCH_RECURSIVE) != 0 ? RECURSIVE_SEARCH : SHALLOW_SEARCH;
    flags |= restartWhenRunning && (state & SEARCH_RUNNING) != 0 ? RESTART_SEARCH : STOP_SEARCH;
    return flags;
}

}  // namespace

// Recognises AND(OR(x, owned == true), y) and hands back y; x is not looked at. For another shape
// `inner` is `r` itself, null included, so a caller may use it without testing the result. The
// pointer leads into the tree of `r`: it must not be freed by itself and is good only as long as
// that tree.
bool UnwrapOwnedSearchRestriction(const SRestriction* r, const SRestriction** inner) {
    *inner = r;
    if (r == nullptr || r->rt != RES_AND || r->res.resAnd.cRes != 2) {
        return false;
    }
    const SRestriction& first = r->res.resAnd.lpRes[0];
    if (first.rt != RES_OR || first.res.resOr.cRes != 2 || !IsOwnedEqualsTrue(first.res.resOr.lpRes[1])) {
        return false;
    }
    *inner = &r->res.resAnd.lpRes[1];
    return true;
}

// Changes the caller's tree in place, starting the depth count at the root. A null restriction is
// accepted and left alone.
void UnmapRestrictionMessageFlags(SRestriction* restriction) {
    UnmapFlags(restriction, 0);
}

bool IsMessageFlagsTag(ULONG tag) {
    return PROP_ID(tag) == kMessageFlagsId;
}

// Leaves the tag untouched and returns false when its ID is not the message flags ID, so a second
// call on a mapped tag does nothing.
bool MapMessageFlagsTagInPlace(ULONG* tag) {
    if (PROP_ID(*tag) != kMessageFlagsId) {
        return false;
    }
    *tag = PROP_TAG(PROP_TYPE(*tag), kWrappedFlagsId);
    return true;
}

bool UnmapMessageFlagsTag(ULONG* tag) {
    if (PROP_ID(*tag) != kWrappedFlagsId) {
        return false;
    }
    *tag = PROP_TAG(PROP_TYPE(*tag), kMessageFlagsId);
    return true;
}

bool RestrictionDeeperThan(const SRestriction* restriction, ULONG limit) {
    return DeeperThan(restriction, limit);
}

// Reads the local folder's criteria, picks the restriction the user's search really stands on, and
// sets its translated copy on the server folder. After the first read, a failure is kept in `hr`,
// makes the later steps fall through, and reaches the frees at the end. The server folder is not
// touched unless both translations succeeded.
HRESULT UploadSearchCriteria(ProfileContext* profile, IMAPIFolder* serverFolder, IMAPIFolder* localFolder) {
    char name[120];
    std::snprintf(name, sizeof name, "[FLEID=%08X; FREID=%08X] UploadSearchCriteria(%p)",
                  ObjectEntryIdHash(localFolder), ObjectEntryIdHash(serverFolder),
                  static_cast<void*>(localFolder));
    LogDebug("%s: called", name);
    LPSRestriction restriction = nullptr;
    LPENTRYLIST containers = nullptr;
    ULONG state = 0;
    if (const HRESULT hr = localFolder->GetSearchCriteria(MAPI_UNICODE, &restriction, &containers, &state);
        FAILED(hr)) {
        LogWarning("%s: unable to get local folder search criteria: %s", name, FormatResult(hr).Text());
        return hr;
    }
    // Done before the choice below, since `chosen` may point into this same tree and then sees the
    // restored tags.
    UnmapRestrictionMessageFlags(restriction);
    const SRestriction* chosen = restriction;
    LPSRestriction stored = nullptr;
    bool fromProperty = false;
    HRESULT hr = S_OK;
    // Such a restriction is not what gets uploaded; the one to send is kept serialised in a
    // property of the local folder. Without that property the upload fails instead of sending the
    // restriction found in the criteria.
    if (IsRemoteSearchRestriction(restriction)) {
        LPSPropValue value = nullptr;
        hr = HrGetOneProp(localFolder, PR_SEARCH_FOLDER_RESTRICTION, &value);
        if (FAILED(hr) || value == nullptr) {
            // A success that brought no value is made a failure here, or the steps below would go
            // on with the restriction that was just rejected.
            hr = FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
            LogWarning("%s: unable to get local folder search restriction: %s", name,
                       FormatResult(hr).Text());
        } else if (hr = RestrictionFromPropArray(&value->Value.MVbin, &stored, nullptr); FAILED(hr)) {
            LogWarning("%s: unable to deserialize local folder search restriction: %s", name,
                       FormatResult(hr).Text());
        } else {
            LogDebug("%s: use search folder restriction property", name);
            chosen = stored;
            fromProperty = true;
        }
        MAPIFreeBuffer(value);
    } else {
        (void)UnwrapOwnedSearchRestriction(restriction, &chosen);
        LogDebug("%s: use search folder criteria", name);
    }
    LPSRestriction remote = nullptr;
    LPENTRYLIST remoteContainers = nullptr;
    // With no restriction at all `remote` stays null, which leaves the server folder's present
    // restriction in place.
    if (SUCCEEDED(hr) && chosen != nullptr) {
        OfflineToVynTransformer transformer(profile, true);
        if (hr = CopyRestrictionTransformed(chosen, &remote, &transformer, nullptr); FAILED(hr)) {
            LogWarning("%s: error mapping offline to remote restriction: %s", name, FormatResult(hr).Text());
        }
    }
    if (SUCCEEDED(hr) && containers != nullptr) {
        OfflineToVynTransformer transformer(profile, true);
        if (hr = CopyEntryListTransformed(containers, &remoteContainers, &transformer, nullptr); FAILED(hr)) {
            LogWarning("%s: error mapping offline to remote containers: %s", name, FormatResult(hr).Text());
        }
    }
    if (SUCCEEDED(hr)) {
        // A stop asked for together with criteria: the server store takes a stop alone and drops
        // the criteria (the call still succeeding), so the criteria go first and the stop after;
        // a stop without criteria keeps those the folder has.
        const ULONG flags = SearchFlagsOf(state, fromProperty);
        // For a running shallow search taken from the criteria, `flags` is SHALLOW_SEARCH |
        // STOP_SEARCH: the first call sends the criteria with SHALLOW_SEARCH alone, the second
        // sends no criteria and both flags. When the restriction came from the property and the
        // search runs, the action is RESTART_SEARCH and one call is enough.
        const bool stop = (flags & STOP_SEARCH) != 0 && remote != nullptr;
        hr = serverFolder->SetSearchCriteria(remote, remoteContainers, stop ? flags & ~STOP_SEARCH : flags);
        if (SUCCEEDED(hr) && stop) {
            hr = serverFolder->SetSearchCriteria(nullptr, nullptr, flags);
        }
        if (FAILED(hr)) {
            LogWarning("%s: unable to set remote search criteria: %s", name, FormatResult(hr).Text());
        } else {
            LogInfo("%s: success", name);
        }
    }
    // `chosen` is not freed: it points into `restriction` or is `stored`, and both are released
    // here. MAPIFreeBuffer accepts null, so steps that were skipped need no test.
    MAPIFreeBuffer(remote);
    MAPIFreeBuffer(remoteContainers);
    MAPIFreeBuffer(stored);
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(containers);
    return hr;
}

// The way back: the server's criteria are translated, limited to owned folders, wrapped where
// needed and set on the local folder. The local criteria are written in the last step, so a
// refused or untranslatable answer leaves them as they were.
HRESULT DownloadSearchCriteria(ProfileContext* profile, IMAPIFolder* serverFolder, IMAPIFolder* localFolder) {
    char name[120];
    std::snprintf(name, sizeof name, "[FLEID=%08X; FREID=%08X] DownloadSearchCriteria(%p)",
                  ObjectEntryIdHash(localFolder), ObjectEntryIdHash(serverFolder),
                  static_cast<void*>(localFolder));
    LogDebug("%s: called", name);
    LPSRestriction restriction = nullptr;
    LPENTRYLIST containers = nullptr;
    ULONG state = 0;
    HRESULT hr = serverFolder->GetSearchCriteria(MAPI_UNICODE, &restriction, &containers, &state);
    // The server's refusal counts as an error only if the local folder has criteria, or cannot be
    // asked. When the local call succeeds and brings neither restriction nor containers there is
    // nothing to fetch, and the result is S_OK. In the error cases the server's code is returned,
    // not the local one.
    if (FAILED(hr)) {
        LPSRestriction localRestriction = nullptr;
        LPENTRYLIST localContainers = nullptr;
        ULONG localState = 0;
        const HRESULT local =
            localFolder->GetSearchCriteria(MAPI_UNICODE, &localRestriction, &localContainers, &localState);
        const bool localHas = localRestriction != nullptr || localContainers != nullptr;
        MAPIFreeBuffer(localRestriction);
        MAPIFreeBuffer(localContainers);
        if (FAILED(local)) {
            LogWarning("%s: unable to get remote or offline search criteria: %s", name,
                       FormatResult(hr).Text());
            return hr;
        }
        if (localHas) {
            LogWarning("%s: unable to get remote search criteria: %s", name, FormatResult(hr).Text());
            return hr;
        }
        LogDebug("%s: no download for all messages folder", name);
        return S_OK;
    }
    LPSRestriction offline = nullptr;
    LPENTRYLIST offlineContainers = nullptr;
    LPSRestriction wrapped = nullptr;
    // The server's answer is outside input: a tree deeper than any client writes is refused before
    // any copy walks it.
    if (RestrictionDeeperThan(restriction, kSearchCriteriaDepthLimit)) {
        // Setting a failure here is what keeps the container copy and the local write below from
        // running.
        hr = MAPI_E_TOO_COMPLEX;
        LogWarning("%s: error mapping remote to offline restriction: %s", name, FormatResult(hr).Text());
    } else if (restriction != nullptr) {
        VynToOfflineTransformer transformer(profile, true);
        if (hr = CopyRestrictionTransformed(restriction, &offline, &transformer, nullptr); FAILED(hr)) {
            LogWarning("%s: error mapping remote to offline restriction: %s", name, FormatResult(hr).Text());
        }
    }
    if (SUCCEEDED(hr) && containers != nullptr) {
        VynToOfflineTransformer transformer(profile, true);
        if (hr = CopyEntryListTransformed(containers, &offlineContainers, &transformer, nullptr);
            FAILED(hr)) {
            LogWarning("%s: error mapping remote to offline containers: %s", name, FormatResult(hr).Text());
        }
    }
    if (SUCCEEDED(hr)) {
        // Unlike an upload from plain criteria, a search running on the server is restarted
        // locally.
        const ULONG flags = SearchFlagsOf(state, true);
        IMsgStore* store = profile != nullptr ? profile->GetOfflineMsgStore() : nullptr;
        // Runs on the translated containers, before they are set. Its result goes into both calls
        // below as a yes or no, so the wrapped and the plain path treat ownership alike.
        const int owned = RestrictToOwnedFolders(store, offlineContainers, flags);
        // GetOfflineMsgStore hands out a reference that is given back here, as soon as the
        // containers are dealt with.
        if (store != nullptr) {
            store->Release();
        }
        // One of the two branches sets the criteria. If wrapping fails nothing is set, rather than
        // falling back to the unwrapped restriction.
        if (RestrictionNeedsWrapping(offline)) {
            LogDebug("%s: need restriction wrapping", name);
            if (hr = WrapOfflineRestriction(offline, &wrapped); FAILED(hr)) {
                LogWarning("%s: unable to wrap offline restriction: %s", name, FormatResult(hr).Text());
            } else if (hr = SetOfflineSearchCriteria(localFolder, wrapped, offlineContainers, flags,
                                                     owned != 0);
                       FAILED(hr)) {
                LogWarning("%s: unable to set offline search criteria with wrapped restriction: %s", name,
                           FormatResult(hr).Text());
            }
        } else if (hr = SetOfflineSearchCriteria(localFolder, offline, offlineContainers, flags, owned != 0);
                   FAILED(hr)) {
            LogWarning("%s: unable to set offline search criteria: %s", name, FormatResult(hr).Text());
        }
        if (SUCCEEDED(hr)) {
            LogInfo("%s: success", name);
        }
    }
    MAPIFreeBuffer(wrapped);
    MAPIFreeBuffer(offline);
    MAPIFreeBuffer(offlineContainers);
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(containers);
    return hr;
}

HRESULT SyncFolderProps(IMAPIFolder* source, IMAPIFolder* destination, PropertyTransformer* transformer,
                        bool syncDisplayName, bool ignoreSetErrors) {
    char name[80];
    std::snprintf(name, sizeof name, "[SEID=%08X; DEID=%08X] SyncFolderProps", ObjectEntryIdHash(source),
                  ObjectEntryIdHash(destination));
    LogDebug("%s: called with syncDisplayName=%s", name, syncDisplayName ? "yes" : "no");
    // These tags name what is not copied, so asking for the display name means passing the list
    // that lacks it.
    const SyncTagList& list = FolderCopyExcludeTags();
    const HRESULT hr = SyncProps(source, destination, transformer,
                                 syncDisplayName ? list.ArrayWithoutDisplayName() : list.Array(), nullptr,
                                 false, false, ignoreSetErrors);
    if (FAILED(hr)) {
        LogWarning("%s: failed: %s", name, FormatResult(hr).Text());
    } else {
        LogDebug("%s: success", name);
    }
    return hr;
}

// Works in two phases: read the contents table and collect the entry IDs of messages that can go,
// then delete them in one call. The level decides how far it gets: 0x01 has a low bit set and is
// skipped at once, 0x10 passes that test and scans and reports but deletes nothing, and 0 does the
// whole job.
HRESULT CompactFolder(ProfileContext* profile, IMAPIFolder* folder, ULONG level) {
    if (folder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    char name[80];
    std::snprintf(name, sizeof name, "[FLEID=%08X] CompactFolder(%p)", ObjectEntryIdHash(folder),
                  static_cast<void*>(folder));
    if ((level & 0xF) != 0) {
        LogInfo("%s: skip due to syncLevel setting (%08X)", name, static_cast<unsigned>(level));
        return S_OK;
    }
    LogDebug("%s: called with level %08X", name, static_cast<unsigned>(level));

    // Kept as the name in the texts when the folder's own cannot be read.
    std::string folderName = "Unknown";
    {
        LPSPropValue display = nullptr;
        if (HrGetOneProp(folder, PR_DISPLAY_NAME_W, &display) == S_OK && display != nullptr) {
            std::string narrow;
            for (const char16_t* p = display->Value.lpszW; *p != 0; ++p) {
                // Narrowed one UTF-16 unit at a time for the log and the balloons, so "Büro" shows
                // as "B?ro" and a character outside the basic plane as two question marks.
                narrow.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
            }
            folderName = narrow;
        }
        MAPIFreeBuffer(display);
    }

    HRESULT hr = S_OK;
    // Filled during the scan and used after the table is released, so no deletion shifts the rows
    // while QueryRows is moving through them.
    std::vector<std::vector<BYTE>> doomed;
    LPMAPITABLE table = nullptr;
    if (hr = folder->GetContentsTable(MAPI_UNICODE, &table); FAILED(hr)) {
        LogWarning("%s: unable to get contents table: %s", name, FormatResult(hr).Text());
    } else {
        // The entry ID, and what tells whether the server already has everything of the message.
        SizedSPropTagArray<4> columns = {
            4, {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID, PR_OFFLINE_ACTIONS, PR_OFFLINE_MODIFIED_PROPERTIES}};
        if (hr = table->SetColumns(columns.AsTagArray(), 0); FAILED(hr)) {
            LogError("%s: unable to set contents table columns: %s", name, FormatResult(hr).Text());
        }
        ULONG count = 0;
        bool approximate = false;
        bool counted = false;
        if (SUCCEEDED(hr)) {
            // The count serves the progress text alone. A failure is kept out of `hr` and the scan
            // goes on without a total.
            const HRESULT counting = table->GetRowCount(0, &count);
            if (FAILED(counting)) {
                LogWarning("%s: unable to get row count: %s", name, FormatResult(counting).Text());
                count = 0;
            } else {
                counted = true;
                // MAPI_W_APPROX_COUNT is a success code, so it passes the FAILED test above and
                // has to be told apart here.
                approximate = counting == MAPI_W_APPROX_COUNT;
                LogDebug(
                    approximate ? "%s: folderName=%s; approxRowCount=%u" : "%s: folderName=%s; rowCount=%u",
                    name, folderName.c_str(), static_cast<unsigned>(count));
            }
        }
        unsigned seen = 0;
        // Not entered when the columns could not be set, because the row checks below rely on
        // their order.
        while (SUCCEEDED(hr)) {
            LPSRowSet rows = nullptr;
            // Also kept out of `hr`: the scan ends early, and the messages collected so far, each
            // judged by its own row, are still deleted.
            if (const HRESULT read = table->QueryRows(kCompactBatch, 0, &rows); FAILED(read)) {
                LogWarning("%s: unable to fetch table rows: %s", name, FormatResult(read).Text());
                break;
            }
            if (rows == nullptr || rows->cRows == 0) {
                FreeProws(rows);
                break;
            }
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SRow& row = rows->aRow[r];
                // Counts rows read, including those skipped or kept, so that the progress can
                // reach the table's row count.
                ++seen;
                if (row.cValues < columns.cValues) {
                    LogError("%s: incomplete row received", name);
                    continue;
                }
                // Values come in column order, and MAPI marks one it cannot supply by a tag of
                // type PT_ERROR. Comparing the full tag, here and for the other columns, keeps an
                // error code from being read as data.
                if (row.lpProps[0].ulPropTag != PR_ENTRYID) {
                    LogError("%s: entryid not found", name);
                    continue;
                }
                const SBinary& id = row.lpProps[0].Value.bin;
                const std::uint32_t hash = HashEntryId(id.cb, id.lpb);
                // A message somebody has open is left for a later run. Without a profile there is
                // no list of open objects to ask, and the test is passed over.
                if (profile != nullptr && profile->FindOpenObjectsIndex(id.cb, id.lpb)) {
                    LogDebug("%s: skip open message %08X", name, hash);
                    continue;
                }
                // Never uploaded, or with changes the server has not had yet: the only copy of
                // that data. Kept until a later compaction finds it synchronised.
                const bool uploaded = row.lpProps[1].ulPropTag == PR_REMOTE_OBJECT_ENTRYID;
                const bool pendingActions =
                    row.lpProps[2].ulPropTag == PR_OFFLINE_ACTIONS && row.lpProps[2].Value.l != 0;
                const bool pendingProps = row.lpProps[3].ulPropTag == PR_OFFLINE_MODIFIED_PROPERTIES &&
                                          row.lpProps[3].Value.MVl.cValues != 0;
                // A message goes only when all three agree: it has a server entry ID, its action
                // value is absent or 0, and its list of modified properties is absent or empty.
                // One with a server ID and a single modified property stays.
                if (!uploaded || pendingActions || pendingProps) {
                    LogInfo("%s: keep unsynchronised message %08X", name, hash);
                    continue;
                }
                // Copies the bytes, since the row's memory is gone after FreeProws.
                doomed.emplace_back(id.lpb, id.lpb + id.cb);
                LogDebug("%s: message %08X scheduled for removal", name, hash);
            }
            FreeProws(rows);
            // Reported once a batch, not once a row: 250 messages read in full batches show 100,
            // 200 and 250.
            const std::string progress =
                !counted      ? Filled(kTextCompactSeen, seen)
                : approximate ? Filled(kTextCompactSeenOfAbout, seen, static_cast<unsigned>(count))
                              : Filled(kTextCompactSeenOf, seen, static_cast<unsigned>(count));
            ShowTrayBalloon(Filled(kTextCompactProgressTitle, folderName.c_str()), progress,
                            kBalloonIconInformation, kBalloonSyncInformation, true, kBalloonPhaseNone);
        }
        table->Release();
    }
    // Reached with level 0 and a table that could be opened and set up; otherwise neither the key
    // nor a message is touched.
    if (SUCCEEDED(hr) && level == 0) {
        SizedSPropTagArray<1> key = {1, {PR_FOLDER_SYNC_KEY}};
        // The key is removed before the messages and even when none is to go, so it is already
        // gone if DeleteMessages fails. Failing to remove it is logged and does not stop the
        // deletion.
        if (const HRESULT deleted = folder->DeleteProps(key.AsTagArray(), nullptr); FAILED(deleted)) {
            LogWarning("%s: unable to delete folder sync keys: %s", name, FormatResult(deleted).Text());
        }
        if (!doomed.empty()) {
            std::vector<SBinary> entries;
            entries.reserve(doomed.size());
            for (std::vector<BYTE>& id : doomed) {
                // These entries borrow the bytes held in `doomed`, which must stay unchanged until
                // DeleteMessages returns.
                entries.push_back({static_cast<ULONG>(id.size()), id.data()});
            }
            ENTRYLIST list{static_cast<ULONG>(entries.size()), entries.data()};
            // This failure does go into `hr`, and so decides the closing balloon and the result. A
            // partial completion is a MAPI warning, not a failure, and is reported as done.
            if (hr = folder->DeleteMessages(&list, 0, nullptr, 0); FAILED(hr)) {
                LogWarning("%s: unable to delete messages: %s", name, FormatResult(hr).Text());
            }
        }
    }
    // Shown on success and failure alike once the level test is passed, including for a run that
    // only scanned. A missing title becomes an empty text, as Filled does for the body.
    ShowTrayBalloon(
        LoadLanguageString(kTextCompactTitle) != nullptr ? LoadLanguageString(kTextCompactTitle) : "",
        Filled(SUCCEEDED(hr) ? kTextCompactDone : kTextCompactFailed, folderName.c_str()),
        SUCCEEDED(hr) ? kBalloonIconInformation : kBalloonIconWarning, kBalloonSyncInformation, true,
        kBalloonPhaseNone);
    if (SUCCEEDED(hr)) {
        LogDebug("%s: success", name);
    } else {
        LogDebug("%s: failed: %s", name, FormatResult(hr).Text());
    }
    return hr;
}

}  // namespace sorvan
