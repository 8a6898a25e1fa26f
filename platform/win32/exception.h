// The one base of the exceptions our code throws, kept at the bottom of the tree so that every
// layer reaches it: the template library's exception (platform/mapi/atl_exception.h) as well as
// the foundation's and the MAPI layers'. The code above the platform knows it as sorvan::Exception
// (lib/base/core/exception.h), where it is described. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

namespace win32 {

class Exception : public std::exception {
public:
    // The carried code: a Win32 error code, or an HRESULT when CarriesHResult().
    virtual std::int32_t ErrorCode() const noexcept = 0;
    virtual bool CarriesHResult() const noexcept = 0;

protected:
    Exception() noexcept = default;
    Exception(const Exception&) noexcept = default;
    Exception& operator=(const Exception&) noexcept = default;
    ~Exception() override = default;

    // "<prefix>0x8007000E": `prefix` then the code in eight hexadecimal digits, cut to `size`.
    static void FormatCodeText(char* out, std::size_t size, const char* prefix, std::int32_t code) noexcept {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        if (size == 0) {
            return;
        }
        std::size_t at = 0;
        for (const char* p = prefix; *p != '\0' && at + 1 < size; ++p) {
            out[at++] = *p;
        }
        const char* hex = "0x";
        for (const char* p = hex; *p != '\0' && at + 1 < size; ++p) {
            out[at++] = *p;
        }
        const auto value = static_cast<std::uint32_t>(code);
        for (int shift = 28; shift >= 0 && at + 1 < size; shift -= 4) {
            out[at++] = kDigits[(value >> shift) & 0xF];
        }
        out[at] = '\0';
    }
};

}  // namespace win32
