// The server session: a CProtocolStub that speaks the server's IMAP dialect.
//
// Every command goes the same way: clear the prefetched replies when it changes server state,
// take a new tag (NextTag(1)), build the whole command ("<tag> <command>\r\n", literals
// included), send it once with SendCommand and read the reply with ReceiveResponse (or a reader
// of its own that ends at the same completion line).
//
// SendCommand recovers from a lost connection: when the send fails it connects and logs on again
// (Relogon), selects the folder selected before and sends the same bytes again, with the tag they
// were built with. Only the send is retried: a reply that fails disconnects, so the next
// command's send fails at once and takes that path. Recovery does not nest: the commands sent
// while it runs (the logon's, the selection) are not retried themselves.
//
// The session remembers the folder selected last, so that "VYNSELECT" goes out only when the
// folder changes, and the MODIFICATIONID item of the last completion line, which the back end
// reads after a command that changed an object.
//
// Logon, the session start, the capability query and the user information are in
// imap_logon.cpp, session_start.cpp and user_info.cpp.
//
// One thread at a time uses a session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/protocol/session/table_header_fields.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/uid_array.h"

namespace sorvan {

// A special folder of the full session start. The server creates the folder when it is missing
// and reports its id and status.
struct SpecialFolder {
    // Status words: in, the folder is hidden (or 0); out, what the server did.
    static constexpr std::uint32_t kHidden = 1;
    static constexpr std::uint32_t kExists = 2;
    static constexpr std::uint32_t kCreated = 4;
    static constexpr std::uint32_t kError = 8;

    // The name as the server knows it (8-bit; no CR, LF or NUL).
    std::string name;
    std::uint32_t status = 0;
    // Receives the folder's id; may be null.
    std::uint32_t* id = nullptr;
};

// The process-wide first-logon flag: set, a failed connect or logon may show one message box,
// which clears it; every Logon clears it when it ends. It starts set; the transport sets it
// again before it logs on to submit a message.
void SetFirstLogonFlag(bool set);
bool FirstLogonFlag();

// The calendar options of an account: four numbers and two texts whose meaning is the callers'.
struct CalendarOptions {
    std::int32_t numbers[4] = {};
    std::string first;
    std::string second;
};

// Where a server-side filter run stands.
struct FilterProgress {
    std::string status;
    std::u16string folder;
    std::uint32_t count = 0;
    std::uint32_t total = 0;
    std::uint32_t moved = 0;
    std::uint32_t discarded = 0;
};

class CImapStub : public CProtocolStub {
public:
    // The completion checks of ReceiveResponse.
    static constexpr std::int32_t kResponseModeNormal = 0;
    static constexpr std::int32_t kResponseModeContinuation = 1;  // "+ " completes with success
    static constexpr std::int32_t kResponseModeSubscribe = 2;     // refused subscriptions told apart
    static constexpr std::int32_t kResponseModeCommand = 3;       // as 0; set after a continuation
    // The largest number of UIDs a copy reply may name (ReadCopyResponse).
    static constexpr std::size_t kMaxCopiedUids = 1u << 20;
    // The buffer the user information is read into.
    static constexpr std::int32_t kUserInfoBufferSize = 6144;
    // The longest display name and address GetUserInfo hands out, in bytes.
    static constexpr std::size_t kUserInfoItemLimit = 1023;

    explicit CImapStub(ProfileContext* context);
    // With settings of its own in place of the context's (see CProtocolStub).
    CImapStub(ProfileContext* context, const ConnectionSettings& settings);
    // Logs out (when logged on) and disconnects.
    ~CImapStub() override;

    StubKind Kind() const override { return StubKind::kSession; }

