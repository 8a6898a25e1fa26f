/*
 * Serves reads, seeks and copies straight from a block of memory that the caller must keep alive
 * and unchanged while the reader is in use. The calls share one 32-bit position: Read and CopyTo
 * advance it, and Seek may set it past the end, where both find no data. Clone alone copies the
 * block, into a memory stream that no longer depends on it.
 */
#include "mapi/common/streams/memory_istream_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/mapi/mapi_errors.h"

namespace sorvan {

HRESULT CMemmoryIStreamReader::Read(void* buffer, ULONG count, ULONG* read) {
    // The first test also keeps the subtraction from wrapping: with size 100 and position 120, n
    // is 0. The end of data shows only as a count of 0, since the result is S_OK either way.
    const ULONG n = position_ >= size_ ? 0 : std::min(count, size_ - position_);
    if (n > 0) {
        std::memcpy(buffer, data_ + position_, n);
        position_ += n;
    }
    if (read != nullptr) {
        *read = n;
    }
    return S_OK;
}

HRESULT CMemmoryIStreamReader::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    if (newPosition == nullptr) {
        return STG_E_INVALIDPOINTER;
    }
    const auto offset = static_cast<ULONGLONG>(move.QuadPart);
    // A negative move becomes a huge unsigned value and is refused here, whatever the origin.
    if (offset > 0xFFFFFFFFULL) {
        return STG_E_INVALIDFUNCTION;
    }
    const auto low = static_cast<ULONG>(offset);
    switch (origin) {
        case STREAM_SEEK_SET:
            position_ = low;
            break;
        case STREAM_SEEK_CUR:
            // Added in 64 bits, so that a large move cannot wrap round and pass the test.
            if (static_cast<ULONGLONG>(position_) + low > size_) {
                return STG_E_INVALIDFUNCTION;
            }
            position_ += low;
            break;
        case STREAM_SEEK_END:
            // A move back from the end is given as a 32-bit two's complement value and relies on
            // the sum wrapping: with size 100, 0xFFFFFFF6 (-10) gives 90 and is accepted, while 5
            // gives 105 and is refused.
            if (low != 0 && static_cast<ULONG>(size_ + low) >= size_) {
                return STG_E_INVALIDFUNCTION;
            }
            position_ = size_ + low;
            break;
        default:
            break;
    }
    newPosition->QuadPart = position_;
    return S_OK;
}

HRESULT CMemmoryIStreamReader::CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                      ULARGE_INTEGER* written) {
    // The counts are what every IStream reports; callers that pass them read them.
    ULONGLONG moved = 0;
    ULONGLONG accepted = 0;
    // Each return goes through here, so the counts are filled in on failure as well.
    const auto report = [&](HRESULT hr) {
        if (read != nullptr) {
            read->QuadPart = moved;
        }
        if (written != nullptr) {
            written->QuadPart = accepted;
        }
        return hr;
    };
    if (target == nullptr) {
        return report(STG_E_INVALIDPOINTER);
    }
    ULONGLONG left = count.QuadPart;
    while (left > 0 && position_ < size_) {
        const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>({1024, left, size_ - position_}));
        ULONG done = 0;
        // The target may take a piece in several parts; position_ moves once the whole piece has
        // gone or the target fails.
        while (done < n) {
            ULONG put = 0;
            const HRESULT hr = target->Write(data_ + position_ + done, n - done, &put);
            accepted += put;
            if (FAILED(hr) || put == 0) {
                // The bytes that went count as read, so the position stands after them.
                position_ += done + put;
                moved += done + put;
                return report(FAILED(hr) ? hr : STG_E_MEDIUMFULL);
            }
            done += put;
        }
        position_ += n;
        moved += n;
        left -= n;
    }
    return report(S_OK);
}

HRESULT CMemmoryIStreamReader::Clone(IStream** clone) {
    return CloneIntoMemory(clone, position_, [this](IStream* copy) {
        ULONG put = 0;
        return size_ == 0 ? S_OK : copy->Write(data_, size_, &put);
    });
}

}  // namespace sorvan
