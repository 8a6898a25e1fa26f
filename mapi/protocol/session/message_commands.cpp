// The commands on the messages of the selected folder: the FETCH family, copy, flags, expunge,
// the head of a stored message, and the senders of search and sort commands. Every command is
// built whole, its UID set included, and sent once: a retry after a reconnect then resends the
// whole command, never a piece of it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/format.h"
#include "lib/base/text/string_utils.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/protocol/session/session_internal.h"
#include "mapi/protocol/session/table_header_fields.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// FetchSection passes this to SendBuilt where the other callers here pass kCommandLimit, because
// its section text comes from the caller and varies in length.
constexpr std::uint32_t kBodyPartLimit = 4096;
// The buffer a search or sort command is sent from: the tag, the text and its NUL.
constexpr std::uint32_t kSearchLimit = 16384;
// A UID in decimal and its separator.
constexpr std::uint32_t kUidWidth = 11;

// Has no blank at either end, so whoever appends it supplies the separators. In the list forms
// ParentWord provides the blank that follows.
constexpr const char* kMiddleItems =
    "FLAGS REALMBOXID REALUID SOURCEUID SOURCEMBOXID SOURCEMODIFICATIONID MODIFICATIONID INTERNALDATE";

struct FlagWord {
    std::uint32_t bit;
    const char* word;
};

// StoreFlags writes the words in the order of this table, not in the order of the bits' values. A
// bit without an entry here is dropped silently, so a new flag needs a line in the table before it
// can reach the server.
constexpr FlagWord kFlagWords[] = {
    {CImapStub::kFlagSeen, "\\Seen"},          {CImapStub::kFlagAnswered, "\\Answered"},
    {CImapStub::kFlagFlagged, "\\Flagged"},    {CImapStub::kFlagDeleted, "\\Deleted"},
    {CImapStub::kFlagDraft, "\\Draft"},        {CImapStub::kFlagMdnSent, "$MDNSent"},
    {CImapStub::kFlagCompleted, "$Completed"}, {CImapStub::kFlagForwarded, "$Forwarded"},
};

// The UIDs of an entry list in its order; E_INVALIDARG for an identifier too short to hold one.
HRESULT EntryListUids(const ENTRYLIST& entries, std::vector<std::uint32_t>* uids) {
    // A null array is accepted only with a count of zero; that list is valid and yields no UIDs.
    if (entries.cValues > 0 && entries.lpbin == nullptr) {
        return E_INVALIDARG;
    }
    uids->reserve(entries.cValues);
    for (ULONG k = 0; k < entries.cValues; ++k) {
        const SBinary& entry = entries.lpbin[k];
        // Size and pointer are checked before the copy below reads the entry. One bad entry
        // refuses the whole list, though the UIDs read before it stay in `uids`; SendEntryCommand
        // returns at once and never uses them.
        if (entry.cb < kStoreEntryIdSize || entry.lpb == nullptr) {
            return E_INVALIDARG;
        }
        StoreEntryId id;
        // Copied rather than cast: the bytes of an SBinary carry no promise of the alignment
        // StoreEntryId needs.
        std::memcpy(&id, entry.lpb, sizeof id);
        uids->push_back(id.objectNumber);
    }
    return S_OK;
}

// A new command "<tag> <word>" with room for `uidCount` UIDs, so that a long set grows the
// buffer once.
void StartCommand(CommandBuffer* command, const char* tag, const char* word, std::size_t uidCount) {
    command->Init();
    // Counted in 64 bits so that a large count cannot wrap. Eleven bytes hold the longest UID,
    // 4294967295 with its ten digits, and a separator: 1000 UIDs ask for 11000 bytes plus
    // kCommandLimit for the rest of the command.
    const std::uint64_t room = std::uint64_t{uidCount} * kUidWidth + kCommandLimit;
    // Keeps capacity plus room within 32 bits, which also makes the cast for Grow lossless. The
    // exception becomes a result code in the caller, through CatchAndMap or SendEntryCommand's own
    // handler.
    if (room > 0xFFFFFFFFull - command->Capacity()) {
        throw CAException(E_OUTOFMEMORY);
    }
    if (room > command->FreeSpace()) {
        command->Grow(static_cast<std::uint32_t>(room));
    }
    // `word` brings its own trailing blank, since the UID set or number is appended directly after
    // it.
    command->Append(tag).AppendChar(' ').Append(word);
}

// Stands between kMiddleItems and the next item, so even without PARENT it must yield the one
// blank that separates them.
const char* ParentWord(bool withParent) {
    return withParent ? " PARENT " : " ";
}

}  // namespace

