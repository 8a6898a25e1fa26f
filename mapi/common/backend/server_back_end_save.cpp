// The back end's writes and removals: property saves ("VYNSETFLD", "VYNSETMSG"), whole messages
// ("VYNSAVE"), copies ("UID VYNCOPY") and deletions ("VYNDELETE", "UID EXPUNGE").
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/text/format.h"
#include "mapi/common/backend/append_uid.h"
#include "mapi/common/backend/message_folder.h"
#include "mapi/common/backend/message_set.h"
#include "mapi/common/backend/registered_access.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/time_conversions.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kRefusalWaitMs = 1000;
constexpr int kSaveAttempts = 3;
// The longest reply kept while the completion of "VYNSAVE" is looked for.
constexpr std::size_t kSaveReplyLimit = 1u << 16;
constexpr std::uint64_t kFourGiB = 0x100000000ull;

// Properties whose values travel inside the message's MIME content and never in a property save.
constexpr std::array<ULONG, 21> kMimeCarried = {0x0017, 0x0037, 0x0039, 0x0042, 0x0065, 0x0070, 0x0071,
                                                0x007D, 0x0C1A, 0x0C1F, 0x1000, 0x1013, 0x1035, 0x3701,
                                                0x3704, 0x3705, 0x3707, 0x370E, 0x3712, 0x3713, 0x3FDE};

bool IsMimeCarried(ULONG tag) {
    return std::find(kMimeCarried.begin(), kMimeCarried.end(), PROP_ID(tag)) != kMimeCarried.end();
}

BYTE ObjectType(const StoreEntryId& entryId) {
    return entryId.type & kEntryIdTypeMask;
}

bool IsLostConnection(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
}

// A message's entry identifier out of an entry list; null when it is not one of 36 bytes.
const StoreEntryId* EntryAt(const ENTRYLIST& list, ULONG index) {
    const SBinary& entry = list.lpbin[index];
    if (entry.cb < kStoreEntryIdSize || entry.lpb == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const StoreEntryId*>(entry.lpb);
}

// The entries of `list` by the folder they lie in (owner and folder), in the order each folder
// first appears. A list naming two folders thus becomes one command per folder, never the first
// folder's command with the other's UIDs.
HRESULT GroupByFolder(const ENTRYLIST& list,
                      std::vector<std::pair<StoreEntryId, std::vector<SBinary>>>* groups) {
    std::map<std::pair<ULONG, ULONG>, std::size_t> where;
    for (ULONG k = 0; k < list.cValues; ++k) {
        const StoreEntryId* entry = EntryAt(list, k);
        if (entry == nullptr) {
            return E_INVALIDARG;
        }
        const auto key = std::pair{entry->owner, entry->folderNumber};
        auto found = where.find(key);
        if (found == where.end()) {
            found = where.emplace(key, groups->size()).first;
            groups->emplace_back(FolderOfMessage(*entry), std::vector<SBinary>{});
        }
        (*groups)[found->second].second.push_back(list.lpbin[k]);
    }
    return S_OK;
}

bool IsComplete(const OpenObjectAccess& access) {
    return access.markInstances != nullptr && access.next != nullptr && access.isMarked != nullptr &&
           access.mark != nullptr && access.liesBelow != nullptr && access.release != nullptr;
}

// The open instances of every message of `list` (type 5) marked dead.
void MarkListedMessages(const OpenObjectAccess& access, OpenObjectList* openObjects, const ENTRYLIST& list) {
    for (ULONG k = 0; k < list.cValues; ++k) {
        const StoreEntryId* entry = EntryAt(list, k);
        if (entry != nullptr && (entry->type & kEntryIdTypeMask) == MAPI_MESSAGE) {
            access.markInstances(openObjects, *entry);
        }
    }
}

DeadMessage DeadMessageOf(const StoreEntryId& message) {
    return DeadMessage{message.type, 0, message.attachmentNumber, message.owner, message.objectNumber};
}

// A dead folder while the walk runs: its numbers and the open messages it took along.
struct DyingFolder {
    DWORD owner;
    DWORD folder;
    std::vector<DeadMessage> messages;
};

// Both arrays in private-heap blocks, into `context` only when both could be made.
HRESULT FillDeadLists(const std::vector<DeadMessage>& messages, const std::vector<DyingFolder>& folders,
                      MessageSet* context) {
    DeadMessage* deadMessages = nullptr;
    if (!messages.empty()) {
        void* block = nullptr;
        HRESULT result = HeapAllocBlock(messages.size() * sizeof(DeadMessage), &block);
        if (FAILED(result)) {
            return result;
        }
        deadMessages = static_cast<DeadMessage*>(block);
        std::copy(messages.begin(), messages.end(), deadMessages);
    }
    DeadFolder* deadFolders = nullptr;
    if (!folders.empty()) {
        std::size_t total = 0;
        for (const DyingFolder& folder : folders) {
            total += folder.messages.size();
        }
        void* block = nullptr;
        HRESULT result =
            HeapAllocBlock(folders.size() * sizeof(DeadFolder) + total * sizeof(DeadMessage), &block);
        if (FAILED(result)) {
            HeapFreeBlock(&deadMessages);
            return result;
        }
        deadFolders = static_cast<DeadFolder*>(block);
        auto* next = reinterpret_cast<DeadMessage*>(deadFolders + folders.size());
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const DyingFolder& folder = folders[i];
            deadFolders[i] =
                DeadFolder{folder.owner, folder.folder, static_cast<DWORD>(folder.messages.size()),
                           folder.messages.empty() ? nullptr : next};
            next = std::copy(folder.messages.begin(), folder.messages.end(), next);
        }
    }
    context->deadMessages = deadMessages;
    context->deadMessageCount = static_cast<ULONG>(messages.size());
    context->deadFolders = deadFolders;
    context->deadFolderCount = static_cast<ULONG>(folders.size());
    return S_OK;
}

