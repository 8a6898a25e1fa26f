// The base of every object the offline side hands to the client (the store, folders, messages,
// tables, attachments, streams, advise sinks) and of the folder pair the synchroniser works on.
// Each wraps an object of the local store (its offline object; may be null) and gives, in one
// place:
// - a reference count that refuses a wrapper already being destroyed, so that registries (the
//   context's open objects, the store wrapper registry) can hand out wrappers found while another
//   thread destroys them. A wrapper starts with one reference; the Release that drops the last
//   one marks it dying (its count then stays negative, so TryAddRef refuses it) and calls
//   Destroy, which deletes it (a registered wrapper unregisters itself there);
// - an access lock with four ways of taking it: the message wrapper holds it shared through a
//   client's call; the synchroniser takes it only in the try-exclusive way, through the context;
// - the record of offline changes kept in private properties of the offline object: the tags
//   changed offline with a mask of offline actions, and the list of entry IDs removed offline;
//   each is read from the object once, on first use, and written only by its save;
// - which object produced the last error, for GetLastError.
//
// Every operation may be called from any thread. The count, the access lock's state and every
// flag read without the wrapper's mutex are atomic; the records change under the wrapper's own
// (recursive) mutex, held only for the update and the object's read or write, never together
// with another wrapper's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/base/sync/monitor.h"
#include "lib/base/sync/thread_annotations.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ProfileContext;
class Stream;

// Every wrapper answers this interface in QueryInterface with its GenericWrapper part (taking a
// reference), so code holding any MAPI object can tell a wrapper and reach its base.
inline constexpr IID IID_GenericWrapper = {
    0xE0D28805, 0xA320, 0x4094, {0x99, 0xFF, 0x69, 0xBF, 0x31, 0x9D, 0x51, 0x3F}};

// Which object a wrapper called last, so that GetLastError asks the one that failed.
enum class ErrorSource : int {
    kWrapper = 0,
    kOffline = 1,
    kServer = 2,
};

// The ways of taking a wrapper's access lock; the values are those the synchroniser passes.
enum class WrapperLockKind : int {
    kNone = 0,
    kShared = 1,        // waits while a writer holds it
    kTryShared = 2,     // fails while a writer holds it
    kExclusive = 3,     // waits until nobody holds it
    kTryExclusive = 4,  // fails while anybody holds it
};

class GenericWrapper {
public:
    // The offline action bits (PR_OFFLINE_ACTIONS).
    static constexpr ULONG SEARCH_CRITERIA_CHANGED = 0x01;
    static constexpr ULONG MESSAGE_SUBMITED = 0x02;
    static constexpr ULONG MESSAGE_SUBMIT_ABORTED = 0x04;
    static constexpr ULONG MESSAGE_FULL_SYNC = 0x08;
    static constexpr ULONG MESSAGE_RCPT_SYNC = 0x10;
    static constexpr ULONG MESSAGE_READ_FLAGS_SYNC = 0x20;
    static constexpr ULONG FOLDER_FULL_SYNC_UPLOAD = 0x40;
    static constexpr ULONG FOLDER_FULL_SYNC_DOWNLOAD = 0x80;

    // A wrapper over `offlineObject` (may be null; not counted here: the concrete wrapper holds
    // its own reference, or the caller keeps the object alive). The synchroniser makes plain ones
    // over objects it reads the changes of.
    explicit GenericWrapper(LPMAPIPROP offlineObject = nullptr) : owner_(offlineObject) {}
    GenericWrapper(const GenericWrapper&) = delete;
    GenericWrapper& operator=(const GenericWrapper&) = delete;

    // Told by the context when the profile goes offline, comes back online, or is about to close
    // the offline store (the wrapper then lets go of every reference to its offline object).
    // The base does nothing.
    virtual HRESULT GoOffline() { return S_OK; }
    virtual HRESULT GoOnline() { return S_OK; }
    virtual HRESULT ReleaseOffline() { return S_OK; }
    // The offline object's entry ID, the key under which the wrapper is registered with the
    // context's open objects; size 0: not registered. Fixed for the wrapper's life.
    virtual ULONG OfflineEntryIdSize() { return 0; }
    virtual const BYTE* OfflineEntryIdBytes() { return nullptr; }
    // The wrapper's state, one "key: value" line each; concrete wrappers append their own lines.
    virtual void Dump(Stream& stream);

