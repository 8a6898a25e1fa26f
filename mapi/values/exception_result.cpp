/*
 * Turns exceptions and Win32 codes into the results a boundary returns. The exception in flight is
 * thrown again so that the catch clauses can sort it; a code that is not an HRESULT goes through
 * the Win32 mapping, and each pass ends in one error line.
 */
#include "mapi/values/exception_result.h"

#include <exception>
#include <new>

#include "lib/base/core/exception.h"
#include "lib/base/core/log_hook.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/sync.h"

namespace sorvan {
namespace {

// The socket layer's codes (WSAEINTR 10004 to WSA_QOS_... 11000s).
constexpr std::int32_t kSocketErrorFirst = 10000;
constexpr std::int32_t kSocketErrorEnd = 12000;

}  // namespace

HRESULT ResultOfWin32Code(std::int32_t code) noexcept {
    switch (static_cast<DWORD>(code)) {
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return MAPI_E_NOT_ENOUGH_MEMORY;
        case ERROR_INVALID_PARAMETER:
        case ERROR_BAD_ARGUMENTS:
            return MAPI_E_INVALID_PARAMETER;
        case ERROR_INVALID_DATA:
            return MAPI_E_CORRUPT_DATA;
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT:
            return MAPI_E_TIMEOUT;
        default:
            break;
    }
    // 10054 gives MAPI_E_NETWORK_ERROR. So does the socket time-out 10060, which never becomes
    // MAPI_E_TIMEOUT.
    if (code >= kSocketErrorFirst && code < kSocketErrorEnd) {
        return MAPI_E_NETWORK_ERROR;
    }
    return MAPI_E_CALL_FAILED;
}

HRESULT ResultOfCurrentException(const char* where) noexcept {
    const char* kind = "exception";
    const char* text = "";
    HRESULT result = MAPI_E_CALL_FAILED;
    try {
        // Needs an exception being handled: without one, a bare throw calls std::terminate.
        throw;
    } catch (const std::bad_alloc& e) {
        kind = "std::bad_alloc";
        text = e.what();
        result = MAPI_E_NOT_ENOUGH_MEMORY;
    } catch (const Exception& e) {
        kind = "sorvan::Exception";
        text = e.what();
        result = e.CarriesHResult() ? static_cast<HRESULT>(e.ErrorCode()) : ResultOfWin32Code(e.ErrorCode());
        // A carried HRESULT that says success would turn the failure into one.
        if (SUCCEEDED(result)) {
            result = MAPI_E_CALL_FAILED;
        }
    } catch (const std::exception& e) {
        // Must stay below the Exception clause: the house types are also caught as std::exception
        // and would lose their code here.
        kind = "std::exception";
        text = e.what();
    } catch (...) {
    }
    // The text is still valid here, because the caller's catch block keeps the exception object
    // alive.
    LogError("%s: %s (%s) answered as 0x%08X", where != nullptr ? where : "?", kind, text,
             static_cast<unsigned>(result));
    return result;
}

}  // namespace sorvan