// After `deleted` was deleted or emptied (`flags`): the open folders that died, then the open
// messages of the deleted folder and of those folders, marked and reported in `context`.
HRESULT MarkDeadObjects(const OpenObjectAccess& access, OpenObjectList* openObjects,
                        const StoreEntryId& deleted, ULONG flags, MessageSet* context) {
    const bool emptied = (flags & CImapStub::kDeleteEmpty) != 0;
    const bool keepsAssociated = emptied && (flags & CImapStub::kDeleteNotAssociated) != 0;
    std::vector<DyingFolder> folders;
    // Folders first: a message opened before its folder is found by the second pass.
    StoreEntryId id{};
    for (CGenericProp* object = access.next(openObjects, true, &id); object != nullptr;
         object = access.next(openObjects, false, &id)) {
        HRESULT result = S_FALSE;
        if ((id.type & kEntryIdTypeMask) == MAPI_FOLDER && !access.isMarked(openObjects, object)) {
            const bool itself = id.owner == deleted.owner && id.objectNumber == deleted.objectNumber;
            if (itself) {
                // An emptied folder lives on; a deleted one dies. Neither lies below itself.
                if (!emptied) {
                    access.mark(openObjects, object);
                }
            } else {
                result = access.liesBelow(openObjects, object, deleted);
                if (result == S_OK) {
                    access.mark(openObjects, object);
                    folders.push_back(DyingFolder{id.owner, id.objectNumber, {}});
                }
            }
        }
        access.release(openObjects, object);
        if (FAILED(result)) {
            return result;
        }
    }
    std::vector<DeadMessage> messages;
    for (CGenericProp* object = access.next(openObjects, true, &id); object != nullptr;
         object = access.next(openObjects, false, &id)) {
        if ((id.type & kEntryIdTypeMask) == MAPI_MESSAGE && !access.isMarked(openObjects, object)) {
            if (id.owner == deleted.owner && id.folderNumber == deleted.objectNumber) {
                if (!keepsAssociated || (id.type & kEntryIdAssociated) == 0) {
                    access.mark(openObjects, object);
                    messages.push_back(DeadMessageOf(id));
                }
            } else {
                const auto dying =
                    std::find_if(folders.begin(), folders.end(), [&](const DyingFolder& folder) {
                        return folder.owner == id.owner && folder.folder == id.folderNumber;
                    });
                if (dying != folders.end()) {
                    access.mark(openObjects, object);
                    dying->messages.push_back(DeadMessageOf(id));
                }
            }
        }
        access.release(openObjects, object);
    }
    return FillDeadLists(messages, folders, context);
}