// Null `uids` means the whole folder, while an empty array means nothing to do: S_OK comes back
// with no command sent, so there is no reply to read. Like the other fetches here it only sends;
// reading the reply is left to the caller. BODY.PEEK is used so that fetching does not set \Seen.
HRESULT CImapStub::FetchHeaders(const UidArray* uids, TableFetchItems items, bool withParent) {
    return CatchAndMap("CImapStub::FetchHeaders", [&]() -> HRESULT {
        if (uids != nullptr && uids->Empty()) {
            return S_OK;
        }
        // The rows' header fields alone (a table row reads no other), not the whole header; of
        // those, the ones asked for.
        std::string tail;
        if ((items & kFetchStructure) != 0) {
            tail += " BODYSTRUCTURE";
        }
        // The item is left out when no header field is wanted, because IMAP does not allow an
        // empty field list.
        if (const std::string fields = TableHeaderFieldList(items); !fields.empty()) {
            tail += " BODY.PEEK[HEADER.FIELDS (" + fields + ")]";
        }
        // Closes the parenthesis that both branches below open with "(UID ", so the tail must come
        // last.
        tail += ")\r\n";
        const bool withProperties = (items & kFetchStoredProps) != 0;
        CommandBuffer command;
        // The range 1:* needs no room for UIDs, hence the count of 0. This form never asks for
        // PARENT, whatever `withParent` says, and it puts PROPS after UID where the list form puts
        // it before.
        if (uids == nullptr) {
            StartCommand(&command, NextTag(1), "UID FETCH 1:* (UID ", 0);
            if (withProperties) {
                command.Append("PROPS 0 1024 () ");
            }
            command.Append(kMiddleItems).Append(" RFC822.SIZE");
        } else {
            StartCommand(&command, NextTag(1), "UID FETCH ", uids->Size());
            AppendUidList(&command, uids->Logical());
            command.Append(withProperties ? " (PROPS 0 1024 () UID " : " (UID ")
                .Append(kMiddleItems)
                .Append(ParentWord(withParent))
                .Append("RFC822.SIZE");
        }
        command.Append(tail.c_str());
        return SendCommand(command.Text(), true);
    });
}

// Asks for the flags and the Date field, without kMiddleItems. With properties, the PROPS request
// names three numbers in its parentheses, where the other fetches here leave them empty. An empty
// array sends nothing and returns S_OK.
HRESULT CImapStub::FetchDates(const UidArray& uids, bool withProperties) {
    return CatchAndMap("CImapStub::FetchDates", [&]() -> HRESULT {
        if (uids.Empty()) {
            return S_OK;
        }
        CommandBuffer command;
        StartCommand(&command, NextTag(1), "UID FETCH ", uids.Size());
        AppendUidList(&command, uids.Logical());
        command.Append(
            withProperties
                ? " (UID FLAGS PROPS 0 1024 (983104 235339779 236191747) BODY.PEEK[HEADER.FIELDS (DATE)])\r\n"
                : " (UID FLAGS BODY.PEEK[HEADER.FIELDS (DATE)])\r\n");
        return SendCommand(command.Text(), true);
    });
}

// Without `part` the request covers the message: size, structure and full header. With a part such
// as "2" it ends in BODY.PEEK[2.HEADER] and leaves size and structure out.
HRESULT CImapStub::FetchMessage(const StoreEntryId& message, const char* part, bool withProperties,
                                bool withParent) {
    return CatchAndMap("CImapStub::FetchMessage", [&]() -> HRESULT {
        // The part goes into the command unquoted, so it must pass as section text before anything
        // is built.
        if (part != nullptr && !IsFetchSectionText(part)) {
            return E_INVALIDARG;
        }
        CommandBuffer command;
        StartCommand(&command, NextTag(1), "UID FETCH ", 0);
        command.AppendNumber(message.objectNumber).Append(" (UID ");
        // The first PROPS number is the entry's attachment number; the fetches that take a UID
        // array send 0 there.
        if (withProperties) {
            command.Append("PROPS ").AppendNumber(message.attachmentNumber).Append(" 32768 () ");
        }
        command.Append(kMiddleItems).Append(ParentWord(withParent));
        if (part != nullptr) {
            command.Append("BODY.PEEK[").Append(part).Append(".HEADER])\r\n");
        } else {
            command.Append("RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])\r\n");
        }
        return SendBuilt(command.Text(), kCommandLimit, false);
    });
}

