// The folder, sharing and rights commands: each one command of fixed shape, built whole and sent
// once (with the session's single retry).
#include <optional>
#include <string>

#include "lib/base/core/log_hook.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/protocol/session/session_internal.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// SendBuilt refuses a size equal to its limit, so the longest VYNCREATE command that goes out has
// 2047 bytes, counting the tag, the parent pair and the name's literal.
constexpr std::uint32_t kCreateLimit = 2048;
// The response kept by the commands that read their own: enough for the completion line after
// the untagged lines a server may send first.
constexpr std::size_t kReplyLimit = 65536;

// Starts and ends without a blank or parenthesis: ListFolder and ListFolders put " (" before it
// and either ")" or a PROPS item after it.
constexpr const char* kListItems =
    "MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID FPARENTUID FTYPE";

// The number in "[n]" at the start of the completion's text ("<tag> OK [n] ..."): false when
// the line has no such number.
bool CompletionNumber(std::string_view reply, std::string_view tag, std::uint32_t* number) {
    // For the tag "A7" and the reply "* 1 EXISTS\r\nA7 OK [42] done\r\n", the steps leave "A7 OK
    // [42] done", then "OK [42] done", then "42] done", and give 42. A caller may use *number only
    // when the result is true.
    std::string_view line = reply;
    if (line.ends_with("\r\n")) {
        line.remove_suffix(2);
    }
    // With the final CR LF gone, the last one left ends the line before the completion. A reply of
    // one line has none and stays whole.
    if (const std::size_t previous = line.rfind("\r\n"); previous != std::string_view::npos) {
        line.remove_prefix(previous + 2);
    }
    // The size is tested before the index, so a line that consists of the tag alone is refused
    // without reading past its end.
    if (!line.starts_with(tag) || line.size() < tag.size() + 4 || line[tag.size()] != ' ') {
        return false;
    }
    line.remove_prefix(tag.size() + 1);
    // The status word is skipped unread, so "NO [42]" gives its number just as "OK [42]" does;
    // CreateFolder relies on this to learn the folder behind a refusal.
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.substr(blank + 1, 1) != "[") {
        return false;
    }
    line.remove_prefix(blank + 2);
    // "[]" has no digits and "[42 x]" has no bracket right after them; both count as no number.
    const std::size_t digits = ReadReplyNumber(line, number);
    return digits > 0 && line.substr(digits, 1) == "]";
}

}  // namespace

// The common way out for the commands here. It only sends: the reply stays on the connection, and
// whoever calls a method that ends here has to receive it before the next command.
HRESULT CImapStub::SendBuilt(std::string_view command, std::uint32_t limit, bool clear) {
    if (command.size() >= limit) {
        LogWarning("SendCommand(sessionId=%08X): command of %zu bytes refused", SessionId(), command.size());
        return E_INVALIDARG;
    }
    // Replies fetched ahead are dropped before the send, so they are gone even when the send
    // fails. A command refused for its length leaves them in place.
    if (clear) {
        ClearPrefetchedReplies();
    }
    return SendCommand(command, true);
}

// Reads the reply only when the send succeeded, as there is otherwise none to wait for. `reply`
// may be null when just the status matters.
HRESULT CImapStub::SendAndRead(std::string_view command, std::uint32_t limit, bool clear,
                               std::string* reply) {
    const HRESULT result = SendBuilt(command, limit, clear);
    if (FAILED(result)) {
        return result;
    }
    return ReceiveResponse(reply, kReplyLimit);
}

// Owner and object number must both match, since another user's folder can carry the same object
// number. Without a profile context no folder counts as the own root.
bool CImapStub::IsOwnRoot(const StoreEntryId& folder) {
    ProfileContext* context = Context();
    if (context == nullptr) {
        return false;
    }
    return folder.owner == context->Identifier(ProfileId::kUser) &&
           folder.objectNumber == context->RootFolderId();
}