    // Opens the connection with logging; a failure shows the connect box once per logon.
    [[nodiscard]] HRESULT ConnectToServer(const WCHAR* host, std::uint16_t port, std::uint32_t tls) override;
    // Connects when needed, announces the client, authenticates with the configured method,
    // starts the session (short form), reports the password state and the quota. A password
    // that the ANSI code page and UTF-8 write differently and that the server refuses is tried
    // once in the other form (never for GSSAPI), the form that worked kept in the profile
    // context; DIGEST-MD5 logs on only when the server proves it knows the password; a failed
    // capability query is a lost connection, never a mechanism the server lacks. See
    // imap_logon.cpp.
    [[nodiscard]] HRESULT Logon(const WCHAR* user, const WCHAR* password, std::uint32_t* passwordValidity,
                                std::uint32_t* firstFlag, std::uint32_t* secondFlag) override;
    // "LOGOUT" when logged on; then neither connected nor logged on (the socket stays open until
    // the next Disconnect). The result of the logout, 0 when not logged on.
    [[nodiscard]] HRESULT DoLogout() override;
    // Disconnects; the tag counter restarts and the message count is forgotten, but the selected
    // folder is kept so that SendCommand can select it again.
    int Disconnect() override;
    // The status of one response line (see imap_stub.cpp): only a line that starts with the
    // current tag and OK, NO or BAD completes the command, or in continuation mode a "+" line.
    // An untagged "* NO ACL denied" is E_ACCESSDENIED, which ReceiveResponse keeps as the result
    // while it reads on to the completion.
    [[nodiscard]] HRESULT CheckResponseStatus(std::string_view line) override;

    // Adds `step` to the tag counter (modulo 1,000,000) and returns the new tag ("A000001").
    const char* NextTag(int step);
    const char* Tag() const { return tag_; }
    int TagCounter() const { return tagCounter_; }

    // Sends a whole command. With `retry`, a failed send recovers once (see the head of the
    // file); the result is that of the last step. Pass `retry` only with a complete command:
    // resending a piece (a literal's data after its continuation) would not make a command.
    [[nodiscard]] HRESULT SendCommand(const void* bytes, std::int32_t length, bool retry);
    [[nodiscard]] HRESULT SendCommand(std::string_view command, bool retry) {
        return SendCommand(command.data(), static_cast<std::int32_t>(command.size()), retry);
    }
    // Sends a command whose last argument is a synchronising literal: `head` ends with "{n}\r\n",
    // the server's continuation is awaited (OKResponse), then `literal` and `rest` (the rest of
    // the command with its CR LF) go out. A connection lost on the way, with `retry`, recovers
    // once and starts again from the first line. The server's refusal of the literal is returned
    // as it came (and logged by OKResponse); after success the caller reads the completion.
    [[nodiscard]] HRESULT SendCommandWithLiteral(std::string_view head, std::string_view literal,
                                                 std::string_view rest, bool retry);
    // Reads a response whose success is a continuation request ("+ "): after a command that
    // announced a synchronising literal. `buffer` may be null.
    [[nodiscard]] HRESULT OKResponse(char* buffer, std::int32_t size);

    // Selects the folder of `entryId` and stores its message count in *count. Unless `force`,
    // the folder selected last (same owner, folder id and associated bit) is not selected again:
    // its remembered count is stored. SORVAN_E_FAILED_VYNSELECT without `count` or for a refusal;
    // HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) for a lost connection.
    [[nodiscard]] HRESULT SelectFolder(const StoreEntryId& entryId, std::int32_t* count, bool force);

    // False for an empty name, one that starts with "~", and one holding "%", "*", "/" or "\".
    static bool IsValidFolderName(std::u16string_view name);
    static bool IsValidFolderName(std::string_view name);

    // Reads an untagged number list ("* SEARCH", "* SORT", "* VYNGETID": `prefix` without the
    // "* ") up to the tagged completion into `uids` (emptied on failure); other untagged lines are
    // skipped. 0 for an OK completion (an empty list when the server sent the bare prefix line);
    // the completion's failure for a refusal (E_FAIL for NO, E_INVALIDARG for BAD); E_FAIL for a
    // number that is not decimal or exceeds 32 bits, and for a line that belongs to no reply
    // (then disconnected: the connection is out of step); E_OUTOFMEMORY;
    // HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) when the connection fails (then disconnected).
    [[nodiscard]] HRESULT ParseSearchResponse(std::string_view prefix, UidArray* uids);
    // Reads the reply of "UID VYNCOPY" up to its tagged completion and appends the UIDs of the
    // copies: the set after the fourth blank of the completion line ("4,9:11"), in order; the
    // set "0" of a copy of nothing appends none. The completion decides: OK 0, BAD E_INVALIDARG,
    // NO MAPI_E_COLLISION (with "COLLISION") or E_FAIL. A set that is not well formed or names
    // UID 0 among others: E_FAIL; one naming more than kMaxCopiedUids UIDs: MAPI_E_TOO_BIG,
    // before anything is allocated for it.
    [[nodiscard]] HRESULT ReadCopyResponse(UidArray* uids);

