// The back end over one server connection: every operation becomes one or a few commands on its
// CImapStub, one thread at a time (the mutex of CBackEnd). Made by CreateServerBackEnd, which
// connects, logs on and starts the session with the special folders before handing it out.
//
// Lock order: the back end's mutex, then the profile context's lock, and the profile's lock is
// never held across a round trip: the session start's answers are gathered first and stored in
// the profile afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mapi/common/backend/back_end.h"
#include "mapi/common/backend/completion_services.h"
#include "mapi/common/backend/prop_storage_factory.h"
#include "mapi/common/backend/reply_readers.h"
#include "mapi/protocol/reply/fetch_services.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/session/imap_stub.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

class CGenericProp;
class OpenObjectList;

class CServerBackEnd final : public CBackEnd {
public:
    // The longest server name kept, in UTF-16 units; a longer one is cut.
    static constexpr std::size_t kServerNameLimit = 127;

    // Connects, logs on and runs OpenSession. Throws CAException with the failing result (never
    // 0) when any step fails; the stub is gone by then. The stub reads the account from
    // `settings.context`, which must hold these settings.
    CServerBackEnd(const ConnectionSettings& settings, const MAPIUID& providerUid, const SBinary& storeEntryId);

    ULONG AddRef() override;
    ULONG Release() override;

    [[nodiscard]] HRESULT OpenSession() override;
    // Sends the server's folder type for the five container classes it knows (appointments,
    // contacts, journal, notes, tasks); any other class succeeds without a command.
    [[nodiscard]] HRESULT SetFolderType(const SPropValue& containerClass, const StoreEntryId& folder) override;
    [[nodiscard]] HRESULT Logout() override;
    void AbortConnection() override;
    int GetModificationId(ULONG* first, ULONG* second, ULONG* third, ULONG* fourth, ULONG* fifth) override;

    // ---- Creating and opening objects (server_back_end_objects.cpp).

    // A folder on the server (its name, UTF-16 with MAPI_UNICODE in `flags`, else 8-bit text of
    // the ANSI code page, converted and sent in modified UTF-7; a name too long for the wire is
    // STRSAFE_E_INSUFFICIENT_BUFFER; `extra` an optional comment), or a message (`name` its
    // 16-byte search key, `extra` null or a ULONG whose non-zero value makes it associated) or an
    // attachment (`name` a ULONG with its number) in memory. *props is replaced by the initial
    // list (emptied on failure).
    [[nodiscard]] HRESULT CreateObject(ULONG flags, const StoreEntryId& parent, StoreEntryId* created,
                                       PropValueList* props, ULONG objectType, ULONG folderType, const void* name,
                                       const void* extra) override;
    // A message comes back completed (see CompleteMessage), with its recipient table in
    // *recipients (a reference) and its tree in *tree (the caller's to delete). On failure *props
    // is emptied; MAPI_E_CORRUPT_DATA and MAPI_E_NETWORK_ERROR disconnect and rerun once.
    [[nodiscard]] HRESULT OpenObject(ULONG flags, const StoreEntryId& entryId, NamedPropCache* names,
                                     PropValueList* props, ULONG* access, CTableData** recipients,
                                     BodyStructurePart** tree, bool retry) override;
    [[nodiscard]] HRESULT OpenAllFolders(ULONG flags, const StoreEntryId& folder, OpenObjectsCallback* callback,
                                         bool retry) override;
    // The first failure of a message's completion is returned after the others were delivered;
    // plain bodies of at most 256 KiB of two or more "IPM.Note" messages are prefetched per
    // section; with 0x20000000 nothing is prefetched and the messages carry no body values.
    [[nodiscard]] HRESULT OpenObjects(ULONG flags, const StoreEntryId& folder, const UidArray& uids,
                                      NamedPropCache* names, OpenObjectsCallback* callback, bool retry) override;
    void DropReadAhead() override;
    // The object layer's maker of OLE attachment objects (kind 2 of OpenPropertyStream); not
    // owned, null (the default) makes kind 2 MAPI_E_NO_SUPPORT.
    void SetPropStorageFactory(PropStorageFactory* factory) { propStorage_ = factory; }
    // The calendar mapper, named-property look-up and note colour of message completion.
    void SetCompletionServices(MessageCompletionServices services);
    // An empty recipient table (PR_ROWID its index; Unicode columns with MAPI_UNICODE).
    [[nodiscard]] static HRESULT CreateRecipientTable(ULONG flags, CTableData** table);

