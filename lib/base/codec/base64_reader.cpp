#include "lib/base/codec/base64_reader.h"

#include <algorithm>
#include <array>

#include "lib/base/codec/base64_tables.h"

namespace sorvan {

Base64Reader::Base64Reader(Stream* source) : DecodingReader(source) {}

Base64Reader::~Base64Reader() = default;

void* Base64Reader::CastTo(ClassIdentifier id) {
    return CastAmong<Base64Reader, ComposableStream>(this, id);
}

void Base64Reader::CompleteGroup(int bytes) {
    const unsigned char* v = values_;
    group_[0] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
    group_[1] = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
    group_[2] = static_cast<unsigned char>(v[2] << 6 | v[3]);
    groupAt_ = 0;
    groupLength_ = bytes;
    collected_ = 0;
    groupBytes_ = 3;
    values_[0] = values_[1] = values_[2] = values_[3] = 0;
}

std::int32_t Base64Reader::Decode(const unsigned char** in, const unsigned char* end, unsigned char* out,
                                  std::int32_t room) {
    const unsigned char* at = *in;
    std::int32_t written = 0;
    while (written < room) {
        if (groupAt_ < groupLength_) {
            out[written++] = group_[groupAt_++];
            continue;
        }
        if (at == end) {
            break;
        }
        // Read leniently: a byte that is neither a digit nor '=' is skipped.
        const unsigned char value = kBase64Decode[*at++];
        if (value > kBase64Pad) {
            continue;
        }
        if (value == kBase64Pad) {
            // Padding before the third place cannot end a group that holds a byte; skipping it
            // keeps the characters around it together.
            if (collected_ < 2) {
                continue;
            }
            if (groupBytes_ == 3) {
                groupBytes_ = collected_ - 1;
            }
            values_[collected_++] = 0;
        } else {
            values_[collected_++] = value;
        }
        if (collected_ == 4) {
            CompleteGroup(groupBytes_);
        }
    }
    *in = at;
    return written;
}

void Base64Reader::EndOfInput() {
    // Without this the last one or two bytes of text whose padding is missing would be lost.
    if (collected_ >= 2) {
        CompleteGroup(std::min(groupBytes_, collected_ - 1));
    }
    collected_ = 0;
    groupBytes_ = 3;
}

}  // namespace sorvan
