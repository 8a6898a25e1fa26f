// The foundation's one exception type: a standard exception carrying an error code.
#pragma once

#include <cstdint>
#include <exception>

namespace sorvan {

class hexcept : public std::exception {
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

    std::int32_t code;
};

}  // namespace sorvan
