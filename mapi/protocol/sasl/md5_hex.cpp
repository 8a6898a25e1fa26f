/*
 * Computes MD5 digests in one call, raw or as hexadecimal text. Both Md5Hex forms end in Md5Raw,
 * which runs init, update and final on a local context and gives an empty string as soon as one
 * step fails. The size check in Md5Hex passes that failure on as an empty text.
 */
#include "mapi/protocol/sasl/md5_hex.h"

#include <algorithm>
#include <cstdint>

#include "lib/base/codec/md5.h"

namespace sorvan::sasl {

std::string Md5Raw(std::string_view bytes) {
    Md5Context context;
    if (Md5Init(&context) == nullptr) {
        return {};
    }
    // The digest takes 32-bit counts: longer input goes in pieces.
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, UINT32_MAX);
        if (Md5Update(&context, bytes.data() + done, static_cast<std::uint32_t>(piece)) != 0) {
            return {};
        }
        done += piece;
    }
    unsigned char digest[kMd5DigestSize];
    if (Md5Final(&context, digest) != 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string Md5Hex(std::string_view bytes) {
    const std::string digest = Md5Raw(bytes);
    if (digest.size() != kMd5DigestSize) {
        return {};
    }
    char text[kMd5HexSize];
    HexEncode16(reinterpret_cast<const unsigned char*>(digest.data()), text);
    return std::string(text, kMd5HexSize - 1);
}

std::string Md5Hex(const void* bytes, std::size_t length) {
    if (bytes == nullptr) {
        // Null with length 0 counts as empty input and gets the digest of no bytes; null with a
        // length is a failure.
        return length == 0 ? Md5Hex(std::string_view()) : std::string();
    }
    return Md5Hex(std::string_view(static_cast<const char*>(bytes), length));
}

}  // namespace sorvan::sasl
