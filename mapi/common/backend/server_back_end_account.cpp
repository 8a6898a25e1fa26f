// The server back end's rights, shares, rules, free/busy and account operations, and the list of
// a folder's children. Each takes the mutex for its whole exchange: the command, and the reply
// read to its completion (by the stub, or by a reader of reply_readers.h).
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/common/backend/part_copy.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/streams/stream_to_istream.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "mapi/protocol/reply/list_parser.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/credential_text.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/text_conversion.h"
#include "platform/win32/error.h"
#include "platform/win32/time.h"

namespace sorvan {

namespace {

// The buffers the texts of these commands must fit, terminator included.
constexpr std::size_t kTextBuffer = 1024;
// The part of an access-list or free/busy reply kept to find a refusal's text in.
constexpr std::size_t kRefusalReplyLimit = 8192;
// The largest filter script taken from the server; the reply of a longer one is not read.
constexpr std::uint64_t kRulesScriptLimit = 16u << 20;
// The longest line read by hand before the script's literal.
constexpr std::size_t kRulesLineLimit = 65536;

// An account name or access-list text in US-ASCII. A character outside it fails: sent as '?', the
// text could name another account.
HRESULT AccountText(const char16_t* text, std::string* out) {
    // Null counts as a bad argument, not as "no account". Callers with an optional text (SetAcl,
    // GetAcl, GetUserInfo) test it for null themselves before they call.
    if (text == nullptr) {
        return E_INVALIDARG;
    }
    const HRESULT result = ConvertToMultiByteText(text, kUsAscii, true, out);
    if (FAILED(result)) {
        return result;
    }
    // size() leaves out the terminator, so 1023 characters is the longest text that passes and
    // 1024 gives ERROR_INSUFFICIENT_BUFFER. By then *out already holds the text, so callers must
    // go by the result.
    return out->size() < kTextBuffer ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

// A folder path in modified UTF-7.
HRESULT FolderPath(const char16_t* path, std::string* out) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // The limit applies to the encoded form, which can be longer than the path: modified UTF-7
    // writes a plain "&" as "&-" and other characters outside printable ASCII in base64. *out is
    // assigned only after the encoding succeeded.
    char encoded[kTextBuffer];
    const HRESULT result =
        EncodeModifiedUtf7(reinterpret_cast<const WCHAR*>(path), encoded, static_cast<int>(sizeof encoded));
    if (FAILED(result)) {
        return result;
    }
    out->assign(encoded);
    return S_OK;
}

// Seconds of the system clock (the injectable one of the platform).
std::int64_t NowSeconds() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts steps of 100 nanoseconds in two 32-bit halves, so 10,000,000 of them make
    // a second: 25,000,000 ticks give 2. GetUserInfo uses the value only for differences, so the
    // starting point of the count does not matter.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10000000u);
}

// Whether a result of CImapStub::GetUserInfo is the server's answer about the user, and so may be
// given again: its success (whole or with an item cut) or its refusal; never a failure to reach
// the server.
bool IsServerAnswer(HRESULT result) {
    // S_OK is compared exactly, so another success code is not kept. The other two are failure
    // codes, which is why a plain SUCCEEDED test would not do here.
    return result == S_OK || result == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) ||
           result == SORVAN_E_FAILED_VYNGETUSERINFO;
}

