// The one interface through which store objects, dialogs, the free/busy code and the address
// book reach the mail server. The server implementation owns one connection and serialises
// every operation on it; tests use FakeBackEnd (back_end_fake.h) instead.
//
// Shared contract of the operations:
// - Entry identifiers are 36-byte StoreEntryId values; an operation given an object type it does
//   not handle answers MAPI_E_NO_SUPPORT.
// - Every operation except QueryInterface, Reserved, UpdateTableRow and Unsupported holds the
//   back end's recursive first-in-first-out mutex for its whole exchange, reply parsing and
//   parser callbacks included.
// - Operations that read long replies (those taking a `retry` flag) treat MAPI_E_CORRUPT_DATA and
//   MAPI_E_NETWORK_ERROR as a broken connection: they disconnect and, unless `retry` says they
//   already are the rerun, run once more; a second failure is returned.
// - A lost connection is 0x800704D0 and is never replaced by an own code; a server refusal the
//   back end checks itself is one of the SORVAN_E_FAILED_ codes; memory exhaustion is
//   E_OUTOFMEMORY. Objects, tables and lists handed out belong to the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/sync/recursive_mutex.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/uid_array.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class BodyStructurePart;
class CommandBuffer;
class NamedPropCache;
class ProfileContext;
struct FilterProgress;

// Types of the store objects and tables that are built on top of the back end; the back end only
// passes them along or fills them.
class CMTableData;
class CTableData;
class OpenObjectsCallback;
class PropStreamList;
struct MessageSet;  // the deletion context of a folder's message operations

// The folders right below a folder: name (8-bit, as the server writes it) to entry identifier.
using FolderIdMap = std::map<std::string, StoreEntryId>;
// A folder's access list: identifier to rights text, both as the server writes them.
using AclMap = std::map<std::string, std::string>;

class CBackEnd : public IUnknown {
public:
    // Holds the back end's mutex for a scope. The mutex is recursive, so the holder's own
    // operations still run; everyone else's wait. A caller whose request and the read of its reply
    // are two operations (ReadFreeBusy, ReadRawResponse) holds one across both, so that no other
    // thread's command, and its reply, can come in between.
    class SCOPED_CAPABILITY ScopedLock {
    public:
        // The analysis cannot see that mutex_ is the back end's mutex.
        explicit ScopedLock(CBackEnd* backEnd) ACQUIRE(backEnd->backEndMutex_) NO_THREAD_SAFETY_ANALYSIS
            : mutex_(&backEnd->backEndMutex_) {
            mutex_->Lock();
        }
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;
        ~ScopedLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_->Unlock(); }

