/*
 * Turns back-end calls into commands on one CImapStub, holding the back end's mutex from a command
 * until its reply is read so that another thread's exchange cannot come between them. The
 * constructor logs on and then opens the session, which stores the special folders' identifiers in
 * the profile and gives newly created folders their type. A failure on that path travels as a
 * result, becomes a CAException in the constructor and is a result again in CreateServerBackEnd.
 * The two named-property calls check the caller's positions first, since these later index the
 * caller's arrays. RunWithRerun holds the reconnect-and-repeat rule and takes no lock itself.
 */
#include "mapi/common/backend/server_back_end.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "mapi/common/backend/session_folders.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// StartSession copies an array of the first size into one of the second; unequal counts would
// overrun the target or leave its tail uninitialised.
static_assert(kSpecialFolderCount == ProfileContext::kSessionFolderCount);

// The comparison is exact and case-sensitive: "IPF.Task" gives TASKS, while "ipf.task" or a longer
// class beginning with "IPF.Task" gives no word.
struct FolderTypeWord {
    std::u16string_view containerClass;
    const char* word;
};
constexpr FolderTypeWord kFolderTypeWords[] = {
    {u"IPF.Appointment", "EVENTS"}, {u"IPF.Journal", "JOURNAL"}, {u"IPF.StickyNote", "NOTES"},
    {u"IPF.Task", "TASKS"},         {u"IPF.Contact", "CONTACTS"},
};

}  // namespace

// The entry identifier is copied, and a null pointer gives an empty one whatever its size field
// says. Of the context only the pointer is kept, so the context must outlive the back end.
CServerBackEnd::CServerBackEnd(const ConnectionSettings& settings, const MAPIUID& providerUid,
                               const SBinary& storeEntryId)
    : providerUid_(providerUid),
      storeEntryId_(storeEntryId.lpb, storeEntryId.lpb + (storeEntryId.lpb != nullptr ? storeEntryId.cb : 0)),
      context_(settings.context),
      port_(settings.port),
      connectionFlags_(settings.tls) {
    stub_ = std::make_unique<CImapStub>(context_);
    HRESULT result = stub_->Relogon();
    if (SUCCEEDED(result)) {
        result = OpenSession();
    }
    if (FAILED(result)) {
        stub_.reset();
        throw CAException(result);
    }
    serverName_ = CutServerName(settings.host);
}

CServerBackEnd::~CServerBackEnd() = default;

std::u16string CServerBackEnd::CutServerName(std::u16string_view name) {
    return std::u16string(name.substr(0, kServerNameLimit));
}

ULONG CServerBackEnd::AddRef() {
    RecursiveMutexGuard lock(&backEndMutex_);
    // A count that has reached zero stays zero, so a late AddRef cannot revive an object whose
    // deletion has been decided.
    if (references_ != 0) {
        ++references_;
    }
    return references_;
}

