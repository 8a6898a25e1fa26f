/*
 * Wraps the platform's code-page conversions for NUL-terminated and counted texts, turning the
 * last error into an HRESULT. ConvertToWide and ConvertToMultiByte share one pattern: check
 * arguments, ask ConversionFails whether a test wants this call to fail, then either query the
 * size or convert. StringValueToWide runs ConvertToWide twice, first to query and then to fill,
 * while ProfileNameOf goes through ConvertToMultiByteText. The failure counter is the state shared
 * between calls, and a mutex guards it.
 */
#include "mapi/values/text_conversion.h"

#include <climits>
#include <mutex>

#include "lib/mail/charset_converter.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mlang.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

// Guards both counters below, so that a conversion on another thread cannot count between the
// reset and the arming in FailNthConversion.
std::mutex g_failureLock;
std::int64_t g_conversions = 0;
std::int64_t g_failAt = 0;

// Called after the argument checks, so a call refused with E_INVALIDARG is not counted.
// ConvertToMultiByteText does not come through here, so an injected failure never hits it
// directly.
bool ConversionFails() {
    std::lock_guard lock(g_failureLock);
    ++g_conversions;
    // Disarming on the hit makes the failure happen once: with 2 armed, call 1 passes, call 2
    // fails and call 3 passes.
    if (g_failAt != 0 && g_conversions == g_failAt) {
        g_failAt = 0;
        // The callers build their result from the last error, so it has to be set here as a
        // failing platform call would set it.
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return true;
    }
    return false;
}

// The last error as a failure. A conversion that failed without one must not read as S_OK.
[[nodiscard]] HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// The platform's capacities are ints; a larger buffer only means plenty of room.
int Capacity(ULONG units) {
    return units > static_cast<ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(units);
}

}  // namespace

[[nodiscard]] HRESULT ConvertToWide(LPWSTR out, ULONG* size, LPCSTR text, UINT codePage) {
    if (size == nullptr || text == nullptr) {
        return E_INVALIDARG;
    }
    if (ConversionFails()) {
        return LastErrorResult();
    }
    if (*size == 0 || out == nullptr) {
        // The length -1 makes the platform read up to the terminator and count it: "abc" needs 4
        // units, stored as 8 bytes.
        const int needed = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
        if (needed == 0) {
            return LastErrorResult();
        }
        *size = static_cast<ULONG>(needed) * sizeof(WCHAR);
        return S_OK;
    }
    // A buffer of one byte holds no character; a capacity of 0 would turn this into a query.
    const int capacity = Capacity(*size / sizeof(WCHAR));
    if (capacity == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return LastErrorResult();
    }
    const int written = MultiByteToWideChar(codePage, 0, text, -1, out, capacity);
    if (written == 0) {
        return LastErrorResult();
    }
    *size = static_cast<ULONG>(written) * sizeof(WCHAR);
    return S_OK;
}

[[nodiscard]] HRESULT ConvertToMultiByte(LPSTR out, ULONG* size, LPCWSTR text, UINT codePage) {
    if (size == nullptr || text == nullptr) {
        return E_INVALIDARG;
    }
    if (ConversionFails()) {
        return LastErrorResult();
    }
    if (*size == 0 || out == nullptr) {
        const int needed = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (needed == 0) {
            return LastErrorResult();
        }
        *size = static_cast<ULONG>(needed);
        return S_OK;
    }
    // No check for a capacity of 0 is needed here as it is in ConvertToWide: units are single
    // bytes, and *size is not 0 at this point.
    const int written = WideCharToMultiByte(codePage, 0, text, -1, out, Capacity(*size), nullptr, nullptr);
    if (written == 0) {
        return LastErrorResult();
    }
    *size = static_cast<ULONG>(written);
    return S_OK;
}