    // The session start: "VYNSTART" with the client's version; checks the server's version,
    // stores the password state in the outputs. The full form also stores the account's
    // identifiers in the profile context (they must match those already there), fetches the
    // user's texts and aliases when the context has none, and has the server validate or create
    // each of `folders` (at least one). See session_start.cpp.
    [[nodiscard]] HRESULT StartMAPISession(std::uint32_t* passwordValidity, std::uint32_t* firstFlag,
                                           std::uint32_t* secondFlag);
    [[nodiscard]] HRESULT StartMAPISession(std::uint32_t* passwordValidity, std::uint32_t* firstFlag,
                                           std::uint32_t* secondFlag, std::span<SpecialFolder> folders);

    // What a capability query found.
    enum class Offer { kOffered, kNotOffered, kUnknown };
    // The capabilities a query can ask about, numbered as the logon methods that need them
    // (kLogin and kLoginToo both mean that LOGIN is not disabled).
    enum class ImapCapability : int {
        kLogin = 0,
        kLoginToo = 1,
        kCramMd5 = 2,
        kDigestMd5 = 3,
        kGssapi = 4,
        kAccessRights = 5,
    };
    // Whether the server offers a capability, by the tokens of its CAPABILITY data: kLogin and
    // kLoginToo when they lack "LOGINDISABLED", the mechanisms when they hold "AUTH=CRAM-MD5",
    // "AUTH=DIGEST-MD5" or "AUTH=GSSAPI", access rights when they hold "ACL" (any letter case); a
    // name in the greeting's or a status line's text, or inside another token, does not count;
    // kNotOffered for any other value. kUnknown
    // when the query failed (not sent, no answer, a refusal): the session is then disconnected,
    // since a server that did not answer has said nothing about what it offers.
    Offer QueryCapability(ImapCapability kind);
    // Whether the capability is offered; false when the query failed.
    bool Capability(ImapCapability kind) { return QueryCapability(kind) == Offer::kOffered; }
    // Logs on again with the stored credentials, the password state going to the profile
    // context. 0 when logged on already; E_INVALIDARG without a stored user, or without a stored
    // password for a method that needs one (logged, with the box about missing credentials).
    [[nodiscard]] HRESULT Relogon();

    // "VYNGETUSERINFO" for `user` (null: the own account; a name that is no atom, the empty one
    // included, goes as a non-synchronising literal): the display name, the address (each cut to
    // kUserInfoItemLimit bytes) and the aliases (addresses separated by blanks).
    // 0; HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when an item was cut; the send's failure;
    // HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) when the reply is lost with the connection;
    // SORVAN_E_FAILED_VYNGETUSERINFO for a refusal or a reply that does not parse. The outputs are
    // emptied first and stay empty on every failure.
    [[nodiscard]] HRESULT GetUserInfo(std::string* name, std::string* address, std::string* aliases,
                                      const char* user);

    // ---- Folder, sharing and rights commands (folder_commands.cpp). Folders are named by their
    // entry identifiers, sent as the pair "(owner folder)"; the own root (the user id and the
    // store's root folder id of the profile context) as "()". Caller and user texts go as atoms
    // when they are atoms, otherwise quoted or as literals (AppendArgument). A command longer
    // than its buffer (2,048 bytes for VYNCREATE, 1,024 for the others) is refused with
    // E_INVALIDARG and nothing is sent. "Sends" methods leave the reply to the caller.

    static constexpr std::uint32_t kFolderKindNormal = 1;
    static constexpr std::uint32_t kFolderKindSearch = 2;
    static constexpr std::uint32_t kDeleteEmpty = 0x4;
    static constexpr std::uint32_t kDeleteNotAssociated = 0x2;
    static constexpr std::uint32_t kListAnyDepth = 0x1;
    static constexpr std::uint32_t kListNoProperties = 0x40000000;

