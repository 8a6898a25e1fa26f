// The exception of the MAPI layers: thrown where building something cannot go on (exhausted
// memory above all) and turned back into the operation's HRESULT by the caller that catches it,
// before any interface the platform calls.
#pragma once

#include "lib/base/core/exception.h"
#include "platform/mapi/com.h"

namespace sorvan {

class CAException : public Exception {
public:
    explicit CAException(HRESULT code) noexcept;
    CAException(const CAException& other) noexcept = default;
    CAException& operator=(const CAException& other) noexcept = default;
    ~CAException() override = default;

    [[nodiscard]] HRESULT Code() const noexcept { return code_; }
    // "CAException 0x8007000E": the code in hexadecimal.
    const char* what() const noexcept override { return text_; }
    std::int32_t ErrorCode() const noexcept override { return code_; }
    bool CarriesHResult() const noexcept override { return true; }

private:
    HRESULT code_;
    char text_[24];
};

}  // namespace sorvan