// The same items as FetchMessage without a part, for many messages in one command. An empty array
// sends nothing and returns S_OK.
HRESULT CImapStub::FetchMessages(const UidArray& uids, bool withProperties, bool withParent) {
    return CatchAndMap("CImapStub::FetchMessages", [&]() -> HRESULT {
        if (uids.Empty()) {
            return S_OK;
        }
        CommandBuffer command;
        StartCommand(&command, NextTag(1), "UID FETCH ", uids.Size());
        AppendUidList(&command, uids.Logical());
        command.Append(withProperties ? " (UID PROPS 0 32768 () " : " (UID ");
        command.Append(kMiddleItems).Append(ParentWord(withParent));
        command.Append("RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])\r\n");
        return SendCommand(command.Text(), true);
    });
}

// `small` picks the size limit in the PROPS request, 1024 or kPartPropsLimit. Without properties
// the command asks for the UID alone, and neither `small` nor the attachment number has an effect.
HRESULT CImapStub::FetchProps(const StoreEntryId& message, bool small, bool withProperties) {
    return CatchAndMap("CImapStub::FetchProps", [&]() -> HRESULT {
        std::string command = FormatToString("%s UID FETCH %u ", NextTag(1), message.objectNumber);
        if (withProperties) {
            command +=
                FormatToString("(UID PROPS %u %u ())\r\n", static_cast<unsigned>(message.attachmentNumber),
                               small ? 1024u : kPartPropsLimit);
        } else {
            command += "(UID)\r\n";
        }
        return SendBuilt(command, kCommandLimit, false);
    });
}

HRESULT CImapStub::FetchBodyPart(const StoreEntryId& message, std::string_view section) {
    return FetchSection(message, section, "])\r\n");
}

HRESULT CImapStub::FetchBodyPartMime(const StoreEntryId& message, std::string_view section) {
    return FetchSection(message, section, ".MIME])\r\n");
}

// `end` finishes the section and closes both the bracket and the parenthesis. Section "1" gives
// BODY.PEEK[1]) from FetchBodyPart and BODY.PEEK[1.MIME]) from FetchBodyPartMime. The section is
// checked first because it enters the command unquoted.
HRESULT CImapStub::FetchSection(const StoreEntryId& message, std::string_view section, const char* end) {
    return CatchAndMap("CImapStub::FetchSection", [&]() -> HRESULT {
        if (!IsFetchSectionText(section)) {
            return E_INVALIDARG;
        }
        const std::string command =
            FormatToString("%s UID FETCH %u (UID BODY.PEEK[", NextTag(1), message.objectNumber) +
            std::string(section) + end;
        return SendBuilt(command, kBodyPartLimit, false);
    });
}