    private:
        RecursiveMutex* mutex_;
    };

    // How many threads wait for the mutex; for tests that need to know who queued first.
    int LockWaiters() { return backEndMutex_.LockWaiters(); }
    // Whether the calling thread holds the mutex (for the assertions of code that needs it held).
    bool MutexHeldByCaller() { return backEndMutex_.IsHeldByCaller(); }

    // No interface is offered, not even IUnknown: `*object` becomes null and the answer is
    // MAPI_E_NO_SUPPORT.
    [[nodiscard]] HRESULT QueryInterface(REFIID iid, void** object) override;
    // Under the mutex; a count that has reached 0 stays 0. Both return the new count.
    ULONG AddRef() override = 0;
    // Under the mutex; the last reference destroys the object, which logs out.
    ULONG Release() override = 0;
    // Kept for its place in the interface; does nothing and answers 0.
    virtual ULONG Reserved();

    // Session start: records whether the server offers ACL, sends the full session start with
    // the seventeen special folders (their identifiers land in the profile context) and gives
    // the calendar, contacts, journal, notes and tasks folders created by it their container
    // class. The first failure is returned.
    [[nodiscard]] virtual HRESULT OpenSession() = 0;

    // A new folder on the server (type 3), or a new message (5) or attachment (7) in memory.
    // `name` is the folder name (UTF-16 with flag 0x80000000, else 8-bit), a message's 16-byte
    // search key or an attachment's number; `extra` is a folder's optional comment or a
    // message's associated flag. Fills the new 36-byte identifier and the initial properties.
    [[nodiscard]] virtual HRESULT CreateObject(ULONG flags, const StoreEntryId& parent, StoreEntryId* created,
                                               PropValueList* props, ULONG objectType, ULONG folderType,
                                               const void* name, const void* extra) = 0;
    // The properties of the store, a folder, a message or an attachment. Flags: 0x1 modify, 0x2
    // fetch the real parent, 0x40000000 no stored property set, 0x08000000 embedded message.
    // `access` receives a store's or folder's PR_ACCESS; `recipients` receives a message's
    // recipient table (for an attachment it holds the parent's attachment table); `tree` receives
    // the body structure (holds it for an embedded message).
    [[nodiscard]] virtual HRESULT OpenObject(ULONG flags, const StoreEntryId& entryId, NamedPropCache* names,
                                             PropValueList* props, ULONG* access, CTableData** recipients,
                                             BodyStructurePart** tree, bool retry) = 0;
    // Every folder below `folder`, one object per folder handed to `callback`.
    [[nodiscard]] virtual HRESULT OpenAllFolders(ULONG flags, const StoreEntryId& folder,
                                                 OpenObjectsCallback* callback, bool retry) = 0;
    // Several messages of one folder in one round trip; 0x20000000 opens them without their bodies
    // (headers and properties only: no prefetch, no body values); with bodies, 0x04000000 reads
    // their attachments ahead too. The replies an earlier call read ahead are dropped first.
    [[nodiscard]] virtual HRESULT OpenObjects(ULONG flags, const StoreEntryId& folder, const UidArray& uids,
                                              NamedPropCache* names, OpenObjectsCallback* callback,
                                              bool retry) = 0;
    // Drops the replies OpenObjects read ahead (their messages were copied or given up).
    virtual void DropReadAhead() {}

    // Writes the changed and deleted properties and streams of a folder, message or attachment.
    // A message or attachment `parent` is turned into its message's folder in place. Flags of
    // both lists are cleared only on success.
    [[nodiscard]] virtual HRESULT SaveProps(StoreEntryId* parent, const StoreEntryId& entryId,
                                            PropValueList* props, PropStreamList* streams) = 0;
    // Stores a whole MIME message into `folder`. `uid` is 0 for a new message, which receives
    // the server's UID; `size` receives the stream's size (4 GiB or more: E_OUTOFMEMORY);
    // `date` may be null.
    [[nodiscard]] virtual HRESULT SaveMessage(const StoreEntryId& folder, ULONG* uid, IStream* message,
                                              ULONG* size, ULONG flags, const FILETIME* date) = 0;
    // The UID of the message of `folder` whose Message-ID field holds `messageId` (the highest
    // when several do): a save whose upload ended with no answer asks for it before it uploads
    // again, so that a message the server did store is replaced rather than stored twice.
    // MAPI_E_NOT_FOUND when none does; E_INVALIDARG for a null `uid` or a null or empty
    // identifier; otherwise the selection's or the search's failure. *uid is 0 unless S_OK.
    [[nodiscard]] virtual HRESULT FindMessageById(const StoreEntryId& folder, const char* messageId,
                                                  ULONG* uid) = 0;
    // Whether the server accepted a submission of the user's whose message carries `messageId`
    // (its own record, asked with "VYNSUBMITTED"): S_OK when it did, MAPI_E_NOT_FOUND when not;
    // E_INVALIDARG for a null or empty identifier; otherwise the command's failure. A message
    // found there was delivered, whatever copy of it is left in a folder.
    [[nodiscard]] virtual HRESULT FindSubmission(const char* messageId) = 0;

    // Kind 1: `stream` is the stream to fill and receives the one holding the data (perhaps a
    // new temporary-file stream, the old reference released). Kind 2: the property object is
    // released and replaced. `tag` names the property; its type (low 16 bits) is PT_STRING8,
    // PT_UNICODE or PT_BINARY.
    [[nodiscard]] virtual HRESULT OpenPropertyStream(const StoreEntryId& entryId, ULONG tag,
                                                     std::uint64_t placeholder, BodyStructurePart* part,
                                                     IUnknown** stream) = 0;
    // Loads a placeholder's value (its tag says property and type) from its body part, at most
    // `maxSize` bytes (0: any), allocated under `parent`.
    [[nodiscard]] virtual HRESULT LoadPropertyValue(const StoreEntryId& entryId, ULONG maxSize, void* parent,
                                                    BodyStructurePart* part, SPropValue* value) = 0;

    // Copies messages of `source` into `target`; the message list is read from `context` (none:
    // the whole folder). Copying into the IPM root is E_INVALIDARG.
    [[nodiscard]] virtual HRESULT CopyMessages(const StoreEntryId& source, const StoreEntryId& target,
                                               ULONG unused1, ULONG unused2, MessageSet* context) = 0;
    // Deletes one folder, or one message of a folder; anything else succeeds without a command.
    [[nodiscard]] virtual HRESULT DeleteObject(const StoreEntryId& entryId, const StoreEntryId& parent) = 0;
    // Mode 16 deletes the listed messages, mode 32 empties or deletes the folder and, with
    // `scan`, reports the open objects that died through `context` (filled only on success).
    // Another mode is E_INVALIDARG.
    [[nodiscard]] virtual HRESULT DeleteMessages(const StoreEntryId& folder, ULONG mode, MessageSet* context,
                                                 bool scan) = 0;

    // Hierarchy, contents, attachment, recipient, receive-folder and outgoing-queue table data.
    // `tree`, `uids` and `list` mean what the table type makes of them. An identifier that fails
    // IsValidEntryId is MAPI_E_INVALID_ENTRYID.
    [[nodiscard]] virtual HRESULT GetTable(ULONG tableType, ULONG flags, const StoreEntryId& entryId,
                                           void* tree, void* uids, void* list, NamedPropCache* names,
                                           CTableData** table) = 0;
    // Builds or refreshes one row of a hierarchy (1), contents (2) or attachment (4) table from
    // an open object. `row` and `capacity` are reused between calls. E_INVALIDARG without list,
    // buffer or table; another type is MAPI_E_NO_SUPPORT. Takes no mutex.
    [[nodiscard]] virtual HRESULT UpdateTableRow(ULONG tableType, ULONG access, const StoreEntryId& parent,
                                                 const StoreEntryId& entryId, const PropValueList& props,
                                                 SPropValue** row, ULONG* capacity, CTableData* table,
                                                 ULONG folderType) = 0;

    [[nodiscard]] virtual HRESULT StopSearch(const StoreEntryId& folder) = 0;
    // `restriction` and `folders` may be null.
    [[nodiscard]] virtual HRESULT SetSearchCriteria(const StoreEntryId& folder,
                                                    const SRestriction* restriction, const ENTRYLIST* folders,
                                                    ULONG searchFlags) = 0;
    [[nodiscard]] virtual HRESULT GetSearchCriteria(const StoreEntryId& folder, ULONG flags,
                                                    SRestriction** restriction, ENTRYLIST** folders,
                                                    ULONG* state, bool retry) = 0;
    // The folder tree's validity counter, 0xFFFFFFFF when it cannot be read.
    virtual ULONG GetTreeValidity(const StoreEntryId& folder) = 0;
    // Moves or renames a folder; `name` is PR_DISPLAY_NAME_W or PR_DISPLAY_NAME_A.
    [[nodiscard]] virtual HRESULT MoveFolder(const SPropValue& name, const StoreEntryId& folder,
                                             const StoreEntryId& newParent) = 0;
    // `containerClass` is PT_UNICODE or narrow.
    [[nodiscard]] virtual HRESULT SetFolderType(const SPropValue& containerClass,
                                                const StoreEntryId& folder) = 0;
    // Adds (`add` non-zero) or removes server flag bits on the listed messages (null: all).
    [[nodiscard]] virtual HRESULT SetMessageFlags(const StoreEntryId& folder, const ENTRYLIST* messages,
                                                  ULONG add, ULONG flags) = 0;
    // Kept for its place in the interface: MAPI_E_NO_SUPPORT.
    [[nodiscard]] virtual HRESULT Unsupported();
    // UIDs of `folder` matching prepared criteria (sorted for SearchOrSort when it is a sort).
    [[nodiscard]] virtual HRESULT Search(const StoreEntryId& folder, CommandBuffer& command,
                                         UidArray* uids) = 0;
    [[nodiscard]] virtual HRESULT SearchOrSort(const StoreEntryId& folder, CommandBuffer& command,
                                               UidArray* uids) = 0;
    // Contents rows of `uids` (null: all), with the items the table's views need. Flags:
    // 0x40000000 no stored properties, 0x2 parent, 0x20000000 no body structure nor header fields,
    // 0x10000000 UID list only; `save` 0x1 saves derived values.
    [[nodiscard]] virtual HRESULT FetchTableRows(const StoreEntryId& folder, ULONG flags, CMTableData* table,
                                                 const UidArray* uids, NamedPropCache* names, ULONG save,
                                                 bool retry) = 0;
    // Where message `uid` stands in a sorted view.
    [[nodiscard]] virtual HRESULT GetSortNeighbour(const StoreEntryId& folder, CommandBuffer& sort,
                                                   CommandBuffer& criteria, ULONG uid, UidArray* uids) = 0;

    // The server filter script, read into / written from a stream.
    [[nodiscard]] virtual HRESULT GetRules(IStream* script) = 0;
    [[nodiscard]] virtual HRESULT SetRules(IStream* script) = 0;
    // Folders shared by `user`.
    [[nodiscard]] virtual HRESULT ListShares(const char16_t* user, std::vector<std::u16string>* folders) = 0;
    [[nodiscard]] virtual HRESULT Unsubscribe(const StoreEntryId& folder) = 0;
    [[nodiscard]] virtual HRESULT Subscribe(const char16_t* user, const char16_t* folderPath) = 0;
    // Identifiers of a folder's children (the map is emptied first).
    [[nodiscard]] virtual HRESULT ListFolderIds(const StoreEntryId& folder, FolderIdMap* children,
                                                bool retry) = 0;
    [[nodiscard]] virtual HRESULT DeleteAcl(const StoreEntryId& folder, const char16_t* identifier) = 0;
    [[nodiscard]] virtual HRESULT SetAcl(const StoreEntryId& folder, ULONG flags, const char16_t* identifier,
                                         const char16_t* rights) = 0;
    // A folder's access list, identifier to rights; `identifier` (optional) narrows it to one.
    [[nodiscard]] virtual HRESULT GetAcl(const StoreEntryId& folder, ULONG* recursive,
                                         const char16_t* identifier, AclMap* acl) = 0;
    // The address-book folders as (owner, folder) pairs.
    [[nodiscard]] virtual HRESULT GetABContainers(std::vector<std::pair<ULONG, ULONG>>* containers) = 0;
    [[nodiscard]] virtual HRESULT SetABContainers(const std::vector<std::pair<ULONG, ULONG>>& containers) = 0;
    // Sends the free/busy request only; its reply is read with ReadRawResponse. The caller holds
    // the mutex across both calls so that no other command's reply comes in between.
    [[nodiscard]] virtual HRESULT ReadFreeBusy(std::uint64_t start, std::uint64_t end,
                                               const char* addresses) = 0;
    // The rest of the pending reply, rewound, or null when it cannot be read or is a refusal.
    virtual std::unique_ptr<StringStream> ReadRawResponse() = 0;
    [[nodiscard]] virtual HRESULT SetPublicFreeBusy(ULONG setting) = 0;
    [[nodiscard]] virtual HRESULT GetPublicFreeBusy(ULONG* setting) = 0;
    [[nodiscard]] virtual HRESULT SetPassword(const char16_t* oldPassword, const char16_t* newPassword) = 0;
    // Storage and message usage and limits; `root` may be empty.
    [[nodiscard]] virtual HRESULT GetQuota(const char* root, ULONG* storageUsed, ULONG* storageLimit,
                                           ULONG* messagesUsed, ULONG* messageLimit) = 0;
    // Ends the server session; the next command logs on again.
    [[nodiscard]] virtual HRESULT Logout() = 0;
    // The user's own rights on a folder; a failure to send is returned, `rights` untouched.
    [[nodiscard]] virtual HRESULT MyRightsAcl(const StoreEntryId& folder, ULONG* rights) = 0;
    // Closes the connection's socket between operations; the next command reconnects.
    virtual void AbortConnection() = 0;
    // Account information of `user` (null: oneself).
    [[nodiscard]] virtual HRESULT GetUserInfo(std::string* name, std::string* address, std::string* aliases,
                                              const char16_t* user) = 0;
    // Runs the server's filter `filterId` over `folder`, reporting the run's progress.
    [[nodiscard]] virtual HRESULT RunFilter(const char16_t* folder, std::int32_t filterId,
                                            FilterProgress* progress) = 0;
    // 1 with the five numbers of the last command's MODIFICATIONID, in the order received; 0,
    // outputs untouched, when its reply carried none.
    virtual int GetModificationId(ULONG* first, ULONG* second, ULONG* third, ULONG* fourth, ULONG* fifth) = 0;

    // ---- After the interface's slots: the requests the named-property cache makes directly
    // (CServerBackEnd gives their contracts). Both hold the mutex for their exchange; here they
    // answer MAPI_E_NO_SUPPORT.

    // "VYNGETID": the identifiers of names[positions[i]] go to tags[positions[i]]; *mapping is
    // sent and replaced by the reply's first number.
    [[nodiscard]] virtual HRESULT GetNamedPropIds(ULONG count, const ULONG* positions, const MAPINAMEID* const* names,
                                                  SPropTagArray* tags, ULONG* mapping, ULONG flags);
    // "VYNGETNAME": the names of the identifiers of tags[positions[i]] go to results[positions[i]],
    // chained to `results`.
    [[nodiscard]] virtual HRESULT GetNamesFromPropIds(ULONG count, const ULONG* positions, const ULONG* tags,
                                                      ULONG tagCount, const GUID* set, ULONG flags, ULONG mapping,
                                                      MAPINAMEID** results);

    // The server's own words of its refusal of this thread's last DeleteAcl, SetAcl or
    // SetPublicFreeBusy, fit to show (RefusalText); empty when that call went through, failed
    // without a refusal, or there was none. Here: empty.
    virtual std::u16string LastRefusalText() const;

protected:
    CBackEnd() = default;
    // Admits one thread at a time, strictly in arrival order; its holder may take it again.
    RecursiveMutex backEndMutex_{2};

    // Destroyed by the last Release only.
    virtual ~CBackEnd() = default;
};

}  // namespace sorvan