StoreEntryId CImapStub::ServerFolderOf(const StoreEntryId& folder) {
    StoreEntryId named = folder;
    // A true result also proves that Context() is not null, so it can be used unchecked. Only the
    // object number changes: with user 7, root 1 and container 5, (7 1) becomes (7 5), and other
    // folders pass through as they are.
    if (IsOwnRoot(folder)) {
        named.objectNumber = Context()->Identifier(ProfileId::kContainer);
    }
    return named;
}

// Writes "(7 12)" for owner 7 and object 12. With `ownRootEmpty` the user's own root becomes "()";
// without it the root's numbers are sent like those of any other folder.
void CImapStub::AppendFolderPair(CommandBuffer* command, const StoreEntryId& folder, bool ownRootEmpty) {
    if (ownRootEmpty && IsOwnRoot(folder)) {
        command->Append("()");
        return;
    }
    command->AppendChar('(').AppendNumber(folder.owner).AppendChar(' ').AppendNumber(folder.objectNumber);
    command->AppendChar(')');
}

// Sends "<tag> <word> (<owner> <number>)" with an optional argument. An absent argument and an
// empty one differ: the empty one is still written. With `read` false the caller has to receive
// the reply.
HRESULT CImapStub::FolderCommand(const char* word, const StoreEntryId& folder,
                                 std::optional<std::string_view> argument, bool clear, bool read) {
    try {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).AppendChar(' ').Append(word).AppendChar(' ');
        AppendFolderPair(&command, folder, false);
        if (argument.has_value()) {
            command.AppendChar(' ');
            AppendArgument(&command, *argument);
        }
        command.AppendCRLF();
        return read ? SendAndRead(command.Text(), kCommandLimit, clear, nullptr)
                    : SendBuilt(command.Text(), kCommandLimit, clear);
    } catch (const CAException& e) {
        return e.Code();
    }
}

HRESULT CImapStub::CreateFolder(const StoreEntryId& parent, std::string_view name, std::uint32_t kind,
                                std::uint32_t* newId) {
    return CatchAndMap("CImapStub::CreateFolder", [&]() -> HRESULT {
        // Checked before NextTag, so a refused name uses up no tag and sends nothing.
        if (!IsValidFolderName(name)) {
            return E_INVALIDARG;
        }
        std::string reply;
        HRESULT result = S_OK;
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNCREATE ");
        AppendFolderPair(&command, parent, true);
        command.Append(kind == kFolderKindSearch ? " (\\MapiSearch) " : " () ");
        // The real length: a literal announcing fewer bytes than follow would make the rest of the
        // name command text.
        command.AppendLiteral(ByteSpan(name)).AppendCRLF();
        result = SendBuilt(command.Text(), kCreateLimit, true);
        if (FAILED(result)) {
            return result;
        }
        result = ReceiveResponse(&reply, kReplyLimit);
        // Passed on unchanged, so that the caller can tell it from a refusal: no completion was
        // read, and the folder may or may not exist on the server.
        if (result == kConnectionLost) {
            return result;
        }
        // Bytes after the completion (an unsolicited update, the start of the next reply) are not
        // this reply's: the server created the folder, and saying otherwise would lose it.
        if (result == kBytesLeftUnread) {
            result = S_OK;
        }
        std::uint32_t id = 0;
        const bool numbered = CompletionNumber(reply, Tag(), &id);
        if (result == S_OK) {
            // Success without a number is reported as a failure, because the caller could not be
            // told which folder was created. *newId then keeps its old value.
            if (!numbered) {
                return SORVAN_E_FAILED_VYNCREATE;
            }
            if (newId != nullptr) {
                *newId = id;
            }
            return S_OK;
        }
        // A refusal naming a folder: the one that holds the name already.
        if ((result == E_FAIL || result == MAPI_E_COLLISION) && numbered) {
            if (newId != nullptr) {
                *newId = id;
            }
            return MAPI_E_COLLISION;
        }
        // A collision without a number ends here too: MAPI_E_COLLISION is returned only when the
        // id of the existing folder is known, so a caller that gets it can rely on *newId.
        return SORVAN_E_FAILED_VYNCREATE;
    });
}