ULONG CServerBackEnd::Release() {
    ULONG left = 0;
    {
        // The guard's scope ends before the deletion because the mutex is part of the object:
        // unlocking it afterwards would touch freed memory. For the same reason the count is
        // returned from a local copy.
        RecursiveMutexGuard lock(&backEndMutex_);
        if (references_ != 0) {
            --references_;
        }
        left = references_;
    }
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CServerBackEnd::OpenSession() {
    return CatchAndMap("CServerBackEnd::OpenSession", [&] { return StartSession(); });
}

HRESULT CServerBackEnd::StartSession() {
    std::array<std::uint32_t, kSpecialFolderCount> ids{};
    std::vector<SpecialFolder> rows = MakeSpecialFolderRequest(ids);
    // SetFolderType takes this mutex again further down, which works only because it is recursive.
    RecursiveMutexGuard lock(&backEndMutex_);
    // Asked before the profile's lock is taken: the question is a round trip.
    const bool acl = stub_->Capability(CImapStub::ImapCapability::kAccessRights);
    context_->SetServerSupportsAcl(acl);
    std::uint32_t validity = 0;
    std::uint32_t firstFlag = 0;
    std::uint32_t secondFlag = 0;
    HRESULT result = stub_->StartMAPISession(&validity, &firstFlag, &secondFlag, rows);
    if (FAILED(result)) {
        return result;
    }
    std::uint32_t stored[ProfileContext::kSessionFolderCount];
    std::copy(ids.begin(), ids.end(), stored);
    context_->SetSessionFolderIds(stored);
    const std::uint32_t user = context_->Identifier(ProfileId::kUser);
    for (std::size_t k = kSpecialFolderFirstTyped; k <= kSpecialFolderLastTyped; ++k) {
        // Only folders this session start created are given a type; one that already existed keeps
        // what it has. The index k is shared by the rows, the identifiers and kSpecialFolderRows,
        // so the three must keep the same order.
        if (rows[k].status != SpecialFolder::kCreated) {
            continue;
        }
        StoreEntryId folder{};
        folder.type = 3;
        folder.owner = user;
        folder.objectNumber = ids[k];
        SPropValue containerClass{};
        containerClass.ulPropTag = PR_CONTAINER_CLASS_A;
        // The cast only satisfies the non-const field of SPropValue; SetFolderType takes the value
        // as const and converts its text into a string of its own.
        containerClass.Value.lpszA = const_cast<char*>(kSpecialFolderRows[k].containerClass);
        result = SetFolderType(containerClass, folder);
        // One refused type fails the whole session start, although the identifiers are already in
        // the profile by now.
        if (FAILED(result)) {
            return result;
        }
    }
    return result;
}

HRESULT CServerBackEnd::SetFolderType(const SPropValue& containerClass, const StoreEntryId& folder) {
    // A class that cannot be read (no text) matches none of the five: success without a command.
    std::u16string name;
    // Cleared so that nothing a failed conversion left behind can match a class.
    if (FAILED(StringValueToWide(containerClass, &name))) {
        name.clear();
    }
    for (const FolderTypeWord& entry : kFolderTypeWords) {
        if (name == entry.containerClass) {
            RecursiveMutexGuard lock(&backEndMutex_);
            return stub_->SetFolderType(folder, entry.word);
        }
    }
    return S_OK;
}

HRESULT CServerBackEnd::Logout() {
    RecursiveMutexGuard lock(&backEndMutex_);
    return stub_->DoLogout();
}

void CServerBackEnd::AbortConnection() {
    RecursiveMutexGuard lock(&backEndMutex_);
    // Shuts the socket down and gives later log lines a new session number; the next command
    // connects and logs on again.
    stub_->Disconnect();
}

int CServerBackEnd::GetModificationId(ULONG* first, ULONG* second, ULONG* third, ULONG* fourth,
                                      ULONG* fifth) {
    RecursiveMutexGuard lock(&backEndMutex_);
    // Returns 0 with the outputs untouched until the stub has seen an identifier; afterwards 1,
    // with null outputs skipped.
    if (!stub_->ModificationIdSeen()) {
        return 0;
    }
    const std::int32_t* numbers = stub_->ModificationId();
    ULONG* outputs[] = {first, second, third, fourth, fifth};
    for (int k = 0; k < 5; ++k) {
        if (outputs[k] != nullptr) {
            *outputs[k] = static_cast<ULONG>(numbers[k]);
        }
    }
    return 1;
}

HRESULT CServerBackEnd::GetNamedPropIds(ULONG count, const ULONG* positions, const MAPINAMEID* const* names,
                                        SPropTagArray* tags, ULONG* mapping, ULONG flags) {
    return CatchAndMap("CServerBackEnd::GetNamedPropIds", [&]() -> HRESULT {
        if (count == 0 || positions == nullptr || names == nullptr || tags == nullptr || mapping == nullptr) {
            return E_INVALIDARG;
        }
        // Checked before anything is sent: each position is written below.
        for (ULONG k = 0; k < count; ++k) {
            if (positions[k] >= tags->cValues) {
                return E_INVALIDARG;
            }
        }
        UidArray numbers;
        // Room for the mapping number and one identifier per name, made before the command goes
        // out. The count is widened first because adding 1 to a 32-bit 0xFFFFFFFF would wrap to 0.
        numbers.Reserve(static_cast<std::size_t>(count) + 1);
        RecursiveMutexGuard lock(&backEndMutex_);
        HRESULT result = stub_->GetIDsFromNames(count, positions, names, tags->cValues, mapping,
                                                (flags & MAPI_CREATE) != 0);
        if (FAILED(result)) {
            return result;
        }
        result = stub_->ParseSearchResponse("VYNGETID", &numbers);
        if (FAILED(result)) {
            return result == HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) ? result : SORVAN_E_FAILED_VYNGETID;
        }
        // For positions {2, 0} and the answer {7, 0x8001, 0x10000}, the mapping becomes 7, entry 2
        // becomes 0x80010000 and entry 0 becomes 0, its number being out of range.
        const std::vector<std::uint32_t>& answered = numbers.Stored();
        if (!answered.empty()) {
            *mapping = answered[0];
        }
        // Only the first `count` identifiers after the mapping have a position to go to.
        for (ULONG k = 0; k < count; ++k) {
            const std::uint32_t id = k + 1 < answered.size() ? answered[k + 1] : 0;
            tags->aulPropTag[positions[k]] = id >= 0x8000 && id <= 0xFFFE ? PROP_TAG(0, id) : 0;
        }
        return S_OK;
    });
}