// Reads the reply lines of "VYNGETRULES" up to the one that announces the script's literal (its
// size in *size) or the completion (*size kNoLiteral, its status in *status). Other untagged
// lines are skipped, literals and all; an untagged refusal ("* NO ACL denied") is kept in *status, the
// reading goes on. S_OK when one of the two was found; the lost connection otherwise.
HRESULT ReadRulesHead(CImapStub& stub, std::uint64_t* size, HRESULT* status) {
    Stream* input = stub.CurrentStream();
    if (input == nullptr) {
        return kConnectionLost;
    }
    LineTokenizer tokenizer(input, std::uint32_t{kLineEndCrLf} | kTokenNulIsText, true);
    std::string line;
    *status = S_OK;
    // Pieces are gathered in `line` until a line end is seen. The full line is then sorted in a
    // fixed order: the script's literal, another literal, a BYE, an untagged line, and last the
    // completion.
    for (;;) {
        // `count` goes in as the largest piece wanted and comes back as the length received, so it
        // is set anew on every turn.
        std::int32_t count = CProtocolStub::kLinePieceSize;
        const char* piece = tokenizer.NextToken(&count);
        if (piece == nullptr || count <= 0) {
            return kConnectionLost;
        }
        line.append(piece, static_cast<std::size_t>(count));
        // The limit holds for the gathered line, not for one piece. Going over it is reported as a
        // lost connection, which makes GetRules disconnect, since the reading stopped in the
        // middle of a line.
        if (line.size() > kRulesLineLimit) {
            return kConnectionLost;
        }
        // A piece without a line end is either part of a long line or the last bytes before the
        // stream failed. The read state tells the two apart; only a healthy stream is read
        // further.
        if (!tokenizer.HasDelimiter()) {
            if (tokenizer.ReadState() != kStreamOk) {
                return kConnectionLost;
            }
            continue;
        }
        // In IMAP a literal's size stands in braces at the very end of the line, so the tail is
        // enough to look at. A line shorter than the tail is taken whole, which also keeps the
        // unsigned subtraction from wrapping.
        if (MayCarryLiterals(line)) {
            const std::string_view tail =
                std::string_view(line).substr(line.size() > kLineTailSize ? line.size() - kLineTailSize : 0);
            const std::uint64_t announced = AnnouncedLiteral(tail);
            // Returning here leaves the stream at the first byte of the script. The caller must
            // take exactly *size bytes next, before anything else is read from the connection.
            if (announced != kNoLiteral && line.starts_with("* VYNGETRULES ")) {
                *size = announced;
                return S_OK;
            }
            if (announced != kNoLiteral) {
                // Another line's literal: dropped, and the line goes on after it, so that nothing
                // in it passes for the completion.
                if (FAILED(CopyPartToStream(nullptr, announced, PartLength::kExact, input, nullptr))) {
                    return kConnectionLost;
                }
                // The prefix marks what follows the literal as untagged. If the rest of the line
                // is just ")", it is judged as "* )" and skipped; without the prefix it would
                // reach the completion branch and end the reading too early.
                line = "* ";
                continue;
            }
        }
        if (IsByeLine(line)) {
            return kConnectionLost;
        }
        const HRESULT checked = stub.CheckResponseStatus(line);
        // Only a line that is neither untagged nor judged as kConnectionLost is taken for the
        // completion. Of several untagged refusals the last one stays in *status.
        if (line.starts_with("* ") || checked == kConnectionLost) {
            if (FAILED(checked) && checked != kConnectionLost) {
                *status = checked;
            }
            line.clear();
            continue;
        }
        *size = kNoLiteral;
        // An earlier untagged refusal outranks the completion: after "* NO ACL denied", a
        // completion that reports success still leaves *status failed.
        if (SUCCEEDED(*status)) {
            *status = checked;
        }
        // S_OK says only that the reply was followed to its completion. Whether the server refused
        // is in *status, which the caller must check separately.
        return S_OK;
    }
}

}  // namespace