HRESULT CImapStub::DeleteItems(const StoreEntryId& folder, std::uint32_t flags) {
    return CatchAndMap("CImapStub::DeleteItems", [&]() -> HRESULT {
        HRESULT result = S_OK;
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNDELETE ");
        AppendFolderPair(&command, folder, false);
        command.Append(" (");
        // kDeleteEmpty alone sends "\Empty \Associated"; kDeleteNotAssociated takes the second
        // word away. Without kDeleteEmpty the command is "\Delete", and kDeleteNotAssociated has
        // no effect.
        if ((flags & kDeleteEmpty) != 0) {
            command.Append((flags & kDeleteNotAssociated) != 0 ? "\\Empty" : "\\Empty \\Associated");
        } else {
            command.Append("\\Delete");
        }
        command.Append(")\r\n");
        result = SendBuilt(command.Text(), kCommandLimit, true);
        if (FAILED(result)) {
            return result;
        }
        result = ReceiveResponse(nullptr, 0);
        return SUCCEEDED(result) || result == kConnectionLost ? result : SORVAN_E_FAILED_VYNDELETE;
    });
}

HRESULT CImapStub::RenameFolder(const StoreEntryId& folder, std::string_view name,
                                const StoreEntryId& newParent) {
    return CatchAndMap("CImapStub::RenameFolder", [&]() -> HRESULT {
        if (!IsValidFolderName(name)) {
            return E_INVALIDARG;
        }
        HRESULT result = S_OK;
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNRENAME ");
        AppendFolderPair(&command, folder, false);
        command.AppendChar(' ');
        // The own root goes out as the profile's container folder here, not as the "()" that
        // CreateFolder uses for a parent.
        AppendFolderPair(&command, ServerFolderOf(newParent), false);
        command.AppendChar(' ').AppendLiteral(ByteSpan(name)).AppendCRLF();
        result = SendBuilt(command.Text(), kCommandLimit, true);
        if (FAILED(result)) {
            return result;
        }
        result = ReceiveResponse(nullptr, 0);
        // A collision keeps its code so that the caller can tell a taken name from other refusals.
        // Unlike CreateFolder, no id comes with it, as the reply's text is not kept.
        if (SUCCEEDED(result) || result == MAPI_E_COLLISION || result == kConnectionLost) {
            return result;
        }
        return SORVAN_E_FAILED_VYNRENAME;
    });
}

HRESULT CImapStub::ListFolder(const StoreEntryId& folder, bool withProperties, bool anyDepth) {
    return CatchAndMap("CImapStub::ListFolder", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNLIST ");
        AppendFolderPair(&command, folder, false);
        command.Append(anyDepth ? " \"*\" (" : " \"\" (").Append(kListItems);
        // The first closing parenthesis pair is the empty list of PROPS; the last one closes the
        // item list opened before kListItems.
        command.Append(withProperties ? " PROPS 32768 ())\r\n" : ")\r\n");
        return SendBuilt(command.Text(), kCommandLimit, false);
    });
}

HRESULT CImapStub::ListFolders(const StoreEntryId& folder, std::uint32_t flags) {
    return CatchAndMap("CImapStub::ListFolders", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNLIST ");
        // The own root is written as "()" here, while ListFolder and ListFolderIds send its
        // numbers.
        AppendFolderPair(&command, folder, true);
        command.Append((flags & kListAnyDepth) != 0 ? " \"*\" (" : " \"%\" (").Append(kListItems);
        // The flag works the other way round from ListFolder's `withProperties`: properties are
        // asked for unless it is set, and with 1024 in place of 32768.
        command.Append((flags & kListNoProperties) != 0 ? ")\r\n" : " PROPS 1024 ())\r\n");
        return SendBuilt(command.Text(), kCommandLimit, false);
    });
}

HRESULT CImapStub::ListFolderIds(const StoreEntryId& folder) {
    return CatchAndMap("CImapStub::ListFolderIds", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNLIST ");
        AppendFolderPair(&command, folder, false);
        command.Append(" \"%\" (FUSERID FUID)\r\n");
        return SendBuilt(command.Text(), kCommandLimit, false);
    });
}

