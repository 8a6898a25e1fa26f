#include "mapi/common/streams/stream_to_istream.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// The foundation counts in signed 32 bits; larger IStream requests go in pieces of this size.
constexpr ULONG kLargestPiece = static_cast<ULONG>(std::numeric_limits<std::int32_t>::max());

// Runs `transfer`(offset, piece) over `count` bytes in pieces the foundation can count, until a
// piece moves fewer bytes than asked; the bytes moved.
template <class Transfer>
ULONG InPieces(ULONG count, Transfer transfer) {
    ULONG total = 0;
    while (total < count) {
        const ULONG want = std::min(count - total, kLargestPiece);
        const auto moved = static_cast<ULONG>(transfer(total, static_cast<std::int32_t>(want)));
        total += moved;
        if (moved < want) {
            break;
        }
    }
    return total;
}

}  // namespace

CStreamToIStream::CStreamToIStream(Stream* stream) : stream_(AddStreamRef(stream)) {}

CStreamToIStream::~CStreamToIStream() {
    ReleaseStream(stream_);
}

HRESULT CStreamToIStream::Read(void* buffer, ULONG count, ULONG* read) {
    if (read != nullptr) {
        *read = 0;
    }
    if (stream_ == nullptr) {
        return E_FAIL;
    }
    if (buffer == nullptr && count != 0) {
        return STG_E_INVALIDPOINTER;
    }
    auto* at = static_cast<char*>(buffer);
    const ULONG total = InPieces(
        count, [&](ULONG offset, std::int32_t piece) { return stream_->ReadFully(at + offset, piece); });
    if (read != nullptr) {
        *read = total;
    }
    if (total == 0 && count != 0) {
        // Nothing at all: the end of data, or a stream that failed or timed out, which must not
        // pass for the end.
        const StreamState state = stream_->ReadState();
        if (state == kStreamError || state == kStreamTimedOut) {
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT CStreamToIStream::Write(const void* data, ULONG count, ULONG* written) {
    if (written != nullptr) {
        *written = 0;
    }
    if (stream_ == nullptr) {
        return E_FAIL;
    }
    if (data == nullptr && count != 0) {
        return STG_E_INVALIDPOINTER;
    }
    const auto* at = static_cast<const char*>(data);
    const ULONG total = InPieces(
        count, [&](ULONG offset, std::int32_t piece) { return stream_->WriteFully(at + offset, piece); });
    if (written != nullptr) {
        *written = total;
    }
    return total == count ? S_OK : E_FAIL;
}

[[nodiscard]] HRESULT CopyIStreamToStream(IStream* source, Stream* target) {
    if (source == nullptr || target == nullptr) {
        return E_INVALIDARG;
    }
    STATSTG stat{};
    HRESULT hr = source->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) {
        return hr;
    }
    if (stat.cbSize.QuadPart > 0xFFFFFFFFULL) {
        return E_OUTOFMEMORY;
    }
    auto* adapter = new (std::nothrow) CStreamToIStream(target);
    if (adapter == nullptr) {
        return E_OUTOFMEMORY;
    }
    ULARGE_INTEGER read{};
    ULARGE_INTEGER written{};
    hr = source->CopyTo(adapter, stat.cbSize, &read, &written);
    adapter->Release();
    if (SUCCEEDED(hr) && written.QuadPart != stat.cbSize.QuadPart) {
        return E_FAIL;
    }
    return hr;
}

}  // namespace sorvan