    // ---- Table data (server_back_end_tables.cpp).

    // A message's attachments (4: one row per attachment part of `tree`, walked breadth first,
    // with its stored properties; the row count in *(ULONG*)list), recipients (8: the stored rows
    // of the message's list `list`, see RestoreStoredRecipients) and the store's receive folders
    // (16: the rows stored in the store's list `list`, then the four fixed rows) and a folder's
    // hierarchy (1: one level, or with flag 0x1 the whole tree; a listing cut short is read once
    // more on a new connection) and the outgoing queue (32: the folder's drafts, by UID, with their
    // flags, submit flags and dates; rerun once likewise). `uids` equal to 1 leaves an attachment
    // or recipient table empty. A folder's contents table is MAPI_E_NO_SUPPORT so far. A failed
    // fill releases the table; *table null.
    [[nodiscard]] HRESULT GetTable(ULONG tableType, ULONG flags, const StoreEntryId& entryId, void* tree, void* uids,
                                   void* list, NamedPropCache* names, CTableData** table) override;
    // Hierarchy (1), associated contents (2; a normal message's row belongs to the server-backed
    // contents table: MAPI_E_NO_SUPPORT) and attachment (4) rows, no mutex and no server; *row
    // (private heap) grows to the values needed.
    [[nodiscard]] HRESULT UpdateTableRow(ULONG tableType, ULONG access, const StoreEntryId& parent,
                                         const StoreEntryId& entryId, const PropValueList& props, SPropValue** row,
                                         ULONG* capacity, CTableData* table, ULONG folderType) override;

    // ---- Saving, copying and deleting (server_back_end_save.cpp).

    // One property stream of a save: changed (kPropChanged, its content sent as a literal; empty,
    // as an emptied value) or deleted (kPropDeleted).
    struct SaveStream {
        ULONG tag;
        ULONG flags;
        IStream* stream;
    };
    // Modes of DeleteMessages.
    static constexpr ULONG kDeleteListedMessages = 16;
    static constexpr ULONG kDeleteFolder = 32;

    // SavePropsAndStreams of the list's values and of the stream list (read through the registered
    // StreamListAccess; MAPI_E_NO_SUPPORT when none is registered), which is marked clean on
    // success.
    [[nodiscard]] HRESULT SaveProps(StoreEntryId* parent, const StoreEntryId& entryId, PropValueList* props,
                                    PropStreamList* streams) override;
    // "VYNSETFLD" (store, folder) or "VYNSETMSG" (message, attachment) of the streams and the
    // changed and deleted values of `props`, MIME-carried properties left out; nothing to send
    // succeeds without a command. Every stream is checked (E_INVALIDARG for a changed one without
    // a stream, its Stat's failure, E_OUTOFMEMORY from 4 GiB) before the first byte. A refusal
    // (SORVAN_E_FAILED_VYNSETFLD / _VYNSETMSG) is tried again after the retry wait, three
    // attempts in all, and the third refusal is returned. A failure after bytes went out
    // disconnects. On success the list drops its deleted entries and clears its flags.
    [[nodiscard]] HRESULT SavePropsAndStreams(StoreEntryId* parent, const StoreEntryId& entryId,
                                              PropValueList* props, std::span<const SaveStream> streams);
    // "VYNSAVE"; a new message's UID is read from the completion's APPENDUID, whatever came
    // before it (SORVAN_E_FAILED_VYNSAVE without one). A failure while the message goes out
    // disconnects.
    [[nodiscard]] HRESULT SaveMessage(const StoreEntryId& folder, ULONG* uid, IStream* message, ULONG* size,
                                      ULONG flags, const FILETIME* date) override;
    [[nodiscard]] HRESULT FindMessageById(const StoreEntryId& folder, const char* messageId,
                                          ULONG* uid) override;
    [[nodiscard]] HRESULT FindSubmission(const char* messageId) override;
    // The listed messages are copied folder by folder: one selection and one command per folder
    // they lie in.
    [[nodiscard]] HRESULT CopyMessages(const StoreEntryId& source, const StoreEntryId& target, ULONG unused1,
                                       ULONG unused2, MessageSet* context) override;
    [[nodiscard]] HRESULT DeleteObject(const StoreEntryId& entryId, const StoreEntryId& parent) override;
    // Mode kDeleteListedMessages expunges folder by folder as CopyMessages copies; the open
    // instances of each folder's messages are marked dead once its expunge succeeded. Mode
    // kDeleteFolder sends "VYNDELETE" with the context's flags; on success and with `scan`, the
    // open objects that died are marked (through the registered OpenObjectAccess;
    // MAPI_E_NO_SUPPORT when none is registered) and reported in the context (DeadMessage and
    // DeadFolder records): open folders below the deleted one, the deleted folder itself unless it
    // was only emptied, the open messages of any of them (an emptying that keeps associated
    // messages leaves the folder's own associated ones). Folders are walked before messages, so
    // the order in which they were opened does not matter. The outputs are filled only on
    // success; what the server deleted stays deleted when the walk fails.
    [[nodiscard]] HRESULT DeleteMessages(const StoreEntryId& folder, ULONG mode, MessageSet* context,
                                         bool scan) override;
    // The pause before a refused save is tried again (Sleep unless set); for tests.
    void SetRetryWait(std::function<void(std::uint32_t)> wait);