    // ---- Reference count
    // A reference on a wrapper the caller knows to be alive; the new count.
    ULONG AddRef();
    // A reference unless the wrapper is dying: false then, and the count is as it was.
    bool TryAddRef();
    // Drops one reference; the last one marks the wrapper dying and calls Destroy.
    ULONG Release();
    std::int32_t ReferenceCount() const { return references_.load(std::memory_order_acquire); }

    // ---- Access lock
    // Takes the access lock in the given way; true when it is held (kNone: false).
    bool LockAccess(WrapperLockKind kind);
    // Gives back a lock taken in a shared or an exclusive way.
    void UnlockShared();
    void UnlockExclusive();
    // Whether threads wait for the access lock.
    bool HasLockWaiters();
    // The lock's state for tests and logs: readers, and whether a writer holds it.
    int AccessReaders();
    bool AccessWriteHeld();

    // ---- Tags changed offline and the offline actions
    // Adds tags to the set (a tag already there changes nothing).
    void AddModifiedPropTags(const SPropTagArray* tags);
    void AddModifiedPropTags(ULONG count, const ULONG* tags);
    // Sets action bits; marks the mask changed only when a bit was not set before.
    void AddOfflineActions(ULONG mask);
    // Clears action bits; marks the mask changed when one of them was set.
    void RemoveOfflineActions(ULONG mask);
    // Empties the set and the mask. With `markChanged` the next save writes the empty state
    // (deleting the properties); without, the stored properties stay as they are. Clearing an
    // empty state with `markChanged` marks nothing.
    void ClearModifiedProps(bool markChanged);
    bool HasModifiedProps();
    // The set or the mask differs from what is stored (nothing is read).
    bool HasUnsavedModProps() const;
    // A copy of the set (MAPI memory: more memory of `parent` when given, else its own buffer;
    // null when the set is empty) and the mask. With `clear`, once the copy is made, the state is
    // emptied, marked changed unless `quiet`. Outputs untouched on failure.
    [[nodiscard]] HRESULT TakeModifiedProps(LPSPropTagArray* tags, ULONG* actions, bool clear, bool quiet,
                                            void* parent = nullptr);
    // Writes the set and the mask when either changed (S_OK at once otherwise, the object not
    // touched); with `saveChanges` the object's SaveChanges(KEEP_OPEN_READWRITE) follows.
    // MAPI_E_INVALID_OBJECT without an offline object. A failed write or save leaves the state
    // marked changed, so the next save tries again; failed deletions are ignored.
    [[nodiscard]] HRESULT SaveModProps(bool saveChanges);
    // Takes the unsaved changes of every other wrapper of `open` (wrappers open on the same
    // offline object; last first), adds them here and saves, until a pass finds nothing changed.
    // The other wrappers' states are emptied without being marked changed.
    [[nodiscard]] HRESULT MergeAndSaveModProps(std::span<GenericWrapper* const> open, bool saveChanges);

    // ---- Entry IDs removed offline
    // Each ID is held once (compared without its four flag bytes): adding a present one changes
    // nothing, removing takes every copy out (a stored list that held copies heals). Removing an
    // absent one: MAPI_E_NOT_FOUND.
    [[nodiscard]] HRESULT AddOfflineRmEntry(ULONG size, const BYTE* entryId);
    [[nodiscard]] HRESULT RemoveOfflineRmEntry(ULONG size, const BYTE* entryId);
    bool HasOfflineRmEntry(ULONG size, const BYTE* entryId);
    // Deletes the stored property (its result ignored) and empties the list.
    [[nodiscard]] HRESULT ClearOfflineRmEntries();
    // Writes the list when it changed: the property, or its deletion for an empty list.
    [[nodiscard]] HRESULT SaveOfflineRmEntries();
    // The list's entries, in order (for dumps and tests).
    std::vector<std::vector<BYTE>> OfflineRmEntries();
    // A removed folder's sync key as last synchronised (PR_OFFLINE_REMOVED_KEYS, beside the list;
    // saved with it): set, or with no key dropped, for an ID the list holds (else
    // MAPI_E_NOT_FOUND). A key is answered only while its ID is listed; taking an ID out of the
    // list drops its key. A list stored without keys answers none.
    [[nodiscard]] HRESULT SetOfflineRmEntryKey(ULONG size, const BYTE* entryId,
                                               std::optional<std::uint64_t> key);
    std::optional<std::uint64_t> OfflineRmEntryKey(ULONG size, const BYTE* entryId);