HRESULT CServerBackEnd::GetNamesFromPropIds(ULONG count, const ULONG* positions, const ULONG* tags,
                                            ULONG tagCount, const GUID* set, ULONG flags, ULONG mapping,
                                            MAPINAMEID** results) {
    return CatchAndMap("CServerBackEnd::GetNamesFromPropIds", [&]() -> HRESULT {
        if (count == 0 || positions == nullptr || tags == nullptr || results == nullptr) {
            return E_INVALIDARG;
        }
        for (ULONG k = 0; k < count; ++k) {
            if (positions[k] >= tagCount) {
                return E_INVALIDARG;
            }
        }
        // The allocator takes a 32-bit size, so a larger product would be cut to a block too small
        // for the records. With 24-byte records the largest count let through is 178,956,970.
        if (count > 0xFFFFFFFFu / sizeof(MAPINAMEID)) {
            return E_OUTOFMEMORY;
        }
        void* block = nullptr;
        // Allocated before the command so that a failure leaves no reply unread. The block is
        // chained to `results`, so the error returns below need not free it: it goes when the
        // caller frees `results`.
        HRESULT result = PrivMAPIAllocate(static_cast<ULONG>(count * sizeof(MAPINAMEID)), &block, results);
        if (FAILED(result)) {
            return result;
        }
        RecursiveMutexGuard lock(&backEndMutex_);
        result = stub_->GetNamesFromIDs(count, positions, tags, tagCount, set, flags, mapping);
        if (FAILED(result)) {
            return result;
        }
        // `results` is passed twice: as the allocation the names are chained to and as the array
        // whose entries are set.
        return ReadNamesResponse(*stub_, count, positions, static_cast<MAPINAMEID*>(block), results, results);
    });
}

HRESULT CServerBackEnd::LoadAllUids(UidArray* uids, const StoreEntryId& folder) {
    // The search names no folder, so it must run after SearchSelected has made the selection;
    // `true` asks for the array to be presized.
    return SearchSelected(folder, uids, true, [&](UidArray* found) { return stub_->SearchAll(found); });
}

// `run` may be called twice, so it must be able to start over from whatever its first attempt
// left. Other failures return at once with the connection kept.
HRESULT RunWithRerun(CImapStub& stub, bool retry, const std::function<HRESULT(bool)>& run) {
    HRESULT result = run(retry);
    if (result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR) {
        // Unread bytes of the broken reply would otherwise be taken for the answer to the next
        // command.
        stub.Disconnect();
        if (!retry) {
            result = run(true);
            // The rerun can break off in the same way, so its connection is dropped too, but there
            // is no third attempt.
            if (result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR) {
                stub.Disconnect();
            }
        }
    }
    return result;
}

HRESULT CreateServerBackEnd(const ConnectionSettings& settings, const MAPIUID& providerUid,
                            const SBinary& storeEntryId, IUnknown** backEnd) {
    if (backEnd == nullptr) {
        return E_INVALIDARG;
    }
    *backEnd = nullptr;
    // The session start calls through this pointer without testing it, so null has to stop here.
    if (settings.context == nullptr) {
        return E_INVALIDARG;
    }
    // The constructor's CAException carries the failing step's result; exhausted memory is
    // E_OUTOFMEMORY.
    return CatchAndMap("CreateServerBackEnd", [&] {
        *backEnd = new CServerBackEnd(settings, providerUid, storeEntryId);
        // Reached only when the constructor did not throw, so a failure leaves the output null.
        // The object starts with a count of 1, which is the caller's reference.
        return S_OK;
    });
}

}  // namespace sorvan