// A null `script` is allowed: the script is then read off the connection and dropped, and the
// result still tells how the command went.
HRESULT CServerBackEnd::GetRules(IStream* script) {
    return CatchAndMap("CServerBackEnd::GetRules", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        HRESULT result = stub_->GetRules();
        if (FAILED(result)) {
            return result;
        }
        std::uint64_t size = kNoLiteral;
        HRESULT status = S_OK;
        result = ReadRulesHead(*stub_, &size, &status);
        // kNoLiteral is a marker and not a length, so this case is settled before the size is
        // compared with the limit.
        if (SUCCEEDED(result) && size == kNoLiteral) {
            // The completion came without a script: its status, the reply read in full.
            if (ConnectionStream* connection = stub_->CurrentConnection()) {
                // The completion was read by hand in ReadRulesHead and not by ReceiveResponse, so
                // the end of the exchange is reported here. The other ways out of the reply go
                // through Disconnect or ReceiveResponse.
                connection->EndExchange();
            }
            return status;
        }
        // The limit is 16 << 20, or 16,777,216 bytes. A script of exactly that size is still read;
        // one byte more gives up the connection and returns MAPI_E_CORRUPT_DATA.
        if (FAILED(result) || size > kRulesScriptLimit) {
            // The rest of the reply cannot be followed: the connection starts over.
            stub_->Disconnect();
            return FAILED(result) ? result : MAPI_E_CORRUPT_DATA;
        }
        // The script replaces what the stream held.
        if (script != nullptr) {
            LARGE_INTEGER start{};
            result = script->Seek(start, STREAM_SEEK_SET, nullptr);
        }
        // Read straight off the connection: the copy takes exactly the literal's bytes, and drops
        // what the script stream would not take. A connection lost meanwhile fails below.
        const HRESULT copied = CopyPartToStream(nullptr, size, PartLength::kExact, stub_->CurrentStream(),
                                                SUCCEEDED(result) ? script : nullptr);
        // A failed Seek did not return at once, because the script's bytes were still waiting on
        // the connection and had to be taken off first. Its error is kept here in preference to
        // the copy's.
        if (SUCCEEDED(result)) {
            result = copied;
        }
        // The stream goes back to its start so that the caller can read the script from the
        // beginning.
        if (script != nullptr && SUCCEEDED(result)) {
            LARGE_INTEGER start{};
            result = script->Seek(start, STREAM_SEEK_SET, nullptr);
        }
        // The rest of the script's line and the completion; a refusal before the script counts.
        const HRESULT completion = stub_->ReceiveResponse(nullptr, 0);
        // Errors are ranked: a failed completion first, then an untagged refusal seen before the
        // script, and last a failure of the caller's stream or of the copy.
        if (FAILED(completion)) {
            return completion;
        }
        return FAILED(status) ? status : result;
    });
}

