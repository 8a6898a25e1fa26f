/*
 * Checks a method call's arguments, passed as plain words, against a rule looked up by method. A
 * failure forced on the calling thread is answered first; otherwise the argument count, required
 * arguments, counted arrays and flags are checked in that order, and the first mismatch decides
 * the result. The scope object in the test namespace sets and restores the forced failure, the one
 * state kept between calls.
 */
#include "platform/mapi/validate.h"

#include <vector>

#include "platform/mapi/mapi_errors.h"

namespace mapi {
namespace {

// A failing code here replaces the checks on its own thread only; a success code such as S_OK lets
// them run.
thread_local HRESULT t_forcedFailure = S_OK;

// DIR_BACKWARD, declared with the table stand-in above this library.
constexpr ULONG kDirBackward = 0x00000001;
// DELETE_HARD_DELETE of IMAPIFolder::DeleteMessages.
constexpr ULONG kDeleteHardDelete = 0x00000010;
// MAPI_DECLINE_OK of the copy methods.
constexpr ULONG kDeclineOk = 0x00000004;

struct Rule {
    std::size_t count;                        // arguments the method takes
    // Null means a zero word, so an integer can be required too: SeekRowApprox sets bit 1 to
    // refuse a zero denominator.
    unsigned must;                            // bit n: argument n may not be null
    int flagsAt;                              // position of the flags, -1 none
    ULONG knownFlags;
};

// Positions count from 0 in the method's own order. For GetProps, 1u << 2 | 1u << 3 is 12, so
// arguments 2 and 3 are required, the tags at 0 may be null and the flags sit at 1.
Rule RuleOf(METHODS method) {
    switch (method) {
        case IMAPIProp_GetLastError:
            return {3, 1u << 2, 1, MAPI_UNICODE};
        case IMAPIProp_SaveChanges:
            return {1, 0u, 0, KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE | MAPI_DEFERRED_ERRORS};
        case IMAPIProp_GetProps:
            return {4, 1u << 2 | 1u << 3, 1, MAPI_UNICODE};
        case IMAPIProp_GetPropList:
            return {2, 1u << 1, 0, MAPI_UNICODE};
        case IMAPIProp_OpenProperty:
            return {5, 1u << 1 | 1u << 4, 3, MAPI_MODIFY | MAPI_CREATE | MAPI_DEFERRED_ERRORS | MAPI_BEST_ACCESS};
        case IMAPIProp_SetProps:
            return {3, 0u, -1, 0};
        case IMAPIProp_DeleteProps:
            return {2, 1u << 0, -1, 0};
        case IMAPIProp_GetNamesFromIDs:
            return {5, 1u << 0 | 1u << 3 | 1u << 4, -1, 0};
        case IMAPIProp_GetIDsFromNames:
            return {4, 1u << 3, 2, MAPI_CREATE};
        case IMAPITable_GetLastError:
        case IMSLogon_GetLastError:
            return {3, 1u << 2, 1, MAPI_UNICODE};
        case IMAPITable_Advise:
            return {3, 1u << 1 | 1u << 2, -1, 0};
        case IMAPITable_Unadvise:
            return {1, 0u, -1, 0};
        case IMAPITable_GetStatus:
            return {2, 1u << 0 | 1u << 1, -1, 0};
        case IMAPITable_SetColumns:
            return {2, 1u << 0, 1, TBL_ASYNC | TBL_BATCH};
        case IMAPITable_QueryColumns:
            return {2, 1u << 1, 0, TBL_ALL_COLUMNS};
        case IMAPITable_GetRowCount:
            return {2, 1u << 1, -1, 0};
        case IMAPITable_SeekRow:
            return {3, 0u, -1, 0};
        case IMAPITable_SeekRowApprox:
            return {2, 1u << 1, -1, 0};
        case IMAPITable_QueryPosition:
            return {3, 1u << 0 | 1u << 1 | 1u << 2, -1, 0};
        case IMAPITable_FindRow:
            return {3, 1u << 0, 2, kDirBackward};
        case IMAPITable_Restrict:
            return {2, 0u, 1, TBL_ASYNC | TBL_BATCH};
        case IMAPITable_CreateBookmark:
            return {1, 1u << 0, -1, 0};
        case IMAPITable_FreeBookmark:
            return {1, 0u, -1, 0};
        case IMAPITable_SortTable:
            return {2, 1u << 0, 1, TBL_ASYNC | TBL_BATCH};
        case IMAPITable_QueryRows:
            return {3, 1u << 2, 1, TBL_NOADVANCE};
        case IMAPIFolder_CopyMessages:
            return {6, 1u << 0, 5, MESSAGE_MOVE | MESSAGE_DIALOG | kDeclineOk};
        case IMAPIFolder_DeleteMessages:
            return {4, 1u << 0, 3, MESSAGE_DIALOG | kDeleteHardDelete};
    }
    // A value outside the cases gets count 0, which ValidateArguments refuses even without
    // arguments.
    return {0, 0u, -1, 0};
}

}  // namespace

HRESULT ValidateArguments(METHODS method, std::initializer_list<std::uintptr_t> arguments) {
    if (FAILED(t_forcedFailure)) {
        return t_forcedFailure;
    }
    const Rule rule = RuleOf(method);
    const std::vector<std::uintptr_t> args(arguments);
    // Must precede the steps below, which index args by the rule's positions without testing
    // bounds.
    if (rule.count == 0 || args.size() != rule.count) {
        return MAPI_E_INVALID_PARAMETER;
    }
    for (std::size_t at = 0; at < args.size(); ++at) {
        if ((rule.must & (1u << at)) != 0 && args[at] == 0) {
            return MAPI_E_INVALID_PARAMETER;
        }
    }
    switch (method) {
        case IMAPITable_SetColumns:
        case IMAPIProp_GetProps:
            // A null array gets this far only for GetProps; SetColumns has already refused it.
            if (args[0] != 0) {
                const auto* tags = reinterpret_cast<const SPropTagArray*>(args[0]);
                if (tags->cValues == 0 || tags->cValues > 0xFFFF) {
                    return MAPI_E_INVALID_PARAMETER;
                }
            }
            break;
        case IMAPIFolder_CopyMessages:
        case IMAPIFolder_DeleteMessages:
            // Reading the list needs no null test, as both rules require argument 0. An empty list
            // may have no array.
            if (const auto* list = reinterpret_cast<const ENTRYLIST*>(args[0]);
                list->cValues != 0 && list->lpbin == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            break;
        case IMAPIProp_SetProps:
        case IMAPIProp_GetIDsFromNames:
            // Both take the count first and the array second.
            if (args[0] != 0 && args[1] == 0) {
                return MAPI_E_INVALID_PARAMETER;
            }
            break;
        default:
            break;
    }
    // Flags come last, so a call that also lacks an argument reports the missing argument. Any bit
    // left after masking off the known ones is refused.
    if (rule.flagsAt >= 0 && (static_cast<ULONG>(args[static_cast<std::size_t>(rule.flagsAt)]) & ~rule.knownFlags) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    return S_OK;
}

namespace test {

// Saving the earlier value lets scopes nest, provided they end in reverse order.
ScopedValidationFailure::ScopedValidationFailure(HRESULT result) : previous_(t_forcedFailure) {
    t_forcedFailure = result;
}

// Has to run on the constructing thread, because it writes the calling thread's copy.
ScopedValidationFailure::~ScopedValidationFailure() {
    t_forcedFailure = previous_;
}

}  // namespace test
}  // namespace mapi