    // "VYNCREATE" of `name` (modified UTF-7) below `parent`; the name goes as a literal of its
    // real length. 0 with the new id in *newId; MAPI_E_COLLISION with the existing folder's id
    // when the server refuses with "[id]"; E_INVALIDARG for a name IsValidFolderName refuses;
    // the lost connection; SORVAN_E_FAILED_VYNCREATE for anything else. Bytes after the completion
    // (an unsolicited update) belong to what comes next: they change neither result nor id.
    [[nodiscard]] HRESULT CreateFolder(const StoreEntryId& parent, std::string_view name, std::uint32_t kind,
                                       std::uint32_t* newId);
    // "VYNDELETE": deletes the folder (flags 0) or empties it (kDeleteEmpty, with the associated
    // messages unless kDeleteNotAssociated). SORVAN_E_FAILED_VYNDELETE for a failure other than
    // the lost connection.
    [[nodiscard]] HRESULT DeleteItems(const StoreEntryId& folder, std::uint32_t flags);
    // "VYNRENAME" to `name` below `newParent` (the own root is sent with the container id). 0,
    // MAPI_E_COLLISION, the lost connection, E_INVALIDARG; otherwise SORVAN_E_FAILED_VYNRENAME.
    [[nodiscard]] HRESULT RenameFolder(const StoreEntryId& folder, std::string_view name,
                                       const StoreEntryId& newParent);
    // "VYNLIST" of one folder (sends).
    [[nodiscard]] HRESULT ListFolder(const StoreEntryId& folder, bool withProperties, bool anyDepth);
    // "VYNLIST" of the folders below `folder` (kListAnyDepth, kListNoProperties) (sends).
    [[nodiscard]] HRESULT ListFolders(const StoreEntryId& folder, std::uint32_t flags);
    // "VYNLIST" of the ids of the folders right below `folder` (sends).
    [[nodiscard]] HRESULT ListFolderIds(const StoreEntryId& folder);
    // "VYNSETTYPE": the container class; the completion's result.
    [[nodiscard]] HRESULT SetFolderType(const StoreEntryId& folder, std::string_view containerClass);
    // "VYNSTOPSEARCH"; the completion's result.
    [[nodiscard]] HRESULT StopSearch(const StoreEntryId& folder);
    // "VYNGETSEARCH" of the selected folder (sends).
    [[nodiscard]] HRESULT GetSearch();
    // "VYNLISTSHARES" of `user` (sends).
    [[nodiscard]] HRESULT ListShares(std::string_view user);
    // "VYNSUBSCRIBE" of `user`'s folder `folder` (sends; read in kResponseModeSubscribe).
    [[nodiscard]] HRESULT Subscribe(std::string_view user, std::string_view folder);
    // "VYNUNSUBSCRIBE" (sends).
    [[nodiscard]] HRESULT Unsubscribe(const StoreEntryId& folder);
    // "VYNDELETEACL" of `identifier` (sends).
    [[nodiscard]] HRESULT DeleteAcl(const StoreEntryId& folder, std::string_view identifier);
    // "VYNSETACL": identifier and rights when both are given, else only the flag list (sends).
    [[nodiscard]] HRESULT SetAcl(const StoreEntryId& folder, bool recursive, const char* identifier,
                                 const char* rights);
    // "VYNGETACL": S_FALSE without sending for a null identifier; all entries for an empty one
    // (sends).
    [[nodiscard]] HRESULT GetAcl(const StoreEntryId& folder, const char* identifier);
    // "VYNMYRIGHTSACL" (sends).
    [[nodiscard]] HRESULT MyRightsAcl(const StoreEntryId& folder);

    // ---- Message commands on the selected folder (message_commands.cpp). UID sets are written
    // one UID after the other (never as ranges) and the whole command goes out in one send, so
    // that a retry after a reconnect resends all of it. Messages are named by entry identifiers
    // (the UID at bytes 28 to 31, the part number at 22 to 23); entry lists hold such
    // identifiers, and one shorter than 36 bytes is refused with E_INVALIDARG.