    // ---- Content of MIME parts (server_back_end_parts.cpp). `tag` names the property (PR_BODY
    // narrow or wide, PR_HTML, PR_ATTACH_DATA_BIN or _OBJ; its low 16 bits the type asked for);
    // a body is found in the message's tree `part`, attachment data is `part` itself. A missing
    // part, another tag (PR_RTF_COMPRESSED too) or the server's NIL: MAPI_E_NOT_FOUND. A reply
    // that cannot be followed disconnects (no rerun here). The size a body structure gives is an
    // upper bound of the decoded content, never its length.

    // Kind 1: a part up to 1 MiB is written into the caller's stream *stream, a larger one into a
    // new temporary file that replaces it (the caller's reference released); the stream comes
    // back rewound. Kind 2 (an OLE storage): the part goes to a new temporary file
    // (prefix "TMP", gone with its stream), and the factory's object over that stream replaces
    // *stream; the caller's object is released only then, so a failure leaves it in place
    // (no temporary name: the part drained, E_FAIL; no factory: MAPI_E_NO_SUPPORT before any
    // command). Another kind: E_NOINTERFACE.
    [[nodiscard]] HRESULT OpenPropertyStream(const StoreEntryId& entryId, ULONG tag, std::uint64_t placeholder,
                                             BodyStructurePart* part, IUnknown** stream) override;
    // value->ulPropTag says property and type; the data is allocated under `parent` (null: a
    // block of its own). E_OUTOFMEMORY without a command when the part (a wide PR_BODY: twice
    // the part) exceeds `maxSize` (0: any) or kPartValueLimit.
    [[nodiscard]] HRESULT LoadPropertyValue(const StoreEntryId& entryId, ULONG maxSize, void* parent,
                                            BodyStructurePart* part, SPropValue* value) override;
    // The whole part `part` of `message` unchanged in a new stream, rewound: up to 1 MiB in
    // memory (`name` "winmail.dat"), beyond in a temporary file whose path goes to `name` (MAX_PATH
    // bytes) and which goes with the stream's last reference.
    [[nodiscard]] HRESULT FetchPartStream(const StoreEntryId& message, BodyStructurePart* part, char* name,
                                          IStream** stream);

    // ---- Search, sort and folder maintenance (server_back_end_search.cpp). Operations on a
    // folder's messages select it first; a failed selection is returned before anything else is
    // sent.

