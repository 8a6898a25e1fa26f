// The template library's error exception: what its helpers throw when they cannot go on (a size
// that overflows, exhausted memory). It carries only the HRESULT; the caller that catches it turns
// it back into its own result before any interface the platform calls.
#pragma once

#include "platform/mapi/com.h"
#include "platform/win32/exception.h"

class CAtlException : public win32::Exception {
public:
    explicit CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {
        FormatCodeText(text_, sizeof text_, "CAtlException ", hr);
    }

    operator HRESULT() const noexcept { return m_hr; }

    // "CAtlException 0x80004005".
    const char* what() const noexcept override { return text_; }
    std::int32_t ErrorCode() const noexcept override { return m_hr; }
    bool CarriesHResult() const noexcept override { return true; }

    HRESULT m_hr;

private:
    char text_[28];
};

// Throws the exception for `hr`.
[[noreturn]] inline void AtlThrow(HRESULT hr) {
    throw CAtlException(hr);
}
