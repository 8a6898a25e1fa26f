// The server back end's search, sort and folder-maintenance operations: search folders (their
// criteria set, read back and stopped), UID searches and sorts of a folder and a message's place in
// a sorted view, the folder tree's validity counter, moving or renaming a folder and the flags of
// messages. Each holds the back end's mutex for its whole exchange.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "lib/base/text/format.h"
#include "mapi/common/backend/folder_name.h"
#include "mapi/common/backend/reply_readers.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/session_folders.h"
#include "mapi/common/common_internal.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/criteria/search_criteria_parser.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/credential_text.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The longest folder name sent, in modified UTF-7 with its terminator.
// The most UIDs an array is presized to from the message count the server reported; past it the
// array grows as the UIDs arrive, so a hostile count cannot make a huge allocation up front.
constexpr std::size_t kUidPresizeLimit = 1u << 16;

}  // namespace

HRESULT CServerBackEnd::StopSearch(const StoreEntryId& folder) {
    RecursiveMutexGuard lock(&backEndMutex_);
    return stub_->StopSearch(folder);
}

HRESULT CServerBackEnd::SetSearchCriteria(const StoreEntryId& folder, const SRestriction* restriction,
                                          const ENTRYLIST* folders, ULONG searchFlags) {
    return CatchAndMap("CServerBackEnd::SetSearchCriteria", [&]() -> HRESULT {
        // Written first: a restriction the criteria cannot say costs no round trip.
        CommandBuffer criteria;
        criteria.Init();
        if (restriction != nullptr) {
            SearchCriteriaWriter writer;
            writer.Init(&criteria);
            const HRESULT written = RestrictionToSearchCriteria(&writer, restriction);
            if (FAILED(written)) {
                return written;
            }
        } else {
            criteria.Append("()");
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        std::int32_t count = 0;
        HRESULT result = stub_->SelectFolder(folder, &count, false);
        if (FAILED(result)) {
            return result;
        }
        const std::uint32_t ipmRoot = context_->SessionFolderId(kSpecialFolderIpmRoot);
        const std::uint32_t container = context_->Identifier(ProfileId::kContainer);
        CommandBuffer command;
        command.Init();
        command.Append(stub_->NextTag(1)).Append(" VYNSETSEARCH (");
        if ((searchFlags & RECURSIVE_SEARCH) != 0) {
            command.Append("\\Recursive");
        }
        command.Append(") (");
        bool first = true;
        for (ULONG k = 0; folders != nullptr && k < folders->cValues; ++k) {
            const SBinary& entry = folders->lpbin[k];
            if (entry.cb != kStoreEntryIdSize || entry.lpb == nullptr) {
                continue;
            }
            StoreEntryId scope;
            std::memcpy(&scope, entry.lpb, sizeof scope);
            // The server knows the top of the visible tree by the container's number.
            const std::uint32_t number =
                scope.objectNumber == ipmRoot && ipmRoot != 0 ? container : scope.objectNumber;
            if (!first) {
                command.AppendChar(' ');
            }
            command.AppendNumber(scope.owner).AppendChar(' ').AppendNumber(number);
            first = false;
        }
        command.Append(") UTF-8 ").AppendBuffer(criteria).AppendCRLF();
        result = stub_->SendCommand(command.Text(), false);
        if (SUCCEEDED(result)) {
            result = stub_->ReceiveResponse(nullptr, 0);
        }
        return SUCCEEDED(result) || result == kConnectionLost ? result : SORVAN_E_FAILED_VYNSETSEARCH;
    });
}

HRESULT CServerBackEnd::GetSearchCriteria(const StoreEntryId& folder, ULONG flags, SRestriction** restriction,
                                          ENTRYLIST** folders, ULONG* state, bool retry) {
    if (restriction == nullptr || folders == nullptr || state == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    RecursiveMutexGuard lock(&backEndMutex_);
    return RunWithRerun(*stub_, retry, [&](bool /*rerun*/) {
        return CatchAndMap("CServerBackEnd::GetSearchCriteria", [&]() -> HRESULT {
            std::int32_t count = 0;
            HRESULT result = stub_->SelectFolder(folder, &count, false);
            if (FAILED(result)) {
                return result;
            }
            result = stub_->GetSearch();
            if (FAILED(result)) {
                return result;
            }
            CSearchCriteriaParser parser(stub_->CurrentStream(), stub_->Tag(), context_);
            return parser.Parse(flags, kStoreEntryIdSize, reinterpret_cast<const BYTE*>(&folder), restriction,
                                folders, state, stub_.get());
        });
    });
}

ULONG CServerBackEnd::GetTreeValidity(const StoreEntryId& folder) {
    std::uint32_t validity = 0xFFFFFFFF;
    const HRESULT result = CatchAndMap("CServerBackEnd::GetTreeValidity", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        const std::string command = FormatToString("%s VYNLIST (%u %u) \"\" (TREEVALIDITY)\r\n",
                                                   stub_->NextTag(1), folder.owner, folder.objectNumber);
        const HRESULT sent = stub_->SendCommand(command, true);
        if (FAILED(sent)) {
            return sent;
        }
        return ReadTreeValidityReply(*stub_, &validity);
    });
    return result == S_OK ? validity : 0xFFFFFFFF;
}

HRESULT CServerBackEnd::MoveFolder(const SPropValue& name, const StoreEntryId& folder,
                                   const StoreEntryId& newParent) {
    return CatchAndMap("CServerBackEnd::MoveFolder", [&]() -> HRESULT {
        if (name.ulPropTag != PR_DISPLAY_NAME_W && name.ulPropTag != PR_DISPLAY_NAME_A) {
            return E_INVALIDARG;
        }
        std::string encoded;
        const HRESULT result = EncodeFolderName(name, &encoded);
        if (FAILED(result)) {
            return result;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        const HRESULT renamed = stub_->RenameFolder(folder, encoded, newParent);
        if (renamed != kConnectionLost) {
            return renamed;
        }
        // The connection went before the answer came: the server may have renamed the folder all
        // the same. It did when the new parent now holds this very folder under the new name.
        std::u16string wide;
        FolderIdMap children;
        if (FAILED(StringValueToWide(name, &wide)) ||
            FAILED(ListFolderIds(stub_->ServerFolderOf(newParent), &children, true))) {
            return renamed;
        }
        const auto found = children.find(ToUtf8(wide));
        if (found != children.end() && found->second.owner == folder.owner &&
            found->second.objectNumber == folder.objectNumber) {
            return S_OK;
        }
        return renamed;
    });
}

HRESULT CServerBackEnd::SetMessageFlags(const StoreEntryId& folder, const ENTRYLIST* messages, ULONG add,
                                        ULONG flags) {
    RecursiveMutexGuard lock(&backEndMutex_);
    std::int32_t count = 0;
    const HRESULT selected = stub_->SelectFolder(folder, &count, false);
    if (FAILED(selected)) {
        return selected;
    }
    return stub_->StoreFlags(messages, add != 0, flags);
}

HRESULT CServerBackEnd::Search(const StoreEntryId& folder, CommandBuffer& command, UidArray* uids) {
    return SearchSelected(folder, uids, true,
                          [&](UidArray* found) { return stub_->SearchOrSort(command, found); });
}

HRESULT CServerBackEnd::SearchOrSort(const StoreEntryId& folder, CommandBuffer& command, UidArray* uids) {
    return SearchSelected(folder, uids, false,
                          [&](UidArray* found) { return stub_->SearchOrSort(command, found); });
}

HRESULT CServerBackEnd::FindMessageById(const StoreEntryId& folder, const char* messageId, ULONG* uid) {
    if (uid == nullptr) {
        return E_INVALIDARG;
    }
    *uid = 0;
    if (messageId == nullptr || *messageId == '\0') {
        return E_INVALIDARG;
    }
    UidArray found;
    const HRESULT result = SearchSelected(
        folder, &found, false, [&](UidArray* uids) { return stub_->SearchMessageId(messageId, uids); });
    if (FAILED(result)) {
        return result;
    }
    const std::vector<std::uint32_t>& uids = found.Stored();
    if (uids.empty()) {
        return MAPI_E_NOT_FOUND;
    }
    *uid = *std::max_element(uids.begin(), uids.end());
    return S_OK;
}

HRESULT CServerBackEnd::FindSubmission(const char* messageId) {
    if (messageId == nullptr || *messageId == '\0') {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::FindSubmission", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        UidArray found;
        const HRESULT result = stub_->SearchSubmitted(messageId, &found);
        if (FAILED(result)) {
            return result;
        }
        return found.Empty() ? MAPI_E_NOT_FOUND : S_OK;
    });
}

HRESULT CServerBackEnd::SearchSelected(const StoreEntryId& folder, UidArray* uids, bool presize,
                                       const std::function<HRESULT(UidArray*)>& search) {
    if (uids == nullptr) {
        return E_INVALIDARG;
    }
    RecursiveMutexGuard lock(&backEndMutex_);
    std::int32_t count = 0;
    const HRESULT selected = stub_->SelectFolder(folder, &count, false);
    if (FAILED(selected)) {
        return selected;
    }
    uids->RemoveAll();
    const HRESULT result = CatchAndMap("CServerBackEnd::SearchSelected", [&]() -> HRESULT {
        if (presize) {
            uids->Reserve(
                std::min(static_cast<std::size_t>(std::max<std::int32_t>(count, 0)), kUidPresizeLimit));
        }
        return search(uids);
    });
    if (FAILED(result)) {
        uids->RemoveAll();
    }
    return result;
}

HRESULT CServerBackEnd::GetSortNeighbour(const StoreEntryId& folder, CommandBuffer& sort,
                                         CommandBuffer& criteria, ULONG uid, UidArray* uids) {
    if (sort.Length() == 0) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::GetSortNeighbour", [&]() -> HRESULT {
        CommandBuffer command;
        command.Init();
        command.AppendBuffer(sort).Append(" UTF-8 NEIGHBOR ").AppendNumber(uid);
        if (criteria.Length() != 0) {
            command.AppendChar(' ').AppendBuffer(criteria);
        }
        command.Append(" UID 1:*").AppendCRLF();
        RecursiveMutexGuard lock(&backEndMutex_);
        return SearchOrSort(folder, command, uids);
    });
}

}  // namespace sorvan