    // "UID FETCH" of the contents-table rows of `uids` (null: all messages) (sends): the UID,
    // flags, dates and size, and of `items` the stored properties, the body structure and the
    // header fields named (table_header_fields.h).
    [[nodiscard]] HRESULT FetchHeaders(const UidArray* uids, TableFetchItems items, bool withParent);
    // "UID FETCH" of the dates of the outgoing queue; 0 without sending for an empty array (sends).
    [[nodiscard]] HRESULT FetchDates(const UidArray& uids, bool withProperties);
    // "UID FETCH" of one message, or of the header of its part `part` (sends). E_INVALIDARG for a
    // part text holding a byte outside 0x20-0x7E or a bracket.
    [[nodiscard]] HRESULT FetchMessage(const StoreEntryId& message, const char* part, bool withProperties,
                                       bool withParent);
    // "UID FETCH" of the messages to open; 0 without sending for an empty array (sends).
    [[nodiscard]] HRESULT FetchMessages(const UidArray& uids, bool withProperties, bool withParent);
    // "UID FETCH" of a message's properties (1,024 bytes of them when `small`) or only its UID.
    [[nodiscard]] HRESULT FetchProps(const StoreEntryId& message, bool small, bool withProperties);
    // "UID FETCH" of body part `section` (or its MIME header) (sends). E_INVALIDARG for a section
    // as FetchMessage refuses, or a command past 4,096 bytes.
    [[nodiscard]] HRESULT FetchBodyPart(const StoreEntryId& message, std::string_view section);
    [[nodiscard]] HRESULT FetchBodyPartMime(const StoreEntryId& message, std::string_view section);
    // "UID FETCH" of body part `section` of every message of `uids`, read at once into a spool in
    // memory: each message's reply is registered as a prefetched reply (AddPrefetchedReply) of
    // "UID FETCH <uid> (UID BODY.PEEK[<section>])", so that a later FetchBodyPart of it is
    // answered without asking the server. 0 (nothing sent for an empty array); E_INVALIDARG for a
    // section FetchBodyPart refuses; the completion's refusal; kPrefetchAborted, with nothing
    // registered and the session disconnected, when the connection fails during the read or the
    // reply cannot be spooled (a literal past the spool's limit, a UID past 32 bits).
    [[nodiscard]] HRESULT FetchBodies(const UidArray& uids, std::string_view section);
    // The same for the stored properties of part `part` (an attachment's number) of every message
    // of `uids`, registered as the replies of FetchProps' full form for each message's part.
    [[nodiscard]] HRESULT FetchPartProps(const UidArray& uids, std::uint32_t part);
    // The bytes of stored properties FetchProps' full form asks for.
    static constexpr std::uint32_t kPartPropsLimit = 32768;
    static constexpr HRESULT kPrefetchAborted = static_cast<HRESULT>(0x800704CD);

    // "UID VYNCOPY" of the messages of `entries` (null: all) into `target`, moving them when
    // `move`; with `uids`, the new UIDs are appended to it (ReadCopyResponse). 0 without sending
    // for an empty list; the lost connection; SORVAN_E_FAILED_VYNCOPY for any other failure.
    [[nodiscard]] HRESULT CopyMessages(const ENTRYLIST* entries, const StoreEntryId& target, UidArray* uids,
                                       bool move);
    // "UID STORE" adding or removing the flag words of `flags` (kFlag...); the completion's result.
    // 0 without sending for an empty list.
    [[nodiscard]] HRESULT StoreFlags(const ENTRYLIST* entries, bool add, std::uint32_t flags);
    // "UID EXPUNGE" of the listed messages (null: all); 0 without sending for an empty list.
    [[nodiscard]] HRESULT Expunge(const ENTRYLIST* entries);
    // "VYNSAVE": the head of a message of `size` bytes for `folder`, replacing `replacedUid` (0
    // for a new one), with the flags \Seen, \Draft and \Flagged of `flags` and the date
    // text (or none); waits for the server's continuation. 0: the caller sends the message and
    // CR LF and reads the completion. E_ACCESSDENIED when the server refuses; E_INVALIDARG for a
    // date with a byte a quoted string cannot carry.
    [[nodiscard]] HRESULT SaveMessage(const StoreEntryId& folder, std::uint32_t replacedUid,
                                      std::uint32_t size, std::uint32_t flags, const char* date);
    // Sends the tag and the text of `command` (a search or sort command without its tag,
    // starting with a blank) in one piece and reads the UIDs of the reply into `uids`.
    // MAPI_E_STRING_TOO_LONG for a text of kSearchTextLimit bytes or more; the lost connection;
    // SORVAN_E_FAILED_VYNSORTSEARCH for any other failure.
    [[nodiscard]] HRESULT Search(CommandBuffer& command, UidArray* uids);
    [[nodiscard]] HRESULT SearchOrSort(CommandBuffer& command, UidArray* uids);
    // " UID SEARCH ALL".
    [[nodiscard]] HRESULT SearchAll(UidArray* uids);
    // " UID SEARCH HEADER Message-ID " and `messageId` as one string argument (quoted, or a
    // literal when it holds a byte a quoted string cannot carry: CR, LF, NUL, a quote, a
    // backslash or 8-bit), so no identifier can end the command or add one. The UIDs of the
    // messages whose Message-ID field holds it. E_INVALIDARG for an empty identifier, which every
    // message with the field would match; otherwise as SearchOrSort.
    [[nodiscard]] HRESULT SearchMessageId(std::string_view messageId, UidArray* uids);
    // "VYNSUBMITTED" and `messageId` as one string argument, as SearchMessageId writes it: the
    // numbers of the user's submissions the server accepted whose message carries that
    // identifier (none: an empty list). Needs no selected folder; sent once, not again after a
    // lost connection. E_INVALIDARG for an empty identifier; MAPI_E_STRING_TOO_LONG for one of
    // kSearchTextLimit bytes or more; otherwise as ParseSearchResponse.
    [[nodiscard]] HRESULT SearchSubmitted(std::string_view messageId, UidArray* uids);

