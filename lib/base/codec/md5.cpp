/*
 * Computes MD5 through OpenSSL's EVP calls and builds HMAC-MD5 on top of it. A context goes
 * through Md5Init, any number of Md5Update calls and one Md5Final; active_ records that a digest
 * is open, and the update and final steps refuse a context without it. The EVP context survives
 * Md5Final, so the next Md5Init reuses it until Md5Free or destruction. HmacMd5 chains whole
 * digests through a local helper, feeding the result of the inner one into the outer one.
 */
#include "lib/base/codec/md5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "lib/base/core/errors.h"
#include "lib/base/text/text_checks.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

// This must not be smaller than kMd5DigestSize, because the digest of a long key is written into a
// block of this size.
constexpr std::size_t kHmacBlockSize = 64;

// Md5Update takes 32-bit lengths; texts may be longer.
int UpdateWithText(Md5Context* context, const char* text, std::size_t length) {
    while (length > 0) {
        // A piece is at most 0x40000000 bytes, so the cast loses nothing. A length of 0x90000000
        // goes in as 0x40000000, 0x40000000 and 0x10000000.
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(length, 0x40000000));
        if (Md5Update(context, text, piece) != 0) {
            return -1;
        }
        text += piece;
        length -= piece;
    }
    return 0;
}

// Digests the two parts as one continuous message. `firstLength` is cast to 32 bits without being
// split, so it has to fit; the callers here pass 0 or 64.
int Digest(const void* first, std::size_t firstLength, const char* second, std::size_t secondLength,
           unsigned char* digest) {
    Md5Context context;
    if (Md5Init(&context) == nullptr ||
        Md5Update(&context, first, static_cast<std::uint32_t>(firstLength)) != 0 ||
        UpdateWithText(&context, second, secondLength) != 0) {
        return -1;
    }
    return Md5Final(&context, digest);
}

}  // namespace

struct Md5Context::Native {
    explicit Native(EVP_MD_CTX* made) : evp(made) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() { EVP_MD_CTX_free(evp); }

    EVP_MD_CTX* const evp;
};

// This has to stand where Native is complete, since the header only declares it and delete must
// run its destructor.
void Md5Context::Deleter::operator()(Native* native) const {
    delete native;
}

Md5Context* Md5Init(Md5Context* context) {
    if (context == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    // Cleared before anything can fail, so a context whose restart failed is refused by Md5Update
    // and Md5Final.
    context->active_ = false;
    if (context->evp_ == nullptr) {
        EVP_MD_CTX* made = EVP_MD_CTX_new();
        auto* native = made != nullptr ? new (std::nothrow) Md5Context::Native(made) : nullptr;
        if (native == nullptr) {
            // Nothing owns `made` yet when the wrapper could not be allocated, so it is freed by
            // hand. If `made` itself is null, the call does nothing.
            EVP_MD_CTX_free(made);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        context->evp_.reset(native);
    }
    if (EVP_DigestInit_ex(context->evp_->evp, EVP_md5(), nullptr) != 1) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    context->active_ = true;
    return context;
}

int Md5Update(Md5Context* context, const void* data, std::uint32_t length) {
    if (context == nullptr || !context->active_ || (data == nullptr && length > 0)) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // A zero length skips OpenSSL altogether, so the null data allowed in that case never reaches
    // it.
    if (length > 0 && EVP_DigestUpdate(context->evp_->evp, data, length) != 1) {
        // After a failed update the digest no longer matches its input, so the context is closed
        // until the next Md5Init.
        context->active_ = false;
        return Fail(ERROR_NOT_SUPPORTED);
    }
    return 0;
}

int Md5Final(Md5Context* context, unsigned char* digest) {
    if (context == nullptr || !context->active_ || digest == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // Cleared ahead of the final call, so the digest is over even if that call fails.
    context->active_ = false;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context->evp_->evp, digest, &size) != 1 || size != kMd5DigestSize) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    return 0;
}

void Md5Free(Md5Context* context) {
    if (context != nullptr) {
        context->evp_.reset();
        context->active_ = false;
    }
}

int HmacMd5(const char* key, const char* message, unsigned char* digest) {
    if (key == nullptr || message == nullptr || digest == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // The zero fill is the padding HMAC requires for keys shorter than a block.
    unsigned char block[kHmacBlockSize] = {};
    const std::size_t keyLength = std::strlen(key);
    // A key of exactly 64 bytes is used as it is; from 65 bytes on its 16-byte digest takes its
    // place and the other 48 bytes stay zero.
    if (keyLength > kHmacBlockSize) {
        if (Digest(key, 0, key, keyLength, block) != 0) {
            return -1;
        }
    } else {
        std::memcpy(block, key, keyLength);
    }
    unsigned char pad[kHmacBlockSize];
    for (std::size_t k = 0; k < kHmacBlockSize; ++k) {
        pad[k] = block[k] ^ 0x36;
    }
    unsigned char inner[kMd5DigestSize];
    int result = Digest(pad, sizeof pad, message, std::strlen(message), inner);
    if (result == 0) {
        for (std::size_t k = 0; k < kHmacBlockSize; ++k) {
            // The outer pad is derived from `block` again, not from `pad`, which already carries
            // the 0x36 mask.
            pad[k] = block[k] ^ 0x5c;
        }
        // The inner digest goes in with an explicit length because it is binary and may contain
        // zero bytes.
        result = Digest(pad, sizeof pad, reinterpret_cast<const char*>(inner), sizeof inner, digest);
    }
    // The pads and the inner digest are key material.
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    return result;
}

void HexEncode16(const unsigned char* bytes, char* text) {
    if (bytes == nullptr || text == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return;
    }
    for (int k = 0; k < kMd5DigestSize; ++k) {
        // The high half of the byte comes first, so 0xd4 becomes "d4". Byte k fills positions 2k
        // and 2k + 1, and the terminator lands at 32.
        text[2 * k] = kLowerHexDigits[bytes[k] >> 4];
        text[2 * k + 1] = kLowerHexDigits[bytes[k] & 15];
    }
    text[2 * kMd5DigestSize] = '\0';
}

}  // namespace sorvan