    [[nodiscard]] HRESULT StopSearch(const StoreEntryId& folder) override;
    // "VYNSETSEARCH" of the selected search folder: "\Recursive" for RECURSIVE_SEARCH, the
    // (owner folder) pairs of the 36-byte entries of `folders` (others skipped; the IPM root sent
    // as the container), the criteria of `restriction` or "()". The restriction is written before
    // anything is sent: one without a criteria form is the writer's MAPI_E_TOO_COMPLEX. Sent
    // without the session's resend; a failure other than the lost connection is
    // SORVAN_E_FAILED_VYNSETSEARCH.
    [[nodiscard]] HRESULT SetSearchCriteria(const StoreEntryId& folder, const SRestriction* restriction,
                                            const ENTRYLIST* folders, ULONG searchFlags) override;
    // "VYNGETSEARCH" read by CSearchCriteriaParser (its results and outputs); a reply it rejects
    // or cannot read is rerun once (RunWithRerun).
    [[nodiscard]] HRESULT GetSearchCriteria(const StoreEntryId& folder, ULONG flags, SRestriction** restriction,
                                            ENTRYLIST** folders, ULONG* state, bool retry) override;
    // ReadTreeValidityReply's number; 0xFFFFFFFF for any failure.
    ULONG GetTreeValidity(const StoreEntryId& folder) override;
    // The name (PR_DISPLAY_NAME_W, or PR_DISPLAY_NAME_A read in the ANSI code page) goes in
    // modified UTF-7 as a literal; any other tag is E_INVALIDARG without a command; a name whose
    // encoding passes 1023 bytes is MAPI_E_STRING_TOO_LONG. Else CImapStub::RenameFolder's result,
    // but for a connection lost before the answer after which the new parent's listing shows the
    // folder under the new name: the server ran it, S_OK.
    [[nodiscard]] HRESULT MoveFolder(const SPropValue& name, const StoreEntryId& folder,
                                     const StoreEntryId& newParent) override;
    // CImapStub::StoreFlags after the selection (an empty list sends nothing more).
    [[nodiscard]] HRESULT SetMessageFlags(const StoreEntryId& folder, const ENTRYLIST* messages, ULONG add,
                                          ULONG flags) override;
    // The prepared command's UIDs after the selection (Search presizes *uids to the folder's
    // message count, at most 65,536). A failed selection leaves *uids untouched; any
    // later failure leaves it empty.
    [[nodiscard]] HRESULT Search(const StoreEntryId& folder, CommandBuffer& command, UidArray* uids) override;
    [[nodiscard]] HRESULT SearchOrSort(const StoreEntryId& folder, CommandBuffer& command,
                                       UidArray* uids) override;
    // `sort` " UTF-8 NEIGHBOR <uid>", a blank and `criteria` when it is not empty, " UID 1:*", run
    // by SearchOrSort. E_INVALIDARG for an empty sort buffer.
    [[nodiscard]] HRESULT GetSortNeighbour(const StoreEntryId& folder, CommandBuffer& sort, CommandBuffer& criteria,
                                           ULONG uid, UidArray* uids) override;

    // Under the mutex, in a batch of the table data (a fetch loads rows, it announces no
    // change, and no neighbour query may go out inside the reply): nothing for the shared
    // container or an empty UID list; else the selection, then with 0x10000000 and no list the
    // table's UID list (ContentsTableAccess::loadUids), otherwise one "UID FETCH" whose rows go
    // into the table. Messages with a calendar or vCard part are completed first (calendar
    // import, contact fix, attachment flag, note colour; saved with `save` 0x1), stopping at the
    // first failure, rows already stored staying. A broken reply disconnects and, unless
    // `retry`, runs once more. MAPI_E_NO_SUPPORT when no contents layer registered its access.
    [[nodiscard]] HRESULT FetchTableRows(const StoreEntryId& folder, ULONG flags, CMTableData* table,
                                         const UidArray* uids, NamedPropCache* names, ULONG save,
                                         bool retry) override;

    // ---- Rights, shares, rules, free/busy and account operations (server_back_end_account.cpp).
    // Each holds the mutex for its whole exchange. User texts that name accounts go to the server
    // in US-ASCII (a name with another character is refused with the conversion's failure before
    // anything is sent, never sent with '?' in its place), folder paths in modified UTF-7; each
    // at most 1023 bytes (else HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)). Replies the back
    // end checks itself are read by the readers of reply_readers.h.

