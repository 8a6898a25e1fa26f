// The catch-and-map helper of every HRESULT boundary: an HRESULT function never lets an
// exception out. Whatever escapes its body becomes a result and a log line:
//   std::bad_alloc                     MAPI_E_NOT_ENOUGH_MEMORY
//   CAException, CAtlException         the HRESULT they carry
//   hexcept, ScannerError              by their Win32 code (ResultOfWin32Code)
//   anything else                      MAPI_E_CALL_FAILED
#pragma once

#include <cstdint>
#include <utility>

#include "platform/mapi/com.h"

namespace sorvan {

// The result for a Win32 error code carried by an exception: memory, parameter, data, time-out
// and network failures keep their meaning; any other code is MAPI_E_CALL_FAILED.
HRESULT ResultOfWin32Code(std::int32_t code) noexcept;

// Inside a catch block only: the result for the exception being handled, logged as an error
// with `where` (the boundary's name).
HRESULT ResultOfCurrentException(const char* where) noexcept;

// Runs `body` (which returns an HRESULT) and returns its result, or the mapped result of what
// it threw.
template <typename Body>
HRESULT CatchAndMap(const char* where, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return ResultOfCurrentException(where);
    }
}

}  // namespace sorvan
