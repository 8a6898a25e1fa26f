// Test support: what the buffer encoders make of a whole input, as strings, for checks of code
// that encodes in pieces, and the line breaks the body encoder writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/quoted_printable.h"
#include "lib/base/thread/object_pool.h"

namespace sorvan::testing {

// QPEncoder::Encode of the whole input as body text, not strict; "<fail>" when it fails.
inline std::string QPEncoded(const std::string& data, bool binary = false) {
    QPEncoder encoder;
    char* out = nullptr;
    std::int32_t length = 0;
    if (encoder.Encode(data.data(), static_cast<std::int32_t>(data.size()), &out, &length,
                       binary ? kQPBinary : kQPStandard) != 0) {
        return "<fail>";
    }
    std::string text(out, static_cast<std::size_t>(length));
    MemFree(out);
    return text;
}

// Base64Encode of the whole input; empty for no input, "<fail>" when it fails.
inline std::string Base64Encoded(const std::string& data, bool lineBreaks) {
    if (data.empty()) {
        return "";
    }
    std::string text(static_cast<std::size_t>(Base64EncodedLength(static_cast<std::int32_t>(data.size()))),
                     '\0');
    auto length = static_cast<std::int32_t>(text.size());
    if (Base64Encode(data.data(), static_cast<std::int32_t>(data.size()), text.data(), &length, lineBreaks) !=
        0) {
        return "<fail>";
    }
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The input with every line break the body encoder writes as CR LF: CR LF, a lone CR, a lone LF.
inline std::string WithCrLf(const std::string& data) {
    std::string text;
    for (std::size_t k = 0; k < data.size(); ++k) {
        if (data[k] == '\r' || data[k] == '\n') {
            text += "\r\n";
            if (data[k] == '\r' && k + 1 < data.size() && data[k + 1] == '\n') {
                ++k;
            }
        } else {
            text += data[k];
        }
    }
    return text;
}

}  // namespace sorvan::testing