    static constexpr std::uint32_t kFlagSeen = 0x01;
    static constexpr std::uint32_t kFlagAnswered = 0x02;
    static constexpr std::uint32_t kFlagFlagged = 0x04;
    static constexpr std::uint32_t kFlagDeleted = 0x08;
    static constexpr std::uint32_t kFlagDraft = 0x10;
    static constexpr std::uint32_t kFlagMdnSent = 0x20;
    static constexpr std::uint32_t kFlagCompleted = 0x40;
    static constexpr std::uint32_t kFlagForwarded = 0x80;
    static constexpr std::uint32_t kSearchTextLimit = 16376;

    // ---- Named-property commands (named_property_commands.cpp); the caller reads the replies.

    // "VYNGETID" of the names at `indexes` (names[indexes[i]] for i below count), creating missing
    // mappings when `create`; *mapping is the mapping number sent. E_INVALIDARG for no names, a
    // null pointer, a name of another kind or an index past `nameCount`; E_OUTOFMEMORY; the send's
    // result.
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG count, const ULONG* indexes, const MAPINAMEID* const* names,
                                          ULONG nameCount, const ULONG* mapping, bool create);
    // "VYNGETNAME" of the property ids of tags[indexes[i]], of property set `guid` (null: all),
    // with kNamesNoStrings / kNamesNoIds.
    [[nodiscard]] HRESULT GetNamesFromIDs(ULONG count, const ULONG* indexes, const ULONG* tags,
                                          ULONG tagCount, const GUID* guid, ULONG flags, ULONG mapping);
    static constexpr ULONG kNamesNoStrings = 0x1;
    static constexpr ULONG kNamesNoIds = 0x2;

    // ---- The idle connection's untagged lines (notification_commands.cpp): each written once
    // with SendData, never through SendCommand, never retried: the folder watcher owns the
    // connection's recovery.

    // "A\r\n"; no reply is read.
    [[nodiscard]] HRESULT SendKeepAlive();
    // "D\r\n", then the reply up to the completion of the idle command (the current tag).
    [[nodiscard]] HRESULT EndIdle();
    // "+ owner folder\r\n" (add) or "- owner folder\r\n" per folder, batched into writes of at
    // most kWatchBatchSize bytes. The first failed write ends the batching and is returned (the
    // folders after it are not written: the watcher starts over with the whole set); S_OK for an
    // empty set. *folders is emptied in every case.
    [[nodiscard]] HRESULT SetWatchedFolders(std::set<std::pair<std::uint32_t, std::uint32_t>>* folders, bool add);
    static constexpr std::size_t kWatchBatchSize = 1024;
    static constexpr std::size_t kWatchBatchReserve = 49;

    // ---- Account, rules and free/busy commands (account_commands.cpp). Caller and user texts
    // go as atoms only when they are atoms (AppendArgument); each command goes out in one send.