HRESULT StreamSize(IStream* stream, std::uint64_t* size) {
    STATSTG stat{};
    const HRESULT result = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(result)) {
        return result;
    }
    if (stat.cbSize.QuadPart >= kFourGiB) {
        return E_OUTOFMEMORY;
    }
    *size = stat.cbSize.QuadPart;
    return S_OK;
}

}  // namespace

void RegisterOpenObjectAccess(const OpenObjectAccess& access) {
    RegisteredAccess<OpenObjectAccess>::Set(access);
}

void RegisterStreamListAccess(const StreamListAccess& access) {
    RegisteredAccess<StreamListAccess>::Set(access);
}

void CServerBackEnd::SetRetryWait(std::function<void(std::uint32_t)> wait) {
    retryWait_ = std::move(wait);
}

HRESULT CServerBackEnd::CopyStreamToConnection(IStream* stream, std::string* held) {
    held->clear();
    LARGE_INTEGER start{};
    HRESULT result = stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(result)) {
        return result;
    }
    // Each piece goes out once the next one is read; the last stays with the caller. Written on
    // their own, the few bytes after a literal (its CR LF, the rest of the command) would wait for
    // the acknowledgement of the bytes before them, which a server answering only the complete
    // command delays by some 40 ms.
    char piece[16384];
    for (;;) {
        ULONG got = 0;
        result = stream->Read(piece, sizeof piece, &got);
        if (FAILED(result)) {
            return result;
        }
        if (got == 0) {
            return S_OK;
        }
        if (!held->empty()) {
            result = stub_->SendData(held->data(), static_cast<std::int32_t>(held->size()));
            if (FAILED(result)) {
                return result;
            }
        }
        held->assign(piece, std::min<std::size_t>(got, sizeof piece));
    }
}

HRESULT CServerBackEnd::SaveProps(StoreEntryId* parent, const StoreEntryId& entryId, PropValueList* props,
                                  PropStreamList* streams) {
    if (streams == nullptr) {
        return SavePropsAndStreams(parent, entryId, props, {});
    }
    const StreamListAccess access = RegisteredAccess<StreamListAccess>::Get();
    if (access.read == nullptr || access.markClean == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    std::vector<SaveStream> entries;
    HRESULT result = access.read(streams, &entries);
    if (FAILED(result)) {
        return result;
    }
    result = SavePropsAndStreams(parent, entryId, props, entries);
    if (SUCCEEDED(result)) {
        access.markClean(streams);
    }
    return result;
}

HRESULT CServerBackEnd::SavePropsAndStreams(StoreEntryId* parent, const StoreEntryId& entryId,
                                            PropValueList* props, std::span<const SaveStream> streams) {
    const BYTE type = ObjectType(entryId);
    const bool folder = type == 1 || type == 3;
    if (!folder && type != 5 && type != 7) {
        return MAPI_E_NO_SUPPORT;
    }
    if (parent == nullptr || props == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::SaveProps", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        const BYTE parentType = ObjectType(*parent);
        if (parentType == 5 || parentType == 7) {
            *parent = FolderOfMessage(*parent);
        } else if (type == 5) {
            // An associated message is found among its folder's associated messages.
            parent->type = static_cast<BYTE>(parent->type | (entryId.type & kEntryIdAssociated));
        }
        // Every stream is checked before the first byte goes out: a failure half-way through the
        // command would leave the server waiting inside it.
        std::vector<std::uint64_t> sizes(streams.size(), 0);
        for (std::size_t k = 0; k < streams.size(); ++k) {
            const SaveStream& entry = streams[k];
            if ((entry.flags & kPropDeleted) != 0 || (entry.flags & kPropChanged) == 0) {
                continue;
            }
            if (entry.stream == nullptr) {
                return E_INVALIDARG;
            }
            const HRESULT sized = StreamSize(entry.stream, &sizes[k]);
            if (FAILED(sized)) {
                return sized;
            }
        }
        const char* word = folder ? "VYNSETFLD" : "VYNSETMSG";
        const HRESULT refused = folder ? SORVAN_E_FAILED_VYNSETFLD : SORVAN_E_FAILED_VYNSETMSG;
        const ULONG first = entryId.objectNumber;
        // A message's values go to its part: 0 for a message of a folder, the part number for an
        // attached one (as they are read), never onto the message that holds it.
        const ULONG second = folder ? entryId.owner : entryId.attachmentNumber;
        HRESULT result = S_OK;
        for (int attempt = 1; attempt <= kSaveAttempts; ++attempt) {
            result = SendPropertySave(word, *parent, folder ? entryId.owner : first, folder ? first : second,
                                      props, streams, sizes, refused);
            if (result != refused) {
                break;
            }
            if (attempt < kSaveAttempts) {
                if (retryWait_) {
                    retryWait_(kRefusalWaitMs);
                } else {
                    Sleep(kRefusalWaitMs);
                }
            }
        }
        if (SUCCEEDED(result)) {
            props->PurgeDeleted();
            props->ClearFlags();
        }
        return result;
    });
}

