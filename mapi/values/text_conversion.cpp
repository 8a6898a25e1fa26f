#include "mapi/values/text_conversion.h"

#include <climits>
#include <mutex>

#include "platform/mapi/code_page.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

std::mutex g_failureLock;
std::int64_t g_conversions = 0;
std::int64_t g_failAt = 0;

bool ConversionFails() {
    std::lock_guard lock(g_failureLock);
    ++g_conversions;
    if (g_failAt != 0 && g_conversions == g_failAt) {
        g_failAt = 0;
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return true;
    }
    return false;
}

// The last error as a failure. A conversion that failed without one must not read as S_OK.
HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// The platform's capacities are ints; a larger buffer only means plenty of room.
int Capacity(ULONG units) {
    return units > static_cast<ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(units);
}

}  // namespace

HRESULT ConvertToWide(LPWSTR out, ULONG* size, LPCSTR text, UINT codePage) {
    if (size == nullptr || text == nullptr) {
        return E_INVALIDARG;
    }
    if (ConversionFails()) {
        return LastErrorResult();
    }
    if (*size == 0 || out == nullptr) {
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

HRESULT ConvertToMultiByte(LPSTR out, ULONG* size, LPCWSTR text, UINT codePage) {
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
    const int written = WideCharToMultiByte(codePage, 0, text, -1, out, Capacity(*size), nullptr, nullptr);
    if (written == 0) {
        return LastErrorResult();
    }
    *size = static_cast<ULONG>(written);
    return S_OK;
}

namespace testing {

void FailNthConversion(std::int64_t n) {
    std::lock_guard lock(g_failureLock);
    g_conversions = 0;
    g_failAt = n;
}

}  // namespace testing

}  // namespace sorvan