HRESULT CServerBackEnd::SetRules(IStream* script) {
    return CatchAndMap("CServerBackEnd::SetRules", [&]() -> HRESULT {
        if (script == nullptr) {
            return E_INVALIDARG;
        }
        STATSTG stat{};
        // The size has to be known before the command, which announces it. Asking for it first
        // also means that a stream that cannot tell its size costs no exchange with the server.
        HRESULT result = script->Stat(&stat, STATFLAG_NONAME);
        if (FAILED(result)) {
            return result;
        }
        // The command takes a 32-bit size. Without this test 0x100000000 bytes would be cut to 0
        // by the cast below, and the server would be told of an empty script.
        if (stat.cbSize.QuadPart >= 0x100000000ull) {
            return E_OUTOFMEMORY;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        result = stub_->SetRules(static_cast<std::uint32_t>(stat.cbSize.QuadPart));
        if (FAILED(result)) {
            return result;
        }
        result = CopyIStreamToStream(script, stub_->CurrentStream());
        if (SUCCEEDED(result)) {
            // The line end closes the command after the script. It is not part of the announced
            // size.
            result = stub_->SendData("\r\n", 2);
        }
        if (FAILED(result)) {
            // The server still counts the script's bytes: the connection cannot go on.
            stub_->Disconnect();
            return result;
        }
        return stub_->ReceiveResponse(nullptr, 0);
    });
}

HRESULT CServerBackEnd::ListShares(const char16_t* user, std::vector<std::u16string>* folders) {
    return CatchAndMap("CServerBackEnd::ListShares", [&]() -> HRESULT {
        if (folders == nullptr) {
            return E_INVALIDARG;
        }
        std::string account;
        // The name is converted before the mutex is taken, so a bad one fails without waiting for
        // another thread's exchange and without sending anything.
        HRESULT result = AccountText(user, &account);
        if (FAILED(result)) {
            return result;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        result = stub_->ListShares(account);
        if (FAILED(result)) {
            return result;
        }
        return ReadSharesReply(*stub_, folders);
    });
}

HRESULT CServerBackEnd::Unsubscribe(const StoreEntryId& folder) {
    return CatchAndMap("CServerBackEnd::Unsubscribe", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        const HRESULT result = stub_->Unsubscribe(folder);
        // The completion is awaited only if the command went out; after a failed send there is no
        // reply of its own to read.
        return FAILED(result) ? result : stub_->ReceiveResponse(nullptr, 0);
    });
}

HRESULT CServerBackEnd::Subscribe(const char16_t* user, const char16_t* folderPath) {
    return CatchAndMap("CServerBackEnd::Subscribe", [&]() -> HRESULT {
        std::string account;
        std::string path;
        HRESULT result = AccountText(user, &account);
        if (SUCCEEDED(result)) {
            // The path is converted only if the account passed, so with two bad texts the
            // account's error is the one returned.
            result = FolderPath(folderPath, &path);
        }
        if (FAILED(result)) {
            return result;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        result = stub_->Subscribe(account, path);
        if (FAILED(result)) {
            return result;
        }
        // The mode is state of the stub, not of one command. It is set for this reply alone and
        // put back before the result is returned; left in place, it would apply to the next
        // command's reply too.
        stub_->SetResponseMode(CImapStub::kResponseModeSubscribe);
        result = stub_->ReceiveResponse(nullptr, 0);
        stub_->SetResponseMode(CImapStub::kResponseModeCommand);
        return result;
    });
}

HRESULT CServerBackEnd::ListFolderIds(const StoreEntryId& folder, FolderIdMap* children, bool retry) {
    return CatchAndMap("CServerBackEnd::ListFolderIds", [&]() -> HRESULT {
        if (children == nullptr) {
            return E_INVALIDARG;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        // The body keeps `found` and `ids` local, so a further run starts with empty maps and
        // nothing of a failed run reaches *children.
        return RunWithRerun(*stub_, retry, [&](bool) -> HRESULT {
            HRESULT result = stub_->ListFolderIds(folder);
            if (FAILED(result)) {
                return result;
            }
            ListFolderIdMap found;
            // The parser gets the stream and tag as they stand after the command was sent, so it
            // has to be built here, inside the body, and not once before it.
            CListParser parser(stub_->CurrentStream(), stub_->Tag(), context_, stub_.get());
            result = parser.ParseFolderIds(&found);
            if (FAILED(result)) {
                return result;
            }
            FolderIdMap ids;
            for (const auto& [name, child] : found) {
                BYTE bytes[kStoreEntryIdSize];
                MakeFolderEntryId(child.owner, child.folder, bytes);
                StoreEntryId id;
                // The identifier is built as plain bytes and copied over the structure, which
                // needs no cast between unrelated types. It relies on StoreEntryId being no larger
                // than kStoreEntryIdSize.
                std::memcpy(&id, bytes, sizeof id);
                // Names become UTF-8 keys. Should two of them give the same key, the later one
                // replaces the earlier.
                ids[ToUtf8(name)] = id;
            }
            // The swap comes last: on failure *children keeps its old contents, on success they
            // are replaced as a whole and not merged.
            children->swap(ids);
            return result;
        });
    });
}

HRESULT CServerBackEnd::DeleteAcl(const StoreEntryId& folder, const char16_t* identifier) {
    return CatchAndMap("CServerBackEnd::DeleteAcl", [&]() -> HRESULT {
        // Clears what this thread's previous call left. Otherwise a bad identifier, which returns
        // before anything is sent, would leave an older refusal for LastRefusalText to report.
        KeepRefusal(S_OK, {});
        std::string text;
        HRESULT result = AccountText(identifier, &text);
        if (FAILED(result)) {
            return result;
        }
        // The send runs inside SendAndKeepRefusal, under the mutex taken there. `text` is captured
        // by reference, which holds because the call is over before this function returns.
        return SendAndKeepRefusal([&] { return stub_->DeleteAcl(folder, text); });
    });
}

HRESULT CServerBackEnd::SetAcl(const StoreEntryId& folder, ULONG flags, const char16_t* identifier,
                               const char16_t* rights) {
    return CatchAndMap("CServerBackEnd::SetAcl", [&]() -> HRESULT {
        KeepRefusal(S_OK, {});
        std::string identifierText;
        std::string rightsText;
        // Identifier and rights count only as a pair. If either is null, the other is ignored
        // unconverted and the stub gets null for both.
        const bool entry = identifier != nullptr && rights != nullptr;
        if (entry) {
            HRESULT converted = AccountText(identifier, &identifierText);
            if (SUCCEEDED(converted)) {
                converted = AccountText(rights, &rightsText);
            }
            if (FAILED(converted)) {
                return converted;
            }
        }
        return SendAndKeepRefusal([&] {
            // Only the lowest bit of the flags is looked at: 1 and 3 give true, 0 and 2 give
            // false.
            return stub_->SetAcl(folder, (flags & 1) != 0, entry ? identifierText.c_str() : nullptr,
                                 entry ? rightsText.c_str() : nullptr);
        });
    });
}

HRESULT CServerBackEnd::GetAcl(const StoreEntryId& folder, ULONG* recursive, const char16_t* identifier,
                               AclMap* acl) {
    return CatchAndMap("CServerBackEnd::GetAcl", [&]() -> HRESULT {
        if (recursive == nullptr || acl == nullptr) {
            return E_INVALIDARG;
        }
        std::string text;
        if (identifier != nullptr) {
            const HRESULT converted = AccountText(identifier, &text);
            if (FAILED(converted)) {
                return converted;
            }
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        // Without an identifier `text` is still empty, so the stub gets an empty string here,
        // where SetAcl and GetUserInfo pass null.
        const HRESULT result = stub_->GetAcl(folder, text.c_str());
        if (FAILED(result)) {
            return result;
        }
        return ReadAclReply(*stub_, recursive, acl);
    });
}

HRESULT CServerBackEnd::GetABContainers(std::vector<std::pair<ULONG, ULONG>>* containers) {
    return CatchAndMap("CServerBackEnd::GetABContainers", [&]() -> HRESULT {
        if (containers == nullptr) {
            return E_INVALIDARG;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        const HRESULT result = stub_->GetABContainers();
        return FAILED(result) ? result : ReadContainersReply(*stub_, containers);
    });
}

HRESULT CServerBackEnd::SetABContainers(const std::vector<std::pair<ULONG, ULONG>>& containers) {
    return CatchAndMap("CServerBackEnd::SetABContainers", [&]() -> HRESULT {
        // ULONG and std::uint32_t are distinct types on Windows, though both have 32 bits, so the
        // vector is rebuilt pair by pair. This happens before the mutex is taken.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(containers.begin(), containers.end());
        RecursiveMutexGuard lock(&backEndMutex_);
        return stub_->SetABContainers(pairs);
    });
}

HRESULT CServerBackEnd::ReadFreeBusy(std::uint64_t start, std::uint64_t end, const char* addresses) {
    return CatchAndMap("CServerBackEnd::ReadFreeBusy", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        return stub_->ReadFreeBusy(start, end, addresses);
    });
}

std::unique_ptr<StringStream> CServerBackEnd::ReadRawResponse() {
    RecursiveMutexGuard lock(&backEndMutex_);
    // There is no HRESULT to return here, so a missing stream is reported as a null pointer, which
    // the caller must check.
    if (stub_->CurrentStream() == nullptr) {
        return nullptr;
    }
    return ReadRawReply(*stub_);
}

HRESULT CServerBackEnd::SetPublicFreeBusy(ULONG setting) {
    return CatchAndMap("CServerBackEnd::SetPublicFreeBusy", [&]() -> HRESULT {
        KeepRefusal(S_OK, {});
        std::string reply;
        HRESULT result = S_OK;
        {
            // The inner block frees the back end's mutex before KeepRefusal takes refusalMutex_.
            // The stub reads the reply itself and hands it back, which is why SendAndKeepRefusal
            // is not used.
            RecursiveMutexGuard lock(&backEndMutex_);
            result = stub_->SetPublicFreeBusy(setting != 0, &reply);
        }
        KeepRefusal(result, reply);
        return result;
    });
}

// Runs `send` and reads its completion under one lock, so no other thread's command can come
// between them. Callers pass a function that only sends; reading the reply is done here.
HRESULT CServerBackEnd::SendAndKeepRefusal(const std::function<HRESULT()>& send) {
    std::string reply;
    HRESULT result = S_OK;
    {
        RecursiveMutexGuard lock(&backEndMutex_);
        result = send();
        if (SUCCEEDED(result)) {
            result = stub_->ReceiveResponse(&reply, kRefusalReplyLimit);
        }
    }
    // Called on success too, where it removes the thread's entry. If the send itself failed,
    // `reply` is empty.
    KeepRefusal(result, reply);
    return result;
}

// Refusals are kept per thread, so two threads working on the same back end do not see each
// other's text. An entry stays until the same thread makes another call that comes through here.
void CServerBackEnd::KeepRefusal(HRESULT result, std::string_view reply) {
    // The text is worked out before the lock, which then covers only the change to the map.
    std::u16string text = FAILED(result) ? RefusalText(reply) : std::u16string();
    const std::lock_guard lock(refusalMutex_);
    // A failure whose reply yields no text is treated like a success: the entry goes, and
    // LastRefusalText returns an empty string.
    if (text.empty()) {
        refusals_.erase(std::this_thread::get_id());
    } else {
        refusals_[std::this_thread::get_id()] = std::move(text);
    }
}

// Must be called on the thread whose call failed; any other thread gets its own entry or an empty
// string. The text is copied under the lock, so a later refusal cannot change what the caller
// holds.
std::u16string CServerBackEnd::LastRefusalText() const {
    const std::lock_guard lock(refusalMutex_);
    const auto found = refusals_.find(std::this_thread::get_id());
    return found != refusals_.end() ? found->second : std::u16string();
}

HRESULT CServerBackEnd::GetPublicFreeBusy(ULONG* setting) {
    return CatchAndMap("CServerBackEnd::GetPublicFreeBusy", [&]() -> HRESULT {
        if (setting == nullptr) {
            return E_INVALIDARG;
        }
        // The stub writes to a local of its own type, and *setting is changed only on success.
        std::uint32_t published = 0;
        RecursiveMutexGuard lock(&backEndMutex_);
        const HRESULT result = stub_->GetPublicFreeBusy(&published);
        if (SUCCEEDED(result)) {
            *setting = published;
        }
        return result;
    });
}

HRESULT CServerBackEnd::SetPassword(const char16_t* oldPassword, const char16_t* newPassword) {
    return CatchAndMap("CServerBackEnd::SetPassword", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        return stub_->SetPassword(oldPassword, newPassword);
    });
}

HRESULT CServerBackEnd::GetQuota(const char* root, ULONG* storageUsed, ULONG* storageLimit, ULONG* messagesUsed,
                                 ULONG* messageLimit) {
    return CatchAndMap("CServerBackEnd::GetQuota", [&]() -> HRESULT {
        std::uint32_t numbers[4] = {};
        RecursiveMutexGuard lock(&backEndMutex_);
        // The empty root is the default root, sent as "".
        const HRESULT result = stub_->GetQuota(root != nullptr && *root != '\0' ? root : nullptr, numbers);
        // Compared with S_OK and not tested with FAILED: a success code other than S_OK is also
        // passed on, with the outputs left untouched.
        if (result != S_OK) {
            return result;
        }
        // The order must match the numbers filled in by the stub: storage used, storage limit,
        // messages used, message limit. Any of the outputs may be null and is then skipped.
        ULONG* outputs[] = {storageUsed, storageLimit, messagesUsed, messageLimit};
        for (int k = 0; k < 4; ++k) {
            if (outputs[k] != nullptr) {
                *outputs[k] = numbers[k];
            }
        }
        return result;
    });
}

HRESULT CServerBackEnd::MyRightsAcl(const StoreEntryId& folder, ULONG* rights) {
    return CatchAndMap("CServerBackEnd::MyRightsAcl", [&]() -> HRESULT {
        if (rights == nullptr) {
            return E_INVALIDARG;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        // A command that cannot be sent fails the call: "no rights read" is no answer.
        const HRESULT result = stub_->MyRightsAcl(folder);
        return FAILED(result) ? result : ReadMyRightsReply(*stub_, rights);
    });
}

// Answers are kept in userInfo_ and given again while they are young enough. The map is read and
// changed under backEndMutex_, the same lock that covers the question to the server.
HRESULT CServerBackEnd::GetUserInfo(std::string* name, std::string* address, std::string* aliases,
                                    const char16_t* user) {
    return CatchAndMap("CServerBackEnd::GetUserInfo", [&]() -> HRESULT {
        std::string account;
        if (user != nullptr) {
            const HRESULT converted = AccountText(user, &account);
            if (FAILED(converted)) {
                return converted;
            }
        }
        std::string key = account;
        // Spellings that differ only in case share one entry: "Sales" and "SALES" both become
        // "sales". Lowering ASCII is enough, since AccountText lets no other character through. A
        // null user is kept under the empty key.
        AsciiLowerInPlace(key.data(), key.size());
        // Passes on the record's result along with its texts, so a kept refusal is returned again
        // as a refusal. The outputs are written whatever the result is.
        const auto hand = [&](const UserInfoRecord& record) {
            if (name != nullptr) {
                *name = record.name;
            }
            if (address != nullptr) {
                *address = record.address;
            }
            if (aliases != nullptr) {
                *aliases = record.aliases;
            }
            return record.result;
        };
        RecursiveMutexGuard lock(&backEndMutex_);
        const std::int64_t now = NowSeconds();
        if (const auto found = userInfo_.find(key); found != userInfo_.end()) {
            const std::int64_t age = now - found->second.time;
            // An entry aged exactly kUserInfoLifetime still counts. A negative age means that the
            // clock was set back; the entry is then dropped, as it could otherwise outlive its
            // time.
            if (age >= 0 && age <= kUserInfoLifetime) {
                return hand(found->second);
            }
            // Dropped before the server is asked, so if it cannot be reached, no outdated answer
            // stays behind.
            userInfo_.erase(found);
        }
        UserInfoRecord record;
        record.result = stub_->GetUserInfo(&record.name, &record.address, &record.aliases,
                                           user != nullptr ? account.c_str() : nullptr);
        // The time was taken before the question was sent, so the wait for the server counts
        // towards the entry's age.
        record.time = now;
        // Other failures are returned but not kept, so the next call asks the server again.
        if (IsServerAnswer(record.result)) {
            userInfo_[key] = record;
        }
        return hand(record);
    });
}

HRESULT CServerBackEnd::RunFilter(const char16_t* folder, std::int32_t filterId, FilterProgress* progress) {
    return CatchAndMap("CServerBackEnd::RunFilter", [&]() -> HRESULT {
        // The mutex is held until the stub returns, so other threads' operations on this back end
        // wait for as long as the filter call takes.
        RecursiveMutexGuard lock(&backEndMutex_);
        return stub_->RunFilter(folder, filterId, progress);
    });
}

}  // namespace sorvan