// Shared sender of copy, flags and expunge. Null `entries` addresses the whole folder as 1:*, but
// an empty list returns S_FALSE with nothing sent. S_FALSE counts as success, so callers must test
// for it before they read a reply, or they would wait for an answer to a command that never went
// out. `rest` carries its own leading blank, if needed, and the line end.
HRESULT CImapStub::SendEntryCommand(const char* word, const ENTRYLIST* entries, std::string_view rest,
                                    bool asSet) {
    std::vector<std::uint32_t> listed;
    try {
        if (entries != nullptr) {
            const HRESULT result = EntryListUids(*entries, &listed);
            if (FAILED(result)) {
                return result;
            }
            if (listed.empty()) {
                return S_FALSE;
            }
            if (asSet) {
                // std::unique removes only neighbouring duplicates, so the sort has to come first:
                // 7, 5, 7 becomes 5, 7. Without `asSet` the caller's order and repeats are kept.
                std::sort(listed.begin(), listed.end());
                listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
            }
        }
        CommandBuffer command;
        StartCommand(&command, NextTag(1), word, listed.size());
        if (entries != nullptr && asSet) {
            AppendUidSet(&command, listed);
        } else if (entries != nullptr) {
            AppendUidList(&command, listed);
        } else {
            command.Append("1:*");
        }
        command.AppendBytes(ByteSpan(rest));
        // The command may change the folder's messages, so replies fetched ahead are dropped
        // before it is sent. A list that is empty or invalid has returned by now and leaves them
        // in place.
        ClearPrefetchedReplies();
        return SendCommand(command.Text(), true);
    } catch (const CAException& e) {
        return e.Code();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CImapStub::CopyMessages(const ENTRYLIST* entries, const StoreEntryId& target, UidArray* uids,
                                bool move) {
    return CatchAndMap("CImapStub::CopyMessages", [&]() -> HRESULT {
        // The target folder's owner and number, then 1 to move or 0 to copy.
        const std::string rest =
            FormatToString(" (%u %u %u)\r\n", target.owner, target.objectNumber, move ? 1u : 0u);
        // Sent as a list, not a set, so the UIDs go out in the order of `entries`.
        HRESULT result = SendEntryCommand("UID VYNCOPY ", entries, rest, false);
        if (result == S_FALSE) {
            return S_OK;
        }
        if (FAILED(result)) {
            return result;
        }
        result = uids != nullptr ? ReadCopyResponse(uids) : ReceiveResponse(nullptr, 0);
        // A lost connection keeps its own code so that the caller can tell it from a refused copy;
        // other failures of the reply become the one copy error. Failures to send were returned
        // unchanged above.
        return SUCCEEDED(result) || result == kConnectionLost ? result : SORVAN_E_FAILED_VYNCOPY;
    });
}

// Adds or removes the given flags and leaves the others alone. The .SILENT form tells the server
// not to report the new flags back, so a plain response is enough. Adding kFlagSeen and kFlagDraft
// sends +FLAGS.SILENT (\Seen \Draft).
HRESULT CImapStub::StoreFlags(const ENTRYLIST* entries, bool add, std::uint32_t flags) {
    return CatchAndMap("CImapStub::StoreFlags", [&]() -> HRESULT {
        std::string rest = add ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (";
        bool first = true;
        for (const FlagWord& flag : kFlagWords) {
            if ((flags & flag.bit) != 0) {
                rest += first ? "" : " ";
                rest += flag.word;
                first = false;
            }
        }
        rest += ")\r\n";
        const HRESULT result = SendEntryCommand("UID STORE ", entries, rest, true);
        if (result == S_FALSE) {
            return S_OK;
        }
        return FAILED(result) ? result : ReceiveResponse(nullptr, 0);
    });
}

// UID EXPUNGE removes just those listed messages that are also marked \Deleted; null `entries`
// covers all marked messages of the folder. StoreFlags with kFlagDeleted therefore has to come
// first.
HRESULT CImapStub::Expunge(const ENTRYLIST* entries) {
    return CatchAndMap("CImapStub::Expunge", [&]() -> HRESULT {
        const HRESULT result = SendEntryCommand("UID EXPUNGE ", entries, "\r\n", true);
        if (result == S_FALSE) {
            return S_OK;
        }
        return FAILED(result) ? result : ReceiveResponse(nullptr, 0);
    });
}

// Sends the head and reads the server's answer to it; the `size` bytes of the message are not sent
// here. For owner 1, folder 42, flags seen and draft, no date, replaced UID 0 and size 500 the
// line is: VYNSAVE (1 42 0) (\Seen \Draft) 0 {500}, after the tag. Flag bits other than seen,
// draft and flagged are not passed on.
HRESULT CImapStub::SaveMessage(const StoreEntryId& folder, std::uint32_t replacedUid, std::uint32_t size,
                               std::uint32_t flags, const char* date) {
    return CatchAndMap("CImapStub::SaveMessage", [&]() -> HRESULT {
        std::string command =
            FormatToString("%s VYNSAVE (%u %u %u) ", NextTag(1), folder.owner, folder.objectNumber,
                           (folder.type & kEntryIdAssociated) != 0 ? 1u : 0u);
        if (flags != 0) {
            // The flags a stored message may carry, in the order the server expects them.
            std::string words;
            for (const auto& [bit, word] : {std::pair{kFlagSeen, "\\Seen"}, std::pair{kFlagDraft, "\\Draft"},
                                            std::pair{kFlagFlagged, "\\Flagged"}}) {
                if ((flags & bit) != 0) {
                    words += words.empty() ? "" : " ";
                    words += word;
                }
            }
            command += "(" + words + ") ";
        }
        if (date != nullptr) {
            // A quoted string cannot carry CR, LF or NUL: such a date would end the line.
            if (!AppendQuotedString(&command, date)) {
                return E_INVALIDARG;
            }
            command += ' ';
        }
        // The number in braces announces an IMAP literal of that many bytes, so `size` must match
        // what is sent afterwards.
        command += FormatToString("%u {%u}\r\n", replacedUid, size);
        HRESULT result = SendBuilt(command, kCommandLimit, true);
        if (FAILED(result)) {
            return result;
        }
        result = OKResponse(nullptr, 0);
        // A plain E_FAIL in answer to the head is reported as access denied; other results pass
        // unchanged.
        return result == E_FAIL ? E_ACCESSDENIED : result;
    });
}

namespace {

// Whether the text (after its leading blank) is a search command rather than a sort command.
bool IsSearchText(std::string_view text) {
    constexpr std::string_view kSearch = " UID SEARCH";
    // Compared in upper case, as IMAP command names ignore case. A text shorter than the prefix is
    // cut to what it has and simply does not match.
    std::string head(text.substr(0, kSearch.size()));
    ToUpperInPlace(head);
    return head == kSearch;
}

}  // namespace

HRESULT CImapStub::Search(CommandBuffer& command, UidArray* uids) {
    return CatchAndMap("CImapStub::Search", [&]() -> HRESULT { return SearchOrSort(command, uids); });
}

// `command` holds the text without a tag, beginning with a blank and ending in CR LF. The tag is
// put in front in a separate string, so the caller's buffer stays untagged. Send and parse
// failures alike become the one search error, except a lost connection; a null `uids` or an
// overlong text keeps its own code.
HRESULT CImapStub::SearchOrSort(CommandBuffer& command, UidArray* uids) {
    return CatchAndMap("CImapStub::SearchOrSort", [&]() -> HRESULT {
        if (uids == nullptr) {
            return E_INVALIDARG;
        }
        std::string whole;
        command.Terminate();
        const std::string_view text = command.Text();
        // Eight bytes are set aside for the tag and one for the NUL, so the longest text accepted
        // is 16375 bytes: 16375 + 8 is 16383, just within the limit.
        if (text.size() + 8 > kSearchLimit - 1) {
            return MAPI_E_STRING_TOO_LONG;
        }
        whole.reserve(text.size() + 8);
        whole.append(NextTag(1)).append(text);
        HRESULT result = SendCommand(whole, true);
        if (SUCCEEDED(result)) {
            // The reply is parsed under the keyword that matches the command; whatever does not
            // start as a UID SEARCH is read as a sort.
            result = ParseSearchResponse(IsSearchText(command.Text()) ? "SEARCH" : "SORT", uids);
        }
        return SUCCEEDED(result) || result == kConnectionLost ? result : SORVAN_E_FAILED_VYNSORTSEARCH;
    });
}

namespace {

// The arguments of a search by Message-ID: E_INVALIDARG, MAPI_E_STRING_TOO_LONG or S_OK.
HRESULT CheckMessageIdSearch(std::string_view messageId, const UidArray* uids) {
    if (messageId.empty() || uids == nullptr) {
        return E_INVALIDARG;
    }
    // The limit itself is already too long: the longest identifier accepted is one byte shorter.
    return messageId.size() >= CImapStub::kSearchTextLimit ? MAPI_E_STRING_TOO_LONG : S_OK;
}

}  // namespace

HRESULT CImapStub::SearchMessageId(std::string_view messageId, UidArray* uids) {
    return CatchAndMap("CImapStub::SearchMessageId", [&]() -> HRESULT {
        if (const HRESULT checked = CheckMessageIdSearch(messageId, uids); FAILED(checked)) {
            return checked;
        }
        CommandBuffer command;
        command.Init();
        // The identifier goes in as an IMAP astring, so a quote or a line break in it stays part
        // of the searched text and cannot end the command.
        command.Append(" UID SEARCH HEADER Message-ID ").AppendAString(ByteSpan(messageId)).AppendCRLF();
        return SearchOrSort(command, uids);
    });
}

// Does not go through SearchOrSort, which would look for a SORT reply to this command. Failures of
// sending and parsing therefore come back with their own codes, not as the search error.
HRESULT CImapStub::SearchSubmitted(std::string_view messageId, UidArray* uids) {
    return CatchAndMap("CImapStub::SearchSubmitted", [&]() -> HRESULT {
        if (const HRESULT checked = CheckMessageIdSearch(messageId, uids); FAILED(checked)) {
            return checked;
        }
        CommandBuffer command;
        command.Init();
        command.Append(" VYNSUBMITTED ").AppendAString(ByteSpan(messageId)).AppendCRLF();
        command.Terminate();
        const std::string whole = std::string(NextTag(1)).append(command.Text());
        const HRESULT result = SendCommand(whole, false);
        return FAILED(result) ? result : ParseSearchResponse("VYNSUBMITTED", uids);
    });
}

HRESULT CImapStub::SearchAll(UidArray* uids) {
    return CatchAndMap("CImapStub::SearchAll", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(" UID SEARCH ALL\r\n");
        return SearchOrSort(command, uids);
    });
}

}  // namespace sorvan