    // The filter script: a literal copied unchanged into `script` from its start (the script
    // replaces what it held), which is then cut to it and rewound. A reply without a script
    // leaves `script` untouched; a refusal is returned (a refusal after the script too).
    [[nodiscard]] HRESULT GetRules(IStream* script) override;
    // Sends the whole of `script` (from its position: callers rewind it) as the new filter
    // script. E_OUTOFMEMORY for 4 GiB or more; the refusal of the announcement or of the script.
    [[nodiscard]] HRESULT SetRules(IStream* script) override;
    [[nodiscard]] HRESULT ListShares(const char16_t* user, std::vector<std::u16string>* folders) override;
    [[nodiscard]] HRESULT Unsubscribe(const StoreEntryId& folder) override;
    // The folders right below `folder` by name (UTF-8), read again once after a reply the parser
    // cannot follow (RunWithRerun). *children is replaced only on success.
    [[nodiscard]] HRESULT ListFolderIds(const StoreEntryId& folder, FolderIdMap* children, bool retry) override;
    // A refusal naming an unknown user or share is SORVAN_E_SUBSCRIBE_INVALID_USER or _SHARE.
    [[nodiscard]] HRESULT Subscribe(const char16_t* user, const char16_t* folderPath) override;
    [[nodiscard]] HRESULT DeleteAcl(const StoreEntryId& folder, const char16_t* identifier) override;
    // `flags` 1 (\Recursive) applies the entry to the folders below too. Without both texts
    // only the flag is sent.
    [[nodiscard]] HRESULT SetAcl(const StoreEntryId& folder, ULONG flags, const char16_t* identifier,
                                 const char16_t* rights) override;
    // *recursive and *acl are written only on success (ReadAclReply).
    [[nodiscard]] HRESULT GetAcl(const StoreEntryId& folder, ULONG* recursive, const char16_t* identifier,
                                 AclMap* acl) override;
    [[nodiscard]] HRESULT GetABContainers(std::vector<std::pair<ULONG, ULONG>>* containers) override;
    [[nodiscard]] HRESULT SetABContainers(const std::vector<std::pair<ULONG, ULONG>>& containers) override;
    // Sends only: the caller holds a ScopedLock across this call and ReadRawResponse.
    [[nodiscard]] HRESULT ReadFreeBusy(std::uint64_t start, std::uint64_t end, const char* addresses) override;
    std::unique_ptr<StringStream> ReadRawResponse() override;
    [[nodiscard]] HRESULT SetPublicFreeBusy(ULONG setting) override;
    // Kept per calling thread: another thread's call neither replaces nor clears it.
    std::u16string LastRefusalText() const override;
    [[nodiscard]] HRESULT GetPublicFreeBusy(ULONG* setting) override;
    [[nodiscard]] HRESULT SetPassword(const char16_t* oldPassword, const char16_t* newPassword) override;
    // The outputs are written only when the reply names both resources; S_FALSE otherwise.
    [[nodiscard]] HRESULT GetQuota(const char* root, ULONG* storageUsed, ULONG* storageLimit, ULONG* messagesUsed,
                                   ULONG* messageLimit) override;
    // The granted set of the user's own rights; every failure, the send's included, is returned
    // with *rights untouched.
    [[nodiscard]] HRESULT MyRightsAcl(const StoreEntryId& folder, ULONG* rights) override;
    // The server's answers about a user (success or refusal) are kept for kUserInfoLifetime
    // seconds by the name, in any letter case, and given again without a command; a lost
    // connection is never kept. The outputs may be null.
    [[nodiscard]] HRESULT GetUserInfo(std::string* name, std::string* address, std::string* aliases,
                                      const char16_t* user) override;
    [[nodiscard]] HRESULT RunFilter(const char16_t* folder, std::int32_t filterId, FilterProgress* progress) override;

    // How long an answer of GetUserInfo is kept, in seconds.
    static constexpr std::int64_t kUserInfoLifetime = 300;

    // ---- Asked directly by the named-property cache and the server-backed contents table.

    // "VYNGETID" of names[positions[i]] for i below `count` (MAPI_CREATE in `flags` creates
    // missing mappings). `tags` gives both the number of names and the results: the entry at each
    // of the `count` positions receives its identifier in the identifier half, or 0 when the server
    // answered a number outside 0x8000-0xFFFE or none at all; no other entry is written, and a
    // surplus number is ignored. *mapping is sent and then replaced by the reply's first number.
    // E_INVALIDARG for a null pointer, no names or a position past the tags; the lost connection;
    // SORVAN_E_FAILED_VYNGETID for any other failure of the reply.
    [[nodiscard]] HRESULT GetNamedPropIds(ULONG count, const ULONG* positions, const MAPINAMEID* const* names,
                                          SPropTagArray* tags, ULONG* mapping, ULONG flags) override;
    // "VYNGETNAME" of the identifiers of tags[positions[i]] for i below `count` (`set` null: any
    // set; `flags` CImapStub::kNamesNoStrings / kNamesNoIds). `results` has `tagCount` entries and
    // is a MAPI allocation: the records and their names are chained to it, and results[positions[i]]
    // points at the i-th name once it is read (a NIL answer leaves it as it was). A malformed
    // answer (ReadNamesReply) keeps the names read so far and gives SORVAN_E_FAILED_VYNGETNAME, as
    // does a refusal; the lost connection; E_INVALIDARG for a null pointer, no identifiers or a
    // position past the tags; the allocation's failure.
    [[nodiscard]] HRESULT GetNamesFromPropIds(ULONG count, const ULONG* positions, const ULONG* tags, ULONG tagCount,
                                              const GUID* set, ULONG flags, ULONG mapping,
                                              MAPINAMEID** results) override;
    // Selects `folder` and reads all its UIDs ("UID SEARCH ALL") into *uids. A failed selection
    // is returned with *uids untouched; a failed search (or E_OUTOFMEMORY) leaves *uids empty.
    [[nodiscard]] HRESULT LoadAllUids(UidArray* uids, const StoreEntryId& folder);