HRESULT CImapStub::SetFolderType(const StoreEntryId& folder, std::string_view containerClass) {
    return CatchAndMap("CImapStub::SetFolderType", [&]() -> HRESULT {
        // An empty class is still sent as an empty argument. The completion is read here, so the
        // result is the server's answer and not just that of the send.
        return FolderCommand("VYNSETTYPE", folder, containerClass, true, true);
    });
}

HRESULT CImapStub::StopSearch(const StoreEntryId& folder) {
    return CatchAndMap("CImapStub::StopSearch", [&]() -> HRESULT {
        // Reads its completion like SetFolderType, but keeps the replies fetched ahead.
        return FolderCommand("VYNSTOPSEARCH", folder, std::nullopt, false, true);
    });
}

HRESULT CImapStub::GetSearch() {
    return CatchAndMap("CImapStub::GetSearch", [&]() -> HRESULT {
        const std::string command = std::string(NextTag(1)) + " VYNGETSEARCH\r\n";
        return SendBuilt(command, kCommandLimit, false);
    });
}

HRESULT CImapStub::ListShares(std::string_view user) {
    return CatchAndMap("CImapStub::ListShares", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNLISTSHARES ");
        AppendArgument(&command, user);
        command.AppendCRLF();
        return SendBuilt(command.Text(), kCommandLimit, false);
    });
}

HRESULT CImapStub::Subscribe(std::string_view user, std::string_view folder) {
    return CatchAndMap("CImapStub::Subscribe", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNSUBSCRIBE ");
        AppendArgument(&command, user);
        command.AppendChar(' ');
        AppendArgument(&command, folder);
        command.AppendCRLF();
        return SendBuilt(command.Text(), kCommandLimit, true);
    });
}

HRESULT CImapStub::Unsubscribe(const StoreEntryId& folder) {
    return CatchAndMap("CImapStub::Unsubscribe", [&]() -> HRESULT {
        return FolderCommand("VYNUNSUBSCRIBE", folder, std::nullopt, true, false);
    });
}

HRESULT CImapStub::DeleteAcl(const StoreEntryId& folder, std::string_view identifier) {
    return CatchAndMap("CImapStub::DeleteAcl", [&]() -> HRESULT {
        return FolderCommand("VYNDELETEACL", folder, identifier, true, false);
    });
}

HRESULT CImapStub::SetAcl(const StoreEntryId& folder, bool recursive, const char* identifier,
                          const char* rights) {
    return CatchAndMap("CImapStub::SetAcl", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNSETACL ");
        AppendFolderPair(&command, folder, false);
        command.Append(recursive ? " (\\Recursive)" : " ()");
        // The two go together: if either is null, both are left out and the command ends after the
        // option list. Empty but non-null texts are still sent.
        if (identifier != nullptr && rights != nullptr) {
            command.AppendChar(' ');
            AppendArgument(&command, identifier);
            command.AppendChar(' ');
            AppendArgument(&command, rights);
        }
        command.AppendCRLF();
        return SendBuilt(command.Text(), kCommandLimit, true);
    });
}

HRESULT CImapStub::GetAcl(const StoreEntryId& folder, const char* identifier) {
    return CatchAndMap("CImapStub::GetAcl", [&]() -> HRESULT {
        // Nothing was sent, so no reply will come. S_FALSE passes SUCCEEDED, so a caller has to
        // test for it before it waits for an answer.
        if (identifier == nullptr) {
            return S_FALSE;
        }
        // An empty identifier becomes an absent one, so the command ends after the folder; passed
        // on as it is, it would be written as an empty argument.
        const std::optional<std::string_view> argument =
            *identifier != '\0' ? std::optional<std::string_view>(identifier) : std::nullopt;
        return FolderCommand("VYNGETACL", folder, argument, false, false);
    });
}

HRESULT CImapStub::MyRightsAcl(const StoreEntryId& folder) {
    return CatchAndMap("CImapStub::MyRightsAcl", [&]() -> HRESULT {
        return FolderCommand("VYNMYRIGHTSACL", folder, std::nullopt, false, false);
    });
}

}  // namespace sorvan
