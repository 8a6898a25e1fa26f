// What a folder's contents table data and its views read of the folder and of its store. The
// server folder and the server store implement these; tests give doubles.
//
// Threading: every method may be called with the back end's mutex, the table data's lock and a
// view's lock held, so none may wait for another of those locks.
#pragma once

#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CBackEnd;
class NamedPropCache;

// Folder-kind bits the table reads.
inline constexpr ULONG kFolderKindSearch = 0x2;
inline constexpr ULONG kFolderKindSearchStopped = 0x10000;
inline constexpr ULONG kFolderKindCriteriaNeverSet = 0x400000;

// The store's side: the subscriptions of the views' sinks under a notification key, the support
// object that publishes under that key, and the cache of the last message opened.
class ContentsStore {
public:
    virtual ~ContentsStore() = default;

    // Subscribes `sink` for `mask` under the key `key` (`keySize` bytes).
    [[nodiscard]] virtual HRESULT Advise(ULONG keySize, const BYTE* key, ULONG mask, IMAPIAdviseSink* sink,
                                         ULONG_PTR* connection) = 0;
    [[nodiscard]] virtual HRESULT Unadvise(ULONG_PTR connection) = 0;
    // Not reference-counted; lives as long as the store.
    virtual IMAPISupport* Support() = 0;
    // Whether the open-message cache holds the message with this UID (bytes 28-31 of its entry
    // identifier); Reset empties it, so the next open reads the message afresh.
    virtual bool OpenMessageCacheHolds(ULONG uid) = 0;
    virtual void ResetOpenMessageCache() = 0;
};

// The folder's side.
class ContentsFolder {
public:
    virtual ~ContentsFolder() = default;

    // Not reference-counted; both live at least as long as the folder's table data.
    virtual CBackEnd* BackEnd() = 0;
    virtual ContentsStore* Store() = 0;
    virtual const StoreEntryId& EntryId() const = 0;
    // May be null.
    virtual NamedPropCache* Names() = 0;
    // The object flags of the folder (passed along with row fetches).
    virtual ULONG ObjectFlags() const = 0;
    // kFolderKind* bits.
    virtual ULONG FolderKind() const = 0;
};

}  // namespace sorvan