    const std::u16string& ServerName() const { return serverName_; }
    std::uint16_t Port() const { return port_; }
    std::uint32_t ConnectionFlags() const { return connectionFlags_; }
    const MAPIUID& ProviderUid() const { return providerUid_; }
    const std::vector<BYTE>& StoreEntryIdBytes() const { return storeEntryId_; }
    ProfileContext* Context() const { return context_; }
    // The session's stub, for fuzz targets that play a server's replies from memory
    // (CProtocolStub::AttachStreamForTesting). The caller holds the back end's mutex meanwhile.
    CImapStub& StubForTesting() { return *stub_; }

    // `name` cut to kServerNameLimit units.
    static std::u16string CutServerName(std::u16string_view name);

private:
    ~CServerBackEnd() override;
    // One attempt of a property save; the refusal is `refused`.
    [[nodiscard]] HRESULT SendPropertySave(const char* word, const StoreEntryId& parent, ULONG first, ULONG second,
                                           PropValueList* props, std::span<const SaveStream> streams,
                                           const std::vector<std::uint64_t>& sizes, HRESULT refused);
    // The store-level columns of every hierarchy, contents and attachment row.
    void AddStoreColumns(class TableRowBuilder& row);
    [[nodiscard]] HRESULT FillReceiveFolders(PropValueList* store, CTableData* table);
    [[nodiscard]] HRESULT FillHierarchy(ULONG flags, const StoreEntryId& folder, CTableData* table);
    [[nodiscard]] HRESULT FillOutgoingQueue(ULONG flags, const StoreEntryId& folder, CTableData* table);
    // Kind 2 of OpenPropertyStream, under the mutex.
    [[nodiscard]] HRESULT OpenOleProperty(const StoreEntryId& entryId, ULONG tag, BodyStructurePart* part,
                                          IUnknown** object);
    // One attempt of FetchTableRows after the selection, into `rows`.
    [[nodiscard]] HRESULT FetchContentsRows(const StoreEntryId& folder, ULONG flags, TableFetchItems items,
                                            ITableData* rows, const UidArray* uids, NamedPropCache* names,
                                            ULONG save);
    // A message FetchTableRows set aside, completed and stored as a row of `rows`.
    [[nodiscard]] HRESULT CompleteContentsRow(const StoreEntryId& folder, NamedPropCache* names, ULONG save,
                                              PropValueList* list, BodyStructurePart* root, ITableData* rows);
    [[nodiscard]] HRESULT FillAttachmentRows(ULONG flags, const StoreEntryId& message, BodyStructurePart* tree,
                                             NamedPropCache* names, CTableData* table, ULONG* count, bool retry);
    // The whole stream, from its start, onto the connection but its last piece, which is left in
    // `held` (emptied first) for the caller to send with what follows it.
    [[nodiscard]] HRESULT CopyStreamToConnection(IStream* stream, std::string* held);
    // Parts of CreateObject and OpenObject, under the mutex.
    [[nodiscard]] HRESULT CreateFolderObject(ULONG flags, const StoreEntryId& parent, ULONG folderType,
                                             const void* name, const void* comment, StoreEntryId* entryId,
                                             std::unique_ptr<PropValueList>* initial);
    [[nodiscard]] HRESULT OpenFolderObject(ULONG flags, const StoreEntryId& entryId, PropValueList* props,
                                           ULONG* access);
    [[nodiscard]] HRESULT OpenMessageObject(ULONG flags, const StoreEntryId& entryId, NamedPropCache* names,
                                            PropValueList* props, CTableData** recipients, BodyStructurePart** tree);
    [[nodiscard]] HRESULT OpenAttachmentObject(ULONG flags, const StoreEntryId& entryId, PropValueList* props,
                                               CTableData** attachments);
    [[nodiscard]] HRESULT OpenMessagesOnce(ULONG flags, const StoreEntryId& folder, const UidArray& uids,
                                           NamedPropCache* names, OpenObjectsCallback* callback);
    // Completes a fetched message: stored recipients (RestoreStoredRecipients), bodies as
    // placeholders, its code page, the prepared values, the calendar import, the vCard fix, the
    // attachment flag and the note colour; saved at once when it was touched and opened to modify.
    [[nodiscard]] HRESULT CompleteMessage(const StoreEntryId& parent, const StoreEntryId& message, ULONG flags,
                                          NamedPropCache* names, ITableData* recipients, PropValueList* list,
                                          BodyStructurePart* root, bool untouched, std::span<const SPropValue> prepared);
    [[nodiscard]] HRESULT ImportCalendarPart(const StoreEntryId& message, BodyStructurePart& part,
                                             ITableData* recipients, NamedPropCache* names, PropValueList* list,
                                             bool untouched);
    // A numbered named property's identifier: the injected look-up, else the store's cache.
    bool FindNumberedId(NamedPropCache* names, const GUID& set, ULONG number, std::uint16_t* id);
    void ClearSingleContactFlag(PropValueList* list, NamedPropCache* names);
    void SetDefaultNoteColor(PropValueList* list, NamedPropCache* names);
    // What a read-ahead of messages fetches beside their headers, each item for many messages in
    // one command: body sections (and their MIME headers), and attachments' stored properties by
    // attachment number. `budget` is what the bodies may still take, in bytes.
    struct Prefetch {
        std::map<std::string, UidArray> sections;
        std::map<ULONG, UidArray> partProps;
        std::uint64_t budget = 0;
    };
    static void NotePrefetch(PropValueList& list, BodyStructurePart& tree, ULONG uid, Prefetch* prefetch);
    static void NoteAttachmentPrefetch(BodyStructurePart& tree, ULONG uid, Prefetch* prefetch);
    // Notes one part's section (and MIME header) when it fits the budget; false when it does not.
    static bool NotePart(const BodyStructurePart& part, ULONG uid, Prefetch* prefetch);
    // The attachments of `tree` in the attachment table's order, each given its number (breadth
    // first from the root, an attachment's own parts not walked, a number once given kept).
    static std::vector<BodyStructurePart*> NumberAttachments(BodyStructurePart* tree);
    // Keeps the refusal text of `reply` (RefusalText) for the calling thread when `result`
    // failed, and forgets it otherwise.
    void KeepRefusal(HRESULT result, std::string_view reply);
    // DeleteAcl's, SetAcl's and SetPublicFreeBusy's exchange after the command's checks: `send`
    // sends it, then its reply is read whole and a refusal's text kept.
    [[nodiscard]] HRESULT SendAndKeepRefusal(const std::function<HRESULT()>& send);
    // OpenSession's work, which may throw.
    [[nodiscard]] HRESULT StartSession();
    // Search, SearchOrSort and LoadAllUids: the selection (a failure returned with *uids
    // untouched), then `search` into the emptied array (presized to the folder's message count),
    // emptied again on failure.
    [[nodiscard]] HRESULT SearchSelected(const StoreEntryId& folder, UidArray* uids, bool presize,
                                         const std::function<HRESULT(UidArray*)>& search);

