// The foundation's exception: a Win32 error code, for bad constructor arguments, checked
// accessors and failed joins.
#pragma once

#include <cstdint>

#include "lib/base/core/exception.h"

namespace sorvan {

class hexcept : public Exception {
public:
    // Stores `code` and makes it the calling thread's last error.
    explicit hexcept(std::int32_t code);
    // Takes the calling thread's current last error.
    hexcept();
    hexcept(const hexcept& other) = default;
    hexcept& operator=(const hexcept& other) = default;
    ~hexcept() override = default;

    // GetErrorText of the code: valid until this thread's next error-text call.
    const char* what() const noexcept override;
    std::int32_t ErrorCode() const noexcept override { return code; }
    bool CarriesHResult() const noexcept override { return false; }

    std::int32_t code;
};

}  // namespace sorvan
