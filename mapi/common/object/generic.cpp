/*
 * Gives the store's MAPI objects their lock, reference count and last error, and turns a failure
 * into the text a client can ask for. FinishMapiMethod records a method's result in the object and
 * hides our own codes behind MAPI_E_EXTENDED_ERROR. BuildMapiError later reads that record back,
 * looks up the text number in kErrorTexts and returns the strings in one MAPI allocation chain.
 * The record is a single value, so a later failure replaces an earlier one.
 */
#include "mapi/common/object/generic.h"

#include <cstring>
#include <string>

#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"

namespace sorvan {

CGeneric::CGeneric() {
    InitializeCriticalSection(&section_);
}

CGeneric::~CGeneric() {
    DeleteCriticalSection(&section_);
    lastError_.store(S_OK);
}

ULONG CGeneric::AddRefCount() {
    return count_.AddRef();
}

ULONG CGeneric::ReleaseCount() {
    return count_.Release();
}

void CGeneric::Lock() NO_THREAD_SAFETY_ANALYSIS {
    // The section is entered inside a lambda, which the compiler's thread-safety analysis does not
    // follow, so the analysis is switched off for this pair.
    WaitForLockProfiled([this] { EnterCriticalSection(&section_); });
}

void CGeneric::Unlock() NO_THREAD_SAFETY_ANALYSIS {
    LeaveCriticalSection(&section_);
}

// A success leaves the previous last error in place, so it can still be asked for. The unmapped
// code is what is stored: for 0x80041001 the caller gets MAPI_E_EXTENDED_ERROR while the object
// keeps 0x80041001 for BuildMapiError.
HRESULT FinishMapiMethod(CGeneric& object, HRESULT result) {
    if (result != S_OK) {
        object.SetLastError(result);
    }
    return IsOwnResultCode(result) ? MAPI_E_EXTENDED_ERROR : result;
}

namespace {

struct ErrorText {
    HRESULT code;
    std::uint32_t text;
};

// Searched from the top by exact code, so warnings need entries of their own. A code without an
// entry gets kTextErrorUnknown.
constexpr ErrorText kErrorTexts[] = {
    {S_OK, 8000},
    {E_FAIL, 8001},
    {MAPI_E_NOT_ENOUGH_MEMORY, 8002},
    {MAPI_E_INVALID_PARAMETER, 8003},
    {E_NOINTERFACE, 8004},
    {E_ACCESSDENIED, 8005},
    {MAPI_E_BUSY, 8006},
    {MAPI_E_NO_SUPPORT, 8007},
    {MAPI_E_NOT_FOUND, 8008},
    {MAPI_E_UNKNOWN_FLAGS, 8009},
    {MAPI_E_VERSION, 8010},
    {MAPI_E_INVALID_ENTRYID, 8011},
    {MAPI_E_USER_CANCEL, 8012},
    {MAPI_E_DISK_ERROR, 8013},
    {MAPI_E_CORRUPT_DATA, 8014},
    {MAPI_E_BAD_CHARWIDTH, 8015},
    {MAPI_E_UNCONFIGURED, 8016},
    {MAPI_E_COMPUTED, 8017},
    {MAPI_E_CORRUPT_STORE, 8018},
    {MAPI_E_FOLDER_CYCLE, 8019},
    {MAPI_E_LOGON_FAILED, 8020},
    {MAPI_W_PARTIAL_COMPLETION, 8021},
    {MAPI_W_ERRORS_RETURNED, 8022},
    {static_cast<HRESULT>(0x800704D0), 8023},
    {SORVAN_E_FAILED_VYNSTART, 8024},
    {SORVAN_E_FAILED_VYNSELECT, 8025},
    {SORVAN_E_FAILED_VYNCREATE, 8026},
    {SORVAN_E_FAILED_VYNDELETE, 8027},
    {SORVAN_E_FAILED_VYNRENAME, 8028},
    {SORVAN_E_FAILED_VYNLIST, 8029},
    {SORVAN_E_FAILED_VYNSETFLD, 8030},
    {SORVAN_E_FAILED_VYNSETMSG, 8031},
    {SORVAN_E_FAILED_VYNGETID, 8032},
    {SORVAN_E_FAILED_VYNGETNAME, 8033},
    {SORVAN_E_FAILED_VYNGETUSERINFO, 8034},
    {SORVAN_E_FAILED_VYNIDLE, 8035},
    {SORVAN_E_FAILED_VYNSAVE, 8036},
    {SORVAN_E_FAILED_VYNCOPY, 8037},
    {SORVAN_E_FAILED_VYNSETSEARCH, 8038},
    {SORVAN_E_FAILED_VYNGETSEARCH, 8039},
    {SORVAN_E_FAILED_VYNSORTSEARCH, 8040},
    {SORVAN_E_FAILED_VYNFETCH, 8041},
    {SORVAN_E_FAILED_VERSION, 8043},
};

// `text` (UTF-8) chained to `parent` in the form `flags` asks for.
HRESULT CopyErrorText(const char* text, ULONG flags, void* parent, LPTSTR* out) {
    // Each conversion runs twice, first with a null target to learn the size in bytes and then to
    // fill the buffer. On failure *out is not set; a block already chained to `parent` goes when
    // the parent is freed.
    ULONG wideSize = 0;
    HRESULT result = ConvertToWide(nullptr, &wideSize, text, CP_UTF8);
    if (FAILED(result)) {
        return result;
    }
    // The size is in bytes and the string counts characters: 12 bytes make 6.
    std::u16string wide(wideSize / sizeof(WCHAR), u'\0');
    result = ConvertToWide(reinterpret_cast<LPWSTR>(wide.data()), &wideSize, text, CP_UTF8);
    if (FAILED(result)) {
        return result;
    }
    void* block = nullptr;
    if ((flags & MAPI_UNICODE) != 0) {
        result = PrivMAPIAllocate(wideSize, &block, parent);
        if (FAILED(result)) {
            return result;
        }
        std::memcpy(block, wide.data(), wideSize);
        *out = static_cast<LPTSTR>(block);
        return S_OK;
    }
    // The narrow form is made from the UTF-16 text, because the source is UTF-8 and the client
    // expects the ANSI code page.
    ULONG narrowSize = 0;
    result = ConvertToMultiByte(nullptr, &narrowSize, reinterpret_cast<LPCWSTR>(wide.c_str()), CP_ACP);
    if (FAILED(result)) {
        return result;
    }
    result = PrivMAPIAllocate(narrowSize, &block, parent);
    if (FAILED(result)) {
        return result;
    }
    result = ConvertToMultiByte(static_cast<LPSTR>(block), &narrowSize, reinterpret_cast<LPCWSTR>(wide.c_str()),
                                CP_ACP);
    if (FAILED(result)) {
        return result;
    }
    *out = static_cast<LPTSTR>(block);
    return S_OK;
}

}  // namespace

std::uint32_t MapiErrorTextId(HRESULT result) {
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == result) {
            return entry.text;
        }
    }
    return kTextErrorUnknown;
}