    MAPIUID providerUid_;
    std::vector<BYTE> storeEntryId_;
    ProfileContext* context_;
    ULONG references_ = 1;
    std::u16string serverName_;
    std::uint16_t port_;
    std::uint32_t connectionFlags_;
    std::unique_ptr<CImapStub> stub_;
    // Folder identifier to display name: the hierarchy reader fills it, the contents and message
    // readers give a message its folder's name from it. Lives as long as the back end.
    FolderNameMap folderNames_;
    // GetUserInfo's answers by user name (lower case; "" for oneself).
    struct UserInfoRecord {
        std::int64_t time = 0;  // seconds, of the injectable system clock
        HRESULT result = S_OK;
        std::string name;
        std::string address;
        std::string aliases;
    };
    std::map<std::string, UserInfoRecord> userInfo_;
    std::function<void(std::uint32_t)> retryWait_;
    MessageCompletionServices services_;
    PropStorageFactory* propStorage_ = nullptr;
    // The note colour read once from the registry (-1 until then).
    std::int64_t noteColor_ = -1;
    // LastRefusalText's texts by thread; a thread's entry goes when its call succeeds.
    mutable std::mutex refusalMutex_;
    std::map<std::thread::id, std::u16string> refusals_;
};

// The object layer's stream list, which lies above the back end, read by SaveProps through
// functions that layer registers at start-up: `read` gives the list's entries as SaveStream
// records (no reference added; E_INVALIDARG for an entry that is neither a stream nor a storage,
// or supplies no stream), `markClean` drops the deleted entries and clears the changed flags after
// a save.
struct StreamListAccess {
    HRESULT (*read)(PropStreamList* list, std::vector<CServerBackEnd::SaveStream>* streams) = nullptr;
    void (*markClean)(PropStreamList* list) = nullptr;
};
void RegisterStreamListAccess(const StreamListAccess& access);