HRESULT CServerBackEnd::SendPropertySave(const char* word, const StoreEntryId& parent, ULONG first,
                                         ULONG second, PropValueList* props,
                                         std::span<const SaveStream> streams,
                                         const std::vector<std::uint64_t>& sizes, HRESULT refused) {
    std::string pending = FormatToString("%s %s (", stub_->NextTag(1), word);
    if (std::strcmp(word, "VYNSETMSG") == 0) {
        pending += FormatToString("%u %u %u ", parent.owner, parent.objectNumber,
                                  (parent.type & kEntryIdAssociated) != 0 ? 1u : 0u);
    }
    pending += FormatToString("%u %u)", first, second);
    bool sentAny = false;
    // After the first byte a failure leaves the server inside the command: the connection is
    // dropped, so the next command starts on a new one.
    auto broken = [&](HRESULT result) {
        if (sentAny) {
            stub_->Disconnect();
        }
        return result;
    };
    // The command's first piece goes as any command does: on a connection an earlier command lost,
    // it connects and logs on again first. Later pieces belong to a command the server has begun.
    auto send = [&](const std::string& bytes) {
        const auto length = static_cast<std::int32_t>(bytes.size());
        return sentAny ? stub_->SendData(bytes.data(), length)
                       : stub_->SendCommand(bytes.data(), length, true);
    };
    for (std::size_t k = 0; k < streams.size(); ++k) {
        const SaveStream& entry = streams[k];
        if ((entry.flags & kPropDeleted) != 0) {
            pending += FormatToString(" %u 0", entry.tag);
            continue;
        }
        if ((entry.flags & kPropChanged) == 0 || IsMimeCarried(entry.tag)) {
            continue;
        }
        if (sizes[k] == 0) {
            // An emptied stream is an emptied value: sent as nothing, the server would keep the
            // old one.
            pending += FormatToString(" %u 0", entry.tag);
            continue;
        }
        pending += FormatToString(" %u {%u}\r\n", entry.tag, static_cast<ULONG>(sizes[k]));
        HRESULT result = send(pending);
        if (FAILED(result)) {
            return broken(result);
        }
        sentAny = true;
        result = stub_->OKResponse(nullptr, 0);
        if (FAILED(result)) {
            // The server ended the command with its refusal; the connection is in step.
            return IsLostConnection(result) ? result : refused;
        }
        // The stream's last piece goes out with the rest of the command.
        result = CopyStreamToConnection(entry.stream, &pending);
        if (FAILED(result)) {
            return broken(result);
        }
    }
    const std::string head = pending;
    std::string items;
    for (std::int32_t k = 0; k < props->Count(); ++k) {
        ULONG tag = 0;
        const PropValueList::Entry* entry = props->RawEntryAt(k, &tag);
        if (entry == nullptr || IsMimeCarried(tag)) {
            continue;
        }
        if ((entry->flags & kPropDeleted) != 0) {
            items += FormatToString(" %u 0", tag);
        } else if ((entry->flags & kPropChanged) != 0) {
            const std::size_t skip = entry->withTag ? 4 : 0;
            const std::size_t length = entry->bytes.size() > skip ? entry->bytes.size() - skip : 0;
            if (length == 0) {
                items += FormatToString(" %u 0", tag);
            } else {
                items += FormatToString(" %u {%u+}\r\n", tag, static_cast<ULONG>(length));
                items.append(reinterpret_cast<const char*>(entry->bytes.data()) + skip, length);
            }
        }
    }
    if (!sentAny && items.empty()) {
        // Nothing to send: the save succeeds without a command, its tag unused.
        return S_OK;
    }
    std::string rest = head + items + "\r\n";
    HRESULT result = send(rest);
    if (FAILED(result)) {
        sentAny = sentAny || !rest.empty();
        return broken(result);
    }
    result = stub_->ReceiveResponse(nullptr, 0);
    if (FAILED(result) && !IsLostConnection(result)) {
        return refused;
    }
    return result;
}