[[nodiscard]] HRESULT ConvertToMultiByteText(std::u16string_view text, UINT codePage, bool exact,
                                             std::string* out) {
    return CatchAndMap("ConvertToMultiByteText", [&]() -> HRESULT {
        // Cleared before anything can fail, so the early returns below leave the empty string.
        out->clear();
        if (text.empty()) {
            return S_OK;
        }
        // A UTF-16 unit can take up to 4 bytes (in GB18030, for one), so this limit keeps the byte
        // count within an int.
        if (text.size() > static_cast<std::size_t>(INT_MAX / 4)) {
            return E_INVALIDARG;
        }
        const auto* units = reinterpret_cast<LPCWSTR>(text.data());
        const int count = static_cast<int>(text.size());
        // UTF-8 has a place for every character but a lone surrogate, which the platform writes as
        // U+FFFD unless told to refuse it; it refuses the default-character arguments with UTF-8.
        const bool utf8 = codePage == CP_UTF8;
        // Without WC_NO_BEST_FIT_CHARS the platform may write a lookalike letter and not report it
        // as a default character, and the `exact` check below would miss the loss.
        const DWORD flags = utf8 ? (exact ? WC_ERR_INVALID_CHARS : 0) : WC_NO_BEST_FIT_CHARS;
        BOOL usedDefault = FALSE;
        BOOL* used = utf8 ? nullptr : &usedDefault;
        const int needed = WideCharToMultiByte(codePage, flags, units, count, nullptr, 0, nullptr, used);
        if (needed <= 0) {
            return LastErrorResult();
        }
        out->resize(static_cast<std::size_t>(needed));
        usedDefault = FALSE;
        const int written =
            WideCharToMultiByte(codePage, flags, units, count, out->data(), needed, nullptr, used);
        if (written <= 0) {
            out->clear();
            return LastErrorResult();
        }
        // Reached with usedDefault set only outside UTF-8. In UTF-8 `used` is null, and a lone
        // surrogate already fails the size query through WC_ERR_INVALID_CHARS.
        if (exact && usedDefault) {
            out->clear();
            return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
        }
        out->resize(static_cast<std::size_t>(written));
        return S_OK;
    });
}

HRESULT StringValueToWide(const SPropValue& value, std::u16string* out) {
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE) {
        if (value.Value.lpszW == nullptr) {
            return E_INVALIDARG;
        }
        out->assign(value.Value.lpszW);
        return S_OK;
    }
    // Every type other than PT_UNICODE is read as an 8-bit string, so the caller must pass a
    // string property.
    if (value.Value.lpszA == nullptr) {
        return E_INVALIDARG;
    }
    ULONG size = 0;
    HRESULT result = ConvertToWide(nullptr, &size, value.Value.lpszA, CP_ACP);
    if (FAILED(result)) {
        return result;
    }
    // One unit more than the query asked for, so the text stays terminated: "abc" queries 8 bytes
    // and gets 5 units.
    std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
    result = ConvertToWide(text.data(), &size, value.Value.lpszA, CP_ACP);
    if (FAILED(result)) {
        return result;
    }
    // Cuts the terminator and the spare unit, which would otherwise count as part of the string.
    text.resize(std::u16string_view(text.c_str()).size());
    *out = std::move(text);
    return S_OK;
}

namespace testing {

void FailNthConversion(std::int64_t n) {
    std::lock_guard lock(g_failureLock);
    g_conversions = 0;
    g_failAt = n;
}

}  // namespace testing

std::string ProfileNameOf(LPTSTR name, ULONG flags) {
    if (name == nullptr) {
        return {};
    }
    // Without the flag the pointer really is 8-bit text; with it, the same pointer addresses
    // UTF-16 units and must be cast before reading.
    if ((flags & MAPI_UNICODE) == 0) {
        return name;
    }
    std::string narrow;
    const std::u16string_view wide(reinterpret_cast<const char16_t*>(name));
    if (FAILED(ConvertToMultiByteText(wide, CP_ACP, false, &narrow))) {
        narrow.clear();
    }
    return narrow;
}

bool ResolvedCharsetCodePages(std::string_view charset, UINT* codePage, UINT* internetEncoding) {
    // The view need not end in a NUL, and the lookups below take C strings.
    const std::string name(charset);
    const std::string resolved = CharsetConverterName(name.c_str());
    if (!resolved.empty() && mapi::CharsetCodePages(resolved.c_str(), codePage, internetEncoding)) {
        return true;
    }
    // Falls back to the name as given when the converter library does not resolve it or the
    // platform does not know the resolved name.
    return mapi::CharsetCodePages(name.c_str(), codePage, internetEncoding);
}

}  // namespace sorvan