// The contents table data (mapi/common/contents), which lies above the back end, as
// FetchTableRows reaches it, through functions that layer registers at start-up: `rows` is the
// table data as the ITableData that stores rows, `beginBatch` starts a batch (false when one was
// already running, which the caller then leaves alone), `endBatch` ends it, `loadUids` loads the
// UID list when it was never loaded, `fetchItems` what a row fetch asks the server for
// (table_header_fields.h; kFetchEverything when not given).
struct ContentsTableAccess {
    ITableData* (*rows)(CMTableData* table) = nullptr;
    bool (*beginBatch)(CMTableData* table) = nullptr;
    void (*endBatch)(CMTableData* table) = nullptr;
    HRESULT (*loadUids)(CMTableData* table) = nullptr;
    TableFetchItems (*fetchItems)(CMTableData* table) = nullptr;
};
void RegisterContentsTableAccess(const ContentsTableAccess& access);

// The store's open objects (mapi/common/object), which lie above the back end, as DeleteMessages
// marks the ones that died, through functions that layer registers at start-up. Marks (object
// flag 0x4000) are set under the list's own lock.
// `markInstances`: every open instance of the object (type, owner, object and folder numbers)
// marked. `next`: the next open object (from the head when `first`) with a reference added and
// its entry identifier in *entryId; null at the end. `isMarked`: whether it is marked already.
// `mark`: marks it. `liesBelow`: the folder's own test, S_OK when it lies below `ancestor`,
// S_FALSE when not, or a failure. `release`: drops a reference `next` added.
struct OpenObjectAccess {
    void (*markInstances)(OpenObjectList* list, const StoreEntryId& entryId) = nullptr;
    CGenericProp* (*next)(OpenObjectList* list, bool first, StoreEntryId* entryId) = nullptr;
    bool (*isMarked)(OpenObjectList* list, CGenericProp* object) = nullptr;
    void (*mark)(OpenObjectList* list, CGenericProp* object) = nullptr;
    HRESULT (*liesBelow)(OpenObjectList* list, CGenericProp* folder, const StoreEntryId& ancestor) = nullptr;
    void (*release)(OpenObjectList* list, CGenericProp* object) = nullptr;
};
void RegisterOpenObjectAccess(const OpenObjectAccess& access);

// The recipient rows stored with a message (PR_RECIPIENTS_DATA) brought into its recipient table,
// which holds the rows its header gave. A stored set of only blind copies beside other rows (what
// a message of more than kStoredRowsLimit recipients stores) replaces just the table's blind
// copies; any other set of at most kStoredRowsLimit rows replaces the table. PR_ROWID is numbered
// 0 to n-1 afterwards. A larger set that is not all blind copies leaves the table as it is.
[[nodiscard]] HRESULT RestoreStoredRecipients(const SPropValue& stored, ITableData* table);

// The rule of the operations that read long replies: MAPI_E_CORRUPT_DATA or MAPI_E_NETWORK_ERROR
// from `run` means the connection is out of step with the reply, so the stub is disconnected and,
// unless `retry` says this already is the rerun, `run` runs once more (its argument says whether
// it is the rerun); the second result is returned as it is.
[[nodiscard]] HRESULT RunWithRerun(CImapStub& stub, bool retry, const std::function<HRESULT(bool)>& run);

// Makes a connected, logged-on back end: S_OK with *backEnd holding one reference; otherwise the
// failing step's result (E_OUTOFMEMORY when memory ran out) with *backEnd null. E_INVALIDARG
// without an output or a profile context.
[[nodiscard]] HRESULT CreateServerBackEnd(const ConnectionSettings& settings, const MAPIUID& providerUid,
                                          const SBinary& storeEntryId, IUnknown** backEnd);

}  // namespace sorvan