HRESULT CServerBackEnd::SaveMessage(const StoreEntryId& folder, ULONG* uid, IStream* message, ULONG* size,
                                    ULONG flags, const FILETIME* date) {
    if (uid == nullptr || message == nullptr || size == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::SaveMessage", [&]() -> HRESULT {
        std::uint64_t length = 0;
        HRESULT result = StreamSize(message, &length);
        if (FAILED(result)) {
            return result;
        }
        *size = static_cast<ULONG>(length);
        RecursiveMutexGuard lock(&backEndMutex_);
        char dateText[64] = {};
        if (date != nullptr && !FormatInternalDate(*date, dateText, sizeof dateText)) {
            return E_INVALIDARG;
        }
        result = stub_->SaveMessage(folder, *uid, static_cast<std::uint32_t>(length), flags,
                                    date != nullptr ? dateText : nullptr);
        if (FAILED(result)) {
            return result;
        }
        std::string last;
        result = CopyStreamToConnection(message, &last);
        if (SUCCEEDED(result)) {
            last += "\r\n";
            result = stub_->SendData(last.data(), static_cast<std::int32_t>(last.size()));
        }
        if (FAILED(result)) {
            // The server waits for the rest of the literal: this connection cannot go on.
            stub_->Disconnect();
            return result;
        }
        std::string reply;
        result = stub_->ReceiveResponse(&reply, kSaveReplyLimit);
        if (FAILED(result)) {
            return IsLostConnection(result) ? result : SORVAN_E_FAILED_VYNSAVE;
        }
        if (*uid == 0) {
            // The completion line carries the new UID, however many untagged lines came first.
            ULONG assigned = 0;
            if (!ReadAppendUid(reply, stub_->Tag(), &assigned)) {
                return SORVAN_E_FAILED_VYNSAVE;
            }
            *uid = assigned;
        }
        return S_OK;
    });
}