HRESULT BuildMapiError(const CGeneric& object, HRESULT result, ULONG flags, MAPIERROR** error,
                       const char* component) {
    if (error == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *error = nullptr;
    // Read once, so the comparison and ulLowLevelError agree even if another thread stores a new
    // error meanwhile.
    const HRESULT last = object.LastError();
    if (result == MAPI_E_EXTENDED_ERROR) {
        result = last;
    }
    // The texts describe the object's latest error, so an older code has no explanation any more.
    if (result != last) {
        return MAPI_E_NOT_FOUND;
    }
    const char* text = LoadLanguageString(MapiErrorTextId(result));
    void* block = nullptr;
    HRESULT status = PrivMAPIAllocate(sizeof(MAPIERROR), &block, nullptr);
    if (FAILED(status)) {
        return status;
    }
    auto* built = static_cast<MAPIERROR*>(block);
    std::memset(built, 0, sizeof(MAPIERROR));
    built->ulVersion = MAPI_ERROR_VERSION;
    built->ulLowLevelError = static_cast<ULONG>(last);
    built->ulContext = 0;
    // Both strings are chained to `built`, so the client frees everything with one call. A null
    // text or component becomes an empty string rather than a null pointer.
    status = CopyErrorText(text != nullptr ? text : "", flags, built, &built->lpszError);
    if (SUCCEEDED(status)) {
        status = CopyErrorText(component != nullptr ? component : "", flags, built, &built->lpszComponent);
    }
    if (FAILED(status)) {
        // Freeing the structure also frees a string already chained to it. *error is still null
        // here.
        MAPIFreeBufferAndNull(&block);
        return status;
    }
    *error = built;
    return S_OK;
}

}  // namespace sorvan
