/*
 * Forwards each transfer to the inner stream first and then hashes as many bytes as that stream
 * reports, so the checksum follows the data really moved. Reads and writes feed the same running
 * value.
 */
#include "lib/base/codec/crc32_stream.h"

#include "lib/base/codec/crc32.h"
#include "platform/win32/error.h"

namespace sorvan {

Crc32Stream::Crc32Stream(Stream* inner) {
    // The reference added here is the one that the defaulted destructor gives back through
    // `inner_`.
    inner_.Assign(AddStreamRef(inner));
}

Crc32Stream::~Crc32Stream() = default;

void* Crc32Stream::CastTo(ClassIdentifier id) {
    return CastAmong<Crc32Stream, ComposableStream>(this, id);
}

std::int32_t Crc32Stream::Read(void* buffer, std::int32_t count) {
    if (!inner_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    const std::int32_t n = inner_->Read(buffer, count);
    // End of data and failures moved nothing, so the checksum keeps its value.
    if (n > 0) {
        // A stream that claims more than it was asked for must not make us hash past the buffer.
        crc_ = Crc32Update(buffer, n < count ? n : count, crc_, kCrc32Mask);
    }
    return n;
}

std::int32_t Crc32Stream::Write(const void* data, std::int32_t count) {
    if (!inner_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    const std::int32_t n = inner_->Write(data, count);
    if (n > 0) {
        // Only the accepted part counts: if 2 of 8 bytes are taken, the caller offers the other 6
        // again and they are hashed then.
        crc_ = Crc32Update(data, n < count ? n : count, crc_, kCrc32Mask);
    }
    return n;
}

StreamState Crc32Stream::ReadState() {
    return inner_ ? inner_->ReadState() : kStreamError;
}

StreamState Crc32Stream::WriteState() {
    return inner_ ? inner_->WriteState() : kStreamError;
}

Stream* Crc32Stream::GetStream() {
    return inner_.Get();
}

}  // namespace sorvan