    // ---- The last error's source
    ErrorSource LastErrorSource() const { return lastErrorSource_.load(std::memory_order_acquire); }
    void SetLastErrorSource(ErrorSource source) { lastErrorSource_.store(source, std::memory_order_release); }

protected:
    virtual ~GenericWrapper() = default;
    // Runs once, after the last Release. The default deletes the wrapper.
    virtual void Destroy() { delete this; }
    // The offline object changes (null: dropped, as ReleaseOffline does). The records keep what
    // they loaded.
    void SetOfflineObject(LPMAPIPROP object);
    LPMAPIPROP OfflineObject();

private:
    // The count of a dying wrapper: far enough below zero that no number of racing TryAddRef
    // calls brings it back above.
    static constexpr std::int32_t kDying = INT32_MIN / 2;

    // Each needs mutex_.
    void LoadModPropsLocked();
    void AddTagsLocked(ULONG count, const ULONG* tags);
    void AddActionsLocked(ULONG mask);
    void ClearModPropsLocked(bool markChanged);
    HRESULT WriteModPropsLocked();
    HRESULT SaveModPropsLocked(bool saveChanges);
    void LoadRmEntriesLocked();
    std::ptrdiff_t FindRmEntryLocked(ULONG size, const BYTE* entryId) const;
    void LoadRmKeysLocked();
    [[nodiscard]] HRESULT SaveRmKeysLocked();

    std::atomic<std::int32_t> references_{1};
    Monitor access_{1};
    int readers_ GUARDED_BY(access_) = 0;
    bool writer_ GUARDED_BY(access_) = false;

    std::recursive_mutex mutex_;
    LPMAPIPROP owner_;  // not counted
    // The tags changed offline, ascending, each once, and the action mask.
    std::vector<ULONG> tags_;
    ULONG actions_ = 0;
    bool modLoaded_ = false;
    std::atomic<bool> tagsChanged_{false};
    std::atomic<bool> actionsChanged_{false};
    std::vector<std::vector<BYTE>> removed_;
    bool rmLoaded_ = false;
    bool rmModified_ = false;
    // The removed folders' keys (their IDs listed in removed_ when answered), read on first use.
    std::vector<std::pair<std::vector<BYTE>, std::uint64_t>> rmKeys_;
    bool rmKeysLoaded_ = false;
    bool rmKeysModified_ = false;
    std::atomic<ErrorSource> lastErrorSource_{ErrorSource::kWrapper};
};

// Brackets a wrapper's call for the context: while any such call runs, the synchroniser's
// wake-ups are postponed. Active only when the context holds its offline store and the spooler
// side's server store (never without a context).
class WrapperCallGuard {
public:
    explicit WrapperCallGuard(ProfileContext* context);
    WrapperCallGuard(const WrapperCallGuard&) = delete;
    WrapperCallGuard& operator=(const WrapperCallGuard&) = delete;
    ~WrapperCallGuard();
    bool Active() const { return active_; }

private:
    ProfileContext* context_;
    bool active_ = false;
};

// One counted reference to a wrapper, given back when the holder goes.
class WrapperRef {
public:
    WrapperRef() = default;
    // Takes over a reference the caller holds.
    explicit WrapperRef(GenericWrapper* adopted) : wrapper_(adopted) {}
    WrapperRef(WrapperRef&& other) noexcept : wrapper_(other.wrapper_) { other.wrapper_ = nullptr; }
    WrapperRef& operator=(WrapperRef&& other) noexcept;
    ~WrapperRef() { Reset(); }

    GenericWrapper* Get() const { return wrapper_; }
    GenericWrapper* operator->() const { return wrapper_; }
    void Reset();

private:
    GenericWrapper* wrapper_ = nullptr;
};

// A wrapper's access lock and a reference, given back (the lock first) when the holder goes.
class WrapperLock {
public:
    WrapperLock() = default;
    // Takes over a reference the caller holds and tries to take the lock in the given way.
    WrapperLock(WrapperRef reference, WrapperLockKind kind);
    WrapperLock(WrapperLock&& other) noexcept;
    WrapperLock& operator=(WrapperLock&& other) noexcept;
    ~WrapperLock() { Reset(); }

    // What is held: kNone, kShared or kExclusive.
    WrapperLockKind Held() const { return held_; }
    GenericWrapper* Get() const { return reference_.Get(); }
    // Gives the lock back at once, keeping the reference.
    void Unlock();
    void Reset();

private:
    WrapperRef reference_;
    WrapperLockKind held_ = WrapperLockKind::kNone;
};

}  // namespace sorvan
