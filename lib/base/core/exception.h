// The one base of the exceptions our code throws: a standard exception that carries the error
// code of the layer that threw it. hexcept (a Win32 error), CAException and CAtlException (an
// HRESULT) and ScannerError (ERROR_INVALID_DATA) derive from it, so the catch-and-map helper at
// an HRESULT boundary (mapi/values/exception_result.h) can answer for any of them by the code.
//
// It is defined in the platform layer (platform/win32/exception.h), the one place that the
// template library's stand-in, which sits on no part of the foundation, can include as well.
#pragma once

#include "platform/win32/exception.h"

namespace sorvan {

using Exception = win32::Exception;

}  // namespace sorvan
