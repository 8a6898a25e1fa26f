// The template library's error exception: what its helpers throw when they cannot go on (a size
// that overflows, exhausted memory). It carries only the HRESULT; the caller that catches it turns
// it back into its own result before any interface the platform calls.
#pragma once

#include "platform/mapi/com.h"

class CAtlException {
public:
    explicit CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}

    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

// Throws the exception for `hr`.
[[noreturn]] inline void AtlThrow(HRESULT hr) {
    throw CAtlException(hr);
}