HRESULT CServerBackEnd::CopyMessages(const StoreEntryId& source, const StoreEntryId& target, ULONG, ULONG,
                                     MessageSet* context) {
    if (context_ != nullptr &&
        target.objectNumber == context_->SessionFolderId(ProfileContext::kIpmSubtreeRow)) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::CopyMessages", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        const ENTRYLIST* list = context != nullptr ? context->messages : nullptr;
        auto copy = [&](const StoreEntryId& folder, const ENTRYLIST* entries) -> HRESULT {
            std::int32_t count = 0;
            HRESULT result = stub_->SelectFolder(folder, &count, false);
            if (FAILED(result)) {
                return result;
            }
            result = stub_->CopyMessages(entries, target, nullptr, false);
            return result;
        };
        if (list == nullptr) {
            return copy(source, nullptr);
        }
        if (list->cValues == 0) {
            std::int32_t count = 0;
            return stub_->SelectFolder(source, &count, false);
        }
        std::vector<std::pair<StoreEntryId, std::vector<SBinary>>> groups;
        HRESULT result = GroupByFolder(*list, &groups);
        if (FAILED(result)) {
            return result;
        }
        for (auto& [folder, entries] : groups) {
            ENTRYLIST part{static_cast<ULONG>(entries.size()), entries.data()};
            result = copy(folder, &part);
            if (FAILED(result)) {
                return result;
            }
        }
        return S_OK;
    });
}

HRESULT CServerBackEnd::DeleteObject(const StoreEntryId& entryId, const StoreEntryId& parent) {
    return CatchAndMap("CServerBackEnd::DeleteObject", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        const BYTE type = ObjectType(entryId);
        if (type == 3) {
            return stub_->DeleteItems(entryId, 0);
        }
        if (type == 5 && ObjectType(parent) == 3) {
            std::int32_t count = 0;
            HRESULT result = stub_->SelectFolder(parent, &count, false);
            if (FAILED(result)) {
                return result;
            }
            SBinary entry{kStoreEntryIdSize, reinterpret_cast<BYTE*>(const_cast<StoreEntryId*>(&entryId))};
            ENTRYLIST one{1, &entry};
            // UID EXPUNGE removes only messages marked \Deleted: without the mark a server keeps the
            // message and the deletion looks done.
            result = stub_->StoreFlags(&one, true, CImapStub::kFlagDeleted);
            if (FAILED(result)) {
                return result;
            }
            return stub_->Expunge(&one);
        }
        return S_OK;
    });
}

HRESULT CServerBackEnd::DeleteMessages(const StoreEntryId& folder, ULONG mode, MessageSet* context,
                                       bool scan) {
    if (mode != kDeleteListedMessages && mode != kDeleteFolder) {
        return E_INVALIDARG;
    }
    OpenObjectList* openObjects = context != nullptr ? context->openObjects : nullptr;
    const OpenObjectAccess access = RegisteredAccess<OpenObjectAccess>::Get();
    if (openObjects != nullptr && !IsComplete(access)) {
        return MAPI_E_NO_SUPPORT;  // nothing sent: the open objects could not be marked
    }
    return CatchAndMap("CServerBackEnd::DeleteMessages", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        if (mode == kDeleteListedMessages) {
            const ENTRYLIST* list = context != nullptr ? context->messages : nullptr;
            if (list == nullptr || list->cValues == 0) {
                std::int32_t count = 0;
                const HRESULT selected = stub_->SelectFolder(folder, &count, false);
                return FAILED(selected) ? selected : stub_->Expunge(list);
            }
            std::vector<std::pair<StoreEntryId, std::vector<SBinary>>> groups;
            HRESULT result = GroupByFolder(*list, &groups);
            if (FAILED(result)) {
                return result;
            }
            for (auto& [owner, entries] : groups) {
                std::int32_t count = 0;
                result = stub_->SelectFolder(owner, &count, false);
                if (FAILED(result)) {
                    return result;
                }
                ENTRYLIST part{static_cast<ULONG>(entries.size()), entries.data()};
                result = stub_->Expunge(&part);
                if (FAILED(result)) {
                    return result;
                }
                if (openObjects != nullptr) {
                    MarkListedMessages(access, openObjects, part);
                }
            }
            return S_OK;
        }
        const ULONG flags = context != nullptr ? context->deleteFlags : 0;
        const HRESULT result = stub_->DeleteItems(folder, flags);
        if (FAILED(result) || !scan || openObjects == nullptr) {
            return result;
        }
        return MarkDeadObjects(access, openObjects, folder, flags, context);
    });
}

}  // namespace sorvan
