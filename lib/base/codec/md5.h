// MD5 and the keyed HMAC-MD5 (RFC 2104) for the challenge-response logons, and the hexadecimal
// form of a digest. The digest itself is OpenSSL's, reached through its EVP interface.
#pragma once

#include <cstdint>
#include <memory>

namespace sorvan {

inline constexpr int kMd5DigestSize = 16;
// 32 lower-case hexadecimal digits and a terminator.
inline constexpr int kMd5HexSize = 33;

// An MD5 digest in progress. It owns an OpenSSL digest context (behind Native, which only md5.cpp
// defines, so that no caller sees the library's headers), made by Md5Init and released by Md5Free
// or by the destructor, so a context on the stack cannot leak on an early return.
class Md5Context {
public:
    Md5Context() = default;
    Md5Context(const Md5Context&) = delete;
    Md5Context& operator=(const Md5Context&) = delete;
    Md5Context(Md5Context&&) noexcept = default;
    Md5Context& operator=(Md5Context&&) noexcept = default;
    ~Md5Context() = default;

    // True between a successful Md5Init and Md5Final.
    bool IsActive() const { return active_; }

private:
    struct Native;
    struct Deleter {
        void operator()(Native* native) const;
    };

    friend Md5Context* Md5Init(Md5Context* context);
    friend int Md5Update(Md5Context* context, const void* data, std::uint32_t length);
    friend int Md5Final(Md5Context* context, unsigned char* digest);
    friend void Md5Free(Md5Context* context);

    std::unique_ptr<Native, Deleter> evp_;
    bool active_ = false;
};

// Starts (or restarts) a digest. Returns the context, or null when OpenSSL cannot provide MD5
// (ERROR_NOT_ENOUGH_MEMORY, or ERROR_NOT_SUPPORTED when MD5 is not allowed) or the context is
// null (ERROR_BAD_ARGUMENTS).
Md5Context* Md5Init(Md5Context* context);

// Adds `length` bytes. 0, or -1 for a context that is not active or null data with a non-zero
// length (ERROR_BAD_ARGUMENTS).
[[nodiscard]] int Md5Update(Md5Context* context, const void* data, std::uint32_t length);

// Writes the 16-byte digest and ends the digest (Md5Init starts the next). 0 or -1 as Md5Update.
int Md5Final(Md5Context* context, unsigned char* digest);

// Releases the OpenSSL context; the context object may be started again with Md5Init.
void Md5Free(Md5Context* context);

// The HMAC-MD5 of the zero-terminated `message` under the zero-terminated `key` (block size
// 64; a longer key is replaced by its digest; the terminators are not part of the input).
// 0, or -1 for null arguments (ERROR_BAD_ARGUMENTS) or when MD5 fails as in Md5Init.
[[nodiscard]] int HmacMd5(const char* key, const char* message, unsigned char* digest);

// Writes the 16 bytes as 32 lower-case hexadecimal digits and a terminator into `text` (33
// bytes); null arguments write nothing (ERROR_BAD_ARGUMENTS).
void HexEncode16(const unsigned char* bytes, char* text);

}  // namespace sorvan