    // "VYNGETRULES" (sends; the caller reads the script).
    [[nodiscard]] HRESULT GetRules();
    // "VYNSETRULES" announcing a script of `length` bytes; 0 when the server asks for it (the
    // caller then sends it and reads the completion), otherwise the refusal.
    [[nodiscard]] HRESULT SetRules(std::uint32_t length);
    // "VYNGETABCONTAINERS" (sends).
    [[nodiscard]] HRESULT GetABContainers();
    // "VYNSETABCONTAINERS" of (owner, folder) pairs; the completion's result.
    [[nodiscard]] HRESULT SetABContainers(
        std::span<const std::pair<std::uint32_t, std::uint32_t>> containers);
    // "VYNSETPUBLICFBS YES|NO"; the completion's result, the reply's text in *reply (may be null;
    // as SendAndRead keeps it).
    [[nodiscard]] HRESULT SetPublicFreeBusy(bool publish, std::string* reply = nullptr);
    // "VYNGETPUBLICFBS": *published 1 when the reply holds "YES", else 0 (set on success only).
    [[nodiscard]] HRESULT GetPublicFreeBusy(std::uint32_t* published);
    // "VYNREADFBS" of the interval for `addresses` (sends). E_FAIL without sending for null,
    // E_INVALIDARG for a text holding a control byte.
    [[nodiscard]] HRESULT ReadFreeBusy(std::uint64_t start, std::uint64_t end, const char* addresses);
    // "VYNSETPASSWD": both passwords in the bytes the profile's logon uses (UTF-8 when it logs on
    // in UTF-8, else CredentialBytes); the completion's result.
    [[nodiscard]] HRESULT SetPassword(const char16_t* oldPassword, const char16_t* newPassword);
    // "VYNUPGRADE" with the client version and "<product>_x64"; S_FALSE without sending for null
    // (sends).
    [[nodiscard]] HRESULT Upgrade(const char* product);
    // "VYNGETACCOUNTINFO" (sends).
    [[nodiscard]] HRESULT GetAccountInfo();
    // "VYNSETACCOUNTINFO" with `text` as a literal; S_FALSE without sending for null; the
    // completion's result.
    [[nodiscard]] HRESULT SetAccountInfo(const char* text);
    // "GETQUOTA" of `root` (null: the root ""): numbers = storage used, storage limit, messages
    // used, messages limit from the reply's QUOTA line of that root. The completion's result;
    // S_FALSE (numbers untouched) when the reply has no such line with both resources.
    [[nodiscard]] HRESULT GetQuota(const char* root, std::span<std::uint32_t, 4> numbers);
    // "VYNSETCALOPTIONS"; the completion's result.
    [[nodiscard]] HRESULT SetCalendarOptions(const CalendarOptions& options);
    // "VYNGETCALOPTIONS": the four numbers and the first text (the second is not touched).
    // S_FALSE (options untouched) for a reply without the four numbers.
    [[nodiscard]] HRESULT GetCalendarOptions(CalendarOptions* options);
    // "VYNRUNFILTER" of `folder` (sent in modified UTF-7) with `number`: the progress of the
    // run. S_FALSE without sending for null; S_FALSE for a reply that does not have the
    // expected shape or whose folder name runs past what was read.
    [[nodiscard]] HRESULT RunFilter(const char16_t* folder, std::int32_t number, FilterProgress* progress);

    // The MODIFICATIONID item of the last completion line: whether it was complete, and its
    // numbers (those read before a missing delimiter are stored even when it was not).
    bool ModificationIdSeen() const { return modificationIdSeen_; }
    const std::int32_t* ModificationId() const { return modificationId_; }
    void ClearModificationIdSeen() { modificationIdSeen_ = false; }

    // The folder selected last (all zero when none) and its message count (-1 when unknown).
    const StoreEntryId& SelectedFolder() const { return selectedFolder_; }
    std::int32_t MessageCount() const { return messageCount_; }

    // Whether a recovery (a reconnect with a new logon) runs on this session.
    bool Recovering() const { return recovering_; }

    // How CheckResponseStatus reads completion lines (kResponseMode...): a command method sets it
    // around its read.
    using CProtocolStub::SetResponseMode;

private:
    void LogCreated();
    // Sends the whole command once, with retry; E_INVALIDARG without sending when it is longer
    // than `limit` - 1 bytes. Clears the prefetched replies first when `clear`.
    [[nodiscard]] HRESULT SendBuilt(std::string_view command, std::uint32_t limit, bool clear);
    // SendBuilt, then the response into `reply` (at most 1,023 bytes kept; may be null).
    [[nodiscard]] HRESULT SendAndRead(std::string_view command, std::uint32_t limit, bool clear,
                                      std::string* reply);
    // The pair of a folder: "(owner folder)", or "()" for the own root when `ownRootEmpty`.
    void AppendFolderPair(CommandBuffer* command, const StoreEntryId& folder, bool ownRootEmpty);
    bool IsOwnRoot(const StoreEntryId& folder);

public:
    // `folder` as the server names it in a command: the top of the own mailbox by the container id.
    StoreEntryId ServerFolderOf(const StoreEntryId& folder);

private:
    // "<tag> UID FETCH <uid> (UID BODY.PEEK[<section>" and `end`, sent.
    [[nodiscard]] HRESULT FetchSection(const StoreEntryId& message, std::string_view section, const char* end);
    // "UID FETCH" of `item` for every message of `uids`, spooled and registered per message as the
    // reply of "UID FETCH <uid> (UID <item>)" (FetchBodies' contract).
    [[nodiscard]] HRESULT FetchAhead(const UidArray& uids, const std::string& item);
    // Sends "<tag> <word><UID set><rest>" for the messages of `entries` (null: "1:*") in one piece,
    // clearing the prefetched replies first. S_FALSE without sending for an empty list. The UIDs
    // go in the list's order (a copy's reply pairs them in that order), or, `asSet`, sorted with
    // runs as ranges (a command whose reply does not depend on the order).
    [[nodiscard]] HRESULT SendEntryCommand(const char* word, const ENTRYLIST* entries, std::string_view rest,
                                           bool asSet);
    // "<tag> <word> (owner folder)", then `argument` (AppendArgument) when given: sent (SendBuilt)
    // or sent and read (SendAndRead).
    [[nodiscard]] HRESULT FolderCommand(const char* word, const StoreEntryId& folder,
                                        std::optional<std::string_view> argument, bool clear, bool read);
    // Reconnects, logs on and selects the remembered folder, with the balloons that tell the user.
    [[nodiscard]] HRESULT Recover();
    // Sends a tagged command without retry, clearing the prefetched replies first; logs a failed
    // send.
    [[nodiscard]] HRESULT SendUntracked(std::string_view command);
    // Reads the MODIFICATIONID item of `line`.
    void ReadModificationId(std::string_view line);
    // One write of the idle connection's lines, its failure logged.
    [[nodiscard]] HRESULT SendIdleLines(std::string_view lines);
    // Shows message box `textId` (owned by the main window, or none) when the first-logon flag
    // is set, clearing it.
    void ShowLogonBox(std::uint32_t textId, bool ownedByMainWindow);
    // The session start's two forms.
    [[nodiscard]] HRESULT StartSession(std::uint32_t* passwordValidity, std::uint32_t* firstFlag,
                                       std::uint32_t* secondFlag, std::span<SpecialFolder> folders,
                                       bool full);
    // Connects when needed, announces the client and authenticates with the configured method,
    // the password in UTF-8 or (when it fits) in the ANSI code page. See imap_logon.cpp.
    [[nodiscard]] HRESULT Authenticate(std::u16string_view user, std::u16string_view password,
                                       bool passwordInUtf8);
    // Authentication by method; each sets logged on when it succeeds, and marks a refusal of the
    // credentials in credentialsRefused_. See imap_logon.cpp.
    [[nodiscard]] HRESULT AuthenticateLogin(const std::string& user, const std::string& password);
    [[nodiscard]] HRESULT AuthenticateGssapi();
    [[nodiscard]] HRESULT AuthenticateDigestMd5(const std::string& user, const std::string& password,
                                                const std::string& host, bool passwordInUtf8, bool* fallBack);
    [[nodiscard]] HRESULT AuthenticateCramMd5(const std::string& user, const std::string& password);
    // The end of a logon step whose capability query failed: the lost-connection result.
    [[nodiscard]] HRESULT CapabilityUnknown(const char* mechanism);
    // Ends an AUTHENTICATE the client gives up: "*" and the completion, or a disconnect.
    void CancelAuthentication();
    // Sends one line of an AUTHENTICATE exchange; logs a failed send.
    [[nodiscard]] HRESULT SendSaslLine(std::string_view line);
    // The password balloon and the quota check of a successful logon.
    void ReportPasswordState(std::int32_t validity, std::uint32_t firstFlag);
    void CheckQuota();

    std::int32_t tagCounter_ = 0;
    char tag_[8] = {};
    StoreEntryId selectedFolder_{};
    std::int32_t messageCount_ = -1;
    bool modificationIdSeen_ = false;
    std::int32_t modificationId_[5] = {};
    char okPrefix_[12] = {};
    char noPrefix_[12] = {};
    char badPrefix_[13] = {};
    bool recovering_ = false;
    // While a logon may still try the password in its other form, its boxes wait: the retry may
    // succeed. The first box held, and whether it is owned by the main window.
    bool holdBoxes_ = false;
    std::uint32_t heldBox_ = 0;
    bool heldBoxOwned_ = false;
    // Set by an authentication step when the server refused the credentials.
    bool credentialsRefused_ = false;
    // Set while Relogon runs, with the password state before it.
    bool relogon_ = false;
    ProfileContext::PasswordState previousPassword_;
};

}  // namespace sorvan
